// The family's multi-statement writes, each faulted at every statement (tests/support's sweep).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/workspace/assethub/backfill.h"
#include "zelnor/database/workspace/assethub/pointers.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/resources/records.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;

// Prepares the project, version and backfill tables on PostgreSQL and offers helpers that insert
// rows through db_. The helpers return a Status rather than asserting, so the sweep's set-up
// callbacks can pass a failure on.
class AssetHubAtomicitySweepTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE((db_.AutoMigrate<ProjectPO, ResourceVersionV2Descriptor>(ctx_).ok()));
    // The host's schema carries the pointer columns on both tables.
    for (const char* table : {"projects", "resource_versions_v2"}) {
      // There is no IF NOT EXISTS, so this relies on the migrated record types not bringing these
      // columns themselves.
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, std::string("ALTER TABLE ") + table +
                                          " ADD COLUMN asset_hub_asset_id text DEFAULT '', "
                                          "ADD COLUMN asset_hub_asset_urn text DEFAULT ''"));
    }
    // Creates the backfill table up front, since the set-ups below alter it or insert into it.
    ZELNOR_ASSERT_OK(EnsureAssetHubProjectBackfillTable(Database(db_, false), ctx_));
  }

  // Project `id` of user 1 carrying hub asset `hub`.
  Status AddProject(const std::string& id, const std::string& hub) const {
    // The URN is derived from the hub id: "hub-1" gives "urn:hub-1", and an empty id gives an
    // empty URN, so a project without an asset has neither.
    Result<int64_t> n = db_.Exec(ctx_,
                                 "INSERT INTO projects (project_id, user_id, type, is_deleted, "
                                 "asset_hub_asset_id, asset_hub_asset_urn) "
                                 "VALUES (?, 1, 'regular', false, ?, ?)",
                                 id, hub, hub.empty() ? std::string() : "urn:" + hub);
    if (!n) return Fail(n.error());
    return Ok();
  }

  // Version `version` of resource `id` in project p1 carrying hub asset `hub`.
  Status AddVersion(const std::string& id, const std::string& version,
                    const std::string& hub) const {
    ResourceVersionV2Descriptor d;
    d.ResourceID = id;
    d.VersionID = version;
    d.ProjectID = "p1";
    d.Status = "ready";
    d.OwnerUserID = 7;
    d.Name = "name " + id;
    d.OSSKey = "k/" + id;
    // The descriptor sets no pointer values, so the row is created first and the pointers are
    // filled in by the UPDATE that follows, matched by resource and version id.
    if (Status st = db_.Create(ctx_, &d); !st) return st;
    Result<int64_t> n = db_.Exec(ctx_,
                                 "UPDATE resource_versions_v2 SET asset_hub_asset_id = ?, "
                                 "asset_hub_asset_urn = ? WHERE resource_id = ? AND version_id = ?",
                                 hub, "urn:" + hub, id, version);
    if (!n) return Fail(n.error());
    return Ok();
  }

  // A task of project `project` in the given state.
  Status AddTask(const std::string& project, const std::string& status, int64_t attempts,
                 std::optional<Time> next_retry, const std::string& owner = "",
                 std::optional<Time> lease_end = std::nullopt) const {
    // An absent retry or lease time stays unset in the row, and an empty owner means that no
    // worker holds the task.
    AssetHubProjectBackfillPO t;
    t.ProjectID = project;
    t.Status = status;
    t.AttemptCount = attempts;
    t.LastTrigger = "worker";
    t.NextRetryAt = next_retry;
    t.LeaseOwner = owner;
    t.LeaseExpiresAt = lease_end;
    t.CreatedAt = now_;
    t.UpdatedAt = now_;
    return db_.Create(ctx_, &t);
  }

  const Context ctx_ = Context::Background();
  // A fixed instant, so the lease and retry times derived from it come out the same at every
  // set-up.
  const Time now_ = Time::FromUnixMicro(1'700'000'000'000'000);
};

TEST_F(AssetHubAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> backfills = {"asset_hub_project_backfills"};
  // Each entry prepares its rows through db_ and then runs the operation on the session handed to
  // run, which is the one under test. An operation may appear twice when it takes different paths
  // depending on the rows it finds.
  const std::vector<testsupport::SweepRow> rows = {
      {
          // An older table: the attempt and success times and the claim's index not there yet,
          // one task kept. The set-up adds them all or nothing.
          .operation = "EnsureAssetHubProjectBackfillTable",
          .tables = backfills,
          .setup = [&](const Context& ctx) -> Status {
            // IF EXISTS lets the set-up also run on a table where the columns or the index are
            // already gone.
            for (const char* sql : {"ALTER TABLE asset_hub_project_backfills "
                                    "DROP COLUMN IF EXISTS last_attempt_at, "
                                    "DROP COLUMN IF EXISTS succeeded_at",
                                    "DROP INDEX IF EXISTS "
                                    "idx_asset_hub_project_backfills_claimable"}) {
              if (Result<int64_t> n = db_.Exec(ctx, sql); !n) return Fail(n.error());
            }
            // Written as plain SQL with its own column list, so it does not depend on the two
            // columns just dropped.
            Result<int64_t> row = db_.Exec(
                ctx,
                "INSERT INTO asset_hub_project_backfills (project_id, status, attempt_count, "
                "last_trigger, lease_owner, last_error, created_at, updated_at) VALUES "
                "('p1', 'pending', 0, 'worker', '', '', ?, ?)",
                now_, now_);
            if (!row) return Fail(row.error());
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return EnsureAssetHubProjectBackfillTable(Database(s, false), ctx);
          },
          .check = [&](const Context& ctx) -> Status {
            // The index and a dropped column are looked up separately, because a run that stopped
            // halfway could leave one without the other. Either one missing turns into an error.
            Result<bool> index = db_.HasIndex(ctx, "asset_hub_project_backfills",
                                              "idx_asset_hub_project_backfills_claimable");
            if (!index) return Fail(index.error());
            Result<bool> column = db_.HasColumn(ctx, "asset_hub_project_backfills", "succeeded_at");
            if (!column) return Fail(column.error());
            if (!*index || !*column) return Fail(Errorf("the set-up left the table incomplete"));
            return Ok();
          },
      },
      {
          .operation = "ClaimAssetHubProjectBackfill",
          .tables = backfills,
          .setup = [&](const Context&) -> Status {
            // p0 has already succeeded and is there as a row the claim should pass over. p1 is
            // pending and its retry time lies one minute before now_, so it is due.
            if (Status st = AddTask("p0", "succeeded", 1, std::nullopt); !st) return st;
            return AddTask("p1", "pending", 0, now_.Add(-minutes(1)));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::optional<AssetHubProjectBackfillPO>> got = ClaimAssetHubProjectBackfill(
                Database(s, false), ctx, "worker-1", now_, minutes(5), 3);
            if (!got) return Fail(got.error());
            // An empty result is reported as a failure; otherwise the entry could pass without the
            // claim having written anything.
            if (!*got) return Fail(Errorf("nothing claimed"));
            return Ok();
          },
      },
      {
          // A task whose worker lease ran out: the manual start takes it over.
          .operation = "BeginManualAssetHubProjectBackfill",
          .tables = backfills,
          .setup = [&](const Context&) -> Status {
            // The lease ended one minute before now_, so worker-1 still stands as owner but no
            // longer holds the task.
            return AddTask("p1", "processing", 1, std::nullopt, "worker-1", now_.Add(-minutes(1)));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(BeginManualAssetHubProjectBackfill(
                Database(s, false), ctx, "p1", "admin", now_, minutes(5)));
          },
      },
      {
          // A project without a task: the manual start inserts it first.
          .operation = "BeginManualAssetHubProjectBackfill",
          .tables = backfills,
          .setup = [&](const Context&) -> Status { return Ok(); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(BeginManualAssetHubProjectBackfill(
                Database(s, false), ctx, "p2", "admin", now_, minutes(5)));
          },
          .volatile_columns = {"created_at"},
      },
      {
          .operation = "ClearAssetHubPointersByAssetIDs",
          .tables = {"projects", "resource_versions_v2"},
          .setup = [&](const Context&) -> Status {
            // The pairs hold string literals, which become std::string when passed to AddProject.
            for (const auto& [id, hub] :
                 {std::pair{"p1", "hub-1"}, std::pair{"p2", "hub-2"}, std::pair{"p3", "hub-3"}}) {
              if (Status st = AddProject(id, hub); !st) return st;
            }
            // The two versions of r1 carry different assets, so clearing has to match on the asset
            // rather than the resource. r2 and p3 carry hub-3, which is not in the list below, and
            // should keep their pointers.
            if (Status st = AddVersion("r1", "default", "hub-1"); !st) return st;
            if (Status st = AddVersion("r1", "v2", "hub-2"); !st) return st;
            return AddVersion("r2", "default", "hub-3");
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The ids come unsorted and with hub-1 twice, to cover input that a caller has not
            // tidied. They match projects p1 and p2 and both versions of r1.
            return ClearAssetHubPointersByAssetIDs(Database(s, false), ctx,
                                                   {"hub-2", "hub-1", "hub-1"});
          },
      },
  };
  // The entries' callbacks hold references to the fixture and to this test's locals, so the sweep
  // has to finish before the test body returns.
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/assethub", rows);
}

}  // namespace
}  // namespace zelnor::database
