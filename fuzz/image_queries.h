// The fixed queries run against every image a fuzz target manages to import:
// the catalog of each seed table, scans, index lookups, aggregates, joins,
// then an export of the whole database.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

namespace qo::fuzz {

inline void query_image(QoDb* db) {
  static const char* const kQueries[] = {
      "SELECT * FROM t",
      "SELECT * FROM t WHERE id = 2",
      "SELECT * FROM t WHERE name = 'two'",
      "SELECT * FROM t WHERE id > 1 ORDER BY name DESC LIMIT 2",
      "SELECT COUNT(*), SUM(price), MIN(name), MAX(id) FROM t",
      "SELECT name, COUNT(*) FROM t GROUP BY name",
      "SELECT * FROM u",
      "SELECT * FROM u WHERE k = 1",
      "SELECT * FROM t JOIN u ON t.id = u.k",
      "EXPLAIN SELECT * FROM t WHERE name = 'two'",
  };
  for (const char* sql : kQueries) run(db, sql);
  export_checked(db);
}

}  // namespace qo::fuzz
