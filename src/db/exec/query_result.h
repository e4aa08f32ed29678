// QueryResult: what one executed statement gives back, in one of three forms:
// Rows (output labels and rows, for SELECT and EXPLAIN), Mutated (the number
// of rows inserted, updated or deleted) and Done (no payload: BEGIN, COMMIT,
// ROLLBACK, CREATE, DROP). Every row of Rows holds one Value per label.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/value.h"

namespace qo::db {

// One row of a row source or of a result: one Value per column, in column order.
using Row = std::vector<Value>;

struct QueryResult {
  struct Rows {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    friend bool operator==(const Rows&, const Rows&) = default;
  };
  struct Mutated {
    std::uint64_t count = 0;
    friend bool operator==(const Mutated&, const Mutated&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };

  std::variant<Rows, Mutated, Done> result;

  QueryResult() : result(Done{}) {}
  QueryResult(Rows r) : result(std::move(r)) {}     // NOLINT(implicit)
  QueryResult(Mutated m) : result(m) {}             // NOLINT(implicit)
  QueryResult(Done d) : result(d) {}                // NOLINT(implicit)

  bool is_rows() const { return std::holds_alternative<Rows>(result); }
  bool is_done() const { return std::holds_alternative<Done>(result); }
  // nullptr when the result has another form.
  const Rows* if_rows() const { return std::get_if<Rows>(&result); }
  Rows* if_rows() { return std::get_if<Rows>(&result); }
  const Mutated* if_mutated() const { return std::get_if<Mutated>(&result); }

  friend bool operator==(const QueryResult&, const QueryResult&) = default;
};

}  // namespace qo::db
