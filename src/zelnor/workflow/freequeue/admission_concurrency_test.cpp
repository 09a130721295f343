// Admission under load: many workers, each on its own connection, admitting tickets of many runs
// and actors under one campaign into shared pools.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/workflow/freequeue/admission.h"
#include "zelnor/workflow/freequeue/freequeue_testing.h"

namespace zelnor::workflow {
namespace {

namespace fg = freegeneration;
using testsupport::FreeQueueTest;
using ::zelnor::testsupport::RunAtOnce;

constexpr int kActors = 4;
constexpr int kRunsPerActor = 3;
constexpr int kNodesPerRun = 8;

class AdmissionLoadTest : public FreeQueueTest {
 protected:
  void SetUp() override {
    FreeQueueTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int a = 1; a <= kActors; ++a) {
      SeedUser(a);
      SeedProject("proj-" + std::to_string(a), "ws-1", a);
      // Runs 0..2 for the rounds; run 3, fresh, for the budget round.
      for (int r = 0; r <= kRunsPerActor; ++r) {
        SeedRun(RunOf(a, r), a, "proj-" + std::to_string(a), kNodesPerRun);
      }
    }
  }

  static std::string RunOf(int actor, int r) {
    return "run-" + std::to_string(actor) + "-" + std::to_string(r);
  }

  fg::EnqueueRequest RequestFor(int actor, int r, int node) {
    return NewRequest(RunOf(actor, r), node, actor, "proj-" + std::to_string(actor), "ws-1");
  }

  // One store per worker, each on a connection of its own, with the owner hook.
  std::vector<Store> Workers(int n) {
    std::vector<Store> stores;
    for (int i = 0; i < n; ++i) {
      orm::Options options;
      options.max_open = 1;
      Result<orm::Session> s = OpenSession(options);
      ZELNOR_EXPECT_OK(s);
      if (!s) return {};
      Store store(*s);
      SetCanvasFreeOwnerAdmission(&store, owner_->Hook());
      stores.push_back(std::move(store));
    }
    return stores;
  }
};

struct Outcomes {
  std::mutex mu;
  std::map<std::string, int> by_error;  // "" for success
  void Add(const Result<fg::Ticket>& r) {
    std::lock_guard lock(mu);
    ++by_error[r ? std::string() : std::string(r.error().Text())];
  }
};

TEST_F(AdmissionLoadTest, RoundsKeepSequencesLimitsAndBudgets) {
  constexpr int kWorkers = 24;
  std::vector<Store> stores = Workers(kWorkers);
  ASSERT_EQ(stores.size(), static_cast<size_t>(kWorkers));

  // Round 1: 24 admissions into an ability pool that waits for at most 20: exactly 20 pass.
  // Round 2: 24 more admissions: all refused at the limit. Round 3: the limit raised by a newer
  // revision, 24 admissions into fresh runs whose budget takes three tickets each.
  struct Round {
    int64_t max_waiting;
    int64_t revision;
    int64_t run_limit;
    int want_admitted;
  };
  const std::vector<Round> rounds = {{20, 1, 20000, 20}, {20, 1, 20000, 0}, {1000, 2, 330, -1}};
  int node_base = 0;
  int64_t admitted_total = 0;
  for (size_t round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const Round& rd = rounds[round];
    Outcomes outcomes;
    RunAtOnce(kWorkers, [&](int w) {
      const int actor = 1 + w % kActors;
      const int run = (w / kActors) % kRunsPerActor;
      const int node = node_base + w / (kActors * kRunsPerActor);
      fg::EnqueueRequest req = RequestFor(actor, run, node);
      req.MaxWaiting = rd.max_waiting;
      req.Ticket.ConfigRevision = rd.revision;
      req.Ticket.ConfigHash = "hash-" + std::to_string(rd.revision);
      req.RunHistoryLimit = rd.run_limit;
      if (round == 2) {
        // Every worker of this round asks for a node of the fresh run 3 of its actor: six asks
        // per run, of which a budget of 330 events takes three (110 each).
        req = RequestFor(actor, kRunsPerActor, w / kActors);
        req.MaxWaiting = rd.max_waiting;
        req.Ticket.ConfigRevision = rd.revision;
        req.Ticket.ConfigHash = "hash-2";
        req.RunHistoryLimit = rd.run_limit;
      }
      outcomes.Add(EnqueueCanvasFree(stores[w], ctx_, req));
    });
    node_base += 2;
    const int admitted = outcomes.by_error[""];
    if (rd.want_admitted >= 0) {
      EXPECT_EQ(admitted, rd.want_admitted);
      EXPECT_EQ(outcomes.by_error["free_queue_full"], kWorkers - rd.want_admitted);
    } else {
      for (const auto& [err, n] : outcomes.by_error) {
        EXPECT_TRUE(err.empty() || err == "free_run_wait_budget_exceeded") << err;
      }
      EXPECT_EQ(admitted, kActors * 3);
    }
    admitted_total += admitted;
    EXPECT_EQ(CountRows("canvas_free_generation_admissions"), admitted_total);
    Result<fg::PoolSnapshot> pool =
        GetCanvasFreePool(*store_, ctx_, "prod", kFreePoolAbility, "img");
    ZELNOR_ASSERT_OK(pool);
    EXPECT_EQ(pool->Waiting, admitted_total);
    EXPECT_LE(pool->Waiting, pool->WaitingLimit);
    std::vector<std::string> violations = FreeInvariantViolations();
    EXPECT_TRUE(violations.empty())
        << violations.size() << " violations, first: " << (violations.empty() ? "" : violations[0]);
  }
}

TEST_F(AdmissionLoadTest, OneNodeRunFromSixteenWorkersMakesOneTicket) {
  constexpr int kWorkers = 16;
  std::vector<Store> stores = Workers(kWorkers);
  ASSERT_EQ(stores.size(), static_cast<size_t>(kWorkers));
  std::vector<std::string> ids(kWorkers);
  Outcomes same;
  RunAtOnce(kWorkers, [&](int w) {
    fg::EnqueueRequest req = RequestFor(1, 0, 0);
    req.Ticket.ID = "ticket-of-worker-" + std::to_string(w);
    Result<fg::Ticket> t = EnqueueCanvasFree(stores[w], ctx_, req);
    same.Add(t);
    if (t) ids[w] = t->ID;
  });
  EXPECT_EQ(same.by_error[""], kWorkers);
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);

  Outcomes other;
  RunAtOnce(kWorkers, [&](int w) {
    fg::EnqueueRequest req = RequestFor(1, 0, 0);
    req.Ticket.InputHash = "another-input-" + std::to_string(w);
    other.Add(EnqueueCanvasFree(stores[w], ctx_, req));
  });
  EXPECT_EQ(other.by_error["free_identity_conflict"], kWorkers);
  EXPECT_EQ(CountRows("canvas_free_generation_admissions"), 1);
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

TEST_F(AdmissionLoadTest, ThirtyTwoWorkersNumberEachActorsDayDensely) {
  constexpr int kWorkers = 32;
  std::vector<Store> stores = Workers(kWorkers);
  ASSERT_EQ(stores.size(), static_cast<size_t>(kWorkers));
  Outcomes outcomes;
  RunAtOnce(kWorkers, [&](int w) {
    const int actor = 1 + w % kActors;
    // Each actor's tickets spread over its runs, so its sequence is shared across runs.
    const int run = (w / kActors) % kRunsPerActor;
    const int node = w / (kActors * kRunsPerActor);
    outcomes.Add(EnqueueCanvasFree(stores[w], ctx_, RequestFor(actor, run, node)));
  });
  EXPECT_EQ(outcomes.by_error[""], kWorkers);
  Result<orm::ResultSet> rs =
      db_.Query(ctx_,
                "SELECT actor_user_id, count(*), max(daily_usage_sequence) FROM "
                "canvas_free_generation_admissions GROUP BY actor_user_id ORDER BY actor_user_id");
  ZELNOR_ASSERT_OK(rs);
  ASSERT_EQ(rs->size(), static_cast<size_t>(kActors));
  for (size_t i = 0; i < rs->size(); ++i) {
    EXPECT_EQ(rs->At(i, 1).int_value(), kWorkers / kActors);
    EXPECT_EQ(rs->At(i, 2).int_value(), kWorkers / kActors);
  }
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

}  // namespace
}  // namespace zelnor::workflow
