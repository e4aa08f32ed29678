// Building the manifest of a live database without the lists that its
// writers can read straight from the database (manifest_to_json_from): the
// blob store's digests and pool directory, and the pairs of every index. A
// store of a million blobs or an index of a million keys then costs no
// string or list per entry. Database::build_manifest is this with them.
#pragma once

#include "core/result.h"
#include "db/database.h"
#include "db/manifest.h"

namespace qo::db {

// Whether a built manifest lists every index's pairs (a plan's binary
// indexes replace them whatever this says).
enum class IndexPairs : std::uint8_t { Include, Omit };

// Every member of Database::build_manifest(form, plan) except "cas_hashes"
// and "cas_dir", which stay empty, and, with IndexPairs::Omit, the tables'
// "indexes" (none of them takes part in "format_version").
Result<Manifest> build_manifest_without_blob_lists(const Database& db, const IndexPlan* plan, IndexPairs pairs);

// The text a flush writes as the workspace's "qo_manifest.json": pretty,
// with the blob lists and every index's pairs read in place from db.
Result<std::string> workspace_manifest_text(const Database& db);

}  // namespace qo::db
