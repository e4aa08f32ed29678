// json::Reader: a strict pull reader over one UTF-8 JSON text, with helpers
// for typed records (object or array form), tuples and externally tagged
// unions. Errors follow the rules of json/error.h.
//
// Invariants:
//   1. The reader never reads outside `text`; every length and number is
//      checked before use. It allocates only for decoded strings.
//   2. The first error is sticky: once failed() is true every call returns
//      false and error() keeps the first error and its position.
//   3. Nesting: each array or object opened (also by the record, tuple and
//      union helpers and by skip_value) takes one level; opening the level
//      numbered `depth_limit` fails with "recursion limit exceeded". With the
//      default limit 128, 127 nested levels are read and the 128th is refused.
//      The limit also bounds the recursion (stack depth) of skip_value and of
//      the tree reader, so keep it small.
//
// Error texts ("<message>" part; see error.h for the position):
//   syntax     "expected value", "EOF while parsing a value", "EOF while parsing a
//              list", "EOF while parsing an object", "EOF while parsing a string",
//              "expected `,` or `]`", "expected `,` or `}`", "expected `:`",
//              "key must be a string", "trailing comma", "trailing characters",
//              "expected ident", "invalid number", "number out of range",
//              "invalid escape", "lone leading surrogate in hex escape",
//              "unexpected end of hex escape", "invalid unicode code point",
//              "control character (\u0000-\u001F) found while parsing a string",
//              "recursion limit exceeded"
//   types      "invalid type: <found>, expected <expecting>" where <found> is
//              "unit value" (null), "boolean `true`", "integer `5`", "integer `-5`",
//              "floating point `1.5`", "string \"x\"" (debug-quoted), "sequence", "map"
//   ranges     "invalid value: integer `256`, expected u8"
//   records    "missing field `x`", "duplicate field `x`",
//              "invalid length N, expected <length text>"
//   unions     "unknown variant `X`, expected one of `A`, `B`, `C`" (also "expected
//              `A`" and "expected `A` or `B`" for one and two variants),
//              "invalid type: unit variant, expected newtype variant" (likewise
//              "tuple variant", "struct variant")
//
// Example: reading {"Compare":{"column":"a","op":"Eq","value":{"Int":1}}} or
// its array form {"Compare":["a","Eq",{"Int":1}]}:
//
//   static constexpr json::Field kCompareFields[] = {
//       {"column"}, {"op"}, {"value"}};                      // all Required
//   bool read_compare(json::Reader& r, Compare& c) {
//     return r.read_record("struct variant Predicate::Compare", kCompareFields,
//         [&](std::size_t field) {
//           switch (field) {
//             case 0: return r.read_string(c.column);
//             case 1: return read_compare_op(r, c.op);
//             default: return json::read_value(r, c.value);  // value_json.h
//           }
//         });
//   }
//   static constexpr json::Variant kPredicateVariants[] = {
//       {"Compare", json::VariantForm::Struct}, ..., {"And", json::VariantForm::Tuple}, ...};
//   bool read_predicate(json::Reader& r, Predicate& p) {
//     std::size_t variant = 0;
//     return r.read_union(kPredicateVariants, variant, [&](std::size_t v) {
//       switch (v) {
//         case 0: return read_compare(r, ...);
//         ...
//         case 4: return r.read_tuple(2, "tuple variant Predicate::And",
//                                     "tuple variant Predicate::And with 2 elements",
//                                     [&](std::size_t i) { return read_predicate(r, ...); });
//       }
//     });
//   }
//   json::Reader r(text);
//   if (!read_predicate(r, p) || !r.finish()) return QoError::manifest(r.error().to_string());
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/int128.h"
#include "json/error.h"

namespace qo::json {

// A JSON number classified as the generic model reads it: an integer without
// fraction or exponent within 0..2^64-1 is U64; a negative one within the i64
// range is I64; everything else (fraction, exponent, out of both ranges, and
// -0) is F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;  // valid when kind == U64
  std::int64_t i = 0;   // valid when kind == I64
  double f = 0;         // valid when kind == F64

  static Number from_u64(std::uint64_t v) { Number n; n.kind = Kind::U64; n.u = v; return n; }
  static Number from_i64(std::int64_t v) { Number n; n.kind = Kind::I64; n.i = v; return n; }
  static Number from_f64(double v) { Number n; n.kind = Kind::F64; n.f = v; return n; }
  friend bool operator==(const Number& a, const Number& b);
};

// What the next value is, judged by its first character (after whitespace).
enum class Peek : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };

// A non-owning reference to a callable `bool(std::size_t)`; the callable must
// outlive the call it is passed to.
class FieldFn {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FieldFn>>>
  FieldFn(F&& f)  // NOLINT(implicit): lambdas convert at call sites.
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, std::size_t i) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(o))(i);
        }) {}
  bool operator()(std::size_t i) const { return call_(obj_, i); }

 private:
  void* obj_;
  bool (*call_)(void*, std::size_t);
};

// --- typed records ------------------------------------------------------------

// How a record field may be left out.
enum class Presence : std::uint8_t {
  Required,  // must be present in both forms
  Optional,  // may be absent from the object form; required by position in the array form
  Defaulted, // may be absent from the object form and missing from the end of the array form
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

// --- externally tagged unions -------------------------------------------------

enum class VariantForm : std::uint8_t { Unit, Newtype, Tuple, Struct };

struct Variant {
  std::string_view name;
  VariantForm form = VariantForm::Unit;
};

class Reader {
 public:
  static constexpr std::uint32_t kDefaultDepthLimit = 128;

  explicit Reader(std::string_view text, std::uint32_t depth_limit = kDefaultDepthLimit);

  // --- state ---------------------------------------------------------------
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  std::size_t offset() const { return pos_; }  // byte offset of the next unread byte
  // Records `message` at the current position (first error wins); returns false.
  bool fail(std::string message);
  // "invalid type: <found>, expected <expecting>" for the value that starts at
  // the next character: a scalar is consumed first (so the position is after
  // it), an array or object is not. Returns false.
  bool fail_invalid_type(std::string_view expecting);
  // "invalid length N, expected <expecting>" at the current position. Returns false.
  bool fail_invalid_length(std::size_t n, std::string_view expecting);

  // Skips whitespace and classifies the next value without consuming it
  // (End at the end of the text; Invalid for any other character and once
  // the reader has failed).
  Peek peek();

  // --- scalars (each skips leading whitespace and consumes one value) -------
  bool read_null(std::string_view expecting = "unit");
  bool read_bool(bool& out, std::string_view expecting = "a boolean");
  // Any JSON number, classified as Number describes.
  bool read_number(Number& out, std::string_view expecting = "a number");
  // Unsigned integer up to `max`: a negative integer or one above max gives
  // "invalid value: integer `N`, expected <expecting>", a float "invalid type".
  bool read_u64(std::uint64_t& out, std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                std::string_view expecting = "u64");
  // Signed integer within [min, max] (same error rules).
  bool read_i64(std::int64_t& out, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                std::int64_t max = std::numeric_limits<std::int64_t>::max(),
                std::string_view expecting = "i64");
  // A plain integer of up to 39 digits: optional '-', digits, no leading zero,
  // no fraction, no exponent; anything else at its start is "invalid number",
  // overflow is "number out of range". Characters after the digits are left
  // for the caller (so "1.5" leaves ".5" behind).
  bool read_i128(i128& out);
  // A string, unescaped into `out` (replaces its contents).
  bool read_string(std::string& out, std::string_view expecting = "a string");
  // Reads and validates any value, keeping nothing.
  bool skip_value();
  // After the top-level value: only whitespace may remain, else "trailing characters".
  bool finish();

  // --- containers -----------------------------------------------------------
  // Consumes '['; anything else is an invalid-type error naming `expecting`.
  bool begin_array(std::string_view expecting = "a sequence");
  // Before each element: sets `more` and returns true; when `more` is false the
  // closing ']' has been consumed and the level closed.
  //   if (!r.begin_array()) return false;
  //   for (bool more; r.next_element(more) && more;) { if (!read_x(r)) return false; }
  //   if (r.failed()) return false;
  bool next_element(bool& more);
  // Consumes '{'; anything else is an invalid-type error naming `expecting`.
  bool begin_object(std::string_view expecting = "a map");
  // Before each member: reads the key and its ':' and sets `more`; `key` stays
  // valid until the next call on the reader. When `more` is false the closing
  // '}' has been consumed and the level closed.
  bool next_member(std::string_view& key, bool& more);

  // --- records, tuples and unions ---------------------------------------------
  // Reads a record given as an object (keys in any order; unknown keys read and
  // skipped; "duplicate field `x`"; after the '}' the first absent Required
  // field in declaration order gives "missing field `x`") or as an array of the
  // field values in declaration order (a missing element that is not Defaulted
  // gives "invalid length N, expected <expecting> with K elements", N being the
  // number of elements read; extra elements give "trailing characters", or
  // "trailing comma" for ",]"). Any other value: "invalid type: <found>,
  // expected <expecting>". `read_field(i)` is called with the reader at field
  // i's value and must consume exactly that value; fields never called keep
  // whatever the caller initialised.
  bool read_record(std::string_view expecting, std::span<const Field> fields, FieldFn read_field);

  // Reads an array of exactly n elements, `read_element(i)` for each; fewer give
  // "invalid length N, expected <length_expecting>", more "trailing characters";
  // a non-array gives "invalid type: <found>, expected <expecting>". Plain
  // tuples use "a tuple of size 2" for both texts; a tuple variant uses
  // "tuple variant Predicate::And" and "tuple variant Predicate::And with 2 elements".
  bool read_tuple(std::size_t n, std::string_view expecting, std::string_view length_expecting,
                  FieldFn read_element);

  // Reads an externally tagged union value: a bare string naming a unit
  // variant, or an object with exactly one key naming the variant followed by
  // its content (null for a unit variant). Sets `index` to the variant's
  // position in `variants`, then, for the object form of a non-unit variant,
  // calls `read_content(index)` with the reader at the content, which must
  // consume exactly that value. Errors: "unknown variant ..."; a bare string
  // naming a non-unit variant: "invalid type: unit variant, expected newtype
  // variant" (or tuple/struct variant); "{}" or a second key: "expected value";
  // a non-string key: "key must be a string"; any other kind of value:
  // "expected value"; end of text: "EOF while parsing a value" / "... an object".
  bool read_union(std::span<const Variant> variants, std::size_t& index, FieldFn read_content);

  // --- specialised scanners ---------------------------------------------------
  // A caller that knows the grammar of the next value may scan it itself in
  // text() from offset() (after next_element or a key's ':'; whitespace
  // before the value is the scanner's). When it has read one whole value
  // that the calls above would also read without error, to the same result,
  // it moves past it with skip_scanned(end). Whatever it does not recognise
  // it leaves to the calls above, which then read the same bytes from the
  // same place and report any error exactly as always. A scanned value must
  // open fewer nested levels than remaining_depth(); depth() is the number
  // of levels open around it.
  std::string_view text() const { return text_; }
  std::uint32_t remaining_depth() const { return remaining_depth_; }
  std::uint32_t depth() const { return depth_limit_ - remaining_depth_; }
  void skip_scanned(std::size_t end);

 private:

  bool skip_ws_peek(unsigned char& c);  // false at end of text
  bool open_level();                    // depth check, then consumes the bracket
  bool begin_container(unsigned char bracket, std::string_view expecting);  // begin_array / begin_object
  void close_level() { ++remaining_depth_; }
  bool fail_at(std::size_t end, std::string message);  // position = characters before `end`
  bool fail_peek(std::string message);  // error that counts the next character as consumed
  bool fail_eof_value() { return fail("EOF while parsing a value"); }
  bool next_key(std::string_view& key, bool& more);  // like next_member, without the ':'
  bool parse_colon();
  bool end_seq();  // after the last expected element: ']' or an error
  bool parse_string_raw(std::string_view& out);  // after the opening quote; view into text_ or scratch_
  bool parse_number_token(Number& out);
  bool parse_ident(std::string_view rest);  // the rest of true/false/null after its first char
  bool skip_value_at_depth();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t depth_limit_;
  std::uint32_t remaining_depth_;
  bool first_ = false;  // set by begin_*: the next next_element/next_member is the first
  bool failed_ = false;
  Error error_;
  std::string scratch_;  // unescaped strings and keys

};

}  // namespace qo::json
