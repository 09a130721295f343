/*
 * Checks flag parsing by feeding literal word lists to FlagSet::Parse and comparing the bound
 * variables, the leftover words and the exact error texts. The table test builds a fresh set of
 * variables and a fresh flag set for each row, so no row sees values left by another. Expected
 * fields default to the starting values of the bound variables, so a row names only what its words
 * change. The remaining tests cover the help sentinel, captured defaults and the integer syntax on
 * its own.
 */
#include "zelnor/base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor {
namespace {

// The initial values become the flag defaults once DefineAll binds them. They must stay equal to
// the defaults in Case, or rows that leave a flag out would fail.
struct Bound {
  std::string url = "env-url";
  std::string file;
  bool force = false;
  int64_t page = 1;
  Duration timeout = std::chrono::seconds(30);
};

// The set writes through pointers into b, so b has to outlive any Parse call on that set.
void DefineAll(FlagSet& set, Bound& b) {
  set.String("url", &b.url, "MCP endpoint");
  set.String("token-file", &b.file, "private credential file");
  set.Bool("force", &b.force, "overwrite");
  set.Int("page", &b.page, "page number");
  set.Duration("timeout", &b.timeout, "request deadline");
}

// Rows use designated initializers, which C++ accepts only in declaration order, so moving a field
// here means reordering the rows that name it.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string error;  // empty: success
  std::string url = "env-url";
  std::string file;
  bool force = false;
  int64_t page = 1;
  Duration timeout = std::chrono::seconds(30);
  std::vector<std::string> rest;
};

TEST(FlagSetTest, Table) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::vector<Case> cases = {
      {.name = "nothing"},
      {.name = "one dash, next word", .args = {"-url", "u1"}, .url = "u1"},
      {.name = "two dashes, joined", .args = {"--url=u2"}, .url = "u2"},
      {.name = "joined value keeps later equals", .args = {"--url=a=b"}, .url = "a=b"},
      {.name = "empty joined value", .args = {"--url="}, .url = ""},
      {.name = "value may start with a dash", .args = {"--url", "-x"}, .url = "-x"},
      {.name = "last repeated wins", .args = {"--url", "a", "-url=b"}, .url = "b"},
      {.name = "bool alone", .args = {"--force"}, .force = true},
      {.name = "bool joined false", .args = {"--force", "-force=false"}, .force = false},
      {.name = "bool joined T", .args = {"-force=T"}, .force = true},
      {.name = "bool does not take the next word",
       .args = {"--force", "false"},
       .force = true,
       .rest = {"false"}},
      {.name = "bad bool",
       .args = {"--force=yes"},
       .error = "invalid boolean value \"yes\" for -force: parse error"},
      {.name = "stops at first word",
       .args = {"project", "list", "--url", "x"},
       .rest = {"project", "list", "--url", "x"}},
      {.name = "lone dash is a word", .args = {"-", "--force"}, .rest = {"-", "--force"}},
      {.name = "double dash ends flags", .args = {"--", "--force"}, .rest = {"--force"}},
      {.name = "empty word is a word", .args = {"", "--force"}, .rest = {"", "--force"}},
      {.name = "int", .args = {"--page", "7"}, .page = 7},
      {.name = "int hex", .args = {"--page=0x10"}, .page = 16},
      {.name = "int negative", .args = {"--page=-3"}, .page = -3},
      {.name = "int bad",
       .args = {"--page", "1.5"},
       .error = "invalid value \"1.5\" for flag -page: parse error"},
      {.name = "int range",
       .args = {"--page", "9223372036854775808"},
       .error = "invalid value \"9223372036854775808\" for flag -page: value out of range"},
      {.name = "duration", .args = {"--timeout", "1m30s"}, .timeout = seconds(90)},
      {.name = "duration ms", .args = {"-timeout=999ms"}, .timeout = milliseconds(999)},
      {.name = "duration without unit",
       .args = {"--timeout", "30"},
       .error = "invalid value \"30\" for flag -timeout: parse error"},
      {.name = "missing argument", .args = {"--url"}, .error = "flag needs an argument: -url"},
      {.name = "undefined", .args = {"--nope"}, .error = "flag provided but not defined: -nope"},
      {.name = "three dashes", .args = {"---url"}, .error = "bad flag syntax: ---url"},
      {.name = "dash equals", .args = {"-=x"}, .error = "bad flag syntax: -=x"},
      {.name = "help -h", .args = {"-h"}, .error = "flag: help requested"},
      {.name = "help -help", .args = {"-help"}, .error = "flag: help requested"},
      {.name = "help --help after flags",
       .args = {"--url", "z", "--help"},
       .error = "flag: help requested",
       .url = "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bound b;
    FlagSet set("test");
    DefineAll(set, b);
    Status st = set.Parse(c.args);
    if (c.error.empty()) {
      ZELNOR_ASSERT_OK(st);
      // The leftover words are compared only for rows that succeed; a failing row may leave rest
      // empty without claiming that nothing was left.
      EXPECT_EQ(set.Args(), c.rest);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
    }
    // The variables are checked after a failure too. For "--url z --help" the parse ends in the
    // help error, yet url must already be "z", because flags are stored as they are read.
    EXPECT_EQ(b.url, c.url);
    EXPECT_EQ(b.file, c.file);
    EXPECT_EQ(b.force, c.force);
    EXPECT_EQ(b.page, c.page);
    EXPECT_EQ(b.timeout, c.timeout);
  }
}

TEST(FlagSetTest, HelpIsSentinelAndDefinedHelpFlagWins) {
  Bound b;
  FlagSet set("x");
  DefineAll(set, b);
  std::vector<std::string> args = {"--help"};
  Status st = set.Parse(args);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrHelp));

  // Once a flag named help is defined, the same words that gave ErrHelp above are an ordinary
  // boolean flag.
  bool help = false;
  FlagSet own("y");
  own.Bool("help", &help, "own help");
  ZELNOR_ASSERT_OK(own.Parse(args));
  EXPECT_TRUE(help);
}

TEST(FlagSetTest, DefaultIsBoundValueAndWasSet) {
  Bound b;
  // This must come before DefineAll, since the default text is taken when the flag is defined; set
  // later, default_value would still read "env-url".
  b.url = "from-env";
  FlagSet set("x");
  DefineAll(set, b);
  std::vector<std::string> args = {"--page", "2", "rest"};
  ZELNOR_ASSERT_OK(set.Parse(args));
  EXPECT_EQ(b.url, "from-env");
  EXPECT_TRUE(set.WasSet("page"));
  EXPECT_FALSE(set.WasSet("url"));
  // Sorted by name the flags are force, page, timeout, token-file, url, which is why index 2 is
  // timeout and index 4 is url.
  auto flags = set.Flags();
  ASSERT_EQ(flags.size(), 5u);
  EXPECT_EQ(flags[0]->name, "force");
  EXPECT_EQ(flags[2]->name, "timeout");
  EXPECT_EQ(flags[2]->default_value, "30s");
  EXPECT_EQ(flags[4]->default_value, "from-env");
}

// A leading 0 selects octal, so "010" is 8 while "08" fails on a digit octal lacks. An underscore
// may follow the prefix, as in "0x_1F" (31), but may not be doubled or stand in a plain decimal.
TEST(FlagSetTest, ParseIntBase0) {
  struct C {
    std::string in;
    bool ok;
    int64_t want;
  };
  for (const C& c : std::vector<C>{{"0", true, 0},
                                   {"010", true, 8},
                                   {"0o17", true, 15},
                                   {"0b101", true, 5},
                                   {"0x_1F", true, 31},
                                   {"1_000", false, 0},
                                   {"0x1__0", false, 0},
                                   {"-9223372036854775808", true, INT64_MIN},
                                   {"+5", true, 5},
                                   {"", false, 0},
                                   {"-", false, 0},
                                   {"08", false, 0},
                                   {" 1", false, 0}}) {
    SCOPED_TRACE(c.in);
    auto r = ParseIntBase0(c.in);
    // ASSERT leaves the test on a mismatch, so the dereference below is reached only when a value
    // is present.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace zelnor
