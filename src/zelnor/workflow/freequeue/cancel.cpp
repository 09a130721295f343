/*
 * Cancels free generation tickets, one at a time or for a whole run, and schedules checks on
 * tickets that are still open. A ticket without a submit intent is canceled outright and gives
 * back its pool counts and history reservation; one with an intent becomes outcome unknown and
 * keeps what it holds until it is reconciled. Both cancel paths take that decision from
 * planCanvasFreeCancel and differ in how they write it. Reconciling starts with a claim that
 * raises the ticket's version, and rescheduling or recording a provider task works only with the
 * version from the latest claim.
 */
#include "zelnor/workflow/freequeue/cancel.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freequeue/cancel_internal.h"
#include "zelnor/workflow/freequeue/daily.h"
#include "zelnor/workflow/freequeue/daily_internal.h"
#include "zelnor/workflow/freequeue/dispatch.h"
#include "zelnor/workflow/freequeue/dispatch_internal.h"
#include "zelnor/workflow/freequeue/pools.h"
#include "zelnor/workflow/freequeue/pools_internal.h"

namespace zelnor::workflow {

namespace fg = freegeneration;

// Returned by CancelCanvasFreeRunTx before it locks a pool or writes anything, so an oversized run
// is refused whole and never partly canceled.
const Error ErrCanvasFreeRunCancelTooLarge =
    Error::New("free generation run exceeds history-bounded cancellation size");

namespace {

// How far a claim pushes next_check_at ahead. If the claimant never reschedules the ticket, it
// comes due again after this time.
constexpr std::chrono::seconds kReconcileClaim{60};
constexpr size_t kCancelSlice = 1000;
// Spliced into SQL as text, so it must stay a fixed literal. Being a single IN test, it can be
// joined with AND without parentheses.
constexpr std::string_view kOpenStates =
    "status IN ('waiting','reserved','submitting','running','outcome_unknown')";

// A ticket in one of these states is left untouched by a cancel. That makes cancelling twice
// harmless: the second call finds the canceled state and does not lower the counters again.
bool FinalState(std::string_view s) {
  return s == fg::kStateReleased || s == fg::kStateCanceled || s == fg::kStateQueueExpired ||
         s == fg::kStateFailedUnsubmitted;
}

using PoolKey = std::tuple<std::string, std::string, std::string>;  // type, scope, key

}  // namespace

namespace {

// What cancelling one ticket changes besides its row: both pools' counters and whether its history
// reservation goes back to the run budget.
struct CanvasFreeCancelEffect {
  // False means the ticket was already final and there is nothing to write.
  bool changed = false;
  // This and in_use are amounts to add to the counters, either -1 or 0, and they apply equally to
  // the ability pool and the workspace pool.
  int64_t waiting = 0;
  int64_t in_use = 0;
  bool returns_history = false;
};

// Cancels the row in memory (the history columns excepted).
Result<CanvasFreeCancelEffect> planCanvasFreeCancel(CanvasFreeAdmissionPO* row, const Time& now) {
  fg::Ticket& t = row->Ticket;
  CanvasFreeCancelEffect effect;
  if (FinalState(t.State)) return effect;
  effect.changed = true;
  t.CancelRequested = true;
  // With an intent recorded, the submission may already have gone out, so the slot, the counts and
  // the history reservation stay in place. Setting the next check to now makes the ticket due for
  // reconciling at once.
  if (t.SubmitIntentAt) {
    t.State = std::string(fg::kStateOutcomeUnknown);
    t.NextCheckAt = now;
    return effect;
  }
  // Without an intent, only waiting and reserved tickets can be canceled. A running ticket with no
  // intent contradicts itself and is refused; the cancel flag set above is then lost, because
  // callers return without saving the row.
  if (t.State != fg::kStateWaiting && t.State != fg::kStateReserved) {
    return Fail(fg::ErrIdentityConflict);
  }
  effect.waiting = -1;
  // Must be read before SlotHeld is cleared below. A ticket that holds a slot gives -1 waiting and
  // -1 in use, while one without a slot gives -1 and 0.
  effect.in_use = t.SlotHeld ? -1 : 0;
  effect.returns_history = true;
  t.State = std::string(fg::kStateCanceled);
  t.SlotHeld = false;
  t.ReleasedAt = now;
  t.ReservedUntil.reset();
  return effect;
}

}  // namespace

// Expects the ticket, its two pools and its budget as already locked in tx. An error can come
// after a pool has been written, so the caller has to roll the transaction back.
Status cancelCanvasFreeRow(const orm::Session& tx, const Context& ctx, CanvasFreeAdmissionPO* row,
                           CanvasFreePoolPO* ability, CanvasFreePoolPO* workspace,
                           CanvasFreeRunBudgetPO* budget, const Time& now) {
  Result<CanvasFreeCancelEffect> effect = planCanvasFreeCancel(row, now);
  if (!effect) return Fail(effect.error());
  if (!effect->changed) return Ok();
  // Both amounts are zero for an outcome that is unknown, so in that case only the ticket row is
  // saved.
  if (effect->waiting != 0 || effect->in_use != 0) {
    if (Status s = updateFreePool(tx, ctx, ability, effect->waiting, effect->in_use); !s)
      return Fail(s.error());
    if (Status s = updateFreePool(tx, ctx, workspace, effect->waiting, effect->in_use); !s)
      return Fail(s.error());
  }
  if (effect->returns_history) {
    if (Status s = releaseCanvasFreeBudget(tx, ctx, budget, row); !s) return Fail(s.error());
  }
  // Saved after the budget release, which handles the history columns that the plan leaves alone.
  return tx.Save(ctx, row);
}

Status CancelCanvasFreeTicket(const Store& store, const Context& ctx,
                              const std::string& node_run_id, const Time& now) {
  if (Status s = database::CheckCallerID("free node run", node_run_id); !s) return Fail(s.error());
  Result<std::optional<fg::Ticket>> ticket = GetCanvasFreeTicket(store, ctx, node_run_id);
  if (!ticket) return Fail(ticket.error());
  // A node run without a ticket has nothing to cancel, which counts as success.
  if (!*ticket) return Ok();
  // The lookup above only supplies the ticket ID. The decision is made on the locked row, so a
  // ticket that became final in between is left as it is.
  return mutateCanvasFreeTicket(
      store, ctx, (*ticket)->ID, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        return cancelCanvasFreeRow(tx, ctx, &locked.Row, &locked.AbilityPool, &locked.WorkspacePool,
                                   &locked.Budget, now);
      });
}

// Works inside the caller's transaction and writes slice by slice, so on an error the caller must
// roll back or some tickets stay canceled with the counters unchanged.
Status CancelCanvasFreeRunTx(const orm::Session& tx, const Context& ctx,
                             const std::string& workflow_run_id, const Time& now) {
  // The caller's update already holds the run row: this read takes no lock of its own.
  Result<orm::ResultSet> run =
      tx.Query(ctx,
               "SELECT canvas_free_origin FROM workflow_runs WHERE workflow_run_id = ? "
               "ORDER BY id LIMIT 1",
               workflow_run_id);
  if (!run) return Fail(run.error());
  if (run->empty()) return orm::ErrRecordNotFound;
  if (run->At(0, 0).text() != kCanvasFreeOriginInteractive) return Ok();
  Result<bool> ready = tx.HasTable(ctx, kCanvasFreeAdmissionsTable);
  if (!ready) return Fail(ready.error());
  if (!*ready) return Ok();
  // Asks for one row more than the limit, so a run exactly at the limit can be told from one above
  // it without counting all its tickets.
  Result<orm::ResultSet> open =
      tx.Query(ctx,
               "SELECT ticket_id, execution_scope, ability_key, ostrande_workspace_id FROM "
               "canvas_free_generation_admissions WHERE workflow_run_id = ? AND " +
                   std::string(kOpenStates) + " ORDER BY id ASC LIMIT ?",
               workflow_run_id, kCanvasFreeRunCancelLimit + 1);
  if (!open) return Fail(open.error());
  if (open->empty()) return Ok();
  if (static_cast<int64_t>(open->size()) > kCanvasFreeRunCancelLimit) {
    return ErrCanvasFreeRunCancelTooLarge;
  }
  // std::string compares as bytes; "ability" sorts before "workspace".
  std::map<PoolKey, CanvasFreePoolPO> pools;
  // Collects each pool once, since emplace ignores a key already present: 300 tickets of one
  // ability and one workspace in the same scope need just two pool locks.
  for (size_t i = 0; i < open->size(); ++i) {
    const std::string scope = open->At(i, 1).text();
    pools.emplace(PoolKey{std::string(kFreePoolAbility), scope, open->At(i, 2).text()},
                  CanvasFreePoolPO{});
    pools.emplace(PoolKey{std::string(kFreePoolWorkspace), scope, open->At(i, 3).text()},
                  CanvasFreePoolPO{});
  }
  // Walking the map locks the pools in sorted order, so two runs that share pools take them in the
  // same sequence and do not block each other crosswise.
  for (auto& [key, pool] : pools) {
    Result<CanvasFreePoolPO> locked =
        lockFreePool(tx, ctx, std::get<1>(key), std::get<0>(key), std::get<2>(key));
    if (!locked) return Fail(locked.error());
    pool = std::move(*locked);
  }
  Result<CanvasFreeRunBudgetPO> budget = lockCanvasFreeBudget(tx, ctx, workflow_run_id);
  if (!budget) return Fail(budget.error());
  // The tickets are locked in ascending id, a slice at a time, and cancelled in memory; the pools
  // and the budget are written once each, the tickets by one statement per slice and outcome.
  std::map<PoolKey, std::pair<int64_t, int64_t>> deltas;  // waiting, in use
  int64_t history = 0;
  for (size_t first = 0; first < open->size(); first += kCancelSlice) {
    const size_t last = std::min(open->size(), first + kCancelSlice);
    std::vector<std::string> ids;
    for (size_t i = first; i < last; ++i) ids.push_back(open->At(i, 0).text());
    // Reads the rows again under lock and without the state filter. A ticket that became final
    // since the listing is still returned, so the count matches, and it is then skipped as
    // unchanged.
    ZELNOR_ASSIGN_OR_RETURN(std::vector<CanvasFreeAdmissionPO> rows,
                            tx.Model<CanvasFreeAdmissionPO>()
                                .Where("?", database::IDIn(tx, "ticket_id", ids))
                                .Order("id ASC")
                                .ForUpdate()
                                .All(ctx));
    if (rows.size() != ids.size()) return orm::ErrRecordNotFound;
    std::vector<std::string> canceled;
    std::vector<std::string> unknown;
    for (CanvasFreeAdmissionPO& row : rows) {
      Result<CanvasFreeCancelEffect> effect = planCanvasFreeCancel(&row, now);
      if (!effect) return Fail(effect.error());
      if (!effect->changed) continue;
      const fg::Ticket& t = row.Ticket;
      // No history returned means the outcome is unknown. Both amounts are zero then, so the pools
      // need no entry.
      if (!effect->returns_history) {
        unknown.push_back(t.ID);
        continue;
      }
      // A negative reservation would raise the budget when subtracted from it, so it is refused.
      if (row.HistoryReserved < 0) return ErrFreeHistoryAccountingConflict;
      history += row.HistoryReserved;
      for (PoolKey key :
           {PoolKey{std::string(kFreePoolAbility), t.ExecutionScope, t.AbilityKey},
            PoolKey{std::string(kFreePoolWorkspace), t.ExecutionScope, t.WorkspaceID}}) {
        deltas[key].first += effect->waiting;
        deltas[key].second += effect->in_use;
      }
      canceled.push_back(t.ID);
    }
    // The in-memory rows are not saved, so this statement has to repeat every field the plan sets
    // for a canceled ticket. A field added there must be added here too. Zeroing history_reserved
    // matches the amount summed above.
    if (!canceled.empty()) {
      Result<int64_t> done = tx.Exec(
          ctx,
          "UPDATE canvas_free_generation_admissions SET status = ?, cancel_requested = TRUE, "
          "slot_held = FALSE, released_at = ?, reserved_until = NULL, history_reserved = 0, "
          "updated_at = ? WHERE ?",
          fg::kStateCanceled, now, tx.Now(), database::IDIn(tx, "ticket_id", canceled));
      if (!done) return Fail(done.error());
    }
    // Leaves slot_held and history_reserved alone, because these tickets keep both until their
    // outcome is known.
    if (!unknown.empty()) {
      Result<int64_t> done = tx.Exec(
          ctx,
          "UPDATE canvas_free_generation_admissions SET status = ?, cancel_requested = TRUE, "
          "next_check_at = ?, updated_at = ? WHERE ?",
          fg::kStateOutcomeUnknown, now, tx.Now(), database::IDIn(tx, "ticket_id", unknown));
      if (!done) return Fail(done.error());
    }
  }
  // Each pool is written once with its total. Three canceled tickets of which one held a slot give
  // -3 waiting and -1 in use.
  for (auto& [key, delta] : deltas) {
    if (Status s = updateFreePool(tx, ctx, &pools[key], delta.first, delta.second); !s)
      return Fail(s.error());
  }
  if (history > 0) {
    // Checked before subtracting, so the reserved count cannot fall below zero.
    if (budget->ReservedEvents < history) return ErrFreeHistoryAccountingConflict;
    budget->ReservedEvents -= history;
    if (Status s = tx.Save(ctx, &*budget); !s) return Fail(s.error());
  }
  return Ok();
}

// Reads the due tickets without locking them, then claims each with a conditional update. The
// result can be shorter than the limit, or empty, even when tickets were due.
Result<std::vector<fg::Ticket>> ListCanvasFreeReconcileCandidates(const Store& store,
                                                                  const Context& ctx,
                                                                  const std::string& scope,
                                                                  const Time& now, int64_t limit) {
  if (scope.empty() || limit < 1 || limit > 1000) return Fail(fg::ErrIdentityConflict);
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<CanvasFreeAdmissionPO> due,
      store.db()
          .Model<CanvasFreeAdmissionPO>()
          .Where("execution_scope = ? AND " + std::string(kOpenStates) + " AND next_check_at <= ?",
                 scope, now)
          .Order("next_check_at ASC, id ASC")
          .Limit(limit)
          .All(ctx));
  std::vector<fg::Ticket> claimed;
  for (CanvasFreeAdmissionPO& row : due) {
    fg::Ticket& t = row.Ticket;
    // The version in the WHERE clause lets one claimant win. If two workers both read version 7,
    // the first update sets 8 and the second matches no row, so that worker skips the ticket.
    Result<int64_t> changed = store.db().Exec(
        ctx,
        "UPDATE canvas_free_generation_admissions SET reconcile_version = ?, next_check_at = ? "
        "WHERE ticket_id = ? AND reconcile_version = ? AND next_check_at <= ? AND " +
            std::string(kOpenStates),
        t.ReconcileVersion + 1, now.Add(kReconcileClaim), t.ID, t.ReconcileVersion, now);
    // Tickets claimed earlier in the loop are not returned on an error; they come due again once
    // their claim time has passed.
    if (!changed) return Fail(changed.error());
    if (*changed == 0) continue;
    // Brings the copy level with the stored version, which ScheduleCanvasFreeReconcile and
    // RecordCanvasFreeProviderTask compare against. NextCheckAt in the copy still has the old
    // time.
    t.ReconcileVersion += 1;
    claimed.push_back(std::move(t));
  }
  return claimed;
}

// Does not raise the version, so the holder of a claim can reschedule more than once until someone
// else claims the ticket.
Status ScheduleCanvasFreeReconcile(const Store& store, const Context& ctx,
                                   const fg::Ticket& claimed, const Time& next_check) {
  if (Status s = database::CheckCallerID("free ticket", claimed.ID); !s) return Fail(s.error());
  Result<int64_t> changed =
      store.db().Exec(ctx,
                      "UPDATE canvas_free_generation_admissions SET next_check_at = ? WHERE "
                      "ticket_id = ? AND reconcile_version = ?",
                      next_check, claimed.ID, claimed.ReconcileVersion);
  if (!changed) return Fail(changed.error());
  if (*changed == 0) return fg::ErrStaleAllocation;
  return Ok();
}

Status RecordCanvasFreeProviderTask(const Store& store, const Context& ctx,
                                    const fg::Ticket& claimed,
                                    const std::string& provider_task_id) {
  if (provider_task_id.empty()) return fg::ErrIdentityConflict;
  return mutateCanvasFreeTicket(
      store, ctx, claimed.ID, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        fg::Ticket& t = locked.Row.Ticket;
        // The claim and the allocation must both still be current, and a submit intent must exist,
        // since a provider task cannot belong to a ticket that was never submitted.
        if (t.ReconcileVersion != claimed.ReconcileVersion ||
            t.AllocationEpoch != claimed.AllocationEpoch || !t.SubmitIntentAt) {
          return fg::ErrStaleAllocation;
        }
        // The first task ID stands. Recording the same one again is accepted, so a retry works,
        // but a different one is a conflict.
        if (!t.ProviderTaskID.empty() && t.ProviderTaskID != provider_task_id) {
          return fg::ErrIdentityConflict;
        }
        t.ProviderTaskID = provider_task_id;
        // A ticket with a cancel requested, or without its slot, gets the task ID but keeps its
        // state, so a canceled ticket does not turn back to running.
        if (t.SlotHeld && !t.CancelRequested) t.State = std::string(fg::kStateRunning);
        return tx.Save(ctx, &locked.Row);
      });
}

// Failed lookups count as not ready. Only a positive answer is latched, so a schema completed
// later is noticed on the next call, and after that the lookups are skipped.
bool CanvasFreeGenerationSchemaReady(const Store& store, const Context& ctx) {
  if (!store.HasDB()) return false;
  if (store.CanvasFreeSchemaReady()) return true;
  const orm::Session& db = store.db();
  Result<bool> table = db.HasTable(ctx, kCanvasFreeAdmissionsTable);
  if (!table || !*table) return false;
  // The table alone is not enough: it may exist without the daily usage columns or their index, so
  // each is checked before latching.
  for (std::string_view column : {"utc_usage_day", "daily_usage_sequence"}) {
    Result<bool> has = db.HasColumn(ctx, kCanvasFreeAdmissionsTable, column);
    if (!has || !*has) return false;
  }
  Result<bool> index =
      db.HasIndex(ctx, kCanvasFreeAdmissionsTable, "idx_canvas_free_daily_sequence");
  if (!index || !*index) return false;
  store.LatchCanvasFreeSchemaReady();
  return true;
}

}  // namespace zelnor::workflow
