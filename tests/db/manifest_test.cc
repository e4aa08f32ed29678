// Manifest text: the exact bytes written for a workspace and for an image,
// the format level chosen by the writer, and the forms the reader accepts or
// refuses.
#include "db/manifest.h"

#include <gtest/gtest.h>

#include "db/catalog.h"
#include "db/database.h"
#include "db/crash/temp_dir.h"
#include "db/crash/test_rows.h"

namespace qo::db {
namespace {

using qo::testing::add_table;
using qo::testing::insert_row;
using qo::testing::read_text;
using qo::testing::TempDir;

// Renders the workspace-form manifest in memory, without flushing, in compact style so a test can
// compare one exact string. It uses EXPECT rather than ASSERT because gtest's fatal assertions
// only compile in functions returning void.
std::string compact_workspace_manifest(const Database& db) {
  auto m = db.build_manifest(ManifestForm::Workspace, nullptr);
  EXPECT_TRUE(m.ok());
  return manifest_to_json(*m, ManifestStyle::Compact);
}

// A flushed workspace with no tables still gets a manifest at level 1. The pretty style indents by
// two spaces, writes empty arrays as [] and ends without a trailing newline.
TEST(ManifestWrite, EmptyWorkspaceFileBytes) {
  TempDir d;
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok()) << db.error().display();
  ASSERT_TRUE(db->flush().ok());
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"clock\": 0,\n"
            "  \"page_count\": 0,\n"
            "  \"tables\": [],\n"
            "  \"cas_hashes\": [],\n"
            "  \"cas_dir\": []\n"
            "}");
}

// A table that never held a row writes null for first_page and tail_id and 0 for row_versions. It
// has no unique, not-null, default or check keys, so the level stays 1.
TEST(ManifestWrite, TableThatNeverHeldARowPretty) {
  TempDir d;
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok());
  add_table(*db, "t", {"a"});
  ASSERT_TRUE(db->flush().ok());
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"clock\": 0,\n"
            "  \"page_count\": 0,\n"
            "  \"tables\": [\n"
            "    {\n"
            "      \"name\": \"t\",\n"
            "      \"columns\": [\n"
            "        \"a\"\n"
            "      ],\n"
            "      \"first_page\": null,\n"
            "      \"tail_id\": null,\n"
            "      \"row_versions\": 0,\n"
            "      \"indexed_columns\": []\n"
            "    }\n"
            "  ],\n"
            "  \"cas_hashes\": [],\n"
            "  \"cas_dir\": []\n"
            "}");
}

// Columns keep their declared order, while unique_columns is written sorted by bytes: given b,a it
// comes out a,b. A unique column alone lifts the level to 3.
TEST(ManifestWrite, UniqueColumnsInByteOrderAndLevels) {
  Database db = Database::open_memory();
  Table& t = add_table(db, "t", {"b", "a"});
  t.unique_columns = {"b", "a"};
  EXPECT_EQ(compact_workspace_manifest(db),
            "{\"format_version\":3,\"clock\":0,\"page_count\":0,\"tables\":[{\"name\":\"t\",\"columns\":[\"b\",\"a\"],"
            "\"unique_columns\":[\"a\",\"b\"],\"first_page\":null,\"tail_id\":null,\"row_versions\":0,"
            "\"indexed_columns\":[]}],\"cas_hashes\":[],\"cas_dir\":[]}");
  // With not-null, a default and a check all set, the level is 4. Their keys sit between
  // unique_columns and first_page, and values are written as tagged objects such as {"Int":7}.
  t.not_null_columns = {"a"};
  t.defaults["a"] = Value::integer(7);
  t.checks.push_back(query::Predicate::eq("a", Value::integer(1)));
  EXPECT_EQ(compact_workspace_manifest(db),
            "{\"format_version\":4,\"clock\":0,\"page_count\":0,\"tables\":[{\"name\":\"t\",\"columns\":[\"b\",\"a\"],"
            "\"unique_columns\":[\"a\",\"b\"],\"not_null_columns\":[\"a\"],\"defaults\":{\"a\":{\"Int\":7}},"
            "\"checks\":[{\"Compare\":{\"column\":\"a\",\"op\":\"Eq\",\"value\":{\"Int\":1}}}],"
            "\"first_page\":null,\"tail_id\":null,\"row_versions\":0,\"indexed_columns\":[]}],"
            "\"cas_hashes\":[],\"cas_dir\":[]}");
}

// The same index is written two ways. The workspace form lists value and row-id pairs at level 1.
// The baked image replaces the pairs with offset and length descriptors into a binary index
// region, at level 2.
TEST(ManifestWrite, IndexFormsAndVersionLevels) {
  Database db = Database::open_memory();
  Table& t = add_table(db, "t", {"a"});
  // Touching the map entry creates an empty index on a. The two inserts below then fill it.
  t.indexes["a"];
  // Each insert advances the clock by one, so two rows give clock 2, row ids 0 and 1, and a single
  // page.
  ASSERT_TRUE(insert_row(db, "t", {Value::integer(5)}).ok());
  ASSERT_TRUE(insert_row(db, "t", {Value::text("ab")}).ok());
  // Workspace form: pairs, level 1.
  EXPECT_EQ(compact_workspace_manifest(db),
            "{\"format_version\":1,\"clock\":2,\"page_count\":1,\"tables\":[{\"name\":\"t\",\"columns\":[\"a\"],"
            "\"first_page\":0,\"tail_id\":0,\"row_versions\":2,\"indexed_columns\":[\"a\"],"
            "\"indexes\":[{\"column\":\"a\",\"pairs\":[[{\"Int\":5},[0]],[{\"Text\":\"ab\"},[1]]]}]}],"
            "\"cas_hashes\":[],\"cas_dir\":[]}");
  // Image form: descriptors and an index region, level 2.
  auto image = db.bake_to_bytes();
  ASSERT_TRUE(image.ok());
  // The image is a 24-byte header followed by page_count pages of 4096 bytes. With one page the
  // index region starts at 24 + 4096 = 4120, which is the first value of index_region in the
  // expected text.
  const std::size_t region_offset = 24 + 4096;
  std::string tail(image->begin() + region_offset, image->end());
  const std::string manifest_text =
      "{\"format_version\":2,\"clock\":2,\"page_count\":1,\"tables\":[{\"name\":\"t\",\"columns\":[\"a\"],"
      "\"first_page\":0,\"tail_id\":0,\"row_versions\":2,\"indexed_columns\":[\"a\"],"
      "\"binary_indexes\":[{\"column\":\"a\",\"offset\":0,\"len\":44}]}],\"cas_hashes\":[],\"cas_dir\":[],"
      "\"index_region\":[4120,44]}";
  // The region is 44 bytes long, matching len in the descriptor. The manifest text follows it
  // directly and runs to the end of the image.
  ASSERT_GE(tail.size(), 44u);
  EXPECT_EQ(tail.substr(44), manifest_text);
  // Byte 4 of the header carries the same level as the manifest's format_version.
  EXPECT_EQ((*image)[4], 2);  // header version = manifest version
  // One DEFAULT anywhere gives 4 in both forms.
  t.defaults["a"] = Value::null();
  auto m = db.build_manifest(ManifestForm::Workspace, nullptr);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->format_version, 4);
  auto image4 = db.bake_to_bytes();
  ASSERT_TRUE(image4.ok());
  EXPECT_EQ((*image4)[4], 4);
}

// Every optional part is filled in: cas_dir, index_region, both index kinds, a default blob
// containing byte 255, and a row id above 65535. Parsing each style must give back an equal
// Manifest.
TEST(ManifestRead, RoundTripsBothStyles) {
  Manifest m;
  m.format_version = 4;
  m.clock = 9;
  m.page_count = 3;
  m.cas_hashes = {std::string(64, 'a')};
  m.cas_dir = {{0, 17}};
  m.index_region = std::make_pair(std::uint64_t{100}, std::uint64_t{8});
  TableMeta t;
  t.name = "t";
  t.columns = {"x", "y"};
  t.unique_columns = {"x"};
  t.not_null_columns = {"y"};
  t.defaults["y"] = Value::blob(Bytes{1, 2, 255});
  t.checks.push_back(query::Predicate(query::Predicate::In{"x", {Value::null(), Value::decimal(1500000)}, true}));
  t.first_page = 0;
  t.tail_id = 2;
  t.row_versions = 5;
  t.indexed_columns = {"x"};
  t.indexes.push_back(PersistedIndex{"x", storage::SecondaryIndex::from_pairs({{Value::text("k"), {1, 65536}}})});
  t.binary_indexes.push_back(BinIndexDesc{"y", 4, 4});
  m.tables.push_back(t);
  for (auto style : {ManifestStyle::Pretty, ManifestStyle::Compact}) {
    auto back = parse_manifest(manifest_to_json(m, style));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, m);
  }
}

TEST(ManifestRead, AcceptedForms) {
  const std::string base_table = R"({"name":"t","columns":["a"],"first_page":null,"tail_id":null,"row_versions":0})";
  // Unknown keys are ignored in every record.
  auto m = parse_manifest(R"({"comment":1,"format_version":1,"clock":3,"page_count":0,"tables":[)"
                          R"({"name":"t","comment":[1],"columns":["a"],"row_versions":0,)"
                          R"("indexes":[{"column":"a","comment":null,"pairs":[]}],)"
                          R"("binary_indexes":[{"len":0,"comment":{},"column":"a","offset":0}]}],)"
                          R"("cas_hashes":[]})");
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(m->clock, 3u);
  EXPECT_FALSE(m->tables[0].first_page.has_value());
  EXPECT_TRUE(m->cas_dir.empty());
  EXPECT_FALSE(m->index_region.has_value());
  // A TableMeta array of its first 9 values; the rest take their defaults.
  auto arr = parse_manifest(R"({"format_version":1,"clock":0,"page_count":0,"tables":[)"
                            R"(["t",["a"],[],[],{},[],null,null,0]],"cas_hashes":[]})");
  ASSERT_TRUE(arr.ok()) << arr.error().display();
  EXPECT_EQ(arr->tables[0].name, "t");
  // The whole manifest as an array, cas_dir and index_region left off.
  auto whole = parse_manifest(R"([1,0,0,[],[]])");
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  // A repeated default keeps the last value; null index_region means none.
  auto defs = parse_manifest(R"({"format_version":4,"clock":0,"page_count":0,"tables":[)"
                             R"({"name":"t","columns":["a"],"defaults":{"a":{"Int":1},"a":{"Int":2}},)"
                             R"("row_versions":0}],"cas_hashes":[],"index_region":null})");
  ASSERT_TRUE(defs.ok()) << defs.error().display();
  EXPECT_EQ(defs->tables[0].defaults.at("a"), Value::integer(2));
  // Absent format_version reads as 0.
  auto nov = parse_manifest(R"({"clock":0,"page_count":0,"tables":[],"cas_hashes":[]})");
  ASSERT_TRUE(nov.ok());
  EXPECT_EQ(nov->format_version, 0);
  (void)base_table;
}

// Each case checks the error kind and the start of the message. It also requires that a location
// follows, introduced by " at line ".
TEST(ManifestRead, RefusedForms) {
  struct Case {
    const char* text;
    const char* message;  // the reader's message, before " at line"
  };
  const Case cases[] = {
      {R"({"format_version":1,"format_version":1,"clock":0,"page_count":0,"tables":[],"cas_hashes":[]})",
       "duplicate field `format_version`"},
      {R"({"format_version":1,"page_count":0,"tables":[],"cas_hashes":[]})", "missing field `clock`"},
      {R"({"format_version":1,"clock":0,"page_count":0,"tables":[["t",["a"]]],"cas_hashes":[]})",
       "invalid length 6, expected struct TableMeta with 12 elements"},
      {R"({"format_version":1,"clock":0,"page_count":0,"tables":[{"name":"t","columns":["a"]}],"cas_hashes":[]})",
       "missing field `row_versions`"},
      {R"({"format_version":1,"clock":0,"page_count":0,"tables":[],"cas_hashes":[]} x)", "trailing characters"},
      {R"({"format_version":65536,"clock":0,"page_count":0,"tables":[],"cas_hashes":[]})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"format_version":1,"clock":-1,"page_count":0,"tables":[],"cas_hashes":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"format_version":1,"clock":0,"page_count":0,"tables":5,"cas_hashes":[]})",
       "invalid type: integer `5`, expected a sequence"},
      {R"([1,0,0,[]])", "invalid length 4, expected struct Manifest with 7 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Manifest"},
      {R"({"format_version":1,"clock":0,"page_count":0,"tables":[],"cas_hashes":[],"index_region":[1]})",
       "invalid length 1, expected a tuple of size 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), QoError::Kind::Manifest);
    // The whole text is not compared: the reader appends a location, and only the prefix up to it
    // is fixed.
    EXPECT_EQ(m.error().text().substr(0, std::string(c.message).size()), c.message) << m.error().text();
    EXPECT_NE(m.error().text().find(" at line "), std::string::npos);
  }
}

// read_manifest_file must return exactly the bytes fs::read_file would and fail with the same
// errors. It does not parse anything.
TEST(ManifestRead, FileIsReadAsTheFileLayerReadsIt) {
  TempDir d;
  const std::string path = d.sub("qo_manifest.json");
  // The same bytes, also for an empty file.
  for (const std::string& content : {std::string(), std::string("{\"clock\": 1}\n") + std::string(70000, ' ')}) {
    ASSERT_TRUE(fs::write_file(path, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}).ok());
    auto text = read_manifest_file(path);
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(text->view(), content);
  }
  // The same errors: a missing file, a directory.
  for (const std::string& bad : {d.sub("missing.json"), d.path()}) {
    auto text = read_manifest_file(bad);
    auto bytes = fs::read_file(bad);
    ASSERT_FALSE(text.ok());
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(text.error().display(), bytes.error().display());
  }
}

}  // namespace
}  // namespace qo::db
