/*
 * Collects the workflow apps within an account deletion together with the versions of those apps,
 * marks publication rows as withdrawn, and later compares the saved rows with the database. The
 * inventory step first checks that the table and indexes exist, then builds one UNION selection,
 * hands it to the shared row reader, and uses the saved app ids to read the versions. What it
 * saves in the inventory's Rows is what verification reads back, so column lists, row keys and
 * verification specs must agree. Problems that prevent a complete selection become codes in
 * Unchecked, while failed calls return an error. Verification in repair mode goes through the same
 * withdrawal function that is offered to other steps.
 */
#include "zelnor/database/accounts/accountdeletionsteps/publications.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {

// The index names must stay equal to those in kAccountDeletionAppIndexes, because the inventory
// looks them up by name on PostgreSQL. Renaming one here alone would leave the inventory with an
// index_unavailable code and no apps.
const std::string_view kAccountDeletionAppIndexesSQL =
    R"sql(-- Indexes of the account deletion's workflow app selection (the public workspace index,
-- idx_workflow_apps_ostrande_workspace, comes with the workflow app table).
CREATE INDEX IF NOT EXISTS idx_deletion_apps_owner_id ON workflow_apps (owner_user_id, id);
CREATE INDEX IF NOT EXISTS idx_deletion_apps_workspace_id
  ON workflow_apps (workspace_id, ostrande_workspace_id);
CREATE INDEX IF NOT EXISTS idx_workflow_app_versions_source_project_app
  ON workflow_app_versions (source_project_id, app_id);
)sql";

namespace {

// Must hold id, created_at and the columns compared for workflow_apps in publicationSpecs, since
// verification reads them from the saved rows. The vector is allocated once and never destroyed,
// so the returned reference stays valid even during program exit.
const std::vector<std::string>& publicationAppColumns() {
  static const std::vector<std::string>& columns =
      *new std::vector<std::string>{"id",
                                    "owner_user_id",
                                    "workspace_id",
                                    "ostrande_workspace_id",
                                    "published_version_id",
                                    "deleted_at",
                                    "created_at"};
  return columns;
}

const std::vector<std::string>& publicationVersionColumns() {
  static const std::vector<std::string>& columns =
      *new std::vector<std::string>{"id", "app_id", "source_project_id", "created_at"};
  return columns;
}

// One verification spec: the table, the rows key it was saved under, the compared columns.
struct PublicationSpec {
  // Names the live table to query, which for versions differs from the key of the saved rows.
  std::string_view table;
  std::string_view rowsKey;
  // Leaves out id and created_at, which are checked for all specs, and deleted_at, which
  // withdrawal itself changes.
  std::vector<std::string_view> compared;
};

const std::vector<PublicationSpec>& publicationSpecs() {
  static const std::vector<PublicationSpec>& specs = *new std::vector<PublicationSpec>{
      {"templates", "templates", {"user_id", "source_type", "source_id"}},
      {"workflow_apps",
       "workflow_apps",
       {"owner_user_id", "workspace_id", "ostrande_workspace_id", "published_version_id"}},
      {"workflow_app_versions", "publication_app_version_refs", {"app_id", "source_project_id"}}};
  return specs;
}

// Appends expr's text and values to a statement being built.
void publicationAppend(std::string& sql, std::vector<orm::Arg>& args, const orm::Expr& expr) {
  sql += expr.sql();
  args.insert(args.end(), expr.args().begin(), expr.args().end());
}

// The UNION of app id selections; codes for owned workspaces without a public id go to unchecked.
Result<orm::Expr> publicationAppSelection(const Database& db, const Context& ctx,
                                          AccountDeletionInventory& inventory,
                                          std::span<const int64_t> userIDs,
                                          std::span<const std::string> ownedLegacyIDs,
                                          std::span<const std::string> closingProjects) {
  std::string sql = "SELECT id FROM workflow_apps WHERE ";
  // Collects the bound values of all branches in the order in which their text joins sql.
  std::vector<orm::Arg> args;
  publicationAppend(sql, args, DeletionIn(db.DB, "owner_user_id", userIDs));
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    // A workspace contributes apps only if it is marked as owned and its id is also in
    // ownedLegacyIDs; either condition alone is not enough.
    if (!w.Owned || std::find(ownedLegacyIDs.begin(), ownedLegacyIDs.end(), w.WorkspaceID) ==
                        ownedLegacyIDs.end()) {
      continue;
    }
    if (w.OstrandeWorkspaceID.empty()) {
      DeletionListToFill(inventory.Unchecked)
          .push_back("workspace." + w.WorkspaceID + ".app_ownership_mapping_unavailable");
      // Skips this workspace but keeps building, so the other branches still select their apps.
      continue;
    }
    Result<std::vector<std::string>> legacy =
        workspaceownership::LegacyIDs(ctx, &db.DB, w.OstrandeWorkspaceID);
    if (!legacy) return Fail(legacy.error());
    // UNION drops duplicates, so an app with id 7 that is both owned by a user and in an owned
    // workspace appears once in the subquery.
    sql += " UNION SELECT id FROM workflow_apps WHERE ";
    publicationAppend(
        sql, args, workspaceownership::Predicate("workflow_apps.", w.OstrandeWorkspaceID, *legacy));
  }
  // The branch is left out when no project is closing, so the statement then has no subquery on
  // versions.
  if (!closingProjects.empty()) {
    sql += " UNION SELECT app_id FROM workflow_app_versions WHERE ";
    publicationAppend(sql, args, DeletionIn(db.DB, "source_project_id", closingProjects));
  }
  return orm::Expr::FromParts("id IN (" + sql + ")", std::move(args));
}

// A live row as a saved row: every column read, normalised as the reader does.
AccountDeletionRow publicationLiveRow(const orm::ResultSet& rs, size_t r) {
  AccountDeletionRow row;
  for (size_t c = 0; c < rs.columns().size(); ++c) {
    row[rs.columns()[c]] = deletionInventoryValue(rs.At(r, c));
  }
  return row;
}

// Drops anything finer than a microsecond, the resolution of PostgreSQL timestamps, and sets the
// zone to UTC.
Time publicationNow(const orm::Session& s) {
  return Time::FromUnixMicro(s.Now().UnixMicro()).UTC();
}

// The saved rows of a spec against the live rows, read in one statement (the ids as one
// parameter).
Status publicationVerifyRows(const Database& db, const Context& ctx, const PublicationSpec& spec,
                             std::span<const AccountDeletionRow> saved, bool repair) {
  const bool versions = spec.table == "workflow_app_versions";
  const bool templates = spec.table == "templates";
  std::vector<int64_t> ids;
  ids.reserve(saved.size());
  for (const AccountDeletionRow& row : saved) ids.push_back(DeletionLocatorInt64(row, "id"));
  // The order matters: id and created_at are read below by position, as columns 0 and 1, so
  // further columns must be added after them.
  std::string select = "id, created_at";
  for (std::string_view column : spec.compared) select += ", " + std::string(column);
  if (!versions) select += ", deleted_at";
  if (templates) select += ", is_published";
  Result<orm::ResultSet> rs = db.DB.Table(std::string(spec.table))
                                  .Select(select)
                                  .Where("?", DeletionIn(db.DB, "id", ids))
                                  .Order("id")
                                  .Rows(ctx);
  if (!rs) return Fail(rs.error());
  // Catches vanished rows, for example three saved ids with two live rows. A duplicate id in the
  // saved list fails here too, because IN returns its row once.
  if (rs->size() != saved.size()) return Fail(ErrAccountDeletionScopeChanged);
  std::map<int64_t, size_t> liveOf;
  for (size_t r = 0; r < rs->size(); ++r) {
    const orm::Value& id = rs->At(r, 0);
    if (id.kind() != orm::Value::Kind::kInt) return Fail(ErrAccountDeletionScopeChanged);
    liveOf[id.int_value()] = r;
  }
  for (const AccountDeletionRow& row : saved) {
    auto it = liveOf.find(DeletionLocatorInt64(row, "id"));
    if (it == liveOf.end()) return Fail(ErrAccountDeletionScopeChanged);
    // A null or otherwise untyped creation time counts as a change before any texts are compared.
    if (rs->At(it->second, 1).kind() != orm::Value::Kind::kTime) {
      return Fail(ErrAccountDeletionScopeChanged);
    }
    const AccountDeletionRow live = publicationLiveRow(*rs, it->second);
    // The id alone is not taken as proof of the same row; the creation time must match as well.
    if (DeletionRowText(live, "created_at") != DeletionRowText(row, "created_at")) {
      return Fail(ErrAccountDeletionScopeChanged);
    }
    for (std::string_view column : spec.compared) {
      if (DeletionRowText(live, column) != DeletionRowText(row, column)) {
        return Fail(ErrAccountDeletionScopeChanged);
      }
    }
    // Versions have no withdrawn state here, so matching columns complete their check.
    if (versions) continue;
    const auto published = live.find("is_published");
    // A template with deleted_at set but is_published still true is not withdrawn. Repair then
    // sets is_published to false, while COALESCE keeps the existing deleted_at.
    const bool withdrawn =
        !DeletionRowText(live, "deleted_at").empty() &&
        !(templates && published != live.end() && softDeleteBool(published->second));
    if (withdrawn) continue;
    if (!repair) return Fail(ErrAccountDeletionScopeChanged);
    orm::ColumnMap extra;
    if (templates) extra.Set("is_published", false);
    // Rows are repaired as the loop reaches them, so a mismatch in a later row returns an error
    // after earlier updates were issued. The saved row, not the live one, is passed as the
    // locator.
    if (Status st =
            softDeletePublication(db.DB, ctx, spec.table, row, publicationNow(db.DB), extra);
        !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

}  // namespace

Status inventoryAccountDeletionApps(const Database& db, const Context& ctx,
                                    AccountDeletionInventory& inventory,
                                    std::span<const int64_t> userIDs,
                                    std::span<const std::string> ownedLegacyIDs,
                                    std::span<const std::string> closingProjects) {
  // Comes first because both the closing project branch and the later version read query this
  // table.
  Result<bool> versions = db.DB.HasTable(ctx, "workflow_app_versions");
  if (!versions) return Fail(versions.error());
  if (!*versions) {
    DeletionListToFill(inventory.Unchecked)
        .push_back("database.workflow_app_versions.table_unavailable");
    return Ok();
  }
  if (db.DB.Dialect() == orm::kPostgres) {
    // The loop does not stop at the first missing index, so one run reports all of them, such as
    // "database.workflow_apps.idx_deletion_apps_owner_id.index_unavailable".
    for (const AccountDeletionRequiredIndex& index : kAccountDeletionAppIndexes) {
      Result<bool> present = db.DB.HasIndex(ctx, index.Table, index.Index);
      if (!present) return Fail(present.error());
      if (!*present) {
        DeletionListToFill(inventory.Unchecked)
            .push_back("database." + std::string(index.Table) + "." + std::string(index.Index) +
                       ".index_unavailable");
      }
    }
  }
  // Codes recorded by earlier steps count as well as those from the checks above. The step then
  // ends with Ok, so callers must look at Unchecked to learn that no apps were read.
  if (!DeletionListOrEmpty(inventory.Unchecked).empty()) return Ok();

  Result<orm::Expr> selection =
      publicationAppSelection(db, ctx, inventory, userIDs, ownedLegacyIDs, closingProjects);
  if (!selection) return Fail(selection.error());
  if (Status st =
          DeletionInventoryRows(ctx, inventory, "workflow_apps",
                                DeletionSelection{db.DB, {*selection}}, publicationAppColumns());
      !st) {
    return Fail(st.error());
  }
  // The ids come from the rows just saved, so the versions read next belong to exactly the apps in
  // the inventory.
  std::vector<int64_t> appIDs;
  const auto& rows = DeletionListOrEmpty(inventory.Rows);
  if (auto apps = rows.find("workflow_apps"); apps != rows.end()) {
    for (const AccountDeletionRow& app : apps->second)
      appIDs.push_back(DeletionLocatorInt64(app, "id"));
  }
  // The version rows are requested under their table name, so they go into a separate inventory
  // first and are then moved to publication_app_version_refs. This leaves anything the real
  // inventory holds under workflow_app_versions untouched.
  AccountDeletionInventory scratch;
  if (Status st =
          DeletionInventoryRows(ctx, scratch, "workflow_app_versions",
                                DeletionSelection{db.DB, {DeletionIn(db.DB, "app_id", appIDs)}},
                                publicationVersionColumns());
      !st) {
    return Fail(st.error());
  }
  auto& scratchRows = DeletionListToFill(scratch.Rows);
  if (auto found = scratchRows.find("workflow_app_versions"); found != scratchRows.end()) {
    DeletionListToFill(inventory.Rows)["publication_app_version_refs"] = std::move(found->second);
  }
  // Codes raised while reading versions would be lost with scratch, so they are appended to the
  // real inventory.
  const std::vector<std::string>& codes = DeletionListOrEmpty(scratch.Unchecked);
  std::vector<std::string>& unchecked = DeletionListToFill(inventory.Unchecked);
  unchecked.insert(unchecked.end(), codes.begin(), codes.end());
  return Ok();
}

Status softDeletePublication(const orm::Session& tx, const Context& ctx, std::string_view table,
                             const AccountDeletionRow& row, const Time& withdrawnAt,
                             const orm::ColumnMap& extra) {
  orm::ColumnMap updates;
  // A row with deleted_at already at 10:00 keeps 10:00 when withdrawn at 12:00; a null becomes
  // 12:00. Repeating the withdrawal therefore does not move the time.
  updates.Set("deleted_at", orm::Expr("COALESCE(deleted_at, ?)", withdrawnAt));
  // Applied after deleted_at, so extra should not name that column.
  for (const auto& [column, value] : extra.items()) updates.Set(column, value);
  static const std::vector<std::string>& keys = *new std::vector<std::string>{"id"};
  return softDeleteUpdate(tx, ctx, table, keys, row, updates);
}

Status verifyAccountDeletionPublicationsMode(const Database& db, const Context& ctx,
                                             const AccountDeletionInventory& inventory,
                                             bool repair) {
  const auto& rows = DeletionListOrEmpty(inventory.Rows);
  for (const PublicationSpec& spec : publicationSpecs()) {
    auto saved = rows.find(std::string(spec.rowsKey));
    // A missing or empty row list is passed over without a query, so a table that was never
    // inventoried is not reported here.
    if (saved == rows.end()) continue;
    const std::vector<AccountDeletionRow>& list = saved->second;
    if (list.empty()) continue;
    // The first failing spec ends the run, and the tables after it are neither checked nor
    // repaired.
    if (Status st = publicationVerifyRows(db, ctx, spec, list, repair); !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

}  // namespace zelnor::database
