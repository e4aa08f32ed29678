// Predicates (OR over AND over comparisons), HAVING conditions, scalar
// expressions with searched CASE, and aggregate calls.
//
// Node counting: every comparison (counted before its first token is read)
// and every AND / OR connective (counted just after it is consumed, at its
// own position) adds one to the statement's counter; parentheses, IN lists
// and the AND of BETWEEN add nothing.
#include <string>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "engine/query/parser.h"
#include "engine/query/parser_internal.h"

namespace qo::query {

using detail::peek_is;
using detail::quoted;
using detail::with_debug;

namespace {

// Maps the six comparison tokens to their operator.
std::optional<CompareOp> compare_op(const Tok& t) {
  // LIKE and NOT LIKE are words rather than operator tokens, so parse_comparison maps them itself;
  // HAVING accepts only these six.
  switch (t.kind()) {
    case Tok::Kind::Eq: return CompareOp::Eq;
    case Tok::Kind::Ne: return CompareOp::Ne;
    case Tok::Kind::Lt: return CompareOp::Lt;
    case Tok::Kind::Le: return CompareOp::Le;
    case Tok::Kind::Gt: return CompareOp::Gt;
    case Tok::Kind::Ge: return CompareOp::Ge;
    default: return std::nullopt;
  }
}

struct ScalarFuncInfo {
  std::string_view name;  // upper case
  ScalarFunc func;
};

// Names are stored upper case but matched in any ASCII case, so "lower(x)" and "LOWER(x)" both
// find Lower.
constexpr ScalarFuncInfo kScalarFuncs[] = {
    {"LOWER", ScalarFunc::Lower},   {"UPPER", ScalarFunc::Upper},       {"TRIM", ScalarFunc::Trim},
    {"LENGTH", ScalarFunc::Length}, {"ABS", ScalarFunc::Abs},           {"COALESCE", ScalarFunc::Coalesce},
    {"NULLIF", ScalarFunc::Nullif},
};

std::optional<ScalarFunc> scalar_func(std::string_view name) {
  // A linear scan over the seven entries; a name not listed yields nullopt, which the caller
  // reports as an unsupported function.
  for (const auto& f : kScalarFuncs) {
    if (eq_ascii_ci(name, f.name)) return f.func;
  }
  return std::nullopt;
}

// The argument-count rule of a scalar function, or nullptr when `n` fits.
const char* arity_error(ScalarFunc f, std::size_t n) {
  // Example: ABS with two arguments gets "exactly one argument", and the caller prefixes the name
  // as written, giving "abs expects exactly one argument" for lower-case input.
  switch (f) {
    case ScalarFunc::Coalesce: return n >= 1 ? nullptr : "at least one argument";
    case ScalarFunc::Nullif: return n == 2 ? nullptr : "exactly two arguments";
    default: return n == 1 ? nullptr : "exactly one argument";
  }
}

// A left-associative chain `operand (kw operand)*` of WHERE or HAVING: each
// kw counts as one predicate node at its position; join(left, right) builds
// each link.
template <class T, class Join>
Result<T> parse_chain(Cursor& c, std::string_view kw, Result<T> (*operand)(Cursor&), Join join) {
  // Left-associative: "a = 1 OR b = 2 OR c = 3" becomes or(or(a, b), c) and counts three
  // comparisons plus two ORs, five nodes in all.
  QO_ASSIGN(T acc, operand(c));
  while (peek_kw(c, kw)) {
    // Taken before the connective is consumed, so a node-limit error points at the AND or OR that
    // crossed it.
    std::size_t at = c.current_position();
    ++c.pos;
    QO_TRY(c.count_predicate_node(at));
    QO_ASSIGN(T right, operand(c));
    acc = join(std::move(acc), std::move(right));
  }
  return acc;
}

}  // namespace

// ---- Predicates ------------------------------------------------------------

Result<Predicate> parse_predicate(Cursor& c) {
  // OR binds looser than AND because each OR operand is a whole AND chain: "a = 1 OR b = 2 AND c =
  // 3" becomes or(a, and(b, c)).
  return parse_chain(c, "or", &parse_and,
                     [](Predicate l, Predicate r) { return Predicate::make_or(std::move(l), std::move(r)); });
}

Result<Predicate> parse_and(Cursor& c) {
  return parse_chain(c, "and", &parse_comparison,
                     [](Predicate l, Predicate r) { return Predicate::make_and(std::move(l), std::move(r)); });
}

Result<Predicate> parse_comparison(Cursor& c) {
  // A parenthesised group is not counted as a node itself; only its contents are, through the full
  // predicate grammar.
  if (peek_is(c, Tok::Kind::LParen)) {
    ++c.pos;
    QO_ASSIGN(Predicate inner, parse_predicate(c));
    QO_TRY(c.expect(Tok::Kind::RParen));
    return inner;
  }
  // Counted before the column is read, so a limit error points at the comparison's first token.
  QO_TRY(c.count_predicate_node(c.current_position()));
  QO_ASSIGN(std::string column, c.column_ref());

  // The forms are tried in this order: BETWEEN, IN, IS [NOT] NULL, NOT followed by IN, BETWEEN or
  // LIKE, and last an operator token or LIKE. NOT must follow the column, as in "a NOT IN (1, 2)".
  if (peek_kw(c, "between")) {
    ++c.pos;
    return parse_between(c, std::move(column), false);
  }
  if (peek_kw(c, "in")) {
    ++c.pos;
    return parse_in(c, std::move(column), false);
  }
  if (peek_kw(c, "is")) {
    ++c.pos;
    bool negated = false;
    if (peek_kw(c, "not")) {
      ++c.pos;
      negated = true;
    }
    QO_TRY(c.keyword("null"));
    return Predicate::IsNull{std::move(column), negated};
  }
  if (peek_kw(c, "not")) {
    ++c.pos;
    if (peek_kw(c, "in")) {
      ++c.pos;
      return parse_in(c, std::move(column), true);
    }
    if (peek_kw(c, "between")) {
      ++c.pos;
      return parse_between(c, std::move(column), true);
    }
    if (peek_kw(c, "like")) {
      ++c.pos;
      QO_ASSIGN(Value v, c.value());
      return Predicate::Compare{std::move(column), CompareOp::NotLike, std::move(v)};
    }
    return c.err_at(c.current_position(), "expected IN, BETWEEN, or LIKE after NOT");
  }

  std::size_t at = c.current_position();
  QO_ASSIGN(const Tok* t, c.next());
  std::optional<CompareOp> op = compare_op(*t);
  // LIKE is recognised only when no operator token matched.
  if (!op.has_value() && t->is_word_ci("like")) op = CompareOp::Like;
  if (!op.has_value()) return c.err_at(at, with_debug("expected a comparison operator, found ", *t));
  QO_ASSIGN(Value v, c.value());
  return Predicate::Compare{std::move(column), *op, std::move(v)};
}

Result<Predicate> parse_between(Cursor& c, std::string column, bool negated) {
  // This function consumes the BETWEEN's own AND, so "a BETWEEN 1 AND 2 AND b = 3" gives the
  // BETWEEN followed by a single AND connective in parse_and; the inner AND adds no node.
  QO_ASSIGN(Value low, c.value());
  QO_TRY(c.keyword("and"));
  QO_ASSIGN(Value high, c.value());
  return Predicate::Between{std::move(column), std::move(low), std::move(high), negated};
}

Result<Predicate> parse_in(Cursor& c, std::string column, bool negated) {
  QO_TRY(c.expect(Tok::Kind::LParen));
  // Room for every value up to the first token that is not followed by a
  // comma: the whole list when it is well formed.
  std::size_t count = 1;
  while (c.peek_ahead(2 * count - 1) != nullptr && c.peek_ahead(2 * count - 1)->is(Tok::Kind::Comma)) ++count;
  // Example: for "(1, 2, 3)" with the cursor on 1, offsets 1 and 3 hold commas and offset 5 the
  // parenthesis, so count ends at 3 and one reservation suffices. A malformed list only reserves
  // less; the loop below does the checking.
  std::vector<Value> values;
  values.reserve(count);
  // At least one value is required, so "IN ()" fails at the parenthesis, and a trailing comma as
  // in "(1,)" fails at the closing parenthesis.
  while (true) {
    QO_ASSIGN(Value v, c.value());
    values.push_back(std::move(v));
    std::size_t at = c.current_position();
    QO_ASSIGN(const Tok* t, c.next());
    if (t->is(Tok::Kind::Comma)) continue;
    if (t->is(Tok::Kind::RParen)) break;
    return c.err_at(at, with_debug("expected `,` or `)`, found ", *t));
  }
  return Predicate::In{std::move(column), std::move(values), negated};
}

// ---- HAVING ----------------------------------------------------------------

Result<HavingPred> parse_having(Cursor& c) {
  return parse_chain(c, "or", &parse_having_and, [](HavingPred l, HavingPred r) -> HavingPred {
    return HavingPred::Or{Box<HavingPred>(std::move(l)), Box<HavingPred>(std::move(r))};
  });
}

Result<HavingPred> parse_having_and(Cursor& c) {
  return parse_chain(c, "and", &parse_having_compare, [](HavingPred l, HavingPred r) -> HavingPred {
    return HavingPred::And{Box<HavingPred>(std::move(l)), Box<HavingPred>(std::move(r))};
  });
}

Result<HavingPred> parse_having_compare(Cursor& c) {
  // Same shape as parse_comparison: parentheses add no node, and each comparison counts one node
  // at its first token.
  if (peek_is(c, Tok::Kind::LParen)) {
    ++c.pos;
    QO_ASSIGN(HavingPred inner, parse_having(c));
    QO_TRY(c.expect(Tok::Kind::RParen));
    return inner;
  }
  QO_TRY(c.count_predicate_node(c.current_position()));

  HavingPred::Compare cmp;
  const Tok* t = c.peek();
  const Tok* after = c.peek_ahead(1);
  // A word directly followed by "(" becomes an aggregate term only when it names an aggregate;
  // every other case is read as a column reference.
  if (t != nullptr && t->is_word() && after != nullptr && after->is(Tok::Kind::LParen) &&
      agg_func(t->text()).has_value()) {
    QO_ASSIGN(Aggregate agg, parse_aggregate(c));
    cmp.term = std::move(agg);
  } else {
    QO_ASSIGN(std::string col, c.column_ref());
    cmp.term = HavingTerm::Column{std::move(col)};
  }

  std::size_t at = c.current_position();
  QO_ASSIGN(const Tok* op_tok, c.next());
  std::optional<CompareOp> op = compare_op(*op_tok);
  // Only the six operator tokens are accepted here; LIKE, IN, BETWEEN and IS are not part of the
  // HAVING grammar.
  if (!op.has_value()) return c.err_at(at, with_debug("expected a comparison operator, found ", *op_tok));
  cmp.op = *op;
  QO_ASSIGN(cmp.value, c.value());
  return cmp;
}

// ---- Scalar expressions ------------------------------------------------------

Result<ScalarExpr> parse_scalar_expr_at_depth(Cursor& c, std::size_t depth) {
  // Depths 0 through 64 pass: a SELECT item starts at 0 and each function argument or CASE result
  // adds one, so an expression reached at depth 65 fails at its first token.
  if (depth > kMaxScalarDepth) {
    return c.err_at(c.current_position(), "scalar expression nesting exceeds the " +
                                              std::to_string(kMaxScalarDepth) + "-level limit");
  }
  const Tok* t = c.peek();
  // Literals are tried first, so NULL here is always a literal and never a column name.
  if (t != nullptr && (t->is(Tok::Kind::Str) || t->is(Tok::Kind::Int) || t->is(Tok::Kind::Dec) ||
                       t->is_word_ci("null"))) {
    QO_ASSIGN(Value v, c.value());
    return ScalarExpr(ScalarExpr::Literal(std::move(v)));
  }
  if (t != nullptr && t->is_word_ci("case")) return parse_case(c, depth);

  std::size_t name_pos = c.current_position();
  QO_ASSIGN(std::string name, c.column_ref());
  // A name without a following "(" is a plain column; only with "(" is it looked up as a function.
  if (!peek_is(c, Tok::Kind::LParen)) return ScalarExpr(ScalarExpr::Column{std::move(name)});

  std::optional<ScalarFunc> func = scalar_func(name);
  if (!func.has_value()) return c.err_at(name_pos, quoted("unsupported scalar function `", name));
  ++c.pos;  // (
  ScalarExpr::Function call;
  call.func = *func;
  // An empty argument list parses and is then refused by the arity rule, e.g. "LOWER()" with n =
  // 0.
  if (!peek_is(c, Tok::Kind::RParen)) {
    while (true) {
      // Example: in LOWER(TRIM(x)) at item depth 0, TRIM is parsed at depth 1 and x at depth 2.
      QO_ASSIGN(ScalarExpr arg, parse_scalar_expr_at_depth(c, depth + 1));
      call.args.push_back(std::move(arg));
      if (!peek_is(c, Tok::Kind::Comma)) break;
      ++c.pos;
    }
  }
  QO_TRY(c.expect(Tok::Kind::RParen));
  // The argument count is checked only after the closing parenthesis, and the error points back at
  // the function name.
  if (const char* rule = arity_error(call.func, call.args.size())) {
    std::string msg = name;
    msg += " expects ";
    msg += rule;
    return c.err_at(name_pos, msg);
  }
  return ScalarExpr(std::move(call));
}

Result<ScalarExpr> parse_case(Cursor& c, std::size_t depth) {
  // Taken before CASE is consumed, so a CASE without WHEN is reported at the CASE word.
  std::size_t case_pos = c.current_position();
  QO_TRY(c.keyword("case"));
  ScalarExpr::Case expr;
  while (peek_kw(c, "when")) {
    ++c.pos;
    CaseBranch branch;
    // Conditions use the full WHERE grammar, so their comparisons and connectives count toward the
    // statement's node limit.
    QO_ASSIGN(branch.condition, parse_predicate(c));
    QO_TRY(c.keyword("then"));
    QO_ASSIGN(branch.result, parse_scalar_expr_at_depth(c, depth + 1));
    expr.branches.push_back(std::move(branch));
  }
  // "CASE END" and "CASE ELSE x END" are refused; ELSE itself is optional.
  if (expr.branches.empty()) return c.err_at(case_pos, "CASE requires at least one WHEN branch");
  if (peek_kw(c, "else")) {
    ++c.pos;
    QO_ASSIGN(ScalarExpr otherwise, parse_scalar_expr_at_depth(c, depth + 1));
    expr.else_result = Box<ScalarExpr>(std::move(otherwise));
  }
  QO_TRY(c.keyword("end"));
  return ScalarExpr(std::move(expr));
}

// ---- Aggregates ---------------------------------------------------------------

Result<Aggregate> parse_aggregate(Cursor& c) {
  // Lets the star error point at the function name even though it is raised after the whole call
  // has been read.
  std::size_t name_pos = c.current_position();
  QO_ASSIGN(std::string name, c.ident());
  std::optional<AggFunc> func = agg_func(name);
  // Callers only enter here on an aggregate name.
  QO_CHECK(func.has_value());
  Aggregate agg;
  agg.func = *func;
  QO_TRY(c.expect(Tok::Kind::LParen));
  if (peek_is(c, Tok::Kind::Star)) {
    ++c.pos;
  } else {
    QO_ASSIGN(std::string col, c.column_ref());
    agg.column = std::move(col);
  }
  QO_TRY(c.expect(Tok::Kind::RParen));
  // Example: "COUNT(*)" leaves column empty and passes, "SUM(*)" is refused, and "COUNT(price)"
  // keeps its column.
  if (!agg.column.has_value() && agg.func != AggFunc::Count) {
    return c.err_at(name_pos, "only COUNT(*) may use `*`; SUM/MIN/MAX need a column");
  }
  return agg;
}

std::optional<AggFunc> agg_func(std::string_view name) {
  // Switching on the length first means only 3- and 5-byte names are compared at all; "average"
  // returns nullopt at once.
  switch (name.size()) {
    case 3:
      if (eq_ascii_ci(name, "sum")) return AggFunc::Sum;
      if (eq_ascii_ci(name, "min")) return AggFunc::Min;
      if (eq_ascii_ci(name, "max")) return AggFunc::Max;
      if (eq_ascii_ci(name, "avg")) return AggFunc::Avg;
      break;
    case 5:
      if (eq_ascii_ci(name, "count")) return AggFunc::Count;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace qo::query
