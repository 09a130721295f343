/*
 * Builds what a caller sees of a workspace's connections and decides in memory what the caller may
 * do with each shared one. The listing and the subject ids first resolve the actor, whose public
 * id filters the row queries, then the legacy alias, which decides whether rows under a second id
 * are merged. Shared rows are judged against one batch lookup of their owners and authorisers,
 * while personal rows go one by one through connectorAccess. The other entry points narrow an
 * access result: to its rows, to one connection, or to a yes or no on an earlier snapshot. An
 * error at a step is returned in place of a partial answer.
 */
#include "zelnor/database/workspace/connectors/listing.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/actor_internal.h"
#include "zelnor/database/workspace/connectors/records_internal.h"

namespace zelnor::database {
namespace {

using Connection = TobConnectorConnectionPO;

// The live personal rows of userID under workspaceID of the public workspace publicID, oldest
// first.
Result<std::vector<Connection>> listedPersonalRows(const Database& db, const Context& ctx,
                                                   std::string_view workspaceID,
                                                   const std::string& publicID, int64_t userID) {
  std::vector<Connection> rows;
  // Without a public id there is nothing to match ostrande_workspace_id against, so the answer is
  // empty and no statement is sent.
  if (publicID.empty()) return rows;
  // Ordering by id after created_at keeps the order stable for rows created at the same instant.
  // Removed rows are left out, yet they can still hold a slot, so occupancy is asked of
  // connectorOccupiedSlots and not derived from this result.
  ZELNOR_ASSIGN_OR_RETURN(
      rows, db.DB.Model<Connection>()
                .Where("workspace_id = ? AND ostrande_workspace_id = ? AND user_id = ? AND "
                       "scope_type = ? AND removed_at IS NULL",
                       std::string(workspaceID), publicID, userID, std::string(kConnectorScopeUser))
                .Order("created_at ASC, id ASC")
                .All(ctx));
  return rows;
}

// The live workspace rows under workspaceID of the public workspace publicID (only
// connectionID's when it is not empty) in order, at most one more than the limit; more than the
// limit is ErrConnectorConflict. Rows of other public workspaces do not count.
Result<std::vector<Connection>> listedSharedRows(const Database& db, const Context& ctx,
                                                 std::string_view workspaceID,
                                                 const std::string& publicID,
                                                 std::string_view connectionID, const char* order) {
  if (publicID.empty()) return std::vector<Connection>();
  // There is no user filter, so the limit counts rows the caller may turn out not to see. A member
  // granted 10 of 300 shared rows still gets the conflict.
  auto q = db.DB.Model<Connection>().Where(
      "workspace_id = ? AND ostrande_workspace_id = ? AND scope_type = ? AND removed_at IS NULL",
      std::string(workspaceID), publicID, std::string(kConnectorScopeWorkspace));
  if (!connectionID.empty()) q.Where("id = ?", std::string(connectionID));
  // order goes into the statement as text and is not a bound value, so callers must pass fixed
  // strings, as the ones below do.
  q.Order(order).Limit(static_cast<int64_t>(kConnectorSharedLimit) + 1);
  ZELNOR_ASSIGN_OR_RETURN(std::vector<Connection> rows, q.All(ctx));
  if (rows.size() > kConnectorSharedLimit) return Fail(ErrConnectorConflict);
  return rows;
}

// Appends the legacy rows of the public workspace whose slot is free under the public id, with
// WorkspaceID set to workspaceID.
void mergeLegacyRows(std::vector<Connection>& into, std::vector<Connection> legacy,
                     const std::set<std::string>& occupied, const std::string& publicID,
                     std::string_view workspaceID) {
  // occupied is not extended while rows are appended, so two legacy rows with the same free
  // provider key are both kept.
  for (Connection& row : legacy) {
    if (row.OstrandeWorkspaceID != publicID || occupied.contains(row.ProviderKey)) continue;
    // Set before the row reaches the access checks, so connectorAccess and the caller see the id
    // that was named and not the stored one.
    row.WorkspaceID = std::string(workspaceID);
    // Rows are appended and not sorted in, so legacy rows follow the ones stored under the named
    // id.
    into.push_back(std::move(row));
  }
}

// Drops the rows whose provider key is occupied.
void dropOccupied(std::vector<Connection>& rows, const std::set<std::string>& occupied) {
  // The counterpart of mergeLegacyRows for a caller who named the legacy id: here rows already
  // read are removed instead of added. The order of the remaining rows is kept.
  std::erase_if(rows, [&](const Connection& row) { return occupied.contains(row.ProviderKey); });
}

// What the listing knows of the owners and authorisers of the shared rows: the users rows of the
// subjects that count in the public workspace, and the fenced ones.
struct ListedSubjects {
  // Keyed by user id. A fenced user may be in here too, so ask Usable instead of reading this map
  // directly.
  std::map<int64_t, UserPO> counted;
  std::unordered_set<int64_t> fenced;

  // A fence wins over an admission. Fenced, not admitted and unknown ids all answer nullptr. The
  // pointer refers into counted, so it holds only while this object lives and the entry stays in
  // place.
  const UserPO* Usable(int64_t id) const {
    if (fenced.contains(id)) return nullptr;
    auto it = counted.find(id);
    return it == counted.end() ? nullptr : &it->second;
  }
};

// Collects the distinct owner and authoriser ids, fills counted from their users rows and
// admissions, then fills fenced. An id without a users row never enters counted and so comes out
// unusable without an error.
Result<ListedSubjects> listedSubjects(const Database& db, const Context& ctx,
                                      const std::vector<Connection>& shared,
                                      const std::string& publicID) {
  ListedSubjects out;
  std::vector<int64_t> ids;
  for (const Connection& row : shared) {
    ids.push_back(row.EffectiveOwnerUserID());
    ids.push_back(row.EffectiveAuthorizedByUserID());
  }
  if (ids.empty()) return out;
  std::vector<int64_t> distinct;
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids) {
    // insert reports true only for a new id, so the first appearance is kept: 7, 9, 7, 7 becomes
    // 7, 9.
    if (seen.insert(id).second) distinct.push_back(id);
  }

  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserPO> users,
                          db.DB.Model<UserPO>().Where("?", IDIn(db.DB, "id", distinct)).All(ctx));
  for (UserPO& user : users) {
    workspaceownership::AdmissionLookup admission = workspaceActorAdmission(ctx, user.ID, publicID);
    // A user counts only if every test passes. Comparing the global uid ties the admission to this
    // very account and not just to its id. A user who fails is skipped without an error, which
    // leaves the connection unusable but not necessarily hidden.
    if (!admission.Admits || admission.Admission.GlobalUID != user.GlobalUID ||
        !connectorWorkspaceRole(admission.Admission.Role) || user.DeleteAt.has_value() ||
        connectorRiskBlocked(user)) {
      continue;
    }
    // Copied before the move, so the map key does not depend on what the moved-from row still
    // holds.
    const int64_t id = user.ID;
    out.counted.emplace(id, std::move(user));
  }

  // With the guards off no fence is read, fenced stays empty and Usable depends on counted alone.
  if (db.AccountDeletionGuardsEnabled()) {
    std::map<std::string, std::vector<int64_t>> owners;  // fence key -> subjects
    std::vector<std::string> keys;
    for (int64_t id : distinct) {
      for (std::string& key : DeletionFenceKeys(id, "", "", "")) {
        std::vector<int64_t>& of = owners[key];
        // Must be tested before the push below: an empty list means the key is new. If ids 3 and 5
        // share a key, keys holds it once and owners maps it to both.
        if (of.empty()) keys.push_back(key);
        of.push_back(id);
      }
    }
    if (!keys.empty()) {
      ZELNOR_ASSIGN_OR_RETURN(
          std::vector<AccountDeletionFencePO> fences,
          db.DB.Model<AccountDeletionFencePO>().Where("?", IDIn(db.DB, "key", keys)).All(ctx));
      for (const AccountDeletionFencePO& fence : fences) {
        auto it = owners.find(fence.Key);
        if (it == owners.end()) continue;
        // One fence marks every subject behind its key.
        out.fenced.insert(it->second.begin(), it->second.end());
      }
    }
  }
  return out;
}

// An owner or authoriser of a listed row: the caller's workspace with the subject's users row.
std::optional<ConnectorActorRecord> listedParty(const ConnectorActorRecord& actor,
                                                const UserPO* user) {
  if (user == nullptr) return std::nullopt;
  // Only the workspace and the users row are filled in. The other fields, such as Manager, keep
  // their defaults and say nothing about this user's rights.
  ConnectorActorRecord party;
  party.Workspace = actor.Workspace;
  party.User = *user;
  return party;
}

// The shared row's entry for the actor (taking the row), or nullopt when the actor may not see
// it.
std::optional<ConnectorAccess> listedSharedAccess(const ConnectorActorRecord& actor,
                                                  Connection&& row,
                                                  const ListedSubjects& subjects) {
  const int64_t caller = actor.User.ID;
  const UserPO* owner = subjects.Usable(row.EffectiveOwnerUserID());
  const UserPO* authoriser = subjects.Usable(row.EffectiveAuthorizedByUserID());
  const bool granted = connectorGranted(row, caller);
  ConnectorAccess access;
  // Use needs every condition: the actor is not a mere administrative reader, both parties count,
  // the row still carries the authoriser's global uid, and the caller is granted in the row's own
  // public workspace.
  access.CanUse = !actor.AdminRead && owner != nullptr && authoriser != nullptr &&
                  authoriser->GlobalUID == row.GlobalUID &&
                  actor.PublicID() == row.OstrandeWorkspaceID && granted;
  // CanUse implies a grant, so visibility comes down to being granted, a manager or an
  // administrative reader. A granted row that cannot be used stays listed, while an ungranted
  // plain member gets nullopt.
  if (!access.CanUse && !actor.Manager && !actor.AdminRead && !granted) return std::nullopt;
  // Compares ids on the row and not the looked-up owner, so it holds even when the owner does not
  // count.
  const bool owns = caller == row.EffectiveOwnerUserID();
  access.CanManage = actor.Manager || owns;
  access.CanEditSharing = owns;
  // Reconnecting needs use as well as control. A manager without a grant has CanManage true and
  // CanReconnect false.
  access.CanReconnect = access.CanUse && (owns || actor.Manager);
  access.Owner = listedParty(actor, owner);
  access.Authorizer = listedParty(actor, authoriser);
  access.Actor = actor;
  // The move comes last because the lines above still read the row.
  access.Connection = std::move(row);
  return access;
}

}  // namespace

Result<std::vector<ConnectorAccess>> ConnectorListAccess(const Database& db, const Context& ctx,
                                                         std::string_view workspaceID,
                                                         int64_t userID) {
  Result<ConnectorActorRecord> actor = connectorActor(db, ctx, workspaceID, userID, false);
  if (!actor) return Fail(actor.error());
  const std::string publicID = actor->PublicID();
  Result<std::string> alias = connectorLegacyWorkspaceAlias(db, ctx, workspaceID, &*actor);
  if (!alias) return Fail(alias.error());

  Result<std::vector<Connection>> personal =
      listedPersonalRows(db, ctx, workspaceID, publicID, userID);
  if (!personal) return Fail(personal.error());
  Result<std::vector<Connection>> shared =
      listedSharedRows(db, ctx, workspaceID, publicID, "", "provider_key, id");
  if (!shared) return Fail(shared.error());

  // An alias means rows may still sit under a legacy id. They are read separately, and those with
  // a free slot join the lists.
  if (!alias->empty()) {
    Result<std::set<std::string>> occupied =
        connectorOccupiedSlots(db, ctx, workspaceID, userID, kConnectorScopeUser);
    if (!occupied) return Fail(occupied.error());
    Result<std::vector<Connection>> legacy = listedPersonalRows(db, ctx, *alias, publicID, userID);
    if (!legacy) return Fail(legacy.error());
    mergeLegacyRows(*personal, std::move(*legacy), *occupied, publicID, workspaceID);

    // occupied and legacy are reused for the workspace scope, so the personal merge has to be
    // finished by now.
    occupied = connectorOccupiedSlots(db, ctx, workspaceID, userID, kConnectorScopeWorkspace);
    if (!occupied) return Fail(occupied.error());
    legacy = listedSharedRows(db, ctx, *alias, publicID, "", "provider_key, id");
    if (!legacy) return Fail(legacy.error());
    mergeLegacyRows(*shared, std::move(*legacy), *occupied, publicID, workspaceID);
    // Each read is capped on its own, but the sum can still pass the limit: 200 rows plus 100 free
    // legacy rows make 300. Rows hidden by an occupied slot are gone before this count.
    if (shared->size() > kConnectorSharedLimit) return Fail(ErrConnectorConflict);
  } else if (!publicID.empty() && publicID != workspaceID) {
    // The caller named the legacy id: a slot occupied under the public id hides the legacy row.
    Result<std::set<std::string>> occupied =
        connectorOccupiedSlots(db, ctx, publicID, userID, kConnectorScopeUser);
    if (!occupied) return Fail(occupied.error());
    // The remaining rows keep the legacy id, since that is the one the caller named.
    dropOccupied(*personal, *occupied);
    occupied = connectorOccupiedSlots(db, ctx, publicID, userID, kConnectorScopeWorkspace);
    if (!occupied) return Fail(occupied.error());
    dropOccupied(*shared, *occupied);
  }

  // Runs after the merge so that the parties of legacy rows are looked up too, and before the loop
  // below moves the rows away.
  Result<ListedSubjects> subjects = listedSubjects(db, ctx, *shared, publicID);
  if (!subjects) return Fail(subjects.error());

  std::vector<ConnectorAccess> out;
  out.reserve(personal->size() + shared->size());
  for (const Connection& row : *personal) {
    // One call per personal row, so this part grows with their number, unlike the batch lookup for
    // shared rows.
    Result<ConnectorAccess> access = connectorAccess(db, ctx, *actor, row, false);
    if (!access) return Fail(access.error());
    out.push_back(std::move(*access));
  }
  for (Connection& row : *shared) {
    if (std::optional<ConnectorAccess> access =
            listedSharedAccess(*actor, std::move(row), *subjects)) {
      out.push_back(std::move(*access));
    }
  }
  return out;
}

Result<std::vector<TobConnectorConnectionPO>> ConnectorList(const Database& db, const Context& ctx,
                                                            std::string_view workspaceID,
                                                            int64_t userID) {
  Result<std::vector<ConnectorAccess>> entries = ConnectorListAccess(db, ctx, workspaceID, userID);
  if (!entries) return Fail(entries.error());
  std::vector<Connection> rows;
  for (ConnectorAccess& entry : *entries) {
    // Personal rows stay even when CanUse is false. An administrative reader can use no shared
    // row, so only personal rows are left for such an actor.
    if (connectorScope(entry.Connection.ScopeType) == kConnectorScopeWorkspace && !entry.CanUse) {
      continue;
    }
    rows.push_back(std::move(entry.Connection));
  }
  return rows;
}

Result<ConnectorAccess> ConnectorInspectConnection(const Database& db, const Context& ctx,
                                                   std::string_view workspaceID, int64_t userID,
                                                   std::string_view connectionID) {
  Result<ConnectorAccess> access =
      connectorResolveAccess(db, ctx, workspaceID, userID, connectionID, false);
  if (!access) return Fail(access.error());
  const Connection& row = access->Connection;
  // AdminRead is not among these tests, so an actor with it must still pass by one of the three,
  // although the listing shows it every shared row.
  if (access->CanUse || access->CanManage ||
      (connectorScope(row.ScopeType) == kConnectorScopeWorkspace &&
       connectorGranted(row, userID))) {
    return std::move(*access);
  }
  return Fail(ErrConnectorForbidden);
}

Result<TobConnectorConnectionPO> ConnectorGet(const Database& db, const Context& ctx,
                                              std::string_view workspaceID, int64_t userID,
                                              std::string_view connectionID) {
  Result<ConnectorAccess> access =
      ConnectorInspectConnection(db, ctx, workspaceID, userID, connectionID);
  if (!access) return Fail(access.error());
  return std::move(access->Connection);
}

Result<std::vector<int64_t>> SharedConnectorSubjectIDs(const Database& db, const Context& ctx,
                                                       std::string_view workspaceID,
                                                       int64_t actorUserID,
                                                       std::string_view connectionID) {
  // An empty id asks for all rows. A blank but not empty one must be caught here, since
  // listedSharedRows would take it as an id to match.
  if (!connectionID.empty() && BlankID(connectionID)) return std::vector<int64_t>();
  Result<ConnectorActorRecord> actor = connectorActor(db, ctx, workspaceID, actorUserID, false);
  if (!actor) return Fail(actor.error());
  const std::string publicID = actor->PublicID();
  Result<std::string> alias = connectorLegacyWorkspaceAlias(db, ctx, workspaceID, &*actor);
  if (!alias) return Fail(alias.error());

  Result<std::vector<Connection>> rows =
      listedSharedRows(db, ctx, workspaceID, publicID, connectionID, "id");
  if (!rows) return Fail(rows.error());
  if (!alias->empty()) {
    Result<std::set<std::string>> occupied =
        connectorOccupiedSlots(db, ctx, workspaceID, actorUserID, kConnectorScopeWorkspace);
    if (!occupied) return Fail(occupied.error());
    Result<std::vector<Connection>> legacy =
        listedSharedRows(db, ctx, *alias, publicID, connectionID, "id");
    if (!legacy) return Fail(legacy.error());
    // WorkspaceID is left as stored because only the user ids of these rows are used.
    for (Connection& row : *legacy) {
      if (!occupied->contains(row.ProviderKey)) rows->push_back(std::move(row));
    }
    if (rows->size() > kConnectorSharedLimit) return Fail(ErrConnectorConflict);
  }

  std::vector<int64_t> ids;
  // Seeding the set with the actor keeps the actor out of the answer. For actor 5 and rows with
  // parties (7, 5) and (7, 9) the result is 7, 9.
  std::unordered_set<int64_t> seen{actorUserID};
  auto add = [&](int64_t id) {
    if (id > 0 && seen.insert(id).second) ids.push_back(id);
  };
  for (const Connection& row : *rows) {
    if (row.OstrandeWorkspaceID != publicID) continue;
    // The same visibility rule as in listedSharedAccess. The two must change together, or the ids
    // would not match the rows the listing shows.
    if (!connectorGranted(row, actorUserID) && !actor->Manager && !actor->AdminRead) continue;
    add(row.EffectiveOwnerUserID());
    add(row.EffectiveAuthorizedByUserID());
  }
  return ids;
}

Status ConnectorCheckSnapshot(const Database& db, const Context& ctx, std::string_view workspaceID,
                              int64_t userID, const TobConnectorConnectionPO* expected) {
  if (expected == nullptr || BlankID(expected->ID)) return ErrConnectorInvalid;
  // This call's refusals come before the comparison, so a changed global uid can surface as
  // ErrConnectorIdentity and not as a conflict.
  Result<ConnectorAccess> access =
      ConnectorAccessConnection(db, ctx, workspaceID, userID, expected->ID, false);
  if (!access) return Fail(access.error());
  const Connection& current = access->Connection;
  // Equality alone is not enough: a row disabled both in the snapshot and now matches, yet
  // !current.Enabled still refuses it.
  if (current.Version != expected->Version ||
      current.AuthorizationID != expected->AuthorizationID ||
      current.GlobalUID != expected->GlobalUID || current.Enabled != expected->Enabled ||
      !current.Enabled || current.Status != "active") {
    return ErrConnectorConflict;
  }
  // Reached only by a row that matches the snapshot, so this reports a lost right to use and not a
  // change.
  if (!access->CanUse) return ErrConnectorIdentity;
  return Ok();
}

}  // namespace zelnor::database
