/*
 * Exercises the personal key store against a real database: lookups, counting, insertion, listing,
 * revocation, and the owner and user locks that serialise one person's key changes. The common
 * fixture seeds one account and records the statements sent, so many tests check the exact SQL and
 * its order as well as the result. Calls through plain_ send no fence statements, while those
 * through guarded_ add the shared fence locks and the fence read. Later fixtures build on it: one
 * pauses a session at a chosen statement to force an interleaving with the fence installation,
 * another starts sixteen writers on one pool. The last part runs the owner lock on PostgreSQL and
 * SQLite, with a fixture of its own.
 */
#include "zelnor/database/accounts/accounts/personal_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/accounts/accounts_testing.h"
#include "zelnor/database/accounts/accounts/users.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::AccountsStoreTest;
using testsupport::StatementPause;

// Fixture of one seeded account with global uid "g-1". Tests act through plain_ or guarded_ and
// read the statements back from statements_.
class PersonalKeysTest : public AccountsStoreTest {
 protected:
  void SetUp() override {
    AccountsStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before anything is seeded.
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = SeedUser("ext-1", "one@x.io", "g-1");
    // Drops the statements of the seeding, so that positions such as sql[1] count from the first
    // statement of the test itself.
    statements_.Clear();
  }
  // Expects a new row: an answer of false, meaning the request id was already stored, fails the
  // test just as an error does.
  PersonalAPIKeyPO Insert(const PersonalAPIKeyPO& key) {
    Result<bool> inserted = InsertPersonalKey(plain_, ctx_, key);
    EXPECT_TRUE(inserted.has_value() && *inserted) << (inserted ? "" : inserted.error().Text());
    return key;
  }
  // The account as seeded. It is a copy, so a test that changes the row must read it again before
  // comparing.
  UserPO owner_;
};

// Keeps the order of the rows, so comparing its result checks the sorting as well as the
// selection.
std::vector<std::string> keyIDsOf(const std::vector<PersonalAPIKeyPO>& keys) {
  std::vector<std::string> ids;
  for (const PersonalAPIKeyPO& k : keys) ids.push_back(k.KeyID);
  return ids;
}

// Checks each lookup by a value that matches and by near misses, comparing the whole record and
// not just the key id.
TEST_F(PersonalKeysTest, LookupsFindOneRowOrNothing) {
  PersonalAPIKeyPO key = MakeKey(owner_, "1");
  // The record read back is compared for equality with this one, so the time must be one that the
  // database returns unchanged.
  key.CreatedAt = clock_.StoredNow();
  key.SourceService = "skelt";
  Insert(key);
  struct Case {
    const char* name;
    std::function<Result<std::optional<PersonalAPIKeyPO>>()> call;
    bool found;
  };
  // MakeKey with "1" yields "key-1" and "req-1". The digest with a leading space must find
  // nothing: the lookup rejects blank values but does not trim others.
  const std::vector<Case> cases = {
      {"by request", [&] { return PersonalKeyByRequest(plain_, ctx_, "req-1"); }, true},
      {"by hash", [&] { return PersonalKeyByHash(plain_, ctx_, key.SecretHash); }, true},
      {"by id", [&] { return PersonalKeyByID(plain_, ctx_, "key-1"); }, true},
      {"hash is exact", [&] { return PersonalKeyByHash(plain_, ctx_, " " + key.SecretHash); },
       false},
      {"unknown id", [&] { return PersonalKeyByID(plain_, ctx_, "key-2"); }, false},
  };
  for (const Case& c : cases) {
    Result<std::optional<PersonalAPIKeyPO>> got = c.call();
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    // Stops here on a mismatch, since the comparison below dereferences both the Result and the
    // optional inside it.
    ASSERT_EQ(got->has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(**got, key) << c.name;
    }
  }
  statements_.Clear();
  ZELNOR_ASSERT_OK(PersonalKeyByID(plain_, ctx_, "key-1"));
  // The full text pins the choice of RowPick::kTake: LIMIT 1 and no ORDER BY.
  EXPECT_EQ(statements_.Sql(),
            (std::vector<std::string>{
                "SELECT \"personal_api_keys\".* FROM \"personal_api_keys\" WHERE (key_id = $1) "
                "LIMIT 1"}));
}

// An account without a global uid, and a key stored with empty request id, digest and key id:
// blank values must neither find nor lock nor revoke them.
TEST_F(PersonalKeysTest, BlankValuesFindLockAndRevokeNothing) {
  // Seeded without a global uid, so the row's column is empty and a lock on an empty uid would
  // match this account.
  UserPO legacy = SeedUser("ext-legacy", "legacy@x.io");
  PersonalAPIKeyPO key = MakeKey(legacy, "legacy");
  key.KeyID = key.RequestID = key.SecretHash = "";
  // Stored through the session directly, so the row passes neither the text checks nor the
  // deletion guard of InsertPersonalKey.
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &key));
  // Two spaces count as blank just as the empty string does.
  for (const std::string value : {"", "  "}) {
    SCOPED_TRACE("[" + value + "]");
    statements_.Clear();
    EXPECT_TRUE(PersonalKeyUsers(plain_, ctx_, value).value().empty());
    bool called = false;
    Status st = WithPersonalKeyOwnerLock(plain_, ctx_, value,
                                         [&](const Database&, const std::vector<UserPO>&) {
                                           called = true;
                                           return Ok();
                                         });
    ASSERT_FALSE(st.ok());
    // The refusal can be recognised as ErrRecordNotFound, so a caller that handles a missing
    // record handles a blank uid the same way.
    EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << st.error().Text();
    EXPECT_FALSE(called);
    EXPECT_FALSE(PersonalKeyByRequest(plain_, ctx_, value).value().has_value());
    EXPECT_FALSE(PersonalKeyByHash(plain_, ctx_, value).value().has_value());
    EXPECT_FALSE(PersonalKeyByID(plain_, ctx_, value).value().has_value());
    // For the empty value, the key id, user id and global uid would all match the stored row; only
    // the blank check ahead of the statement keeps it unrevoked. The call still answers Ok, as for
    // an unknown key.
    ZELNOR_EXPECT_OK(RevokePersonalKey(plain_, ctx_, value, legacy.ID, "", clock_.StoredNow()));
    // Covers every call of this round: the blank check comes before the statement and, for the
    // owner lock, even before BEGIN.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  std::vector<int64_t> revoked;
  // Asked with plain SQL because the lookups answer nothing for a blank id and so could not show
  // whether the row was changed.
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &revoked,
                            "SELECT count(*) FROM personal_api_keys WHERE revoked_at IS NOT NULL"));
  EXPECT_EQ(revoked, std::vector<int64_t>{0});
}

// Pins the boundary of the expiry test, which is strict: a key whose expires_at equals the given
// instant is no longer active.
TEST_F(PersonalKeysTest, ActiveCountAtAnInstant) {
  const Time now = clock_.StoredNow();
  struct Seed {
    const char* n;
    std::optional<Time> expires, revoked;
  };
  // At `now` the first two seeds are active, which gives 2. The third fails "expires_at > now" by
  // equality, the fourth expired an hour before, and the fifth fails "revoked_at IS NULL" although
  // it has no expiry.
  const Seed seeds[] = {
      {"never-expires", std::nullopt, std::nullopt},
      {"expires-later", now.Add(std::chrono::seconds(1)), std::nullopt},
      {"expires-now", now, std::nullopt},
      {"expired", now.Add(-std::chrono::hours(1)), std::nullopt},
      {"revoked", std::nullopt, now.Add(-std::chrono::hours(1))},
  };
  for (const Seed& s : seeds) {
    PersonalAPIKeyPO k = MakeKey(owner_, s.n);
    k.ExpiresAt = s.expires;
    k.RevokedAt = s.revoked;
    Insert(k);
  }
  // An active key of another account, which would raise both counts by one if the user_id
  // condition were lost.
  Insert(MakeKey(SeedUser("ext-2", "two@x.io", "g-2"), "other-user"));
  EXPECT_EQ(*CountActivePersonalKeys(plain_, ctx_, owner_.ID, now), 2);
  // One second earlier "expires-now" still lies in the future, so the count rises from 2 to 3. The
  // expired and revoked keys stay out.
  EXPECT_EQ(*CountActivePersonalKeys(plain_, ctx_, owner_.ID, now.Add(-std::chrono::seconds(1))),
            3);
}

// Only a clash on request_id is absorbed. A clash on the key id or the digest must surface as a
// unique violation, since the insert's conflict clause names request_id alone.
TEST_F(PersonalKeysTest, InsertIsIdempotentOnTheRequestID) {
  PersonalAPIKeyPO first = MakeKey(owner_, "1");
  first.CreatedAt = clock_.StoredNow();
  Insert(first);
  struct Case {
    const char* name;
    std::function<void(PersonalAPIKeyPO&)> edit;
    bool unique_violation;
  };
  const std::vector<Case> cases = {
      {"replay with other values",
       [](PersonalAPIKeyPO& k) {
         // The request id stays "req-1" while the other values change, so the insert meets the
         // conflict clause, affects no row and answers false.
         k.KeyID = "key-9";
         k.SecretHash = std::string(64, 'f');
         k.Name = "changed";
       },
       false},
      {"same key id, new request",
       [](PersonalAPIKeyPO& k) {
         // The key id is still that of the first key; the digest is replaced so that key_id is the
         // only column left to clash.
         k.RequestID = "req-new-1";
         k.SecretHash = std::string(64, 'e');
       },
       true},
      {"same digest, new request",
       [](PersonalAPIKeyPO& k) {
         // The reverse case: request id and key id are new, and only secret_hash still repeats the
         // stored row.
         k.RequestID = "req-new-2";
         k.KeyID = "key-new-2";
       },
       true},
  };
  for (const Case& c : cases) {
    // Each case starts from the stored record, so the columns its edit leaves alone are exactly
    // those that can clash.
    PersonalAPIKeyPO k = first;
    c.edit(k);
    // No case stores a row, so the second handle meets the same table as the first, and both must
    // give the same answer.
    for (const Database* handle : {&plain_, &guarded_}) {
      Result<bool> inserted = InsertPersonalKey(*handle, ctx_, k);
      if (c.unique_violation) {
        ASSERT_FALSE(inserted.has_value()) << c.name;
        EXPECT_TRUE(orm::IsUniqueViolation(inserted.error())) << c.name;
      } else {
        ZELNOR_ASSERT_OK(inserted) << c.name << ": " << inserted.error().Text();
        EXPECT_FALSE(*inserted) << c.name;
      }
    }
  }
  EXPECT_EQ(Count("personal_api_keys"), 1);
  // The replay's name, digest and key id must not have overwritten the stored ones.
  EXPECT_EQ(**PersonalKeyByRequest(plain_, ctx_, "req-1"), first);  // the first values kept
}

// Pins the guarded insert statement by statement, then makes the insert itself fail to show that
// the guard's transaction takes everything back.
TEST_F(PersonalKeysTest, InsertStatementsAndAFailedInsertLeaveNothing) {
  PersonalAPIKeyPO k = MakeKey(owner_, "1");
  ZELNOR_ASSERT_OK(InsertPersonalKey(guarded_, ctx_, k));
  std::vector<std::string> sql = statements_.Sql();
  // The three locks are for the user, the global uid and the workspace passed to the guard. The
  // insert is therefore at index 5, after the fence read at index 4.
  ASSERT_EQ(sql.size(), 7u);  // BEGIN, three shared locks, the fence read, the insert, COMMIT
  EXPECT_EQ(sql[1], "SELECT pg_advisory_xact_lock_shared($1)");
  EXPECT_TRUE(sql[5].starts_with("INSERT INTO \"personal_api_keys\"")) << sql[5];
  EXPECT_NE(sql[5].find("ON CONFLICT (\"request_id\") DO NOTHING"), std::string::npos) << sql[5];

  // The insert fails inside the guard: the guard's transaction rolls back, no row is left.
  statements_.Clear();
  // Counts from one since the Clear above: BEGIN is 1, the locks are 2 to 4, the fence read is 5,
  // and so 6 is the insert.
  statements_.FailAt(6, Errorf("injected"));
  Result<bool> failed = InsertPersonalKey(guarded_, ctx_, MakeKey(owner_, "2"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "injected");
  // The transaction must be closed by a rollback, and the injected error must still reach the
  // caller with its text unchanged.
  EXPECT_EQ(statements_.Sql().back(), "ROLLBACK");
  EXPECT_FALSE(PersonalKeyByRequest(plain_, ctx_, "req-2")->has_value());
  EXPECT_EQ(Count("personal_api_keys"), 1);
}

// Covers the source filter, the order and the paging, including the values of limit and offset
// that mean "none".
TEST_F(PersonalKeysTest, ListBySourceNewestFirst) {
  const Time t0 = clock_.StoredNow();
  struct Seed {
    const char* n;
    const char* source;
    int minutes;
  };
  // The seeds "c" and "d" share a creation time, so their order depends on the second sort column:
  // key_id descending puts key-d before key-c.
  const Seed seeds[] = {
      {"a", "", 0}, {"b", "ostrande", 1}, {"c", "skelt", 2}, {"d", "ostrande", 2}};
  for (const Seed& s : seeds) {
    PersonalAPIKeyPO k = MakeKey(owner_, s.n);
    k.SourceService = s.source;
    k.CreatedAt = t0.Add(std::chrono::minutes(s.minutes));
    if (std::string(s.n) == "b") k.RevokedAt = t0;  // revoked keys are listed
    Insert(k);
  }
  struct Case {
    std::string source;
    int64_t limit, offset;
    std::vector<std::string> want;
  };
  // With limit 2 and offset 1, key-d is skipped and key-c and key-b remain. A limit of -1 means no
  // limit whereas 0 yields no row, and an offset of -3 is taken as 0. "ostrande" also brings
  // key-a, whose source is empty.
  const std::vector<Case> cases = {
      {"", -1, 0, {"key-d", "key-c", "key-b", "key-a"}},
      {"ostrande", -1, 0, {"key-d", "key-b", "key-a"}},
      {"skelt", -1, 0, {"key-c"}},
      {"other", -1, 0, {}},
      {"", 2, 0, {"key-d", "key-c"}},
      {"", 2, 1, {"key-c", "key-b"}},
      {"", -1, -3, {"key-d", "key-c", "key-b", "key-a"}},
      {"", 0, 0, {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<PersonalAPIKeyPO>> got =
        ListPersonalKeys(plain_, ctx_, owner_.ID, c.source, c.limit, c.offset);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(keyIDsOf(*got), c.want) << c.source << " " << c.limit << " " << c.offset;
  }
  statements_.Clear();
  ZELNOR_ASSERT_OK(ListPersonalKeys(plain_, ctx_, owner_.ID, "ostrande", 5, 2));
  // Both accepted sources travel as one array parameter, so the statement needs a single
  // placeholder for them.
  EXPECT_EQ(statements_.Sql(),
            (std::vector<std::string>{
                "SELECT \"personal_api_keys\".* FROM \"personal_api_keys\" WHERE (user_id = $1) "
                "AND (source_service = ANY($2)) ORDER BY created_at DESC, key_id DESC LIMIT 5 "
                "OFFSET 2"}));
  // A user id without keys gives an empty list and no error.
  Result<std::vector<PersonalAPIKeyPO>> none = ListPersonalKeys(plain_, ctx_, 777, "", -1, 0);
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// Revocation matches key, user and global uid together and acts only on an unrevoked row. A call
// that matches nothing still answers Ok, so each step reads the row to see the effect.
TEST_F(PersonalKeysTest, RevokeKeepsTheFirstRevocation) {
  Insert(MakeKey(owner_, "1"));
  const Time first = clock_.StoredNow();
  struct Step {
    const char* name;
    std::string key;
    int64_t user;
    std::string global;
    Time now;
    std::optional<Time> want;
  };
  // The steps share one key and depend on their order: the three mismatches must run while it is
  // unrevoked, and the last needs the revocation made before it. That last call comes an hour
  // later, matches no row with "revoked_at IS NULL", and leaves the first time in place.
  const std::vector<Step> steps = {
      {"another user", "key-1", owner_.ID + 1, "g-1", first, std::nullopt},
      {"another global uid", "key-1", owner_.ID, "g-2", first, std::nullopt},
      {"unknown key", "key-2", owner_.ID, "g-1", first, std::nullopt},
      {"revoked", "key-1", owner_.ID, "g-1", first, first},
      {"again later", "key-1", owner_.ID, "g-1", first.Add(std::chrono::hours(1)), first},
  };
  for (const Step& s : steps) {
    ZELNOR_ASSERT_OK(RevokePersonalKey(plain_, ctx_, s.key, s.user, s.global, s.now)) << s.name;
    EXPECT_EQ((*PersonalKeyByID(plain_, ctx_, "key-1"))->RevokedAt, s.want) << s.name;
  }
}

// Checks which accounts the lock covers, what it sends with the guards off and on, and what
// becomes of a callback's writes when the callback fails.
TEST_F(PersonalKeysTest, OwnersAreTheTwoLowestAccounts) {
  UserPO second = SeedUser("ext-2", "two@x.io", "g-1", clock_.StoredNow());  // closed: still locked
  // A third account with the same uid. Reading at most two rows is enough to show that a uid is
  // shared, so this one must not appear.
  SeedUser("ext-3", "three@x.io", "g-1");
  Result<std::vector<UserPO>> owners = PersonalKeyUsers(plain_, ctx_, "g-1");
  ZELNOR_ASSERT_OK(owners);
  ASSERT_EQ(owners->size(), 2u);
  EXPECT_EQ((*owners)[0].ID, owner_.ID);
  EXPECT_EQ((*owners)[1].ID, second.ID);

  statements_.Clear();
  std::vector<int64_t> locked;
  Status st = WithPersonalKeyOwnerLock(
      plain_, ctx_, "g-1", [&](const Database& tx, const std::vector<UserPO>& rows) -> Status {
        // The callback must receive the handle of the lock's transaction; writes through another
        // handle would not be rolled back with it.
        EXPECT_TRUE(tx.DB.InTransaction());
        for (const UserPO& u : rows) locked.push_back(u.ID);
        return Ok();
      });
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(locked, (std::vector<int64_t>{owner_.ID, second.ID}));
  // Without the guards there is neither a fence lock nor the unlocked read that names the owners,
  // just the locking read within its transaction.
  EXPECT_EQ(statements_.Sql(),
            (std::vector<std::string>{"BEGIN",
                                      "SELECT \"users\".* FROM \"users\" WHERE (global_uid = $1) "
                                      "ORDER BY id ASC LIMIT 2 FOR UPDATE",
                                      "COMMIT"}));
  // With the guards on, the person's shared fence locks (the global uid's and both owners') come
  // first, after one read that names the owners; then the rows.
  statements_.Clear();
  ZELNOR_ASSERT_OK(WithPersonalKeyOwnerLock(
      guarded_, ctx_, "g-1", [](const Database&, const std::vector<UserPO>&) { return Ok(); }));
  std::vector<std::string> sql = statements_.Sql();
  // BEGIN, the unlocked read, three shared locks, the locking read and COMMIT. This form of the
  // lock was given no workspace, so there is no fourth lock.
  ASSERT_EQ(sql.size(), 7u);
  // The exact text shows that this first read carries no FOR UPDATE: rows locked here would come
  // before the fence locks and reverse the lock order.
  EXPECT_EQ(sql[1],
            "SELECT \"users\".* FROM \"users\" WHERE (global_uid = $1) ORDER BY id ASC LIMIT 2");
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_TRUE(sql[i].starts_with("SELECT pg_advisory_xact_lock_shared")) << sql[i];
  }
  EXPECT_TRUE(sql[5].ends_with("FOR UPDATE")) << sql[5];

  // The callback's error rolls its writes back and is returned unchanged.
  st = WithPersonalKeyOwnerLock(
      plain_, ctx_, "g-1", [&](const Database& tx, const std::vector<UserPO>&) -> Status {
        // The insert goes through tx and reports success inside the callback, so the zero count
        // below can only come from the rollback.
        Result<bool> in = InsertPersonalKey(tx, ctx_, MakeKey(owner_, "rolled"));
        EXPECT_TRUE(in.has_value() && *in);
        return Errorf("callback refused");
      });
  EXPECT_EQ(st.error().Text(), "callback refused");
  EXPECT_EQ(Count("personal_api_keys"), 0);
  // No account of the uid: an empty list.
  ZELNOR_EXPECT_OK(WithPersonalKeyOwnerLock(plain_, ctx_, "g-none",
                                            [](const Database&, const std::vector<UserPO>& rows) {
                                              EXPECT_TRUE(rows.empty());
                                              return Ok();
                                            }));
}

// ---- the guarded writes

TEST_F(PersonalKeysTest, GuardedWritesAgainstEachFencedKind) {
  // One guarded write, with the fence kinds that must stop it and a probe of its effect. The test
  // crosses five writes with four fenced kinds and with the guards off and on, which makes forty
  // cases.
  struct Write {
    const char* name;
    // The kinds of the write's scope.
    std::set<std::string> scope;
    // Returns a nil Error on success, so that writes with different result types can share one
    // table.
    std::function<Error(const Database&)> call;
    // Asks the database whether the write took effect, so a refusal that still left a change
    // behind is caught.
    std::function<bool()> written;
  };
  // The subject every write names: user 1 ("g-1", "ext-1"), the key's workspace "pub-w".
  const int64_t id = owner_.ID;
  auto err = [](const Status& st) { return st.ok() ? Error() : st.error(); };
  const std::vector<Write> writes = {
      {"CreateUser",
       {"external"},
       [&](const Database& h) {
         Result<UserPO> u = CreateUser(h, ctx_, "ext-new", "n@x.io", "", "");
         return u ? Error() : u.error();
       },
       [&] { return GetUserByExternalID(plain_, ctx_, "ext-new")->has_value(); }},
      {"UpdateUser",
       {"user", "global", "external"},
       [&](const Database& h) {
         UserPO u;
         u.ID = id;
         u.GlobalUID = "g-1";
         u.ExternalID = "ext-1";
         u.Name = "renamed";
         return err(UpdateUser(h, ctx_, &u));
       },
       [&] { return ReadUser(id).Name == "renamed"; }},
      {"UpdateUserAccountCenterIdentity",
       {"user", "global"},
       [&](const Database& h) {
         return err(UpdateUserAccountCenterIdentity(h, ctx_, id, "g-1", true));
       },
       [&] { return ReadUser(id).EmailVerified; }},
      {"UpdateUserGlobalUID",
       {"user", "global"},
       [&](const Database& h) { return err(UpdateUserGlobalUID(h, ctx_, id, " g-1 ")); },
       [&] { return ReadUser(id).UpdatedAt != owner_.UpdatedAt; }},
      {"InsertPersonalKey",
       {"user", "global", "workspace"},
       [&](const Database& h) {
         Result<bool> in = InsertPersonalKey(h, ctx_, MakeKey(owner_, "guarded"));
         return in ? Error() : in.error();
       },
       [&] { return PersonalKeyByRequest(plain_, ctx_, "req-guarded")->has_value(); }},
  };
  // One fence value for each kind, matching the subject that the writes name. Each round installs
  // only one kind, so a refusal can be put down to that kind.
  const std::pair<std::string, std::string> kinds[] = {{"user", std::to_string(id)},
                                                       {"global", "g-1"},
                                                       {"external", "ext-1"},
                                                       {"workspace", "pub-w"}};
  for (const auto& [kind, value] : kinds) {
    for (bool guards : {false, true}) {
      for (const Write& w : writes) {
        SCOPED_TRACE(std::string(w.name) + ", fenced " + kind + (guards ? ", guards on" : ", off"));
        // A fresh state per case: the subject's rows as seeded and one fence of this kind.
        ZELNOR_ASSERT_OK(db_.ExecScript(ctx_,
                                        "DELETE FROM account_deletion_fences;"
                                        "DELETE FROM personal_api_keys;"
                                        "DELETE FROM users WHERE external_id <> 'ext-1'"));
        // Name and EmailVerified are reset because the probes look for "renamed" and true; a value
        // left from the previous case would look like a write.
        owner_.Name = "";
        owner_.EmailVerified = false;
        ZELNOR_ASSERT_OK(db_.Save(ctx_, &owner_));
        // Reads the row back after the save, so that the probe comparing UpdatedAt starts from the
        // value now stored.
        owner_ = ReadUser(id);
        FenceSubject(kind, value);
        if (kind == "external") FenceSubject(kind, "ext-new");  // the new account's identity
        // Moves the clock on so that a new UpdatedAt differs from the one just read. For
        // UpdateUserGlobalUID that difference is the sole sign of a write.
        clock_.Advance(std::chrono::seconds(1));
        Error e = w.call(guards ? guarded_ : plain_);
        // With the guards on, a workspace fence stops InsertPersonalKey alone, while an external
        // fence stops CreateUser and UpdateUser. With the guards off, no fence stops anything.
        const bool refused = guards && w.scope.contains(kind);
        if (refused) {
          EXPECT_TRUE(e.Is(ErrAccountDeleting)) << (e.IsNil() ? "no error" : e.Text());
          EXPECT_FALSE(w.written());
        } else {
          EXPECT_TRUE(e.IsNil()) << e.Text();
          EXPECT_TRUE(w.written());
        }
      }
    }
  }
}

// The owner lock with a key insert inside, against the installation of the owner's fence: each
// interleaving forced at a statement. The writer takes the person's shared fence locks, then the
// users rows, then its insert's fence locks; the installer takes the exclusive fence locks.
class OwnerLockInterleavingTest : public PersonalKeysTest {
 protected:
  // A guarded handle on a session of its own, with `pause` observing it.
  Database Handle(StatementPause& pause) {
    // A session of its own keeps this handle's transaction apart from that of guarded_, so one can
    // block the other, and the pause sees this handle's statements only.
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_EXPECT_OK(s);
    Database h(*s, false);
    ZELNOR_EXPECT_OK(h.EnableAccountDeletionGuards(ctx_));
    return h;
  }
  // Runs the count and the insert under the owner lock. The lock is given no workspace here, so
  // the insert still has the workspace's shared key to take, whereas the keys of the user and the
  // global uid are already held.
  Status LockAndInsert(const Database& h, bool* inserted) {
    return WithPersonalKeyOwnerLock(
        h, ctx_, "g-1", [&](const Database& tx, const std::vector<UserPO>& owners) -> Status {
          // owners.at(0) relies on the seeded account existing; it would throw if the uid had no
          // owner.
          Result<int64_t> active =
              CountActivePersonalKeys(tx, ctx_, owners.at(0).ID, clock_.StoredNow());
          if (!active) return Fail(active.error());
          Result<bool> in = InsertPersonalKey(tx, ctx_, MakeKey(owners.at(0), "1"));
          if (!in) return Fail(in.error());
          *inserted = *in;
          return Ok();
        });
  }
  // Fences the owner's user id and nothing else, which is why a finished installation leaves
  // exactly one fence row.
  Status Install(const Database& h) {
    return InstallAccountDeletionFences(h, ctx_, "op", std::vector<int64_t>{owner_.ID}, {}, {}, {});
  }
  // Waits until some session of this database waits for an advisory lock.
  void WaitForAdvisoryWaiter() {
    // Polls until the server itself reports an advisory lock not granted, which proves that the
    // other thread is blocked; a fixed sleep could not. The loop has no time limit of its own.
    for (;;) {
      Result<int64_t> waiting =
          db_.Exec(ctx_,
                   "SELECT 1 FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity WHERE "
                   "datname = current_database()) AND locktype = 'advisory' AND NOT granted");
      // A failed query ends the wait, as the assertion returns from this function; the calling
      // test then carries on with the failure recorded.
      ZELNOR_ASSERT_OK(waiting);
      if (*waiting > 0) return;
      std::this_thread::yield();
    }
  }
  static bool IsKeyInsert(std::string_view sql) {
    return sql.starts_with("INSERT INTO \"personal_api_keys\"");
  }
  static bool IsFenceInsert(std::string_view sql) {
    return sql.starts_with("INSERT INTO \"account_deletion_fences\"");
  }
  // Serves both as a pause condition and, in the restart test, to pick the fence locks out of the
  // recorded statements.
  static bool IsSharedLock(std::string_view sql) {
    return sql.starts_with("SELECT pg_advisory_xact_lock_shared");
  }
};

// An account that gains the person's global uid between the lock's unlocked read and its FOR
// UPDATE read: the attempt rolls back and starts again with that account's user key in its first
// batch, so no fence lock is ever taken after the users rows; the callback runs once, with both
// owners.
TEST_F(OwnerLockInterleavingTest, AnOwnerAppearingBetweenTheReadsStartsAgain) {
  // The first shared lock follows the unlocked read and precedes the FOR UPDATE read, so a pause
  // here opens exactly the gap in which a new owner goes unnoticed.
  StatementPause atFirstLock(testsupport::NthStatement("SELECT pg_advisory_xact_lock_shared", 1));
  testsupport::StatementRecorder recorder;
  orm::Options options;
  // The pause passes its observations on to the recorder, so one session is both held and
  // recorded.
  options.observer = atFirstLock.Observer(recorder.Observer());
  Result<orm::Session> s = OpenSession(options);
  ZELNOR_ASSERT_OK(s);
  Database h(*s, false);
  ZELNOR_ASSERT_OK(h.EnableAccountDeletionGuards(ctx_));
  // Enabling the guards may have sent statements of its own; the tallies below must start with the
  // lock.
  recorder.Clear();

  // The writer thread fills these three variables, and the test reads them only after join, so
  // they need no mutex.
  int calls = 0;
  std::vector<int64_t> owners;
  Status st;
  std::thread writer([&] {
    // Given the workspace, the lock takes that key in its first batch too, which accounts for the
    // fourth lock counted at the end.
    st = WithPersonalKeyOwnerLock(h, ctx_, "g-1", "pub-w",
                                  [&](const Database&, const std::vector<UserPO>& rows) -> Status {
                                    ++calls;
                                    for (const UserPO& u : rows) owners.push_back(u.ID);
                                    return Ok();
                                  });
  });
  ASSERT_TRUE(atFirstLock.WaitReached());
  // Seeded while the writer is held, after it has read only the first owner. No users row is
  // locked yet, so this does not wait for the writer.
  const UserPO second = SeedUser("ext-2", "two@x.io", "g-1");
  atFirstLock.Release();
  writer.join();

  ZELNOR_ASSERT_OK(st);
  // The first attempt fails before its callback is reached, so a restart does not repeat the
  // callback's effects.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(owners, (std::vector<int64_t>{owner_.ID, second.ID}));
  const std::vector<std::string> sql = recorder.Sql();
  int rollbacks = 0, sharedLocksOfTheSecondAttempt = 0;
  bool rowsLocked = false;
  // Each ROLLBACK resets the tallies, so in the end they describe the last attempt. The first
  // attempt locks three keys, finds the second owner in its locking read and rolls back; the next
  // locks four keys and then the rows.
  for (const std::string& q : sql) {
    if (q == "ROLLBACK") {
      ++rollbacks;
      rowsLocked = false;
      sharedLocksOfTheSecondAttempt = 0;
    }
    if (q.ends_with("FOR UPDATE")) rowsLocked = true;
    if (IsSharedLock(q)) {
      // The invariant under test: within one attempt no fence lock may follow the locking read of
      // the users rows.
      EXPECT_FALSE(rowsLocked) << "a fence lock after the users rows";
      ++sharedLocksOfTheSecondAttempt;
    }
  }
  EXPECT_EQ(rollbacks, 1);
  // The global uid's key, both owners' user keys and the workspace's.
  EXPECT_EQ(sharedLocksOfTheSecondAttempt, 4);
}

TEST_F(OwnerLockInterleavingTest, InstallCommittedFirst) {
  // A condition that never holds, so this session runs without stopping and differs from guarded_
  // only in being separate.
  StatementPause none([](std::string_view) { return false; });
  const Database writer = Handle(none);
  ZELNOR_ASSERT_OK(Install(guarded_));
  bool inserted = false;
  // The fence is already committed, so the writer gets its shared locks without waiting and is
  // refused when its insert reads the fence.
  EXPECT_TRUE(LockAndInsert(writer, &inserted).error().Is(ErrAccountDeleting));
  EXPECT_EQ(Count("personal_api_keys"), 0);
}

TEST_F(OwnerLockInterleavingTest, WriterHoldsItsLocksWhenTheInstallStarts) {
  // Holds the writer just before its key row is written, after the guard has read the fences and
  // found none.
  StatementPause at_insert(IsKeyInsert);
  const Database writer = Handle(at_insert);
  bool inserted = false;
  Status written;
  std::thread w([&] { written = LockAndInsert(writer, &inserted); });
  at_insert.WaitReached();  // rows and shared fence locks held
  Status installed;
  std::atomic<bool> done{false};
  // The installation needs its own thread because it is expected to block; `done` records whether
  // it has returned.
  std::thread i([&] {
    installed = Install(guarded_);
    done = true;
  });
  WaitForAdvisoryWaiter();  // the install waits for the writer
  // The exclusive lock must wait for the writer's shared one. If it did not, the installation
  // could finish while a key is still being added.
  EXPECT_FALSE(done.load());
  at_insert.Release();
  w.join();
  i.join();
  ZELNOR_ASSERT_OK(written);
  EXPECT_TRUE(inserted);
  // Both sides succeed in this order: the writer commits its key first, then the installation gets
  // its locks and writes the fence.
  ZELNOR_ASSERT_OK(installed);
  EXPECT_EQ(Count("personal_api_keys"), 1);
  EXPECT_EQ(Count("account_deletion_fences"), 1);
}

TEST_F(OwnerLockInterleavingTest, InstallHoldsItsLocksWhenTheWriterStarts) {
  // Stops the installer between taking its exclusive locks and writing the fence, when a writer
  // that read the fences without locking would find none.
  StatementPause at_fence(IsFenceInsert);
  const Database installer = Handle(at_fence);
  Status installed;
  std::thread i([&] { installed = Install(installer); });
  at_fence.WaitReached();  // exclusive fence locks held, the fence not yet written
  bool inserted = false;
  Status written;
  std::thread w([&] { written = LockAndInsert(guarded_, &inserted); });
  WaitForAdvisoryWaiter();  // the writer waits for its first shared lock, before any users row
  at_fence.Release();
  i.join();
  w.join();
  ZELNOR_ASSERT_OK(installed);
  // The writer's shared lock is granted once the installer has committed, so the fence is visible
  // when the insert checks for it.
  EXPECT_TRUE(written.error().Is(ErrAccountDeleting));
  EXPECT_EQ(Count("personal_api_keys"), 0);
  EXPECT_EQ(Count("account_deletion_fences"), 1);
}

TEST_F(OwnerLockInterleavingTest, InstallRunsBeforeTheWritersFirstLock) {
  // Stops the writer at its first fence lock, after its unlocked read. That read has already seen
  // the owner, so only the later fence check can refuse the write.
  StatementPause at_shared(IsSharedLock);
  const Database writer = Handle(at_shared);
  bool inserted = false;
  Status written;
  std::thread w([&] { written = LockAndInsert(writer, &inserted); });
  at_shared.WaitReached();               // no fence lock and no users row held yet
  // Runs on the test's own thread, with the writer still paused: it can return only because the
  // writer holds nothing it needs.
  Status installed = Install(guarded_);  // completes
  at_shared.Release();
  w.join();
  ZELNOR_ASSERT_OK(installed);
  EXPECT_TRUE(written.error().Is(ErrAccountDeleting));
  EXPECT_EQ(Count("personal_api_keys"), 0);
}

// ---- concurrency on many connections

class PersonalKeysConcurrencyTest : public PersonalKeysTest {
 protected:
  static constexpr int kWriters = 16;
  // One pool for all the writers. With 20 connections for 16 writers, each can keep a transaction
  // open while it waits for a lock, and some remain for another task such as the installer.
  Database Pool() {
    orm::Options options;
    options.max_open = kWriters + 4;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_EXPECT_OK(s);
    Database h(*s, false);
    ZELNOR_EXPECT_OK(h.EnableAccountDeletionGuards(ctx_));
    return h;
  }
  // Under the owner lock: count the active keys, insert one while fewer than 3 are.
  Status CappedInsert(const Database& h, int n, bool* inserted) {
    return WithPersonalKeyOwnerLock(
        h, ctx_, "g-1", [&](const Database& tx, const std::vector<UserPO>& owners) -> Status {
          Result<int64_t> active =
              CountActivePersonalKeys(tx, ctx_, owners.at(0).ID, clock_.StoredNow());
          if (!active) return Fail(active.error());
          // A full cap is no error: the transaction commits without a write, `inserted` stays
          // false and the caller gets Ok.
          if (*active >= 3) return Ok();
          Result<bool> in = InsertPersonalKey(tx, ctx_, MakeKey(owners.at(0), std::to_string(n)));
          if (!in) return Fail(in.error());
          *inserted = *in;
          return Ok();
        });
  }
};

// Without the lock, several writers could read the same count below 3 and all insert. Under it,
// the writers that go first count 0, 1 and 2 and insert, and the other thirteen count 3.
TEST_F(PersonalKeysConcurrencyTest, TheOwnerLockHoldsTheCap) {
  const Database h = Pool();
  // Holds the threads until all have arrived, so that the calls overlap instead of running as the
  // threads are created.
  std::latch start(kWriters);
  std::vector<Status> results(kWriters);
  // Uses char because vector<bool> packs its elements into shared words, and threads writing
  // neighbouring elements would race.
  std::vector<char> inserted(kWriters, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      bool in = false;
      results[i] = CappedInsert(h, i, &in);
      inserted[i] = in;
    });
  }
  for (std::thread& t : threads) t.join();
  int wins = 0;
  for (int i = 0; i < kWriters; ++i) {
    ZELNOR_EXPECT_OK(results[i]);
    wins += inserted[i];
  }
  EXPECT_EQ(wins, 3);
  EXPECT_EQ(Count("personal_api_keys"), 3);
}

// An account without a global uid, which the owner lock refuses, serialises its key changes by
// its user id: of sixteen capped writers at once, three insert.
TEST_F(PersonalKeysConcurrencyTest, TheUserLockHoldsTheCapWithoutAGlobalUID) {
  const UserPO lone = SeedUser("ext-lone", "lone@x.io");
  // Shows that the owner lock is closed to this account, so its writers have to lock by user id
  // instead.
  EXPECT_FALSE(
      WithPersonalKeyOwnerLock(plain_, ctx_, lone.GlobalUID,
                               [](const Database&, const std::vector<UserPO>&) { return Ok(); })
          .ok());
  const Database h = Pool();
  std::vector<Status> results(kWriters);
  std::vector<char> inserted(kWriters, 0);
  testsupport::RunAtOnce(kWriters, [&](int i) {
    results[i] = WithPersonalKeyUserLock(
        h, ctx_, lone.ID, "pub-w",
        [&](const Database& tx, const std::vector<UserPO>& rows) -> Status {
          // The lock must return this account's row and no other. Other accounts without a global
          // uid store the same empty value, so a lookup by uid could match them.
          if (rows.size() != 1 || rows[0].ID != lone.ID) return Errorf("wrong rows");
          Result<int64_t> active = CountActivePersonalKeys(tx, ctx_, lone.ID, clock_.StoredNow());
          if (!active) return Fail(active.error());
          if (*active >= 3) return Ok();
          Result<bool> in = InsertPersonalKey(tx, ctx_, MakeKey(lone, "lone-" + std::to_string(i)));
          if (!in) return Fail(in.error());
          inserted[i] = *in;
          return Ok();
        });
  });
  int wins = 0;
  for (int i = 0; i < kWriters; ++i) {
    ZELNOR_EXPECT_OK(results[i]);
    wins += inserted[i];
  }
  EXPECT_EQ(wins, 3);
  // A fenced user is refused at the insert.
  FenceSubject("user", std::to_string(lone.ID));
  // Tries the insert without counting first: the account already has three keys, and the cap would
  // end the callback before the fence was tested.
  Status fenced = WithPersonalKeyUserLock(
      h, ctx_, lone.ID, "pub-w", [&](const Database& tx, const std::vector<UserPO>&) -> Status {
        Result<bool> in = InsertPersonalKey(tx, ctx_, MakeKey(lone, "lone-fenced"));
        return in.has_value() ? Ok() : Status(Fail(in.error()));
      });
  ASSERT_FALSE(fenced.ok());
  EXPECT_TRUE(fenced.error().Is(ErrAccountDeleting));
  EXPECT_EQ(WithPersonalKeyUserLock(
                h, ctx_, 0, "", [](const Database&, const std::vector<UserPO>&) { return Ok(); })
                .error()
                .Text(),
            "user id required");
}

// No owner lock is taken here. The unique request_id alone must choose one winner among writers
// whose key ids all differ.
TEST_F(PersonalKeysConcurrencyTest, OneRequestIDOneRow) {
  const Database h = Pool();
  std::latch start(kWriters);
  // Starts each slot as an error, so a thread that never stored its result would fail the check
  // below.
  std::vector<Result<bool>> results(kWriters, Fail(Errorf("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      PersonalAPIKeyPO k = MakeKey(owner_, std::to_string(i));
      k.RequestID = "req-shared";
      start.arrive_and_wait();
      results[i] = InsertPersonalKey(h, ctx_, k);
    });
  }
  for (std::thread& t : threads) t.join();
  int trues = 0;
  std::string winner;
  for (int i = 0; i < kWriters; ++i) {
    // The losers must get false and not a unique violation: the insert's conflict clause absorbs a
    // clash with a concurrent row too.
    ZELNOR_ASSERT_OK(results[i]);
    if (*results[i]) {
      ++trues;
      winner = "key-" + std::to_string(i);
    }
  }
  EXPECT_EQ(trues, 1);
  EXPECT_EQ(Count("personal_api_keys"), 1);
  // The stored key must be that of the one writer told true, so the answer and the row agree.
  EXPECT_EQ((*PersonalKeyByRequest(plain_, ctx_, "req-shared"))->KeyID, winner);
}

// Writers under the owner lock race the installation of the person's fences: each side completes
// or fails whole, and none ends in a deadlock.
TEST_F(PersonalKeysConcurrencyTest, OwnerLockRacingTheInstall) {
  const Database h = Pool();
  // The deadline bounds the installation, which is given this ctx; the writers use ctx_.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(60));
  // One more than the writers, because the installer waits at the same latch.
  std::latch start(kWriters + 1);
  std::vector<Status> results(kWriters);
  std::vector<char> inserted(kWriters, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      bool in = false;
      results[i] = CappedInsert(h, i, &in);
      inserted[i] = in;
    });
  }
  Status installed;
  threads.emplace_back([&] {
    start.arrive_and_wait();
    // Fences the user id and the global uid, two rows in all. Both keys are also in the writers'
    // shared batch, and the common ascending order is what rules out a cycle of waits.
    installed = InstallAccountDeletionFences(h, ctx, "op", std::vector<int64_t>{owner_.ID},
                                             std::vector<std::string>{"g-1"}, {}, {});
  });
  for (std::thread& t : threads) t.join();
  int deadlocks = 0, wins = 0;
  for (int i = 0; i < kWriters; ++i) {
    if (results[i].ok()) {
      wins += inserted[i];
      continue;
    }
    // 40P01 is PostgreSQL's SQLSTATE for a detected deadlock. It is counted apart from the
    // refusal, which is an expected outcome for writers that come after the fences.
    if (orm::SqlState(results[i].error()) == "40P01") {
      ++deadlocks;
      continue;
    }
    EXPECT_TRUE(results[i].error().Is(ErrAccountDeleting)) << results[i].error().Text();
  }
  if (!installed.ok()) {
    EXPECT_EQ(orm::SqlState(installed.error()), "40P01") << installed.error().Text();
    ++deadlocks;
  }
  EXPECT_EQ(deadlocks, 0);
  // An upper bound only: if the installation goes first no key is stored, and if it goes later up
  // to three are.
  EXPECT_LE(wins, 3);
  EXPECT_EQ(Count("personal_api_keys"), wins);  // every stored key was reported inserted
  // The fences are written in one piece: both when the installation succeeded, none when it
  // failed.
  EXPECT_EQ(Count("account_deletion_fences"), installed.ok() ? 2 : 0);
}

// ---- a done context sends nothing, for every operation of the family

TEST_F(PersonalKeysTest, ADoneContextSendsNoStatement) {
  // Each operation is run under a cancelled context and under one past its deadline. Each must
  // return that context's own error and send nothing, not even BEGIN.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  const int64_t id = owner_.ID;
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  // A copy, because UpdateUser takes a pointer to the record and owner_ must stay as seeded for
  // the final comparison.
  UserPO record = owner_;
  record.Name = "x";
  const std::vector<std::string> uids = {"g-1"};
  const std::vector<int64_t> ids = {id};
  struct Operation {
    const char* name;
    std::function<Error(const Context&)> call;
  };
  // Where an operation checks its input first, the arguments must pass that check: a blank uid
  // given to the owner lock, for instance, would return the refusal of blank ids instead of the
  // context's error.
  const std::vector<Operation> ops = {
      {"CreateUser",
       [&](const Context& c) { return err(CreateUser(guarded_, c, "e", "", "", "")); }},
      {"UpdateUser", [&](const Context& c) { return err(UpdateUser(guarded_, c, &record)); }},
      {"UpdateUserAccountCenterIdentity",
       [&](const Context& c) {
         return err(UpdateUserAccountCenterIdentity(plain_, c, id, "g", true));
       }},
      {"UpdateUserGlobalUID",
       [&](const Context& c) { return err(UpdateUserGlobalUID(plain_, c, id, "g")); }},
      {"UpdateUserEmailVerified",
       [&](const Context& c) { return err(UpdateUserEmailVerified(plain_, c, id, Time())); }},
      {"UpdateUserEmailAfterChange",
       [&](const Context& c) {
         return err(UpdateUserEmailAfterChange(plain_, c, id, "a", Time()));
       }},
      {"SetUserCurrentWorkspaceIfEmpty",
       [&](const Context& c) { return err(SetUserCurrentWorkspaceIfEmpty(plain_, c, id, "w")); }},
      {"SetUserCurrentWorkspaceID",
       [&](const Context& c) { return err(SetUserCurrentWorkspaceID(plain_, c, id, "w")); }},
      {"ClearUserCurrentWorkspaceID",
       [&](const Context& c) { return err(ClearUserCurrentWorkspaceID(plain_, c, id)); }},
      {"UpdateUserInviteCode",
       [&](const Context& c) { return err(UpdateUserInviteCode(plain_, c, id, "C")); }},
      {"UpdateUserFirstPublishRewarded",
       [&](const Context& c) { return err(UpdateUserFirstPublishRewarded(plain_, c, id)); }},
      {"DeleteUser", [&](const Context& c) { return err(DeleteUser(plain_, c, id)); }},
      {"ClaimUserInvitedBy",
       [&](const Context& c) { return err(ClaimUserInvitedBy(plain_, c, id, 2)); }},
      {"GetUserByID", [&](const Context& c) { return err(GetUserByID(plain_, c, id)); }},
      {"GetUserByExternalID",
       [&](const Context& c) { return err(GetUserByExternalID(plain_, c, "e")); }},
      {"GetUserByEmail", [&](const Context& c) { return err(GetUserByEmail(plain_, c, "e")); }},
      {"GetUserByGlobalUID",
       [&](const Context& c) { return err(GetUserByGlobalUID(plain_, c, "g")); }},
      {"GetUserByInviteCode",
       [&](const Context& c) { return err(GetUserByInviteCode(plain_, c, "c")); }},
      {"GetAllUsersByEmail",
       [&](const Context& c) { return err(GetAllUsersByEmail(plain_, c, "e")); }},
      {"ListUsersByGlobalUID",
       [&](const Context& c) { return err(ListUsersByGlobalUID(plain_, c, "g")); }},
      {"ListUsersByGlobalUIDs",
       [&](const Context& c) { return err(ListUsersByGlobalUIDs(plain_, c, uids)); }},
      {"GetUsersByIDs", [&](const Context& c) { return err(GetUsersByIDs(plain_, c, ids)); }},
      {"GetUsersByEmails",
       [&](const Context& c) { return err(GetUsersByEmails(plain_, c, uids)); }},
      {"ListUsers", [&](const Context& c) { return err(ListUsers(plain_, c, 0, 10)); }},
      {"CountUsers", [&](const Context& c) { return err(CountUsers(plain_, c)); }},
      {"CheckUserExists", [&](const Context& c) { return err(CheckUserExists(plain_, c, id)); }},
      {"GetAllUsers", [&](const Context& c) { return err(GetAllUsers(plain_, c)); }},
      {"HasUserPublishedTemplate",
       [&](const Context& c) { return err(HasUserPublishedTemplate(plain_, c, id)); }},
      {"MigrateUserExternalIDByEmail",
       [&](const Context& c) { return MigrateUserExternalIDByEmail(plain_, c, "n", "e", "").Err; }},
      {"WithPersonalKeyOwnerLock",
       [&](const Context& c) {
         return err(WithPersonalKeyOwnerLock(
             plain_, c, "g-1", [](const Database&, const std::vector<UserPO>&) { return Ok(); }));
       }},
      {"PersonalKeyUsers",
       [&](const Context& c) { return err(PersonalKeyUsers(plain_, c, "g-1")); }},
      {"PersonalKeyByRequest",
       [&](const Context& c) { return err(PersonalKeyByRequest(plain_, c, "r")); }},
      {"PersonalKeyByHash",
       [&](const Context& c) { return err(PersonalKeyByHash(plain_, c, "h")); }},
      {"PersonalKeyByID", [&](const Context& c) { return err(PersonalKeyByID(plain_, c, "k")); }},
      {"CountActivePersonalKeys",
       [&](const Context& c) {
         return err(CountActivePersonalKeys(plain_, c, id, clock_.StoredNow()));
       }},
      {"InsertPersonalKey",
       [&](const Context& c) { return err(InsertPersonalKey(guarded_, c, MakeKey(owner_, "1"))); }},
      {"InsertPersonalKey, guards off",
       [&](const Context& c) { return err(InsertPersonalKey(plain_, c, MakeKey(owner_, "1"))); }},
      {"ListPersonalKeys",
       [&](const Context& c) { return err(ListPersonalKeys(plain_, c, id, "", -1, 0)); }},
      {"RevokePersonalKey",
       [&](const Context& c) {
         return err(RevokePersonalKey(plain_, c, "k", id, "g-1", clock_.StoredNow()));
       }},
  };
  for (const Operation& op : ops) {
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(op.name) + ": " + want.Text());
      statements_.Clear();
      Error e = op.call(c);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
  // Confirms from the stored data that nothing changed, independently of what the recorder saw.
  EXPECT_EQ(ReadUser(id), owner_);
  EXPECT_EQ(Count("personal_api_keys"), 0);
}

// ---- the owner lock on SQLite

class OwnerLockDialectTest : public zelnor::testsupport::DialectSessionTest {
 protected:
  // This fixture does not derive from the accounts fixture, so it brings its own context.
  const Context ctx_ = Context::Background();
};

// Runs the tests of this fixture once for each dialect, with the dialect's name as the suffix of
// the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, OwnerLockDialectTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(OwnerLockDialectTest, SqliteTakesTheWriteLockFirst) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<UserPO>(ctx_));
  // Three accounts share one uid, so the two rows passed to the callback show that the limit holds
  // in both dialects.
  for (const char* e : {"e1", "e2", "e3"}) {
    UserPO u;
    u.ExternalID = e;
    u.GlobalUID = "g";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &u));
  }
  const Database handle(db_, false);
  statements_.Clear();
  size_t seen = 0;
  ZELNOR_ASSERT_OK(WithPersonalKeyOwnerLock(handle, ctx_, "g",
                                            [&](const Database&, const std::vector<UserPO>& rows) {
                                              seen = rows.size();
                                              return Ok();
                                            }));
  EXPECT_EQ(seen, 2u);
  std::vector<std::string> sql = statements_.Sql();
  // Both branches index up to sql[2], so this has to hold before either of them runs.
  ASSERT_GE(sql.size(), 3u);
  if (postgres()) {
    // BEGIN, the locking read and COMMIT: PostgreSQL locks the rows themselves and needs no UPDATE
    // beforehand.
    EXPECT_EQ(sql.size(), 3u);
    EXPECT_TRUE(sql[1].ends_with("FOR UPDATE")) << sql[1];
  } else {
    ASSERT_EQ(sql.size(), 4u);
    // Assigning id to itself changes no value but makes SQLite take its write lock at once. Were
    // the read first, two transactions could both read the same rows before either held that lock.
    EXPECT_EQ(sql[1], "UPDATE users SET id = id WHERE global_uid = ?");
    EXPECT_TRUE(sql[2].starts_with("SELECT")) << sql[2];
    // SQLite has no FOR UPDATE clause, so the same query must be sent without it; the UPDATE
    // before it does the locking.
    EXPECT_EQ(sql[2].find("FOR UPDATE"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelnor::database
