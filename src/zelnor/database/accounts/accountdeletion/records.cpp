#include "zelnor/database/accounts/accountdeletion/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& AccountDeletionFencePO::OrmSchema() {
  using R = AccountDeletionFencePO;
  static const orm::Schema schema =
      orm::Declare<R>(std::string(TableName()))
          .Field("Key", &R::Key, orm::PrimaryKey, orm::Size(64))
          .Field("OperationID", &R::OperationID, orm::Size(255), orm::NotNull)
          .Field("WorkspaceID", &R::WorkspaceID, orm::Size(255), orm::NotNull, orm::Default("''"),
                 orm::InsertZero, orm::Index("idx_account_deletion_fences_workspace"))
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
          .Build();
  return schema;
}

}  // namespace zelnor::database
