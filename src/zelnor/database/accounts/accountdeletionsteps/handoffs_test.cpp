/*
 * Runs two steps of an account deletion against seeded tables: finding the workspaces that another
 * operation has closed, and choosing who takes over threads lying in other people's workspaces. A
 * test inserts workspaces, users and fences, builds an inventory in memory and lets the step fill
 * it in place. It then checks the lists, the codes for what could not be settled, and the saved
 * JSON. The verify counterparts are run on the filled inventory before and after a row changes, so
 * they depend on the inventory step having run first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces.h"
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs_internal.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

// The identity's user is 1; other people are 7 (alive) and 8.
class DeletionWorkspaceStepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(
        (db_.AutoMigrate<WorkspacePO, WorkspaceMemberPO, UserPO, AccountDeletionFencePO>(ctx_)
             .ok()));
    // User 8 has a creation time in the year 1, which the cases treat as zero, so that user exists
    // but cannot be a handoff's recipient. The tables must be migrated before this insert.
    Exec(
        "INSERT INTO users (id, external_id, global_uid, created_at, updated_at) VALUES "
        "(1, 'e1', 'g1', now(), now()), (7, 'e7', 'g7', '2024-01-01T00:00:00Z', now()), "
        "(8, 'e8', 'g8', '0001-01-01T00:00:00Z', now())");
  }
  void Exec(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }
  void Workspace(const std::string& id, const std::string& pub, int64_t owner,
                 const std::string& created = "2024-01-01T00:00:00Z") {
    Exec(
        "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id, created_at) "
        "VALUES ('" +
        id + "', '" + pub + "', " + std::to_string(owner) + ", '" + created + "')");
  }
  // The text given goes into both the fence key and the workspace column. It may be a legacy or a
  // public id, and the closure step has to find the fence under either.
  void Fence(const std::string& workspace, const std::string& operation) {
    Exec(
        "INSERT INTO account_deletion_fences (key, operation_id, workspace_id, created_at) VALUES "
        "('" +
        DeletionFenceKey("workspace", workspace) + "', '" + operation + "', '" + workspace +
        "', now())");
  }
  // Fences a person instead of a workspace, so the workspace column is left out of the insert.
  void FenceUser(int64_t user) {
    Exec("INSERT INTO account_deletion_fences (key, operation_id, created_at) VALUES ('" +
         DeletionFenceKey("user", std::to_string(user)) + "', 'op-user', now())");
  }
  // Both references are always present, with "" for a missing one, while locator_only is set just
  // when true. A locator-only project is one whose threads need a handoff; without the mark it
  // needs none.
  static AccountDeletionRow Project(const std::string& id, const std::string& legacy,
                                    const std::string& pub, bool locatorOnly) {
    AccountDeletionRow row = {{"project_id", json::Value::String(id)},
                              {"workspace_id", json::Value::String(legacy)},
                              {"ostrande_workspace_id", json::Value::String(pub)}};
    if (locatorOnly) row["locator_only"] = json::Value::Bool(true);
    return row;
  }
  static AccountDeletionInventory Inventory() {
    AccountDeletionInventory inv;
    inv.Identity.GlobalUID = "g1";
    inv.Users = {{1, "g1", "e1", Time::FromUnix(1700000000, 0)}};
    return inv;
  }
  // Lists user 1 as a member beside the owner, so a test can see whether a step trims the list to
  // the identity's own membership.
  static AccountDeletionWorkspace Member(const std::string& id, const std::string& pub,
                                         int64_t owner) {
    AccountDeletionWorkspace w{.WorkspaceID = id,
                               .OstrandeWorkspaceID = pub,
                               .OwnerID = owner,
                               .CreatedAt = Time::FromUnix(1700000000, 0)};
    w.Members = std::vector<WorkspaceMemberPO>{{id, 1, "member", w.CreatedAt, w.CreatedAt},
                                               {id, owner, "owner", w.CreatedAt, w.CreatedAt}};
    return w;
  }
  // Guards decide whether a fenced user can still receive a handoff, so the tests choose them per
  // handle.
  Database Handle(bool guards) {
    Database db(db_, false);
    if (guards) {
      ZELNOR_EXPECT_OK(db.EnableAccountDeletionGuards(ctx_));
    }
    return db;
  }
  const Context ctx_ = Context::Background();
};

TEST_F(DeletionWorkspaceStepsTest, ClosedWorkspaces) {
  Workspace("w-member-closed", "pub-mc", 7);
  Workspace("w-member-open", "pub-mo", 7);
  Workspace("w-unknown-closed", "pub-uc", 7);
  Workspace("w-unknown-open", "", 7);
  Workspace("w-own-unknown", "", 1);
  Workspace("w-unknown-zero", "", 0);
  // The fences cover a workspace the inventory already lists and three it does not. The workspaces
  // without a fence act as the counterexamples.
  Fence("w-member-closed", "op-a");
  Fence("pub-uc", "op-b");  // closed under its public id
  Fence("w-unknown-zero", "op-c");
  Fence("w-own-unknown", "op-d");

  AccountDeletionInventory inv = Inventory();
  // This one has neither a row in the table nor a fence, yet it was inventoried before and must
  // stay in the list.
  AccountDeletionWorkspace owned = Member("w-owned", "pub-own", 1);
  owned.Owned = true;
  inv.Workspaces = {Member("w-member-open", "pub-mo", 7), owned,
                    Member("w-member-closed", "pub-mc", 7)};
  (*inv.Rows)["projects"] = {
      Project("p1", "", "pub-uc", false), Project("p2", "w-unknown-open", "", false),
      Project("p3", "w-own-unknown", "", false), Project("p4", "w-unknown-zero", "", false),
      Project("p5", "w-missing", "", false)};
  Status st = inventoryAccountDeletionClosedWorkspaces(Handle(false), ctx_, inv);
  ZELNOR_ASSERT_OK(st);

  // The list comes out sorted by id, although it went in as open, owned, closed. Two closed
  // workspaces reached through projects have joined it. "w-unknown-open" is not closed,
  // "w-own-unknown" belongs to the identity itself and "w-missing" has no row, so those three stay
  // out. The indexes below rely on this order.
  std::vector<std::string> ids;
  for (const AccountDeletionWorkspace& w : *inv.Workspaces) ids.push_back(w.WorkspaceID);
  EXPECT_EQ(ids, (std::vector<std::string>{"w-member-closed", "w-member-open", "w-owned",
                                           "w-unknown-closed", "w-unknown-zero"}));
  const AccountDeletionWorkspace& mc = (*inv.Workspaces)[0];
  EXPECT_EQ(mc.ClosedByOperation, "op-a");
  ASSERT_TRUE(mc.Members.has_value());
  // Member() put two people in, and a closed workspace keeps one of them.
  ASSERT_EQ(mc.Members->size(), 1u);  // only the identity's own membership
  EXPECT_EQ((*mc.Members)[0].UserID, 1);
  EXPECT_EQ((*inv.Workspaces)[1].ClosedByOperation, "");
  // An open workspace is left as it was, with both members.
  EXPECT_EQ((*inv.Workspaces)[1].Members->size(), 2u);
  // Project "p1" named this workspace by its public id alone, and the fence stands under that id
  // too. The legacy id in the result therefore has to come from the workspace's row.
  const AccountDeletionWorkspace& uc = (*inv.Workspaces)[3];
  EXPECT_EQ(uc.ClosedByOperation, "op-b");
  EXPECT_FALSE(uc.Owned);
  EXPECT_EQ(uc.OstrandeWorkspaceID, "pub-uc");
  EXPECT_EQ(uc.Members, std::vector<WorkspaceMemberPO>{});
  // A workspace with owner 0 is still added to the list, but the code reports that its owner could
  // not be established.
  EXPECT_EQ(inv.Unchecked,
            (std::vector<std::string>{"workspace.w-unknown-zero.owner_or_generation_unavailable"}));
  // The member list is empty but present, so it must be saved as [] and not be dropped or written
  // as null.
  Result<std::string> text = json::Marshal((*inv.Workspaces)[3]);
  ZELNOR_ASSERT_OK(text);
  EXPECT_NE(text->find(R"("members":[],"closed_by_operation":"op-b")"), std::string::npos) << *text;

  // The saved picture verifies until a closing operation changes.
  ZELNOR_EXPECT_OK(verifyAccountDeletionClosedWorkspaces(Handle(false), ctx_, inv));
  // The saved inventory holds "" as this workspace's closing operation. The new fence makes it
  // "op-e", which verification must treat as a changed scope.
  Fence("w-member-open", "op-e");
  Status changed = verifyAccountDeletionClosedWorkspaces(Handle(false), ctx_, inv);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(changed.error().Is(ErrAccountDeletionScopeChanged));
}

TEST_F(DeletionWorkspaceStepsTest, ClosureFailures) {
  Workspace("w-two", "pub-two", 7);
  Workspace("w-empty", "", 7);
  Workspace("w-dup-a", "pub-dup", 7);
  Workspace("w-dup-b", "pub-dup", 7);
  // The same workspace is fenced under its legacy id by "op-1" and under its public id by "op-2".
  // Neither can be preferred, so the step has to fail.
  Fence("w-two", "op-1");
  Fence("pub-two", "op-2");
  // The fence exists but names no operation, which is an error and not the same as an open
  // workspace.
  Fence("w-empty", "");
  struct Case {
    const char* name;
    std::vector<AccountDeletionWorkspace> workspaces;
    std::vector<AccountDeletionRow> projects;
    std::string want;
  };
  // In the last case the inventory holds "w-dup-a" and the project points to "w-dup-b". Both rows
  // carry "pub-dup", so that public id no longer identifies one workspace.
  const std::vector<Case> cases = {
      {"two operations",
       {Member("w-two", "pub-two", 7)},
       {},
       "account deletion scope changed: conflicting workspace closure operations"},
      {"empty operation id",
       {Member("w-empty", "", 7)},
       {},
       "account deletion scope changed: workspace closure operation unavailable"},
      {"two rows share a public id",
       {Member("w-dup-a", "pub-dup", 7)},
       {Project("p", "w-dup-b", "", false)},
       "account deletion identity conflict: ambiguous central workspace mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDeletionInventory inv = Inventory();
    inv.Workspaces = c.workspaces;
    (*inv.Rows)["projects"] = c.projects;
    // Kept to show that a failed step leaves the workspace list untouched and adds no code, even
    // when it fails after reading part of the data.
    const AccountDeletionInventory before = inv;
    Status st = inventoryAccountDeletionClosedWorkspaces(Handle(false), ctx_, inv);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(inv.Workspaces, before.Workspaces);
    EXPECT_TRUE(inv.Unchecked->empty());
  }
}

TEST_F(DeletionWorkspaceStepsTest, ThreadHandoffs) {
  Workspace("w-other", "pub-other", 7);
  Workspace("w-public-only", "pub-po", 7);
  // Owner 42 has no row in users, owner 8 has the zero creation time and "w-zero-time" has a zero
  // time of its own. None of the three may yield a handoff.
  Workspace("w-no-owner", "", 42);
  Workspace("w-zero-owner", "", 8);
  Workspace("w-zero-time", "", 7, "0001-01-01T00:00:00Z");
  Workspace("w-self", "", 1);
  Workspace("w-fenced-owner", "", 9);
  Exec(
      "INSERT INTO users (id, external_id, global_uid, created_at, updated_at) VALUES "
      "(9, 'e9', 'g9', now(), now())");
  // User 9 is complete apart from the fence, so the guards alone decide the last two cases.
  FenceUser(9);
  struct Case {
    const char* name;
    bool guards;
    std::vector<AccountDeletionRow> projects;
    std::vector<std::string> handoffs;  // workspace ids
    std::vector<std::string> codes;
  };
  // The step succeeds in every case: what cannot be placed becomes a code. An unknown public id is
  // reported against the project, since no workspace was found, while an unusable owner is
  // reported against the workspace. A project without any reference gives neither handoff nor
  // code.
  const std::vector<Case> cases = {
      {"two parents in one workspace give one handoff",
       false,
       {Project("p1", "w-other", "", true), Project("p2", "w-other", "", true)},
       {"w-other"},
       {}},
      {"a public parent is placed through its workspace",
       false,
       {Project("p1", "", "pub-po", true)},
       {"w-public-only"},
       {}},
      {"an unknown public id",
       false,
       {Project("p1", "", "pub-nowhere", true)},
       {},
       {"project.p1.workspace_relationship_unavailable"}},
      {"no reference at all", false, {Project("p1", "", "", true)}, {}, {}},
      {"owned projects need no handoff", false, {Project("p1", "w-other", "", false)}, {}, {}},
      {"missing owner, zero owner time, zero workspace time",
       false,
       {Project("p1", "w-no-owner", "", true), Project("p2", "w-zero-owner", "", true),
        Project("p3", "w-zero-time", "", true)},
       {},
       {"workspace.w-no-owner.handoff_recipient_unavailable",
        "workspace.w-zero-owner.handoff_recipient_unavailable",
        "workspace.w-zero-time.handoff_recipient_unavailable"}},
      {"the owner is the identity",
       false,
       {Project("p1", "w-self", "", true)},
       {},
       {"workspace.w-self.handoff_recipient_unavailable"}},
      {"a fenced owner, guards off",
       false,
       {Project("p1", "w-fenced-owner", "", true)},
       {"w-fenced-owner"},
       {}},
      {"a fenced owner, guards on",
       true,
       {Project("p1", "w-fenced-owner", "", true)},
       {},
       {"workspace.w-fenced-owner.handoff_recipient_unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDeletionInventory inv = Inventory();
    (*inv.Rows)["projects"] = c.projects;
    Status st = inventoryAccountDeletionThreadHandoffs(Handle(c.guards), ctx_, inv);
    ZELNOR_ASSERT_OK(st);
    std::vector<std::string> ids;
    for (const AccountDeletionThreadHandoff& h : *inv.ThreadHandoffs) ids.push_back(h.WorkspaceID);
    EXPECT_EQ(ids, c.handoffs);
    EXPECT_EQ(inv.Unchecked, c.codes);
    Result<std::string> text = json::Marshal(inv);
    ZELNOR_ASSERT_OK(text);
    // The key is left out of the saved JSON when there are no handoffs, so its presence must
    // follow the list.
    EXPECT_EQ(text->find("thread_handoffs") != std::string::npos, !c.handoffs.empty());
  }
}

TEST_F(DeletionWorkspaceStepsTest, HandoffValidationAndVerification) {
  Workspace("w-other", "pub-other", 7);
  AccountDeletionInventory inv = Inventory();
  (*inv.Rows)["projects"] = {Project("p1", "w-other", "", true)};
  (*inv.Rows)["threads"] = {{{"thread_id", json::Value::String("t1")},
                             {"project_id", json::Value::String("p1")},
                             {"user_id", json::Value::Int(1)}}};
  ZELNOR_ASSERT_OK(inventoryAccountDeletionThreadHandoffs(Handle(false), ctx_, inv));
  // Stops the test here if the step found nothing, since the lines below index the first handoff.
  ASSERT_EQ(inv.ThreadHandoffs->size(), 1u);
  EXPECT_EQ((*inv.ThreadHandoffs)[0].Owner.ExternalID, "e7");
  ZELNOR_EXPECT_OK(validateAccountDeletionThreadHandoffs(inv));
  ZELNOR_EXPECT_OK(verifyAccountDeletionThreadHandoffs(Handle(false), ctx_, inv));

  struct Change {
    const char* name;
    std::function<void(AccountDeletionInventory&)> change;
  };
  // Each change breaks one rule in a copy that is otherwise valid. "not needed" clears the threads
  // but keeps the project, so it is the thread that justifies a handoff. "inventoried" lists the
  // workspace as the account's own as well, which excludes handing it over.
  const std::vector<Change> invalid = {
      {"twice",
       [](AccountDeletionInventory& i) { i.ThreadHandoffs->push_back((*i.ThreadHandoffs)[0]); }},
      {"not needed", [](AccountDeletionInventory& i) { (*i.Rows)["threads"].clear(); }},
      {"inventoried",
       [](AccountDeletionInventory& i) { i.Workspaces->push_back(Member("w-other", "", 7)); }},
      {"owner is the identity",
       [](AccountDeletionInventory& i) { (*i.ThreadHandoffs)[0].Owner.ID = 1; }},
      {"zero time", [](AccountDeletionInventory& i) { (*i.ThreadHandoffs)[0].CreatedAt = Time(); }},
  };
  for (const Change& c : invalid) {
    // Works on a copy, because the unchanged inventory is needed again by the drift checks below.
    AccountDeletionInventory changed = inv;
    c.change(changed);
    Status st = validateAccountDeletionThreadHandoffs(changed);
    EXPECT_TRUE(!st.ok() && st.error().Is(ErrAccountDeletionScopeChanged)) << c.name;
  }
  // The three facts a saved handoff rests on: who owns the workspace, which person that is, and
  // whether it is still the same workspace by creation time.
  const std::vector<std::string> drifts = {
      "UPDATE workspaces SET owner_id = 1 WHERE workspace_id = 'w-other'",
      "UPDATE users SET external_id = 'e7-new' WHERE id = 7",
      "UPDATE workspaces SET created_at = '2025-01-01T00:00:00Z' WHERE workspace_id = 'w-other'",
  };
  for (const std::string& drift : drifts) {
    SCOPED_TRACE(drift);
    // Each drift lives in its own transaction that is rolled back, so the next one starts from the
    // original rows and is tested alone.
    ASSERT_TRUE(db_.Transaction(ctx_,
                                [&](orm::Session& tx) -> Status {
                                  Result<int64_t> r = tx.Exec(ctx_, drift);
                                  if (!r) return Fail(r.error());
                                  // Verification must use the transaction's handle; on another
                                  // connection it would not see the uncommitted update and would
                                  // find nothing changed.
                                  Status st = verifyAccountDeletionThreadHandoffs(
                                      Database(db_, false).WithTx(tx), ctx_, inv);
                                  // An expectation, not an assertion, so that the lambda still
                                  // reaches its return and the update is undone.
                                  EXPECT_TRUE(!st.ok() &&
                                              st.error().Is(ErrAccountDeletionScopeChanged));
                                  // The returned error forces the rollback. Comparing its text
                                  // outside also shows that the update itself did not fail, since
                                  // that would have returned a different error.
                                  return Errorf("roll back");
                                })
                    .error()
                    .Text() == "roll back");
  }
}

TEST_F(DeletionWorkspaceStepsTest, ADoneContextSendsNothing) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The inventory gives every operation something to look up: a workspace, a locator-only project
  // and a handoff. An empty statement list therefore comes from the cancelled context and not from
  // a lack of work.
  AccountDeletionInventory inv = Inventory();
  inv.Workspaces = {Member("w-a", "pub-a", 7)};
  (*inv.Rows)["projects"] = {Project("p1", "w-b", "", true)};
  inv.ThreadHandoffs = {
      {"w-b", "", Time::FromUnix(1700000000, 0), {7, "g7", "e7", Time::FromUnix(1700000000, 0)}}};
  // Enabling the guards uses the live context, so it has to happen apart from the cancelled one
  // and before the statements are cleared.
  const Database db = Handle(true);
  const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"closed",
       [&] {
         // The inventory steps write into what they are given, so they get a copy and the
         // operations after them see the same input.
         AccountDeletionInventory i = inv;
         return inventoryAccountDeletionClosedWorkspaces(db, cancelled, i);
       }},
      {"verify closed", [&] { return verifyAccountDeletionClosedWorkspaces(db, cancelled, inv); }},
      {"handoffs",
       [&] {
         AccountDeletionInventory i = inv;
         return inventoryAccountDeletionThreadHandoffs(db, cancelled, i);
       }},
      {"verify handoffs", [&] { return verifyAccountDeletionThreadHandoffs(db, cancelled, inv); }},
  };
  for (const auto& [name, op] : ops) {
    statements_.Clear();
    Status st = op();
    // The cancellation has to stay recognizable in the returned error and not be turned into a
    // scope or schema failure.
    EXPECT_TRUE(!st.ok() && st.error().Is(context::Canceled)) << name;
    EXPECT_TRUE(statements_.Statements().empty()) << name;
  }
}

}  // namespace
}  // namespace zelnor::database
