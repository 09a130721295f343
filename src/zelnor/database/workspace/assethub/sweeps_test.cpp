// The family's store sweeps: id lists, caller text and ids, plans at 10^5 rows and lock order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/assethub/backfill.h"
#include "zelnor/database/workspace/assethub/pointers.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/resources/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;

// The backfill calls work on the task table alone and the pointer calls on the other two, so each
// sweep row names one of these lists.
const std::vector<std::string> kBackfills = {"asset_hub_project_backfills"};
const std::vector<std::string> kPointerTables = {"projects", "resource_versions_v2"};

// Fixture that gives each test a PostgreSQL session with both pointer tables and the backfill
// table. The seed helpers return a Status instead of asserting, because they run inside lambdas
// that report errors through their own return value.
class AssetHubSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so both are
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tables must exist before the ALTER below. The extra parentheses keep the comma in the
    // template argument list from splitting the macro's argument.
    ASSERT_TRUE((db_.AutoMigrate<ProjectPO, ResourceVersionV2Descriptor>(ctx_).ok()));
    // The host's schema carries the pointer columns on both tables.
    for (const char* table : {"projects", "resource_versions_v2"}) {
      // Both columns default to the empty string, which is how a row without a hub asset reads, so
      // inserts that leave them out still give a valid unmirrored row.
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, std::string("ALTER TABLE ") + table +
                                          " ADD COLUMN asset_hub_asset_id text DEFAULT '', "
                                          "ADD COLUMN asset_hub_asset_urn text DEFAULT ''"));
    }
    // The backfill table comes from the family's own set-up function and not from AutoMigrate, so
    // the tests run against the definition that function creates.
    ZELNOR_ASSERT_OK(EnsureAssetHubProjectBackfillTable(Database(db_, false), ctx_));
  }

  // Keeps only success or the error and drops the row count, so a statement that affected no rows
  // is also Ok.
  Status Run(const std::string& sql) const {
    if (Result<int64_t> n = db_.Exec(ctx_, sql); !n) return Fail(n.error());
    return Ok();
  }

  // Versions "default" of resources r<i> for i in [1, n], of project p1, carrying hub asset h<i>.
  Status SeedVersions(int n) const {
    // For g = 2 this writes resource r2, owner 102, hub asset h2 and urn:h2. The shared number
    // lets a test work out the hub id from the resource id after the pointer is gone. Calling it
    // twice without emptying the table repeats the same ids.
    return Run(
        "INSERT INTO resource_versions_v2 (resource_id, version_id, project_id, "
        "owner_user_id, name, oss_key, status, asset_hub_asset_id, asset_hub_asset_urn) "
        "SELECT 'r' || g, 'default', 'p1', 100 + g, 'v' || g, 'k/' || g, 'ready', "
        "'h' || g, 'urn:h' || g FROM generate_series(1, " +
        std::to_string(n) + ") g");
  }

  // Project p1 carrying hub asset h1, p2 without one.
  Status SeedProjects() const {
    // p2 exists with empty pointer columns, so a test can tell a project without an asset from a
    // project that is not there.
    return Run(
        "INSERT INTO projects (project_id, user_id, type, is_deleted, asset_hub_asset_id, "
        "asset_hub_asset_urn) VALUES ('p1', 1, 'regular', false, 'h1', 'urn:h1'), "
        "('p2', 1, 'regular', false, '', '')");
  }

  const Context ctx_ = Context::Background();
  // A fixed instant, 1,700,000,000 seconds after the Unix epoch, so the times passed to the
  // backfill calls do not depend on the wall clock.
  const Time now_ = Time::FromUnixMicro(1'700'000'000'000'000);
};

TEST_F(AssetHubSweepsTest, IdListSweep) {
  // Must equal the hub ids that SeedVersions(5) writes, since the seed returns this list as the
  // stored set. Single digits keep text order and number order the same; an h10 would sort before
  // h2 both in the map and in the ORDER BY below.
  const std::vector<std::string> stored = {"h1", "h2", "h3", "h4", "h5"};
  auto seed = [&](const Context&) -> Result<std::vector<std::string>> {
    if (Status st = SeedVersions(5); !st) return Fail(st.error());
    return stored;
  };
  const std::vector<testsupport::IdListRow> rows = {
      {
          .operation = "ListResourceVersionOwnersByAssetHubIDs",
          .tables = kPointerTables,
          .seed = seed,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            Result<std::map<std::string, int64_t>> owners = ListResourceVersionOwnersByAssetHubIDs(
                Database(db_, false), ctx, std::vector<std::string>(ids.begin(), ids.end()));
            if (!owners) return Fail(owners.error());
            std::vector<std::string> out;
            // Only the keys are compared. The map holds a hub id once however often it was asked
            // for and yields ids in ascending order, so a request for h3, h1, h3 can give at most
            // h1, h3.
            for (const auto& [id, owner] : *owners) out.push_back(id);
            return out;
          },
      },
      {
          // The cleared versions, read back by the hub id they carried (their resource r<i>).
          .operation = "ClearAssetHubPointersByAssetIDs",
          .tables = kPointerTables,
          .seed = seed,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            if (Status st = ClearAssetHubPointersByAssetIDs(
                    Database(db_, false), ctx, std::vector<std::string>(ids.begin(), ids.end()));
                !st) {
              return Fail(st.error());
            }
            std::vector<std::string> cleared;
            // A cleared row no longer holds its hub id, so the id is rebuilt: substr from position
            // 2 drops the r, and r3 becomes h3. SeedVersions gives every row a non-empty hub id,
            // so an empty one here marks a row that the call cleared.
            Status st = db_.Scan(ctx, &cleared,
                                 "SELECT 'h' || substr(resource_id, 2) FROM resource_versions_v2 "
                                 "WHERE asset_hub_asset_id = '' ORDER BY resource_id");
            if (!st) return Fail(st.error());
            return cleared;
          },
      },
  };
  testsupport::IdListSweep(db_).Expect("workspace/assethub", rows);
}

// The family's invalid-argument error: refused caller text.
bool invalidHubText(const Error& err) {
  // The check depends on the wording of the message, so a change to that text in the store
  // functions must be repeated here or their refusals will no longer be recognised.
  return err.Text().find("holds a NUL byte or is not valid UTF-8") != std::string::npos;
}

// Each text row sends a string through one call and reads the stored column back, so text kept
// unchanged can be told from text that was altered or refused. The blank rows probe the id
// argument instead and only report whether something was found.
TEST_F(AssetHubSweepsTest, TextSweep) {
  auto projects = [&](const Context&) -> Status { return SeedProjects(); };
  auto versions = [&](const Context&) -> Status { return SeedVersions(1); };
  // The column of the row, read back.
  auto column = [&](const Context& ctx,
                    const std::string& sql) -> Result<std::optional<std::string>> {
    std::vector<std::string> out;
    if (Status st = db_.Scan(ctx, &out, sql); !st) return Fail(st.error());
    // Zero rows or several rows are an error, not an empty value, so a setup that left the wrong
    // number of rows cannot pass as a read-back.
    if (out.size() != 1) return Fail(Errorf("%d rows read back", out.size()));
    return std::optional<std::string>(out.front());
  };
  auto pendingTask = [&](const Context& ctx) -> Status {
    // next_retry_at is left out and lease_owner is empty, so neither a retry time nor a lease
    // holds the task back from a claim at now_.
    Result<int64_t> n =
        db_.Exec(ctx,
                 "INSERT INTO asset_hub_project_backfills (project_id, status, attempt_count, "
                 "last_trigger, lease_owner, last_error, created_at, updated_at) VALUES "
                 "('p1', 'pending', 0, 'worker', '', '', ?, ?)",
                 now_, now_);
    if (!n) return Fail(n.error());
    return Ok();
  };
  const Database db(db_, false);
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "UpdateProjectAssetHubPointer",
          .tables = kPointerTables,
          .setup = projects,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The text goes into the hub id and, behind the urn: prefix, into the URN as well;
            // only the id column is read back.
            if (Status st = UpdateProjectAssetHubPointer(db, ctx, "p1", text, "urn:" + text); !st) {
              return Fail(st.error());
            }
            return column(ctx, "SELECT asset_hub_asset_id FROM projects WHERE project_id = 'p1'");
          },
          .invalid = invalidHubText,
      },
      {
          .operation = "UpdateResourceVersionAssetHubPointer",
          .tables = kPointerTables,
          .setup = versions,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // Here the probed text is the URN, while the hub id stays h1 as seeded. The read-back
            // has no WHERE clause and relies on SeedVersions(1) leaving a single version.
            if (Status st =
                    UpdateResourceVersionAssetHubPointer(db, ctx, "r1", "default", "h1", text);
                !st) {
              return Fail(st.error());
            }
            return column(ctx, "SELECT asset_hub_asset_urn FROM resource_versions_v2");
          },
          .invalid = invalidHubText,
      },
      {
          .operation = "ClaimAssetHubProjectBackfill",
          .tables = kBackfills,
          .setup = pendingTask,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The probed text is the lease owner. Only an error is checked here: if the claim took
            // no task, the read-back would return the empty lease_owner of the pending row instead
            // of the text.
            Result<std::optional<AssetHubProjectBackfillPO>> got =
                ClaimAssetHubProjectBackfill(db, ctx, text, now_, minutes(5), 3);
            if (!got) return Fail(got.error());
            return column(ctx, "SELECT lease_owner FROM asset_hub_project_backfills");
          },
          .invalid = invalidHubText,
      },
      {
          .operation = "BeginManualAssetHubProjectBackfill",
          .tables = kBackfills,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // This row needs no setup, because the manual start creates the task for the project
            // that the text names. The read-back therefore expects exactly one row.
            Result<AssetHubProjectBackfillPO> got =
                BeginManualAssetHubProjectBackfill(db, ctx, text, "admin", now_, minutes(5));
            if (!got) return Fail(got.error());
            return column(ctx, "SELECT project_id FROM asset_hub_project_backfills");
          },
          .invalid = invalidHubText,
      },
      {
          .operation = "FinishAssetHubProjectBackfill",
          .tables = kBackfills,
          .setup = [&](const Context& ctx) -> Status {
            // Only a claimed task can be finished under a lease, so the setup inserts one and
            // claims it as w. The claim must come second, as it needs the pending row.
            if (Status st = pendingTask(ctx); !st) return st;
            return testsupport::SweepStatus(
                ClaimAssetHubProjectBackfill(db, ctx, "w", now_, minutes(5), 3));
          },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // Task 1 is the first id a fresh table hands out, so the setup's row has to be the
            // first one inserted. The owner w must match the claim made in the setup, because the
            // finishing UPDATE is fenced by the lease.
            if (Status st = FinishAssetHubProjectBackfill(db, ctx, 1, "w", "failed", text,
                                                          std::nullopt, now_);
                !st) {
              return Fail(st.error());
            }
            return column(ctx, "SELECT last_error FROM asset_hub_project_backfills");
          },
          .invalid = invalidHubText,
      },
  };
  // Each seed returns an id that its own rows contain, and each call reduces its result to a bool,
  // so lookups, lists and updates can be probed in the same way.
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetProjectAssetHubPointer",
          .tables = kPointerTables,
          .seed = [&](const Context&) -> Result<std::string> {
            if (Status st = SeedProjects(); !st) return Fail(st.error());
            return std::string("p2");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<std::optional<ProjectAssetHubPointerPO>> got =
                GetProjectAssetHubPointer(db, ctx, id);
            if (!got) return Fail(got.error());
            return got->has_value();
          },
      },
      {
          .operation = "GetResourceVersionByAssetHubID",
          .tables = kPointerTables,
          .seed = [&](const Context&) -> Result<std::string> {
            // The lookup also resolves the owner of the version it finds, and the seeded version
            // belongs to p1, so the projects are seeded along with it.
            if (Status st = SeedProjects(); !st) return Fail(st.error());
            if (Status st = SeedVersions(1); !st) return Fail(st.error());
            return std::string("h1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<std::optional<ResourceVersionAssetHubPO>> got =
                GetResourceVersionByAssetHubID(db, ctx, id);
            if (!got) return Fail(got.error());
            return got->has_value();
          },
      },
      {
          .operation = "ListPublishedResourceVersionsByProject",
          .tables = kPointerTables,
          .seed = [&](const Context&) -> Result<std::string> {
            // No projects row is seeded; p1 appears only as the version's project_id, so this row
            // relies on the listing not needing the project itself.
            if (Status st = SeedVersions(1); !st) return Fail(st.error());
            return std::string("p1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<std::vector<ResourceVersionAssetHubPO>> got =
                ListPublishedResourceVersionsByProject(db, ctx, id);
            if (!got) return Fail(got.error());
            return !got->empty();
          },
      },
      {
          .operation = "UpdateProjectAssetHubPointer",
          .tables = kPointerTables,
          .seed = [&](const Context&) -> Result<std::string> {
            if (Status st = SeedProjects(); !st) return Fail(st.error());
            return std::string("p2");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Status st = UpdateProjectAssetHubPointer(db, ctx, id, "h9", "urn:h9");
            // An update that matches no row is the counterpart of a lookup that finds nothing, so
            // it becomes false. This test must come before the general one, which would turn it
            // into a failure.
            if (!st && st.error().Is(orm::ErrRecordNotFound)) return false;
            if (!st) return Fail(st.error());
            return true;
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("workspace/assethub", texts, blanks);
}

TEST_F(AssetHubSweepsTest, PlanSweep) {
  const std::vector<testsupport::PlanRow> rows = {{
      // 10^5 tasks whose 99,000 oldest succeeded: the claim reads the open ones only.
      .operation = "ClaimAssetHubProjectBackfill",
      .tables = kBackfills,
      .seed = [&](const Context& ctx) -> Status {
        // Tasks g = 1 to 99,000 are finished and 99,001 to 100,000 are pending. As the claim goes
        // in id order, a walk along the primary key would pass 99,000 finished rows before the
        // first open one, while an index of claimable rows begins at it.
        Result<int64_t> n = db_.Exec(
            ctx,
            "INSERT INTO asset_hub_project_backfills (project_id, status, attempt_count, "
            "last_trigger, next_retry_at, lease_owner, last_error, created_at, updated_at) "
            "SELECT 'p' || g, CASE WHEN g <= 99000 THEN 'succeeded' ELSE 'pending' END, 0, "
            "'worker', NULL, '', '', ?, ? FROM generate_series(1, 100000) g",
            now_, now_);
        if (!n) return Fail(n.error());
        return Ok();
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // Uses the session handed in by the sweep and not db_, so that the claim's statements run
        // where the sweep can examine them.
        Result<std::optional<AssetHubProjectBackfillPO>> got =
            ClaimAssetHubProjectBackfill(Database(s, false), ctx, "w", now_, minutes(5), 3);
        if (!got) return Fail(got.error());
        // A claim that finds nothing also returns without an error, so it is made a failure here;
        // otherwise the plan could be judged on a run that took no task.
        if (!*got) return Fail(Errorf("nothing claimed"));
        return Ok();
      },
      .limit = 1,
  }};
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/assethub", rows);
}

TEST_F(AssetHubSweepsTest, LockOrderSweep) {
  // Projects p1..p3 and one version each, all carrying hub assets h1..h3; one pending task per
  // project.
  auto reset = [&](const Context& ctx) -> Status {
    const std::vector<std::string> tables = {"projects", "resource_versions_v2",
                                             "asset_hub_project_backfills"};
    // The same ids are inserted on every reset and a project can have only one task, so the tables
    // have to be emptied first.
    if (Status st = testsupport::EmptyTables(db_, ctx, tables); !st) return st;
    // Project p2 and version r2 both carry h2, so clearing one id changes a row in each table.
    // That is what makes the order between the two tables matter.
    if (Status st = Run("INSERT INTO projects (project_id, user_id, type, is_deleted, "
                        "asset_hub_asset_id, asset_hub_asset_urn) SELECT 'p' || g, 1, 'regular', "
                        "false, 'h' || g, 'urn:h' || g FROM generate_series(1, 3) g");
        !st) {
      return st;
    }
    if (Status st = Run("INSERT INTO asset_hub_project_backfills (project_id, status, "
                        "attempt_count, last_trigger, lease_owner, last_error, created_at, "
                        "updated_at) SELECT 'p' || g, 'pending', 0, 'worker', '', '', now(), now() "
                        "FROM generate_series(1, 3) g");
        !st) {
      return st;
    }
    return SeedVersions(3);
  };
  ZELNOR_ASSERT_OK(reset(ctx_));
  const Database db(db_, false);
  // The remainder is 0 to 2, so adding 1 gives h1 to h3; a draw of 7 gives h2. With so few ids,
  // concurrent workers often meet on the same rows.
  auto hub = [](std::mt19937_64& rng) { return "h" + std::to_string(1 + rng() % 3); };
  auto project = [](std::mt19937_64& rng) { return "p" + std::to_string(1 + rng() % 3); };
  std::atomic<int64_t> clock{0};
  // The atomic counter gives every call its own whole second after now_, whichever worker makes
  // it. With leases of one millisecond, a lease taken at second 5 ends at 5.001, before second 6,
  // so an earlier claim does not keep a task out of reach for the rest of the load.
  auto at = [&] { return now_.Add(std::chrono::seconds(++clock)); };
  // Matches on the exact start of the statement, so lower case, leading space or a WITH clause in
  // front would not count as an UPDATE.
  auto first_update = [](std::string_view sql) { return sql.starts_with("UPDATE"); };
  auto clear = [&](std::vector<std::string> ids) {
    // ids is captured by value because the returned lambda outlives this call; a reference to the
    // parameter would dangle.
    return [ids](const Context& ctx, const orm::Session& s) -> Status {
      return ClearAssetHubPointersByAssetIDs(Database(s, false), ctx, ids);
    };
  };
  testsupport::LockOrderGroup group;
  group.name = "workspace/assethub";
  group.ops = {
      {.name = "ClearAssetHubPointersByAssetIDs",
       .weight = 2,
       .run =
           [&](int, std::mt19937_64& rng) {
             // The three draws are independent and may repeat or come unsorted, such as h3, h1,
             // h3, so the clear also meets duplicate ids under load.
             return ClearAssetHubPointersByAssetIDs(db, ctx_, {hub(rng), hub(rng), hub(rng)});
           }},
      {.name = "UpdateResourceVersionAssetHubPointer",
       .run =
           [&](int, std::mt19937_64& rng) {
             const std::string h = hub(rng);
             // Puts the seeded pairing back: h2 gives r2, h2 and urn:h2. This undoes what the
             // clears removed, so later clears keep finding rows to lock.
             return UpdateResourceVersionAssetHubPointer(db, ctx_, "r" + h.substr(1), "default", h,
                                                         "urn:" + h);
           }},
      {.name = "UpdateProjectAssetHubPointer",
       .run =
           [&](int, std::mt19937_64& rng) {
             const std::string p = project(rng);
             // Locks one projects row, in the table that a clear reaches second. It can make a
             // clear wait, but since it holds no version row it cannot close a cycle with it.
             return UpdateProjectAssetHubPointer(db, ctx_, p, "h" + p.substr(1),
                                                 "urn:h" + p.substr(1));
           }},
      {.name = "ClaimAssetHubProjectBackfill",
       .run =
           [&](int worker, std::mt19937_64&) {
             // Each worker claims under its own name. No operation in this group finishes a task,
             // so a claimed one comes free again only when its short lease runs out.
             return testsupport::SweepStatus(
                 ClaimAssetHubProjectBackfill(db, ctx_, "w" + std::to_string(worker), at(),
                                              std::chrono::milliseconds(1), 1000000));
           }},
      {.name = "BeginManualAssetHubProjectBackfill",
       .run =
           [&](int worker, std::mt19937_64& rng) {
             // The project is one of the three that already have a task, so the manual start
             // should reuse that row; the count in the invariant below depends on it.
             return testsupport::SweepStatus(BeginManualAssetHubProjectBackfill(
                 db, ctx_, project(rng), "m" + std::to_string(worker), at(),
                 std::chrono::milliseconds(1)));
           }},
  };
  // A busy task or a lease another start took over is a lost race.
  group.tolerated = [](const Error& err) {
    return err.Is(ErrAssetHubProjectBackfillBusy) || err.Is(ErrAssetHubProjectBackfillLeaseLost);
  };
  group.invariants = [&](const Context& ctx) -> std::vector<std::string> {
    Result<int64_t> n = db_.Model<AssetHubProjectBackfillPO>().Count(ctx);
    // A failed count is returned as a broken invariant, because an empty list would read as
    // success.
    if (!n) return {n.error().Text()};
    if (*n != 3) return {"the load changed the number of backfill tasks"};
    return {};
  };
  group.options.duration = std::chrono::milliseconds(1500);
  // Both sides clear the same rows but name them in opposite order. If locks followed the caller's
  // order, one side could hold h1 and wait for h3 while the other held h3 and waited for h1.
  // Locking in key order makes one side simply wait for the other.
  group.forced = {{
      .a = {"ClearAssetHubPointersByAssetIDs h1 h2 h3", first_update, clear({"h1", "h2", "h3"})},
      .b = {"ClearAssetHubPointersByAssetIDs h3 h2 h1", first_update, clear({"h3", "h2", "h1"})},
      .reset = reset,
  }};
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

}  // namespace
}  // namespace zelnor::database
