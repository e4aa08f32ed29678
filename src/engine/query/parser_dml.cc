// INSERT, UPDATE and DELETE. An INSERT keeps plain literal rows until a
// target-column list or a DEFAULT cell requires the general form; UPDATE
// sets one column; UPDATE and DELETE always carry a WHERE predicate.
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

// Reads the separator after a list element: true after a comma, false after
// the closing parenthesis; any other token is refused where it stands.
Result<bool> list_separator(Cursor& c) {
  std::size_t at = c.current_position();
  QO_ASSIGN(const Tok* t, c.next());
  if (t->is(Tok::Kind::Comma)) return true;
  if (t->is(Tok::Kind::RParen)) return false;
  return c.err_at(at, with_debug("expected `,` or `)`, found ", *t));
}

// Names seen in a target-column list, compared byte for byte. Short lists
// are scanned; long ones switch to a hash set.
class SeenNames {
 public:
  bool insert(const std::string& name) {
    if (set_.empty()) {
      for (const auto& n : list_) {
        if (n == name) return false;
      }
      list_.push_back(name);
      if (list_.size() > 16) set_.insert(list_.begin(), list_.end());
      return true;
    }
    return set_.insert(name).second;
  }

 private:
  std::vector<std::string> list_;
  std::unordered_set<std::string> set_;
};

std::vector<InsertValue> to_cells(std::vector<Value>&& row) {
  std::vector<InsertValue> cells;
  cells.reserve(row.size());
  for (auto& v : row) cells.emplace_back(std::move(v));
  return cells;
}

}  // namespace

Result<Statement> parse_insert(Cursor& c) {
  QO_TRY(c.keyword("into"));
  QO_ASSIGN(std::string table, c.ident());

  std::optional<std::vector<std::string>> columns;
  if (peek_is(c, Tok::Kind::LParen)) {
    ++c.pos;
    columns.emplace();
    SeenNames seen;
    bool more = true;
    while (more) {
      std::size_t at = c.current_position();
      QO_ASSIGN(std::string name, c.ident());
      if (!seen.insert(name)) return c.err_at(at, quoted("duplicate INSERT target column `", name));
      columns->push_back(std::move(name));
      QO_ASSIGN(more, list_separator(c));
    }
  }

  if (peek_kw(c, "default")) {
    std::size_t at = c.current_position();
    ++c.pos;
    QO_TRY(c.keyword("values"));
    if (columns.has_value()) return c.err_at(at, "DEFAULT VALUES cannot include a target-column list");
    Statement::InsertWithColumns s;
    s.table = std::move(table);
    s.columns.emplace();
    s.rows.emplace_back();
    return s;
  }

  QO_TRY(c.keyword("values"));
  // Rows stay plain Values until a column list or a DEFAULT cell asks for
  // InsertValue cells.
  bool general = columns.has_value();
  std::vector<std::vector<Value>> plain;
  std::vector<std::vector<InsertValue>> cells;
  while (true) {
    QO_TRY(c.expect(Tok::Kind::LParen));
    std::vector<Value> row;
    std::vector<InsertValue> cell_row;
    bool more = true;
    while (more) {
      if (peek_kw(c, "default")) {
        ++c.pos;
        if (!general) {
          general = true;
          cells.reserve(plain.size() + 1);
          for (auto& r : plain) cells.push_back(to_cells(std::move(r)));
          plain.clear();
          cell_row = to_cells(std::move(row));
          row.clear();
        }
        cell_row.emplace_back(InsertValue::Default{});
      } else {
        QO_ASSIGN(Value v, c.value());
        if (general) {
          cell_row.emplace_back(std::move(v));
        } else {
          row.push_back(std::move(v));
        }
      }
      QO_ASSIGN(more, list_separator(c));
    }
    if (general) {
      cells.push_back(std::move(cell_row));
    } else {
      plain.push_back(std::move(row));
    }
    if (!peek_is(c, Tok::Kind::Comma)) break;
    ++c.pos;
  }

  if (general) {
    return Statement::InsertWithColumns{std::move(table), std::move(columns), std::move(cells)};
  }
  if (plain.size() == 1) return Statement::Insert{std::move(table), std::move(plain.front())};
  return Statement::InsertMany{std::move(table), std::move(plain)};
}

Result<Statement> parse_update(Cursor& c) {
  QO_ASSIGN(std::string table, c.ident());
  QO_TRY(c.keyword("set"));
  QO_ASSIGN(std::string column, c.ident());
  QO_TRY(c.expect(Tok::Kind::Eq));
  bool to_default = false;
  Value value;
  if (peek_kw(c, "default")) {
    ++c.pos;
    to_default = true;
  } else {
    QO_ASSIGN(value, c.value());
  }
  QO_TRY(c.keyword("where"));
  QO_ASSIGN(Predicate where, parse_predicate(c));
  if (to_default) return Statement::UpdateDefault{std::move(table), std::move(column), std::move(where)};
  return Statement::Update{std::move(table), std::move(column), std::move(value), std::move(where)};
}

Result<Statement> parse_delete(Cursor& c) {
  QO_TRY(c.keyword("from"));
  QO_ASSIGN(std::string table, c.ident());
  QO_TRY(c.keyword("where"));
  QO_ASSIGN(Predicate where, parse_predicate(c));
  return Statement::Delete{std::move(table), std::move(where)};
}

}  // namespace qo::query
