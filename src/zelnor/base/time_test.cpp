/*
 * Pins down Time, Duration and their text forms by running them against tables of literal expected
 * results. Most tests build a Time from raw numbers or text, apply one operation and compare the
 * printed form, so formatting is exercised almost everywhere and a formatter bug can show up as
 * failures in unrelated tests. The parse tables carry either a value or an exact error text, and
 * the column holding the error picks which branch of the loop runs. Round-trip tests then feed
 * formatter output back to the parser to prove that the two agree. The tests share no state and
 * can run in any order.
 */
#include "zelnor/base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "tests/support/status_matchers.h"

namespace zelnor {
namespace {

using namespace std::literals;

// Expected values in this file come from Go 1.19 (tests/oracle/timecases prints them).

TEST(TimeTest, ZeroTime) {
  // A default Time holds the constant for year 1 in its seconds field, not 0, which is why Unix()
  // is a large negative number below and why the 1970 epoch is not a zero time.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.Year(), 1);
  // In() changes only the offset, and IsZero() looks only at the instant, so a shifted zero time
  // still counts as zero. A single added nanosecond is enough to make it non-zero.
  EXPECT_TRUE(zero.In(3600).IsZero());
  EXPECT_FALSE(zero.Add(Duration(1)).IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  // The calendar arithmetic in Date must land on exactly the same second as the built-in constant.
  // An error of one day in the year 1 calculation would show here.
  EXPECT_TRUE(Time::Date(1, 1, 1, 0, 0, 0, 0, 0).IsZero());
}

TEST(TimeTest, FieldsAndFormatsInUTC) {
  struct Case {
    // Raw arguments for FromUnix. nsec may lie outside one second: {0, -1} must borrow and become
    // second -1 with 999999999 nanoseconds.
    int64_t sec, nsec;
    // The nano form drops trailing zeros (120000000 gives .12), while the millis form cuts without
    // rounding: 999999999 gives .999 and 100 gives .000.
    std::string_view rfc3339, nano, millis;
    // weekday counts from Sunday as 0, so 1970-01-01, a Thursday, is 4. yday starts at 1: 29
    // February 2024 is 31 + 29 = 60.
    int year, month, day, hour, minute, second, weekday, yday;
  };
  // The rows sit on calendar edges. 2000 is a leap year and 2100 is not, so 29 February 2000 and 1
  // March 2100 are both day 60. Year 0 is a leap year, giving its last day number 366, and year
  // 10000 prints five digits. The second -3153600000 is 36500 days before the epoch; the century
  // back to 1870 has 24 leap days and so 36524 days, which leaves the date 24 days after 1 January
  // 1870.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", 1970, 1, 1,
       0, 0, 0, 4, 1},
      {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000Z", 1969, 12,
       31, 23, 59, 59, 3, 365},
      {-1, 999999999, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999Z", 1969, 12, 31, 23, 59, 59, 3, 365},
      {0, -1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z",
       1969, 12, 31, 23, 59, 59, 3, 365},
      {1709251199, 500000000, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.5Z",
       "2024-02-29T23:59:59.500Z", 2024, 2, 29, 23, 59, 59, 4, 60},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z",
       2000, 2, 29, 0, 0, 0, 2, 60},
      {-62135596800, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z",
       1, 1, 1, 0, 0, 0, 1, 1},
      {253402300799, 999999999, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59.999Z", 9999, 12, 31, 23, 59, 59, 5, 365},
      {-62135596801, 0, "0000-12-31T23:59:59Z", "0000-12-31T23:59:59Z", "0000-12-31T23:59:59.000Z",
       0, 12, 31, 23, 59, 59, 0, 366},
      {253402300800, 0, "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z",
       "10000-01-01T00:00:00.000Z", 10000, 1, 1, 0, 0, 0, 6, 1},
      {1, 1, "1970-01-01T00:00:01Z", "1970-01-01T00:00:01.000000001Z", "1970-01-01T00:00:01.000Z",
       1970, 1, 1, 0, 0, 1, 4, 1},
      {1, 120000000, "1970-01-01T00:00:01Z", "1970-01-01T00:00:01.12Z", "1970-01-01T00:00:01.120Z",
       1970, 1, 1, 0, 0, 1, 4, 1},
      {1, 100, "1970-01-01T00:00:01Z", "1970-01-01T00:00:01.0000001Z", "1970-01-01T00:00:01.000Z",
       1970, 1, 1, 0, 0, 1, 4, 1},
      {-3153600000, 10, "1870-01-25T00:00:00Z", "1870-01-25T00:00:00.00000001Z",
       "1870-01-25T00:00:00.000Z", 1870, 1, 25, 0, 0, 0, 2, 25},
      {4107542400, 0, "2100-03-01T00:00:00Z", "2100-03-01T00:00:00Z", "2100-03-01T00:00:00.000Z",
       2100, 3, 1, 0, 0, 0, 1, 60},
  };
  for (const Case& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec);
    // The field checks below print only bare numbers when they fail, so the trace names the row
    // they belong to.
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(t.FormatRFC3339(), c.rfc3339);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(t.FormatRFC3339Millis(), c.millis);
    EXPECT_EQ(t.Year(), c.year);
    EXPECT_EQ(t.Month(), c.month);
    EXPECT_EQ(t.Day(), c.day);
    EXPECT_EQ(t.Hour(), c.hour);
    EXPECT_EQ(t.Minute(), c.minute);
    EXPECT_EQ(t.Second(), c.second);
    EXPECT_EQ(t.Weekday(), c.weekday);
    EXPECT_EQ(t.YearDay(), c.yday);
    EXPECT_EQ(t.Offset(), 0);
  }
}

// Covers negative, half-hour and sub-minute offsets, and dates that change because of the shift.
TEST(TimeTest, FormatsAtOffsets) {
  struct Case {
    int64_t sec, nsec;
    int offset;
    std::string_view nano, millis;
  };
  // An offset that is not a whole number of minutes moves the wall clock in full but prints only
  // its minutes, cut towards zero. With -90 the clock reads 23:58:30 and the suffix is -00:01;
  // with -30 it is +00:00. "Z" is kept for an offset of exactly 0, so 45 seconds prints +00:00
  // instead.
  const Case cases[] = {
      {0, 0, 3600, "1970-01-01T01:00:00+01:00", "1970-01-01T01:00:00.000+01:00"},
      {0, 0, -3600, "1969-12-31T23:00:00-01:00", "1969-12-31T23:00:00.000-01:00"},
      {0, 5000000, 19800, "1970-01-01T05:30:00.005+05:30", "1970-01-01T05:30:00.005+05:30"},
      {0, 0, -34200, "1969-12-31T14:30:00-09:30", "1969-12-31T14:30:00.000-09:30"},
      {0, 0, 45, "1970-01-01T00:00:45+00:00", "1970-01-01T00:00:45.000+00:00"},
      {0, 0, -30, "1969-12-31T23:59:30+00:00", "1969-12-31T23:59:30.000+00:00"},
      {0, 0, -90, "1969-12-31T23:58:30-00:01", "1969-12-31T23:58:30.000-00:01"},
      {0, 0, 50400, "1970-01-01T14:00:00+14:00", "1970-01-01T14:00:00.000+14:00"},
      {1709251199, 0, -43200, "2024-02-29T11:59:59-12:00", "2024-02-29T11:59:59.000-12:00"},
      {-62135596800, 0, -3600, "0000-12-31T23:00:00-01:00", "0000-12-31T23:00:00.000-01:00"},
  };
  for (const Case& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec).In(c.offset);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(t.FormatRFC3339Millis(), c.millis);
    EXPECT_EQ(t.Offset(), c.offset);
    // Equal ignores the offset, so shifting must leave the instant untouched. The next check uses
    // ==, which also compares offsets and holds only because UTC() sets the offset back to 0.
    EXPECT_TRUE(t.Equal(Time::FromUnix(c.sec, c.nsec)));
    EXPECT_EQ(t.UTC(), Time::FromUnix(c.sec, c.nsec));
  }
}

TEST(TimeTest, DateNormalisesLikeGo) {
  struct Case {
    // These are passed to Date as they stand, including zero and negative values, because carrying
    // them into the neighbouring field is what is being tested.
    int year, month, day, hour, min, sec, nsec, offset;
    std::string_view nano;
    // The epoch second is checked apart from the text, so that an error in Date cannot be hidden
    // by an opposite error in the formatter.
    int64_t unix_sec;
  };
  // Month 0 is December of the year before, so month -13 of 2024 counts back to November 2022. An
  // hour, minute and second of -1 each take 1h1m1s off midnight and give 22:58:59. The row with
  // offset 7200 means noon on the local clock, so its epoch second is that of 10:00 UTC. Negative
  // years print a sign followed by at least four digits, as in -0005.
  const Case cases[] = {
      {2023, 2, 29, 0, 0, 0, 0, 0, "2023-03-01T00:00:00Z", 1677628800},
      {2024, 2, 29, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z", 1709164800},
      {2024, 13, 1, 0, 0, 0, 0, 0, "2025-01-01T00:00:00Z", 1735689600},
      {2024, 0, 1, 0, 0, 0, 0, 0, "2023-12-01T00:00:00Z", 1701388800},
      {2024, 3, 0, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z", 1709164800},
      {2024, 1, 1, 24, 0, 0, 0, 0, "2024-01-02T00:00:00Z", 1704153600},
      {2024, 1, 1, 0, 0, 60, 0, 0, "2024-01-01T00:01:00Z", 1704067260},
      {2024, 1, 1, 0, 0, 0, -1, 0, "2023-12-31T23:59:59.999999999Z", 1704067199},
      {2024, 1, 1, 0, 0, 0, 1500000000, 0, "2024-01-01T00:00:01.5Z", 1704067201},
      {2024, 1, 1, -1, -1, -1, 0, 0, "2023-12-31T22:58:59Z", 1704063539},
      {1900, 2, 29, 0, 0, 0, 0, 0, "1900-03-01T00:00:00Z", -2203891200},
      {2000, 2, 29, 0, 0, 0, 0, 0, "2000-02-29T00:00:00Z", 951782400},
      {1, 1, 1, 0, 0, 0, 0, 0, "0001-01-01T00:00:00Z", -62135596800},
      {9999, 12, 31, 23, 59, 59, 999999999, 0, "9999-12-31T23:59:59.999999999Z", 253402300799},
      {0, 1, 1, 0, 0, 0, 0, 0, "0000-01-01T00:00:00Z", -62167219200},
      {-5, 3, 1, 0, 0, 0, 0, 0, "-0005-03-01T00:00:00Z", -62319888000},
      {10000, 1, 1, 0, 0, 0, 0, 0, "10000-01-01T00:00:00Z", 253402300800},
      {-1000, 1, 1, 0, 0, 0, 0, 0, "-1000-01-01T00:00:00Z", -93724128000},
      {2024, 6, 15, 12, 0, 0, 0, 7200, "2024-06-15T12:00:00+02:00", 1718445600},
      {2024, -13, 1, 0, 0, 0, 0, 0, "2022-11-01T00:00:00Z", 1667260800},
  };
  for (const Case& c : cases) {
    Time t = Time::Date(c.year, c.month, c.day, c.hour, c.min, c.sec, c.nsec, c.offset);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(t.Unix(), c.unix_sec) << c.nano;
  }
}

TEST(TimeTest, ParseRFC3339MatchesGo) {
  struct Case {
    // formatted is what FormatRFC3339Nano must give after a successful parse; error is the
    // complete message for a refused input. A row fills in one or the other.
    std::string_view in, formatted, error;
  };
  // The quoted remainder in a message shows how far parsing got, so it differs by kind of failure.
  // "202" is too short for a year and is quoted whole, while "20a4" has its four bytes consumed
  // first and quotes what follows. An offset lacking its colon is quoted in full, but a bad sign
  // or a non-digit hour reports an empty remainder. Control and non-ASCII bytes appear as \x
  // escapes. The offset +99:99 is accepted here and carries to 100:39.
  const Case cases[] = {
      {"2024-02-29T23:59:59Z"sv, "2024-02-29T23:59:59Z", ""},
      {"2024-02-29T23:59:59.5+01:00"sv, "2024-02-29T23:59:59.5+01:00", ""},
      {"2024-02-29T23:59:59,25-02:30"sv, "2024-02-29T23:59:59.25-02:30", ""},
      {"2024-01-01T00:00:00.1234567891234Z"sv, "2024-01-01T00:00:00.123456789Z", ""},
      {"2024-01-01T00:00:00.000000000Z"sv, "2024-01-01T00:00:00Z", ""},
      {"0001-01-01T00:00:00Z"sv, "0001-01-01T00:00:00Z", ""},
      {"9999-12-31T23:59:59.999999999Z"sv, "9999-12-31T23:59:59.999999999Z", ""},
      {"0000-01-01T00:00:00Z"sv, "0000-01-01T00:00:00Z", ""},
      {"2024-01-01T1:02:03Z"sv, "2024-01-01T01:02:03Z", ""},
      {"2024-01-01T00:00:00-00:00"sv, "2024-01-01T00:00:00Z", ""},
      {"2024-01-01T00:00:00+23:59"sv, "2024-01-01T00:00:00+23:59", ""},
      {"2024-01-01T00:00:00+24:00"sv, "2024-01-01T00:00:00+24:00", ""},
      {"2024-01-01T00:00:00+99:99"sv, "2024-01-01T00:00:00+100:39", ""},
      {"2024-01-01T00:00:00+0100"sv, "",
       "parsing time \"2024-01-01T00:00:00+0100\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"+0100\" as \"Z07:00\""},
      {"x"sv, "",
       "parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as \"2006\""},
      {""sv, "",
       "parsing time \"\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"2006\""},
      {"2024"sv, "",
       "parsing time \"2024\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"-\""},
      {"202"sv, "",
       "parsing time \"202\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"202\" as \"2006\""},
      {"+024-01-01T00:00:00Z"sv, "",
       "parsing time \"+024-01-01T00:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"+024-01-01T00:00:00Z\" as \"2006\""},
      {"-024-01-01T00:00:00Z"sv, "",
       "parsing time \"-024-01-01T00:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"-024-01-01T00:00:00Z\" as \"2006\""},
      {"2024-1-01T00:00:00Z"sv, "",
       "parsing time \"2024-1-01T00:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"1-01T00:00:00Z\" as \"01\""},
      {"2024-13-01T00:00:00Z"sv, "", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2024-00-01T00:00:00Z"sv, "", "parsing time \"2024-00-01T00:00:00Z\": month out of range"},
      {"2024-02-30T00:00:00Z"sv, "", "parsing time \"2024-02-30T00:00:00Z\": day out of range"},
      {"2023-02-29T00:00:00Z"sv, "", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-01-00T00:00:00Z"sv, "", "parsing time \"2024-01-00T00:00:00Z\": day out of range"},
      {"2024-01-32T00:00:00Z"sv, "", "parsing time \"2024-01-32T00:00:00Z\": day out of range"},
      {"2024-01-01 00:00:00Z"sv, "",
       "parsing time \"2024-01-01 00:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \" "
       "00:00:00Z\" as \"T\""},
      {"2024-01-01t00:00:00Z"sv, "",
       "parsing time \"2024-01-01t00:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"t00:00:00Z\" as \"T\""},
      {"2024-01-01T24:00:00Z"sv, "", "parsing time \"2024-01-01T24:00:00Z\": hour out of range"},
      {"2024-01-01T00:60:00Z"sv, "", "parsing time \"2024-01-01T00:60:00Z\": minute out of range"},
      {"2024-01-01T00:00:60Z"sv, "", "parsing time \"2024-01-01T00:00:60Z\": second out of range"},
      {"2024-01-01T00:00:00z"sv, "",
       "parsing time \"2024-01-01T00:00:00z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"z\" "
       "as \"Z07:00\""},
      {"2024-01-01T00:00:00"sv, "",
       "parsing time \"2024-01-01T00:00:00\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" "
       "as \"Z07:00\""},
      {"2024-01-01T00:00:00.Z"sv, "",
       "parsing time \"2024-01-01T00:00:00.Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\".Z\" as \"Z07:00\""},
      {"2024-01-01T00:00:00.5"sv, "",
       "parsing time \"2024-01-01T00:00:00.5\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" "
       "as \"Z07:00\""},
      {"2024-01-01T00:00:00Zjunk"sv, "",
       "parsing time \"2024-01-01T00:00:00Zjunk\": extra text: \"junk\""},
      {"2024-01-01T00:00:00+01:00x"sv, "",
       "parsing time \"2024-01-01T00:00:00+01:00x\": extra text: \"x\""},
      {"2024-01-01T00:00:00 Z"sv, "",
       "parsing time \"2024-01-01T00:00:00 Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \" "
       "Z\" as \"Z07:00\""},
      {"2024-01-01T00:00:0Z"sv, "",
       "parsing time \"2024-01-01T00:00:0Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"0Z\" "
       "as \"05\""},
      {"2024-01-01T00:0:00Z"sv, "",
       "parsing time \"2024-01-01T00:0:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"0:00Z\" as \"04\""},
      {"2024-01-01T00:00:00*01:00"sv, "",
       "parsing time \"2024-01-01T00:00:00*01:00\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"\" as \"Z07:00\""},
      {"2024-01-01T00:00:00+1:00"sv, "",
       "parsing time \"2024-01-01T00:00:00+1:00\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"+1:00\" as \"Z07:00\""},
      {"2024-01-01T00:00:00+01-00"sv, "",
       "parsing time \"2024-01-01T00:00:00+01-00\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"+01-00\" as \"Z07:00\""},
      {"2024-01-01T00:00:00+01:0"sv, "",
       "parsing time \"2024-01-01T00:00:00+01:0\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"+01:0\" as \"Z07:00\""},
      {"2024-01-01T00:00:00+a1:00"sv, "",
       "parsing time \"2024-01-01T00:00:00+a1:00\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"\" as \"Z07:00\""},
      {"2024-01-01T00:00:00\"Z"sv, "",
       "parsing time \"2024-01-01T00:00:00\\\"Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"\\\"Z\" as \"Z07:00\""},
      {"2024-01-01T00:00:00é"sv, "",
       "parsing time \"2024-01-01T00:00:00\\xc3\\xa9\" as \"2006-01-02T15:04:05Z07:00\": cannot "
       "parse \"\\xc3\\xa9\" as \"Z07:00\""},
      {"2024-01-01T00:00:00\x01Z"sv, "",
       "parsing time \"2024-01-01T00:00:00\\x01Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"\\x01Z\" as \"Z07:00\""},
      {"2024-01-01T00:00:00.\tZ"sv, "",
       "parsing time \"2024-01-01T00:00:00.\\x09Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\".\\x09Z\" as \"Z07:00\""},
      {"2024-01-01T99:00:00Z"sv, "", "parsing time \"2024-01-01T99:00:00Z\": hour out of range"},
      {"2024-01-01T5Z"sv, "",
       "parsing time \"2024-01-01T5Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"Z\" as "
       "\":\""},
      {"2024-01-01"sv, "",
       "parsing time \"2024-01-01\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"T\""},
      {"2024-01-01T"sv, "",
       "parsing time \"2024-01-01T\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as "
       "\"15\""},
      {"20a4-01-01T00:00:00Z"sv, "",
       "parsing time \"20a4-01-01T00:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"-01-01T00:00:00Z\" as \"2006\""},
      {"2024-01-01T00:00:00.123Z"sv, "2024-01-01T00:00:00.123Z", ""},
      {"2024-01-01T00:00:00.5e"sv, "",
       "parsing time \"2024-01-01T00:00:00.5e\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"e\" as \"Z07:00\""},
      // Oddities of Go's general parser: offset fields read with a sign, a fraction standing for
      // the seconds.
      {"2000-02-29T12:00:00,5-+0:00"sv, "2000-02-29T12:00:00.5Z", ""},
      {"1999-12-31T23:59:.60Z"sv, "1999-12-31T23:59:00.6Z", ""},
      {"2024-02-29T23:59:.9.1+05:30"sv, "",
       "parsing time \"2024-02-29T23:59:.9.1+05:30\" as \"2006-01-02T15:04:05Z07:00\": cannot "
       "parse \".1+05:30\" as \"Z07:00\""},
      {"2020-02-29T12:00:00,5-00:+00"sv, "",
       "parsing time \"2020-02-29T12:00:00,5-00:+00\": extra text: \"0\""},
      {"2024-01-01T00:00:00--1:00"sv, "2024-01-01T00:00:00+01:00", ""},
  };
  for (const Case& c : cases) {
    Result<Time> t = Time::ParseRFC3339(c.in);
    // The error column decides which outcome the row demands. Success is checked by formatting the
    // value again, which covers the date, the fraction and the offset in one comparison.
    if (c.error.empty()) {
      ZELNOR_ASSERT_OK(t) << c.in << ": " << t.error().Text();
      EXPECT_EQ(t->FormatRFC3339Nano(), c.formatted);
    } else {
      // An ASSERT leaves the test at once, so error() is not reached on a result that holds a
      // value; the rows after it are then not run.
      ASSERT_FALSE(t.has_value()) << c.in;
      EXPECT_EQ(t.error().Text(), c.error);
    }
  }
}

// The stricter reading Go (1.20 and later) applies to times in JSON.
TEST(TimeTest, ParseRFC3339Strict) {
  struct Case {
    std::string_view in, formatted, error;
  };
  // Several of these inputs, such as the one-digit hour, the comma and +24:00, succeed in the
  // lenient table above, so these rows mark where the two parsers part. 23:59 is still accepted as
  // an offset and 24:00 is not. A fraction standing in for the seconds has no single field to
  // blame, so its message quotes the whole input against the whole layout.
  const Case cases[] = {
      {"2024-02-29T23:59:59.5+01:00", "2024-02-29T23:59:59.5+01:00", ""},
      {"2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00.123456789Z", ""},
      {"2024-01-01T00:00:00-23:59", "2024-01-01T00:00:00-23:59", ""},
      {"x", "",
       "parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as \"2006\""},
      {"2024-01-01T1:02:03Z", "",
       "parsing time \"2024-01-01T1:02:03Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"1\" "
       "as \"15\""},
      {"2024-01-01T00:00:00,5Z", "",
       "parsing time \"2024-01-01T00:00:00,5Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\",\" as \".\""},
      {"2024-01-01T00:00:00+24:00", "",
       "parsing time \"2024-01-01T00:00:00+24:00\": timezone hour out of range"},
      {"2024-01-01T00:00:00+01:60", "",
       "parsing time \"2024-01-01T00:00:00+01:60\": timezone minute out of range"},
      {"2024-01-01T00:00:00-+0:00", "",
       "parsing time \"2024-01-01T00:00:00-+0:00\": timezone hour out of range"},
      {"2024-01-01T00:00:.5Z", "",
       "parsing time \"2024-01-01T00:00:.5Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"2024-01-01T00:00:.5Z\" as \"2006-01-02T15:04:05Z07:00\""},
  };
  for (const Case& c : cases) {
    Result<Time> t = Time::ParseRFC3339Strict(c.in);
    if (c.error.empty()) {
      ZELNOR_ASSERT_OK(t) << c.in << ": " << t.error().Text();
      EXPECT_EQ(t->FormatRFC3339Nano(), c.formatted);
    } else {
      ASSERT_FALSE(t.has_value()) << c.in;
      EXPECT_EQ(t.error().Text(), c.error);
    }
  }
}

TEST(TimeTest, ParseKeepsInstantAndOffset) {
  // 23:59:59 at two and a half hours west of UTC is 02:29:59 UTC on the next day, so the epoch
  // second is 1709251199 + 9000 = 1709260199, and the offset stays -9000.
  Result<Time> t = Time::ParseRFC3339("2024-02-29T23:59:59,25-02:30");
  ZELNOR_ASSERT_OK(t);
  EXPECT_EQ(t->Unix(), 1709260199);
  EXPECT_EQ(t->Nanosecond(), 250000000);
  EXPECT_EQ(t->Offset(), -9000);
  // Round trip of the formatted forms.
  for (const Time& x :
       {Time(), Time::FromUnix(1709251199, 120000000).In(19800), Time::FromUnix(-1, 1),
        Time::Date(9999, 12, 31, 23, 59, 59, 999999999, -3600)}) {
    Result<Time> back = Time::ParseRFC3339(x.FormatRFC3339Nano());
    ZELNOR_ASSERT_OK(back) << x.FormatRFC3339Nano();
    // This uses ==, so losing the offset fails even when the instant survives. The offsets in the
    // list are whole minutes; seconds in an offset are not printed and could not come back.
    EXPECT_EQ(*back, x) << x.FormatRFC3339Nano();
  }
}

TEST(TimeTest, TruncateAndRoundMatchGo) {
  struct Case {
    // d is a plain nanosecond count so that zero and negative steps can be listed beside the
    // normal ones.
    int64_t sec, nsec, d;
    std::string_view truncated, rounded;
  };
  // Multiples are counted from year 1, not from 1970, and the uneven steps prove it. For seven
  // minutes (420 s) the remainder is 359 s, giving 23:54:00; counting from 1970 would leave 299 s
  // and give 23:55:00. A week step lands on a Monday because 0001-01-01 was one. Before year 1
  // truncation still moves into the past, and an exact half rounds towards the future, as {-1,
  // 500000000} shows.
  const Case cases[] = {
      {1709251199, 500000000, 1000000000, "2024-02-29T23:59:59Z", "2024-03-01T00:00:00Z"},
      {1709251199, 499999999, 1000000000, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {1709251199, 123456789, 1000000, "2024-02-29T23:59:59.123Z", "2024-02-29T23:59:59.123Z"},
      {1709251199, 123456789, 1000, "2024-02-29T23:59:59.123456Z", "2024-02-29T23:59:59.123457Z"},
      {1709251199, 0, 3600000000000, "2024-02-29T23:00:00Z", "2024-03-01T00:00:00Z"},
      {1709251199, 0, 86400000000000, "2024-02-29T00:00:00Z", "2024-03-01T00:00:00Z"},
      {1709251199, 0, 604800000000000, "2024-02-26T00:00:00Z", "2024-03-04T00:00:00Z"},
      {-1, 500000000, 1000000000, "1969-12-31T23:59:59Z", "1970-01-01T00:00:00Z"},
      {-1, 400000000, 1000000000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {-62135596800, 0, 3600000000000, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {-62135596801, 0, 3600000000000, "0000-12-31T23:00:00Z", "0001-01-01T00:00:00Z"},
      {1709251199, 0, 0, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {1709251199, 0, -1000000000, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {1709251199, 1500, 1000, "2024-02-29T23:59:59.000001Z", "2024-02-29T23:59:59.000002Z"},
      {1709251199, 0, 420000000000, "2024-02-29T23:54:00Z", "2024-03-01T00:01:00Z"},
  };
  for (const Case& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec);
    EXPECT_EQ(t.Truncate(Duration(c.d)).FormatRFC3339Nano(), c.truncated) << c.sec << " " << c.d;
    EXPECT_EQ(t.Round(Duration(c.d)).FormatRFC3339Nano(), c.rounded) << c.sec << " " << c.d;
  }
  // The offset is kept; the multiple is counted in absolute time, not wall time.
  Time t = Time::FromUnix(1709251199, 0).In(19800).Truncate(std::chrono::hours(24));
  // The start is 05:29:59 on 1 March on the local clock. Truncation goes to midnight UTC on 29
  // February, which reads 05:30 at this offset and not local midnight.
  EXPECT_EQ(t.FormatRFC3339(), "2024-02-29T05:30:00+05:30");
}

TEST(TimeTest, UnixConversions) {
  Time t = Time::FromUnix(-1, 999999999);  // 1969-12-31T23:59:59.999999999Z
  EXPECT_EQ(t.Unix(), -1);
  // One nanosecond before the epoch must floor to -1 in each unit. Division that rounds towards
  // zero would give 0 for milliseconds and microseconds.
  EXPECT_EQ(t.UnixMilli(), -1);
  EXPECT_EQ(t.UnixMicro(), -1);
  EXPECT_EQ(t.UnixNano(), -1);
  EXPECT_EQ(t.Nanosecond(), 999999999);

  // The stored nanosecond part stays non-negative, so -1 ms is held as second -1 plus 999000000
  // ns. Since == compares the fields directly, an unnormalised pair would not match.
  EXPECT_EQ(Time::FromUnixMilli(-1), Time::FromUnix(-1, 999000000));
  EXPECT_EQ(Time::FromUnixMicro(-1), Time::FromUnix(-1, 999999000));
  EXPECT_EQ(Time::FromUnixNano(-1), Time::FromUnix(-1, 999999999));
  EXPECT_EQ(Time::FromUnixMilli(1709251199123).FormatRFC3339Nano(), "2024-02-29T23:59:59.123Z");
  EXPECT_EQ(Time::FromUnixMicro(1709251199123456).UnixMicro(), 1709251199123456);
  EXPECT_EQ(Time::FromUnixNano(1709251199123456789).UnixNano(), 1709251199123456789);
  // The smallest 64-bit count splits into second -9223372037 plus 145224192 ns. Negating the input
  // before the split would overflow.
  EXPECT_EQ(Time::FromUnixNano(INT64_MIN).FormatRFC3339Nano(), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(Time::FromUnix(0, 2500000000), Time::FromUnix(2, 500000000));
  // Carrying goes downwards for negative input: -2.5 s becomes second -3 plus half a second, not
  // -2 minus half.
  EXPECT_EQ(Time::FromUnix(0, -2500000000), Time::FromUnix(-3, 500000000));
}

TEST(TimeTest, ArithmeticAndComparison) {
  // The 25 hours added next cross the leap day: one hour reaches 29 February and 24 more reach 1
  // March.
  Time a = Time::Date(2024, 2, 28, 23, 0, 0, 0, 0);
  Time b = a.Add(std::chrono::hours(25));
  EXPECT_EQ(b.FormatRFC3339(), "2024-03-01T00:00:00Z");
  EXPECT_EQ(b.Sub(a), std::chrono::hours(25));
  EXPECT_EQ(a.Sub(b), -std::chrono::hours(25));
  EXPECT_EQ(a.Add(Duration(-1)).FormatRFC3339Nano(), "2024-02-28T22:59:59.999999999Z");
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(a.In(3600)), 0);
  EXPECT_TRUE(a.Equal(a.In(-7200)));
  // The same pair counts as Equal but not as ==, so code that compares or deduplicates instants
  // has to choose the right one.
  EXPECT_FALSE(a == a.In(-7200));

  // Sub saturates.
  Time lo = Time::Date(1, 1, 1, 0, 0, 0, 0, 0);
  // The gap is nearly ten thousand years, while a 64-bit nanosecond count holds about 292, so Sub
  // must clamp in both directions instead of wrapping.
  Time hi = Time::Date(9999, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(hi.Sub(lo), Duration::max());
  EXPECT_EQ(lo.Sub(hi), Duration::min());

  // The 31st makes month arithmetic overflow into the next month. Minus eight months gives 31
  // February 2024, two days past the 29th, hence 2 March. Minus one year and 366 days goes to 31
  // October 2023 first and then back to 30 October 2022.
  Time d = Time::Date(2024, 10, 31, 12, 0, 0, 0, 0);
  EXPECT_EQ(d.AddDate(0, 1, 0).FormatRFC3339(), "2024-12-01T12:00:00Z");
  EXPECT_EQ(d.AddDate(0, -8, 0).FormatRFC3339(), "2024-03-02T12:00:00Z");
  EXPECT_EQ(d.AddDate(-1, 0, -366).FormatRFC3339(), "2022-10-30T12:00:00Z");
  EXPECT_EQ(d.In(3600).AddDate(0, 0, 1).FormatRFC3339(), "2024-11-01T13:00:00+01:00");
}

TEST(TimeTest, NowAndClock) {
  Time before = Time::Now();
  // The first call returns the clock function and the second one reads it.
  Time now = SystemClock()();
  // Two quick readings may be identical, so the check is "not earlier" and not "later".
  EXPECT_FALSE(now.Before(before));
  EXPECT_GT(now.Year(), 2000);
  // Local() works out the offset for the instant afresh, and it must agree with the one Now()
  // attached.
  EXPECT_EQ(now.Local().Offset(), now.Offset());
  Clock fixed = [] { return Time::FromUnix(1700000000, 0); };
  EXPECT_EQ(fixed().Unix(), 1700000000);
}

TEST(DurationTest, FormatMatchesGo) {
  struct Case {
    int64_t d;
    std::string_view want;
  };
  // Below one second a single unit with a fraction is used; from one second up, the smaller units
  // are written even when zero, as in 2h0m0s. INT64_MIN needs its own row because its magnitude is
  // one more than the largest positive value and cannot be negated in 64 bits.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {999999, "999.999µs"},
      {1000000, "1ms"},
      {1500000, "1.5ms"},
      {500000000, "500ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {90000000000, "1m30s"},
      {7200000000000, "2h0m0s"},
      {-90000000000, "-1m30s"},
      {9223372036854775807, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {360000000000001, "100h0m0.000000001s"},
      {-1, "-1ns"},
      {3660000000000, "1h1m0s"},
      {3630000000000, "1h0m30s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(Duration(c.d)), c.want);
}

TEST(DurationTest, ParseMatchesGo) {
  struct Case {
    // The sv suffix on the inputs keeps their full length. The row with an embedded NUL byte
    // relies on it, since conversion from a plain C string would stop at that byte.
    std::string_view in;
    int64_t want;
    std::string_view error;
  };
  // A sign is allowed only at the front, and a unit runs up to the next digit or dot, so "1h-1m"
  // reports the unit "h-" and "1.5.5s" has no unit before its second dot. Repeated units add up.
  // The limit is uneven: 9223372036854775808ns is refused but fits with a minus sign. The micro
  // sign and the Greek mu look alike and are separate rows. The long run of threes must give
  // exactly 20 minutes, though cutting the exact product would give one nanosecond less.
  const Case cases[] = {
      {"0"sv, 0, ""},
      {"-0"sv, 0, ""},
      {"+0"sv, 0, ""},
      {""sv, 0, "time: invalid duration \"\""},
      {"-"sv, 0, "time: invalid duration \"-\""},
      {"1"sv, 0, "time: missing unit in duration \"1\""},
      {"1x"sv, 0, "time: unknown unit \"x\" in duration \"1x\""},
      {"1s"sv, 1000000000, ""},
      {"1.5s"sv, 1500000000, ""},
      {"-1.5h"sv, -5400000000000, ""},
      {"2h45m"sv, 9900000000000, ""},
      {"300ms"sv, 300000000, ""},
      {"1us"sv, 1000, ""},
      {"1µs"sv, 1000, ""},
      {"1μs"sv, 1000, ""},
      {"1ns"sv, 1, ""},
      {".5s"sv, 500000000, ""},
      {"5.s"sv, 5000000000, ""},
      {".s"sv, 0, "time: invalid duration \".s\""},
      {"-.s"sv, 0, "time: invalid duration \"-.s\""},
      {"1.5.5s"sv, 0, "time: missing unit in duration \"1.5.5s\""},
      {"1h1h"sv, 7200000000000, ""},
      {"9223372036854775807ns"sv, 9223372036854775807, ""},
      {"9223372036854775808ns"sv, 0, "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775808ns"sv, INT64_MIN, ""},
      {"-9223372036854775809ns"sv, 0, "time: invalid duration \"-9223372036854775809ns\""},
      {"2562047h47m16.854775807s"sv, 9223372036854775807, ""},
      {"2562047h47m16.854775808s"sv, 0, "time: invalid duration \"2562047h47m16.854775808s\""},
      {"1.0000000000000000000000001s"sv, 1000000000, ""},
      {"0.1ns"sv, 0, ""},
      {"1e3s"sv, 0, "time: unknown unit \"e\" in duration \"1e3s\""},
      {"1 s"sv, 0, "time: unknown unit \" s\" in duration \"1 s\""},
      {" 1s"sv, 0, "time: invalid duration \" 1s\""},
      {"1s "sv, 0, "time: unknown unit \"s \" in duration \"1s \""},
      {"1S"sv, 0, "time: unknown unit \"S\" in duration \"1S\""},
      {"1sec"sv, 0, "time: unknown unit \"sec\" in duration \"1sec\""},
      {"1h-1m"sv, 0, "time: unknown unit \"h-\" in duration \"1h-1m\""},
      {"00001s"sv, 1000000000, ""},
      {"3000000h"sv, 0, "time: invalid duration \"3000000h\""},
      {"0.333333333333333333333h"sv, 1200000000000, ""},
      {"1.00000000000000000001h"sv, 3600000000000, ""},
      {"1µ"sv, 0, "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {"1é"sv, 0, "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"1ms2"sv, 0, "time: missing unit in duration \"1ms2\""},
      {"9223372036854775808s"sv, 0, "time: invalid duration \"9223372036854775808s\""},
      {"x1s"sv, 0, "time: invalid duration \"x1s\""},
      {"1."sv, 0, "time: missing unit in duration \"1.\""},
      {"+5m"sv, 300000000000, ""},
      {"0s"sv, 0, ""},
      {"0.0s"sv, 0, ""},
      {"1\x00s"sv, 0, "time: unknown unit \"\\x00s\" in duration \"1\\x00s\""},
  };
  for (const Case& c : cases) {
    Result<Duration> d = ParseDuration(c.in);
    if (c.error.empty()) {
      ZELNOR_ASSERT_OK(d) << c.in << ": " << d.error().Text();
      EXPECT_EQ(d->count(), c.want) << c.in;
    } else {
      // As in the time parser's loop, stopping here keeps error() from being called on a
      // successful result.
      ASSERT_FALSE(d.has_value()) << c.in;
      EXPECT_EQ(d.error().Text(), c.error);
    }
  }
}

TEST(DurationTest, FormatParseRoundTrip) {
  // The values cover each printed shape, from bare nanoseconds and a fractional unit (1234567 is
  // 1.234567ms) to -1h0m0.000000001s, where the last nanosecond must survive beside the hours. The
  // two extremes check that the parser accepts the longest strings the formatter can write.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1234567}, int64_t{90'000'000'000},
                    int64_t{-3'600'000'000'001}, INT64_MAX, INT64_MIN}) {
    Result<Duration> d = ParseDuration(FormatDuration(Duration(n)));
    ZELNOR_ASSERT_OK(d) << n;
    EXPECT_EQ(d->count(), n);
  }
}

}  // namespace
}  // namespace zelnor
