// Value's tagged JSON form (manifests) and its result-cell form.
#include "json/value_json.h"

namespace qo::json {

namespace {

// The order of this table sets the variant indices that read_value switches on: 0 Null (unit), 1
// Int, 2 Decimal, 3 Text, 4 Blob.
constexpr Variant kValueVariants[] = {
    {"Null", VariantForm::Unit},       {"Int", VariantForm::Newtype},
    {"Decimal", VariantForm::Newtype}, {"Text", VariantForm::Newtype},
    {"Blob", VariantForm::Newtype},
};

}  // namespace

// Null is written as the bare string "Null". Every other kind is written as a one-key object whose
// key names the kind.
void write_value(Writer& w, const qo::Value& v) {
  switch (v.kind()) {
    case qo::Value::Kind::Null:
      w.string("Null");
      return;
    case qo::Value::Kind::Int:
      w.begin_object();
      w.key("Int");
      w.i64(*v.if_int());
      w.end_object();
      return;
    case qo::Value::Kind::Decimal:
      w.begin_object();
      w.key("Decimal");
      w.i128(*v.if_decimal());
      w.end_object();
      return;
    case qo::Value::Kind::Text:
      w.begin_object();
      w.key("Text");
      w.string(*v.if_text());
      w.end_object();
      return;
    case qo::Value::Kind::Blob:
      w.begin_object();
      w.key("Blob");
      w.begin_array();
      // Each byte is widened to u64, so a blob is written as an array of numbers from 0 to 255.
      for (std::uint8_t b : *v.if_blob()) w.u64(b);
      w.end_array();
      w.end_object();
      return;
  }
}

bool read_value(Reader& r, qo::Value& out) {
  std::size_t index = 0;
  // The reader stores the matched variant's position in index. This lambda parses the payload for
  // the variants that carry one, by that position.
  bool ok = r.read_union(kValueVariants, index, [&](std::size_t variant) -> bool {
    switch (variant) {
      case 1: {
        std::int64_t n = 0;
        if (!r.read_i64(n)) return false;
        out = qo::Value::integer(n);
        return true;
      }
      case 2: {
        i128 d = 0;
        if (!r.read_i128(d)) return false;
        out = qo::Value::decimal(d);
        return true;
      }
      case 3: {
        std::string s;
        if (!r.read_string(s)) return false;
        out = qo::Value::text(std::move(s));
        return true;
      }
      // Index 4, Blob. Each element is capped at 255, so an element of 256 fails instead of being
      // truncated.
      default: {
        Bytes bytes;
        bytes.reserve(16);
        if (!r.begin_array()) return false;
        // The loop stops either when the array ends or when next_element fails. The loop condition
        // alone cannot tell these two cases apart.
        for (bool more; r.next_element(more) && more;) {
          std::uint64_t b = 0;
          if (!r.read_u64(b, 255, "u8")) return false;
          bytes.push_back(static_cast<std::uint8_t>(b));
        }
        // This tells a read failure apart from a normal end of the array.
        if (r.failed()) return false;
        out = qo::Value::blob(std::move(bytes));
        return true;
      }
    }
  });
  if (!ok) return false;
  // Null has no payload, so the lambda never sets out for it; it is set here from the index.
  if (index == 0) out = qo::Value::null();
  return true;
}

Result<qo::Value, Error> value_from_json(std::string_view text) {
  Reader r(text);
  qo::Value v;
  // finish() rejects any text left after the value. On either failure, the reader's stored error
  // is returned.
  if (!read_value(r, v) || !r.finish()) return r.error();
  return v;
}

std::string value_to_json_text(const qo::Value& v, Style style) {
  std::string out;
  Writer w(out, style);
  write_value(w, v);
  return out;
}

json::Value value_to_json(const qo::Value& v) {
  switch (v.kind()) {
    case qo::Value::Kind::Null:
      return json::Value::null();
    case qo::Value::Kind::Int:
      return json::Value::i64(*v.if_int());
    case qo::Value::Kind::Decimal:
      // Unlike the tagged form's raw millionth count, the cell form carries the decimal's display
      // text as a string.
      return json::Value::string(v.display());
    case qo::Value::Kind::Text:
      return json::Value::string(*v.if_text());
    case qo::Value::Kind::Blob: {
      json::Value::Array bytes;
      bytes.reserve(v.if_blob()->size());
      for (std::uint8_t b : *v.if_blob()) bytes.push_back(json::Value::u64(b));
      return json::Value::array(std::move(bytes));
    }
  }
  // This line is reached only if kind() returns a value outside the listed cases.
  return json::Value::null();
}

void write_cell(Writer& w, const qo::Value& v) {
  switch (v.kind()) {
    case qo::Value::Kind::Null:
      w.null();
      return;
    case qo::Value::Kind::Int:
      w.i64(*v.if_int());
      return;
    case qo::Value::Kind::Decimal:
      // This writes the count of millionths as a quoted fixed-point string, for example 1500000
      // becomes "1.500000".
      w.decimal_string(*v.if_decimal());
      return;
    case qo::Value::Kind::Text:
      w.string(*v.if_text());
      return;
    case qo::Value::Kind::Blob:
      w.begin_array();
      for (std::uint8_t b : *v.if_blob()) w.u64(b);
      w.end_array();
      return;
  }
}

}  // namespace qo::json
