// Memory is reserved in proportion to what a statement needs, not to the
// length of its text: the bytes the lexer, the parser and the C boundary
// request for statements whose text is long but whose tokens are few.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/query/lexer.h"
#include "engine/query/parser.h"
#include "memory/counting_allocator.h"
#include "qorantis.h"

namespace qo {
namespace {

using testing::allocated_bytes;
using testing::reset_allocated_bytes;

// Bytes requested by f().
std::uint64_t bytes_of(const std::function<void()>& f) {
  reset_allocated_bytes();
  f();
  return allocated_bytes();
}

// Bytes requested to lex `sql`; its token count into `tokens`.
std::uint64_t bytes_to_lex(const std::string& sql, std::size_t& tokens) {
  return bytes_of([&] {
    auto toks = query::tokenize(sql);
    ASSERT_TRUE(toks.ok());
    tokens = toks->size();
  });
}

TEST(Reservation, TokensAreReservedAsTheyComeNotPerByteOfText) {
  const std::string text(1 << 20, 'x');  // one literal of 1 MiB
  struct Case {
    const char* name;
    std::string sql;
    std::size_t tokens;
  };
  const Case cases[] = {
      {"one long literal", "SELECT '" + text + "'", 2},
      {"a long literal among short tokens", "INSERT INTO t VALUES (1, '" + text + "', 2.5)", 11},
  };
  for (const Case& c : cases) {
    std::size_t got_tokens = 0;
    const std::uint64_t bytes = bytes_to_lex(c.sql, got_tokens);
    EXPECT_EQ(got_tokens, c.tokens) << c.name;
    // The literal's own copy, plus little: not a token per four bytes.
    EXPECT_LT(bytes, text.size() + 512 * 1024) << c.name;
  }
}

// A long statement of many short tokens: the list is neither grown by
// doubling to the end (which requests two to four times its tokens' size in
// all) nor reserved for what its first part promises for the rest of the
// text (a long literal or a long run of spaces after short rows promised
// room for millions of tokens): it holds exactly its tokens.
TEST(Reservation, AListOfManyTokensHoldsExactlyItsTokens) {
  std::string rows = "INSERT INTO t VALUES ";
  for (int i = 0; i < 200000; ++i) rows += (i == 0 ? "(" : ", (") + std::to_string(i) + ", 'row " + std::to_string(i) + "')";
  const std::string literal(8 << 20, 'x');
  struct Case {
    const char* name;
    std::string sql;
    std::size_t tokens;
    std::size_t text;  // bytes of the one text too long to live inside its token
  };
  const Case cases[] = {
      {"short rows", rows, 4 + 6 * 200000u - 1, 0},
      {"short rows, then a long literal", rows + ", (1, '" + literal + "')", 4 + 6 * 200001u - 1, literal.size()},
      {"short rows, then a long run of spaces", rows + std::string(8 << 20, ' '),
       4 + 6 * 200000u - 1, 0},
  };
  for (const Case& c : cases) {
    std::size_t tokens = 0;
    const std::uint64_t bytes = bytes_to_lex(c.sql, tokens);
    EXPECT_EQ(tokens, c.tokens) << c.name;
    const double need = static_cast<double>(tokens * sizeof(query::TokAt) + c.text);
    EXPECT_LT(static_cast<double>(bytes), 1.05 * need) << c.name << ": " << bytes << " bytes requested for " << need;
  }
}

TEST(Reservation, ParsingAndRunningALongStatementCostsAboutItsText) {
  const std::string text(1 << 20, 'y');
  QoDb* db = qo_open_memory();
  ASSERT_NE(db, nullptr);
  char* r = qo_query(db, "CREATE TABLE t (a, b)");
  ASSERT_NE(r, nullptr);
  qo_string_free(r);
  const std::string insert = "INSERT INTO t VALUES (1, '" + text + "')";
  const std::uint64_t bytes = bytes_of([&] {
    char* out = qo_query(db, insert.c_str());
    ASSERT_NE(out, nullptr) << qo_last_error();
    qo_string_free(out);
  });
  // The text is held by its token, the parsed statement, the cursor's copy of
  // the statement and the blob store: a few copies, not the ~20 MiB of
  // tokens a reservation per byte of text would take.
  EXPECT_LT(bytes, 8 * text.size()) << bytes;
  qo_close(db);
}

}  // namespace
}  // namespace qo
