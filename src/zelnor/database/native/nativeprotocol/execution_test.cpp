/*
 * Runs the execute, reject and expire calls of a paused session against a database fixture,
 * together with the authorisation calls that a resumed child session makes. A typical test
 * prepares a request, pauses the session on a list of tool calls, drives one operation and then
 * reads the stored call binding, feedback or resume commands back. Refusals and rollbacks are
 * checked by comparing a dump taken before the operation with one taken after it, and the refusals
 * that must come before any SQL by an empty statement log. The order of steps matters: a call
 * needs a pause that lists it, and a resume is enqueued once no decision, binding or result of
 * that pause is open.
 */
#include "zelnor/database/native/nativeprotocol/execution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/authorization.h"
#include "zelnor/database/native/nativeprotocol/session_testing.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;

// Wraps the operations with the fixture's store, context and route, so that a test names just the
// call, the request and, where it matters, the session. The operations go through store_, while
// CallOf and FeedbackOf read the facts back through a fact store opened on db_.
class ExecutionTest : public testsupport::SessionOpsTest {
 protected:
  // The "type" written here is the kind under which CallOf and FeedbackOf look the call up, so the
  // two have to stay equal.
  static std::string ExecuteCall(const std::string& id) {
    return R"({"tool_call_id":")" + id +
           R"(","tool_name":"workflow_execute_generation_batch","type":"call"})";
  }
  // Same conversation as the paused session, with ap-session-2 as the session that pauses next.
  // Reads of the second pause must pass this, since the helpers default to Paused().
  static nativeprotocol::Session Child() { return {"ap-conversation-1", "ap-session-2"}; }

  Status Execute(const std::string& call, const std::string& requestID,
                 testsupport::ExecutionCallbackDouble& host,
                 const NativeProtocolInvocation& inv = Invocation()) {
    return WithNativeProtocolExecution(store_, ctx_, Route(), inv, call, requestID,
                                       host.Callback());
  }
  Status Reject(const std::string& call, const NativeProtocolInvocation& inv = Invocation()) {
    return RecordNativeProtocolExecutionRejection(store_, ctx_, Route(), inv, call);
  }
  // A call that was not bound comes back as orm::ErrRecordNotFound, which the tests use as proof
  // that a failed execution was rolled back.
  Result<nativeprotocol::CallBinding> CallOf(const std::string& call,
                                             const nativeprotocol::Session& session = Paused()) {
    return nativeprotocol::NewStore(db_).ReadCallBinding(ctx_, Binding().Scope(), session,
                                                         {call, "call"});
  }
  Result<nativeprotocol::Feedback> FeedbackOf(const std::string& call,
                                              const nativeprotocol::Session& session = Paused()) {
    return nativeprotocol::NewStore(db_).ReadBoundFeedback(ctx_, Binding().Scope(), session,
                                                           {call, "call"});
  }
  // Moves the execute tool of the stored binding and of the run's start to the approval kind.
  void ExecuteToolAsApproval() {
    // The inner double quotes are needed because jsonb_set takes a JSON value, and a bare word is
    // not valid JSON. There is no WHERE clause, so each stored binding is changed.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "UPDATE agent_platform_native_protocol_bindings SET payload_json = "
                 "jsonb_set(payload_json, '{allowed_tools,workflow_execute_generation_batch}', "
                 "'\"approval\"')"));
    // The run's start carries its own copy of the allowed tools. With both copies changed alike,
    // the refusal that follows comes from the tool's kind and not from two copies that disagree.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "UPDATE agent_platform_runs SET continuation_context_json = "
                 "jsonb_set(continuation_context_json, "
                 "'{native_protocol_start,allowed_tools,workflow_execute_generation_batch}', "
                 "'\"approval\"')"));
  }
  // The resume of ap-session-1 delivered: the run follows the child ap-session-2.
  void Deliver(const std::string& commandID, const std::string& snapshot) {
    // The snapshot handed in describes the pause being resumed, so the caller builds it from the
    // same calls it gave to PauseOn.
    testsupport::FakeDeliveryWorker worker(store_, Route(), clock_);
    Result<std::optional<NativeProtocolHandoff>> done =
        worker.Deliver(commandID, snapshot, testsupport::AcceptedResumeFixture(),
                       testsupport::ChildSnapshotFixture());
    ZELNOR_ASSERT_OK(done);
  }
  Result<NativeProtocolAuthorizeResult> Authorization(const std::string& call,
                                                      const std::string& requestID) {
    // Reads as the child, with the child's snapshot to prove its lineage, so it fits both before
    // and after the run has moved on to ap-session-2.
    return ReadNativeProtocolAuthorization(store_, ctx_, Route(), ChildInvocation(), call,
                                           requestID, testsupport::ChildSnapshotFixture());
  }
};

// The whole road of a generation request: decisions, the resume and its delivery, the child's
// authorisation, its execute calls, the expiry and the next resume.
TEST_F(ExecutionTest, TheGenerationRoadEndToEnd) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 2);
  // Built from the same approval call as the pause on the next line; the delivery further down
  // needs it as text.
  const std::string snapshot = Snapshot({ApprovalCall("a1", p.Request.ID)});
  PauseOn({ApprovalCall("a1", p.Request.ID)});

  // Partial decisions: pending counts, no resume.
  Result<NativeProtocolDecisionReceipt> partial = Submit(Submission(p, {true}));
  ZELNOR_ASSERT_OK(partial);
  // Two members and one decision leave 2 - 1 = 1 open, which is enough to hold the resume back.
  EXPECT_EQ(partial->PendingDecisions, 1);
  EXPECT_EQ(partial->ResumeCommandID, "");
  // The child cannot be admitted before any resume was posted.
  EXPECT_TRUE(ErrorOf(ResolveNativeProtocolAuthorizeInvocation(store_, ctx_, Route(), Invocation()))
                  .Is(ErrConflict));

  // The last decision: the resume command.
  NativeProtocolDecisionSubmission rest = Submission(p, {true, false});
  // Submission builds decisions for both members. Dropping the first sends just the rejection of
  // the second, so the approval counted later can only come from the earlier partial submission.
  rest.Decisions.erase(rest.Decisions.begin());
  Result<NativeProtocolDecisionReceipt> last = Submit(rest);
  ZELNOR_ASSERT_OK(last);
  ASSERT_TRUE(last->ResumeCommandID.starts_with("native-pause-"));

  // Delivered, the run follows the child, which is admitted and reads the approval.
  Deliver(last->ResumeCommandID, snapshot);
  // No child snapshot is passed here: after the delivery ap-session-2 is the run's own session,
  // which is enough to be admitted.
  Result<nativeprotocol::NativeProtocolBinding> admitted =
      ResolveNativeProtocolAuthorizeInvocation(store_, ctx_, Route(), Invocation("ap-session-2"));
  ZELNOR_ASSERT_OK(admitted);
  EXPECT_EQ(*admitted, Binding());
  Result<NativeProtocolAuthorizeResult> auth = Authorization("a1", p.Request.ID);
  ZELNOR_ASSERT_OK(auth);
  EXPECT_EQ(auth->Protocol, "native-members-v1");
  EXPECT_EQ(auth->RequestID, p.Request.ID);
  // One approval from the partial submission and one rejection from the last one, hence 1 and 1
  // over two members.
  EXPECT_EQ(auth->ApprovedCount, 1);
  EXPECT_EQ(auth->RejectedCount, 1);
  ASSERT_EQ(auth->Members.size(), 2u);
  EXPECT_FALSE(auth->Members[0].Spec.has_value());

  // The child pauses on two execute calls.
  NativeProtocolFacts childPause;
  childPause.Session = Child();
  childPause.APSnapshot = Snapshot({ExecuteCall("e1"), ExecuteCall("e2")}, "ap-session-2");
  Result<NativeProtocolAdvance> paused = Ingest(childPause);
  ZELNOR_ASSERT_OK(paused);
  // Neither e1 nor e2 is bound to a request yet, so both count as pending bindings.
  EXPECT_EQ(paused->PendingBindings, 2);

  // An execution whose callback fails keeps no binding; one that succeeds binds the call.
  testsupport::ExecutionCallbackDouble host;
  host.fail = Errorf("generation service down");
  // Taken after the child's pause was stored, so the comparison below isolates what the failed
  // execution would have left behind.
  const std::string before = DumpAll();
  EXPECT_EQ(ErrorOf(Execute("e1", p.Request.ID, host, Invocation("ap-session-2"))).Text(),
            "generation service down");
  EXPECT_EQ(DumpAll(), before);
  EXPECT_TRUE(ErrorOf(CallOf("e1", Child())).Is(orm::ErrRecordNotFound));
  // An empty Error means no failure, so the same double succeeds from here on.
  host.fail = Error();
  Status ran = Execute("e1", p.Request.ID, host, Invocation("ap-session-2"));
  ZELNOR_ASSERT_OK(ran);
  // The double records the failed attempt too, which makes the successful one calls[1].
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[1].TaskID, "task-1");
  // Both members reach the host although one of them was rejected: the execution passes on the
  // request's members without filtering them by decision.
  EXPECT_EQ(host.calls[1].MemberIDs.size(), 2u);
  Result<nativeprotocol::CallBinding> bound = CallOf("e1", Child());
  ZELNOR_ASSERT_OK(bound);
  EXPECT_EQ(bound->RequestID, p.Request.ID);

  // The execution's result arrives; the expiry answers e2 and the next resume is enqueued.
  NativeProtocolFacts result;
  result.Session = Child();
  // e1 needs its result before the expiry runs. A bound call without feedback is not expired and
  // would stay a pending result, so no resume command would come out of it.
  result.Feedback = {PlainResult("e1", p.Request.ID)};
  ZELNOR_ASSERT_OK(Ingest(result));
  Result<NativeProtocolExpiry> expiry =
      ExpireNativeProtocolUnboundExecutes(store_, ctx_, Binding(), Child());
  ZELNOR_ASSERT_OK(expiry);
  // Of the two calls e1 is bound and answered, which leaves e2 as the one to expire.
  EXPECT_EQ(expiry->Expired, 1);
  EXPECT_TRUE(expiry->Advance.CommandID.starts_with("native-pause-"));
  // Each pause gets a resume command of its own, so the child's must differ from the one that
  // resumed its parent. That is also why two commands are counted below.
  EXPECT_NE(expiry->Advance.CommandID, last->ResumeCommandID);
  Result<nativeprotocol::Feedback> unavailable = FeedbackOf("e2", Child());
  ZELNOR_ASSERT_OK(unavailable);
  EXPECT_NE(unavailable->Content.bytes.find(R"("outcome":"execution_unavailable")"),
            std::string::npos)
      << unavailable->Content.bytes;
  EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 2u);

  // Again, the expiry finds nothing to answer and the same resume.
  Result<NativeProtocolExpiry> again =
      ExpireNativeProtocolUnboundExecutes(store_, ctx_, Binding(), Child());
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(again->Expired, 0);
  EXPECT_EQ(again->Advance.CommandID, expiry->Advance.CommandID);
}

// The host's callback starts the generation: it runs for the call that binds the execute call, and
// for no replay of it, in turn or at once; a failed attempt keeps no binding, so the next runs it.
TEST_F(ExecutionTest, AReplayedExecutionStartsTheGenerationOnce) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  nativeprotocol::PreparedRequest other = Prepare("op-2", 1);
  PauseOn({ExecuteCall("e1"), PlainCall("c1")});
  // Atomic because the host could be entered from two calls at once further down. The plain bool
  // next to it is changed before that part starts and only read afterwards.
  std::atomic<int> runs = 0;
  bool failing = true;
  const NativeProtocolExecutionCallback host =
      [&](orm::Session&, const nativeprotocol::NativeProtocolBinding&,
          const nativeprotocol::PreparedSnapshot&,
          const std::vector<nativeprotocol::MemberRef>&) -> Status {
    // Counted before the failure check, so a failed attempt shows up as well: one failure and one
    // success make 2, and replays must leave it there.
    ++runs;
    if (failing) return Errorf("generation service down");
    return Ok();
  };
  auto execute = [&](const std::string& requestID) {
    return WithNativeProtocolExecution(store_, ctx_, Route(), Invocation(), "e1", requestID, host);
  };
  EXPECT_EQ(ErrorOf(execute(p.Request.ID)).Text(), "generation service down");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(ErrorOf(CallOf("e1")).Is(orm::ErrRecordNotFound));
  failing = false;
  Status first = execute(p.Request.ID);
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(runs, 2);
  // Taken after the binding exists. Replays still attempt the resume, so the equal dump at the end
  // also shows that those attempts wrote nothing.
  const std::string bound = DumpAll();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Status again = execute(p.Request.ID);
    ZELNOR_EXPECT_OK(again);
  }
  EXPECT_EQ(runs, 2);
  // e1 is already bound at this point, so this covers two replays at the same time, not two first
  // executions racing for the binding.
  testsupport::RunAtOnce(2, [&](int) {
    Status st = execute(p.Request.ID);
    ZELNOR_EXPECT_OK(st);
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(DumpAll(), bound);
  // The call bound to the request refuses another one, without the host.
  EXPECT_TRUE(ErrorOf(execute(other.Request.ID)).Is(ErrConflict));
  EXPECT_EQ(runs, 2);
  // If the read fails, value_or yields an empty binding and the comparison fails with a message,
  // instead of an error result being dereferenced.
  EXPECT_EQ(CallOf("e1").value_or(nativeprotocol::CallBinding{}).RequestID, p.Request.ID);
}

// Keeps the two outcomes of an execute call apart: e2 is bound to a request and can no longer be
// rejected, while e1 is rejected and can be rejected again without a change.
TEST_F(ExecutionTest, RejectionsAnswerTheCallOnceAndResume) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  PauseOn({ExecuteCall("e1"), ExecuteCall("e2")});
  testsupport::ExecutionCallbackDouble host;
  ZELNOR_ASSERT_OK(Execute("e2", p.Request.ID, host));
  // An execution alone does not answer its call.
  EXPECT_TRUE(Commands(std::string(nativeprotocol::kResumeCommandType)).empty());
  // A call bound to a request cannot be rejected.
  EXPECT_TRUE(ErrorOf(Reject("e2")).Is(ErrConflict));

  ZELNOR_ASSERT_OK(Reject("e1"));
  Result<nativeprotocol::Feedback> fb = FeedbackOf("e1");
  ZELNOR_ASSERT_OK(fb);
  EXPECT_NE(fb->Content.bytes.find(R"("outcome":"execution_rejected")"), std::string::npos);
  const std::string before = DumpAll();
  ZELNOR_ASSERT_OK(Reject("e1"));
  EXPECT_EQ(DumpAll(), before);

  // Rejecting the last unanswered call of a pause enqueues its resume.
  nativeprotocol::Feedback result = PlainResult("e2", p.Request.ID);
  // Saves e2's result straight into the fact store. Together with e1's rejection both calls are
  // then answered, and the ingest that follows is the step after which exactly one resume command
  // is expected.
  ZELNOR_ASSERT_OK(
      nativeprotocol::NewStore(db_).SaveFeedback(ctx_, Binding().Scope(), Paused(), result));
  NativeProtocolFacts f = Facts();
  ZELNOR_ASSERT_OK(Ingest(f));
  EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 1u);
}

// Covers the argument checks that have to fail before any SQL is sent. No request is prepared and
// no pause exists, so a check that moved behind the first statement would show up in the statement
// log.
TEST_F(ExecutionTest, RefusalsBeforeAnyStatement) {
  testsupport::ExecutionCallbackDouble host;
  // The request defaults to a usable id, so the rows that leave it out fail on the callback or the
  // call id alone.
  struct Case {
    std::string name, call;
    bool callback;
    std::string request = "request-1";
  };
  // The longest tool call id allowed is 512 bytes, so 513 is the first length that is refused.
  for (const Case& c : std::vector<Case>{{"no callback", "e1", false},
                                         {"no request", "e1", true, ""},
                                         {"a blank request", "e1", true, "  "},
                                         {"empty call id", "", true},
                                         {"blank call id", "  ", true},
                                         {"padded call id", " e1", true},
                                         {"513-byte call id", std::string(513, 'e'), true}}) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    // Where the case has no callback, the nullptr turns into an empty std::function, which is what
    // the operation must detect.
    EXPECT_TRUE(
        ErrorOf(WithNativeProtocolExecution(store_, ctx_, Route(), Invocation(), c.call, c.request,
                                            c.callback ? host.Callback() : nullptr))
            .Is(ErrInvalid));
    EXPECT_TRUE(statements_.Sql().empty());
  }
  for (const std::string& call : {std::string(""), std::string("   ")}) {
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(Reject(call)).Is(ErrInvalid));
    EXPECT_TRUE(statements_.Sql().empty());
  }
  struct ExpiryCase {
    std::string name;
    std::function<void(nativeprotocol::NativeProtocolBinding&, nativeprotocol::Session&)> edit;
  };
  // Each edit breaks one field of an otherwise valid binding and session, so the refusal can be
  // traced to that field.
  for (const ExpiryCase& c : std::vector<ExpiryCase>{
           {"invalid binding", [](auto& b, auto&) { b.TaskID = " "; }},
           {"another conversation", [](auto&, auto& s) { s.ConversationID = "ap-conversation-2"; }},
           {"no parent session", [](auto&, auto& s) { s.ParentSessionID = ""; }}}) {
    SCOPED_TRACE(c.name);
    nativeprotocol::NativeProtocolBinding b = Binding();
    nativeprotocol::Session s = Paused();
    c.edit(b, s);
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(ExpireNativeProtocolUnboundExecutes(store_, ctx_, b, s)).Is(ErrInvalid));
    EXPECT_TRUE(statements_.Sql().empty());
  }
  EXPECT_TRUE(host.calls.empty());
}

// Covers refusals where only the error and the unchanged dump are checked, not whether statements
// were sent.
TEST_F(ExecutionTest, RoutedRefusalsKeepNothing) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  PauseOn({ExecuteCall("e1"), PlainCall("c1")});
  testsupport::ExecutionCallbackDouble host;
  struct Case {
    std::string name, call, request;
    Error want;
  };
  // The 64-letter id passes the id checks and fails at the read of the prepared request, hence not
  // found. The padded one is refused as invalid although the same id without the blank exists.
  const std::vector<Case> cases = {
      {"a call outside the pause", "e9", p.Request.ID, ErrConflict},
      {"an unknown request", "e1", std::string(64, 'a'), orm::ErrRecordNotFound},
      {"a padded request", "e1", " " + p.Request.ID, ErrInvalid},
  };
  // One dump serves the whole loop, so something left behind by an earlier case would fail the
  // later ones too.
  const std::string before = DumpAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ErrorOf(Execute(c.call, c.request, host));
    EXPECT_TRUE(err.Is(c.want)) << (err ? err.Text() : "no error");
    EXPECT_EQ(DumpAll(), before);
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(ErrorOf(Reject(" e1")).Is(ErrInvalid));
  EXPECT_EQ(DumpAll(), before);

  // A binding that takes the execute tool for an approval refuses both operations.
  ExecuteToolAsApproval();
  // A fresh dump is needed because the helper itself has just changed two tables.
  const std::string changed = DumpAll();
  // e1 is still unbound, listed by the pause and paired with an existing request, so the tool's
  // changed kind is what makes this a conflict.
  EXPECT_TRUE(ErrorOf(Execute("e1", p.Request.ID, host)).Is(ErrConflict));
  EXPECT_TRUE(ErrorOf(Reject("e1")).Is(ErrConflict));
  EXPECT_EQ(DumpAll(), changed);
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(ExecutionTest, TheExpiryAnswersOnlyPlainCallsWithoutBindingOrFeedback) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  // No pause yet: nothing to do.
  Result<NativeProtocolExpiry> none =
      ExpireNativeProtocolUnboundExecutes(store_, ctx_, Binding(), Paused());
  ZELNOR_ASSERT_OK(none);
  EXPECT_EQ(none->Expired, 0);
  EXPECT_EQ(none->Advance.CommandID, "");

  // One call for each state the expiry must tell apart: e1 will be bound, e2 rejected, e3 left
  // alone, and a1 is an approval rather than a plain call.
  PauseOn(
      {ExecuteCall("e1"), ExecuteCall("e2"), ExecuteCall("e3"), ApprovalCall("a1", p.Request.ID)});
  testsupport::ExecutionCallbackDouble host;
  ZELNOR_ASSERT_OK(Execute("e1", p.Request.ID, host));
  ZELNOR_ASSERT_OK(Reject("e2"));
  Result<NativeProtocolExpiry> expiry =
      ExpireNativeProtocolUnboundExecutes(store_, ctx_, Binding(), Paused());
  ZELNOR_ASSERT_OK(expiry);
  // Four calls minus the bound e1, the answered e2 and the approval a1 leave e3, so the count is
  // 1. The two open items checked next keep the command id empty.
  EXPECT_EQ(expiry->Expired, 1);
  EXPECT_EQ(expiry->Advance.PendingResults, 1);    // e1 waits for its result
  EXPECT_EQ(expiry->Advance.PendingDecisions, 1);  // a1's member
  EXPECT_EQ(expiry->Advance.CommandID, "");
  ZELNOR_EXPECT_OK(FeedbackOf("e3"));
  EXPECT_TRUE(ErrorOf(FeedbackOf("e1")).Is(orm::ErrRecordNotFound));

  // A run that no longer runs the session, or a stored binding that differs, is a conflict.
  nativeprotocol::NativeProtocolBinding other = Binding();
  // Changes just the argument; the stored binding keeps its preset, and that difference is the
  // conflict.
  other.APPresetID = "preset-2";
  EXPECT_TRUE(
      ErrorOf(ExpireNativeProtocolUnboundExecutes(store_, ctx_, other, Paused())).Is(ErrConflict));
  // The binding passed below is the right one again, so this conflict comes from the run naming
  // another session.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE agent_platform_runs SET platform_session_id = 'ap-session-3'"));
  EXPECT_TRUE(ErrorOf(ExpireNativeProtocolUnboundExecutes(store_, ctx_, Binding(), Paused()))
                  .Is(ErrConflict));
}

// Walks the resume through its delivery steps and checks at each stage which sessions are admitted
// to ask for an authorisation, then covers the refusals of the read itself.
TEST_F(ExecutionTest, AuthorisationAdmissionAndReadEdges) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 2);
  // Prepared but not named by the pause, so it serves as an existing request that a1 does not
  // belong to.
  nativeprotocol::PreparedRequest other = Prepare("op-2", 1);
  const std::string snapshot = Snapshot({ApprovalCall("a1", p.Request.ID)});
  PauseOn({ApprovalCall("a1", p.Request.ID)});
  // Both members are decided, so the resume command exists; the refusal below shows that an
  // enqueued command alone does not open the admission.
  Result<NativeProtocolDecisionReceipt> done = Submit(Submission(p, {true, true}));
  ZELNOR_ASSERT_OK(done);

  // Only a posted resume admits an authorisation call.
  EXPECT_TRUE(ErrorOf(ResolveNativeProtocolAuthorizeInvocation(store_, ctx_, Route(), Invocation()))
                  .Is(ErrConflict));
  // A session the run never had is refused like any other call of it.
  const NativeProtocolInvocation intruder = Invocation("intruder-7");
  EXPECT_TRUE(
      ErrorOf(ResolveNativeProtocolInvocation(store_, ctx_, Route(), intruder)).Is(ErrConflict));
  testsupport::FakeDeliveryWorker worker(store_, Route(), clock_);
  ASSERT_TRUE(worker.Claim(done->ResumeCommandID).value_or(false));
  // The delivery is taken step by step here to look in between. Admission is already expected to
  // be open after Prepare, before the worker's Post has run.
  Result<bool> ready = worker.Prepare(snapshot, "digest-1");
  ASSERT_TRUE(ready.has_value() && *ready) << (ready ? "not ready" : ready.error().Text());
  struct Admission {
    const char* name;
    NativeProtocolInvocation invocation;
    bool admitted;
  };
  // A refusal must be ErrConflict in particular, so an attempt that failed for some other reason
  // does not pass as one.
  auto expectAdmissions = [&](const std::vector<Admission>& admissions) {
    for (const Admission& a : admissions) {
      SCOPED_TRACE(a.name);
      Result<nativeprotocol::NativeProtocolBinding> got =
          ResolveNativeProtocolAuthorizeInvocation(store_, ctx_, Route(), a.invocation);
      if (a.admitted) {
        ZELNOR_EXPECT_OK(got);
      } else {
        EXPECT_TRUE(ErrorOf(got).Is(ErrConflict)) << ErrorOf(got).Text();
      }
    }
  };
  // Posted, not yet received: the run still names the paused session; the child proves its
  // lineage with its snapshot.
  expectAdmissions({
      {"the run's session", Invocation(), true},
      {"the child with its snapshot", ChildInvocation(), true},
      {"the child without its snapshot", Invocation("ap-session-2"), false},
      {"an unrelated session", intruder, false},
  });
  ZELNOR_ASSERT_OK(worker.Post());
  ZELNOR_ASSERT_OK(worker.Receipt(202, testsupport::AcceptedResumeFixture()));
  // Once this completes, the run names the child. Two answers flip against the table above: the
  // child no longer needs its snapshot, and the paused session is no longer admitted.
  ZELNOR_ASSERT_OK(worker.Complete(testsupport::ChildSnapshotFixture()));
  // Delivered: the run follows the child.
  expectAdmissions({
      {"the child, now the run's session", Invocation("ap-session-2"), true},
      {"the child with its snapshot", ChildInvocation(), true},
      {"the paused session, no longer the run's", Invocation(), false},
      {"an unrelated session", intruder, false},
  });

  // sends tells whether the refusal may come after statements were sent. It is false for malformed
  // input, which must be refused without any.
  struct Case {
    std::string name, call, request;
    std::string child;
    Error want;
    bool sends = true;
  };
  const std::vector<Case> cases = {
      {"padded call", "a1 ", p.Request.ID, testsupport::ChildSnapshotFixture(), ErrInvalid, false},
      {"513-byte request", "a1", std::string(513, 'r'), testsupport::ChildSnapshotFixture(),
       ErrInvalid, false},
      {"child without parent", "a1", p.Request.ID, R"({"session_id":"ap-session-2"})", ErrInvalid,
       false},
      {"a call the resume does not approve", "a2", p.Request.ID,
       testsupport::ChildSnapshotFixture(), ErrConflict},
      {"another request", "a1", other.Request.ID, testsupport::ChildSnapshotFixture(), ErrConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    // The invocation stays the same valid one in each case; the child snapshot under test is the
    // separate last argument.
    Error err = ErrorOf(ReadNativeProtocolAuthorization(store_, ctx_, Route(), ChildInvocation(),
                                                        c.call, c.request, c.child));
    EXPECT_TRUE(err.Is(c.want)) << (err ? err.Text() : "no error");
    EXPECT_EQ(statements_.Sql().empty(), !c.sends);
  }
  Result<NativeProtocolAuthorizeResult> auth = Authorization("a1", p.Request.ID);
  ZELNOR_ASSERT_OK(auth);
  EXPECT_EQ(auth->ApprovedCount, 2);
  // The 32 characters are the opening brace, the quoted key (10), the colon, the quoted value (19)
  // and the comma: 1 + 10 + 1 + 19 + 1. The check thus pins the protocol as the first field of the
  // JSON.
  EXPECT_EQ(json::Marshal(*auth).value().substr(0, 32), R"({"protocol":"native-members-v1",)");

  // A member without a decision fails the read instead of counting as rejected.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "DELETE FROM agent_native_core_decisions WHERE key IN (SELECT key "
                            "FROM agent_native_core_decisions LIMIT 1)"));
  EXPECT_TRUE(ErrorOf(Authorization("a1", p.Request.ID)).Is(ErrConflict));
}

// Every statement of a successful execution, failed in turn, leaves no call binding behind; the
// first run that reaches its end binds the call once and runs the callback.
TEST_F(ExecutionTest, AFailureAtAnyStatementKeepsNoBinding) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  PauseOn({ExecuteCall("e1"), PlainCall("c1")});
  const std::string before = DumpAll();
  testsupport::ExecutionCallbackDouble host;
  // Declared outside the loop because its final value is checked afterwards.
  size_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE(n);
    statements_.Clear();
    statements_.FailAt(n, Errorf("injected"));
    // Succeeds once n lies beyond the last statement of the execution. With 12 statements, for
    // example, n = 1 to 12 would fail and n = 13 would end the loop.
    if (Execute("e1", p.Request.ID, host).ok()) break;
    // An ASSERT, so the test stops at the first leftover; going on would start the next attempt
    // from a changed state.
    ASSERT_EQ(DumpAll(), before);
  }
  // The last injected failure was not reached, so it is disarmed before the binding is read back.
  statements_.FailAt(0, Error());
  // Guards against an injection that does not fire: the first attempt would then succeed with n =
  // 1 and the loop would have proved nothing. More than 10 means at least ten failed attempts were
  // checked.
  EXPECT_GT(n, 10u);
  ZELNOR_EXPECT_OK(CallOf("e1"));
}

// The arguments are well formed, so the refusal has to come from the context. Each lambda must
// hand on its own c; using ctx_ there would run the operation with a live context.
TEST_F(ExecutionTest, DoneContextsSendNothing) {
  testsupport::ExecutionCallbackDouble host;
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"WithNativeProtocolExecution",
           [&](const Context& c) {
             return ErrorOf(WithNativeProtocolExecution(store_, c, Route(), Invocation(), "e1",
                                                        "request-1", host.Callback()));
           }},
          {"RecordNativeProtocolExecutionRejection",
           [&](const Context& c) {
             return ErrorOf(
                 RecordNativeProtocolExecutionRejection(store_, c, Route(), Invocation(), "e1"));
           }},
          {"ExpireNativeProtocolUnboundExecutes",
           [&](const Context& c) {
             return ErrorOf(ExpireNativeProtocolUnboundExecutes(store_, c, Binding(), Paused()));
           }},
          {"ResolveNativeProtocolAuthorizeInvocation",
           [&](const Context& c) {
             return ErrorOf(
                 ResolveNativeProtocolAuthorizeInvocation(store_, c, Route(), Invocation()));
           }},
          {"ReadNativeProtocolAuthorization",
           [&](const Context& c) {
             return ErrorOf(ReadNativeProtocolAuthorization(store_, c, Route(), ChildInvocation(),
                                                            "a1", "request-1",
                                                            testsupport::ChildSnapshotFixture()));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
