// Routing of runtime invocations: every tool call, control message or view request of a runtime
// session is routed to exactly one bound task before anything is read or written for it. The
// identifiers are checked first; then, in one transaction, the run's task id is read without a
// lock and the task and the run are locked (FOR UPDATE, task first), the binding is derived from
// them and the run's start contract, checked against the serving route and the stored binding,
// and the calling session against the run's; only then does the caller's callback run, in the
// same transaction, with the binding.
//
//   Result<NativeProtocolBinding> b = WithNativeProtocolInvocation(db, ctx, route, inv,
//       [&](orm::Session& tx, const NativeProtocolBinding& binding) -> Status { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationbatches/run_context.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// A runtime session of a run calling the service.
struct NativeProtocolInvocation {
  std::string RunID;
  std::string ProjectID;
  std::string ThreadID;
  int64_t UserID = 0;
  std::string APTenantID;
  std::string APConversationID;
  std::string APSessionID;
  std::string PrepareCallID;          // the tool call id of a prepare; never part of the JSON
  std::string ObservedChildSnapshot;  // the calling child session's snapshot; never part of JSON
};

// Decides alone whether the run's current runtime session may serve the call.
using NativeProtocolSessionMatcher = std::function<bool(std::string_view runSessionID)>;
// The caller's work on the routed task, inside the routing transaction.
using NativeProtocolBoundCallback =
    std::function<Status(orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding)>;

// Routes the invocation (see the file comment) and runs the callback, if any. snapshotOnly admits
// tasks that are no longer live, skips the export-stop refusal and lets the lane test pass for the
// terminal history of a finished task. Returns the binding after the commit.
Result<nativeprotocol::NativeProtocolBinding> WithNativeProtocolBoundSession(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, const NativeProtocolSessionMatcher& matcher,
    bool snapshotOnly, const NativeProtocolBoundCallback& callback);

// The common entry: a call with a child snapshot is admitted from the child session through its
// lineage and the resume that created it (verifyNativeProtocolChildCommand) before the callback.
Result<nativeprotocol::NativeProtocolBinding> WithNativeProtocolInvocation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, const NativeProtocolBoundCallback& callback);

// WithNativeProtocolInvocation without a callback.
Result<nativeprotocol::NativeProtocolBinding> ResolveNativeProtocolInvocation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation);

// The binding of a task for showing its protocol state, also of a finished task: snapshot-only,
// no session matcher, no callback.
Result<nativeprotocol::NativeProtocolBinding> ResolveNativeProtocolBrowserBinding(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation);

}  // namespace zelnor::database
