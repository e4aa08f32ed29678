#include "migrate/import_sql.h"

#include <array>
#include <cstddef>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "db/exec/execute.h"
#include "engine/query/lexer.h"
#include "engine/query/parser.h"
#include "migrate/text.h"

namespace qo::migrate {

namespace {

using text::Char;
using text::decode_at;
using text::starts_with;
using text::trim;

// ---- the CREATE TABLE rewrite ----

constexpr std::string_view kCreateTable = "CREATE TABLE";

// Hands at(i, c, depth) each parenthesis and comma of s from `from` on that
// stands outside single-quoted strings, with the parenthesis depth before
// it (a "(" opens a level after the call, a ")" closes one after it); stops
// at the first call that returns true.
template <class At>
void each_structural(std::string_view s, std::size_t from, At&& at) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'') {
      in_string = !in_string;
      continue;
    }
    if (in_string || (c != '(' && c != ')' && c != ',')) continue;
    if (at(i, c, depth)) return;
    if (c == '(') ++depth;
    if (c == ')') --depth;
  }
}

// Splits a column list at commas at depth 0, outside single-quoted strings.
std::vector<std::string_view> split_columns(std::string_view cols) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  each_structural(cols, 0, [&](std::size_t i, char c, int depth) {
    if (c == ',' && depth == 0) {
      pieces.push_back(cols.substr(start, i - start));
      start = i + 1;
    }
    return false;
  });
  std::string_view last = cols.substr(start);
  if (!trim(last).empty()) pieces.push_back(last);
  return pieces;
}

// The column name a piece of the list declares, or empty when it declares none.
std::string_view column_name(std::string_view piece) {
  const std::string_view p = trim(piece);
  const std::string upper = ascii_upper(p.substr(0, 16));
  static constexpr std::array<std::string_view, 6> kTableConstraints = {
      "PRIMARY KEY", "FOREIGN KEY", "UNIQUE", "CHECK", "CONSTRAINT", "KEY "};
  for (std::string_view k : kTableConstraints) {
    if (starts_with(upper, k)) return {};
  }
  std::size_t end = 0;
  while (end < p.size()) {
    const Char ch = decode_at(p, end);
    if (!text::is_name_char(ch.c)) break;
    end += ch.len;
  }
  return p.substr(0, end);
}

std::optional<std::string> rewrite_create_table(std::string_view t) {
  const std::size_t open = t.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const auto name_words = text::words(t.substr(kCreateTable.size(), open - kCreateTable.size()));
  if (name_words.empty()) return std::nullopt;
  const std::string_view table = name_words.back();

  std::size_t close = std::string_view::npos;
  each_structural(t, open, [&](std::size_t i, char c, int depth) {
    if (c != ')' || depth != 1) return false;
    close = i;
    return true;
  });
  if (close == std::string_view::npos) return std::nullopt;

  std::string columns;
  for (std::string_view piece : split_columns(t.substr(open + 1, close - open - 1))) {
    const std::string_view name = column_name(piece);
    if (name.empty()) continue;
    if (!columns.empty()) columns += ", ";
    columns += name;
  }
  if (columns.empty()) return std::nullopt;
  std::string out = "CREATE TABLE ";
  out += table;
  out += " (";
  out += columns;
  out += ')';
  return out;
}

struct SkipRule {
  std::string_view prefix;
  const char* reason;
};

// In test order; END is matched whole, CREATE TABLE is rewritten.
constexpr std::array<SkipRule, 14> kSkipRules = {{
    {"PRAGMA", "pragma not supported"},
    {"BEGIN", "transactions not supported"},
    {"COMMIT", "transactions not supported"},
    {"ROLLBACK", "transactions not supported"},
    {"SAVEPOINT", "transactions not supported"},
    {"RELEASE", "transactions not supported"},
    {"CREATE TRIGGER", "triggers not supported"},
    {"CREATE VIEW", "views not supported"},
    {"CREATE INDEX", "dump index skipped"},
    {"CREATE UNIQUE INDEX", "dump index skipped"},
    {"ALTER", "ALTER not supported"},
    {"ATTACH", "ATTACH not supported"},
    {"DETACH", "DETACH not supported"},
    {"ANALYZE", "ANALYZE not supported"},
}};

}  // namespace

std::string unquote_double_quotes(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const std::size_t special = sql.find_first_of("'\"`[", i);
    if (special == std::string_view::npos) {
      out.append(sql.substr(i));
      break;
    }
    out.append(sql.substr(i, special - i));
    i = special;
    const char c = sql[i];
    if (c == '\'') {
      // A single-quoted string, copied unchanged ('' stays inside).
      const std::size_t end = text::quoted_end(sql, i);
      const std::size_t stop = end == std::string_view::npos ? n : end;
      out.append(sql.substr(i, stop - i));
      i = stop;
      continue;
    }
    // A quoted identifier: the quotes dropped, the characters kept; "" and
    // `` stand for one quote; the first ] ends a bracketed one.
    const char closer = c == '[' ? ']' : c;
    const bool doubling = c != '[';
    ++i;
    while (i < n) {
      const std::size_t close = sql.find(closer, i);
      if (close == std::string_view::npos) {
        out.append(sql.substr(i));
        i = n;
        break;
      }
      out.append(sql.substr(i, close - i));
      i = close + 1;
      if (doubling && i < n && sql[i] == closer) {
        out += closer;
        ++i;
        continue;
      }
      break;
    }
  }
  return out;
}

Rewrite rewrite_statement(std::string_view t) {
  // The prefix tests look at no more than the longest prefix.
  const std::string upper = ascii_upper(t.substr(0, 24));
  for (const SkipRule& rule : kSkipRules) {
    if (starts_with(upper, rule.prefix)) return {rule.reason, {}};
  }
  if (t.size() == 3 && upper == "END") return {"trigger body fragment", {}};
  if (starts_with(upper, kCreateTable)) {
    auto rewritten = rewrite_create_table(t);
    if (!rewritten) return {"could not parse CREATE TABLE", {}};
    return {std::nullopt, std::move(*rewritten)};
  }
  return {std::nullopt, std::string(t)};
}

std::string preview(std::string_view t) {
  constexpr std::size_t kMaxChars = 60;
  std::string out;
  std::size_t chars = 0;
  for (std::string_view w : text::words(t)) {
    if (!out.empty()) {
      if (chars == kMaxChars) return out + "...";
      out += ' ';
      ++chars;
    }
    for (std::size_t i = 0; i < w.size();) {
      if (chars == kMaxChars) return out + "...";
      const std::size_t len = decode_at(w, i).len;
      out.append(w.substr(i, len));
      ++chars;
      i += len;
    }
  }
  return out;
}

namespace {

// The error line of a statement that the end of the dump left open.
std::string unterminated(std::string_view what, std::string_view t) {
  return QoError::query(fmt::format("unterminated {} before the end of the dump", what)).display() + ": " + preview(t);
}

}  // namespace

namespace {

// One statement of the dump, read: either handled already (blank, skipped,
// or refused before it could run: its report line is in `report`), or to
// run, with its text as the dump had it (unquoted; trimmed, it is what a
// report line's preview shows).
struct ReadPiece {
  std::optional<query::Statement> statement;
  std::string unquoted;
};

ReadPiece read_piece(const DumpStatement& piece, ImportReport& report) {
  if (trim(piece.text).empty()) return {};  // blank, or comments only
  std::string unquoted = unquote_double_quotes(piece.text);
  const std::string_view t = trim(unquoted);
  switch (piece.ending) {
    case Ending::Statement:
      break;
    case Ending::Trigger:
      report.skipped.push_back("triggers not supported: " + preview(t));
      return {};
    case Ending::OpenTrigger:
      report.errors.push_back(unterminated("trigger: no END", t));
      return {};
    case Ending::OpenComment:
      report.errors.push_back(unterminated("comment: no `*/`", t));
      return {};
    case Ending::OpenQuote:
      report.errors.push_back(unterminated(fmt::format("quoted name: no closing {}", piece.open_quote), t));
      return {};
  }
  Rewrite r = rewrite_statement(t);
  if (r.skip_reason) {
    report.skipped.push_back(*r.skip_reason + ": " + preview(t));
    return {};
  }
  auto statement = query::parse(r.run);
  if (!statement.ok()) {
    report.errors.push_back(statement.error().display() + ": " + preview(t));
    return {};
  }
  return {std::move(statement).value(), std::move(unquoted)};
}

}  // namespace

ImportReport import_sql(db::Database& db, std::string_view dump) {
  ImportReport report;
  StatementCutter cutter(dump);
  while (const auto piece = cutter.next()) {
    // A statement that runs out of memory, or that leaves the handle lost,
    // ends the import: its report line is the last, and the statements
    // after it do not run.
    ReadPiece read;
    bool exhausted = false;
    try {
      read = read_piece(*piece, report);
    } catch (const std::bad_alloc&) {
      exhausted = true;
    }
    if (exhausted) {
      report.errors.push_back(out_of_memory("reading the statement").display() + ": " + preview(trim(piece->text)));
      break;
    }
    if (!read.statement) continue;
    auto result = db::execute_statement(db, std::move(*read.statement));
    if (!result.ok()) {
      report.errors.push_back(result.error().display() + ": " + preview(trim(read.unquoted)));
      // Memory ran out, or the handle was lost on the way (memory running
      // out while the statement was taken back, or the disk failing there):
      // every statement after it would fail too.
      if (is_out_of_memory(result.error()) || db.lost != db::LostReason::None) break;
      continue;
    }
    ++report.executed;
  }
  return report;
}

}  // namespace qo::migrate
