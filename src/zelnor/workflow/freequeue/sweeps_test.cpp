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
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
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

// The columns, indexes and constraints of the tables as rows of a view, so that the sweep's dump
// of the view compares what a schema set-up created; a DELETE of the view (the sweep empties
// every table it dumps) changes nothing.
Status CreateSchemaView(const orm::Session& db, const Context& ctx, const std::string& view,
                        const std::vector<std::string>& tables) {
  std::string names = "ARRAY[";
  for (size_t i = 0; i < tables.size(); ++i) names += (i ? ",'" : "'") + tables[i] + "'";
  names += "]::text[]";
  return db.ExecScript(
      ctx,
      "CREATE OR REPLACE VIEW " + view +
          " AS SELECT 'column' AS kind, table_name::text AS tbl, column_name::text AS name, "
          "concat_ws(' ', data_type, character_maximum_length, is_nullable, column_default) AS def "
          "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = "
          "ANY(" +
          names +
          ") UNION ALL SELECT 'index', tablename::text, indexname::text, indexdef FROM pg_indexes "
          "WHERE schemaname = current_schema() AND tablename = ANY(" +
          names +
          ") UNION ALL SELECT 'constraint', c.relname::text, k.conname::text, "
          "pg_get_constraintdef(k.oid) FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid "
          "WHERE c.relnamespace = current_schema()::regnamespace AND c.relname = ANY(" +
          names + "); CREATE OR REPLACE FUNCTION " + view +
          "_keep() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; END$$; "
          "CREATE OR REPLACE TRIGGER " +
          view + "_keep INSTEAD OF DELETE ON " + view + " FOR EACH ROW EXECUTE FUNCTION " + view +
          "_keep()");
}

// Drops the tables: a schema set-up's sweep starts from none.
Status DropTables(const orm::Session& db, const Context& ctx,
                  const std::vector<std::string>& tables) {
  std::string list;
  for (const std::string& t : tables) list += (list.empty() ? "" : ", ") + t;
  return db.ExecScript(ctx, "DROP TABLE IF EXISTS " + list + " CASCADE");
}

class FreeQueueSweepsTest : public FreeFlowTest {};

// The schema set-up from no tables: it completes or leaves none of them.
TEST_F(FreeQueueSweepsTest, AtomicitySweep) {
  ZELNOR_ASSERT_OK(CreateSchemaView(db_, ctx_, "canvas_free_schema", FreeTables()));
  const std::vector<zts::SweepRow> rows = {{
      .operation = "EnsureCanvasFreeGenerationSchema",
      .tables = {"canvas_free_schema"},
      .setup = [&](const Context& ctx) { return DropTables(db_, ctx, FreeTables()); },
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

// A grant's texts and an evidence check's diagnostic: refused unsent with the writer's invalid
// error, or stored whole; a grant looked up by a blank or padded workspace id is none.
TEST_F(FreeQueueSweepsTest, TextSweep) {
  auto grant = [&](const std::string& source) {
    fg::Grant g;
    g.EntitlementSnapshot.bytes = "{}";
    g.ID = "g-1";
    g.CampaignID = "spring";
    g.WorkspaceID = "ws-1";
    g.SourceType = "invoice";
    g.SourceID = source;
    g.PaidAt = clock_.Now();
    g.StartsAt = clock_.Now();
    g.ExpiresAt = clock_.Now().Add(std::chrono::hours(24 * 30));
    g.ConfigRevision = 3;
    g.RuleHash = "rh-1";
    return g;
  };
  std::optional<CanvasFreeEvidencePO> claimed;
  const std::vector<std::string> evidence = {"canvas_free_generation_evidence_checks"};
  const std::vector<zts::TextRow> texts = {
      {
          .operation = "SaveCanvasFreeGrantOnce",
          .tables = {"canvas_free_generation_grants"},
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            ZELNOR_RETURN_IF_ERROR(zts::SweepStatus(SaveCanvasFreeGrantOnce(*store_, ctx, grant(text))));
            ZELNOR_ASSIGN_OR_RETURN(std::optional<fg::Grant> got,
                                    GetCanvasFreeGrant(*store_, ctx, "spring", "ws-1"));
            if (!got) return Fail(Errorf("no grant stored"));
            return std::optional<std::string>(got->SourceID);
          },
          .invalid = [](const Error& e) { return e.Is(ErrInvalidFreeGrant); },
      },
      {
          .operation = "FinishCanvasFreeEvidence",
          .tables = evidence,
          .setup = [&](const Context& ctx) -> Status {
            ZELNOR_ASSIGN_OR_RETURN(EvidenceClaim c,
                                    ClaimCanvasFreeEvidence(*store_, ctx, "spring", "ws-1", "h1",
                                                            clock_.Now(), std::chrono::minutes(1)));
            if (!c.Claimed) return Errorf("the check was not claimed");
            claimed = c.Row;
            return Ok();
          },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            ZELNOR_RETURN_IF_ERROR(FinishCanvasFreeEvidence(*store_, ctx, &*claimed,
                                                            std::string(kEvidenceUnavailable), std::nullopt,
                                                            clock_.Now(), text));
            std::string got;
            ZELNOR_RETURN_IF_ERROR(db_.ScanRow(
                ctx, &got, "SELECT diagnostic_code FROM canvas_free_generation_evidence_checks"));
            return std::optional<std::string>(got);
          },
          .invalid = [](const Error& e) { return e.Is(ErrInvalidEvidenceResult); },
      },
  };
  const std::vector<zts::BlankIdRow> blanks = {{
      .operation = "GetCanvasFreeGrant",
      .tables = {"canvas_free_generation_grants"},
      .seed = [&](const Context& ctx) -> Result<std::string> {
        ZELNOR_RETURN_IF_ERROR(zts::SweepStatus(SaveCanvasFreeGrantOnce(*store_, ctx, grant("in_1"))));
        return std::string("ws-1");
      },
      .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
        ZELNOR_ASSIGN_OR_RETURN(std::optional<fg::Grant> got,
                                GetCanvasFreeGrant(*store_, ctx, "spring", id));
        return got.has_value();
      },
  }};
  zts::TextSweep(db_, statements_).Expect("workflow/freequeue", texts, blanks);
}

}  // namespace
}  // namespace zelnor::workflow::testsupport
