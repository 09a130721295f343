/*
 * Turns a request for a media node run into one stored waiting ticket, or answers the ticket that
 * run already has. Control passes through three gates: a check of the request alone, an unlocked
 * lookup for a replay, and the owner hook. Then one transaction locks the rows involved, repeats
 * the checks that could have gone stale, and writes. Because a refusal inside the transaction
 * rolls it back, the daily number, the budget reservation and the pool counts stand or fall
 * together with the ticket row.
 */
#include "zelnor/workflow/freequeue/admission.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accounts/rows.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/projects/workspace.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freequeue/admission_internal.h"
#include "zelnor/workflow/freequeue/daily.h"
#include "zelnor/workflow/freequeue/daily_internal.h"
#include "zelnor/workflow/freequeue/pools.h"
#include "zelnor/workflow/freequeue/pools_internal.h"
#include "zelnor/workflow/freequeue/records.h"
#include "zelnor/workflow/store/records.h"

namespace zelnor::workflow {

namespace fg = freegeneration;

namespace {

// Stands in when the request's batch size is below 1.
constexpr int64_t kDefaultDispatchScanBatch = 64;

// Checks syntax only, since the parsed value is dropped. Empty bytes are refused, while a repeated
// key is accepted because the reader lets the last one win.
bool wellFormedJSON(const fg::RawJSON& raw) {
  if (raw.empty()) return false;
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  return json::Parse(raw.bytes, options).has_value();
}

// A string of nothing but whitespace counts as missing.
bool filled(const std::string& s) { return !TrimSpace(s).empty(); }

// Truncates toward zero, so 1.5 s becomes 1. Fractions of a second in a request are therefore lost
// in the stored second counts.
int64_t wholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Whether the resolution policy governs the ticket's ability.
bool governs(const fg::ResolutionPolicy& policy, const std::string& ability) {
  // An empty key list means the policy covers every ability.
  if (policy.AbilityKeys.empty()) return true;
  for (const std::string& key : policy.AbilityKeys) {
    if (key == ability) return true;
  }
  return false;
}

// Decides by the ticket's place in the actor's day, so it can run only once the sequence is
// allocated. Without a policy, without a named resolution, or for an ability the policy does not
// govern, it lets the ticket pass.
bool resolutionAllowed(const fg::EnqueueRequest& req, int64_t sequence) {
  if (!req.ResolutionPolicy || req.Resolution.empty() ||
      !governs(*req.ResolutionPolicy, req.Ticket.AbilityKey)) {
    return true;
  }
  const fg::ResolutionPolicy& p = *req.ResolutionPolicy;
  const int64_t n = sequence < 1 ? 1 : sequence;
  // With FirstCount 2, sequences 1 and 2 pass whatever resolution they name; sequence 3 must name
  // a later-tier one.
  if (p.FirstCount >= n) return true;
  if (req.Resolution == p.LaterResolution) return true;
  // The upscale target is open to video only; an image asking for the same resolution is refused.
  return req.Ticket.MediaType == "video" && !p.LaterUpscaleResolution.empty() &&
         req.Resolution == p.LaterUpscaleResolution;
}

// The (source, upscale) resolutions of a later-tier video that asks for the upscale target.
std::pair<std::string, std::string> upscalePair(const fg::EnqueueRequest& req, int64_t sequence) {
  if (!req.ResolutionPolicy) return {};
  const fg::ResolutionPolicy& p = *req.ResolutionPolicy;
  // With FirstCount 2, later resolution 720p and upscale 4k, a 4k video at sequence 4 gives {720p,
  // 4k}. The same video at sequence 2 gives two empty strings, because the first tier is served as
  // asked.
  if (p.LaterUpscaleResolution.empty() || req.Ticket.MediaType != "video" ||
      !governs(p, req.Ticket.AbilityKey) || p.FirstCount >= sequence ||
      req.Resolution != p.LaterUpscaleResolution) {
    return {};
  }
  return {p.LaterResolution, p.LaterUpscaleResolution};
}

// Matches the hook's answer against the ticket instead of relying on its success alone. The expiry
// must lie strictly after now, so an admission expiring at this very instant is refused.
bool ownerAdmits(const workspaceownership::Admission& a, const fg::Ticket& t, const Time& now) {
  return a.WorkspaceID == t.WorkspaceID && a.UserID == t.ActorUserID && !a.GlobalUID.empty() &&
         a.Role == "owner" && a.ExpiresAt.After(now);
}

// The run's columns as read under its row lock. Project and canvas are nullable, and the optionals
// keep NULL distinct from an empty string.
struct LockedRun {
  int64_t UserID = 0;
  std::optional<std::string> ProjectID;
  std::optional<std::string> CanvasID;
  std::string Status;
};

// Holds the run row until the transaction ends, which makes concurrent admissions into the same
// run take turns. A missing run comes back as ErrRecordNotFound.
Result<LockedRun> lockAdmissionRun(const orm::Session& tx, const Context& ctx,
                                   const std::string& workflow_run_id) {
  Result<orm::ResultSet> rs = tx.Query(
      ctx,
      LockingReadSQL(tx,
                     "SELECT user_id, project_id, canvas_id, status FROM workflow_runs WHERE "
                     "workflow_run_id = ? LIMIT 1"),
      workflow_run_id);
  if (!rs) return Fail(rs.error());
  if (rs->empty()) return Fail(orm::ErrRecordNotFound);
  LockedRun run;
  run.UserID = rs->At(0, 0).int_value();
  if (!rs->At(0, 1).IsNull()) run.ProjectID = rs->At(0, 1).text();
  if (!rs->At(0, 2).IsNull()) run.CanvasID = rs->At(0, 2).text();
  run.Status = rs->At(0, 3).text();
  return run;
}

// Fills in only ID and GlobalUID; the other fields of the returned row keep their defaults and
// must not be read or saved back.
Result<database::UserPO> lockAdmissionUser(const orm::Session& tx, const Context& ctx,
                                           int64_t user_id) {
  Result<orm::ResultSet> rs = tx.Query(
      ctx, LockingReadSQL(tx, "SELECT id, global_uid FROM users WHERE id = ? LIMIT 1"), user_id);
  if (!rs) return Fail(rs.error());
  if (rs->empty()) return Fail(orm::ErrRecordNotFound);
  database::UserPO user;
  user.ID = rs->At(0, 0).int_value();
  user.GlobalUID = rs->At(0, 1).text();
  return user;
}

// The admission transaction, from the run lock to the counted ticket.
Result<fg::Ticket> admitInTx(const orm::Session& tx, const Context& ctx,
                             const fg::EnqueueRequest& req,
                             const workspaceownership::Admission& admission,
                             const Clock& process_clock) {
  const fg::Ticket& asked = req.Ticket;
  Result<LockedRun> run = lockAdmissionRun(tx, ctx, asked.WorkflowRunID);
  if (!run) return Fail(run.error());
  // The run must belong to the actor, the project and the canvas that the ticket names. A run
  // whose project or canvas is NULL matches no ticket.
  if (run->UserID != asked.ActorUserID || !run->ProjectID || *run->ProjectID != asked.ProjectID ||
      !run->CanvasID || *run->CanvasID != asked.CanvasID) {
    return Fail(fg::ErrIdentityConflict);
  }

  // Repeats the caller's lookup, now under the run lock. Two requests for one node run can both
  // miss the first lookup; the second to get the lock finds the winner's ticket here and answers
  // it instead of inserting another.
  CanvasFreeAdmissionPO stored;
  Status found = tx.Model<CanvasFreeAdmissionPO>()
                     .Where("node_run_id = ?", asked.NodeRunID)
                     .Take(ctx, &stored);
  if (found) {
    if (fg::SameIdentity(stored.Ticket, asked)) return stored.Ticket;
    return Fail(fg::ErrIdentityConflict);
  }
  if (!found.error().Is(orm::ErrRecordNotFound)) return Fail(found.error());
  // Comes after the replay answer on purpose: a finished run still answers a ticket it already
  // holds, but takes no new one.
  if (IsTerminalRunStatus(run->Status)) return Fail(fg::ErrIdentityConflict);

  Result<database::UserPO> user = lockAdmissionUser(tx, ctx, asked.ActorUserID);
  if (!user) return Fail(user.error());
  // The hook answered before any lock was held, and waiting for locks takes time. So the expiry is
  // measured again with a fresh clock reading, and the global id is compared with the locked users
  // row.
  if (user->GlobalUID != admission.GlobalUID || !admission.ExpiresAt.After(process_clock())) {
    return Fail(fg::ErrOwnerRequired);
  }

  database::ProjectPO project;
  Status locked = tx.Model<database::ProjectPO>()
                      .Where("project_id = ?", asked.ProjectID)
                      .ForUpdate()
                      .Take(ctx, &project);
  if (!locked) return Fail(locked.error());
  Result<std::string> workspace =
      database::ResolveProjectWorkspaceID(database::Database(tx, false), ctx, &project);
  if (!workspace) return Fail(workspace.error());
  if (*workspace != asked.WorkspaceID || project.IsDeleted) return Fail(fg::ErrIdentityConflict);

  // One database reading serves the usage day and all the ticket's times, so they cannot disagree
  // around midnight. It is taken before the daily lock because that lock is keyed by the day.
  Result<Time> now = freeDBNow(tx, ctx);
  if (!now) return Fail(now.error());
  const Time day = canvasFreeUTCDay(*now);
  if (Status s = lockCanvasFreeDailyUsage(tx, ctx, asked.ExecutionScope, asked.CampaignID,
                                          asked.ActorUserID, day);
      !s) {
    return Fail(s.error());
  }

  // Ability pool first, workspace pool second: admissions that share both pools must lock them in
  // one order or they could deadlock. The revision and hash go along because a pool refuses a
  // different hash under the same revision.
  Result<CanvasFreePoolPO> ability =
      ensureFreePool(tx, ctx, asked.ExecutionScope, kFreePoolAbility, asked.AbilityKey,
                     req.MaxConcurrent, req.MaxWaiting, asked.ConfigRevision, asked.ConfigHash);
  if (!ability) return Fail(ability.error());
  Result<CanvasFreePoolPO> pool = ensureFreePool(
      tx, ctx, asked.ExecutionScope, kFreePoolWorkspace, asked.WorkspaceID,
      req.WorkspaceMaxConcurrent, req.WorkspaceMaxWaiting, asked.ConfigRevision, asked.ConfigHash);
  if (!pool) return Fail(pool.error());
  // Both pools are checked before either count changes. With a limit of 2, two tickets may wait
  // and the third is refused.
  if (ability->WaitingCount >= ability->WaitingLimit || pool->WaitingCount >= pool->WaitingLimit) {
    return Fail(fg::ErrQueueFull);
  }

  // Reserves the history for the longest possible wait: the checks rounded up, plus two, times the
  // events per check. For 601 s at 30 s and 5 events that is (21 + 2) * 5 = 115. Validation keeps
  // the interval at 1 s or more, so the division is defined, and the bounds on the other factors
  // keep the product far from overflow.
  const int64_t interval = req.CheckInterval.count();
  const int64_t checks = (req.MaxQueueWait.count() + interval - 1) / interval;
  const int64_t reservation = (checks + 2) * req.HistoryEventsPerCheck;
  Result<CanvasFreeRunBudgetPO> budget =
      reserveCanvasFreeBudget(tx, ctx, asked.WorkflowRunID, reservation, req.RunHistoryLimit);
  if (!budget) return Fail(budget.error());

  // Matching on both ids means a node run of another run reads as not found.
  Result<orm::ResultSet> node =
      tx.Query(ctx,
               LockingReadSQL(tx,
                              "SELECT status FROM workflow_node_runs WHERE node_run_id = ? AND "
                              "workflow_run_id = ? LIMIT 1"),
               asked.NodeRunID, asked.WorkflowRunID);
  if (!node) return Fail(node.error());
  if (node->empty()) return Fail(orm::ErrRecordNotFound);
  if (IsTerminalNodeRunStatus(node->At(0, 0).text())) return Fail(fg::ErrIdentityConflict);

  // The number is taken after the queue, budget and node checks, and the tier and wait depend on
  // it. If one of those two refuses, the rollback gives the number back.
  Result<int64_t> sequence = allocateCanvasFreeDailySequence(
      tx, ctx, asked.ExecutionScope, asked.CampaignID, asked.ActorUserID, day);
  if (!sequence) return Fail(sequence.error());
  if (!resolutionAllowed(req, *sequence)) return Fail(fg::ErrResolutionTierExceeded);

  Result<int64_t> wait = fg::WaitSeconds(req.WaitPolicy, wholeSeconds(req.MinWait), *sequence);
  // The wait must be strictly shorter than the queue wait, or the ticket would become eligible no
  // earlier than its deadline. A failure to compute the wait is reported as the same conflict.
  if (!wait || std::chrono::seconds(*wait) >= req.MaxQueueWait) {
    return Fail(fg::ErrIdentityConflict);
  }
  const auto [source, upscale] = upscalePair(req, *sequence);
  // Writes the decided wait, day and sequence into the rule snapshot, so the ticket carries the
  // terms it was admitted under.
  Result<std::string> snapshot = freezeCanvasFreeWaitSnapshot(asked.RuleSnapshot.bytes, *wait, day,
                                                              *sequence, source, upscale);
  if (!snapshot) return Fail(snapshot.error());

  CanvasFreeAdmissionPO row;
  row.FreeUsageStatus = std::string(kFreeUsagePending);
  // Copies the request's ticket whole, then overwrites the fields that admission decides. State,
  // slot, provider ids and cancellation supplied by the caller therefore have no effect.
  row.Ticket = asked;
  fg::Ticket& t = row.Ticket;
  t.UTCUsageDay = day;
  t.DailyUsageSequence = *sequence;
  t.OwnerUserIDAtAdmission = admission.UserID;
  t.State = std::string(fg::kStateWaiting);
  t.EnqueuedAt = *now;
  t.EligibleAt = now->Add(std::chrono::seconds(*wait));
  t.QueueDeadlineAt = now->Add(req.MaxQueueWait);
  t.NextCheckAt = t.EligibleAt;
  t.AdmissionCheckIntervalSeconds = wholeSeconds(req.CheckInterval);
  if (t.DispatchScanBatchSize < 1) t.DispatchScanBatchSize = kDefaultDispatchScanBatch;
  t.HistoryEventsPerCheck = req.HistoryEventsPerCheck;
  t.AllocationEpoch = 0;
  t.SlotHeld = false;
  t.SubmitIntentAt.reset();
  t.ProviderJobID.clear();
  t.ProviderTaskID.clear();
  t.CancelRequested = false;
  t.RuleSnapshot.bytes = std::move(*snapshot);
  // A lease longer than the check interval is kept; otherwise it becomes three intervals. At 30 s,
  // a lease of 45 s stays 45, while one of exactly 30 s becomes 90.
  row.ReservationLeaseSeconds = wholeSeconds(
      req.CheckInterval < req.ReservationLease ? req.ReservationLease : 3 * req.CheckInterval);
  row.HistoryReserved = reservation;
  row.HistoryConsumed = 0;
  row.LastCheckOrdinal = 0;
  row.CreatedAt = *now;
  row.UpdatedAt = *now;
  if (Status s = tx.Create(ctx, &row); !s) return Fail(s.error());

  // Adds one waiting ticket to each pool in the transaction that inserts the row, which keeps the
  // counts equal to the tickets stored.
  if (Status s = updateFreePool(tx, ctx, &*ability, 1, 0); !s) return Fail(s.error());
  if (Status s = updateFreePool(tx, ctx, &*pool, 1, 0); !s) return Fail(s.error());
  return row.Ticket;
}

}  // namespace

// The arithmetic in admitInTx relies on these bounds, above all on a check interval that is not
// zero.
bool validFreeRequest(const fg::EnqueueRequest& r) {
  const fg::Ticket& t = r.Ticket;
  for (const std::string* id :
       {&t.ID, &t.NodeRunID, &t.WorkflowRunID, &t.ProjectID, &t.CanvasID, &t.LocalWorkspaceID,
        &t.WorkspaceID, &t.AbilityKey, &t.ExecutionScope, &t.InputHash, &t.ConfigHash}) {
    if (!filled(*id)) return false;
  }
  if (t.ActorUserID <= 0 || t.ConfigRevision <= 0) return false;
  if (t.MediaType != "image" && t.MediaType != "video") return false;
  if (!wellFormedJSON(t.FrozenInput) || !wellFormedJSON(t.ExecutionPlan) ||
      !wellFormedJSON(t.RuleSnapshot)) {
    return false;
  }
  if (r.MaxConcurrent <= 0 || r.MaxWaiting <= 0 || r.WorkspaceMaxConcurrent <= 0 ||
      r.WorkspaceMaxWaiting <= 0) {
    return false;
  }
  const Duration day = std::chrono::hours(24);
  // The maximum queue wait may be exactly 24 hours but not a nanosecond more, and the minimum wait
  // must stay below it.
  if (r.MinWait < Duration(0) || r.MinWait >= r.MaxQueueWait || r.MaxQueueWait > day) return false;
  if (r.CheckInterval < std::chrono::seconds(1) || r.CheckInterval > std::chrono::seconds(300)) {
    return false;
  }
  if (r.HistoryEventsPerCheck < 1 || r.HistoryEventsPerCheck > 100) return false;
  return r.RunHistoryLimit >= 1 && r.RunHistoryLimit <= 20000;
}

Result<fg::Ticket> EnqueueCanvasFree(const Store& store, const Context& ctx,
                                     const fg::EnqueueRequest& request) {
  // Runs before any database or hook call, so a malformed request costs neither.
  if (!validFreeRequest(request)) return Fail(fg::ErrIdentityConflict);
  const fg::Ticket& asked = request.Ticket;
  Result<std::optional<fg::Ticket>> existing = GetCanvasFreeTicket(store, ctx, asked.NodeRunID);
  if (!existing) return Fail(existing.error());
  // Answering a replay here needs no owner hook, so a retry succeeds even when membership cannot
  // be checked.
  if (*existing) {
    if (fg::SameIdentity(**existing, asked)) return std::move(**existing);
    return Fail(fg::ErrIdentityConflict);
  }
  const CanvasFreeOwnerAdmission& hook = store.canvasFreeOwnerAdmission();
  if (!hook) return Fail(fg::ErrMembershipUnavailable);
  Result<workspaceownership::Admission> admission =
      hook(ctx, asked.LocalWorkspaceID, asked.WorkspaceID, asked.ActorUserID);
  if (!admission) return Fail(admission.error());
  const Clock& clock = store.db().clock();
  if (!ownerAdmits(*admission, asked, clock())) return Fail(fg::ErrOwnerRequired);

  // The transaction callback returns only a status, so the ticket leaves through this variable. It
  // is read only after the commit has succeeded.
  std::optional<fg::Ticket> admitted;
  Status done = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<fg::Ticket> ticket = admitInTx(tx, ctx, request, *admission, clock);
    if (!ticket) return Fail(ticket.error());
    admitted = std::move(*ticket);
    return Ok();
  });
  if (!done) return Fail(done.error());
  return std::move(*admitted);
}

}  // namespace zelnor::workflow
