// The lease under contention, on PostgreSQL: one holder at a time, the old holder's writes refused
// after a takeover (also when the claim commits between its fence check and its write), and a
// host worker's whole story.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationwait/delivery.h"
#include "zelnor/database/native/generationwait/generationwait_testing.h"
#include "zelnor/database/native/generationwait/waits.h"

namespace zelnor::database {
namespace {

using testsupport::GenerationWaitTest;
using testsupport::StatementPause;

class WaitLeaseRaceTest : public GenerationWaitTest {
 protected:
  void SetUp() override {
    GenerationWaitTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!postgres()) GTEST_SKIP() << "row locks and concurrent connections: PostgreSQL only";
  }
};
INSTANTIATE_TEST_SUITE_P(Dialects, WaitLeaseRaceTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(WaitLeaseRaceTest, ExactlyOneLeaseHolder) {
  AgentGenerationWaitBatch batch = Register("w1");
  constexpr int kWorkers = 8;
  std::vector<Database> handles;
  for (int i = 0; i < kWorkers; ++i) handles.push_back(Handle());
  const Time t = clock_.Now();
  std::barrier start(kWorkers);
  std::vector<Result<AgentGenerationWaitDelivery>> got(kWorkers, Fail(ErrGenerationWaitConflict));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = ClaimAgentGenerationWaitDelivery(handles[i], ctx_, "del-1", t);
    });
  }
  for (std::thread& th : threads) th.join();
  int winners = 0;
  AgentGenerationWaitDelivery old;
  for (const auto& r : got) {
    if (r) {
      ++winners;
      old = *r;
      EXPECT_EQ(r->Fence, 1);
    } else {
      EXPECT_TRUE(r.error().Is(ErrGenerationWaitConflict)) << r.error().Text();
    }
  }
  ASSERT_EQ(winners, 1);
  Result<AgentGenerationWaitDelivery> early =
      ClaimAgentGenerationWaitDelivery(handles[0], ctx_, "del-1", t.Add(std::chrono::seconds(59)));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(ErrGenerationWaitConflict));
  clock_.Advance(kGenerationWaitLease);
  Result<AgentGenerationWaitDelivery> next =
      ClaimAgentGenerationWaitDelivery(handles[1], ctx_, "del-1", clock_.Now());
  ZELNOR_ASSERT_OK(next);
  EXPECT_EQ(next->Fence, 2);

  // Every fenced operation of the old holder now fails and writes nothing.
  old.RequestBody = "{}";
  old.IdempotencyKey = "del-1";
  const std::string before = Dump();
  AgentGenerationWaitDelivery copy = old;
  const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"observe",
       [&] { return ObserveAgentGenerationWait(store_, ctx_, old, batch, {}, orm::Json("{}")); }},
      {"freeze",
       [&] {
         return FreezeAgentGenerationWaitDelivery(store_, ctx_, old, {"w1"}, orm::Json("{}"));
       }},
      {"prepare", [&] { return PrepareAgentGenerationWaitPost(store_, ctx_, &copy); }},
      {"acceptance",
       [&] { return RecordAgentGenerationWaitAcceptance(store_, ctx_, &copy, "c", "s"); }},
      {"handoff",
       [&] { return AcceptAgentGenerationWaitChild(store_, ctx_, old, "ap-conv", "c", "s"); }},
      {"release", [&] { return ReleaseAgentGenerationWaitHandoff(store_, ctx_, old, "c"); }},
      {"update",
       [&] {
         return UpdateAgentGenerationWaitDelivery(store_, ctx_, old, {{"diagnostic", "x"}});
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    Status st = op();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrGenerationWaitConflict)) << st.error().Text();
  }
  EXPECT_EQ(Dump(), before);
}

// The old holder paused inside an operation while its lease passes and a new worker claims.
// Paused right after its fence check, the claim commits first and the old holder's write is
// refused; paused after the delivery lock, the claim waits for the old holder's commit. Either way
// at most one holder writes. Observation is raced with the new holder observing the same
// generation: the newer observation is the one that stays.
TEST_P(WaitLeaseRaceTest, TakeoverMidFlight) {
  struct Op {
    const char* name;
    std::function<Status(const Database&, AgentGenerationWaitDelivery*)> run;
    const char* firstWrite;  // the table of the operation's first UPDATE
  };
  const orm::Json payload(R"({"resume":1})");
  const std::vector<Op> ops = {
      {"observe",
       [&](const Database& h, AgentGenerationWaitDelivery* d) {
         Result<std::optional<AgentGenerationWaitBatch>> b =
             GetAgentGenerationWaitBatch(h, ctx_, "w1");
         if (!b) return Status(Fail(b.error()));
         return ObserveAgentGenerationWait(
             h, ctx_, *d, b->value_or(AgentGenerationWaitBatch{}),
             {{"w1", "g1", 0, "queued", orm::Json(R"({"old": 1})"), false}},
             orm::Json(R"({"stale": true})"));
       },
       "agent_generation_wait_members"},
      {"freeze",
       [&](const Database& h, AgentGenerationWaitDelivery* d) {
         return FreezeAgentGenerationWaitDelivery(h, ctx_, *d, {"w1"}, payload);
       },
       "agent_generation_wait_deliveries"},
      {"prepare",
       [&](const Database& h, AgentGenerationWaitDelivery* d) {
         return PrepareAgentGenerationWaitPost(h, ctx_, d);
       },
       "agent_generation_wait_deliveries"},
      {"handoff",
       [&](const Database& h, AgentGenerationWaitDelivery* d) {
         return AcceptAgentGenerationWaitChild(h, ctx_, *d, "ap-conv", "child-1", "sk-1");
       },
       "agent_platform_runs"},
  };
  for (const Op& op : ops) {
    const bool observe = std::string_view(op.name) == "observe";
    for (bool afterLock : {false, true}) {
      SCOPED_TRACE(std::string(op.name) +
                   (afterLock ? " paused before its write" : " paused after its fence check"));
      TearDown();
      SetUp();
      AgentGenerationWaitBatch b = Register("w1");
      AgentGenerationWaitDelivery old = Claim();
      if (!observe) MakeReady(old, b);
      if (!observe && std::string_view(op.name) != "freeze") {
        ZELNOR_ASSERT_OK(FreezeAgentGenerationWaitDelivery(store_, ctx_, old, {"w1"}, payload));
        old.RequestBody = Stored().RequestBody;
        old.IdempotencyKey = "del-1";
      }
      // After the fence check: the statement that follows the lease's count.
      StatementPause pause([&, fenced = false](std::string_view sql) mutable {
        if (afterLock) {
          return sql.starts_with("UPDATE") && sql.find(op.firstWrite) != std::string_view::npos;
        }
        if (fenced) return true;
        fenced = sql.starts_with("SELECT") && sql.find("lease_until > ") != std::string_view::npos;
        return false;
      });
      orm::Options paused;
      paused.observer = pause.Observer();
      Database oldHandle = Handle(std::move(paused));
      Database newHandle = Handle();
      Status oldResult;
      std::thread holder([&] { oldResult = op.run(oldHandle, &old); });
      if (!pause.WaitReached()) {
        pause.Release();
        holder.join();
        FAIL() << "the paused statement was never sent";
      }
      clock_.Advance(kGenerationWaitLease);
      Result<AgentGenerationWaitDelivery> claimed = Fail(ErrGenerationWaitConflict);
      std::thread claimer([&] {
        claimed = ClaimAgentGenerationWaitDelivery(newHandle, ctx_, "del-1", clock_.Now());
      });
      // The new holder observes g1 running, without a result for the batch.
      auto observeNewer = [&] {
        ZELNOR_ASSERT_OK(claimed);
        Status st = ObserveAgentGenerationWait(
            newHandle, ctx_, *claimed, b,
            {{"w1", "g1", 0, "running", orm::Json(R"({"new": 2})"), false}}, std::nullopt);
        ZELNOR_ASSERT_OK(st);
      };
      if (afterLock) {
        WaitForLockWaiter();  // the claim waits for the old holder's row lock
      } else {
        claimer.join();
        if (observe) observeNewer();
      }
      pause.Release();
      holder.join();
      if (afterLock) {
        claimer.join();
        if (observe) observeNewer();
      }
      ZELNOR_ASSERT_OK(claimed);
      EXPECT_EQ(claimed->Fence, 2);
      if (afterLock) {
        ZELNOR_EXPECT_OK(oldResult);
      } else {
        ASSERT_FALSE(oldResult.ok());
        EXPECT_TRUE(oldResult.error().Is(ErrGenerationWaitConflict)) << oldResult.error().Text();
        // Only the claim changed the delivery: fence, lease and updated_at.
        AgentGenerationWaitDelivery d = Stored();
        EXPECT_EQ(d.Attempts, 0);
        EXPECT_EQ(d.ChildSessionID, "");
        EXPECT_EQ(RunRow().Status, "awaiting_tool_results");
        EXPECT_EQ(d.Status,
                  std::string_view(op.name) == "freeze" || observe ? "observing" : "ready");
      }
      if (observe) {
        Result<std::vector<AgentGenerationWaitMember>> members =
            GetAgentGenerationWaitMembers(store_, ctx_, "w1");
        ZELNOR_ASSERT_OK(members);
        ASSERT_FALSE(members->empty());
        EXPECT_EQ(members->front().LastKnownStatus, "running");
        EXPECT_EQ(members->front().ResultJSON.text, R"({"new": 2})");
        Result<std::optional<AgentGenerationWaitBatch>> batch =
            GetAgentGenerationWaitBatch(store_, ctx_, "w1");
        ASSERT_TRUE(batch.has_value() && batch->has_value());
        // Refused, the old holder's result never reaches the batch; ordered first, it was the
        // holder then and its result stands.
        EXPECT_EQ((*batch)->Status, afterLock ? "ready" : "registered");
      }
    }
  }
}

// A host worker's story: two waits in one delivery, observed, frozen, posted, accepted, handed
// over, and consumed through the generic update.
TEST_P(WaitLeaseRaceTest, HostDriverStory) {
  ZELNOR_ASSERT_OK(EnsureAgentGenerationWaitDelivery(store_, ctx_, "run-1", "sess-1", "del-1",
                                                     {orm::Json(testsupport::kWaitRunContext)}));
  AgentGenerationWaitBatch w1 = Register("w1", {"g1"});
  AgentGenerationWaitBatch w2 = Register("w2", {"g2", "g3"});
  AgentGenerationWaitDelivery d = Claim();
  d.ExpectedRunContext = orm::Json(testsupport::kWaitRunContext);
  ZELNOR_ASSERT_OK(ObserveAgentGenerationWait(
      store_, ctx_, d, w1, {{"w1", "g1", 0, "succeeded", orm::Json(R"({"u":1})"), true}},
      orm::Json(R"({"w":1})")));
  ZELNOR_ASSERT_OK(ObserveAgentGenerationWait(store_, ctx_, d, w2,
                                              {{"w2", "g2", 0, "succeeded", orm::Json(""), true},
                                               {"w2", "g3", 1, "failed", orm::Json(""), true}},
                                              orm::Json(R"({"w":2})")));
  const orm::Json payload(R"({"tool_results":[1,2]})");
  ZELNOR_ASSERT_OK(FreezeAgentGenerationWaitDelivery(store_, ctx_, d, {"w2", "w1"}, payload));
  d.RequestBody = payload.text;
  d.IdempotencyKey = "del-1";
  ZELNOR_ASSERT_OK(PrepareAgentGenerationWaitPost(store_, ctx_, &d));
  ZELNOR_ASSERT_OK(RecordAgentGenerationWaitAcceptance(store_, ctx_, &d, "child-1", "sk-1"));
  ZELNOR_ASSERT_OK(AcceptAgentGenerationWaitChild(store_, ctx_, d, "ap-conv", "child-1", "sk-1"));
  // The run moved on: the run context changed? No: only the session columns, so the fence holds.
  ZELNOR_ASSERT_OK(UpdateAgentGenerationWaitDelivery(
      store_, ctx_, d, {{"status", std::string(kGenerationWaitConsumed)}}));
  AgentGenerationWaitDelivery stored = Stored();
  EXPECT_EQ(stored.Status, "consumed");
  EXPECT_EQ(stored.Attempts, 1);
  EXPECT_EQ(stored.ChildSessionID, "child-1");
  Result<std::vector<AgentGenerationWaitBatch>> batches =
      GetAgentGenerationWaitBatches(store_, ctx_, "del-1");
  ZELNOR_ASSERT_OK(batches);
  for (const AgentGenerationWaitBatch& b : *batches) EXPECT_EQ(b.Status, "consumed");
  EXPECT_EQ(RunRow().PlatformSessionID, "child-1");
  EXPECT_EQ(RunRow().Status, "running");
  // Closed: no further claim or update.
  clock_.Advance(kGenerationWaitLease);
  EXPECT_FALSE(ClaimAgentGenerationWaitDelivery(store_, ctx_, "del-1", clock_.Now()).has_value());
}

}  // namespace
}  // namespace zelnor::database
