#include "zelnor/database/accounts/accountdeletionsteps/fences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/guard_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/key_race_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_apply.h"
#include "zelnor/database/accounts/accountdeletionsteps/walk_testing.h"
#include "zelnor/database/accounts/accounts/personal_keys.h"
#include "zelnor/database/accounts/accounts/users.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/guard.h"
#include "zelnor/database/workspace/projectstore/projects.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// The fence keys of the seeded identity: users 1 and 2, global uid g1, external ids e1 and e2,
// the owned workspace w-own under both ids.
std::vector<std::string> SeededFenceKeys() {
  return UniqueDeletionKeys({DeletionFenceKey("user", "1"), DeletionFenceKey("user", "2"),
                             DeletionFenceKey("global", "g1"), DeletionFenceKey("external", "e1"),
                             DeletionFenceKey("external", "e2"),
                             DeletionFenceKey("workspace", "w-own"),
                             DeletionFenceKey("workspace", "pub-own")});
}

class DeletionFenceTest : public testsupport::DeletionWalkTest {
 protected:
  void SetUp() override {
    DeletionWalkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SeedIdentity();
    saved_ = RoundTrip(Inventory(guarded_));
    ASSERT_EQ(DeletionListOrEmpty(saved_.Unchecked), std::vector<std::string>{});
  }
  std::vector<std::string> FenceKeysOf(const std::string& op) {
    return Column("SELECT key FROM account_deletion_fences WHERE operation_id = '" + op +
                  "' ORDER BY key");
  }
  // Whether n sessions wait for a lock.
  bool Waiting(int n) { return testsupport::WaitForLockWaiters(db_, ctx_, n); }
  // A guarded write of the identity that changes its scope: a key (writer 9), a project (10) or a
  // template (11), named by marker.
  Status ScopeChangingWrite(const Database& db, const Context& c, int w,
                            const std::string& marker) {
    if (w == 9) {
      UserPO owner;
      owner.ID = 1;
      owner.GlobalUID = "g1";
      Result<bool> inserted = InsertPersonalKey(db, c, MakeKey(owner, marker, "pub-own"));
      return inserted.has_value() ? Ok() : Status(Fail(inserted.error()));
    }
    if (w == 10) {
      ProjectPO p;
      p.ProjectID = "project-" + marker;
      p.UserID = 1;
      p.Title = marker;
      p.Type = "canvas";
      return CreateProject(db, c, &p);
    }
    TemplatesPO t;
    t.UserID = 2;
    t.SourceType = "project";
    t.Name = marker;
    return WithTemplateAccountDeletionWrite(
        db, c, t, [&](const Database& tx) -> Status { return tx.DB.Create(c, &t); });
  }
  AccountDeletionInventory saved_;
};

TEST_F(DeletionFenceTest, FenceThenRepeat) {
  auto cache = std::make_shared<testsupport::MemoryFenceCache>();
  guarded_.SetAccountDeletionFenceCache(cache);
  Status st = FenceAccountDeletion(guarded_, ctx_, "op-1", saved_);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(FenceKeysOf("op-1"), SeededFenceKeys());
  for (const std::string& key : SeededFenceKeys()) EXPECT_TRUE(cache->fenced.contains(key));

  // Again: one row per key, nothing else changed, published again.
  const testsupport::TableSnapshot fenced = Snapshot();
  ZELNOR_ASSERT_OK(FenceAccountDeletion(guarded_, ctx_, "op-1", saved_));
  EXPECT_EQ(Snapshot(), fenced);
  EXPECT_EQ(cache->adds.size(), 2u);

  // Guarded writes of the identity are refused now.
  UserPO u;
  u.ID = 2;
  u.Name = "after";
  Status refused = UpdateUser(guarded_, ctx_, &u);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrAccountDeleting));
}

TEST_F(DeletionFenceTest, AChangedScopeLeavesNoFenceRow) {
  struct Case {
    std::string name;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"a new project",
       "INSERT INTO projects (project_id, user_id, created_at) VALUES ('p-new', 1, now())"},
      {"a third user of the global uid",
       "INSERT INTO users (id, external_id, global_uid, created_at, updated_at) VALUES "
       "(9, 'e9', 'g1', now(), now())"},
      {"an app version moved",
       "UPDATE workflow_app_versions SET source_project_id = 'p-x' WHERE id = 33"},
      {"a thread handed elsewhere",
       "UPDATE workspaces SET owner_id = 4 WHERE workspace_id = 'w-foreign'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::TableSnapshot before = Snapshot();
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Result<int64_t> r = tx.Exec(ctx_, c.sql);
      ZELNOR_EXPECT_OK(r);
      Status fence = FenceAccountDeletion(guarded_.WithTx(tx), ctx_, "op-1", saved_);
      EXPECT_FALSE(fence.ok());
      if (!fence.ok()) {
        EXPECT_TRUE(fence.error().Is(ErrAccountDeletionScopeChanged)) << fence.error().Text();
      }
      Result<int64_t> rows =
          tx.Table("account_deletion_fences").Where("operation_id = ?", "op-1").Count(ctx_);
      EXPECT_TRUE(rows.has_value() && *rows == 0);
      return Errorf("rolled back");
    });
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(Snapshot(), before);
  }
  // Committed change, own transaction: the fences are rolled back with it.
  Exec(
      "INSERT INTO personal_api_keys (key_id, user_id, global_uid, workspace_id, name, "
      "secret_hash, "
      "request_id, created_at) VALUES ('key-late', 2, 'g1', '', 'late', repeat('d', 64), "
      "'req-late', now())");
  const testsupport::TableSnapshot before = Snapshot();
  Status st = FenceAccountDeletion(guarded_, ctx_, "op-1", saved_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "account deletion scope changed");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(FenceKeysOf("op-1"), std::vector<std::string>{});
}

TEST_F(DeletionFenceTest, ASecondOperationIsRefused) {
  ZELNOR_ASSERT_OK(FenceAccountDeletion(guarded_, ctx_, "op-1", saved_));
  const testsupport::TableSnapshot fenced = Snapshot();
  Status st = FenceAccountDeletion(guarded_, ctx_, "op-2", saved_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionIdentityConflict));
  EXPECT_EQ(st.error().Text(),
            "account deletion identity conflict: fence belongs to another operation");
  EXPECT_EQ(Snapshot(), fenced);
  EXPECT_EQ(FenceKeysOf("op-2"), std::vector<std::string>{});
}

TEST_F(DeletionFenceTest, RefusedBeforeAnyStatement) {
  using Change = std::function<void(AccountDeletionInventory&, std::string&)>;
  struct Case {
    std::string name;
    Change change;
    Error want;        // sentinel, or nil for the text
    std::string text;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {"empty operation id", [](auto&, auto& op) { op = ""; }, ErrAccountDeletionIdentityConflict,
       ""},
      {"blank operation id", [](auto&, auto& op) { op = "  "; }, ErrAccountDeletionIdentityConflict,
       ""},
      // (Without users the saved handoff is one no thread of the identity needs: checked first.)
      {"no users", [](auto& i, auto&) { i.Users.clear(); }, ErrAccountDeletionScopeChanged, ""},
      {"no users and no handoff",
       [](auto& i, auto&) {
         i.Users.clear();
         i.ThreadHandoffs->clear();
       },
       ErrAccountDeletionIdentityConflict, ""},
      {"another profile",
       [](auto& i, auto&) { i.ProfileVersion = std::string(kAccountClosureProfileVersion); },
       ErrAccountDeletionIdentityConflict, ""},
      {"an unchecked code",
       [](auto& i, auto&) {
         i.Unchecked = std::vector<std::string>{"x.y", "z"};
       },
       Error(), "soft deletion inventory incomplete: x.y"},
      {"the absent binding",
       [](auto& i, auto&) {
         i.Users.clear();
         i.ThreadHandoffs->clear();
         i.Unchecked = std::vector<std::string>{"identity.local_binding_absent"};
       },
       ErrAccountDeletionIdentityConflict, ""},
      {"an owned and closed workspace",
       [](auto& i, auto&) {
         for (AccountDeletionWorkspace& w : *i.Workspaces) {
           if (w.Owned) w.ClosedByOperation = "op-x";
         }
       },
       ErrAccountDeletionScopeChanged, ""},
  };
  for (const Case& c : cases) {
    AccountDeletionInventory changed = saved_;
    std::string op = "op-1";
    c.change(changed, op);
    statements_.Clear();
    Status st = FenceAccountDeletion(guarded_, ctx_, op, changed);
    ASSERT_FALSE(st.ok()) << c.name;
    if (!c.want.IsNil()) {
      EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Text();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().Text(), c.text) << c.name;
    }
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  EXPECT_EQ(FenceRows(), 1);  // the earlier deletion's fence only
}

TEST_F(DeletionFenceTest, GuardsOff) {
  const testsupport::TableSnapshot before = Snapshot();
  Status st = FenceAccountDeletion(plain_, ctx_, "op-1", saved_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "account deletion guards are not enabled");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(DeletionFenceTest, AFailingFenceCache) {
  auto cache = std::make_shared<testsupport::MemoryFenceCache>();
  cache->addError = Errorf("cache down");
  guarded_.SetAccountDeletionFenceCache(cache);
  Status st = FenceAccountDeletion(guarded_, ctx_, "op-1", saved_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(cache->addError));
  EXPECT_EQ(st.error().Text(), "publish account deletion fence cache: cache down");
  EXPECT_EQ(FenceKeysOf("op-1"), SeededFenceKeys());  // committed all the same
  const testsupport::TableSnapshot committed = Snapshot();
  cache->addError = Error();
  ZELNOR_ASSERT_OK(FenceAccountDeletion(guarded_, ctx_, "op-1", saved_));
  EXPECT_EQ(Snapshot(), committed);
  for (const std::string& key : SeededFenceKeys()) EXPECT_TRUE(cache->fenced.contains(key));
}

// Every statement of the fence failed in turn, then its backend ended there: no fence row is left,
// and the rerun fences.
TEST_F(DeletionFenceTest, InterruptedAtEveryStatement) {
  const testsupport::TableSnapshot before = Snapshot();
  const Error injected = Errorf("injected");
  int count = 0;
  for (int k = 1; k < 300; ++k) {
    statements_.Clear();
    statements_.FailAt(static_cast<size_t>(k), injected);
    Status st = FenceAccountDeletion(guarded_, ctx_, "op-1", saved_);
    statements_.FailAt(0, Error());
    if (st.ok()) {
      count = k - 1;
      break;
    }
    EXPECT_TRUE(st.error().Is(injected) || st.error().Is(workspaceownership::ErrMappingUnavailable))
        << k << ": " << st.error().Text();
    ASSERT_EQ(Snapshot(), before) << "statement " << k;
  }
  ASSERT_GT(count, 20);
  ASSERT_EQ(FenceKeysOf("op-1"), SeededFenceKeys());
  const testsupport::TableSnapshot fenced = Snapshot();
  Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-1'");
  for (int k = 1; k <= count; ++k) {
    const std::string app = "z8-fence-" + std::to_string(k);
    testsupport::ExpectStepFailsWhenKilledAt(
        ctx_, db_, database_->dsn(), clock_, app, k, [&](const Database& victim) -> Status {
          return FenceAccountDeletion(victim, ctx_, "op-1", saved_);
        });
    ASSERT_EQ(Snapshot(), before) << "backend ended at statement " << k;
  }
  ZELNOR_ASSERT_OK(FenceAccountDeletion(guarded_, ctx_, "op-1", saved_));
  EXPECT_EQ(FenceKeysOf("op-1"), SeededFenceKeys());
  EXPECT_EQ(Snapshot().at("users"), fenced.at("users"));
}

TEST_F(DeletionFenceTest, ADoneContextSendsNothing) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const auto& [c, want] :
       {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
    statements_.Clear();
    const Error err = ErrorOf(FenceAccountDeletion(guarded_, c, "op-1", saved_));
    ASSERT_FALSE(err.IsNil());
    EXPECT_TRUE(err.Is(want)) << err.Text();
    EXPECT_TRUE(statements_.Statements().empty());
  }
}

// The fence raced by a guarded key insert under the personal-key owner lock, in both orders, each
// side paused where the other must wait for it. The writer takes the person's fence keys shared,
// then the users rows, then inserts; the fence takes the keys exclusively, then the users rows.
// Writer first: the fence waits, the key commits, and the fence finds the scope changed and
// leaves no fence row. Fence first: the writer waits, the fence commits, and the writer is
// refused with ErrAccountDeleting. Neither order deadlocks.
TEST_F(DeletionFenceTest, RacingAGuardedKeyInsert) {
  for (const bool writerFirst : {true, false}) {
    SCOPED_TRACE(writerFirst ? "writer first" : "fence first");
    Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-1'");
    Exec("DELETE FROM personal_api_keys WHERE key_id LIKE 'key-race%'");
    const std::string marker = writerFirst ? "race-a" : "race-b";
    // The writer pauses once it holds the users rows (before the insert's own fence locks); the
    // fence pauses once it holds its fence locks (before the users rows).
    testsupport::StatementPause pause(testsupport::PersonalKeyRacePause(writerFirst));
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    ZELNOR_ASSERT_OK(paused);
    Database pausedDB(*paused, false);
    ZELNOR_ASSERT_OK(pausedDB.EnableAccountDeletionGuards(ctx_));
    Result<orm::Session> free = OpenSession();
    ZELNOR_ASSERT_OK(free);
    Database freeDB(*free, false);
    ZELNOR_ASSERT_OK(freeDB.EnableAccountDeletionGuards(ctx_));

    UserPO owner;
    owner.ID = 1;
    owner.GlobalUID = "g1";
    auto writer = [&](const Database& d) {
      return WithPersonalKeyOwnerLock(
          d, ctx_, "g1", [&](const Database& tx, const std::vector<UserPO>&) -> Status {
            Result<bool> inserted = InsertPersonalKey(tx, ctx_, MakeKey(owner, marker, "pub-own"));
            return inserted.has_value() ? Ok() : Status(Fail(inserted.error()));
          });
    };
    Status writerResult, fenceResult;
    std::thread first([&] {
      if (writerFirst) {
        writerResult = writer(pausedDB);
      } else {
        fenceResult = FenceAccountDeletion(pausedDB, ctx_, "op-1", saved_);
      }
    });
    ASSERT_TRUE(pause.WaitReached());
    std::thread second([&] {
      if (writerFirst) {
        fenceResult = FenceAccountDeletion(freeDB, ctx_, "op-1", saved_);
      } else {
        writerResult = writer(freeDB);
      }
    });
    EXPECT_TRUE(Waiting(1));
    pause.Release();
    first.join();
    second.join();

    const std::string keys = Column(
        "SELECT count(*)::text FROM personal_api_keys WHERE request_id = 'req-" + marker + "'")[0];
    if (writerFirst) {
      ZELNOR_EXPECT_OK(writerResult);
      ASSERT_FALSE(fenceResult.ok());
      EXPECT_TRUE(fenceResult.error().Is(ErrAccountDeletionScopeChanged))
          << fenceResult.error().Text();
      EXPECT_EQ(FenceKeysOf("op-1"), std::vector<std::string>{});
      EXPECT_EQ(keys, "1");
    } else {
      ZELNOR_EXPECT_OK(fenceResult);
      ASSERT_FALSE(writerResult.ok());
      EXPECT_TRUE(writerResult.error().Is(ErrAccountDeleting)) << writerResult.error().Text();
      EXPECT_EQ(FenceKeysOf("op-1"), SeededFenceKeys());
      EXPECT_EQ(keys, "0");
    }
    Exec("DELETE FROM personal_api_keys WHERE request_id = 'req-" + marker + "'");
  }
}

// A person whose owned workspace's fence keys sort below their user and global keys (workspace
// pub-dl 4d33…, w-dl 53b2…, user 9 d63f…, global g-dl db4c…): the fence takes the workspace keys
// first, so a writer that took only the person's keys before its rows would wait for the fence
// on the workspace key while the fence waits for it on the user key.
class LowWorkspaceKeyFenceTest : public DeletionFenceTest {
 protected:
  void SetUp() override {
    DeletionFenceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec(
        "INSERT INTO users (id, external_id, global_uid, email, created_at, updated_at) VALUES "
        "(9, 'ex', 'g-dl', 'dl@x', '2024-01-01T00:00:09Z', now())");
    Exec(
        "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id, created_at) VALUES "
        "('w-dl', 'pub-dl', 9, '2024-02-09T00:00:00Z')");
    Exec(
        "INSERT INTO workspace_members (workspace_id, user_id, role, created_at, updated_at) "
        "VALUES "
        "('w-dl', 9, 'owner', '2024-02-09T00:00:00Z', '2024-02-09T00:00:00Z')");
    ASSERT_LT(DeletionFenceKey("workspace", "w-dl"), DeletionFenceKey("user", "9"));
    ASSERT_LT(DeletionFenceKey("user", "9"), DeletionFenceKey("global", "g-dl"));
  }
  AccountDeletionInventory PersonInventory() {
    Result<AccountDeletionInventory> inv =
        InventoryAccountDeletion(guarded_, ctx_, AccountDeletionIdentity{.GlobalUID = "g-dl"});
    ZELNOR_EXPECT_OK(inv);
    if (!inv) return AccountDeletionInventory();
    EXPECT_EQ(DeletionListOrEmpty(inv->Unchecked), std::vector<std::string>{});
    return RoundTrip(*inv);
  }
  // Under the owner lock of g-dl: counts user 9's active keys, then inserts one for pub-dl.
  Status Writer(const Database& d, const std::string& marker) {
    UserPO owner;
    owner.ID = 9;
    owner.GlobalUID = "g-dl";
    return WithPersonalKeyOwnerLock(
        d, ctx_, "g-dl", "pub-dl", [&](const Database& tx, const std::vector<UserPO>&) -> Status {
          Result<int64_t> active = CountActivePersonalKeys(tx, ctx_, 9, clock_.Now());
          if (!active) return Fail(active.error());
          Result<bool> inserted = InsertPersonalKey(tx, ctx_, MakeKey(owner, marker, "pub-dl"));
          return inserted.has_value() ? Ok() : Status(Fail(inserted.error()));
        });
  }
  Database GuardedHandle(const orm::Options& options) {
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_EXPECT_OK(s);
    Database d(s.value_or(db_), false);
    ZELNOR_EXPECT_OK(d.EnableAccountDeletionGuards(ctx_));
    return d;
  }
  std::string KeysOf(const std::string& marker) {
    return Column("SELECT count(*)::text FROM personal_api_keys WHERE request_id = 'req-" + marker +
                  "'")[0];
  }
};

// Forced, in both orders: the writer paused at the start of its callback (it holds the users
// rows) while the fence starts, or the fence paused at the users rows (it holds its keys) while
// the writer starts. Neither order deadlocks.
TEST_F(LowWorkspaceKeyFenceTest, ForcedCrossingWithTheFence) {
  for (const bool writerFirst : {true, false}) {
    SCOPED_TRACE(writerFirst ? "writer first" : "fence first");
    Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-dl'");
    const AccountDeletionInventory saved = PersonInventory();
    const std::string marker = writerFirst ? "dl-a" : "dl-b";
    testsupport::StatementPause pause(
        writerFirst ? std::function<bool(std::string_view)>([](std::string_view sql) {
          return sql.find("count(") != std::string_view::npos &&
                 sql.find("personal_api_keys") != std::string_view::npos;
        })
                    : testsupport::PersonalKeyRacePause(false));
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = pause.Observer();
    Database pausedDB = GuardedHandle(options);
    Database freeDB = GuardedHandle(orm::Options{});

    Status writerResult, fenceResult;
    std::atomic<bool> secondDone = false;
    std::thread first([&] {
      if (writerFirst) {
        writerResult = Writer(pausedDB, marker);
      } else {
        fenceResult = FenceAccountDeletion(pausedDB, ctx_, "op-dl", saved);
      }
    });
    ASSERT_TRUE(pause.WaitReached());
    std::thread second([&] {
      if (writerFirst) {
        fenceResult = FenceAccountDeletion(freeDB, ctx_, "op-dl", saved);
      } else {
        writerResult = Writer(freeDB, marker);
      }
      secondDone = true;
    });
    EXPECT_TRUE(testsupport::WaitForLockWaiters(db_, ctx_, 1, [&] { return secondDone.load(); }));
    pause.Release();
    first.join();
    second.join();

    if (writerFirst) {
      ZELNOR_EXPECT_OK(writerResult);
      ASSERT_FALSE(fenceResult.ok());
      EXPECT_TRUE(fenceResult.error().Is(ErrAccountDeletionScopeChanged))
          << fenceResult.error().Text();
      EXPECT_EQ(FenceKeysOf("op-dl"), std::vector<std::string>{});
      EXPECT_EQ(KeysOf(marker), "1");
    } else {
      ZELNOR_EXPECT_OK(fenceResult);
      ASSERT_FALSE(writerResult.ok());
      EXPECT_TRUE(writerResult.error().Is(ErrAccountDeleting)) << writerResult.error().Text();
      EXPECT_FALSE(FenceKeysOf("op-dl").empty());
      EXPECT_EQ(KeysOf(marker), "0");
    }
    Exec("DELETE FROM personal_api_keys WHERE request_id = 'req-" + marker + "'");
  }
}

// The same person against the apply of their deletion (fenced first), whose lock set holds the
// owned workspace's keys exclusively too, in both orders: the writer is refused with
// ErrAccountDeleting and the apply commits; neither deadlocks.
TEST_F(LowWorkspaceKeyFenceTest, ForcedCrossingWithTheApply) {
  for (const bool writerFirst : {true, false}) {
    SCOPED_TRACE(writerFirst ? "writer first" : "apply first");
    Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-dl'");
    Exec("UPDATE users SET delete_at = NULL WHERE id = 9");
    const AccountDeletionInventory saved = PersonInventory();
    ZELNOR_ASSERT_OK(FenceAccountDeletion(guarded_, ctx_, "op-dl", saved));
    const std::string marker = writerFirst ? "dl-apply-a" : "dl-apply-b";
    testsupport::StatementPause pause(
        writerFirst ? std::function<bool(std::string_view)>([](std::string_view sql) {
          return sql.find("count(") != std::string_view::npos &&
                 sql.find("personal_api_keys") != std::string_view::npos;
        })
                    : testsupport::PersonalKeyRacePause(false));
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = pause.Observer();
    Database pausedDB = GuardedHandle(options);
    Database freeDB = GuardedHandle(orm::Options{});

    Status writerResult, applyResult;
    std::atomic<bool> secondDone = false;
    std::thread first([&] {
      if (writerFirst) {
        writerResult = Writer(pausedDB, marker);
      } else {
        applyResult = ApplyAccountDeletionSoftDelete(pausedDB, ctx_, "op-dl", "cmd-dl", saved);
      }
    });
    ASSERT_TRUE(pause.WaitReached());
    std::thread second([&] {
      if (writerFirst) {
        applyResult = ApplyAccountDeletionSoftDelete(freeDB, ctx_, "op-dl", "cmd-dl", saved);
      } else {
        writerResult = Writer(freeDB, marker);
      }
      secondDone = true;
    });
    EXPECT_TRUE(testsupport::WaitForLockWaiters(db_, ctx_, 1, [&] { return secondDone.load(); }));
    pause.Release();
    first.join();
    second.join();

    ZELNOR_EXPECT_OK(applyResult);
    ASSERT_FALSE(writerResult.ok());
    EXPECT_TRUE(writerResult.error().Is(ErrAccountDeleting)) << writerResult.error().Text();
    EXPECT_EQ(KeysOf(marker), "0");
  }
}

// Unforced: the writer and the fence start together, 30 rounds. Each round one of them wins; the
// other fails with the deletion's own error, never with a deadlock.
TEST_F(LowWorkspaceKeyFenceTest, RoundsAgainstTheFence) {
  Database writerDB = GuardedHandle(orm::Options{});
  Database fenceDB = GuardedHandle(orm::Options{});
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-dl'");
    Exec("DELETE FROM personal_api_keys WHERE user_id = 9");
    const AccountDeletionInventory saved = PersonInventory();
    const std::string marker = "dl-" + std::to_string(round);
    Status writerResult, fenceResult;
    testsupport::RunAtOnce(2, [&](int i) {
      if (i == 0) {
        writerResult = Writer(writerDB, marker);
      } else {
        fenceResult = FenceAccountDeletion(fenceDB, ctx_, "op-dl", saved);
      }
    });
    if (writerResult.ok()) {
      ASSERT_FALSE(fenceResult.ok());
      EXPECT_TRUE(fenceResult.error().Is(ErrAccountDeletionScopeChanged))
          << fenceResult.error().Text();
    } else {
      EXPECT_TRUE(writerResult.error().Is(ErrAccountDeleting)) << writerResult.error().Text();
      ZELNOR_EXPECT_OK(fenceResult);
    }
  }
}

// Guarded writers of the identity (user updates and stored-template edits, which leave the scope
// as it is, and key inserts, project creations and template creations, which change it) run on
// their own connections while the host inventories and fences until a fence commits (from the
// second try on, the scope-changing writers wait at a gate while the host inventories and fences;
// the others never wait). A fence either fails with ErrAccountDeletionScopeChanged and leaves no
// fence row, or commits; then no writer's row committed after the fence rows, no writer failed
// other than with ErrAccountDeleting (no deadlock), every attempt that started after the fence
// returned was refused and left its marker nowhere, and the identity still has the saved scope.
TEST_F(DeletionFenceTest, GuardedWritersAroundTheFence) {
  Result<orm::Session> writers = OpenSession();
  ZELNOR_ASSERT_OK(writers);
  Database writerDB(*writers, false);
  ZELNOR_ASSERT_OK(writerDB.EnableAccountDeletionGuards(ctx_));
  // The scope-changing writers pass a gate: while the test holds it (from its second fence on),
  // none of them starts a write, so that fence finds the scope unchanged; their attempts wait there
  // and write after the fence.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool hold = false;
  int inflight = 0;
  auto scopeWrite = [&](const std::function<Status()>& write) -> Status {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::unique_lock lock(gateMu);
      gateCv.wait(lock, [&] { return !hold; });
      ++inflight;
    }
    Status st = write();
    {
      std::lock_guard lock(gateMu);
      --inflight;
    }
    gateCv.notify_all();
    return st;
  };
  testsupport::GuardedWriterLoop loop(
      12, [&](const Context& c, int w, const std::string& marker) -> Status {
        if (w >= 9) {
          return scopeWrite([&]() -> Status { return ScopeChangingWrite(writerDB, c, w, marker); });
        }
        if (w >= 6) {
          orm::ColumnMap changes{{"name", marker}};
          return WithStoredTemplateAccountDeletionWrite(
              writerDB, c, 11,
              [&](const Database& tx) -> Status {
                Result<int64_t> n =
                    tx.DB.Model<TemplatesPO>().Where("id = ?", 11).Updates(c, changes);
                return n.has_value() ? Ok() : Status(Fail(n.error()));
              },
              &changes);
        }
        UserPO u;
        u.ID = 1 + w % 2;
        u.Name = marker;
        return UpdateUser(writerDB, c, &u);
      });
  loop.Start();
  ASSERT_TRUE(loop.WaitForAttempts(2));

  AccountDeletionInventory fencedScope;
  std::chrono::system_clock::time_point fencedAt;
  bool committed = false;
  for (int attempt = 0; attempt < 10 && !committed; ++attempt) {
    // Opens the gate when this attempt ends, however it ends.
    struct Open {
      std::mutex& mu;
      std::condition_variable& cv;
      bool& held;
      ~Open() {
        {
          std::lock_guard lock(mu);
          held = false;
        }
        cv.notify_all();
      }
    } open{gateMu, gateCv, hold};
    if (attempt > 0) {
      std::unique_lock lock(gateMu);
      hold = true;
      gateCv.wait(lock, [&] { return inflight == 0; });
    }
    Result<AccountDeletionInventory> inv = InventoryAccountDeletion(guarded_, ctx_, Identity());
    ZELNOR_ASSERT_OK(inv);
    const AccountDeletionInventory stored = RoundTrip(*inv);
    Status st = FenceAccountDeletion(guarded_, ctx_, "op-1", stored);
    fencedAt = std::chrono::system_clock::now();
    if (st.ok()) {
      committed = true;
      fencedScope = stored;
      break;
    }
    ASSERT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged)) << st.error().Text();
    ASSERT_EQ(FenceKeysOf("op-1"), std::vector<std::string>{});
  }
  ASSERT_TRUE(committed);
  // The slowest writer tries twice more after the fence (and so starts one attempt after it).
  std::map<int, int> made;
  for (const auto& a : loop.Attempts()) ++made[a.writer];
  int fewest = made.empty() ? 0 : made.begin()->second;
  for (const auto& [writer, n] : made) fewest = std::min(fewest, n);
  ASSERT_TRUE(loop.WaitForAttempts(fewest + 2));
  loop.Stop();

  const std::vector<std::string> late = Column(
      "SELECT count(*)::text FROM (SELECT xmin FROM users UNION ALL SELECT xmin FROM "
      "personal_api_keys "
      "UNION ALL SELECT xmin FROM projects UNION ALL SELECT xmin FROM templates) r "
      "WHERE pg_xact_commit_timestamp(r.xmin) > (SELECT max(pg_xact_commit_timestamp(xmin)) FROM "
      "account_deletion_fences WHERE operation_id = 'op-1')");
  EXPECT_EQ(late, std::vector<std::string>{"0"});
  int after = 0;
  for (const auto& a : loop.Attempts()) {
    // No deadlock or other failure: a write succeeds or meets the fence.
    if (!a.err.IsNil()) {
      EXPECT_TRUE(a.err.Is(ErrAccountDeleting)) << a.marker << ": " << a.err.Text();
    }
    if (a.started <= fencedAt) continue;
    ++after;
    ASSERT_FALSE(a.err.IsNil()) << a.marker;
    EXPECT_EQ(Column("SELECT count(*)::text FROM users WHERE name = '" + a.marker +
                     "' UNION ALL SELECT count(*)::text FROM personal_api_keys WHERE name LIKE '%" +
                     a.marker + "' UNION ALL SELECT count(*)::text FROM projects WHERE title = '" +
                     a.marker + "' UNION ALL SELECT count(*)::text FROM templates WHERE name = '" +
                     a.marker + "'"),
              (std::vector<std::string>{"0", "0", "0", "0"}))
        << a.marker;
  }
  EXPECT_GT(after, 0);
  Result<AccountDeletionInventory> again = InventoryAccountDeletion(guarded_, ctx_, Identity());
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(ScopeVersion(*again).value_or("?"), ScopeVersion(fencedScope).value_or(""));
}

}  // namespace
}  // namespace zelnor::database
