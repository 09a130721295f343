/*
 * Checks the locks from outside, by what the server or the slot table shows while they are held.
 * The PostgreSQL tests take locks through one session and look at pg_locks and pg_stat_activity
 * through another, and they recompute the lock id in SQL to compare it with the C++ one. The
 * SQLite tests search for paths whose digests share a first byte, so that they can make two
 * different names collide. Tests that block a second caller run it in a thread, and read its
 * result after the join.
 */
#include "zelnor/database/workspace/uploads/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/database/workspace/uploads/locks_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::milliseconds;

TEST(UploadLocksTest, OneTableWithASlotPerDigestByte) {
  EXPECT_EQ(localUploadLocks().size(), 256u);
  // Callers exclude each other only if they all reach the same table, so the address must not
  // change between calls.
  EXPECT_EQ(&localUploadLocks(), &localUploadLocks());
}

// A handle without a session gets as far as the dialect and is refused there. The same handle with
// a cancelled context reports the cancellation instead, which shows the order of the two checks.
TEST(UploadLocksTest, OtherDialectsAreRefusedAfterTheContextCheck) {
  const Database none;  // no session: its dialect is ""
  Result<LockRelease> r = AcquireUploadPathLock(none, Context::Background(), "a/b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "upload materialization lock is unsupported for database \"\"");
  r = AcquireAssetLibraryIdentityLock(none, Context::Background(), "asset:1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "upload materialization lock is unsupported for database \"\"");

  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  r = AcquireUploadPathLock(none, done, "a/b");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(context::Canceled)) << r.error().Text();
}

// Which lock a call takes: an upload path or an asset identity.
struct LockCall {
  bool asset;
  std::string subject;
};

Result<LockRelease> Acquire(const Database& db, const Context& ctx, const LockCall& call) {
  return call.asset ? AcquireAssetLibraryIdentityLock(db, ctx, call.subject)
                    : AcquireUploadPathLock(db, ctx, call.subject);
}

std::string Describe(const LockCall& call) {
  return std::string(call.asset ? "asset " : "upload ") + "\"" + call.subject + "\"";
}

LockCall Upload(std::string path) { return {false, std::move(path)}; }
LockCall Asset(std::string canonical) { return {true, std::move(canonical)}; }

// Polls pred until it holds; false after 30 seconds.
bool Eventually(const std::function<bool()>& pred) {
  // The steady clock keeps the limit at 30 seconds even if the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

// Locks are taken through store_ and watched through observer_. The separate session lets the
// checks run while the locks under test occupy connections, and its own backend is left out of the
// transaction count.
class UploadLocksPostgresTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Result<orm::Session> observer = OpenSession();
    ZELNOR_ASSERT_OK(observer);
    observer_ = *observer;
  }

  // Advisory locks of this database in pg_locks (granted or waited for).
  int64_t AdvisoryLocks(bool granted) {
    // pg_locks covers the whole server, so the filter on the database keeps out locks held in
    // other databases.
    Result<orm::ResultSet> rs = observer_.Query(
        ctx_,
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted = ? AND "
        "database = (SELECT oid FROM pg_database WHERE datname = current_database())",
        granted);
    ZELNOR_EXPECT_OK(rs);
    // A failed query gives -1, which equals none of the counts the tests expect and so cannot pass
    // for "no locks".
    return rs ? rs->At(0, 0).int_value() : -1;
  }

  // Sessions of this database inside a transaction (a held lock keeps one open).
  // Backends of this database idle inside a transaction. A rollback may still be on its way to the
  // server when an operation returns (it is sent without waiting for the answer), so checks that
  // follow one wait for the count.
  int64_t OpenTransactions() {
    // The pattern also matches "idle in transaction (aborted)". A backend still waiting for a lock
    // is active and not idle, so a blocked waiter is not counted here.
    Result<orm::ResultSet> rs = observer_.Query(
        ctx_,
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'");
    ZELNOR_EXPECT_OK(rs);
    return rs ? rs->At(0, 0).int_value() : -1;
  }

  // Whether another process computing the id from the name on the server finds it free: the id is
  // the first eight bytes of SHA-256(prefix, 0x00, subject), big-endian signed.
  bool FreeOnServer(const std::string& prefix, const std::string& subject) {
    // The first 16 hex digits are the first eight bytes of the digest; cast through bit(64) they
    // become the signed id. The try variant returns at once instead of waiting, and a lock it does
    // get ends with the statement's own transaction, so asking does not keep the lock.
    Result<orm::ResultSet> rs = observer_.Query(
        ctx_,
        "SELECT pg_try_advisory_xact_lock(('x' || left(encode(sha256(convert_to(?, 'UTF8') || "
        "'\\x00'::bytea || convert_to(?, 'UTF8')), 'hex'), 16))::bit(64)::bigint)",
        prefix, subject);
    ZELNOR_EXPECT_OK(rs);
    // A failed query counts as not free, besides being reported by the expectation above.
    return rs && rs->At(0, 0).bool_value();
  }

  const Context ctx_ = Context::Background();
  Database store_;
  orm::Session observer_;  // looks at the server from its own pool
};

// Each pair is taken in turn while the first lock is still held. A pair that shares a lock must
// make the second call wait until the release; any other pair must be holdable together.
TEST_F(UploadLocksPostgresTest, SpellingsOfOnePathShareALockAndOtherNamesDoNot) {
  struct Case {
    LockCall held, other;
    bool shared;
  };
  // Traced through the cleaning: "../a//c/." loses its empty and "." parts and becomes "../a/c",
  // "/../a" becomes "/a" because the root has no parent, and "" becomes ".".
  const Case cases[] = {
      {Upload("a/b/../c"), Upload("a/c"), true},
      {Upload("a//c"), Upload("a/c"), true},
      {Upload("a/c/"), Upload("a/c"), true},
      {Upload("./a/./c"), Upload("a/c"), true},
      {Upload("../a/c"), Upload("../a//c/."), true},
      {Upload("/../a"), Upload("/a"), true},
      {Upload(""), Upload("."), true},
      {Upload("../a/c"), Upload("a/c"), false},  // a leading ".." of a relative path stays
      {Upload("/a/c"), Upload("a/c"), false},
      {Upload("a\\c"), Upload("a/c"), false},  // "/" is the only separator
      {Upload("a/c"), Upload("a/d"), false},
      {Upload("a/c"), Asset("a/c"), false},  // different prefixes, different names
      {Asset("a//c"), Asset("a/c"), false},  // identities are taken as given
      {Asset("id-1"), Asset("id-1"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.held) + " then " + Describe(c.other));
    Result<LockRelease> held = Acquire(store_, ctx_, c.held);
    ZELNOR_ASSERT_OK(held);
    if (!c.shared) {
      // If the two names shared a lock by mistake, the second call would wait for a lock this same
      // thread holds. The limit turns that into a failed assertion instead of a hang.
      auto [bounded, cancel] = WithTimeout(ctx_, std::chrono::seconds(30));
      Result<LockRelease> other = Acquire(store_, bounded, c.other);
      ZELNOR_ASSERT_OK(other);
      (*other)();
      (*held)();
      continue;
    }
    std::optional<Result<LockRelease>> other;
    // The only thing read while the waiter may still be running, hence atomic. The result itself
    // is read after the join.
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      other = Acquire(store_, ctx_, c.other);
      returned = true;
    });
    // One ungranted lock on the server means the second call has really arrived there and is
    // blocked. Without this, the check that it has not returned could pass merely because the
    // thread had not started. The expectation does not leave the test on failure, so the waiter is
    // still released and joined.
    EXPECT_TRUE(Eventually([&] { return AdvisoryLocks(false) == 1; }));
    EXPECT_FALSE(returned.load());  // still waiting
    (*held)();
    waiter.join();
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->has_value()) << other->error().Text();
    (**other)();
  }
  EXPECT_EQ(AdvisoryLocks(true), 0);
}

// The id is computed a second time in SQL from a name written out by hand, so a change in the
// prefix, the zero byte, the cleaning or the byte order makes the two disagree.
TEST_F(UploadLocksPostgresTest, LockIdIsTheDigestAnotherProcessComputes) {
  struct Case {
    LockCall call;
    std::string prefix, subject;  // the name another process builds
  };
  // The paths are cleaned before they are hashed, while the identity with the doubled slash and
  // the spaces goes in untouched. The accented path checks that both sides hash the same UTF-8
  // bytes, and the empty identity that a lock exists for it too.
  const Case cases[] = {
      {Upload("uploads/u1/../u1/a.png"), "upload_materialization", "uploads/u1/a.png"},
      {Upload("/data//x/./y.mp4"), "upload_materialization", "/data/x/y.mp4"},
      {Upload("répertoire/ü.txt"), "upload_materialization", "répertoire/ü.txt"},
      {Asset("sha256:abc"), "asset_library_identity", "sha256:abc"},
      {Asset("  spaced//id  "), "asset_library_identity", "  spaced//id  "},
      {Asset(""), "asset_library_identity", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.call));
    // Free before, taken during and free after: the first check rules out a lock left over from an
    // earlier case, which would make the middle one pass for the wrong reason.
    ASSERT_TRUE(FreeOnServer(c.prefix, c.subject));
    Result<LockRelease> held = Acquire(store_, ctx_, c.call);
    ZELNOR_ASSERT_OK(held);
    EXPECT_FALSE(FreeOnServer(c.prefix, c.subject));
    (*held)();
    EXPECT_TRUE(FreeOnServer(c.prefix, c.subject));
  }
}

TEST_F(UploadLocksPostgresTest, ReleaseRunsOnceWhoeverCallsIt) {
  Result<LockRelease> held = AcquireUploadPathLock(store_, ctx_, "a/c");
  ZELNOR_ASSERT_OK(held);
  EXPECT_EQ(OpenTransactions(), 1);
  // Each thread gets its own copy of the release function. The copies share one flag, so of the
  // two racing calls and the third one below, a single one rolls the transaction back.
  std::thread a(*held), b(*held);
  a.join();
  b.join();
  (*held)();
  EXPECT_EQ(AdvisoryLocks(true), 0);
  EXPECT_TRUE(Eventually([&] { return OpenTransactions() == 0; }));
  EXPECT_TRUE(FreeOnServer("upload_materialization", "a/c"));
  // The lock can be taken again after the repeated releases.
  Result<LockRelease> again = AcquireUploadPathLock(store_, ctx_, "a/c");
  ZELNOR_ASSERT_OK(again);
  (*again)();
}

TEST_F(UploadLocksPostgresTest, CancellingTheWaiterEndsItsWaitAtOnce) {
  Result<LockRelease> held = AcquireUploadPathLock(store_, ctx_, "a/c");
  ZELNOR_ASSERT_OK(held);
  auto [waiting, cancel] = WithCancel(ctx_);
  std::optional<Result<LockRelease>> other;
  // The init-capture copies the context into the thread under the same name; waiting is a
  // structured binding, which lambdas could not capture directly before C++20.
  std::thread waiter(
      [&, waiting = waiting] { other = AcquireUploadPathLock(store_, waiting, "a/c"); });
  // Waits until the request is blocked on the server. A cancel that came earlier could be caught
  // by the context check at the start, whose error lacks the "acquire upload materialization lock"
  // text expected below.
  ASSERT_TRUE(Eventually([&] { return AdvisoryLocks(false) == 1; }));
  cancel();
  waiter.join();  // the holder still holds: the waiter came back through the cancellation
  ASSERT_TRUE(other.has_value());
  ASSERT_FALSE(other->has_value());
  EXPECT_EQ(other->error().Text(), "acquire upload materialization lock: context canceled");
  EXPECT_TRUE(other->error().Is(context::Canceled));
  // The waiter's transaction is gone; the holder's remains.
  EXPECT_EQ(AdvisoryLocks(false), 0);
  EXPECT_TRUE(Eventually([&] { return OpenTransactions() == 1; }));
  EXPECT_FALSE(FreeOnServer("upload_materialization", "a/c"));
  (*held)();
  EXPECT_TRUE(FreeOnServer("upload_materialization", "a/c"));
}

// A holder whose connection dies must not keep others out, and its late release must not disturb
// whoever took the lock next.
TEST_F(UploadLocksPostgresTest, TerminatingTheHoldersBackendFreesTheLock) {
  Result<LockRelease> held = AcquireAssetLibraryIdentityLock(store_, ctx_, "asset-7");
  ZELNOR_ASSERT_OK(held);
  // Ends every backend of this database that holds an advisory lock. The size check below confirms
  // that this was the one holder.
  Result<orm::ResultSet> killed = observer_.Query(
      ctx_,
      "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
      "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  ZELNOR_ASSERT_OK(killed);
  ASSERT_EQ(killed->size(), 1u);
  ASSERT_TRUE(Eventually([&] { return AdvisoryLocks(true) == 0; }));

  auto [bounded, cancel] = WithTimeout(ctx_, std::chrono::seconds(30));
  // Taken before the old holder's release is called, so that the check after it can tell whether
  // that release freed a lock it no longer owned.
  Result<LockRelease> next = AcquireAssetLibraryIdentityLock(store_, bounded, "asset-7");
  ZELNOR_ASSERT_OK(next);
  (*held)();  // the old holder's release finds its connection gone and does nothing harmful
  EXPECT_FALSE(FreeOnServer("asset_library_identity", "asset-7"));
  (*next)();
  EXPECT_TRUE(FreeOnServer("asset_library_identity", "asset-7"));
}

// The lock's transaction is bound to the holder's context: its end rolls the transaction back
// and gives the connection back to the pool, unasked.
TEST_F(UploadLocksPostgresTest, CancellingTheHoldersContextFreesTheLock) {
  orm::Options options;
  // With a single connection, the second acquire below can succeed only if the cancelled lock has
  // given its connection back.
  options.max_open = 1;
  // The locks are taken on this new session and not on db_, so it needs the statement recorder
  // attached for the checks below to see what it sends.
  options.observer = statements_.Observer();
  Result<orm::Session> one = OpenSession(options);
  ZELNOR_ASSERT_OK(one);
  const Database single(*one, false);

  auto [holding, cancel] = WithCancel(ctx_);
  Result<LockRelease> held = AcquireUploadPathLock(single, holding, "a/c");
  ZELNOR_ASSERT_OK(held);
  EXPECT_FALSE(FreeOnServer("upload_materialization", "a/c"));
  // Drops the statements of the acquire, leaving the list to show just what the cancellation
  // sends.
  statements_.Clear();
  cancel();
  EXPECT_EQ(statements_.Sql(), std::vector<std::string>{"ROLLBACK"});  // sent by cancel itself
  EXPECT_TRUE(Eventually([&] { return FreeOnServer("upload_materialization", "a/c"); }));
  EXPECT_TRUE(Eventually([&] { return OpenTransactions() == 0; }));

  // The pool's only connection is free again: the next lock takes it.
  auto [bounded, stop] = WithTimeout(ctx_, std::chrono::seconds(30));
  // The same path as before, so this needs both the connection and the lock itself to be free.
  Result<LockRelease> next = AcquireUploadPathLock(single, bounded, "a/c");
  ZELNOR_ASSERT_OK(next);
  statements_.Clear();
  (*held)();  // the ended transaction's release sends nothing and frees nothing
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_FALSE(FreeOnServer("upload_materialization", "a/c"));
  (*next)();
  EXPECT_TRUE(FreeOnServer("upload_materialization", "a/c"));
}

// Pins the exact traffic: two statements to take a lock and one to free it, with no query before
// or between them. The second release adds nothing to the list.
TEST_F(UploadLocksPostgresTest, StatementsOfAcquireAndRelease) {
  for (const LockCall& call : {Upload("a/c"), Asset("a/c")}) {
    SCOPED_TRACE(Describe(call));
    statements_.Clear();
    Result<LockRelease> held = Acquire(store_, ctx_, call);
    ZELNOR_ASSERT_OK(held);
    // The source writes the parameter as "?", while the recorder shows it in PostgreSQL's numbered
    // form.
    EXPECT_EQ(statements_.Sql(),
              (std::vector<std::string>{"BEGIN", "SELECT pg_advisory_xact_lock($1)"}));
    statements_.Clear();
    (*held)();
    (*held)();
    EXPECT_EQ(statements_.Sql(), std::vector<std::string>{"ROLLBACK"});
  }
}

// A fault on either statement of the lock's transaction: nothing is held and no transaction is
// left open.
TEST_F(UploadLocksPostgresTest, AFaultInTheLocksTransactionHoldsNothing) {
  const Error injected = Error::New("injected fault");
  struct Case {
    // Counts the statements of one acquire from 1: BEGIN is 1 and the lock statement is 2.
    size_t at;
    std::string want;
    std::vector<std::string> sql;
  };
  // If BEGIN fails there is no transaction, so the error comes back as it is and no ROLLBACK
  // follows. If the lock statement fails, the transaction is already open: the error gains its
  // prefix and the rollback must be sent.
  const Case cases[] = {
      {1, "injected fault", {"BEGIN"}},
      {2,
       "acquire upload materialization lock: injected fault",
       {"BEGIN", "SELECT pg_advisory_xact_lock($1)", "ROLLBACK"}},
  };
  for (const Case& c : cases) {
    for (const LockCall& call : {Upload("a/c"), Asset("a/c")}) {
      SCOPED_TRACE(Describe(call) + " failing at " + std::to_string(c.at));
      statements_.Clear();
      statements_.FailAt(c.at, injected);
      Result<LockRelease> r = Acquire(store_, ctx_, call);
      // Position 0 matches no statement and so switches the fault off before the next case.
      statements_.FailAt(0, Error());
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
      // Holds for the prefixed error too, because %w keeps the cause reachable.
      EXPECT_TRUE(r.error().Is(injected));
      EXPECT_EQ(statements_.Sql(), c.sql);
      EXPECT_TRUE(Eventually([&] { return OpenTransactions() == 0; }));
      EXPECT_EQ(AdvisoryLocks(true), 0);
    }
  }
}

TEST_F(UploadLocksPostgresTest, ATransactionCopyGetsTheBeginError) {
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // WithTx binds the handle to the outer transaction, where a second one cannot be opened.
    // Taking the lock inside the caller's transaction would be no substitute: the release is a
    // rollback, which would undo the caller's work as well.
    Result<LockRelease> r = AcquireUploadPathLock(store_.WithTx(tx), ctx_, "a/c");
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(r.error().Is(orm::ErrInvalidTransaction)) << r.error().Text();
      EXPECT_EQ(r.error().Text(), orm::ErrInvalidTransaction.Text());  // as it came
    }
    // Returning success lets the outer transaction commit, which shows that the refused lock left
    // it usable.
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  EXPECT_TRUE(FreeOnServer("upload_materialization", "a/c"));
}

TEST_F(UploadLocksPostgresTest, ADoneContextTakesNothing) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A deadline one millisecond in the past has expired from the start, so nothing has to be waited
  // for.
  auto [expired, unused] = WithDeadline(ctx_, std::chrono::steady_clock::now() - milliseconds(1));
  struct Case {
    Context ctx;
    Error want;
  };
  // Cleared once before the loop, so the final check covers both contexts and both kinds of lock
  // together.
  statements_.Clear();
  for (const Case& c :
       {Case{cancelled, context::Canceled}, Case{expired, context::DeadlineExceeded}}) {
    for (const LockCall& call : {Upload("a/c"), Asset("a/c")}) {
      Result<LockRelease> r = Acquire(store_, c.ctx, call);
      ASSERT_FALSE(r.has_value()) << Describe(call);
      EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
      EXPECT_EQ(r.error().Text(), c.want.Text());  // unwrapped
    }
  }
  EXPECT_TRUE(statements_.Statements().empty());  // nothing sent, nothing refused
  EXPECT_EQ(OpenTransactions(), 0);
  EXPECT_EQ(AdvisoryLocks(true), 0);
}

// Four locks on four different paths use up a pool of four. They do not compete for a name, so
// what the fifth call lacks is a connection.
TEST_F(UploadLocksPostgresTest, EachHeldLockOccupiesAConnectionOfThePool) {
  orm::Options options;
  options.max_open = 4;
  Result<orm::Session> four = OpenSession(options);
  ZELNOR_ASSERT_OK(four);
  const Database small(*four, false);
  std::vector<LockRelease> held;
  for (int i = 0; i < 4; ++i) {
    Result<LockRelease> r = AcquireUploadPathLock(small, ctx_, "p/" + std::to_string(i));
    ZELNOR_ASSERT_OK(r);
    held.push_back(*r);
  }
  EXPECT_EQ(OpenTransactions(), 4);
  {
    // Short, because this wait is meant to run out: nothing is released while it lasts.
    auto [bounded, cancel] = WithTimeout(ctx_, milliseconds(100));
    Result<LockRelease> fifth = AcquireUploadPathLock(small, bounded, "p/4");
    ASSERT_FALSE(fifth.has_value());
    // No connection for the transaction: the begin error, as it came.
    EXPECT_TRUE(fifth.error().Is(context::DeadlineExceeded)) << fifth.error().Text();
    EXPECT_EQ(fifth.error().Text(), "context deadline exceeded");
  }
  // Giving back one lock is enough for a fifth to be taken, although its path has nothing to do
  // with the one released.
  held[0]();
  Result<LockRelease> fifth = AcquireUploadPathLock(small, ctx_, "p/4");
  ZELNOR_ASSERT_OK(fifth);
  (*fifth)();
  // This calls the first release a second time, which is harmless because a release runs once.
  for (LockRelease& r : held) r();
  EXPECT_TRUE(Eventually([&] { return OpenTransactions() == 0; }));
}

// On SQLite the locks are the process's slots.
class UploadLocksSqliteTest : public testsupport::SqliteSessionTest {
 protected:
  void SetUp() override {
    SqliteSessionTest::SetUp();
    store_ = Database(db_, false);
  }

  // Upload paths whose lock digests start with the same byte (one slot), and one in another slot.
  struct Paths {
    std::string first, same_slot, other_slot;
  };
  // Searches for colliding paths instead of listing known ones. The first path fixes the slot, and
  // "slot/1", "slot/2" and so on are tried until one falls into the same slot and one into
  // another.
  static Paths FindPaths() {
    auto slot = [](const std::string& path) {
      // Builds the name as the lock code does. The zero byte is added as a character, since inside
      // a string literal it would end the text. The candidates are already clean paths, so no
      // cleaning is needed here.
      return Sha256(std::string("upload_materialization") + '\0' + path)[0];
    };
    Paths p{"slot/0", "", ""};
    // Another path shares the slot with a chance of 1 in 256, so the search usually takes a few
    // hundred hashes. It has no upper limit and ends once both paths are found.
    for (int i = 1; p.same_slot.empty() || p.other_slot.empty(); ++i) {
      std::string candidate = "slot/" + std::to_string(i);
      if (slot(candidate) == slot(p.first)) {
        if (p.same_slot.empty()) p.same_slot = candidate;
      } else if (p.other_slot.empty()) {
        p.other_slot = candidate;
      }
    }
    return p;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(UploadLocksSqliteTest, NamesOfOneSlotWaitForEachOther) {
  const Paths p = FindPaths();
  Result<LockRelease> held = AcquireUploadPathLock(store_, ctx_, p.first);
  ZELNOR_ASSERT_OK(held);
  // The same path, another spelling of it and a different path in the same slot all have to wait,
  // and each gives up after 20 milliseconds.
  for (const std::string& path : {p.first, std::string("./") + p.first, p.same_slot}) {
    auto [bounded, cancel] = WithTimeout(ctx_, milliseconds(20));
    Result<LockRelease> r = AcquireUploadPathLock(store_, bounded, path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().Text(), "context deadline exceeded") << path;
  }
  // Succeeds while the first slot is still taken, so the waits above came from the shared slot and
  // not from the table as a whole.
  Result<LockRelease> other = AcquireUploadPathLock(store_, ctx_, p.other_slot);
  ZELNOR_ASSERT_OK(other);

  std::optional<Result<LockRelease>> next;
  // Whether this thread asks before or after the release below, it ends up with the slot, so the
  // test does not depend on timing.
  std::thread waiter([&] { next = AcquireUploadPathLock(store_, ctx_, p.same_slot); });
  (*held)();
  (*held)();  // a second call does not free the slot again
  waiter.join();
  ASSERT_TRUE(next.has_value() && next->has_value());
  {
    auto [bounded, cancel] = WithTimeout(ctx_, milliseconds(20));
    // Had the second release given the slot back once more, this call could get it although the
    // waiter is holding it.
    Result<LockRelease> r = AcquireUploadPathLock(store_, bounded, p.first);
    ASSERT_FALSE(r.has_value());  // the slot is with the waiter now
  }
  (**next)();
  (*other)();
}

TEST_F(UploadLocksSqliteTest, TheContextEndsTheWait) {
  const Paths p = FindPaths();
  Result<LockRelease> held = AcquireUploadPathLock(store_, ctx_, p.first);
  ZELNOR_ASSERT_OK(held);
  auto [waiting, cancel] = WithCancel(ctx_);
  std::optional<Result<LockRelease>> r;
  std::thread waiter(
      [&, waiting = waiting] { r = AcquireUploadPathLock(store_, waiting, p.same_slot); });
  // The cancellation may arrive before the thread asks or while it waits. Both ways lead to the
  // same error, so no synchronisation is needed.
  cancel();
  // The holder has not released yet, so this join returns only because the cancellation ended the
  // wait.
  waiter.join();
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_TRUE(r->error().Is(context::Canceled));
  (*held)();
  // The abandoned wait must not have used up the slot: after the holder's release, the same path
  // can be locked again.
  Result<LockRelease> again = AcquireUploadPathLock(store_, ctx_, p.same_slot);
  ZELNOR_ASSERT_OK(again);
  (*again)();
}

}  // namespace
}  // namespace zelnor::database
