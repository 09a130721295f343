// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// scope_continuation.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/scope_continuation.h"

namespace zelnor::database {

// "scope_confirm:" + scopeID.
std::string nativeScopeConfirmationCommandID(std::string_view scopeID);

// The id an operation with these options runs under, and whether its continuation still waits
// for its confirmation (looked up in tx without a lock). Options without a continuation give the
// operation id, not missing. nativeprotocol::ErrConflict for undecodable scope options, an id that
// does not derive or is not the options' target_scope_id, and a stored confirmation of another
// shape, user, scope or continuation.
Result<NativeScopeRegistration> nativeScopeContinuationRegistration(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, std::string_view operationID,
    std::string_view options);

// Records the confirmation of the prepared request's continuation when one of decisions approves
// a member (a plain insert: a concurrent insert of the same command fails on its id). A request
// without a continuation needs an empty confirmedScopeID; with one, confirmedScopeID and the
// request's operation id must be the continued scope id (else nativeprotocol::ErrConflict).
Status saveNativeScopeConfirmation(const Context& ctx, const orm::Session& tx,
                                   const nativeprotocol::NativeProtocolBinding& binding,
                                   std::string_view requestID, std::string_view confirmedScopeID,
                                   const std::vector<nativeprotocol::Decision>& decisions);

}  // namespace zelnor::database
