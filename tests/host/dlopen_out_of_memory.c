/* A host that loads the library with dlopen, as an interpreter does, runs
 * statements on 60,000 rows with its address space limited (RLIMIT_AS) to
 * what it has mapped plus a margin, its heap's free memory taken but a few
 * KiB, for many margins below what each statement needs, each run in a
 * child process. A program linked with the C++ library from the start has
 * the C++ library's per-thread block and the library's own laid out with
 * each thread; loaded with dlopen, they are allocated at their first use in
 * a thread, and the loader ends the process when that fails. So this
 * program is C, linked with libc alone, and reaches the library only
 * through dlopen.
 *
 * At every margin the child must end normally, and the statement must
 * either succeed with the result of an unlimited run or fail with an
 * out-of-memory text; after a failure, with the limit lifted, the database
 * must be as it was before the statement, and the statement must then
 * succeed. Each statement runs on the thread that imported the database and
 * on a fresh thread whose first call into the library is the statement.
 *
 * The margins: first the least one at which the statement runs whole is
 * searched for (to 256 KiB), then kSamples margins below it, one in each of
 * kSamples equal slices at a spread of page offsets. With QO_MARGIN_STEP=N
 * every N KiB below it is run instead (a long run).
 *
 * Usage: dlopen_out_of_memory [LIBRARY] (default: $QO_LIBRARY). Prints
 * "N passed, M failed"; exits 77 (skipped) under AddressSanitizer, whose
 * shadow memory cannot live under an address-space limit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qorantis.h"

#if defined(__SANITIZE_ADDRESS__)
#define QO_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QO_HOST_SANITIZED 1
#endif
#endif
#ifndef QO_HOST_SANITIZED
#define QO_HOST_SANITIZED 0
#endif

enum {
  kRows = 60000,
  kRowsPerInsert = 1000,
  kSamples = 16,
  kParallel = 3, /* children at a time */
  kChildSeconds = 60,
  kReserve = 4096, /* the free heap a run starts with, besides its margin */
  /* A child's exit status: */
  kRanWhole = 0,      /* the statement succeeded under the limit */
  kFailedCleanly = 1, /* it failed for want of memory and changed nothing */
  kWrong = 2,         /* anything else; the child printed what */
};

static const uint64_t kPage = 4096;
static const uint64_t kResolution = 256 * 1024;
static const uint64_t kTop = (uint64_t)64 << 20; /* every statement runs with this much room */
static const char kOutOfMemory[] = "query resource limit exceeded: out of memory while ";

/* ---- the library, through dlopen ---- */

static struct {
  QoDb* (*open_memory)(void);
  QoDb* (*import)(const uint8_t*, size_t);
  void (*close)(QoDb*);
  char* (*query)(QoDb*, const char*);
  uint64_t (*current_tx)(QoDb*);
  uint8_t* (*export_image)(QoDb*, size_t*);
  const char* (*last_error)(void);
  void (*string_free)(char*);
  void (*bytes_free)(uint8_t*, size_t);
} qo;

static void die(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  exit(1);
}

/* A function pointer is copied out of dlsym's object pointer byte for byte
 * (ISO C has no conversion between the two). */
#define BIND(lib, field, name)                        \
  do {                                                \
    void* p_ = dlsym(lib, name);                      \
    if (p_ == NULL) die("%s: %s", name, dlerror());   \
    memcpy(&qo.field, &p_, sizeof p_);                \
  } while (0)

static void load(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) die("dlopen %s: %s", path, dlerror());
  BIND(lib, open_memory, "qo_open_memory");
  BIND(lib, import, "qo_import");
  BIND(lib, close, "qo_close");
  BIND(lib, query, "qo_query");
  BIND(lib, current_tx, "qo_current_tx");
  BIND(lib, export_image, "qo_export");
  BIND(lib, last_error, "qo_last_error");
  BIND(lib, string_free, "qo_string_free");
  BIND(lib, bytes_free, "qo_bytes_free");
}

/* ---- statements and what they leave ---- */

struct Statement {
  const char* name;
  const char* sql;
  /* From an unlimited run on the imported database: */
  uint64_t result_hash;
  char after[1024]; /* the fingerprint after it */
};

static struct Statement statements[] = {
    {"CREATE INDEX", "CREATE INDEX ON t (b)", 0, ""},
    {"UPDATE", "UPDATE t SET c = 7 WHERE a >= 0", 0, ""},
    {"DELETE", "DELETE FROM t WHERE c < 3000", 0, ""},
    {"GROUP BY", "SELECT c, COUNT(*), SUM(a), MIN(b), MAX(b) FROM t GROUP BY c", 0, ""},
    {"ORDER BY", "SELECT a, b FROM t ORDER BY b DESC, a", 0, ""},
};
enum { kStatements = sizeof statements / sizeof statements[0] };

static uint8_t* image;
static size_t image_len;
static char before[1024]; /* the imported database's fingerprint */

static uint64_t hash_text(const char* s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s != '\0'; ++s) h = (h ^ (unsigned char)*s) * 1099511628211ull;
  return h;
}

/* What a caller sees of the database, summed up: its version counter, its
 * rows' totals and whether the statement's index is there. Returns 0 (and
 * says why in `out`) when a query fails. */
static int fingerprint(QoDb* db, char* out, size_t size) {
  static const char* const queries[] = {
      "SELECT COUNT(*), SUM(a), SUM(c), MIN(b), MAX(b), MIN(c), MAX(c) FROM t",
      "EXPLAIN SELECT a FROM t WHERE b = 'row 17'",
  };
  size_t i;
  int n = snprintf(out, size, "tx %llu", (unsigned long long)qo.current_tx(db));
  for (i = 0; i < sizeof queries / sizeof queries[0]; ++i) {
    char* r = qo.query(db, queries[i]);
    if (r == NULL) {
      snprintf(out, size, "%s failed: %s", queries[i], qo.last_error());
      return 0;
    }
    n += snprintf(out + n, size - (size_t)n, " | %s", r);
    qo.string_free(r);
  }
  return 1;
}

static void run_sql(QoDb* db, const char* sql) {
  char* r = qo.query(db, sql);
  if (r == NULL) die("%s: %s", sql, qo.last_error());
  qo.string_free(r);
}

/* Builds the image and runs each statement once on a copy of it without a
 * limit. Runs on a thread of its own, so that the main thread has made no
 * call but the import when the children start. */
static void* prepare(void* unused) {
  QoDb* db = qo.open_memory();
  char* sql = malloc(kRowsPerInsert * 64 + 64);
  int i, row;
  (void)unused;
  if (db == NULL || sql == NULL) die("open_memory");
  run_sql(db, "CREATE TABLE t (a INTEGER, b TEXT, c INTEGER)");
  for (row = 0; row < kRows;) {
    int n = sprintf(sql, "INSERT INTO t VALUES ");
    for (i = 0; i < kRowsPerInsert; ++i, ++row) {
      n += sprintf(sql + n, "%s(%d, 'row %d, %s', %d)", i == 0 ? "" : ", ", row, (row * 7919) % kRows,
                   row % 3 == 0 ? "short" : "with a somewhat longer text", row % 6000);
    }
    run_sql(db, sql);
  }
  free(sql);
  image = qo.export_image(db, &image_len);
  if (image == NULL) die("export: %s", qo.last_error());
  qo.close(db);

  for (i = 0; i < kStatements; ++i) {
    struct Statement* s = &statements[i];
    char* r;
    db = qo.import(image, image_len);
    if (db == NULL) die("import: %s", qo.last_error());
    if (!fingerprint(db, before, sizeof before)) die("%s", before);
    r = qo.query(db, s->sql);
    if (r == NULL) die("%s: %s", s->sql, qo.last_error());
    s->result_hash = hash_text(r);
    qo.string_free(r);
    if (!fingerprint(db, s->after, sizeof s->after)) die("%s", s->after);
    qo.close(db);
  }
  return NULL;
}

/* ---- one limited run, in a child ---- */

static uint64_t address_space(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  uint64_t kb = 0;
  if (f == NULL) return 0;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmSize:", 7) == 0) kb = strtoull(line + 7, NULL, 10);
  }
  fclose(f);
  return kb * 1024;
}

static int limit_address_space(uint64_t bytes) {
  struct rlimit limit;
  limit.rlim_cur = bytes;
  limit.rlim_max = RLIM_INFINITY;
  return setrlimit(RLIMIT_AS, &limit);
}

/* Maps stack before the limit is set: growing the stack under it would end
 * the process whatever the library does. */
static void grow_stack(void) {
  volatile char area[256 * 1024];
  size_t i;
  for (i = 0; i < sizeof area; i += kPage) area[i] = 1;
}

/* Takes every free byte of the heap but kReserve, with the address space
 * limited to what is mapped now (nothing new can be mapped meanwhile), and
 * returns that limit. A margin then gives a statement that much room (and
 * the reserve) whatever the heap kept free from earlier work. */
static uint64_t soak_heap(void) {
  /* Kept in a volatile, or the compiler drops blocks that are never used. */
  static void* volatile block;
  const uint64_t now = address_space();
  void* reserve;
  size_t size;
  if (limit_address_space(now) != 0) return 0;
  block = reserve = malloc(kReserve);
  for (size = (size_t)1 << 20; size >= 8; size /= 2) {
    while ((block = malloc(size)) != NULL) {
    }
  }
  free(reserve);
  return now;
}

struct Run {
  QoDb* db;
  const struct Statement* statement;
  uint64_t margin;
  int answer;
};

static int wrong(const struct Run* run, const char* format, ...) {
  va_list args;
  fprintf(stderr, "%s with %llu KiB of room: ", run->statement->name, (unsigned long long)(run->margin / 1024));
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return kWrong;
}

/* A run that succeeded, against the unlimited one. */
static int check_ran_whole(const struct Run* run, uint64_t hash) {
  char now[1024];
  if (hash != run->statement->result_hash) return wrong(run, "ran with another result");
  if (!fingerprint(run->db, now, sizeof now)) return wrong(run, "ran, then %s", now);
  if (strcmp(now, run->statement->after) != 0) return wrong(run, "left\n  %s\nnot\n  %s", now, run->statement->after);
  return kRanWhole;
}

static int limited(struct Run* run) {
  char error[512] = "";
  uint64_t hash = 0;
  char* r;
  char now[1024];
  uint64_t mapped;
  grow_stack();
  mapped = soak_heap();
  if (mapped == 0 || limit_address_space(mapped + run->margin) != 0) return wrong(run, "setrlimit: %s", strerror(errno));
  /* Nothing here allocates until the limit is lifted. */
  r = qo.query(run->db, run->statement->sql);
  if (r != NULL) {
    hash = hash_text(r);
    qo.string_free(r);
  } else if (qo.last_error() != NULL) {
    strncat(error, qo.last_error(), sizeof error - 1);
  }
  if (limit_address_space(RLIM_INFINITY) != 0) return wrong(run, "lifting the limit: %s", strerror(errno));

  if (r != NULL) return check_ran_whole(run, hash);
  if (strncmp(error, kOutOfMemory, sizeof kOutOfMemory - 1) != 0) return wrong(run, "failed with \"%s\"", error);
  if (!fingerprint(run->db, now, sizeof now)) return wrong(run, "failed (%s), then %s", error, now);
  if (strcmp(now, before) != 0) return wrong(run, "failed (%s) but left\n  %s\nnot\n  %s", error, now, before);
  r = qo.query(run->db, run->statement->sql);
  if (r == NULL) return wrong(run, "failed (%s), then failed again without a limit: %s", error, qo.last_error());
  hash = hash_text(r);
  qo.string_free(r);
  return check_ran_whole(run, hash) == kRanWhole ? kFailedCleanly : kWrong;
}

static void* limited_on_thread(void* arg) {
  struct Run* run = arg;
  run->answer = limited(run);
  return NULL;
}

/* Forks a child that runs the statement at the margin, on the calling
 * thread or on a new one. */
static pid_t start_child(QoDb* db, const struct Statement* s, uint64_t margin, int fresh_thread) {
  pid_t pid = fork();
  if (pid < 0) die("fork: %s", strerror(errno));
  if (pid == 0) {
    struct Run run;
    run.db = db;
    run.statement = s;
    run.margin = margin;
    run.answer = kWrong;
    alarm(kChildSeconds);
    if (fresh_thread) {
      /* The thread's stack is mapped when it is made, before the thread
       * sets the limit. */
      pthread_t thread;
      if (pthread_create(&thread, NULL, limited_on_thread, &run) != 0) _exit(kWrong);
      pthread_join(thread, NULL);
    } else {
      run.answer = limited(&run);
    }
    fflush(stderr);
    _exit(run.answer);
  }
  return pid;
}

/* ---- the margins ---- */

static int passed, failed;

static void record(int ok, const char* format, ...) {
  va_list args;
  if (ok) {
    passed++;
    return;
  }
  failed++;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

struct Tally {
  int runs, ran_whole, failed_cleanly, abnormal; /* abnormal: killed, or exited otherwise than a child does */
};

static const char* thread_name(int fresh_thread) { return fresh_thread ? "a fresh thread" : "the importing thread"; }

/* Runs the statement at each of the n margins, kParallel children at a
 * time, and records each child; ran[i] is set when the run at margins[i]
 * ran whole. */
static void run_margins(QoDb* db, const struct Statement* s, int fresh_thread, const uint64_t* margins, int n,
                        int* ran, struct Tally* tally) {
  int first;
  for (first = 0; first < n; first += kParallel) {
    pid_t pids[kParallel];
    int i, count = n - first < kParallel ? n - first : kParallel;
    for (i = 0; i < count; ++i) pids[i] = start_child(db, s, margins[first + i], fresh_thread);
    for (i = 0; i < count; ++i) {
      int status = 0, normal;
      while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
      }
      normal = WIFEXITED(status) && (WEXITSTATUS(status) == kRanWhole || WEXITSTATUS(status) == kFailedCleanly);
      ran[first + i] = WIFEXITED(status) && WEXITSTATUS(status) == kRanWhole;
      tally->runs++;
      tally->ran_whole += ran[first + i];
      tally->failed_cleanly += WIFEXITED(status) && WEXITSTATUS(status) == kFailedCleanly;
      tally->abnormal += !WIFEXITED(status) || (WEXITSTATUS(status) != kWrong && !normal);
      record(normal, "%s on %s with %llu KiB of room: %s %d", s->name, thread_name(fresh_thread),
             (unsigned long long)(margins[first + i] / 1024),
             WIFEXITED(status) ? "the child exited with" : "the child was killed by signal",
             WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    }
  }
}

/* The least margin, to kResolution, at which the statement ran whole on the
 * importing thread: a search that splits the range left in kParallel + 1
 * parts each round. 0 when it did not run even with kTop. */
static uint64_t find_need(QoDb* db, const struct Statement* s, struct Tally* tally) {
  uint64_t lo = 0, hi = kTop;
  uint64_t margins[kParallel];
  int ran[kParallel];
  run_margins(db, s, 0, &hi, 1, ran, tally);
  if (!ran[0]) return 0;
  while (hi - lo > kResolution) {
    uint64_t new_lo = lo, new_hi = hi;
    int i;
    for (i = 0; i < kParallel; ++i) margins[i] = (lo + (hi - lo) * (uint64_t)(i + 1) / (kParallel + 1)) / kPage * kPage;
    run_margins(db, s, 0, margins, kParallel, ran, tally);
    for (i = kParallel - 1; i >= 0; --i) {
      if (ran[i]) new_hi = margins[i];
    }
    for (i = 0; i < kParallel; ++i) {
      if (!ran[i] && margins[i] < new_hi) new_lo = margins[i];
    }
    lo = new_lo;
    hi = new_hi;
  }
  return hi;
}

/* The margins below `need`: every `step` bytes, or when step is 0, one in
 * each of kSamples slices, at a spread of page offsets; the first is 0. */
static int margins_below(uint64_t need, uint64_t step, uint64_t** out) {
  int n = step != 0 ? (int)((need + step - 1) / step) : kSamples, i;
  uint64_t slice = step != 0 ? step : need / kSamples;
  uint64_t* m = malloc(sizeof *m * (size_t)n);
  if (m == NULL) die("malloc");
  for (i = 0; i < n; ++i) {
    const uint64_t offset = i == 0 || slice < kPage ? 0 : ((uint64_t)i * 2654435761u) % slice;
    m[i] = ((uint64_t)i * slice + offset) / kPage * kPage;
  }
  *out = m;
  return n;
}

static void sweep(QoDb* db, const struct Statement* s, uint64_t step) {
  struct Tally search = {0, 0, 0, 0};
  const uint64_t need = find_need(db, s, &search);
  uint64_t* margins;
  int* ran;
  int n, fresh_thread;
  record(need != 0, "%s never ran with %llu MiB of room", s->name, (unsigned long long)(kTop >> 20));
  if (need == 0) return;
  n = margins_below(need, step, &margins);
  ran = malloc(sizeof *ran * (size_t)n);
  if (ran == NULL) die("malloc");
  printf("%-12s runs whole from %6llu KiB of room (%d runs to find it, %d ended abnormally)\n", s->name,
         (unsigned long long)(need / 1024), search.runs, search.abnormal);
  for (fresh_thread = 0; fresh_thread <= 1; ++fresh_thread) {
    struct Tally below = {0, 0, 0, 0};
    run_margins(db, s, fresh_thread, margins, n, ran, &below);
    /* A statement that runs even without room tests nothing here. */
    record(!ran[0], "%s on %s ran without room", s->name, thread_name(fresh_thread));
    printf("  on %-20s: %3d margins below: %3d failed for want of memory, %d ran whole, %d ended abnormally\n",
           thread_name(fresh_thread), below.runs, below.failed_cleanly, below.ran_whole, below.abnormal);
  }
  fflush(stdout);
  free(ran);
  free(margins);
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : getenv("QO_LIBRARY");
  const char* step_text = getenv("QO_MARGIN_STEP");
  const uint64_t step = (step_text != NULL ? strtoull(step_text, NULL, 10) : 0) * 1024;
  pthread_t setup;
  QoDb* db;
  int i;
  if (QO_HOST_SANITIZED) {
    printf("RLIMIT_AS cannot be used under AddressSanitizer; skipped\n");
    return 77;
  }
  if (path == NULL) die("usage: %s LIBRARY (or QO_LIBRARY)", argv[0]);
  if (step_text != NULL && step < kPage) die("QO_MARGIN_STEP is at least 4 (KiB)");
  /* One malloc arena for every thread: a new thread's allocations then come
   * from the same limited heap as the main thread's, not from a heap of its
   * own that was reserved whole before the limit. */
  mallopt(M_ARENA_MAX, 1);
  /* What this program is for: the C++ library comes in with the library. */
  record(dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD) == NULL, "the C++ library was loaded before the library");
  load(path);

  if (pthread_create(&setup, NULL, prepare, NULL) != 0) die("pthread_create");
  pthread_join(setup, NULL);
  db = qo.import(image, image_len);
  if (db == NULL) die("import: %s", qo.last_error());
  for (i = 0; i < kStatements; ++i) sweep(db, &statements[i], step);
  qo.close(db);
  qo.bytes_free(image, image_len);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
