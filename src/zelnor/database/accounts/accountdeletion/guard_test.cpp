/*
 * Runs the guard functions of guard.h against a real PostgreSQL session and judges them by the
 * statements that session records as well as by their results. The fixture migrates the fence,
 * project and workspace tables, switches the guard on for one handle and forgets what it sent so
 * far. A test then arranges rows through the plain session, where no guard interferes, calls the
 * guarded function through the handle, and compares statement order, lock ids, error identity and
 * stored rows. Tests that need something to happen mid-transaction open a further session whose
 * observer acts just before a chosen statement. The last suite repeats the basic check on SQLite,
 * where the locks are absent.
 */
#include "zelnor/database/accounts/accountdeletion/guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletion/guard_internal.h"
#include "zelnor/database/accounts/accountdeletion/guard_testing.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::MemoryFenceCache;

// The lock statements as PostgreSQL receives them, with $1 for the ? that guard.h shows. They are
// compared for equality, both with the recorded statements and inside observers, so a change to
// the lock's SQL must be made here too or the observers never fire.
constexpr std::string_view kSharedLock = "SELECT pg_advisory_xact_lock_shared($1)";
constexpr std::string_view kExclusiveLock = "SELECT pg_advisory_xact_lock($1)";

// Fixed digests pin the key format. Fence rows outlive the process that wrote them, so a different
// hash input would leave stored fences that no later write could match.
TEST(DeletionFenceKeyTest, KeysAndLockIDs) {
  // Known digests: SHA-256("user\x007") and its lock id.
  EXPECT_EQ(DeletionFenceKey("user", "7"),
            "17b18eedbe3064564f16f611e958334648ba22d75e1ae17edc74fcf0aafc98bf");
  // The id is hashed from the prefixed key, not cut from the key itself: the key starts with hex
  // 17, which read as a signed big-endian number would be positive, while the expected id is
  // negative. The negative value also pins the signed reading.
  EXPECT_EQ(DeletionFenceLockID(DeletionFenceKey("user", "7")), -8254001724828760556);

  struct Case {
    const char* name;
    int64_t user;
    std::string global, external, workspace;
    std::vector<std::string> want;  // unsorted
  };
  // A user id of zero or below and values of nothing but white space name no subject. Padded
  // values hash as their trimmed form, so " g1 " and "g1" share one fence.
  const Case cases[] = {
      {"nothing", 0, "", "", "", {}},
      {"negative user", -3, " ", "\t", "  ", {}},
      {"user only", 7, "", "", "", {DeletionFenceKey("user", "7")}},
      {"trimmed values",
       0,
       " g1 ",
       "e1\n",
       " w1",
       {DeletionFenceKey("global", "g1"), DeletionFenceKey("external", "e1"),
        DeletionFenceKey("workspace", "w1")}},
      {"all four",
       9,
       "g",
       "e",
       "w",
       {DeletionFenceKey("user", "9"), DeletionFenceKey("global", "g"),
        DeletionFenceKey("external", "e"), DeletionFenceKey("workspace", "w")}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = c.want;
    // The expected keys are listed by kind, but the function returns them by digest, and digest
    // order has nothing to do with the order of the kinds.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(DeletionFenceKeys(c.user, c.global, c.external, c.workspace), want) << c.name;
  }
  // Duplicates go and the rest is sorted: b, a, b becomes a, b. Locking depends on both, since two
  // transactions that took the same keys in different orders could deadlock.
  EXPECT_EQ(UniqueDeletionKeys({"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
}

// An unconnected session fails on whatever it sends, so success here means that no statement was
// attempted. The locks succeed in both modes on this dialect, while the fence check tries its read
// and fails.
TEST(DeletionFenceKeyTest, OtherDialectsTakeNoLockButStillCheck) {
  const orm::Session other = orm::UnconnectedSession("mysql");
  const std::vector<std::string> keys = {DeletionFenceKey("user", "7")};
  const Context ctx = Context::Background();
  ZELNOR_EXPECT_OK(LockDeletionKeys(ctx, other, keys, true));
  ZELNOR_EXPECT_OK(LockDeletionKeys(ctx, other, keys, false));
  // A fence table that can't be read is an error and not an admission; the cause follows the fixed
  // prefix.
  Status checked = checkDeletionKeys(ctx, other, keys);
  ASSERT_FALSE(checked.ok());
  EXPECT_TRUE(checked.error().Text().starts_with("account deletion check unavailable: "))
      << checked.error().Text();
  // With no keys the check returns before its read, which is why even this session gives Ok.
  ZELNOR_EXPECT_OK(checkDeletionKeys(ctx, other, {}));
}

// The guard on a database with the fence, project and workspace tables.
class GuardTest : public zelnor::testsupport::PostgresSessionTest {
 protected:
  // Prepares the three tables and a handle with the guard on. The db_ session stays usable beside
  // it for arranging and inspecting rows without locks or fence checks.
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only ends that function, so it has to be tested
    // here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AccountDeletionFencePO, ProjectPO, WorkspacePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    guarded_ = Database(db_, false);
    ZELNOR_ASSERT_OK(guarded_.EnableAccountDeletionGuards(ctx_));
    // Drops the statements of the migration and of enabling the guard, so that tests can compare
    // the recorded list from its first entry.
    statements_.Clear();
  }

  // Stores a project directly, without the guard, so that a test can set up any combination of
  // owner, workspace ids and deletion flag, including ones a guarded write would refuse.
  void Project(const std::string& id, int64_t owner, const std::string& legacy,
               const std::string& ostrande, bool deleted = false) {
    ProjectPO p;
    p.ProjectID = id;
    p.UserID = owner;
    p.LegacyWorkspaceID = legacy;
    p.OstrandeWorkspaceID = ostrande;
    p.IsDeleted = deleted;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  }
  void Workspace(const std::string& legacy, const std::string& ostrande) {
    WorkspacePO w;
    w.WorkspaceID = legacy;
    w.OstrandeWorkspaceID = ostrande;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
  }
  // Plants a fence by raw insert under the given key, with no lock taken and no subject columns
  // filled in. The check matches on the key alone, so this is enough to have a subject refused.
  void Fence(const std::string& key) {
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "INSERT INTO account_deletion_fences (key, operation_id, created_at) VALUES "
                 "(?, 'op', now())",
                 key));
  }
  int64_t Fences() {
    Result<int64_t> n = db_.Model<AccountDeletionFencePO>().Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    // A failed count gives -1, which no expected number of rows equals, so the caller's comparison
    // fails as well.
    return n.value_or(-1);
  }
  // The lock ids of the advisory lock statements recorded, in order.
  std::vector<int64_t> LockIDs(std::string_view statement) {
    std::vector<int64_t> ids;
    for (const auto& s : statements_.Statements()) {
      if (s.sql == statement) ids.push_back(s.args.at(0).int_value());
    }
    return ids;
  }
  // The ids expected for a set of keys, in the order the guard must take them. Keys are sorted and
  // made distinct first and hashed to ids afterwards; the ids themselves need not ascend, so
  // sorting them instead would give a wrong expectation.
  static std::vector<int64_t> LockIDsOf(std::vector<std::string> keys) {
    std::vector<int64_t> ids;
    for (const std::string& k : UniqueDeletionKeys(std::move(keys))) {
      ids.push_back(DeletionFenceLockID(k));
    }
    return ids;
  }

  const Context ctx_ = Context::Background();
  Database guarded_;
};

// With the guard off the callback gets a handle outside any transaction and its error comes back
// unchanged. The empty statement list shows that neither locks nor a check were sent.
TEST_F(GuardTest, GuardOffRunsTheWriteOnTheHandle) {
  Database off(db_, false);
  bool called = false;
  Status st =
      WithAccountDeletionWrite(off, ctx_, 7, "g", "", "w", [&](const Database& h) -> Status {
        called = true;
        EXPECT_FALSE(h.DB.InTransaction());
        return Error::New("from the write");
      });
  EXPECT_TRUE(called);
  EXPECT_EQ(st.error().Text(), "from the write");
  EXPECT_TRUE(statements_.Sql().empty());
  // Installing is not a silent no-op when the guard is off: it fails, so a deletion can't go on
  // believing that its fences stand. The check below, in contrast, admits without reading the
  // table.
  Status install =
      InstallAccountDeletionFences(off, ctx_, "op", std::vector<int64_t>{7}, {}, {}, {});
  EXPECT_EQ(install.error().Text(), "account deletion guards are not enabled");
  ZELNOR_EXPECT_OK(CheckAccountDeletion(off, ctx_, 7, "", "", ""));
  EXPECT_TRUE(statements_.Sql().empty());
}

// Pins the whole statement sequence of a guarded write. The order matters: a check made before the
// locks could miss a fence that commits between the two.
TEST_F(GuardTest, WriteTakesSharedLocksAscendingThenChecksThenWrites) {
  const std::vector<std::string> extra = {"w1", " ", "w2"};
  std::vector<std::string> seen;
  Status st = WithAccountDeletionWrite(
      guarded_, ctx_, 7, "g", "", "w1",
      [&](const Database& tx) -> Status {
        EXPECT_TRUE(tx.DB.InTransaction());
        EXPECT_TRUE(tx.AccountDeletionGuardsEnabled());
        return Ok();
      },
      extra);
  ZELNOR_ASSERT_OK(st);
  // w1 given twice is locked once; the blank id adds nothing.
  const std::vector<int64_t> want =
      LockIDsOf({DeletionFenceKey("user", "7"), DeletionFenceKey("global", "g"),
                 DeletionFenceKey("workspace", "w1"), DeletionFenceKey("workspace", "w2")});
  // LockIDsOf orders by key, so equality here proves the ascending order as well as the set of
  // keys.
  EXPECT_EQ(LockIDs(kSharedLock), want);
  std::vector<std::string> sql = statements_.Sql();
  // BEGIN, four locks, one fence read and COMMIT make seven, which puts the read at index 5. The
  // callback sends nothing itself.
  ASSERT_EQ(sql.size(), 7u);
  EXPECT_EQ(sql.front(), "BEGIN");
  // One read covers the four keys as a single array parameter, and LIMIT 1 suffices because one
  // fence is enough to refuse.
  EXPECT_EQ(sql[5],
            "SELECT \"key\" FROM \"account_deletion_fences\" WHERE (key = ANY($1)) LIMIT 1");
  EXPECT_EQ(sql.back(), "COMMIT");
}

// Without a subject there is nothing to lock or look up, yet the callback still runs between BEGIN
// and COMMIT. A callback that sends several statements therefore stays atomic under the guard even
// when its scope is empty.
TEST_F(GuardTest, EmptyScopeStillRunsATransactionWithoutLocksOrCheck) {
  ZELNOR_ASSERT_OK(WithAccountDeletionWrite(guarded_, ctx_, 0, " ", "", "",
                                            [](const Database&) { return Ok(); }));
  EXPECT_EQ(statements_.Sql(), (std::vector<std::string>{"BEGIN", "COMMIT"}));
}

TEST_F(GuardTest, FencedSubjectsAreRefusedBeforeTheWrite) {
  Fence(DeletionFenceKey("workspace", "w-gone"));
  struct Case {
    const char* name;
    int64_t user;
    std::string workspace;
    std::vector<std::string> extra;
    bool refused;
  };
  // The second row has a free primary workspace and a fenced additional one: a single fenced key
  // anywhere in the scope refuses the whole write. The third shows that a fence on w-gone does not
  // touch w-ok for the same user.
  const Case cases[] = {
      {"fenced workspace", 1, "w-gone", {}, true},
      {"fenced additional workspace", 1, "w-ok", {"w-gone"}, true},
      {"other workspace", 1, "w-ok", {}, false},
  };
  for (const Case& c : cases) {
    bool called = false;
    Status st = WithAccountDeletionWrite(
        guarded_, ctx_, c.user, "", "", c.workspace,
        [&](const Database&) {
          called = true;
          return Ok();
        },
        c.extra);
    EXPECT_EQ(!st.ok() && st.error().Is(ErrAccountDeleting), c.refused) << c.name;
    // The error alone would not show that nothing was written, so the test also requires that a
    // refused write never reached its callback.
    EXPECT_EQ(called, !c.refused) << c.name;
  }
}

// Covers how a project leads to fence keys. A project in a workspace brings the workspace's ids,
// legacy and public; one without a workspace brings its owner instead.
TEST_F(GuardTest, ScopeWriteEdgeCases) {
  Workspace("ws-legacy", "pub-1");
  Project("live", 5, "", "pub-1");
  Project("legacy", 5, "ws-legacy", "");
  Project("personal", 6, "", "");
  Project("deleted", 5, "", "pub-1", true);
  struct Case {
    const char* name;
    std::vector<AccountDeletionWriteScope> scopes;
    std::vector<std::string> fences;
    Error want;        // nil: written
    bool transaction;  // a transaction was opened
  };
  // Cases that test a fence found through a project use user 0, so the project alone can supply
  // the key. The missing project fails in the read made before BEGIN and opens no transaction; the
  // soft-deleted one is found there and refused only by the second read, under the locks.
  const Case cases[] = {
      {"missing project", {{5, "nope", ""}}, {}, orm::ErrRecordNotFound, false},
      {"soft-deleted project", {{5, "deleted", ""}}, {}, ErrProjectDeleted, true},
      {"fenced public workspace",
       {{0, "live", ""}},
       {DeletionFenceKey("workspace", "pub-1")},
       ErrAccountDeleting,
       true},
      {"fenced legacy id of a legacy project",
       {{0, "legacy", ""}},
       {DeletionFenceKey("workspace", "ws-legacy")},
       ErrAccountDeleting,
       true},
      {"fenced owner of a personal project",
       {{0, "personal", ""}},
       {DeletionFenceKey("user", "6")},
       ErrAccountDeleting,
       true},
      {"owner of a workspace project is not fenced through it",
       {{0, "live", ""}},
       {DeletionFenceKey("user", "5")},
       {},
       true},
      {"plain write", {{5, "live", ""}, {0, "", "pub-2"}, {0, "legacy", ""}}, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fences of the case before would otherwise carry over: pub-1, fenced in the third case,
    // belongs to the projects of later ones as well.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM account_deletion_fences"));
    for (const std::string& k : c.fences) Fence(k);
    statements_.Clear();
    bool called = false;
    Status st = WithAccountDeletionScopesWrite(guarded_, ctx_, c.scopes, [&](const Database&) {
      called = true;
      return Ok();
    });
    const std::vector<std::string> sql = statements_.Sql();
    // Tells a refusal made before the transaction from one made inside it, which the returned
    // error alone does not show.
    EXPECT_EQ(std::count(sql.begin(), sql.end(), "BEGIN"), c.transaction ? 1 : 0);
    if (c.want.IsNil()) {
      ZELNOR_EXPECT_OK(st);
      EXPECT_TRUE(called);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
      EXPECT_FALSE(called);
    }
  }
  // A soft-deleted project also answers as an account being deleted.
  Status st = WithProjectAccountDeletionWrite(guarded_, ctx_, 5, "deleted",
                                              [](const Database&) { return Ok(); });
  EXPECT_TRUE(st.error().Is(ErrAccountDeleting));
}

// However many projects a scope write names, each read of them is one statement.
TEST_F(GuardTest, SeventyThousandProjectsAreReadOneStatementAtATime) {
  // This row is bulk-0 and the insert below adds bulk-1 to bulk-69999, so each of the 70,000 ids
  // in the scopes has its project. They share one workspace, which keeps the number of locks
  // small.
  Project("bulk-0", 5, "", "pub-1");
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "INSERT INTO projects (project_id, user_id, workspace_id, "
                            "ostrande_workspace_id, is_deleted, created_at, updated_at) SELECT "
                            "'bulk-' || g, 5, '', 'pub-1', FALSE, now(), now() FROM "
                            "generate_series(1, 69999) g"));
  std::vector<AccountDeletionWriteScope> scopes;
  // PostgreSQL can bind at most 65,535 parameters to a statement, so a read with one parameter per
  // project id would fail at this size.
  for (int i = 0; i < 70000; ++i) scopes.push_back({0, "bulk-" + std::to_string(i), ""});
  scopes.push_back({0, "bulk-7", ""});  // a repeat is read once
  statements_.Clear();
  bool called = false;
  Status st = WithAccountDeletionScopesWrite(guarded_, ctx_, scopes, [&](const Database&) {
    called = true;
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  EXPECT_TRUE(called);
  const std::vector<std::string> sql = statements_.Sql();
  EXPECT_EQ(std::count_if(sql.begin(), sql.end(),
                          [](const std::string& s) {
                            return s.find("FROM \"projects\"") != std::string::npos;
                          }),
            2);  // before the locks and again under them
}

// The project's workspace is read before the locks, because the keys to lock depend on it. This
// test changes it in that gap: the write then holds the lock of pub-1 while the project belongs to
// pub-2, whose fence it never looked up.
TEST_F(GuardTest, ProjectMovedBeforeTheLocksFailsTheWrite) {
  Project("p1", 5, "", "pub-1");
  // The move needs a connection of its own, so that it commits independently of the guarded
  // transaction that is waiting in the observer.
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  // The move happens between the first read and the locks: just before the first lock statement.
  std::atomic<bool> moved{false};
  orm::Options options;
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    // The observer sees one lock statement per key, here for the user and the workspace; exchange
    // lets only the first trigger the move. The update has committed before that lock is sent, so
    // the second read of the project finds pub-2.
    if (s.sql == kSharedLock && !moved.exchange(true)) {
      Result<int64_t> n = other->Exec(
          Context::Background(),
          "UPDATE projects SET ostrande_workspace_id = 'pub-2' WHERE project_id = 'p1'");
      ZELNOR_EXPECT_OK(n);
    }
    return Ok();
  };
  Result<orm::Session> watched = OpenSession(options);
  ZELNOR_ASSERT_OK(watched);
  Database handle(*watched, false);
  ZELNOR_ASSERT_OK(handle.EnableAccountDeletionGuards(ctx_));
  bool called = false;
  Status st = WithProjectAccountDeletionWrite(handle, ctx_, 5, "p1", [&](const Database&) {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged)) << st.error().Text();
  EXPECT_FALSE(called);
}

// Both halves of the run scope are required, and a lack of either is refused before BEGIN. The
// flag is checked while still false, since the last call sets it.
TEST_F(GuardTest, RunVariantNeedsAUserAndAProject) {
  bool called = false;
  auto write = [&](const Database&) {
    called = true;
    return Ok();
  };
  EXPECT_EQ(WithAccountDeletionRunWrite(guarded_, ctx_, 0, "p1", write).error().Text(),
            "account deletion run scope unavailable");
  EXPECT_EQ(WithAccountDeletionRunWrite(guarded_, ctx_, 3, "", write).error().Text(),
            "account deletion run scope unavailable");
  EXPECT_FALSE(called);
  EXPECT_TRUE(statements_.Sql().empty());
  // The requirement belongs to the guard: with the guard off, the same missing user and project do
  // not stop the callback.
  ZELNOR_EXPECT_OK(WithAccountDeletionRunWrite(Database(db_, false), ctx_, 0, "", write));
  EXPECT_TRUE(called);
}

// Covers the install's input checks, its locks, and what a second install leaves of the first.
TEST_F(GuardTest, InstallKeepsFirstRowsAndTakesExclusiveLocks) {
  EXPECT_EQ(InstallAccountDeletionFences(guarded_, ctx_, "  ", std::vector<int64_t>{1}, {}, {}, {})
                .error()
                .Text(),
            "account deletion operation ID required");
  // The list is not empty, but no entry names a subject: user ids 0 and -1 and a blank global id
  // drop out. An install that would fence nothing is an error.
  EXPECT_EQ(InstallAccountDeletionFences(guarded_, ctx_, "op", std::vector<int64_t>{0, -1},
                                         std::vector<std::string>{" "}, {}, {})
                .error()
                .Text(),
            "account deletion subject required");
  statements_.Clear();
  // User 3 appears twice and w1 is padded, so with the global id and pub-1 five inputs make four
  // fences.
  const std::vector<int64_t> users = {3, 3};
  const std::vector<std::string> workspaces = {" w1 ", "pub-1"};
  ZELNOR_ASSERT_OK(InstallAccountDeletionFences(guarded_, ctx_, " op-1", users,
                                                std::vector<std::string>{"g"}, {}, workspaces));
  // The exclusive locks carry the same ids as a writer's shared ones for these subjects. That is
  // what makes an install and a write of one subject wait for each other.
  EXPECT_EQ(
      LockIDs(kExclusiveLock),
      LockIDsOf({DeletionFenceKey("user", "3"), DeletionFenceKey("global", "g"),
                 DeletionFenceKey("workspace", "w1"), DeletionFenceKey("workspace", "pub-1")}));
  const std::vector<std::string> sql = statements_.Sql();
  EXPECT_EQ(std::count_if(sql.begin(), sql.end(),
                          [](const std::string& s) { return s.starts_with("INSERT"); }),
            1);
  ASSERT_EQ(Fences(), 4);
  // An hour passes on the test clock, so a second install that overwrote rows would show a
  // different creation time as well as another operation id.
  clock_.Advance(std::chrono::hours(1));
  ZELNOR_ASSERT_OK(InstallAccountDeletionFences(guarded_, ctx_, "op-2", users, {}, {}, workspaces));
  std::vector<AccountDeletionFencePO> rows;
  ZELNOR_ASSERT_OK(db_.Model<AccountDeletionFencePO>().Order("workspace_id").Find(ctx_, &rows));
  ASSERT_EQ(rows.size(), 4u);
  for (const AccountDeletionFencePO& r : rows) {
    // The operation id is stored as given, with its leading space. Trimming only decides whether
    // it is blank.
    EXPECT_EQ(r.OperationID, " op-1");
    EXPECT_EQ(r.CreatedAt.UnixMicro(), rows[0].CreatedAt.UnixMicro());
  }
  // The user and global rows have no workspace and sort first, leaving pub-1 at index 2 and w1 at
  // index 3. The stored id is the trimmed one.
  EXPECT_EQ(rows[0].WorkspaceID, "");
  EXPECT_EQ(rows[2].WorkspaceID, "pub-1");
  EXPECT_EQ(rows[3].WorkspaceID, "w1");
  EXPECT_TRUE(CheckAccountDeletion(guarded_, ctx_, 3, "", "", "").error().Is(ErrAccountDeleting));
  ZELNOR_EXPECT_OK(CheckAccountDeletion(guarded_, ctx_, 4, "", "", ""));
}

// 20,000 subjects (and a repeat) install one fence each: their rows, four values each, are more
// than a statement may bind at once.
TEST_F(GuardTest, TwentyThousandSubjectsInstallAFenceEach) {
  std::vector<std::string> globals;
  // With the workspace below this makes 20,001 distinct fences. At four values a row they would
  // need 80,004 parameters, past PostgreSQL's limit of 65,535, so a single insert could not carry
  // them.
  for (int i = 0; i < 20000; ++i) globals.push_back("bulk-" + std::to_string(i));
  globals.push_back("bulk-7");
  const std::vector<std::string> workspaces = {"w1"};
  Status st = InstallAccountDeletionFences(guarded_, ctx_, "op", {}, globals, {}, workspaces);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(Fences(), 20001);
  EXPECT_TRUE(
      CheckAccountDeletion(guarded_, ctx_, 0, "bulk-19999", "", "").error().Is(ErrAccountDeleting));
  // Only the workspace fence has this column filled. Finding exactly w1 shows that the batches
  // kept each value in its own row and column.
  Result<std::vector<std::string>> workspace = db_.Model<AccountDeletionFencePO>()
                                                   .Where("workspace_id <> ''")
                                                   .Pluck<std::string>(ctx_, "workspace_id");
  ZELNOR_ASSERT_OK(workspace);
  EXPECT_EQ(*workspace, workspaces);
}

// Checks that the sync reads the table in bounded pages and hands each page to the cache, and what
// it reports on failure and without a cache.
TEST_F(GuardTest, SyncReadsKeysetPagesOfAThousand) {
  auto cache = std::make_shared<MemoryFenceCache>();
  guarded_.SetAccountDeletionFenceCache(cache);
  // Two MD5 digests side by side give 64 hex digits, the length of a real fence key, and let the
  // database generate 2,500 of them in one statement.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "INSERT INTO account_deletion_fences (key, operation_id, created_at) "
                            "SELECT md5(i::text) || md5((i + 1)::text), 'op', now() "
                            "FROM generate_series(1, 2500) AS i"));
  statements_.Clear();
  FenceCacheSync sync = SyncAccountDeletionFenceCache(guarded_, ctx_);
  ASSERT_TRUE(sync.Err.IsNil()) << sync.Err.Text();
  EXPECT_EQ(sync.Added, 2500);
  // The cache gets one call per page: 1000, 1000 and the remaining 500.
  EXPECT_EQ(cache->adds, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(cache->fenced.size(), 2500u);
  // Four statements go out for three calls to the cache, so one of them brought it no keys.
  EXPECT_EQ(statements_.Sent(), 4u);
  // Paging goes by key and not by offset: the bound is strict and the order is that of the key, so
  // a page can continue after the last key of the one before without repeating it.
  const auto first = statements_.Statements().front();
  EXPECT_EQ(
      first.sql,
      "SELECT \"key\" FROM \"account_deletion_fences\" WHERE (key > $1) ORDER BY key ASC LIMIT "
      "1000");
  EXPECT_EQ(first.args.at(0).text(), "");

  cache->addError = Error::New("cache down");
  // Added counts only keys the cache accepted. The first add fails here, so the count is 0
  // although a page had been read.
  sync = SyncAccountDeletionFenceCache(guarded_, ctx_);
  EXPECT_EQ(sync.Added, 0);
  EXPECT_EQ(sync.Err.Text(), "sync account deletion fence cache: cache down");
  guarded_.SetAccountDeletionFenceCache(nullptr);
  // A missing cache is not an error: the result is zero added and no error, even with 2,500 fences
  // in the table.
  sync = SyncAccountDeletionFenceCache(guarded_, ctx_);
  EXPECT_EQ(sync.Added, 0);
  EXPECT_TRUE(sync.Err.IsNil());
}

// The fast check trades strictness for availability: a fence cache that fails must not block
// requests, so the check admits and logs. Publishing is stricter and returns the cache's error.
TEST_F(GuardTest, FastChecksAskTheCacheAndAdmitWhenItFails) {
  std::vector<std::string> lines;
  std::mutex mu;
  // Replaces the process-wide logger with a sink that refers to this test's local variables, which
  // is why it is reset further down, before they go out of scope. The mutex covers log calls from
  // other threads.
  obs::SetGlobalLogger(obs::NewJSONLogger([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return Ok();
  }));
  auto cache = std::make_shared<MemoryFenceCache>();
  guarded_.SetAccountDeletionFenceCache(cache);
  AccountDeletionInventory inventory;
  inventory.Identity.GlobalUID = "g1";
  inventory.Users = {{8, "g2", "ext"}};
  inventory.Workspaces = {
      {.WorkspaceID = "ws-own", .OstrandeWorkspaceID = "pub-own", .Owned = true},
      {.WorkspaceID = "ws-member", .OstrandeWorkspaceID = "pub-member", .Owned = false}};
  ZELNOR_ASSERT_OK(PublishAccountDeletionFences(guarded_, ctx_, inventory));
  // The six keys are g1 from the identity; user 8, g2 and ext from the user; ws-own and pub-own
  // from the owned workspace. A workspace where the person is only a member adds none, since its
  // other people go on using it.
  EXPECT_EQ(cache->fenced.size(), 6u);
  EXPECT_TRUE(cache->fenced.contains(DeletionFenceKey("workspace", "pub-own")));
  EXPECT_FALSE(cache->fenced.contains(DeletionFenceKey("workspace", "ws-member")));

  statements_.Clear();
  // No fence row was ever inserted in this test, so a refusal can only come from the cache.
  EXPECT_TRUE(
      CheckAccountDeletionFast(guarded_, ctx_, 8, "", "", "").error().Is(ErrAccountDeleting));
  ZELNOR_EXPECT_OK(CheckAccountDeletionFast(guarded_, ctx_, 9, "", "", ""));
  EXPECT_TRUE(statements_.Sql().empty());  // the cache answered

  cache->lookupError = Error::New("cache down");
  // The same user 8 was refused a moment ago and is admitted once the lookup fails. Each of the
  // two calls writes its own warning, hence two lines below.
  ZELNOR_EXPECT_OK(CheckAccountDeletionFast(guarded_, ctx_, 8, "", "", ""));
  ZELNOR_EXPECT_OK(CheckAccountDeletionFast(guarded_, ctx_, 8, "", "", ""));
  obs::SetGlobalLogger(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"level\":\"warning\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("account deletion fence cache unavailable; request admitted"),
            std::string::npos);
  EXPECT_NE(lines[0].find("cache down"), std::string::npos);

  cache->addError = Error::New("full");
  EXPECT_EQ(PublishAccountDeletionFences(guarded_, ctx_, inventory).error().Text(),
            "publish account deletion fence cache: full");
}

// Checks how the caller's own fences and those reached through the project combine, and which
// answer wins when the project can't be resolved.
TEST_F(GuardTest, ProjectChecks) {
  Workspace("ws-legacy", "pub-1");
  Project("legacy", 5, "ws-legacy", "");
  Project("personal", 6, "", "");
  Project("unmapped", 6, "ws-unknown", "");
  // The fence stands on the public id, while the project stores only the legacy one. The refusal
  // expected below therefore depends on the workspace row that maps ws-legacy to pub-1.
  Fence(DeletionFenceKey("workspace", "pub-1"));
  Fence(DeletionFenceKey("user", "6"));
  struct Case {
    const char* name;
    int64_t user;
    std::string project;
    std::string want;  // "" admitted, else the error's text
  };
  const std::string deleting = ErrAccountDeleting.Text();
  // A fenced caller gets the deletion error even when the project is unknown or its legacy
  // workspace has no mapping. User 1, who is free, gets the resolution error for the same two
  // projects.
  const Case cases[] = {
      {"legacy project of a fenced public workspace", 1, "legacy", deleting},
      {"personal project of a fenced owner", 1, "personal", deleting},
      {"unknown project, caller free", 1, "nope", "account deletion project scope unavailable"},
      {"unknown project, caller fenced", 6, "nope", deleting},
      {"no project, caller free", 1, "", ""},
      {"unmapped legacy project, caller fenced", 6, "unmapped", deleting},
      {"unmapped legacy project", 1, "unmapped", "WORKSPACE_HISTORY_MAPPING_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    Status st = CheckProjectAccountDeletion(guarded_, ctx_, c.user, c.project);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.want) << c.name;
  }
}

// Blank ids from callers name no subject: they add no fence key, so another owner's fence (a
// workspace, an owner whose project stores empty workspace columns) never refuses them, and they
// install nothing. An empty project id has a meaning of its own: no project, the user alone.
TEST_F(GuardTest, BlankIdsNameNoSubject) {
  Project("personal", 6, "", "");
  // These two fences belong to others. They are the bait: a blank id turned into a key, or matched
  // against empty columns, could hit them and refuse user 1.
  Fence(DeletionFenceKey("workspace", "w-other"));
  Fence(DeletionFenceKey("user", "6"));
  const int64_t fences = Fences();
  for (const std::string id : {"", "  "}) {
    SCOPED_TRACE("[" + id + "]");
    const bool empty = id.empty();
    int calls = 0;
    const AccountDeletionWriteFunc write = [&](const Database&) {
      ++calls;
      return Ok();
    };
    const std::vector<std::string> ids = {id};
    struct Case {
      const char* name;
      std::function<Status()> call;
      std::string want;  // "" admitted, else the error's text
      int calls;
    };
    // Each call runs with an empty and with a padded id. The two differ only for projects: empty
    // means no project, so the write goes ahead for the user alone, while two spaces are looked up
    // as an id and not found. The run write refuses the empty id at once, because it requires a
    // project, and lets the padded one fail in the lookup.
    const Case cases[] = {
        {"check", [&] { return CheckAccountDeletion(guarded_, ctx_, 1, id, id, id); }, "", 0},
        {"fast check", [&] { return CheckAccountDeletionFast(guarded_, ctx_, 1, id, id, id); }, "",
         0},
        {"write",
         [&] { return WithAccountDeletionWrite(guarded_, ctx_, 1, id, id, id, write, ids); }, "",
         1},
        // The empty project id: the user alone. A padded one names no project.
        {"project check", [&] { return CheckProjectAccountDeletion(guarded_, ctx_, 1, id); },
         empty ? "" : "account deletion project scope unavailable", 0},
        {"project write",
         [&] { return WithProjectAccountDeletionWrite(guarded_, ctx_, 1, id, write, ids); },
         empty ? "" : orm::ErrRecordNotFound.Text(), empty ? 1 : 0},
        {"run write", [&] { return WithAccountDeletionRunWrite(guarded_, ctx_, 1, id, write); },
         empty ? "account deletion run scope unavailable" : orm::ErrRecordNotFound.Text(), 0},
        {"install",
         [&] {
           return InstallAccountDeletionFences(guarded_, ctx_, "op-blank", {}, ids, ids, ids);
         },
         "account deletion subject required", 0},
    };
    for (const Case& c : cases) {
      // The counter is shared by the cases, so it restarts for each and shows whether this call
      // alone reached the callback.
      calls = 0;
      Status st = c.call();
      EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.want) << c.name;
      EXPECT_EQ(calls, c.calls) << c.name;
    }
  }
  // The rejected installs of blank subjects left no row behind.
  EXPECT_EQ(Fences(), fences);
}

// Writers of one user and workspace race an installer of the same subject: every write that
// starts after the install committed is refused and leaves nothing; writes holding their locks
// when the install starts finish first; nobody deadlocks; every transaction locks ascending.
TEST_F(GuardTest, InstallerRacesSixteenWriters) {
  constexpr int kWriters = 16;
  // The only two lock sequences allowed in this test, one per subject: 42 with pub-9 in phases one
  // and two, 43 with pub-10 in phase three.
  const std::vector<int64_t> ascending =
      LockIDsOf({DeletionFenceKey("user", "42"), DeletionFenceKey("workspace", "pub-9")});
  const std::vector<int64_t> ascending_third =
      LockIDsOf({DeletionFenceKey("user", "43"), DeletionFenceKey("workspace", "pub-10")});
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE TABLE guarded_writes (writer int, seq int, after_install "
                            "boolean)"));
  // Lock statements seen per thread, to check their order.
  std::mutex mu;
  // Filled by the observer from many threads, hence the mutex. An id may be used again once its
  // thread has been joined, and the main thread runs two installs itself, so one list can hold the
  // locks of several transactions.
  std::map<std::thread::id, std::vector<int64_t>> locks;
  orm::Options options;
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    if (s.sql == kSharedLock || s.sql == kExclusiveLock) {
      std::lock_guard lock(mu);
      locks[std::this_thread::get_id()].push_back(s.args[0].int_value());
    }
    return Ok();
  };
  // Sixteen writers sit in their callbacks, each holding a connection, when the installer asks for
  // another. With a pool of only sixteen it would wait for a connection and never reach the lock
  // that this test is about.
  options.max_open = kWriters + 4;
  Result<orm::Session> pool = OpenSession(options);
  ZELNOR_ASSERT_OK(pool);
  Database handle(*pool, false);
  ZELNOR_ASSERT_OK(handle.EnableAccountDeletionGuards(ctx_));
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(60));  // a deadlock fails here

  // Phase one: every writer holds its locks inside its callback when the installer starts.
  std::latch inside(kWriters);
  std::atomic<bool> release{false};
  std::atomic<bool> installed{false};
  std::vector<std::thread> threads;
  // One slot per writer, sized in advance, so the threads write without a lock and the main thread
  // reads only after joining them.
  std::vector<Status> first(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      first[w] = WithAccountDeletionWrite(
          handle, ctx, 42, "", "", "pub-9", [&](const Database& tx) -> Status {
            // The callback runs only after the locks and the fence check, so once the latch opens,
            // sixteen transactions hold the shared locks at the same time. Exclusive locks here
            // would let just one in, and the wait below would not end.
            inside.count_down();
            while (!release.load()) std::this_thread::yield();
            Result<int64_t> n =
                tx.DB.Exec(ctx, "INSERT INTO guarded_writes VALUES (?, 0, ?)", w, installed.load());
            if (!n) return Fail(n.error());
            return Ok();
          });
    });
  }
  inside.wait();
  Status install;
  std::thread installer([&] {
    install = InstallAccountDeletionFences(handle, ctx, "op", std::vector<int64_t>{42}, {}, {},
                                           std::vector<std::string>{"pub-9"});
    // Set only after the install has returned, and so after its commit. A writer that reads true
    // here has certainly been overtaken by the install.
    installed.store(true);
  });
  // The installer waits for the writers' shared locks.
  for (;;) {
    // Polls from outside the pool until an advisory lock request in this database is waiting,
    // which must be the installer's. Releasing the writers earlier could let them finish before
    // the installer asked for its lock, and the test would then prove nothing.
    Result<int64_t> waiting =
        db_.Exec(ctx,
                 "SELECT 1 FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity WHERE "
                 "datname = current_database()) AND locktype = 'advisory' "
                 "AND NOT granted");
    ZELNOR_ASSERT_OK(waiting);
    if (*waiting > 0) break;
    std::this_thread::yield();
  }
  // The install can't have returned while the sixteen shared locks are still held.
  EXPECT_FALSE(installed.load());
  release.store(true);
  for (std::thread& t : threads) t.join();
  installer.join();
  threads.clear();
  ZELNOR_ASSERT_OK(install);
  // The writes that were in flight are admitted: the install waited for them and did not abort
  // them.
  for (const Status& st : first) ZELNOR_EXPECT_OK(st);

  // Phase two: writers start again while a second install of the same subject runs; every one of
  // them starts after the first install committed.
  std::vector<Status> second(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      second[w] = WithAccountDeletionWrite(
          handle, ctx, 42, "", "", "pub-9", [&](const Database& tx) -> Status {
            Result<int64_t> n =
                tx.DB.Exec(ctx, "INSERT INTO guarded_writes VALUES (?, 1, true)", w);
            if (!n) return Fail(n.error());
            return Ok();
          });
    });
  }
  // Runs on the main thread while the writers of this phase start. It takes the same exclusive
  // locks but keeps the existing rows, so the fences are in force throughout and each write is
  // refused whichever side gets its locks first.
  Status again = InstallAccountDeletionFences(handle, ctx, "op-2", std::vector<int64_t>{42}, {}, {},
                                              std::vector<std::string>{"pub-9"});
  for (std::thread& t : threads) t.join();
  ZELNOR_EXPECT_OK(again);
  for (const Status& st : second) {
    EXPECT_TRUE(!st.ok() && st.error().Is(ErrAccountDeleting));
  }
  Result<int64_t> stored = db_.Model<AccountDeletionFencePO>().Count(ctx_);
  // One row for the user and one for the workspace, from two installs.
  EXPECT_EQ(*stored, 2);
  std::vector<std::tuple<int64_t, int64_t, bool>> rows;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &rows, "SELECT writer, seq, after_install FROM guarded_writes"));
  EXPECT_EQ(rows.size(), static_cast<size_t>(kWriters));  // phases one and two
  for (const auto& [writer, seq, after] : rows) {
    EXPECT_EQ(seq, 0);
    EXPECT_FALSE(after);  // written before the install returned
  }

  // Phase three: writers of another subject loop while its install runs. A write that started after
  // the install returned is refused; a write that ran its callback did so before the install
  // committed (the install waits for its shared locks); a refused write leaves nothing.
  constexpr int kRounds = 25;
  // What one write saw: whether the install had already returned when it began, and how it ended.
  // A false flag allows either ending, because the install can commit just before the flag is set;
  // only true demands a refusal.
  struct Outcome {
    bool started_after = false;
    Status st;
  };
  std::vector<std::vector<Outcome>> outcomes(kWriters, std::vector<Outcome>(kRounds));
  std::atomic<bool> third_installed{false};
  std::latch started(kWriters);
  threads.clear();
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // Reached after a writer's first round is complete. The install starts when all sixteen
        // have counted down, so each writer has at least one write that precedes the fences.
        if (r == 1) started.count_down();
        Outcome& o = outcomes[w][r];
        // Read before the write begins. Read afterwards, it could be true for a write that was
        // rightly admitted before the install.
        o.started_after = third_installed.load();
        o.st = WithAccountDeletionWrite(
            handle, ctx, 43, "", "", "pub-10", [&](const Database& tx) -> Status {
              // Rounds are stored as 100 to 124, apart from the 0 and 1 of the earlier phases, so
              // the query below selects only this phase. The flag is read while the shared locks
              // are held, when the install can't have committed.
              Result<int64_t> n = tx.DB.Exec(ctx, "INSERT INTO guarded_writes VALUES (?, ?, ?)", w,
                                             100 + r, third_installed.load());
              if (!n) return Fail(n.error());
              return Ok();
            });
      }
    });
  }
  started.wait();
  Status third = InstallAccountDeletionFences(handle, ctx, "op-3", std::vector<int64_t>{43}, {}, {},
                                              std::vector<std::string>{"pub-10"});
  third_installed.store(true);
  for (std::thread& t : threads) t.join();
  ZELNOR_ASSERT_OK(third);
  int64_t written = 0;
  for (const auto& per_writer : outcomes) {
    for (const Outcome& o : per_writer) {
      if (o.st.ok()) {
        EXPECT_FALSE(o.started_after);
        ++written;
        continue;
      }
      // Refusal is the only failure accepted, so a deadlock or the 60 second timeout would show up
      // here.
      EXPECT_TRUE(o.st.error().Is(ErrAccountDeleting)) << o.st.error().Text();
    }
  }
  EXPECT_GE(written, kWriters);  // every writer's first round ran before the install started
  Result<int64_t> third_rows = db_.Model<AccountDeletionFencePO>().Count(ctx_);
  EXPECT_EQ(*third_rows, 4);
  std::vector<std::tuple<int64_t, bool>> phase_three;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &phase_three,
                            "SELECT seq, after_install FROM guarded_writes WHERE seq >= 100"));
  // As many rows as successful writes: none was lost, and no refused write left one.
  EXPECT_EQ(static_cast<int64_t>(phase_three.size()), written);
  for (const auto& [seq, after] : phase_three) EXPECT_FALSE(after) << seq;

  for (const auto& [thread, ids] : locks) {
    // Each transaction's locks come in ascending key order; a thread runs its transactions one
    // after another, so its list is one subject's ascending pair repeated.
    ASSERT_EQ(ids.size() % 2, 0u);
    // A refused write also adds a full pair, because it takes both locks before its check. The
    // step of two keeps transactions apart, and comparing whole pairs catches a reversed order
    // that a count would miss.
    for (size_t i = 0; i < ids.size(); i += 2) {
      const std::vector<int64_t> pair = {ids[i], ids[i + 1]};
      EXPECT_TRUE(pair == ascending || pair == ascending_third);
    }
  }
}

// A backend ended after the locks and before the insert: the operation fails and nothing is
// stored.
TEST_F(GuardTest, BackendKilledAfterTheLocks) {
  // Ending the backend has to come from another connection, since the one under test is about to
  // send its insert and will be the one that goes.
  Result<orm::Session> killer = OpenSession();
  ZELNOR_ASSERT_OK(killer);
  // Finds its target by the advisory lock it holds, so the test need not know the process id. The
  // database filter spares other databases on the same server, and the last condition spares the
  // session that runs this.
  constexpr std::string_view kKillLockHolders =
      "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND granted "
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND pid <> pg_backend_pid()";
  orm::Options options;
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    // By the first INSERT the transaction has its locks and has read the fence table, so this is
    // the latest point at which nothing is stored yet.
    if (s.sql.starts_with("INSERT")) {
      ZELNOR_EXPECT_OK(killer->Exec(Context::Background(), kKillLockHolders));
    }
    return Ok();
  };
  Result<orm::Session> watched = OpenSession(options);
  ZELNOR_ASSERT_OK(watched);
  Database handle(*watched, false);
  ZELNOR_ASSERT_OK(handle.EnableAccountDeletionGuards(ctx_));

  // When a backend ends, PostgreSQL rolls back its open transaction and frees its advisory locks,
  // so the failed install leaves neither fences nor a lock that would block the write below.
  Status install =
      InstallAccountDeletionFences(handle, ctx_, "op", std::vector<int64_t>{7}, {}, {}, {});
  EXPECT_FALSE(install.ok());
  EXPECT_EQ(Fences(), 0);

  Status write = WithAccountDeletionWrite(handle, ctx_, 7, "", "", "w", [&](const Database& tx) {
    ProjectPO p;
    p.ProjectID = "p1";
    p.UserID = 7;
    return tx.DB.Create(ctx_, &p);
  });
  EXPECT_FALSE(write.ok());
  // Counted through db_, which holds no advisory lock and so was never a target.
  Result<int64_t> projects = db_.Model<ProjectPO>().Count(ctx_);
  EXPECT_EQ(*projects, 0);
}

// A context that is already cancelled or past its deadline must stop each operation before its
// first statement, BEGIN included, and the error must tell the two apart.
TEST_F(GuardTest, ADoneContextSendsNoStatement) {
  Project("p", 5, "", "pub-1");
  auto cache = std::make_shared<MemoryFenceCache>();
  Database cached = guarded_;
  cached.SetAccountDeletionFenceCache(cache);
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline lies a millisecond in the past, so the context has expired from the start and the
  // test needs no sleep.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  bool called = false;
  const AccountDeletionWriteFunc write = [&](const Database&) {
    called = true;
    return Ok();
  };
  const std::vector<AccountDeletionWriteScope> scopes = {{5, "p", "pub-2"}};
  struct Operation {
    const char* name;
    std::function<Error(const Context&)> call;
  };
  // Brings the Status results to a plain Error, the form in which the sync reports its failure, so
  // one table can hold both kinds.
  auto err = [](const Status& st) { return st.ok() ? Error() : st.error(); };
  const std::vector<Operation> ops = {
      {"WithAccountDeletionWrite",
       [&](const Context& c) {
         return err(WithAccountDeletionWrite(guarded_, c, 5, "g", "e", "w", write));
       }},
      {"WithProjectAccountDeletionWrite",
       [&](const Context& c) {
         return err(WithProjectAccountDeletionWrite(guarded_, c, 5, "p", write));
       }},
      {"WithAccountDeletionScopesWrite",
       [&](const Context& c) {
         return err(WithAccountDeletionScopesWrite(guarded_, c, scopes, write));
       }},
      {"WithAccountDeletionRunWrite",
       [&](const Context& c) {
         return err(WithAccountDeletionRunWrite(guarded_, c, 5, "p", write));
       }},
      {"CheckAccountDeletion",
       [&](const Context& c) { return err(CheckAccountDeletion(guarded_, c, 5, "", "", "")); }},
      {"CheckAccountDeletionFast",
       [&](const Context& c) { return err(CheckAccountDeletionFast(guarded_, c, 5, "", "", "")); }},
      {"CheckProjectAccountDeletion",
       [&](const Context& c) { return err(CheckProjectAccountDeletion(guarded_, c, 5, "p")); }},
      {"InstallAccountDeletionFences",
       [&](const Context& c) {
         return err(
             InstallAccountDeletionFences(guarded_, c, "op", std::vector<int64_t>{5}, {}, {}, {}));
       }},
      {"SyncAccountDeletionFenceCache",
       [&](const Context& c) { return SyncAccountDeletionFenceCache(cached, c).Err; }},
  };
  for (const Operation& op : ops) {
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(op.name) + ": " + want.Text());
      // Cleared for each pair of operation and context, so a statement is charged to the call that
      // sent it.
      statements_.Clear();
      Error e = op.call(c);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(Fences(), 0);
  EXPECT_TRUE(cache->adds.empty());
}

// Fence installation and the guarded writes (their locks, fence reads and the callback's writes)
// are one transaction each: a fault at any statement, or a backend ended before it, leaves the
// fences and projects as they were.
TEST_F(GuardTest, AtomicitySweep) {
  // The sweep supplies the session on which it injects its faults. This puts that session into a
  // handle that has the guard on already, so enabling the guard adds no statement to the operation
  // under test.
  auto guardedOn = [&](const orm::Session& s) {
    Database db = guarded_;
    db.DB = s;
    return db;
  };
  // Two updates of the same row, so that a fault between them would be visible: a renamed title
  // without the new type means the callback's writes were not one transaction.
  auto retitle = [](const Context& ctx, const Database& db) -> Status {
    Result<int64_t> n = db.DB.Exec(
        ctx, "UPDATE projects SET title = 'renamed' WHERE project_id = ?", std::string("p1"));
    if (!n) return Fail(n.error());
    n = db.DB.Exec(ctx, "UPDATE projects SET type = 'canvas' WHERE project_id = ?",
                   std::string("p1"));
    return testsupport::SweepStatus(n);
  };
  auto seed = [&](const Context&) -> Status {
    Project("p1", 1, "", "pub-1");
    return Ok();
  };
  const std::vector<std::string> tables = {"account_deletion_fences", "projects"};
  // One row for the install and one for each way of finding the subjects: given directly, or
  // reached through a project, which adds the project reads to the statements where a fault can
  // strike. The install's created_at is listed as volatile because it holds the time of the run.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "InstallAccountDeletionFences",
          .tables = tables,
          .setup = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return InstallAccountDeletionFences(guardedOn(s), ctx, "op-1", std::vector<int64_t>{66},
                                                {}, {}, std::vector<std::string>{"ws-gone"});
          },
          .volatile_columns = {"created_at"},
      },
      {
          .operation = "WithAccountDeletionWrite",
          .tables = tables,
          .setup = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return WithAccountDeletionWrite(guardedOn(s), ctx, 1, "", "", "pub-1",
                                            [&](const Database& db) { return retitle(ctx, db); });
          },
      },
      {
          .operation = "WithAccountDeletionScopesWrite",
          .tables = tables,
          .setup = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const std::vector<AccountDeletionWriteScope> scopes = {{1, "p1", ""}};
            return WithAccountDeletionScopesWrite(
                guardedOn(s), ctx, scopes, [&](const Database& db) { return retitle(ctx, db); });
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("accounts/accountdeletion", rows);
}

// Takes its session from the dialect given as the test parameter, so one test body runs on both
// databases.
class GuardDialectTest : public zelnor::testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, GuardDialectTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// SQLite sends no advisory lock, but a fence must refuse there just the same, so the test counts
// locks and checks separately.
TEST_P(GuardDialectTest, ChecksOnEveryDialectLocksOnlyOnPostgres) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<AccountDeletionFencePO>(ctx_));
  Database handle(db_, false);
  ZELNOR_ASSERT_OK(handle.EnableAccountDeletionGuards(ctx_));
  ZELNOR_ASSERT_OK(InstallAccountDeletionFences(handle, ctx_, "op", {}, {}, {},
                                                std::vector<std::string>{"w-gone"}));
  // The install has its own locks and its own statement on the fence table; without this they
  // would be counted with the writes'.
  statements_.Clear();
  Status fenced = WithAccountDeletionWrite(handle, ctx_, 1, "", "", "w-gone",
                                           [](const Database&) { return Ok(); });
  EXPECT_TRUE(fenced.error().Is(ErrAccountDeleting));
  Status free = WithAccountDeletionWrite(handle, ctx_, 1, "", "", "w-ok",
                                         [](const Database&) { return Ok(); });
  ZELNOR_EXPECT_OK(free);
  size_t lock_statements = 0, checks = 0;
  for (const std::string& sql : statements_.Sql()) {
    if (sql.find("pg_advisory") != std::string::npos) ++lock_statements;
    if (sql.find("account_deletion_fences") != std::string::npos) ++checks;
  }
  EXPECT_EQ(checks, 2u);
  // Each write has two keys, user 1 and its workspace, and the refused one takes its locks before
  // it finds the fence: two writes by two locks make four.
  EXPECT_EQ(lock_statements, postgres() ? 4u : 0u);
}

}  // namespace
}  // namespace zelnor::database
