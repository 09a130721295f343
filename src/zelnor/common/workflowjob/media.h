// The JSON records that a media-generation job keeps in its input snapshot and output references.
// Decoding ignores unknown keys (other parts of the service write more than is read here), 64-bit
// integers are read and written exactly, and free-form members keep their literal text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"

namespace zelnor::common::workflowjob {

inline constexpr std::string_view kBillingModeFree = "free";

// The free_generation object of a job input: the ticket and reservation the job runs under.
struct WorkflowFreeGeneration {
  std::string TicketID;
  int64_t AllocationEpoch = 0;
  std::string WorkspaceID;  // the workspace of the free-generation pool
  std::string UpscaleResolution;
  static const json::Record<WorkflowFreeGeneration>& JsonRecord();
};

// The free_usage_pricing object of a job input: what the generation would have cost.
struct WorkflowFreeUsagePricing {
  int SchemaVersion = 0;
  std::string Status;  // "available" when the price below is usable
  std::optional<int64_t> CreditCent;
  std::optional<std::map<std::string, json::Value>> PricingMetadata;
  static const json::Record<WorkflowFreeUsagePricing>& JsonRecord();
};

// The execution_plan object of a job input, as far as it is read here.
struct WorkflowMediaGenerateJobExecutionPlan {
  std::string AbilityKey;
  int64_t MaxRunDurationSeconds = 0;  // omitted when zero
  static const json::Record<WorkflowMediaGenerateJobExecutionPlan>& JsonRecord();
};

// The input snapshot of a media-generation job.
struct WorkflowMediaGenerateJobInput {
  int64_t UserID = 0;
  std::string BillingMode;
  std::optional<WorkflowFreeGeneration> FreeGeneration;
  std::optional<WorkflowFreeUsagePricing> FreeUsagePricing;
  WorkflowMediaGenerateJobExecutionPlan ExecutionPlan;
  static const json::Record<WorkflowMediaGenerateJobInput>& JsonRecord();
};

// The output references of a media-generation job.
struct WorkflowMediaGenerateJobOutput {
  std::string ProviderTaskID;
  std::optional<std::map<std::string, json::Value>> PricingMetadata;
  static const json::Record<WorkflowMediaGenerateJobOutput>& JsonRecord();
};

}  // namespace zelnor::common::workflowjob
