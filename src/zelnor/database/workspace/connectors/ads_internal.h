// The internal helpers of ads.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/ads.h"
#include "zelnor/database/workspace/connectors/records.h"

namespace zelnor::database {

// A connector refusal as the advertising sentinel of the same meaning, tested in this order: an
// error that is or wraps ErrConnectorInvalid, ErrConnectorForbidden, ErrConnectorNotFound,
// ErrConnectorConflict, ErrConnectorIdentity. Any other error, and no error, is returned unchanged.
Error adsConnectorError(const Error& err);

// Workspace, user and manager flag; the administrative read flag is dropped.
std::optional<AdsActor> adsActorFromConnector(const ConnectorActorRecord* actor);

// The advertising actor on the handle (bound to the caller's transaction or not):
//   1. a blank workspace id or actorID <= 0: ErrAdsInvalid, no statement;
//   2. the account-deletion check of the actor and the workspace (fenced: ErrAdsForbidden);
//   3. a request scope whose user is not actorID, or of another workspace that is not the legacy
//      selection of workspaceID, is ErrAdsForbidden; the public id is the scope's, or workspaceID
//      without a scope;
//   4. the actor's admission to the public id (with a request scope the request's own only, else
//      the admissions map) with a
//      global uid and a counted role; the actor manages with "owner" or "admin";
//   5. with manage, a non-manager is ErrAdsForbidden;
//   6. the users row (FOR SHARE with lock): missing, another global uid, deleted or risk-blocked is
//      ErrAdsForbidden.
// Database errors and account-deletion errors other than ErrAccountDeleting pass unchanged.
Result<AdsActor> adsActor(const Database& db, const Context& ctx, std::string_view workspaceID,
                          int64_t actorID, bool manage, bool lock);

}  // namespace zelnor::database
