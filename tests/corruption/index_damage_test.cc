// Damaged secondary indexes. An image's index region carries no checksum, so
// every damage to it must be caught by checking the index itself and
// against the rows: a damaged image is refused by qo_import and qo_open_prod
// alike, or each query answers exactly as on the undamaged image or fails
// with "data corruption: ". Never a wrong answer given as a success.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corruption/corruption_probe.h"
#include "core/fs.h"
#include "db/crash/sql.h"
#include "db/crash/temp_dir.h"
#include "db/database.h"
#include "db/exec/execute.h"
#include "db/manifest.h"

namespace qo::corruption {
namespace {

using Image = std::vector<std::uint8_t>;

std::uint64_t load_u64(const Image& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}
std::uint32_t load_u32(const Image& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}
void store_u64(Image& b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store_u32(Image& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Image export_of(const std::vector<std::string>& sql) {
  QoDb* db = qo_open_memory();
  EXPECT_NE(db, nullptr);
  for (const auto& s : sql) EXPECT_TRUE(run_sql(db, s)) << s << ": " << qo_last_error();
  std::size_t len = 0;
  std::uint8_t* bytes = qo_export(db, &len);
  EXPECT_NE(bytes, nullptr) << qo_last_error();
  Image out(bytes, bytes + len);
  qo_bytes_free(bytes, len);
  qo_close(db);
  return out;
}

// The manifest an image carries.
db::Manifest manifest_of(const Image& image) {
  const std::size_t at = static_cast<std::size_t>(load_u64(image, 8));
  auto m = db::parse_manifest(std::string_view(reinterpret_cast<const char*>(image.data()) + at, image.size() - at));
  EXPECT_TRUE(m.ok());
  return m.ok() ? std::move(m).value() : db::Manifest{};
}

// The image's first `keep` bytes (header, pages, blob pool), then `region`
// as its index region and `m` as its manifest, the header's manifest offset
// following.
Image rebuilt(const Image& image, std::size_t keep, const Image& region, const db::Manifest& m) {
  Image out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(keep));
  out.insert(out.end(), region.begin(), region.end());
  store_u64(out, 8, out.size());
  const std::string text = db::manifest_to_json(m, db::ManifestStyle::Compact);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// `image` with every stored index given as pairs in its manifest, those
// pairs_of(table, column) gives, instead of in an index region (dropped).
using PairsOf = std::function<storage::SecondaryIndex(const std::string& table, const std::string& column)>;
Image with_indexes_as_pairs(const Image& image, const PairsOf& pairs_of) {
  db::Manifest m = manifest_of(image);
  EXPECT_TRUE(m.index_region.has_value());
  if (!m.index_region) return image;
  for (auto& t : m.tables) {
    for (const auto& d : t.binary_indexes) t.indexes.push_back({d.column, pairs_of(t.name, d.column)});
    t.binary_indexes.clear();
  }
  const auto keep = static_cast<std::size_t>(m.index_region->first);
  m.index_region.reset();
  return rebuilt(image, keep, {}, m);
}

// Where the entries of one stored index lie in the image.
struct Entry {
  std::size_t key_at;        // the key's payload (after the tag and any length)
  std::size_t key_len;
  std::size_t count_at;      // the locator count
  std::vector<std::size_t> locators_at;
};
struct StoredIndex {
  std::size_t at;  // the key count
  std::vector<Entry> entries;
};

// The layout of every stored index, keyed by "table.column".
std::map<std::string, StoredIndex> index_layout(const Image& image) {
  const std::size_t manifest_at = static_cast<std::size_t>(load_u64(image, 8));
  auto m = db::parse_manifest(
      std::string_view(reinterpret_cast<const char*>(image.data()) + manifest_at, image.size() - manifest_at));
  EXPECT_TRUE(m.ok());
  std::map<std::string, StoredIndex> out;
  if (!m.ok() || !m->index_region) return out;
  for (const auto& t : m->tables) {
    for (const auto& d : t.binary_indexes) {
      StoredIndex ix{static_cast<std::size_t>(m->index_region->first + d.offset), {}};
      std::size_t p = ix.at + 4;
      for (std::uint32_t k = load_u32(image, ix.at); k > 0; --k) {
        Entry e{};
        const std::uint8_t tag = image[p++];
        if (tag == 2 || tag == 3) {
          e.key_len = load_u32(image, p);
          p += 4;
        } else {
          e.key_len = tag == 1 ? 8 : tag == 6 ? 16 : 0;
        }
        e.key_at = p;
        p += e.key_len;
        e.count_at = p;
        for (std::uint32_t c = load_u32(image, p); c > 0; --c) e.locators_at.push_back(p + 4 + 8 * (e.locators_at.size()));
        p += 4 + 8 * e.locators_at.size();
        ix.entries.push_back(std::move(e));
      }
      out[t.name + "." + d.column] = std::move(ix);
    }
  }
  return out;
}

// What one reader made of an image: refused with an error, or one answer
// (result JSON, or "error: " and the text) per query.
struct Outcome {
  std::optional<std::string> refused;
  std::vector<std::string> answers;
};

std::string error_text() {
  const char* e = qo_last_error();
  return e != nullptr ? e : "<no last error>";
}

Outcome query_all(QoDb* db, const std::vector<std::string>& queries) {
  Outcome o;
  if (db == nullptr) {
    o.refused = error_text();
    return o;
  }
  for (const auto& q : queries) {
    char* r = qo_query(db, q.c_str());
    if (r == nullptr) {
      o.answers.push_back("error: " + error_text());
    } else {
      o.answers.emplace_back(r);
      qo_string_free(r);
    }
  }
  qo_close(db);
  return o;
}

enum class Reader { Import, OpenProd };
const char* name_of(Reader r) { return r == Reader::Import ? "qo_import" : "qo_open_prod"; }

Outcome read_with(Reader reader, const Image& image, const std::vector<std::string>& queries,
                  const std::string& path) {
  if (reader == Reader::Import) return query_all(qo_import(image.data(), image.size()), queries);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  return query_all(qo_open_prod(path.c_str()), queries);
}

bool corruption_text(const std::string& e) { return e.rfind("data corruption: ", 0) == 0; }

// "" when the outcome keeps the rule (refused with a corruption text, or
// each answer the baseline's or a corruption error); else what broke it.
std::string broken_rule(const Outcome& o, const std::vector<std::string>& baseline,
                        const std::vector<std::string>& queries) {
  if (o.refused) return corruption_text(*o.refused) ? "" : "refused with another text: " + *o.refused;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (o.answers[i] == baseline[i]) continue;
    if (o.answers[i].rfind("error: ", 0) == 0 && corruption_text(o.answers[i].substr(7))) continue;
    return queries[i] + " answered " + o.answers[i] + " instead of " + baseline[i];
  }
  return "";
}

// A few tables: a unique integer index, a non-unique text index with a NULL
// key and dead versions (an UPDATE and a DELETE), and an unindexed table
// between them holding the same ids.
std::vector<std::string> small_fixture() {
  return {
      "CREATE TABLE a (id INT, name TEXT)",
      "CREATE UNIQUE INDEX ON a (id)",
      "CREATE TABLE c (id INT, note TEXT)",
      "CREATE TABLE b (k TEXT, v INT)",
      "CREATE INDEX ON b (k)",
      "INSERT INTO a VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four'), (5, 'five')",
      "INSERT INTO c VALUES (1, 'c1'), (2, 'c2'), (3, 'c3')",
      "INSERT INTO b VALUES ('pear', 1), ('apple', 2), ('fig', 3), ('apple', 4), ('pear', 5), ('kiwi', 6)",
      "INSERT INTO b VALUES (NULL, 7), ('apple', 8)",
      "UPDATE b SET v = 40 WHERE v = 4",
      "DELETE FROM a WHERE id = 4",
  };
}

// Every way a statement reads through the two indexes, and reads around them.
std::vector<std::string> small_queries() {
  std::vector<std::string> q = {
      "SELECT id, name FROM a ORDER BY id",
      "SELECT id FROM a ORDER BY id LIMIT 3",
      "SELECT id FROM a ORDER BY id DESC LIMIT 2 OFFSET 1",
      "SELECT name FROM a WHERE id = 2 AND name = 'two'",
      "SELECT * FROM a",
      "SELECT COUNT(*) FROM a",
      "SELECT * FROM b ORDER BY k",
      "SELECT v FROM b ORDER BY k DESC",
      "SELECT v FROM b ORDER BY k LIMIT 2 OFFSET 2",
      "SELECT v FROM b WHERE k > 'fig'",
      "SELECT v FROM b WHERE k <= 'kiwi'",
      "SELECT v FROM b WHERE k >= 'apple' AND v > 2",
      "SELECT * FROM b",
      "SELECT * FROM c ORDER BY id",
  };
  for (int id = 0; id <= 6; ++id) q.push_back("SELECT * FROM a WHERE id = " + std::to_string(id));
  for (const char* k : {"apple", "fig", "kiwi", "pear", "plum"}) q.push_back(std::string("SELECT v FROM b WHERE k = '") + k + "'");
  return q;
}

class IndexDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    image_ = new Image(export_of(small_fixture()));
    queries_ = new std::vector<std::string>(small_queries());
    testing::TempDir d;
    const Outcome o = read_with(Reader::Import, *image_, *queries_, d.sub("x.qodb"));
    ASSERT_FALSE(o.refused);
    baseline_ = new std::vector<std::string>(o.answers);
  }
  static void TearDownTestSuite() {
    delete image_;
    delete queries_;
    delete baseline_;
  }

  // Both readers keep the rule on `damaged` and agree on refusing it.
  void expect_sound(const Image& damaged, const std::string& what) {
    const Outcome imported = read_with(Reader::Import, damaged, *queries_, dir_.sub("d.qodb"));
    const Outcome opened = read_with(Reader::OpenProd, damaged, *queries_, dir_.sub("d.qodb"));
    for (const auto* o : {&imported, &opened}) {
      const std::string broken = broken_rule(*o, *baseline_, *queries_);
      EXPECT_EQ(broken, "") << what << " through " << name_of(o == &imported ? Reader::Import : Reader::OpenProd);
    }
    EXPECT_EQ(imported.refused, opened.refused) << what;
    EXPECT_EQ(imported.answers, opened.answers) << what;
  }

  testing::TempDir dir_;
  static Image* image_;
  static std::vector<std::string>* queries_;
  static std::vector<std::string>* baseline_;
};

Image* IndexDamage::image_ = nullptr;
std::vector<std::string>* IndexDamage::queries_ = nullptr;
std::vector<std::string>* IndexDamage::baseline_ = nullptr;

TEST_F(IndexDamage, NamedDamagesAreRefusedByBothReaders) {
  const auto layout = index_layout(*image_);
  ASSERT_EQ(layout.size(), 2u);
  const StoredIndex& id = layout.at("a.id");
  const StoredIndex& k = layout.at("b.k");
  ASSERT_EQ(id.entries.size(), 5u);  // 1..5, the deleted 4 included
  ASSERT_EQ(k.entries.size(), 5u);   // NULL, apple, fig, kiwi, pear
  const Entry& apple = k.entries[1];
  ASSERT_EQ(apple.locators_at.size(), 4u);  // 2, 4 (and its update), 8
  auto loc = [&](std::size_t at) { return load_u64(*image_, at); };

  // Damage that the index shows by itself refuses the image; damage that
  // only the rows reveal fails the first statement that reads through the
  // index (the probe), and every later one, while the table stays readable.
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
    const char* text;           // a part of the refusal's or the error's text
    const char* probe;          // nullptr: refused at open or import
  };
  const char* misfiled_id = "index on `a`.`id` does not match the table's rows";
  const std::vector<Case> cases = {
      {"key 2 filed at row 3's locator",
       [&](Image& b) { store_u64(b, id.entries[1].locators_at[0], loc(id.entries[2].locators_at[0])); }, misfiled_id,
       "SELECT id FROM a ORDER BY id LIMIT 3"},
      {"key count 0", [&](Image& b) { store_u32(b, id.at, 0); },
       "index: locator count does not match the table's 5 stored records", nullptr},
      {"keys 1 and 2 swapped",
       [&](Image& b) { std::swap(b[id.entries[0].key_at], b[id.entries[1].key_at]); }, "index: keys out of order",
       nullptr},
      {"integer key changed, order kept", [&](Image& b) { b[id.entries[4].key_at] = 9; }, misfiled_id,
       "SELECT * FROM a WHERE id = 5"},
      {"text key changed, order kept", [&](Image& b) { b[k.entries[2].key_at + 1] = 'o'; },  // fig -> fog
       "index on `b`.`k` does not match the table's rows", "SELECT v FROM b WHERE k = 'fig'"},
      {"a locator repeated in a key's list",
       [&](Image& b) { store_u64(b, apple.locators_at[1], loc(apple.locators_at[0])); },
       "index: locators of a key out of order", nullptr},
      {"two locators of a key swapped",
       [&](Image& b) {
         store_u64(b, apple.locators_at[1], loc(apple.locators_at[2]));
         store_u64(b, apple.locators_at[2], loc(apple.locators_at[1]));
       },
       "index: locators of a key out of order", nullptr},
      {"a locator beyond the table's pages",
       [&](Image& b) { store_u64(b, id.entries[0].locators_at[0], 1000u << 16); },
       "index: locator 65536000 outside the table's pages", nullptr},
      // Damage that keeps each key's list ascending and the count right,
      // moving locators between keys: only the rows reveal it.
      {"two keys' locators exchanged",
       [&](Image& b) {
         store_u64(b, k.entries[2].locators_at[0], loc(k.entries[3].locators_at[0]));  // fig <-> kiwi
         store_u64(b, k.entries[3].locators_at[0], loc(k.entries[2].locators_at[0]));
       },
       "index on `b`.`k` does not match the table's rows", "SELECT v FROM b WHERE k = 'fig'"},
      {"a locator filed under two keys",
       [&](Image& b) { store_u64(b, k.entries[2].locators_at[0], loc(apple.locators_at[0])); },
       "index on `b`.`k` does not match the table's rows", "SELECT v FROM b WHERE k = 'apple'"},
      {"a locator at a slot past its page's records",
       [&](Image& b) { store_u64(b, k.entries[3].locators_at[0], loc(k.entries[3].locators_at[0]) | 0x3F); },
       "index on `b`.`k` does not match the table's rows", "SELECT v FROM b WHERE k = 'kiwi'"},
      {"a key's list emptied",
       [&](Image& b) {
         // pear's count 2 -> 0: its two locators become bytes after the last
         // key, which decoding ignores, so two records go unfiled.
         store_u32(b, k.entries[4].count_at, 0);
       },
       "index: locator count does not match the table's 9 stored records", nullptr},
  };
  for (const Case& c : cases) {
    Image damaged = *image_;
    c.damage(damaged);
    std::vector<std::string> queries = *queries_;
    if (c.probe != nullptr) queries.insert(queries.begin(), c.probe);
    for (Reader r : {Reader::Import, Reader::OpenProd}) {
      const Outcome o = read_with(r, damaged, queries, dir_.sub("case.qodb"));
      if (c.probe == nullptr) {
        ASSERT_TRUE(o.refused.has_value()) << c.what << " through " << name_of(r) << " was accepted";
        EXPECT_EQ(o.refused->rfind("data corruption: ", 0), 0u) << c.what << ": " << *o.refused;
        EXPECT_NE(o.refused->find(c.text), std::string::npos) << c.what << ": " << *o.refused;
        continue;
      }
      ASSERT_FALSE(o.refused.has_value()) << c.what << " through " << name_of(r) << ": " << *o.refused;
      EXPECT_EQ(o.answers[0].rfind(std::string("error: data corruption: ") + c.text, 0), 0u)
          << c.what << " through " << name_of(r) << ": " << o.answers[0];
      std::size_t failed = 0;
      for (std::size_t i = 1; i < queries.size(); ++i) {
        if (o.answers[i] == (*baseline_)[i - 1]) continue;
        ++failed;
        EXPECT_NE(o.answers[i].find(c.text), std::string::npos) << c.what << ": " << queries[i] << ": " << o.answers[i];
      }
      EXPECT_GT(failed, 0u) << c.what << ": later reads through the index must fail too";
      EXPECT_EQ(o.answers[5], (*baseline_)[4]) << c.what << ": a table walk is not affected";
    }
  }
}

// `image` with its one stored index replaced by Int keys and their lists,
// written in the order given (a key may occur more than once); the index
// region, the manifest's places for it and the header's manifest offset
// follow the new length.
Image with_int_entries(const Image& image, const std::vector<std::pair<std::int64_t, std::vector<std::uint64_t>>>& entries) {
  Image region(4);
  store_u32(region, 0, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [key, locs] : entries) {
    const std::size_t at = region.size();
    region.resize(at + 1 + 8 + 4 + 8 * locs.size());
    region[at] = 1;  // Int
    store_u64(region, at + 1, static_cast<std::uint64_t>(key));
    store_u32(region, at + 9, static_cast<std::uint32_t>(locs.size()));
    for (std::size_t i = 0; i < locs.size(); ++i) store_u64(region, at + 13 + 8 * i, locs[i]);
  }
  db::Manifest m = manifest_of(image);
  EXPECT_TRUE(m.index_region.has_value());
  if (!m.index_region) return image;
  std::size_t indexes = 0;
  for (auto& t : m.tables) {
    for (auto& d : t.binary_indexes) {
      d.offset = 0;
      d.len = region.size();
      ++indexes;
    }
  }
  EXPECT_EQ(indexes, 1u);
  m.index_region->second = region.size();
  return rebuilt(image, static_cast<std::size_t>(m.index_region->first), region, m);
}

// A key written twice in an image's index has its two lists joined in file
// order: the image answers as the same index with the key written once, and
// the comparison with the rows runs on the joined list. A key below the one
// before it, or a joined list going back, is still refused.
TEST(IndexRepeatedKey, AKeyWrittenTwiceIsJoinedByBothReaders) {
  const std::vector<std::string> queries = {
      "SELECT * FROM t WHERE k = 1", "SELECT v FROM t ORDER BY k", "SELECT v FROM t ORDER BY k DESC LIMIT 1 OFFSET 1",
      "SELECT v FROM t WHERE k = 2", "SELECT COUNT(*) FROM t",
  };
  testing::TempDir dir;
  const std::string path = dir.sub("r.qodb");
  const Image same = export_of({"CREATE TABLE t (k INT, v TEXT)", "CREATE INDEX ON t (k)",
                                "INSERT INTO t VALUES (1, 'a'), (1, 'b')"});
  const auto layout = index_layout(same);
  const Entry& one = layout.at("t.k").entries.at(0);
  ASSERT_EQ(one.locators_at.size(), 2u);
  const std::uint64_t r0 = load_u64(same, one.locators_at[0]);
  const std::uint64_t r1 = load_u64(same, one.locators_at[1]);
  const Outcome expected = read_with(Reader::Import, same, queries, path);
  ASSERT_FALSE(expected.refused);
  ASSERT_EQ(expected.answers[0], R"({"columns":["k","v"],"rows":[[1,"a"],[1,"b"]]})");

  const Image twice = with_int_entries(same, {{1, {r0}}, {1, {r1}}});
  ASSERT_NE(twice.size(), same.size());
  for (Reader r : {Reader::Import, Reader::OpenProd}) {
    const Outcome o = read_with(r, twice, queries, path);
    ASSERT_FALSE(o.refused) << name_of(r) << ": " << *o.refused;
    EXPECT_EQ(o.answers, expected.answers) << name_of(r);
  }
  // Written once again through both readers, the key is one entry.
  {
    QoDb* db = qo_import(twice.data(), twice.size());
    ASSERT_NE(db, nullptr) << error_text();
    std::size_t len = 0;
    std::uint8_t* bytes = qo_export(db, &len);
    ASSERT_NE(bytes, nullptr) << error_text();
    const Image again(bytes, bytes + len);
    qo_bytes_free(bytes, len);
    qo_close(db);
    EXPECT_EQ(index_layout(again).at("t.k").entries.size(), 1u);
  }

  struct Refused {
    const char* what;
    Image image;
    const char* text;
  };
  const std::vector<Refused> refused = {
      {"the joined list going back", with_int_entries(same, {{1, {r1}}, {1, {r0}}}),
       "data corruption: index: locators of a key out of order"},
      {"one record filed twice under the key", with_int_entries(same, {{1, {r0}}, {1, {r0}}}),
       "data corruption: index: locators of a key out of order"},
      {"a key below the one before", with_int_entries(same, {{1, {r0}}, {0, {r1}}}),
       "data corruption: index: keys out of order"},
  };
  for (const Refused& c : refused) {
    for (Reader r : {Reader::Import, Reader::OpenProd}) {
      const Outcome o = read_with(r, c.image, queries, path);
      ASSERT_TRUE(o.refused.has_value()) << c.what << " through " << name_of(r) << " was accepted";
      EXPECT_EQ(*o.refused, c.text) << c.what << " through " << name_of(r);
    }
  }

  // Joined, the list files a record under a key it does not hold: the
  // comparison with the rows finds it at the first read through the index.
  const Image apart = export_of({"CREATE TABLE t (k INT, v TEXT)", "CREATE INDEX ON t (k)",
                                 "INSERT INTO t VALUES (1, 'a'), (2, 'b')"});
  const auto apart_layout = index_layout(apart);
  const std::uint64_t a0 = load_u64(apart, apart_layout.at("t.k").entries.at(0).locators_at.at(0));
  const std::uint64_t a1 = load_u64(apart, apart_layout.at("t.k").entries.at(1).locators_at.at(0));
  const Image misfiled = with_int_entries(apart, {{1, {a0}}, {1, {a1}}});
  for (Reader r : {Reader::Import, Reader::OpenProd}) {
    const Outcome o = read_with(r, misfiled, queries, path);
    ASSERT_FALSE(o.refused) << name_of(r) << ": " << *o.refused;
    EXPECT_EQ(o.answers[0], "error: data corruption: index on `t`.`k` does not match the table's rows: the record at locator " +
                                std::to_string(a1) + " is not filed under the value it holds")
        << name_of(r);
    EXPECT_EQ(o.answers[4], R"({"columns":["count"],"rows":[[2]]})") << name_of(r);
  }
}

// Two indexes of one table, one of them damaged so that only the rows
// reveal it: whichever is read through first, the one comparison with the
// rows refuses every read through the damaged index and proves the other,
// whose reads answer; both readers give the same answers.
TEST(IndexComparison, OnlyTheIndexThatDoesNotMatchIsRefused) {
  const Image image = export_of({"CREATE TABLE t (k INT, v TEXT)", "CREATE INDEX ON t (k)", "CREATE INDEX ON t (v)",
                                 "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')"});
  const auto layout = index_layout(image);
  const auto& k = layout.at("t.k").entries;
  ASSERT_EQ(k.size(), 3u);
  Image damaged = image;
  // Keys 1 and 2 exchange their rows: each list still ascends, the count
  // is right, and each row is filed under a value it does not hold.
  store_u64(damaged, k[0].locators_at.at(0), load_u64(image, k[1].locators_at.at(0)));
  store_u64(damaged, k[1].locators_at.at(0), load_u64(image, k[0].locators_at.at(0)));
  const std::string through_k = "SELECT v FROM t WHERE k = 1";
  const std::string through_v = "SELECT k FROM t WHERE v = 'two'";
  const std::string ordered_v = "SELECT k FROM t ORDER BY v";
  const std::string walked = "SELECT k, v FROM t";
  const std::string refused_k = "error: data corruption: index on `t`.`k` does not match the table's rows: ";
  testing::TempDir dir;
  for (const bool k_first : {true, false}) {
    SCOPED_TRACE(k_first ? "k read first" : "v read first");
    std::vector<std::string> queries = {through_k, through_v, ordered_v, through_k, walked};
    if (!k_first) std::swap(queries[0], queries[1]);
    std::vector<std::vector<std::string>> seen;
    for (Reader r : {Reader::Import, Reader::OpenProd}) {
      const Outcome o = read_with(r, damaged, queries, dir.sub("two.qodb"));
      ASSERT_FALSE(o.refused) << name_of(r) << ": " << *o.refused;
      for (std::size_t i = 0; i < queries.size(); ++i) {
        if (queries[i] == through_k) {
          EXPECT_EQ(o.answers[i].rfind(refused_k, 0), 0u) << name_of(r) << ": " << queries[i] << ": " << o.answers[i];
        } else {
          EXPECT_EQ(o.answers[i].find("error"), std::string::npos) << name_of(r) << ": " << queries[i] << ": " << o.answers[i];
        }
      }
      seen.push_back(o.answers);
    }
    EXPECT_EQ(seen[0], seen[1]);
    const std::vector<std::string>& a = seen[0];
    const std::size_t v_at = k_first ? 1 : 0;
    EXPECT_EQ(a[v_at], R"({"columns":["k"],"rows":[[2]]})");
    EXPECT_EQ(a[2], R"({"columns":["k"],"rows":[[1],[3],[2]]})");
    EXPECT_EQ(a[4], R"({"columns":["k","v"],"rows":[[1,"one"],[2,"two"],[3,"three"]]})");
  }
}

// `image` with its one stored index given in the manifest as the pairs
// `pairs_json` (compact JSON, written as it stands: keys in any order, a key
// more than once) instead of in the index region.
Image with_pairs_text(const Image& image, const std::string& pairs_json) {
  const std::string placeholder = R"([[{"Text":"@pairs@"},[]]])";
  Image out = with_indexes_as_pairs(image, [](const std::string&, const std::string&) {
    storage::SecondaryIndex ix;
    ix.append_pair(Value::text("@pairs@"), {});
    return ix;
  });
  // The manifest runs to the end of the image: the pairs are replaced in
  // place and nothing else moves.
  const std::string text(out.begin(), out.end());
  const std::size_t at = text.rfind(placeholder);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return out;
  Image edited(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(at));
  edited.insert(edited.end(), pairs_json.begin(), pairs_json.end());
  edited.insert(edited.end(), out.begin() + static_cast<std::ptrdiff_t>(at + placeholder.size()), out.end());
  return edited;
}

// Int keys and their lists in the pairs form, in the order given.
std::string int_pairs(const std::vector<std::pair<std::int64_t, std::vector<std::uint64_t>>>& pairs) {
  std::string out = "[";
  for (const auto& [key, locs] : pairs) {
    if (out.size() > 1) out += ",";
    out += "[{\"Int\":" + std::to_string(key) + "},[";
    for (std::size_t i = 0; i < locs.size(); ++i) out += (i == 0 ? "" : ",") + std::to_string(locs[i]);
    out += "]]";
  }
  return out + "]";
}

// The answers of an imported image after BEGIN, an INSERT and ROLLBACK (its
// snapshot writes every index out as an index region and reads it back),
// and of the image its export gives, imported again.
std::vector<std::string> after_rollback_and_export(const Image& image, const std::vector<std::string>& queries) {
  QoDb* db = qo_import(image.data(), image.size());
  if (db == nullptr) return {"import: " + error_text()};
  std::vector<std::string> out;
  for (const char* sql : {"BEGIN", "INSERT INTO t VALUES (1, 'new')", "ROLLBACK"}) {
    if (!run_sql(db, sql)) out.push_back(std::string(sql) + ": " + error_text());
  }
  if (qo_in_transaction(db) != 0) out.push_back("still in a transaction");
  std::size_t len = 0;
  std::uint8_t* bytes = qo_export(db, &len);
  if (bytes == nullptr) out.push_back("export: " + error_text());
  const Image exported = bytes != nullptr ? Image(bytes, bytes + len) : Image();
  qo_bytes_free(bytes, len);
  Outcome rolled_back = query_all(db, queries);
  out.insert(out.end(), rolled_back.answers.begin(), rolled_back.answers.end());
  Outcome again = query_all(qo_import(exported.data(), exported.size()), queries);
  if (again.refused) out.push_back("import of the export: " + *again.refused);
  out.insert(out.end(), again.answers.begin(), again.answers.end());
  return out;
}

// An image's manifest may give an index as pairs rather than in the index
// region. Both readers hold such pairs to the region's layout at the open
// (so that an image they accept is one its own snapshot and export write
// and read back), and compare them with the rows before the first read
// through them, so pairs never answer wrongly.
TEST(IndexAsPairsInAnImage, AreHeldToTheRegionsLayoutAndComparedWithTheRows) {
  const std::vector<std::string> queries = {"SELECT v FROM t WHERE k = 1", "SELECT v FROM t ORDER BY k",
                                            "SELECT COUNT(*) FROM t"};
  testing::TempDir dir;
  const std::string path = dir.sub("p.qodb");
  const Image image = export_of({"CREATE TABLE t (k INT, v TEXT)", "CREATE INDEX ON t (k)",
                                 "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (1, 'c')"});
  const auto layout = index_layout(image);
  const auto& entries = layout.at("t.k").entries;
  ASSERT_EQ(entries.size(), 2u);
  const std::uint64_t a = load_u64(image, entries[0].locators_at.at(0));
  const std::uint64_t c = load_u64(image, entries[0].locators_at.at(1));
  const std::uint64_t b = load_u64(image, entries[1].locators_at.at(0));
  ASSERT_EQ(a >> 16, c >> 16);
  const Outcome expected = read_with(Reader::Import, image, queries, path);
  ASSERT_FALSE(expected.refused);
  ASSERT_EQ(expected.answers[0], R"({"columns":["v"],"rows":[["a"],["c"]]})");
  std::vector<std::string> twice = expected.answers;
  twice.insert(twice.end(), expected.answers.begin(), expected.answers.end());

  struct Case {
    const char* what;
    std::string pairs;
    const char* refusal;  // nullptr: accepted at the open
  };
  const std::string count = "data corruption: index: locator count does not match the table's 3 stored records";
  const std::uint64_t past = b + (std::uint64_t{5} << 16);
  const std::string outside = fmt::format("data corruption: index: locator {} outside the table's pages", past);
  const std::vector<Case> cases = {
      {"the region's pairs", int_pairs({{1, {a, c}}, {2, {b}}}), nullptr},
      {"a key written twice at once", int_pairs({{1, {a}}, {1, {c}}, {2, {b}}}), nullptr},
      {"one locator too many", int_pairs({{1, {a, c}}, {2, {b, c + 1}}}), count.c_str()},
      {"a row left out", int_pairs({{1, {a}}, {2, {b}}}), count.c_str()},
      {"keys out of order", int_pairs({{2, {b}}, {1, {a, c}}}), "data corruption: index: keys out of order"},
      {"a key met again after another", int_pairs({{1, {a}}, {2, {b}}, {1, {c}}}),
       "data corruption: index: keys out of order"},
      {"a joined list going back", int_pairs({{1, {c}}, {1, {a}}, {2, {b}}}),
       "data corruption: index: locators of a key out of order"},
      {"a locator past the table's pages", int_pairs({{1, {a, c}}, {2, {past}}}), outside.c_str()},
      // Laid out as an insertion builds, but not over these rows.
      {"a row under a key it does not hold", int_pairs({{1, {a, b}}, {2, {c}}}), nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Image pairs = with_pairs_text(image, k.pairs);
    const bool misfiled = std::string(k.what) == "a row under a key it does not hold";
    for (Reader r : {Reader::Import, Reader::OpenProd}) {
      const Outcome o = read_with(r, pairs, queries, path);
      if (k.refusal != nullptr) {
        ASSERT_TRUE(o.refused.has_value()) << name_of(r) << " accepted it";
        EXPECT_EQ(*o.refused, k.refusal) << name_of(r);
        continue;
      }
      ASSERT_FALSE(o.refused) << name_of(r) << ": " << *o.refused;
      if (!misfiled) {
        EXPECT_EQ(o.answers, expected.answers) << name_of(r);
        continue;
      }
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(o.answers[i].rfind("error: data corruption: index on `t`.`k` does not match the table's rows", 0),
                  0u)
            << name_of(r) << ": " << queries[i] << ": " << o.answers[i];
      }
      EXPECT_EQ(o.answers[2], expected.answers[2]) << "a table walk is not affected";
    }
    if (k.refusal == nullptr && !misfiled) {
      EXPECT_EQ(after_rollback_and_export(pairs, queries), twice);
    }
  }
}

// Every single-byte damage of the index region: the rule holds for each.
// CI tries ten values per byte (each bit flipped, 0x00, 0xFF);
// QO_FULL_SWEEP=1 tries all 255.
TEST_F(IndexDamage, EverySingleByteDamageOfTheIndexRegion) {
  const std::size_t manifest_at = static_cast<std::size_t>(load_u64(*image_, 8));
  auto m = db::parse_manifest(std::string_view(reinterpret_cast<const char*>(image_->data()) + manifest_at,
                                               image_->size() - manifest_at));
  ASSERT_TRUE(m.ok() && m->index_region.has_value());
  const auto [begin, length] = *m->index_region;
  std::size_t cases = 0;
  std::size_t refused = 0;
  for (std::size_t at = begin; at < begin + length; ++at) {
    const std::uint8_t original = (*image_)[at];
    std::vector<std::uint8_t> values;
    if (full_sweep()) {
      for (int v = 0; v < 256; ++v) values.push_back(static_cast<std::uint8_t>(v));
    } else {
      for (int bit = 0; bit < 8; ++bit) values.push_back(static_cast<std::uint8_t>(original ^ (1u << bit)));
      values.push_back(0x00);
      values.push_back(0xFF);
    }
    for (std::uint8_t v : values) {
      if (v == original) continue;
      Image damaged = *image_;
      damaged[at] = v;
      ++cases;
      const Outcome o = read_with(Reader::Import, damaged, *queries_, dir_.sub("s.qodb"));
      if (o.refused) ++refused;
      const std::string broken = broken_rule(o, *baseline_, *queries_);
      ASSERT_EQ(broken, "") << "byte " << at << " set to " << int{v} << " through qo_import";
      const Outcome f = read_with(Reader::OpenProd, damaged, *queries_, dir_.sub("s.qodb"));
      ASSERT_EQ(broken_rule(f, *baseline_, *queries_), "") << "byte " << at << " set to " << int{v}
                                                           << " through qo_open_prod";
      ASSERT_EQ(o.refused, f.refused) << "byte " << at << " set to " << int{v};
      ASSERT_EQ(o.answers, f.answers) << "byte " << at << " set to " << int{v};
    }
  }
  std::printf("index region of %llu bytes: %zu damages, %zu refused\n", static_cast<unsigned long long>(length),
              cases, refused);
}

// Valid histories must not be mistaken for damage: dead versions, updates
// that move a row to another key, failed and rolled-back statements, an
// index made after its rows, NULL, Int and Decimal keys side by side, texts
// kept in the blob store, chains of several pages interleaved with another
// table's, and an image exported again after an import and after an open.
TEST_F(IndexDamage, ImagesOfVariedHistoriesLoadAndAnswerAlike) {
  std::vector<std::string> sql = {
      "CREATE TABLE p (id INT PRIMARY KEY, tag TEXT, amount DECIMAL)",
      "CREATE TABLE q (id INT, tag TEXT)",
  };
  for (int i = 0; i < 300; ++i) {
    const std::string tag = i % 11 == 0 ? long_text(i % 4) : "tag" + std::to_string(i % 9);
    sql.push_back("INSERT INTO p VALUES (" + std::to_string(i) + ", '" + tag + "', " + std::to_string(i % 5) +
                  (i % 2 == 0 ? ".5)" : ")"));
    if (i % 3 == 0) sql.push_back("INSERT INTO q VALUES (" + std::to_string(i) + ", '" + tag + "')");
  }
  sql.insert(sql.end(), {
                            "CREATE INDEX ON p (tag)",
                            "CREATE INDEX ON p (amount)",
                            "CREATE INDEX ON q (id)",
                            "UPDATE p SET tag = 'moved' WHERE id < 40",
                            "DELETE FROM p WHERE amount = 2",
                            "INSERT INTO q VALUES (NULL, 'none'), (7, 'seven')",
                            "BEGIN",
                            "INSERT INTO p VALUES (1000, 'rolled back', 1)",
                            "ROLLBACK",
                        });
  Image image = export_of(sql);
  // A statement that fails half way (the second row breaks the key).
  {
    QoDb* db = qo_import(image.data(), image.size());
    ASSERT_NE(db, nullptr) << qo_last_error();
    EXPECT_FALSE(run_sql(db, "INSERT INTO p VALUES (500, 'x', 1), (5, 'dup', 1)"));
    EXPECT_TRUE(run_sql(db, "INSERT INTO p VALUES (501, 'after', 3)"));
    std::size_t len = 0;
    std::uint8_t* bytes = qo_export(db, &len);
    ASSERT_NE(bytes, nullptr);
    image.assign(bytes, bytes + len);
    qo_bytes_free(bytes, len);
    qo_close(db);
  }
  const std::vector<std::string> queries = {
      "SELECT id FROM p WHERE tag = 'moved'", "SELECT id FROM p WHERE amount = 1",
      "SELECT id FROM p WHERE amount = 1.5",  "SELECT id, tag FROM p ORDER BY tag DESC LIMIT 5 OFFSET 3",
      "SELECT id FROM p WHERE tag > 'tag7'",  "SELECT * FROM q ORDER BY id",
      "SELECT id FROM p WHERE tag = '" + long_text(0) + "'",
      "SELECT COUNT(*) FROM p",
  };
  std::vector<std::string> expected;
  for (Reader r : {Reader::Import, Reader::OpenProd}) {
    const Outcome o = read_with(r, image, queries, dir_.sub("v.qodb"));
    ASSERT_FALSE(o.refused) << name_of(r) << ": " << *o.refused;
    for (const auto& a : o.answers) EXPECT_EQ(a.rfind("error: ", 0), std::string::npos) << a;
    if (expected.empty()) expected = o.answers;
    EXPECT_EQ(o.answers, expected) << name_of(r);
  }
  // An opened image with an index made there, exported again.
  const std::string path = dir_.sub("open.qodb");
  read_with(Reader::OpenProd, image, {}, path);
  QoDb* opened = qo_open_prod(path.c_str());
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(run_sql(opened, "CREATE INDEX ON q (tag)"));
  std::size_t len = 0;
  std::uint8_t* bytes = qo_export(opened, &len);
  ASSERT_NE(bytes, nullptr);
  const Image again(bytes, bytes + len);
  qo_bytes_free(bytes, len);
  qo_close(opened);
  const Outcome o = read_with(Reader::Import, again, queries, dir_.sub("w.qodb"));
  ASSERT_FALSE(o.refused) << *o.refused;
  EXPECT_EQ(o.answers, expected);
}

// A locator moved to a row of another table that holds the same key: the
// row itself holds the key it is filed under; only comparing the whole
// index with the table's records finds the damage.
TEST_F(IndexDamage, ALocatorAtAnotherTablesRowWithTheSameKey) {
  // r's chain runs over two pages with s's page between them.
  std::vector<std::string> sql = {"CREATE TABLE r (id INT, pad TEXT)", "CREATE INDEX ON r (id)",
                                  "CREATE TABLE s (id INT, pad TEXT)"};
  for (int i = 0; i < 80; ++i) sql.push_back("INSERT INTO r VALUES (" + std::to_string(i) + ", 'sixteen bytes...')");
  for (int i = 0; i < 5; ++i) sql.push_back("INSERT INTO s VALUES (" + std::to_string(i) + ", 'other table')");
  for (int i = 80; i < 160; ++i) sql.push_back("INSERT INTO r VALUES (" + std::to_string(i) + ", 'sixteen bytes...')");
  Image image = export_of(sql);
  const auto layout = index_layout(image);
  const StoredIndex& ix = layout.at("r.id");
  // s's page lies inside r's chain; its slot 3 holds s's id 3.
  const std::size_t manifest_at = static_cast<std::size_t>(load_u64(image, 8));
  auto m = db::parse_manifest(
      std::string_view(reinterpret_cast<const char*>(image.data()) + manifest_at, image.size() - manifest_at));
  ASSERT_TRUE(m.ok());
  std::uint64_t s_page = 0;
  for (const auto& t : m->tables) {
    if (t.name == "s") s_page = t.first_page.value();
  }
  ASSERT_GT(s_page, 0u);
  ASSERT_GT(load_u64(image, ix.entries.back().locators_at[0]) >> 16, s_page) << "s's page must lie inside r's chain";
  Image damaged = image;
  store_u64(damaged, ix.entries[3].locators_at[0], (s_page << 16) | 3);
  for (Reader r : {Reader::Import, Reader::OpenProd}) {
    const Outcome o = read_with(r, damaged, {"SELECT pad FROM r WHERE id = 3", "SELECT COUNT(*) FROM r"},
                                dir_.sub("o.qodb"));
    ASSERT_FALSE(o.refused.has_value()) << *o.refused;
    EXPECT_EQ(o.answers[0].rfind("error: data corruption: index on `r`.`id` does not match the table's rows", 0), 0u)
        << name_of(r) << " answered " << o.answers[0];
    EXPECT_EQ(o.answers[1], R"({"columns":["count"],"rows":[[160]]})");
  }
}

// A workspace's manifest is taken as it lies: its index pairs are never
// compared with the rows. A record read through such an index must hold the
// key it was found under, on each path a statement reads an index by (a
// point lookup, a text range, an ordered scan through the rows it returns
// and through those its OFFSET skips, an UPDATE's match).
TEST(IndexDamageInWorkspace, ARecordReadThroughHandEditedPairsMustHoldItsKey) {
  testing::TempDir dir;
  const std::string root = dir.sub("ws");
  {
    auto db = db::Database::open_dev(root);
    ASSERT_TRUE(db.ok()) << db.error().display();
    for (const auto& sql : small_fixture()) ASSERT_TRUE(db::query_with(*db, sql, {}).ok()) << sql;
  }
  // Edit the manifest's pairs by hand: key 2 also files row 3, and a key
  // "zebra" files the row of "fig".
  const std::string manifest_path = fs::join(root, "qo_manifest.json");
  RowLocator row3 = 0;
  RowLocator fig = 0;
  {
    std::ifstream in(manifest_path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto m = db::parse_manifest(text);
    ASSERT_TRUE(m.ok()) << m.error().display();
    for (auto& t : m->tables) {
      for (auto& ix : t.indexes) {
        if (t.name == "a" && ix.column == "id") {
          row3 = ix.pairs.get(Value::integer(3))[0];
          ix.pairs.insert(Value::integer(2), row3);
        } else if (t.name == "b" && ix.column == "k") {
          fig = ix.pairs.get(Value::text("fig"))[0];
          ix.pairs.insert(Value::text("zebra"), fig);
        }
      }
    }
    ASSERT_NE(row3, 0u);
    ASSERT_NE(fig, 0u);
    std::ofstream out(manifest_path, std::ios::binary | std::ios::trunc);
    out << db::manifest_to_json(*m, db::ManifestStyle::Pretty);
  }
  auto db = db::Database::open_dev(root);
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_EQ(db->tables.at("a").indexes.at("id").row_trust(), storage::SecondaryIndex::RowTrust::KeysPerRecord);
  const std::string misfiled_row3 = "data corruption: index on `id` files the record at locator " +
                                    std::to_string(row3) + " under a key the record does not hold";
  for (const char* q : {"SELECT name FROM a WHERE id = 2", "SELECT id FROM a ORDER BY id",
                        "SELECT id FROM a ORDER BY id LIMIT 1 OFFSET 2", "SELECT id FROM a ORDER BY id LIMIT 1 OFFSET 3",
                        "UPDATE a SET name = 'x' WHERE id = 2"}) {
    auto r = db::query_with(*db, q, {});
    ASSERT_FALSE(r.ok()) << q;
    EXPECT_EQ(r.error().display(), misfiled_row3) << q;
  }
  auto r = db::query_with(*db, "SELECT v FROM b WHERE k > 'pear'", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "data corruption: index on `k` files the record at locator " + std::to_string(fig) +
                                     " under a key the record does not hold");
  // Reads that meet no misfiled record answer.
  auto pear = db::query_with(*db, "SELECT v FROM b WHERE k = 'pear'", {});
  ASSERT_TRUE(pear.ok()) << pear.error().display();
  EXPECT_EQ(pear->if_rows()->rows, (std::vector<db::Row>{{Value::integer(1)}, {Value::integer(5)}}));
  auto first = db::query_with(*db, "SELECT id FROM a ORDER BY id LIMIT 2", {});
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->if_rows()->rows, (std::vector<db::Row>{{Value::integer(1)}, {Value::integer(2)}}));
}

// A workspace whose pairs were edited by hand: the pairs are still taken
// without a comparison with the rows, but they never give a row twice or a
// row of another table. The table a (indexed on id and on name) has its
// chain run over pages of the table b, of a table d dropped since, and over
// a page id handed out and never written (the successor of a full page whose
// hand-over failed); b also has a page below a's first one. Every table's
// rows look alike: id i, name "n{i:03}".
class HandEditedPairs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("ws");
    QoDb* db = qo_open_dev(root_.c_str());
    ASSERT_NE(db, nullptr) << error_text();
    auto fill = [&](const char* table, int from, int to) {
      for (int i = from; i < to; ++i) {
        ASSERT_TRUE(run_sql(db, fmt::format("INSERT INTO {} VALUES ({}, 'n{:03}')", table, i, i))) << error_text();
      }
    };
    for (const char* t : {"a", "b", "d"}) ASSERT_TRUE(run_sql(db, fmt::format("CREATE TABLE {} (id INT, name TEXT)", t)));
    for (const char* sql : {"CREATE INDEX ON a (id)", "CREATE INDEX ON a (name)", "CREATE INDEX ON b (id)",
                            "CREATE INDEX ON d (id)"}) {
      ASSERT_TRUE(run_sql(db, sql)) << sql;
    }
    fill("b", 0, 40);
    fill("a", 0, 100);
    fill("b", 40, 140);
    fill("d", 0, 100);
    fill("a", 100, 160);
    const storage::SecondaryIndex d_pairs = stored_pairs("d", "id");
    ASSERT_TRUE(run_sql(db, "DROP TABLE d"));
    qo_close(db);
    // A page id handed out and never written (a workspace written before
    // failed statements gave their page ids back may hold one, left by a
    // full tail page whose hand-over failed): a's chain goes on past it.
    {
      auto ws = db::Database::open_dev(root_);
      ASSERT_TRUE(ws.ok()) << ws.error().display();
      ASSERT_TRUE(ws->page_cache.alloc_page().ok());
      for (int i = 160; i < 300; ++i) {
        auto r = qo::testing::sql(*ws, fmt::format("INSERT INTO a VALUES ({0}, 'n{0:03}')", i));
        ASSERT_TRUE(r.ok()) << r.error().display();
      }
    }
    db = qo_open_dev(root_.c_str());
    ASSERT_NE(db, nullptr) << error_text();
    baseline_ = answers(db, kUntouched);
    clock_ = qo_current_tx(db);
    qo_close(db);

    manifest_ = read_bytes(fs::join(root_, "qo_manifest.json"));
    chunk_ = read_bytes(fs::join(root_, "chunks/chunk_00000.qod"));
    const db::Manifest m = stored();
    for (const auto& t : m.tables) {
      if (t.name == "a") a_pages_ = {*t.first_page, *t.tail_id};
    }
    // The key: the first id whose row in b lies inside a's pages (d's all
    // do), so that a, b and d each hold a row with it.
    const storage::SecondaryIndex a_pairs = stored_pairs("a", "id");
    const storage::SecondaryIndex b_pairs = stored_pairs("b", "id");
    for (std::int64_t k = 0; k < 100 && key_ < 0; ++k) {
      if (locator_page(b_pairs.get(Value::integer(k)).front()) > a_pages_.first) key_ = k;
    }
    ASSERT_GE(key_, 0);
    a_key_ = a_pairs.get(Value::integer(key_)).front();
    a_next_ = a_pairs.get(Value::integer(key_ + 1)).front();
    b_low_ = b_pairs.get(Value::integer(0)).front();
    b_key_ = b_pairs.get(Value::integer(key_)).front();
    d_key_ = d_pairs.get(Value::integer(key_)).front();
    // The never written page: an id inside a's pages on no table's chain,
    // live or dropped.
    unused_ = (static_cast<RowLocator>(unused_page(d_pairs)) << 16);
    ASSERT_LT(locator_page(b_low_), a_pages_.first);
    for (const RowLocator inside : {b_key_, d_key_, unused_}) {
      ASSERT_GT(locator_page(inside), a_pages_.first);
      ASSERT_LT(locator_page(inside), a_pages_.second);
    }
  }

  std::string key_name() const { return fmt::format("n{:03}", key_); }
  // The key's list in a's indexes with `stray` added, ascending as the load
  // requires.
  std::vector<RowLocator> with(RowLocator stray) const {
    return stray < a_key_ ? std::vector<RowLocator>{stray, a_key_} : std::vector<RowLocator>{a_key_, stray};
  }

  static constexpr std::array<const char*, 4> kUntouched = {"SELECT * FROM a", "SELECT * FROM b",
                                                            "SELECT COUNT(*) FROM a", "SELECT name FROM a WHERE id = 250"};

  static Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void write_bytes(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  db::Manifest stored() const {
    const Bytes text = read_bytes(fs::join(root_, "qo_manifest.json"));
    auto m = db::parse_manifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    EXPECT_TRUE(m.ok()) << m.error().display();
    return m.ok() ? std::move(m).value() : db::Manifest{};
  }
  storage::SecondaryIndex stored_pairs(const std::string& table, const std::string& column) const {
    for (const auto& t : stored().tables) {
      for (const auto& ix : t.indexes) {
        if (t.name == table && ix.column == column) return ix.pairs;
      }
    }
    ADD_FAILURE() << "no pairs for " << table << "." << column;
    return {};
  }
  // The page inside a's range on no chain of the workspace and not d's.
  std::uint64_t unused_page(const storage::SecondaryIndex& dropped) const {
    std::set<std::uint64_t> used;
    for (const auto& [key, locs] : dropped.map()) {
      for (const RowLocator l : locs) used.insert(locator_page(l));
    }
    for (const auto& t : stored().tables) {
      for (const auto& ix : t.indexes) {
        for (const auto& [key, locs] : ix.pairs.map()) {
          for (const RowLocator l : locs) used.insert(locator_page(l));
        }
      }
    }
    for (std::uint64_t p = a_pages_.first; p <= a_pages_.second; ++p) {
      if (!used.contains(p)) return p;
    }
    ADD_FAILURE() << "no unused page";
    return 0;
  }

  // The workspace's manifest with a's id and name pairs edited: the key and
  // its name list `id_list` and `name_list`.
  void edit_pairs(const std::vector<RowLocator>& id_list, const std::vector<RowLocator>& name_list) {
    db::Manifest m = stored();
    for (auto& t : m.tables) {
      for (auto& ix : t.indexes) {
        if (t.name != "a") continue;
        const bool by_id = ix.column == "id";
        const Value key = by_id ? Value::integer(key_) : Value::text(key_name());
        storage::IndexPairs pairs = ix.pairs.to_pairs();
        for (auto& [k, locs] : pairs) {
          if (k == key) locs = by_id ? id_list : name_list;
        }
        ix.pairs = storage::SecondaryIndex::from_pairs(std::move(pairs));
      }
    }
    const std::string text = db::manifest_to_json(m, db::ManifestStyle::Pretty);
    write_bytes(fs::join(root_, "qo_manifest.json"), Bytes(text.begin(), text.end()));
    manifest_ = read_bytes(fs::join(root_, "qo_manifest.json"));
  }

  static std::vector<std::string> answers(QoDb* db, std::span<const char* const> queries) {
    std::vector<std::string> out;
    for (const char* q : queries) {
      char* r = qo_query(db, q);
      out.push_back(r != nullptr ? std::string(r) : "error: " + error_text());
      qo_string_free(r);
    }
    return out;
  }

  testing::TempDir dir_;
  std::string root_;
  Bytes manifest_;
  Bytes chunk_;
  std::vector<std::string> baseline_;
  std::uint64_t clock_ = 0;
  std::pair<std::uint64_t, std::uint64_t> a_pages_;
  std::int64_t key_ = -1;
  RowLocator a_key_ = 0, a_next_ = 0, b_low_ = 0, b_key_ = 0, d_key_ = 0, unused_ = 0;
};

// A list that repeats a record or does not ascend, or a locator outside the
// table's page range, refuses the workspace at its open.
TEST_F(HandEditedPairs, ALayoutNoInsertionBuildsIsRefusedAtOpen) {
  struct Case {
    const char* what;
    std::vector<RowLocator> ids;
    std::string refusal;
  };
  const std::uint64_t beyond = (a_pages_.second + 1) << 16;
  const std::vector<Case> cases = {
      {"a record listed twice", {a_key_, a_key_}, "data corruption: index: locators of a key out of order"},
      {"a list going back", {a_next_, a_key_}, "data corruption: index: locators of a key out of order"},
      {"another table's record below the table's pages", {b_low_, a_key_},
       fmt::format("data corruption: index: locator {} outside the table's pages", b_low_)},
      {"a locator past the table's last page", {a_key_, beyond},
       fmt::format("data corruption: index: locator {} outside the table's pages", beyond)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    edit_pairs(c.ids, {a_key_});
    QoDb* db = qo_open_dev(root_.c_str());
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(error_text(), c.refusal);
    qo_close(db);
    EXPECT_TRUE(read_bytes(fs::join(root_, "qo_manifest.json")) == manifest_) << "manifest written";
  }
}

// A locator inside the table's page range that names a record of another
// table, of a dropped table or a page never written holds the key it is
// filed under (or no record at all): every read that meets it is refused
// before it reads the record, so no statement answers with that row or
// changes anything through it.
TEST_F(HandEditedPairs, ARecordOffTheTablesChainIsRefusedWhenReadThrough) {
  struct Statement {
    std::string sql;
    const char* column;  // the index read through
  };
  const std::string k = std::to_string(key_);
  const std::string below = fmt::format("n{:03}", key_ - 5);
  const Statement statements[] = {
      {"SELECT * FROM a WHERE id = " + k, "id"},
      {"SELECT id FROM a ORDER BY id", "id"},
      {"SELECT id FROM a ORDER BY id DESC LIMIT 1 OFFSET 295", "id"},
      {"SELECT id FROM a WHERE name > '" + below + "'", "name"},
      {"DELETE FROM a WHERE id = " + k, "id"},
      {"DELETE FROM a WHERE name > '" + below + "'", "name"},
      {"UPDATE a SET name = 'changed' WHERE id = " + k, "id"},
      {"UPDATE a SET name = 'changed' WHERE name > '" + below + "'", "name"},
  };
  const std::pair<const char*, RowLocator> foreign[] = {
      {"a record of another table", b_key_}, {"a record of a dropped table", d_key_}, {"a page never written", unused_}};
  for (const auto& [what, stray] : foreign) {
    SCOPED_TRACE(what);
    edit_pairs(with(stray), with(stray));
    QoDb* db = qo_open_dev(root_.c_str());
    ASSERT_NE(db, nullptr) << error_text();
    for (const Statement& s : statements) {
      char* r = qo_query(db, s.sql.c_str());
      EXPECT_EQ(r, nullptr) << s.sql << " answered " << r;
      qo_string_free(r);
      EXPECT_EQ(error_text(), fmt::format("data corruption: index on `{}` files the record at locator {} outside "
                                          "the table's pages",
                                          s.column, stray))
          << s.sql;
    }
    EXPECT_EQ(answers(db, kUntouched), baseline_);
    EXPECT_EQ(qo_current_tx(db), clock_);
    qo_close(db);
    EXPECT_TRUE(read_bytes(fs::join(root_, "qo_manifest.json")) == manifest_) << "manifest written";
    EXPECT_TRUE(read_bytes(fs::join(root_, "chunks/chunk_00000.qod")) == chunk_) << "chunk file written";
    QoDb* again = qo_open_dev(root_.c_str());
    ASSERT_NE(again, nullptr) << error_text();
    EXPECT_EQ(answers(again, kUntouched), baseline_);
    qo_close(again);
  }
}

// A locator on one of the table's own pages but past that page's records
// (a slot at or beyond its slot count; on a page read through the cache or
// on the table's last page, which the handle holds) names no record: every
// read that meets it is refused as the index's damage, before anything
// changes.
TEST_F(HandEditedPairs, ALocatorPastItsPagesRecordsIsRefusedWhenReadThrough) {
  const std::string k = std::to_string(key_);
  const std::string below = fmt::format("n{:03}", key_ - 5);
  const std::pair<std::string, const char*> statements[] = {
      {"SELECT * FROM a WHERE id = " + k, "id"},
      {"SELECT id FROM a ORDER BY id", "id"},
      {"SELECT id FROM a ORDER BY id DESC LIMIT 1 OFFSET 295", "id"},
      {"SELECT id FROM a WHERE name > '" + below + "'", "name"},
      {"DELETE FROM a WHERE id = " + k, "id"},
      {"UPDATE a SET name = 'changed' WHERE name > '" + below + "'", "name"},
  };
  const std::uint64_t page = locator_page(a_key_);
  const std::uint16_t slots = le::load_u16(chunk_.data() + page * 4096 + 9);
  const std::uint64_t tail = a_pages_.second;
  const std::pair<const char*, RowLocator> strays[] = {
      {"slot 1000", (page << 16) | 1000},
      {"the first slot past the records", (page << 16) | slots},
      {"a slot past the records of the last page", (tail << 16) | 1000},
  };
  for (const auto& [what, stray] : strays) {
    SCOPED_TRACE(what);
    edit_pairs(with(stray), with(stray));
    QoDb* db = qo_open_dev(root_.c_str());
    ASSERT_NE(db, nullptr) << error_text();
    for (const auto& [sql, column] : statements) {
      char* r = qo_query(db, sql.c_str());
      EXPECT_EQ(r, nullptr) << sql << " answered " << r;
      qo_string_free(r);
      EXPECT_EQ(error_text(), fmt::format("data corruption: index on `{}` files the record at locator {} past the "
                                          "records of its page",
                                          column, stray))
          << sql;
    }
    EXPECT_EQ(answers(db, kUntouched), baseline_);
    EXPECT_EQ(qo_current_tx(db), clock_);
    qo_close(db);
    EXPECT_TRUE(read_bytes(fs::join(root_, "chunks/chunk_00000.qod")) == chunk_) << "chunk file written";
  }
}

// Pairs as the workspace wrote them: each read through an index answers as
// a walk of the table does (an OR of the same condition twice walks it).
TEST_F(HandEditedPairs, UneditedPairsAnswerAsAWalkDoes) {
  QoDb* db = qo_open_dev(root_.c_str());
  ASSERT_NE(db, nullptr) << error_text();
  const std::pair<const char*, const char*> reads[] = {
      {"SELECT * FROM a WHERE id = 57", "SELECT * FROM a WHERE id = 57 OR id = 57"},
      {"SELECT * FROM a WHERE id = 250", "SELECT * FROM a WHERE id = 250 OR id = 250"},
      {"SELECT id FROM a WHERE name > 'n290'", "SELECT id FROM a WHERE name > 'n290' OR name > 'n290'"},
      {"SELECT id FROM a WHERE name <= 'n003'", "SELECT id FROM a WHERE name <= 'n003' OR name <= 'n003'"},
      {"SELECT id FROM a ORDER BY id DESC LIMIT 3 OFFSET 7", "SELECT id FROM a WHERE id >= 0 ORDER BY id DESC LIMIT 3 OFFSET 7"},
  };
  for (const auto& [indexed, walked] : reads) {
    const std::vector<std::string> got = answers(db, std::array<const char*, 2>{indexed, walked});
    EXPECT_EQ(got[0].rfind("{\"columns\"", 0), 0u) << indexed << ": " << got[0];
    EXPECT_EQ(got[0], got[1]) << indexed;
  }
  EXPECT_EQ(answers(db, std::array<const char*, 1>{"SELECT id FROM a ORDER BY id DESC LIMIT 3 OFFSET 7"})[0],
            R"({"columns":["id"],"rows":[[292],[291],[290]]})");
  EXPECT_EQ(answers(db, kUntouched), baseline_);
  qo_close(db);
}

// A rolled-back transaction of an in-memory database restores the image its
// BEGIN made of the database: that image's indexes are the process's own and
// are not compared with the rows again, while an index still owing its
// comparison (read from outside and not read through yet) keeps owing it.
TEST(IndexDamageInMemory, ARollbackRestoresTheIndexesAsTheyWereChecked) {
  auto awaiting = [](const db::Database& d) {
    std::vector<std::string> out;
    for (const auto& [name, table] : d.tables) {
      for (const auto& [column, index] : table.indexes) {
        if (index.awaits_row_check()) out.push_back(name + "." + column);
      }
    }
    return out;
  };
  auto answer = [](db::Database& d, const char* sql) -> std::vector<db::Row> {
    auto r = db::query_with(d, sql, {});
    if (!r.ok() || !r->is_rows()) {
      ADD_FAILURE() << sql << ": " << (r.ok() ? "no rows" : r.error().display());
      return {};
    }
    return r->if_rows()->rows;
  };
  auto roll_back_an_insert = [](db::Database& d) {
    for (const char* sql : {"BEGIN", "INSERT INTO b VALUES ('fig', 9)", "ROLLBACK"}) {
      ASSERT_TRUE(db::query_with(d, sql, {}).ok()) << sql;
    }
  };
  const std::vector<std::string> both = {"a.id", "b.k"};
  const char* fig = "SELECT v FROM b WHERE k = 'fig'";
  const std::vector<db::Row> fig_answer = {{Value::integer(3)}};
  // Both indexes of an image just read owe their comparison through a
  // rollback; a read through b's makes b's, and rollbacks then keep a's owed.
  auto owed_through_rollbacks = [&](db::Database& d) {
    ASSERT_EQ(awaiting(d), both);
    roll_back_an_insert(d);
    EXPECT_EQ(awaiting(d), both);
    EXPECT_EQ(answer(d, fig), fig_answer);
    EXPECT_EQ(awaiting(d), std::vector<std::string>{"a.id"});
    roll_back_an_insert(d);
    EXPECT_EQ(awaiting(d), std::vector<std::string>{"a.id"});
    EXPECT_EQ(answer(d, fig), fig_answer);
  };

  // Built in this process: nothing to compare, before or after a rollback.
  db::Database mem = db::Database::open_memory();
  for (const auto& sql : small_fixture()) ASSERT_TRUE(db::query_with(mem, sql, {}).ok()) << sql;
  roll_back_an_insert(mem);
  EXPECT_EQ(awaiting(mem), std::vector<std::string>{});
  EXPECT_EQ(answer(mem, fig), fig_answer);

  // Imported: the indexes owe their comparison through a rollback until a
  // read through one of them has made it; rollbacks then owe none.
  const Image image = export_of(small_fixture());
  auto imported = db::Database::import_bytes(image);
  ASSERT_TRUE(imported.ok()) << imported.error().display();
  owed_through_rollbacks(*imported);
  EXPECT_EQ(answer(*imported, "SELECT name FROM a WHERE id = 2"), std::vector<db::Row>{{Value::text("two")}});
  EXPECT_EQ(awaiting(*imported), std::vector<std::string>{});

  // A damaged index read from outside is still refused after a rollback.
  Image damaged = image;
  damaged[index_layout(image).at("b.k").entries[2].key_at + 1] = 'o';  // fig -> fog, order kept
  auto bad = db::Database::import_bytes(damaged);
  ASSERT_TRUE(bad.ok()) << bad.error().display();
  roll_back_an_insert(*bad);
  auto r = db::query_with(*bad, "SELECT v FROM b WHERE k = 'fog'", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("data corruption: index on `b`.`k` does not match the table's rows", 0), 0u);

  // An image whose manifest gives its indexes as pairs, as a workspace's
  // does, owes the same comparison with the rows, also through a rollback.
  auto source = db::Database::import_bytes(image);
  ASSERT_TRUE(source.ok());
  const Image with_pairs = with_indexes_as_pairs(image, [&](const std::string& table, const std::string& column) {
    return source->tables.at(table).indexes.at(column);
  });
  auto as_pairs = db::Database::import_bytes(with_pairs);
  ASSERT_TRUE(as_pairs.ok()) << as_pairs.error().display();
  owed_through_rollbacks(*as_pairs);
}

}  // namespace
}  // namespace qo::corruption
