// The members of a native generation request that the approval policy approves without asking the
// user.
#pragma once

#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/scope.h"

namespace zelnor::database {

// The references of request.Members, in the request's order, approved by policy: in mode "auto"
// every prepared member, in "ask" every member that needs no user (nativeGenerationMemberNeedsUser)
// and the reusable ones. A reference no prepared member produced is left out; a later member with
// the same reference replaces the earlier one's verdict. Errors: nativeprotocol::ErrInvalid for a
// mode other than "ask"/"auto", nativeprotocol::ErrConflict for a reusable reference no member
// produced, PrepareMember's error unchanged.
Result<std::vector<nativeprotocol::MemberRef>> NativeGenerationPolicyApprovals(
    const nativeprotocol::Scope& scope, std::string_view operation,
    const std::vector<nativeprotocol::PreparedMember>& members,
    const nativeprotocol::Request& request, std::string_view mode,
    const std::vector<nativeprotocol::MemberRef>& reusable);

}  // namespace zelnor::database
