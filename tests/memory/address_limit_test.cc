// Statements (and an image's open) run with the address space limited
// (RLIMIT_AS) at a series of limits up to the point where they succeed, each
// in a child process: the child always ends normally, never by a signal or
// an abort, and a call that fails says it ran out of memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/bounded_child.h"
#include "memory/sweep.h"
#include "qorantis.h"

namespace qo::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The process's address space now, in bytes.
std::uint64_t address_space() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmSize:", 7) == 0) kb = std::strtoull(line + 7, nullptr, 10);
  }
  std::fclose(f);
  return kb * 1024;
}

// Touches `bytes` of stack, so that the stack is mapped before the limit is
// set (growing it under the limit would end the process whatever the
// library does).
[[gnu::noinline]] void grow_stack(std::size_t bytes) {
  volatile char area[256 * 1024];
  for (std::size_t i = 0; i < sizeof area && i < bytes; i += 4096) area[i] = 1;
}

// In a child: `sql` on `db` with the address space limited to its present
// size plus `extra` bytes. "ok", the out-of-memory text, or the text of
// another failure; "<child died>" when the child ended abnormally.
std::string limited_run(QoDb* db, const std::string& sql, std::uint64_t extra) {
  const auto out = run_bounded(
      [&] {
        grow_stack(256 * 1024);
        const rlimit limit{address_space() + extra, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("<setrlimit failed>");
        char* r = qo_query(db, sql.c_str());
        if (r != nullptr) {
          qo_string_free(r);
          return std::string("ok");
        }
        const char* e = qo_last_error();
        return std::string(e != nullptr ? e : "<no last error>");
      },
      std::chrono::seconds(60));
  return out ? *out : "<timed out>";
}

TEST(AddressLimit, LargeStatementsNearTheLimitFailCleanly) {
  if (kSanitized) GTEST_SKIP() << "RLIMIT_AS cannot be used under AddressSanitizer: its shadow memory needs "
                                  "terabytes of address space";
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"SELECT of every row", "SELECT * FROM t"},
      {"ORDER BY", "SELECT * FROM t ORDER BY note DESC, id"},
      {"GROUP BY", "SELECT note, COUNT(*), MIN(name), MAX(name), SUM(id) FROM t GROUP BY note"},
      {"GROUP BY with HAVING", "SELECT grp, COUNT(*), MIN(name) FROM t GROUP BY grp HAVING COUNT(*) > 1"},
      {"DISTINCT", "SELECT DISTINCT note, grp FROM t"},
      {"a join", "SELECT a.id, b.name FROM t a JOIN t b ON a.id = b.grp"},
  };
  for (Origin::Kind kind : {Origin::Kind::Memory, Origin::Kind::Workspace}) {
    std::vector<std::string> setup = {"CREATE TABLE t (id INTEGER, name TEXT, grp INTEGER, note TEXT)"};
    for (int chunk = 0; chunk < 20; ++chunk) {
      std::string insert = "INSERT INTO t VALUES ";
      for (int i = 0; i < 1000; ++i) {
        const int id = chunk * 1000 + i;
        insert += (i == 0 ? "(" : ", (") + std::to_string(id) + ", 'name of row " + std::to_string(id) +
                  " with a tail', " + std::to_string(id % 997) + ", 'note " + std::to_string(id % 3001) + "')";
      }
      setup.push_back(std::move(insert));
    }
    const Origin origin(kind, setup);
    QoDb* db = origin.open();
    ASSERT_NE(db, nullptr);
    for (const Case& c : cases) {
      // From no room at all, in steps of 512 KiB, until the statement runs.
      int failures = 0;
      std::string outcome;
      for (std::uint64_t extra = 0; extra <= (256u << 20); extra += 512 * 1024) {
        outcome = limited_run(db, c.sql, extra);
        if (outcome == "ok") break;
        ++failures;
        EXPECT_TRUE(is_out_of_memory_text(outcome))
            << c.name << " (" << kind_name(kind) << ") with " << extra / 1024 << " KiB of room: " << outcome;
      }
      EXPECT_EQ(outcome, "ok") << c.name << " (" << kind_name(kind) << ") never ran within the limits tried";
      EXPECT_GT(failures, 0) << c.name << " (" << kind_name(kind) << ") ran even without room";
    }
    qo_close(db);
  }
}

// A statement whose rows fit but whose JSON text does not: one row holding a
// 4 MiB text, read with the address space limited to a little more than
// that. The failures between "no room" and success name their steps, and
// the last step to fail is the writing of the result.
TEST(AddressLimit, AResultThatDoesNotFitSaysWritingTheResult) {
  if (kSanitized) GTEST_SKIP() << "RLIMIT_AS cannot be used under AddressSanitizer: its shadow memory needs "
                                  "terabytes of address space";
  const Origin origin(Origin::Kind::Memory,
                      {"CREATE TABLE big (id, body)", "INSERT INTO big VALUES (1, '" + std::string(4 << 20, 'b') + "')"});
  QoDb* db = origin.open();
  ASSERT_NE(db, nullptr);
  std::vector<std::string> failures;
  std::string outcome;
  for (std::uint64_t extra = 0; extra <= (64u << 20); extra += 256 * 1024) {
    outcome = limited_run(db, "SELECT body FROM big", extra);
    if (outcome == "ok") break;
    failures.push_back(outcome);
    EXPECT_TRUE(is_out_of_memory_text(outcome)) << extra / 1024 << " KiB of room: " << outcome;
  }
  EXPECT_EQ(outcome, "ok");
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.back(), "query resource limit exceeded: out of memory while writing the result");
  qo_close(db);
}

// An image opened with the address space limited below what its mapping
// needs: the system refuses the mapping (ENOMEM), and the open says it ran
// out of memory, never that an i/o error happened; with room enough it
// opens.
TEST(AddressLimit, AnImageThatCannotBeMappedSaysOpeningRanOutOfMemory) {
  if (kSanitized) GTEST_SKIP() << "RLIMIT_AS cannot be used under AddressSanitizer: its shadow memory needs "
                                  "terabytes of address space";
  std::vector<std::string> setup = {"CREATE TABLE t (id INTEGER, body TEXT)"};
  for (int chunk = 0; chunk < 8; ++chunk) {
    std::string insert = "INSERT INTO t VALUES ";
    for (int i = 0; i < 1000; ++i) {
      const int id = chunk * 1000 + i;
      insert += (i == 0 ? "(" : ", (") + std::to_string(id) + ", '" + std::string(1000, 'b') + std::to_string(id) +
                "')";
    }
    setup.push_back(std::move(insert));
  }
  const Origin origin(Origin::Kind::Memory, setup);
  const std::string path = origin.run_dir() + ".qodb";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(origin.image().data(), 1, origin.image().size(), f), origin.image().size());
    std::fclose(f);
  }
  ASSERT_GT(origin.image().size(), 8u << 20);
  int failures = 0;
  std::string outcome;
  for (std::uint64_t extra = 0; extra <= (64u << 20); extra += 1024 * 1024) {
    const auto out = run_bounded(
        [&] {
          grow_stack(256 * 1024);
          const rlimit limit{address_space() + extra, RLIM_INFINITY};
          if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("<setrlimit failed>");
          QoDb* db = qo_open_prod(path.c_str());
          if (db != nullptr) {
            qo_close(db);
            return std::string("ok");
          }
          const char* e = qo_last_error();
          return std::string(e != nullptr ? e : "<no last error>");
        },
        std::chrono::seconds(60));
    outcome = out ? *out : "<timed out>";
    if (outcome == "ok") break;
    ++failures;
    EXPECT_EQ(outcome, "query resource limit exceeded: out of memory while opening the database")
        << extra / 1024 << " KiB of room";
  }
  EXPECT_EQ(outcome, "ok");
  EXPECT_GT(failures, 0) << "the image opened even without room";
}

}  // namespace
}  // namespace qo::testing
