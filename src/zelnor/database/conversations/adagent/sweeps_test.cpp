// The ad agent store's sweeps: the history's run ids past the server's 65,535 parameters, the
// runner's due listing at 10^5 schedules of one scope, most not due, and the caller text of the
// schedules and the runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/mixed_load.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/resourcestore/fake_resource_store_testing.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/conversations/adagent/adagent_testing.h"
#include "zelnor/database/conversations/adagent/first_run_titles.h"
#include "zelnor/database/conversations/adagent/retry_heads.h"
#include "zelnor/database/conversations/adagent/runner.h"
#include "zelnor/database/conversations/adagent/shortcut_runs.h"
#include "zelnor/database/conversations/adagent/workspace_views.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database {
namespace {

using adagenttesting::kScope;
using adagenttesting::Proposal;

constexpr int kPlanSchedules = 100000;

class AdAgentSweepsTest : public adagenttesting::AdAgentScheduleTest {
 protected:
  void SetUp() override {
    AdAgentScheduleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE((db_.AutoMigrate<AgentPlatformRunPO>(ctx_).ok()));
    // The host's migration step of the due indexes, as a host upgrading runs it.
    Status st = db_.ExecScript(ctx_, kAdAgentScheduleDueIndexesSQL);
    ZELNOR_ASSERT_OK(st);
  }

  // n agent runs copied from one template (run-000000 ...), the overridden columns as SQL over i.
  Status SeedRuns(const Context& ctx, int n, std::map<std::string, std::string> differ) {
    AgentPlatformRunPO r;
    r.RunID = "template";
    r.ConversationID = "conv";
    r.ProjectID = "p-a";
    r.ThreadID = "t-1";
    r.ClientRunID = "client-template";
    r.Status = "running";
    r.ContinuationContextJSON = orm::Json("{}");
    if (Status st = db_.Create(ctx, &r); !st) return st;
    differ.emplace("run_id", "'run-' || lpad(i::text, 6, '0')");
    differ.emplace("client_run_id", "'client-' || i");
    return testsupport::CopyTemplateRows(ctx, db_, "agent_platform_runs", "run_id", differ, 0,
                                         n - 1);
  }

  // n schedules of the default owner copied from one template (s000000 ...), each in its own
  // project (p000000 ...) of the default workspace, the overridden columns as SQL over i.
  Status SeedOwnerSchedules(const Context& ctx, int n, std::map<std::string, std::string> differ) {
    AdAgentSchedulePO t = Proposal("template", At(0));
    t.ID = "template";
    t.Revision = 1;
    t.CreatedAt = At(0);
    t.UpdatedAt = At(0);
    if (Status st = db_.Create(ctx, &t); !st) return st;
    differ.emplace("id", "'s' || lpad(i::text, 6, '0')");
    differ.emplace("project_id", "'p' || lpad(i::text, 6, '0')");
    differ.emplace("request_id", "'req-' || i");
    return testsupport::CopyTemplateRows(ctx, db_, "ad_agent_schedules", "id", differ, 0, n - 1);
  }

  // The schedule table's indexes as text.
  std::string ScheduleIndexes() {
    Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "ad_agent_schedules");
    ZELNOR_EXPECT_OK(indexes);
    std::string out;
    for (const orm::IndexInfo& i : indexes.value_or(std::vector<orm::IndexInfo>{})) {
      out += i.name + (i.unique ? " unique (" : " (");
      for (const orm::IndexKey& k : i.keys) out += k.text + ",";
      out += ") where " + i.predicate + "\n";
    }
    return out;
  }

  // kPlanSchedules schedules copied from one template (s000000 ...), the overridden columns as SQL
  // over i: one in a hundred due by now, at one of two instants, a few pending
  // firings (lease free, held, or expired on a disabled schedule), some due ones deleted or
  // disabled, one in fifty of another scope, and every other one due a day or more from now.
  Status SeedSchedules(const Context& ctx) {
    AdAgentSchedulePO t = Proposal("template", At(0));
    t.ID = "template";
    t.Revision = 1;
    t.CreatedAt = At(0);
    t.UpdatedAt = At(0);
    if (Status st = db_.Create(ctx, &t); !st) return st;
    // Schedules fire on the hour: every due one at the hour or a minute before.
    const std::string due = "t.next_run_at - (i % 2) * interval '1 minute'";
    const std::map<std::string, std::string> differ = {
        {"id", "'s' || lpad(i::text, 6, '0')"},
        {"request_id", "'req-' || i"},
        {"request_hash", "'hash-' || i"},
        {"runtime_scope", "CASE WHEN i % 50 = 49 THEN 'runtime-b' ELSE t.runtime_scope END"},
        {"enabled", "NOT (i % 10000 = 3 OR i % 500 IN (7, 9))"},
        {"next_run_at",
         "CASE WHEN i % 100 = 0 OR i % 10000 IN (1, 5) OR i % 500 IN (7, 9) OR i % 50 = 49 THEN " +
             due +
             " WHEN i % 10000 = 3 THEN NULL ELSE t.next_run_at + interval '1 day' + i * "
             "interval '1 second' END"},
        {"pending_at", "CASE WHEN i % 10000 IN (1, 3, 5) THEN " + due + " END"},
        {"lease_token", "CASE WHEN i % 10000 IN (3, 5) THEN 'token-' || i ELSE t.lease_token END"},
        {"lease_until",
         "CASE WHEN i % 10000 = 3 THEN t.next_run_at WHEN i % 10000 = 5 THEN t.next_run_at + "
         "interval '10 minutes' END"},
        {"deleted_at", "CASE WHEN i % 500 = 7 THEN t.next_run_at - interval '1 minute' END"},
    };
    return testsupport::CopyTemplateRows(ctx, db_, "ad_agent_schedules", "id", differ, 0,
                                         kPlanSchedules - 1);
  }

  // kPlanSchedules schedules of one owner, scope and project (tied on the listing's first key),
  // every other one stored under the workspace's legacy id only (public id null or empty), one in
  // a hundred of another workspace; the legacy id maps to the public one.
  Status SeedWorkspaceSchedules(const Context& ctx) {
    WorkspacePO ws;
    ws.WorkspaceID = "legacy-1";
    ws.OstrandeWorkspaceID = std::string(adagenttesting::kWorkspace);
    if (Status st = db_.Create(ctx, &ws); !st) return st;
    AdAgentSchedulePO t = Proposal("template", At(0));
    t.ID = "template";
    t.Revision = 1;
    t.CreatedAt = At(0);
    t.UpdatedAt = At(0);
    if (Status st = db_.Create(ctx, &t); !st) return st;
    const std::map<std::string, std::string> differ = {
        {"id", "'s' || lpad(i::text, 6, '0')"},
        {"request_id", "'req-' || i"},
        {"request_hash", "'hash-' || i"},
        {"workspace_id", "CASE WHEN i % 2 = 0 THEN 'legacy-1' ELSE '' END"},
        {"ostrande_workspace_id",
         "CASE WHEN i % 100 = 1 THEN 'ws-public-2' WHEN i % 4 = 0 THEN NULL WHEN i % 2 = 0 THEN "
         "'' ELSE t.ostrande_workspace_id END"},
    };
    return testsupport::CopyTemplateRows(ctx, db_, "ad_agent_schedules", "id", differ, 0,
                                         kPlanSchedules - 1);
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, AdAgentSweepsTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// The migration step gives the table the indexes its record declares, whatever it had.
TEST_P(AdAgentSweepsTest, TheDueIndexesStepMakesTheDeclaredIndexes) {
  // The table as its record declares it.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE ad_agent_schedules"));
  Status made = testsupport::CreateHostTables(ctx_, db_);
  ZELNOR_ASSERT_OK(made);
  const std::string declared = ScheduleIndexes();
  EXPECT_NE(declared.find("idx_ad_agent_schedule_due (runtime_scope,enabled,next_run_at,id,)"),
            std::string::npos)
      << declared;
  // An older table's due indexes without the id.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP INDEX idx_ad_agent_schedule_due"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP INDEX idx_ad_agent_schedule_pending"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE INDEX idx_ad_agent_schedule_due ON ad_agent_schedules "
                            "(runtime_scope, enabled, next_run_at)"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE INDEX idx_ad_agent_schedule_pending ON ad_agent_schedules "
                            "(runtime_scope, pending_at) WHERE pending_at IS NOT NULL"));
  EXPECT_NE(ScheduleIndexes(), declared);
  Status st = db_.ExecScript(ctx_, kAdAgentScheduleDueIndexesSQL);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(ScheduleIndexes(), declared);
}

// Caller text with invalid UTF-8 is invalid content, refused as a conflict with nothing written
// (not sent, to fail there as an unavailable store), and valid text is stored whole.
TEST_P(AdAgentSweepsTest, InvalidUTF8ContentIsAConflict) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"invalid lead byte", "\xff\xfe", false},
      {"cut sequence", "ab\xc3\x28", false},
      {"surrogate", "\xed\xa0\x80 x", false},
      {"valid", "ok \xe2\x82\xac caf\xc3\xa9", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int field = 0; field < 2; ++field) {
      AdAgentSchedulePO p = Proposal("req-utf8-" + std::to_string(++n), At(60));
      (field == 0 ? p.Name : p.Prompt) = c.text;
      Result<CreateAdAgentScheduleResult> created = CreateAdAgentSchedule(db_handle_, ctx_, &p);
      if (c.valid) {
        ZELNOR_ASSERT_OK(created);
        EXPECT_EQ(field == 0 ? created->Schedule.Name : created->Schedule.Prompt, c.text);
        AdAgentSchedulePO edit = created->Schedule;
        (field == 0 ? edit.Prompt : edit.Name) = c.text;
        edit.NextRunAt = At(120);
        ZELNOR_EXPECT_OK(UpdateAdAgentSchedule(db_handle_, ctx_, &edit, 1));
        continue;
      }
      ASSERT_FALSE(created.has_value());
      EXPECT_TRUE(created.error().Is(ErrAdAgentScheduleConflict)) << created.error().Text();
      Result<int64_t> stored =
          db_.Model<AdAgentSchedulePO>().Where("request_id = ?", p.RequestID).Count(ctx_);
      ZELNOR_ASSERT_OK(stored);
      EXPECT_EQ(*stored, 0);
    }
  }
  // An edit to invalid text is refused the same way.
  AdAgentSchedulePO p = Proposal("req-utf8-edit", At(60));
  Result<CreateAdAgentScheduleResult> created = CreateAdAgentSchedule(db_handle_, ctx_, &p);
  ZELNOR_ASSERT_OK(created);
  AdAgentSchedulePO edit = created->Schedule;
  edit.Prompt = "\xff";
  edit.NextRunAt = At(120);
  Status st = UpdateAdAgentSchedule(db_handle_, ctx_, &edit, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAdAgentScheduleConflict)) << st.error().Text();
}

// Caller text of the schedules and the runner (name, prompt, request id, the dispatched run, the
// final status and error code) holding a NUL byte or invalid UTF-8 is invalid content, refused as
// a conflict before any statement (before the table probe too); valid text is stored whole. A
// blank or padded schedule id names no schedule.
TEST_P(AdAgentSweepsTest, TextSweep) {
  const std::vector<std::string> tables = {"ad_agent_schedules"};
  ZELNOR_ASSERT_OK(db_.AutoMigrate<ProjectPO>(ctx_));
  auto invalid = [](const Error& e) { return e.Is(ErrAdAgentScheduleConflict); };
  using Got = Result<std::optional<std::string>>;
  int n = 0;
  auto create = [&](AdAgentSchedulePO p) -> Result<AdAgentSchedulePO> {
    ZELNOR_ASSIGN_OR_RETURN(CreateAdAgentScheduleResult created,
                            CreateAdAgentSchedule(db_handle_, ctx_, &p));
    return created.Schedule;
  };
  // A schedule due at At(60), claimed by the runner at At(60) (schedule).
  AdAgentSchedulePO schedule;
  auto claimed = [&](const Context& ctx) -> Status {
    ZELNOR_ASSIGN_OR_RETURN(schedule,
                            create(Proposal("req-claimed-" + std::to_string(++n), At(60))));
    ZELNOR_ASSIGN_OR_RETURN(ClaimAdAgentScheduleResult claim,
                            ClaimAdAgentSchedule(db_handle_, ctx, schedule.ID, kScope, At(60),
                                                 std::chrono::minutes(10)));
    if (!claim.Claimed || !claim.Schedule) return Errorf("not claimed");
    schedule = *claim.Schedule;
    return Ok();
  };
  auto created = [&](const Context&) -> Status {
    ZELNOR_ASSIGN_OR_RETURN(schedule, create(Proposal("req-edit-" + std::to_string(++n), At(60))));
    return Ok();
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateAdAgentSchedule",
          .tables = tables,
          .call = [&](const Context&, const std::string& text) -> Got {
            AdAgentSchedulePO p = Proposal("req-name-" + std::to_string(++n), At(60));
            p.Name = text;
            ZELNOR_ASSIGN_OR_RETURN(AdAgentSchedulePO s, create(p));
            return std::optional<std::string>(Stored(s.ID).Name);
          },
          .invalid = invalid,
      },
      {
          // The request id is the replay key: refused unsent, or stored whole.
          .operation = "CreateAdAgentSchedule",
          .tables = tables,
          .call = [&](const Context&, const std::string& text) -> Got {
            ZELNOR_ASSIGN_OR_RETURN(AdAgentSchedulePO s, create(Proposal(text, At(60))));
            return std::optional<std::string>(Stored(s.ID).RequestID);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateAdAgentSchedule",
          .tables = tables,
          .setup = created,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            AdAgentSchedulePO edit = schedule;
            edit.Prompt = text;
            edit.NextRunAt = At(120);
            ZELNOR_RETURN_IF_ERROR(UpdateAdAgentSchedule(db_handle_, ctx, &edit, 1));
            return std::optional<std::string>(Stored(schedule.ID).Prompt);
          },
          .invalid = invalid,
      },
      {
          .operation = "MarkAdAgentScheduleDispatched",
          .tables = tables,
          .setup = claimed,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            ZELNOR_RETURN_IF_ERROR(MarkAdAgentScheduleDispatched(
                db_handle_, ctx, schedule.ID, kScope, schedule.LeaseToken, text, "task-1", At(61)));
            return std::optional<std::string>(Stored(schedule.ID).PendingRunID);
          },
          .invalid = invalid,
      },
      {
          // The first run's title over the ad agent project's and its main thread's.
          .operation = "UpdateAdAgentInitialTitles",
          .tables = {"projects", "threads"},
          .setup = [&](const Context& ctx) -> Status {
            ProjectPO p;
            p.ProjectID = "pt-1";
            p.UserID = 7;
            p.MainThreadID = "th-pt-1";
            p.Title = "New project";
            p.Type = std::string(kAdAgentProjectType);
            ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &p));
            ThreadPO t;
            t.ThreadID = "th-pt-1";
            t.UserID = 7;
            t.ProjectID = "pt-1";
            t.Title = "New chat";
            return db_.Create(ctx, &t);
          },
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            ZELNOR_RETURN_IF_ERROR(UpdateAdAgentInitialTitles(db_handle_, ctx, "pt-1", "th-pt-1",
                                                              text, "New project", "New chat"));
            ZELNOR_ASSIGN_OR_RETURN(std::vector<std::string> titles,
                                    db_.Model<ThreadPO>()
                                        .Where("thread_id = ?", "th-pt-1")
                                        .Pluck<std::string>(ctx, "title"));
            if (titles.size() != 1) return Fail(Errorf("%d threads", titles.size()));
            return std::optional<std::string>(titles.front());
          },
          .invalid = invalid,
      },
      {
          .operation = "FinishAdAgentSchedule",
          .tables = tables,
          .setup = claimed,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            ZELNOR_RETURN_IF_ERROR(FinishAdAgentSchedule(db_handle_, ctx, schedule.ID, kScope,
                                                         schedule.LeaseToken, At(120), "failed",
                                                         text, At(62)));
            return std::optional<std::string>(Stored(schedule.ID).LastErrorCode);
          },
          .invalid = invalid,
      },
  };
  auto seed = [&](const Context&) -> Result<std::string> {
    ZELNOR_ASSIGN_OR_RETURN(AdAgentSchedulePO s,
                            create(Proposal("req-blank-" + std::to_string(++n), At(60))));
    return s.ID;
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetAdAgentSchedule",
          .tables = tables,
          .seed = seed,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<AdAgentSchedulePO> got =
                GetAdAgentSchedule(db_handle_, ctx, id, kScope, adagenttesting::kUser,
                                   adagenttesting::kProject, adagenttesting::kThread);
            if (!got && got.error().Is(ErrAdAgentScheduleNotFound)) return false;
            if (!got) return Fail(got.error());
            return true;
          },
      },
      {
          .operation = "DeleteAdAgentSchedule",
          .tables = tables,
          .seed = seed,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Status st =
                DeleteAdAgentSchedule(db_handle_, ctx, id, kScope, adagenttesting::kUser,
                                      adagenttesting::kProject, adagenttesting::kThread, At(30));
            if (!st && st.error().Is(ErrAdAgentScheduleNotFound)) return false;
            if (!st) return Fail(st.error());
            return true;
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("conversations/adagent", texts, blanks);
}

TEST_P(AdAgentSweepsTest, IdListSweep) {
  const std::vector<testsupport::IdListRow> rows = {{
      .operation = "ListAdAgentScheduleHistoryRunContexts",
      .tables = {"agent_platform_runs"},
      .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
        std::vector<std::string> ids;
        for (int i = 1; i <= 5; ++i) {
          AgentPlatformRunPO r;
          r.RunID = "run-" + std::to_string(i);
          r.ConversationID = "conv";
          r.ProjectID = "p-a";
          r.ThreadID = "t-1";
          r.ClientRunID = "client-" + r.RunID;
          r.ContinuationContextJSON = orm::Json("{}");
          if (Status st = db_.Create(ctx, &r); !st) return Fail(st.error());
          ids.push_back(r.RunID);
        }
        return ids;
      },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        Result<std::vector<AdAgentScheduleHistoryRun>> got =
            ListAdAgentScheduleHistoryRunContexts(db_handle_, ctx, "p-a", "t-1", ids);
        if (!got) return Fail(got.error());
        std::vector<std::string> out;
        for (const AdAgentScheduleHistoryRun& r : *got) out.push_back(r.RunID);
        return out;
      },
  }};
  testsupport::IdListSweep(db_).Expect("conversations/adagent", rows);
}

TEST_P(AdAgentSweepsTest, PagingSweep) {
  if (!postgres()) GTEST_SKIP() << "the seeds copy rows with generate_series";
  const std::vector<testsupport::PageRow> rows = {
      {.operation = "ListWorkspaceAdAgentSchedules",
       .tables = {"ad_agent_schedules"},
       // One project for all: the keyset's last key, the id, orders them.
       .seed =
           [&](const Context& ctx, int n) {
             return SeedOwnerSchedules(ctx, n, {{"project_id", "t.project_id"}});
           },
       .page = [&](const Context& ctx, const std::string& cursor,
                   int size) -> Result<testsupport::SweepPage> {
         const int limit = std::min(size, kAdAgentScheduleWorkspacePageMax);
         Result<std::vector<AdAgentSchedulePO>> got = ListWorkspaceAdAgentSchedules(
             db_handle_, ctx, kScope, adagenttesting::kUser, adagenttesting::kWorkspace,
             cursor.empty() ? "" : adagenttesting::kProject, cursor, limit);
         if (!got) return Fail(got.error());
         testsupport::SweepPage out;
         for (const AdAgentSchedulePO& r : *got) out.ids.push_back(r.ID);
         if (static_cast<int>(got->size()) == limit) out.next = got->back().ID;
         return out;
       },
       // At most 51 a page.
       .page_sizes = {20, 1, 51}},
      {.operation = "ListActiveAdShortcutRuns",
       .tables = {"agent_platform_runs"},
       .seed = [&](const Context& ctx, int n) { return SeedRuns(ctx, n, {}); },
       .page = [&](const Context& ctx, const std::string& cursor,
                   int size) -> Result<testsupport::SweepPage> {
         Result<std::vector<AgentPlatformRunPO>> got =
             ListActiveAdShortcutRuns(db_handle_, ctx, "run-", "run-~", cursor, size);
         if (!got) return Fail(got.error());
         testsupport::SweepPage out;
         for (const AgentPlatformRunPO& r : *got) out.ids.push_back(r.RunID);
         if (static_cast<int>(got->size()) == size) out.next = got->back().RunID;
         return out;
       }},
  };
  testsupport::PagingSweep(db_).Expect("conversations/adagent", rows);
}

TEST_P(AdAgentSweepsTest, PlanSweep) {
  if (!postgres()) GTEST_SKIP() << "plans are PostgreSQL's";
  std::vector<testsupport::PlanRow> rows;
  rows.push_back({
      .operation = "ClaimAdAgentSchedule",
      .tables = {"ad_agent_schedules"},
      .seed = [&](const Context& ctx) { return SeedSchedules(ctx); },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        Result<ClaimAdAgentScheduleResult> claim = ClaimAdAgentSchedule(
            Database(s, false), ctx, "s000100", kScope, At(0), std::chrono::minutes(10));
        if (!claim) return Fail(claim.error());
        return claim->Claimed ? Ok() : Errorf("s000100 was not claimed");
      },
      .limit = 1,
  });
  // Shortcut runs: one in a hundred of the range still active.
  rows.push_back({
      .operation = "ListActiveAdShortcutRuns",
      .tables = {"agent_platform_runs"},
      .seed =
          [&](const Context& ctx) {
            return SeedRuns(
                ctx, kPlanSchedules,
                {{"status", "CASE WHEN i % 100 = 0 THEN 'running' ELSE 'completed' END"}});
          },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        Result<std::vector<AgentPlatformRunPO>> got =
            ListActiveAdShortcutRuns(Database(s, false), ctx, "run-", "run-~", "run-050000", 100);
        if (!got) return Fail(got.error());
        return got->size() == 100 ? Ok() : Errorf("%d runs", static_cast<int>(got->size()));
      },
      .limit = 100,
  });
  for (int limit : {50, 200}) {
    rows.push_back({
        .operation = "ListDueAdAgentScheduleIDs",
        .tables = {"ad_agent_schedules"},
        .seed = [&](const Context& ctx) { return SeedSchedules(ctx); },
        .run = [&, limit](const Context& ctx, const orm::Session& s) -> Status {
          Result<std::vector<std::string>> ids =
              ListDueAdAgentScheduleIDs(Database(s, false), ctx, kScope, At(0), limit);
          if (!ids) return Fail(ids.error());
          // The scope's due rows: one in a hundred of its own, and the free pending firings.
          if (ids->size() != static_cast<size_t>(limit)) {
            return Errorf("%d due ids, want %d", static_cast<int>(ids->size()), limit);
          }
          return Ok();
        },
        .limit = limit,
    });
  }
  // The workspace listing over the public and the legacy rows: the first page and one from the
  // middle of the project.
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, kAdAgentScheduleWorkspacePageIndexesSQL));
  for (std::string after : {"", "s050001"}) {
    rows.push_back({
        .operation = "ListWorkspaceAdAgentSchedules",
        .tables = {"ad_agent_schedules", "workspaces"},
        .seed = [&](const Context& ctx) { return SeedWorkspaceSchedules(ctx); },
        .run = [&, after](const Context& ctx, const orm::Session& s) -> Status {
          Result<std::vector<AdAgentSchedulePO>> page = ListWorkspaceAdAgentSchedules(
              Database(s, false), ctx, kScope, adagenttesting::kUser, adagenttesting::kWorkspace,
              after.empty() ? "" : adagenttesting::kProject, after, 51);
          if (!page) return Fail(page.error());
          if (page->size() != 51) {
            return Errorf("%d schedules, want 51", static_cast<int>(page->size()));
          }
          return Ok();
        },
        .limit = 51,
        .small_tables = {"workspaces"},
    });
  }
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("conversations/adagent", rows);
}

// The schedule writers (creation under the quota lock, edits, enabling, deletion, and the runner's
// claim, dispatch, release and finish) against each other over four schedules of one owner, and
// the shortcut run completion over two shortcut tasks: no deadlock, and the quota holds afterwards.
//
// The completion locks its task, then its run (FOR UPDATE), then shares the result's resource
// version and message (FOR SHARE), and writes the task and the run. The retry head writers lock
// one head each (the locked read, the save and the claim: one row, FOR UPDATE or one conditional
// UPDATE): not multi-lock writers.
//
// The forced pairs: a creation against a creation of the same request (the quota lock, then the
// request's row), each held after the quota lock; a completion against a completion of the same
// task (the task, the run, the version and the message), each held after the task's lock. Left
// out, with one lock or none in common: every other pair (enabling locks its schedule's row alone;
// the edit, the claim, the dispatch, the release and the finish are one conditional UPDATE of one
// row; a creation locks no schedule that exists; the completion locks no schedule).
TEST_P(AdAgentSweepsTest, LockOrderSweep) {
  if (!postgres()) GTEST_SKIP() << "the sweep races PostgreSQL sessions";
  constexpr int kWorkers = 16;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    AdAgentSchedulePO p = Proposal("req-lock-" + std::to_string(i), At(-1));
    p.ID = "s-lock-" + std::to_string(i);
    ids.push_back(MustCreate(p).ID);
  }
  // Two running shortcut tasks sc-0 and sc-1, each with its run and its result's version and
  // message.
  ASSERT_TRUE((db_.AutoMigrate<AgentPlatformTaskPO, AgentPlatformMessagePO>(ctx_).ok()));
  ZELNOR_ASSERT_OK(testsupport::FakeResourceStore::CreateTables(ctx_, db_));
  const std::vector<std::string> shortcuts = {"sc-0", "sc-1"};
  for (const std::string& id : shortcuts) {
    AgentPlatformTaskPO task = testsupport::NewRunningTask(id);
    task.ConversationID = "conv-" + id;
    task.RootRunID = task.CurrentRunID;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &task));
    AgentPlatformRunPO run = testsupport::NewTaskRun(task, "running");
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &run));
    ResourceVersionV2Descriptor version;
    version.ResourceID = "res-" + id;
    version.VersionID = "ver-" + id;
    version.ProjectID = task.ProjectID;
    version.Name = "result";
    version.Status = "active";
    version.Metadata = "{}";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &version));
    AgentPlatformMessagePO m;
    m.MessageID = "msg-" + id;
    m.ConversationID = task.ConversationID;
    m.RunID = task.CurrentRunID;
    m.ProjectID = task.ProjectID;
    m.ThreadID = task.ThreadID;
    m.Role = "assistant";
    m.ContentText = "resource";
    m.Status = "completed";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &m));
  }
  // A completion of shortcut task id: its result locked, then the task and the run written.
  auto complete = [&](const Database& db, const Context& ctx, const std::string& id) {
    return WithAdShortcutTaskRunLock(
        db, ctx, id, "run-" + id,
        [&, id](const Database& tx, const AgentPlatformTaskPO& task,
                const AgentPlatformRunPO& run) -> Status {
          Result<AdShortcutResult> result = LockAdShortcutResult(
              tx, ctx, task.ProjectID, task.ThreadID, "res-" + id, "ver-" + id, "msg-" + id);
          if (!result) return Fail(result.error());
          Result<int64_t> n = tx.DB.Model<AgentPlatformTaskPO>()
                                  .Where("task_id = ?", task.TaskID)
                                  .UpdateColumn(ctx, "revision", task.Revision + 1);
          if (!n) return Fail(n.error());
          n = tx.DB.Model<AgentPlatformRunPO>()
                  .Where("run_id = ?", run.RunID)
                  .UpdateColumn(ctx, "updated_at", clock_.Now());
          if (!n) return Fail(n.error());
          return Ok();
        });
  };
  std::vector<Database> stores;
  for (int w = 0; w < kWorkers; ++w) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    stores.push_back(Database(*s, false));
  }
  std::atomic<int64_t> next{0};
  // The lease token of a schedule's firing, when one is held.
  auto token = [&](const Database& db, const std::string& id) -> std::string {
    AdAgentSchedulePO row;
    if (!db.DB.Model<AdAgentSchedulePO>().Where("id = ?", id).Take(ctx_, &row)) return "";
    return row.LeaseToken;
  };
  // An edit needs a schedule without a pending firing: edits and releases run more often.
  auto op = [&](std::string name, auto body, int weight = 1) {
    return testsupport::MixedLoadOp{.name = std::move(name),
                                    .weight = weight,
                                    .run = [&, body](int w, std::mt19937_64& rng) -> Status {
                                      return body(stores[w], ids[rng() % ids.size()], rng);
                                    }};
  };
  using adagenttesting::kProject;
  using adagenttesting::kThread;
  using adagenttesting::kUser;
  testsupport::LockOrderGroup group{
      .name = "conversations/adagent",
      .ops =
          {
              op("CreateAdAgentSchedule",
                 [&](const Database& db, const std::string&, std::mt19937_64&) -> Status {
                   AdAgentSchedulePO p = Proposal("req-new-" + std::to_string(next++), At(60));
                   return testsupport::SweepStatus(CreateAdAgentSchedule(db, ctx_, &p));
                 }),
              op(
                  "UpdateAdAgentSchedule",
                  [&](const Database& db, const std::string& id, std::mt19937_64&) -> Status {
                    AdAgentSchedulePO row;
                    if (Status st =
                            db.DB.Model<AdAgentSchedulePO>().Where("id = ?", id).Take(ctx_, &row);
                        !st) {
                      return st;
                    }
                    AdAgentSchedulePO edit = row;
                    edit.Prompt = "edited";
                    edit.NextRunAt = At(30);
                    return UpdateAdAgentSchedule(db, ctx_, &edit, row.Revision);
                  },
                  4),
              op("SetAdAgentScheduleEnabled",
                 [&](const Database& db, const std::string& id, std::mt19937_64& rng) {
                   return SetAdAgentScheduleEnabled(db, ctx_, id, kScope, kUser, kProject, kThread,
                                                    rng() % 2 == 0, At(-1), At(0));
                 }),
              op("ClaimAdAgentSchedule",
                 [&](const Database& db, const std::string& id, std::mt19937_64&) {
                   return testsupport::SweepStatus(
                       ClaimAdAgentSchedule(db, ctx_, id, kScope, At(0), std::chrono::minutes(5)));
                 }),
              op("MarkAdAgentScheduleDispatched",
                 [&](const Database& db, const std::string& id, std::mt19937_64&) -> Status {
                   const std::string t = token(db, id);
                   if (t.empty()) return Ok();
                   return MarkAdAgentScheduleDispatched(db, ctx_, id, kScope, t, "run-" + t,
                                                        "task-" + t, At(0));
                 }),
              op(
                  "ReleaseAdAgentSchedule",
                  [&](const Database& db, const std::string& id, std::mt19937_64&) -> Status {
                    const std::string t = token(db, id);
                    if (t.empty()) return Ok();
                    return ReleaseAdAgentSchedule(db, ctx_, id, kScope, t, At(0));
                  },
                  3),
              op("FinishAdAgentSchedule",
                 [&](const Database& db, const std::string& id, std::mt19937_64&) -> Status {
                   const std::string t = token(db, id);
                   if (t.empty()) return Ok();
                   return FinishAdAgentSchedule(db, ctx_, id, kScope, t, At(-1), "succeeded", "",
                                                At(0));
                 }),
              testsupport::MixedLoadOp{.name = "WithAdShortcutTaskRunLock",
                                       .run = [&](int w, std::mt19937_64& rng) -> Status {
                                         return complete(stores[w], ctx_,
                                                         shortcuts[rng() % shortcuts.size()]);
                                       }},
          },
      // Lost races: a stale revision, a lease taken or freed by another writer, the quota.
      .tolerated =
          [](const Error& e) {
            return e.Is(ErrAdAgentScheduleConflict) || e.Is(ErrAdAgentScheduleNotFound);
          },
      .invariants = [&](const Context& ctx) -> std::vector<std::string> {
        Result<int64_t> n =
            db_.Model<AdAgentSchedulePO>()
                .Where("user_id = ? AND project_id = ? AND deleted_at IS NULL", kUser, kProject)
                .Count(ctx);
        if (!n) return {n.error().Text()};
        if (*n > kAdAgentScheduleQuota) return {std::to_string(*n) + " schedules past the quota"};
        return {};
      },
  };
  const testsupport::ForcedSide creation{
      .name = "CreateAdAgentSchedule",
      .first_lock =
          [](std::string_view sql) {
            return sql.find("pg_advisory_xact_lock(") != std::string_view::npos;
          },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        AdAgentSchedulePO p = Proposal("req-forced", At(60));
        return testsupport::SweepStatus(CreateAdAgentSchedule(Database(s, false), ctx, &p));
      }};
  // The load's creations gone (room under the quota), the forced request not made yet.
  group.forced.push_back(
      {.a = creation, .b = creation, .reset = [&](const Context& ctx) -> Status {
         Result<int64_t> n =
             db_.Exec(ctx,
                      "DELETE FROM ad_agent_schedules WHERE request_id LIKE 'req-new-%' OR "
                      "request_id = 'req-forced'");
         return n ? Ok() : Status(Fail(n.error()));
       }});
  const testsupport::ForcedSide completion{
      .name = "WithAdShortcutTaskRunLock",
      .first_lock =
          [](std::string_view sql) {
            return sql.find("agent_platform_tasks") != std::string_view::npos &&
                   sql.find("FOR UPDATE") != std::string_view::npos;
          },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        return complete(Database(s, false), ctx, "sc-0");
      }};
  group.forced.push_back(
      {.a = completion, .b = completion, .reset = [](const Context&) { return Ok(); }});
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// The retry heads' claim at 10^5 task commands, all but a few of them finished.
class AdRetryHeadSweepsTest : public testsupport::TimelineTablesTest<> {};

TEST_F(AdRetryHeadSweepsTest, PlanSweep) {
  const std::vector<testsupport::PlanRow> rows = {{
      .operation = "ClaimAdGenerationRetryHead",
      .tables = {"agent_platform_task_commands"},
      .seed = [&](const Context& ctx) -> Status {
        AgentPlatformTaskCommandPO cmd =
            testsupport::NewTaskCommand("template", "task-1", "succeeded", 1);
        cmd.CommandType = std::string(kAdGenerationRetryCommandType);
        cmd.PayloadJSON = orm::Json(R"({"runtime_scope":"lane-a"})");
        if (Status st = db_.Create(ctx, &cmd); !st) return st;
        return testsupport::CopyTemplateRows(
            ctx, db_, "agent_platform_task_commands", "command_id",
            {{"command_id", "'cmd-' || lpad(i::text, 6, '0')"},
             {"idempotency_key", "'key-' || i"},
             {"status", "CASE WHEN i % 1000 = 0 THEN 'pending' ELSE t.status END"},
             {"attempts", "CASE WHEN i % 1000 = 0 THEN 0 ELSE t.attempts END"}},
            0, 99999);
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        AgentPlatformTaskCommandPO head;
        head.CommandID = "cmd-050000";
        head.Attempts = 0;
        ZELNOR_ASSIGN_OR_RETURN(
            bool claimed,
            ClaimAdGenerationRetryHead(Database(s, false), ctx, "lane-a", &head, clock_.Now()));
        return claimed ? Ok() : Errorf("cmd-050000 was not claimed");
      },
      .limit = 1,
  }};
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("conversations/adagent", rows);
}

}  // namespace
}  // namespace zelnor::database
