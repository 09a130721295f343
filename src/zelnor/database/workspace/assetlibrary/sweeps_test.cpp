// The family's store sweeps: id lists, pages, caller text, replays, plans at 10^5 rows and lock
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/assetlibrary/assetlibrary_testing.h"
#include "zelnor/database/workspace/assetlibrary/ingest.h"
#include "zelnor/database/workspace/assetlibrary/library.h"
#include "zelnor/database/workspace/assetlibrary/migrations.h"
#include "zelnor/database/workspace/assetlibrary/product_profiles.h"
#include "zelnor/database/workspace/assetlibrary/versions.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;

// These one-table lists are shared by the sweep rows below, which name the tables their operation
// works on.
const std::vector<std::string> kJobs = {"asset_library_migrations"};
const std::vector<std::string> kCollections = {"asset_library_collections"};
const std::vector<std::string> kProfiles = {"asset_library_product_profiles"};
const std::vector<std::string> kVersions = {"resource_versions_v2"};

// Extends the family's fixture with the profile table, the unsynced index and bulk seeders. Each
// seeder builds its rows from generate_series in one INSERT, so seeding 100,000 rows costs one
// round trip. The ids it forms are fixed by the row number, which lets the tests name rows such as
// "r000001" without reading them back.
class AssetLibrarySweepsTest : public testsupport::AssetLibraryTest {
 protected:
  void SetUp() override {
    AssetLibraryTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so without this
    // test the set-up would carry on with a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The profile table is created here because the profile seeder and several sweep rows insert
    // into it.
    ZELNOR_ASSERT_OK(EnsureAssetLibraryProductProfileTable(db, ctx_));
    // The host provisions resource_versions_v2 with the library's page index.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, std::string(kAssetLibraryUnsyncedIndexSQL)));
  }

  // Drops the affected-row count and keeps the error, so that a seed statement can be returned
  // directly as a Status.
  Status Run(const std::string& sql) const {
    if (Result<int64_t> n = db_.Exec(ctx_, sql); !n) return Fail(n.error());
    return Ok();
  }

  // n migration jobs of user 7 in w1 for projects p<i>; the first `done` of them done, the rest
  // pending and due.
  Status SeedJobs(int n, int done) const {
    // SeedJobs(6, 3) gives p1 to p3 as done and p4 to p6 as pending. The counts are integers
    // joined into the SQL, while the three times are bound in order to next_retry_at, created_at
    // and updated_at. The retry time is one minute before now_, which makes the pending jobs due
    // for a claim made at now_.
    Result<int64_t> r = db_.Exec(
        ctx_,
        "INSERT INTO asset_library_migrations (kind, local_workspace_id, user_id, project_id, "
        "status, attempts, done_count, total_count, next_retry_at, lease_owner, last_error, "
        "created_at, updated_at) SELECT 'project', 'w1', 7, 'p' || g, CASE WHEN g <= " +
            std::to_string(done) +
            " THEN 'done' ELSE 'pending' END, 0, 0, 0, ?, '', '', ?, ? FROM generate_series(1, " +
            std::to_string(n) + ") g",
        now_.Add(-minutes(1)), now_, now_);
    if (!r) return Fail(r.error());
    return Ok();
  }

  // n "ready" image versions r<i>/v of project p1 in public workspace wsA; the first `synced` of
  // them synced, the rest unsynced; with `pending`, the unsynced ones queued for ingest and due.
  Status SeedVersions(int n, int synced, bool pending = false) const {
    // The project row may already be there: the lock-order reset empties jobs and versions but not
    // projects, then seeds again. Without ON CONFLICT DO NOTHING that second seed would fail on
    // p1.
    if (Status st = Run("INSERT INTO projects (project_id, user_id, workspace_id, "
                        "ostrande_workspace_id, is_deleted) VALUES ('p1', 7, '', 'wsA', false) "
                        "ON CONFLICT DO NOTHING");
        !st) {
      return st;
    }
    // SeedVersions(100000, 99000, true) marks r000001 to r099000 as synced and queues r099001 to
    // r100000. A CASE without ELSE yields NULL, so synced rows get no ingest state and unsynced
    // rows get no sync time. Padding makes text order match number order, as r000010 sorts after
    // r000009 while r10 would sort before r9. lpad cuts longer numbers, so n above 999999 would
    // produce repeated keys.
    return Run(
        "INSERT INTO resource_versions_v2 (resource_id, version_id, project_id, "
        "ostrande_workspace_id, workspace_id, thread_id, resource_type, status, name, media_type, "
        "created_at, updated_at, asset_library_synced_at, asset_library_state, "
        "asset_library_next_at) SELECT 'r' || lpad(g::text, 6, '0'), 'v', 'p1', 'wsA', '', '', "
        "'image', 'ready', 'n' || g, 'image/png', '2024-01-01T00:00:00Z', "
        "'2024-01-01T00:00:00Z', CASE WHEN g <= " +
        std::to_string(synced) + " THEN timestamptz '2024-01-02T00:00:00Z' END, " +
        (pending ? "CASE WHEN g > " + std::to_string(synced) + " THEN 'pending' END, " : "NULL, ") +
        (pending ? "CASE WHEN g > " + std::to_string(synced) +
                       " THEN timestamptz '2023-01-01T00:00:00Z' END "
                 : "NULL ") +
        "FROM generate_series(1, " + std::to_string(n) + ") g");
  }

  // n collections of user 7 in wsA, kind "avatar", directories d<i>.
  Status SeedCollections(int n) const {
    // The id is left to the database, so the sequence supplies the number that the listing uses as
    // its cursor. The directories must differ because workspace and user are the same in each row,
    // which leaves the directory to satisfy the unique index.
    return Run(
        "INSERT INTO asset_library_collections (ostrande_workspace_id, user_id, kind, "
        "directory_id, access_context, name, avatar_id, created_at, updated_at) "
        "SELECT 'wsA', 7, 'avatar', 'd' || g, '', 'c' || g, '', '2024-01-01T00:00:00Z', "
        "'2024-01-01T00:00:00Z' FROM generate_series(1, " +
        std::to_string(n) + ") g");
  }

  // n product profiles of user 7 in wsA with extraction ids e<i>; the first `finished` of them
  // done, the rest extracting.
  Status SeedProfiles(int n, int finished) const {
    // The document and remaining extraction columns are omitted and take their defaults. Request
    // ids differ per row because workspace and creator do not, and the creation index spans all
    // three. Extraction ids are padded to six digits since they serve as a text cursor: row 1 is
    // e000001, not e1.
    return Run(
        "INSERT INTO asset_library_product_profiles (ostrande_workspace_id, directory_id, "
        "entity_type, schema_version, revision, profile, creation_request_id, creation_hash, "
        "created_by, updated_by, extraction_id, extraction_status) SELECT 'wsA', 'd' || g, "
        "'product', 1, 1, '{}', 'req-' || g, 'h', 7, 7, 'e' || lpad(g::text, 6, '0'), "
        "CASE WHEN g <= " +
        std::to_string(finished) + " THEN 'done' ELSE 'extracting' END FROM generate_series(1, " +
        std::to_string(n) + ") g");
  }

  // A fixed instant keeps seeded times the same from run to run. The due time that SeedVersions
  // gives queued versions is earlier, so an ingest claim made at now_ finds them due.
  const Time now_ = Time::FromUnixMicro(1'700'000'000'000'000);
};

// Keeps the order and any repeats of the rows, so a listing that returns a row twice yields its id
// twice. Row is deduced from both arguments, so the id function has to take the same record type
// as the vector holds.
template <class Row>
std::vector<std::string> idsOf(const std::vector<Row>& rows, std::string (*id)(const Row&)) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(id(r));
  return out;
}

// Returns the resource id even though the record also has a version id. The seeded versions all
// carry the version "v", so the resource id tells them apart and the paging calls can supply "v"
// as the rest of the cursor.
std::string versionID(const LibraryResourceVersionPO& v) { return v.ResourceID; }
// The numeric id travels as text because a sweep page holds strings; the collections row turns it
// back into a number.
std::string collectionID(const AssetLibraryCollectionPO& c) { return std::to_string(c.ID); }
// A NULL extraction id becomes an empty string, the same value that stands for the start of a
// listing, so it would be no use as a cursor. SeedProfiles gives each row an id, which avoids that
// case.
std::string extractionID(const AssetLibraryProductProfilePO& p) {
  return p.ExtractionID.value_or("");
}
std::string projectID(const ProjectPO& p) { return p.ProjectID; }

// A page of a keyset listing: the ids it returned and, unless it was empty, its last id as the
// next cursor (an empty page ends the walk).
template <class Row>
Result<testsupport::SweepPage> keysetPage(Result<std::vector<Row>> rows,
                                          std::string (*id)(const Row&)) {
  // A failed listing is passed on as an error, so it cannot be taken for the empty page that ends
  // a walk.
  if (!rows) return Fail(rows.error());
  testsupport::SweepPage page;
  page.ids = idsOf(*rows, id);
  // Calling back() on an empty vector is undefined, so next is left as it was for an empty page.
  if (!page.ids.empty()) page.next = page.ids.back();
  return page;
}

// Each row pairs a seeder for n records with a function that fetches one page after a cursor. The
// listings take different cursors (a number, one id, or ids in two or three parts), and the page
// functions translate the sweep's single string into the form each one needs. An empty string
// stands for the first page throughout.
TEST_F(AssetLibrarySweepsTest, PagingSweep) {
  const std::vector<testsupport::PageRow> rows = {
      {
          .operation = "ListAssetLibraryCollections",
          .tables = kCollections,
          .seed = [&](const Context&, int n) -> Status { return SeedCollections(n); },
          .page = [&](const Context& ctx, const std::string& cursor,
                      int size) -> Result<testsupport::SweepPage> {
            // An empty cursor has to be handled first because std::stoll throws on it. It becomes
            // 0, the same start value the plan sweep passes for the first page.
            const int64_t after = cursor.empty() ? 0 : std::stoll(cursor);
            return keysetPage(ListAssetLibraryCollections(db, ctx, "wsA", 7, "", after, size),
                              collectionID);
          },
      },
      {
          .operation = "ListProductExtractions",
          .tables = kProfiles,
          .seed = [&](const Context&, int n) -> Status { return SeedProfiles(n, 0); },
          .page = [&](const Context& ctx, const std::string& cursor,
                      int size) -> Result<testsupport::SweepPage> {
            // The cursor is the extraction id itself, so no translation is needed. The seed marks
            // none of the profiles as finished, leaving all n of them extracting.
            return keysetPage(ListProductExtractions(db, ctx, "wsA", 7, cursor, size),
                              extractionID);
          },
      },
      {
          .operation = "ListProjectResourceVersionsForLibrary",
          .tables = kVersions,
          .seed = [&](const Context&, int n) -> Status { return SeedVersions(n, 0); },
          .page = [&](const Context& ctx, const std::string& cursor,
                      int size) -> Result<testsupport::SweepPage> {
            // The cursor is a resource and version pair, and both halves must be empty for the
            // first page. After r000002 the call passes "r000002" and "v", which names the exact
            // row the last page ended on.
            return keysetPage(ListProjectResourceVersionsForLibrary(
                                  db, ctx, "p1", cursor, cursor.empty() ? "" : "v", size),
                              versionID);
          },
      },
      {
          .operation = "ListAssetLibraryUnsyncedResources",
          .tables = kVersions,
          .seed = [&](const Context&, int n) -> Status { return SeedVersions(n, 0); },
          .page = [&](const Context& ctx, const std::string& cursor,
                      int size) -> Result<testsupport::SweepPage> {
            // This cursor has three parts: project, resource and version. The project and version
            // are constants because the seed uses one project and one version id, so the resource
            // id alone carries the position.
            return keysetPage(ListAssetLibraryUnsyncedResources(db, ctx, {"p1"}, {"image"},
                                                                cursor.empty() ? "" : "p1", cursor,
                                                                cursor.empty() ? "" : "v", size),
                              versionID);
          },
      },
      {
          .operation = "ListProjectsOwnedByUserInWorkspace",
          .tables = {"projects"},
          .seed = [&](const Context&, int n) -> Status {
            // These projects have padded ids, unlike the p1 that SeedVersions creates, because
            // here the project id is what the listing pages by.
            return Run(
                "INSERT INTO projects (project_id, user_id, workspace_id, "
                "ostrande_workspace_id, is_deleted) SELECT 'p' || lpad(g::text, 6, '0'), "
                "7, '', 'wsA', false FROM generate_series(1, " +
                std::to_string(n) + ") g");
          },
          .page = [&](const Context& ctx, const std::string& cursor,
                      int size) -> Result<testsupport::SweepPage> {
            return keysetPage(ListProjectsOwnedByUserInWorkspace(db, ctx, 7, "wsA", cursor, size),
                              projectID);
          },
      },
  };
  // The row functions capture the fixture and the local lists by reference, so the sweep has to
  // run inside the test, while those are alive.
  testsupport::PagingSweep(db_).Expect("workspace/assetlibrary", rows);
}

// Each seed returns the ids that are stored, and each call reports the ids the operation acted on.
// Requeue and enqueue return just a status, so their effect is observed by reading the jobs back,
// while the two listings report their own results.
TEST_F(AssetLibrarySweepsTest, IdListSweep) {
  const std::vector<std::string> projects = {"p1", "p2", "p3", "p4", "p5"};
  // SeedJobs(5, 5) creates p1 to p5, all done, which matches the list returned here. The two have
  // to change together.
  auto doneJobs = [&](const Context&) -> Result<std::vector<std::string>> {
    if (Status st = SeedJobs(5, 5); !st) return Fail(st.error());
    return projects;
  };
  auto vec = [](std::span<const std::string> ids) {
    return std::vector<std::string>(ids.begin(), ids.end());
  };
  // The stored projects whose job is in the status, one line per job.
  auto jobsIn = [&](const Context& ctx,
                    const std::string& status) -> Result<std::vector<std::string>> {
    // The result has one line per stored job, so a project that got two jobs would appear twice.
    // The query sets no order, so the lines may come back in any sequence.
    std::vector<std::string> out;
    Status st = db_.Scan(ctx, &out,
                         "SELECT project_id FROM asset_library_migrations WHERE status = ? AND "
                         "project_id IN ('p1', 'p2', 'p3', 'p4', 'p5')",
                         status);
    if (!st) return Fail(st.error());
    return out;
  };
  const std::vector<testsupport::IdListRow> rows = {
      {
          .operation = "ListCompletedAssetLibraryProjectIDs",
          .tables = kJobs,
          .seed = doneJobs,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            return ListCompletedAssetLibraryProjectIDs(db, ctx, "w1", 7, vec(ids));
          },
      },
      {
          .operation = "RequeueAssetLibraryProjectMigrations",
          .tables = kJobs,
          .seed = doneJobs,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // The seeded jobs all start as done, so a job found pending afterwards was put back by
            // this call.
            if (Status st = RequeueAssetLibraryProjectMigrations(db, ctx, "w1", 7, vec(ids)); !st) {
              return Fail(st.error());
            }
            return jobsIn(ctx, "pending");
          },
      },
      {
          // Every id gets its job, a repeated one once.
          .operation = "EnqueueAssetLibraryProjectMigrations",
          .tables = kJobs,
          .seed = [&](const Context&) -> Result<std::vector<std::string>> { return projects; },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // The seed stores no jobs here, so the pending ones read back were created by this
            // call. Seeding them first would hide an id that the enqueue had passed over.
            if (Status st = EnqueueAssetLibraryProjectMigrations(db, ctx, "w1", 7, vec(ids)); !st) {
              return Fail(st.error());
            }
            return jobsIn(ctx, "pending");
          },
      },
      {
          // One unsynced version in each stored project.
          .operation = "ListAssetLibraryUnsyncedResources",
          .tables = {"projects", "resource_versions_v2"},
          .seed = [&](const Context&) -> Result<std::vector<std::string>> {
            if (Status st = Run("INSERT INTO projects (project_id, user_id, workspace_id, "
                                "ostrande_workspace_id, is_deleted) SELECT 'p' || g, 7, '', "
                                "'wsA', false FROM generate_series(1, 5) g");
                !st) {
              return Fail(st.error());
            }
            // The sync time is not listed in the insert and so stays NULL, which makes the
            // versions unsynced. One version per project lets the project id stand for the version
            // in the result.
            if (Status st = Run("INSERT INTO resource_versions_v2 (resource_id, version_id, "
                                "project_id, ostrande_workspace_id, workspace_id, thread_id, "
                                "resource_type, status, name, media_type, created_at, "
                                "updated_at) SELECT 'r' || g, 'v', 'p' || g, 'wsA', '', '', "
                                "'image', 'ready', 'n' || g, 'image/png', now(), now() "
                                "FROM generate_series(1, 5) g");
                !st) {
              return Fail(st.error());
            }
            return projects;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // Empty cursor parts start from the beginning, and the page size of 500 is far above
            // the five seeded versions, so paging cannot cut the answer short.
            Result<std::vector<LibraryResourceVersionPO>> got =
                ListAssetLibraryUnsyncedResources(db, ctx, vec(ids), {"image"}, "", "", "", 500);
            if (!got) return Fail(got.error());
            std::vector<std::string> out;
            // Project ids are collected without removing repeats, so a version returned twice for
            // a repeated input id stays visible.
            for (const LibraryResourceVersionPO& v : *got) out.push_back(v.ProjectID);
            return out;
          },
      },
  };
  testsupport::IdListSweep(db_).Expect("workspace/assetlibrary", rows);
}

// Matches the fixed end of the message from CheckAssetLibraryText, because the part before it
// names a different value for each operation. An error raised by the database itself for the same
// text would not match.
bool invalidLibraryText(const Error& err) {
  return err.Text().find("holds a NUL byte or is not valid UTF-8") != std::string::npos;
}

// The first list writes a caller's text through each operation and reads the column back from the
// table, so it sees what was stored and not what the call returned. The second list looks records
// up by id: the seed returns an id that exists, and the call reports whether the lookup found
// anything.
TEST_F(AssetLibrarySweepsTest, TextSweep) {
  // The one column of the one row of the query, read back.
  auto column = [&](const Context& ctx,
                    const std::string& sql) -> Result<std::optional<std::string>> {
    std::vector<std::string> out;
    if (Status st = db_.Scan(ctx, &out, sql); !st) return Fail(st.error());
    // The queries have no WHERE clause, so the table must hold exactly one row. None would mean
    // the write was lost, and two would leave it unclear which row holds the text.
    if (out.size() != 1) return Fail(Errorf("%d rows read back", out.size()));
    return std::optional<std::string>(out.front());
  };
  // Leaves one job under a lease of five minutes held by "w". The finish row depends on it,
  // because a finish is accepted from the lease's owner and has to name the same one.
  auto claimedJob = [&](const Context& ctx) -> Status {
    if (Status st = SeedJobs(1, 0); !st) return st;
    return testsupport::SweepStatus(
        ClaimAssetLibraryMigration(db, ctx, "w", clock_.Now(), minutes(5), 3));
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "UpsertAssetLibraryFolder",
          .tables = {"asset_library_folders"},
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            AssetLibraryFolderPO row;
            row.OstrandeWorkspaceID = "wsA";
            row.UserID = 7;
            row.FolderKey = "k1";
            row.DirectoryID = "d1";
            // The text goes into the access context because that field has no declared size and is
            // in no index, unlike the folder key beside it.
            row.AccessContext = text;
            if (Status st = UpsertAssetLibraryFolder(db, ctx, &row); !st) return Fail(st.error());
            return column(ctx, "SELECT access_context FROM asset_library_folders");
          },
          .invalid = invalidLibraryText,
      },
      {
          .operation = "UpsertAssetLibraryCollection",
          .tables = kCollections,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            AssetLibraryCollectionPO row;
            row.OstrandeWorkspaceID = "wsA";
            row.UserID = 7;
            row.Kind = "avatar";
            row.DirectoryID = "d1";
            row.Name = text;
            if (Status st = UpsertAssetLibraryCollection(db, ctx, &row); !st) {
              return Fail(st.error());
            }
            return column(ctx, "SELECT name FROM asset_library_collections");
          },
          .invalid = invalidLibraryText,
      },
      {
          .operation = "EnqueueAssetLibraryMigration",
          .tables = kJobs,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The project id is part of the job's key, so this row covers text that ends up in an
            // indexed column.
            Result<std::optional<AssetLibraryMigrationPO>> job =
                EnqueueAssetLibraryMigration(db, ctx, "project", "w1", 7, text);
            if (!job) return Fail(job.error());
            return column(ctx, "SELECT project_id FROM asset_library_migrations");
          },
          .invalid = invalidLibraryText,
      },
      {
          .operation = "EnqueueAssetLibraryProjectMigrations",
          .tables = kJobs,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            if (Status st = EnqueueAssetLibraryProjectMigrations(db, ctx, "w1", 7, {text}); !st) {
              return Fail(st.error());
            }
            return column(ctx, "SELECT project_id FROM asset_library_migrations");
          },
          .invalid = invalidLibraryText,
      },
      {
          .operation = "ClaimAssetLibraryMigration",
          .tables = kJobs,
          .setup = [&](const Context&) -> Status { return SeedJobs(1, 0); },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            Result<std::optional<AssetLibraryMigrationPO>> job =
                ClaimAssetLibraryMigration(db, ctx, text, clock_.Now(), minutes(5), 3);
            if (!job) return Fail(job.error());
            return column(ctx, "SELECT lease_owner FROM asset_library_migrations");
          },
          .invalid = invalidLibraryText,
      },
      {
          .operation = "FinishAssetLibraryMigration",
          .tables = kJobs,
          .setup = claimedJob,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The call names job 1 and owner "w", so the seeded job has to receive the first id of
            // its sequence and the claim in the set-up must use the same owner. The text is passed
            // as the last error.
            if (Status st = FinishAssetLibraryMigration(db, ctx, 1, "w", "failed", text,
                                                        std::nullopt, 0, 0);
                !st) {
              return Fail(st.error());
            }
            return column(ctx, "SELECT last_error FROM asset_library_migrations");
          },
          .invalid = invalidLibraryText,
      },
      {
          .operation = "FinishAssetLibraryIngest",
          .tables = kVersions,
          .setup = [&](const Context&) -> Status { return SeedVersions(1, 0, true); },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The names r000001 and "v" are those of the first version SeedVersions creates, which
            // is queued because the synced count is 0.
            if (Status st = FinishAssetLibraryIngest(db, ctx, "r000001", "v", "done", text); !st) {
              return Fail(st.error());
            }
            return column(ctx, "SELECT asset_library_canonical FROM resource_versions_v2");
          },
          .invalid = invalidLibraryText,
      },
      {
          .operation = "InsertAssetLibraryProductProfile",
          .tables = kProfiles,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            AssetLibraryProductProfilePO p;
            p.OstrandeWorkspaceID = "wsA";
            p.DirectoryID = "d1";
            p.EntityType = "product";
            p.SchemaVersion = 1;
            p.Revision = 1;
            p.Profile = "{}";
            p.CreationRequestID = "req-1";
            // The creation hash is a plain text column, so it can carry arbitrary text. Profile
            // stays "{}" because a jsonb column would refuse most of the same strings for not
            // being JSON.
            p.CreationHash = text;
            p.CreatedBy = 7;
            p.UpdatedBy = 7;
            Result<bool> inserted = InsertAssetLibraryProductProfile(db, ctx, p);
            if (!inserted) return Fail(inserted.error());
            return column(ctx, "SELECT creation_hash FROM asset_library_product_profiles");
          },
          .invalid = invalidLibraryText,
      },
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetAssetLibraryProductProfile",
          .tables = kProfiles,
          .seed = [&](const Context&) -> Result<std::string> {
            if (Status st = SeedProfiles(1, 0); !st) return Fail(st.error());
            return std::string("d1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<std::optional<AssetLibraryProductProfilePO>> got =
                GetAssetLibraryProductProfile(db, ctx, "wsA", id);
            if (!got) return Fail(got.error());
            // A lookup without a match is a successful result holding no value, so it is reported
            // as false and kept apart from an error.
            return got->has_value();
          },
      },
      {
          .operation = "GetProductExtractionTask",
          .tables = kProfiles,
          .seed = [&](const Context&) -> Result<std::string> {
            if (Status st = SeedProfiles(1, 0); !st) return Fail(st.error());
            // The id must include the padding that SeedProfiles adds; "e1" would match nothing.
            return std::string("e000001");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<std::optional<AssetLibraryProductProfilePO>> got =
                GetProductExtractionTask(db, ctx, id);
            if (!got) return Fail(got.error());
            return got->has_value();
          },
      },
      {
          .operation = "ListProjectResourceVersionsForLibrary",
          .tables = kVersions,
          .seed = [&](const Context&) -> Result<std::string> {
            if (Status st = SeedVersions(1, 0); !st) return Fail(st.error());
            return std::string("p1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<std::vector<LibraryResourceVersionPO>> got =
                ListProjectResourceVersionsForLibrary(db, ctx, id, "", "", 10);
            if (!got) return Fail(got.error());
            // The id here is a project, not a version, so finding it means that the listing
            // returned at least one row.
            return !got->empty();
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("workspace/assetlibrary", texts, blanks);
}

// Both operations skip a key that is already stored instead of reporting a conflict, which is why
// the conflict functions return false and different_conflicts is unset. The calls wrap the session
// handed to them, not the fixture's own, so they run on the connection the sweep chose. The counts
// then show how many rows a key left behind.
TEST_F(AssetLibrarySweepsTest, ReplaySweep) {
  const std::vector<testsupport::ReplayRow> rows = {
      {
          // The key is the whole job: a second enqueue leaves the stored job as it is.
          .operation = "EnqueueAssetLibraryMigration",
          .tables = kJobs,
          .call = [&](const Context& ctx, const orm::Session& s,
                      const testsupport::ReplayCall& c) -> Status {
            Result<std::optional<AssetLibraryMigrationPO>> job =
                EnqueueAssetLibraryMigration(Database(s, false), ctx, "project", "w1", 7, c.key);
            if (!job) return Fail(job.error());
            // The enqueue is expected to return the stored job on a repeat as well, so an empty
            // result is turned into an error here.
            if (!*job) return Fail(Errorf("no job read back"));
            return Ok();
          },
          .conflict = [](const Error&) { return false; },
          .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
            // The job's other key parts are constants in the call above, so the project id alone
            // finds it, and a duplicated job would count as 2.
            return db_.Model<AssetLibraryMigrationPO>().Where("project_id = ?", key).Count(ctx);
          },
          .different_conflicts = false,
      },
      {
          // An insert under a taken key is skipped (false, nothing written), whatever it carries.
          .operation = "InsertAssetLibraryProductProfile",
          .tables = kProfiles,
          .call = [&](const Context& ctx, const orm::Session& s,
                      const testsupport::ReplayCall& c) -> Status {
            AssetLibraryProductProfilePO p;
            p.OstrandeWorkspaceID = "wsA";
            // The directory is derived from the key, so a repeated insert meets both the primary
            // key and the creation index. Different keys get different directories and cannot
            // collide with each other.
            p.DirectoryID = "d-" + c.key;
            p.EntityType = "product";
            p.SchemaVersion = 1;
            p.Revision = 1;
            // The variant changes the document and nothing else, so a repeat with a different
            // variant has the same keys but other content.
            p.Profile = testsupport::ReplayJSON(c.variant);
            p.CreationRequestID = c.key;
            p.CreationHash = "h";
            p.CreatedBy = 7;
            p.UpdatedBy = 7;
            p.CreatedAt = c.at;
            p.UpdatedAt = c.at;
            // The insert's answer of true or false is dropped, so a skipped insert counts as
            // success, and the row count below shows whether it wrote anything.
            return testsupport::SweepStatus(
                InsertAssetLibraryProductProfile(Database(s, false), ctx, p));
          },
          .conflict = [](const Error&) { return false; },
          .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
            return db_.Model<AssetLibraryProductProfilePO>()
                .Where("creation_request_id = ?", key)
                .Count(ctx);
          },
          .different_conflicts = false,
      },
  };
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/assetlibrary", rows);
}

// The seeds hold far more rows than a call asks for, and in most rows the bulk of them are
// finished or synced. A plan that walks the whole table then reads about 100,000 rows where the
// wanted ones number 1,000 or fewer, which sets it clearly apart from one that uses the right
// index.
TEST_F(AssetLibrarySweepsTest, PlanSweep) {
  const std::vector<testsupport::PlanRow> rows = {
      {
          // 10^5 jobs whose 99,000 oldest are done: the claim reads the open ones only.
          .operation = "ClaimAssetLibraryMigration",
          .tables = kJobs,
          .seed = [&](const Context&) -> Status { return SeedJobs(100000, 99000); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The claim is made at now_, not at the clock's time, because SeedJobs sets the retry
            // time one minute before now_. The first pending job is p99001, behind 99,000 done
            // ones.
            Result<std::optional<AssetLibraryMigrationPO>> job =
                ClaimAssetLibraryMigration(Database(s, false), ctx, "w", now_, minutes(5), 3);
            if (!job) return Fail(job.error());
            // A claim that found no job would have exercised little of the statement, so its plan
            // would show nothing useful.
            if (!*job) return Fail(Errorf("nothing claimed"));
            return Ok();
          },
          .limit = 1,
      },
      {
          // 10^5 versions of which 1,000 are queued: a claim of 50 reads the queued ones only.
          .operation = "ClaimAssetLibraryIngest",
          .tables = kVersions,
          .seed = [&](const Context&) -> Status { return SeedVersions(100000, 99000, true); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The 1,000 queued versions share one due time that is before now_, so all of them
            // qualify and the batch of 50 has to stop early.
            return testsupport::SweepStatus(
                ClaimAssetLibraryIngest(Database(s, false), ctx, now_, minutes(5), 50));
          },
          .limit = 50,
      },
      {
          // 10^5 versions of the project of which the 99,000 first are synced.
          .operation = "ListProjectResourceVersionsForLibrary",
          .tables = kVersions,
          .seed = [&](const Context&) -> Status { return SeedVersions(100000, 99000); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The first unsynced version is r099001, so a walk in id order from the start would
            // pass 99,000 synced rows before it reached one.
            return testsupport::SweepStatus(
                ListProjectResourceVersionsForLibrary(Database(s, false), ctx, "p1", "", "", 100));
          },
      },
      {
          .operation = "ListAssetLibraryUnsyncedResources",
          .tables = kVersions,
          .seed = [&](const Context&) -> Status { return SeedVersions(100000, 99000); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Project p2 and type "video" match no seeded row. They are there so that the
            // statement is planned with lists of two values, a harder shape for an ordered index
            // read than a single value.
            return testsupport::SweepStatus(ListAssetLibraryUnsyncedResources(
                Database(s, false), ctx, {"p1", "p2"}, {"image", "video"}, "", "", "", 100));
          },
      },
      {
          // 10^5 collections of one user: the newest page.
          .operation = "ListAssetLibraryCollections",
          .tables = kCollections,
          .seed = [&](const Context&) -> Status { return SeedCollections(100000); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // An empty kind and a cursor of 0 ask for the first page across kinds, so the read
            // covers one user's whole set of 100,000.
            return testsupport::SweepStatus(
                ListAssetLibraryCollections(Database(s, false), ctx, "wsA", 7, "", 0, 100));
          },
      },
      {
          // 10^5 extractions of one user of which 99,000 are done.
          .operation = "ListProductExtractions",
          .tables = kProfiles,
          .seed = [&](const Context&) -> Status { return SeedProfiles(100000, 99000); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The unfinished extractions are e099001 to e100000, so an id-order walk that starts
            // at e000001 meets 99,000 finished ones first.
            return testsupport::SweepStatus(
                ListProductExtractions(Database(s, false), ctx, "wsA", 7, "", 100));
          },
      },
      {
          // 10^5 live projects of the user in the workspace.
          .operation = "ListProjectsOwnedByUserInWorkspace",
          .tables = {"projects"},
          .seed = [&](const Context&) -> Status {
            // The largest number, 100000, has exactly the six digits that lpad pads to, so the ids
            // stay distinct.
            return Run(
                "INSERT INTO projects (project_id, user_id, workspace_id, "
                "ostrande_workspace_id, is_deleted) SELECT 'p' || lpad(g::text, 6, '0'), "
                "7, '', 'wsA', false FROM generate_series(1, 100000) g");
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                ListProjectsOwnedByUserInWorkspace(Database(s, false), ctx, 7, "wsA", "", 100));
          },
          .small_tables = {"workspaces"},
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/assetlibrary", rows);
}

// Workers run randomly chosen claims, requeues, resets and ingest writes against the same few
// rows, so that a pair taking row locks in opposite orders has many chances to meet. A forced pair
// then adds one such meeting on purpose. The shared rows are rebuilt by reset, and an invariant
// checks that the load neither added nor removed jobs.
TEST_F(AssetLibrarySweepsTest, LockOrderSweep) {
  // Six jobs and six queued versions shared by every writer.
  auto reset = [&](const Context& ctx) -> Status {
    // The projects table is not emptied, so p1 survives a reset and the version seed has to accept
    // that it exists.
    const std::vector<std::string> tables = {"asset_library_migrations", "resource_versions_v2"};
    if (Status st = testsupport::EmptyTables(db_, ctx, tables); !st) return st;
    // After a reset p1 to p3 are done and p4 to p6 are pending, so both requeues and claims have
    // jobs to work on from the start.
    if (Status st = SeedJobs(6, 3); !st) return st;
    return SeedVersions(6, 0, true);
  };
  ZELNOR_ASSERT_OK(reset(ctx_));
  // Several workers advance the counter at once, so it is atomic. Each increment returns a
  // different value, the first being 1, and at() therefore never gives two calls the same time.
  std::atomic<int64_t> tick{0};
  // Each call a microsecond later, so leases of a microsecond have always run out.
  auto at = [&] { return now_.Add(std::chrono::microseconds(++tick)); };
  // Each project is taken with a chance of one half, so the list may be empty or hold all six.
  auto some = [](std::mt19937_64& rng) {
    std::vector<std::string> ids;
    for (int i = 1; i <= 6; ++i) {
      if (rng() % 2 == 0) ids.push_back("p" + std::to_string(i));
    }
    // Shuffling makes workers pass the same projects in different orders, such as p2 p5 and p5 p2.
    // Lists left in ascending order would never test a statement that locks rows in the order
    // given.
    std::shuffle(ids.begin(), ids.end(), rng);
    return ids;
  };
  // Job ids 1 to 6 name the seeded jobs provided the id sequence starts again at 1 after a reset.
  auto job = [](std::mt19937_64& rng) { return static_cast<int64_t>(1 + rng() % 6); };
  // The prefix leaves room for one digit, giving r000001 to r000006 to match the padded ids. More
  // than nine versions would need real padding.
  auto version = [](std::mt19937_64& rng) { return "r00000" + std::to_string(1 + rng() % 6); };
  testsupport::LockOrderGroup group;
  group.name = "workspace/assetlibrary";
  group.ops = {
      {.name = "ClaimAssetLibraryMigration",
       .weight = 2,
       .run = [&](int worker, std::mt19937_64& rng) -> Status {
         // Each worker claims under its own name, so the lease guard can tell one worker's job
         // from another's when it finishes.
         const std::string owner = "w" + std::to_string(worker);
         // Half the claims hold a lease long enough to finish the job "done", which the
         // requeues then take back; the others let theirs run out for the exhaust sweep.
         const bool finish = rng() % 2 == 0;
         // A claim that will be finished takes its time from the clock, because the finish checks
         // the lease against the session's clock. A claim meant to expire uses at() with a lease
         // of one microsecond, so one made at tick 1 has run out by tick 2.
         Result<std::optional<AssetLibraryMigrationPO>> got =
             ClaimAssetLibraryMigration(db, ctx_, owner, finish ? clock_.Now() : at(),
                                        finish ? std::chrono::microseconds(std::chrono::hours(1))
                                               : std::chrono::microseconds(1),
                                        1 + rng() % 2);
         if (!got) return Fail(got.error());
         // The claim may find no job, and reading the id from an empty optional would be
         // undefined, so this test has to come before the finish.
         if (!finish || !*got) return Ok();
         return FinishAssetLibraryMigration(db, ctx_, (*got)->ID, owner, "done", "", std::nullopt,
                                            1, 1);
       }},
      {.name = "RequeueAssetLibraryProjectMigrations",
       .run =
           [&](int, std::mt19937_64& rng) {
             return RequeueAssetLibraryProjectMigrations(db, ctx_, "w1", 7, some(rng));
           }},
      {.name = "ResetAssetLibraryMigration",
       .run = [&](int,
                  std::mt19937_64& rng) { return ResetAssetLibraryMigration(db, ctx_, job(rng)); }},
      {.name = "RequeueAssetLibraryMigration",
       .run =
           [&](int, std::mt19937_64& rng) {
             return RequeueAssetLibraryMigration(db, ctx_, job(rng));
           }},
      {.name = "ClaimAssetLibraryIngest",
       .weight = 2,
       .run =
           [&](int, std::mt19937_64&) {
             // With a lease of one microsecond, claimed versions soon become due again for later
             // ticks, so the six versions do not run out during the load.
             return testsupport::SweepStatus(
                 ClaimAssetLibraryIngest(db, ctx_, at(), std::chrono::microseconds(1), 3));
           }},
      {.name = "RetryAssetLibraryIngest",
       .run =
           [&](int, std::mt19937_64& rng) {
             // The time passed is now_, which is before any value at() returns, so the retried
             // version is due for the next ingest claim.
             return RetryAssetLibraryIngest(db, ctx_, version(rng), "v", now_);
           }},
      {.name = "FailAssetLibraryIngest",
       .run =
           [&](int, std::mt19937_64& rng) {
             return FailAssetLibraryIngest(db, ctx_, version(rng), "v", 1, now_, false);
           }},
  };
  // A job whose lease another claim's clock saw run out was taken over: a lost race.
  group.tolerated = [](const Error& err) { return err.Is(ErrAssetLibraryMigrationLeaseLost); };
  // The operations in this group update jobs but insert and delete none, so the six seeded jobs
  // must still be there. A failed count is reported as a violation too, so it cannot pass for a
  // clean result.
  group.invariants = [&](const Context& ctx) -> std::vector<std::string> {
    Result<int64_t> jobs = db_.Model<AssetLibraryMigrationPO>().Count(ctx);
    if (!jobs) return {jobs.error().Text()};
    if (*jobs != 6) return {"the load changed the number of migration jobs"};
    return {};
  };
  group.options.duration = std::chrono::milliseconds(1500);
  // Picks out the requeue's UPDATE by the start of its text. The comparison is case-sensitive and
  // allows no leading space.
  auto first_update = [](std::string_view sql) { return sql.starts_with("UPDATE"); };
  // The ids are captured by value because the parameter is gone once this function returns, while
  // the operation built from it runs later.
  auto requeue = [&](std::vector<std::string> ids) {
    return [&, ids](const Context& ctx, const orm::Session& s) -> Status {
      return RequeueAssetLibraryProjectMigrations(Database(s, false), ctx, "w1", 7, ids);
    };
  };
  // Reset leaves p1, p2 and p3 done, so both requeues have the same three rows to change. If the
  // rows were locked in the order given, the first could hold p1 and wait for p3 while the second
  // held p3 and waited for p1, which is a deadlock. The pair passes when the lock order does not
  // depend on the caller's list.
  group.forced = {{
      .a = {"RequeueAssetLibraryProjectMigrations p1 p2 p3", first_update,
            requeue({"p1", "p2", "p3"})},
      .b = {"RequeueAssetLibraryProjectMigrations p3 p2 p1", first_update,
            requeue({"p3", "p2", "p1"})},
      .reset = reset,
  }};
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

}  // namespace
}  // namespace zelnor::database
