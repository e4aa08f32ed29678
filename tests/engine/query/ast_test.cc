// Syntax tree: value semantics (deep, independent copies), equality over
// whole trees, variant order, and the few helpers execution relies on.
#include "engine/query/ast.h"

#include <gtest/gtest.h>

namespace qo::query {
namespace {

// Wraps a Compare node in a Predicate, moving the value in, so tests can build leaves in one
// expression.
Predicate cmp(const char* col, CompareOp op, Value v) {
  return Predicate::Compare{col, op, std::move(v)};
}

// Pins each alternative's position in its variant and each enum's numeric value, so reordering or
// inserting an alternative or enumerator fails here; only some Statement positions are checked,
// while the total count covers additions.
TEST(SyntaxTree, VariantOrderIsFixed) {
  EXPECT_EQ(Predicate(Predicate::Compare{}).index(), 0u);
  EXPECT_EQ(Predicate(Predicate::In{}).index(), 1u);
  EXPECT_EQ(Predicate(Predicate::Between{}).index(), 2u);
  EXPECT_EQ(Predicate(Predicate::IsNull{}).index(), 3u);
  EXPECT_EQ(Predicate(Predicate::And{}).index(), 4u);
  EXPECT_EQ(Predicate(Predicate::Or{}).index(), 5u);

  EXPECT_EQ(Statement(Statement::Explain{}).index(), 0u);
  EXPECT_EQ(Statement(Statement::CreateTableWithSchema{}).index(), 6u);
  EXPECT_EQ(Statement(Statement::CreateIndex{}).index(), 10u);
  EXPECT_EQ(Statement(Statement::SelectSimple{}).index(), 11u);
  EXPECT_EQ(Statement(Statement::Select{}).index(), 12u);
  EXPECT_EQ(Statement(Statement::DropTableIfExists{}).index(), 17u);
  // The count of 18 catches an alternative appended after DropTableIfExists, which the index
  // checks above would miss.
  EXPECT_EQ(std::variant_size_v<Statement::Node>, 18u);

  EXPECT_EQ(ScalarExpr(Value::integer(1)).index(), 1u);
  EXPECT_EQ(SelectExpr(Aggregate{AggFunc::Avg, "x"}).index(), 2u);
  // A default-constructed Projection holds its first alternative.
  EXPECT_EQ(Projection().index(), 0u);
  EXPECT_EQ(InsertValue(InsertValue::Default{}).index(), 1u);
  EXPECT_EQ(HavingTerm(HavingTerm::Column{"n"}).index(), 1u);
  // NotLike is 7, the last of the eight operators that the Names test reads back by value.
  EXPECT_EQ(static_cast<int>(CompareOp::NotLike), 7);
  EXPECT_EQ(static_cast<int>(ScalarFunc::Nullif), 6);
  EXPECT_EQ(static_cast<int>(AggFunc::Avg), 4);
  EXPECT_EQ(static_cast<int>(JoinKind::Left), 1);
}

TEST(SyntaxTree, EqBuildsAnEqualityCompare) {
  Predicate p = Predicate::eq("email", Value::text("a@b"));
  const auto* c = p.get_if<Predicate::Compare>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->column, "email");
  EXPECT_EQ(c->op, CompareOp::Eq);
  EXPECT_EQ(c->value, Value::text("a@b"));
}

// A copy must rebuild every boxed child; if copies shared nodes, the edit on the copy below would
// also show up in the original.
TEST(SyntaxTree, PredicateCopiesAreDeepAndIndependent) {
  Predicate orig = Predicate::make_and(
      Predicate::make_or(cmp("a", CompareOp::Lt, Value::integer(1)),
                         Predicate::IsNull{"b", true}),
      Predicate::In{"c", {Value::text("x"), Value()}, false});
  Predicate copy = orig;
  EXPECT_EQ(copy, orig);

  // Change a leaf deep inside the copy: the original must not see it.
  auto& inner = std::get<Predicate::Or>(copy.get_if<Predicate::And>()->left->node);
  std::get<Predicate::Compare>(inner.left->node).value = Value::integer(2);
  EXPECT_NE(copy, orig);
  const auto& orig_inner = std::get<Predicate::Or>(orig.get_if<Predicate::And>()->left->node);
  EXPECT_EQ(std::get<Predicate::Compare>(orig_inner.left->node).value, Value::integer(1));

  // Assignment copies too, and a moved-from tree may be reassigned.
  Predicate moved = std::move(copy);
  copy = orig;
  EXPECT_EQ(copy, orig);
  EXPECT_NE(moved, orig);
}

// Equality is structural and ordered: swapping And's children, or using Or instead of And, gives
// an unequal tree.
TEST(SyntaxTree, EqualityDistinguishesSidesAndFields) {
  Predicate a = cmp("a", CompareOp::Eq, Value::integer(1));
  Predicate b = cmp("b", CompareOp::Eq, Value::integer(1));
  EXPECT_NE(Predicate::make_and(a, b), Predicate::make_and(b, a));
  EXPECT_NE(Predicate::make_and(a, b), Predicate::make_or(a, b));
  // Value::decimal(1000000) is 1.0 in the millionths the lexer tests use, yet it differs from
  // integer 1, so equality compares the kind of value as well as the number.
  EXPECT_NE(cmp("a", CompareOp::Eq, Value::integer(1)), cmp("a", CompareOp::Eq, Value::decimal(1000000)));
  // The boolean field of IsNull takes part in equality.
  EXPECT_NE(Predicate(Predicate::IsNull{"a", false}), Predicate(Predicate::IsNull{"a", true}));
}

// Builds a Select that fills every clause, wraps it in Explain and copies it, so the deep copy
// must recurse through Statement, Select, Projection, SelectExpr, ScalarExpr, Case and Box.
TEST(SyntaxTree, StatementWithNestedExpressionsCopiesDeeply) {
  ScalarExpr::Case kase;
  kase.branches.push_back(CaseBranch{cmp("n", CompareOp::Gt, Value::integer(0)), Value::text("pos")});
  // The else branch is boxed, so it is one more heap node the copy has to duplicate.
  kase.else_result = Box<ScalarExpr>(ScalarExpr::Function{ScalarFunc::Upper, {ScalarExpr::Column{"s"}}});

  Statement::Select sel;
  sel.from = TableRef{"orders", "o"};
  sel.joins.push_back(JoinClause{TableRef{"users", std::nullopt}, "o.uid", "users.id", JoinKind::Left});
  sel.projection = Projection::Items{{SelectItem{SelectExpr::Column{"o.id"}, std::nullopt},
                                      SelectItem{kase, "label"},
                                      SelectItem{Aggregate{AggFunc::Count, std::nullopt}, std::nullopt}}};
  sel.where_clause = Predicate::Between{"o.total", Value::integer(1), Value::decimal(2500000), true};
  sel.group_by = {"o.id"};
  sel.having = HavingPred::And{Box<HavingPred>(HavingPred::Compare{Aggregate{AggFunc::Sum, "o.total"},
                                                                  CompareOp::Ge, Value::integer(10)}),
                               Box<HavingPred>(HavingPred::Compare{HavingTerm::Column{"label"},
                                                                  CompareOp::Ne, Value::text("x")})};
  sel.order_by = {OrderBy{"o.id", true}};
  sel.limit = 5;
  sel.offset = 2;
  sel.distinct = true;

  // Explain boxes a whole Statement, giving a statement nested inside a statement.
  Statement explain = Statement::Explain{Box<Statement>(Statement(sel))};
  Statement copy = explain;
  EXPECT_EQ(copy, explain);

  // select_fields points into the copy's own Select, so edits through it must not reach explain.
  auto* inner = copy.get_if<Statement::Explain>()->statement->select_fields();
  ASSERT_NE(inner, nullptr);
  auto& items = std::get<Projection::Items>(inner->projection.node).items;
  // items[1] is the Case item labelled "label"; its else branch holds the upper(s) Function.
  auto& c = std::get<ScalarExpr::Case>(std::get<ScalarExpr>(items[1].expr.node).node);
  // Changing Upper to Lower in the copy alone must make the trees unequal while the original keeps
  // Upper.
  std::get<ScalarExpr::Function>((*c.else_result)->node).func = ScalarFunc::Lower;
  EXPECT_NE(copy, explain);

  const auto* orig_inner = explain.get_if<Statement::Explain>()->statement->select_fields();
  const auto& orig_items = std::get<Projection::Items>(orig_inner->projection.node).items;
  const auto& oc = std::get<ScalarExpr::Case>(std::get<ScalarExpr>(orig_items[1].expr.node).node);
  EXPECT_EQ(std::get<ScalarExpr::Function>((*oc.else_result)->node).func, ScalarFunc::Upper);
}

// select_fields returns a pointer for both Select forms and null for other statements; a fresh
// SelectSimple has offset 0 and no limit.
TEST(SyntaxTree, SelectFieldsOnlyForSelects) {
  Statement simple = Statement::SelectSimple{};
  EXPECT_NE(simple.select_fields(), nullptr);
  EXPECT_EQ(simple.select_fields()->offset, 0u);
  EXPECT_FALSE(simple.select_fields()->limit.has_value());
  EXPECT_NE(Statement(Statement::Select{}).select_fields(), nullptr);
  EXPECT_EQ(Statement(Statement::Delete{}).select_fields(), nullptr);
  // A default Statement is not the first alternative, Explain at index 0, but index 1.
  EXPECT_EQ(Statement().index(), 1u);  // Begin
}

TEST(SyntaxTree, Names) {
  const std::pair<CompareOp, const char*> ops[] = {
      {CompareOp::Eq, "Eq"}, {CompareOp::Ne, "Ne"}, {CompareOp::Lt, "Lt"},     {CompareOp::Le, "Le"},
      {CompareOp::Gt, "Gt"}, {CompareOp::Ge, "Ge"}, {CompareOp::Like, "Like"}, {CompareOp::NotLike, "NotLike"}};
  for (const auto& [op, name] : ops) EXPECT_EQ(compare_op_name(op), name);
  const char* funcs[] = {"lower", "upper", "trim", "length", "abs", "coalesce", "nullif"};
  // Casting 0 to 6 and 0 to 4 relies on both enums running consecutively from zero in the order of
  // these lowercase names.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(scalar_func_name(static_cast<ScalarFunc>(i)), funcs[i]);
  const char* aggs[] = {"count", "sum", "min", "max", "avg"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(agg_func_name(static_cast<AggFunc>(i)), aggs[i]);
}

}  // namespace
}  // namespace qo::query
