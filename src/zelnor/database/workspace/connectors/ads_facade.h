// The advertising connections facade: the host's advertising features connect an advertising
// platform to a workspace, list, share, remove and use those connections through these
// operations. Each works on the unified connector store with scope "workspace" (attempts in
// namespace "ads"), resolves its actor through the connector store (actor.h), takes and returns the
// advertising records (records.h) and reports every connector refusal as the advertising sentinel
// of the same meaning (adsConnectorError); database errors pass unchanged. Locks and transactions
// are those of the connector operations each one calls.
//
// A re-authorisation in namespace "ads" retires the old connection row and inserts a replacement
// with a new id (attach.h), so a re-authorising attach returns another connection id.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/records.h"

namespace zelnor::database {

// ---- attempts

// Begins (or replays) the proposed attempt as a workspace attempt in namespace "ads"; a new one
// starts in state "starting". The context's metadata intent is frozen into it.
Result<WorkspaceAdsAttemptPO> AdsBeginAttempt(const Database& db, const Context& ctx,
                                              const WorkspaceAdsAttemptPO& proposed);
// The actor's attempt under the request id in namespace "ads".
Result<WorkspaceAdsAttemptPO> AdsGetAttempt(const Database& db, const Context& ctx,
                                            std::string_view workspaceID, int64_t actorID,
                                            std::string_view requestID);
// The newest ("updated_at DESC") open start attempt of the actor for the platform with a redirect
// URL, touched at or after earliest (a NULL result id or redirect URL counts as the empty text);
// none is ErrAdsNotFound, an intent in the context other than
// the attempt's ErrAdsConflict. Returned as AdsGetAttempt returns it.
Result<WorkspaceAdsAttemptPO> AdsReusablePendingAttempt(const Database& db, const Context& ctx,
                                                        std::string_view workspaceID,
                                                        int64_t actorID, std::string_view platform,
                                                        Time earliest);
// Saves the provider flow's state on the expected attempt (absent: ErrAdsInvalid).
Result<WorkspaceAdsAttemptPO> AdsSaveAttemptState(const Database& db, const Context& ctx,
                                                  const WorkspaceAdsAttemptPO* expected,
                                                  std::string_view state,
                                                  std::string_view authorizationID,
                                                  std::string_view setupReference,
                                                  std::string_view redirectURL);
// Ok when the context carries no intent or the stored attempt's frozen one; absent: ErrAdsInvalid.
Status AdsCheckMetadataIntent(const Database& db, const Context& ctx,
                              const WorkspaceAdsAttemptPO* attempt);
// Claims the stored attempt (read by the expected attempt's key) with the fingerprint; a stored
// fingerprint other than the given one is ErrAdsConflict.
Result<WorkspaceAdsAttemptPO> AdsClaimAttach(const Database& db, const Context& ctx,
                                             const WorkspaceAdsAttemptPO* expected,
                                             std::string_view fingerprint,
                                             std::string_view grantMode,
                                             const std::vector<int64_t>& members);
// Claims the stored attempt when it has no fingerprint yet, then attaches it (an empty display
// name; a frozen intent takes the place of name, grant and members) and returns the connection.
Result<WorkspaceAdsConnectionPO> AdsAttach(const Database& db, const Context& ctx,
                                           const WorkspaceAdsAttemptPO* expected,
                                           std::string_view fingerprint, std::string_view grantMode,
                                           const std::vector<int64_t>& members,
                                           std::string_view accountLabel);

// ---- connections

// The actor's access to one workspace connection: with manage CanManage must hold; without it the
// connection must grant the actor (its effective owner, "whole_workspace", or a listed member,
// else ErrAdsForbidden) and CanUse must hold (else ErrAdsIdentity). A personal connection is
// ErrAdsNotFound. Authorizer is present only when Owner is.
Result<AdsAccess> AdsAccessConnection(const Database& db, const Context& ctx,
                                      std::string_view workspaceID, int64_t actorID,
                                      std::string_view connectionID, bool manage);
// The workspace connections that grant the actor, in the listing's order; [] when none.
Result<std::vector<WorkspaceAdsConnectionPO>> AdsListConnections(const Database& db,
                                                                 const Context& ctx,
                                                                 std::string_view workspaceID,
                                                                 int64_t actorID);
// Changes the sharing of a workspace connection: only its effective owner, at its version;
// widening "specific_members" to the whole workspace needs a metadata intent in the context whose
// mode is the whole workspace ("whole_workspace" or empty), else ErrAdsConflict. The
// display name is kept.
Result<WorkspaceAdsConnectionPO> AdsUpdateConnection(const Database& db, const Context& ctx,
                                                     std::string_view workspaceID, int64_t actorID,
                                                     std::string_view connectionID, int64_t version,
                                                     std::string_view grantMode,
                                                     const std::vector<int64_t>& members);
// Removes a workspace connection the actor manages.
Status AdsDeleteConnection(const Database& db, const Context& ctx, std::string_view workspaceID,
                           int64_t actorID, std::string_view connectionID);
// Ok when the connection the caller saw is unchanged and usable by the actor.
Status AdsCheckSnapshot(const Database& db, const Context& ctx, std::string_view workspaceID,
                        int64_t actorID, const WorkspaceAdsConnectionPO* expected);

}  // namespace zelnor::database
