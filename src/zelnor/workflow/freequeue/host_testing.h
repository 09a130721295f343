// The host's loops around the free-generation queue, as plain functions on an injected `now`, for
// the soak test and the benchmark: a dispatcher, a reservation holder (ensure the job, claim,
// bind, finish; or reject; or let the lease lapse and return it), a reconciler, the usage sync
// and cancellations of tickets and runs.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/common/workflowjob/media.h"
#include "zelnor/common/workflowjob/workflowjob.h"
#include "zelnor/workflow/freegeneration/policy.h"
#include "zelnor/workflow/freequeue/cancel.h"
#include "zelnor/workflow/freequeue/dispatch.h"
#include "zelnor/workflow/freequeue/jobs.h"
#include "zelnor/workflow/freequeue/usage.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow::testsupport {

// A reservation as its holder knows it.
struct HeldTicket {
  freegeneration::Ticket ticket;  // as the dispatch returned it
  enum Stage { kEnsure, kClaim, kBind, kFinish, kDone } stage = kEnsure;
  bool lapse = false;   // the holder lets the lease lapse and returns it
  bool reject = false;  // the provider does not accept the submission
};

// The input snapshot of a free job for the ticket's reservation of `epoch`.
inline std::string FreeJobInput(const freegeneration::Ticket& t, int64_t epoch,
                                int64_t max_run_seconds = 0) {
  common::workflowjob::WorkflowMediaGenerateJobInput input;
  input.UserID = t.ActorUserID;
  input.BillingMode = "free";
  input.FreeGeneration =
      common::workflowjob::WorkflowFreeGeneration{t.ID, epoch, t.WorkspaceID, ""};
  input.ExecutionPlan.AbilityKey = t.AbilityKey;
  input.ExecutionPlan.MaxRunDurationSeconds = max_run_seconds;
  Result<std::string> text = json::Marshal(input);
  return text ? *text : std::string();
}

// A pending free job for the ticket's reservation of `epoch`.
inline common::workflowjob::NodeExecutionJobPO FreeJobFor(const freegeneration::Ticket& t,
                                                          const std::string& job_id, int64_t epoch,
                                                          int64_t max_run_seconds = 0) {
  common::workflowjob::NodeExecutionJobPO job;
  job.JobID = job_id;
  job.WorkflowRunID = t.WorkflowRunID;
  job.NodeRunID = t.NodeRunID;
  job.NodeID = "n";
  job.IdempotencyKey = "idem-" + job_id;
  job.ExecutorType = "generation";
  job.Status = "pending";
  job.InputSnapshotJSON = orm::Json(FreeJobInput(t, epoch, max_run_seconds));
  return job;
}

// The free job a holder proposes for its reservation.
inline common::workflowjob::NodeExecutionJobPO HostFreeJob(const freegeneration::Ticket& t) {
  return FreeJobFor(t, "job-" + t.ID, t.AllocationEpoch);
}

// One step of a holder's lifecycle; advances h.stage on success. Refusals of a reservation that
// was lost (ErrStaleAllocation) end the lifecycle.
inline Status HolderStep(const Store& store, const Context& ctx, HeldTicket& h, const Time& now) {
  const freegeneration::Ticket& t = h.ticket;
  Status st = Ok();
  switch (h.stage) {
    case HeldTicket::kEnsure:
      if (h.lapse) {
        if (!t.ReservedUntil || now.Before(*t.ReservedUntil)) return Ok();  // not yet
        st = ReturnCanvasFreeReservation(store, ctx, t.ID, t.AllocationEpoch, now);
        if (st) h.stage = HeldTicket::kDone;
        break;
      }
      {
        Result<common::workflowjob::NodeExecutionJobPO> job =
            EnsureCanvasFreeJob(store, ctx, t.ID, t.AllocationEpoch, HostFreeJob(t));
        if (!job) {
          st = Fail(job.error());
          break;
        }
      }
      h.stage = HeldTicket::kClaim;
      break;
    case HeldTicket::kClaim:
      st = ClaimCanvasFreeProviderSubmit(store, ctx, t.ID, t.AllocationEpoch, "job-" + t.ID,
                                         R"({"ability_key":")" + t.AbilityKey + R"("})", "", now);
      if (st) h.stage = HeldTicket::kBind;
      break;
    case HeldTicket::kBind:
      st = h.reject ? RejectCanvasFreeSubmit(store, ctx, t.ID, t.AllocationEpoch, "job-" + t.ID,
                                             R"({"reason":"busy"})", now)
                    : BindCanvasFreePrimaryProviderTask(store, ctx, t.ID, t.AllocationEpoch,
                                                        "task-" + t.ID);
      if (st) h.stage = h.reject ? HeldTicket::kDone : HeldTicket::kFinish;
      break;
    case HeldTicket::kFinish:
      st = FinishCanvasFreeProvider(store, ctx, t.ID, t.AllocationEpoch, now);
      if (st) h.stage = HeldTicket::kDone;
      break;
    case HeldTicket::kDone:
      break;
  }
  if (!st && st.error().Is(freegeneration::ErrStaleAllocation)) h.stage = HeldTicket::kDone;
  return st;
}

// One pass of the reconciler: claims due tickets; returns lapsed reservations, closes tickets past
// their queue deadline, records a provider task for submitted ones and schedules the rest a little
// later.
inline Status ReconcileOnce(const Store& store, const Context& ctx, const std::string& scope,
                            const Time& now) {
  Result<std::vector<freegeneration::Ticket>> due =
      ListCanvasFreeReconcileCandidates(store, ctx, scope, now, 50);
  if (!due) return Fail(due.error());
  for (const freegeneration::Ticket& t : *due) {
    Status st = Ok();
    if (t.State == freegeneration::kStateReserved && t.ReservedUntil &&
        !now.Before(*t.ReservedUntil)) {
      st = ReturnCanvasFreeReservation(store, ctx, t.ID, t.AllocationEpoch, now);
    } else if (!t.SubmitIntentAt && !now.Before(t.QueueDeadlineAt)) {
      st = CloseCanvasFreeUnsubmitted(store, ctx, t.ID,
                                      std::string(freegeneration::kStateQueueExpired), now);
    } else if (t.SubmitIntentAt && t.ProviderTaskID.empty()) {
      st = RecordCanvasFreeProviderTask(store, ctx, t, "task-" + t.ID);
    } else {
      st = ScheduleCanvasFreeReconcile(store, ctx, t, now.Add(std::chrono::seconds(30)));
    }
    if (!st && !st.error().Is(freegeneration::ErrStaleAllocation) &&
        !st.error().Is(freegeneration::ErrIdentityConflict)) {
      return st;
    }
  }
  return Ok();
}

}  // namespace zelnor::workflow::testsupport
