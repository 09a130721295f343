/*
 * Runs the native protocol's invocation routing, resume observation and result collection against
 * a seeded database, along with the guard that keeps protocol runs out of legacy execution.
 * RoutingTest seeds one waiting task with its start contract, and the other two fixtures derive
 * from it, so their tests start from the same rows. The tests share the database, a clock moved by
 * hand and a record of the statements sent. That record has to be cleared just before a call whose
 * silence is asserted. Claims hand out leases stored on command rows, so several tests move the
 * time past a lease before they check the next rule.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/database/native/nativeprotocol/observation.h"
#include "zelnor/database/native/nativeprotocol/result_collection.h"
#include "zelnor/database/native/nativeprotocol/result_collection_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_views.h"
#include "zelnor/database/native/nativeprotocol/resume_views_internal.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using std::chrono::seconds;
using testsupport::AcceptedResumeFixture;
using testsupport::ChildSnapshotFixture;
using testsupport::ErrorOf;
using testsupport::PausedSnapshotFixture;

// A native task whose run carries its start contract, so that invocations can be routed.
class RoutingTest : public testsupport::DeliveryTest {
 protected:
  // The base set-up may skip the test or fail fatally. Neither unwinds the caller, so the check
  // stops the start contract from being written without a usable database.
  void SetUp() override {
    DeliveryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseStartContract();
    // Drops the statements sent by the seeding, so that a test counts only its own.
    statements_.Clear();
  }
  // The fixture's task with its start contract again (after an atomicity sweep emptied the
  // tables).
  Status Reseed() {
    // The seed returns nothing and reports trouble through gtest, so the fatal-failure flag is
    // turned into a Status here. The flag stays set for the rest of the test: after one fatal
    // failure each later Reseed fails too.
    testsupport::SeedBoundNativeTask(db_, ctx_, clock_.Now(), "waiting_user", std::nullopt,
                                     std::string(kSourceContext), Binding());
    if (HasFatalFailure()) return Errorf("the task's seed failed");
    return testsupport::WriteNativeStartContract(db_, ctx_, Binding());
  }
  // The tables the observation and the result collection write, with the seeds'.
  static std::vector<std::string> SweptTables() {
    // Leases are kept in agent_platform_task_commands. The other tables hold the seeded task and
    // run, the binding, and the pauses and diagnostics that decide whether a claim is still
    // wanted.
    return {"agent_platform_tasks",
            "agent_platform_runs",
            "agent_platform_task_commands",
            "agent_platform_conversations",
            "agent_platform_native_protocol_bindings",
            "agent_platform_native_protocol_diagnostics",
            "agent_native_core_sessions",
            "agent_native_core_pauses"};
  }
  // Delivers the resume of ap-session-1: the run follows child ap-session-2.
  void Deliver(const std::string& id = "native-pause-r1") {
    // Queues the resume first, because the worker delivers an existing command by its id. The
    // child snapshot is what moves the run on to ap-session-2. A failed assertion only returns
    // from this helper, so a caller that depends on the delivery has to look at HasFailure itself.
    AddResume(id);
    testsupport::FakeDeliveryWorker worker = Worker();
    Result<std::optional<NativeProtocolHandoff>> done = worker.Deliver(
        id, PausedSnapshotFixture(), AcceptedResumeFixture(), ChildSnapshotFixture());
    ZELNOR_ASSERT_OK(done);
  }
  // Enqueues the stop in its own transaction for the paused session ap-session-1. The command id
  // is dropped, since the tests look only at how the stop affects later calls; an enqueue error is
  // handed to Transaction as the callback's failure.
  Status StopExport() {
    return db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Result<std::string> id =
          EnqueueNativeExportStop(ctx_, tx, Binding(), {"ap-conversation-1", "ap-session-1"});
      if (!id) return Fail(id.error());
      return Ok();
    });
  }
};

// The expected outcome of a routing call. Pending is kept apart from conflict because the two are
// different errors, and kNotFound is the ORM's error rather than one of the protocol's.
enum class Want { kOK, kInvalid, kConflict, kPending, kNotFound };

// Matches with Is rather than by text, so a wrapped error with more detail still passes. The IsNil
// checks in the messages keep Text() from being asked of an error that is not there.
void ExpectWant(const Error& err, Want want) {
  switch (want) {
    case Want::kOK:
      EXPECT_TRUE(err.IsNil()) << err.Text();
      break;
    case Want::kInvalid:
      EXPECT_TRUE(err.Is(ErrInvalid)) << (err.IsNil() ? "no error" : err.Text());
      break;
    case Want::kConflict:
      EXPECT_TRUE(err.Is(ErrConflict)) << (err.IsNil() ? "no error" : err.Text());
      break;
    case Want::kPending:
      EXPECT_TRUE(err.Is(ErrNativeProtocolAcceptancePending)) << (err.IsNil() ? "" : err.Text());
      break;
    case Want::kNotFound:
      EXPECT_TRUE(err.Is(orm::ErrRecordNotFound)) << (err.IsNil() ? "" : err.Text());
      break;
  }
}

TEST_F(RoutingTest, RoutingTable) {
  // One routing attempt. The edit changes the invocation or route handed to the call, while state
  // changes the stored rows beforehand; either may be null. With both null, as in "routed", the
  // fixture's own values are used.
  struct Case {
    std::string name;
    std::function<void(NativeProtocolInvocation&, nativeprotocol::NativeProtocolRoute&)> edit;
    std::function<void()> state;
    Want want;
    // Only false is asserted: it demands a refusal before any statement is sent. True makes no
    // claim about the number of statements.
    bool sends = true;
  };
  // The cases up to "tenant mismatch" are decided from the arguments alone, so they expect no
  // statement. Tenant mismatch is already a conflict there, not an invalid argument, because both
  // values are well formed but disagree. From "unknown run" on, the refusal depends on stored
  // rows, so statements are allowed.
  const std::vector<Case> cases = {
      {"routed", nullptr, nullptr, Want::kOK},
      {"padded session", [](auto& i, auto&) { i.APSessionID = "ap-session-1 "; }, nullptr,
       Want::kInvalid, false},
      {"513-byte run id", [](auto& i, auto&) { i.RunID = std::string(513, 'r'); }, nullptr,
       Want::kInvalid, false},
      {"no user", [](auto& i, auto&) { i.UserID = 0; }, nullptr, Want::kInvalid, false},
      {"blank lane", [](auto&, auto& r) { r.BackendLane = " "; }, nullptr, Want::kInvalid, false},
      {"tenant mismatch", [](auto& i, auto&) { i.APTenantID = "tenant-2"; }, nullptr,
       Want::kConflict, false},
      {"unknown run", [](auto& i, auto&) { i.RunID = "run-9"; }, nullptr, Want::kNotFound},
      {"another user", [](auto& i, auto&) { i.UserID = 43; }, nullptr, Want::kConflict},
      {"another session", [](auto& i, auto&) { i.APSessionID = "ap-session-7"; }, nullptr,
       Want::kConflict},
      {"another lane", [](auto&, auto& r) { r.BackendLane = "environment=dev;runtime_queue=x"; },
       nullptr, Want::kConflict},
      {"acceptance pending", nullptr,
       [&] {
         // A run still in "created" with both platform ids empty gives the pending error, so a
         // caller can tell a run that is not yet accepted from a real conflict.
         SetRun({{"status", std::string("created")},
                 {"platform_session_id", std::string()},
                 {"platform_conversation_id", std::string()}});
       },
       Want::kPending},
      {"cancelled task", nullptr,
       [&] {
         // The cancel request id alone is enough to refuse the call; the task's status is left as
         // seeded.
         SetTask({{"cancel_request_id", std::string("c-1")}});
       },
       Want::kConflict},
      {"export stop", nullptr, [&] { ZELNOR_ASSERT_OK(StopExport()); }, Want::kConflict},
      {"never bound", nullptr,
       [&] {
         // The task and run rows remain, so this is a conflict, unlike the unknown run, which is
         // not found.
         ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_native_protocol_bindings"));
       },
       Want::kConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs inside an open transaction that ends in ROLLBACK. Without it the cancelled
    // task or the deleted binding of one case would decide the outcome of the next. The call under
    // test uses the same db_, so it sees the uncommitted changes.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "BEGIN"));
    if (c.state) c.state();
    NativeProtocolInvocation inv = Invocation();
    nativeprotocol::NativeProtocolRoute route = Route();
    if (c.edit) c.edit(inv, route);
    // Cleared after BEGIN and the state change, so the count covers nothing but the routing call.
    statements_.Clear();
    bool called = false;
    // The callback is part of what is tested: it must run for the accepted case with the stored
    // binding, and must not run for a refused one, whatever error is returned.
    Result<nativeprotocol::NativeProtocolBinding> got = WithNativeProtocolInvocation(
        Database(db_, false), ctx_, route, inv,
        [&](orm::Session&, const nativeprotocol::NativeProtocolBinding& b) -> Status {
          called = true;
          EXPECT_EQ(b, Binding());
          return Ok();
        });
    ExpectWant(ErrorOf(got), c.want);
    EXPECT_EQ(called, c.want == Want::kOK);
    if (!c.sends) {
      EXPECT_EQ(statements_.Sent(), 0u);
    }
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ROLLBACK"));
  }
}

TEST_F(RoutingTest, BrowserLookups) {
  // The same mismatched lane is used twice: refused while the task waits, accepted once the task
  // has finished.
  nativeprotocol::NativeProtocolRoute otherLane = Route();
  otherLane.BackendLane = "environment=dev;runtime_queue=x";
  // A waiting task still needs the lane.
  EXPECT_TRUE(ErrorOf(ResolveNativeProtocolBrowserBinding(store_, ctx_, otherLane, Invocation()))
                  .Is(ErrConflict));
  // The export stop refuses the calls but not the view.
  ZELNOR_ASSERT_OK(StopExport());
  // Both lookups get identical arguments and rows, so the differing results come from the lookups
  // themselves.
  EXPECT_TRUE(ErrorOf(ResolveNativeProtocolInvocation(store_, ctx_, Route(), Invocation()))
                  .Is(ErrConflict));
  ZELNOR_EXPECT_OK(ResolveNativeProtocolBrowserBinding(store_, ctx_, Route(), Invocation()));
  // A finished task is shown on a route whose lane no longer matches.
  SetTask({{"status", std::string("failed")}, {"finished_at", clock_.Now()}});
  // The trailing space in the run's status is deliberate: the finished task must still be shown
  // with it.
  SetRun({{"status", std::string("failed ")}, {"finished_at", clock_.Now()}});
  Result<nativeprotocol::NativeProtocolBinding> b =
      ResolveNativeProtocolBrowserBinding(store_, ctx_, otherLane, Invocation());
  ZELNOR_ASSERT_OK(b);
  EXPECT_EQ(*b, Binding());
}

// After the delivery the run follows ap-session-2, so a call from the child names that session and
// brings along a snapshot of it. The session id stays the same throughout; only the snapshot and
// the number of resumes change.
TEST_F(RoutingTest, ChildCalls) {
  Deliver();
  NativeProtocolInvocation child = Invocation();
  child.APSessionID = "ap-session-2";
  child.ObservedChildSnapshot = ChildSnapshotFixture("running");
  Result<nativeprotocol::NativeProtocolBinding> ok =
      ResolveNativeProtocolInvocation(store_, ctx_, Route(), child);
  ZELNOR_ASSERT_OK(ok);
  // Same child and same route, but a snapshot in state "committed" no longer lets the call
  // through.
  child.ObservedChildSnapshot = ChildSnapshotFixture("committed");
  EXPECT_TRUE(
      ErrorOf(ResolveNativeProtocolInvocation(store_, ctx_, Route(), child)).Is(ErrConflict));
  // The parent id has a leading space and the snapshot has no other field. It is refused as
  // invalid from its content alone, hence the zero statements below.
  child.ObservedChildSnapshot = R"({"parent_session_id":" ap-session-1"})";
  statements_.Clear();
  EXPECT_TRUE(
      ErrorOf(ResolveNativeProtocolInvocation(store_, ctx_, Route(), child)).Is(ErrInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);
  // Two resumes of one parent session.
  AddResume("native-pause-r2");
  // This is the snapshot that was accepted at the start of the test. It conflicts now only because
  // a second resume row exists, so the parent session no longer points to a single resume.
  child.ObservedChildSnapshot = ChildSnapshotFixture("running");
  EXPECT_TRUE(
      ErrorOf(ResolveNativeProtocolInvocation(store_, ctx_, Route(), child)).Is(ErrConflict));
}

// The guard reads the run's continuation context. An empty text, an empty object or a null start
// leaves legacy execution open; a start contract closes it with its own error; a context that is
// not an object, such as [1], is a conflict.
TEST(RequireLegacyExecutionProtocolTest, Table) {
  // With allowed and conflict both false, the third outcome is meant:
  // ErrNativeProtocolLegacyExecution.
  struct Case {
    std::string context;
    bool allowed;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"", true, false},
      {"{}", true, false},
      {R"({"native_protocol_start":null})", true, false},
      {R"({"native_protocol_start":{"protocol":"native-members-v1"}})", false, false},
      {"[1]", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    AgentPlatformRunPO run;
    run.ContinuationContextJSON = orm::Json(c.context);
    Status st = RequireLegacyExecutionProtocol(&run);
    EXPECT_EQ(st.ok(), c.allowed);
    if (!c.allowed && !c.conflict) {
      EXPECT_TRUE(st.error().Is(ErrNativeProtocolLegacyExecution));
    }
    if (c.conflict) {
      EXPECT_TRUE(st.error().Is(ErrConflict));
    }
  }
  // A null run is an invalid argument, not a run without a contract, so it does not pass as
  // allowed.
  EXPECT_TRUE(RequireLegacyExecutionProtocol(nullptr).error().Is(ErrInvalid));
}

// Runs a resume's completion, an invocation and an export stop at the same moment to show that
// their locks are taken in a compatible order. Which one wins is left open: success or a protocol
// conflict are both fine for each of them.
TEST_F(RoutingTest, CompletionInvocationAndExportStopSerialise) {
  AddResume();
  testsupport::FakeDeliveryWorker worker = Worker();
  // Claim, prepare and receipt are done step by step instead of through Deliver, so that the
  // completion is still outstanding and can take part in the race.
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "d").value());
  ZELNOR_ASSERT_OK(worker.Receipt(202, AcceptedResumeFixture()));
  // Copied out of the worker because the threads and rounds share it. The second and third rounds
  // repeat the completion with the same claim after the first round has already run it.
  const NativeProtocolResumeClaim claim = *worker.claim();
  for (int round = 0; round < 3; ++round) {
    // Each thread writes only the slot of its own index, so the vector needs no lock; it is read
    // after RunAtOnce.
    std::vector<Error> errs(3);
    testsupport::RunAtOnce(3, [&](int i) {
      // Every thread opens its own session. On a shared one the three would not meet as separate
      // transactions, and row locks do not hold back the transaction that owns them.
      Result<orm::Session> s = OpenSession();
      if (!s) {
        errs[i] = s.error();
        return;
      }
      Database db(*s, false);
      if (i == 0) {
        errs[i] = ErrorOf(
            CompleteNativeProtocolResume(db, ctx_, claim, ChildSnapshotFixture(), clock_.Now()));
      } else if (i == 1) {
        errs[i] = ErrorOf(ResolveNativeProtocolInvocation(db, ctx_, Route(), Invocation()));
      } else {
        errs[i] = ErrorOf(s->Transaction(ctx_, [&](orm::Session& tx) -> Status {
          // The export stop takes the task and run locks first, as every protocol write.
          Result<AgentPlatformRunPO> locked = LockNativeProtocolTask(ctx_, tx, Binding());
          if (!locked) return Fail(locked.error());
          Result<std::string> id =
              EnqueueNativeExportStop(ctx_, tx, Binding(), {"ap-conversation-1", "ap-session-1"});
          if (!id) return Fail(id.error());
          return Ok();
        }));
      }
    });
    for (const Error& e : errs) {
      // Only the protocol's own refusals; never a deadlock or another database error.
      EXPECT_TRUE(e.IsNil() || e.Is(ErrConflict)) << e.Text();
    }
  }
  // Whatever the order in each round, the resume must end as completed: the export stop may refuse
  // calls but must not undo or lose the completion.
  EXPECT_EQ(Command().Status, "succeeded");
}

// Adds nothing to the fixture; it only groups the observation tests under their own name.
class ObservationTest : public RoutingTest {};

// Follows one observation through its life: listed after the delivery, leased for 60 seconds by a
// claim, claimable again afterwards, and ended by a diagnostics row.
TEST_F(ObservationTest, ADeliveredResumeIsObservedUnderALease) {
  Deliver();
  Result<std::vector<std::string>> ids =
      ListNativeProtocolObservationCommands(store_, ctx_, Route(), clock_.Now(), 5, {});
  ZELNOR_ASSERT_OK(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"native-pause-r1"});
  Result<std::optional<NativeProtocolObservation>> got =
      ClaimNativeProtocolObservation(store_, ctx_, "native-pause-r1", Route(), clock_.Now());
  ZELNOR_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  // The run handed to the observer already points to the child, so ap-session-2 is the session to
  // watch, not the paused ap-session-1.
  EXPECT_EQ((*got)->Run.PlatformSessionID, "ap-session-2");
  // The clock stands still and only the time argument moves: 59 seconds after the claim the lease
  // still holds, so the result is empty rather than an error.
  EXPECT_FALSE(ClaimNativeProtocolObservation(store_, ctx_, "native-pause-r1", Route(),
                                              clock_.Now().Add(seconds(59)))
                   ->has_value());
  // Taken before the read and compared after it. The equal NextAttemptAt shows that reading works
  // during another holder's lease and does not extend it.
  const AgentPlatformTaskCommandPO leased = Command();
  EXPECT_TRUE(ReadNativeProtocolObservation(store_, ctx_, "native-pause-r1", Route())->has_value());
  EXPECT_TRUE(Command().NextAttemptAt->Equal(*leased.NextAttemptAt));
  EXPECT_TRUE(
      ListNativeProtocolObservationCommands(store_, ctx_, Route(), clock_.Now(), 5, {})->empty());
  // Exactly 60 seconds after the claim the command is due again, so the end of the lease is not
  // part of it: 59 is too early, 60 is enough.
  clock_.Advance(seconds(60));
  EXPECT_TRUE(ClaimNativeProtocolObservation(store_, ctx_, "native-pause-r1", Route(), clock_.Now())
                  ->has_value());
  // A diagnostics row for the child ends the observation.
  AgentPlatformNativeProtocolDiagnosticPO diag{"d1",
                                               "task-1",
                                               "run-1",
                                               "ap-session-2",
                                               "ap_pause_contract_invalid",
                                               std::string(64, 'a'),
                                               clock_.Now()};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &diag));
  // The second claim's lease has to run out first. Otherwise the empty result below could come
  // from the lease and would prove nothing about the diagnostics row.
  clock_.Advance(seconds(60));
  EXPECT_FALSE(
      ClaimNativeProtocolObservation(store_, ctx_, "native-pause-r1", Route(), clock_.Now())
          ->has_value());
  // A zero time is refused as invalid instead of being taken as a moment before every lease.
  EXPECT_TRUE(
      ErrorOf(ClaimNativeProtocolObservation(store_, ctx_, "native-pause-r1", Route(), Time()))
          .Is(ErrInvalid));
  // An empty lane is a conflict for this listing, whereas waking result collections with one is an
  // invalid argument.
  nativeprotocol::NativeProtocolRoute noLane = Route();
  noLane.BackendLane.clear();
  EXPECT_TRUE(
      ErrorOf(ListNativeProtocolObservationCommands(store_, ctx_, noLane, clock_.Now(), 5, {}))
          .Is(ErrConflict));
}

// The pause is confirmed for ap-session-2, the session being observed. The read then gives an
// empty value, not an error, as there is nothing left to wait for.
TEST_F(ObservationTest, TheChildsPauseEndsTheObservation) {
  Deliver();
  nativeprotocol::Store store = nativeprotocol::NewStore(db_);
  ZELNOR_ASSERT_OK(store.ConfirmPause(ctx_, Binding().Scope(),
                                      {"ap-conversation-1", "ap-session-2"}, {{"c9", "call"}}));
  EXPECT_FALSE(
      ReadNativeProtocolObservation(store_, ctx_, "native-pause-r1", Route())->has_value());
}

// Adds the paused parent session and its two open calls. Only calls of kind "call" are collected;
// approvals are not, so c1 alone decides when the collection is done.
class ResultCollectionTest : public RoutingTest {
 protected:
  // Runs the internal function in a transaction of its own, so that it can be repeated: a second
  // run must neither add a row nor reopen a closed one.
  Status Ensure() {
    return db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      return ensureNativeProtocolResultCollection(ctx_, tx, Binding(), Paused(), Calls());
    });
  }
  static nativeprotocol::Session Paused() { return {"ap-conversation-1", "ap-session-1"}; }
  static std::vector<nativeprotocol::PendingCall> Calls() {
    return {{"c1", "call"}, {"c2", "approval"}};
  }
};

// Takes one collection from creation through lease and wake to its closing by a cancelled task.
TEST_F(ResultCollectionTest, EnsureClaimAndClose) {
  // Only approval calls: nothing to collect.
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    return ensureNativeProtocolResultCollection(ctx_, tx, Binding(), Paused(),
                                                {{"c2", "approval"}});
  }));
  EXPECT_EQ(Rows("agent_platform_task_commands"), 0);
  // Called twice on purpose: the row count stays at 1, so a repeated pause does not queue a second
  // collection.
  ZELNOR_ASSERT_OK(Ensure());
  ZELNOR_ASSERT_OK(Ensure());
  EXPECT_EQ(Rows("agent_platform_task_commands"), 1);
  // The time is left zero and the id still equals the listed one, so the time has no part in it. A
  // test can thus work out the id from the binding and the paused session alone.
  Result<std::string> id =
      nativeProtocolResultCollectionID(NativeProtocolResultCollection{Binding(), Paused(), Time()});
  ZELNOR_ASSERT_OK(id);
  EXPECT_TRUE(id->starts_with("native-results-"));
  // "native-results-" has 15 characters and 64 follow it, 79 in all.
  EXPECT_EQ(id->size(), 15u + 64u);
  EXPECT_EQ(*ListNativeProtocolResultCollections(store_, ctx_, Route(), clock_.Now(), 0, {}),
            std::vector<std::string>{*id});
  // Without a recorded pause the claim conflicts.
  EXPECT_TRUE(ErrorOf(ClaimNativeProtocolResultCollection(store_, ctx_, *id, Route(), clock_.Now()))
                  .Is(ErrConflict));
  ZELNOR_ASSERT_OK(
      nativeprotocol::NewStore(db_).ConfirmPause(ctx_, Binding().Scope(), Paused(), Calls()));
  Result<std::optional<NativeProtocolResultCollection>> c =
      ClaimNativeProtocolResultCollection(store_, ctx_, *id, Route(), clock_.Now());
  ZELNOR_ASSERT_OK(c);
  ASSERT_TRUE(c->has_value());
  // The lease is 30 seconds and is stored as the next attempt's time: a claim at 29 seconds still
  // comes back empty.
  EXPECT_TRUE(Command(*id).NextAttemptAt->Equal(clock_.Now().Add(seconds(30))));
  EXPECT_FALSE(
      ClaimNativeProtocolResultCollection(store_, ctx_, *id, Route(), clock_.Now().Add(seconds(29)))
          ->has_value());
  // A wake makes it due at once.
  ZELNOR_ASSERT_OK(WakeNativeProtocolResultCollections(store_, ctx_, "task-1", Route()));
  // The wake removes the time instead of setting it to now, so a command without NextAttemptAt
  // counts as due.
  EXPECT_FALSE(Command(*id).NextAttemptAt.has_value());
  nativeprotocol::NativeProtocolRoute noLane = Route();
  noLane.BackendLane.clear();
  // An empty lane and a blank task id are both refused before any statement, so a malformed wake
  // touches no row.
  statements_.Clear();
  EXPECT_TRUE(
      WakeNativeProtocolResultCollections(store_, ctx_, "task-1", noLane).error().Is(ErrInvalid));
  EXPECT_TRUE(
      WakeNativeProtocolResultCollections(store_, ctx_, " ", Route()).error().Is(ErrInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);
  // A cancelled task closes it.
  SetTask({{"cancel_requested_at", clock_.Now()}});
  // The wake has cleared the lease, so this claim reaches the cancellation check. The claim itself
  // closes the command: it returns empty and writes the final state.
  EXPECT_FALSE(
      ClaimNativeProtocolResultCollection(store_, ctx_, *id, Route(), clock_.Now())->has_value());
  EXPECT_EQ(Command(*id).Status, "succeeded");
  // Closing also ends in "succeeded"; only LastErrorCode tells why, here "task_closed" and in the
  // next test "results_recorded".
  EXPECT_EQ(Command(*id).LastErrorCode, "task_closed");
  ZELNOR_ASSERT_OK(Ensure());  // not reopened
  EXPECT_EQ(Command(*id).Status, "succeeded");
}

// Shows the other way a collection ends: the claim finds every plain call answered and closes the
// command instead of leasing it.
TEST_F(ResultCollectionTest, TheLastResultClosesTheCollection) {
  nativeprotocol::Store facts = nativeprotocol::NewStore(db_);
  ZELNOR_ASSERT_OK(facts.ConfirmPause(ctx_, Binding().Scope(), Paused(), Calls()));
  ZELNOR_ASSERT_OK(Ensure());
  const std::string id = *nativeProtocolResultCollectionID(
      NativeProtocolResultCollection{Binding(), Paused(), Time()});
  ASSERT_TRUE(
      ClaimNativeProtocolResultCollection(store_, ctx_, id, Route(), clock_.Now())->has_value());
  // The plain call is answered (here by the service itself).
  ZELNOR_ASSERT_OK(
      facts.RegisterExecutionUnavailable(ctx_, Binding().Scope(), Paused(), {"c1", "call"}));
  // Moves to the end of the first claim's 30 seconds, so that the empty result comes from the
  // recorded answer and not from the lease.
  clock_.Advance(seconds(30));
  EXPECT_FALSE(
      ClaimNativeProtocolResultCollection(store_, ctx_, id, Route(), clock_.Now())->has_value());
  EXPECT_EQ(Command(id).Status, "succeeded");
  // The approval c2 is still open at this point and does not hold the collection back.
  EXPECT_EQ(Command(id).LastErrorCode, "results_recorded");
  EXPECT_FALSE(Command(id).NextAttemptAt.has_value());
  // With every result recorded, a later pause attempt creates no collection.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_task_commands"));
  // The old row was deleted just before, so Ensure cannot merely find it and stop. It has to see
  // from the recorded results that nothing is left to collect.
  ZELNOR_ASSERT_OK(Ensure());
  EXPECT_EQ(Rows("agent_platform_task_commands"), 0);
}

// Two ways to call without reaching the database: with an id that cannot name a command, and with
// a context that is already done.
TEST_F(ResultCollectionTest, BlankIdsAndDoneContexts) {
  // A blank id is answered like an unknown one: the claims give not found, and the delivery view
  // gives an empty value without an error.
  for (const char* id : {"", "  "}) {
    statements_.Clear();
    EXPECT_TRUE(
        ErrorOf(ClaimNativeProtocolResultCollection(store_, ctx_, id, Route(), clock_.Now()))
            .Is(orm::ErrRecordNotFound));
    EXPECT_TRUE(ErrorOf(ClaimNativeProtocolObservation(store_, ctx_, id, Route(), clock_.Now()))
                    .Is(orm::ErrRecordNotFound));
    EXPECT_FALSE(nativeProtocolResumeDeliveryView(ctx_, db_, Binding(), id)->has_value());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  const Time now = clock_.Now();
  // The "x" ids name no existing command and need not, because each call has to stop at the
  // context before it looks anything up.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"Route",
           [&](const Context& c) {
             return ErrorOf(ResolveNativeProtocolInvocation(store_, c, Route(), Invocation()));
           }},
          {"ListObservations",
           [&](const Context& c) {
             return ErrorOf(ListNativeProtocolObservationCommands(store_, c, Route(), now, 5, {}));
           }},
          {"ClaimObservation",
           [&](const Context& c) {
             return ErrorOf(ClaimNativeProtocolObservation(store_, c, "x", Route(), now));
           }},
          {"ListCollections",
           [&](const Context& c) {
             return ErrorOf(ListNativeProtocolResultCollections(store_, c, Route(), now, 5, {}));
           }},
          {"ClaimCollection",
           [&](const Context& c) {
             return ErrorOf(ClaimNativeProtocolResultCollection(store_, c, "x", Route(), now));
           }},
          {"Wake",
           [&](const Context& c) {
             return ErrorOf(WakeNativeProtocolResultCollections(store_, c, "task-1", Route()));
           }},
          {"Backlog",
           [&](const Context& c) {
             return ErrorOf(ReadNativeCommandRecoveryBacklog(store_, c, Route(), "x"));
           }},
      });
}

// The observation's and the result collection's claims lock the task, the run and the command,
// then lease the command: a fault at any statement, or a backend ended before it, leases nothing.
TEST_F(ResultCollectionTest, AtomicitySweep) {
  // Set by the second row's setup and read by its run, so it has to outlive both lambdas, which
  // capture it by reference.
  std::string id;
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "ClaimNativeProtocolObservation",
          .tables = SweptTables(),
          .setup = [&](const Context&) -> Status {
            if (Status st = Reseed(); !st) return Fail(st.error());
            Deliver();
            // Deliver returns nothing, so its failed assertions are turned into an error here;
            // otherwise the claim would be swept over a resume that was not delivered.
            return HasFailure() ? Errorf("the delivery failed") : Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Uses the session passed in, not the fixture's store, so that the claim's statements
            // are the ones the sweep interrupts.
            Result<std::optional<NativeProtocolObservation>> got = ClaimNativeProtocolObservation(
                Database(s, false), ctx, "native-pause-r1", Route(), clock_.Now());
            if (!got) return Fail(got.error());
            // An empty claim has to count as a failure: a run that leased nothing would otherwise
            // look like a success.
            return got->has_value() ? Ok() : Status(Errorf("not claimed"));
          },
      },
      {
          .operation = "ClaimNativeProtocolResultCollection",
          .tables = SweptTables(),
          .setup = [&](const Context& ctx) -> Status {
            if (Status st = Reseed(); !st) return Fail(st.error());
            if (Status st = Ensure(); !st) return Fail(st.error());
            Result<std::string> made = nativeProtocolResultCollectionID(
                NativeProtocolResultCollection{Binding(), Paused(), Time()});
            if (!made) return Fail(made.error());
            id = *made;
            // The pause must be recorded, because a claim without one conflicts, as
            // EnsureClaimAndClose shows.
            return nativeprotocol::NewStore(db_).ConfirmPause(ctx, Binding().Scope(), Paused(),
                                                              Calls());
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::optional<NativeProtocolResultCollection>> got =
                ClaimNativeProtocolResultCollection(Database(s, false), ctx, id, Route(),
                                                    clock_.Now());
            if (!got) return Fail(got.error());
            return got->has_value() ? Ok() : Status(Errorf("not claimed"));
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("nativeprotocol claims", rows);
}

}  // namespace
}  // namespace zelnor::database
