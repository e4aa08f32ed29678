// Row and record codec: byte-exact layout, the inline limit, blob-store
// references, and safe decoding of truncated and damaged input.
#include "storage/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qo {
namespace {

using storage::CasStore;

// Each int is narrowed to one byte by static_cast, so the expected encodings below can be written
// as plain hex lists; a value above 255 would wrap modulo 256.
Bytes hexbytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// Errors are compared by their full display text, so any change to a message's wording or prefix
// breaks these expectations.
std::string err(const QoError& e) { return e.display(); }

// The expected bytes trace as: field count 3 as a little-endian u16 (03 00); tag 01 and the
// integer 1 as eight little-endian bytes; tag 00 for null with no payload; tag 06 and 1500000 as
// sixteen little-endian bytes (0x16E360 gives 60 E3 16, then thirteen zeros). That is 29 bytes in
// all.
TEST(RecordEncode, MixedRowIsByteExact) {
  CasStore cas = CasStore::new_memory();
  const std::vector<Value> row = {Value::integer(1), Value::null(), Value::decimal(1500000)};
  auto bytes = record::encode_row(row, cas);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, hexbytes({0x03, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x06, 0x60, 0xE3, 0x16,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The integer, null and decimal here are all written inline, so the store gains no entry.
  EXPECT_EQ(cas.size(), 0u);
}

TEST(RecordEncode, EmptyRowAndEmptyText) {
  CasStore cas = CasStore::new_memory();
  // With no fields the row is only its two-byte count.
  EXPECT_EQ(*record::encode_row({}, cas), hexbytes({0x00, 0x00}));
  const std::vector<Value> row = {Value::text("")};
  // Empty text still takes the inline form: count 1, tag 02, and a u16 length of zero with no
  // payload.
  EXPECT_EQ(*record::encode_row(row, cas), hexbytes({0x01, 0x00, 0x02, 0x00, 0x00}));
}

// The limit counts encoded bytes, not characters. Eight two-byte characters make 16 bytes and stay
// inline, while 17 bytes of either kind go to the store as tag 04 (text) or 05 (blob).
TEST(RecordEncode, InlineLimitIsSixteenBytes) {
  struct Case {
    Value value;
    std::uint8_t tag;
    bool stored;
  };
  const std::string sixteen(16, 'a');
  const std::string seventeen(17, 'b');
  const std::string eight_two_byte_chars = "éééééééé";  // 16 bytes
  const std::vector<Case> cases = {
      {Value::text(sixteen), 2, false},
      {Value::text(seventeen), 4, true},
      {Value::text(eight_two_byte_chars), 2, false},
      {Value::blob(Bytes(16, 7)), 3, false},
      {Value::blob(Bytes(17, 7)), 5, true},
  };
  for (const Case& c : cases) {
    // A fresh store per case makes the size check count only the entry this case may add.
    CasStore cas = CasStore::new_memory();
    const std::vector<Value> row = {c.value};
    auto bytes = record::encode_row(row, cas);
    ASSERT_TRUE(bytes.ok());
    // Byte 2 is the first field's tag, right after the two-byte count.
    EXPECT_EQ((*bytes)[2], c.tag) << c.value.debug();
    EXPECT_EQ(cas.size(), c.stored ? 1u : 0u) << c.value.debug();
    if (!c.stored) {
      EXPECT_EQ((*bytes)[3], 16) << "u16 length, low byte";
      // Inline: count 2 + tag 1 + length 2 + payload 16 = 21 bytes.
      EXPECT_EQ(bytes->size(), 2u + 1 + 2 + 16);
    } else {
      // Stored: count 2 + tag 1 + an eight-byte entry id = 11 bytes.
      EXPECT_EQ(bytes->size(), 2u + 1 + 8);
    }
    // Decoding needs the same store, so that stored ids resolve back to the original values.
    auto back = record::decode_row(*bytes, cas);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, row);
  }
}

TEST(RecordEncode, EqualLongValuesShareOneEntry) {
  CasStore cas = CasStore::new_memory();
  const std::string long_text(1024, 'x');
  const std::vector<Value> row1 = {Value::text(long_text), Value::text(std::string(20, 'y'))};
  const std::vector<Value> row2 = {Value::text(long_text)};
  auto a = record::encode_row(row1, cas);
  auto b = record::encode_row(row2, cas);
  ASSERT_TRUE(a.ok() && b.ok());
  // The 1024-byte text is stored once and the 20-byte text once, and row2's equal text reuses the
  // first entry, which gives two entries.
  EXPECT_EQ(cas.size(), 2u);
  // Both rows point at entry 0 for the shared text.
  EXPECT_EQ(Bytes(a->begin() + 3, a->begin() + 11), Bytes(b->begin() + 3, b->begin() + 11));
  // Row1's first field ends at byte 11 (2 + 1 + 8), so byte 11 is the second field's tag. It is
  // stored text, since 20 bytes exceed the inline limit.
  EXPECT_EQ((*a)[11], 0x04);
  // Byte 12 is the low byte of that field's little-endian id.
  EXPECT_EQ((*a)[12], 0x01) << "second text is entry 1";
}

TEST(RecordEncode, TooManyColumnsFailsBeforeTouchingTheStore) {
  CasStore cas = CasStore::new_memory();
  // 65536 is more than the u16 count can hold. Each value is 40 bytes, so an encoder that stored
  // values first would leave entries behind.
  std::vector<Value> row(65536, Value::text(std::string(40, 'z')));
  auto r = record::encode_row(row, cas);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err(r.error()), "schema error: too many columns (max 65535)");
  // The empty store shows that the count is checked before any value is written.
  EXPECT_EQ(cas.size(), 0u);
  row.pop_back();
  // 65535 is the largest count accepted, and it is written as FF FF.
  row.assign(65535, Value::null());
  auto ok = record::encode_row(row, cas);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0], 0xFF);
  EXPECT_EQ((*ok)[1], 0xFF);
}

TEST(RecordRoundTrip, AllVariantsAndExtremes) {
  CasStore cas = CasStore::new_memory();
  // Covers each tag with boundary values: 64-bit and 128-bit extremes, multibyte text, a long text
  // and a long blob that go to the store, and an empty blob.
  const std::vector<Value> row = {
      Value::null(),
      Value::integer(INT64_MIN),
      Value::integer(INT64_MAX),
      Value::decimal(kI128Min),
      Value::decimal(kI128Max),
      Value::decimal(-1),
      Value::text("héllo"),
      Value::text(std::string(5000, 'q')),
      Value::blob(Bytes{0, 255, 128}),
      Value::blob(Bytes(300, 0xAB)),
      Value::blob(Bytes{}),
  };
  // Created version 7, deleted version 9. The record is the 24-byte envelope followed by the
  // encoded row.
  const RecordEnvelope env{7, 9, 0};
  auto rec = record::encode_record(env, row, cas);
  ASSERT_TRUE(rec.ok());
  auto back = record::decode_record(*rec, cas);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->envelope, env);
  EXPECT_EQ(back->values, row);

  // Reused vector: the previous contents are replaced.
  std::vector<Value> reused = {Value::integer(42)};
  // Returns only the envelope. The values land in the caller's vector, and its old single integer
  // must not survive alongside the decoded row.
  auto e2 = record::decode_record_into(*rec, cas, reused);
  ASSERT_TRUE(e2.ok());
  EXPECT_EQ(*e2, env);
  EXPECT_EQ(reused, row);
}

TEST(RecordDecode, DamagedInputTable) {
  CasStore cas = CasStore::new_memory();
  // A 17-byte payload is past the inline limit, so a stored reference can reach it. Read as text
  // it fails the UTF-8 check; read as a blob it decodes.
  ASSERT_TRUE(cas.put(Bytes{0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xF6, 0xF5, 0xF4, 0xF3,
                            0xF2, 0xF1, 0xF0, 0xEF})
                  .ok());  // entry 0: not UTF-8
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // Each case breaks at a single point. "count 3, two fields" ends after two null tags. "int
  // short" and "decimal short" stop one byte before the end of their payloads. "inline len short"
  // fails on the u16 length, with the same message as the count. "store miss" asks for entry 12
  // when only entry 0 exists. "stored text not utf8" reaches entry 0 as text, so the check runs on
  // the fetched bytes. "bad tag high" follows a valid null field, and tags print as two uppercase
  // hex digits.
  const std::vector<Case> cases = {
      {"empty", {}, "data corruption: record: truncated u16"},
      {"one byte", {0x01}, "data corruption: record: truncated u16"},
      {"count 3, two fields", hexbytes({0x03, 0x00, 0x00, 0x00}), "data corruption: record: truncated at field tag"},
      {"int short", hexbytes({0x01, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7}), "data corruption: record: truncated u64"},
      {"inline len short", hexbytes({0x01, 0x00, 0x02, 0x05}), "data corruption: record: truncated u16"},
      {"inline payload short", hexbytes({0x01, 0x00, 0x03, 0x05, 0x00, 1, 2, 3, 4}),
       "data corruption: record: truncated inline payload"},
      {"bad utf8 inline", hexbytes({0x01, 0x00, 0x02, 0x02, 0x00, 0xC3, 0x28}),
       "data corruption: record: invalid utf-8 text"},
      {"overlong utf8", hexbytes({0x01, 0x00, 0x02, 0x02, 0x00, 0xC0, 0x80}),
       "data corruption: record: invalid utf-8 text"},
      {"surrogate utf8", hexbytes({0x01, 0x00, 0x02, 0x03, 0x00, 0xED, 0xA0, 0x80}),
       "data corruption: record: invalid utf-8 text"},
      {"store index short", hexbytes({0x01, 0x00, 0x04, 0, 0, 0, 0}), "data corruption: record: truncated u64"},
      {"store miss", hexbytes({0x01, 0x00, 0x05, 12, 0, 0, 0, 0, 0, 0, 0}),
       "content-addressable storage miss for hash id 12"},
      {"store miss huge", hexbytes({0x01, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "content-addressable storage miss for hash id 18446744073709551615"},
      {"stored text not utf8", hexbytes({0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}),
       "data corruption: record: invalid utf-8 in CAS"},
      {"decimal short", hexbytes({0x01, 0x00, 0x06, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
       "data corruption: record: truncated i128"},
      {"bad tag", hexbytes({0x01, 0x00, 0x07}), "data corruption: record: bad field tag 0x07"},
      {"bad tag high", hexbytes({0x02, 0x00, 0x00, 0xAB}), "data corruption: record: bad field tag 0xAB"},
  };
  // Reused across cases; index_row fills it with field positions when it succeeds.
  std::vector<std::uint32_t> field_at;
  for (const Case& c : cases) {
    auto r = record::decode_row(c.bytes, cas);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(err(r.error()), c.message) << c.name;
    // Checking without decoding reports the same first problem.
    const Status checked = record::index_row(c.bytes, cas, field_at);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(err(checked.error()), c.message) << c.name;
  }
  // The stored blob itself decodes fine as a blob.
  auto blob = record::decode_row(hexbytes({0x01, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}), cas);
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ((*blob)[0].as_blob().size(), 17u);
}

TEST(RecordDecode, TrailingBytesIgnoredAndEveryPrefixSafe) {
  CasStore cas = CasStore::new_memory();
  const std::vector<Value> row = {Value::integer(-5), Value::text("abc"), Value::decimal(3), Value::null(),
                                  Value::blob(Bytes{1, 2})};
  // Every value here is fixed-size or within the inline limit, so nothing is stored. Any failure
  // below is therefore corruption, never a store miss.
  Bytes bytes = *record::encode_row(row, cas);
  Bytes padded = bytes;
  // Decoding stops after the counted fields, so these four extra bytes are never read.
  padded.insert(padded.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  EXPECT_EQ(*record::decode_row(padded, cas), row);
  // Every strict prefix fails with a corruption error, never a crash.
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    // Lengths 0 through size-1 cut the row inside the count, a tag, a length or a payload in turn.
    auto r = record::decode_row(std::span<const std::uint8_t>(bytes.data(), len), cas);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().kind(), QoError::Kind::Corruption) << len;
  }
}

TEST(RecordDecode, ShortRecordAndEnvelopeOnlyRead) {
  CasStore cas = CasStore::new_memory();
  // One byte short of the 24-byte envelope.
  const Bytes short_rec(23, 0);
  auto r = record::decode_record(short_rec, cas);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err(r.error()), "buffer too small: needed 24 bytes, got 23");
  // read_envelope applies the same minimum length.
  EXPECT_FALSE(record::read_envelope(short_rec).ok());

  // The envelope is readable even when the row after it is damaged.
  Bytes rec;
  RecordEnvelope{5, 9, 0}.encode(rec);
  // Only the row part is damaged: its count has just one of its two bytes.
  rec.push_back(0x07);  // half a field count
  // read_envelope looks only at the first 24 bytes, so it succeeds where decode_record below
  // fails.
  auto env = record::read_envelope(rec);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->created_version, 5u);
  EXPECT_EQ(env->deleted_version, 9u);
  EXPECT_FALSE(record::decode_record(rec, cas).ok());
}

TEST(RecordEnvelopeTest, VisibilityAndLocators) {
  // A deleted version of 0 means no upper bound: the row is visible from version 5 up to the
  // largest value.
  const RecordEnvelope live{5, 0, 0};
  EXPECT_FALSE(live.visible_at(4));
  EXPECT_TRUE(live.visible_at(5));
  EXPECT_TRUE(live.visible_at(UINT64_MAX));
  // Visibility runs from created (inclusive) to deleted (exclusive). Versions 5 through 8 see the
  // row; 9 and 10 do not.
  const RecordEnvelope gone{5, 9, 0};
  EXPECT_FALSE(gone.visible_at(4));
  for (std::uint64_t s = 5; s <= 8; ++s) EXPECT_TRUE(gone.visible_at(s)) << s;
  EXPECT_FALSE(gone.visible_at(9));
  EXPECT_FALSE(gone.visible_at(10));

  // The page sits in the upper 48 bits and the slot in the low 16: (2 << 16) | 3 = 131072 + 3 =
  // 131075.
  EXPECT_EQ(make_locator(2, 3), 131075u);
  EXPECT_EQ(locator_page(131075), 2u);
  EXPECT_EQ(locator_slot(131075), 3u);
  // The largest page and the largest slot fill all 64 bits.
  const RowLocator big = make_locator((1ULL << 48) - 1, 0xFFFF);
  EXPECT_EQ(big, UINT64_MAX);
  EXPECT_EQ(locator_page(big), (1ULL << 48) - 1);
}

TEST(RecordEnvelopeTest, EncodesLittleEndianWords) {
  Bytes out;
  // The envelope is three little-endian u64 words. Created takes bytes 0-7 (low byte 0x08 first,
  // 0x01 last), and deleted starts at byte 8.
  RecordEnvelope{0x0102030405060708ULL, 2, 0}.encode(out);
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(out[0], 0x08);
  EXPECT_EQ(out[7], 0x01);
  EXPECT_EQ(out[8], 0x02);
  // load reads back what encode wrote.
  EXPECT_EQ(RecordEnvelope::load(out.data()), (RecordEnvelope{0x0102030405060708ULL, 2, 0}));
}

TEST(Utf8, ValidatorTable) {
  struct Case {
    Bytes bytes;
    bool ok;
  };
  // Cases cover the one- to four-byte forms, the top code point and one above it, overlong and
  // surrogate forms, a cut-off lead byte, a byte that never occurs in UTF-8, and ASCII runs of
  // nine and eight bytes.
  const std::vector<Case> cases = {
      {{}, true},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, true},
      {{0xC3, 0xA9}, true},                // é
      {{0xE2, 0x82, 0xAC}, true},          // €
      {{0xF0, 0x9F, 0x98, 0x80}, true},    // U+1F600
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},    // U+10FFFF
      {{0xF4, 0x90, 0x80, 0x80}, false},   // above U+10FFFF
      {{0xE0, 0x80, 0x80}, false},         // overlong
      {{0xED, 0xBF, 0xBF}, false},         // surrogate
      {{0xC3}, false},                     // truncated
      {{'a', 'a', 'a', 'a', 'a', 'a', 'a', 0x80}, false},  // lone continuation at end of a word
      {{0xFF}, false},
  };
  // PrintToString lists the bytes of a failing case.
  for (const Case& c : cases) EXPECT_EQ(utf8_valid(c.bytes), c.ok) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace qo

namespace qo {
namespace {

// Random damage to valid records: every outcome is a value or a decoding
// error (run under the sanitizers, this also proves no read goes astray).
TEST(RecordDecode, RandomlyDamagedRecordsNeverMisbehave) {
  storage::CasStore cas = storage::CasStore::new_memory();
  // The 40-byte text and the 20-byte blob exceed the inline limit and go to the store, so damaged
  // ids can produce store misses as well as corruption.
  const std::vector<Value> row = {Value::integer(3), Value::text("short"), Value::text(std::string(40, 'L')),
                                  Value::decimal(-77), Value::blob(Bytes(20, 1)), Value::null()};
  const Bytes good = *record::encode_row(row, cas);
  // The seed is fixed, so every run applies the same sequence of damage and a failure reproduces.
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  // xorshift64 with shifts 13, 7 and 17; a nonzero state never reaches zero.
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::vector<Value> out;
  std::vector<std::uint32_t> field_at;
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes b = good;
    // One to four edits per iteration.
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) b[next() % b.size()] = static_cast<std::uint8_t>(next());
    // The record is then cut to a random length from 0 to its full size inclusive, so both damaged
    // and cut records occur.
    b.resize(next() % (b.size() + 1));
    // out is reused across iterations.
    const Status st = record::decode_row_into(b, cas, out);
    if (!st.ok()) {
      const auto k = st.error().kind();
      // Any other error kind fails the run.
      ASSERT_TRUE(k == QoError::Kind::Corruption || k == QoError::Kind::CasMiss) << st.error().debug();
    }
    // Checking without decoding agrees with decoding, and the fields it
    // locates decode one by one to the same values.
    const Status checked = record::index_row(b, cas, field_at);
    ASSERT_EQ(checked.ok(), st.ok());
    if (!st.ok()) {
      ASSERT_EQ(checked.error().display(), st.error().display());
      continue;
    }
    // One located offset for each decoded value.
    ASSERT_EQ(field_at.size(), out.size());
    // Each offset, given to decode_field on its own, must yield the value that sequential decoding
    // produced.
    for (std::size_t f = 0; f < out.size(); ++f) ASSERT_EQ(record::decode_field(b, field_at[f], cas), out[f]);
  }
}

}  // namespace
}  // namespace qo
