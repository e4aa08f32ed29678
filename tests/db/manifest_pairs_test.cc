// The specialised index-pairs writer and reader against the generic record
// code they must equal: the same bytes in both styles, the same manifest
// (hence the same catalog) from every text, and for damaged texts the same
// error, line and column included.
#include "db/manifest_pairs.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "db/manifest.h"

namespace qo::db {
namespace {

using storage::SecondaryIndex;

constexpr std::uint64_t kMaxLocator = std::numeric_limits<std::uint64_t>::max();

SecondaryIndex index_of(storage::IndexPairs pairs) { return SecondaryIndex::from_pairs(std::move(pairs)); }

TableMeta table(std::string name, std::vector<PersistedIndex> indexes) {
  TableMeta t;
  t.name = std::move(name);
  t.columns = {"k"};
  for (const auto& ix : indexes) t.indexed_columns.push_back(ix.column);
  t.indexes = std::move(indexes);
  return t;
}

Manifest with_tables(std::vector<TableMeta> tables) {
  Manifest m;
  m.format_version = 1;
  m.clock = 12;
  m.page_count = 3;
  m.tables = std::move(tables);
  m.cas_hashes = {std::string(64, 'c')};
  return m;
}

// What each index's pairs showed of their layout while they were read
// (SecondaryIndex::stored_shape), which the catalog load checks.
std::vector<std::string> shapes(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& t : m.tables) {
    for (const auto& ix : t.indexes) {
      const storage::StoredShape& s = ix.pairs.stored_shape();
      out.push_back(t.name + "." + ix.column + (s.keys_ascending ? " keys ascending" : " keys unordered") +
                    (s.lists_ascending ? ", lists ascending" : ", lists unordered") + ", locators " +
                    std::to_string(s.lowest) + " to " + std::to_string(s.highest));
    }
  }
  return out;
}

// Manifests whose pairs hold every key kind, their edge values, texts that
// need escapes or outgrow the writer's staging room, empty lists and
// indexes, and lists long enough to cross many staging chunks.
std::vector<std::pair<const char*, Manifest>> manifests() {
  std::vector<storage::IndexPairs::value_type> many;
  for (std::int64_t k = -300; k < 3000; k += 7) many.push_back({Value::integer(k * 1000003), {static_cast<std::uint64_t>(k + 300) << 16}});
  std::vector<RowLocator> long_list;
  for (std::uint64_t i = 0; i < 5000; ++i) long_list.push_back(i * 65537);
  Bytes big_blob(3000);
  for (std::size_t i = 0; i < big_blob.size(); ++i) big_blob[i] = static_cast<std::uint8_t>(i * 7);
  const storage::IndexPairs every_kind = {
      {Value::null(), {3, 0}},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), {kMaxLocator}},
      {Value::integer(-1), {}},
      {Value::integer(0), {0}},
      {Value::integer(std::numeric_limits<std::int64_t>::max()), {1, 2, 3}},
      {Value::decimal(-1500000), {7}},
      {Value::decimal(static_cast<i128>(std::numeric_limits<std::int64_t>::max()) * 1000000 + 1), {8}},
      {Value::decimal(0), {}},
      {Value::text(""), {9}},
      {Value::text("ab"), {65536, 65537}},
      {Value::text("quote \" back \\ tab \t nl \n ctl \x01 caf\xc3\xa9 \xf0\x9f\x98\x80"), {10}},
      {Value::text(std::string(9000, 'x')), {11}},
      {Value::blob(Bytes{}), {12}},
      {Value::blob(Bytes{0, 9, 10, 99, 100, 255}), {13}},
      {Value::blob(big_blob), {}},
  };
  std::vector<std::pair<const char*, Manifest>> out;
  out.emplace_back("every key kind", with_tables({table("t", {{"k", index_of(every_kind)}})}));
  out.emplace_back("many int keys, a long list, an empty index",
                   with_tables({table("a", {{"k", index_of(storage::IndexPairs(many.begin(), many.end()))},
                                            {"l", index_of({{Value::integer(5), long_list}})},
                                            {"z", SecondaryIndex()}}),
                                table("b", {{"k", index_of({{Value::text("only"), {1}}})}})}));
  out.emplace_back("only a null key", with_tables({table("n", {{"k", index_of({{Value::null(), {}}})}})}));
  return out;
}

// A manifest of one table `t` (column k) whose index on k holds `pairs`.
std::string manifest_with_pairs(std::string_view pairs) {
  return std::string(
             R"({"format_version":1,"clock":0,"page_count":0,"cas_hashes":[],"tables":[{"name":"t","columns":["k"],)"
             R"("row_versions":0,"indexes":[{"column":"k","pairs":)") +
         std::string(pairs) + "}]}]}";
}

TEST(ManifestPairs, SpecialisedWriterGivesTheGenericBytes) {
  for (const auto& [name, m] : manifests()) {
    SCOPED_TRACE(name);
    for (const auto style : {ManifestStyle::Pretty, ManifestStyle::Compact}) {
      const std::string generic = manifest_to_json(m, style, PairsCodec::Generic);
      EXPECT_EQ(manifest_to_json(m, style, PairsCodec::Specialised), generic);
      // The flush's form: the same indexes read in place.
      std::vector<ManifestSources::TableIndexes> live;
      Manifest bare = m;
      for (auto& t : bare.tables) {
        auto& list = live.emplace_back();
        for (const auto& ix : t.indexes) list.emplace_back(ix.column, &ix.pairs);
      }
      EXPECT_EQ(manifest_to_json_from(m, style, {nullptr, false, &live}, PairsCodec::Specialised), generic);
    }
  }
}

TEST(ManifestPairs, SpecialisedReaderGivesTheGenericManifest) {
  for (const auto& [name, m] : manifests()) {
    SCOPED_TRACE(name);
    for (const auto style : {ManifestStyle::Pretty, ManifestStyle::Compact}) {
      const std::string text = manifest_to_json(m, style);
      auto fast = parse_manifest(text, PairsCodec::Specialised);
      auto generic = parse_manifest(text, PairsCodec::Generic);
      ASSERT_TRUE(fast.ok()) << fast.error().display();
      ASSERT_TRUE(generic.ok()) << generic.error().display();
      EXPECT_EQ(*fast, m);
      EXPECT_EQ(*generic, m);
      EXPECT_EQ(shapes(*fast), shapes(*generic));
    }
  }
}

// A small manifest with one pair of every key kind, pretty as a workspace
// writes it, for the damage table below.
std::string small_text() {
  const storage::IndexPairs pairs = {
      {Value::null(), {4}},        {Value::integer(-12), {7, 65536}}, {Value::decimal(2500000), {}},
      {Value::text("a\"b"), {9}}, {Value::text("xy"), {3}},        {Value::blob(Bytes{1, 255}), {5}},
  };
  return manifest_to_json(with_tables({table("t", {{"k", index_of(pairs)}})}), ManifestStyle::Pretty);
}

void expect_same_reading(const std::string& text) {
  auto fast = parse_manifest(text, PairsCodec::Specialised);
  auto generic = parse_manifest(text, PairsCodec::Generic);
  ASSERT_EQ(fast.ok(), generic.ok()) << text;
  if (fast.ok()) {
    EXPECT_EQ(*fast, *generic) << text;
    EXPECT_EQ(shapes(*fast), shapes(*generic)) << text;
  } else {
    EXPECT_EQ(fast.error().display(), generic.error().display()) << text;
  }
}

TEST(ManifestPairs, DamagedTextsGiveTheGenericError) {
  const std::string text = small_text();
  const std::string pairs_start = "\"pairs\"";
  ASSERT_NE(text.find(pairs_start), std::string::npos);
  // Every truncation, and at every position: a byte replaced, removed or
  // inserted. The replacements are the bytes the scanner looks for and
  // their near misses.
  const std::string bytes = std::string("0-19 \t\r\n,:[]{}\".eEx\\/") + '\x01' + '\x7f' + '\xc3' + '\xff';
  std::size_t failures = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_reading(text.substr(0, i));
    if (i < text.size()) expect_same_reading(text.substr(0, i) + text.substr(i + 1));
    for (const char c : bytes) {
      std::string inserted = text;
      inserted.insert(i, 1, c);
      expect_same_reading(inserted);
      if (i < text.size()) {
        std::string replaced = text;
        replaced[i] = c;
        expect_same_reading(replaced);
        failures += parse_manifest(replaced).ok() ? 0 : 1;
      }
    }
  }
  EXPECT_GT(failures, text.size());  // the table does reach the error paths
}

TEST(ManifestPairs, UnusualButValidFormsReadAlike) {
  const char* forms[] = {
      // whitespace of every kind, anywhere
      "[ [\t{ \"Int\" :\r\n5 } , [ 1 ,\n2 ] ] ]",
      // unsorted and repeated keys: merged as from_pairs merges them
      R"([[{"Int":9},[1]],[{"Int":3},[2]],[{"Int":9},[3]],["Null",[4]],["Null",[]],[{"Text":"b"},[5]],[{"Text":"a"},[6]]])",
      // forms a writer never gives
      R"([[{"Null":null},[1]],[{"\u0049nt":2},[2]],[{"Text":"\u00e9\n"},[3]],[{"Decimal":-0},[4]]])",
      R"([[{"Decimal":123456789012345678901234567890},[18446744073709551615]],[{"Int":-9223372036854775808},[]]])",
      R"([[{"Blob":[ ]},[0]],[{"Blob":[0,1]},[1]]])",
      // no pairs at all
      "[]",
  };
  for (const char* pairs : forms) {
    SCOPED_TRACE(pairs);
    expect_same_reading(manifest_with_pairs(pairs));
  }
  // An index record in array form.
  expect_same_reading(
      R"({"format_version":1,"clock":0,"page_count":0,"cas_hashes":[],"tables":[{"name":"t","columns":["k"],)"
      R"("row_versions":0,"indexes":[["k",[[{"Int":1},[2]]]]]}]})");
  // And the merge itself: keys met again keep their lists in text order.
  auto m = parse_manifest(manifest_with_pairs(forms[1]));
  ASSERT_TRUE(m.ok()) << m.error().display();
  const SecondaryIndex& ix = m->tables[0].indexes[0].pairs;
  EXPECT_EQ(std::vector<RowLocator>(ix.get(Value::integer(9)).begin(), ix.get(Value::integer(9)).end()),
            (std::vector<RowLocator>{1, 3}));
  EXPECT_EQ(ix.get(Value::null()).size(), 1u);
  EXPECT_EQ(ix.key_count(), 5u);
}

// What both readers note of the pairs' layout as they read them: the keys'
// order in the text, each key's list (joined lists included) and the least
// and greatest locator.
TEST(ManifestPairs, BothReadersNoteTheLayoutOfThePairs) {
  struct Case {
    const char* pairs;
    const char* shape;
  };
  const Case cases[] = {
      {R"([["Null",[7]],[{"Int":1},[3,9]],[{"Text":"a"},[4]]])", "t.k keys ascending, lists ascending, locators 3 to 9"},
      {R"([[{"Int":1},[3]],[{"Int":1},[9]],[{"Int":2},[4]]])", "t.k keys ascending, lists ascending, locators 3 to 9"},
      {R"([[{"Int":2},[3]],[{"Int":1},[9]]])", "t.k keys unordered, lists ascending, locators 3 to 9"},
      {R"([[{"Text":"a"},[3]],["Null",[9]]])", "t.k keys unordered, lists ascending, locators 3 to 9"},
      {R"([[{"Int":1},[5,5]]])", "t.k keys ascending, lists unordered, locators 5 to 5"},
      {R"([[{"Int":1},[9]],[{"Int":1},[3]]])", "t.k keys ascending, lists unordered, locators 3 to 9"},
      {R"([[{"Text":"b"},[9]],[{"Text":"a"},[1]],[{"Text":"b"},[3]]])",
       "t.k keys unordered, lists unordered, locators 1 to 9"},
      {R"([[{"Decimal":5},[9,4]]])", "t.k keys ascending, lists unordered, locators 4 to 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    // Compact and laid out as a workspace writes them, where the
    // specialised reader matches whole pairs.
    const std::string compact = manifest_with_pairs(c.pairs);
    auto m = parse_manifest(compact);
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(shapes(*m), std::vector<std::string>{c.shape});
    expect_same_reading(compact);
    const std::string pretty = manifest_to_json(*m, ManifestStyle::Pretty);
    expect_same_reading(pretty);
  }
}

TEST(ManifestPairs, RefusedFormsGiveTheGenericErrors) {
  struct Case {
    const char* pairs;
    const char* message;
  };
  const Case cases[] = {
      {R"([[{"Int":1}]])", "invalid length 1, expected a tuple of size 2"},
      {R"([[{"Int":1},[1],[2]]])", "trailing characters"},
      {R"([[{"Int":9223372036854775808},[1]]])", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([[{"Int":-0},[1]]])", "invalid type: floating point `-0.0`, expected i64"},
      {R"([[{"Int":1.5},[1]]])", "invalid type: floating point `1.5`, expected i64"},
      {R"([[{"Int":01},[1]]])", "invalid number"},
      {R"([[{"Int":1},[-1]]])", "invalid value: integer `-1`, expected u64"},
      {R"([[{"Int":1},[1,]]])", "trailing comma"},
      {R"([[{"Int":1},[18446744073709551616]]])", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"([[{"Blob":[256]},[1]]])", "invalid value: integer `256`, expected u8"},
      {R"([[{"Text":"a\q"},[1]]])", "invalid escape"},
      {R"([[{"Real":1},[1]]])", "unknown variant `Real`, expected one of `Null`, `Int`, `Decimal`, `Text`, `Blob`"},
      {R"([[{"Int":1,"Int":2},[1]]])", "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairs);
    const std::string text = manifest_with_pairs(c.pairs);
    expect_same_reading(text);
    auto m = parse_manifest(text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), QoError::Kind::Manifest);
    EXPECT_EQ(m.error().text().substr(0, std::string(c.message).size()), c.message) << m.error().text();
  }
}

}  // namespace
}  // namespace qo::db
