// Building the manifest of a live database without its two per-blob lists,
// for the writers that stream "cas_hashes" and "cas_dir" straight from the
// blob store (manifest_to_json_with_blobs): a store of a million blobs then
// costs no string per blob. Database::build_manifest is this plus the lists.
#pragma once

#include "core/result.h"
#include "db/database.h"
#include "db/manifest.h"

namespace qo::db {

// Every member of Database::build_manifest(baked, plan) except "cas_hashes"
// and "cas_dir", which stay empty (neither takes part in "format_version").
Result<Manifest> build_manifest_without_blob_lists(const Database& db, const IndexPlan* plan);

}  // namespace qo::db
