/*
 * Checks the recovery scan and its user-wait filter against real databases. One fixture seeds a
 * large, regular set of runs on PostgreSQL, pages through it and compares the result with a list
 * computed from each run's number, then inspects the query plan of a single page. Smaller tests
 * place a few runs by hand to pin down the cursor, the bound and the owner conditions. A second
 * fixture runs the filter alone on PostgreSQL and SQLite. Both fixtures build their tables in
 * SetUp before a store is made over the same session.
 */
#include "zelnor/database/conversations/runrecovery/recovery.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/plan_check.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/conversations/adagent/records.h"
#include "zelnor/database/conversations/agentschema/schema.h"
#include "zelnor/database/conversations/runrecovery/user_waits.h"
#include "zelnor/database/conversations/runrecovery/user_waits_internal.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {
namespace {

// Divisible by eight, so each kind has exactly 12500 runs and 87500 of them are active.
constexpr int kSeededRuns = 100000;

// Runs of eight kinds, i % 8: 0 native of the owner's runtime, 1 native of another lane, 2 legacy
// (no native start), 3 ad agent of the owner managed by its scope, 4 ad agent of the owner started
// by its schedule, 5 a generation wait of another lane, 6 a completed native run of the owner,
// 7 canceling with an empty context.
constexpr std::string_view kSeedKinds =
    "CASE i % 8 "
    "WHEN 0 THEN '{\"native_protocol_start\":{\"backend_lane\":\"lane-a\",\"ap_base_url\":"
    "\"https://ap\",\"ap_tenant_id\":\"tenant-a\"}}' "
    "WHEN 1 THEN '{\"native_protocol_start\":{\"backend_lane\":\"lane-b\",\"ap_base_url\":"
    "\"https://ap\",\"ap_tenant_id\":\"tenant-a\"}}' "
    "WHEN 2 THEN '{\"other\":1}' "
    "WHEN 3 THEN '{\"execution_surface\":\"ad_agent\",\"agent_platform_base_url\":\"https://ap\","
    "\"agent_platform_tenant_id\":\"tenant-a\",\"managed_tasks\":{\"runtime_scope\":\"lane-a\"}}' "
    "WHEN 4 THEN '{\"execution_surface\":\"ad_agent\",\"agent_platform_base_url\":\"https://ap\","
    "\"agent_platform_tenant_id\":\"tenant-a\",\"ad_agent_scheduled\":{\"schedule_id\":\"sched-1\"}"
    "}' "
    "WHEN 5 THEN '{\"generation_wait\":{},\"native_protocol_start\":{\"backend_lane\":\"lane-b\","
    "\"ap_base_url\":\"https://ap\",\"ap_tenant_id\":\"tenant-a\"}}' "
    "WHEN 6 THEN '{\"native_protocol_start\":{\"backend_lane\":\"lane-a\",\"ap_base_url\":"
    "\"https://ap\",\"ap_tenant_id\":\"tenant-a\"}}' "
    "ELSE '{}' END";

// The owner settings under test, each with its own set of expected kinds; the last is the ad mode
// after the schedule table is dropped.
enum class Mode { kNone, kNative, kLegacy, kAd, kAdWithoutSchedules };

// The expected answer, worked out from the kind alone so that it shares no code with the query.
// Kind 6 is completed and so appears in no mode.
bool Listed(Mode mode, int kind) {
  switch (mode) {
    case Mode::kNone:
      return kind != 6;
    case Mode::kNative:
      // Kind 5 belongs to another lane but has a generation wait, which the native and ad modes
      // accept from any runtime.
      return kind == 0 || kind == 5;
    case Mode::kLegacy:
      // Kind 5 is missing here: the legacy condition does not look at generation waits, and the
      // run has a native start marker of another lane.
      return kind == 0 || kind == 2 || kind == 3 || kind == 4 || kind == 7;
    case Mode::kAd:
      return kind == 0 || kind == 3 || kind == 4 || kind == 5;
    case Mode::kAdWithoutSchedules:
      // Kind 4 drops out because its only link to the owner is the schedule; its context has no
      // managed scope.
      return kind == 0 || kind == 3 || kind == 5;
  }
  return false;
}

// Six digits with leading zeros make text order equal number order, and must match the lpad in
// SeedRuns.
std::string SeedRunID(int i) { return Sprintf("run-%06d", i); }

std::vector<std::string> IDs(const std::vector<AgentPlatformRunPO>& runs) {
  std::vector<std::string> ids;
  for (const AgentPlatformRunPO& r : runs) ids.push_back(r.RunID);
  return ids;
}

// The agent tables as their schema set-up builds them (its indexes included), with the host's
// tables.
Status MigrateRecoveryTables(const Context& ctx, const orm::Session& db) {
  Status st = EnsureAgentPlatformTables(Database(db, false));
  if (!st) return st;
  return testsupport::CreateHostTables(ctx, db);
}

// A task "t-<id>" (status taskStatus) whose current running run "<id>" (with the context) is
// paused in session "sess", its pause activity showing the payload.
Status AddPausedRunRows(const Context& ctx, const orm::Session& db, const std::string& id,
                        const std::string& payload, const std::string& taskStatus,
                        const std::string& context) {
  // The three rows have to point at each other: the task names the run as current, the run names
  // the task, and the activity names both. The activity's source id also equals the run's session
  // id, "sess". The first failed insert ends the helper, so later rows are not written.
  AgentPlatformTaskPO task;
  task.TaskID = "t-" + id;
  task.ProjectID = "p1";
  task.ThreadID = "th1";
  task.Status = taskStatus;
  task.CurrentRunID = id;
  if (Status st = db.Create(ctx, &task); !st) return st;
  AgentPlatformRunPO run;
  run.RunID = id;
  run.ProjectID = "p1";
  run.ThreadID = "th1";
  run.TaskID = task.TaskID;
  run.ClientRunID = "client-" + id;
  run.Status = "running";
  run.PlatformSessionID = "sess";
  run.ContinuationContextJSON = orm::Json(context);
  if (Status st = db.Create(ctx, &run); !st) return st;
  AgentPlatformActivityPO pause;
  pause.ActivityID = "pause-" + id;
  pause.TaskID = task.TaskID;
  pause.RunID = id;
  pause.Kind = "native_pause";
  pause.Status = "running";
  pause.ActivitySeq = 1;
  pause.SourceType = "native_protocol_pause";
  pause.SourceID = "sess";
  pause.DisplayPayloadJSON = orm::Json(payload);
  return db.Create(ctx, &pause);
}

std::string Pause(int decisions, int bindings, bool readOnly,
                  const char* protocol = "native-members-v1") {
  // The bindings go in before the decisions, the reverse of the parameter order, because the
  // arguments follow the text of the payload. Pending results stay at 0 in each payload built
  // here.
  return Sprintf(
      R"({"paused":true,"pending_bindings":%d,"pending_decisions":%d,"pending_results":0,"protocol":"%s","read_only":%s})",
      bindings, decisions, protocol, readOnly ? "true" : "false");
}

class RecoveryScanTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it is checked
    // here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = MigrateRecoveryTables(ctx_, db_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
    base_ = clock_.Now();
  }

  // A run of project p1, thread th1 with the status, context and update time.
  void AddRun(const std::string& id, const std::string& status, const std::string& context,
              Time updatedAt) {
    AgentPlatformRunPO run;
    run.RunID = id;
    run.ProjectID = "p1";
    run.ThreadID = "th1";
    run.ClientRunID = "client-" + id;
    run.Status = status;
    run.ContinuationContextJSON = orm::Json(context);
    // Both times are set explicitly, so a test decides where the run falls in the scan order.
    run.CreatedAt = updatedAt;
    run.UpdatedAt = updatedAt;
    Status st = db_.Create(ctx_, &run);
    ZELNOR_ASSERT_OK(st);
  }

  // kSeededRuns runs of the eight kinds, three to an update time, and the owner's schedule.
  void SeedRuns() {
    AddRun("template", "running", "{}", base_);
    // Every column copied from the template but the ones that make the runs differ.
    const std::map<std::string, std::string> differ = {
        {"run_id", "'run-' || lpad(i::text, 6, '0')"},
        {"client_run_id", "'client-' || i"},
        {"status", "CASE i % 8 WHEN 6 THEN 'completed' WHEN 7 THEN 'canceling' ELSE 'running' END"},
        {"updated_at", "t.updated_at + (i / 3) * interval '1 second'"},
        {"continuation_context_json", "(" + std::string(kSeedKinds) + ")::jsonb"},
    };
    // The range includes both ends, i from 0 to 99999. Integer division puts runs 0, 1 and 2 at
    // the template's time and 3, 4 and 5 one second later, so page ends often fall between runs of
    // equal time and the run id has to break the tie.
    Status copied = testsupport::CopyTemplateRows(ctx_, db_, "agent_platform_runs", "run_id",
                                                  differ, 0, kSeededRuns - 1);
    ZELNOR_ASSERT_OK(copied);
    // Refreshes the planner's statistics after the bulk copy, so the plan test sees choices based
    // on the real row counts.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ANALYZE agent_platform_runs"));
    // The id is the one the contexts of kind 4 name, and the project, thread and scope agree with
    // those runs and the owner. A difference in any of these four would drop kind 4 from the ad
    // mode.
    AdAgentSchedulePO schedule;
    schedule.ID = "sched-1";
    schedule.UserID = 7;
    schedule.ProjectID = "p1";
    schedule.ThreadID = "th1";
    schedule.RuntimeScope = "lane-a";
    schedule.Name = "n";
    schedule.RequestID = "req-1";
    schedule.Revision = 1;
    schedule.TargetConfigJSON = orm::Json("{}");
    schedule.ScheduleConfigJSON = orm::Json("{}");
    schedule.RoutingJSON = orm::Json("{}");
    Status st = db_.Create(ctx_, &schedule);
    ZELNOR_ASSERT_OK(st);
  }

  // Walks the scan as a caller would, feeding the last row of each page back as the next cursor.
  // The limit must be positive: with 0 the short-page test could never end the loop, and an empty
  // page would reach back().
  std::vector<std::string> ScanAll(const std::vector<AgentPlatformRunRecoveryOwner>& owners,
                                   int limit, Time through = Time{}) {
    std::vector<std::string> seen;
    Time after;
    std::string afterID;
    // The cap ends the loop should the cursor ever stop advancing. A scan without an owner needs
    // 18 pages of 5000 for its 87500 runs.
    for (int pages = 0; pages < 1000; ++pages) {
      Result<std::vector<AgentPlatformRunPO>> page =
          ListActiveAgentPlatformRunsPage(store_, ctx_, after, afterID, through, limit, owners);
      ZELNOR_EXPECT_OK(page);
      if (!page) break;
      for (const AgentPlatformRunPO& r : *page) seen.push_back(r.RunID);
      // A short page is the last one. When the total is a multiple of the limit, one more empty
      // page ends the scan: the native mode's 25000 runs take five full pages and a sixth with
      // none.
      if (static_cast<int>(page->size()) < limit) break;
      after = page->back().UpdatedAt;
      afterID = page->back().RunID;
    }
    return seen;
  }

  const Context ctx_ = Context::Background();
  Database store_;
  Time base_;
};

const AgentPlatformRunRecoveryOwner kOwner{
    .APBaseURL = "https://ap", .APTenantID = "tenant-a", .RuntimeScope = "lane-a"};

// Starts from the plain owner, which has no flags set, and leaves SkipConfirmedUserWait for the
// test to switch on.
AgentPlatformRunRecoveryOwner OwnerWith(bool ad, bool legacy) {
  AgentPlatformRunRecoveryOwner owner = kOwner;
  owner.IncludeAd = ad;
  owner.IncludeLegacy = legacy;
  return owner;
}

TEST_F(RecoveryScanTest, PagesVisitEveryRunOfEachOwnerModeOnce) {
  SeedRuns();
  struct Case {
    const char* name;
    Mode mode;
    std::vector<AgentPlatformRunRecoveryOwner> owners;
    bool dropSchedules;
  };
  // The cases that drop the schedule table come last, since nothing creates it again. The first
  // legacy case also sets the ad flag and passes a second owner, and still expects the plain
  // legacy list, so it checks both that legacy wins and that later owners are ignored.
  const std::vector<Case> cases = {
      {"no owner", Mode::kNone, {}, false},
      {"native", Mode::kNative, {OwnerWith(false, false)}, false},
      {"legacy", Mode::kLegacy, {OwnerWith(true, true), OwnerWith(false, false)}, false},
      {"ad", Mode::kAd, {OwnerWith(true, false)}, false},
      {"native without schedules", Mode::kNative, {OwnerWith(false, false)}, true},
      {"legacy without schedules", Mode::kLegacy, {OwnerWith(false, true)}, true},
      {"ad without schedules", Mode::kAdWithoutSchedules, {OwnerWith(true, false)}, true},
  };
  for (const Case& c : cases) {
    if (c.dropSchedules) {
      // Several cases ask for the drop, so it has to succeed when the table is already gone.
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE IF EXISTS ad_agent_schedules"));
    }
    std::vector<std::string> want;
    // Counting up gives the scan's own order, because the update time never falls as i grows and
    // the ids sort like their numbers.
    for (int i = 0; i < kSeededRuns; ++i) {
      if (Listed(c.mode, i % 8)) want.push_back(SeedRunID(i));
    }
    std::vector<std::string> seen = ScanAll(c.owners, 5000);
    EXPECT_EQ(seen.size(), want.size()) << c.name;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the long id lists; the sizes
    // above give the first hint.
    EXPECT_TRUE(seen == want) << c.name;
  }
  // Limit 0 reads every match at once.
  Result<std::vector<AgentPlatformRunPO>> all = ListActiveAgentPlatformRuns(store_, ctx_, 0);
  ZELNOR_ASSERT_OK(all);
  EXPECT_EQ(all->size(), static_cast<size_t>(kSeededRuns - kSeededRuns / 8));
}

// On the schema the agent set-up builds, a page after a cursor walks an index in the scan's order
// (no sort) and reads about its own rows, with each owner's conditions.
TEST_F(RecoveryScanTest, APageAfterACursorReadsItsRowsThroughAnIndex) {
  SeedRuns();
  constexpr int kPage = 500;
  AgentPlatformRunRecoveryOwner waits = OwnerWith(true, false);
  waits.SkipConfirmedUserWait = true;
  struct Case {
    const char* name;
    std::vector<AgentPlatformRunRecoveryOwner> owners;
    int64_t mostRead;  // a page's rows over the share of the active runs the owner lists, and some
  };
  // Of every eight runs seven are active, and the owner lists two of them in the native case, four
  // in the ad case and five in the legacy case. A native page of 500 may thus read 500 * 7 / 2 =
  // 1750 rows, plus 16 to spare. Reading the completed runs as well would take about 2000 and
  // fail.
  const std::vector<Case> cases = {
      {"no owner", {}, kPage},
      {"native", {OwnerWith(false, false)}, kPage * 7 / 2 + 16},
      {"ad, skipping confirmed user waits", {waits}, kPage * 7 / 4 + 16},
      {"legacy", {OwnerWith(false, true)}, kPage * 7 / 5 + 16},
  };
  // Past the middle of the runs, three to an update time.
  const int middle = kSeededRuns / 2;
  // The update time of run 50000 itself, 50000 / 3 = 16666 seconds after the base, so time and id
  // together form a cursor that sits exactly on a seeded row.
  const Time after = base_.Add(std::chrono::seconds(middle / 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier cases sent, so the last recorded statement belongs to this page.
    statements_.Clear();
    Result<std::vector<AgentPlatformRunPO>> page = ListActiveAgentPlatformRunsPage(
        store_, ctx_, after, SeedRunID(middle), Time{}, kPage, c.owners);
    ZELNOR_ASSERT_OK(page);
    ASSERT_EQ(page->size(), static_cast<size_t>(kPage));
    // The page's read comes last, after the owner's schema probes.
    const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
    ASSERT_FALSE(sent.empty());
    ASSERT_NE(sent.back().sql.find("FROM \"agent_platform_runs\""), std::string::npos);
    Result<std::string> text = ::zelnor::testsupport::PlanJSON(ctx_, db_, sent.back());
    ZELNOR_ASSERT_OK(text);
    Result<json::Value> plan = json::Parse(*text);
    ZELNOR_ASSERT_OK(plan);
    ASSERT_TRUE(plan->IsArray() && plan->size() == 1);
    const json::Value* root = plan->Items().front().Find("Plan");
    ASSERT_NE(root, nullptr);
    std::vector<const json::Value*> nodes;
    ::zelnor::testsupport::PlanNodes(*root, &nodes);
    const json::Value* runs = nullptr;
    for (const json::Value* node : nodes) {
      // A sort would mean the database gathers the matching rows before it can return the first
      // page, rather than stopping at the limit.
      EXPECT_NE(::zelnor::testsupport::PlanText(node->Find("Node Type")), "Sort") << *text;
      if (::zelnor::testsupport::PlanText(node->Find("Relation Name")) == "agent_platform_runs")
        runs = node;
    }
    ASSERT_NE(runs, nullptr);
    EXPECT_EQ(::zelnor::testsupport::PlanText(runs->Find("Node Type")), "Index Scan");
    EXPECT_EQ(::zelnor::testsupport::PlanText(runs->Find("Index Name")),
              "idx_agent_platform_runs_active_updated");
    EXPECT_EQ(::zelnor::testsupport::PlanText(runs->Find("Scan Direction")), "Forward");
    // Rows kept plus rows the filter threw away, which is the work the index scan did and not just
    // what the page returned.
    const int64_t read = ::zelnor::testsupport::PlanCount(runs->Find("Actual Rows")) +
                         ::zelnor::testsupport::PlanCount(runs->Find("Rows Removed by Filter"));
    EXPECT_GE(read, kPage);
    EXPECT_LE(read, c.mostRead);
  }
}

TEST_F(RecoveryScanTest, TheCursorStartsStrictlyAfterItsRowAndTheBoundHoldsUpdatesOut) {
  Time t = base_.Add(std::chrono::seconds(10));
  AddRun("r0", "running", "{}", base_);
  AddRun("r2", "running", "{}", t);
  AddRun("r1", "created", "{}", t);
  AddRun("r3", "canceling", "{}", t);
  AddRun("r4", "running", "{}", t.Add(std::chrono::seconds(1)));
  AddRun("r5", "awaiting_tool_results", "{}", t);

  // The blanks around the id are trimmed. Of the runs at time t, r1 and r2 are not past the
  // cursor; r5 would be, but its status is not an active one.
  auto page = ListActiveAgentPlatformRunsPage(store_, ctx_, t, " r2 ", Time{}, 10);
  ZELNOR_ASSERT_OK(page);
  EXPECT_EQ(IDs(*page), (std::vector<std::string>{"r3", "r4"}));
  // With a zero time the id "r9" has no effect, although every run id here sorts before it.
  page = ListActiveAgentPlatformRunsPage(store_, ctx_, Time{}, "r9", Time{}, 10);
  ZELNOR_ASSERT_OK(page);
  EXPECT_EQ(IDs(*page), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  // The bound is inclusive: the three runs at t stay in, and r4, one second later, is left out.
  page = ListActiveAgentPlatformRunsPage(store_, ctx_, Time{}, "", t, 0);
  ZELNOR_ASSERT_OK(page);
  EXPECT_EQ(IDs(*page), (std::vector<std::string>{"r0", "r1", "r2", "r3"}));

  // Rows updated between pages: r1 moves past the bound and is not seen again, r4 moves before
  // the cursor and is not seen at all.
  Time through = t.Add(std::chrono::seconds(5));
  auto first = ListActiveAgentPlatformRunsPage(store_, ctx_, Time{}, "", through, 2);
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(IDs(*first), (std::vector<std::string>{"r0", "r1"}));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_runs SET updated_at = ? WHERE run_id = 'r1'",
                            through.Add(std::chrono::seconds(1))));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE agent_platform_runs SET updated_at = ? WHERE run_id = 'r4'", base_));
  // The cursor is still (t, "r1") from the copy read earlier. In the table r1 is now one second
  // past the bound, and r4 has gone back to the base time.
  auto second = ListActiveAgentPlatformRunsPage(store_, ctx_, first->back().UpdatedAt,
                                                first->back().RunID, through, 10);
  ZELNOR_ASSERT_OK(second);
  EXPECT_EQ(IDs(*second), (std::vector<std::string>{"r2", "r3"}));
}

TEST_F(RecoveryScanTest, OwnerConditionsOnSingleRuns) {
  const std::string native =
      R"({"native_protocol_start":{"backend_lane":"lane-a","ap_base_url":"https://ap","ap_tenant_id":"tenant-a"}})";
  const std::string otherWait =
      R"({"generation_wait":{"batch":"b"},"native_protocol_start":{"backend_lane":"lane-b","ap_base_url":"https://ap","ap_tenant_id":"tenant-a"}})";
  const std::string adOtherScope =
      R"({"execution_surface":"ad_agent","agent_platform_base_url":"https://ap","agent_platform_tenant_id":"tenant-a","managed_tasks":{"runtime_scope":"lane-b"}})";
  // All three share one update time, so the expected lists are in run id order.
  AddRun("native", "running", native, base_);
  AddRun("other-wait", "running", otherWait, base_);
  AddRun("ad-other-scope", "running", adOtherScope, base_);
  struct Case {
    const char* name;
    AgentPlatformRunRecoveryOwner owner;
    std::vector<std::string> want;
  };
  // The run "other-wait" has a native marker of lane-b, so legacy refuses it and the other two
  // modes take it for its generation wait. "ad-other-scope" has no native marker, which is enough
  // for legacy, but its scope is lane-b and no schedule exists, so the ad mode refuses it.
  const std::vector<Case> cases = {
      {"legacy leaves out a wait of another runtime",
       OwnerWith(false, true),
       {"ad-other-scope", "native"}},
      {"plain takes any generation wait", OwnerWith(false, false), {"native", "other-wait"}},
      {"ad needs the owner's scope", OwnerWith(true, false), {"native", "other-wait"}},
  };
  for (const Case& c : cases) {
    std::vector<AgentPlatformRunRecoveryOwner> owners = {c.owner};
    auto page = ListActiveAgentPlatformRunsPage(store_, ctx_, Time{}, "", Time{}, 0, owners);
    ZELNOR_ASSERT_OK(page) << c.name << ": " << page.error().Text();
    EXPECT_EQ(IDs(*page), c.want) << c.name;
  }
}

TEST_F(RecoveryScanTest, AnEndedContextSendsNoStatement) {
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  // The ad flag and the user-wait flag are both set so that the schema probes of those branches
  // are covered too, not only the page read.
  std::vector<AgentPlatformRunRecoveryOwner> owners = {OwnerWith(true, false)};
  owners[0].SkipConfirmedUserWait = true;
  const std::vector<std::function<bool()>> calls = {
      [&] { return ListActiveAgentPlatformRuns(store_, done, 10).has_value(); },
      [&] {
        return ListActiveAgentPlatformRunsPage(store_, done, base_, "r", base_, 10, owners)
            .has_value();
      },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    statements_.Clear();
    EXPECT_FALSE(calls[i]()) << i;
    EXPECT_EQ(statements_.Sent(), 0u) << i;
  }
}

// ---- the user-wait filter, on both dialects

class UserWaitFilterTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = MigrateRecoveryTables(ctx_, db_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
  }

  // The context is empty because this fixture calls the filter directly, without owner conditions
  // that would need a native marker.
  void AddPausedRun(const std::string& id, const std::string& payload,
                    const std::string& taskStatus = "waiting_user") {
    Status st = AddPausedRunRows(ctx_, db_, id, payload, taskStatus, "{}");
    ZELNOR_ASSERT_OK(st);
  }

  // Filters a query over the whole run table, so a run missing from the result was removed by the
  // filter and nothing else.
  std::vector<std::string> Filtered() {
    orm::Query<AgentPlatformRunPO> q =
        withoutConfirmedNativeUserWaits(store_, ctx_, db_.Model<AgentPlatformRunPO>());
    std::vector<AgentPlatformRunPO> runs;
    Status st = q.Order("run_id").Find(ctx_, &runs);
    ZELNOR_EXPECT_OK(st);
    return IDs(runs);
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Only "waits" meets every condition. Each other run departs from it in one respect that matters
// to the filter and must therefore stay in the result.
TEST_P(UserWaitFilterTest, RunsWaitingOnlyForDecisionsAreLeftOut) {
  AddPausedRun("waits", Pause(2, 0, false));
  AddPausedRun("bindings", Pause(2, 1, false));
  AddPausedRun("read-only", Pause(2, 0, true));
  AddPausedRun("no-decisions", Pause(0, 0, false));
  AddPausedRun("other-protocol", Pause(2, 0, false, "native-v0"));
  // The count is the JSON string "2" rather than a number, and such a run is kept.
  AddPausedRun(
      "text-decisions",
      R"({"paused":true,"pending_bindings":0,"pending_decisions":"2","pending_results":0,"protocol":"native-members-v1","read_only":false})");
  AddPausedRun("final-task", Pause(2, 0, false), "completed");
  AddPausedRun("canceling-task", Pause(3, 0, false));
  // The cancel request is written afterwards because the helper has no parameter for it. With it
  // on the task, the run stays listed although three decisions are pending.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "UPDATE agent_platform_tasks SET cancel_request_id = 'c1' WHERE task_id = "
               "'t-canceling-task'"));
  EXPECT_EQ(Filtered(),
            (std::vector<std::string>{"bindings", "canceling-task", "final-task", "no-decisions",
                                      "other-protocol", "read-only", "text-decisions"}));
}

TEST_P(UserWaitFilterTest, MissingTablesAndOtherDialectsLeaveTheQueryUnchanged) {
  AddPausedRun("waits", Pause(2, 0, false));
  // This run would be filtered out if the activity table were there, so its return shows that the
  // filter added nothing.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE agent_platform_activities"));
  EXPECT_EQ(Filtered(), std::vector<std::string>{"waits"});

  Database other(orm::UnconnectedSession("mysql"), false);
  orm::Query<AgentPlatformRunPO> q =
      withoutConfirmedNativeUserWaits(other, ctx_, other.DB.Model<AgentPlatformRunPO>());
  // Looks at the built conditions instead of running the query, as this session has no connection.
  EXPECT_EQ(q.Conditions().sql(), "");
}

INSTANTIATE_TEST_SUITE_P(Dialects, UserWaitFilterTest, ::testing::Values("postgres", "sqlite"));

// The scan hands the filter its query when the owner asks.
TEST_F(RecoveryScanTest, SkippingConfirmedUserWaitsNeedsAnOwner) {
  const std::string native =
      R"({"native_protocol_start":{"backend_lane":"lane-a","ap_base_url":"https://ap","ap_tenant_id":"tenant-a"}})";
  // The run carries the owner's native marker, so the owner conditions accept it and only the
  // user-wait filter can leave it out.
  Status st = AddPausedRunRows(ctx_, db_, "paused", Pause(1, 0, false), "waiting_user", native);
  ZELNOR_ASSERT_OK(st);
  AddRun("plain", "running", native, base_);

  AgentPlatformRunRecoveryOwner owner = OwnerWith(false, false);
  owner.SkipConfirmedUserWait = true;
  std::vector<AgentPlatformRunRecoveryOwner> owners = {owner};
  auto skipped = ListActiveAgentPlatformRunsPage(store_, ctx_, Time{}, "", Time{}, 0, owners);
  ZELNOR_ASSERT_OK(skipped);
  EXPECT_EQ(IDs(*skipped), std::vector<std::string>{"plain"});
  // Without an owner there is no flag to ask for the filter, so the paused run is listed again.
  auto all = ListActiveAgentPlatformRuns(store_, ctx_, 0);
  ZELNOR_ASSERT_OK(all);
  EXPECT_EQ(IDs(*all), (std::vector<std::string>{"paused", "plain"}));
}

}  // namespace
}  // namespace zelnor::database
