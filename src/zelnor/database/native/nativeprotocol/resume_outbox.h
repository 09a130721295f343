// The resume delivery outbox: the operations a delivering worker of the host calls on a resume
// command, in this order: list, claim, bind the context (before the first post), prepare a post,
// post the request to the runtime (the worker's own business), record the receipt, complete. At
// any point after the claim the retry puts the resume back for a later claim.
//
//   Result<std::optional<NativeProtocolResumeClaim>> claim =
//       ClaimNativeProtocolResume(db, ctx, id, route, now);
//   if (!claim) return Fail(claim.error());   // ErrNativeProtocolDeliveryAttention: attempts used up
//   if (!*claim) return Ok();                 // nothing to do for this id now
//   ... BindNativeProtocolResumeContext, PrepareNativeProtocolResumePostWithWireDigest, post,
//   ... RecordNativeProtocolResumeReceipt, CompleteNativeProtocolResume or RetryNativeProtocolResume
//
// Lock order of every operation on one resume (lockNativeProtocolDelivery): the command read
// without a lock, the task row, the run row, the command row (all FOR UPDATE), then the binding
// row; the completion then updates the conversation, the run, the task and the command, in that
// order. A claim is a lease of 120 seconds on the command's updated_at, renewed by every saved
// step; a worker whose lease was taken over fails the fence (status "processing" and attempts
// equal to its claim's Attempt) with nativeprotocol::ErrConflict at its next step. Every operation
// that takes the time refuses the zero time with nativeprotocol::ErrConflict, with no statement
// sent.
//
// With resume_payload.h, export_stop.h, resume_views.h, observation.h, result_collection.h and
// invocation.h: resumes, export stops and result collections are rows of
// agent_platform_task_commands; listings are single lock-free reads with the route as jsonb path
// conditions (limit 1 to 32, else 32). The collection claim and invocation routing
// (WithNativeProtocolBoundSession: the run's task_id read unlocked, then task and run FOR UPDATE)
// take the same order as lockNativeProtocolDelivery, so a completion, a routed call and an export
// stop of one task queue instead of deadlocking (routing_test.cpp races the three). States that end
// in "failed" commit before ErrNativeProtocolDeliveryAttention is returned. The store keeps the
// poster's wire digest and never computes one. Stored jsonb (request metadata, the run's
// continuation context, a replayed export stop or collection) is compared by value
// (sameNativeProtocolJSON: canonical bytes, else json::JsonEqual), since PostgreSQL renders 1e2 as
// 100 and -0 as 0. The optional earlier-resume read of the timeline anchor runs in a savepoint, so
// its failure leaves the caller's transaction usable. FinalizeConversationTaskRunInput
// (finalize_input.h) is declared here for the run finalisation, which NativeExportStopClaim reads.
// Tests use testsupport::DeliveryTest (delivery_testing.h) and tests/support/nativedelivery
// (zelnor_testsupport_nativedelivery): a fake delivering worker on a FakeClock and the runtime's
// paused, 202 and child documents as JSON files. The listing reaches the open rows through the
// status index and filters the route's jsonb paths on those alone, so it needs no expression index
// while open rows stay few.
//
// Benchmark: bench/delivery_bench (what it measures and its figures: bench/README.md).
//
// sweep plan: exempt ClaimNativeProtocolResume, claims the one resume command its id names (a key
// read and update); the listing is the poll
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/database/native/nativeprotocol/resume_payload_internal.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/nativeprotocol/runtime_resume.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Codes a resume command's last_error_code takes.
inline constexpr std::string_view kDeliveryRetryCode = "native_delivery_retry";
inline constexpr std::string_view kDeliveryAttentionCode = "native_delivery_attention";
inline constexpr std::string_view kAcceptanceUnknownCode = "native_acceptance_unknown";
inline constexpr std::string_view kCanceledBeforeDispatchCode = "canceled_before_dispatch";
inline constexpr std::string_view kChildQuiescedCode = "child_quiesced";

// A claim is held this long after the command's last saved step.
inline constexpr Duration kResumeClaimLease = std::chrono::seconds(120);
// A resume never accepted is claimed at most this many times.
inline constexpr int64_t kMaxResumeClaims = 32;

// The resume command, its task and run, locked and checked against each other and the binding.
struct LockedNativeProtocolDelivery {
  AgentPlatformTaskPO Task;
  AgentPlatformRunPO Run;
  AgentPlatformTaskCommandPO Command;
  NativeProtocolResumePayload Payload;  // the locked copy, delivery included
};

// sweep paging: exempt ListNativeProtocolResumeCommands, a poll of at most 32 due ids without an
// offset or cursor: the next poll reads what is still due
// Due resumes of the route (at most limit ids, oldest due first), read without a transaction:
// pending and due, claimed but abandoned (updated_at at least 120 seconds before now), or failed
// for attention with a receipt and due. taskIDs, when not empty, restricts the tasks (blank ids
// are dropped; a list of blank ids only lists nothing). An empty route string or the zero time is
// nativeprotocol::ErrConflict with no statement sent.
Result<std::vector<std::string>> ListNativeProtocolResumeCommands(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    Time now, int64_t limit, const std::vector<std::string>& taskIDs);

// Claims the resume for the caller, in one transaction. Nothing to do (finished, not due, held by
// another worker's live lease, a failed row without a receipt, or closed now as
// "canceled_before_dispatch" because its pause is gone before any post) is no claim and no error.
// The 33rd claim of a resume the runtime never accepted fails it ("failed",
// "native_delivery_attention"), commits that, and returns ErrNativeProtocolDeliveryAttention.
Result<std::optional<NativeProtocolResumeClaim>> ClaimNativeProtocolResume(
    const Database& db, const Context& ctx, std::string_view commandID,
    const nativeprotocol::NativeProtocolRoute& route, Time now);

// Adds the request metadata (a JSON object) and the resume environment to the request once,
// before the first post, when the run's continuation context is still sourceContext. The same
// context again returns the stored payload and writes nothing; other metadata or another
// environment (also the same one once the runtime accepted the resume and its shell values were
// emptied) is ErrConflict. Malformed input is nativeprotocol::ErrInvalid before any statement.
Result<NativeProtocolResumePayload> BindNativeProtocolResumeContext(
    const Database& db, const Context& ctx, const NativeProtocolResumeClaim& claim,
    std::string_view sourceContext, std::string_view metadata,
    const std::optional<nativeprotocol::APResumeEnvironment>& environment);

// The guard before each post: returns the payload whose request the worker may post now, or none
// when the resume was closed as "canceled_before_dispatch". The first post checks the session
// snapshot (a confirmed pause of the resumed session) and rebuilds the request from it; it keeps
// the wire digest the poster presents, and each re-post must present the same one. After six posts
// or 15 minutes from the first the resume fails ("native_acceptance_unknown"), which is committed
// before ErrNativeProtocolDeliveryAttention is returned.
Result<std::optional<NativeProtocolResumePayload>> PrepareNativeProtocolResumePostWithWireDigest(
    const Database& db, const Context& ctx, const NativeProtocolResumeClaim& claim,
    std::string_view sessionSnapshot, Time now, std::string_view wireDigest);
// The same with an empty digest.
Result<std::optional<NativeProtocolResumePayload>> PrepareNativeProtocolResumePost(
    const Database& db, const Context& ctx, const NativeProtocolResumeClaim& claim,
    std::string_view sessionSnapshot, Time now);

// Records the runtime's acceptance of a posted resume (the same receipt again only renews the
// lease) and returns the payload.
Result<NativeProtocolResumePayload> RecordNativeProtocolResumeReceipt(
    const Database& db, const Context& ctx, const NativeProtocolResumeClaim& claim, int httpStatus,
    std::string_view responseBody, Time now);

// Completes an accepted resume after checking the child session's snapshot. While the pause is
// current the child is adopted (conversation, run, and a waiting task back to "running" with
// revision + 1) and the resume succeeds; otherwise a quiesced child closes it as
// "child_quiesced" and an active one asks for an interrupt with nothing written.
Result<NativeProtocolHandoff> CompleteNativeProtocolResume(const Database& db, const Context& ctx,
                                                           const NativeProtocolResumeClaim& claim,
                                                           std::string_view childSnapshot,
                                                           Time now);

// Puts the claimed resume back: "pending", "native_delivery_retry", due after the back-off
// (nativeProtocolResumeRetryDelay).
Status RetryNativeProtocolResume(const Database& db, const Context& ctx,
                                 const NativeProtocolResumeClaim& claim, Time now);

}  // namespace zelnor::database
