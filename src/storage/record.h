// The row and record codec. A row is a u16 field count followed by one tagged
// field per value; a stored record is the 24-byte RecordEnvelope followed by
// the row. Texts and blobs of up to 16 bytes are inline; longer ones live in
// the blob store and the row keeps their entry index.
//
//   tag 0 Null | 1 Int (i64) | 2 Text inline (u16 len, bytes) |
//   3 Blob inline (u16 len, bytes) | 4 Text in store (u64 index) |
//   5 Blob in store (u64 index) | 6 Decimal (i128 millionths)
//
// Invariants: decoding is safe on any byte string (every read is checked
// against the length first) and reports the first problem found; decoding
// short values costs no heap allocation beyond the result values themselves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "core/value.h"
#include "storage/cas_store.h"

namespace qo::record {

inline constexpr std::uint8_t kTagNull = 0;
inline constexpr std::uint8_t kTagInt = 1;
inline constexpr std::uint8_t kTagTextInline = 2;
inline constexpr std::uint8_t kTagBlobInline = 3;
inline constexpr std::uint8_t kTagTextStored = 4;
inline constexpr std::uint8_t kTagBlobStored = 5;
inline constexpr std::uint8_t kTagDecimal = 6;

// Texts and blobs up to this many bytes are stored inline.
inline constexpr std::size_t kInlineLimit = 16;
// A stored record (envelope and row) must fit an empty row page.
inline constexpr std::size_t kMaxRecordSize = 4064;

// Appends one text or blob field: inline when at most 16 bytes, else put into
// the store and written as its entry index. A store error is returned at once.
Status encode_bytes(Bytes& out, std::span<const std::uint8_t> bytes, std::uint8_t inline_tag,
                    std::uint8_t store_tag, storage::CasStore& cas);

// Appends the row encoding of values to out. Schema "too many columns (max
// 65535)" before anything is written when there are 65536 or more values.
// On error out may hold a partial row; the caller discards it.
Status encode_row_into(Bytes& out, std::span<const Value> values, storage::CasStore& cas);
// Test reference: the library encodes through encode_row_into.
Result<Bytes> encode_row(std::span<const Value> values, storage::CasStore& cas);

// The envelope's 24 bytes followed by the row encoding.
Result<Bytes> encode_record(const RecordEnvelope& envelope, std::span<const Value> values,
                            storage::CasStore& cas);

// Decodes a row into out (cleared first; its capacity is reused). On error
// out holds the values decoded so far and must be discarded.
Status decode_row_into(std::span<const std::uint8_t> bytes, const storage::CasStore& cas,
                       std::vector<Value>& out);
// Test reference: the library decodes through decode_row_into.
Result<std::vector<Value>> decode_row(std::span<const std::uint8_t> bytes, const storage::CasStore& cas);

// Checks a row encoding exactly as decode_row_into does (the same first
// error for any bytes, blob-store entries and UTF-8 included) without
// building values, and stores in `field_at` the offset of each field's tag
// byte (on success it holds exactly one entry per field; on error its
// contents are unspecified). The fields can then be decoded one by one with
// decode_field, so a reader that needs a few columns of a row does not build
// the others.
Status index_row(std::span<const std::uint8_t> bytes, const storage::CasStore& cas,
                 std::vector<std::uint32_t>& field_at);
// The value of the field whose tag is at `at` in a row that index_row
// accepted against the same blob store.
Value decode_field(std::span<const std::uint8_t> bytes, std::uint32_t at, const storage::CasStore& cas);
// Whether that field holds the value of `kind` whose bytes are `key` (an
// Int's 8 and a Decimal's 16 little-endian bytes, as rows store them; a
// Text's or Blob's own bytes), in the structural order's sense (same
// variant, same payload), without building a value.
bool field_equals(std::span<const std::uint8_t> bytes, std::uint32_t at, const storage::CasStore& cas,
                  Value::Kind kind, std::span<const std::uint8_t> key);
// field_equals against a value: whether the field holds `v` exactly, still
// without building the field's value.
bool field_holds(std::span<const std::uint8_t> bytes, std::uint32_t at, const storage::CasStore& cas,
                 const Value& v);

// The envelope of a stored record without decoding its row:
// BufferTooSmall {24, length} when shorter than 24 bytes.
Result<RecordEnvelope> read_envelope(std::span<const std::uint8_t> record);

struct DecodedRecord {
  RecordEnvelope envelope;
  std::vector<Value> values;
};
Result<DecodedRecord> decode_record(std::span<const std::uint8_t> bytes, const storage::CasStore& cas);
// As decode_record, decoding the row into a reused vector.
Result<RecordEnvelope> decode_record_into(std::span<const std::uint8_t> bytes,
                                          const storage::CasStore& cas, std::vector<Value>& out);

}  // namespace qo::record
