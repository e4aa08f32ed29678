// Cutting a SQL dump into statements, in one pass over the text.
//
// What the walk knows:
//   1. Quoted runs: 'text' (a doubled '' stays inside), "name" and `name`
//      (a doubled closing character stays inside) and [name] (the first ]
//      ends it). They are copied unchanged and nothing inside them cuts a
//      statement, opens a comment or opens another quote. A string still
//      open at the end of the dump runs to its end (the parser reports it);
//      a quoted name still open there ends the statement as OpenQuote, so
//      the statements it swallowed are reported, never run as part of a
//      name.
//   2. Comments outside quoted runs: "--" to the end of the line, and
//      "/*" to "*/" (MySQL's "/*!40101 ... */" forms included). They are
//      removed: a line comment leaves its line feed, a block comment one
//      blank, so the words on either side stay apart. A "/*" that is never
//      closed is not removed: it and the rest of the dump stay in the
//      statement, which ends as OpenComment.
//   3. A ';' outside quoted runs and comments ends a statement and is not
//      kept; the text after the last ';' is a statement only when it is not
//      blank.
//   4. Triggers: a statement whose first words are CREATE [TEMP|TEMPORARY]
//      TRIGGER (any letter case) keeps its inner ';' and runs to the ';'
//      after the END that closes its body: END as a word of its own (not
//      ENDING, weekend or new.end), outside every CASE ... END of the body,
//      with only blanks or comments between it and the ';'. A trigger
//      whose END never comes runs to the end of the dump (OpenTrigger).
//
// Invariants: every character of the dump that is not a comment and not a
// cutting ';' lands in exactly one statement, in dump order; words are
// looked at only while a statement's first words are read and inside a
// trigger, so the rest is copied run by run; the statement buffer is reused,
// so the walk allocates nothing per character or per statement once the
// buffer has grown to the longest statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qo::migrate {

// How a statement of the dump ends.
enum class Ending : std::uint8_t {
  Statement,    // a cutting ';', or the end of the dump
  Trigger,      // a whole CREATE TRIGGER, through the END of its body
  OpenTrigger,  // the dump ends inside a trigger's body
  OpenComment,  // the dump ends inside a "/*" comment, kept as written
  OpenQuote,    // the dump ends inside a quoted name ("...", `...` or [...])
};

struct DumpStatement {
  std::string_view text;  // comments removed; valid until the cutter's next call
  Ending ending = Ending::Statement;
  char open_quote = 0;  // OpenQuote: the character that would close the name
};

class StatementCutter {
 public:
  explicit StatementCutter(std::string_view dump) : dump_(dump) {}

  // The next statement in dump order, or nothing after the last one.
  std::optional<DumpStatement> next();

 private:
  std::string_view dump_;
  std::size_t pos_ = 0;
  bool done_ = false;
  std::string buf_;
};

// The text of every statement of the dump, in order.
std::vector<std::string> split_statements(std::string_view dump);

}  // namespace qo::migrate
