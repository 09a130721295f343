// Video generation routes: per node execution job, whether a video generation takes the routed
// path (an intermediate generation, then an enhancement to the target resolution) and how far it
// got; per user, the sequence of admitted video generations and the protections that keep a user
// from being routed on a first generation, right after a new payment, twice in a row or without
// verified payment facts. The host creates both tables; VideoRouteTablesReady tells whether they
// are there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/common/workflowjob/workflowjob.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

inline constexpr std::string_view kVideoRouteStageOriginal = "original";
inline constexpr std::string_view kVideoRouteStageGeneration = "generation";
inline constexpr std::string_view kVideoRouteStageEnhancement = "enhancement";
inline constexpr std::string_view kVideoRouteStageCompleted = "completed";
inline constexpr std::string_view kVideoRouteStageFailed = "failed";

struct VideoGenerationRouteDecision {
  std::string FailureDetail;
  std::string IntermediatePath;
  std::string IntermediateObjectHash;
  std::string JobID;
  int64_t UserID = 0;
  int64_t GenerationSeq = 0;
  std::string ProjectID;
  std::string WorkspaceID;
  std::string SourceAbilityKey;
  std::string SourceResolution;
  std::string TargetResolution;
  std::string ConfigHash;
  orm::Json RuleJSON;
  orm::Json GenerationPlan;
  orm::Json EnhancementPlan;
  bool Selected = false;
  std::string Reason;
  double Sample = 0;
  int64_t PaymentRevision = 0;
  std::string Stage;
  std::string GenerationTaskID;
  orm::Json GenerationResult;
  orm::Json GenerationRequest;
  std::string EnhancementTaskID;
  orm::Json EnhancementResult;
  std::string FinalResourceID;
  Time CreatedAt;
  Time UpdatedAt;

  static std::string TableName() { return "video_generation_route_decisions"; }
  static const orm::Schema& OrmSchema();
};

struct VideoGenerationRouteUserState {
  int64_t UserID = 0;
  int64_t GenerationSeq = 0;
  bool LastAdmissionWasFallback = false;
  int64_t PaymentRevision = 0;
  int64_t ProtectedPaymentRevision = 0;
  orm::Json ObservedPaidKeys;  // a JSON list of strings, "[]" when new
  Time UpdatedAt;

  static std::string TableName() { return "video_generation_route_user_state"; }
  static const orm::Schema& OrmSchema();
};

struct VideoRouteAdmission {
  VideoGenerationRouteDecision Decision;  // the candidate; Selected and Stage are ignored
  bool Whitelisted = false;
  double Probability = 0;
  std::vector<std::string> PaidKeys;
  bool PaymentVerified = false;
};

// Both tables with the columns the store needs; latched once true for the store's life.
bool VideoRouteTablesReady(const Store& store, const Context& ctx);
Result<std::optional<VideoGenerationRouteDecision>> GetVideoRouteDecision(
    const Store& store, const Context& ctx, const std::string& job_id);
// sweep idlist: exempt AdmitVideoRoute, the paid keys never reach a statement: they are merged in
// memory into the user's observed keys, stored as one JSON value of the user's row
// The job's decision, made once under the node run's and then the user's row lock; at most three
// attempts, retried only on a serialisation failure or a deadlock, after 5 then 10 ms.
Result<VideoGenerationRouteDecision> AdmitVideoRoute(
    const Store& store, const Context& ctx, const common::workflowjob::NodeExecutionJobPO& job,
    const VideoRouteAdmission& admission);
// Moves a routed job from its generation step to its enhancement step and sends the job back to
// "pending"; false without change unless the stored job is running the caller's provider task.
Result<bool> AdvanceVideoRoute(const Store& store, const Context& ctx,
                               const common::workflowjob::NodeExecutionJobPO& job,
                               const orm::Json& enhancement_plan,
                               const orm::Json& generation_result,
                               const std::vector<std::string>& intermediate);
Status RecordVideoRouteFinal(const Store& store, const Context& ctx, const std::string& job_id,
                             const std::string& enhancement_task_id,
                             const std::string& final_resource_id,
                             const orm::Json& enhancement_result);
Status FinishVideoRoute(const Store& store, const Context& ctx,
                        const common::workflowjob::NodeExecutionJobPO& job,
                        const std::string& final_resource_id, bool failed);
Status RecordVideoRouteFailure(const Store& store, const Context& ctx, const std::string& job_id,
                               const std::string& failure_detail);

// ---- internal
// How an admission waits between attempts (the context's own wait: a cancellation ends it).
using VideoRouteWait = std::function<Error(const Context& ctx, std::chrono::milliseconds d)>;

}  // namespace zelnor::workflow
