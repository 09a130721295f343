// The row records of workspaces and their members.
//
// Lock order: none: the family declares row records and sends no statement of its own (the
// families that write these tables state their orders).
//
// sweep atomicity: none, the family declares row records only and writes nothing
// sweep lockorder: none, the family writes nothing
// sweep text: none, the family takes no caller text and no id
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::json {
template <class R>
class Record;
}  // namespace zelnor::json

namespace zelnor::database {

// A row of workspaces; its columns are declared by the store of workspaces.
struct WorkspacePO {
  int64_t ID = 0;
  std::string WorkspaceID;                         // the legacy id
  std::optional<std::string> OstrandeWorkspaceID;  // the public id; NULL or empty when none
  std::string Name;                                // name, default ''
  std::string Image;                               // image, default ''
  int64_t OwnerID = 0;                             // the owner's users.id
  bool IsDefaultPersonal = false;                  // is_default_personal: the owner's default
  int64_t SeatLimit = 0;                           // seat_limit, default 0
  std::string PlanType;                            // plan_type, default 'free'
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<WorkspacePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of workspace_members: one user's membership. As JSON each field is named by its field
// name.
struct WorkspaceMemberPO {
  std::string WorkspaceID;  // workspace_id, the legacy id; primary key with UserID
  int64_t UserID = 0;       // user_id
  std::string Role;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<WorkspaceMemberPO>::kTable; }
  static const orm::Schema& OrmSchema();
  static const json::Record<WorkspaceMemberPO>& JsonRecord();
  friend bool operator==(const WorkspaceMemberPO&, const WorkspaceMemberPO&) = default;
};

}  // namespace zelnor::database
