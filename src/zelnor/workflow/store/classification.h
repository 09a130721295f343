// Labels for the metrics of node runs: the error class of an error or of a stored failure payload,
// the model label of a node's inputs, the node's duration, the canonical classification of a
// failure payload, and the redacted observation of a failed node run with its request scope.
// Everything here is pure and never fails: malformed input ends in "internal.unknown", "unknown",
// "none" or "redacted", so that a metric is always recorded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"

namespace zelnor::workflow {

struct WorkflowNodeRunPO;

using WorkflowNodeFailureStage = std::string;
using WorkflowNodeFailureCategory = std::string;
using WorkflowNodeFailureResolution = std::string;
using WorkflowNodeFailureCreditState = std::string;
using WorkflowNodeFailurePrimaryAction = std::string;

struct WorkflowNodeFailureTarget {
  std::string NodeID;
  std::string Label;
  std::string Field;

  static const json::Record<WorkflowNodeFailureTarget>& JsonRecord();
};

// What a node run's error column holds, and what a host sees of it through SafeDiagnostic.
struct WorkflowNodeFailureDiagnostic {
  std::string Stage;
  std::string Category;
  std::string Reason;
};

// The failure object stored in a node run's error column.
struct WorkflowNodeFailurePayload {
  std::string Message;
  std::string UserMessage;
  std::string MessageKey;
  std::map<std::string, std::string> MessageParams;
  std::string Code;
  int64_t BizCode = 0;
  std::string Reason;
  WorkflowNodeFailureStage Stage;
  WorkflowNodeFailureCategory Category;
  WorkflowNodeFailureResolution Resolution;
  WorkflowNodeFailureCreditState CreditState;
  bool Retryable = false;
  bool Reportable = false;
  WorkflowNodeFailurePrimaryAction PrimaryAction;
  std::vector<WorkflowNodeFailureTarget> Targets;
  std::string TaskID;
  std::optional<int64_t> StopReason;

  // The canonical stage, category and reason, and nothing else; none unless the payload's stage
  // and category are canonical.
  std::optional<WorkflowNodeFailureDiagnostic> SafeDiagnostic() const;

  static const json::Record<WorkflowNodeFailurePayload>& JsonRecord();
};

// What the metrics reporter receives for a failed (or automatically repaired) node run.
struct WorkflowNodeObservation {
  std::string Kind;
  std::string WorkflowRunID;
  std::string NodeRunID;
  std::string NodeID;
  std::string NodeType;
  std::string NodeInterface;
  std::string ActivityID;
  std::string ProjectID;
  std::string ThreadID;
  std::string CanvasID;
  std::string AgentRunID;
  int64_t Attempt = 0;
  int64_t ErrorBytes = 0;
  std::string ErrorClass;
  std::string ErrorCode;
  std::string Reason;
  std::string Stage;
  std::string Category;
  std::string RepairType;
  std::string ClassificationState;
  std::string FailureCategory;
  std::string FailureReason;
  bool Retryable = false;
  bool Reportable = false;

  friend bool operator==(const WorkflowNodeObservation&, const WorkflowNodeObservation&) = default;
};

// The request scope of an observation, kept in the context under a key private to this library.
struct workflowNodeObservationScope {
  std::string workflowRunID;
  std::string projectID;
  std::string threadID;
  std::string canvasID;
};

// The host attaches the scope of the request that drives a run's node runs.
Context WithWorkflowNodeObservationScope(const Context& ctx, workflowNodeObservationScope scope);

// The canonical vocabulary, each list in its published order.
const std::vector<std::string_view>& WorkflowNodeFailureStages();
const std::vector<std::string_view>& WorkflowNodeFailureCategories();
const std::vector<std::string_view>& WorkflowNodeFailureReasons();
// Every error class, "business.skipped" included.
const std::vector<std::string_view>& WorkflowMetricErrorClasses();

// value unchanged when it is at most 256 bytes of ASCII letters, digits, '_', '-', '.', ':';
// empty stays empty; anything else is "redacted".
std::string WorkflowSafeLabel(std::string_view value);

std::string WorkflowMetricErrorClass(const Error& err);
std::string WorkflowMetricErrorClassFromPayload(std::string_view payload);
Duration WorkflowMetricNodeDuration(const WorkflowNodeRunPO* run, const Time& completed_at);
// The model named by a node's input refs, through the safe label (a model name is user input).
std::string MetricModelFromInputRefs(std::string_view input_refs);

struct workflowNodeClassification {
  std::string state;  // "canonical_payload" or "unknown"
  std::string category;
  std::string reason;
};

WorkflowNodeObservation WorkflowNodeFailureObservation(const WorkflowNodeRunPO& run,
                                                       std::string_view payload);
void ApplyWorkflowNodeObservationScope(const Context* ctx, WorkflowNodeObservation* observation);

}  // namespace zelnor::workflow
