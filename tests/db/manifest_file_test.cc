// Loading a manifest file: a large one is parsed while it is read, through
// a few megabytes of buffer. Whatever the text (whole, damaged anywhere,
// cut short, with a zero byte, growing while it is read) the outcome must
// be what reading it whole and parsing it gives: the same manifest, or the
// same error with its line and column; read errors and the step run after
// the read keep their order.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/fs.h"
#include "db/crash/temp_dir.h"
#include "db/manifest.h"

namespace qo::db {
namespace {

using qo::testing::TempDir;
using qo::testing::write_text;

// A workspace manifest (pretty) of about 12 MiB: one index of 80,000 integer
// keys, nearly all of its bytes.
std::string pairs_heavy_text() {
  storage::IndexPairs pairs;
  for (std::int64_t k = 0; k < 80'000; ++k) pairs.emplace_back(Value::integer(k * 7 - 1000), std::vector<RowLocator>{static_cast<std::uint64_t>(k) << 16});
  Manifest m;
  m.format_version = 1;
  m.clock = 80'000;
  m.page_count = 700;
  TableMeta t;
  t.name = "t";
  t.columns = {"id", "v"};
  t.row_versions = 80'000;
  t.indexed_columns = {"id"};
  t.indexes.push_back(PersistedIndex{"id", storage::SecondaryIndex::from_pairs(std::move(pairs))});
  m.tables.push_back(std::move(t));
  m.cas_hashes = {std::string(64, 'a')};
  return manifest_to_json(m, ManifestStyle::Pretty);
}

// One of about 11 MiB that is nearly all digest texts (read by the generic
// reader, not the pairs reader).
std::string digest_heavy_text() {
  Manifest m;
  m.format_version = 1;
  m.clock = 3;
  for (int i = 0; i < 150'000; ++i) {
    std::string d(64, '0');
    const std::string n = std::to_string(i);
    d.replace(64 - n.size(), n.size(), n);
    m.cas_hashes.push_back(std::move(d));
  }
  return manifest_to_json(m, ManifestStyle::Pretty);
}

// What loading gives, as text: the manifest written again, or the error.
std::string outcome(const Result<Manifest>& m) {
  return m.ok() ? manifest_to_json(*m, ManifestStyle::Compact) : "ERROR " + m.error().display();
}

std::string load(const std::string& path, bool* read_whole = nullptr, int* after_calls = nullptr) {
  auto file = fs::open(path, fs::Mode::Read);
  if (!file.ok()) return outcome(file.error());
  auto loaded = load_manifest_file(*file, [&]() -> Status {
    if (after_calls != nullptr) ++*after_calls;
    return ok_status();
  });
  if (read_whole != nullptr && loaded.ok()) *read_whole = loaded->text.has_value();
  return loaded.ok() ? outcome(loaded->manifest) : outcome(loaded.error());
}

TEST(ManifestFile, LargeTextsParsedWhileReadGiveTheWholeTextsOutcome) {
  TempDir dir;
  const std::string path = dir.sub("qo_manifest.json");
  struct Text {
    const char* name;
    std::string text;
  };
  const std::vector<Text> texts = {{"index pairs", pairs_heavy_text()}, {"digests", digest_heavy_text()}};
  for (const Text& base : texts) {
    SCOPED_TRACE(base.name);
    ASSERT_GT(base.text.size(), std::size_t{10} << 20);
    const std::size_t n = base.text.size();
    std::vector<std::pair<std::string, std::string>> cases = {{"whole", base.text}};
    for (const std::size_t at : {std::size_t{5}, std::size_t{3} << 20, n / 2, n - (std::size_t{1} << 20), n - 3}) {
      std::string damaged = base.text;
      damaged[at] = '#';
      cases.emplace_back("'#' at " + std::to_string(at), damaged);
      damaged[at] = '\0';
      cases.emplace_back("zero byte at " + std::to_string(at), damaged);
      cases.emplace_back("cut at " + std::to_string(at), base.text.substr(0, at));
    }
    cases.emplace_back("blanks after the end", base.text + std::string(std::size_t{6} << 20, ' '));
    for (const auto& [name, text] : cases) {
      SCOPED_TRACE(name);
      write_text(path, text);
      bool read_whole = true;
      EXPECT_EQ(load(path, &read_whole), outcome(parse_manifest(text)));
      if (name == "whole") {
        EXPECT_FALSE(read_whole) << "a large manifest is parsed while it is read";
      }
    }
  }
}

TEST(ManifestFile, SmallTextIsReadWholeAndKept) {
  TempDir dir;
  const std::string path = dir.sub("qo_manifest.json");
  Manifest m;
  m.clock = 7;
  const std::string text = manifest_to_json(m, ManifestStyle::Pretty);
  write_text(path, text);
  auto loaded = load_manifest_file(fs::open(path, fs::Mode::Read).value(), [] { return ok_status(); });
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->text.has_value());
  EXPECT_EQ(loaded->text->view(), text);
  EXPECT_EQ(loaded->manifest, m);
}

// A file that grows while it is parsed is read again whole, to its new end.
TEST(ManifestFile, FileThatGrowsWhileReadIsReadToItsNewEnd) {
  TempDir dir;
  const std::string path = dir.sub("qo_manifest.json");
  const std::string text = pairs_heavy_text();
  for (const std::string& tail : {std::string("\n  "), std::string(" 1")}) {
    SCOPED_TRACE(tail);
    write_text(path, text);
    // At the fifth read, the tail is appended to the file being read.
    int reads = 0;
    fs::set_fault_hook([&](fs::Op op, std::string_view p) {
      if (op == fs::Op::Read && p == path && ++reads == 5) {
        auto f = fs::open(path, fs::Mode::ReadWrite);
        if (!f.ok() || !f->write_all_at(text.size(), {reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()}).ok()) {
          return EIO;
        }
      }
      return 0;
    });
    bool read_whole = false;
    const std::string got = load(path, &read_whole);
    fs::clear_fault_hook();
    EXPECT_GT(reads, 5);
    EXPECT_EQ(got, outcome(parse_manifest(text + tail)));
    if (tail == "\n  ") {
      EXPECT_TRUE(read_whole) << "read again whole";
    }
  }
}

// Errors in the order of read, then the step after the read, then parse.
TEST(ManifestFile, ErrorsKeepTheirOrder) {
  TempDir dir;
  const std::string path = dir.sub("qo_manifest.json");
  std::string text = pairs_heavy_text();
  write_text(path, text);
  // A read that fails part-way: that error, and the step after the read is
  // not run.
  int reads = 0;
  fs::set_fault_hook([&](fs::Op op, std::string_view) { return op == fs::Op::Read && ++reads == 3 ? EIO : 0; });
  int after_calls = 0;
  EXPECT_EQ(load(path, nullptr, &after_calls), "ERROR i/o error: Input/output error (os error 5)");
  fs::clear_fault_hook();
  EXPECT_EQ(after_calls, 0);
  // The step's error comes before the parse's, and before success.
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    if (damaged) text[text.size() / 2] = '#';
    write_text(path, text);
    auto loaded = load_manifest_file(fs::open(path, fs::Mode::Read).value(),
                                     [] { return Status(QoError::io("the step after the read")); });
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), "i/o error: the step after the read");
  }
  EXPECT_EQ(load(dir.sub("missing")), "ERROR i/o error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qo::db
