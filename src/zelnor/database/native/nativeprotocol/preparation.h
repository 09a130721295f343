// Preparing generation requests: the runtime's prepare tool turns a batch of members into a
// prepared request fact of the task's fact scope, with one member-attempt fact per member and an
// approved decision for every member the thread's approval mode lets through without asking the
// user. A prepare that carries its tool call id is idempotent: the same runtime session and call id
// return the request the first call registered (no guard runs, nothing is written), under the
// operation id
//
//   "prepare_" + SHA-256 of the compact JSON array ["explicit-prepare", session id, call id]
//
// Each operation runs inside the routing transaction of the invocation (invocation.h). Lock order:
// the task, then its run (routing), then the thread's approval-mode row (FOR UPDATE), then the
// pause activity of the calling session (pause_activity.h). Two prepares of one task therefore run
// one after the other.
//
//   Result<NativeProtocolPreparedRequest> p = PrepareNativeProtocolInvocation(
//       db, ctx, route, invocation, members, options, {guard});
//
// With retry_request.h, active_retry.h, retry_registration.h, retry_list.h and retry_workflow.h. A
// prepare with its tool call id is replayed by a walk of the scope's requests before any guard
// runs (each stored request verified from the walk's page row, with no second read by key). The
// approval mode is one rule for prepares, active retries and retry registrations
// (nativePrepareApprovalMode): a task of experience 2 with policy "auto" is "auto" without reading
// the mode row; otherwise the thread's mode row of the project's current owner decides, and a
// thread without one is asked ("ask"), never approved by default. User retries are named by their
// credential
// ("native_retry_" + digest of [task, actor, user operation]), the id of their receipt command; the
// source read locks the task, then its root run. A retry is filed once per user operation
// (WithNativeProtocolRetry: the host's callback runs once, later calls get the stored receipt); an
// active retry keeps the user's decision in a pending row (credential + ":pending"), settled once
// by a compare-and-set on its status, locked after the task and run; a runtime decision or
// execution of an active retry's request is refused in its routed transaction. Every returned
// receipt carries the live state: the pending row and the workflow of its admission, read from the
// workflow engine's run tables by the columns it needs (retry_workflow.h; tests create just those
// columns, tests/support/nativedelivery/workflow_run_tables.h). The retry list pages by (rank,
// creation time, command id) with a base64url JSON cursor; a page costs one query and one
// transaction per receipt. The host's guards, chat-retry policy, settings projector and admission
// facts have test doubles in tests/support/nativedelivery/prepare_host_doubles.h; tests use
// testsupport::PrepareTest (preparation_testing.h). The target-scope check reads its page through
// the scope_key index and sorts a page's rows; what grows with the stored requests is their
// transfer and re-verification, not the lookup.
//
// Benchmark: bench/prepare_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

inline constexpr std::string_view kExplicitPrepareOperationPrefix = "prepare_";

// A registered request and the decisions recorded for it (in the order the store reads them). Its
// JSON form is the request's ("id", "members", "options"); the decisions are not written.
struct NativeProtocolPreparedRequest {
  nativeprotocol::Request Request;
  std::vector<nativeprotocol::Decision> Decisions;

  static const json::Record<NativeProtocolPreparedRequest>& JsonRecord();
  friend bool operator==(const NativeProtocolPreparedRequest&,
                         const NativeProtocolPreparedRequest&) = default;
};

// The caller's check before anything is registered, inside the routing transaction. An empty
// function is an absent guard.
using NativeProtocolPrepareGuard =
    std::function<Status(orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding)>;

// The members of a chat-retry request that the caller approves beyond the approval mode.
using NativeChatRetryApprovalPolicy = std::function<Result<std::vector<nativeprotocol::MemberRef>>(
    orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding,
    const nativeprotocol::Request& request)>;

// Prepares a request for the invocation's runtime session. Options that carry a scope
// continuation, a chat retry or a scope retry request id need exactly one present guard
// (nativeprotocol::ErrConflict); others take any number, absent ones skipped. The guards run in
// order after the replay lookup and before anything is written; their first error is returned.
// A padded or over-long prepare call id, or a call id without a runtime session, is
// nativeprotocol::ErrInvalid before any statement. Every failure rolls back all writes.
Result<NativeProtocolPreparedRequest> PrepareNativeProtocolInvocation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation,
    const std::vector<nativeprotocol::PreparedMember>& members, std::string_view options,
    const std::vector<NativeProtocolPrepareGuard>& guards = {});

// The chat-retry prepare: the options must carry a chat retry, and guard and policy must be present
// (nativeprotocol::ErrInvalid, nothing sent); the policy's members are approved whatever the mode
// says (each must be a member of the request, else nativeprotocol::ErrConflict).
Result<NativeProtocolPreparedRequest> PrepareNativeProtocolChatRetry(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation,
    const std::vector<nativeprotocol::PreparedMember>& members, std::string_view options,
    const NativeProtocolPrepareGuard& guard, const NativeChatRetryApprovalPolicy& policy);

// The request an earlier prepare of the invocation's call id registered, with its current
// decisions; none for an invocation without a prepare call id (no statement) or no such request.
Result<std::optional<NativeProtocolPreparedRequest>> ReadNativeProtocolPreparation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation);

// In a run that carries a terminal user retry (its client run id is the retry's credential), a
// prepare resolves to the retry's registered one-member request: the offered member must be the
// stored one (its label aside) on the stored canvas (nativeprotocol::ErrConflict otherwise). None
// for any other run. Reads on db as given (bind it to the caller's transaction); writes nothing.
Result<std::optional<NativeProtocolPreparedRequest>> ResolveNativeProtocolRetryPrepare(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolBinding& binding,
    const std::vector<nativeprotocol::PreparedMember>& members, std::string_view options);

// ---- the steps, for the stores beside this one

}  // namespace zelnor::database
