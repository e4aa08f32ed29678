#include "migrate/import_sql.h"

#include <unicode/uchar.h>

#include <array>
#include <cstddef>
#include <utility>

#include "db/exec/execute.h"
#include "engine/query/parser.h"

namespace qo::migrate {

namespace {

// ---- UTF-8 walking (the dump is valid UTF-8; a stray byte counts as one
// character that is neither white space nor a word character) ----

struct Char {
  char32_t c;
  std::size_t len;
};

Char decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  auto c = static_cast<char32_t>(b0 & (0x7Fu >> len));
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | static_cast<char32_t>(b & 0x3Fu);
  }
  return {c, len};
}

bool is_white(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

// Letters and digits in the Unicode sense (Alphabetic, or a Number category), or "_".
bool is_name_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  const auto cat = u_charType(uc);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

// The start of the character that ends at `end` (end > 0).
std::size_t char_start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Char ch = decode_at(s, begin);
    if (!is_white(ch.c)) break;
    begin += ch.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = char_start_before(s, end);
    const Char ch = decode_at(s, start);
    if (start + ch.len != end || !is_white(ch.c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The white-space-separated words of s.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    const Char ch = decode_at(s, i);
    if (is_white(ch.c)) {
      if (in_word) out.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += ch.len;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// ---- the CREATE TABLE rewrite ----

constexpr std::string_view kCreateTable = "CREATE TABLE";

// Splits a column list at commas at depth 0, outside single-quoted strings.
std::vector<std::string_view> split_columns(std::string_view cols) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const char c = cols[i];
    if (c == '\'') {
      in_string = !in_string;
    } else if (!in_string) {
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (c == ',' && depth == 0) {
        pieces.push_back(cols.substr(start, i - start));
        start = i + 1;
      }
    }
  }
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
    if (!is_name_char(ch.c)) break;
    end += ch.len;
  }
  return p.substr(0, end);
}

std::optional<std::string> rewrite_create_table(std::string_view t) {
  const std::size_t open = t.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const auto name_words = words(t.substr(kCreateTable.size(), open - kCreateTable.size()));
  if (name_words.empty()) return std::nullopt;
  const std::string_view table = name_words.back();

  std::size_t close = std::string_view::npos;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\'') {
      in_string = !in_string;
    } else if (!in_string) {
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 1) {
          close = i;
          break;
        }
        --depth;
      }
    }
  }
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

std::vector<std::string_view> split_statements(std::string_view dump) {
  // Each statement is the text between two cutting semicolons, so the
  // pieces are views of the dump.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = dump.size();
  while (true) {
    i = dump.find_first_of("';", i);
    if (i == std::string_view::npos) break;
    if (dump[i] == ';') {
      out.push_back(dump.substr(start, i - start));
      start = ++i;
      continue;
    }
    // A single-quoted string: up to the quote that is not doubled.
    ++i;
    while (true) {
      i = dump.find('\'', i);
      if (i == std::string_view::npos) {
        i = n;
        break;
      }
      if (i + 1 < n && dump[i + 1] == '\'') {
        i += 2;
        continue;
      }
      ++i;
      break;
    }
    if (i >= n) break;
  }
  const std::string_view tail = dump.substr(start);
  if (!trim(tail).empty()) out.push_back(tail);
  return out;
}

std::string unquote_double_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const std::size_t special = text.find_first_of("'\"`[", i);
    if (special == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, special - i));
    i = special;
    const char c = text[i];
    if (c == '\'') {
      // A single-quoted string, copied unchanged ('' stays inside).
      std::size_t j = i + 1;
      while (true) {
        j = text.find('\'', j);
        if (j == std::string_view::npos) {
          j = n;
          break;
        }
        if (j + 1 < n && text[j + 1] == '\'') {
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    // A quoted identifier: the quotes dropped, the characters kept; "" and
    // `` stand for one quote; the first ] ends a bracketed one.
    const char closer = c == '[' ? ']' : c;
    const bool doubling = c != '[';
    ++i;
    while (i < n) {
      const std::size_t close = text.find(closer, i);
      if (close == std::string_view::npos) {
        out.append(text.substr(i));
        i = n;
        break;
      }
      out.append(text.substr(i, close - i));
      i = close + 1;
      if (doubling && i < n && text[i] == closer) {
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
  for (std::string_view w : words(t)) {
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

ImportReport import_sql(db::Database& db, std::string_view dump) {
  ImportReport report;
  for (const std::string_view piece : split_statements(dump)) {
    const std::string unquoted = unquote_double_quotes(piece);
    const std::string_view t = trim(unquoted);
    if (t.empty() || starts_with(t, "--")) continue;
    Rewrite r = rewrite_statement(t);
    if (r.skip_reason) {
      report.skipped.push_back(*r.skip_reason + ": " + preview(t));
      continue;
    }
    auto statement = query::parse(r.run);
    if (!statement.ok()) {
      report.errors.push_back(statement.error().display() + ": " + preview(t));
      continue;
    }
    auto result = db::execute_statement(db, std::move(statement).value());
    if (!result.ok()) {
      report.errors.push_back(result.error().display() + ": " + preview(t));
      continue;
    }
    ++report.executed;
  }
  return report;
}

}  // namespace qo::migrate
