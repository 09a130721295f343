/*
 * Runs the create, lookup and list calls for agent runs against a PostgreSQL session. SetUp
 * migrates the table from AgentRunPO and wraps the session in store_, which the tests pass to the
 * calls together with ctx_. Add inserts a run with a derived stream id, and Ids reduces a result
 * to its run ids so that order and content can be compared at once.
 */
#include "zelnor/database/agent/runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

class AgentRunsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base ends only the base's SetUp, so this one has to stop by
    // itself before it touches db_.
    if (IsSkipped() || HasFatalFailure()) return;
    // The host creates agent_runs; the test makes it from the record.
    Status st = db_.AutoMigrate<AgentRunPO>(ctx_);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    store_ = Database(db_, false);
  }

  // A failed assertion here returns from Add alone; the calling test goes on and reports its own
  // mismatch after it.
  void Add(const std::string& id, const std::string& thread, int32_t turn) {
    AgentRunPO run;
    run.AgentRunID = id;
    run.ThreadID = thread;
    run.Turn = turn;
    run.EventStreamID = "stream-" + id;
    Status st = CreateAgentRun(store_, ctx_, run);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }

  static std::vector<std::string> Ids(const std::vector<AgentRunPO>& runs) {
    std::vector<std::string> ids;
    for (const AgentRunPO& r : runs) ids.push_back(r.AgentRunID);
    return ids;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(AgentRunsTest, CreateKeepsGivenValuesAndFillsZeroTimes) {
  AgentRunPO given;
  given.AgentRunID = "r1";
  given.ThreadID = "t1";
  given.Turn = 4;
  given.EventStreamID = "s1";
  given.CreatedAt = Time::Date(2023, 5, 6, 7, 8, 9, 0, 0);
  ASSERT_TRUE(CreateAgentRun(store_, ctx_, given).ok());

  Result<AgentRunPO> got = GetAgentRunByThreadIDAndTurn(store_, ctx_, "t1", 4);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->AgentRunID, "r1");
  EXPECT_EQ(got->EventStreamID, "s1");
  EXPECT_TRUE(got->CreatedAt.Equal(given.CreatedAt));
  EXPECT_TRUE(got->UpdatedAt.Equal(clock_.Now()));  // left zero: the session's clock

  // The same AgentRunID again breaks the primary key, and the error must still be recognisable as
  // a unique violation after passing through CreateAgentRun.
  Status dup = CreateAgentRun(store_, ctx_, given);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(orm::IsUniqueViolation(dup.error())) << dup.error().Text();
}

TEST_F(AgentRunsTest, TurnLookupTakesLowestIdAndReportsAMiss) {
  Add("run-b", "t1", 1);
  Add("run-a", "t1", 1);  // same turn, lower id, inserted later
  // This id sorts below "run-a" but belongs to turn 2: a lookup that lost its turn filter would
  // return it.
  Add("run-0", "t1", 2);
  Add("run-x", "t2", 1);

  Result<AgentRunPO> got = GetAgentRunByThreadIDAndTurn(store_, ctx_, "t1", 1);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->AgentRunID, "run-a");

  Result<AgentRunPO> missing = GetAgentRunByThreadIDAndTurn(store_, ctx_, "t1", 9);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound)) << missing.error().Text();
}

TEST_F(AgentRunsTest, ThreadListIsNewestTurnFirstAndLimitedOnlyWhenPositive) {
  // The turns go in as 1, 3, 2, so neither insertion order nor its reverse can pass for newest
  // turn first.
  Add("r1", "t1", 1);
  Add("r3", "t1", 3);
  Add("r2", "t1", 2);
  Add("other", "t2", 5);

  struct Case {
    int64_t limit;
    std::vector<std::string> want;
  };
  // Zero and negative limits both mean no limit; 10 is more than the three stored rows and returns
  // them all. The run of thread t2 must not appear in any case.
  const Case cases[] = {
      {0, {"r3", "r2", "r1"}},  {-1, {"r3", "r2", "r1"}}, {2, {"r3", "r2"}}, {1, {"r3"}},
      {10, {"r3", "r2", "r1"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<AgentRunPO>> runs = GetRunsByThreadID(store_, ctx_, "t1", c.limit);
    ASSERT_TRUE(runs.has_value()) << runs.error().Text();
    EXPECT_EQ(Ids(*runs), c.want) << "limit " << c.limit;
  }
  // A thread without runs gives an empty list and no error, unlike the lookup by turn, which
  // reports ErrRecordNotFound.
  Result<std::vector<AgentRunPO>> none = GetRunsByThreadID(store_, ctx_, "nobody", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(AgentRunsTest, StatementsRunUnderTheCallersContext) {
  Add("r1", "t1", 1);
  // The context is cancelled before the first call, so each statement must fail with
  // context::Canceled; a call that used some other context would succeed or report a different
  // error.
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  AgentRunPO run;
  run.AgentRunID = "r2";
  run.ThreadID = "t1";
  run.Turn = 2;
  Status created = CreateAgentRun(store_, done, run);
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(created.error().Is(context::Canceled)) << created.error().Text();
  Result<AgentRunPO> got = GetAgentRunByThreadIDAndTurn(store_, done, "t1", 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(context::Canceled)) << got.error().Text();
  Result<std::vector<AgentRunPO>> list = GetRunsByThreadID(store_, done, "t1", 0);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Is(context::Canceled)) << list.error().Text();

  // The check reads through the live ctx_, since a read under the cancelled one would fail whether
  // or not the row existed.
  Result<AgentRunPO> absent = GetAgentRunByThreadIDAndTurn(store_, ctx_, "t1", 2);
  ASSERT_FALSE(absent.has_value());  // nothing was written under the cancelled context
  EXPECT_TRUE(absent.error().Is(orm::ErrRecordNotFound));
}

}  // namespace
}  // namespace zelnor::database
