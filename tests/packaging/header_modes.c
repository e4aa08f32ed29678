/* The public header compiled in one language mode (C89 to C++20) with every
 * warning an error, linked against the library and run: a short session
 * that goes through every one of the 22 functions. */
#include <qorantis.h>

#include <stdio.h>
#include <string.h>

#if defined(__cplusplus) && __cplusplus >= 201103L
/* From C++11 on the functions are noexcept in their type. */
static_assert(noexcept(qo_version()), "qo_ functions are noexcept");
static_assert(noexcept(qo_close(nullptr)), "qo_ functions are noexcept");
#endif

static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    const char* e = qo_last_error();
    printf("failed: %s (%s)\n", what, e != NULL ? e : "no last error");
    ++failures;
  }
}

/* Runs one statement and frees its result. */
static void run(QoDb* db, const char* sql) {
  char* r = qo_query(db, sql);
  expect(r != NULL, sql);
  qo_string_free(r);
}

int main(void) {
  QoDb* db = qo_open_memory();
  QoDb* copy;
  QoStmt* stmt;
  uint8_t* image;
  size_t image_len = 0;
  char* r;

  expect(strcmp(qo_version(), "1.8.1") == 0, "qo_version");
  expect(db != NULL, "qo_open_memory");
  run(db, "CREATE TABLE t (id INT, name TEXT)");
  r = qo_query_params(db, "INSERT INTO t VALUES (?, ?)", "[1, \"one\"]");
  expect(r != NULL, "qo_query_params");
  qo_string_free(r);

  stmt = qo_prepare(db, "INSERT INTO t VALUES (?, ?)");
  expect(stmt != NULL && qo_stmt_parameter_count(stmt) == 2, "qo_prepare");
  r = qo_stmt_execute(stmt, db, "[2, \"two\"]");
  expect(r != NULL, "qo_stmt_execute");
  qo_string_free(r);
  qo_stmt_close(stmt);

  expect(qo_begin_transaction(db) == 1 && qo_in_transaction(db) == 1, "qo_begin_transaction");
  run(db, "DELETE FROM t WHERE id = 1");
  expect(qo_rollback_transaction(db) == 1, "qo_rollback_transaction");
  expect(qo_begin_transaction(db) == 1 && qo_commit_transaction(db) == 1, "qo_commit_transaction");
  expect(qo_current_tx(db) == 2, "qo_current_tx");

  r = qo_import_sql(db, "INSERT INTO t VALUES (3, 'three');");
  expect(r != NULL && strcmp(r, "{\"errors\":[],\"executed\":1,\"skipped\":[]}") == 0, "qo_import_sql");
  qo_string_free(r);

  image = qo_export(db, &image_len);
  expect(image != NULL, "qo_export");
  copy = qo_import(image, image_len);
  expect(copy != NULL, "qo_import");
  qo_bytes_free(image, image_len);
  r = qo_query(copy, "SELECT COUNT(*) FROM t");
  expect(r != NULL && strcmp(r, "{\"columns\":[\"count\"],\"rows\":[[3]]}") == 0, "count in the copy");
  qo_string_free(r);
  qo_close(copy);

  expect(qo_open_prod("/nonexistent/qorantis.qodb") == NULL && qo_last_error() != NULL, "qo_open_prod");
  expect(qo_open_dev(NULL) == NULL && qo_last_error() != NULL, "qo_open_dev");
  qo_close(db);
  return failures == 0 ? 0 : 1;
}
