// Reads of stored prepared requests through the fact store: the re-verifying read of one request,
// the walk over every prepared request of a fact scope in pages of 32, the target-scope check of a
// new request against them, and the check that a chat-retry member re-runs its source faithfully.
// Reads only, without locks of their own: callers that need a stable view run them inside their
// transaction (the store built on it).
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/scope.h"
#include "zelnor/nativeprotocol/store.h"

namespace zelnor::nativeprotocol {

inline constexpr int64_t kPreparedRequestPage = 32;

struct PreparedRead {
  PreparedSnapshot Snapshot;
  std::vector<MemberRef> Refs;  // Refs[i] belongs to Snapshot.Members[i]
};

// Reads the prepared request requestID of the scope and derives it again, from the decoded snapshot
// and from the stored members and options alone; all three ids must be requestID. ErrInvalid for
// an invalid scope, a padded id, or options that are not a prepared snapshot (unknown keys anywhere
// refused, version 1); ErrConflict when an id does not derive; the read error (not found included)
// and derivation errors unchanged.
Result<PreparedRead> ReadPreparedMembers(const Store& store, const Context& ctx, const Scope& scope,
                                         std::string_view requestID);

using PreparedRequestVisitor = std::function<Status(const Request&, const PreparedSnapshot&)>;
using PreparedMemberVisitor =
    std::function<Status(const Request&, const PreparedSnapshot&, const std::vector<MemberRef>&)>;

// Visits every stored prepared request of the scope in ascending order of its id, each re-verified
// from its page's row as ReadPreparedMembers verifies the row it reads (no read of its own; the
// row's payload is parsed once, and options stored in canonical form already are decoded from that
// parse, the target-scope check reading them there too). Rows
// are read 32 at a time ("scope_key = ? AND key > ?" ordered by key); a page of fewer than 32 rows
// ends the walk. ErrInvalid for an invalid scope or no visitor;
// ErrConflict for a row whose payload is not the request of its key; every other error (the
// query's, the verification's, the visitor's) unchanged and ends the walk.
Status VisitPreparedMembers(const Store& store, const Context& ctx, const Scope& scope,
                            const PreparedMemberVisitor& visit);
Status VisitPreparedRequests(const Store& store, const Context& ctx, const Scope& scope,
                             const PreparedRequestVisitor& visit);

// Whether a new request of operationID with these options may be prepared: re-preparing a target
// scope must repeat it exactly (same operation, same scope), a chat retry or scope retry may not
// reuse a scope id, and a different scope of the same operation and canvas at another graph
// revision may not share a target node. ErrInvalid for a malformed target scope; ErrConflict for a
// clash; other errors unchanged.
Status ValidatePreparedTargetScope(const Store& store, const Context& ctx, const Scope& scope,
                                   std::string_view operationID, std::string_view options);

// Whether member of a chat-retry request (snapshot) re-runs the source its node names: the same
// source ref, the operation id derived from the source, and a source request of the same operation
// holding that ref for the same node, interface and execution. ErrConflict otherwise; the
// chat-retry options' and the source read's errors unchanged.
Status ValidateChatRetryMember(const Store& store, const Context& ctx, const Scope& scope,
                               const PreparedSnapshot& snapshot, const PreparedMember& member);

}  // namespace zelnor::nativeprotocol
