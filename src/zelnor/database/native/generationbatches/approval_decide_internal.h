// The approval batch decision's internal helpers.
#pragma once

#include "zelnor/database/native/generationbatches/approval_decide.h"

namespace zelnor::database {

// The request hash of a trimmed input: lower-case hex SHA-256 of the compact JSON
// {"TaskID","BatchID","Scope","AllowScope","ExpectedBatchRevision","Approvals":[{"approval_id",
// "spec_hash"}...]} in that key order, with <, > and & escaped.
Result<std::string> generationApprovalBatchDecisionHash(
    const DecideAgentPlatformGenerationApprovalBatchInput& input);

// Trims the input in place, checks it and returns its request hash. Texts, in the order checked,
// all begin "decide generation approval batch: ": "input is required", a text holding a NUL byte
// or invalid UTF-8 (nativeprotocol::ErrInvalid), "invalid identity",
// "member scope requires one approval and cannot grant session", "invalid approval ref",
// "duplicate approval ref".
Result<std::string> validateGenerationApprovalBatchDecisionInput(
    DecideAgentPlatformGenerationApprovalBatchInput* input);

}  // namespace zelnor::database
