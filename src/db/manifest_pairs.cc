// Index pairs of a manifest: the generic writer and reader and the
// specialised ones that must equal them; see manifest_pairs.h.
#include "db/manifest_pairs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/types.h"
#include "json/value_json.h"

namespace qo::db {

namespace {

using storage::SecondaryIndex;

// ---- generic -----------------------------------------------------------------

void write_pairs_generic(json::Writer& w, const SecondaryIndex& index) {
  w.begin_array();
  for (const auto& [key, locs] : index.map()) {
    w.begin_array();
    json::write_value(w, key);
    w.begin_array();
    for (const std::uint64_t l : locs) w.u64(l);
    w.end_array();
    w.end_array();
  }
  w.end_array();
}

bool read_locators(json::Reader& r, std::vector<RowLocator>& out) {
  if (!r.begin_array()) return false;
  for (bool more; r.next_element(more) && more;) {
    std::uint64_t v = 0;
    if (!r.read_u64(v)) return false;
    out.push_back(v);
  }
  return !r.failed();
}

// One pair through the record reader, appended to the index.
bool read_pair_generic(json::Reader& r, SecondaryIndex& out) {
  Value key;
  std::vector<RowLocator> locs;
  const bool ok = r.read_tuple(2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t i) {
    return i == 0 ? json::read_value(r, key) : read_locators(r, locs);
  });
  if (!ok) return false;
  out.append_pair(std::move(key), locs);
  return true;
}

bool read_pairs_generic(json::Reader& r, SecondaryIndex& out) {
  if (!r.begin_array()) return false;
  for (bool more; r.next_element(more) && more;) {
    if (!read_pair_generic(r, out)) return false;
  }
  return !r.failed();
}

// ---- specialised writer --------------------------------------------------------

// Pieces up to this long are copied with one copy of this fixed size (their
// storage is padded to it), so the destination needs this much room.
constexpr std::size_t kCopy = 64;
// Above this depth the pieces could outgrow a chunk; manifests lie at 5.
constexpr std::size_t kMaxDepth = 64;
// The staging room taken at a time.
constexpr std::size_t kChunk = json::Writer::kRawRoom / 2;
// Room for the digits of any integer written here (i128 with its sign).
constexpr std::size_t kDigits = 41;

class Piece {
 public:
  Piece() = default;
  explicit Piece(std::string text) : len_(text.size()), text_(std::move(text)) {
    if (text_.size() < kCopy) text_.resize(kCopy, '\0');
  }
  std::size_t size() const { return len_; }
  // Writes the piece at o (and, when it is short, whatever pads it to kCopy
  // bytes); returns the end of the piece.
  char* put(char* o) const {
    std::memcpy(o, text_.data(), std::max(len_, kCopy));
    return o + len_;
  }

 private:
  std::size_t len_ = 0;
  std::string text_;
};

// The fixed text of a pairs value whose opening bracket follows `d` open
// containers, exactly as the generic writer lays it out: each pair opens
// at level d + 1, its key and list lie at d + 2, the key's tag and the
// locators at d + 3 and a blob key's bytes at d + 4. [first] = 1 for the
// first pair (no comma before it).
struct Layout {
  std::array<Piece, 2> open;      // "[" of a pair, up to its key
  std::array<Piece, 2> int_open;  // the same and an Int key's tag, up to its digits
  Piece decimal_tag, text_tag, blob_tag;
  Piece null_key;
  Piece null_locs, null_empty;      // after a Null key: its list's "[" and first break, or "[]" and the pair's end
  Piece tagged_locs, tagged_empty;  // the same after a tagged key, whose "}" they begin with
  Piece loc_next;                   // between two locators
  Piece locs_end;                   // after the last locator: the list's "]" and the pair's
  Piece blob_first, blob_next, blob_end, blob_empty;
  Piece close;  // the last pair's end to the closing "]"
  std::size_t longest = 0;

  Layout(std::size_t d, bool pretty) {
    auto nl = [pretty](std::size_t level) { return pretty ? "\n" + std::string(2 * level, ' ') : std::string(); };
    auto tag = [&](const char* name) { return "{" + nl(d + 3) + "\"" + name + (pretty ? "\": " : "\":"); };
    const std::string pair_open = nl(d + 1) + "[" + nl(d + 2);
    auto set = [this](Piece& p, std::string text) {
      longest = std::max(longest, text.size());
      p = Piece(std::move(text));
    };
    for (std::size_t first = 0; first < 2; ++first) {
      const std::string comma = first == 1 ? "" : ",";
      set(open[first], comma + pair_open);
      set(int_open[first], comma + pair_open + tag("Int"));
    }
    set(decimal_tag, tag("Decimal"));
    set(text_tag, tag("Text"));
    set(blob_tag, tag("Blob"));
    set(null_key, "\"Null\"");
    const std::string list = "," + nl(d + 2) + "[";
    const std::string pair_end = nl(d + 1) + "]";
    set(null_locs, list + nl(d + 3));
    set(null_empty, list + "]" + pair_end);
    set(tagged_locs, nl(d + 2) + "}" + list + nl(d + 3));
    set(tagged_empty, nl(d + 2) + "}" + list + "]" + pair_end);
    set(loc_next, "," + nl(d + 3));
    set(locs_end, nl(d + 2) + "]" + pair_end);
    set(blob_first, "[" + nl(d + 4));
    set(blob_next, "," + nl(d + 4));
    set(blob_end, nl(d + 3) + "]");
    set(blob_empty, "[]");
    set(close, nl(d) + "]");
  }
};

// Writes through the writer's staging buffer, a chunk of room at a time.
class RawCursor {
 public:
  explicit RawCursor(json::Writer& w) : w_(w) {}
  // o, or where the writer goes on after o, with room for n <= kChunk bytes.
  char* room(char* o, std::size_t n) {
    if (o != nullptr && static_cast<std::size_t>(limit_ - o) >= n) return o;
    if (o != nullptr) w_.raw_commit(o);
    o = w_.raw_room(kChunk);
    limit_ = o + kChunk;
    return o;
  }
  // Writes a string literal after o; room() then starts afresh (nullptr).
  char* string(char* o, std::string_view s) {
    w_.raw_commit(o);
    w_.raw_string(s);
    return nullptr;
  }
  void finish(char* o) {
    w_.raw_commit(o);
    w_.end_raw();
  }

 private:
  json::Writer& w_;
  char* limit_ = nullptr;
};

template <class Int>
char* put_int(char* o, Int v) {
  return std::to_chars(o, o + kDigits, v).ptr;
}

// A Decimal, Text or Blob key at o (room for 3 steps); returns its end,
// nullptr after a text.
char* put_tagged_key(RawCursor& c, const Layout& l, std::size_t step, char* o, const Value& key) {
  switch (key.kind()) {
    case Value::Kind::Decimal:
      return json::write_i128(l.decimal_tag.put(o), *key.if_decimal());
    case Value::Kind::Text:
      return c.string(l.text_tag.put(o), *key.if_text());
    case Value::Kind::Blob: {
      const Bytes& b = *key.if_blob();
      o = l.blob_tag.put(o);
      if (b.empty()) return l.blob_empty.put(o);
      o = put_int(l.blob_first.put(o), unsigned{b[0]});
      for (std::size_t i = 1; i < b.size(); ++i) o = put_int(l.blob_next.put(c.room(o, step)), unsigned{b[i]});
      return l.blob_end.put(c.room(o, step));
    }
    case Value::Kind::Null:
    case Value::Kind::Int:
      break;
  }
  QO_CHECK(false);  // Null and Int keys have their own pieces
  return o;
}

void write_pairs_specialised(json::Writer& w, const SecondaryIndex& index) {
  const Layout l(w.depth(), w.style() == json::Style::Pretty);
  // One step: a piece (and its fixed-size copy's overrun) and a number; a
  // pair's opening, key and first locator take at most three.
  const std::size_t step = l.longest + kCopy + kDigits;
  QO_CHECK(3 * step <= kChunk);
  w.begin_raw();
  RawCursor c(w);
  char* o = c.room(nullptr, step);
  *o++ = '[';
  std::size_t first = 1;
  index.for_each([&](const auto& key, std::span<const RowLocator> locs) {
    o = c.room(o, 3 * step);
    if constexpr (std::is_same_v<std::decay_t<decltype(key)>, std::int64_t>) {
      o = put_int(l.int_open[first].put(o), key);
      o = (locs.empty() ? l.tagged_empty : l.tagged_locs).put(o);
    } else if (key.is_null()) {
      o = l.null_key.put(l.open[first].put(o));
      o = (locs.empty() ? l.null_empty : l.null_locs).put(o);
    } else {
      o = c.room(put_tagged_key(c, l, step, l.open[first].put(o), key), 2 * step);
      o = (locs.empty() ? l.tagged_empty : l.tagged_locs).put(o);
    }
    if (!locs.empty()) {
      o = put_int(o, locs[0]);
      for (std::size_t j = 1; j < locs.size(); ++j) o = put_int(l.loc_next.put(c.room(o, step)), locs[j]);
      o = l.locs_end.put(c.room(o, step));
    }
    first = 0;
  });
  o = c.room(o, step);
  if (first == 1) {
    *o++ = ']';
  } else {
    o = l.close.put(o);
  }
  c.finish(o);
}

// ---- specialised reader -------------------------------------------------------

bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A pair as scanned: its key (text viewed in place, blob bytes gathered)
// and its locators.
struct ScannedPair {
  Value::Kind kind = Value::Kind::Null;
  std::int64_t int_key = 0;
  i128 decimal_key = 0;
  std::string_view text_key;
  Bytes blob_key;
  std::vector<RowLocator> locators;

  void append_to(SecondaryIndex& index) {
    switch (kind) {
      case Value::Kind::Int: index.append_pair(int_key, locators); return;
      case Value::Kind::Null: index.append_pair(Value::null(), locators); return;
      case Value::Kind::Decimal: index.append_pair(Value::decimal(decimal_key), locators); return;
      case Value::Kind::Text: index.append_pair(Value::text(text_key), locators); return;
      case Value::Kind::Blob: index.append_pair(Value::blob(std::span<const std::uint8_t>(blob_key)), locators); return;
    }
  }
};

// Recognises one pair in the forms listed in manifest_pairs.h. Every form
// it accepts is one the generic reader reads to the same key and locators,
// ending at the same byte; anything else, valid or not, it declines.
class PairScanner {
 public:
  explicit PairScanner(std::string_view text)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  // The end of the pair that starts at p, or 0 when it is declined.
  std::size_t scan(std::size_t p, ScannedPair& out) {
    p_ = p;
    if (!token('[') || !key(out) || !token(',') || !locators(out.locators) || !token(']')) return 0;
    return p_;
  }

 private:
  // JSON whitespace from p_: a pretty layout's line break and indentation
  // go eight blanks at a time.
  void skip_ws() {
    for (;;) {
      while (n_ - p_ >= 8) {
        std::uint64_t v;
        std::memcpy(&v, s_ + p_, 8);
        if (v != 0x2020202020202020ULL) break;
        p_ += 8;
      }
      if (p_ >= n_ || !is_ws(s_[p_])) return;
      ++p_;
    }
  }
  // Whitespace, then the character c.
  bool token(char c) {
    skip_ws();
    if (p_ >= n_ || s_[p_] != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  // Exactly these bytes, here.
  bool literal(std::string_view w) {
    if (n_ - p_ < w.size() || std::memcmp(s_ + p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }
  // Whitespace, then 1 to 19 digits without a leading zero and not followed
  // by a fraction or an exponent: the plain integers that the generic reader
  // reads without a question of range.
  bool digits(std::uint64_t& v) {
    skip_ws();
    if (p_ >= n_ || !is_digit(s_[p_])) return false;
    v = 0;
    if (s_[p_] == '0') {
      ++p_;
    } else {
      const std::size_t end = std::min(n_, p_ + 19);
      while (p_ < end && is_digit(s_[p_])) v = v * 10 + static_cast<std::uint64_t>(s_[p_++] - '0');
    }
    return p_ >= n_ || !(is_digit(s_[p_]) || s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E');
  }
  // An optional '-' and digits(); `neg` tells which.
  bool signed_digits(std::uint64_t& magnitude, bool& neg) {
    skip_ws();
    neg = p_ < n_ && s_[p_] == '-';
    if (neg) ++p_;
    // "-" and whitespace is refused by the generic reader; digits() would skip it.
    if (neg && (p_ >= n_ || !is_digit(s_[p_]))) return false;
    return digits(magnitude);
  }

  bool key(ScannedPair& out) {
    skip_ws();
    if (p_ < n_ && s_[p_] == '"') {
      out.kind = Value::Kind::Null;
      return literal("\"Null\"");
    }
    if (!token('{') || !token('"')) return false;
    if (literal("Int\"")) {
      out.kind = Value::Kind::Int;
    } else if (literal("Text\"")) {
      out.kind = Value::Kind::Text;
    } else if (literal("Decimal\"")) {
      out.kind = Value::Kind::Decimal;
    } else if (literal("Blob\"")) {
      out.kind = Value::Kind::Blob;
    } else {
      return false;
    }
    if (!token(':')) return false;
    switch (out.kind) {
      case Value::Kind::Int: {
        std::uint64_t m = 0;
        bool neg = false;
        if (!signed_digits(m, neg)) return false;
        constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
        if (neg ? (m == 0 || m > kMax + 1) : m > kMax) return false;  // "-0" reads as a float
        out.int_key = neg ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
        break;
      }
      case Value::Kind::Decimal: {
        std::uint64_t m = 0;
        bool neg = false;
        if (!signed_digits(m, neg) || (neg && m == 0)) return false;
        out.decimal_key = neg ? -static_cast<i128>(m) : static_cast<i128>(m);
        break;
      }
      case Value::Kind::Text:
        if (!text(out.text_key)) return false;
        break;
      case Value::Kind::Blob:
        if (!blob(out.blob_key)) return false;
        break;
      case Value::Kind::Null:
        break;
    }
    return token('}');
  }

  // A string without escapes or control characters, in valid UTF-8.
  bool text(std::string_view& out) {
    if (!token('"')) return false;
    const std::size_t start = p_;
    while (p_ < n_ && s_[p_] != '"') {
      if (s_[p_] == '\\' || s_[p_] < 0x20) return false;
      ++p_;
    }
    if (p_ >= n_) return false;
    const std::span<const std::uint8_t> bytes(s_ + start, p_ - start);
    if (!utf8_valid(bytes)) return false;
    out = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ++p_;
    return true;
  }

  bool blob(Bytes& out) {
    out.clear();
    if (!token('[')) return false;
    skip_ws();
    if (p_ < n_ && s_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      std::uint64_t b = 0;
      if (!digits(b) || b > 255) return false;
      out.push_back(static_cast<std::uint8_t>(b));
      skip_ws();
      if (p_ >= n_) return false;
      const unsigned char c = s_[p_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool locators(std::vector<RowLocator>& out) {
    out.clear();
    if (!token('[')) return false;
    skip_ws();
    if (p_ < n_ && s_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      std::uint64_t v = 0;
      if (!digits(v)) return false;
      out.push_back(v);
      skip_ws();
      if (p_ >= n_) return false;
      const unsigned char c = s_[p_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t p_ = 0;
};

bool read_pairs_specialised(json::Reader& r, SecondaryIndex& out) {
  if (!r.begin_array()) return false;
  PairScanner scanner(r.text());
  ScannedPair pair;
  for (bool more; r.next_element(more) && more;) {
    // A pair opens at most three levels (the pair, a key's object, a blob's
    // bytes); with fewer to spare the generic reader has the last word.
    if (r.remaining_depth() > 3) {
      if (const std::size_t end = scanner.scan(r.offset(), pair)) {
        pair.append_to(out);
        r.skip_scanned(end);
        continue;
      }
    }
    if (!read_pair_generic(r, out)) return false;
  }
  return !r.failed();
}

}  // namespace

void write_index_pairs(json::Writer& w, const SecondaryIndex& index, PairsCodec codec) {
  if (codec == PairsCodec::Specialised && w.depth() <= kMaxDepth) {
    write_pairs_specialised(w, index);
  } else {
    write_pairs_generic(w, index);
  }
}

bool read_index_pairs(json::Reader& r, SecondaryIndex& out, PairsCodec codec) {
  return codec == PairsCodec::Specialised ? read_pairs_specialised(r, out) : read_pairs_generic(r, out);
}

}  // namespace qo::db
