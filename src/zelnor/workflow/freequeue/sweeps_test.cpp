// The free queue's sweeps beside its atomicity sweep: the claims' plans at 10^5 rows, the reconcile
// claim read as pages, the grant's save-once and the job's ensure replayed, also by sixteen callers
// at once, and every writer at once for the lock order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/workflow/freequeue/cancel.h"
#include "zelnor/workflow/freequeue/flow_testing.h"
#include "zelnor/workflow/freequeue/grants.h"
#include "zelnor/workflow/freequeue/host_testing.h"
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

class FreeQueuePlanTest : public FreeQueueSweepsTest {
 protected:
  // 99,999 (or `copies`) copies of the table's row `key_column` = key (every other column as stored
  // unless `columns` names an expression of g, the copy's number 1..99,999, for it); the copies
  // take no id of their own but the table's.
  Status CopyRows(const Context& ctx, const std::string& table, const std::string& key_column,
                  const std::string& key, const std::map<std::string, std::string>& columns,
                  int copies = 99999) {
    Result<orm::ResultSet> cols = db_.Query(
        ctx,
        "SELECT column_name FROM information_schema.columns WHERE table_name = ? AND "
        "column_name <> 'id' AND table_schema = current_schema() ORDER BY ordinal_position",
        table);
    if (!cols) return Fail(cols.error());
    std::string list, select;
    for (size_t i = 0; i < cols->size(); ++i) {
      const std::string c = cols->At(i, 0).text();
      auto it = columns.find(c);
      list += (list.empty() ? "" : ",") + c;
      select += (select.empty() ? "" : ",") + (it == columns.end() ? "a." + c : it->second);
    }
    return zts::SweepStatus(db_.Exec(ctx,
                                     "INSERT INTO " + table + " (" + list + ") SELECT " + select +
                                         " FROM " + table +
                                         " a, generate_series(1, ?) g "
                                         "WHERE a." +
                                         key_column + " = ?",
                                     int64_t{copies}, key));
  }
  // The ticket copied 99,999 times: seven in twenty open and due before now (the five open states
  // in turn), the rest final or open and due only later; the copies take no daily sequence (one
  // actor's sequences are unique) and no job.
  Status CopyTickets(const Context& ctx, const std::string& ticket_id, const Time& now) {
    const std::string at = "'" + now.FormatRFC3339Nano() + "'::timestamptz";
    return CopyRows(
        ctx, "canvas_free_generation_admissions", "ticket_id", ticket_id,
        {{"ticket_id", "'seed-' || g"},
         {"node_run_id", "'seed-node-' || g"},
         {"utc_usage_day", "NULL"},
         {"daily_usage_sequence", "NULL"},
         {"provider_job_id", "NULL"},
         {"status",
          "CASE WHEN g % 20 < 7 THEN (ARRAY['waiting','reserved','submitting','running',"
          "'outcome_unknown'])[g % 5 + 1] WHEN g % 20 < 9 THEN 'waiting' ELSE (ARRAY['released',"
          "'canceled','queue_expired','failed_unsubmitted'])[g % 4 + 1] END"},
         {"next_check_at", "CASE WHEN g % 20 < 7 THEN " + at + " - g * interval '1 second' ELSE " +
                               at +
                               " + interval '1 hour' - (g % 1000) * interval '1 second' END"}});
  }
};

// The claims at 10^5 rows: the reconcile claim over tickets seven in twenty open and due (a claim
// of 50), the submit claims of one reserved ticket among the copies (each by its ticket id), and
// the evidence claim of one check among 10^5 others (by its owner key).
TEST_F(FreeQueuePlanTest, PlanSweep) {
  const Time now = clock_.Now().Add(std::chrono::hours(1));
  fg::Ticket held;
  Time held_at;
  const std::string admissions = "canvas_free_generation_admissions";
  const std::vector<zts::PlanRow> rows = {
      {
          .operation = "ListCanvasFreeReconcileCandidates",
          .tables = {admissions},
          .seed = [&](const Context& ctx) -> Status {
            fg::Ticket t = Admit(1, 0);
            if (t.ID.empty()) return Errorf("the seed ticket failed");
            return CopyTickets(ctx, t.ID, now);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::vector<fg::Ticket>> claimed =
                ListCanvasFreeReconcileCandidates(Store(s), ctx, "prod", now, 50);
            if (!claimed) return Fail(claimed.error());
            return claimed->size() == 50 ? Ok() : Status(Errorf("%d claimed", claimed->size()));
          },
          .limit = 50,
      },
      {
          .operation = "ClaimCanvasFreeSubmit",
          .tables = {admissions},
          .seed = [&](const Context& ctx) -> Status {
            held = Reserved(1, &held_at);
            if (HasFailure()) return Errorf("the seed reservation failed");
            return CopyTickets(ctx, held.ID, now);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return zts::SweepStatus(ClaimCanvasFreeSubmit(
                Store(s), ctx, held.ID, held.AllocationEpoch, "job-plan", held_at));
          },
          .limit = 1,
          .small_tables = {"canvas_free_generation_pools", "canvas_free_generation_run_budgets",
                           "workflow_runs", "workflow_node_runs"},
      },
      {
          .operation = "ClaimCanvasFreeProviderSubmit",
          .tables = {admissions},
          .seed = [&](const Context& ctx) -> Status {
            held = Reserved(2, &held_at);
            if (HasFailure()) return Errorf("the seed reservation failed");
            Result<NodeExecutionJobPO> job =
                EnsureCanvasFreeJob(*store_, ctx, held.ID, held.AllocationEpoch,
                                    FreeJob(held, "job-provider", held.AllocationEpoch));
            if (!job) return Fail(job.error());
            return CopyTickets(ctx, held.ID, now);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return ClaimCanvasFreeProviderSubmit(Store(s), ctx, held.ID, held.AllocationEpoch,
                                                 "job-provider", R"({"ability_key":"img"})", "",
                                                 held_at);
          },
          .limit = 1,
          .small_tables = {"canvas_free_generation_pools", "canvas_free_generation_run_budgets",
                           "workflow_runs", "workflow_node_runs", "node_execution_jobs"},
      },
      {
          .operation = "ClaimCanvasFreeEvidence",
          .tables = {"canvas_free_generation_evidence_checks"},
          .seed = [&](const Context& ctx) -> Status {
            Result<EvidenceClaim> first = ClaimCanvasFreeEvidence(
                *store_, ctx, "spring", "ws-1", "rh-1", now, std::chrono::minutes(5));
            if (!first) return Fail(first.error());
            // Most checks done, a tenth still checking under a live lease.
            return CopyRows(
                ctx, "canvas_free_generation_evidence_checks", "campaign_id", "spring",
                {{"campaign_id", "'c-' || g"},
                 {"status", "CASE WHEN g % 10 = 0 THEN 'checking' ELSE 'complete' END"}});
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<EvidenceClaim> claim =
                ClaimCanvasFreeEvidence(Store(s), ctx, "spring", "ws-1", "rh-1",
                                        now.Add(std::chrono::hours(1)), std::chrono::minutes(5));
            if (!claim) return Fail(claim.error());
            return claim->Claimed ? Ok() : Status(Errorf("not claimed"));
          },
          .limit = 1,
      },
  };
  zts::PlanSweep(db_, database_->dsn(), clock_.AsClock()).Expect("workflow/freequeue", rows);
}

// The reconcile claim read as pages: each claim of `page size` tickets takes the next due ones
// (ties on the check time, by id) and makes them due a minute later, so a pass of claims at one
// time gives every open ticket once; the next pass runs a minute and a second later.
TEST_F(FreeQueuePlanTest, PagingSweep) {
  Time pass = clock_.Now().Add(std::chrono::hours(1));
  const std::vector<zts::PageRow> rows = {{
      .operation = "ListCanvasFreeReconcileCandidates",
      .tables = {"canvas_free_generation_admissions"},
      .seed = [&](const Context& ctx, int n) -> Status {
        fg::Ticket t = Admit(1, 0);
        if (t.ID.empty()) return Errorf("the seed ticket failed");
        // n copies due at one time, the admitted ticket itself gone.
        const std::string due = "'" + clock_.Now().FormatRFC3339Nano() + "'::timestamptz";
        if (Status st = CopyRows(ctx, "canvas_free_generation_admissions", "ticket_id", t.ID,
                                 {{"ticket_id", "'seed-' || g"},
                                  {"node_run_id", "'seed-node-' || g"},
                                  {"utc_usage_day", "NULL"},
                                  {"daily_usage_sequence", "NULL"},
                                  {"next_check_at", due}},
                                 n);
            !st) {
          return st;
        }
        return zts::SweepStatus(db_.Exec(
            ctx, "DELETE FROM canvas_free_generation_admissions WHERE ticket_id = ?", t.ID));
      },
      .page = [&](const Context& ctx, const std::string& cursor,
                  int size) -> Result<zts::SweepPage> {
        if (cursor.empty()) pass = pass.Add(std::chrono::seconds(61));
        Result<std::vector<fg::Ticket>> claimed =
            ListCanvasFreeReconcileCandidates(*store_, ctx, "prod", pass, size);
        if (!claimed) return Fail(claimed.error());
        zts::SweepPage page;
        for (const fg::Ticket& t : *claimed) page.ids.push_back(t.ID);
        if (static_cast<int>(page.ids.size()) == size) page.next = "more";
        return page;
      },
  }};
  zts::PagingSweep(db_).Expect("workflow/freequeue", rows);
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

// The job of a reservation made once: each key is a reserved ticket of its own (reserved on the
// key's first call). The same job again, or sixteen at once, answers the bound job; a proposal
// under another job id answers the bound job too and writes nothing.
class FreeQueueJobSweepsTest : public FreeQueueSweepsTest {};

TEST_F(FreeQueueJobSweepsTest, ReplaySweep) {
  std::mutex mu;
  std::map<std::string, fg::Ticket> tickets;
  int next_node = 0;
  auto ticket = [&](const std::string& key) -> Result<fg::Ticket> {
    std::lock_guard lock(mu);
    auto it = tickets.find(key);
    if (it != tickets.end()) return it->second;
    Time at;
    fg::Ticket t = Reserved(next_node++, &at);
    if (HasFailure() || t.State != fg::kStateReserved) {
      return Fail(Errorf("the reservation failed"));
    }
    tickets.emplace(key, t);
    return t;
  };
  const std::vector<zts::ReplayRow> rows = {{
      .operation = "EnsureCanvasFreeJob",
      .tables = {CanvasFreeAdmissionPO::TableName(), std::string(NodeExecutionJobPO::TableName())},
      .volatile_columns = {"updated_at"},
      .call = [&](const Context& ctx, const orm::Session& s,
                  const zts::ReplayCall& call) -> Status {
        ZELNOR_ASSIGN_OR_RETURN(const fg::Ticket t, ticket(call.key));
        const std::string job_id =
            "job-" + call.key + (call.variant == zts::kReplayDifferent ? "-2" : "");
        Result<NodeExecutionJobPO> job = EnsureCanvasFreeJob(Store(s), ctx, t.ID, t.AllocationEpoch,
                                                             FreeJob(t, job_id, t.AllocationEpoch));
        if (!job) return Fail(job.error());
        if (job->JobID != "job-" + call.key) return Errorf("the bound job was not answered");
        return Ok();
      },
      .conflict = [](const Error& e) { return e.Is(fg::ErrIdentityConflict); },
      .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
        ZELNOR_ASSIGN_OR_RETURN(const fg::Ticket t, ticket(key));
        Result<orm::ResultSet> rs = db_.Query(
            ctx, "SELECT count(*) FROM node_execution_jobs WHERE node_run_id = ?", t.NodeRunID);
        if (!rs) return Fail(rs.error());
        return rs->At(0, 0).int_value();
      },
      .different_conflicts = false,
  }};
  zts::ReplaySweep(db_, database_->dsn(), clock_.AsClock()).Expect("workflow/freequeue", rows);
}

// Every writer of the queue at once over two runs of two actors in two workspaces: admissions (the
// run, the user, the project, the daily lock, both pools, the budget, the node run), dispatch (the
// ability pool, workspace pools SKIP LOCKED, tickets), the holder's steps (ticket frame, then node
// run and job; also the older submit claim, admission checks and upscaling tasks), returns of
// lapsed reservations, the reconciler, cancellations of tickets and of a whole run (pools sorted,
// budget, tickets by id), the refresh of pool limits (both pools). No deadlock, and the pools,
// budgets and daily sequences stay exact.
TEST_F(FreeQueueSweepsTest, LockOrderSweep) {
  constexpr int kLoadNodes = 300;
  SeedRun("run-lo-1", 1, "proj-1", kLoadNodes);
  SeedRun("run-lo-2", 2, "proj-2", kLoadNodes);
  SeedRun("run-lo-3", 2, "proj-2", kLoadNodes);
  ASSERT_FALSE(Admit(1, 0).ID.empty());
  const Time now = Eligible().Add(std::chrono::seconds(30));
  std::vector<Store> stores;
  for (int i = 0; i < 16; ++i) {
    orm::Options options;
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_ASSERT_OK(s);
    stores.emplace_back(*s);
    SetCanvasFreeOwnerAdmission(&stores.back(), owner_->Hook());
  }
  std::atomic<int> admitted{0};
  const std::vector<std::string> runs = {"run-lo-1", "run-lo-2", "run-lo-3"};
  // A ticket of the load in one of `states` picked at random, with its status and epoch (none:
  // the id stays empty).
  auto pick = [&](const Store& store, const std::string& states, std::string* id,
                  std::string* status, int64_t* epoch) -> Status {
    Result<orm::ResultSet> rs = store.db().Query(
        ctx_,
        "SELECT ticket_id, status, allocation_epoch FROM canvas_free_generation_admissions WHERE "
        "status = ANY(string_to_array(?, ',')) ORDER BY random() LIMIT 1",
        states);
    if (!rs) return Fail(rs.error());
    if (rs->empty()) return Ok();
    *id = rs->At(0, 0).text();
    *status = rs->At(0, 1).text();
    *epoch = rs->At(0, 2).int_value();
    return Ok();
  };
  // The configuration the pools were made from (the requests' limits), at `revision`.
  auto refreshConfig = [](int64_t revision) {
    fg::Config config;
    config.Revision = revision;
    config.WorkspacePool = {4, 1000, std::nullopt};
    config.Abilities =
        std::map<std::string, fg::Ability>{{"img", {"image", true, 4, 1000, 0, 600}}};
    return config;
  };
  auto op = [&](std::string name, int weight,
                std::function<Status(const Store&, std::mt19937_64&)> run) {
    return zts::MixedLoadOp{.name = std::move(name),
                            .weight = weight,
                            .run = [&stores, run](int worker, std::mt19937_64& rng) -> Status {
                              return run(stores[static_cast<size_t>(worker)], rng);
                            }};
  };
  // A reserved ticket of the load with its job ensured; no job (and an empty id) when none is left.
  auto reservedJob = [&](const Store& store, std::string* id,
                         int64_t* epoch) -> Result<std::optional<NodeExecutionJobPO>> {
    std::string status;
    ZELNOR_RETURN_IF_ERROR(pick(store, "reserved", id, &status, epoch));
    if (id->empty()) return std::optional<NodeExecutionJobPO>();
    CanvasFreeAdmissionPO row;
    ZELNOR_RETURN_IF_ERROR(
        store.db().Model<CanvasFreeAdmissionPO>().Where("ticket_id = ?", *id).Take(ctx_, &row));
    Result<NodeExecutionJobPO> job =
        EnsureCanvasFreeJob(store, ctx_, *id, *epoch, HostFreeJob(row.Ticket));
    if (!job) return Fail(job.error());
    return std::optional<NodeExecutionJobPO>(*job);
  };
  zts::LockOrderGroup group{
      .name = "workflow/freequeue",
      .ops =
          {
              op("EnqueueCanvasFree", 3,
                 [&](const Store& store, std::mt19937_64&) -> Status {
                   const int k = admitted.fetch_add(1);
                   if (k >= 3 * kLoadNodes) return Ok();
                   const std::string run = runs[static_cast<size_t>(k % 3)];
                   const int actor = k % 3 == 0 ? 1 : 2;
                   const std::string n = std::to_string(actor);
                   fg::EnqueueRequest r = NewRequest(run, k / 3, actor, "proj-" + n, "ws-" + n);
                   Result<fg::Ticket> t = EnqueueCanvasFree(store, ctx_, r);
                   return t ? Ok() : Fail(t.error());
                 }),
              op("DispatchCanvasFree", 2,
                 [&](const Store& store, std::mt19937_64&) -> Status {
                   Result<std::vector<fg::Ticket>> got =
                       DispatchCanvasFree(store, ctx_, "prod", "img", now, 4);
                   return got ? Ok() : Fail(got.error());
                 }),
              op("EnsureCanvasFreeJob+ClaimCanvasFreeProviderSubmit", 3,
                 [&](const Store& store, std::mt19937_64&) -> Status {
                   std::string id;
                   int64_t epoch = 0;
                   ZELNOR_ASSIGN_OR_RETURN(std::optional<NodeExecutionJobPO> job,
                                           reservedJob(store, &id, &epoch));
                   if (!job) return Ok();
                   return ClaimCanvasFreeProviderSubmit(store, ctx_, id, epoch, job->JobID,
                                                        R"({"ability_key":"img"})", "", now);
                 }),
              op("BindCanvasFreePrimaryProviderTask|RejectCanvasFreeSubmit|"
                 "FinishCanvasFreeProvider",
                 3,
                 [&](const Store& store, std::mt19937_64& rng) -> Status {
                   std::string id, status;
                   int64_t epoch = 0;
                   ZELNOR_RETURN_IF_ERROR(pick(store, "submitting,running", &id, &status, &epoch));
                   if (status == "submitting") {
                     if (rng() % 4 == 0) {
                       return RejectCanvasFreeSubmit(store, ctx_, id, epoch, "job-" + id,
                                                     R"({"reason":"busy"})", now);
                     }
                     return BindCanvasFreePrimaryProviderTask(store, ctx_, id, epoch, "task-" + id);
                   }
                   if (status == "running")
                     return FinishCanvasFreeProvider(store, ctx_, id, epoch, now);
                   return Ok();
                 }),
              op("EnsureCanvasFreeJob+ClaimCanvasFreeSubmit", 1,
                 [&](const Store& store, std::mt19937_64&) -> Status {
                   std::string id;
                   int64_t epoch = 0;
                   ZELNOR_ASSIGN_OR_RETURN(std::optional<NodeExecutionJobPO> job,
                                           reservedJob(store, &id, &epoch));
                   if (!job) return Ok();
                   return zts::SweepStatus(
                       ClaimCanvasFreeSubmit(store, ctx_, id, epoch, job->JobID, now));
                 }),
              op("RecordCanvasFreeCheck", 1,
                 [&](const Store& store, std::mt19937_64&) -> Status {
                   std::string id, status;
                   int64_t epoch = 0;
                   ZELNOR_RETURN_IF_ERROR(pick(store, "waiting", &id, &status, &epoch));
                   if (id.empty()) return Ok();
                   CanvasFreeAdmissionPO row;
                   ZELNOR_RETURN_IF_ERROR(store.db()
                                              .Model<CanvasFreeAdmissionPO>()
                                              .Where("ticket_id = ?", id)
                                              .Take(ctx_, &row));
                   return RecordCanvasFreeCheck(store, ctx_, id, row.LastCheckOrdinal + 1, 1);
                 }),
              op("RecordCanvasFreeUpscaleTask", 1,
                 [&](const Store& store, std::mt19937_64&) -> Status {
                   std::string id, status;
                   int64_t epoch = 0;
                   ZELNOR_RETURN_IF_ERROR(pick(store, "submitting,running", &id, &status, &epoch));
                   if (id.empty()) return Ok();
                   return RecordCanvasFreeUpscaleTask(store, ctx_, id, epoch, "up-" + id);
                 }),
              op("ReturnCanvasFreeReservation", 1,
                 [&](const Store& store, std::mt19937_64&) -> Status {
                   std::string id, status;
                   int64_t epoch = 0;
                   ZELNOR_RETURN_IF_ERROR(pick(store, "reserved", &id, &status, &epoch));
                   if (id.empty()) return Ok();
                   return ReturnCanvasFreeReservation(store, ctx_, id, epoch,
                                                      now.Add(std::chrono::hours(1)));
                 }),
              op("ListCanvasFreeReconcileCandidates+reconcile", 1,
                 [&](const Store& store, std::mt19937_64&) -> Status {
                   return ReconcileOnce(store, ctx_, "prod", now);
                 }),
              op("CancelCanvasFreeTicket", 1,
                 [&](const Store& store, std::mt19937_64&) -> Status {
                   std::string id, status;
                   int64_t epoch = 0;
                   ZELNOR_RETURN_IF_ERROR(
                       pick(store, "waiting,reserved,submitting,running", &id, &status, &epoch));
                   if (id.empty()) return Ok();
                   const std::string node_run = id.substr(2);
                   Result<int64_t> n = store.db().Exec(
                       ctx_,
                       "UPDATE workflow_node_runs SET status = 'canceled' WHERE node_run_id = ?",
                       node_run);
                   if (!n) return Fail(n.error());
                   return CancelCanvasFreeTicket(store, ctx_, node_run, now);
                 }),
              op("RefreshCanvasFreePoolLimits", 1,
                 [&](const Store& store, std::mt19937_64& rng) -> Status {
                   // At the load's own revision: both pools locked, nothing raised (a newer
                   // revision would refuse the load's admissions).
                   fg::Ticket t;
                   t.ExecutionScope = "prod";
                   t.AbilityKey = "img";
                   t.WorkspaceID = rng() % 2 == 0 ? "ws-1" : "ws-2";
                   return RefreshCanvasFreePoolLimits(store, ctx_, t, refreshConfig(1));
                 }),
              op("CancelCanvasFreeRunTx", 1,
                 [&](const Store& store, std::mt19937_64&) -> Status {
                   // The third run is canceled once its first tickets are in.
                   if (admitted.load() < 60) return Ok();
                   return store.db().Transaction(ctx_, [&](orm::Session& tx) -> Status {
                     Result<int64_t> u = tx.Exec(
                         ctx_,
                         "UPDATE workflow_runs SET status = 'canceled' WHERE workflow_run_id = "
                         "'run-lo-3' AND status <> 'canceled'");
                     if (!u) return Fail(u.error());
                     if (*u == 0) return Ok();
                     return CancelCanvasFreeRunTx(tx, ctx_, "run-lo-3", now);
                   });
                 }),
          },
      .tolerated =
          [](const Error& e) {
            return e.Is(fg::ErrStaleAllocation) || e.Is(fg::ErrIdentityConflict) ||
                   e.Is(fg::ErrQueueFull) || e.Is(fg::ErrHistoryBudget) ||
                   e.Is(orm::ErrRecordNotFound);
          },
      .invariants = [&](const Context&) { return FreeInvariantViolations(); },
  };
  // The forced pairs. What each writer locks, in order (over one run, one workspace, one ability):
  //   admission:            the run, the users row, the project, the daily lock, the ability
  //                         pool, the workspace pool, the budget, the node run
  //   dispatch:             the ability pool, the workspace pool (SKIP LOCKED), waiting tickets
  //   job ensure, both submit claims, bind, reject, finish, return, cancel of a ticket, an
  //   admission check, the upscaling task, and the reconciler's steps (return, close, provider
  //   task):
  //                         the run, the ability pool, the workspace pool, the budget, the
  //                         ticket, then the node run and the job
  //   cancel of a run:      the run (the caller's update), the pools (ability first), the budget,
  //                         the open tickets by id
  //   refresh of limits:    the ability pool, the workspace pool (raised to a newer revision)
  // Every two of these share the ability and workspace pools at least (the dispatch passes over
  // a held workspace pool, but holds the ability pool and then the ticket rows the others lock),
  // and two calls of one writer share the same rows, so every pair of the fifteen writers, each
  // with itself too, is forced (120 pairs), each held at its first lock: the run row, or the
  // ability pool for the dispatch and the refresh. The reconciler's candidate claims are single
  // statements, one ticket each, taken before its steps. None is left out.
  // Not in the load, as single-lock writers: the grant and evidence writers and the reconciler's
  // rescheduling (one row, one statement each), and the usage sync, whose one locking statement
  // takes its finished tickets SKIP LOCKED and so never waits.
  int forced_runs = 0;
  std::string forced_run, forced_scope;
  fg::Ticket reserved, submitting, waiting;
  Time forced_now, forced_late;
  auto forcedStore = [&](const orm::Session& s) {
    Store store(s);
    SetCanvasFreeOwnerAdmission(&store, owner_->Hook());
    return store;
  };
  // Node `node` of the forced run, admitted in the forced run's own execution scope.
  auto forcedRequest = [&](int node) {
    fg::EnqueueRequest r = NewRequest(forced_run, node, 1, "proj-1", "ws-1");
    r.Ticket.ExecutionScope = forced_scope;
    return r;
  };
  // A fresh run of actor 1 in an execution scope of its own (its pools, budget and daily
  // sequences are new; the load's rows stay as they are) with three tickets: one reserved with
  // its job, one submitting, one waiting.
  auto reset = [&](const Context& ctx) -> Status {
    const std::string k = std::to_string(++forced_runs);
    forced_run = "run-forced-" + k;
    forced_scope = "forced-" + k;
    SeedRun(forced_run, 1, "proj-1", 4);
    std::vector<fg::Ticket> admitted;
    for (int node = 0; node < 3; ++node) {
      ZELNOR_ASSIGN_OR_RETURN(fg::Ticket t, EnqueueCanvasFree(*store_, ctx, forcedRequest(node)));
      admitted.push_back(t);
    }
    Time eligible;
    ZELNOR_RETURN_IF_ERROR(db_.ScanRow(
        ctx, &eligible,
        "SELECT max(eligible_at) FROM canvas_free_generation_admissions WHERE workflow_run_id = ?",
        forced_run));
    forced_now = eligible.UTC().Add(std::chrono::seconds(1));
    forced_late = forced_now.Add(std::chrono::hours(2));
    ZELNOR_ASSIGN_OR_RETURN(std::vector<fg::Ticket> got,
                            DispatchCanvasFree(*store_, ctx, forced_scope, "img", forced_now, 2));
    if (got.size() != 2) return Errorf("the forced run's two tickets were not reserved");
    reserved = got[0];
    submitting = got[1];
    for (const fg::Ticket& t : admitted) {
      if (t.ID != reserved.ID && t.ID != submitting.ID) waiting = t;
    }
    for (const fg::Ticket& t : {reserved, submitting}) {
      ZELNOR_RETURN_IF_ERROR(zts::SweepStatus(
          EnsureCanvasFreeJob(*store_, ctx, t.ID, t.AllocationEpoch, HostFreeJob(t))));
    }
    ZELNOR_RETURN_IF_ERROR(ClaimCanvasFreeProviderSubmit(
        *store_, ctx, submitting.ID, submitting.AllocationEpoch, "job-" + submitting.ID,
        R"({"ability_key":"img"})", "", forced_now));
    return HasFailure() ? Errorf("the forced run was not seeded") : Ok();
  };
  auto runLock = [](std::string_view sql) {
    return sql.find("workflow_runs") != std::string_view::npos &&
           sql.find("FOR UPDATE") != std::string_view::npos;
  };
  auto poolLock = [](std::string_view sql) {
    return sql.find("canvas_free_generation_pools") != std::string_view::npos &&
           sql.find("FOR UPDATE") != std::string_view::npos;
  };
  auto side = [&](std::string name, std::function<bool(std::string_view)> first_lock,
                  std::function<Status(const Store&, const Context&)> run) {
    return zts::ForcedSide{.name = std::move(name),
                           .first_lock = std::move(first_lock),
                           .run = [&forcedStore, run](const Context& ctx, const orm::Session& s) {
                             return run(forcedStore(s), ctx);
                           }};
  };
  const std::vector<zts::ForcedSide> sides = {
      side("EnqueueCanvasFree", runLock,
           [&](const Store& store, const Context& ctx) {
             return zts::SweepStatus(EnqueueCanvasFree(store, ctx, forcedRequest(3)));
           }),
      side("DispatchCanvasFree", poolLock,
           [&](const Store& store, const Context& ctx) {
             return zts::SweepStatus(
                 DispatchCanvasFree(store, ctx, forced_scope, "img", forced_now, 4));
           }),
      side("EnsureCanvasFreeJob", runLock,
           [&](const Store& store, const Context& ctx) {
             return zts::SweepStatus(EnsureCanvasFreeJob(
                 store, ctx, reserved.ID, reserved.AllocationEpoch, HostFreeJob(reserved)));
           }),
      side("ClaimCanvasFreeProviderSubmit", runLock,
           [&](const Store& store, const Context& ctx) {
             return ClaimCanvasFreeProviderSubmit(store, ctx, reserved.ID, reserved.AllocationEpoch,
                                                  "job-" + reserved.ID, R"({"ability_key":"img"})",
                                                  "", forced_now);
           }),
      side("ClaimCanvasFreeSubmit", runLock,
           [&](const Store& store, const Context& ctx) {
             return zts::SweepStatus(ClaimCanvasFreeSubmit(store, ctx, reserved.ID,
                                                           reserved.AllocationEpoch,
                                                           "job-" + reserved.ID, forced_now));
           }),
      side("RecordCanvasFreeCheck", runLock,
           [&](const Store& store, const Context& ctx) {
             return RecordCanvasFreeCheck(store, ctx, waiting.ID, 1, 1);
           }),
      side("RecordCanvasFreeUpscaleTask", runLock,
           [&](const Store& store, const Context& ctx) {
             return RecordCanvasFreeUpscaleTask(store, ctx, submitting.ID,
                                                submitting.AllocationEpoch, "up-" + submitting.ID);
           }),
      side("BindCanvasFreePrimaryProviderTask", runLock,
           [&](const Store& store, const Context& ctx) {
             return BindCanvasFreePrimaryProviderTask(
                 store, ctx, submitting.ID, submitting.AllocationEpoch, "task-" + submitting.ID);
           }),
      side("RejectCanvasFreeSubmit", runLock,
           [&](const Store& store, const Context& ctx) {
             return RejectCanvasFreeSubmit(store, ctx, submitting.ID, submitting.AllocationEpoch,
                                           "job-" + submitting.ID, R"({"reason":"busy"})",
                                           forced_now);
           }),
      side("FinishCanvasFreeProvider", runLock,
           [&](const Store& store, const Context& ctx) {
             return FinishCanvasFreeProvider(store, ctx, submitting.ID, submitting.AllocationEpoch,
                                             forced_now);
           }),
      side("ReturnCanvasFreeReservation", runLock,
           [&](const Store& store, const Context& ctx) {
             return ReturnCanvasFreeReservation(store, ctx, reserved.ID, reserved.AllocationEpoch,
                                                forced_late);
           }),
      side("ListCanvasFreeReconcileCandidates+reconcile", runLock,
           [&](const Store& store, const Context& ctx) {
             return ReconcileOnce(store, ctx, forced_scope, forced_late);
           }),
      side("CancelCanvasFreeTicket", runLock,
           [&](const Store& store, const Context& ctx) {
             return CancelCanvasFreeTicket(store, ctx, waiting.NodeRunID, forced_now);
           }),
      side("RefreshCanvasFreePoolLimits", poolLock,
           [&](const Store& store, const Context& ctx) {
             return RefreshCanvasFreePoolLimits(store, ctx, reserved, refreshConfig(2));
           }),
      side(
          "CancelCanvasFreeRunTx",
          [](std::string_view sql) { return sql.starts_with("UPDATE workflow_runs"); },
          [&](const Store& store, const Context& ctx) {
            return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
              Result<int64_t> u = tx.Exec(
                  ctx,
                  "UPDATE workflow_runs SET status = 'canceled' WHERE workflow_run_id = ? AND "
                  "status <> 'canceled'",
                  forced_run);
              if (!u) return Fail(u.error());
              if (*u == 0) return Ok();
              return CancelCanvasFreeRunTx(tx, ctx, forced_run, forced_now);
            });
          }),
  };
  for (size_t i = 0; i < sides.size(); ++i) {
    for (size_t j = i; j < sides.size(); ++j) {
      group.forced.push_back({.a = sides[i], .b = sides[j], .reset = reset});
    }
  }
  zts::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
  Result<orm::ResultSet> done = db_.Query(
      ctx_,
      "SELECT count(*) FILTER (WHERE status = 'released'), count(*) FILTER (WHERE status = "
      "'canceled') FROM canvas_free_generation_admissions");
  ZELNOR_ASSERT_OK(done);
  Result<orm::ResultSet> all =
      db_.Query(ctx_,
                "SELECT string_agg(status || ' ' || n, ', ') FROM (SELECT status, count(*) n FROM "
                "canvas_free_generation_admissions GROUP BY status) c");
  ZELNOR_ASSERT_OK(all);
  EXPECT_GT(done->At(0, 0).int_value(), 0) << all->At(0, 0).text();
  EXPECT_GT(done->At(0, 1).int_value(), 0) << all->At(0, 0).text();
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
            ZELNOR_RETURN_IF_ERROR(
                zts::SweepStatus(SaveCanvasFreeGrantOnce(*store_, ctx, grant(text))));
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
                                                            std::string(kEvidenceUnavailable),
                                                            std::nullopt, clock_.Now(), text));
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
        ZELNOR_RETURN_IF_ERROR(
            zts::SweepStatus(SaveCanvasFreeGrantOnce(*store_, ctx, grant("in_1"))));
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
