// Test helpers of the soft delete (apply, verification, repair) on the seeded identity: the saved
// inventory fenced, the seed restored from nothing, and reads of the applied state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletionsteps/fences.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_steps_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_apply.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_verify.h"

namespace zelnor::database::testsupport {

// The seeded identity saved and fenced under "op-1". Its apply hands p-member, t-member and
// t-foreign to user 3, removes user 2 from w-member, deletes p-own, p-own-other, p-closed (and
// the already deleted p-personal), revokes key-1 and key-4, deletes s-own and s-closed, withdraws
// templates 11 to 13 and apps 21 to 23, and stamps users 1 and 2.
class SoftDeleteStepsTest : public DeletionMemberStepsTest {
 protected:
  void SetUp() override {
    DeletionMemberStepsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = FenceAccountDeletion(guarded_, ctx_, "op-1", saved_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }
  Status Apply(const AccountDeletionInventory& inv, const std::string& op = "op-1") {
    return ApplyAccountDeletionSoftDelete(guarded_, ctx_, op, "cmd-1", inv);
  }
  Status Verify(const AccountDeletionInventory& inv, const std::string& op = "op-1") {
    return VerifyAccountDeletionSoftDeleted(guarded_, ctx_, op, inv);
  }
  Status Repair(const AccountDeletionInventory& inv, const std::string& op = "op-1") {
    return RepairAccountDeletionSoftDeleted(guarded_, ctx_, op, inv);
  }
  // Every table emptied and the identity seeded again, walked, saved and fenced under "op-1".
  void Reseed() {
    std::string tables;
    for (const std::string& t : StepTables()) tables += (tables.empty() ? "" : ", ") + t;
    Exec("TRUNCATE " + tables + " RESTART IDENTITY");
    SeedIdentity();
    saved_ = RoundTrip(Inventory(guarded_));
    Status st = FenceAccountDeletion(guarded_, ctx_, "op-1", saved_);
    ZELNOR_ASSERT_OK(st);
  }
  // Owners and flags of the rows the apply changes (users 1 to 4: user 5 closes an account of
  // their own in some tests).
  std::vector<std::string> PostState() {
    return Column(
        "SELECT 'p:' || project_id || '=' || user_id || ',' || is_deleted FROM projects UNION ALL "
        "SELECT 't:' || thread_id || '=' || user_id FROM threads UNION ALL "
        "SELECT 'k:' || key_id || '=' || (revoked_at IS NOT NULL) FROM personal_api_keys UNION ALL "
        "SELECT 's:' || share_id || '=' || is_deleted FROM shares UNION ALL "
        "SELECT 'tpl:' || id || '=' || (deleted_at IS NOT NULL) || ',' || is_published "
        "FROM templates UNION ALL "
        "SELECT 'app:' || id || '=' || (deleted_at IS NOT NULL) FROM workflow_apps UNION ALL "
        "SELECT 'u:' || id || '=' || coalesce(to_char(delete_at AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD HH24:MI:SS.US'), '-') FROM users WHERE id < 5 UNION ALL "
        "SELECT 'm:' || workspace_id || '/' || user_id FROM workspace_members ORDER BY 1");
  }
  // The applied post state of the seed with its users stamped at `at`.
  static std::vector<std::string> AppliedState(const std::string& at) {
    std::vector<std::string> s = {"app:21=true",
                                  "app:22=true",
                                  "app:23=true",
                                  "app:24=false",
                                  "k:key-1=true",
                                  "k:key-3=false",
                                  "k:key-4=true",
                                  "m:w-closed/1",
                                  "m:w-closed/5",
                                  "m:w-member/3",
                                  "m:w-member/4",
                                  "m:w-own/1",
                                  "m:w-own/4",
                                  "p:p-closed=1,true",
                                  "p:p-else=3,false",
                                  "p:p-foreign=3,false",
                                  "p:p-member=3,false",
                                  "p:p-own-other=4,true",
                                  "p:p-own=1,true",
                                  "p:p-personal=1,true",
                                  "s:s-closed=true",
                                  "s:s-else=false",
                                  "s:s-own=true",
                                  "t:t-foreign=3",
                                  "t:t-host=3",
                                  "t:t-member=3",
                                  "t:t-own-other=4",
                                  "t:t-own=1",
                                  "tpl:11=true,false",
                                  "tpl:12=true,false",
                                  "tpl:13=true,false",
                                  "tpl:14=false,true",
                                  "u:1=" + at,
                                  "u:2=" + at,
                                  "u:3=-",
                                  "u:4=-"};
    std::sort(s.begin(), s.end());
    return s;
  }
  // The time of the fake clock as the post state prints it.
  static constexpr const char* kSeedClock = "2025-06-15 15:06:40.123456";
};

}  // namespace zelnor::database::testsupport
