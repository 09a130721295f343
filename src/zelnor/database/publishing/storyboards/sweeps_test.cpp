// The storyboard stores in the store sweeps: every write that sends more than one statement
// faulted at each statement (tests/support's atomicity sweep), and the claims, scans and pages
// explained at 10^5 rows (the plan sweep); the version writers of two scopes and the list edits
// of one storyboard against each other (the lock-order sweep).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/storyboards/chat_threads.h"
#include "zelnor/database/publishing/storyboards/documents.h"
#include "zelnor/database/publishing/storyboards/exports.h"
#include "zelnor/database/publishing/storyboards/exports_internal.h"
#include "zelnor/database/publishing/storyboards/generation_jobs.h"
#include "zelnor/database/publishing/storyboards/resource_versions.h"
#include "zelnor/database/publishing/storyboards/schema.h"
#include "zelnor/database/publishing/storyboards/shot_versions.h"

namespace zelnor::database::storyboard_sweeps {
namespace {

// The row that the other builders refer to as "sb". Its thread, user and project match the chat
// thread seeded for BindStoryboardChatThread, and its list r1, r2 is the start for the additions
// and removals.
StoryboardPO SweepStoryboard() {
  StoryboardPO sb;
  sb.ID = "sb";
  sb.ProjectID = "p1";
  sb.ThreadID = "th-1";
  sb.UserID = 7;
  sb.Title = "Storyboard";
  sb.FPS = 30;
  sb.AspectRatio = "16:9";
  sb.CreationSource = "runtime";
  sb.ResourceIDList = StringSlice(std::vector<std::string>{"r1", "r2"});
  return sb;
}

// Queued, so it can still be cancelled or marked failed, and owned by worker-1; SeedExports clears
// that owner to make its rows free to claim.
StoryboardExportPO SweepExport(const std::string& id) {
  StoryboardExportPO e;
  e.ExportID = id;
  e.StoryboardID = "sb";
  e.UserID = 7;
  e.Status = "queued";
  e.RecoveryProtocolVersion = 6;
  e.RuntimeEnv = "env";
  e.RendererSubmitState = "pending";
  e.WorkerOwnerID = "worker-1";
  return e;
}

// All versions belong to one clip unless the caller changes ClipID. Callers pass number 0 where
// the operation is to choose the number itself.
ResourceVersionPO SweepVersion(const std::string& id, int32_t number,
                               const std::string& type = "video") {
  ResourceVersionPO v;
  v.ID = id;
  v.StoryboardID = "sb";
  v.ClipID = "clip";
  v.ResourceID = "res-" + id;
  v.ResourceType = type;
  v.VersionNumber = number;
  return v;
}

// Stays in the scope p, shot, image, the one that the shot operations in these sweeps name in
// their calls.
ShotResourceVersionPO SweepShotVersion(const std::string& id, int64_t number, bool active) {
  ShotResourceVersionPO v;
  v.ID = id;
  v.ProjectID = "p";
  v.ShotName = "shot";
  v.ResourceID = "res-" + id;
  v.ResourceType = "image";
  v.VersionNumber = number;
  v.IsActive = active;
  return v;
}

// A running job that carries its recovery metadata, for the claim and the mutation as well as for
// the 10^5 copies of the plan sweep.
EditHistoryPO SweepProposal() {
  EditHistoryPO job;
  job.EditID = "edit-1";
  job.StoryboardID = "sb";
  job.ClipID = "clip";
  job.EditType = "generate";
  job.Prompt = "a cat";
  job.ThreadID = "thread";
  job.Turn = 2;
  job.Status = "generating";
  job.UserID = 7;
  GenerationRecoveryMetadata m;
  m.AuthorityNamespace = "ns";
  m.ProtocolVersion = 1;
  m.ClientRequestID = "req-1";
  m.RequestFingerprint = "fp";
  m.Slot = "video";
  m.Execution = "running";
  m.Revision = 1;
  // A constant instead of the clock, so that every run of an operation proposes the same job and
  // the stored rows can be compared.
  m.UpdatedAt = Time::FromUnix(1700000000, 500000000);
  // Recorded without ending the function, as it has to return a value and a fatal assertion works
  // in void functions only.
  ZELNOR_EXPECT_OK(SetGenerationRecoveryMetadata(&job, m));
  return job;
}

// Starts each test with the storyboard, export, history, version, thread and message tables empty,
// and the shot versions table made by its own set-up. The seeding helpers return a Status and take
// the context of the sweep that calls them.
class StoryboardSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<StoryboardPO, StoryboardTrackPO, StoryboardExportPO, EditHistoryPO,
                                ResourceVersionPO, ThreadPO, MessagePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
    st = EnsureShotResourceVersionsTable(&store_);
    ZELNOR_ASSERT_OK(st);
  }

  Status SeedStoryboard(const Context& ctx) {
    StoryboardPO sb = SweepStoryboard();
    return db_.Create(ctx, &sb);
  }
  // Marks the rows active, which SweepVersion leaves undone. The vector is a copy, so the caller's
  // rows stay as they were.
  Status SeedVersions(const Context& ctx, std::vector<ResourceVersionPO> rows) {
    for (ResourceVersionPO& v : rows) v.IsActive = true;
    return db_.CreateInBatches(ctx, &rows, 100);
  }
  // Leaves the marks alone, unlike SeedVersions, because here the callers choose which version is
  // active.
  Status SeedShotVersions(const Context& ctx, std::vector<ShotResourceVersionPO> rows) {
    return db_.CreateInBatches(ctx, &rows, 100);
  }
  // n storyboards of their own projects, each with one track, equal in every sort key but the id
  // (a template row of each and its copies).
  Status SeedLegacyStoryboards(const Context& ctx, int64_t n) {
    StoryboardPO sb = SweepStoryboard();
    sb.ID = "template";
    ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &sb));
    StoryboardTrackPO track;
    track.ID = "template";
    track.StoryboardID = "template";
    track.Type = "video";
    ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &track));
    // Padding to six digits makes text order equal number order: 50000 becomes sb-050000, and
    // 100000 still fits. The projects must differ, since a project can hold just one storyboard
    // without a workflow node.
    ZELNOR_RETURN_IF_ERROR(testsupport::CopyTemplateRows(
        ctx, db_, "storyboards", "id",
        {{"id", "'sb-' || lpad(i::text, 6, '0')"}, {"project_id", "'p-' || i"}}, 1, n));
    // storyboard_id repeats the padded expression used for the storyboards. If the two differed,
    // the tracks would belong to no storyboard.
    return testsupport::CopyTemplateRows(
        ctx, db_, "storyboard_tracks", "id",
        {{"id", "'tr-' || i"}, {"storyboard_id", "'sb-' || lpad(i::text, 6, '0')"}}, 1, n);
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Tables of an older release: storyboards without document_revision and with the legacy
// uniqueness on project_id, tracks without hidden, clip versions without their storyboard scope.
constexpr std::string_view kOlderStoryboardTablesSQL =
    "ALTER TABLE storyboards DROP COLUMN IF EXISTS document_revision;"
    "DROP INDEX IF EXISTS idx_storyboards_project_regular;"
    "DROP INDEX IF EXISTS idx_storyboards_project_workflow_node_id;"
    "ALTER TABLE storyboards DROP CONSTRAINT IF EXISTS storyboards_project_id_key;"
    "ALTER TABLE storyboards ADD CONSTRAINT storyboards_project_id_key UNIQUE (project_id);"
    "ALTER TABLE storyboard_tracks DROP COLUMN IF EXISTS hidden;"
    "ALTER TABLE resource_versions DROP COLUMN IF EXISTS storyboard_id";

// The steps the set-up takes on those tables, in its order: each is a statement of its own, and a
// set-up cut short leaves the steps before it.
constexpr std::string_view kStoryboardEvolutionSteps[] = {
    "ALTER TABLE storyboards ADD COLUMN document_revision bigint NOT NULL DEFAULT 0",
    "ALTER TABLE storyboards DROP CONSTRAINT IF EXISTS storyboards_project_id_key",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_storyboards_project_regular ON storyboards "
    "(project_id) WHERE workflow_node_id IS NULL OR workflow_node_id = ''",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_storyboards_project_workflow_node_id ON storyboards "
    "(project_id, workflow_node_id) WHERE workflow_node_id IS NOT NULL AND workflow_node_id <> ''",
    "ALTER TABLE storyboard_tracks ADD COLUMN hidden boolean NOT NULL DEFAULT false",
    "ALTER TABLE resource_versions ADD COLUMN storyboard_id text",
};

// Each row names an operation, the tables to watch, the rows to start from and the call. A fault
// at any of its statements must leave those tables as they were, unless the row lists intermediate
// states that may remain.
TEST_F(StoryboardSweepsTest, AtomicitySweep) {
  const std::vector<std::string> documents = {"storyboards", "storyboard_tracks"};
  const std::vector<std::string> exports = {"storyboard_exports"};
  const std::vector<std::string> jobs = {"storyboard_edit_history", "resource_versions"};
  const std::vector<std::string> versions = {"resource_versions"};
  const std::vector<std::string> shots = {"shot_resource_versions"};
  const std::vector<std::string> threads = {"storyboards", "threads", "messages"};
  auto storyboard = [&](const Context& ctx) { return SeedStoryboard(ctx); };
  // Mixes r1, which the storyboard already has, with the new r3 and r4, so the addition meets a
  // duplicate between two real changes. Removing r1 later leaves r2 in the list.
  const std::vector<std::string> moreIDs = {"r3", "r1", "r4"};
  const std::vector<std::string> lessIDs = {"r1"};
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "UpdateStoryboard",
          .tables = documents,
          .setup = storyboard,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Built anew inside the callback: the sweep runs it repeatedly, and the call receives
            // a pointer through which it may change the value.
            StoryboardPO sb = SweepStoryboard();
            sb.Title = "Renamed";
            sb.Duration = 12.5;
            return UpdateStoryboard(Database(s, false), ctx, &sb);
          },
      },
      {
          .operation = "AddResourceIDToStoryboard",
          .tables = documents,
          .setup = storyboard,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // r9 is not in the seeded list, so the call has something to write.
            return AddResourceIDToStoryboard(Database(s, false), ctx, "sb", "r9");
          },
      },
      {
          .operation = "AddResourceIDsToStoryboard",
          .tables = documents,
          .setup = storyboard,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return AddResourceIDsToStoryboard(Database(s, false), ctx, "sb", moreIDs);
          },
      },
      {
          .operation = "RemoveResourceIDsFromStoryboard",
          .tables = documents,
          .setup = storyboard,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return RemoveResourceIDsFromStoryboard(Database(s, false), ctx, "sb", lessIDs);
          },
      },
      {
          .operation = "CreateStoryboardExportWithLease",
          .tables = exports,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // No set-up, so the export and its lease are written to an empty table.
            StoryboardExportPO e = SweepExport("ex-1");
            return CreateStoryboardExportWithLease(Database(s, false), ctx, &e,
                                                   std::chrono::minutes(5));
          },
          .volatile_columns = {"worker_lease_until"},  // the database's clock
      },
      {
          .operation = "createStoryboardExportWithLease",
          .tables = exports,
          .setup = [&](const Context& ctx) -> Status {
            // A finished export, stored under another ID so that the new one does not collide with
            // it.
            StoryboardExportPO other = SweepExport("ex-0");
            other.Status = "completed";
            return db_.Create(ctx, &other);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            StoryboardExportPO e = SweepExport("ex-1");
            return createStoryboardExportWithLease(
                Database(s, false), ctx, &e, std::chrono::minutes(5),
                [&](const Database& tx) -> Status {
                  // Works on the handle it is given and not on s, so that this step belongs to the
                  // same unit as the creation and is undone with it.
                  return MarkExportFailedIfIncomplete(tx, ctx, "ex-0", "superseded");
                });
          },
          .volatile_columns = {"worker_lease_until"},
      },
      {
          .operation = "CancelStoryboardExport",
          .tables = exports,
          .setup = [&](const Context& ctx) -> Status {
            StoryboardExportPO e = SweepExport("ex-1");
            return db_.Create(ctx, &e);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The call returns a result with a value, while a row wants a plain Status;
            // SweepStatus converts the one into the other.
            return testsupport::SweepStatus(CancelStoryboardExport(Database(s, false), ctx, "ex-1",
                                                                   "", StoryboardExportFailure{}));
          },
      },
      {
          .operation = "ClaimStoryboardGenerationJob",
          .tables = jobs,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The call needs somewhere to put its answers. The row judges the returned status and
            // the tables, so neither is read afterwards.
            EditHistoryPO stored;
            bool claimed = false;
            return ClaimStoryboardGenerationJob(Database(s, false), ctx, SweepProposal(), &stored,
                                                &claimed);
          },
      },
      {
          .operation = "MutateGenerationJob",
          .tables = jobs,
          .setup = [&](const Context& ctx) -> Status {
            // The mutation works on a stored job, found by storyboard and edit ID, so the job has
            // to exist first.
            EditHistoryPO job = SweepProposal();
            return db_.Create(ctx, &job);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            EditHistoryPO job;
            return MutateGenerationJob(
                Database(s, false), ctx, "sb", "edit-1",
                [](EditHistoryPO& j, GenerationRecoveryMetadata& m) -> Result<bool> {
                  // The job's own columns and its recovery metadata change together: "completed"
                  // in the one and "succeeded" in the other have to arrive as a pair or not at
                  // all.
                  j.Status = "completed";
                  j.ResultResourceID = "res-out";
                  m.Execution = "succeeded";
                  return true;
                },
                &job);
          },
      },
      {
          .operation = "CreateResourceVersion",
          .tables = versions,
          .setup = [&](const Context& ctx) { return SeedVersions(ctx, {SweepVersion("v1", 1)}); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Takes number 2 explicitly, free because the seeded version has 1.
            ResourceVersionPO v = SweepVersion("v2", 2);
            return CreateResourceVersion(Database(s, false), ctx, &v);
          },
      },
      {
          .operation = "CreateNextResourceVersion",
          .tables = versions,
          .setup =
              [&](const Context& ctx) {
                // The two versions differ in type. Counted over the whole clip the next number is
                // 3, counted within video alone it is 2, so the seeding serves this operation and
                // the one by type that follows.
                return SeedVersions(ctx, {SweepVersion("v1", 1), SweepVersion("v2", 2, "image")});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The 0 is a placeholder that the operation replaces with the next number.
            ResourceVersionPO v = SweepVersion("v3", 0);
            return CreateNextResourceVersion(Database(s, false), ctx, &v);
          },
      },
      {
          .operation = "CreateNextResourceVersionByType",
          .tables = versions,
          .setup =
              [&](const Context& ctx) {
                return SeedVersions(ctx, {SweepVersion("v1", 1), SweepVersion("v2", 2, "image")});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            ResourceVersionPO v = SweepVersion("v3", 0);
            return CreateNextResourceVersionByType(Database(s, false), ctx, &v);
          },
      },
      {
          .operation = "BatchCreateResourceVersions",
          .tables = versions,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            std::vector<ResourceVersionPO> batch;
            // Distinct numbers, 1 to 150, in one clip and type, so no two rows compete for a
            // number. A fault part way must leave none of the 150 behind.
            for (int i = 1; i <= 150; ++i)
              batch.push_back(SweepVersion("v" + std::to_string(i), i));
            return BatchCreateResourceVersions(Database(s, false), ctx, &batch);
          },
      },
      {
          .operation = "SetDefaultVersion",
          .tables = versions,
          .setup =
              [&](const Context& ctx) {
                // Neither version is the default yet, so the call for number 2 changes a row.
                return SeedVersions(ctx, {SweepVersion("v1", 1), SweepVersion("v2", 2)});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SetDefaultVersion(Database(s, false), ctx, "sb", "clip", 2);
          },
      },
      {
          .operation = "SetDefaultVersionByType",
          .tables = versions,
          .setup =
              [&](const Context& ctx) {
                return SeedVersions(ctx, {SweepVersion("v1", 1), SweepVersion("v2", 2)});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Chooses number 1 here, within the type video that both seeded versions have.
            return SetDefaultVersionByType(Database(s, false), ctx, "sb", "clip", "video", 1);
          },
      },
      {
          .operation = "ClearDefaultResourceVersions",
          .tables = versions,
          .setup =
              [&](const Context& ctx) {
                std::vector<ResourceVersionPO> rows = {SweepVersion("v1", 1),
                                                       SweepVersion("v2", 2)};
                // Gives the operation a mark to clear; without it the tables would look the same
                // whether or not the write took place.
                rows[1].IsDefault = true;
                return SeedVersions(ctx, rows);
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return ClearDefaultResourceVersions(Database(s, false), ctx, "sb", "clip", "");
          },
      },
      {
          .operation = "SoftDeleteResourceVersion",
          .tables = versions,
          .setup =
              [&](const Context& ctx) {
                return SeedVersions(ctx, {SweepVersion("v1", 1), SweepVersion("v2", 2)});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Deletes the higher of the two versions, so that version 1 is left to the clip.
            return SoftDeleteResourceVersion(Database(s, false), ctx, "sb", "clip", 2);
          },
      },
      {
          .operation = "SetActiveShotResourceVersion",
          .tables = shots,
          .setup =
              [&](const Context& ctx) {
                // Moving the mark takes two writes, one to clear s1 and one to mark s2. A fault
                // between them must not leave the shot without an active version.
                return SeedShotVersions(
                    ctx, {SweepShotVersion("s1", 1, true), SweepShotVersion("s2", 2, false)});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SetActiveShotResourceVersion(Database(s, false), ctx, "p", "shot", "image", 2);
          },
      },
      {
          .operation = "CreateNextShotResourceVersion",
          .tables = shots,
          .setup =
              [&](const Context& ctx) {
                return SeedShotVersions(ctx, {SweepShotVersion("s1", 1, true)});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Asks for the mark, so the call has to clear s1 as well as insert s2. The 0 is
            // replaced by 2, one above the seeded number.
            ShotResourceVersionPO v = SweepShotVersion("s2", 0, true);
            return CreateNextShotResourceVersion(Database(s, false), ctx, &v);
          },
      },
      {
          .operation = "BatchCreateShotResourceVersions",
          .tables = shots,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            std::vector<ShotResourceVersionPO> batch;
            // Two inserts: the store sends at most 100 of these rows at a time, so 150 go as 100
            // and 50. A fault at the second must undo the first.
            for (int i = 1; i <= 150; ++i) {
              batch.push_back(SweepShotVersion("s" + std::to_string(i), i, false));
            }
            return BatchCreateShotResourceVersions(Database(s, false), ctx, &batch);
          },
      },
      {
          .operation = "CompleteShotResourceVersionGenerateAndActivate",
          .tables = shots,
          .setup =
              [&](const Context& ctx) {
                // Completing s2 stores its resource and status, clears s1 and marks s2, and all of
                // it has to hold or none.
                return SeedShotVersions(
                    ctx, {SweepShotVersion("s1", 1, true), SweepShotVersion("s2", 2, false)});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return CompleteShotResourceVersionGenerateAndActivate(Database(s, false), ctx, "s2",
                                                                  "res-done", "completed", "{}");
          },
      },
      {
          .operation = "BindStoryboardChatThread",
          .tables = threads,
          .setup = [&](const Context& ctx) -> Status {
            ZELNOR_RETURN_IF_ERROR(SeedStoryboard(ctx));
            // Binds th-1 first, on condition that no thread is bound yet, so the operation under
            // test finds the storyboard pointing at this thread.
            ZELNOR_RETURN_IF_ERROR(
                CompareAndSetStoryboardActiveChatThread(store_, ctx, "sb", std::nullopt, "th-1"));
            ThreadPO t;
            // The thread row agrees with the storyboard in user 7 and project p1, and has the
            // storyboard type.
            t.ThreadID = "th-1";
            t.UserID = 7;
            t.ProjectID = "p1";
            t.Type = "storyboard";
            return db_.Create(ctx, &t);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return BindStoryboardChatThread(Database(s, false), ctx, "sb", "th-1");
          },
      },
  };
  // The set-ups, on the schema.
  ZELNOR_ASSERT_OK(
      testsupport::CreateSchemaView(db_, ctx_, "storyboard_sweep_schema",
                                    {"storyboards", "storyboard_tracks", "storyboard_exports",
                                     "resource_versions", "shot_resource_versions"}));
  // Wraps a script as a callback. The returned lambda keeps a string_view, not a copy, so the text
  // must outlive it; the literals and constants passed here do.
  auto script = [&](std::string_view sql) {
    return [this, sql](const Context& ctx) { return db_.ExecScript(ctx, sql); };
  };
  std::vector<std::function<Status(const Context&)>> evolution;
  // One callback for each prefix of the steps, run on the older tables: the first applies step 1,
  // the second steps 1 and 2, the sixth all six. These are the states that a set-up cut short may
  // leave.
  for (size_t n = 1; n <= std::size(kStoryboardEvolutionSteps); ++n) {
    // n is copied because the callbacks run after the loop, when its variable no longer exists.
    evolution.push_back([&, n](const Context& ctx) -> Status {
      for (size_t i = 0; i < n; ++i) {
        ZELNOR_RETURN_IF_ERROR(db_.ExecScript(ctx, kStoryboardEvolutionSteps[i]));
      }
      return Ok();
    });
  }
  // The set-ups change the shape of tables and not their rows, so they are compared through the
  // view of the schema created above.
  const std::vector<std::string> schema = {"storyboard_sweep_schema"};
  const std::vector<testsupport::SweepRow> setUps = {
      {
          .operation = "EnsureStoryboardTables",
          .tables = schema,
          .setup = script(kOlderStoryboardTablesSQL),
          .run = [&](const Context&, const orm::Session& s) -> Status {
            // The set-up functions take a pointer to a Database, so the handle needs a name of its
            // own.
            Database handle(s, false);
            return EnsureStoryboardTables(&handle);
          },
          .intermediates = evolution,
      },
      {
          .operation = "EnsureStoryboardTrackStoryboardIndex",
          .tables = schema,
          .setup = script("DROP INDEX IF EXISTS idx_storyboard_tracks_storyboard_id"),
          .run = [&](const Context&, const orm::Session& s) -> Status {
            // The script removed this one index, so there is no state between its absence and its
            // presence to allow for.
            Database handle(s, false);
            return EnsureStoryboardTrackStoryboardIndex(&handle);
          },
      },
      {
          // A database without the table: it is created with its indexes, whole or not at all.
          .operation = "EnsureResourceVersionStoryboardScope (new database)",
          .tables = schema,
          .setup = script("DROP TABLE IF EXISTS resource_versions"),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Database handle(s, false);
            return EnsureResourceVersionStoryboardScope(&handle, ctx);
          },
      },
      {
          // An older table with a row of a clip that one storyboard's track holds: the column,
          // then the index, then the backfill's one update; each step stays when a later one
          // fails, and the next run continues.
          .operation = "EnsureResourceVersionStoryboardScope",
          .tables = {"storyboard_sweep_schema", "resource_versions", "storyboard_tracks"},
          .setup = [&](const Context& ctx) -> Status {
            // The table is dropped and built from the current model, then cut back to its older
            // form, so that each run starts from the same point whatever the one before it left.
            ZELNOR_RETURN_IF_ERROR(db_.ExecScript(ctx, "DROP TABLE IF EXISTS resource_versions"));
            ZELNOR_RETURN_IF_ERROR(db_.AutoMigrate<ResourceVersionPO>(ctx));
            ZELNOR_RETURN_IF_ERROR(db_.ExecScript(
                ctx,
                "DROP INDEX IF EXISTS idx_resource_versions_storyboard_clip;"
                "ALTER TABLE resource_versions DROP COLUMN storyboard_id;"
                "INSERT INTO resource_versions (id, clip_id, resource_id, resource_type, "
                "version_number, is_active, is_default) VALUES ('v1', 'c1', 'r1', 'video', 1, "
                "true, false)"));
            // Supplies what the backfill reads: version v1 belongs to clip c1, and this track of
            // storyboard sb is the one that lists c1 in its clips, so v1 receives the storyboard
            // sb.
            StoryboardTrackPO track;
            track.ID = "t1";
            track.StoryboardID = "sb";
            track.Type = "video";
            track.ClipInfo = orm::Json(R"([{"id": "c1"}])");
            return db_.Create(ctx, &track);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Database handle(s, false);
            return EnsureResourceVersionStoryboardScope(&handle, ctx);
          },
          .intermediates = {script("ALTER TABLE resource_versions ADD COLUMN storyboard_id text"),
                            script("ALTER TABLE resource_versions ADD COLUMN storyboard_id text;"
                                   "CREATE INDEX IF NOT EXISTS "
                                   "idx_resource_versions_storyboard_clip ON resource_versions "
                                   "(storyboard_id, clip_id)")},
      },
      {
          // A database without the table: it is created with its indexes, the unique numbering
          // among them, whole or not at all.
          .operation = "EnsureShotResourceVersionsTable",
          .tables = schema,
          .setup = script("DROP TABLE IF EXISTS shot_resource_versions"),
          .run = [&](const Context&, const orm::Session& s) -> Status {
            Database handle(s, false);
            return EnsureShotResourceVersionsTable(&handle);
          },
      },
  };
  // The writes come first and the set-ups, whose scripts drop and rebuild tables, come after them.
  std::vector<testsupport::SweepRow> all = rows;
  all.insert(all.end(), setUps.begin(), setUps.end());
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/storyboards", all);
}

// 10^5 exports of the environment, oldest first: the first `open` queued and claimable, the rest
// completed, each with a delivery pending and due when `due` (two statements: a template row and
// its copies).
Status SeedExports(const Context& ctx, const orm::Session& db, int64_t open, bool due) {
  // Clearing the owner leaves the queued copies free to be claimed, and the pending delivery is
  // passed on to all the copies.
  StoryboardExportPO t = SweepExport("template");
  t.WorkerOwnerID = "";
  t.CanvasDeliveryStatus = "pending";
  ZELNOR_RETURN_IF_ERROR(db.Create(ctx, &t));
  // With open at 100, rows ex-000001 to ex-000100 are queued and the other 99,900 completed. When
  // due, row i falls due i seconds into 2024, so ex-050000 at 13:53:20 on the first day; otherwise
  // that time is NULL. created_at grows with i, which makes the lowest ID the oldest.
  return testsupport::CopyTemplateRows(
      ctx, db, "storyboard_exports", "export_id",
      {{"export_id", "'ex-' || lpad(i::text, 6, '0')"},
       {"status", "CASE WHEN i <= " + std::to_string(open) + " THEN 'queued' ELSE 'completed' END"},
       {"canvas_delivery_next_at",
        due ? "TIMESTAMPTZ '2024-01-01 00:00:00+00' + i * INTERVAL '1 second'" : "NULL"},
       {"created_at", "TIMESTAMPTZ '2023-01-01 00:00:00+00' + i * INTERVAL '1 second'"}},
      1, 100000);
}

// Each row fills its table with about 10^5 rows before the call is explained, so that a full scan
// stands out against an index. limit is the number of rows the call is meant to fetch.
TEST_F(StoryboardSweepsTest, PlanSweep) {
  const std::vector<std::string> exports = {"storyboard_exports"};
  // Read once, so the start and the end of the lease in the claim below are measured from the same
  // instant.
  const Time now = clock_.Now();
  const std::vector<testsupport::PlanRow> rows = {
      {
          // The recovery scan: 100 exports open among 10^5, each poll reads its page.
          .operation = "GetRecoverableExports",
          .tables = exports,
          .seed = [&](const Context& ctx) { return SeedExports(ctx, db_, 100, false); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(GetRecoverableExports(Database(s, false), ctx, "env"));
          },
      },
      {
          .operation = "ClaimStoryboardExport",
          .tables = exports,
          .seed = [&](const Context& ctx) { return SeedExports(ctx, db_, 100, false); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Number 50 is among the 100 queued exports, so the claim finds its row; the lease
            // runs for five minutes from now.
            return testsupport::SweepStatus(
                ClaimStoryboardExport(Database(s, false), ctx, "ex-000050", "worker-1", "env", now,
                                      now.Add(std::chrono::minutes(5))));
          },
          .limit = 1,
      },
      {
          .operation = "ClaimStoryboardExportReplayIfOwned",
          .tables = exports,
          .seed = [&](const Context& ctx) { return SeedExports(ctx, db_, 100, false); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The same queued row, found by its ID. The call takes a duration here and not a pair
            // of times.
            return testsupport::SweepStatus(ClaimStoryboardExportReplayIfOwned(
                Database(s, false), ctx, "ex-000050", "worker-1", std::chrono::minutes(5)));
          },
          .limit = 1,
      },
      {
          // The delivery poll: every completed export has a pending delivery, few of them due.
          .operation = "GetPendingStoryboardExportDeliveries",
          .tables = exports,
          .seed = [&](const Context& ctx) { return SeedExports(ctx, db_, 100, true); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                GetPendingStoryboardExportDeliveries(Database(s, false), ctx, "env"));
          },
          .limit = 8,
      },
      {
          .operation = "ClaimStoryboardExportDelivery",
          .tables = exports,
          .seed = [&](const Context& ctx) { return SeedExports(ctx, db_, 100, true); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Number 50000 lies among the completed exports and has a delivery that is pending and
            // due, in the middle of the table.
            return testsupport::SweepStatus(ClaimStoryboardExportDelivery(
                Database(s, false), ctx, "ex-050000", "env", "worker-1", std::chrono::minutes(5)));
          },
          .limit = 1,
      },
      {
          .operation = "ClaimStoryboardGenerationJob",
          .tables = {"storyboard_edit_history"},
          .seed = [&](const Context& ctx) -> Status {
            EditHistoryPO t = SweepProposal();
            t.EditID = "template";
            ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &t));
            // The copies differ in edit_id alone, so storyboard, clip and metadata do nothing to
            // narrow a search. The prefix edit-x keeps them apart from edit-1, the job that the
            // claim proposes.
            return testsupport::CopyTemplateRows(ctx, db_, "storyboard_edit_history", "edit_id",
                                                 {{"edit_id", "'edit-x' || i"}}, 1, 100000);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            EditHistoryPO stored;
            bool claimed = false;
            return ClaimStoryboardGenerationJob(Database(s, false), ctx, SweepProposal(), &stored,
                                                &claimed);
          },
          .limit = 1,
      },
  };
  std::vector<testsupport::PlanRow> all = rows;
  all.push_back({
      // The migration candidates: 10^5 storyboards, each with a track, paged by id.
      .operation = "ListLegacyVideoEditorStoryboardIDs",
      .tables = {"storyboards", "storyboard_tracks"},
      .seed = [&](const Context& ctx) { return SeedLegacyStoryboards(ctx, 100000); },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // Starts in the middle of the IDs: a plan that walked them from the beginning would pass
        // some 50,000 rows before the first of its 100.
        return testsupport::SweepStatus(ListLegacyVideoEditorStoryboardIDs(
            Database(s, false), ctx, "sb-050000", std::nullopt, 100));
      },
  });
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/storyboards", all);
}

// Runs the operations at random against each other on a few shared rows, then one pair in a forced
// order. Deadlocks and unexpected errors fail the sweep, and the invariants are checked on what is
// stored.
TEST_F(StoryboardSweepsTest, LockOrderSweep) {
  ZELNOR_ASSERT_OK(SeedStoryboard(ctx_));
  // Atomic because operations run on several threads. Clip and shot versions share the counter, so
  // no generated ID is used twice.
  std::atomic<int> made{0};
  // Number 0 leaves the choice to the operation; the batches below put their own number in its
  // place.
  auto fresh = [&](const std::string& clip, const std::string& type) {
    ResourceVersionPO v = SweepVersion("lv-" + std::to_string(++made), 0, type);
    v.ClipID = clip;
    return v;
  };
  // Two clips and two types make four combinations, few enough for the operations to meet often.
  auto clipOf = [](std::mt19937_64& rng) { return std::string(rng() % 2 == 0 ? "c1" : "c2"); };
  auto typeOf = [](std::mt19937_64& rng) {
    return std::string(rng() % 2 == 0 ? "video" : "image");
  };
  // Asks for the mark each time, so every creation also has to clear the version that was active
  // before it, the same rows that SetActiveShotResourceVersion changes.
  auto shotCreate = [&](const Context& ctx, const orm::Session& s) -> Status {
    ShotResourceVersionPO v = SweepShotVersion("ls-" + std::to_string(++made), 0, true);
    return CreateNextShotResourceVersion(Database(s, false), ctx, &v);
  };
  testsupport::LockOrderGroup group;
  group.name = "publishing/storyboards";
  group.ops = {
      {.name = "CreateNextResourceVersion",
       .weight = 2,
       .run = [&](int, std::mt19937_64& rng) -> Status {
         ResourceVersionPO v = fresh(clipOf(rng), typeOf(rng));
         return CreateNextResourceVersion(store_, ctx_, &v);
       }},
      {.name = "CreateNextResourceVersionByType",
       .weight = 2,
       .run = [&](int, std::mt19937_64& rng) -> Status {
         ResourceVersionPO v = fresh(clipOf(rng), typeOf(rng));
         return CreateNextResourceVersionByType(store_, ctx_, &v);
       }},
      {.name = "BatchCreateResourceVersions",
       .run = [&](int, std::mt19937_64& rng) -> Status {
         // Both scopes in one call, at numbers far above the others' (a number in use is a lost
         // race).
         const int32_t n = 1000 + static_cast<int32_t>(rng() % 50);
         // Names c2 before c1. A batch that locked its scopes in the order given could cross with
         // one that names them the other way round.
         std::vector<ResourceVersionPO> batch = {fresh("c2", "video"), fresh("c1", "video")};
         batch[0].VersionNumber = n;
         batch[1].VersionNumber = n;
         return BatchCreateResourceVersions(store_, ctx_, &batch);
       }},
      {.name = "SetDefaultVersion",
       .run = [&](int, std::mt19937_64& rng) -> Status {
         // 1 to 3 are the numbers that the creations reach first, so defaults and deletions fall
         // on the same few rows.
         return SetDefaultVersion(store_, ctx_, "sb", clipOf(rng),
                                  1 + static_cast<int32_t>(rng() % 3));
       }},
      {.name = "ClearDefaultResourceVersions",
       .run = [&](int, std::mt19937_64& rng) -> Status {
         return ClearDefaultResourceVersions(store_, ctx_, "sb", clipOf(rng), "");
       }},
      {.name = "SoftDeleteResourceVersion",
       .run = [&](int, std::mt19937_64& rng) -> Status {
         return SoftDeleteResourceVersion(store_, ctx_, "sb", clipOf(rng),
                                          1 + static_cast<int32_t>(rng() % 3));
       }},
      {.name = "CreateNextShotResourceVersion",
       .weight = 2,
       .run = [&](int, std::mt19937_64&) -> Status { return shotCreate(ctx_, db_); }},
      {.name = "SetActiveShotResourceVersion",
       .run = [&](int, std::mt19937_64& rng) -> Status {
         // A number not stored yet is no error for this call, so it may run before any creation.
         return SetActiveShotResourceVersion(store_, ctx_, "p", "shot", "image",
                                             1 + static_cast<int64_t>(rng() % 3));
       }},
      {.name = "AddResourceIDsToStoryboard",
       .run = [&](int, std::mt19937_64& rng) -> Status {
         // One of r0 to r4. The removals draw from the same five, so both edit the one list of
         // storyboard sb, which starts with r1 and r2.
         const std::vector<std::string> ids = {"r" + std::to_string(rng() % 5)};
         return AddResourceIDsToStoryboard(store_, ctx_, "sb", ids);
       }},
      {.name = "RemoveResourceIDsFromStoryboard",
       .run = [&](int, std::mt19937_64& rng) -> Status {
         const std::vector<std::string> ids = {"r" + std::to_string(rng() % 5)};
         return RemoveResourceIDsFromStoryboard(store_, ctx_, "sb", ids);
       }},
  };
  // Two batches can draw the same number out of the 50 from 1000 to 1049, and the later one is
  // refused. That is the one error allowed; any other, a deadlock among them, counts as a failure.
  group.tolerated = [](const Error& e) { return e.Is(ErrResourceVersionNumberInUse); };
  // Each query counts the groups in which one number occurs more than once, so 0 is the good
  // answer. It covers clip versions by storyboard, clip and type, and shot versions by project,
  // shot and type.
  group.invariants = [&](const Context& ctx) {
    std::vector<std::string> problems;
    for (const char* sql :
         {"SELECT count(*) FROM (SELECT 1 FROM resource_versions GROUP BY storyboard_id, clip_id, "
          "resource_type, version_number HAVING count(*) > 1) x",
          "SELECT count(*) FROM (SELECT 1 FROM shot_resource_versions GROUP BY project_id, "
          "shot_name, resource_type, version_number HAVING count(*) > 1) x"}) {
      std::vector<int64_t> n;
      Status st = db_.Scan(ctx, &n, sql);
      if (!st) problems.push_back(st.error().Text());
      // A failed query leaves n empty and is reported here as well as by its own error, so it
      // cannot pass for a 0.
      if (n.empty() || n[0] != 0) problems.push_back(std::string("a number used twice: ") + sql);
    }
    return problems;
  };
  // Recognises the statement that takes a scope lock, the point at which the forced pair is made
  // to meet.
  auto scopeLock = [](std::string_view sql) {
    return sql.find("pg_advisory_xact_lock") != std::string_view::npos;
  };
  // The two batches name the same clips in opposite order. Locking in the order given, a would
  // hold c1 and wait for c2 while b held c2 and waited for c1; they both finish if the store puts
  // the scopes into one order first.
  group.forced = {
      {.a = {"BatchCreateResourceVersions (c1, c2)", scopeLock,
             [&](const Context& ctx, const orm::Session& s) -> Status {
               std::vector<ResourceVersionPO> batch = {fresh("c1", "video"), fresh("c2", "video")};
               // made has grown by two for this batch, so a repeated run gets new numbers: after
               // twelve rows it is 5012. The other side counts from 6000, and the random batches
               // stay below 1050. The two rows belong to different clips, so they may share a
               // number.
               batch[0].VersionNumber = 5000 + made;
               batch[1].VersionNumber = 5000 + made;
               return BatchCreateResourceVersions(Database(s, false), ctx, &batch);
             }},
       .b = {"BatchCreateResourceVersions (c2, c1)", scopeLock,
             [&](const Context& ctx, const orm::Session& s) -> Status {
               std::vector<ResourceVersionPO> batch = {fresh("c2", "video"), fresh("c1", "video")};
               batch[0].VersionNumber = 6000 + made;
               batch[1].VersionNumber = 6000 + made;
               return BatchCreateResourceVersions(Database(s, false), ctx, &batch);
             }}},
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// Calls an operation that takes a list of IDs and compares the rows it changed with the IDs it was
// given.
TEST_F(StoryboardSweepsTest, IdListSweep) {
  const std::vector<testsupport::IdListRow> rows = {{
      .operation = "BatchUpdateShotResourceVersionStatus",
      .tables = {"shot_resource_versions"},
      .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
        std::vector<ShotResourceVersionPO> stored;
        std::vector<std::string> ids;
        for (int i = 1; i <= 5; ++i) {
          // The rows are stored without the status "completed", so a row found with it later was
          // changed by the call.
          stored.push_back(SweepShotVersion("s" + std::to_string(i), i, false));
          ids.push_back(stored.back().ID);
        }
        ZELNOR_RETURN_IF_ERROR(SeedShotVersions(ctx, stored));
        return ids;
      },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        // The sweep hands over a view of its IDs, while the store takes a vector, hence the copy.
        ZELNOR_RETURN_IF_ERROR(BatchUpdateShotResourceVersionStatus(
            store_, ctx, std::vector<std::string>(ids.begin(), ids.end()), "completed"));
        std::vector<std::string> changed;
        // Reads the whole table and not just the IDs asked for, so a row changed by mistake shows
        // up too. Without an ORDER BY the IDs come in no fixed order.
        ZELNOR_RETURN_IF_ERROR(db_.Scan(
            ctx, &changed, "SELECT id FROM shot_resource_versions WHERE status = 'completed'"));
        return changed;
      },
  }};
  testsupport::IdListSweep(db_).Expect("publishing/storyboards", rows);
}

// Walks the listing page by page at several sizes; together the pages must give each seeded
// storyboard once.
TEST_F(StoryboardSweepsTest, PagingSweep) {
  const std::vector<testsupport::PageRow> rows = {{
      .operation = "ListLegacyVideoEditorStoryboardIDs",
      .tables = {"storyboards", "storyboard_tracks"},
      .seed = [&](const Context& ctx, int n) { return SeedLegacyStoryboards(ctx, n); },
      .page = [&](const Context& ctx, const std::string& cursor,
                  int size) -> Result<testsupport::SweepPage> {
        // The cursor is the last id of the page before.
        const int limit = std::min(size, 100);
        ZELNOR_ASSIGN_OR_RETURN(
            std::vector<std::string> ids,
            ListLegacyVideoEditorStoryboardIDs(store_, ctx, cursor, std::nullopt, limit));
        testsupport::SweepPage page{ids, ""};
        // A full page may have more behind it, so its last ID becomes the cursor; a short one ends
        // the walk with an empty cursor. With 40 rows and a size of 20 the third page is empty and
        // ends it. A limit of at least 1 keeps back() valid on a full page.
        if (static_cast<int>(ids.size()) == limit) page.next = ids.back();
        return page;
      },
      .page_sizes = {20, 1, 100},  // the limit is at most 100
  }};
  testsupport::PagingSweep(db_).Expect("publishing/storyboards", rows);
}

// Sends texts through each write that stores one and reads them back: a text is either stored as
// given or refused with the store's own error for invalid text. The second list calls two reads
// with blank IDs.
TEST_F(StoryboardSweepsTest, TextSweep) {
  // Shared by all the rows, so each write has to refuse bad text with the same error, whichever
  // table it writes to.
  auto invalid = [](const Error& e) { return e.Is(ErrStoryboardInvalidText()); };
  // Reads through the store after the write, so the comparison is with what the database holds and
  // not with the value passed in.
  auto title = [&](const Context& ctx) -> Result<std::optional<std::string>> {
    ZELNOR_ASSIGN_OR_RETURN(StoryboardPO sb, GetStoryboard(store_, ctx, "sb"));
    return std::optional<std::string>(sb.Title);
  };
  // The counterpart for exports: the error message is the text that the three export rows store.
  auto message = [&](const Context& ctx) -> Result<std::optional<std::string>> {
    ZELNOR_ASSIGN_OR_RETURN(StoryboardExportPO e, GetExport(store_, ctx, "ex-1"));
    return std::optional<std::string>(e.ErrorMessage);
  };
  // Leaves ex-1 queued, so that marking it failed or cancelling it still takes effect and stores
  // the message.
  auto seedExport = [&](const Context& ctx) -> Status {
    StoryboardExportPO e = SweepExport("ex-1");
    return db_.Create(ctx, &e);
  };
  const std::vector<std::string> documents = {"storyboards", "storyboard_tracks"};
  const std::vector<std::string> exports = {"storyboard_exports"};
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateStoryboard",
          .tables = documents,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // There is no set-up here, because the creation under test inserts sb itself and would
            // collide with a seeded one.
            StoryboardPO sb = SweepStoryboard();
            sb.Title = text;
            ZELNOR_RETURN_IF_ERROR(CreateStoryboard(store_, ctx, &sb));
            return title(ctx);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateStoryboard",
          .tables = documents,
          .setup = [&](const Context& ctx) { return SeedStoryboard(ctx); },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The full storyboard with just the title replaced, so the update has one text that
            // differs from the seeded row.
            StoryboardPO sb = SweepStoryboard();
            sb.Title = text;
            ZELNOR_RETURN_IF_ERROR(UpdateStoryboard(store_, ctx, &sb));
            return title(ctx);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateStoryboardDocument",
          .tables = documents,
          .setup = [&](const Context& ctx) { return SeedStoryboard(ctx); },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // Carries the title and the time of the change and leaves the other fields of the
            // update unset.
            StoryboardDocumentUpdate update;
            update.Title = text;
            update.UpdatedAt = clock_.Now();
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(
                UpdateStoryboardDocument(store_, ctx, "sb", update, std::nullopt)));
            return title(ctx);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateExport",
          .tables = exports,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            StoryboardExportPO e = SweepExport("ex-1");
            e.ErrorMessage = text;
            ZELNOR_RETURN_IF_ERROR(CreateExport(store_, ctx, &e));
            return message(ctx);
          },
          .invalid = invalid,
      },
      {
          .operation = "MarkExportFailedIfIncomplete",
          .tables = exports,
          .setup = seedExport,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The text is the reason for the failure, which ends up as the error message of the
            // export.
            ZELNOR_RETURN_IF_ERROR(MarkExportFailedIfIncomplete(store_, ctx, "ex-1", text));
            return message(ctx);
          },
          .invalid = invalid,
      },
      {
          .operation = "CancelStoryboardExport",
          .tables = exports,
          .setup = seedExport,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The text goes in as the message, next to a failure record left at its defaults; the
            // result's value is dropped and its error kept.
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(
                CancelStoryboardExport(store_, ctx, "ex-1", text, StoryboardExportFailure{})));
            return message(ctx);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateEditHistory",
          .tables = {"storyboard_edit_history"},
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            EditHistoryPO job = SweepProposal();
            job.Prompt = text;
            ZELNOR_RETURN_IF_ERROR(CreateEditHistory(store_, ctx, &job));
            // Read with plain SQL, without a condition. Exactly one job must be stored, or it
            // would not be clear whose prompt is compared.
            std::vector<std::string> prompts;
            ZELNOR_RETURN_IF_ERROR(
                db_.Scan(ctx, &prompts, "SELECT prompt FROM storyboard_edit_history"));
            if (prompts.size() != 1) return Fail(Errorf("%d jobs stored", prompts.size()));
            return std::optional<std::string>(prompts[0]);
          },
          .invalid = invalid,
      },
  };
  // seed returns an ID that exists, and call reports whether a given ID was found: true for a row,
  // the store's own error otherwise.
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetStoryboard",
          .tables = documents,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            ZELNOR_RETURN_IF_ERROR(SeedStoryboard(ctx));
            return std::string("sb");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<StoryboardPO> got = GetStoryboard(store_, ctx, id);
            // Passes the error on unchanged, as a result of another type, so that the sweep can
            // tell a missing row from other failures.
            if (!got) return Fail(got.error());
            return true;
          },
      },
      {
          .operation = "GetExport",
          .tables = exports,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // Uses the same queued export as the text rows above, under the ID that is then
            // returned as the good one.
            ZELNOR_RETURN_IF_ERROR(seedExport(ctx));
            return std::string("ex-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<StoryboardExportPO> got = GetExport(store_, ctx, id);
            if (!got) return Fail(got.error());
            return true;
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("publishing/storyboards", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database::storyboard_sweeps
