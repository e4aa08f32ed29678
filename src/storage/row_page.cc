// Row page construction, header check, slot access, append and envelope
// patch; see row_page.h for the layout and invariants.
#include "storage/row_page.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace qo::storage {

namespace L = row_page_layout;

// Lays out an empty page in a zeroed buffer of kPageSize bytes: no slots, the free-space pointer
// at the page end (records are placed downwards from there while slot entries grow upwards after
// the header), and the kNoNextPage sentinel as the link.
RowPage::RowPage(std::uint64_t page_id) : buf_(kPageSize, 0) {
  std::uint8_t* p = buf_.data();
  le::store_u64(p + L::kPageId, page_id);
  p[L::kPageType] = kRowPageType;
  le::store_u16(p + L::kSlotCount, 0);
  le::store_u16(p + L::kFreeSpacePtr, static_cast<std::uint16_t>(kPageSize));
  le::store_u64(p + L::kNextPage, kNoNextPage);
}

namespace {

// The header test of a page read from storage (at least kRowPageHeaderSize
// bytes): the type byte, then the free-space pointer against the slot array.
Status check_header(std::span<const std::uint8_t> page) {
  // The caller must supply at least kRowPageHeaderSize bytes. The type byte is tested first, so a
  // page of another kind reports invalid_page_type and not a range error.
  const std::uint8_t type = page[L::kPageType];
  if (type != kRowPageType) return QoError::invalid_page_type(type);
  const std::uint16_t slots = le::load_u16(page.data() + L::kSlotCount);
  const std::uint16_t fsp = le::load_u16(page.data() + L::kFreeSpacePtr);
  // The record area must start between the end of the slot array and the page end. With 3 slots,
  // for example, the lowest valid pointer is kRowPageHeaderSize + 3 * kSlotSize. A pointer below
  // that would let records overlap slot entries.
  if (fsp > kPageSize || fsp < kRowPageHeaderSize + kSlotSize * std::size_t{slots}) {
    return QoError::corruption(
        fmt::format("row page header out of range: slot_count={}, free_space_ptr={}", slots, fsp));
  }
  return ok_status();
}

}  // namespace

// Any size other than kPageSize is refused, a larger buffer too, and the error carries the
// expected and actual sizes.
Result<RowPage> RowPage::from_page(Bytes page) {
  if (page.size() != kPageSize) return QoError::buffer_too_small(kPageSize, page.size());
  QO_TRY(check_header(page));
  return RowPage(Unchecked{}, std::move(page));
}

Status verify_page_id(std::uint64_t id, const vle::Page& page) {
  const std::uint64_t own = le::load_u64(page.data() + L::kPageId);
  // A page without the row type passes here untouched. For a row page with a foreign id, a damaged
  // header is reported first, as its own corruption error.
  if (own == id || page[L::kPageType] != kRowPageType) return ok_status();
  QO_TRY(check_header(page));
  return QoError::corruption(fmt::format("page {} carries the id of page {}", id, own));
}

void RowPage::check_type() const {
  // A page built by the constructor or from_page always passes.
  QO_CHECK(buf_.size() == kPageSize && buf_[L::kPageType] == kRowPageType);
}

namespace {

// Turns the stored sentinel into an empty link, so callers never see kNoNextPage as a page id.
std::optional<std::uint64_t> link(std::uint64_t raw) {
  if (raw == kNoNextPage) return std::nullopt;
  return raw;
}

}  // namespace

std::optional<std::uint64_t> RowPage::next_page() const {
  return link(le::load_u64(buf_.data() + L::kNextPage));
}

Result<std::pair<std::uint16_t, std::uint16_t>> RowPage::slot(std::uint16_t i) const {
  check_type();
  const std::uint16_t count = slot_count();
  if (i >= count) return QoError::out_of_bounds(i, count);
  // This bound keeps a damaged slot count from aiming the entry read past the page. The pair
  // returned is (record offset, record length).
  if (i > kMaxSlotIndex) return QoError::corruption("slot array out of page bounds");
  const std::uint8_t* e = buf_.data() + kRowPageHeaderSize + kSlotSize * std::size_t{i};
  return std::pair{le::load_u16(e), le::load_u16(e + 2)};
}

Result<std::span<const std::uint8_t>> RowPage::record(std::uint16_t i) const {
  QO_ASSIGN(const auto s, slot(i));
  // The sum is taken in size_t so that an offset and length near 65535 cannot wrap around and pass
  // the test.
  if (std::size_t{s.first} + s.second > kPageSize) {
    return QoError::corruption("row record out of page bounds");
  }
  return std::span<const std::uint8_t>(buf_).subspan(s.first, s.second);
}

Result<std::uint16_t> RowPage::insert(std::span<const std::uint8_t> record) {
  check_type();
  const std::size_t free = free_space();
  const std::size_t len = record.size();
  // Room is needed for both the record and its new slot entry. The test is split so that free -
  // len never underflows. For example, 100 free bytes take a record of at most 100 - kSlotSize
  // bytes.
  if (len > free || free - len < kSlotSize) return QoError::page_full(len + kSlotSize, free);
  std::uint8_t* p = buf_.data();
  const std::uint16_t count = slot_count();
  // The record ends where the area in use began, and the free-space pointer then moves down to its
  // start.
  const auto offset = static_cast<std::uint16_t>(free_space_ptr() - len);
  if (len > 0) std::memcpy(p + offset, record.data(), len);
  std::uint8_t* e = p + kRowPageHeaderSize + kSlotSize * std::size_t{count};
  le::store_u16(e, offset);
  le::store_u16(e + 2, static_cast<std::uint16_t>(len));
  le::store_u16(p + L::kSlotCount, static_cast<std::uint16_t>(count + 1));
  le::store_u16(p + L::kFreeSpacePtr, offset);
  // The bytes from kReserved through the 4-byte checksum field are zeroed, because the page
  // content no longer matches any checksum stored there.
  std::fill(p + L::kReserved, p + L::kChecksum + 4, std::uint8_t{0});
  // The new record's slot index is the old count.
  return count;
}

void RowPage::set_next_page(std::optional<std::uint64_t> next) {
  std::uint8_t* p = buf_.data();
  le::store_u64(p + L::kNextPage, next.value_or(kNoNextPage));
  std::fill(p + L::kReserved, p + L::kChecksum + 4, std::uint8_t{0});
}

Status RowPage::patch_envelope_deleted(std::uint16_t i, std::uint64_t version) {
  check_type();
  return patch_envelope_deleted_in(std::span<std::uint8_t, kPageSize>(buf_.data(), kPageSize), i, version);
}

// Works on raw page bytes, such as a cached page, without building a RowPage. Only the
// deleted_version word, bytes 8 to 15 of the envelope, is written, hence the offset + 16 bound
// below.
Status patch_envelope_deleted_in(std::span<std::uint8_t, kPageSize> page, std::uint16_t i, std::uint64_t version) {
  const std::uint16_t count = le::load_u16(page.data() + L::kSlotCount);
  if (i >= count) return QoError::out_of_bounds(i, count);
  if (i > kMaxSlotIndex) return QoError::corruption("slot array out of page bounds");
  const std::uint8_t* e = page.data() + kRowPageHeaderSize + kSlotSize * std::size_t{i};
  const std::uint16_t offset = le::load_u16(e);
  const std::uint16_t len = le::load_u16(e + 2);
  if (len < kEnvelopeSize) return QoError::corruption("row record is shorter than its MVCC envelope");
  // A damaged slot must not aim the write at the header or the slot array:
  // records live in the record area, from free_space_ptr to the page end.
  if (offset < le::load_u16(page.data() + L::kFreeSpacePtr) || std::size_t{offset} + 16 > kPageSize) {
    return QoError::corruption("row envelope is out of page bounds");
  }
  // The checksum field is left as it is: the cache re-checksums the dirty
  // page on write-back.
  le::store_u64(page.data() + offset + 8, version);
  return ok_status();
}

// Only shrinks the page. Slots at or beyond `slots` are zeroed and dropped, and the record bytes
// between the current pointer and `free_space_ptr_before` are zeroed. For example, count 5 and
// slots 3 clears entries 3 and 4. A pointer at or below the current one, or beyond the page,
// leaves the record area as it is. The link is always cleared.
void RowPage::cut_back(std::uint16_t slots, std::uint16_t free_space_ptr_before) noexcept {
  std::uint8_t* p = buf_.data();
  const std::uint16_t count = slot_count();
  const std::uint16_t fsp = free_space_ptr();
  if (slots < count) {
    std::fill(p + kRowPageHeaderSize + kSlotSize * std::size_t{slots},
              p + kRowPageHeaderSize + kSlotSize * std::size_t{count}, std::uint8_t{0});
    le::store_u16(p + L::kSlotCount, slots);
  }
  if (free_space_ptr_before > fsp && free_space_ptr_before <= kPageSize) {
    std::fill(p + fsp, p + free_space_ptr_before, std::uint8_t{0});
    le::store_u16(p + L::kFreeSpacePtr, free_space_ptr_before);
  }
  le::store_u64(p + L::kNextPage, kNoNextPage);
  std::fill(p + L::kReserved, p + L::kChecksum + 4, std::uint8_t{0});
}

// The first pass peels records off the end while each one was created after `clock` and sits
// exactly at the free-space pointer. For example, a record at 3000 of length 100 is zeroed and the
// pointer becomes 3100. The pass stops at the first record that is older, short, unreadable or not
// adjacent.
bool RowPage::void_after(std::uint64_t clock) {
  check_type();
  std::uint8_t* p = buf_.data();
  bool changed = false;
  std::uint16_t n = slot_count();
  while (n > 0) {
    auto rec = record(static_cast<std::uint16_t>(n - 1));
    if (!rec.ok() || rec->size() < kEnvelopeSize) break;
    if (RecordEnvelope::load(rec->data()).created_version <= clock) break;
    // The record lies at the free-space pointer: the pointer before it was
    // appended is its end.
    const auto offset = static_cast<std::size_t>(rec->data() - p);
    if (offset != free_space_ptr()) break;
    std::fill(p + offset, p + offset + rec->size(), std::uint8_t{0});
    std::uint8_t* e = p + kRowPageHeaderSize + kSlotSize * std::size_t{static_cast<std::uint16_t>(n - 1)};
    le::store_u16(p + L::kFreeSpacePtr, static_cast<std::uint16_t>(offset + rec->size()));
    std::fill(e, e + kSlotSize, std::uint8_t{0});
    --n;
    le::store_u16(p + L::kSlotCount, n);
    changed = true;
  }
  // The remaining records keep their slots. Any deletion mark newer than `clock` is reset to 0,
  // and records that are unreadable or shorter than an envelope are skipped.
  for (std::uint16_t i = 0; i < n; ++i) {
    auto rec = record(i);
    if (!rec.ok() || rec->size() < kEnvelopeSize) continue;
    if (RecordEnvelope::load(rec->data()).deleted_version > clock && patch_envelope_deleted(i, 0).ok()) {
      changed = true;
    }
  }
  // The result tells the caller whether the page now differs from what was read.
  if (changed) std::fill(p + L::kReserved, p + L::kChecksum + 4, std::uint8_t{0});
  return changed;
}

// Only the size and type are checked here, not the header ranges. Each record() call bounds-checks
// against the bytes actually held instead.
Result<RowPageRef> RowPageRef::create(std::span<const std::uint8_t> page) {
  if (page.size() < kRowPageHeaderSize) return QoError::buffer_too_small(kRowPageHeaderSize, page.size());
  const std::uint8_t type = page[L::kPageType];
  if (type != kRowPageType) return QoError::invalid_page_type(type);
  return RowPageRef(page);
}

std::optional<std::uint64_t> RowPageRef::next_page() const {
  return link(le::load_u64(bytes_.data() + L::kNextPage));
}

Result<std::span<const std::uint8_t>> RowPageRef::record(std::uint16_t i) const {
  const std::uint16_t count = slot_count();
  if (i >= count) return QoError::out_of_bounds(i, count);
  const std::size_t entry = kRowPageHeaderSize + kSlotSize * std::size_t{i};
  // Unlike RowPage::record, the entry is measured against the span's real length, which may be
  // shorter than kPageSize.
  if (entry + kSlotSize > bytes_.size()) return QoError::corruption("slot array out of page bounds");
  const std::uint16_t offset = le::load_u16(bytes_.data() + entry);
  const std::uint16_t len = le::load_u16(bytes_.data() + entry + 2);
  if (std::size_t{offset} + len > bytes_.size()) return QoError::corruption("row record out of page bounds");
  return bytes_.subspan(offset, len);
}

}  // namespace qo::storage
