// Row and record encoding and decoding; see record.h for the layout.
#include "storage/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/fault.h"

namespace qo::record {

// Inline fields take a tag, a u16 length and the bytes, so a 16-byte text takes 1+2+16 = 19 bytes.
// A 17-byte text goes to the store and takes only the tag and a u64 index, 9 bytes.
Status encode_bytes(Bytes& out, std::span<const std::uint8_t> bytes, std::uint8_t inline_tag,
                    std::uint8_t store_tag, storage::CasStore& cas) {
  if (bytes.size() <= kInlineLimit) {
    out.push_back(inline_tag);
    // The cast cannot truncate, since this branch only runs for sizes of at most kInlineLimit.
    le::put_u16(out, static_cast<std::uint16_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return ok_status();
  }
  // A store error returns here before anything of this field is appended, so out ends with the
  // previous field.
  QO_ASSIGN(const std::uint64_t index, cas.put(bytes));
  out.push_back(store_tag);
  le::put_u64(out, index);
  return ok_status();
}

namespace {

// The span views the string's own characters without copying, so it is valid only while s lives
// unchanged.
std::span<const std::uint8_t> text_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Status encode_row_into(Bytes& out, std::span<const Value> values, storage::CasStore& cas) {
  // The count is checked before the u16 is written, so 65536 values are rejected with out
  // untouched.
  if (values.size() > std::numeric_limits<std::uint16_t>::max()) {
    return QoError::schema("too many columns (max 65535)");
  }
  le::put_u16(out, static_cast<std::uint16_t>(values.size()));
  for (const Value& v : values) {
    // Each kind appends its tag, then its payload. Null takes 1 byte, Int 9 and Decimal 17.
    switch (v.kind()) {
      case Value::Kind::Null:
        out.push_back(kTagNull);
        break;
      case Value::Kind::Int:
        out.push_back(kTagInt);
        le::put_i64(out, *v.if_int());
        break;
      case Value::Kind::Decimal:
        out.push_back(kTagDecimal);
        le::put_i128(out, *v.if_decimal());
        break;
      case Value::Kind::Text:
        // A store error is passed up at once, leaving the earlier fields in out.
        QO_TRY(encode_bytes(out, text_bytes(*v.if_text()), kTagTextInline, kTagTextStored, cas));
        break;
      case Value::Kind::Blob:
        QO_TRY(encode_bytes(out, *v.if_blob(), kTagBlobInline, kTagBlobStored, cas));
        break;
    }
  }
  return ok_status();
}

Result<Bytes> encode_row(std::span<const Value> values, storage::CasStore& cas) {
  Bytes out;
  // This reserve is only a capacity hint: 2 count bytes plus 9 per field, the size of an Int.
  // Three values reserve 29 bytes, and longer fields grow the vector.
  out.reserve(2 + values.size() * 9);
  QO_TRY(encode_row_into(out, values, cas));
  return out;
}

Result<Bytes> encode_record(const RecordEnvelope& envelope, std::span<const Value> values,
                            storage::CasStore& cas) {
  Bytes out;
  // The envelope is written first, so the row starts at offset kEnvelopeSize, where
  // decode_record_into looks for it.
  out.reserve(kEnvelopeSize + 2 + values.size() * 9);
  envelope.encode(out);
  QO_TRY(encode_row_into(out, values, cas));
  return out;
}

namespace {

QoError corrupt(const char* what) { return QoError::corruption(what); }

// utf8_valid, answering short ASCII texts (the common inline case) without
// the call.
inline bool ascii_or_utf8(const std::uint8_t* p, std::size_t len) {
  // OR-ing the bytes leaves the high bit clear only if every byte is ASCII. For "abc" the OR is
  // 0x63, so the text is accepted without utf8_valid.
  if (len <= 16) {
    std::uint8_t high = 0;
    for (std::size_t i = 0; i < len; ++i) high |= p[i];
    if ((high & 0x80) == 0) return true;
  }
  return utf8_valid(std::span<const std::uint8_t>(p, len));
}

// The one walk over a row encoding, with every check in its order: the
// decoders differ only in what they do with a field that passed. start(n)
// is told an upper bound of the field count first (every field takes at
// least its tag byte, so a damaged count bounds nothing beyond the bytes
// present); field(f, at, tag, payload) then gets each checked field: the
// offset of its tag byte and, for texts and blobs, its bytes (inline or in
// the blob store).
template <class Start, class Field>
Status walk_row(std::span<const std::uint8_t> bytes, const storage::CasStore& cas, Start&& start,
                Field&& field) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  // The field count is read before any field, so fewer than 2 bytes fail here.
  if (n < 2) return corrupt("record: truncated u16");
  const std::uint16_t count = le::load_u16(p);
  std::size_t pos = 2;
  // A count of 1000 with 10 bytes after the header yields a bound of 10.
  start(std::min<std::size_t>(count, n - 2));
  for (std::uint32_t f = 0; f < count; ++f) {
    if (pos >= n) return corrupt("record: truncated at field tag");
    const std::size_t at = pos;
    const std::uint8_t tag = p[pos++];
    std::span<const std::uint8_t> payload;
    switch (tag) {
      case kTagNull:
        break;
      case kTagInt:
        // The checks use n - pos < k rather than pos + k > n. Because pos never exceeds n after a
        // step, the subtraction cannot underflow.
        if (n - pos < 8) return corrupt("record: truncated u64");
        pos += 8;
        break;
      case kTagTextInline:
      case kTagBlobInline: {
        if (n - pos < 2) return corrupt("record: truncated u16");
        const std::size_t len = le::load_u16(p + pos);
        pos += 2;
        if (n - pos < len) return corrupt("record: truncated inline payload");
        payload = std::span<const std::uint8_t>(p + pos, len);
        pos += len;
        // Only inline texts are checked for UTF-8 here; blob bytes are accepted as they are.
        if (tag == kTagTextInline && !ascii_or_utf8(payload.data(), len)) {
          return corrupt("record: invalid utf-8 text");
        }
        break;
      }
      case kTagTextStored:
      case kTagBlobStored: {
        if (n - pos < 8) return corrupt("record: truncated u64");
        const std::uint64_t index = le::load_u64(p + pos);
        pos += 8;
        // Stored entries are fetched during the walk. A missing index fails the whole row with
        // cas_miss rather than corruption, and stored texts always go through the full utf8_valid.
        const auto stored = cas.get(index);
        if (!stored) return QoError::cas_miss(fmt::format("id {}", index));
        if (tag == kTagTextStored && !utf8_valid(*stored)) return corrupt("record: invalid utf-8 in CAS");
        payload = *stored;
        break;
      }
      case kTagDecimal:
        if (n - pos < 16) return corrupt("record: truncated i128");
        pos += 16;
        break;
      default:
        // Any tag above 6 stops the walk. It is shown as two hex digits, so tag 7 reads 0x07.
        return QoError::corruption(fmt::format("record: bad field tag 0x{:02X}", tag));
    }
    // The callback runs only after every check on this field passed. Fields handed on before a
    // later error stay with the caller, which is why decode_row_into's output is partial on error.
    field(f, at, tag, payload);
  }
  // Bytes after the last field are ignored.
  return ok_status();
}

// The value of a checked field: tag_at points at its tag byte, payload is
// what walk_row handed on for it.
Value field_value(const std::uint8_t* tag_at, std::span<const std::uint8_t> payload) {
  // The fixed-size payloads are reread from the bytes after the tag, relying on walk_row having
  // checked that 8 or 16 bytes are there. Null and any other tag give a default Value.
  switch (tag_at[0]) {
    case kTagInt:
      return Value::integer(static_cast<std::int64_t>(le::load_u64(tag_at + 1)));
    case kTagDecimal:
      return Value::decimal(le::load_i128(tag_at + 1));
    case kTagTextInline:
    case kTagTextStored:
      return Value::text(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    case kTagBlobInline:
    case kTagBlobStored:
      return Value::blob(payload);
    default:
      return Value();
  }
}

}  // namespace

Status decode_row_into(std::span<const std::uint8_t> bytes, const storage::CasStore& cas,
                       std::vector<Value>& out) {
  // clear keeps the vector's capacity, so repeated decodes into the same vector reuse it.
  out.clear();
  return walk_row(
      bytes, cas, [&](std::size_t bound) { out.reserve(bound); },
      [&](std::uint32_t, std::size_t at, std::uint8_t, std::span<const std::uint8_t> payload) {
        out.push_back(field_value(bytes.data() + at, payload));
      });
}

Status index_row(std::span<const std::uint8_t> bytes, const storage::CasStore& cas,
                 std::vector<std::uint32_t>& field_at) {
  return walk_row(
      bytes, cas, [&](std::size_t bound) { field_at.resize(bound); },
      [&](std::uint32_t f, std::size_t at, std::uint8_t, std::span<const std::uint8_t>) {
        field_at[f] = static_cast<std::uint32_t>(at);
      });
}

namespace {

// The bytes of a text or blob field that index_row accepted (inline or in
// the blob store); empty for the other tags.
std::span<const std::uint8_t> accepted_payload(const std::uint8_t* p, const storage::CasStore& cas) {
  switch (p[0]) {
    case kTagTextInline:
    case kTagBlobInline:
      // The u16 length sits at p+1 and p+2, and the bytes start at p+3.
      return std::span<const std::uint8_t>(p + 3, le::load_u16(p + 1));
    case kTagTextStored:
    case kTagBlobStored: {
      const auto stored = cas.get(le::load_u64(p + 1));
      // index_row already found this entry in the same store, so its absence breaks the documented
      // precondition.
      QO_CHECK(stored.has_value());
      return *stored;
    }
    default:
      return {};
  }
}

bool same_bytes(std::span<const std::uint8_t> a, const std::uint8_t* b, std::size_t len) {
  // The len == 0 test keeps memcmp from being called on empty spans, whose data pointers may be
  // null.
  return a.size() == len && (len == 0 || std::memcmp(a.data(), b, len) == 0);
}

}  // namespace

Value decode_field(std::span<const std::uint8_t> bytes, std::uint32_t at, const storage::CasStore& cas) {
  const std::uint8_t* p = bytes.data() + at;
  // Nothing is rechecked here; at must be an offset that index_row produced for these bytes.
  return field_value(p, accepted_payload(p, cas));
}

bool field_equals(std::span<const std::uint8_t> bytes, std::uint32_t at, const storage::CasStore& cas,
                  Value::Kind kind, std::span<const std::uint8_t> key) {
  const std::uint8_t* p = bytes.data() + at;
  switch (kind) {
    case Value::Kind::Null:
      // For Null only the tag is compared, and key is ignored.
      return p[0] == kTagNull;
    case Value::Kind::Int:
      // The comparison is of raw bytes, so the key must be in the row's little-endian form. An Int
      // field never matches a Decimal kind, even for an equal number.
      return p[0] == kTagInt && same_bytes(key, p + 1, 8);
    case Value::Kind::Decimal:
      return p[0] == kTagDecimal && same_bytes(key, p + 1, 16);
    case Value::Kind::Text:
      // Inline and stored texts with the same bytes match alike. A text never matches a blob with
      // the same bytes, because the tags are checked first.
      return (p[0] == kTagTextInline || p[0] == kTagTextStored) &&
             same_bytes(accepted_payload(p, cas), key.data(), key.size());
    case Value::Kind::Blob:
      return (p[0] == kTagBlobInline || p[0] == kTagBlobStored) &&
             same_bytes(accepted_payload(p, cas), key.data(), key.size());
  }
  // This is reached only for a Kind value outside the five cases above.
  return false;
}

bool field_holds(std::span<const std::uint8_t> bytes, std::uint32_t at, const storage::CasStore& cas,
                 const Value& v) {
  // word holds the row form of an Int (8 bytes) or a Decimal (16 bytes), so field_equals can
  // compare it byte for byte.
  std::uint8_t word[16];
  std::span<const std::uint8_t> key;
  if (const std::int64_t* i = v.if_int()) {
    le::store_u64(word, static_cast<std::uint64_t>(*i));
    key = std::span<const std::uint8_t>(word, 8);
  } else if (const i128* d = v.if_decimal()) {
    // The low 64 bits are stored first, then the high 64 bits, giving 16 little-endian bytes. A
    // decimal of -1 becomes sixteen 0xFF bytes.
    const u128 u = static_cast<u128>(*d);
    le::store_u64(word, static_cast<std::uint64_t>(u));
    le::store_u64(word + 8, static_cast<std::uint64_t>(u >> 64));
    key = std::span<const std::uint8_t>(word, 16);
  } else if (const std::string* t = v.if_text()) {
    key = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t->data()), t->size());
  } else if (const Bytes* b = v.if_blob()) {
    key = *b;
  }
  return field_equals(bytes, at, cas, v.kind(), key);
}

Result<std::vector<Value>> decode_row(std::span<const std::uint8_t> bytes, const storage::CasStore& cas) {
  std::vector<Value> out;
  QO_TRY(decode_row_into(bytes, cas, out));
  return out;
}

Result<RecordEnvelope> read_envelope(std::span<const std::uint8_t> record) {
  // The length check comes first, so load reads its 24 bytes within the record.
  if (record.size() < kEnvelopeSize) return QoError::buffer_too_small(kEnvelopeSize, record.size());
  return RecordEnvelope::load(record.data());
}

Result<RecordEnvelope> decode_record_into(std::span<const std::uint8_t> bytes,
                                          const storage::CasStore& cas, std::vector<Value>& out) {
  QO_ASSIGN(const RecordEnvelope envelope, read_envelope(bytes));
  // The row is decoded from the bytes right after the envelope, matching encode_record's layout.
  QO_TRY(decode_row_into(bytes.subspan(kEnvelopeSize), cas, out));
  return envelope;
}

Result<DecodedRecord> decode_record(std::span<const std::uint8_t> bytes, const storage::CasStore& cas) {
  DecodedRecord r;
  // On error the partly filled r is dropped with this frame.
  QO_ASSIGN(r.envelope, decode_record_into(bytes, cas, r.values));
  return r;
}

}  // namespace qo::record
