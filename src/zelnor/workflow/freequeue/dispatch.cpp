/*
 * Moves tickets from waiting through reserved and submitting to released, or closes them before
 * submission, and keeps the pool counters and the run's budget in step. Dispatch locks one ability
 * pool and walks its waiting tickets in (eligible_at, id) order, with a cursor stored on the pool.
 * The other moves go through mutateCanvasFreeTicket, which locks the related rows in a fixed order
 * and hands them to a callback. A reserved ticket counts as waiting and as in use at once; the
 * waiting count drops when it is claimed or closed. Each reservation raises the allocation epoch,
 * so that claim, return and finish can refuse calls made for an earlier one.
 */
#include "zelnor/workflow/freequeue/dispatch.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freequeue/daily.h"
#include "zelnor/workflow/freequeue/daily_internal.h"
#include "zelnor/workflow/freequeue/dispatch_internal.h"
#include "zelnor/workflow/freequeue/pools.h"
#include "zelnor/workflow/freequeue/pools_internal.h"

namespace zelnor::workflow {

namespace fg = freegeneration;

// The open states are listed rather than the closed ones, so a state text not named here counts as
// not open.
bool CanvasFreeOpenState(std::string_view state) {
  return state == fg::kStateWaiting || state == fg::kStateReserved ||
         state == fg::kStateSubmitting || state == fg::kStateRunning ||
         state == fg::kStateOutcomeUnknown;
}

namespace {

Result<CanvasFreeAdmissionPO> lockCanvasFreeTicketRow(const orm::Session& tx, const Context& ctx,
                                                      const std::string& ticket_id) {
  CanvasFreeAdmissionPO row;
  Status st = tx.Model<CanvasFreeAdmissionPO>()
                  .Where("ticket_id = ?", ticket_id)
                  .ForUpdate()
                  .Take(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

// The match is on the exact instant, so the stored day must be UTC midnight, as canvasFreeUTCDay
// gives it. A missing day does not match.
bool SameDay(const std::optional<Time>& a, const Time& b) { return a && a->Equal(b); }

// Writes the columns that the queue's own moves change (state, epoch, slot, lease, submission,
// release, history) and stamps updated_at, instead of the whole row with its frozen documents.
Status saveCanvasFreeTicketMove(const orm::Session& tx, const Context& ctx,
                                CanvasFreeAdmissionPO* row) {
  const fg::Ticket& t = row->Ticket;
  const Time stamped = tx.Now();
  // A field changed on the row but not listed here is not stored. HistoryConsumed and
  // LastCheckOrdinal are such fields, which is why RecordCanvasFreeCheck saves the whole row.
  orm::ColumnMap columns{{"status", t.State},
                         {"allocation_epoch", t.AllocationEpoch},
                         {"slot_held", t.SlotHeld},
                         {"reserved_until", t.ReservedUntil},
                         {"submit_intent_at", t.SubmitIntentAt},
                         {"generation_started_at", t.GenerationStartedAt},
                         {"provider_job_id", t.ProviderJobID},
                         {"provider_terminal_at", t.ProviderTerminalAt},
                         {"released_at", t.ReleasedAt},
                         {"history_reserved", row->HistoryReserved},
                         {"updated_at", stamped}};
  Result<int64_t> written =
      tx.Model<CanvasFreeAdmissionPO>().Where("id = ?", row->Sequence).UpdateColumns(ctx, columns);
  if (!written) return Fail(written.error());
  // A ticket row that is gone must fail the move, or the pool counters would change without it.
  if (*written != 1) return Fail(orm::ErrRecordNotFound);
  row->UpdatedAt = stamped;
  return Ok();
}

// Whether the ability's open scan round still has a waiting ticket, eligible at `now`, after its
// cursor: the candidates the next dispatch would visit. No open round has none.
Result<bool> canvasFreeRoundHasUnvisited(const orm::Session& tx, const Context& ctx,
                                         const CanvasFreePoolPO& ability, const Time& now) {
  if (ability.ScanRoundEndID == 0) return false;
  // The filter and cursor test repeat those of DispatchCanvasFree; if one changes without the
  // other, a returned ticket may close a round too early or too late.
  auto query = tx.Model<CanvasFreeAdmissionPO>().Where(
      "execution_scope = ? AND ability_key = ? AND status = ? AND eligible_at <= ? AND id <= ?",
      ability.ExecutionScope, ability.PoolKey, fg::kStateWaiting, now, ability.ScanRoundEndID);
  if (ability.ScanEligibleAt) {
    query.Where("(eligible_at, id) > (?, ?)", *ability.ScanEligibleAt, ability.ScanID);
  }
  return query.Exists(ctx);
}

}  // namespace

Status mutateCanvasFreeTicket(const Store& store, const Context& ctx, const std::string& ticket_id,
                              const CanvasFreeTicketChange& change) {
  if (Status s = database::CheckCallerID("free ticket", ticket_id); !s) return Fail(s.error());
  // This unlocked read only supplies the keys of the rows to lock, since the ticket itself is
  // locked last. Decisions belong on locked.Row, because the state may change between the two
  // reads.
  CanvasFreeAdmissionPO first;
  Status read =
      store.db().Model<CanvasFreeAdmissionPO>().Where("ticket_id = ?", ticket_id).Take(ctx, &first);
  if (!read) return Fail(read.error());
  const fg::Ticket& t = first.Ticket;
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    CanvasFreeLockedTicket locked;
    // The lock order is run, ability pool, workspace pool, budget, ticket. Dispatch takes ability
    // pool, workspace pool and ticket in the same relative order; a path that reversed it could
    // deadlock with these.
    Status run = tx.Model<WorkflowRunPO>()
                     .Where("workflow_run_id = ?", t.WorkflowRunID)
                     .ForUpdate()
                     .Take(ctx, &locked.Run);
    if (!run) return Fail(run.error());
    Result<CanvasFreePoolPO> ability =
        lockFreePool(tx, ctx, t.ExecutionScope, kFreePoolAbility, t.AbilityKey);
    if (!ability) return Fail(ability.error());
    locked.AbilityPool = std::move(*ability);
    Result<CanvasFreePoolPO> workspace =
        lockFreePool(tx, ctx, t.ExecutionScope, kFreePoolWorkspace, t.WorkspaceID);
    if (!workspace) return Fail(workspace.error());
    locked.WorkspacePool = std::move(*workspace);
    Result<CanvasFreeRunBudgetPO> budget = lockCanvasFreeBudget(tx, ctx, t.WorkflowRunID);
    if (!budget) return Fail(budget.error());
    locked.Budget = std::move(*budget);
    Result<CanvasFreeAdmissionPO> row = lockCanvasFreeTicketRow(tx, ctx, ticket_id);
    if (!row) return Fail(row.error());
    locked.Row = std::move(*row);
    // Nothing is saved after the callback, so it must itself write each row that it changes.
    return change(tx, locked);
  });
}

Result<bool> canvasFreeRunStillLive(const orm::Session& tx, const Context& ctx,
                                    const CanvasFreeLockedTicket& locked) {
  if (IsTerminalRunStatus(locked.Run.Status)) return false;
  const fg::Ticket& t = locked.Row.Ticket;
  // The node run is locked so that it cannot end between this test and the commit. A missing one
  // is an error, not false: a claim passes that error on, while ReturnCanvasFreeReservation treats
  // it as ended.
  WorkflowNodeRunPO node;
  Status st = tx.Model<WorkflowNodeRunPO>()
                  .Where("node_run_id = ? AND workflow_run_id = ?", t.NodeRunID, t.WorkflowRunID)
                  .ForUpdate()
                  .Take(ctx, &node);
  if (!st) return Fail(st.error());
  return !IsTerminalNodeRunStatus(node.Status);
}

Status closeCanvasFreeUnsubmittedRow(orm::Session& tx, const Context& ctx,
                                     CanvasFreeLockedTicket& locked, std::string_view status,
                                     const Time& now) {
  fg::Ticket& t = locked.Row.Ticket;
  // This must come before SlotHeld is cleared, because the flag picks the delta: a reserved ticket
  // gives back its slot with -1, a waiting one has none and passes 0. It also zeroes the row's
  // history reservation, which the save below stores.
  ZELNOR_RETURN_IF_ERROR(leaveCanvasFreeWaiting(tx, ctx, locked, t.SlotHeld ? -1 : 0));
  t.State = std::string(status);
  t.SlotHeld = false;
  t.ReleasedAt = now;
  t.ReservedUntil.reset();
  return tx.Save(ctx, &locked.Row);
}

// Takes the ticket out of the waiting count of both pools and returns its unused history events.
// The slot count follows in_use_delta: 0 for a claim, which keeps its slot, and -1 when a reserved
// ticket closes. The row is changed in memory only, so the caller has to save it afterwards.
Status leaveCanvasFreeWaiting(orm::Session& tx, const Context& ctx, CanvasFreeLockedTicket& locked,
                              int64_t in_use_delta) {
  if (Status s = updateFreePool(tx, ctx, &locked.AbilityPool, -1, in_use_delta); !s)
    return Fail(s.error());
  if (Status s = updateFreePool(tx, ctx, &locked.WorkspacePool, -1, in_use_delta); !s)
    return Fail(s.error());
  return releaseCanvasFreeBudget(tx, ctx, &locked.Budget, &locked.Row);
}

Result<std::vector<fg::Ticket>> DispatchCanvasFree(
    const Store& store, const Context& ctx, const std::string& scope,
    const std::string& ability_key, const Time& now, int64_t batch,
    const std::optional<fg::ConcurrencyPolicy>& policy) {
  if (scope.empty() || ability_key.empty() || now.IsZero() || batch < 1 || batch > 1000) {
    return Fail(fg::ErrIdentityConflict);
  }
  const Time day = canvasFreeUTCDay(now);
  std::vector<fg::Ticket> reserved;
  Status done = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    // If the transaction body runs again, tickets collected by the abandoned attempt must not stay
    // in the answer.
    reserved.clear();
    Result<CanvasFreePoolPO> locked = lockFreePool(tx, ctx, scope, kFreePoolAbility, ability_key);
    if (!locked) {
      // A missing ability pool gives an empty answer, not an error.
      if (locked.error().Is(orm::ErrRecordNotFound)) return Ok();
      return Fail(locked.error());
    }
    CanvasFreePoolPO& pool = *locked;
    // A full pool returns with its cursor untouched, so the round later goes on from the same
    // place.
    if (pool.InUseCount >= pool.InUseLimit) return Ok();
    // A new round ends at the highest ticket id present now. Tickets admitted later wait for the
    // next round, so a steady inflow cannot keep one round open.
    if (pool.ScanRoundEndID == 0) {
      Result<orm::ResultSet> end =
          tx.Query(ctx,
                   "SELECT id FROM canvas_free_generation_admissions WHERE execution_scope = ? AND "
                   "ability_key = ? ORDER BY id DESC LIMIT 1",
                   scope, ability_key);
      if (!end) return Fail(end.error());
      if (end->empty()) return Ok();
      pool.ScanRoundEndID = end->At(0, 0).int_value();
    }
    auto query = tx.Model<CanvasFreeAdmissionPO>().Where(
        "execution_scope = ? AND ability_key = ? AND status = ? AND eligible_at <= ? AND id <= ?",
        scope, ability_key, fg::kStateWaiting, now, pool.ScanRoundEndID);
    if (pool.ScanEligibleAt) {
      // The pair is compared as a whole: after a cursor of (10:00, 7) come (10:00, 8) and (10:01,
      // 3), but not (10:00, 5).
      query.Where("(eligible_at, id) > (?, ?)", *pool.ScanEligibleAt, pool.ScanID);
    }
    ZELNOR_ASSIGN_OR_RETURN(std::vector<CanvasFreeAdmissionPO> candidates,
                            query.Order("eligible_at ASC, id ASC").Limit(batch).All(ctx));
    // An empty page closes the round and reserves nothing in this call, even if newer tickets
    // wait; the next call opens a new round.
    if (candidates.empty()) {
      pool.ScanEligibleAt.reset();
      pool.ScanID = 0;
      pool.ScanRoundEndID = 0;
      return tx.Save(ctx, &pool);
    }
    // The actor's highest daily sequence of today, per campaign and actor, looked up once a call.
    std::map<std::pair<std::string, int64_t>, int64_t> daily;
    for (const CanvasFreeAdmissionPO& candidate : candidates) {
      // Stopping before the cursor moves leaves this candidate to be visited by the next call.
      if (pool.InUseCount >= pool.InUseLimit) break;
      const fg::Ticket& c = candidate.Ticket;
      // The cursor moves before the checks below, so a candidate that is skipped is not tried
      // again until a later round and cannot hold up those behind it.
      pool.ScanEligibleAt = c.EligibleAt;
      pool.ScanID = candidate.Sequence;
      // An overdue ticket is only passed over here and stays waiting; closing it as expired is a
      // separate call.
      if (!now.Before(c.QueueDeadlineAt)) continue;
      // A workspace pool locked by another transaction is passed over instead of waited for. An
      // empty result therefore means either locked or missing.
      ZELNOR_ASSIGN_OR_RETURN(std::vector<CanvasFreePoolPO> held,
                              tx.Model<CanvasFreePoolPO>()
                                  .Where("execution_scope = ? AND pool_type = ? AND pool_key = ?",
                                         scope, kFreePoolWorkspace, c.WorkspaceID)
                                  .ForUpdate()
                                  .SkipLocked()
                                  .All(ctx));
      if (held.empty()) continue;
      CanvasFreePoolPO& workspace = held.front();
      int64_t limit = workspace.InUseLimit;
      if (policy) {
        // The position is the larger of the ticket's own number, if it is from today, and the
        // actor's highest number today. With FirstCount 3, yesterday's ticket number 5 counts as
        // 0, but a highest of 4 today makes the position 4; with LaterMaxConcurrent 2, a workspace
        // limit of 10 then becomes 2. The query is skipped when the ticket's own number already
        // exceeds FirstCount.
        int64_t position = SameDay(c.UTCUsageDay, day) ? c.DailyUsageSequence.value_or(0) : 0;
        if (position <= policy->FirstCount && !c.CampaignID.empty() && c.ActorUserID > 0) {
          auto key = std::make_pair(c.CampaignID, c.ActorUserID);
          auto hit = daily.find(key);
          if (hit == daily.end()) {
            Result<int64_t> highest =
                currentCanvasFreeDailySequenceTx(tx, ctx, scope, c.CampaignID, c.ActorUserID, day);
            if (!highest) return Fail(highest.error());
            hit = daily.emplace(key, *highest).first;
          }
          position = std::max(position, hit->second);
        }
        if (position > policy->FirstCount) {
          limit = std::min(limit, policy->LaterMaxConcurrent);
        }
      }
      if (workspace.InUseCount >= limit) continue;
      // The candidates were read without row locks, so state and cancel request are tested again
      // on the locked row.
      Result<CanvasFreeAdmissionPO> row = lockCanvasFreeTicketRow(tx, ctx, c.ID);
      if (!row) return Fail(row.error());
      if (row->Ticket.State != fg::kStateWaiting || row->Ticket.CancelRequested) continue;
      row->Ticket.State = std::string(fg::kStateReserved);
      row->Ticket.AllocationEpoch += 1;
      row->Ticket.SlotHeld = true;
      row->Ticket.ReservedUntil = now.Add(std::chrono::seconds(row->ReservationLeaseSeconds));
      ZELNOR_RETURN_IF_ERROR(saveCanvasFreeTicketMove(tx, ctx, &*row));
      // The ability pool's counters are written with its cursor below.
      pool.InUseCount += 1;
      // The waiting delta is 0 because the ticket may still come back from its reservation.
      if (Status s = updateFreePool(tx, ctx, &workspace, 0, 1); !s) return Fail(s.error());
      reserved.push_back(row->Ticket);
    }
    // The cursor is stored even when no candidate got a slot; otherwise the next call would visit
    // the same ones again.
    return tx.Save(ctx, &pool);
  });
  if (!done) return Fail(done.error());
  return reserved;
}

Result<Receipt> ClaimCanvasFreeSubmit(const Store& store, const Context& ctx,
                                      const std::string& ticket_id, int64_t epoch,
                                      const std::string& job_id, const Time& now) {
  if (job_id.empty() || now.IsZero()) return Fail(fg::ErrIdentityConflict);
  Receipt receipt;
  // The run or node run had ended: the ticket was closed, and the claim is still refused.
  bool ended = false;
  Status done = mutateCanvasFreeTicket(
      store, ctx, ticket_id, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        ended = false;
        fg::Ticket& t = locked.Row.Ticket;
        if (epoch != t.AllocationEpoch || !t.SlotHeld) return fg::ErrStaleAllocation;
        // Filled before the repeat test, so that a repeated claim gets its receipt too.
        receipt = Receipt{t.ID,          t.NodeRunID,  t.WorkflowRunID,  t.WorkspaceID,
                          t.ActorUserID, t.AbilityKey, t.AllocationEpoch};
        // Repeating a claim with the same job succeeds without touching the counters, even after
        // the lease has run out, as long as the slot is held. Another job is a conflict.
        if (t.SubmitIntentAt) {
          if (t.ProviderJobID == job_id) return Ok();
          return fg::ErrIdentityConflict;
        }
        // A job bound by EnsureCanvasFreeJob is never replaced by another.
        if (!t.ProviderJobID.empty() && t.ProviderJobID != job_id) {
          return fg::ErrIdentityConflict;
        }
        // The lease end is exclusive: reserved until 12:00:30, a claim passes at 12:00:29 and is
        // refused at 12:00:30, the moment from which ReturnCanvasFreeReservation accepts the
        // ticket.
        if (t.State != fg::kStateReserved || !t.ReservedUntil || !now.Before(*t.ReservedUntil) ||
            !now.Before(t.QueueDeadlineAt) || t.CancelRequested) {
          return fg::ErrStaleAllocation;
        }
        ZELNOR_ASSIGN_OR_RETURN(const bool live, canvasFreeRunStillLive(tx, ctx, locked));
        if (!live) {
          // The callback reports success so that the closing is committed; the flag carries the
          // refusal out of the transaction. An error returned here would undo the closing.
          ended = true;
          return closeCanvasFreeUnsubmittedRow(tx, ctx, locked, fg::kStateFailedUnsubmitted, now);
        }
        t.State = std::string(fg::kStateSubmitting);
        t.SubmitIntentAt = now;
        t.GenerationStartedAt = now;
        t.ProviderJobID = job_id;
        if (Status s = leaveCanvasFreeWaiting(tx, ctx, locked, 0); !s) return Fail(s.error());
        // Saved after leaving the waiting count, because that step zeroes HistoryReserved, one of
        // the columns written here.
        return saveCanvasFreeTicketMove(tx, ctx, &locked.Row);
      });
  if (!done) return Fail(done.error());
  if (ended) return Fail(fg::ErrStaleAllocation);
  return receipt;
}

Status ReturnCanvasFreeReservation(const Store& store, const Context& ctx,
                                   const std::string& ticket_id, int64_t epoch, const Time& now) {
  return mutateCanvasFreeTicket(
      store, ctx, ticket_id, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        fg::Ticket& t = locked.Row.Ticket;
        if (t.State != fg::kStateReserved || epoch != t.AllocationEpoch || !t.SlotHeld ||
            t.SubmitIntentAt || !t.ReservedUntil || now.Before(*t.ReservedUntil)) {
          return fg::ErrStaleAllocation;
        }
        // A node run that is gone has ended too: the return must give the slot back either way.
        Result<bool> live = canvasFreeRunStillLive(tx, ctx, locked);
        if (!live && !live.error().Is(orm::ErrRecordNotFound)) return Fail(live.error());
        if (!live || !*live) {
          return closeCanvasFreeUnsubmittedRow(tx, ctx, locked, fg::kStateFailedUnsubmitted, now);
        }
        t.SlotHeld = false;
        t.ReservedUntil.reset();
        t.State = std::string(fg::kStateWaiting);
        CanvasFreePoolPO& ability = locked.AbilityPool;
        // The count is lowered by hand, so that it and the cursor go out in one save of the pool;
        // the test keeps it from falling below zero.
        if (ability.InUseCount < 1) return ErrFreePoolAccountingConflict;
        ability.InUseCount -= 1;
        // The returned ticket goes behind the waiting tickets the open scan round has yet to
        // visit; only when none is left does the round close, so that it is reserved again at once.
        ZELNOR_ASSIGN_OR_RETURN(const bool unvisited,
                                canvasFreeRoundHasUnvisited(tx, ctx, ability, now));
        if (!unvisited) {
          ability.ScanEligibleAt.reset();
          ability.ScanID = 0;
          ability.ScanRoundEndID = 0;
        }
        ZELNOR_RETURN_IF_ERROR(tx.Save(ctx, &ability));
        // Only the slot is given back, since reserving did not lower the waiting count.
        ZELNOR_RETURN_IF_ERROR(updateFreePool(tx, ctx, &locked.WorkspacePool, 0, -1));
        // Saved after the query for unvisited tickets: until then the stored state is still
        // reserved, so the ticket does not count itself as one of them.
        return tx.Save(ctx, &locked.Row);
      });
}

Status FinishCanvasFreeProvider(const Store& store, const Context& ctx,
                                const std::string& ticket_id, int64_t epoch, const Time& now) {
  return mutateCanvasFreeTicket(
      store, ctx, ticket_id, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        fg::Ticket& t = locked.Row.Ticket;
        if (epoch != t.AllocationEpoch) return fg::ErrStaleAllocation;
        // Repeating a finish for the same epoch succeeds here, before the slot could be given back
        // twice.
        if (t.State == fg::kStateReleased && !t.SlotHeld) return Ok();
        if (!t.SubmitIntentAt || !t.SlotHeld) return fg::ErrStaleAllocation;
        t.ProviderTerminalAt = now;
        t.ReleasedAt = now;
        t.State = std::string(fg::kStateReleased);
        t.SlotHeld = false;
        // The waiting delta is 0 because the claim already took the ticket out of that count.
        if (Status s = updateFreePool(tx, ctx, &locked.AbilityPool, 0, -1); !s)
          return Fail(s.error());
        if (Status s = updateFreePool(tx, ctx, &locked.WorkspacePool, 0, -1); !s)
          return Fail(s.error());
        return saveCanvasFreeTicketMove(tx, ctx, &locked.Row);
      });
}

Status CloseCanvasFreeUnsubmitted(const Store& store, const Context& ctx,
                                  const std::string& ticket_id, const std::string& status,
                                  const Time& now) {
  if (status != fg::kStateQueueExpired && status != fg::kStateCanceled &&
      status != fg::kStateFailedUnsubmitted) {
    return fg::ErrIdentityConflict;
  }
  return mutateCanvasFreeTicket(
      store, ctx, ticket_id, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        fg::Ticket& t = locked.Row.Ticket;
        // A ticket already closed with this status is accepted as a repeat; one closed with
        // another status is refused below.
        if (t.State == status && !t.SlotHeld) return Ok();
        // Only expiry depends on the clock, and it is allowed from the deadline itself. Cancelling
        // or failing a ticket needs just that it is unsubmitted and still waiting or reserved.
        if (t.SubmitIntentAt || (t.State != fg::kStateWaiting && t.State != fg::kStateReserved) ||
            (status == fg::kStateQueueExpired && now.Before(t.QueueDeadlineAt))) {
          return fg::ErrStaleAllocation;
        }
        return closeCanvasFreeUnsubmittedRow(tx, ctx, locked, status, now);
      });
}

Status RecordCanvasFreeCheck(const Store& store, const Context& ctx, const std::string& ticket_id,
                             int64_t ordinal, int64_t events) {
  if (ordinal <= 0 || events < 1 || events > 100) return fg::ErrHistoryBudget;
  return mutateCanvasFreeTicket(
      store, ctx, ticket_id, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        CanvasFreeAdmissionPO& row = locked.Row;
        CanvasFreeRunBudgetPO& budget = locked.Budget;
        // An ordinal at or below the last one counts as recorded already, so a repeated check is
        // not charged twice: after ordinal 5, a call with 3 succeeds and changes nothing.
        if (row.LastCheckOrdinal >= ordinal) return Ok();
        if (row.HistoryReserved < events || budget.ReservedEvents < events ||
            budget.Limit - budget.ObservedEvents < events) {
          return fg::ErrHistoryBudget;
        }
        // Events move from reserved to used on both rows. With 3 events, a ticket at 10 reserved
        // and 2 consumed goes to 7 and 5, and a budget at 40 reserved and 20 observed goes to 37
        // and 23. The budget's sum stays 60, so the room for other reservations does not change.
        row.HistoryReserved -= events;
        row.HistoryConsumed += events;
        row.LastCheckOrdinal = ordinal;
        budget.ReservedEvents -= events;
        budget.ObservedEvents += events;
        if (Status s = tx.Save(ctx, &budget); !s) return Fail(s.error());
        return tx.Save(ctx, &row);
      });
}

}  // namespace zelnor::workflow
