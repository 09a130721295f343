/*
 * Translates between advertising records and unified connector records, turns connector refusals
 * into advertising ones, and decides whether a user may act on advertising in a workspace. The
 * facade converts a record on the way in, calls the connector operation, and converts the result
 * or the error on the way out. adsActor narrows step by step: arguments, deletion fence, request
 * scope, admission and role, and last the stored users row, which must agree with the admission.
 * AdsRequireActor is the same check without a row lock.
 */
#include "zelnor/database/workspace/connectors/ads.h"

#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/actor_internal.h"
#include "zelnor/database/workspace/connectors/ads_internal.h"
#include "zelnor/database/workspace/connectors/attempts.h"
#include "zelnor/database/workspace/connectors/records_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Each matched refusal is replaced by the bare advertising sentinel, so text wrapped around the
// connector error is dropped. An error that matches none, such as a database failure, goes through
// unchanged, and nil stays nil.
Error adsConnectorError(const Error& err) {
  if (err.IsNil()) return err;
  if (err.Is(ErrConnectorInvalid)) return ErrAdsInvalid;
  if (err.Is(ErrConnectorForbidden)) return ErrAdsForbidden;
  if (err.Is(ErrConnectorNotFound)) return ErrAdsNotFound;
  if (err.Is(ErrConnectorConflict)) return ErrAdsConflict;
  if (err.Is(ErrConnectorIdentity)) return ErrAdsIdentity;
  return err;
}

std::optional<TobConnectorConnectionPO> ConnectorConnectionFromAds(
    const WorkspaceAdsConnectionPO* c) {
  if (c == nullptr) return std::nullopt;
  TobConnectorConnectionPO out;
  out.ID = c->ID;
  out.WorkspaceID = c->WorkspaceID;
  // With OwnerUserID 0 and AuthorizedByUserID 7, both UserID and OwnerUserID become 7.
  // AuthorizedByUserID itself is copied as it is.
  out.UserID = c->OwnerUserID != 0 ? c->OwnerUserID : c->AuthorizedByUserID;
  out.OwnerUserID = out.UserID;
  out.ScopeType = std::string(kConnectorScopeWorkspace);
  out.AuthorizedByUserID = c->AuthorizedByUserID;
  out.GrantMode = c->GrantMode;
  out.MemberUserIDs = c->MemberUserIDs;
  out.DisplayName = c->DisplayName;
  out.OstrandeWorkspaceID = c->OstrandeWorkspaceID;
  out.ProviderKey = c->Platform;
  out.PluginID = c->PluginID;
  out.Source = c->Source;
  out.ProviderPluginID = c->ProviderPluginID;
  out.AuthorizationID = c->AuthorizationID;
  out.GlobalUID = c->GlobalUID;
  out.AccountLabel = c->AccountLabel;
  // Deleted is tested first because it outranks the rule for an empty status: a deleted row with
  // no status gets "active" below but stays disabled. A live row with no status and Enabled false
  // comes out enabled.
  if (c->Deleted) {
    out.Enabled = false;
  } else {
    out.Enabled = c->Status.empty() ? true : c->Enabled;
  }
  out.Status = c->Status.empty() ? "active" : c->Status;
  out.Version = c->Version;
  out.RemovedAt = c->RemovedAt;
  // The way back derives Deleted from RemovedAt alone, so a deleted row without a removal time
  // would return as a live one if none were filled in here.
  if (c->Deleted && !out.RemovedAt.has_value()) out.RemovedAt = c->UpdatedAt;
  out.CreatedAt = c->CreatedAt;
  out.UpdatedAt = c->UpdatedAt;
  return out;
}

// Going to the unified record and back isn't an identity: an empty status returns as "active", and
// an owner of 0 returns as the authorising user.
std::optional<WorkspaceAdsConnectionPO> AdsConnectionFromConnector(
    const TobConnectorConnectionPO* c) {
  if (c == nullptr) return std::nullopt;
  WorkspaceAdsConnectionPO out;
  out.ID = c->ID;
  out.WorkspaceID = c->WorkspaceID;
  out.Platform = c->ProviderKey;
  out.PluginID = c->PluginID;
  out.Source = c->Source;
  out.ProviderPluginID = c->ProviderPluginID;
  out.AuthorizationID = c->AuthorizationID;
  out.AuthorizedByUserID = c->EffectiveAuthorizedByUserID();
  out.GlobalUID = c->GlobalUID;
  out.OstrandeWorkspaceID = c->OstrandeWorkspaceID;
  out.GrantMode = c->GrantMode;
  out.MemberUserIDs = c->MemberUserIDs;
  out.AccountLabel = c->AccountLabel;
  out.OwnerUserID = c->EffectiveOwnerUserID();
  out.DisplayName = c->DisplayName;
  out.Enabled = c->Enabled;
  out.Status = c->Status;
  out.RemovedAt = c->RemovedAt;
  out.Version = c->Version;
  // Only the removal time counts. A connection that is merely disabled isn't reported as deleted.
  out.Deleted = c->RemovedAt.has_value();
  out.CreatedAt = c->CreatedAt;
  out.UpdatedAt = c->UpdatedAt;
  return out;
}

namespace {

// The fields an advertising attempt and a unified attempt share by name, copied from one to the
// other.
template <class From, class To>
void copySharedAttemptFields(const From& a, To& out) {
  // Assigned by name in both directions, so a field that either record lacks fails to compile. A
  // field added to both records has to be added here too, or it is lost without any sign.
  out.ID = a.ID;
  out.WorkspaceID = a.WorkspaceID;
  out.RequestID = a.RequestID;
  out.PluginID = a.PluginID;
  out.Source = a.Source;
  out.ProviderPluginID = a.ProviderPluginID;
  out.GlobalUID = a.GlobalUID;
  out.OstrandeWorkspaceID = a.OstrandeWorkspaceID;
  out.Kind = a.Kind;
  out.State = a.State;
  out.TargetID = a.TargetID;
  out.TargetVersion = a.TargetVersion;
  out.AuthorizationID = a.AuthorizationID;
  out.SetupReference = a.SetupReference;
  out.RedirectURL = a.RedirectURL;
  out.ReturnURL = a.ReturnURL;
  out.AttachFingerprint = a.AttachFingerprint;
  out.ResultID = a.ResultID;
  out.CreatedAt = a.CreatedAt;
  out.UpdatedAt = a.UpdatedAt;
}

}  // namespace

std::optional<TobConnectorAttemptPO> ConnectorAttemptFromAds(const WorkspaceAdsAttemptPO* a) {
  if (a == nullptr) return std::nullopt;
  TobConnectorAttemptPO out;
  copySharedAttemptFields(*a, out);
  out.UserID = a->ActorID;
  out.ProviderKey = a->Platform;
  out.ScopeType = std::string(kConnectorScopeWorkspace);
  // The facade looks attempts up in this namespace, so an attempt stored under another one would
  // not be found by AdsGetAttempt.
  out.Namespace = std::string(kConnectorNamespaceAds);
  return out;
}

std::optional<WorkspaceAdsAttemptPO> AdsAttemptFromConnector(const TobConnectorAttemptPO* a) {
  if (a == nullptr) return std::nullopt;
  WorkspaceAdsAttemptPO out;
  copySharedAttemptFields(*a, out);
  out.ActorID = a->UserID;
  out.Platform = a->ProviderKey;
  return out;
}

// AdminRead isn't carried over; the advertising actor takes the workspace, the user and the
// Manager flag.
std::optional<AdsActor> adsActorFromConnector(const ConnectorActorRecord* actor) {
  if (actor == nullptr) return std::nullopt;
  return AdsActor{actor->Workspace, actor->User, actor->Manager};
}

Result<AdsActor> adsActor(const Database& db, const Context& ctx, std::string_view workspaceID,
                          int64_t actorID, bool manage, bool lock) {
  namespace wo = workspaceownership;
  // The id is trimmed for this test only. Later steps compare and store it exactly as it was
  // given.
  if (TrimSpace(workspaceID).empty() || actorID <= 0) return Fail(ErrAdsInvalid);
  if (Status st = CheckAccountDeletion(db, ctx, actorID, "", "", workspaceID); !st) {
    // Only a deletion in progress is a refusal. A failed check keeps its own error, so a database
    // fault isn't reported to the caller as a lack of rights.
    if (st.error().Is(ErrAccountDeleting)) return Fail(ErrAdsForbidden);
    return Fail(st.error());
  }
  std::string publicID(workspaceID);
  const wo::RequestScopeLookup found = wo::RequestScopeFromContext(ctx);
  if (found.Usable) {
    const wo::RequestScope& scope = found.Scope;
    // A request acts only as its own user.
    if (scope.UserID != actorID) return Fail(ErrAdsForbidden);
    // For a scope of P selected through the legacy id L, the caller may say "P" or "L"; "Q" is
    // refused, and so is "L" when the selection's namespace isn't the legacy one.
    if (scope.WorkspaceID != workspaceID &&
        !(scope.Source.Namespace == wo::kNamespaceLegacy && scope.Source.ID == workspaceID)) {
      return Fail(ErrAdsForbidden);
    }
    // From here on the public id decides, even if the caller named L, because admissions are kept
    // under it.
    publicID = scope.WorkspaceID;
  }
  // With a request, only the request's own admission admits; the map of other users' admissions
  // serves callers without one.
  const wo::AdmissionLookup admission = found.Usable
                                            ? wo::AdmissionFromContext(ctx, actorID, publicID)
                                            : workspaceActorAdmission(ctx, actorID, publicID);
  // An empty GlobalUID is refused here, before the users row is read. Otherwise a stored user
  // whose GlobalUID is empty too would pass the comparison further down.
  if (!admission.Admits || admission.Admission.GlobalUID.empty() ||
      !connectorWorkspaceRole(admission.Admission.Role)) {
    return Fail(ErrAdsForbidden);
  }
  const bool manager = admission.Admission.Role == "owner" || admission.Admission.Role == "admin";
  if (manage && !manager) return Fail(ErrAdsForbidden);

  auto query = db.DB.Model<UserPO>().Where("id = ?", actorID).Limit(1);
  // Inside a transaction the shared lock keeps the users row from being changed or deleted until
  // the commit, so what is checked here still holds when the caller writes.
  if (lock) query.ForShare();
  UserPO user;
  if (Status st = query.Take(ctx, &user); !st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return Fail(ErrAdsForbidden);
    return Fail(st.error());
  }
  // The admission speaks for the user only if the stored row has the same GlobalUID; a matching id
  // isn't enough. A deleted or risk-blocked user is refused whatever role was admitted.
  if (user.GlobalUID != admission.Admission.GlobalUID || user.DeleteAt.has_value() ||
      connectorRiskBlocked(user)) {
    return Fail(ErrAdsForbidden);
  }
  AdsActor actor;
  // WorkspaceID keeps the name the caller used and OstrandeWorkspaceID the public one: L and P for
  // a legacy selection, the same id twice without a request.
  actor.Workspace.WorkspaceID = std::string(workspaceID);
  actor.Workspace.OstrandeWorkspaceID = publicID;
  actor.User = std::move(user);
  actor.Manager = manager;
  return actor;
}

Result<AdsActor> AdsRequireActor(const Database& db, const Context& ctx,
                                 std::string_view workspaceID, int64_t actorID, bool manage) {
  Result<AdsActor> actor = adsActor(db, ctx, workspaceID, actorID, manage, false);
  if (!actor) return Fail(actor.error());
  return std::move(*actor);
}

}  // namespace zelnor::database
