// The generic JSON value tree (json::Value), whole-text parsing into it and
// writing it back. Fallible reads give Result<T, json::Error> (core/result.h).
//
// Invariants: an object's members are kept sorted by key in ascending byte
// order with unique keys (a key repeated in the input keeps its last value),
// so writing always lists keys in ascending byte order. Numbers keep the
// U64 / I64 / F64 classification of json::Number (reader.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/fault.h"
#include "core/result.h"
#include "core/variant_copy.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qo::json {

struct Member;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // sorted by key, keys unique

  Value() = default;  // null
  // A copy that throws unwinds cleanly (see core/variant_copy.h); defined
  // below, where Member is complete.
  Value(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value number(Number n);
  static Value u64(std::uint64_t n);
  static Value i64(std::int64_t n);  // non-negative values are stored as U64
  static Value f64(double n);
  static Value string(std::string s);
  static Value array();  // empty
  static Value array(Array a);
  static Value object();

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }

  // nullptr when the type differs.
  const bool* if_bool() const { return std::get_if<1>(&data_); }
  const Number* if_number() const { return std::get_if<2>(&data_); }
  const std::string* if_string() const { return std::get_if<3>(&data_); }
  const Array* if_array() const { return std::get_if<4>(&data_); }
  Array* if_array() { return std::get_if<4>(&data_); }
  const Object* if_object() const { return std::get_if<5>(&data_); }
  // Mutable access; the caller keeps the members sorted with unique keys.
  Object* if_object() { return std::get_if<5>(&data_); }

  // Object access (QO_CHECK: the value is an object).
  const Value* find(std::string_view key) const;
  // Inserts or replaces, keeping the members sorted.
  void set(std::string key, Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete.
inline Value::Value(const Value& o) : data_(copy_variant(o.data_)) {}
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { Value v; v.data_.emplace<1>(b); return v; }
inline Value Value::number(Number n) { Value v; v.data_.emplace<2>(n); return v; }
inline Value Value::u64(std::uint64_t n) { return number(Number::from_u64(n)); }
inline Value Value::f64(double n) { return number(Number::from_f64(n)); }
inline Value Value::string(std::string s) { Value v; v.data_.emplace<3>(std::move(s)); return v; }
inline Value Value::array() { Value v; v.data_.emplace<4>(); return v; }
inline Value Value::array(Array a) { Value v; v.data_.emplace<4>(std::move(a)); return v; }
inline Value Value::object() { Value v; v.data_.emplace<5>(); return v; }

// Parses one whole JSON text (surrounding whitespace allowed; anything else
// after the value is "trailing characters").
Result<Value, Error> parse(std::string_view text, std::uint32_t depth_limit = Reader::kDefaultDepthLimit);
// Reads one value from a reader (for callers that embed a generic value).
bool read(Reader& r, Value& out);

void write(Writer& w, const Value& v);
std::string to_string(const Value& v, Style style = Style::Compact);

}  // namespace qo::json
