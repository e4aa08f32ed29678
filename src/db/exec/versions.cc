// The errors of an exhausted version counter and record counter.
#include "db/exec/versions.h"

#include <fmt/format.h>

namespace qo::db {

QoError versions_exhausted() { return QoError::resource_limit("version counter exhausted"); }

QoError records_exhausted(const std::string& table) {
  return QoError::resource_limit(fmt::format("record counter of table `{}` exhausted", table));
}

}  // namespace qo::db
