// Certification writers of one user on connections of their own: every write locks the user's
// row first, so they serialise without deadlocks; replays and bare-profile inserts race safely.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/creators/certification_admin.h"
#include "zelnor/database/accounts/creators/certifications.h"
#include "zelnor/database/accounts/creators/creators_testing.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using testsupport::CreatorStoreTest;
using testsupport::ErrorOf;
using testsupport::NthStatement;
using testsupport::RunAtOnce;
using testsupport::StatementPause;

// Fixture for the races. Each writer gets a database handle of its own, because writers sharing
// one connection could not block each other on a row lock. The main thread keeps the fixture's
// handle for counting rows and watching locks.
class CreatorConcurrencyTest : public CreatorStoreTest {
 protected:
  // Opens the handles one after another before the threads start, so thread i only indexes its own
  // slot and the vector no longer grows while it is read.
  std::vector<Database> Handles(int n) {
    std::vector<Database> out;
    for (int i = 0; i < n; ++i) out.push_back(OwnHandle());
    return out;
  }

  // Waits until some session waits for a row lock (at most a minute); false if none did.
  bool SomeoneWaitsForALock() {
    // 600 polls at 100 ms intervals make the minute. Polling replaces a fixed sleep, so the test
    // goes on as soon as the block shows.
    for (int i = 0; i < 600; ++i) {
      // Ungranted locks of any kind count, but only those of sessions in the current database, so
      // work in other databases of the same server does not end the wait.
      if (Count("SELECT COUNT(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity "
                "WHERE datname = current_database()) AND NOT granted") > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // One deadline for all the writers, running from the fixture's construction. A writer stuck on a
  // lock then ends with an error the test can report instead of hanging the run.
  const Context deadline_ = WithTimeout(Context::Background(), std::chrono::seconds(120)).first;
};

TEST_F(CreatorConcurrencyTest, SixteenReplaysOfOneRequestStoreOneRow) {
  const int64_t user = AddUser("Ann");
  constexpr int kWriters = 16;
  std::vector<Database> handles = Handles(kWriters);
  std::vector<CreatorCertificationPO> results(kWriters);
  std::vector<Error> errors(kWriters);
  // All writers share one instant, so the requests differ in nothing and each loser must be
  // answered as a replay.
  const Time now = clock_.Now();
  RunAtOnce(kWriters, [&](int i) {
    // Each thread writes only elements i of the two vectors, so they need no mutex.
    results[i] = Request(user, [](auto& r) { r.ID = "request-1"; });
    errors[i] = ErrorOf(CreateCreatorCertification(handles[i], deadline_, &results[i], now));
  });
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_TRUE(errors[i].IsNil()) << errors[i].Text();
    EXPECT_TRUE(results[i].CreatedAt.Equal(results[0].CreatedAt));
    EXPECT_EQ(results[i].ID, "request-1");
  }
  // The replays succeed without adding anything: sixteen successes, yet one certification, one
  // outbox row and one profile.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certifications"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certification_outbox"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_profiles"), 1);
}

TEST_F(CreatorConcurrencyTest, SixteenDifferentGrantsOfOneRequestOneWins) {
  const int64_t user = AddUser("Ann");
  constexpr int kWriters = 16;
  std::vector<Database> handles = Handles(kWriters);
  std::vector<Error> errors(kWriters);
  const Time now = clock_.Now();
  RunAtOnce(kWriters, [&](int i) {
    CreatorCertificationPO c = Request(user, [&](auto& r) {
      r.ID = "request-1";
      // Only the title differs between writers. That is enough to make the same request id a
      // different grant, so the fifteen later ones are conflicts and not replays.
      r.NotificationTitle = "title " + std::to_string(i);
    });
    errors[i] = ErrorOf(CreateCreatorCertification(handles[i], deadline_, &c, now));
  });
  int ok = 0;
  for (const Error& e : errors) {
    if (e.IsNil()) {
      ++ok;
    } else {
      EXPECT_TRUE(e.Is(ErrCreatorCertificationConflict)) << e.Text();
    }
  }
  // Zero would mean that the writers knocked each other out, and two or more that a differing
  // grant passed as a replay.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certifications"), 1);
}

// One request id granted to two users: each locks only its own user, so the loser learns of the
// other's row at its insert; it must answer as a request conflict, not with the key's violation.
TEST_F(CreatorConcurrencyTest, OneRequestForTwoUsersOneWinsTheOtherConflicts) {
  const int64_t ann = AddUser("Ann");
  const int64_t bob = AddUser("Bob");
  // Matched by the statement's text, so the pause falls on the certification insert however many
  // statements precede it. Ann's transaction then holds her user row but has not yet claimed the
  // request id.
  StatementPause beforeCertification([](std::string_view sql) {
    return sql.starts_with("INSERT INTO \"creator_certifications\"");
  });
  // Only Ann's handle carries the observer. Bob's insert has the same text and must run through
  // unpaused.
  Database first = OwnHandle(beforeCertification.Observer());
  Database second = OwnHandle();
  const Time now = clock_.Now();
  Error annErr, bobErr;
  std::thread a([&] {
    CreatorCertificationPO c = Request(ann, [](auto& r) { r.ID = "req-x"; });
    annErr = ErrorOf(CreateCreatorCertification(first, deadline_, &c, now));
  });
  // Bob starts only after this point, which guarantees that both grants are open before either has
  // stored the id.
  ASSERT_TRUE(beforeCertification.WaitReached());
  // Written by Bob's thread and read by the main thread's polling loop, hence atomic.
  std::atomic<bool> bobDone = false;
  std::thread b([&] {
    CreatorCertificationPO c = Request(bob, [](auto& r) { r.ID = "req-x"; });
    bobErr = ErrorOf(CreateCreatorCertification(second, deadline_, &c, now));
    bobDone = true;
  });
  // Bob's grant either ends or waits for Ann's; then Ann's goes on.
  for (int i = 0; i < 600 && !bobDone; ++i) {
    if (Count("SELECT COUNT(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity "
              "WHERE datname = current_database()) AND NOT granted") > 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  beforeCertification.Release();
  a.join();
  b.join();
  // The two flags must differ, which means exactly one grant succeeded. Which one is left open.
  EXPECT_NE(annErr.IsNil(), bobErr.IsNil()) << annErr.Text() << " / " << bobErr.Text();
  for (const Error& e : {annErr, bobErr}) {
    if (!e.IsNil()) EXPECT_TRUE(e.Is(ErrCreatorCertificationConflict)) << e.Text();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certifications"), 1);
  // The loser must leave no outbox row behind, or a notification would be pending for a
  // certification that does not exist.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certification_outbox"), 1);
}

// The sixteen writers lock sixteen different user rows, so the user lock does not order them. Only
// the shared request id does, and the fifteen losers must still get the conflict error.
TEST_F(CreatorConcurrencyTest, SixteenUsersGrantedOneRequestOneWins) {
  constexpr int kWriters = 16;
  std::vector<int64_t> users;
  for (int i = 0; i < kWriters; ++i) users.push_back(AddUser("U" + std::to_string(i)));
  std::vector<Database> handles = Handles(kWriters);
  std::vector<Error> errors(kWriters);
  const Time now = clock_.Now();
  RunAtOnce(kWriters, [&](int i) {
    CreatorCertificationPO c = Request(users[i], [](auto& r) { r.ID = "request-1"; });
    errors[i] = ErrorOf(CreateCreatorCertification(handles[i], deadline_, &c, now));
  });
  int ok = 0;
  for (const Error& e : errors) {
    if (e.IsNil()) {
      ++ok;
    } else {
      EXPECT_TRUE(e.Is(ErrCreatorCertificationConflict)) << e.Text();
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certifications"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certification_outbox"), 1);
}

TEST_F(CreatorConcurrencyTest, MixedWritersOfOneUserSerialise) {
  const int64_t user = AddUser("Ann");
  CreatorCertificationPO seed = Grant(user);
  // Acknowledging needs a delivered certification, so without this mark the acknowledge branch
  // below could never succeed.
  ZELNOR_ASSERT_OK(MarkCreatorCertificationDelivered(main_, ctx_, seed.ID, 1, clock_.Now()));
  constexpr int kWriters = 8;
  constexpr int kRounds = 6;
  std::vector<Database> handles = Handles(kWriters);
  std::vector<std::vector<Error>> errors(kWriters);
  const Time now = clock_.Now();
  RunAtOnce(kWriters, [&](int i) {
    const Database& db = handles[i];
    for (int round = 0; round < kRounds; ++round) {
      Error err;
      // Shifts the operation by writer and round. Writer 0 runs 0, 1, 2, 3, 4, 0 and writer 7 runs
      // 2, 3, 4, 0, 1, 2, so each writer reaches all five operations and neighbours run different
      // ones at the same time.
      switch ((i + round) % 5) {
        case 0: {
          CreatorCertificationPO c = Request(user, [&](auto& r) {
            r.Level = "super";
            r.StartsAt = now;
          });
          err = ErrorOf(CreateCreatorCertification(db, deadline_, &c, now));
          break;
        }
        case 1:
          err = ErrorOf(RevokeCreatorCertification(db, deadline_, seed.ID, i, now));
          break;
        case 2:
          err = ErrorOf(RevokeUserCreatorCertifications(db, deadline_, user, i, now));
          break;
        case 3: {
          CreatorCertificationTerms terms = TermsOf(seed);
          // The end moves with the round, from one to six hours after now, so successive updates
          // carry different terms and stay ahead of now.
          terms.EndsAt = now.Add(hours(1 + round));
          err = ErrorOf(UpdateCreatorCertification(db, deadline_, seed.ID, terms));
          break;
        }
        default:
          err = ErrorOf(AcknowledgeCreatorCertification(db, deadline_, seed.ID, user, now));
          break;
      }
      errors[i].push_back(err);
    }
  });
  // A deadlock or an expired deadline would surface here as some other error and fail the test.
  // The 48 outcomes are not counted per kind, as they depend on the order of the race.
  for (const auto& list : errors) {
    for (const Error& e : list) {
      // Only the answers of a lost race: the seed revoked before a change of terms, or not the
      // user's current certification any more when acknowledged.
      EXPECT_TRUE(e.IsNil() || e.Is(ErrCreatorCertificationRevoked) || e.Is(orm::ErrRecordNotFound))
          << e.Text();
    }
  }
}

TEST_F(CreatorConcurrencyTest, GrantRacingProfileCreationLeavesOneProfile) {
  // A fresh user per round, because the race exists only while the user has no profile yet.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const int64_t user = AddUser("U" + std::to_string(round));
    std::vector<Database> handles = Handles(2);
    Error grantErr, createErr;
    RunAtOnce(2, [&](int i) {
      if (i == 0) {
        CreatorCertificationPO c = Request(user);
        grantErr = ErrorOf(CreateCreatorCertification(handles[0], deadline_, &c, clock_.Now()));
      } else {
        CreatorProfilePO p;
        p.UserID = user;
        p.BioTitle = "mine";
        createErr = ErrorOf(CreateCreatorProfile(handles[1], deadline_, &p));
      }
    });
    // The grant has to succeed in either order: it creates the missing profile or accepts the one
    // already there.
    EXPECT_TRUE(grantErr.IsNil()) << grantErr.Text();
    if (!createErr.IsNil()) {
      // 23505 is PostgreSQL's code for a unique violation. The explicit creation may lose to the
      // grant's bare profile, and this is the only error allowed for it.
      EXPECT_NE(createErr.Text().find("23505"), std::string::npos) << createErr.Text();
    }
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM creator_profiles WHERE user_id = " + std::to_string(user)), 1);
  }
}

// A grant paused after it locked the user: a revoke-all of that user waits for the lock and then
// revokes the new certification too.
TEST_F(CreatorConcurrencyTest, RevokeAllWaitsForAGrantInFlight) {
  const int64_t user = AddUser("Ann");
  // A grant inserts the profile first and the certification second, so the second INSERT is
  // reached with the user lock already held.
  StatementPause beforeCertification(NthStatement("INSERT", 2));
  Database granter = OwnHandle(beforeCertification.Observer());
  Database revoker = OwnHandle();
  CreatorCertificationPO c = Request(user);
  Error grantErr;
  std::thread grant([&] {
    grantErr = ErrorOf(CreateCreatorCertification(granter, deadline_, &c, clock_.Now()));
  });
  ASSERT_TRUE(beforeCertification.WaitReached());
  Error revokeErr;
  std::thread revoke([&] {
    revokeErr = ErrorOf(RevokeUserCreatorCertifications(revoker, deadline_, user, 9, clock_.Now()));
  });
  // The grant is released only once the revoke is seen waiting. Otherwise the revoke might simply
  // run afterwards and the test would prove nothing about the lock.
  EXPECT_TRUE(SomeoneWaitsForALock());
  beforeCertification.Release();
  grant.join();
  revoke.join();
  EXPECT_TRUE(grantErr.IsNil()) << grantErr.Text();
  EXPECT_TRUE(revokeErr.IsNil()) << revokeErr.Text();
  // The revoke began before the certification was committed, so operator 9 on it shows that the
  // rows were read after the lock was obtained.
  EXPECT_EQ(Stored(c.ID).RevokedBy, 9);
}

// A revoke-all paused after it locked the user: a grant waits for the lock and its certification
// stays in force.
TEST_F(CreatorConcurrencyTest, GrantWaitsForARevokeAllInFlight) {
  const int64_t user = AddUser("Ann");
  // Gives the revoke-all a certification to revoke, and the last count below its one expected row.
  Grant(user);
  // The user row is locked before the first UPDATE, so the revoke stops while holding the lock and
  // before changing anything.
  StatementPause beforeUpdate(NthStatement("UPDATE", 1));
  Database revoker = OwnHandle(beforeUpdate.Observer());
  Database granter = OwnHandle();
  Error revokeErr;
  std::thread revoke([&] {
    revokeErr = ErrorOf(RevokeUserCreatorCertifications(revoker, deadline_, user, 9, clock_.Now()));
  });
  ASSERT_TRUE(beforeUpdate.WaitReached());
  CreatorCertificationPO c = Request(user);
  Error grantErr;
  std::thread grant([&] {
    grantErr = ErrorOf(CreateCreatorCertification(granter, deadline_, &c, clock_.Now()));
  });
  EXPECT_TRUE(SomeoneWaitsForALock());
  beforeUpdate.Release();
  revoke.join();
  grant.join();
  EXPECT_TRUE(revokeErr.IsNil()) << revokeErr.Text();
  EXPECT_TRUE(grantErr.IsNil()) << grantErr.Text();
  // The new certification was stored after the revoke had committed, so it must not be touched.
  // Operator 9 appears on the earlier one alone.
  EXPECT_FALSE(Stored(c.ID).RevokedAt.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_certifications WHERE revoked_by = 9"), 1);
}

}  // namespace
}  // namespace zelnor::database
