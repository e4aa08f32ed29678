// Index pairs of a manifest: the generic writer and reader and the
// specialised ones that must equal them; see manifest_pairs.h.
#include "db/manifest_pairs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <initializer_list>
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

// ---- the pairs as the writers lay them out ---------------------------------------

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
  std::string_view view() const { return std::string_view(text_).substr(0, len_); }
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

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out += p;
  return out;
}

// The fixed text of the pairs as the generic writer lays them out, for a
// pairs array whose opening bracket follows d open containers: each pair
// opens at level d + 1, its key and list lie at d + 2, the key's tag and
// the locators at d + 3 and a blob key's bytes at d + 4. The writer puts
// the pieces together; the reader matches pairs against them.
struct Layout {
  std::array<Piece, 2> open;       // before a pair's key: [1] the first pair, [0] a later one (comma first)
  std::array<Piece, 2> int_open;   // the same up to an Int key's digits
  std::array<Piece, 2> text_open;  // the same up to a Text key's string
  Piece int_head, text_head;       // from a pair's "[" to its Int or Text key's value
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
    // A line break and the indentation of a level (nothing when compact).
    auto nl = [pretty](std::size_t level) {
      std::string s(pretty ? 1 + 2 * level : 0, ' ');
      if (pretty) s[0] = '\n';
      return s;
    };
    const std::string_view colon = pretty ? "\": " : "\":";
    auto tag = [&](std::string_view name) { return cat({"{", nl(d + 3), "\"", name, colon}); };
    auto set = [this](Piece& p, std::string text) {
      longest = std::max(longest, text.size());
      p = Piece(std::move(text));
    };
    const std::string head = cat({"[", nl(d + 2)});
    set(int_head, cat({head, tag("Int")}));
    set(text_head, cat({head, tag("Text")}));
    for (std::size_t first = 0; first < 2; ++first) {
      const std::string_view comma = first == 1 ? "" : ",";
      set(open[first], cat({comma, nl(d + 1), head}));
      set(int_open[first], cat({comma, nl(d + 1), int_head.view()}));
      set(text_open[first], cat({comma, nl(d + 1), text_head.view()}));
    }
    set(decimal_tag, tag("Decimal"));
    set(text_tag, tag("Text"));
    set(blob_tag, tag("Blob"));
    set(null_key, "\"Null\"");
    const std::string list = cat({",", nl(d + 2), "["});
    const std::string pair_end = cat({nl(d + 1), "]"});
    const std::string key_end = cat({nl(d + 2), "}"});
    set(null_locs, cat({list, nl(d + 3)}));
    set(null_empty, cat({list, "]", pair_end}));
    set(tagged_locs, cat({key_end, list, nl(d + 3)}));
    set(tagged_empty, cat({key_end, list, "]", pair_end}));
    set(loc_next, cat({",", nl(d + 3)}));
    set(locs_end, cat({nl(d + 2), "]", pair_end}));
    set(blob_first, cat({"[", nl(d + 4)}));
    set(blob_next, cat({",", nl(d + 4)}));
    set(blob_end, cat({nl(d + 3), "]"}));
    set(blob_empty, "[]");
    set(close, cat({nl(d), "]"}));
  }
};

// ---- specialised writer --------------------------------------------------------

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

constexpr std::uint64_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The number of bytes of w, first byte lowest, that are ASCII digits before
// the first one that is not (8 when all are).
std::size_t leading_digits(std::uint64_t w) {
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr std::uint64_t kLow = 0x0F0F0F0F0F0F0F0FULL;
  // A digit has the high nibble 3 and a low nibble that adding 6 keeps
  // below 16; no step carries from one byte into the next.
  const std::uint64_t not_digit = ((w & kHigh) ^ 0x3030303030303030ULL) | (((w & kLow) + 0x0606060606060606ULL) & kHigh);
  return not_digit == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(not_digit)) / 8;
}

// The value of the first len (1..8) bytes of w, all digits.
std::uint64_t digits_value(std::uint64_t w, std::size_t len) {
  // Digit values, the first digit in the highest of the eight bytes used,
  // zeros (leading) below: then pairs, fours and eights are combined.
  std::uint64_t d = (w - 0x3030303030303030ULL) << (8 * (8 - len));
  d = ((d & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
  d = ((d & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
  return ((d & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}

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

// Recognises pairs in the forms listed in manifest_pairs.h. Every form it
// accepts is one that the generic reader reads to the same key and
// locators, ending at the same byte; anything else, valid or not, it
// declines. A pair laid out exactly as the writers lay it out at this
// depth (an Int or Text key, a non-empty list) is matched against the
// layout's pieces; any other is read token by token.
class PairScanner {
  static constexpr std::size_t kAhead = 1024;

 public:
  // `depth`: the levels open around the pairs (the array's included).
  PairScanner(std::string_view text, std::size_t depth)
      : s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        pretty_(depth - 1, true),
        compact_(depth - 1, false) {}

  // Scans the pairs that start at p, one after another with a comma
  // between them, appending them to the index; returns the end of the last
  // one appended (before any comma), or 0 when the first is declined.
  std::size_t scan_run(std::size_t p, ScannedPair& pair, SecondaryIndex& out, TextFeed* feed) {
    std::size_t last = 0;
    p_ = p;
    for (std::size_t first = 1;; first = 0) {
      const std::size_t start = p_;
      if (feed != nullptr) feed->keep_up(p_);
      // The text is read once, front to back: ask for it a few pairs ahead.
      if (n_ - p_ > kAhead) __builtin_prefetch(s_ + p_ + kAhead);
      if (!laid_out(first, pair)) {
        p_ = start;
        if ((first == 0 && !token(',')) || !tokens(pair)) break;
      }
      pair.append_to(out);
      last = p_;
    }
    return last;
  }

 private:
  // A pair and, unless it is the first, the comma before it, laid out as
  // the writers lay it out.
  bool laid_out(std::size_t first, ScannedPair& out) {
    const Layout& l = p_ + 1 < n_ && s_[p_ + 1] == '\n' ? pretty_ : compact_;
    if (literal(first == 1 ? l.int_head : l.int_open[0])) {
      out.kind = Value::Kind::Int;
      if (!int_here(out.int_key)) return false;
    } else if (literal(first == 1 ? l.text_head : l.text_open[0])) {
      out.kind = Value::Kind::Text;
      if (!text_here(out.text_key)) return false;
    } else {
      return false;
    }
    if (!literal(l.tagged_locs)) return false;
    out.locators.clear();
    for (;;) {
      std::uint64_t v = 0;
      if (!digits_here(v)) return false;
      out.locators.push_back(v);
      if (literal(l.locs_end)) return true;
      if (!literal(l.loc_next)) return false;
    }
  }

  // A pair in any of the recognised forms, token by token.
  bool tokens(ScannedPair& out) {
    return token('[') && key(out) && token(',') && locators(out.locators) && token(']');
  }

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
  // The same for a piece, compared a word at a time without a call (pieces
  // are a few dozen bytes and most pairs are three of them).
  bool literal(const Piece& piece) {
    const std::size_t len = piece.size();
    if (len < 8 || n_ - p_ < len) return literal(piece.view());
    const unsigned char* a = s_ + p_;
    const char* b = piece.view().data();
#if defined(__SSE2__)
    if (len >= 16) {
      auto same16 = [](const void* x, const void* y) {
        const __m128i u = _mm_loadu_si128(static_cast<const __m128i*>(x));
        const __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(y));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(u, v)) == 0xFFFF;
      };
      for (std::size_t i = 0; i + 16 < len; i += 16) {
        if (!same16(a + i, b + i)) return false;
      }
      if (!same16(a + len - 16, b + len - 16)) return false;  // the last sixteen bytes
      p_ += len;
      return true;
    }
#endif
    auto word_at = [](const void* q) {
      std::uint64_t v;
      std::memcpy(&v, q, 8);
      return v;
    };
    for (std::size_t i = 0; i + 8 < len; i += 8) {
      if (word_at(a + i) != word_at(b + i)) return false;
    }
    if (word_at(a + len - 8) != word_at(b + len - 8)) return false;  // the last eight bytes
    p_ += len;
    return true;
  }
  // 1 to 19 digits without a leading zero and not followed by a fraction or
  // an exponent: the plain integers that the generic reader reads without a
  // question of range.
  bool digits_here(std::uint64_t& v) {
    const std::size_t start = p_;
    v = 0;
    for (;;) {
      // Eight bytes at a time: the leading digits' count and value.
      if constexpr (std::endian::native == std::endian::little) {
        if (n_ - p_ >= 8) {
          std::uint64_t w;
          std::memcpy(&w, s_ + p_, 8);
          const std::size_t len = leading_digits(w);
          if (len != 0) v = v * kPow10[len] + digits_value(w, len);
          p_ += len;
          if (len == 8 && p_ - start <= 19) continue;
          break;
        }
      }
      while (p_ < n_ && is_digit(s_[p_]) && p_ - start <= 19) v = v * 10 + static_cast<std::uint64_t>(s_[p_++] - '0');
      break;
    }
    const std::size_t count = p_ - start;
    if (count == 0 || count > 19 || (s_[start] == '0' && count > 1)) return false;
    return p_ >= n_ || !(is_digit(s_[p_]) || s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E');
  }
  bool digits(std::uint64_t& v) {
    skip_ws();
    return digits_here(v);
  }
  // digits_here() with an optional '-' ('-' then whitespace is refused by
  // the generic reader, and so declined).
  bool signed_digits_here(std::uint64_t& magnitude, bool& neg) {
    neg = p_ < n_ && s_[p_] == '-';
    if (neg) ++p_;
    return digits_here(magnitude);
  }
  // An i64 as the generic reader takes it ("-0" reads as a float there).
  bool int_here(std::int64_t& out) {
    std::uint64_t m = 0;
    bool neg = false;
    if (!signed_digits_here(m, neg)) return false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (neg ? (m == 0 || m > kMax + 1) : m > kMax) return false;
    out = neg ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
    return true;
  }
  // A string without escapes or control characters, in valid UTF-8.
  bool text_here(std::string_view& out) {
    if (p_ >= n_ || s_[p_] != '"') return false;
    const std::size_t start = ++p_;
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
    skip_ws();
    switch (out.kind) {
      case Value::Kind::Int:
        if (!int_here(out.int_key)) return false;
        break;
      case Value::Kind::Decimal: {
        std::uint64_t m = 0;
        bool neg = false;
        if (!signed_digits_here(m, neg) || (neg && m == 0)) return false;
        out.decimal_key = neg ? -static_cast<i128>(m) : static_cast<i128>(m);
        break;
      }
      case Value::Kind::Text:
        if (!text_here(out.text_key)) return false;
        break;
      case Value::Kind::Blob:
        if (!list(out.blob_key, 255)) return false;
        break;
      case Value::Kind::Null:
        break;
    }
    return token('}');
  }

  // [n, ...] of integers up to max.
  template <class T>
  bool list(std::vector<T>& out, std::uint64_t max) {
    out.clear();
    if (!token('[')) return false;
    skip_ws();
    if (p_ < n_ && s_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      std::uint64_t v = 0;
      if (!digits(v) || v > max) return false;
      out.push_back(static_cast<T>(v));
      skip_ws();
      if (p_ >= n_) return false;
      const unsigned char c = s_[p_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }
  bool locators(std::vector<RowLocator>& out) { return list(out, std::numeric_limits<std::uint64_t>::max()); }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t p_ = 0;
  Layout pretty_;
  Layout compact_;
};

bool read_pairs_specialised(json::Reader& r, SecondaryIndex& out, TextFeed* feed) {
  if (!r.begin_array()) return false;
  PairScanner scanner(r.text(), r.depth());
  ScannedPair pair;
  for (bool more; r.next_element(more) && more;) {
    if (feed != nullptr) feed->keep_up(r.offset());
    // A pair opens at most three levels (the pair, a key's object, a blob's
    // bytes); with fewer to spare the generic reader has the last word.
    if (r.remaining_depth() > 3) {
      if (const std::size_t end = scanner.scan_run(r.offset(), pair, out, feed)) {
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

bool read_index_pairs(json::Reader& r, SecondaryIndex& out, PairsCodec codec, TextFeed* feed) {
  return codec == PairsCodec::Specialised ? read_pairs_specialised(r, out, feed) : read_pairs_generic(r, out);
}

}  // namespace qo::db
