// The error of an exhausted version counter.
#include "db/exec/versions.h"

namespace qo::db {

QoError versions_exhausted() { return QoError::resource_limit("version counter exhausted"); }

}  // namespace qo::db
