// The generation prepare fallback: when the agent's request to prepare a generation for a canvas
// node takes the fallback path instead of a native generation batch, the run keeps a receipt for
// the node in its continuation context (key "generation_prepare_fallback_v1": node id -> receipt,
// at most 32 nodes). The receipt record and its reader (ReadAgentPlatformPrepareFallback) live
// with the batches that honour it (generationbatches/run_context.h).
//
// Lock order of a registration: the run's task, then the run (both FOR UPDATE); the context is
// read and rewritten under the run lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationbatches/run_context.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

// A receipt's node, canvas or tool call id that is not valid UTF-8 or holds a NUL byte: the
// registration refuses it with this error before any statement.
extern const Error ErrAgentPlatformPrepareFallbackInvalidText;

// Records a fallback receipt for the caller's node on the run (only NodeID, CanvasID and
// ToolCallID of the receipt are taken). A missing run or one without task is
// ErrAgentPlatformNativeGenerationNotFound; another project, thread, runtime conversation or user,
// a task not in a state to take a fallback, a barrier, another receipt for the node or a 33rd node
// is ErrAgentPlatformNativeGenerationConflict (plain or wrapped). The same node, canvas and tool
// call again succeeds without writing and keeps the first expiry. A new receipt expires 10 minutes
// after the session's now. A node, canvas or tool call id that is not valid UTF-8 or holds a NUL
// byte: ErrAgentPlatformPrepareFallbackInvalidText, nothing sent.
Status RegisterAgentPlatformPrepareFallback(const Database& db, const Context& ctx,
                                            std::string_view runID, std::string_view projectID,
                                            std::string_view threadID,
                                            std::string_view platformConversationID, int64_t userID,
                                            AgentPlatformPrepareFallback receipt);

// ErrAgentPlatformNativeGenerationConflict unless the task (experience 2, running, its current run
// the run, no cancel request, nothing active) and the run (of the task, its project and thread)
// may take a fallback; then "%w: native batch barrier" for an open or rejected native batch of the
// task and "%w: rejected member barrier" for a rejected member of any of its native batches.
Status ValidateAgentPlatformPrepareFallbackScope(const Database& tx, const Context& ctx,
                                                 const AgentPlatformTaskPO* task,
                                                 const AgentPlatformRunPO* run);

}  // namespace zelnor::database
