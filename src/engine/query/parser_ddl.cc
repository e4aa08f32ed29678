// CREATE TABLE and CREATE INDEX. Declared types are read and dropped; the
// plain forms are chosen only when no column declares a type or a DEFAULT
// and no CHECK appears, otherwise the schema form keeps every definition.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/query/parser.h"
#include "engine/query/parser_internal.h"

namespace qo::query {

using detail::peek_is;
using detail::quoted;
using detail::with_debug;

namespace {

// Reads the rest of CREATE [UNIQUE] INDEX: ON, the table, and exactly one column in parentheses; a
// second column fails at its comma. `unique` comes from parse_create, which has already consumed
// INDEX or UNIQUE INDEX.
Result<Statement> parse_create_index(Cursor& c, bool unique) {
  QO_TRY(c.keyword("on"));
  QO_ASSIGN(std::string table, c.ident());
  QO_TRY(c.expect(Tok::Kind::LParen));
  QO_ASSIGN(std::string column, c.ident());
  QO_TRY(c.expect(Tok::Kind::RParen));
  return Statement::CreateIndex{std::move(table), std::move(column), unique};
}

// State carried across the elements of one CREATE TABLE.
struct TableBody {
  std::vector<ColumnDefinition> columns;
  // Used only to refuse a second declaration of a name; the column order is kept by `columns`.
  std::unordered_set<std::string> names;  // exact, byte for byte
  // Collects every CHECK of the statement, whether it is written after a column or as its own
  // element, so a column-level CHECK is not tied to its column.
  std::vector<Predicate> checks;
  // Set by any declared type, DEFAULT or CHECK; once true, parse_create_table returns
  // CreateTableWithSchema instead of a plain form.
  bool schema_form = false;
};

Status parse_column_definition(Cursor& c, TableBody& body) {
  // Taken before the name is read, so a duplicate is reported at the name itself.
  std::size_t name_pos = c.current_position();
  QO_ASSIGN(std::string name, c.ident());
  if (!body.names.insert(name).second) {
    return c.err_at(name_pos, quoted("duplicate column declaration `", name));
  }
  QO_ASSIGN(bool typed, consume_declared_type(c));
  if (typed) body.schema_form = true;

  ColumnDefinition def;
  def.name = std::move(name);
  bool primary_key = false;
  // Reads constraint words in any order until a token that is not one of them. UNIQUE and NOT NULL
  // may repeat without error; a second PRIMARY KEY or DEFAULT is refused. The word that ends the
  // loop is left for parse_create_table to refuse.
  while (const Tok* t = c.peek()) {
    if (!t->is_word()) break;
    if (t->is_word_ci("primary")) {
      std::size_t at = c.current_position();
      ++c.pos;
      // KEY is required before the duplicate test, so "PRIMARY PRIMARY" fails on the missing KEY
      // rather than as a duplicate.
      QO_TRY(c.keyword("key"));
      if (primary_key) return c.err_at(at, "duplicate PRIMARY KEY constraint");
      primary_key = true;
      // PRIMARY KEY sets both flags, so in the plain form the column appears in both the unique
      // and the not-null lists.
      def.unique = true;
      def.not_null = true;
    } else if (t->is_word_ci("unique")) {
      ++c.pos;
      def.unique = true;
    } else if (t->is_word_ci("not")) {
      ++c.pos;
      QO_TRY(c.keyword("null"));
      def.not_null = true;
    } else if (t->is_word_ci("default")) {
      std::size_t at = c.current_position();
      ++c.pos;
      if (def.default_value.has_value()) return c.err_at(at, "duplicate DEFAULT constraint");
      QO_ASSIGN(Value v, parse_default_literal(c));
      def.default_value = std::move(v);
      body.schema_form = true;
    } else if (t->is_word_ci("check")) {
      // parse_check_constraint consumes CHECK itself, so the cursor is not advanced here.
      QO_ASSIGN(Predicate p, parse_check_constraint(c));
      body.checks.push_back(std::move(p));
      body.schema_form = true;
    } else {
      break;
    }
  }
  body.columns.push_back(std::move(def));
  return ok_status();
}

Result<Statement> parse_create_table(Cursor& c) {
  bool if_not_exists = false;
  if (peek_kw(c, "if")) {
    ++c.pos;
    QO_TRY(c.keyword("not"));
    QO_TRY(c.keyword("exists"));
    if_not_exists = true;
  }
  QO_ASSIGN(std::string table, c.ident());
  QO_TRY(c.expect(Tok::Kind::LParen));

  TableBody body;
  while (true) {
    const Tok* t = c.peek();
    // Table-level constraints other than CHECK are refused where they start; UNIQUE and PRIMARY
    // after a column name are handled by parse_column_definition instead.
    if (t != nullptr && (t->is_word_ci("foreign") || t->is_word_ci("constraint") || t->is_word_ci("unique") ||
                         t->is_word_ci("primary"))) {
      return c.err_at(c.current_position(), quoted("unsupported table constraint `", ascii_upper(t->text())));
    }
    if (t != nullptr && t->is_word_ci("check")) {
      QO_ASSIGN(Predicate p, parse_check_constraint(c));
      body.checks.push_back(std::move(p));
      body.schema_form = true;
    } else {
      QO_TRY(parse_column_definition(c, body));
    }

    const Tok* after = c.peek();
    // parse_column_definition stops at the first word it does not know, e.g. REFERENCES in "id int
    // references t"; a word here was therefore not understood, so it is named instead of being
    // reported as a missing separator.
    if (after != nullptr && after->is_word()) {
      return c.err_at(c.current_position(),
                      quoted("unsupported column constraint or type modifier `", ascii_upper(after->text())));
    }
    std::size_t at = c.current_position();
    QO_ASSIGN(const Tok* sep, c.next());
    if (sep->is(Tok::Kind::Comma)) continue;
    if (sep->is(Tok::Kind::RParen)) break;
    return c.err_at(at, with_debug("expected `,` or `)`, found ", *sep));
  }

  if (body.schema_form) {
    return Statement::CreateTableWithSchema{std::move(table), std::move(body.columns), std::move(body.checks),
                                            if_not_exists};
  }
  // Example: "CREATE TABLE t (id PRIMARY KEY, name NOT NULL)" gives columns [id, name],
  // unique_columns [id] and not_null_columns [id, name]; writing "name text" would set schema_form
  // and keep the full definitions.
  CreateTableFields f;
  f.table = std::move(table);
  f.columns.reserve(body.columns.size());
  for (auto& def : body.columns) {
    if (def.unique) f.unique_columns.push_back(def.name);
    if (def.not_null) f.not_null_columns.push_back(def.name);
    f.columns.push_back(std::move(def.name));
  }
  if (if_not_exists) {
    Statement::CreateTableIfNotExists s;
    // Assigns through the CreateTableFields base, moving all fields into the statement at once.
    static_cast<CreateTableFields&>(s) = std::move(f);
    return s;
  }
  Statement::CreateTable s;
  static_cast<CreateTableFields&>(s) = std::move(f);
  return s;
}

}  // namespace

Result<Statement> parse_create(Cursor& c) {
  // Taken before the word after CREATE is consumed, so the fallback error points at that word.
  std::size_t at = c.current_position();
  QO_ASSIGN(const Tok* t, c.next());
  if (t->is_word_ci("table")) return parse_create_table(c);
  if (t->is_word_ci("index")) return parse_create_index(c, false);
  if (t->is_word_ci("unique")) {
    QO_TRY(c.keyword("index"));
    return parse_create_index(c, true);
  }
  return c.err_at(at, with_debug("expected TABLE or INDEX after CREATE, found ", *t));
}

Result<bool> consume_declared_type(Cursor& c) {
  const Tok* t = c.peek();
  // No word, as in "a," or "a)", means no type. Constraint words also mean no type and consume
  // nothing, so "a NOT NULL" keeps NOT for the constraint loop; any other word is taken as the
  // type name.
  if (t == nullptr || !t->is_word()) return false;
  if (t->is_word_ci("not") || t->is_word_ci("check") || t->is_word_ci("unique") || t->is_word_ci("primary") ||
      t->is_word_ci("default")) {
    return false;
  }
  ++c.pos;  // the type name
  // NATIONAL [CHARACTER [VARYING]], CHARACTER [VARYING] and DOUBLE [PRECISION] are consumed whole,
  // so their trailing words are not read as constraints.
  if (t->is_word_ci("national")) {
    if (peek_kw(c, "character")) {
      ++c.pos;
      if (peek_kw(c, "varying")) ++c.pos;
    }
  } else if (t->is_word_ci("character")) {
    if (peek_kw(c, "varying")) ++c.pos;
  } else if (t->is_word_ci("double")) {
    if (peek_kw(c, "precision")) ++c.pos;
  }

  // Optional size and scale, e.g. "decimal(10, 2)": 10 must be an integer of at least 1 and 2 one
  // of at least 0; "varchar(0)" fails at the 0. Both values are checked and then dropped.
  if (peek_is(c, Tok::Kind::LParen)) {
    ++c.pos;
    std::size_t at = c.current_position();
    QO_ASSIGN(const Tok* size, c.next());
    if (!size->is(Tok::Kind::Int) || size->int_value() < 1) {
      return c.err_at(at, with_debug("type size expects a positive integer, found ", *size));
    }
    if (peek_is(c, Tok::Kind::Comma)) {
      ++c.pos;
      std::size_t sat = c.current_position();
      QO_ASSIGN(const Tok* scale, c.next());
      if (!scale->is(Tok::Kind::Int) || scale->int_value() < 0) {
        return c.err_at(sat, with_debug("type scale expects a non-negative integer, found ", *scale));
      }
    }
    QO_TRY(c.expect(Tok::Kind::RParen));
  }
  return true;
}

Result<Value> parse_default_literal(Cursor& c) {
  bool parenthesised = false;
  // One optional parenthesis around the literal, as in "DEFAULT (5)"; the closing one is required
  // only when the opening one was read.
  if (peek_is(c, Tok::Kind::LParen)) {
    ++c.pos;
    parenthesised = true;
  }
  const Tok* t = c.peek();
  // The token kind is checked before c.value() so any other token is refused with this message;
  // NULL is matched as a word, not a literal token.
  bool literal = t != nullptr && (t->is(Tok::Kind::Str) || t->is(Tok::Kind::Int) || t->is(Tok::Kind::Dec) ||
                                  t->is_word_ci("null"));
  if (!literal) {
    return c.err_at(c.current_position(), "DEFAULT supports only NULL, integer, decimal, and text literals");
  }
  QO_ASSIGN(Value v, c.value());
  if (parenthesised) QO_TRY(c.expect(Tok::Kind::RParen));
  return v;
}

Result<Predicate> parse_check_constraint(Cursor& c) {
  // Consumes CHECK itself, which lets both the column loop and the table-element loop call it
  // while still on the CHECK word.
  QO_TRY(c.keyword("check"));
  QO_TRY(c.expect(Tok::Kind::LParen));
  QO_ASSIGN(Predicate p, parse_predicate(c));
  QO_TRY(c.expect(Tok::Kind::RParen));
  return p;
}

}  // namespace qo::query
