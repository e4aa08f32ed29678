// Damaged page chains, in a workspace and in an image read by both image
// readers: a table's last page set to another table's, a link changed to a
// page of another table (the page's checksum then computed again, set to
// "not set", or left as it was), a link that goes back, ends early or skips
// a page, a first page inside another table's chain. Each would let a scan
// drop, repeat or take in rows, an UPDATE or DELETE change another table's
// rows, or an INSERT reported done put its row where no read finds it. Both
// image readers refuse each when the image is opened. A workspace refuses
// at its open the chains that share an end, and every other break at the
// first statement that walks the table, with the same text, before it
// answers or changes anything (its open reads no page but each table's
// last); a refused workspace is left as it was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/types.h"
#include "corruption/corruption_probe.h"
#include "db/crash/temp_dir.h"
#include "db/manifest.h"
#include "qorantis.h"
#include "storage/row_page.h"
#include "storage/vle/page.h"
#include "storage/vle/page_checksum.h"

namespace qo::corruption {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace L = storage::row_page_layout;
constexpr std::size_t kPage = vle::kPageSize;

std::string error_text() {
  const char* e = qo_last_error();
  return e != nullptr ? e : "<no last error>";
}

// a holds ids 0 to 599 on pages before and after b's, b ids 100000 to
// 100899, c no row at all.
std::vector<std::string> fixture() {
  std::vector<std::string> out = {"CREATE TABLE a (id INT, v INT)", "CREATE TABLE b (id INT, v INT)",
                                  "CREATE TABLE c (id INT)"};
  auto fill = [&](char t, int from, int to) {
    for (int start = from; start < to; start += 100) {
      std::string sql = fmt::format("INSERT INTO {} VALUES ", t);
      for (int i = start; i < start + 100 && i < to; ++i) sql += fmt::format("{}({}, {})", i == start ? "" : ", ", i, i % 7);
      out.push_back(sql);
    }
  };
  fill('a', 0, 300);
  fill('b', 100000, 100900);
  fill('a', 300, 600);
  return out;
}

const std::vector<std::string> kQueries = {"SELECT COUNT(*) FROM a", "SELECT COUNT(*) FROM a WHERE id >= 100000",
                                           "SELECT COUNT(*) FROM b", "SELECT COUNT(*) FROM c", "SELECT SUM(id) FROM a"};

// The open's refusal, or each statement's answer.
std::vector<std::string> outcome(QoDb* db, const std::vector<std::string>& statements) {
  if (db == nullptr) return {"open: " + error_text()};
  std::vector<std::string> out;
  for (const std::string& q : statements) {
    char* r = qo_query(db, q.c_str());
    out.push_back(r != nullptr ? std::string(r) : "error: " + error_text());
    qo_string_free(r);
  }
  qo_close(db);
  return out;
}

enum class Form { Workspace, Import, OpenProd };
const char* name_of(Form f) { return f == Form::Workspace ? "workspace" : f == Form::Import ? "import" : "open"; }

// The stored bytes of one form: a workspace's chunk file and manifest, or an
// image, whose pages start at byte 24 and whose manifest runs to its end.
struct Stored {
  Bytes pages;  // the chunk file, or the whole image
  db::Manifest manifest;
  std::size_t base = 0;  // page 0's offset in `pages`

  void set_u64(std::uint64_t page, std::size_t field, std::uint64_t v) {
    le::store_u64(pages.data() + base + page * kPage + field, v);
  }
  std::uint64_t u64(std::uint64_t page, std::size_t field) const {
    return le::load_u64(pages.data() + base + page * kPage + field);
  }
  std::uint16_t slots(std::uint64_t page) const { return le::load_u16(pages.data() + base + page * kPage + L::kSlotCount); }
  enum class Sum { Recomputed, Zero, Stale };
  void sum(std::uint64_t page, Sum s) {
    vle::Page p;
    std::memcpy(p.data(), pages.data() + base + page * kPage, kPage);
    if (s == Sum::Recomputed) vle::stamp_checksum(p);
    if (s == Sum::Zero) le::store_u32(p.data() + L::kChecksum, 0);
    std::memcpy(pages.data() + base + page * kPage, p.data(), kPage);
  }
  db::TableMeta& table(const std::string& name) {
    for (auto& t : manifest.tables) {
      if (t.name == name) return t;
    }
    throw std::runtime_error("no table " + name);
  }
};

class ChainDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("ws");
    QoDb* db = qo_open_dev(root_.c_str());
    ASSERT_NE(db, nullptr) << error_text();
    for (const auto& s : fixture()) ASSERT_TRUE(run_sql(db, s)) << s << ": " << error_text();
    std::size_t len = 0;
    std::uint8_t* img = qo_export(db, &len);
    ASSERT_NE(img, nullptr) << error_text();
    image_.assign(img, img + len);
    qo_bytes_free(img, len);
    qo_close(db);
    chunk_ = read_file(chunk_path());
    manifest_text_ = read_file(root_ + "/qo_manifest.json");
    for (const Form f : {Form::Workspace, Form::Import, Form::OpenProd}) {
      const Stored s = stored(f);
      for (const auto& t : s.manifest.tables) {
        if (!t.first_page) continue;
        std::vector<std::uint64_t> chain = {*t.first_page};
        while (chain.back() != *t.tail_id) chain.push_back(s.u64(chain.back(), L::kNextPage));
        if (f == Form::Workspace) {
          pages_[t.name] = chain;
        } else {
          ASSERT_EQ(chain, pages_[t.name]) << "the image's pages are the workspace's";
        }
      }
    }
    ASSERT_GE(pages_["a"].size(), 6u);
    ASSERT_GE(pages_["b"].size(), 6u);
    ASSERT_LT(pages_["b"].front(), pages_["a"].back());
  }

  std::string chunk_path() const { return root_ + "/chunks/chunk_00000.qod"; }

  Stored stored(Form f) const {
    Stored s;
    if (f == Form::Workspace) {
      s.pages = chunk_;
      const std::string text(manifest_text_.begin(), manifest_text_.end());
      s.manifest = db::parse_manifest(text).value();
      return s;
    }
    const std::size_t at = static_cast<std::size_t>(le::load_u64(image_.data() + 8));
    s.pages.assign(image_.begin(), image_.begin() + static_cast<std::ptrdiff_t>(at));
    s.manifest =
        db::parse_manifest(std::string_view(reinterpret_cast<const char*>(image_.data()) + at, image_.size() - at))
            .value();
    s.base = 24;
    return s;
  }

  // Opens the form over `s` and gives what it answers to `statements`; a
  // workspace whose statements are all refused or read only must be left
  // as it lies.
  std::vector<std::string> read(Form f, const Stored& s, const std::vector<std::string>& statements = kQueries) {
    if (f == Form::Workspace) {
      write_file(chunk_path(), s.pages);
      const std::string text = db::manifest_to_json(s.manifest, db::ManifestStyle::Pretty);
      const Bytes manifest(text.begin(), text.end());
      write_file(root_ + "/qo_manifest.json", manifest);
      std::vector<std::string> seen = outcome(qo_open_dev(root_.c_str()), statements);
      EXPECT_TRUE(read_file(chunk_path()) == s.pages) << "chunk file written";
      EXPECT_TRUE(read_file(root_ + "/qo_manifest.json") == manifest) << "manifest written";
      write_file(chunk_path(), chunk_);
      write_file(root_ + "/qo_manifest.json", manifest_text_);
      return seen;
    }
    Bytes image = s.pages;
    le::store_u64(image.data() + 8, image.size());
    const std::string text = db::manifest_to_json(s.manifest, db::ManifestStyle::Compact);
    image.insert(image.end(), text.begin(), text.end());
    if (f == Form::Import) return outcome(qo_import(image.data(), image.size()), statements);
    const std::string path = dir_.sub("image.qodb");
    write_file(path, image);
    return outcome(qo_open_prod(path.c_str()), statements);
  }

  qo::testing::TempDir dir_;
  std::string root_;
  Bytes image_;
  Bytes chunk_;
  Bytes manifest_text_;
  std::map<std::string, std::vector<std::uint64_t>> pages_;
};

TEST_F(ChainDamage, UndamagedChainsReadAlikeInTheThreeForms) {
  const std::vector<std::string> expected = {
      R"({"columns":["count"],"rows":[[600]]})", R"({"columns":["count"],"rows":[[0]]})",
      R"({"columns":["count"],"rows":[[900]]})", R"({"columns":["count"],"rows":[[0]]})",
      R"j({"columns":["sum(id)"],"rows":[[179700]]})j"};
  for (const Form f : {Form::Workspace, Form::Import, Form::OpenProd}) {
    SCOPED_TRACE(name_of(f));
    EXPECT_EQ(read(f, stored(f)), expected);
  }
}

TEST_F(ChainDamage, EveryBrokenChainIsRefusedBeforeAStatementAnswersOrWrites) {
  const std::vector<std::uint64_t> a = pages_.at("a");
  const std::vector<std::uint64_t> b = pages_.at("b");
  const std::uint64_t page_count = stored(Form::Workspace).manifest.page_count;
  // The links of a's pages before b's: a[k] for k below the first that
  // follows b's pages.
  std::size_t before_b = 0;
  while (a[before_b + 1] < b.front()) ++before_b;
  ASSERT_GE(before_b, 2u);
  const std::uint64_t into_b = b[b.size() / 2];
  using Sum = Stored::Sum;
  struct Case {
    std::string what;
    std::function<void(Stored&)> damage;
    std::string refusal;  // after "data corruption: "; "checksum": the damaged page's checksum mismatch
    bool ends = false;    // two chains share an end: a workspace too refuses at its open
  };
  auto link = [](std::uint64_t page, std::uint64_t to, Sum sum) {
    return [=](Stored& s) {
      s.set_u64(page, L::kNextPage, to);
      s.sum(page, sum);
    };
  };
  std::vector<Case> cases = {
      {"a's last page set to b's", [&](Stored& s) { s.table("a").tail_id = b.back(); },
       fmt::format("table `b` page chain reaches page {}, a page of table `a`", b.back()), true},
      {"b's first page set to a's", [&](Stored& s) { s.table("b").first_page = a[0]; },
       fmt::format("table `b` page chain reaches page {}, a page of table `a`", a[0]), true},
      {"b's first page set inside a's chain", [&](Stored& s) { s.table("b").first_page = a[1]; },
       fmt::format("table `a` page chain reaches page {}, a page of table `b`", a[1])},
      {"a's first page set to its second", [&](Stored& s) { s.table("a").first_page = a[1]; },
       fmt::format("table `a` page chain holds {} records where its row_versions counts 600",
                   600 - stored(Form::Workspace).slots(a[0]))},
      {"a link back to the first page", link(a[2], a[0], Sum::Recomputed),
       fmt::format("table `a` page chain links page {} back to page {}", a[2], a[0])},
      {"a link to the page itself, checksum not set", link(a[2], a[2], Sum::Zero),
       fmt::format("table `a` page chain links page {} back to page {}", a[2], a[2])},
      {"a link that ends the chain early", link(a[2], storage::kNoNextPage, Sum::Recomputed),
       fmt::format("table `a` page chain ends at page {} before its tail page {}", a[2], a.back())},
      {"a link that skips a page", link(a[1], a[3], Sum::Recomputed),
       fmt::format("table `a` page chain holds {} records where its row_versions counts 600",
                   600 - stored(Form::Workspace).slots(a[2]))},
      {"a link past the pages", link(a[1], page_count + 3, Sum::Zero),
       fmt::format("table `a` page chain links page {} to page {}, past its tail page {}", a[1], page_count + 3,
                   a.back())},
  };
  for (const Sum sum : {Sum::Recomputed, Sum::Zero, Sum::Stale}) {
    const char* how = sum == Sum::Recomputed ? "checksum computed again" : sum == Sum::Zero ? "checksum not set" : "checksum stale";
    cases.push_back({fmt::format("a's page linked into b's chain, {}", how), link(a[before_b], into_b, sum),
                     sum == Sum::Stale ? "checksum"
                                       : fmt::format("table `a` page chain reaches page {}, a page of table `b`",
                                                     b.back())});
  }
  // In a workspace whose open leaves the chains to the first walk of each
  // table: every statement that walks a is refused alike, the DELETE
  // included, and b's rows stay.
  std::vector<std::string> statements = kQueries;
  statements.push_back("DELETE FROM a WHERE id >= 100000");
  statements.push_back("SELECT COUNT(*) FROM a");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto is_refusal = [&](const std::string& seen, const std::string& prefix) {
      if (k.refusal == "checksum") {
        return seen.rfind(fmt::format("{}data corruption: page {} checksum mismatch", prefix, a[before_b]), 0) == 0;
      }
      return seen == prefix + "data corruption: " + k.refusal;
    };
    const std::vector<std::string> imported = read(Form::Import, [&] {
      Stored s = stored(Form::Import);
      k.damage(s);
      return s;
    }());
    ASSERT_EQ(imported.size(), 1u) << "imported: " << imported[0];
    EXPECT_TRUE(is_refusal(imported[0], "open: ")) << imported[0];
    Stored opened = stored(Form::OpenProd);
    k.damage(opened);
    EXPECT_EQ(read(Form::OpenProd, opened), imported) << "the image readers disagree";
    Stored ws = stored(Form::Workspace);
    k.damage(ws);
    const std::vector<std::string> seen = read(Form::Workspace, ws, statements);
    if (k.ends) {
      EXPECT_EQ(seen, imported);
      continue;
    }
    ASSERT_EQ(seen.size(), statements.size()) << seen[0];
    for (const std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{6}}) {
      EXPECT_TRUE(is_refusal(seen[i], "error: ")) << statements[i] << ": " << seen[i];
    }
    if (k.what.rfind("b's", 0) != 0) {
      EXPECT_EQ(seen[2], R"j({"columns":["count"],"rows":[[900]]})j");
    }
  }
}

}  // namespace
}  // namespace qo::corruption
