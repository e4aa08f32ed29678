/*
 * Renders statement results and import reports as compact JSON. The work is done by templates over
 * the output text, a std::string or the caller-bound ffi::CText, and thin overloads and *_to_json
 * wrappers choose the type. The mutated and done forms are appended as fixed text; rows and
 * reports go through Writer. Keys are written in the ascending byte order the header promises.
 */
#include "ffi/result_json.h"

#include <charconv>

#include "json/value_json.h"
#include "json/writer.h"

namespace qo::json {

namespace {

template <class Text>
void write_result_to(Text& out, const db::QueryResult& result) {
  // The two one-member forms are fixed texts around at most one number.
  if (const auto* mutated = result.if_mutated()) {
    // to_chars's result is used without a check, so the count's decimal text must fit 20
    // characters, as that of any 64-bit integer does.
    char digits[20];
    const char* end = std::to_chars(digits, digits + sizeof digits, mutated->count).ptr;
    // 11 is the byte length of {"mutated":.
    out.append("{\"mutated\":", 11);
    out.append(digits, static_cast<std::size_t>(end - digits));
    out.push_back('}');
    return;
  }
  const auto* rows = result.if_rows();
  if (rows == nullptr) {
    // A result that is neither mutated nor rows renders as done; 13 is the byte length of
    // {"done":true}.
    out.append("{\"done\":true}", 13);
    return;
  }
  Writer w(out, Style::Compact);
  w.begin_object();
  w.key("columns");
  w.begin_array();
  for (const std::string& label : rows->columns) w.string(label);
  w.end_array();
  w.key("rows");
  w.begin_array();
  for (const db::Row& row : rows->rows) {
    w.begin_array();
    // write_cell (value_json.h) renders each cell as the header's cell rules describe.
    for (const qo::Value& cell : row) write_cell(w, cell);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

template <class Text>
void write_import_report_to(Text& out, const migrate::ImportReport& report) {
  Writer w(out, Style::Compact);
  w.begin_object();
  w.key("errors");
  w.begin_array();
  for (const std::string& e : report.errors) w.string(e);
  w.end_array();
  w.key("executed");
  // "executed" is written between "errors" and "skipped" to keep the keys in byte order.
  w.u64(report.executed);
  w.key("skipped");
  w.begin_array();
  for (const std::string& s : report.skipped) w.string(s);
  w.end_array();
  w.end_object();
}

}  // namespace

void write_result(std::string& out, const db::QueryResult& result) { write_result_to(out, result); }
void write_result(ffi::CText& out, const db::QueryResult& result) { write_result_to(out, result); }

// Builds a fresh string; the write_result overloads append to an existing text instead.
std::string result_to_json(const db::QueryResult& result) {
  std::string out;
  write_result(out, result);
  return out;
}

void write_import_report(std::string& out, const migrate::ImportReport& report) {
  write_import_report_to(out, report);
}
void write_import_report(ffi::CText& out, const migrate::ImportReport& report) {
  write_import_report_to(out, report);
}

std::string import_report_to_json(const migrate::ImportReport& report) {
  std::string out;
  write_import_report(out, report);
  return out;
}

}  // namespace qo::json
