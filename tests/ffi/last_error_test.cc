// The per-thread last error.
#include "ffi/last_error.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qo::ffi {
namespace {

using namespace std::string_literals;

// Two kinds of input are checked: a string_view over a std::string literal whose "s" suffix keeps
// its NULs, and an owned std::string. Both must read back with each NUL turned into '?', so the C
// string is not cut short.
TEST(LastError, ReplacesEveryNulByQuestionMarkForBorrowedAndOwnedTexts) {
  set_last_error(std::string_view("\0a\0\0b\0"s));
  EXPECT_EQ(std::string(last_error()), "?a??b?");
  set_last_error("x\0y"s);
  EXPECT_EQ(std::string(last_error()), "x?y");
  clear_last_error();
}

TEST(LastError, PointerIsStableUntilNextSetOrClear) {
  set_last_error(std::string_view("first"));
  const char* a = last_error();
  // With no set or clear in between, repeated reads give the very same pointer, not a fresh copy.
  EXPECT_EQ(a, last_error());
  EXPECT_STREQ(a, "first");
  set_last_error(std::string("second"));
  EXPECT_STREQ(last_error(), "second");
  clear_last_error();
  // Once cleared, the last error reads as nullptr, so "no error" differs from an empty message.
  EXPECT_EQ(last_error(), nullptr);
  clear_last_error();  // clearing an empty last error is harmless
  EXPECT_EQ(last_error(), nullptr);
}

TEST(LastError, EmptyMessageIsStillAnError) {
  set_last_error(std::string_view());
  // An empty message still gives a non-null pointer, to "".
  ASSERT_NE(last_error(), nullptr);
  EXPECT_STREQ(last_error(), "");
  clear_last_error();
}

TEST(LastError, PanicText) {
  set_panic_error();
  EXPECT_STREQ(last_error(), "panic in a Qorantis FFI call");
  clear_last_error();
}

TEST(LastError, EachThreadHasItsOwn) {
  set_last_error(std::string_view("main thread"));
  const char* mine = last_error();
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element of seen, and all are joined before seen is read.
    threads.emplace_back([i, &seen] {
      const char* at_start = last_error();
      // A new thread starts with no error even though the main thread has one set.
      seen[i] = at_start == nullptr ? "empty" : at_start;
      set_last_error("thread " + std::to_string(i));
      seen[i] += std::string(" / ") + last_error();
      // The text is left set: the thread's destructor frees it at exit.
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], "empty / thread " + std::to_string(i));
  }
  // The threads' own sets leave the main thread's pointer and text untouched.
  EXPECT_EQ(last_error(), mine);
  EXPECT_STREQ(last_error(), "main thread");
  clear_last_error();
}

}  // namespace
}  // namespace qo::ffi
