// QoError: the display text of every kind and the debug form.
#include "core/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/fs.h"

namespace qo {
namespace {

// Each case pairs a constructor with the kind it must report and its exact display text.
TEST(QoError, DisplayOfEveryKind) {
  struct Case {
    QoError e;
    QoError::Kind kind;
    const char* want;
  };
  // Numeric fields print in decimal, including the largest unsigned 64-bit page id in full. The
  // page type is the exception: it prints as 0x and two uppercase hex digits, so 0 gives 0x00 and
  // 171 gives 0xAB.
  const Case cases[] = {
      {QoError::io("failed to fill whole buffer"), QoError::Kind::Io,
       "i/o error: failed to fill whole buffer"},
      {QoError::signature_mismatch({'Q', 'O', 'D', 'B'}, {0x00, 0x0A, 0xFF, 0x10}),
       QoError::Kind::SignatureMismatch,
       "invalid signature: expected magic [51, 4F, 44, 42], found [00, 0A, FF, 10]"},
      {QoError::signature_mismatch({'Q', 'O', 'D', 'B'}, {1, 2, 3, 4}), QoError::Kind::SignatureMismatch,
       "invalid signature: expected magic [51, 4F, 44, 42], found [01, 02, 03, 04]"},
      {QoError::corruption("record: truncated row"), QoError::Kind::Corruption,
       "data corruption: record: truncated row"},
      {QoError::page_fault(18446744073709551615ull), QoError::Kind::PageFault,
       "page fault: page 18446744073709551615 is not resident"},
      {QoError::buffer_too_small(24, 3), QoError::Kind::BufferTooSmall,
       "buffer too small: needed 24 bytes, got 3"},
      {QoError::out_of_bounds(5, 3), QoError::Kind::OutOfBounds, "offset 5 out of bounds for region of 3 bytes"},
      {QoError::invalid_page_type(0), QoError::Kind::InvalidPageType, "invalid page type discriminant: 0x00"},
      {QoError::invalid_page_type(0x1F), QoError::Kind::InvalidPageType, "invalid page type discriminant: 0x1F"},
      {QoError::invalid_page_type(171), QoError::Kind::InvalidPageType, "invalid page type discriminant: 0xAB"},
      {QoError::invalid_page_type(255), QoError::Kind::InvalidPageType, "invalid page type discriminant: 0xFF"},
      {QoError::page_full(4064, 12), QoError::Kind::PageFull, "page full: requested 4064 bytes, only 12 available"},
      {QoError::cas_miss("af13"), QoError::Kind::CasMiss, "content-addressable storage miss for hash af13"},
      {QoError::read_only(), QoError::Kind::ReadOnly,
       "database is read-only (production mode); mutations are not permitted"},
      {QoError::table_not_found("users"), QoError::Kind::TableNotFound, "table not found: users"},
      {QoError::schema("no column `x`"), QoError::Kind::Schema, "schema error: no column `x`"},
      {QoError::query("EXPLAIN requires a SELECT statement"), QoError::Kind::Query,
       "query parse error: EXPLAIN requires a SELECT statement"},
      {QoError::resource_limit("row count overflow"), QoError::Kind::ResourceLimit,
       "query resource limit exceeded: row count overflow"},
      {QoError::transaction("no transaction is active"), QoError::Kind::Transaction,
       "transaction error: no transaction is active"},
      {QoError::manifest("expected value at line 1 column 1"), QoError::Kind::Manifest,
       "manifest error: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // want is streamed into the failure message, so a kind mismatch shows which case it came from.
    EXPECT_EQ(c.e.kind(), c.kind) << c.want;
    EXPECT_EQ(c.e.display(), c.want);
    // display is called twice and both results must agree, so rendering leaves the error
    // unchanged.
    EXPECT_EQ(c.e.display(), c.e.display()) << "displaying must not change the error";
  }
}

TEST(QoError, InnerTextsAreNeitherQuotedNorEscaped) {
  // Inner text is pasted verbatim: quotes, a newline and braces stay as given, and an empty name
  // leaves the trailing space after the colon.
  EXPECT_EQ(QoError::schema("a \"b\"\n{}").display(), "schema error: a \"b\"\n{}");
  EXPECT_EQ(QoError::table_not_found("").display(), "table not found: ");
}

TEST(QoError, IoFromTheOperatingSystem) {
  // fs::io_error builds an Io error from an errno value, keeps the code in os_code, and renders
  // the system message with the number appended as (os error N).
  QoError e = fs::io_error(ENOENT);
  EXPECT_EQ(e.kind(), QoError::Kind::Io);
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(e.display(), "i/o error: No such file or directory (os error 2)");
  // The short read and short write helpers give fixed Io texts; the short read text matches
  // QoError::io with the same words above.
  EXPECT_EQ(fs::short_read().display(), "i/o error: failed to fill whole buffer");
  EXPECT_EQ(fs::short_write().display(), "i/o error: failed to write whole buffer");
}

TEST(QoError, DebugForm) {
  // debug names the kind. Fields appear as name: value pairs, ReadOnly has no payload, string
  // payloads are quoted with their inner quotes escaped, and the page type is shown in decimal
  // (171, where display showed 0xAB).
  EXPECT_EQ(QoError::page_fault(3).debug(), "PageFault { page_id: 3 }");
  EXPECT_EQ(QoError::out_of_bounds(5, 3).debug(), "OutOfBounds { offset: 5, size: 3 }");
  EXPECT_EQ(QoError::read_only().debug(), "ReadOnly");
  EXPECT_EQ(QoError::schema("say \"x\"").debug(), "Schema(\"say \\\"x\\\"\")");
  EXPECT_EQ(QoError::invalid_page_type(171).debug(), "InvalidPageType(171)");
}

}  // namespace
}  // namespace qo
