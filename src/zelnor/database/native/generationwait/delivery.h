// The delivery of a generation wait: creating it without a batch, the worker lease (claim) with
// its fence, the generic fenced update, freezing the resume request, guarding each post of it,
// recording the runtime's acceptance (the child session), handing the run over to the child
// session, and giving a handoff back for a later retry.
//
//   Result<AgentGenerationWaitDelivery> d = ClaimAgentGenerationWaitDelivery(db, ctx, id, clock());
//   Status st = FreezeAgentGenerationWaitDelivery(db, ctx, *d, waitIDs, payload);
//   st = PrepareAgentGenerationWaitPost(db, ctx, &*d);  // then post d->RequestBody, once
//   st = RecordAgentGenerationWaitAcceptance(db, ctx, &*d, child, streamKey);
//   st = AcceptAgentGenerationWaitChild(db, ctx, *d, conversationID, child, streamKey);
//
// The lease is (Fence, LeaseUntil): a claim adds one to the fence and ends the lease 60 seconds
// after the caller's `now`; every other operation takes the caller's copy of the delivery with the
// claim's fence and passes only while the stored fence is equal, the lease runs on the process
// clock (the session's clock) and the delivery is neither "consumed" nor "canceled"; a copy that
// carries ExpectedRunContext adds the run-context fence. The host must pass the claim a reading of
// the same clock that its session runs on (orm::Session::WithClock), or leases are judged by two
// clocks.
//
// The lease is checked twice: before any row lock (generationWaitFence), and again on the locked
// delivery row; the final delivery update of freeze, prepare, acceptance, handoff and release is
// fenced ("delivery_id = ? AND fence = ?") and must change exactly one row. A holder whose lease
// was taken over in between gets ErrGenerationWaitConflict and its transaction rolls back, so at
// most one holder's write lands. Locks: the run row first, then the delivery row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationwait/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// The length of a claim's lease.
inline constexpr Duration kGenerationWaitLease = std::chrono::seconds(60);
// A released handoff is due again this long after the release.
inline constexpr Duration kGenerationWaitHandoffRetry = std::chrono::seconds(5);

// Creates the delivery (run, session, "observing") when absent and moves the run to
// "awaiting_tool_results". Fails with "generation wait schema missing" before any transaction when
// the tables are absent. Only the first expected context is used.
Status EnsureAgentGenerationWaitDelivery(const Database& db, const Context& ctx,
                                         std::string_view runID, std::string_view sessionID,
                                         std::string_view deliveryID,
                                         const std::vector<orm::Json>& expectedContexts = {});

// Takes the lease of a delivery whose lease has ended at now and that is not final: fence + 1,
// lease until now + 60 s. Returns the stored row after the claim.
Result<AgentGenerationWaitDelivery> ClaimAgentGenerationWaitDelivery(const Database& db,
                                                                     const Context& ctx,
                                                                     std::string_view deliveryID,
                                                                     Time now);

// Writes the caller's columns (declared columns of the delivery; updated_at = now is added) under
// the lease of a delivery that is not final; exactly one row must change. This is how the host
// writes "handoff_ready" and the final statuses, diagnostics, next_attempt_at and an early end of
// the lease. An undeclared column fails before any statement, and so do the delivery's identity
// (delivery_id, run_id, ap_session_id) and its lease counter (fence), with orm::ErrInvalidColumn.
Status UpdateAgentGenerationWaitDelivery(const Database& db, const Context& ctx,
                                         const AgentGenerationWaitDelivery& delivery,
                                         orm::ColumnMap updates);

// sweep idlist: exempt FreezeAgentGenerationWaitDelivery, the wait ids never reach a statement:
// they are compared in memory with the delivery's batches, read whole by delivery id (another count
// or an unlisted batch is the conflict)
// Freezes the resume request once every batch of the delivery is listed and "ready" (a delivery
// without batches with an empty list): status "ready", the payload as request_json and as
// request_body, idempotency key = delivery id. The same payload again succeeds without a write.
Status FreezeAgentGenerationWaitDelivery(const Database& db, const Context& ctx,
                                         const AgentGenerationWaitDelivery& delivery,
                                         const std::vector<std::string>& waitIDs,
                                         const orm::Json& payload);

// Counts one post of the frozen request (attempts + 1, status "sending", the first post time
// kept) and sets the caller's FirstPostAt. After a refusal nothing may be posted.
Status PrepareAgentGenerationWaitPost(const Database& db, const Context& ctx,
                                      AgentGenerationWaitDelivery* delivery);

// Records the child session that accepted the resume (status "accepted"; a replay with the same
// child writes nothing) and sets the caller's child, stream key and the stored status.
Status RecordAgentGenerationWaitAcceptance(const Database& db, const Context& ctx,
                                           AgentGenerationWaitDelivery* delivery,
                                           std::string_view childSessionID,
                                           std::string_view streamKey);

// Moves the run onto the child session ("running"), points the conversation at it, consumes the
// delivery's batches and leaves the delivery "sending" with the child. The child and stream key
// must match those of the caller's copy and those recorded on the delivery, where either has one.
Status AcceptAgentGenerationWaitChild(const Database& db, const Context& ctx,
                                      const AgentGenerationWaitDelivery& delivery,
                                      std::string_view conversationID,
                                      std::string_view childSessionID, std::string_view streamKey);

// Gives the handoff back: a run running on that child goes back to "awaiting_tool_results"; the
// lease ends (zero time) and the delivery is due 5 seconds from now.
Status ReleaseAgentGenerationWaitHandoff(const Database& db, const Context& ctx,
                                         const AgentGenerationWaitDelivery& delivery,
                                         std::string_view childSessionID);

}  // namespace zelnor::database
