/*
 * Checks the placeholder rewriting through both of its entry points. Compile is run over a table
 * of texts in both dialects, then on its own for bound values and count errors. CompileTaking is
 * run on one text again and again, because it may answer from a process-wide table filled by
 * earlier calls. Both append to the Statement they are given, so each compilation starts with a
 * fresh one, except where appending is what is tested.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/orm/driver.h"

namespace zelnor::orm::internal {
namespace {

// A list is not an argument (it would be expanded into a placeholder per element, and stop at the
// server's parameter limit): only bytes convert, as one value; lists go through orm/lists.h.
static_assert(!std::is_convertible_v<std::vector<std::string>, Arg>);
static_assert(!std::is_convertible_v<std::vector<int64_t>, Arg>);
static_assert(!std::is_convertible_v<std::vector<Value>, Arg>);
static_assert(!std::is_convertible_v<std::span<const std::string>, Arg>);
// Bytes is itself a std::vector, so this pins that refusing vectors does not also refuse the one
// that is a single value.
static_assert(std::is_convertible_v<Bytes, Arg>);

struct Case {
  std::string name;
  std::string sql;
  std::vector<Arg> args;
  std::string want_pg;
  std::string want_sqlite;
  // Counts bound values, not args: the nested expression case passes two arguments but binds three
  // values, since an expression contributes its own arguments.
  size_t want_params;
};

TEST(CompileTest, RewritesPlaceholders) {
  // In the escape string case the SQL reads E'\'?': the backslash keeps the quote from closing the
  // literal, so the first ? stays text and only the second becomes $1.
  const std::vector<Case> cases = {
      {"plain", "SELECT * FROM t WHERE a = ? AND b = ?", MakeArgs(1, "x"),
       "SELECT * FROM t WHERE a = $1 AND b = $2", "SELECT * FROM t WHERE a = ? AND b = ?", 2},
      {"quoted literal", "SELECT '?', 'it''s ?', ? FROM t", MakeArgs(1),
       "SELECT '?', 'it''s ?', $1 FROM t", "SELECT '?', 'it''s ?', ? FROM t", 1},
      {"escape string", "SELECT E'\\'?', ?", MakeArgs(1), "SELECT E'\\'?', $1", "SELECT E'\\'?', ?",
       1},
      {"quoted identifier", "SELECT \"a?\" FROM t WHERE x = ?", MakeArgs(1),
       "SELECT \"a?\" FROM t WHERE x = $1", "SELECT \"a?\" FROM t WHERE x = ?", 1},
      {"line comment", "SELECT 1 -- why?\n, ?", MakeArgs(1), "SELECT 1 -- why?\n, $1",
       "SELECT 1 -- why?\n, ?", 1},
      {"block comment", "SELECT /* a? /* b? */ c? */ ?", MakeArgs(1),
       "SELECT /* a? /* b? */ c? */ $1", "SELECT /* a? /* b? */ c? */ ?", 1},
      {"dollar quote", "SELECT $$?$$, $tag$ ? $tag$, ?", MakeArgs(1),
       "SELECT $$?$$, $tag$ ? $tag$, $1", "SELECT $$?$$, $tag$ ? $tag$, ?", 1},
      {"jsonpath literal", "SELECT 1 WHERE doc @?? '$.a ? (@ > 0)' AND id = ?", MakeArgs(1),
       "SELECT 1 WHERE doc @? '$.a ? (@ > 0)' AND id = $1",
       "SELECT 1 WHERE doc @? '$.a ? (@ > 0)' AND id = ?", 1},
      {"escaped question mark", "SELECT doc ?? 'k' FROM t WHERE id = ?", MakeArgs(1),
       "SELECT doc ? 'k' FROM t WHERE id = $1", "SELECT doc ? 'k' FROM t WHERE id = ?", 1},
      {"array is one value", "a = ANY(?) AND b = ?", MakeArgs(Array(std::vector<int>{1, 2, 3}), 4),
       "a = ANY($1) AND b = $2", "a = ANY(?) AND b = ?", 2},
      {"bytes are one value", "b = ?", MakeArgs(Bytes{1, 2}), "b = $1", "b = ?", 1},
      {"expression", "SET n = ?, m = ?", MakeArgs(Expr("n + ?", 1), 2), "SET n = n + $1, m = $2",
       "SET n = n + ?, m = ?", 2},
      {"sub-query", "id IN (?) AND x = ?", MakeArgs(Expr("SELECT id FROM u WHERE k = ?", "k"), 5),
       "id IN (SELECT id FROM u WHERE k = $1) AND x = $2",
       "id IN (SELECT id FROM u WHERE k = ?) AND x = ?", 2},
      {"nested expression", "(? UNION ALL ?) AS a",
       MakeArgs(Expr("SELECT ?", 1), Expr("SELECT ? + ?", 2, Expr("?", 3))),
       "(SELECT $1 UNION ALL SELECT $2 + $3) AS a", "(SELECT ? UNION ALL SELECT ? + ?) AS a", 3},
      {"cast after placeholder", "SELECT ?::text", MakeArgs("a"), "SELECT $1::text",
       "SELECT ?::text", 1},
  };
  for (const Case& c : cases) {
    Statement pg, lite;
    // Compile copies the values out of const arguments, so the same c.args can serve both
    // dialects.
    ZELNOR_ASSERT_OK(Compile(c.sql, c.args, true, &pg)) << c.name;
    ZELNOR_ASSERT_OK(Compile(c.sql, c.args, false, &lite)) << c.name;
    EXPECT_EQ(pg.sql, c.want_pg) << c.name;
    EXPECT_EQ(lite.sql, c.want_sqlite) << c.name;
    EXPECT_EQ(pg.params.size(), c.want_params) << c.name;
  }
}

TEST(CompileTest, ParametersKeepValuesOutOfTheText) {
  Statement s;
  ZELNOR_ASSERT_OK(
      Compile("x = ? AND y = ?", MakeArgs("'; DROP TABLE t; --", Json("{}")), true, &s));
  EXPECT_EQ(s.sql, "x = $1 AND y = $2");
  ASSERT_EQ(s.params.size(), 2u);
  EXPECT_EQ(s.params[0], Value::Text("'; DROP TABLE t; --"));
  EXPECT_EQ(s.params[1].kind(), Value::Kind::kJson);
}

// Too few arguments fail at the first placeholder left without one, by which time the statement
// already holds "a = $1 AND b = " and one parameter; too many fail only after the whole text is
// read.
TEST(CompileTest, CountMismatchFails) {
  Statement s;
  EXPECT_FALSE(Compile("a = ? AND b = ?", MakeArgs(1), true, &s).ok());
  Statement t;
  EXPECT_FALSE(Compile("a = ?", MakeArgs(1, 2), true, &t).ok());
}

// The session's compilation keeps the texts it compiled; a text compiled again (the same or other
// values, the other dialect, wrong counts, an expression among the arguments) comes out as a first
// compilation of it does.
TEST(CompileTest, TakingCompilesATextAgainAsTheFirstTime) {
  const std::string sql = "SELECT \"t\".* FROM \"t\" WHERE (a = ? AND b ?? 'k') AND c IN (?) -- ?";
  // The arguments are taken by value because CompileTaking moves the values out of them; each call
  // needs its own.
  auto taking = [&](std::vector<Arg> args, bool numbered, Statement* out) {
    return CompileTaking(sql, std::span<Arg>(args), numbered, out);
  };
  // Round 0 compiles the text and offers it to the table, so later rounds can be answered from
  // there. Binding round shows that the values come from the current call.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Statement pg;
    ZELNOR_ASSERT_OK(taking(MakeArgs(round, "x"), true, &pg));
    EXPECT_EQ(pg.sql, "SELECT \"t\".* FROM \"t\" WHERE (a = $1 AND b ? 'k') AND c IN ($2) -- ?");
    ASSERT_EQ(pg.params.size(), 2u);
    EXPECT_EQ(pg.params[0], Value::Int(round));
    EXPECT_EQ(pg.params[1], Value::Text("x"));

    // The dialect is part of an entry's key, so the numbered text kept just above must not be
    // returned here.
    Statement lite;
    ZELNOR_ASSERT_OK(taking(MakeArgs(Json("{}"), round), false, &lite));
    EXPECT_EQ(lite.sql, "SELECT \"t\".* FROM \"t\" WHERE (a = ? AND b ? 'k') AND c IN (?) -- ?");
    ASSERT_EQ(lite.params.size(), 2u);
    EXPECT_EQ(lite.params[0].kind(), Value::Kind::kJson);

    // An expression among the arguments bypasses the table both ways, as the text sent then
    // depends on the expression: its value takes $1 and 7 moves to $2.
    Statement spliced;
    ZELNOR_ASSERT_OK(taking(MakeArgs(Expr("b + ?", round), 7), true, &spliced));
    EXPECT_EQ(spliced.sql,
              "SELECT \"t\".* FROM \"t\" WHERE (a = b + $1 AND b ? 'k') AND c IN ($2) -- ?");
    ASSERT_EQ(spliced.params.size(), 2u);
    EXPECT_EQ(spliced.params[0], Value::Int(round));

    // A kept entry with two placeholders does not match one or three arguments, so the text is
    // compiled in full and gives the usual errors.
    Statement few, many;
    Status too_few = taking(MakeArgs(1), true, &few);
    ASSERT_FALSE(too_few.ok());
    EXPECT_EQ(too_few.error().Text(),
              "orm: the statement has more placeholders than its 1 arguments: " + sql);
    Status too_many = taking(MakeArgs(1, 2, 3), true, &many);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error().Text(),
              "orm: the statement has 2 placeholders for 3 arguments: " + sql);

    // Appended to a statement that has parameters already, the numbers go on from them.
    Statement appended;
    appended.sql = "WITH x AS (SELECT $1) ";
    // Numbers follow the count of parameters, not the text: with one present, the next are $2 and
    // $3. A kept text, which starts at $1, would point at the wrong value.
    appended.params.push_back(Value::Int(0));
    ZELNOR_ASSERT_OK(taking(MakeArgs(1, 2), true, &appended));
    EXPECT_EQ(appended.sql,
              "WITH x AS (SELECT $1) SELECT \"t\".* FROM \"t\" WHERE (a = $2 AND b ? 'k') AND c IN "
              "($3) -- ?");
  }
}

}  // namespace
}  // namespace zelnor::orm::internal
