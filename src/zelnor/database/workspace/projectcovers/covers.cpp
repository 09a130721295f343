/*
 * Chooses one cover resource per project with a ranked query, and keeps the set of resources
 * hidden from each project's history. Ids are cleaned before any SQL is built: the two reads
 * answer an unusable id with an empty result, while the hide fails on a blank project or on text
 * that cannot be stored. The hide table must exist before hides are listed or added, which is the
 * job of the set-up function. Nothing is cached between calls, so each answer reflects the
 * database at that moment.
 */
#include "zelnor/database/workspace/projectcovers/covers.h"

#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kCoverVersionID = "default";
constexpr std::string_view kCoverStatus = "ready";

// The lock comes first and is held until COMMIT, so a second process waits and then finds the
// table in place. IF NOT EXISTS alone is not enough, since two sessions creating the same table at
// once can still collide in PostgreSQL. The primary key is also the conflict target that the
// hide's insert names.
constexpr std::string_view kHidesScript =
    "BEGIN;\n"
    "SELECT pg_advisory_xact_lock(hashtext('043_create_project_resource_history_hides'));\n"
    "CREATE TABLE IF NOT EXISTS project_resource_history_hides (\n"
    "    project_id VARCHAR(128) NOT NULL,\n"
    "    resource_id VARCHAR(128) NOT NULL,\n"
    "    hidden_by_user_id BIGINT NOT NULL,\n"
    "    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),\n"
    "    CONSTRAINT project_resource_history_hides_pkey PRIMARY KEY (project_id, resource_id)\n"
    ");\n"
    "COMMIT;\n";

}  // namespace

std::string_view ProjectResourceHistoryHidesScript() { return kHidesScript; }

Result<std::map<std::string, ResourceVersionV2Descriptor>> GetLatestProjectCoverResources(
    const Database& db, const Context& ctx, std::span<const std::string> projectIDs) {
  std::map<std::string, ResourceVersionV2Descriptor> out;
  // A blank id would name every version stored without a project.
  std::vector<std::string> ids = DistinctIDs(WithoutBlankIDs(projectIDs));
  // Nor one PostgreSQL cannot store (no project has it).
  std::erase_if(ids, [](const std::string& id) { return !StorableText(id); });
  if (ids.empty()) return out;
  // The filters sit inside the ranked query so that only eligible versions compete. Filtering
  // after ranking would leave a project without a cover whenever its newest version is, say, not
  // ready. If resources "a" and "b" have the same created_at, "b" gets rank 1.
  orm::Query<void> candidates =
      db.DB.Table("resource_versions_v2")
          .Select(
              "project_id, resource_id, version_id, thread_id, nas_path, oss_key, media_type, "
              "metadata, ROW_NUMBER() OVER (PARTITION BY project_id ORDER BY created_at DESC, "
              "resource_id DESC) AS cover_rank")
          .Where("? AND version_id = ? AND status = ?", IDIn(db.DB, "project_id", ids),
                 kCoverVersionID, kCoverStatus)
          .Where("media_type IN (?, ?) AND oss_key <> ?", std::string("image"),
                 std::string("video"), std::string_view());
  std::vector<ResourceVersionV2Descriptor> rows;
  // A window function's result cannot be used in the WHERE of its own SELECT, hence the outer
  // query. Rank 1 occurs once per project, so each project yields at most one row.
  Status st = db.DB.Table("(?) AS cover_candidates", candidates.AsExpr())
                  .Select(
                      "project_id, resource_id, version_id, thread_id, nas_path, oss_key, "
                      "media_type, metadata")
                  .Where("cover_rank = 1")
                  .Scan(ctx, &rows);
  if (!st) return Fail(st.error());
  for (ResourceVersionV2Descriptor& row : rows) {
    // The key is copied out first because the next line moves the whole row, ProjectID included.
    std::string key = row.ProjectID;
    out.insert_or_assign(std::move(key), std::move(row));
  }
  return out;
}

Status EnsureProjectResourceHistoryTable(const Database* db) {
  if (db == nullptr || !db->DB.IsOpen()) {
    return Errorf("project resource history database is nil");
  }
  const Context ctx = Context::Background();
  if (db->DB.Dialect() == orm::kPostgres) {
    // PostgreSQL answers a nested BEGIN with just a warning, so the script's COMMIT would commit
    // the caller's earlier work and leave the caller outside its transaction.
    if (db->DB.InTransaction()) {
      return Errorf(
          "project resource history table set-up commits on its own and cannot run inside a "
          "transaction: %w",
          orm::ErrInvalidTransaction);
    }
    return db->DB.ExecScript(ctx, kHidesScript);
  }
  // The script relies on PostgreSQL's advisory locks, so other dialects derive the table from the
  // record.
  return db->DB.AutoMigrate<ProjectResourceHistoryHidePO>(ctx);
}

Result<std::vector<std::string>> ListHiddenProjectResourceIDs(const Database& db,
                                                              const Context& ctx,
                                                              std::string_view projectID) {
  const std::string_view id = TrimSpace(projectID);
  // No stored row holds a blank id or text PostgreSQL cannot store.
  if (id.empty() || !StorableText(id)) return std::vector<std::string>{};
  Result<std::vector<std::string>> ids = db.DB.Model<ProjectResourceHistoryHidePO>()
                                             .Where("project_id = ?", id)
                                             .Pluck<std::string>(ctx, "resource_id");
  if (!ids) return Fail(ids.error());
  return std::move(*ids);
}

Status HideProjectResourcesFromHistory(const Database& db, const Context& ctx,
                                       std::string_view projectID,
                                       std::span<const std::string> resourceIDs,
                                       int64_t hiddenByUserID) {
  // All checks run before the insert, so one bad id in the list means that nothing is hidden.
  const std::string_view project = TrimSpace(projectID);
  if (project.empty()) return Errorf("project id is required");
  if (!StorableText(project)) return ErrProjectResourceHistoryTextNotStorable;
  std::vector<std::string> ids;
  ids.reserve(resourceIDs.size());
  for (const std::string& raw : resourceIDs) {
    // Trimming comes before the duplicate check below, so " a ", "a" and "" leave the single id
    // "a".
    const std::string_view id = TrimSpace(raw);
    if (!StorableText(id)) return ErrProjectResourceHistoryTextNotStorable;
    if (!id.empty()) ids.emplace_back(id);
  }
  ids = DistinctIDs(ids);
  // Placed after the checks, so an empty list still fails when the project id is blank.
  if (ids.empty()) return Ok();
  // One statement with the ids as one parameter, however many there are (a row of placeholders per
  // id would pass the server's parameter limit past 16,383 ids). The rows go in in ascending id, so
  // two hides of overlapping new resources take their keys in one order and queue instead of
  // deadlocking.
  Result<int64_t> inserted = db.DB.Exec(
      ctx,
      "INSERT INTO " + std::string(ProjectResourceHistoryHidePO::TableName()) +
          " (project_id, resource_id, hidden_by_user_id, created_at) SELECT ?, ids.value, ?, ? "
          "FROM (?) AS ids WHERE true ORDER BY ids.value ON CONFLICT (project_id, resource_id) DO "
          "NOTHING",
      project, hiddenByUserID, db.DB.Now(), IDValues(db.DB, ids));
  // The inserted count is ignored, since resources that were already hidden add no row and still
  // count as success.
  if (!inserted) return Fail(inserted.error());
  return Ok();
}

}  // namespace zelnor::database
