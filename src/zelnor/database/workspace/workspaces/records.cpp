/*
 * Describes the two row structs to the orm layer, and the membership row to the JSON layer as
 * well. Each function builds its description on the first call and keeps it in a function-local
 * static, so later calls return a reference to the same object.
 */
#include "zelnor/database/workspace/workspaces/records.h"

#include <string>

#include "zelnor/base/json/record.h"

namespace zelnor::database {

const orm::Schema& WorkspacePO::OrmSchema() {
  // The schema is allocated with new and never deleted, so the reference stays valid even for code
  // that runs during static destruction. The default strings are SQL text: the inner quotes make
  // 'free' a string literal, while 0 is a number.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<WorkspacePO>(std::string(TableName()))
          .Field("ID", &WorkspacePO::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("WorkspaceID", &WorkspacePO::WorkspaceID, orm::Index())
          .Field("OstrandeWorkspaceID", &WorkspacePO::OstrandeWorkspaceID, orm::Index())
          .Field("Name", &WorkspacePO::Name, orm::NotNull, orm::Default("''"))
          .Field("Image", &WorkspacePO::Image, orm::NotNull, orm::Default("''"))
          .Field("OwnerID", &WorkspacePO::OwnerID, orm::Index())
          .Field("IsDefaultPersonal", &WorkspacePO::IsDefaultPersonal, orm::NotNull,
                 orm::Default("false"), orm::Index())
          .Field("SeatLimit", &WorkspacePO::SeatLimit, orm::NotNull, orm::Default("0"))
          .Field("PlanType", &WorkspacePO::PlanType, orm::NotNull, orm::Default("'free'"))
          .Field("CreatedAt", &WorkspacePO::CreatedAt)
          .Field("UpdatedAt", &WorkspacePO::UpdatedAt)
          .Build());
  return schema;
}

const orm::Schema& WorkspaceMemberPO::OrmSchema() {
  using R = WorkspaceMemberPO;
  // PrimaryKey on two fields makes the pair the key: user 7 may have one row in each of two
  // workspaces, but not two rows in the same one.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("WorkspaceID", &R::WorkspaceID, orm::PrimaryKey)
                           .Field("UserID", &R::UserID, orm::PrimaryKey)
                           .Field("Role", &R::Role)
                           .Field("CreatedAt", &R::CreatedAt)
                           .Field("UpdatedAt", &R::UpdatedAt)
                           .Build());
  return schema;
}

const json::Record<WorkspaceMemberPO>& WorkspaceMemberPO::JsonRecord() {
  using R = WorkspaceMemberPO;
  // This list is separate from the one in OrmSchema(), so a new member has to be added to both.
  static const auto& record = *new auto(json::Record<R>("WorkspaceMemberPO")
                                            .Field("WorkspaceID", &R::WorkspaceID)
                                            .Field("UserID", &R::UserID)
                                            .Field("Role", &R::Role)
                                            .Field("CreatedAt", &R::CreatedAt)
                                            .Field("UpdatedAt", &R::UpdatedAt));
  return record;
}

}  // namespace zelnor::database
