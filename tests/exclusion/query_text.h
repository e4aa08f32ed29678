// The result text of one statement, or "error: " and the last error, for
// the exclusion tests' comparisons.
#pragma once

#include <string>

#include "qorantis.h"

namespace qo::exclusion {

inline std::string query(QoDb* db, const std::string& sql) {
  char* out = qo_query(db, sql.c_str());
  if (out == nullptr) return std::string("error: ") + qo_last_error();
  std::string s(out);
  qo_string_free(out);
  return s;
}

}  // namespace qo::exclusion
