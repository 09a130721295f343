// Claiming a generation approval before its node's generation starts: the claim checks that the
// approval still holds for the task as it stands and stamps it consumed. A member claim names the
// approval's batch; an authorisation claim names the task's current agent run and takes the best
// approval of (task, node, settings hash), batch member or session approval alike. A repeated claim
// returns the row as it stands and writes nothing, so a node run may retry its claim.
//
// A batch lets its approved members be claimed when it is "approved" and the task is "running" or
// "waiting_user", or when it is still "pending" or "partially_approved" and the task waits on it
// ("waiting_user" with this batch active): members approved by a "member" decision may start while
// the rest of the batch waits for the user.
//
// Lock order (one transaction each), always the task row first:
//   member claim:        task, the thread's mode row, batch, approval;
//   authorisation claim: task, run, the thread's mode row, approval, then its batch (it learns the
//                        batch from the approval).
// Two node runs claiming one approval queue on the task row; the second finds consumed_at set.
//
// sweep plan: exempt ClaimAgentPlatformGenerationApprovalBatchMember, consumes the one approval its
// batch, task, node and settings hash name (key reads under the task lock), not a queue claim
// sweep plan: exempt ClaimAgentPlatformGenerationAuthorization, consumes an approval of one task,
// node and settings hash (a handful of rows by that key), not a queue claim
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"

namespace zelnor::database {

// Claims the approval of (batch, task, node, settings hash). Ids are trimmed; a blank one is
// ErrAgentPlatformGenerationApprovalNotFound without a statement, as is a missing task, batch or
// approval. A claim that does not hold (the batch rule, an approval not "approved", a cancel
// request, a task whose current run is not the batch's run) is
// ErrAgentPlatformGenerationApprovalNotReady and writes nothing. The first claim sets consumed_at
// (and updated_at) to the normalised `now`; later ones return the row untouched.
Result<AgentPlatformGenerationApprovalPO> ClaimAgentPlatformGenerationApprovalBatchMember(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view batchID,
    std::string_view nodeID, std::string_view specHash, Time now);

// Claims, for the task's current agent run, the best approval of (task, node, settings hash):
// approved rows first, then the oldest created_at, then the smallest approval_id. An approval of a
// batch follows the batch rule; one without a batch must be a session approval ("session") of a
// task that is "running" or "waiting_user". The run is read by run id and task (another task's run
// is not found) and must be the task's current run. Errors and consuming as for the member claim.
Result<AgentPlatformGenerationApprovalPO> ClaimAgentPlatformGenerationAuthorization(
    const Database& db, const Context& ctx, std::string_view taskID,
    std::string_view currentAgentRunID, std::string_view nodeID, std::string_view specHash,
    Time now);

}  // namespace zelnor::database
