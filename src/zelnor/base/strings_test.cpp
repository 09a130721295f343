/*
 * Checks the helpers of strings.h against fixed inputs and expected results. Where a test has a
 * table, it loops over the rows with EXPECT macros, so a failing row is reported with its input
 * and the later rows still run. Rows beyond plain ASCII probe the places where rune and byte
 * handling part ways: folding orbits of three runes, bytes that are not valid UTF-8, empty
 * strings, and limits that fall inside a sequence. The tests share no state, so their order does
 * not matter.
 */
#include "zelnor/base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelnor {
namespace {

using Views = std::vector<std::string_view>;

// Expected values in this file come from Go 1.19 (tests/oracle/stringcases prints them).

TEST(EqualFoldTest, MatchesGo) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // The rows "@" against "`" and "[" against "{" differ by 0x20, just as "A" and "a" do. A fold
  // that flips that bit without first checking for a letter would call them equal.
  const Case cases[] = {
      {"Go", "GO", true},       {"go", "goo", false},
      {"", "", true},           {"a", "", false},
      {"K", "\u212A", true},  // Kelvin sign
      {"k", "\u212A", true},    {"ß", "ẞ", true},
      {"ß", "ss", false},  // simple folding only
      {"σ", "ς", true},         {"Σ", "ς", true},
      {"ǅ", "ǆ", true},  // title case in a three-member orbit
      {"Ǆ", "ǅ", true},         {"ſ", "S", true},
      {"µ", "Μ", true},         {"µ", "μ", true},
      {"Å", "\u212B", true},  // Angstrom sign
      {"å", "\u212B", true},    {"İ", "i", false},
      {"ı", "I", false},        {"\xff", "\xfe", true},  // both invalid: U+FFFD each
      {"\xff", "\uFFFD", true}, {"\xff", "a", false},
      {"ÀB", "àb", true},       {"Straße", "STRASSE", false},
      {"ǰ", "J̌", false},        {"ῼ", "ῳ", true},
      {"𐐀", "𐐨", true},         {"@", "`", false},
      {"[", "{", false},        {"ProjectID", "projectid", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Folding has to be symmetric, so each row is also run with its arguments swapped.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

TEST(CaseTest, ToLowerToUpperMatchGo) {
  struct Case {
    std::string_view in, lower, upper;
  };
  // The mappings are one rune to one rune, so "ß" has no upper-case form here and stays as it is,
  // while "İ" lowers to a plain "i". The truncated sequence "\xe2\x82" gives two U+FFFD, one for
  // each byte. The literal after "\xff" is split because a hex escape would otherwise take in the
  // "B" as a further digit.
  const Case cases[] = {
      {"", "", ""},
      {"Hello, World", "hello, world", "HELLO, WORLD"},
      {"ÀÉÎÕÜ àéîõü", "àéîõü àéîõü", "ÀÉÎÕÜ ÀÉÎÕÜ"},
      {"İstanbul", "istanbul", "İSTANBUL"},
      {"ǅungla", "ǆungla", "ǄUNGLA"},
      {"ß ẞ", "ß ß", "ß ẞ"},
      {"Σίσυφος", "σίσυφος", "ΣΊΣΥΦΟΣ"},
      {"ſ K Å", "ſ k å", "S K Å"},
      {"a\xff"
       "B",
       "a\uFFFD"
       "b",
       "A\uFFFD"
       "B"},
      {"\xe2\x82", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
      {"𐐀𐐨", "𐐨𐐨", "𐐀𐐀"},
      {"ǰ", "ǰ", "ǰ"},
      {"ΐ", "ΐ", "ΐ"},
      {"ﬀ", "ﬀ", "ﬀ"},
      {"ꟃ", "ꟃ", "Ꟃ"},
      {"Ⓐⓐ", "ⓐⓐ", "ⒶⒶ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(CaseTest, RuneHelpers) {
  EXPECT_EQ(ToLowerRune(U'A'), U'a');
  EXPECT_EQ(ToLowerRune(U'\u212A'), U'k');
  EXPECT_EQ(ToUpperRune(U'ſ'), U'S');
  EXPECT_EQ(ToUpperRune(U'1'), U'1');
  // The orbit of k is U+004B, U+006B and U+212A. The smallest of them, the capital K, is the image
  // of the others.
  EXPECT_EQ(FoldRune(U'k'), U'K');
  EXPECT_EQ(FoldRune(U'\u212A'), U'K');
  EXPECT_EQ(FoldRune(U'7'), U'7');
  // The last code point has no case mapping and must come back unchanged, which checks the upper
  // end of the lookup.
  EXPECT_EQ(ToLowerRune(0x10FFFF), char32_t{0x10FFFF});
}

TEST(SnakeCaseTest, FieldNames) {
  struct Case {
    std::string_view in, want;
  };
  // "PKCE" is not a listed initialism, so "PKCEVerifier" is split by the general rule: the break
  // goes before the last capital of the run, the V, because a lower-case letter follows it. By the
  // same rule "OAuthToken" gives "o_auth_token". "IDs" shows the opposite: ID counts as one word,
  // so no break falls before the D.
  const Case cases[] = {
      {"", ""},
      {"ID", "id"},
      {"Name", "name"},
      {"GlobalUID", "global_uid"},
      {"ProjectID", "project_id"},
      {"HTTPStatus", "http_status"},
      {"UserID2", "user_id2"},
      {"CreatedAt", "created_at"},
      {"APIKey", "api_key"},
      {"UUID", "uuid"},
      {"RequestUUID", "request_uuid"},
      {"IPAddress", "ip_address"},
      {"JSONData", "json_data"},
      {"TTLSeconds", "ttl_seconds"},
      {"PKCEVerifier", "pkce_verifier"},
      {"OAuthToken", "o_auth_token"},
      {"SHA256", "sha256"},
      {"MD5Sum", "md5_sum"},
      {"Version2Name", "version2_name"},
      {"A", "a"},
      {"XY", "xy"},
      {"already_snake", "already_snake"},
      {"lowerCamel", "lower_camel"},
      {"IDs", "ids"},
      {"WorkflowRunID", "workflow_run_id"},
      {"URLPath", "url_path"},
      {"HTTPS", "http_s"},  // "HTTP" comes before "HTTPS" in the initialism order
      {"UTF8Text", "utf8_text"},
      {"GUIDValue", "guid_value"},
      {"UIState", "ui_state"},
      {"ExternalIDType", "external_id_type"},
  };
  for (const Case& c : cases) EXPECT_EQ(SnakeCase(c.in), c.want) << c.in;
}

TEST(TrimTest, TrimSpaceMatchesGo) {
  struct Case {
    std::string_view in, want;
  };
  // The byte \xff is not valid UTF-8 and reads as U+FFFD, which is not white space, so it stops
  // the trimming on both sides.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u0085", "x"},
      {"\u3000x\u2028\u2029", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\u180ex", "\u180ex"},
      {"\u1680x\u202f\u205f", "x"},
      {"\xffx\xff", "\xffx\xff"},
      {"x\u2000\u200a", "x"},
      {"\ufeffx", "\ufeffx"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(TrimTest, IsBlank) {
  // An empty string counts as blank, since it holds nothing other than white space.
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n\u3000\u00a0"));
  EXPECT_FALSE(IsBlank(" x "));
  EXPECT_FALSE(IsBlank("\u200b"));
  EXPECT_FALSE(IsBlank("\xff"));
}

TEST(TrimTest, CutsetsMatchGo) {
  struct Case {
    std::string_view s, cutset, both, left, right;
  };
  const Case cases[] = {
      {"xxhixx", "x", "hi", "hixx", "xxhi"},
      {"  hi ", " ", "hi", "hi ", "  hi"},
      {"¡¡hi!!", "!¡", "hi", "hi!!", "¡¡hi"},
      {"abc", "", "abc", "abc", "abc"},
      {"aaa", "a", "", "", ""},
      {"\xff"
       "a\xff",
       "\xff", "a", "a\xff",
       "\xff"
       "a"},
      {"\xff"
       "a\xff",
       "\uFFFD", "a", "a\xff",
       "\xff"
       "a"},
      {"é a é", "é ", "a", "a é", "é a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.s, c.cutset), c.both) << c.s;
    EXPECT_EQ(TrimLeft(c.s, c.cutset), c.left) << c.s;
    EXPECT_EQ(TrimRight(c.s, c.cutset), c.right) << c.s;
  }
  EXPECT_EQ(TrimPrefix("prefix-rest", "prefix-"), "rest");
  // Without a match the input comes back whole. The prefix must match in full, unlike a cutset.
  EXPECT_EQ(TrimPrefix("rest", "prefix-"), "rest");
  EXPECT_EQ(TrimSuffix("name.json", ".json"), "name");
  EXPECT_EQ(TrimSuffix("name.json", ".txt"), "name.json");
}

TEST(SplitTest, SplitNMatchesGo) {
  struct Case {
    std::string_view s, sep;
    int n;
    Views want;
  };
  // The limit n counts parts and not cuts: 2 leaves "b,c" uncut in the last part, 1 returns the
  // whole input, and 0 gives no parts even though the input is not empty. The views in want point
  // at string literals, so they stay valid for the whole test.
  const Case cases[] = {
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {"", ",", -1, {""}},
      {"a,", ",", -1, {"a", ""}},
      {",", ",", -1, {"", ""}},
      {"a,b,c", ",", 2, {"a", "b,c"}},
      {"a,b,c", ",", 0, {}},
      {"a,b,c", ",", 1, {"a,b,c"}},
      {"abc", "", -1, {"a", "b", "c"}},
      {"a\xff"
       "é",
       "",
       -1,
       {"a", "\uFFFD", "é"}},
      {"abc", "", 2, {"a", "bc"}},
      {"a--b--", "--", -1, {"a", "b", ""}},
      {"", "", -1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitN(c.s, c.sep, c.n), c.want) << c.s << " / " << c.sep << " / " << c.n;
    // Split has no limit, so it can be compared only with rows where n is negative.
    if (c.n < 0) {
      EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s;
    }
  }
}

TEST(SplitTest, FieldsMatchGo) {
  struct Case {
    std::string_view s;
    Views want;
  };
  // A run of separators counts as one and the ends give no empty fields, unlike Split. The invalid
  // bytes are kept raw in the result and are not replaced by U+FFFD.
  const Case cases[] = {
      {"", {}},
      {"  ", {}},
      {" a  b\tc\n", {"a", "b", "c"}},
      {"a\u3000b\u00a0c", {"a", "b", "c"}},
      {"\xff \xfe", {"\xff", "\xfe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Fields(c.s), c.want) << c.s;
}

TEST(SplitTest, CutAndJoin) {
  // Only the first separator cuts, so the second "=" stays in the part after it.
  CutResult r = Cut("key=value=x", "=");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.before, "key");
  EXPECT_EQ(r.after, "value=x");
  r = Cut("novalue", "=");
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.before, "novalue");
  EXPECT_EQ(r.after, "");

  EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(Views{}, ","), "");
  // No parts and one empty part both join to an empty string. Separators go only between parts, so
  // two empty parts give a single ",".
  EXPECT_EQ(Join(Views{""}, ","), "");
  EXPECT_EQ(Join(Views{"", ""}, ","), ",");
  // The string needs a name because Fields returns views into it, and the overload for a temporary
  // std::string is deleted.
  const std::string s = "x y";
  EXPECT_EQ(Join(Fields(s), "+"), "x+y");
}

TEST(CutUTF8Test, CutsAtTheLastWholeSequence) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  // In "a\xC3\xA9" a limit of 2 falls between the two bytes of one sequence, so the cut moves back
  // to 1. With two three-byte sequences a limit of 5 keeps the first 3 bytes, and three bytes of a
  // four-byte sequence leave nothing.
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},  // stray continuation bytes count as bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.limit), c.out) << c.in << " " << c.limit;
  }
}

TEST(ReplaceAllTest, MatchesGo) {
  struct Case {
    std::string_view s, from, to, want;
  };
  // With an empty from, an invalid byte counts as one sequence and is copied as it is, whereas
  // Split with an empty separator turns it into U+FFFD. In "aaaa" the matches do not overlap, so
  // there are two.
  const Case cases[] = {
      {"aaaa", "aa", "b", "bb"},
      {"abc", "", "-", "-a-b-c-"},
      {"", "", "-", "-"},
      {"héé", "é", "e", "hee"},
      {"abc", "x", "y", "abc"},
      {"a\xff"
       "b",
       "", ".", ".a.\xff.b."},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << c.s;
}

TEST(HexValueTest, Digits) {
  // The characters '/', ':', '@', '`', 'G' and 'g' lie directly beside the accepted ranges, so a
  // bound that is off by one shows up here.
  const struct {
    char c;
    int want;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
               {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
               {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& c : cases) EXPECT_EQ(HexValue(c.c), c.want) << c.c;
  // Holds at compile time, so the build itself fails if HexValue can no longer be used in a
  // constant expression.
  static_assert(HexValue('c') == 12);
}

}  // namespace
}  // namespace zelnor
