/*
 * Tests the conversions between database text or values and C++ fields: timestamps held as
 * microseconds since 1970, bytea text, and the Scan and Bind of ColumnType. Timestamp texts are
 * checked against instants built with Time's own calendar arithmetic. Bytea texts go down two
 * separate paths that must agree on bytes and on errors. The null test starts its targets at
 * non-zero values, so a Scan that reported success without writing would be noticed. The tests
 * share no state and can run in any order.
 */
#include "zelnor/orm/value.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/orm/column.h"

namespace zelnor::orm {
namespace {

// Each instant is formatted twice, PostgreSQL style against exact text and SQLite style only by
// reading it back, and one ParseTimestamp must restore the same count from both.
TEST(TimestampTest, FormatsAndParses) {
  struct Case {
    Time t;
    std::string pg;
  };
  const std::vector<Case> cases = {
      {Time(), "0001-01-01 00:00:00.000000+00"},
      {Time::FromUnix(0, 0), "1970-01-01 00:00:00.000000+00"},
      {Time::Date(2024, 2, 29, 23, 59, 59, 123456000, 0), "2024-02-29 23:59:59.123456+00"},
      {Time::Date(1969, 12, 31, 23, 59, 59, 999999000, 0), "1969-12-31 23:59:59.999999+00"},
      {Time::Date(9999, 12, 31, 0, 0, 0, 0, 0), "9999-12-31 00:00:00.000000+00"},
  };
  for (const Case& c : cases) {
    const int64_t micros = c.t.UnixMicro();
    EXPECT_EQ(FormatTimestampPostgres(micros), c.pg);
    Result<int64_t> back = ParseTimestamp(c.pg);
    ZELNOR_ASSERT_OK(back) << c.pg;
    EXPECT_EQ(*back, micros) << c.pg;
    Result<int64_t> lite = ParseTimestamp(FormatTimestampSqlite(micros));
    ZELNOR_ASSERT_OK(lite);
    EXPECT_EQ(*lite, micros);
  }
  // A default Time is the start of year 1, not 1970, so this constant is a large negative count of
  // microseconds.
  EXPECT_EQ(Time().UnixMicro(), Value::kZeroTimeMicros);
}

TEST(TimestampTest, ParsesDatabaseAndRfc3339Forms) {
  // Rows with an offset must reduce to this instant: 09:08:09+02:00 less two hours and
  // 02:38:09-04:30 plus four and a half hours are both 07:08:09 UTC. Text without an offset is
  // read as UTC.
  const int64_t base = Time::Date(2024, 5, 6, 7, 8, 9, 0, 0).UnixMicro();
  // Digits past the sixth are cut, not rounded: .1234567 adds 123456. Year 1 BC is year 0 for
  // Time. February 2023 has 28 days, so its day 31 lands three days later, on March 3.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"2024-05-06 07:08:09+00", base},
      {"2024-05-06 07:08:09", base},
      {"2024-05-06T07:08:09Z", base},
      {"2024-05-06T09:08:09+02:00", base},
      {"2024-05-06 02:38:09-04:30", base},
      {"2024-05-06 07:08:09.5+00", base + 500000},
      {"2024-05-06 07:08:09.1234567Z", base + 123456},
      {"2024-05-06", Time::Date(2024, 5, 6, 0, 0, 0, 0, 0).UnixMicro()},
      {"0001-12-31 00:00:00+00 BC", Time::Date(0, 12, 31, 0, 0, 0, 0, 0).UnixMicro()},
      // PostgreSQL's own form at the edges of its fields: leap days, a leap second and hour 24
      // roll over as the calendar does, years before 1970 and 1 count back.
      {"2024-02-29 23:59:59.999999+00",
       Time::Date(2024, 2, 29, 23, 59, 59, 999999000, 0).UnixMicro()},
      {"2023-02-31 00:00:00+00", Time::Date(2023, 3, 3, 0, 0, 0, 0, 0).UnixMicro()},
      {"2016-12-31 23:59:60+00", Time::Date(2017, 1, 1, 0, 0, 0, 0, 0).UnixMicro()},
      {"2026-01-01 24:00:00", Time::Date(2026, 1, 2, 0, 0, 0, 0, 0).UnixMicro()},
      {"1969-12-31 23:59:59.000001-05", Time::Date(1970, 1, 1, 4, 59, 59, 1000, 0).UnixMicro()},
      {"0001-01-01 00:00:00+00", Time::Date(1, 1, 1, 0, 0, 0, 0, 0).UnixMicro()},
      {"0000-03-01", Time::Date(0, 3, 1, 0, 0, 0, 0, 0).UnixMicro()},
      {"9999-12-31 23:59:59.12+14", Time::Date(9999, 12, 31, 9, 59, 59, 120000000, 0).UnixMicro()},
      {"2000-02-29 12:00:00.5", Time::Date(2000, 2, 29, 12, 0, 0, 500000000, 0).UnixMicro()},
      {"1900-03-01 00:00:00+00", Time::Date(1900, 3, 1, 0, 0, 0, 0, 0).UnixMicro()},
  };
  for (const auto& [text, want] : cases) {
    Result<int64_t> got = ParseTimestamp(text);
    ZELNOR_ASSERT_OK(got) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << text;
  }
  // Near misses of accepted forms. Second 60 and hour 24 roll over, but 61 and 25 are refused; a
  // day may overrun its month only up to 31, so 32 fails in any month.
  for (std::string bad :
       {"", "2024", "2024-13-01", "2024-05-06 7:08:09", "infinity", "2024-05-06 07:08:09 x",
        "2024-05-00", "2024-05-32 00:00:00+00", "2024-05-06 25:00:00+00", "2024-05-06 07:60:00",
        "2024-05-06 07:08:61", "2024-05-06 07:08:09.", "2024-05-06 07:08:09+0",
        "2024-05-06 07:08:09+00:", "2024-05-06 07:08:09.5x", "2024-05-06x07:08:09"}) {
    EXPECT_FALSE(ParseTimestamp(bad).has_value()) << bad;
  }
}

// bytea text in both output forms, read through a Value and straight into a Bytes field alike.
TEST(ByteaCellTest, DecodesBothFormsAndRefusesMalformedHex) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;  // none: malformed
  };
  // Packs the hex text and the raw bytes into one string. The first '|' is the separator, because
  // the hex half holds only the prefix and hex digits; the raw half contains a '|' of its own, so
  // a search from the end would split wrongly.
  const std::string all = [] {
    std::string hex = "\\x", bytes;
    for (int b = 0; b < 256; ++b) {
      hex += fmt::format("{:02x}", b);
      bytes.push_back(static_cast<char>(b));
    }
    return hex + "|" + bytes;
  }();
  // The explicit length 4 is needed because the first byte is NUL, where a plain C string would
  // end. An unpaired last digit is dropped (41f gives "A"), while a bad pair fails the whole text.
  // In the escape form a doubled backslash is one backslash and octal 101 is "A".
  const std::vector<Case> cases = {
      {"hex", "\\x00ff415c", std::string("\x00\xff\x41\x5c", 4)},
      {"upper-case hex", "\\x0A0b", std::string("\x0a\x0b")},
      {"every byte", all.substr(0, all.find('|')), all.substr(all.find('|') + 1)},
      {"empty hex", "\\x", std::string()},
      {"a last unpaired digit", "\\x41f", std::string("A")},
      {"escape form", "a\\\\b\\101", std::string("a\\bA")},
      {"a non-hex pair", "\\x4g", std::nullopt},
      {"a blank in the pairs", "\\x41 1", std::nullopt},
      {"a high byte", "\\x4\xc3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cell cell{c.text, CellType::kBytea, false};
    Result<Value> v = CellValue(cell);
    // Stale content shows that Scan replaces the field instead of appending: the empty hex case
    // must leave it empty.
    Bytes field = {'s', 't', 'a', 'l', 'e'};
    Status scanned = CellScan<Bytes>::Scan(cell, &field);
    // Escape-form text must also give true here, since the answer is compared with whether the
    // text decodes at all.
    EXPECT_EQ(HexByteaDecodes(c.text), c.want.has_value());
    if (!c.want) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Text(), "orm: malformed bytea text");
      ASSERT_FALSE(scanned.ok());
      EXPECT_EQ(scanned.error().Text(), "orm: malformed bytea text");
      continue;
    }
    ZELNOR_ASSERT_OK(v);
    EXPECT_EQ(v->text(), *c.want);
    ZELNOR_ASSERT_OK(scanned);
    EXPECT_EQ(std::string(field.begin(), field.end()), *c.want);
  }
}

// NULL is not an error for a plain field: it resets the field to its zero. Only the optional keeps
// NULL apart from zero, by becoming empty.
TEST(ColumnTypeTest, NullReadsAsZero) {
  std::string s = "x";
  int64_t i = 7;
  int16_t small = 7;
  double d = 1;
  bool b = true;
  Time t = Time::FromUnix(5, 0);
  Bytes bytes{1};
  Json j("{}");
  std::optional<int> opt = 3;
  ZELNOR_EXPECT_OK(ColumnType<std::string>::Scan(Value(), &s));
  ZELNOR_EXPECT_OK(ColumnType<int64_t>::Scan(Value(), &i));
  ZELNOR_EXPECT_OK(ColumnType<int16_t>::Scan(Value(), &small));
  ZELNOR_EXPECT_OK(ColumnType<double>::Scan(Value(), &d));
  ZELNOR_EXPECT_OK(ColumnType<bool>::Scan(Value(), &b));
  ZELNOR_EXPECT_OK(ColumnType<Time>::Scan(Value(), &t));
  ZELNOR_EXPECT_OK(ColumnType<Bytes>::Scan(Value(), &bytes));
  ZELNOR_EXPECT_OK(ColumnType<Json>::Scan(Value(), &j));
  ZELNOR_EXPECT_OK(ColumnType<std::optional<int>>::Scan(Value(), &opt));
  EXPECT_EQ(s, "");
  EXPECT_EQ(i, 0);
  EXPECT_EQ(small, 0);
  EXPECT_EQ(d, 0);
  EXPECT_FALSE(b);
  EXPECT_TRUE(t.IsZero());
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(j.empty());
  EXPECT_FALSE(opt.has_value());
}

// An empty string, 0 and false are stored as themselves, so a plain scalar field cannot write
// NULL. An optional can, and one that holds "" still binds as text, not NULL.
TEST(ColumnTypeTest, ZeroValuesBindAsValuesExceptEmptyBytesAndJson) {
  EXPECT_EQ(ColumnType<std::string>::Bind(""), Value::Text(""));
  EXPECT_EQ(ColumnType<int>::Bind(0), Value::Int(0));
  EXPECT_EQ(ColumnType<bool>::Bind(false), Value::Bool(false));
  EXPECT_EQ(ColumnType<Time>::Bind(Time()), Value::Timestamp(Value::kZeroTimeMicros));
  EXPECT_TRUE(ColumnType<Bytes>::Bind(Bytes{}).IsNull());
  EXPECT_TRUE(ColumnType<Json>::Bind(Json()).IsNull());
  EXPECT_TRUE(ColumnType<std::optional<std::string>>::Bind(std::nullopt).IsNull());
  EXPECT_EQ(ColumnType<std::optional<std::string>>::Bind(std::string()), Value::Text(""));
}

TEST(ColumnTypeTest, RangeAndKindErrors) {
  int16_t small = 0;
  // 70000 is beyond the int16_t maximum of 32767 and must fail rather than wrap around to 4464.
  EXPECT_FALSE(ColumnType<int16_t>::Scan(Value::Int(70000), &small).ok());
  int64_t i = 0;
  // The whole text has to be a number; the leading 12 is not taken on its own.
  EXPECT_FALSE(ColumnType<int64_t>::Scan(Value::Text("12x"), &i).ok());
  ZELNOR_EXPECT_OK(ColumnType<int64_t>::Scan(Value::Text("-12"), &i));
  EXPECT_EQ(i, -12);
  bool b = false;
  EXPECT_FALSE(ColumnType<bool>::Scan(Value::Text("maybe"), &b).ok());
  ZELNOR_EXPECT_OK(ColumnType<bool>::Scan(Value::Int(1), &b));
  EXPECT_TRUE(b);
  uint64_t u = 0;
  // This value is above the int64_t maximum, 9223372036854775807, so it travels as decimal text in
  // both directions.
  ZELNOR_EXPECT_OK(ColumnType<uint64_t>::Scan(Value::Text("18446744073709551615"), &u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(ColumnType<uint64_t>::Bind(UINT64_MAX), Value::Text("18446744073709551615"));
}

}  // namespace
}  // namespace zelnor::orm
