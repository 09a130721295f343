/*
 * Checks the conversions against tables of expected Go results and against short lists of edge
 * cases written out by hand. The table tests loop over arrays from the included case file and
 * compare several functions on the same input. Failure messages often pass the input through Quote
 * to keep raw bytes readable, so a fault in Quote can also distort the labels of other tests.
 */
#include "zelnor/base/strconv.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelnor {
namespace {

// Expected outputs produced by Go's strconv (tests/oracle/strconvcases).
#include "zelnor/base/strconv_test_cases.inc"

TEST(StrconvTest, QuoteMatchesGo) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.quote);
    EXPECT_EQ(Quote(c.in), c.quote);
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii);
    EXPECT_EQ(CanBackquote(c.in), c.backquote);
  }
}

TEST(StrconvTest, QuoteRuneMatchesGo) {
  for (const QuoteRuneCase& c : kQuoteRuneCases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(QuoteRune(static_cast<char32_t>(c.rune)), c.quoted);
  }
}

TEST(StrconvTest, StorableTextIsValidUTF8WithoutNUL) {
  const struct {
    // An owning string with an explicit length keeps embedded NULs; a plain literal would end at
    // the first one.
    std::string in;
    bool storable;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x82\xac", true},
      {std::string("a\0b", 3), false},  // a NUL, however valid the rest
      {std::string(1, '\0'), false},
      {"\xff\xfe", false},                     // not UTF-8 at all
      {"ab\xc3\x28", false},                   // a cut sequence
      {"\xed\xa0\x80", false},                 // a surrogate
      {std::string(64, 'a') + "\x80", false},  // past the eight-byte ASCII skip
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(StorableText(c.in), c.storable);
  }
}

TEST(StrconvTest, RuneCountsMatchGo) {
  for (const RuneCountCase& c : kRuneCountCases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(CountRunes(c.in), c.count);
    EXPECT_EQ(ValidUTF8(c.in), c.valid);
    // The result is a prefix of the input, so its byte length alone pins down its content.
    EXPECT_EQ(TruncateRunes(c.in, 3).size(), c.first3);
    // This holds for table entries of at most 1000 runes.
    EXPECT_EQ(TruncateRunes(c.in, 1000), c.in);
  }
}

TEST(StrconvTest, FormatFloatMatchesGo) {
  for (const FloatCase& c : kFloatCases) {
    // The table stores bit patterns, so negative zero, subnormals and NaN arrive exactly, without
    // going through decimal parsing.
    double v = std::bit_cast<double>(c.bits);
    SCOPED_TRACE(testing::Message() << std::hex << c.bits << " " << c.fmt << " " << std::dec
                                    << c.prec << " " << c.bit_size);
    EXPECT_EQ(FormatFloat(v, c.fmt, c.prec, c.bit_size), c.want);
  }
}

TEST(StrconvTest, FormatFloatHandPicked) {
  struct Case {
    double v;
    char fmt;
    int prec;
    std::string_view want;
  } cases[] = {
      {1e21, 'g', -1, "1e+21"},    {1e20, 'f', -1, "100000000000000000000"},
      {1e-7, 'e', -1, "1e-07"},    {0.1 + 0.2, 'g', -1, "0.30000000000000004"},
      {5e-324, 'g', -1, "5e-324"}, {-0.0, 'g', -1, "-0"},
      {2.5, 'f', 0, "2"},  // ties go to even
      {0.125, 'f', 2, "0.12"},     {100, 'g', 3, "100"},
      {1e6, 'g', 3, "1e+06"},      {1.0, 'x', -1, "%x"},
  };
  for (const Case& c : cases) {
    // With a bit size of 32, 0.1 + 0.2 would first be rounded to float and print as 0.3.
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, 64), c.want) << c.want;
  }
}

TEST(StrconvTest, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t rune;
    // The size separates a failure from a real replacement character: the truncated "\xe2\x82" and
    // the valid "\xef\xbf\xbd" both give 0xFFFD, but with sizes 1 and 3.
    size_t size;
  } cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xc0\xaf", 0xFFFD, 1},          // overlong
      {"\xe0\x80\xaf", 0xFFFD, 1},      // overlong
      {"\xe2\x82", 0xFFFD, 1},          // truncated
      {"\x80", 0xFFFD, 1},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // the replacement character itself
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
}

TEST(StrconvTest, AppendRune) {
  std::string out;
  for (char32_t r :
       {U'a', U'\u00e9', U'\u2028', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(out, r);
  }
  // The last two inputs, a surrogate and a value past the Unicode range, each become ef bf bd.
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(StrconvTest, IsPrint) {
  // The ASCII checks use the direct comparison; those from 0xA0 up exercise the range search.
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint('\t'));
  // The no-break space is not printable here, although the ASCII space is.
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_FALSE(IsPrint(0xAD));
  EXPECT_TRUE(IsPrint(0xE9));
  EXPECT_FALSE(IsPrint(0x2028));
  EXPECT_TRUE(IsPrint(0xFFFD));
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_FALSE(IsPrint(0xE000));
  EXPECT_FALSE(IsPrint(0x110000));
}

}  // namespace
}  // namespace zelnor
