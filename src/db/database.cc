// Database construction, replacement and the in-memory constructor.
#include "db/database.h"

#include "core/fault.h"

namespace qo::db {

ManifestFileSlot::Use::Use(ManifestFileSlot& s) : s_(s) {
  if (s_.busy_) throw Fault("manifest file handle used by two operations at once");
  s_.busy_ = true;
}

Database::Database(storage::PageCache cache, storage::CasStore store)
    : cas(std::move(store)), page_cache(std::move(cache)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this == &o) return *this;
  {
    // Moving the old contents out and dropping them here releases them in
    // the documented order (page cache first, transaction last).
    Database old(std::move(*this));
  }
  transaction = std::move(o.transaction);
  manifest_file = std::move(o.manifest_file);
  workspace_root = std::move(o.workspace_root);
  tables = std::move(o.tables);
  cas = std::move(o.cas);
  page_cache = std::move(o.page_cache);
  clock = o.clock;
  auto_flush = o.auto_flush;
  durable_flush = o.durable_flush;
  return *this;
}

Database Database::open_memory() {
  storage::PageCache cache(vle::Backend(vle::MemStore()), storage::PageCache::kDatabaseCapacity);
  return Database(std::move(cache), storage::CasStore::new_memory());
}

}  // namespace qo::db
