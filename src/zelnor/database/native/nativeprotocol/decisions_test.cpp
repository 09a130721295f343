/*
 * Drives the submission of approval decisions and question answers against a test database and
 * checks the receipt, the stored rows and the queued resume command. Most tests start from one
 * pause, whose approval call needs a decision for two members, so they can watch one decision
 * leave it open and two close it. Refusals, replays and broken connections are checked with
 * DumpAll: the dump taken before the call must equal the one taken after it. The recorder
 * statements_ is shared with the base fixture; it shows that a refused call sent no SQL and can
 * make a chosen statement fail.
 */
#include "zelnor/database/native/nativeprotocol/decisions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/decisions_internal.h"
#include "zelnor/database/native/nativeprotocol/session_testing.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;

// Adds the common pause to the session fixture, along with readers that look at the stored rows
// directly instead of relying on the receipt.
class DecisionsTest : public testsupport::SessionOpsTest {
 protected:
  // A request of two members and the pause of ap-session-1 on its approval call a1.
  nativeprotocol::PreparedRequest PausedOnApproval(const std::vector<std::string>& more = {}) {
    // The approval call carries the request's ID, so the request must be prepared before the pause
    // is written.
    nativeprotocol::PreparedRequest p = Prepare("op-1", 2);
    std::vector<std::string> calls = {ApprovalCall("a1", p.Request.ID)};
    calls.insert(calls.end(), more.begin(), more.end());
    PauseOn(calls);
    // The setup's own statements are dropped here, so what the recorder holds later comes from the
    // test.
    statements_.Clear();
    return p;
  }
  // Reads without a filter, so a second grant would show in the count whatever task or thread it
  // was written for.
  std::vector<AgentPlatformGenerationApprovalSessionModeCommandPO> Grants() {
    std::vector<AgentPlatformGenerationApprovalSessionModeCommandPO> out;
    ZELNOR_EXPECT_OK(
        db_.Model<AgentPlatformGenerationApprovalSessionModeCommandPO>().Find(ctx_, &out));
    return out;
  }
  std::vector<AgentPlatformGenerationApprovalSessionModePO> Modes() {
    std::vector<AgentPlatformGenerationApprovalSessionModePO> out;
    ZELNOR_EXPECT_OK(db_.Model<AgentPlatformGenerationApprovalSessionModePO>().Find(ctx_, &out));
    return out;
  }
  // Reads the answer stored for an approval call of the paused session. While members are still
  // undecided it fails with ErrRecordNotFound, which the tests use as the sign that the call is
  // open.
  Result<nativeprotocol::Feedback> ApprovalFeedback(const std::string& call = "a1") {
    return nativeprotocol::NewStore(db_).ReadBoundFeedback(ctx_, Binding().Scope(), Paused(),
                                                           {call, "approval"});
  }
  // Looks up a question's id in the stored call binding; question calls are kept under the kind
  // "approval" as well. A failed read and a binding without a question both give "", so a caller
  // should assert that the id is not empty before using it.
  std::string QuestionOf(const std::string& call) {
    Result<nativeprotocol::CallBinding> b = nativeprotocol::NewStore(db_).ReadCallBinding(
        ctx_, Binding().Scope(), Paused(), {call, "approval"});
    return b && b->Question ? b->Question->ID : "";
  }
};

// Two members are decided in two submissions. After the first, 2 - 1 = 1 decision is pending, so
// there is neither feedback nor a resume command; the second brings it to 0 and queues exactly
// one.
TEST_F(DecisionsTest, PartialThenLastDecisionEnqueuesTheResume) {
  nativeprotocol::PreparedRequest p = PausedOnApproval();
  Result<NativeProtocolDecisionReceipt> first = Submit(Submission(p, {true}));
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(first->DecisionsSaved, 1);
  EXPECT_EQ(first->PendingDecisions, 1);
  EXPECT_EQ(first->PendingBindings, 0);
  EXPECT_EQ(first->ResumeCommandID, "");
  EXPECT_TRUE(Commands(std::string(nativeprotocol::kResumeCommandType)).empty());
  EXPECT_TRUE(ErrorOf(ApprovalFeedback()).Is(orm::ErrRecordNotFound));

  // The last member rejected: the call is still answered with approved true.
  NativeProtocolDecisionSubmission last = Submission(p, {false, false});
  // The flags go to the members in order, so dropping the first entry leaves only the second
  // member's rejection. Kept, it would contradict the approval already stored for the first
  // member.
  last.Decisions.erase(last.Decisions.begin());
  Result<NativeProtocolDecisionReceipt> done = Submit(last);
  ZELNOR_ASSERT_OK(done);
  EXPECT_EQ(done->DecisionsSaved, 1);
  EXPECT_EQ(done->PendingDecisions, 0);
  EXPECT_TRUE(done->ResumeCommandID.starts_with("native-pause-")) << done->ResumeCommandID;
  EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 1u);
  Result<nativeprotocol::Feedback> fb = ApprovalFeedback();
  ASSERT_TRUE(fb.has_value()) << fb.error().Text();
  ASSERT_TRUE(fb->Approval.has_value());
  EXPECT_TRUE(fb->Approval->Approved);
  // The receipt is compared as text, which pins the field names, their order and the fact that
  // zero counts are written out.
  EXPECT_EQ(
      *json::Marshal(*done),
      R"({"decisions_saved":1,"pending_decisions":0,"pending_bindings":0,"pending_results":0,"resume_command_id":")" +
          done->ResumeCommandID + R"("})");

  // The same decisions again change nothing; the opposite one is a conflict.
  const std::string before = DumpAll();
  Result<NativeProtocolDecisionReceipt> again = Submit(last);
  ZELNOR_ASSERT_OK(again);
  // A repeat returns the same resume id, so a caller that lost the first receipt can ask again.
  EXPECT_EQ(again->ResumeCommandID, done->ResumeCommandID);
  EXPECT_EQ(DumpAll(), before);
  // A single false addresses the first member, who was approved above.
  EXPECT_TRUE(ErrorOf(Submit(Submission(p, {false}))).Is(ErrConflict));
  EXPECT_EQ(DumpAll(), before);
}

// With allow scope "session", one submission both answers the call and switches the thread's mode,
// leaving one mode row and one grant row that refer to each other.
TEST_F(DecisionsTest, ASessionWideGrantSwitchesTheThreadToAutoOnce) {
  nativeprotocol::PreparedRequest p = PausedOnApproval();
  NativeProtocolDecisionSubmission s = Submission(p, {true, true});
  s.AllowScope = "session";
  Result<NativeProtocolDecisionReceipt> r = Submit(s);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->DecisionsSaved, 2);
  EXPECT_TRUE(r->ResumeCommandID.starts_with("native-pause-"));
  // The digest input is spelled out instead of taken from the helper. Another order of the ids or
  // other spacing would give another id, and a repeated grant would no longer find its own command
  // row.
  const std::string id =
      "native-auto-" + Sha256Hex(R"(["task-1","run-1","ap-conversation-1","ap-session-1"])");
  EXPECT_EQ(nativeProtocolSessionAutoModeID(Binding(), Paused()), id);
  std::vector<AgentPlatformGenerationApprovalSessionModeCommandPO> grants = Grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].ClientModeID, id);
  EXPECT_EQ(grants[0].Mode, "auto");
  EXPECT_EQ(grants[0].UserID, 42);
  EXPECT_EQ(grants[0].ProjectID, "p1");
  EXPECT_EQ(grants[0].ThreadID, "th-task-1");
  EXPECT_EQ(grants[0].AppliedRevision, 1);
  std::vector<AgentPlatformGenerationApprovalSessionModePO> modes = Modes();
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].Mode, "auto");
  EXPECT_EQ(modes[0].ClientModeID, id);
  EXPECT_EQ(grants[0].SessionModeID, modes[0].SessionModeID);

  // Repeated, the grant finds its command row and writes nothing more.
  const std::string before = DumpAll();
  ZELNOR_ASSERT_OK(Submit(s));
  EXPECT_EQ(DumpAll(), before);

  // A grant recorded under this id for another thread is a conflict.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_generation_approval_session_mode_commands "
                            "SET thread_id = 'th-other'"));
  // The id is built from task, run, conversation and session but not from the thread. The altered
  // row is therefore still found, and it is the comparison of its thread that fails.
  EXPECT_TRUE(ErrorOf(Submit(s)).Is(ErrConflict));
}

// Malformed arguments must be refused with ErrInvalid before any statement is sent, both for
// decisions and for question answers.
TEST_F(DecisionsTest, RefusedBeforeAnyStatement) {
  nativeprotocol::PreparedRequest p = PausedOnApproval();
  struct Case {
    std::string name;
    std::function<void(NativeProtocolDecisionSubmission&)> edit;
  };
  // Ids made only of spaces or tabs count as missing. The allow scope is matched exactly:
  // "session" is accepted elsewhere in these tests, but "Session" is not.
  const std::vector<Case> cases = {
      {"no tool call", [](auto& s) { s.ToolCallID = ""; }},
      {"a blank tool call", [](auto& s) { s.ToolCallID = "  "; }},
      {"no request", [](auto& s) { s.RequestID = ""; }},
      {"a blank request", [](auto& s) { s.RequestID = " \t"; }},
      {"a blank member", [](auto& s) { s.Decisions[0].MemberID = " "; }},
      {"no decisions", [](auto& s) { s.Decisions.clear(); }},
      {"33 decisions", [](auto& s) { s.Decisions.resize(33, s.Decisions[0]); }},
      {"Session as allow scope", [](auto& s) { s.AllowScope = "Session"; }},
      {"thread as allow scope", [](auto& s) { s.AllowScope = "thread"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh, valid submission, so the edit is the only reason for the refusal.
    NativeProtocolDecisionSubmission s = Submission(p, {true});
    c.edit(s);
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(Submit(s)).Is(ErrInvalid));
    EXPECT_TRUE(statements_.Sql().empty());
  }
  struct AnswerCase {
    std::string name, call, question;
    bool function;
  };
  testsupport::QuestionAnswerDouble host;
  // Each case spoils one argument and keeps the others usable. The last one passes nullptr in
  // place of the answer function, which has to be noticed before it would be called.
  for (const AnswerCase& c : std::vector<AnswerCase>{{"no call", "", "q", true},
                                                     {"a blank call", "  ", "q", true},
                                                     {"no question", "q1", "", true},
                                                     {"a blank question", "q1", " ", true},
                                                     {"no answer function", "q1", "q", false}}) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    EXPECT_TRUE(
        ErrorOf(SubmitNativeProtocolQuestion(store_, ctx_, Route(), Invocation(), c.call,
                                             c.question, c.function ? host.Function() : nullptr))
            .Is(ErrInvalid));
    EXPECT_TRUE(statements_.Sql().empty());
  }
}

// These submissions are well formed and are refused only against stored state. Decisions that do
// not fit the request's members or the grant give ErrInvalid; a call, request or continuation
// scope that does not match the pause gives ErrConflict.
TEST_F(DecisionsTest, RoutedRefusalsWriteNothing) {
  // c1 belongs to the pause but is no approval, which separates that case from a9, which is not in
  // the pause at all.
  nativeprotocol::PreparedRequest p = PausedOnApproval({PlainCall("c1")});
  // The second request really exists, so its case fails because a1 belongs to the first request
  // and not because the id is unknown.
  nativeprotocol::PreparedRequest other = Prepare("op-2", 1);
  struct Case {
    std::string name;
    std::function<void(NativeProtocolDecisionSubmission&)> edit;
    Error want;
  };
  const std::vector<Case> cases = {
      {"unknown member", [](auto& s) { s.Decisions[0].MemberID = "m-unknown"; }, ErrInvalid},
      {"repeated member", [](auto& s) { s.Decisions[1] = s.Decisions[0]; }, ErrInvalid},
      {"no approved flag", [](auto& s) { s.Decisions[1].Approved.reset(); }, ErrInvalid},
      {"rejection in a session grant",
       [](auto& s) {
         s.AllowScope = "session";
         s.Decisions[1].Approved = false;
       },
       ErrInvalid},
      {"a plain call", [](auto& s) { s.ToolCallID = "c1"; }, ErrConflict},
      {"a call outside the pause", [](auto& s) { s.ToolCallID = "a9"; }, ErrConflict},
      {"another request", [&](auto& s) { s.RequestID = other.Request.ID; }, ErrConflict},
      {"a continuation scope without a continuation",
       [](auto& s) { s.ContinuationScopeID = "native_scope_x"; }, ErrConflict},
  };
  const std::string before = DumpAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several edits spoil only the second decision. The unchanged dump then shows that the valid
    // first decision is not saved on its own.
    NativeProtocolDecisionSubmission s = Submission(p, {true, true});
    c.edit(s);
    Error err = ErrorOf(Submit(s));
    EXPECT_TRUE(err.Is(c.want)) << (err ? err.Text() : "no error");
    EXPECT_EQ(DumpAll(), before);
  }
  // Another session of the run is not paused.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE agent_platform_runs SET platform_session_id = 'ap-session-3'"));
  // The run row now names the session of the invocation, so the two agree and the missing pause is
  // what remains to be refused.
  EXPECT_TRUE(ErrorOf(Submit(Submission(p, {true}), Invocation("ap-session-3")))
                  .Is(ErrNativeProtocolSessionNotPaused));
}

// Two questions share one pause. An answer comes from a host function that is handed the stored
// question, and the receipt counts open questions as pending decisions.
TEST_F(DecisionsTest, QuestionAnswers) {
  PauseOn({QuestionCall("q1", kStyleQuestion), QuestionCall("q2", kStyleQuestion)});
  const std::string q1 = QuestionOf("q1");
  ASSERT_FALSE(q1.empty());
  struct Case {
    std::string name;
    std::string call, question;
    std::function<void(testsupport::QuestionAnswerDouble&)> edit;
    Error want;
  };
  // The first three cases concern what the host function returns, and its own error must come back
  // unchanged. The last two pair q1's question with another call: q2 is bound to a different
  // question, a conflict, while q9 has no binding, so the store's not-found error comes through.
  const std::vector<Case> cases = {
      {"no answers", "q1", q1, [](auto& h) { h.approval.OverrideArgs.bytes.clear(); }, ErrInvalid},
      {"not approving", "q1", q1, [](auto& h) { h.approval.Approved = false; }, ErrInvalid},
      {"the host's own error", "q1", q1, [](auto& h) { h.fail = ErrNativeProtocolNotSelected; },
       ErrNativeProtocolNotSelected},
      {"the question of another call", "q2", q1, nullptr, ErrConflict},
      {"a call that is not bound", "q9", q1, nullptr, orm::ErrRecordNotFound},
  };
  const std::string before = DumpAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::QuestionAnswerDouble host;
    // Cases with nullptr leave the double as it is; calling an empty std::function would throw.
    if (c.edit) c.edit(host);
    Error err = ErrorOf(SubmitNativeProtocolQuestion(store_, ctx_, Route(), Invocation(), c.call,
                                                     c.question, host.Function()));
    EXPECT_TRUE(err.Is(c.want)) << (err ? err.Text() : "no error");
    EXPECT_EQ(DumpAll(), before);
  }

  testsupport::QuestionAnswerDouble host;
  Result<NativeProtocolDecisionReceipt> r =
      SubmitNativeProtocolQuestion(store_, ctx_, Route(), Invocation(), "q1", q1, host.Function());
  ZELNOR_ASSERT_OK(r);
  // The host is asked once, with the question read from the store.
  ASSERT_EQ(host.asked.size(), 1u);
  EXPECT_EQ(host.asked[0].ID, q1);
  EXPECT_EQ(r->DecisionsSaved, 1);
  EXPECT_EQ(r->PendingDecisions, 1);  // q2 is still open
  EXPECT_EQ(r->ResumeCommandID, "");
  // q2 is the last open call, so its answer takes the pending count from 1 to 0 and queues the
  // resume.
  Result<NativeProtocolDecisionReceipt> last = SubmitNativeProtocolQuestion(
      store_, ctx_, Route(), Invocation(), "q2", QuestionOf("q2"), host.Function());
  ZELNOR_ASSERT_OK(last);
  EXPECT_EQ(last->PendingDecisions, 0);
  EXPECT_TRUE(last->ResumeCommandID.starts_with("native-pause-"));
}

// Both submissions decide both members, one approving and one rejecting. Which one wins is left
// open; the test only requires that the loser gets ErrConflict.
TEST_F(DecisionsTest, OppositeDecisionsFromTwoConnectionsHaveOneWinner) {
  nativeprotocol::PreparedRequest p = PausedOnApproval();
  // The submission must go through the db passed in, since sharing store_ would put both on one
  // connection and there would be no race.
  std::vector<Error> errors = OnConnections(2, [&](const Database& db, int i) {
    return ErrorOf(SubmitNativeProtocolDecisions(db, ctx_, Route(), Invocation(),
                                                 Submission(p, {i == 0, i == 0})));
  });
  // An Error converts to true when it is set, so each empty one adds 1 to the winners.
  const int won = (errors[0] ? 0 : 1) + (errors[1] ? 0 : 1);
  EXPECT_EQ(won, 1);
  for (const Error& e : errors) {
    if (e) {
      EXPECT_TRUE(e.Is(ErrConflict)) << e.Text();
    }
  }
  // Two rows are the winner's two members; a mix of both submissions or a second set would break
  // this or the single resume command.
  EXPECT_EQ(Rows("agent_native_core_decisions"), 2);
  EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 1u);
}

// Connections 0, 2, 4 and 6 send the same decisions while 1, 3, 5 and 7 ingest the same facts. All
// eight must succeed, because whoever comes later only repeats what is stored.
TEST_F(DecisionsTest, DecisionsRacingAnIngestOfTheSessionBothSucceed) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 2);
  // The snapshot lists the same calls as the stored pause, so ingesting it again describes that
  // pause and not a new one.
  const std::string snapshot = Snapshot({ApprovalCall("a1", p.Request.ID), PlainCall("c1")});
  PauseOn({ApprovalCall("a1", p.Request.ID), PlainCall("c1")});
  std::vector<Error> errors = OnConnections(8, [&](const Database& db, int i) {
    if (i % 2 == 0) {
      return ErrorOf(SubmitNativeProtocolDecisions(db, ctx_, Route(), Invocation(),
                                                   Submission(p, {true, false})));
    }
    // The ingest binds c1 and delivers its result, while the decisions answer a1. The pause needs
    // both, so either side may complete it, yet only one resume command may exist afterwards.
    NativeProtocolFacts f = Facts(snapshot);
    BindPlain(f, "c1", p.Request.ID);
    f.Feedback = {PlainResult("c1", p.Request.ID)};
    return ErrorOf(ApplyNativeProtocolFacts(db, ctx_, Binding(), f));
  });
  for (const Error& e : errors) EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(Rows("agent_native_core_decisions"), 2);
  EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 1u);
  std::vector<AgentPlatformActivityEventPO> events = Events("task-1");
  // Event numbers must run 1, 2, 3 and so on: a gap or a duplicate would mean that two connections
  // did not take turns in numbering the task's events.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].TaskEventSeq, int64_t(i + 1));
}

// Every statement of a successful submission, failed in turn, leaves nothing behind; the first
// run that reaches its end without a refused statement succeeds.
TEST_F(DecisionsTest, AFailureAtAnyStatementKeepsNothing) {
  nativeprotocol::PreparedRequest p = PausedOnApproval();
  NativeProtocolDecisionSubmission s = Submission(p, {true, true});
  s.AllowScope = "session";
  const std::string before = DumpAll();
  // Counting starts at 1, because FailAt(0, ...) is used below to switch the injection off.
  size_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE(n);
    statements_.Clear();
    statements_.FailAt(n, Errorf("injected"));
    Result<NativeProtocolDecisionReceipt> r = Submit(s);
    // If a submission sent 25 statements, rounds 1 to 25 would fail and round 26 would end the
    // loop with n = 26.
    if (r) break;
    // The test stops at the first leftover, since later rounds would then start from a partly
    // decided pause and prove nothing.
    ASSERT_EQ(DumpAll(), before);
  }
  // The failure for statement n was not reached and is still armed, so it is cleared before
  // Grants() sends its own query.
  statements_.FailAt(0, Error());
  // The lower bound keeps the test from passing with a loop that ended after only a few
  // statements.
  EXPECT_GT(n, 20u);
  EXPECT_EQ(Grants().size(), 1u);
}

// The submission's backend is ended from another connection once the decisions are written.
TEST_F(DecisionsTest, AKilledBackendMidSubmissionKeepsNothing) {
  nativeprotocol::PreparedRequest p = PausedOnApproval();
  const std::string before = DumpAll();
  // The kill needs a connection of its own, as the victim's is busy inside its transaction.
  Result<orm::Session> killer = OpenSession();
  ZELNOR_ASSERT_OK(killer);
  std::atomic<bool> decided{false};
  std::atomic<bool> killed{false};
  orm::Options options;
  // The flag is set once an insert of decisions has returned, and the hook below acts at the next
  // statement. At that moment the rows are written but not committed.
  options.observer.after = [&](const Context&, const orm::StatementInfo& st,
                               const orm::StatementResult&) {
    if (st.sql.find("agent_native_core_decisions") != std::string::npos &&
        st.sql.starts_with("INSERT")) {
      decided = true;
    }
  };
  options.observer.before = [&](const Context&, const orm::StatementInfo&) -> Status {
    if (decided && !killed) {
      // Set before the kill is sent, so it is attempted only once.
      killed = true;
      // Between two statements the victim shows up as idle in transaction, which is how it is
      // found without knowing its pid. The filter spares the killer's own backend but would end
      // any other session of this database in that state.
      Result<int64_t> n = killer->Exec(
          Context::Background(),
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
          "current_database() AND pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'");
      if (!n) return Fail(n.error());
    }
    // The victim's statement is let through, so the failure comes from the lost connection and not
    // from the hook.
    return Ok();
  };
  Result<orm::Session> victim = OpenSession(options);
  ZELNOR_ASSERT_OK(victim);
  EXPECT_TRUE(ErrorOf(SubmitNativeProtocolDecisions(Database(*victim, false), ctx_, Route(),
                                                    Invocation(), Submission(p, {true, true}))));
  // Without this check, a submission that failed for some earlier reason would pass as well.
  EXPECT_TRUE(killed.load());
  EXPECT_EQ(DumpAll(), before);
}

// Both entry points must give up on a context that is already done before they send anything.
TEST_F(DecisionsTest, DoneContextsSendNothing) {
  nativeprotocol::PreparedRequest p = PausedOnApproval();
  testsupport::QuestionAnswerDouble host;
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"SubmitNativeProtocolDecisions",
           [&](const Context& c) {
             return ErrorOf(SubmitNativeProtocolDecisions(store_, c, Route(), Invocation(),
                                                          Submission(p, {true})));
           }},
          {"SubmitNativeProtocolQuestion",
           [&](const Context& c) {
             // The arguments pass the checks for blank ids and for a missing function. The pause
             // has no call q1, which does not matter as long as the context is checked before any
             // lookup.
             return ErrorOf(SubmitNativeProtocolQuestion(store_, c, Route(), Invocation(), "q1",
                                                         "question", host.Function()));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
