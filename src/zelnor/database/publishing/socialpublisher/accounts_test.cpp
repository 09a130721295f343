/*
 * Exercises the profile and account operations against a SQL store, comparing returned rows,
 * stored rows and the number of statements sent. Rows are seeded mostly through the public writes,
 * and raw SQL is used for states that the test wants to set directly. The clock is moved with
 * Tick() between writes wherever a check depends on which row is newer or on when a row was
 * changed. The last two tests run tables of operations and expect blank ids and finished contexts
 * to fail before a statement goes out.
 */
#include "zelnor/database/publishing/socialpublisher/accounts.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/socialpublisher/socialpublisher_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// Adds seeding helpers to the shared store fixture, which supplies the database handle, the
// context, the clock and the statement log that the tests use.
class SocialAccountsTest : public testsupport::SocialPublisherStoreTest {
 protected:
  // Applies adjust between building the row and creating it, so a changed id, status or sync time
  // is part of the insert. The returned copy holds the defaults and times written back by the
  // create. A failed create is reported but does not stop the test.
  SocialPublisherZernioProfilePO AddProfile(
      int64_t user, const std::string& env,
      const std::function<void(SocialPublisherZernioProfilePO&)>& adjust = {}) {
    Tick();
    SocialPublisherZernioProfilePO p = testsupport::SocialProfileRow(user, env);
    if (adjust) adjust(p);
    Status st = CreateSocialPublisherProfile(db_handle_, ctx_, &p);
    ZELNOR_EXPECT_OK(st);
    return p;
  }

  // Seeds through the upsert, so a second call with the same user and provider id would update the
  // first row instead of adding one.
  SocialPublisherSocialAccountPO AddAccount(int64_t user, const std::string& profile,
                                            const std::string& providerID) {
    Tick();
    SocialPublisherSocialAccountPO a = testsupport::SocialAccountRow(user, profile, providerID);
    Status st = UpsertSocialPublisherAccount(db_handle_, ctx_, &a);
    ZELNOR_EXPECT_OK(st);
    return a;
  }

  // Keeps the order of the rows, so comparing the result with a list checks the sorting as well as
  // the membership.
  std::vector<std::string> ProviderIDs(const std::vector<SocialPublisherSocialAccountPO>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ProviderAccountID);
    return out;
  }
};

TEST_F(SocialAccountsTest, ProfileForAnEnvironment) {
  // The shared profile is created first, which makes prod the newer of the two. The
  // blank-environment cases below depend on that order.
  const SocialPublisherZernioProfilePO shared = AddProfile(1, "");
  const SocialPublisherZernioProfilePO prod = AddProfile(1, "prod");
  EXPECT_EQ(shared.Provider, "zernio");  // the default, read back
  struct Case {
    const char* env;
    std::string want;
  };
  // User 1 has no "pre" profile, so that case falls back to the shared one. A blank environment
  // does not mean the shared profile: it drops the environment match and takes the newest, which
  // is prod.
  for (const Case& c : std::vector<Case>{{"prod", prod.ProfileID},
                                         {" prod ", prod.ProfileID},
                                         {"pre", shared.ProfileID},
                                         {"  ", prod.ProfileID},
                                         {"", prod.ProfileID}}) {
    SCOPED_TRACE(c.env);
    Result<SocialPublisherZernioProfilePO> got =
        GetActiveSocialPublisherProfileByUserIDAndEnvironment(db_handle_, ctx_, 1, c.env);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(got->ProfileID, c.want);
  }
  // User 2 has no profile at all, so the fallback to an empty environment finds nothing either.
  Result<SocialPublisherZernioProfilePO> none =
      GetActiveSocialPublisherProfileByUserIDAndEnvironment(db_handle_, ctx_, 2, "pre");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(orm::ErrRecordNotFound));
  // A second live profile of one user and environment meets the partial unique index.
  SocialPublisherZernioProfilePO twin = testsupport::SocialProfileRow(1, "prod");
  // An id of its own leaves the user and environment pair as the thing that collides; 23505 is
  // PostgreSQL's code for a unique violation.
  twin.ProfileID = "twin";
  EXPECT_EQ(orm::SqlState(ErrorOf(CreateSocialPublisherProfile(db_handle_, ctx_, &twin))), "23505");
}

TEST_F(SocialAccountsTest, PollListingByEnvironment) {
  const auto u1shared = AddProfile(1, "");
  const auto u1prod = AddProfile(1, "prod");
  const auto u2shared = AddProfile(2, "");
  const auto u2pre = AddProfile(2, "pre");
  // User 3 has only this pending profile, so no case below may list that user, not even the blank
  // environment.
  AddProfile(3, "pre", [](SocialPublisherZernioProfilePO& p) { p.Status = "pending"; });
  // The fixed id lets the SQL statement below name this row.
  const auto u4pre =
      AddProfile(4, "pre", [](SocialPublisherZernioProfilePO& p) { p.ProfileID = "u4-pre"; });
  // Once soft-deleted, user 4's own "pre" profile must no longer hide that user's shared one.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE social_publisher_zernio_profiles SET deleted_at = now() WHERE "
                            "profile_id = 'u4-pre'"));
  const auto u4shared = AddProfile(4, "");
  struct Case {
    const char* env;
    std::set<std::string> want;
  };
  // For "pre", user 1 has no such profile and is listed by the shared one, user 2 by its own, and
  // user 4 by the shared one because its own is deleted. For "prod", only user 1 has its own, so
  // users 2 and 4 fall back. The blank environment hides nothing and gives all five live active
  // profiles.
  for (const Case& c : std::vector<Case>{
           {"pre", {u1shared.ProfileID, u2pre.ProfileID, u4shared.ProfileID}},
           {"prod", {u1prod.ProfileID, u2shared.ProfileID, u4shared.ProfileID}},
           {" ",
            {u1shared.ProfileID, u1prod.ProfileID, u2shared.ProfileID, u2pre.ProfileID,
             u4shared.ProfileID}},
       }) {
    SCOPED_TRACE(c.env);
    Result<std::vector<SocialPublisherZernioProfilePO>> rows =
        ListActiveSocialPublisherProfilesForPollByEnvironment(db_handle_, ctx_, c.env, 10);
    ZELNOR_ASSERT_OK(rows);
    // A set compares membership only; the order of a poll is checked in the next test.
    std::set<std::string> got;
    for (const auto& p : *rows) got.insert(p.ProfileID);
    EXPECT_EQ(got, c.want);
  }
  (void)u4pre;
}

TEST_F(SocialAccountsTest, PollLimitZeroGivesAHundredUnsynchronisedFirst) {
  // Users 100 to 104 are already synchronised, which leaves exactly 100 of the 105 profiles that
  // are not. The default limit is therefore filled without a synchronised one, and a wrong sort
  // would let one in.
  for (int i = 0; i < 105; ++i) {
    AddProfile(100 + i, "", [&](SocialPublisherZernioProfilePO& p) {
      if (i < 5) p.LastSyncedAt = clock_.StoredNow();
    });
  }
  // The two listings have the same signature and must give the same answer, so one loop checks
  // both.
  for (auto list : {&ListActiveSocialPublisherProfilesForPoll,
                    &ListActiveSocialPublisherProfilesForAccountPoll}) {
    Result<std::vector<SocialPublisherZernioProfilePO>> rows = list(db_handle_, ctx_, 0);
    ZELNOR_ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 100u);
    for (const auto& p : *rows) EXPECT_FALSE(p.LastSyncedAt.has_value()) << p.ProfileID;
    // Then the least recently updated.
    EXPECT_EQ(rows->front().UserID, 105);
  }
  Result<std::vector<SocialPublisherZernioProfilePO>> two =
      ListActiveSocialPublisherProfilesForPoll(db_handle_, ctx_, 2);
  ZELNOR_ASSERT_OK(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST_F(SocialAccountsTest, ProfileSaveWritesTheRowOrInserts) {
  SocialPublisherZernioProfilePO p = AddProfile(5, "");
  const Time created = p.CreatedAt;
  // Moves the clock between create and save, so the checks below can tell a kept CreatedAt from a
  // renewed UpdatedAt.
  Tick();
  p.Status = "active";
  // False is a zero value, so reading it back shows that the save writes such values instead of
  // skipping them.
  p.HasAnalyticsAccess = false;
  p.MetaInfo.fields["plan"] = json::Value::String("pro");
  ZELNOR_ASSERT_OK(UpdateSocialPublisherProfile(db_handle_, ctx_, &p));
  // The padded id also checks that the lookup trims what it is given.
  Result<SocialPublisherZernioProfilePO> got =
      GetSocialPublisherProfileByID(db_handle_, ctx_, " " + p.ProfileID + " ");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->HasAnalyticsAccess, std::optional<bool>(false));
  EXPECT_EQ(got->MetaInfo, p.MetaInfo);
  EXPECT_EQ(got->CreatedAt, created);
  EXPECT_EQ(got->UpdatedAt, clock_.StoredNow());

  // This profile was never created, so the save finds no row to write and has to insert it.
  SocialPublisherZernioProfilePO fresh = testsupport::SocialProfileRow(6, "");
  ZELNOR_ASSERT_OK(UpdateSocialPublisherProfile(db_handle_, ctx_, &fresh));
  ZELNOR_EXPECT_OK(GetSocialPublisherProfileByID(db_handle_, ctx_, fresh.ProfileID));
}

// The publishable flag is written as given on insert (the column's default is true).
TEST_F(SocialAccountsTest, PublishableIsStoredAsGiven) {
  for (bool publishable : {false, true}) {
    SCOPED_TRACE(publishable);
    // The provider id differs between the two rounds, so both are inserts; with one id the second
    // round would update the first row and not test the insert.
    SocialPublisherSocialAccountPO a =
        testsupport::SocialAccountRow(7, "p7", publishable ? "yes" : "no");
    a.IsPublishable = publishable;
    ZELNOR_ASSERT_OK(UpsertSocialPublisherAccount(db_handle_, ctx_, &a));
    Result<SocialPublisherSocialAccountPO> got =
        GetSocialPublisherAccountByID(db_handle_, ctx_, 7, a.SocialAccountID);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(got->IsPublishable, publishable);
  }
}

TEST_F(SocialAccountsTest, ARevivedAccountKeepsItsIdentity) {
  SocialPublisherSocialAccountPO first = AddAccount(8, "p8", "acc");
  // Writing the account again gives the stored row a connected_at, which the revival further down
  // must keep.
  first.ConnectedAt = clock_.StoredNow();
  ZELNOR_ASSERT_OK(UpsertSocialPublisherAccount(db_handle_, ctx_, &first));
  // An empty kept set with a blank platform takes all live accounts of the profile, here just the
  // one.
  Result<int64_t> gone =
      SoftDeleteMissingSocialPublisherAccounts(db_handle_, ctx_, 8, "p8", "", {});
  ZELNOR_ASSERT_OK(gone);
  EXPECT_EQ(*gone, 1);
  Tick();
  // Only the user and the provider id match the stored row. The different profile and account id
  // show that these two decide which row is revived.
  SocialPublisherSocialAccountPO again = testsupport::SocialAccountRow(8, "p8-new", "acc");
  again.SocialAccountID = "another-id";
  again.Username = "renamed";
  SocialPublisherAccountWrite write;
  ZELNOR_ASSERT_OK(UpsertSocialPublisherAccountReturning(db_handle_, ctx_, &again, &write));
  ASSERT_TRUE(write.Previous.has_value());
  ASSERT_TRUE(write.Current.has_value());
  // Previous is the row as it stood before the write, so it still shows the disconnect.
  EXPECT_TRUE(write.Previous->DeletedAt.has_value());
  EXPECT_EQ(write.Previous->Status, "disconnected");
  const SocialPublisherSocialAccountPO& now = *write.Current;
  EXPECT_EQ(now.SocialAccountID, first.SocialAccountID);
  // The caller's record is changed too: "another-id" gives way to the id of the stored row.
  EXPECT_EQ(again.SocialAccountID, first.SocialAccountID);
  EXPECT_EQ(now.CreatedAt, first.CreatedAt);
  EXPECT_EQ(now.ConnectedAt, first.ConnectedAt);
  EXPECT_FALSE(now.DeletedAt.has_value());
  EXPECT_EQ(now.ProfileID, "p8-new");
  EXPECT_EQ(now.Username, "renamed");
  EXPECT_EQ(now.Status, "active");
  EXPECT_TRUE(now.IsPublishable);
  EXPECT_EQ(now.UpdatedAt, clock_.StoredNow());
  // The account is now found under the new profile, since the revival took over the reported
  // profile id.
  Result<SocialPublisherSocialAccountPO> byProvider =
      GetSocialPublisherAccountByProfileAndProviderID(db_handle_, ctx_, " p8-new ", " acc ");
  ZELNOR_ASSERT_OK(byProvider);
  EXPECT_EQ(byProvider->SocialAccountID, first.SocialAccountID);
}

// Two connections write one new reported account: the first inserts; the second, paused before
// its insert, meets the unique index, and its retry updates.
TEST_F(SocialAccountsTest, TwoWritersOfOneNewAccount) {
  // Stops only at an INSERT, so by then the slow writer has already looked for the row and found
  // none.
  testsupport::StatementPause beforeInsert(
      [](std::string_view sql) { return sql.starts_with("INSERT"); });
  orm::Options options;
  options.observer = beforeInsert.Observer();
  // The pause is attached to this second handle alone, so the fast writer's insert through
  // db_handle_ is not held up.
  Database other = OtherHandle(options);
  SocialPublisherSocialAccountPO slow = testsupport::SocialAccountRow(9, "p9", "shared");
  slow.SocialAccountID = "slow";
  Status slowResult;
  std::thread writer([&] { slowResult = UpsertSocialPublisherAccount(other, ctx_, &slow); });
  // Without this wait the fast row could be written before the slow writer's lookup, which would
  // then find it and never reach the conflict.
  ASSERT_TRUE(beforeInsert.WaitReached());
  SocialPublisherSocialAccountPO fast = testsupport::SocialAccountRow(9, "p9", "shared");
  fast.SocialAccountID = "fast";
  ZELNOR_ASSERT_OK(UpsertSocialPublisherAccount(db_handle_, ctx_, &fast));
  // Released only after the fast write has finished, so the slow insert is certain to collide.
  beforeInsert.Release();
  // The thread writes slowResult and slow, so neither may be read before the join.
  writer.join();
  // The slower insert meets the unique index and updates the row the faster one inserted.
  ZELNOR_ASSERT_OK(slowResult);
  EXPECT_EQ(slow.SocialAccountID, "fast");

  // Puts the losing id back to show that an update which finds the row straight away also replaces
  // it with the stored one.
  slow.SocialAccountID = "slow";
  SocialPublisherAccountWrite write;
  ZELNOR_ASSERT_OK(UpsertSocialPublisherAccountReturning(other, ctx_, &slow, &write));
  ASSERT_TRUE(write.Previous.has_value());
  EXPECT_EQ(write.Current->SocialAccountID, "fast");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM social_publisher_social_accounts"), 1);
}

TEST_F(SocialAccountsTest, DisconnectingTheAccountsNoLongerReported) {
  struct Case {
    const char* name;
    std::set<std::string> kept;
    std::string platform;
    std::vector<std::string> disconnected;
  };
  // Letters stand for provider ids; a, b and c share the builder's platform and d is on tiktok. In
  // the last case nothing matches the kept set, but the platform, once trimmed, narrows the choice
  // to d.
  const std::vector<Case> cases = {
      {"kept a and b", {"a", "b"}, "", {"c", "d"}},
      {"nothing kept", {}, "", {"a", "b", "c", "d"}},
      {"all kept", {"a", "b", "c", "d"}, "", {}},
      {"unmatched kept set", {"x"}, " tiktok ", {"d"}},
  };
  int64_t user = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each case keeps the rows of earlier cases out of the selection. The user
    // number also goes into the provider ids, such as 21-a, because a live provider id may not be
    // held by two users.
    ++user;
    for (const char* id : {"a", "b", "c"})
      AddAccount(user, "prof", std::to_string(user) + "-" + id);
    SocialPublisherSocialAccountPO d =
        testsupport::SocialAccountRow(user, "prof", std::to_string(user) + "-d");
    d.Platform = "tiktok";
    ZELNOR_ASSERT_OK(UpsertSocialPublisherAccount(db_handle_, ctx_, &d));
    // This account belongs to another profile and must stay live in all cases, even when nothing
    // is kept.
    AddAccount(user, "elsewhere", std::to_string(user) + "-e");
    std::set<std::string> kept;
    for (const std::string& k : c.kept) kept.insert(std::to_string(user) + "-" + k);
    std::vector<std::string> want;
    for (const std::string& k : c.disconnected) want.push_back(std::to_string(user) + "-" + k);
    // Separates the time of the disconnect from the seeding times, so DeletedAt can be matched to
    // this call. Clearing the log afterwards leaves only the call's own statements to count.
    Tick();
    statements_.Clear();
    Result<std::vector<SocialPublisherSocialAccountPO>> rows =
        DisconnectMissingSocialPublisherAccountsReturning(db_handle_, ctx_, user, "prof",
                                                          c.platform, kept);
    ZELNOR_ASSERT_OK(rows);
    EXPECT_EQ(ProviderIDs(*rows), want);
    // One statement selects the accounts and a second updates them; when the selection is empty
    // the update is not sent.
    EXPECT_EQ(statements_.Sent(), want.empty() ? 1u : 2u);
    for (const auto& r : *rows) {
      EXPECT_EQ(r.Status, "disconnected");
      EXPECT_EQ(r.HealthStatus, "disconnected");
      EXPECT_FALSE(r.IsPublishable);
      EXPECT_EQ(r.DeletedAt, std::optional<Time>(clock_.StoredNow()));
    }
    SocialPublisherAccountListFilter all;
    // Without this the disconnected rows would be left out of the listing and the loop below would
    // check only the survivors.
    all.IncludeDeleted = true;
    Result<std::vector<SocialPublisherSocialAccountPO>> stored =
        ListSocialPublisherAccounts(db_handle_, ctx_, user, all);
    ZELNOR_ASSERT_OK(stored);
    for (const auto& s : *stored) {
      const bool off = std::find(want.begin(), want.end(), s.ProviderAccountID) != want.end();
      EXPECT_EQ(s.DeletedAt.has_value(), off) << s.ProviderAccountID;
      EXPECT_EQ(s.Status, off ? "disconnected" : "active");
    }
  }
}

TEST_F(SocialAccountsTest, ListingAndCounting) {
  AddAccount(30, "p30", "x1");
  SocialPublisherSocialAccountPO hidden = testsupport::SocialAccountRow(30, "p30", "x2");
  hidden.IsPublishable = false;
  hidden.Platform = "tiktok";
  ZELNOR_ASSERT_OK(UpsertSocialPublisherAccount(db_handle_, ctx_, &hidden));
  AddAccount(30, "p31", "x3");
  // Accounts with an empty provider account id, written by the host, count as one.
  for (const char* id : {"e1", "e2"}) {
    // Leaves the provider account id to its column default, so both rows share the empty id. They
    // belong to user 31, which keeps them out of the listings for user 30.
    Exec(std::string("INSERT INTO social_publisher_social_accounts (social_account_id, profile_id, "
                     "user_id, platform, permissions, account_snapshot) VALUES ('") +
         id + "', 'p', 31, 'youtube', '[]', '{}')");
  }
  // This row and the next carry provider ids of their own, so the count would rise above 4 if a
  // soft-deleted or a disconnected account were included.
  Exec(
      "INSERT INTO social_publisher_social_accounts (social_account_id, profile_id, user_id, "
      "platform, provider_account_id, permissions, account_snapshot, deleted_at) VALUES ('gone', "
      "'p', 31, 'youtube', 'x9', '[]', '{}', now())");
  Exec(
      "INSERT INTO social_publisher_social_accounts (social_account_id, profile_id, user_id, "
      "platform, provider_account_id, status, permissions, account_snapshot) VALUES ('off', 'p', "
      "31, 'youtube', 'x8', 'disconnected', '[]', '{}')");
  Result<int64_t> n = CountActiveZernioSocialAccounts(db_handle_, ctx_);
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 4);  // x1, x2, x3 and the empty id

  struct Case {
    const char* name;
    SocialPublisherAccountListFilter filter;
    std::vector<std::string> want;
  };
  SocialPublisherAccountListFilter byProfile;
  byProfile.ProfileID = " p30 ";
  SocialPublisherAccountListFilter publishable;
  publishable.PublishableOnly = true;
  SocialPublisherAccountListFilter tiktok;
  tiktok.Platform = "tiktok";
  // The unpublishable x2 appears in the unfiltered listing as well: only PublishableOnly leaves it
  // out.
  for (const Case& c : std::vector<Case>{{"all", {}, {"x1", "x2", "x3"}},
                                         {"profile", byProfile, {"x1", "x2"}},
                                         {"publishable", publishable, {"x1", "x3"}},
                                         {"platform", tiktok, {"x2"}}}) {
    SCOPED_TRACE(c.name);
    Result<std::vector<SocialPublisherSocialAccountPO>> rows =
        ListSocialPublisherAccounts(db_handle_, ctx_, 30, c.filter);
    ZELNOR_ASSERT_OK(rows);
    EXPECT_EQ(ProviderIDs(*rows), c.want);
  }
  // The permissions list reads back as written.
  Result<SocialPublisherSocialAccountPO> got =
      GetAnySocialPublisherAccountByID(db_handle_, ctx_, 30, "account-x1");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->Permissions.items, std::vector<std::string>{"upload"});
}

TEST_F(SocialAccountsTest, BlankIDsSendNoStatement) {
  SocialPublisherSocialAccountPO blankProvider = testsupport::SocialAccountRow(1, "p", "x");
  blankProvider.ProviderAccountID = " ";
  SocialPublisherZernioProfilePO blankProfile = testsupport::SocialProfileRow(1, "");
  blankProfile.ProfileID = "";
  // Wrapping each call to return a plain Error lets operations with different result types share
  // one table.
  const std::vector<std::pair<const char*, std::function<Error()>>> ops = {
      {"profile by id",
       [&] { return ErrorOf(GetSocialPublisherProfileByID(db_handle_, ctx_, "  ")); }},
      {"account by id",
       [&] { return ErrorOf(GetSocialPublisherAccountByID(db_handle_, ctx_, 1, "")); }},
      {"any account by id",
       [&] { return ErrorOf(GetAnySocialPublisherAccountByID(db_handle_, ctx_, 1, " ")); }},
      {"by profile and provider",
       [&] {
         return ErrorOf(GetSocialPublisherAccountByProfileAndProviderID(db_handle_, ctx_, "", "x"));
       }},
      {"by profile and blank provider",
       [&] {
         return ErrorOf(
             GetSocialPublisherAccountByProfileAndProviderID(db_handle_, ctx_, "p", " "));
       }},
      {"upsert",
       [&] { return ErrorOf(UpsertSocialPublisherAccount(db_handle_, ctx_, &blankProvider)); }},
      {"create profile",
       [&] { return ErrorOf(CreateSocialPublisherProfile(db_handle_, ctx_, &blankProfile)); }},
      {"save profile",
       [&] { return ErrorOf(UpdateSocialPublisherProfile(db_handle_, ctx_, &blankProfile)); }},
  };
  for (const auto& [name, call] : ops) {
    SCOPED_TRACE(name);
    statements_.Clear();
    Error err = call();
    // The writes refuse a blank id with the same error as the reads, so a caller cannot tell the
    // two apart by the error alone.
    EXPECT_TRUE(err.Is(orm::ErrRecordNotFound)) << (err.IsNil() ? "no error" : err.Text());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // Disconnecting differs from the table above: a blank profile selects nothing and succeeds with
  // an empty list.
  statements_.Clear();
  Result<std::vector<SocialPublisherSocialAccountPO>> none =
      DisconnectMissingSocialPublisherAccountsReturning(db_handle_, ctx_, 1, " ", "", {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
  Status nil = UpsertSocialPublisherAccount(db_handle_, ctx_, nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Text(), "account is nil");
}

TEST_F(SocialAccountsTest, ADoneContextSendsNoStatement) {
  SocialPublisherZernioProfilePO p = testsupport::SocialProfileRow(1, "");
  SocialPublisherSocialAccountPO a = testsupport::SocialAccountRow(1, "p", "x");
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"by user",
       [&](const Context& c) {
         return ErrorOf(GetActiveSocialPublisherProfileByUserID(db_handle_, c, 1));
       }},
      {"by env",
       [&](const Context& c) {
         return ErrorOf(
             GetActiveSocialPublisherProfileByUserIDAndEnvironment(db_handle_, c, 1, "prod"));
       }},
      {"poll",
       [&](const Context& c) {
         return ErrorOf(
             ListActiveSocialPublisherProfilesForPollByEnvironment(db_handle_, c, "pre", 0));
       }},
      {"profile by id",
       [&](const Context& c) {
         return ErrorOf(GetSocialPublisherProfileByID(db_handle_, c, "p"));
       }},
      {"create profile",
       [&](const Context& c) { return ErrorOf(CreateSocialPublisherProfile(db_handle_, c, &p)); }},
      {"save profile",
       [&](const Context& c) { return ErrorOf(UpdateSocialPublisherProfile(db_handle_, c, &p)); }},
      {"list accounts",
       [&](const Context& c) {
         return ErrorOf(ListSocialPublisherAccounts(db_handle_, c, 1, {}));
       }},
      {"count",
       [&](const Context& c) { return ErrorOf(CountActiveZernioSocialAccounts(db_handle_, c)); }},
      {"account",
       [&](const Context& c) {
         return ErrorOf(GetSocialPublisherAccountByID(db_handle_, c, 1, "a"));
       }},
      {"any account",
       [&](const Context& c) {
         return ErrorOf(GetAnySocialPublisherAccountByID(db_handle_, c, 1, "a"));
       }},
      {"by provider",
       [&](const Context& c) {
         return ErrorOf(GetSocialPublisherAccountByProfileAndProviderID(db_handle_, c, "p", "x"));
       }},
      {"upsert",
       [&](const Context& c) { return ErrorOf(UpsertSocialPublisherAccount(db_handle_, c, &a)); }},
      {"disconnect",
       [&](const Context& c) {
         return ErrorOf(SoftDeleteMissingSocialPublisherAccounts(db_handle_, c, 1, "p", "", {}));
       }},
  };
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A deadline one millisecond in the past has already expired when the first operation runs, so
  // no waiting is needed.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const auto& [name, call] : ops) {
    // Each operation runs under both contexts, and its error must still tell a cancellation from a
    // missed deadline.
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      statements_.Clear();
      Error err = call(ctx);
      EXPECT_TRUE(err.Is(want)) << (err.IsNil() ? "no error" : err.Text());
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
}

}  // namespace
}  // namespace zelnor::database
