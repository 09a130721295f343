// The ends of a waiting approval batch's run: settling, failing and cancelling, their guards,
// texts, closing of the batch and the activities, and the events they write (on PostgreSQL).

#include "zelnor/database/native/generationbatches/approval_ends.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationbatches/approval_claims.h"
#include "zelnor/database/native/generationbatches/approval_ends_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::kApprovalEndAt;
using testsupport::kApprovalEndAtMicros;
using testsupport::kApprovalEndTables;
using testsupport::NewDecision;

// Text of a failed guard. Errors are compared by whole text, so cases with a more specific reason
// append it after a colon, and a bare kConflict means no further detail may follow.
// FailAndCancelRefusals also uses it to decide when the sentinel is checked.
constexpr const char* kConflict = "agent platform generation approval conflict";

class ApprovalEndsTest : public testsupport::ApprovalEndTest {};

// Settling: each case arranges a task and settles once or more; the last call's outcome is
// checked, and every call before it must succeed.
TEST_F(ApprovalEndsTest, SettleCases) {
  // The arrangement returns the calls instead of making them, so the loop can take its snapshot
  // between the second to last call and the last. It must return at least one call, since the loop
  // takes calls.back() unconditionally.
  struct Case {
    const char* name;
    // Arranges and returns the settle calls to make, in order.
    std::function<std::vector<SettleAgentPlatformGenerationApprovalBatchRunInput>(
        ApprovalEndsTest&)>
        arrange;
    std::string wantError;   // empty: success
    // Read only when wantError is empty; a refused call is held to unchanged tables in any case.
    bool lastWrites = true;  // whether the last call changes the run
  };
  // The lambdas take the test object from the captured this and leave their parameter unnamed.
  // Every case starts from reset tables, so updates without a WHERE clause reach only the rows the
  // case itself arranged.
  const Case cases[] = {
      {"while the batch waits",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto o = t.Waiting({"a"});
         return std::vector{SettleInput(o.Batch->BatchID)};
       },
       ""},
      {"again with the keys reordered and numbers as jsonb renders them",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto o = t.Waiting({"a"});
         auto again = SettleInput(o.Batch->BatchID);
         // Third call of three: the first settles, the second repeats it literally, and this one
         // has the same JSON value in another member order. A comparison of the payload's text
         // would refuse it.
         again.RunTerminalPayloadJSON = R"({"z":0,"n":100,"answer":"done"})";
         return std::vector{SettleInput(o.Batch->BatchID), SettleInput(o.Batch->BatchID), again};
       },
       "", false},
      {"again with another cursor",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto o = t.Waiting({"a"});
         auto again = SettleInput(o.Batch->BatchID);
         // The stored cursor is sse-9. A completed run does not move on to a later cursor: any
         // other non-blank value is a conflict.
         again.PlatformSSEID = "sse-10";
         return std::vector{SettleInput(o.Batch->BatchID), again};
       },
       std::string(kConflict) + ": approval batch run terminal cursor differs"},
      {"again with a payload that differs",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto o = t.Waiting({"a"});
         auto again = SettleInput(o.Batch->BatchID);
         // Only n is changed, 101 where the accepted repeat above has 100, so a single differing
         // number is enough for a conflict.
         again.RunTerminalPayloadJSON = R"({"answer":"done","n":101,"z":0})";
         return std::vector{SettleInput(o.Batch->BatchID), again};
       },
       std::string(kConflict) + ": approval batch run terminal payload differs"},
      {"again with a payload that is not JSON",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto o = t.Waiting({"a"});
         auto again = SettleInput(o.Batch->BatchID);
         // Text that does not parse equals no stored value, so the caller gets the ordinary
         // payload conflict and not a parse or database error.
         again.RunTerminalPayloadJSON = "{";
         return std::vector{SettleInput(o.Batch->BatchID), again};
       },
       std::string(kConflict) + ": approval batch run terminal payload differs"},
      {"again with neither cursor nor payload",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto o = t.Waiting({"a"});
         auto again = SettleInput(o.Batch->BatchID);
         // A cursor of spaces counts as absent, like the empty payload. What is absent is not
         // compared, and the stored sse-9 must survive, which the check of LastPlatformSSEID after
         // the call confirms.
         again.PlatformSSEID = "  ";
         again.RunTerminalPayloadJSON.clear();
         return std::vector{SettleInput(o.Batch->BatchID), again};
       },
       "", false},
      {"with the batch id after approval",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto o = t.Waiting({"a"});
         // Approving every member ends the wait, so a caller that still names the batch holds an
         // outdated view of the task and is refused.
         EXPECT_TRUE(t.Decide(NewDecision("t1", o.Batch->BatchID, "d", "all", 1, o.Members)));
         return std::vector{SettleInput(o.Batch->BatchID)};
       },
       kConflict},
      {"without a batch id after approval",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto o = t.Waiting({"a"});
         EXPECT_TRUE(t.Decide(NewDecision("t1", o.Batch->BatchID, "d", "all", 1, o.Members)));
         // The same state as in the case before, but the empty batch id now says correctly that
         // the task no longer waits; the approved batch is what permits the settle.
         return std::vector{SettleInput("")};
       },
       ""},
      {"without a batch id while the batch waits",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         // An empty batch id claims that the task has stopped waiting. While the batch does wait
         // that claim is false, so the run must not complete.
         t.Waiting({"a"});
         return std::vector{SettleInput("")};
       },
       kConflict},
      {"no approved batch, a workflow result run",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.AddTask("t1");
         // No batch exists here, so the run reason alone permits settling. The next case leaves
         // this update out and expects a conflict, which shows that the reason is what counts.
         t.Exec("UPDATE agent_platform_runs SET run_reason = 'workflow_result'");
         return std::vector{SettleInput("")};
       },
       ""},
      {"no approved batch, another run reason",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.AddTask("t1");
         return std::vector{SettleInput("")};
       },
       kConflict},
      {"a failed run",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.AddTask("t1");
         // The reason is set to workflow_result as well, so the lack of an approved batch cannot
         // be the cause of the refusal and the status is what the error has to name.
         t.Exec("UPDATE agent_platform_runs SET status = 'failed', run_reason = 'workflow_result'");
         return std::vector{SettleInput("")};
       },
       std::string(kConflict) + ": approval batch run has status failed"},
      {"a cancel request",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto o = t.Waiting({"a"});
         // Apart from this request the arrangement is that of the first, successful case: once a
         // cancel is requested, the run's normal completion is no longer accepted.
         t.RequestCancel();
         return std::vector{SettleInput(o.Batch->BatchID)};
       },
       kConflict},
      {"a run that is not the task's current run",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto o = t.Waiting({"a"});
         // The input still names the task's earlier run, which exists and belongs to the task;
         // being the current run is a separate condition.
         t.Exec("UPDATE agent_platform_tasks SET current_run_id = 'run-2'");
         return std::vector{SettleInput(o.Batch->BatchID)};
       },
       kConflict},
      {"a batch whose activity moved on",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto o = t.Waiting({"a"});
         // The approval activity and its batch advance together, so an activity at revision 9 no
         // longer belongs to the batch as stored and the settle is refused.
         t.Exec("UPDATE agent_platform_activities SET revision = 9");
         return std::vector{SettleInput(o.Batch->BatchID)};
       },
       kConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTables();
    // Commands are emptied separately from ResetTables, so that one left by a case with a cancel
    // request cannot meet the next case.
    Exec("TRUNCATE agent_platform_task_commands");
    std::vector<SettleAgentPlatformGenerationApprovalBatchRunInput> calls = c.arrange(*this);
    // Writing i + 1 < size, not i < size - 1, keeps the unsigned arithmetic from wrapping. With
    // one call the loop does not run; with three it makes the first two.
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
      auto r = Settle(calls[i]);
      ZELNOR_ASSERT_OK(r);
    }
    const AgentPlatformTaskPO taskBefore = ReadTask("t1");
    // Taken after the preparatory calls, so it already contains the first settle of a repeat case
    // and the comparison below concerns the last call alone.
    const std::string before = DumpTables(kApprovalEndTables);
    const size_t events = Events("t1").size();
    auto r = Settle(calls.back());
    // Checked before the outcome is looked at, because it holds for success and refusal alike:
    // settling changes neither the task's revision or status nor its events.
    EXPECT_EQ(ReadTask("t1").Revision, taskBefore.Revision);
    EXPECT_EQ(ReadTask("t1").Status, taskBefore.Status);
    EXPECT_EQ(Events("t1").size(), events);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.wantError);
      EXPECT_TRUE(r.error().Is(ErrAgentPlatformGenerationApprovalConflict));
      // A refusal must leave every dumped table as it was, the run included, and not just return
      // an error.
      EXPECT_EQ(DumpTables(kApprovalEndTables), before);
      continue;
    }
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->Status, "completed");
    EXPECT_EQ(r->LastPlatformSSEID, "sse-9");
    AgentPlatformRunPO stored = ReadRun("run-t1");
    EXPECT_EQ(stored.Status, "completed");
    // The assertion guards the dereference on the next line. A failed ASSERT returns from the test
    // body, so the cases after it are not run.
    ASSERT_TRUE(stored.FinishedAt.has_value());
    // PostgreSQL timestamps hold microseconds, so times read back are compared with the constant
    // in that precision.
    EXPECT_EQ(*stored.FinishedAt, kApprovalEndAtMicros);
    if (!c.lastWrites) {
      EXPECT_EQ(DumpTables(kApprovalEndTables), before);
    }
  }
}

// Blank ids are refused before any statement is sent. Missing rows come back as the ORM's own
// error, unlike failing and cancelling, which turn them into the family's not-found error.
TEST_F(ApprovalEndsTest, SettleRefusesAndPassesMissingRowsOn) {
  // The first element spells out its type because the list's element type is deduced from it; the
  // bare braces after it then convert to that pair.
  for (auto [task, run] : {std::pair{"", "run-t1"}, {"  ", "run-t1"}, {"t1", ""}, {"t1", " "}}) {
    SettleAgentPlatformGenerationApprovalBatchRunInput in = SettleInput("");
    in.TaskID = task;
    in.RunID = run;
    // Cleared for each pair, so the count below covers this one call.
    statements_.Clear();
    auto r = Settle(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "settle generation approval batch run: task and run are required");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  auto o = Waiting({"a"});
  struct Case {
    const char* name;
    SettleAgentPlatformGenerationApprovalBatchRunInput in;
  };
  // Each case makes one id unknown and keeps the row lookups before it valid: the lookup goes
  // task, run, batch. The array is not const because the run case is finished by index below, so
  // reordering the entries would alter the wrong case.
  Case cases[] = {{"task", SettleInput(o.Batch->BatchID, "t9")},
                  {"run", SettleInput(o.Batch->BatchID)},
                  {"batch", SettleInput("approval_batch_none")}};
  cases[1].in.RunID = "run-none";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Settle(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
    // The two not-found errors must stay distinct: a caller that tests for the approval sentinel
    // does not recognise a missing row from settling.
    EXPECT_FALSE(r.error().Is(ErrAgentPlatformGenerationApprovalNotFound));
  }
}

// One approved and two pending members, narration around the approval activity: the failure
// closes the batch, fails what runs, relabels undetermined narration and writes m + 1 events.
TEST_F(ApprovalEndsTest, FailClosesTheWaitingBatch) {
  auto o = Waiting({"a", "b", "c"});  // the approval activity is activity 6
  // Approving one of three members keeps the batch waiting and raises its revision from 1 to 2,
  // which is why the closing below is expected to write 3.
  ASSERT_TRUE(Decide(NewDecision("t1", o.Batch->BatchID, "d-a", "member", 1, {o.Members[0]})));
  // The activities cover the rules one by one: ended and not text (unchanged), ended text without
  // a purpose (relabelled), text with a settled purpose (unchanged), running text (ended and
  // relabelled), a running tool (ended), and a running tool of another task (unchanged).
  AddActivity("act-reasoning", 2, "reasoning", "succeeded", "");
  AddActivity("act-old-text", 3, "assistant_text", "succeeded", "");
  AddActivity("act-final-text", 4, "assistant_text", "succeeded", "final");
  AddActivity("act-narration", 8, "assistant_text", "running", "undetermined");
  AddActivity("act-tool", 9, "tool_call", "running", "");
  AddActivity("act-other-task", 1, "tool_call", "running", "", "t2");
  // NextEventSeq holds the last number handed out: the first new event gets this value + 1. With 4
  // stored here, the five events below would be numbered 5 to 9 and the counter would end at 9.
  const int64_t eventsBefore = ReadTask("t1").NextEventSeq;
  const int64_t revisionBefore = ReadTask("t1").Revision;

  auto r = FailRun(FailInput());
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Task.Status, "failed");
  EXPECT_EQ(r->Task.ActiveApprovalBatchID, "");
  // One step for the whole failure, however many activities and members change with it.
  EXPECT_EQ(r->Task.Revision, revisionBefore + 1);
  EXPECT_EQ(r->Task.ErrorCode, "generation_failed");
  EXPECT_EQ(r->Task.SafeErrorMessage, "The generation could not start.");
  EXPECT_EQ(r->Run.Status, "failed");
  EXPECT_EQ(r->Run.LastPlatformSSEID, "sse-7");
  EXPECT_EQ(r->Run.ErrorCode, "generation_failed");
  EXPECT_EQ(r->Run.ErrorMessage, "The generation could not start.");
  EXPECT_EQ(r->Batch.Status, "canceled");
  // Batch and approval activity end on the same revision, 2 + 1 = 3.
  EXPECT_EQ(r->Batch.Revision, 3);
  EXPECT_EQ(r->Activity.Status, "canceled");
  EXPECT_EQ(r->Activity.Revision, 3);
  EXPECT_EQ(r->Activity.EndedAt, kApprovalEndAtMicros);
  ASSERT_EQ(r->Members.size(), 3u);
  EXPECT_EQ(r->Members[0].Status, "approved");
  EXPECT_EQ(r->Members[1].Status, "canceled");
  EXPECT_EQ(r->Members[2].Status, "canceled");
  EXPECT_EQ(r->Members[1].CanceledAt, kApprovalEndAtMicros);

  // Read again from the database, since the result could carry values that were not stored.
  AgentPlatformTaskPO task = ReadTask("t1");
  EXPECT_EQ(task.Status, "failed");
  EXPECT_EQ(task.FinishedAt, kApprovalEndAtMicros);
  AgentPlatformRunPO run = ReadRun("run-t1");
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.FinishedAt, kApprovalEndAtMicros);
  std::vector<AgentPlatformGenerationApprovalPO> members = Approvals("t1");
  EXPECT_EQ(members[0].Status, "approved");
  // Revision 2 comes from the approval itself; the failure leaves this row alone. The pending
  // member below reaches 2 through its cancellation, from 1.
  EXPECT_EQ(members[0].Revision, 2);
  EXPECT_EQ(members[1].Status, "canceled");
  EXPECT_EQ(members[1].Revision, 2);

  // Revision 1 stands for an untouched row and 2 for one change. Running narration meets both
  // rules, ending and relabelling, and still moves by one.
  struct Want {
    const char* id;
    const char* status;
    const char* purpose;
    int64_t revision;
    bool sealed;
  };
  const Want wants[] = {
      {"act-reasoning", "succeeded", "", 1, false},
      {"act-old-text", "succeeded", "progress", 2, false},
      {"act-final-text", "succeeded", "final", 1, false},
      {"act-narration", "failed", "progress", 2, true},
      {"act-tool", "failed", "", 2, true},
      {"act-other-task", "running", "", 1, false},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    AgentPlatformActivityPO a = ReadActivity(w.id);
    EXPECT_EQ(a.Status, w.status);
    EXPECT_EQ(a.TextPurpose, w.purpose);
    EXPECT_EQ(a.Revision, w.revision);
    // The seal goes only to activities that were running; relabelling old text does not seal it.
    EXPECT_EQ(a.ContentSealedAt.has_value(), w.sealed);
    if (std::string(w.status) == "failed") {
      EXPECT_EQ(a.SafeErrorCode, "generation_failed");
      EXPECT_EQ(a.EndedAt, kApprovalEndAtMicros);
    }
  }

  // Events: the changed activities in timeline order (3, 6, 8, 9), then the task; numbered on
  // from the task's counter without gaps.
  const std::string key = "generation_approval_batch_run_error:run-t1";
  // The empty id marks the task's own event, which has no activity. The unchanged reasoning and
  // final text have no entry, and the size check below would catch an extra event.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"act-old-text", key + ":activity:act-old-text"},
      {o.Activity->ActivityID, key + ":activity:" + o.Activity->ActivityID},
      {"act-narration", key + ":activity:act-narration"},
      {"act-tool", key + ":activity:act-tool"},
      {"", key + ":task"}};
  ASSERT_EQ(r->Events.size(), want.size());
  std::vector<AgentPlatformActivityEventPO> stored = Events("t1");
  ASSERT_EQ(stored.size(), static_cast<size_t>(eventsBefore) + want.size());
  // Runs over the task's whole history, not just the new events, so a gap or a duplicate at the
  // join between old and new numbers is found too.
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i].TaskEventSeq, int64_t(i + 1));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].second);
    const AgentPlatformActivityEventPO& ev = r->Events[i];
    EXPECT_EQ(ev.TaskEventSeq, eventsBefore + int64_t(i) + 1);
    EXPECT_EQ(ev.ActivityID, want[i].first);
    EXPECT_EQ(ev.SourceEventID, want[i].second);
    EXPECT_EQ(ev.SourceEngine, "gateway");
    EXPECT_EQ(ev.RunID, "run-t1");
    EXPECT_EQ(ev.CreatedAt, kApprovalEndAtMicros);
    EXPECT_EQ(ev.EventType, want[i].first.empty() ? "task.updated" : "activity.snapshot");
  }
  // The builders saw the task in its final status; the task's payload names its own number.
  EXPECT_EQ(r->Events.back().SafePayloadJSON.text,
            "{\"task\":\"failed\",\"rev\":" + std::to_string(revisionBefore + 1) +
                ",\"next\":" + std::to_string(eventsBefore + 5) + "}");
  // Four activity events and one task event: eventsBefore + 5. Both counters rest on the last
  // number used.
  EXPECT_EQ(task.NextEventSeq, eventsBefore + 5);
  EXPECT_EQ(task.LastEventSeq, eventsBefore + 5);
}

// Failing and cancelling: guards, inputs and missing rows; nothing is written on a refusal.
TEST_F(ApprovalEndsTest, FailAndCancelRefusals) {
  using FailIn = FailWaitingAgentPlatformGenerationApprovalBatchRunInput;
  // The flag cancel selects which fields are read: failInput for failing, requestID and claim for
  // cancelling. Initialisation is by position and want comes last, so failing cases must still
  // spell out the two cancel fields although nothing uses them.
  struct Case {
    const char* name;
    std::function<void(ApprovalEndsTest&)> arrange;  // after a waiting batch of a, b
    bool cancel;                                     // else fail
    std::function<void(FailIn&)> failInput;
    std::string requestID = "cr-1";
    AgentPlatformTaskCommandClaim claim = CancelClaim();
    std::string want;  // the error's text
  };
  const std::string invalidFail = "fail waiting generation approval batch run: invalid input";
  const std::string invalidCancel = "cancel waiting generation approval batch: invalid input";
  const std::string notFound = "agent platform generation approval not found";
  // Looks the batch up because an arrangement is not handed the one the loop created. After the
  // settle the run is completed and can no longer fail, although its batch still waits.
  auto settle = [this](ApprovalEndsTest&) {
    auto& t = *this;
    auto batch = GetActiveAgentPlatformGenerationApprovalBatch(t.store_, t.ctx_, "t1");
    auto r = t.Settle(SettleInput((*batch)->BatchID));
    ZELNOR_EXPECT_OK(r);
  };
  const Case cases[] = {
      {"fail after settle", settle, false, nullptr, "cr-1", CancelClaim(), kConflict},
      {"fail with a cancel request",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.RequestCancel();
       },
       false, nullptr, "cr-1", CancelClaim(), kConflict},
      {"fail a run that is not the task's",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         // The second task brings a run that exists but belongs to t2. For failing, a run outside
         // the task counts as missing, hence not-found and not a conflict.
         t.AddTask("t2");
       },
       false, [](FailIn& in) { in.RunID = "run-t2"; }, "cr-1", CancelClaim(), notFound},
      {"fail another run's batch",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         // The same change is made for cancelling further down, with a different answer: failing
         // reports the batch as not found, cancelling reports a conflict.
         t.Exec("UPDATE agent_platform_generation_approval_batches SET agent_run_id = 'run-x'");
       },
       false, nullptr, "cr-1", CancelClaim(), notFound},
      {"fail a missing task", nullptr, false, [](FailIn& in) { in.TaskID = "t9"; }, "cr-1",
       CancelClaim(), notFound},
      {"fail without a safe error code", nullptr, false, [](FailIn& in) { in.SafeErrorCode = " "; },
       "cr-1", CancelClaim(), invalidFail},
      {"fail without a safe error message", nullptr, false,
       [](FailIn& in) { in.SafeErrorMessage = ""; }, "cr-1", CancelClaim(), invalidFail},
      {"fail with a blank run", nullptr, false, [](FailIn& in) { in.RunID = "  "; }, "cr-1",
       CancelClaim(), invalidFail},
      {"cancel with another request id",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.RequestCancel();
       },
       true, nullptr, "cr-2", CancelClaim(), kConflict},
      {"cancel with another attempt",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         // The request matches, but the claim is for attempt 3, which is not the attempt the
         // command is at. A worker holding an outdated claim must not complete the command.
         t.RequestCancel();
       },
       true,
       nullptr,
       "cr-1",
       {"cmd-t1", 3, "succeeded", ""},
       kConflict},
      {"cancel a command no longer processing",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.RequestCancel();
         // The task could still be cancelled here; only the command's status stands in the way,
         // and the refusal must then leave the task uncancelled as well.
         t.Exec("UPDATE agent_platform_task_commands SET status = 'succeeded'");
       },
       true, nullptr, "cr-1", CancelClaim(), kConflict},
      {"cancel with a missing command",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.RequestCancel();
       },
       true,
       nullptr,
       "cr-1",
       {"cmd-none", 2, "succeeded", ""},
       notFound},
      {"cancel without a cancel request", nullptr, true, nullptr, "cr-1", CancelClaim(), kConflict},
      {"cancel after the batch was approved",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto members = t.Approvals("t1");
         // The approval comes first and the cancel request second, so the request is valid but
         // there is no waiting batch left to close.
         EXPECT_TRUE(t.Decide(NewDecision("t1", members[0].BatchID, "d", "all", 1, members)));
         t.RequestCancel();
       },
       true, nullptr, "cr-1", CancelClaim(), kConflict},
      {"cancel a batch of another run",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.RequestCancel();
         t.Exec("UPDATE agent_platform_generation_approval_batches SET agent_run_id = 'run-x'");
       },
       true, nullptr, "cr-1", CancelClaim(), kConflict},
      {"cancel with a final status other than succeeded",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         // The request is made although the input is refused before any lookup, so the claim's
         // final status is the only thing wrong in this case.
         t.RequestCancel();
       },
       true,
       nullptr,
       "cr-1",
       {"cmd-t1", 2, "failed", ""},
       invalidCancel},
      {"cancel with attempt 0",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.RequestCancel();
       },
       true,
       nullptr,
       "cr-1",
       {"cmd-t1", 0, "succeeded", ""},
       invalidCancel},
      {"cancel with a blank command",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.RequestCancel();
       },
       true,
       nullptr,
       "cr-1",
       {" ", 2, "succeeded", ""},
       invalidCancel},
      {"cancel with a blank request id",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.RequestCancel();
       },
       true, nullptr, " ", CancelClaim(), invalidCancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTables();
    Exec("TRUNCATE agent_platform_task_commands");
    Waiting({"a", "b"});
    // Some cases need nothing beyond the waiting batch and pass nullptr; calling an empty
    // std::function would throw.
    if (c.arrange) c.arrange(*this);
    // Both the dump and the cleared statement log come after the arrangement, so its writes count
    // neither as changes nor as statements of the refused call.
    const std::string before = DumpTables(kApprovalEndTables);
    statements_.Clear();
    Error err;
    if (c.cancel) {
      auto r = Cancel(c.requestID, c.claim);
      ASSERT_FALSE(r.has_value());
      err = r.error();
    } else {
      FailIn in = FailInput();
      if (c.failInput) c.failInput(in);
      auto r = FailRun(in);
      ASSERT_FALSE(r.has_value());
      err = r.error();
    }
    EXPECT_EQ(err.Text(), c.want);
    // Only the conflict is also matched against its sentinel; not-found and invalid input are
    // recognised by their text.
    if (c.want == kConflict) {
      EXPECT_TRUE(err.Is(ErrAgentPlatformGenerationApprovalConflict));
    }
    // Invalid input has to be found before the transaction opens, so not even a BEGIN or a lock
    // may appear.
    if (c.want == invalidFail || c.want == invalidCancel) {
      EXPECT_EQ(statements_.Sent(), 0u);
    }
    // Covers refusals found late as well, such as a missing command: whatever had been done in the
    // transaction by then must be rolled back.
    EXPECT_EQ(DumpTables(kApprovalEndTables), before);
  }
  // Missing builders are invalid input too.
  auto f = FailWaitingAgentPlatformGenerationApprovalBatchRun(store_, ctx_, FailInput(), nullptr,
                                                              TaskBuilder());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), invalidFail);
  auto k = CancelWaitingAgentPlatformGenerationApprovalBatch(store_, ctx_, "t1", "run-t1", "cr-1",
                                                             kApprovalEndAt, ActivityBuilder(),
                                                             nullptr, CancelClaim());
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().Text(), invalidCancel);
}

// Cancels a batch with one member already approved and a tool still running, and compares the run
// before and after. The run keeps its status and its update time, while task, batch, activities
// and command reach their final states together.
TEST_F(ApprovalEndsTest, CancelLeavesTheRunAndCompletesTheCommand) {
  auto o = Waiting({"a", "b"});
  ASSERT_TRUE(Decide(NewDecision("t1", o.Batch->BatchID, "d-a", "member", 1, {o.Members[0]})));
  AddActivity("act-tool", 9, "tool_call", "running", "");
  RequestCancel();
  const AgentPlatformRunPO runBefore = ReadRun("run-t1");
  const int64_t eventsBefore = ReadTask("t1").NextEventSeq;
  auto r = Cancel();
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Task.Status, "canceled");
  EXPECT_EQ(r->Task.FinishedAt, kApprovalEndAtMicros);
  EXPECT_EQ(r->Batch.Status, "canceled");
  EXPECT_EQ(r->Activity.Status, "canceled");
  EXPECT_EQ(r->Members[0].Status, "approved");
  EXPECT_EQ(r->Members[1].Status, "canceled");
  AgentPlatformRunPO run = ReadRun("run-t1");
  EXPECT_EQ(run.Status, runBefore.Status);
  EXPECT_EQ(run.UpdatedAt, runBefore.UpdatedAt);
  AgentPlatformTaskCommandPO cmd = ReadCommand("cmd-t1");
  EXPECT_EQ(cmd.Status, "succeeded");
  // A code on a succeeded command is intended: status and code are both copied from the claim, and
  // the code tells why the command ended.
  EXPECT_EQ(cmd.LastErrorCode, "canceled_by_user");
  EXPECT_FALSE(cmd.NextAttemptAt.has_value());
  EXPECT_EQ(cmd.UpdatedAt, kApprovalEndAtMicros);
  AgentPlatformActivityPO tool = ReadActivity("act-tool");
  EXPECT_EQ(tool.Status, "canceled");
  // Cancelling is not an error, so the activity gets no error code, whereas the failure test
  // expects its code on each activity it ends.
  EXPECT_EQ(tool.SafeErrorCode, "");
  const std::string key = "generation_approval_batch_cancel:cr-1";
  // Two changed activities and the task make three events. The approval activity comes before the
  // tool, which sits at position 9 of the timeline.
  ASSERT_EQ(r->Events.size(), 3u);
  EXPECT_EQ(r->Events[0].SourceEventID, key + ":activity:" + o.Activity->ActivityID);
  EXPECT_EQ(r->Events[1].SourceEventID, key + ":activity:act-tool");
  EXPECT_EQ(r->Events[2].SourceEventID, key + ":task");
  for (size_t i = 0; i < r->Events.size(); ++i) {
    EXPECT_EQ(r->Events[i].TaskEventSeq, eventsBefore + int64_t(i) + 1);
    // Events name the run although cancelling never writes it; the id comes from the call's
    // argument.
    EXPECT_EQ(r->Events[i].RunID, "run-t1");
  }
  // Cancelling again: the task no longer waits.
  auto again = Cancel();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrAgentPlatformGenerationApprovalConflict));
}

// The lock order of each operation, read from the statements it sends.
TEST_F(ApprovalEndsTest, EndsTakeTheirLocksInOrder) {
  // The expected tables list one entry per locking statement, in sending order. Two entries for
  // activities stand for two statements: the approval activity first, the task's other activities
  // later.
  struct Case {
    const char* name;
    std::function<void(ApprovalEndsTest&)> run;
    std::vector<std::string> tables;
  };
  const std::string task = "agent_platform_tasks", runs = "agent_platform_runs",
                    mode = "agent_platform_generation_approval_session_modes",
                    batch = "agent_platform_generation_approval_batches",
                    members = "agent_platform_generation_approvals",
                    activity = "agent_platform_activities",
                    command = "agent_platform_task_commands";
  const Case cases[] = {
      {"settle",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         auto b = GetActiveAgentPlatformGenerationApprovalBatch(t.store_, t.ctx_, "t1");
         ZELNOR_EXPECT_OK(t.Settle(SettleInput((*b)->BatchID)));
       },
       {task, runs, batch, activity}},
      {"fail",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         ZELNOR_EXPECT_OK(t.FailRun(FailInput()));
       },
       {task, runs, mode, batch, members, activity, activity}},
      {"cancel",
       [this](ApprovalEndsTest&) {
         auto& t = *this;
         t.RequestCancel();
         // The cancel request is arranged inside the measured step, so its own statements are
         // dropped here; otherwise any locks it takes would be listed ahead of those of the
         // cancellation.
         t.statements_.Clear();
         ZELNOR_EXPECT_OK(t.Cancel());
       },
       {task, mode, batch, members, activity, command, activity}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTables();
    Exec("TRUNCATE agent_platform_task_commands");
    Waiting({"a"});
    statements_.Clear();
    c.run(*this);
    std::vector<std::string> locked;
    for (const std::string& sql : statements_.Sql()) {
      // Plain reads are skipped, so the lookup of the active batch in the settle case does not
      // count as long as it takes no lock.
      if (sql.find("FOR UPDATE") == std::string::npos) continue;
      for (const std::string& table : {task, runs, mode, batch, members, activity, command}) {
        // Matches only the quoted form of the table name; a locking statement written without
        // quotes would go unnoticed. A statement with several tables would list them in the order
        // of this array, not of the statement.
        if (sql.find("FROM \"" + table + "\"") != std::string::npos) locked.push_back(table);
      }
    }
    // Whole lists are compared, so an additional, missing or repeated lock fails the test just
    // like a wrong order. Changing the order in one operation risks deadlocks with the others.
    EXPECT_EQ(locked, c.tables);
  }
}

// A context that has ended sends nothing, for every operation of the family's claims and ends.
TEST_F(ApprovalEndsTest, EndedContextSendsNoStatement) {
  auto o = Waiting({"a"});
  auto [done, cancel] = WithCancel(ctx_);
  // Ended before the first call, while ctx_ itself stays usable for the table dumps.
  cancel();
  const std::string batch = o.Batch->BatchID;
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  // Drops the value and keeps the error, so that operations with different result types fit the
  // one signature in the table.
  auto status = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  const Case cases[] = {
      {"member claim",
       [&] {
         return status(ClaimAgentPlatformGenerationApprovalBatchMember(store_, done, "t1", batch,
                                                                       "a", "hash-a", {}));
       }},
      {"authorisation claim",
       [&] {
         return status(ClaimAgentPlatformGenerationAuthorization(store_, done, "t1", "run-t1", "a",
                                                                 "hash-a", {}));
       }},
      {"settle",
       [&] {
         return status(
             SettleAgentPlatformGenerationApprovalBatchRun(store_, done, SettleInput(batch)));
       }},
      {"fail",
       [&] {
         return status(FailWaitingAgentPlatformGenerationApprovalBatchRun(
             store_, done, FailInput(), ActivityBuilder(), TaskBuilder()));
       }},
      {"cancel",
       [&] {
         // No cancel was requested and the time is zero, yet the expected error is the context's:
         // it must be reported before any row could show that the request is missing.
         return status(CancelWaitingAgentPlatformGenerationApprovalBatch(
             store_, done, "t1", "run-t1", "cr-1", {}, ActivityBuilder(), TaskBuilder(),
             CancelClaim()));
       }},
  };
  const std::string before = DumpTables(kApprovalEndTables);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Status st = c.call();
    ASSERT_FALSE(st.ok());
    // The context's own error has to remain recognisable, so callers can tell an ended context
    // from a conflict or a missing row.
    EXPECT_TRUE(st.error().Is(context::Canceled)) << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_EQ(DumpTables(kApprovalEndTables), before);
}

}  // namespace
}  // namespace zelnor::database
