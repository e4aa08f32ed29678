// Backend: dispatch of every page operation to the database's one store;
// the image form refuses every write and allocation.
#include "storage/vle/backend.h"

#include <algorithm>

#include "core/fault.h"

namespace qo::vle {

Status Backend::read_page_into(std::uint64_t id, Page& out) const {
  // The variant holds exactly one form, so the first non-null accessor picks it; reaching the last
  // line means the image form.
  if (auto* d = dev()) return d->read_page_into(id, out);
  if (auto* m = mem()) return m->read_page_into(id, out);
  return monolith()->read_page_into(id, out);
}

Result<Page> Backend::read_page(std::uint64_t id) const {
  Page out;
  QO_TRY(read_page_into(id, out));
  return out;
}

Result<std::vector<Page>> Backend::read_all_pages() const {
  if (auto* d = dev()) return d->read_all_pages();
  if (auto* m = mem()) return m->read_all_pages();
  const Monolith* img = monolith();
  // The image has no bulk read here: a vector of page_count() pages is filled one page at a time,
  // and the first failed read returns its error.
  std::vector<Page> pages(static_cast<std::size_t>(img->page_count()));
  for (std::size_t i = 0; i < pages.size(); ++i) QO_TRY(img->read_page_into(i, pages[i]));
  return pages;
}

Status Backend::write_page(std::uint64_t id, const Page& page) {
  if (auto* d = dev()) return d->write_page(id, page);
  if (auto* m = mem()) return m->write_page(id, page);
  // Only the image form gets here, so every write fails with ReadOnly, as is_read_only() promises.
  return QoError::read_only();
}

Status Backend::write_pages_from(std::uint64_t first, std::span<const Page> pages) {
  if (auto* d = dev()) return d->write_pages_from(first, pages);
  if (auto* m = mem()) return m->write_pages_from(first, pages);
  return QoError::read_only();
}

void Backend::truncate_pages(std::uint64_t count) noexcept {
  // At most one of these matches; on an image neither does and the call does nothing.
  if (MemStore* m = mem()) m->truncate(count);
  if (DevStore* d = dev()) d->truncate(count);
}

Result<std::uint64_t> Backend::alloc_page() {
  if (auto* d = dev()) return d->alloc_page();
  if (auto* m = mem()) return m->alloc_page();
  return QoError::read_only();
}

}  // namespace qo::vle
