/*
 * Exercises the two follow-ups of a task cancellation, re-arming a failed cancel command and
 * recording the run's terminal, against a database, and the payload comparison on its own. The
 * fixture holds one task, "task-1", with its run "run-1" and a failed cancel command "cancel-1";
 * tests bend those rows through helpers, call a follow-up, then read the rows back. Refusals are
 * checked by their exact text and by a dump of the database that must be the same before and
 * after. Later tests inject a fault at each statement in turn and run the follow-ups against each
 * other and a finalisation on separate sessions, to check that nothing is half written and that no
 * deadlock arises.
 */
#include "zelnor/database/timeline/taskfinalize/cancel_followup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/native/nativeprotocol/pause_testing.h"
#include "zelnor/database/timeline/taskfinalize/cancel_followup_internal.h"
#include "zelnor/database/timeline/taskfinalize/finalize.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// Covers the comparison without a database. Numbers are equal by value, so 1e2 matches 100 and -0
// matches 0, and key order and spacing do not count, while strings stay case-sensitive. Text that
// is not JSON matches only the very same text, so a payload that cannot be parsed can still be
// recognised when it is reported again.
TEST(TerminalPayloadTest, PayloadsAreComparedByValue) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {R"({"n":1e2})", R"({"n": 100})", true},
      {R"({"z":-0})", R"({"z": 0})", true},
      {R"({"a":1,"b":[true,null]})", R"({"b": [true, null], "a": 1})", true},
      {R"({"a":1})", R"({"a":2})", false},
      {R"({"a":"x"})", R"({"a":"X"})", false},
      {"not json", "not json", true},
      {"not json", R"({"a":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(sameAgentPlatformTerminalPayload(c.a, c.b), c.same);
  }
}

// Adds the failed cancel command to the native task of PauseTest and offers short calls for both
// follow-ups. The Set helpers write rows directly through db_, while Reopen and Record go through
// store_ unless a test passes a database of its own.
class CancelFollowUpTest : public testsupport::PauseTest {
 protected:
  // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
  // checked here before more rows are added. The statement record is cleared last, so that a test
  // counts its own statements and not those of the setup.
  void SetUp() override {
    PauseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddFailedCancelCommand();
    statements_.Clear();
  }
  // The failed cancel command "cancel-1" of task-1, at attempt 1.
  void AddFailedCancelCommand() {
    // Attempt 1 is what the tests pass as the expected attempts: Reopen(1) matches this row, and
    // Reopen(2) stands for a caller that saw another attempt.
    AgentPlatformTaskCommandPO cmd = testsupport::NewTaskCommand("cancel-1", "task-1", "failed", 1);
    cmd.CreatedAt = clock_.Now();
    cmd.UpdatedAt = clock_.Now();
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &cmd));
  }
  // Clears the statement record after the write, so that arranging a row never shows up in a later
  // check of Sent(). The same holds for SetRun and NativeStart.
  void SetTask(const orm::ColumnMap& set) {
    ZELNOR_ASSERT_OK(
        db_.Model<AgentPlatformTaskPO>().Where("task_id = ?", "task-1").UpdateColumns(ctx_, set));
    statements_.Clear();
  }
  void SetRun(const orm::ColumnMap& set) {
    ZELNOR_ASSERT_OK(
        db_.Model<AgentPlatformRunPO>().Where("run_id = ?", "run-1").UpdateColumns(ctx_, set));
    statements_.Clear();
  }
  // Sets both columns of the cancel intent. The refusal tests spoil one of them at a time and call
  // this again to restore the pair before the next case.
  void CancelRequested() {
    SetTask({{"cancel_request_id", "cancel-req-1"}, {"cancel_requested_at", clock_.Now()}});
  }
  // The run carries its native start contract, as a run of the protocol does.
  void NativeStart() {
    Status st = testsupport::WriteNativeStartContract(db_, ctx_, Binding());
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }
  // Reads the stored row, so a test can check what was written apart from what the call returned.
  // A failed read marks the test as failed but still hands back a default row.
  AgentPlatformTaskCommandPO Command() {
    AgentPlatformTaskCommandPO c;
    ZELNOR_EXPECT_OK(db_.Model<AgentPlatformTaskCommandPO>()
                         .Where("command_id = ?", "cancel-1")
                         .First(ctx_, &c));
    return c;
  }
  AgentPlatformRunPO Run() {
    AgentPlatformRunPO r;
    ZELNOR_EXPECT_OK(db_.Model<AgentPlatformRunPO>().Where("run_id = ?", "run-1").First(ctx_, &r));
    return r;
  }
  // The database can be replaced because the concurrent tests need a session per thread; with none
  // given, the call goes through store_.
  Result<AgentPlatformCancelReopen> Reopen(int64_t attempts, const Database* db = nullptr) {
    return ReopenFailedAgentPlatformTaskCancelCommand(db ? *db : store_, ctx_, "cancel-1",
                                                      attempts);
  }
  // The terminal that the recording tests start from, accepted as it stands for the fixture's run.
  // Its payload holds the numbers 100 and 0 so that a case can send the same values as 1e2 and -0.
  static RecordAgentPlatformRunTerminalAfterTaskCancelInput Terminal(
      const std::string& status = "canceled") {
    RecordAgentPlatformRunTerminalAfterTaskCancelInput in;
    in.TaskID = "task-1";
    in.RunID = "run-1";
    in.ObservedPlatformSessionID = "ap-session-1";
    in.PlatformSSEID = "9-0";
    in.RunStatus = status;
    in.RunTerminalPayloadJSON = R"({"reason":"user","n":100,"z":0})";
    in.RunErrorCode = "canceled_by_user";
    in.RunErrorMessage = "Canceled.";
    return in;
  }
  Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult> Record(
      const RecordAgentPlatformRunTerminalAfterTaskCancelInput& in) {
    return RecordAgentPlatformRunTerminalAfterTaskCancel(store_, ctx_, in);
  }
  std::string DumpAll() { return Dump(); }
};

// Takes the refusals first, while the fixture's run is still running, and then makes the run
// terminal and expects the re-arm to succeed. The order of the checks shows too: with the run
// still running, a wrong attempt count, a blank cancel request id and an empty current run are
// each reported as such and not as "provider run is not terminal".
TEST_F(CancelFollowUpTest, AFailedCancelCommandIsReArmedOnceTheRunIsTerminal) {
  CancelRequested();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int64_t attempts;
    std::string want;  // empty: re-armed
  };
  const std::vector<Case> cases = {
      {"another attempt", [] {}, 2, "cancel command claimant changed"},
      {"the run still running", [] {}, 1, "provider run is not terminal"},
      {"no cancel intent",
       [&] {
         // A request id of only spaces counts as no intent, although cancel_requested_at is still
         // set.
         SetTask({{"cancel_request_id", " "}});
       },
       1, "durable cancel intent is missing"},
      {"no current run",
       [&] {
         SetTask({{"current_run_id", ""}});
       },
       1, "task has no current run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores what an earlier case blanked, so that each case fails for its own reason. The
    // command needs no reset, because a refused call writes nothing.
    CancelRequested();
    SetTask({{"current_run_id", "run-1"}});
    c.arrange();
    const std::string before = DumpAll();
    Error err = ErrorOf(Reopen(c.attempts));
    EXPECT_TRUE(err.Is(ErrAgentPlatformFinalizeConflict)) << (err ? err.Text() : "no error");
    EXPECT_EQ(err ? err.Text() : "",
              "agent platform task finalization conflicts with stored outcome: " + c.want);
    EXPECT_EQ(DumpAll(), before);
  }
  // The last case left the task without a current run, so the task is made whole again before the
  // run is set to a terminal status.
  CancelRequested();
  SetTask({{"current_run_id", "run-1"}});
  SetRun({{"status", "canceled"}});
  Result<AgentPlatformCancelReopen> done = Reopen(1);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_TRUE(done->Reopened);
  ASSERT_TRUE(done->Command.has_value());
  EXPECT_EQ(done->Command->Status, "processing");
  EXPECT_EQ(done->Command->Attempts, 2);
  const AgentPlatformTaskCommandPO stored = Command();
  EXPECT_EQ(stored.Status, "processing");
  EXPECT_EQ(stored.Attempts, 2);
  // The stored attempts went from 1 to 2, so a caller still holding 1 no longer matches. This is
  // what keeps a repeated call from re-arming twice.
  EXPECT_FALSE(stored.NextAttemptAt.has_value());
  // The same attempt again: the claimant changed.
  EXPECT_TRUE(ErrorOf(Reopen(1)).Is(ErrAgentPlatformFinalizeConflict));
}

// The run is still running here, which would refuse the re-arm of a live task. A task that has
// ended is answered before that check, with the command as stored and no error.
TEST_F(CancelFollowUpTest, AnEndedTaskNeedsNothingAndBadIdsAreRefused) {
  SetTask({{"status", "canceled"}});
  const std::string before = DumpAll();
  Result<AgentPlatformCancelReopen> r = Reopen(1);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->Reopened);
  ASSERT_TRUE(r->Command.has_value());
  EXPECT_EQ(r->Command->Status, "failed");
  EXPECT_EQ(DumpAll(), before);

  // Blank ids are turned down before the database is asked, hence the count of zero statements. An
  // id that is well formed but unknown, as "cancel-9" below, costs a read and ends in the ORM's
  // not-found error.
  for (const char* id : {"", "   "}) {
    statements_.Clear();
    EXPECT_EQ(ErrorOf(ReopenFailedAgentPlatformTaskCancelCommand(store_, ctx_, id, 1)).Text(),
              "reopen failed cancel command: command id is required");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_TRUE(ErrorOf(ReopenFailedAgentPlatformTaskCancelCommand(store_, ctx_, "cancel-9", 1))
                  .Is(orm::ErrRecordNotFound));
}

// Both callers saw attempt 1. The task lock makes them run one after the other, and the second
// then reads the locked command with attempts 2 and is refused. Final attempts of 2, not 3, show
// that only one of them wrote.
TEST_F(CancelFollowUpTest, TwoReArmsOfOneFailedCommandHaveOneWinner) {
  CancelRequested();
  SetRun({{"status", "failed"}});
  std::vector<Error> errors(2);
  testsupport::RunAtOnce(2, [&](int i) {
    // Each thread opens its own session, since two transactions must compete for the lock. It
    // writes only its own element of errors, so the vector needs no guard. A session that fails to
    // open leaves an error whose text is not the expected refusal, and so fails the test.
    Result<orm::Session> s = OpenSession();
    if (!s) {
      errors[i] = s.error();
      return;
    }
    const Database db(*s, false);
    errors[i] = ErrorOf(Reopen(1, &db));
  });
  int wins = 0;
  for (const Error& e : errors) {
    if (!e) {
      ++wins;
    } else {
      EXPECT_EQ(e.Text(),
                "agent platform task finalization conflicts with stored outcome: cancel command "
                "claimant changed");
    }
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(Command().Attempts, 2);
}

// Records a terminal on a task that is still running, then reports it again in varied forms. The
// task's status stays "running", because recording touches the run row only; ending the task is
// left to the finalisation.
TEST_F(CancelFollowUpTest, TheRunTerminalIsRecordedOnceAndComparedByValue) {
  CancelRequested();
  Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult> first = Record(Terminal());
  ZELNOR_ASSERT_OK(first);
  EXPECT_FALSE(first->AlreadyApplied);
  EXPECT_EQ(first->Task.Status, "running");
  const AgentPlatformRunPO run = Run();
  EXPECT_EQ(run.Status, "canceled");
  EXPECT_EQ(run.LastPlatformSSEID, "9-0");
  EXPECT_EQ(run.ErrorCode, "canceled_by_user");
  EXPECT_TRUE(run.FinishedAt.has_value());

  const std::string before = DumpAll();
  struct Case {
    const char* name;
    std::function<void(RecordAgentPlatformRunTerminalAfterTaskCancelInput&)> change;
    bool applied;  // false: "stored run terminal differs from provider observation"
  };
  const std::vector<Case> cases = {
      {"the same", [](auto&) {}, true},
      {"1e2, -0 and other key order",
       [](auto& in) { in.RunTerminalPayloadJSON = R"({"z":-0,"n":1e2,"reason":"user"})"; }, true},
      {"empty fields",
       [](auto& in) {
         in.PlatformSSEID = "";
         in.RunTerminalPayloadJSON = "";
         in.RunErrorCode = "";
         in.RunErrorMessage = "";
       },
       true},
      {"another payload", [](auto& in) { in.RunTerminalPayloadJSON = R"({"reason":"x"})"; }, false},
      {"another status", [](auto& in) { in.RunStatus = "failed"; }, false},
      {"another cursor", [](auto& in) { in.PlatformSSEID = "10-0"; }, false},
      {"another error code", [](auto& in) { in.RunErrorCode = "other"; }, false},
      {"another error message", [](auto& in) { in.RunErrorMessage = "Other."; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordAgentPlatformRunTerminalAfterTaskCancelInput in = Terminal();
    c.change(in);
    Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult> r = Record(in);
    if (c.applied) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_TRUE(r->AlreadyApplied);
    } else {
      EXPECT_EQ(ErrorOf(r).Text(),
                "agent platform task finalization conflicts with stored outcome: stored run "
                "terminal differs from provider observation");
    }
    // Holds for both outcomes: an accepted repeat writes as little as a refused one.
    EXPECT_EQ(DumpAll(), before);
  }
}

// The run's cursor only moves forward: a terminal cursor older than the one the run has
// acknowledged keeps the acknowledged one, and the same terminal again is already applied; a
// malformed cursor is refused before any statement.
TEST_F(CancelFollowUpTest, TheTerminalCursorOnlyMovesTheRunForward) {
  CancelRequested();
  SetRun({{"last_platform_sse_id", "10-0"}});
  RecordAgentPlatformRunTerminalAfterTaskCancelInput in = Terminal();
  in.PlatformSSEID = "9-0";
  Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult> r = Record(in);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->AlreadyApplied);
  EXPECT_EQ(r->Run.LastPlatformSSEID, "10-0");
  EXPECT_EQ(Run().LastPlatformSSEID, "10-0");
  EXPECT_EQ(Run().Status, "canceled");
  Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult> again = Record(in);
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->AlreadyApplied);
  // 11-0 is past the stored 10-0, so the stored cursor does not cover it and the otherwise equal
  // terminal is refused as a different one.
  in.PlatformSSEID = "11-0";
  EXPECT_EQ(ErrorOf(Record(in)).Text(),
            "agent platform task finalization conflicts with stored outcome: stored run terminal "
            "differs from provider observation");

  // The malformed forms are a prefix that is no number, a missing second part, a third part, a
  // second part that is no number, and 18446744073709551616, which is 2^64 and so one more than an
  // unsigned 64-bit integer can hold.
  for (const char* bad : {"sse-9", "9", "9-0-1", "9-x", "18446744073709551616-0"}) {
    SCOPED_TRACE(bad);
    in.PlatformSSEID = bad;
    statements_.Clear();
    Error err = ErrorOf(Record(in));
    EXPECT_TRUE(err.Is(nativeprotocol::ErrInvalid)) << err.Text();
    EXPECT_EQ(err.Text(),
              std::string("record agent platform terminal after task cancel: invalid native "
                          "protocol fact: stream cursor \"") +
                  bad + "\"");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// Each case starts from the same valid state, spoils one thing in the stored rows or in the input,
// and expects a conflict with its own reason and no write. The bad inputs at the end fail earlier,
// with a plain error and no statement sent.
TEST_F(CancelFollowUpTest, RecordingRefusals) {
  CancelRequested();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(RecordAgentPlatformRunTerminalAfterTaskCancelInput&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no cancel intent",
       [&] {
         // Here the request time is removed while the request id stays, so the id alone does not
         // count as a cancel intent for the recording.
         SetTask({{"cancel_requested_at", nullptr}});
       },
       [](auto&) {}, "terminal observation is not owned by the current canceled task run"},
      {"not the current run",
       [&] {
         SetTask({{"current_run_id", "run-0"}});
       },
       [](auto&) {}, "terminal observation is not owned by the current canceled task run"},
      {"a superseded session", [] {},
       [](auto& in) { in.ObservedPlatformSessionID = "ap-session-0"; },
       "terminal observation belongs to a superseded AP session"},
      {"a native run without a session", [&] { NativeStart(); },
       [](auto& in) { in.ObservedPlatformSessionID.reset(); },
       "native terminal observation requires AP session identity"},
      {"a completed task",
       [&] {
         SetTask({{"status", "completed"}});
       },
       [](auto&) {}, "task is already completed"},
      {"a canceled task of the old timeline",
       [&] {
         // Version 1 is the old timeline and version 2, set before each case, the current one. A
         // canceled task has its run repaired only on the current timeline.
         SetTask({{"status", "canceled"}, {"experience_version", 1}});
       },
       [](auto&) {}, "task is already canceled"},
      {"a canceled task whose run has no native owner",
       [&] {
         SetTask({{"status", "canceled"}});
       },
       [](auto&) {}, "terminal repair has no native owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelRequested();
    SetTask({{"current_run_id", "run-1"}, {"status", "running"}, {"experience_version", 2}});
    // Takes away the start contract that the native case wrote. Without this the last case would
    // still find a native owner for the run and would not be refused.
    SetRun({{"continuation_context_json", orm::Json("{}")}});
    c.arrange();
    RecordAgentPlatformRunTerminalAfterTaskCancelInput in = Terminal();
    c.change(in);
    const std::string before = DumpAll();
    Error err = ErrorOf(Record(in));
    EXPECT_TRUE(err.Is(ErrAgentPlatformFinalizeConflict)) << (err ? err.Text() : "no error");
    EXPECT_EQ(err ? err.Text() : "",
              "agent platform task finalization conflicts with stored outcome: " + c.want);
    EXPECT_EQ(DumpAll(), before);
  }
  // Bad input, before any statement.
  for (auto change :
       std::vector<std::function<void(RecordAgentPlatformRunTerminalAfterTaskCancelInput&)>>{
           [](auto& in) { in.TaskID = " "; }, [](auto& in) { in.RunID = ""; },
           [](auto& in) { in.RunStatus = "running"; }}) {
    RecordAgentPlatformRunTerminalAfterTaskCancelInput in = Terminal();
    change(in);
    statements_.Clear();
    EXPECT_EQ(ErrorOf(Record(in)).Text(),
              "record agent platform terminal after task cancel: terminal task and run identity "
              "are required");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// The task was ended while its run was left running, so recording has to repair the run. The start
// contract written by NativeStart supplies the native owner that the repair must prove.
TEST_F(CancelFollowUpTest, ACanceledNativeTaskGetsItsRunRepaired) {
  CancelRequested();
  NativeStart();
  SetTask({{"status", "canceled"}});
  Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult> r = Record(Terminal());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->AlreadyApplied);
  EXPECT_EQ(Run().Status, "canceled");
  // Again: the task is canceled and its run terminal.
  const std::string before = DumpAll();
  // Reports "failed" although the run is stored as "canceled", and it still counts as applied.
  // Once the task is canceled, a terminal run is enough and the two terminals are not compared;
  // for a task still running the same difference is refused.
  Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult> again = Record(Terminal("failed"));
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->AlreadyApplied);
  EXPECT_EQ(DumpAll(), before);

  // With an open native approval batch, no owner proof is needed.
  SetRun({{"status", "running"}, {"continuation_context_json", orm::Json("{}")}});
  SetTask({{"active_native_hitl_batch_id", "batch-1"}});
  Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult> batch = Record(Terminal());
  ZELNOR_ASSERT_OK(batch);
  EXPECT_EQ(Run().Status, "canceled");
}

// A failure at any statement leaves the command, the task and the run as they were.
TEST_F(CancelFollowUpTest, AFailureAtAnyStatementKeepsNothing) {
  CancelRequested();
  NativeStart();
  // With the task canceled, recording takes the repair path, which also has to prove the native
  // owner.
  SetTask({{"status", "canceled"}});
  std::string before = DumpAll();
  size_t n = 1;
  // Moves the fault one statement further each round until the call gets through, which happens
  // when n is past its last statement. For example, a call of five statements fails for n from 1
  // to 5 and succeeds at 6. Since each failed round must leave the dump unchanged, the next one
  // starts from the same rows.
  for (;; ++n) {
    SCOPED_TRACE(n);
    statements_.Clear();
    statements_.FailAt(n, Errorf("injected"));
    if (Record(Terminal())) break;
    ASSERT_EQ(DumpAll(), before);
  }
  // Statements are counted from 1, so 0 matches none and ends the injection. The check on n guards
  // against a loop that passed without a fault ever striking: at least three statements must have
  // failed.
  statements_.FailAt(0, Error());
  EXPECT_GT(n, 3u);
  EXPECT_EQ(Run().Status, "canceled");

  // The re-arm needs a live task, as an ended one would return at once with nothing to write. The
  // run is already terminal from the loop above, and the cancel intent is still set.
  SetTask({{"status", "running"}});
  before = DumpAll();
  for (n = 1;; ++n) {
    SCOPED_TRACE(n);
    statements_.Clear();
    statements_.FailAt(n, Errorf("injected"));
    if (Reopen(1)) break;
    ASSERT_EQ(DumpAll(), before);
  }
  statements_.FailAt(0, Error());
  EXPECT_GT(n, 3u);
  EXPECT_EQ(Command().Status, "processing");
}

// A context that is already cancelled stops both calls before their first statement, including the
// unlocked read with which the re-arm looks up the command's task.
TEST_F(CancelFollowUpTest, ACancelledContextSendsNoStatement) {
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  statements_.Clear();
  EXPECT_TRUE(static_cast<bool>(
      ErrorOf(ReopenFailedAgentPlatformTaskCancelCommand(store_, done, "cancel-1", 1))));
  EXPECT_TRUE(static_cast<bool>(
      ErrorOf(RecordAgentPlatformRunTerminalAfterTaskCancel(store_, done, Terminal()))));
  EXPECT_EQ(statements_.Sent(), 0u);
}

// A re-arm of the failed cancel command against a finalisation that settles it as its related
// command. Both take the task first, so whichever is stopped at its first task or command lock
// while the other starts, neither ends in a deadlock: the finalisation ends the task "canceled",
// and the re-arm, which then finds the task ended, returns the command unchanged and re-arms
// nothing.
TEST_F(CancelFollowUpTest, AReArmAgainstAFinalisationSerialises) {
  // Builds a matcher that is true once, for the first locking read of the given table. The seen
  // flag lives in the closure, which is why the lambda is mutable. Asking for FOR UPDATE as well
  // skips plain reads, such as the re-arm's unlocked look at the command.
  auto lockOf = [](std::string table) {
    return [table = std::move(table), seen = false](std::string_view sql) mutable {
      if (seen || sql.find("FROM \"" + table + "\"") == std::string_view::npos ||
          sql.find("FOR UPDATE") == std::string_view::npos) {
        return false;
      }
      seen = true;
      return true;
    };
  };
  FinalizeConversationTaskRunInput end;
  end.TaskID = "task-1";
  end.RunID = "run-1";
  end.ObservedPlatformSessionID = "ap-session-1";
  end.SourceEventID = "ap-end";
  end.RunStatus = "canceled";
  end.DesiredTaskStatus = "canceled";
  end.RelatedCommandID = "cancel-1";
  end.RelatedCommandStatus = "succeeded";
  // Reads the finalisation input by reference from the outer scope and reduces the result to a
  // Status. The two callbacks return small JSON payloads built from the activity id and the task
  // status.
  auto finalize = [&](const Database& db) -> Status {
    Result<FinalizeConversationTaskRunResult> r = FinalizeAgentPlatformConversationTaskRun(
        db, ctx_, end,
        [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO& a) -> Result<std::string> {
          return R"({"activity":")" + a.ActivityID + R"("})";
        },
        [](const AgentPlatformTaskPO& t) -> Result<std::string> {
          return R"({"status":")" + t.Status + R"("})";
        });
    return r ? Ok() : Status(Fail(r.error()));
  };
  struct Order {
    const char* name;
    bool reArmFirst;  // the re-arm stopped at its task lock, else the finalisation at the command
  };
  for (const Order& o : {Order{"re-arm first", true}, Order{"finalisation first", false}}) {
    SCOPED_TRACE(o.name);
    // Rebuilds the fixture for each order, since the first round leaves the task ended and the
    // second needs a live one.
    TearDown();
    SetUp();
    if (HasFatalFailure()) return;
    CancelRequested();
    SetRun({{"status", "canceled"}});
    const AgentPlatformTaskCommandPO before = Command();
    // Stopped at the command, the finalisation already holds the task, so the re-arm has to wait
    // for it. Stopped at the task, the re-arm has no row locked yet and the finalisation can run
    // to its end.
    testsupport::StatementPause pause(o.reArmFirst ? lockOf("agent_platform_tasks")
                                                   : lockOf("agent_platform_task_commands"));
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    Result<orm::Session> other = OpenSession();
    // A third session watches for lock waiters, because the other two are busy in their threads.
    Result<orm::Session> watcher = OpenSession();
    ASSERT_TRUE(paused && other && watcher);
    const Database pausedDB(*paused, false);
    const Database otherDB(*other, false);
    const Database& reArmDB = o.reArmFirst ? pausedDB : otherDB;
    const Database& finalizeDB = o.reArmFirst ? otherDB : pausedDB;
    // Starts as an error, so that a re-arm that never ran cannot pass for a result.
    Result<AgentPlatformCancelReopen> reArmed = Fail(Errorf("not run"));
    Status finalized;
    std::atomic<bool> secondDone = false;
    auto reArm = [&] { reArmed = Reopen(1, &reArmDB); };
    // Hides the input of the same name for the rest of the loop body; finalize was defined before
    // it and still reads the outer input.
    auto end = [&] { finalized = finalize(finalizeDB); };
    std::thread a([&] { o.reArmFirst ? reArm() : end(); });
    ASSERT_TRUE(pause.WaitReached());
    std::thread b([&] {
      o.reArmFirst ? end() : reArm();
      secondDone = true;
    });
    // The second one either waits for a lock the stopped one holds, or needs none of them.
    EXPECT_TRUE(
        testsupport::WaitForLockWaiters(*watcher, ctx_, 1, [&] { return secondDone.load(); }));
    pause.Release();
    a.join();
    b.join();
    EXPECT_TRUE(finalized.ok()) << finalized.error().Text();
    ASSERT_TRUE(reArmed.has_value()) << reArmed.error().Text();
    EXPECT_FALSE(reArmed->Reopened);
    ASSERT_TRUE(reArmed->Command.has_value());
    EXPECT_EQ(reArmed->Command->Status, "failed");
    EXPECT_EQ(reArmed->Command->Attempts, 1);
    // The command was already "failed", and the finalisation leaves it so even though it asked for
    // "succeeded". Comparing UpdatedAt as well catches a write that stored the same status and
    // attempts again.
    const AgentPlatformTaskCommandPO after = Command();
    EXPECT_EQ(after.Status, "failed");
    EXPECT_EQ(after.Attempts, before.Attempts);
    EXPECT_TRUE(after.UpdatedAt.Equal(before.UpdatedAt));
    EXPECT_EQ(ReadTask("task-1").Status, "canceled");
    EXPECT_EQ(Events("task-1").back().EventType, "task.updated");
  }
}

// Both follow-ups of a cancellation, swept: a fault at any statement, or a backend ended before
// it, leaves the command, the task and the run as they were, and the follow-up run again
// converges.
TEST_F(CancelFollowUpTest, AtomicitySweep) {
  const std::vector<std::string> tables = {
      "agent_platform_tasks",          "agent_platform_runs",
      "agent_platform_conversations",  "agent_platform_native_protocol_bindings",
      "agent_platform_task_commands",  "agent_platform_activities",
      "agent_platform_activity_events"};
  // The fixture's native task with its failed cancel command and the user's cancel request.
  auto requested = [&](const orm::ColumnMap& task, const orm::ColumnMap& run) {
    // The column maps are copied into the returned function, because it runs after this call has
    // ended and references to the arguments would dangle.
    return [&, task, run](const Context&) -> Status {
      testsupport::SeedBoundNativeTask(db_, ctx_, clock_.Now(), "running", clock_.Now(), "{}",
                                       Binding());
      AddFailedCancelCommand();
      CancelRequested();
      NativeStart();
      if (!task.empty()) SetTask(task);
      if (!run.empty()) SetRun(run);
      // The helpers above return void and report trouble only as test failures, so this turns such
      // a failure into the error status that the sweep expects from a setup.
      return HasFailure() ? Errorf("the seed failed") : Ok();
    };
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "RecordAgentPlatformRunTerminalAfterTaskCancel",
          .tables = tables,
          .setup = requested({{"status", "canceled"}}, {}),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                RecordAgentPlatformRunTerminalAfterTaskCancel(Database(s, false), ctx, Terminal()));
          },
      },
      {
          .operation = "ReopenFailedAgentPlatformTaskCancelCommand",
          .tables = tables,
          .setup = requested({}, {{"status", "canceled"}}),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                ReopenFailedAgentPlatformTaskCancelCommand(Database(s, false), ctx, "cancel-1", 1));
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Expect("taskfinalize", rows);
}

}  // namespace
}  // namespace zelnor::database
