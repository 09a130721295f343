#include "zelnor/database/native/nativeprotocol/ingest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/pause_activity.h"
#include "zelnor/database/native/nativeprotocol/pause_testing.h"
#include "zelnor/database/native/nativeprotocol/result_collection.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;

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
    ASSERT_TRUE(db_.Create(ctx_, &a).ok());
    Result<int64_t> n = db_.Model<AgentPlatformTaskPO>()
                            .Where("task_id = ?", "task-1")
                            .UpdateColumns(ctx_, {{"next_activity_seq", int64_t{1}}});
    ASSERT_TRUE(n.has_value());
  }

  // The question id of call q1 of the paused session.
  std::string QuestionID(const std::string& call = "q1") {
    Result<nativeprotocol::CallBinding> b = nativeprotocol::NewStore(db_).ReadCallBinding(
        ctx_, Binding().Scope(), Paused(), {call, "approval"});
    EXPECT_TRUE(b.has_value() && b->Question.has_value());
    return b && b->Question ? b->Question->ID : "";
  }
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
  const std::string snapshot = Snapshot({PlainCall("c1"), ApprovalCall("a1", p.Request.ID),
                                         QuestionCall("q1", kStyleQuestion)});
  NativeProtocolFacts first = Facts(snapshot);
  BindPlain(first, "c1", p.Request.ID);
  Result<NativeProtocolAdvance> adv = Ingest(first);
  ASSERT_TRUE(adv.has_value()) << adv.error().Text();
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
  EXPECT_EQ(acts[1].ActivitySeq, 2);
  std::vector<AgentPlatformActivityEventPO> events = Events("task-1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].SourceEventID,
            "native_protocol_pause_barrier:ap-session-1:activity-reasoning");
  EXPECT_EQ(events[0].TaskEventSeq, 1);
  EXPECT_EQ(events[1].SourceEventID, "native_protocol_pause:" + acts[1].ActivityID + ":rev:1");
  EXPECT_EQ(events[1].TaskEventSeq, 2);
  EXPECT_EQ(events[1].SourceEngine, "gateway");
  EXPECT_EQ(events[1].PayloadProtocol, "tob.activity.v1");
  EXPECT_EQ(Commands(std::string(kResultCollectionCommandType)).size(), 1u);
  EXPECT_TRUE(Commands(std::string(nativeprotocol::kResumeCommandType)).empty());
  EXPECT_EQ(ReadTask("task-1").LastEventSeq, 2);

  // The same report again writes nothing.
  const std::string before = Dump();
  Result<NativeProtocolAdvance> again = Ingest(first);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(Dump(), before);

  // Decided, answered and with its result, the pause is resumed once.
  Decide(p, true);
  NativeProtocolFacts done = Facts(snapshot);
  done.Feedback = {PlainResult("c1", p.Request.ID),
                   Answer("q1", R"({"answers":{"Which style?":"Ink"}})")};
  adv = Ingest(done);
  ASSERT_TRUE(adv.has_value()) << adv.error().Text();
  EXPECT_TRUE(adv->CommandID.starts_with("native-pause-")) << adv->CommandID;
  EXPECT_EQ(adv->PendingDecisions, 0);
  EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 1u);
  acts = Activities();
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[1].Status, "succeeded");
  EXPECT_EQ(acts[1].Revision, 2);
  EXPECT_NE(acts[1].DisplayPayloadJSON.text.find(R"("read_only": true)"), std::string::npos)
      << acts[1].DisplayPayloadJSON.text;
  EXPECT_EQ(Events("task-1").size(), 3u);

  const std::string after = Dump();
  adv = Ingest(done);
  ASSERT_TRUE(adv.has_value()) << adv.error().Text();
  EXPECT_EQ(Dump(), after);
}

TEST_F(PauseIngestTest, AMalformedSnapshotIsOneDiagnosticAndNoFact) {
  const std::string bad1 = R"({"session_id":"ap-session-1","status":"bogus"})";
  const std::string bad2 = Snapshot({PlainCall("c1"), PlainCall("c1")});
  Result<NativeProtocolAdvance> adv = Ingest(Facts(bad1));
  ASSERT_TRUE(adv.has_value()) << adv.error().Text();
  const std::string id = nativeProtocolDiagnosticID("task-1", "run-1", "ap-session-1");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(adv->DiagnosticID, id);
  EXPECT_FALSE(adv->PauseConfirmed);
  EXPECT_EQ(Rows("agent_native_core_pauses"), 0);
  EXPECT_EQ(Rows("agent_native_core_sessions"), 0);
  AgentPlatformNativeProtocolDiagnosticPO row;
  ASSERT_TRUE(db_.Model<AgentPlatformNativeProtocolDiagnosticPO>().First(ctx_, &row).ok());
  EXPECT_EQ(row.Code, "ap_pause_contract_invalid");
  EXPECT_EQ(row.SnapshotHash, Sha256Hex(bad1));
  EXPECT_EQ(row.ParentSessionID, "ap-session-1");

  adv = Ingest(Facts(bad2));
  ASSERT_TRUE(adv.has_value()) << adv.error().Text();
  EXPECT_EQ(adv->DiagnosticID, id);
  EXPECT_EQ(Rows("agent_platform_native_protocol_diagnostics"), 1);
  AgentPlatformNativeProtocolDiagnosticPO kept;
  ASSERT_TRUE(db_.Model<AgentPlatformNativeProtocolDiagnosticPO>().First(ctx_, &kept).ok());
  EXPECT_EQ(kept.SnapshotHash, Sha256Hex(bad1));
}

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
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM agent_platform_native_protocol_diagnostics").has_value());
    const NativeProtocolFacts f = Facts(Snapshot({PlainCall("c1"), QuestionCall("q1", c.metadata)}));
    for (int report = 1; report <= 2; ++report) {
      SCOPED_TRACE(report);
      Result<NativeProtocolAdvance> adv = Ingest(f);
      ASSERT_TRUE(adv.has_value()) << adv.error().Text();
      EXPECT_EQ(adv->DiagnosticID, id);
      EXPECT_FALSE(adv->PauseConfirmed);
      EXPECT_EQ(adv->CommandID, "");
    }
    EXPECT_EQ(Rows("agent_platform_native_protocol_diagnostics"), 1);
    for (const char* table : {"agent_native_core_sessions", "agent_native_core_pauses",
                              "agent_native_core_calls", "agent_native_core_feedback",
                              "agent_platform_activities", "agent_platform_task_commands"}) {
      EXPECT_EQ(Rows(table), 0) << table;
    }
  }
}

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
  invalid.UserID = 0;
  const std::vector<Case> cases = {
      {"invalid binding", invalid, Paused()},
      {"other conversation", Binding(), {"ap-conversation-2", "ap-session-1"}},
      {"blank session", Binding(), {"ap-conversation-1", ""}},
      {"spaces session", Binding(), {"ap-conversation-1", "  "}},
      {"padded session", Binding(), {"ap-conversation-1", " ap-session-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    NativeProtocolFacts f = Facts();
    f.Session = c.session;
    EXPECT_TRUE(ErrorOf(ApplyNativeProtocolFacts(store_, ctx_, c.binding, f)).Is(ErrInvalid));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(PauseIngestTest, MismatchesAreConflicts) {
  NativeProtocolFacts f = Facts();
  f.Session.ParentSessionID = "ap-session-9";
  EXPECT_TRUE(ErrorOf(Ingest(f)).Is(ErrConflict));
  nativeprotocol::NativeProtocolBinding other = Binding();
  other.AllowedTools["extra_tool"] = "call";
  EXPECT_TRUE(ErrorOf(ApplyNativeProtocolFacts(store_, ctx_, other, Facts())).Is(ErrConflict));
}

TEST_F(PauseIngestTest, TheWorkerDeliversTheResumeAndTheRunFollowsTheChild) {
  Result<int64_t> n = db_.Model<AgentPlatformTaskPO>()
                          .Where("task_id = ?", "task-1")
                          .UpdateColumns(ctx_, {{"status", std::string("waiting_user")}});
  ASSERT_TRUE(n.has_value());
  nativeprotocol::PreparedRequest p = Prepare("op-0", 1);
  NativeProtocolFacts f = Facts(testsupport::PausedSnapshotFixture());
  BindPlain(f, "c1", p.Request.ID);
  f.Feedback = {PlainResult("c1", p.Request.ID, R"({"ok":true,"n":1e3,"z":-0})")};
  Result<NativeProtocolAdvance> adv = Ingest(f);
  ASSERT_TRUE(adv.has_value()) << adv.error().Text();
  ASSERT_TRUE(adv->CommandID.starts_with("native-pause-"));
  // jsonb stores 1e3 as 1000 and -0 as 0: a later attempt still finds its own command.
  Result<NativeProtocolAdvance> replay = Ingest(f);
  ASSERT_TRUE(replay.has_value()) << replay.error().Text();
  EXPECT_EQ(replay->CommandID, adv->CommandID);

  testsupport::FakeDeliveryWorker worker(store_, Binding().Route(), clock_);
  Result<std::optional<NativeProtocolHandoff>> handoff =
      worker.Deliver(adv->CommandID, testsupport::PausedSnapshotFixture(),
                     testsupport::AcceptedResumeFixture(), testsupport::ChildSnapshotFixture());
  ASSERT_TRUE(handoff.has_value()) << handoff.error().Text();
  ASSERT_TRUE(handoff->has_value() && (*handoff)->Run.has_value());
  AgentPlatformRunPO run;
  ASSERT_TRUE(db_.Model<AgentPlatformRunPO>().Where("run_id = ?", "run-1").First(ctx_, &run).ok());
  EXPECT_EQ(run.PlatformSessionID, "ap-session-2");
  EXPECT_EQ(ReadTask("task-1").Status, "running");
  EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType))[0].Status, "succeeded");
}

TEST_F(PauseIngestTest, ExportFailedWithAConfirmedPauseStopsInsteadOfResuming) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  const std::string snapshot = Snapshot({PlainCall("c1"), ApprovalCall("a1", p.Request.ID)});
  ASSERT_TRUE(Ingest(Facts(snapshot)).has_value());
  NativeProtocolFacts stop = Facts(snapshot);
  stop.ExportFailed = true;
  Result<NativeProtocolAdvance> adv = Ingest(stop);
  ASSERT_TRUE(adv.has_value()) << adv.error().Text();
  EXPECT_TRUE(adv->PauseConfirmed);
  EXPECT_EQ(adv->CommandID, "native-export-stop-task-1");
  ASSERT_TRUE(Ingest(stop).has_value());  // the stored stop is found and compared

  Decide(p, true);
  NativeProtocolFacts done = Facts(snapshot);
  BindPlain(done, "c1", p.Request.ID);
  done.Feedback = {PlainResult("c1", p.Request.ID)};
  adv = Ingest(done);
  ASSERT_TRUE(adv.has_value()) << adv.error().Text();
  EXPECT_EQ(adv->CommandID, "native-export-stop-task-1");
  std::vector<AgentPlatformTaskCommandPO> resumes =
      Commands(std::string(nativeprotocol::kResumeCommandType));
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0].CommandID, "native-export-stop-task-1");
}

TEST_F(PauseIngestTest, ExportFailedWithoutAPauseIsAConflict) {
  NativeProtocolFacts stop = Facts();
  stop.ExportFailed = true;
  const std::string before = Dump();
  EXPECT_TRUE(ErrorOf(Ingest(stop)).Is(ErrConflict));
  EXPECT_EQ(Dump(), before);
}

TEST_F(PauseIngestTest, ExecutionFailuresOfTheSnapshot) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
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
  for (const char* id : {"e1", "u2"}) {
    nativeprotocol::CallBinding b;
    b.Call = {id, "call"};
    b.RequestID = p.Request.ID;
    f.Calls.push_back(b);
  }
  Result<NativeProtocolAdvance> adv = Ingest(f);
  ASSERT_TRUE(adv.has_value()) << adv.error().Text();
  ASSERT_EQ(adv->DiagnosticID, "");
  EXPECT_EQ(adv->PendingResults, 2);  // e1 and u2 still wait for their results
  nativeprotocol::Store store = nativeprotocol::NewStore(db_);
  struct Want {
    const char* id;
    bool rejected;
    bool answered;
  };
  for (const Want& w : {Want{"e1", false, false}, Want{"e2", true, true}, Want{"u1", true, true},
                        Want{"u2", false, false}}) {
    SCOPED_TRACE(w.id);
    Result<nativeprotocol::CallBinding> b =
        store.ReadCallBinding(ctx_, Binding().Scope(), Paused(), {w.id, "call"});
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(b->ExecutionRejected, w.rejected);
    EXPECT_EQ(store.ReadBoundFeedback(ctx_, Binding().Scope(), Paused(), {w.id, "call"}).has_value(),
              w.answered);
  }
}

TEST_F(PauseIngestTest, EightConnectionsIngestingAndAnsweringEndWithOneResume) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 2);
  const std::string snapshot = Snapshot({PlainCall("c1"), ApprovalCall("a1", p.Request.ID)});
  std::vector<Error> errors(8);
  testsupport::RunAtOnce(8, [&](int i) {
    Result<orm::Session> s = OpenSession();
    if (!s) {
      errors[i] = s.error();
      return;
    }
    Database db(*s, false);
    NativeProtocolFacts f = Facts(snapshot);
    if (i % 2 == 1) {
      std::vector<nativeprotocol::Decision> ds;
      for (const nativeprotocol::MemberRef& ref : p.Refs) ds.push_back({ref, true});
      Status st = nativeprotocol::NewStore(*s).SaveDecisions(ctx_, Binding().Scope(), p.Request.ID,
                                                            ds, [](orm::Session&) { return Ok(); });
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
  Result<NativeProtocolAdvance> last = Ingest(Facts(snapshot));
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_TRUE(last->CommandID.starts_with("native-pause-"));
  EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 1u);
  std::vector<AgentPlatformActivityEventPO> events = Events("task-1");
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].TaskEventSeq, int64_t(i + 1));
  EXPECT_EQ(ReadTask("task-1").LastEventSeq, int64_t(events.size()));
}

// The statements a successful ingest would send, recorded in a transaction that is rolled back.
std::vector<std::string> DryRunStatements(testsupport::PauseTest& t, const orm::Session& db,
                                          const Context& ctx, testsupport::StatementRecorder& rec,
                                          const NativeProtocolFacts& f) {
  rec.Clear();
  Status st = db.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<NativeProtocolAdvance> adv =
        ApplyNativeProtocolFacts(Database(tx, false), ctx, testsupport::PauseTest::Binding(), f);
    EXPECT_TRUE(adv.has_value()) << adv.error().Text();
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
  size_t activityLock = 0;
  size_t deliveryRead = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (activityLock == 0 && sql[i].find("agent_platform_activities") != std::string::npos &&
        sql[i].find("source_type") != std::string::npos) {
      activityLock = i + 1;
    }
    if (deliveryRead == 0 && sql[i].find("resume_from") != std::string::npos) deliveryRead = i + 1;
  }
  ASSERT_GT(activityLock, 0u);
  ASSERT_GT(deliveryRead, 0u);
  const std::string before = Dump();
  statements_.FailAt(activityLock, Errorf("injected"));
  EXPECT_TRUE(ErrorOf(Ingest(f)));
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Rows("agent_native_core_pauses"), 0);

  // A failed optional read of the sync runs in a savepoint: the ingest goes on and commits.
  statements_.FailAt(deliveryRead, Errorf("injected"));
  Result<NativeProtocolAdvance> adv = Ingest(f);
  ASSERT_TRUE(adv.has_value()) << adv.error().Text();
  EXPECT_EQ(Activities().size(), 1u);
}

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
  const std::string fiveWithStrings =
      R"({"type":"question","questions":[{"question":"1","options":["a","b"]},{"question":"2"},{"question":"3"},{"question":"4"},{"question":"5"}]})";
  const std::string snapshot = Snapshot({QuestionCall("q1", fiveWithStrings)});
  Result<NativeProtocolAdvance> restricted = Ingest(Facts(snapshot));
  ASSERT_TRUE(restricted.has_value()) << restricted.error().Text();
  EXPECT_FALSE(restricted->DiagnosticID.empty());  // refused in the restricted form
  Result<int64_t> n = db_.Model<AgentPlatformRunPO>()
                          .Where("run_id = ?", "run-1")
                          .UpdateColumns(ctx_, {{"continuation_context_json",
                                                 orm::Json(R"({"ad_agent_source":{"run_id":"ad-1"}})")}});
  ASSERT_TRUE(n.has_value());
  Result<NativeProtocolAdvance> adv = Ingest(Facts(snapshot));
  ASSERT_TRUE(adv.has_value()) << adv.error().Text();
  EXPECT_EQ(adv->DiagnosticID, "");
  EXPECT_EQ(adv->PendingDecisions, 1);
  std::vector<AgentPlatformActivityPO> acts = Activities();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_NE(acts[0].DisplayPayloadJSON.text.find("qitem_"), std::string::npos);
  const std::string before = Dump();
  ASSERT_TRUE(Ingest(Facts(snapshot)).has_value());
  EXPECT_EQ(Dump(), before);
}

// Two ingests of one session: the first holds the task and run locks (paused at a chosen
// statement) while the second queues on the task row; neither deadlocks and one resume results.
TEST_F(PauseIngestTest, TwoIngestsQueueOnTheTaskLock) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  Decide(p, true);
  const std::string snapshot = Snapshot({PlainCall("c1"), ApprovalCall("a1", p.Request.ID)});
  struct Case {
    const char* name;
    const char* table;  // the first statement on it is where the first ingest stops
  };
  for (const Case& c : {Case{"holding task and run", "agent_platform_native_protocol_bindings"},
                        Case{"holding the facts' session", "agent_platform_activities"}}) {
    SCOPED_TRACE(c.name);
    testsupport::StatementPause pause([&](std::string_view sql) {
      return sql.find(c.table) != std::string_view::npos;
    });
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = pause.Observer(statements_.Observer());
    Result<orm::Session> first = OpenSession(options);
    ASSERT_TRUE(first.has_value());
    NativeProtocolFacts answered = Facts(snapshot);
    BindPlain(answered, "c1", p.Request.ID);
    answered.Feedback = {PlainResult("c1", p.Request.ID)};
    Error a, b;
    std::thread ta([&] {
      a = ErrorOf(ApplyNativeProtocolFacts(Database(*first, false), ctx_, Binding(), answered));
    });
    ASSERT_TRUE(pause.WaitReached());
    std::thread tb([&] {
      Result<orm::Session> s = OpenSession();
      b = s ? ErrorOf(ApplyNativeProtocolFacts(Database(*s, false), ctx_, Binding(), Facts(snapshot)))
            : s.error();
    });
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; ++i) {
      int64_t n = 0;
      Result<bool> got = db_.ScanRow(ctx_, &n,
                                     "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                     "current_database() AND wait_event_type = 'Lock'");
      waiting = got && n > 0;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);
    pause.Release();
    ta.join();
    tb.join();
    EXPECT_TRUE(a.IsNil()) << a.Text();
    EXPECT_TRUE(b.IsNil()) << b.Text();
    EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 1u);
    std::vector<AgentPlatformActivityEventPO> events = Events("task-1");
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].TaskEventSeq, int64_t(i + 1));
  }
}

}  // namespace
}  // namespace zelnor::database
