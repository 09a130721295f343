/*
 * Describes the account_deletion_handoffs row to the ORM by tying each column name to a struct
 * member, with its size, nullability and SQL type.
 */
#include "zelnor/database/accounts/accountdeletionsteps/records.h"

#include <string>

namespace zelnor::database {

// Nullability follows the member types: apart from the ID key, the columns without NotNull are the
// two std::optional members, ProjectID and ToUserID. Change type and flag together.
const orm::Schema& AccountDeletionHandoffPO::OrmSchema() {
  using R = AccountDeletionHandoffPO;
  // Built once, on the first call, under the language's guard for function statics. The reference
  // to a heap object means no destructor runs at exit.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("OperationID", &R::OperationID, orm::Size(255), orm::NotNull)
          .Field("SourceCommandID", &R::SourceCommandID, orm::Size(512), orm::NotNull)
          .Field("Action", &R::Action, orm::Size(32), orm::NotNull)
          .Field("ResourceType", &R::ResourceType, orm::Size(32), orm::NotNull)
          .Field("ResourceID", &R::ResourceID, orm::Size(255), orm::NotNull)
          .Field("ResourceCreatedAt", &R::ResourceCreatedAt, orm::NotNull)
          .Field("WorkspaceID", &R::WorkspaceID, orm::Size(255), orm::NotNull, orm::Default("''"),
                 orm::InsertZero)
          .Field("ProjectID", &R::ProjectID, orm::Size(255))
          .Field("FromUserID", &R::FromUserID, orm::NotNull)
          .Field("ToUserID", &R::ToUserID)
          .Field("BeforeState", &R::BeforeState, orm::SqlType("jsonb"), orm::NotNull)
          .Field("AfterState", &R::AfterState, orm::SqlType("jsonb"), orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
          .Build());
  return schema;
}

}  // namespace zelnor::database
