/* The functions that need no database: qo_version, qo_last_error and the
 * NULL-tolerant release functions. */
#include <stdint.h>
#include <string.h>

#include "qorantis.h"
#include "check.h"

int main(void) {
  const char* v = qo_version();
  const char* e;

  /* Before anything else: the version, and no last error. */
  CHECK(v != NULL && strcmp(v, "1.8.1") == 0);
  CHECK(qo_last_error() == NULL);
  CHECK(qo_version() == v);

  /* qo_last_error does not clear: two reads give the same pointer. */
  CHECK(qo_rollback_transaction(NULL) == 0);
  e = qo_last_error();
  CHECK(e != NULL);
  CHECK(qo_last_error() == e);
  CHECK_LAST_ERROR("qo_rollback_transaction: db handle is NULL", "after a failure");

  /* The release functions with NULL (or a zero length) do nothing and leave
   * the last error as it was; so does qo_version. */
  qo_string_free(NULL);
  qo_bytes_free(NULL, 0);
  qo_bytes_free(NULL, 4096);
  qo_close(NULL);
  qo_stmt_close(NULL);
  CHECK(strcmp(qo_version(), "1.8.1") == 0);
  CHECK(qo_last_error() == e);
  CHECK_LAST_ERROR("qo_rollback_transaction: db handle is NULL", "after the release functions");
  return check_summary();
}
