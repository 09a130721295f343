// Sealing a task's running narration before the task pauses for an approval: the reasoning and
// assistant-text activities still "running" end as "succeeded" and the assistant messages they fill
// are completed. Approval batches, native generation approvals and the native protocol's pause all
// call it inside their own transaction, after the task lock.
#pragma once

#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

// What a sealing changed, in memory only: the caller saves both lists.
struct AgentPlatformNarrationSeal {
  std::vector<AgentPlatformActivityPO> Activities;  // in activity_seq order
  std::vector<AgentPlatformMessagePO> Messages;     // the completed assistant messages
};

// Locks (FOR UPDATE, by activity_seq) the task's running "reasoning" and "assistant_text"
// activities and turns each into "succeeded" with revision + 1 and ended_at, content_sealed_at
// (when unset) and updated_at = now. Each assistant text's message (by the task's thread, the
// activity's message id and run, FOR UPDATE) gets the activity's content, its canonical AG-UI form,
// status "completed" and updated_at = now. Nothing is written. Errors: "open generation approval
// batch: running assistant text has no canonical message" for a blank message id, "open generation
// approval batch: canonical assistant message missing: %w" when its message cannot be read (not
// found included); other read errors unchanged. A blank task id has no narration (no statement).
Result<AgentPlatformNarrationSeal> CloseAgentPlatformNarrationForGenerationApproval(
    const Database& db, const Context& ctx, AgentPlatformTaskPO task, Time now);

}  // namespace zelnor::database
