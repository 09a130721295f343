/*
 * Runs the user-retry entry points against a seeded store and pins their answers, their errors and
 * what they leave in the database. Plain tests fix the credential digest and the JSON forms; the
 * fixtures then share one prepared request, source_, whose members are seeded as active or
 * terminal retries. Read tests go from the source check to the replay, the credential lookup and
 * the refusal of runtime requests. Later tests drive that refusal through decisions and
 * executions, which first need a confirmed pause. Refusals are judged by error and, in many cases,
 * by an unchanged dump or an empty statement log.
 */
#include "zelnor/database/native/nativeprotocol/retry_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/nativedelivery/native_session_doubles.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/native/nativeprotocol/decisions.h"
#include "zelnor/database/native/nativeprotocol/execution.h"
#include "zelnor/database/native/nativeprotocol/preparation_testing.h"
#include "zelnor/nativeprotocol/chat_retry.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;
using testsupport::RetrySourceTest;

// The literal digests pin the encoding itself. Credentials are stored as command ids, so a change
// in escaping, field order or the form of the actor would leave earlier registrations unfindable,
// even though the function still agreed with itself.
TEST(RetryCredentialTest, IsTheDigestOfTaskActorAndOperation) {
  const std::string c = NativeProtocolRetryCredential("task-1", 42, "op-1");
  EXPECT_EQ(c, "native_retry_2daacf5efc99a2f4e6ce1b4fc666118c4f6a60329d186774adcadeda9c7d50d5");
  // The prefix has 13 characters and SHA-256 in hex has 64, which gives 77.
  EXPECT_EQ(c.size(), 77u);
  // These characters are the ones that HTML-safe JSON writes as escapes. An encoder that left them
  // raw would pass the plain case above and fail here.
  EXPECT_EQ(NativeProtocolRetryCredential("task-1", 42, "op<&>\u2029x"),
            "native_retry_05467c0bda10b37e4242927b9a51439e0abc35364e64e3fccce823e44c3722aa");
  EXPECT_NE(NativeProtocolRetryCredential("task-1", 43, "op-1"), c);
}

// Covers the field rules of a request and the exact JSON of request and receipt, including which
// receipt keys disappear when they have no value.
TEST(RetryRecordsTest, RequestValidityAndTheReceiptForm) {
  // The fields are filled by position: project, thread, task, request, member, attempt, user
  // operation. A field inserted in the middle of the struct would shift these values without a
  // compile error, and the JSON check below would show it.
  const NativeProtocolRetryRequest ok{"p", "t", "task", "r", "m", "a", "op"};
  EXPECT_TRUE(ok.Valid());
  struct Case {
    const char* name;
    std::function<void(NativeProtocolRetryRequest&)> change;
    bool valid;
  };
  // The limit is inclusive: 512 bytes pass and 513 fail. A value of blanks alone is refused like a
  // padded one, since it has white space at its ends.
  const std::vector<Case> cases = {
      {"512 bytes", [](NativeProtocolRetryRequest& r) { r.MemberID = std::string(512, 'm'); },
       true},
      {"513 bytes", [](NativeProtocolRetryRequest& r) { r.MemberID = std::string(513, 'm'); },
       false},
      {"trailing blank", [](NativeProtocolRetryRequest& r) { r.UserOperationID = "op "; }, false},
      {"blank", [](NativeProtocolRetryRequest& r) { r.ProjectID = "  "; }, false},
      {"empty", [](NativeProtocolRetryRequest& r) { r.AttemptID = ""; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so that one case's change does not make the next one invalid.
    NativeProtocolRetryRequest r = ok;
    c.change(r);
    EXPECT_EQ(r.Valid(), c.valid);
  }
  // Key names and key order are compared as one string. The request is also stored inside the
  // receipt command, whose keys other stores read, so a renamed key would break rows already
  // written.
  EXPECT_EQ(
      json::Marshal(ok).value_or(""),
      R"({"project_id":"p","thread_id":"t","task_id":"task","request_id":"r","member_id":"m","attempt_id":"a","user_operation_id":"op"})");

  NativeProtocolRetryReceipt receipt;
  receipt.Protocol = "native-members-v1";
  receipt.OperationCredential = "native_retry_x";
  // A member reference is filled as member id, attempt id, config hash. In the JSON below its
  // three keys stand directly in the receipt, and again directly in retry_of, with no object of
  // their own.
  receipt.Ref = {"m2", "a2", "c2"};
  receipt.RetryOf = {"task", "r", {"m", "a", "c"}};
  receipt.Route = "terminal";
  // Two kinds of empty field show here. Plain ones such as task_id and status are written as "",
  // while retry_command_id, approved, admission, the execution and node run ids and the workflow
  // run ids are left out.
  EXPECT_EQ(
      json::Marshal(receipt).value_or(""),
      R"({"protocol":"native-members-v1","operation_credential":"native_retry_x","user_operation_id":"","task_id":"","agent_run_id":"","operation_id":"","request_id":"","member_id":"m2","attempt_id":"a2","config_hash":"c2","retry_of":{"task_id":"task","request_id":"r","member_id":"m","attempt_id":"a","config_hash":"c"},"start_command_id":"","idempotent":false,"route":"terminal","status":"","approval_mode":"","node_id":"","node_label":""})");
  // Approved is an optional, so false is a value and must be written; omitting it as if it were
  // empty would make a declined retry look undecided.
  receipt.Approved = false;
  receipt.WorkflowRunIDs = {"wr-1"};
  receipt.RetryCommandID = "native_retry_x:pending";
  // A failed Marshal becomes an empty string here, so the searches below fail instead of reading a
  // missing value.
  const std::string full = json::Marshal(receipt).value_or("");
  EXPECT_NE(full.find(R"("retry_command_id":"native_retry_x:pending")"), std::string::npos);
  EXPECT_NE(full.find(R"("approved":false)"), std::string::npos);
  EXPECT_NE(full.find(R"("workflow_run_ids":["wr-1"])"), std::string::npos);
}

class RetryRequestTest : public RetrySourceTest {
 protected:
  // The default actor 42 is the one the seeded task accepts; the refusal test passes 43 to get a
  // conflict.
  Result<NativeProtocolRetrySource> Source(const NativeProtocolRetryRequest& r,
                                           int64_t actor = 42) {
    return ReadNativeProtocolRetrySource(store_, ctx_, Route(), actor, r);
  }
};

// The happy path: one read returns the task, run, binding, snapshot, member and admission, and
// they must all describe the same source.
TEST_F(RetryRequestTest, TheSourceIsTheAdmittedMemberOfTheTask) {
  Result<NativeProtocolRetrySource> s = Source(RetryOf(source_, 0));
  ZELNOR_ASSERT_OK(s);
  EXPECT_EQ(s->Task.TaskID, "task-1");
  EXPECT_EQ(s->Run.RunID, "run-1");
  EXPECT_EQ(s->Binding, Binding());
  EXPECT_EQ(s->Snapshot.OperationID, "op-source");
  EXPECT_EQ(s->Admission.Member, source_.Refs[0]);
  EXPECT_EQ(s->Admission.Outcome, "admitted");
  // A reference is derived from the scope, the operation id and the member's content. Deriving it
  // again from the returned member and getting the requested reference shows that the right member
  // came back with its content intact.
  Result<nativeprotocol::PreparedMemberResult> m =
      nativeprotocol::PrepareMember(Binding().Scope(), "op-source", s->Member);
  ZELNOR_ASSERT_OK(m);
  EXPECT_EQ(m->Ref, source_.Refs[0]);
}

// Each case breaks one condition of the source check. ErrInvalid cases must stop before the
// database; the others get as far as the stored rows and end in a conflict or in the ORM's
// not-found error.
TEST_F(RetryRequestTest, SourceRefusals) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    NativeProtocolRetryRequest request;
    int64_t actor;
    Error want;
    bool unsent;
  };
  // The altered requests start from a valid one and change a single field, so the error can come
  // from that field alone.
  NativeProtocolRetryRequest padded = RetryOf(source_, 0);
  padded.UserOperationID = "op-1 ";
  NativeProtocolRetryRequest long513 = RetryOf(source_, 0);
  long513.TaskID = std::string(513, 't');
  NativeProtocolRetryRequest otherThread = RetryOf(source_, 0);
  otherThread.ThreadID = "th-other";
  NativeProtocolRetryRequest unknownMember = RetryOf(source_, 0);
  unknownMember.AttemptID = "attempt-unknown";
  const std::vector<Case> cases = {
      {"no actor", nullptr, RetryOf(source_, 0), 0, ErrInvalid, true},
      {"padded field", nullptr, padded, 42, ErrInvalid, true},
      {"513-byte field", nullptr, long513, 42, ErrInvalid, true},
      {"another actor", nullptr, RetryOf(source_, 0), 43, ErrConflict, false},
      {"another thread", nullptr, otherThread, 42, ErrConflict, false},
      {"a member that is not in the request", nullptr, unknownMember, 42, ErrConflict, false},
      {"a member never admitted", nullptr, RetryOf(source_, 1), 42, orm::ErrRecordNotFound, false},
      {"a task whose current run is not its root",
       [&] {
         // The source must be the task's root run, so a task that has moved on to another current
         // run is refused even though run-1 still exists.
         SetTask({{"current_run_id", std::string("run-2")}});
       },
       RetryOf(source_, 0), 42, ErrConflict, false},
      {"a task of another experience",
       [&] {
         SetTask({{"experience_version", int64_t{1}}});
       },
       RetryOf(source_, 0), 42, ErrConflict, false},
      {"a run without its start contract",
       [&] {
         // The run row stays in place and its continuation context becomes an empty object, so the
         // refusal comes from the missing contract and not from a missing run.
         SetRun({{"continuation_context_json", orm::Json("{}")}});
       },
       RetryOf(source_, 0), 42, ErrConflict, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set-up is repeated by hand because arrange edits the seeded rows, and a later case would
    // otherwise fail on an earlier change. The requests in cases were built before this loop, so
    // the new seed must produce the same ids as the old one.
    TearDown();
    SetUp();
    if (c.arrange) c.arrange();
    const std::string before = DumpAll();
    // Cleared after set-up, arrange and the dump, so that the log holds what the read itself
    // sends.
    statements_.Clear();
    Result<NativeProtocolRetrySource> s = Source(c.request, c.actor);
    EXPECT_TRUE(ErrorOf(s).Is(c.want)) << ErrorOf(s).Text();
    if (c.unsent) {
      EXPECT_TRUE(statements_.Sql().empty());
    }
    // A replay checks the source before it looks for a receipt. No retry is registered here, so a
    // replay that looked for the receipt first would answer none instead of this error.
    EXPECT_TRUE(
        ErrorOf(ReplayNativeProtocolRetry(store_, ctx_, Route(), c.actor, c.request)).Is(c.want));
    EXPECT_EQ(DumpAll(), before);
  }
}

// Goes through the outcomes of a replay: nothing registered, the stored receipt, a credential
// already taken by another member, and a different user operation.
TEST_F(RetryRequestTest, AReplayReturnsTheStoredReceipt) {
  // Never registered: none.
  Result<std::optional<NativeProtocolRetryReceipt>> none =
      ReplayNativeProtocolRetry(store_, ctx_, Route(), 42, RetryOf(source_, 0));
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  const std::string before = DumpAll();
  Result<std::optional<NativeProtocolRetryReceipt>> r =
      ReplayNativeProtocolRetry(store_, ctx_, Route(), 42, RetryOf(source_, 0));
  ZELNOR_ASSERT_OK(r);
  ASSERT_TRUE(r->has_value());
  // The stored receipt has Idempotent false and a replay sets it. The remaining fields must match
  // the seed exactly, so the live state laid over the receipt changes nothing for a retry that has
  // just been seeded.
  NativeProtocolRetryReceipt want = retry.Receipt;
  want.Idempotent = true;
  EXPECT_EQ(**r, want);
  EXPECT_EQ(DumpAll(), before);

  // The same user operation for another member of the task: the same credential, another
  // registration.
  Admit(source_.Refs[1]);
  // The second member has to be admitted first. Without its admission the source read would end in
  // the not-found error and the conflict over the credential would never be reached.
  EXPECT_TRUE(ErrorOf(ReplayNativeProtocolRetry(store_, ctx_, Route(), 42, RetryOf(source_, 1)))
                  .Is(ErrConflict));
  // Another user operation is another credential: not registered.
  Result<std::optional<NativeProtocolRetryReceipt>> other =
      ReplayNativeProtocolRetry(store_, ctx_, Route(), 42, RetryOf(source_, 0, "op-2"));
  ZELNOR_ASSERT_OK(other);
  EXPECT_FALSE(other->has_value());
}

// Reading by credential takes a binding instead of a route, an actor and a request, so ownership
// is checked against the run and user in that binding.
TEST_F(RetryRequestTest, ACredentialReadsItsReceiptForTheBinding) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteTerminal));
  Result<NativeProtocolRetryReceipt> r =
      ReadNativeProtocolRetryCredential(store_, ctx_, Binding(), retry.Credential);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(*r, retry.Receipt);
  // Unlike a replay, this read returns the receipt as stored and leaves the flag false.
  EXPECT_FALSE(r->Idempotent);

  // Both bindings differ from the owner's in one field, which shows that the run and the user are
  // compared separately.
  nativeprotocol::NativeProtocolBinding otherRun = Binding();
  otherRun.RunID = "run-2";
  nativeprotocol::NativeProtocolBinding otherUser = Binding();
  otherUser.UserID = 43;
  struct Case {
    const char* name;
    nativeprotocol::NativeProtocolBinding binding;
    std::string credential;
    Error want;
    bool unsent;
  };
  const std::vector<Case> cases = {
      {"empty", Binding(), "", ErrInvalid, true},
      {"blank", Binding(), "   ", ErrInvalid, true},
      {"513 bytes", Binding(), std::string(513, 'c'), ErrInvalid, true},
      {"unknown", Binding(), NativeProtocolRetryCredential("task-1", 42, "op-9"),
       orm::ErrRecordNotFound, false},
      {"another run", otherRun, retry.Credential, ErrConflict, false},
      {"another user", otherUser, retry.Credential, ErrConflict, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Result<NativeProtocolRetryReceipt> got =
        ReadNativeProtocolRetryCredential(store_, ctx_, c.binding, c.credential);
    EXPECT_TRUE(ErrorOf(got).Is(c.want)) << ErrorOf(got).Text();
    if (c.unsent) {
      EXPECT_TRUE(statements_.Sql().empty());
    }
  }
}

// The refusal depends on the route of the retry: a request made for an active retry is blocked,
// while a plain request and that of a terminal retry pass.
TEST_F(RetryRequestTest, RuntimeRequestsOfAnActiveRetryAreRefused) {
  // The two retries need different user operations. The credential covers task, actor and
  // operation but not the member, so with one operation id both would claim the same credential.
  const SeededRetry active =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive), "op-a");
  const SeededRetry terminal =
      SeedRetry(source_, members_, "op-source", 1, std::string(kNativeRetryRouteTerminal), "op-t");
  struct Case {
    const char* name;
    std::string requestID;
    Error want;  // nil: allowed
  };
  const std::vector<Case> cases = {
      {"a plain request", source_.Request.ID, Error()},
      {"the request of an active retry", active.Request.Request.ID, ErrConflict},
      {"the request of a terminal retry", terminal.Request.Request.ID, Error()},
      {"an unknown request", std::string(64, 'f'), orm::ErrRecordNotFound},
      {"a blank id", "  ", ErrInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Status st = RejectNativeProtocolUserRetryAPRequest(store_, ctx_, Binding(), c.requestID);
    if (!c.want) {
      ZELNOR_EXPECT_OK(st);
    } else {
      EXPECT_TRUE(ErrorOf(st).Is(c.want)) << ErrorOf(st).Text();
    }
  }
  // The empty id is tried apart from the loop because here the statement log must stay empty too.
  statements_.Clear();
  EXPECT_TRUE(
      ErrorOf(RejectNativeProtocolUserRetryAPRequest(store_, ctx_, Binding(), "")).Is(ErrInvalid));
  EXPECT_TRUE(statements_.Sql().empty());
}

// The runtime's decisions and executions of a request go through the same refusal, inside their
// routed transaction: a request of an active retry is refused with nothing written, a chat retry
// that re-runs its source faithfully goes on.
class RetryRefusalTest : public RetryRequestTest {
 protected:
  static std::string ExecuteCallOf(const std::string& id) {
    return R"({"tool_call_id":")" + id +
           R"(","tool_name":"workflow_execute_generation_batch","type":"call"})";
  }
  // Makes the session paused on the given tool calls, which the decision and execution tests need
  // before they submit anything. The requests that the calls name are registered beforehand. A
  // failed ASSERT leaves this helper only; the calling test goes on.
  void PauseOn(const std::vector<std::string>& calls) {
    NativeProtocolFacts f;
    f.Session = Paused();
    f.APSnapshot = Snapshot(calls);
    Result<NativeProtocolAdvance> adv = ApplyNativeProtocolFacts(store_, ctx_, Binding(), f);
    ZELNOR_ASSERT_OK(adv);
    ASSERT_TRUE(adv->PauseConfirmed);
    statements_.Clear();
  }
  // A chat retry of the source's first member that re-runs it faithfully, registered as the
  // chat-retry prepare leaves it: one member whose retry attempt derives from its source.
  nativeprotocol::Request ChatRetry() {
    // The first reference is the source. Its member is found by deriving the reference of each
    // candidate again, so the order of members_ does not matter.
    const nativeprotocol::MemberRef& ref = source_.Refs.front();
    nativeprotocol::PreparedMember member;
    for (const nativeprotocol::PreparedMember& m : members_) {
      Result<nativeprotocol::PreparedMemberResult> r =
          nativeprotocol::PrepareMember(Binding().Scope(), "op-source", m);
      if (r && r->Ref == ref) member = m;
    }
    // The options and the retry attempt must tell the same story: reference, request id and node
    // id appear in both, and graph_revision is the same "rev-2" that goes into the operation id
    // below. A mismatch would no longer be a faithful re-run.
    const std::string options =
        R"({"canvas_id":"canvas-1","graph_revision":"rev-2","chat_retry":{"source_revision":"rev-1","sources":[{"member_id":")" +
        ref.MemberID + R"(","attempt_id":")" + ref.AttemptID + R"(","config_hash":")" +
        ref.ConfigHash + R"(","request_id":")" + source_.Request.ID + R"(","node_id":")" +
        member.NodeID + R"("}]}})";
    // The operation id is computed from the source, the bytes of its execution snapshot and the
    // new revision, so it cannot be an arbitrary string.
    Result<std::string> operation = nativeprotocol::ChatRetryOperation(
        {ref, source_.Request.ID, member.NodeID}, member.ExecutionSnapshot().bytes, "rev-2");
    ZELNOR_EXPECT_OK(operation);
    // Set before Register, because the retry attempt is part of the prepared member that gets
    // registered.
    member.RetryAttempt = nativeprotocol::PreparedRetryAttempt{operation.value_or(""), ref, {}};
    const nativeprotocol::PreparedRequest chat = Register("op-source", {member}, options, false);
    statements_.Clear();
    return chat.Request;
  }
};

// Both calls belong to one pause and differ in their request, so the accepted chat retry shows
// that the first submission failed because of the active retry and not because of the set-up.
TEST_F(RetryRefusalTest, DecisionsOnAnActiveRetryAreRefusedAndAChatRetryPasses) {
  const SeededRetry active =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive), "op-a");
  const nativeprotocol::Request chat = ChatRetry();
  PauseOn({ApprovalCall("a1", active.Request.Request.ID), ApprovalCall("a2", chat.ID)});
  // Builds a submission with a single decision, for the first member; that is enough because both
  // requests have one member.
  const auto submission = [](const std::string& call, const nativeprotocol::Request& r) {
    NativeProtocolDecisionSubmission s;
    s.ToolCallID = call;
    s.RequestID = r.ID;
    s.Decisions.push_back({r.Members.front().MemberID, true});
    return s;
  };

  // Taken after the pause, whose own writes would otherwise count as a change.
  const std::string before = DumpAll();
  Error refused = ErrorOf(SubmitNativeProtocolDecisions(store_, ctx_, Route(), Call(),
                                                        submission("a1", active.Request.Request)));
  EXPECT_TRUE(refused.Is(ErrConflict)) << (refused ? refused.Text() : "no error");
  EXPECT_EQ(DumpAll(), before);

  Result<NativeProtocolDecisionReceipt> passed =
      SubmitNativeProtocolDecisions(store_, ctx_, Route(), Call(), submission("a2", chat));
  ZELNOR_ASSERT_OK(passed);
  EXPECT_EQ(passed->DecisionsSaved, 1);
  // The accepted decision must alter the dump, which also proves that the dump would have shown a
  // write by the refused one.
  EXPECT_NE(DumpAll(), before);
}

// The same refusal on the execution path, with a terminal retry added: its request may be
// executed, as may the chat retry's.
TEST_F(RetryRefusalTest, ExecutionsOfAnActiveRetryAreRefusedAndAChatRetryPasses) {
  const SeededRetry active =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive), "op-a");
  const SeededRetry terminal =
      SeedRetry(source_, members_, "op-source", 1, std::string(kNativeRetryRouteTerminal), "op-t");
  const nativeprotocol::Request chat = ChatRetry();
  // One call per case, so that no case meets a call already bound to another request.
  PauseOn({ExecuteCallOf("e1"), ExecuteCallOf("e2"), ExecuteCallOf("e3")});
  struct Case {
    const char* name;
    std::string call;
    std::string requestID;
    Error want;  // nil: executed
  };
  const std::vector<Case> cases = {
      {"the request of an active retry", "e1", active.Request.Request.ID, ErrConflict},
      {"the request of a terminal retry", "e2", terminal.Request.Request.ID, Error()},
      {"a chat retry", "e3", chat.ID, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new double per case, so the count of one below belongs to this execution alone.
    testsupport::ExecutionCallbackDouble host;
    // Taken again in each case, since an execution that went through earlier may have written
    // rows.
    const std::string before = DumpAll();
    Status st = WithNativeProtocolExecution(store_, ctx_, Route(), Call(), c.call, c.requestID,
                                            host.Callback());
    if (c.want) {
      EXPECT_TRUE(ErrorOf(st).Is(c.want)) << ErrorOf(st).Text();
      EXPECT_TRUE(host.calls.empty());
      EXPECT_EQ(DumpAll(), before);
      // The refused call must stay unbound: a binding left behind would tie the call to a request
      // that never ran.
      EXPECT_TRUE(ErrorOf(nativeprotocol::NewStore(db_).ReadCallBinding(ctx_, Binding().Scope(),
                                                                        Paused(), {c.call, "call"}))
                      .Is(orm::ErrRecordNotFound));
    } else {
      ZELNOR_EXPECT_OK(st);
      EXPECT_EQ(host.calls.size(), 1u);
    }
  }
}

// The retry is seeded with a live context first, so the calls have real rows to find and
// cancellation is what stops them.
TEST_F(RetryRequestTest, ACancelledContextSendsNoStatement) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  ExpectUnsentWhenCancelled({
      {"source",
       [&](const Context& done) {
         return ErrorOf(
             ReadNativeProtocolRetrySource(store_, done, Route(), 42, RetryOf(source_, 0)));
       }},
      {"replay",
       [&](const Context& done) {
         return ErrorOf(ReplayNativeProtocolRetry(store_, done, Route(), 42, RetryOf(source_, 0)));
       }},
      {"credential",
       [&](const Context& done) {
         return ErrorOf(
             ReadNativeProtocolRetryCredential(store_, done, Binding(), retry.Credential));
       }},
      {"refusal",
       [&](const Context& done) {
         return ErrorOf(RejectNativeProtocolUserRetryAPRequest(store_, done, Binding(),
                                                               retry.Request.Request.ID));
       }},
  });
}

// Four replays of one retry start together. They take the lock on the same source task, so they
// run one after the other, and all of them must succeed with the same credential.
TEST_F(RetryRequestTest, ConcurrentReplaysQueueOnTheTask) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  std::vector<Error> errors(4);
  std::vector<std::optional<NativeProtocolRetryReceipt>> got(4);
  testsupport::RunAtOnce(4, [&](int i) {
    // Each worker opens its own session. Row locks belong to a transaction on a connection, so a
    // shared session would not show any queueing.
    Result<orm::Session> session = OpenSession();
    if (!session) {
      // Workers write to their own slot of the vectors, which needs no mutex, and leave the checks
      // to the loop after the run.
      errors[i] = session.error();
      return;
    }
    Result<std::optional<NativeProtocolRetryReceipt>> r = ReplayNativeProtocolRetry(
        Database(*session, false), ctx_, Route(), 42, RetryOf(source_, 0));
    if (!r) {
      errors[i] = r.error();
      return;
    }
    got[i] = *r;
  });
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The error is reported before the ASSERT on the receipt, so a failed worker shows its cause
    // and the empty optional is not dereferenced.
    EXPECT_FALSE(static_cast<bool>(errors[i])) << errors[i].Text();
    ASSERT_TRUE(got[i].has_value());
    EXPECT_EQ(got[i]->OperationCredential, retry.Credential);
  }
}

}  // namespace
}  // namespace zelnor::database
