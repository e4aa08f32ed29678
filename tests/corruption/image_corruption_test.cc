// Damaged image files: bit flips over the header, the row pages' headers and
// slot arrays, the records, the blob pool, the index region and the manifest,
// truncation and appended garbage. CI runs every header bit and a sample of
// the rest; QO_FULL_SWEEP=1 runs every bit and every length. Each mutant
// is loaded with qo_import (and, for a sample, opened from a file with
// qo_open_prod) and queried. It must fail with a documented error or give
// exactly the original results; a change inside a row page (guarded by the
// page checksum) or inside the blob pool (guarded by the blob digests) must
// always be reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "corruption/corruption_probe.h"
#include "db/crash/temp_dir.h"

namespace qo::corruption {
namespace {

enum class Expect {
  Detect,      // the change is guarded: some call must fail
  ExactOrError, // correct results or a documented error
  AnyOrError    // unguarded bytes: any consistent outcome, but no crash and no internal fault
};

struct Stats {
  std::size_t cases = 0;
  std::size_t detected = 0;
  std::size_t silent = 0;  // unguarded changes that altered results without an error
};

std::uint64_t get_u64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

class ImageCorruption : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QoDb* db = qo_open_memory();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(fill(db));
    std::size_t len = 0;
    std::uint8_t* img = qo_export(db, &len);
    ASSERT_NE(img, nullptr) << qo_last_error();
    image_ = new std::vector<std::uint8_t>(img, img + len);
    qo_bytes_free(img, len);
    std::string err;
    auto seen = observe(db, &err);
    ASSERT_TRUE(seen.has_value()) << err;
    baseline_ = new std::string(*seen);
    qo_close(db);
  }
  static void TearDownTestSuite() {
    delete image_;
    delete baseline_;
    image_ = nullptr;
    baseline_ = nullptr;
  }

  static const std::vector<std::uint8_t>& image() { return *image_; }
  static std::size_t pages_end() { return static_cast<std::size_t>(get_u64(image(), 16)); }
  static std::size_t manifest_offset() { return static_cast<std::size_t>(get_u64(image(), 8)); }
  static std::size_t page_count() { return (pages_end() - 24) / 4096; }

  // The blob pool: the stored long texts, back to back.
  static std::pair<std::size_t, std::size_t> pool() {
    auto find = [](const std::string& s) {
      auto it = std::search(image().begin(), image().end(), s.begin(), s.end());
      return static_cast<std::size_t>(it - image().begin());
    };
    return {find(long_text(10)), find(long_text(250)) + long_text(250).size()};
  }

  // Loads and queries one mutant; records a failure of the expectation.
  void check(const Mutant& m, Expect expect, Stats& stats, bool also_from_file) {
    ++stats.cases;
    std::string err;
    static const std::uint8_t kNone = 0;  // an empty image still passes a non-NULL pointer
    const auto seen = observe_opened(qo_import(m.bytes.empty() ? &kNone : m.bytes.data(), m.bytes.size()), &err);
    const bool failed = !seen;
    if (seen) {
      if (expect == Expect::AnyOrError) {
        if (*seen != *baseline_) ++stats.silent;
      } else {
        EXPECT_TRUE(*seen == *baseline_) << m.what << ": wrong results without an error";
      }
    }
    if (failed) {
      ++stats.detected;
      EXPECT_TRUE(documented_error(err)) << m.what << ": undocumented error: " << err;
    } else {
      EXPECT_NE(expect, Expect::Detect) << m.what << ": guarded change not detected";
    }
    if (also_from_file) check_from_file(m, expect, failed);
  }

  // The same bytes as a file opened read-only: the same verdict.
  void check_from_file(const Mutant& m, Expect expect, bool import_failed) {
    std::string path = dir_.sub("mutant.qodb");
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(m.bytes.data()), static_cast<std::streamsize>(m.bytes.size()));
    }
    std::string err;
    const auto seen = observe_opened(qo_open_prod(path.c_str()), &err);
    const bool failed = !seen;
    if (seen) {
      EXPECT_TRUE(expect == Expect::AnyOrError || *seen == *baseline_)
          << m.what << " (file): wrong results without an error";
    }
    if (failed) {
      EXPECT_TRUE(documented_error(err)) << m.what << " (file): undocumented error: " << err;
    }
    EXPECT_EQ(failed, import_failed) << m.what << ": import and file open disagree: " << err;
  }

  Mutant flip_bit(std::size_t byte, int bit) const {
    Mutant m{"bit " + std::to_string(bit) + " of byte " + std::to_string(byte), image()};
    m.bytes[byte] = static_cast<std::uint8_t>(m.bytes[byte] ^ (1u << bit));
    return m;
  }

  // Flips every bit of [begin, end); guarded unless the flip only zeroes a
  // page's checksum field (a page without checksum is accepted unverified).
  void sweep_bits(std::size_t begin, std::size_t end, Expect expect, Stats& stats, std::size_t stride) {
    for (std::size_t b = begin; b < end; ++b) {
      for (int bit = 0; bit < 8; ++bit) {
        std::size_t i = (b - begin) * 8 + static_cast<std::size_t>(bit);
        if (!sampled(i, (end - begin) * 8, stride)) continue;
        Mutant m = flip_bit(b, bit);
        Expect e = expect;
        if (e == Expect::Detect && b >= 24 && b < pages_end()) {
          std::size_t field = 24 + (b - 24) / 4096 * 4096 + 24;
          if (b >= field && b < field + 4 && get_u64(m.bytes, field) % (1ull << 32) == 0) {
            e = Expect::ExactOrError;
          }
        }
        check(m, e, stats, i % 64 == 0);
      }
    }
  }

  testing::TempDir dir_;
  static std::vector<std::uint8_t>* image_;
  static std::string* baseline_;
};

std::vector<std::uint8_t>* ImageCorruption::image_ = nullptr;
std::string* ImageCorruption::baseline_ = nullptr;

TEST_F(ImageCorruption, FixtureHasSeveralPagesABlobPoolAndAManifest) {
  ASSERT_GE(page_count(), 3u);
  auto [ps, pe] = pool();
  EXPECT_GE(ps, pages_end());
  EXPECT_LE(pe, manifest_offset());
  EXPECT_EQ(image()[manifest_offset()], '{');
}

TEST_F(ImageCorruption, EveryBitOfTheHeader) {
  Stats s;
  sweep_bits(0, 24, Expect::ExactOrError, s, 1);
  // Magic, version and both offsets are all checked; only bytes 6-7 are ignored.
  EXPECT_GE(s.detected, 4u * 8 + 16u * 8);
  std::printf("image header: %zu cases, %zu reported\n", s.cases, s.detected);
}

TEST_F(ImageCorruption, BitsOfEveryPageHeaderAndSlotArray) {
  Stats s;
  for (std::size_t p = 0; p < page_count(); ++p) {
    std::size_t base = 24 + p * 4096;
    std::size_t slots = image()[base + 9] | (std::size_t{image()[base + 10]} << 8);
    sweep_bits(base, base + 28 + 4 * slots, Expect::Detect, s, 5);
  }
  std::printf("page headers and slot arrays: %zu cases, %zu reported\n", s.cases, s.detected);
}

TEST_F(ImageCorruption, SampledBytesAndBitsInRecordsAndBlobPool) {
  Stats s;
  auto [ps, pe] = pool();
  // Records: one byte of every 37 inverted (every byte with QO_FULL_SWEEP=1).
  for (std::size_t p = 0; p < page_count(); ++p) {
    std::size_t base = 24 + p * 4096;
    std::size_t fsp = image()[base + 11] | (std::size_t{image()[base + 12]} << 8);
    for (std::size_t b = base + fsp; b < base + 4096; b += full_sweep() ? 1 : 37) {
      Mutant m{"inverted record byte " + std::to_string(b), image()};
      m.bytes[b] = static_cast<std::uint8_t>(~m.bytes[b]);
      check(m, Expect::Detect, s, b % 5 == 0);
    }
  }
  // Blob pool: every fifth bit (every bit with QO_FULL_SWEEP=1).
  sweep_bits(ps, pe, Expect::Detect, s, 5);
  std::printf("records and blob pool: %zu cases, %zu reported\n", s.cases, s.detected);
}

// The index region between the blob pool and the manifest carries neither a
// checksum nor a digest; the indexes are checked by themselves and against
// the rows instead, so a flip gives the original results or an error.
TEST_F(ImageCorruption, BitsOfTheIndexRegion) {
  Stats s;
  sweep_bits(pool().second, manifest_offset(), Expect::ExactOrError, s, 9);
  std::printf("index region: %zu cases, %zu reported, %zu silently changed results\n", s.cases,
              s.detected, s.silent);
}

TEST_F(ImageCorruption, BitsOfTheManifest) {
  Stats s;
  for (std::size_t b = manifest_offset(); b < image().size(); ++b) {
    for (int bit = 0; bit < 8; ++bit) {
      std::size_t i = (b - manifest_offset()) * 8 + static_cast<std::size_t>(bit);
      if (!sampled(i, (image().size() - manifest_offset()) * 8, 13)) continue;
      Mutant m = flip_bit(b, bit);
      // The manifest carries no checksum: a flip may give a different but
      // consistent database. What must hold: no crash, no internal fault, and
      // any error is a documented one.
      ++s.cases;
      QoDb* db = qo_import(m.bytes.data(), m.bytes.size());
      std::string err;
      if (db == nullptr) {
        err = qo_last_error();
        ++s.detected;
      } else {
        if (!observe(db, &err)) ++s.detected;
        else err.clear();
        qo_close(db);
      }
      // A renamed column or table turns the fixed queries into query errors.
      if (!err.empty() && err.rfind("query parse error: ", 0) != 0) {
        EXPECT_TRUE(documented_error(err)) << m.what << ": " << err;
      }
    }
  }
  std::printf("manifest: %zu cases, %zu reported\n", s.cases, s.detected);
}

TEST_F(ImageCorruption, TruncationAtEveryLengthAndAppendedGarbage) {
  Stats s;
  const std::size_t n = image().size();
  for (std::size_t len = 0; len < n; ++len) {
    if (!sampled(len, n, 23) && len > 64) continue;
    Mutant m{"truncated to " + std::to_string(len), std::vector<std::uint8_t>(image().begin(),
                                                                             image().begin() + static_cast<long>(len))};
    // Cutting any byte cuts the manifest's closing brace.
    check(m, Expect::Detect, s, len % 97 == 0);
  }
  for (std::size_t extra : {1u, 7u, 24u, 4096u, 4121u}) {
    for (std::uint8_t fillb : {std::uint8_t{0}, std::uint8_t{'}'}, std::uint8_t{0xFF}, std::uint8_t{' '}}) {
      Mutant m{std::to_string(extra) + " garbage bytes " + std::to_string(fillb), image()};
      m.bytes.insert(m.bytes.end(), extra, fillb);
      check(m, Expect::ExactOrError, s, true);
    }
  }
  std::printf("truncations and appended garbage: %zu cases, %zu reported\n", s.cases, s.detected);
}

}  // namespace
}  // namespace qo::corruption
