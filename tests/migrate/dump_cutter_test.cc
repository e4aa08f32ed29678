// Cutting a dump into statements: semicolons, quoted runs, comments removed
// outside them, triggers kept whole through the END of their body, and a
// dump that ends inside a trigger or a block comment.
#include "migrate/dump_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qo::migrate {
namespace {

using Strings = std::vector<std::string>;

TEST(SplitStatements, CutsOutsideQuotedRunsAndComments) {
  struct Case {
    const char* dump;
    Strings want;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES ('a;b');", {"INSERT INTO t VALUES ('a;b')"}},
      {"a;b", {"a", "b"}},
      {"a; \n ", {"a"}},                    // blank tail left out
      {";;", {"", ""}},                     // pieces ended by ';' kept even when empty
      {" ; ", {" "}},
      {"'it''s;x';y", {"'it''s;x'", "y"}},  // doubled quote stays inside
      {"'x''';y", {"'x'''", "y"}},
      {"", {}},
      {"a;'b;c", {"a", "'b;c"}},                   // an unclosed string runs to the end
      {"x\xE2\x80\x83", {"x\xE2\x80\x83"}},        // non-blank tail kept as written
      {"x;\xE2\x80\x83", {"x"}},                   // EM SPACE is Unicode white space
      // Quoted names protect ';', quotes and comment markers like strings do.
      {"\"a;b\";c", {"\"a;b\"", "c"}},
      {"`a``;b`;c", {"`a``;b`", "c"}},
      {"[x;y]]z;w", {"[x;y]]z", "w"}},             // the first ] ends a bracketed name
      {"\"it's\" 'x;y';z", {"\"it's\" 'x;y'", "z"}},
      {"'a -- b /* c' \"--\" `/*` [--];", {"'a -- b /* c' \"--\" `/*` [--]"}},
      {"\"open; to the end", {"\"open; to the end"}},
      // Comments go, whatever they hold; a line comment leaves its line
      // feed, a block comment one blank.
      {"-- don't; stop\nINSERT INTO t VALUES (1);", {"\nINSERT INTO t VALUES (1)"}},
      {"a /* x; 'y */ b;c", {"a   b", "c"}},
      {"a/**/b;a/* /* */b", {"a b", "a b"}},        // block comments do not nest
      {"x -- c;'\ny", {"x \ny"}},
      {"SELECT 1 -- no line feed", {"SELECT 1 "}},
      {"x; -- only a comment", {"x"}},             // a tail of comments is blank
      {"/*!40101 SET NAMES utf8 */;\n-- c\n;", {" ", "\n\n"}},
      {"a - b / c * d -", {"a - b / c * d -"}},     // lone - and / are text
      {"a */ b", {"a */ b"}},
      {"-- x\r\ny", {"\ny"}},                       // the comment takes the CR of a CRLF
  };
  for (const Case& c : cases) EXPECT_EQ(split_statements(c.dump), c.want) << c.dump;
}

using Cut = std::vector<std::pair<std::string, Ending>>;

Cut cut(std::string_view dump) {
  Cut out;
  StatementCutter cutter(dump);
  while (const auto s = cutter.next()) out.emplace_back(std::string(s->text), s->ending);
  return out;
}

TEST(StatementCutter, TriggerRunsToTheEndOfItsBody) {
  const std::string body =
      "CREATE TRIGGER account_cleanup AFTER DELETE ON account BEGIN\n"
      "DELETE FROM audit WHERE account_id = OLD.id;\n"
      "DELETE FROM audit WHERE id > 0;\n"
      "UPDATE account SET balance = 0 WHERE id = 1;\n"
      "END";
  EXPECT_EQ(cut(body + ";\nINSERT INTO a VALUES(1);"),
            (Cut{{body, Ending::Trigger}, {"\nINSERT INTO a VALUES(1)", Ending::Statement}}));
  EXPECT_EQ(cut(body), (Cut{{body, Ending::Trigger}}));  // END at the very end of the dump
  // A comment inside the trigger goes like any other.
  EXPECT_EQ(cut("CREATE TRIGGER t AFTER INSERT ON a BEGIN -- note; it's here\nSELECT 1; END;"),
            (Cut{{"CREATE TRIGGER t AFTER INSERT ON a BEGIN \nSELECT 1; END", Ending::Trigger}}));
}

TEST(StatementCutter, OnlyTheEndOfTheBodyEndsATrigger) {
  // Each text is one whole trigger, followed in the dump by ";x;".
  const char* triggers[] = {
      // CASE ... END inside the body, nested, and in the WHEN clause
      "CREATE TRIGGER t AFTER UPDATE ON a BEGIN UPDATE b SET v = CASE WHEN new.x > 0 THEN 1 ELSE 0 END; END",
      "CREATE TRIGGER t AFTER UPDATE ON a BEGIN UPDATE b SET v = CASE WHEN new.x THEN CASE WHEN new.y THEN 1 END "
      "ELSE 2 END WHERE id = 1; SELECT CASE 1 WHEN 1 THEN 2 END; END",
      "CREATE TRIGGER t AFTER UPDATE ON a WHEN CASE WHEN new.x THEN 1 END = 1 BEGIN SELECT 1; END",
      // END inside words, after a dot, quoted, or inside a string
      "CREATE TRIGGER ending AFTER INSERT ON weekend BEGIN UPDATE weekend SET end_date = new.end; "
      "SELECT \"end\"; SELECT [END]; SELECT `end`; SELECT 'END;'; SELECT xEND; SELECT ENDx; END",
      "CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT \xC3\x89" "END; END",
      // END followed by comments before its ';'
      "CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT 1; END  \n",
      // END that is not followed by ';' does not end the body
      "CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET end = 1 WHERE 1; END",
      // any letter case, TEMP and TEMPORARY, a comment between the words
      "create trigger t after insert on a begin delete from b where 1; end",
      "CREATE TEMP TRIGGER t AFTER INSERT ON a BEGIN SELECT 1; END",
      "Create  Temporary\n\tTrigger t AFTER INSERT ON a BEGIN SELECT 1; End",
      "CREATE   TRIGGER t AFTER INSERT ON a BEGIN SELECT 1; END",
  };
  for (const char* t : triggers) {
    EXPECT_EQ(cut(std::string(t) + ";x;"), (Cut{{t, Ending::Trigger}, {"x", Ending::Statement}})) << t;
  }
  EXPECT_EQ(cut("CREATE /* c */ TRIGGER t AFTER INSERT ON a BEGIN SELECT 1; END /* done */ -- really\n;x"),
            (Cut{{"CREATE   TRIGGER t AFTER INSERT ON a BEGIN SELECT 1; END   \n", Ending::Trigger},
                 {"x", Ending::Statement}}));
}

TEST(StatementCutter, OtherStatementsCutAtEverySemicolon) {
  const char* dumps[] = {
      "CREATE TABLE trigger_log (a); x",
      "CREATE VIEW v AS SELECT CASE WHEN a THEN 1 END FROM t; x",
      "INSERT INTO t VALUES ('CREATE TRIGGER'); x",
      "SELECT 1 -- CREATE TRIGGER\n; x",
      "CREATE TRIGGERS t; x",
      "CREATE TEMP TABLE t (a); x",
  };
  for (const char* d : dumps) EXPECT_EQ(cut(d).size(), 2u) << d;
}

TEST(StatementCutter, DumpEndingInsideATriggerABlockCommentOrAQuotedName) {
  EXPECT_EQ(cut("CREATE TRIGGER t AFTER INSERT ON a BEGIN DELETE FROM b WHERE 1; INSERT INTO b VALUES (1);\n"),
            (Cut{{"CREATE TRIGGER t AFTER INSERT ON a BEGIN DELETE FROM b WHERE 1; INSERT INTO b VALUES (1);\n",
                  Ending::OpenTrigger}}));
  EXPECT_EQ(cut("CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT 'END;"),
            (Cut{{"CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT 'END;", Ending::OpenTrigger}}));
  // An unclosed block comment is kept as written, with everything after it.
  EXPECT_EQ(cut("INSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2) /* the rest; 'x\nINSERT INTO t VALUES (3);"),
            (Cut{{"INSERT INTO t VALUES (1)", Ending::Statement},
                 {"\nINSERT INTO t VALUES (2) /* the rest; 'x\nINSERT INTO t VALUES (3);", Ending::OpenComment}}));
  EXPECT_EQ(cut("x;/*"), (Cut{{"x", Ending::Statement}, {"/*", Ending::OpenComment}}));
  EXPECT_EQ(cut("CREATE TRIGGER t AFTER INSERT ON a BEGIN /* never closed; END;"),
            (Cut{{"CREATE TRIGGER t AFTER INSERT ON a BEGIN /* never closed; END;", Ending::OpenComment}}));
  // A quoted name never closed swallows the rest of the dump: kept as
  // written, and told apart from a statement, with the character it lacks.
  const std::pair<const char*, char> names[] = {{"\"", '"'}, {"`", '`'}, {"[", ']'}};
  for (const auto& [open, close] : names) {
    const std::string rest = std::string("CREATE TABLE ") + open + "abc (a INT);\nINSERT INTO abc VALUES (1);\n";
    const std::string dump = "x;" + rest;
    StatementCutter cutter(dump);
    EXPECT_EQ(cutter.next()->ending, Ending::Statement);
    const auto last = cutter.next();
    ASSERT_TRUE(last.has_value()) << open;
    EXPECT_EQ(last->text, rest);
    EXPECT_EQ(last->ending, Ending::OpenQuote);
    EXPECT_EQ(last->open_quote, close);
    EXPECT_FALSE(cutter.next().has_value());
  }
  // A closed name and an unclosed string are not open quoted names.
  EXPECT_EQ(cut("[a;b]\"c\"\"d\";'e;"), (Cut{{"[a;b]\"c\"\"d\"", Ending::Statement}, {"'e;", Ending::Statement}}));
}

}  // namespace
}  // namespace qo::migrate
