/*
 * Pins the stored and JSON shape of the user and personal key records, so that a changed column,
 * index or JSON key shows up as a failing test. The column and JSON tests compare the declarations
 * with lists and strings written out by hand. The migration test creates the two tables through
 * the fixture's session, then reads indexes and column nullability back from the database. An
 * intended change to either record therefore needs the matching expectation changed here too.
 */
#include "zelnor/database/accounts/accounts/records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

// CreditExperimentAssignmentDetailRow is not in this list: it is a listing line with no TableName,
// not a table's record.
TEST(AccountsRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<UserPO, PersonalAPIKeyPO, UserSurveyResponsePO, UserUTMPO,
                                     UserVoicePO, UserEditVideoCreatedPO, CreditExperimentPO,
                                     CreditExperimentAssignmentPO>();
}

TEST(AccountsRecordsTest, ColumnsInTableOrder) {
  std::vector<std::string> users;
  for (const orm::FieldDef& f : UserPO::OrmSchema().fields()) users.push_back(f.column);
  // Vector equality covers order and length, so a column that is added, dropped or moved fails
  // here, not just a renamed one.
  EXPECT_EQ(users,
            (std::vector<std::string>{
                "id", "external_id", "email", "name", "phone", "global_uid", "email_verified",
                "email_verified_at", "current_workspace_id", "created_at", "updated_at", "admin",
                "delete_at", "zelnor_risk_action_id", "zelnor_risk_released_at", "invite_code",
                "invited_by_user_id", "first_publish_rewarded", "invitee_bonus_granted"}));
  // Must stop the test on a mismatch, because the next line indexes element 0.
  ASSERT_EQ(UserPO::OrmSchema().primary_key().size(), 1u);
  EXPECT_EQ(UserPO::OrmSchema().primary_key()[0]->column, "id");

  std::vector<std::string> keys;
  for (const orm::FieldDef& f : PersonalAPIKeyPO::OrmSchema().fields()) keys.push_back(f.column);
  EXPECT_EQ(keys, (std::vector<std::string>{"key_id", "user_id", "global_uid", "workspace_id",
                                            "source_service", "name", "secret_hash", "request_id",
                                            "created_at", "expires_at", "revoked_at"}));
  EXPECT_EQ(PersonalAPIKeyPO::OrmSchema().table(), "personal_api_keys");
}

// As JSON a user is named by its field names without DeleteAt; a key by snake-case keys without
// its digest.
TEST(AccountsRecordsTest, Json) {
  UserPO u;
  u.ID = 7;
  u.GlobalUID = "g";
  // Set to a real time so that its absence from the expected text shows the field is left out even
  // when it holds a value.
  u.DeleteAt = Time::FromUnix(1'700'000'000, 0);
  u.InvitedByUserID = 3;
  Result<std::string> user = json::Marshal(u);
  ZELNOR_ASSERT_OK(user);
  // The whole text is compared, which also fixes the key order and that zero values are written:
  // an unset CreatedAt gives year 1, an unset EmailVerifiedAt gives null.
  EXPECT_EQ(*user,
            "{\"ID\":7,\"ExternalID\":\"\",\"Email\":\"\",\"Name\":\"\",\"Phone\":\"\","
            "\"GlobalUID\":\"g\",\"EmailVerified\":false,\"EmailVerifiedAt\":null,"
            "\"CurrentWorkspaceID\":\"\",\"CreatedAt\":\"0001-01-01T00:00:00Z\","
            "\"UpdatedAt\":\"0001-01-01T00:00:00Z\",\"Admin\":false,\"ZelnorRiskActionID\":\"\","
            "\"ZelnorRiskReleasedAt\":null,\"InviteCode\":\"\",\"InvitedByUserID\":3,"
            "\"FirstPublishRewarded\":false,\"InviteeBonusGranted\":false}");

  PersonalAPIKeyPO k;
  k.KeyID = "k";
  k.UserID = 7;
  // Filled in for the same reason as DeleteAt above: an empty digest would not show that the key
  // is omitted by rule.
  k.SecretHash = std::string(64, 'a');
  k.RequestID = "r";
  // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z, the expires_at expected below.
  k.ExpiresAt = Time::FromUnix(1'700'000'000, 0);
  Result<std::string> key = json::Marshal(k);
  ZELNOR_ASSERT_OK(key);
  EXPECT_EQ(*key,
            "{\"key_id\":\"k\",\"user_id\":7,\"global_uid\":\"\",\"workspace_id\":\"\","
            "\"source_service\":\"\",\"name\":\"\",\"request_id\":\"r\","
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"expires_at\":\"2023-11-14T22:13:20Z\","
            "\"revoked_at\":null}");
}

// Both records migrate with the declared keys and indexes.
class AccountsMigrationTest : public zelnor::testsupport::PostgresSessionTest {};

TEST_F(AccountsMigrationTest, TablesAndIndexes) {
  const Context ctx = Context::Background();
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_TRUE((db_.AutoMigrate<UserPO, PersonalAPIKeyPO>(ctx).ok()));
  struct Want {
    bool unique;
    std::string column;
  };
  const std::map<std::string, std::map<std::string, Want>> want = {
      {"users",
       {{"idx_users_external_id", {true, "external_id"}},
        {"idx_users_global_uid", {false, "global_uid"}},
        {"idx_users_invite_code", {true, "invite_code"}},
        {"idx_users_invited_by", {false, "invited_by_user_id"}}}},
      {"personal_api_keys",
       {{"idx_personal_api_keys_user_id", {false, "user_id"}},
        {"idx_personal_api_keys_secret_hash", {true, "secret_hash"}},
        {"idx_personal_api_keys_request_id", {true, "request_id"}},
        {"idx_personal_api_keys_user_created", {false, "user_id,created_at,key_id"}}}},
  };
  for (const auto& [table, indexes] : want) {
    Result<std::vector<orm::IndexInfo>> got = db_.Indexes(ctx, table);
    ZELNOR_ASSERT_OK(got);
    std::map<std::string, Want> seen;
    for (const orm::IndexInfo& i : *got) {
      // The expected map names only secondary indexes, so counting the primary key's would break
      // the size check below.
      if (i.primary) continue;
      ASSERT_FALSE(i.keys.empty()) << i.name;
      std::string keys;
      // Joins the keys in index order: user_id, created_at and key_id become
      // "user_id,created_at,key_id", so a reordered index fails.
      for (const auto& k : i.keys) keys += (keys.empty() ? "" : ",") + k.text;
      seen[i.name] = {i.unique, keys};
    }
    // Equal sizes plus the name check below mean that an undeclared extra index fails as well as a
    // missing one.
    ASSERT_EQ(seen.size(), indexes.size()) << table;
    for (const auto& [name, w] : indexes) {
      // Checked first because operator[] would insert a default entry for a missing name.
      ASSERT_TRUE(seen.contains(name)) << name;
      EXPECT_EQ(seen[name].unique, w.unique) << name;
      EXPECT_EQ(seen[name].column, w.column) << name;
    }
  }
  Result<std::vector<orm::ColumnInfo>> columns = db_.Columns(ctx, "personal_api_keys");
  ZELNOR_ASSERT_OK(columns);
  for (const orm::ColumnInfo& c : *columns) {
    // Every other column is expected to be NOT NULL, so a new nullable column has to be named
    // here.
    const bool nullable = c.name == "expires_at" || c.name == "revoked_at";
    EXPECT_EQ(c.nullable, nullable) << c.name;
  }
}

}  // namespace
}  // namespace zelnor::database
