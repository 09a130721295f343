// The checks a task-run finalisation makes of its input before any statement, and the input as
// the finalisation uses it (trimmed, the occurrence time set).
#pragma once

#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/native/nativeprotocol/finalize_input.h"

namespace zelnor::database {
namespace internal {

// The input with its trimmed fields trimmed and a zero OccurredAt set to now (UTC). Plain errors,
// in this order: "finalize agent platform task run: task, run, source event and status are
// required", "...: desired task status must be terminal", "...: payload builders are required"
// (buildersGiven false), "...: missing final output is only allowed for completed tasks",
// "...: invalid final assistant activity boundary" (a negative boundary, or a positive one without
// permission to end without a final answer), "...: run status must be terminal" (a run status
// other than "completed", "failed" or "canceled": a finished run never goes back to running);
// then a malformed stream cursor: "...: " and its nativeprotocol::ErrInvalid.
Result<FinalizeConversationTaskRunInput> checkFinalizeConversationTaskRunInput(
    const FinalizeConversationTaskRunInput& input, bool buildersGiven, const Time& now);

}  // namespace internal
}  // namespace zelnor::database
