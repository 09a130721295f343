// The adagent family's internal helpers.
#pragma once

#include "zelnor/database/conversations/adagent/retry_heads.h"

namespace zelnor::database {

// The receipt of the user retry named by credential: its "succeeded" receipt command, whose
// operation must decode, be the user's and name the credential, the binding's task and run.
// nativeprotocol::ErrConflict for a blank credential, another user or a mismatch; the read error
// (not found included) unchanged.
Result<NativeProtocolRetryReceipt> adGenerationRetryOperationReceipt(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, int64_t userID,
    std::string_view credential);

// The one head of the binding's lane whose receipt names the credential, locked FOR UPDATE (at
// most two read), checked against the receipt: scope, user, a cancel id, credential, task, run,
// the member reference and the view. nativeprotocol::ErrConflict unless exactly one head matches
// all; the read error unchanged. The lock lasts until the caller's transaction ends.
Status adGenerationRetryHeadAuthorizes(const Context& ctx, const orm::Session& tx,
                                       const nativeprotocol::NativeProtocolBinding& binding,
                                       int64_t userID, std::string_view credential,
                                       const NativeProtocolRetryReceipt& receipt);

}  // namespace zelnor::database
