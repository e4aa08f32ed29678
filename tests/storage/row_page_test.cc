// Row pages: the header of a fresh page, appends and their limits, the header
// check on pages read from storage, the bounds checks of the borrowed view,
// and the in-place envelope patch.
#include "storage/row_page.h"

#include <gtest/gtest.h>

#include <vector>

#include "storage/record.h"

namespace qo::storage {
namespace {

// Filler of the given length with no envelope or row encoding. This is enough where only layout
// and limits are checked.
Bytes record_of(std::size_t len, std::uint8_t fill = 0x5A) { return Bytes(len, fill); }

TEST(RowPageTest, FreshPageHeader) {
  RowPage page(7);
  // The layout pinned here: type byte at 8, u16 slot count at 9, u16 free-space pointer at 11,
  // eight-byte next-page link at 13, bytes 21 to 27 zero, and the slot array from 28.
  const auto b = page.bytes();
  ASSERT_EQ(b.size(), 4096u);
  EXPECT_EQ(page.page_id(), 7u);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(page.slot_count(), 0);
  // Records fill downward from the page end, so the free pointer starts at 4096.
  EXPECT_EQ(page.free_space_ptr(), 4096);
  // 4096 minus the 28-byte header.
  EXPECT_EQ(page.free_space(), 4068u);
  EXPECT_FALSE(page.next_page().has_value());
  // A link of all FF bytes stands for no next page.
  for (std::size_t i = 13; i < 21; ++i) EXPECT_EQ(b[i], 0xFF) << i;
  for (std::size_t i = 21; i < 4096; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(RowPageTest, TwoInsertsLayout) {
  RowPage page(0);
  const Bytes r0 = record_of(100, 0x11);
  const Bytes r1 = record_of(50, 0x22);
  ASSERT_EQ(*page.insert(r0), 0);
  ASSERT_EQ(*page.insert(r1), 1);
  // Records stack from the end: 4096 - 100 = 3996, then 3996 - 50 = 3946.
  EXPECT_EQ(*page.slot(0), (std::pair<std::uint16_t, std::uint16_t>{3996, 100}));
  EXPECT_EQ(*page.slot(1), (std::pair<std::uint16_t, std::uint16_t>{3946, 50}));
  EXPECT_EQ(page.slot_count(), 2);
  EXPECT_EQ(page.free_space_ptr(), 3946);
  // Free space is the gap between the end of the slot array and the free pointer: 3946 - (28 + 2 ×
  // 4) = 3910.
  EXPECT_EQ(page.free_space(), 3910u);
  const auto b = page.bytes();
  // Slot entries at 28 and 32, little-endian (offset, length).
  EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 36), (Bytes{0x9C, 0x0F, 0x64, 0x00, 0x6A, 0x0F, 0x32, 0x00}));
  // Low byte of the slot count; the next two bytes are the free pointer 3946, little-endian.
  EXPECT_EQ(b[9], 2);
  EXPECT_EQ(b[11], 0x6A);
  EXPECT_EQ(b[12], 0x0F);
  auto rec0 = page.record(0);
  ASSERT_TRUE(rec0.ok());
  EXPECT_EQ(Bytes(rec0->begin(), rec0->end()), r0);
  // Record 0 was written first, so it ends at the page's last byte.
  EXPECT_EQ(b[4095], 0x11);
  auto rec1 = page.record(1);
  EXPECT_EQ(Bytes(rec1->begin(), rec1->end()), r1);

  // A view over the page's bytes must agree with the owning page.
  auto view = RowPageRef::create(page.bytes());
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->slot_count(), 2);
  EXPECT_EQ(Bytes(view->record(1)->begin(), view->record(1)->end()), r1);

  auto out = page.slot(2);
  ASSERT_FALSE(out.ok());
  // Slot index 2 is checked against the slot count of 2.
  EXPECT_EQ(out.error().display(), "offset 2 out of bounds for region of 2 bytes");
  EXPECT_EQ(view->record(2).error().display(), "offset 2 out of bounds for region of 2 bytes");
}

TEST(RowPageTest, CapacityLimits) {
  {
    RowPage page(0);
    // Each insert needs the record plus a 4-byte slot entry: 4065 + 4 = 4069, which exceeds 4068.
    // The failed insert leaves no slot behind.
    auto r = page.insert(record_of(4065));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "page full: requested 4069 bytes, only 4068 available");
    EXPECT_EQ(page.slot_count(), 0);
    // 4064 + 4 uses exactly the 4068 free bytes.
    ASSERT_TRUE(page.insert(record_of(4064)).ok());
    EXPECT_EQ(page.free_space(), 0u);
    // Even an empty record needs its 4-byte slot entry.
    EXPECT_EQ(page.insert({}).error().display(), "page full: requested 4 bytes, only 0 available");
  }
  {
    // Smallest records: a 24-byte envelope and an empty row.
    RowPage page(0);
    // A 24-byte envelope plus the two-byte count of an empty row. Each such record costs 30 bytes,
    // and 4068 / 30 leaves room for 135.
    const Bytes smallest = record_of(26);
    int n = 0;
    while (page.insert(smallest).ok()) ++n;
    EXPECT_EQ(n, 135);
    EXPECT_EQ(page.slot_count(), 135);
  }
  {
    // Empty records fill the slot array up to its last index.
    RowPage page(0);
    // Each empty record costs only its slot entry: 4068 / 4 = 1017 exactly, which fills slots 0
    // through 1016.
    int n = 0;
    while (page.insert({}).ok()) ++n;
    EXPECT_EQ(n, 1017);
    EXPECT_TRUE(page.record(1016).ok());
  }
}

TEST(RowPageTest, ChangesClearChecksumAndReserved) {
  RowPage page(3);
  Bytes raw(page.bytes().begin(), page.bytes().end());
  // Nonzero bytes in 21 to 27 are accepted on load.
  for (std::size_t i = 21; i < 28; ++i) raw[i] = 0xEE;
  auto p = RowPage::from_page(raw);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->insert(record_of(30)).ok());
  // A change made through insert zeroes them.
  for (std::size_t i = 21; i < 28; ++i) EXPECT_EQ(p->bytes()[i], 0) << i;

  for (std::size_t i = 21; i < 28; ++i) raw[i] = 0xEE;
  auto q = RowPage::from_page(raw);
  // set_next_page zeroes them too.
  q->set_next_page(9);
  EXPECT_EQ(*q->next_page(), 9u);
  for (std::size_t i = 21; i < 28; ++i) EXPECT_EQ(q->bytes()[i], 0) << i;
  q->set_next_page(std::nullopt);
  EXPECT_FALSE(q->next_page().has_value());
  // Clearing the link writes back the all-FF form.
  for (std::size_t i = 13; i < 21; ++i) EXPECT_EQ(q->bytes()[i], 0xFF) << i;
}

TEST(RowPageTest, FromPageHeaderChecks) {
  struct Case {
    std::uint8_t type;
    std::uint16_t slots;
    std::uint16_t fsp;
    const char* message;  // nullptr: accepted
  };
  // Accepted free pointers lie between the end of the slot array (28 + 4 × slots) and 4096. So 28
  // and 36 pass, while 20, 35 and 4097 fail, and 65535 slots would need far more than a page. Only
  // type 1 is accepted.
  const std::vector<Case> cases = {
      {1, 0, 4096, nullptr},
      {1, 0, 28, nullptr},
      {1, 2, 36, nullptr},
      {1, 0, 20, "data corruption: row page header out of range: slot_count=0, free_space_ptr=20"},
      {1, 2, 35, "data corruption: row page header out of range: slot_count=2, free_space_ptr=35"},
      {1, 0, 4097, "data corruption: row page header out of range: slot_count=0, free_space_ptr=4097"},
      {1, 65535, 4096, "data corruption: row page header out of range: slot_count=65535, free_space_ptr=4096"},
      {0, 0, 4096, "invalid page type discriminant: 0x00"},
      {0xAB, 0, 4096, "invalid page type discriminant: 0xAB"},
  };
  for (const Case& c : cases) {
    // Apart from the fields set below, the page is zero, so the link and the slot array are all
    // zero bytes.
    Bytes raw(4096, 0);
    raw[8] = c.type;
    raw[9] = static_cast<std::uint8_t>(c.slots);
    raw[10] = static_cast<std::uint8_t>(c.slots >> 8);
    raw[11] = static_cast<std::uint8_t>(c.fsp);
    raw[12] = static_cast<std::uint8_t>(c.fsp >> 8);
    auto r = RowPage::from_page(raw);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok()) << c.slots << " " << c.fsp;
    } else {
      ASSERT_FALSE(r.ok()) << c.message;
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
  // The length is checked against a full 4096-byte page.
  EXPECT_EQ(RowPage::from_page(Bytes(100, 0)).error().display(), "buffer too small: needed 4096 bytes, got 100");
}

TEST(RowPageTest, DamagedSlotsInBorrowedView) {
  RowPage page(0);
  ASSERT_TRUE(page.insert(record_of(40)).ok());
  Bytes raw(page.bytes().begin(), page.bytes().end());
  // Slot 0 claims offset 4090, length 40: past the end of the page.
  raw[28] = static_cast<std::uint8_t>(4090 & 0xFF);
  raw[29] = static_cast<std::uint8_t>(4090 >> 8);
  // Creating the view checks only the header, so it succeeds.
  auto view = RowPageRef::create(raw);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->record(0).error().display(), "data corruption: row record out of page bounds");
  // The header check accepts it (it checks no slot), the record read refuses it.
  auto owned = RowPage::from_page(raw);
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(owned->record(0).error().display(), "data corruption: row record out of page bounds");

  // A view over fewer bytes than the slot count implies.
  Bytes truncated(raw.begin(), raw.begin() + 30);
  auto small = RowPageRef::create(truncated);
  // The view accepts a buffer shorter than a page; the slot entry's bounds are checked only when a
  // record is read.
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->record(0).error().display(), "data corruption: slot array out of page bounds");
  // Ten bytes do not hold the header, so even creating the view fails.
  EXPECT_FALSE(RowPageRef::create(std::span<const std::uint8_t>(raw.data(), 10)).ok());

  // The view's header check refuses type 2.
  raw[8] = 2;
  EXPECT_EQ(RowPageRef::create(raw).error().display(), "invalid page type discriminant: 0x02");
}

TEST(RowPageTest, PatchEnvelopeDeleted) {
  RowPage page(0);
  storage::CasStore cas = storage::CasStore::new_memory();
  const std::vector<Value> row = {Value::integer(1)};
  // An envelope with created 5 and not deleted, followed by the row.
  const Bytes rec = *record::encode_record(RecordEnvelope{5, 0, 0}, row, cas);
  ASSERT_EQ(*page.insert(rec), 0);
  ASSERT_EQ(*page.insert(record_of(20)), 1);
  // Writes the deleted version into the record's envelope in place. The row bytes after the
  // 24-byte envelope stay as they were.
  ASSERT_TRUE(page.patch_envelope_deleted(0, 9).ok());
  auto env = record::read_envelope(*page.record(0));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, (RecordEnvelope{5, 9, 0}));
  EXPECT_EQ(*record::decode_row(page.record(0)->subspan(24), cas), row);

  // The 20-byte filler cannot hold a 24-byte envelope.
  EXPECT_EQ(page.patch_envelope_deleted(1, 9).error().display(),
            "data corruption: row record is shorter than its MVCC envelope");
  // Slot 2 does not exist.
  EXPECT_EQ(page.patch_envelope_deleted(2, 9).error().display(), "offset 2 out of bounds for region of 2 bytes");
}

}  // namespace
}  // namespace qo::storage

namespace qo::storage {
namespace {

// Random damage to a page's header and slot array: the borrowed view and the
// header check answer with values or errors, never with a stray read.
TEST(RowPageTest, RandomlyDamagedPagesNeverMisbehave) {
  RowPage page(1);
  // Twenty records of 30 to 49 bytes; their slot entries fill bytes 28 to 107.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(page.insert(Bytes(30 + static_cast<std::size_t>(i), 0x33)).ok());
  const Bytes good(page.bytes().begin(), page.bytes().end());
  std::uint64_t seed = 0xA0761D6478BD642FULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int iter = 0; iter < 5000; ++iter) {
    Bytes b = good;
    // Damage falls in bytes 9 to 108: the slot count, the free pointer, the link, the zero bytes
    // and the whole slot array.
    for (int e = 0; e < 3; ++e) b[9 + next() % 100] = static_cast<std::uint8_t>(next());
    if (auto view = RowPageRef::create(b); view.ok()) {
      // A damaged slot count may be huge. The cap keeps the loop short while still covering the
      // original 20 slots.
      const auto n = std::min<std::uint16_t>(view->slot_count(), 1100);
      for (std::uint16_t i = 0; i < n; ++i) {
        auto r = view->record(i);
        if (r.ok()) {
          // Any record the view returns must lie inside the buffer.
          ASSERT_LE(r->data() + r->size(), b.data() + b.size());
        }
      }
    }
    if (auto owned = RowPage::from_page(b); owned.ok()) {
      for (std::uint16_t i = 0; i < owned->slot_count(); ++i) {
        auto r = owned->record(i);
        if (r.ok()) {
          // The owned page's records must stay within its 4096 bytes.
          ASSERT_LE(r->data() + r->size(), owned->bytes().data() + 4096);
        }
        (void)owned->patch_envelope_deleted(i, 5);
      }
      // The header check keeps the free pointer in range, so free space never exceeds that of an
      // empty page.
      ASSERT_LE(owned->free_space(), 4068u);
    }
  }
}

}  // namespace
}  // namespace qo::storage

namespace qo::storage {
namespace {

TEST(RowPageTest, PatchThroughDamagedSlotLeavesHeaderAlone) {
  RowPage page(0);
  ASSERT_TRUE(page.insert(Bytes(40, 0)).ok());
  Bytes raw(page.bytes().begin(), page.bytes().end());
  // Slot 0 now claims a 40-byte record at offset 5: its deleted_version word
  // would land on the next-page link and the checksum.
  raw[28] = 5;
  raw[29] = 0;
  auto damaged = RowPage::from_page(raw);
  ASSERT_TRUE(damaged.ok());
  // The patch is refused before anything is written.
  EXPECT_EQ(damaged->patch_envelope_deleted(0, 0x1122334455667788ULL).error().display(),
            "data corruption: row envelope is out of page bounds");
  // The page is byte for byte the damaged input, so no partial write reached the header.
  EXPECT_EQ(Bytes(damaged->bytes().begin(), damaged->bytes().end()), raw);
  // The same for a record that would end past the page.
  raw[28] = static_cast<std::uint8_t>(4085 & 0xFF);
  raw[29] = static_cast<std::uint8_t>(4085 >> 8);
  EXPECT_EQ(RowPage::from_page(raw)->patch_envelope_deleted(0, 1).error().display(),
            "data corruption: row envelope is out of page bounds");
}

}  // namespace
}  // namespace qo::storage
