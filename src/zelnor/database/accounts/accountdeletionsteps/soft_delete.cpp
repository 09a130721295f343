/*
 * Checks a saved deletion inventory, locks what it names, and reads or updates single rows only
 * while they still match what was saved. Validation works on the inventory and the operation id
 * alone, so it can run before a transaction opens; the locking and the fence check run on the
 * caller's transaction, with the locks first. The row helpers all take their WHERE clause from
 * softDeleteCondition, so a row that vanished or was recreated is reported as a changed scope. The
 * last functions read saved flags and decide which projects close with the departing users.
 */
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs_internal.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {

namespace {

// The row tables of a frozen scope in lock order, with their key columns.
constexpr std::pair<std::string_view, std::string_view> kSoftDeleteLockTables[] = {
    {"projects", "project_id"}, {"threads", "thread_id"}, {"personal_api_keys", "key_id"},
    {"shares", "share_id"},     {"templates", "id"},      {"workflow_apps", "id"}};

// Compares the numeric id alone, by a linear scan of the inventory's users.
bool softDeleteIsDepartingUser(const AccountDeletionInventory& inventory, int64_t id) {
  return std::any_of(inventory.Users.begin(), inventory.Users.end(),
                     [&](const AccountDeletionUser& u) { return u.ID == id; });
}

// In an owned workspace every membership counts; in another, only the owner's and those of
// departing users. With owner 7 and departing user 9 in a workspace that is not owned, the rows of
// 7 and 9 count and the row of 12 does not.
bool softDeleteMemberRelevant(const AccountDeletionInventory& inventory,
                              const AccountDeletionWorkspace& w, const WorkspaceMemberPO& m) {
  return w.Owned || m.UserID == w.OwnerID || softDeleteIsDepartingUser(inventory, m.UserID);
}

// Blank ids are dropped, so an unset OstrandeWorkspaceID adds neither a lock nor an expected fence
// that could not be found.
void softDeleteAddWorkspaceKey(std::vector<std::string>& keys, std::string_view id) {
  if (std::string_view v = TrimSpace(id); !v.empty()) {
    keys.push_back(DeletionFenceKey("workspace", v));
  }
}

void softDeleteAppend(std::vector<std::string>& keys, const std::vector<std::string>& more) {
  keys.insert(keys.end(), more.begin(), more.end());
}

// A saved value bound as itself.
orm::Value softDeleteBindValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return orm::Value::Text(v.AsString());
    case json::Kind::kBool:
      return orm::Value::Bool(v.AsBool());
    case json::Kind::kNumber: {
      // The integer reading comes first because a double cannot hold each 64-bit integer:
      // 9007199254740993 would be rounded to 9007199254740992 and match the wrong row or none. A
      // number that fits neither type keeps its saved text.
      if (Result<int64_t> i = v.ToInt64(); i) return orm::Value::Int(*i);
      if (Result<double> d = v.ToDouble(); d) return orm::Value::Float(*d);
      return orm::Value::Text(std::string(v.NumberText()));
    }
    // Null, arrays and objects become NULL, and in SQL a comparison with NULL is not true, so such
    // a value matches no row.
    default:
      return orm::Value::Null();
  }
}

}  // namespace

// Builds the locator of one saved row; for the key project_id the text is "project_id = ? AND
// created_at = ?". The creation time keeps a row that was deleted and created again under the same
// key from passing for the saved one. Column names go into the SQL as they stand, so keys must be
// fixed names from code.
Result<orm::Expr> softDeleteCondition(std::span<const std::string> keys,
                                      const AccountDeletionRow& row) {
  std::string sql;
  std::vector<orm::Arg> args;
  for (const std::string& key : keys) {
    auto it = row.find(key);
    // A missing, null or empty key ends the call, since leaving it out of the condition would let
    // the locator match other rows.
    if (it == row.end() || it->second.IsNull() || DeletionRowText(row, key).empty()) {
      return Fail(ErrAccountDeletionScopeChanged);
    }
    sql += key + " = ? AND ";
    args.emplace_back(softDeleteBindValue(it->second));
  }
  // A creation time that does not parse as RFC 3339, or is zero, is refused for the same reason:
  // the key alone does not tell two incarnations apart.
  Result<Time> created = Time::ParseRFC3339(DeletionRowText(row, "created_at"));
  if (!created || created->IsZero()) return Fail(ErrAccountDeletionScopeChanged);
  sql += "created_at = ?";
  args.emplace_back(*created);
  return orm::Expr::FromParts(std::move(sql), std::move(args));
}

// Ties the marker to both the operation and the inventory's version, so the same operation run
// with a different scope does not find the marker of the earlier one.
Result<std::string> accountDeletionAppliedKey(std::string_view operationID,
                                              const AccountDeletionInventory& inventory) {
  Result<std::string> version = ScopeVersion(inventory);
  if (!version) return Fail(version.error());
  std::string value(operationID);
  // The NUL keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give the
  // same value. validateAccountDeletionSoftDelete refuses operation ids that hold a NUL, so the
  // split stays unambiguous.
  value.push_back('\0');
  value += *version;
  return DeletionFenceKey("soft-delete-applied", value);
}

// The order of the checks decides which error a caller sees when several fail: thread handoffs,
// the operation id and profile version, users, workspaces, and memberships last.
Status validateAccountDeletionSoftDelete(std::string_view operationID,
                                         const AccountDeletionInventory& inventory) {
  if (Status st = validateAccountDeletionThreadHandoffs(inventory); !st) return Fail(st.error());
  if (TrimSpace(operationID).empty() ||
      inventory.ProfileVersion != kAccountDeletionProfileVersion) {
    return Fail(ErrAccountDeletionIdentityConflict);
  }
  // The operation id is stored in the fence rows and the receipt.
  if (!StorableText(operationID)) {
    return Errorf("account deletion operation ID holds a NUL byte or is not valid UTF-8");
  }
  if (inventory.Users.empty()) return Fail(ErrAccountDeletionIdentityConflict);
  // Any entry here means the inventory was not fully taken; only the first one is named in the
  // error.
  if (!DeletionListOrEmpty(inventory.Unchecked).empty()) {
    return Errorf("soft deletion inventory incomplete: %s",
                  DeletionListOrEmpty(inventory.Unchecked).front());
  }
  for (const AccountDeletionUser& u : inventory.Users) {
    if (u.ID <= 0 || u.GlobalUID.empty() || u.CreatedAt.IsZero()) {
      return Fail(ErrAccountDeletionIdentityConflict);
    }
  }
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    // An owned workspace must not carry a closing operation yet. One that is not owned may, and
    // accountDeletionClosesProject uses that to close the departing users' projects in it.
    if (w.WorkspaceID.empty() || w.OwnerID <= 0 || w.CreatedAt.IsZero() ||
        (w.Owned && !w.ClosedByOperation.empty())) {
      return Fail(ErrAccountDeletionScopeChanged);
    }
  }
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    if (!w.Members) continue;
    for (const WorkspaceMemberPO& m : *w.Members) {
      // The creation time is demanded only of relevant memberships; another member's row may lack
      // it without failing the inventory.
      if (softDeleteMemberRelevant(inventory, w, m) && m.CreatedAt.IsZero()) {
        return Fail(ErrAccountDeletionScopeChanged);
      }
    }
  }
  return Ok();
}

// Expects fences for the departing users and for both ids of each owned workspace, and nothing for
// workspaces that are not owned. A missing fence and a fence of another operation give different
// errors.
Status requireAccountDeletionOperationFences(const Database& db, const Context& ctx,
                                             std::string_view operationID,
                                             const AccountDeletionInventory& inventory) {
  std::vector<std::string> expected;
  for (const AccountDeletionUser& u : inventory.Users) {
    softDeleteAppend(expected, DeletionFenceKeys(u.ID, u.GlobalUID, u.ExternalID, ""));
  }
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    if (!w.Owned) continue;
    softDeleteAddWorkspaceKey(expected, w.WorkspaceID);
    softDeleteAddWorkspaceKey(expected, w.OstrandeWorkspaceID);
  }
  // Duplicates must go before the counts are compared. If both ids of a workspace are equal, their
  // key would be expected twice but found once.
  expected = UniqueDeletionKeys(std::move(expected));
  ZELNOR_ASSIGN_OR_RETURN(std::vector<AccountDeletionFencePO> rows,
                          db.DB.Model<AccountDeletionFencePO>()
                              .Where("?", DeletionIn(db.DB, "key", expected))
                              .All(ctx));
  if (rows.size() != expected.size()) {
    return Error::New("permanent deletion fences have not been installed");
  }
  for (const AccountDeletionFencePO& row : rows) {
    if (row.OperationID != operationID) {
      return Errorf("%w: fence belongs to another operation", ErrAccountDeletionIdentityConflict);
    }
  }
  return Ok();
}

// Gathers keys and ids in inventory order and sorts them afterwards. The set is wider than the
// fences required above: it also covers workspaces that are not owned, their owners, and the
// owners and workspaces of thread handoffs.
Status LockAccountDeletionSoftDelete(const Database& db, const Context& ctx,
                                     const AccountDeletionInventory& inventory) {
  std::vector<std::string> keys;
  std::vector<int64_t> userIDs;
  std::vector<std::string> workspaceIDs;
  for (const AccountDeletionUser& u : inventory.Users) {
    softDeleteAppend(keys, DeletionFenceKeys(u.ID, u.GlobalUID, u.ExternalID, ""));
    userIDs.push_back(u.ID);
  }
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    softDeleteAddWorkspaceKey(keys, w.WorkspaceID);
    softDeleteAddWorkspaceKey(keys, w.OstrandeWorkspaceID);
    workspaceIDs.push_back(w.WorkspaceID);
    if (!w.Owned) {
      // Only the owner's numeric id is at hand here, so the other identifiers are passed empty.
      softDeleteAppend(keys, DeletionFenceKeys(w.OwnerID, "", "", ""));
      userIDs.push_back(w.OwnerID);
    }
  }
  for (const AccountDeletionThreadHandoff& h : DeletionListOrEmpty(inventory.ThreadHandoffs)) {
    softDeleteAppend(
        keys, DeletionFenceKeys(h.Owner.ID, h.Owner.GlobalUID, h.Owner.ExternalID, h.WorkspaceID));
    softDeleteAddWorkspaceKey(keys, h.OstrandeWorkspaceID);
    userIDs.push_back(h.Owner.ID);
    workspaceIDs.push_back(h.WorkspaceID);
  }
  keys = UniqueDeletionKeys(std::move(keys));
  if (Status st = LockDeletionKeys(ctx, db.DB, keys, false); !st) return Fail(st.error());
  if (db.DB.Dialect() != orm::kPostgres) return Ok();

  // One user can be a departing user, a workspace owner and a handoff owner at once. std::unique
  // removes only neighbouring duplicates, so the sort must come first: 9, 7, 9 becomes 7, 9, 9 and
  // then 7, 9.
  std::sort(userIDs.begin(), userIDs.end());
  userIDs.erase(std::unique(userIDs.begin(), userIDs.end()), userIDs.end());
  std::sort(workspaceIDs.begin(), workspaceIDs.end());
  workspaceIDs.erase(std::unique(workspaceIDs.begin(), workspaceIDs.end()), workspaceIDs.end());

  // Runs the query for its locks alone; they last until the transaction ends, not until this
  // returns.
  auto lock = [&](orm::Query<void> q) -> Status {
    Result<orm::ResultSet> rows = q.ForUpdate().Rows(ctx);
    if (!rows) return Fail(rows.error());
    return Ok();
  };
  if (Status st = lock(db.DB.Table("users")
                           .Select("id")
                           .Where("?", DeletionIn(db.DB, "id", userIDs))
                           .Order("id"));
      !st) {
    return Fail(st.error());
  }
  if (Status st = lock(db.DB.Table("workspaces")
                           .Select("workspace_id")
                           .Where("?", DeletionIn(db.DB, "workspace_id", workspaceIDs))
                           .Order("workspace_id"));
      !st) {
    return Fail(st.error());
  }
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    orm::Query<void> q = db.DB.Table("workspace_members")
                             .Select("workspace_id, user_id")
                             .Where("workspace_id = ?", w.WorkspaceID);
    // In a workspace that is not owned only the collected users' memberships are locked, its
    // owner's among them, so the other members' rows stay free.
    if (!w.Owned) q.Where("?", DeletionIn(db.DB, "user_id", userIDs));
    if (Status st = lock(std::move(q).Order("user_id")); !st) return Fail(st.error());
  }
  for (const auto& [table, key] : kSoftDeleteLockTables) {
    auto saved = DeletionListOrEmpty(inventory.Rows).find(std::string(table));
    // A table that the inventory does not list, or lists without rows, gets no statement.
    if (saved == DeletionListOrEmpty(inventory.Rows).end()) continue;
    std::vector<std::string> ids;
    ids.reserve(saved->second.size());
    for (const AccountDeletionRow& row : saved->second) ids.push_back(DeletionRowText(row, key));
    if (ids.empty()) continue;
    // One statement a table, its keys as one parameter, the rows locked in key order.
    const std::string column(key);
    if (Status st = lock(db.DB.Table(std::string(table))
                             .Select(column)
                             .Where("?", DeletionIn(db.DB, column, ids))
                             .Order(column));
        !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

// Returns the query without running it; a saved row with no usable key or creation time fails
// before a query exists.
Result<orm::Query<void>> softDeleteQuery(const orm::Session& tx, std::string_view table,
                                         std::span<const std::string> keys,
                                         const AccountDeletionRow& row) {
  Result<orm::Expr> condition = softDeleteCondition(keys, row);
  if (!condition) return Fail(condition.error());
  return tx.Table(std::string(table)).Where("?", *condition);
}

// Returns the live row in the same type as a saved one, each column converted by
// deletionInventoryValue. Exactly one match is required: none means the row is gone or was
// recreated, and several mean the keys do not single out a row.
Result<AccountDeletionRow> softDeleteRead(const orm::Session& tx, const Context& ctx,
                                          std::string_view table, std::span<const std::string> keys,
                                          const AccountDeletionRow& row) {
  Result<orm::Query<void>> q = softDeleteQuery(tx, table, keys, row);
  if (!q) return Fail(q.error());
  Result<orm::ResultSet> rs = q->Rows(ctx);
  if (!rs) return Fail(rs.error());
  if (rs->size() != 1) {
    return Fail(Errorf("%w: %s incarnation changed", ErrAccountDeletionScopeChanged, table));
  }
  AccountDeletionRow live;
  for (size_t c = 0; c < rs->columns().size(); ++c) {
    live[rs->columns()[c]] = deletionInventoryValue(rs->At(0, c));
  }
  return live;
}

// The affected count is checked after the statement has run, so the caller must roll back its
// transaction on an error. An empty update is refused, as it would leave a SET without columns.
Status softDeleteUpdate(const orm::Session& tx, const Context& ctx, std::string_view table,
                        std::span<const std::string> keys, const AccountDeletionRow& row,
                        const orm::ColumnMap& updates) {
  Result<orm::Expr> condition = softDeleteCondition(keys, row);
  if (!condition) return Fail(condition.error());
  if (updates.empty()) return Fail(ErrAccountDeletionScopeChanged);
  std::string sql = "UPDATE " + std::string(table) + " SET ";
  std::vector<orm::Arg> args;
  for (const auto& [column, value] : updates.items()) {
    // At this point args holds only column values, so it is empty just for the first column. The
    // condition is appended after the loop because its placeholder comes last.
    if (!args.empty()) sql += ", ";
    sql += column + " = ?";
    args.push_back(value);
  }
  sql += " WHERE ?";
  args.emplace_back(*condition);
  Result<int64_t> affected = tx.ExecArgs(ctx, sql, std::move(args));
  if (!affected) return Fail(affected.error());
  if (*affected != 1) return Fail(ErrAccountDeletionScopeChanged);
  return Ok();
}

// Accepts several spellings of a flag: true, a nonzero number, "true" and "1" count as set.
// Strings are compared exactly, so "TRUE" is false, as are null, arrays and objects.
bool softDeleteBool(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      return false;
    case json::Kind::kBool:
      return value.AsBool();
    case json::Kind::kNumber: {
      Result<double> d = value.ToDouble();
      return d.has_value() && *d != 0;
    }
    case json::Kind::kString:
      return value.AsString() == "true" || value.AsString() == "1";
    default:
      return false;
  }
}

// A project without a scope follows its user, and one with a scope follows its workspace. A
// project whose scope matches no workspace in the inventory stays open, as does a row saved only
// as a locator.
bool accountDeletionClosesProject(const AccountDeletionInventory& inventory,
                                  const AccountDeletionRow& project) {
  if (DeletionRowFlag(project, "locator_only")) return false;
  const AccountDeletionProjectScope scope = AccountDeletionProjectScopeOf(project);
  const bool departing =
      softDeleteIsDepartingUser(inventory, DeletionLocatorInt64(project, "user_id"));
  if (scope.Scope.empty()) return departing;
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    if (!AccountDeletionProjectBelongsToWorkspace(project, w)) continue;
    // The first matching workspace settles the answer. If departing user 7 has a project in a
    // workspace that is not owned, it closes only when ClosedByOperation is set; a remaining
    // user's project there stays open either way.
    return w.Owned || (!w.ClosedByOperation.empty() && departing);
  }
  return false;
}

}  // namespace zelnor::database
