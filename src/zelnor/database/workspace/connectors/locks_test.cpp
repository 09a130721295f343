// Row locks of the access checks and grants: what a held check makes others wait for, each
// interleaving of a check with a users writer, and many connections at once without deadlock.
// Also the house rule on secrets: no operation writes a log line, and no error text carries an
// authorisation id, a global uid, a URL, a fingerprint or an intent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"
#include "zelnor/database/workspace/connectors/grants_internal.h"
#include "zelnor/obs/log.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorRequest;
using testsupport::ConnectorStoreTest;
using testsupport::ErrorOf;
using testsupport::NthContaining;
using testsupport::RunAtOnce;
using testsupport::StatementPause;

class ConnectorLockTest : public ConnectorStoreTest {
 protected:
  void SetUp() override {
    ConnectorStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = SeedUser();
    authoriser_ = SeedUser();
    for (int i = 0; i < 4; ++i) members_.push_back(SeedUser());
    TobConnectorConnectionPO c = Connection("c1", "P", "P", owner_);
    c.OwnerUserID = owner_.ID;
    c.AuthorizedByUserID = authoriser_.ID;
    c.GlobalUID = authoriser_.GlobalUID;
    Insert(c);
  }
  // The request of caller (a member of P) with the owner's and authoriser's admissions.
  Context RequestOf(const UserPO& caller) {
    ConnectorRequest r;
    r.Scope(caller.ID, "P").Admit(caller, "P", "member").Admit(owner_, "P", "owner");
    r.Admit(authoriser_, "P", "member");
    for (const UserPO& m : members_) {
      if (m.ID != caller.ID) r.Admit(m, "P", "member");
    }
    return r.Build();
  }
  // One use check in its own transaction on session s, committed.
  Error UseAndCommit(const orm::Session& s, const UserPO& caller) {
    Context ctx = RequestOf(caller);
    return ErrorOf(s.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Result<ConnectorAccess> a = ConnectorUseForUpdate(store_, ctx, tx, "P", caller.ID, "c1");
      if (!a) return Fail(a.error());
      return Ok();
    }));
  }
  // A users write of one row that gives up after lockTimeout (a few seconds) instead of waiting
  // forever.
  Error TouchUser(const orm::Session& s, int64_t id, std::string_view riskAction = "",
                  std::string_view lockTimeout = "5s") {
    return ErrorOf(s.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      if (Result<int64_t> r =
              tx.Exec(ctx_, "SET LOCAL lock_timeout = '" + std::string(lockTimeout) + "'");
          !r) {
        return Fail(r.error());
      }
      Result<int64_t> r = tx.Exec(
          ctx_, "UPDATE users SET zelnor_risk_action_id = ?, updated_at = now() WHERE id = ?",
          std::string(riskAction), id);
      if (!r) return Fail(r.error());
      return Ok();
    }));
  }

  UserPO owner_, authoriser_;
  std::vector<UserPO> members_;
};

TEST_F(ConnectorLockTest, UseForUpdateHoldsTheRowUntilCommit) {
  Context ctx = RequestOf(members_[0]);
  // Outside a transaction: refused, nothing sent.
  statements_.Clear();
  EXPECT_TRUE(ErrorOf(ConnectorUseForUpdate(store_, ctx, db_, "P", members_[0].ID, "c1"))
                  .Is(orm::ErrInvalidTransaction));
  EXPECT_EQ(statements_.Sent(), 0u);

  Result<orm::Session> tx = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  statements_.Clear();
  Result<ConnectorAccess> held = ConnectorUseForUpdate(store_, ctx, *tx, "P", members_[0].ID, "c1");
  ZELNOR_ASSERT_OK(held);
  EXPECT_TRUE(held->CanUse);
  // The lock order: the caller's users row, the connection row, the owner's, the authoriser's.
  std::vector<std::string> locks;
  for (const std::string& sql : statements_.Sql()) {
    if (sql.find("FOR SHARE") != std::string::npos) locks.push_back("users FOR SHARE");
    if (sql.find("FOR UPDATE") != std::string::npos) locks.push_back("connection FOR UPDATE");
  }
  EXPECT_EQ(locks, (std::vector<std::string>{"users FOR SHARE", "connection FOR UPDATE",
                                             "users FOR SHARE", "users FOR SHARE"}));
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  std::atomic<bool> done = false;
  Error second;
  std::thread t([&] {
    second = UseAndCommit(*other, members_[1]);
    done = true;
  });
  ASSERT_TRUE(SomeoneWaits());
  EXPECT_FALSE(done);
  // The users rows read FOR SHARE are held too: a write of the owner's row waits and gives up.
  Result<orm::Session> writer = OpenSession();
  ZELNOR_ASSERT_OK(writer);
  EXPECT_FALSE(TouchUser(*writer, owner_.ID).IsNil());
  ZELNOR_ASSERT_OK(tx->Commit(ctx_));
  t.join();
  EXPECT_TRUE(second.IsNil()) << second.Text();
  EXPECT_TRUE(TouchUser(*writer, owner_.ID).IsNil());
}

TEST_F(ConnectorLockTest, InterleavingsWithAUsersWriter) {
  Result<orm::Session> writer = OpenSession();
  ZELNOR_ASSERT_OK(writer);
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> pauseAt;
    int64_t written;
    bool writerWaits;
    Error checkErr;  // of the paused check once released
  };
  const std::vector<Case> cases = {
      // Paused before the connection row: it holds only the caller's row.
      {"owner blocked before the connection lock",
       NthContaining({"tob_connector_connections", "FOR UPDATE"}, 1), owner_.ID, false,
       ErrConnectorIdentity},
      {"caller written before the connection lock",
       NthContaining({"tob_connector_connections", "FOR UPDATE"}, 1), members_[0].ID, true,
       Error()},
      // Paused before the owner's row: the owner can still be blocked, and the check sees it.
      {"owner blocked before the owner lock", NthContaining({"\"users\"", "FOR SHARE"}, 2),
       owner_.ID, false, ErrConnectorIdentity},
      // Paused before the authoriser's row: the owner's row is held.
      {"owner written before the authoriser lock", NthContaining({"\"users\"", "FOR SHARE"}, 3),
       owner_.ID, true, Error()},
      {"authoriser blocked before the authoriser lock",
       NthContaining({"\"users\"", "FOR SHARE"}, 3), authoriser_.ID, false, ErrConnectorIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE users SET zelnor_risk_action_id = ''"));
    StatementPause pause(c.pauseAt);
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    ZELNOR_ASSERT_OK(paused);
    Error checkErr;
    std::thread check([&] { checkErr = UseAndCommit(*paused, members_[0]); });
    ASSERT_TRUE(pause.WaitReached());
    Error written;
    std::thread write([&] { written = TouchUser(*writer, c.written, "act-1"); });
    if (c.writerWaits) {
      ASSERT_TRUE(SomeoneWaits());
    } else {
      write.join();
      EXPECT_TRUE(written.IsNil()) << written.Text();
    }
    pause.Release();
    check.join();
    if (c.writerWaits) write.join();
    if (c.checkErr.IsNil()) {
      EXPECT_TRUE(checkErr.IsNil()) << checkErr.Text();
      EXPECT_TRUE(written.IsNil()) << written.Text();  // waited for the commit, then wrote
    } else {
      EXPECT_TRUE(checkErr.Is(c.checkErr)) << (checkErr.IsNil() ? "no error" : checkErr.Text());
    }
  }
}

TEST_F(ConnectorLockTest, SixteenConnectionsEndWithoutDeadlock) {
  std::vector<orm::Session> sessions;
  for (int i = 0; i < 16; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    sessions.push_back(*s);
  }
  std::vector<int64_t> memberIDs;
  for (const UserPO& m : members_) memberIDs.insert(memberIDs.begin(), m.ID);  // descending
  std::mutex mu;
  std::vector<std::string> failures;
  RunAtOnce(16, [&](int i) {
    const orm::Session& s = sessions[i];
    const UserPO& me = members_[i % members_.size()];
    for (int round = 0; round < 15; ++round) {
      Error err;
      switch (i % 3) {
        case 0:
          err = UseAndCommit(s, me);
          break;
        case 1: {
          Context ctx = RequestOf(owner_);
          err = ErrorOf(s.Transaction(ctx_, [&](orm::Session& tx) -> Status {
            Result<ConnectorAccess> a =
                ConnectorUseForUpdate(store_, ctx, tx, "P", owner_.ID, "c1");
            if (!a) return Fail(a.error());
            Result<std::string> g =
                connectorGrant(store_.WithTx(tx), ctx, "P", "specific_members", memberIDs);
            if (!g) return Fail(g.error());
            return Ok();
          }));
          break;
        }
        default: {
          for (int64_t id : {owner_.ID, authoriser_.ID, me.ID}) {
            // Fair waits behind fifteen other sessions on a loaded machine can pass a few
            // seconds; a deadlock would still end in the server's detector or this timeout.
            if (err.IsNil()) err = TouchUser(s, id, "", "30s");
          }
        }
      }
      if (!err.IsNil()) {
        std::lock_guard lock(mu);
        failures.push_back(std::to_string(i) + ": " + err.Text());
      }
    }
  });
  EXPECT_TRUE(failures.empty()) << failures.front();
}

using testsupport::ConnectorCapturedLog;

TEST_F(ConnectorLockTest, NoLogLinesAndNoSecretsInErrors) {
  ConnectorCapturedLog log;
  const std::string intent =
      "{\"display_name\":\"Secret "
      "name\",\"grant_mode\":\"whole_workspace\",\"member_user_ids\":[]}";
  TobConnectorAttemptPO attempt;
  attempt.ScopeType = "workspace";
  attempt.GlobalUID = "gid-secret";
  attempt.OstrandeWorkspaceID = "P";
  attempt.AuthorizationID = "authz-secret";
  attempt.RedirectURL = "https://provider.example/secret";
  attempt.AttachFingerprint = "fp-secret";
  attempt.MetadataIntent = intent;
  // A mismatching identity on a connection whose authorisation id and global uid are secrets.
  TobConnectorConnectionPO c = Connection("c2", "P", "P", owner_);
  c.GlobalUID = "gid-secret";
  Insert(c);
  Context ctx = RequestOf(members_[0]);
  Context withIntent = WithConnectorMetadataIntent(ctx, "Other secret", "", {});
  Result<ConnectorActorRecord> actor = ConnectorActor(store_, ctx, "P", members_[0].ID);
  ZELNOR_ASSERT_OK(actor);
  std::vector<Error> errors = {
      ErrorOf(ConnectorAccessConnection(store_, ctx, "P", members_[0].ID, "c2", false)),
      ErrorOf(ConnectorAccessConnection(store_, ctx, "P", members_[0].ID, "c2", true)),
      ErrorOf(ConnectorAccessConnection(store_, ctx, "P", members_[0].ID, "nope", false)),
      ErrorOf(ConnectorActor(store_, ctx, "P", owner_.ID)),
      ErrorOf(connectorAttemptAccess(store_, ctx, *actor, attempt, &c)),
      ErrorOf(connectorCheckContextIntent(withIntent, attempt)),
      ErrorOf(connectorEncodeIntent(store_, ctx, "P", "user", {"Secret", "specific_members", {}})),
      ErrorOf(connectorGrant(store_, ctx, "P", "specific_members", {owner_.ID, 424242})),
      ErrorOf(connectorMemberIDs("[\"gid-secret\"]")),
      ErrorOf(FindWorkspaceLegacyIDs(store_, ctx, std::vector<std::string>(101, "P"), true)),
  };
  for (const Error& err : errors) {
    ASSERT_FALSE(err.IsNil());
    for (const char* secret :
         {"secret", "Secret", "gid-", "authz", "https://", "fp-", "display_name"}) {
      EXPECT_EQ(err.Text().find(secret), std::string::npos) << err.Text();
    }
  }
  EXPECT_EQ(log.Count(), 0u);
}

}  // namespace
}  // namespace zelnor::database
