// The generic value tree: parsing (through Reader), object member order and
// writing (through Writer).
#include "json/json.h"

#include <algorithm>

#include "core/fault.h"

namespace qo::json {

namespace {

// Compares keys only, so stable_sort keeps members with equal keys in the order they were read.
bool key_less(const Member& a, const Member& b) { return a.key < b.key; }

}  // namespace

// Non-negative values are stored as U64, the kind the reader gives them, so Value::i64(5) equals
// the value parsed from "5". Only negatives keep I64.
Value Value::i64(std::int64_t n) {
  if (n >= 0) return u64(static_cast<std::uint64_t>(n));
  return number(Number::from_i64(n));
}

// Binary search, which relies on the members being sorted with unique keys.
const Value* Value::find(std::string_view key) const {
  const Object* obj = if_object();
  QO_CHECK(obj != nullptr);
  auto it = std::lower_bound(obj->begin(), obj->end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == obj->end() || it->key != key) return nullptr;
  return &it->value;
}

// Inserting at the lower_bound position keeps the members sorted, and an existing key has its
// value replaced, so keys stay unique.
void Value::set(std::string key, Value v) {
  Object* obj = std::get_if<5>(&data_);
  QO_CHECK(obj != nullptr);
  auto it = std::lower_bound(obj->begin(), obj->end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != obj->end() && it->key == key) {
    it->value = std::move(v);
  } else {
    obj->insert(it, Member{std::move(key), std::move(v)});
  }
}

// Same alternative and equal content. Number compares kind too, and F64 bit for bit, so a U64 5
// differs from an F64 5.0. Objects are compared member by member in sorted order, so the order of
// keys in the input does not matter.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// Recursion depth is bounded by the reader's depth limit, which begin_array and begin_object
// enforce.
bool read(Reader& r, Value& out) {
  switch (r.peek()) {
    case Peek::Null:
      // out is null even if read_null then fails.
      out = Value();
      return r.read_null();
    case Peek::Bool: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = Value::boolean(b);
      return true;
    }
    case Peek::Number: {
      Number n;
      if (!r.read_number(n)) return false;
      out = Value::number(n);
      return true;
    }
    case Peek::String: {
      std::string s;
      if (!r.read_string(s)) return false;
      out = Value::string(std::move(s));
      return true;
    }
    case Peek::Array: {
      Value::Array items;
      if (!r.begin_array()) return false;
      for (bool more; r.next_element(more) && more;) {
        // The element is added first and then read in place, so a nested container is not copied.
        items.emplace_back();
        if (!read(r, items.back())) return false;
      }
      // next_element returns false both on an error and at a normal end; failed() tells the two
      // apart.
      if (r.failed()) return false;
      out = Value::array(std::move(items));
      return true;
    }
    case Peek::Object: {
      Value::Object members;
      if (!r.begin_object()) return false;
      std::string_view key;
      for (bool more; r.next_member(key, more) && more;) {
        // The key is copied before the value is read, since the view may point into the reader's
        // scratch buffer, which reading an escaped string overwrites.
        members.push_back(Member{std::string(key), Value()});
        if (!read(r, members.back().value)) return false;
      }
      if (r.failed()) return false;
      // Sort by key; of repeated keys the last one read wins.
      std::stable_sort(members.begin(), members.end(), key_less);
      Value::Object unique;
      unique.reserve(members.size());
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        unique.push_back(std::move(members[i]));
      }
      // The sorted members are moved in, so the sorted, unique-key invariant holds without
      // re-sorting.
      out = Value::object();
      *out.if_object() = std::move(unique);
      return true;
    }
    case Peek::End:
    case Peek::Invalid:
      break;
  }
  // For End or an invalid byte, skip_value records the matching error, such as "EOF while parsing
  // a value" or "expected value".
  return r.skip_value();  // records the right error for what is there
}

// A value followed by anything but whitespace fails in finish with "trailing characters".
Result<Value, Error> parse(std::string_view text, std::uint32_t depth_limit) {
  Reader r(text, depth_limit);
  Value v;
  if (!read(r, v) || !r.finish()) return r.error();
  return v;
}

void write(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      w.null();
      return;
    case Value::Type::Bool:
      w.boolean(*v.if_bool());
      return;
    case Value::Type::Number: {
      const Number& n = *v.if_number();
      switch (n.kind) {
        case Number::Kind::U64: w.u64(n.u); return;
        case Number::Kind::I64: w.i64(n.i); return;
        // F64 values are written through the writer's double form. Which numbers are F64 follows
        // the reader's rules, so -0 written here stays a double.
        case Number::Kind::F64: w.f64(n.f); return;
      }
      return;
    }
    case Value::Type::String:
      w.string(*v.if_string());
      return;
    case Value::Type::Array:
      w.begin_array();
      for (const Value& item : *v.if_array()) write(w, item);
      w.end_array();
      return;
    case Value::Type::Object:
      w.begin_object();
      for (const Member& m : *v.if_object()) {
        w.key(m.key);
        write(w, m.value);
      }
      w.end_object();
      return;
  }
}

// Style is compact unless the caller asks otherwise.
std::string to_string(const Value& v, Style style) {
  std::string out;
  Writer w(out, style);
  write(w, v);
  return out;
}

}  // namespace qo::json
