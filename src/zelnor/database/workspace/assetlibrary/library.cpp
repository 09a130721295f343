/*
 * Reads and writes folder and collection rows through the ORM and sets up the tables behind them.
 * An upsert checks the row's text, stamps its times from the session clock and sends one insert
 * that becomes an update on a key conflict. Reads by key go through one first-row helper, so an
 * absent row arrives as an empty optional inside a successful result. Deletes drop the
 * affected-row count and report just database failures. The tables must be set up before the other
 * operations can work.
 */
#include "zelnor/database/workspace/assetlibrary/library.h"

#include <string_view>
#include <utility>

#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// The first row of the query, or none.
template <class T>
Result<std::optional<T>> firstLibraryRow(const Context& ctx, const orm::Query<T>& q) {
  return q.FirstOrNone(ctx);
}

}  // namespace

Status EnsureAssetLibraryTables(const Database& db, const Context& ctx) {
  // One transaction: a set-up cut short leaves the tables as they were, and the next one starts
  // over.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The job table used by the migration queue is set up here too, so one call prepares storage
    // for both the library rows and the jobs.
    return tx.AutoMigrate<AssetLibraryFolderPO, AssetLibraryCollectionPO, AssetLibraryMigrationPO>(
        ctx);
  });
}

Result<std::optional<AssetLibraryFolderPO>> GetAssetLibraryFolder(
    const Database& db, const Context& ctx, const std::string& ostrande_workspace_id,
    int64_t user_id, const std::string& key) {
  return firstLibraryRow(ctx, db.DB.Model<AssetLibraryFolderPO>().Where(
                                  "ostrande_workspace_id = ? AND user_id = ? AND folder_key = ?",
                                  ostrande_workspace_id, user_id, key));
}

Status UpsertAssetLibraryFolder(const Database& db, const Context& ctx, AssetLibraryFolderPO* row) {
  // The first element spells out the pair type so that the braces after it convert to it. The loop
  // stops at the first text that is refused, before the times are set, so a refused row is left as
  // it came and no insert is sent.
  for (const auto& [what, text] :
       {std::pair<std::string_view, std::string_view>{"workspace id", row->OstrandeWorkspaceID},
        {"folder key", row->FolderKey},
        {"directory id", row->DirectoryID},
        {"access context", row->AccessContext}}) {
    if (Status st = CheckAssetLibraryText(what, text); !st) return st;
  }
  const Time now = db.DB.Now();
  row->CreatedAt = now;
  row->UpdatedAt = now;
  // PostgreSQL accepts this conflict target because a unique index covers the same three columns;
  // the two lists must change together. created_at is missing from the update list on purpose:
  // after a conflict the stored value may be older than the one just set in row.
  Result<int64_t> n =
      db.DB.Model<AssetLibraryFolderPO>()
          .OnConflict(orm::OnConflict::DoUpdate({"ostrande_workspace_id", "user_id", "folder_key"},
                                                {"directory_id", "access_context", "updated_at"}))
          .Create(ctx, row);
  if (!n) return Fail(n.error());
  return Ok();
}

Status DeleteAssetLibraryFolder(const Database& db, const Context& ctx,
                                const std::string& ostrande_workspace_id, int64_t user_id,
                                const std::string& key) {
  Result<int64_t> n = db.DB.Model<AssetLibraryFolderPO>()
                          .Where("ostrande_workspace_id = ? AND user_id = ? AND folder_key = ?",
                                 ostrande_workspace_id, user_id, key)
                          .Delete(ctx);
  if (!n) return Fail(n.error());
  return Ok();
}

Status UpsertAssetLibraryCollection(const Database& db, const Context& ctx,
                                    AssetLibraryCollectionPO* row) {
  for (const auto& [what, text] :
       {std::pair<std::string_view, std::string_view>{"workspace id", row->OstrandeWorkspaceID},
        {"kind", row->Kind},
        {"directory id", row->DirectoryID},
        {"access context", row->AccessContext},
        {"name", row->Name},
        {"avatar id", row->AvatarID}}) {
    if (Status st = CheckAssetLibraryText(what, text); !st) return st;
  }
  const Time now = db.DB.Now();
  row->CreatedAt = now;
  row->UpdatedAt = now;
  // The directory id is part of the key here, and kind is an ordinary column. A directory that
  // changes its kind therefore keeps its row, its id and its place in the id-ordered list.
  Result<int64_t> n = db.DB.Model<AssetLibraryCollectionPO>()
                          .OnConflict(orm::OnConflict::DoUpdate(
                              {"ostrande_workspace_id", "user_id", "directory_id"},
                              {"kind", "access_context", "name", "avatar_id", "updated_at"}))
                          .Create(ctx, row);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::optional<AssetLibraryCollectionPO>> GetAssetLibraryCollection(
    const Database& db, const Context& ctx, const std::string& ostrande_workspace_id,
    int64_t user_id, const std::string& directory_id) {
  return firstLibraryRow(ctx, db.DB.Model<AssetLibraryCollectionPO>().Where(
                                  "ostrande_workspace_id = ? AND user_id = ? AND directory_id = ?",
                                  ostrande_workspace_id, user_id, directory_id));
}

Result<std::vector<AssetLibraryCollectionPO>> ListAssetLibraryCollections(
    const Database& db, const Context& ctx, const std::string& ostrande_workspace_id,
    int64_t user_id, const std::string& kind, int64_t after_id, int limit) {
  std::vector<AssetLibraryCollectionPO> rows;
  // Returns before the query is built, so a zero limit gives an empty success whatever the
  // context's state.
  if (limit == 0) return rows;
  orm::Query<AssetLibraryCollectionPO> q = db.DB.Model<AssetLibraryCollectionPO>().Where(
      "ostrande_workspace_id = ? AND user_id = ?", ostrande_workspace_id, user_id);
  if (!kind.empty()) q.Where("kind = ?", kind);
  // Paging follows the descending order: pass the last id of one page to get the next. With ids 1
  // to 6 and a limit of 3, the first page is 6, 5, 4, and after_id 4 then gives 3, 2, 1. The
  // comparison is strict, so row 4 is not repeated.
  if (after_id > 0) q.Where("id < ?", after_id);
  q.Order("id DESC");
  // A negative limit adds no clause and so reads to the end.
  if (limit > 0) q.Limit(limit);
  ZELNOR_ASSIGN_OR_RETURN(rows, q.All(ctx));
  return rows;
}

Status DeleteAssetLibraryCollection(const Database& db, const Context& ctx,
                                    const std::string& ostrande_workspace_id, int64_t user_id,
                                    const std::string& directory_id) {
  Result<int64_t> n = db.DB.Model<AssetLibraryCollectionPO>()
                          .Where("ostrande_workspace_id = ? AND user_id = ? AND directory_id = ?",
                                 ostrande_workspace_id, user_id, directory_id)
                          .Delete(ctx);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
