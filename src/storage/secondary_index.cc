// Secondary index operations and the binary codec; see secondary_index.h.
#include "storage/secondary_index.h"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace qo::storage {

void SecondaryIndex::insert(const Value& key, RowLocator loc) {
  // One descent: the key is copied only when it is new.
  map_.try_emplace(key).first->second.push_back(loc);
}

void SecondaryIndex::insert(Value&& key, RowLocator loc) {
  map_.try_emplace(std::move(key)).first->second.push_back(loc);
}

std::span<const RowLocator> SecondaryIndex::get(const Value& key) const {
  const auto it = map_.find(key);
  if (it == map_.end()) return {};
  return it->second;
}

std::vector<RowLocator> SecondaryIndex::range(const IndexBound& lower, const IndexBound& upper) const {
  Map::const_iterator it;
  switch (lower.kind) {
    case IndexBound::Kind::Unbounded: it = map_.begin(); break;
    case IndexBound::Kind::Included: it = map_.lower_bound(lower.value); break;
    case IndexBound::Kind::Excluded: it = map_.upper_bound(lower.value); break;
  }
  std::vector<RowLocator> out;
  for (; it != map_.end(); ++it) {
    if (upper.kind != IndexBound::Kind::Unbounded) {
      const auto c = Value::order(it->first, upper.value);
      if (c > 0 || (c == 0 && upper.kind == IndexBound::Kind::Excluded)) break;
    }
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

IndexPairs SecondaryIndex::to_pairs() const {
  IndexPairs out;
  out.reserve(map_.size());
  for (const auto& [key, list] : map_) out.emplace_back(key, std::vector<RowLocator>(list.begin(), list.end()));
  return out;
}

SecondaryIndex SecondaryIndex::from_pairs(IndexPairs pairs) {
  SecondaryIndex idx;
  for (auto& [key, list] : pairs) {
    auto it = idx.map_.find(key);
    if (it == idx.map_.end()) {
      idx.map_.emplace(std::move(key), Locators(list.begin(), list.end()));
    } else {
      it->second.insert(it->second.end(), list.begin(), list.end());
    }
  }
  return idx;
}

namespace {

// Binary key tags: those of the row codec, without the blob-store ones.
constexpr std::uint8_t kKeyNull = 0;
constexpr std::uint8_t kKeyInt = 1;
constexpr std::uint8_t kKeyText = 2;
constexpr std::uint8_t kKeyBlob = 3;
constexpr std::uint8_t kKeyDecimal = 6;

constexpr std::size_t kMaxReserve = 1024;

std::uint32_t checked_u32(std::size_t n) {
  // Counts beyond u32 cannot be written in this form; no index reaches them.
  QO_CHECK(n <= std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(n);
}

void put_bytes(Bytes& out, std::uint8_t tag, const std::uint8_t* data, std::size_t len) {
  out.push_back(tag);
  le::put_u32(out, checked_u32(len));
  out.insert(out.end(), data, data + len);
}

}  // namespace

void SecondaryIndex::encode_binary_into(Bytes& out) const {
  le::put_u32(out, checked_u32(map_.size()));
  for (const auto& [key, list] : map_) {
    switch (key.kind()) {
      case Value::Kind::Null:
        out.push_back(kKeyNull);
        break;
      case Value::Kind::Int:
        out.push_back(kKeyInt);
        le::put_i64(out, *key.if_int());
        break;
      case Value::Kind::Decimal:
        out.push_back(kKeyDecimal);
        le::put_i128(out, *key.if_decimal());
        break;
      case Value::Kind::Text: {
        const std::string& s = *key.if_text();
        put_bytes(out, kKeyText, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        break;
      }
      case Value::Kind::Blob: {
        const Bytes& b = *key.if_blob();
        put_bytes(out, kKeyBlob, b.data(), b.size());
        break;
      }
    }
    le::put_u32(out, checked_u32(list.size()));
    for (const RowLocator loc : list) le::put_u64(out, loc);
  }
}

Bytes SecondaryIndex::encode_binary() const {
  Bytes out;
  encode_binary_into(out);
  return out;
}

Result<SecondaryIndex> SecondaryIndex::decode_binary(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t pos = 0;
  auto corrupt = [](const char* what) { return QoError::corruption(what); };

  if (n < 4) return corrupt("index: truncated u32");
  const std::uint32_t keys = le::load_u32(p);
  pos = 4;
  SecondaryIndex idx;
  std::vector<RowLocator> list;
  for (std::uint32_t k = 0; k < keys; ++k) {
    if (pos >= n) return corrupt("index: truncated at value tag");
    const std::uint8_t tag = p[pos++];
    Value key;
    switch (tag) {
      case kKeyNull:
        break;
      case kKeyInt:
        if (n - pos < 8) return corrupt("index: truncated u64");
        key = Value::integer(static_cast<std::int64_t>(le::load_u64(p + pos)));
        pos += 8;
        break;
      case kKeyText:
      case kKeyBlob: {
        if (n - pos < 4) return corrupt("index: truncated u32");
        const std::size_t len = le::load_u32(p + pos);
        pos += 4;
        if (n - pos < len) return corrupt("index: truncated payload");
        const std::span<const std::uint8_t> payload(p + pos, len);
        pos += len;
        if (tag == kKeyText) {
          if (!utf8_valid(payload)) return corrupt("index: invalid utf-8 key");
          key = Value::text(std::string(reinterpret_cast<const char*>(payload.data()), len));
        } else {
          key = Value::blob(payload);
        }
        break;
      }
      case kKeyDecimal:
        if (n - pos < 16) return corrupt("index: truncated i128");
        key = Value::decimal(le::load_i128(p + pos));
        pos += 16;
        break;
      default:
        return QoError::corruption(fmt::format("index: bad value tag 0x{:02X}", tag));
    }
    if (n - pos < 4) return corrupt("index: truncated u32");
    const std::uint32_t count = le::load_u32(p + pos);
    pos += 4;
    list.clear();
    list.reserve(std::min<std::size_t>(count, kMaxReserve));
    for (std::uint32_t c = 0; c < count; ++c) {
      if (n - pos < 8) return corrupt("index: truncated u64");
      list.push_back(le::load_u64(p + pos));
      pos += 8;
    }
    // A key that occurs twice has its lists joined in file order.
    auto it = idx.map_.find(key);
    if (it == idx.map_.end()) {
      idx.map_.emplace(std::move(key), Locators(list.begin(), list.end()));
    } else {
      it->second.insert(it->second.end(), list.begin(), list.end());
    }
  }
  // Bytes after the last key are ignored.
  return idx;
}

}  // namespace qo::storage
