/* The last error is per thread: a failure on one thread is never visible
 * through qo_last_error on another, each thread starts with none, and a
 * thread's text is its own until that thread clears or replaces it. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "qorantis.h"
#include "check.h"

enum { kThreads = 8, kRounds = 2000 };

struct Worker {
  int index;
  int started_empty;    /* qo_last_error() was NULL on entry */
  int own_text_always;  /* every failure left exactly this thread's text */
};

/* Threads fail with different functions, so their texts differ. */
static const char* fail_once(int index) {
  switch (index % 4) {
    case 0: qo_current_tx(NULL); return "qo_current_tx: db handle is NULL";
    case 1: qo_in_transaction(NULL); return "qo_in_transaction: db handle is NULL";
    case 2: qo_begin_transaction(NULL); return "qo_begin_transaction: db handle is NULL";
    default: qo_query(NULL, "SELECT 1"); return "qo_query: db handle is NULL";
  }
}

static void* work(void* arg) {
  struct Worker* w = (struct Worker*)arg;
  int r;
  w->started_empty = qo_last_error() == NULL;
  w->own_text_always = 1;
  for (r = 0; r < kRounds; ++r) {
    const char* want = fail_once(w->index);
    const char* got = qo_last_error();
    if (got == NULL || strcmp(got, want) != 0) w->own_text_always = 0;
  }
  /* Leave the last error set: it is freed when the thread ends. */
  return NULL;
}

int main(void) {
  pthread_t threads[kThreads];
  struct Worker workers[kThreads];
  const char* mine;
  int i;

  CHECK(qo_export(NULL, NULL) == NULL);
  mine = qo_last_error();
  CHECK(mine != NULL);

  for (i = 0; i < kThreads; ++i) {
    workers[i].index = i;
    CHECK(pthread_create(&threads[i], NULL, work, &workers[i]) == 0);
  }
  for (i = 0; i < kThreads; ++i) {
    CHECK(pthread_join(threads[i], NULL) == 0);
    CHECK(workers[i].started_empty);
    CHECK(workers[i].own_text_always);
  }

  /* The main thread's text is untouched: same pointer, same text. */
  CHECK(qo_last_error() == mine);
  CHECK_LAST_ERROR("qo_export: out_len is NULL", "main thread after the workers");
  return check_summary();
}
