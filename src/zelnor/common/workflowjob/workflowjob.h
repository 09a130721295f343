// The node-execution job: the stored state of one workflow node's asynchronous execution (its
// provider task, polling, outputs and credit reservation), and the registry through which the
// workflow engine makes its job store known to the rest of the service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::orm {
class Session;
}  // namespace zelnor::orm

namespace zelnor::common::workflowjob {

// The values of these belong to the workflow engine.
using NodeJobExecutorType = std::string;
using NodeJobExecutionMode = std::string;
using NodeExecutionJobStatus = std::string;

// A row of node_execution_jobs.
struct NodeExecutionJobPO {
  int64_t ID = 0;
  std::string JobID;
  std::string WorkflowRunID;
  std::string NodeRunID;
  std::string NodeID;
  std::string NodeInterface;
  std::optional<std::string> ProjectID;
  std::optional<std::string> ThreadID;
  std::string IdempotencyKey;
  NodeJobExecutorType ExecutorType;
  NodeJobExecutionMode ExecutionMode;
  NodeExecutionJobStatus Status;
  orm::Json InputSnapshotJSON;
  orm::Json OutputRefsJSON;
  orm::Json OutputSummaryJSON;
  orm::Json ErrorJSON;
  std::string Provider;
  std::string ProviderTaskID;
  std::string ProviderStatus;
  orm::Json ProviderRawJSON;
  orm::Json SubmitRequestJSON;
  std::optional<Time> LastPollAt;
  int64_t PollCount = 0;
  orm::Json CreditReservation;
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  Time CreatedAt;
  Time UpdatedAt;

  // "node_execution_jobs".
  static std::string TableName();
  static const orm::Schema& OrmSchema();
};

struct EnsureNodeExecutionJobOption {
  NodeExecutionJobPO Job;  // the job row to ensure
};

struct UpdateNodeExecutionJobOption {
  std::optional<std::string> ExpectedProviderTaskID;  // guard: the stored provider task id
  bool RequireUnsubmitted = false;                    // guard: no provider task yet
  NodeExecutionJobStatus Status;
  NodeJobExecutionMode ExecutionMode;
  std::optional<std::string> ThreadID;
  orm::Json OutputRefsJSON;
  orm::Json OutputSummaryJSON;
  orm::Json ErrorJSON;
  std::optional<std::string> Provider;
  std::optional<std::string> ProviderTaskID;
  std::optional<std::string> ProviderStatus;
  orm::Json ProviderRawJSON;
  orm::Json SubmitRequestJSON;
  std::optional<Time> LastPollAt;
  bool IncrementPoll = false;
  orm::Json CreditReservation;
  bool ClearError = false;
};

// The job store, implemented by the workflow engine on its store.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<NodeExecutionJobPO> EnsureNodeExecutionJob(
      const Context& ctx, const EnsureNodeExecutionJobOption& option) = 0;
  // The job, or none (and no error) when there is no such job.
  virtual Result<std::optional<NodeExecutionJobPO>> GetNodeExecutionJobByID(
      const Context& ctx, const std::string& job_id) = 0;
  virtual Result<std::optional<NodeExecutionJobPO>> GetNodeExecutionJobByNodeRunID(
      const Context& ctx, const std::string& node_run_id) = 0;
  // Whether a row changed.
  virtual Result<bool> UpdateNodeExecutionJobWithResult(
      const Context& ctx, const std::string& job_id,
      const UpdateNodeExecutionJobOption& option) = 0;
};

// Makes the job store of an ORM session.
using StoreFactory = std::function<std::shared_ptr<Store>(const orm::Session& session)>;

// Makes the workflow engine's job store known; the last registration wins, and registering an empty
// factory clears it. Safe to call from any thread.
void RegisterStoreFactory(StoreFactory factory);
// The registered factory (empty when there is none), read under the registry's read lock.
StoreFactory RegisteredStoreFactory();

}  // namespace zelnor::common::workflowjob
