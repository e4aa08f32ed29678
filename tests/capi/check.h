/* A minimal check harness for the C test programs: each CHECK counts as
 * passed or failed, failures are printed with their line, and
 * check_summary() prints "N passed, M failed" and gives the exit status. */
#ifndef QO_CAPI_CHECK_H
#define QO_CAPI_CHECK_H

#include <stdio.h>
#include <string.h>

static int check_passed_count = 0;
static int check_failed_count = 0;

static void check_record(int ok, const char* what, const char* file, int line) {
  if (ok) {
    check_passed_count++;
  } else {
    check_failed_count++;
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  }
}

#define CHECK(cond) check_record((cond) ? 1 : 0, #cond, __FILE__, __LINE__)

/* The thread's last error equals `want` (NULL: no last error). */
static void check_last_error_is(const char* want, const char* context, const char* file, int line) {
  const char* got = qo_last_error();
  int ok = (want == NULL) ? (got == NULL) : (got != NULL && strcmp(got, want) == 0);
  check_passed_count += ok;
  check_failed_count += !ok;
  if (!ok) {
    fprintf(stderr, "%s:%d: %s: last error is \"%s\", want \"%s\"\n", file, line, context,
            got ? got : "(null)", want ? want : "(null)");
  }
}
#define CHECK_LAST_ERROR(want, context) check_last_error_is((want), (context), __FILE__, __LINE__)

static int check_summary(void) {
  printf("%d passed, %d failed\n", check_passed_count, check_failed_count);
  return check_failed_count == 0 ? 0 : 1;
}

#endif
