/* Quickstart: how a host program uses Qorantis. */
#include <stdio.h>
#include <string.h>

#include <qorantis.h>

int main(void) {
  printf("Qorantis %s\n", qo_version());

  /* A failing call returns NULL and leaves the reason in the last error. */
  char* r = qo_query(NULL, "SELECT 1");
  if (r == NULL) printf("qo_query(NULL, ...) failed: %s\n", qo_last_error());

  /* The last error stays until the next call that clears it. */
  const char* e1 = qo_last_error();
  const char* e2 = qo_last_error();
  printf("same text on a second read: %s\n", e1 == e2 ? "yes" : "no");
  return 0;
}
