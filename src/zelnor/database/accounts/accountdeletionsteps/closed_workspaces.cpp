/*
 * Works out which workspaces that the deleted identity does not own are closed, and by which
 * operation, and writes that into the deletion inventory. Project rows that name a workspace
 * outside the inventory are first resolved to workspaces rows. Those rows and the listed
 * workspaces are then matched against account_deletion_fences, and the result is merged back in id
 * order. The inventory's users and project rows must be filled before this step, since both decide
 * what is added. The later verification repeats only the fence lookup on the saved inventory and
 * compares the answers.
 */
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"

namespace zelnor::database {

namespace {

// Reads workspaces rows by one id column in one statement, the distinct ids as one parameter;
// no ids, no statement.
Status closedReadWorkspaces(const Database& db, const Context& ctx, std::string_view column,
                            std::vector<std::string> ids, std::vector<WorkspacePO>* out) {
  const std::vector<std::string> distinct = UniqueDeletionKeys(std::move(ids));
  if (distinct.empty()) return Ok();
  // Scanned into a local list and then appended, because the caller passes the same list to two
  // reads in a row; a failed scan adds nothing to it.
  std::vector<WorkspacePO> rows;
  Status st = db.DB.Table("workspaces")
                  .Select("workspace_id, ostrande_workspace_id, owner_id, created_at")
                  .Where("?", IDIn(db.DB, column, distinct))
                  .Order("workspace_id")
                  .Scan(ctx, &rows);
  if (!st) return Fail(st.error());
  for (WorkspacePO& row : rows) out->push_back(std::move(row));
  return Ok();
}

bool closedIsIdentityUser(const AccountDeletionInventory& inventory, int64_t id) {
  return std::any_of(inventory.Users.begin(), inventory.Users.end(),
                     [&](const AccountDeletionUser& u) { return u.ID == id; });
}

}  // namespace

// Collects the unmatched references first, then reads by public id and by legacy id, and last
// checks that each public id leads to a single legacy id across the inventory and the rows read. A
// workspace named both ways passes that check, since its two rows agree.
Result<std::vector<WorkspacePO>> accountDeletionUnknownProjectWorkspaces(
    const Database& db, const Context& ctx, const AccountDeletionInventory& inventory,
    bool parentsOnly) {
  // Kept apart by kind: a project's scope is looked up only in the set of its own kind, so a
  // legacy id that happens to equal a listed public id still counts as unknown.
  std::set<std::string> legacyKnown;
  std::set<std::string> publicKnown;
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    legacyKnown.insert(w.WorkspaceID);
    publicKnown.insert(w.OstrandeWorkspaceID);
  }
  std::vector<std::string> publicIDs;
  std::vector<std::string> legacyIDs;
  const auto& rowsOf = DeletionListOrEmpty(inventory.Rows);
  if (auto projects = rowsOf.find("projects"); projects != rowsOf.end()) {
    for (const AccountDeletionRow& row : projects->second) {
      AccountDeletionProjectScope scope = AccountDeletionProjectScopeOf(row);
      if (scope.Scope.empty()) continue;
      if ((scope.Public ? publicKnown : legacyKnown).contains(scope.Scope)) continue;
      if (parentsOnly && !DeletionRowFlag(row, "locator_only")) continue;
      (scope.Public ? publicIDs : legacyIDs).push_back(std::move(scope.Scope));
    }
  }
  std::vector<WorkspacePO> rows;
  if (Status st =
          closedReadWorkspaces(db, ctx, "ostrande_workspace_id", std::move(publicIDs), &rows);
      !st) {
    return Fail(st.error());
  }
  if (Status st = closedReadWorkspaces(db, ctx, "workspace_id", std::move(legacyIDs), &rows); !st) {
    return Fail(st.error());
  }
  // Seeded from the inventory, so a row read here can conflict with a listed workspace as well as
  // with another row.
  std::map<std::string, std::string> legacyOfPublic;
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    if (!w.OstrandeWorkspaceID.empty()) legacyOfPublic[w.OstrandeWorkspaceID] = w.WorkspaceID;
  }
  for (const WorkspacePO& row : rows) {
    const std::string publicID = row.OstrandeWorkspaceID.value_or("");
    if (publicID.empty()) continue;
    auto it = legacyOfPublic.find(publicID);
    // With w1 listed under public id p1, a row w2 that also carries p1 fails here, while a second
    // copy of w1 passes. An empty legacy id in the inventory is no conflict and is replaced by the
    // row's id.
    if (it != legacyOfPublic.end() && !it->second.empty() && it->second != row.WorkspaceID) {
      return Fail(
          Errorf("%w: ambiguous central workspace mapping", ErrAccountDeletionIdentityConflict));
    }
    legacyOfPublic[publicID] = row.WorkspaceID;
  }
  return rows;
}

// Builds the keys of all non-owned workspaces, reads their fences in one statement, then walks the
// workspaces again to choose an operation for each. A workspace without a matching fence gets no
// entry in the result.
Result<std::map<std::string, std::string>> accountDeletionClosedWorkspaceOperations(
    const Database& db, const Context& ctx, std::span<const AccountDeletionWorkspace> workspaces) {
  // A blank id gives an empty key, which is neither queried nor looked up; other ids are trimmed
  // before the key is built, in both passes alike.
  auto workspaceKey = [](const std::string& id) -> std::string {
    return TrimSpace(id).empty() ? std::string() : DeletionFenceKey("workspace", TrimSpace(id));
  };
  // A workspace is closed by a fence of its own ids, or else by the fence of its owner's user key
  // (an owner who closed their account or is being deleted hands nothing over).
  auto ownerKey = [](int64_t owner) -> std::string {
    return owner > 0 ? DeletionFenceKey("user", std::to_string(owner)) : std::string();
  };
  std::vector<std::string> keys;
  for (const AccountDeletionWorkspace& w : workspaces) {
    if (w.Owned) continue;
    for (const std::string* id : {&w.WorkspaceID, &w.OstrandeWorkspaceID}) {
      if (std::string key = workspaceKey(*id); !key.empty()) keys.push_back(std::move(key));
    }
    if (std::string key = ownerKey(w.OwnerID); !key.empty()) keys.push_back(std::move(key));
  }
  keys = UniqueDeletionKeys(std::move(keys));
  std::map<std::string, std::string> operationOfKey;
  if (!keys.empty()) {
    std::vector<std::tuple<std::string, std::string>> fences;
    Status st = db.DB.Table("account_deletion_fences")
                    .Select("key, operation_id")
                    .Where("?", IDIn(db.DB, "key", keys))
                    .Scan(ctx, &fences);
    if (!st) return Fail(st.error());
    for (auto& [key, operation] : fences) {
      // An empty operation cannot be passed on, because callers use the empty string for "not
      // closed" and the fence would be lost.
      if (operation.empty()) {
        return Fail(
            Errorf("%w: workspace closure operation unavailable", ErrAccountDeletionScopeChanged));
      }
      operationOfKey[key] = operation;
    }
  }
  std::map<std::string, std::string> closing;
  for (const AccountDeletionWorkspace& w : workspaces) {
    if (w.Owned) continue;
    for (const std::string* id : {&w.WorkspaceID, &w.OstrandeWorkspaceID}) {
      if (id->empty()) continue;
      const std::string key = workspaceKey(*id);
      auto op = key.empty() ? operationOfKey.end() : operationOfKey.find(key);
      if (op == operationOfKey.end()) continue;
      // The first fenced id sets the operation and emplace never overwrites it. If the legacy id
      // is fenced by op-A and the public id by op-B, the second emplace reports no insertion, the
      // values differ and the call fails; equal operations pass.
      auto [it, inserted] = closing.emplace(w.WorkspaceID, op->second);
      if (!inserted && it->second != op->second) {
        return Fail(
            Errorf("%w: conflicting workspace closure operations", ErrAccountDeletionScopeChanged));
      }
    }
    if (closing.contains(w.WorkspaceID)) continue;  // a workspace key's operation wins
    // Reached only when neither workspace id is fenced: if owner 7's user key is fenced by op-C,
    // the workspace is closed by op-C. An owner id of 0 or less has no key and closes nothing.
    const std::string key = ownerKey(w.OwnerID);
    auto op = key.empty() ? operationOfKey.end() : operationOfKey.find(key);
    if (op != operationOfKey.end()) closing.emplace(w.WorkspaceID, op->second);
  }
  return closing;
}

Status inventoryAccountDeletionClosedWorkspaces(const Database& db, const Context& ctx,
                                                AccountDeletionInventory& inventory) {
  Result<std::vector<WorkspacePO>> unknown =
      accountDeletionUnknownProjectWorkspaces(db, ctx, inventory, false);
  if (!unknown) return Fail(unknown.error());
  std::vector<AccountDeletionWorkspace>& workspaces = DeletionListToFill(inventory.Workspaces);
  // Work goes on in a copy whose first entries keep the positions of the inventory's list; the
  // index alone later tells a listed workspace from a newly found one.
  std::vector<AccountDeletionWorkspace> candidates = workspaces;
  const size_t known = candidates.size();
  std::set<std::string> seen;
  for (const AccountDeletionWorkspace& w : candidates) seen.insert(w.WorkspaceID);
  for (const WorkspacePO& row : *unknown) {
    // A workspace owned by one of the identity's users is not a candidate for closure by somebody
    // else's fence. The seen set also drops the second row of a workspace that was named by both
    // ids.
    if (closedIsIdentityUser(inventory, row.OwnerID) || seen.contains(row.WorkspaceID)) continue;
    seen.insert(row.WorkspaceID);
    AccountDeletionWorkspace candidate;
    candidate.WorkspaceID = row.WorkspaceID;
    candidate.OstrandeWorkspaceID = row.OstrandeWorkspaceID.value_or("");
    candidate.OwnerID = row.OwnerID;
    candidate.CreatedAt = row.CreatedAt;
    candidate.Members = std::vector<WorkspaceMemberPO>{};
    candidates.push_back(std::move(candidate));
  }
  Result<std::map<std::string, std::string>> closing =
      accountDeletionClosedWorkspaceOperations(db, ctx, candidates);
  if (!closing) return Fail(closing.error());

  std::vector<std::string> codes;
  std::vector<AccountDeletionWorkspace> added;
  for (size_t i = 0; i < candidates.size(); ++i) {
    AccountDeletionWorkspace& candidate = candidates[i];
    if (candidate.Owned) continue;
    auto op = closing->find(candidate.WorkspaceID);
    // Assigned even when no fence matched, so a value left from before is cleared.
    candidate.ClosedByOperation = op == closing->end() ? std::string() : op->second;
    const bool closed = !candidate.ClosedByOperation.empty();
    if (closed) {
      // Only the identity's own memberships stay in a closed workspace; for one that is still open
      // the member list is left untouched.
      std::vector<WorkspaceMemberPO> own;
      for (const WorkspaceMemberPO& m :
           candidate.Members.value_or(std::vector<WorkspaceMemberPO>{})) {
        if (closedIsIdentityUser(inventory, m.UserID)) own.push_back(m);
      }
      candidate.Members = std::move(own);
      // A closed workspace is kept even without a usable owner or creation time, but it is
      // reported as an unchecked code instead of failing the step.
      if (candidate.OwnerID <= 0 || candidate.CreatedAt.IsZero()) {
        codes.push_back("workspace." + candidate.WorkspaceID + ".owner_or_generation_unavailable");
      }
    }
    // Listed workspaces are written back whether closed or not; newly found ones join only when
    // closed, so a project in an open unknown workspace adds nothing here.
    if (i < known) {
      workspaces[i] = std::move(candidate);
    } else if (closed) {
      added.push_back(std::move(candidate));
    }
  }
  for (AccountDeletionWorkspace& w : added) workspaces.push_back(std::move(w));
  std::vector<std::string>& unchecked = DeletionListToFill(inventory.Unchecked);
  unchecked.insert(unchecked.end(), codes.begin(), codes.end());
  std::stable_sort(workspaces.begin(), workspaces.end(),
                   [](const AccountDeletionWorkspace& a, const AccountDeletionWorkspace& b) {
                     return a.WorkspaceID < b.WorkspaceID;
                   });
  return Ok();
}

// Compares in both directions: a fence that vanished, one that appeared on a workspace saved as
// open, and a change of operation each count as a changed scope. Owned workspaces never get an
// operation from the lookup, so their saved value must be empty.
Status verifyAccountDeletionClosedWorkspaces(const Database& db, const Context& ctx,
                                             const AccountDeletionInventory& inventory) {
  Result<std::map<std::string, std::string>> closing =
      accountDeletionClosedWorkspaceOperations(db, ctx, DeletionListOrEmpty(inventory.Workspaces));
  if (!closing) return Fail(closing.error());
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    auto op = closing->find(w.WorkspaceID);
    const std::string current = op == closing->end() ? std::string() : op->second;
    if (current != w.ClosedByOperation) return ErrAccountDeletionScopeChanged;
  }
  return Ok();
}

}  // namespace zelnor::database
