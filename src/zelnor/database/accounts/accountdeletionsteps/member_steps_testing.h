// Test helpers of the steps that act on a saved inventory of the seeded identity (member transfer,
// local access revocation, execution refresh): the walk's tables and seed, the handoff table, and
// the saved inventory as the host hands it back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/walk_testing.h"

namespace zelnor::database::testsupport {

// The seeded identity (walk_testing.h) saved after its walk. The transfer of that inventory hands
// p-member and t-member (user 2, in w-member of owner 3) and t-foreign (user 1, in w-foreign,
// through the thread handoff of owner 3) to user 3 and removes user 2 from w-member.
class DeletionMemberStepsTest : public DeletionWalkTest {
 protected:
  void SetUp() override {
    DeletionWalkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = CreateAccountDeletionHandoffTable(db_, ctx_);
    ZELNOR_ASSERT_OK(st);
    SeedIdentity();
    saved_ = RoundTrip(Inventory(guarded_));
    ASSERT_EQ(DeletionListOrEmpty(saved_.Unchecked), std::vector<std::string>{});
    statements_.Clear();
  }
  // Every table a step may touch, the handoffs included.
  std::vector<std::string> StepTables() {
    std::vector<std::string> tables = DeletionWalkTables();
    tables.push_back("account_deletion_handoffs");
    return tables;
  }
  TableSnapshot StepSnapshot() {
    Result<TableSnapshot> s = SnapshotTables(db_, ctx_, StepTables());
    ZELNOR_EXPECT_OK(s);
    return s.value_or(TableSnapshot());
  }
  // The snapshot with the handoff rows read without their ids (a rolled-back insert still uses
  // an id of the sequence).
  TableSnapshot StableSnapshot() {
    TableSnapshot s = StepSnapshot();
    std::vector<std::string> handoffs = Column(
        "SELECT concat_ws('|', operation_id, source_command_id, action, resource_type, "
        "resource_id, "
        "resource_created_at, workspace_id, project_id, from_user_id, to_user_id, before_state, "
        "after_state) FROM account_deletion_handoffs ORDER BY 1");
    s["account_deletion_handoffs"] = handoffs;
    return s;
  }
  // True once n sessions of the server wait for a lock.
  bool WaitForLockWaiters(int64_t n) { return testsupport::WaitForLockWaiters(db_, ctx_, n); }
  AccountDeletionInventory saved_;
};

}  // namespace zelnor::database::testsupport
