// The free-generation queue under load: dispatchers on one and on several abilities, holders
// through whole lifecycles (some rejected, some letting their lease lapse), reconcilers, the usage
// sync and cancellations of tickets and runs, each worker on its own connection, in rounds driven
// by one fake clock. Between rounds and afterwards the queue's invariants must hold.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/workflow/freequeue/daily.h"
#include "zelnor/workflow/freequeue/daily_internal.h"
#include "zelnor/workflow/freequeue/flow_testing.h"
#include "zelnor/workflow/freequeue/host_testing.h"

namespace zelnor::workflow {
namespace {

namespace fg = freegeneration;
using std::chrono::seconds;
using testsupport::FreeFlowTest;
using testsupport::HeldTicket;
using ::zelnor::testsupport::RunAtOnce;

constexpr int kSoakActors = 4;
constexpr int kTicketsPerActor = 24;
const fg::ConcurrencyPolicy kPolicy{"daily_tiered", 2, 1};

class FreeSoakTest : public FreeFlowTest {
 protected:
  void SetUp() override {
    FreeFlowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Result<orm::ResultSet> name = db_.Query(ctx_, "SELECT current_database()");
    ZELNOR_ASSERT_OK(name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ALTER DATABASE " +
                                        orm::Session::QuoteIdentifier(name->At(0, 0).text()) +
                                        " SET deadlock_timeout = '20ms'"));
    for (int a = 3; a <= kSoakActors; ++a) {
      SeedUser(a);
      SeedProject("proj-" + std::to_string(a), "ws-" + std::to_string(a), a);
    }
    for (int a = 1; a <= kSoakActors; ++a) {
      for (int r = 0; r < 2; ++r)
        SeedRun(RunOf(a, r), a, "proj-" + std::to_string(a), kTicketsPerActor / 2);
    }
    for (int a = 1; a <= kSoakActors; ++a) {
      for (int i = 0; i < kTicketsPerActor; ++i) {
        fg::EnqueueRequest r = NewRequest(RunOf(a, i % 2), i / 2, a, "proj-" + std::to_string(a),
                                          "ws-" + std::to_string(a));
        r.Ticket.ID = "t-" + std::to_string(a) + "-" + std::to_string(i);
        if (i % 3 == 0) {
          r.Ticket.AbilityKey = "vid";
          r.Ticket.MediaType = "video";
          r.Ticket.ExecutionPlan.bytes = R"({"ability_key":"vid"})";
        }
        r.MaxConcurrent = 3;
        r.WorkspaceMaxConcurrent = 2;
        r.ReservationLease = seconds(20);
        Result<fg::Ticket> t = EnqueueCanvasFree(*store_, ctx_, r);
        ZELNOR_ASSERT_OK(t);
      }
    }
  }

  static std::string RunOf(int actor, int r) {
    return "run-" + std::to_string(actor) + "-" + std::to_string(r);
  }

  std::vector<Store> Workers(int n) {
    std::vector<Store> stores;
    for (int i = 0; i < n; ++i) {
      orm::Options options;
      options.max_open = 1;
      Result<orm::Session> s = OpenSession(options);
      ZELNOR_EXPECT_OK(s);
      if (!s) return {};
      stores.emplace_back(*s);
    }
    return stores;
  }

  int64_t Deadlocks() {
    Result<orm::ResultSet> rs = db_.Query(
        ctx_, "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()");
    return rs && !rs->empty() ? rs->At(0, 0).int_value() : -1;
  }

  std::map<std::string, int64_t> DailySequences() {
    std::map<std::string, int64_t> out;
    Result<orm::ResultSet> rs = db_.Query(
        ctx_, "SELECT ticket_id, daily_usage_sequence FROM canvas_free_generation_admissions");
    if (rs) {
      for (size_t i = 0; i < rs->size(); ++i) out[rs->At(i, 0).text()] = rs->At(i, 1).int_value();
    }
    return out;
  }

  // Pools over their limits and tickets that reached a submission after their run or node run
  // ended. Dispatch lowers a workspace's limit to the later tier's for an actor whose highest daily
  // sequence of the day of its `now` is above the first tier; every actor of this load admits all
  // its tickets at once, above the first tier, but only on the UTC day the setup ran. On the next
  // day the actor has no sequence yet and its tickets are back in the first tier, so the later
  // tier's limit is checked only while every round so far dispatched on `tier_day` (each workspace
  // here has one actor and one campaign, so its tickets' highest sequence is that actor's).
  std::vector<std::string> LoadViolations(const std::map<std::string, Time>& canceled_at,
                                          const std::optional<Time>& tier_day) {
    std::vector<std::string> v = FreeInvariantViolations();
    auto add = [&](const std::string& what, const Result<orm::ResultSet>& rs) {
      if (!rs) {
        v.push_back("query failed: " + rs.error().Text());
        return;
      }
      for (size_t i = 0; i < rs->size(); ++i) v.push_back(what + rs->At(i, 0).text());
    };
    add("over limit ",
        db_.Query(ctx_,
                  "SELECT pool_type || '/' || pool_key FROM canvas_free_generation_pools "
                  "WHERE in_use_count > in_use_limit"));
    if (tier_day) {
      add("over the later tier's limit ",
          db_.Query(
              ctx_,
              "SELECT p.pool_key FROM canvas_free_generation_pools p WHERE p.pool_type = "
              "'workspace' AND p.in_use_count > ? AND (SELECT max(a.daily_usage_sequence) FROM "
              "canvas_free_generation_admissions a WHERE a.execution_scope = p.execution_scope "
              "AND a.ostrande_workspace_id = p.pool_key AND a.utc_usage_day = ?) > ?",
              kPolicy.LaterMaxConcurrent, *tier_day, kPolicy.FirstCount));
    }
    for (const auto& [key, at] : canceled_at) {
      add("submitted after cancel ",
          db_.Query(
              ctx_,
              "SELECT ticket_id FROM canvas_free_generation_admissions WHERE (node_run_id = ? OR "
              "workflow_run_id = ?) AND submit_intent_at > ?",
              key, key, at));
    }
    return v;
  }

  // What a failed round prints: every finding, the round's clock and each pool's counters.
  std::string RoundReport(int round, const Time& now, const std::vector<std::string>& findings) {
    std::string out = "round " + std::to_string(round) + " at " + now.FormatRFC3339Nano() + ":";
    for (const std::string& f : findings) out += "\n  " + f;
    Result<orm::ResultSet> pools =
        db_.Query(ctx_,
                  "SELECT pool_type || '/' || pool_key || ' in use ' || in_use_count || '/' || "
                  "in_use_limit || "
                  "', waiting ' || waiting_count FROM canvas_free_generation_pools ORDER BY "
                  "pool_type, pool_key");
    if (pools) {
      for (size_t i = 0; i < pools->size(); ++i) out += "\n  pool " + pools->At(i, 0).text();
    }
    return out;
  }

  void Soak(int workers, int rounds) {
    std::vector<Store> stores = Workers(workers);
    ASSERT_EQ(stores.size(), static_cast<size_t>(workers));
    const int64_t deadlocks = Deadlocks();
    const std::map<std::string, int64_t> sequences = DailySequences();
    Time now = Eligible();
    std::optional<Time> tier_day = canvasFreeUTCDay(now.Add(seconds(7)));  // the first round's day

    std::mutex mu;
    std::deque<HeldTicket> held;  // reservations waiting for a holder step
    std::set<std::pair<std::string, int64_t>> reservations;  // (ticket, epoch) ever handed out
    std::vector<std::string> problems;
    std::map<std::string, Time> canceled_at;  // node run or run -> clock of its cancel
    int64_t stale_checked = 0;
    int64_t stale_versions = 0;
    std::mt19937 rng(42);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Whether a stale epoch and a stale version were tried depends on how the workers met: the
    // soak goes on for up to twice its rounds more until both were.
    auto exercised = [&] { return stale_checked > 0 && stale_versions > 0; };
    for (int round = 0; (round < rounds || (round < 3 * rounds && !exercised())) &&
                        std::chrono::steady_clock::now() < deadline;
         ++round) {
      now = now.Add(seconds(7));
      if (tier_day && !canvasFreeUTCDay(now).Equal(*tier_day)) tier_day.reset();
      const int cancel_node = static_cast<int>(rng() % kTicketsPerActor);
      const int cancel_actor = 1 + static_cast<int>(rng() % kSoakActors);
      RunAtOnce(workers, [&](int w) {
        const Store& store = stores[w];
        auto note = [&](const std::string& what, const Status& st) {
          if (st || st.error().Is(fg::ErrStaleAllocation) || st.error().Is(fg::ErrIdentityConflict))
            return;
          std::lock_guard lock(mu);
          problems.push_back(what + ": " + st.error().Text());
        };
        const int role = w % 8;
        if (role < 3) {  // dispatchers: two on the image ability, one on both
          const std::string ability =
              role == 2 ? (round % 2 ? "img" : "vid") : (w % 2 ? "img" : "vid");
          Result<std::vector<fg::Ticket>> got =
              DispatchCanvasFree(store, ctx_, "prod", ability, now, 8, kPolicy);
          if (!got) {
            note("dispatch", Fail(got.error()));
            return;
          }
          for (const fg::Ticket& t : *got) {
            if (t.AllocationEpoch < 2) continue;
            // A superseded epoch is always refused.
            Result<Receipt> old =
                ClaimCanvasFreeSubmit(store, ctx_, t.ID, t.AllocationEpoch - 1, "job-" + t.ID, now);
            std::lock_guard lock(mu);
            ++stale_checked;
            if (old || !old.error().Is(fg::ErrStaleAllocation))
              problems.push_back("old epoch accepted " + t.ID);
          }
          std::lock_guard lock(mu);
          for (const fg::Ticket& t : *got) {
            if (!reservations.emplace(t.ID, t.AllocationEpoch).second) {
              problems.push_back("reserved twice " + t.ID);
            }
            HeldTicket h{t};
            // A third of the tickets let their first lease lapse, so they come back with a new
            // epoch.
            h.lapse = t.AllocationEpoch == 1 && t.ID.back() % 3 == 0;
            h.reject = (t.AllocationEpoch + round) % 7 == 0;
            held.push_back(h);
          }
        } else if (role < 6) {  // holders: a few lifecycle steps each
          for (int step = 0; step < 3; ++step) {
            HeldTicket h;
            {
              std::lock_guard lock(mu);
              if (held.empty()) return;
              h = held.front();
              held.pop_front();
            }
            Status st = testsupport::HolderStep(store, ctx_, h, now);
            note("holder", st);
            if (h.stage != HeldTicket::kDone) {
              std::lock_guard lock(mu);
              held.push_back(h);
            }
          }
        } else if (role == 6) {  // reconciler, usage sync and lapsed-lease sweep
          note("reconcile", testsupport::ReconcileOnce(store, ctx_, "prod", now));
          // A superseded reconcile version is always refused.
          Result<std::vector<fg::Ticket>> claimed =
              ListCanvasFreeReconcileCandidates(store, ctx_, "prod", now.Add(seconds(60)), 1);
          if (claimed && !claimed->empty()) {
            fg::Ticket old = claimed->front();
            old.ReconcileVersion -= 1;
            Status st = ScheduleCanvasFreeReconcile(store, ctx_, old, now);
            std::lock_guard lock(mu);
            ++stale_versions;
            if (st || !st.error().Is(fg::ErrStaleAllocation))
              problems.push_back("old version accepted " + old.ID);
          }
          note("usage", SyncCanvasFreeUsage(store, ctx_, "prod", 20, now));
        } else if (w == 7) {  // cancels: a node run most rounds, a whole run now and then
          const std::string run = RunOf(cancel_actor, cancel_node % 2);
          if (round % 6 == 5) {
            Status st = store.db().Transaction(ctx_, [&](orm::Session& tx) -> Status {
              Result<int64_t> u = tx.Exec(ctx_,
                                          "UPDATE workflow_runs SET status = 'canceled' WHERE "
                                          "workflow_run_id = ? AND status <> 'canceled'",
                                          run);
              if (!u) return Fail(u.error());
              if (*u == 0) return Ok();
              Status c = CancelCanvasFreeRunTx(tx, ctx_, run, now);
              if (!c) return c;
              Result<int64_t> n = tx.Exec(
                  ctx_,
                  "UPDATE workflow_node_runs SET status = 'canceled' WHERE workflow_run_id = ?",
                  run);
              if (!n) return Fail(n.error());
              return Ok();
            });
            note("cancel run", st);
            if (st) {
              std::lock_guard lock(mu);
              canceled_at.emplace(run, now);
            }
          } else {
            const std::string node_run = NodeRunOf(run, cancel_node / 2);
            Status st = store.db().Transaction(ctx_, [&](orm::Session& tx) -> Status {
              Result<int64_t> n = tx.Exec(
                  ctx_, "UPDATE workflow_node_runs SET status = 'canceled' WHERE node_run_id = ?",
                  node_run);
              if (!n) return Fail(n.error());
              return Ok();
            });
            if (st) st = CancelCanvasFreeTicket(store, ctx_, node_run, now);
            note("cancel ticket", st);
            if (st) {
              std::lock_guard lock(mu);
              canceled_at.emplace(node_run, now);
            }
          }
        }
      });
      std::vector<std::string> v = LoadViolations(canceled_at, tier_day);
      ASSERT_TRUE(v.empty()) << RoundReport(round, now, v);
      ASSERT_TRUE(problems.empty()) << RoundReport(round, now, problems);
    }
    EXPECT_EQ(Deadlocks(), deadlocks);
    EXPECT_EQ(DailySequences(), sequences);
    EXPECT_GT(reservations.size(), static_cast<size_t>(kSoakActors));
    EXPECT_GT(stale_checked, 0);
    EXPECT_GT(stale_versions, 0);
    Result<orm::ResultSet> done = db_.Query(
        ctx_, "SELECT count(*) FROM canvas_free_generation_admissions WHERE status = 'released'");
    ZELNOR_ASSERT_OK(done);
    EXPECT_GT(done->At(0, 0).int_value(), 0);
  }
};

TEST_F(FreeSoakTest, SixteenWorkers) { Soak(16, 40); }
TEST_F(FreeSoakTest, ThirtyTwoWorkers) { Soak(32, 40); }

}  // namespace
}  // namespace zelnor::workflow
