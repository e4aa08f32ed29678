/*
 * Runs the SQL sessions of README.md against the library and prints them as
 * the README shows them, so that a diff tells where the two disagree.
 *
 * Input (standard input), as installed.sh extracts it:
 *   "## ..."      a new session on a fresh in-memory database (echoed)
 *   "> SQL"       a statement (echoed); lines after it that begin with two
 *                 blanks continue it, joined by line breaks without the blanks
 *   "? JSON"      the parameter array of the statement before it (echoed): the
 *                 statement runs through qo_query_params instead of qo_query
 *   anything else a result the README shows; it is not echoed, the statement's
 *                 actual result is printed in its place
 * Output: the echoed lines and, after each statement, its JSON result on one
 * line, or "error: " and its last error.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qorantis.h>

typedef struct {
  char* sql;    /* the statement being read, or NULL */
  char* params; /* its parameter JSON, or NULL */
} Pending;

static char* copy(const char* s) {
  size_t n = strlen(s) + 1;
  char* c = malloc(n);
  if (c == NULL) exit(2);
  memcpy(c, s, n);
  return c;
}

static char* append_line(char* text, const char* line) {
  size_t a = strlen(text), b = strlen(line);
  char* c = realloc(text, a + 1 + b + 1);
  if (c == NULL) exit(2);
  c[a] = '\n';
  memcpy(c + a + 1, line, b + 1);
  return c;
}

/* Runs the pending statement, if any, and prints its result. */
static void run(QoDb* db, Pending* p) {
  char* result;
  if (p->sql == NULL) return;
  result = p->params ? qo_query_params(db, p->sql, p->params) : qo_query(db, p->sql);
  if (result != NULL) {
    printf("%s\n", result);
    qo_string_free(result);
  } else {
    printf("error: %s\n", qo_last_error());
  }
  free(p->sql);
  free(p->params);
  p->sql = NULL;
  p->params = NULL;
}

int main(void) {
  Pending p = {NULL, NULL};
  QoDb* db = qo_open_memory();
  char* line = NULL;
  size_t cap = 0;
  ssize_t len;
  if (db == NULL) return 2;
  while ((len = getline(&line, &cap, stdin)) != -1) {
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (strncmp(line, "## ", 3) == 0) {
      run(db, &p);
      qo_close(db);
      db = qo_open_memory();
      if (db == NULL) return 2;
      printf("%s\n", line);
    } else if (strncmp(line, "> ", 2) == 0) {
      run(db, &p);
      p.sql = copy(line + 2);
      printf("%s\n", line);
    } else if (p.sql != NULL && p.params == NULL && strncmp(line, "  ", 2) == 0) {
      p.sql = append_line(p.sql, line + 2);
      printf("%s\n", line);
    } else if (p.sql != NULL && p.params == NULL && strncmp(line, "? ", 2) == 0) {
      p.params = copy(line + 2);
      printf("%s\n", line);
    } else {
      run(db, &p);
    }
  }
  run(db, &p);
  free(line);
  qo_close(db);
  return 0;
}
