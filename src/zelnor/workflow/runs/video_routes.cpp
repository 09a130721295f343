/*
 * Decides once per job whether a video generation is routed through an intermediate generation and
 * an enhancement, then records how far that route gets. An admission locks the user's state row,
 * applies a rule to it in memory, and saves the state and the new decision in one transaction, so
 * the user's sequence and protections move with the decision. Afterwards AdvanceVideoRoute hands
 * the job over from generation to enhancement, and the Record and Finish calls write the outcome.
 * These later writes look for a selected decision, so for an unrouted job they change nothing and
 * still succeed.
 */
#include "zelnor/workflow/runs/video_routes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/execution/node_runs.h"
#include "zelnor/workflow/runs/video_routes_internal.h"

namespace zelnor::workflow {

using common::workflowjob::NodeExecutionJobPO;
using orm::Index;
using orm::NotNull;
using orm::PrimaryKey;
using orm::Size;
using orm::UniqueIndex;

// The unique index over user and sequence makes the database refuse two decisions of one user with
// the same GenerationSeq. It backs up the row lock under which admitVideoRouteOnce counts.
const orm::Schema& VideoGenerationRouteDecision::OrmSchema() {
  using R = VideoGenerationRouteDecision;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("FailureDetail", &R::FailureDetail, orm::SqlType("text"))
          .Field("IntermediatePath", &R::IntermediatePath, orm::SqlType("text"))
          .Field("IntermediateObjectHash", &R::IntermediateObjectHash, orm::SqlType("text"))
          .Field("JobID", &R::JobID, Size(96), PrimaryKey)
          .Field("UserID", &R::UserID, UniqueIndex("idx_video_route_user_seq", 1))
          .Field("GenerationSeq", &R::GenerationSeq, UniqueIndex("idx_video_route_user_seq", 2))
          .Field("ProjectID", &R::ProjectID, Size(128), NotNull, orm::Default("''"),
                 orm::InsertZero, Index("idx_video_route_project_created", 1))
          .Field("WorkspaceID", &R::WorkspaceID, orm::SqlType("text"))
          .Field("SourceAbilityKey", &R::SourceAbilityKey, orm::SqlType("text"))
          .Field("SourceResolution", &R::SourceResolution, orm::SqlType("text"))
          .Field("TargetResolution", &R::TargetResolution, orm::SqlType("text"))
          .Field("ConfigHash", &R::ConfigHash, orm::SqlType("text"))
          .Field("RuleJSON", &R::RuleJSON)
          .Field("GenerationPlan", &R::GenerationPlan)
          .Field("EnhancementPlan", &R::EnhancementPlan)
          .Field("Selected", &R::Selected)
          .Field("Reason", &R::Reason, orm::SqlType("text"))
          .Field("Sample", &R::Sample)
          .Field("PaymentRevision", &R::PaymentRevision)
          .Field("Stage", &R::Stage, orm::SqlType("text"))
          .Field("GenerationTaskID", &R::GenerationTaskID, orm::SqlType("text"))
          .Field("GenerationResult", &R::GenerationResult)
          .Field("GenerationRequest", &R::GenerationRequest)
          .Field("EnhancementTaskID", &R::EnhancementTaskID, orm::SqlType("text"))
          .Field("EnhancementResult", &R::EnhancementResult)
          .Field("FinalResourceID", &R::FinalResourceID, orm::SqlType("text"))
          .Field("CreatedAt", &R::CreatedAt, Index("idx_video_route_project_created", 2))
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

const orm::Schema& VideoGenerationRouteUserState::OrmSchema() {
  using R = VideoGenerationRouteUserState;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(TableName())
                           .Field("UserID", &R::UserID, PrimaryKey)
                           .Field("GenerationSeq", &R::GenerationSeq)
                           .Field("LastAdmissionWasFallback", &R::LastAdmissionWasFallback)
                           .Field("PaymentRevision", &R::PaymentRevision)
                           .Field("ProtectedPaymentRevision", &R::ProtectedPaymentRevision)
                           .Field("ObservedPaidKeys", &R::ObservedPaidKeys)
                           .Field("UpdatedAt", &R::UpdatedAt)
                           .Build());
  return schema;
}

// A missing table, a missing column and a failed lookup all give false, so a caller can't tell an
// incomplete schema from a database error. A false answer isn't stored; the next call asks the
// database again.
bool VideoRouteTablesReady(const Store& store, const Context& ctx) {
  if (store.VideoRouteSchemaReady()) return true;
  if (!store.HasDB()) return false;
  const orm::Session& db = store.db();
  Result<bool> state = db.HasTable(ctx, VideoGenerationRouteUserState::TableName());
  if (!state || !*state) return false;
  const std::string decisions = VideoGenerationRouteDecision::TableName();
  Result<bool> table = db.HasTable(ctx, decisions);
  if (!table || !*table) return false;
  // A decision table that lacks one of these columns counts as not ready. The state table is
  // checked for existence alone.
  static constexpr std::array<std::string_view, 5> kColumns = {
      "project_id", "generation_plan", "generation_task_id", "generation_request",
      "generation_result"};
  for (std::string_view column : kColumns) {
    Result<bool> has = db.HasColumn(ctx, decisions, column);
    if (!has || !*has) return false;
  }
  store.LatchVideoRouteSchemaReady();
  return true;
}

namespace {

Result<std::optional<VideoGenerationRouteDecision>> readDecision(const orm::Session& db,
                                                                 const Context& ctx,
                                                                 const std::string& job_id) {
  return db.Model<VideoGenerationRouteDecision>()
      .Where("job_id = ?", job_id)
      .Order("job_id ASC")
      .Limit(1)
      .TakeOrNone(ctx);
}

}  // namespace

Result<std::optional<VideoGenerationRouteDecision>> GetVideoRouteDecision(
    const Store& store, const Context& ctx, const std::string& job_id) {
  // A blank id is answered as no decision without a query, whereas the writing functions below
  // return an error for it.
  if (database::BlankID(job_id)) return std::optional<VideoGenerationRouteDecision>();
  return readDecision(store.db(), ctx, job_id);
}

// Works in memory on the caller's state and key list, so the caller must hold the row lock and
// save both afterwards. The first matching branch settles the outcome, in this order: whitelist,
// first generation, new payment, previous routed admission, unverified payment, the caller's own
// reason, the sample. For example, with GenerationSeq 1, both revisions 0 and an unseen key, the
// revision becomes 1, 0 < 1 holds, and the result is first_after_payment even if the last
// admission was routed.
VideoGenerationRouteDecision decideVideoRoute(const VideoRouteAdmission& admission,
                                              VideoGenerationRouteUserState* state,
                                              std::vector<std::string>* observed_keys) {
  // A whitelisted user's keys aren't recorded, so such a payment still counts as new at a later
  // verified admission that lists the key without the whitelist.
  const bool verified_payer = admission.PaymentVerified && !admission.Whitelisted;
  if (verified_payer) {
    bool appended = false;
    for (const std::string& key : admission.PaidKeys) {
      if (std::find(observed_keys->begin(), observed_keys->end(), key) == observed_keys->end()) {
        observed_keys->push_back(key);
        appended = true;
      }
    }
    // One admission raises the revision by at most one, however many keys are new: k1 and k2
    // together take it from 0 to 1. Keys already on the list, or repeated within PaidKeys, add
    // nothing.
    if (appended) ++state->PaymentRevision;
  }

  VideoGenerationRouteDecision d = admission.Decision;
  d.Selected = false;
  d.Stage = std::string(kVideoRouteStageOriginal);
  auto route = [&](std::string_view reason) {
    d.Selected = true;
    d.Stage = std::string(kVideoRouteStageGeneration);
    d.Reason = std::string(reason);
  };
  auto keep = [&](std::string_view reason) { d.Reason = std::string(reason); };
  const bool has_reason = !admission.Decision.Reason.empty();
  // The whitelist comes before the protections, so it routes even a first generation or one right
  // after a routed one, and ignores the sample. It still needs a generation plan and a candidate
  // without a reason against it.
  if (admission.Whitelisted) {
    if (has_reason) {
      // The caller's reason stays, unrouted.
    } else if (!admission.Decision.GenerationPlan.empty()) {
      route("whitelist");
    } else {
      keep("generation_incompatible");
    }
  } else if (state->GenerationSeq == 0) {
    // The protections replace a reason the caller gave: a candidate with resolution_unsupported is
    // stored as first_generation when the sequence is 0.
    keep("first_generation");
  } else if (admission.PaymentVerified &&
             state->ProtectedPaymentRevision < state->PaymentRevision) {
    keep("first_after_payment");
  } else if (state->LastAdmissionWasFallback) {
    keep("consecutive_protection");
  } else if (!admission.PaymentVerified) {
    keep("payment_unavailable");
  } else if (has_reason) {
    // The caller could not route this candidate.
  } else if (admission.Decision.Sample >= admission.Probability) {
    // An equal sample misses: 0.5 against 0.5 isn't routed, and a probability of 0 routes no
    // sample from 0 upwards.
    keep("sample_miss");
  } else {
    route("selected");
  }

  // This must follow the comparison above; set earlier, the two revisions would be equal and
  // first_after_payment could not occur. An admission kept as first_generation uses the protection
  // up as well, so the next one with the same keys can reach the sample.
  if (verified_payer) state->ProtectedPaymentRevision = state->PaymentRevision;
  ++state->GenerationSeq;
  state->LastAdmissionWasFallback = d.Selected;
  d.GenerationSeq = state->GenerationSeq;
  d.PaymentRevision = state->ProtectedPaymentRevision;
  return d;
}

// One attempt in one transaction. A job that already has a decision gets that one back with the
// user's counters unchanged; otherwise the new counters and the decision are written together.
Result<VideoGenerationRouteDecision> admitVideoRouteOnce(const Store& store, const Context& ctx,
                                                         const NodeExecutionJobPO& job,
                                                         const VideoRouteAdmission& admission) {
  std::optional<VideoGenerationRouteDecision> result;
  const int64_t user_id = admission.Decision.UserID;
  // Lock order: the node run (WithNodeRunResult), then the user's state row.
  Status st = WithNodeRunResult(store, ctx, job.NodeRunID, [&](const orm::Session& tx) -> Status {
    const Time now = tx.Now();
    // Inserting first guarantees a row for the FOR UPDATE below. A plain select could find nothing
    // to lock for a new user, and two admissions could both count from 0. The affected-row count
    // also tells whether this call created the row.
    Result<int64_t> inserted = tx.Exec(
        ctx,
        "INSERT INTO video_generation_route_user_state (user_id, generation_seq, "
        "last_admission_was_fallback, payment_revision, protected_payment_revision, "
        "observed_paid_keys, updated_at) VALUES (?, 0, false, 0, 0, ?, ?) ON CONFLICT (user_id) "
        "DO NOTHING",
        user_id, orm::Json("[]"), now);
    if (!inserted) return Fail(inserted.error());
    VideoGenerationRouteUserState state;
    Status locked = tx.Model<VideoGenerationRouteUserState>()
                        .Where("user_id = ?", user_id)
                        .ForUpdate()
                        .Take(ctx, &state);
    if (!locked) return Fail(locked.error());
    // Read under the locks, so that of two calls for one job the later one finds the decision that
    // the earlier one committed.
    Result<std::optional<VideoGenerationRouteDecision>> existing = readDecision(tx, ctx, job.JobID);
    if (!existing) return Fail(existing.error());
    if (existing->has_value()) {
      result = std::move(**existing);
      return Ok();
    }
    // A new state row starts from the user's video jobs that have already started, without this
    // job. With 3 of them GenerationSeq becomes 3, the first-generation branch is passed over and
    // this decision gets sequence 4. Later admissions rely on the stored counter alone.
    if (*inserted > 0) {
      Result<orm::ResultSet> history = tx.Query(
          ctx,
          "SELECT count(*) FROM node_execution_jobs AS j LEFT JOIN workflow_runs AS w ON "
          "w.workflow_run_id = j.workflow_run_id WHERE w.user_id = ? AND j.node_interface = ? "
          "AND j.job_id <> ? AND j.started_at IS NOT NULL",
          user_id, std::string("media.generate.video"), job.JobID);
      if (!history) return Fail(history.error());
      const int64_t started = history->empty() ? 0 : history->At(0, 0).int_value();
      if (started > 0) state.GenerationSeq = started;
    }
    std::vector<std::string> observed;
    if (!state.ObservedPaidKeys.empty()) {
      json::ReadOptions options;
      options.max_depth = 8;
      // A key list that can't be parsed fails the admission; treating it as empty would make old
      // payments look new.
      if (Status dec =
              json::Unmarshal(state.ObservedPaidKeys.text, &observed, json::kLenient, options);
          !dec) {
        return Fail(dec.error());
      }
    }
    VideoGenerationRouteDecision decision = decideVideoRoute(admission, &state, &observed);
    decision.JobID = job.JobID;
    Result<std::string> keys = json::Marshal(observed);
    if (!keys) return Fail(keys.error());
    Result<int64_t> saved =
        tx.Model<VideoGenerationRouteUserState>()
            .Where("user_id = ?", user_id)
            .UpdateColumns(
                ctx, orm::ColumnMap{{"generation_seq", state.GenerationSeq},
                                    {"last_admission_was_fallback", state.LastAdmissionWasFallback},
                                    {"payment_revision", state.PaymentRevision},
                                    {"protected_payment_revision", state.ProtectedPaymentRevision},
                                    {"observed_paid_keys", orm::Json(std::move(*keys))},
                                    {"updated_at", now}});
    if (!saved) return Fail(saved.error());
    if (Status created = tx.Create(ctx, &decision); !created) return Fail(created.error());
    result = std::move(decision);
    return Ok();
  });
  if (!st) return Fail(st.error());
  // Both successful ways out of the callback set result, so it holds a value here.
  return std::move(*result);
}

bool videoRouteAdmissionRetryable(const Error& err) { return orm::IsRetryable(err); }

// Repeats the whole transaction, since PostgreSQL aborts it on these failures and the state must
// be read anew. Each attempt has its own state and key list, so nothing from a failed one is
// counted twice.
Result<VideoGenerationRouteDecision> admitVideoRouteWith(const Store& store, const Context& ctx,
                                                         const NodeExecutionJobPO& job,
                                                         const VideoRouteAdmission& admission,
                                                         const VideoRouteWait& wait) {
  constexpr int kAttempts = 3;
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Result<VideoGenerationRouteDecision> decided = admitVideoRouteOnce(store, ctx, job, admission);
    if (decided) return decided;
    last = decided.error();
    // After the last attempt there is nothing to wait for. Whichever way the loop is left, the
    // caller gets the error of the last attempt, also when the wait itself was cut short.
    if (attempt == kAttempts || !videoRouteAdmissionRetryable(last) || ctx.Done()) break;
    if (Error waited = wait(ctx, std::chrono::milliseconds(5 * attempt)); waited) break;
  }
  return Fail(last);
}

Result<VideoGenerationRouteDecision> AdmitVideoRoute(const Store& store, const Context& ctx,
                                                     const NodeExecutionJobPO& job,
                                                     const VideoRouteAdmission& admission) {
  if (Status st = database::CheckCallerID("job id", job.JobID); !st) return Fail(st.error());
  return admitVideoRouteWith(
      store, ctx, job, admission,
      [](const Context& c, std::chrono::milliseconds d) { return c.Sleep(d); });
}

// Both updates share one transaction; apart, the decision could say enhancement while the job
// still carries the generation's task, or the reverse.
Result<bool> AdvanceVideoRoute(const Store& store, const Context& ctx,
                               const NodeExecutionJobPO& job, const orm::Json& enhancement_plan,
                               const orm::Json& generation_result,
                               const std::vector<std::string>& intermediate) {
  if (Status st = database::CheckCallerID("job id", job.JobID); !st) return Fail(st.error());
  bool advanced = false;
  // Lock order: the node run (WithNodeRunResult), then the job row.
  Status st = WithNodeRunResult(store, ctx, job.NodeRunID, [&](const orm::Session& tx) -> Status {
    NodeExecutionJobPO stored;
    Status read = tx.Model<NodeExecutionJobPO>()
                      .Where("job_id = ?", job.JobID)
                      .Order("id ASC")
                      .Limit(1)
                      .ForUpdate()
                      .Take(ctx, &stored);
    if (!read) return Fail(read.error());
    // The job has moved on or carries a different provider task, so the caller's result is
    // outdated. A second call for the same task also ends here, because the reset below empties
    // provider_task_id.
    if (stored.Status != "running" || stored.ProviderTaskID != job.ProviderTaskID) return Ok();
    const Time now = tx.Now();
    // The request and task id come from the locked row, and must be copied before the reset clears
    // them. The intermediate list is read by position, path then hash; missing entries are stored
    // as empty strings and further ones are ignored.
    Result<int64_t> moved =
        tx.Model<VideoGenerationRouteDecision>()
            .Where("job_id = ? AND stage = ? AND selected = ?", job.JobID,
                   std::string(kVideoRouteStageGeneration), true)
            .UpdateColumns(
                ctx,
                orm::ColumnMap{
                    {"intermediate_path", intermediate.size() > 0 ? intermediate[0] : ""},
                    {"intermediate_object_hash", intermediate.size() > 1 ? intermediate[1] : ""},
                    {"stage", std::string(kVideoRouteStageEnhancement)},
                    {"enhancement_plan", enhancement_plan},
                    {"generation_result", generation_result},
                    {"generation_request", stored.SubmitRequestJSON},
                    {"generation_task_id", stored.ProviderTaskID},
                    {"updated_at", now}});
    if (!moved) return Fail(moved.error());
    if (*moved == 0) return Ok();
    // Clears what belongs to the generation's provider call, so the job looks unsubmitted again.
    // With started_at null it also drops out of the history count in admitVideoRouteOnce.
    Result<int64_t> reset =
        tx.Model<NodeExecutionJobPO>()
            .Where("job_id = ?", job.JobID)
            .UpdateColumns(ctx, orm::ColumnMap{{"status", std::string("pending")},
                                               {"provider_task_id", std::string()},
                                               {"provider_status", std::string("pending")},
                                               {"poll_count", int64_t{0}},
                                               {"provider_raw_json", nullptr},
                                               {"submit_request_json", nullptr},
                                               {"last_poll_at", nullptr},
                                               {"started_at", nullptr},
                                               {"error_json", nullptr},
                                               {"updated_at", now}});
    if (!reset) return Fail(reset.error());
    advanced = *reset > 0;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return advanced;
}

// A single update without a condition on the stage: a non-empty resource id completes the route,
// even one marked failed. With an empty id the task and result are stored while stage and
// final_resource_id stay as they are.
Status RecordVideoRouteFinal(const Store& store, const Context& ctx, const std::string& job_id,
                             const std::string& enhancement_task_id,
                             const std::string& final_resource_id,
                             const orm::Json& enhancement_result) {
  if (Status st = database::CheckCallerID("job id", job_id); !st) return Fail(st.error());
  orm::ColumnMap set{{"enhancement_task_id", enhancement_task_id},
                     {"enhancement_result", enhancement_result},
                     {"updated_at", store.db().Now()}};
  if (!final_resource_id.empty()) {
    set.Set("final_resource_id", final_resource_id);
    set.Set("stage", std::string(kVideoRouteStageCompleted));
  }
  Result<int64_t> changed = store.db()
                                .Model<VideoGenerationRouteDecision>()
                                .Where("job_id = ? AND selected = ?", job_id, true)
                                .UpdateColumns(ctx, set);
  if (!changed) return Fail(changed.error());
  return Ok();
}

// The first outcome wins: a decision already completed or failed isn't matched, so a late or
// repeated call changes nothing and returns Ok. On failure the given resource id is ignored.
Status FinishVideoRoute(const Store& store, const Context& ctx, const NodeExecutionJobPO& job,
                        const std::string& final_resource_id, bool failed) {
  if (Status st = database::CheckCallerID("job id", job.JobID); !st) return Fail(st.error());
  orm::ColumnMap set{{"updated_at", store.db().Now()}};
  if (failed) {
    set.Set("stage", std::string(kVideoRouteStageFailed));
  } else {
    set.Set("stage", std::string(kVideoRouteStageCompleted));
    set.Set("final_resource_id", final_resource_id);
  }
  Result<int64_t> changed =
      store.db()
          .Model<VideoGenerationRouteDecision>()
          .Where("job_id = ? AND selected = ? AND ?", job.JobID, true,
                 database::IDNotIn(store.db(), "stage",
                                   std::vector<std::string>{std::string(kVideoRouteStageCompleted),
                                                            std::string(kVideoRouteStageFailed)}))
          .UpdateColumns(ctx, set);
  if (!changed) return Fail(changed.error());
  return Ok();
}

// Stores the text alone and leaves the stage to FinishVideoRoute, so the two can be called in
// either order.
Status RecordVideoRouteFailure(const Store& store, const Context& ctx, const std::string& job_id,
                               const std::string& failure_detail) {
  if (Status st = database::CheckCallerID("job id", job_id); !st) return Fail(st.error());
  Result<int64_t> changed =
      store.db()
          .Model<VideoGenerationRouteDecision>()
          .Where("job_id = ? AND selected = ?", job_id, true)
          .UpdateColumns(ctx, orm::ColumnMap{{"failure_detail", failure_detail},
                                             {"updated_at", store.db().Now()}});
  if (!changed) return Fail(changed.error());
  return Ok();
}

}  // namespace zelnor::workflow
