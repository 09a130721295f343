/*
 * Describes the admission row to the ORM, with Kind and OperationID as a joint primary key, so one
 * operation id may appear once under each kind.
 */
#include "zelnor/database/workspace/billing/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& PlomBillingAdmissionPO::OrmSchema() {
  using R = PlomBillingAdmissionPO;
  // Built on first use and never deleted, so the reference stays valid even during static
  // destruction.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("Kind", &R::Kind, orm::PrimaryKey, orm::Size(64))
                           .Field("OperationID", &R::OperationID, orm::PrimaryKey, orm::Size(128))
                           .Field("Snapshot", &R::Snapshot, orm::NotNull)
                           .Field("Payload", &R::Payload, orm::NotNull)
                           .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
                           .Build());
  return schema;
}

}  // namespace zelnor::database
