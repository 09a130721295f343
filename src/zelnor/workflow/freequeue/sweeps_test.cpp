// The free queue's sweeps beside its atomicity sweep: the reconcile claim's plan at 10^5 tickets
// and the grant's save-once replayed, also by sixteen callers at once.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "zelnor/workflow/freequeue/cancel.h"
#include "zelnor/workflow/freequeue/flow_testing.h"
#include "zelnor/workflow/freequeue/grants.h"
#include "zelnor/workflow/freequeue/pools.h"

namespace zelnor::workflow::testsupport {
namespace {

namespace zts = ::zelnor::testsupport;

const std::vector<std::string>& FreeTables() {
  static const std::vector<std::string> tables = {
      "canvas_free_generation_grants", "canvas_free_generation_evidence_checks",
      "canvas_free_generation_admissions", "canvas_free_generation_pools",
      "canvas_free_generation_run_budgets"};
  return tables;
}

class FreeQueueSweepsTest : public FreeFlowTest {};

// The schema set-up from no tables: it completes or leaves none of them.
TEST_F(FreeQueueSweepsTest, AtomicitySweep) {
  ZELNOR_ASSERT_OK(zts::CreateSchemaView(db_, ctx_, "canvas_free_schema", FreeTables()));
  const std::vector<zts::SweepRow> rows = {{
      .operation = "EnsureCanvasFreeGenerationSchema",
      .tables = {"canvas_free_schema"},
      .setup = [&](const Context& ctx) { return zts::DropTables(db_, ctx, FreeTables()); },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        return EnsureCanvasFreeGenerationSchema(Store(s), ctx);
      },
  }};
  zts::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workflow/freequeue schema", rows);
  // The fixture's tables back for the rest of the test binary's fixture teardown.
  ZELNOR_ASSERT_OK(EnsureCanvasFreeGenerationSchema(*store_, ctx_));
}

// The reconcile claim over 10^5 tickets: seven in twenty open and due (the five open states in
// turn), the rest final or open and due only later; a claim of 50.
TEST_F(FreeQueueSweepsTest, PlanSweep) {
  const Time now = clock_.Now().Add(std::chrono::hours(1));
  auto seed = [&](const Context& ctx) -> Status {
    fg::Ticket t = Admit(1, 0);
    if (t.ID.empty()) return Errorf("the seed ticket failed");
    Result<orm::ResultSet> cols = db_.Query(
        ctx,
        "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
        "information_schema.columns WHERE table_name = 'canvas_free_generation_admissions' AND "
        "column_name NOT IN ('id', 'ticket_id', 'node_run_id', 'status', 'next_check_at') AND "
        "table_schema = current_schema()");
    if (!cols) return Fail(cols.error());
    const std::string list = cols->At(0, 0).text();
    std::string select;
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      const std::string c = list.substr(start, end - start);
      // The copies take no daily sequence (one actor's sequences are unique).
      const bool daily = c == "utc_usage_day" || c == "daily_usage_sequence";
      select += (select.empty() ? "" : ",") + (daily ? std::string("NULL") : "a." + c);
      start = end + 1;
    }
    return zts::SweepStatus(db_.Exec(
        ctx,
        "INSERT INTO canvas_free_generation_admissions (" + list +
            ", ticket_id, node_run_id, status, next_check_at) SELECT " + select +
            ", 'seed-' || g, 'seed-node-' || g, CASE WHEN g % 20 < 7 THEN "
            "(ARRAY['waiting','reserved','submitting','running','outcome_unknown'])[g % 5 + 1] "
            "WHEN g % 20 < 9 THEN 'waiting' ELSE (ARRAY['released','canceled','queue_expired',"
            "'failed_unsubmitted'])[g % 4 + 1] END, CASE WHEN g % 20 < 7 THEN ?::timestamptz - g * "
            "interval '1 second' ELSE ?::timestamptz + interval '1 hour' - (g % 1000) * interval "
            "'1 second' END FROM canvas_free_generation_admissions a, generate_series(1, 99999) g "
            "WHERE a.ticket_id = ?",
        now, now, t.ID));
  };
  const std::vector<zts::PlanRow> rows = {{
      .operation = "ListCanvasFreeReconcileCandidates",
      .tables = {"canvas_free_generation_admissions"},
      .seed = seed,
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        Result<std::vector<fg::Ticket>> claimed =
            ListCanvasFreeReconcileCandidates(Store(s), ctx, "prod", now, 50);
        if (!claimed) return Fail(claimed.error());
        return claimed->size() == 50 ? Ok() : Status(Errorf("%d claimed", claimed->size()));
      },
      .limit = 50,
  }};
  zts::PlanSweep(db_, database_->dsn(), clock_.AsClock()).Expect("workflow/freequeue", rows);
}

// A grant saved once per campaign and workspace (the key names both the grant and its workspace):
// the same save again, or sixteen at once, answers the stored grant; another grant for the stored
// owner answers the stored one too and writes nothing.
TEST_F(FreeQueueSweepsTest, ReplaySweep) {
  auto grant = [](const zts::ReplayCall& call) {
    fg::Grant g;
    g.EntitlementSnapshot.bytes = zts::ReplayJSON(call.variant);
    g.ID = "g-" + call.key;
    g.CampaignID = "spring";
    g.WorkspaceID = "ws-" + call.key;
    g.SourceType = "invoice";
    g.SourceID = "in_1";
    g.PaidAt = call.at;
    g.StartsAt = call.at;
    g.ExpiresAt = call.at.Add(std::chrono::hours(24 * 30));
    g.ConfigRevision = call.variant == zts::kReplayDifferent ? 4 : 3;
    g.RuleHash = call.variant == zts::kReplayDifferent ? "rh-2" : "rh-1";
    return g;
  };
  const std::vector<zts::ReplayRow> rows = {{
      .operation = "SaveCanvasFreeGrantOnce",
      .tables = {"canvas_free_generation_grants"},
      .call = [&](const Context& ctx, const orm::Session& s,
                  const zts::ReplayCall& call) -> Status {
        Result<std::optional<fg::Grant>> saved =
            SaveCanvasFreeGrantOnce(Store(s), ctx, grant(call));
        if (!saved) return Fail(saved.error());
        if (!saved->has_value() || (**saved).ID != "g-" + call.key) {
          return Errorf("the stored grant was not answered");
        }
        return Ok();
      },
      .conflict = [](const Error& e) { return e.Is(fg::ErrIdentityConflict); },
      .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
        Result<orm::ResultSet> rs =
            db_.Query(ctx, "SELECT count(*) FROM canvas_free_generation_grants WHERE grant_id = ?",
                      "g-" + key);
        if (!rs) return Fail(rs.error());
        return rs->At(0, 0).int_value();
      },
      .different_conflicts = false,
  }};
  zts::ReplaySweep(db_, database_->dsn(), clock_.AsClock()).Expect("workflow/freequeue", rows);
}

}  // namespace
}  // namespace zelnor::workflow::testsupport
