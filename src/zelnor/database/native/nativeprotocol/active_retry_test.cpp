/*
 * Runs the life of a pending retry row against a real schema: created undecided, settled once,
 * then read back by the functions that depend on it. A fixture seeds a source task, its members
 * and a retry, and its helpers play the host's part by recording a decision, admitting the attempt
 * and saving the settled payload through the same guarded update as production code. The tests
 * then compare returned receipts, error kinds, dumps of the tables and counts of sent statements.
 * Settling needs an undecided row, so each test seeds its retry before it loads, settles or
 * cancels.
 */
#include "zelnor/database/native/nativeprotocol/active_retry.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/nativedelivery/workflow_run_tables.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/native/nativeprotocol/active_retry_internal.h"
#include "zelnor/database/native/nativeprotocol/preparation_testing.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow.h"
#include "zelnor/nativeprotocol/active_retries.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;

// Adds the workflow run tables and the settling helpers to the retry source fixture. Assertions
// that fail inside a helper end only that helper, so a test goes on after a failed Settle and may
// report follow-on failures.
class ActiveRetryTest : public testsupport::RetrySourceTest {
 protected:
  void SetUp() override {
    RetrySourceTest::SetUp();
    // A fatal failure or skip in the base set-up returns only from that function, so without this
    // check the lines below would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    testsupport::CreateWorkflowRunTables(db_, ctx_);
    // The tests retry both member 0 and member 1 of the source, so the second one is admitted
    // here; the sweep reseeds the task and admits both itself.
    Admit(source_.Refs[1]);
    // Drops the statements of the set-up, so a later count covers only what the test itself sent.
    statements_.Clear();
  }
  Result<NativeProtocolActiveRetry> Load(const NativeProtocolRetryReceipt& r) {
    return LoadNativeProtocolActiveRetry(store_, ctx_, r);
  }
  // The admission of the retry's attempt, as the host's decision flow records it.
  nativeprotocol::Admission AdmitRetry(const SeededRetry& retry) {
    // The decision comes first and the admission after it, in the order of the host's flow. The
    // stored fact approves the member whatever status Settle goes on to write, and the callback
    // adds nothing to the transaction of the decision.
    Status st = nativeprotocol::NewStore(db_).SaveDecisions(
        ctx_, Binding().Scope(), retry.Receipt.RequestID, {{retry.Receipt.Ref, true}},
        [](orm::Session&) -> Status { return Ok(); });
    ZELNOR_EXPECT_OK(st);
    Admit(retry.Receipt.Ref);
    Result<nativeprotocol::Admission> a =
        nativeprotocol::NewStore(db_).ReadAdmission(ctx_, Binding().Scope(), retry.Receipt.Ref);
    ZELNOR_EXPECT_OK(a);
    // After a failed read the caller gets an empty admission instead of a dereferenced error; the
    // expectation above has already marked the test as failed.
    return a.value_or(nativeprotocol::Admission{});
  }
  // Settles the retry's pending row with status, as the host's decision flow does.
  void Settle(const SeededRetry& retry, const std::string& status,
              const std::string& dispatch = "start-1") {
    // Starts from the stored payload, so version, binding, credential, request, member and mode
    // stay as created and only the fields of the outcome change.
    Result<NativeProtocolActiveRetry> row = Load(retry.Receipt);
    ZELNOR_ASSERT_OK(row);
    NativeProtocolActiveRetryPayload p = row->Payload;
    p.Status = status;
    // A canceled payload carries neither a decision nor an admission, while the other settled
    // statuses need both, or the row would read as a conflict afterwards.
    if (status != kNativeRetryCanceled) {
      // Gives false for "rejected" and true for "queued" and "busy", the pairing the decoder
      // accepts.
      p.Decision = status != kNativeRetryRejected;
      p.Admissions = {AdmitRetry(retry)};
      p.DispatchCommandID = dispatch;
    }
    Status st = SaveNativeProtocolActiveRetry(store_, ctx_, row->Row, p);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }
  Result<bool> Unsettled() { return NativeProtocolRetryUnsettled(ctx_, db_, "task-1"); }
  // These identifiers must match the seeded task and thread, since a receipt command that does not
  // belong to the named task is a conflict.
  NativeProtocolRetryOperationContext OperationOf(const SeededRetry& retry) {
    return {"p1", "th-task-1", "task-1", retry.Credential};
  }
};

// Follows one row through creation, a refused second insert, its settlement and a refused second
// settlement, then checks which receipts may have a row at all.
TEST_F(ActiveRetryTest, APendingRowIsCreatedOnceAndSettledOnce) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  EXPECT_EQ(retry.Receipt.RetryCommandID, retry.Credential + ":pending");
  EXPECT_EQ(retry.Receipt.Status, "awaiting_user");
  EXPECT_EQ(retry.Receipt.ApprovalMode, "ask");

  Result<NativeProtocolActiveRetry> row = Load(retry.Receipt);
  ZELNOR_ASSERT_OK(row);
  EXPECT_EQ(row->Row.CommandType, "native_protocol_user_retry_pending");
  EXPECT_EQ(row->Row.Status, "pending");
  EXPECT_EQ(row->Row.IdempotencyKey, row->Row.CommandID);
  EXPECT_EQ(row->Payload.Status, "awaiting_user");
  EXPECT_EQ(row->Payload.Binding, Binding());
  // An undecided row has to leave the key out altogether, because absence is what tells "not
  // decided" from a decision of false.
  EXPECT_EQ(json::Marshal(row->Payload).value_or("").find("\"decision\""), std::string::npos);

  // A second row for the credential fails on the key.
  NativeProtocolRetryReceipt again = retry.Receipt;
  // Works on a copy of the receipt, because creating a row writes the command ID, status and mode
  // back into the receipt it is given.
  EXPECT_FALSE(CreateNativeProtocolActiveRetry(store_, ctx_, Binding(), again, "ask").has_value());

  // Settled once; a second save changes nothing and conflicts.
  Settle(retry, "rejected");
  const std::string before = DumpAll();
  // This payload would be a valid cancellation and row->Row still says "pending" from the earlier
  // load. The conflict therefore comes from the guard on the stored status, which is already
  // "succeeded", not from the values passed in.
  NativeProtocolActiveRetryPayload p = row->Payload;
  p.Status = "canceled";
  EXPECT_TRUE(ErrorOf(SaveNativeProtocolActiveRetry(store_, ctx_, row->Row, p)).Is(ErrConflict));
  EXPECT_EQ(DumpAll(), before);

  // Receipts that are not active, or of another task or run, make no row.
  struct Case {
    const char* name;
    std::function<void(NativeProtocolRetryReceipt&)> change;
  };
  // Each case changes one field of an otherwise good receipt, so a conflict can be put down to
  // that field alone.
  const std::vector<Case> cases = {
      {"terminal", [](auto& r) { r.Route = "terminal"; }},
      {"another task", [](auto& r) { r.TaskID = "task-2"; }},
      {"another run", [](auto& r) { r.RunID = "run-2"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeProtocolRetryReceipt r = retry.Receipt;
    c.change(r);
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(CreateNativeProtocolActiveRetry(store_, ctx_, Binding(), r, "ask"))
                    .Is(ErrConflict));
    // The row for this credential already exists, so an insert would fail too; zero statements
    // shows that the receipt is checked before anything is sent.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// Pairs each row status with payloads that do or do not fit it, first on the decoder alone and
// then through a stored row. A new payload status needs cases here for both row statuses.
TEST_F(ActiveRetryTest, RowsAreReadOnlyWhenStatusAndPayloadAgree) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  Result<NativeProtocolActiveRetry> base = Load(retry.Receipt);
  ZELNOR_ASSERT_OK(base);
  // The decoder works on the row by itself, so the admission can name an execution that has no
  // stored record.
  const nativeprotocol::Admission admitted{retry.Receipt.Ref, "admitted", "e1"};
  struct Case {
    const char* name;
    std::string rowStatus;
    std::function<void(NativeProtocolActiveRetryPayload&)> change;
    bool consistent;
  };
  // Starting from a valid undecided payload, each case makes one combination. For example
  // "canceled" on a "succeeded" row is accepted, but the same payload with Decision false is
  // refused, since a cancellation is not an answer from the user; "rejected" needs both Decision
  // false and an admission.
  const std::vector<Case> cases = {
      {"awaiting", "pending", [](auto&) {}, true},
      {"awaiting with a decision", "pending", [](auto& p) { p.Decision = true; }, false},
      {"queued while pending", "pending", [](auto& p) { p.Status = "queued"; }, false},
      {"canceled", "succeeded", [](auto& p) { p.Status = "canceled"; }, true},
      {"canceled with a decision", "succeeded",
       [](auto& p) {
         p.Status = "canceled";
         p.Decision = false;
       },
       false},
      {"rejected", "succeeded",
       [&](auto& p) {
         p.Status = "rejected";
         p.Decision = false;
         p.Admissions = {admitted};
       },
       true},
      {"rejected without an admission", "succeeded",
       [](auto& p) {
         p.Status = "rejected";
         p.Decision = false;
       },
       false},
      {"queued", "succeeded",
       [&](auto& p) {
         p.Status = "queued";
         p.Decision = true;
         p.Admissions = {admitted};
       },
       true},
      {"busy approved false", "succeeded",
       [&](auto& p) {
         p.Status = "busy";
         p.Decision = false;
         p.Admissions = {admitted};
       },
       false},
      {"awaiting but settled", "succeeded", [](auto&) {}, false},
      {"unknown mode", "pending", [](auto& p) { p.Mode = "never"; }, false},
      {"version 2", "pending", [](auto& p) { p.Version = 2; }, false},
      {"another credential", "pending", [](auto& p) { p.Credential += "x"; }, false},
      {"binding of another task", "pending", [](auto& p) { p.Binding.TaskID = "task-2"; }, false},
      {"no request", "pending", [](auto& p) { p.RequestID = ""; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Row and payload are copied anew for each case, so a change made by one case cannot leak into
    // the next.
    AgentPlatformTaskCommandPO row = base->Row;
    NativeProtocolActiveRetryPayload p = base->Payload;
    c.change(p);
    row.Status = c.rowStatus;
    row.PayloadJSON = orm::Json(*json::Marshal(p));
    Result<NativeProtocolActiveRetryPayload> got = decodeNativeProtocolActiveRetry(row);
    if (c.consistent) {
      ZELNOR_EXPECT_OK(got);
    } else {
      EXPECT_TRUE(ErrorOf(got).Is(ErrConflict));
    }
  }
  // A stored row whose payload says "queued" while pending fails every read.
  NativeProtocolActiveRetryPayload queued = base->Payload;
  // Written straight to the column, since the guarded save would also move the row to "succeeded"
  // and so could not leave this mix of "pending" and "queued" behind.
  queued.Status = "queued";
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformTaskCommandPO>()
                       .Where("command_id = ?", base->Row.CommandID)
                       .UpdateColumns(ctx_, {{"payload_json", orm::Json(*json::Marshal(queued))}}));
  EXPECT_TRUE(ErrorOf(Load(retry.Receipt)).Is(ErrConflict));
  // The unsettled check must fail here and not answer false, or a damaged row would let its caller
  // treat the retry as finished.
  EXPECT_TRUE(ErrorOf(Unsettled()).Is(ErrConflict));
}

// Checks which source decides the approval mode: the task's own policy, the thread's session mode
// or the default.
TEST_F(ActiveRetryTest, TheModeOfTheThread) {
  struct Case {
    const char* name;
    std::optional<std::string> row;
    int16_t version;
    std::string policy;
    std::string want;
  };
  // With the thread at "ask" and the task policy at "auto", version 2 gives "auto" but version 1
  // gives "ask", because the policy counts only from experience version 2 on. A policy of
  // "inherit" leaves the choice to the thread, and a thread without a row means "ask".
  const std::vector<Case> cases = {
      {"no row", std::nullopt, 2, "inherit", "ask"},
      {"ask", "ask", 2, "inherit", "ask"},
      {"auto", "auto", 2, "inherit", "auto"},
      {"task policy auto", "ask", 2, "auto", "auto"},
      {"task policy auto of version 1", "ask", 1, "auto", "ask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "DELETE FROM agent_platform_generation_approval_session_modes"));
    if (c.row) SetMode(*c.row);
    SetTask({{"experience_version", c.version}, {"generation_approval_policy", c.policy}});
    Result<std::string> mode = NativeProtocolRetryMode(store_, ctx_, Binding());
    ZELNOR_ASSERT_OK(mode);
    EXPECT_EQ(*mode, c.want);
  }
  nativeprotocol::NativeProtocolBinding other = Binding();
  // The seeded task belongs to user 42, so this binding names the right task with the wrong owner.
  other.UserID = 43;
  EXPECT_TRUE(ErrorOf(NativeProtocolRetryMode(store_, ctx_, other)).Is(ErrConflict));
}

// Puts an undecided and a settled retry of the same task side by side, to show that a stop touches
// the first and leaves the second as it was.
TEST_F(ActiveRetryTest, AnExportStopCancelsUndecidedRetriesOnly) {
  const SeededRetry waiting =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive), "op-a");
  // Uses another member and another operation name than the first retry, so that each has a
  // credential, and with it a pending row, of its own.
  const SeededRetry decided =
      SeedRetry(source_, members_, "op-source", 1, std::string(kNativeRetryRouteActive), "op-b");
  Settle(decided, "rejected");
  Result<NativeProtocolActiveRetry> settledBefore = Load(decided.Receipt);
  ZELNOR_ASSERT_OK(settledBefore);
  Result<bool> pending = nativeprotocol::NativeProtocolRetryDecisionPending(ctx_, db_, "task-1");
  // The fallback is the opposite of the expected value, here and in the similar checks below, so
  // an error fails the test and cannot pass for the right answer.
  EXPECT_EQ(pending.value_or(false), true);

  // The cancellation writes a decision fact and then settles the row, so it runs in a transaction
  // that keeps the two together.
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) {
    return CancelNativeProtocolRetryOperations(ctx_, tx, "task-1");
  });
  ZELNOR_ASSERT_OK(st);
  Result<NativeProtocolActiveRetry> canceled = Load(waiting.Receipt);
  ZELNOR_ASSERT_OK(canceled);
  EXPECT_EQ(canceled->Row.Status, "succeeded");
  EXPECT_EQ(canceled->Payload.Status, "canceled");
  Result<std::vector<nativeprotocol::Decision>> decisions =
      nativeprotocol::NewStore(db_).ReadRequestDecisions(ctx_, Binding().Scope(),
                                                         waiting.Request.Request.ID);
  ZELNOR_ASSERT_OK(decisions);
  // The stop leaves exactly one fact for the retry's request, and it is a rejection, so the member
  // cannot stay open to a later approval.
  ASSERT_EQ(decisions->size(), 1u);
  EXPECT_FALSE(decisions->front().Approved);
  Result<NativeProtocolActiveRetry> settledAfter = Load(decided.Receipt);
  ZELNOR_ASSERT_OK(settledAfter);
  // Compares the stored text and not the decoded fields, so even a rewrite that only reordered or
  // reformatted the payload would show.
  EXPECT_EQ(settledAfter->Row.PayloadJSON.text, settledBefore->Row.PayloadJSON.text);
  EXPECT_EQ(nativeprotocol::NativeProtocolRetryDecisionPending(ctx_, db_, "task-1").value_or(true),
            false);
  EXPECT_EQ(Unsettled().value_or(true), false);
}

// Walks a queued retry through its start command, node run, workflow run and jobs in the order in
// which the check consults them.
TEST_F(ActiveRetryTest, AQueuedRetryStaysUnsettledUntilItsWorkflowEnds) {
  // No retries: settled.
  EXPECT_EQ(Unsettled().value_or(true), false);
  EXPECT_EQ(NativeProtocolResumeUnsettled(ctx_, db_, "task-1").value_or(true), false);

  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  EXPECT_EQ(Unsettled().value_or(false), true);  // undecided
  Settle(retry, "queued");
  // The start command is missing: its read error.
  EXPECT_TRUE(ErrorOf(Unsettled()).Is(orm::ErrRecordNotFound));
  SeedStartCommand("start-1", "pending");
  // No node run exists yet and still the answer is true and not a read error: a start command that
  // has not succeeded settles the question before the node run is looked up.
  EXPECT_EQ(Unsettled().value_or(false), true);
  SeedStartCommand("start-1", "succeeded");
  EXPECT_TRUE(ErrorOf(Unsettled()).Is(orm::ErrRecordNotFound));  // no node run yet

  Result<NativeProtocolActiveRetry> row = Load(retry.Receipt);
  ZELNOR_ASSERT_OK(row);
  // The node run ID is derived from the execution ID of the admission, so the rows seeded below
  // must use the same function or the check would not find them.
  const std::string nodeRun = NativeMemberNodeRunID(row->Payload.Admissions.front().ExecutionID);
  struct Step {
    const char* name;
    std::string node, run, job;
    bool unsettled;
  };
  // All three levels must have ended. In the third step node and run are "completed" but the job
  // is "running", so the retry is still unsettled; in the last step "failed",
  // "completed_with_failures" and "failed" count as ended just as success does.
  const std::vector<Step> steps = {
      {"running", "running", "running", "running", true},
      {"node done, run running", "completed", "running", "completed", true},
      {"both done, a job running", "completed", "completed", "running", true},
      {"both done, jobs settled", "completed", "completed", "canceled", false},
      {"failed with failures", "failed", "completed_with_failures", "failed", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The same IDs are seeded in every step, so each step gives one workflow a new state and does
    // not add another beside it.
    testsupport::SeedWorkflowRun(db_, ctx_, "wr-1", "task-1", "run-1", s.run);
    testsupport::SeedNodeRun(db_, ctx_, nodeRun, "wr-1", retry.Receipt.NodeID, s.node);
    testsupport::SeedJob(db_, ctx_, "job-1", nodeRun, s.job);
    Result<bool> got = Unsettled();
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(*got, s.unsettled);
  }
  // The overlay carries the live state and the workflow.
  Result<NativeProtocolRetryReceipt> read =
      WithNativeProtocolRetryOperation(store_, ctx_, Route(), 42, OperationOf(retry), nullptr);
  ZELNOR_ASSERT_OK(read);
  EXPECT_EQ(read->Status, "queued");
  EXPECT_EQ(read->Approved, std::optional<bool>(true));
  EXPECT_EQ(read->Admission, "admitted");
  EXPECT_EQ(read->NodeRunID, nodeRun);
  // The workflow run is found through the node run of the admission, as the settled payload names
  // only the start command.
  EXPECT_EQ(read->WorkflowRunIDs, std::vector<std::string>{"wr-1"});
  EXPECT_FALSE(read->Idempotent);
}

// A queued payload without a start command passes the decoder, as the "queued" case of the table
// above shows. The conflict must therefore come from the unsettled check, which cannot follow the
// workflow without that ID.
TEST_F(ActiveRetryTest, AQueuedRowWithoutItsAdmittedWorkflowConflicts) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  Settle(retry, "queued", "");
  EXPECT_TRUE(ErrorOf(Unsettled()).Is(ErrConflict));
}

// Covers an operation that succeeds, one that fails, calls refused before or after the first
// statement, and a binding that no longer matches.
TEST_F(ActiveRetryTest, OperationsOnARetry) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  int calls = 0;
  Result<NativeProtocolRetryReceipt> got =
      WithNativeProtocolRetryOperation(store_, ctx_, Route(), 42, OperationOf(retry),
                                       [&](orm::Session&, const NativeProtocolRetrySource& source,
                                           const NativeProtocolRetryReceipt& receipt) -> Status {
                                         ++calls;
                                         EXPECT_EQ(source.Task.TaskID, "task-1");
                                         EXPECT_EQ(receipt.OperationCredential, retry.Credential);
                                         return Ok();
                                       });
  ZELNOR_ASSERT_OK(got);
  // The operation has effects of its own, so it must run exactly once for each call.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got->Status, "awaiting_user");

  // The operation's failure rolls back what it wrote.
  const std::string before = DumpAll();
  EXPECT_EQ(ErrorOf(WithNativeProtocolRetryOperation(
                        store_, ctx_, Route(), 42, OperationOf(retry),
                        [&](orm::Session& tx, const NativeProtocolRetrySource&,
                            const NativeProtocolRetryReceipt&) -> Status {
                          // Changes every task row, so any part of the write that outlived the
                          // rollback would show in the dump.
                          Result<int64_t> n = tx.Exec(
                              ctx_, "UPDATE agent_platform_tasks SET revision = revision + 1");
                          if (!n) return Fail(n.error());
                          // The caller must get this error with its text unchanged, not a wrapped
                          // or generic one.
                          return Errorf("host refused");
                        }))
                .Text(),
            "host refused");
  EXPECT_EQ(DumpAll(), before);

  NativeProtocolRetryOperationContext otherTask = OperationOf(retry);
  otherTask.TaskID = "task-2";
  NativeProtocolRetryOperationContext blank = OperationOf(retry);
  // A single space is not empty, so this case tests the white space rule and not the check for an
  // empty field.
  blank.ThreadID = " ";
  NativeProtocolRetryOperationContext padded = OperationOf(retry);
  padded.OperationCredential += " ";
  struct Case {
    const char* name;
    int64_t actor;
    NativeProtocolRetryOperationContext op;
    Error want;
    bool unsent;
  };
  // The flag unsent marks input refused by its form alone, before any statement. Wrong actors and
  // tasks are found only by comparing with the stored receipt, so statements are allowed there. An
  // unknown credential keeps the not-found error of the read and does not become a conflict.
  const std::vector<Case> cases = {
      {"blank thread", 42, blank, ErrInvalid, true},
      {"padded credential", 42, padded, ErrInvalid, true},
      {"no actor", 0, OperationOf(retry), ErrInvalid, true},
      {"another actor", 43, OperationOf(retry), ErrConflict, false},
      {"another task", 42, otherTask, ErrConflict, false},
      {"unknown credential",
       42,
       {"p1", "th-task-1", "task-1", "native_retry_x"},
       orm::ErrRecordNotFound,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Error err =
        ErrorOf(WithNativeProtocolRetryOperation(store_, ctx_, Route(), c.actor, c.op, nullptr));
    EXPECT_TRUE(err.Is(c.want)) << (err ? err.Text() : "no error");
    if (c.unsent) {
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }

  // A binding changed since the retry was filed.
  nativeprotocol::NativeProtocolBinding moved = Binding();
  // The live task stays as it is and the stored payload gets a binding with one more tool, which
  // gives the same mismatch as a task that changed after filing. The task ID is untouched, so the
  // row still belongs to this retry.
  moved.AllowedTools["another_tool"] = "call";
  ZELNOR_ASSERT_OK(
      db_.Model<AgentPlatformTaskCommandPO>()
          .Where("command_id = ?", retry.Receipt.RetryCommandID)
          .UpdateColumns(ctx_, {{"payload_json",
                                 orm::Json(R"({"version":1,"binding":)" + *json::Marshal(moved) +
                                           R"(,"credential":")" + retry.Credential +
                                           R"(","request_id":")" + retry.Receipt.RequestID +
                                           R"(","member":)" + *json::Marshal(retry.Receipt.Ref) +
                                           R"(,"mode":"ask","status":"awaiting_user"})")}}));
  EXPECT_TRUE(ErrorOf(WithNativeProtocolRetryOperation(store_, ctx_, Route(), 42,
                                                       OperationOf(retry), nullptr))
                  .Is(ErrConflict));
}

// Two sessions settle the row from the same earlier snapshot, both believing it to be pending. The
// status guard in the update lets the first through and leaves the second with no row to change.
TEST_F(ActiveRetryTest, TwoSettlementsOfOneRowHaveOneWinner) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  Result<NativeProtocolActiveRetry> row = Load(retry.Receipt);
  ZELNOR_ASSERT_OK(row);
  // Sized before the threads start, so each writes only its own element and the vector is never
  // resized while they run.
  std::vector<Error> errors(2);
  testsupport::RunAtOnce(2, [&](int i) {
    // Each thread needs its own session to make the updates compete. A failed open is stored as an
    // error too and would fail the conflict check below, even if the other thread won.
    Result<orm::Session> s = OpenSession();
    if (!s) {
      errors[i] = s.error();
      return;
    }
    NativeProtocolActiveRetryPayload p = row->Payload;
    p.Status = "canceled";
    errors[i] = ErrorOf(SaveNativeProtocolActiveRetry(Database(*s, false), ctx_, row->Row, p));
  });
  // An empty Error converts to false and means success, so each empty slot counts as one win.
  const int wins = (errors[0] ? 0 : 1) + (errors[1] ? 0 : 1);
  EXPECT_EQ(wins, 1);
  for (const Error& e : errors) {
    if (e) {
      EXPECT_TRUE(e.Is(ErrConflict)) << e.Text();
    }
  }
}

// Covers reads, the locking operation and the cancellation, because each has to notice a finished
// context before it sends its first statement.
TEST_F(ActiveRetryTest, ACancelledContextSendsNoStatement) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  ExpectUnsentWhenCancelled({
      {"mode",
       [&](const Context& done) {
         return ErrorOf(NativeProtocolRetryMode(store_, done, Binding()));
       }},
      {"load",
       [&](const Context& done) {
         return ErrorOf(LoadNativeProtocolActiveRetry(store_, done, retry.Receipt));
       }},
      {"operation",
       [&](const Context& done) {
         return ErrorOf(WithNativeProtocolRetryOperation(store_, done, Route(), 42,
                                                         OperationOf(retry), nullptr));
       }},
      {"cancel",
       [&](const Context& done) {
         return ErrorOf(CancelNativeProtocolRetryOperations(done, db_, "task-1"));
       }},
      {"unsettled",
       [&](const Context& done) {
         return ErrorOf(NativeProtocolResumeUnsettled(done, db_, "task-1"));
       }},
  });
}

// The export stop's cancellation of undecided retries (a decision fact, then the row settled) and
// an operation on a retry that settles it under the task, its root run and the pending row: a
// fault at any statement, or a backend ended before it, leaves the retry undecided.
TEST_F(ActiveRetryTest, AtomicitySweep) {
  // Declared outside the lambdas because each set-up files a new retry, and the operation must use
  // the credential of the latest one.
  SeededRetry retry;
  auto seeded = [&](const Context&) -> Status {
    if (Status st = ReseedTask(true); !st) return Fail(st.error());
    // The reseeded task no longer matches the source that the fixture registered, so source and
    // admissions are built again before the retry is filed on them.
    source_ = Register("op-source", members_);
    Admit(source_.Refs[0]);
    Admit(source_.Refs[1]);
    retry = SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
    // The seeding helpers report through test expectations, not return values; this turns their
    // failures into a status so that the sweep does not run on a broken seed. It also sees any
    // earlier failure of the test.
    return HasFailure() ? Errorf("the retry's seed failed") : Ok();
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CancelNativeProtocolRetryOperations",
          .tables = SweptTables(),
          .setup = seeded,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return s.Transaction(ctx, [&](orm::Session& tx) {
              return CancelNativeProtocolRetryOperations(ctx, tx, "task-1");
            });
          },
      },
      {
          .operation = "WithNativeProtocolRetryOperation",
          .tables = SweptTables(),
          .setup = seeded,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(WithNativeProtocolRetryOperation(
                Database(s, false), ctx, Route(), 42, OperationOf(retry),
                [&](orm::Session& tx, const NativeProtocolRetrySource&,
                    const NativeProtocolRetryReceipt& receipt) -> Status {
                  // Load and save go through the transaction passed in, so the settlement commits
                  // or rolls back together with the operation and under the locks it already
                  // holds.
                  const Database txdb(tx, false);
                  Result<NativeProtocolActiveRetry> row =
                      LoadNativeProtocolActiveRetry(txdb, ctx, receipt);
                  if (!row) return Fail(row.error());
                  NativeProtocolActiveRetryPayload p = row->Payload;
                  // Canceled is the one settled status that needs no decision or admission, so the
                  // operation can settle the row without recording other facts first.
                  p.Status = std::string(kNativeRetryCanceled);
                  return SaveNativeProtocolActiveRetry(txdb, ctx, row->Row, p);
                }));
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("nativeprotocol active retries", rows);
}

}  // namespace
}  // namespace zelnor::database
