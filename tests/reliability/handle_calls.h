// Every call of the C interface that takes a database handle (but
// qo_prepare, which only checks it for NULL, and qo_close), each run once
// and reduced to "ok" or the last error of its failure: what a handle that
// refuses everything must answer to each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exclusion/query_text.h"
#include "qorantis.h"

namespace qo::reliability {

// What a call gave: "ok" or the last error of its failure.
inline std::string outcome_of(bool failed) { return failed ? std::string(qo_last_error() ? qo_last_error() : "") : "ok"; }

inline std::string text_call(char* result) {
  const bool failed = result == nullptr;
  qo_string_free(result);
  return outcome_of(failed);
}

// One query's JSON, or the error text prefixed with "error: ".
using exclusion::query;

struct Call {
  const char* name;
  std::function<std::string(QoDb*)> run;
};

// Every call that takes a database handle (but qo_prepare, which only checks
// it for NULL, and qo_close).
inline const std::vector<Call> kCalls = {
    {"SELECT", [](QoDb* db) { return text_call(qo_query(db, "SELECT * FROM t")); }},
    {"INSERT", [](QoDb* db) { return text_call(qo_query(db, "INSERT INTO t VALUES (9, 'nine')")); }},
    {"CREATE TABLE", [](QoDb* db) { return text_call(qo_query(db, "CREATE TABLE t (id INT)")); }},
    {"BEGIN", [](QoDb* db) { return text_call(qo_query(db, "BEGIN")); }},
    {"ROLLBACK", [](QoDb* db) { return text_call(qo_query(db, "ROLLBACK")); }},
    {"qo_query_params", [](QoDb* db) { return text_call(qo_query_params(db, "SELECT * FROM t WHERE id = ?", "[1]")); }},
    {"qo_stmt_execute",
     [](QoDb* db) {
       QoStmt* st = qo_prepare(db, "SELECT * FROM t WHERE id = ?");
       if (st == nullptr) return std::string("prepare failed");
       std::string r = text_call(qo_stmt_execute(st, db, "[1]"));
       qo_stmt_close(st);
       return r;
     }},
    {"qo_begin_transaction", [](QoDb* db) { return outcome_of(qo_begin_transaction(db) == 0); }},
    {"qo_commit_transaction", [](QoDb* db) { return outcome_of(qo_commit_transaction(db) == 0); }},
    {"qo_rollback_transaction", [](QoDb* db) { return outcome_of(qo_rollback_transaction(db) == 0); }},
    {"qo_in_transaction", [](QoDb* db) { return outcome_of(qo_in_transaction(db) == 0 && qo_last_error()); }},
    {"qo_current_tx", [](QoDb* db) { return outcome_of(qo_current_tx(db) == 0 && qo_last_error()); }},
    {"qo_export",
     [](QoDb* db) {
       std::size_t len = 7;
       std::uint8_t* image = qo_export(db, &len);
       const bool failed = image == nullptr && len == 0;
       qo_bytes_free(image, len);
       return outcome_of(failed);
     }},
    {"qo_import_sql", [](QoDb* db) { return text_call(qo_import_sql(db, "INSERT INTO t VALUES (8, 'eight');")); }},
};

}  // namespace qo::reliability
