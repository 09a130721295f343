#include "zelnor/database/accounts/accountdeletionsteps/member_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/deletion_faults.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletionsteps/fences.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_steps_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/accounts/accounts/users.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

class MemberTransferTest : public testsupport::DeletionMemberStepsTest {
 protected:
  std::vector<std::string> Owners() {
    return Column(
        "SELECT 'p:' || project_id || '=' || user_id FROM projects UNION ALL "
        "SELECT 't:' || thread_id || '=' || user_id FROM threads ORDER BY 1");
  }
  // The audit rows as jsonb gives them back, in insertion order.
  std::vector<std::string> Audit() {
    return Column(
        "SELECT concat_ws('|', operation_id, source_command_id, action, resource_type, "
        "resource_id, "
        "resource_created_at AT TIME ZONE 'UTC', workspace_id, coalesce(project_id, 'NULL'), "
        "from_user_id, coalesce(to_user_id::text, 'NULL'), before_state::text, after_state::text, "
        "created_at AT TIME ZONE 'UTC') FROM account_deletion_handoffs ORDER BY id");
  }
  // Whether the stored state of the resource equals the state as it was written (jsonb equality).
  bool StoredAs(const std::string& resource, const std::string& before, const std::string& after) {
    return Column("SELECT resource_id FROM account_deletion_handoffs WHERE resource_id = '" +
                  resource + "' AND before_state = '" + before + "'::jsonb AND after_state = '" +
                  after + "'::jsonb")
               .size() == 1;
  }
};

TEST_F(MemberTransferTest, HandsOverAndRemovesTheMembership) {
  Status st = TransferAccountDeletionMemberAssets(guarded_, ctx_, "op-1", "cmd-1", saved_);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(Owners(), (std::vector<std::string>{"p:p-closed=1", "p:p-else=3", "p:p-foreign=3",
                                                "p:p-member=3", "p:p-own-other=4", "p:p-own=1",
                                                "p:p-personal=1", "t:t-foreign=3", "t:t-host=3",
                                                "t:t-member=3", "t:t-own-other=4", "t:t-own=1"}));
  EXPECT_EQ(Column("SELECT workspace_id || ':' || user_id FROM workspace_members "
                   "WHERE workspace_id = 'w-member' ORDER BY user_id"),
            (std::vector<std::string>{"w-member:3", "w-member:4"}));
  // Projects, then threads, then memberships; the membership's before state keeps its keys in
  // jsonb's order when read back.
  const std::string at = "2025-06-15 15:06:40.123456";
  EXPECT_EQ(Audit(),
            (std::vector<std::string>{
                "op-1|cmd-1|TRANSFER_MANAGEMENT|PROJECT|p-member|2024-03-03 00:00:00|w-member|"
                "p-member|2|3|{\"user_id\": 2}|{\"user_id\": 3}|" +
                    at,
                "op-1|cmd-1|TRANSFER_MANAGEMENT|THREAD|t-member|2024-04-03 00:00:00|w-member|"
                "p-member|2|3|{\"user_id\": 2}|{\"user_id\": 3}|" +
                    at,
                "op-1|cmd-1|TRANSFER_MANAGEMENT|THREAD|t-foreign|2024-04-04 00:00:00|w-foreign|"
                "p-foreign|1|3|{\"user_id\": 1}|{\"user_id\": 3}|" +
                    at,
                "op-1|cmd-1|REMOVE_MEMBERSHIP|WORKSPACE_MEMBER|2|2024-02-02 01:00:00|w-member|NULL|"
                "2|NULL|{\"role\": \"member\", \"exists\": true, \"created_at\": "
                "\"2024-02-02T01:00:00Z\", \"updated_at\": \"2024-02-02T01:00:00Z\"}|"
                "{\"exists\": false}|" +
                    at}));
  // As written: compact, ids as numbers, the membership's keys in their written order.
  EXPECT_TRUE(StoredAs("p-member", R"({"user_id":2})", R"({"user_id":3})"));
  EXPECT_TRUE(StoredAs("2",
                       R"({"created_at":"2024-02-02T01:00:00Z","exists":true,"role":"member",)"
                       R"("updated_at":"2024-02-02T01:00:00Z"})",
                       R"({"exists":false})"));

  // The saved inventory no longer matches: a second transfer fails its scope check.
  const testsupport::TableSnapshot done = StepSnapshot();
  Status again = TransferAccountDeletionMemberAssets(guarded_, ctx_, "op-1", "cmd-1", saved_);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrAccountDeletionScopeChanged)) << again.error().Text();
  EXPECT_EQ(StepSnapshot(), done);
}

// After a committed standalone transfer the saved inventory is stale by design: a fence with it
// fails; a fresh inventory fences under the same operation and transfers nothing more, and every
// change of the transfer has exactly one audit row.
TEST_F(MemberTransferTest, ResumeAfterACommittedTransfer) {
  ZELNOR_ASSERT_OK(TransferAccountDeletionMemberAssets(guarded_, ctx_, "op-1", "cmd-1", saved_));
  Status stale = FenceAccountDeletion(guarded_, ctx_, "op-1", saved_);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().Is(ErrAccountDeletionScopeChanged)) << stale.error().Text();

  const AccountDeletionInventory fresh = RoundTrip(Inventory(guarded_));
  EXPECT_NE(ScopeVersion(fresh).value_or(""), ScopeVersion(saved_).value_or(""));
  Status fenced = FenceAccountDeletion(guarded_, ctx_, "op-1", fresh);
  ZELNOR_ASSERT_OK(fenced);
  const testsupport::TableSnapshot before = StepSnapshot();
  Status st = TransferAccountDeletionMemberAssets(guarded_, ctx_, "op-1", "cmd-2", fresh);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(StepSnapshot(), before);

  // Nothing lost: every handed-over row exists with its recipient and one audit row; every
  // removed membership has one audit row and none is missing without one.
  EXPECT_EQ(
      Column("SELECT h.resource_id FROM account_deletion_handoffs h "
             "LEFT JOIN projects p ON h.resource_type = 'PROJECT' AND p.project_id = h.resource_id "
             "LEFT JOIN threads t ON h.resource_type = 'THREAD' AND t.thread_id = h.resource_id "
             "WHERE h.action = 'TRANSFER_MANAGEMENT' AND coalesce(p.user_id, t.user_id) = "
             "h.to_user_id "
             "GROUP BY h.resource_id HAVING count(*) = 1 ORDER BY 1"),
      (std::vector<std::string>{"p-member", "t-foreign", "t-member"}));
  EXPECT_EQ(Column("SELECT resource_id || '@' || workspace_id FROM account_deletion_handoffs "
                   "WHERE action = 'REMOVE_MEMBERSHIP' ORDER BY 1"),
            std::vector<std::string>{"2@w-member"});
  EXPECT_EQ(Count("account_deletion_handoffs"), 4);
}

TEST_F(MemberTransferTest, Recipients) {
  struct Case {
    std::string table;
    std::string id;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"projects", "p-member", 3},    // an open workspace: its owner
      {"projects", "p-own", 0},       // owned
      {"projects", "p-closed", 0},    // closed
      {"projects", "p-personal", 0},  // no workspace
      {"threads", "t-member", 3},     // a thread in the open workspace
      {"threads", "t-own", 0},
      {"threads", "t-foreign", 3},  // not inventoried: the thread handoff's owner
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string key = c.table == "projects" ? "project_id" : "thread_id";
    const AccountDeletionRow* row = nullptr;
    for (const AccountDeletionRow& r : saved_.Rows->at(c.table)) {
      if (DeletionRowText(r, key) == c.id) row = &r;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(accountDeletionMemberRecipient(saved_, *row), c.want);
  }
  // Without the handoff the foreign thread has no recipient, and a foreign project never has one.
  AccountDeletionInventory noHandoff = saved_;
  noHandoff.ThreadHandoffs->clear();
  for (const AccountDeletionRow& r : saved_.Rows->at("threads")) {
    if (DeletionRowText(r, "thread_id") == "t-foreign") {
      EXPECT_EQ(accountDeletionMemberRecipient(noHandoff, r), 0);
    }
  }
  for (const AccountDeletionRow& r : saved_.Rows->at("projects")) {
    if (DeletionRowText(r, "project_id") == "p-foreign") {
      EXPECT_EQ(accountDeletionMemberRecipient(saved_, r), 0);
    }
  }
}

TEST_F(MemberTransferTest, RefusedBeforeAnyStatement) {
  struct Case {
    std::string name;
    std::string op, cmd;
    std::function<void(AccountDeletionInventory&)> change;
    std::string text;
  };
  const std::string handoffIDs = "account deletion handoff requires operation and source command";
  const std::vector<Case> cases = {
      {"empty operation", "", "cmd", nullptr, handoffIDs},
      {"blank operation", "  ", "cmd", nullptr, handoffIDs},
      {"empty command", "op", "", nullptr, handoffIDs},
      {"blank command", "op", " \t", nullptr, handoffIDs},
      {"operation of 256 bytes", std::string(256, 'o'), "cmd", nullptr, handoffIDs},
      {"an unchecked code", "op", "cmd",
       [](AccountDeletionInventory& i) { i.Unchecked = std::vector<std::string>{"a.b"}; },
       "soft deletion inventory incomplete: a.b"},
      {"no users", "op", "cmd",
       [](AccountDeletionInventory& i) {
         i.Users.clear();
         i.ThreadHandoffs->clear();
       },
       "account deletion identity conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDeletionInventory inv = saved_;
    if (c.change) c.change(inv);
    statements_.Clear();
    Status st = TransferAccountDeletionMemberAssets(guarded_, ctx_, c.op, c.cmd, inv);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_TRUE(statements_.Statements().empty());
  }
}

TEST_F(MemberTransferTest, ScopeFailuresChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(AccountDeletionInventory&)> change;  // of the saved inventory
    std::string sql;                                        // run before the frozen transfer
    Error want;
  };
  const std::vector<Case> cases = {
      {"a membership whose role changed",
       [](AccountDeletionInventory& i) {
         for (AccountDeletionWorkspace& w : *i.Workspaces) {
           if (w.WorkspaceID != "w-member") continue;
           for (WorkspaceMemberPO& m : *w.Members) {
             if (m.UserID == 2) m.Role = "admin";
           }
         }
       },
       "", orm::ErrRecordNotFound},
      {"the workspace's owner changed", nullptr,
       "UPDATE workspaces SET owner_id = 4 WHERE workspace_id = 'w-member'",
       ErrAccountDeletionScopeChanged},
      {"a handed-over project re-created", nullptr,
       "UPDATE projects SET created_at = now() WHERE project_id = 'p-member'",
       ErrAccountDeletionScopeChanged},
      // (Without the thread handoff of w-foreign, whose owner is the same user.)
      {"the owner's user row gone", [](AccountDeletionInventory& i) { i.ThreadHandoffs->clear(); },
       "DELETE FROM users WHERE id = 3", orm::ErrRecordNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDeletionInventory inv = saved_;
    if (c.change) c.change(inv);
    const testsupport::TableSnapshot before = StepSnapshot();
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      if (!c.sql.empty()) {
        Result<int64_t> r = tx.Exec(ctx_, c.sql);
        ZELNOR_EXPECT_OK(r);
      }
      Status t =
          TransferAccountDeletionFrozenMembers(guarded_.WithTx(tx), ctx_, "op-1", "cmd-1", inv);
      EXPECT_FALSE(t.ok());
      if (!t.ok()) {
        EXPECT_TRUE(t.error().Is(c.want)) << t.error().Text();
        if (c.name == "the owner's user row gone") {
          EXPECT_EQ(t.error().Text(),
                    "workspace transfer recipient unavailable: " + orm::ErrRecordNotFound.Text());
        }
      }
      return Errorf("rolled back");
    });
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(StepSnapshot(), before);
  }
}

// Another operation closed the account of w-member's owner (w-foreign, whose thread handoff the
// walk would report unavailable, belongs to somebody else here): the transfer is refused with the
// check's own error before any change.
// A failure of the read that locks an open workspace's row (a lock time-out, a deadlock, a lost
// connection) comes back as it is, not as a changed scope, and changes nothing.
TEST_F(MemberTransferTest, AFailedRecipientLockKeepsItsCause) {
  const testsupport::TableSnapshot before = StepSnapshot();
  const Error injected = Errorf("canceling statement due to lock timeout");
  bool reached = false;
  for (int k = 1; k < 400 && !reached; ++k) {
    statements_.Clear();
    statements_.FailAt(static_cast<size_t>(k), injected);
    Status st = TransferAccountDeletionMemberAssets(guarded_, ctx_, "op-1", "cmd-1", saved_);
    statements_.FailAt(0, Error());
    ASSERT_FALSE(st.ok()) << "the transfer ended before it locked a recipient's workspace";
    for (const testsupport::StatementRecorder::Statement& s : statements_.Statements()) {
      if (s.refused && s.sql.find("owner_id = ") != std::string::npos &&
          s.sql.starts_with("SELECT workspace_id FROM workspaces WHERE") &&
          s.sql.ends_with("FOR UPDATE")) {
        reached = true;
      }
    }
    if (!reached) continue;
    EXPECT_TRUE(st.error().Is(injected)) << st.error().Text();
    EXPECT_FALSE(st.error().Is(ErrAccountDeletionScopeChanged)) << st.error().Text();
    EXPECT_EQ(StepSnapshot(), before);
  }
  EXPECT_TRUE(reached);
}

// The owner of w-member is fenced after the inventory was saved: w-member is now closed by the
// owner's operation, so the saved inventory (which hands p-member to the owner) no longer matches
// the scope, with the guards on or off, and nothing changes; a fresh inventory has w-member closed
// by that operation.
TEST_F(MemberTransferTest, TheOwnerIsBeingDeleted) {
  Exec("UPDATE workspaces SET owner_id = 4 WHERE workspace_id = 'w-foreign'");
  const AccountDeletionInventory inv = RoundTrip(Inventory(guarded_));
  FenceSubject("user", "3");
  const testsupport::TableSnapshot before = StepSnapshot();
  for (const Database* handle : {&guarded_, &plain_}) {
    SCOPED_TRACE(handle == &guarded_ ? "guards on" : "guards off");
    Status st = TransferAccountDeletionMemberAssets(*handle, ctx_, "op-1", "cmd-1", inv);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged)) << st.error().Text();
    EXPECT_EQ(StepSnapshot(), before);
  }
  const std::vector<std::string> operation =
      Column("SELECT operation_id FROM account_deletion_fences WHERE key = '" +
             DeletionFenceKey("user", "3") + "'");
  ASSERT_EQ(operation.size(), 1u);
  const AccountDeletionInventory fresh = Inventory(guarded_);
  bool found = false;
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(fresh.Workspaces)) {
    if (w.WorkspaceID != "w-member") continue;
    found = true;
    EXPECT_EQ(w.ClosedByOperation, operation[0]);
  }
  EXPECT_TRUE(found);
}

TEST_F(MemberTransferTest, TwoTransfersOfOneIdentity) {
  Result<orm::Session> a = OpenSession();
  Result<orm::Session> b = OpenSession();
  ASSERT_TRUE(a.has_value() && b.has_value());
  const Database handles[] = {Database(*a, false), Database(*b, false)};
  Status results[2];
  testsupport::RunAtOnce(2, [&](int i) {
    results[i] = TransferAccountDeletionMemberAssets(handles[i], ctx_, "op-1", "cmd-1", saved_);
  });
  const int ok = (results[0].ok() ? 1 : 0) + (results[1].ok() ? 1 : 0);
  EXPECT_EQ(ok, 1);
  for (const Status& r : results) {
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(ErrAccountDeletionScopeChanged)) << r.error().Text();
    }
  }
  EXPECT_EQ(Count("account_deletion_handoffs"), 4);
}

// The transfer's locks against a guarded writer of the identity, both orders forced: the one that
// comes second waits for the fence key and goes on once the first commits; neither deadlocks.
TEST_F(MemberTransferTest, LockOrderAgainstAGuardedWriter) {
  for (const bool transferFirst : {true, false}) {
    SCOPED_TRACE(transferFirst ? "transfer first" : "writer first");
    const AccountDeletionInventory inv = RoundTrip(Inventory(guarded_));
    const std::string name = transferFirst ? "after" : "before";
    // The transfer holds the frozen scope's locks at its workspace read; the writer holds its
    // shared fence keys at its UPDATE.
    testsupport::StatementPause pause(
        transferFirst
            ? std::function<bool(std::string_view)>([](std::string_view sql) {
                return sql.find("owner_id = ") != std::string_view::npos &&
                       sql.find("FOR UPDATE") != std::string_view::npos;
              })
            : std::function<bool(std::string_view)>(testsupport::NthStatement("UPDATE", 1)));
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    Result<orm::Session> free = OpenSession();
    ASSERT_TRUE(paused.has_value() && free.has_value());
    Database pausedDB(*paused, false), freeDB(*free, false);
    ZELNOR_ASSERT_OK(pausedDB.EnableAccountDeletionGuards(ctx_));
    ZELNOR_ASSERT_OK(freeDB.EnableAccountDeletionGuards(ctx_));
    auto writer = [&](const Database& d) {
      UserPO u;
      u.ID = 2;
      u.Name = name;
      return UpdateUser(d, ctx_, &u);
    };
    auto transfer = [&](const Database& d) {
      return TransferAccountDeletionMemberAssets(d, ctx_, "op-1", "cmd-1", inv);
    };
    Status writerResult, transferResult;
    std::thread first([&] {
      if (transferFirst) {
        transferResult = transfer(pausedDB);
      } else {
        writerResult = writer(pausedDB);
      }
    });
    ASSERT_TRUE(pause.WaitReached());
    std::thread second([&] {
      if (transferFirst) {
        writerResult = writer(freeDB);
      } else {
        transferResult = transfer(freeDB);
      }
    });
    EXPECT_TRUE(WaitForLockWaiters(1));
    pause.Release();
    first.join();
    second.join();
    ZELNOR_EXPECT_OK(transferResult);
    ZELNOR_EXPECT_OK(writerResult);
    EXPECT_EQ(Column("SELECT name FROM users WHERE id = 2"), std::vector<std::string>{name});
    // Back to the seeded ownership for the other order.
    Exec("TRUNCATE account_deletion_handoffs");
    Exec("UPDATE projects SET user_id = 2 WHERE project_id = 'p-member'");
    Exec("UPDATE threads SET user_id = 2 WHERE thread_id = 't-member'");
    Exec("UPDATE threads SET user_id = 1 WHERE thread_id = 't-foreign'");
    Exec(
        "INSERT INTO workspace_members (workspace_id, user_id, role, created_at, updated_at) "
        "VALUES "
        "('w-member', 2, 'member', '2024-02-02T01:00:00Z', '2024-02-02T01:00:00Z')");
  }
}

// Guarded writers of the identity run throughout a transfer, the re-inventory and the fence: they
// commit until the fence commits and are refused with ErrAccountDeleting after it, leaving their
// markers nowhere; no attempt fails otherwise (a deadlock would show here).
TEST_F(MemberTransferTest, GuardedWritersAroundTransferAndFence) {
  Result<orm::Session> writers = OpenSession();
  ZELNOR_ASSERT_OK(writers);
  Database writerDB(*writers, false);
  ZELNOR_ASSERT_OK(writerDB.EnableAccountDeletionGuards(ctx_));
  testsupport::GuardedWriterLoop loop(
      4, [&](const Context& c, int w, const std::string& marker) -> Status {
        UserPO u;
        u.ID = 1 + w % 2;
        u.Name = marker;
        return UpdateUser(writerDB, c, &u);
      });
  loop.Start();
  ASSERT_TRUE(loop.WaitForAttempts(2));
  Status st = TransferAccountDeletionMemberAssets(guarded_, ctx_, "op-1", "cmd-1", saved_);
  ZELNOR_ASSERT_OK(st);
  const AccountDeletionInventory fresh = RoundTrip(Inventory(guarded_));
  st = FenceAccountDeletion(guarded_, ctx_, "op-1", fresh);
  const auto fencedAt = std::chrono::system_clock::now();
  ZELNOR_ASSERT_OK(st);
  const size_t before = loop.Attempts().size();
  ASSERT_TRUE(loop.WaitForAttempts(static_cast<int>(before / 4) + 3));
  loop.Stop();

  const std::vector<std::string> names = Column("SELECT coalesce(name, '') FROM users ORDER BY id");
  int refusedAfter = 0;
  for (const testsupport::GuardedWriterLoop::Attempt& a : loop.Attempts()) {
    if (!a.err.IsNil()) {
      EXPECT_TRUE(a.err.Is(ErrAccountDeleting)) << a.marker << ": " << a.err.Text();
      EXPECT_EQ(std::find(names.begin(), names.end(), a.marker), names.end()) << a.marker;
    }
    if (a.started > fencedAt) {
      EXPECT_FALSE(a.err.IsNil()) << a.marker;
      ++refusedAfter;
    }
  }
  EXPECT_GT(refusedAfter, 0);
  EXPECT_EQ(Count("account_deletion_handoffs"), 4);
}

// Every statement of the transfer failed in turn, then its backend ended at it: nothing is left
// behind, and the rerun equals an uninterrupted run.
TEST_F(MemberTransferTest, InterruptedAtEveryStatement) {
  const testsupport::TableSnapshot before = StepSnapshot();
  const Error injected = Errorf("injected");
  int statements = 0;
  for (int k = 1; k < 400; ++k) {
    statements_.Clear();
    statements_.FailAt(static_cast<size_t>(k), injected);
    Status st = TransferAccountDeletionMemberAssets(guarded_, ctx_, "op-1", "cmd-1", saved_);
    statements_.FailAt(0, Error());
    if (st.ok()) {
      statements = k - 1;
      break;
    }
    ASSERT_EQ(StepSnapshot(), before) << "statement " << k << ": " << st.error().Text();
  }
  ASSERT_GT(statements, 10);
  const testsupport::TableSnapshot uninterrupted = StableSnapshot();

  // Back to the state before, then the backend ended at every statement.
  Exec("TRUNCATE account_deletion_handoffs");
  Exec("UPDATE projects SET user_id = 2 WHERE project_id = 'p-member'");
  Exec("UPDATE threads SET user_id = 2 WHERE thread_id = 't-member'");
  Exec("UPDATE threads SET user_id = 1 WHERE thread_id = 't-foreign'");
  Exec(
      "INSERT INTO workspace_members (workspace_id, user_id, role, created_at, updated_at) VALUES "
      "('w-member', 2, 'member', '2024-02-02T01:00:00Z', '2024-02-02T01:00:00Z')");
  const testsupport::TableSnapshot restored = StepSnapshot();
  for (int k = 1; k <= statements; ++k) {
    const std::string app = "z9-transfer-" + std::to_string(k);
    testsupport::ExpectStepFailsWhenKilledAt(
        ctx_, db_, database_->dsn(), clock_, app, k, [&](const Database& victim) -> Status {
          return TransferAccountDeletionMemberAssets(victim, ctx_, "op-1", "cmd-1", saved_);
        });
    ASSERT_EQ(StepSnapshot(), restored) << "backend ended at statement " << k;
  }
  ZELNOR_ASSERT_OK(TransferAccountDeletionMemberAssets(guarded_, ctx_, "op-1", "cmd-1", saved_));
  EXPECT_EQ(StableSnapshot(), uninterrupted);
}

TEST_F(MemberTransferTest, ADoneContextSendsNothing) {
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"TransferAccountDeletionMemberAssets",
           [&](const Context& c) {
             return ErrorOf(
                 TransferAccountDeletionMemberAssets(guarded_, c, "op-1", "cmd-1", saved_));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
