// Parser: every statement form choosing its Statement variant, the grammar
// of CREATE, INSERT/UPDATE/DELETE, SELECT, predicates, HAVING and scalar
// expressions, and every refusal with its full positioned text. Trees are
// compared through a compact text dump so that tables of cases stay short.
#include "engine/query/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"

namespace qo::query {
namespace {

// ---- Tree dump -----------------------------------------------------------------

std::string dump(const Predicate& p);
std::string dump(const ScalarExpr& e);

// Renders a value list with ", " between entries, each through Value::debug, so {1, "a"} becomes
// "[Int(1), Text(\"a\")]". The dumps of INSERT rows and IN lists both use it.
std::string values(const std::vector<Value>& vs) {
  std::string s = "[";
  for (std::size_t i = 0; i < vs.size(); ++i) s += (i ? ", " : "") + vs[i].debug();
  return s + "]";
}

// Joins names with a bare comma and no space, so {"a","b"} becomes "[a,b]" and an empty list
// becomes "[]". This keeps column lists visibly apart from value lists in the expected strings.
std::string names(const std::vector<std::string>& ns) {
  std::string s = "[";
  for (std::size_t i = 0; i < ns.size(); ++i) s += (i ? "," : "") + ns[i];
  return s + "]";
}

// Maps each comparison operator to one fixed spelling. Both `<>` and `!=` parse to Ne, so both
// dump as "<>", and the predicate tests rely on that.
const char* op_text(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return "=";
    case CompareOp::Ne: return "<>";
    case CompareOp::Lt: return "<";
    case CompareOp::Le: return "<=";
    case CompareOp::Gt: return ">";
    case CompareOp::Ge: return ">=";
    case CompareOp::Like: return "LIKE";
    case CompareOp::NotLike: return "NOT LIKE";
  }
  // Reached only when op holds something outside the eight enumerators handled above.
  return "?";
}

// Prints the lower-case function name and then the column in parentheses. An absent column prints
// as "*", so COUNT(*) dumps as "count(*)".
std::string dump(const Aggregate& a) {
  return std::string(agg_func_name(a.func)) + "(" + a.column.value_or("*") + ")";
}

// Wraps each leaf comparison in parentheses and writes AND and OR in prefix form with both
// children recursed. The tree's grouping therefore appears directly in the text: "a = 1 OR b = 2
// AND c = 3" becomes "Or((a = Int(1)), And((b = Int(2)), (c = Int(3))))".
std::string dump(const Predicate& p) {
  return std::visit(
      Overloaded{
          [](const Predicate::Compare& c) {
            return "(" + c.column + " " + op_text(c.op) + " " + c.value.debug() + ")";
          },
          [](const Predicate::In& c) {
            return "(" + c.column + (c.negated ? " NOT IN " : " IN ") + values(c.values) + ")";
          },
          [](const Predicate::Between& c) {
            return "(" + c.column + (c.negated ? " NOT BETWEEN " : " BETWEEN ") + c.low.debug() + " AND " +
                   c.high.debug() + ")";
          },
          [](const Predicate::IsNull& c) {
            return "(" + c.column + (c.negated ? " IS NOT NULL)" : " IS NULL)");
          },
          [](const Predicate::And& c) { return "And(" + dump(*c.left) + ", " + dump(*c.right) + ")"; },
          [](const Predicate::Or& c) { return "Or(" + dump(*c.left) + ", " + dump(*c.right) + ")"; },
      },
      p.node);
}

// Works like the predicate dump, but a HAVING leaf compares either a plain column or an aggregate.
// It prefixes "col:" or "agg:" so that a column named count stays apart from COUNT(*).
std::string dump(const HavingPred& h) {
  return std::visit(
      Overloaded{
          [](const HavingPred::Compare& c) {
            // Any term that is not a Column is read as an Aggregate.
            std::string term = c.term.is<HavingTerm::Column>()
                                   ? "col:" + c.term.get_if<HavingTerm::Column>()->name
                                   : "agg:" + dump(*c.term.get_if<Aggregate>());
            return "(" + term + " " + op_text(c.op) + " " + c.value.debug() + ")";
          },
          [](const HavingPred::And& c) { return "And(" + dump(*c.left) + ", " + dump(*c.right) + ")"; },
          [](const HavingPred::Or& c) { return "Or(" + dump(*c.left) + ", " + dump(*c.right) + ")"; },
      },
      h.node);
}

// Prints columns with a "col:" prefix and literals through debug. Function calls print as
// name(args), with each argument recursed. A CASE lists every branch followed by "; " and adds
// "Else ..." only when an ELSE was parsed.
std::string dump(const ScalarExpr& e) {
  return std::visit(
      Overloaded{
          [](const ScalarExpr::Column& c) { return "col:" + c.name; },
          [](const Value& v) { return v.debug(); },
          [](const ScalarExpr::Function& f) {
            std::string s = std::string(scalar_func_name(f.func)) + "(";
            for (std::size_t i = 0; i < f.args.size(); ++i) s += (i ? ", " : "") + dump(f.args[i]);
            return s + ")";
          },
          [](const ScalarExpr::Case& c) {
            std::string s = "Case(";
            for (const auto& b : c.branches) s += "When " + dump(b.condition) + " Then " + dump(b.result) + "; ";
            // else_result is optional and holds something that must itself be dereferenced, hence
            // the two stars.
            if (c.else_result.has_value()) s += "Else " + dump(**c.else_result);
            return s + ")";
          },
      },
      e.node);
}

// Marks each projected item as scalar:, col: or agg: by its variant and appends " AS alias" only
// when an alias was given.
std::string dump(const SelectItem& it) {
  std::string s = std::visit(Overloaded{
                                 [](const ScalarExpr& e) { return "scalar:" + dump(e); },
                                 [](const SelectExpr::Column& c) { return "col:" + c.name; },
                                 [](const Aggregate& a) { return "agg:" + dump(a); },
                             },
                             it.expr.node);
  if (it.alias.has_value()) s += " AS " + *it.alias;
  return s;
}

// Writes the projection first and then each clause in a fixed order, omitting any clause left at
// its default. A test can therefore state only the clauses it cares about.
std::string dump(const SelectFields& f) {
  std::string s;
  std::visit(Overloaded{
                 [&](const Projection::All&) { s += "*"; },
                 [&](const Projection::Columns& c) { s += "cols" + names(c.columns); },
                 [&](const Projection::Items& it) {
                   s += "items[";
                   for (std::size_t i = 0; i < it.items.size(); ++i) s += (i ? ", " : "") + dump(it.items[i]);
                   s += "]";
                 },
             },
             f.projection.node);
  if (f.where_clause) s += " where=" + dump(*f.where_clause);
  if (!f.group_by.empty()) s += " group=" + names(f.group_by);
  if (f.having) s += " having=" + dump(*f.having);
  // before is optional, so BEFORE 0 still prints as "before=0".
  if (f.before) s += " before=" + std::to_string(*f.before);
  if (!f.order_by.empty()) {
    s += " order=[";
    for (std::size_t i = 0; i < f.order_by.size(); ++i) {
      s += (i ? "," : "") + f.order_by[i].column + (f.order_by[i].desc ? " DESC" : "");
    }
    s += "]";
  }
  // limit is optional, so LIMIT 0 prints as "limit=0".
  if (f.limit) s += " limit=" + std::to_string(*f.limit);
  // offset is a plain number with 0 meaning none, so "OFFSET 0" dumps exactly like a query without
  // OFFSET.
  if (f.offset != 0) s += " offset=" + std::to_string(f.offset);
  if (f.distinct) s += " distinct";
  return s;
}

// Appends " AS alias" only when the table reference carries one.
std::string dump(const TableRef& t) { return t.name + (t.alias ? " AS " + *t.alias : ""); }

// Shared by the two plain CREATE TABLE variants. A PRIMARY KEY column shows up in both unique= and
// notnull=.
std::string dump_fields(const CreateTableFields& f) {
  return f.table + " cols=" + names(f.columns) + " unique=" + names(f.unique_columns) +
         " notnull=" + names(f.not_null_columns);
}

// Starts every line with the variant's name, so each expected string pins down which Statement
// alternative the parser chose, not just the clauses inside it.
std::string dump(const Statement& st) {
  return std::visit(
      Overloaded{
          [](const Statement::Explain& e) { return "Explain(" + dump(*e.statement) + ")"; },
          [](const Statement::Begin&) { return std::string("Begin"); },
          [](const Statement::Commit&) { return std::string("Commit"); },
          [](const Statement::Rollback&) { return std::string("Rollback"); },
          [](const Statement::CreateTable& c) { return "CreateTable " + dump_fields(c); },
          [](const Statement::CreateTableIfNotExists& c) { return "CreateTableIfNotExists " + dump_fields(c); },
          [](const Statement::CreateTableWithSchema& c) {
            // Lists each declared column with its default and its unique and not-null flags, then
            // every CHECK predicate in order. " ine" marks IF NOT EXISTS.
            std::string s = "CreateTableWithSchema " + c.table + " [";
            for (std::size_t i = 0; i < c.columns.size(); ++i) {
              const auto& d = c.columns[i];
              s += (i ? ", " : "") + d.name;
              if (d.default_value) s += " default=" + d.default_value->debug();
              if (d.unique) s += " unique";
              if (d.not_null) s += " notnull";
            }
            s += "] checks=[";
            for (std::size_t i = 0; i < c.checks.size(); ++i) s += (i ? ", " : "") + dump(c.checks[i]);
            return s + "]" + (c.if_not_exists ? " ine" : "");
          },
          [](const Statement::Insert& i) { return "Insert " + i.table + " " + values(i.values); },
          [](const Statement::InsertMany& i) {
            std::string s = "InsertMany " + i.table + " [";
            for (std::size_t k = 0; k < i.rows.size(); ++k) s += (k ? ", " : "") + values(i.rows[k]);
            return s + "]";
          },
          [](const Statement::InsertWithColumns& i) {
            // A missing target list prints "none". An empty list, which is what DEFAULT VALUES
            // produces, prints "[]", so the two stay distinguishable.
            std::string s = "InsertWithColumns " + i.table + " cols=" + (i.columns ? names(*i.columns) : "none") +
                             " [";
            for (std::size_t k = 0; k < i.rows.size(); ++k) {
              s += k ? ", [" : "[";
              for (std::size_t j = 0; j < i.rows[k].size(); ++j) {
                const auto& cell = i.rows[k][j];
                // Each cell is either the DEFAULT marker or a literal Value.
                s += (j ? ", " : "") + (cell.is<InsertValue::Default>() ? std::string("DEFAULT")
                                                                          : cell.get_if<Value>()->debug());
              }
              s += "]";
            }
            return s + "]";
          },
          [](const Statement::CreateIndex& c) {
            return "CreateIndex " + c.table + "(" + c.column + ")" + (c.unique ? " unique" : "");
          },
          [](const Statement::SelectSimple& s) { return "SelectSimple " + s.table + " " + dump(s); },
          [](const Statement::Select& s) {
            // The general SELECT form: the FROM table with any alias, then each join's kind, table
            // and the two ON column names.
            std::string out = "Select " + dump(s.from) + " joins=[";
            for (std::size_t i = 0; i < s.joins.size(); ++i) {
              const auto& j = s.joins[i];
              out += (i ? ", " : "") + std::string(j.kind == JoinKind::Left ? "LEFT " : "INNER ") + dump(j.table) +
                     " ON " + j.on_left + "=" + j.on_right;
            }
            // The cast selects the SelectFields overload, so the clause fields of a general SELECT
            // print exactly as they do for SelectSimple.
            return out + "] " + dump(static_cast<const SelectFields&>(s));
          },
          [](const Statement::Update& u) {
            // UPDATE carries a single column and value and a WHERE predicate that is always
            // present.
            return "Update " + u.table + " SET " + u.column + "=" + u.value.debug() + " WHERE " +
                   dump(u.where_clause);
          },
          [](const Statement::UpdateDefault& u) {
            // SET column = DEFAULT has no value to print, only the column.
            return "UpdateDefault " + u.table + " SET " + u.column + " WHERE " + dump(u.where_clause);
          },
          [](const Statement::Delete& d) { return "Delete " + d.table + " WHERE " + dump(d.where_clause); },
          [](const Statement::DropTable& d) { return "DropTable " + d.table; },
          [](const Statement::DropTableIfExists& d) { return "DropTableIfExists " + d.table; },
      },
      st.node);
}

// ---- Helpers --------------------------------------------------------------------

std::string parsed(const std::string& sql) {
  // Folds success and failure into one string, "ERR:" plus the full error text or the tree dump. A
  // single EXPECT_EQ therefore checks both outcome and content.
  auto r = parse(sql);
  if (!r.ok()) return "ERR:" + r.error().text();
  return dump(*r);
}

// The full error text of a one-line statement whose error is at column `col`.
std::string at(const std::string& sql, std::size_t col, const std::string& msg) {
  // Builds the exact error text for one-line input: the message, the position, the source line
  // indented by two spaces, and a caret under column col. col must be at least 1. For at("DROP",
  // 5, m) the caret sits after four spaces past the indent, just beyond the last character, which
  // is where an end-of-statement error points.
  return "ERR:" + msg + " (line 1, column " + std::to_string(col) + ")\n  " + sql + "\n  " +
         std::string(col - 1, ' ') + "^";
}

// One successful parse: the SQL and its expected dump.
struct Case {
  std::string sql;
  std::string want;
};

// One refusal on a single line: the SQL, the column expected under the caret, and the bare message
// without position.
struct ErrCase {
  std::string sql;
  std::size_t col;  // 1-based character column
  std::string msg;
};

// Streams the SQL into any failure message so a broken row of a table is easy to find.
void check_trees(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(parsed(c.sql), c.want) << c.sql;
}

// Compares against the fully positioned text, so the message, the column and the quoted line must
// all match.
void check_errors(const std::vector<ErrCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(parsed(c.sql), at(c.sql, c.col, c.msg)) << c.sql;
}

// n comparisons "c1 = 1 <op> c2 = 2 ..." joined by `op`.
std::string chain(int n, const std::string& op, const std::string& col = "c") {
  // Uses 2n-1 predicate nodes: n comparisons plus n-1 connectives. chain(2, "AND") gives "c1 = 1
  // AND c2 = 2", which is three nodes.
  std::string s;
  for (int i = 1; i <= n; ++i) {
    // Puts the separator only before the second and later comparisons.
    if (i > 1) s += " " + op + " ";
    s += col + std::to_string(i) + " = " + std::to_string(i);
  }
  return s;
}

// ---- Entry and short statements ---------------------------------------------------

TEST(Parse, ShortStatementsAndTrailingSemicolons) {
  // Any number of trailing semicolons is accepted. Statement words match in any case. Order is
  // accepted as a table name after DROP TABLE. A table alias after EXPLAIN turns the inner
  // statement from SelectSimple into the general Select.
  check_trees({
      {"begin", "Begin"},
      {"Begin Transaction", "Begin"},
      {"BEGIN TRANSACTION;", "Begin"},
      {"commit transaction", "Commit"},
      {"ROLLBACK;;", "Rollback"},
      {"drop table t", "DropTable t"},
      {"DROP TABLE Order", "DropTable Order"},
      {"drop table if exists t", "DropTableIfExists t"},
      {"select * from t;;;", "SelectSimple t *"},
      {"EXPLAIN SELECT a FROM t", "Explain(SelectSimple t cols[a])"},
      {"explain select * from t x", "Explain(Select t AS x joins=[] *)"},
  });
}

// Covers refusals at the start of a statement and right after a finished one. Statement words are
// quoted upper case, other tokens by their token kind.
TEST(Parse, EntryErrors) {
  EXPECT_EQ(parsed(""), "ERR:unexpected end of statement (line 1, column 1)\n  \n  ^");
  // The end position comes after the three spaces, which is column 4.
  EXPECT_EQ(parsed("   "), "ERR:unexpected end of statement (line 1, column 4)\n     \n     ^");
  EXPECT_EQ(parsed("SELECT * FROM\n"), "ERR:unexpected end of statement (line 2, column 1)\n  \n  ^");
  EXPECT_EQ(parsed("\n\n  é vacuum"), "ERR:unsupported statement `é` (line 3, column 3)\n    é vacuum\n    ^");
  // A second statement after a semicolon is refused at its first word, column 18. Extra words
  // after BEGIN or COMMIT TRANSACTION are refused as misplaced at the word itself.
  check_errors({
      {";", 1, "unsupported statement token Semicolon"},
      {"42", 1, "unsupported statement token Int(42)"},
      {"  'x'", 3, "unsupported statement token Str(\"x\")"},
      {"vacuum", 1, "unsupported statement `VACUUM`"},
      {"Ärger", 1, "unsupported statement `ÄRGER`"},
      {"SELECTX * FROM t", 1, "unsupported statement `SELECTX`"},
      {"SELECT * FROM t; SELECT 1", 18, "unsupported or misplaced SQL construct `SELECT`"},
      {"DROP TABLE a, b", 13, "unexpected token Comma after the statement"},
      {"BEGIN WORK", 7, "unsupported or misplaced SQL construct `WORK`"},
      {"COMMIT TRANSACTION transaction", 20, "unsupported or misplaced SQL construct `TRANSACTION`"},
      {"rollback ;  (", 13, "unexpected token LParen after the statement"},
      {"DROP TABLE if", 14, "unexpected end of statement"},
      {"DROP TABLE", 11, "unexpected end of statement"},
      {"DROP", 5, "unexpected end of statement"},
      {"DROP INDEX i", 6, "expected `table`, found Word(\"INDEX\")"},
      {"DROP TABLE IF t", 15, "expected `exists`, found Word(\"t\")"},
      {"DROP TABLE 5", 12, "expected identifier, found Int(5)"},
      {"EXPLAIN", 8, "unexpected end of statement"},
      {"EXPLAIN DELETE FROM t WHERE a = 1", 9, "EXPLAIN requires SELECT, found Word(\"DELETE\")"},
      {"EXPLAIN EXPLAIN SELECT * FROM t", 9, "EXPLAIN requires SELECT, found Word(\"EXPLAIN\")"},
  });
}

// Lexer refusals come back through parse with the same positioned format.
TEST(Parse, LexingErrorsPassThrough) {
  check_errors({
      {"SELECT * FROM t WHERE a = ?", 27, "unexpected character `?`"},
      {"SELECT 'é' !", 12, "expected `=` after `!`"},
  });
}

// ---- CREATE ---------------------------------------------------------------------

TEST(ParseCreate, ChoosesTheVariant) {
  // Names alone, or with UNIQUE, PRIMARY KEY and NOT NULL, give CreateTable. A repeated UNIQUE or
  // NOT NULL is accepted. Any type, DEFAULT, CHECK or NULL, even a single one, gives
  // CreateTableWithSchema, and IF NOT EXISTS then becomes " ine" instead of its own variant.
  // Column names differing only in case count as distinct. Decimals debug-print scaled by one
  // million, so -1.5 shows as -1500000.
  check_trees({
      {"CREATE TABLE t (a, b)", "CreateTable t cols=[a,b] unique=[] notnull=[]"},
      {"create table t (id PRIMARY KEY, name UNIQUE, age NOT NULL)",
       "CreateTable t cols=[id,name,age] unique=[id,name] notnull=[id,age]"},
      {"CREATE TABLE t (a UNIQUE UNIQUE NOT NULL not null)", "CreateTable t cols=[a] unique=[a] notnull=[a]"},
      {"CREATE TABLE IF NOT EXISTS t (a)", "CreateTableIfNotExists t cols=[a] unique=[] notnull=[]"},
      {"CREATE TABLE t (a, A)", "CreateTable t cols=[a,A] unique=[] notnull=[]"},
      {"CREATE TABLE t (a INTEGER)", "CreateTableWithSchema t [a] checks=[]"},
      {"CREATE TABLE t (a DEFAULT 1)", "CreateTableWithSchema t [a default=Int(1)] checks=[]"},
      {"CREATE TABLE t (a, CHECK (a > 0))", "CreateTableWithSchema t [a] checks=[(a > Int(0))]"},
      {"CREATE TABLE if not exists t (a NULL)", "CreateTableWithSchema t [a] checks=[] ine"},
      {"CREATE TABLE t (id INT PRIMARY KEY, n TEXT NOT NULL UNIQUE)",
       "CreateTableWithSchema t [id unique notnull, n unique notnull] checks=[]"},
      {"CREATE TABLE t (a VARCHAR(255), b DECIMAL(10, 2), c NATIONAL CHARACTER VARYING(20), d CHARACTER "
       "VARYING, e DOUBLE PRECISION, f DECIMAL(1,0))",
       "CreateTableWithSchema t [a, b, c, d, e, f] checks=[]"},
      // Column and table CHECKs stay in source order, interleaved.
      {"CREATE TABLE t (a CHECK (a > 0), CHECK (b < 5), b CHECK (b IS NOT NULL) DEFAULT 'x')",
       "CreateTableWithSchema t [a, b default=Text(\"x\")] checks=[(a > Int(0)), (b < Int(5)), (b IS NOT "
       "NULL)]"},
      {"CREATE TABLE t (a DEFAULT (5), b DEFAULT -5, c DEFAULT 'x', d DEFAULT NULL, e DEFAULT (-1.5))",
       "CreateTableWithSchema t [a default=Int(5), b default=Int(-5), c default=Text(\"x\"), d "
       "default=Null, e default=Decimal(-1500000)] checks=[]"},
      {"CREATE INDEX ON t (c)", "CreateIndex t(c)"},
      {"create unique index on t (c)", "CreateIndex t(c) unique"},
  });
}

// Each refusal points at the offending token. In "a REFERENCES b (c)" the error lands on `B`, not
// on REFERENCES, so the word after a column name was taken as its type. DEFAULT at the very end
// points one column past the input.
TEST(ParseCreate, Errors) {
  check_errors({
      {"CREATE VIEW v", 8, "expected TABLE or INDEX after CREATE, found Word(\"VIEW\")"},
      {"CREATE (", 8, "expected TABLE or INDEX after CREATE, found LParen"},
      {"CREATE", 7, "unexpected end of statement"},
      {"CREATE UNIQUE TABLE t (a)", 15, "expected `index`, found Word(\"TABLE\")"},
      {"CREATE INDEX i ON t (c)", 14, "expected `on`, found Word(\"i\")"},
      {"CREATE INDEX ON t (a, b)", 21, "expected RParen, found Comma"},
      {"CREATE INDEX ON t (t.a)", 21, "expected RParen, found Dot"},
      {"CREATE TABLE t ()", 17, "expected identifier, found RParen"},
      {"CREATE TABLE t a", 16, "expected LParen, found Word(\"a\")"},
      {"CREATE TABLE IF EXISTS t (a)", 17, "expected `not`, found Word(\"EXISTS\")"},
      {"CREATE TABLE t (a, a)", 20, "duplicate column declaration `a`"},
      {"CREATE TABLE t (a INT PRIMARY KEY PRIMARY KEY)", 35, "duplicate PRIMARY KEY constraint"},
      {"CREATE TABLE t (a PRIMARY)", 26, "expected `key`, found RParen"},
      {"CREATE TABLE t (a INT DEFAULT 1 DEFAULT 2)", 33, "duplicate DEFAULT constraint"},
      {"CREATE TABLE t (a INT NOT 5)", 27, "expected `null`, found Int(5)"},
      {"CREATE TABLE t (a INT UNSIGNED)", 23, "unsupported column constraint or type modifier `UNSIGNED`"},
      {"CREATE TABLE t (a INT REFERENCES b (c))", 23,
       "unsupported column constraint or type modifier `REFERENCES`"},
      {"CREATE TABLE t (a REFERENCES b (c))", 30, "unsupported column constraint or type modifier `B`"},
      {"CREATE TABLE t (a, CHECK (a > 0) foo)", 34, "unsupported column constraint or type modifier `FOO`"},
      {"CREATE TABLE t (PRIMARY KEY (a))", 17, "unsupported table constraint `PRIMARY`"},
      {"CREATE TABLE t (a, constraint c check (a > 0))", 20, "unsupported table constraint `CONSTRAINT`"},
      {"CREATE TABLE t (a, Foreign KEY (a) REFERENCES u (b))", 20, "unsupported table constraint `FOREIGN`"},
      {"CREATE TABLE t (unique)", 17, "unsupported table constraint `UNIQUE`"},
      {"CREATE TABLE t (a INT; b)", 22, "expected `,` or `)`, found Semicolon"},
      {"CREATE TABLE t (a INT,", 23, "unexpected end of statement"},
      {"CREATE TABLE t (a VARCHAR(0))", 27, "type size expects a positive integer, found Int(0)"},
      {"CREATE TABLE t (a DECIMAL(10.5))", 27, "type size expects a positive integer, found Dec(10500000)"},
      {"CREATE TABLE t (a DECIMAL(10, -1))", 31, "type scale expects a non-negative integer, found Int(-1)"},
      {"CREATE TABLE t (a DECIMAL(10, 2, 3))", 32, "expected RParen, found Comma"},
      {"CREATE TABLE t (a DEFAULT TRUE)", 27, "DEFAULT supports only NULL, integer, decimal, and text literals"},
      {"CREATE TABLE t (a DEFAULT (b))", 28, "DEFAULT supports only NULL, integer, decimal, and text literals"},
      {"CREATE TABLE t (a DEFAULT", 26, "DEFAULT supports only NULL, integer, decimal, and text literals"},
      {"CREATE TABLE t (a DEFAULT (1, 2))", 29, "expected RParen, found Comma"},
      {"CREATE TABLE t (a CHECK a > 0)", 25, "expected LParen, found Word(\"a\")"},
      {"CREATE TABLE t (a CHECK (a > 0 OR))", 34, "expected identifier, found RParen"},
  });
}

// 3000 generated columns parse, and one repeated name among them is found.
TEST(ParseCreate, ManyColumnsAreCheckedForDuplicatesByName) {
  std::string sql = "CREATE TABLE t (";
  // Yields "c0, c1, ..., c2999" with no leading comma.
  for (int i = 0; i < 3000; ++i) sql += (i ? ", c" : "c") + std::to_string(i);
  auto ok = parse(sql + ")");
  ASSERT_TRUE(ok.ok());
  // The column list has no types or constraints, so the plain CreateTable variant is expected
  // here.
  EXPECT_EQ(ok->get_if<Statement::CreateTable>()->columns.size(), 3000u);
  auto dup = parse(sql + ", c1234)");
  ASSERT_FALSE(dup.ok());
  // Compares only the 35-character prefix, which ends with the repeated name, so the very long
  // quoted line need not be rebuilt.
  EXPECT_EQ(dup.error().text().substr(0, 35), "duplicate column declaration `c1234");
}

// ---- INSERT, UPDATE, DELETE ---------------------------------------------------------

TEST(ParseDml, ChoosesTheVariant) {
  // One row gives Insert, and several rows give InsertMany even when the rows differ in length. A
  // target list, or a DEFAULT cell in any row, gives InsertWithColumns. A doubled quote inside
  // text stands for one quote. SET col = DEFAULT gives UpdateDefault.
  check_trees({
      {"INSERT INTO t VALUES (1, 'a')", "Insert t [Int(1), Text(\"a\")]"},
      {"insert into t values (NULL, -2.5, 'it''s')", "Insert t [Null, Decimal(-2500000), Text(\"it's\")]"},
      {"INSERT INTO t VALUES (1), (2)", "InsertMany t [[Int(1)], [Int(2)]]"},
      {"INSERT INTO t VALUES (1), (2, 3)", "InsertMany t [[Int(1)], [Int(2), Int(3)]]"},
      {"INSERT INTO t (a, b) VALUES (1, 2)", "InsertWithColumns t cols=[a,b] [[Int(1), Int(2)]]"},
      {"INSERT INTO t (a, A) VALUES (1, 2)", "InsertWithColumns t cols=[a,A] [[Int(1), Int(2)]]"},
      {"INSERT INTO t VALUES (1, DEFAULT)", "InsertWithColumns t cols=none [[Int(1), DEFAULT]]"},
      // A DEFAULT cell in a later row turns the whole statement general.
      {"INSERT INTO t VALUES (1, 2), (3, default), (4, 5)",
       "InsertWithColumns t cols=none [[Int(1), Int(2)], [Int(3), DEFAULT], [Int(4), Int(5)]]"},
      {"INSERT INTO t (a) VALUES (DEFAULT), (1)", "InsertWithColumns t cols=[a] [[DEFAULT], [Int(1)]]"},
      {"INSERT INTO t DEFAULT VALUES", "InsertWithColumns t cols=[] [[]]"},
      {"UPDATE t SET a = 5 WHERE id = 1", "Update t SET a=Int(5) WHERE (id = Int(1))"},
      {"update t set a = null where id = 1", "Update t SET a=Null WHERE (id = Int(1))"},
      {"UPDATE t SET a = DEFAULT WHERE id = 1", "UpdateDefault t SET a WHERE (id = Int(1))"},
      {"DELETE FROM t WHERE a IS NULL", "Delete t WHERE (a IS NULL)"},
  });
}

// UPDATE and DELETE both need a WHERE. UPDATE takes one unqualified column and a literal value. A
// second row written without a comma is reported as a trailing token.
TEST(ParseDml, Errors) {
  check_errors({
      {"INSERT t VALUES (1)", 8, "expected `into`, found Word(\"t\")"},
      {"INSERT INTO t (a) DEFAULT VALUES", 19, "DEFAULT VALUES cannot include a target-column list"},
      {"INSERT INTO t DEFAULT ROWS", 23, "expected `values`, found Word(\"ROWS\")"},
      {"INSERT INTO t (a, a) VALUES (1, 2)", 19, "duplicate INSERT target column `a`"},
      {"INSERT INTO t () VALUES (1)", 16, "expected identifier, found RParen"},
      {"INSERT INTO t (a b) VALUES (1)", 18, "expected `,` or `)`, found Word(\"b\")"},
      {"INSERT INTO t VALUES ()", 23, "expected a value, found RParen"},
      {"INSERT INTO t VALUES (1 2)", 25, "expected `,` or `)`, found Int(2)"},
      {"INSERT INTO t VALUES (x)", 23, "expected a value, found Word(\"x\")"},
      {"INSERT INTO t VALUES 1", 22, "expected LParen, found Int(1)"},
      {"INSERT INTO t VALUES (1), ", 27, "unexpected end of statement"},
      {"INSERT INTO t VALUES (1) (2)", 26, "unexpected token LParen after the statement"},
      {"INSERT INTO t SELECT 1", 15, "expected `values`, found Word(\"SELECT\")"},
      {"UPDATE t SET a = 5", 19, "unexpected end of statement"},
      {"UPDATE t SET a = 5;", 19, "expected `where`, found Semicolon"},
      {"UPDATE t SET a = 5, b = 6 WHERE id = 1", 19, "expected `where`, found Comma"},
      {"UPDATE t SET a = b WHERE id = 1", 18, "expected a value, found Word(\"b\")"},
      {"UPDATE t SET a 5 WHERE id = 1", 16, "expected Eq, found Int(5)"},
      {"UPDATE t a = 5", 10, "expected `set`, found Word(\"a\")"},
      {"UPDATE t SET t.a = 5 WHERE id = 1", 15, "expected Eq, found Dot"},
      {"DELETE FROM t", 14, "unexpected end of statement"},
      {"DELETE t WHERE a = 1", 8, "expected `from`, found Word(\"t\")"},
      {"DELETE FROM t WHERE", 20, "unexpected end of statement"},
  });
}

// 500 target columns parse, and a repeat of the last one is refused.
TEST(ParseDml, LongInsertListsParse) {
  std::string sql = "INSERT INTO t (";
  for (int i = 0; i < 500; ++i) sql += (i ? ", c" : "c") + std::to_string(i);
  sql += ") VALUES (1)";
  ASSERT_TRUE(parse(sql).ok());
  // The first ')' closes the column list, because no generated name contains one. This splices
  // c499 in as a 501st target.
  std::string dup = sql.substr(0, sql.find(')')) + ", c499) VALUES (1)";
  auto r = parse(dup);
  ASSERT_FALSE(r.ok());
  // The 36-character prefix ends with the repeated column's name.
  EXPECT_EQ(r.error().text().substr(0, 36), "duplicate INSERT target column `c499");
}

// ---- SELECT -------------------------------------------------------------------------

TEST(ParseSelect, ProjectionsAndTableRefs) {
  // Bare or qualified column names stay a plain cols[] list. Any alias, aggregate, function or
  // literal switches to items[]. A bare count is a column. DISTINCT directly before FROM or a
  // comma is read as a column name. A table alias turns SelectSimple into Select. Order is
  // accepted as a table name and Orders as an alias.
  check_trees({
      {"SELECT * FROM t", "SelectSimple t *"},
      {"SELECT a, b FROM t", "SelectSimple t cols[a,b]"},
      {"SELECT t.a, b FROM t", "SelectSimple t cols[t.a,b]"},
      {"SELECT a AS x, b FROM t", "SelectSimple t items[col:a AS x, col:b]"},
      {"SELECT COUNT(*) FROM t", "SelectSimple t items[agg:count(*)]"},
      {"SELECT count FROM t", "SelectSimple t cols[count]"},
      {"SELECT count(x), Sum(t.y) AS s FROM t", "SelectSimple t items[agg:count(x), agg:sum(t.y) AS s]"},
      {"SELECT lower(x) AS l FROM t", "SelectSimple t items[scalar:lower(col:x) AS l]"},
      {"SELECT 'a', NULL, 5, 1.5 FROM t",
       "SelectSimple t items[scalar:Text(\"a\"), scalar:Null, scalar:Int(5), scalar:Decimal(1500000)]"},
      {"SELECT CASE WHEN a = 1 THEN 'x' END FROM t",
       "SelectSimple t items[scalar:Case(When (a = Int(1)) Then Text(\"x\"); )]"},
      {"SELECT DISTINCT a FROM t", "SelectSimple t cols[a] distinct"},
      {"SELECT DISTINCT FROM t", "SelectSimple t cols[DISTINCT]"},
      {"SELECT distinct, a FROM t", "SelectSimple t cols[distinct,a]"},
      {"SELECT DISTINCT * FROM t", "SelectSimple t * distinct"},
      {"SELECT * FROM t AS x", "Select t AS x joins=[] *"},
      {"SELECT * FROM t x", "Select t AS x joins=[] *"},
      {"SELECT * FROM order", "SelectSimple order *"},
      {"SELECT * FROM t WHERE a = 1", "SelectSimple t * where=(a = Int(1))"},
      {"SELECT a AS Orders FROM t", "SelectSimple t items[col:a AS Orders]"},
  });
}

// INNER is the default join kind, and OUTER after LEFT is optional. Join aliases may be given with
// or without AS. Qualifiers are case-sensitive, so t and T can be joined without an alias.
TEST(ParseSelect, Joins) {
  check_trees({
      {"SELECT * FROM a JOIN b ON a.id = b.id", "Select a joins=[INNER b ON a.id=b.id] *"},
      {"SELECT * FROM a INNER JOIN b ON a.id = b.id", "Select a joins=[INNER b ON a.id=b.id] *"},
      {"SELECT * FROM a LEFT JOIN b ON a.id = b.id", "Select a joins=[LEFT b ON a.id=b.id] *"},
      {"SELECT * FROM a left outer join b AS c ON id = c.id JOIN d e ON e.x = y",
       "Select a joins=[LEFT b AS c ON id=c.id, INNER d AS e ON e.x=y] *"},
      {"SELECT * FROM t JOIN t AS u ON t.a = u.b", "Select t joins=[INNER t AS u ON t.a=u.b] *"},
      {"SELECT * FROM t JOIN T ON t.a = T.b", "Select t joins=[INNER T ON t.a=T.b] *"},
  });
}

// Clauses must follow the order WHERE, GROUP BY, HAVING, BEFORE, ORDER BY, LIMIT, OFFSET. ASC is
// accepted but prints nothing. HAVING is accepted without GROUP BY.
TEST(ParseSelect, EveryClauseInOrder) {
  check_trees({
      {"SELECT a FROM t GROUP BY a HAVING COUNT(*) > 1 BEFORE 7 ORDER BY a DESC, b LIMIT 10 OFFSET 5",
       "SelectSimple t cols[a] group=[a] having=(agg:count(*) > Int(1)) before=7 order=[a DESC,b] limit=10 "
       "offset=5"},
      {"SELECT a FROM t x WHERE x.a IN (1) GROUP BY x.a, b ORDER BY a ASC",
       "Select t AS x joins=[] cols[a] where=(x.a IN [Int(1)]) group=[x.a,b] order=[a]"},
      {"SELECT * FROM t LIMIT 0", "SelectSimple t * limit=0"},
      {"SELECT * FROM t OFFSET 0", "SelectSimple t *"},
      {"SELECT * FROM t BEFORE 0", "SelectSimple t * before=0"},
      {"SELECT * FROM t HAVING n > 1", "SelectSimple t * having=(col:n > Int(1))"},
  });
}

// ON takes exactly one equality between two identifiers. BEFORE, LIMIT and OFFSET take only
// non-negative integer literals. A reserved word as an alias is quoted as written, `Order`
// included. An unqualified second word cannot serve as a column alias, and a name takes at most
// one dot.
TEST(ParseSelect, Errors) {
  check_errors({
      {"SELECT * FROM t JOIN t ON t.a = t.b", 22, "duplicate table qualifier `t`"},
      {"SELECT * FROM t AS x JOIN u AS x ON x.a = x.b", 32, "duplicate table qualifier `x`"},
      {"SELECT * FROM a RIGHT JOIN b ON a.id = b.id", 17, "unsupported join type `RIGHT`"},
      {"SELECT * FROM a JOIN b ON a.x = b.x full JOIN c ON a.y = c.y", 37, "unsupported join type `FULL`"},
      {"SELECT * FROM a CROSS JOIN b", 17, "unsupported join type `CROSS`"},
      {"SELECT * FROM a natural JOIN b", 17, "unsupported join type `NATURAL`"},
      {"SELECT * FROM a, b", 16, "unexpected token Comma after the statement"},
      {"SELECT * FROM a JOIN b ON a.id = 5", 34, "expected identifier, found Int(5)"},
      {"SELECT * FROM a JOIN b ON a.id = b.id AND a.x = b.x", 39, "unsupported or misplaced SQL construct `AND`"},
      {"SELECT * FROM a JOIN b USING (id)", 24, "expected `on`, found Word(\"USING\")"},
      {"SELECT * FROM a LEFT b", 22, "expected `join`, found Word(\"b\")"},
      {"SELECT * FROM a JOIN b ON a.id < b.id", 32, "expected Eq, found Lt"},
      {"SELECT * FROM t BEFORE 'x'", 24, "BEFORE expects a non-negative integer, found Str(\"x\")"},
      {"SELECT * FROM t BEFORE -1", 24, "BEFORE expects a non-negative integer, found Int(-1)"},
      {"SELECT * FROM t LIMIT -1", 23, "LIMIT expects a non-negative integer, found Int(-1)"},
      {"SELECT * FROM t LIMIT 1.5", 23, "LIMIT expects a non-negative integer, found Dec(1500000)"},
      {"SELECT * FROM t LIMIT", 22, "unexpected end of statement"},
      {"SELECT * FROM t limit 1 offset x", 32, "OFFSET expects a non-negative integer, found Word(\"x\")"},
      {"SELECT a AS select FROM t", 13, "expected an alias name after AS, found keyword `select`"},
      {"SELECT a AS Order FROM t", 13, "expected an alias name after AS, found keyword `Order`"},
      {"SELECT * FROM t AS join", 20, "expected a table alias after AS, found keyword `join`"},
      {"SELECT a AS 5 FROM t", 13, "expected identifier, found Int(5)"},
      {"SELECT a b FROM t", 10, "expected `from`, found Word(\"b\")"},
      {"SELECT a, * FROM t", 11, "expected identifier, found Star"},
      {"SELECT *, a FROM t", 9, "expected `from`, found Comma"},
      {"SELECT", 7, "unexpected end of statement"},
      {"SELECT * FROM", 14, "unexpected end of statement"},
      {"SELECT a FROM t GROUP a", 23, "expected `by`, found Word(\"a\")"},
      {"SELECT a FROM t ORDER a", 23, "expected `by`, found Word(\"a\")"},
      {"SELECT a FROM t ORDER BY a DESC DESC", 33, "unsupported or misplaced SQL construct `DESC`"},
      {"SELECT a.b.c FROM t", 11, "expected `from`, found Dot"},
  });
}

// A clause that appears after a later clause, or a repeat of one, is refused at its keyword as
// misplaced.
TEST(ParseSelect, ClausesOutOfOrderAreRefused) {
  check_errors({
      {"SELECT * FROM t OFFSET 5 LIMIT 10", 26, "unsupported or misplaced SQL construct `LIMIT`"},
      {"SELECT * FROM t LIMIT 1 ORDER BY a", 25, "unsupported or misplaced SQL construct `ORDER`"},
      {"SELECT * FROM t ORDER BY a BEFORE 1", 28, "unsupported or misplaced SQL construct `BEFORE`"},
      {"SELECT * FROM t BEFORE 1 HAVING n > 1", 26, "unsupported or misplaced SQL construct `HAVING`"},
      {"SELECT * FROM t HAVING n > 1 GROUP BY n", 30, "unsupported or misplaced SQL construct `GROUP`"},
      {"SELECT * FROM t GROUP BY n WHERE a = 1", 28, "unsupported or misplaced SQL construct `WHERE`"},
      {"SELECT * FROM t WHERE a = 1 JOIN u ON a = b", 29, "unsupported or misplaced SQL construct `JOIN`"},
      {"SELECT * FROM t LIMIT 1 LIMIT 2", 25, "unsupported or misplaced SQL construct `LIMIT`"},
      {"SELECT * FROM t WHERE a = 1 WHERE b = 2", 29, "unsupported or misplaced SQL construct `WHERE`"},
  });
}

// The exact reserved-word set in both cases, lookalikes that are not reserved, and the aggregate
// label and name lookups.
TEST(ParseSelect, ReservedWordsAndLabels) {
  const char* reserved[] = {
      "if", "is", "in", "by", "as", "or", "on", "set", "key", "not", "asc", "and", "end", "for", "into", "drop",
      "null", "like", "desc", "from", "join", "left", "full", "case", "when", "then", "else", "with", "over",
      "begin", "table", "index", "where", "group", "order", "limit", "inner", "right", "cross", "outer", "check",
      "union", "using", "fetch", "commit", "create", "insert", "update", "delete", "exists", "unique", "having",
      "before", "offset", "select", "values", "except", "window", "primary", "foreign", "between", "natural",
      "default", "qualify", "rollback", "distinct", "intersect", "returning", "recursive", "constraint",
      "references", "transaction"};
  // Pins the list at 72 entries so that a word added to or dropped from the table shows up here.
  EXPECT_EQ(std::size(reserved), 72u);
  for (const char* w : reserved) {
    EXPECT_TRUE(is_reserved_word(w)) << w;
    EXPECT_TRUE(is_reserved_word(ascii_upper(w))) << w;
  }
  // The empty string, a non-ASCII lookalike of "if", explain, and words one letter longer or
  // shorter than reserved ones are all not reserved.
  for (const char* w : {"", "a", "x", "orders", "tables", "count", "sum", "ïf", "explain", "rollbacks", "natura"}) {
    EXPECT_FALSE(is_reserved_word(w)) << w;
  }
  // Without a column the label is just "count", while any column keeps the case it was written in.
  EXPECT_EQ(agg_label(Aggregate{AggFunc::Count, std::nullopt}), "count");
  EXPECT_EQ(agg_label(Aggregate{AggFunc::Sum, "price"}), "sum(price)");
  EXPECT_EQ(agg_label(Aggregate{AggFunc::Count, "t.X"}), "count(t.X)");
  // The label's function name is lower case whatever was written.
  auto st = parse("SELECT AvG(Price) FROM t");
  ASSERT_TRUE(st.ok());
  // The projection is reached through select_fields(), and the first item holds the aggregate.
  const auto& items = st->select_fields()->projection.get_if<Projection::Items>()->items;
  EXPECT_EQ(agg_label(*items[0].expr.get_if<Aggregate>()), "avg(Price)");
  // Name lookup ignores case but requires the whole name, so "counts" and "" find nothing.
  EXPECT_EQ(agg_func("CoUnT"), AggFunc::Count);
  EXPECT_EQ(agg_func("counts"), std::nullopt);
  EXPECT_EQ(agg_func(""), std::nullopt);
}

// ---- Predicates -----------------------------------------------------------------------

TEST(ParsePredicate, PrecedenceAndForms) {
  // AND binds tighter than OR, and chains of either group from the left. Parentheses only group
  // and leave no node of their own. IN keeps duplicate and NULL entries. BETWEEN keeps its bounds
  // as written even when reversed, and its own AND is consumed before a following AND starts a
  // conjunction.
  auto where = [](const std::string& p) { return "SELECT * FROM t WHERE " + p; };
  auto tree = [](const std::string& p) { return "SelectSimple t * where=" + p; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a = 1 OR b = 2 AND c = 3", "Or((a = Int(1)), And((b = Int(2)), (c = Int(3))))"},
      {"a = 1 AND b = 2 OR c = 3", "Or(And((a = Int(1)), (b = Int(2))), (c = Int(3)))"},
      {"a = 1 OR b = 2 OR c = 3", "Or(Or((a = Int(1)), (b = Int(2))), (c = Int(3)))"},
      {"a = 1 and b = 2 and c = 3", "And(And((a = Int(1)), (b = Int(2))), (c = Int(3)))"},
      {"(a = 1 OR b = 2) AND c = 3", "And(Or((a = Int(1)), (b = Int(2))), (c = Int(3)))"},
      {"((a = 1))", "(a = Int(1))"},
      {"a <> 1 AND a != 2 AND a < 3 AND a <= 4 AND a > 5 AND a >= 6",
       "And(And(And(And(And((a <> Int(1)), (a <> Int(2))), (a < Int(3))), (a <= Int(4))), (a > Int(5))), "
       "(a >= Int(6)))"},
      {"t.a LIKE 'x%'", "(t.a LIKE Text(\"x%\"))"},
      {"a NOT LIKE 'x'", "(a NOT LIKE Text(\"x\"))"},
      {"x IN (1, 2, 1, NULL)", "(x IN [Int(1), Int(2), Int(1), Null])"},
      {"x NOT IN (1)", "(x NOT IN [Int(1)])"},
      {"x BETWEEN 5 AND 1", "(x BETWEEN Int(5) AND Int(1))"},
      {"x not between 1 and 5 and y = 2", "And((x NOT BETWEEN Int(1) AND Int(5)), (y = Int(2)))"},
      {"x IS NULL", "(x IS NULL)"},
      {"x is not null", "(x IS NOT NULL)"},
      {"x = NULL", "(x = Null)"},
      {"x = -1.25", "(x = Decimal(-1250000))"},
  };
  // Each case is wrapped into a full SELECT and compared against the whole dump.
  for (const auto& [p, want] : cases) EXPECT_EQ(parsed(where(p)), tree(want)) << p;
}

TEST(ParsePredicate, Errors) {
  auto where = [](const std::string& p) { return "SELECT * FROM t WHERE " + p; };
  // The 22-character prefix "SELECT * FROM t WHERE " puts the predicate's first character at
  // column 23. For "x = y", the y at predicate column 5 is therefore expected at 23 + 5 - 1 = 27.
  const std::size_t base = 23;  // column of the first predicate character
  // NOT is not a prefix operator here. The left side must be a column and the right side a
  // literal, and a function call ends the column name at its parenthesis.
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"x NOT = 1", 7, "expected IN, BETWEEN, or LIKE after NOT"},
      {"x NOT", 6, "expected IN, BETWEEN, or LIKE after NOT"},
      {"NOT x = 1", 5, "expected a comparison operator, found Word(\"x\")"},
      {"1 = x", 1, "expected identifier, found Int(1)"},
      {"x = y", 5, "expected a value, found Word(\"y\")"},
      {"x = TRUE", 5, "expected a value, found Word(\"TRUE\")"},
      {"x 5", 3, "expected a comparison operator, found Int(5)"},
      {"x", 2, "unexpected end of statement"},
      {"x IN ()", 7, "expected a value, found RParen"},
      {"x IN (1 2)", 9, "expected `,` or `)`, found Int(2)"},
      {"x IN (1,", 9, "unexpected end of statement"},
      {"x IN 1", 6, "expected LParen, found Int(1)"},
      {"x IS 5", 6, "expected `null`, found Int(5)"},
      {"x BETWEEN 1 OR 5", 13, "expected `and`, found Word(\"OR\")"},
      {"(x = 1", 7, "unexpected end of statement"},
      {"(x = 1 OR y = 2", 16, "unexpected end of statement"},
      {"x = 1 AND", 10, "unexpected end of statement"},
      {"lower(x) = 'a'", 6, "expected a comparison operator, found LParen"},
  };
  for (const auto& [p, col, msg] : cases) {
    std::string sql = where(p);
    EXPECT_EQ(parsed(sql), at(sql, base + col - 1, msg)) << p;
  }
}

// Checks the node limit on long AND and OR chains, in SELECT, DELETE and UPDATE.
TEST(ParsePredicate, NodeLimitOnChains) {
  // 128 comparisons joined by AND are 255 nodes; a 129th fails at its first token.
  std::string ok = "SELECT * FROM t WHERE " + chain(128, "AND");
  ASSERT_TRUE(parse(ok).ok());
  std::string bad = ok + " AND zz = 1";
  // bad.size() - 5 is the column of the first z. The connective AND is the 256th node and still
  // accepted, and the comparison after it is the 257th.
  EXPECT_EQ(parsed(bad), at(bad, bad.size() - 5, "predicate complexity exceeds the 256-node limit"));
  std::string ok_or = "DELETE FROM t WHERE " + chain(128, "OR");
  ASSERT_TRUE(parse(ok_or).ok());
  std::string bad_or = ok_or + " OR (x = 1)";
  // The caret lands on x inside the parentheses, not on the parenthesis, because grouping adds no
  // node.
  EXPECT_EQ(parsed(bad_or), at(bad_or, bad_or.size() - 5, "predicate complexity exceeds the 256-node limit"));
  // Parentheses, IN lists and BETWEEN's AND do not count.
  std::string in_list = "x IN (0";
  for (int i = 1; i < 500; ++i) in_list += ", " + std::to_string(i);
  in_list += ")";
  // 127 comparisons make 253 nodes, the AND makes 254 and the IN makes 255. The 500-entry list and
  // the three parentheses add nothing.
  std::string wrapped = "SELECT * FROM t WHERE (((" + chain(127, "AND") + "))) AND (" + in_list + ")";
  ASSERT_TRUE(parse(wrapped).ok()) << parsed(wrapped).substr(0, 200);
  // With 253 chain nodes, the OR and the BETWEEN make 255. One more OR and comparison reach 257
  // and are refused.
  std::string between = "UPDATE t SET a = 1 WHERE " + chain(127, "OR") + " OR b BETWEEN 1 AND 2";
  ASSERT_TRUE(parse(between).ok());
  ASSERT_FALSE(parse(between + " OR c = 1").ok());
}

TEST(ParsePredicate, NodeLimitIsSharedAcrossClauses) {
  // WHERE (99 nodes) and HAVING (157 nodes) together reach 256; a further OR
  // is the 257th node and the error points at the OR itself.
  std::string w = "SELECT a FROM t WHERE " + chain(50, "AND", "w");  // 99 nodes
  std::string h = " HAVING " + chain(79, "AND", "h");                // 157 nodes -> 256 total
  // GROUP BY contributes no predicate nodes, so WHERE and HAVING alone make up the 256.
  std::string ok = w + " GROUP BY a" + h;
  ASSERT_TRUE(parse(ok).ok()) << parsed(ok).substr(0, 120);
  std::string bad = ok + " OR z > 1";
  // bad.size() - 7 is the column of the O in the appended OR.
  EXPECT_EQ(parsed(bad), at(bad, bad.size() - 7, "predicate complexity exceeds the 256-node limit"));

  // CASE WHEN conditions count towards the same limit as WHERE.
  std::string with_case = "SELECT CASE WHEN " + chain(60, "AND", "k") + " THEN 1 END AS c FROM t WHERE " +
                          chain(69, "AND", "w");  // 119 + 137 = 256
  ASSERT_TRUE(parse(with_case).ok());
  // One more AND and comparison push the shared total past 256.
  ASSERT_FALSE(parse(with_case + " AND v = 1").ok());

  // Every CHECK of one CREATE TABLE shares the count too.
  std::string create_full = "CREATE TABLE t (a CHECK (" + chain(64, "AND", "a") + "), CHECK (" +
                            chain(65, "OR", "b") + "))";  // 127 + 129 = 256
  // Both CHECKs together use exactly 256 nodes.
  ASSERT_TRUE(parse(create_full).ok());
  std::string create_over = "CREATE TABLE t (a CHECK (" + chain(64, "AND", "a") + "), CHECK (" +
                            chain(65, "OR", "b") + "), CHECK (c = 1))";
  auto r = parse(create_over);
  ASSERT_FALSE(r.ok());
  // Compares only the 47-character message prefix, because the quoted line is long.
  EXPECT_EQ(r.error().text().substr(0, 47), "predicate complexity exceeds the 256-node limit");
}

// ---- HAVING ---------------------------------------------------------------------------

TEST(ParseHaving, FormsAndErrors) {
  // HAVING compares only columns or aggregates, with comparison operators and AND, OR and
  // parentheses. LIKE, IN, IS and functions are refused.
  auto having = [](const std::string& h) { return "SELECT a FROM t GROUP BY a HAVING " + h; };
  auto tree = [](const std::string& h) { return "SelectSimple t cols[a] group=[a] having=" + h; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"COUNT(*) > 1", "(agg:count(*) > Int(1))"},
      {"count > 1", "(col:count > Int(1))"},
      {"sum(t.x) <= 2.5 OR a <> 'x' AND max(b) = NULL",
       "Or((agg:sum(t.x) <= Decimal(2500000)), And((col:a <> Text(\"x\")), (agg:max(b) = Null)))"},
      {"(min(a) < 1 OR a = 2) AND avg(c) >= 0", "And(Or((agg:min(a) < Int(1)), (col:a = Int(2))), (agg:avg(c) >= Int(0)))"},
  };
  for (const auto& [h, want] : cases) EXPECT_EQ(parsed(having(h)), tree(want)) << h;

  // "SELECT a FROM t GROUP BY a HAVING " is 34 characters, so the HAVING text begins at column 35.
  const std::size_t base = 35;
  const std::vector<std::tuple<std::string, std::size_t, std::string>> errors = {
      {"a LIKE 'x'", 3, "expected a comparison operator, found Word(\"LIKE\")"},
      {"a IN (1)", 3, "expected a comparison operator, found Word(\"IN\")"},
      {"a IS NULL", 3, "expected a comparison operator, found Word(\"IS\")"},
      {"COUNT(*) > b", 12, "expected a value, found Word(\"b\")"},
      {"SUM(*) > 1", 1, "only COUNT(*) may use `*`; SUM/MIN/MAX need a column"},
      {"lower(a) = 1", 6, "expected a comparison operator, found LParen"},
      {"count(distinct a) > 1", 16, "expected RParen, found Word(\"a\")"},
  };
  for (const auto& [h, col, msg] : errors) {
    std::string sql = having(h);
    EXPECT_EQ(parsed(sql), at(sql, base + col - 1, msg)) << h;
  }
}

// ---- Scalar expressions and aggregates ---------------------------------------------------

TEST(ParseScalar, FunctionsCaseAndAggregates) {
  // Scalar function names dump in lower case however they were written. CASE conditions may use
  // any predicate form, and results may be functions, columns or literals. Aggregates and scalar
  // items can share one projection.
  auto item = [](const std::string& e) { return "SELECT " + e + " FROM t"; };
  auto tree = [](const std::string& e) { return "SelectSimple t items[" + e + "]"; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LOWER(a)", "scalar:lower(col:a)"},
      {"upper(lower(t.a))", "scalar:upper(lower(col:t.a))"},
      {"Coalesce(a, b, 'x', NULL)", "scalar:coalesce(col:a, col:b, Text(\"x\"), Null)"},
      {"nullif(a, 0)", "scalar:nullif(col:a, Int(0))"},
      {"trim(a), length(b), abs(c)", "scalar:trim(col:a), scalar:length(col:b), scalar:abs(col:c)"},
      {"CASE WHEN a = 1 THEN 'one' WHEN a IN (2, 3) THEN lower(b) ELSE c END AS k",
       "scalar:Case(When (a = Int(1)) Then Text(\"one\"); When (a IN [Int(2), Int(3)]) Then lower(col:b); "
       "Else col:c) AS k"},
      {"coalesce(CASE WHEN a IS NULL THEN 0 END, 1)",
       "scalar:coalesce(Case(When (a IS NULL) Then Int(0); ), Int(1))"},
      {"COUNT(*), count(x), MIN(t.x), max(y), AvG(z), sum(w)",
       "agg:count(*), agg:count(x), agg:min(t.x), agg:max(y), agg:avg(z), agg:sum(w)"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(parsed(item(e)), tree(want)) << e;
}

TEST(ParseScalar, Errors) {
  // "SELECT " is seven characters, so the item starts at column 8.
  const std::size_t base = 8;  // column of the first item character
  // Arity messages quote the function name as written. An aggregate or a qualified name is not
  // accepted as a scalar function. A CASE missing its END runs on until FROM. Arithmetic inside
  // count is a lexer refusal at `+`.
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"lower(a, b)", 1, "lower expects exactly one argument"},
      {"LOWER()", 1, "LOWER expects exactly one argument"},
      {"COALESCE()", 1, "COALESCE expects at least one argument"},
      {"NULLIF(a)", 1, "NULLIF expects exactly two arguments"},
      {"nullif(a, b, c)", 1, "nullif expects exactly two arguments"},
      {"foo(a)", 1, "unsupported scalar function `foo`"},
      {"upper(count(a))", 7, "unsupported scalar function `count`"},
      {"upper(t.lower(a))", 7, "unsupported scalar function `t.lower`"},
      {"CASE ELSE 1 END", 1, "CASE requires at least one WHEN branch"},
      {"CASE END", 1, "CASE requires at least one WHEN branch"},
      {"upper(CASE)", 7, "CASE requires at least one WHEN branch"},
      {"CASE WHEN a = 1 'x' END", 17, "expected `then`, found Str(\"x\")"},
      {"CASE WHEN a = 1 THEN 'x'", 26, "expected `end`, found Word(\"FROM\")"},
      {"CASE WHEN a = 1 THEN 'x' ELSE 'y' FROM", 35, "expected `end`, found Word(\"FROM\")"},
      {"SUM(*)", 1, "only COUNT(*) may use `*`; SUM/MIN/MAX need a column"},
      {"avg(*)", 1, "only COUNT(*) may use `*`; SUM/MIN/MAX need a column"},
      {"count(a + 1)", 9, "unexpected character `+`"},
      {"count(1)", 7, "expected identifier, found Int(1)"},
      {"lower(a b)", 9, "expected RParen, found Word(\"b\")"},
  };
  for (const auto& [e, col, msg] : cases) {
    std::string sql = "SELECT " + e + " FROM t";
    EXPECT_EQ(parsed(sql), at(sql, base + col - 1, msg)) << e;
  }
}

TEST(ParseScalar, DepthLimits) {
  // 64 CASE expressions nested through THEN parse; a 65th is refused at its
  // innermost result.
  auto nested_case = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "CASE WHEN a = 1 THEN ";
    s += "'x'";
    for (int i = 0; i < n; ++i) s += " END";
    return "SELECT " + s + " FROM t";
  };
  ASSERT_TRUE(parse(nested_case(64)).ok());
  std::string bad = nested_case(65);
  // Turns the 0-based index of 'x' into its 1-based column, since the refusal is reported at the
  // innermost result.
  std::size_t col = bad.find("'x'") + 1;
  EXPECT_EQ(parsed(bad), at(bad, col, "scalar expression nesting exceeds the 64-level limit"));
  // Nested through ELSE: the 65th CASE sits at depth 64 and its first result
  // is the first expression at depth 65.
  std::string via_else = "SELECT ";
  for (int i = 0; i < 65; ++i) via_else += "CASE WHEN a = 1 THEN 1 ELSE ";
  via_else += "2";
  for (int i = 0; i < 65; ++i) via_else += " END";
  via_else += " FROM t";
  // rfind finds the 0-based index of the last "THEN 1". Adding 6 gives the 1-based column of its
  // "1", which is the first result of the 65th CASE.
  EXPECT_EQ(parsed(via_else), at(via_else, via_else.rfind("THEN 1") + 6,
                                 "scalar expression nesting exceeds the 64-level limit"));

  // Nested function calls meet the parenthesis limit of the lexer first.
  auto nested_calls = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "lower(";
    s += "a";
    for (int i = 0; i < n; ++i) s += ")";
    return "SELECT " + s + " FROM t";
  };
  ASSERT_TRUE(parse(nested_calls(64)).ok());
  std::string deep = nested_calls(65);
  // "SELECT " takes 7 characters and 64 "lower(" take 6 each. The 65th call's parenthesis is
  // therefore at column 8 + 384 + 5, where the lexer refuses it with its own message.
  EXPECT_EQ(parsed(deep), at(deep, 8 + 64 * 6 + 5, "SQL expression nesting exceeds the 64-level limit"));
}

TEST(Parse, ErrorsOnLaterLinesAndAfterMultiByteText) {
  EXPECT_EQ(parsed("SELECT *\nFROM t\nWHERE a = 'ü' AND b ="),
            "ERR:unexpected end of statement (line 3, column 22)\n  WHERE a = 'ü' AND b =\n" + std::string(23, ' ') +
                "^");
  // A carriage return stays part of the quoted line.
  EXPECT_EQ(parsed("SELECT '日本' x\r\nFROM t"),
            "ERR:expected `from`, found Word(\"x\") (line 1, column 13)\n  SELECT '日本' x\r\n" + std::string(14, ' ') +
                "^");
}

}  // namespace
}  // namespace qo::query

namespace qo::query {
namespace {

// Every cut and every single-byte change of valid statements either parses
// or fails with a positioned Query error; nothing else escapes the parser.
TEST(Parse, DamagedStatementsFailCleanly) {
  // Valid statements that together touch most of the grammar, including the smallest 64-bit
  // integer literal and non-ASCII text.
  const std::vector<std::string> corpus = {
      "SELECT DISTINCT u.name AS n, COUNT(*), lower(x) FROM users u LEFT JOIN orders o ON u.id = o.uid "
      "WHERE (a = 1 OR b IN (1, 'x', NULL)) AND c NOT BETWEEN -1.5 AND 2 AND d IS NOT NULL "
      "GROUP BY u.name HAVING count(*) > 1 BEFORE 3 ORDER BY n DESC LIMIT 5 OFFSET 1;",
      "CREATE TABLE IF NOT EXISTS t (id INT PRIMARY KEY, s VARCHAR(10) DEFAULT ('x') CHECK (s LIKE 'a%'), "
      "CHECK (id > 0 OR s = 'é'))",
      "INSERT INTO t (a, b) VALUES (1, DEFAULT), (-9223372036854775808, 'it''s')",
      "SELECT CASE WHEN a = 1 THEN coalesce(b, 'z') ELSE nullif(c, 0) END FROM t",
      "UPDATE t SET a = DEFAULT WHERE b <> 2",
      "EXPLAIN SELECT * FROM t x",
  };
  const char replacements[] = {'(', ')', '\'', ',', '.', '-', '!', '<', ' ', 'x', '1', '\n', '\x80'};
  std::size_t failures = 0;
  // Any refusal must be a Query error with a position and a caret at the very end. An ASSERT here
  // ends only this lambda call, so the loops go on with the next variant.
  auto check = [&](const std::string& sql) {
    auto r = parse(sql);
    if (r.ok()) return;
    ++failures;
    ASSERT_EQ(r.error().kind(), QoError::Kind::Query) << sql;
    const std::string& text = r.error().text();
    ASSERT_NE(text.find(" (line "), std::string::npos) << sql;
    ASSERT_EQ(text.back(), '^') << sql;
  };
  for (const auto& base : corpus) {
    // Tries every prefix, from the empty string to the full statement.
    for (std::size_t cut = 0; cut <= base.size(); ++cut) check(base.substr(0, cut));
    // At each position, tries every replacement character and also a deletion of that character.
    for (std::size_t i = 0; i < base.size(); ++i) {
      for (char r : replacements) {
        std::string s = base;
        s[i] = r;
        check(s);
      }
      check(base.substr(0, i) + base.substr(i + 1));
    }
  }
  // Requires that more than a thousand variants failed, so the run actually went through the
  // refusal paths rather than parsing almost everything.
  EXPECT_GT(failures, 1000u);
}

}  // namespace
}  // namespace qo::query
