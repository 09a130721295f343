// Shortcut runs of the ad agent: agent platform runs that the host starts for the ad agent and
// recognises by a range of run ids. The host scans the active ones, adds resource messages to a
// shortcut run's conversation while its task still runs that run, and completes a run under the
// row locks of its task and then its run, holding shared locks on the result's resource version
// and message.
//
//   Status st = WithAdShortcutTaskRunLock(db, ctx, taskID, runID,
//       [&](const Database& tx, const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run) {
//         Result<AdShortcutResult> result = LockAdShortcutResult(tx, ctx, ...);
//         ...
//       });
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/workspace/resources/records.h"

namespace zelnor::database {

// The caller's completion of a shortcut run, on the handle bound to the locking transaction.
using AdShortcutTaskRunApply = std::function<Status(
    const Database& tx, const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run)>;

// The result of a shortcut run, held under shared row locks until the transaction ends.
struct AdShortcutResult {
  ResourceVersionV2Descriptor Version;
  AgentPlatformMessagePO Message;
};

// The "running" and "canceling" runs whose ids lie in [lowerRunID, upperRunID), after afterRunID
// when one is given, in run id order, at most limit rows. Paging: the last returned run id as
// afterRunID. A limit of 0 or less, negative ones included (never "no limit"), and a blank upper
// bound answer no runs (nothing sent).
Result<std::vector<AgentPlatformRunPO>> ListActiveAdShortcutRuns(
    const Database& db, const Context& ctx, std::string_view lowerRunID,
    std::string_view upperRunID, std::string_view afterRunID, int limit);

// Inserts the message (nothing on a key conflict) while its task (locked FOR UPDATE) runs, has no
// cancel request, has the message's run as root and current run and the message's conversation,
// project and thread; otherwise writes nothing. True when a row was inserted. A blank task id is
// refused unsent (CheckCallerID); a missing task is the ORM's not-found error.
Result<bool> InsertAdShortcutResourceMessage(const Database& db, const Context& ctx,
                                             std::string_view taskID,
                                             const AgentPlatformMessagePO& message);

// Locks the task, then its run (FOR UPDATE), and calls apply with the handle bound to the
// transaction; apply's error rolls everything back. A missing task, or a run that is missing or of
// another task, is ErrAgentPlatformFinalizeConflict (blank ids too, unsent).
Status WithAdShortcutTaskRunLock(const Database& db, const Context& ctx, std::string_view taskID,
                                 std::string_view runID, const AdShortcutTaskRunApply& apply);

// The result's resource version (resource_versions_v2) and message, each read with a shared row
// lock (FOR SHARE) on db's session: pass the handle apply received. A missing row (or a blank id,
// unsent) is ErrAgentPlatformFinalizeConflict.
Result<AdShortcutResult> LockAdShortcutResult(const Database& db, const Context& ctx,
                                              std::string_view projectID, std::string_view threadID,
                                              std::string_view resourceID,
                                              std::string_view versionID,
                                              std::string_view messageID);

}  // namespace zelnor::database
