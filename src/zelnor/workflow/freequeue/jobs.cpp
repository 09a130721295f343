/*
 * Ties one node execution job to the free-generation ticket that reserved a slot, and moves the
 * two through a submission: ensure the job, claim the submit, then bind the provider's task or
 * reject. Arguments that can be judged without a row are checked first; the rest runs in the
 * callback of mutateCanvasFreeTicket, which holds the locked ticket and its pools, and job rows
 * are locked after that. The caller's epoch is compared with the ticket's, so the holder of a
 * replaced reservation gets ErrStaleAllocation, while data of another ticket or job gets
 * ErrIdentityConflict.
 */
#include "zelnor/workflow/freequeue/jobs.h"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/common/workflowjob/media.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/workflow/freequeue/dispatch.h"
#include "zelnor/workflow/freequeue/dispatch_internal.h"
#include "zelnor/workflow/freequeue/jobs_internal.h"
#include "zelnor/workflow/freequeue/pools.h"
#include "zelnor/workflow/freequeue/pools_internal.h"

namespace zelnor::workflow {

namespace fg = freegeneration;
using common::workflowjob::NodeExecutionJobPO;
using common::workflowjob::WorkflowMediaGenerateJobInput;

namespace {

constexpr std::string_view kFreeJobStatusPending = "pending";
constexpr std::string_view kFreeJobStatusSubmitting = "submitting";
constexpr std::string_view kFreeJobProvider = "internal_gateway";
// Also the mark by which RejectCanvasFreeSubmit knows a repeated rejection.
constexpr std::string_view kFreeJobNotAccepted = "submit_not_accepted";
// 21600 seconds are six hours, taken when the plan's duration is zero or negative.
constexpr std::chrono::seconds kDefaultGenerationDeadline{21600};

// An empty snapshot and one that does not decode give the same empty answer, so callers need only
// one test for both.
std::optional<WorkflowMediaGenerateJobInput> DecodeJobInput(const orm::Json& snapshot) {
  WorkflowMediaGenerateJobInput input;
  if (snapshot.empty() || !json::Unmarshal(snapshot.text, &input)) return std::nullopt;
  return input;
}

// Checks syntax alone: an array passes too. A caller that needs an object has to test for it.
bool ValidJSON(std::string_view text) { return json::Parse(text).has_value(); }

// The job row of `where`, locked FOR UPDATE; none when missing.
Result<std::optional<NodeExecutionJobPO>> lockFreeJob(const orm::Session& tx, const Context& ctx,
                                                      std::string_view column,
                                                      const std::string& value) {
  // The column name goes into the SQL text, so it must be a fixed name from this code
  // ("node_run_id" or "job_id"); only the value is bound as a parameter.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<NodeExecutionJobPO> jobs,
                          tx.Model<NodeExecutionJobPO>()
                              .Where(std::string(column) + " = ?", value)
                              .ForUpdate()
                              .All(ctx));
  if (jobs.empty()) return std::optional<NodeExecutionJobPO>();
  return std::optional<NodeExecutionJobPO>(std::move(jobs.front()));
}

}  // namespace

// The epoch must be equal, not merely no newer: a ticket at epoch 2 refuses a job whose input says
// 1. That is why EnsureCanvasFreeJob refreshes an adopted job before it validates it.
Status validateFreeJob(const CanvasFreeAdmissionPO& row,
                       const std::optional<NodeExecutionJobPO>& job) {
  const fg::Ticket& t = row.Ticket;
  if (!job || job->JobID.empty()) return fg::ErrIdentityConflict;
  if (job->NodeRunID != t.NodeRunID || job->WorkflowRunID != t.WorkflowRunID) {
    return fg::ErrIdentityConflict;
  }
  // Refused whatever the input says: a job with a credit reservation does not pass as free even
  // when its billing mode is "free".
  if (!job->CreditReservation.empty()) return fg::ErrIdentityConflict;
  std::optional<WorkflowMediaGenerateJobInput> input = DecodeJobInput(job->InputSnapshotJSON);
  if (!input || input->BillingMode != common::workflowjob::kBillingModeFree ||
      !input->FreeGeneration || input->FreeGeneration->TicketID != t.ID ||
      input->FreeGeneration->AllocationEpoch != t.AllocationEpoch ||
      input->FreeGeneration->WorkspaceID != t.WorkspaceID ||
      input->ExecutionPlan.AbilityKey != t.AbilityKey) {
    return fg::ErrIdentityConflict;
  }
  return Ok();
}

// Can be repeated within one reservation. The caller must go on with the job answered, not the one
// it proposed: with job-1 bound, a proposal of job-2 at the same epoch answers job-1 and inserts
// nothing.
Result<NodeExecutionJobPO> EnsureCanvasFreeJob(const Store& store, const Context& ctx,
                                               const std::string& ticket_id, int64_t epoch,
                                               const NodeExecutionJobPO& proposed) {
  NodeExecutionJobPO bound;
  // The run or node run had ended: the ticket was closed and no job made.
  bool ended = false;
  Status done = mutateCanvasFreeTicket(
      store, ctx, ticket_id, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        // Cleared on entry, so that a further run of the callback does not inherit the flag of an
        // earlier one.
        ended = false;
        fg::Ticket& t = locked.Row.Ticket;
        if (t.State != fg::kStateReserved || epoch != t.AllocationEpoch || !t.SlotHeld) {
          return fg::ErrStaleAllocation;
        }
        // The proposal is judged before the existing job is read, so a wrong one is refused even
        // where a good job is already there.
        if (Status s = validateFreeJob(locked.Row, proposed); !s) return Fail(s.error());
        // The job is made or adopted under the node run's lock, as every writer of a node run's
        // rows is, and only while the run and the node run are unfinished.
        ZELNOR_ASSIGN_OR_RETURN(const bool live, canvasFreeRunStillLive(tx, ctx, locked));
        // The close has to be committed, so this path returns its status and leaves the refusal to
        // the `ended` flag. Returning ErrStaleAllocation from here would undo the close.
        if (!live) {
          ended = true;
          // Ensure is given no time: the session's clock stamps the release.
          return closeCanvasFreeUnsubmittedRow(tx, ctx, locked, fg::kStateFailedUnsubmitted,
                                               tx.Now().UTC());
        }
        // Looked up by node run and not by the proposed job id, so a second proposal under a new
        // id finds the first job.
        Result<std::optional<NodeExecutionJobPO>> existing =
            lockFreeJob(tx, ctx, "node_run_id", t.NodeRunID);
        if (!existing) return Fail(existing.error());
        if (!*existing) {
          bound = proposed;
          if (Status s = tx.Create(ctx, &bound); !s) return Fail(s.error());
        } else {
          NodeExecutionJobPO& job = **existing;
          std::optional<WorkflowMediaGenerateJobInput> input =
              DecodeJobInput(job.InputSnapshotJSON);
          // Only a job with no trace of a submission may get a new input: no submit intent,
          // provider task or stored request. An input of epoch 1 under a ticket at epoch 2
          // qualifies; one with a newer epoch than the ticket's does not. When a condition fails
          // the job stays as it is and validateFreeJob decides.
          const bool refresh = job.JobID == proposed.JobID && !t.SubmitIntentAt && input &&
                               input->BillingMode == common::workflowjob::kBillingModeFree &&
                               input->FreeGeneration && input->FreeGeneration->TicketID == t.ID &&
                               input->FreeGeneration->AllocationEpoch <= t.AllocationEpoch &&
                               job.Status == kFreeJobStatusPending && job.ProviderTaskID.empty() &&
                               job.SubmitRequestJSON.empty();
          if (refresh) {
            job.InputSnapshotJSON = proposed.InputSnapshotJSON;
            if (Status s = tx.Save(ctx, &job); !s) return Fail(s.error());
          }
          // A job that was not refreshed can fail here: with job-1 stored for epoch 1 and the
          // ticket at epoch 2, a proposal named job-2 ends in ErrIdentityConflict.
          if (Status s = validateFreeJob(locked.Row, job); !s) return Fail(s.error());
          bound = job;
        }
        // A ticket is not moved from one job to another. The error also abandons a job inserted
        // just above, since both belong to the same transaction.
        if (!t.ProviderJobID.empty() && t.ProviderJobID != bound.JobID) {
          return fg::ErrIdentityConflict;
        }
        t.ProviderJobID = bound.JobID;
        return tx.Save(ctx, &locked.Row);
      });
  if (!done) return Fail(done.error());
  if (ended) return Fail(fg::ErrStaleAllocation);
  return bound;
}

// Succeeds once per reservation, because it sets the SubmitIntentAt that its first check wants
// absent. A caller that repeats a successful claim gets ErrStaleAllocation, not success.
Status ClaimCanvasFreeProviderSubmit(const Store& store, const Context& ctx,
                                     const std::string& ticket_id, int64_t epoch,
                                     const std::string& job_id, std::string_view request,
                                     const std::string& thread_id, const Time& now) {
  if (!ValidJSON(request)) return fg::ErrIdentityConflict;
  if (Status s = database::CheckCallerID("free job", job_id); !s) return Fail(s.error());
  // The run or node run had ended: the ticket was closed, and the claim is still refused.
  bool ended = false;
  Status done = mutateCanvasFreeTicket(
      store, ctx, ticket_id, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        ended = false;
        fg::Ticket& t = locked.Row.Ticket;
        // Both times are exclusive: at ReservedUntil itself the lease has lapsed and the claim is
        // refused. The test that ReservedUntil is set must stay ahead of the one that reads it.
        if (epoch != t.AllocationEpoch || t.State != fg::kStateReserved || !t.SlotHeld ||
            t.ProviderJobID != job_id || t.SubmitIntentAt || !t.ReservedUntil ||
            !now.Before(*t.ReservedUntil) || !now.Before(t.QueueDeadlineAt) || t.CancelRequested) {
          return fg::ErrStaleAllocation;
        }
        ZELNOR_ASSIGN_OR_RETURN(const bool live, canvasFreeRunStillLive(tx, ctx, locked));
        if (!live) {
          ended = true;
          return closeCanvasFreeUnsubmittedRow(tx, ctx, locked, fg::kStateFailedUnsubmitted, now);
        }
        Result<std::optional<NodeExecutionJobPO>> locked_job =
            lockFreeJob(tx, ctx, "job_id", job_id);
        if (!locked_job) return Fail(locked_job.error());
        if (!*locked_job) return orm::ErrRecordNotFound;
        NodeExecutionJobPO& job = **locked_job;
        if (Status s = validateFreeJob(locked.Row, job); !s) return Fail(s.error());
        // The job must be unsent in its own right, so a request already stored in it is not
        // overwritten.
        if (job.Status != kFreeJobStatusPending || !job.ProviderTaskID.empty() ||
            !job.SubmitRequestJSON.empty()) {
          return fg::ErrStaleAllocation;
        }
        // A request that is not an object, or whose ability_key is missing or not a string, is
        // refused like one for another ability.
        Result<json::Value> asked = json::Parse(request);
        const json::Value* ability =
            asked && asked->IsObject() ? asked->Find("ability_key") : nullptr;
        if (ability == nullptr || !ability->IsString() || ability->AsString() != t.AbilityKey) {
          return fg::ErrUnsupportedAbility;
        }
        std::optional<WorkflowMediaGenerateJobInput> input = DecodeJobInput(job.InputSnapshotJSON);
        const int64_t duration = input ? input->ExecutionPlan.MaxRunDurationSeconds : 0;
        // A Time carries nanoseconds in 64 bits: a duration past that cannot be a deadline.
        constexpr int64_t kLongestDuration = std::numeric_limits<int64_t>::max() / 1000000000;
        // The limit is 9223372036 seconds. A plan of 900 gives a deadline 15 minutes from now; one
        // of 10000000000 is refused before a field is changed.
        if (duration > kLongestDuration) return fg::ErrIdentityConflict;
        const Time deadline = duration > 0 ? now.Add(std::chrono::seconds(duration))
                                           : now.Add(kDefaultGenerationDeadline);
        // SlotHeld is left alone: the submission goes on using the slot, and
        // RejectCanvasFreeSubmit later requires it to be held.
        t.State = std::string(fg::kStateSubmitting);
        t.SubmitIntentAt = now;
        t.GenerationStartedAt = now;
        t.GenerationDeadlineAt = deadline;
        job.Status = std::string(kFreeJobStatusSubmitting);
        job.SubmitRequestJSON = orm::Json(std::string(request));
        job.StartedAt = now;
        job.Provider = std::string(kFreeJobProvider);
        job.ProviderStatus = std::string(kFreeJobStatusSubmitting);
        // A blank thread id keeps the one the job already has.
        if (!thread_id.empty()) job.ThreadID = thread_id;
        if (Status s = leaveCanvasFreeWaiting(tx, ctx, locked, 0); !s) return Fail(s.error());
        if (Status s = tx.Save(ctx, &job); !s) return Fail(s.error());
        return tx.Save(ctx, &locked.Row);
      });
  if (!done) return Fail(done.error());
  if (ended) return fg::ErrStaleAllocation;
  return Ok();
}

// Writes the ticket only; the job row is neither locked nor changed.
Status BindCanvasFreePrimaryProviderTask(const Store& store, const Context& ctx,
                                         const std::string& ticket_id, int64_t epoch,
                                         const std::string& task_id) {
  const std::string task(TrimSpace(task_id));
  if (task.empty()) return fg::ErrIdentityConflict;
  return mutateCanvasFreeTicket(
      store, ctx, ticket_id, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        fg::Ticket& t = locked.Row.Ticket;
        if (epoch != t.AllocationEpoch || !t.SubmitIntentAt) return fg::ErrStaleAllocation;
        if (!t.ProviderTaskID.empty() && t.ProviderTaskID != task) return fg::ErrIdentityConflict;
        // After a cancellation, or once the slot is gone, the task id is still recorded but the
        // state stays where it is.
        const bool advances = t.State == fg::kStateSubmitting && t.SlotHeld && !t.CancelRequested;
        // A known id returns early only if no state change is due. With the id recorded and the
        // state still "submitting", the repeat carries on to "running".
        if (t.ProviderTaskID == task && !advances) return Ok();
        t.ProviderTaskID = task;
        if (advances) t.State = std::string(fg::kStateRunning);
        return tx.Save(ctx, &locked.Row);
      });
}

Status RecordCanvasFreeUpscaleTask(const Store& store, const Context& ctx,
                                   const std::string& ticket_id, int64_t epoch,
                                   const std::string& task_id) {
  if (TrimSpace(task_id).empty()) return fg::ErrIdentityConflict;
  return mutateCanvasFreeTicket(
      store, ctx, ticket_id, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        fg::Ticket& t = locked.Row.Ticket;
        if (epoch != t.AllocationEpoch || !t.SubmitIntentAt) return fg::ErrStaleAllocation;
        // An unreadable snapshot or a different task id comes back as an error, before the ticket
        // is touched.
        Result<MergedCanvasFreeSnapshot> merged =
            mergeCanvasFreeUpscaleSnapshotTask(t.RuleSnapshot.bytes, task_id);
        if (!merged) return Fail(merged.error());
        if (!merged->Changed) return Ok();
        t.RuleSnapshot.bytes = std::move(merged->Snapshot);
        return tx.Save(ctx, &locked.Row);
      });
}

Status RejectCanvasFreeSubmit(const Store& store, const Context& ctx, const std::string& ticket_id,
                              int64_t epoch, const std::string& job_id, std::string_view evidence,
                              const Time& now) {
  // The time must be set because it is stored as the ticket's ReleasedAt and the job's
  // CompletedAt.
  if (!ValidJSON(evidence) || now.IsZero()) return fg::ErrIdentityConflict;
  if (Status s = database::CheckCallerID("free job", job_id); !s) return Fail(s.error());
  return mutateCanvasFreeTicket(
      store, ctx, ticket_id, [&](orm::Session& tx, CanvasFreeLockedTicket& locked) -> Status {
        fg::Ticket& t = locked.Row.Ticket;
        if (epoch != t.AllocationEpoch || job_id != t.ProviderJobID) {
          return fg::ErrStaleAllocation;
        }
        Result<std::optional<NodeExecutionJobPO>> locked_job =
            lockFreeJob(tx, ctx, "job_id", job_id);
        if (!locked_job) return Fail(locked_job.error());
        if (!*locked_job) return orm::ErrRecordNotFound;
        NodeExecutionJobPO& job = **locked_job;
        if (Status s = validateFreeJob(locked.Row, job); !s) return Fail(s.error());
        // This must come before the checks below, which would call a repeat stale because the slot
        // is already free. The state alone does not identify a repeat: closing a ticket whose run
        // had ended leaves "failed_unsubmitted" too, so the job's mark is tested as well.
        if (t.State == fg::kStateFailedUnsubmitted && !t.SlotHeld &&
            job.ProviderStatus == kFreeJobNotAccepted) {
          return Ok();
        }
        // A canceled job counts as open here because its ticket may still hold the slot that has
        // to be given back.
        const bool job_open = job.Status == kFreeJobStatusSubmitting ||
                              job.Status == "pending_confirmation" || job.Status == "canceled";
        if (!t.SubmitIntentAt || !t.SlotHeld || !t.ProviderTaskID.empty() ||
            !job.ProviderTaskID.empty() || t.ProviderTerminalAt || !job_open) {
          return fg::ErrStaleAllocation;
        }
        job.ProviderStatus = std::string(kFreeJobNotAccepted);
        job.ProviderRawJSON = orm::Json(std::string(evidence));
        // A canceled job gets the evidence in ProviderRawJSON only; its status, error and
        // completion time stay.
        if (job.Status != "canceled") {
          job.Status = "failed";
          job.ErrorJSON = orm::Json(std::string(evidence));
          job.CompletedAt = now;
        }
        if (Status s = tx.Save(ctx, &job); !s) return Fail(s.error());
        t.State = std::string(fg::kStateFailedUnsubmitted);
        // The flag and the counts of both pools change in one transaction. Clearing SlotHeld
        // without the two updates would leave the pools counting a slot nobody holds.
        t.SlotHeld = false;
        t.ReleasedAt = now;
        if (Status s = updateFreePool(tx, ctx, &locked.AbilityPool, 0, -1); !s)
          return Fail(s.error());
        if (Status s = updateFreePool(tx, ctx, &locked.WorkspacePool, 0, -1); !s)
          return Fail(s.error());
        return tx.Save(ctx, &locked.Row);
      });
}

Result<MergedCanvasFreeSnapshot> mergeCanvasFreeUpscaleSnapshotTask(std::string_view snapshot,
                                                                    std::string_view task_id) {
  const std::string task(TrimSpace(task_id));
  // A blank task returns before parsing, so the snapshot comes back as given even if it is not
  // JSON.
  if (task.empty()) return MergedCanvasFreeSnapshot{std::string(snapshot), false};
  json::ReadOptions options;
  // Of a repeated key the last value is kept: {"a":1,"a":2} is written back with a as 2.
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> doc =
      TrimSpace(snapshot).empty() ? json::Parse("{}", options) : json::Parse(snapshot, options);
  if (!doc) return Fail(doc.error());
  if (!doc->IsObject()) {
    return Fail(Errorf("free upscale snapshot is not a JSON object: %w", fg::ErrIdentityConflict));
  }
  // A value that is blank or not a string counts as no task and is overwritten below.
  if (const json::Value* held = doc->Find(kCanvasFreeUpscaleTaskKey);
      held != nullptr && held->IsString() && !TrimSpace(held->AsString()).empty()) {
    if (TrimSpace(held->AsString()) == task) {
      // Answers the original text, not a rewritten one, so a held " up " keeps its blanks when
      // "up" is recorded again.
      return MergedCanvasFreeSnapshot{std::string(snapshot), false};
    }
    return Fail(fg::ErrIdentityConflict);
  }
  doc->Set(std::string(kCanvasFreeUpscaleTaskKey), json::Value::String(task));
  return MergedCanvasFreeSnapshot{json::Write(*doc), true};
}

}  // namespace zelnor::workflow
