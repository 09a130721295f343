// The rows of users and personal API keys as plain values: fields only, no database code. Code that
// receives them from a host's collaborators (the capability authentication) holds them through this
// header without linking the store; the column and JSON declarations live in records.cpp of this
// family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"

namespace zelnor::orm {
class Schema;
}  // namespace zelnor::orm

namespace zelnor::json {
template <class R>
class Record;
}  // namespace zelnor::json

namespace zelnor::database {

// A row of users: one account of a person. Several rows may share one GlobalUID. As JSON each
// field is named by its field name; DeleteAt is never written.
struct UserPO {
  int64_t ID = 0;              // id, primary key
  std::string ExternalID;      // external_id, unique: the sign-in that created the account
  std::string Email;           // email, as stored (any case)
  std::string Name;            // name
  std::string Phone;           // phone
  std::string GlobalUID;       // global_uid (at most 36 characters), not unique
  bool EmailVerified = false;  // email_verified
  std::optional<Time> EmailVerifiedAt;
  std::string CurrentWorkspaceID;  // current_workspace_id; '' or NULL: none
  Time CreatedAt;
  Time UpdatedAt;
  bool Admin = false;
  std::optional<Time> DeleteAt;    // deleted or closed; written by account deletion only
  std::string ZelnorRiskActionID;  // the risk action blocking the user; '' when none
  std::optional<Time> ZelnorRiskReleasedAt;
  std::string InviteCode;  // invite_code; NULL (read as '') until one is set
  std::optional<int64_t> InvitedByUserID;
  bool FirstPublishRewarded = false;
  bool InviteeBonusGranted = false;

  static constexpr std::string_view TableName() { return TableOf<UserPO>::kTable; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserPO>& JsonRecord();
  friend bool operator==(const UserPO&, const UserPO&) = default;
};

// A row of personal_api_keys. The key itself is never stored: SecretHash is the lower-case hex
// SHA-256 of it, and is never written as JSON.
struct PersonalAPIKeyPO {
  std::string KeyID;          // key_id, primary key, chosen by the caller
  int64_t UserID = 0;         // user_id, the owning users.id
  std::string GlobalUID;      // global_uid, the owner's identity in the account centre
  std::string WorkspaceID;    // workspace_id, public id of the workspace the key acts in
  std::string SourceService;  // "" or "ostrande" for keys of Plom, "skelt" for keys of Skelt
  std::string Name;           // the user's label
  std::string SecretHash;     // secret_hash, unique
  std::string RequestID;      // request_id, unique: the creation request's idempotency key
  Time CreatedAt;
  std::optional<Time> ExpiresAt;  // absent: never expires
  std::optional<Time> RevokedAt;  // absent: not revoked

  static constexpr std::string_view TableName() { return "personal_api_keys"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<PersonalAPIKeyPO>& JsonRecord();
  friend bool operator==(const PersonalAPIKeyPO&, const PersonalAPIKeyPO&) = default;
};

}  // namespace zelnor::database
