/*
 * Describes two row types to the ORM, each through a schema that is built on first use and shared
 * by later calls.
 */
#include "zelnor/database/native/nativeprotocol/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& AgentPlatformNativeProtocolBindingPO::OrmSchema() {
  using R = AgentPlatformNativeProtocolBindingPO;
  // The task id is the primary key, so a task has at most one binding row and a second plain
  // insert for it conflicts. The schema is never freed, which keeps the returned reference valid
  // through shutdown.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("TaskID", &R::TaskID, orm::PrimaryKey, orm::ColumnName("task_id"))
          .Field("PayloadJSON", &R::PayloadJSON, orm::ColumnName("payload_json"), orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
          .Build());
  return schema;
}

const orm::Schema& AgentPlatformNativeProtocolDiagnosticPO::OrmSchema() {
  using R = AgentPlatformNativeProtocolDiagnosticPO;
  // Here the key is the diagnostic's own id and the task id is merely indexed, so one task can
  // collect several rows and they can be looked up by task.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("DiagnosticID", &R::DiagnosticID, orm::PrimaryKey,
                                  orm::ColumnName("diagnostic_id"))
                           .Field("TaskID", &R::TaskID, orm::NotNull, orm::Index())
                           .Field("RunID", &R::RunID, orm::NotNull)
                           .Field("ParentSessionID", &R::ParentSessionID, orm::NotNull)
                           .Field("Code", &R::Code, orm::NotNull)
                           .Field("SnapshotHash", &R::SnapshotHash, orm::NotNull)
                           .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
                           .Build());
  return schema;
}

}  // namespace zelnor::database
