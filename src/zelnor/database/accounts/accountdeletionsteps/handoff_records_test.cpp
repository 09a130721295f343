/*
 * Exercises the handoff records in two layers: pure tests over the id check, the state comparison
 * and the placement helpers, and tests against a PostgreSQL table. The database tests run the same
 * handoffs through the one-off insert and through a log made for the occasion, because both must
 * reach the same decision. A replay shows as an ok status with an unchanged row count, a refusal
 * as a scope error. The fixture binds the handle but creates no table, so a test creates its own,
 * and it clears the recorded statements right before the calls whose traffic it counts.
 */
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_testing.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(HandoffRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<AccountDeletionHandoffPO>();
}

// Both limits are inclusive: 255 and 512 bytes pass together, and one byte more in either id
// fails. Blankness is judged on the trimmed text but length on the raw one, so " op " passes while
// 254 letters and two spaces, 256 bytes in all, fail although the trimmed text would fit.
TEST(HandoffRecordsTest, CommandIDs) {
  const std::string op255(255, 'o'), op256(256, 'o'), cmd512(512, 'c'), cmd513(513, 'c');
  struct Case {
    std::string operation, command;
    bool ok;
  };
  const Case cases[] = {{op255, cmd512, true},
                        {op256, "cmd", false},
                        {"op", cmd513, false},
                        {"", "cmd", false},
                        {"   ", "cmd", false},
                        {"op", "", false},
                        {"op", " \t ", false},
                        {" op ", " cmd ", true},
                        // the untrimmed length counts
                        {std::string(254, 'o') + "  ", "cmd", false}};
  for (const Case& c : cases) {
    Status st = validateAccountDeletionHandoffCommand(c.operation, c.command);
    EXPECT_EQ(st.ok(), c.ok) << c.operation.size() << "/" << c.command.size();
    if (!st.ok()) {
      EXPECT_EQ(st.error().Text(),
                "account deletion handoff requires operation and source command");
      // A malformed id must stay distinguishable from a changed scope, so the two errors may not
      // match each other.
      EXPECT_FALSE(st.error().Is(ErrAccountDeletionScopeChanged));
    }
  }
}

TEST(HandoffRecordsTest, SameState) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Equal texts are not enough: the last pair is two empty strings, which hold no JSON value and
  // so are not the same state. The pair with trailing text passes because the comparison stops
  // after the first value.
  const Case cases[] = {{R"({"a":1,"b":2})", R"( { "b": 2, "a": 1 } )", true},
                        {R"({"user_id": 1})", R"({"user_id": 1.0})", false},
                        {R"({"user_id": 1})", R"({"user_id": 2})", false},
                        {R"({"a":[1,{"x":null}]})", R"({"a":[1,{"x":null}]} trailing text)", true},
                        {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
                        {R"({"a":1})", R"({"a":1,"b":1})", false},
                        {R"({"a":"1"})", R"({"a":1})", false},
                        {R"({"exists":false})", R"({"exists":false})", true},
                        {R"({"a":1})", "not json", false},
                        {"", "", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(sameAccountDeletionHandoffState(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

// A column left out of the list is absent from the row, not null. The placement helpers tell a
// project row from a thread row by whether thread_id is there, so that difference matters.
AccountDeletionRow Row(std::initializer_list<std::pair<const std::string, json::Value>> kv) {
  return AccountDeletionRow(kv);
}

// Two workspaces are inventoried and a third, "wh", is known through a thread handoff alone. The
// project rows cover the ways to reach either kind, by legacy or public reference, and one row
// that reaches neither.
TEST(HandoffRecordsTest, Placement) {
  AccountDeletionInventory inv;
  AccountDeletionWorkspace w1{.WorkspaceID = "w1", .OstrandeWorkspaceID = "pub1"};
  // An inventoried workspace without a public id: a project in it must get "" as its canonical id.
  AccountDeletionWorkspace w2{.WorkspaceID = "w2", .OstrandeWorkspaceID = ""};
  inv.Workspaces = {w1, w2};
  inv.ThreadHandoffs = {
      AccountDeletionThreadHandoff{.WorkspaceID = "wh", .OstrandeWorkspaceID = "pubh"}};
  const AccountDeletionRow pLegacy =
      Row({{"project_id", json::Value::String("p1")}, {"workspace_id", json::Value::String("w1")}});
  // The legacy reference "zz" matches nothing, so the expected workspace "w1" can come only from
  // the public reference "pub1".
  const AccountDeletionRow pPublic = Row({{"project_id", json::Value::String("p2")},
                                          {"workspace_id", json::Value::String("zz")},
                                          {"ostrande_workspace_id", json::Value::String("pub1")}});
  const AccountDeletionRow pEmptyPublic =
      Row({{"project_id", json::Value::String("p3")}, {"workspace_id", json::Value::String("w2")}});
  // Besides its reference to the handoff's workspace, this row is marked locator_only and is the
  // parent of threadIn, which shows that such rows are still found as a thread's project.
  const AccountDeletionRow pHandoff = Row({{"project_id", json::Value::String("p4")},
                                           {"workspace_id", json::Value::String("wh")},
                                           {"locator_only", json::Value::Bool(true)}});
  const AccountDeletionRow pHandoffPublic =
      Row({{"project_id", json::Value::String("p5")},
           {"ostrande_workspace_id", json::Value::String("pubh")}});
  const AccountDeletionRow pNowhere =
      Row({{"project_id", json::Value::String("p6")}, {"workspace_id", json::Value::String("w9")}});
  (*inv.Rows)["projects"] = {pLegacy, pPublic, pEmptyPublic, pHandoff, pHandoffPublic, pNowhere};
  const AccountDeletionRow threadIn =
      Row({{"thread_id", json::Value::String("t1")}, {"project_id", json::Value::String("p4")}});
  // Its project is not among the inventory's projects, so the lookup has to fall back to the
  // thread row itself.
  const AccountDeletionRow threadOut = Row(
      {{"thread_id", json::Value::String("t2")}, {"project_id", json::Value::String("p-missing")}});

  EXPECT_EQ(accountDeletionHandoffProject(inv, pLegacy), pLegacy);
  EXPECT_EQ(accountDeletionHandoffProject(inv, threadIn), pHandoff);
  EXPECT_EQ(accountDeletionHandoffProject(inv, threadOut), threadOut);

  struct Case {
    const AccountDeletionRow* row;
    std::string workspace, canonical;
    // Holds nullopt where no thread handoff may be found, which covers the rows placed in an
    // inventoried workspace as well as the one placed nowhere.
    std::optional<std::string> handoff;
  };
  const Case cases[] = {
      {&pLegacy, "w1", "pub1", std::nullopt},  {&pPublic, "w1", "pub1", std::nullopt},
      {&pEmptyPublic, "w2", "", std::nullopt}, {&pHandoff, "wh", "pubh", "wh"},
      {&pHandoffPublic, "wh", "pubh", "wh"},   {&pNowhere, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string id = DeletionRowText(*c.row, "project_id");
    EXPECT_EQ(accountDeletionHandoffWorkspace(inv, *c.row), c.workspace) << id;
    EXPECT_EQ(accountDeletionFrozenProjectCanonicalID(inv, *c.row), c.canonical) << id;
    const AccountDeletionThreadHandoff* h = accountDeletionProjectHandoffScope(inv, *c.row);
    // The null pointer is turned into nullopt before the comparison, so a missing handoff fails
    // the expectation instead of being dereferenced.
    EXPECT_EQ(h == nullptr ? std::nullopt : std::optional<std::string>(h->WorkspaceID), c.handoff)
        << id;
  }
  // A thread row carries no workspace columns: outside the inventory's projects its workspace is
  // ''.
  EXPECT_EQ(accountDeletionHandoffWorkspace(inv, threadOut), "");
  EXPECT_EQ(accountDeletionHandoffWorkspace(inv, threadIn), "wh");
  // A legacy reference never matches a handoff's public id.
  const AccountDeletionRow legacyNamedLikePublic =
      Row({{"workspace_id", json::Value::String("pubh")}});
  EXPECT_EQ(accountDeletionProjectHandoffScope(inv, legacyNamedLikePublic), nullptr);
}

class HandoffRecordsPostgresTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // asked for here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
  }
  // The name in skip is an index to leave out; empty creates them all. The assertion inside ends
  // this helper but not the calling test, which goes on after a failure.
  void CreateTable(std::string_view skip = {}) {
    Status st = testsupport::CreateAccountDeletionHandoffTable(db_, ctx_, skip);
    ZELNOR_ASSERT_OK(st);
  }
  // A transfer that passes every rule, from user 1 to user 7, with states that agree with those
  // ids. The cases alter a copy of it, so a refusal can be put down to the fields they change.
  static AccountDeletionHandoffPO Transfer() {
    AccountDeletionHandoffPO h;
    h.OperationID = "op-1";
    h.SourceCommandID = "cmd-1";
    h.Action = "TRANSFER_MANAGEMENT";
    h.ResourceType = "PROJECT";
    h.ResourceID = "p1";
    // The fraction is 123456000 ns, exactly 123456 microseconds. The column keeps microseconds, so
    // this time is stored without loss and a later lookup by it finds the row.
    h.ResourceCreatedAt = Time::FromUnix(1700000000, 123456000);
    h.WorkspaceID = "w1";
    h.ProjectID = "p1";
    h.FromUserID = 1;
    h.ToUserID = 7;
    h.BeforeState = R"({"user_id":1})";
    h.AfterState = R"({"user_id":7})";
    h.CreatedAt = Time::FromUnix(1700000100, 0);
    return h;
  }
  // Starts from the transfer and clears recipient and project, since a removal hands nothing to
  // anyone. Its resource type differs from the transfer's, so the two have different keys and can
  // be stored side by side under "op-1".
  static AccountDeletionHandoffPO Removal() {
    AccountDeletionHandoffPO h = Transfer();
    h.Action = "REMOVE_MEMBERSHIP";
    h.ResourceType = "WORKSPACE_MEMBER";
    h.ResourceID = "1";
    h.ProjectID.reset();
    h.ToUserID.reset();
    h.BeforeState = R"({"created_at":"2024-01-01T00:00:00Z","exists":true,"role":"member",)"
                    R"("updated_at":"2024-01-01T00:00:00Z"})";
    h.AfterState = R"({"exists":false})";
    return h;
  }
  using Recorder = std::function<Status(const AccountDeletionHandoffPO&)>;
  // The insert on its own, and through a log of the operation made anew for each handoff.
  std::vector<std::pair<std::string, Recorder>> Recorders() {
    return {{"recordAccountDeletionHandoff",
             [this](const AccountDeletionHandoffPO& h) {
               return recordAccountDeletionHandoff(db, ctx_, h);
             }},
            {"AccountDeletionHandoffLog", [this](const AccountDeletionHandoffPO& h) {
               AccountDeletionHandoffLog log("op-1");
               return log.Record(db, ctx_, h);
             }}};
  }
  // Both recorders run within one test on the same database. Without a fresh table the second
  // would meet the rows of the first and see replays where inserts are expected.
  void RecreateTable() {
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE IF EXISTS account_deletion_handoffs"));
    CreateTable();
  }
  int64_t Rows() {
    Result<int64_t> n = db_.Table("account_deletion_handoffs").Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    // A failed count yields -1, which no expected row count equals, so the caller's comparison
    // fails too.
    return n.value_or(-1);
  }
  const Context ctx_ = Context::Background();
  Database db;
};

TEST_F(HandoffRecordsPostgresTest, SchemaCheck) {
  Status none = VerifyAccountDeletionHandoffSchema(nullptr, ctx_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "account deletion database unavailable");
  // The table has not been created yet, so here the column probe fails because there is no table
  // at all.
  Status missing = VerifyAccountDeletionHandoffSchema(&db, ctx_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "account deletion handoff schema unavailable");

  CreateTable();
  ZELNOR_EXPECT_OK(VerifyAccountDeletionHandoffSchema(&db, ctx_));
  // No index of the table covers after_state, so all four survive the drop and the error must come
  // from the column probe, not from the index check.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ALTER TABLE account_deletion_handoffs DROP COLUMN after_state"));
  Status column = VerifyAccountDeletionHandoffSchema(&db, ctx_);
  ASSERT_FALSE(column.ok());
  EXPECT_EQ(column.error().Text(), "account deletion handoff schema unavailable");
}

TEST_F(HandoffRecordsPostgresTest, SchemaCheckMissingIndex) {
  for (std::string_view index : kAccountDeletionHandoffIndexes) {
    // The table is dropped on every pass so that exactly one index is missing and the error can
    // name no other.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE IF EXISTS account_deletion_handoffs"));
    CreateTable(index);
    Status st = VerifyAccountDeletionHandoffSchema(&db, ctx_);
    ASSERT_FALSE(st.ok()) << index;
    EXPECT_EQ(st.error().Text(), "account deletion required index missing: " + std::string(index));
  }
}

TEST_F(HandoffRecordsPostgresTest, RecordAndReplay) {
  for (const auto& [name, record] : Recorders()) {
    SCOPED_TRACE(name);
    RecreateTable();
    ZELNOR_ASSERT_OK(record(Transfer()));
    ZELNOR_ASSERT_OK(record(Removal()));
    ASSERT_EQ(Rows(), 2);

    // No change below touches a part of the key (operation, resource type, workspace, resource,
    // resource time). Every case therefore meets the stored transfer and is decided by comparing
    // contents, never by inserting a new row.
    struct Case {
      std::string name;
      std::function<void(AccountDeletionHandoffPO&)> change;
      bool replay;
    };
    const std::vector<Case> cases = {
        {"identical", [](AccountDeletionHandoffPO&) {}, true},
        {"later command and time",
         [](AccountDeletionHandoffPO& h) {
           // Command id and creation time say who recorded the handoff and when, not what was
           // handed over, so a retry under a later command still counts as a replay.
           h.SourceCommandID = "cmd-2";
           h.CreatedAt = Time::FromUnix(1800000000, 0);
         },
         true},
        {"re-spaced and reordered",
         [](AccountDeletionHandoffPO& h) { h.BeforeState = R"( { "user_id" : 1 } )"; }, true},
        {"1 against 1.0", [](AccountDeletionHandoffPO& h) { h.AfterState = R"({"user_id":7.0})"; },
         false},
        {"another recipient",
         [](AccountDeletionHandoffPO& h) {
           // Recipient and after state change together, so the handoff stays consistent in itself
           // and is refused for differing from the stored row.
           h.ToUserID = 8;
           h.AfterState = R"({"user_id":8})";
         },
         false},
        {"another project", [](AccountDeletionHandoffPO& h) { h.ProjectID = "p2"; }, false},
        {"no project", [](AccountDeletionHandoffPO& h) { h.ProjectID.reset(); }, false},
        {"another giver", [](AccountDeletionHandoffPO& h) { h.FromUserID = 2; }, false},
    };
    for (const Case& c : cases) {
      AccountDeletionHandoffPO h = Transfer();
      c.change(h);
      Status st = record(h);
      EXPECT_EQ(st.ok(), c.replay) << c.name;
      if (!c.replay && !st.ok()) {
        EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged)) << c.name;
      }
    }
    // Neither the replays nor the refusals wrote anything: the table still holds the one transfer
    // and the one removal.
    EXPECT_EQ(Rows(), 2);
    // The stored row is the first one, unchanged.
    std::vector<AccountDeletionHandoffPO> stored;
    ZELNOR_ASSERT_OK(db_.Model<AccountDeletionHandoffPO>()
                         .Where("resource_type = 'PROJECT'")
                         .Find(ctx_, &stored));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].ToUserID, std::optional<int64_t>(7));
    // The replay under "cmd-2" succeeded, yet the stored row keeps the command that first wrote
    // it.
    EXPECT_EQ(stored[0].SourceCommandID, "cmd-1");

    // Two rows under one key are never a replay.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "INSERT INTO account_deletion_handoffs (operation_id, source_command_id, "
                 "action, resource_type, resource_id, resource_created_at, workspace_id, "
                 "project_id, from_user_id, to_user_id, before_state, after_state, created_at) "
                 "SELECT operation_id, source_command_id, action, resource_type, resource_id, "
                 "resource_created_at, workspace_id, project_id, from_user_id, to_user_id, "
                 "before_state, after_state, created_at FROM account_deletion_handoffs "
                 "WHERE resource_type = 'PROJECT'"));
    // Both stored rows equal this handoff, so comparing contents would accept it. Their number
    // alone makes it a refusal.
    Status twice = record(Transfer());
    ASSERT_FALSE(twice.ok());
    EXPECT_TRUE(twice.error().Is(ErrAccountDeletionScopeChanged));
  }
}

TEST_F(HandoffRecordsPostgresTest, RefusedBeforeAnyStatement) {
  for (const auto& [name, record] : Recorders()) {
    SCOPED_TRACE(name);
    RecreateTable();
    struct Case {
      std::string name;
      std::function<void(AccountDeletionHandoffPO&)> change;
      bool scopeChanged;  // else the command-id text
    };
    // The first four cases must give the command-id text through the log as well. The log belongs
    // to "op-1", so the id check has to come before the comparison of operations; otherwise "  "
    // or the long id would be reported as a changed scope.
    const std::vector<Case> cases = {
        {"blank operation", [](AccountDeletionHandoffPO& h) { h.OperationID = "  "; }, false},
        {"blank command", [](AccountDeletionHandoffPO& h) { h.SourceCommandID = ""; }, false},
        {"long operation",
         [](AccountDeletionHandoffPO& h) { h.OperationID = std::string(256, 'o'); }, false},
        {"long command",
         [](AccountDeletionHandoffPO& h) { h.SourceCommandID = std::string(513, 'c'); }, false},
        {"empty resource", [](AccountDeletionHandoffPO& h) { h.ResourceID = ""; }, true},
        {"zero resource time", [](AccountDeletionHandoffPO& h) { h.ResourceCreatedAt = Time(); },
         true},
        {"no giver", [](AccountDeletionHandoffPO& h) { h.FromUserID = 0; }, true},
        {"unknown action", [](AccountDeletionHandoffPO& h) { h.Action = "DELETE"; }, true},
        {"member type in a transfer",
         [](AccountDeletionHandoffPO& h) { h.ResourceType = "WORKSPACE_MEMBER"; }, true},
        {"transfer to oneself", [](AccountDeletionHandoffPO& h) { h.ToUserID = 1; }, true},
        {"transfer to nobody", [](AccountDeletionHandoffPO& h) { h.ToUserID.reset(); }, true},
        {"transfer to user 0", [](AccountDeletionHandoffPO& h) { h.ToUserID = 0; }, true},
        {"removal with a recipient",
         [](AccountDeletionHandoffPO& h) {
           // ToUserID is still 7 from the transfer, so this removal names a recipient, which its
           // action does not allow.
           h.Action = "REMOVE_MEMBERSHIP";
           h.ResourceType = "WORKSPACE_MEMBER";
         },
         true},
        {"removal without workspace",
         [](AccountDeletionHandoffPO& h) {
           h.Action = "REMOVE_MEMBERSHIP";
           h.ResourceType = "WORKSPACE_MEMBER";
           h.ToUserID.reset();
           // A removal needs its workspace, while a transfer may do without one, as the end of
           // this test shows.
           h.WorkspaceID = "";
         },
         true},
        {"removal of a project",
         [](AccountDeletionHandoffPO& h) {
           // The resource type stays PROJECT, which suits a transfer but not a removal.
           h.Action = "REMOVE_MEMBERSHIP";
           h.ToUserID.reset();
         },
         true},
    };
    for (const Case& c : cases) {
      AccountDeletionHandoffPO h = Transfer();
      c.change(h);
      // Forgets the statements of the setup and of the previous case, so the count below belongs
      // to this call alone.
      statements_.Clear();
      Status st = record(h);
      ASSERT_FALSE(st.ok()) << c.name;
      if (c.scopeChanged) {
        EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged)) << c.name;
      } else {
        EXPECT_EQ(st.error().Text(),
                  "account deletion handoff requires operation and source command");
      }
      // For the log this also means that its first read of the operation's rows waits until the
      // handoff has passed the rules.
      EXPECT_EQ(statements_.Sent(), 0u) << c.name;
    }
    // A transfer with an empty workspace is allowed.
    AccountDeletionHandoffPO unplaced = Transfer();
    // All earlier cases were refused, so the table is empty and this record is an insert, not a
    // replay.
    unplaced.WorkspaceID = "";
    ZELNOR_EXPECT_OK(record(unplaced));
  }
}

// A log reads the operation's rows once, with its first record, and then finds in them the rows it
// inserted itself; a creation time finer than the column's microseconds finds its stored row.
TEST_F(HandoffRecordsPostgresTest, LogReadsTheOperationOnce) {
  CreateTable();
  // Same resource, workspace and time as Transfer() but another operation and recipient 9. If the
  // log also read the rows of "op-2", the transfer to user 7 below would clash with this one
  // instead of being inserted.
  AccountDeletionHandoffPO other = Transfer();
  other.OperationID = "op-2";
  other.ToUserID = 9;
  ZELNOR_ASSERT_OK(recordAccountDeletionHandoff(db, ctx_, other));
  ZELNOR_ASSERT_OK(recordAccountDeletionHandoff(db, ctx_, Removal()));

  AccountDeletionHandoffLog log("op-1");
  statements_.Clear();
  AccountDeletionHandoffPO finer = Removal();
  // Adds 400 ns to a time of whole microseconds: 123456400 ns is still 123456 microseconds. The
  // log must reduce the time to the column's precision before building its key, or it would miss
  // the stored removal and insert a second one.
  finer.ResourceCreatedAt = Time::FromUnixNano(Removal().ResourceCreatedAt.UnixNano() + 400);
  ZELNOR_ASSERT_OK(log.Record(db, ctx_, finer));       // the stored removal: a replay
  ZELNOR_ASSERT_OK(log.Record(db, ctx_, Transfer()));  // not of op-1 yet: inserted
  ZELNOR_ASSERT_OK(log.Record(db, ctx_, Transfer()));  // the row just inserted: a replay
  AccountDeletionHandoffPO second = Transfer();
  second.ResourceID = "p2";
  ZELNOR_ASSERT_OK(log.Record(db, ctx_, second));
  std::vector<std::string> sent = statements_.Sql();
  // Four records cost three statements: one read and two inserts, the two replays being answered
  // from memory. The assertion also guards the indexing below.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].find("SELECT"), 0u) << sent[0];
  EXPECT_EQ(sent[1].find("INSERT"), 0u) << sent[1];
  EXPECT_EQ(sent[2].find("INSERT"), 0u) << sent[2];

  // The row it conflicts with was inserted by this log, so the refusal shows that remembered rows
  // are compared in full and not just found by key.
  AccountDeletionHandoffPO changed = Transfer();
  changed.ToUserID = 8;
  changed.AfterState = R"({"user_id":8})";
  Status st = log.Record(db, ctx_, changed);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged));
  // Another operation's handoff is refused unsent.
  statements_.Clear();
  // This very handoff is stored already, yet a log of "op-1" may not answer for "op-2", not even
  // with a replay.
  st = log.Record(db, ctx_, other);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged));
  EXPECT_EQ(statements_.Sent(), 0u);
  // The transfer of "op-2" and three rows of "op-1": the removal and the transfers of "p1" and
  // "p2".
  EXPECT_EQ(Rows(), 4);
}

}  // namespace
}  // namespace zelnor::database
