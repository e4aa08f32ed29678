// Backend: the one page store of a database, exactly one of DevStore
// (workspace chunk files), MemStore (memory) or Monolith (read-only image),
// with every page operation dispatched to it. Invariant: is_read_only() is
// true exactly for the image form, and every write or allocation on it
// fails with ReadOnly.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/result.h"
#include "storage/vle/dev_store.h"
#include "storage/vle/mem_store.h"
#include "storage/vle/monolith.h"
#include "storage/vle/page.h"

namespace qo::vle {

class Backend {
 public:
  explicit Backend(DevStore s) : store_(std::in_place_index<0>, std::move(s)) {}
  explicit Backend(MemStore s) : store_(std::in_place_index<1>, std::move(s)) {}
  explicit Backend(Monolith s) : store_(std::in_place_index<2>, std::move(s)) {}
  Backend(Backend&&) noexcept = default;
  Backend& operator=(Backend&&) noexcept = default;

  bool is_read_only() const { return store_.index() == 2; }

  // The form's own store, or nullptr for another form.
  DevStore* dev() { return std::get_if<0>(&store_); }
  const DevStore* dev() const { return std::get_if<0>(&store_); }
  MemStore* mem() { return std::get_if<1>(&store_); }
  const MemStore* mem() const { return std::get_if<1>(&store_); }
  const Monolith* monolith() const { return std::get_if<2>(&store_); }

  // Dev: page_count; Mem: list length; Monolith: (pages_end - 24) / 4096.
  std::uint64_t page_count() const {
    if (const DevStore* d = dev()) return d->page_count();
    if (const MemStore* m = mem()) return m->page_count();
    return monolith()->page_count();
  }
  Result<Page> read_page(std::uint64_t id) const;
  Status read_page_into(std::uint64_t id, Page& out) const;
  // Pages 0 .. page_count() - 1 in id order; the first failure ends the call.
  // Test reference: the export reads pages one by one instead; nothing in
  // the library calls this.
  Result<std::vector<Page>> read_all_pages() const;
  Status write_page(std::uint64_t id, const Page& page);
  // Memory form only (nullptr / nothing otherwise): the stored page when it
  // is marked verified, and setting that mark (see MemStore). Pages of the
  // file forms are verified on every load.
  const Page* verified_page(std::uint64_t id) const {
    const MemStore* m = mem();
    return m != nullptr ? m->verified_page(id) : nullptr;
  }
  void mark_verified(std::uint64_t id) {
    if (MemStore* m = mem()) m->mark_verified(id);
  }
  // Memory form only: the note kept with a verified page (MemStore).
  const PageNote* note(std::uint64_t id) const {
    const MemStore* m = mem();
    return m != nullptr ? m->note(id) : nullptr;
  }
  void keep_note(std::uint64_t id, const PageNote& note) {
    if (MemStore* m = mem()) m->keep_note(id, note);
  }
  Status write_pages_from(std::uint64_t first, std::span<const Page> pages);
  // Dev: the next id, nothing written; Mem: a zero-filled page appended;
  // Monolith: ReadOnly.
  Result<std::uint64_t> alloc_page();
  // MemStore::truncate or DevStore::truncate; nothing on an image.
  void truncate_pages(std::uint64_t count) noexcept;

 private:
  std::variant<DevStore, MemStore, Monolith> store_;
};

}  // namespace qo::vle
