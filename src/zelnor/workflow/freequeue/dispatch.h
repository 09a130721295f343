// Fair dispatch of waiting free-generation tickets, the reservation holder's calls (submit claim,
// return of a lapsed lease, release after the provider, closing an unsubmitted ticket) and the
// recording of admission checks.
//
// Lock order of every single-ticket change (mutateCanvasFreeTicket), in one transaction: the
// workflow run, the ability pool, the workspace pool, the run budget, the ticket row, then the node
// run and the node execution job. Dispatch takes a prefix of it: the ability pool, then workspace
// pools with SKIP LOCKED (a held workspace is passed over for the scan round), then ticket rows.
//
// A ticket leaves the queue by its own locked rows, whatever ended its run: a claim, the job's
// ensure or the return of a lapsed reservation that finds the run or the node run finished closes
// the ticket "failed_unsubmitted" (slot, waiting place and history given back) and commits that,
// the claim still answering ErrStaleAllocation. A returned reservation never goes ahead of the
// waiting tickets the open scan round has not visited: the cursor stays, and the round closes on
// return only when nothing eligible is left after it (one indexed read under the ability pool's
// lock), so a lone ticket is reserved again at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/freegeneration/policy.h"
#include "zelnor/workflow/freequeue/records.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// What a submit claim hands back to the holder.
struct Receipt {
  std::string TicketID;
  std::string NodeRunID;
  std::string WorkflowRunID;
  std::string WorkspaceID;
  int64_t ActorUserID = 0;
  std::string AbilityKey;
  int64_t AllocationEpoch = 0;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The rows a single-ticket change holds locked.
struct CanvasFreeLockedTicket {
  WorkflowRunPO Run;
  CanvasFreePoolPO AbilityPool;
  CanvasFreePoolPO WorkspacePool;
  CanvasFreeRunBudgetPO Budget;
  CanvasFreeAdmissionPO Row;
};
using CanvasFreeTicketChange = std::function<Status(orm::Session& tx, CanvasFreeLockedTicket&)>;

// ErrIdentityConflict for an empty scope or ability, a zero now, or a batch outside 1..1000.
// With a policy, a workspace's limit drops to later_max_concurrent for an actor whose daily
// position is past first_count. Reserves, in (eligible_at, id) order after the ability's scan
// cursor, the waiting tickets whose two pools have room; tickets admitted after the scan round
// opened wait for the next round, and a passed ticket (deadline reached, workspace full or held by
// another transaction) is visited again only in the next round. Answers the reserved tickets as
// written.
Result<std::vector<freegeneration::Ticket>> DispatchCanvasFree(
    const Store& store, const Context& ctx, const std::string& scope,
    const std::string& ability_key, const Time& now, int64_t batch,
    const std::optional<freegeneration::ConcurrencyPolicy>& policy = std::nullopt);

// Turns a live reservation into a submission ("reserved" to "submitting") bound to job_id. A repeat
// with the same job answers the same receipt; a ticket already bound to another job is
// ErrIdentityConflict; a lapsed, stale or finished reservation is ErrStaleAllocation. When the
// ticket's run or node run has finished, the ticket is closed "failed_unsubmitted" (that change
// commits) and the claim is still ErrStaleAllocation.
Result<Receipt> ClaimCanvasFreeSubmit(const Store& store, const Context& ctx,
                                      const std::string& ticket_id, int64_t epoch,
                                      const std::string& job_id, const Time& now);
// Puts a reservation whose lease has lapsed unclaimed back in the queue. It is visited again after
// the waiting tickets that the ability's open scan round has not reached yet; only when there are
// none does the round close, so that the next dispatch can reserve it at once. A ticket whose run
// or node run has finished is closed "failed_unsubmitted" instead.
Status ReturnCanvasFreeReservation(const Store& store, const Context& ctx,
                                   const std::string& ticket_id, int64_t epoch, const Time& now);
// Gives the slot back once the provider has finished ("released"); a repeat succeeds unchanged.
Status FinishCanvasFreeProvider(const Store& store, const Context& ctx,
                                const std::string& ticket_id, int64_t epoch, const Time& now);
// Closes a ticket that was never submitted as "queue_expired" (deadline reached), "canceled" or
// "failed_unsubmitted"; any other status is ErrIdentityConflict, unsent.
Status CloseCanvasFreeUnsubmitted(const Store& store, const Context& ctx,
                                  const std::string& ticket_id, const std::string& status,
                                  const Time& now);
// Records one admission check of a waiting ticket, moving `events` of its history reservation to
// the run's observed events; a check at or below the last ordinal changes nothing.
Status RecordCanvasFreeCheck(const Store& store, const Context& ctx, const std::string& ticket_id,
                             int64_t ordinal, int64_t events);

// Open ticket states: the ones run cancellation, reconciliation and the capacity snapshot look at.
bool CanvasFreeOpenState(std::string_view state);

}  // namespace zelnor::workflow
