// Generation approvals of the workflow path: an approval row authorises one node generation, as a
// member of an approval batch the user decides on or at once when the thread's mode is "auto".
// These are the functions the batch operations share: time normalisation, spec comparison, the
// member lock, the batch's display payload and the lookup of an approval by node and spec.
//
// Lock order of the batch operations: the task, its run, the thread's mode row (session_mode.h),
// approved authorisation rows, the approval batch, its approval rows in batch order
// (LockGenerationApprovalBatchMembers), then the batch's activity.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"

namespace zelnor::database {

// The time an approval operation writes: the zero time becomes the current time; the result is in
// UTC and truncated to whole microseconds.
Time NormalizeAgentPlatformGenerationApprovalTime(Time t);

// Whether two generation specs are the same: identical bytes, or both decode as JSON and are equal
// as values (key order and white space aside; numbers by exact decimal value, so 1 equals 1.0 but
// 9007199254740993 differs from 9007199254740992; a key holding null differs from a missing key).
// Input that does not decode equals only identical bytes.
bool EqualAgentPlatformGenerationApprovalSpecJSON(std::string_view left, std::string_view right);

// The approval rows of a batch, FOR UPDATE, by batch_order_index and then approval_id (possibly
// none).
Result<std::vector<AgentPlatformGenerationApprovalPO>> LockGenerationApprovalBatchMembers(
    const Database& db, const Context& ctx, std::string_view batchID);

// The display payload of an approval batch, stored on its activity: the compact JSON of
// {"approval": batch object} with the keys of every object sorted, times in RFC 3339 with
// fractional seconds, and each spec number written with its literal text. Errors: "build
// generation approval batch display: invalid batch" (no batch or activity id, member count not the
// batch's or outside 1..32), "build generation approval batch display: invalid member" (a member of
// another batch, a position skipped, an activity id, a spec that is not JSON).
Result<std::string> BuildGenerationApprovalBatchDisplayJSON(
    AgentPlatformGenerationApprovalBatchPO batch,
    const std::vector<AgentPlatformGenerationApprovalPO>& members);

// The first approved approval of (task, node, spec hash) by created_at and approval_id, read
// without a lock; none for a blank id or no row.
Result<std::optional<AgentPlatformGenerationApprovalPO>>
GetAgentPlatformGenerationApprovalByNodeSpec(const Database& db, const Context& ctx,
                                             std::string_view taskID, std::string_view nodeID,
                                             std::string_view specHash);

}  // namespace zelnor::database
