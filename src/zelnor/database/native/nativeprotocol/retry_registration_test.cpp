/*
 * Tests that filing a user retry happens once per user operation, answers a repeated or concurrent
 * call from the stored receipt, and leaves the database as it was when it is refused or fails.
 * Active() builds the registration callback and counts its runs in calls_; File() passes a
 * callback to WithNativeProtocolRetry for the source's video member under userOperation_. The
 * cases then compare DumpAll() before and after, count the stored commands, or make chosen
 * statements fail through statements_. One case calls RegisterNativeProtocolRetryRequest directly
 * to test what it demands of the source.
 */
#include "zelnor/database/native/nativeprotocol/retry_registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/native/nativeprotocol/active_retry.h"
#include "zelnor/database/native/nativeprotocol/preparation.h"
#include "zelnor/database/native/nativeprotocol/preparation_testing.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;

class RetryRegistrationTest : public testsupport::RetrySourceTest {
 protected:
  // The video member is admitted up front because readNativeRetrySource reads the admission of the
  // retried member and returns a failed read as its own error.
  void SetUp() override {
    RetrySourceTest::SetUp();
    // After a skip or a fatal failure in the base SetUp, source_ may not have been filled, so
    // nothing below may use it.
    if (IsSkipped() || HasFatalFailure()) return;
    Admit(source_.Refs[kVideo]);
    // Drops what the set-up itself sent, so that a case counts only its own statements.
    statements_.Clear();
  }
  // The source's video member (its refs are sorted by handle: text, then video).
  static constexpr size_t kVideo = 1;
  // The options are put together as text around the encoded tuple, giving
  // {"canvas_id":"canvas-1","retry_of":{"task_id":"task-1",...}} for a source in task-1.
  static std::string RetryOptions(const NativeProtocolRetryTuple& of) {
    return R"({"canvas_id":"canvas-1","retry_of":)" + *json::Marshal(of) + "}";
  }
  // The host's registration of an active retry in the source task: the retry's request, its
  // pending row in the thread's mode, the receipt.
  NativeProtocolRetryRegistration Active() {
    // The callback keeps a pointer to the fixture, so it must not be used after the test body
    // ends.
    return [this](orm::Session& tx, const NativeProtocolRetrySource& source,
                  std::string_view credential) -> Result<NativeProtocolRetryReceipt> {
      // Counted before any work, so a run that later fails or is rolled back counts as well.
      ++calls_;
      // Binds the calls below to the caller's transaction, so that their rows go away with it on
      // an error.
      const Database txdb(tx, false);
      nativeprotocol::PreparedMember member = source.Member;
      // The credential becomes the operation id of the retry attempt.
      // RejectNativeProtocolUserRetryAPRequest depends on that to get from a request back to the
      // receipt of its retry.
      member.RetryAttempt = nativeprotocol::PreparedRetryAttempt{
          std::string(credential), source.Admission.Member, {}};
      // The same tuple goes into the options and into the receipt's RetryOf; a receipt that names
      // another source is refused.
      const NativeProtocolRetryTuple of{source.Task.TaskID, source_.Request.ID,
                                        source.Admission.Member};
      Result<nativeprotocol::Request> request = RegisterNativeProtocolRetryRequest(
          txdb, ctx_, source.Binding, source.Snapshot.OperationID, member, RetryOptions(of));
      if (!request) return Fail(request.error());
      // Status and ApprovalMode are not assigned here; the cases check them on the receipt that
      // the filing returns.
      NativeProtocolRetryReceipt r;
      r.Protocol = source.Binding.Protocol;
      r.OperationCredential = std::string(credential);
      r.UserOperationID = userOperation_;
      r.TaskID = source.Task.TaskID;
      r.RunID = source.Run.RunID;
      r.OperationID = source.Snapshot.OperationID;
      r.RequestID = request->ID;
      r.Ref = request->Members.front();
      r.RetryOf = of;
      r.Route = std::string(kNativeRetryRouteActive);
      r.NodeID = member.NodeID;
      r.NodeLabel = member.NodeLabel;
      Result<std::string> mode = NativeProtocolRetryMode(txdb, ctx_, source.Binding);
      if (!mode) return Fail(mode.error());
      Result<NativeProtocolActiveRetry> pending =
          CreateNativeProtocolActiveRetry(txdb, ctx_, source.Binding, r, *mode);
      if (!pending) return Fail(pending.error());
      return r;
    };
  }
  // Files through store_ unless a case brings its own database, as the two-thread case does. The
  // task, actor 42 and userOperation_ stay the same between calls, so calling this twice in a case
  // names the same retry.
  Result<NativeProtocolRetryReceipt> File(const NativeProtocolRetryRegistration& reg,
                                          const Database* db = nullptr) {
    return WithNativeProtocolRetry(db ? *db : store_, ctx_, Route(), 42,
                                   RetryOf(source_, kVideo, userOperation_), reg);
  }

  // Must equal the user operation that RetryOf uses by default: the replay below leaves that
  // argument out and still expects the receipt filed under this one.
  std::string userOperation_ = "op-1";
  // Atomic because callbacks may run on two threads in the concurrent case.
  std::atomic<int> calls_ = 0;
};

// The second filing brings a fresh callback, so calls_ staying at 1 shows that it was answered
// from the stored command.
TEST_F(RetryRegistrationTest, ARetryIsFiledOncePerUserOperation) {
  SetMode("ask");
  Result<NativeProtocolRetryReceipt> first = File(Active());
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(calls_, 1);
  EXPECT_FALSE(first->Idempotent);
  EXPECT_EQ(first->Status, "awaiting_user");
  EXPECT_EQ(first->ApprovalMode, "ask");
  // In "ask" the video member waits for the user: no decision was registered.
  Result<std::vector<nativeprotocol::Decision>> decisions =
      nativeprotocol::NewStore(db_).ReadRequestDecisions(ctx_, Binding().Scope(), first->RequestID);
  ZELNOR_ASSERT_OK(decisions);
  EXPECT_TRUE(decisions->empty());
  // The runtime may not decide it while it is active.
  EXPECT_TRUE(
      ErrorOf(RejectNativeProtocolUserRetryAPRequest(store_, ctx_, Binding(), first->RequestID))
          .Is(ErrConflict));

  // Taken after the first filing, so the comparison below shows that the repeat writes nothing at
  // all.
  const std::string before = DumpAll();
  Result<NativeProtocolRetryReceipt> again = File(Active());
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(again->Idempotent);
  // Idempotent is the one field allowed to differ, since nativeStoredRetryReceipt sets it on the
  // receipt it reads back.
  NativeProtocolRetryReceipt want = *first;
  want.Idempotent = true;
  EXPECT_EQ(*again, want);
  EXPECT_EQ(DumpAll(), before);
  // The replay reads the same receipt.
  Result<std::optional<NativeProtocolRetryReceipt>> replay =
      ReplayNativeProtocolRetry(store_, ctx_, Route(), 42, RetryOf(source_, kVideo));
  ZELNOR_ASSERT_OK(replay);
  ASSERT_TRUE(replay->has_value());
  EXPECT_EQ(**replay, want);
}

// Both threads file the same retry. The filing transaction holds the source task, so one thread
// waits for the other and then finds its receipt.
TEST_F(RetryRegistrationTest, TwoCallsAtOnceRunTheCallbackOnce) {
  // Each slot starts as an error, so a thread that never ran fails the checks below instead of
  // passing unnoticed.
  std::vector<Result<NativeProtocolRetryReceipt>> got(2, Fail(Errorf("not run")));
  testsupport::RunAtOnce(2, [&](int i) {
    // Each thread needs its own session, or there would be no two transactions to compete for the
    // task.
    Result<orm::Session> s = OpenSession();
    if (!s) {
      got[i] = Fail(s.error());
      return;
    }
    const Database db(*s, false);
    got[i] = File(Active(), &db);
  });
  EXPECT_EQ(calls_, 1);
  int idempotent = 0;
  for (const auto& r : got) {
    ZELNOR_ASSERT_OK(r);
    idempotent += r->Idempotent ? 1 : 0;
    EXPECT_EQ(r->OperationCredential, got[0]->OperationCredential);
  }
  // One call files and the other repeats, in either order, so the flags add up to 1.
  EXPECT_EQ(idempotent, 1);
  EXPECT_EQ(Commands(std::string(kNativeRetryCommandType)).size(), 1u);
}

// The callback does its full work and only then spoils one field of the receipt. Rows have
// therefore been written by the time the filing refuses, and an unchanged dump shows that they
// were rolled back.
TEST_F(RetryRegistrationTest, RefusalsKeepNothing) {
  const std::string before = DumpAll();
  struct Case {
    const char* name;
    std::function<void(NativeProtocolRetryReceipt&)> change;
  };
  const std::vector<Case> cases = {
      {"another credential", [](auto& r) { r.OperationCredential += "x"; }},
      {"another user operation", [](auto& r) { r.UserOperationID = "op-9"; }},
      {"another source", [](auto& r) { r.RetryOf.RequestID = "r-9"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeProtocolRetryRegistration active = Active();
    Error err =
        ErrorOf(File([&](orm::Session& tx, const NativeProtocolRetrySource& source,
                         std::string_view credential) -> Result<NativeProtocolRetryReceipt> {
          Result<NativeProtocolRetryReceipt> r = active(tx, source, credential);
          if (r) c.change(*r);
          return r;
        }));
    EXPECT_TRUE(err.Is(ErrConflict)) << (err ? err.Text() : "no error");
    EXPECT_EQ(DumpAll(), before);
  }
  // An error of the host comes out with its own text, not turned into a conflict.
  EXPECT_EQ(ErrorOf(File([](orm::Session&, const NativeProtocolRetrySource&,
                            std::string_view) -> Result<NativeProtocolRetryReceipt> {
              return Fail(Errorf("host refused"));
            })).Text(),
            "host refused");
  EXPECT_EQ(DumpAll(), before);

  // Refused before any statement.
  statements_.Clear();
  // nullptr converts to an empty registration, which is the case of no callback.
  EXPECT_TRUE(ErrorOf(File(nullptr)).Is(ErrInvalid));
  NativeProtocolRetryRequest blank = RetryOf(source_, kVideo);
  // A single space is not empty, but its trimmed form differs from it, so retryFieldValid refuses
  // it.
  blank.TaskID = " ";
  EXPECT_TRUE(
      ErrorOf(WithNativeProtocolRetry(store_, ctx_, Route(), 42, blank, Active())).Is(ErrInvalid));
  EXPECT_TRUE(
      ErrorOf(WithNativeProtocolRetry(store_, ctx_, Route(), 0, RetryOf(source_, kVideo), Active()))
          .Is(ErrInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Runs the registration without the filing around it. A case that must conflict differs from the
// faithful one in a single input, be it the member, the operation, the options or the task row, so
// the conflict can be put down to that input.
TEST_F(RetryRegistrationTest, TheRetryRequestProvesItsSource) {
  SetMode("auto");  // the first faithful retry records the member, approved by policy
  const nativeprotocol::MemberRef& sourceRef = source_.Refs[kVideo];
  nativeprotocol::PreparedMember video;
  // kVideo is an index into the source's refs, not into members_, so the member is found by
  // preparing each candidate under the source's operation and comparing refs.
  for (const nativeprotocol::PreparedMember& m : members_) {
    Result<nativeprotocol::PreparedMemberResult> r =
        nativeprotocol::PrepareMember(Binding().Scope(), "op-source", m);
    if (r && r->Ref == sourceRef) video = m;
  }
  // No receipt command is stored under this credential; registering the request does not need one.
  const std::string credential = NativeProtocolRetryCredential("task-1", 42, "op-r");
  video.RetryAttempt = nativeprotocol::PreparedRetryAttempt{credential, sourceRef, {}};
  const NativeProtocolRetryTuple of{"task-1", source_.Request.ID, sourceRef};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string operation;
    std::function<void(nativeprotocol::PreparedMember&)> change;
    std::string options;
    // An empty error means that the case must succeed.
    Error want;
  };
  const std::vector<Case> cases = {
      {"a faithful retry", [] {}, "op-source", [](auto&) {}, RetryOptions(of), Error()},
      {"another interface", [] {}, "op-source",
       [](auto& m) { m.NodeInterface = "media.generate.image"; }, RetryOptions(of), ErrConflict},
      {"another operation", [] {}, "op-other", [](auto&) {}, RetryOptions(of), ErrConflict},
      {"no retry_of", [] {}, "op-source", [](auto&) {}, R"({"canvas_id":"canvas-1"})", ErrConflict},
      {"the root message skips the proof", [] {}, "message-1",
       [](auto& m) { m.RetryAttempt.reset(); }, R"({"canvas_id":"canvas-1"})", Error()},
      {"a completed task",
       [&] {
         SetTask({{"status", "completed"}});
       },
       "op-source", [](auto&) {}, RetryOptions(of), ErrConflict},
      {"a cancel requested",
       [&] {
         SetTask({{"cancel_request_id", "cancel-1"}});
       },
       "op-source", [](auto&) {}, RetryOptions(of), ErrConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier case did to the task row and makes message-1 the root message, the
    // one operation that needs no retry_of.
    SetTask({{"status", "running"}, {"cancel_request_id", ""}, {"root_message_id", "message-1"}});
    c.arrange();
    // Changed on a copy, so that one case does not spoil the member for the next.
    nativeprotocol::PreparedMember m = video;
    c.change(m);
    Result<nativeprotocol::Request> got =
        RegisterNativeProtocolRetryRequest(store_, ctx_, Binding(), c.operation, m, c.options);
    if (c.want) {
      EXPECT_TRUE(ErrorOf(got).Is(c.want)) << ErrorOf(got).Text();
    } else {
      ZELNOR_EXPECT_OK(got);
    }
  }
  // Mode "auto" approves the video member by policy.
  SetTask({{"status", "running"}, {"cancel_request_id", ""}});
  SetMode("auto");
  Result<nativeprotocol::Request> autoApproved = RegisterNativeProtocolRetryRequest(
      store_, ctx_, Binding(), "op-source", video,
      R"({"canvas_id":"canvas-2","retry_of":)" + *json::Marshal(of) + "}");
  ZELNOR_ASSERT_OK(autoApproved);
  Result<std::vector<nativeprotocol::Decision>> decisions =
      nativeprotocol::NewStore(db_).ReadRequestDecisions(ctx_, Binding().Scope(), autoApproved->ID);
  ZELNOR_ASSERT_OK(decisions);
  // The request has one member, hence one decision.
  ASSERT_EQ(decisions->size(), 1u);
  EXPECT_TRUE(decisions->front().Approved);
}

// The mode row is keyed by the project's owner: under a new owner the thread has no row, and the
// retry's video member waits for the user.
TEST_F(RetryRegistrationTest, AChangeOfOwnerKeepsTheRetryAsking) {
  // Set while the old owner still has the project, so that the change of owner leaves this row
  // behind.
  SetMode("auto");
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE projects SET user_id = 99 WHERE project_id = 'p1'"));
  Result<NativeProtocolRetryReceipt> filed = File(Active());
  ZELNOR_ASSERT_OK(filed);
  // A missing row reads as "ask"; the "auto" set above does not carry over.
  EXPECT_EQ(filed->ApprovalMode, "ask");
  Result<std::vector<nativeprotocol::Decision>> decisions =
      nativeprotocol::NewStore(db_).ReadRequestDecisions(ctx_, Binding().Scope(), filed->RequestID);
  ZELNOR_ASSERT_OK(decisions);
  EXPECT_TRUE(decisions->empty());
}

// A failure at any statement of a registration keeps nothing: no request, pending row or receipt.
TEST_F(RetryRegistrationTest, AFailureAtAnyStatementKeepsNothing) {
  SetMode("ask");
  const std::string before = DumpAll();
  size_t n = 1;
  // Each round fails one statement later than the last, until n lies beyond the filing's final
  // statement and the filing succeeds. If it took 12 statements, rounds 1 to 12 would fail and
  // round 13 would end the loop.
  for (;; ++n) {
    SCOPED_TRACE(n);
    statements_.Clear();
    statements_.FailAt(n, Errorf("injected"));
    Result<NativeProtocolRetryReceipt> r = File(Active());
    if (r) break;
    // Stops at the first leftover, because later rounds compare against the same dump and would
    // fail for the same reason.
    ASSERT_EQ(DumpAll(), before);
  }
  // Withdraws the failure still armed for statement n, which the reads below could otherwise run
  // into.
  statements_.FailAt(0, Error());
  // Guards the loop itself: success at a low n would mean that the injected failures did not reach
  // the filing's statements.
  EXPECT_GT(n, 10u);
  EXPECT_EQ(Commands(std::string(kNativeRetryCommandType)).size(), 1u);
}

// A terminal retry registered through the registration: the run that carries it (its client run
// id is the credential) prepares the registered request instead of a new one.
TEST_F(RetryRegistrationTest, ARetryRunPreparesItsRegisteredRequest) {
  // Filled by the callback and used again after it, because the run must prepare the same member
  // that was registered, retry attempt included.
  nativeprotocol::PreparedMember registered;
  Result<NativeProtocolRetryReceipt> filed =
      File([&](orm::Session& tx, const NativeProtocolRetrySource& source,
               std::string_view credential) -> Result<NativeProtocolRetryReceipt> {
        ++calls_;
        registered = source.Member;
        registered.RetryAttempt = nativeprotocol::PreparedRetryAttempt{
            std::string(credential), source.Admission.Member, {}};
        const NativeProtocolRetryTuple of{source.Task.TaskID, source_.Request.ID,
                                          source.Admission.Member};
        Result<nativeprotocol::Request> request = RegisterNativeProtocolRetryRequest(
            Database(tx, false), ctx_, source.Binding, source.Snapshot.OperationID, registered,
            RetryOptions(of));
        if (!request) return Fail(request.error());
        NativeProtocolRetryReceipt r;
        r.Protocol = source.Binding.Protocol;
        r.OperationCredential = std::string(credential);
        r.UserOperationID = userOperation_;
        r.TaskID = source.Task.TaskID;
        r.RunID = source.Run.RunID;
        r.OperationID = source.Snapshot.OperationID;
        r.RequestID = request->ID;
        r.Ref = request->Members.front();
        r.RetryOf = of;
        // This route gets no pending row, so the callback ends with the receipt and does not call
        // CreateNativeProtocolActiveRetry.
        r.Route = std::string(kNativeRetryRouteTerminal);
        r.NodeID = registered.NodeID;
        return r;
      });
  ZELNOR_ASSERT_OK(filed);
  SetRun({{"client_run_id", filed->OperationCredential}});
  // Taken after SetRun, whose own write would otherwise look like a change made by the
  // preparation.
  const std::string before = DumpAll();
  // The call passes plain options, while the request was registered with retry_of. The equal
  // request id and the unchanged dump show that the registered request was found and no new one
  // written.
  Result<NativeProtocolPreparedRequest> prepared = PrepareNativeProtocolInvocation(
      store_, ctx_, Route(), Call(), {registered}, R"({"canvas_id":"canvas-1"})");
  ZELNOR_ASSERT_OK(prepared);
  EXPECT_EQ(prepared->Request.ID, filed->RequestID);
  EXPECT_EQ(DumpAll(), before);
  // Another canvas is not the retry's.
  EXPECT_TRUE(ErrorOf(PrepareNativeProtocolInvocation(store_, ctx_, Route(), Call(), {registered},
                                                      R"({"canvas_id":"canvas-2"})"))
                  .Is(ErrConflict));
}

// Filing a retry (the operation's command, the host's registration of the retry's request and its
// pending row) is one transaction: a fault at any statement, or a backend ended before it, files
// nothing, and filing again converges.
TEST_F(RetryRegistrationTest, AtomicitySweep) {
  const std::vector<testsupport::SweepRow> rows = {{
      .operation = "WithNativeProtocolRetry",
      .tables = SweptTables(),
      .setup = [&](const Context&) -> Status {
        if (Status st = ReseedTask(true); !st) return Fail(st.error());
        // The callback and RetryOf both read source_, so it has to describe the request of the
        // newest seed and not the one from SetUp.
        source_ = Register("op-source", members_);
        Admit(source_.Refs[0]);
        Admit(source_.Refs[kVideo]);
        SetMode("ask");
        // Register, Admit and SetMode give no status that is checked here, so their failures are
        // picked up from the test's own state.
        return HasFailure() ? Errorf("the seed failed") : Ok();
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        return testsupport::SweepStatus(
            WithNativeProtocolRetry(Database(s, false), ctx, Route(), 42,
                                    RetryOf(source_, kVideo, userOperation_), Active()));
      },
      .volatile_columns = {"event_id"},  // random
  }};
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("nativeprotocol retries", rows);
}

}  // namespace
}  // namespace zelnor::database
