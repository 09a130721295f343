// Authorisation attempts: the durable record of one request to connect a provider account, or to
// re-authorise a connection, while the provider's flow runs. The host begins an attempt, saves the
// flow's progress on it (a state, the provider's authorisation id, a setup reference, a redirect
// URL), claims it for attaching with a fingerprint and attaches it (attach.h).
//
// An attempt is kept once per request key (workspace_id, user_id, request_id, namespace); every
// operation replays on that key. The slot of an attempt is the live connection of its workspace,
// provider key and scope (and user, for personal attempts) as connectorEffectiveSlot finds it; an
// attempt records the slot's id and version when it begins (target) and is only continued while
// the slot is still that one. An attempt whose result_id is set is completed: every later change
// replays it while the connection it produced is still the live result of the same authorisation.
//
// Lock order of begin and of every change (one transaction each): the caller's users row FOR SHARE,
// the attempt row FOR UPDATE, the slot's connection row FOR UPDATE (in a workspace with a legacy
// id every live row of the slot under either id, in ascending id), then the users rows of the
// access check FOR SHARE (and the members' rows of a grant, ascending). Begin takes the attempt row
// before the slot as the changes do, so a begin replaying an attempt and a change of that attempt
// queue on the attempt row instead of deadlocking. Errors of begin and of changes pass
// connectorMapError.
//
// The store treats authorisation ids, setup references, URLs and fingerprints as opaque strings: it
// compares them and never puts them into an error or a log line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

inline constexpr std::string_view kConnectorNamespaceConnector = "connector";
inline constexpr std::string_view kConnectorNamespaceAds = "ads";
inline constexpr std::string_view kConnectorAttemptStart = "start";
inline constexpr std::string_view kConnectorAttemptResolve = "resolve";
inline constexpr std::string_view kConnectorAttemptPending = "pending";
inline constexpr std::string_view kConnectorAttemptStarting = "starting";
inline constexpr std::string_view kConnectorAttemptActive = "active";
inline constexpr std::string_view kConnectorAttemptFailed = "failed";
inline constexpr std::string_view kConnectorAttemptAttached = "attached";

// The states of an attempt still under way, in this order.
inline constexpr std::array<std::string_view, 3> connectorOpenAttempts = {
    kConnectorAttemptStarting, kConnectorAttemptPending, kConnectorAttemptActive};

// Begins an attempt, or returns the one already begun under the proposed request key when it has
// the same description (and intent) and still aims at the current slot. The proposal is checked
// before any statement (ErrConnectorInvalid): request id not blank and at most 128 bytes, provider
// key 1 to 128 bytes, plugin id, source and provider plugin id not empty, kind "start" or
// "resolve", scope "user" or "workspace" ("" is "user"), namespace "connector" or "ads" ("" is
// "connector"), and no text with a NUL byte or invalid UTF-8. A new attempt gets a new id, state
// "pending" ("starting" in "ads") and the slot as its target; the context's metadata intent, when
// it carries one, is frozen into it.
Result<TobConnectorAttemptPO> ConnectorBeginAttempt(const Database& db, const Context& ctx,
                                                    TobConnectorAttemptPO proposed);

// The attempt under the request key in namespace "connector" / in ns, read without a transaction,
// when it is the caller's and still current (a completed one while its connection is). A blank
// request id is ErrConnectorNotFound without a statement.
Result<TobConnectorAttemptPO> ConnectorGetAttempt(const Database& db, const Context& ctx,
                                                  std::string_view workspaceID, int64_t userID,
                                                  std::string_view requestID);
Result<TobConnectorAttemptPO> ConnectorGetAttemptInNamespace(const Database& db, const Context& ctx,
                                                             std::string_view workspaceID,
                                                             int64_t userID,
                                                             std::string_view requestID,
                                                             std::string_view ns);

// A change of a locked attempt row, in memory; the frame writes the row afterwards. slot is the
// attempt's slot row (locked), or null.
using ConnectorAttemptChange =
    std::function<Status(const orm::Session& tx, const ConnectorActorRecord& actor,
                         TobConnectorAttemptPO& row, const TobConnectorConnectionPO* slot)>;

// Saves the flow's state. "active" and "failed" are final (a save may only repeat them); an
// authorisation id and a setup reference, once stored, take no other value; empty arguments keep
// the stored values; the redirect URL may be replaced. An empty state, or an argument with a NUL
// byte or invalid UTF-8, is ErrConnectorInvalid before any statement.
Result<TobConnectorAttemptPO> ConnectorSaveAttemptState(const Database& db, const Context& ctx,
                                                        const TobConnectorAttemptPO* expected,
                                                        std::string_view state,
                                                        std::string_view authorizationID,
                                                        std::string_view setupReference,
                                                        std::string_view redirectURL);

// Claims the attempt for attaching with the fingerprint (written once; another one is
// ErrConnectorConflict, an empty one ErrConnectorInvalid). A workspace attempt's grant is checked
// and not stored. Neither checks nor changes the state.
Result<TobConnectorAttemptPO> ConnectorClaimAttach(const Database& db, const Context& ctx,
                                                   const TobConnectorAttemptPO* expected,
                                                   std::string_view fingerprint,
                                                   std::string_view grantMode,
                                                   const std::vector<int64_t>& members);

}  // namespace zelnor::database
