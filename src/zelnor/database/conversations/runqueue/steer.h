// Steered queued runs: a claimed row whose input went into the run already under way ends in
// "steered", and its error_code carries the hand-over marker: "unconsumed:" + the runtime session
// that received the input and has not consumed it yet, or "pending_resume:" + the paused parent
// session whose resume delivers the prepared input kept in error_message. Each operation is one
// statement (a steer mark that changes nothing reads the row once more); identifiers are trimmed.
// error_code holds at most 64 characters on PostgreSQL: a longer marker fails with the database's
// error and the row keeps its values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

inline constexpr std::string_view kQueuedRunUnconsumedMarker = "unconsumed:";
inline constexpr std::string_view kQueuedRunPendingResumeMarker = "pending_resume:";

// The row was steered into the run; the marker names the first session id given when it is not
// blank. A row in any status but "started" is marked; a row that a claim has started keeps its run
// and the mark fails with ErrAgentPlatformQueuedRunNotPending (a late steer of an earlier claim of
// the same row); an id that matches no row changes nothing.
Status MarkAgentPlatformQueuedRunSteered(const Database& db, const Context& ctx,
                                         std::string_view queueID, std::string_view runID,
                                         std::string_view taskID,
                                         const std::vector<std::string>& platformSessionID = {});

// The row was steered, its input deferred until the parent session resumes; a "started" row is
// refused as above.
Status MarkAgentPlatformQueuedRunSteeredDeferredToResume(
    const Database& db, const Context& ctx, std::string_view queueID, std::string_view runID,
    std::string_view taskID, std::string_view parentSessionID, std::string_view preparedInput);

// Every deferred steer of the task in queue order (the parent session does not narrow the list);
// empty when the queue table does not exist.
Result<std::vector<AgentPlatformQueuedRunPO>> ListPendingResumeSteeredQueuedRuns(
    const Database& db, const Context& ctx, std::string_view taskID,
    std::string_view parentSessionID);

// A deferred steer was delivered to the child session: its marker becomes "unconsumed:" + child
// (empty without one) and the prepared input is dropped. Only a "steered" row changes.
Status MarkAgentPlatformQueuedRunPendingResumeDelivered(const Database& db, const Context& ctx,
                                                        std::string_view queueID,
                                                        std::string_view childSessionID);

// The session consumed the steered input: clears its "unconsumed:" markers in the thread
// (narrowed to the task when one is given).
Status MarkAgentPlatformQueuedRunSteerConsumed(const Database& db, const Context& ctx,
                                               std::string_view threadID, std::string_view taskID,
                                               std::string_view platformSessionID);
// The same, answering whether a marker was cleared.
Result<bool> ConsumeAgentPlatformSteeredSessionIfPending(const Database& db, const Context& ctx,
                                                         std::string_view threadID,
                                                         std::string_view taskID,
                                                         std::string_view platformSessionID);

}  // namespace zelnor::database
