// The row record of account-deletion handoffs: one row per change that an account deletion makes to
// something that stays with another person (a project or thread handed to a workspace owner, a
// membership removed). The host's migrations create the table and its four indexes; nothing here
// creates or alters it (VerifyAccountDeletionHandoffSchema checks it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

struct AccountDeletionHandoffPO {
  int64_t ID = 0;                 // id, bigserial, assigned by the database
  std::string OperationID;        // operation_id, at most 255 bytes
  std::string SourceCommandID;    // source_command_id, at most 512 bytes
  std::string Action;             // "TRANSFER_MANAGEMENT" or "REMOVE_MEMBERSHIP"
  std::string ResourceType;       // "PROJECT", "THREAD" or "WORKSPACE_MEMBER"
  std::string ResourceID;         // project id, thread id, or the member's user id in decimal
  Time ResourceCreatedAt;         // the resource row's creation time: its incarnation
  std::string WorkspaceID;        // legacy workspace id; '' for a transfer that cannot be placed
  std::optional<std::string> ProjectID;  // null for a membership removal
  int64_t FromUserID = 0;
  std::optional<int64_t> ToUserID;  // null for a membership removal
  std::string BeforeState;          // jsonb object
  std::string AfterState;           // jsonb object
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "account_deletion_handoffs"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
