/*
 * Walks a seeded test database and checks the inventory that comes back, what the walk costs in
 * statements and bytes, and how it ends when it is refused, interrupted or cancelled. Tests that
 * count statements clear the recorder directly before the walk, so that seeding is not counted.
 * Inventories are compared as marshalled JSON where the whole result matters, so a changed order
 * fails just like a changed value. The walk is entered through InventoryAccountDeletion when it
 * should open its own transaction, and through InventoryAccountDeletionInTx when the test has to
 * hold the transaction and roll it back.
 */
#include "zelnor/database/accounts/accountdeletionsteps/inventory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/walk_testing.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// The reviewed inventory of the seeded identity, beside the other golden files of the tree.
std::filesystem::path inventoryGoldenPath() {
  std::filesystem::path root = std::filesystem::path(__FILE__);
  // Six parents strip the file name and then accountdeletionsteps, accounts, database, zelnor and
  // src, which leaves the root of the tree. Moving this file to another depth changes the count.
  for (int i = 0; i < 6; ++i) root = root.parent_path();
  return root / "tests" / "golden" / "account_deletion_inventory.json";
}

// The inventory's JSON laid out for review: members in the order written, two spaces a level.
std::string inventoryGoldenText(const std::string& marshalled) {
  // A text that does not parse fails the test and gives an empty string, so the caller's
  // comparison still runs and nothing reads the value of a failed result.
  Result<json::Value> v = json::Parse(marshalled);
  ZELNOR_EXPECT_OK(v);
  if (!v) return "";
  // The final newline is part of the golden file, which is compared byte for byte.
  return json::Write(*v, {.escape_html = true, .sort_keys = false, .indent = 2}) + "\n";
}

class InventoryWalkTest : public testsupport::DeletionWalkTest {
 protected:
  // Takes one column of the rows saved under rowsKey, in inventory order and with repeats kept, so
  // an expected vector checks order and count as well as values. A key that Rows does not hold
  // gives an empty vector, the same as a key without rows.
  std::vector<std::string> Keys(const AccountDeletionInventory& inv, const std::string& rowsKey,
                                const std::string& column) {
    std::vector<std::string> out;
    const auto& rows = DeletionListOrEmpty(inv.Rows);
    auto it = rows.find(rowsKey);
    if (it == rows.end()) return out;
    for (const AccountDeletionRow& row : it->second) out.push_back(DeletionRowText(row, column));
    return out;
  }
};

// One seeded state is walked through two handles, then sent through JSON and back; all of these
// must agree with each other and with the golden file.
TEST_F(InventoryWalkTest, GoldenInventory) {
  SeedIdentity();
  const testsupport::TableSnapshot before = Snapshot();
  statements_.Clear();
  const AccountDeletionInventory first = Inventory(guarded_);
  // Read before the second walk, so the bounds at the end of the test apply to one walk.
  const size_t statements = statements_.Sent();
  const AccountDeletionInventory second = Inventory(plain_);
  EXPECT_EQ(Snapshot(), before);  // the walk writes nothing

  // The fallback here differs from the "?" used on the other side of the comparisons, so two
  // failed marshals cannot pass as equal.
  const std::string text = json::Marshal(first).value_or("");
  EXPECT_EQ(json::Marshal(second).value_or("?"), text);
  EXPECT_EQ(json::Marshal(RoundTrip(first)).value_or("?"), text);
  // Later steps compare scope versions, so an inventory restored from its JSON has to give the
  // same version as the one just walked.
  EXPECT_EQ(ScopeVersion(RoundTrip(first)).value_or("?"), ScopeVersion(first).value_or(""));

  const std::string got = inventoryGoldenText(text);
  // The variable counts as set even when its value is empty. The file is then written before it is
  // read, so the comparison below holds whenever the write succeeded, and the spelled-out facts
  // are what still tests the result. The temporary stream closes at the end of the statement,
  // which flushes it before the read.
  if (std::getenv("ZELNOR_UPDATE_GOLDEN") != nullptr) std::ofstream(inventoryGoldenPath()) << got;
  std::ifstream file(inventoryGoldenPath());
  ASSERT_TRUE(file.good()) << inventoryGoldenPath();
  std::stringstream want;
  want << file.rdbuf();
  EXPECT_EQ(got, want.str());

  // The facts the golden file holds, spelled out.
  EXPECT_EQ(DeletionListOrEmpty(first.Unchecked), std::vector<std::string>{});
  // Rows are ordered by their whole JSON text and not by this column, which is why p-own can stand
  // before p-closed.
  EXPECT_EQ(Keys(first, "projects", "project_id"),
            (std::vector<std::string>{"p-own", "p-own-other", "p-member", "p-closed", "p-personal",
                                      "p-foreign"}));
  // Matches the list above by position: the sixth project, p-foreign, is the one known only as the
  // parent of a thread.
  EXPECT_EQ(Keys(first, "projects", "locator_only"),
            (std::vector<std::string>{"", "", "", "", "", "true"}));
  EXPECT_EQ(Keys(first, "templates", "id"), (std::vector<std::string>{"11", "12", "13"}));
  EXPECT_EQ(Keys(first, "workflow_apps", "id"), (std::vector<std::string>{"21", "22", "23"}));
  EXPECT_EQ(Keys(first, "publication_app_version_refs", "id"),
            (std::vector<std::string>{"31", "32", "33"}));
  EXPECT_EQ(Keys(first, "publication_resource_refs", "resource_id"),
            (std::vector<std::string>{"r-closed", "r-personal"}));
  EXPECT_EQ(Keys(first, "shares", "share_id"), (std::vector<std::string>{"s-own", "s-closed"}));
  // The size is asserted and not just expected, because the next line indexes the list and must
  // not run on an empty one.
  ASSERT_EQ(DeletionListOrEmpty(first.ThreadHandoffs).size(), 1u);
  EXPECT_EQ(DeletionListOrEmpty(first.ThreadHandoffs)[0].WorkspaceID, "w-foreign");
  ASSERT_EQ(DeletionListOrEmpty(first.Workspaces).size(), 3u);
  EXPECT_EQ(DeletionListOrEmpty(first.Workspaces)[0].ClosedByOperation, "op-old");

  // Statements grow with tables and pages, not rows: a constant here (every table fits a page).
  EXPECT_LT(statements, 80u);
  // The lower bound catches a recorder that saw nothing, which would meet the upper bound with
  // zero statements.
  EXPECT_GT(statements, 20u);
}

// What the walk sends grows with the rows it reads, not with their square: the id lists of a
// selection (the owned projects' with the threads, the projects' and threads' with the runs) go
// once per table, not again with each page of 500. With 16 times the extra rows, the walk sends at
// most 24 times the bytes (it sent 45.7 times as much when each page repeated the lists).
TEST_F(InventoryWalkTest, WhatTheWalkSendsGrowsWithTheRows) {
  SeedIdentity();
  // Adds one owned project and one thread in it for each number from `from` to `to`, both ends
  // included. The ranges of two calls must not overlap, since the ids are built from the number:
  // p-many-1 and t-many-1 for 1.
  auto addProjects = [&](int from, int to) {
    Exec(
        "INSERT INTO projects (project_id, user_id, workspace_id, ostrande_workspace_id, "
        "main_thread_id, title, is_deleted, created_at, updated_at) SELECT 'p-many-' || g, 1, "
        "'w-own', 'pub-own', '', 'many', false, '2024-03-01T00:00:00Z', now() FROM "
        "generate_series(" +
        std::to_string(from) + ", " + std::to_string(to) + ") g");
    Exec(
        "INSERT INTO threads (thread_id, project_id, user_id, current_chat_turn, "
        "completed_chat_turn, created_at, updated_at) SELECT 't-many-' || g, 'p-many-' || g, 1, "
        "0, 0, '2024-04-01T00:00:00Z', now() FROM generate_series(" +
        std::to_string(from) + ", " + std::to_string(to) + ") g");
  };
  // Walks once and adds up the text of each statement and the printed form of each argument. The
  // printed form is not the size on the wire, but both walks are measured alike and only their
  // ratio is used. The project count is checked so that a walk that skipped the extra rows cannot
  // pass by sending little.
  auto walk = [&](size_t want_projects) -> int64_t {
    statements_.Clear();
    const AccountDeletionInventory inv = Inventory(guarded_);
    EXPECT_EQ(Keys(inv, "projects", "project_id").size(), want_projects);
    int64_t bytes = 0;
    for (const testsupport::StatementRecorder::Statement& st : statements_.Statements()) {
      bytes += static_cast<int64_t>(st.sql.size());
      for (const orm::Value& v : st.args) bytes += static_cast<int64_t>(v.DebugString().size());
    }
    return bytes;
  };
  // The 6 in the expected counts are the seeded projects that GoldenInventory lists.
  addProjects(1, 1000);
  const int64_t small = walk(6 + 1000);
  // These 15,000 rows join the 1,000 already there, which makes 16,000.
  addProjects(1001, 16000);
  const int64_t large = walk(6 + 16000);
  // An id list sent once grows 16 times between the walks. Repeated with each page of 500 it would
  // go out about 2 times for 1,000 ids and 32 times for 16,000, which is 256 times as much for
  // that part, so the limit of 24 leaves room for linear growth but not for repeats.
  EXPECT_LE(large, 24 * small) << small << " bytes for 1,000 extra rows, " << large
                               << " for 16,000";
}

TEST_F(InventoryWalkTest, AnIdentityWithoutLocalUsers) {
  // Another identity is seeded first, so the empty lists show that the walk stops after the users
  // read and not merely that the tables had no rows.
  SeedIdentity();
  statements_.Clear();
  Result<AccountDeletionInventory> inv =
      InventoryAccountDeletion(guarded_, ctx_, AccountDeletionIdentity{.GlobalUID = "g-nobody"});
  ZELNOR_ASSERT_OK(inv);
  // The whole text is compared, so an extra member or code fails too. It includes profile_version,
  // which ties this literal to the current profile.
  EXPECT_EQ(json::Marshal(*inv).value_or(""),
            R"({"profile_version":"zelnor-admin-soft-delete-20261027-v2",)"
            R"("identity":{"global_uid":"g-nobody"},"users":[],"workspaces":[],"rows":{},)"
            R"("unchecked":["identity.local_binding_absent"]})");
  // BEGIN, the users read, COMMIT.
  EXPECT_EQ(statements_.Sent(), 3u);
}

// Each case changes the seeded database, then walks it.
TEST_F(InventoryWalkTest, EdgeCases) {
  // With error empty, check is called and must be set. With error filled in, the walk has to fail
  // with exactly that text and check is not called, so it may be null.
  struct Case {
    std::string name;
    std::vector<std::string> sql;
    std::function<void(const AccountDeletionInventory&)> check;
    std::string error;  // the walk's error text when it must fail
  };
  // Builds a checker that looks for one code and accepts others beside it. The code is captured by
  // value because the checker is kept in the case table after this call has returned.
  auto hasCode = [](std::string code) {
    return [code](const AccountDeletionInventory& inv) {
      const auto& codes = DeletionListOrEmpty(inv.Unchecked);
      EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
    };
  };
  // The cases lean on seeded ids: w-twin takes pub-member, which is already the public id of
  // w-member. Two threads point to p-gone, yet its code may be listed once only, which the check
  // for equal neighbours in the loop below verifies.
  const std::vector<Case> cases = {
      {"two workspaces share a public id",
       {"INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id, created_at) VALUES "
        "('w-twin', 'pub-member', 3, now())"},
       nullptr,
       "account deletion identity conflict: ambiguous central workspace mapping"},
      {"a thread in a project that cannot be read",
       {"INSERT INTO threads (thread_id, project_id, user_id, created_at, updated_at) VALUES "
        "('t-lost', 'p-gone', 2, now(), now()), ('t-lost2', 'p-gone', 1, now(), now())"},
       hasCode("project.p-gone.thread_parent_unavailable"),
       ""},
      {"a member workspace without an owner",
       {"INSERT INTO workspaces (workspace_id, owner_id, created_at) VALUES ('w-zero', 0, now())",
        "INSERT INTO workspace_members (workspace_id, user_id, role, created_at, updated_at) "
        "VALUES ('w-zero', 2, 'member', now(), now())"},
       hasCode("workspace.w-zero.owner_or_generation_unavailable"),
       ""},
      {"a member of an owned workspace without a creation time",
       {"UPDATE workspace_members SET created_at = '0001-01-01T00:00:00Z' WHERE user_id = 4"},
       [](const AccountDeletionInventory& inv) {
         // Relevant in w-own (owned); in w-member user 4 is neither the identity nor the owner.
         EXPECT_EQ(DeletionListOrEmpty(inv.Unchecked),
                   std::vector<std::string>{"workspace.w-own.membership_generation_unavailable"});
       },
       ""},
      {"a project of a workspace no inventory holds",
       {"INSERT INTO projects (project_id, user_id, ostrande_workspace_id, created_at) VALUES "
        "('p-nowhere', 1, 'pub-nowhere', now())"},
       hasCode("project.p-nowhere.workspace_relationship_unavailable"),
       ""},
      {"a code met twice is listed once",
       {"INSERT INTO resource_versions_v2 (resource_id, version_id, project_id) VALUES "
        "('r-x', 'v1', 'p-closed'), ('r-x', 'v2', 'p-closed')"},
       [](const AccountDeletionInventory& inv) {
         // Both inserted rows call for the same code, and comparing the exact list shows that it
         // is kept once and that no other code joins it.
         EXPECT_EQ(
             DeletionListOrEmpty(inv.Unchecked),
             std::vector<std::string>{"database.resource_versions_v2.generation_unavailable"});
         // An earlier code means no app is inventoried.
         EXPECT_FALSE(DeletionListOrEmpty(inv.Rows).contains("workflow_apps"));
       },
       ""},
      {"a table that is missing",
       {"DROP TABLE agent_platform_runs"},
       hasCode("database.agent_platform_runs.table_unavailable"),
       ""},
      {"a member workspace's project of another person stays out",
       {"INSERT INTO projects (project_id, user_id, workspace_id, ostrande_workspace_id, "
        "created_at) "
        "VALUES ('p-member-other', 3, 'w-member', 'pub-member', now())"},
       [](const AccountDeletionInventory& inv) {
         // at() does not accept an absent key, so a walk that lost its projects cannot pass by
         // giving the loop nothing to look at.
         for (const AccountDeletionRow& row : DeletionListOrEmpty(inv.Rows).at("projects")) {
           EXPECT_NE(DeletionRowText(row, "project_id"), "p-member-other");
         }
         // Leaving the project out is a normal result and must not be reported as something that
         // could not be established.
         EXPECT_EQ(DeletionListOrEmpty(inv.Unchecked), std::vector<std::string>{});
       },
       ""},
  };
  SeedIdentity();
  // Returned on each path of the transaction body to force the rollback, and recognised afterwards
  // to tell that planned ending from a real failure.
  const Error rollback = Errorf("rolled back");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes the database inside a transaction that is rolled back after the walk.
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      // PostgreSQL rolls back DROP TABLE along with the row changes, so the case that drops
      // agent_platform_runs leaves the table in place for the next case.
      for (const std::string& sql : c.sql) {
        Result<int64_t> r = tx.Exec(ctx_, sql);
        ZELNOR_EXPECT_OK(r) << sql << ": " << r.error().Text();
      }
      // The walk has to run on tx, because another session would not see the uncommitted changes
      // of the case.
      Result<AccountDeletionInventory> inv =
          InventoryAccountDeletionInTx(guarded_.WithTx(tx), ctx_, Identity());
      if (!c.error.empty()) {
        EXPECT_FALSE(inv.has_value());
        if (!inv) {
          EXPECT_TRUE(inv.error().Is(ErrAccountDeletionIdentityConflict));
          EXPECT_EQ(inv.error().Text(), c.error);
        }
        return rollback;
      }
      ZELNOR_EXPECT_OK(inv);
      // The expectation above records a failure but does not stop, so this return keeps the checks
      // from reading an absent inventory.
      if (!inv) return rollback;
      c.check(*inv);
      const auto& codes = DeletionListOrEmpty(inv->Unchecked);
      EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
      // Equal neighbours are the only possible repeats in a sorted list, so this check depends on
      // the one before it.
      EXPECT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end());
      return rollback;
    });
    EXPECT_TRUE(!st.ok() && st.error().Is(rollback));
  }
}

// Spaces alone count as blank, just like the empty string. Calling the InTx form means there is no
// BEGIN to count, so zero statements shows that the refusal comes before the first query.
TEST_F(InventoryWalkTest, BlankIdentityRefusedWithoutAStatement) {
  for (const char* blank : {"", "  "}) {
    statements_.Clear();
    Result<AccountDeletionInventory> inv =
        InventoryAccountDeletionInTx(guarded_, ctx_, AccountDeletionIdentity{.GlobalUID = blank});
    ASSERT_FALSE(inv.has_value());
    EXPECT_TRUE(inv.error().Is(ErrAccountDeletionIdentityConflict));
    EXPECT_EQ(statements_.Sent(), 0u) << "'" << blank << "'";
  }
}

// Every statement of the walk failed in turn, then its backend ended there: an error and nothing
// written each time, and the rerun gives the same bytes.
TEST_F(InventoryWalkTest, InterruptedAtEveryStatement) {
  SeedIdentity();
  const std::string want = json::Marshal(Inventory(guarded_)).value_or("");
  const testsupport::TableSnapshot before = Snapshot();
  const Error injected = Errorf("injected");
  int count = 0;
  // Each round fails statement k. The first k that lets the walk succeed is one past its last
  // statement, so a walk of 30 statements succeeds at k = 31 and count becomes 30. If no round
  // below 200 succeeds, count stays 0 and the assertion after the loop fails.
  for (int k = 1; k < 200; ++k) {
    statements_.Clear();
    statements_.FailAt(static_cast<size_t>(k), injected);
    Result<AccountDeletionInventory> inv = InventoryAccountDeletion(guarded_, ctx_, Identity());
    // Disarmed right after the walk, so that the fault cannot hit a later statement of this test.
    statements_.FailAt(0, Error());
    if (inv.has_value()) {
      count = k - 1;
      EXPECT_EQ(json::Marshal(*inv).value_or(""), want);
      break;
    }
    // The workspace mapping reports its own failures as unavailable.
    EXPECT_TRUE(inv.error().Is(injected) ||
                inv.error().Is(workspaceownership::ErrMappingUnavailable))
        << k << ": " << inv.error().Text();
    ASSERT_EQ(Snapshot(), before) << "statement " << k;
  }
  ASSERT_GT(count, 20);
  // The second pass reuses the count of the first and ends the server side of the session at each
  // of those statements. The killer is given the application name to find the session, so each k
  // uses a name of its own.
  for (int k = 1; k <= count; ++k) {
    const std::string app = "z8-walk-" + std::to_string(k);
    testsupport::ExpectStepFailsWhenKilledAt(
        ctx_, db_, database_->dsn(), clock_, app, k, [&](const Database& victim) -> Status {
          // The helper takes a step that returns a Status, so the inventory is dropped here and
          // only its error is passed on.
          Result<AccountDeletionInventory> inv = InventoryAccountDeletion(victim, ctx_, Identity());
          return inv.has_value() ? Ok() : Status(Fail(inv.error()));
        });
    ASSERT_EQ(Snapshot(), before) << "backend ended at statement " << k;
  }
  EXPECT_EQ(json::Marshal(Inventory(guarded_)).value_or(""), want);
}

TEST_F(InventoryWalkTest, ADoneContextSendsNothing) {
  SeedIdentity();
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A deadline one millisecond in the past has expired already, so the test does not need to wait.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const auto& [c, want] :
       {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
    statements_.Clear();
    const Error err = ErrorOf(InventoryAccountDeletion(guarded_, c, Identity()));
    ASSERT_FALSE(err.IsNil());
    EXPECT_TRUE(err.Is(want)) << err.Text();
    // Not even BEGIN may go out, so the context has to be checked before the transaction is
    // opened.
    EXPECT_TRUE(statements_.Statements().empty());
  }
}

}  // namespace
}  // namespace zelnor::database
