// Directory listings that cannot get memory: the C library's stream for a
// listing (opendir, fdopendir) counts as an allocation of the counting
// allocator and is refused with ENOMEM. Each call that lists, refused at its
// n-th allocation for every n, either succeeds as a clean run does or
// throws std::bad_alloc (memory running out, which every step names as
// such); it never returns another error, such as the "Directory not empty"
// of a removal that went on after its listing failed.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/fs.h"
#include "db/crash/temp_dir.h"
#include "memory/counting_allocator.h"

namespace qo::testing {
namespace {

// top/{a/{x,y}, b/{c/z}, w}: three levels of directories, each listed once
// by a removal.
void make_tree(const std::string& top) {
  for (const char* d : {"", "/a", "/b", "/b/c"}) ASSERT_TRUE(fs::mkdir(top + d).ok());
  for (const char* f : {"/a/x", "/a/y", "/b/c/z", "/w"}) {
    ASSERT_TRUE(fs::write_file(top + f, std::vector<std::uint8_t>{1, 2, 3}).ok());
  }
}

TEST(DirectoryListing, RunningOutOfMemoryIsNeverAnotherError) {
  TempDir dir;
  const std::string top = dir.sub("top");
  struct Case {
    const char* name;
    std::function<Status()> call;
    bool removes;  // the tree is gone after a clean run
  };
  const Case cases[] = {
      {"remove_tree", [&] { return fs::remove_tree(top); }, true},
      {"remove_tree_at",
       [&]() -> Status {
         QO_ASSIGN(const fs::Dir d, fs::open_dir(dir.path()));
         return fs::remove_tree_at(d, "top");
       },
       true},
      {"list_dir",
       [&]() -> Status {
         QO_ASSIGN(const auto names, fs::list_dir(top));
         return names.size() == 3 ? ok_status() : QoError::io("wrong listing");
       },
       false},
      {"list_dir_kinds",
       [&]() -> Status {
         QO_ASSIGN(const fs::Dir d, fs::open_dir(top + "/b"));
         QO_ASSIGN(const auto entries, fs::list_dir_kinds(d));
         return entries.size() == 1 ? ok_status() : QoError::io("wrong listing");
       },
       false},
  };
  for (const Case& c : cases) {
    for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
      SCOPED_TRACE(std::string(c.name) + ", refused " + (mode == FailMode::Once ? "once" : "from then on"));
      std::uint64_t refused = 0;
      for (std::uint64_t n = 1;; ++n) {
        (void)fs::remove_tree(top);
        make_tree(top);
        bool threw = false;
        Status st;
        arm_allocation_failure(n, mode);
        try {
          st = c.call();
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        disarm_allocation_failure();
        if (!allocation_refused()) {
          ASSERT_FALSE(threw);
          ASSERT_TRUE(st.ok()) << st.error().display();
          EXPECT_EQ(fs::lstat(top)->kind, c.removes ? fs::Kind::Missing : fs::Kind::Dir);
          break;
        }
        ++refused;
        EXPECT_TRUE(threw || st.ok()) << "refused at allocation " << n << ": " << st.error().display();
        ASSERT_LT(n, 1000u) << "never ran whole";
      }
      EXPECT_GT(refused, 0u) << "nothing was refused";
    }
  }
}

}  // namespace
}  // namespace qo::testing
