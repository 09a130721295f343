// The user risk back office's sweeps over its multi-statement writes: the schema set-ups, the
// account actions (recovery, claim, authorisation, manual reservation), the sanctions (block,
// unblock, appeal, notice), the automation policy and evaluations, the case review and the direct
// scans.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/actions_testing.h"
#include "zelnor/database/operations/userrisk/allowlist.h"
#include "zelnor/database/operations/userrisk/cases.h"
#include "zelnor/database/operations/userrisk/protection.h"
#include "zelnor/database/operations/userrisk/sanctions.h"
#include "zelnor/database/operations/userrisk/scans.h"
#include "zelnor/database/operations/userrisk/task_scans.h"
#include "zelnor/database/operations/userrisk/tasks.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;
using ::zelnor::testsupport::SweepRow;
using ::zelnor::testsupport::SweepStatus;

// The ten tables that the schema set-up creates, built once and returned by reference; callers
// that add users take a copy. The sweeps drop and compare what is listed here, so a new risk table
// has to be added or they will not see it.
const std::vector<std::string>& RiskTables() {
  static const std::vector<std::string> tables = {"user_risk_scans",
                                                  "user_risk_cases",
                                                  "user_risk_decisions",
                                                  "user_risk_entity_allowlist",
                                                  "user_risk_appeals",
                                                  "user_risk_scan_tasks",
                                                  "user_risk_account_actions",
                                                  "user_risk_automation_policy",
                                                  "user_risk_automation_policy_audits",
                                                  "user_risk_auto_evaluations"};
  return tables;
}

// The members user_, held_ and claimed_at_ carry what a row's set-up made over to its run, since
// the two are separate functions. A set-up that runs again overwrites them, so a run must not rely
// on values left by another row.
class UserRiskSweepsTest : public testsupport::RiskActionsTest {
 protected:
  // The setup's outcome: a failed expectation inside a seed helper fails the set-up.
  Status Seeded() { return HasFailure() ? Errorf("the seed failed") : Ok(); }

  // An enforce policy, a current case of the user on a succeeded scan reviewed automatically, and
  // its queued automatic action `id` (the policy made once).
  Status QueuedAction(const std::string& id, int64_t user) {
    // With no policy stored the fallback has an empty mode, so SetPolicy is called; a second call
    // finds the enforce policy and keeps it. That matters because a new revision would stop the
    // actions queued under the one before. The action below is given the revision read here.
    UserRiskAutomationPolicyPO p =
        GetRiskAutomationPolicy(risk_, ctx_).value_or(UserRiskAutomationPolicyPO{});
    if (p.Mode != "enforce") p = SetPolicy("enforce");
    // The names follow from the action's id: "a-1" gives scan-a-1 and case-a-1, which is how a
    // later row can read the case back by name.
    SeedScan("scan-" + id);
    UserRiskCasePO c = SeedCase("case-" + id, "scan-" + id, {user});
    // The source is set by plain SQL on the stored row; the copy in c still has the values it was
    // seeded with. A failed statement ends the set-up here, before an action is queued for a case
    // in the wrong state.
    if (!db_.Exec(ctx_, "UPDATE user_risk_cases SET review_source = 'automatic' WHERE case_id = ?",
                  c.CaseID)) {
      return Errorf("review source");
    }
    InsertAction(Queued(id, user, c, p.Revision));
    return Seeded();
  }
  // The blocked user of a committed block by action `id`.
  Status Blocked(const std::string& id) {
    user_ = SeedUser();
    // The order is fixed: the user must exist before the action that names it, and the commit
    // needs an action that is running. What remains is a block in force, that is, a succeeded
    // action without an unblock time, the form the lock sweep's queries look for.
    held_ = RunningAction(id, user_);
    if (Status st = CommitZelnorRiskBlock(risk_, ctx_, &held_); !st) return Fail(st.error());
    return Seeded();
  }
  // Empties the users table (the risk tables are the sweep's) and seeds one user.
  Status OneUser() {
    // Puts the fixture's counter and the table's id sequence back together, so the users seeded
    // next do not depend on how many earlier set-ups ran. No user is inserted here: each seed
    // calls SeedUser as often as it needs.
    seq_ = 0;
    if (Status st = db_.ExecScript(ctx_, "TRUNCATE users RESTART IDENTITY"); !st) {
      return Fail(st.error());
    }
    return Ok();
  }

  int64_t user_ = 0;
  UserRiskAccountActionPO held_;
  Time claimed_at_;
};

TEST_F(UserRiskSweepsTest, AtomicitySweep) {
  // The two schema set-ups change definitions and not rows, so comparing the risk tables would
  // show nothing of them. Their rows below name these views instead. The views have to exist
  // before the sweep starts.
  ZELNOR_ASSERT_OK(testsupport::CreateSchemaView(db_, ctx_, "user_risk_schema", RiskTables()));
  ZELNOR_ASSERT_OK(testsupport::CreateSchemaView(db_, ctx_, "signup_risk_schema",
                                                 {"signup_risk_intercept_states"}));
  std::vector<std::string> tables = RiskTables();
  // The users table is added because a block and its lifting write to the user's row as well as to
  // the action.
  tables.push_back("users");
  // Values that differ between two equally good runs: ids drawn from a sequence, times and freshly
  // made execution tokens. They are left out of the comparison. Rows that make other such values,
  // for instance an action id, name their own list.
  const std::vector<std::string> times = {
      "id",          "created_at", "updated_at", "execution_token",
      "lease_until", "started_at", "finished_at"};
  // Wraps a seed so that the users table is emptied first. The seed is captured by value, because
  // the returned function is called long after the parameter of this lambda is gone. The context
  // passed in is not used: the seeds work on the fixture's own.
  auto with = [&](std::function<Status()> seed) {
    return [&, seed](const Context&) -> Status {
      if (Status st = OneUser(); !st) return Fail(st.error());
      return seed();
    };
  };
  // In each row the set-up works through the fixture's handles, while the run wraps the session it
  // is given in a Database of its own. A run that wrote through the fixture's handle would escape
  // the session the sweep is looking at.
  const std::vector<SweepRow> rows = {
      {
          .operation = "EnsureUserRiskTables",
          .tables = {"user_risk_schema"},
          .setup =
              [&](const Context& ctx) { return testsupport::DropTables(db_, ctx, RiskTables()); },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            // A named handle is needed, since the set-up takes a pointer. The context stays
            // unnamed because the function accepts none. The row's own set-up has dropped the ten
            // tables, so the run has everything to create.
            const Database db(s, true);
            return EnsureUserRiskTables(&db);
          },
      },
      {
          .operation = "EnsureSignupRiskInterceptStateTable",
          .tables = {"signup_risk_schema"},
          .setup =
              [&](const Context& ctx) {
                return testsupport::DropTables(db_, ctx, {"signup_risk_intercept_states"});
              },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            const Database db(s, true);
            return EnsureSignupRiskInterceptStateTable(&db);
          },
      },
      {
          .operation = "RecoverRiskAccountActions",
          .tables = tables,
          .setup = with([&]() -> Status {
            // Two lapsed actions of two users, one for each kind the recovery deals with: a manual
            // one still being checked and one that was already running. Both have a default case
            // and revision 0, as the recovery is to judge them by status and lease.
            const int64_t a = SeedUser();
            const int64_t b = SeedUser();
            UserRiskAccountActionPO manual = Queued("manual-1", a, UserRiskCasePO{}, 0);
            manual.Source = "manual";
            manual.Status = "checking";
            manual.ExecutionToken = "t-1";
            // One minute before the time handed to the recovery, so the lease has run out by the
            // fixture's clock, with no waiting involved.
            manual.LeaseUntil = clock_.Now().Add(-minutes(1));
            InsertAction(manual);
            UserRiskAccountActionPO running = Queued("running-1", b, UserRiskCasePO{}, 0);
            running.Status = "running";
            running.ExecutionToken = "t-2";
            running.LeaseUntil = clock_.Now().Add(-minutes(1));
            InsertAction(running);
            return Seeded();
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return RecoverRiskAccountActions(Database(s, true), ctx, clock_.Now());
          },
      },
      {
          .operation = "ClaimRiskAccountAction",
          .tables = tables,
          .setup = with([&]() { return QueuedAction("a-1", SeedUser()); }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::optional<UserRiskAccountActionPO>> got =
                ClaimRiskAccountAction(Database(s, true), ctx, clock_.Now());
            if (!got) return Fail(got.error());
            // An empty result is a success for the claim but an error here. Otherwise a run that
            // found nothing to do would pass as atomic without having written a row. Other runs
            // below turn "nothing done" into an error for the same reason.
            return got->has_value() ? Ok() : Status(Errorf("nothing claimed"));
          },
          .volatile_columns = times,
      },
      {
          .operation = "AuthorizeRiskAccountAction",
          .tables = tables,
          .setup = with([&]() -> Status {
            if (Status st = QueuedAction("a-1", SeedUser()); !st) return Fail(st.error());
            // The claim is part of the set-up and goes through the fixture's handle, so the run
            // covers the authorisation alone. What is kept in held_ is the row as claimed, with
            // the execution token it was given; the double star unwraps first the result, then the
            // optional.
            Result<std::optional<UserRiskAccountActionPO>> got =
                ClaimRiskAccountAction(risk_, ctx_, clock_.Now());
            if (!got || !got->has_value()) return Errorf("nothing claimed");
            held_ = **got;
            return Ok();
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return AuthorizeRiskAccountAction(Database(s, true), ctx, &held_, "");
          },
          .volatile_columns = times,
      },
      {
          .operation = "AuthorizeRiskAccountActionForCaseVersion",
          .tables = tables,
          .setup = with([&]() -> Status {
            if (Status st = QueuedAction("a-1", SeedUser()); !st) return Fail(st.error());
            Result<std::optional<UserRiskAccountActionPO>> got =
                ClaimRiskAccountAction(risk_, ctx_, clock_.Now());
            if (!got || !got->has_value()) return Errorf("nothing claimed");
            held_ = **got;
            return Ok();
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The version is read at the moment of the call, so it is the one the case has now; an
            // older time would make the authorisation stop instead of write. The name is the one
            // QueuedAction derives from "a-1". The read runs beside the session under test, not in
            // it.
            return AuthorizeRiskAccountActionForCaseVersion(Database(s, true), ctx, &held_, "",
                                                            ReadCase("case-a-1").UpdatedAt);
          },
          .volatile_columns = times,
      },
      {
          .operation = "ReserveManualRiskAccountAction",
          .tables = tables,
          .setup = with([&]() -> Status {
            user_ = SeedUser();
            // The user already has a manual action in the global scope whose lease ended a minute
            // ago. The reservation therefore meets an earlier holder and has to get past it before
            // it can create its own, which makes it write more than one row.
            UserRiskAccountActionPO lapsed = Queued("manual-0", user_, UserRiskCasePO{}, 0);
            lapsed.Scope = "global";
            lapsed.Source = "manual";
            lapsed.Status = "checking";
            lapsed.ExecutionToken = "t-0";
            lapsed.LeaseUntil = clock_.Now().Add(-minutes(1));
            InsertAction(lapsed);
            return Seeded();
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The caller passes no id for the action, so the new one differs in each run and
            // action_id is among the volatile columns. Created must be true: being handed an
            // existing reservation would mean that nothing was written.
            Result<RiskReservation> r =
                ReserveManualRiskAccountAction(Database(s, true), ctx, user_, 7, "by hand");
            if (!r) return Fail(r.error());
            return r->Created ? Ok() : Status(Errorf("not reserved"));
          },
          .volatile_columns = {"id", "action_id", "created_at", "updated_at", "execution_token",
                               "lease_until"},
      },
      {
          .operation = "CommitZelnorRiskBlock",
          .tables = tables,
          .setup = with([&]() -> Status {
            user_ = SeedUser();
            // Only prepared here and committed in the run, in contrast to Blocked, which does both
            // and serves the rows that start from a block in force.
            held_ = RunningAction("a-1", user_);
            return Seeded();
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return CommitZelnorRiskBlock(Database(s, true), ctx, &held_);
          },
          .volatile_columns = times,
      },
      {
          .operation = "UnblockZelnorRiskUser",
          .tables = tables,
          .setup = with([&]() -> Status {
            // An appeal is filed on the block first, so that lifting it has three things to write:
            // the user's row, the action and the open appeal. Without the appeal the third write
            // would not be exercised.
            if (Status st = Blocked("a-1"); !st) return Fail(st.error());
            return SweepStatus(CreateRiskAppeal(risk_, ctx_, user_, "a-1", "please"));
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return UnblockZelnorRiskUser(Database(s, true), ctx, user_, 7, "a-1", "appeal granted");
          },
          .volatile_columns = times,
      },
      {
          .operation = "CreateRiskAppeal",
          .tables = tables,
          .setup = with([&]() { return Blocked("a-1"); }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(CreateRiskAppeal(Database(s, true), ctx, user_, "a-1", "please"));
          },
          .volatile_columns = {"id", "created_at", "updated_at", "execution_token", "lease_until",
                               "started_at", "finished_at"},
      },
      {
          .operation = "DeliverRiskBlockNotification",
          .tables = tables,
          .setup = with([&]() { return Blocked("a-1"); }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The sender is a callback that reports success at once, so the outcome depends on the
            // database alone. The result is false when no notice was waiting, which the row treats
            // as an error.
            Result<bool> delivered = DeliverRiskBlockNotification(
                Database(s, true), ctx,
                [](const Context&, const UserRiskAccountActionPO&) -> Status { return Ok(); });
            if (!delivered) return Fail(delivered.error());
            return *delivered ? Ok() : Status(Errorf("nothing delivered"));
          },
          .volatile_columns = times,
      },
      {
          .operation = "UpdateRiskAutomationPolicy",
          .tables = tables,
          .setup = with([]() { return Ok(); }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The last argument of the update is the revision the caller believes to be current.
            // Zero fits here because no policy is stored yet; with a stored one the caller has to
            // pass the revision it read, as the load further down does.
            UserRiskAutomationPolicyPO next;
            next.Mode = "observe";
            next.MinimumScore = 95;
            next.ScanIntervalHours = 1;
            next.UpdatedBy = 7;
            next.Reason = "test";
            return SweepStatus(UpdateRiskAutomationPolicy(Database(s, true), ctx, next, 0));
          },
          .volatile_columns = {"id", "policy_version", "created_at", "updated_at"},
      },
      {
          .operation = "SaveRiskAutoEvaluation",
          .tables = tables,
          .setup = with([&]() -> Status {
            user_ = SeedUser();
            held_ = {};
            SetPolicy("enforce");
            SeedScan("scan-1");
            SeedCase("case-1", "scan-1", {user_});
            return Seeded();
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The case and the revision are read afresh in the run, since the evaluation, the
            // action and the stored policy have to agree on them. The evaluation and its one
            // action go in through a single call, so a failure must leave neither of them behind.
            const UserRiskCasePO c = ReadCase("case-1");
            const int64_t revision = GetRiskAutomationPolicy(risk_, ctx)->Revision;
            UserRiskAutoEvaluationPO e;
            e.ID = "e-1";
            e.CaseID = c.CaseID;
            e.ScanID = c.ScanID;
            e.Revision = revision;
            e.Mode = "enforce";
            e.Reason = "score";
            e.UserIDs = UserRiskIDList({user_});
            return SaveRiskAutoEvaluation(Database(s, true), ctx, c, e,
                                          {Queued("act-1", user_, c, revision)});
          },
          .volatile_columns = {"id", "created_at", "updated_at", "reviewed_at"},
      },
      {
          .operation = "ReviewUserRiskCase",
          .tables = tables,
          .setup = with([&]() -> Status {
            SeedScan("scan-1");
            SeedCase("case-1", "scan-1", {SeedUser()});
            return Seeded();
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(
                ReviewUserRiskCase(Database(s, true), ctx, "case-1", "dismissed", 7, "fine"));
          },
          .volatile_columns = {"id", "created_at", "updated_at", "reviewed_at"},
      },
      {
          .operation = "ClaimUserRiskScan",
          .tables = tables,
          .setup = with([&]() -> Status {
            // A scan is claimed and then failed, and a case is left on it. The run proposes s-2
            // with the same default window, so it comes upon the failed scan and has to take it
            // over instead of inserting next to it.
            const UserRiskScanPO s = testsupport::UserRiskScanProposal("s-1");
            const Time at = Claimed(s);
            if (Status st = FailUserRiskScan(risk_, ctx_, "s-1", at, "lost"); !st) {
              return Fail(st.error());
            }
            SeedCase("case-1", "s-1", {SeedUser()}, false);
            return Seeded();
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const UserRiskScanPO proposal = testsupport::UserRiskScanProposal("s-2");
            ClaimUserRiskScanResult claim;
            if (Status st = ClaimUserRiskScan(Database(s, true), ctx, &proposal, &claim); !st) {
              return Fail(st.error());
            }
            // Without this check a claim that merely reported the existing scan would count as a
            // good run.
            return claim.Claimed ? Ok() : Status(Errorf("not taken over"));
          },
          .volatile_columns = {"id", "created_at", "updated_at", "started_at"},
      },
      {
          .operation = "CompleteUserRiskScan",
          .tables = tables,
          .setup = with([&]() -> Status {
            // An earlier scan with a case of its own, so that the completion has a published set
            // to retire besides the new one to write. The claim time is kept because the
            // completion must present it along with the scan id.
            SeedScan("old");
            SeedCase("case-0", "old", {SeedUser()});
            claimed_at_ = Claimed(testsupport::UserRiskScanProposal("s-1"));
            return Seeded();
          }),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return CompleteUserRiskScan(
                Database(s, true), ctx, "s-1", claimed_at_,
                testsupport::InScan("s-1", {testsupport::UserRiskFinding("case-1", 1),
                                            testsupport::UserRiskFinding("case-2", 2)}),
                2, 1);
          },
          .volatile_columns = {"id", "created_at", "updated_at", "finished_at"},
      },
  };
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("operations/userrisk", rows);
}

// The back office's multi-lock writers at once over four users: scans that publish a current set
// (the current-cases lock, then case rows), evaluations (the policy, then the case), the claim,
// authorisation and block of automatic actions (the policy, the case, the action; then the users
// row, then the action), manual reviews, unblocks (the users row, the action), appeals, the notice
// reader and policy changes. No deadlock, and no user holds two blocks in force.
TEST_F(UserRiskSweepsTest, LockOrderSweep) {
  // Gives the load something to work on from the start: an enforce policy, four users and a case
  // for each of them on one scan. So few users are what makes the workers meet on the same rows.
  SetPolicy("enforce");
  std::vector<int64_t> users;
  for (int i = 0; i < 4; ++i) users.push_back(SeedUser());
  SeedScan("scan-0");
  for (size_t i = 0; i < users.size(); ++i) {
    SeedCase("case-0-" + std::to_string(i), "scan-0", {users[i]});
  }
  // The seed helpers report trouble through expectations and not through a return value, so the
  // test asks here and stops before the load would run on half a seed.
  ASSERT_FALSE(HasFailure());
  std::vector<Database> dbs;
  // One handle for each worker, so that their transactions really overlap. The operations index
  // this vector by worker number, which must therefore stay below 16. It is filled before the
  // operations are built and not changed afterwards.
  for (int i = 0; i < 16; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    dbs.emplace_back(*s, true);
  }
  // Shared by the workers and used for scan, evaluation and action ids alike. The atomic increment
  // hands each caller a number of its own, so two workers never insert the same key by accident.
  std::atomic<int> seq{0};
  // A row's key picked at random by sql (none: empty).
  auto pick = [&](const Database& db, const std::string& sql) -> Result<std::vector<std::string>> {
    // The ordering is appended to the text, so the query passed in must not have an ORDER BY or
    // LIMIT itself. The chosen row is not locked: by the time the caller uses the key another
    // worker may have changed it, and the writers then answer with one of the tolerated errors.
    Result<orm::ResultSet> rs = db.DB.Query(ctx_, sql + " ORDER BY random() LIMIT 1");
    if (!rs) return Fail(rs.error());
    std::vector<std::string> out;
    if (rs->empty()) return out;
    for (size_t c = 0; c < rs->Row(0).size(); ++c) out.push_back(rs->At(0, c).text());
    return out;
  };
  // Binds an operation to the handle of the worker that runs it. The function is captured by
  // value, since the group outlives the call that builds it.
  auto op = [&](std::string name, int weight,
                std::function<Status(const Database&, std::mt19937_64&)> run) {
    return ::zelnor::testsupport::MixedLoadOp{
        .name = std::move(name),
        .weight = weight,
        .run = [&, run](int worker, std::mt19937_64& rng) -> Status {
          return run(dbs[static_cast<size_t>(worker)], rng);
        },
    };
  };
  ::zelnor::testsupport::LockOrderGroup group{
      .name = "operations/userrisk",
      .ops =
          {
              op("ClaimUserRiskScan+CompleteUserRiskScan", 1,
                 [&](const Database& db, std::mt19937_64& rng) -> Status {
                   // A rescan retires every current case (and stops their actions): now and then.
                   if (rng() % 20) return Ok();
                   // Reached about once in twenty calls, when the remainder is 0. The number gives
                   // both the id and the shift of the window, so scans of different calls do not
                   // ask for the same window.
                   const int n = ++seq;
                   const std::string id = "s-" + std::to_string(n);
                   const UserRiskScanPO proposal = testsupport::UserRiskScanProposal(id, n);
                   ClaimUserRiskScanResult claim;
                   ZELNOR_RETURN_IF_ERROR(ClaimUserRiskScan(db, ctx_, &proposal, &claim));
                   // Another worker may hold the scan, in which case there is nothing to complete.
                   // The start time read from the claimed scan is what the completion below has to
                   // present.
                   if (!claim.Claimed || !claim.Scan) return Ok();
                   // One finding for each of the four users, so each completion publishes a full
                   // new set. The ids combine the scan's number with the user's position: scan 7
                   // gives case-7-0 to case-7-3.
                   std::vector<UserRiskCasePO> found;
                   for (size_t i = 0; i < users.size(); ++i) {
                     found.push_back(testsupport::UserRiskFinding(
                         "case-" + std::to_string(n) + "-" + std::to_string(i), users[i]));
                   }
                   return CompleteUserRiskScan(db, ctx_, id, claim.Scan->StartedAt,
                                               testsupport::InScan(id, std::move(found)), 4, 4);
                 }),
              op("SaveRiskAutoEvaluation", 3,
                 [&](const Database& db, std::mt19937_64&) -> Status {
                   ZELNOR_ASSIGN_OR_RETURN(
                       std::vector<std::string> key,
                       pick(db,
                            "SELECT case_id FROM user_risk_cases WHERE is_current AND status = "
                            "'pending'"));
                   if (key.empty()) return Ok();
                   // Read again by id because the pick returned nothing but the key. The case may
                   // have changed since then, so a missing one simply ends the call.
                   ZELNOR_ASSIGN_OR_RETURN(std::optional<UserRiskCasePO> c,
                                           GetUserRiskCase(db, ctx_, key[0]));
                   if (!c) return Ok();
                   // Read outside the transaction that saves. When a policy change slips in
                   // between, the revision no longer fits and the save returns a conflict, which
                   // the group tolerates.
                   ZELNOR_ASSIGN_OR_RETURN(UserRiskAutomationPolicyPO p,
                                           GetRiskAutomationPolicy(db, ctx_));
                   const std::string n = std::to_string(++seq);
                   UserRiskAutoEvaluationPO e;
                   e.ID = "e-" + n;
                   e.CaseID = c->CaseID;
                   e.ScanID = c->ScanID;
                   e.Revision = p.Revision;
                   e.Mode = "enforce";
                   e.Reason = "score";
                   e.UserIDs = UserRiskIDList({c->UserID});
                   return SaveRiskAutoEvaluation(db, ctx_, *c, e,
                                                 {Queued("act-" + n, c->UserID, *c, p.Revision)});
                 }),
              op("ClaimRiskAccountAction+AuthorizeRiskAccountAction+CommitZelnorRiskBlock", 3,
                 [&](const Database& db, std::mt19937_64&) -> Status {
                   // Runs one action through its whole life on one copy: the claim gives it the
                   // token, the authorisation checks policy and case, the commit blocks the user.
                   // Between the steps no lock is held, so reviews, rescans and policy changes can
                   // stop the action midway.
                   ZELNOR_ASSIGN_OR_RETURN(std::optional<UserRiskAccountActionPO> held,
                                           ClaimRiskAccountAction(db, ctx_, clock_.Now()));
                   if (!held) return Ok();
                   ZELNOR_RETURN_IF_ERROR(AuthorizeRiskAccountAction(db, ctx_, &*held, ""));
                   // Marks the local copy alone, nothing is written here. The commit is thus
                   // handed a running action, as it is in the atomicity row.
                   held->Status = "running";
                   return CommitZelnorRiskBlock(db, ctx_, &*held);
                 }),
              op("ReviewUserRiskCase", 1,
                 [&](const Database& db, std::mt19937_64& rng) -> Status {
                   ZELNOR_ASSIGN_OR_RETURN(
                       std::vector<std::string> key,
                       pick(db,
                            "SELECT case_id FROM user_risk_cases WHERE is_current AND status = "
                            "'pending'"));
                   if (key.empty()) return Ok();
                   // Dismissed or confirmed with equal chance. The case was pending when picked
                   // but may have been decided by another worker meanwhile, which comes back as a
                   // case conflict.
                   return SweepStatus(ReviewUserRiskCase(
                       db, ctx_, key[0], rng() % 2 ? "dismissed" : "confirmed", 7, "load"));
                 }),
              op("CreateRiskAppeal+UnblockZelnorRiskUser", 2,
                 [&](const Database& db, std::mt19937_64& rng) -> Status {
                   ZELNOR_ASSIGN_OR_RETURN(
                       std::vector<std::string> key,
                       pick(db,
                            "SELECT action_id, user_id::text FROM user_risk_account_actions WHERE "
                            "status = 'succeeded' AND unblocked_at IS NULL"));
                   if (key.empty()) return Ok();
                   // The user id was cast to text in the query because pick reads its cells as
                   // text; here it becomes a number again. The first entry of the key is the
                   // action, the second its user.
                   const int64_t user = std::stoll(key[1]);
                   // Half of the calls appeal and the other half lift the block, so the two
                   // writers keep meeting on the same few actions. Picking blocks in force makes
                   // it likely that the call finds something to do.
                   if (rng() % 2) {
                     return SweepStatus(CreateRiskAppeal(db, ctx_, user, key[0], "please"));
                   }
                   return UnblockZelnorRiskUser(db, ctx_, user, 7, key[0], "granted");
                 }),
              op("DeliverRiskBlockNotification", 1,
                 [&](const Database& db, std::mt19937_64&) -> Status {
                   return SweepStatus(DeliverRiskBlockNotification(
                       db, ctx_, [](const Context&, const UserRiskAccountActionPO&) -> Status {
                         return Ok();
                       }));
                 }),
              op("UpdateRiskAutomationPolicy", 1,
                 [&](const Database& db, std::mt19937_64& rng) -> Status {
                   // A new revision stops every queued action: now and then.
                   if (rng() % 20) return Ok();
                   // The revision read here is handed back with the change, so of two workers that
                   // read the same one the later gets a policy conflict. The mode stays enforce:
                   // the change brings a new revision without switching the automation off under
                   // the other operations.
                   ZELNOR_ASSIGN_OR_RETURN(UserRiskAutomationPolicyPO p,
                                           GetRiskAutomationPolicy(db, ctx_));
                   UserRiskAutomationPolicyPO next;
                   next.Mode = "enforce";
                   next.MinimumScore = 95;
                   next.ScanIntervalHours = 1;
                   next.UpdatedBy = 7;
                   next.Reason = "load";
                   return SweepStatus(UpdateRiskAutomationPolicy(db, ctx_, next, p.Revision));
                 }),
          },
      .tolerated =
          [](const Error& e) {
            // The answers a writer gets when another was quicker: a changed policy, a stopped or
            // running action, a decided case, a running scan, a vanished row. A deadlock is not
            // among them and so is not excused. A new error that a lost race can cause has to be
            // added here.
            return e.Is(ErrRiskPolicyConflict) || e.Is(ErrRiskActionStopped) ||
                   e.Is(ErrRiskActionRunning) || e.Is(ErrUserRiskCaseConflict) ||
                   e.Is(ErrUserRiskScanRunning) || e.Is(orm::ErrRecordNotFound);
          },
      .invariants =
          [&](const Context& ctx) {
            // A block in force is a succeeded action without an unblock time; two of them for one
            // user in the scope 'zelnor' mean that two commits passed each other. A query that
            // fails is returned as a problem itself, so it cannot be mistaken for an empty result.
            std::vector<std::string> problems;
            Result<orm::ResultSet> rs = db_.Query(
                ctx,
                "SELECT user_id FROM user_risk_account_actions WHERE status = 'succeeded' AND "
                "unblocked_at IS NULL AND scope = 'zelnor' GROUP BY user_id HAVING count(*) > 1");
            if (!rs) return std::vector<std::string>{rs.error().Text()};
            for (size_t i = 0; i < rs->size(); ++i) {
              problems.push_back("two blocks in force for user " + rs->At(i, 0).text());
            }
            return problems;
          },
  };
  // The forced pairs. What each writer locks, in order:
  //   scan completion:     the current-cases lock, every current case row, the found case rows,
  //                        its scan row
  //   evaluation:          the policy row, the case row, the evaluation and action keys it inserts
  //   authorisation:       the policy row, the case row, its action row
  //   claim, notice:       one action row (SKIP LOCKED)
  //   block commit:        the users row, its action row
  //   unblock:             the users row, its action row, the action's open appeals
  //   appeal:              the action row, its appeal
  //   review:              the case row;  policy change: the policy row
  // Pairs with two or more locks in common: two completions (the current-cases lock and the case
  // rows), two evaluations of a case and an evaluation with an authorisation of the case's action
  // (the policy and the case rows), two authorisations of one case's actions (the same two), the
  // commit of a block with its unblock (the users row and the action), two unblocks of a block
  // (the same two), an appeal with the unblock and with another appeal of the block (the action
  // row and its appeal). Every other pair shares one row (a case, the policy, an action, a users
  // row) or skips the rows another holds: left out.
  int forced = 0;
  // What the forced pairs work on. The sides below hold references or pointers to these variables
  // and read them when they run, and the reset gives them new values. They must therefore stay in
  // place until the sweep at the end has returned.
  int64_t case_user = 0, blocking_user = 0, blocked_user = 0;
  UserRiskCasePO forced_case;
  UserRiskAccountActionPO checking_1, checking_2, running, blocked;
  std::string scan_a, scan_b;
  Time started_a, started_b;
  // An action of the forced case held by a worker in the status, under its own token.
  auto heldAction = [&](const std::string& id, int64_t user, const std::string& status,
                        int64_t revision) {
    // The token is derived from the id, so two held actions never share one, and the lease ends an
    // hour from now by the fixture's clock, so it does not lapse during the pair. The action
    // refers to forced_case, which has to be read before this is called.
    UserRiskAccountActionPO a = Queued(id, user, forced_case, revision);
    a.Scope = "zelnor";
    a.Status = status;
    a.ExecutionToken = "token-" + id;
    a.LeaseUntil = clock_.Now().Add(std::chrono::hours(1));
    InsertAction(a);
    return a;
  };
  // Fresh users, a current case of two of them reviewed automatically with two actions being
  // checked, a running action of a third user, a block in force of a fourth, and two claimed
  // scans.
  auto reset = [&](const Context& ctx) -> Status {
    // Earlier rounds are not removed, so a counter in the names keeps the rows of each round
    // apart. The current policy is read because changes made by the load may have raised the
    // revision, and an action with an older one would be stopped.
    const std::string k = std::to_string(++forced);
    ZELNOR_ASSIGN_OR_RETURN(UserRiskAutomationPolicyPO p, GetRiskAutomationPolicy(risk_, ctx));
    case_user = SeedUser();
    const int64_t second = SeedUser();
    blocking_user = SeedUser();
    blocked_user = SeedUser();
    SeedScan("forced-scan-" + k);
    // Two members in one case, so that two authorisations can each have an action of a different
    // user and still lock the same case row.
    SeedCase("forced-case-" + k, "forced-scan-" + k, {case_user, second});
    if (!db_.Exec(ctx, "UPDATE user_risk_cases SET review_source = 'automatic' WHERE case_id = ?",
                  "forced-case-" + k)) {
      return Errorf("review source");
    }
    // Read back after the update above, so the copy has the automatic source. The actions made
    // next are built from this copy, hence the order.
    forced_case = ReadCase("forced-case-" + k);
    checking_1 = heldAction("forced-1-" + k, case_user, "checking", p.Revision);
    checking_2 = heldAction("forced-2-" + k, second, "checking", p.Revision);
    running = heldAction("forced-run-" + k, blocking_user, "running", p.Revision);
    blocked = heldAction("forced-block-" + k, blocked_user, "running", p.Revision);
    // Of the two running actions this one is committed now and becomes the block that the unblock
    // and appeal sides work on. The other stays running for the commit side.
    ZELNOR_RETURN_IF_ERROR(CommitZelnorRiskBlock(risk_, ctx, &blocked));
    scan_a = "forced-a-" + k;
    scan_b = "forced-b-" + k;
    // Gives each forced scan a window of its own: round 1 uses the shifts 1000002 and 1000003,
    // round 2 uses 1000004 and 1000005. The load counts up from 1, so its windows lie far below
    // these.
    started_a = Claimed(testsupport::UserRiskScanProposal(scan_a, 1000000 + 2 * forced));
    started_b = Claimed(testsupport::UserRiskScanProposal(scan_b, 1000001 + 2 * forced));
    return Seeded();
  };
  // Recognises the statement by which a writer locks a row of the table. The name is searched with
  // its quotation marks, so "users" does not match a longer name that contains it. FOR UPDATE
  // keeps plain reads of the same table from being taken for the lock.
  auto lockOf = [](std::string table) {
    return [table = std::move(table)](std::string_view sql) {
      return sql.find("\"" + table + "\"") != std::string_view::npos &&
             sql.find("FOR UPDATE") != std::string_view::npos;
    };
  };
  using Side = ::zelnor::testsupport::ForcedSide;
  // Describes one half of a forced pair. The predicate tells the sweep which statement takes the
  // side's first lock, the point at which the other side has to come in. If a writer's first
  // locking statement changes, its predicate here must change with it.
  auto side = [](std::string name, std::function<bool(std::string_view)> first_lock,
                 std::function<Status(const Database&, const Context&)> run) {
    return Side{.name = std::move(name),
                .first_lock = std::move(first_lock),
                .run = [run](const Context& ctx, const orm::Session& s) {
                  return run(Database(s, true), ctx);
                }};
  };
  // Takes pointers because the sides are built before the first reset has run: at that time the
  // scan id is still empty and the start time unset. Copies would freeze those values, while the
  // pointers are followed when the side runs.
  auto complete = [&](const std::string* scan, const Time* started) {
    return side(
        "CompleteUserRiskScan",
        [](std::string_view sql) {
          // The completion's first lock is not a row lock but the lock for the current cases, so
          // the statement is recognised by the name of that lock and lockOf would not find it.
          return sql.find("zelnor_user_risk_current_cases") != std::string_view::npos;
        },
        [&, scan, started](const Database& db, const Context& ctx) {
          // Both completions report a finding for the same user, each under a case id made from
          // its scan: forced-a-1-case and forced-b-1-case in round 1. They so compete for the
          // current set without colliding on a key.
          return CompleteUserRiskScan(db, ctx, *scan, *started,
                                      testsupport::InScan(*scan, {testsupport::UserRiskFinding(
                                                                     *scan + "-case", case_user)}),
                                      1, 1);
        });
  };
  const Side evaluate = side(
      "SaveRiskAutoEvaluation", lockOf("user_risk_automation_policy"),
      [&](const Database& db, const Context& ctx) -> Status {
        // Reads the case and the policy anew in each run, so that two evaluations of one case both
        // start from a valid state and meet at the locks. The number taken below gives each its
        // own evaluation id and action id, which is why the same side can stand on both ends of a
        // pair.
        ZELNOR_ASSIGN_OR_RETURN(std::optional<UserRiskCasePO> c,
                                GetUserRiskCase(db, ctx, forced_case.CaseID));
        if (!c) return Errorf("no forced case");
        ZELNOR_ASSIGN_OR_RETURN(UserRiskAutomationPolicyPO p, GetRiskAutomationPolicy(db, ctx));
        const std::string n = std::to_string(++seq);
        UserRiskAutoEvaluationPO e;
        e.ID = "forced-e-" + n;
        e.CaseID = c->CaseID;
        e.ScanID = c->ScanID;
        e.Revision = p.Revision;
        e.Mode = "enforce";
        e.Reason = "score";
        e.UserIDs = UserRiskIDList({c->UserID});
        return SaveRiskAutoEvaluation(db, ctx, *c, e,
                                      {Queued("forced-q-" + n, c->UserID, *c, p.Revision)});
      });
  auto authorize = [&](const UserRiskAccountActionPO* held) {
    return side("AuthorizeRiskAccountAction", lockOf("user_risk_automation_policy"),
                [held](const Database& db, const Context& ctx) {
                  // The authorisation gets a pointer to the action it works on. Each run hands
                  // over its own copy, so the two sides of a pair share no memory and the variable
                  // keeps the state set by the reset.
                  UserRiskAccountActionPO copy = *held;
                  return AuthorizeRiskAccountAction(db, ctx, &copy, "");
                });
  };
  const Side commit =
      side("CommitZelnorRiskBlock", lockOf("users"), [&](const Database& db, const Context& ctx) {
        // Copied when the side runs, not when it is built, so this is the running action of the
        // latest reset.
        UserRiskAccountActionPO copy = running;
        return CommitZelnorRiskBlock(db, ctx, &copy);
      });
  // Two pointers, since it serves two kinds of pair: against the commit it aims at the running
  // action and its user, against another unblock or an appeal at the block that the reset has
  // committed.
  auto unblock = [&](const int64_t* user, const UserRiskAccountActionPO* action) {
    return side("UnblockZelnorRiskUser", lockOf("users"),
                [user, action](const Database& db, const Context& ctx) {
                  return UnblockZelnorRiskUser(db, ctx, *user, 7, action->ActionID, "forced");
                });
  };
  // Begins at the action row, which is the second lock of an unblock; the appeal itself is the
  // third. The pair shows whether the two writers take these last two in the same order.
  const Side appeal = side(
      "CreateRiskAppeal", lockOf("user_risk_account_actions"),
      [&](const Database& db, const Context& ctx) {
        return SweepStatus(CreateRiskAppeal(db, ctx, blocked_user, blocked.ActionID, "please"));
      });
  // One entry for each combination named in the comment above that shares two or more locks; where
  // a writer is paired with itself, both sides have the same target or two of one case. The reset
  // goes with each entry, because a pair uses up its actions and scans. A writer that gains a
  // second shared lock needs an entry here.
  group.forced = {
      {.a = complete(&scan_a, &started_a), .b = complete(&scan_b, &started_b), .reset = reset},
      {.a = evaluate, .b = evaluate, .reset = reset},
      {.a = evaluate, .b = authorize(&checking_1), .reset = reset},
      {.a = authorize(&checking_1), .b = authorize(&checking_2), .reset = reset},
      {.a = commit, .b = unblock(&blocking_user, &running), .reset = reset},
      {.a = unblock(&blocked_user, &blocked),
       .b = unblock(&blocked_user, &blocked),
       .reset = reset},
      {.a = appeal, .b = unblock(&blocked_user, &blocked), .reset = reset},
      {.a = appeal, .b = appeal, .reset = reset},
  };
  ::zelnor::testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
  // How far the load took the lifecycles (blocks committed, blocks lifted): a run on a slow
  // machine may commit none, which is not a lock-order fault, so it is reported, not asserted.
  std::printf("operations/userrisk lock-order load: %lld blocks committed, %lld lifted\n",
              static_cast<long long>(Count(
                  "SELECT count(*) FROM user_risk_account_actions WHERE status = 'succeeded'")),
              static_cast<long long>(Count("SELECT count(*) FROM user_risk_account_actions WHERE "
                                           "unblocked_at IS NOT NULL")));
}

// The caller's texts: an allowlist reason, a review note, an unblock reason, an appeal, a manual
// sanction's reason and a policy change's reason; refused unsent, or stored whole. The case and
// scan lookups by a blank or padded id find nothing.
TEST_F(UserRiskSweepsTest, TextSweep) {
  std::vector<std::string> tables = RiskTables();
  tables.push_back("users");
  // Empties the users table before the seed, as in the atomicity sweep. Rows without a set-up
  // write to tables that need no earlier row.
  auto with = [&](std::function<Status()> seed) {
    return [&, seed](const Context&) -> Status {
      if (Status st = OneUser(); !st) return Fail(st.error());
      return seed();
    };
  };
  // Two kinds of refusal, and each row names the one its operation gives. Taking the wrong one
  // would make a rightly refused text look like an unexpected error.
  auto invalid = [](const Error& e) { return e.Is(ErrUserRiskInvalidText()); };
  // The sanctions answer every bad input with the stopped authorisation, before any statement.
  auto stopped = [](const Error& e) { return e.Is(ErrRiskActionStopped); };
  using Text = Result<std::optional<std::string>>;
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "UpsertUserRiskAllowlist",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // All fields but the reason are fixed and valid, so a refusal can be due to the text
            // alone. The answer is the reason of the row that the call returns, to be compared
            // with what was sent.
            UserRiskEntityAllowlistPO e;
            e.AllowlistID = "a1";
            e.EntityType = "ip";
            e.EntityValue = "10.0.0.1";
            e.Reason = text;
            e.CreatedByUserID = 7;
            ZELNOR_ASSIGN_OR_RETURN(UserRiskEntityAllowlistPO stored,
                                    UpsertUserRiskAllowlist(risk_, ctx, &e));
            return std::optional<std::string>(stored.Reason);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateUserRiskDecision",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            UserRiskDecisionPO d;
            d.DecisionID = "d1";
            d.RequestID = "r1";
            d.UserID = 7;
            d.Action = "signup";
            d.Decision = "observe";
            // The text under test is the rule version here. The call returns no more than a
            // status, so the stored value is read back with a query, by the fixed id d1.
            d.RuleVersion = text;
            d.ReasonCodes = UserRiskCodeList{"ip"};
            ZELNOR_RETURN_IF_ERROR(CreateUserRiskDecision(risk_, ctx, &d));
            std::string got;
            ZELNOR_RETURN_IF_ERROR(db_.ScanRow(
                ctx, &got,
                "SELECT rule_version FROM user_risk_decisions WHERE decision_id = 'd1'"));
            return std::optional<std::string>(got);
          },
          .invalid = invalid,
      },
      {
          .operation = "ReviewUserRiskCase",
          .tables = tables,
          .setup = with([&]() -> Status {
            SeedScan("scan-1");
            SeedCase("case-1", "scan-1", {SeedUser()});
            return Seeded();
          }),
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            ZELNOR_ASSIGN_OR_RETURN(
                std::optional<UserRiskCasePO> c,
                ReviewUserRiskCase(risk_, ctx, "case-1", std::string(kUserRiskCaseDismissed), 7,
                                   text));
            // A missing case is made an error, so that it is not confused with a text that was
            // stored or refused.
            if (!c) return Fail(Errorf("no case reviewed"));
            return std::optional<std::string>(c->ReviewNote);
          },
          .invalid = invalid,
      },
      {
          .operation = "UnblockZelnorRiskUser",
          .tables = tables,
          .setup = with([&]() { return Blocked("a-1"); }),
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The block is made by the set-up, and lifting it uses it up, so each text needs a
            // fresh one. The reason is read from the action's row, since the call gives back a
            // status alone.
            ZELNOR_RETURN_IF_ERROR(UnblockZelnorRiskUser(risk_, ctx, user_, 7, "a-1", text));
            return std::optional<std::string>(ReadAction("a-1").UnblockReason);
          },
          .invalid = stopped,
      },
      {
          .operation = "CreateRiskAppeal",
          .tables = tables,
          .setup = with([&]() { return Blocked("a-1"); }),
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            ZELNOR_ASSIGN_OR_RETURN(UserRiskAppealPO a,
                                    CreateRiskAppeal(risk_, ctx, user_, "a-1", text));
            return std::optional<std::string>(a.Message);
          },
          .invalid = stopped,
      },
      {
          .operation = "ReserveManualRiskAccountAction",
          .tables = tables,
          .setup = with([&]() -> Status {
            user_ = SeedUser();
            return Seeded();
          }),
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The id of the new action is known only from the reservation. With it the row is read
            // again, so the comparison is made with the stored reason and not with the copy in
            // memory.
            ZELNOR_ASSIGN_OR_RETURN(RiskReservation r,
                                    ReserveManualRiskAccountAction(risk_, ctx, user_, 7, text));
            return std::optional<std::string>(ReadAction(r.Action.ActionID).Reason);
          },
          .invalid = stopped,
      },
      {
          .operation = "UpdateRiskAutomationPolicy",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            UserRiskAutomationPolicyPO next;
            next.Mode = "observe";
            next.MinimumScore = 95;
            next.ScanIntervalHours = 1;
            next.UpdatedBy = 7;
            next.Reason = text;
            // Revision 0 is accepted only as long as no policy is stored, so the tables must be
            // empty before each text. The policy is then read back for its reason.
            ZELNOR_RETURN_IF_ERROR(SweepStatus(UpdateRiskAutomationPolicy(risk_, ctx, next, 0)));
            ZELNOR_ASSIGN_OR_RETURN(UserRiskAutomationPolicyPO p,
                                    GetRiskAutomationPolicy(risk_, ctx));
            return std::optional<std::string>(p.Reason);
          },
          .invalid = invalid,
      },
  };
  // Each seed returns the id of a row that exists, and each call says whether an id finds one. The
  // real id shows that the lookup works at all; without it, finding nothing for a blank or padded
  // id would prove little.
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetUserRiskCase",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // Builds the wrapper and calls it at once with a seed that does nothing, simply to
            // empty the users table before SeedUser. The scan lookup below seeds no user and does
            // without.
            ZELNOR_RETURN_IF_ERROR(with([] { return Ok(); })(ctx));
            SeedScan("scan-1");
            SeedCase("case-1", "scan-1", {SeedUser()});
            ZELNOR_RETURN_IF_ERROR(Seeded());
            return std::string("case-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(std::optional<UserRiskCasePO> c,
                                    GetUserRiskCase(risk_, ctx, id));
            return c.has_value();
          },
      },
      {
          .operation = "GetUserRiskScan",
          .tables = tables,
          .seed = [&](const Context&) -> Result<std::string> {
            SeedScan("scan-1");
            ZELNOR_RETURN_IF_ERROR(Seeded());
            return std::string("scan-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(std::optional<UserRiskScanPO> s,
                                    GetUserRiskScan(risk_, ctx, id));
            return s.has_value();
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("operations/userrisk", texts, blanks);
}

// The account-action claim at 10^5 actions, the shape that hurts it: all but ten finished, the ten
// claimable queued the newest; and again with 10^5 queued of equal age (a claim takes the first).
TEST_F(UserRiskSweepsTest, PlanSweep) {
  // Takes an SQL expression over the row number i and puts it into the statement twice: as the
  // status and inside the condition for the active key. Queued rows thus get a key of their own
  // and the others NULL, in line with the unique index on that column.
  auto seed = [&](const std::string& status_of) {
    return [&, status_of](const Context& ctx) -> Status {
      // The ids are padded to six digits (a000001 to a100000), so their text order is the order of
      // the numbers. The creation time grows by a microsecond per row, which puts the last one 0.1
      // seconds after the fixture's time.
      return SweepStatus(db_.Exec(
          ctx,
          "INSERT INTO user_risk_account_actions (scope, action_id, user_id, active_key, case_id, "
          "scan_id, revision, source, status, reason, execution_token, created_at, updated_at) "
          "SELECT 'zelnor', 'a' || lpad(i::text, 6, '0'), i, CASE WHEN " +
              status_of + " = 'queued' THEN 'zelnor:user:' || i END, 'c', 's', 1, 'automatic', " +
              status_of +
              ", 'r', '', ?::timestamptz + i * interval '1 microsecond', ? FROM "
              "generate_series(1, 100000) AS i",
          clock_.Now(), clock_.Now()));
    };
  };
  auto claim = [&](const Context& ctx, const orm::Session& s) -> Status {
    // Claims at one minute past the fixture's time, later than the newest row's creation time of
    // 0.1 seconds past it. An empty claim is an error, because a plan that finds no row says
    // little about the cost of finding one.
    Result<std::optional<UserRiskAccountActionPO>> got =
        ClaimRiskAccountAction(Database(s, true), ctx, clock_.Now().Add(minutes(1)));
    if (!got) return Fail(got.error());
    return got->has_value() ? Ok() : Status(Errorf("nothing claimed"));
  };
  // The recovery over 10^5 actions, all but twenty finished: ten lapsed manual preflights and ten
  // lapsed executions.
  auto lapsed = [&](const Context& ctx) -> Status {
    // Rows 1 to 99980 are finished, 99981 to 99990 are automatic and running, 99991 to 100000 are
    // manual and being checked. Each row has a lease that ended a minute ago and a token, the
    // finished ones too, so the lease alone picks out nothing and the status has to narrow the
    // search.
    return SweepStatus(db_.Exec(
        ctx,
        "INSERT INTO user_risk_account_actions (scope, action_id, user_id, active_key, case_id, "
        "scan_id, revision, source, status, reason, execution_token, lease_until, created_at, "
        "updated_at) SELECT 'zelnor', 'a' || lpad(i::text, 6, '0'), i, CASE WHEN i > 99980 THEN "
        "'zelnor:user:' || i END, 'c', 's', 1, CASE WHEN i > 99990 THEN 'manual' ELSE 'automatic' "
        "END, CASE WHEN i > 99990 THEN 'checking' WHEN i > 99980 THEN 'running' ELSE 'succeeded' "
        "END, 'r', 't', ?::timestamptz - interval '1 minute', ?, ? FROM "
        "generate_series(1, 100000) AS i",
        clock_.Now(), clock_.Now(), clock_.Now()));
  };
  // 10^5 cases of one succeeded scan created at one time, a fifth awaiting an evaluation (pending,
  // or confirmed automatically), the rest reviewed by hand, each evaluated under the revision
  // `revision` (an expression of g: 0 is an earlier one, 1 the current one): the first 100
  // candidates under the current revision.
  auto candidates = [&](const std::string& revision) {
    return ::zelnor::testsupport::PlanRow{
        .operation = "ListRiskAutomationCandidates",
        .tables = {"user_risk_cases", "user_risk_scans", "user_risk_auto_evaluations"},
        .seed = [&, revision](const Context& ctx) -> Status {
          // The scan goes in first, because the cases refer to it by a foreign key.
          if (Status st = SweepStatus(db_.Exec(
                  ctx,
                  "INSERT INTO user_risk_scans (scan_id, window_start, window_end, rule_version, "
                  "status, started_at) VALUES ('s', '2024-01-01', '2024-01-02', 'v', "
                  "'succeeded', '2024-01-01')"));
              !st) {
            return Fail(st.error());
          }
          // The last digit of g decides: 0 is pending and 1 confirmed automatically, 10,000 rows
          // each and together the fifth that awaits an evaluation. Of the rest the even ones are
          // dismissed and the odd ones confirmed, both by hand. The creation time is the same
          // throughout, so it cannot narrow the search.
          Status st = SweepStatus(db_.Exec(
              ctx,
              "INSERT INTO user_risk_cases (case_id, scan_id, user_id, subject_type, rule_id, "
              "rule_version, severity, status, review_source, reason_codes, metrics, "
              "created_at, updated_at) SELECT 'c' || lpad(g::text, 6, '0'), 's', g, 'user', "
              "'r', 'v', 'high', CASE WHEN g % 10 = 0 THEN 'pending' WHEN g % 10 = 1 THEN "
              "'confirmed' WHEN g % 2 = 0 THEN 'dismissed' ELSE 'confirmed' END, CASE WHEN g % "
              "10 = 1 THEN 'automatic' ELSE 'manual' END, '[]', '{}', ?, ? FROM "
              "generate_series(1, 100000) g",
              clock_.Now(), clock_.Now()));
          if (!st) return Fail(st.error());
          // One evaluation for each case, with the expression for the revision put in as text.
          // With "0" no case has been evaluated under revision 1; with the second expression the
          // 20,000 candidates have not, but the other 80,000 have.
          return SweepStatus(db_.Exec(
              ctx,
              "INSERT INTO user_risk_auto_evaluations (id, case_id, scan_id, revision, mode, "
              "reason, user_ids, created_at) SELECT 'e' || g, 'c' || lpad(g::text, 6, '0'), "
              "'s', " +
                  revision + ", 'observe', 'score', '[]', ? FROM generate_series(1, 100000) g",
              clock_.Now()));
        },
        .run = [&](const Context& ctx, const orm::Session& s) -> Status {
          Result<std::vector<UserRiskCasePO>> got =
              ListRiskAutomationCandidates(Database(s, true), ctx, 1, 100);
          if (!got) return Fail(got.error());
          // Both seeds have 20,000 candidates, far more than the limit, so anything but a full
          // hundred means that the query picked the wrong rows.
          return got->size() == 100 ? Ok() : Status(Errorf("%d candidates", got->size()));
        },
        .small_tables = {"user_risk_scans"},
    };
  };
  const std::vector<::zelnor::testsupport::PlanRow> rows = {
      candidates("0"),
      candidates("CASE WHEN g % 10 < 2 THEN 0 ELSE 1 END"),
      {
          // 10^5 cases, every hundredth dismissed: a page of 200 after a case id.
          .operation = "ListDismissedRiskCasesPage",
          .tables = {"user_risk_cases", "user_risk_scans"},
          .seed = [&](const Context& ctx) -> Status {
            // The scan comes first for the sake of the foreign key. Of the cases, every hundredth
            // is dismissed, which makes 1,000 among 10^5.
            if (Status st = SweepStatus(db_.Exec(
                    ctx,
                    "INSERT INTO user_risk_scans (scan_id, window_start, window_end, rule_version, "
                    "status, started_at) VALUES ('s', '2024-01-01', '2024-01-02', 'v', "
                    "'succeeded', "
                    "'2024-01-01')"));
                !st) {
              return Fail(st.error());
            }
            return SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO user_risk_cases (case_id, scan_id, user_id, subject_type, rule_id, "
                "rule_version, severity, status, reason_codes, metrics, created_at, updated_at) "
                "SELECT 'c' || lpad(g::text, 6, '0'), 's', g, 'user', 'r', 'v', 'high', CASE WHEN "
                "g % 100 = 0 THEN 'dismissed' ELSE 'pending' END, '[]', '{}', ?, ? FROM "
                "generate_series(1, 100000) g",
                clock_.Now(), clock_.Now()));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Starts in the middle of the table: the dismissed cases after c050000 begin at
            // c050100, and 200 of them reach c070000. With 500 left from there on the page is
            // full, and the rows before the cursor should not have to be read.
            return SweepStatus(ListDismissedRiskCasesPage(Database(s, true), ctx, "c050000", 200));
          },
          .limit = 200,
      },
      {
          // 10^5 succeeded scans of other windows: the claim of a new window inserts and reads
          // its row back by id.
          .operation = "ClaimUserRiskScan",
          .tables = {"user_risk_cases", "user_risk_scans"},
          .seed = [&](const Context& ctx) -> Status {
            // Windows of one hour, each starting an hour after the one before: g = 1 covers 01:00
            // to 02:00 on the first day. As the windows all differ, the rows do not collide on the
            // unique index over window and rule version.
            return SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO user_risk_scans (scan_id, window_start, window_end, rule_version, "
                "status, started_at) SELECT 's' || lpad(g::text, 6, '0'), "
                "'2020-01-01'::timestamptz "
                "+ g * interval '1 hour', '2020-01-01'::timestamptz + (g + 1) * interval '1 hour', "
                "'user_risk_mvp_v11', 'succeeded', ? FROM generate_series(1, 100000) g",
                clock_.Now()));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The second argument shifts the window by 24 * 365 = 8760 steps. The claim's own
            // answer is passed on as it is; whether the scan was claimed is not asked, since the
            // plan is what counts here.
            const UserRiskScanPO proposal = testsupport::UserRiskScanProposal("new-scan", 24 * 365);
            ClaimUserRiskScanResult claim;
            return ClaimUserRiskScan(Database(s, true), ctx, &proposal, &claim);
          },
          .limit = 1,
      },
      {
          .operation = "RecoverRiskAccountActions",
          .tables = {"user_risk_account_actions"},
          .seed = lapsed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return RecoverRiskAccountActions(Database(s, true), ctx, clock_.Now());
          },
          .limit = 10,
      },
      {
          .operation = "ClaimRiskAccountAction",
          .tables = {"user_risk_account_actions"},
          .seed = seed("CASE WHEN i > 99990 THEN 'queued' ELSE 'succeeded' END"),
          .run = claim,
          .limit = 1,
      },
      {
          .operation = "ClaimRiskAccountAction",
          .tables = {"user_risk_account_actions"},
          .seed = seed("'queued'"),
          .run = claim,
          .limit = 1,
      },
  };
  ::zelnor::testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("operations/userrisk", rows);
}

// The back office's paged lists over 1,000 rows of equal sort keys, in pages of 20, 1 and 100 (the
// largest page the lists give).
TEST_F(UserRiskSweepsTest, PagingSweep) {
  namespace zts = ::zelnor::testsupport;
  // One time for all the rows, which leaves their sort keys equal. Only a further, unique sort
  // column then fixes the order; without it a row could appear on two pages or on none.
  const Time at = clock_.Now();
  // The statement passed in needs exactly three placeholders in this order: two times and then the
  // number of rows. The count is widened to 64 bits before it is bound.
  auto insert = [&](const std::string& sql) {
    return [&, sql](const Context& ctx, int n) -> Status {
      return SweepStatus(db_.Exec(ctx, sql, at, at, int64_t{n}));
    };
  };
  // Turns a list function that takes an offset and a limit into the page function the sweep calls.
  // The inner lambda fixes the signature, so the lists below can be given as plain lambdas.
  auto offsetPage = [](auto list) {
    return zts::PageByOffset(
        [list](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
          return list(ctx, offset, limit);
        });
  };
  const std::vector<int> sizes = {20, 1, 100};
  const std::vector<zts::PageRow> rows = {
      {
          .operation = "ListRiskAccountActions",
          .tables = {"user_risk_account_actions"},
          .seed = insert(
              "INSERT INTO user_risk_account_actions (scope, action_id, user_id, source, status, "
              "reason, created_at, updated_at) SELECT 'zelnor', 'a' || lpad(g::text, 6, '0'), g, "
              "'manual', 'skipped', 'r', ?, ? FROM generate_series(1, ?) g"),
          .page = offsetPage([&](const Context& ctx, int offset,
                                 int limit) -> Result<std::vector<std::string>> {
            // The list returns whole records, but the sweep compares ids, so these are taken out
            // in the order of the page. Sorting them here would hide the very fault the sweep
            // looks for.
            ZELNOR_ASSIGN_OR_RETURN(auto page, ListRiskAccountActions(risk_, ctx, offset, limit));
            std::vector<std::string> out;
            for (const auto& a : page.Items) out.push_back(a.ActionID);
            return out;
          }),
          .page_sizes = sizes,
      },
      {
          // One user's blocks in force, all created at one time.
          .operation = "ListRiskSanctions",
          .tables = {"user_risk_appeals", "user_risk_account_actions"},
          .seed = insert(
              "INSERT INTO user_risk_account_actions (scope, action_id, user_id, source, status, "
              "reason, created_at, updated_at) SELECT 'zelnor', 'a' || lpad(g::text, 6, '0'), 7, "
              "'manual', 'succeeded', 'r', ?, ? FROM generate_series(1, ?) g"),
          .page = offsetPage([&](const Context& ctx, int offset,
                                 int limit) -> Result<std::vector<std::string>> {
            // The filter "blocked" has to match the seeded rows, which are succeeded and have no
            // unblock time. They belong to user 7 throughout and carry no active key, so a
            // thousand blocks of one user do not collide.
            ZELNOR_ASSIGN_OR_RETURN(
                auto page, ListRiskSanctions(risk_, ctx, 7, "zelnor", "blocked", offset, limit));
            std::vector<std::string> out;
            for (const auto& x : page.Items) out.push_back(x.Action.ActionID);
            return out;
          }),
          .page_sizes = sizes,
      },
      {
          .operation = "ListUserRiskScans",
          .tables = {"user_risk_cases", "user_risk_scans"},
          .seed = insert(
              "INSERT INTO user_risk_scans (scan_id, window_start, window_end, rule_version, "
              "status, started_at, created_at) SELECT 's' || lpad(g::text, 6, '0'), "
              "'2024-01-01'::timestamptz + g * interval '1 hour', '2024-01-01'::timestamptz + g * "
              "interval '1 hour' + interval '1 hour', 'v', 'failed', ?, ? FROM "
              "generate_series(1, ?) g"),
          .page = offsetPage(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                // The windows of the seeded scans differ by an hour each, because the unique index
                // does not admit two alike. The start and creation times are equal, so the page
                // order still rests on the tiebreaker.
                ZELNOR_ASSIGN_OR_RETURN(auto page, ListUserRiskScans(risk_, ctx, offset, limit));
                std::vector<std::string> out;
                for (const auto& x : page.Items) out.push_back(x.ScanID);
                return out;
              }),
          .page_sizes = sizes,
      },
      {
          .operation = "ListUserRiskScanTasks",
          .tables = {"user_risk_scan_tasks"},
          .seed = insert(
              "INSERT INTO user_risk_scan_tasks (task_id, idempotency_key, request_hash, mode, "
              "window_start, window_end, rule_version, status, execution_token, created_at, "
              "updated_at) SELECT 't' || lpad(g::text, 6, '0'), 'k' || g, 'h', 'full', "
              "'2024-01-01', '2024-01-02', 'v', 'failed', '', ?, ? FROM generate_series(1, ?) g"),
          .page = offsetPage([&](const Context& ctx, int offset,
                                 int limit) -> Result<std::vector<std::string>> {
            // The seeded tasks have failed and leave the active key NULL, so a thousand can stand
            // side by side even with the same window. Only the idempotency keys have to differ.
            ZELNOR_ASSIGN_OR_RETURN(auto page, ListUserRiskScanTasks(risk_, ctx, offset, limit));
            std::vector<std::string> out;
            for (const auto& x : page.Items) out.push_back(x.TaskID);
            return out;
          }),
          .page_sizes = sizes,
      },
      {
          .operation = "ListRiskAutoEvaluations",
          .tables = {"user_risk_auto_evaluations"},
          .seed = [&](const Context& ctx, int n) -> Status {
            // Written out instead of using insert, because evaluations have a creation time and no
            // update time: the statement has two placeholders where insert binds three values.
            return SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO user_risk_auto_evaluations (id, case_id, scan_id, revision, mode, "
                "reason, user_ids, created_at) SELECT 'e' || lpad(g::text, 6, '0'), 'c' || g, "
                "'s', 1, 'observe', 'r', '[]', ? FROM generate_series(1, ?) g",
                at, int64_t{n}));
          },
          .page = offsetPage([&](const Context& ctx, int offset,
                                 int limit) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(auto page, ListRiskAutoEvaluations(risk_, ctx, offset, limit));
            std::vector<std::string> out;
            for (const auto& x : page.Items) out.push_back(x.ID);
            return out;
          }),
          .page_sizes = sizes,
      },
      {
          .operation = "ListUserRiskAllowlist",
          .tables = {"user_risk_entity_allowlist"},
          .seed = insert(
              "INSERT INTO user_risk_entity_allowlist (allowlist_id, entity_type, entity_value, "
              "reason, created_by_user_id, created_at, updated_at) SELECT 'w' || lpad(g::text, 6, "
              "'0'), "
              "'ip', 'v' || g, 'r', 7, ?, ? FROM generate_series(1, ?) g"),
          .page = offsetPage([&](const Context& ctx, int offset,
                                 int limit) -> Result<std::vector<std::string>> {
            // The entries share the kind "ip" and differ in value, so that each is an entry of its
            // own. No expiry is given in the seed.
            ZELNOR_ASSIGN_OR_RETURN(auto page, ListUserRiskAllowlist(risk_, ctx, offset, limit));
            std::vector<std::string> out;
            for (const auto& x : page.Items) out.push_back(x.AllowlistID);
            return out;
          }),
          .page_sizes = sizes,
      },
  };
  // Kept apart because this list continues after an id and not at an offset, so its page function
  // receives the cursor directly. Its largest page is 200 instead of 100.
  const std::vector<zts::PageRow> more = {{
      .operation = "ListDismissedRiskCasesPage",
      .tables = {"user_risk_cases", "user_risk_scans"},
      .seed = [&](const Context& ctx, int n) -> Status {
        if (Status st = SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO user_risk_scans (scan_id, window_start, window_end, rule_version, "
                "status, started_at) VALUES ('s', '2024-01-01', '2024-01-02', 'v', 'succeeded', "
                "'2024-01-01')"));
            !st) {
          return Fail(st.error());
        }
        return SweepStatus(db_.Exec(
            ctx,
            "INSERT INTO user_risk_cases (case_id, scan_id, user_id, subject_type, rule_id, "
            "rule_version, severity, status, reason_codes, metrics, created_at, updated_at) "
            "SELECT 'c' || lpad(g::text, 6, '0'), 's', g, 'user', 'r', 'v', 'high', 'dismissed', "
            "'[]', '{}', ?, ? FROM generate_series(1, ?) g",
            at, at, int64_t{n}));
      },
      .page = [&](const Context& ctx, const std::string& cursor,
                  int size) -> Result<zts::SweepPage> {
        ZELNOR_ASSIGN_OR_RETURN(auto cases, ListDismissedRiskCasesPage(risk_, ctx, cursor, size));
        zts::SweepPage page;
        for (const auto& c : cases) page.ids.push_back(c.CaseID);
        // A full page may have a successor, so its last id becomes the next cursor; a shorter one
        // leaves the cursor empty and ends the walk. With 1,000 rows and pages of 200 the fifth
        // page is still full, and a sixth, empty one ends it.
        if (static_cast<int>(page.ids.size()) == size) page.next = page.ids.back();
        return page;
      },
      .page_sizes = {20, 1, 200},
  }};
  std::vector<zts::PageRow> all = rows;
  all.insert(all.end(), more.begin(), more.end());
  zts::PagingSweep(db_).Expect("operations/userrisk", all);
}

// The protection lookup by many users and by many allowlist values (of one kind).
TEST_F(UserRiskSweepsTest, IdListSweep) {
  namespace zts = ::zelnor::testsupport;
  const std::vector<zts::IdListRow> rows = {
      {
          // Users covered by dismissed cases, as principal or as a member.
          .operation = "GetRiskProtectionForUsers",
          .numeric = true,
          .tables = {"user_risk_cases", "user_risk_scans"},
          .seed = [&](const Context&) -> Result<std::vector<std::string>> {
            // User 101 is covered as the principal of a case, 102 to 104 through a farm's case,
            // where 103 and 104 are covered as members. User 105 has a pending case and is missing
            // from the returned ids: finding it would mean that undecided cases protect too.
            SeedScan("scan-ids");
            SeedCase("case-principal", "scan-ids", {101}, true, "dismissed");
            SeedCase("case-farm", "scan-ids", {102, 103, 104}, true, "dismissed");
            SeedCase("case-pending", "scan-ids", {105}, true, "pending");
            ZELNOR_RETURN_IF_ERROR(Seeded());
            return std::vector<std::string>{"101", "102", "103", "104"};
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // The sweep deals in text, so the ids are turned into numbers for the call and back
            // into text for the answer.
            std::vector<int64_t> users;
            users.reserve(ids.size());
            for (const std::string& id : ids) users.push_back(std::stoll(id));
            ZELNOR_ASSIGN_OR_RETURN(RiskProtection p,
                                    GetRiskProtectionForUsers(risk_, ctx, users, {}, clock_.Now()));
            std::vector<std::string> out;
            // The map may also hold users with the value false, so an entry counts only when its
            // value is true. As a map has one entry per key, a user repeated in the list comes
            // back once.
            for (const auto& [user, covered] : p.Dismissed) {
              if (covered) out.push_back(std::to_string(user));
            }
            return out;
          },
      },
      {
          // Allowlist entries by value: each entry once, whatever the repeats among the values.
          .operation = "GetRiskProtectionForUsers",
          .tables = {"user_risk_entity_allowlist"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            // The entries are created through the ORM, and their values, dev-1 to dev-5, serve as
            // the ids of this row. The allowlist ids are different texts, so a lookup by the wrong
            // column would find nothing.
            std::vector<std::string> values;
            for (int i = 1; i <= 5; ++i) {
              UserRiskEntityAllowlistPO e;
              e.AllowlistID = "allow-" + std::to_string(i);
              e.EntityType = "device";
              e.EntityValue = "dev-" + std::to_string(i);
              e.Reason = "known";
              e.CreatedByUserID = 1;
              if (Status st = db_.Create(ctx, &e); !st) return Fail(st.error());
              values.push_back(e.EntityValue);
            }
            return values;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // The call wants users as well, so one is given; the answer is taken from the
            // allowlist entries alone. The values arrive as one list under the kind "device".
            const std::vector<int64_t> users{1};
            const std::map<UserRiskAllowlistEntityType, std::vector<std::string>> entities{
                {"device", std::vector<std::string>(ids.begin(), ids.end())}};
            ZELNOR_ASSIGN_OR_RETURN(
                RiskProtection p,
                GetRiskProtectionForUsers(risk_, ctx, users, entities, clock_.Now()));
            std::vector<std::string> out;
            // Collected as they come, without removing doubles, so an entry returned twice for a
            // repeated value would show in the comparison.
            for (const UserRiskEntityAllowlistPO& e : p.Entries) out.push_back(e.EntityValue);
            return out;
          },
      },
  };
  zts::IdListSweep(db_).Expect("operations/userrisk", rows);
}

// The scan task queue's writers that send more than one statement (a first submission sends one):
// the scheduler's submission, the start, the
// fail, cancel and stop of a task, the reconciliation of a closed run, and the task scan's claim
// and completion.
class UserRiskTaskSweepsTest : public testsupport::UserRiskTest {
 protected:
  // A full scan of one day: 1704067200 is midnight UTC on 2024-01-01, and the window ends 24 hours
  // later. The idempotency key is made from the id, so a second proposal with the same id is the
  // same request and one with another id is a new one.
  static UserRiskScanTaskPO Proposal(const std::string& id) {
    UserRiskScanTaskPO t;
    t.TaskID = id;
    t.IdempotencyKey = "key-" + id;
    t.RequestHash = "h1";
    t.Mode = "full";
    t.WindowStart = Time::FromUnix(1704067200, 0);
    t.WindowEnd = t.WindowStart.Add(std::chrono::hours(24));
    t.RuleVersion = "user_risk_mvp_v11";
    t.RequestedBy = 7;
    return t;
  }
  Status Submit(const std::string& id) {
    const UserRiskScanTaskPO p = Proposal(id);
    SubmitUserRiskScanTaskResult out;
    return SubmitUserRiskScanTask(risk_, ctx_, &p, &out);
  }
  // Submits the task and starts it under the token "tok" with a lease of ten minutes. The calls
  // that act as the worker have to present the same token afterwards.
  Status Start(const std::string& id) {
    if (Status st = Submit(id); !st) return Fail(st.error());
    std::optional<UserRiskScanTaskPO> task;
    return StartUserRiskScanTask(risk_, ctx_, id, "tok", minutes(10), &task);
  }
  // The scan that belongs to a task: t-1 gives scan-t-1, with the window taken from the task's
  // proposal. Window and rule version must stay equal to those of the proposal, so a change there
  // has to be made here too.
  static UserRiskScanPO ScanOf(const std::string& taskID) {
    UserRiskScanPO p;
    p.ScanID = "scan-" + taskID;
    p.TaskID = taskID;
    p.WindowStart = Proposal(taskID).WindowStart;
    p.WindowEnd = Proposal(taskID).WindowEnd;
    p.RuleVersion = "user_risk_mvp_v11";
    return p;
  }
  // The started task with its claimed scan; the claim time.
  Status Scanning(const std::string& id) {
    // Builds on Start, then claims the scan under the same token. An empty claim counts as a
    // failed set-up. The start time of the scan is kept, because the completion has to present it.
    if (Status st = Start(id); !st) return Fail(st.error());
    const UserRiskScanPO p = ScanOf(id);
    Result<std::optional<UserRiskScanPO>> scan = ClaimUserRiskTaskScan(risk_, ctx_, id, "tok", &p);
    if (!scan) return Fail(scan.error());
    if (!scan->has_value()) return Errorf("no scan claimed");
    claimed_at_ = (**scan).StartedAt;
    return Ok();
  }
  Time claimed_at_;
};

TEST_F(UserRiskTaskSweepsTest, AtomicitySweep) {
  const std::vector<std::string>& tables = RiskTables();
  // The fields that depend on the clock. The task and scan ids are chosen by the test, so they
  // stay in the comparison and a row written under a wrong id is noticed.
  const std::vector<std::string> times = {"created_at",  "updated_at",       "started_at",
                                          "finished_at", "lease_expires_at", "dispatched_at"};
  const std::vector<SweepRow> rows = {
      {
          .operation = "SubmitConfiguredUserRiskScanTask",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // Stores a policy with scans switched on, since the scheduler's submission reads the
            // stored settings. No policy exists before, hence the revision 0 in the update.
            UserRiskAutomationPolicyPO next;
            next.Mode = "observe";
            next.MinimumScore = 95;
            next.ScanEnabled = true;
            next.ScanIntervalHours = 1;
            next.UpdatedBy = 7;
            next.Reason = "test";
            return SweepStatus(UpdateRiskAutomationPolicy(risk_, ctx, next, 0));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SubmitConfiguredUserRiskScanTask(Database(s, true), ctx, 1, Proposal("t-1"));
          },
          .volatile_columns = {"id", "created_at", "updated_at"},
      },
      {
          .operation = "StartUserRiskScanTask",
          .tables = tables,
          .setup = [&](const Context&) { return Submit("t-1"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            std::optional<UserRiskScanTaskPO> task;
            return StartUserRiskScanTask(Database(s, true), ctx, "t-1", "tok", minutes(10), &task);
          },
          .volatile_columns = times,
      },
      {
          .operation = "FailUserRiskScanTask",
          .tables = tables,
          .setup = [&](const Context&) { return Scanning("t-1"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The set-up leaves a started task with a claimed scan, so ending the task concerns
            // rows in two tables. The cancellation and the reconciliation below start from the
            // same state. The token must be the one the task was started with.
            return FailUserRiskScanTask(Database(s, true), ctx, "t-1", "tok", "broken");
          },
          .volatile_columns = times,
      },
      {
          .operation = "CancelUserRiskScanTask",
          .tables = tables,
          .setup = [&](const Context&) { return Scanning("t-1"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return CancelUserRiskScanTask(Database(s, true), ctx, "t-1", "tok");
          },
          .volatile_columns = times,
      },
      {
          .operation = "RequestCancelUserRiskScanTask",
          .tables = tables,
          .setup = [&](const Context&) { return Submit("t-1"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Asked for from outside the worker, so no token is passed. The task has been
            // submitted but not started, which is the state in which it can be stopped without a
            // worker taking part.
            return SweepStatus(RequestCancelUserRiskScanTask(Database(s, true), ctx, "t-1"));
          },
          .volatile_columns = times,
      },
      {
          .operation = "ReconcileClosedUserRiskScanTask",
          .tables = tables,
          .setup = [&](const Context&) { return Scanning("t-1"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Takes no token either: the run has ended, and whoever settles the task is not the
            // worker that held it.
            return ReconcileClosedUserRiskScanTask(Database(s, true), ctx, "t-1", "run ended");
          },
          .volatile_columns = times,
      },
      {
          .operation = "ClaimUserRiskTaskScan",
          .tables = tables,
          .setup = [&](const Context&) { return Start("t-1"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Here the task is started but has no scan yet; the claim is the step under test, so
            // it is left out of the set-up. An empty answer is an error, as nothing would have
            // been written.
            const UserRiskScanPO p = ScanOf("t-1");
            Result<std::optional<UserRiskScanPO>> scan =
                ClaimUserRiskTaskScan(Database(s, true), ctx, "t-1", "tok", &p);
            if (!scan) return Fail(scan.error());
            return scan->has_value() ? Ok() : Status(Errorf("no scan claimed"));
          },
          .volatile_columns = times,
      },
      {
          .operation = "CompleteUserRiskTaskScan",
          .tables = tables,
          .setup = [&](const Context&) { return Scanning("t-1"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            std::vector<UserRiskCasePO> found =
                testsupport::InScan("scan-t-1", {testsupport::UserRiskFinding("case-1", 1),
                                                 testsupport::UserRiskFinding("case-2", 2)});
            // The completion takes pointers to the cases. They point into found, which therefore
            // must not grow after this line and has to live until the call returns.
            std::vector<UserRiskCasePO*> cases = {&found[0], &found[1]};
            return CompleteUserRiskTaskScan(Database(s, true), ctx, "t-1", "tok", "scan-t-1",
                                            claimed_at_, cases, 2, 1, true, UserRiskJSONMap{});
          },
          // The new case rows take fresh ids.
          .volatile_columns = {"case_id", "created_at", "updated_at", "started_at", "finished_at",
                               "lease_expires_at", "first_seen_at", "last_seen_at"},
      },
  };
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("operations/userrisk tasks", rows);
}

// The task reads at 10^5 tasks, all but one finished: the pending list (one queued task) and the
// scan claim of the one running task (among 10^5 scans of other windows).
TEST_F(UserRiskTaskSweepsTest, PlanSweep) {
  // 99,999 finished copies of the task.
  auto copies = [&](const Context& ctx, const std::string& id) -> Status {
    // Asks the database for the table's columns, so the copies stay complete when a column is
    // added. The six left out are the ones in which a copy must differ; five are set in the
    // insert, and the lease stays NULL.
    Result<orm::ResultSet> cols = db_.Query(
        ctx,
        "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
        "information_schema.columns WHERE table_name = 'user_risk_scan_tasks' AND column_name NOT "
        "IN ('task_id', 'idempotency_key', 'status', 'active_key', 'execution_token', "
        "'lease_expires_at') AND table_schema = current_schema()");
    if (!cols) return Fail(cols.error());
    const std::string list = cols->At(0, 0).text();
    std::string select;
    // Puts the table alias before each name: "mode,rule_version" becomes "t.mode,t.rule_version".
    // After the last name start lies one past the end of the list, and the loop stops.
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      select += (select.empty() ? "t." : ",t.") + list.substr(start, end - start);
      start = end + 1;
    }
    // Joins the one task with the numbers 1 to 99999. The status follows from g % 3 + 1, as array
    // positions start at 1: g = 1 gives failed, g = 2 cancelled and g = 3 succeeded, 33,333 of
    // each. The active key is NULL, which the table demands of finished tasks.
    return SweepStatus(db_.Exec(
        ctx,
        "INSERT INTO user_risk_scan_tasks (" + list +
            ", task_id, idempotency_key, status, active_key, execution_token) SELECT " + select +
            ", 'seed-' || g, 'seed-key-' || g, (ARRAY['succeeded','failed','cancelled'])[g % 3 + "
            "1], NULL, '' FROM user_risk_scan_tasks t, generate_series(1, 99999) g WHERE "
            "t.task_id = ?",
        id));
  };
  const std::vector<std::string> tables = {"user_risk_scan_tasks", "user_risk_scans",
                                           "user_risk_cases"};
  const std::vector<::zelnor::testsupport::PlanRow> rows = {
      {
          .operation = "ListPendingUserRiskScanTasks",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Status {
            // The task has to be there before the copies are made, because they are selected from
            // its row; with none the insert would add nothing and report no error.
            if (Status st = Submit("t-1"); !st) return Fail(st.error());
            return copies(ctx, "t-1");
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::vector<UserRiskScanTaskPO>> got =
                ListPendingUserRiskScanTasks(Database(s, true), ctx, 20);
            if (!got) return Fail(got.error());
            // The submitted task is the one row that is not finished, so any other number means
            // that finished copies were listed or the queued task was missed.
            return got->size() == 1 ? Ok() : Status(Errorf("%d pending", got->size()));
          },
          .limit = 20,
      },
      {
          .operation = "ClaimUserRiskTaskScan",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Status {
            // Three steps in a fixed order: the started task, its finished copies, then one
            // finished scan for each copy with a window of its own. The task t-1 itself gets no
            // scan, so the claim still has one to make.
            if (Status st = Start("t-1"); !st) return Fail(st.error());
            if (Status st = copies(ctx, "t-1"); !st) return Fail(st.error());
            return SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO user_risk_scans (scan_id, task_id, window_start, window_end, "
                "rule_version, status, started_at) SELECT 'seed-scan-' || g, 'seed-' || g, "
                "timestamptz '2020-01-01' + g * interval '1 hour', timestamptz '2020-01-01' + (g "
                "+ 1) * interval '1 hour', 'user_risk_mvp_v11', 'succeeded', '2024-01-01' FROM "
                "generate_series(1, 99999) g"));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Presents the token of Start and a scan for the task's own window. The seeded scans
            // use the same rule version, so the search among them cannot be narrowed by that
            // column.
            const UserRiskScanPO p = ScanOf("t-1");
            Result<std::optional<UserRiskScanPO>> scan =
                ClaimUserRiskTaskScan(Database(s, true), ctx, "t-1", "tok", &p);
            if (!scan) return Fail(scan.error());
            return scan->has_value() ? Ok() : Status(Errorf("no scan claimed"));
          },
          .limit = 1,
      },
  };
  ::zelnor::testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("operations/userrisk", rows);
}

}  // namespace
}  // namespace zelnor::database
