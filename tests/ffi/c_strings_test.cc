// Texts and buffers crossing the C boundary: the strict UTF-8 check of
// text arguments and the caller-owned copies of results.
#include "ffi/c_strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qo::ffi {
namespace {

// One row of the validation table: the bytes given to both checks and whether they must be
// accepted.
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(Utf8, StrictValidation) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "SELECT 1", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"largest scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"first after surrogates U+E000", "\xEE\x80\x80", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"byte FF", "a\xFF", false},
      {"overlong two-byte C0", "\xC0\x80", false},
      {"overlong two-byte C1", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"lone continuation", "\x80", false},
      {"truncated two-byte at end", "ab\xC3", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"ascii after a broken sequence", "\xC3(", false},
      {"long mixed text", "abcdefgh\xC3\xA9ijklmnop\xF0\x9F\x98\x80qrstuvwxyz0123", true},
      {"bad byte after a long ASCII run", std::string(20, 'a') + "\xFF" + std::string(10, 'b'), false},
      {"truncated after a long ASCII run", std::string(16, 'a') + "\xE2\x82", false},
      {"surrogate inside long text", "0123456789\xED\xB0\x80" + std::string(9, 'z'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    // text_arg reads only up to the first NUL, so a case holding one would be judged on a shorter
    // prefix.
    if (c.bytes.find('\0') == std::string::npos) {
      EXPECT_EQ(text_arg(c.bytes.c_str()).has_value(), c.valid) << c.name;
    }
  }
  EXPECT_FALSE(text_arg(nullptr).has_value());
}

TEST(Utf8, TextArgStopsAtFirstNulAndViewsCallerMemory) {
  // buf holds "ok", a NUL and then a byte that is invalid on its own; acceptance shows that the
  // check ends at the first NUL.
  const char buf[] = "ok\0\xFF";
  auto v = text_arg(buf);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "ok");
  // Equal addresses show that the result views the caller's array instead of copying it, so it is
  // valid only while that array lives.
  EXPECT_EQ(v->data(), buf);
}

TEST(CStrings, StringToCCopiesWithTerminator) {
  for (std::string_view s : {std::string_view(""), std::string_view("{\"done\":true}")}) {
    char* c = string_to_c(s);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string_view(c), s);
    // Different addresses show a fresh allocation, which the caller releases with free.
    EXPECT_NE(static_cast<const void*>(c), static_cast<const void*>(s.data()));
    std::free(c);
  }
}

TEST(CStrings, CBufferIsNeverNullAndFreeReleasesIt) {
  // Size 0 must still return non-NULL, so callers can release every result the same way.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    std::uint8_t* p = c_buffer(n);
    ASSERT_NE(p, nullptr) << n;
    // Writing the first and the last byte lets the address sanitizer catch a block shorter than n;
    // with n at 0 there is no byte to write.
    if (n > 0) {
      p[0] = 'Q';
      p[n - 1] = 255;
    }
    std::free(p);  // qo_bytes_free's release: must accept it (ASan checks)
  }
}

// A text written in place: what was appended, in order, with its NUL; an
// append that cannot be had leaves the text as it was.
TEST(CStrings, CTextReleasesWhatWasAppended) {
  // The 3000 pieces "[0]" to "[2999]" come to 16890 characters, plus the final dot, so the text
  // grows through many appends.
  for (std::size_t pieces : {std::size_t{0}, std::size_t{1}, std::size_t{3000}}) {
    CText text;
    std::string want;
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::string piece = "[" + std::to_string(i) + "]";
      text.append(piece.data(), piece.size());
      want += piece;
    }
    text.push_back('.');
    want += '.';
    volatile std::size_t huge = SIZE_MAX - 1;  // known only at run time, as a real length is
    // The impossible size throws std::bad_alloc, and the next check shows that the failed append
    // left the text as it was.
    EXPECT_THROW(text.append("x", huge), std::bad_alloc);
    EXPECT_EQ(text.size(), want.size());
    // release hands the buffer to the caller and empties the CText, as the size check of 0 below
    // shows.
    char* c = text.release();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c), want);
    EXPECT_EQ(text.size(), 0u);
    std::free(c);  // qo_string_free's release
  }
}

}  // namespace
}  // namespace qo::ffi
