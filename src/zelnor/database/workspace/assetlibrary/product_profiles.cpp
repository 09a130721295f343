/*
 * Stores product profiles, one row per workspace and directory, together with the extraction task
 * that a row may carry. The set-up has to run before the other functions. Reads answer a blank id
 * with an empty result, while locked changes, heartbeats, stale failures and removals refuse it
 * with an error, in both cases before a statement is sent. Simple state changes are single
 * conditional updates that tell from the row count whether they applied; changes that depend on
 * the row's content go through one shared locked read, callback and write. A removed row stays in
 * the table with deleted_at set, and each query decides for itself whether to skip it.
 */
#include "zelnor/database/workspace/assetlibrary/product_profiles.h"

#include <string_view>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

using OptionalProfile = std::optional<AssetLibraryProductProfilePO>;

// The set-up script: five idempotent steps. The index of the former extraction queue goes before
// its columns, since a column cannot be dropped while an index still uses it.
constexpr std::string_view kProductProfileSetUp = R"sql(
CREATE TABLE IF NOT EXISTS asset_library_product_profiles (
    ostrande_workspace_id VARCHAR(64) NOT NULL,
    directory_id VARCHAR(96) NOT NULL,
    entity_type VARCHAR(16) NOT NULL,
    schema_version INTEGER NOT NULL,
    revision BIGINT NOT NULL,
    profile JSONB NOT NULL,
    document_asset_id VARCHAR(96) NOT NULL DEFAULT '',
    document_resource_id VARCHAR(96) NOT NULL DEFAULT '',
    document_version_id VARCHAR(96) NOT NULL DEFAULT '',
    document_revision BIGINT NOT NULL DEFAULT 0,
    creation_request_id VARCHAR(128) NOT NULL,
    creation_hash VARCHAR(64) NOT NULL,
    last_request_id VARCHAR(128) NOT NULL DEFAULT '',
    last_request_hash VARCHAR(64) NOT NULL DEFAULT '',
    created_by BIGINT NOT NULL,
    updated_by BIGINT NOT NULL,
    created_at TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT NOW(),
    deleted_at TIMESTAMP WITH TIME ZONE,
    CONSTRAINT chk_product_profile_revision CHECK (revision >= 0),
    CONSTRAINT chk_product_profile_document_revision
        CHECK (document_revision >= 0 AND document_revision <= revision),
    PRIMARY KEY (ostrande_workspace_id, directory_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_product_profile_creation
    ON asset_library_product_profiles (ostrande_workspace_id, created_by, creation_request_id);
ALTER TABLE asset_library_product_profiles
    ADD COLUMN IF NOT EXISTS extraction_id VARCHAR(36),
    ADD COLUMN IF NOT EXISTS extraction_status VARCHAR(16) NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS extraction_url VARCHAR(2048) NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS extraction_reason VARCHAR(64) NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS extraction_retry_id VARCHAR(128) NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS extraction_workspace VARCHAR(128) NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS extraction_run_token VARCHAR(36) NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS extraction_heartbeat_at TIMESTAMP WITH TIME ZONE;
DROP INDEX IF EXISTS idx_product_extraction_queue;
ALTER TABLE asset_library_product_profiles
    DROP COLUMN IF EXISTS extraction_lease,
    DROP COLUMN IF EXISTS extraction_ready_at,
    DROP COLUMN IF EXISTS extraction_attempts;
CREATE UNIQUE INDEX IF NOT EXISTS uq_product_extraction_task
    ON asset_library_product_profiles (extraction_id);
CREATE INDEX IF NOT EXISTS idx_product_extraction_picker
    ON asset_library_product_profiles (ostrande_workspace_id, created_by, extraction_id DESC)
    WHERE deleted_at IS NULL AND extraction_status IN ('extracting', 'failed');
)sql";

// The write of the locked read-modify-write: exactly these columns, by the primary key as read.
// The workspace, schema version, creation key, creator, creation time and extraction id are never
// written this way.
constexpr std::string_view kProductProfileWrite =
    "UPDATE asset_library_product_profiles SET directory_id = ?, entity_type = ?, revision = ?, "
    "profile = ?, document_asset_id = ?, document_resource_id = ?, document_version_id = ?, "
    "document_revision = ?, last_request_id = ?, last_request_hash = ?, updated_by = ?, "
    "extraction_status = ?, extraction_url = ?, extraction_reason = ?, extraction_retry_id = ?, "
    "extraction_run_token = ?, extraction_workspace = ?, extraction_heartbeat_at = ?, "
    "deleted_at = ?, updated_at = ? WHERE ostrande_workspace_id = ? AND directory_id = ?";

// Has to stay in step with the WHERE clause of idx_product_extraction_picker. Postgres uses a
// partial index only when the query's conditions imply the index's own, so a status added here
// alone would cost the list its index.
constexpr std::string_view kExtractionListed = "extraction_status IN ('extracting', 'failed')";

// One key column of a locked write; the column name comes from code.
struct ProfileKey {
  // Goes into the SQL text as it is, so it must be a literal from this file and never caller
  // input. As a view it must also outlive the query building, which a literal does.
  std::string_view column;
  // Bound to a placeholder and never pasted into the text.
  orm::Arg value;
};

// Joins the keys with AND, one placeholder each. An empty key list would leave the query without a
// filter, so callers must pass at least one key. Removed rows are not filtered out here; a caller
// that wants them hidden adds the deleted_at condition itself.
orm::Query<AssetLibraryProductProfilePO> profilesWhere(const orm::Session& s,
                                                       const std::vector<ProfileKey>& keys) {
  orm::Query<AssetLibraryProductProfilePO> q = s.Model<AssetLibraryProductProfilePO>();
  // Where changes the query in place, so its return value can be dropped.
  for (const ProfileKey& k : keys) q.Where(std::string(k.column) + " = ?", k.value);
  return q;
}

Result<OptionalProfile> firstProfile(const orm::Query<AssetLibraryProductProfilePO>& q,
                                     const Context& ctx) {
  // No match gives an empty optional and not an error. On Postgres the key sets used in this file
  // are each covered by the primary key or a unique index, so at most one row can match and no
  // order is needed.
  return q.FirstOrNone(ctx);
}

// The text columns of a profile: refused before any statement when one holds a NUL byte or
// invalid UTF-8.
Status checkProfileText(const AssetLibraryProductProfilePO& p) {
  // The views point into p and copy nothing, so they are valid just for this call. A missing
  // extraction id is checked as empty text. A new text column has to be added here by hand to be
  // checked before an insert.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"workspace id", p.OstrandeWorkspaceID},
      {"directory id", p.DirectoryID},
      {"entity type", p.EntityType},
      {"profile", p.Profile},
      {"document asset id", p.DocumentAssetID},
      {"document resource id", p.DocumentResourceID},
      {"document version id", p.DocumentVersionID},
      {"creation request id", p.CreationRequestID},
      {"creation hash", p.CreationHash},
      {"last request id", p.LastRequestID},
      {"last request hash", p.LastRequestHash},
      {"extraction id", p.ExtractionID ? std::string_view(*p.ExtractionID) : ""},
      {"extraction status", p.ExtractionStatus},
      {"extraction url", p.ExtractionURL},
      {"extraction reason", p.ExtractionReason},
      {"extraction retry id", p.ExtractionRetryID},
      {"extraction workspace", p.ExtractionWorkspace},
      {"extraction run token", p.ExtractionRunToken},
  };
  for (const auto& [what, text] : fields) {
    // Stops at the first text that is refused and passes on its error.
    if (Status st = CheckAssetLibraryText(what, text); !st) return st;
  }
  return Ok();
}

// The locked read-modify-write shared by every locked change of a profile: the row matching every
// key column, FOR UPDATE; the callback; the write by the primary key read, unless the callback
// changed nothing.
Status withLockedProductProfile(const Database& db, const Context& ctx,
                                const std::vector<ProfileKey>& keys,
                                const ProductProfileApply& apply) {
  // The read, the callback and the write share one transaction because a FOR UPDATE lock ends with
  // its transaction. Without that, another session could change the row after the read, and the
  // write would overwrite its columns with older values. The callback runs while the lock is held,
  // so it should be short and must not change the same row through another session, which would
  // wait for this lock.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<OptionalProfile> locked = firstProfile(profilesWhere(tx, keys).ForUpdate(), ctx);
    if (!locked) return Fail(locked.error());
    // The callback hears of a missing row through a null pointer and may turn it into an error.
    // Its true or false doesn't matter here, since there is no row to write.
    if (!locked->has_value()) {
      Result<bool> none = apply(nullptr);
      if (!none) return Fail(none.error());
      return Ok();
    }
    AssetLibraryProductProfilePO& p = **locked;
    // Copied before the callback runs, because the callback may change the directory id, which is
    // among the written columns. When it moves a profile from "a" to "b", the update must set "b"
    // on the row whose directory is still "a"; searching for the new value would miss the row.
    const std::string workspace = p.OstrandeWorkspaceID;
    const std::string directory = p.DirectoryID;
    Result<bool> changed = apply(&p);
    if (!changed) return Fail(changed.error());
    // False leaves the row as it was, including updated_at, even if the callback changed fields of
    // p.
    if (!*changed) return Ok();
    // The arguments follow the 22 placeholders of the statement by position: 20 columns, then the
    // two key values. A column added to the statement needs its argument at the same place here.
    // The change time comes from the session clock, so an UpdatedAt set by the callback is
    // ignored, as are changes to the other columns the statement leaves out.
    Result<int64_t> n = tx.Exec(
        ctx, kProductProfileWrite, p.DirectoryID, p.EntityType, p.Revision, p.Profile,
        p.DocumentAssetID, p.DocumentResourceID, p.DocumentVersionID, p.DocumentRevision,
        p.LastRequestID, p.LastRequestHash, p.UpdatedBy, p.ExtractionStatus, p.ExtractionURL,
        p.ExtractionReason, p.ExtractionRetryID, p.ExtractionRunToken, p.ExtractionWorkspace,
        p.ExtractionHeartbeatAt, p.DeletedAt, tx.Now(), workspace, directory);
    if (!n) return Fail(n.error());
    return Ok();
  });
}

}  // namespace

// Can be run again on an existing table, since the steps of the Postgres script create, add or
// drop only what still needs it.
Status EnsureAssetLibraryProductProfileTable(const Database& db, const Context& ctx) {
  // The script is for Postgres alone; other dialects get a table derived from the row type, so a
  // column added to the script has to be added to that type as well.
  if (db.DB.Dialect() == orm::kPostgres) return db.DB.ExecScript(ctx, kProductProfileSetUp);
  return db.DB.AutoMigrate<AssetLibraryProductProfilePO>(ctx);
}

// True means a new row was stored, and false that a unique key was already taken, in which case
// the stored row is left as it is. A profile without a task should have a NULL extraction id: the
// unique index lets many NULLs coexist, but a second row with an empty string would count as a
// taken id and be skipped.
Result<bool> InsertAssetLibraryProductProfile(const Database& db, const Context& ctx,
                                              const AssetLibraryProductProfilePO& row) {
  if (Status st = checkProfileText(row); !st) return Fail(st.error());
  // Create takes a pointer to a row it may change, so it gets a copy and the caller's row stays
  // untouched.
  AssetLibraryProductProfilePO copy = row;
  // No conflict target: a taken primary key, creation key or extraction id all skip the insert.
  Result<int64_t> n = db.DB.Model<AssetLibraryProductProfilePO>()
                          .OnConflict(orm::OnConflict::DoNothing())
                          .Create(ctx, &copy);
  if (!n) return Fail(n.error());
  // A skipped insert affects zero rows.
  return *n == 1;
}

// Also returns removed profiles, so a caller has to look at the deletion time to tell them apart.
Result<std::optional<AssetLibraryProductProfilePO>> GetAssetLibraryProductProfile(
    const Database& db, const Context& ctx, const std::string& workspace,
    const std::string& directory) {
  if (BlankID(workspace) || BlankID(directory)) return OptionalProfile{};
  return firstProfile(
      profilesWhere(db.DB, {{"ostrande_workspace_id", workspace}, {"directory_id", directory}}),
      ctx);
}

// Searches by the three columns of the unique creation index, so it can find the row that made an
// insert with the same creation key be skipped. That row may have been removed since, as removals
// are not filtered out.
Result<std::optional<AssetLibraryProductProfilePO>> GetAssetLibraryProductProfileCreation(
    const Database& db, const Context& ctx, const std::string& workspace, int64_t owner,
    const std::string& request_id) {
  if (BlankID(workspace) || BlankID(request_id)) return OptionalProfile{};
  return firstProfile(profilesWhere(db.DB, {{"ostrande_workspace_id", workspace},
                                            {"created_by", owner},
                                            {"creation_request_id", request_id}}),
                      ctx);
}

// Marks the profile as removed and empties its content and document references. The keys, the
// creation request and the extraction's id, status and token stay, so a later insert with the same
// directory or creation key is still skipped. A profile that doesn't exist is no error, and a
// repeated call stamps the times anew.
Status ClearRemovedAssetLibraryProductProfile(const Database& db, const Context& ctx,
                                              const std::string& workspace,
                                              const std::string& directory) {
  if (Status st = CheckCallerID("workspace", workspace); !st) return Fail(st.error());
  if (Status st = CheckCallerID("directory", directory); !st) return Fail(st.error());
  // Read once, so that the deletion time and the change time are equal.
  const Time now = db.DB.Now().UTC();
  // The profile becomes an empty JSON object because its column is NOT NULL JSONB, and an empty
  // string is not valid JSON. A document revision of zero meets the table's check against any
  // revision, since revisions can't be negative.
  Result<int64_t> n =
      profilesWhere(db.DB, {{"ostrande_workspace_id", workspace}, {"directory_id", directory}})
          .UpdateColumns(ctx, {{"deleted_at", now},
                               {"updated_at", now},
                               {"profile", std::string("{}")},
                               {"document_asset_id", std::string()},
                               {"document_resource_id", std::string()},
                               {"document_version_id", std::string()},
                               {"document_revision", int64_t{0}},
                               {"extraction_url", std::string()},
                               {"extraction_workspace", std::string()}});
  if (!n) return Fail(n.error());
  return Ok();
}

// Locks by primary key and passes removed profiles to the callback too. The callback returns true
// to have its changes written and false to leave the row alone.
Status WithAssetLibraryProductProfile(const Database& db, const Context& ctx,
                                      const std::string& workspace, const std::string& directory,
                                      const ProductProfileApply& apply) {
  if (Status st = CheckCallerID("workspace", workspace); !st) return Fail(st.error());
  if (Status st = CheckCallerID("directory", directory); !st) return Fail(st.error());
  return withLockedProductProfile(
      db, ctx, {{"ostrande_workspace_id", workspace}, {"directory_id", directory}}, apply);
}

// Locks by the creation key, for a caller that knows its request id but not the directory. The
// callback follows the same rules as for the lock by primary key.
Status WithAssetLibraryProductProfileCreation(const Database& db, const Context& ctx,
                                              const std::string& workspace, int64_t owner,
                                              const std::string& request_id,
                                              const ProductProfileApply& apply) {
  if (Status st = CheckCallerID("workspace", workspace); !st) return Fail(st.error());
  if (Status st = CheckCallerID("creation request id", request_id); !st) return Fail(st.error());
  return withLockedProductProfile(db, ctx,
                                  {{"ostrande_workspace_id", workspace},
                                   {"created_by", owner},
                                   {"creation_request_id", request_id}},
                                  apply);
}

// All three keys must match, so another user's task looks the same as one that doesn't exist.
// Removed tasks are hidden, but a task of any status is returned.
Result<std::optional<AssetLibraryProductProfilePO>> GetProductExtraction(
    const Database& db, const Context& ctx, const std::string& workspace, int64_t user,
    const std::string& task) {
  if (BlankID(workspace) || BlankID(task)) return OptionalProfile{};
  return firstProfile(profilesWhere(db.DB, {{"ostrande_workspace_id", workspace},
                                            {"created_by", user},
                                            {"extraction_id", task}})
                          .Where("deleted_at IS NULL"),
                      ctx);
}

// Finds a task by its id alone and compares no workspace or user, so a caller acting for a user
// needs the lookup that takes both. Removed tasks are hidden here as well.
Result<std::optional<AssetLibraryProductProfilePO>> GetProductExtractionTask(
    const Database& db, const Context& ctx, const std::string& task) {
  if (BlankID(task)) return OptionalProfile{};
  return firstProfile(profilesWhere(db.DB, {{"extraction_id", task}}).Where("deleted_at IS NULL"),
                      ctx);
}

// Lists a user's extracting and failed tasks by descending id, compared as text. The cursor is the
// last id of the previous page and is itself left out: with tasks t5, t2 and t1 and a limit of 2,
// the first page is t5, t2, and the cursor t2 then gives t1. A negative limit returns everything
// below the cursor, and zero returns nothing.
Result<std::vector<AssetLibraryProductProfilePO>> ListProductExtractions(
    const Database& db, const Context& ctx, const std::string& workspace, int64_t user,
    const std::string& cursor, int limit) {
  std::vector<AssetLibraryProductProfilePO> tasks;
  // Zero has to be caught here, because further down only a positive limit is set and zero would
  // list everything.
  if (limit == 0 || BlankID(workspace)) return tasks;
  orm::Query<AssetLibraryProductProfilePO> q =
      profilesWhere(db.DB, {{"ostrande_workspace_id", workspace}, {"created_by", user}})
          .Where("deleted_at IS NULL")
          .Where(std::string(kExtractionListed))
          // A profile without an extraction id is no task; left in, it would sort first (NULLS
          // FIRST) on every page and give no cursor to page past it.
          .Where("extraction_id IS NOT NULL AND extraction_id <> ''")
          .Order("extraction_id DESC");
  // Paging by id instead of by offset keeps the pages steady: a task that is added or leaves the
  // list between two calls does not shift the ones below the cursor.
  if (!cursor.empty()) q.Where("extraction_id < ?", cursor);
  if (limit > 0) q.Limit(limit);
  ZELNOR_ASSIGN_OR_RETURN(tasks, q.All(ctx));
  return tasks;
}

// Unlike the reads, this doesn't filter on removal or status. The callback may get a removed or
// finished task and has to check both before it changes anything.
Status WithProductExtraction(const Database& db, const Context& ctx, const std::string& workspace,
                             int64_t user, const std::string& task,
                             const ProductProfileApply& apply) {
  if (Status st = CheckCallerID("workspace", workspace); !st) return Fail(st.error());
  if (Status st = CheckCallerID("extraction id", task); !st) return Fail(st.error());
  return withLockedProductProfile(
      db, ctx,
      {{"ostrande_workspace_id", workspace}, {"created_by", user}, {"extraction_id", task}}, apply);
}

// Puts its conditions into the update itself, so no earlier read can go out of date. It answers
// false when the task is missing, removed, no longer extracting or running under another token,
// which tells a run that it has lost the task.
Result<bool> TouchProductExtractionHeartbeat(const Database& db, const Context& ctx,
                                             const std::string& task, const std::string& token,
                                             Time now) {
  if (Status st = CheckCallerID("extraction id", task); !st) return Fail(st.error());
  // Two times are written: the heartbeat is the caller's, while the change time is the session
  // clock's. They may differ, and stale checks go by the heartbeat once there is one.
  Result<int64_t> n =
      profilesWhere(db.DB, {{"extraction_id", task}, {"extraction_run_token", token}})
          .Where("extraction_status = 'extracting' AND deleted_at IS NULL")
          .UpdateColumns(ctx, {{"extraction_heartbeat_at", now}, {"updated_at", db.DB.Now()}});
  if (!n) return Fail(n.error());
  // The extraction id is unique on Postgres, so the count is zero or one.
  return *n == 1;
}

// Fails an extracting task whose last sign of life is strictly before the cut-off. With a
// heartbeat at 10:00:00, a cut-off of 10:00:00 keeps the task and one a microsecond later fails
// it. Clearing the token shuts out the old run even if the task is set extracting again under a
// new one. Clearing the heartbeat makes such a restart count from its own change time and not from
// the old run's heartbeat.
Result<bool> FailStaleProductExtraction(const Database& db, const Context& ctx,
                                        const std::string& workspace, int64_t user,
                                        const std::string& task, const std::string& reason,
                                        Time stale_before) {
  if (Status st = CheckCallerID("workspace", workspace); !st) return Fail(st.error());
  if (Status st = CheckCallerID("extraction id", task); !st) return Fail(st.error());
  // The reason is stored as text, so it is checked like the text of an insert before anything is
  // sent.
  if (Status st = CheckAssetLibraryText("extraction reason", reason); !st) return Fail(st.error());
  // A task with no heartbeat yet is judged by its last change (its insert, or the locked change
  // that set it extracting): a check that runs before the first heartbeat was due keeps it.
  Result<int64_t> n = profilesWhere(db.DB, {{"ostrande_workspace_id", workspace},
                                            {"created_by", user},
                                            {"extraction_id", task}})
                          .Where("extraction_status = 'extracting' AND deleted_at IS NULL")
                          .Where("COALESCE(extraction_heartbeat_at, updated_at) < ?", stale_before)
                          .UpdateColumns(ctx, {{"extraction_status", std::string("failed")},
                                               {"extraction_reason", reason},
                                               {"extraction_run_token", std::string()},
                                               {"extraction_heartbeat_at", nullptr},
                                               {"updated_at", db.DB.Now()}});
  if (!n) return Fail(n.error());
  // False covers a task that is missing, removed, not extracting or still alive. When a heartbeat
  // and this update meet on one row, Postgres makes the second wait and, at its default isolation
  // level, tests the conditions again on the changed row. A heartbeat that lands first is
  // therefore taken into account.
  return *n == 1;
}

}  // namespace zelnor::database
