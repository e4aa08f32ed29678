// The SQL syntax tree: one parsed statement (`Statement`) and its parts.
//
// Representation scheme (the same for every sum type here):
//   * each variant is a type nested in its sum type (`Statement::SelectSimple`,
//     `Predicate::Compare`, `ScalarExpr::Function`, ...), and the sum type holds
//     them in one public `std::variant` member named `node`, alternatives in the
//     fixed declaration order (`node.index()` is the variant number);
//   * a sum type converts implicitly from each of its variants
//     (`Predicate p = Predicate::IsNull{"a", true};`), and offers `is<T>()`,
//     `get_if<T>()` and `index()`; `std::visit(Overloaded{...}, x.node)` visits;
//   * where a variant's payload is exactly one existing type, the variant is an
//     alias of that type (`ScalarExpr::Literal` is `Value`, `SelectExpr::Scalar`
//     is `ScalarExpr`, `SelectExpr::Aggregate` and `HavingTerm::Aggregate` are
//     `Aggregate`, `InsertValue::Value` is `qo::Value`).
//
// Default construction gives a placeholder node (Statement: Begin; the other
// sum types: an empty-named column, All for Projection, NULL for InsertValue)
// so that trees can be filled in step by step.
//
// Invariants: every node owns its children outright (recursive children sit in
// `Box`, an owning pointer that copies deeply and is never null except after
// being moved from); copies are independent; `==` compares whole trees.
// Column references hold the text as written ("price", "o.price").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/value.h"

namespace qo::query {

// Owning pointer with value semantics: copying copies the pointee, equality
// compares pointees. Holds a value from construction on; only a moved-from
// Box is empty (and may then only be destroyed, assigned or copied).
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT(implicit)
  Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// Visitor helper: std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, x.node).
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// True when a `Self` may be built from a T: T is not Self itself and one of
// the alternatives of `Node` can be made from it (checked in that order).
template <class Self, class Node, class T>
inline constexpr bool kAlternativeOf =
    std::conjunction_v<std::negation<std::is_same<std::remove_cvref_t<T>, Self>>,
                       std::is_constructible<Node, T&&>>;

// Accessors shared by the sum types; `D` has a `node` std::variant member.
template <class D>
struct SumAccess {
  std::size_t index() const { return self().node.index(); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(self().node); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&self().node); }
  template <class T>
  T* get_if() { return std::get_if<T>(&static_cast<D*>(this)->node); }
  // Carries no state: lets the sum types default their own `==`.
  friend bool operator==(const SumAccess&, const SumAccess&) { return true; }

 private:
  const D& self() const { return *static_cast<const D*>(this); }
};

// Comparison operator of a predicate; one-byte code, order fixed.
enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Like, NotLike };

// Scalar function of a SELECT item; order fixed.
enum class ScalarFunc : std::uint8_t { Lower, Upper, Trim, Length, Abs, Coalesce, Nullif };

// Aggregate function; order fixed.
enum class AggFunc : std::uint8_t { Count, Sum, Min, Max, Avg };

// Join kind: JOIN / INNER JOIN, LEFT [OUTER] JOIN.
enum class JoinKind : std::uint8_t { Inner, Left };

// Variant name of a CompareOp as its JSON form writes it ("Eq", ..., "NotLike").
std::string_view compare_op_name(CompareOp op);
// Lowercase function names used in output labels ("lower", ..., "nullif").
std::string_view scalar_func_name(ScalarFunc f);
// Lowercase aggregate names used in output labels ("count", ..., "avg").
std::string_view agg_func_name(AggFunc f);

// The condition of WHERE, of UPDATE and DELETE, of CASE WHEN and of CHECK.
struct Predicate : SumAccess<Predicate> {
  struct Compare {
    std::string column;
    CompareOp op = CompareOp::Eq;
    Value value;
    friend bool operator==(const Compare&, const Compare&) = default;
  };
  struct In {
    std::string column;
    std::vector<Value> values;
    bool negated = false;
    friend bool operator==(const In&, const In&) = default;
  };
  struct Between {
    std::string column;
    Value low;
    Value high;
    bool negated = false;
    friend bool operator==(const Between&, const Between&) = default;
  };
  struct IsNull {
    std::string column;
    bool negated = false;
    friend bool operator==(const IsNull&, const IsNull&) = default;
  };
  struct And {
    Box<Predicate> left;
    Box<Predicate> right;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    Box<Predicate> left;
    Box<Predicate> right;
    friend bool operator==(const Or&, const Or&) = default;
  };
  using Node = std::variant<Compare, In, Between, IsNull, And, Or>;

  Node node;

  Predicate() : node(Compare{}) {}  // empty column, Eq, NULL
  template <class T, class = std::enable_if_t<kAlternativeOf<Predicate, Node, T>>>
  Predicate(T&& v) : node(std::forward<T>(v)) {}  // NOLINT(implicit)

  // column = value: the equality test that execution builds for UNIQUE checks.
  static Predicate eq(std::string_view column, Value value);
  static Predicate make_and(Predicate left, Predicate right);
  static Predicate make_or(Predicate left, Predicate right);

  friend bool operator==(const Predicate&, const Predicate&) = default;
};

// An aggregate call: `column` is absent exactly for COUNT(*).
struct Aggregate {
  AggFunc func = AggFunc::Count;
  std::optional<std::string> column;
  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};

struct CaseBranch;

// An expression of a SELECT item.
struct ScalarExpr : SumAccess<ScalarExpr> {
  struct Column {
    std::string name;  // as written, qualified or not
    friend bool operator==(const Column&, const Column&) = default;
  };
  using Literal = Value;  // NULL, integer, decimal or text
  struct Function {
    ScalarFunc func = ScalarFunc::Lower;
    std::vector<ScalarExpr> args;  // in source order
    friend bool operator==(const Function&, const Function&) = default;
  };
  struct Case {
    std::vector<CaseBranch> branches;       // WHEN/THEN pairs in source order, at least one
    std::optional<Box<ScalarExpr>> else_result;  // absent: NULL
    friend bool operator==(const Case&, const Case&) = default;
  };
  using Node = std::variant<Column, Literal, Function, Case>;

  Node node;

  ScalarExpr();  // empty-named Column (defined once CaseBranch is complete)
  template <class T, class = std::enable_if_t<kAlternativeOf<ScalarExpr, Node, T>>>
  ScalarExpr(T&& v) : node(std::forward<T>(v)) {}  // NOLINT(implicit)

  friend bool operator==(const ScalarExpr&, const ScalarExpr&) = default;
};

// One WHEN condition THEN result pair of a searched CASE.
struct CaseBranch {
  Predicate condition;
  ScalarExpr result;
  friend bool operator==(const CaseBranch&, const CaseBranch&) = default;
};

inline ScalarExpr::ScalarExpr() : node(Column{}) {}

// The expression of one select-list item. A bare column reference is always
// `Column`, never a ScalarExpr::Column inside `Scalar`.
struct SelectExpr : SumAccess<SelectExpr> {
  using Scalar = ScalarExpr;
  struct Column {
    std::string name;
    friend bool operator==(const Column&, const Column&) = default;
  };
  using Aggregate = query::Aggregate;
  using Node = std::variant<Scalar, Column, Aggregate>;

  Node node;

  SelectExpr() : node(Column{}) {}  // empty name
  template <class T, class = std::enable_if_t<kAlternativeOf<SelectExpr, Node, T>>>
  SelectExpr(T&& v) : node(std::forward<T>(v)) {}  // NOLINT(implicit)

  friend bool operator==(const SelectExpr&, const SelectExpr&) = default;
};

struct SelectItem {
  SelectExpr expr;
  std::optional<std::string> alias;  // present only when written after AS
  friend bool operator==(const SelectItem&, const SelectItem&) = default;
};

// The select list.
struct Projection : SumAccess<Projection> {
  struct All {  // SELECT *
    friend bool operator==(const All&, const All&) = default;
  };
  struct Columns {  // only plain column references without alias
    std::vector<std::string> columns;
    friend bool operator==(const Columns&, const Columns&) = default;
  };
  struct Items {  // anything else
    std::vector<SelectItem> items;
    friend bool operator==(const Items&, const Items&) = default;
  };
  using Node = std::variant<All, Columns, Items>;

  Node node;

  Projection() : node(All{}) {}
  template <class T, class = std::enable_if_t<kAlternativeOf<Projection, Node, T>>>
  Projection(T&& v) : node(std::forward<T>(v)) {}  // NOLINT(implicit)

  friend bool operator==(const Projection&, const Projection&) = default;
};

struct TableRef {
  std::string name;
  std::optional<std::string> alias;
  friend bool operator==(const TableRef&, const TableRef&) = default;
};

// JOIN table ON on_left = on_right.
struct JoinClause {
  TableRef table;
  std::string on_left;
  std::string on_right;
  JoinKind kind = JoinKind::Inner;
  friend bool operator==(const JoinClause&, const JoinClause&) = default;
};

struct OrderBy {
  std::string column;
  bool desc = false;  // false for ASC or no direction
  friend bool operator==(const OrderBy&, const OrderBy&) = default;
};

// One cell of an INSERT row: a literal, or DEFAULT (the column's default, else NULL).
struct InsertValue : SumAccess<InsertValue> {
  using Value = qo::Value;
  struct Default {
    friend bool operator==(const Default&, const Default&) = default;
  };
  using Node = std::variant<Value, Default>;

  Node node;

  InsertValue() : node(Value()) {}  // NULL
  template <class T, class = std::enable_if_t<kAlternativeOf<InsertValue, Node, T>>>
  InsertValue(T&& v) : node(std::forward<T>(v)) {}  // NOLINT(implicit)

  friend bool operator==(const InsertValue&, const InsertValue&) = default;
};

// One column of CREATE TABLE in its schema form. The declared type is not
// kept; PRIMARY KEY sets both `unique` and `not_null`.
struct ColumnDefinition {
  std::string name;
  std::optional<Value> default_value;  // the DEFAULT literal
  bool unique = false;
  bool not_null = false;
  friend bool operator==(const ColumnDefinition&, const ColumnDefinition&) = default;
};

// The left side of a HAVING comparison.
struct HavingTerm : SumAccess<HavingTerm> {
  using Aggregate = query::Aggregate;
  struct Column {
    std::string name;  // resolved among the output columns
    friend bool operator==(const Column&, const Column&) = default;
  };
  using Node = std::variant<Aggregate, Column>;

  Node node;

  HavingTerm() : node(Column{}) {}  // empty name
  template <class T, class = std::enable_if_t<kAlternativeOf<HavingTerm, Node, T>>>
  HavingTerm(T&& v) : node(std::forward<T>(v)) {}  // NOLINT(implicit)

  friend bool operator==(const HavingTerm&, const HavingTerm&) = default;
};

// The HAVING condition. `Compare::op` is never Like or NotLike.
struct HavingPred : SumAccess<HavingPred> {
  struct Compare {
    HavingTerm term;
    CompareOp op = CompareOp::Eq;
    Value value;
    friend bool operator==(const Compare&, const Compare&) = default;
  };
  struct And {
    Box<HavingPred> left;
    Box<HavingPred> right;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    Box<HavingPred> left;
    Box<HavingPred> right;
    friend bool operator==(const Or&, const Or&) = default;
  };
  using Node = std::variant<Compare, And, Or>;

  Node node;

  HavingPred() : node(Compare{}) {}
  template <class T, class = std::enable_if_t<kAlternativeOf<HavingPred, Node, T>>>
  HavingPred(T&& v) : node(std::forward<T>(v)) {}  // NOLINT(implicit)

  friend bool operator==(const HavingPred&, const HavingPred&) = default;
};

// The fields shared by both SELECT forms, in their fixed order.
struct SelectFields {
  Projection projection;
  std::optional<Predicate> where_clause;
  std::vector<std::string> group_by;      // column references as written
  std::optional<HavingPred> having;
  std::optional<std::uint64_t> before;    // BEFORE n; absent: the current version
  std::vector<OrderBy> order_by;          // source order
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;               // 0 when absent
  bool distinct = false;
  friend bool operator==(const SelectFields&, const SelectFields&) = default;
};

// The fields of the plain CREATE TABLE forms: every column name, then the
// columns declared UNIQUE (or PRIMARY KEY) and NOT NULL (or PRIMARY KEY), in
// declaration order.
struct CreateTableFields {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> unique_columns;
  std::vector<std::string> not_null_columns;
  friend bool operator==(const CreateTableFields&, const CreateTableFields&) = default;
};

// One parsed statement.
struct Statement : SumAccess<Statement> {
  struct Explain {  // always wraps a SelectSimple or a Select
    Box<Statement> statement;
    friend bool operator==(const Explain&, const Explain&) = default;
  };
  struct Begin {
    friend bool operator==(const Begin&, const Begin&) = default;
  };
  struct Commit {
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  struct Rollback {
    friend bool operator==(const Rollback&, const Rollback&) = default;
  };
  struct CreateTable : CreateTableFields {
    friend bool operator==(const CreateTable&, const CreateTable&) = default;
  };
  struct CreateTableIfNotExists : CreateTableFields {
    friend bool operator==(const CreateTableIfNotExists&, const CreateTableIfNotExists&) = default;
  };
  struct CreateTableWithSchema {
    std::string table;
    std::vector<ColumnDefinition> columns;
    std::vector<Predicate> checks;  // column and table CHECKs in source order
    bool if_not_exists = false;
    friend bool operator==(const CreateTableWithSchema&, const CreateTableWithSchema&) = default;
  };
  struct Insert {  // one row, no column list, no DEFAULT cell
    std::string table;
    std::vector<Value> values;
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct InsertMany {  // two or more such rows
    std::string table;
    std::vector<std::vector<Value>> rows;
    friend bool operator==(const InsertMany&, const InsertMany&) = default;
  };
  // A column list, a DEFAULT cell, or DEFAULT VALUES (columns present and
  // empty, one empty row). Absent columns: the rows give every column.
  struct InsertWithColumns {
    std::string table;
    std::optional<std::vector<std::string>> columns;
    std::vector<std::vector<InsertValue>> rows;
    friend bool operator==(const InsertWithColumns&, const InsertWithColumns&) = default;
  };
  struct CreateIndex {
    std::string table;
    std::string column;
    bool unique = false;
    friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
  };
  struct SelectSimple : SelectFields {  // one table, no alias, no JOIN
    std::string table;
    friend bool operator==(const SelectSimple&, const SelectSimple&) = default;
  };
  struct Select : SelectFields {
    TableRef from;
    std::vector<JoinClause> joins;
    friend bool operator==(const Select&, const Select&) = default;
  };
  struct Update {
    std::string table;
    std::string column;
    Value value;
    Predicate where_clause;
    friend bool operator==(const Update&, const Update&) = default;
  };
  struct UpdateDefault {
    std::string table;
    std::string column;
    Predicate where_clause;
    friend bool operator==(const UpdateDefault&, const UpdateDefault&) = default;
  };
  struct Delete {
    std::string table;
    Predicate where_clause;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct DropTable {
    std::string table;
    friend bool operator==(const DropTable&, const DropTable&) = default;
  };
  struct DropTableIfExists {
    std::string table;
    friend bool operator==(const DropTableIfExists&, const DropTableIfExists&) = default;
  };
  using Node = std::variant<Explain, Begin, Commit, Rollback, CreateTable, CreateTableIfNotExists,
                            CreateTableWithSchema, Insert, InsertMany, InsertWithColumns, CreateIndex,
                            SelectSimple, Select, Update, UpdateDefault, Delete, DropTable,
                            DropTableIfExists>;

  Node node;

  Statement() : node(Begin{}) {}
  template <class T, class = std::enable_if_t<kAlternativeOf<Statement, Node, T>>>
  Statement(T&& v) : node(std::forward<T>(v)) {}  // NOLINT(implicit)

  // The SELECT fields of a SelectSimple or a Select; nullptr otherwise.
  const SelectFields* select_fields() const;
  SelectFields* select_fields();

  friend bool operator==(const Statement&, const Statement&) = default;
};

}  // namespace qo::query
