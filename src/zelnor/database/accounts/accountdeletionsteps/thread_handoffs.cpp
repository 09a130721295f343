/*
 * Works out who may receive the departing person's threads in workspaces the inventory does not
 * hold: the current owner of each such workspace. One read turns workspace ids into either a
 * handoff (workspace plus owner, as they stand) or a code saying why none is possible. The
 * inventory walk collects the ids from its locator-only projects and stores both results; the
 * validation then tests the saved handoffs in memory, without a statement; the verification runs
 * the same read again and compares it with what was saved. Differences in the last two are
 * ErrAccountDeletionScopeChanged, while failed statements return their own error.
 */
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces.h"
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"

namespace zelnor::database {

namespace {

// A departing user can never be a recipient, so both the walk and the validation test owners with
// this, by id alone.
bool handoffIsIdentityUser(const AccountDeletionInventory& inventory, int64_t id) {
  return std::any_of(inventory.Users.begin(), inventory.Users.end(),
                     [&](const AccountDeletionUser& u) { return u.ID == id; });
}

}  // namespace

// Every given id gives exactly one entry, in Handoffs or in Unchecked, and each list keeps the
// order given. The verification relies on that order to compare by position. The statements depend
// on each other: workspaces name the owners, and both together give the fence keys.
Result<AccountDeletionThreadHandoffsRead> readAccountDeletionThreadHandoffs(
    const Database& db, const Context& ctx, std::span<const std::string> workspaceIDs,
    bool fences) {
  std::map<std::string, WorkspacePO> workspaces;
  std::vector<int64_t> ownerIDs;
  // Each read is one statement, its ids as one parameter; no ids, no statement.
  if (!workspaceIDs.empty()) {
    std::vector<WorkspacePO> rows;
    Status st = db.DB.Table("workspaces")
                    .Select("workspace_id, ostrande_workspace_id, owner_id, created_at")
                    .Where("?", IDIn(db.DB, "workspace_id", DistinctIDs(workspaceIDs)))
                    .Order("workspace_id")
                    .Scan(ctx, &rows);
    if (!st) return Fail(st.error());
    for (WorkspacePO& row : rows) {
      // An owner id of zero or less is not looked up, so that workspace finds no owner below and
      // ends in Unchecked.
      if (row.OwnerID > 0) ownerIDs.push_back(row.OwnerID);
      workspaces[row.WorkspaceID] = std::move(row);
    }
  }
  // One person may own several of the workspaces: owner ids 7, 3, 7 become 3, 7 before they are
  // bound.
  std::sort(ownerIDs.begin(), ownerIDs.end());
  ownerIDs.erase(std::unique(ownerIDs.begin(), ownerIDs.end()), ownerIDs.end());

  std::map<int64_t, AccountDeletionUser> owners;
  if (!ownerIDs.empty()) {
    // The two text ids may be NULL in the table and are read as empty, which is also the form the
    // verification compares.
    std::vector<std::tuple<int64_t, std::optional<std::string>, std::optional<std::string>, Time>>
        rows;
    Status st = db.DB.Table("users")
                    .Select("id, global_uid, external_id, created_at")
                    .Where("?", IDIn(db.DB, "id", ownerIDs))
                    .Order("id")
                    .Scan(ctx, &rows);
    if (!st) return Fail(st.error());
    for (auto& [id, global, external, created] : rows) {
      owners[id] = AccountDeletionUser{id, global.value_or(""), external.value_or(""), created};
    }
  }

  // The fence keys of each given id, in the order given.
  std::vector<std::vector<std::string>> keysOf;
  std::vector<std::string> allKeys;
  // A missing workspace or owner still adds an entry, built from default values, because keysOf is
  // indexed by the position in workspaceIDs further down.
  for (const std::string& id : workspaceIDs) {
    WorkspacePO row;
    if (auto it = workspaces.find(id); it != workspaces.end()) row = it->second;
    AccountDeletionUser owner;
    if (auto it = owners.find(row.OwnerID); it != owners.end()) owner = it->second;
    std::vector<std::string> keys =
        DeletionFenceKeys(owner.ID, owner.GlobalUID, owner.ExternalID, id);
    // A public id of blanks alone adds no key. The key uses the trimmed id, while the handoff
    // keeps the column as stored.
    const std::string publicID = row.OstrandeWorkspaceID.value_or("");
    if (!TrimSpace(publicID).empty()) {
      keys.push_back(DeletionFenceKey("workspace", TrimSpace(publicID)));
    }
    allKeys.insert(allKeys.end(), keys.begin(), keys.end());
    keysOf.push_back(std::move(keys));
  }
  std::set<std::string> fenced;
  // Without the fence test, or with the guards disabled, the set stays empty and no workspace is
  // refused for a fence. Otherwise the keys of all workspaces go into one statement and are
  // matched to their workspace in memory.
  if (fences && db.AccountDeletionGuardsEnabled()) {
    if (const std::vector<std::string> keys = UniqueDeletionKeys(allKeys); !keys.empty()) {
      std::vector<std::string> found;
      Status st = db.DB.Table("account_deletion_fences")
                      .Select("key")
                      .Where("?", IDIn(db.DB, "key", keys))
                      .Scan(ctx, &found);
      if (!st) return Fail(st.error());
      fenced.insert(found.begin(), found.end());
    }
  }

  AccountDeletionThreadHandoffsRead out;
  for (size_t i = 0; i < workspaceIDs.size(); ++i) {
    const std::string& id = workspaceIDs[i];
    auto workspace = workspaces.find(id);
    const AccountDeletionUser* owner = nullptr;
    if (workspace != workspaces.end()) {
      if (auto it = owners.find(workspace->second.OwnerID); it != owners.end()) owner = &it->second;
    }
    // A zero creation time is refused because that time is what later tells the same row from a
    // re-created one. A single fenced key is enough to refuse, and a key shared by two ids refuses
    // both.
    const bool valid = workspace != workspaces.end() && !workspace->second.CreatedAt.IsZero() &&
                       owner != nullptr && owner->ID > 0 && !owner->CreatedAt.IsZero() &&
                       std::none_of(keysOf[i].begin(), keysOf[i].end(),
                                    [&](const std::string& k) { return fenced.contains(k); });
    if (!valid) {
      out.Unchecked.push_back("workspace." + id + ".handoff_recipient_unavailable");
      continue;
    }
    out.Handoffs.push_back(
        AccountDeletionThreadHandoff{id, workspace->second.OstrandeWorkspaceID.value_or(""),
                                     workspace->second.CreatedAt, *owner});
  }
  return out;
}

Status inventoryAccountDeletionThreadHandoffs(const Database& db, const Context& ctx,
                                              AccountDeletionInventory& inventory) {
  Result<std::vector<WorkspacePO>> unknown =
      accountDeletionUnknownProjectWorkspaces(db, ctx, inventory, true);
  if (!unknown) return Fail(unknown.error());
  // A project may name its workspace by public id, but the read selects by workspace_id, so this
  // map translates. Rows without a public id cannot be named that way and are left out.
  std::map<std::string, std::string> legacyOfPublic;
  for (const WorkspacePO& row : *unknown) {
    const std::string publicID = row.OstrandeWorkspaceID.value_or("");
    if (!publicID.empty()) legacyOfPublic[publicID] = row.WorkspaceID;
  }
  std::vector<std::string> codes;
  std::vector<std::string> ids;
  const auto& rowsOf = DeletionListOrEmpty(inventory.Rows);
  const std::vector<AccountDeletionWorkspace>& known = DeletionListOrEmpty(inventory.Workspaces);
  if (auto projects = rowsOf.find("projects"); projects != rowsOf.end()) {
    for (const AccountDeletionRow& row : projects->second) {
      if (!DeletionRowFlag(row, "locator_only")) continue;
      const bool placed =
          std::any_of(known.begin(), known.end(), [&](const AccountDeletionWorkspace& w) {
            return AccountDeletionProjectBelongsToWorkspace(row, w);
          });
      // A project in an inventoried workspace needs no handoff; the validation refuses a handoff
      // for such a workspace.
      if (placed) continue;
      AccountDeletionProjectScope scope = AccountDeletionProjectScopeOf(row);
      // For a row with workspace_id "w-x" and public id "pub-x", the scope "pub-x" becomes "w-x".
      // With no row for the public id, the project gets its own code and asks for no workspace.
      if (scope.Public) {
        auto it = legacyOfPublic.find(scope.Scope);
        if (it == legacyOfPublic.end()) {
          codes.push_back("project." + DeletionRowText(row, "project_id") +
                          ".workspace_relationship_unavailable");
          continue;
        }
        scope.Scope = it->second;
      }
      if (!scope.Scope.empty()) ids.push_back(std::move(scope.Scope));
    }
  }
  // Several projects can share a workspace. The ids must be distinct here, since the read answers
  // each one given and the validation refuses a workspace listed twice.
  Result<AccountDeletionThreadHandoffsRead> read =
      readAccountDeletionThreadHandoffs(db, ctx, UniqueDeletionKeys(std::move(ids)));
  if (!read) return Fail(read.error());
  std::vector<std::string>& unchecked = DeletionListToFill(inventory.Unchecked);
  unchecked.insert(unchecked.end(), codes.begin(), codes.end());
  unchecked.insert(unchecked.end(), read->Unchecked.begin(), read->Unchecked.end());
  for (AccountDeletionThreadHandoff& handoff : read->Handoffs) {
    // The read knows nothing of the identity, so an owner who is departing too is turned away
    // here, under the same code as an owner who could not be found.
    if (handoffIsIdentityUser(inventory, handoff.Owner.ID)) {
      unchecked.push_back("workspace." + handoff.WorkspaceID + ".handoff_recipient_unavailable");
      continue;
    }
    DeletionListToFill(inventory.ThreadHandoffs).push_back(std::move(handoff));
  }
  return Ok();
}

Status validateAccountDeletionThreadHandoffs(const AccountDeletionInventory& inventory) {
  // The pointers refer to rows inside the inventory, which is const and outlives the map.
  std::map<std::string, const AccountDeletionRow*> parents;
  const auto& rowsOf = DeletionListOrEmpty(inventory.Rows);
  if (auto projects = rowsOf.find("projects"); projects != rowsOf.end()) {
    for (const AccountDeletionRow& row : projects->second) {
      if (DeletionRowFlag(row, "locator_only")) parents[DeletionRowText(row, "project_id")] = &row;
    }
  }
  // A scope holds one kind of id, legacy or public, while a handoff carries both, so the needs are
  // kept apart by kind and a match on either one suffices. Only threads of departing users whose
  // project is locator-only create a need.
  std::set<std::string> neededLegacy;
  std::set<std::string> neededPublic;
  if (auto threads = rowsOf.find("threads"); threads != rowsOf.end()) {
    for (const AccountDeletionRow& thread : threads->second) {
      if (!handoffIsIdentityUser(inventory, DeletionLocatorInt64(thread, "user_id"))) continue;
      auto parent = parents.find(DeletionRowText(thread, "project_id"));
      if (parent == parents.end()) continue;
      AccountDeletionProjectScope scope = AccountDeletionProjectScopeOf(*parent->second);
      if (scope.Scope.empty()) continue;
      (scope.Public ? neededPublic : neededLegacy).insert(std::move(scope.Scope));
    }
  }
  std::set<std::string> seenLegacy;
  std::set<std::string> seenPublic;
  for (const AccountDeletionThreadHandoff& h : DeletionListOrEmpty(inventory.ThreadHandoffs)) {
    // An empty workspace id is refused as if repeated. Empty public ids are not compared, so two
    // handoffs without one do not collide.
    const bool repeated =
        h.WorkspaceID.empty() || seenLegacy.contains(h.WorkspaceID) ||
        (!h.OstrandeWorkspaceID.empty() && seenPublic.contains(h.OstrandeWorkspaceID));
    const bool needed =
        neededLegacy.contains(h.WorkspaceID) ||
        (!h.OstrandeWorkspaceID.empty() && neededPublic.contains(h.OstrandeWorkspaceID));
    // Either id is enough to find the workspace in the inventory, as a saved handoff must lie
    // outside it.
    const bool inventoried = std::any_of(
        DeletionListOrEmpty(inventory.Workspaces).begin(),
        DeletionListOrEmpty(inventory.Workspaces).end(), [&](const AccountDeletionWorkspace& w) {
          return w.WorkspaceID == h.WorkspaceID ||
                 (!h.OstrandeWorkspaceID.empty() && w.OstrandeWorkspaceID == h.OstrandeWorkspaceID);
        });
    if (repeated || !needed || h.CreatedAt.IsZero() || h.Owner.ID <= 0 ||
        h.Owner.CreatedAt.IsZero() || handoffIsIdentityUser(inventory, h.Owner.ID) || inventoried) {
      return ErrAccountDeletionScopeChanged;
    }
    seenLegacy.insert(h.WorkspaceID);
    if (!h.OstrandeWorkspaceID.empty()) seenPublic.insert(h.OstrandeWorkspaceID);
  }
  return Ok();
}

// Reads the saved workspaces again in their saved order. With fences false, a fence on the
// workspace or its owner does not count as a change.
Status verifyAccountDeletionThreadHandoffs(const Database& db, const Context& ctx,
                                           const AccountDeletionInventory& inventory, bool fences) {
  std::vector<std::string> ids;
  const std::vector<AccountDeletionThreadHandoff>& saved =
      DeletionListOrEmpty(inventory.ThreadHandoffs);
  for (const AccountDeletionThreadHandoff& h : saved) ids.push_back(h.WorkspaceID);
  Result<AccountDeletionThreadHandoffsRead> live =
      readAccountDeletionThreadHandoffs(db, ctx, ids, fences);
  if (!live) return Fail(live.error());
  // An id that lands in Unchecked leaves a gap in Handoffs, and the entries after it would move up
  // one place, so this must come before the comparison by position.
  if (!live->Unchecked.empty() || live->Handoffs.size() != saved.size()) {
    return ErrAccountDeletionScopeChanged;
  }
  for (size_t i = 0; i < live->Handoffs.size(); ++i) {
    const AccountDeletionThreadHandoff& a = live->Handoffs[i];
    const AccountDeletionThreadHandoff& b = saved[i];
    // The creation times catch a workspace or user deleted and re-created under the same id. A new
    // owner, say 9 where 5 was saved, also fails, even if the workspace row is otherwise
    // unchanged.
    const bool same =
        a.WorkspaceID == b.WorkspaceID && a.OstrandeWorkspaceID == b.OstrandeWorkspaceID &&
        a.CreatedAt.Equal(b.CreatedAt) && a.Owner.ID == b.Owner.ID &&
        a.Owner.GlobalUID == b.Owner.GlobalUID && a.Owner.ExternalID == b.Owner.ExternalID &&
        a.Owner.CreatedAt.Equal(b.Owner.CreatedAt);
    if (!same) return ErrAccountDeletionScopeChanged;
  }
  return Ok();
}

}  // namespace zelnor::database
