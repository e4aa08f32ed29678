// The image writer: an image written piece by piece equals the image
// assembled from whole parts, and a caller that miscounts a section is an
// internal fault raised before anything outside that section is written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/fault.h"
#include "storage/vle/monolith.h"
#include "storage/vle/scratch_dir.h"

namespace qo::vle {
namespace {

using testing::pattern_page;

TEST(MonolithWriter, PiecesGiveTheImageOfTheWholeParts) {
  const std::vector<Page> pages = {pattern_page(1), pattern_page(2), pattern_page(3)};
  const Bytes pool = {1, 2, 3, 4, 5}, index = {9, 8, 7}, manifest = {'{', '"', 'm', '"', ':', '1', '}'};
  auto whole = bake_monolith_bytes_with_index(pages, pool, index, manifest, 2);
  ASSERT_TRUE(whole.ok());

  auto layout = monolith_layout(pages.size(), pool.size(), index.size(), manifest.size());
  ASSERT_TRUE(layout.ok());
  ASSERT_EQ(layout->index_offset, layout->pages_end + pool.size());
  Bytes buf(static_cast<std::size_t>(layout->total), 0xEE);
  MonolithWriter w(*layout, 2, CopyTo{buf.data()});
  for (const Page& p : pages) w.page(p);
  w.pool(std::span(pool).first(2));
  w.pool({});
  w.pool(std::span(pool).subspan(2));
  w.index_region(index);
  w.manifest(std::span(manifest).first(3));
  w.manifest(std::span(manifest).subspan(3));
  w.finish();
  EXPECT_EQ(buf, *whole);
}

TEST(MonolithWriter, MiscountedSectionsAreFaults) {
  const Page page = pattern_page(4);
  const Bytes two = {1, 2}, three = {1, 2, 3};
  // Two pages, a pool of 2, an index region of 2, a manifest of 2.
  auto layout = monolith_layout(2, 2, 2, 2);
  ASSERT_TRUE(layout.ok());
  using Steps = std::function<void(MonolithWriter<AppendTo>&)>;
  struct Case {
    const char* name;
    Steps steps;
    std::size_t written;  // bytes the sink received before the fault
  } cases[] = {
      {"a third page", [&](auto& w) { w.page(page); w.page(page); w.page(page); }, 24 + 2 * 4096},
      {"the pool before the last page", [&](auto& w) { w.page(page); w.pool(two); }, 24 + 4096},
      {"a pool too long", [&](auto& w) { w.pages(std::vector<Page>(2, page)); w.pool(three); }, 24 + 2 * 4096},
      {"the index region before the pool is whole",
       [&](auto& w) { w.pages(std::vector<Page>(2, page)); w.pool(std::span(two).first(1)); w.index_region(two); },
       24 + 2 * 4096 + 1},
      {"the manifest without an index region",
       [&](auto& w) { w.pages(std::vector<Page>(2, page)); w.pool(two); w.manifest(two); }, 24 + 2 * 4096 + 2},
      {"a page after the pool", [&](auto& w) { w.pages(std::vector<Page>(2, page)); w.pool(two); w.page(page); },
       24 + 2 * 4096 + 2},
      {"finished with the manifest short",
       [&](auto& w) {
         w.pages(std::vector<Page>(2, page));
         w.pool(two);
         w.index_region(two);
         w.manifest(std::span(two).first(1));
         w.finish();
       },
       24 + 2 * 4096 + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    MonolithWriter w(*layout, 1, AppendTo{out});
    EXPECT_THROW(c.steps(w), Fault);
    EXPECT_EQ(out.size(), c.written);
  }
}

}  // namespace
}  // namespace qo::vle
