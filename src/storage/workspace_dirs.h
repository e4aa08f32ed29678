// The two folders of a workspace directory that the storage layer fills:
// the page store's chunk files (vle/dev_store.h) and the blob store's files
// (cas_store.h). The workspace code (db/workspace.h) copies, links and
// restores them by these names.
#pragma once

#include <string_view>

namespace qo::storage {

inline constexpr std::string_view kChunksDirName = "chunks";
inline constexpr std::string_view kBlobsDirName = "blobs";

}  // namespace qo::storage
