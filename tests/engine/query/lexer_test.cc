// Lexer: token sequences with positions, literal ranges, the parenthesis
// depth limit, every lexing error with its line, column and caret, and the
// positioned error text itself.
#include "engine/query/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qo::query {
namespace {

// Tokens as "Debug@pos" joined by spaces, or "ERR:" and the error text.
std::string lex(const std::string& sql) {
  auto r = tokenize(sql);
  if (!r.ok()) return "ERR:" + r.error().text();
  std::string out;
  for (const auto& t : *r) {
    if (!out.empty()) out += ' ';
    out += t.tok.debug() + "@" + std::to_string(t.pos);
  }
  return out;
}

struct LexCase {
  std::string sql;
  std::string want;
};

const std::vector<LexCase>& token_cases() {
  static const std::vector<LexCase> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"(),=*.;", "LParen@0 RParen@1 Comma@2 Eq@3 Star@4 Dot@5 Semicolon@6"},
      {"<> != < <= > >= ==", "Ne@0 Ne@3 Lt@6 Le@8 Gt@11 Ge@13 Eq@16 Eq@17"},
      {"a<", "Word(\"a\")@0 Lt@1"},
      {"a<b", "Word(\"a\")@0 Lt@1 Word(\"b\")@2"},
      {"SeLeCt x_1 FROM _t", "Word(\"SeLeCt\")@0 Word(\"x_1\")@7 Word(\"FROM\")@11 Word(\"_t\")@16"},
      {"a-1", "Word(\"a\")@0 Int(-1)@1"},
      {"1abc", "Int(1)@0 Word(\"abc\")@1"},
      {"1.5.2", "Dec(1500000)@0 Dot@3 Int(2)@4"},
      {".5", "Dot@0 Int(5)@1"},
      {"007 00.5 -1.5", "Int(7)@0 Dec(500000)@4 Dec(-1500000)@9"},
      {"1.1234567 0.1234567", "Dec(1123456)@0 Dec(123456)@10"},
      {"-0.000001 0.0", "Dec(-1)@0 Dec(0)@10"},
      {"9223372036854775807", "Int(9223372036854775807)@0"},
      {"-9223372036854775808", "Int(-9223372036854775808)@0"},
      {"-0009223372036854775808", "Int(-9223372036854775808)@0"},
      {"'it''s' '' 'a\nb'", "Str(\"it's\")@0 Str(\"\")@8 Str(\"a\\nb\")@11"},
      {"''''", "Str(\"'\")@0"},
      {"'é' x", "Str(\"é\")@0 Word(\"x\")@4"},
      // Words: non-ASCII letters and Number characters; positions in characters.
      {"ÿber_2 _x", "Word(\"ÿber_2\")@0 Word(\"_x\")@7"},
      {"²x", "Word(\"²x\")@0"},
      {"日本語 =", "Word(\"日本語\")@0 Eq@4"},
      {"x٣", "Word(\"x٣\")@0"},
      // Unicode whitespace separates tokens.
      {"a\u00a0b\u3000c\u2028d\u0085e", "Word(\"a\")@0 Word(\"b\")@2 Word(\"c\")@4 Word(\"d\")@6 Word(\"e\")@8"},
      // Unbalanced parentheses are not a lexing error.
      {"())(", "LParen@0 RParen@1 RParen@2 LParen@3"},
  };
  return cases;
}

TEST(Lexer, TokenSequencesAndPositions) {
  for (const auto& c : token_cases()) EXPECT_EQ(lex(c.sql), c.want) << c.sql;
}

TEST(Lexer, DecimalRange) {
  // 2^127 - 1 = 170141183460469231731687303715884105727 millionths.
  auto max = tokenize("170141183460469231731687303715884.105727");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ((*max)[0].tok, Tok::dec(kI128Max));
  auto min = tokenize("-170141183460469231731687303715884.105727");
  ASSERT_TRUE(min.ok());
  EXPECT_EQ((*min)[0].tok, Tok::dec(-kI128Max));
  // Digits beyond the sixth are cut, so the cut part cannot overflow.
  auto cut = tokenize("170141183460469231731687303715884.1057279999");
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ((*cut)[0].tok, Tok::dec(kI128Max));
  for (const char* sql : {"170141183460469231731687303715884.105728",
                          "-170141183460469231731687303715884.105728",
                          "170141183460469231731687303715885.0",
                          "99999999999999999999999999999999999999999.0"}) {
    auto r = tokenize(sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_EQ(r.error().text().substr(0, 41), "decimal literal out of range (line 1, col") << sql;
  }
}

const std::vector<LexCase>& error_cases() {
  static const std::vector<LexCase> cases = {
      {"a - 1", "expected digits (line 1, column 3)\n  a - 1\n    ^"},
      {"- 5", "expected digits (line 1, column 1)\n  - 5\n  ^"},
      {"x -", "expected digits (line 1, column 3)\n  x -\n    ^"},
      {"9223372036854775808",
       "invalid integer `9223372036854775808` (line 1, column 1)\n  9223372036854775808\n  ^"},
      {"x = -9223372036854775809",
       "invalid integer `-9223372036854775809` (line 1, column 5)\n  x = -9223372036854775809\n      ^"},
      {"1.", "expected digits after `.` (line 1, column 1)\n  1.\n  ^"},
      {"a 1.x", "expected digits after `.` (line 1, column 3)\n  a 1.x\n    ^"},
      {"a -1.x", "expected digits after `.` (line 1, column 3)\n  a -1.x\n    ^"},
      {"x 'abc", "unterminated string literal (line 1, column 3)\n  x 'abc\n    ^"},
      {"'it''", "unterminated string literal (line 1, column 1)\n  'it''\n  ^"},
      {"a !", "expected `=` after `!` (line 1, column 3)\n  a !\n    ^"},
      {"a !<", "expected `=` after `!` (line 1, column 3)\n  a !<\n    ^"},
      {"€", "unexpected character `€` (line 1, column 1)\n  €\n  ^"},
      {"a ?", "unexpected character `?` (line 1, column 3)\n  a ?\n    ^"},
      {"\"x\"", "unexpected character `\"` (line 1, column 1)\n  \"x\"\n  ^"},
      {"a + b", "unexpected character `+` (line 1, column 3)\n  a + b\n    ^"},
      {"a -- c", "expected digits (line 1, column 3)\n  a -- c\n    ^"},
      // Positions count characters: the `!` is column 12 whatever the bytes of é.
      {"SELECT 'é' !", "expected `=` after `!` (line 1, column 12)\n  SELECT 'é' !\n             ^"},
      // A string spanning lines moves later errors to the following line.
      {"SELECT 'a\nbc' #", "unexpected character `#` (line 2, column 5)\n  bc' #\n      ^"},
      // A carriage return stays part of the line and counts as one column.
      {"a\r\n\tb %", "unexpected character `%` (line 2, column 4)\n  \tb %\n     ^"},
  };
  return cases;
}

TEST(Lexer, ErrorTexts) {
  for (const auto& c : error_cases()) EXPECT_EQ(lex(c.sql), "ERR:" + c.want) << c.sql;
}

// A long list counts the tokens still to come before it grows. Behind a
// first line of some 20,000 tokens, every case above gives the same tokens
// (shifted by the line's characters) and the same error (one line further
// down).
TEST(Lexer, LongStatementsLexAsShortOnes) {
  std::string first;
  while (first.size() <= 70'000) first += "x,\u00e9\u00e9 -1.5 'a''b' ";
  first += "\n";
  const std::size_t shift = char_count(first);
  const std::string first_tokens = lex(first);
  for (const auto& c : token_cases()) {
    std::string want = first_tokens;
    auto short_list = tokenize(c.sql);
    ASSERT_TRUE(short_list.ok());
    for (const auto& t : *short_list) want += " " + t.tok.debug() + "@" + std::to_string(t.pos + shift);
    EXPECT_EQ(lex(first + c.sql), want) << c.sql;
  }
  for (const auto& c : error_cases()) {
    const std::size_t at = c.want.find("(line ") + 6;
    const std::size_t end = c.want.find(',', at);
    const std::string want = c.want.substr(0, at) + std::to_string(std::stoi(c.want.substr(at, end - at)) + 1) +
                             c.want.substr(end);
    EXPECT_EQ(lex(first + c.sql), "ERR:" + want) << c.sql;
  }
  std::string deep = first + std::string(65, '(');
  auto r = tokenize(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "SQL expression nesting exceeds the 64-level limit (line 2, column 65)\n  " +
                                  std::string(65, '(') + "\n  " + std::string(64, ' ') + "^");
}

// A long statement's list holds exactly its tokens, wherever its bytes are:
// a long literal or a long run of spaces is one token or none, not room for
// as many tokens as the text around it would promise.
TEST(Lexer, LongStatementListHoldsItsTokens) {
  std::string rows;
  for (int i = 0; rows.size() < 200'000; ++i) rows += "(" + std::to_string(i) + ", 'r'),";
  const std::string literal = "'" + std::string(1'000'000, 'x') + "'";
  const std::string spaces(1'000'000, ' ');
  for (const std::string& sql : {rows + literal, literal + rows, rows + spaces + "1", "(" + rows + ")",
                                 "INSERT INTO t VALUES " + rows + "(1, " + literal + ")"}) {
    auto r = tokenize(sql);
    ASSERT_TRUE(r.ok());
    EXPECT_GT(r->size(), 50'000u);
    EXPECT_EQ(r->capacity(), r->size()) << sql.substr(0, 40);
  }
}

TEST(Lexer, ParenthesisDepthLimit) {
  std::string ok64(64, '(');
  EXPECT_TRUE(tokenize(ok64).ok());
  std::string bad = "x " + std::string(65, '(');
  auto r = tokenize(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QoError::Kind::Query);
  EXPECT_EQ(r.error().text(), "SQL expression nesting exceeds the 64-level limit (line 1, column 67)\n  " +
                                  bad + "\n  " + std::string(66, ' ') + "^");
  // Closing parentheses give depth back; extra closes never go below zero.
  std::string balanced;
  for (int i = 0; i < 100; ++i) balanced += "(a)";
  EXPECT_TRUE(tokenize(std::string(10, ')') + balanced + std::string(64, '(')).ok());
  // Parentheses inside string literals do not count.
  EXPECT_TRUE(tokenize("'" + std::string(100, '(') + "'").ok());
}

TEST(Lexer, DebugTextEscapes) {
  EXPECT_EQ(Tok::word("a\"b\\c").debug(), "Word(\"a\\\"b\\\\c\")");
  EXPECT_EQ(Tok::str(std::string("\t\r\n\0x", 5)).debug(), "Str(\"\\t\\r\\n\\0x\")");
  EXPECT_EQ(Tok::str("\x01\x7f").debug(), "Str(\"\\u{1}\\u{7f}\")");
  EXPECT_EQ(Tok::str("e\u0301").debug(), "Str(\"e\\u{301}\")");  // combining mark
  EXPECT_EQ(Tok::str("it's é").debug(), "Str(\"it's é\")");
  EXPECT_EQ(Tok::integer(-7).debug(), "Int(-7)");
  EXPECT_EQ(Tok::dec(1500000).debug(), "Dec(1500000)");
  EXPECT_EQ(Tok(Tok::Kind::Semicolon).debug(), "Semicolon");
}

TEST(Lexer, TokenEquality) {
  EXPECT_EQ(Tok::word("a"), Tok::word("a"));
  EXPECT_NE(Tok::word("a"), Tok::word("A"));
  EXPECT_NE(Tok::word("a"), Tok::str("a"));
  EXPECT_NE(Tok::integer(1), Tok::dec(1));
  EXPECT_EQ(Tok(Tok::Kind::Comma), Tok(Tok::Kind::Comma));
}

TEST(PointAt, LinesColumnsAndEnd) {
  // Error at the end of the text.
  EXPECT_EQ(point_at("SELECT * FROM", 13, "unexpected end of statement"),
            "unexpected end of statement (line 1, column 14)\n  SELECT * FROM\n  " + std::string(13, ' ') +
                "^");
  EXPECT_EQ(point_at("", 0, "m"), "m (line 1, column 1)\n  \n  ^");
  EXPECT_EQ(point_at("   ", 3, "m"), "m (line 1, column 4)\n     \n     ^");
  // After a trailing line feed: the next line, column 1, an empty line.
  EXPECT_EQ(point_at("SELECT\n", 7, "m"), "m (line 2, column 1)\n  \n  ^");
  // A position on a line feed belongs to the line it ends.
  EXPECT_EQ(point_at("ab\ncd", 2, "m"), "m (line 1, column 3)\n  ab\n    ^");
  EXPECT_EQ(point_at("ab\ncd\nef", 4, "m"), "m (line 2, column 2)\n  cd\n   ^");
  // Positions beyond the text are clamped to its end.
  EXPECT_EQ(point_at("ab", 99, "m"), "m (line 1, column 3)\n  ab\n    ^");
  // Multi-byte characters count once.
  EXPECT_EQ(point_at("é日x", 2, "m"), "m (line 1, column 3)\n  é日x\n    ^");
}

TEST(Lexer, CharCountMatchesEndPosition) {
  std::size_t n = 0;
  ASSERT_TRUE(tokenize("é '日本' x", &n).ok());
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(char_count("é '日本' x"), 8u);
}

TEST(Lexer, InvalidUtf8IsRefusedNotMisread) {
  // A stray continuation byte is one character and is refused.
  auto r = tokenize(std::string("a \x80"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().substr(0, 25), "unexpected character `\xEF\xBF\xBD");
  // A truncated sequence at the end of a string literal stays in the literal.
  auto s = tokenize(std::string("'\xE6\x97'"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)[0].tok.text(), std::string("\xE6\x97"));
}

}  // namespace
}  // namespace qo::query
