// Scalar expression evaluation and labels. Text functions work on Unicode
// scalar values through ICU (root locale); ASCII-only text takes a direct
// byte path that gives the same result.
#include "db/eval/scalar_eval.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "db/eval/predicate_eval.h"

namespace qo::db {

namespace {

using query::ScalarExpr;
using query::ScalarFunc;

// Gives the lowercase name of a value's kind, for the "found ..." part of type errors; the return
// after the switch is reached only for a kind outside the enum.
const char* variant_word(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Decimal:
      return "decimal";
    case Value::Kind::Text:
      return "text";
    case Value::Kind::Blob:
      return "blob";
  }
  return "";
}

// Builds a schema error naming the caller, the wanted kind and the kind it got; for example ABS
// given text yields "ABS expects a numeric value, found text".
QoError expects(std::string_view who, std::string_view what, const Value& found) {
  std::string text(who);
  text += " expects ";
  text.append(what);
  text += ", found ";
  text += variant_word(found);
  return QoError::schema(std::move(text));
}

// True when no byte has its high bit set, so empty text also counts as ASCII and takes the byte
// path of map_case.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Full Unicode case mapping of UTF-8 text in the root locale.
Result<std::string> map_case(const std::string& s, bool upper) {
  // In ASCII only a–z and A–Z change, by one fixed offset, and every other byte is kept, which
  // matches the full Unicode mapping for these characters.
  if (is_ascii(s)) {
    std::string out = s;
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  const auto n8 = static_cast<int32_t>(s.size());
  // A stray byte (text is valid UTF-8 on every path in) maps to U+FFFD.
  u_strFromUTF8WithSub(nullptr, 0, &len16, s.data(), n8, 0xFFFD, nullptr, &err);
  // The sizing call with no buffer reports U_BUFFER_OVERFLOW_ERROR as a matter of course, so only
  // other failures are faults here.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) throw Fault("UTF-16 conversion failed");
  std::u16string src(static_cast<std::size_t>(len16), u'\0');
  // ICU calls return at once when the error code already holds a failure, and the sizing call left
  // the overflow error in it; it must be reset before the real conversion.
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(src.data()), len16, nullptr, s.data(), n8, 0xFFFD,
                       nullptr, &err);
  if (U_FAILURE(err)) throw Fault("UTF-16 conversion failed");

  // Wraps the upper or lower mapping of the whole UTF-16 source, so the same two-call pattern
  // (size, then fill) serves both directions.
  auto map = [&](UChar* dest, int32_t cap, UErrorCode* e) {
    return upper ? u_strToUpper(dest, cap, reinterpret_cast<const UChar*>(src.data()), len16, "", e)
                 : u_strToLower(dest, cap, reinterpret_cast<const UChar*>(src.data()), len16, "", e);
  };
  err = U_ZERO_ERROR;
  // The mapped length is measured separately because full case mapping can change the length;
  // uppercasing "ß" gives "SS".
  int32_t mapped_len = map(nullptr, 0, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) throw Fault("case mapping failed");
  std::u16string mapped(static_cast<std::size_t>(mapped_len), u'\0');
  err = U_ZERO_ERROR;
  map(reinterpret_cast<UChar*>(mapped.data()), mapped_len, &err);
  if (U_FAILURE(err)) throw Fault("case mapping failed");

  // The mapped UTF-16 text is converted back to UTF-8 with the same size-then-fill pair of calls.
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, reinterpret_cast<const UChar*>(mapped.data()), mapped_len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) throw Fault("case mapping failed");
  std::string out(static_cast<std::size_t>(out_len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, nullptr, reinterpret_cast<const UChar*>(mapped.data()), mapped_len,
              &err);
  if (U_FAILURE(err)) throw Fault("case mapping failed");
  return out;
}

// Removes leading and trailing characters with the White_Space property.
std::string trim_white_space(const std::string& s) {
  // Works on code points, not bytes. For "  a " the forward scan stops at 'a' (begin 2) and the
  // backward scan stops after it (end 3), giving "a"; all-white-space text leaves begin at n and
  // yields an empty string.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // An ill-formed sequence decodes to a negative value and ends trimming, so its bytes are kept.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // Passing begin as the lower bound keeps the backward scan from stepping into the part the
    // forward scan already trimmed.
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), one per scalar value of
// valid text: "aé" has three bytes and gives 2.
std::int64_t scalar_count(const std::string& s) {
  std::int64_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Only NULLIF reads args[1]. A NULL argument gives NULL for every single-argument function, before
// its kind is checked.
Result<Value> apply(ScalarFunc func, std::array<Value, 2>& args) {
  Value& a = args[0];
  switch (func) {
    case ScalarFunc::Lower:
    case ScalarFunc::Upper:
    case ScalarFunc::Trim: {
      if (a.is_null()) return Value::null();
      const std::string* t = a.if_text();
      if (t == nullptr) return expects("text function", "text", a);
      // The result takes the argument's place and is moved out, as NULLIF's
      // is. Returned as a temporary Value instead, GCC 12 at -O2 reports a
      // false -Wfree-nonheap-object: it takes the Blob branch of the moved-from
      // Text temporary's destructor, which never runs.
      if (func == ScalarFunc::Trim) {
        a = Value::text(trim_white_space(*t));
        return std::move(a);
      }
      QO_ASSIGN(std::string mapped, map_case(*t, func == ScalarFunc::Upper));
      a = Value::text(std::move(mapped));
      return std::move(a);
    }
    case ScalarFunc::Length:
      if (a.is_null()) return Value::null();
      if (const std::string* t = a.if_text()) return Value::integer(scalar_count(*t));
      // A blob's length is its byte count, not a count of characters.
      if (const Bytes* b = a.if_blob()) return Value::integer(static_cast<std::int64_t>(b->size()));
      return expects("LENGTH", "text or blob", a);
    case ScalarFunc::Abs:
      if (a.is_null()) return Value::null();
      if (const std::int64_t* i = a.if_int()) {
        // INT64_MIN has no positive i64 counterpart, so negating it would overflow; the decimal
        // minimum at the next check is refused for the same reason.
        if (*i == INT64_MIN) return QoError::schema("ABS overflowed i64");
        return Value::integer(*i < 0 ? -*i : *i);
      }
      if (const i128* d = a.if_decimal()) {
        if (*d == kI128Min) return QoError::schema("ABS overflowed decimal");
        return Value::decimal(*d < 0 ? -*d : *d);
      }
      return expects("ABS", "a numeric value", a);
    case ScalarFunc::Nullif:
      // When the two are equal the result is NULL; otherwise the first argument is moved out
      // unchanged.
      if (values_equal(args[0], args[1])) return Value::null();
      return std::move(args[0]);
    case ScalarFunc::Coalesce:
      break;  // evaluated lazily by the caller
  }
  // Reached for COALESCE, whose lazy evaluation belongs to eval_scalar, and for any function value
  // outside the switch.
  throw Fault("unexpected scalar function");
}

// Appends the label recursively: function arguments are joined by commas with no spaces, as in
// "abs(x)", and a CASE is always just "case", whatever its branches.
void append_label(std::string& out, const ScalarExpr& e) {
  if (const auto* c = e.get_if<ScalarExpr::Column>()) {
    out += c->name;
  } else if (const auto* v = e.get_if<ScalarExpr::Literal>()) {
    v->append_display(out);
  } else if (const auto* f = e.get_if<ScalarExpr::Function>()) {
    out += query::scalar_func_name(f->func);
    out.push_back('(');
    for (std::size_t i = 0; i < f->args.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_label(out, f->args[i]);
    }
    out.push_back(')');
  } else {
    out += "case";
  }
}

}  // namespace

Result<Value> eval_scalar(const ScalarExpr& expr, std::span<const std::string> names,
                          std::span<const Value> row, InLists* lists) {
  // The name is resolved again on every call, so an unknown column fails on each row it is
  // evaluated for; the value is returned as a copy of the row's.
  if (const auto* c = expr.get_if<ScalarExpr::Column>()) {
    QO_ASSIGN(std::size_t pos, projection_col_pos(names, c->name));
    QO_CHECK(pos < row.size());
    return row[pos];
  }
  if (const auto* v = expr.get_if<ScalarExpr::Literal>()) return *v;
  if (const auto* cs = expr.get_if<ScalarExpr::Case>()) {
    for (const query::CaseBranch& b : cs->branches) {
      QO_ASSIGN(Truth t, check_result(b.condition, names, row, lists));
      // Only a condition whose truth is exactly true picks a branch; any other truth value falls
      // through to the next WHEN, and with no ELSE the result is NULL.
      if (t == true) return eval_scalar(b.result, names, row, lists);
    }
    if (cs->else_result) return eval_scalar(**cs->else_result, names, row, lists);
    return Value::null();
  }
  const auto& f = std::get<ScalarExpr::Function>(expr.node);
  // An error from any argument stops the scan and is returned; no arguments, or all of them NULL,
  // gives NULL.
  if (f.func == ScalarFunc::Coalesce) {
    for (const ScalarExpr& arg : f.args) {
      QO_ASSIGN(Value v, eval_scalar(arg, names, row, lists));
      if (!v.is_null()) return v;
    }
    return Value::null();
  }
  // One or two arguments (fixed by the grammar): held inline, no allocation.
  const std::size_t want = f.func == ScalarFunc::Nullif ? 2 : 1;
  // A count other than two for NULLIF, or one for the rest, is a fault.
  if (f.args.size() != want) throw Fault("scalar function with a wrong number of arguments");
  std::array<Value, 2> args;
  // An argument's error is returned before apply runs, so apply always sees evaluated values.
  for (std::size_t i = 0; i < want; ++i) {
    QO_ASSIGN(args[i], eval_scalar(f.args[i], names, row, lists));
  }
  return apply(f.func, args);
}

std::string scalar_label(const ScalarExpr& expr) {
  std::string out;
  append_label(out, expr);
  return out;
}

}  // namespace qo::db
