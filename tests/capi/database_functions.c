/* The 18 database functions from C, through the shared library as a host
 * calls them: results rendered as JSON, parameter arrays, prepared
 * statements across handles, transactions by function and by SQL, export
 * and import of images (out_len rules), read-only images, closing with an
 * open transaction on a workspace, a ROLLBACK that fails, and SQL-dump
 * import. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qorantis.h"
#include "check.h"

/* Runs sql and compares the JSON text; on failure prints the last error. */
static void expect_json(QoDb* db, const char* sql, const char* want, int line) {
  /* qo_query returns a heap string, or NULL on failure; the result is compared as exact text, so
     key order, spacing and number formatting all matter. */
  char* got = qo_query(db, sql);
  /* A success must also leave no last error, because a successful call clears any text that an
     earlier failing call left. */
  int ok = got != NULL && strcmp(got, want) == 0 && qo_last_error() == NULL;
  /* The SQL text labels the check, and line comes from the macro, so a failure reports the
     caller's line rather than one inside this helper. */
  check_record(ok, sql, __FILE__, line);
  if (!ok) {
    fprintf(stderr, "  got  %s\n  want %s\n  last error %s\n", got ? got : "(null)", want,
            qo_last_error() ? qo_last_error() : "(none)");
  }
  /* Freed on every path, including when got is NULL, which the release function accepts. */
  qo_string_free(got);
}
#define EXPECT_JSON(db, sql, want) expect_json((db), (sql), (want), __LINE__)

static void expect_params(QoDb* db, const char* sql, const char* params, const char* want, int line) {
  char* got = qo_query_params(db, sql, params);
  int ok = got != NULL && strcmp(got, want) == 0;
  /* The params text labels the check, because the same SQL repeats across many calls. */
  check_record(ok, params, __FILE__, line);
  if (!ok) {
    fprintf(stderr, "  got  %s\n  want %s\n  last error %s\n", got ? got : "(null)", want,
            qo_last_error() ? qo_last_error() : "(none)");
  }
  qo_string_free(got);
}
#define EXPECT_PARAMS(db, sql, params, want) expect_params((db), (sql), (params), (want), __LINE__)

/* The last error begins with prefix. */
static void expect_error_prefix(const char* prefix, int line) {
  const char* e = qo_last_error();
  /* Only the start of the message is compared, so callers can pin the error kind and leave the
     rest of the text open. */
  int ok = e != NULL && strncmp(e, prefix, strlen(prefix)) == 0;
  check_record(ok, prefix, __FILE__, line);
  if (!ok) fprintf(stderr, "  last error %s\n", e ? e : "(none)");
}
#define EXPECT_ERROR_PREFIX(prefix) expect_error_prefix((prefix), __LINE__)

/* This is the nftw callback. With FTW_DEPTH a directory is visited after its contents, so remove()
   finds it empty, and a nonzero return stops the walk. */
static int remove_entry(const char* path, const struct stat* sb, int flag, struct FTW* ftw) {
  (void)sb;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* Creates a fresh directory under TMPDIR, or under /tmp when TMPDIR is unset or empty. mkdtemp
   rewrites the XXXXXX in place, so out must hold the template, and a failure exits with status 2,
   which is distinct from check_summary's 0 and 1. */
static void make_temp_dir(char* out, size_t cap) {
  const char* tmp = getenv("TMPDIR");
  snprintf(out, cap, "%s/qo_capi_XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
  if (mkdtemp(out) == NULL) {
    perror("mkdtemp");
    exit(2);
  }
}

static void queries_and_results(void) {
  QoDb* db = qo_open_memory();
  char* r;
  CHECK(db != NULL);
  /* A fresh in-memory database starts with transaction counter 0 and no last error. */
  CHECK(qo_current_tx(db) == 0);
  CHECK(qo_last_error() == NULL);

  /* Statements without rows answer {"done":true}. SELECT answers with columns and rows, and
     INSERT, UPDATE and DELETE answer with the number of rows changed. */
  EXPECT_JSON(db, "CREATE TABLE items (id INT PRIMARY KEY, name TEXT, price DECIMAL)", "{\"done\":true}");
  EXPECT_JSON(db, "CREATE INDEX ON items (name)", "{\"done\":true}");
  EXPECT_JSON(db, "SELECT * FROM items", "{\"columns\":[\"id\",\"name\",\"price\"],\"rows\":[]}");
  EXPECT_JSON(db, "INSERT INTO items VALUES (1, 'pen', 1.5)", "{\"mutated\":1}");
  /* An INSERT outside a transaction commits on its own and advances the counter. */
  CHECK(qo_current_tx(db) == 1);
  EXPECT_JSON(db, "INSERT INTO items VALUES (2, 'say \"hi\"', -0.0025), (3, NULL, 9.99)", "{\"mutated\":2}");
  /* The counter moved from 1 to 3 across the two-row INSERT. */
  CHECK(qo_current_tx(db) == 3);
  /* DECIMAL values come back as strings with six fractional digits (1.5 gives "1.500000", -0.0025
     gives "-0.002500"). NULL comes back as null, and embedded quotes are escaped. */
  EXPECT_JSON(db, "SELECT id, name, price FROM items ORDER BY id",
              "{\"columns\":[\"id\",\"name\",\"price\"],\"rows\":[[1,\"pen\",\"1.500000\"],"
              "[2,\"say \\\"hi\\\"\",\"-0.002500\"],[3,null,\"9.990000\"]]}");
  EXPECT_JSON(db, "SELECT name FROM items WHERE id > 100", "{\"columns\":[\"name\"],\"rows\":[]}");
  EXPECT_JSON(db, "UPDATE items SET price = 2 WHERE id = 1", "{\"mutated\":1}");
  /* A DELETE that matches nothing succeeds with mutated 0 rather than failing. */
  EXPECT_JSON(db, "DELETE FROM items WHERE id = 99", "{\"mutated\":0}");

  /* A ? in plain qo_query fails in the lexer. */
  CHECK(qo_query(db, "SELECT * FROM items WHERE id = ?") == NULL);
  EXPECT_ERROR_PREFIX("query parse error: unexpected character `?`");
  /* Engine errors come back as their display text; the handle stays usable. */
  CHECK(qo_query(db, "SELECT * FROM nowhere") == NULL);
  CHECK(qo_last_error() != NULL);
  /* Id 1 already exists under the primary key, so the duplicate fails with a schema error. */
  CHECK(qo_query(db, "INSERT INTO items VALUES (1, 'dup', 0)") == NULL);
  EXPECT_ERROR_PREFIX("schema error: ");
  r = qo_query(db, "SELECT COUNT(*) FROM items");
  CHECK(r != NULL && strcmp(r, "{\"columns\":[\"count\"],\"rows\":[[3]]}") == 0);
  /* The successful COUNT cleared the error that the duplicate left; its column is named count. */
  CHECK(qo_last_error() == NULL);
  qo_string_free(r);
  qo_close(db);
}

static void parameters(void) {
  QoDb* db = qo_open_memory();
  QoStmt* st;
  QoDb* other;
  EXPECT_JSON(db, "CREATE TABLE p (a, b, c)", "{\"done\":true}");
  /* [] with no placeholders behaves like qo_query. */
  EXPECT_PARAMS(db, "SELECT * FROM p", "[]", "{\"columns\":[\"a\",\"b\",\"c\"],\"rows\":[]}");
  /* JSON true and false are stored as the integers 1 and 0, as the SELECT below shows. */
  EXPECT_PARAMS(db, "INSERT INTO p VALUES (?, ?, ?)", "[null, true, false]", "{\"mutated\":1}");
  /* -0 and 1.0 become decimals ("0.000000" and "1.000000"), while 9223372036854775807, the largest
     i64, stays an integer. */
  EXPECT_PARAMS(db, "INSERT INTO p VALUES (?, ?, ?)", "[-0, 1.0, 9223372036854775807]", "{\"mutated\":1}");
  /* 5e-7 rounds to six fractional digits as "0.000001". The quote and semicolon inside the string
     are bound as data, not parsed as SQL. */
  EXPECT_PARAMS(db, "INSERT INTO p VALUES (?, ?, ?)", "[\"it's; \\\"x\\\"\", 5e-7, -9223372036854775808]",
                "{\"mutated\":1}");
  EXPECT_JSON(db, "SELECT a, b, c FROM p",
              "{\"columns\":[\"a\",\"b\",\"c\"],\"rows\":[[null,1,0],[\"0.000000\",\"1.000000\",9223372036854775807],"
              "[\"it's; \\\"x\\\"\",\"0.000001\",-9223372036854775808]]}");

  /* 9223372036854775808 is one past the i64 maximum, so it is refused instead of being stored. */
  CHECK(qo_query_params(db, "SELECT * FROM p WHERE a = ?", "[9223372036854775808]") == NULL);
  CHECK_LAST_ERROR("qo_query_params: integer parameter exceeds the i64 range", "2^63");
  CHECK(qo_query_params(db, "SELECT * FROM p WHERE a = ?", "[1e33]") == NULL);
  CHECK_LAST_ERROR("qo_query_params: numeric parameter out of range", "1e33");
  /* In each refusal the SQL itself is valid; only the params text is rejected, and no result is
     returned. */
  CHECK(qo_query_params(db, "SELECT * FROM p WHERE a = ?", "[[1]]") == NULL);
  CHECK_LAST_ERROR("qo_query_params: array and object parameters are not supported", "nested array");
  CHECK(qo_query_params(db, "SELECT * FROM p WHERE a = ?", "{\"a\":1}") == NULL);
  CHECK_LAST_ERROR("qo_query_params: params must be a JSON array", "object");
  /* An empty string is not JSON, and the parser's own message follows the prefix. */
  CHECK(qo_query_params(db, "SELECT * FROM p WHERE a = ?", "") == NULL);
  EXPECT_ERROR_PREFIX("qo_query_params: invalid params JSON: ");
  /* Two values for one placeholder pass every JSON check and fail only when bound. */
  CHECK(qo_query_params(db, "SELECT * FROM p WHERE a = ?", "[1, 2]") == NULL);
  CHECK(qo_last_error() != NULL); /* count mismatch, from binding */

  /* Prepared statements: count, mismatch, and execution on another handle. */
  st = qo_prepare(db, "INSERT INTO p VALUES (?, ?, 7)");
  CHECK(st != NULL);
  /* The literal 7 is not a placeholder, so the count is 2. */
  CHECK(qo_stmt_parameter_count(st) == 2);
  /* The count mismatch carries the schema error kind, while the nested-array refusal below is
     prefixed with the function name. */
  CHECK(qo_stmt_execute(st, db, "[1]") == NULL);
  CHECK_LAST_ERROR("schema error: prepared statement expects 2 parameters, got 1", "one value for two");
  CHECK(qo_stmt_execute(st, db, "[[1], 2]") == NULL);
  CHECK_LAST_ERROR("qo_stmt_execute: array and object parameters are not supported", "stmt nested");
  /* The failed executions changed nothing, so the counter still reflects only the three parameter
     INSERTs. */
  CHECK(qo_current_tx(db) == 3);

  /* other is opened before db is closed, and it gets its own table p with the three columns the
     statement fills. */
  other = qo_open_memory();
  qo_close(db); /* the statement does not depend on the handle it was prepared with */
  EXPECT_JSON(other, "CREATE TABLE p (a, b, c)", "{\"done\":true}");
  {
    /* The INSERT runs against other's table: "x" and 2 fill the placeholders, and 7 comes from the
       literal. */
    char* r = qo_stmt_execute(st, other, "[\"x\", 2]");
    CHECK(r != NULL && strcmp(r, "{\"mutated\":1}") == 0);
    qo_string_free(r);
  }
  EXPECT_JSON(other, "SELECT * FROM p", "{\"columns\":[\"a\",\"b\",\"c\"],\"rows\":[[\"x\",2,7]]}");
  qo_stmt_close(st);

  /* A statement naming a missing table prepares and fails when run. */
  st = qo_prepare(other, "SELECT * FROM missing WHERE a = ?");
  /* Preparing only parses the SQL; the table is looked up at execution. */
  CHECK(st != NULL);
  CHECK(qo_stmt_execute(st, other, "[1]") == NULL);
  CHECK(qo_last_error() != NULL);
  qo_stmt_close(st);
  /* A statement that does not parse is refused at prepare. */
  CHECK(qo_prepare(other, "SELEKT ?") == NULL);
  EXPECT_ERROR_PREFIX("query parse error: ");
  qo_close(other);
}

static void transactions_in_memory(void) {
  QoDb* db = qo_open_memory();
  EXPECT_JSON(db, "CREATE TABLE t (a)", "{\"done\":true}");
  CHECK(qo_in_transaction(db) == 0);
  /* qo_begin_transaction returns 1 on success and 0 on failure, with a last error set. */
  CHECK(qo_begin_transaction(db) == 1);
  CHECK(qo_in_transaction(db) == 1);
  EXPECT_JSON(db, "INSERT INTO t VALUES (1)", "{\"mutated\":1}");
  /* Rolling back discards the INSERT and returns the counter to 0, its value at BEGIN. */
  CHECK(qo_rollback_transaction(db) == 1);
  CHECK(qo_in_transaction(db) == 0);
  CHECK(qo_current_tx(db) == 0);
  EXPECT_JSON(db, "SELECT * FROM t", "{\"columns\":[\"a\"],\"rows\":[]}");

  /* Begun by SQL, ended by function, and the other way round. */
  EXPECT_JSON(db, "BEGIN", "{\"done\":true}");
  CHECK(qo_in_transaction(db) == 1);
  EXPECT_JSON(db, "INSERT INTO t VALUES (2)", "{\"mutated\":1}");
  /* SQL BEGIN and the function calls share one transaction state, so either can end what the other
     began. */
  CHECK(qo_commit_transaction(db) == 1);
  CHECK(qo_in_transaction(db) == 0);
  CHECK(qo_begin_transaction(db) == 1);
  EXPECT_JSON(db, "COMMIT", "{\"done\":true}");
  CHECK(qo_in_transaction(db) == 0);

  /* With no transaction open, COMMIT and ROLLBACK fail, and a BEGIN inside an open transaction
     fails as well; none of this touches the data. */
  CHECK(qo_commit_transaction(db) == 0);
  EXPECT_ERROR_PREFIX("transaction error: ");
  CHECK(qo_rollback_transaction(db) == 0);
  EXPECT_ERROR_PREFIX("transaction error: ");
  CHECK(qo_begin_transaction(db) == 1);
  CHECK(qo_begin_transaction(db) == 0);
  EXPECT_ERROR_PREFIX("transaction error: ");
  /* Row 2 was committed earlier, and the transaction begun above is still open when the handle
     closes. */
  EXPECT_JSON(db, "SELECT * FROM t", "{\"columns\":[\"a\"],\"rows\":[[2]]}");
  qo_close(db); /* closes with an open in-memory transaction */
}

static void export_import_and_images(const char* dir) {
  QoDb* db = qo_open_memory();
  QoDb* copy;
  QoDb* prod;
  uint8_t* image;
  /* Seeded with an arbitrary value so the check shows that qo_export writes out_len itself. */
  size_t len = 12345;
  char path[4200];
  FILE* f;

  /* A fresh database exports a non-empty image. */
  image = qo_export(db, &len);
  /* Even an empty database exports at least 24 bytes. */
  CHECK(image != NULL && len >= 24);
  CHECK(qo_last_error() == NULL);
  copy = qo_import(image, len);
  CHECK(copy != NULL);
  CHECK(qo_current_tx(copy) == 0);
  /* The buffer is released with the length that export reported. */
  qo_bytes_free(image, len);
  qo_close(copy);

  EXPECT_JSON(db, "CREATE TABLE t (id, word)", "{\"done\":true}");
  EXPECT_JSON(db, "CREATE UNIQUE INDEX ON t (id)", "{\"done\":true}");
  EXPECT_JSON(db, "INSERT INTO t VALUES (1, 'a text long enough for the blob store'), (2, 'b')", "{\"mutated\":2}");
  /* Reset to 0 so that the new length again comes only from qo_export. */
  len = 0;
  image = qo_export(db, &len);
  CHECK(image != NULL && len > 24);
  copy = qo_import(image, len);
  CHECK(copy != NULL);
  /* The transaction counter travels inside the image. */
  CHECK(qo_current_tx(copy) == qo_current_tx(db));
  EXPECT_JSON(copy, "SELECT * FROM t ORDER BY id",
              "{\"columns\":[\"id\",\"word\"],\"rows\":[[1,\"a text long enough for the blob store\"],[2,\"b\"]]}");
  /* An imported database lives in memory and can change. */
  EXPECT_JSON(copy, "INSERT INTO t VALUES (3, 'c')", "{\"mutated\":1}");
  CHECK(qo_query(copy, "INSERT INTO t VALUES (3, 'again')") == NULL); /* the unique index came along */
  qo_close(copy);

  /* Damaged images are refused without a handle. */
  CHECK(qo_import(image, 10) == NULL);
  CHECK(qo_last_error() != NULL);

  /* The image as a read-only file. */
  snprintf(path, sizeof path, "%s/shop.qodb", dir);
  f = fopen(path, "wb");
  CHECK(f != NULL);
  if (f != NULL) {
    /* fwrite with an item size of 1 returns the number of bytes written, so a complete write
       equals len. */
    CHECK(fwrite(image, 1, len, f) == len);
    fclose(f);
  }
  /* The image is freed once it is on disk, because the read-only handle reads the file. */
  qo_bytes_free(image, len);
  prod = qo_open_prod(path);
  CHECK(prod != NULL);
  if (prod != NULL) {
    EXPECT_JSON(prod, "SELECT word FROM t WHERE id = 2", "{\"columns\":[\"word\"],\"rows\":[[\"b\"]]}");
    /* A plain mutation and a BEGIN are both refused with the same read-only text. */
    CHECK(qo_query(prod, "INSERT INTO t VALUES (5, 'x')") == NULL);
    CHECK_LAST_ERROR("database is read-only (production mode); mutations are not permitted", "insert on image");
    CHECK(qo_begin_transaction(prod) == 0);
    CHECK_LAST_ERROR("database is read-only (production mode); mutations are not permitted", "begin on image");
    EXPECT_JSON(prod, "CREATE INDEX ON t (word)", "{\"done\":true}"); /* in memory only */
    qo_close(prod);
  }
  /* A missing file gives NULL with a last error set. */
  CHECK(qo_open_prod("/nonexistent/dir/x.qodb") == NULL);
  CHECK(qo_last_error() != NULL);
  qo_close(db);
}

static void workspace_close_rolls_back(const char* dir) {
  char ws[4200];
  QoDb* db;
  snprintf(ws, sizeof ws, "%s/ws", dir);
  /* qo_open_dev keeps the database in a workspace directory, so its content survives a close and a
     reopen. */
  db = qo_open_dev(ws);
  CHECK(db != NULL);
  if (db == NULL) return;
  EXPECT_JSON(db, "CREATE TABLE t (a)", "{\"done\":true}");
  EXPECT_JSON(db, "INSERT INTO t VALUES (1)", "{\"mutated\":1}");
  CHECK(qo_begin_transaction(db) == 1);
  EXPECT_JSON(db, "INSERT INTO t VALUES (2)", "{\"mutated\":1}");
  EXPECT_JSON(db, "CREATE TABLE u (b)", "{\"done\":true}");
  qo_close(db); /* rolls the transaction back */

  db = qo_open_dev(ws);
  CHECK(db != NULL);
  if (db == NULL) return;
  CHECK(qo_in_transaction(db) == 0);
  /* Only the autocommitted INSERT of 1 counts. The rolled-back INSERT and CREATE TABLE u left no
     trace, which is why u is missing below. */
  CHECK(qo_current_tx(db) == 1);
  EXPECT_JSON(db, "SELECT * FROM t", "{\"columns\":[\"a\"],\"rows\":[[1]]}");
  CHECK(qo_query(db, "SELECT * FROM u") == NULL);
  /* A committed transaction stays. */
  CHECK(qo_begin_transaction(db) == 1);
  EXPECT_JSON(db, "INSERT INTO t VALUES (3)", "{\"mutated\":1}");
  CHECK(qo_commit_transaction(db) == 1);
  qo_close(db);
  db = qo_open_dev(ws);
  CHECK(db != NULL);
  if (db == NULL) return;
  EXPECT_JSON(db, "SELECT * FROM t ORDER BY a", "{\"columns\":[\"a\"],\"rows\":[[1],[3]]}");

  /* A roll-back that fails at close (the workspace vanished under the open
   * transaction) is not reported: the last error stays as it was. */
  CHECK(qo_begin_transaction(db) == 1);
  EXPECT_JSON(db, "INSERT INTO t VALUES (4)", "{\"mutated\":1}");
  /* Deletes the whole workspace while the transaction is still open, without following links. */
  CHECK(nftw(ws, remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0);
  /* Sets a known last error, so the check after the close can show that qo_close did not replace
     it. */
  CHECK(qo_current_tx(NULL) == 0);
  qo_close(db);
  CHECK_LAST_ERROR("qo_current_tx: db handle is NULL", "after a close whose roll-back failed");
}

/* A ROLLBACK that fails (a symbolic link put into the transaction's backup
 * makes its restore refuse) says itself that the handle is lost, and why,
 * by SQL and by qo_rollback_transaction alike; the calls after it answer
 * with the refusal alone, and the workspace opens again as of BEGIN. */
static void failed_rollback(const char* dir) {
  /* kLost is the text every later call gives; the first failure's text instead embeds the cause
     between kHead and kTail. */
  static const char* const kLost = "transaction error: handle lost its workspace in a failed rollback; reopen it";
  static const char* const kHead =
      "transaction error: handle lost its workspace in a failed rollback (transaction error: refusing to copy "
      "symlink in workspace transaction: ";
  /* The middle of the first message holds a path under the temporary directory, which differs on
     each run, so only the head and tail are fixed. */
  static const char* const kTail = "/chunks/stray); reopen it";
  char ws[4200];
  char link[4300];
  int by_sql;
  snprintf(ws, sizeof ws, "%s/rollback_ws", dir);
  /* The link goes inside the backup that the transaction keeps, so the restore runs into it. */
  snprintf(link, sizeof link, "%s/.qo_transaction_backup/chunks/stray", ws);
  /* Pass 0 rolls back by function and pass 1 by SQL. Table t from pass 0 survives into pass 1
     because it was created before BEGIN. */
  for (by_sql = 0; by_sql < 2; ++by_sql) {
    const char* e;
    QoDb* db = qo_open_dev(ws);
    CHECK(db != NULL);
    if (db == NULL) return;
    if (by_sql == 0) EXPECT_JSON(db, "CREATE TABLE t (a)", "{\"done\":true}");
    CHECK(qo_begin_transaction(db) == 1);
    EXPECT_JSON(db, "INSERT INTO t VALUES (1)", "{\"mutated\":1}");
    /* symlink fails if the link already exists, so each pass has to remove it with the unlink
       below. */
    CHECK(symlink("/nonexistent", link) == 0);
    if (by_sql) {
      CHECK(qo_query(db, "ROLLBACK") == NULL);
    } else {
      CHECK(qo_rollback_transaction(db) == 0);
    }
    e = qo_last_error();
    CHECK(e != NULL && strncmp(e, kHead, strlen(kHead)) == 0 && strlen(e) > strlen(kTail) &&
          strcmp(e + strlen(e) - strlen(kTail), kTail) == 0);
    if (e != NULL) printf("failed rollback: %s\n", e);
    /* Once lost, the handle answers with kLost alone, without the cause. */
    CHECK(qo_query(db, "SELECT * FROM t") == NULL);
    CHECK_LAST_ERROR(kLost, "a statement after the failed rollback");
    CHECK(qo_rollback_transaction(db) == 0);
    CHECK_LAST_ERROR(kLost, "qo_rollback_transaction after the failed rollback");
    qo_close(db);
    /* Removing the link lets the workspace reopen cleanly and lets the next pass create the link
       again. */
    CHECK(unlink(link) == 0);
    db = qo_open_dev(ws);
    CHECK(db != NULL);
    if (db == NULL) return;
    /* The INSERT made after BEGIN is gone, so t is empty. */
    EXPECT_JSON(db, "SELECT * FROM t", "{\"columns\":[\"a\"],\"rows\":[]}");
    qo_close(db);
  }
}

static void dump_import(void) {
  QoDb* db = qo_open_memory();
  char* r;
  /* Three statements that all fail: an unknown table, a parse error, and an UPDATE of an unknown
     table. */
  r = qo_import_sql(db, "INSERT INTO nowhere VALUES (1); SELEKT; UPDATE x SET a = 1 WHERE b = 2;");
  CHECK(r != NULL);
  CHECK(qo_last_error() == NULL); /* every statement failed, the call did not */
  /* The first 12 characters are {"errors":[" so the errors array is non-empty; the individual
     messages are not pinned. */
  CHECK(r != NULL && strncmp(r, "{\"errors\":[\"", 12) == 0 && strstr(r, "\"executed\":0,\"skipped\":[]}") != NULL);
  qo_string_free(r);

  r = qo_import_sql(db, "");
  /* Empty input is a valid dump with nothing to report. */
  CHECK(r != NULL && strcmp(r, "{\"errors\":[],\"executed\":0,\"skipped\":[]}") == 0);
  qo_string_free(r);

  r = qo_import_sql(db,
                    "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n"
                    "CREATE TABLE \"Order Items\" (id INTEGER PRIMARY KEY, qty INT NOT NULL, UNIQUE(id));\n"
                    "INSERT INTO Items VALUES (1, 'a;b');\nCOMMIT;\n");
  CHECK(r != NULL && strcmp(r, "{\"errors\":[],\"executed\":2,\"skipped\":[\"pragma not supported: PRAGMA "
                               "foreign_keys=OFF\",\"transactions not supported: BEGIN TRANSACTION\","
                               "\"transactions not supported: COMMIT\"]}") == 0);
  if (r != NULL) printf("import report: %s\n", r);
  qo_string_free(r);
  EXPECT_JSON(db, "SELECT * FROM Items", "{\"columns\":[\"id\",\"qty\"],\"rows\":[[1,\"a;b\"]]}");
  qo_close(db);
}

int main(void) {
  char dir[4096];
  /* The temporary directory is made first because three tests put files in it; the final walk
     deletes it along with whatever they left. */
  make_temp_dir(dir, sizeof dir);
  queries_and_results();
  parameters();
  transactions_in_memory();
  export_import_and_images(dir);
  workspace_close_rolls_back(dir);
  failed_rollback(dir);
  dump_import();
  nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  /* The exit status is 0 only when no check failed. */
  return check_summary();
}
