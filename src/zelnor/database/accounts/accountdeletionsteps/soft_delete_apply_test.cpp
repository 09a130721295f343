#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletionsteps/closure.h"
#include "zelnor/database/accounts/accountdeletionsteps/execution_refresh.h"
#include "zelnor/database/accounts/accountdeletionsteps/inventory.h"
#include "zelnor/database/accounts/accountdeletionsteps/local_access.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_steps_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_verify.h"
#include "zelnor/database/accounts/accountdeletionsteps/walk_tables_testing.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

class SoftDeleteApplyTest : public testsupport::SoftDeleteStepsTest {};

// Only reads (and the transaction around them) went over the wire.
void ExpectOnlyReads(const std::vector<std::string>& sql) {
  for (const std::string& s : sql) {
    const bool read = s.starts_with("SELECT") || s == "BEGIN" || s == "COMMIT" || s == "ROLLBACK";
    EXPECT_TRUE(read) << s;
  }
}

TEST_F(SoftDeleteApplyTest, AppliesThenReplaysWithReadsOnly) {
  Status st = Apply(saved_);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(PostState(), AppliedState(kSeedClock));
  // One marker under the applied key, at the applied time.
  const std::string key = accountDeletionAppliedKey("op-1", saved_).value_or("");
  EXPECT_EQ(Column("SELECT operation_id || '@' || to_char(created_at AT TIME ZONE 'UTC', "
                   "'YYYY-MM-DD HH24:MI:SS.US') FROM account_deletion_fences WHERE key = '" +
                   key + "'"),
            std::vector<std::string>{std::string("op-1@") + kSeedClock});
  // The hand-overs and the membership removal with one audit row each.
  EXPECT_EQ(
      Column("SELECT action || ':' || resource_id FROM account_deletion_handoffs ORDER BY id"),
      (std::vector<std::string>{"TRANSFER_MANAGEMENT:p-member", "TRANSFER_MANAGEMENT:t-member",
                                "TRANSFER_MANAGEMENT:t-foreign", "REMOVE_MEMBERSHIP:2"}));
  st = Verify(saved_);
  ZELNOR_EXPECT_OK(st);

  const testsupport::TableSnapshot applied = StableSnapshot();
  clock_.Advance(std::chrono::hours(1));
  statements_.Clear();
  st = Apply(saved_);
  ZELNOR_ASSERT_OK(st);
  ExpectOnlyReads(statements_.Sql());
  EXPECT_EQ(StableSnapshot(), applied);
  // The repair of an intact post state writes nothing either.
  statements_.Clear();
  st = Repair(saved_);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(StableSnapshot(), applied);
}

TEST_F(SoftDeleteApplyTest, AnotherOperationAndNoApply) {
  const testsupport::TableSnapshot before = StableSnapshot();
  // Verify and repair of an operation never applied: not applied, nothing changed.
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "verify");
    Status st = repair ? Repair(saved_) : Verify(saved_);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrAccountDeletionNotApplied)) << st.error().Text();
    EXPECT_EQ(StableSnapshot(), before);
  }
  Status other = Apply(saved_, "op-2");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(ErrAccountDeletionIdentityConflict));
  EXPECT_EQ(other.error().Text(),
            "account deletion identity conflict: fence belongs to another operation");
  EXPECT_EQ(StableSnapshot(), before);
  // Unfenced: another identity's inventory of the same shape has no fences.
  Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-1'");
  Status unfenced = Apply(saved_);
  ASSERT_FALSE(unfenced.ok());
  EXPECT_EQ(unfenced.error().Text(), "permanent deletion fences have not been installed");
}

// Ids are checked before anything else: no statement for a refused call; the lengths at the limit
// pass (and apply).
TEST_F(SoftDeleteApplyTest, IdsAndInventoryRefusedBeforeAnyStatement) {
  const std::string handoff = "account deletion handoff requires operation and source command";
  struct Case {
    std::string name, op, cmd;
    std::function<void(AccountDeletionInventory&)> change;
    bool guarded;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty operation", "", "cmd", nullptr, true, handoff},
      {"blank operation", "  ", "cmd", nullptr, true, handoff},
      {"blank command", "op-1", " \t", nullptr, true, handoff},
      {"operation of 256 bytes", std::string(256, 'o'), "cmd", nullptr, true, handoff},
      {"command of 513 bytes", "op-1", std::string(513, 'c'), nullptr, true, handoff},
      {"an unchecked code", "op-1", "cmd",
       [](AccountDeletionInventory& i) { i.Unchecked = std::vector<std::string>{"a.b"}; }, true,
       "soft deletion inventory incomplete: a.b"},
      {"another profile", "op-1", "cmd",
       [](AccountDeletionInventory& i) { i.ProfileVersion = "v0"; }, true,
       "account deletion identity conflict"},
      {"guards off", "op-1", "cmd", nullptr, false, "account deletion guards are disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDeletionInventory inv = saved_;
    if (c.change) c.change(inv);
    statements_.Clear();
    Status st =
        ApplyAccountDeletionSoftDelete(c.guarded ? guarded_ : plain_, ctx_, c.op, c.cmd, inv);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // Verification and repair: a blank operation id, and the guards off.
  for (const bool repair : {false, true}) {
    for (const std::string op : {"", "   "}) {
      statements_.Clear();
      Status st = repair ? Repair(saved_, op) : Verify(saved_, op);
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(ErrAccountDeletionIdentityConflict)) << st.error().Text();
      EXPECT_EQ(statements_.Sent(), 0u);
    }
    statements_.Clear();
    Status st = repair ? RepairAccountDeletionSoftDeleted(plain_, ctx_, "op-1", saved_)
                       : VerifyAccountDeletionSoftDeleted(plain_, ctx_, "op-1", saved_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "account deletion guards are disabled");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // 255 and 512 bytes pass: the operation of 255 bytes fences and applies.
  const std::string op(255, 'o');
  Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-1'");
  ZELNOR_ASSERT_OK(FenceAccountDeletion(guarded_, ctx_, op, saved_));
  Status st = ApplyAccountDeletionSoftDelete(guarded_, ctx_, op, std::string(512, 'c'), saved_);
  ZELNOR_ASSERT_OK(st);
  ZELNOR_EXPECT_OK(Verify(saved_, op));
}

// The whole deletion: walk, fence, the optional refresh, revocation and transfer on their own,
// then the apply and the verification. A committed standalone transfer makes the saved inventory
// stale by design: the deletion walks again and fences the fresh inventory before applying.
TEST_F(SoftDeleteApplyTest, TheWholeDeletion) {
  Result<AccountDeletionInventory> refreshed =
      RefreshAccountDeletionExecutions(guarded_, ctx_, saved_);
  ZELNOR_ASSERT_OK(refreshed);
  Status st = RevokeAccountDeletionLocalAccess(guarded_, ctx_, *refreshed);
  ZELNOR_ASSERT_OK(st);
  st = TransferAccountDeletionMemberAssets(guarded_, ctx_, "op-1", "cmd-0", *refreshed);
  ZELNOR_ASSERT_OK(st);
  Status stale = Apply(*refreshed);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().Is(ErrAccountDeletionScopeChanged)) << stale.error().Text();

  const AccountDeletionInventory fresh = RoundTrip(Inventory(guarded_));
  st = FenceAccountDeletion(guarded_, ctx_, "op-1", fresh);
  ZELNOR_ASSERT_OK(st);
  st = Apply(fresh);
  ZELNOR_ASSERT_OK(st);
  ZELNOR_EXPECT_OK(Verify(fresh));
  EXPECT_EQ(PostState(), AppliedState(kSeedClock));
  // Each hand-over and removal once, all by the standalone transfer.
  EXPECT_EQ(
      Column("SELECT source_command_id || ':' || resource_id FROM account_deletion_handoffs "
             "ORDER BY id"),
      (std::vector<std::string>{"cmd-0:p-member", "cmd-0:t-member", "cmd-0:t-foreign", "cmd-0:2"}));
}

// One applied time, from the session's clock in UTC and whole microseconds, on the marker and
// every filled delete_at; a repaired delete_at takes the marker's time, a repaired key the
// current time.
TEST_F(SoftDeleteApplyTest, TheFakeClock) {
  clock_.Set(Time::FromUnix(1760000000, 987654321).In(5 * 3600));
  ZELNOR_ASSERT_OK(Apply(saved_));
  const std::string at = "2025-10-09 08:53:20.987654";
  EXPECT_EQ(PostState(), AppliedState(at));
  EXPECT_EQ(Column("SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') "
                   "FROM account_deletion_fences WHERE key = '" +
                   accountDeletionAppliedKey("op-1", saved_).value_or("") + "'"),
            std::vector<std::string>{at});

  Exec("UPDATE users SET delete_at = NULL WHERE id = 2");
  Exec("UPDATE personal_api_keys SET revoked_at = NULL WHERE key_id = 'key-1'");
  clock_.Set(Time::FromUnix(1770000000, 5));
  Status st = Repair(saved_);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(Column("SELECT to_char(delete_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') "
                   "FROM users WHERE id = 2"),
            std::vector<std::string>{at});
  EXPECT_EQ(Column("SELECT to_char(revoked_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') "
                   "FROM personal_api_keys WHERE key_id = 'key-1'"),
            std::vector<std::string>{"2026-02-02 02:40:00.000000"});
}

// Drift after the apply, each row through the verification and through the repair.
TEST_F(SoftDeleteApplyTest, DriftInBothModes) {
  const std::string changed = ErrAccountDeletionScopeChanged.Text();
  struct Case {
    std::string name;
    std::string sql;
    std::string verifyText;  // the verification's error
    bool repaired;           // the repair mends it; else it fails with verifyText
  };
  const std::vector<Case> cases = {
      {"share undeleted", "UPDATE shares SET is_deleted = false WHERE share_id = 's-own'", changed,
       true},
      {"key unrevoked", "UPDATE personal_api_keys SET revoked_at = NULL WHERE key_id = 'key-4'",
       changed, true},
      {"delete_at cleared", "UPDATE users SET delete_at = NULL WHERE id = 1", changed, true},
      {"delete_at changed", "UPDATE users SET delete_at = '2020-01-01T00:00:00Z' WHERE id = 2",
       changed, false},
      {"template republished",
       "UPDATE templates SET is_published = true, deleted_at = NULL WHERE id = 11", changed, true},
      {"app undeleted", "UPDATE workflow_apps SET deleted_at = NULL WHERE id = 22", changed, true},
      {"membership re-added",
       "INSERT INTO workspace_members (workspace_id, user_id, role, created_at, updated_at) VALUES "
       "('w-member', 2, 'member', '2024-02-02T01:00:00Z', '2024-02-02T01:00:00Z')",
       changed + ": removed Member relation returned", false},
      {"a handed-over project given back",
       "UPDATE projects SET user_id = 2 WHERE project_id = 'p-member'", changed, false},
      {"a non-closing project deleted",
       "UPDATE projects SET is_deleted = true WHERE project_id = 'p-member'", changed, false},
      {"a closing project undeleted",
       "UPDATE projects SET is_deleted = false WHERE project_id = 'p-closed'", changed, true},
      {"a share re-created", "UPDATE shares SET created_at = now() WHERE share_id = 's-own'",
       changed + ": shares incarnation changed", false},
      {"a kept membership gone",
       "DELETE FROM workspace_members WHERE workspace_id = 'w-own' AND "
       "user_id = 4",
       changed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reseed();
    ZELNOR_ASSERT_OK(Apply(saved_));
    Exec(c.sql);
    const testsupport::TableSnapshot drifted = StableSnapshot();
    Status verified = Verify(saved_);
    ASSERT_FALSE(verified.ok());
    EXPECT_TRUE(verified.error().Is(ErrAccountDeletionScopeChanged));
    EXPECT_EQ(verified.error().Text(), c.verifyText);
    EXPECT_EQ(StableSnapshot(), drifted);
    // The apply does not mend drift: it reports it.
    Status applied = Apply(saved_);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().Text(), c.verifyText);

    Status repaired = Repair(saved_);
    if (c.repaired) {
      ZELNOR_ASSERT_OK(repaired);
      EXPECT_EQ(PostState(), AppliedState(kSeedClock));
      ZELNOR_EXPECT_OK(Verify(saved_));
    } else {
      ASSERT_FALSE(repaired.ok());
      EXPECT_EQ(repaired.error().Text(), c.verifyText);
      EXPECT_EQ(StableSnapshot(), drifted);
    }
  }
}

// An applied deletion whose recipient is fenced afterwards by another operation (user 3, who
// received p-member, t-member and t-foreign, is inventoried and fenced under op-3): the post state
// of op-1 is unchanged, so its verification, repair and replay still pass and change nothing. The
// later closure of user 3's workspaces belongs to op-3.
TEST_F(SoftDeleteApplyTest, ARecipientFencedByALaterDeletion) {
  ZELNOR_ASSERT_OK(Apply(saved_));
  Result<AccountDeletionInventory> recipient =
      InventoryAccountDeletion(guarded_, ctx_, AccountDeletionIdentity{.GlobalUID = "g3"});
  ZELNOR_ASSERT_OK(recipient);
  Status fenced = FenceAccountDeletion(guarded_, ctx_, "op-3", RoundTrip(*recipient));
  ZELNOR_ASSERT_OK(fenced);
  const testsupport::TableSnapshot after = StableSnapshot();
  EXPECT_EQ(PostState(), AppliedState(kSeedClock));

  Status st = Verify(saved_);
  ZELNOR_EXPECT_OK(st);
  st = Repair(saved_);
  ZELNOR_EXPECT_OK(st);
  st = Apply(saved_);
  ZELNOR_EXPECT_OK(st);
  EXPECT_EQ(StableSnapshot(), after);
  EXPECT_EQ(PostState(), AppliedState(kSeedClock));
}

// Rows of a departing user written after the apply by a writer whose guards are off: a live key, a
// share or a project is drift. The repair revokes the key, deletes the share and closes a project
// that closes; a project in an open workspace would need a hand-over, so it fails in both modes. A
// key of a user outside the scope is no drift.
TEST_F(SoftDeleteApplyTest, LiveRowsOfADepartingUser) {
  const std::string changed = ErrAccountDeletionScopeChanged.Text();
  struct Case {
    std::string name;
    std::string sql;
    std::string table;   // "" when it is no drift
    std::string mended;  // the query that gives "1" once mended
    bool repaired;
  };
  const std::vector<Case> cases = {
      {"a key",
       "INSERT INTO personal_api_keys (key_id, user_id, global_uid, workspace_id, name, "
       "secret_hash, request_id, created_at) VALUES ('key-late', 1, 'g1', 'pub-own', 'late', "
       "repeat('d', 64), 'req-late', now())",
       "personal_api_keys",
       "SELECT count(*)::text FROM personal_api_keys WHERE key_id = 'key-late' AND revoked_at IS "
       "NOT NULL",
       true},
      {"a share",
       "INSERT INTO shares (share_id, user_id, project_id, thread_id, is_deleted, "
       "created_at, updated_at) VALUES ('s-late', 1, 'p-own', '', false, now(), now())",
       "shares", "SELECT count(*)::text FROM shares WHERE share_id = 's-late' AND is_deleted",
       true},
      {"a project that closes",
       "INSERT INTO projects (project_id, user_id, workspace_id, "
       "ostrande_workspace_id, main_thread_id, title, is_deleted, created_at, updated_at) VALUES "
       "('p-late', 1, 'w-own', 'pub-own', '', 'late', false, now(), now())",
       "projects", "SELECT count(*)::text FROM projects WHERE project_id = 'p-late' AND is_deleted",
       true},
      {"a project in an open workspace",
       "INSERT INTO projects (project_id, user_id, workspace_id, "
       "ostrande_workspace_id, main_thread_id, title, is_deleted, created_at, updated_at) VALUES "
       "('p-late', 2, 'w-member', 'pub-member', '', 'late', false, now(), now())",
       "projects", "", false},
      {"a key of a user outside the scope",
       "INSERT INTO personal_api_keys (key_id, user_id, "
       "global_uid, workspace_id, name, secret_hash, request_id, created_at) VALUES ('key-late', "
       "4, "
       "'g4', 'pub-member', 'late', repeat('d', 64), 'req-late', now())",
       "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reseed();
    ZELNOR_ASSERT_OK(Apply(saved_));
    Exec(c.sql);
    if (c.table.empty()) {
      Status st = Verify(saved_);
      ZELNOR_EXPECT_OK(st);
      continue;
    }
    const std::string text = changed + ": live " + c.table + " row of a departing user";
    const testsupport::TableSnapshot drifted = StableSnapshot();
    Status verified = Verify(saved_);
    ASSERT_FALSE(verified.ok());
    EXPECT_TRUE(verified.error().Is(ErrAccountDeletionScopeChanged));
    EXPECT_EQ(verified.error().Text(), text);
    Status applied = Apply(saved_);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().Text(), text);
    EXPECT_EQ(StableSnapshot(), drifted);

    Status repaired = Repair(saved_);
    if (c.repaired) {
      ZELNOR_ASSERT_OK(repaired);
      EXPECT_EQ(Column(c.mended), std::vector<std::string>{"1"});
      Status again = Verify(saved_);
      ZELNOR_EXPECT_OK(again);
    } else {
      ASSERT_FALSE(repaired.ok());
      EXPECT_EQ(repaired.error().Text(), text);
      EXPECT_EQ(StableSnapshot(), drifted);
    }
  }
}

// User 3, who owns w-member (where user 2 is a member) and w-foreign (which holds user 1's thread
// t-foreign), closes their account first. Their workspaces then count as closed by that closure:
// the identity's projects there close with it, nothing is handed to user 3, and the deletion
// completes, with and without a thread of the identity in w-foreign.
TEST_F(SoftDeleteApplyTest, AMemberOfAClosedOwnersWorkspace) {
  for (const bool withThread : {true, false}) {
    SCOPED_TRACE(withThread ? "with t-foreign" : "without t-foreign");
    Reseed();
    Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-1'");
    if (!withThread) Exec("UPDATE threads SET user_id = 3 WHERE thread_id = 't-foreign'");
    Result<AccountDeletionInventory> closure =
        InventoryAccountClosure(guarded_, ctx_, AccountDeletionIdentity{.GlobalUID = "g3"});
    ZELNOR_ASSERT_OK(closure);
    Status closed = ApplyAccountClosure(guarded_, ctx_, "op-close-3", RoundTrip(*closure));
    ZELNOR_ASSERT_OK(closed);

    const AccountDeletionInventory inv = RoundTrip(Inventory(guarded_));
    EXPECT_EQ(DeletionListOrEmpty(inv.Unchecked), std::vector<std::string>{});
    for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inv.Workspaces)) {
      if (w.WorkspaceID == "w-member") EXPECT_EQ(w.ClosedByOperation, "op-close-3");
    }
    Status st = FenceAccountDeletion(guarded_, ctx_, "op-1", inv);
    ZELNOR_ASSERT_OK(st);
    st = Apply(inv);
    ZELNOR_ASSERT_OK(st);
    st = Verify(inv);
    ZELNOR_EXPECT_OK(st);
    EXPECT_EQ(
        Column("SELECT count(*)::text FROM projects WHERE user_id IN (1, 2) AND NOT is_deleted"),
        std::vector<std::string>{"0"});
    EXPECT_EQ(Column("SELECT count(*)::text FROM personal_api_keys WHERE user_id IN (1, 2) AND "
                     "revoked_at IS NULL"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(
        Column("SELECT count(*)::text FROM shares WHERE user_id IN (1, 2) AND NOT is_deleted"),
        std::vector<std::string>{"0"});
    // Nothing was handed to the closed owner, and the thread kept its owner.
    EXPECT_EQ(Column("SELECT count(*)::text FROM account_deletion_handoffs WHERE to_user_id = 3"),
              std::vector<std::string>{"0"});
    if (withThread) {
      EXPECT_EQ(Column("SELECT user_id::text FROM threads WHERE thread_id = 't-foreign'"),
                std::vector<std::string>{"1"});
    }
  }
}

// A repair that mends one row and then meets drift it may not mend rolls the mended row back.
TEST_F(SoftDeleteApplyTest, AFailedRepairKeepsNothing) {
  ZELNOR_ASSERT_OK(Apply(saved_));
  Exec("UPDATE users SET delete_at = NULL WHERE id = 1");
  Exec("UPDATE projects SET user_id = 2 WHERE project_id = 'p-member'");
  const testsupport::TableSnapshot drifted = StableSnapshot();
  Status st = Repair(saved_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged));
  EXPECT_EQ(StableSnapshot(), drifted);
}

// A failure after the transfer rolls the transfer's owner changes and audit rows back with the
// rest: the final verification fails here because a row the apply does not touch changed under
// its feet (forced through the statement recorder's failure of the marker insert).
TEST_F(SoftDeleteApplyTest, AFailureAfterTheTransferKeepsNothing) {
  const testsupport::TableSnapshot before = StableSnapshot();
  statements_.Clear();
  ZELNOR_ASSERT_OK(Apply(saved_));
  const std::vector<std::string> sql = statements_.Sql();
  size_t marker = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i].starts_with("INSERT INTO \"account_deletion_fences\"") ||
        sql[i].starts_with("INSERT INTO account_deletion_fences")) {
      marker = i + 1;
    }
  }
  ASSERT_GT(marker, 0u);
  Reseed();
  const testsupport::TableSnapshot reseeded = StableSnapshot();
  statements_.Clear();
  statements_.FailAt(marker, Errorf("injected"));
  Status st = Apply(saved_);
  statements_.FailAt(0, Error());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected");
  EXPECT_EQ(StableSnapshot(), reseeded);
  EXPECT_EQ(Count("account_deletion_handoffs"), 0);
  (void)before;
}

// An identity that is only a member of a workspace whose public id is NULL: the walk saves the
// empty text, and the checks read the column the same way, so the deletion applies and verifies.
TEST_F(SoftDeleteApplyTest, AMemberOfAWorkspaceWithoutPublicID) {
  Exec("UPDATE workspaces SET ostrande_workspace_id = NULL WHERE workspace_id = 'w-member'");
  Exec("UPDATE projects SET ostrande_workspace_id = '' WHERE project_id = 'p-member'");
  Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-1'");
  const AccountDeletionInventory inv = RoundTrip(Inventory(guarded_));
  ASSERT_EQ(DeletionListOrEmpty(inv.Unchecked), std::vector<std::string>{});
  ZELNOR_ASSERT_OK(FenceAccountDeletion(guarded_, ctx_, "op-1", inv));
  Status st = Apply(inv);
  ZELNOR_ASSERT_OK(st);
  st = Verify(inv);
  ZELNOR_EXPECT_OK(st);
  st = Repair(inv);
  ZELNOR_EXPECT_OK(st);
  EXPECT_EQ(Column("SELECT user_id::text FROM projects WHERE project_id = 'p-member'"),
            std::vector<std::string>{"3"});
}

// An owned workspace without a public id cannot map its apps: the inventory says so and the apply
// refuses it before any statement.
TEST_F(SoftDeleteApplyTest, AnOwnedWorkspaceWithoutPublicID) {
  Exec("UPDATE workspaces SET ostrande_workspace_id = NULL WHERE workspace_id = 'w-own'");
  Exec("UPDATE projects SET ostrande_workspace_id = '' WHERE workspace_id = 'w-own'");
  const AccountDeletionInventory inv = RoundTrip(Inventory(guarded_));
  ASSERT_EQ(DeletionListOrEmpty(inv.Unchecked),
            std::vector<std::string>{"workspace.w-own.app_ownership_mapping_unavailable"});
  statements_.Clear();
  Status st = Apply(inv);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().Text(),
      "soft deletion inventory incomplete: workspace.w-own.app_ownership_mapping_unavailable");
  EXPECT_EQ(statements_.Sent(), 0u);
}

// A fresh inventory taken again under the same operation has its own marker: the earlier one is
// not found for it.
TEST_F(SoftDeleteApplyTest, ScopeChangedBetweenFenceAndApply) {
  Exec("UPDATE threads SET project_id = 'p-own' WHERE thread_id = 't-own-other'");
  const testsupport::TableSnapshot before = StableSnapshot();
  Status st = Apply(saved_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged)) << st.error().Text();
  EXPECT_EQ(StableSnapshot(), before);
}

TEST_F(SoftDeleteApplyTest, ADoneContextSendsNothing) {
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ApplyAccountDeletionSoftDelete",
           [&](const Context& c) {
             return ErrorOf(ApplyAccountDeletionSoftDelete(guarded_, c, "op-1", "cmd-1", saved_));
           }},
          {"VerifyAccountDeletionSoftDeleted",
           [&](const Context& c) {
             return ErrorOf(VerifyAccountDeletionSoftDeleted(guarded_, c, "op-1", saved_));
           }},
          {"RepairAccountDeletionSoftDeleted",
           [&](const Context& c) {
             return ErrorOf(RepairAccountDeletionSoftDeleted(guarded_, c, "op-1", saved_));
           }},
      });
}

// On SQLite the apply takes no lock (one connection serialises everything): the same steps run
// without an advisory lock or a row lock, apply, verify and replay.
// The verification reads the saved rows of each table by key, many a statement, and still needs
// exactly one live row of each saved key and time.
TEST_F(SoftDeleteApplyTest, TheVerificationReadsSavedRowsByKey) {
  ZELNOR_ASSERT_OK(Apply(saved_));
  statements_.Clear();
  Status st = Verify(saved_);
  ZELNOR_ASSERT_OK(st);
  const std::pair<const char*, const char*> tables[] = {{"projects", "project_id"},
                                                        {"threads", "thread_id"},
                                                        {"personal_api_keys", "key_id"},
                                                        {"shares", "share_id"}};
  for (const auto& [table, key] : tables) {
    SCOPED_TRACE(table);
    const std::string from = std::string("FROM ") + table + " WHERE";
    int byKey = 0, byRow = 0;
    for (const std::string& sql : statements_.Sql()) {
      if (sql.find(from) == std::string::npos) continue;
      // Reads of saved rows by their key; the later search for live rows of the departing users
      // binds arrays of their users and workspaces instead.
      if (sql.find(std::string(key) + " = ANY(") != std::string::npos) ++byKey;
      if (sql.find("created_at = ") != std::string::npos) ++byRow;
    }
    EXPECT_EQ(byKey, 1);
    EXPECT_EQ(byRow, 0);
  }
  const std::string changed = ErrAccountDeletionScopeChanged.Text();
  struct Case {
    const char* name;
    const char* sql;
    std::string text;
  };
  const Case cases[] = {
      {"a saved project gone", "DELETE FROM projects WHERE project_id = 'p-closed'",
       changed + ": projects incarnation changed"},
      {"a saved thread re-created",
       "UPDATE threads SET created_at = now() WHERE thread_id = 't-member'",
       changed + ": threads incarnation changed"},
      {"a saved key gone", "DELETE FROM personal_api_keys WHERE key_id = 'key-4'",
       changed + ": personal_api_keys incarnation changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reseed();
    ZELNOR_ASSERT_OK(Apply(saved_));
    Exec(c.sql);
    Status verified = Verify(saved_);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error().Text(), c.text);
    Status replayed = Apply(saved_);
    ASSERT_FALSE(replayed.ok());
    EXPECT_EQ(replayed.error().Text(), c.text);
  }
}

class SoftDeleteSqliteApplyTest : public testsupport::SqliteSessionTest {
 protected:
  void Exec(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }
  const Context ctx_ = Context::Background();
};

TEST_F(SoftDeleteSqliteApplyTest, AppliesWithoutLocks) {
  Status st = db_.AutoMigrate<UserPO, PersonalAPIKeyPO, AccountDeletionFencePO, WorkspacePO,
                              WorkspaceMemberPO, ProjectPO, ThreadPO, SharePO, TemplatesPO,
                              WorkflowAppPO, WorkflowAppVersionPO>(ctx_);
  ZELNOR_ASSERT_OK(st);
  st = db_.ExecScript(ctx_, testsupport::kDeletionWalkHostTablesSQL);
  ZELNOR_ASSERT_OK(st);
  const Time t0 = Time::FromUnix(1704067200, 0);
  auto create = [&](auto record) {
    Status s = db_.Create(ctx_, &record);
    ZELNOR_ASSERT_OK(s);
  };
  UserPO u;
  u.ID = 1;
  u.ExternalID = "e1";
  u.GlobalUID = "g1";
  u.CreatedAt = t0;
  create(u);
  WorkspacePO w;
  w.WorkspaceID = "w1";
  w.OstrandeWorkspaceID = "pub1";
  w.OwnerID = 1;
  w.CreatedAt = t0;
  create(w);
  WorkspaceMemberPO m;
  m.WorkspaceID = "w1";
  m.UserID = 1;
  m.Role = "owner";
  m.CreatedAt = t0;
  m.UpdatedAt = t0;
  create(m);
  ProjectPO p;
  p.ProjectID = "p1";
  p.UserID = 1;
  p.LegacyWorkspaceID = "w1";
  p.OstrandeWorkspaceID = "pub1";
  p.Title = "p";
  p.CreatedAt = t0;
  create(p);
  SharePO sh;
  sh.ShareId = "s1";
  sh.UserID = 1;
  sh.ProjectID = "p1";
  sh.CreatedAt = t0;
  create(sh);

  Database guarded(db_, false);
  ZELNOR_ASSERT_OK(guarded.EnableAccountDeletionGuards(ctx_));
  Result<AccountDeletionInventory> inv =
      InventoryAccountDeletion(guarded, ctx_, AccountDeletionIdentity{.GlobalUID = "g1"});
  ZELNOR_ASSERT_OK(inv);
  ASSERT_EQ(DeletionListOrEmpty(inv->Unchecked), std::vector<std::string>{});
  ZELNOR_ASSERT_OK(FenceAccountDeletion(guarded, ctx_, "op-1", *inv));
  statements_.Clear();
  st = ApplyAccountDeletionSoftDelete(guarded, ctx_, "op-1", "cmd-1", *inv);
  ZELNOR_ASSERT_OK(st);
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("pg_advisory"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("FOR UPDATE"), std::string::npos) << sql;
  }
  st = VerifyAccountDeletionSoftDeleted(guarded, ctx_, "op-1", *inv);
  ZELNOR_EXPECT_OK(st);
  st = ApplyAccountDeletionSoftDelete(guarded, ctx_, "op-1", "cmd-1", *inv);
  ZELNOR_EXPECT_OK(st);
  std::vector<int64_t> flags;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &flags,
                            "SELECT (SELECT count(*) FROM projects WHERE is_deleted) + "
                            "(SELECT count(*) FROM shares WHERE is_deleted) + "
                            "(SELECT count(*) FROM users WHERE delete_at IS NOT NULL)"));
  EXPECT_EQ(flags, std::vector<int64_t>{3});
}

}  // namespace
}  // namespace zelnor::database
