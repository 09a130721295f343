/*
 * Runs the three agent run functions against a Postgres session and checks both their results and
 * the SQL they send. Rows go in through CreateAgentRun itself, so the lookups and lists read what
 * the store wrote. The fixture's statement recorder sees the same session as the store; tests
 * clear it after seeding, so that what it holds belongs to the calls under test. The last test
 * uses it to make a chosen statement fail as well.
 */
#include "zelnor/database/conversations/agent/runs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

class AgentRunsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The host creates agent_runs; the test makes it from the record.
    Status st = db_.AutoMigrate<AgentRunPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // The store wraps the fixture's own session, which is why statements_ records what its calls
    // send.
    store_ = Database(db_, false);
  }

  // The stream id is derived from the run id: "r1" gets "stream-r1". A failed insert ends this
  // helper and marks the test failed, but the calling test goes on.
  void Add(const std::string& id, const std::string& thread, int32_t turn) {
    AgentRunPO run;
    run.AgentRunID = id;
    run.ThreadID = thread;
    run.Turn = turn;
    run.EventStreamID = "stream-" + id;
    Status st = CreateAgentRun(store_, ctx_, run);
    ZELNOR_ASSERT_OK(st);
  }

  // Keeps the order of the runs, so comparing the ids also checks the sort.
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
  // UpdatedAt is left zero on purpose, so one row shows both a kept time and a filled one.
  given.CreatedAt = Time::Date(2023, 5, 6, 7, 8, 9, 0, 0);
  ZELNOR_ASSERT_OK(CreateAgentRun(store_, ctx_, given));

  Result<AgentRunPO> got = GetAgentRunByThreadIDAndTurn(store_, ctx_, "t1", 4);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->AgentRunID, "r1");
  EXPECT_EQ(got->EventStreamID, "s1");
  EXPECT_TRUE(got->CreatedAt.Equal(given.CreatedAt));
  EXPECT_TRUE(got->UpdatedAt.Equal(clock_.StoredNow()));  // left zero: the session's clock

  // The same row again: CreateAgentRun takes it as const, so given still holds AgentRunID r1.
  Status dup = CreateAgentRun(store_, ctx_, given);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(orm::IsUniqueViolation(dup.error())) << dup.error().Text();
}

TEST_F(AgentRunsTest, TurnLookupTakesLowestIdAndReportsAMiss) {
  Add("run-b", "t1", 1);
  Add("run-a", "t1", 1);  // same turn, lower id, inserted later
  // run-0 has the lowest id of t1 but another turn, and run-x has the right turn but another
  // thread; either would turn up if half of the filter were lost.
  Add("run-0", "t1", 2);
  Add("run-x", "t2", 1);

  Result<AgentRunPO> got = GetAgentRunByThreadIDAndTurn(store_, ctx_, "t1", 1);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->AgentRunID, "run-a");

  Result<AgentRunPO> missing = GetAgentRunByThreadIDAndTurn(store_, ctx_, "t1", 9);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound)) << missing.error().Text();
}

TEST_F(AgentRunsTest, ThreadListIsNewestTurnFirstAndLimitedOnlyWhenPositive) {
  // Inserted as turns 1, 3, 2, so the expected order cannot come from insertion. The row of t2 has
  // the highest turn and would lead the list if the thread filter were lost.
  Add("r1", "t1", 1);
  Add("r3", "t1", 3);
  Add("r2", "t1", 2);
  Add("other", "t2", 5);

  struct Case {
    int64_t limit;
    std::vector<std::string> want;
  };
  // With three rows in t1, limit 2 keeps r3 and r2, limit 10 exceeds what is there, and 0 and -1
  // both mean no limit.
  const Case cases[] = {
      {0, {"r3", "r2", "r1"}},  {-1, {"r3", "r2", "r1"}}, {2, {"r3", "r2"}}, {1, {"r3"}},
      {10, {"r3", "r2", "r1"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<AgentRunPO>> runs = GetRunsByThreadID(store_, ctx_, "t1", c.limit);
    ZELNOR_ASSERT_OK(runs);
    EXPECT_EQ(Ids(*runs), c.want) << "limit " << c.limit;
  }
  // An unknown thread gives an empty list and no error, unlike the turn lookup, which reports
  // ErrRecordNotFound.
  Result<std::vector<AgentRunPO>> none = GetRunsByThreadID(store_, ctx_, "nobody", 0);
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(AgentRunsTest, StatementsRunUnderTheCallersContext) {
  Add("r1", "t1", 1);
  auto [done, cancel] = WithCancel(ctx_);
  // Cancelled before the first call, so each call starts with a context that is already done.
  cancel();
  // Drops what the migration and Add sent, so the empty check below speaks for the three calls
  // alone.
  statements_.Clear();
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
  EXPECT_TRUE(statements_.Statements().empty());  // a done context sends nothing

  // Asks with the live ctx_, since the cancelled context would fail whether or not the row exists.
  Result<AgentRunPO> absent = GetAgentRunByThreadIDAndTurn(store_, ctx_, "t1", 2);
  ASSERT_FALSE(absent.has_value());  // nothing was written under the cancelled context
  EXPECT_TRUE(absent.error().Is(orm::ErrRecordNotFound));
}

TEST_F(AgentRunsTest, EachOperationIsOneStatement) {
  Add("r1", "t1", 1);
  AgentRunPO run;
  run.AgentRunID = "r2";
  run.ThreadID = "t1";
  run.Turn = 2;
  struct Case {
    const char* name;
    // Reports only success; the SQL is compared from the recorder afterwards.
    std::function<bool()> call;
    std::string sql;
  };
  const Case cases[] = {
      {"create", [&] { return CreateAgentRun(store_, ctx_, run).ok(); },
       "INSERT INTO \"agent_runs\" (\"agent_run_id\",\"thread_id\",\"turn\",\"event_stream_id\","
       "\"created_at\",\"updated_at\") VALUES ($1,$2,$3,$4,$5,$6)"},
      {"turn lookup",
       [&] { return GetAgentRunByThreadIDAndTurn(store_, ctx_, "t1", 1).has_value(); },
       "SELECT \"agent_runs\".* FROM \"agent_runs\" WHERE (thread_id = $1 AND turn = $2) ORDER BY "
       "\"agent_runs\".\"agent_run_id\" LIMIT 1"},
      {"thread list", [&] { return GetRunsByThreadID(store_, ctx_, "t1", 5).has_value(); },
       "SELECT \"agent_runs\".* FROM \"agent_runs\" WHERE (thread_id = $1) ORDER BY turn DESC "
       "LIMIT 5"},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    EXPECT_TRUE(c.call()) << c.name;
    // Compares the whole list, so an extra statement fails the case as surely as a changed one.
    EXPECT_EQ(statements_.Sql(), std::vector<std::string>{c.sql}) << c.name;
  }
}

// CreateAgentRun is one statement and opens no transaction; inside a caller's transaction a fault
// on it rolls back everything the transaction wrote.
TEST_F(AgentRunsTest, AFaultInsideTheCallersTransactionRollsItBack) {
  const Error injected = Error::New("injected fault");
  auto run = [](std::string id, int32_t turn) {
    AgentRunPO r;
    r.AgentRunID = std::move(id);
    r.ThreadID = "t1";
    r.Turn = turn;
    return r;
  };
  statements_.Clear();
  statements_.FailAt(3, injected);  // BEGIN, the first insert, then the second insert
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // Binds the store to the transaction's session, so both inserts belong to it and are undone
    // together.
    const Database in_tx = store_.WithTx(tx);
    if (Status s = CreateAgentRun(in_tx, ctx_, run("r1", 1)); !s) return Fail(s.error());
    return CreateAgentRun(in_tx, ctx_, run("r2", 2));
  });
  // Withdraws the fault before the table is read again at the end.
  statements_.FailAt(0, Error());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(injected)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "injected fault");
  const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  // An ASSERT, because the lines below index up to sent[3].
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].sql, "BEGIN");
  // The first insert went through, so the rollback has a real row to undo.
  EXPECT_FALSE(sent[1].refused);
  EXPECT_TRUE(sent[2].refused);
  // The two texts are equal although the rows differ, because values are sent as parameters and
  // not written into the SQL.
  EXPECT_EQ(sent[2].sql, sent[1].sql);
  EXPECT_EQ(sent[3].sql, "ROLLBACK");

  Result<std::vector<AgentRunPO>> left = GetRunsByThreadID(store_, ctx_, "t1", 0);
  ZELNOR_ASSERT_OK(left);
  EXPECT_TRUE(left->empty()) << left->size() << " rows survived the rollback";
}

}  // namespace
}  // namespace zelnor::database
