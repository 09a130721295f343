/*
 * Exercises the creator profile queries and the JSON list columns of the profile record. Apart
 * from the first two tests, the cases run on the CreatorStoreTest fixture, which supplies the
 * database handles, a settable clock and a log of sent statements. Where a test counts statements,
 * it clears the log just before the call, so set-up is not counted. Rows with chosen stored text
 * are inserted with raw SQL, past the record's setters. The two concurrency tests give every
 * caller its own handle and check the stored row after the threads are done.
 */
#include "zelnor/database/accounts/creators/profiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/creators/creators_testing.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::CreatorStoreTest;
using testsupport::ErrorOf;

TEST(CreatorRecords, Declared) {
  testsupport::ExpectRecordsDeclared<CreatorProfilePO, CreatorCertificationPO,
                                     CreatorCertificationOutboxPO>();
}

// Decoding is checked from stored text and encoding by exact text, so a change of key names, key
// order or spacing in the written JSON fails here.
TEST(CreatorProfileLists, ReadAndWrite) {
  struct Case {
    std::string stored;
    bool ok;
    size_t links;
  };
  for (const Case& c : std::vector<Case>{
           {"", true, 0},
           {"[]", true, 0},
           {R"([{"platform":"x","url":"https://x/a"}])", true, 1},
           {R"({"platform":"x"})", false, 0},
           {"[", false, 0},
       }) {
    SCOPED_TRACE(c.stored);
    CreatorProfilePO p;
    p.SocialLinks = c.stored;
    Result<std::vector<SocialLink>> links = p.GetSocialLinks();
    EXPECT_EQ(links.has_value(), c.ok);
    // The size is compared only after a successful decode, so the 0 in the two failing cases plays
    // no part.
    if (links) {
      EXPECT_EQ(links->size(), c.links);
    }
  }
  CreatorProfilePO p;
  ZELNOR_ASSERT_OK(p.SetSocialLinks({}));
  EXPECT_EQ(p.SocialLinks, "[]");
  // The first link has an empty label and loses the key in the JSON; the second keeps it.
  ZELNOR_ASSERT_OK(p.SetSocialLinks({{"x", "https://x/a", ""}, {"y", "https://y", "Me"}}));
  EXPECT_EQ(
      p.SocialLinks,
      R"([{"platform":"x","url":"https://x/a"},{"platform":"y","url":"https://y","label":"Me"}])");
  ZELNOR_ASSERT_OK(p.SetPinnedTemplateIDs({}));
  EXPECT_EQ(p.PinnedTemplateIDs, "[]");
  ZELNOR_ASSERT_OK(p.SetPinnedTemplateIDs({5, 7}));
  EXPECT_EQ(p.PinnedTemplateIDs, "[5,7]");
  // The fallback to an empty list turns a decode failure into a plain mismatch with {5, 7},
  // without touching a missing value.
  EXPECT_EQ(p.GetPinnedTemplateIDs().value_or(std::vector<int64_t>{}),
            (std::vector<int64_t>{5, 7}));
  // A well-formed JSON array is not enough: its elements must decode as integers, and "a" is a
  // text.
  p.PinnedTemplateIDs = R"(["a"])";
  EXPECT_FALSE(p.GetPinnedTemplateIDs().has_value());
}

// One profile goes through its whole life here. The steps depend on the rows left by the earlier
// ones, so their order matters.
TEST_F(CreatorStoreTest, CreateReadUpdateDelete) {
  CreatorProfilePO p;
  p.UserID = 7;
  p.BioTitle = "Ann";
  p.ContactEmail = "ann@example.com";
  ZELNOR_ASSERT_OK(CreateCreatorProfile(main_, ctx_, &p));
  // The record came in without an ID; create fills in the 36 characters of a UUID text, the size
  // the id column is declared with.
  EXPECT_EQ(p.ID.size(), 36u);
  EXPECT_EQ(p.CreatedAt, clock_.StoredNow());

  Result<std::optional<CreatorProfilePO>> byUser = GetCreatorProfileByUserID(main_, ctx_, 7);
  // Two layers are checked before the double dereference: the outer Result tells whether the query
  // worked, the inner optional whether a row was found. A missing profile, as for user 8 below, is
  // a success with an empty optional.
  ASSERT_TRUE(byUser.has_value() && byUser->has_value());
  EXPECT_EQ((*byUser)->ID, p.ID);
  EXPECT_EQ((*byUser)->SocialLinks, "[]");
  Result<std::optional<CreatorProfilePO>> byID = GetCreatorProfileByID(main_, ctx_, p.ID);
  ASSERT_TRUE(byID.has_value() && byID->has_value());
  EXPECT_EQ((*byID)->UserID, 7);
  Result<std::optional<CreatorProfilePO>> none = GetCreatorProfileByUserID(main_, ctx_, 8);
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  // User 7 already has a profile, so a second create for that user has to fail and leave the first
  // row in place.
  CreatorProfilePO second;
  second.UserID = 7;
  EXPECT_FALSE(CreateCreatorProfile(main_, ctx_, &second).ok());

  // The contact flag alone counts, not the contact address.
  EXPECT_FALSE(HasContactInfo(main_, ctx_, 7).value_or(true));
  // Moving the clock makes the new UpdatedAt differ from the creation time; without it the later
  // check would also pass if the update left the old stamp.
  clock_.Advance(std::chrono::seconds(5));
  orm::ColumnMap updates{{"allow_contact", true}, {"bio_title", "Ann B"}};
  ZELNOR_ASSERT_OK(UpdateCreatorProfile(main_, ctx_, 7, updates));
  // The update adds updated_at to the caller's own map, so the map is changed by the call and a
  // reused one already holds the stamp.
  EXPECT_TRUE(updates.Has("updated_at"));
  // The fallbacks of value_or are the opposite of the expected answer, so a failed query cannot
  // pass for a correct one.
  EXPECT_TRUE(HasContactInfo(main_, ctx_, 7).value_or(false));
  byUser = GetCreatorProfileByUserID(main_, ctx_, 7);
  ASSERT_TRUE(byUser.has_value() && byUser->has_value());
  EXPECT_EQ((*byUser)->BioTitle, "Ann B");
  EXPECT_EQ((*byUser)->UpdatedAt, clock_.StoredNow());

  // Unknown columns are refused before any statement; no profile is a success.
  statements_.Clear();
  orm::ColumnMap bad{{"bio_title; DROP TABLE users", "x"}};
  EXPECT_FALSE(UpdateCreatorProfile(main_, ctx_, 7, bad).ok());
  EXPECT_EQ(statements_.Sent(), 0u);
  orm::ColumnMap other{{"bio_title", "x"}};
  ZELNOR_EXPECT_OK(UpdateCreatorProfile(main_, ctx_, 99, other));

  EXPECT_TRUE(HasCreatorProfile(main_, ctx_, 7).value_or(false));
  ZELNOR_ASSERT_OK(DeleteCreatorProfile(main_, ctx_, 7));
  EXPECT_FALSE(HasCreatorProfile(main_, ctx_, 7).value_or(true));
  // Deleting a profile that is already gone is a success, so the call can be repeated.
  ZELNOR_EXPECT_OK(DeleteCreatorProfile(main_, ctx_, 7));
}

TEST_F(CreatorStoreTest, UpsertSavesTheWholeProfile) {
  CreatorProfilePO p;
  p.UserID = 3;
  p.BioTitle = "first";
  ZELNOR_ASSERT_OK(UpsertCreatorProfile(main_, ctx_, &p));
  const std::string id = p.ID;
  const Time created = p.CreatedAt;
  // The minute in between lets the checks tell a kept CreatedAt from a newly stamped one.
  clock_.Advance(std::chrono::minutes(1));

  CreatorProfilePO again;
  again.UserID = 3;
  again.BioTitle = "second";
  ZELNOR_ASSERT_OK(again.SetPinnedTemplateIDs({4}));
  ZELNOR_ASSERT_OK(UpsertCreatorProfile(main_, ctx_, &again));
  // The second record carried neither an ID nor a CreatedAt. The upsert finds the row by user id
  // and copies both into the caller's record, while the other columns take the new values.
  EXPECT_EQ(again.ID, id);
  EXPECT_EQ(again.CreatedAt, created);
  Result<std::optional<CreatorProfilePO>> stored = GetCreatorProfileByUserID(main_, ctx_, 3);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->BioTitle, "second");
  EXPECT_EQ((*stored)->PinnedTemplateIDs, "[4]");
  EXPECT_EQ((*stored)->UpdatedAt, clock_.StoredNow());
  // One row means the upsert replaced the profile and added none; the fallback -1 cannot be a real
  // count.
  EXPECT_EQ(CountCreatorProfiles(main_, ctx_).value_or(-1), 1);
}

TEST_F(CreatorStoreTest, AvatarOnlyWhenEmpty) {
  // A path of blanks counts as missing, and both forms are refused before a statement is sent.
  for (const char* path : {"", "   "}) {
    statements_.Clear();
    Result<bool> r = SetCreatorProfileAvatarIfEmpty(main_, ctx_, 5, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "user_id and avatar_path are required");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  Result<bool> zero = SetCreatorProfileAvatarIfEmpty(main_, ctx_, 0, "a.png");
  EXPECT_FALSE(zero.has_value());

  // User 5 has no profile yet, so the call creates a bare row and fills it. The path is stored
  // without its surrounding blanks, and true means that this call set it.
  EXPECT_TRUE(SetCreatorProfileAvatarIfEmpty(main_, ctx_, 5, "  a.png ").value_or(false));
  // An avatar that is already there gives false, not an error, and "b.png" is dropped, as the
  // stored path below shows.
  EXPECT_FALSE(SetCreatorProfileAvatarIfEmpty(main_, ctx_, 5, "b.png").value_or(true));
  Result<std::optional<CreatorProfilePO>> p = GetCreatorProfileByUserID(main_, ctx_, 5);
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->AvatarPath, "a.png");
  // The bare row holds "[]" in both list columns and false in the flag, so it reads like a profile
  // with nothing filled in.
  EXPECT_EQ((*p)->SocialLinks, "[]");
  EXPECT_EQ((*p)->PinnedTemplateIDs, "[]");
  EXPECT_FALSE((*p)->AllowContact);
}

TEST_F(CreatorStoreTest, ConcurrentAvatarSettersOneWins) {
  constexpr int kWriters = 16;
  std::vector<Database> handles;
  // The handles are made before the threads start; the vector does not grow while the writers
  // index into it.
  for (int i = 0; i < kWriters; ++i) handles.push_back(OwnHandle());
  std::atomic<int> winners = 0;
  std::mutex mu;
  std::string won;
  // Each writer stores into its own preallocated slot, so the errors need no lock; the shared text
  // of the winning path does.
  std::vector<Error> errors(kWriters);
  testsupport::RunAtOnce(kWriters, [&](int i) {
    const std::string path = "avatar-" + std::to_string(i) + ".png";
    Result<bool> r = SetCreatorProfileAvatarIfEmpty(handles[i], ctx_, 11, path);
    errors[i] = ErrorOf(r);
    if (r && *r) {
      ++winners;
      std::lock_guard lock(mu);
      won = path;
    }
  });
  // Losing the race is an ordinary false result, so none of the 16 calls may report an error.
  for (const Error& e : errors) {
    EXPECT_TRUE(e.IsNil()) << e.Text();
  }
  EXPECT_EQ(winners.load(), 1);
  Result<std::optional<CreatorProfilePO>> p = GetCreatorProfileByUserID(main_, ctx_, 11);
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->AvatarPath, won);
  // All writers may try to insert the bare row for user 11, yet one row must be left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creator_profiles"), 1);
}

TEST_F(CreatorStoreTest, RemoveTemplateFromPinned) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: no profile
    int64_t templateID;
    bool ok;
    std::string after;
    size_t statements;  // sent by the call
  };
  // Two statements are the read and the UPDATE; one means the call stopped after the read, because
  // nothing had to be removed or the list did not decode. The expected texts have a space after
  // the comma, as PostgreSQL prints jsonb, unlike the "[5,7]" that the record's setter writes.
  const std::vector<Case> cases = {
      {"removes every occurrence", "[5, 7, 5]", 5, true, "[7]", 2},
      {"last one leaves []", "[5]", 5, true, "[]", 2},
      {"not pinned writes nothing", "[5, 7, 5]", 9, true, "[5, 7, 5]", 1},
      {"empty list", "[]", 5, true, "[]", 1},
      {"no profile", std::nullopt, 5, true, "", 1},
      {"undecodable list", R"({"a": 1})", 5, false, R"({"a": 1})", 1},
      {"list of texts", R"(["5"])", 5, false, R"(["5"])", 1},
  };
  int64_t user = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Users run from 101 upwards, so the cases do not share a row.
    ++user;
    if (c.stored) {
      // Raw SQL is needed because the setters could not produce the undecodable lists.
      ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                                "INSERT INTO creator_profiles (id, user_id, pinned_template_ids, "
                                "created_at, updated_at) VALUES (?, ?, ?::jsonb, now(), now())",
                                "p-" + std::to_string(user), user, *c.stored));
    }
    statements_.Clear();
    Status st = RemoveTemplateFromPinned(main_, ctx_, user, c.templateID);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().Text());
    EXPECT_EQ(statements_.Sent(), c.statements);
    if (c.stored) {
      std::vector<std::string> after;
      ZELNOR_ASSERT_OK(db_.Scan(
          ctx_, &after, "SELECT pinned_template_ids::text FROM creator_profiles WHERE user_id = ?",
          user));
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0], c.after);
    }
  }
  // A failed read is an error, not a success.
  statements_.FailAt(1, Errorf("injected"));
  // User 101 belongs to the first case and still has [7], so unpinning 7 would succeed if the read
  // had not been made to fail.
  Status st = RemoveTemplateFromPinned(main_, ctx_, 101, 7);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("injected"), std::string::npos);
}

// Two unpins of one user at once: the one held after its read must not write back the template
// the other removed in the meantime (nor wait forever when the other waits for it).
TEST_F(CreatorStoreTest, ConcurrentUnpinsOfOneUserKeepBothRemovals) {
  const int64_t user = 200;
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO creator_profiles (id, user_id, pinned_template_ids, created_at, "
               "updated_at) VALUES ('p-200', ?, '[5, 7, 9]', now(), now())",
               user));
  // The pause holds the first call just before its UPDATE, when it has read the list but not yet
  // changed it.
  testsupport::StatementPause beforeWrite(testsupport::NthStatement("UPDATE", 1));
  // Only the first handle carries the pausing observer, so the second call runs without a stop of
  // its own.
  Database first = OwnHandle(beforeWrite.Observer());
  Database second = OwnHandle();
  Error firstErr, secondErr;
  std::thread a([&] { firstErr = ErrorOf(RemoveTemplateFromPinned(first, ctx_, user, 5)); });
  ASSERT_TRUE(beforeWrite.WaitReached());  // it has read [5, 7, 9]
  std::atomic<bool> secondDone = false;
  std::thread b([&] {
    secondErr = ErrorOf(RemoveTemplateFromPinned(second, ctx_, user, 7));
    secondDone = true;
  });
  // The second call either ends or waits for the first; then the first goes on.
  for (int i = 0; i < 600 && !secondDone; ++i) {
    // A lock request not granted in this database is taken as the second call waiting for the
    // first, so there is no need to poll further.
    if (Count("SELECT COUNT(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity "
              "WHERE datname = current_database()) AND NOT granted") > 0) {
      break;
    }
    // With 600 rounds of 50 ms the wait is bounded at about 30 seconds plus the time of the
    // queries.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The release has to come before the joins: the first call is held until then, and the second
  // may be waiting for its lock.
  beforeWrite.Release();
  a.join();
  b.join();
  EXPECT_TRUE(firstErr.IsNil()) << firstErr.Text();
  EXPECT_TRUE(secondErr.IsNil()) << secondErr.Text();
  std::vector<std::string> after;
  ZELNOR_ASSERT_OK(
      db_.Scan(ctx_, &after,
               "SELECT pinned_template_ids::text FROM creator_profiles WHERE user_id = ?", user));
  // From [5, 7, 9] both removals leave [9]. If the first call wrote back the list it had read,
  // less its own template, 7 would return and give [7, 9].
  EXPECT_EQ(after, std::vector<std::string>{"[9]"});
}

// Profiles made together share created_at: the pages of the list still give each one once.
TEST_F(CreatorStoreTest, PagesOfProfilesWithOneCreationTimeGiveEachOnce) {
  // With one created_at for all 1000 rows, just the id can order them. The ids are padded to five
  // digits, so p-00002 sorts before p-00010.
  ZELNOR_ASSERT_OK(db_.ExecScript(
      ctx_,
      "INSERT INTO creator_profiles (id, user_id, created_at, updated_at) "
      "SELECT 'p-' || lpad(g::text, 5, '0'), 1000 + g, '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z' FROM generate_series(1, 1000) AS g; ANALYZE creator_profiles"));
  std::map<std::string, int> seen;
  for (int offset = 0; offset < 1000; offset += 20) {
    Result<std::vector<CreatorProfilePO>> page = ListCreatorProfiles(main_, ctx_, 20, offset);
    ZELNOR_ASSERT_OK(page);
    ASSERT_EQ(page->size(), 20u);
    for (const CreatorProfilePO& p : *page) ++seen[p.ID];
  }
  // The loop reads 50 pages of 20, which is 1000 rows, so 1000 distinct ids mean that none was
  // skipped. An unstable order among ties would repeat one id and lose another.
  EXPECT_EQ(seen.size(), 1000u);
  int repeated = 0;
  for (const auto& [id, n] : seen) repeated += n > 1;
  EXPECT_EQ(repeated, 0);
}

TEST_F(CreatorStoreTest, ProfilesOfManyUsersAndTheList) {
  for (int64_t user : {3, 4, 5}) {
    // One second between the creations gives the listing a definite order, newest first: 5, 4, 3.
    clock_.Advance(std::chrono::seconds(1));
    CreatorProfilePO p;
    p.UserID = user;
    ZELNOR_ASSERT_OK(CreateCreatorProfile(main_, ctx_, &p));
  }
  statements_.Clear();
  Result<std::map<int64_t, CreatorProfilePO>> none =
      GetCreatorProfilesByUserIDs(main_, ctx_, std::vector<int64_t>{});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u);

  Result<std::map<int64_t, CreatorProfilePO>> some =
      GetCreatorProfilesByUserIDs(main_, ctx_, std::vector<int64_t>{3, 3, 4, 9});
  ZELNOR_ASSERT_OK(some);
  EXPECT_EQ(some->size(), 2u);
  EXPECT_EQ(statements_.Sent(), 1u);
  EXPECT_TRUE(some->contains(3) && some->contains(4));

  struct Case {
    int limit, offset;
    std::vector<int64_t> users;
  };
  // A limit of 0 or below means no limit, and a negative offset counts as 0. With {1, 1} the
  // newest, 5, is skipped and 4 alone is returned.
  for (const Case& c : std::vector<Case>{
           {0, 0, {5, 4, 3}}, {2, 0, {5, 4}}, {0, 1, {4, 3}}, {1, 1, {4}}, {-1, -1, {5, 4, 3}}}) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    Result<std::vector<CreatorProfilePO>> list =
        ListCreatorProfiles(main_, ctx_, c.limit, c.offset);
    ZELNOR_ASSERT_OK(list);
    std::vector<int64_t> users;
    for (const CreatorProfilePO& p : *list) users.push_back(p.UserID);
    EXPECT_EQ(users, c.users);
  }
  EXPECT_EQ(CountCreatorProfiles(main_, ctx_).value_or(-1), 3);
}

TEST_F(CreatorStoreTest, EnsureProfileTableIsRepeatable) {
  // Dropping the table makes the first call create it; the second then meets an existing table and
  // must succeed as well.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE creator_profiles"));
  ZELNOR_ASSERT_OK(EnsureCreatorProfileTable(main_, ctx_));
  ZELNOR_ASSERT_OK(EnsureCreatorProfileTable(main_, ctx_));
  EXPECT_TRUE(db_.HasTable(ctx_, "creator_profiles").value_or(false));
}

TEST_F(CreatorStoreTest, BlankProfileIDsSendNothing) {
  for (const char* id : {"", "  "}) {
    statements_.Clear();
    Result<std::optional<CreatorProfilePO>> p = GetCreatorProfileByID(main_, ctx_, id);
    // A blank id is answered as no such profile, not as an error, unlike a blank avatar path.
    ZELNOR_ASSERT_OK(p);
    EXPECT_FALSE(p->has_value());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// The arguments are ones that would otherwise lead to a statement, such as a non-empty id list, so
// the silence comes from the ended context. ErrorOf brings Result and Status to one error type,
// which lets the entries share a signature.
TEST_F(CreatorStoreTest, ProfileOperationsSendNothingOnceTheContextEnded) {
  // clang-format off
  testsupport::ExpectNoStatementWhenContextEnded({
      {"ensure", [&](const Context& c) { return ErrorOf(EnsureCreatorProfileTable(main_, c)); }},
      {"create", [&](const Context& c) { CreatorProfilePO p; p.UserID = 1; return ErrorOf(CreateCreatorProfile(main_, c, &p)); }},
      {"by user", [&](const Context& c) { return ErrorOf(GetCreatorProfileByUserID(main_, c, 1)); }},
      {"by id", [&](const Context& c) { return ErrorOf(GetCreatorProfileByID(main_, c, "x")); }},
      {"update", [&](const Context& c) { orm::ColumnMap m{{"bio_title", "x"}}; return ErrorOf(UpdateCreatorProfile(main_, c, 1, m)); }},
      {"upsert", [&](const Context& c) { CreatorProfilePO p; p.UserID = 1; return ErrorOf(UpsertCreatorProfile(main_, c, &p)); }},
      {"avatar", [&](const Context& c) { return ErrorOf(SetCreatorProfileAvatarIfEmpty(main_, c, 1, "a")); }},
      {"delete", [&](const Context& c) { return ErrorOf(DeleteCreatorProfile(main_, c, 1)); }},
      {"has", [&](const Context& c) { return ErrorOf(HasCreatorProfile(main_, c, 1)); }},
      {"contact", [&](const Context& c) { return ErrorOf(HasContactInfo(main_, c, 1)); }},
      {"list", [&](const Context& c) { return ErrorOf(ListCreatorProfiles(main_, c, 0, 0)); }},
      {"count", [&](const Context& c) { return ErrorOf(CountCreatorProfiles(main_, c)); }},
      {"unpin", [&](const Context& c) { return ErrorOf(RemoveTemplateFromPinned(main_, c, 1, 1)); }},
      {"many", [&](const Context& c) { return ErrorOf(GetCreatorProfilesByUserIDs(main_, c, std::vector<int64_t>{1})); }},
  }, statements_, opsStatements_);
  // clang-format on
}

}  // namespace
}  // namespace zelnor::database
