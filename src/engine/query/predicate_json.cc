// Predicate and CompareOp JSON: writing through json::Writer, reading through
// json::Reader's union, record and tuple helpers, so every error text and
// position is the reader's own. Recursion follows the JSON nesting, which the
// reader bounds by its depth limit.
#include "engine/query/predicate_json.h"

#include <utility>

#include "json/value_json.h"

namespace qo::query {

namespace {

// The index read_union reports is cast straight to CompareOp in read_compare_op, so these names
// must stay in the same order as CompareOp's enumerators; adding or reordering one without the
// other silently maps names to the wrong operator.
constexpr json::Variant kCompareOpVariants[] = {
    {"Eq"}, {"Ne"}, {"Lt"}, {"Le"}, {"Gt"}, {"Ge"}, {"Like"}, {"NotLike"},
};

// Position here is the variant number read_predicate switches on (0 Compare through 5 Or, the last
// reached by its default case), so the order must match that switch; Struct forms go through
// read_record, the Tuple forms And and Or through read_tuple.
constexpr json::Variant kPredicateVariants[] = {
    {"Compare", json::VariantForm::Struct}, {"In", json::VariantForm::Struct},
    {"Between", json::VariantForm::Struct}, {"IsNull", json::VariantForm::Struct},
    {"And", json::VariantForm::Tuple},      {"Or", json::VariantForm::Tuple},
};

// A field's position in these arrays is the index read_record hands to the callbacks below, and
// also the order in which the array form of the content must list the values.
constexpr json::Field kCompareFields[] = {{"column"}, {"op"}, {"value"}};
constexpr json::Field kInFields[] = {{"column"}, {"values"}, {"negated"}};
constexpr json::Field kBetweenFields[] = {{"column"}, {"low"}, {"high"}, {"negated"}};
constexpr json::Field kIsNullFields[] = {{"column"}, {"negated"}};

// Writes {"tag":[left,right]} and recurses through write_predicate for each operand, so output
// depth follows the predicate's nesting.
void write_pair(json::Writer& w, std::string_view tag, const Predicate& left, const Predicate& right) {
  w.begin_object();
  w.key(tag);
  w.begin_array();
  write_predicate(w, left);
  write_predicate(w, right);
  w.end_array();
  w.end_object();
}

// Clears `out` first; each element is default-constructed in place and then filled, so a failure
// leaves the elements read so far. The loop stops either at the array's end or on an error in
// next_element, and the final failed() check tells the two apart; an empty array gives an empty
// vector.
bool read_values(json::Reader& r, std::vector<Value>& out) {
  out.clear();
  if (!r.begin_array()) return false;
  for (bool more; r.next_element(more) && more;) {
    out.emplace_back();
    if (!json::read_value(r, out.back())) return false;
  }
  return !r.failed();
}

bool read_compare(json::Reader& r, Predicate::Compare& c) {
  // The description string becomes part of the reader's error texts; field 2 ("value") is reached
  // through the default case.
  return r.read_record("struct variant Predicate::Compare", kCompareFields, [&](std::size_t field) {
    switch (field) {
      case 0: return r.read_string(c.column);
      case 1: return read_compare_op(r, c.op);
      default: return json::read_value(r, c.value);
    }
  });
}

bool read_in(json::Reader& r, Predicate::In& in) {
  return r.read_record("struct variant Predicate::In", kInFields, [&](std::size_t field) {
    switch (field) {
      case 0: return r.read_string(in.column);
      case 1: return read_values(r, in.values);
      default: return r.read_bool(in.negated);
    }
  });
}

bool read_between(json::Reader& r, Predicate::Between& b) {
  return r.read_record("struct variant Predicate::Between", kBetweenFields, [&](std::size_t field) {
    switch (field) {
      case 0: return r.read_string(b.column);
      case 1: return json::read_value(r, b.low);
      case 2: return json::read_value(r, b.high);
      default: return r.read_bool(b.negated);
    }
  });
}

bool read_is_null(json::Reader& r, Predicate::IsNull& n) {
  return r.read_record("struct variant Predicate::IsNull", kIsNullFields, [&](std::size_t field) {
    // Only two fields exist, so any index other than 0 is "negated".
    return field == 0 ? r.read_string(n.column) : r.read_bool(n.negated);
  });
}

// The two operands of And / Or.
bool read_operands(json::Reader& r, std::string_view expecting, std::string_view length_expecting,
                   Predicate& left, Predicate& right) {
  // read_tuple demands exactly two elements; element 0 fills `left` and element 1 fills `right`,
  // and the two strings are the expectation texts for a wrong shape and for a wrong length.
  return r.read_tuple(2, expecting, length_expecting,
                      [&](std::size_t i) { return read_predicate(r, i == 0 ? left : right); });
}

// Builds a fresh node of the variant's type and assigns it to `out` only after the read succeeds,
// so `out` changes variant only on success.
template <class T, class ReadFn>
bool read_into(json::Reader& r, Predicate& out, ReadFn read) {
  T node{};
  if (!read(r, node)) return false;
  out = std::move(node);
  return true;
}

}  // namespace

// Written as a bare string, the unit-variant form that read_union also accepts alongside
// {"Eq":null}.
void write_compare_op(json::Writer& w, CompareOp op) { w.string(compare_op_name(op)); }

// Each Compare/In/Between/IsNull is an outer one-key object around an inner object whose keys
// follow the kXxxFields order; `negated` is written even when false.
void write_predicate(json::Writer& w, const Predicate& p) {
  std::visit(Overloaded{
                 [&](const Predicate::Compare& c) {
                   w.begin_object();
                   w.key("Compare");
                   w.begin_object();
                   w.key("column");
                   w.string(c.column);
                   w.key("op");
                   write_compare_op(w, c.op);
                   w.key("value");
                   json::write_value(w, c.value);
                   w.end_object();
                   w.end_object();
                 },
                 [&](const Predicate::In& in) {
                   w.begin_object();
                   w.key("In");
                   w.begin_object();
                   w.key("column");
                   w.string(in.column);
                   w.key("values");
                   w.begin_array();
                   for (const Value& v : in.values) json::write_value(w, v);
                   w.end_array();
                   w.key("negated");
                   w.boolean(in.negated);
                   w.end_object();
                   w.end_object();
                 },
                 [&](const Predicate::Between& b) {
                   w.begin_object();
                   w.key("Between");
                   w.begin_object();
                   w.key("column");
                   w.string(b.column);
                   w.key("low");
                   json::write_value(w, b.low);
                   w.key("high");
                   json::write_value(w, b.high);
                   w.key("negated");
                   w.boolean(b.negated);
                   w.end_object();
                   w.end_object();
                 },
                 [&](const Predicate::IsNull& n) {
                   w.begin_object();
                   w.key("IsNull");
                   w.begin_object();
                   w.key("column");
                   w.string(n.column);
                   w.key("negated");
                   w.boolean(n.negated);
                   w.end_object();
                   w.end_object();
                 },
                 [&](const Predicate::And& a) { write_pair(w, "And", *a.left, *a.right); },
                 [&](const Predicate::Or& o) { write_pair(w, "Or", *o.left, *o.right); },
             },
             p.node);
}

// Elements in span order; an empty span writes [].
void write_predicates(json::Writer& w, std::span<const Predicate> ps) {
  w.begin_array();
  for (const Predicate& p : ps) write_predicate(w, p);
  w.end_array();
}

// The writer appends into `out`, which is returned once the whole predicate is written.
std::string predicate_to_json(const Predicate& p, json::Style style) {
  std::string out;
  json::Writer w(out, style);
  write_predicate(w, p);
  return out;
}

std::string predicates_to_json(std::span<const Predicate> ps, json::Style style) {
  std::string out;
  json::Writer w(out, style);
  write_predicates(w, ps);
  return out;
}

bool read_compare_op(json::Reader& r, CompareOp& out) {
  std::size_t index = 0;
  // Every variant is a unit variant: the content callback only sees the null
  // of the object form, which the reader consumes itself.
  if (!r.read_union(kCompareOpVariants, index, [](std::size_t) { return true; })) return false;
  // For example, "Lt" is index 2, so the result is CompareOp value 2.
  out = static_cast<CompareOp>(index);
  return true;
}

// read_union accepts the tagged object and calls back with the variant number; And/Or recurse into
// read_predicate, so nesting depth is limited by the reader's depth limit.
bool read_predicate(json::Reader& r, Predicate& out) {
  std::size_t index = 0;
  return r.read_union(kPredicateVariants, index, [&](std::size_t variant) -> bool {
    switch (variant) {
      case 0: return read_into<Predicate::Compare>(r, out, read_compare);
      case 1: return read_into<Predicate::In>(r, out, read_in);
      case 2: return read_into<Predicate::Between>(r, out, read_between);
      case 3: return read_into<Predicate::IsNull>(r, out, read_is_null);
      case 4:
        // The operands are read through *a.left and *a.right of the default-constructed node, so
        // Predicate::And's default construction must give both pointers storage.
        return read_into<Predicate::And>(r, out, [](json::Reader& rr, Predicate::And& a) {
          return read_operands(rr, "tuple variant Predicate::And", "tuple variant Predicate::And with 2 elements",
                               *a.left, *a.right);
        });
      default:
        return read_into<Predicate::Or>(r, out, [](json::Reader& rr, Predicate::Or& o) {
          return read_operands(rr, "tuple variant Predicate::Or", "tuple variant Predicate::Or with 2 elements",
                               *o.left, *o.right);
        });
    }
  });
}

// Same clear-then-append and end-versus-error handling as read_values, with each element read as a
// Predicate.
bool read_predicates(json::Reader& r, std::vector<Predicate>& out) {
  out.clear();
  if (!r.begin_array()) return false;
  for (bool more; r.next_element(more) && more;) {
    out.emplace_back();
    if (!read_predicate(r, out.back())) return false;
  }
  return !r.failed();
}

// finish() rejects anything but whitespace after the predicate: for
// `{"IsNull":{"column":"a","negated":true}} x` read_predicate succeeds, finish fails at `x`, and
// the returned error carries that position.
Result<Predicate, json::Error> predicate_from_json(std::string_view text, std::uint32_t depth_limit) {
  json::Reader r(text, depth_limit);
  Predicate p;
  if (!read_predicate(r, p) || !r.finish()) return r.error();
  return p;
}

Result<std::vector<Predicate>, json::Error> predicates_from_json(std::string_view text, std::uint32_t depth_limit) {
  json::Reader r(text, depth_limit);
  std::vector<Predicate> ps;
  if (!read_predicates(r, ps) || !r.finish()) return r.error();
  return ps;
}

}  // namespace qo::query
