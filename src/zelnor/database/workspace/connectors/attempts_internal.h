// The internal helpers of attempts.h: shared by the family's own sources and tests only.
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
#include "zelnor/database/workspace/connectors/attempts.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The namespace as stored: "" is "connector".
std::string_view connectorNamespace(std::string_view ns);

// Whether the attempt still aims at the slot: the slot's id and version when there is one, no
// target (empty id, version 0) when there is none.
bool connectorAttemptTargetCurrent(const TobConnectorAttemptPO& attempt,
                                   const TobConnectorConnectionPO* slot);
// Whether the two attempts describe the same authorisation: provider key, plugin id, source,
// provider plugin id, kind, global uid and public workspace id equal, scopes and namespaces equal
// through their defaults. Request key, state and everything else take no part.
bool connectorAttemptMatches(const TobConnectorAttemptPO& a, const TobConnectorAttemptPO& b);

// The attempt under the request key (FOR UPDATE with lock); ErrConnectorNotFound when none.
Result<TobConnectorAttemptPO> connectorNamespacedAttempt(const Database& db, const Context& ctx,
                                                         std::string_view workspaceID,
                                                         int64_t userID, std::string_view requestID,
                                                         std::string_view ns, bool lock);

// Ok while the completed attempt's connection (result_id, read for the actor through the legacy
// alias, FOR UPDATE) is live, enabled, "active", of the attempt's authorisation id and global uid
// (else ErrConnectorConflict) and usable by the actor (else ErrConnectorForbidden).
Status connectorReplayCurrent(const Database& db, const Context& ctx,
                              const ConnectorActorRecord& actor,
                              const TobConnectorAttemptPO& attempt);

// The frame of every change of an attempt (one transaction): actor, attempt row by the expected
// request key, same id and description, the fingerprint of a completed row, the context's intent,
// the slot; a completed row is replayed and returned unchanged without calling change; otherwise
// the target must be current and the attempt the actor's, change runs and the whole row is written
// back. No expected attempt is ErrConnectorInvalid.
Result<TobConnectorAttemptPO> connectorMutateAttempt(const Database& db, const Context& ctx,
                                                     const TobConnectorAttemptPO* expected,
                                                     const ConnectorAttemptChange& change);

}  // namespace zelnor::database
