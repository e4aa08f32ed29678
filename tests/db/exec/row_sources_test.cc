// Row sources: chain walks (tail page from memory, cycle limit), the order of
// the per-record steps, snapshots, index candidates and their recheck, the
// ordered index walk with its stop count, and reads by locator.
#include "db/exec/row_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "db/eval/predicate_eval.h"
#include "db/exec/exec_fixture.h"

namespace qo::db {
namespace {

using exec_testing::D;
using exec_testing::ExecDb;
using exec_testing::I;
using exec_testing::N;
using exec_testing::render_rows;
using exec_testing::T;
using query::CompareOp;
using query::Predicate;

Predicate cmp(const char* col, CompareOp op, Value v) { return Predicate::Compare{col, op, std::move(v)}; }
Predicate p_and(Predicate a, Predicate b) { return Predicate::And{std::move(a), std::move(b)}; }
Predicate p_or(Predicate a, Predicate b) { return Predicate::Or{std::move(a), std::move(b)}; }

std::string all(ExecDb& x, const std::string& table, const Predicate* where = nullptr,
                std::optional<std::uint64_t> snap = std::nullopt) {
  auto s = select_filtered_bounded(x.db, table, where, snap);
  if (!s.ok()) return "ERR " + s.error().display();
  return render_rows(s->rows);
}

// A table spanning several pages: rows (i, "r<i>") for i in 1..n.
ExecDb many_rows(int n) {
  ExecDb x;
  x.table("t", {"id", "name"});
  for (int i = 1; i <= n; ++i) x.insert("t", {I(i), T("r" + std::to_string(i))});
  return x;
}

TEST(RowSources, TableNeverStoredARow) {
  ExecDb x;
  x.table("t", {"a", "b"});
  EXPECT_EQ(all(x, "t"), "");
  EXPECT_EQ(count_visible(x.db, "t", std::nullopt).value(), 0u);
  const Predicate bad = cmp("zz", CompareOp::Eq, I(1));
  EXPECT_EQ(all(x, "t", &bad), "ERR schema error: no column `zz`");
  auto m = collect_matching(x.db, "t", bad, 0);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().display(), "schema error: no column `zz`");
  const Predicate good = cmp("a", CompareOp::Eq, I(1));
  EXPECT_TRUE(collect_matching(x.db, "t", good, 0)->empty());
}

TEST(RowSources, MissingTableIsReportedByEverySource) {
  ExecDb x;
  const Predicate p = cmp("a", CompareOp::Eq, I(1));
  EXPECT_EQ(all(x, "Nope"), "ERR table not found: Nope");
  EXPECT_EQ(count_visible(x.db, "Nope", std::nullopt).error().display(), "table not found: Nope");
  EXPECT_EQ(collect_matching(x.db, "Nope", p, 1).error().display(), "table not found: Nope");
  EXPECT_EQ(select_ordered_by_index(x.db, "Nope", query::OrderBy{"a", false}, std::nullopt, std::nullopt)
                .error()
                .display(),
            "table not found: Nope");
}

TEST(RowSources, WalksEveryPageInChainOrder) {
  ExecDb x = many_rows(600);
  const Table& t = x.db.tables.at("t");
  ASSERT_NE(*t.first_page, *t.tail_id) << "the fixture must span several pages";
  auto s = select_filtered_bounded(x.db, "t", nullptr, std::nullopt).value();
  EXPECT_EQ(s.columns, (std::vector<std::string>{"id", "name"}));
  ASSERT_EQ(s.rows.size(), 600u);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(s.rows[static_cast<std::size_t>(i)][0], I(i + 1));
  EXPECT_EQ(count_visible(x.db, "t", std::nullopt).value(), 600u);
  const Predicate p = cmp("name", CompareOp::Like, T("r59_"));
  EXPECT_EQ(all(x, "t", &p), "590|r590;591|r591;592|r592;593|r593;594|r594;595|r595;596|r596;597|r597;598|r598;599|r599");
}

TEST(RowSources, TailPageComesFromTheTablesOwnCopy) {
  ExecDb x = many_rows(300);
  Table& t = x.db.tables.at("t");
  // A stale copy of the tail page in the cache (empty, end of chain) must not
  // be read: the in-memory copy is the current one.
  storage::RowPage stale(*t.tail_id);
  ASSERT_TRUE(x.db.page_cache.write(*t.tail_id, stale.bytes()).ok());
  EXPECT_EQ(count_visible(x.db, "t", std::nullopt).value(), 300u);
  EXPECT_EQ(select_filtered_bounded(x.db, "t", nullptr, std::nullopt)->rows.size(), 300u);
  const Predicate last = cmp("id", CompareOp::Eq, I(300));
  EXPECT_EQ(all(x, "t", &last), "300|r300");
  x.index("t", "id");
  EXPECT_EQ(all(x, "t", &last), "300|r300");
}

TEST(RowSources, CycleInTheChainFailsAfterPageCountPlusOnePages) {
  ExecDb x = many_rows(300);
  const std::uint64_t first = *x.db.tables.at("t").first_page;
  ASSERT_TRUE(x.db.page_cache
                  .with_page_mut(first,
                                 [&](storage::RowPage& p) -> Status {
                                   p.set_next_page(first);
                                   return ok_status();
                                 })
                  .ok());
  const std::string cycle = "data corruption: page chain longer than total page count (cycle?)";
  EXPECT_EQ(all(x, "t"), "ERR " + cycle);
  EXPECT_EQ(count_visible(x.db, "t", std::nullopt).error().display(), cycle);
  const Predicate p = cmp("id", CompareOp::Eq, I(1));
  EXPECT_EQ(collect_matching(x.db, "t", p, x.db.clock).error().display(), cycle);
}

TEST(RowSources, SnapshotsFollowCreationAndDeletionVersions) {
  ExecDb x;
  x.table("t", {"a"});
  x.insert("t", {I(1)});                       // version 1
  const RowLocator two = x.insert("t", {I(2)});  // version 2
  x.insert("t", {I(3)});                       // version 3
  x.remove("t", two);                          // deleted at 4
  struct Case {
    std::optional<std::uint64_t> snap;
    const char* rows;
    std::uint64_t count;
  };
  for (const Case& c : {Case{0, "", 0}, Case{1, "1", 1}, Case{2, "1;2", 2}, Case{3, "1;2;3", 3},
                        Case{4, "1;3", 2}, Case{100, "1;3", 2}, Case{std::nullopt, "1;3", 2}}) {
    SCOPED_TRACE(c.snap ? std::to_string(*c.snap) : "clock");
    EXPECT_EQ(all(x, "t", nullptr, c.snap), c.rows);
    EXPECT_EQ(count_visible(x.db, "t", c.snap).value(), c.count);
  }
}

TEST(RowSources, DamagedRecordsFailDecodingSourcesEvenWhenDeleted) {
  ExecDb x;
  x.table("t", {"a", "b"});
  x.insert("t", {I(1), T("x")});
  // Deleted long ago, but holding one field where the table has two.
  x.insert_raw("t", x.record_of(1, 2, {I(9)}));
  x.insert("t", {I(3), T("y")});
  x.index("t", "a");
  EXPECT_EQ(all(x, "t"), "ERR data corruption: record field count does not match table columns");
  const Predicate walk = cmp("b", CompareOp::Eq, T("y"));
  EXPECT_EQ(all(x, "t", &walk), "ERR data corruption: record field count does not match table columns");
  // Envelopes only: the count does not look at the row.
  EXPECT_EQ(count_visible(x.db, "t", std::nullopt).value(), 2u);
  // An index lookup that never reaches the damaged record succeeds.
  const Predicate lookup = cmp("a", CompareOp::Eq, I(3));
  EXPECT_EQ(all(x, "t", &lookup), "3|y");
}

TEST(RowSources, RecordShorterThanItsEnvelope) {
  ExecDb x;
  x.table("t", {"a"});
  x.insert("t", {I(1)});
  x.insert_raw("t", Bytes(10, 0));
  EXPECT_EQ(all(x, "t"), "ERR " + QoError::buffer_too_small(24, 10).display());
  EXPECT_EQ(count_visible(x.db, "t", std::nullopt).error().display(), QoError::buffer_too_small(24, 10).display());
}

TEST(RowSources, UndecodableRowIsReportedBeforeVisibility) {
  ExecDb x;
  x.table("t", {"a"});
  x.insert("t", {I(1)});
  Bytes rec = x.record_of(50, 0, {I(7)});  // created after every snapshot used below
  rec.resize(rec.size() - 3);               // truncated Int payload
  x.insert_raw("t", rec);
  EXPECT_EQ(all(x, "t", nullptr, 1), "ERR data corruption: record: truncated u64");
  EXPECT_EQ(count_visible(x.db, "t", 1).value(), 1u);
}

TEST(RowSources, EqualityCandidatesTakeBothNumericForms) {
  storage::SecondaryIndex idx;
  idx.insert(I(1), 10);
  idx.insert(D(1'000'000), 20);
  idx.insert(I(1), 11);
  idx.insert(D(1'500'000), 30);
  idx.insert(T("1"), 40);
  struct Case {
    Value key;
    std::vector<RowLocator> want;
  };
  const i128 huge = static_cast<i128>(INT64_MAX) * 1'000'000 + 1'000'000;  // whole, but beyond i64
  for (const Case& c : {Case{I(1), {10, 11, 20}}, Case{D(1'000'000), {20, 10, 11}}, Case{D(1'500'000), {30}},
                        Case{T("1"), {40}}, Case{I(2), {}}, Case{D(huge), {}}, Case{N(), {}}}) {
    SCOPED_TRACE(c.key.debug());
    EXPECT_EQ(index_equality_candidates(idx, c.key).value(), c.want);
  }
}

TEST(RowSources, IndexCandidatesChooseTheFirstUsableConjunct) {
  ExecDb x;
  Table& t = x.table("t", {"a", "b", "c"});
  x.insert("t", {T("x"), I(1), I(0)});
  x.insert("t", {T("y"), I(3), I(0)});
  x.insert("t", {T("x"), I(5), I(0)});
  x.index("t", "a");
  x.index("t", "b");
  const RowLocator r0 = make_locator(*t.first_page, 0), r1 = make_locator(*t.first_page, 1),
                   r2 = make_locator(*t.first_page, 2);
  using L = std::optional<std::vector<RowLocator>>;
  struct Case {
    const char* name;
    Predicate p;
    L want;
  };
  const std::vector<Case> cases = {
      {"eq indexed", cmp("a", CompareOp::Eq, T("x")), L(std::vector<RowLocator>{r0, r2})},
      {"eq absent key is still a list", cmp("a", CompareOp::Eq, T("q")), L(std::vector<RowLocator>{})},
      {"numeric range walks", cmp("b", CompareOp::Gt, I(2)), L()},
      {"decimal range walks", cmp("b", CompareOp::Le, D(2)), L()},
      {"text range", cmp("a", CompareOp::Gt, T("m")), L(std::vector<RowLocator>{r0, r2, r1})},
      {"text range excluded", cmp("a", CompareOp::Lt, T("y")), L(std::vector<RowLocator>{r0, r2})},
      {"text range included", cmp("a", CompareOp::Ge, T("y")), L(std::vector<RowLocator>{r1})},
      {"ne", cmp("a", CompareOp::Ne, T("x")), L()},
      {"like", cmp("a", CompareOp::Like, T("x%")), L()},
      {"unindexed", cmp("c", CompareOp::Eq, I(0)), L()},
      {"range then eq", p_and(cmp("b", CompareOp::Gt, I(2)), cmp("a", CompareOp::Eq, T("y"))), L(std::vector<RowLocator>{r1})},
      {"first eq decides", p_and(cmp("a", CompareOp::Eq, T("x")), cmp("b", CompareOp::Eq, I(3))), L(std::vector<RowLocator>{r0, r2})},
      {"nested and", p_and(p_and(cmp("c", CompareOp::Eq, I(0)), cmp("b", CompareOp::Eq, I(3))),
                           cmp("a", CompareOp::Eq, T("x"))),
       L(std::vector<RowLocator>{r1})},
      {"or walks", p_or(cmp("a", CompareOp::Eq, T("x")), cmp("a", CompareOp::Eq, T("y"))), L()},
      {"in walks", Predicate::In{"a", {T("x")}, false}, L()},
      {"between walks", Predicate::Between{"a", T("a"), T("z"), false}, L()},
      {"is null walks", Predicate::IsNull{"a", false}, L()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index_candidates(t, c.p).value(), c.want);
  }
}

TEST(RowSources, IndexedReadsRecheckVisibilityAndTheWholeWhere) {
  ExecDb x;
  Table& t = x.table("t", {"a", "b"});
  x.insert("t", {I(1), T("one")});
  x.insert("t", {D(1'000'000), T("one-dec")});
  const RowLocator gone = x.insert("t", {I(1), T("gone")});
  x.insert("t", {D(1'500'000), T("half")});
  x.insert("t", {T("n"), T("text")});
  x.insert("t", {T("z"), T("zed")});
  x.index("t", "a");
  x.remove("t", gone);
  // A misfiled entry: key "q" pointing at a row that holds "n". Records never
  // change their values, so only damage files one so. In an index taken as
  // stored, never compared with the rows (a workspace manifest's pairs),
  // every read that meets it fails.
  const RowLocator misfiled = make_locator(*t.first_page, 4);
  t.indexes.at("a").insert(T("q"), misfiled);
  t.indexes.at("a").set_row_trust(storage::SecondaryIndex::RowTrust::KeysPerRecord);
  const std::string damage = "ERR data corruption: index on `a` files the record at locator " +
                             std::to_string(misfiled) + " under a key the record does not hold";
  struct Case {
    const char* name;
    Predicate p;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"int finds both forms, exact first", cmp("a", CompareOp::Eq, I(1)), "1|one;1.000000|one-dec"},
      {"decimal finds both forms, exact first", cmp("a", CompareOp::Eq, D(1'000'000)), "1.000000|one-dec;1|one"},
      {"fraction", cmp("a", CompareOp::Eq, D(1'500'000)), "1.500000|half"},
      {"whole where rechecked", p_and(cmp("a", CompareOp::Eq, I(1)), cmp("b", CompareOp::Eq, T("one"))), "1|one"},
      {"misfiled entry", cmp("a", CompareOp::Eq, T("q")), damage},
      {"text range over it", cmp("a", CompareOp::Gt, T("m")), damage},
      {"text range without it", cmp("a", CompareOp::Gt, T("q")), "z|zed"},
      // Texts sort after numbers in the comparison order.
      {"numeric range walks", cmp("a", CompareOp::Gt, I(1)), "1.500000|half;n|text;z|zed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all(x, "t", &c.p), c.rows);
  }
  // Before the deletion the deleted row is found through the index again.
  const Predicate one = cmp("a", CompareOp::Eq, I(1));
  EXPECT_EQ(all(x, "t", &one, 6), "1|one;1|gone;1.000000|one-dec");
}

TEST(RowSources, IndexedEqualityKeepsListOrderWalkKeepsChainOrder) {
  ExecDb x;
  x.table("t", {"a", "b"});
  x.insert("t", {T("k"), I(1)});
  x.insert("t", {D(2'000'000), I(2)});
  x.insert("t", {I(2), I(3)});
  x.insert("t", {I(2), I(4)});
  const Predicate p = cmp("a", CompareOp::Eq, I(2));
  EXPECT_EQ(all(x, "t", &p), "2.000000|2;2|3;2|4");
  x.index("t", "a");
  EXPECT_EQ(all(x, "t", &p), "2|3;2|4;2.000000|2");
}

TEST(RowSources, CollectMatchingPairsRowsWithTheirLocators) {
  ExecDb x = many_rows(300);
  const Predicate p = p_or(cmp("id", CompareOp::Eq, I(2)), cmp("id", CompareOp::Eq, I(299)));
  std::vector<RowLocator> want;
  {
    auto m = collect_matching(x.db, "t", p, x.db.clock).value();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].row, (Row{I(2), T("r2")}));
    EXPECT_EQ(m[1].row, (Row{I(299), T("r299")}));
    for (const Match& mm : m) want.push_back(mm.locator);
  }
  for (RowLocator loc : want) {
    auto rec = read_record_at(x.db.page_cache, x.db.tables.at("t"), x.db.cas, loc).value();
    EXPECT_TRUE(rec.envelope.visible_at(x.db.clock));
  }
  EXPECT_EQ(read_record_at(x.db.page_cache, x.db.tables.at("t"), x.db.cas, want[1]).value().row[0], I(299));
  // The same locators come back through an index.
  x.index("t", "id");
  auto m2 = collect_matching(x.db, "t", p, x.db.clock).value();
  EXPECT_TRUE(m2.size() == 2 && m2[0].locator == want[0] && m2[1].locator == want[1]);
  // At an earlier snapshot only the first row exists.
  EXPECT_EQ(collect_matching(x.db, "t", p, 100).value().size(), 1u);
}

TEST(RowSources, ReadRecordAtChecksSlotsAndShape) {
  ExecDb x = many_rows(300);
  const Table& t = x.db.tables.at("t");
  auto tail_slot = read_record_at(x.db.page_cache, t, x.db.cas, make_locator(*t.tail_id, 900));
  ASSERT_FALSE(tail_slot.ok());
  EXPECT_EQ(tail_slot.error().kind(), QoError::Kind::OutOfBounds);
  auto cache_slot = read_record_at(x.db.page_cache, t, x.db.cas, make_locator(*t.first_page, 900));
  ASSERT_FALSE(cache_slot.ok());
  EXPECT_EQ(cache_slot.error().kind(), QoError::Kind::OutOfBounds);
  // A table whose columns changed shape: the field count no longer matches.
  Table narrow = t;
  narrow.columns.pop_back();
  EXPECT_EQ(read_record_at(x.db.page_cache, narrow, x.db.cas, make_locator(*t.first_page, 0)).error().display(),
            "data corruption: record field count does not match table columns");
}

TEST(RowSources, OrderedIndexWalkKeepsInsertionOrderWithinAKeyAndStops) {
  ExecDb x;
  x.table("t", {"c", "tag"});
  x.insert("t", {I(2), T("a")});
  x.insert("t", {I(1), T("b")});
  x.insert("t", {I(2), T("c")});
  const RowLocator dead = x.insert("t", {I(3), T("dead")});
  x.insert("t", {I(3), T("d")});
  x.insert("t", {N(), T("n")});
  x.remove("t", dead);
  x.index("t", "c");
  auto run = [&](bool desc, std::optional<std::uint64_t> stop, std::optional<std::uint64_t> snap = std::nullopt) {
    auto s = select_ordered_by_index(x.db, "t", query::OrderBy{"c", desc}, snap, stop);
    return s.ok() ? render_rows(s->rows) : "ERR " + s.error().display();
  };
  EXPECT_EQ(run(false, std::nullopt), "NULL|n;1|b;2|a;2|c;3|d");
  EXPECT_EQ(run(true, std::nullopt), "3|d;2|a;2|c;1|b;NULL|n");
  EXPECT_EQ(run(true, 2), "3|d;2|a");
  EXPECT_EQ(run(true, 0), "3|d");
  EXPECT_EQ(run(true, std::nullopt, 4), "3|dead;2|a;2|c;1|b");
  // Skipped rows are read and counted towards the stop count, not returned.
  auto skipped = select_ordered_by_index(x.db, "t", query::OrderBy{"c", false}, std::nullopt, 4, 2).value();
  EXPECT_EQ(render_rows(skipped.rows), "2|a;2|c");
  // The stop count bounds what is read: a damaged record after the stop
  // point is never reached.
  x.db.tables.at("t").indexes.at("c").insert(I(9), make_locator(*x.db.tables.at("t").tail_id, 999));
  EXPECT_EQ(run(false, 5), "NULL|n;1|b;2|a;2|c;3|d");
  EXPECT_EQ(run(false, std::nullopt).substr(0, 4), "ERR ");
}

// A WHERE or ORDER BY key that reads one column still fails on damage in any
// other column of any record, visible or not, with the full decoding's error.
TEST(RowSources, PartialReadsReportDamageAnywhereInTheRecord) {
  // Record (1, 'ab', 'cd') created at 50: after the 24-byte envelope come the
  // count (24-25), a (26-34), b's tag, length and bytes (35-39), c's (40-44).
  auto damaged = [](ExecDb& x, const std::function<void(Bytes&)>& hurt) {
    Bytes rec = x.record_of(50, 0, {I(1), T("ab"), T("cd")});
    hurt(rec);
    return rec;
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> hurt;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"bad tag", [](Bytes& r) { r[40] = 9; }, "data corruption: record: bad field tag 0x09"},
      {"invalid text", [](Bytes& r) { r[43] = 0xFF; }, "data corruption: record: invalid utf-8 text"},
      {"long length", [](Bytes& r) { r[36] = 50; }, "data corruption: record: truncated inline payload"},
      {"missing blob",
       [](Bytes& r) {
         r.resize(40);
         r.push_back(record::kTagTextStored);
         for (int i = 0; i < 8; ++i) r.push_back(i == 0 ? 99 : 0);
       },
       QoError::cas_miss("id 99").display()},
      {"short row", [](Bytes& r) { r[24] = 4; }, "data corruption: record: truncated at field tag"},
      {"two fields", [](Bytes& r) { r[24] = 2; }, "data corruption: record field count does not match table columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExecDb x;
    x.table("t", {"a", "b", "c"});
    x.insert("t", {I(5), T("x"), T("y")});
    x.insert_raw("t", damaged(x, c.hurt));
    x.insert("t", {I(6), T("z"), T("w")});
    const Predicate on_a = cmp("a", CompareOp::Gt, I(0));
    // Snapshot 2 cannot see the damaged record (created at 50).
    EXPECT_EQ(all(x, "t", nullptr, 2), "ERR " + c.err);
    EXPECT_EQ(all(x, "t", &on_a, 2), "ERR " + c.err);
    const std::vector<SortKey> by_a = {SortKey{0, false}};
    auto top = select_top_by_keys(x.db, "t", nullptr, 2, by_a, 1);
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error().display(), c.err);
    EXPECT_EQ(x.rows("SELECT a FROM t WHERE a = 6"), "ERR " + c.err);
    EXPECT_EQ(x.rows("SELECT a FROM t ORDER BY c LIMIT 1"), "ERR " + c.err);
  }
}

// Keeping the first k rows while reading gives exactly the first k rows of a
// stable sort of what the plain scan returns: ties in reading order, NULLs
// first, deleted rows and rows failing the WHERE never taken.
TEST(RowSources, TopRowsWhileReadingEqualAStableSortsFirstRows) {
  ExecDb x;
  x.table("t", {"g", "id", "s"});
  std::vector<Row> inserted;
  for (int i = 0; i < 300; ++i) {
    Value g = i % 11 == 0 ? N() : (i % 3 == 0 ? D((i % 5) * 1'000'000) : I(i % 5));
    Row row = {g, I(i), T("s" + std::to_string(i % 7))};
    const RowLocator loc = x.insert("t", row);
    if (i % 13 == 0) {
      x.remove("t", loc);
    } else {
      inserted.push_back(row);
    }
  }
  x.index("t", "s");
  struct Case {
    std::vector<SortKey> keys;
    const Predicate* where;
  };
  const Predicate even = cmp("id", CompareOp::Lt, I(150));
  const Predicate indexed = cmp("s", CompareOp::Eq, T("s3"));
  const std::vector<Case> cases = {
      {{SortKey{0, false}}, nullptr},
      {{SortKey{0, true}}, nullptr},
      {{SortKey{2, true}, SortKey{0, false}}, nullptr},
      {{SortKey{0, false}}, &even},
      {{SortKey{0, true}}, &indexed},
  };
  for (const Case& c : cases) {
    std::vector<Row> expected;
    auto all_rows = select_filtered_bounded(x.db, "t", c.where, std::nullopt).value();
    expected = all_rows.rows;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](const Row& a, const Row& b) { return cmp_by_keys(a, b, c.keys) < 0; });
    for (std::uint64_t k : {0ull, 1ull, 7ull, 40ull, 277ull, 1000ull}) {
      SCOPED_TRACE(k);
      auto top = select_top_by_keys(x.db, "t", c.where, std::nullopt, c.keys, k).value();
      std::vector<Row> want(expected.begin(),
                            expected.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(k, expected.size())));
      EXPECT_EQ(render_rows(top.rows), render_rows(want));
    }
  }
  // Through SQL: OFFSET and LIMIT cut the kept rows, ties keep reading order.
  // g = 4 also holds the Decimal 4.000000 (ids divisible by 3), which sorts
  // above every Int; id 39 was deleted.
  EXPECT_EQ(x.rows("SELECT id FROM t WHERE g = 4 ORDER BY g DESC LIMIT 3 OFFSET 2"), "54;69;84");
  EXPECT_EQ(x.rows("SELECT nosuch FROM t ORDER BY g LIMIT 2"), "ERR schema error: no column `nosuch`");
  EXPECT_EQ(x.rows("SELECT id FROM t ORDER BY nosuch LIMIT 2"), "ERR schema error: no column `nosuch`");
  EXPECT_EQ(x.rows("SELECT id FROM nosuch ORDER BY g LIMIT 2"), "ERR table not found: nosuch");
}

// COUNT(*) reuses what it learned from a page only while the page's bytes
// are unchanged: counts always equal the number of rows a full scan returns
// at the same snapshot, through deletions, evictions with write-back and
// damage written into the store.
TEST(RowSources, CountsFollowEveryChangeOfThePages) {
  ExecDb x;
  // A small cache, so that pages are evicted, written back and reloaded.
  x.db.page_cache = storage::PageCache(vle::Backend(vle::MemStore()), 3);
  x.table("t", {"id", "name"});
  std::vector<RowLocator> locs;
  for (int i = 1; i <= 700; ++i) locs.push_back(x.insert("t", {I(i), T("r" + std::to_string(i))}));
  ASSERT_GE(x.db.page_cache.backend().page_count(), 6u);
  auto check_all = [&](const char* when) {
    SCOPED_TRACE(when);
    for (std::optional<std::uint64_t> snap :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(350),
          std::optional<std::uint64_t>(700), std::optional<std::uint64_t>(x.db.clock - 1)}) {
      const std::uint64_t scanned = select_filtered_bounded(x.db, "t", nullptr, snap).value().rows.size();
      // Twice: the second count may use what the first one kept.
      EXPECT_EQ(count_visible(x.db, "t", snap).value(), scanned);
      EXPECT_EQ(count_visible(x.db, "t", snap).value(), scanned);
    }
  };
  check_all("fresh");
  for (std::size_t i : {0u, 5u, 300u, 301u, 650u, 699u}) x.remove("t", locs[i]);
  check_all("after deletions");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(count_visible(x.db, "t", std::nullopt).ok());
  ASSERT_TRUE(x.db.page_cache.flush().ok());
  check_all("after a flush");
  for (int i = 701; i <= 900; ++i) x.insert("t", {I(i), T("r" + std::to_string(i))});
  check_all("after more rows");

  // Damage written into the store after the page was counted: the next
  // count loads and verifies the page again and fails.
  const std::uint64_t first = *x.db.tables.at("t").first_page;
  ASSERT_TRUE(x.db.page_cache.flush().ok());
  for (std::uint64_t id = 1; id < 4; ++id) ASSERT_TRUE(x.db.page_cache.ensure_loaded(first + id).ok());
  ASSERT_FALSE(x.db.page_cache.is_resident(first));
  vle::Page page = x.db.page_cache.backend().read_page(first).value();
  page[2000] ^= 0x40;
  ASSERT_TRUE(x.db.page_cache.backend().mem()->write_page(first, page).ok());
  auto damaged = count_visible(x.db, "t", std::nullopt);
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().display().find("checksum mismatch"), std::string::npos);
}

TEST(RowSources, CheckPredicateColumnsResolvesLeftBeforeRight) {
  const std::vector<std::string> names = {"a.id", "b.id", "a.x"};
  struct Case {
    Predicate p;
    const char* err;  // nullptr: resolves
  };
  const std::vector<Case> cases = {
      {cmp("x", CompareOp::Eq, I(1)), nullptr},
      {cmp("a.id", CompareOp::Eq, I(1)), nullptr},
      {cmp("id", CompareOp::Eq, I(1)), "schema error: ambiguous column `id`"},
      {p_or(cmp("zz", CompareOp::Eq, I(1)), cmp("id", CompareOp::Eq, I(1))), "schema error: no column `zz`"},
      {p_and(cmp("x", CompareOp::Eq, I(1)), Predicate::IsNull{"q", false}), "schema error: no column `q`"},
      {Predicate::In{"b.x", {I(1)}, false}, "schema error: no column `b.x`"},
      {Predicate::Between{"id", I(1), I(2), true}, "schema error: ambiguous column `id`"},
  };
  for (const Case& c : cases) {
    Status st = check_predicate_columns(names, c.p);
    if (c.err == nullptr) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().display(), c.err);
    }
  }
}

}  // namespace
}  // namespace qo::db
