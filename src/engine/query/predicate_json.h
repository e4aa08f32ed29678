// The JSON form of `Predicate` and `CompareOp`, the form in which a table's
// CHECK constraints are stored (a list of predicates).
//
// Form: externally tagged, keys in a fixed order, `negated` always written,
// And/Or as two-element arrays (left first):
//   {"Compare":{"column":C,"op":"Gt","value":{"Int":100}}}
//   {"In":{"column":C,"values":[V,...],"negated":false}}
//   {"Between":{"column":C,"low":V,"high":V,"negated":false}}
//   {"IsNull":{"column":C,"negated":true}}
//   {"And":[P,Q]}   {"Or":[P,Q]}
// Values use the tagged Value form of json/value_json.h. Reading also takes
// the content of Compare/In/Between/IsNull as an array of the field values in
// the order above, and a CompareOp as {"Eq":null}. Reading checks shape only,
// not meaning (an empty IN list or an unknown column is left to the caller).
// Every reader failure is a json::Error with its position in the text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/query/ast.h"
#include "json/json.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qo::query {

// Writing never fails.
void write_compare_op(json::Writer& w, CompareOp op);
void write_predicate(json::Writer& w, const Predicate& p);
void write_predicates(json::Writer& w, std::span<const Predicate> ps);  // a JSON array
std::string predicate_to_json(const Predicate& p, json::Style style = json::Style::Compact);
std::string predicates_to_json(std::span<const Predicate> ps, json::Style style = json::Style::Compact);

// Reading one value from a reader positioned at it (for embedding in a larger
// document). On failure the reader holds the error and `out` is unspecified.
bool read_compare_op(json::Reader& r, CompareOp& out);
bool read_predicate(json::Reader& r, Predicate& out);
bool read_predicates(json::Reader& r, std::vector<Predicate>& out);  // a JSON array

// Reading one whole text (surrounding whitespace only).
Result<Predicate, json::Error> predicate_from_json(std::string_view text,
                                            std::uint32_t depth_limit = json::Reader::kDefaultDepthLimit);
Result<std::vector<Predicate>, json::Error> predicates_from_json(
    std::string_view text, std::uint32_t depth_limit = json::Reader::kDefaultDepthLimit);

}  // namespace qo::query
