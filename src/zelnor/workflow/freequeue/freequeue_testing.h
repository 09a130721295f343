// Shared fixture of the free-generation tests: the run-side, user, project and free-generation
// tables; an owner admission hook with scripted answers; seeds of users, projects, runs and node
// runs for tickets; and the invariant query that every free-generation test can call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/freegeneration/policy.h"
#include "zelnor/workflow/freequeue/admission.h"
#include "zelnor/workflow/freequeue/pools.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow::testsupport {

using namespace ::zelnor::testsupport;
namespace fg = freegeneration;

// The host's owner admission lookup: answers queued with Then are given first, in order; then the
// fallback (an owner admission of the asked workspace and actor, valid for a day from `now`).
class OwnerAdmissionFake {
 public:
  // The clock is read once by the caller, so the fallback's expiry stays 24 hours after this
  // instant even if the test's clock moves on.
  explicit OwnerAdmissionFake(Time now) : now_(now) {}

  // Takes a Result, so a test can queue an error as well as an admission; one call of the hook
  // uses up one answer.
  void Then(Result<workspaceownership::Admission> answer) {
    std::lock_guard lock(mu_);
    scripted_.push_back(std::move(answer));
  }
  // Counts each run of the hook, whether a scripted answer or the fallback was given.
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // User 7 gives "guid-7". SeedUser stores the same text, so the fallback admission and the seeded
  // user row name the same global UID.
  static std::string GlobalUIDOf(int64_t user) { return "guid-" + std::to_string(user); }

  // The returned function holds a plain pointer to this fake, so the fake must stay alive for as
  // long as the hook can be called.
  CanvasFreeOwnerAdmission Hook() {
    return [this](const Context&, const std::string&, const std::string& workspace_id,
                  int64_t actor) -> Result<workspaceownership::Admission> {
      // One lock covers both the count and the taking of an answer, so concurrent callers get
      // different scripted answers, in queue order.
      std::lock_guard lock(mu_);
      ++calls_;
      if (!scripted_.empty()) {
        // Moved out before pop_front, which destroys the element.
        Result<workspaceownership::Admission> answer = std::move(scripted_.front());
        scripted_.pop_front();
        return answer;
      }
      // Echoes the asked workspace and actor without looking at any table, so a mismatch between
      // them has to be scripted with Then.
      return workspaceownership::Admission{workspace_id, actor, GlobalUIDOf(actor), "owner",
                                           now_.Add(std::chrono::hours(24))};
    };
  }

 private:
  // Mutable because Calls() is const and still has to lock.
  mutable std::mutex mu_;
  Time now_;
  std::deque<Result<workspaceownership::Admission>> scripted_;
  int calls_ = 0;
};

// Gives each test a migrated schema, a store over the test's database session and a scripted owner
// lookup. Derived fixtures call SetUp first, then seed users, projects and runs before they build
// requests, because NewRequest only composes names and inserts nothing.
class FreeQueueTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The extra parentheses keep the commas between the template arguments from splitting the
    // macro's argument.
    ASSERT_TRUE(
        (db_.AutoMigrate<WorkflowRunPO, WorkflowNodeRunPO, database::UserPO, database::ProjectPO>(
                ctx_)
             .ok()));
    store_ = std::make_unique<Store>(db_);
    Status schema = EnsureCanvasFreeGenerationSchema(*store_, ctx_);
    ZELNOR_ASSERT_OK(schema);
    owner_ = std::make_unique<OwnerAdmissionFake>(clock_.Now());
    // The fake has to exist before its hook is taken, since the hook points at it.
    SetCanvasFreeOwnerAdmission(store_.get(), owner_->Hook());
    // Drops the statements recorded during setup, so a test's counts start from its own calls.
    statements_.Clear();
  }

  // ---- seeds
  // -------------------------------------------------------------------------------------

  void SeedUser(int64_t id) {
    database::UserPO u;
    u.ID = id;
    u.ExternalID = "ext-" + std::to_string(id);
    u.Email = "u" + std::to_string(id) + "@example.com";
    u.GlobalUID = OwnerAdmissionFake::GlobalUIDOf(id);
    Status st = db_.Create(ctx_, &u);
    ZELNOR_ASSERT_OK(st);
  }

  // The project and workspace given here must be the pair later passed to NewRequest, which does
  // not look them up.
  void SeedProject(const std::string& project, const std::string& workspace, int64_t owner = 1) {
    database::ProjectPO p;
    p.ProjectID = project;
    p.UserID = owner;
    p.WorkspaceID = workspace;
    p.Title = project;
    p.Type = "canvas";
    Status st = db_.Create(ctx_, &p);
    ZELNOR_ASSERT_OK(st);
  }

  // A canvas run of `user` with `nodes` image node runs named <run>:n<i>.
  void SeedRun(const std::string& run_id, int64_t user, const std::string& project, int nodes,
               const std::string& status = "running") {
    WorkflowRunPO run;
    run.WorkflowRunID = run_id;
    run.WorkflowID = "wf";
    run.WorkflowVersion = 1;
    run.PlanChecksum = "sum";
    run.SourceType = "canvas";
    run.SourceID = "src";
    run.ProjectID = project;
    // NewRequest builds the canvas id by the same rule, so the ticket and its run agree as long as
    // both get the same project.
    run.CanvasID = "canvas-" + project;
    run.UserID = user;
    run.Status = status;
    run.EventStreamID = "es";
    run.CanvasFreeOrigin = "interactive_canvas";
    Status st = db_.Create(ctx_, &run);
    ZELNOR_ASSERT_OK(st);
    // Numbering starts at 0: 12 nodes give n0 to n11, and 0 nodes leave a run without node runs.
    for (int i = 0; i < nodes; ++i) {
      WorkflowNodeRunPO n;
      n.NodeRunID = NodeRunOf(run_id, i);
      n.WorkflowRunID = run_id;
      n.NodeID = "n" + std::to_string(i);
      n.NodeType = "task";
      n.NodeInterface = "media.generate.image";
      n.Attempt = 1;
      // Node runs start as pending whatever status was chosen for the run.
      n.Status = "pending";
      n.IdempotencyKey = n.NodeRunID;
      Status nst = db_.Create(ctx_, &n);
      ZELNOR_ASSERT_OK(nst);
    }
  }

  // Node 3 of "run-1" is "run-1:n3". Seeds and requests both use this, so a ticket points at a
  // node run that SeedRun created.
  static std::string NodeRunOf(const std::string& run_id, int i) {
    return run_id + ":n" + std::to_string(i);
  }

  // A valid request for node i of a run seeded by SeedRun.
  static fg::EnqueueRequest NewRequest(const std::string& run_id, int i, int64_t user,
                                       const std::string& project, const std::string& workspace) {
    fg::EnqueueRequest r;
    // A reference into r, so the lines below fill the request that is returned.
    fg::Ticket& t = r.Ticket;
    // Ids and hashes depend only on the run and node: node 3 of "run-1" always gets "t-run-1:n3".
    // Two calls with equal arguments describe the same request, so a test that wants a differing
    // one must change a field.
    t.ID = "t-" + NodeRunOf(run_id, i);
    t.NodeRunID = NodeRunOf(run_id, i);
    t.WorkflowRunID = run_id;
    t.ProjectID = project;
    t.CanvasID = "canvas-" + project;
    t.LocalWorkspaceID = "local-" + workspace;
    t.WorkspaceID = workspace;
    t.ActorUserID = user;
    t.CampaignID = "spring";
    t.AbilityKey = "img";
    t.MediaType = "image";
    t.ExecutionScope = "prod";
    t.InputHash = "in-" + NodeRunOf(run_id, i);
    t.FrozenInput.bytes = R"({"prompt":"a cat"})";
    t.ExecutionPlan.bytes = R"({"ability_key":"img"})";
    t.RuleSnapshot.bytes = R"({"campaign":"spring"})";
    t.ConfigRevision = 1;
    t.ConfigHash = "hash-1";
    r.MaxConcurrent = 4;
    r.MaxWaiting = 1000;
    r.WorkspaceMaxConcurrent = 4;
    r.WorkspaceMaxWaiting = 1000;
    // These limits fix the history a waiting ticket holds. With a deadline 600 seconds after
    // enqueueing and a check every 30, the invariant query expects (600 / 30 + 2) * 5 = 110
    // events, which leaves room for many tickets under the run limit of 20000.
    r.MinWait = std::chrono::seconds(5);
    r.MaxQueueWait = std::chrono::seconds(600);
    r.CheckInterval = std::chrono::seconds(30);
    r.ReservationLease = std::chrono::seconds(90);
    r.HistoryEventsPerCheck = 5;
    r.RunHistoryLimit = 20000;
    return r;
  }

  // ---- reads ------------------------------------------------------------------------------------

  // Calls that must fail without sending a statement (on an ended context, say): each answers
  // whether it succeeded.
  using NamedCall = std::pair<std::string, std::function<bool()>>;
  void ExpectFailedUnsent(const std::vector<NamedCall>& calls) {
    for (const auto& [name, call] : calls) {
      // Cleared before each call, so a statement is charged to the call that sent it.
      statements_.Clear();
      EXPECT_FALSE(call()) << name;
      EXPECT_EQ(statements_.Sent(), 0u) << name;
    }
  }

  // Every free-generation row (and those of `more` tables, ordered by their first column), as
  // text: equal dumps mean nothing changed.
  std::string Dump(const std::vector<std::string>& more = {}) {
    // A fixed order makes two dumps comparable as plain strings; without it, equal rows could come
    // back in another order.
    std::vector<std::string> queries = {
        "SELECT * FROM canvas_free_generation_admissions ORDER BY id",
        "SELECT * FROM canvas_free_generation_pools ORDER BY pool_type, pool_key",
        "SELECT * FROM canvas_free_generation_run_budgets ORDER BY workflow_run_id"};
    // The name is joined into the SQL as it stands, so pass table names only. The first column
    // should be unique, or the order of tied rows is open.
    for (const std::string& table : more)
      queries.push_back("SELECT * FROM " + table + " ORDER BY 1");
    std::string out;
    for (const std::string& sql : queries) {
      Result<orm::ResultSet> rs = db_.Query(ctx_, sql);
      ZELNOR_EXPECT_OK(rs) << sql;
      // The expectation has already marked the test as failed; the other tables are still dumped
      // to help find the cause.
      if (!rs) continue;
      for (size_t i = 0; i < rs->size(); ++i) {
        for (const orm::Value& v : rs->Row(i)) out += v.DebugString() + "|";
        out += "\n";
      }
    }
    return out;
  }

  // Answers -1 when the query fails, which no real count can equal.
  int64_t CountRows(const std::string& table) {
    Result<orm::ResultSet> rs = db_.Query(ctx_, "SELECT count(*) FROM " + table);
    ZELNOR_EXPECT_OK(rs);
    return rs ? rs->At(0, 0).int_value() : -1;
  }

  // Every violation of the free-generation invariants, one line each; empty when they all hold:
  // pool counters equal their tickets' counts, budgets within their limits and equal to their
  // tickets' reservations, each waiting ticket's history equal to its admission's reservation (none
  // left on other tickets), and each actor's daily sequences 1..N without gap or repeat.
  std::vector<std::string> FreeInvariantViolations() { return FreeInvariantViolations(db_); }

  // Takes the session as an argument, so the invariants can also be checked through one other than
  // the fixture's own.
  std::vector<std::string> FreeInvariantViolations(const orm::Session& db) {
    // Each query selects only offending rows. Reserved tickets still count as waiting, while
    // in_use follows slot_held whatever the status. COALESCE makes a run without tickets compare
    // with 0, because a comparison with NULL would report nothing. Daily sequences need all three
    // tests: 1, 2, 4 fails as its count 3 differs from its maximum 4, while 1, 1, 3 passes that
    // and fails on distinct values.
    static const char* const kChecks[] = {
        "SELECT 'pool ' || p.pool_type || '/' || p.pool_key FROM canvas_free_generation_pools p "
        "WHERE p.waiting_count <> (SELECT count(*) FROM canvas_free_generation_admissions a WHERE "
        "a.execution_scope = p.execution_scope AND a.status IN ('waiting','reserved') AND "
        "((p.pool_type = 'ability' AND a.ability_key = p.pool_key) OR (p.pool_type = "
        "'workspace' AND a.ostrande_workspace_id = p.pool_key))) OR p.in_use_count <> (SELECT "
        "count(*) FROM canvas_free_generation_admissions a WHERE a.execution_scope = "
        "p.execution_scope AND a.slot_held AND ((p.pool_type = 'ability' AND a.ability_key = "
        "p.pool_key) OR (p.pool_type = 'workspace' AND a.ostrande_workspace_id = p.pool_key)))",
        "SELECT 'budget ' || b.workflow_run_id FROM canvas_free_generation_run_budgets b WHERE "
        "b.reserved_events + b.observed_events > b.event_limit OR b.reserved_events <> "
        "COALESCE((SELECT sum(a.history_reserved) FROM canvas_free_generation_admissions a WHERE "
        "a.workflow_run_id = b.workflow_run_id), 0)",
        "SELECT 'ticket ' || ticket_id FROM canvas_free_generation_admissions WHERE (status IN "
        "('waiting','reserved') AND history_reserved + history_consumed <> (ceil(extract(epoch "
        "FROM queue_deadline_at - enqueued_at) / admission_check_interval_seconds) + 2) * "
        "history_events_per_check) OR (status NOT IN ('waiting','reserved') AND history_reserved "
        "<> 0)",
        "SELECT 'sequence ' || execution_scope || '/' || campaign_id || '/' || actor_user_id FROM "
        "canvas_free_generation_admissions GROUP BY execution_scope, campaign_id, actor_user_id, "
        "utc_usage_day HAVING count(*) <> max(daily_usage_sequence) OR min(daily_usage_sequence) "
        "<> 1 OR count(DISTINCT daily_usage_sequence) <> count(*)",
    };
    std::vector<std::string> violations;
    for (const char* sql : kChecks) {
      Result<orm::ResultSet> rs = db.Query(ctx_, sql);
      if (!rs) {
        // A query that fails is listed as a violation, so an error is not mistaken for invariants
        // that hold.
        violations.push_back(std::string("query failed: ") + rs.error().Text());
        continue;
      }
      for (size_t i = 0; i < rs->size(); ++i) violations.push_back(rs->At(i, 0).text());
    }
    return violations;
  }

  Context ctx_;
  std::unique_ptr<Store> store_;
  // Owned by the fixture because the hook installed in the store points at it.
  std::unique_ptr<OwnerAdmissionFake> owner_;
};

}  // namespace zelnor::workflow::testsupport
