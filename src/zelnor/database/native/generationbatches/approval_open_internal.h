// The approval batch opening's internal helpers.
#pragma once

#include "zelnor/database/native/generationbatches/approval_open.h"

namespace zelnor::database {

// Trims the input in place and checks it (lengths in code points); nullptr is "input is required".
// The texts, in the order they are checked, all begin "open generation approval batch: ":
// "input is required", a text of the request or a member holding a NUL byte or invalid UTF-8
// (nativeprotocol::ErrInvalid), "invalid identity or member count", "identity exceeds bounds",
// "run_nodes opens one member and forbids group identity", "run_group requires group_id",
// "invalid member", "duplicate node_id".
Status validateGenerationApprovalBatchOpenInput(
    OpenAgentPlatformGenerationApprovalBatchInput* input);

// batch id + ":" + node id + ":" + settings hash: a member that joins a waiting batch.
std::string generationApprovalJoiningMemberID(std::string_view batchID, std::string_view nodeID,
                                              std::string_view specHash);
// "session-generation-approval:" + task id + ":" + node id + ":" + settings hash.
std::string generationApprovalSessionApprovalID(std::string_view taskID, std::string_view nodeID,
                                                std::string_view specHash);

}  // namespace zelnor::database
