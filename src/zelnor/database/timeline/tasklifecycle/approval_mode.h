// The generation approval mode that a user chooses with the first message of a new task, kept as
// the thread's approval session mode: the task lifecycle's internal helpers.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {
namespace internal {

// True for the two modes a user may choose, "ask" and "auto" (exactly so: no other case, no
// blanks).
bool validInitialGenerationApprovalMode(std::string_view mode);

// Records the user's mode as the thread's approval session mode, on db bound to the transaction
// that creates the task: the mode must be valid ("create agent platform initial task run: invalid
// approval mode" otherwise, before any statement); the thread's mode row of the task's project and
// thread is locked (owner resolved from the project, the task's user as fallback); a row that
// already holds the mode is left as it is, whatever its client mode id; otherwise the mode is
// upserted with the actor (the mode's ActorUserID when above 0, else the task's user), the client
// mode id, no source batch and the task's created_at as the time. Errors of the mode store are
// returned unchanged.
Status applyInitialGenerationApprovalMode(const Database& db, const Context& ctx,
                                          const AgentPlatformTaskPO& task,
                                          const AgentPlatformInitialApprovalMode& mode);

}  // namespace internal
}  // namespace zelnor::database
