// Damaged workspace files: each mutant replaces one file of a pristine
// workspace (a chunk file, a blob file or the manifest), the workspace is
// opened with qo_open_dev and queried, and the file is put back. Chunk pages
// are guarded by their checksums and blob files by their digests: every
// change there must be reported. The manifest carries no checksum: any
// outcome is accepted there except a crash, an internal fault or an
// undocumented error.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corruption/corruption_probe.h"
#include "db/crash/temp_dir.h"

namespace qo::corruption {
namespace {

namespace stdfs = std::filesystem;

enum class Expect { Detect, ExactOrError, AnyOrError };

std::vector<std::uint8_t> read_bytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class WorkspaceCorruption : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("ws");
    QoDb* db = qo_open_dev(root_.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(fill(db));
    qo_close(db);
    std::string err;
    auto seen = open_and_observe(&err);
    ASSERT_TRUE(seen.has_value()) << err;
    baseline_ = *seen;
  }

  std::optional<std::string> open_and_observe(std::string* err) {
    QoDb* db = qo_open_dev(root_.c_str());
    if (db == nullptr) {
      *err = qo_last_error() != nullptr ? qo_last_error() : "<no last error>";
      return std::nullopt;
    }
    auto seen = observe(db, err);
    qo_close(db);
    return seen;
  }

  std::string chunk() const { return root_ + "/chunks/chunk_00000.qod"; }
  std::string manifest() const { return root_ + "/qo_manifest.json"; }
  std::vector<std::string> blob_files() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root_ + "/blobs")) {
      if (e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
  }

  // Puts the mutant in place of path, opens and queries, then restores path.
  void check(const std::string& path, const std::vector<std::uint8_t>& original, const Mutant& m,
             Expect expect) {
    ++cases_;
    write_bytes(path, m.bytes);
    std::string err;
    auto seen = open_and_observe(&err);
    write_bytes(path, original);
    if (!seen) {
      ++detected_;
      // A renamed table or column in an unguarded manifest makes the fixed queries fail to parse.
      bool query_error = expect == Expect::AnyOrError && err.rfind("query parse error: ", 0) == 0;
      EXPECT_TRUE(documented_error(err) || query_error) << m.what << ": undocumented error: " << err;
      return;
    }
    EXPECT_NE(expect, Expect::Detect) << m.what << ": guarded change not detected";
    if (expect == Expect::ExactOrError) {
      EXPECT_TRUE(*seen == baseline_) << m.what << ": wrong results without an error";
    }
  }

  void sweep_bits(const std::string& path, std::size_t begin, std::size_t end, Expect expect,
                  std::size_t stride, bool page_file) {
    auto original = read_bytes(path);
    for (std::size_t b = begin; b < end; ++b) {
      for (int bit = 0; bit < 8; ++bit) {
        std::size_t i = (b - begin) * 8 + static_cast<std::size_t>(bit);
        if (!sampled(i, (end - begin) * 8, stride)) continue;
        Mutant m{path.substr(root_.size()) + " bit " + std::to_string(bit) + " of byte " + std::to_string(b),
                 original};
        m.bytes[b] = static_cast<std::uint8_t>(m.bytes[b] ^ (1u << bit));
        Expect e = expect;
        std::size_t field = b / 4096 * 4096 + 24;
        if (page_file && b >= field && b < field + 4 && m.bytes[field] == 0 && m.bytes[field + 1] == 0 &&
            m.bytes[field + 2] == 0 && m.bytes[field + 3] == 0) {
          e = Expect::ExactOrError;  // a page without checksum is accepted unverified
        }
        check(path, original, m, e);
      }
    }
  }

  void truncations_and_garbage(const std::string& path, Expect truncated, Expect appended,
                               std::size_t stride) {
    auto original = read_bytes(path);
    for (std::size_t len = 0; len < original.size(); ++len) {
      if (!sampled(len, original.size(), stride)) continue;
      check(path, original,
            {path.substr(root_.size()) + " truncated to " + std::to_string(len),
             std::vector<std::uint8_t>(original.begin(), original.begin() + static_cast<long>(len))},
            truncated);
    }
    for (std::size_t extra : {1u, 100u, 4096u}) {
      Mutant m{path.substr(root_.size()) + " with " + std::to_string(extra) + " garbage bytes", original};
      m.bytes.insert(m.bytes.end(), extra, std::uint8_t{0xA5});
      check(path, original, m, appended);
    }
  }

  void report(const char* what) {
    std::printf("%s: %zu cases, %zu reported\n", what, cases_, detected_);
    // Every mutated file was put back: the workspace reads as before.
    std::string err;
    auto seen = open_and_observe(&err);
    ASSERT_TRUE(seen.has_value()) << err;
    EXPECT_TRUE(*seen == baseline_);
  }

  testing::TempDir dir_;
  std::string root_;
  std::string baseline_;
  std::size_t cases_ = 0;
  std::size_t detected_ = 0;
};

TEST_F(WorkspaceCorruption, ChunkFilePagesAreGuardedByTheirChecksums) {
  auto bytes = read_bytes(chunk());
  ASSERT_GE(bytes.size(), 3u * 4096);
  for (std::size_t base = 0; base + 4096 <= bytes.size(); base += 4096) {
    std::size_t slots = bytes[base + 9] | (std::size_t{bytes[base + 10]} << 8);
    std::size_t fsp = bytes[base + 11] | (std::size_t{bytes[base + 12]} << 8);
    // Header and slot array more densely than the records (all bits with QO_FULL_SWEEP=1).
    sweep_bits(chunk(), base, base + 28 + 4 * slots, Expect::Detect, 29, true);
    sweep_bits(chunk(), base + fsp, base + 4096, Expect::Detect, 331, true);
  }
  // Any cut loses part of a page; bytes past the last page are never read.
  truncations_and_garbage(chunk(), Expect::Detect, Expect::ExactOrError, 409);
  report("chunk file");
}

TEST_F(WorkspaceCorruption, BlobFilesAreGuardedByTheirDigests) {
  auto files = blob_files();
  ASSERT_EQ(files.size(), 25u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!full_sweep() && i % 24 != 0) continue;  // a sample of the files; each fully swept
    auto size = read_bytes(files[i]).size();
    sweep_bits(files[i], 0, size, Expect::Detect, 1, false);
    truncations_and_garbage(files[i], Expect::Detect, Expect::Detect, 1);
  }
  // A missing blob file is an i/o error at open.
  auto original = read_bytes(files[0]);
  stdfs::remove(files[0]);
  std::string err;
  EXPECT_FALSE(open_and_observe(&err).has_value());
  EXPECT_EQ(err.rfind("i/o error: ", 0), 0u) << err;
  write_bytes(files[0], original);
  report("blob files");
}

TEST_F(WorkspaceCorruption, ManifestDamageNeverCrashes) {
  auto size = read_bytes(manifest()).size();
  sweep_bits(manifest(), 0, size, Expect::AnyOrError, 97, false);
  truncations_and_garbage(manifest(), Expect::AnyOrError, Expect::AnyOrError, 61);
  report("manifest");
}

}  // namespace
}  // namespace qo::corruption
