// A C++ host: the handles and returned texts in std::unique_ptr, so that each
// is freed by the matching qo_ function however the scope is left.
#include <qorantis.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

struct DbClose {
  void operator()(QoDb* db) const noexcept { qo_close(db); }
};
struct StringFree {
  void operator()(char* s) const noexcept { qo_string_free(s); }
};
using Db = std::unique_ptr<QoDb, DbClose>;
using Json = std::unique_ptr<char, StringFree>;

// Runs one statement; a failure becomes an exception carrying the last error.
std::string query(QoDb* db, const char* sql) {
  Json json(qo_query(db, sql));
  if (!json) throw std::runtime_error(qo_last_error());
  return json.get();
}

}  // namespace

int main() {
  std::printf("Qorantis %s\n", qo_version());
  Db db(qo_open_memory());
  if (!db) return 1;
  try {
    query(db.get(), "CREATE TABLE t (id INT PRIMARY KEY, name TEXT)");
    query(db.get(), "INSERT INTO t VALUES (1, 'one'), (2, 'two')");
    std::printf("%s\n", query(db.get(), "SELECT name FROM t WHERE id = 2").c_str());
    query(db.get(), "INSERT INTO t VALUES (1, 'again')");
  } catch (const std::exception& e) {
    std::printf("refused: %s\n", e.what());
  }
  return 0;
}
