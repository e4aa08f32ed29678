// SELECT: select list, FROM with optional alias, joins, and the clauses in
// their one fixed order (WHERE, GROUP BY, HAVING, BEFORE, ORDER BY, LIMIT,
// OFFSET). A clause out of order is left unconsumed for the statement entry
// to refuse. Also the reserved words that cannot be aliases and the label of
// an aggregate output column.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "engine/query/parser.h"
#include "engine/query/parser_internal.h"

namespace qo::query {

using detail::peek_is;
using detail::quoted;
using detail::with_debug;

namespace {

// Reserved words by length (index = length - 2), lower case.
const std::array<std::vector<std::string_view>, 10> kReserved = {{
    {"if", "is", "in", "by", "as", "or", "on"},
    {"set", "key", "not", "asc", "and", "end", "for"},
    {"into", "drop", "null", "like", "desc", "from", "join", "left", "full", "case", "when", "then", "else",
     "with", "over"},
    {"begin", "table", "index", "where", "group", "order", "limit", "inner", "right", "cross", "outer", "check",
     "union", "using", "fetch"},
    {"commit", "create", "insert", "update", "delete", "exists", "unique", "having", "before", "offset",
     "select", "values", "except", "window"},
    {"primary", "foreign", "between", "natural", "default", "qualify"},
    {"rollback", "distinct"},
    {"intersect", "returning", "recursive"},
    {"constraint", "references"},
    {"transaction"},
}};

// NULL is a word, not a literal token, so callers test it separately.
bool is_literal_start(const Tok& t) {
  return t.is(Tok::Kind::Str) || t.is(Tok::Kind::Int) || t.is(Tok::Kind::Dec);
}

// A Tok::Int of at least 0 as a count, else the error `message` + debug
// text at the token.
Result<std::uint64_t> non_negative(Cursor& c, std::string_view message) {
  // Taken before the token is consumed, so a bad count is reported at the token itself.
  std::size_t at = c.current_position();
  QO_ASSIGN(const Tok* t, c.next());
  if (!t->is(Tok::Kind::Int) || t->int_value() < 0) return c.err_at(at, with_debug(message, *t));
  // int_value was checked to be at least 0, so the conversion keeps the value.
  return static_cast<std::uint64_t>(t->int_value());
}

}  // namespace

bool is_reserved_word(std::string_view word) {
  // The bucket index is length minus 2: "as" is in bucket 0 and "transaction", 11 bytes, in bucket
  // 9. Words shorter than 2 or longer than 11 bytes cannot be reserved and skip the scan.
  if (word.size() < 2 || word.size() > 11) return false;
  for (std::string_view r : kReserved[word.size() - 2]) {
    if (eq_ascii_ci(word, r)) return true;
  }
  return false;
}

std::string agg_label(const Aggregate& agg) {
  // Example: SUM over price yields the function's name followed by "(price)"; COUNT(*) has no
  // column and gets the name alone.
  std::string label(agg_func_name(agg.func));
  if (agg.column.has_value()) {
    label.push_back('(');
    label += *agg.column;
    label.push_back(')');
  }
  return label;
}

Result<SelectItem> parse_select_item(Cursor& c) {
  SelectItem item;
  const Tok* t = c.peek();
  const Tok* after = c.peek_ahead(1);
  // `call` means a word directly followed by "(". Aggregates are tried first; any other call, a
  // literal, CASE or NULL goes to the scalar grammar at depth 0; everything else is a column
  // reference.
  bool call = t != nullptr && t->is_word() && after != nullptr && after->is(Tok::Kind::LParen);
  if (call && agg_func(t->text()).has_value()) {
    QO_ASSIGN(Aggregate agg, parse_aggregate(c));
    item.expr = std::move(agg);
  } else if (t != nullptr && (call || is_literal_start(*t) || t->is_word_ci("case") || t->is_word_ci("null"))) {
    QO_ASSIGN(ScalarExpr e, parse_scalar_expr_at_depth(c, 0));
    item.expr = SelectExpr::Scalar(std::move(e));
  } else {
    QO_ASSIGN(std::string col, c.column_ref());
    item.expr = SelectExpr::Column{std::move(col)};
  }
  // An item alias needs AS; unlike table references, a bare word after an item is not taken as an
  // alias.
  if (peek_kw(c, "as")) {
    ++c.pos;
    std::size_t at = c.current_position();
    QO_ASSIGN(std::string alias, c.ident());
    // A reserved alias is refused where it stands, e.g. "SELECT a AS from".
    if (is_reserved_word(alias)) return c.err_at(at, quoted("expected an alias name after AS, found keyword `", alias));
    item.alias = std::move(alias);
  }
  return item;
}

Result<TableRefAt> parse_table_ref(Cursor& c) {
  TableRefAt out;
  // Starts at the table name and moves to the alias when there is one, so a duplicate-qualifier
  // error in parse_select points at whichever token qualifies the table.
  out.qualifier_pos = c.current_position();
  QO_ASSIGN(out.table.name, c.ident());
  if (peek_kw(c, "as")) {
    ++c.pos;
    std::size_t at = c.current_position();
    QO_ASSIGN(std::string alias, c.ident());
    if (is_reserved_word(alias)) return c.err_at(at, quoted("expected a table alias after AS, found keyword `", alias));
    out.table.alias = std::move(alias);
    out.qualifier_pos = at;
  } else if (const Tok* t = c.peek(); t != nullptr && t->is_word() && !is_reserved_word(t->text())) {
    out.qualifier_pos = c.current_position();
    out.table.alias = t->text();
    ++c.pos;
  }
  return out;
}

Result<OrderBy> parse_order_key(Cursor& c) {
  OrderBy key;
  QO_ASSIGN(key.column, c.column_ref());
  // ASC is consumed and leaves desc as it was; only DESC sets it.
  if (peek_kw(c, "asc")) {
    ++c.pos;
  } else if (peek_kw(c, "desc")) {
    ++c.pos;
    key.desc = true;
  }
  return key;
}

Result<std::optional<std::uint64_t>> parse_row_count(Cursor& c, std::string_view keyword) {
  // Without the keyword nothing is consumed and an empty optional comes back, which parse_select
  // keeps as no LIMIT or turns into offset 0.
  if (!peek_kw(c, keyword)) return std::optional<std::uint64_t>();
  ++c.pos;
  // The message names the keyword in upper case, e.g. "LIMIT expects a non-negative integer, found
  // " followed by the token.
  std::string message = ascii_upper(keyword);
  message += " expects a non-negative integer, found ";
  QO_ASSIGN(std::uint64_t n, non_negative(c, message));
  return std::optional<std::uint64_t>(n);
}

Result<Statement> parse_select(Cursor& c) {
  SelectFields f;

  // DISTINCT is a modifier only when it is not followed by a comma or FROM; in "SELECT distinct
  // FROM t" or "SELECT distinct, a FROM t" it is left for the select list.
  if (peek_kw(c, "distinct")) {
    const Tok* after = c.peek_ahead(1);
    if (after == nullptr || !(after->is(Tok::Kind::Comma) || after->is_word_ci("from"))) {
      ++c.pos;
      f.distinct = true;
    }
  }

  if (peek_is(c, Tok::Kind::Star)) {
    ++c.pos;
    f.projection = Projection::All{};
  } else {
    std::vector<SelectItem> items;
    // Stays true only while every item is a bare column without alias: "SELECT a, b" gives
    // Projection::Columns [a, b], while "SELECT a AS x, b" or "SELECT count(*)" gives
    // Projection::Items.
    bool plain = true;
    while (true) {
      QO_ASSIGN(SelectItem item, parse_select_item(c));
      if (item.alias.has_value() || !item.expr.is<SelectExpr::Column>()) plain = false;
      items.push_back(std::move(item));
      if (!peek_is(c, Tok::Kind::Comma)) break;
      ++c.pos;
    }
    if (plain) {
      Projection::Columns cols;
      cols.columns.reserve(items.size());
      // When plain is true every item was seen to hold SelectExpr::Column, so get_if returns a
      // non-null pointer here.
      for (auto& it : items) cols.columns.push_back(std::move(it.expr.get_if<SelectExpr::Column>()->name));
      f.projection = std::move(cols);
    } else {
      f.projection = Projection::Items{std::move(items)};
    }
  }

  QO_TRY(c.keyword("from"));
  QO_ASSIGN(TableRefAt from, parse_table_ref(c));
  std::vector<std::string> qualifiers;
  // A table's qualifier is its alias if given, else its name; every joined table is compared
  // against this list.
  qualifiers.push_back(from.table.alias.value_or(from.table.name));

  std::vector<JoinClause> joins;
  while (true) {
    // INNER JOIN, LEFT [OUTER] JOIN and bare JOIN are read; only LEFT changes the kind, and any
    // other token ends the join list.
    JoinKind kind = JoinKind::Inner;
    if (peek_kw(c, "inner")) {
      ++c.pos;
    } else if (peek_kw(c, "left")) {
      ++c.pos;
      if (peek_kw(c, "outer")) ++c.pos;
      kind = JoinKind::Left;
    } else if (!peek_kw(c, "join")) {
      break;
    }
    QO_TRY(c.keyword("join"));
    QO_ASSIGN(TableRefAt joined, parse_table_ref(c));
    std::string qualifier = joined.table.alias.value_or(joined.table.name);
    for (const auto& q : qualifiers) {
      // Example: "FROM t JOIN t ON ..." fails at the second t, while "FROM t JOIN t AS u ON ..."
      // passes because its qualifier is u.
      if (q == qualifier) return c.err_at(joined.qualifier_pos, quoted("duplicate table qualifier `", qualifier));
    }
    qualifiers.push_back(std::move(qualifier));
    JoinClause join;
    join.table = std::move(joined.table);
    join.kind = kind;
    // Each join condition is exactly one equality of two column references.
    QO_TRY(c.keyword("on"));
    QO_ASSIGN(join.on_left, c.column_ref());
    QO_TRY(c.expect(Tok::Kind::Eq));
    QO_ASSIGN(join.on_right, c.column_ref());
    joins.push_back(std::move(join));
  }
  // These words are reserved, so parse_table_ref left them unconsumed; they are refused here as
  // join types instead of surviving as leftover tokens.
  if (const Tok* t = c.peek(); t != nullptr && (t->is_word_ci("right") || t->is_word_ci("full") ||
                                                t->is_word_ci("cross") || t->is_word_ci("natural"))) {
    return c.err_at(c.current_position(), quoted("unsupported join type `", ascii_upper(t->text())));
  }

  // Each clause is optional and tried once in this order; a clause written out of order is not
  // consumed here.
  if (peek_kw(c, "where")) {
    ++c.pos;
    QO_ASSIGN(Predicate where, parse_predicate(c));
    f.where_clause = std::move(where);
  }
  if (peek_kw(c, "group")) {
    ++c.pos;
    QO_TRY(c.keyword("by"));
    while (true) {
      QO_ASSIGN(std::string col, c.column_ref());
      f.group_by.push_back(std::move(col));
      if (!peek_is(c, Tok::Kind::Comma)) break;
      ++c.pos;
    }
  }
  if (peek_kw(c, "having")) {
    ++c.pos;
    QO_ASSIGN(HavingPred having, parse_having(c));
    f.having = std::move(having);
  }
  if (peek_kw(c, "before")) {
    ++c.pos;
    QO_ASSIGN(std::uint64_t version, non_negative(c, "BEFORE expects a non-negative integer, found "));
    f.before = version;
  }
  if (peek_kw(c, "order")) {
    ++c.pos;
    QO_TRY(c.keyword("by"));
    while (true) {
      QO_ASSIGN(OrderBy key, parse_order_key(c));
      f.order_by.push_back(std::move(key));
      if (!peek_is(c, Tok::Kind::Comma)) break;
      ++c.pos;
    }
  }
  QO_ASSIGN(f.limit, parse_row_count(c, "limit"));
  QO_ASSIGN(std::optional<std::uint64_t> offset, parse_row_count(c, "offset"));
  // A missing OFFSET becomes 0, while a missing LIMIT stays empty.
  f.offset = offset.value_or(0);

  // "FROM t" with no alias and no join gives SelectSimple; "FROM t AS t" gives the general Select
  // even though its qualifier is the same.
  if (!from.table.alias.has_value() && joins.empty()) {
    Statement::SelectSimple s;
    static_cast<SelectFields&>(s) = std::move(f);
    s.table = std::move(from.table.name);
    return s;
  }
  Statement::Select s;
  static_cast<SelectFields&>(s) = std::move(f);
  s.from = std::move(from.table);
  s.joins = std::move(joins);
  return s;
}

}  // namespace qo::query
