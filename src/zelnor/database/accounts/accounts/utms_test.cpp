/*
 * Runs the attribution store on a test database and checks both the rows it leaves and the SQL it
 * sends. The store tests share the session, test clock and statement record that GrowthStoreTest
 * supplies, and they move the clock by hand so that an unwanted write to updated_at shows. The
 * set-up tests run once per dialect, starting from an old table or from none, and run the set-up
 * twice to show that the second pass changes no schema. Statement checks clear the record first,
 * so that it holds just the calls under test.
 */
#include "zelnor/database/accounts/accounts/utms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accounts/growth_testing.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::GrowthStoreTest;

class UTMsTest : public GrowthStoreTest {
 protected:
  // Builds a report with the source, a fixed medium and a raw query derived from the source, so
  // Attribution(1, "bing") carries "utm_source=bing" and an overwritten raw query would show. The
  // identifiers and times stay unset for the test to fill. The query is built from u.UTMSource
  // because source has been moved from by then.
  static UserUTMPO Attribution(int64_t user, std::string source) {
    UserUTMPO u;
    u.UserID = user;
    u.UTMSource = std::move(source);
    u.UTMMedium = "cpc";
    u.RawQuery = "utm_source=" + u.UTMSource;
    return u;
  }
  // Reads the row back through the store. The checks are non-fatal because gtest's fatal
  // assertions need a void function, so a missing row is reported as a failure and an empty record
  // is returned.
  UserUTMPO Stored(int64_t user) {
    Result<std::optional<UserUTMPO>> r = GetUserUTM(plain_, ctx_, user);
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r.has_value() && r->has_value() ? **r : UserUTMPO();
  }
};

TEST_F(UTMsTest, FirstReportInsertsLaterOnesOnlyFillEmptyColumns) {
  UserUTMPO first = Attribution(1, "google");
  first.ClientID = "client-1";
  Result<InsertUserUTMIfAbsentResult> a = InsertUserUTMIfAbsent(plain_, ctx_, first);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_TRUE(a->Inserted);
  ASSERT_TRUE(a->Stored.has_value());
  EXPECT_EQ(a->Stored->CreatedAt, clock_.StoredNow());
  const Time insertedAt = clock_.StoredNow();

  // The cases run in order against the one row of user 1, and each expects what the earlier ones
  // left: "g-1" from the second case is still expected in the last three. Reordering them or
  // taking one out changes the expected values.
  struct Case {
    const char* name;
    UserUTMPO report;
    bool moves;  // updated_at moves
    std::string gclid, clientID;
    std::optional<int64_t> oszlid;
  };
  UserUTMPO otherUTM = Attribution(1, "bing");
  UserUTMPO withGclid = Attribution(1, "bing");
  withGclid.GCLID = "g-1";
  withGclid.ClientID = "client-2";  // set already: kept
  UserUTMPO otherGclid = Attribution(1, "bing");
  otherGclid.GCLID = "g-2";
  UserUTMPO withOszlid = Attribution(1, "x");
  // The report sets no other identifier, so the fill depends on the NULL oszlid alone.
  withOszlid.OSZLID = 77;
  UserUTMPO otherOszlid = Attribution(1, "x");
  otherOszlid.OSZLID = 78;
  const Case cases[] = {
      {"other UTM values and no identifiers change nothing", otherUTM, false, "", "client-1",
       std::nullopt},
      {"an empty gclid is filled, a set client id kept", withGclid, true, "g-1", "client-1",
       std::nullopt},
      {"a set gclid is never replaced", otherGclid, false, "g-1", "client-1", std::nullopt},
      {"a NULL oszlid is filled", withOszlid, true, "g-1", "client-1", 77},
      {"a stored oszlid is never replaced", otherOszlid, false, "g-1", "client-1", 77},
  };
  // The time of the last report that filled a column. With one minute per case, the expected
  // updated_at is insertedAt for the first case, +2 minutes for the second and third, and +4 for
  // the fourth and fifth.
  Time lastUpdate = insertedAt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this step a needless write of updated_at would store the same time and go unnoticed.
    clock_.Advance(std::chrono::minutes(1));
    Result<InsertUserUTMIfAbsentResult> r = InsertUserUTMIfAbsent(plain_, ctx_, c.report);
    ZELNOR_ASSERT_OK(r);
    EXPECT_FALSE(r->Inserted);
    ASSERT_TRUE(r->Stored.has_value());
    const UserUTMPO& s = *r->Stored;
    EXPECT_EQ(s.UTMSource, "google");
    EXPECT_EQ(s.RawQuery, "utm_source=google");
    EXPECT_EQ(s.GCLID, c.gclid);
    EXPECT_EQ(s.ClientID, c.clientID);
    EXPECT_EQ(s.OSZLID, c.oszlid);
    // created_at belongs to the insert, so a fill must not move it.
    EXPECT_EQ(s.CreatedAt, insertedAt);
    if (c.moves) lastUpdate = clock_.StoredNow();
    EXPECT_EQ(s.UpdatedAt, lastUpdate);
  }
}

// The first report leaves the identifiers empty, so the second one has three columns to fill and
// must do so in one statement.
TEST_F(UTMsTest, TheFillIsOneConditionalUpdate) {
  ZELNOR_ASSERT_OK(InsertUserUTMIfAbsent(plain_, ctx_, Attribution(2, "a")));
  UserUTMPO u = Attribution(2, "a");
  u.GCLID = "g";
  u.OSZVID = "v";
  u.OSZLID = 5;
  statements_.Clear();
  ZELNOR_ASSERT_OK(InsertUserUTMIfAbsent(plain_, ctx_, u));
  const std::vector<std::string> sql = statements_.Sql();
  // A fatal check, since the lines below index up to sql[4].
  ASSERT_EQ(sql.size(), 5u);  // BEGIN, the insert that does nothing, the fill, the read, COMMIT
  EXPECT_EQ(sql[0], "BEGIN");
  EXPECT_EQ(sql[4], "COMMIT");
  // Just the three reported identifiers appear. The WHERE lets the row through when at least one
  // of them is still empty, and each CASE then decides for its own column: with gclid stored and
  // oszvid empty, the row matches through oszvid while gclid keeps its value. When none is empty
  // no row matches, so updated_at stays too.
  EXPECT_EQ(sql[2],
            "UPDATE \"user_utms\" SET \"gclid\" = CASE WHEN COALESCE(gclid, '') = '' THEN $1 ELSE "
            "gclid END, \"oszvid\" = CASE WHEN COALESCE(oszvid, '') = '' THEN $2 ELSE oszvid END, "
            "\"oszlid\" = CASE WHEN oszlid IS NULL THEN $3 ELSE oszlid END, \"updated_at\" = $4 "
            "WHERE (user_id = $5) AND ((COALESCE(gclid, '') = '' OR COALESCE(oszvid, '') = '' OR "
            "oszlid IS NULL))");
}

TEST_F(UTMsTest, ConcurrentFirstReportsKeepOneRow) {
  constexpr int kWriters = 16;
  std::vector<Error> errors(kWriters);
  std::vector<bool> inserted(kWriters);
  testsupport::RunAtOnce(kWriters, [&](int i) {
    UserUTMPO u = Attribution(3, "s" + std::to_string(i));
    u.GCLID = "g" + std::to_string(i);
    // Odd writers bring no session id. If writer 3 inserts the row, session_id starts empty and an
    // even writer's report has to fill it.
    u.SessionID = i % 2 == 0 ? "sess" + std::to_string(i) : "";
    Result<InsertUserUTMIfAbsentResult> r = InsertUserUTMIfAbsent(plain_, ctx_, u);
    errors[i] = ErrorOf(r);
    inserted[i] = r.has_value() && r->Inserted;
  });
  // The winner's index gives the expected values further down: winner 4 means source "s4" and
  // gclid "g4".
  int winners = 0;
  int winner = -1;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_TRUE(errors[i].IsNil()) << errors[i].Text();
    if (inserted[i]) {
      ++winners;
      winner = i;
    }
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(Count("user_utms"), 1);
  const UserUTMPO s = Stored(3);
  // The first report's UTM values and gclid stay; a later one can only have filled session_id.
  EXPECT_EQ(s.UTMSource, "s" + std::to_string(winner));
  // Every report carries a gclid, so the inserted row has one from the start and no later report
  // may replace it.
  EXPECT_EQ(s.GCLID, "g" + std::to_string(winner));
  // Holds whoever wins: an even winner stores its own session id, and an odd one leaves the column
  // for an even report to fill.
  EXPECT_FALSE(s.SessionID.empty());
}

TEST_F(UTMsTest, ListBySourceIgnoresCaseAndClampsPaging) {
  // Stores 105 users, 10 to 114, more than the default page of 100. Neither spelling equals the
  // "GOOGLE" asked for below, so a case-sensitive match would find nothing.
  for (int64_t user = 10; user < 115; ++user) {
    ZELNOR_ASSERT_OK(
        InsertUserUTMIfAbsent(plain_, ctx_, Attribution(user, user % 2 ? "Google" : "gOOGLE")));
  }
  // A row that must be filtered out: if it were listed, the page at offset 100 would hold six rows
  // instead of five.
  ZELNOR_ASSERT_OK(InsertUserUTMIfAbsent(plain_, ctx_, Attribution(200, "bing")));
  struct Case {
    int offset, limit;
    size_t size;
    int64_t firstUser;
  };
  // Offset -5 starts at user 10 like offset 0, and limits 0 and -1 both give 100 rows. Offset 100
  // skips users 10 to 109 and leaves 110 to 114, five rows although ten were asked for.
  const Case cases[] = {{-5, 0, 100, 10}, {0, 3, 3, 10}, {100, 10, 5, 110}, {0, -1, 100, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    Result<std::vector<UserUTMPO>> rows =
        ListUserUTMsBySource(plain_, ctx_, "GOOGLE", c.offset, c.limit);
    ZELNOR_ASSERT_OK(rows);
    // Must be fatal, because front() on an empty vector is undefined.
    ASSERT_EQ(rows->size(), c.size);
    EXPECT_EQ(rows->front().UserID, c.firstUser);
  }
  Result<std::optional<UserUTMPO>> none = GetUserUTM(plain_, ctx_, 9999);
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

// The set-up on both dialects: a new table, an old one without the attribution columns, and a
// second run that only tests.
class UTMSetupTest : public zelnor::testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_P(UTMSetupTest, SetUpCreatesOrCompletesTheTableOnce) {
  Database db(db_, true);
  // An old table: the UTM columns only.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE TABLE user_utms (user_id BIGINT PRIMARY KEY, utm_source "
                            "VARCHAR(255), utm_medium VARCHAR(255), utm_campaign VARCHAR(255), "
                            "utm_term VARCHAR(255), utm_content VARCHAR(255), raw_query TEXT, "
                            "created_at TIMESTAMPTZ, updated_at TIMESTAMPTZ)"));
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureUserUTMAttributionColumns(&db));
  // The exact statement is checked on PostgreSQL alone; the column checks further down cover both
  // dialects.
  if (postgres()) {
    // Without the flag the loop would also pass when no ALTER was sent at all.
    bool altered = false;
    for (const std::string& s : statements_.Sql()) {
      if (s.starts_with("ALTER")) {
        altered = true;
        EXPECT_EQ(
            s,
            "ALTER TABLE user_utms ADD COLUMN IF NOT EXISTS gclid VARCHAR(512), ADD COLUMN IF "
            "NOT EXISTS gbraid VARCHAR(512), ADD COLUMN IF NOT EXISTS wbraid VARCHAR(512), ADD "
            "COLUMN IF NOT EXISTS client_id VARCHAR(128), ADD COLUMN IF NOT EXISTS session_id "
            "VARCHAR(64), ADD COLUMN IF NOT EXISTS oszvid VARCHAR(255), ADD COLUMN IF NOT "
            "EXISTS oszclid VARCHAR(512), ADD COLUMN IF NOT EXISTS oszlid BIGINT");
      }
    }
    EXPECT_TRUE(altered);
  }
  // Samples the first and the last two of the eight added columns.
  for (const char* column : {"gclid", "oszclid", "oszlid"}) {
    Result<bool> has = db_.HasColumn(ctx_, "user_utms", column);
    ZELNOR_ASSERT_OK(has);
    EXPECT_TRUE(*has) << column;
  }
  // Again: only existence tests (reads), nothing that changes the schema.
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureUserUTMAttributionColumns(&db));
  for (const std::string& s : statements_.Sql()) {
    EXPECT_FALSE(s.starts_with("ALTER") || s.starts_with("CREATE")) << s;
  }
  // A default-constructed Database has no open session and must give the same error as a null
  // pointer.
  Database none;
  Status st = EnsureUserUTMAttributionColumns(&none);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "user UTM database is nil");
  EXPECT_EQ(EnsureUserUTMAttributionColumns(nullptr).error().Text(), "user UTM database is nil");
}

// Starts without the table, so the set-up has to create it from the record.
TEST_P(UTMSetupTest, SetUpCreatesAMissingTable) {
  Database db(db_, true);
  ZELNOR_ASSERT_OK(EnsureUserUTMAttributionColumns(&db));
  UserUTMPO u;
  u.UserID = 1;
  // Storing an attribution column shows that the new table has it without a separate ALTER step in
  // the test.
  u.OSZLID = 3;
  Result<InsertUserUTMIfAbsentResult> r = InsertUserUTMIfAbsent(db, ctx_, u);
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(r->Inserted);
  // The second run on the new table only tests.
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureUserUTMAttributionColumns(&db));
  for (const std::string& s : statements_.Sql()) {
    EXPECT_FALSE(s.starts_with("ALTER") || s.starts_with("CREATE")) << s;
  }
}

// Both set-up tests run once for each name, four runs in all.
INSTANTIATE_TEST_SUITE_P(Dialects, UTMSetupTest, ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::database
