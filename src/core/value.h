// Value: the one runtime value of the engine. Five variants in a fixed order
// (Null, Int, Decimal, Text, Blob); that order is the first key of the
// structural order used by sorting, grouping, DISTINCT and index keys.
// A Value owns its text or bytes; copies are deep.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/int128.h"
#include "core/variant_copy.h"

namespace qo {

using Bytes = std::vector<std::uint8_t>;

class Value {
 public:
  enum class Kind : std::uint8_t { Null = 0, Int = 1, Decimal = 2, Text = 3, Blob = 4 };

  Value() = default;  // Null
  // A copy that throws (a long text or blob under memory exhaustion)
  // unwinds cleanly (see core/variant_copy.h).
  Value(const Value& o) : payload_(copy_variant(o.payload_)) {}
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;
  static Value null() { return Value(); }
  static Value integer(std::int64_t v) { return Value(std::in_place_index<1>, v); }
  static Value decimal(i128 millionths) { return Value(std::in_place_index<2>, millionths); }
  static Value text(std::string s) { return Value(std::in_place_index<3>, std::move(s)); }
  // Builds the text in place: one copy of the bytes, no intermediate string.
  static Value text(std::string_view s) { return Value(std::in_place_index<3>, s.data(), s.size()); }
  static Value text(const char* s) { return text(std::string_view(s)); }
  static Value blob(Bytes b) { return Value(std::in_place_index<4>, std::move(b)); }
  static Value blob(std::span<const std::uint8_t> b) {
    return Value(std::in_place_index<4>, b.begin(), b.end());
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_decimal() const { return kind() == Kind::Decimal; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_blob() const { return kind() == Kind::Blob; }

  // Accessors; calling one for another variant is a programming error (Fault).
  std::int64_t as_int() const;
  i128 as_decimal() const;
  const std::string& as_text() const;
  const Bytes& as_blob() const;

  // Pointer accessors: nullptr when the variant differs.
  const std::int64_t* if_int() const { return std::get_if<1>(&payload_); }
  const i128* if_decimal() const { return std::get_if<2>(&payload_); }
  const std::string* if_text() const { return std::get_if<3>(&payload_); }
  const Bytes* if_blob() const { return std::get_if<4>(&payload_); }

  // Structural total order: variant index first, then the payload
  // (signed integers, raw millionth counts, unsigned bytes lexicographically).
  static std::strong_ordering order(const Value& a, const Value& b);
  // Order of two sequences: element by element, then the shorter first.
  static std::strong_ordering compare(std::span<const Value> a, std::span<const Value> b);

  friend bool operator==(const Value& a, const Value& b) { return a.payload_ == b.payload_; }
  friend std::strong_ordering operator<=>(const Value& a, const Value& b) { return order(a, b); }

  // Display text ("NULL", "-0.000001", the text itself, "<blob 3 bytes>").
  std::string display() const;
  void append_display(std::string& out) const;
  // Debug text ("Null", "Int(5)", "Decimal(1500000)", "Text(\"a\")", "Blob([1, 2])").
  std::string debug() const;

 private:
  using Payload = std::variant<std::monostate, std::int64_t, i128, std::string, Bytes>;
  template <std::size_t I, class... Args>
  explicit Value(std::in_place_index_t<I> i, Args&&... args) : payload_(i, std::forward<Args>(args)...) {}
  Payload payload_;
};

// A Decimal is a count of millionths: the number 1 is the Decimal
// kDecimalScale (six fractional digits).
inline constexpr std::int64_t kDecimalScale = 1'000'000;

// The equality key of a number: Int i and Decimal i * kDecimalScale are one
// number, so sets, maps and joins that must meet every pair the predicate
// comparison finds equal key an Int by its Decimal form. Gives v itself, or
// `scratch` set to the Decimal form of an Int.
inline const Value& numeric_key(const Value& v, Value& scratch) {
  const std::int64_t* i = v.if_int();
  if (i == nullptr) return v;
  scratch = Value::decimal(static_cast<i128>(*i) * kDecimalScale);
  return scratch;
}

// The Int form of a Decimal that is a whole number within the Int range.
inline std::optional<std::int64_t> whole_decimal(i128 millionths) {
  if (millionths % kDecimalScale != 0) return std::nullopt;
  const i128 q = millionths / kDecimalScale;
  if (q < std::numeric_limits<std::int64_t>::min() || q > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(q);
}

// Display text of a decimal given as a raw millionth count.
std::string decimal_to_string(i128 millionths);
void append_decimal(std::string& out, i128 millionths);

// Debug form of a text: double quotes, with quote, backslash and control
// characters escaped by backslash sequences.
void append_debug_str(std::string& out, std::string_view s);

}  // namespace qo
