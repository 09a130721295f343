/*
 * Offers the advertising operations on top of the unified connector operations. Records are
 * converted on the way in, the connector function does the work, and its result or refusal is
 * converted on the way out. Operations on an existing attempt mostly reload the stored row first,
 * because the caller's advertising record lacks parts of it, such as the metadata intent.
 * Connection operations add the advertising rules: workspace scope only, and for listing or use a
 * grant to the actor. Attaching runs in order, claim first and then attach, and may be repeated
 * with the same fingerprint.
 */
#include "zelnor/database/workspace/connectors/ads_facade.h"

#include <optional>
#include <string>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/actor_internal.h"
#include "zelnor/database/workspace/connectors/ads.h"
#include "zelnor/database/workspace/connectors/ads_internal.h"
#include "zelnor/database/workspace/connectors/attach.h"
#include "zelnor/database/workspace/connectors/attempts.h"
#include "zelnor/database/workspace/connectors/changes.h"
#include "zelnor/database/workspace/connectors/grants.h"
#include "zelnor/database/workspace/connectors/grants_internal.h"
#include "zelnor/database/workspace/connectors/listing.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// A connector attempt as the advertising record, its failure mapped.
Result<WorkspaceAdsAttemptPO> adsAttemptResult(const Result<TobConnectorAttemptPO>& r) {
  if (!r) return Fail(adsConnectorError(r.error()));
  // The dereference can't meet an empty optional, since the conversion is empty only for a null
  // pointer.
  return *AdsAttemptFromConnector(&*r);
}

// A connector connection as the advertising record, its failure mapped.
Result<WorkspaceAdsConnectionPO> adsConnectionResult(const Result<TobConnectorConnectionPO>& r) {
  if (!r) return Fail(adsConnectorError(r.error()));
  return *AdsConnectionFromConnector(&*r);
}

// The stored attempt under the key of the caller's advertising attempt, in namespace "ads".
Result<TobConnectorAttemptPO> adsStoredAttempt(const Database& db, const Context& ctx,
                                               const WorkspaceAdsAttemptPO& key) {
  // Only the workspace, actor and request id of the caller's record are used, as the key; its
  // state, fingerprint and other fields are ignored in favour of the stored ones. The error is
  // mapped here, so callers pass it on without mapping it again.
  Result<TobConnectorAttemptPO> stored = ConnectorGetAttemptInNamespace(
      db, ctx, key.WorkspaceID, key.ActorID, key.RequestID, kConnectorNamespaceAds);
  if (!stored) return Fail(adsConnectorError(stored.error()));
  return std::move(*stored);
}

// Whether the stored fingerprint, when there is one, is another than the given one.
bool adsOtherFingerprint(const TobConnectorAttemptPO& stored, std::string_view fingerprint) {
  // A null fingerprint and an empty one both mean that nothing is held yet. Holding "a", the
  // argument "a" is no conflict and "b" is one; holding nothing, neither is.
  const std::string held = stored.AttachFingerprint.value_or("");
  return !held.empty() && held != fingerprint;
}

Status adsMapped(const Status& st) {
  if (!st) return Fail(adsConnectorError(st.error()));
  return Ok();
}

}  // namespace

Result<WorkspaceAdsAttemptPO> AdsBeginAttempt(const Database& db, const Context& ctx,
                                              const WorkspaceAdsAttemptPO& proposed) {
  // The conversion sets scope and namespace itself, so an attempt begun here is a workspace
  // attempt in "ads" whatever the proposal contains.
  return adsAttemptResult(ConnectorBeginAttempt(db, ctx, *ConnectorAttemptFromAds(&proposed)));
}

Result<WorkspaceAdsAttemptPO> AdsGetAttempt(const Database& db, const Context& ctx,
                                            std::string_view workspaceID, int64_t actorID,
                                            std::string_view requestID) {
  return adsAttemptResult(ConnectorGetAttemptInNamespace(db, ctx, workspaceID, actorID, requestID,
                                                         kConnectorNamespaceAds));
}

// Finds the actor's most recent start attempt on a platform that can still be continued: in an
// open state, with a redirect URL, without a result, and updated no earlier than the given time.
Result<WorkspaceAdsAttemptPO> AdsReusablePendingAttempt(const Database& db, const Context& ctx,
                                                        std::string_view workspaceID,
                                                        int64_t actorID, std::string_view platform,
                                                        Time earliest) {
  // Nothing is looked up before the caller is known to be an actor of the workspace.
  Result<ConnectorActorRecord> actor = ConnectorActor(db, ctx, workspaceID, actorID);
  if (!actor) return Fail(adsConnectorError(actor.error()));
  std::vector<std::string> open;
  for (std::string_view state : connectorOpenAttempts) open.emplace_back(state);
  // COALESCE makes a NULL result_id count like an empty one, as neither has a result. The two
  // empty strings among the arguments belong to result_id and redirect_url, in that order, so the
  // arguments must stay in step with the placeholders.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<TobConnectorAttemptPO> rows,
      db.DB.Model<TobConnectorAttemptPO>()
          .Where("workspace_id = ? AND user_id = ? AND namespace = ? AND provider_key = ? AND "
                 "scope_type = ? AND kind = ? AND COALESCE(result_id, '') = ? AND "
                 "redirect_url <> ? AND updated_at >= ?",
                 std::string(workspaceID), actorID, std::string(kConnectorNamespaceAds),
                 std::string(platform), std::string(kConnectorScopeWorkspace),
                 std::string(kConnectorAttemptStart), std::string(), std::string(), earliest)
          .Where("?", IDIn(db.DB, "state", open))
          .Order("updated_at DESC")
          .Limit(1)
          .All(ctx));
  if (rows.empty()) return Fail(ErrAdsNotFound);
  // Only the newest candidate is considered. If its intent doesn't fit the request, the answer is
  // a conflict and not an older attempt.
  if (Status st = connectorCheckContextIntent(ctx, rows[0]); !st) return Fail(ErrAdsConflict);
  // The row found supplies just its request id; the record returned comes from the ordinary
  // getter, with the same checks and error mapping.
  return AdsGetAttempt(db, ctx, workspaceID, actorID, rows[0].RequestID);
}

Result<WorkspaceAdsAttemptPO> AdsSaveAttemptState(const Database& db, const Context& ctx,
                                                  const WorkspaceAdsAttemptPO* expected,
                                                  std::string_view state,
                                                  std::string_view authorizationID,
                                                  std::string_view setupReference,
                                                  std::string_view redirectURL) {
  // Held in a local because the call below receives a pointer into it. A null expected gives an
  // empty optional and goes on as a null pointer, leaving the refusal to the connector function.
  const std::optional<TobConnectorAttemptPO> unified = ConnectorAttemptFromAds(expected);
  return adsAttemptResult(ConnectorSaveAttemptState(db, ctx, unified ? &*unified : nullptr, state,
                                                    authorizationID, setupReference, redirectURL));
}

Status AdsCheckMetadataIntent(const Database& db, const Context& ctx,
                              const WorkspaceAdsAttemptPO* attempt) {
  if (attempt == nullptr) return ErrAdsInvalid;
  Result<TobConnectorAttemptPO> stored = adsStoredAttempt(db, ctx, *attempt);
  if (!stored) return Fail(stored.error());
  // The intent is compared with the stored attempt, since an advertising record carries none and
  // converting the caller's would always look like an attempt without intent.
  return adsMapped(connectorCheckContextIntent(ctx, *stored));
}

Result<WorkspaceAdsAttemptPO> AdsClaimAttach(const Database& db, const Context& ctx,
                                             const WorkspaceAdsAttemptPO* expected,
                                             std::string_view fingerprint,
                                             std::string_view grantMode,
                                             const std::vector<int64_t>& members) {
  if (expected == nullptr) return Fail(ErrAdsInvalid);
  Result<TobConnectorAttemptPO> stored = adsStoredAttempt(db, ctx, *expected);
  if (!stored) return Fail(stored.error());
  // A different fingerprint means the attempt is already claimed for another attach. The same
  // fingerprint is let through, so a repeated claim reaches the connector function.
  if (adsOtherFingerprint(*stored, fingerprint)) return Fail(ErrAdsConflict);
  // The stored attempt is passed as the expected one, not a conversion of the caller's record,
  // which would arrive without its intent.
  return adsAttemptResult(ConnectorClaimAttach(db, ctx, &*stored, fingerprint, grantMode, members));
}

// Does both steps for a caller that hasn't claimed yet, and only the second for one that has.
Result<WorkspaceAdsConnectionPO> AdsAttach(const Database& db, const Context& ctx,
                                           const WorkspaceAdsAttemptPO* expected,
                                           std::string_view fingerprint, std::string_view grantMode,
                                           const std::vector<int64_t>& members,
                                           std::string_view accountLabel) {
  if (expected == nullptr) return Fail(ErrAdsInvalid);
  Result<TobConnectorAttemptPO> stored = adsStoredAttempt(db, ctx, *expected);
  if (!stored) return Fail(stored.error());
  if (adsOtherFingerprint(*stored, fingerprint)) return Fail(ErrAdsConflict);
  TobConnectorAttemptPO attempt = std::move(*stored);
  // Another fingerprint was refused above, so a non-empty one here is the caller's own and the
  // claim needn't be repeated.
  if (attempt.AttachFingerprint.value_or("").empty()) {
    Result<TobConnectorAttemptPO> claimed =
        ConnectorClaimAttach(db, ctx, &attempt, fingerprint, grantMode, members);
    if (!claimed) return Fail(adsConnectorError(claimed.error()));
    // The attach must continue from the row as the claim left it, not from the one read before.
    attempt = std::move(*claimed);
  }
  return adsConnectionResult(
      ConnectorAttachWithSharing(db, ctx, &attempt, accountLabel, "", grantMode, members));
}

Result<AdsAccess> AdsAccessConnection(const Database& db, const Context& ctx,
                                      std::string_view workspaceID, int64_t actorID,
                                      std::string_view connectionID, bool manage) {
  // Answered before the actor check, so a blank id is ErrAdsNotFound for everyone and costs no
  // statement.
  if (BlankID(connectionID)) return Fail(ErrAdsNotFound);
  Result<ConnectorActorRecord> actor = connectorActor(db, ctx, workspaceID, actorID, false);
  if (!actor) return Fail(adsConnectorError(actor.error()));
  // Older rows may be stored under the workspace's legacy id. With the alias, a caller who names P
  // also reaches a connection kept under L.
  Result<std::string> alias = connectorLegacyWorkspaceAlias(db, ctx, workspaceID, &*actor);
  if (!alias) return Fail(adsConnectorError(alias.error()));
  Result<TobConnectorConnectionPO> row = connectorReadForActorWithAlias(
      db, ctx, *actor, workspaceID, *alias, actorID, connectionID, false);
  if (!row) return Fail(adsConnectorError(row.error()));
  // A connection of another scope gets the same answer as one that doesn't exist.
  if (connectorScope(row->ScopeType) != kConnectorScopeWorkspace) return Fail(ErrAdsNotFound);
  Result<ConnectorAccess> access = connectorAccess(db, ctx, *actor, *row, false);
  if (!access) return Fail(adsConnectorError(access.error()));
  // The two uses have separate tests: managing asks for CanManage, using asks whether the
  // connection is granted to this actor. The right to manage doesn't replace a missing grant.
  if (manage ? !access->CanManage : !connectorGranted(access->Connection, actorID)) {
    return Fail(ErrAdsForbidden);
  }
  // A use needs a usable connection (owner, authoriser and identity that still count).
  if (!manage && !access->CanUse) return Fail(ErrAdsIdentity);
  AdsAccess out;
  out.Actor = *adsActorFromConnector(&access->Actor);
  out.Connection = *AdsConnectionFromConnector(&access->Connection);
  // The authoriser is filled in only alongside an owner; without an owner both stay empty.
  if (access->Owner.has_value()) {
    out.Owner = adsActorFromConnector(&*access->Owner);
    if (access->Authorizer.has_value())
      out.Authorizer = adsActorFromConnector(&*access->Authorizer);
  }
  out.CanUse = access->CanUse;
  out.CanManage = access->CanManage;
  out.CanEditSharing = access->CanEditSharing;
  out.CanReconnect = access->CanReconnect;
  return out;
}

Result<std::vector<WorkspaceAdsConnectionPO>> AdsListConnections(const Database& db,
                                                                 const Context& ctx,
                                                                 std::string_view workspaceID,
                                                                 int64_t actorID) {
  Result<std::vector<ConnectorAccess>> listed = ConnectorListAccess(db, ctx, workspaceID, actorID);
  if (!listed) return Fail(adsConnectorError(listed.error()));
  std::vector<WorkspaceAdsConnectionPO> out;
  for (const ConnectorAccess& access : *listed) {
    const TobConnectorConnectionPO& c = access.Connection;
    if (connectorScope(c.ScopeType) != kConnectorScopeWorkspace) continue;
    // The listing goes by grants, so a connection the actor could manage but isn't granted is left
    // out here, although AdsAccessConnection with manage would open it. The order of the
    // underlying listing is kept.
    if (!connectorGranted(c, actorID)) continue;
    out.push_back(*AdsConnectionFromConnector(&c));
  }
  return out;
}

Result<WorkspaceAdsConnectionPO> AdsUpdateConnection(const Database& db, const Context& ctx,
                                                     std::string_view workspaceID, int64_t actorID,
                                                     std::string_view connectionID, int64_t version,
                                                     std::string_view grantMode,
                                                     const std::vector<int64_t>& members) {
  Result<TobConnectorConnectionPO> current =
      ConnectorGet(db, ctx, workspaceID, actorID, connectionID);
  if (!current) return Fail(adsConnectorError(current.error()));
  if (connectorScope(current->ScopeType) != kConnectorScopeWorkspace) return Fail(ErrAdsNotFound);
  // Being a manager doesn't help: only the effective owner may change the sharing.
  if (current->EffectiveOwnerUserID() != actorID) return Fail(ErrAdsForbidden);
  // A stale version is refused before the sharing rules are considered. The version is also passed
  // on to the update below.
  if (current->Version != version) return Fail(ErrAdsConflict);
  // An empty mode is the whole workspace as well (grants.h).
  const bool widens = current->GrantMode == kConnectorGrantSpecificMembers &&
                      (grantMode == kConnectorGrantWholeWorkspace || grantMode.empty());
  // Only an intent to share with the whole workspace may widen a members-only connection.
  if (widens) {
    // A request without an intent is refused, and so is one whose intent names specific members.
    // An intent with an empty mode counts as the whole workspace, like the argument.
    const std::optional<ConnectorMetadataIntent> intent = connectorContextIntent(ctx);
    if (!intent.has_value() ||
        (intent->GrantMode != kConnectorGrantWholeWorkspace && !intent->GrantMode.empty())) {
      return Fail(ErrAdsConflict);
    }
  }
  // The current display name is handed back in, so a change of sharing leaves it as it was.
  return adsConnectionResult(ConnectorUpdateMetadata(db, ctx, workspaceID, actorID, connectionID,
                                                     version, current->DisplayName, grantMode,
                                                     members));
}

Status AdsDeleteConnection(const Database& db, const Context& ctx, std::string_view workspaceID,
                           int64_t actorID, std::string_view connectionID) {
  // The access check with manage set comes first because the scope has to be known before anything
  // is removed; otherwise this call could delete a connection that isn't a workspace one.
  Result<ConnectorAccess> access =
      ConnectorAccessConnection(db, ctx, workspaceID, actorID, connectionID, true);
  if (!access) return Fail(adsConnectorError(access.error()));
  if (connectorScope(access->Connection.ScopeType) != kConnectorScopeWorkspace) {
    return ErrAdsNotFound;
  }
  Result<std::string> removed =
      ConnectorDeleteReturningProvider(db, ctx, workspaceID, actorID, connectionID);
  // The text returned by the deletion isn't passed on; callers here learn only whether it
  // succeeded.
  if (!removed) return Fail(adsConnectorError(removed.error()));
  return Ok();
}

Status AdsCheckSnapshot(const Database& db, const Context& ctx, std::string_view workspaceID,
                        int64_t actorID, const WorkspaceAdsConnectionPO* expected) {
  // The snapshot is compared in unified form, so the conversion's defaults apply first: an empty
  // status is compared as "active" and an owner of 0 as the authorising user. A null snapshot goes
  // on as null.
  const std::optional<TobConnectorConnectionPO> unified = ConnectorConnectionFromAds(expected);
  return adsMapped(
      ConnectorCheckSnapshot(db, ctx, workspaceID, actorID, unified ? &*unified : nullptr));
}

}  // namespace zelnor::database
