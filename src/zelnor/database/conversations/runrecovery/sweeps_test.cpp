// The recovery scan's store sweeps: its pages through equal update times, and its plans at 10^5
// runs (most finished with a few open, and most open after a cursor) on the schema the agent
// set-up builds.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/conversations/agentschema/schema.h"
#include "zelnor/database/conversations/runrecovery/recovery.h"

namespace zelnor::database {
namespace {

// The cursor in PlanSweep is worked out from this count, and run ids are padded to six digits, so
// at this size they sort as text in the same order as by number.
constexpr int kPlanRuns = 100000;
constexpr int kPlanPage = 500;

// The same base URL, tenant and lane stand in the JSON that SeedRuns writes. Change both together,
// or the sweeps filtered by this owner look for runs that were not seeded.
const AgentPlatformRunRecoveryOwner kNativeOwner{
    .APBaseURL = "https://ap", .APTenantID = "tenant-a", .RuntimeScope = "lane-a"};

// Holds one base time per test. Seeded update times and page cursors are both offsets from it, so
// they can be matched exactly.
class RecoverySweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so without this
    // check the lines below would run on a session that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = EnsureAgentPlatformTables(Database(db_, false));
    // The host tables are created only once the agent tables stand. An earlier failure stays in st
    // and is the one the assertion reports.
    if (st) st = testsupport::CreateHostTables(ctx_, db_);
    ZELNOR_ASSERT_OK(st);
    base_ = clock_.Now();
  }

  // n runs copied from one template (run-000000 ...), the overridden columns as SQL over i.
  Status SeedRuns(const Context& ctx, int n, std::map<std::string, std::string> differ) {
    // Only the template goes through the ORM; the copies are made in SQL, which keeps a seed of
    // 100,000 runs to a few calls from here.
    AgentPlatformRunPO run;
    run.RunID = "template";
    run.ProjectID = "p1";
    run.ThreadID = "th1";
    run.ClientRunID = "client-template";
    run.Status = "running";
    run.ContinuationContextJSON =
        orm::Json(R"({"native_protocol_start":{"backend_lane":"lane-a","ap_base_url":"https://ap",)"
                  R"("ap_tenant_id":"tenant-a"}})");
    run.CreatedAt = base_;
    run.UpdatedAt = base_;
    if (Status st = db_.Create(ctx, &run); !st) return st;
    // emplace keeps an entry the caller already gave, so these are defaults. For i = 42 the id is
    // run-000042. lpad also cuts longer text, so more than a million runs would repeat ids.
    differ.emplace("run_id", "'run-' || lpad(i::text, 6, '0')");
    differ.emplace("client_run_id", "'client-' || i");
    return testsupport::CopyTemplateRows(ctx, db_, "agent_platform_runs", "run_id", differ, 0,
                                         n - 1);
  }

  const Context ctx_ = Context::Background();
  Time base_;
};

// Seeding without overrides leaves every copy at the template's update time, so a scan can only
// move forward by run id. Paging by time alone would repeat or lose runs here.
TEST_F(RecoverySweepsTest, PagingSweep) {
  // A page's cursor is the last run's update time and id.
  auto page = [&](const std::vector<AgentPlatformRunRecoveryOwner>& owners) {
    // owners is copied because the returned function outlives the argument, which is a temporary
    // in the calls below. The other captures live as long as the test.
    return [&, owners](const Context& ctx, const std::string& cursor,
                       int size) -> Result<testsupport::SweepPage> {
      Time after;
      std::string afterID;
      // An empty cursor asks for the first page and leaves both the time and the id at their
      // defaults.
      if (!cursor.empty()) {
        after = base_;  // every seeded run shares it
        afterID = cursor;
      }
      Result<std::vector<AgentPlatformRunPO>> runs = ListActiveAgentPlatformRunsPage(
          Database(db_, false), ctx, after, afterID, Time{}, size, owners);
      if (!runs) return Fail(runs.error());
      testsupport::SweepPage out;
      for (const AgentPlatformRunPO& r : *runs) out.ids.push_back(r.RunID);
      // Only a full page gives a cursor; a short one ends the scan. With 4 runs and a size of 2,
      // the second page is full too, so a third, empty page is what ends it.
      if (static_cast<int>(runs->size()) == size) out.next = runs->back().RunID;
      return out;
    };
  };
  auto seed = [&](const Context& ctx, int n) { return SeedRuns(ctx, n, {}); };
  const std::vector<testsupport::PageRow> rows = {
      {.operation = "ListActiveAgentPlatformRunsPage",
       .tables = {"agent_platform_runs"},
       .seed = seed,
       .page = page({kNativeOwner})},
      {.operation = "ListActiveAgentPlatformRuns",
       .tables = {"agent_platform_runs"},
       .seed = seed,
       // The first page is this call; the later ones go on from its cursor.
       .page = [&](const Context& ctx, const std::string& cursor,
                   int size) -> Result<testsupport::SweepPage> {
         // ListActiveAgentPlatformRuns takes a size but no cursor, so it can serve only the first
         // page. The empty owner list keeps the later pages free of an owner filter, as the first
         // one is.
         if (!cursor.empty()) return page({})(ctx, cursor, size);
         Result<std::vector<AgentPlatformRunPO>> runs =
             ListActiveAgentPlatformRuns(Database(db_, false), ctx, size);
         if (!runs) return Fail(runs.error());
         testsupport::SweepPage out;
         for (const AgentPlatformRunPO& r : *runs) out.ids.push_back(r.RunID);
         if (static_cast<int>(runs->size()) == size) out.next = runs->back().RunID;
         return out;
       }},
  };
  testsupport::PagingSweep(db_).Expect("conversations/runrecovery", rows);
}

TEST_F(RecoverySweepsTest, PlanSweep) {
  // Most runs finished long ago, one in a hundred still active, spread over the whole history.
  auto mostlyFinished = [&](const Context& ctx) {
    // The copies with i = 0, 100, 200 and so on are running: 1,000 of 100,000, twice the page
    // size, so the limit still cuts the result.
    return SeedRuns(ctx, kPlanRuns,
                    {{"status", "CASE WHEN i % 100 = 0 THEN 'running' ELSE 'completed' END"},
                     {"updated_at", "t.updated_at + i * interval '1 second'"}});
  };
  // Seven in eight runs active, three to an update time, of this owner's lane or another's.
  auto mostlyActive = [&](const Context& ctx) {
    // Integer division puts runs 0 to 2 at the base time, 3 to 5 one second later, and so on. Even
    // runs keep the template's lane-a and odd ones get lane-b.
    return SeedRuns(
        ctx, kPlanRuns,
        {{"status",
          "CASE i % 8 WHEN 6 THEN 'completed' WHEN 7 THEN 'canceling' ELSE 'running' END"},
         {"updated_at", "t.updated_at + (i / 3) * interval '1 second'"},
         {"continuation_context_json",
          "CASE WHEN i % 2 = 0 THEN t.continuation_context_json ELSE "
          "jsonb_set(t.continuation_context_json, '{native_protocol_start,backend_lane}', "
          "'\"lane-b\"') END"}});
  };
  // The page after the middle run.
  const Time middle = base_.Add(std::chrono::seconds(kPlanRuns / 2 / 3));
  // The padding must match the ids from SeedRuns. Run 50000 has the update time base plus 50000 /
  // 3 = 16666 seconds, shared with 49998 and 49999. It is running and in lane-a, so it is a cursor
  // that either paged query could have produced.
  const std::string middleID = Sprintf("run-%06d", kPlanRuns / 2);
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "ListActiveAgentPlatformRuns",
          .tables = {"agent_platform_runs"},
          .seed = mostlyFinished,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                ListActiveAgentPlatformRuns(Database(s, false), ctx, kPlanPage));
          },
          .limit = kPlanPage,
      },
      {
          .operation = "ListActiveAgentPlatformRunsPage",
          .tables = {"agent_platform_runs"},
          .seed = mostlyActive,
          .seed_name = "mostly active",
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(ListActiveAgentPlatformRunsPage(
                Database(s, false), ctx, middle, middleID, Time{}, kPlanPage, {}));
          },
          .limit = kPlanPage,
      },
      {
          .operation = "ListActiveAgentPlatformRunsPage (the owner's lane)",
          .tables = {"agent_platform_runs"},
          .seed = mostlyActive,
          .seed_name = "mostly active",
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // In every eight runs, numbers 0, 2 and 4 are both active and in this owner's lane, so
            // a page of 500 has to reach over about 1,333 runs.
            const std::vector<AgentPlatformRunRecoveryOwner> owners = {kNativeOwner};
            return testsupport::SweepStatus(ListActiveAgentPlatformRunsPage(
                Database(s, false), ctx, middle, middleID, Time{}, kPlanPage, owners));
          },
          .limit = kPlanPage,
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("conversations/runrecovery", rows);
}

}  // namespace
}  // namespace zelnor::database
