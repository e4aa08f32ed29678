// Cursor: reading operations, their messages and positions, end-of-input
// handling, and the predicate node counter.
#include "engine/query/cursor.h"

#include <gtest/gtest.h>

#include <string>

namespace qo::query {
namespace {

// Tokenizes first and throws on a lexing error, so a test given bad SQL fails loudly instead of
// running on a broken cursor; the text goes along so errors can quote the line.
Cursor make(const std::string& sql) {
  auto toks = tokenize(sql);
  if (!toks.ok()) throw std::runtime_error(toks.error().text());
  return Cursor(std::move(toks).value(), sql);
}

// Gives "<ok>" on success, so a test expecting an error shows a readable mismatch.
template <class R>
std::string err(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error().text();
}

TEST(Cursor, EmptyAndBlankTextFailAtEnd) {
  Cursor c = make("");
  EXPECT_EQ(c.peek(), nullptr);
  EXPECT_EQ(c.current_position(), 0u);
  EXPECT_EQ(err(c.next()), "unexpected end of statement (line 1, column 1)\n  \n  ^");
  Cursor b = make("   ");
  // end_pos counts characters, so three spaces end at 3 and the error points at column 4.
  EXPECT_EQ(b.end_pos, 3u);
  EXPECT_EQ(err(b.next()), "unexpected end of statement (line 1, column 4)\n     \n     ^");
}

TEST(Cursor, NextPeekAndPositions) {
  // é is two bytes but one character: after reading it the position is 2 (é, space), and the five
  // characters put end_pos at 5.
  Cursor c = make("é ( x");
  ASSERT_NE(c.peek(), nullptr);
  EXPECT_EQ(c.current_position(), 0u);
  auto t = c.next();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(**t, Tok::word("é"));
  EXPECT_EQ(c.current_position(), 2u);
  EXPECT_EQ(*c.peek(), Tok(Tok::Kind::LParen));
  // pos is a token index, while current_position is a character position.
  EXPECT_EQ(c.pos, 1u);  // peek consumes nothing
  ASSERT_TRUE(c.expect(Tok::Kind::LParen).ok());
  ASSERT_TRUE(c.next().ok());
  EXPECT_EQ(c.current_position(), c.end_pos);
  EXPECT_EQ(c.end_pos, 5u);
}

TEST(Cursor, IdentValueExpectKeywordErrors) {
  {
    Cursor c = make("SELECT 5");
    // SELECT is accepted as an identifier; the 5 after it is not.
    ASSERT_TRUE(c.ident().ok());
    EXPECT_EQ(err(c.ident()), "expected identifier, found Int(5) (line 1, column 8)\n  SELECT 5\n         ^");
    EXPECT_EQ(c.pos, 1u);  // the offending token is not consumed
  }
  {
    Cursor c = make("x");
    EXPECT_EQ(err(c.expect(Tok::Kind::LParen)), "expected LParen, found Word(\"x\") (line 1, column 1)\n  x\n  ^");
  }
  {
    Cursor c = make("DROP INDEX");
    ASSERT_TRUE(c.keyword("drop").ok());
    EXPECT_EQ(err(c.keyword("table")),
              "expected `table`, found Word(\"INDEX\") (line 1, column 6)\n  DROP INDEX\n       ^");
    // The failed keyword left INDEX unread, so it can still be matched.
    EXPECT_TRUE(c.keyword("index").ok());
    // At the end every operation reports the end of the statement.
    const std::string end = "unexpected end of statement (line 1, column 11)\n  DROP INDEX\n            ^";
    EXPECT_EQ(err(c.keyword("x")), end);
    EXPECT_EQ(err(c.ident()), end);
    EXPECT_EQ(err(c.value()), end);
    EXPECT_EQ(err(c.expect(Tok::Kind::Comma)), end);
    EXPECT_EQ(err(c.column_ref()), end);
  }
  {
    // Keyword matching: ASCII case only, whole word.
    Cursor c = make("TaBlE tables");
    EXPECT_TRUE(c.keyword("table").ok());
    // The second word is tables, which is longer than table and so does not match.
    EXPECT_FALSE(c.keyword("table").ok());
  }
}

TEST(Cursor, Values) {
  // Null is read in any letter case; -2.5 becomes -2500000 millionths; TRUE is a plain word, not a
  // value, and its error points at position 26, column 27.
  Cursor c = make("NULL null Null 5 -2.5 'x' TRUE");
  for (int i = 0; i < 3; ++i) {
    auto v = c.value();
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->is_null());
  }
  EXPECT_EQ(*c.value(), Value::integer(5));
  EXPECT_EQ(*c.value(), Value::decimal(-2500000));
  EXPECT_EQ(*c.value(), Value::text("x"));
  EXPECT_EQ(err(c.value()),
            "expected a value, found Word(\"TRUE\") (line 1, column 27)\n  NULL null Null 5 -2.5 'x' TRUE\n  " +
                std::string(26, ' ') + "^");
}

TEST(Cursor, ColumnRef) {
  {
    Cursor c = make("t.c a.b.c");
    EXPECT_EQ(*c.column_ref(), "t.c");
    // A column reference is a word, optionally followed by a dot and one more word, so a.b.c stops
    // after a.b and leaves the second dot unread.
    EXPECT_EQ(*c.column_ref(), "a.b");
    EXPECT_EQ(*c.peek(), Tok(Tok::Kind::Dot));  // one qualifier at most
  }
  {
    Cursor c = make("t.");
    EXPECT_EQ(err(c.column_ref()), "unexpected end of statement (line 1, column 3)\n  t.\n    ^");
  }
  {
    Cursor c = make("t.5");
    EXPECT_EQ(err(c.column_ref()), "expected identifier, found Int(5) (line 1, column 3)\n  t.5\n    ^");
  }
}

TEST(Cursor, PeekKw) {
  Cursor c = make("Where 'where'");
  EXPECT_TRUE(peek_kw(c, "where"));
  EXPECT_FALSE(peek_kw(c, "wher"));
  // Moving pos directly puts the cursor on the string token, then past the end, where peek_kw
  // returns false rather than failing.
  c.pos = 1;
  EXPECT_FALSE(peek_kw(c, "where"));  // a string is no keyword
  c.pos = 2;
  EXPECT_FALSE(peek_kw(c, "where"));
}

TEST(Cursor, PredicateNodeLimit) {
  Cursor c = make("a\nbb");
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(c.count_predicate_node(0).ok());
  EXPECT_EQ(err(c.count_predicate_node(3)),
            "predicate complexity exceeds the 256-node limit (line 2, column 2)\n  bb\n   ^");
  EXPECT_EQ(c.predicate_nodes, 257u);
  c.predicate_nodes = UINT64_MAX;  // saturates rather than wrapping to zero
  EXPECT_FALSE(c.count_predicate_node(0).ok());
  EXPECT_EQ(c.predicate_nodes, UINT64_MAX);
}

}  // namespace
}  // namespace qo::query
