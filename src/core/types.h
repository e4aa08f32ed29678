// Shared storage types: the 24-byte RecordEnvelope that heads every stored
// row, the RowLocator row address, little-endian integer helpers for every
// on-disk format, the highest format version this build reads, and the
// UTF-8 check used by the decoders.
//
// Invariants:
//   1. On-disk integers are read and written byte by byte, little-endian;
//      nothing here casts a struct onto bytes.
//   2. The get_* helpers never read outside the span they are given: callers
//      check the length first (the decoders do), and the helpers check again
//      with QO_CHECK, so a missed check is a Fault, never an overread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/fault.h"
#include "core/int128.h"
#include "core/value.h"

namespace qo {

// ---- little-endian helpers -------------------------------------------------

namespace le {

// Written as explicit byte expressions (not loops) so that the compiler
// merges them into single loads and stores on little-endian machines.

inline void store_u16(std::uint8_t* dst, std::uint16_t v) {
  dst[0] = static_cast<std::uint8_t>(v);
  dst[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* dst, std::uint32_t v) {
  dst[0] = static_cast<std::uint8_t>(v);
  dst[1] = static_cast<std::uint8_t>(v >> 8);
  dst[2] = static_cast<std::uint8_t>(v >> 16);
  dst[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void store_u64(std::uint8_t* dst, std::uint64_t v) {
  dst[0] = static_cast<std::uint8_t>(v);
  dst[1] = static_cast<std::uint8_t>(v >> 8);
  dst[2] = static_cast<std::uint8_t>(v >> 16);
  dst[3] = static_cast<std::uint8_t>(v >> 24);
  dst[4] = static_cast<std::uint8_t>(v >> 32);
  dst[5] = static_cast<std::uint8_t>(v >> 40);
  dst[6] = static_cast<std::uint8_t>(v >> 48);
  dst[7] = static_cast<std::uint8_t>(v >> 56);
}

// Readers from a raw pointer that the caller has bounds-checked.
inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[1]) << 8) |
         (static_cast<std::uint64_t>(p[2]) << 16) | (static_cast<std::uint64_t>(p[3]) << 24) |
         (static_cast<std::uint64_t>(p[4]) << 32) | (static_cast<std::uint64_t>(p[5]) << 40) |
         (static_cast<std::uint64_t>(p[6]) << 48) | (static_cast<std::uint64_t>(p[7]) << 56);
}
inline i128 load_i128(const std::uint8_t* p) {
  return static_cast<i128>((static_cast<u128>(load_u64(p + 8)) << 64) | load_u64(p));
}

// Appenders onto a growing buffer.
inline void put_u16(Bytes& out, std::uint16_t v) {
  const std::size_t n = out.size();
  out.resize(n + 2);
  store_u16(out.data() + n, v);
}
inline void put_u64(Bytes& out, std::uint64_t v) {
  const std::size_t n = out.size();
  out.resize(n + 8);
  store_u64(out.data() + n, v);
}
inline void put_i64(Bytes& out, std::int64_t v) { put_u64(out, static_cast<std::uint64_t>(v)); }
inline void put_i128(Bytes& out, i128 v) {
  const u128 u = static_cast<u128>(v);
  put_u64(out, static_cast<std::uint64_t>(u));
  put_u64(out, static_cast<std::uint64_t>(u >> 64));
}

// Checked readers from a span at an offset.
inline std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t off) {
  QO_CHECK(off <= b.size() && b.size() - off >= 2);
  return load_u16(b.data() + off);
}
inline std::uint64_t get_u64(std::span<const std::uint8_t> b, std::size_t off) {
  QO_CHECK(off <= b.size() && b.size() - off >= 8);
  return load_u64(b.data() + off);
}

}  // namespace le

// ---- format version ----------------------------------------------------------

// The highest format version this build reads: one number for an image
// header's version and a manifest's "format_version" (workspace or image),
// which an image must state alike. Versions start at 1.
inline constexpr std::uint16_t kMaxFormatVersion = 4;

// ---- UTF-8 -------------------------------------------------------------------

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool utf8_valid(std::span<const std::uint8_t> bytes);

// ---- records -----------------------------------------------------------------

inline constexpr std::size_t kEnvelopeSize = 24;

// The versioning header of a stored record: three u64 words, little-endian,
// in this order. `reserved` is written 0 and read by nobody.
struct RecordEnvelope {
  std::uint64_t created_version = 0;
  std::uint64_t deleted_version = 0;  // 0 while the record is live
  std::uint64_t reserved = 0;

  // Visible at snapshot s: created at or before s and not yet deleted at s.
  // A record deleted at d is no longer visible at d.
  bool visible_at(std::uint64_t s) const {
    return created_version <= s && (deleted_version == 0 || s < deleted_version);
  }

  // Appends the 24 bytes.
  void encode(Bytes& out) const {
    le::put_u64(out, created_version);
    le::put_u64(out, deleted_version);
    le::put_u64(out, reserved);
  }
  // Reads the first 24 bytes of p; the caller guarantees they exist.
  static RecordEnvelope load(const std::uint8_t* p) {
    return RecordEnvelope{le::load_u64(p), le::load_u64(p + 8), le::load_u64(p + 16)};
  }

  friend bool operator==(const RecordEnvelope&, const RecordEnvelope&) = default;
};

// A row address: (page id << 16) | slot. The low 16 bits are the slot within
// the row page, the upper 48 bits the page id.
using RowLocator = std::uint64_t;

inline constexpr RowLocator make_locator(std::uint64_t page_id, std::uint16_t slot) {
  return (page_id << 16) | slot;
}
inline constexpr std::uint64_t locator_page(RowLocator loc) { return loc >> 16; }
inline constexpr std::uint16_t locator_slot(RowLocator loc) {
  return static_cast<std::uint16_t>(loc & 0xFFFF);
}

}  // namespace qo
