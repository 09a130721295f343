/*
 * Drives the pause operations on one connection, one call after another, for each dialect, and
 * checks both what a call returns and what it leaves in the tables. Most of the guards are covered
 * by one table of cases: a case seeds its own paused run with a claimed delivery, overrides some
 * columns, runs its steps in order and compares the run at the end. Steps depend on each other,
 * since each starts from the rows the previous one left. The tests after it cover the terminal
 * column map, missing runs, the context fence and the two read-only lookups. Where a call must be
 * refused or answered early, the statement counter shows that nothing was sent.
 */
#include "zelnor/database/native/generationwait/pause.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationwait/generationwait_testing.h"
#include "zelnor/database/native/generationwait/scans.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::GenerationWaitTest;

// Lets one test hold several paused runs side by side, next to the run-1 that the shared fixture
// provides.
class WaitPauseTest : public GenerationWaitTest {
 protected:
  // A paused run (awaiting_tool_results on sess-1) with a claimed delivery "d-<id>".
  AgentGenerationWaitDelivery SeedPaused(const std::string& id) {
    // The run has to exist, on the same session, before the wait is registered on it.
    SeedRun(id, "awaiting_tool_results", "sess-1");
    // Wait and delivery ids are derived from the run id: "run-c1" gives "w-run-c1" and "d-run-c1",
    // so runs seeded in one test never share a row.
    Result<AgentGenerationWaitBatch> b =
        RegisterAgentGenerationWait(store_, ctx_, Batch("w-" + id, "d-" + id, id), {"g"});
    // A non-fatal check, because the fatal gtest assertions only compile in functions that return
    // void.
    ZELNOR_EXPECT_OK(b);
    return Claim("d-" + id);
  }
};
// The parameter doubles as the test name's suffix, so it must stay alphanumeric and unique.
INSTANTIATE_TEST_SUITE_P(Dialects, WaitPauseTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// The first two are the same call with its last argument true or false; the other two each have a
// function of their own.
enum class PauseOp { kOwnerOn, kOwnerOff, kPause, kCancel };

// Steps are written as positional aggregates, so the field order is part of the table: in {kPause,
// {}, conflict, true, false, alter} the first {} means no terminal map. New fields belong at the
// end, with a default.
struct PauseStep {
  PauseOp op;
  // Without a map the call sets the conflict mark; with one it ends the run with those columns.
  std::optional<orm::ColumnMap> terminal;  // kPause
  // Compared with Is. When it is set, flag is not looked at.
  Error want;                              // nil: success
  // The owner operations return no flag, so their steps must keep the default.
  bool flag = true;                        // updated (kPause) or claimed (kCancel)
  // Matters for successful steps only; a refused step must leave the tables alone whatever this
  // says.
  bool writes = true;                      // false: the tables stay as they were
  // Changes the expected run handed to the call, never the stored row, which imitates a caller
  // whose reading is out of date.
  std::function<void(AgentPlatformRunPO*)> alter = nullptr;  // the caller's copy (kPause)
};

// One run's life: the starting columns, the steps, and three columns checked after the last step.
// States in between show only through the outcome of later steps.
struct PauseCase {
  const char* name;
  // Written directly, past the operations' guards, so a case can start in any state. An empty map
  // skips the write.
  orm::ColumnMap run;       // set on the run after the claim
  orm::ColumnMap delivery;  // set on the delivery after the claim
  std::vector<PauseStep> steps;
  const char* status;  // the run afterwards
  const char* platformStatus;
  const char* errorCode;
};

// Refused while the run carries no mark, and refused on a canceling run even with it.
const orm::ColumnMap kFailed{{"status", "failed"}, {"error_message", "session lost"}};
// Accepted only on a marked run that is already canceling; a marked run still awaiting its tool
// results refuses it.
const orm::ColumnMap kCanceled{{"status", "canceled"}};

// Each case isolates one guard or one permitted sequence. Both kinds of refusal, from the run's
// state and from the caller's stale copy, surface as the same conflict error.
TEST_P(WaitPauseTest, RunLevelOperations) {
  const Error conflict = ErrGenerationWaitConflict;
  // The cases start from this constant but expect the literal "deferred_pause_conflict", so
  // changing the stored value makes the table fail.
  const std::string mark(kGenerationWaitPauseConflict);
  // Taking "failed needs the mark" through its steps: the first terminal write meets an empty
  // error_code and is refused, the plain pause sets the mark, and the same terminal write then
  // lands, leaving status "failed" with the mark still in error_code. In the marked canceling case
  // the repeated pause succeeds with its flag true but changes no row. An empty context in the
  // caller's copy skips the context comparison, while {"a":2} is compared and refused.
  const std::vector<PauseCase> cases = {
      {"a run bound to a task is refused",
       {{"task_id", "task-1"}},
       {},
       {{PauseOp::kOwnerOn, {}, conflict}, {PauseOp::kPause, {}, conflict}},
       "awaiting_tool_results",
       "awaiting_tool_results",
       ""},
      {"refused once a delivery has a first post",
       {},
       {{"first_post_at", Time::FromUnix(1700000000, 0)}},
       {{PauseOp::kOwnerOn, {}, conflict}, {PauseOp::kPause, {}, conflict}},
       "awaiting_tool_results",
       "awaiting_tool_results",
       ""},
      {"refused once a delivery has a child",
       {},
       {{"child_session_id", "child-1"}},
       {{PauseOp::kOwnerOn, {}, conflict}, {PauseOp::kPause, {}, conflict}},
       "awaiting_tool_results",
       "awaiting_tool_results",
       ""},
      {"take over and hand back",
       {},
       {},
       {{PauseOp::kOwnerOff, {}, conflict},
        {PauseOp::kOwnerOn},
        {PauseOp::kOwnerOn, {}, conflict},
        {PauseOp::kOwnerOff}},
       "awaiting_tool_results",
       "awaiting_tool_results",
       ""},
      {"the owner refuses a marked run",
       {},
       {},
       {{PauseOp::kPause}, {PauseOp::kOwnerOn, {}, conflict}},
       "awaiting_tool_results",
       "awaiting_tool_results",
       "deferred_pause_conflict"},
      {"the mark twice on a running run",
       {{"status", "running"}},
       {},
       {{PauseOp::kPause}, {PauseOp::kPause}},
       "running",
       "awaiting_tool_results",
       "deferred_pause_conflict"},
      {"failed needs the mark",
       {},
       {},
       {{PauseOp::kPause, kFailed, conflict}, {PauseOp::kPause}, {PauseOp::kPause, kFailed}},
       "failed",
       "awaiting_tool_results",
       "deferred_pause_conflict"},
      {"a marked canceling run ends canceled",
       {{"status", "canceling"}, {"error_code", mark}},
       {},
       {{PauseOp::kPause, kFailed, conflict},
        {PauseOp::kPause, std::nullopt, {}, true, false},
        {PauseOp::kPause, kCanceled}},
       "canceled",
       "awaiting_tool_results",
       "deferred_pause_conflict"},
      {"canceled on a running run is refused",
       {{"error_code", mark}},
       {},
       {{PauseOp::kPause, kCanceled, conflict}},
       "awaiting_tool_results",
       "awaiting_tool_results",
       "deferred_pause_conflict"},
      {"canceling without the mark is refused",
       {{"status", "canceling"}},
       {},
       {{PauseOp::kPause, {}, conflict}, {PauseOp::kPause, kCanceled, conflict}},
       "canceling",
       "awaiting_tool_results",
       ""},
      {"the terminal status must be a text",
       {{"error_code", mark}},
       {},
       {{PauseOp::kPause, orm::ColumnMap{{"error_message", "x"}}, conflict},
        {PauseOp::kPause, orm::ColumnMap{{"status", int64_t{5}}}, conflict},
        {PauseOp::kPause, orm::ColumnMap{{"status", orm::Expr("'failed'")}}, conflict}},
       "awaiting_tool_results",
       "awaiting_tool_results",
       "deferred_pause_conflict"},
      {"the caller's session, conversation and context must hold",
       {},
       {},
       {{PauseOp::kPause,
         {},
         conflict,
         true,
         false,
         [](AgentPlatformRunPO* r) { r->PlatformSessionID = "sess-2"; }},
        {PauseOp::kPause,
         {},
         conflict,
         true,
         false,
         [](AgentPlatformRunPO* r) { r->PlatformConversationID = "ap-other"; }},
        {PauseOp::kPause,
         {},
         conflict,
         true,
         false,
         [](AgentPlatformRunPO* r) { r->ContinuationContextJSON = orm::Json(R"({"a":2})"); }},
        {PauseOp::kPause,
         {},
         {},
         true,
         true,
         [](AgentPlatformRunPO* r) { r->ContinuationContextJSON = orm::Json(); }}},
       "awaiting_tool_results",
       "awaiting_tool_results",
       "deferred_pause_conflict"},
      {"a finished run is refused",
       {{"status", "completed"}},
       {},
       {{PauseOp::kPause, {}, conflict}, {PauseOp::kOwnerOn, {}, conflict}},
       "completed",
       "awaiting_tool_results",
       ""},
      {"the cancellation claim on a created run",
       {{"status", "created"}},
       {},
       {{PauseOp::kCancel}, {PauseOp::kCancel, {}, {}, false, false}},
       "canceling",
       "awaiting_tool_results",
       ""},
      {"the cancellation claim on a failed run",
       {{"status", "failed"}},
       {},
       {{PauseOp::kCancel, {}, {}, false, false}},
       "failed",
       "awaiting_tool_results",
       ""},
      {"a claimed cancellation stops the owner and the mark",
       {},
       {},
       {{PauseOp::kCancel}, {PauseOp::kOwnerOn, {}, conflict}, {PauseOp::kPause, {}, conflict}},
       "canceling",
       "awaiting_tool_results",
       ""},
  };
  int i = 0;
  for (const PauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each gets a new run: "run-c1", "run-c2" and so on.
    const std::string id = "run-c" + std::to_string(++i);
    // This copy dates from the claim, before the overrides below. A first post or child set there
    // is missing from it, so the refusal has to come from the stored row.
    AgentGenerationWaitDelivery leased = SeedPaused(id);
    if (!c.run.empty()) SetRun(id, c.run);
    if (!c.delivery.empty()) {
      // Touches only the case's columns; fence and lease stay as claimed, so the lease cannot be
      // what refuses the step.
      ZELNOR_ASSERT_OK(db_.Model<AgentGenerationWaitDelivery>()
                           .Where("delivery_id = ?", leased.DeliveryID)
                           .UpdateColumns(ctx_, c.delivery));
    }
    // Read after the overrides, for the failure message only.
    const std::string before = RunRow(id).Status;
    int n = 0;
    for (const PauseStep& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      // Taken anew for every step, because earlier steps of the case may have written
      // legitimately.
      const std::string dump = Dump();
      Error err;
      // Starts true to match the default of PauseStep::flag, which is what a successful owner step
      // is compared with.
      bool flag = true;
      switch (step.op) {
        case PauseOp::kOwnerOn:
        case PauseOp::kOwnerOff: {
          Status st = SetAgentGenerationWaitBlenderOwner(store_, ctx_, leased,
                                                         step.op == PauseOp::kOwnerOn);
          if (!st) err = st.error();
          break;
        }
        case PauseOp::kPause: {
          // Read again at each step, so the expected run matches the stored one unless alter
          // changes it.
          AgentPlatformRunPO expected = RunRow(id);
          if (step.alter) step.alter(&expected);
          Result<bool> r =
              UpdateAgentGenerationWaitPauseConflict(store_, ctx_, expected, step.terminal);
          if (r) {
            flag = *r;
          } else {
            err = r.error();
          }
          break;
        }
        case PauseOp::kCancel: {
          const AgentPlatformRunPO read = RunRow(id);
          // Passes the context just read, so the context fence holds and only the run's status
          // decides whether the claim lands.
          Result<AgentGenerationWaitCancellation> r = ClaimAgentGenerationWaitCancellation(
              store_, ctx_, id, {read.ContinuationContextJSON});
          if (r) {
            flag = r->Claimed;
            // The copy is the run as read before the claim.
            EXPECT_EQ(r->Run.Status, read.Status);
            EXPECT_EQ(r->Run.RunID, id);
          } else {
            err = r.error();
          }
          break;
        }
      }
      // An unclaimed cancellation is a success with a false flag, not an error, so both have to be
      // checked here.
      if (step.want.IsNil()) {
        EXPECT_TRUE(err.IsNil()) << err.Text();
        EXPECT_EQ(flag, step.flag);
      } else {
        EXPECT_TRUE(err.Is(step.want)) << err.Text();
      }
      // Catches partial writes: a refusal that had already changed the run or the delivery would
      // show up as a difference in the dump.
      if (!step.want.IsNil() || !step.writes) {
        EXPECT_EQ(Dump(), dump);
      }
    }
    AgentPlatformRunPO after = RunRow(id);
    EXPECT_EQ(after.Status, c.status) << "from " << before;
    EXPECT_EQ(after.PlatformStatus, c.platformStatus);
    EXPECT_EQ(after.ErrorCode, c.errorCode);
  }
}

// A terminal write stores the caller's columns, except that the store sets updated_at itself.
TEST_P(WaitPauseTest, TerminalWritesTheMapAndTheTime) {
  // Without the mark the terminal write would be refused.
  SetRun("run-1", {{"error_code", std::string(kGenerationWaitPauseConflict)}});
  // Moves the clock off the seeding time, so the updated_at checked below can only come from this
  // write.
  clock_.Advance(std::chrono::seconds(3));
  Result<bool> r = UpdateAgentGenerationWaitPauseConflict(
      store_, ctx_, RunRow(),
      orm::ColumnMap{{"status", "failed"},
                     {"error_message", "session lost"},
                     {"terminal_payload_json", orm::Json(R"({"reason":"lost"})")},
                     {"finished_at", clock_.Now()},
                     {"updated_at", Time::FromUnix(1, 0)}});
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(*r);
  AgentPlatformRunPO run = RunRow();
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.ErrorMessage, "session lost");
  EXPECT_FALSE(run.TerminalPayloadJSON.empty());
  EXPECT_TRUE(run.FinishedAt.has_value());
  // The map asked for one second after the Unix epoch, but the row carries the clock's time.
  // PostgreSQL timestamps hold microseconds, hence the truncation before comparing.
  EXPECT_EQ(run.UpdatedAt, clock_.Now().UTC().Truncate(std::chrono::microseconds(1)));
}

// Column names in the terminal map are validated first, so a bad name costs no round trip and
// never reaches the SQL text.
TEST_P(WaitPauseTest, TerminalColumnsCheckedBeforeAnyStatement) {
  // Puts the run in a state that accepts "failed", which leaves the extra column as the only
  // reason to refuse.
  SetRun("run-1", {{"error_code", std::string(kGenerationWaitPauseConflict)}});
  // Read once, ahead of the loop, so that this query is not in the statement counts.
  const AgentPlatformRunPO expected = RunRow();
  std::vector<std::pair<const char*, orm::ColumnMap>> maps = {
      {"undeclared", {{"status", "failed"}, {"status; DROP TABLE agent_platform_runs", "x"}}},
      {"primary key", {{"status", "failed"}, {"run_id", "run-2"}}},
      {"named twice",
       orm::ColumnMap({{"status", "failed"}, {"error_message", "a"}, {"error_message", "b"}})},
  };
  // The columns that say whose run it is and which runtime session it is paused on.
  for (const char* column :
       {"task_id", "conversation_id", "project_id", "thread_id", "parent_run_id", "client_run_id",
        "platform_conversation_id", "platform_session_id"}) {
    // The status is valid in each map; only the added column is at fault.
    maps.push_back({column, {{"status", "failed"}, {column, "other"}}});
  }
  for (const auto& [name, map] : maps) {
    SCOPED_TRACE(name);
    // Resets the count, so that it covers this single call.
    statements_.Clear();
    Result<bool> r = UpdateAgentGenerationWaitPauseConflict(store_, ctx_, expected, map);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(orm::ErrInvalidColumn)) << r.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_EQ(RunRow().Status, "awaiting_tool_results");
}

// A run that does not exist is reported as not found, which callers can tell apart from a
// conflict.
TEST_P(WaitPauseTest, MissingRunPassesTheNotFoundError) {
  // A copy of a real run with only the id changed, so no other field can explain the error.
  AgentPlatformRunPO ghost = RunRow();
  ghost.RunID = "run-none";
  // Has no delivery id and a zero lease, yet the owner call below answers not found: the missing
  // run is reported ahead of any lease refusal.
  AgentGenerationWaitDelivery d;
  d.RunID = "run-none";
  Result<bool> r = UpdateAgentGenerationWaitPauseConflict(store_, ctx_, ghost, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
  Result<AgentGenerationWaitCancellation> c =
      ClaimAgentGenerationWaitCancellation(store_, ctx_, "run-none");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(orm::ErrRecordNotFound)) << c.error().Text();
  Status st = SetAgentGenerationWaitBlenderOwner(store_, ctx_, d, true);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << st.error().Text();
}

TEST_P(WaitPauseTest, CancellationClaimKeepsTheContextFence) {
  // One of the two contexts matches the run and the other does not. Matching a single one is not
  // enough; one mismatch refuses the claim.
  Result<AgentGenerationWaitCancellation> r = ClaimAgentGenerationWaitCancellation(
      store_, ctx_, "run-1",
      {orm::Json(R"({"other":true})"), orm::Json(testsupport::kWaitRunContext)});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrGenerationWaitConflict)) << r.error().Text();
  EXPECT_EQ(RunRow().Status, "awaiting_tool_results");
  // With no contexts given there is nothing to compare, and the same run can be claimed.
  r = ClaimAgentGenerationWaitCancellation(store_, ctx_, "run-1");
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(r->Claimed);
  // The returned run keeps the status from before the claim, which tells the caller what was
  // interrupted; the stored row already says "canceling".
  EXPECT_EQ(r->Run.Status, "awaiting_tool_results");
  EXPECT_EQ(RunRow().Status, "canceling");
}

// The lookup skips finished runs, then takes the newest by created_at, with the smaller run id
// breaking ties.
TEST_P(WaitPauseTest, OperationalActiveRunOfAThread) {
  struct Row {
    const char* id;
    const char* status;
    int64_t createdAt;
  };
  // run-1 of the fixture is on thread t-run-1; these share thread "t-shared".
  for (const Row& row : std::vector<Row>{{"r-old", "running", 100},
                                         {"r-new-b", "canceling", 300},
                                         {"r-new-a", "awaiting_tool_results", 300},
                                         {"r-done", "completed", 900},
                                         {"r-failed", "failed", 800}}) {
    SeedRun(row.id, row.status, "sess-1");
    // Two runs share created_at 300 to force the tie, and the finished ones are newer still, at
    // 800 and 900, so ordering without the status filter would pick "r-done".
    SetRun(row.id, {{"thread_id", "t-shared"}, {"created_at", Time::FromUnix(row.createdAt, 0)}});
  }
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"t-shared", "r-new-a"},  // newest, then the smaller run id
      {"t-run-1", "run-1"},
      {"t-none", std::nullopt},
  };
  for (const auto& [thread, want] : cases) {
    SCOPED_TRACE(thread);
    Result<std::optional<AgentPlatformRunPO>> got =
        GetOperationalActiveAgentPlatformRunByThreadID(store_, ctx_, thread);
    ZELNOR_ASSERT_OK(got);
    // Fatal, because the dereference below needs a value whenever one is wanted.
    ASSERT_EQ(got->has_value(), want.has_value());
    if (want) {
      EXPECT_EQ((*got)->RunID, *want);
    }
  }
  // With both runs at 300 finished, the answer falls back to "r-old" at 100, past the newer
  // completed and failed runs.
  SetRun("r-new-a", {{"status", "completed"}});
  SetRun("r-new-b", {{"status", "completed"}});
  Result<std::optional<AgentPlatformRunPO>> got =
      GetOperationalActiveAgentPlatformRunByThreadID(store_, ctx_, "t-shared");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->RunID, "r-old");

  // A blank id names no thread, not the runs stored without one: none, without a statement.
  SeedRun("r-threadless", "running", "sess-1");
  // Active runs stored under blank thread ids; a plain equality lookup on "" or on two spaces
  // would return them.
  SetRun("r-threadless", {{"thread_id", ""}});
  SeedRun("r-spaces", "running", "sess-1");
  SetRun("r-spaces", {{"thread_id", "  "}});
  for (const char* blank : {"", "  ", " \t"}) {
    SCOPED_TRACE(std::string("'") + blank + "'");
    statements_.Clear();
    Result<std::optional<AgentPlatformRunPO>> none =
        GetOperationalActiveAgentPlatformRunByThreadID(store_, ctx_, blank);
    ZELNOR_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
    // The blank id is recognised before the database is asked.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// The answer depends on the delivery's status, on a child being recorded and on the parent session
// together: "sending" with "child-1" on "sess-1" is true, but turns false with an empty child or
// with "sess-2".
TEST_P(WaitPauseTest, AcceptedChild) {
  Register("w1");
  struct Case {
    const char* status;
    const char* child;
    const char* session;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"accepted", "child-1", "sess-1", false},
                                         {"sending", "child-1", "sess-1", true},
                                         {"consumed", "child-1", "sess-1", true},
                                         {"unknown", "child-1", "sess-1", true},
                                         {"sending", "", "sess-1", false},
                                         {"sending", "child-1", "sess-2", false},
                                         {"handoff_ready", "child-1", "sess-1", false}}) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.child + "/" + c.session);
    // Rewrites the same delivery for each case, always setting both columns, so no case inherits a
    // value from the one before.
    ZELNOR_ASSERT_OK(
        db_.Model<AgentGenerationWaitDelivery>()
            .Where("delivery_id = ?", "del-1")
            .UpdateColumns(ctx_, {{"status", c.status}, {"child_session_id", c.child}}));
    Result<bool> got = HasAcceptedAgentGenerationWaitChild(store_, ctx_, "run-1", c.session);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  Result<bool> other = HasAcceptedAgentGenerationWaitChild(store_, ctx_, "run-2", "sess-1");
  ZELNOR_ASSERT_OK(other);
  EXPECT_FALSE(*other);
}

// Covers the pause operations and the scans alike: each is called with a context that is already
// canceled.
TEST_P(WaitPauseTest, DoneContextSendsNothing) {
  // Only the derived context is canceled; the seeding and reads below go through ctx_, which stays
  // live.
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  const AgentGenerationWaitDelivery leased = SeedPaused("run-x");
  const AgentPlatformRunPO run = RunRow("run-x");
  const Time now = clock_.Now();
  // Reduces a Status or any Result to its error, nil on success, so that operations with different
  // return types fit one list.
  auto errOf = [](const auto& r) { return r ? Error() : r.error(); };
  // Holds closures, not results, so each call is made only when the helper runs it. They capture
  // locals by reference and must not outlive this test.
  const std::vector<std::pair<const char*, std::function<Error()>>> ops = {
      {"owner",
       [&] { return errOf(SetAgentGenerationWaitBlenderOwner(store_, ctx, leased, true)); }},
      {"pause",
       [&] {
         return errOf(UpdateAgentGenerationWaitPauseConflict(store_, ctx, run, std::nullopt));
       }},
      {"cancel", [&] { return errOf(ClaimAgentGenerationWaitCancellation(store_, ctx, "run-x")); }},
      {"active run",
       [&] {
         return errOf(GetOperationalActiveAgentPlatformRunByThreadID(store_, ctx, "t-run-x"));
       }},
      {"accepted child",
       [&] { return errOf(HasAcceptedAgentGenerationWaitChild(store_, ctx, "run-x", "sess-1")); }},
      {"plain scan",
       [&] { return errOf(ListAgentGenerationWaitDeliveries(store_, ctx, now, 10)); }},
      {"ownership scan",
       [&] {
         return errOf(ListAgentGenerationWaitOwnershipDeliveries(store_, ctx, "A", false, now, 10));
       }},
      {"handoffs",
       [&] { return errOf(ListAgentGenerationWaitHandoffs(store_, ctx, "A", now, 10)); }},
  };
  ExpectCanceledUnsent(ops);
}

}  // namespace
}  // namespace zelnor::database
