// Authorisation calls of a resumed runtime session: the child session that continues a paused one
// asks, before generating, whether the user approved a prepared request. The call is admitted from
// the run's session or a child proving its lineage, once a resume of the task has been posted to
// the runtime; the read proves the child's lineage and the resume that created it (task, run and
// that resume command locked), requires the user's approval of the call in that resume and in its
// stored feedback, and answers with the request's members and their decisions. Both only read
// and lock.
//
//   Result<NativeProtocolAuthorizeResult> r =
//       ReadNativeProtocolAuthorization(db, ctx, route, inv, "call-1", requestID, childSnapshot);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/approval_view.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/route.h"

namespace zelnor::database {

// The answer handed to the runtime.
struct NativeProtocolAuthorizeResult {
  std::string Protocol;                                   // the binding's protocol
  std::string RequestID;                                  // the prepared request asked about
  std::vector<NativeProtocolApprovalMemberView> Members;  // with decisions, without spec views
  int64_t ApprovedCount = 0;
  int64_t RejectedCount = 0;

  static const json::Record<NativeProtocolAuthorizeResult>& JsonRecord();
};

// Routes an authorisation call as every invocation is routed (WithNativeProtocolInvocation: the
// run's current session, or with ObservedChildSnapshot a child whose lineage and resume command are
// verified) and admits it once one resume command of the task was posted (its delivery certainty
// "acceptance_unknown" or "accepted") and was not quiesced; none, or a session that is neither, is
// nativeprotocol::ErrConflict. Returns the binding.
Result<nativeprotocol::NativeProtocolBinding> ResolveNativeProtocolAuthorizeInvocation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation);

// The user's approval of requestID as the child session (childSnapshot, whose parent is the paused
// session) may read it. nativeprotocol::ErrInvalid unsent for a blank, padded or over-long id or a
// snapshot without a proper parent; nativeprotocol::ErrConflict for a refused lineage, a resume
// that does not approve the call, another request bound to the call, feedback that does not
// approve, or a member without a decision.
Result<NativeProtocolAuthorizeResult> ReadNativeProtocolAuthorization(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view toolCallID,
    std::string_view requestID, std::string_view childSnapshot);

}  // namespace zelnor::database
