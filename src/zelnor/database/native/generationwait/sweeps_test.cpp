// The generation waits' store sweeps.
//
// Plans: the worker's scans and its claim over 10^5 deliveries of which the oldest 90% are final,
// every tenth open one due, some with a child and some parked, for 1,000 deferred-protocol runs
// of two execution scopes: each statement reads O(limit) rows through the open deliveries'
// partial indexes, with no Seq Scan on the deliveries. (The handoff scan is not among them yet:
// in this shape it walks the open deliveries' order index past every never-posted one that no run
// parks, about 3,000 rows for a page of 100.)
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/plan_sweep.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/native/generationwait/delivery.h"
#include "zelnor/database/native/generationwait/generationwait_testing.h"
#include "zelnor/database/native/generationwait/scans.h"
#include "zelnor/database/native/generationwait/waits.h"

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
    ASSERT_TRUE(db_.Exec(ctx_, "ANALYZE agent_platform_runs").has_value());
  }

  // 10^5 deliveries in one statement: the final ones are the oldest; of the open ones every tenth
  // is due, every fiftieth has a child (sending) and every seventieth is parked by the blender.
  Status SeedDeliveries() {
    Result<int64_t> n = db_.Exec(
        ctx_,
        "INSERT INTO agent_generation_wait_deliveries (delivery_id, run_id, ap_session_id, status, "
        "request_body, idempotency_key, child_session_id, stream_key, attempts, next_attempt_at, "
        "lease_until, fence, diagnostic, created_at, updated_at) "
        "SELECT 'pd-' || lpad(g::text, 6, '0'), 'pr-' || (g % " + std::to_string(kRuns) + "), "
        "'sess-1', CASE WHEN g % 10 <> 0 THEN 'consumed' WHEN g % 500 = 0 THEN 'sending' "
        "ELSE 'observing' END, '', '', CASE WHEN g % 500 = 0 THEN 'c' ELSE '' END, '', 0, "
        "CASE WHEN g % 10 <> 0 OR g % 100 = 0 THEN CAST(? AS timestamptz) - interval '1 minute' "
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
          .run = [&](const Context& ctx, const orm::Session& s) {
            return ran(ListAgentGenerationWaitDeliveries(Database(s, false), ctx, now_, 100));
          },
      },
      {
          .operation = "ListAgentGenerationWaitOwnershipDeliveries",
          .tables = tables,
          .seed = seed,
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

}  // namespace
}  // namespace zelnor::database
