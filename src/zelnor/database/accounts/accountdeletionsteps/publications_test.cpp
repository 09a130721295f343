/*
 * Exercises, against a real PostgreSQL database, how an account deletion finds the identity's
 * templates and workflow apps, soft-deletes them and later verifies or repairs that state. The
 * fixture seeds the identity before each test, and the tests take an inventory, feed its rows to
 * the withdrawal, then let the data drift and verify the same inventory again. Cases that alter
 * the seed run inside a transaction that ends in a rollback, so each starts from the same data. A
 * statement log shared through the fixture is cleared just before a call whose SQL is to be
 * judged.
 */
#include "zelnor/database/accounts/accountdeletionsteps/publications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/walk_testing.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// Gives one column of the rows under a key, in row order. An absent key and a key without rows
// both come out as an empty list, so a test that must tell them apart asks contains() on the rows
// instead.
std::vector<std::string> RowTexts(const AccountDeletionInventory& inv, const std::string& key,
                                  const std::string& column) {
  std::vector<std::string> out;
  const auto& rows = DeletionListOrEmpty(inv.Rows);
  auto it = rows.find(key);
  if (it == rows.end()) return out;
  for (const AccountDeletionRow& row : it->second) out.push_back(DeletionRowText(row, column));
  return out;
}

bool HasCode(const AccountDeletionInventory& inv, const std::string& code) {
  const auto& codes = DeletionListOrEmpty(inv.Unchecked);
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

class DeletionPublicationsTest : public testsupport::DeletionWalkTest {
 protected:
  // A return or skip in the base SetUp only leaves that function, so the guard is what keeps the
  // seeding from running on a fixture that was not set up.
  void SetUp() override {
    DeletionWalkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SeedIdentity();
  }
  // Runs fn in a transaction that is rolled back afterwards.
  void RolledBack(const std::function<void(orm::Session& tx)>& fn) {
    // The callback always ends in this error, which makes the transaction roll back. The same
    // error must come out again; another one, or success, is reported as a failure. A fatal
    // assertion inside fn only leaves fn, so the rollback still follows.
    const Error rollback = Errorf("rolled back");
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      fn(tx);
      return rollback;
    });
    EXPECT_TRUE(!st.ok() && st.error().Is(rollback)) << (st.ok() ? "" : st.error().Text());
  }
  void TxExec(orm::Session& tx, const std::string& sql) {
    Result<int64_t> r = tx.Exec(ctx_, sql);
    ZELNOR_EXPECT_OK(r) << sql << ": " << r.error().Text();
  }
  // The withdrawal of every inventoried template and app, as the soft delete does it.
  void Withdraw(const orm::Session& s, const AccountDeletionInventory& inv, const Time& at) {
    // Needs an inventory that holds both row keys. Templates also get is_published set to false,
    // while apps get no extra column. A failed assertion here leaves only this helper and the
    // calling test runs on.
    for (const AccountDeletionRow& row : DeletionListOrEmpty(inv.Rows).at("templates")) {
      Status st = softDeletePublication(s, ctx_, "templates", row, at, {{"is_published", false}});
      ZELNOR_ASSERT_OK(st);
    }
    for (const AccountDeletionRow& row : DeletionListOrEmpty(inv.Rows).at("workflow_apps")) {
      Status st = softDeletePublication(s, ctx_, "workflow_apps", row, at, {});
      ZELNOR_ASSERT_OK(st);
    }
  }
};

// Each case changes the seeded database in a transaction, walks it there and checks the apps.
TEST_F(DeletionPublicationsTest, AppInventoryCases) {
  struct Case {
    std::string name;
    std::vector<std::string> sql;
    std::vector<std::string> codes;  // each must be listed
    // Compared as a whole list, so order counts as well as membership. "none" means the key is
    // absent, which differs from a key present with no rows.
    std::vector<std::string> apps;   // ids of the workflow_apps rows; "none" for no rows key
  };
  // Seeded apps 21, 22 and 23 belong to the identity and 24 does not. A missing table or index, or
  // a code from an earlier step, suppresses the app rows altogether, and with two indexes missing
  // both are reported. The owned workspace without a public id is different: its code is listed,
  // app 23 drops out, and 21 and 22 are still inventoried. Giving app 21 to user 3 changes
  // nothing, because its workspace still selects it.
  const std::vector<Case> cases = {
      {"the seeded identity", {}, {}, {"21", "22", "23"}},
      {"no app version table",
       {"DROP TABLE workflow_app_versions"},
       {"database.workflow_app_versions.table_unavailable"},
       {"none"}},
      {"no owner index",
       {"DROP INDEX idx_deletion_apps_owner_id"},
       {"database.workflow_apps.idx_deletion_apps_owner_id.index_unavailable"},
       {"none"}},
      {"no workspace index",
       {"DROP INDEX idx_deletion_apps_workspace_id"},
       {"database.workflow_apps.idx_deletion_apps_workspace_id.index_unavailable"},
       {"none"}},
      {"no public workspace index",
       {"DROP INDEX idx_workflow_apps_ostrande_workspace"},
       {"database.workflow_apps.idx_workflow_apps_ostrande_workspace.index_unavailable"},
       {"none"}},
      {"no source project index",
       {"DROP INDEX idx_workflow_app_versions_source_project_app"},
       {"database.workflow_app_versions.idx_workflow_app_versions_source_project_app.index_"
        "unavailable"},
       {"none"}},
      {"two indexes missing",
       {"DROP INDEX idx_deletion_apps_owner_id",
        "DROP INDEX idx_workflow_app_versions_source_project_app"},
       {"database.workflow_apps.idx_deletion_apps_owner_id.index_unavailable",
        "database.workflow_app_versions.idx_workflow_app_versions_source_project_app.index_"
        "unavailable"},
       {"none"}},
      {"a code of an earlier step",
       {"INSERT INTO projects (project_id, user_id, ostrande_workspace_id, created_at) VALUES "
        "('p-nowhere', 1, 'pub-nowhere', now())"},
       {"project.p-nowhere.workspace_relationship_unavailable"},
       {"none"}},
      {"an owned workspace without a public id",
       {"UPDATE workspaces SET ostrande_workspace_id = '' WHERE workspace_id = 'w-own'",
        "UPDATE projects SET ostrande_workspace_id = '' WHERE ostrande_workspace_id = 'pub-own'"},
       {"workspace.w-own.app_ownership_mapping_unavailable"},
       {"21", "22"}},
      {"an owned workspace's app of another owner",
       {"UPDATE workflow_apps SET owner_user_id = 3 WHERE id = 21"},
       {},
       {"21", "22", "23"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RolledBack([&](orm::Session& tx) {
      for (const std::string& sql : c.sql) TxExec(tx, sql);
      // The walk runs on the transaction's own session; on any other it would not see the
      // uncommitted changes just made.
      Result<AccountDeletionInventory> inv =
          InventoryAccountDeletionInTx(guarded_.WithTx(tx), ctx_, Identity());
      ZELNOR_ASSERT_OK(inv);
      for (const std::string& code : c.codes) EXPECT_TRUE(HasCode(*inv, code)) << code;
      // A case without codes demands an empty list, whereas a case with codes checks only that its
      // own are present and tolerates others.
      if (c.codes.empty()) {
        EXPECT_EQ(DeletionListOrEmpty(inv->Unchecked), std::vector<std::string>{});
      }
      if (c.apps == std::vector<std::string>{"none"}) {
        EXPECT_FALSE(DeletionListOrEmpty(inv->Rows).contains("workflow_apps"));
        // The version references must disappear together with the apps, so that no half of the
        // publication inventory looks complete.
        EXPECT_FALSE(DeletionListOrEmpty(inv->Rows).contains("publication_app_version_refs"));
      } else {
        EXPECT_EQ(RowTexts(*inv, "workflow_apps", "id"), c.apps);
      }
    });
  }
}

// The apps step called on its own, with inventories made for the case.
TEST_F(DeletionPublicationsTest, AppSelection) {
  // Neither app can be picked by owner, since both belong to user 3. App 41 carries the public id
  // 'pub-ghost' with an unrelated legacy id; app 42 carries the legacy id 'w-ghost-legacy' with a
  // blank public id. Which of them comes back therefore shows which id did the selecting.
  Exec(
      "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id, created_at) VALUES "
      "('w-ghost-legacy', '', 1, now())");
  Exec(
      "INSERT INTO workflow_apps (id, slug, title, owner_user_id, workspace_id, "
      "ostrande_workspace_id, "
      "visibility, status, output_type, created_at, updated_at) VALUES "
      "(41, 'ghost', 'ghost', 3, 'w-x', 'pub-ghost', 'public', 'published', 'image', now(), "
      "now()), "
      "(42, 'ghost-legacy', 'ghost legacy', 3, 'w-ghost-legacy', '', 'public', 'published', "
      "'image', now(), now())");
  // Builds an inventory with a single owned workspace whose public id is the caller's choice. It
  // may disagree with the stored workspace row, whose public id is blank, and the first case
  // relies on that.
  auto inventory = [](std::string publicID) {
    AccountDeletionInventory inv;
    AccountDeletionWorkspace w{.WorkspaceID = "w-ghost-legacy",
                               .OstrandeWorkspaceID = std::move(publicID),
                               .OwnerID = 1,
                               .CreatedAt = Time::FromUnix(1700000000, 0),
                               .Owned = true};
    inv.Workspaces = std::vector<AccountDeletionWorkspace>{w};
    return inv;
  };
  // With no user ids the owner condition matches nothing, so rows can come only from the workspace
  // part of the selection.
  const std::vector<int64_t> none;
  const std::vector<std::string> owned = {"w-ghost-legacy"};

  // A public id that no workspace maps to a legacy id: only the apps carrying that public id.
  AccountDeletionInventory ghost = inventory("pub-ghost");
  statements_.Clear();
  ZELNOR_ASSERT_OK(inventoryAccountDeletionApps(guarded_, ctx_, ghost, none, owned, {}));
  EXPECT_EQ(RowTexts(ghost, "workflow_apps", "id"), std::vector<std::string>{"41"});
  // The selection is fixed text; the ids are bound.
  bool seen = false;
  for (const std::string& sql : statements_.Sql()) {
    if (sql.find(
            "UNION SELECT id FROM workflow_apps WHERE workflow_apps.ostrande_workspace_id = $") ==
        std::string::npos) {
      continue;
    }
    seen = true;
    EXPECT_NE(sql.find("id IN (SELECT id FROM workflow_apps WHERE owner_user_id = ANY($"),
              std::string::npos)
        << sql;
    // Both 'pub-ghost' and 'w-ghost-legacy' contain this word, so one search catches either id
    // being written into the SQL text.
    EXPECT_EQ(sql.find("ghost"), std::string::npos) << sql;
  }
  EXPECT_TRUE(seen);

  // Not listed among the owned legacy ids: no workspace subquery.
  AccountDeletionInventory unlisted = inventory("pub-ghost");
  // The inventory still marks the workspace as owned; only the list of owned legacy ids is empty,
  // and that list decides whether the workspace is used.
  ZELNOR_ASSERT_OK(inventoryAccountDeletionApps(guarded_, ctx_, unlisted, none, {}, {}));
  EXPECT_EQ(RowTexts(unlisted, "workflow_apps", "id"), std::vector<std::string>{});
  EXPECT_EQ(RowTexts(unlisted, "publication_app_version_refs", "id"), std::vector<std::string>{});

  // Codes already present: nothing is read.
  AccountDeletionInventory incomplete = inventory("pub-ghost");
  incomplete.Unchecked = std::vector<std::string>{"workspace.x.owner_or_generation_unavailable"};
  statements_.Clear();
  // The step reports success here: the codes already in the inventory are the record that it is
  // incomplete, and the absent rows key agrees with them.
  ZELNOR_ASSERT_OK(inventoryAccountDeletionApps(guarded_, ctx_, incomplete, none, owned, {}));
  EXPECT_FALSE(DeletionListOrEmpty(incomplete.Rows).contains("workflow_apps"));
  for (const std::string& sql : statements_.Sql()) {
    // The row reader quotes its table name, so this pattern finds its page queries.
    EXPECT_EQ(sql.find("FROM \"workflow_apps\""), std::string::npos) << sql;
  }

  // A public id the workspace mapping refuses: its error ends the step.
  AccountDeletionInventory invalid = inventory("pub ghost");
  Status st = inventoryAccountDeletionApps(guarded_, ctx_, invalid, none, owned, {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(workspaceownership::ErrWorkspaceSelectionInvalid)) << st.error().Text();
}

TEST_F(DeletionPublicationsTest, Withdrawal) {
  // Taken before template 12 gets its deletion time, so the withdrawal must respect what the table
  // holds at that moment, not what the inventory saw.
  const AccountDeletionInventory inv = Inventory(guarded_);
  const Time earlier = Time::FromUnix(1710000000, 0);
  // The second argument is in nanoseconds: 123456000 is 123456 microseconds, the finest step
  // PostgreSQL stores, so the expected text ends in .123456 without rounding.
  const Time at = Time::FromUnix(1750000000, 123456000);
  Exec("UPDATE templates SET deleted_at = '2024-03-09T16:00:00Z' WHERE id = 12");
  Withdraw(db_, inv, at);
  // Template 14 is outside the inventory and must stay published. Template 12 loses its published
  // flag yet keeps its deletion time, so the two columns are handled independently.
  EXPECT_EQ(Column("SELECT id || ' ' || is_published || ' ' || "
                   "coalesce((deleted_at AT TIME ZONE 'UTC')::text, '-') "
                   "FROM templates ORDER BY id"),
            (std::vector<std::string>{"11 false 2025-06-15 15:06:40.123456",
                                      "12 false 2024-03-09 16:00:00",  // keeps its earlier time
                                      "13 false 2025-06-15 15:06:40.123456", "14 true -"}));
  EXPECT_EQ(
      Column("SELECT id || ' ' || coalesce((deleted_at AT TIME ZONE 'UTC')::text, '-') "
             "FROM workflow_apps ORDER BY id"),
      (std::vector<std::string>{"21 2025-06-15 15:06:40.123456", "22 2025-06-15 15:06:40.123456",
                                "23 2025-06-15 15:06:40.123456", "24 -"}));
  // Again later: the first time stays.
  Withdraw(db_, inv, earlier);
  EXPECT_EQ(Column("SELECT (deleted_at AT TIME ZONE 'UTC')::text FROM workflow_apps WHERE id = 21"),
            std::vector<std::string>{"2025-06-15 15:06:40.123456"});

  // The row the inventory saw, or nothing.
  struct Case {
    std::string name;
    std::function<void(AccountDeletionRow&)> change;
    // True when the mismatch can only be found by the database, so one statement goes out; false
    // when the row lacks a usable id or creation time and is refused beforehand.
    bool sends;
  };
  const std::vector<Case> cases = {
      {"another incarnation",
       [](AccountDeletionRow& r) { r["created_at"] = json::Value::String("2024-07-01T00:00:01Z"); },
       true},
      {"a row that is gone", [](AccountDeletionRow& r) { r["id"] = json::Value::Int(99); }, true},
      {"no id", [](AccountDeletionRow& r) { r.erase("id"); }, false},
      {"a blank id", [](AccountDeletionRow& r) { r["id"] = json::Value::String(""); }, false},
      {"no creation time", [](AccountDeletionRow& r) { r.erase("created_at"); }, false},
  };
  for (const Case& c : cases) {
    // A copy, so each change starts from the intact row. That row was already withdrawn twice
    // without error, so a failure here comes from the change and not from the earlier deletion.
    AccountDeletionRow row = DeletionListOrEmpty(inv.Rows).at("workflow_apps").front();
    c.change(row);
    statements_.Clear();
    Status st = softDeletePublication(db_, ctx_, "workflow_apps", row, at, {});
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged))
        << c.name << ": " << st.error().Text();
    // Exactly one statement also means that the row is not looked up separately before the update.
    EXPECT_EQ(statements_.Sent(), c.sends ? 1u : 0u) << c.name;
  }
}

// Drift after the withdrawal, each case in verify and in repair mode.
TEST_F(DeletionPublicationsTest, VerifyAndRepair) {
  const AccountDeletionInventory inv = RoundTrip(Inventory(guarded_));
  Withdraw(db_, inv, Time::FromUnix(1740000000, 0));
  // Two distinct times show which one a repair leaves. Template 11 was only republished and keeps
  // the withdrawal's 2025-02-19 21:20:00 (1740000000). Template 13 and app 22 had their time
  // cleared and get the clock's 2025-10-09 08:53:20 (1760000000).
  clock_.Set(Time::FromUnix(1760000000, 0));
  struct Case {
    std::string name;
    std::string sql;
    // False for drift in identity, ownership or version links, which must fail in repair mode too
    // instead of being overwritten.
    bool repairable;
    std::string after;  // a query whose single text must come out after the repair
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing changed", "", true, "", ""},
      {"a template published again", "UPDATE templates SET is_published = true WHERE id = 11", true,
       "SELECT is_published || ' ' || (deleted_at AT TIME ZONE 'UTC')::text FROM templates WHERE "
       "id = 11",
       "false 2025-02-19 21:20:00"},
      {"a template restored", "UPDATE templates SET deleted_at = NULL WHERE id = 13", true,
       "SELECT (deleted_at AT TIME ZONE 'UTC')::text FROM templates WHERE id = 13",
       "2025-10-09 08:53:20"},
      {"an app undeleted", "UPDATE workflow_apps SET deleted_at = NULL WHERE id = 22", true,
       "SELECT (deleted_at AT TIME ZONE 'UTC')::text FROM workflow_apps WHERE id = 22",
       "2025-10-09 08:53:20"},
      {"an app version moved to another project",
       "UPDATE workflow_app_versions SET source_project_id = 'p-else' WHERE id = 32", false, "",
       ""},
      {"an app version moved to another app",
       "UPDATE workflow_app_versions SET app_id = 24 WHERE id = 33", false, "", ""},
      {"an app version gone", "DELETE FROM workflow_app_versions WHERE id = 31", false, "", ""},
      {"an app given to another owner", "UPDATE workflow_apps SET owner_user_id = 5 WHERE id = 23",
       false, "", ""},
      {"an app published in another version",
       "UPDATE workflow_apps SET published_version_id = 33 WHERE id = 22", false, "", ""},
      {"an app moved to another workspace",
       "UPDATE workflow_apps SET ostrande_workspace_id = 'pub-member' WHERE id = 21", false, "",
       ""},
      {"a template re-created", "UPDATE templates SET created_at = now() WHERE id = 12", false, "",
       ""},
      {"a template of another source", "UPDATE templates SET source_id = 'p-else' WHERE id = 13",
       false, "", ""},
      {"an app gone", "DELETE FROM workflow_apps WHERE id = 23", false, "", ""},
  };
  for (const Case& c : cases) {
    for (const bool repair : {false, true}) {
      SCOPED_TRACE(c.name + (repair ? " (repair)" : " (verify)"));
      RolledBack([&](orm::Session& tx) {
        if (!c.sql.empty()) TxExec(tx, c.sql);
        Status st = verifyAccountDeletionPublicationsMode(guarded_.WithTx(tx), ctx_, inv, repair);
        // An unchanged database passes in both modes. Repairable drift passes only with repair on,
        // and other drift in neither.
        const bool passes = c.sql.empty() || (repair && c.repairable);
        if (!passes) {
          ASSERT_FALSE(st.ok());
          EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged)) << st.error().Text();
          return;
        }
        ZELNOR_ASSERT_OK(st);
        if (!c.after.empty()) {
          std::vector<std::string> got;
          ZELNOR_ASSERT_OK(tx.Scan(ctx_, &got, c.after));
          EXPECT_EQ(got, std::vector<std::string>{c.want});
        }
        // Repaired, the verification passes.
        Status again = verifyAccountDeletionPublicationsMode(guarded_.WithTx(tx), ctx_, inv, false);
        ZELNOR_EXPECT_OK(again);
      });
    }
  }
  // Before the withdrawal nothing is withdrawn: the verification fails, the repair withdraws.
  RolledBack([&](orm::Session& tx) {
    // Without a WHERE clause this also touches template 14, which is not in the inventory and so
    // has no influence on the three calls below.
    TxExec(tx, "UPDATE templates SET deleted_at = NULL, is_published = true");
    TxExec(tx, "UPDATE workflow_apps SET deleted_at = NULL");
    EXPECT_FALSE(verifyAccountDeletionPublicationsMode(guarded_.WithTx(tx), ctx_, inv, false).ok());
    ZELNOR_EXPECT_OK(verifyAccountDeletionPublicationsMode(guarded_.WithTx(tx), ctx_, inv, true));
    ZELNOR_EXPECT_OK(verifyAccountDeletionPublicationsMode(guarded_.WithTx(tx), ctx_, inv, false));
  });
}

// 1,001 apps of the identity are read back in one statement.
TEST_F(DeletionPublicationsTest, VerificationReadsEachTableOnce) {
  // Adds ids 1001 to 1998 for user 2, one of the identity's users; with the three seeded apps that
  // makes 998 + 3 = 1001. The blank workspace id leaves the owner as the only way to select them.
  Exec(
      "INSERT INTO workflow_apps (id, slug, title, owner_user_id, workspace_id, visibility, "
      "status, "
      "output_type, deleted_at, created_at, updated_at) "
      "SELECT 1000 + n, 'bulk-' || n, 'bulk', 2, '', 'private', 'draft', 'image', now(), "
      "'2024-09-01T00:00:00Z'::timestamptz + n * interval '1 second', now() FROM "
      "generate_series(1, 998) n");
  const AccountDeletionInventory inv = Inventory(guarded_);
  // Fatal, because a smaller inventory would make the statement count below meaningless.
  ASSERT_EQ(RowTexts(inv, "workflow_apps", "id").size(), 1001u);
  Withdraw(db_, inv, Time::FromUnix(1740000000, 0));
  // Cleared after the withdrawal, which sends its own statement for every row.
  statements_.Clear();
  Status st = verifyAccountDeletionPublicationsMode(guarded_, ctx_, inv, false);
  ZELNOR_ASSERT_OK(st);
  std::map<std::string, int> reads;
  for (const std::string& sql : statements_.Sql()) {
    for (const char* table : {"templates", "workflow_apps", "workflow_app_versions"}) {
      // The trailing WHERE ends the table name. A statement adds at most one per table, however
      // often the text occurs in it.
      if (sql.find(std::string("FROM ") + table + " WHERE") != std::string::npos) ++reads[table];
    }
  }
  // Comparing the whole map also catches a table that was never read, since it would have no
  // entry.
  EXPECT_EQ(reads, (std::map<std::string, int>{
                       {"templates", 1}, {"workflow_app_versions", 1}, {"workflow_apps", 1}}));
}

TEST_F(DeletionPublicationsTest, ADoneContextSendsNothing) {
  // The inventory is read with the live context first, so that the three calls have valid input
  // and only the context can stop them.
  const AccountDeletionInventory inv = Inventory(guarded_);
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline is already 1 ms in the past, so the context is expired from the start and the
  // test need not wait.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  const std::vector<int64_t> users = {1, 2};
  for (const auto& [c, want] :
       {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
    // Built anew for each context, because the functions hold it by reference.
    const std::vector<std::pair<std::string, std::function<Error()>>> calls = {
        {"apps",
         [&] {
           // A fresh inventory has no codes, so the early exit for an incomplete one cannot be
           // what keeps the statements from being sent.
           AccountDeletionInventory fresh;
           return ErrorOf(inventoryAccountDeletionApps(guarded_, c, fresh, users, {}, {}));
         }},
        {"withdraw",
         [&] {
           // The row has its id and creation time; a row without them would also send nothing, but
           // for another reason.
           return ErrorOf(softDeletePublication(
               db_, c, "workflow_apps", DeletionListOrEmpty(inv.Rows).at("workflow_apps").front(),
               Time::FromUnix(1, 0), {}));
         }},
        {"verify",
         [&] { return ErrorOf(verifyAccountDeletionPublicationsMode(guarded_, c, inv, true)); }},
    };
    for (const auto& [name, call] : calls) {
      statements_.Clear();
      const Error err = call();
      ASSERT_FALSE(err.IsNil()) << name;
      // The context's own error must stay recognisable through any wrapping, with cancellation and
      // an expired deadline told apart.
      EXPECT_TRUE(err.Is(want)) << name << ": " << err.Text();
      EXPECT_TRUE(statements_.Statements().empty()) << name;
    }
  }
}

}  // namespace
}  // namespace zelnor::database
