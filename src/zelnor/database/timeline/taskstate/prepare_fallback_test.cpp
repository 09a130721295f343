/*
 * These tests drive the fallback registration, its writer and reader, and the projection reads
 * against database tables seeded by the shared fixture. Registration tests compare table dumps
 * taken around a call to prove that nothing was written, and counted statements show which calls
 * end before reaching the database. One test pauses a writer at a chosen statement to fix the
 * interleaving of two threads. The projection tests seed tasks and runs in bulk or one by one and
 * check order, limits and paging.
 */
#include "zelnor/database/timeline/taskstate/prepare_fallback.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/taskstate/prepare_fallback_internal.h"
#include "zelnor/database/timeline/taskstate/projection.h"
#include "zelnor/database/timeline/taskstate/taskstate_testing.h"

namespace zelnor::database {
namespace {

// Register's defaults match the rows AddTask("t1") creates, so a test that overrides one argument
// produces exactly one mismatch.
class PrepareFallbackTest : public testsupport::TaskStateTest {
 protected:
  Status Register(const std::string& node, const std::string& tool = "tool-1",
                  const std::string& run = "run-t1", const std::string& project = "p1",
                  int64_t user = 7) {
    return RegisterAgentPlatformPrepareFallback(
        store_, ctx_, run, project, "th-t1", "apc-t1", user,
        {.NodeID = node, .CanvasID = "canvas-1", .ToolCallID = tool});
  }
  // The run is loaded from the table each time, so the result shows what was stored and not what a
  // call left in memory.
  std::pair<AgentPlatformPrepareFallback, bool> Stored(const std::string& node) {
    AgentPlatformRunPO run = ReadRun("run-t1");
    return ReadAgentPlatformPrepareFallback(&run, node);
  }
  const char* kTables = "agent_platform_runs";
};

TEST_F(PrepareFallbackTest, ARegistrationKeepsItsFirstExpiry) {
  AddTask("t1");
  Status st = Register("n1");
  ZELNOR_ASSERT_OK(st);
  auto [receipt, found] = Stored("n1");
  ASSERT_TRUE(found);
  EXPECT_EQ(receipt.CanvasID, "canvas-1");
  EXPECT_EQ(receipt.ToolCallID, "tool-1");
  EXPECT_EQ(receipt.ExpiresAt, clock_.StoredNow().UTC().Add(std::chrono::minutes(10)));
  // The stored text has a space after the colon although the writer sends none, so the search has
  // to use the spelling the database returns. The time is the clock's 03:04:05.123456 plus ten
  // minutes.
  EXPECT_NE(ReadRun("run-t1").ContinuationContextJSON.text.find(
                "\"expires_at\": \"2024-01-02T03:14:05.123456Z\""),
            std::string::npos)
      << ReadRun("run-t1").ContinuationContextJSON.text;

  // Thirty minutes is well past the ten-minute expiry, so the repeat below meets a receipt that
  // has already run out.
  clock_.Advance(std::chrono::minutes(30));
  // Comparing the whole table catches any touched column, not just a changed expiry.
  const std::string before = DumpTables({kTables});
  st = Register("n1");
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(DumpTables({kTables}), before);
  EXPECT_EQ(Stored("n1").first.ExpiresAt, receipt.ExpiresAt);

  // Another tool call for the node conflicts.
  st = Register("n1", "tool-2");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAgentPlatformNativeGenerationConflict));
}

// Each case breaks one condition on a freshly seeded t1 and expects both the right error and an
// unchanged runs table.
TEST_F(PrepareFallbackTest, RefusalsAndTheirErrors) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Status()> call;
    Error want;
    std::string text;  // the error text when it matters
  };
  const std::vector<Case> cases = {
      {"unknown run", [] {}, [&] { return Register("n1", "tool-1", "run-x"); },
       ErrAgentPlatformNativeGenerationNotFound, ""},
      {"another project", [] {}, [&] { return Register("n1", "tool-1", "run-t1", "p2"); },
       ErrAgentPlatformNativeGenerationConflict, ""},
      {"another user", [] {}, [&] { return Register("n1", "tool-1", "run-t1", "p1", 8); },
       ErrAgentPlatformNativeGenerationConflict, ""},
      {"an open question", [&] { AddQuestion("t1", "q1", "awaiting_user"); },
       [&] { return Register("n1"); }, ErrAgentPlatformNativeGenerationConflict, ""},
      {"a waiting task",
       [&] {
         SetTask("t1", {{"status", std::string("waiting_user")}});
       },
       [&] { return Register("n1"); }, ErrAgentPlatformNativeGenerationConflict, ""},
      {"an open native batch", [&] { AddNativeBatch("t1", "nb1", "pending", {"pending"}); },
       [&] { return Register("n1"); }, ErrAgentPlatformNativeGenerationConflict,
       "native generation batch conflict: native batch barrier"},
      {"a rejected member",
       [&] {
         // "completed" is not among the batch statuses that block, so the rejected member alone
         // causes this refusal.
         AddNativeBatch("t1", "nb1", "completed", {"approved", "rejected"});
       },
       [&] { return Register("n1"); }, ErrAgentPlatformNativeGenerationConflict,
       "native generation batch conflict: rejected member barrier"},
  };
  for (const Case& c : cases) {
    // The tables are emptied for each case because the cases reuse t1, q1 and nb1, and a status or
    // batch left by an earlier case would cause the refusal instead.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "TRUNCATE agent_platform_tasks, agent_platform_runs, "
                              "agent_platform_conversations, agent_platform_activities, "
                              "agent_platform_questions, agent_platform_native_generation_batches, "
                              "agent_platform_native_generation_members"));
    AddTask("t1");
    c.arrange();
    // The dump is taken after arrange, so a difference can only come from the call itself.
    const std::string before = DumpTables({kTables});
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().Text(), c.text) << c.name;
    }
    EXPECT_EQ(DumpTables({kTables}), before) << c.name;
  }
}

// Two kinds of early end are covered: a run id the caller check refuses, and a context canceled
// before the call.
TEST_F(PrepareFallbackTest, BlankRunIDsAndEndedContextsSendNothing) {
  AddTask("t1");
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  // The last id is an existing run's id with a leading space. It is refused, not trimmed to a
  // match.
  for (const std::string run : {"", "  ", " run-t1"}) {
    statements_.Clear();
    EXPECT_FALSE(Register("n1", "tool-1", run).ok()) << "[" << run << "]";
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  statements_.Clear();
  // The arguments fit the seeded run, so the canceled context is the only reason left for the call
  // to fail early.
  EXPECT_FALSE(RegisterAgentPlatformPrepareFallback(store_, done, "run-t1", "p1", "th-t1", "apc-t1",
                                                    7, {.NodeID = "n1"})
                   .ok());
  EXPECT_FALSE(ListAgentPlatformWorkflowProjectionRuns(store_, done, "", 5).has_value());
  EXPECT_FALSE(
      ListAgentPlatformProjectionApprovalBatches(store_, done, "t1", "run-t1").has_value());
  EXPECT_FALSE(GetAgentPlatformProjectionLastActivitySeq(store_, done, "t1", "run-t1").has_value());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(PrepareFallbackTest, AThirtyThirdNodeIsRefused) {
  AddTask("t1");
  // The ids n00 to n31 fill all 32 places, which makes n32 the thirty-third node.
  for (int i = 0; i < 32; ++i) {
    Status st = Register(Sprintf("n%02d", i));
    ZELNOR_ASSERT_OK(st) << i << ": " << st.error().Text();
  }
  Status st = Register("n32");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAgentPlatformNativeGenerationConflict));
  // The registration finds the stored receipt and returns before the writer's size check, so a
  // full run still accepts repeats.
  ZELNOR_EXPECT_OK(Register("n05"));  // a held node again is still fine
}

TEST_F(PrepareFallbackTest, OtherContextKeysKeepTheirStoredValues) {
  AddTask("t1");
  // The values are ones a decode into ordinary numbers would change: 123456789012345678901 does
  // not fit in 64 bits, and 1.10 would come back as 1.1.
  SetRun("run-t1",
         {{"continuation_context_json",
           orm::Json(R"({"z":{"b":1,"a":[1.10,-0]},"big":123456789012345678901,"dec":1.10})")}});
  ZELNOR_ASSERT_OK(Register("n1"));
  // The second registration has to decode what the first one stored, so it also shows that n1
  // survives a later rewrite.
  ZELNOR_ASSERT_OK(Register("n2"));
  const std::string stored = ReadRun("run-t1").ContinuationContextJSON.text;
  EXPECT_NE(stored.find("123456789012345678901"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"dec\": 1.10"), std::string::npos) << stored;
  EXPECT_TRUE(Stored("n1").second);
  EXPECT_TRUE(Stored("n2").second);

  // What the writer sends: keys sorted, the other members' bytes as stored.
  AgentPlatformRunPO run = ReadRun("run-t1");
  // Only the record in memory is replaced. The writer works from the record it is given, so n1 and
  // n2, still in the table at this point, do not appear in the expected text.
  run.ContinuationContextJSON = orm::Json(R"({"z":1,"big":123456789012345678901,"dec":1.10})");
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    return writeAgentPlatformPrepareFallback(store_.WithTx(tx), ctx_, run,
                                             {.NodeID = "n3", .ExpiresAt = clock_.StoredNow()});
  });
  ZELNOR_ASSERT_OK(st);
  // The top-level keys come out as big, dec, generation_prepare_fallback_v1, z, though z came
  // first in the input. Inside the receipt the fields keep the record's order, and empty canvas
  // and tool call ids are still written.
  EXPECT_EQ(
      run.ContinuationContextJSON.text,
      R"({"big":123456789012345678901,"dec":1.10,"generation_prepare_fallback_v1":{"n3":{"node_id":"n3","canvas_id":"","tool_call_id":"","expires_at":"2024-01-02T03:04:05.123456Z"}},"z":1})");
}

// The reader reports every malformed or absent shape as not found, while the writer, at the end,
// treats the same "[1]" context as an error.
TEST_F(PrepareFallbackTest, ReadingAReceipt) {
  struct Case {
    const char* name;
    std::string context;
    bool found;
  };
  const std::vector<Case> cases = {
      {"not an object", "[1]", false},
      {"no receipts", R"({"a":1})", false},
      {"receipts not an object", R"({"generation_prepare_fallback_v1":[1]})", false},
      {"another node", R"({"generation_prepare_fallback_v1":{"n2":{"node_id":"n2"}}})", false},
      {"the node",
       R"({"generation_prepare_fallback_v1":{"n1":{"node_id":"n1","canvas_id":"c","tool_call_id":"t","expires_at":"2024-01-02T03:14:05.5Z","workflow_run_id":"wr"}}})",
       true},
  };
  EXPECT_FALSE(ReadAgentPlatformPrepareFallback(nullptr, "n1").second);
  for (const Case& c : cases) {
    AgentPlatformRunPO run;
    run.ContinuationContextJSON = orm::Json(c.context);
    auto [receipt, found] = ReadAgentPlatformPrepareFallback(&run, "n1");
    EXPECT_EQ(found, c.found) << c.name;
    if (found) {
      // A registration never sets this field, but the reader must still return it when the stored
      // receipt has one.
      EXPECT_EQ(receipt.WorkflowRunID, "wr");
      EXPECT_EQ(receipt.ExpiresAt.FormatRFC3339Nano(), "2024-01-02T03:14:05.5Z");
    } else {
      // A miss has to come with an empty receipt, so no partly decoded fields reach the caller.
      EXPECT_EQ(receipt, AgentPlatformPrepareFallback{}) << c.name;
    }
  }
  // A malformed context is the writer's decode error, and nothing is written.
  AgentPlatformRunPO run;
  run.RunID = "run-none";
  run.ContinuationContextJSON = orm::Json("[1]");
  // The count starts after the setup, so zero means the decode failed before the UPDATE was sent.
  statements_.Clear();
  EXPECT_FALSE(writeAgentPlatformPrepareFallback(store_, ctx_, run, {.NodeID = "n1"}).ok());
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Two registrations of one run: whichever takes the task lock first, the other reads the run's
// context after it under the locks, so both receipts stay.
TEST_F(PrepareFallbackTest, ConcurrentRegistrationsKeepBothReceipts) {
  struct Order {
    const char* name;
    const char* pauseAt;  // the first writer stops before its n-th statement of this kind
    int n;
    bool secondWaits;  // the second writer queues behind the first's locks
  };
  // In the first order the writer stops before its UPDATE, with task and run already locked. In
  // the second it has done only the unlocked run lookup, its first SELECT, and stops before the
  // SELECT that locks the task, so the other writer can finish completely.
  for (const Order& order : std::vector<Order>{{"first holds the locks", "UPDATE", 1, true},
                                               {"first not yet locked", "SELECT", 2, false}}) {
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "TRUNCATE agent_platform_tasks, agent_platform_runs, "
                              "agent_platform_conversations"));
    AddTask("t1");
    testsupport::StatementPause pause(testsupport::NthStatement(order.pauseAt, order.n));
    orm::Options options;
    // The observer belongs to this session alone. The second writer uses the fixture's store and
    // is not paused.
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    ZELNOR_ASSERT_OK(paused);
    Database first(*paused, false);
    Status firstDone;
    std::thread a([&] {
      firstDone = RegisterAgentPlatformPrepareFallback(first, ctx_, "run-t1", "p1", "th-t1",
                                                       "apc-t1", 7, {.NodeID = "n1"});
    });
    ASSERT_TRUE(pause.WaitReached()) << order.name;
    Status secondDone;
    std::thread b([&] { secondDone = Register("n2"); });
    if (order.secondWaits) {
      // The second writer waits on the task row the first one holds.
      EXPECT_TRUE(testsupport::WaitForLockWaiters(db_, ctx_)) << order.name;
    } else {
      // Joining before the release proves that the second writer needs nothing from the paused
      // one. Its receipt is committed by the time the first goes on and reads the run.
      b.join();
    }
    // The release waits until the second writer was seen queuing or has finished, which is what
    // makes each order repeatable.
    pause.Release();
    a.join();
    // In the second order b was joined above, and joining a thread twice is an error.
    if (b.joinable()) b.join();
    ZELNOR_EXPECT_OK(firstDone) << order.name << ": " << firstDone.error().Text();
    ZELNOR_EXPECT_OK(secondDone) << order.name << ": " << secondDone.error().Text();
    EXPECT_TRUE(Stored("n1").second) << order.name;
    EXPECT_TRUE(Stored("n2").second) << order.name;
  }
}

// ---- projection reads

class ProjectionReadsTest : public testsupport::TaskStateTest {};

std::vector<std::string> RunIDsOf(const std::vector<AgentPlatformRunPO>& runs) {
  std::vector<std::string> ids;
  for (const AgentPlatformRunPO& r : runs) ids.push_back(r.RunID);
  return ids;
}

// The seeds cover each way in or out of the list: running, waiting, canceled, canceled with a
// preserved generation, completed, and a task pointing at a run it does not own.
TEST_F(ProjectionReadsTest, CandidatesAndLimits) {
  for (const char* id : {"t1", "t2", "t3", "t4", "t5", "t-canceled", "t-preserved", "t-done"}) {
    AddTask(id);
  }
  SetTask("t2", {{"status", std::string("waiting_user")}});
  SetTask("t-canceled", {{"status", std::string("canceled")}});
  SetTask("t-preserved", {{"status", std::string("canceled")}});
  SetTask("t-done", {{"status", std::string("completed")}});
  AddActivity("t-preserved", "g1", "generation");
  // The activity is set to 'failed' so that its error code alone, not a running status, keeps the
  // canceled task in the list.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "UPDATE agent_platform_activities SET status = 'failed', safe_error_code = "
               "'preserving_in_flight_generation' WHERE activity_id = 'g1'"));
  // A task whose current run belongs to another task is not projected.
  SetTask("t5", {{"current_run_id", std::string("run-t4")}});

  struct Case {
    const char* after;
    int limit;
    std::vector<std::string> want;
  };
  // A negative limit means no limit, zero gives nothing, and the start id itself is left out. The
  // run run-t-preserved comes first because '-' sorts before '1'. For t5 the lookup finds run-t4,
  // whose task is t4, so that pair is dropped and run-t4 appears once.
  const std::vector<Case> cases = {
      {"", -1, {"run-t-preserved", "run-t1", "run-t2", "run-t3", "run-t4"}},
      {"", 3, {"run-t-preserved", "run-t1", "run-t2"}},
      {"", 0, {}},
      {"run-t1", 500, {"run-t2", "run-t3", "run-t4"}},
  };
  for (const Case& c : cases) {
    auto runs = ListAgentPlatformWorkflowProjectionRuns(store_, ctx_, c.after, c.limit);
    ZELNOR_ASSERT_OK(runs);
    EXPECT_EQ(RunIDsOf(*runs), c.want) << c.after << " " << c.limit;
  }
}

// With pages of 200, the 450 tasks arrive as 200, 200 and 50, and the short third page ends the
// loop.
TEST_F(ProjectionReadsTest, PagesOfCandidatesMakeOneList) {
  std::vector<AgentPlatformTaskPO> tasks;
  std::vector<AgentPlatformRunPO> runs;
  for (int i = 0; i < 450; ++i) {
    AgentPlatformTaskPO task = testsupport::NewRunningTask(Sprintf("t%03d", i));
    tasks.push_back(task);
    runs.push_back(testsupport::NewTaskRun(task, "running"));
  }
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &tasks, 100));
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &runs, 100));
  statements_.Clear();
  auto all = ListAgentPlatformWorkflowProjectionRuns(store_, ctx_, "", -1);
  ZELNOR_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 450u);
  EXPECT_EQ(all->front().RunID, "run-t000");
  EXPECT_EQ(all->back().RunID, "run-t449");
  const std::vector<std::string> sent = statements_.Sql();
  ASSERT_FALSE(sent.empty());
  // The first statement recorded must set the isolation level, since it has to apply before any
  // page is read.
  EXPECT_NE(sent.front().find("REPEATABLE READ"), std::string::npos) << sent.front();
  int pairs = 0;
  for (const std::string& sql : sent)
    pairs += sql.find("(current_run_id, task_id) >") != std::string::npos;
  // The first page compares the run id alone, so three pages contain the pair comparison only
  // twice.
  EXPECT_EQ(pairs, 2);  // pages 2 and 3 of 200

  // A limit of 250 is larger than a page, so the result takes one full page and 50 rows of the
  // next. The start is exclusive, hence run-t101 at the front.
  auto some = ListAgentPlatformWorkflowProjectionRuns(store_, ctx_, "run-t100", 250);
  ZELNOR_ASSERT_OK(some);
  ASSERT_EQ(some->size(), 250u);
  EXPECT_EQ(some->front().RunID, "run-t101");
}

TEST_F(ProjectionReadsTest, ApprovalBatchesAndTheLastActivityNumber) {
  AddTask("t1");
  AddActivity("t1", "a1", "reasoning");
  AddActivity("t1", "a2", "assistant_text");
  // b2 is inserted ahead of b1 to test the ordering. b3 has no activity and b4 belongs to another
  // run, so neither may be returned.
  for (const auto& [id, activity, run] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"b2", "act-2", "run-t1"},
           {"b1", "act-1", "run-t1"},
           {"b3", "", "run-t1"},
           {"b4", "act-4", "run-other"}}) {
    AgentPlatformGenerationApprovalBatchPO b;
    b.BatchID = id;
    b.TaskID = "t1";
    b.ActivityID = activity;
    b.AgentRunID = run;
    b.Kind = "run_nodes";
    b.Status = "approved";
    b.MemberCount = 1;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &b));
  }
  auto batches = ListAgentPlatformProjectionApprovalBatches(store_, ctx_, "t1", "run-t1");
  ZELNOR_ASSERT_OK(batches);
  ASSERT_EQ(batches->size(), 2u);
  // Insertion order would put b2 first, so b1 at the front shows that the batch id decides between
  // the two.
  EXPECT_EQ((*batches)[0].BatchID, "b1");
  auto seq = GetAgentPlatformProjectionLastActivitySeq(store_, ctx_, "t1", "run-t1");
  ZELNOR_ASSERT_OK(seq);
  EXPECT_EQ(*seq, 2);
  // A run without activities gives zero, not an error, because the maximum over no rows is turned
  // into 0.
  seq = GetAgentPlatformProjectionLastActivitySeq(store_, ctx_, "t1", "run-none");
  ZELNOR_ASSERT_OK(seq);
  EXPECT_EQ(*seq, 0);
  statements_.Clear();
  // Unlike the registration, these reads answer a blank id with an empty result and no error,
  // still without a statement.
  for (const std::string blank : {"", " "}) {
    EXPECT_TRUE(ListAgentPlatformProjectionApprovalBatches(store_, ctx_, blank, "run-t1")->empty());
    EXPECT_EQ(*GetAgentPlatformProjectionLastActivitySeq(store_, ctx_, "t1", blank), 0);
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

}  // namespace
}  // namespace zelnor::database
