/*
 * Holds the table declaration of the node-execution job and a process-wide slot for the factory
 * that makes job stores. The slot lets the code that implements the store and the code that uses
 * it meet without depending on each other: one side registers a factory, the other fetches it and
 * calls it with its own session. A reader-writer lock guards the slot.
 */
#include "zelnor/common/workflowjob/workflowjob.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zelnor::common::workflowjob {

std::string NodeExecutionJobPO::TableName() { return "node_execution_jobs"; }

// Column names follow from the field names, JobID becoming job_id; CreditReservation names its
// column itself, since the derived name would lack the _json ending. The unique indexes on job id,
// node run id and idempotency key mean a node run has at most one job row.
const orm::Schema& NodeExecutionJobPO::OrmSchema() {
  using J = NodeExecutionJobPO;
  // clang-format off
  static const orm::Schema& schema = *new orm::Schema(orm::Declare<J>(TableName())
          .Field("ID", &J::ID).PrimaryKey().AutoIncrement()
          .Field("JobID", &J::JobID).Size(96).NotNull().UniqueIndex()
          .Field("WorkflowRunID", &J::WorkflowRunID).Size(64).NotNull().Index()
          .Field("NodeRunID", &J::NodeRunID).Size(96).NotNull().UniqueIndex()
          .Field("NodeID", &J::NodeID).Size(128).NotNull()
          .Field("NodeInterface", &J::NodeInterface).Size(128).Index()
          .Field("ProjectID", &J::ProjectID).Size(128).Index()
          .Field("ThreadID", &J::ThreadID).Size(128).Index()
          .Field("IdempotencyKey", &J::IdempotencyKey).Size(255).NotNull().UniqueIndex()
          .Field("ExecutorType", &J::ExecutorType).Size(64).NotNull().Index()
          .Field("ExecutionMode", &J::ExecutionMode).Size(64)
          .Field("Status", &J::Status).Size(32).NotNull().Index()
          .Field("InputSnapshotJSON", &J::InputSnapshotJSON)
          .Field("OutputRefsJSON", &J::OutputRefsJSON)
          .Field("OutputSummaryJSON", &J::OutputSummaryJSON)
          .Field("ErrorJSON", &J::ErrorJSON)
          .Field("Provider", &J::Provider).Size(64).Index()
          .Field("ProviderTaskID", &J::ProviderTaskID).Size(128).Index()
          .Field("ProviderStatus", &J::ProviderStatus).Size(64).Index()
          .Field("ProviderRawJSON", &J::ProviderRawJSON)
          .Field("SubmitRequestJSON", &J::SubmitRequestJSON)
          .Field("LastPollAt", &J::LastPollAt).Index()
          .Field("PollCount", &J::PollCount).Default("0")
          .Field("CreditReservation", &J::CreditReservation).Column("credit_reservation_json")
          .Field("StartedAt", &J::StartedAt)
          .Field("CompletedAt", &J::CompletedAt)
          .Field("CreatedAt", &J::CreatedAt)
          .Field("UpdatedAt", &J::UpdatedAt)
          .Build());
  // clang-format on
  return schema;
}

namespace {
struct Registry {
  // Guards factory: exclusive to replace it, shared to copy it.
  std::shared_mutex mu;
  StoreFactory factory;
};
Registry& TheRegistry() {
  // Never deleted, so the registry can still be used by code that runs during static destruction.
  static Registry* registry = new Registry();
  return *registry;
}
}  // namespace

void RegisterStoreFactory(StoreFactory factory) {
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> lock(r.mu);
  r.factory = std::move(factory);
}

StoreFactory RegisteredStoreFactory() {
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> lock(r.mu);
  // Returns a copy made under the lock. The caller runs it with the lock released, and a later
  // registration does not affect a copy already taken.
  return r.factory;
}

}  // namespace zelnor::common::workflowjob
