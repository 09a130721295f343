// The workflow run store: one copyable value over the host's ORM session, with the optional
// metrics reporter, account-deletion handle and free-generation owner admission hook. Its
// operations are free functions taking the store first and the context second (schema.h here,
// the node runs, jobs and guard facts in ../execution).
//
// Lock order: this library's only writers are the schema set-ups (schema.h): the set-up's
// transaction advisory lock (PostgreSQL) first, then the catalogue locks of its DDL in the order
// of the steps, then the duplicate runs the run-lookup step moves (rows of workflow_runs, in the
// order the duplicates are read); no account-deletion fence keys. Every step runs in one
// transaction. The writers over the store's tables are in ../execution and ../catalog, whose
// headers give their orders.
//
// sweep replay: exempt EnsureTables, a schema set-up: no key to replay
// sweep replay: exempt EnsureNodeExecutionJobSchema, a schema set-up: no key to replay
// sweep replay: exempt EnsureWorkflowRunLookupSchema, a schema set-up: no key to replay
// sweep replay: exempt EnsureWorkflowTemplateSchema, a schema set-up: no key to replay
// sweep text: none, schema set-ups only
// sweep lockorder: none, schema set-ups only
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/classification.h"

namespace zelnor::workflow {

// The host's metrics sink. Reporting never fails; the store calls it only after a change committed.
class MetricsReporter {
 public:
  virtual ~MetricsReporter() = default;
  // RecordTemporalActivity, RecordWorkflowAgentNodeOutputDeliveryCompleted,
  // RecordWorkflowEventPublish and RecordWorkflowRun carry text labels that only the host gives a
  // meaning to (its metric's label set, in order); nothing in this tree calls them.
  virtual void RecordTemporalActivity(const std::string& label1, const std::string& label2,
                                      const std::string& label3, const std::string& label4,
                                      const std::string& label5, const std::string& label6,
                                      Duration duration) = 0;
  virtual void RecordWorkflowAgentNodeOutputDeliveryCompleted(const std::string& label1,
                                                              const std::string& label2,
                                                              const std::string& label3) = 0;
  virtual void RecordWorkflowEventPublish(const std::string& label1, const std::string& label2,
                                          const std::string& label3, Duration duration) = 0;
  virtual void RecordWorkflowNodeExecution(const std::string& node_type,
                                           const std::string& node_interface,
                                           const std::string& model, const std::string& outcome,
                                           const std::string& error_class, Duration duration) = 0;
  virtual void RecordWorkflowNodeObservation(const Context& ctx,
                                             const WorkflowNodeObservation& observation) = 0;
  virtual void RecordWorkflowRun(const std::string& label1, const std::string& label2,
                                 const std::string& label3, const std::string& label4,
                                 const std::string& label5, Duration duration) = 0;
};

// (context, the ticket's local workspace id, its public workspace id, actor user id) -> the actor's
// admission to that workspace, as the host's membership service answers it.
using CanvasFreeOwnerAdmission = std::function<Result<workspaceownership::Admission>(
    const Context& ctx, const std::string& local_workspace_id, const std::string& workspace_id,
    int64_t actor_user_id)>;

class Store {
 public:
  // A store over the host's session; nothing else set, both schema latches down.
  explicit Store(orm::Session db);

  const orm::Session& db() const { return db_; }
  bool HasDB() const { return db_.IsOpen(); }
  // The same store on a caller's open transaction: it runs every statement there and carries no
  // reporter (a change reported before the caller commits could still be undone).
  Store OnTx(const orm::Session& tx) const;

  MetricsReporter* metricsReporter() const { return metricsReporter_.get(); }
  const std::optional<database::Database>& accountDeletionDB() const { return accountDeletionDB_; }
  const CanvasFreeOwnerAdmission& canvasFreeOwnerAdmission() const {
    return canvasFreeOwnerAdmission_;
  }

  // One-way latches, shared by every copy of the store.
  bool CanvasFreeSchemaReady() const { return canvasFreeSchemaReady_->load(); }
  void LatchCanvasFreeSchemaReady() const { canvasFreeSchemaReady_->store(true); }
  bool VideoRouteSchemaReady() const { return videoRouteSchemaReady_->load(); }
  void LatchVideoRouteSchemaReady() const { videoRouteSchemaReady_->store(true); }

 private:
  friend void SetMetricsReporter(Store* store, std::shared_ptr<MetricsReporter> reporter);
  friend void SetCanvasFreeOwnerAdmission(Store* store, CanvasFreeOwnerAdmission hook);
  friend void SetAccountDeletionDatabase(Store* store, database::Database db);

  std::shared_ptr<std::atomic<bool>> canvasFreeSchemaReady_;
  std::shared_ptr<std::atomic<bool>> videoRouteSchemaReady_;
  orm::Session db_;
  std::shared_ptr<MetricsReporter> metricsReporter_;
  std::optional<database::Database> accountDeletionDB_;
  CanvasFreeOwnerAdmission canvasFreeOwnerAdmission_;
};

// Set-up, before the store is shared; each does nothing on an absent store.
void SetMetricsReporter(Store* store, std::shared_ptr<MetricsReporter> reporter);
void SetCanvasFreeOwnerAdmission(Store* store, CanvasFreeOwnerAdmission hook);
void SetAccountDeletionDatabase(Store* store, database::Database db);

// The text of a raw locking read on tx's dialect: sql followed by " FOR UPDATE" on PostgreSQL, sql
// as it stands elsewhere (SQLite has no row locks; its writing transaction excludes other writers).
std::string LockingReadSQL(const orm::Session& tx, std::string_view sql);

}  // namespace zelnor::workflow
