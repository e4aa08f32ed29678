// Row pages: the 4096-byte pages that hold a table's records.
//
//   0  u64 page_id        | 8  u8 page_type (1)  | 9  u16 slot_count
//   11 u16 free_space_ptr | 13 u64 next_page (u64 max = none)
//   21 3 reserved bytes   | 24 u32 checksum (0 = not set)
//   28 slot array: u16 offset, u16 length per slot, growing upward
//   free_space_ptr .. 4095: records, packed downward, newest lowest
//
// Invariants of a valid page (checked by RowPage::from_page, kept by every
// RowPage operation): page_type = 1 and
// 28 + 4 * slot_count <= free_space_ptr <= 4096. Records are only appended;
// their offsets and lengths never change, so a RowLocator stays valid for the
// life of the page. Any change other than an envelope patch zeroes bytes
// 21..27 (the page carries no checksum until the page cache writes it back).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/result.h"
#include "core/types.h"
#include "core/value.h"
#include "storage/vle/page.h"

namespace qo::storage {

using vle::kPageSize;  // one page size for every store and format
inline constexpr std::size_t kRowPageHeaderSize = 28;
inline constexpr std::size_t kSlotSize = 4;
inline constexpr std::uint8_t kRowPageType = 1;
inline constexpr std::uint64_t kNoNextPage = UINT64_MAX;
// Slot indexes 0..1016 fit in the slot array of one page.
inline constexpr std::uint16_t kMaxSlotIndex = 1016;

namespace row_page_layout {
inline constexpr std::size_t kPageId = 0;
inline constexpr std::size_t kPageType = 8;
inline constexpr std::size_t kSlotCount = 9;
inline constexpr std::size_t kFreeSpacePtr = 11;
inline constexpr std::size_t kNextPage = 13;
inline constexpr std::size_t kReserved = 21;
inline constexpr std::size_t kChecksum = 24;
}  // namespace row_page_layout

// Asks the CPU for the bytes of record i of `page` (a row page's bytes) when
// its slot entry lies within them. A hint: nothing is checked or returned.
inline void prefetch_record(std::span<const std::uint8_t> page, std::uint16_t i) {
  const std::size_t entry = kRowPageHeaderSize + kSlotSize * std::size_t{i};
  if (entry + 2 > page.size()) return;
  const std::size_t at = le::load_u16(page.data() + entry);
  if (at < page.size()) __builtin_prefetch(page.data() + at);
}

// An owned, mutable row page.
class RowPage {
 public:
  // A fresh empty page for the given id. Cannot fail.
  explicit RowPage(std::uint64_t page_id);
  static RowPage new_page(std::uint64_t page_id) { return RowPage(page_id); }
  // Takes an owned page read from storage, after the header check:
  // InvalidPageType, or Corruption "row page header out of range: ...".
  // A buffer that is not 4096 bytes gives BufferTooSmall {4096, size}.
  static Result<RowPage> from_page(Bytes page);
  // As above, copying the page out of borrowed bytes (a cached page).
  static Result<RowPage> from_page(std::span<const std::uint8_t> page) {
    return from_page(Bytes(page.begin(), page.end()));
  }

  std::uint64_t page_id() const { return le::load_u64(buf_.data() + row_page_layout::kPageId); }
  std::uint16_t slot_count() const { return le::load_u16(buf_.data() + row_page_layout::kSlotCount); }
  std::uint16_t free_space_ptr() const {
    return le::load_u16(buf_.data() + row_page_layout::kFreeSpacePtr);
  }
  std::size_t free_space() const {
    return free_space_ptr() - (kRowPageHeaderSize + kSlotSize * slot_count());
  }
  std::optional<std::uint64_t> next_page() const;

  // (offset, length) of slot i: OutOfBounds {i, slot_count} when
  // i >= slot_count; Corruption "slot array out of page bounds" when i > 1016.
  Result<std::pair<std::uint16_t, std::uint16_t>> slot(std::uint16_t i) const;
  // The record's bytes: slot(i), then Corruption "row record out of page
  // bounds" when it would reach past the page.
  Result<std::span<const std::uint8_t>> record(std::uint16_t i) const;

  // Appends a record and returns its slot index, or PageFull {L + 4, free}
  // with the page unchanged.
  Result<std::uint16_t> insert(std::span<const std::uint8_t> record);
  // Writes the link (u64 max for none) and zeroes bytes 21..27.
  void set_next_page(std::optional<std::uint64_t> next);
  // Writes version into the deleted_version word of record i's envelope.
  Status patch_envelope_deleted(std::uint16_t i, std::uint64_t version);
  // Takes the page back to an earlier slot count and free-space pointer
  // (at most the current count, at least the current pointer), as it was
  // before the records after them were appended: their slot entries and
  // bytes zeroed, the link empty again. Allocates nothing and cannot fail.
  void cut_back(std::uint16_t slots, std::uint16_t free_space_ptr) noexcept;
  // Takes back what versions after `clock` wrote into the page: trailing
  // records created after it are removed (slot count, free-space pointer,
  // their slot entries and bytes as before they were appended) and deletion
  // marks after it cleared. True when anything changed. A record that cannot
  // be read stops the removal and is left for its readers to report.
  bool void_after(std::uint64_t clock);

  std::span<const std::uint8_t> bytes() const { return buf_; }

 private:
  struct Unchecked {};
  RowPage(Unchecked, Bytes buf) : buf_(std::move(buf)) {}
  void check_type() const;

  Bytes buf_;  // always kPageSize bytes
};

// RowPage::patch_envelope_deleted on the bytes of a row page held elsewhere
// (a cached page changed in place), with the same checks and errors.
Status patch_envelope_deleted_in(std::span<std::uint8_t, kPageSize> page, std::uint16_t i, std::uint64_t version);

// A page read as page `id` must carry that id in its page_id field; a page
// found under another id (as a write aimed at the wrong place leaves it, its
// checksum still right) is refused with Corruption "page {id} carries the id
// of page {own}". Run once per read from a store, after the checksum test.
// What the header test reports keeps its text: a page whose type byte is not
// the row-page type passes here (its readers refuse it with InvalidPageType;
// a page allocated and never written holds zeros and is no damage until a
// chain reads it), and a header out of range gives the from_page text.
Status verify_page_id(std::uint64_t id, const vle::Page& page);

// A read-only view of a row page held elsewhere (the page cache). Every
// access is checked against the length of the borrowed bytes.
class RowPageRef {
 public:
  // The type byte must be 1, else InvalidPageType. A span shorter than the
  // header gives BufferTooSmall {28, size}.
  static Result<RowPageRef> create(std::span<const std::uint8_t> page);

  std::uint16_t slot_count() const { return le::load_u16(bytes_.data() + row_page_layout::kSlotCount); }
  std::optional<std::uint64_t> next_page() const;
  // OutOfBounds {i, slot_count}; Corruption "slot array out of page bounds"
  // or "row record out of page bounds".
  Result<std::span<const std::uint8_t>> record(std::uint16_t i) const;
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  explicit RowPageRef(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::span<const std::uint8_t> bytes_;
};

}  // namespace qo::storage
