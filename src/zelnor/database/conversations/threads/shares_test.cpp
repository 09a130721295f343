/*
 * Tests creating, reading, listing and deleting shares, and what happens to them when threads are
 * deleted. The tests go through two handles on the same data: guarded_ consults the
 * account-deletion fence and plain_ does not, which lets a test set up or inspect rows that a
 * guarded call would refuse or hide. Collisions are produced both with real duplicate rows and
 * with an error injected by the statement recorder. Raw SQL creates the states that CreateShare
 * would not write, and the recorder shows how many statements a call sent.
 */
#include "zelnor/database/conversations/threads/shares.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/threads/chat_testing.h"
#include "zelnor/database/conversations/threads/messages.h"
#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using SharesTest = testsupport::ChatStoreTest;

// A thread share on th1. The default user 7 and project p1 must match the thread made by
// SeedThread, because CreateShare stores the share only when they do.
SharePO shareOf(const std::string& id, int64_t user = 7, const std::string& project = "p1") {
  return SharePO{
      .ShareId = id, .UserID = user, .Type = "thread", .ThreadID = "th1", .ProjectID = project};
}

// The first share keeps the id it asked for. The second asks for the same one, hits the unique
// constraint and ends under a generated id, which is also written back into the record and can be
// read.
TEST_F(SharesTest, TakenIdsEndUnderAGeneratedId) {
  SeedThread("th1");
  SharePO first = shareOf("abc");
  ZELNOR_ASSERT_OK(CreateShare(guarded_, ctx_, &first));
  EXPECT_EQ(first.ShareId, "abc");
  SharePO second = shareOf("abc");
  ZELNOR_ASSERT_OK(CreateShare(guarded_, ctx_, &second));
  EXPECT_TRUE(std::regex_match(second.ShareId, std::regex("[0-9a-f]{10}"))) << second.ShareId;
  Result<std::optional<SharePO>> got = GetShareByID(plain_, ctx_, second.ShareId);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->UserID, 7);

  // A null record and one with an emptied id must give the same error. The first share is reused
  // for the second case, after its row has been stored.
  for (SharePO* bad : {static_cast<SharePO*>(nullptr), &first}) {
    if (bad != nullptr) bad->ShareId.clear();
    Status st = CreateShare(plain_, ctx_, bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "share id is required");
  }
}

// With each insert refused as a duplicate, creation must stop after ten statements, each under a
// different id.
TEST_F(SharesTest, TenCollisionsThenTheRetriesError) {
  SeedThread("th1");
  statements_.Clear();
  // A typed error with the SQLSTATE is needed here: the words of the message alone would not count
  // as a collision, and creation would stop after one insert.
  const Error duplicate = Error::Typed(
      "ERROR: duplicate key value violates unique constraint \"shares_pkey\" "
      "(SQLSTATE 23505)",
      orm::DbError{.dialect = "postgres", .sqlstate = "23505"});
  // Sticky from the first statement on, so the retries fail like the first insert.
  statements_.FailAt(1, duplicate, /*sticky=*/true);
  SharePO share = shareOf("mine");
  Status st = CreateShare(plain_, ctx_, &share);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "failed to create share after 10 retries");
  std::vector<testsupport::StatementRecorder::Statement> inserts = statements_.Statements();
  ASSERT_EQ(inserts.size(), 10u);
  std::set<std::string> ids;
  for (size_t i = 0; i < inserts.size(); ++i) {
    EXPECT_TRUE(inserts[i].refused);
    EXPECT_TRUE(inserts[i].sql.starts_with("INSERT INTO \"shares\"")) << inserts[i].sql;
    // The share id is the first value of the insert, so argument 0 shows which id an attempt used.
    const std::string id = inserts[i].args.at(0).text();
    // Attempt 0 uses the caller's id; attempts 1 to 9 use generated ones.
    if (i == 0) {
      EXPECT_EQ(id, "mine");
    } else {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{10}"))) << id;
    }
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_FALSE(ids.contains(share.ShareId));  // the last generated id was never tried
}

// Only a unique violation is a collision: a CHECK failure is one insert and the database's error.
TEST_F(SharesTest, OtherConstraintFailuresAreNotRetried) {
  SeedThread("th1");
  // Gives the table a constraint that the type bad breaks, so the insert fails for a reason a new
  // id could not cure.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "ALTER TABLE shares ADD CONSTRAINT chk_share_type CHECK (type <> 'bad')"));
  SharePO share = shareOf("s1");
  share.Type = "bad";
  statements_.Clear();
  Status st = CreateShare(plain_, ctx_, &share);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(orm::SqlState(st.error()), "23514");
  EXPECT_EQ(statements_.Sent(), 1u);
  // The id is replaced only after a collision, so the caller's own is still in the record.
  EXPECT_EQ(share.ShareId, "s1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares"), 0);

  // Two rows with the same key in one statement draw a genuine unique violation from the database
  // for the table below.
  Result<int64_t> dup = db_.Exec(ctx_, "INSERT INTO shares (share_id) VALUES ('x'), ('x')");
  ASSERT_FALSE(dup.has_value());
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // The two cases made of words alone show that the decision rests on the typed database error and
  // not on the message text.
  const Case cases[] = {
      {"no error", Error(), false},
      {"record not found", orm::ErrRecordNotFound, false},
      {"a unique violation", dup.error(), true},
      {"a check violation", st.error(), false},
      {"the words alone", Error::New("duplicate key value violates unique constraint"), false},
      {"capitalised words", Error::New("Duplicate Unique Constraint"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDuplicateKeyError(c.err), c.want);
  }
}

// Sets up a live share, one marked deleted and one whose owner is fenced, then walks through the
// single read, the lists, deletion and refused creation. Later steps alter the same rows, so their
// order matters.
TEST_F(SharesTest, ReadsHideDeletedAndFencedShares) {
  SeedProject("p2", 8);
  SeedThread("th1");
  ThreadPO th2 = Thread("th2", 8, "p2");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &th2));
  SharePO fenced = shareOf("fenced", 8, "p2");
  fenced.ThreadID = "th2";
  for (SharePO s : {shareOf("live"), shareOf("gone"), fenced}) {
    ZELNOR_ASSERT_OK(CreateShare(plain_, ctx_, &s));
    // Spaces the shares one second apart, so fenced is the newest and the order of the thread list
    // below is determined.
    clock_.Advance(std::chrono::seconds(1));
  }
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE shares SET is_deleted = true WHERE share_id = 'gone'"));
  // Fenced after the shares exist, because the guard would refuse to create one for a fenced
  // owner.
  FenceUser(8);
  // Three causes, one result: marked deleted, never stored and owner being deleted each give an
  // empty optional without an error.
  for (const char* id : {"gone", "missing", "fenced"}) {
    SCOPED_TRACE(id);
    Result<std::optional<SharePO>> got = GetShareByID(guarded_, ctx_, id);
    ZELNOR_ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
  }
  // Guard off the fence is not consulted.
  Result<std::optional<SharePO>> unguarded = GetShareByID(plain_, ctx_, "fenced");
  ASSERT_TRUE(unguarded.has_value() && unguarded->has_value());
  // A share whose project row is gone.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM projects WHERE project_id = 'p1'"));
  // The thread's share is still stored, but its project cannot be checked. That differs from a
  // project being deleted, so the read fails instead of coming back empty.
  Result<std::optional<SharePO>> orphan = GetShareByID(guarded_, ctx_, "live");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Text(), "account deletion project scope unavailable");

  Result<std::vector<SharePO>> byUser = ListSharesByUserID(plain_, ctx_, 7);
  ZELNOR_ASSERT_OK(byUser);
  // User 7 also owns the share marked deleted, which the list leaves out.
  ASSERT_EQ(byUser->size(), 1u);
  EXPECT_EQ((*byUser)[0].ShareId, "live");
  // Moves the fenced share onto th1, so that thread has two live shares to order. Its project id
  // stays p2, which the project list below relies on.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE shares SET thread_id = 'th1' WHERE share_id = 'fenced'"));
  Result<std::vector<SharePO>> byThread = ListSharesByThreadID(plain_, ctx_, "th1");
  ZELNOR_ASSERT_OK(byThread);
  ASSERT_EQ(byThread->size(), 2u);
  EXPECT_EQ((*byThread)[0].ShareId, "fenced");  // newest first
  Result<std::vector<SharePO>> byProject = ListSharesByProjectID(plain_, ctx_, "p2");
  ZELNOR_ASSERT_OK(byProject);
  EXPECT_EQ(byProject->size(), 1u);
  ZELNOR_ASSERT_OK(DeleteShare(plain_, ctx_, "gone"));
  // Deleting the id again finds no row and still succeeds.
  ZELNOR_ASSERT_OK(DeleteShare(plain_, ctx_, "gone"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares"), 2);

  // The guard refuses a share of a fenced owner, and a project that does not exist.
  SharePO refused = shareOf("r1", 8, "p2");
  Status st = CreateShare(guarded_, ctx_, &refused);
  EXPECT_TRUE(!st.ok() && st.error().Is(ErrAccountDeleting));
  SharePO nowhere = shareOf("r2", 7, "nope");
  st = CreateShare(guarded_, ctx_, &nowhere);
  EXPECT_TRUE(!st.ok() && st.error().Is(orm::ErrRecordNotFound));
}

// A share names the thread of its own user and project, is read with the thread's owner and
// project, and goes with its thread.
TEST_F(SharesTest, ASharePointsOnlyAtItsOwnersThread) {
  SeedProject("p8", 8);
  ThreadPO th8 = Thread("th8", 8, "p8");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &th8));
  ZELNOR_ASSERT_OK(CreateMessageWithCustomID(plain_, ctx_, "m8", "user", "th8", "q", 0, 8));
  // Written directly so that th8 has a message, feedback and shares by the time it is deleted at
  // the end.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO message_feedbacks (feedback_id, thread_id, message_id, user_id, "
               "rating, advice, created_at, updated_at) VALUES ('f8', 'th8', 'm8', 8, 'up', "
               "'', now(), now())"));
  // User 7 tries to share user 8's thread twice. Under p1 both the user and the project differ
  // from the thread's; under p8 the project fits and the user alone does not. Neither attempt may
  // write a row.
  for (const char* project : {"p1", "p8"}) {
    SCOPED_TRACE(project);
    SharePO theirs = shareOf(std::string("of-8-under-") + project, 7, project);
    theirs.ThreadID = "th8";
    Status st = CreateShare(guarded_, ctx_, &theirs);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << st.error().Text();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares"), 0);

  // A share of user 7 that points at user 8's thread anyway, and one at a thread that is gone.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO shares (share_id, is_deleted, user_id, type, thread_id, "
               "project_id, created_at, updated_at) VALUES ('stray', false, 7, 'thread', "
               "'th8', 'p1', now(), now()), ('orphan', false, 7, 'thread', 'nothread', "
               "'p1', now(), now())"));
  SharePO own = shareOf("own-8", 8, "p8");
  own.ThreadID = "th8";
  ZELNOR_ASSERT_OK(CreateShare(guarded_, ctx_, &own));
  // User 7 and p1 pass the guard, so the share is hidden only because its thread cannot be found.
  Result<std::optional<SharePO>> orphan = GetShareByID(guarded_, ctx_, "orphan");
  ZELNOR_ASSERT_OK(orphan);
  EXPECT_FALSE(orphan->has_value());
  FenceUser(8);
  // The two are hidden at different steps. For own-8 the check of the share's own user 8 already
  // refuses; stray passes as user 7 with p1 and is stopped by the second check, on the thread's
  // owner.
  for (const char* id : {"stray", "own-8"}) {
    SCOPED_TRACE(id);
    Result<std::optional<SharePO>> got = GetShareByID(guarded_, ctx_, id);
    ZELNOR_ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
  }

  ZELNOR_ASSERT_OK(DeleteThread(plain_, ctx_, "th8"));
  // Covers stray as well as own-8: shares go by thread id, whichever user they name.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares WHERE thread_id = 'th8'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE thread_id = 'th8'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_feedbacks WHERE thread_id = 'th8'"), 0);
  Result<std::vector<SharePO>> listed = ListSharesByThreadID(plain_, ctx_, "th8");
  ZELNOR_ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
}

// Gives users 7 and 8 a thread each with a message and a share, then deletes user 7's threads.
// What hangs on th1 must go, while user 8's rows and user 7's project share must stay.
TEST_F(SharesTest, DeletingAUsersThreadsTakesTheirContentAlong) {
  SeedThread("th1");
  SeedProject("p8", 8);
  ThreadPO th8 = Thread("th8", 8, "p8");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &th8));
  for (const char* thread : {"th1", "th8"}) {
    const int64_t user = std::string(thread) == "th1" ? 7 : 8;
    ZELNOR_ASSERT_OK(CreateMessageWithCustomID(plain_, ctx_, std::string("m-") + thread, "user",
                                               thread, "q", 0, user));
    SharePO share = shareOf(std::string("s-") + thread, user, user == 7 ? "p1" : "p8");
    share.ThreadID = thread;
    ZELNOR_ASSERT_OK(CreateShare(plain_, ctx_, &share));
  }
  // Names no thread, so it is stored without the thread ownership check.
  SharePO project =
      SharePO{.ShareId = "project-7", .UserID = 7, .Type = "project", .ProjectID = "p1"};
  ZELNOR_ASSERT_OK(CreateShare(plain_, ctx_, &project));
  ZELNOR_ASSERT_OK(DeleteThreadsByUserID(plain_, ctx_, 7));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM threads"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE thread_id = 'th1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE thread_id = 'th8'"), 1);
  // The project share has no thread and stays; user 8's thread share stays with its thread.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares WHERE share_id IN ('project-7', 's-th8')"), 2);
  // Four shares minus the two counted above would leave room for strays; a total of 2 confirms
  // that the share of th1 is gone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares"), 2);
}

// Each operation on a cancelled context must return the cancellation error before a statement is
// sent.
TEST_F(SharesTest, EndedContextSendsNothing) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  SharePO share = shareOf("s1");
  // Wrapped to a common Status type so that one loop can check calls with different results.
  const std::function<Status()> ops[] = {
      [&] { return CreateShare(guarded_, cancelled, &share); },
      [&] {
        Result<std::optional<SharePO>> r = GetShareByID(plain_, cancelled, "s1");
        return r ? Ok() : Status(Fail(r.error()));
      },
      [&] { return DeleteShare(plain_, cancelled, "s1"); },
  };
  for (const auto& op : ops) {
    // Resets the count, which would otherwise include statements from the setup or from an earlier
    // operation.
    statements_.Clear();
    Status st = op();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(context::Canceled));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

}  // namespace
}  // namespace zelnor::database
