/*
 * Sets up the avatars table and runs the statements that write and read its rows. Narrow writes
 * build a small column map and share updateAvatarColumns, which stamps updated_at; the sort-weight
 * batch and the workspace assignment send their own conditional updates, because they must know
 * whether a row matched. Reads by avatar id or hub asset id go through firstHydratedAvatar, which
 * also resolves the workspace of a user avatar, while the list reads do no lookup per row.
 * EnsureAvatarTable has to run before the other operations, since they name columns an older table
 * may lack.
 */
#include "zelnor/database/workspace/assets/avatars.h"

#include <string_view>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kAvatarsTable = "avatars";
constexpr std::string_view kAvatarSourceUser = "user";
constexpr std::string_view kAvatarActive = "active";
constexpr std::string_view kAvatarDeleted = "deleted";
// Stands in for a page size that is zero or negative, so the backfill query is never sent without
// a positive limit.
constexpr int kAvatarDefaultPageSize = 200;

// A column an older avatars table may lack, with its definition as AvatarPO declares it.
struct avatarAddedColumn {
  std::string_view column;
  std::string_view definition;
};

// The NOT NULL columns carry a default because the table may already hold rows, which need a value
// the moment the column appears. ostrande_workspace_id is nullable instead, so older rows read
// NULL there until a workspace is assigned.
constexpr avatarAddedColumn kAvatarAddedColumns[] = {
    {"sort_weight", "bigint NOT NULL DEFAULT 0"},
    {"workspace_id", "varchar(64) NOT NULL DEFAULT ''"},
    {"asset_hub_asset_id", "varchar(128) NOT NULL DEFAULT ''"},
    {"asset_hub_asset_urn", "varchar(512) NOT NULL DEFAULT ''"},
    {"ostrande_workspace_id", "varchar(255)"},
};

// An index the set-up adds to an existing table when no index of its name exists.
struct avatarAddedIndex {
  std::string_view name;
  std::string_view definition;  // after "ON avatars"
};

// These indexes name columns from kAvatarAddedColumns, so they can be created only after those
// columns exist. Presence is judged by name alone: changing a definition here under the same name
// has no effect on a table that already has that index.
constexpr avatarAddedIndex kAvatarAddedIndexes[] = {
    {"idx_avatars_sort_weight", "(sort_weight)"},
    {"idx_avatars_workspace_source_status",
     "(workspace_id, source, status) WHERE deleted_at IS NULL"},
    {"idx_avatars_ostrande_workspace_source_status",
     "(ostrande_workspace_id, source, status) WHERE deleted_at IS NULL"},
    {"idx_avatars_asset_hub_asset_id", "(asset_hub_asset_id) WHERE asset_hub_asset_id <> ''"},
    {"idx_avatars_missing_asset_hub",
     "(avatar_id) WHERE source = 'user' AND status = 'active' AND deleted_at IS NULL AND "
     "(asset_hub_asset_id IS NULL OR asset_hub_asset_id = '')"},
};

// Runs the statements the ORM derives from AvatarPO in the order it returns them, and stops at the
// first failure. The caller's transaction undoes whatever had already run.
Status createAvatarTable(const Context& ctx, const orm::Session& s) {
  Result<std::vector<std::string>> stmts = s.CreateTableStatements(AvatarPO::OrmSchema());
  if (!stmts) return Fail(Errorf("ensure avatars: create table: %w", stmts.error()));
  for (const std::string& sql : *stmts) {
    if (Result<int64_t> r = s.Exec(ctx, sql); !r) {
      return Fail(Errorf("ensure avatars: create table: %w", r.error()));
    }
  }
  return Ok();
}

// Asks for each column before adding it, so a table that is already up to date receives no ALTER.
// A failed lookup ends the set-up instead of counting as a missing column.
Status addAvatarColumns(const Context& ctx, const orm::Session& s) {
  for (const avatarAddedColumn& c : kAvatarAddedColumns) {
    Result<bool> has = s.HasColumn(ctx, kAvatarsTable, c.column);
    if (!has) return Fail(Errorf("ensure avatars: column %s: %w", c.column, has.error()));
    if (*has) continue;
    // The definition goes into the SQL as raw text, which works because it comes from the constant
    // array above; identifiers are quoted by the session.
    const std::string sql = "ALTER TABLE " + orm::Session::QuoteIdentifier(kAvatarsTable) +
                            " ADD COLUMN " + orm::Session::QuoteIdentifier(c.column) + " " +
                            std::string(c.definition);
    if (Result<int64_t> r = s.Exec(ctx, sql); !r) {
      return Fail(Errorf("ensure avatars: add column %s: %w", c.column, r.error()));
    }
  }
  return Ok();
}

// Follows the same check-then-add pattern as addAvatarColumns. HasIndex keeps a finished table
// free of DDL, and IF NOT EXISTS covers an index of that name appearing between the check and the
// statement.
Status addAvatarIndexes(const Context& ctx, const orm::Session& s) {
  for (const avatarAddedIndex& i : kAvatarAddedIndexes) {
    Result<bool> has = s.HasIndex(ctx, kAvatarsTable, i.name);
    if (!has) return Fail(Errorf("ensure avatars: index %s: %w", i.name, has.error()));
    if (*has) continue;
    const std::string sql = "CREATE INDEX IF NOT EXISTS " + orm::Session::QuoteIdentifier(i.name) +
                            " ON " + orm::Session::QuoteIdentifier(kAvatarsTable) + " " +
                            std::string(i.definition);
    if (Result<int64_t> r = s.Exec(ctx, sql); !r) {
      return Fail(Errorf("ensure avatars: create index %s: %w", i.name, r.error()));
    }
  }
  return Ok();
}

// Text a column can store: no NUL byte, valid UTF-8. Anything else is refused before a statement.
Status checkAvatarText(std::string_view what, std::string_view text) {
  if (StorableText(text)) return Ok();
  return Fail(Errorf("avatar %s holds a NUL byte or is not valid UTF-8", what));
}

// The text columns an insert or a whole update writes.
Status checkAvatarFields(const AvatarPO& a) {
  // The pairs hold views into the avatar, so the array must not outlive this call. An absent
  // thumbnail or voice id is checked as empty text and passes. The label becomes part of the error
  // message.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"id", a.AvatarID},
      {"public workspace id", a.OstrandeWorkspaceID},
      {"name", a.Name},
      {"source", a.Source},
      {"status", a.Status},
      {"image key", a.ImageKey},
      {"thumbnail key", a.ThumbnailKey ? std::string_view(*a.ThumbnailKey) : ""},
      {"default voice id", a.DefaultVoiceID ? std::string_view(*a.DefaultVoiceID) : ""},
      {"asset hub asset id", a.AssetHubAssetID},
      {"asset hub asset urn", a.AssetHubAssetURN},
  };
  for (const auto& [what, text] : fields) {
    if (Status st = checkAvatarText(what, text); !st) return st;
  }
  return Ok();
}

// Fills WorkspaceID of a user avatar; other sources keep it empty.
Status hydrateAvatarWorkspaceID(const Database& db, const Context& ctx, AvatarPO& avatar) {
  // Clearing first means a value the caller left behind cannot survive, whether the source is not
  // "user" or the resolution below fails.
  avatar.WorkspaceID.clear();
  if (avatar.Source != kAvatarSourceUser) return Ok();
  Result<std::string> ws = ResolveAvatarWorkspaceID(db, ctx, avatar);
  if (!ws) return Fail(ws.error());
  avatar.WorkspaceID = std::move(*ws);
  return Ok();
}

// The first row of the query with its workspace filled in; absent when there is none.
Result<OptionalAvatar> firstHydratedAvatar(const Database& db, const Context& ctx,
                                           const orm::Query<AvatarPO>& q) {
  // An absent row returns before the workspace step, so that step can dereference the optional. A
  // row whose workspace cannot be resolved turns the whole read into an error.
  ZELNOR_ASSIGN_OR_RETURN(OptionalAvatar avatar, q.FirstOrNone(ctx));
  if (!avatar) return avatar;
  if (Status st = hydrateAvatarWorkspaceID(db, ctx, *avatar); !st) return Fail(st.error());
  return avatar;
}

// Writes the columns of one avatar, and updated_at = now unless they name it.
Status updateAvatarColumns(const Database& db, const Context& ctx, const std::string& avatar_id,
                           orm::ColumnMap columns) {
  // The map is taken by value so it can be completed here. A caller that needs several columns at
  // one instant names updated_at itself, as SoftDeleteAvatar does, and no second clock reading is
  // taken.
  if (!columns.Has("updated_at")) columns.Set("updated_at", db.DB.Now());
  Result<int64_t> n =
      db.DB.Model<AvatarPO>().Where("avatar_id = ?", avatar_id).UpdateColumns(ctx, columns);
  // The row count is dropped, so a write to an unknown avatar id succeeds without changing
  // anything.
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace

Status EnsureAvatarTable(const Database& db) {
  const Context ctx = Context::Background();
  // One transaction: a set-up cut short leaves the table as it was (or absent), so the next one
  // does the whole work again instead of taking a bare table for a finished one.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The table check decides between two separate paths. A table created here gets the indexes
    // the record declares; one listed only in kAvatarAddedIndexes arrives on the next run, when
    // the table is found to exist.
    Result<bool> exists = tx.HasTable(ctx, kAvatarsTable);
    if (!exists) return Fail(Errorf("ensure avatars: %w", exists.error()));
    if (!*exists) return createAvatarTable(ctx, tx);
    if (Status st = addAvatarColumns(ctx, tx); !st) return Fail(st.error());
    return addAvatarIndexes(ctx, tx);
  });
}

Status CreateAvatar(const Database& db, const Context& ctx, AvatarPO* avatar) {
  if (Status st = checkAvatarFields(*avatar); !st) return st;
  // With no session and an empty legacy id, this call serves as a check of the public id; the
  // resolved value is not used. An invalid id therefore fails before the insert.
  Result<std::string> ws =
      workspaceownership::Resolve(ctx, nullptr, "", avatar->OstrandeWorkspaceID);
  if (!ws) return Fail(ws.error());
  // New rows carry only the public id; the legacy column keeps its default.
  avatar->LegacyWorkspaceID.clear();
  if (Status st = db.DB.Create(ctx, avatar); !st) return Fail(st.error());
  // Set after the insert succeeded, so a failed create does not report a workspace. The public id
  // can be copied directly because the legacy id was just cleared.
  avatar->WorkspaceID = avatar->OstrandeWorkspaceID;
  return Ok();
}

// Writes a fixed set of columns chosen by avatar id, whatever the row's current status. The
// workspace and asset hub columns are left out, so stale values in the record cannot overwrite
// what UpdateAvatarWorkspace and UpdateAvatarAssetHubPointer stored.
Status UpdateAvatar(const Database& db, const Context& ctx, AvatarPO* avatar) {
  if (Status st = checkAvatarFields(*avatar); !st) return st;
  // The record is stamped before the statement runs, so it keeps the new time even when the update
  // fails.
  avatar->UpdatedAt = db.DB.Now();
  const orm::ColumnMap columns{
      {"user_id", avatar->UserID},
      {"name", avatar->Name},
      {"source", avatar->Source},
      {"status", avatar->Status},
      {"image_key", avatar->ImageKey},
      {"thumbnail_key", avatar->ThumbnailKey},
      {"default_voice_id", avatar->DefaultVoiceID},
      {"meta_info", avatar->MetaInfo},
      {"sort_weight", avatar->SortWeight},
      {"updated_at", avatar->UpdatedAt},
      {"deleted_at", avatar->DeletedAt},
  };
  Result<int64_t> n =
      db.DB.Model<AvatarPO>().Where("avatar_id = ?", avatar->AvatarID).UpdateColumns(ctx, columns);
  if (!n) return Fail(n.error());
  return Ok();
}

Status BatchUpdateAvatarSortWeights(const Database& db, const Context& ctx,
                                    const std::string& source,
                                    const std::map<std::string, int64_t>& weights) {
  if (weights.empty()) return Ok();
  // Read once outside the loop so the rows of one batch share the same updated_at.
  const Time now = db.DB.Now();
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The map's order (ascending avatar id) is the order the rows are locked in.
    for (const auto& [avatar_id, weight] : weights) {
      Result<int64_t> n =
          tx.Model<AvatarPO>()
              .Where("avatar_id = ? AND source = ? AND status = ? AND deleted_at IS NULL",
                     avatar_id, source, kAvatarActive)
              .UpdateColumns(ctx, {{"sort_weight", weight}, {"updated_at", now}});
      if (!n) return Fail(n.error());
      // Returning an error from the callback rolls the transaction back. With {a: 10, missing:
      // 11}, the update of a succeeds, missing matches no row, and a gets its old weight back.
      if (*n == 0) return Fail(orm::ErrRecordNotFound);
    }
    return Ok();
  });
}

Status UpdateAvatarDefaultVoiceID(const Database& db, const Context& ctx,
                                  const std::string& avatar_id, const std::string& voice_id) {
  if (Status st = checkAvatarText("default voice id", voice_id); !st) return st;
  return updateAvatarColumns(db, ctx, avatar_id, {{"default_voice_id", voice_id}});
}

Status UpdateAvatarWorkspace(const Database& db, const Context& ctx, const std::string& avatar_id,
                             const std::string& workspace_id) {
  // Used as a check of the id alone, as in CreateAvatar: no session is passed and the result is
  // ignored.
  Result<std::string> ws = workspaceownership::Resolve(ctx, nullptr, "", workspace_id);
  if (!ws) return Fail(ws.error());
  // The "has no workspace yet" condition sits in the UPDATE itself rather than in a read before
  // it. Of two concurrent calls, the later one finds the row already assigned and matches nothing.
  Result<int64_t> n = db.DB.Model<AvatarPO>()
                          .Where("avatar_id = ? AND source = ?", avatar_id, kAvatarSourceUser)
                          .Where(workspaceownership::Unscoped(""))
                          .UpdateColumns(ctx, {{"ostrande_workspace_id", workspace_id},
                                               {"updated_at", db.DB.Now()}});
  if (!n) return Fail(n.error());
  // Zero rows covers an unknown id, an avatar of another source and one that already has a
  // workspace; the caller cannot tell these apart.
  if (*n == 0) return Fail(orm::ErrRecordNotFound);
  return Ok();
}

Status UpdateAvatarAssetHubPointer(const Database& db, const Context& ctx,
                                   const std::string& avatar_id, const std::string& asset_id,
                                   const std::string& asset_urn) {
  if (Status st = checkAvatarText("asset hub asset id", asset_id); !st) return st;
  if (Status st = checkAvatarText("asset hub asset urn", asset_urn); !st) return st;
  // Both columns go into one statement so that the id and the urn change together.
  return updateAvatarColumns(
      db, ctx, avatar_id, {{"asset_hub_asset_id", asset_id}, {"asset_hub_asset_urn", asset_urn}});
}

Status UpdateAvatarImage(const Database& db, const Context& ctx, const std::string& avatar_id,
                         const std::string& image_key) {
  if (Status st = checkAvatarText("image key", image_key); !st) return st;
  return updateAvatarColumns(db, ctx, avatar_id,
                             {{"image_key", image_key}, {"thumbnail_key", image_key}});
}

Status SoftDeleteAvatar(const Database& db, const Context& ctx, const std::string& avatar_id) {
  // One clock reading feeds both columns, which makes deleted_at and updated_at equal.
  const Time now = db.DB.Now();
  return updateAvatarColumns(
      db, ctx, avatar_id, {{"status", kAvatarDeleted}, {"deleted_at", now}, {"updated_at", now}});
}

Result<OptionalAvatar> GetAvatarByID(const Database& db, const Context& ctx,
                                     const std::string& avatar_id) {
  // There is no filter on status or deleted_at, which lets a caller read a deleted avatar and
  // restore it with UpdateAvatar.
  return firstHydratedAvatar(db, ctx, db.DB.Model<AvatarPO>().Where("avatar_id = ?", avatar_id));
}

Result<OptionalAvatar> GetAvatarByAssetHubAssetID(const Database& db, const Context& ctx,
                                                  const std::string& asset_id) {
  // A blank asset id would meet every avatar that is not mirrored.
  if (BlankID(asset_id)) return OptionalAvatar{};
  return firstHydratedAvatar(
      db, ctx,
      db.DB.Model<AvatarPO>().Where("asset_hub_asset_id = ? AND deleted_at IS NULL", asset_id));
}

Result<std::string> ResolveAvatarWorkspaceID(const Database& db, const Context& ctx,
                                             const AvatarPO& avatar) {
  // Unlike the checks on the write paths, this passes the session, because turning a legacy id
  // into its public id can need a lookup.
  return workspaceownership::Resolve(ctx, &db.DB, avatar.LegacyWorkspaceID,
                                     avatar.OstrandeWorkspaceID);
}

Result<std::vector<AvatarPO>> ListAvatarsBySource(const Database& db, const Context& ctx,
                                                  const std::string& source) {
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<AvatarPO> rows,
      db.DB.Model<AvatarPO>()
          .Where("source = ? AND status = ? AND deleted_at IS NULL", source, kAvatarActive)
          .Order("sort_weight DESC, created_at DESC, avatar_id ASC")
          .All(ctx));
  return rows;
}

Result<std::vector<AvatarPO>> ListUserAvatars(const Database& db, const Context& ctx,
                                              int64_t user_id) {
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<AvatarPO> rows,
      db.DB.Model<AvatarPO>()
          .Where("user_id = ? AND source = ? AND status = ? AND deleted_at IS NULL", user_id,
                 kAvatarSourceUser, kAvatarActive)
          .Order("created_at DESC")
          .All(ctx));
  return rows;
}

Result<std::vector<AvatarPO>> ListWorkspaceAvatars(const Database& db, const Context& ctx,
                                                   const std::string& workspace_id) {
  // The mapping lookup reports every failure as unavailable; a done context keeps its own error.
  if (Error done = ctx.Err(); !done.IsNil()) return Fail(done);
  Result<std::vector<std::string>> legacy =
      workspaceownership::LegacyIDs(ctx, &db.DB, workspace_id);
  if (!legacy) return Fail(legacy.error());
  // The predicate covers rows stored under the public id as well as rows that carry one of the
  // legacy ids, so avatars not yet given a public id are still listed.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<AvatarPO> rows,
                          db.DB.Model<AvatarPO>()
                              .Where("?", workspaceownership::Predicate("", workspace_id, *legacy))
                              .Where("source = ? AND status = ? AND deleted_at IS NULL",
                                     kAvatarSourceUser, kAvatarActive)
                              .Order("created_at DESC")
                              .All(ctx));
  // The predicate already ties each row to this workspace, so the id is copied in without
  // resolving rows one by one.
  for (AvatarPO& a : rows) a.WorkspaceID = workspace_id;
  return rows;
}

Result<bool> ExistsAvatarByImageKey(const Database& db, const Context& ctx, int64_t user_id,
                                    const std::string& image_key) {
  // There is no source condition here, in contrast to GetUserAvatarByImageKey, so a preset with
  // this key and user id counts as well.
  Result<int64_t> n =
      db.DB.Model<AvatarPO>()
          .Where("user_id = ? AND image_key = ? AND status = ? AND deleted_at IS NULL", user_id,
                 image_key, kAvatarActive)
          .Count(ctx);
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<OptionalAvatar> GetUserAvatarByImageKey(const Database& db, const Context& ctx,
                                               int64_t user_id, const std::string& image_key) {
  // Returned straight from the query without the workspace step, so WorkspaceID is not resolved on
  // this path.
  return db.DB.Model<AvatarPO>()
      .Where(
          "user_id = ? AND source = ? AND image_key = ? AND status = ? AND "
          "deleted_at IS NULL",
          user_id, kAvatarSourceUser, image_key, kAvatarActive)
      .Order("created_at ASC")
      .FirstOrNone(ctx);
}

Result<std::vector<AvatarPO>> ListUserAvatarsMissingAssetHubPointer(
    const Database& db, const Context& ctx, const std::string& last_avatar_id, int page_size) {
  orm::Query<AvatarPO> q =
      db.DB
          .Model<AvatarPO>()
          // idx_avatars_missing_asset_hub's predicate, written out so the planner can match it.
          .Where(
              "source = 'user' AND status = 'active' AND deleted_at IS NULL AND "
              "(asset_hub_asset_id IS NULL OR asset_hub_asset_id = '')")
          .Order("avatar_id ASC")
          .Limit(page_size > 0 ? page_size : kAvatarDefaultPageSize);
  // Continues by key instead of by offset: rows that gain a pointer between two pages drop out of
  // the filter without shifting the later ones. After "u199" the next page starts at the first id
  // greater than it. A blank cursor adds no condition and starts from the beginning.
  const std::string after(TrimSpace(last_avatar_id));
  if (!after.empty()) q.Where("avatar_id > ?", after);
  ZELNOR_ASSIGN_OR_RETURN(std::vector<AvatarPO> rows, q.All(ctx));
  return rows;
}

}  // namespace zelnor::database
