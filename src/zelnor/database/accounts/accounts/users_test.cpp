/*
 * Runs the user account functions against a PostgreSQL users table and checks three things: the
 * returned value, the row as stored, and the SQL that was sent. A test seeds rows with SeedUser,
 * calls a function on the plain_ or guarded_ handle, then reads back through ReadUser or a query
 * on db_. The recorder statements_ is shared by the whole test, so it is cleared just before the
 * calls whose statements are counted. The clock moves only when a test advances it, which is how a
 * fresh updated_at is told from the one written at seeding. Several tests are sequences in which
 * later steps rely on rows left by earlier ones, so their order matters.
 */
#include "zelnor/database/accounts/accounts/users.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accounts/accounts_testing.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::AccountsStoreTest;

class UsersTest : public AccountsStoreTest {};

// The spaces and the capital in the arguments are deliberate: creation stores both texts verbatim,
// while the identity setters tested further down trim theirs.
TEST_F(UsersTest, CreateUserLeavesTheRestToDefaults) {
  Result<UserPO> a = CreateUser(plain_, ctx_, " ext-a ", "A@x.io", "Ann", "123");
  Result<UserPO> b = CreateUser(plain_, ctx_, "ext-b", "b@x.io", "", "");
  ZELNOR_ASSERT_OK(a);
  ZELNOR_ASSERT_OK(b);
  EXPECT_GT(a->ID, 0);
  // The ids come from the database, so only their being positive and distinct is asserted, not
  // their values.
  EXPECT_NE(a->ID, b->ID);
  const UserPO stored = ReadUser(a->ID);
  EXPECT_EQ(stored.ExternalID, " ext-a ");  // as passed
  EXPECT_EQ(stored.Email, "A@x.io");
  EXPECT_EQ(stored.GlobalUID, "");
  EXPECT_FALSE(stored.EmailVerified);
  EXPECT_FALSE(stored.Admin);
  EXPECT_EQ(stored.ZelnorRiskActionID, "");
  EXPECT_EQ(stored.CreatedAt, clock_.StoredNow());
  EXPECT_EQ(stored.UpdatedAt, clock_.StoredNow());
  EXPECT_FALSE(stored.EmailVerifiedAt || stored.DeleteAt || stored.InvitedByUserID ||
               stored.ZelnorRiskReleasedAt);
  // Neither account has a code: both hold NULL, which the unique index admits.
  std::vector<int64_t> nulls;
  // The count is taken in SQL, where NULL and '' stay distinct. Had both rows been given ''
  // instead, the second insert would have collided on the unique index.
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &nulls, "SELECT count(*) FROM users WHERE invite_code IS NULL"));
  EXPECT_EQ(nulls, (std::vector<int64_t>{2}));
  // The external id is unique.
  Result<UserPO> again = CreateUser(plain_, ctx_, "ext-b", "c@x.io", "", "");
  // The e-mail is a new one and the invite code is again absent, so the repeated external id is
  // what collides.
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(orm::IsUniqueViolation(again.error())) << again.error().Text();
}

// A zero field in the record means "leave alone", so this update cannot reset a flag to false or a
// text to empty. The test gives the row values that the record lacks and checks that they survive.
TEST_F(UsersTest, UpdateUserWritesOnlyNonZeroFields) {
  UserPO u = SeedUser("ext-1", "one@x.io", "g-1");
  // Written by SQL so that the row holds values which neither u nor the change record below knows
  // about.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "UPDATE users SET admin = true, phone = '555', zelnor_risk_action_id = 'r' "
               "WHERE id = ?",
               u.ID));
  // Moves the clock past the seeding time. Otherwise the final updated_at check would pass even if
  // the update left that column out.
  clock_.Advance(std::chrono::minutes(5));
  UserPO change;
  change.ID = u.ID;
  change.Name = "New Name";
  change.CurrentWorkspaceID = "w-9";
  // Non-zero on purpose: these two fields are skipped although they are set, so the rule is not
  // simply that every non-zero field is written.
  change.DeleteAt = clock_.Now();  // never written here
  change.ZelnorRiskReleasedAt = clock_.Now();
  statements_.Clear();
  ZELNOR_ASSERT_OK(UpdateUser(plain_, ctx_, &change));
  ASSERT_EQ(statements_.Sql().size(), 1u);
  // The record has five non-zero fields: the id goes to the WHERE clause, two reach the SET list,
  // and the two times are dropped. updated_at is added by the update itself.
  EXPECT_EQ(statements_.Sql()[0],
            "UPDATE \"users\" SET \"name\" = $1, \"current_workspace_id\" = $2, \"updated_at\" = "
            "$3 WHERE (\"users\".\"id\" = $4)");
  const UserPO stored = ReadUser(u.ID);
  EXPECT_EQ(stored.Name, "New Name");
  EXPECT_EQ(stored.CurrentWorkspaceID, "w-9");
  EXPECT_TRUE(stored.Admin);       // false in the record: left alone
  EXPECT_EQ(stored.Phone, "555");  // empty in the record: left alone
  EXPECT_EQ(stored.ExternalID, "ext-1");
  EXPECT_EQ(stored.ZelnorRiskActionID, "r");
  EXPECT_FALSE(stored.DeleteAt.has_value());
  EXPECT_FALSE(stored.ZelnorRiskReleasedAt.has_value());
  EXPECT_EQ(stored.UpdatedAt, clock_.StoredNow());

  // A record without an id is refused before any statement, guarded or not.
  for (const Database* handle : {&plain_, &guarded_}) {
    // Cleared for each handle, so that the emptiness check below speaks for this call alone.
    statements_.Clear();
    UserPO none;
    none.Name = "x";
    // With no id there is no WHERE clause to build, and an update without one would reach every
    // row.
    Status st = UpdateUser(*handle, ctx_, &none);
    EXPECT_TRUE(st.error().Is(orm::ErrMissingWhereClause));
    EXPECT_TRUE(statements_.Sql().empty());
  }
}

// These setters write each argument even when it is the zero value, unlike UpdateUser, and trim
// the global uid first.
TEST_F(UsersTest, IdentitySettersTrimAndStamp) {
  UserPO u = SeedUser("ext-1", "one@x.io", "g-old");
  // Starts from true so that the false passed below makes a visible change.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE users SET email_verified = true WHERE id = ?", u.ID));
  clock_.Advance(std::chrono::seconds(30));
  ZELNOR_ASSERT_OK(UpdateUserAccountCenterIdentity(plain_, ctx_, u.ID, "  g-new ", false));
  UserPO stored = ReadUser(u.ID);
  EXPECT_EQ(stored.GlobalUID, "g-new");
  EXPECT_FALSE(stored.EmailVerified);  // false is written too
  // Only the flag is written here; the setter puts no time beside it.
  EXPECT_FALSE(stored.EmailVerifiedAt.has_value());
  EXPECT_EQ(stored.UpdatedAt, clock_.StoredNow());

  // Tabs and line breaks are trimmed as well as spaces.
  ZELNOR_ASSERT_OK(UpdateUserGlobalUID(plain_, ctx_, u.ID, "\tg-3\n"));
  EXPECT_EQ(ReadUser(u.ID).GlobalUID, "g-3");
  // A missing row is no error.
  ZELNOR_EXPECT_OK(UpdateUserGlobalUID(plain_, ctx_, 999, "g"));
}

// Each case runs one setter on its own new account. The loop checks what they share, success and a
// fresh updated_at, and the case checks only its own columns.
TEST_F(UsersTest, UnguardedSetters) {
  // A whole number of microseconds, the resolution of a PostgreSQL timestamptz, so the value read
  // back can be compared with it directly.
  const Time given = Time::FromUnixMicro(1'600'000'000'000'000);
  struct Case {
    const char* name;
    // Takes the id as an argument because the account is seeded in the loop, after the table of
    // cases is built.
    std::function<Status(int64_t id)> call;
    std::function<void(const UserPO&)> check;
  };
  // The lambdas capture by reference and use both fixture members and the local time above, so
  // they must not outlive this test body.
  const std::vector<Case> cases = {
      {"verified at the session clock for the zero time",
       [&](int64_t id) { return UpdateUserEmailVerified(plain_, ctx_, id, Time()); },
       [&](const UserPO& u) {
         EXPECT_TRUE(u.EmailVerified);
         // Time() stands for "no time given", and the setter puts the session's own clock in its
         // place.
         EXPECT_EQ(u.EmailVerifiedAt, clock_.StoredNow());
       }},
      {"verified at the given time",
       [&](int64_t id) { return UpdateUserEmailVerified(plain_, ctx_, id, given); },
       [&](const UserPO& u) { EXPECT_EQ(u.EmailVerifiedAt, given); }},
      {"e-mail changed, trimmed",
       [&](int64_t id) {
         // The given address has a space on each side, and the stored one is expected without
         // them. The change also marks the address as verified at the given time.
         return UpdateUserEmailAfterChange(plain_, ctx_, id, " New@x.io ", given);
       },
       [&](const UserPO& u) {
         EXPECT_EQ(u.Email, "New@x.io");
         EXPECT_TRUE(u.EmailVerified);
         EXPECT_EQ(u.EmailVerifiedAt, given);
       }},
      {"workspace set",
       [&](int64_t id) { return SetUserCurrentWorkspaceID(plain_, ctx_, id, "w-1"); },
       [&](const UserPO& u) { EXPECT_EQ(u.CurrentWorkspaceID, "w-1"); }},
      {"invite code",
       [&](int64_t id) { return UpdateUserInviteCode(plain_, ctx_, id, "ABCD1234"); },
       [&](const UserPO& u) { EXPECT_EQ(u.InviteCode, "ABCD1234"); }},
      {"first publish rewarded",
       [&](int64_t id) { return UpdateUserFirstPublishRewarded(plain_, ctx_, id); },
       [&](const UserPO& u) { EXPECT_TRUE(u.FirstPublishRewarded); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter makes the external ids differ, ext-1, ext-2 and so on, as that column is unique.
    // The e-mail repeats from case to case, which the table allows.
    UserPO u = SeedUser("ext-" + std::to_string(++n), "old@x.io");
    // One second separates the seeding from the setter, so the updated_at check below fails for a
    // setter that forgets the stamp.
    clock_.Advance(std::chrono::seconds(1));
    Status st = c.call(u.ID);
    ZELNOR_ASSERT_OK(st);
    const UserPO stored = ReadUser(u.ID);
    c.check(stored);
    EXPECT_EQ(stored.UpdatedAt, clock_.StoredNow());
  }

  UserPO other = SeedUser("ext-other", "o@x.io");
  statements_.Clear();
  // The address is tested after trimming, so one made only of blanks is refused as empty, before
  // any statement.
  EXPECT_EQ(UpdateUserEmailAfterChange(plain_, ctx_, other.ID, " \t ", given).error().Text(),
            "new email cannot be empty");
  EXPECT_TRUE(statements_.Sql().empty());
  // The invite code case above left ABCD1234 on its own account, so giving it to a second one
  // breaks the unique index. This relies on the loop having run first.
  Status taken = UpdateUserInviteCode(plain_, ctx_, other.ID, "ABCD1234");
  EXPECT_TRUE(orm::IsUniqueViolation(taken.error()));
}

// A workspace counts as empty when the column is NULL or ''. The test meets both: NULL is forced
// at the start, and '' is left by the clearing call halfway.
TEST_F(UsersTest, CurrentWorkspaceIfEmpty) {
  UserPO u = SeedUser("ext-1", "a@x.io");
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE users SET current_workspace_id = NULL WHERE id = ?", u.ID));
  statements_.Clear();
  ZELNOR_ASSERT_OK(SetUserCurrentWorkspaceIfEmpty(plain_, ctx_, u.ID, "w-null"));
  // The test for emptiness sits in the WHERE clause of the update itself. With no read before it,
  // two callers cannot both see an empty column and then overwrite each other.
  EXPECT_EQ(statements_.Sql(),
            (std::vector<std::string>{
                "UPDATE \"users\" SET \"current_workspace_id\" = $1, \"updated_at\" = $2 WHERE "
                "(id = $3 AND (current_workspace_id = $4 OR current_workspace_id IS NULL))"}));
  EXPECT_EQ(ReadUser(u.ID).CurrentWorkspaceID, "w-null");
  // The WHERE clause matches no row now, and an update of zero rows is reported as success.
  ZELNOR_ASSERT_OK(SetUserCurrentWorkspaceIfEmpty(plain_, ctx_, u.ID, "w-other"));
  EXPECT_EQ(ReadUser(u.ID).CurrentWorkspaceID, "w-null");  // set: nothing changes, no error
  ZELNOR_ASSERT_OK(ClearUserCurrentWorkspaceID(plain_, ctx_, u.ID));
  std::vector<int64_t> empty;
  ZELNOR_ASSERT_OK(
      db_.Scan(ctx_, &empty, "SELECT count(*) FROM users WHERE current_workspace_id = ''"));
  EXPECT_EQ(empty, (std::vector<int64_t>{1}));  // '' rather than NULL
  // This call succeeds through the equality branch of the condition, where the first one went
  // through IS NULL.
  ZELNOR_ASSERT_OK(SetUserCurrentWorkspaceIfEmpty(plain_, ctx_, u.ID, "w-2"));
  EXPECT_EQ(ReadUser(u.ID).CurrentWorkspaceID, "w-2");
}

// The row is really removed rather than marked with delete_at, and deleting it a second time is no
// error.
TEST_F(UsersTest, DeleteUserRemovesTheRow) {
  UserPO u = SeedUser("ext-1", "a@x.io");
  ZELNOR_ASSERT_OK(DeleteUser(plain_, ctx_, u.ID));
  EXPECT_EQ(Count("users"), 0);
  ZELNOR_EXPECT_OK(DeleteUser(plain_, ctx_, u.ID));
}

// The first claim on an account is final: later claims report what is stored and change nothing.
TEST_F(UsersTest, ClaimInviter) {
  UserPO u = SeedUser("ext-1", "a@x.io");
  UserPO v = SeedUser("ext-2", "b@x.io");
  struct Step {
    int64_t user, inviter;
    InviteAttributionState want;
    // The inviter the result must name, which is the stored one and not necessarily the one this
    // step asks for.
    std::optional<int64_t> recorded;
  };
  // The steps run in order on shared rows: the first three all concern u, so the second and third
  // find the 70 recorded by the first. No account is seeded for 70 or 71, so a claim does not need
  // the inviter to have a row.
  const Step steps[] = {
      {u.ID, 70, InviteAttributionClaimed, 70},
      {u.ID, 70, InviteAttributionAlreadySame, 70},
      {u.ID, 71, InviteAttributionAlreadyDifferent, 70},
      {v.ID, v.ID, InviteAttributionClaimed, v.ID},  // inviting oneself is not checked
  };
  for (const Step& s : steps) {
    Result<ClaimUserInvitedByResult> r = ClaimUserInvitedBy(plain_, ctx_, s.user, s.inviter);
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->State, s.want);
    // In the third step 71 is asked for and 70 comes back, which lets a caller see who holds the
    // claim.
    EXPECT_EQ(r->InviterID, s.recorded);
  }
  // A claim must answer with a state, so a missing account is an error here, whereas the setters
  // accept one silently.
  Result<ClaimUserInvitedByResult> missing = ClaimUserInvitedBy(plain_, ctx_, 4040, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound));
}

// Sixteen claims with different inviters, each on its own connection: one wins, the others read
// the winner.
TEST_F(UsersTest, ConcurrentClaimsHaveOneWinner) {
  constexpr int kClaims = 16;
  UserPO u = SeedUser("ext-1", "a@x.io");
  orm::Options options;
  // Eighteen connections for sixteen threads, so that no claim has to queue for one and run after
  // the others, which would hide a race.
  options.max_open = kClaims + 2;
  Result<orm::Session> pool = OpenSession(options);
  ZELNOR_ASSERT_OK(pool);
  const Database handle(*pool, false);
  // Holds each thread until all sixteen have arrived, then lets them go together, so that thread
  // start-up does not spread the claims out.
  std::latch start(kClaims);
  // Each slot starts as a failure, so one that its thread never fills fails the check below
  // instead of passing for a result.
  std::vector<Result<ClaimUserInvitedByResult>> results(kClaims, Fail(Errorf("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaims; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, and no lock is needed for results since each thread writes only its own element.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = ClaimUserInvitedBy(handle, ctx_, u.ID, 1000 + i);
    });
  }
  // All threads must be joined before results is read, and before the locals they refer to go out
  // of scope.
  for (std::thread& t : threads) t.join();
  std::optional<int64_t> winner;
  int claimed = 0;
  for (int i = 0; i < kClaims; ++i) {
    ZELNOR_ASSERT_OK(results[i]);
    if (results[i]->State == InviteAttributionClaimed) {
      ++claimed;
      // Each inviter is 1000 plus the index, so the winning slot identifies the inviter: slot 3
      // would mean 1003.
      winner = 1000 + i;
    }
  }
  ASSERT_EQ(claimed, 1);
  for (const auto& r : results) {
    if (r->State != InviteAttributionClaimed) {
      // The inviters are all different, so a loser can never be told that its own inviter is
      // already recorded.
      EXPECT_EQ(r->State, InviteAttributionAlreadyDifferent);
      EXPECT_EQ(r->InviterID, winner);
    }
  }
  EXPECT_EQ(ReadUser(u.ID).InvitedByUserID, winner);
}

// The two accounts share a global uid, and an e-mail up to its case, so these lookups have a
// choice to make, and the lowest id must win. A lookup that finds nothing is a success with an
// empty optional; an error is kept for arguments that are refused.
TEST_F(UsersTest, SingleRowLookups) {
  UserPO first = SeedUser("ext-1", "Mixed@X.io", "g-shared");
  UserPO second = SeedUser("ext-2", "mixed@x.io", "g-shared");
  // Only the second account gets a code, so that lookup cannot pass by returning the first row.
  ZELNOR_ASSERT_OK(UpdateUserInviteCode(plain_, ctx_, second.ID, "CODE0001"));
  struct Case {
    const char* name;
    std::function<Result<std::optional<UserPO>>()> call;
    // The expected id, or nullopt when the call must succeed without finding a row.
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"by id", [&] { return GetUserByID(plain_, ctx_, second.ID); }, second.ID},
      {"by id, missing", [&] { return GetUserByID(plain_, ctx_, 9999); }, std::nullopt},
      {"by external id", [&] { return GetUserByExternalID(plain_, ctx_, "ext-2"); }, second.ID},
      {"by external id, not trimmed", [&] { return GetUserByExternalID(plain_, ctx_, " ext-2"); },
       std::nullopt},
      {"by e-mail, any case: lowest id", [&] { return GetUserByEmail(plain_, ctx_, "MIXED@x.IO"); },
       first.ID},
      {"by e-mail, not trimmed", [&] { return GetUserByEmail(plain_, ctx_, " mixed@x.io"); },
       std::nullopt},
      {"by global uid, trimmed: lowest id",
       [&] { return GetUserByGlobalUID(plain_, ctx_, " g-shared "); }, first.ID},
      {"by invite code", [&] { return GetUserByInviteCode(plain_, ctx_, "CODE0001"); }, second.ID},
      {"by invite code, missing", [&] { return GetUserByInviteCode(plain_, ctx_, "NOPE"); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<UserPO>> got = c.call();
    ZELNOR_ASSERT_OK(got);
    // Reduces the found account to its id, so that a hit and a miss are compared in one
    // expression.
    EXPECT_EQ(got->has_value() ? std::optional<int64_t>((*got)->ID) : std::nullopt, c.want);
  }
  // A closed account takes part.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE users SET delete_at = now() WHERE id = ?", first.ID));
  // The closed account still wins here as the lowest id, while ListUsersByGlobalUIDs, tested
  // below, prefers a live one.
  EXPECT_EQ((*GetUserByGlobalUID(plain_, ctx_, "g-shared"))->ID, first.ID);

  // Arguments that cannot name an account are reported as errors, each with its own text, so a
  // caller can tell them from an ordinary miss.
  struct Refusal {
    std::function<Result<std::optional<UserPO>>()> call;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
      {[&] { return GetUserByID(plain_, ctx_, 0); }, "user id must be positive"},
      {[&] { return GetUserByID(plain_, ctx_, -4); }, "user id must be positive"},
      {[&] { return GetUserByExternalID(plain_, ctx_, ""); }, "external_id cannot be empty"},
      {[&] { return GetUserByEmail(plain_, ctx_, ""); }, "email cannot be empty"},
      {[&] { return GetUserByGlobalUID(plain_, ctx_, "  "); }, "global_uid cannot be empty"},
      {[&] { return GetUserByInviteCode(plain_, ctx_, ""); }, "invite_code cannot be empty"},
  };
  for (const Refusal& r : refusals) {
    statements_.Clear();
    Result<std::optional<UserPO>> got = r.call();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), r.text);
    EXPECT_TRUE(statements_.Sql().empty()) << r.text;
  }
}

// Keeps the order of the rows, so comparing the result with a list of ids also checks how a query
// sorts.
std::vector<int64_t> idsOf(const std::vector<UserPO>& users) {
  std::vector<int64_t> ids;
  for (const UserPO& u : users) ids.push_back(u.ID);
  return ids;
}

// Accounts a and b hold the same address apart from case and outer spaces, and share a global uid.
// That shows how each lookup matches and which account stands for a key with several candidates.
TEST_F(UsersTest, MultiRowLookups) {
  UserPO a = SeedUser("ext-a", " Same@x.io", "g-1");
  UserPO b = SeedUser("ext-b", "same@x.io ", "g-1");
  UserPO c = SeedUser("ext-c", "c@x.io", "g-2");

  EXPECT_EQ(idsOf(*GetAllUsersByEmail(plain_, ctx_, "c@X.IO")), (std::vector<int64_t>{c.ID}));
  EXPECT_EQ(idsOf(*ListUsersByGlobalUID(plain_, ctx_, " g-1 ")),
            (std::vector<int64_t>{a.ID, b.ID}));

  // One uid as stored, one to be trimmed, one blank and one unknown. The blank is dropped and the
  // unknown gets no entry, which leaves two keys, both in trimmed form.
  const std::vector<std::string> uids = {"g-1", " g-2 ", "  ", "g-none"};
  Result<std::map<std::string, UserPO>> by_uid = ListUsersByGlobalUIDs(plain_, ctx_, uids);
  ZELNOR_ASSERT_OK(by_uid);
  ASSERT_EQ(by_uid->size(), 2u);
  EXPECT_EQ(by_uid->at("g-1").ID, a.ID);
  EXPECT_EQ(by_uid->at("g-2").ID, c.ID);
  // The lower id only while it is live.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE users SET delete_at = now() WHERE id = ?", a.ID));
  // Account a is closed now, so b takes over the key g-1 despite its higher id.
  EXPECT_EQ(ListUsersByGlobalUIDs(plain_, ctx_, uids)->at("g-1").ID, b.ID);

  // Two distinct accounts among four entries: c appears twice and 9999 does not exist.
  const std::vector<int64_t> ids = {c.ID, a.ID, c.ID, 9999};
  Result<std::map<int64_t, UserPO>> by_id = GetUsersByIDs(plain_, ctx_, ids);
  ZELNOR_ASSERT_OK(by_id);
  EXPECT_EQ(by_id->size(), 2u);  // the deleted account included, the missing id absent
  EXPECT_TRUE(by_id->contains(a.ID) && by_id->contains(c.ID));
  statements_.Clear();
  ZELNOR_ASSERT_OK(GetUsersByIDs(plain_, ctx_, ids));
  ASSERT_EQ(statements_.Statements().size(), 1u);
  EXPECT_EQ(statements_.Statements()[0].args.size(), 1u);  // one array, duplicates asked once

  // Exact e-mails; the key is the stored address trimmed and lower-cased.
  const std::vector<std::string> emails = {" Same@x.io", "same@x.io ", "C@x.io"};
  Result<std::map<std::string, UserPO>> by_email = GetUsersByEmails(plain_, ctx_, emails);
  ZELNOR_ASSERT_OK(by_email);
  ASSERT_EQ(by_email->size(), 1u);
  EXPECT_TRUE(by_email->contains("same@x.io"));

  // A blank e-mail names no account, not those stored without one.
  SeedUser("ext-none", "", "g-3");
  statements_.Clear();
  EXPECT_TRUE(GetUsersByEmails(plain_, ctx_, std::vector<std::string>{"", "  "})->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
  // The blank is dropped and the other address still looked up. A size of 2 would mean that the
  // account seeded with an empty e-mail had been matched.
  EXPECT_EQ(GetUsersByEmails(plain_, ctx_, std::vector<std::string>{"", "c@x.io"})->size(), 1u);

  // Long lists: repeats once, each list as one parameter in one statement.
  std::vector<int64_t> many;
  // The ids 1000001 to 1001000 belong to no account. With c added and one id repeated, 1002
  // entries must still give one row from one statement.
  for (int64_t i = 1; i <= 1000; ++i) many.push_back(1000000 + i);
  many.push_back(c.ID);
  many.push_back(1000001);
  statements_.Clear();
  Result<std::map<int64_t, UserPO>> by_many = GetUsersByIDs(plain_, ctx_, many);
  ZELNOR_ASSERT_OK(by_many);
  EXPECT_EQ(by_many->size(), 1u);
  EXPECT_EQ(statements_.Sent(), 1u);  // the ids as one array
  statements_.Clear();
  std::vector<std::string> uids_many, emails_many;
  for (int i = 0; i < 1000; ++i) {
    uids_many.push_back("u" + std::to_string(i));
    emails_many.push_back("e" + std::to_string(i) + "@x.io");
  }
  // After a thousand unknown values, a single known one at the end shows that the tail of a long
  // list is not cut off.
  uids_many.push_back("g-2");
  emails_many.push_back("c@x.io");
  statements_.Clear();
  EXPECT_EQ(ListUsersByGlobalUIDs(plain_, ctx_, uids_many)->size(), 1u);
  EXPECT_EQ(GetUsersByEmails(plain_, ctx_, emails_many)->size(), 1u);
  EXPECT_EQ(statements_.Sent(), 2u);  // the uids in one statement, the e-mails in one

  // Empty inputs send nothing.
  statements_.Clear();
  // A blank uid gives an empty list here, whereas the single-row GetUserByGlobalUID refuses it
  // with an error.
  EXPECT_TRUE(ListUsersByGlobalUID(plain_, ctx_, " ")->empty());
  EXPECT_TRUE(ListUsersByGlobalUIDs(plain_, ctx_, std::vector<std::string>{" ", ""})->empty());
  EXPECT_TRUE(GetUsersByIDs(plain_, ctx_, {})->empty());
  EXPECT_TRUE(GetUsersByEmails(plain_, ctx_, {})->empty());
  EXPECT_TRUE(statements_.Sql().empty());
  // The e-mail listing differs from the uid listing above: an empty address is an error, not an
  // empty result. It too sends nothing.
  EXPECT_EQ(GetAllUsersByEmail(plain_, ctx_, "").error().Text(), "email cannot be empty");
  EXPECT_TRUE(statements_.Sql().empty());
}

// Relies on the table being empty at the start with ids counting from 1, since the last check
// expects an account whose id is 1.
TEST_F(UsersTest, ListingAndCounting) {
  std::vector<int64_t> all;
  for (int i = 0; i < 5; ++i) all.push_back(SeedUser("e" + std::to_string(i), "m").ID);
  struct Case {
    int64_t offset, limit;
    std::vector<int64_t> want;
  };
  // A negative limit means no limit, but a limit of 0 returns no rows. A negative offset is taken
  // as 0, so {-2, 1} gives the first account, and {4, 10} gives only the fifth since nothing
  // follows it.
  const Case cases[] = {
      {0, -1, all},      {0, 2, {all[0], all[1]}}, {3, -1, {all[3], all[4]}},
      {-2, 1, {all[0]}}, {4, 10, {all[4]}},        {0, 0, {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<UserPO>> page = ListUsers(plain_, ctx_, c.offset, c.limit);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(idsOf(*page), c.want) << c.offset << "/" << c.limit;
  }
  // Closing an account changes neither the count nor its existence, as both look at rows whatever
  // their delete_at.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE users SET delete_at = now() WHERE id = ?", all[1]));
  EXPECT_EQ(*CountUsers(plain_, ctx_), 5);
  EXPECT_TRUE(*CheckUserExists(plain_, ctx_, all[1]));
  EXPECT_FALSE(*CheckUserExists(plain_, ctx_, 777));
  // The one-row answer of GetAllUsers: the account with id 1 only.
  EXPECT_EQ(idsOf(*GetAllUsers(plain_, ctx_)), (std::vector<int64_t>{1}));
}

// A template counts only if it is published and not soft-deleted, both in the same row. User 1 has
// one row for each half of that condition and so does not qualify; user 3 has no rows.
TEST_F(UsersTest, PublishedTemplate) {
  // The test creates its own templates table with just the columns this query needs.
  ZELNOR_ASSERT_OK(
      db_.ExecScript(ctx_,
                     "CREATE TABLE templates (id bigserial PRIMARY KEY, user_id bigint, "
                     "is_published boolean, deleted_at timestamptz);"
                     "INSERT INTO templates (user_id, is_published, deleted_at) VALUES "
                     "(1, true, now()), (1, false, NULL), (2, true, NULL);"));
  EXPECT_FALSE(*HasUserPublishedTemplate(plain_, ctx_, 1));  // only a soft-deleted one
  EXPECT_TRUE(*HasUserPublishedTemplate(plain_, ctx_, 2));
  EXPECT_FALSE(*HasUserPublishedTemplate(plain_, ctx_, 3));
}

// Finds an account by e-mail and gives it a new external id. The stages share one account, whose
// id goes from ext-old to ext-new and must then stay there through each failure below.
TEST_F(UsersTest, MigrateExternalIDByEmail) {
  UserPO old = SeedUser(" ext-old ", "Person@x.io", "g-1");
  // The address must be verified or the move is refused. The name is set so that later stages can
  // show when it is kept.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE users SET name = 'Pat', email_verified = true WHERE id = ?", old.ID));

  // Refusals before any statement.
  statements_.Clear();
  // The arguments after the context are the new external id, the e-mail and the name. The first
  // two are required after trimming, and the name may be blank.
  MigrateUserExternalIDByEmailResult r = MigrateUserExternalIDByEmail(plain_, ctx_, " ", "a", "");
  EXPECT_EQ(r.Err.Text(), "new external_id cannot be empty");
  r = MigrateUserExternalIDByEmail(plain_, ctx_, "n", " ", "");
  EXPECT_EQ(r.Err.Text(), "email cannot be empty");
  EXPECT_TRUE(statements_.Sql().empty());

  // No account of the e-mail.
  r = MigrateUserExternalIDByEmail(plain_, ctx_, "n", "nobody@x.io", "");
  // An unknown address is not an error: the empty user tells the caller that there was nothing to
  // move.
  EXPECT_TRUE(r.Err.IsNil());
  EXPECT_FALSE(r.User.has_value());
  EXPECT_EQ(r.PreviousExternalID, "");

  // Nothing differs: no write, the stored id trimmed.
  statements_.Clear();
  // The three inputs and the stored id are compared after trimming, so " ext-old " in the row
  // equals ext-old. The single statement counted below is the lookup.
  r = MigrateUserExternalIDByEmail(plain_, ctx_, "ext-old", " Person@x.io ", " Pat ");
  ASSERT_TRUE(r.Err.IsNil()) << r.Err.Text();
  EXPECT_EQ(r.PreviousExternalID, "ext-old");
  ASSERT_TRUE(r.User.has_value());
  EXPECT_EQ(statements_.Sql().size(), 1u);

  // The move: a new id, the address rewritten to the case given, the name kept when blank.
  clock_.Advance(std::chrono::hours(1));
  r = MigrateUserExternalIDByEmail(guarded_, ctx_, "ext-new", "person@X.io", "");
  ASSERT_TRUE(r.Err.IsNil()) << r.Err.Text();
  // Reported without the spaces that the column held, so a caller gets the trimmed id and not the
  // exact stored text.
  EXPECT_EQ(r.PreviousExternalID, "ext-old");
  UserPO stored = ReadUser(old.ID);
  EXPECT_EQ(stored.ExternalID, "ext-new");
  EXPECT_EQ(stored.Email, "person@X.io");
  EXPECT_EQ(stored.Name, "Pat");
  EXPECT_EQ(stored.UpdatedAt, clock_.StoredNow());
  EXPECT_EQ(r.User->ExternalID, "ext-new");

  // The new id already belongs to another account: the failed update is forgiven with it.
  UserPO holder = SeedUser("ext-held", "holder@x.io");
  // The update breaks the unique external id, and the account already holding ext-held is returned
  // instead of an error. The previous id still comes from the account found by e-mail, so the two
  // parts of the result describe different accounts.
  r = MigrateUserExternalIDByEmail(plain_, ctx_, "ext-held", "person@x.io", "");
  ASSERT_TRUE(r.Err.IsNil()) << r.Err.Text();
  EXPECT_EQ(r.User->ID, holder.ID);
  EXPECT_EQ(r.PreviousExternalID, "ext-new");
  EXPECT_EQ(ReadUser(old.ID).ExternalID, "ext-new");

  // Otherwise the update's error, with the previous id.
  statements_.FailAt(2, Errorf("injected"));
  // The lookup is the first statement and the update the second, so the injected failure hits the
  // update. No account holds ext-other, so there is nothing to return in place of the error.
  r = MigrateUserExternalIDByEmail(plain_, ctx_, "ext-other", "person@x.io", "");
  EXPECT_EQ(r.Err.Text(), "injected");
  EXPECT_FALSE(r.User.has_value());
  EXPECT_EQ(r.PreviousExternalID, "ext-new");
  EXPECT_EQ(ReadUser(old.ID).ExternalID, "ext-new");

  // A fenced account is not moved.
  FenceSubject("user", std::to_string(old.ID));
  // Uses the guarded handle, like the successful move above; the fence on the account is what
  // makes the outcome differ.
  r = MigrateUserExternalIDByEmail(guarded_, ctx_, "ext-fenced", "person@x.io", "");
  EXPECT_TRUE(r.Err.Is(ErrAccountDeleting));
  EXPECT_EQ(ReadUser(old.ID).ExternalID, "ext-new");
}

// Only one verified, open account of the address is moved: an unverified address, an address
// that several open accounts share, or only closed accounts of it move nothing.
TEST_F(UsersTest, MigrateExternalIDByEmailNeedsOneVerifiedAccount) {
  struct Case {
    std::string name;
    std::vector<std::string> seed;  // "verified" or "unverified" or "closed", one account each
    std::string error;              // "" when it moves the first open verified account
    bool moves;
  };
  const std::vector<Case> cases = {
      {"unverified", {"unverified"}, "email is not verified", false},
      {"several accounts", {"verified", "verified"}, "several accounts share this email", false},
      {"only a closed account", {"closed"}, "", false},
      {"a closed account and an open one", {"closed", "verified"}, "", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // Each round has its own address, so accounts left by earlier rounds do not count as sharing
    // it.
    const std::string email = "case" + std::to_string(round) + "@x.io";
    std::vector<UserPO> seeded;
    for (size_t i = 0; i < c.seed.size(); ++i) {
      const bool closed = c.seed[i] == "closed";
      UserPO u = SeedUser("ext-" + std::to_string(round) + "-" + std::to_string(i), email, "",
                          closed ? std::optional<Time>(clock_.Now()) : std::nullopt);
      // A closed account is marked verified too, so when it is passed over, being closed is the
      // only reason.
      const bool verified = c.seed[i] != "unverified";
      ZELNOR_ASSERT_OK(
          db_.Exec(ctx_, "UPDATE users SET email_verified = ? WHERE id = ?", verified, u.ID));
      seeded.push_back(u);
    }
    const std::string next = "ext-moved-" + std::to_string(round);
    MigrateUserExternalIDByEmailResult r =
        MigrateUserExternalIDByEmail(plain_, ctx_, next, email, "");
    // With only a closed account the result equals that for an unknown address: no error and no
    // user.
    EXPECT_EQ(r.Err.IsNil() ? "" : r.Err.Text(), c.error);
    EXPECT_EQ(r.User.has_value(), c.moves);
    for (size_t i = 0; i < seeded.size(); ++i) {
      // In the last case the closed account has index 0 and the open one index 1, so only index 1
      // may carry the new id.
      const bool moved = c.moves && c.seed[i] == "verified";
      // Every seeded row is checked, so moving the wrong account fails as surely as moving none.
      EXPECT_EQ(ReadUser(seeded[i].ID).ExternalID == next, moved) << i;
    }
  }
}

// The set-up steps on a users table made before the later columns.
TEST_F(UsersTest, EnsureColumns) {
  // Rebuilds the table without the columns in question, so that each of them has to be added.
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_,
                                  "DROP TABLE users; CREATE TABLE users (id bigserial PRIMARY KEY, "
                                  "external_id text, email text)"));
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureUserReferralColumns(plain_));
  ZELNOR_ASSERT_OK(EnsureUserAccountCenterColumns(plain_));
  std::vector<std::string> changes;
  // Keeps only the schema changes; the transaction statements and catalogue reads around them are
  // not part of what is compared.
  for (const std::string& sql : statements_.Sql()) {
    if (sql.starts_with("ALTER") || sql.starts_with("CREATE")) changes.push_back(sql);
  }
  // The order is part of the check: each index comes after its column, since an index cannot be
  // created on a column that does not exist yet.
  EXPECT_EQ(changes,
            (std::vector<std::string>{
                "ALTER TABLE users ADD COLUMN invite_code VARCHAR(8)",
                "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_invite_code ON users(invite_code)",
                "ALTER TABLE users ADD COLUMN invited_by_user_id BIGINT",
                "CREATE INDEX IF NOT EXISTS idx_users_invited_by ON users(invited_by_user_id)",
                "ALTER TABLE users ADD COLUMN first_publish_rewarded BOOLEAN DEFAULT FALSE",
                "ALTER TABLE users ADD COLUMN invitee_bonus_granted BOOLEAN DEFAULT FALSE",
                "ALTER TABLE users ADD COLUMN global_uid VARCHAR(36)",
                "CREATE INDEX IF NOT EXISTS idx_users_global_uid ON users(global_uid)",
                "ALTER TABLE users ADD COLUMN email_verified BOOLEAN NOT NULL DEFAULT FALSE",
                "ALTER TABLE users ADD COLUMN email_verified_at TIMESTAMPTZ",
            }));
  // Looks at the resulting table as well, as the recorded text alone does not show that the
  // changes took effect.
  for (const char* column :
       {"invite_code", "invited_by_user_id", "first_publish_rewarded", "invitee_bonus_granted",
        "global_uid", "email_verified", "email_verified_at"}) {
    EXPECT_TRUE(*db_.HasColumn(ctx_, "users", column)) << column;
  }
  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "users");
  ZELNOR_ASSERT_OK(indexes);
  std::set<std::string> names;
  for (const orm::IndexInfo& i : *indexes) {
    names.insert(i.name);
    if (i.name == "idx_users_invite_code") {
      // Uniqueness is what makes a second account with the same invite code fail.
      EXPECT_TRUE(i.unique);
    }
  }
  EXPECT_TRUE(names.contains("idx_users_invite_code") && names.contains("idx_users_invited_by") &&
              names.contains("idx_users_global_uid"));

  // Again: only the global uid index is made sure of.
  statements_.Clear();
  // The columns exist by now, so a repeated set-up must not alter the table again.
  ZELNOR_ASSERT_OK(EnsureUserReferralColumns(plain_));
  ZELNOR_ASSERT_OK(EnsureUserAccountCenterColumns(plain_));
  changes.clear();
  for (const std::string& sql : statements_.Sql()) {
    if (sql.starts_with("ALTER") || sql.starts_with("CREATE")) changes.push_back(sql);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "CREATE INDEX IF NOT EXISTS idx_users_global_uid ON users(global_uid)"}));
}

// A failed step ends the set-up with its own error, and no later column may be added.
TEST_F(UsersTest, EnsureStopsAtTheFirstFailure) {
  ZELNOR_ASSERT_OK(
      db_.ExecScript(ctx_, "DROP TABLE users; CREATE TABLE users (id bigserial PRIMARY KEY)"));
  // The recorder is cleared before the failure is placed, so the set-up call starts from an empty
  // record.
  statements_.Clear();
  // BEGIN, the inspector's read, then the ALTER of global_uid fails unsent.
  statements_.FailAt(3, Errorf("injected"));
  Status st = EnsureUserAccountCenterColumns(plain_);
  EXPECT_EQ(st.error().Text(), "injected");
  std::vector<std::string> refused;
  for (const auto& s : statements_.Statements()) {
    // Picks out the statements the recorder turned down, which proves that the failure hit the
    // intended ALTER and not a neighbouring statement.
    if (s.refused) refused.push_back(s.sql);
  }
  EXPECT_EQ(refused,
            (std::vector<std::string>{"ALTER TABLE users ADD COLUMN global_uid VARCHAR(36)"}));
  // Neither the column whose ALTER failed nor one that comes later in the set-up may exist.
  EXPECT_FALSE(*db_.HasColumn(ctx_, "users", "global_uid"));
  EXPECT_FALSE(*db_.HasColumn(ctx_, "users", "email_verified"));
}

}  // namespace
}  // namespace zelnor::database
