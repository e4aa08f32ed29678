// The text of a change's result ({"mutated":N}, {"done":true}) has its room
// before the statement runs: a change that is kept is always reported as
// made, and a statement whose result could not have been written does not
// run.
#include <gtest/gtest.h>

#include <string>

#include "memory/counting_allocator.h"
#include "memory/sweep.h"
#include "qorantis.h"

namespace qo::testing {
namespace {

TEST(ChangeResults, AKeptChangeIsReportedAndOneThatCouldNotBeReportedIsNotMade) {
  if (!reallocations_refusable()) GTEST_SKIP() << "the sanitizer's realloc cannot be refused";
  struct Case {
    const char* sql;
    const char* result;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (3, 'three')", R"({"mutated":1})"},
      {"INSERT INTO t VALUES (3, 'three'), (4, 'four')", R"({"mutated":2})"},
      {"UPDATE t SET v = 'changed' WHERE id = 1", R"({"mutated":1})"},
      {"DELETE FROM t WHERE id = 2", R"({"mutated":1})"},
      {"DELETE FROM t WHERE id > 0", R"({"mutated":2})"},
      {"CREATE TABLE u (a INTEGER)", R"({"done":true})"},
      {"CREATE INDEX ON t (v)", R"({"done":true})"},
      {"DROP TABLE t", R"({"done":true})"},
  };
  for (Origin::Kind kind : {Origin::Kind::Memory, Origin::Kind::Workspace}) {
    const Origin origin(kind, {"CREATE TABLE t (id INTEGER, v TEXT)", "INSERT INTO t VALUES (1, 'one'), (2, 'two')"});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ": " + c.sql);
      // No room for the text: the statement does not run.
      QoDb* db = origin.open();
      const std::string before = observe(db);
      refuse_reallocations_after(0);
      char* refused = qo_query(db, c.sql);
      allow_reallocations();
      EXPECT_EQ(Outcome::of_text(refused).show(),
                "error: query resource limit exceeded: out of memory while writing the result");
      EXPECT_EQ(observe(db), before);
      db = origin.reopen(db);
      EXPECT_EQ(observe(db), before);
      qo_close(db);
      // The room and not one reallocation more: the change is made and
      // reported.
      db = origin.open();
      refuse_reallocations_after(1);
      char* made = qo_query(db, c.sql);
      allow_reallocations();
      EXPECT_EQ(Outcome::of_text(made).show(), std::string("ok: ") + c.result);
      EXPECT_NE(observe(db), before);
      qo_close(db);
    }
  }
}

}  // namespace
}  // namespace qo::testing
