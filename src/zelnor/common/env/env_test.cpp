/*
 * Checks how env tags are parsed, how text becomes field values, and how the lines of a file reach
 * the environment. Small record types declare fields and tags; a test puts variables in a map,
 * wraps it with MapEnvironment, loads a record, and compares the fields or the exact error text.
 * The map is passed by pointer, so a test can change it between loads or look in it for what a
 * file has set. File tests share a fixture that writes their input into a temporary directory. The
 * ProcessEnvironment tests work on the real process variables instead, and clear the ones they use
 * before and after.
 */
#include "zelnor/common/env/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::common::env {
namespace {

// Neither a supported kind nor a vector, map, complex, pointer, array or function, so
// UnsupportedKindName falls through to "struct" for it.
struct Nested {
  int x = 0;
};

// One field for each supported kind of value. The order of the Field calls below matters: the
// loader visits Text, Flag, Count, Small and Port in that order, and the test of the first failure
// relies on Count coming after Flag and before Port.
struct Sample {
  std::string Text;
  bool Flag = false;
  int64_t Count = 0;
  int8_t Small = 0;
  uint16_t Port = 0;
  double Ratio = 0;
  float Scale = 0;
  std::vector<int64_t> IDs;
  std::vector<std::string> Names;
  // Declared with an empty tag, which takes it out of loading, so the initial text must survive a
  // load.
  std::string Untagged = "untouched";
  // Has a variable but no default, so the initial text shows whether an absent variable leaves the
  // field alone.
  std::string Optional = "kept";

  static const EnvRecord<Sample>& EnvFields() {
    // Built on the first call and shared by later loads. Names and tags are string literals, so
    // the array overload of Field keeps views of them and copies nothing.
    static const auto r = EnvRecord<Sample>()
                              .Field("Text", &Sample::Text, "T_TEXT,default=fallback")
                              .Field("Flag", &Sample::Flag, "T_FLAG,default=true")
                              .Field("Count", &Sample::Count, "T_COUNT,default=7")
                              .Field("Small", &Sample::Small, "T_SMALL")
                              .Field("Port", &Sample::Port, "T_PORT")
                              .Field("Ratio", &Sample::Ratio, "T_RATIO,default=0.80")
                              .Field("Scale", &Sample::Scale, "T_SCALE")
                              .Field("IDs", &Sample::IDs, "T_IDS")
                              .Field("Names", &Sample::Names, "T_NAMES")
                              .Field("Untagged", &Sample::Untagged, "")
                              .Field("Optional", &Sample::Optional, "T_OPTIONAL");
    return r;
  }
};

// The required field stands between two plain ones, so a load without R_MUST has already stored A
// when it fails.
struct Required {
  std::string A;
  std::string Must;
  std::string C;
  static const EnvRecord<Required>& EnvFields() {
    static const auto r = EnvRecord<Required>()
                              .Field("A", &Required::A, "R_A")
                              .Field("Must", &Required::Must, "R_MUST,required")
                              .Field("C", &Required::C, "R_C");
    return r;
  }
};

// One field for each unsupported case. None has a default or is required, so a field whose
// variable is absent is passed over without an error, and a test can reach one field by setting
// just its variable.
struct Unsupported {
  std::vector<double> Floats;
  std::map<std::string, std::string> Table;
  Nested Inner;
  int* Pointer = nullptr;
  static const EnvRecord<Unsupported>& EnvFields() {
    static const auto r = EnvRecord<Unsupported>()
                              .Field("Floats", &Unsupported::Floats, "U_FLOATS")
                              .Field("Table", &Unsupported::Table, "U_TABLE")
                              .Field("Inner", &Unsupported::Inner, "U_INNER")
                              .Field("Pointer", &Unsupported::Pointer, "U_POINTER");
    return r;
  }
};

// The key and the options are trimmed, but the default's text is kept as written, trailing spaces
// included. Because the default runs to the end of the tag, "default=x,required" gives the default
// "x,required" and leaves required false, while "required,default=5" sets both. Unknown options
// are ignored, and option names are case-sensitive, so "Required" counts as unknown.
TEST(ParseEnvTag, Grammar) {
  struct Case {
    std::string tag;
    std::string key;
    bool required;
    std::optional<std::string> default_value;
  };
  const std::vector<Case> cases = {
      {"NAME", "NAME", false, std::nullopt},
      {" NAME ", "NAME", false, std::nullopt},
      {"NAME,required", "NAME", true, std::nullopt},
      {"NAME , required ", "NAME", true, std::nullopt},
      {"NAME,default=a,b", "NAME", false, "a,b"},
      {"NAME,default=x,required", "NAME", false, "x,required"},
      {"NAME,required,default=5", "NAME", true, "5"},
      {"NAME,default=", "NAME", false, std::nullopt},
      {"NAME,something,default=1", "NAME", false, "1"},
      {"NAME,default=a b ", "NAME", false, "a b "},
      {"NAME,default==x", "NAME", false, "=x"},
      {"NAME,Required", "NAME", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EnvTag tag = ParseEnvTag(c.tag);
    EXPECT_EQ(tag.key, c.key) << c.tag;
    EXPECT_EQ(tag.required, c.required) << c.tag;
    EXPECT_EQ(tag.default_value, c.default_value) << c.tag;
  }
}

// With no variable set, the values seen here come from the tags' defaults or from the record's own
// initialisers.
TEST(LoadConfigFromEnv, DefaultsAndAbsentVariables) {
  std::map<std::string, std::string> vars;
  Sample s;
  ZELNOR_ASSERT_OK(LoadConfigFromEnv(&s, MapEnvironment(&vars)));
  EXPECT_EQ(s.Text, "fallback");
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Count, 7);
  EXPECT_DOUBLE_EQ(s.Ratio, 0.8);
  EXPECT_EQ(s.Optional, "kept");  // absent without default: unchanged
  EXPECT_EQ(s.Untagged, "untouched");
}

// Being set is what counts, not having text: an empty T_TEXT replaces the default "fallback", and
// an empty T_OPTIONAL replaces "kept".
TEST(LoadConfigFromEnv, PresentEmptyVariableIsUsedAsIs) {
  std::map<std::string, std::string> vars = {{"T_TEXT", ""}, {"T_OPTIONAL", ""}};
  Sample s;
  ZELNOR_ASSERT_OK(LoadConfigFromEnv(&s, MapEnvironment(&vars)));
  EXPECT_EQ(s.Text, "");
  EXPECT_EQ(s.Optional, "");

  // An empty number is not swapped for the default 7 either. It goes to the integer conversion,
  // which rejects it, and the message ends after the colon because the quoted value is empty.
  vars = {{"T_COUNT", ""}};
  Status st = LoadConfigFromEnv(&s, MapEnvironment(&vars));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to set field Count: invalid integer value for field Count: ");
}

TEST(LoadConfigFromEnv, Conversions) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;  // empty: success
    // Left empty in the failing cases. Calling an empty std::function throws, so the loop may call
    // it only when error is empty.
    std::function<void(const Sample&)> check;
  };
  // Narrow fields are converted at 64 bits and then cut: 300 is 0x12C, whose low 8 bits 0x2C are
  // 44, and 65537 is 0x10001, whose low 16 bits are 1. Floats accept a single underscore between
  // digits, so "1_0.5" is 10.5, but "1__0" fails; integers take none. A hexadecimal float needs
  // its exponent: "0x1.8p1" is 1.5 times 2, or 3, while "0x1" fails. Too large a float is an
  // error, but one too small, such as 1e-400, becomes 0.
  const std::vector<Case> cases = {
      {"T_FLAG", "1", "", [](const Sample& s) { EXPECT_TRUE(s.Flag); }},
      {"T_FLAG", "t", "", [](const Sample& s) { EXPECT_TRUE(s.Flag); }},
      {"T_FLAG", "TRUE", "", [](const Sample& s) { EXPECT_TRUE(s.Flag); }},
      {"T_FLAG", "True", "", [](const Sample& s) { EXPECT_TRUE(s.Flag); }},
      {"T_FLAG", "F", "", [](const Sample& s) { EXPECT_FALSE(s.Flag); }},
      {"T_FLAG", "False", "", [](const Sample& s) { EXPECT_FALSE(s.Flag); }},
      {"T_FLAG", "0", "", [](const Sample& s) { EXPECT_FALSE(s.Flag); }},
      {"T_FLAG", "yes", "failed to set field Flag: invalid boolean value for field Flag: yes", {}},
      {"T_FLAG", "on", "failed to set field Flag: invalid boolean value for field Flag: on", {}},
      {"T_FLAG",
       "tRUE",
       "failed to set field Flag: invalid boolean value for field Flag: tRUE",
       {}},
      {"T_FLAG",
       " true",
       "failed to set field Flag: invalid boolean value for field Flag:  true",
       {}},
      {"T_COUNT", "-42", "", [](const Sample& s) { EXPECT_EQ(s.Count, -42); }},
      {"T_COUNT", "+5", "", [](const Sample& s) { EXPECT_EQ(s.Count, 5); }},
      {"T_COUNT", "-9223372036854775808", "",
       [](const Sample& s) { EXPECT_EQ(s.Count, INT64_MIN); }},
      {"T_COUNT",
       "9223372036854775808",
       "failed to set field Count: invalid integer value for field Count: 9223372036854775808",
       {}},
      {"T_COUNT",
       "abc",
       "failed to set field Count: invalid integer value for field Count: abc",
       {}},
      {"T_COUNT",
       "1_000",
       "failed to set field Count: invalid integer value for field Count: 1_000",
       {}},
      {"T_COUNT",
       "0x10",
       "failed to set field Count: invalid integer value for field Count: 0x10",
       {}},
      {"T_COUNT",
       "1.5",
       "failed to set field Count: invalid integer value for field Count: 1.5",
       {}},
      // A narrower field keeps the low bits of the 64-bit value.
      {"T_SMALL", "300", "", [](const Sample& s) { EXPECT_EQ(s.Small, 44); }},
      {"T_PORT", "8080", "", [](const Sample& s) { EXPECT_EQ(s.Port, 8080); }},
      {"T_PORT", "65537", "", [](const Sample& s) { EXPECT_EQ(s.Port, 1); }},
      {"T_PORT",
       "+1",
       "failed to set field Port: invalid unsigned integer value for field Port: +1",
       {}},
      {"T_PORT",
       "-1",
       "failed to set field Port: invalid unsigned integer value for field Port: -1",
       {}},
      {"T_RATIO", "1e-3", "", [](const Sample& s) { EXPECT_DOUBLE_EQ(s.Ratio, 0.001); }},
      {"T_RATIO", ".5", "", [](const Sample& s) { EXPECT_DOUBLE_EQ(s.Ratio, 0.5); }},
      {"T_RATIO", "5.", "", [](const Sample& s) { EXPECT_DOUBLE_EQ(s.Ratio, 5); }},
      {"T_RATIO", "1_0.5", "", [](const Sample& s) { EXPECT_DOUBLE_EQ(s.Ratio, 10.5); }},
      {"T_RATIO", "0x1.8p1", "", [](const Sample& s) { EXPECT_DOUBLE_EQ(s.Ratio, 3); }},
      {"T_RATIO", "-Infinity", "", [](const Sample& s) { EXPECT_TRUE(std::isinf(s.Ratio)); }},
      {"T_RATIO", "NaN", "", [](const Sample& s) { EXPECT_TRUE(std::isnan(s.Ratio)); }},
      {"T_RATIO", "1e-400", "", [](const Sample& s) { EXPECT_EQ(s.Ratio, 0); }},
      {"T_RATIO",
       "1e400",
       "failed to set field Ratio: invalid float value for field Ratio: 1e400",
       {}},
      {"T_RATIO",
       "+nan",
       "failed to set field Ratio: invalid float value for field Ratio: +nan",
       {}},
      {"T_RATIO",
       "infin",
       "failed to set field Ratio: invalid float value for field Ratio: infin",
       {}},
      {"T_RATIO", "0x1", "failed to set field Ratio: invalid float value for field Ratio: 0x1", {}},
      {"T_RATIO",
       "1__0",
       "failed to set field Ratio: invalid float value for field Ratio: 1__0",
       {}},
      {"T_RATIO", "1e", "failed to set field Ratio: invalid float value for field Ratio: 1e", {}},
      {"T_RATIO", " 1", "failed to set field Ratio: invalid float value for field Ratio:  1", {}},
      {"T_RATIO", "", "failed to set field Ratio: invalid float value for field Ratio: ", {}},
      {"T_SCALE", "2.5", "", [](const Sample& s) { EXPECT_FLOAT_EQ(s.Scale, 2.5f); }},
      {"T_IDS", "", "", [](const Sample& s) { EXPECT_TRUE(s.IDs.empty()); }},
      {"T_IDS", " 1, ,-2,3 ", "",
       [](const Sample& s) {
         // Pieces of an integer list are trimmed and blank ones dropped, so four pieces give three
         // numbers.
         EXPECT_EQ(s.IDs, (std::vector<int64_t>{1, -2, 3}));
       }},
      {"T_IDS",
       "1, x ,3",
       "failed to set field IDs: invalid integer value in slice for field IDs: x",
       {}},
      {"T_NAMES", "", "",
       [](const Sample& s) { EXPECT_EQ(s.Names, (std::vector<std::string>{""})); }},
      {"T_NAMES", "a, ,b", "",
       [](const Sample& s) {
         // A string list trims its pieces but keeps the blank ones, so the middle piece stays as
         // "". By the same rule an empty value gives one empty string here, where an integer list
         // would be empty.
         EXPECT_EQ(s.Names, (std::vector<std::string>{"a", "", "b"}));
       }},
  };
  // A fresh map and record for each case keep one case's value from showing up in the next. The
  // other fields load from their defaults, which must therefore be valid, or they would fail
  // before the field under test.
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars = {{c.key, c.value}};
    Sample s;
    Status st = LoadConfigFromEnv(&s, MapEnvironment(&vars));
    if (c.error.empty()) {
      ZELNOR_ASSERT_OK(st) << c.key << "=" << c.value << ": " << st.error().Text();
      c.check(s);
    } else {
      ASSERT_FALSE(st.ok()) << c.key << "=" << c.value;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(LoadConfigFromEnv, FirstFailureEndsTheLoadAndEarlierFieldsKeepTheirValues) {
  // T_COUNT cannot be converted, and it lies between variables that could be loaded, so the fields
  // show where the load stopped.
  std::map<std::string, std::string> vars = {{"T_TEXT", "new"}, {"T_COUNT", "x"}, {"T_PORT", "9"}};
  Sample s;
  Status st = LoadConfigFromEnv(&s, MapEnvironment(&vars));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(s.Text, "new");
  EXPECT_TRUE(s.Flag);   // default applied before the failure
  EXPECT_EQ(s.Port, 0);  // after the failure: not visited
}

TEST(LoadConfigFromEnv, Required) {
  std::map<std::string, std::string> vars = {{"R_A", "a"}};
  Required r;
  Status st = LoadConfigFromEnv(&r, MapEnvironment(&vars));
  ASSERT_FALSE(st.ok());
  // A missing required variable is reported by the variable's name, without the "failed to set
  // field" prefix that conversion errors carry.
  EXPECT_EQ(st.error().Text(), "required environment variable R_MUST is not set");
  EXPECT_EQ(r.A, "a");

  // A variable that is set but empty satisfies required; only an absent one fails.
  vars["R_MUST"] = "";
  ZELNOR_EXPECT_OK(LoadConfigFromEnv(&r, MapEnvironment(&vars)));
}

TEST(LoadConfigFromEnv, NullRecord) {
  // The cast gives the template its record type, which a bare nullptr could not. The null check
  // comes before any field is visited, so the contents of the process environment do not affect
  // the result.
  Status st = LoadConfigFromEnv(static_cast<Sample*>(nullptr));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "config must be a pointer to a struct");
}

TEST(LoadConfigFromEnv, UnsupportedKinds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"U_FLOATS", "failed to set field Floats: unsupported slice type for field Floats"},
      {"U_TABLE", "failed to set field Table: unsupported field type map for field Table"},
      {"U_INNER", "failed to set field Inner: unsupported field type struct for field Inner"},
      {"U_POINTER", "failed to set field Pointer: unsupported field type ptr for field Pointer"},
  };
  for (const auto& [key, error] : cases) {
    // Only the variable under test is set. The value "1" is never parsed, since the field's type
    // alone selects the error.
    std::map<std::string, std::string> vars = {{key, "1"}};
    Unsupported u;
    Status st = LoadConfigFromEnv(&u, MapEnvironment(&vars));
    ASSERT_FALSE(st.ok()) << key;
    EXPECT_EQ(st.error().Text(), error);
  }
}

// Names and tags given as std::string are owned by the record: they outlive the strings passed
// in, and survive the record being copied and moved (on both Field overloads).
struct OwnedStrings {
  std::string Text;
  int64_t Count = 0;
  static const EnvRecord<OwnedStrings>& EnvFields() {
    // The record is built in a lambda so that copying, resetting and moving all happen before the
    // first load sees it.
    static const EnvRecord<OwnedStrings> r = [] {
      EnvRecord<OwnedStrings> built;
      {
        // Longer than any short-string buffer, so that a dangling view would show.
        std::string name = "Text";
        std::string tag = "O_TEXT_WITH_A_LONG_VARIABLE_NAME,default=the built-in text value";
        // These are std::string objects, not literals, so the overload that copies them into the
        // record is chosen. Both locals are destroyed at the end of this block, and from then on
        // the field's views must point into the record's own storage.
        built.Field(name, &OwnedStrings::Text, tag);
      }
      // The copy shares the heap strings through shared_ptr. Resetting built on the next line
      // drops its references, so the copy alone keeps the strings alive and its views valid.
      EnvRecord<OwnedStrings> copy = built;
      built = EnvRecord<OwnedStrings>();
      // The cast to an rvalue picks the && overload, and the result is moved into the returned
      // record. A move hands over the pointers and leaves the strings where they are, so the views
      // stay good.
      return std::move(copy).Field(std::string("Count"), &OwnedStrings::Count,
                                   std::string("O_COUNT_WITH_A_LONG_VARIABLE_NAME,required"));
    }();
    return r;
  }
};

// Text is declared first, so its default is already stored when the missing Count ends the load.
// That default is read through a view of the tag text the record owns.
TEST(LoadConfigFromEnv, OwnedNamesAndTags) {
  std::map<std::string, std::string> vars;
  OwnedStrings o;
  Status st = LoadConfigFromEnv(&o, MapEnvironment(&vars));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "required environment variable O_COUNT_WITH_A_LONG_VARIABLE_NAME is not set");
  EXPECT_EQ(o.Text, "the built-in text value");

  // Now the required variable is present but unreadable, so the message quotes the owned field
  // name, "Count", rather than the variable's.
  vars = {{"O_COUNT_WITH_A_LONG_VARIABLE_NAME", "x"}};
  st = LoadConfigFromEnv(&o, MapEnvironment(&vars));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to set field Count: invalid integer value for field Count: x");
}

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelnor-envfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Numbers the files f1.env, f2.env and so on, so several files in one test do not overwrite each
  // other. Returns the path of the new file.
  std::string Write(const std::string& content) {
    std::string path = dir_ + "/f" + std::to_string(++files_) + ".env";
    // Binary mode keeps CR LF pairs and a missing final line break exactly as given. The temporary
    // stream is closed at the end of this statement, so the content is on disk before the path is
    // handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
  int files_ = 0;
};

TEST_F(EnvFileTest, Syntax) {
  struct Case {
    std::string content;
    std::map<std::string, std::string> want;
  };
  // Quotes go only as a matching pair around the whole value: a lone quote or a mixed pair stays,
  // inner quotes stay, and a backslash escapes nothing. "#" starts a comment only at the beginning
  // of the trimmed line, so "v # not a comment" is kept whole. A line with an empty key sets
  // nothing yet does not fail the load, and of two lines for one key the later wins.
  const std::vector<Case> cases = {
      {"KEY = \"a b\"\n", {{"KEY", "a b"}}},
      {"KEY='a b'\n", {{"KEY", "a b"}}},
      {"KEY=\"\n", {{"KEY", "\""}}},
      {"KEY=\"abc'\n", {{"KEY", "\"abc'"}}},
      {"KEY=\"\"\n", {{"KEY", ""}}},
      {"KEY=\"a\"b\"\n", {{"KEY", "a\"b"}}},
      {"KEY=\\\"x\\\"\n", {{"KEY", "\\\"x\\\""}}},
      {"A=b=c\n", {{"A", "b=c"}}},
      {"A=v # not a comment\n", {{"A", "v # not a comment"}}},
      {"  # indented comment\n\n#A=1\nB=2", {{"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=\n", {{"A", ""}}},
      {"=value\nB=1\n", {{"B", "1"}}},
      {"A=1\nA=2\n", {{"A", "2"}}},
      {"\tA\t=\t x \n", {{"A", "x"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    Status st = LoadEnvFromFile(Write(c.content), MapEnvironment(&vars));
    ZELNOR_ASSERT_OK(st) << c.content << ": " << st.error().Text();
    EXPECT_EQ(vars, c.want) << c.content;
  }
}

TEST_F(EnvFileTest, InvalidLineCountsEveryPhysicalLine) {
  std::map<std::string, std::string> vars;
  Status st = LoadEnvFromFile(Write("A=1\n  # comment\nB=2\n\n  no equals sign  \nC=3\n"),
                              MapEnvironment(&vars));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid format at line 5: no equals sign");
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));

  vars.clear();
  st = LoadEnvFromFile(Write("A=1\nB=2\nbad\n"), MapEnvironment(&vars));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid format at line 3: bad");
  EXPECT_EQ(vars.size(), 2u);
}

TEST_F(EnvFileTest, LineLength) {
  // The longest accepted line holds 65,535 bytes before its line break, with or without the break.
  const std::string longest = "K=" + std::string(65533, 'v');
  struct Case {
    std::string content;
    bool ok;
  };
  // "K=" and 65,533 letters make 65,535 bytes. One more letter goes over the limit, and so does a
  // CR, even though trimming would have removed it later.
  const std::vector<Case> cases = {
      {longest + "\nB=1\n", true}, {longest, true},           {longest + "v\nB=1\n", false},
      {longest + "v", false},      {longest + "\r\n", false},  // the CR counts while the line is
                                                               // read
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    Status st = LoadEnvFromFile(Write("A=0\n" + c.content), MapEnvironment(&vars));
    EXPECT_EQ(vars["A"], "0");  // lines before the long one are applied
    if (c.ok) {
      ZELNOR_ASSERT_OK(st) << c.content.size() << ": " << st.error().Text();
      // The value is the line less the two bytes of "K=".
      EXPECT_EQ(vars["K"].size(), 65533u);
    } else {
      ASSERT_FALSE(st.ok()) << c.content.size();
      EXPECT_EQ(st.error().Text(), "bufio.Scanner: token too long");
      // Uses count because vars["K"] would itself add the key.
      EXPECT_EQ(vars.count("K"), 0u);
    }
  }
}

TEST_F(EnvFileTest, UnreadableFiles) {
  std::map<std::string, std::string> vars;
  Status st = LoadEnvFromFile(dir_ + "/missing.env", MapEnvironment(&vars));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "open " + dir_ + "/missing.env: no such file or directory");

  // The path exists but is a directory, so the error is reported for the read and not for the
  // open.
  st = LoadEnvFromFile(dir_, MapEnvironment(&vars));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "read " + dir_ + ": is a directory");
}

TEST_F(EnvFileTest, FileOverlaysTheEnvironment) {
  std::map<std::string, std::string> vars = {{"T_TEXT", "from-env"}, {"T_COUNT", "1"}};
  Sample s;
  // T_COUNT is in both places and the file's 2 wins; T_TEXT is only in the map and is still found
  // there.
  ZELNOR_ASSERT_OK(LoadConfigFromEnvFile(Write("T_COUNT=2\n"), &s, MapEnvironment(&vars)));
  EXPECT_EQ(s.Text, "from-env");
  EXPECT_EQ(s.Count, 2);
  // The file's value was written into the environment itself, so it stays there after the load.
  EXPECT_EQ(vars["T_COUNT"], "2");

  std::string bad = Write("junk\n");
  Status st = LoadConfigFromEnvFile(bad, &s, MapEnvironment(&vars));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to load environment file " + bad + ": invalid format at line 1: junk");

  // The file itself is well formed here, and the failure comes from the second stage.
  // LoadConfigFromEnvFile returns that error as it is, so the "failed to load environment file"
  // prefix is absent.
  st = LoadConfigFromEnvFile(Write("T_COUNT=two\n"), &s, MapEnvironment(&vars));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to set field Count: invalid integer value for field Count: two");
}

TEST(ProcessEnvironment, ReadsAndWritesTheProcessEnvironment) {
  const Environment& e = ProcessEnvironment();
  ::unsetenv("ZELNOR_ENV_TEST_VAR");
  EXPECT_FALSE(e.lookup("ZELNOR_ENV_TEST_VAR").has_value());
  // Setting an empty value still makes the variable present: lookup must return an empty string,
  // not nullopt as it did before.
  ASSERT_TRUE(e.set("ZELNOR_ENV_TEST_VAR", ""));
  EXPECT_EQ(e.lookup("ZELNOR_ENV_TEST_VAR"), "");
  // set refuses an empty key, a key containing "=", and a value with a NUL byte inside.
  EXPECT_FALSE(e.set("", "x"));
  EXPECT_FALSE(e.set("A=B", "x"));
  // The length 3 is needed: built from the literal alone, the string would end at the NUL and be
  // just "a".
  EXPECT_FALSE(e.set("ZELNOR_ENV_TEST_VAR", std::string("a\0b", 3)));
  ::unsetenv("ZELNOR_ENV_TEST_VAR");
}

// Loading from the process environment reads each variable as getenv would: a set variable as it
// is (empty included), an absent one by its default, and never a variable whose name merely starts
// or ends like the key.
TEST(ProcessEnvironment, LoadsRecordsFromTheProcessEnvironment) {
  // Lists every variable Sample reads, so values inherited from the shell cannot disturb the
  // defaults, plus two near-miss names, T_COUNTX and X_T_COUNT.
  const char* keys[] = {"T_TEXT",  "T_FLAG",  "T_COUNT", "T_COUNTX", "X_T_COUNT", "T_OPTIONAL",
                        "T_RATIO", "T_SMALL", "T_PORT",  "T_SCALE",  "T_IDS",     "T_NAMES"};
  for (const char* k : keys) ::unsetenv(k);
  ::setenv("T_TEXT", "", 1);
  ::setenv("T_COUNTX", "99", 1);
  ::setenv("X_T_COUNT", "98", 1);
  ::setenv("T_NAMES", " a, b ", 1);
  Sample s;
  ZELNOR_ASSERT_OK(LoadConfigFromEnv(&s));
  EXPECT_EQ(s.Text, "");
  EXPECT_TRUE(s.Flag);
  // The default 7, and not 99 or 98, shows that neither the longer name nor the one ending in
  // T_COUNT was taken for the key.
  EXPECT_EQ(s.Count, 7);
  EXPECT_EQ(s.Names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.Optional, "kept");
  EXPECT_DOUBLE_EQ(s.Ratio, 0.80);

  ::setenv("T_COUNT", "12", 1);
  // The second load must see the variable set since the first, so values may not be cached between
  // loads.
  ZELNOR_ASSERT_OK(LoadConfigFromEnv(&s));
  EXPECT_EQ(s.Count, 12);
  ::setenv("T_COUNT", "twelve", 1);
  Status st = LoadConfigFromEnv(&s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to set field Count: invalid integer value for field Count: twelve");
  for (const char* k : keys) ::unsetenv(k);
}

// Spaces and tabs around the key and the options go, including the one before "default=".
// Everything after the equals sign stays, so the default keeps its outer spaces and its comma.
TEST(ParseEnvTag, SpacesAroundPieces) {
  EnvTag tag = ParseEnvTag(" \tKEY ,  required , default= a, b ");
  EXPECT_EQ(tag.key, "KEY");
  EXPECT_TRUE(tag.required);
  EXPECT_EQ(tag.default_value, " a, b ");
}

TEST(PanicDeathTest, PrintsTheMessageAndExitsWithStatusTwo) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. The
  // pattern is anchored at both ends, so extra output on standard error, such as a stack trace,
  // would fail the test.
  EXPECT_EXIT(Panic("failed to load config from environment: boom"), ::testing::ExitedWithCode(2),
              "^panic: failed to load config from environment: boom\n$");
}

}  // namespace
}  // namespace zelnor::common::env
