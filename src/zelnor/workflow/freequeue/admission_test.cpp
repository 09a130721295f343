/*
 * Exercises admission through the fixture's database, comparing the returned ticket with the
 * stored row, budget and pools. A recorder of SQL statements shows which locks are sent and in
 * what order, and can make a chosen statement fail. A scripted owner hook supplies the membership
 * answers. Refusal tests take a dump before and after, so that a partly applied admission would
 * show up as a difference.
 */
#include "zelnor/workflow/freequeue/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freequeue/admission_internal.h"
#include "zelnor/workflow/freequeue/daily.h"
#include "zelnor/workflow/freequeue/daily_internal.h"
#include "zelnor/workflow/freequeue/freequeue_testing.h"

namespace zelnor::workflow {
namespace {

namespace fg = freegeneration;
using std::chrono::seconds;
using testsupport::FreeQueueTest;

// Seeds one run, run-1, with six node runs numbered 0 to 5, owned by user 1 in project proj of
// workspace ws-1. User 2 exists so that tests can name a real but wrong actor.
class AdmissionTest : public FreeQueueTest {
 protected:
  void SetUp() override {
    FreeQueueTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself before it uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    SeedUser(1);
    SeedUser(2);
    SeedProject("proj", "ws-1");
    SeedRun("run-1", 1, "proj", 6);
    // Drops the seeding statements, so the recorded list holds only what the test itself sends.
    statements_.Clear();
  }

  fg::EnqueueRequest Request(int node = 0) { return NewRequest("run-1", node, 1, "proj", "ws-1"); }

  // A missing row is reported as a non-fatal failure and a default row is returned, so the
  // caller's comparisons still run.
  CanvasFreeAdmissionPO Row(const std::string& node_run_id) {
    CanvasFreeAdmissionPO row;
    ZELNOR_EXPECT_OK(
        db_.Model<CanvasFreeAdmissionPO>().Where("node_run_id = ?", node_run_id).Take(ctx_, &row));
    return row;
  }

  CanvasFreeRunBudgetPO Budget(const std::string& run) {
    CanvasFreeRunBudgetPO b;
    ZELNOR_EXPECT_OK(
        db_.Model<CanvasFreeRunBudgetPO>().Where("workflow_run_id = ?", run).Take(ctx_, &b));
    return b;
  }

  fg::PoolSnapshot Pool(std::string_view kind, const std::string& key) {
    Result<fg::PoolSnapshot> p = GetCanvasFreePool(*store_, ctx_, "prod", kind, key);
    ZELNOR_EXPECT_OK(p);
    return p ? *p : fg::PoolSnapshot{};
  }
};

// On PostgreSQL the admission's raw locking reads go out with their lock clause as they stand.
TEST_F(AdmissionTest, LockingReadsKeepTheirText) {
  ZELNOR_ASSERT_OK(EnqueueCanvasFree(*store_, ctx_, Request()));
  const std::vector<std::string> sent = statements_.Sql();
  for (const char* lock :
       {"SELECT user_id, project_id, canvas_id, status FROM workflow_runs WHERE workflow_run_id = "
        "$1 LIMIT 1 FOR UPDATE",
        "SELECT id, global_uid FROM users WHERE id = $1 LIMIT 1 FOR UPDATE",
        "SELECT status FROM workflow_node_runs WHERE node_run_id = $1 AND workflow_run_id = $2 "
        "LIMIT 1 FOR UPDATE"}) {
    // Compares whole statements, so a lost FOR UPDATE or a changed placeholder gives a count of 0,
    // and a repeated lock gives 2.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), lock), 1) << lock;
  }
}

// The store checks no entitlement: a ticket that names a grant nobody stored, asks a first-tier
// ticket's resolution that the campaign offers no ability, and comes from an actor whom the
// campaign excludes (the store is never told) is admitted all the same. The host checks them.
TEST_F(AdmissionTest, EntitlementIsTheHostsToCheck) {
  fg::EnqueueRequest r = Request();
  r.Ticket.GrantID = "grant-never-stored";
  // The first tier covers one ticket and this is the actor's first, so 8k passes although neither
  // tier names it.
  r.ResolutionPolicy = fg::ResolutionPolicy{"daily_tiered", 1, "720p", "480p", "", {}};
  r.Resolution = "8k";
  Result<fg::Ticket> t = EnqueueCanvasFree(*store_, ctx_, r);
  ZELNOR_ASSERT_OK(t);
  EXPECT_EQ(t->State, "waiting");
  EXPECT_EQ(t->GrantID, "grant-never-stored");
  // Admission must not even read the grants table, so no statement may mention it.
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("canvas_free_generation_grants"), std::string::npos) << sql;
  }
  EXPECT_EQ(CountRows("canvas_free_generation_grants"), 0);
}

TEST_F(AdmissionTest, AdmitsAWaitingTicketAndCountsIt) {
  Result<fg::Ticket> t = EnqueueCanvasFree(*store_, ctx_, Request());
  ZELNOR_ASSERT_OK(t);
  EXPECT_EQ(t->State, "waiting");
  EXPECT_EQ(t->DailyUsageSequence, 1);
  ASSERT_TRUE(t->UTCUsageDay.has_value());
  EXPECT_EQ(*t->UTCUsageDay, canvasFreeUTCDay(t->EnqueuedAt));
  // The waits are compared with EnqueuedAt rather than the test's clock, because admission takes
  // its times from the database.
  EXPECT_EQ(t->EligibleAt, t->EnqueuedAt.Add(seconds(5)));
  EXPECT_EQ(t->NextCheckAt, t->EligibleAt);
  EXPECT_EQ(t->QueueDeadlineAt, t->EnqueuedAt.Add(seconds(600)));
  EXPECT_EQ(t->OwnerUserIDAtAdmission, 1);
  EXPECT_EQ(t->AdmissionCheckIntervalSeconds, 30);
  EXPECT_EQ(t->DispatchScanBatchSize, 64);
  EXPECT_EQ(t->HistoryEventsPerCheck, 5);
  // Compared as JSON values, so key order and spacing do not matter. The campaign key comes from
  // the request's own snapshot and must survive the freezing.
  EXPECT_TRUE(json::SemanticEqual(
      t->RuleSnapshot.bytes,
      R"({"campaign":"spring","daily_usage_sequence":1,"min_wait_seconds":5,"utc_usage_day":")" +
          canvasFreeDayText(*t->UTCUsageDay) + "\"}"))
      << t->RuleSnapshot.bytes;

  CanvasFreeAdmissionPO row = Row(t->NodeRunID);
  EXPECT_EQ(row.FreeUsageStatus, "pending");
  EXPECT_EQ(row.ReservationLeaseSeconds, 90);
  EXPECT_EQ(row.HistoryReserved, 110);  // (600/30 + 2) * 5
  EXPECT_EQ(row.HistoryConsumed, 0);
  EXPECT_EQ(Budget("run-1").ReservedEvents, 110);
  // One waiting ticket in each pool: a single admission is counted once by ability and once by
  // workspace.
  EXPECT_EQ(Pool(kFreePoolAbility, "img"), (fg::PoolSnapshot{1, 0, 1000, 4}));
  EXPECT_EQ(Pool(kFreePoolWorkspace, "ws-1"), (fg::PoolSnapshot{1, 0, 1000, 4}));

  Result<fg::Ticket> second = EnqueueCanvasFree(*store_, ctx_, Request(1));
  ZELNOR_ASSERT_OK(second);
  EXPECT_EQ(second->DailyUsageSequence, 2);
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// Pins the lock order that admission.h documents. Another path taking the same locks in a
// different order could deadlock with admission, so a change here needs a look at the others too.
TEST_F(AdmissionTest, TheTransactionTakesItsLocksInTheGlobalOrder) {
  ZELNOR_ASSERT_OK(EnqueueCanvasFree(*store_, ctx_, Request()));
  const std::string kPoolLock =
      "SELECT \"canvas_free_generation_pools\".* FROM \"canvas_free_generation_pools\"";
  std::vector<std::string> locks;
  for (const std::string& sql : statements_.Sql()) {
    // Row locks and the advisory lock are spelled differently, so both patterns are needed to
    // catch the whole sequence.
    if (sql.find("FOR UPDATE") != std::string::npos ||
        sql.find("pg_advisory_xact_lock") != std::string::npos) {
      // Cuts each statement at its WHERE clause. The advisory lock has none, so find gives npos
      // and the statement is kept whole; the ability and workspace pool locks become the same
      // text.
      locks.push_back(sql.substr(0, sql.find(" WHERE")));
    }
  }
  EXPECT_EQ(locks, (std::vector<std::string>{
                       "SELECT user_id, project_id, canvas_id, status FROM workflow_runs",
                       "SELECT id, global_uid FROM users",
                       "SELECT \"projects\".* FROM \"projects\"",
                       "SELECT pg_advisory_xact_lock($1)",
                       kPoolLock,
                       kPoolLock,
                       "SELECT \"canvas_free_generation_run_budgets\".* FROM "
                       "\"canvas_free_generation_run_budgets\"",
                       "SELECT status FROM workflow_node_runs",
                   }));
}

// Each case spoils one field of a fresh, well-formed request, so a refusal can be traced to that
// field.
TEST_F(AdmissionTest, ValidationRefusesUnsent) {
  struct Case {
    std::string name;
    std::function<void(fg::EnqueueRequest&)> change;
    bool valid;
  };
  // Limits are tested from both sides where the edge matters: 24 hours passes and one nanosecond
  // more fails, 20000 events pass and 20001 fail.
  const std::vector<Case> cases = {
      {"as built", [](fg::EnqueueRequest&) {}, true},
      {"blank ticket id", [](fg::EnqueueRequest& r) { r.Ticket.ID = "  "; }, false},
      {"empty node run", [](fg::EnqueueRequest& r) { r.Ticket.NodeRunID = ""; }, false},
      {"blank workspace", [](fg::EnqueueRequest& r) { r.Ticket.WorkspaceID = " "; }, false},
      {"empty config hash", [](fg::EnqueueRequest& r) { r.Ticket.ConfigHash = ""; }, false},
      {"actor 0", [](fg::EnqueueRequest& r) { r.Ticket.ActorUserID = 0; }, false},
      {"revision 0", [](fg::EnqueueRequest& r) { r.Ticket.ConfigRevision = 0; }, false},
      {"media type Image", [](fg::EnqueueRequest& r) { r.Ticket.MediaType = "Image"; }, false},
      {"frozen input empty", [](fg::EnqueueRequest& r) { r.Ticket.FrozenInput.bytes = ""; }, false},
      {"plan not JSON", [](fg::EnqueueRequest& r) { r.Ticket.ExecutionPlan.bytes = "{"; }, false},
      {"snapshot trailing", [](fg::EnqueueRequest& r) { r.Ticket.RuleSnapshot.bytes = "{} {}"; },
       false},
      {"ability limit 0", [](fg::EnqueueRequest& r) { r.MaxWaiting = 0; }, false},
      {"workspace limit 0", [](fg::EnqueueRequest& r) { r.WorkspaceMaxConcurrent = 0; }, false},
      {"min wait = max queue wait", [](fg::EnqueueRequest& r) { r.MinWait = r.MaxQueueWait; },
       false},
      {"negative min wait", [](fg::EnqueueRequest& r) { r.MinWait = seconds(-1); }, false},
      {"queue wait 24 h", [](fg::EnqueueRequest& r) { r.MaxQueueWait = std::chrono::hours(24); },
       true},
      {"queue wait 24 h + 1 ns",
       [](fg::EnqueueRequest& r) {
         r.MaxQueueWait = std::chrono::hours(24) + std::chrono::nanoseconds(1);
       },
       false},
      {"interval 0.5 s",
       [](fg::EnqueueRequest& r) { r.CheckInterval = std::chrono::milliseconds(500); }, false},
      {"interval 301 s", [](fg::EnqueueRequest& r) { r.CheckInterval = seconds(301); }, false},
      {"events per check 101", [](fg::EnqueueRequest& r) { r.HistoryEventsPerCheck = 101; }, false},
      {"run limit 20000", [](fg::EnqueueRequest& r) { r.RunHistoryLimit = 20000; }, true},
      {"run limit 20001", [](fg::EnqueueRequest& r) { r.RunHistoryLimit = 20001; }, false},
  };
  for (const Case& tc : cases) {
    fg::EnqueueRequest r = Request();
    tc.change(r);
    EXPECT_EQ(validFreeRequest(r), tc.valid) << tc.name;
    // Valid cases check the predicate alone; enqueueing them would create tickets that later cases
    // could run into.
    if (tc.valid) continue;
    statements_.Clear();
    Result<fg::Ticket> t = EnqueueCanvasFree(*store_, ctx_, r);
    ASSERT_FALSE(t.has_value()) << tc.name;
    EXPECT_TRUE(t.error().Is(fg::ErrIdentityConflict)) << tc.name;
    // The refusal must come before the replay lookup, which would otherwise be the first statement
    // recorded.
    EXPECT_TRUE(statements_.Sql().empty()) << tc.name;
  }
  // Covers all the cases together: no malformed request reached the owner hook.
  EXPECT_EQ(owner_->Calls(), 0);
}

TEST_F(AdmissionTest, AReplayAnswersTheStoredTicketWithoutAskingTheOwner) {
  Result<fg::Ticket> first = EnqueueCanvasFree(*store_, ctx_, Request());
  ZELNOR_ASSERT_OK(first);
  const int calls = owner_->Calls();
  // With the hook removed, a new admission would fail with ErrMembershipUnavailable, so a success
  // below can only be a replay.
  SetCanvasFreeOwnerAdmission(store_.get(), nullptr);

  fg::EnqueueRequest again = Request();
  // The ticket id and the campaign are not part of the identity. The stored values win, and the
  // replay answers the first id.
  again.Ticket.ID = "another-id";
  again.Ticket.CampaignID = "autumn";
  Result<fg::Ticket> replay = EnqueueCanvasFree(*store_, ctx_, again);
  ZELNOR_ASSERT_OK(replay);
  EXPECT_EQ(replay->ID, first->ID);
  EXPECT_EQ(replay->DailyUsageSequence, 1);
  EXPECT_EQ(owner_->Calls(), calls);

  fg::EnqueueRequest other = Request();
  // The input hash is part of the identity, so the same node run with other input is a conflict
  // and not a replay.
  other.Ticket.InputHash = "changed";
  Result<fg::Ticket> conflict = EnqueueCanvasFree(*store_, ctx_, other);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().Text(), "free_identity_conflict");
  EXPECT_EQ(CountRows("canvas_free_generation_admissions"), 1);
}

// Covers both owner checks: the one on the hook's answer before the transaction, and the one under
// the user lock.
TEST_F(AdmissionTest, OwnerRefusals) {
  const Error hook_failure = Error::New("membership service down");
  const Time later = clock_.Now().Add(std::chrono::hours(1));
  struct Case {
    std::string name;
    std::optional<Result<workspaceownership::Admission>> answer;  // nullopt: no hook
    Error want;
  };
  // The expired case ends exactly at the current time, which pins the strict comparison. The last
  // case passes the first check, because its global id is filled in, and fails only when compared
  // with the users row.
  const std::vector<Case> cases = {
      {"no hook", std::nullopt, fg::ErrMembershipUnavailable},
      {"hook fails", Result<workspaceownership::Admission>(Fail(hook_failure)), hook_failure},
      {"other workspace", workspaceownership::Admission{"ws-2", 1, "guid-1", "owner", later},
       fg::ErrOwnerRequired},
      {"other user", workspaceownership::Admission{"ws-1", 2, "guid-1", "owner", later},
       fg::ErrOwnerRequired},
      {"no global user", workspaceownership::Admission{"ws-1", 1, "", "owner", later},
       fg::ErrOwnerRequired},
      {"member", workspaceownership::Admission{"ws-1", 1, "guid-1", "member", later},
       fg::ErrOwnerRequired},
      {"expired", workspaceownership::Admission{"ws-1", 1, "guid-1", "owner", clock_.Now()},
       fg::ErrOwnerRequired},
      {"global user differs from the users row",
       workspaceownership::Admission{"ws-1", 1, "guid-other", "owner", later},
       fg::ErrOwnerRequired},
  };
  const std::string before = Dump();
  for (const Case& tc : cases) {
    // The hook is installed again in each case that needs one, because a case without a hook
    // leaves the store with none.
    if (tc.answer) {
      SetCanvasFreeOwnerAdmission(store_.get(), owner_->Hook());
      owner_->Then(*tc.answer);
    } else {
      SetCanvasFreeOwnerAdmission(store_.get(), nullptr);
    }
    Result<fg::Ticket> t = EnqueueCanvasFree(*store_, ctx_, Request());
    ASSERT_FALSE(t.has_value()) << tc.name;
    EXPECT_TRUE(t.error().Is(tc.want)) << tc.name << ": " << t.error().Text();
  }
  EXPECT_EQ(Dump(), before);
}

TEST_F(AdmissionTest, RefusalsInsideTheTransactionLeaveNothing) {
  SeedProject("proj-2", "ws-2");
  SeedRun("run-done", 1, "proj", 1, "completed");
  SeedRun("run-2", 2, "proj", 1);
  // Makes node 5 terminal while run-1 stays open, so the node run check is reached rather than the
  // run check.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE workflow_node_runs SET status = 'skipped' WHERE node_run_id "
                            "= ?",
                            NodeRunOf("run-1", 5)));
  struct Case {
    std::string name;
    std::function<void(fg::EnqueueRequest&)> change;
    Error want;
  };
  // The expected error tells which check refused: a row that is not there gives ErrRecordNotFound,
  // and a row that does not fit the ticket gives ErrIdentityConflict.
  const std::vector<Case> cases = {
      {"run missing", [](fg::EnqueueRequest& r) { r.Ticket.WorkflowRunID = "nope"; },
       orm::ErrRecordNotFound},
      {"run of another user", [](fg::EnqueueRequest& r) { r.Ticket.ActorUserID = 2; },
       fg::ErrIdentityConflict},
      {"other project", [](fg::EnqueueRequest& r) { r.Ticket.ProjectID = "proj-2"; },
       fg::ErrIdentityConflict},
      {"other canvas", [](fg::EnqueueRequest& r) { r.Ticket.CanvasID = "c"; },
       fg::ErrIdentityConflict},
      {"run finished",
       [](fg::EnqueueRequest& r) {
         r.Ticket.WorkflowRunID = "run-done";
         r.Ticket.NodeRunID = "run-done:n0";
       },
       fg::ErrIdentityConflict},
      {"project in another workspace", [](fg::EnqueueRequest& r) { r.Ticket.WorkspaceID = "ws-2"; },
       fg::ErrIdentityConflict},
      {"node run finished", [](fg::EnqueueRequest& r) { r.Ticket.NodeRunID = "run-1:n5"; },
       fg::ErrIdentityConflict},
      {"node run of another run", [](fg::EnqueueRequest& r) { r.Ticket.NodeRunID = "run-2:n0"; },
       orm::ErrRecordNotFound},
      {"pool of the same revision with another hash",
       [](fg::EnqueueRequest& r) { r.Ticket.ConfigHash = "x"; }, fg::ErrIdentityConflict},
      {"pool of a newer revision",
       [](fg::EnqueueRequest& r) {
         // The revision ends at 1, which passes validation and equals that of the stored pools.
         // What differs from them is the waiting limit of 7, and that alone makes the conflict.
         r.Ticket.ConfigRevision = 0;
         r.Ticket.ConfigRevision += 1;
         r.MaxWaiting = 7;
       },
       fg::ErrIdentityConflict},
  };
  // Creates the pools that the last two cases conflict with; without them those requests would
  // create pools of their own. It uses node 4 so that the cases, which start from node 0, do not
  // find a stored ticket.
  ZELNOR_ASSERT_OK(EnqueueCanvasFree(*store_, ctx_, Request(4)));  // pools at revision 1
  const std::string before = Dump();
  for (const Case& tc : cases) {
    fg::EnqueueRequest r = Request();
    tc.change(r);
    Result<fg::Ticket> t = EnqueueCanvasFree(*store_, ctx_, r);
    ASSERT_FALSE(t.has_value()) << tc.name;
    EXPECT_TRUE(t.error().Is(tc.want)) << tc.name << ": " << t.error().Text();
  }
  // Done after the loop, since a deleted project refuses at the project check and would hide the
  // checks that come later.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE projects SET is_deleted = true WHERE project_id = 'proj'"));
  Result<fg::Ticket> deleted = EnqueueCanvasFree(*store_, ctx_, Request());
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().Is(fg::ErrIdentityConflict));
  EXPECT_EQ(Dump(), before);
}

// Runs twice, with the limit of 2 put on the ability pool and then on the workspace pool, since
// either alone must be able to refuse.
TEST_F(AdmissionTest, QueueFullComesExactlyAtTheLimitWithNothingCharged) {
  for (bool workspace_limit : {false, true}) {
    SCOPED_TRACE(workspace_limit ? "workspace pool" : "ability pool");
    const std::string run = workspace_limit ? "run-w" : "run-a";
    SeedRun(run, 1, "proj", 3);
    auto request = [&](int node) {
      fg::EnqueueRequest r = NewRequest(run, node, 1, "proj", "ws-1");
      r.Ticket.AbilityKey = workspace_limit ? "img-w" : "img-a";
      // Pools are kept per execution scope, so a scope named after the run starts with empty pools
      // and does not clash with limits stored by the other pass.
      r.Ticket.ExecutionScope = run;  // pools of their own
      if (workspace_limit) {
        r.WorkspaceMaxWaiting = 2;
      } else {
        r.MaxWaiting = 2;
      }
      return r;
    };
    ZELNOR_ASSERT_OK(EnqueueCanvasFree(*store_, ctx_, request(0)));
    ZELNOR_ASSERT_OK(EnqueueCanvasFree(*store_, ctx_, request(1)));
    const std::string before = Dump();
    Result<fg::Ticket> full = EnqueueCanvasFree(*store_, ctx_, request(2));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().Text(), "free_queue_full");
    EXPECT_EQ(Dump(), before);
    // The sequence is kept per scope as well. It stays at 2, which shows that the refused third
    // request used up no number.
    Result<int64_t> seq =
        CurrentCanvasFreeDailySequence(*store_, ctx_, run, "spring", 1,
                                       canvasFreeUTCDay(Row(NodeRunOf(run, 0)).Ticket.EnqueuedAt));
    ZELNOR_ASSERT_OK(seq);
    EXPECT_EQ(*seq, 2);
  }
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// Works through the rounding of the reservation and the choice of lease at a check interval of 30
// s and 5 events per check.
TEST_F(AdmissionTest, ReservationAndLeaseArithmetic) {
  struct Case {
    Duration queue_wait, lease;
    int64_t reserved, lease_seconds;
  };
  // For 601 s, 21 checks plus 2 make 23, times 5 is 115. For 31 s, 2 plus 2 make 4, times 5 is 20.
  // A lease of 30 s equals the interval and so becomes 90, as does the shorter 29; 45 s is kept,
  // and 100000 hours are 360000000 s.
  const std::vector<Case> cases = {
      {seconds(600), seconds(30), 110, 90},
      {seconds(601), seconds(45), 115, 45},
      {seconds(600), seconds(29), 110, 90},
      {seconds(31), std::chrono::hours(100000), 20, 360000000},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    fg::EnqueueRequest r = Request(static_cast<int>(i));
    r.MaxQueueWait = cases[i].queue_wait;
    r.ReservationLease = cases[i].lease;
    ZELNOR_ASSERT_OK(EnqueueCanvasFree(*store_, ctx_, r)) << i;
    CanvasFreeAdmissionPO row = Row(r.Ticket.NodeRunID);
    EXPECT_EQ(row.HistoryReserved, cases[i].reserved) << i;
    EXPECT_EQ(row.ReservationLeaseSeconds, cases[i].lease_seconds) << i;
  }
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// Two reservations of 110 fill the limit of 220 exactly and are admitted; a third would make 330.
// The limit travels with each request, so it has to be set every time.
TEST_F(AdmissionTest, TheHistoryBudgetBoundsARun) {
  fg::EnqueueRequest r = Request(0);
  r.RunHistoryLimit = 220;  // two reservations of 110
  ZELNOR_ASSERT_OK(EnqueueCanvasFree(*store_, ctx_, r));
  r = Request(1);
  r.RunHistoryLimit = 220;
  ZELNOR_ASSERT_OK(EnqueueCanvasFree(*store_, ctx_, r));
  const std::string before = Dump();
  r = Request(2);
  r.RunHistoryLimit = 220;
  Result<fg::Ticket> over = EnqueueCanvasFree(*store_, ctx_, r);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "free_run_wait_budget_exceeded");
  EXPECT_EQ(Dump(), before);
}

TEST_F(AdmissionTest, WaitsAndResolutionTiers) {
  fg::EnqueueRequest r = Request(0);
  r.MaxQueueWait = seconds(900);
  // The wait comes to as much as the 900 s queue wait, which is refused because it must be
  // strictly shorter.
  r.WaitPolicy = fg::WaitPolicy{"daily_tiered", std::nullopt, 1, 900, 900};
  Result<fg::Ticket> too_long = EnqueueCanvasFree(*store_, ctx_, r);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().Is(fg::ErrIdentityConflict));

  // The first two tickets of the day are free in their resolution. After them 720p is allowed, and
  // 4k for video as an upscale from 720p.
  const fg::ResolutionPolicy tiers{"daily_tiered", 2, "1080p", "720p", "4k", {}};
  struct Case {
    std::string resolution;
    std::string media;
    bool admitted;
  };
  // Sequences 1 and 2 pass with any resolution; later ones need the later tier.
  const std::vector<Case> cases = {
      {"4k", "video", true},   {"1080p", "video", true}, {"1080p", "video", false},
      {"720p", "video", true}, {"4k", "image", false},   {"4k", "video", true},
  };
  int node = 0;
  for (const Case& tc : cases) {
    fg::EnqueueRequest req = Request(node);
    req.ResolutionPolicy = tiers;
    req.Resolution = tc.resolution;
    req.Ticket.MediaType = tc.media;
    Result<fg::Ticket> t = EnqueueCanvasFree(*store_, ctx_, req);
    EXPECT_EQ(t.has_value(), tc.admitted) << node << " " << tc.resolution;
    if (!t) {
      EXPECT_TRUE(t.error().Is(fg::ErrResolutionTierExceeded)) << node;
      continue;
    }
    // Advances only after an admission. A refused case stored no ticket, so the next one can use
    // the same node run.
    ++node;
    // The 4k video at sequence 1 is in the first tier and gets no upscale pair; the one at
    // sequence 4 does.
    const bool upscaled = tc.resolution == "4k" && *t->DailyUsageSequence > 2;
    Result<json::Value> snap = json::Parse(t->RuleSnapshot.bytes);
    ZELNOR_ASSERT_OK(snap);
    EXPECT_EQ(snap->Find("upscale_resolution") != nullptr, upscaled) << t->RuleSnapshot.bytes;
    if (upscaled) {
      EXPECT_EQ(snap->Find("source_resolution")->AsString(), "720p");
      EXPECT_EQ(snap->Find("upscale_resolution")->AsString(), "4k");
    }
  }
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

TEST_F(AdmissionTest, AKeptBatchSizeAndItsDefault) {
  fg::EnqueueRequest r = Request(0);
  r.Ticket.DispatchScanBatchSize = 10;
  Result<fg::Ticket> kept = EnqueueCanvasFree(*store_, ctx_, r);
  ZELNOR_ASSERT_OK(kept);
  EXPECT_EQ(kept->DispatchScanBatchSize, 10);
  r = Request(1);
  // A negative size is treated like an unset one and falls back to 64.
  r.Ticket.DispatchScanBatchSize = -3;
  Result<fg::Ticket> fallback = EnqueueCanvasFree(*store_, ctx_, r);
  ZELNOR_ASSERT_OK(fallback);
  EXPECT_EQ(fallback->DispatchScanBatchSize, 64);
}

// Fails each statement of an admission in turn and expects the same error back and an unchanged
// dump, which proves that no step is written outside the transaction.
TEST_F(AdmissionTest, AFailureAtAnyStatementOfTheTransactionChangesNothing) {
  // This first admission leaves the pools and the budget in place, so the counting run and the
  // failing runs start from the same rows.
  ZELNOR_ASSERT_OK(EnqueueCanvasFree(*store_, ctx_, Request(0)));
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnqueueCanvasFree(*store_, ctx_, Request(1)));
  const size_t total = statements_.Sql().size();
  ASSERT_GT(total, 10u);
  // Takes the counted admission back by hand: its ticket goes, and the pools and the budget return
  // to the single remaining ticket of 110 events. The invariant check that follows confirms that
  // the undo is consistent.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "DELETE FROM canvas_free_generation_admissions WHERE node_run_id = ?",
                            NodeRunOf("run-1", 1)));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE canvas_free_generation_pools SET waiting_count = 1"));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE canvas_free_generation_run_budgets SET reserved_events = 110"));
  ASSERT_TRUE(FreeInvariantViolations().empty());
  const std::string before = Dump();
  const Error injected = Error::New("injected");
  // Statement 1 is the replay lookup before the transaction; the rest run inside it.
  for (size_t n = 1; n <= total; ++n) {
    statements_.FailAt(n, injected);
    Result<fg::Ticket> t = EnqueueCanvasFree(*store_, ctx_, Request(1));
    ASSERT_FALSE(t.has_value()) << "statement " << n;
    EXPECT_TRUE(t.error().Is(injected)) << "statement " << n << ": " << t.error().Text();
    // Switches the injection off before the dump, so that reading the state cannot be what fails.
    statements_.FailAt(0, Error());
    EXPECT_EQ(Dump(), before) << "statement " << n;
  }
  statements_.Clear();
  // After all those failures the same request is still admitted, so none of them left a lock or a
  // row in its way.
  ZELNOR_ASSERT_OK(EnqueueCanvasFree(*store_, ctx_, Request(1)));
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

TEST_F(AdmissionTest, AnEndedContextSendsNoStatement) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the first call. The request itself is well formed, so the ended context is
  // what makes the admission fail, not validation.
  cancel();
  const std::vector<NamedCall> ops = {
      {"EnqueueCanvasFree", [&] { return EnqueueCanvasFree(*store_, ctx, Request()).has_value(); }},
      {"GetCanvasFreeTicket",
       [&] { return GetCanvasFreeTicket(*store_, ctx, NodeRunOf("run-1", 0)).has_value(); }},
      {"GetCanvasFreePool",
       [&] {
         return GetCanvasFreePool(*store_, ctx, "prod", kFreePoolAbility, "img").has_value();
       }},
      {"CurrentCanvasFreeDailySequence",
       [&] {
         return CurrentCanvasFreeDailySequence(*store_, ctx, "prod", "spring", 1, clock_.Now())
             .has_value();
       }},
  };
  ExpectFailedUnsent(ops);
}

}  // namespace
}  // namespace zelnor::workflow
