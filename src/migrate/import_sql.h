// SQL-dump import: replays a textual dump written by another database
// system, statement by statement, and reports what ran, what was skipped
// and what failed. The foreign dialect is not understood: the text is cut
// into statements with its comments removed (dump_cutter.h), identifier
// quoting is stripped, triggers and whole classes of statements are skipped,
// every CREATE TABLE is reduced to its bare column names, and everything
// else is handed to the parser and executor unchanged.
//
// Invariants: the import never fails (every problem is a line of the
// report); every statement that is not blank once its comments are gone is
// accounted for exactly once, so executed + |skipped| + |errors| is their
// number; no transaction encloses the import, so each statement that ran
// stays applied whatever follows; report lines keep dump order.
// Memory exhaustion is the one exception: a statement that runs out of
// memory (its line reads "query resource limit exceeded: out of memory
// while ...") ends the import, and so does one that leaves the handle lost
// (its line reads "transaction error: handle lost ..." or "... rollback
// also failed ...", with the failure that lost it, memory running out
// where it did). Its line is the last of `errors`, the statements after it
// are neither run nor listed, and the database is as the last statement
// that ran left it (a lost handle's workspace, reopened). When not even
// the report can be made, std::bad_alloc leaves the import (the C boundary
// reports it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "migrate/dump_cutter.h"

namespace qo::migrate {

struct ImportReport {
  std::uint64_t executed = 0;         // statements that parsed and ran
  std::vector<std::string> skipped;   // "<reason>: <preview>"
  std::vector<std::string> errors;    // "<error display text>: <preview>"
  friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

// What to do with one statement: skip it for `skip_reason`, or run `run`.
struct Rewrite {
  std::optional<std::string> skip_reason;
  std::string run;
};

// Drops identifier quoting ("x", `x`, [x]) outside single-quoted strings,
// keeping the quoted characters.
std::string unquote_double_quotes(std::string_view text);

// Skip by prefix, the CREATE TABLE rewrite, or the statement unchanged.
Rewrite rewrite_statement(std::string_view t);

// Words joined by single blanks; beyond 60 characters, the first 60 and "...".
std::string preview(std::string_view t);

// Runs every statement of the dump against db, up to one that runs out of
// memory or loses the handle.
ImportReport import_sql(db::Database& db, std::string_view dump);

}  // namespace qo::migrate
