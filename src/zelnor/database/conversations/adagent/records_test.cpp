/*
 * Checks the record declarations by themselves and then against a real table on PostgreSQL and
 * SQLite. The database test creates the host tables and compares the indexes the database reports
 * with a hand-written list, so a change to an index declaration must be repeated in that list. A
 * last test covers the table probe where no query can succeed.
 */
#include "zelnor/database/conversations/adagent/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/adagent/schedules.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(AdAgentRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<AdAgentSchedulePO>();
  EXPECT_EQ(AdAgentSchedulePO::TableName(), "ad_agent_schedules");
  EXPECT_TRUE(AdAgentScheduleHistoryRun::OrmSchema().error().IsNil());
}

class AdAgentRecordsOnDatabaseTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

// The dialect name becomes the test's suffix, so a failure shows at once which database it came
// from.
INSTANTIATE_TEST_SUITE_P(Dialects, AdAgentRecordsOnDatabaseTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// The host's table as declared: the request index is unique over five columns, the others keep
// their column order, and the pending index holds the rows with a pending firing only.
TEST_P(AdAgentRecordsOnDatabaseTest, HostTableCarriesTheDeclaredIndexes) {
  Database db(db_, false);
  // The false answer before the table exists gives the later true its meaning, and shows that a
  // negative probe is not remembered for this database.
  EXPECT_FALSE(AdAgentSchedulesEnabled(db, ctx_));
  ZELNOR_ASSERT_OK(testsupport::CreateHostTables(ctx_, db_));
  EXPECT_TRUE(AdAgentSchedulesEnabled(db, ctx_));

  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "ad_agent_schedules");
  ZELNOR_ASSERT_OK(indexes);
  struct Want {
    std::string name;
    bool unique;
    std::vector<std::string> columns;
    bool partial = false;
  };
  const std::vector<Want> wants = {
      {"idx_ad_agent_schedule_due", false, {"runtime_scope", "enabled", "next_run_at", "id"}},
      {"idx_ad_agent_schedule_lease", false, {"runtime_scope", "lease_until"}},
      {"idx_ad_agent_schedule_owner", false, {"user_id", "project_id", "deleted_at"}},
      {"idx_ad_agent_schedule_pending", false, {"runtime_scope", "pending_at", "id"}, true},
      {"idx_ad_agent_schedule_request",
       true,
       {"runtime_scope", "user_id", "project_id", "thread_id", "request_id"}},
  };
  // The search starts from the wanted names, so further indexes on the table, such as one for the
  // primary key, do not fail the test.
  for (const Want& want : wants) {
    SCOPED_TRACE(want.name);
    const orm::IndexInfo* found = nullptr;
    for (const orm::IndexInfo& index : *indexes) {
      if (index.name == want.name) found = &index;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->unique, want.unique);
    std::vector<std::string> columns;
    for (const orm::IndexKey& key : found->keys) columns.push_back(key.text);
    EXPECT_EQ(columns, want.columns);
    // The predicate is searched for as a substring because a database may print it in its own
    // form, for example with parentheses around it.
    if (want.partial) {
      EXPECT_NE(found->predicate.find("pending_at IS NOT NULL"), std::string::npos)
          << found->predicate;
    } else {
      EXPECT_EQ(found->predicate, "");
    }
  }
}

// The probe returns a plain bool, so having no session and having a cancelled context both read as
// off.
TEST(AdAgentProbeTest, NoSessionOrEndedContextIsOff) {
  EXPECT_FALSE(AdAgentSchedulesEnabled(Database(), Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(AdAgentSchedulesEnabled(Database(orm::UnconnectedSession("postgres"), false), ctx));
}

}  // namespace
}  // namespace zelnor::database
