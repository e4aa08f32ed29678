// Result and import-report JSON: the three result forms, every cell kind,
// key order and compact writing.
#include "ffi/result_json.h"

#include <gtest/gtest.h>

#include <string>

namespace qo::json {
namespace {

// Decimals hold millionths: 9990000 prints as "9.990000" and -2500 as "-0.002500". Blobs print as
// arrays of byte numbers, and text is JSON-escaped.
TEST(ResultJson, RowsWithEveryCellKind) {
  db::QueryResult::Rows rows;
  rows.columns = {"id", "price", "name", "raw", "note"};
  rows.rows.push_back({Value::integer(1), Value::decimal(9990000), Value::text("a \"q\"\n\\"), Value::blob(Bytes{0, 255}),
                       Value::null()});
  // The lowest i64 is built as -9223372036854775807 - 1 because its literal cannot be written
  // directly. It must print exactly.
  rows.rows.push_back({Value::integer(-9223372036854775807LL - 1), Value::decimal(-2500), Value::text("\xC3\xA9"),
                       Value::blob(Bytes{}), Value::decimal(1500000)});
  EXPECT_EQ(result_to_json(db::QueryResult(rows)),
            "{\"columns\":[\"id\",\"price\",\"name\",\"raw\",\"note\"],\"rows\":["
            "[1,\"9.990000\",\"a \\\"q\\\"\\n\\\\\",[0,255],null],"
            "[-9223372036854775808,\"-0.002500\",\"\xC3\xA9\",[],\"1.500000\"]]}");
}

TEST(ResultJson, EmptyRowsMutatedDone) {
  db::QueryResult::Rows empty;
  empty.columns = {"a", "COUNT(*)"};
  // A rows result with no rows still lists its column names, with an empty rows array.
  EXPECT_EQ(result_to_json(db::QueryResult(empty)), "{\"columns\":[\"a\",\"COUNT(*)\"],\"rows\":[]}");
  EXPECT_EQ(result_to_json(db::QueryResult(db::QueryResult::Mutated{3})), "{\"mutated\":3}");
  // The mutated count is unsigned 64-bit, so its largest value prints in full rather than as a
  // negative number.
  EXPECT_EQ(result_to_json(db::QueryResult(db::QueryResult::Mutated{18446744073709551615ULL})),
            "{\"mutated\":18446744073709551615}");
  EXPECT_EQ(result_to_json(db::QueryResult(db::QueryResult::Done{})), "{\"done\":true}");
}

TEST(ResultJson, WriteResultAppends) {
  std::string out = "prefix:";
  // write_result appends to the given string rather than replacing it.
  write_result(out, db::QueryResult(db::QueryResult::Mutated{0}));
  EXPECT_EQ(out, "prefix:{\"mutated\":0}");
}

TEST(ReportJson, KeysInByteOrder) {
  // Keys come in byte order (errors, executed, skipped), and a default report gives empty arrays
  // and a count of 0.
  EXPECT_EQ(import_report_to_json({}), "{\"errors\":[],\"executed\":0,\"skipped\":[]}");
  migrate::ImportReport r;
  r.executed = 2;
  r.skipped = {"pragma not supported: PRAGMA x", "transactions not supported: COMMIT"};
  r.errors = {"schema error: \"x\": INSERT"};
  EXPECT_EQ(import_report_to_json(r),
            "{\"errors\":[\"schema error: \\\"x\\\": INSERT\"],\"executed\":2,"
            "\"skipped\":[\"pragma not supported: PRAGMA x\",\"transactions not supported: COMMIT\"]}");
}

}  // namespace
}  // namespace qo::json
