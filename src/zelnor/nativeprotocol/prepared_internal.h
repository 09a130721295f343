// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// prepared.h.
#pragma once

#include "zelnor/nativeprotocol/prepared.h"

namespace zelnor::nativeprotocol {

// NewPreparedRequest's derivation; when snapshot is given it receives the normalised snapshot.
// canonicalSnapshot, when the caller holds the canonical form the snapshot should have (a stored
// request's options): a marshalled snapshot equal to it is not made canonical again.
Result<PreparedRequest> newPreparedRequest(const Scope& scope, std::string_view operationID,
                                           const std::vector<PreparedMember>& members,
                                           std::string_view options, PreparedSnapshot* snapshot,
                                           std::string_view canonicalSnapshot = {});

// newPreparedRequest(scope, decoded.OperationID, decoded.Members, decoded.Options, nullptr,
// canonicalSnapshot) for a snapshot decoded from canonicalSnapshot, canonical text whose object has
// exactly the members "members", "operation_id", "options" and "version" in this order: the same
// request, refs and errors, without making the options canonical again or marshalling them. The
// snapshot's canonical text is the canonical text of the snapshot without its options with the
// options in their place, and the options stand in canonicalSnapshot in their canonical form.
// When the request's options are canonicalSnapshot, its bytes are moved into them (and
// *canonicalSnapshot is left empty).
Result<PreparedRequest> newPreparedRequestOfCanonical(const Scope& scope,
                                                      const PreparedSnapshot& decoded,
                                                      std::string* canonicalSnapshot);

// The canonical form of a prepared-request JSON object: non-empty, at most 32 MiB as received and
// no deeper than the runtime JSON depth cap, valid canonical JSON, and an object. ErrInvalid
// otherwise (canonicalisation errors keep their text).
Result<std::string> canonicalPreparedObject(std::string_view what, std::string_view raw);

}  // namespace zelnor::nativeprotocol
