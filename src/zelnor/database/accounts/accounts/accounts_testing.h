// Test helpers of the accounts store: a fresh database with users, personal keys and the fence
// table, handles with the account-deletion guard off and on, and seeds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database::testsupport {
using namespace ::zelnor::testsupport;

class AccountsStoreTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<UserPO, PersonalAPIKeyPO, AccountDeletionFencePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    plain_ = Database(db_, false);
    guarded_ = Database(db_, false);
    ZELNOR_ASSERT_OK(guarded_.EnableAccountDeletionGuards(ctx_));
    statements_.Clear();
  }

  // A users row written directly.
  UserPO SeedUser(const std::string& external, const std::string& email,
                  const std::string& global = "", std::optional<Time> deleted = std::nullopt) {
    UserPO u;
    u.ExternalID = external;
    u.Email = email;
    u.GlobalUID = global;
    u.DeleteAt = deleted;
    Status st = db_.Create(ctx_, &u);
    ZELNOR_EXPECT_OK(st);
    return u;
  }
  UserPO ReadUser(int64_t id) {
    UserPO u;
    Status st = db_.Model<UserPO>().Where("id = ?", id).First(ctx_, &u);
    ZELNOR_EXPECT_OK(st);
    return u;
  }
  // A key of the user with ids derived from `n`.
  static PersonalAPIKeyPO MakeKey(const UserPO& owner, const std::string& n,
                                  const std::string& workspace = "pub-w") {
    PersonalAPIKeyPO k;
    k.KeyID = "key-" + n;
    k.UserID = owner.ID;
    k.GlobalUID = owner.GlobalUID;
    k.WorkspaceID = workspace;
    k.Name = "label " + n;
    k.SecretHash = std::string(64 - n.size(), 'a') + n;
    k.RequestID = "req-" + n;
    return k;
  }
  int64_t Count(std::string_view table) {
    std::vector<int64_t> n;
    Status st = db_.Scan(ctx_, &n, "SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(st.ok() && n.size() == 1);
    return n.empty() ? -1 : n[0];
  }
  // Installs a fence on one subject of the given kind ("user", "global", "external",
  // "workspace").
  void FenceSubject(const std::string& kind, const std::string& value) {
    std::vector<int64_t> users;
    std::vector<std::string> globals, externals, workspaces;
    if (kind == "user") users.push_back(std::stoll(value));
    if (kind == "global") globals.push_back(value);
    if (kind == "external") externals.push_back(value);
    if (kind == "workspace") workspaces.push_back(value);
    Status st =
        InstallAccountDeletionFences(guarded_, ctx_, "op", users, globals, externals, workspaces);
    ZELNOR_ASSERT_OK(st);
  }

  const Context ctx_ = Context::Background();
  Database plain_;
  Database guarded_;
};

}  // namespace zelnor::database::testsupport
