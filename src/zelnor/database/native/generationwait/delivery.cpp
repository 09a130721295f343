/*
 * Takes a delivery, the row that carries a paused run's finished waits to a child session, from
 * creation to handoff: ensured, claimed, frozen with its request, posted, accepted by a child,
 * then handed off or released. A claim raises the fence and sets the lease, and the steps after it
 * write only under the caller's fence, so a holder that was replaced changes nothing. Where a step
 * locks both the run and the delivery, the run comes first. The caller keeps the claimed copy and
 * passes it on; the post and the acceptance refresh it, while the freeze leaves it unchanged.
 */
#include "zelnor/database/native/generationwait/delivery.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/generationwait/waits_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// The statuses a claim and the generic update treat as final.
const std::vector<std::string>& deliveryFinalStatuses() {
  // Allocated once and never destroyed, so the reference stays valid even while other statics are
  // being torn down at exit.
  static const std::vector<std::string>& final = *new std::vector<std::string>{
      std::string(kGenerationWaitConsumed), std::string(kGenerationWaitCanceled),
      std::string(kGenerationWaitUnknown)};
  return final;
}

// The columns the generic update never writes: the delivery's identity (its key, run and parent
// session) and the lease counter, which only a claim moves.
bool deliveryFixedColumn(std::string_view column) {
  return column == "delivery_id" || column == "run_id" || column == "ap_session_id" ||
         column == "fence";
}

bool deliveryRunOpen(std::string_view status) {
  return status == "running" || status == "awaiting_tool_results";
}

// Callers' times in UTC, whole microseconds.
Time deliveryTime(const Time& t) { return t.UTC().Truncate(std::chrono::microseconds(1)); }

// The final write of a fenced operation: the delivery row under the caller's fence, exactly one
// row changed, else the lease was lost.
Status deliveryFencedUpdate(const orm::Session& tx, const Context& ctx,
                            const AgentGenerationWaitDelivery& delivery,
                            const orm::ColumnMap& set) {
  // Matching on the fence makes the check and the write one statement. If the caller claimed with
  // fence 3 and someone has claimed since, the row holds 4 and nothing matches.
  Result<int64_t> n =
      tx.Model<AgentGenerationWaitDelivery>()
          .Where("delivery_id = ? AND fence = ?", delivery.DeliveryID, delivery.Fence)
          .UpdateColumns(ctx, set);
  if (!n) return Fail(n.error());
  // The error leaves the transaction's body, so writes made earlier in it, such as the handoff's
  // changes to run, conversation and batches, are rolled back with it.
  if (*n != 1) return ErrGenerationWaitConflict;
  return Ok();
}

// The run lock, the lease fence and the locked delivery row, in that order.
struct DeliveryLocked {
  // Both rows are as read inside the transaction; the caller's delivery may be an older copy, so
  // decisions about stored state should use these.
  AgentPlatformRunPO run;
  AgentGenerationWaitDelivery row;
};

// Must run inside a transaction, since the locks last only that long. The freeze and the post take
// the same order by hand; a function that locked the delivery first could deadlock with them.
Result<DeliveryLocked> deliveryLockRunAndRow(const orm::Session& tx, const Context& ctx,
                                             const AgentGenerationWaitDelivery& delivery,
                                             const Time& now) {
  Result<AgentPlatformRunPO> run = lockGenerationWaitRun(tx, ctx, delivery.RunID);
  if (!run) return Fail(run.error());
  if (Status fence = generationWaitFence(tx, ctx, delivery); !fence) return Fail(fence.error());
  Result<AgentGenerationWaitDelivery> row = lockGenerationWaitDelivery(tx, ctx, delivery, now);
  if (!row) return Fail(row.error());
  return DeliveryLocked{std::move(*run), std::move(*row)};
}

}  // namespace

// Can be repeated with the same IDs: an existing delivery of this run and session is kept as it
// is, and the run is set to waiting again.
Status EnsureAgentGenerationWaitDelivery(const Database& db, const Context& ctx,
                                         std::string_view runID, std::string_view sessionID,
                                         std::string_view deliveryID,
                                         const std::vector<orm::Json>& expectedContexts) {
  if (Error done = ctx.Err(); !done.IsNil()) return done;
  if (!HasAgentGenerationWaitSchema(db, ctx)) {
    // A context that ends during the schema check can make it answer false, so it is looked at
    // again; otherwise a cancellation would be reported as a missing schema.
    if (Error done = ctx.Err(); !done.IsNil()) return done;
    return Error::New("generation wait schema missing");
  }
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // One reading serves the new delivery and the run, so their timestamps agree.
    const Time now = generationWaitNow(tx);
    Result<AgentPlatformRunPO> run = lockGenerationWaitRun(tx, ctx, runID);
    if (!run) return Fail(run.error());
    // The vector serves as an optional value: empty skips the check, and only the first element is
    // used.
    if (!expectedContexts.empty()) {
      if (Status fence = generationWaitContextFence(tx, ctx, runID, expectedContexts.front());
          !fence) {
        return Fail(fence.error());
      }
    }
    // Checked under the run's lock and before the insert, so that a run that has ended or moved to
    // another session gets no delivery.
    if (!deliveryRunOpen(run->Status) || run->PlatformSessionID != sessionID) {
      return ErrGenerationWaitConflict;
    }
    // The fence and the lease are not set here; taking them is left to the claim.
    AgentGenerationWaitDelivery fresh;
    fresh.DeliveryID = std::string(deliveryID);
    fresh.RunID = std::string(runID);
    fresh.APSessionID = std::string(sessionID);
    fresh.Status = std::string(kGenerationWaitObserving);
    fresh.CreatedAt = now;
    fresh.UpdatedAt = now;
    // An existing delivery ID is no error and inserts nothing. The count is therefore not tested;
    // the row read back below decides.
    Result<int64_t> inserted = tx.Model<AgentGenerationWaitDelivery>()
                                   .OnConflict(orm::OnConflict::DoNothing({"delivery_id"}))
                                   .Create(ctx, &fresh);
    if (!inserted) return Fail(inserted.error());
    AgentGenerationWaitDelivery stored;
    Status read = tx.Model<AgentGenerationWaitDelivery>()
                      .Where("delivery_id = ?", deliveryID)
                      .Take(ctx, &stored);
    if (!read) return Fail(read.error());
    // The row may have been there before this call. An ID that belongs to another run or session,
    // or whose delivery is already consumed or canceled, must not be reused for this pause.
    if (stored.RunID != runID || stored.APSessionID != sessionID ||
        stored.Status == kGenerationWaitConsumed || stored.Status == kGenerationWaitCanceled) {
      return ErrGenerationWaitConflict;
    }
    // Comes last, so the run is marked as waiting only once a usable delivery exists. This also
    // moves a run that was still running.
    Result<int64_t> n = tx.Model<AgentPlatformRunPO>()
                            .Where("run_id = ?", runID)
                            .UpdateColumns(ctx, {{"status", "awaiting_tool_results"},
                                                 {"platform_status", "awaiting_tool_results"},
                                                 {"updated_at", now}});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

Result<AgentGenerationWaitDelivery> ClaimAgentGenerationWaitDelivery(const Database& db,
                                                                     const Context& ctx,
                                                                     std::string_view deliveryID,
                                                                     Time now) {
  // The lease is judged by the caller's time, unlike the other operations here, which take theirs
  // from generationWaitNow.
  const Time at = deliveryTime(now);
  return db.DB.Transaction<AgentGenerationWaitDelivery>(
      ctx, [&](orm::Session& tx) -> Result<AgentGenerationWaitDelivery> {
        // One conditional update both tests and takes the lease, so of two concurrent claims the
        // second finds lease_until already moved and matches nothing. The fence is raised in the
        // database: 4 becomes 5, and the holder of 4 can no longer write. A lease ending exactly
        // at this time counts as run out.
        Result<int64_t> n = tx.Model<AgentGenerationWaitDelivery>()
                                .Where("delivery_id = ? AND lease_until <= ? AND ?", deliveryID, at,
                                       IDNotIn(tx, "status", deliveryFinalStatuses()))
                                .UpdateColumns(ctx, {{"fence", orm::Expr("fence + 1")},
                                                     {"lease_until", at.Add(kGenerationWaitLease)},
                                                     {"updated_at", at}});
        if (!n) return Fail(n.error());
        // An unknown ID, a lease still held and a final status all end here and cannot be told
        // apart by the caller.
        if (*n != 1) return Fail(ErrGenerationWaitConflict);
        // Read back in the same transaction, so the copy carries the fence and lease just written;
        // later steps depend on that fence.
        AgentGenerationWaitDelivery out;
        ZELNOR_RETURN_IF_ERROR(tx.Model<AgentGenerationWaitDelivery>()
                                   .Where("delivery_id = ?", deliveryID)
                                   .Take(ctx, &out));
        return out;
      });
}

// Writes chosen columns of a leased delivery in a single statement, so it needs no transaction or
// lock: the lease, fence, status and run context are all conditions of the update itself.
Status UpdateAgentGenerationWaitDelivery(const Database& db, const Context& ctx,
                                         const AgentGenerationWaitDelivery& delivery,
                                         orm::ColumnMap updates) {
  const orm::Schema& schema = AgentGenerationWaitDelivery::OrmSchema();
  const Time now = generationWaitNow(db.DB);
  // Also keeps the SET list from being empty when the caller passes no columns.
  updates.Set("updated_at", now);
  // Column names come from the record's declaration, never from the caller's text.
  std::string sql = "UPDATE " + orm::Session::QuoteIdentifier(schema.table()) + " SET ";
  std::vector<orm::Arg> args;
  args.reserve(updates.size() + 6);
  bool first = true;
  for (const auto& [column, value] : updates.items()) {
    const orm::FieldDef* field = schema.FindColumn(column);
    // Returns before any SQL is sent, so one bad column means that none of the others is written
    // either.
    if (field == nullptr) {
      return Errorf("update generation wait delivery: unknown column %q", column);
    }
    if (deliveryFixedColumn(field->column)) {
      return Errorf("update generation wait delivery: %w: %q is not written by the update",
                    orm::ErrInvalidColumn, column);
    }
    if (!first) sql += ", ";
    first = false;
    sql += orm::Session::QuoteIdentifier(field->column) + " = ?";
    args.push_back(value);
  }
  // The arguments must be appended in the order of the placeholders: column values first, then
  // these four. The lease must still be running, so an expired holder is refused even if nobody
  // has claimed since. The last placeholder takes a whole condition, not a value.
  sql += " WHERE delivery_id = ? AND fence = ? AND lease_until > ? AND ?";
  args.emplace_back(delivery.DeliveryID);
  args.emplace_back(delivery.Fence);
  args.emplace_back(now);
  args.emplace_back(IDNotIn(db.DB, "status", deliveryFinalStatuses()));
  // The run's context is tested inside the update, leaving no gap between check and write. If the
  // run no longer has the expected context, the subquery yields no run_id and no row changes.
  if (!delivery.ExpectedRunContext.empty()) {
    sql += " AND run_id IN (?)";
    args.emplace_back(generationWaitContextQuery(db.DB, delivery.RunID, delivery.ExpectedRunContext)
                          .Select("run_id")
                          .AsExpr());
  }
  Result<int64_t> n = db.DB.ExecArgs(ctx, sql, std::move(args));
  if (!n) return Fail(n.error());
  // A stale fence, an expired lease, a final status and a changed run context all show up as zero
  // rows.
  if (*n != 1) return ErrGenerationWaitConflict;
  return Ok();
}

// Fixes the request once, so that every later post of this delivery sends the same body. It needs
// the claim's copy and the full list of the delivery's waits.
Status FreezeAgentGenerationWaitDelivery(const Database& db, const Context& ctx,
                                         const AgentGenerationWaitDelivery& delivery,
                                         const std::vector<std::string>& waitIDs,
                                         const orm::Json& payload) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Time now = generationWaitNow(tx);
    Result<AgentPlatformRunPO> run = lockGenerationWaitRun(tx, ctx, delivery.RunID);
    if (!run) return Fail(run.error());
    // The run must still be paused on the session the delivery was made for; otherwise the results
    // would go to a conversation that has moved on.
    if (run->Status != "awaiting_tool_results" || run->PlatformSessionID != delivery.APSessionID) {
      return ErrGenerationWaitConflict;
    }
    if (Status fence = generationWaitFence(tx, ctx, delivery); !fence) return Fail(fence.error());
    Result<AgentGenerationWaitDelivery> row = lockGenerationWaitDelivery(tx, ctx, delivery, now);
    if (!row) return Fail(row.error());
    // Already frozen: the same text succeeds without a write, so a delivery that is already
    // sending does not fall back to ready. The comparison is by bytes, so {"a":1,"b":2} and
    // {"b":2,"a":1} conflict.
    if (!row->RequestJSON.empty()) {
      if (payload.text == row->RequestBody) return Ok();
      return ErrGenerationWaitConflict;
    }
    ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentGenerationWaitBatch> batches,
                            tx.Model<AgentGenerationWaitBatch>()
                                .Where("delivery_id = ?", delivery.DeliveryID)
                                .All(ctx));
    // Equal counts plus the membership test below make the two lists the same set. If the caller
    // names w1 and a second batch w2 has joined the delivery, 2 != 1 is a conflict, and the
    // payload without w2 is not frozen.
    if (batches.size() != waitIDs.size()) return ErrGenerationWaitConflict;
    for (const AgentGenerationWaitBatch& b : batches) {
      if (std::find(waitIDs.begin(), waitIDs.end(), b.WaitID) == waitIDs.end() ||
          b.Status != kGenerationWaitReady) {
        return ErrGenerationWaitConflict;
      }
    }
    // The payload is stored twice: request_json marks the delivery as frozen, and request_body
    // keeps the exact text that the post compares. The delivery ID serves as the idempotency key,
    // so repeated posts carry the same one.
    return deliveryFencedUpdate(tx, ctx, delivery,
                                {{"status", std::string(kGenerationWaitReady)},
                                 {"request_json", payload},
                                 {"request_body", payload.text},
                                 {"idempotency_key", delivery.DeliveryID},
                                 {"updated_at", now}});
  });
}

// To be called before each post. It records the attempt before anything is sent, so a post whose
// outcome is lost still leaves a trace in the row.
Status PrepareAgentGenerationWaitPost(const Database& db, const Context& ctx,
                                      AgentGenerationWaitDelivery* delivery) {
  Result<Time> firstPost = db.DB.Transaction<Time>(ctx, [&](orm::Session& tx) -> Result<Time> {
    const Time now = generationWaitNow(tx);
    Result<AgentPlatformRunPO> run = lockGenerationWaitRun(tx, ctx, delivery->RunID);
    if (!run) return Fail(run.error());
    if (Status fence = generationWaitFence(tx, ctx, *delivery); !fence) return Fail(fence.error());
    // A run marked with a pause conflict is not posted, even if it is still waiting on the right
    // session.
    if (run->Status != "awaiting_tool_results" || run->PlatformSessionID != delivery->APSessionID ||
        run->ErrorCode == "deferred_pause_conflict") {
      return Fail(ErrGenerationWaitConflict);
    }
    Result<AgentGenerationWaitDelivery> row = lockGenerationWaitDelivery(tx, ctx, *delivery, now);
    if (!row) return Fail(row.error());
    // A recorded child means the request was already accepted, so it must not be posted again. The
    // other tests require a frozen body that equals the caller's, and the delivery ID as key in
    // both the row and the copy.
    if (!row->ChildSessionID.empty() || row->RequestBody.empty() ||
        row->RequestBody != delivery->RequestBody || row->IdempotencyKey != delivery->DeliveryID ||
        delivery->IdempotencyKey != delivery->DeliveryID) {
      return Fail(ErrGenerationWaitConflict);
    }
    // Later attempts keep the first time: posts at 10:00 and 10:05 leave first_post_at at 10:00
    // while attempts rises by two.
    const Time firstPostAt = row->FirstPostAt.value_or(now);
    ZELNOR_RETURN_IF_ERROR(deliveryFencedUpdate(tx, ctx, *delivery,
                                                {{"status", std::string(kGenerationWaitSending)},
                                                 {"first_post_at", firstPostAt},
                                                 {"attempts", orm::Expr("attempts + 1")},
                                                 {"updated_at", now}}));
    return firstPostAt;
  });
  if (!firstPost) return Fail(firstPost.error());
  // Set only after the transaction has succeeded, so a failed call leaves the caller's copy as it
  // was.
  delivery->FirstPostAt = *firstPost;
  return Ok();
}

Status RecordAgentGenerationWaitAcceptance(const Database& db, const Context& ctx,
                                           AgentGenerationWaitDelivery* delivery,
                                           std::string_view childSessionID,
                                           std::string_view streamKey) {
  // An empty child or key in the row means that none is recorded yet, so empty values cannot be
  // stored as an acceptance. The child must differ from the parent because the handoff tells the
  // two apart by session ID.
  if (childSessionID.empty() || streamKey.empty() || childSessionID == delivery->APSessionID) {
    return ErrGenerationWaitConflict;
  }
  Result<std::string> status =
      db.DB.Transaction<std::string>(ctx, [&](orm::Session& tx) -> Result<std::string> {
        const Time now = generationWaitNow(tx);
        if (Status fence = generationWaitFence(tx, ctx, *delivery); !fence)
          return Fail(fence.error());
        Result<AgentGenerationWaitDelivery> row =
            lockGenerationWaitDelivery(tx, ctx, *delivery, now);
        if (!row) return Fail(row.error());
        // An acceptance may be repeated with the same child and stream key, but a recorded one is
        // never replaced by another.
        if (row->RunID != delivery->RunID || row->APSessionID != delivery->APSessionID ||
            (!row->ChildSessionID.empty() && row->ChildSessionID != childSessionID) ||
            (!row->StreamKey.empty() && row->StreamKey != streamKey)) {
          return Fail(ErrGenerationWaitConflict);
        }
        // A repeat writes nothing and returns the stored status, so a delivery that the handoff
        // has since set to sending is not moved back to accepted.
        if (!row->ChildSessionID.empty()) return row->Status;
        std::string accepted(kGenerationWaitAccepted);
        ZELNOR_RETURN_IF_ERROR(deliveryFencedUpdate(tx, ctx, *delivery,
                                                    {{"child_session_id", childSessionID},
                                                     {"stream_key", streamKey},
                                                     {"status", accepted},
                                                     {"updated_at", now}}));
        return accepted;
      });
  if (!status) return Fail(status.error());
  // The copy takes the child, the key and the row's actual status, which on a repeat need not be
  // accepted.
  delivery->ChildSessionID = std::string(childSessionID);
  delivery->StreamKey = std::string(streamKey);
  delivery->Status = std::move(*status);
  return Ok();
}

// Moves the run to the child session and marks the waits consumed, all in one transaction. It may
// be repeated for the same child.
Status AcceptAgentGenerationWaitChild(const Database& db, const Context& ctx,
                                      const AgentGenerationWaitDelivery& delivery,
                                      std::string_view conversationID,
                                      std::string_view childSessionID, std::string_view streamKey) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Time now = generationWaitNow(tx);
    Result<DeliveryLocked> locked = deliveryLockRunAndRow(tx, ctx, delivery, now);
    if (!locked) return Fail(locked.error());
    const AgentPlatformRunPO& run = locked->run;
    // The child must be the one of the caller's copy and the one the stored acceptance recorded
    // (a copy read before the acceptance still carries no child).
    const AgentGenerationWaitDelivery& stored = locked->row;
    for (const AgentGenerationWaitDelivery* d : {&delivery, &stored}) {
      if ((!d->ChildSessionID.empty() && d->ChildSessionID != childSessionID) ||
          (!d->StreamKey.empty() && d->StreamKey != streamKey)) {
        return ErrGenerationWaitConflict;
      }
    }
    // A run already running on this child is a repeated handoff. A released one is waiting again
    // but still has the child as its session, which is why the next test allows parent or child.
    const bool runOpen = run.Status == "awaiting_tool_results" ||
                         (run.Status == "running" && run.PlatformSessionID == childSessionID);
    if (!runOpen || run.PlatformConversationID != conversationID ||
        (run.PlatformSessionID != delivery.APSessionID &&
         run.PlatformSessionID != childSessionID)) {
      return ErrGenerationWaitConflict;
    }
    // The platform status and the last event ID belong to the parent's stream; they are cleared so
    // that reading the child's stream does not start from the old position.
    Result<int64_t> n = tx.Model<AgentPlatformRunPO>()
                            .Where("run_id = ?", run.RunID)
                            .Updates(ctx, {{"status", "running"},
                                           {"platform_session_id", childSessionID},
                                           {"platform_stream_key", streamKey},
                                           {"platform_status", ""},
                                           {"last_platform_sse_id", ""}});
    if (!n) return Fail(n.error());
    // Found by the run's own ConversationID; the conversationID argument is the platform's ID and
    // was only compared above. The number of rows changed is not tested.
    n = tx.Model<AgentPlatformConversationPO>()
            .Where("id = ?", run.ConversationID)
            .Updates(ctx, {{"last_platform_session_id", childSessionID}});
    if (!n) return Fail(n.error());
    n = tx.Model<AgentGenerationWaitBatch>()
            .Where("delivery_id = ?", delivery.DeliveryID)
            .UpdateColumns(ctx, {{"status", std::string(kGenerationWaitConsumed)}});
    if (!n) return Fail(n.error());
    // The batches are consumed now, but the delivery stays in sending, which is not a final
    // status, so it can still be released and claimed again.
    return deliveryFencedUpdate(tx, ctx, delivery,
                                {{"status", std::string(kGenerationWaitSending)},
                                 {"child_session_id", childSessionID},
                                 {"stream_key", streamKey},
                                 {"updated_at", now}});
  });
}

// Gives the lease back after a handoff so that another claim can continue with the same child.
Status ReleaseAgentGenerationWaitHandoff(const Database& db, const Context& ctx,
                                         const AgentGenerationWaitDelivery& delivery,
                                         std::string_view childSessionID) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Time now = generationWaitNow(tx);
    Result<DeliveryLocked> locked = deliveryLockRunAndRow(tx, ctx, delivery, now);
    if (!locked) return Fail(locked.error());
    // Only a run that is still running on this child goes back to waiting; its session stays the
    // child's, which the next handoff accepts. A run in another state is left alone, and the lease
    // is released all the same.
    if (locked->run.Status == "running" && locked->run.PlatformSessionID == childSessionID) {
      Result<int64_t> n = tx.Model<AgentPlatformRunPO>()
                              .Where("run_id = ?", locked->run.RunID)
                              .Updates(ctx, {{"status", "awaiting_tool_results"}});
      if (!n) return Fail(n.error());
    }
    // The zero time lies before any claim's time, so the lease test of a claim passes at once; the
    // claim itself does not look at next_attempt_at. The fence stays the same until then, but the
    // generic update already refuses this holder because its lease is over.
    return deliveryFencedUpdate(tx, ctx, delivery,
                                {{"lease_until", Time()},
                                 {"next_attempt_at", now.Add(kGenerationWaitHandoffRetry)},
                                 {"updated_at", now}});
  });
}

}  // namespace zelnor::database
