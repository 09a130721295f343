// The run's terminal as a task-run finalisation compares and writes it.
#pragma once

#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/native/nativeprotocol/finalize_input.h"

namespace zelnor::database {
namespace internal {

// For a run that is already terminal ("completed", "failed" or "canceled"): its status must be the
// input's run status ("...: run status is <stored>, requested <input>"), and each non-empty input
// field must match the stored one, in this order: cursor (not later than the stored one, which
// moves forward only), payload (by JSON value: jsonb re-renders what it stores), error code, error
// message ("...: run terminal cursor differs", "...: run
// terminal payload differs", "...: run error code differs", "...: run error message differs").
// Refusals wrap ErrAgentPlatformFinalizeConflict. A run that is not terminal passes. input is
// trimmed already.
Status checkFinalizeRunTerminal(const AgentPlatformRunPO& run,
                                const FinalizeConversationTaskRunInput& input);

// The run as the finalisation writes it: the input's status, the later of the stored cursor and
// the input's (when given), payload, error code and message, finished and updated at occurredAt.
// On a run that was already terminal an empty payload, error code or message keeps the stored
// value instead of erasing it. A malformed stored cursor is nativeprotocol::ErrInvalid.
Result<AgentPlatformRunPO> finalizedRun(AgentPlatformRunPO run,
                                        const FinalizeConversationTaskRunInput& input,
                                        const Time& occurredAt);

}  // namespace internal
}  // namespace zelnor::database
