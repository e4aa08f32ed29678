#include "migrate/dump_cutter.h"

#include <array>
#include <cstddef>

#include "engine/query/lexer.h"
#include "migrate/text.h"

namespace qo::migrate {

namespace {

// What is known about a statement from its first words.
enum class Head : std::uint8_t {
  Start,       // no word yet
  Create,      // CREATE
  CreateTemp,  // CREATE TEMP or CREATE TEMPORARY
  Trigger,     // CREATE [TEMP|TEMPORARY] TRIGGER: inside a trigger
  Other,       // anything else: words no longer matter
};

// Bytes that end a run of plain text: the openers of quoted runs and
// comments, and ';'.
constexpr std::array<bool, 256> kStops = [] {
  std::array<bool, 256> t{};
  for (const char c : std::string_view("'\"`[-/;")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool is_stop(char c) { return kStops[static_cast<unsigned char>(c)]; }

// Bytes of a word: ASCII letters, digits, "_", "$", and every byte of a
// non-ASCII character (so ÉEND is one word, never END).
bool is_word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  const auto lower = static_cast<unsigned char>(b | 0x20);
  return (lower >= 'a' && lower <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '$' || b >= 0x80;
}

bool is_ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The word-level state of the statement being cut: its head and, inside a
// trigger, where the body stands.
struct Words {
  Head head = Head::Start;
  int case_depth = 0;      // CASE ... END open inside the trigger
  bool after_end = false;  // the trigger's last token is the END that closes its body
  bool after_dot = false;  // the last character was '.': the next word is a name

  bool watching() const { return head != Head::Other; }

  void word(std::string_view w) {
    switch (head) {
      case Head::Start:
        head = query::eq_ascii_ci(w, "CREATE") ? Head::Create : Head::Other;
        return;
      case Head::Create:
        if (query::eq_ascii_ci(w, "TRIGGER")) {
          head = Head::Trigger;
        } else if (query::eq_ascii_ci(w, "TEMP") || query::eq_ascii_ci(w, "TEMPORARY")) {
          head = Head::CreateTemp;
        } else {
          head = Head::Other;
        }
        return;
      case Head::CreateTemp:
        head = query::eq_ascii_ci(w, "TRIGGER") ? Head::Trigger : Head::Other;
        return;
      case Head::Trigger:
        after_end = false;
        if (!after_dot) {
          if (query::eq_ascii_ci(w, "CASE")) {
            ++case_depth;
          } else if (query::eq_ascii_ci(w, "END")) {
            if (case_depth > 0) {
              --case_depth;
            } else {
              after_end = true;
            }
          }
        }
        after_dot = false;
        return;
      case Head::Other:
        return;
    }
  }

  // Any other token: a quoted run or a character that is neither blank nor
  // part of a word.
  void other(char c) {
    if (head == Head::Trigger) {
      after_end = false;
      after_dot = c == '.';
    } else {
      head = Head::Other;
    }
  }

  // Whether a ';' here ends the statement.
  bool cuts() const { return head != Head::Trigger || after_end; }
};

}  // namespace

std::optional<DumpStatement> StatementCutter::next() {
  if (done_) return std::nullopt;
  buf_.clear();
  const std::string_view d = dump_;
  const std::size_t n = d.size();
  Words words;
  std::size_t i = pos_;
  while (i < n) {
    const char c = d[i];
    if (!is_stop(c)) {
      std::size_t j = i + 1;
      if (!words.watching()) {
        while (j < n && !is_stop(d[j])) ++j;
      } else if (is_word_byte(c)) {
        while (j < n && is_word_byte(d[j])) ++j;
        words.word(d.substr(i, j - i));
      } else if (!is_ascii_blank(c)) {
        words.other(c);
      }
      buf_.append(d.data() + i, j - i);
      i = j;
      continue;
    }
    if (c == ';') {
      if (words.cuts()) {
        pos_ = i + 1;
        return DumpStatement{buf_, words.head == Head::Trigger ? Ending::Trigger : Ending::Statement};
      }
      buf_ += ';';
      words.other(c);
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && d[i + 1] == '-') {
      const std::size_t eol = d.find('\n', i + 2);
      i = eol == std::string_view::npos ? n : eol;
      continue;
    }
    if (c == '/' && i + 1 < n && d[i + 1] == '*') {
      const std::size_t close = d.find("*/", i + 2);
      if (close == std::string_view::npos) {
        buf_.append(d.substr(i));
        done_ = true;
        return DumpStatement{buf_, Ending::OpenComment};
      }
      buf_ += ' ';
      i = close + 2;
      continue;
    }
    if (c == '-' || c == '/') {
      buf_ += c;
      words.other(c);
      ++i;
      continue;
    }
    const std::size_t end = text::quoted_end(d, i);
    if (end == std::string_view::npos && c != '\'') {
      buf_.append(d.substr(i));
      done_ = true;
      return DumpStatement{buf_, Ending::OpenQuote, c == '[' ? ']' : c};
    }
    const std::size_t stop = end == std::string_view::npos ? n : end;
    buf_.append(d.data() + i, stop - i);
    words.other(c);
    i = stop;
  }
  done_ = true;
  if (text::trim(buf_).empty()) return std::nullopt;
  if (words.head != Head::Trigger) return DumpStatement{buf_, Ending::Statement};
  return DumpStatement{buf_, words.after_end ? Ending::Trigger : Ending::OpenTrigger};
}

std::vector<std::string> split_statements(std::string_view dump) {
  std::vector<std::string> out;
  StatementCutter cutter(dump);
  while (const auto statement = cutter.next()) out.emplace_back(statement->text);
  return out;
}

}  // namespace qo::migrate
