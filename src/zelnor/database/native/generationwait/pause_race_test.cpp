// Pause handling under contention, on PostgreSQL: every operation locks the run first, so N
// connections released together on one run serialise, each seeing what the previous one left,
// without deadlocks; the blender owner's delivery lock is forced against a competing claim.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationwait/generationwait_testing.h"
#include "zelnor/database/native/generationwait/pause.h"

namespace zelnor::database {
namespace {

using testsupport::GenerationWaitTest;
using testsupport::StatementPause;

class WaitPauseRaceTest : public GenerationWaitTest {
 protected:
  void SetUp() override {
    GenerationWaitTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!postgres()) GTEST_SKIP() << "row locks and concurrent connections: PostgreSQL only";
    Result<AgentGenerationWaitBatch> b =
        RegisterAgentGenerationWait(store_, ctx_, Batch("w1"), {"g"});
    ZELNOR_ASSERT_OK(b);
    leased_ = Claim();
  }

  enum Kind { kClaim, kTakeover, kMark };
  struct Outcome {
    Kind kind;
    Error err;
    bool flag = false;  // claimed, or updated
  };

  // Runs kinds[i] on connection i, all released together by a barrier.
  std::vector<Outcome> Race(const std::vector<Kind>& kinds) {
    std::vector<Database> handles;
    for (size_t i = 0; i < kinds.size(); ++i) handles.push_back(Handle());
    const AgentPlatformRunPO expected = RunRow();
    std::barrier start(static_cast<std::ptrdiff_t>(kinds.size()));
    std::vector<Outcome> out(kinds.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kinds.size(); ++i) {
      threads.emplace_back([&, i] {
        out[i].kind = kinds[i];
        start.arrive_and_wait();
        switch (kinds[i]) {
          case kClaim: {
            Result<AgentGenerationWaitCancellation> r =
                ClaimAgentGenerationWaitCancellation(handles[i], ctx_, "run-1");
            if (r) {
              out[i].flag = r->Claimed;
            } else {
              out[i].err = r.error();
            }
            break;
          }
          case kTakeover: {
            Status st = SetAgentGenerationWaitBlenderOwner(handles[i], ctx_, leased_, true);
            if (st) {
              out[i].flag = true;
            } else {
              out[i].err = st.error();
            }
            break;
          }
          case kMark: {
            Result<bool> r =
                UpdateAgentGenerationWaitPauseConflict(handles[i], ctx_, expected, std::nullopt);
            if (r) {
              out[i].flag = *r;
            } else {
              out[i].err = r.error();
            }
            break;
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    return out;
  }

  AgentGenerationWaitDelivery leased_;
};
INSTANTIATE_TEST_SUITE_P(Dialects, WaitPauseRaceTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

constexpr int kRacers = 8;

TEST_P(WaitPauseRaceTest, OneOfManyOnOneRun) {
  struct Case {
    const char* name;
    Kind kind;
    int winners;  // successes with the flag set; the rest: no error and no flag, or a conflict
    const char* status;
  };
  const std::vector<Case> cases = {
      {"cancellation claims", kClaim, 1, "canceling"},
      {"takeovers", kTakeover, 1, "running"},
      {"marks", kMark, kRacers, "awaiting_tool_results"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRun("run-1", {{"status", "awaiting_tool_results"},
                     {"platform_status", "awaiting_tool_results"},
                     {"error_code", ""}});
    std::vector<Outcome> got = Race(std::vector<Kind>(kRacers, c.kind));
    int winners = 0;
    for (const Outcome& o : got) {
      if (o.err.IsNil()) {
        winners += o.flag ? 1 : 0;
        // The losing claims report the run unclaimed, without error.
        if (!o.flag) {
          EXPECT_EQ(o.kind, kClaim);
        }
      } else {
        EXPECT_NE(o.kind, kClaim) << o.err.Text();
        EXPECT_TRUE(o.err.Is(ErrGenerationWaitConflict)) << o.err.Text();
      }
    }
    EXPECT_EQ(winners, c.winners);
    EXPECT_EQ(RunRow().Status, c.status);
  }
}

TEST_P(WaitPauseRaceTest, MixedOperationsSerialiseOnTheRun) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    SetRun("run-1", {{"status", "awaiting_tool_results"},
                     {"platform_status", "awaiting_tool_results"},
                     {"error_code", ""}});
    std::vector<Kind> kinds;
    for (int i = 0; i < 3 * 3; ++i) kinds.push_back(static_cast<Kind>((i + round) % 3));
    std::vector<Outcome> got = Race(kinds);
    int claimed = 0, takeovers = 0, marks = 0;
    for (const Outcome& o : got) {
      if (!o.err.IsNil()) {
        // Only guards refuse: no deadlock, no other database error.
        EXPECT_TRUE(o.err.Is(ErrGenerationWaitConflict)) << o.err.Text();
        EXPECT_NE(o.kind, kClaim);
        continue;
      }
      if (o.kind == kClaim) claimed += o.flag;
      if (o.kind == kTakeover) takeovers += 1;
      if (o.kind == kMark) marks += o.flag;
    }
    // Exactly one claim lands whatever came first; at most one takeover; the run ends
    // "canceling", marked exactly when some mark landed, and a takeover after a mark is refused.
    EXPECT_EQ(claimed, 1);
    EXPECT_LE(takeovers, 1);
    AgentPlatformRunPO run = RunRow();
    EXPECT_EQ(run.Status, "canceling");
    EXPECT_EQ(run.ErrorCode == kGenerationWaitPauseConflict, marks > 0);
    EXPECT_EQ(run.PlatformStatus, takeovers == 1 ? "" : "awaiting_tool_results");
  }
}

// The blender owner locks the run, checks the lease, then locks the delivery and checks again: a
// claim that commits in between is seen, and one that comes after waits for the owner.
TEST_P(WaitPauseRaceTest, OwnerAgainstAClaimOfItsDelivery) {
  const Time later = clock_.Now().Add(kGenerationWaitLease + std::chrono::seconds(1));
  {
    SCOPED_TRACE("claim between the fence and the delivery lock");
    StatementPause pause([](std::string_view sql) {
      return sql.find("agent_generation_wait_deliveries") != std::string_view::npos &&
             sql.find("FOR UPDATE") != std::string_view::npos;
    });
    orm::Options options;
    options.observer = pause.Observer();
    Database owner = Handle(std::move(options));
    Status ownerStatus;
    std::thread th(
        [&] { ownerStatus = SetAgentGenerationWaitBlenderOwner(owner, ctx_, leased_, true); });
    ASSERT_TRUE(pause.WaitReached());
    Result<AgentGenerationWaitDelivery> claim =
        ClaimAgentGenerationWaitDelivery(Handle(), ctx_, "del-1", later);
    ZELNOR_ASSERT_OK(claim);
    pause.Release();
    th.join();
    ASSERT_FALSE(ownerStatus.ok());
    EXPECT_TRUE(ownerStatus.error().Is(ErrGenerationWaitConflict)) << ownerStatus.error().Text();
    EXPECT_EQ(RunRow().Status, "awaiting_tool_results");
    leased_ = *claim;
  }
  {
    SCOPED_TRACE("claim while the owner holds the delivery");
    StatementPause pause([](std::string_view sql) {
      return sql.rfind("UPDATE", 0) == 0 &&
             sql.find("agent_platform_runs") != std::string_view::npos;
    });
    orm::Options options;
    options.observer = pause.Observer();
    Database owner = Handle(std::move(options));
    Status ownerStatus;
    std::thread th(
        [&] { ownerStatus = SetAgentGenerationWaitBlenderOwner(owner, ctx_, leased_, true); });
    ASSERT_TRUE(pause.WaitReached());
    Result<AgentGenerationWaitDelivery> claim;
    std::thread claimer([&] {
      claim = ClaimAgentGenerationWaitDelivery(Handle(), ctx_, "del-1",
                                               later.Add(kGenerationWaitLease * 2));
    });
    WaitForLockWaiter();
    pause.Release();
    th.join();
    claimer.join();
    ZELNOR_EXPECT_OK(ownerStatus);
    ZELNOR_ASSERT_OK(claim);
    EXPECT_EQ(claim->Fence, leased_.Fence + 1);
    EXPECT_EQ(RunRow().Status, "running");
  }
}

}  // namespace
}  // namespace zelnor::database
