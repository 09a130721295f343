/*
 * Ties the members of the media-generation job structs to their JSON keys, one record per struct.
 * Each record is built on the first call and the same reference is returned from then on. The job
 * input nests three of the other structs as members, so a change to one of their records also
 * changes the JSON of the whole input.
 */
#include "zelnor/common/workflowjob/media.h"

namespace zelnor::common::workflowjob {

const json::Record<WorkflowFreeGeneration>& WorkflowFreeGeneration::JsonRecord() {
  using R = WorkflowFreeGeneration;
  // The record is allocated once and never deleted, so the reference stays valid even while other
  // statics are destroyed at exit. C++ makes the initialization of a local static thread-safe, so
  // concurrent first calls build it once.
  static const auto& r =
      *new auto(json::Record<R>("WorkflowFreeGeneration")
                    .Field("ticket_id", &R::TicketID)
                    .Field("allocation_epoch", &R::AllocationEpoch)
                    .Field("workspace_id", &R::WorkspaceID)
                    .Field("upscale_resolution", &R::UpscaleResolution, json::kOmitEmpty));
  return r;
}

const json::Record<WorkflowFreeUsagePricing>& WorkflowFreeUsagePricing::JsonRecord() {
  using R = WorkflowFreeUsagePricing;
  static const auto& r =
      *new auto(json::Record<R>("WorkflowFreeUsagePricing")
                    .Field("schema_version", &R::SchemaVersion)
                    .Field("status", &R::Status)
                    .Field("credit_cent", &R::CreditCent, json::kOmitEmpty)
                    .Field("pricing_metadata", &R::PricingMetadata, json::kOmitEmpty));
  return r;
}

const json::Record<WorkflowMediaGenerateJobExecutionPlan>&
WorkflowMediaGenerateJobExecutionPlan::JsonRecord() {
  using R = WorkflowMediaGenerateJobExecutionPlan;
  // A duration of 0 writes no key, so a plan with just an ability key of img encodes as
  // {"ability_key":"img"}.
  static const auto& r = *new auto(
      json::Record<R>("WorkflowMediaGenerateJobExecutionPlan")
          .Field("ability_key", &R::AbilityKey)
          .Field("max_run_duration_seconds", &R::MaxRunDurationSeconds, json::kOmitEmpty));
  return r;
}

const json::Record<WorkflowMediaGenerateJobInput>& WorkflowMediaGenerateJobInput::JsonRecord() {
  using R = WorkflowMediaGenerateJobInput;
  // The order of these calls is the order of keys in the encoded text, which the test compares
  // literally.
  static const auto& r =
      *new auto(json::Record<R>("WorkflowMediaGenerateJobInput")
                    .Field("user_id", &R::UserID)
                    .Field("billing_mode", &R::BillingMode)
                    .Field("free_generation", &R::FreeGeneration, json::kOmitEmpty)
                    .Field("free_usage_pricing", &R::FreeUsagePricing, json::kOmitEmpty)
                    .Field("execution_plan", &R::ExecutionPlan));
  return r;
}

const json::Record<WorkflowMediaGenerateJobOutput>& WorkflowMediaGenerateJobOutput::JsonRecord() {
  using R = WorkflowMediaGenerateJobOutput;
  static const auto& r =
      *new auto(json::Record<R>("WorkflowMediaGenerateJobOutput")
                    .Field("provider_task_id", &R::ProviderTaskID)
                    .Field("pricing_metadata", &R::PricingMetadata, json::kOmitEmpty));
  return r;
}

}  // namespace zelnor::common::workflowjob
