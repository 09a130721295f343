/*
 * Tests the soft deletion step of account deletion: its validation rules, the applied key, the
 * reading of flags, the rule that closes projects, the fences, the locks and the access to single
 * rows. SoftDeleteInventory builds one valid inventory, and each test that needs one takes a fresh
 * copy and bends it, so no change carries over to the next. The validation tests touch no
 * database. The Postgres tests share one session through two handles, one of them with the
 * deletion guards enabled. Where statements are counted, the recorder is cleared just before the
 * call being measured, so that set-up statements do not count.
 */
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces.h"
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs_internal.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {
namespace {

// 1700000000 is 2023-11-14T22:13:20Z, the text that the Locator test expects to read back after
// writing this value.
const Time kCreated = Time::FromUnix(1700000000, 0);

// User 1 is the departing user: it owns w-own and is a plain member of w-foreign, which user 7
// owns. Together the two workspaces cover both sides of the rules, one that goes with the account
// and one that stays open without it.
AccountDeletionInventory SoftDeleteInventory() {
  AccountDeletionInventory inv;
  inv.ProfileVersion = std::string(kAccountDeletionProfileVersion);
  inv.Identity.GlobalUID = "g1";
  inv.Users = {{1, "g1", "e1", kCreated}};
  // An owned workspace carries both ids, so the fence tests expect two workspace keys for it,
  // w-own and pub-own.
  AccountDeletionWorkspace owned{.WorkspaceID = "w-own",
                                 .OstrandeWorkspaceID = "pub-own",
                                 .OwnerID = 1,
                                 .CreatedAt = kCreated,
                                 .Owned = true};
  owned.Members = std::vector<WorkspaceMemberPO>{{"w-own", 1, "owner", kCreated, kCreated}};
  AccountDeletionWorkspace foreign{
      .WorkspaceID = "w-foreign", .OstrandeWorkspaceID = "", .OwnerID = 7, .CreatedAt = kCreated};
  // User 5 has a zero creation time on purpose. It is neither departing nor the owner of
  // w-foreign, so validation must let it pass, while the same gap on user 7 is refused.
  foreign.Members = std::vector<WorkspaceMemberPO>{{"w-foreign", 1, "member", kCreated, kCreated},
                                                   {"w-foreign", 5, "member", Time(), kCreated},
                                                   {"w-foreign", 7, "owner", kCreated, kCreated}};
  // The order matters to RulesInOrder, whose changes address workspaces by position: index 0 is
  // w-foreign and index 1 is w-own. Swapping them would aim those changes at the wrong workspace.
  inv.Workspaces = {foreign, owned};
  return inv;
}

// Each case makes one change to the valid inventory or to the operation id and names the error
// that must come out. The untouched inventory is itself a case, which shows that a refusal comes
// from the change and not from the base data.
TEST(SoftDeleteValidationTest, RulesInOrder) {
  using Change = std::function<void(AccountDeletionInventory&, std::string&)>;
  // A case with a nil want and an empty text expects success. With want set, the error must match
  // that sentinel; with text set, the message must be equal to it.
  struct Case {
    std::string name;
    Change change;
    Error want;        // sentinel, or nil for the text below
    std::string text;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, Error(), ""},
      {"a handoff of a workspace no thread needs",
       [](auto& inv, auto&) {
         // The inventory has no thread rows, so no thread can call for a handoff of wh, and the
         // handoff alone makes the scope wrong.
         inv.ThreadHandoffs = {
             AccountDeletionThreadHandoff{"wh", "", kCreated, {8, "g8", "e8", kCreated}}};
       },
       ErrAccountDeletionScopeChanged, ""},
      {"blank operation", [](auto&, auto& op) { op = " \t"; }, ErrAccountDeletionIdentityConflict,
       ""},
      {"closure profile",
       [](auto& inv, auto&) { inv.ProfileVersion = "zelnor-account-close-retain-artifacts-v1"; },
       ErrAccountDeletionIdentityConflict, ""},
      {"no users and the absent binding",
       [](auto& inv, auto&) {
         // With the users gone and this code in Unchecked, the expected error is the identity
         // conflict, not the "inventory incomplete" text of the next case.
         inv.Users.clear();
         inv.Unchecked = {"identity.local_binding_absent"};
       },
       ErrAccountDeletionIdentityConflict, ""},
      {"unchecked codes",
       [](auto& inv, auto&) {
         // Two codes are given and the expected message names just the first, a.b.
         inv.Unchecked = {"a.b", "c.d"};
       },
       Error(), "soft deletion inventory incomplete: a.b"},
      {"user id 0", [](auto& inv, auto&) { inv.Users[0].ID = 0; },
       ErrAccountDeletionIdentityConflict, ""},
      {"user without global uid", [](auto& inv, auto&) { inv.Users[0].GlobalUID = ""; },
       ErrAccountDeletionIdentityConflict, ""},
      {"user without creation time", [](auto& inv, auto&) { inv.Users[0].CreatedAt = Time(); },
       ErrAccountDeletionIdentityConflict, ""},
      {"workspace without id", [](auto& inv, auto&) { (*inv.Workspaces)[0].WorkspaceID = ""; },
       ErrAccountDeletionScopeChanged, ""},
      {"workspace without owner", [](auto& inv, auto&) { (*inv.Workspaces)[0].OwnerID = 0; },
       ErrAccountDeletionScopeChanged, ""},
      {"workspace without time", [](auto& inv, auto&) { (*inv.Workspaces)[0].CreatedAt = Time(); },
       ErrAccountDeletionScopeChanged, ""},
      {"owned and closed",
       [](auto& inv, auto&) { (*inv.Workspaces)[1].ClosedByOperation = "op-x"; },
       ErrAccountDeletionScopeChanged, ""},
      {"relevant member without time",
       [](auto& inv, auto&) { (*(*inv.Workspaces)[0].Members)[2].CreatedAt = Time(); },
       ErrAccountDeletionScopeChanged, ""},
      {"irrelevant member without time (user 5)", [](auto&, auto&) {}, Error(), ""},
      {"member without time in an owned workspace",
       [](auto& inv, auto&) {
         (*inv.Workspaces)[1].Members->push_back({"w-own", 9, "member", Time(), kCreated});
       },
       ErrAccountDeletionScopeChanged, ""},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since the change edits the inventory in place.
    AccountDeletionInventory inv = SoftDeleteInventory();
    std::string op = "op-1";
    c.change(inv, op);
    Status st = validateAccountDeletionSoftDelete(op, inv);
    // Both expectations empty means the case must be accepted, and there is no error left to
    // inspect.
    if (c.want.IsNil() && c.text.empty()) {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << (st.ok() ? "" : st.error().Text());
      continue;
    }
    // The assertion ends the whole test here, because the checks below read st.error(), which
    // needs a failed status.
    ASSERT_FALSE(st.ok()) << c.name;
    if (!c.want.IsNil()) {
      // Is() looks for the sentinel instead of comparing the message, so an error that wraps it
      // with more text still passes.
      EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Text();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().Text(), c.text) << c.name;
    }
  }
}

// The key ties the marker of an applied deletion to one operation and one version of the scope: it
// is the SHA-256 of a label, the operation id and the scope version.
TEST(SoftDeleteValidationTest, AppliedKey) {
  const AccountDeletionInventory inv = SoftDeleteInventory();
  Result<std::string> key = accountDeletionAppliedKey(" op ", inv);
  Result<std::string> version = ScopeVersion(inv);
  // Both results are dereferenced below, so the test stops here if either is missing.
  ASSERT_TRUE(key.has_value() && version.has_value());
  // The separator is the character '\0', which appends one real NUL byte; a "\0" string literal
  // would append nothing. The separators keep the parts apart, so text cannot slide from one part
  // into the next and give the same input.
  EXPECT_EQ(*key, Sha256Hex(std::string("soft-delete-applied") + '\0' + " op " + '\0' + *version));
  EXPECT_NE(*key, accountDeletionAppliedKey("op", inv).value_or(""));  // not trimmed
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(key->size(), 64u);
}

// Numbers count as true when they are not zero, so 0.5 is true and 0.0 is false. Among the texts
// tried, the exact forms "true" and "1" are true; "TRUE" and "yes" are not, and null is false.
TEST(SoftDeleteValidationTest, Flags) {
  struct Case {
    json::Value v;
    bool want;
  };
  const Case cases[] = {{json::Value::Int(1), true},
                        {json::Value::Int(0), false},
                        {json::Value::NumberLiteral("0.5"), true},
                        {json::Value::NumberLiteral("0.0"), false},
                        {json::Value::Bool(true), true},
                        {json::Value::Bool(false), false},
                        {json::Value::String("true"), true},
                        {json::Value::String("1"), true},
                        {json::Value::String("false"), false},
                        {json::Value::String("yes"), false},
                        {json::Value::String("TRUE"), false},
                        {json::Value::Null(), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(softDeleteBool(c.v), c.want) << json::Marshal(c.v).value_or("?");
  }
}

// A project closes when its workspace is owned by a departing user, or when it belongs to a
// departing user and has no workspace or a closed one. A project in an open workspace stays, even
// if user 1 owns it.
TEST(SoftDeleteValidationTest, ClosingRule) {
  AccountDeletionInventory inv = SoftDeleteInventory();
  // Owned is left false and the owner is user 7, so this workspace differs from w-foreign by
  // having been closed through another operation.
  AccountDeletionWorkspace closed{.WorkspaceID = "w-closed",
                                  .OstrandeWorkspaceID = "pub-closed",
                                  .OwnerID = 7,
                                  .CreatedAt = kCreated,
                                  .ClosedByOperation = "op-old"};
  inv.Workspaces->push_back(closed);
  // Builds a project row with the three fields that the cases vary. The locator_only field is
  // added just when it is asked for, so the other rows lack it instead of holding false.
  auto project = [](std::string legacy, std::string pub, int64_t owner, bool locator = false) {
    AccountDeletionRow r = {{"workspace_id", json::Value::String(legacy)},
                            {"ostrande_workspace_id", json::Value::String(pub)},
                            {"user_id", json::Value::Int(owner)}};
    if (locator) r["locator_only"] = json::Value::Bool(true);
    return r;
  };
  struct Case {
    std::string name;
    AccountDeletionRow row;
    bool closes;
  };
  // The row "zz" with "pub-own" closes through its public id although its legacy id names no
  // workspace. In w-closed the project's own owner decides: user 1 closes, user 7 does not. A
  // locator_only row stays open even in w-own with owner 1, and an owner saved as the text "1" is
  // read as user 1.
  const std::vector<Case> cases = {
      {"no workspace, departing owner", project("", "", 1), true},
      {"no workspace, other owner", project("", "", 7), false},
      {"owned workspace by legacy id", project("w-own", "", 7), true},
      {"owned workspace by public id", project("zz", "pub-own", 7), true},
      {"closed workspace, departing owner", project("w-closed", "", 1), true},
      {"closed workspace by public id, other owner", project("", "pub-closed", 7), false},
      {"open workspace", project("w-foreign", "", 1), false},
      {"unknown workspace", project("w-none", "", 1), false},
      {"locator only in an owned workspace", project("w-own", "", 1, true), false},
      {"owner as text", AccountDeletionRow{{"user_id", json::Value::String("1")}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accountDeletionClosesProject(inv, c.row), c.closes) << c.name;
  }
}

// Gives each test a Postgres schema with the tables the step touches, and two handles over the
// same session.
class SoftDeletePostgresTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<UserPO, PersonalAPIKeyPO, WorkspacePO, WorkspaceMemberPO,
                                AccountDeletionFencePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // These tables are made by hand with few columns. Only projects has is_deleted and deleted_at,
    // which the Locator test updates.
    for (const char* sql :
         {"CREATE TABLE projects (project_id text PRIMARY KEY, user_id bigint, is_deleted "
          "boolean NOT NULL DEFAULT false, deleted_at timestamptz, created_at timestamptz)",
          "CREATE TABLE threads (thread_id text PRIMARY KEY, created_at timestamptz)",
          "CREATE TABLE shares (share_id text PRIMARY KEY, created_at timestamptz)",
          "CREATE TABLE templates (id bigint PRIMARY KEY, created_at timestamptz)",
          "CREATE TABLE workflow_apps (id bigint PRIMARY KEY, created_at timestamptz)"}) {
      Exec(sql);
    }
    // db keeps its guards off and guarded has them enabled. The fence test installs fences through
    // guarded and checks them through db.
    db = Database(db_, false);
    guarded = Database(db_, false);
    ZELNOR_ASSERT_OK(guarded.EnableAccountDeletionGuards(ctx_));
  }
  void Exec(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }
  const Context ctx_ = Context::Background();
  Database db;
  Database guarded;
};

// Goes through four states of the fence table: empty, some keys missing, all keys present but some
// held by op-2, and all held by op-1. Only the last one passes.
TEST_F(SoftDeletePostgresTest, FenceRequirement) {
  const AccountDeletionInventory inv = SoftDeleteInventory();
  Status none = requireAccountDeletionOperationFences(db, ctx_, "op-1", inv);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "permanent deletion fences have not been installed");

  const std::vector<int64_t> users{1};
  // Both ids of w-own need a fence. The foreign workspace is not listed, and the final check
  // passes without it.
  const std::vector<std::string> globals{"g1"}, externals{"e1"}, workspaces{"w-own", "pub-own"};
  // The users alone are not enough: the owned workspace's two keys are missing.
  ZELNOR_ASSERT_OK(
      InstallAccountDeletionFences(guarded, ctx_, "op-1", users, globals, externals, {}));
  Status partial = requireAccountDeletionOperationFences(db, ctx_, "op-1", inv);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().Text(), "permanent deletion fences have not been installed");
  // Now no key is missing, but the two workspace keys belong to op-2, so the error changes from
  // "not installed" to an identity conflict.
  ZELNOR_ASSERT_OK(InstallAccountDeletionFences(guarded, ctx_, "op-2", {}, {}, {}, workspaces));
  Status other = requireAccountDeletionOperationFences(db, ctx_, "op-1", inv);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(ErrAccountDeletionIdentityConflict));
  EXPECT_EQ(other.error().Text(),
            "account deletion identity conflict: fence belongs to another operation");
  // Hands all fences to op-1 directly in SQL, which leaves ownership as the only thing that
  // differs from the previous check.
  Exec("UPDATE account_deletion_fences SET operation_id = 'op-1'");
  statements_.Clear();
  ZELNOR_EXPECT_OK(requireAccountDeletionOperationFences(db, ctx_, "op-1", inv));
  // One statement reads all the keys together, however many the inventory needs.
  EXPECT_EQ(statements_.Sent(), 1u);
}

// Checks that the locks are taken in one fixed order, advisory locks and row locks alike. Two
// transactions that lock the same things in different orders can deadlock, so the order itself is
// part of the contract.
TEST_F(SoftDeletePostgresTest, LockOrder) {
  AccountDeletionInventory inv = SoftDeleteInventory();
  // Brings in a recipient, user 8, and the workspace ids wh and pubh, whose keys must be locked as
  // well.
  inv.ThreadHandoffs = {
      AccountDeletionThreadHandoff{"wh", "pubh", kCreated, {8, "g8", "e8", kCreated}}};
  // The expected table list names projects once, so all 1001 rows have to be locked by a single
  // statement.
  for (int i = 0; i < 1001; ++i) {
    (*inv.Rows)["projects"].push_back(
        {{"project_id", json::Value::String("p" + std::to_string(i))}});
  }
  (*inv.Rows)["threads"] = {{{"thread_id", json::Value::String("t2")}},
                            {{"thread_id", json::Value::String("t1")}}};
  (*inv.Rows)["templates"] = {{{"id", json::Value::Int(10)}}, {{"id", json::Value::Int(9)}}};
  (*inv.Rows)["personal_api_keys"] = {{{"key_id", json::Value::String("k1")}}};
  (*inv.Rows)["shares"] = {{{"share_id", json::Value::String("s1")}}};
  (*inv.Rows)["workflow_apps"] = {{{"id", json::Value::Int(3)}}};

  // The expected keys cover the departing user 1, the owner 7, known by id alone, the recipient 8
  // and the workspace ids. The public id of w-foreign is empty and gives no key.
  std::vector<std::string> keys;
  for (const auto& k :
       {DeletionFenceKeys(1, "g1", "e1", ""), DeletionFenceKeys(7, "", "", ""),
        DeletionFenceKeys(8, "g8", "e8", "wh"),
        std::vector<std::string>{
            DeletionFenceKey("workspace", "w-own"), DeletionFenceKey("workspace", "pub-own"),
            DeletionFenceKey("workspace", "w-foreign"), DeletionFenceKey("workspace", "pubh")}}) {
    keys.insert(keys.end(), k.begin(), k.end());
  }
  // The lock ids are compared in the order this call returns, so its result sets the expected
  // sequence.
  keys = UniqueDeletionKeys(keys);

  statements_.Clear();
  // The advisory locks and the FOR UPDATE row locks last until the transaction ends, so they need
  // one around them.
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    return LockAccountDeletionSoftDelete(db.WithTx(tx), ctx_, inv);
  });
  ZELNOR_ASSERT_OK(st);
  const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  std::vector<std::string> tables;
  std::vector<int64_t> lockIDs;
  // Splits the recorded statements into two lists, the ids of the advisory locks and the tables of
  // the row locks, each in the order sent.
  for (const auto& s : sent) {
    if (s.sql == "BEGIN" || s.sql == "COMMIT") continue;
    if (s.sql.starts_with("SELECT pg_advisory_xact_lock(")) {
      ASSERT_EQ(s.args.size(), 1u);
      lockIDs.push_back(s.args[0].int_value());
      continue;
    }
    EXPECT_NE(s.sql.find("FOR UPDATE"), std::string::npos) << s.sql;
    const size_t from = s.sql.find("FROM ");
    ASSERT_NE(from, std::string::npos) << s.sql;
    // Takes the word after "FROM ", which is five characters long: "FROM users WHERE" gives
    // "users". Without a later space, the count is huge and substr stops at the end of the text.
    tables.push_back(s.sql.substr(from + 5, s.sql.find(' ', from + 5) - from - 5));
  }
  std::vector<int64_t> wantIDs;
  for (const std::string& k : keys) wantIDs.push_back(DeletionFenceLockID(k));
  EXPECT_EQ(lockIDs, wantIDs);
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "users", "workspaces", "workspace_members", "workspace_members", "projects",
                        "threads", "personal_api_keys", "shares", "templates", "workflow_apps"}))
      << "statements: " << sent.size();
}

// The reads of many workspaces, their owners and their fences send each list whole, once.
TEST_F(SoftDeletePostgresTest, WorkspaceReadsSendEachListOnce) {
  Exec(
      "INSERT INTO users (id, external_id, global_uid, created_at, updated_at) VALUES "
      "(7, 'e7', 'g7', now(), now())");
  // generate_series makes w1 to w1200, all owned by user 7, which matches the list built in memory
  // below.
  Exec(
      "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id, created_at) "
      "SELECT 'w' || g, 'pub' || g, 7, now() FROM generate_series(1, 1200) g");
  // Only w3 gets a fence, so a single entry is expected in the result for 1200 workspaces.
  Exec(
      "INSERT INTO account_deletion_fences (key, operation_id, workspace_id, created_at) VALUES "
      "('" +
      DeletionFenceKey("workspace", "w3") + "', 'op-3', 'w3', now())");
  std::vector<std::string> ids;
  std::vector<AccountDeletionWorkspace> workspaces;
  for (int i = 1; i <= 1200; ++i) {
    ids.push_back("w" + std::to_string(i));
    workspaces.push_back({.WorkspaceID = ids.back(),
                          .OstrandeWorkspaceID = "pub" + std::to_string(i),
                          .OwnerID = 7});
  }
  ids.push_back("w1");  // a repeat

  statements_.Clear();
  Result<AccountDeletionThreadHandoffsRead> read =
      readAccountDeletionThreadHandoffs(guarded, ctx_, ids, true);
  ZELNOR_ASSERT_OK(read);
  EXPECT_EQ(statements_.Sent(), 3u);  // the workspaces, their owners, the fences

  statements_.Clear();
  Result<std::map<std::string, std::string>> closing =
      accountDeletionClosedWorkspaceOperations(guarded, ctx_, workspaces);
  ZELNOR_ASSERT_OK(closing);
  // Workspaces without a fence are absent from the map; they do not appear with an empty
  // operation.
  EXPECT_EQ(*closing, (std::map<std::string, std::string>{{"w3", "op-3"}}));
  EXPECT_EQ(statements_.Sent(), 1u);
}

// A saved row names its live row by key and created_at together. The test covers a match, a row
// replaced under the same key, and saved rows that cannot name anything.
TEST_F(SoftDeletePostgresTest, Locator) {
  // p1 has half a second in its time, so the match must keep fractions; p2 has a whole second.
  Exec(
      "INSERT INTO projects (project_id, user_id, created_at) VALUES "
      "('p1', 1, '2023-11-14T22:13:20.5Z'), ('p2', 1, '2023-11-14T22:13:20Z')");
  const std::vector<std::string> keys{"project_id"};
  const AccountDeletionRow p1 = {{"project_id", json::Value::String("p1")},
                                 {"created_at", json::Value::String("2023-11-14T22:13:20.5Z")}};
  Result<AccountDeletionRow> live = softDeleteRead(db_, ctx_, "projects", keys, p1);
  ZELNOR_ASSERT_OK(live);
  EXPECT_EQ(DeletionRowText(*live, "user_id"), "1");
  EXPECT_EQ(DeletionRowText(*live, "is_deleted"), "false");

  // Updated twice: a row that already holds the values still counts.
  for (int i = 0; i < 2; ++i) {
    // COALESCE keeps the first deleted_at, so a repeated update leaves the time of the first one.
    Status up = softDeleteUpdate(
        db_, ctx_, "projects", keys, p1,
        orm::ColumnMap{{"is_deleted", true},
                       {"deleted_at", orm::Expr("COALESCE(deleted_at, ?)", kCreated)}});
    ZELNOR_ASSERT_OK(up);
  }
  live = softDeleteRead(db_, ctx_, "projects", keys, p1);
  ZELNOR_ASSERT_OK(live);
  EXPECT_EQ(DeletionRowText(*live, "is_deleted"), "true");
  EXPECT_EQ(DeletionRowText(*live, "deleted_at"), "2023-11-14T22:13:20Z");

  // Another incarnation under the same key.
  const AccountDeletionRow old = {{"project_id", json::Value::String("p2")},
                                  {"created_at", json::Value::String("2020-01-01T00:00:00Z")}};
  // p2 exists, but it was created in 2023 and the saved row says 2020. The key alone would find
  // it, and the wrong row would be read or changed.
  Result<AccountDeletionRow> gone = softDeleteRead(db_, ctx_, "projects", keys, old);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrAccountDeletionScopeChanged));
  EXPECT_EQ(gone.error().Text(), "account deletion scope changed: projects incarnation changed");
  // The update reports the plain scope error, while the read also names the table.
  Status notUpdated = softDeleteUpdate(db_, ctx_, "projects", keys, old, {{"is_deleted", true}});
  ASSERT_FALSE(notUpdated.ok());
  EXPECT_EQ(notUpdated.error().Text(), "account deletion scope changed");

  // Rows no locator can name: refused before any statement.
  const std::vector<AccountDeletionRow> unnamed = {
      {{"project_id", json::Value::String("p1")}},
      {{"project_id", json::Value::String("p1")}, {"created_at", json::Value::String("yesterday")}},
      {{"project_id", json::Value::String("p1")},
       {"created_at", json::Value::String("0001-01-01T00:00:00Z")}},
      {{"project_id", json::Value::String("")},
       {"created_at", json::Value::String("2023-11-14T22:13:20Z")}},
      {{"project_id", json::Value::Null()},
       {"created_at", json::Value::String("2023-11-14T22:13:20Z")}},
      {{"created_at", json::Value::String("2023-11-14T22:13:20Z")}},
  };
  // In turn the rows have no time, an unreadable time, the zero time, an empty key, a null key and
  // no key.
  for (const AccountDeletionRow& row : unnamed) {
    statements_.Clear();
    Result<AccountDeletionRow> r = softDeleteRead(db_, ctx_, "projects", keys, row);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "account deletion scope changed");
    Status u = softDeleteUpdate(db_, ctx_, "projects", keys, row, {{"is_deleted", true}});
    ASSERT_FALSE(u.ok());
    EXPECT_TRUE(u.error().Is(ErrAccountDeletionScopeChanged));
    // The recorder was cleared before the read, so this zero covers the read and the update
    // together.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

class SoftDeleteSqliteTest : public testsupport::SqliteSessionTest {};

// The inventory has workspaces and a project row that Postgres would lock; on SQLite the call must
// succeed without sending anything.
TEST_F(SoftDeleteSqliteTest, TakesNoLock) {
  AccountDeletionInventory inv = SoftDeleteInventory();
  (*inv.Rows)["projects"] = {{{"project_id", json::Value::String("p1")}}};
  statements_.Clear();
  Status st = LockAccountDeletionSoftDelete(Database(db_, false), Context::Background(), inv);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(statements_.Sent(), 0u);
}

}  // namespace
}  // namespace zelnor::database
