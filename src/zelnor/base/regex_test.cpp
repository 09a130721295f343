/*
 * Checks the regex wrapper mostly through tables: each row builds a pattern, runs one method on an
 * input and compares the outcome with a stored one. The rows concentrate on empty matches, groups
 * that took no part, multi-byte runes and malformed replacement templates, where the match loops
 * and the template expander have to make a choice. Compile reports a bad pattern at once, while
 * MustCompile puts compilation off until a method needs the program, so the last test can still
 * hold a broken pattern and read its source.
 */
#include "zelnor/base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor {
namespace {

using Strings = std::vector<std::string>;

// Expected values of the tables come from Go 1.19's regexp (tests/oracle/regexcases prints them).

TEST(RegexTest, CompileReportsRE2Errors) {
  Result<Regex> bad = Regex::Compile("(abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "missing ): (abc");
  EXPECT_FALSE(Regex::Compile("a**").has_value());
  EXPECT_FALSE(Regex::Compile("(?<=a)b").has_value());  // no look-behind, as in Go
  Result<Regex> good = Regex::Compile("(?P<word>\\w+)-(\\d)");
  ZELNOR_ASSERT_OK(good);
  EXPECT_EQ(good->Pattern(), "(?P<word>\\w+)-(\\d)");
  EXPECT_EQ(good->NumSubexp(), 2);
  // Index 0 stands for the whole match, so two groups give three names, and the unnamed second
  // group stays "".
  EXPECT_EQ(good->SubexpNames(), (Strings{"", "word", ""}));
}

TEST(RegexTest, FullAndPartialMatch) {
  static const Regex kSlug = Regex::MustCompile("[a-z0-9]+(?:-[a-z0-9]+)*");
  struct Case {
    std::string_view in;
    bool full, partial;
  };
  // The "abc\n" row fails the full match because anchoring at both ends means the very end of the
  // text, with no allowance for a final line break.
  const Case cases[] = {
      {"abc-123", true, true}, {"abc-", false, true}, {"-abc", false, true},  {"ABC", false, false},
      {"", false, false},      {"a b", false, true},  {"abc\n", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kSlug.FullMatch(c.in), c.full) << c.in;
    EXPECT_EQ(kSlug.PartialMatch(c.in), c.partial) << c.in;
  }
  // Alternation is leftmost-first, but FullMatch still needs the whole text.
  Regex alt = Regex::MustCompile("a|ab");
  EXPECT_TRUE(alt.FullMatch("ab"));
  EXPECT_EQ(alt.Find("ab"), "a");
  // UTF-8: '.' is one rune.
  EXPECT_TRUE(Regex::MustCompile("^.$").FullMatch("é"));
  EXPECT_TRUE(Regex::MustCompile("").FullMatch(""));
  // A default string_view has a null data pointer; the wrapper passes RE2 an empty non-null piece
  // instead.
  EXPECT_TRUE(Regex::MustCompile("x*").FullMatch(std::string_view()));
}

TEST(RegexTest, FindSubmatchMatchesGo) {
  struct Case {
    std::string_view pattern, in;
    Strings want;
  };
  // An empty result means no match, as for "z". A match of nothing still fills its slots: "()"
  // gives "" for the match and "" for group 1.
  const Case cases[] = {
      {"(\\w+)@(\\w+)?\\.com", "mail bob@.com now", {"bob@.com", "bob", ""}},
      {"(a)(b)?", "xa", {"a", "a", ""}},
      {"(?P<y>\\d{4})-(?P<m>\\d{2})", "on 2024-02-29", {"2024-02", "2024", "02"}},
      {"z", "abc", {}},
      {"()", "abc", {"", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Regex::MustCompile(c.pattern).FindSubmatch(c.in), c.want) << c.pattern;
  }
  EXPECT_EQ(Regex::MustCompile("z").Find("abc"), std::nullopt);
  EXPECT_EQ(Regex::MustCompile("b+").Find("abbc"), "bb");
}

TEST(RegexTest, FindAllMatchesGo) {
  struct Case {
    std::string_view pattern, in;
    int n;
    Strings want;
  };
  // For "a*" on "baaac", the search finds an empty match at 0, then "aaa" from 1 to 4. The empty
  // match at 4 touches that previous end and is dropped, and the one at 5 is kept, giving three
  // results.
  const Case cases[] = {
      {"a*", "baaac", -1, {"", "aaa", ""}},
      {"\\d+", "a1b22c333", -1, {"1", "22", "333"}},
      {"\\d+", "a1b22c333", 2, {"1", "22"}},
      {"", "abc", -1, {"", "", "", ""}},
      {"x*", "", -1, {""}},
      {"b*", "abbbc", -1, {"", "bbb", ""}},
      {"\\b", "ab cd", -1, {"", "", "", ""}},
      {"é|", "aé", -1, {"", "é"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Regex::MustCompile(c.pattern).FindAll(c.in, c.n), c.want) << c.pattern << " " << c.in;
  }
}

TEST(RegexTest, FindAllSubmatchMatchesGo) {
  using Matches = std::vector<std::vector<std::string_view>>;
  struct Case {
    std::string_view pattern, in;
    int n;
    Matches want;
  };
  const Case cases[] = {
      {"a(x*)b", "-ab-axxb-", -1, {{"ab", ""}, {"axxb", "xx"}}},
      {"a(x*)b", "-ab-axxb-", 1, {{"ab", ""}}},
      {"(a)|(b)", "ab", -1, {{"a", "a", ""}, {"b", "", "b"}}},
      {"x*", "ax", -1, {{""}, {"x"}}},
      {"z(.)", "abc", -1, {}},
      // Negated classes match line breaks.
      {R"(@\[([^\]]+)\]\(([^)]+)\))",
       "@[a\nb](c\n) @[d](e)",
       -1,
       {{"@[a\nb](c\n)", "a\nb", "c\n"}, {"@[d](e)", "d", "e"}}},
  };
  for (const Case& c : cases) {
    // The temporary Regex may go away after this statement, since the returned views point into
    // c.in and not into the Regex.
    EXPECT_EQ(Regex::MustCompile(c.pattern).FindAllSubmatch(c.in, c.n), c.want)
        << c.pattern << " " << c.in;
  }
}

TEST(RegexTest, ReplaceAllMatchesGo) {
  struct Case {
    std::string_view pattern, in, repl, want, want_literal;
  };
  // A name takes as many letters, digits and '_' as it can, so "$1W" asks for a group called "1W"
  // and yields nothing, while "${1}W" yields group 1 and then W. A leading zero also makes "$01" a
  // name, not a number. In "${" or "${1" no valid name is closed, so the '$' is copied and the
  // rest follows as plain text.
  const Case cases[] = {
      {"a(x*)b", "-ab-axxb-", "${1}W", "-W-xxW-", "-${1}W-${1}W-"},
      {"a(x*)b", "-ab-axxb-", "$1W", "---", "-$1W-$1W-"},
      {"a(x*)b", "-ab-axxb-", "$$1", "-$1-$1-", "-$$1-$$1-"},
      {"(?P<key>\\w+)=(?P<v>\\w+)", "a=1 b=2", "$v:$key", "1:a 2:b", "$v:$key $v:$key"},
      {"(?P<key>\\w+)=(?P<v>\\w+)", "a=1 b=2", "${v}${missing}$9$", "1$ 2$",
       "${v}${missing}$9$ ${v}${missing}$9$"},
      {"x*", "abc", "-", "-a-b-c-", "-a-b-c-"},
      {"a|", "baaac", "<$0>", "<>b<a><a><a>c<>", "<$0>b<$0><$0><$0>c<$0>"},
      {"b*", "abbbc", "X", "XaXcX", "XaXcX"},
      {"", "héllo", ".", ".h.é.l.l.o.", ".h.é.l.l.o."},
      {"\\b", "ab cd", "|", "|ab| |cd|", "|ab| |cd|"},
      {"^", "abc", ">", ">abc", ">abc"},
      {"$", "abc", "<", "abc<", "abc<"},
      {"(a)|b", "ab", "[$1]", "[a][]", "[$1][$1]"},
      {"a", "aaa", "$", "$$$", "$$$"},
      {"a", "aaa", "${", "${${${", "${${${"},
      {"a", "aaa", "${1", "${1${1${1", "${1${1${1"},
      {"(a)", "aaa", "$01", "", "$01$01$01"},
      {"(a)", "aaa", "$1x", "", "$1x$1x$1x"},
      {"é*", "aéb", "_", "_a_b_", "_a_b_"},
  };
  for (const Case& c : cases) {
    Regex re = Regex::MustCompile(c.pattern);
    EXPECT_EQ(re.ReplaceAll(c.in, c.repl), c.want) << c.pattern << " " << c.repl;
    // The literal form never expands '$', so its expected text differs wherever the template holds
    // a valid reference or "$$".
    EXPECT_EQ(re.ReplaceAllLiteral(c.in, c.repl), c.want_literal) << c.pattern << " " << c.repl;
  }
}

TEST(RegexTest, ReplaceAllFunc) {
  Regex re = Regex::MustCompile("[a-z]+");
  EXPECT_EQ(
      re.ReplaceAllFunc("ab 12 cd", [](std::string_view m) { return "<" + std::string(m) + ">"; }),
      "<ab> 12 <cd>");
  Regex copy = re;  // copies share the compiled program
  EXPECT_EQ(copy.Pattern(), "[a-z]+");
}

TEST(RegexDeathTest, MustCompileEndsOnBadPatternAtFirstUse) {
  const Regex bad = Regex::MustCompile("(unclosed");  // kept for later: nothing compiled yet
  EXPECT_EQ(bad.Pattern(), "(unclosed");
  // The statement runs in a child process, so the abort doesn't end the test run. The expected
  // text is itself a regular expression matched against standard error, hence the escaped
  // parentheses.
  EXPECT_DEATH(bad.PartialMatch("x"), "missing \\): \\(unclosed");
}

}  // namespace
}  // namespace zelnor
