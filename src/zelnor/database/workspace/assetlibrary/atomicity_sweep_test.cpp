// The family's multi-statement writes, each faulted at every statement (tests/support's sweep).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/workspace/assetlibrary/assetlibrary_testing.h"
#include "zelnor/database/workspace/assetlibrary/ingest.h"
#include "zelnor/database/workspace/assetlibrary/library.h"
#include "zelnor/database/workspace/assetlibrary/migrations.h"
#include "zelnor/database/workspace/assetlibrary/product_profiles.h"
#include "zelnor/database/workspace/assetlibrary/versions.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;

// Adds the product-profile table to the base fixture and gives the rows helpers that seed or edit
// data. Run, AddJob and OwnedVersion return Status, as a row's setup and intermediates do. Run and
// AddJob write through the fixture's db_, while each run works on the session s it is handed.
class AssetLibraryAtomicitySweepTest : public testsupport::AssetLibraryTest {
 protected:
  void SetUp() override {
    AssetLibraryTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so without this
    // test the next line would go on with a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(EnsureAssetLibraryProductProfileTable(db, ctx_));
  }

  // Drops the affected-row count: a statement that matches nothing still gives Ok, so a seeding
  // UPDATE relies on its row being there.
  Status Run(const std::string& sql) const {
    if (Result<int64_t> n = db_.Exec(ctx_, sql); !n) return Fail(n.error());
    return Ok();
  }

  // A migration job of project `project` for user 7 in workspace w1.
  Status AddJob(const std::string& project, const std::string& status, int64_t attempts,
                std::optional<Time> next_retry, const std::string& owner = "",
                std::optional<Time> lease_end = std::nullopt) const {
    AssetLibraryMigrationPO job;
    job.Kind = "project";
    job.LocalWorkspaceID = "w1";
    job.UserID = 7;
    job.ProjectID = project;
    job.Status = status;
    job.Attempts = attempts;
    job.NextRetryAt = next_retry;
    job.LeaseOwner = owner;
    job.LeaseExpiresAt = lease_end;
    // Both stamps are the fixed now_, not the session clock's now. A row whose operation stamps
    // the clock's now must therefore list these columns as volatile; the migration claim, which is
    // given now_, need not.
    job.CreatedAt = now_;
    job.UpdatedAt = now_;
    return db_.Create(ctx_, &job);
  }

  // Workspace wl (public wsA), its project pA, and version r1/v1 of pA.
  Status OwnedVersion(const std::string& public_id) {
    AddWorkspace("wl", "wsA");
    AddProject("pA", 7, "wl", public_id);
    AddVersion("r1", "v1", "pA", public_id, "wl");
    // The Add calls hand back no status here, so their failures are read from the test's own
    // state. HasFailure covers the whole test so far: an earlier failed expectation also makes
    // this seeding fail.
    if (HasFailure()) return Fail(Errorf("seeding failed"));
    return Ok();
  }

  // 2023-11-14T22:13:20Z, a whole number of microseconds, so a timestamptz column stores it
  // without rounding. The due times and leases in the rows are set against it.
  const Time now_ = Time::FromUnixMicro(1'700'000'000'000'000);
};

// Each row pairs a setup that seeds the tables with a run that makes one call into the family. An
// intermediate builds, by separate statements, the state left when a fault falls after one of the
// operation's commits. A row without one allows just two outcomes, untouched or complete, so an
// operation that gains a commit of its own needs an intermediate here.
TEST_F(AssetLibraryAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> jobs = {"asset_library_migrations"};
  const std::vector<std::string> owned = {"workspaces", "projects", "resource_versions_v2"};
  // The clean run and each retry stamp the session clock's now, which moves between runs.
  const std::vector<std::string> stamped = {"created_at", "updated_at", "next_retry_at"};
  const std::vector<testsupport::SweepRow> rows = {
      {
          // An older migrations table without its progress counters and the claim's index, one
          // job kept: the set-up adds them all or nothing.
          .operation = "EnsureAssetLibraryTables",
          .tables = jobs,
          .setup = [&](const Context&) -> Status {
            if (Status st = Run("ALTER TABLE asset_library_migrations DROP COLUMN IF EXISTS "
                                "done_count, DROP COLUMN IF EXISTS total_count");
                !st) {
              return st;
            }
            if (Status st = Run("DROP INDEX IF EXISTS idx_asset_library_migrations_claimable");
                !st) {
              return st;
            }
            // Written as SQL that names its columns, none of them a dropped counter, so the insert
            // fits the older table. The job gives the added columns an existing row to fill.
            return Run(
                "INSERT INTO asset_library_migrations (kind, local_workspace_id, user_id, "
                "project_id, status, attempts, lease_owner, last_error, created_at, "
                "updated_at) VALUES ('project', 'w1', 7, 'p1', 'pending', 0, '', '', "
                "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return EnsureAssetLibraryTables(Database(s, false), ctx);
          },
          .check = [&](const Context& ctx) -> Status {
            // Ok from the run does not by itself show that anything was added, so the index and a
            // counter column are looked up by name.
            Result<bool> index = db_.HasIndex(ctx, "asset_library_migrations",
                                              "idx_asset_library_migrations_claimable");
            if (!index) return Fail(index.error());
            Result<bool> column = db_.HasColumn(ctx, "asset_library_migrations", "total_count");
            if (!column) return Fail(column.error());
            if (!*index || !*column) return Fail(Errorf("the set-up left the table incomplete"));
            return Ok();
          },
      },
      {
          // The columns go in one statement that commits by itself; the index is a concurrent
          // build, outside any transaction: a fault after the columns leaves them without it,
          // and the next set-up builds it.
          .operation = "EnsureAssetLibraryIngestColumns",
          .tables = owned,
          .setup = [&](const Context&) -> Status {
            if (Status st = Run("DROP INDEX IF EXISTS idx_resource_versions_v2_asset_library_due");
                !st) {
              return st;
            }
            if (Status st = Run("ALTER TABLE resource_versions_v2 "
                                "DROP COLUMN IF EXISTS asset_library_state, "
                                "DROP COLUMN IF EXISTS asset_library_canonical, "
                                "DROP COLUMN IF EXISTS asset_library_attempts, "
                                "DROP COLUMN IF EXISTS asset_library_next_at");
                !st) {
              return st;
            }
            // Seeded after the columns are gone, so the version predates them and adding them must
            // give an existing row its defaults.
            return OwnedVersion("wsA");
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return EnsureAssetLibraryIngestColumns(Database(s, false), ctx);
          },
          .check = [&](const Context& ctx) -> Status {
            // A concurrent build that fails leaves an index of that name behind with indisvalid
            // false, so looking for the name alone would accept a broken index. The answer must be
            // one row, and true.
            std::vector<bool> valid;
            if (Status st = db_.Scan(ctx, &valid,
                                     "SELECT i.indisvalid FROM pg_index i JOIN pg_class c ON "
                                     "c.oid = i.indexrelid WHERE c.relname = "
                                     "'idx_resource_versions_v2_asset_library_due'");
                !st) {
              return st;
            }
            if (valid.size() != 1 || !valid.front()) {
              return Fail(Errorf("the ingest index is missing or invalid"));
            }
            return Ok();
          },
          .intermediates = {[&](const Context&) -> Status {
            // Only the columns: the seeded version gets 0 attempts and null in the other three.
            // The index stays out, since its build comes after this commit.
            return Run(
                "ALTER TABLE resource_versions_v2 "
                "ADD COLUMN asset_library_state varchar(16) DEFAULT NULL, "
                "ADD COLUMN asset_library_canonical varchar(255) DEFAULT NULL, "
                "ADD COLUMN asset_library_attempts smallint NOT NULL DEFAULT 0, "
                "ADD COLUMN asset_library_next_at timestamptz DEFAULT NULL");
          }},
      },
      {
          // The claim commits before the owners are resolved: a fault in the resolution leaves
          // the version claimed (due again after the lease), which the contract declares.
          .operation = "ClaimAssetLibraryIngest",
          .tables = owned,
          .setup = [&](const Context&) -> Status {
            if (Status st = OwnedVersion("wsA"); !st) return st;
            // No WHERE is needed, as the seeding adds one version. It is due 13 minutes 20 seconds
            // before now_ (22:00:00 against 22:13:20), so the claim must take it.
            return Run(
                "UPDATE resource_versions_v2 SET asset_library_state = 'pending', "
                "asset_library_next_at = '2023-11-14T22:00:00Z'");
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // now_ goes in as the claim's time, so each run moves the due time to the same
            // instant, 22:18:20, and the row needs no volatile column.
            Result<std::vector<AssetLibraryIngestPO>> got =
                ClaimAssetLibraryIngest(Database(s, false), ctx, now_, minutes(5), 10);
            if (!got) return Fail(got.error());
            return Ok();
          },
          .intermediates = {[&](const Context& ctx) -> Status {
            // The committed claim changes one column: the due time becomes now_ plus the 5-minute
            // lease, and the state stays 'pending'.
            Result<int64_t> n =
                db_.Exec(ctx, "UPDATE resource_versions_v2 SET asset_library_next_at = ?",
                         Time::FromUnixMicro(now_.Add(minutes(5)).UnixMicro()));
            if (!n) return Fail(n.error());
            return Ok();
          }},
      },
      {
          // A workspace version filed under the legacy workspace only: the tombstone reads it,
          // resolves the legacy workspace and writes once.
          .operation = "TombstoneWorkspaceResourceVersion",
          .tables = owned,
          .setup = [&](const Context&) -> Status {
            AddWorkspace("wl", "wsA");
            // Project and public id are blank, so the call for wsA can reach this version only
            // through workspace wl, which maps to wsA.
            AddVersion("r1", "v1", "", "", "wl");
            if (HasFailure()) return Fail(Errorf("seeding failed"));
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<bool> done =
                TombstoneWorkspaceResourceVersion(Database(s, false), ctx, "wsA", "r1", "v1");
            if (!done) return Fail(done.error());
            // false is a successful answer that wrote nothing; made a failure here, it cannot pass
            // for a tombstone that happened.
            if (!*done) return Fail(Errorf("nothing tombstoned"));
            return Ok();
          },
          .volatile_columns = {"updated_at", "deleted_at"},
      },
      {
          // The insert commits alone; a fault in the read-back leaves the job enqueued, and the
          // next call finds it.
          .operation = "EnqueueAssetLibraryMigration",
          .tables = jobs,
          .setup = [&](const Context&) -> Status { return Ok(); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::optional<AssetLibraryMigrationPO>> job =
                EnqueueAssetLibraryMigration(Database(s, false), ctx, "project", "w1", 7, "p1");
            if (!job) return Fail(job.error());
            if (!*job) return Fail(Errorf("no job read back"));
            return Ok();
          },
          .intermediates = {[&](const Context&) -> Status {
            // The whole job as the insert leaves it. Its times come from now_ while the
            // operation's come from the clock, which the volatile columns in stamped allow for.
            return AddJob("p1", "pending", 0, now_);
          }},
          .volatile_columns = stamped,
      },
      {
          // The exhaust sweep commits before the claim: a fault at the claim leaves the lapsed
          // job at the limit exhausted, which the contract declares.
          .operation = "ClaimAssetLibraryMigration",
          .tables = jobs,
          .setup = [&](const Context&) -> Status {
            // p0 meets both conditions of the exhaust sweep: its lease ended a minute before now_,
            // and its 3 attempts equal the limit passed below. p1 is pending and was due a minute
            // ago, so the claim still has a job to hand out once p0 is exhausted.
            if (Status st = AddJob("p0", "running", 3, std::nullopt, "gone", now_.Add(-minutes(1)));
                !st) {
              return st;
            }
            return AddJob("p1", "pending", 0, now_.Add(-minutes(1)));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::optional<AssetLibraryMigrationPO>> job =
                ClaimAssetLibraryMigration(Database(s, false), ctx, "worker", now_, minutes(5), 3);
            if (!job) return Fail(job.error());
            if (!*job) return Fail(Errorf("nothing claimed"));
            return Ok();
          },
          .intermediates = {[&](const Context& ctx) -> Status {
            // p0 as the sweep leaves it, with lease, owner and retry time cleared; p1 is
            // untouched, still pending with 0 attempts. updated_at takes now_, the time the
            // operation is given, so it can be compared like the other columns.
            Result<int64_t> n = db_.Exec(
                ctx,
                "UPDATE asset_library_migrations SET status = 'exhausted', "
                "lease_expires_at = NULL, next_retry_at = NULL, lease_owner = '', "
                "last_error = 'migration lease expired at maximum attempts', updated_at = ? "
                "WHERE project_id = 'p0'",
                now_);
            if (!n) return Fail(n.error());
            return Ok();
          }},
      },
      {
          // 250 projects go in two batches, each its own statement: a fault at the second leaves
          // the first batch, and the next call adds the rest.
          .operation = "EnqueueAssetLibraryProjectMigrations",
          .tables = jobs,
          .setup = [&](const Context&) -> Status { return Ok(); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            std::vector<std::string> projects;
            for (int i = 0; i < 250; ++i) projects.push_back("p" + std::to_string(1000 + i));
            return EnqueueAssetLibraryProjectMigrations(Database(s, false), ctx, "w1", 7, projects);
          },
          .intermediates = {[&](const Context&) -> Status {
            // The first batch holds 200 names, p1000 to p1199; the remaining 50, p1200 to p1249,
            // belong to the second statement. A change to the batch size has to be carried over to
            // this count.
            for (int i = 0; i < 200; ++i) {
              if (Status st = AddJob("p" + std::to_string(1000 + i), "pending", 0, now_); !st) {
                return st;
              }
            }
            return Ok();
          }},
          .volatile_columns = {"id", "created_at", "updated_at", "next_retry_at"},
      },
      {
          .operation = "WithAssetLibraryProductProfile",
          .tables = {"asset_library_product_profiles"},
          .setup = [&](const Context&) -> Status {
            return Run(
                "INSERT INTO asset_library_product_profiles (ostrande_workspace_id, "
                "directory_id, entity_type, schema_version, revision, profile, "
                "creation_request_id, creation_hash, created_by, updated_by, created_at, "
                "updated_at) VALUES ('wsA', 'd1', 'product', 1, 1, '{}', 'req-1', 'h1', "
                "7, 7, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return WithAssetLibraryProductProfile(
                Database(s, false), ctx, "wsA", "d1",
                [](AssetLibraryProductProfilePO* p) -> Result<bool> {
                  if (p == nullptr) return Fail(Errorf("no profile"));
                  // Constants, not increments: a retry after a fault ends with the same 2 and 8 as
                  // a clean run, however often the callback ran. Both differ from the seeded 1 and
                  // 7, so a lost write shows.
                  p->Revision = 2;
                  p->UpdatedBy = 8;
                  return true;
                });
          },
          .volatile_columns = {"updated_at"},
      },
  };
  // The fixture's clock goes in too, since operations such as the enqueue take their stamps from
  // the session clock.
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/assetlibrary", rows);
}

}  // namespace
}  // namespace zelnor::database
