// The rows of users and personal API keys as plain values: fields only, no database code. Code that
// receives them from a host's collaborators (the capability authentication) holds them through this
// header without linking the store; the column declarations live in records.cpp of this family.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/database/tables.h"

namespace zelnor::orm {
class Schema;
}  // namespace zelnor::orm

namespace zelnor::database {

// A row of users; the store of accounts declares the rest of its columns.
struct UserPO {
  int64_t ID = 0;         // id, primary key
  std::string GlobalUID;  // global_uid, the user's global identifier (at most 36 characters)

  static constexpr std::string_view TableName() { return TableOf<UserPO>::kTable; }
  static const orm::Schema& OrmSchema();
  friend bool operator==(const UserPO&, const UserPO&) = default;
};

// A row of personal_api_keys; the store of accounts declares the rest of its columns.
struct PersonalAPIKeyPO {
  std::string KeyID;
  int64_t UserID = 0;
  std::string GlobalUID;
  std::string WorkspaceID;
  std::string SourceService;  // "" or "ostrande" for keys of Plom, "skelt" for keys of Skelt

  static constexpr std::string_view TableName() { return "personal_api_keys"; }
  static const orm::Schema& OrmSchema();
  friend bool operator==(const PersonalAPIKeyPO&, const PersonalAPIKeyPO&) = default;
};

}  // namespace zelnor::database
