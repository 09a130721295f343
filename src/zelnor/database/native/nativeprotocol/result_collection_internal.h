// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// result_collection.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/result_collection.h"

namespace zelnor::database {

// "native-results-" + SHA-256 hex of the collection's compact JSON (binding, then session).
Result<std::string> nativeProtocolResultCollectionID(const NativeProtocolResultCollection& c);

// Whether a plain call ("call") of the pending calls still has no feedback, read from store under
// the binding's fact scope. Approval calls are skipped; errors other than not-found are returned.
Result<bool> nativeProtocolResultsPending(const Context& ctx, const nativeprotocol::Store& store,
                                          const nativeprotocol::NativeProtocolBinding& binding,
                                          const nativeprotocol::Session& session,
                                          const std::vector<nativeprotocol::PendingCall>& calls);

// Creates the session's collection in the open transaction tx when results are pending (ON
// CONFLICT DO NOTHING, read back and compared; a finished one is not reopened).
Status ensureNativeProtocolResultCollection(const Context& ctx, const orm::Session& tx,
                                            const nativeprotocol::NativeProtocolBinding& binding,
                                            const nativeprotocol::Session& session,
                                            const std::vector<nativeprotocol::PendingCall>& calls);

}  // namespace zelnor::database
