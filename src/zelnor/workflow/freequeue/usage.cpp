/*
 * Settles the free usage of canvas admissions and totals it afterwards. The sync locks a batch of
 * pending admissions, loads their node runs and jobs in bulk, then either moves a row's next check
 * later or writes its final usage status, price and completion time. Price and provider task IDs
 * are read from the JSON stored on the job, and only when that job validates against the
 * admission. The totals query reads the same table by completion time, so an admission counts only
 * after a sync has settled it.
 */
#include "zelnor/workflow/freequeue/usage.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/strings.h"
#include "zelnor/common/workflowjob/media.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/workflow/freegeneration/policy.h"
#include "zelnor/workflow/freequeue/jobs.h"
#include "zelnor/workflow/freequeue/jobs_internal.h"
#include "zelnor/workflow/freequeue/records.h"
#include "zelnor/workflow/freequeue/usage_internal.h"
#include "zelnor/workflow/store/records.h"

namespace zelnor::workflow {

namespace fg = freegeneration;
using common::workflowjob::NodeExecutionJobPO;

namespace {

std::string Trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// The free-usage price of the job's input, when the input is for this actor and carries a valid
// price.
std::optional<int64_t> FreeUsagePrice(const NodeExecutionJobPO& job, int64_t actor) {
  common::workflowjob::WorkflowMediaGenerateJobInput input;
  // An absent or unparsable snapshot yields no price instead of an error, so one bad job doesn't
  // stop the batch.
  if (job.InputSnapshotJSON.empty() || !json::Unmarshal(job.InputSnapshotJSON.text, &input)) {
    return std::nullopt;
  }
  if (input.UserID != actor || !input.FreeUsagePricing) return std::nullopt;
  const common::workflowjob::WorkflowFreeUsagePricing& p = *input.FreeUsagePricing;
  // Zero passes this check: a price of 0 is a known price and gets recorded, while nullopt makes
  // the completed run unavailable.
  if (p.SchemaVersion != 1 || p.Status != "available" || !p.CreditCent || *p.CreditCent < 0) {
    return std::nullopt;
  }
  return p.CreditCent;
}

// PostgreSQL sums bigints as numeric, which arrives as text.
int64_t SumOf(const orm::Value& v) {
  // The two counts sum integer literals, which PostgreSQL returns as bigint, so values can arrive
  // as integers as well as text.
  if (v.kind() == orm::Value::Kind::kInt) return v.int_value();
  return std::strtoll(v.text().c_str(), nullptr, 10);
}

}  // namespace

// Returns the primary task ID first and the upscale task ID second, either of which may be empty.
// Sources are tried in order: the free_upscale metadata, the fallback provider status, the
// output's task ID, and last the job's own task ID.
std::pair<std::string, std::string> extractCanvasFreeJobTaskIDs(
    const std::optional<NodeExecutionJobPO>& job) {
  if (!job) return {};
  const std::string job_task = Trimmed(job->ProviderTaskID);
  common::workflowjob::WorkflowMediaGenerateJobOutput output;
  if (job->OutputRefsJSON.empty() || !json::Unmarshal(job->OutputRefsJSON.text, &output)) {
    return {job_task, ""};
  }
  const std::string output_task = Trimmed(output.ProviderTaskID);
  // Points into output's metadata map, so it is valid only while output is alive and unmodified.
  const json::Value* upscale_meta = nullptr;
  if (output.PricingMetadata) {
    auto it = output.PricingMetadata->find("free_upscale");
    if (it != output.PricingMetadata->end() && it->second.IsObject()) upscale_meta = &it->second;
  }
  // Once the metadata object exists it decides the result alone, even if the primary ID stays
  // empty; the later rules are not consulted.
  if (upscale_meta != nullptr) {
    std::string primary;
    if (const json::Value* v = upscale_meta->Find("source_provider_task_id");
        v != nullptr && v->IsString()) {
      primary = Trimmed(v->AsString());
    }
    std::string upscale;
    if (const json::Value* v = upscale_meta->Find("provider_task_id");
        v != nullptr && v->IsString() && !TrimSpace(v->AsString()).empty()) {
      // Without a usable ID in the metadata, the job's own task counts as the upscale only if it
      // differs from the source. With source "A" and job task "B" the result is {A, B}; with job
      // task "A" it is {A, ""}.
      upscale = Trimmed(v->AsString());
    } else if (!job_task.empty() && job_task != primary) {
      upscale = job_task;
    }
    return {primary, upscale};
  }
  // Here the output names the primary task and the job's own ID, when different, names the
  // upscale.
  if (job->ProviderStatus == "free_upscale_fallback" && !output_task.empty()) {
    return {output_task, !job_task.empty() && job_task != output_task ? job_task : ""};
  }
  if (!output_task.empty()) return {output_task, ""};
  return {job_task, ""};
}

Status SyncCanvasFreeUsage(const Store& store, const Context& ctx, const std::string& scope,
                           int64_t batch, const Time& now) {
  if (TrimSpace(scope).empty() || batch < 1 || batch > 1000 || now.IsZero()) {
    return fg::ErrIdentityConflict;
  }
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The row locks last until the transaction ends, and SKIP LOCKED lets concurrent syncs take
    // different rows instead of waiting for each other.
    ZELNOR_ASSIGN_OR_RETURN(
        std::vector<CanvasFreeAdmissionPO> rows,
        tx.Model<CanvasFreeAdmissionPO>()
            .Where("execution_scope = ? AND free_usage_status = 'pending' AND status IN "
                   "('released','canceled','queue_expired','failed_unsubmitted')",
                   scope)
            .Order("next_check_at ASC,id ASC")
            .Limit(batch)
            .ForUpdate()
            .SkipLocked()
            .All(ctx));
    if (rows.empty()) return Ok();
    std::vector<std::string> node_run_ids;
    std::vector<std::string> job_ids;
    for (const CanvasFreeAdmissionPO& row : rows) {
      node_run_ids.push_back(row.Ticket.NodeRunID);
      if (!row.Ticket.ProviderJobID.empty()) job_ids.push_back(row.Ticket.ProviderJobID);
    }
    ZELNOR_ASSIGN_OR_RETURN(std::vector<WorkflowNodeRunPO> node_runs,
                            tx.Model<WorkflowNodeRunPO>()
                                .Where("?", database::IDIn(tx, "node_run_id", node_run_ids))
                                .All(ctx));
    // Both lookup maps hold pointers into their result vectors, so those vectors must not grow or
    // be reassigned while the loop below runs.
    std::map<std::string, const WorkflowNodeRunPO*> node_run_of;
    for (const WorkflowNodeRunPO& n : node_runs) node_run_of[n.NodeRunID] = &n;
    std::vector<NodeExecutionJobPO> jobs;
    if (!job_ids.empty()) {
      Status jobs_read = tx.Model<NodeExecutionJobPO>()
                             .Where("?", database::IDIn(tx, "job_id", job_ids))
                             .Find(ctx, &jobs);
      if (!jobs_read) return Fail(jobs_read.error());
    }
    std::map<std::string, const NodeExecutionJobPO*> job_of;
    for (const NodeExecutionJobPO& j : jobs) job_of[j.JobID] = &j;

    for (CanvasFreeAdmissionPO& row : rows) {
      const fg::Ticket& t = row.Ticket;
      auto n = node_run_of.find(t.NodeRunID);
      // The node run must also belong to the ticket's workflow run; a mismatch is treated like a
      // node run that wasn't found.
      const WorkflowNodeRunPO* node =
          n != node_run_of.end() && n->second->WorkflowRunID == t.WorkflowRunID ? n->second
                                                                                : nullptr;
      if (node == nullptr || !IsTerminalNodeRunStatus(node->Status) || !node->CompletedAt) {
        // The selection doesn't compare next_check_at with now, so a row may be picked early. The
        // new time is always later than the old one, which moves the row back in the queue: at
        // 12:00:00, a check due 11:59:50 becomes 12:00:05, and one due 12:00:30 becomes 12:00:31.
        Time next = now.Add(std::chrono::seconds(5));
        if (t.NextCheckAt.After(next)) next = t.NextCheckAt.Add(std::chrono::seconds(1));
        Result<int64_t> pushed =
            tx.Exec(ctx,
                    "UPDATE canvas_free_generation_admissions SET next_check_at = ? WHERE "
                    "ticket_id = ? AND free_usage_status = ?",
                    next, t.ID, kFreeUsagePending);
        if (!pushed) return Fail(pushed.error());
        continue;
      }
      std::optional<NodeExecutionJobPO> job;
      if (auto j = job_of.find(t.ProviderJobID); !t.ProviderJobID.empty() && j != job_of.end()) {
        job = *j->second;
      }
      // A job that fails validation contributes neither price nor task IDs, but the admission is
      // still settled.
      const bool own_job = job && validateFreeJob(row, job).ok();
      std::string status;
      std::optional<int64_t> price;
      std::optional<Time> completed;
      // Other terminal statuses are excluded with null price and null completion time, which also
      // keeps them outside every totals range.
      if (node->Status == kNodeRunCompleted) {
        completed = node->CompletedAt->UTC();
        if (own_job && job->Status == "completed") price = FreeUsagePrice(*job, t.ActorUserID);
        status = std::string(price ? kFreeUsageRecorded : kFreeUsageUnavailable);
      } else {
        status = std::string(kFreeUsageExcluded);
      }
      std::string sql =
          "UPDATE canvas_free_generation_admissions SET free_usage_status = ?, "
          "free_usage_credit_cent = ?, free_usage_completed_at = ?";
      // Arguments bind by position, so each optional SET clause below must append its value
      // together with its placeholder, before the WHERE values.
      std::vector<orm::Arg> args{orm::Arg(status), orm::Arg(price), orm::Arg(completed)};
      if (own_job) {
        auto [primary, upscale] = extractCanvasFreeJobTaskIDs(job);
        // A task ID already on the ticket is kept; only a blank one is filled.
        if (TrimSpace(t.ProviderTaskID).empty() && !primary.empty()) {
          sql += ", provider_task_id = ?";
          args.emplace_back(primary);
        }
        if (!upscale.empty()) {
          Result<MergedCanvasFreeSnapshot> merged =
              mergeCanvasFreeUpscaleSnapshotTask(t.RuleSnapshot.bytes, upscale);
          // A failed or unchanged merge just leaves rule_snapshot out of the update, and
          // settlement goes ahead.
          if (merged && merged->Changed) {
            sql += ", rule_snapshot = ?";
            args.emplace_back(orm::Json(merged->Snapshot));
          }
        }
      }
      sql += " WHERE ticket_id = ? AND free_usage_status = ?";
      args.emplace_back(t.ID);
      args.emplace_back(kFreeUsagePending);
      Result<int64_t> settled = tx.ExecArgs(ctx, sql, std::move(args));
      if (!settled) return Fail(settled.error());
    }
    return Ok();
  });
}

Result<CanvasFreeUsageTotal> CanvasFreeUsageTotals(const Store& store, const Context& ctx,
                                                   const CanvasFreeUsageFilter& filter) {
  // The range is half-open, so adjacent periods never count an admission twice, and From equal to
  // To is rejected. Actor 0, an empty workspace and an empty key list each mean no filter.
  if (TrimSpace(filter.ExecutionScope).empty() || filter.From.IsZero() || filter.To.IsZero() ||
      !filter.From.Before(filter.To) || filter.ActorUserID < 0 || filter.AbilityKeys.size() > 256) {
    return Fail(fg::ErrIdentityConflict);
  }
  for (const std::string& key : filter.AbilityKeys) {
    if (TrimSpace(key).empty()) return Fail(fg::ErrIdentityConflict);
  }
  auto query = store.db().Model<CanvasFreeAdmissionPO>().Where(
      "execution_scope = ? AND free_usage_completed_at >= ? AND free_usage_completed_at < ?",
      filter.ExecutionScope, filter.From.UTC(), filter.To.UTC());
  if (filter.ActorUserID > 0) query.Where("actor_user_id = ?", filter.ActorUserID);
  if (!filter.WorkspaceID.empty()) query.Where("ostrande_workspace_id = ?", filter.WorkspaceID);
  if (!filter.AbilityKeys.empty()) {
    query.Where("?", database::IDIn(store.db(), "ability_key", filter.AbilityKeys));
  }
  // SUM over no rows is NULL, hence the outer COALESCE. Two recorded rows of 150 and 250 plus one
  // unavailable row give 400, 2 and 1.
  Result<orm::ResultSet> sums =
      query
          .Select(
              "COALESCE(SUM(CASE WHEN free_usage_status = 'recorded' THEN "
              "free_usage_credit_cent ELSE 0 END),0) AS credit_cent_total, "
              "COALESCE(SUM(CASE WHEN free_usage_status = 'recorded' THEN 1 ELSE 0 END),0) "
              "AS recorded_count, COALESCE(SUM(CASE WHEN free_usage_status = 'unavailable' "
              "THEN 1 ELSE 0 END),0) AS unavailable_count")
          .Rows(ctx);
  if (!sums) return Fail(sums.error());
  CanvasFreeUsageTotal total;
  if (!sums->empty()) {
    // Columns are read by position and must stay in the order of the select list.
    total.CreditCentTotal = SumOf(sums->At(0, 0));
    total.RecordedCount = SumOf(sums->At(0, 1));
    total.UnavailableCount = SumOf(sums->At(0, 2));
  }
  return total;
}

}  // namespace zelnor::workflow
