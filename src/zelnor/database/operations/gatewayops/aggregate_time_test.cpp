/*
 * Checks that a MIN or MAX result becomes the right point in time, first on hand-built values and
 * then through real queries. The table-driven tests call Scan directly: one compares instant, zone
 * offset and written value, the other the exact error text and the untouched target. The database
 * test is run once per dialect; it stores plain Time rows and reads their aggregates back into the
 * wrapper type, with and without matching rows.
 */
#include "zelnor/database/operations/gatewayops/aggregate_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr int kHour = 3600;

TEST(GatewayAggregateTimeTest, ReadsEveryForm) {
  struct Case {
    const char* name;
    orm::Value value;
    Time want;
    // Seconds east of UTC: "-05:30" gives -(5 * 3600 + 1800) = -19800.
    int want_offset;
  };
  const Time t = Time::Date(2024, 3, 1, 10, 20, 30, 0, 0);
  // Texts with an offset carry local clock time, so 12:20:30+02:00, 04:50:30-05:30 and
  // 09:20:30-01:00 all name the instant 10:20:30 UTC held in t.
  const Case cases[] = {
      {"NULL", orm::Value::Null(), Time(), 0},
      {"time value", orm::Value::Timestamp(t.UnixMicro() + 7), t.Add(std::chrono::microseconds(7)),
       0},
      {"RFC 3339 Z", orm::Value::Text("2024-03-01T10:20:30Z"), t, 0},
      {"RFC 3339 nine digits and offset", orm::Value::Text("2024-03-01T12:20:30.123456789+02:00"),
       t.Add(std::chrono::nanoseconds(123456789)), 2 * kHour},
      {"RFC 3339 negative offset", orm::Value::Text("2024-03-01T04:50:30-05:30"), t,
       -(5 * kHour + 1800)},
      {"blank and offset, nine digits", orm::Value::Text("2024-03-01 12:20:30.123456789+02:00"),
       t.Add(std::chrono::nanoseconds(123456789)), 2 * kHour},
      {"blank and offset, SQLite's form", orm::Value::Text("2024-03-01 10:20:30.000007+00:00"),
       t.Add(std::chrono::microseconds(7)), 0},
      {"blank and offset, no fraction", orm::Value::Bytes("2024-03-01 09:20:30-01:00"), t, -kHour},
      {"no zone with fraction (UTC)", orm::Value::Text("2024-03-01 10:20:30.5"),
       t.Add(std::chrono::milliseconds(500)), 0},
      {"no zone, nine digits", orm::Value::Bytes("2024-03-01 10:20:30.000000001"),
       t.Add(std::chrono::nanoseconds(1)), 0},
      {"to the second without zone", orm::Value::Text("2024-03-01 10:20:30"), t, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gatewayOperationsAggregateTime got;
    Status st = got.Scan(c.value);
    ZELNOR_ASSERT_OK(st);
    EXPECT_TRUE(got.At.Equal(c.want)) << got.At.FormatRFC3339Nano();
    // Equal accepts the same instant under different offsets, so a lost or wrong zone would show
    // only here.
    EXPECT_EQ(got.At.Offset(), c.want_offset);
    // Writing gives the time itself.
    EXPECT_EQ(orm::ColumnType<gatewayOperationsAggregateTime>::Bind(got),
              orm::ColumnType<Time>::Bind(got.At));
  }
}

TEST(GatewayAggregateTimeTest, RefusesWhatFitsNoLayout) {
  struct Case {
    orm::Value value;
    std::string want;
  };
  // The blank forms fail on what follows the seconds: "Z", a lone "." and " +02:00" (seven
  // characters) are neither empty nor a six-character offset. Month 13 has the right shape and is
  // refused only by the RFC 3339 parser, after the blank became a "T"; the error still quotes the
  // text as given.
  const Case cases[] = {
      {orm::Value::Text("yesterday"), "parse aggregate time \"yesterday\""},
      {orm::Value::Text(""), "parse aggregate time \"\""},
      {orm::Value::Text("2024-03-01 10:20:30Z"), "parse aggregate time \"2024-03-01 10:20:30Z\""},
      {orm::Value::Text("2024-03-01T10:20:30"), "parse aggregate time \"2024-03-01T10:20:30\""},
      {orm::Value::Text("2024-03-01 10:20:30."), "parse aggregate time \"2024-03-01 10:20:30.\""},
      {orm::Value::Text("2024-03-01 10:20:30 +02:00"),
       "parse aggregate time \"2024-03-01 10:20:30 +02:00\""},
      {orm::Value::Text("2024-13-01 10:20:30"), "parse aggregate time \"2024-13-01 10:20:30\""},
      {orm::Value::Bytes("say \"when\"\n"), "parse aggregate time \"say \\\"when\\\"\\n\""},
      {orm::Value::Int(1709288430), "unsupported aggregate time type int64"},
      {orm::Value::Float(1.5), "unsupported aggregate time type float64"},
      {orm::Value::Bool(true), "unsupported aggregate time type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.DebugString());
    gatewayOperationsAggregateTime got;
    // A non-zero start value, because a Scan that wrongly reset the target to the zero time would
    // otherwise go unnoticed.
    got.At = Time::Date(2001, 1, 1, 0, 0, 0, 0, 0);
    Status st = got.Scan(c.value);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_TRUE(got.At.Equal(Time::Date(2001, 1, 1, 0, 0, 0, 0, 0)));  // unchanged
  }
}

// MIN and MAX as each dialect returns them: a time on PostgreSQL, the stored text on SQLite.
class GatewayAggregateTimeOnDatabaseTest : public testsupport::DialectSessionTest {};

// The parameter doubles as the test name suffix, so a dialect name may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, GatewayAggregateTimeOnDatabaseTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// Receives the query's single row; its fields pair with the aliases least and greatest. It is
// declared without a table name, as it is only scanned into.
struct AggregateTimes {
  gatewayOperationsAggregateTime Least;
  gatewayOperationsAggregateTime Greatest;
  static const orm::Schema& OrmSchema() {
    static const orm::Schema schema = orm::Declare<AggregateTimes>()
                                          .Field("Least", &AggregateTimes::Least)
                                          .Field("Greatest", &AggregateTimes::Greatest)
                                          .Build();
    return schema;
  }
};

struct AggregateTimeRow {
  int64_t ID = 0;
  Time At;
  static const orm::Schema& OrmSchema() {
    static const orm::Schema schema =
        orm::Declare<AggregateTimeRow>("aggregate_time_rows")
            .Field("ID", &AggregateTimeRow::ID, orm::PrimaryKey, orm::AutoIncrement)
            .Field("At", &AggregateTimeRow::At)
            .Build();
    return schema;
  }
};

TEST_P(GatewayAggregateTimeOnDatabaseTest, ReadsMinAndMax) {
  const Context ctx = Context::Background();
  ZELNOR_ASSERT_OK(db_.AutoMigrate<AggregateTimeRow>(ctx));
  // The fraction is whole microseconds, the finest step a PostgreSQL timestamp keeps, so the value
  // comes back exactly.
  const Time a = Time::Date(2024, 3, 1, 10, 20, 30, 123456000, 0);
  const Time b = Time::Date(2024, 3, 2, 0, 0, 0, 0, 0);
  // The later time goes in first, so MIN has to pick the second row and insertion order cannot
  // pass for the right answer.
  for (const Time& t : {b, a}) {
    AggregateTimeRow row;
    row.At = t;
    ZELNOR_ASSERT_OK(db_.Create(ctx, &row));
  }
  // With the bound 100 no row matches, yet an aggregate without GROUP BY still returns one row,
  // holding NULLs; hence one result in both passes, and zero times in the second.
  for (bool empty : {false, true}) {
    std::vector<AggregateTimes> got;
    Status st = db_.Scan(ctx, &got,
                         "SELECT MIN(at) AS least, MAX(at) AS greatest FROM aggregate_time_rows "
                         "WHERE id > ?",
                         int64_t{empty ? 100 : 0});
    ZELNOR_ASSERT_OK(st);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].Least.At.Equal(empty ? Time() : a)) << got[0].Least.At.FormatRFC3339Nano();
    EXPECT_TRUE(got[0].Greatest.At.Equal(empty ? Time() : b));
  }
}

}  // namespace
}  // namespace zelnor::database
