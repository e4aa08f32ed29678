/* Argument checks of the 18 database functions, called as a host program
 * calls them: the fixed texts, their order (the first failing argument in
 * argument order is the one reported), the failure values, and invalid
 * UTF-8 reported like NULL. Checks behind a non-NULL database handle need
 * qo_open_memory; they are skipped, and say so, when it gives no handle. */
#include <stdint.h>
#include <stdio.h>

#include "qorantis.h"
#include "check.h"

static const char kBad[] = "SELECT \xC3"; /* ends inside a two-byte sequence */

static void without_a_handle(void) {
  size_t len = 77;

  CHECK(qo_open_dev(NULL) == NULL);
  CHECK_LAST_ERROR("qo_open_dev: path is NULL or not valid UTF-8", "qo_open_dev(NULL)");
  CHECK(qo_open_dev("ws\xFF") == NULL);
  CHECK_LAST_ERROR("qo_open_dev: path is NULL or not valid UTF-8", "qo_open_dev(invalid)");
  CHECK(qo_open_prod(NULL) == NULL);
  CHECK_LAST_ERROR("qo_open_prod: path is NULL or not valid UTF-8", "qo_open_prod(NULL)");
  CHECK(qo_open_prod("\xED\xA0\x80.qodb") == NULL); /* a UTF-16 surrogate is not UTF-8 */
  CHECK_LAST_ERROR("qo_open_prod: path is NULL or not valid UTF-8", "qo_open_prod(invalid)");
  CHECK(qo_import(NULL, 24) == NULL);
  CHECK_LAST_ERROR("qo_import: bytes is NULL", "qo_import(NULL, 24)");

  CHECK(qo_query(NULL, NULL) == NULL);
  CHECK_LAST_ERROR("qo_query: db handle is NULL", "qo_query(NULL, NULL)");
  CHECK(qo_query(NULL, "SELECT 1") == NULL);
  CHECK_LAST_ERROR("qo_query: db handle is NULL", "qo_query(NULL, sql)");
  CHECK(qo_query_params(NULL, NULL, NULL) == NULL);
  CHECK_LAST_ERROR("qo_query_params: db handle is NULL", "qo_query_params(NULL, NULL, NULL)");
  CHECK(qo_prepare(NULL, kBad) == NULL);
  CHECK_LAST_ERROR("qo_prepare: db handle is NULL", "qo_prepare(NULL, invalid)");
  CHECK(qo_stmt_parameter_count(NULL) == 0);
  CHECK_LAST_ERROR("qo_stmt_parameter_count: statement handle is NULL", "qo_stmt_parameter_count(NULL)");
  CHECK(qo_stmt_execute(NULL, NULL, NULL) == NULL);
  CHECK_LAST_ERROR("qo_stmt_execute: statement handle is NULL", "qo_stmt_execute(NULL, NULL, NULL)");

  CHECK(qo_begin_transaction(NULL) == 0);
  CHECK_LAST_ERROR("qo_begin_transaction: db handle is NULL", "qo_begin_transaction(NULL)");
  CHECK(qo_commit_transaction(NULL) == 0);
  CHECK_LAST_ERROR("qo_commit_transaction: db handle is NULL", "qo_commit_transaction(NULL)");
  CHECK(qo_rollback_transaction(NULL) == 0);
  CHECK_LAST_ERROR("qo_rollback_transaction: db handle is NULL", "qo_rollback_transaction(NULL)");
  CHECK(qo_in_transaction(NULL) == 0);
  CHECK_LAST_ERROR("qo_in_transaction: db handle is NULL", "qo_in_transaction(NULL)");
  CHECK(qo_current_tx(NULL) == 0);
  CHECK_LAST_ERROR("qo_current_tx: db handle is NULL", "qo_current_tx(NULL)");

  /* out_len is checked before the handle; with it NULL nothing is written. */
  CHECK(qo_export(NULL, NULL) == NULL);
  CHECK_LAST_ERROR("qo_export: out_len is NULL", "qo_export(NULL, NULL)");
  CHECK(qo_export(NULL, &len) == NULL);
  CHECK_LAST_ERROR("qo_export: db handle is NULL", "qo_export(NULL, &len)");
  CHECK(len == 0);

  CHECK(qo_import_sql(NULL, NULL) == NULL);
  CHECK_LAST_ERROR("qo_import_sql: db handle is NULL", "qo_import_sql(NULL, NULL)");
}

/* The failure text stays until the next clearing call replaces or clears
 * it; the functions that do not clear leave it alone. */
static void failure_text_lifetime(void) {
  const char* first;
  CHECK(qo_current_tx(NULL) == 0);
  first = qo_last_error();
  CHECK(first != NULL);
  CHECK(qo_version() != NULL);
  qo_close(NULL);
  qo_stmt_close(NULL);
  qo_string_free(NULL);
  qo_bytes_free(NULL, 0);
  CHECK(qo_last_error() == first);
  CHECK_LAST_ERROR("qo_current_tx: db handle is NULL", "after the non-clearing calls");
  CHECK(qo_in_transaction(NULL) == 0);
  CHECK_LAST_ERROR("qo_in_transaction: db handle is NULL", "replaced by the next failure");
}

static int with_a_handle(void) {
  QoDb* db = qo_open_memory();
  QoStmt* stmt;
  if (db == NULL) {
    printf("skipped: checks behind an open database (qo_open_memory: %s)\n",
           qo_last_error() ? qo_last_error() : "(no last error)");
    return 0;
  }
  CHECK_LAST_ERROR(NULL, "qo_open_memory succeeded");

  CHECK(qo_query(db, NULL) == NULL);
  CHECK_LAST_ERROR("qo_query: sql is NULL or not valid UTF-8", "qo_query(db, NULL)");
  CHECK(qo_query(db, kBad) == NULL);
  CHECK_LAST_ERROR("qo_query: sql is NULL or not valid UTF-8", "qo_query(db, invalid)");
  CHECK(qo_query_params(db, kBad, NULL) == NULL);
  CHECK_LAST_ERROR("qo_query_params: sql is NULL or not valid UTF-8", "qo_query_params(db, invalid, NULL)");
  CHECK(qo_query_params(db, "SELECT 1", NULL) == NULL);
  CHECK_LAST_ERROR("qo_query_params: params is NULL or not valid UTF-8", "qo_query_params(db, sql, NULL)");
  CHECK(qo_prepare(db, NULL) == NULL);
  CHECK_LAST_ERROR("qo_prepare: sql is NULL or not valid UTF-8", "qo_prepare(db, NULL)");
  CHECK(qo_import_sql(db, kBad) == NULL);
  CHECK_LAST_ERROR("qo_import_sql: dump is NULL or not valid UTF-8", "qo_import_sql(db, invalid)");
  CHECK(qo_export(NULL, NULL) == NULL);
  CHECK_LAST_ERROR("qo_export: out_len is NULL", "qo_export(NULL, NULL) with a db around");

  /* 0 is an ordinary answer here: the empty last error tells success. */
  CHECK(qo_in_transaction(db) == 0);
  CHECK_LAST_ERROR(NULL, "qo_in_transaction(db) without a transaction");

  stmt = qo_prepare(db, "SELECT * FROM t WHERE a = ? AND b = ?");
  CHECK(stmt != NULL);
  if (stmt != NULL) {
    CHECK(qo_stmt_parameter_count(stmt) == 2);
    CHECK(qo_stmt_execute(stmt, NULL, NULL) == NULL);
    CHECK_LAST_ERROR("qo_stmt_execute: db handle is NULL", "qo_stmt_execute(stmt, NULL, NULL)");
    CHECK(qo_stmt_execute(stmt, db, "[\"\xFF\"]") == NULL);
    CHECK_LAST_ERROR("qo_stmt_execute: params is NULL or not valid UTF-8", "qo_stmt_execute(stmt, db, invalid)");
    qo_stmt_close(stmt);
  }
  qo_close(db);
  return 1;
}

int main(void) {
  without_a_handle();
  failure_text_lifetime();
  with_a_handle();
  return check_summary();
}
