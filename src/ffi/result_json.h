// The JSON texts that leave the C boundary: statement results and the
// SQL-dump import report. Both are written compact, straight into a string
// (no intermediate tree), with object keys in ascending byte order:
//   {"columns":[...],"rows":[[...],...]}   {"mutated":n}   {"done":true}
//   {"errors":[...],"executed":n,"skipped":[...]}
// Cells: null, integers as numbers, decimals as their six-digit display text
// in a string, texts as strings, blobs as arrays of byte values. No
// floating-point number is ever written. Rendering cannot fail.
#pragma once

#include <string>

#include "db/exec/query_result.h"
#include "ffi/c_strings.h"
#include "migrate/import_sql.h"

namespace qo::json {

// Appends the result's JSON text to out (a std::string, or the C text
// handed to the caller).
void write_result(std::string& out, const db::QueryResult& result);
void write_result(ffi::CText& out, const db::QueryResult& result);
std::string result_to_json(const db::QueryResult& result);

// Appends the import report's JSON text to out.
void write_import_report(std::string& out, const migrate::ImportReport& report);
void write_import_report(ffi::CText& out, const migrate::ImportReport& report);
std::string import_report_to_json(const migrate::ImportReport& report);

}  // namespace qo::json
