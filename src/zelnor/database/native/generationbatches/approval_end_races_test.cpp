// Claims and the ends of a waiting batch's run under races, forced interleavings, faults and a
// randomised mixed load of every approval operation (on PostgreSQL).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/mixed_load.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/approval_claims.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/database/native/generationbatches/approval_ends.h"
#include "zelnor/database/native/generationbatches/approval_ends_testing.h"
#include "zelnor/database/native/generationbatches/approval_open.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using testsupport::kApprovalEndAt;
using testsupport::kApprovalEndTables;
using testsupport::NewDecision;
using testsupport::NewGroupRequest;
using Approval = AgentPlatformGenerationApprovalPO;
using StoreOp = std::function<Status(const Database&)>;

template <class R>
Status raceStatus(const R& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

class ApprovalEndRaceTest : public testsupport::ApprovalEndTest {
 protected:
  // first runs on a store of its own and stops before its second SELECT, holding the task row;
  // second starts on another store and waits on the lock; then first goes on.
  std::pair<Status, Status> Interleave(const StoreOp& first, const StoreOp& second) {
    testsupport::StatementPause afterTaskLock(testsupport::NthStatement("SELECT", 2));
    Database a = OwnStore(afterTaskLock.Observer(statements_.Observer()));
    Database b = OwnStore();
    Status sa = Fail(Errorf("not run"));
    Status sb = Fail(Errorf("not run"));
    std::thread t([&] { sa = first(a); });
    EXPECT_TRUE(afterTaskLock.WaitReached());
    std::thread u([&] { sb = second(b); });
    WaitForLockWaiter();
    afterTaskLock.Release();
    t.join();
    u.join();
    return {sa, sb};
  }

  StoreOp DecideAll() {
    return [this](const Database& store) {
      std::vector<Approval> pending;
      for (const Approval& m : Approvals("t1")) {
        if (m.Status == "pending") pending.push_back(m);
      }
      auto batch = GetActiveAgentPlatformGenerationApprovalBatch(store_, ctx_, "t1");
      if (!batch || !batch->has_value()) return Status(Errorf("no waiting batch"));
      return raceStatus(DecideAgentPlatformGenerationApprovalBatch(
          store, ctx_,
          NewDecision("t1", (*batch)->BatchID, "d-all", "all", (*batch)->Revision, pending),
          ActivityBuilder(), TaskBuilder()));
    };
  }
  StoreOp DecideMember(const Approval& member, int64_t revision) {
    return [this, member, revision](const Database& store) {
      return raceStatus(DecideAgentPlatformGenerationApprovalBatch(
          store, ctx_, NewDecision("t1", member.BatchID, "d-m", "member", revision, {member}),
          ActivityBuilder(), TaskBuilder()));
    };
  }
  StoreOp CancelOp() {
    return [this](const Database& store) {
      return raceStatus(CancelWaitingAgentPlatformGenerationApprovalBatch(
          store, ctx_, "t1", "run-t1", "cr-1", kApprovalEndAt, ActivityBuilder(), TaskBuilder(),
          CancelClaim()));
    };
  }
  StoreOp FailOp() {
    return [this](const Database& store) {
      return raceStatus(FailWaitingAgentPlatformGenerationApprovalBatchRun(
          store, ctx_, FailInput(), ActivityBuilder(), TaskBuilder()));
    };
  }
  StoreOp SettleOp(const std::string& batchID) {
    return [this, batchID](const Database& store) {
      return raceStatus(
          SettleAgentPlatformGenerationApprovalBatchRun(store, ctx_, SettleInput(batchID)));
    };
  }

  void Fresh() {
    ResetTables();
    Exec("TRUNCATE agent_platform_task_commands");
  }
  void ExpectGapFreeOutbox() {
    std::vector<std::string> problems = testsupport::TimelineOutboxProblems(ctx_, db_);
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  // The batch and its members as one of the two writers left them: all approved, or closed.
  void ExpectWhole(const std::string& batchStatus) {
    std::vector<Approval> members = Approvals("t1");
    auto batch = GetAgentPlatformGenerationApprovalBatchByID(store_, ctx_, members.at(0).BatchID);
    ASSERT_TRUE(batch.has_value() && batch->has_value());
    EXPECT_EQ((*batch)->Status, batchStatus);
    for (const Approval& m : members) {
      EXPECT_NE(m.Status, "pending") << m.ApprovalID;
      if (batchStatus == "approved") {
        EXPECT_EQ(m.Status, "approved");
      }
    }
    AgentPlatformActivityPO activity = ReadActivity((*batch)->ActivityID);
    EXPECT_EQ(activity.Revision, (*batch)->Revision);
    ExpectGapFreeOutbox();
  }
};

// N node runs claim one approval at once: one stamp, every caller gets the same row and time.
TEST_F(ApprovalEndRaceTest, OneApprovalClaimedByManyNodeRuns) {
  auto o = Waiting({"a", "b"});
  ZELNOR_ASSERT_OK(Decide(NewDecision("t1", o.Batch->BatchID, "d", "all", 1, o.Members)));
  constexpr int kN = 8;
  std::vector<Database> stores;
  for (int i = 0; i < kN; ++i) stores.push_back(OwnStore());
  std::vector<Result<Approval>> results(kN, Fail(Errorf("not run")));
  testsupport::RunAtOnce(kN, [&](int i) {
    const Time at = kApprovalEndAt.Add(std::chrono::seconds(i));
    results[i] = i % 2 == 0 ? ClaimAgentPlatformGenerationApprovalBatchMember(
                                  stores[i], ctx_, "t1", o.Batch->BatchID, "a", "hash-a", at)
                            : ClaimAgentPlatformGenerationAuthorization(
                                  stores[i], ctx_, "t1", "run-t1", "a", "hash-a", at);
  });
  for (const auto& r : results) {
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->ApprovalID, results[0]->ApprovalID);
    EXPECT_EQ(r->ConsumedAt, results[0]->ConsumedAt);
  }
  Approval stored = Approvals("t1").at(0);
  EXPECT_EQ(stored.ConsumedAt, results[0]->ConsumedAt);
  EXPECT_EQ(stored.Revision, 2);
}

// A decision approving the whole batch against a cancellation, each order forced and once at a
// barrier: the decision refuses a task with a cancel request, so the cancellation wins and the
// decision conflicts; nothing is half-written.
TEST_F(ApprovalEndRaceTest, DecisionAgainstCancellation) {
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order == 0 ? "decision first" : order == 1 ? "cancellation first" : "at once");
    Fresh();
    Waiting({"a", "b"});
    RequestCancel();
    Status decided = Fail(Errorf("not run")), canceled = Fail(Errorf("not run"));
    if (order == 0) std::tie(decided, canceled) = Interleave(DecideAll(), CancelOp());
    if (order == 1) std::tie(canceled, decided) = Interleave(CancelOp(), DecideAll());
    if (order == 2) {
      Database a = OwnStore(), b = OwnStore();
      testsupport::RunAtOnce(2, [&](int i) {
        if (i == 0) decided = DecideAll()(a);
        if (i == 1) canceled = CancelOp()(b);
      });
    }
    ZELNOR_ASSERT_OK(canceled);
    ASSERT_FALSE(decided.ok());
    EXPECT_TRUE(decided.error().Is(ErrAgentPlatformGenerationApprovalConflict));
    ExpectWhole("canceled");
    EXPECT_EQ(ReadTask("t1").Status, "canceled");
  }
}

// A decision approving the whole batch against a failure of its run: whichever takes the task row
// first wins, the other conflicts. A partial "member" decision does not stop the failure, which
// takes no expected revision.
TEST_F(ApprovalEndRaceTest, DecisionAgainstFailure) {
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order == 0 ? "decision first" : order == 1 ? "failure first" : "member first");
    Fresh();
    auto o = Waiting({"a", "b"});
    Status decided = Fail(Errorf("not run")), failed = Fail(Errorf("not run"));
    if (order == 0) std::tie(decided, failed) = Interleave(DecideAll(), FailOp());
    if (order == 1) std::tie(failed, decided) = Interleave(FailOp(), DecideAll());
    if (order == 2) std::tie(decided, failed) = Interleave(DecideMember(o.Members[0], 1), FailOp());
    if (order == 2) {
      ZELNOR_ASSERT_OK(decided);
      ZELNOR_ASSERT_OK(failed);
      ExpectWhole("canceled");
      EXPECT_EQ(Approvals("t1")[0].Status, "approved");
      continue;
    }
    const bool decisionWon = order == 0;
    const Status& winner = decisionWon ? decided : failed;
    const Status& loser = decisionWon ? failed : decided;
    ZELNOR_ASSERT_OK(winner);
    ASSERT_FALSE(loser.ok());
    EXPECT_TRUE(loser.error().Is(ErrAgentPlatformGenerationApprovalConflict))
        << loser.error().Text();
    ExpectWhole(decisionWon ? "approved" : "canceled");
    EXPECT_EQ(ReadTask("t1").Status, decisionWon ? "running" : "failed");
  }
}

// One client decision id sent for two tasks at once names one decision: the first decision stops
// just before it records itself, the same id decides another task meanwhile (or waits for the
// first), and the first goes on. Exactly one applies; the other is the conflict and leaves its
// batch pending and its task waiting. Also when the id's row comes from a writer that does not
// queue with deciders at all, the insert's key violation is the conflict.
TEST_F(ApprovalEndRaceTest, OneDecisionIdOnTwoTasks) {
  for (bool foreignRow : {false, true}) {
    SCOPED_TRACE(foreignRow ? "row written by a writer outside the queue" : "two decisions");
    Fresh();
    auto t1 = Waiting({"a"}, "t1");
    auto t2 = Waiting({"a"}, "t2");
    testsupport::StatementPause beforeRecord([](std::string_view sql) {
      return sql.starts_with("INSERT INTO \"agent_platform_generation_approval_batch_decisions\"");
    });
    Database first = OwnStore(beforeRecord.Observer());
    Database second = OwnStore();
    Status s1 = Fail(Errorf("not run")), s2 = Fail(Errorf("not run"));
    std::thread a([&] {
      s1 = raceStatus(DecideAgentPlatformGenerationApprovalBatch(
          first, ctx_, NewDecision("t1", t1.Batch->BatchID, "same-id", "all", 1, t1.Members),
          ActivityBuilder(), TaskBuilder()));
    });
    ASSERT_TRUE(beforeRecord.WaitReached());
    std::atomic<bool> secondDone{false};
    std::thread b;
    if (foreignRow) {
      Exec(
          "INSERT INTO agent_platform_generation_approval_batch_decisions (client_decision_id, "
          "batch_id, task_id, user_id, scope, request_hash, applied_revision, session_mode, "
          "created_at) VALUES ('same-id', '" +
          t2.Batch->BatchID + "', 't2', 7, 'all', 'x', 2, 'ask', now())");
      s2 = Ok();
      secondDone = true;
    } else {
      b = std::thread([&] {
        s2 = raceStatus(DecideAgentPlatformGenerationApprovalBatch(
            second, ctx_, NewDecision("t2", t2.Batch->BatchID, "same-id", "all", 1, t2.Members),
            ActivityBuilder(), TaskBuilder()));
        secondDone = true;
      });
      // The second finishes while the first is stopped, or waits for it.
      testsupport::WaitForLockWaiters(db_, ctx_, 1, [&] { return secondDone.load(); });
    }
    beforeRecord.Release();
    a.join();
    if (b.joinable()) b.join();
    ASSERT_NE(s1.ok(), s2.ok()) << (s1.ok() ? s2 : s1).error().Text();
    const Status& loser = s1.ok() ? s2 : s1;
    EXPECT_TRUE(loser.error().Is(ErrAgentPlatformGenerationApprovalConflict))
        << loser.error().Text();
    EXPECT_EQ(Rows("agent_platform_generation_approval_batch_decisions"), 1);
    const std::string loserTask = s1.ok() ? "t2" : "t1";
    const std::string winnerTask = s1.ok() ? "t1" : "t2";
    EXPECT_EQ(ReadTask(loserTask).Status, "waiting_user");
    if (!foreignRow) EXPECT_EQ(ReadTask(winnerTask).Status, "running");
    auto batch = GetActiveAgentPlatformGenerationApprovalBatch(store_, ctx_, loserTask);
    ASSERT_TRUE(batch.has_value() && batch->has_value());
    EXPECT_EQ((*batch)->Status, "pending");
    EXPECT_EQ((*batch)->Revision, 1);
    for (const Approval& m : Approvals(loserTask)) EXPECT_EQ(m.Status, "pending");
    ExpectGapFreeOutbox();
  }
}

// A failure against a settle of the same run: the first to lock the task wins.
TEST_F(ApprovalEndRaceTest, FailureAgainstSettle) {
  for (bool failFirst : {true, false}) {
    SCOPED_TRACE(failFirst ? "failure first" : "settle first");
    Fresh();
    auto o = Waiting({"a"});
    Status failed = Fail(Errorf("not run")), settled = Fail(Errorf("not run"));
    if (failFirst) {
      std::tie(failed, settled) = Interleave(FailOp(), SettleOp(o.Batch->BatchID));
    } else {
      std::tie(settled, failed) = Interleave(SettleOp(o.Batch->BatchID), FailOp());
    }
    const Status& loser = failFirst ? settled : failed;
    ZELNOR_ASSERT_OK((failFirst ? failed : settled));
    ASSERT_FALSE(loser.ok());
    EXPECT_TRUE(loser.error().Is(ErrAgentPlatformGenerationApprovalConflict))
        << loser.error().Text();
    EXPECT_EQ(ReadRun("run-t1").Status, failFirst ? "failed" : "completed");
    EXPECT_EQ(ReadTask("t1").Status, failFirst ? "failed" : "waiting_user");
    ExpectGapFreeOutbox();
  }
}

// Every write of a failure or cancellation failing, each builder failing, the display payload
// failing and the backend ended before commit: nothing changes.
TEST_F(ApprovalEndRaceTest, EndFaultsLeaveNothingChanged) {
  struct Op {
    const char* name;
    bool cancel;
  };
  for (const Op& op : {Op{"fail", false}, Op{"cancel", true}}) {
    SCOPED_TRACE(op.name);
    auto fresh = [&] {
      Fresh();
      auto o = Waiting({"a", "b"});
      ZELNOR_EXPECT_OK(
          Decide(NewDecision("t1", o.Batch->BatchID, "d-a", "member", 1, {o.Members[0]})));
      AddActivity("act-tool", 9, "tool_call", "running", "");
      if (op.cancel) RequestCancel();
    };
    auto run = [&](const Database& store, const AgentPlatformActivitySnapshotBuilder& activity,
                   const AgentPlatformTaskBuilder& task) -> Status {
      if (op.cancel) {
        return raceStatus(CancelWaitingAgentPlatformGenerationApprovalBatch(
            store, ctx_, "t1", "run-t1", "cr-1", kApprovalEndAt, activity, task, CancelClaim()));
      }
      return raceStatus(FailWaitingAgentPlatformGenerationApprovalBatchRun(store, ctx_, FailInput(),
                                                                           activity, task));
    };
    // Where the writes are, in a run that succeeds.
    fresh();
    statements_.Clear();
    ZELNOR_ASSERT_OK(run(store_, ActivityBuilder(), TaskBuilder()));
    std::vector<size_t> writes;
    std::vector<std::string> sql = statements_.Sql();
    for (size_t i = 0; i < sql.size(); ++i) {
      if (sql[i].starts_with("UPDATE") || sql[i].starts_with("INSERT")) writes.push_back(i + 1);
    }
    // Two members, the batch, two activities, the run (failing) or the command (cancelling),
    // the task and the events.
    ASSERT_EQ(writes.size(), 8u);
    for (size_t at : writes) {
      SCOPED_TRACE("write " + std::to_string(at) + ": " + sql[at - 1].substr(0, 40));
      fresh();
      const std::string before = DumpTables(kApprovalEndTables);
      statements_.Clear();
      statements_.FailAt(at, Errorf("write lost"));
      Status st = run(store_, ActivityBuilder(), TaskBuilder());
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), "write lost");
      statements_.Clear();
      EXPECT_EQ(DumpTables(kApprovalEndTables), before);
    }
    struct Fault {
      const char* name;
      AgentPlatformActivitySnapshotBuilder activity;
      AgentPlatformTaskBuilder task;
      const char* arrange;
      const char* want;
    };
    const Fault faults[] = {
        {"activity builder",
         [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
           return Fail(Errorf("activity payload refused"));
         },
         nullptr, nullptr, "activity payload refused"},
        {"task builder", nullptr,
         [](const AgentPlatformTaskPO&) -> Result<std::string> {
           return Fail(Errorf("task payload refused"));
         },
         nullptr, "task payload refused"},
        {"display payload", nullptr, nullptr,
         "UPDATE agent_platform_generation_approvals SET batch_order_index = 5 WHERE "
         "batch_order_index = 1",
         "build generation approval batch display: invalid member"},
    };
    for (const Fault& f : faults) {
      SCOPED_TRACE(f.name);
      fresh();
      if (f.arrange) Exec(f.arrange);
      const std::string before = DumpTables(kApprovalEndTables);
      Status st =
          run(store_, f.activity ? f.activity : ActivityBuilder(), f.task ? f.task : TaskBuilder());
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), f.want);
      EXPECT_EQ(DumpTables(kApprovalEndTables), before);
    }
    // The backend ended just before the commit.
    fresh();
    const std::string before = DumpTables(kApprovalEndTables);
    Result<orm::Session> killer = OpenSession();
    ZELNOR_ASSERT_OK(killer);
    std::atomic<bool> killed{false};
    orm::StatementObserver observer;
    observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
      if (!killed && s.sql.starts_with("COMMIT")) {
        killed = true;
        Result<int64_t> n =
            killer->Exec(Context::Background(),
                         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                         "current_database() AND pid <> pg_backend_pid() AND state LIKE 'idle in "
                         "transaction%'");
        if (!n) return Fail(n.error());
      }
      return Ok();
    };
    Status st = run(OwnStore(observer), ActivityBuilder(), TaskBuilder());
    EXPECT_TRUE(killed.load());
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(DumpTables(kApprovalEndTables), before);
  }
}

// A settle and a claim whose one write fails change nothing either.
TEST_F(ApprovalEndRaceTest, SettleAndClaimWriteFaults) {
  std::string batchID;
  auto fresh = [&] {
    Fresh();
    auto o = Waiting({"a"});
    ZELNOR_EXPECT_OK(Decide(NewDecision("t1", o.Batch->BatchID, "d", "all", 1, o.Members)));
    batchID = o.Batch->BatchID;
  };
  const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"settle", [&] { return raceStatus(Settle(SettleInput(""))); }},
      {"member claim",
       [&] {
         return raceStatus(ClaimAgentPlatformGenerationApprovalBatchMember(
             store_, ctx_, "t1", batchID, "a", "hash-a", kApprovalEndAt));
       }},
      {"authorisation claim",
       [&] {
         return raceStatus(ClaimAgentPlatformGenerationAuthorization(
             store_, ctx_, "t1", "run-t1", "a", "hash-a", kApprovalEndAt));
       }},
  };
  for (const auto& [name, call] : ops) {
    SCOPED_TRACE(name);
    fresh();
    statements_.Clear();
    ZELNOR_ASSERT_OK(call());
    size_t write = 0;
    std::vector<std::string> sql = statements_.Sql();
    for (size_t i = 0; i < sql.size() && write == 0; ++i) {
      if (sql[i].starts_with("UPDATE")) write = i + 1;
    }
    ASSERT_GT(write, 0u);
    fresh();
    const std::string before = DumpTables(kApprovalEndTables);
    statements_.Clear();
    statements_.FailAt(write, Errorf("write lost"));
    Status st = call();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "write lost");
    statements_.Clear();
    EXPECT_EQ(DumpTables(kApprovalEndTables), before);
  }
}

}  // namespace
}  // namespace zelnor::database
