// The SELECT plan: how a SELECT reads and shapes its rows, chosen once from
// the statement and the catalog (column names, indexed columns, clock). The
// executor (select.cc) runs it; EXPLAIN (db/explain) prints it; neither
// chooses anything of its own.
//
// Plans of Statement::SelectSimple, tested in this order:
//   1. CountEnvelopes: a lone COUNT(*) with no WHERE, GROUP BY, HAVING,
//      ORDER BY, LIMIT, OFFSET or DISTINCT counts the visible envelopes;
//      no row body is decoded.
//   2. Grouped: GROUP BY, an aggregate item or HAVING; the filtered rows are
//      folded into their groups while the table is read when a GroupFold
//      applies, else collected and grouped.
//   3. OrderedIndexWalk: no WHERE, not DISTINCT, one ORDER BY key on an
//      indexed column; rows come in index order and reading stops after
//      OFFSET + LIMIT visible rows.
//   4. TopK: a filtered scan that keeps only the first OFFSET + LIMIT rows
//      in key order (a bounded heap) while it reads: ORDER BY with LIMIT and
//      without DISTINCT, or a LIMIT alone over a plain column list, when
//      OFFSET + LIMIT is small and the keys resolve.
//   5. FilteredScan: every other case.
// Grouped, TopK and FilteredScan read through the secondary index of the
// first usable WHERE conjunct when there is one (their IndexAccess); the row
// sources take that access as it is and choose nothing of their own, so
// EXPLAIN prints what runs.
// Statement::Select (a FROM alias or joins) is always Join: every table is
// read whole at the snapshot, its column names qualified, joined left to
// right, then filtered by WHERE; no index, no COUNT(*) shortcut.
//
// Invariants:
//  1. Planning reads only the catalog and clock, never a row; it fails only
//     with TableNotFound for the table of a Statement::SelectSimple, the
//     error every plan of that statement would report first.
//  2. Every check the SELECT makes (columns of the projection, WHERE, ORDER
//     BY, grouping) stays with the code that runs or prints the plan, in the
//     order each reports them; a plan is chosen also for statements that
//     will fail those checks.
//  3. Every table of one statement is read at the plan's one snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "db/eval/grouping.h"
#include "db/eval/ordering.h"
#include "db/table.h"
#include "engine/query/ast.h"

namespace qo::db {

// A WHERE served by a secondary index: an equality on an indexed column
// (Lookup), or a range with a literal that is neither Int nor Decimal
// (Range); the first conjunct of an AND chain, left to right, that has one
// decides. Absent: the table is walked. This is the only place that
// decides whether and how an index serves a WHERE: the SELECT plans, UPDATE
// and DELETE, and the UNIQUE checks all take their access from here.
struct IndexAccess {
  enum class Kind : std::uint8_t { Lookup, Range };
  Kind kind = Kind::Lookup;
  // The conjunct the index serves: a leaf of the WHERE handed to
  // index_access, which must outlive the access.
  const query::Predicate::Compare* conjunct = nullptr;
  // The table's index on the conjunct's column, found once here so that
  // the row sources do not look it up again; valid while the table's
  // indexes are unchanged (as the plan's table is).
  const storage::SecondaryIndex* index = nullptr;
  const std::string& column() const { return conjunct->column; }
  friend bool operator==(const IndexAccess&, const IndexAccess&) = default;
};
std::optional<IndexAccess> index_access(const Table& table, const query::Predicate& where);

// How the output is ordered: not at all (no ORDER BY), by a stable sort of
// every row, or by keeping the first OFFSET + LIMIT rows in key order (the
// top-N form of an ungrouped statement with LIMIT and without DISTINCT,
// which the shaping takes when fewer rows are kept than arrive).
enum class SortForm : std::uint8_t { None, Full, TopN };

struct SelectPlan {
  struct CountEnvelopes {
    std::string label;  // the COUNT(*) item's alias, else "count"
  };
  struct Grouped {
    std::optional<IndexAccess> access;
    std::optional<GroupFold> fold;  // absent: the rows are collected first
  };
  struct OrderedIndexWalk {
    std::optional<std::uint64_t> stop;  // OFFSET + LIMIT (saturating) when LIMIT is given
    std::uint64_t skip = 0;             // OFFSET rows dropped unseen at the source
  };
  struct TopK {
    std::optional<IndexAccess> access;
    std::vector<SortKey> keys;  // resolved against the table's columns; none for a LIMIT alone
    std::uint64_t k = 0;        // OFFSET + LIMIT
  };
  struct FilteredScan {
    std::optional<IndexAccess> access;
  };
  struct Join {};

  enum class Kind : std::uint8_t { CountEnvelopes, Grouped, OrderedIndexWalk, TopK, FilteredScan, Join };
  using Node = std::variant<CountEnvelopes, Grouped, OrderedIndexWalk, TopK, FilteredScan, Join>;

  Node node;
  // The table of a Statement::SelectSimple, as the catalog held it when
  // planned (the plan is run before the catalog changes); null for a Join.
  const Table* table = nullptr;
  std::uint64_t snapshot = 0;  // the BEFORE version, else clock
  bool grouped = false;        // GROUP BY, an aggregate item or HAVING: shaped by project_grouped
  SortForm sort = SortForm::None;

  Kind kind() const { return static_cast<Kind>(node.index()); }
};

// The plan of a SELECT of either form; TableNotFound for the missing table of
// a Statement::SelectSimple. Handing any other statement form is an internal
// fault.
Result<SelectPlan> plan_select(const Database& db, const query::Statement& statement);
Result<SelectPlan> plan_select(const Database& db, const query::Statement::SelectSimple& select);
SelectPlan plan_select(const Database& db, const query::Statement::Select& select);

// Column names qualified by the table reference: "{alias or name}.{column}".
std::vector<std::string> qualified(std::span<const std::string> columns, const query::TableRef& ref);

}  // namespace qo::db
