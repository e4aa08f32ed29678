/*
 * Qorantis: an embedded SQL database engine. The whole interface is the 22
 * functions below; results come back as JSON text.
 *
 * Conventions
 *
 * Failure and the last error.
 *   A function reports failure by its result alone: NULL for pointers, 0 for
 *   int and size results. The reason is then the calling thread's last error,
 *   read with qo_last_error(). Every function except qo_close, qo_stmt_close,
 *   qo_last_error, qo_string_free, qo_bytes_free and qo_version clears the
 *   thread's last error on entry, so after a successful call qo_last_error()
 *   returns NULL. For qo_in_transaction and qo_current_tx, where 0 is also an
 *   ordinary answer, a non-NULL last error after the call marks the failure.
 *   The last-error text belongs to the library and stays valid until the next
 *   call on the same thread that clears or sets it. Each thread has its own
 *   last error.
 *
 * Arguments.
 *   Text arguments are NUL-terminated UTF-8; a NULL pointer and invalid UTF-8
 *   are refused alike. Handle arguments must come from the matching open or
 *   prepare function and must not have been closed. qo_close, qo_stmt_close,
 *   qo_string_free and qo_bytes_free accept NULL and then do nothing.
 *
 * Ownership.
 *   - A QoDb lives from the open function that returned it to qo_close. A
 *     QoDb that could not be put back after a failure (a failed rollback, or
 *     a failed statement whose change could not be taken back, the disk or
 *     the memory failing again) refuses: every later statement, transaction
 *     call, export and dump import on it fails with one of
 *       "transaction error: handle lost its workspace in a failed rollback; reopen it"
 *       "transaction error: handle lost its workspace after a failed write; reopen it"
 *       "transaction error: handle lost its database in a failed rollback; close it"
 *       "transaction error: handle lost its database after a failed statement; close it"
 *     and qo_in_transaction and qo_current_tx return 0 with that error,
 *     until it is closed. The call that failed says so itself: its text is
 *     the same with the failure's text in parentheses before "; " (or, for
 *     a statement whose transaction could not be rolled back, "transaction
 *     error: operation failed (...); rollback also failed (...)"). qo_prepare, which only checks the handle for NULL,
 *     still succeeds on it; the statement fails when run on it.
 *   - A QoStmt lives from qo_prepare to qo_stmt_close. It holds only the SQL
 *     text and its parameter count, so it may run against any QoDb and stays
 *     valid after the QoDb it was prepared with is closed.
 *   - Texts returned by qo_query, qo_query_params, qo_stmt_execute and
 *     qo_import_sql belong to the caller; free each exactly once with
 *     qo_string_free.
 *   - The image returned by qo_export belongs to the caller; free it with
 *     qo_bytes_free, passing the length that qo_export wrote to *out_len.
 *   - qo_version and qo_last_error return texts owned by the library; never
 *     free them.
 *
 * Threads and locks.
 *   The library starts no threads and has no locks between threads: a QoDb,
 *   and everything reached through it, must be used by one thread at a time;
 *   the caller serialises calls on a handle. Different handles may be used
 *   from different threads at once.
 *   The only locks it takes are advisory file locks on a workspace: an
 *   exclusive flock on the workspace's ".qo_transaction.lock" while it opens
 *   the workspace, while a statement that may write to it runs (also one
 *   that ends up changing nothing), for a moment at the end of an export,
 *   and while a transaction is open or being rolled back; and a shared lock
 *   with which a handle marks the manifest file it has read. They act
 *   between handles, in one process or in several. No call waits for a
 *   lock: one that finds the workspace locked by another handle fails at
 *   once with a "transaction error: " text.
 *
 * Results.
 *   A SELECT or EXPLAIN gives {"columns":[...],"rows":[[...],...]}; INSERT,
 *   UPDATE and DELETE give {"mutated":n}; every other statement gives
 *   {"done":true}. Integers are JSON numbers, decimals are strings with six
 *   fractional digits, texts are strings, blobs are arrays of byte values,
 *   NULL is null. Parameters for `?` placeholders are a JSON array of null,
 *   booleans, numbers and strings.
 */
#ifndef QORANTIS_H
#define QORANTIS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QO_API __attribute__((visibility("default")))
#else
#define QO_API
#endif

/* The functions never throw; C++ callers see that in their type (C++98
   compilers have no noexcept and get the empty exception list instead). */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#define QO_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define QO_NOEXCEPT throw()
#else
#define QO_NOEXCEPT
#endif

/* An open database. */
typedef struct QoDb QoDb;
/* A prepared statement: SQL text and its parameter count. */
typedef struct QoStmt QoStmt;

/* Opening and closing. */
QO_API QoDb* qo_open_dev(const char* path) QO_NOEXCEPT;   /* workspace directory, read-write */
QO_API QoDb* qo_open_prod(const char* path) QO_NOEXCEPT;  /* ".qodb" image file, read-only */
QO_API QoDb* qo_open_memory(void) QO_NOEXCEPT;            /* empty, in memory */
QO_API QoDb* qo_import(const uint8_t* bytes, size_t len) QO_NOEXCEPT; /* image bytes into memory */
QO_API void qo_close(QoDb* db) QO_NOEXCEPT; /* rolls back an open transaction, frees the handle */

/* Statements: one SQL statement per call; the result is JSON text. */
QO_API char* qo_query(QoDb* db, const char* sql) QO_NOEXCEPT;
QO_API char* qo_query_params(QoDb* db, const char* sql, const char* params_json) QO_NOEXCEPT;

QO_API QoStmt* qo_prepare(QoDb* db, const char* sql) QO_NOEXCEPT;
QO_API size_t qo_stmt_parameter_count(const QoStmt* stmt) QO_NOEXCEPT;
QO_API char* qo_stmt_execute(QoStmt* stmt, QoDb* db, const char* params_json) QO_NOEXCEPT;
QO_API void qo_stmt_close(QoStmt* stmt) QO_NOEXCEPT;

/* Transactions: 1 on success, 0 on failure. */
QO_API int qo_begin_transaction(QoDb* db) QO_NOEXCEPT;
QO_API int qo_commit_transaction(QoDb* db) QO_NOEXCEPT;
QO_API int qo_rollback_transaction(QoDb* db) QO_NOEXCEPT;
QO_API int qo_in_transaction(QoDb* db) QO_NOEXCEPT;      /* 1 or 0 */
QO_API uint64_t qo_current_tx(QoDb* db) QO_NOEXCEPT;     /* the database's version counter */

/* Images and dumps. */
QO_API uint8_t* qo_export(QoDb* db, size_t* out_len) QO_NOEXCEPT;
QO_API char* qo_import_sql(QoDb* db, const char* dump) QO_NOEXCEPT;

/* Errors, memory and version. */
QO_API const char* qo_last_error(void) QO_NOEXCEPT;
QO_API void qo_string_free(char* s) QO_NOEXCEPT;
QO_API void qo_bytes_free(uint8_t* bytes, size_t len) QO_NOEXCEPT;
QO_API const char* qo_version(void) QO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QORANTIS_H */
