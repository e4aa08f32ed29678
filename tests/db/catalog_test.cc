// Catalog loading and validation: format levels, the schema rules shared with
// CREATE TABLE, every refusal of a stored table definition, and index
// restoration (region, pairs, rebuild by scan).
#include "db/catalog.h"

#include <gtest/gtest.h>

#include "core/types.h"
#include "db/database.h"
#include "storage/row_page.h"
#include "db/crash/test_rows.h"

namespace qo::db {
namespace {

using query::Predicate;
using qo::testing::add_table;
using qo::testing::insert_row;

// Builds a table definition with only a name and columns set; every other field keeps its default,
// so each case below adds just the feature it tests.
TableMeta meta(std::string name, std::vector<std::string> columns) {
  TableMeta t;
  t.name = std::move(name);
  t.columns = std::move(columns);
  return t;
}

TEST(FormatVersion, SupportedRangeAndRequiredLevels) {
  struct Case {
    const char* name;
    std::uint16_t version;
    // Mutates the one-table manifest before the check, adding whatever feature the case needs.
    void (*shape)(Manifest&);
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"zero", 0, [](Manifest&) {}, "unsupported workspace format version 0; this build reads up to 4"},
      {"five", 5, [](Manifest&) {}, "unsupported workspace format version 5; this build reads up to 4"},
      {"four with anything", 4,
       [](Manifest& m) {
         m.tables[0].defaults["a"] = Value::null();
         m.index_region = std::make_pair(std::uint64_t{1}, std::uint64_t{1});
       },
       nullptr},
      {"one with a default", 1, [](Manifest& m) { m.tables[0].checks.push_back(Predicate::eq("a", Value())); },
       "workspace format version 1 understates schema/index features that require version 4"},
      {"one with unique", 1, [](Manifest& m) { m.tables[0].unique_columns = {"a"}; },
       "workspace format version 1 understates schema/index features that require version 3"},
      {"one with descriptors", 1, [](Manifest& m) { m.tables[0].binary_indexes.push_back({"a", 0, 0}); },
       "workspace format version 1 understates schema/index features that require version 2"},
      {"three above need", 3, [](Manifest& m) { m.tables[0].binary_indexes.push_back({"a", 0, 0}); }, nullptr},
  };
  // Each case starts from a manifest holding one table t(a), sets its declared version, and then
  // applies the case's shape.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.format_version = c.version;
    m.tables.push_back(meta("t", {"a"}));
    c.shape(m);
    Status st = check_manifest_version(m);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().display();
    } else {
      ASSERT_FALSE(st.ok());
      // A stored manifest that claims too low or an unknown version is reported as Corruption, not
      // as a schema error.
      EXPECT_EQ(st.error().kind(), QoError::Kind::Corruption);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // The file header's version must equal the manifest's exactly: 2 against 3 is refused and 3
  // against 3 passes.
  Manifest m;
  m.format_version = 3;
  EXPECT_EQ(check_header_manifest_version(2, m).error().text(),
            "file header format version 2 does not match manifest version 3");
  EXPECT_TRUE(check_header_manifest_version(3, m).ok());
}

// A CHECK of `levels` nested ANDs... built as a left-deep chain whose deepest
// node sits at level `levels`.
Predicate deep_check(std::size_t levels) {
  Predicate p = Predicate::eq("a", Value::integer(1));
  // Each pass wraps the chain in one more AND with a fresh leaf, so `levels` leaves and `levels -
  // 1` ANDs give 2 x levels - 1 nodes; depth 32 uses only 63 nodes, so the 33-level case can break
  // only the depth limit.
  for (std::size_t i = 1; i < levels; ++i) p = Predicate::make_and(std::move(p), Predicate::eq("a", Value::integer(1)));
  return p;
}

// A balanced CHECK over `leaves` leaves: 2 x leaves - 1 nodes, shallow.
Predicate balanced_check(std::size_t leaves) {
  if (leaves == 1) return Predicate::eq("a", Value());
  // Splits the leaves into halves of leaves / 2 and the rest, so the depth grows only with the
  // logarithm of the leaf count; 100 leaves stay about 8 levels deep.
  return Predicate::make_or(balanced_check(leaves / 2), balanced_check(leaves - leaves / 2));
}
// For odd n this gives exactly n nodes: 199 becomes 100 leaves, which is 100 + 99 = 199 nodes,
// within the depth limit.
Predicate check_of_nodes(std::size_t n) { return balanced_check((n + 1) / 2); }

TEST(SchemaRules, EveryViolationInOrder) {
  std::vector<std::string> many(65536, "");
  // The names c0 to c65535 are all distinct, so only the count can be refused.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "c" + std::to_string(i);
  std::vector<std::string> max_cols(many.begin(), many.begin() + 65535);
  // Used to show that IN lists count toward the node limit: 64 of them fit and 65 do not, as when
  // each counts as four nodes (the IN and its three values), giving 256 against 260.
  Predicate in3 = Predicate::In{"a", {Value::integer(1), Value::integer(2), Value::integer(3)}, false};
  std::vector<Predicate> ins64(64, in3);
  std::vector<Predicate> ins65(65, in3);
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    std::vector<std::string> unique;
    std::vector<std::string> not_null;
    std::map<std::string, Value> defaults;
    std::vector<Predicate> checks;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no column", {}, {}, {}, {}, {}, "at least one column is required"},
      {"65536 columns", many, {}, {}, {}, {}, "too many columns (max 65535)"},
      {"65535 columns", max_cols, {}, {}, {}, {}, nullptr},
      {"a and A differ", {"a", "A"}, {}, {}, {}, {}, nullptr},
      {"duplicate", {"a", "b", "a"}, {}, {}, {}, {}, "duplicate column `a`"},
      {"unique unknown", {"a"}, {"a", "z"}, {}, {}, {}, "UNIQUE/PRIMARY KEY references unknown column `z`"},
      {"not null unknown", {"a"}, {}, {"y"}, {}, {}, "NOT NULL/PRIMARY KEY references unknown column `y`"},
      {"default unknown", {"a"}, {}, {}, {{"q", Value()}}, {}, "DEFAULT references unknown column `q`"},
      {"check unknown", {"a"}, {}, {}, {}, {Predicate::eq("b", Value())}, "CHECK references unknown column `b`"},
      {"depth 32", {"a"}, {}, {}, {}, {deep_check(32)}, nullptr},
      {"depth 33", {"a"}, {}, {}, {}, {deep_check(33)}, "CHECK expression exceeds the 32-level/256-node limit"},
      {"shared node counter", {"a"}, {}, {}, {}, {check_of_nodes(199), check_of_nodes(199)},
       "CHECK expression exceeds the 32-level/256-node limit"},
      {"64 IN lists of 3", {"a"}, {}, {}, {}, ins64, nullptr},
      {"65 IN lists of 3", {"a"}, {}, {}, {}, ins65, "CHECK expression exceeds the 32-level/256-node limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The definition keeps a pointer to this case's defaults map, which lives in `cases` for the
    // whole loop.
    SchemaDefinition def{"t", c.columns, c.unique, c.not_null, &c.defaults, c.checks};
    // Manifest loading and CREATE TABLE share these rules. Only the error kind differs (Corruption
    // for a stored definition, Schema for a statement), and both share the same message prefix.
    for (bool from_manifest : {true, false}) {
      Status st = validate_schema_metadata(def, from_manifest ? SchemaSource::Manifest : SchemaSource::Statement);
      if (c.error == nullptr) {
        EXPECT_TRUE(st.ok()) << st.error().display();
        continue;
      }
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), from_manifest ? QoError::Kind::Corruption : QoError::Kind::Schema);
      EXPECT_EQ(st.error().text(), std::string("invalid schema for table `t`: ") + c.error);
    }
  }
  // The counter is per table: one 199-node CHECK on each of two tables loads.
  std::vector<std::string> cols = {"a"};
  std::vector<Predicate> one = {check_of_nodes(199)};
  // A null defaults pointer stands for a table with no DEFAULTs.
  SchemaDefinition def{"t", cols, {}, {}, nullptr, one};
  EXPECT_TRUE(validate_schema_metadata(def, SchemaSource::Manifest).ok());
}

// A memory database with table t(a, b): 3 rows over one page, flushed.
struct Fixture {
  // Every test builds a fresh in-memory database, so damage to one case's pages never reaches
  // another.
  Database db = Database::open_memory();
  Fixture() {
    add_table(db, "t", {"a", "b"});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(insert_row(db, "t", {Value::integer(i), Value::text("x")}).ok());
    // The flush writes the single page to the store, so the manifest built next points at page 0
    // as both head and tail.
    EXPECT_TRUE(db.flush().ok());
  }
  Manifest manifest() {
    auto m = db.build_manifest(ManifestForm::Workspace, nullptr);
    EXPECT_TRUE(m.ok());
    return *m;
  }
  // This is the raw in-memory page store below the cache; tests read and overwrite pages here to
  // damage them.
  vle::MemStore& store() { return *db.page_cache.backend().mem(); }
  // `verify` chooses whether the tail page is loaded and checked; `region` holds the bytes that
  // binary index descriptors refer to and is empty by default.
  Result<Catalog> load(const Manifest& m, bool verify = true, std::span<const std::uint8_t> region = {}) {
    return build_tables(db.page_cache, db.cas, m, verify ? TailPages::Load : TailPages::Skip, ChainWalk::AtLoad, region,
                        PairTrust::TakenAsStored);
  }
};

// Each case alters one field of a valid manifest for t(a, b), whose three rows sit on page 0, and
// expects one exact refusal.
TEST(BuildTables, RefusesInconsistentDefinitions) {
  struct Case {
    const char* name;
    void (*shape)(Manifest&);
    QoError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"empty name", [](Manifest& m) { m.tables[0].name = ""; }, QoError::Kind::Corruption,
       "manifest contains a table with an empty name"},
      {"duplicate before validation",
       [](Manifest& m) {
         m.tables.push_back(m.tables[0]);
         // The copy has no columns and would fail schema validation, yet the duplicate name is
         // reported, so names are checked first.
         m.tables[1].columns.clear();
       },
       QoError::Kind::Corruption, "manifest contains duplicate table `t`"},
      {"schema violation", [](Manifest& m) { m.tables[0].columns = {"a", "a"}; }, QoError::Kind::Corruption,
       "invalid schema for table `t`: duplicate column `a`"},
      {"only first_page", [](Manifest& m) { m.tables[0].tail_id.reset(); }, QoError::Kind::Corruption,
       "table `t` must define both first_page and tail_id, or neither"},
      {"versions without chain",
       [](Manifest& m) {
         m.tables[0].first_page.reset();
         m.tables[0].tail_id.reset();
       },
       QoError::Kind::Corruption, "table `t` has row versions but no page chain"},
      {"chain without versions", [](Manifest& m) { m.tables[0].row_versions = 0; }, QoError::Kind::Corruption,
       "table `t` has a page chain but no row versions"},
      {"tail before head",
       [](Manifest& m) {
         // The text still reports 1 page although page_count is set to 4.
         m.page_count = 4;
         m.tables[0].first_page = 3;
         m.tables[0].tail_id = 2;
       },
       QoError::Kind::Corruption, "table `t` has invalid head/tail page ids (3, 2) for 1 pages"},
      {"tail beyond store", [](Manifest& m) { m.tables[0].tail_id = 1; }, QoError::Kind::Corruption,
       "table `t` has invalid head/tail page ids (0, 1) for 1 pages"},
      {"descriptor outside region", [](Manifest& m) { m.tables[0].binary_indexes.push_back({"a", 0, 1}); },
       QoError::Kind::Corruption, "index region descriptor out of bounds"},
      {"rebuild of unknown column", [](Manifest& m) { m.tables[0].indexed_columns = {"z"}; }, QoError::Kind::Schema,
       "no column `z`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Manifest m = f.manifest();
    c.shape(m);
    auto cat = f.load(m);
    ASSERT_FALSE(cat.ok());
    EXPECT_EQ(cat.error().kind(), c.kind);
    EXPECT_EQ(cat.error().text(), c.text);
  }
  // "indexed_columns" is consulted only when the other two lists are empty.
  Fixture f;
  Manifest m = f.manifest();
  // `z` would be refused as above, but stored pairs for `a` are present, so the rebuild list is
  // not read.
  m.tables[0].indexed_columns = {"z"};
  m.tables[0].indexes.push_back(PersistedIndex{"a", storage::SecondaryIndex::from_pairs({{Value::integer(1), {7}}})});
  auto cat = f.load(m);
  ASSERT_TRUE(cat.ok()) << cat.error().display();
  // The pairs come back exactly as stored, including locator 7 that matches none of the three
  // rows, since PairTrust::TakenAsStored does not check them.
  EXPECT_EQ(cat->at("t").indexes.at("a").to_pairs(), (storage::IndexPairs{{Value::integer(1), {7}}}));
}

TEST(BuildTables, VerifiesTheTailPage) {
  struct Case {
    const char* name;
    void (*damage)(vle::Page&);
    const char* display;
  };
  // The offsets follow the error texts: byte 8 holds the page type, bytes 9-10 the slot count,
  // bytes 11-12 the free-space pointer (20 in the little-endian pair 20, 0), and bytes 13-20 the
  // next-page link.
  const Case cases[] = {
      {"type byte", [](vle::Page& p) { p[8] = 0; }, "invalid page type discriminant: 0x00"},
      {"header range",
       [](vle::Page& p) {
         p[11] = 20;
         p[12] = 0;
         p[9] = 0;
         p[10] = 0;
       },
       "data corruption: row page header out of range: slot_count=0, free_space_ptr=20"},
      {"links onward", [](vle::Page& p) { std::fill(p.begin() + 13, p.begin() + 21, std::uint8_t{0}); },
       "data corruption: table `t` tail page 0 links to another page"},
      {"checksum", [](vle::Page& p) { p[4000] ^= 1; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto page = f.store().read_page(0);
    ASSERT_TRUE(page.ok());
    c.damage(*page);
    // For structural damage the checksum is stamped again so that verification gets past it to the
    // structural check; the checksum case leaves it stale.
    if (c.display != nullptr) vle::stamp_checksum(*page);
    ASSERT_TRUE(f.store().write_page(0, *page).ok());
    auto cat = f.load(f.manifest());
    ASSERT_FALSE(cat.ok());
    if (c.display != nullptr) {
      EXPECT_EQ(cat.error().display(), c.display);
    } else {
      // Only part of the checksum text is fixed, so the test looks for the phrase rather than
      // comparing the whole message.
      EXPECT_NE(cat.error().text().find("page 0 checksum mismatch"), std::string::npos) << cat.error().display();
    }
    // Without verification the tail page is not read at all.
    auto unverified = f.load(f.manifest(), false);
    // Skipping verification loads even a damaged page and leaves tail_page empty.
    EXPECT_TRUE(unverified.ok());
    if (unverified.ok()) {
      EXPECT_FALSE(unverified->at("t").tail_page.has_value());
    }
  }
}

TEST(BuildTables, RestoresIndexesFromRegionPairsOrScan) {
  Fixture f;
  Table& t = f.db.tables.at("t");
  // Mark row 1 deleted in the tail copy: the rebuilt index still holds it.
  ASSERT_TRUE(t.tail_page->patch_envelope_deleted(1, 99).ok());
  ASSERT_TRUE(f.db.flush().ok());
  Manifest m = f.manifest();
  // No stored pairs and no descriptors exist for t, so both columns are rebuilt by scanning the
  // chain.
  m.tables[0].indexed_columns = {"a", "b"};
  auto cat = f.load(m);
  ASSERT_TRUE(cat.ok()) << cat.error().display();
  const Table& loaded = cat->at("t");
  ASSERT_TRUE(loaded.tail_page.has_value());
  EXPECT_EQ(loaded.indexes.at("a").to_pairs(),
            (storage::IndexPairs{{Value::integer(0), {0}}, {Value::integer(1), {1}}, {Value::integer(2), {2}}}));
  // Equal values share one entry, with locators in slot order.
  EXPECT_EQ(loaded.indexes.at("b").to_pairs(), (storage::IndexPairs{{Value::text("x"), {0, 1, 2}}}));

  // From a binary region: descriptors are taken as they stand (the index
  // files each of the table's three records once).
  storage::SecondaryIndex ix;
  // The same value for all three rows gives one entry with three locators.
  for (RowLocator loc : {RowLocator{0}, RowLocator{1}, RowLocator{2}}) ix.insert(Value::integer(42), loc);
  Bytes region = ix.encode_binary();
  Manifest mb = f.manifest();
  // The descriptor covers the whole region from offset 0 under the name `zz`, which is not a
  // column of t.
  mb.tables[0].binary_indexes = {BinIndexDesc{"zz", 0, region.size()}};
  auto cb = f.load(mb, true, region);
  ASSERT_TRUE(cb.ok()) << cb.error().display();
  // The decoded index matches the encoded one exactly.
  EXPECT_EQ(cb->at("t").indexes.at("zz"), ix);
  // A damaged region ends the load with the index codec's error.
  region[4] = 9;
  auto bad = f.load(mb, true, region);
  ASSERT_FALSE(bad.ok());
  // The codec's error text reaches the caller unchanged, with no table prefix.
  EXPECT_EQ(bad.error().text(), "index: bad value tag 0x09");
}

TEST(BuildTables, ScanRefusesCyclesShortRecordsAndWrongFieldCounts) {
  // A two-page chain whose first page links to itself.
  Database db = Database::open_memory();
  add_table(db, "t", {"a"});
  // 400 one-integer rows fill more than one page, and the next check requires the tail to be at
  // least page 2.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(insert_row(db, "t", {Value::integer(i)}).ok());
  ASSERT_TRUE(db.flush().ok());
  ASSERT_GE(*db.tables.at("t").tail_id, 2u);
  // A fresh cache over a copy of the store whose page 0 links to itself.
  const auto& store = *db.page_cache.backend().mem();
  vle::MemStore copy;
  for (std::uint64_t i = 0; i < store.page_count(); ++i) {
    auto page = store.read_page(i);
    ASSERT_TRUE(page.ok());
    if (i == 0) {
      // The next-page link at offset 13 is set to 0, so page 0 points at itself; the checksum is
      // stamped again so that only the chain is wrong.
      le::store_u64(page->data() + 13, 0);
      vle::stamp_checksum(*page);
    }
    ASSERT_TRUE(copy.write_page(copy.alloc_page(), *page).ok());
  }
  // A new cache over the copy ensures nothing already cached from `db` hides the damaged page.
  storage::PageCache cache(vle::Backend(std::move(copy)), 4096);
  auto m = db.build_manifest(ManifestForm::Workspace, nullptr);
  ASSERT_TRUE(m.ok());
  // Clearing the stored pairs means that setting indexed_columns selects the rebuild-by-scan path.
  m->tables[0].indexes.clear();
  // The load's walk over the chain refuses it, with an index to rebuild or
  // without.
  for (const bool rebuild : {false, true}) {
    if (rebuild) m->tables[0].indexed_columns = {"a"};
    // With or without a rebuild, the walk at load time finds the self-link first and gives the
    // same text.
    auto cat = build_tables(cache, db.cas, *m, TailPages::Load, ChainWalk::AtLoad, {}, PairTrust::TakenAsStored);
    ASSERT_FALSE(cat.ok());
    EXPECT_EQ(cat.error().text(), "table `t` page chain links page 0 back to page 0");
  }
  // A scan of such a chain stops at the page count.
  Table looped;
  looped.columns = {"a"};
  looped.first_page = 0;
  // The tail id is past page 0, so following page 0's self-link never reaches the tail, and the
  // scan stops only when it passes the page count.
  looped.tail_id = db.tables.at("t").tail_id;
  looped.row_versions = 400;
  auto scanned = rebuild_index_by_scan(cache, db.cas, looped, "a");
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().text(), "page chain longer than total page count (cycle?)");

  // Records that are too short or carry the wrong number of fields.
  struct Case {
    const char* name;
    Bytes record;
    std::string display;
  };
  Bytes wrong_fields;
  // A valid envelope followed by a two-value row, for a table that has only column `a`.
  RecordEnvelope{1, 0, 0}.encode(wrong_fields);
  {
    auto row = record::encode_row(std::vector<Value>{Value::integer(1), Value::integer(2)}, db.cas);
    ASSERT_TRUE(row.ok());
    wrong_fields.insert(wrong_fields.end(), row->begin(), row->end());
  }
  const Case cases[] = {
      {"short", Bytes(20, 0), "buffer too small: needed 24 bytes, got 20"},
      {"field count", wrong_fields, "data corruption: record field count does not match table columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database d2 = Database::open_memory();
    add_table(d2, "t", {"a"});
    ASSERT_TRUE(insert_row(d2, "t", {Value::integer(1)}).ok());
    // The bad record is put straight into the in-memory tail page, skipping insert_row, so the
    // scan is the first thing to decode it.
    ASSERT_TRUE(d2.tables.at("t").tail_page->insert(c.record).ok());
    auto cat2 = rebuild_index_by_scan(d2.page_cache, d2.cas, d2.tables.at("t"), "a");
    ASSERT_FALSE(cat2.ok());
    EXPECT_EQ(cat2.error().display(), c.display);
  }
}

}  // namespace
}  // namespace qo::db
