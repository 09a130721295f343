/*
 * Exercises the ingest of paused-session reports against a database, from the first facts to the
 * delivered resume or the end of the task. A test builds a snapshot out of calls, adds bindings,
 * decisions or feedback, ingests it and compares rows, or a dump of the database where nothing may
 * change. A fake worker plays the delivery side by claiming, preparing and handing over commands.
 * The tests on failures number the statements of a dry run and make a chosen one fail. The tests
 * on concurrency give each thread its own session and check that one resume and an unbroken event
 * sequence come out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/database/native/nativeprotocol/ingest.h"
#include "zelnor/database/native/nativeprotocol/ingest_internal.h"
#include "zelnor/database/native/nativeprotocol/pause_activity.h"
#include "zelnor/database/native/nativeprotocol/pause_testing.h"
#include "zelnor/database/native/nativeprotocol/result_collection.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/database/native/nativeprotocol/resume_payload_internal.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation_internal.h"
#include "zelnor/database/timeline/taskfinalize/finalize.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;

// Adds to the shared fixture a narration that a pause can close and an answer to a question call.
// The rows use the fixed ids of the fixture's task and run, task-1 and run-1.
class PauseIngestTest : public testsupport::PauseTest {
 protected:
  // A running reasoning activity of the run: the narration a new pause closes.
  void AddRunningReasoning() {
    AgentPlatformActivityPO a;
    a.ActivityID = "activity-reasoning";
    a.TaskID = "task-1";
    a.RunID = "run-1";
    a.Kind = "reasoning";
    a.Status = "running";
    a.ActivitySeq = 1;
    a.Revision = 1;
    a.SourceType = "reasoning";
    a.SourceID = "r1";
    a.SegmentID = "segment-1";
    a.ContentText = "thinking";
    a.DisplayPayloadJSON = orm::Json("{}");
    a.StartedAt = clock_.Now();
    a.CreatedAt = clock_.Now();
    a.UpdatedAt = clock_.Now();
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
    // The activity was inserted by hand with activity_seq 1, so the task's counter has to follow.
    // Otherwise the pause could be given a number already in use.
    Result<int64_t> n = db_.Model<AgentPlatformTaskPO>()
                            .Where("task_id = ?", "task-1")
                            .UpdateColumns(ctx_, {{"next_activity_seq", int64_t{1}}});
    ZELNOR_ASSERT_OK(n);
  }

  // The question id of call q1 of the paused session.
  std::string QuestionID(const std::string& call = "q1") {
    // Reads the id from the stored call binding, so the snapshot holding the question has to be
    // ingested first.
    Result<nativeprotocol::CallBinding> b = nativeprotocol::NewStore(db_).ReadCallBinding(
        ctx_, Binding().Scope(), Paused(), {call, "approval"});
    EXPECT_TRUE(b.has_value() && b->Question.has_value());
    // The expectation above records a failure but does not stop the test; the empty id keeps this
    // line from reading a missing question.
    return b && b->Question ? b->Question->ID : "";
  }
  // An approving answer to a question call. The args are raw JSON and carry the chosen options,
  // for example {"answers":{"Which style?":"Ink"}}.
  nativeprotocol::Feedback Answer(const std::string& call, const std::string& args) {
    nativeprotocol::Feedback fb;
    fb.Call = {call, "approval"};
    fb.QuestionID = QuestionID(call);
    fb.Approval = nativeprotocol::Approval{true, "", json::RawJSON{args}};
    return fb;
  }
};

TEST_F(PauseIngestTest, OneIngestWritesFactsActivityCollectionAndLaterOneResume) {
  AddRunningReasoning();
  nativeprotocol::PreparedRequest p = Prepare("op-1", 2);
  const std::string snapshot = Snapshot(
      {PlainCall("c1"), ApprovalCall("a1", p.Request.ID), QuestionCall("q1", kStyleQuestion)});
  NativeProtocolFacts first = Facts(snapshot);
  // With c1 bound to the prepared request the call waits for a result and not for a binding, which
  // gives the counts of 1 result and 0 bindings below.
  BindPlain(first, "c1", p.Request.ID);
  Result<NativeProtocolAdvance> adv = Ingest(first);
  ZELNOR_ASSERT_OK(adv);
  EXPECT_TRUE(adv->PauseConfirmed);
  EXPECT_EQ(adv->CommandID, "");
  EXPECT_EQ(adv->PendingDecisions, 3);  // two undecided members and one open question
  EXPECT_EQ(adv->PendingResults, 1);
  EXPECT_EQ(adv->PendingBindings, 0);

  std::vector<AgentPlatformActivityPO> acts = Activities();
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].Status, "succeeded");  // the narration was closed first
  EXPECT_EQ(acts[1].ActivityID, NativeProtocolPauseActivityID("task-1", "ap-session-1"));
  EXPECT_EQ(acts[1].Kind, "native_pause");
  EXPECT_EQ(acts[1].Status, "running");
  // The narration holds number 1 and left the task's counter there, so the pause is number 2.
  EXPECT_EQ(acts[1].ActivitySeq, 2);
  std::vector<AgentPlatformActivityEventPO> events = Events("task-1");
  ASSERT_EQ(events.size(), 2u);
  // The event of the closed narration comes before that of the pause, so a reader sees the text
  // end first.
  EXPECT_EQ(events[0].SourceEventID,
            "native_protocol_pause_barrier:ap-session-1:activity-reasoning");
  EXPECT_EQ(events[0].TaskEventSeq, 1);
  EXPECT_EQ(events[1].SourceEventID, "native_protocol_pause:" + acts[1].ActivityID + ":rev:1");
  EXPECT_EQ(events[1].TaskEventSeq, 2);
  EXPECT_EQ(events[1].SourceEngine, "gateway");
  EXPECT_EQ(events[1].PayloadProtocol, "tob.activity.v1");
  // The bound call still lacks its result, so a collection command is enqueued, while a resume has
  // to wait for the open decisions.
  EXPECT_EQ(Commands(std::string(kResultCollectionCommandType)).size(), 1u);
  EXPECT_TRUE(Commands(std::string(nativeprotocol::kResumeCommandType)).empty());
  EXPECT_EQ(ReadTask("task-1").LastEventSeq, 2);

  // The same report again writes nothing.
  const std::string before = Dump();
  // The dump covers revisions and times as well, so even a write that merely touched a row would
  // show.
  Result<NativeProtocolAdvance> again = Ingest(first);
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(Dump(), before);

  // Decided, answered and with its result, the pause is resumed once.
  Decide(p, true);
  // The snapshot is the same as before; what is new is the stored decisions, the result of c1 and
  // the answer to q1. Together they settle the last open points, and this ingest enqueues the
  // resume.
  NativeProtocolFacts done = Facts(snapshot);
  done.Feedback = {PlainResult("c1", p.Request.ID),
                   Answer("q1", R"({"answers":{"Which style?":"Ink"}})")};
  adv = Ingest(done);
  ZELNOR_ASSERT_OK(adv);
  EXPECT_TRUE(adv->CommandID.starts_with("native-pause-")) << adv->CommandID;
  EXPECT_EQ(adv->PendingDecisions, 0);
  EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 1u);
  acts = Activities();
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[1].Status, "succeeded");
  // Decisions, answer and result reach the activity through one ingest, so the revision goes from
  // 1 to 2 and one event joins the first two.
  EXPECT_EQ(acts[1].Revision, 2);
  // The text comes back from a jsonb column, which prints a space after the colon, hence the space
  // in the pattern.
  EXPECT_NE(acts[1].DisplayPayloadJSON.text.find(R"("read_only": true)"), std::string::npos)
      << acts[1].DisplayPayloadJSON.text;
  EXPECT_EQ(Events("task-1").size(), 3u);

  const std::string after = Dump();
  adv = Ingest(done);
  ZELNOR_ASSERT_OK(adv);
  EXPECT_EQ(Dump(), after);
}

TEST_F(PauseIngestTest, AMalformedSnapshotIsOneDiagnosticAndNoFact) {
  // Two ways to be malformed: a status that is not known, and a snapshot that lists the call c1
  // twice.
  const std::string bad1 = R"({"session_id":"ap-session-1","status":"bogus"})";
  const std::string bad2 = Snapshot({PlainCall("c1"), PlainCall("c1")});
  Result<NativeProtocolAdvance> adv = Ingest(Facts(bad1));
  ZELNOR_ASSERT_OK(adv);
  // The id is made from task, run and session and not from the snapshot, so a second bad report of
  // the same session leads to the same row.
  const std::string id = nativeProtocolDiagnosticID("task-1", "run-1", "ap-session-1");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(adv->DiagnosticID, id);
  EXPECT_FALSE(adv->PauseConfirmed);
  EXPECT_EQ(Rows("agent_native_core_pauses"), 0);
  EXPECT_EQ(Rows("agent_native_core_sessions"), 0);
  AgentPlatformNativeProtocolDiagnosticPO row;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformNativeProtocolDiagnosticPO>().First(ctx_, &row));
  EXPECT_EQ(row.Code, "ap_pause_contract_invalid");
  EXPECT_EQ(row.SnapshotHash, Sha256Hex(bad1));
  EXPECT_EQ(row.ParentSessionID, "ap-session-1");

  adv = Ingest(Facts(bad2));
  ZELNOR_ASSERT_OK(adv);
  EXPECT_EQ(adv->DiagnosticID, id);
  EXPECT_EQ(Rows("agent_platform_native_protocol_diagnostics"), 1);
  // The first diagnostic is kept: the second report returns its id but does not replace the hash
  // of the first snapshot.
  AgentPlatformNativeProtocolDiagnosticPO kept;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformNativeProtocolDiagnosticPO>().First(ctx_, &kept));
  EXPECT_EQ(kept.SnapshotHash, Sha256Hex(bad1));
}

// PostgreSQL can store U+0000 neither in text nor in jsonb. The question has to be refused before
// it reaches a statement, which would otherwise fail and abort the ingest's transaction.
TEST_F(PauseIngestTest, AQuestionHoldingUPlus0000IsOneDiagnosticAndNoFact) {
  struct Case {
    const char* name;
    std::string metadata;
  };
  const std::vector<Case> cases = {
      {"question text",
       R"({"type":"question","questions":[{"question":"Which\u0000style?","options":[{"label":"Ink"},{"label":"Oil"}]}]})"},
      {"option label",
       R"({"type":"question","questions":[{"question":"Which style?","options":[{"label":"In\u0000k"},{"label":"Oil"}]}]})"},
  };
  const std::string id = nativeProtocolDiagnosticID("task-1", "run-1", "ap-session-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases lead to the same diagnostic id; without this the second case would find the row
    // of the first and the count below would prove nothing.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_native_protocol_diagnostics"));
    const NativeProtocolFacts f =
        Facts(Snapshot({PlainCall("c1"), QuestionCall("q1", c.metadata)}));
    // The second round checks that a repeated report finds the diagnostic and does not add or fail
    // on a duplicate.
    for (int report = 1; report <= 2; ++report) {
      SCOPED_TRACE(report);
      Result<NativeProtocolAdvance> adv = Ingest(f);
      ZELNOR_ASSERT_OK(adv);
      EXPECT_EQ(adv->DiagnosticID, id);
      EXPECT_FALSE(adv->PauseConfirmed);
      EXPECT_EQ(adv->CommandID, "");
    }
    EXPECT_EQ(Rows("agent_platform_native_protocol_diagnostics"), 1);
    // The plain call c1 in the same snapshot is sound, yet leaves no row either: the snapshot is
    // taken whole or not at all.
    for (const char* table : {"agent_native_core_sessions", "agent_native_core_pauses",
                              "agent_native_core_calls", "agent_native_core_feedback",
                              "agent_platform_activities", "agent_platform_task_commands"}) {
      EXPECT_EQ(Rows(table), 0) << table;
    }
  }
}

// A running snapshot is well formed, so it gives an error to the caller and not a diagnostic like
// the malformed ones above.
TEST_F(PauseIngestTest, ASnapshotWithoutAPauseIsNotPausedAndWritesNothing) {
  const std::string before = Dump();
  EXPECT_TRUE(ErrorOf(Ingest(Facts(testsupport::RunningSnapshotFixture())))
                  .Is(ErrNativeProtocolSessionNotPaused));
  EXPECT_EQ(Dump(), before);
}

TEST_F(PauseIngestTest, RefusalsBeforeAnyStatement) {
  struct Case {
    const char* name;
    nativeprotocol::NativeProtocolBinding binding;
    nativeprotocol::Session session;
  };
  nativeprotocol::NativeProtocolBinding invalid = Binding();
  // One field is enough to make the binding invalid; the rest stays as the fixture made it.
  invalid.UserID = 0;
  // A padded session id is refused and not trimmed, so one session cannot be stored under two
  // spellings.
  const std::vector<Case> cases = {
      {"invalid binding", invalid, Paused()},
      {"other conversation", Binding(), {"ap-conversation-2", "ap-session-1"}},
      {"blank session", Binding(), {"ap-conversation-1", ""}},
      {"spaces session", Binding(), {"ap-conversation-1", "  "}},
      {"padded session", Binding(), {"ap-conversation-1", " ap-session-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the fixture and the earlier cases sent, so the count of 0 below belongs to this
    // call. Refusing before a statement means that no lock is taken for input that cannot be
    // right.
    statements_.Clear();
    NativeProtocolFacts f = Facts();
    f.Session = c.session;
    EXPECT_TRUE(ErrorOf(ApplyNativeProtocolFacts(store_, ctx_, c.binding, f)).Is(ErrInvalid));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// Both inputs are valid in form and so pass the checks of the test above. They disagree with the
// fixture's data instead: ap-session-9 is not its paused session, and extra_tool is not among its
// allowed tools. That gives ErrConflict, not ErrInvalid.
TEST_F(PauseIngestTest, MismatchesAreConflicts) {
  NativeProtocolFacts f = Facts();
  f.Session.ParentSessionID = "ap-session-9";
  EXPECT_TRUE(ErrorOf(Ingest(f)).Is(ErrConflict));
  nativeprotocol::NativeProtocolBinding other = Binding();
  other.AllowedTools["extra_tool"] = "call";
  EXPECT_TRUE(ErrorOf(ApplyNativeProtocolFacts(store_, ctx_, other, Facts())).Is(ErrConflict));
}

TEST_F(PauseIngestTest, TheWorkerDeliversTheResumeAndTheRunFollowsTheChild) {
  // Sets the task to waiting for the user, so the status running at the end of the test shows that
  // the handoff put it back.
  Result<int64_t> n = db_.Model<AgentPlatformTaskPO>()
                          .Where("task_id = ?", "task-1")
                          .UpdateColumns(ctx_, {{"status", std::string("waiting_user")}});
  ZELNOR_ASSERT_OK(n);
  nativeprotocol::PreparedRequest p = Prepare("op-0", 1);
  NativeProtocolFacts f = Facts(testsupport::PausedSnapshotFixture());
  BindPlain(f, "c1", p.Request.ID);
  // The numbers are written in forms that jsonb changes when it stores them, which the second
  // ingest below has to cope with.
  f.Feedback = {PlainResult("c1", p.Request.ID, R"({"ok":true,"n":1e3,"z":-0})")};
  Result<NativeProtocolAdvance> adv = Ingest(f);
  ZELNOR_ASSERT_OK(adv);
  ASSERT_TRUE(adv->CommandID.starts_with("native-pause-"));
  // jsonb stores 1e3 as 1000 and -0 as 0: a later attempt still finds its own command.
  Result<NativeProtocolAdvance> replay = Ingest(f);
  ZELNOR_ASSERT_OK(replay);
  EXPECT_EQ(replay->CommandID, adv->CommandID);

  testsupport::FakeDeliveryWorker worker(store_, Binding().Route(), clock_);
  // Takes the command through its delivery with three documents: the parent still paused, the
  // runtime's acceptance of the resume, and the child session that it started.
  Result<std::optional<NativeProtocolHandoff>> handoff =
      worker.Deliver(adv->CommandID, testsupport::PausedSnapshotFixture(),
                     testsupport::AcceptedResumeFixture(), testsupport::ChildSnapshotFixture());
  ZELNOR_ASSERT_OK(handoff);
  ASSERT_TRUE(handoff->has_value() && (*handoff)->Run.has_value());
  AgentPlatformRunPO run;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformRunPO>().Where("run_id = ?", "run-1").First(ctx_, &run));
  // The run now names the child session, no longer the parent ap-session-1 that was paused.
  EXPECT_EQ(run.PlatformSessionID, "ap-session-2");
  EXPECT_EQ(ReadTask("task-1").Status, "running");
  EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType))[0].Status, "succeeded");
}

TEST_F(PauseIngestTest, ExportFailedWithAConfirmedPauseStopsInsteadOfResuming) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  const std::string snapshot = Snapshot({PlainCall("c1"), ApprovalCall("a1", p.Request.ID)});
  // This stores the pause while a1 is undecided and c1 has no binding, so there is no resume when
  // the export failure arrives.
  ZELNOR_ASSERT_OK(Ingest(Facts(snapshot)));
  NativeProtocolFacts stop = Facts(snapshot);
  stop.ExportFailed = true;
  Result<NativeProtocolAdvance> adv = Ingest(stop);
  ZELNOR_ASSERT_OK(adv);
  EXPECT_TRUE(adv->PauseConfirmed);
  // The id is built from the task's id, so a repeated report meets the same command and cannot add
  // a second stop.
  EXPECT_EQ(adv->CommandID, "native-export-stop-task-1");
  ZELNOR_ASSERT_OK(Ingest(stop));  // the stored stop is found and compared

  // Completes the pause after the stop. Without the stop this ingest would enqueue a plain resume;
  // with it the stop is returned again, and the list below holds that one command.
  Decide(p, true);
  NativeProtocolFacts done = Facts(snapshot);
  BindPlain(done, "c1", p.Request.ID);
  done.Feedback = {PlainResult("c1", p.Request.ID)};
  adv = Ingest(done);
  ZELNOR_ASSERT_OK(adv);
  EXPECT_EQ(adv->CommandID, "native-export-stop-task-1");
  std::vector<AgentPlatformTaskCommandPO> resumes =
      Commands(std::string(nativeprotocol::kResumeCommandType));
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0].CommandID, "native-export-stop-task-1");

  // A pause complete before the stop: its resume was enqueued, and is in any state before its
  // first post, or posted. Unposted, the stop closes it and ends the task; posted, it is left to
  // its worker and holds the end.
  struct Case {
    const char* name;
    // Brings the freshly enqueued resume into the state under test, given a worker and the
    // command's id.
    std::function<void(testsupport::FakeDeliveryWorker&, const std::string&)> bring;
    // True when the resume may have reached the runtime, which decides everything the loop expects
    // below.
    bool posted;
  };
  const std::vector<Case> cases = {
      {"enqueued", [](testsupport::FakeDeliveryWorker&, const std::string&) {}, false},
      {"waiting for a retry",
       [](testsupport::FakeDeliveryWorker& w, const std::string& id) {
         // A retry needs a claim first, so this state has one attempt behind it and no post.
         ASSERT_TRUE(w.Claim(id).value());
         ZELNOR_ASSERT_OK(w.Retry());
       },
       false},
      {"claimed",
       [](testsupport::FakeDeliveryWorker& w, const std::string& id) {
         ASSERT_TRUE(w.Claim(id).value());
       },
       false},
      {"attempts used up",
       [&](testsupport::FakeDeliveryWorker&, const std::string& id) {
         // Writes the final state straight into the row instead of running through 32 failing
         // attempts.
         ZELNOR_ASSERT_OK(db_.Model<AgentPlatformTaskCommandPO>()
                              .Where("command_id = ?", id)
                              .UpdateColumns(ctx_, {{"status", std::string("failed")},
                                                    {"attempts", int64_t{32}},
                                                    {"last_error_code",
                                                     std::string("native_delivery_attention")}}));
       },
       false},
      {"posted",
       [](testsupport::FakeDeliveryWorker& w, const std::string& id) {
         ASSERT_TRUE(w.Claim(id).value());
         // Prepare is the step after which the resume counts as posted: its certainty becomes
         // kDeliveryAcceptanceUnknown, as checked below, since a post may have gone out without an
         // answer.
         ASSERT_TRUE(w.Prepare(testsupport::PausedSnapshotFixture(), "d").value());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty tables and a newly seeded task, because the case before it has
    // stopped or ended task-1.
    for (const std::string& table : SweptTables()) {
      if (table == "agent_platform_generation_approval_session_modes") continue;  // not made here
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM " + table)) << table;
    }
    ZELNOR_ASSERT_OK(ReseedTask(false));
    nativeprotocol::PreparedRequest r = Prepare("op-0", 1);
    NativeProtocolFacts complete = Facts(testsupport::PausedSnapshotFixture());
    BindPlain(complete, "c1", r.Request.ID);
    complete.Feedback = {PlainResult("c1", r.Request.ID)};
    adv = Ingest(complete);
    ZELNOR_ASSERT_OK(adv);
    const std::string resume = adv->CommandID;
    ASSERT_TRUE(resume.starts_with("native-pause-")) << resume;
    testsupport::FakeDeliveryWorker holder(store_, Binding().Route(), clock_);
    c.bring(holder, resume);
    // An ASSERT inside bring leaves just the lambda, so its failure has to be passed on here
    // before the loop goes on with a wrong state.
    if (HasFatalFailure()) return;
    // A copy of the command before the stop, against which the loop checks what the stop changed.
    const AgentPlatformTaskCommandPO brought =
        Commands(std::string(nativeprotocol::kResumeCommandType))[0];
    ASSERT_EQ(brought.CommandID, resume);

    NativeProtocolFacts exportFailed = Facts(testsupport::PausedSnapshotFixture());
    exportFailed.ExportFailed = true;
    adv = Ingest(exportFailed);
    ZELNOR_ASSERT_OK(adv);
    EXPECT_EQ(adv->CommandID, "native-export-stop-task-1");
    resumes = Commands(std::string(nativeprotocol::kResumeCommandType));
    // The stop is listed before the plain resume, so the index 1 below is the resume; the line
    // after confirms it.
    ASSERT_EQ(resumes.size(), 2u);
    ASSERT_EQ(resumes[1].CommandID, resume);
    const AgentPlatformTaskCommandPO& plain = resumes[1];
    NativeProtocolResumePayload payload;
    ZELNOR_ASSERT_OK(decodeNativeProtocolResumePayload(plain.PayloadJSON.text, &payload));
    // The stop must not touch a posted resume, not even its update time: its worker still has to
    // learn whether the runtime accepted it.
    if (c.posted) {
      EXPECT_EQ(plain.Status, brought.Status);
      EXPECT_EQ(plain.LastErrorCode, brought.LastErrorCode);
      EXPECT_TRUE(plain.UpdatedAt.Equal(brought.UpdatedAt));
      EXPECT_EQ(payload.Delivery.Certainty(), kDeliveryAcceptanceUnknown);
    } else {
      // Closed as succeeded so that no worker takes it up again, with the error code telling that
      // it was canceled and the certainty that it was never posted. Attempts keep their count.
      EXPECT_EQ(plain.Status, "succeeded");
      EXPECT_EQ(plain.LastErrorCode, "canceled_before_dispatch");
      EXPECT_FALSE(plain.NextAttemptAt.has_value());
      EXPECT_EQ(plain.Attempts, brought.Attempts);
      EXPECT_EQ(payload.Delivery.Certainty(), kDeliveryNeverPosted);
      // A worker that held it fails its fence; a later claim finds nothing to do.
      if (holder.claim()) {
        EXPECT_TRUE(
            ErrorOf(holder.Prepare(testsupport::PausedSnapshotFixture(), "d")).Is(ErrConflict));
      }
      testsupport::FakeDeliveryWorker later(store_, Binding().Route(), clock_);
      Result<bool> claimed = later.Claim(resume);
      ZELNOR_ASSERT_OK(claimed);
      EXPECT_FALSE(*claimed);
    }
    // The same report again changes nothing more.
    const std::string stopped = Dump();
    ZELNOR_ASSERT_OK(Ingest(exportFailed));
    EXPECT_EQ(Dump(), stopped);

    // The worker of the stop reads the run and ends it with the task.
    testsupport::FakeDeliveryWorker stopper(store_, Binding().Route(), clock_);
    // The run is read through this worker's claim on the stop, so the claim has to come first.
    ASSERT_TRUE(stopper.Claim("native-export-stop-task-1").value());
    Result<AgentPlatformRunPO> run = ReadNativeExportStop(store_, ctx_, *stopper.claim());
    ZELNOR_ASSERT_OK(run);
    FinalizeConversationTaskRunInput end;
    end.TaskID = "task-1";
    end.RunID = run->RunID;
    end.ObservedPlatformSessionID = "ap-session-1";
    end.SourceEventID = "export-stop-end";
    end.RunStatus = "failed";
    end.DesiredTaskStatus = "failed";
    end.SafeErrorCode = "video_export_failed";
    // Ties the end of the task to the claimed command and its attempt, so the stop is closed
    // together with the run and the task.
    end.CommandID = "native-export-stop-task-1";
    end.CommandAttempt = stopper.claim()->Attempt;
    end.CommandFinalStatus = "succeeded";
    Result<FinalizeConversationTaskRunResult> ended = FinalizeAgentPlatformConversationTaskRun(
        store_, ctx_, end,
        [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO& a) -> Result<std::string> {
          // The two callbacks render the snapshot documents of activity and task; small JSON
          // objects are enough here, as their content is not checked.
          return R"({"activity":")" + a.ActivityID + R"("})";
        },
        [](const AgentPlatformTaskPO& t) -> Result<std::string> {
          return R"({"status":")" + t.Status + R"("})";
        });
    if (c.posted) {
      // A posted resume may have started a child session, so the task cannot end yet. The finalize
      // is refused and the task stays running.
      ASSERT_FALSE(ended.has_value());
      EXPECT_TRUE(ended.error().Is(ErrAgentPlatformNativeGenerationActive)) << ended.error().Text();
      EXPECT_EQ(ReadTask("task-1").Status, "running");
      continue;
    }
    ZELNOR_ASSERT_OK(ended);
    EXPECT_EQ(ended->Task.Status, "failed");
    EXPECT_EQ(ReadTask("task-1").Status, "failed");
    resumes = Commands(std::string(nativeprotocol::kResumeCommandType));
    // Ending the task closes the stop as well, and the resume keeps its cancel code instead of
    // getting a new one.
    EXPECT_EQ(resumes[0].Status, "succeeded");
    EXPECT_EQ(resumes[1].Status, "succeeded");
    EXPECT_EQ(resumes[1].LastErrorCode, "canceled_before_dispatch");
  }
}

// A stop needs a confirmed pause to act on. Unlike a malformed snapshot, this report leaves no
// diagnostic behind, as the equal dumps show.
TEST_F(PauseIngestTest, ExportFailedWithoutAPauseIsAConflict) {
  NativeProtocolFacts stop = Facts();
  stop.ExportFailed = true;
  const std::string before = Dump();
  EXPECT_TRUE(ErrorOf(Ingest(stop)).Is(ErrConflict));
  EXPECT_EQ(Dump(), before);
}

TEST_F(PauseIngestTest, ExecutionFailuresOfTheSnapshot) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  // A call whose execution already failed: metadata.result holds the error text. The second %s
  // takes a quoted JSON string, which is why the texts below go through json::Quote and their
  // inner quotes are escaped.
  const std::string call =
      R"({"tool_call_id":"%s","tool_name":"workflow_execute_generation_batch","type":"call","metadata":{"result":%s}})";
  const std::string rejected = json::Quote(
      R"(HTTP 409: {"code":"upstream_error","upstream_status":409,"error":"invocation does not match the active Task"})");
  const std::string unavailable = json::Quote("HTTP 503: busy");
  // e1 and u2 are bound to the request already and are left alone; e2 and u1 get fixed answers.
  const std::string snapshot =
      Snapshot({Sprintf(call, "e1", rejected), Sprintf(call, "e2", rejected),
                Sprintf(call, "u1", unavailable), Sprintf(call, "u2", unavailable)});
  NativeProtocolFacts f = Facts(snapshot);
  // Binds one call of each kind, so the test shows that the binding decides and not the kind of
  // failure.
  for (const char* id : {"e1", "u2"}) {
    nativeprotocol::CallBinding b;
    b.Call = {id, "call"};
    b.RequestID = p.Request.ID;
    f.Calls.push_back(b);
  }
  Result<NativeProtocolAdvance> adv = Ingest(f);
  ZELNOR_ASSERT_OK(adv);
  ASSERT_EQ(adv->DiagnosticID, "");
  EXPECT_EQ(adv->PendingResults, 2);  // e1 and u2 still wait for their results
  nativeprotocol::Store store = nativeprotocol::NewStore(db_);
  struct Want {
    const char* id;
    bool rejected;
    bool answered;
  };
  // The unbound calls are marked rejected and have feedback stored, so nothing waits for them; the
  // bound ones have neither yet.
  for (const Want& w : {Want{"e1", false, false}, Want{"e2", true, true}, Want{"u1", true, true},
                        Want{"u2", false, false}}) {
    SCOPED_TRACE(w.id);
    Result<nativeprotocol::CallBinding> b =
        store.ReadCallBinding(ctx_, Binding().Scope(), Paused(), {w.id, "call"});
    ZELNOR_ASSERT_OK(b);
    EXPECT_EQ(b->ExecutionRejected, w.rejected);
    EXPECT_EQ(
        store.ReadBoundFeedback(ctx_, Binding().Scope(), Paused(), {w.id, "call"}).has_value(),
        w.answered);
  }
}

// Half of the threads decide and the other half bind c1 and bring its result, in no fixed order.
// Whichever ingest finds the pause complete enqueues the resume, and the later ones have to find
// that one.
TEST_F(PauseIngestTest, EightConnectionsIngestingAndAnsweringEndWithOneResume) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 2);
  const std::string snapshot = Snapshot({PlainCall("c1"), ApprovalCall("a1", p.Request.ID)});
  // One slot for each thread, so they write without a lock; the vector is not resized while they
  // run.
  std::vector<Error> errors(8);
  testsupport::RunAtOnce(8, [&](int i) {
    // Each thread has its own session, so the threads compete for row locks in the database and do
    // not share a transaction.
    Result<orm::Session> s = OpenSession();
    if (!s) {
      errors[i] = s.error();
      return;
    }
    Database db(*s, false);
    NativeProtocolFacts f = Facts(snapshot);
    // Threads 1, 3, 5 and 7 save the decisions; 0, 2, 4 and 6 bring the binding and result. Saving
    // the same decisions several times has to succeed as well.
    if (i % 2 == 1) {
      std::vector<nativeprotocol::Decision> ds;
      for (const nativeprotocol::MemberRef& ref : p.Refs) ds.push_back({ref, true});
      Status st = nativeprotocol::NewStore(*s).SaveDecisions(
          ctx_, Binding().Scope(), p.Request.ID, ds, [](orm::Session&) { return Ok(); });
      if (!st) {
        errors[i] = st.error();
        return;
      }
    } else {
      BindPlain(f, "c1", p.Request.ID);
      f.Feedback = {PlainResult("c1", p.Request.ID)};
    }
    errors[i] = ErrorOf(ApplyNativeProtocolFacts(db, ctx_, Binding(), f));
  });
  for (const Error& e : errors) EXPECT_FALSE(e) << e.Text();
  // One more ingest with no news reads back the resume, whichever thread created it.
  Result<NativeProtocolAdvance> last = Ingest(Facts(snapshot));
  ZELNOR_ASSERT_OK(last);
  EXPECT_TRUE(last->CommandID.starts_with("native-pause-"));
  EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 1u);
  std::vector<AgentPlatformActivityEventPO> events = Events("task-1");
  // The numbers have to run 1, 2, 3 without a gap or a duplicate. A lost update of the task's
  // counter under concurrent ingests would show here.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].TaskEventSeq, int64_t(i + 1));
  EXPECT_EQ(ReadTask("task-1").LastEventSeq, int64_t(events.size()));
}

// The statements a successful ingest would send, recorded in a transaction that is rolled back.
std::vector<std::string> DryRunStatements(testsupport::PauseTest& t, const orm::Session& db,
                                          const Context& ctx, testsupport::StatementRecorder& rec,
                                          const NativeProtocolFacts& f) {
  rec.Clear();
  // Returning an error at the end rolls the ingest back, so the same facts can be ingested for
  // real afterwards from an unchanged database.
  Status st = db.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<NativeProtocolAdvance> adv =
        ApplyNativeProtocolFacts(Database(tx, false), ctx, testsupport::PauseTest::Binding(), f);
    ZELNOR_EXPECT_OK(adv);
    return Errorf("dry run");
  });
  EXPECT_FALSE(st.ok());
  std::vector<std::string> sql = rec.Sql();
  if (!sql.empty()) sql.erase(sql.begin());  // the dry run's own BEGIN
  (void)t;
  return sql;
}

TEST_F(PauseIngestTest, AFailedPauseActivitySyncRollsTheWholeIngestBack) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  const NativeProtocolFacts f =
      Facts(Snapshot({PlainCall("c1"), ApprovalCall("a1", p.Request.ID)}));
  const std::vector<std::string> sql = DryRunStatements(*this, db_, ctx_, statements_, f);
  // Positions count from 1, so that 0 can mean that the statement was not found.
  size_t activityLock = 0;
  size_t deliveryRead = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    // The first statement with both the activities table and source_type is the sync's lookup of
    // the session's activity, a read that it cannot do without.
    if (activityLock == 0 && sql[i].find("agent_platform_activities") != std::string::npos &&
        sql[i].find("source_type") != std::string::npos) {
      activityLock = i + 1;
    }
    // The read of the session's resume delivery is known by resume_from; the sync treats it as
    // optional.
    if (deliveryRead == 0 && sql[i].find("resume_from") != std::string::npos) deliveryRead = i + 1;
  }
  ASSERT_GT(activityLock, 0u);
  ASSERT_GT(deliveryRead, 0u);
  const std::string before = Dump();
  // A failed lookup is returned by the sync as an error, and the facts written earlier in the same
  // transaction have to go with it.
  statements_.FailAt(activityLock, Errorf("injected"));
  EXPECT_TRUE(ErrorOf(Ingest(f)));
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Rows("agent_native_core_pauses"), 0);

  // A failed optional read of the sync runs in a savepoint: the ingest goes on and commits.
  statements_.FailAt(deliveryRead, Errorf("injected"));
  Result<NativeProtocolAdvance> adv = Ingest(f);
  ZELNOR_ASSERT_OK(adv);
  // The pause is stored with its activity, although the delivery could not be read.
  EXPECT_EQ(Activities().size(), 1u);
}

// Runs both entry points with contexts that are already done and expects them to return before a
// statement is sent.
TEST_F(PauseIngestTest, DoneContextsSendNothing) {
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ApplyNativeProtocolFacts",
           [&](const Context& c) {
             return ErrorOf(ApplyNativeProtocolFacts(store_, c, Binding(), Facts()));
           }},
          {"saveNativeScopeConfirmation",
           [&](const Context& c) {
             return ErrorOf(saveNativeScopeConfirmation(c, db_, Binding(), "request-1", "", {}));
           }},
      });
}

TEST_F(PauseIngestTest, QuestionsOfAnAdAgentRunAreReadAndShownUnrestricted) {
  // Five questions, the first with bare strings as options and the others with no options: a form
  // that the restricted reading refuses.
  const std::string fiveWithStrings =
      R"({"type":"question","questions":[{"question":"1","options":["a","b"]},{"question":"2"},{"question":"3"},{"question":"4"},{"question":"5"}]})";
  const std::string snapshot = Snapshot({QuestionCall("q1", fiveWithStrings)});
  Result<NativeProtocolAdvance> restricted = Ingest(Facts(snapshot));
  ZELNOR_ASSERT_OK(restricted);
  EXPECT_FALSE(restricted->DiagnosticID.empty());  // refused in the restricted form
  // The ad_agent_source member in the run's continuation context is the sole change between the
  // two ingests, and it lets the same snapshot through.
  Result<int64_t> n =
      db_.Model<AgentPlatformRunPO>()
          .Where("run_id = ?", "run-1")
          .UpdateColumns(ctx_, {{"continuation_context_json",
                                 orm::Json(R"({"ad_agent_source":{"run_id":"ad-1"}})")}});
  ZELNOR_ASSERT_OK(n);
  Result<NativeProtocolAdvance> adv = Ingest(Facts(snapshot));
  ZELNOR_ASSERT_OK(adv);
  EXPECT_EQ(adv->DiagnosticID, "");
  // The five questions belong to one call, so they count as one pending decision.
  EXPECT_EQ(adv->PendingDecisions, 1);
  std::vector<AgentPlatformActivityPO> acts = Activities();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_NE(acts[0].DisplayPayloadJSON.text.find("qitem_"), std::string::npos);
  const std::string before = Dump();
  ZELNOR_ASSERT_OK(Ingest(Facts(snapshot)));
  EXPECT_EQ(Dump(), before);
}

// Two ingests of one session: the first holds the task and run locks (paused at a chosen
// statement) while the second queues on the task row; neither deadlocks and one resume results.
TEST_F(PauseIngestTest, TwoIngestsQueueOnTheTaskLock) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  // The decisions are stored before either ingest starts, so the first one, which brings the
  // binding and result, completes the pause alone.
  Decide(p, true);
  const std::string snapshot = Snapshot({PlainCall("c1"), ApprovalCall("a1", p.Request.ID)});
  struct Case {
    const char* name;
    const char* table;  // the first statement on it is where the first ingest stops
  };
  // The data is not reset between the cases. In the second round the resume exists already, so the
  // count of one also shows that a repeat adds none.
  for (const Case& c : {Case{"holding task and run", "agent_platform_native_protocol_bindings"},
                        Case{"holding the facts' session", "agent_platform_activities"}}) {
    SCOPED_TRACE(c.name);
    // Stops the first session at its first statement that names the table, with the locks taken so
    // far still held.
    testsupport::StatementPause pause(
        [&](std::string_view sql) { return sql.find(c.table) != std::string_view::npos; });
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = pause.Observer(statements_.Observer());
    Result<orm::Session> first = OpenSession(options);
    ZELNOR_ASSERT_OK(first);
    NativeProtocolFacts answered = Facts(snapshot);
    BindPlain(answered, "c1", p.Request.ID);
    answered.Feedback = {PlainResult("c1", p.Request.ID)};
    Error a, b;
    std::thread ta([&] {
      a = ErrorOf(ApplyNativeProtocolFacts(Database(*first, false), ctx_, Binding(), answered));
    });
    // The second ingest may start once the first stands at its statement; started sooner, it could
    // take the task lock first.
    ASSERT_TRUE(pause.WaitReached());
    std::thread tb([&] {
      Result<orm::Session> s = OpenSession();
      b = s ? ErrorOf(
                  ApplyNativeProtocolFacts(Database(*s, false), ctx_, Binding(), Facts(snapshot)))
            : s.error();
    });
    // Makes sure that the second ingest is really waiting for a lock before the first goes on;
    // otherwise the two could run one after the other and the test would show nothing.
    EXPECT_TRUE(testsupport::WaitForLockWaiters(db_, ctx_));
    pause.Release();
    ta.join();
    tb.join();
    // A deadlock would end one of the two transactions with an error, so both have to come back
    // without one.
    EXPECT_TRUE(a.IsNil()) << a.Text();
    EXPECT_TRUE(b.IsNil()) << b.Text();
    EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 1u);
    std::vector<AgentPlatformActivityEventPO> events = Events("task-1");
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].TaskEventSeq, int64_t(i + 1));
  }
}

}  // namespace
}  // namespace zelnor::database
