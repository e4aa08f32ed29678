/* Quickstart: how a host program uses Qorantis.
 *
 * Opens an in-memory database, creates a table with an index, inserts rows
 * with parameters, queries them as JSON, uses a transaction, exports the
 * database as an image file, opens that file read-only and reads from it.
 * Every failure is reported through qo_last_error(). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qorantis.h>

/* Prints a failed call's reason and stops. */
static void die(const char* what) {
  const char* e = qo_last_error();
  fprintf(stderr, "%s failed: %s\n", what, e != NULL ? e : "(no last error)");
  exit(1);
}

/* Runs one statement and prints its JSON result. */
static void run(QoDb* db, const char* sql) {
  char* json = qo_query(db, sql);
  if (json == NULL) die(sql);
  printf("%s\n  -> %s\n", sql, json);
  qo_string_free(json); /* results belong to the caller */
}

int main(void) {
  const char* tmp = getenv("TMPDIR");
  char path[4096];
  QoDb* db;
  QoDb* image_db;
  QoStmt* insert;
  uint8_t* image;
  size_t image_len = 0;
  char* json;
  FILE* f;
  static const char* const rows[] = {
      "[1, \"pen\", 1.5]",
      "[2, \"notebook\", 4.25]",
      "[3, \"ink\", null]",
  };
  size_t i;

  printf("Qorantis %s\n", qo_version());

  db = qo_open_memory();
  if (db == NULL) die("qo_open_memory");

  run(db, "CREATE TABLE items (id INT PRIMARY KEY, name TEXT NOT NULL, price DECIMAL)");
  run(db, "CREATE INDEX ON items (name)");

  /* Parameters arrive as a JSON array, one element per `?`. */
  for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    json = qo_query_params(db, "INSERT INTO items VALUES (?, ?, ?)", rows[i]);
    if (json == NULL) die("qo_query_params");
    qo_string_free(json);
  }

  /* A prepared statement holds only its text; it can run many times. */
  insert = qo_prepare(db, "INSERT INTO items VALUES (?, ?, ?)");
  if (insert == NULL) die("qo_prepare");
  printf("prepared statement with %zu parameters\n", qo_stmt_parameter_count(insert));
  json = qo_stmt_execute(insert, db, "[4, \"eraser\", 0.75]");
  if (json == NULL) die("qo_stmt_execute");
  qo_string_free(json);

  run(db, "SELECT id, name, price FROM items WHERE price > 1 ORDER BY price DESC");
  run(db, "SELECT COUNT(*), SUM(price) FROM items");

  /* A failing statement: NULL, and the reason in the last error. */
  json = qo_stmt_execute(insert, db, "[1, \"pen again\", 2]");
  if (json != NULL) {
    fprintf(stderr, "a duplicate primary key was accepted\n");
    return 1;
  }
  printf("duplicate id refused: %s\n", qo_last_error());
  qo_stmt_close(insert);

  /* A transaction: changes inside it vanish on rollback. */
  if (!qo_begin_transaction(db)) die("qo_begin_transaction");
  run(db, "DELETE FROM items WHERE id > 0");
  printf("in transaction: %d\n", qo_in_transaction(db));
  if (!qo_rollback_transaction(db)) die("qo_rollback_transaction");
  run(db, "SELECT COUNT(*) FROM items");
  printf("version counter: %llu\n", (unsigned long long)qo_current_tx(db));

  /* Export an image and write it to a file. */
  image = qo_export(db, &image_len);
  if (image == NULL) die("qo_export");
  snprintf(path, sizeof path, "%s/qorantis_quickstart.qodb", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
  f = fopen(path, "wb");
  if (f == NULL || fwrite(image, 1, image_len, f) != image_len || fclose(f) != 0) {
    perror(path);
    return 1;
  }
  qo_bytes_free(image, image_len); /* with the length qo_export wrote */
  printf("exported %zu bytes to %s\n", image_len, path);
  qo_close(db);

  /* Open the image read-only: reads work, changes are refused. */
  image_db = qo_open_prod(path);
  if (image_db == NULL) die("qo_open_prod");
  run(image_db, "SELECT name FROM items WHERE id = 2");
  json = qo_query(image_db, "INSERT INTO items VALUES (5, 'x', 1)");
  if (json != NULL) {
    fprintf(stderr, "an image accepted a change\n");
    return 1;
  }
  printf("image refuses changes: %s\n", qo_last_error());
  qo_close(image_db);
  remove(path);
  return 0;
}
