// The generation waits' store sweeps.
//
// Plans: the worker's scans and its claim over 10^5 deliveries of which the oldest 90% are final,
// every tenth open one due, some with a child and some parked, for 1,000 deferred-protocol runs
// of two execution scopes: each statement reads O(limit) rows through the open deliveries'
// partial indexes, with no Seq Scan on the deliveries. (The handoff scan is not among them yet:
// in this shape it walks the open deliveries' order index past every never-posted one that no run
// parks, about 3,000 rows for a page of 100.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/lock_order_sweep.h"
#include "tests/support/mixed_load.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationwait/delivery.h"
#include "zelnor/database/native/generationwait/generationwait_testing.h"
#include "zelnor/database/native/generationwait/pause.h"
#include "zelnor/database/native/generationwait/scans.h"
#include "zelnor/database/native/generationwait/waits.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

constexpr int kRuns = 1000;

class WaitSweepTest : public testsupport::GenerationWaitTest {
 protected:
  void SetUp() override {
    GenerationWaitTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    now_ = clock_.Now().UTC().Truncate(std::chrono::microseconds(1));
  }

  // kRuns paused runs of the deferred protocol ("pr-0".."pr-999"), scopes A and B in turn.
  void SeedRuns() {
    for (int i = 0; i < kRuns; ++i) {
      const std::string id = "pr-" + std::to_string(i);
      SeedRun(id, "awaiting_tool_results", "sess-1");
      SetRun(id, {{"continuation_context_json",
                   orm::Json(std::string(R"({"generation_wait":{"version":"2","selection":)") +
                             R"({"protocol":"deferred_v2"},"execution_scope":")" +
                             (i % 2 == 0 ? "A" : "B") + R"("}})")}});
    }
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ANALYZE agent_platform_runs"));
  }

  // 10^5 deliveries in one statement: the final ones are the oldest; of the open ones every tenth
  // is due, every fiftieth has a child (sending) and every seventieth is parked by the blender.
  Status SeedDeliveries() {
    Result<int64_t> n = db_.Exec(
        ctx_,
        "INSERT INTO agent_generation_wait_deliveries (delivery_id, run_id, ap_session_id, status, "
        "request_body, idempotency_key, child_session_id, stream_key, attempts, next_attempt_at, "
        "lease_until, fence, diagnostic, created_at, updated_at) "
        "SELECT 'pd-' || lpad(g::text, 6, '0'), 'pr-' || (g % " +
            std::to_string(kRuns) +
            "), "
            "'sess-1', CASE WHEN g % 10 <> 0 THEN 'consumed' WHEN g % 500 = 0 THEN 'sending' "
            "ELSE 'observing' END, '', '', CASE WHEN g % 500 = 0 THEN 'c' ELSE '' END, '', 0, "
            "CASE WHEN g % 10 <> 0 OR g % 100 = 0 THEN CAST(? AS timestamptz) - interval '1 "
            "minute' "
            "ELSE CAST(? AS timestamptz) + interval '1 hour' END, "
            "CAST(? AS timestamptz) - interval '1 hour', 0, "
            "CASE WHEN g % 700 = 0 THEN 'blender_pause_owner' ELSE '' END, "
            "CAST(? AS timestamptz) - interval '2 days', "
            "CASE WHEN g % 10 <> 0 THEN CAST(? AS timestamptz) - interval '1 day' - g * interval "
            "'1 second' ELSE CAST(? AS timestamptz) - g * interval '1 millisecond' END "
            "FROM generate_series(1, 100000) AS g",
        now_, now_, now_, now_, now_, now_);
    if (!n) return Fail(n.error());
    return Ok();
  }

  Time now_;
};
INSTANTIATE_TEST_SUITE_P(Dialects, WaitSweepTest, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(WaitSweepTest, PlanSweep) {
  ASSERT_NO_FATAL_FAILURE(SeedRuns());
  const std::vector<std::string> tables = {"agent_generation_wait_deliveries"};
  auto seed = [&](const Context&) { return SeedDeliveries(); };
  using Page = Result<std::vector<AgentGenerationWaitDelivery>>;
  auto ran = [](const Page& page) -> Status {
    if (!page) return Fail(page.error());
    return page->empty() ? Status(Errorf("the scan found nothing")) : Ok();
  };
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "ListAgentGenerationWaitDeliveries",
          .tables = tables,
          .seed = seed,
          .seed_name = "deliveries",
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                return ran(ListAgentGenerationWaitDeliveries(Database(s, false), ctx, now_, 100));
              },
      },
      {
          .operation = "ListAgentGenerationWaitOwnershipDeliveries",
          .tables = tables,
          .seed = seed,
          .seed_name = "deliveries",
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const Database db(s, false);
            Page first = ListAgentGenerationWaitOwnershipDeliveries(db, ctx, "A", false, now_, 100);
            if (Status st = ran(first); !st) return st;
            // The next page, after the first one's last row.
            const AgentGenerationWaitScanCursor next{first->back().UpdatedAt,
                                                     first->back().DeliveryID, now_};
            return ran(
                ListAgentGenerationWaitOwnershipDeliveries(db, ctx, "A", false, now_, 100, {next}));
          },
      },
      {
          .operation = "ClaimAgentGenerationWaitDelivery",
          .tables = tables,
          .seed = seed,
          .seed_name = "deliveries",
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<AgentGenerationWaitDelivery> d =
                ClaimAgentGenerationWaitDelivery(Database(s, false), ctx, "pd-000100", now_);
            if (!d) return Fail(d.error());
            return Ok();
          },
          .limit = 1,
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("native/generationwait", rows);
}

// Texts: a wait registered with a NUL byte or invalid UTF-8 in its texts is refused before any
// statement; valid text is stored whole.
TEST_P(WaitSweepTest, TextSweep) {
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "RegisterAgentGenerationWait",
          .tables = {"agent_generation_wait_batches", "agent_generation_wait_members",
                     "agent_generation_wait_deliveries"},
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            AgentGenerationWaitBatch batch = Batch("w1");
            batch.ToolCallID = "call " + text;
            Result<AgentGenerationWaitBatch> b =
                RegisterAgentGenerationWait(store_, ctx, batch, {"g1"});
            if (!b) return Fail(b.error());
            AgentGenerationWaitBatch stored;
            Status st =
                db_.Model<AgentGenerationWaitBatch>().Where("wait_id = ?", "w1").Take(ctx, &stored);
            if (!st) return Fail(st.error());
            return std::optional<std::string>(stored.ToolCallID.substr(5));
          },
          .invalid = [](const Error& e) { return e.Text() == kGenerationWaitTextRefused; },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("native/generationwait", texts);
}

// Lock order: every writer of the family on one paused run and its one delivery, from sixteen
// connections: registrations (run, delivery, batch), a lease holder's observation, freeze,
// blender ownership, handoff and its release (run, delivery, then the conversation and the
// batches), the pause conflict mark and the cancellation claim (run), and a writer of the test's
// own that puts run, delivery and batches back as they were (in the family's order), so that every
// kind keeps finding work; a lease holder's writes also put them back first where they find them
// moved on, and try the lease a few times. No deadlock; afterwards the delivery's batches are all
// on its run. The freeze and the restore, and a registration and the handoff, are also forced
// against each other, each held at its run lock while the other starts.
TEST_P(WaitSweepTest, LockOrderSweep) {
  std::vector<Database> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(Handle());
  std::atomic<int64_t> seq{0};
  const Time base = clock_.Now();
  // The run paused again on its session, the delivery observing without a request or lease, its
  // batches gone: run, delivery, batches and members, in the family's order.
  auto restore = [&](const Database& h) -> Status {
    return h.DB.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Result<int64_t> n =
          tx.Exec(ctx_, "SELECT 1 FROM agent_platform_runs WHERE run_id = 'run-1' FOR UPDATE");
      if (!n) return Fail(n.error());
      n = tx.Exec(ctx_,
                  "SELECT 1 FROM agent_generation_wait_deliveries WHERE delivery_id = 'del-1' "
                  "FOR UPDATE");
      if (!n) return Fail(n.error());
      n = tx.Model<AgentPlatformRunPO>()
              .Where("run_id = ?", "run-1")
              .UpdateColumns(ctx_, {{"status", std::string("awaiting_tool_results")},
                                    {"platform_status", std::string("awaiting_tool_results")},
                                    {"platform_session_id", std::string("sess-1")},
                                    {"platform_stream_key", std::string("stream-0")},
                                    {"error_code", std::string("")}});
      if (!n) return Fail(n.error());
      n = tx.Model<AgentGenerationWaitDelivery>()
              .Where("delivery_id = ?", "del-1")
              .UpdateColumns(ctx_, {{"status", std::string(kGenerationWaitObserving)},
                                    {"request_json", orm::Json()},
                                    {"request_body", std::string("")},
                                    {"idempotency_key", std::string("")},
                                    {"child_session_id", std::string("")},
                                    {"stream_key", std::string("")},
                                    {"lease_until", Time()}});
      if (!n) return Fail(n.error());
      for (const char* sql :
           {"DELETE FROM agent_generation_wait_members WHERE wait_id IN (SELECT wait_id FROM "
            "agent_generation_wait_batches WHERE delivery_id = 'del-1')",
            "DELETE FROM agent_generation_wait_batches WHERE delivery_id = 'del-1'"}) {
        n = tx.Exec(ctx_, sql);
        if (!n) return Fail(n.error());
      }
      return Ok();
    });
  };
  // A claim of del-1 at a time past every earlier claim's lease.
  auto claim = [&](const Database& h) {
    return ClaimAgentGenerationWaitDelivery(h, ctx_, "del-1",
                                            base.Add(std::chrono::seconds(61) * (++seq)));
  };
  // A lease holder's writes: under a claim, with the run and delivery put back first where another
  // writer has moved them on; a few tries, since sixteen connections race for the one lease.
  auto leased = [&](const Database& h,
                    const std::function<Status(const AgentGenerationWaitDelivery&)>& writes) {
    Status last = Ok();
    for (int attempt = 0; attempt < 4; ++attempt) {
      int64_t open = 0;
      Result<bool> read = h.DB.ScanRow(
          ctx_, &open,
          "SELECT count(*) FROM agent_platform_runs r JOIN agent_generation_wait_deliveries d ON "
          "d.run_id = r.run_id WHERE r.run_id = 'run-1' AND r.status = 'awaiting_tool_results' "
          "AND r.error_code = '' AND d.status = 'observing'");
      if (!read) return Status(Fail(read.error()));
      if (open == 0) {
        if (Status st = restore(h); !st) return st;
      }
      Result<AgentGenerationWaitDelivery> d = claim(h);
      if (!d) {
        last = Fail(d.error());
        continue;
      }
      last = writes(*d);
      if (last || !last.error().Is(ErrGenerationWaitConflict)) return last;
    }
    return last;
  };
  auto registration = [&](const Database& h) -> Status {
    const std::string id = "w" + std::to_string(++seq);
    Result<AgentGenerationWaitBatch> b =
        RegisterAgentGenerationWait(h, ctx_, Batch(id), {"g-" + id});
    return b ? Ok() : Status(Fail(b.error()));
  };
  // Claims, marks every registered batch ready, then freezes the request.
  auto freeze = [&](const Database& h) {
    return leased(h, [&](const AgentGenerationWaitDelivery& d) -> Status {
      Result<std::vector<AgentGenerationWaitBatch>> batches =
          GetAgentGenerationWaitBatches(h, ctx_, "del-1");
      if (!batches) return Fail(batches.error());
      std::vector<std::string> ids;
      for (const AgentGenerationWaitBatch& b : *batches) {
        ids.push_back(b.WaitID);
        if (b.Status != "registered") continue;
        if (Status st = ObserveAgentGenerationWait(h, ctx_, d, b, {}, orm::Json(R"({"ok":true})"));
            !st) {
          return st;
        }
      }
      return FreezeAgentGenerationWaitDelivery(h, ctx_, d, ids, orm::Json(R"({"resume":1})"));
    });
  };
  auto owner = [&](const Database& h) {
    return leased(h, [&](const AgentGenerationWaitDelivery& d) -> Status {
      if (Status st = SetAgentGenerationWaitBlenderOwner(h, ctx_, d, true); !st) return st;
      return SetAgentGenerationWaitBlenderOwner(h, ctx_, d, false);
    });
  };
  auto handoff = [&](const Database& h) {
    return leased(h, [&](const AgentGenerationWaitDelivery& d) -> Status {
      const std::string child = "child-" + std::to_string(++seq);
      if (Status st = AcceptAgentGenerationWaitChild(h, ctx_, d, "ap-conv", child, "sk-" + child);
          !st) {
        return st;
      }
      return ReleaseAgentGenerationWaitHandoff(h, ctx_, d, child);
    });
  };
  auto mark = [&](const Database& h) -> Status {
    AgentPlatformRunPO expected;
    Status read =
        h.DB.Model<AgentPlatformRunPO>().Where("run_id = ?", "run-1").Take(ctx_, &expected);
    if (!read) return Fail(read.error());
    Result<bool> r = UpdateAgentGenerationWaitPauseConflict(h, ctx_, expected, std::nullopt);
    return r ? Ok() : Status(Fail(r.error()));
  };
  auto cancellation = [&](const Database& h) -> Status {
    Result<AgentGenerationWaitCancellation> r =
        ClaimAgentGenerationWaitCancellation(h, ctx_, "run-1");
    return r ? Ok() : Status(Fail(r.error()));
  };
  auto op = [&](std::string name, int weight, std::function<Status(const Database&)> run) {
    return testsupport::MixedLoadOp{
        .name = std::move(name),
        .weight = weight,
        .run = [&, run](int worker,
                        std::mt19937_64&) { return run(handles[static_cast<size_t>(worker)]); },
    };
  };
  ZELNOR_ASSERT_OK(registration(store_));
  auto runLock = [](std::string_view sql) {
    return sql.find("agent_platform_runs") != std::string_view::npos &&
           sql.find("FOR UPDATE") != std::string_view::npos;
  };
  auto side = [&](std::string name, std::function<Status(const Database&)> run) {
    return testsupport::ForcedSide{
        .name = std::move(name),
        .first_lock = runLock,
        .run = [run](const Context&, const orm::Session& s) { return run(Database(s, false)); },
    };
  };
  testsupport::LockOrderGroup group{
      .name = "native/generationwait",
      .ops =
          {
              op("RegisterAgentGenerationWait", 3, registration),
              op("ObserveAgentGenerationWait+FreezeAgentGenerationWaitDelivery", 2, freeze),
              op("SetAgentGenerationWaitBlenderOwner", 2, owner),
              op("AcceptAgentGenerationWaitChild+ReleaseAgentGenerationWaitHandoff", 2, handoff),
              op("UpdateAgentGenerationWaitPauseConflict", 1, mark),
              op("ClaimAgentGenerationWaitCancellation", 1, cancellation),
              op("restore (run, delivery, batches)", 3, restore),
          },
      .tolerated =
          [](const Error& e) {
            return e.Is(ErrGenerationWaitConflict) || e.Is(orm::ErrRecordNotFound);
          },
      .invariants =
          [&](const Context& ctx) {
            std::vector<std::string> problems;
            Result<orm::ResultSet> rs = db_.Query(
                ctx,
                "SELECT b.wait_id FROM agent_generation_wait_batches b JOIN "
                "agent_generation_wait_deliveries d ON d.delivery_id = b.delivery_id WHERE "
                "b.run_id <> d.run_id ORDER BY 1");
            if (!rs) return std::vector<std::string>{rs.error().Text()};
            for (size_t i = 0; i < rs->size(); ++i) {
              problems.push_back(rs->At(i, 0).text() +
                                 ": a batch on another run than its delivery");
            }
            return problems;
          },
      .options = {.workers = 16, .duration = std::chrono::milliseconds(2000), .seed = 7},
      .forced =
          {
              {.a = side("freeze", freeze),
               .b = side("restore (run, delivery, batches)", restore),
               .reset = [&](const Context&) -> Status {
                 if (Status st = restore(store_); !st) return st;
                 return registration(store_);
               }},
              {.a = side("RegisterAgentGenerationWait", registration),
               .b = side("handoff", handoff),
               .reset = [&](const Context&) { return restore(store_); }},
          },
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

}  // namespace
}  // namespace zelnor::database
