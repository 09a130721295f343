// The row record of account-deletion fences and the part of a deletion inventory that fence
// publication reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// One installed fence: while a row exists for a key, no guarded write of that key's subject is
// stored. Rows are never updated or deleted. The host's migrations create the table.
struct AccountDeletionFencePO {
  std::string Key;          // the fence key: 64 lower-case hex characters
  std::string OperationID;  // the deletion operation that installed it
  std::string WorkspaceID;  // a workspace fence's workspace id (trimmed); empty for other kinds
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "account_deletion_fences"; }
  static const orm::Schema& OrmSchema();
};

// Who is being deleted (the fields that fence publication reads).
struct AccountDeletionIdentity {
  std::string GlobalUID;
  std::vector<std::string> AliasGlobalUIDs;
};

// One local user of the identity.
struct AccountDeletionUser {
  int64_t ID = 0;
  std::string GlobalUID;
  std::string ExternalID;
};

// One workspace that the identity's users own or belong to.
struct AccountDeletionWorkspace {
  std::string WorkspaceID;          // the legacy id
  std::string OstrandeWorkspaceID;  // the public id; may be empty
  bool Owned = false;               // owned by one of the identity's users
};

// The frozen picture of what one identity owns, as far as fences are concerned; the account
// deletion store carries the rest of the record.
struct AccountDeletionInventory {
  AccountDeletionIdentity Identity;
  std::vector<AccountDeletionUser> Users;
  std::vector<AccountDeletionWorkspace> Workspaces;
};

}  // namespace zelnor::database
