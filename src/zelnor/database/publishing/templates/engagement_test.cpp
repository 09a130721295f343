/*
 * Tests the engagement functions against a real PostgreSQL database, checking the rows and
 * counters they leave as well as what they return. Calls go through handle_, while db_ reads
 * columns and counts directly, so an assertion does not rest on the function it tests. statements_
 * records the SQL that was sent and can make a chosen statement fail, and clock_ decides the time
 * a like is stamped with. Tests of concurrency give each thread its own session; those that need a
 * fixed interleaving stop one writer just before a chosen statement. Many tests walk a table of
 * steps in which a row builds on the state the rows before it left, so the order of the rows
 * matters.
 */
#include "zelnor/database/publishing/templates/engagement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/templates/community.h"
#include "zelnor/database/publishing/templates/gallery_testing.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorIs;
using testsupport::ErrorOf;
using testsupport::GalleryTest;
using testsupport::IsOkAndHolds;
using testsupport::RunAtOnce;
using Strings = std::vector<std::string>;
using IDList = std::vector<int64_t>;

// Fills the four fields that decide what RecordTemplateCopy does: project and thread are the key,
// and template and user tell a replay from a conflict on that key. A nullopt user is a copy
// without a user, which is not equal to any user id.
TemplateRemixPO RemixRow(const std::string& project, const std::string& thread, int64_t templateID,
                         std::optional<int64_t> user) {
  TemplateRemixPO po;
  po.ProjectID = project;
  po.ThreadID = thread;
  po.TemplateID = templateID;
  po.UserID = user;
  return po;
}

// Adds two reads that bypass the engagement functions. A failed read is recorded as a test failure
// but does not stop the test, so the value returned after it means nothing.
class EngagementTest : public GalleryTest {
 protected:
  // Runs a query that yields one number. A query that fails or returns no row fails the test with
  // its SQL printed and gives back 0, so an expectation of 0 cannot pass unnoticed on a broken
  // query.
  int64_t Count(const std::string& sql) {
    int64_t n = 0;
    Result<bool> r = db_.ScanRow(ctx_, &n, sql);
    EXPECT_TRUE(r.has_value() && *r) << sql;
    return n;
  }
  // Reads the column straight from the table, so a test can show that a counter update left it
  // alone.
  Time UpdatedAt(int64_t id) {
    Time t;
    Result<bool> r = db_.ScanRow(ctx_, &t, "SELECT updated_at FROM templates WHERE id = ?", id);
    EXPECT_TRUE(r.has_value() && *r);
    return t;
  }
};

TEST_F(EngagementTest, CountersAddToThemselves) {
  const int64_t id = AddTemplate("t");
  const Time updated = UpdatedAt(id);
  // The numbers are running totals after the step, not changes. like_count goes 0, then -1 (no
  // lower bound is applied), then -1 + 3 = 2, and stays 2 while the other counters move. The last
  // step aims at an id that does not exist: it still sends its statement and succeeds, and the
  // totals of the real template stay as they were.
  const struct {
    const char* name;
    std::function<Status()> call;
    int64_t view, like, remix, process, copy;
  } steps[] = {
      {"view", [&] { return IncrementTemplateViewCount(handle_, ctx_, id); }, 1, 0, 0, 0, 0},
      {"like -1 from 0", [&] { return IncrementTemplateLikeCount(handle_, ctx_, id, -1); }, 1, -1,
       0, 0, 0},
      {"like +3", [&] { return IncrementTemplateLikeCount(handle_, ctx_, id, 3); }, 1, 2, 0, 0, 0},
      {"copy by author", [&] { return IncrementTemplateRemixCounts(handle_, ctx_, id, false); }, 1,
       2, 1, 0, 0},
      {"copy by other", [&] { return IncrementTemplateRemixCounts(handle_, ctx_, id, true); }, 1, 2,
       2, 0, 1},
      {"process view", [&] { return IncrementTemplateProcessViewCount(handle_, ctx_, id); }, 1, 2,
       2, 1, 1},
      {"missing template", [&] { return IncrementTemplateViewCount(handle_, ctx_, id + 1000); }, 1,
       2, 2, 1, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Cleared for each step so that the size check below sees the statements of this one call.
    // That check comes before the Column reads.
    statements_.Clear();
    Status st = s.call();
    ZELNOR_ASSERT_OK(st);
    // One statement is what makes the increment atomic: a read followed by a write would show up
    // here as two.
    ASSERT_EQ(statements_.Sql().size(), 1u);
    EXPECT_EQ(statements_.Sql()[0].find("updated_at"), std::string::npos) << statements_.Sql()[0];
    EXPECT_EQ(Column("view_count", id), s.view);
    EXPECT_EQ(Column("like_count", id), s.like);
    EXPECT_EQ(Column("remix_count", id), s.remix);
    EXPECT_EQ(Column("process_view_count", id), s.process);
    EXPECT_EQ(Column("copy_count", id), s.copy);
  }
  // Compared once after all the steps, since any one of them touching updated_at would leave it
  // changed.
  EXPECT_EQ(UpdatedAt(id), updated);
}

TEST_F(EngagementTest, SoftDeletedTemplatesAreNotCounted) {
  testsupport::GalleryTemplateSpec spec;
  spec.deleted = true;
  const int64_t id = AddTemplate(spec);
  // The like itself is accepted, as LikeTemplate does not look at the template row. It gives the
  // recount below something to find: a recount that ignored the deletion would write 1.
  ZELNOR_ASSERT_OK(LikeTemplate(handle_, ctx_, 1, id));
  for (const auto& call : std::vector<std::function<Status()>>{
           [&] { return IncrementTemplateViewCount(handle_, ctx_, id); },
           [&] { return IncrementTemplateLikeCount(handle_, ctx_, id, 1); },
           [&] { return IncrementTemplateRemixCounts(handle_, ctx_, id, true); },
           [&] { return IncrementTemplateProcessViewCount(handle_, ctx_, id); },
           [&] { return RecalculateTemplateLikeCount(handle_, ctx_, id); }}) {
    // A template that is gone is no error for a counter, so each call must succeed while changing
    // nothing.
    ZELNOR_EXPECT_OK(call());
  }
  // Each increment here is positive and the recount could only write 1, so no two wrong changes
  // can cancel out and a sum of 0 means that none of the five counters moved. The test adds a
  // single template, hence no WHERE.
  EXPECT_EQ(Count("SELECT view_count + like_count + remix_count + process_view_count + copy_count "
                  "FROM templates"),
            0);
}

TEST_F(EngagementTest, RecountLikes) {
  const int64_t id = AddTemplate("t");
  const int64_t other = AddTemplate("other");
  for (int64_t user : {1, 2, 3}) ZELNOR_ASSERT_OK(LikeTemplate(handle_, ctx_, user, id));
  ZELNOR_ASSERT_OK(LikeTemplate(handle_, ctx_, 1, other));
  // Puts the same wrong value on both templates. After the recount of one, its counter is 3, the
  // number of its likes, while the other keeps 42 although it has one like: the recount neither
  // adds to the old value nor reaches other rows.
  Run("UPDATE templates SET like_count = 42");
  ZELNOR_ASSERT_OK(RecalculateTemplateLikeCount(handle_, ctx_, id));
  EXPECT_EQ(Column("like_count", id), 3);
  EXPECT_EQ(Column("like_count", other), 42);
}

// A recount that starts while a like toggle holds the template row waits for it and counts the
// like the toggle committed.
TEST_F(EngagementTest, RecountWaitsForALikeToggle) {
  const int64_t id = AddTemplate("t");
  // Stops the toggle right before its COMMIT, when its like and its counter change are written but
  // not yet visible to others and the template row is still locked.
  testsupport::StatementPause beforeCommit(testsupport::NthStatement("COMMIT", 1));
  orm::Options options;
  options.clock = clock_.AsClock();
  options.observer = beforeCommit.Observer();
  // The toggle needs a session of its own because the pause hangs on that session's observer;
  // statements of the other sessions run on.
  Result<orm::Session> held = OpenSession(std::move(options));
  ZELNOR_ASSERT_OK(held);
  // Starts as a failure, so a toggle that never stored its result cannot pass for a success.
  Result<ToggleCreatorTemplateLikeResult> toggled = Fail(Errorf("not run"));
  std::thread toggle(
      [&] { toggled = ToggleCreatorTemplateLike(Database(*held, false), ctx_, 42, id); });
  // The recount may start only once the toggle holds the row lock. Started earlier, it could take
  // the row first and there would be nothing to wait for.
  ASSERT_TRUE(beforeCommit.WaitReached());
  Status recount = Errorf("not run");
  // A second session, so that the recount runs in a separate transaction and competes for the row
  // lock.
  Database other = OwnHandle();
  std::thread recounter([&] { recount = RecalculateTemplateLikeCount(other, ctx_, id); });
  bool waiting = false;
  // Asks PostgreSQL whether a session of this database is waiting for a lock, up to 3000 times
  // with 5 ms between tries, so for at least 15 seconds before giving up.
  for (int i = 0; i < 3000 && !waiting; ++i) {
    waiting = Count(
                  "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND wait_event_type = 'Lock'") > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting);
  // Released only after the wait was seen or the polling ran out. Releasing at once could let the
  // recount start after the commit, and the test would then pass without any waiting.
  beforeCommit.Release();
  toggle.join();
  recounter.join();
  ZELNOR_ASSERT_OK(toggled);
  EXPECT_EQ(toggled->LikeCount, 1);
  ZELNOR_EXPECT_OK(recount);
  EXPECT_EQ(Count("SELECT count(*) FROM template_likes WHERE template_id = " + std::to_string(id)),
            1);
  // The toggle raised the counter to 1 and the recount wrote it again. A count taken from before
  // the toggle's commit would have found no like and put 0 here.
  EXPECT_EQ(Column("like_count", id), 1);
}

// The recount inside a caller's transaction runs in it: rolled back with it, seen by it.
TEST_F(EngagementTest, RecountInsideATransaction) {
  const int64_t id = AddTemplate("t");
  ASSERT_THAT(LikeTemplate(handle_, ctx_, 1, id), IsOkAndHolds(true));
  // The callback returns an error on purpose to roll the transaction back. Inside it the recount
  // has written 1; afterwards the counter is 0 again, which could not be if the recount had
  // committed in a transaction of its own. The like was inserted before and is not affected.
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    ZELNOR_RETURN_IF_ERROR(RecalculateTemplateLikeCount(handle_.WithTx(tx), ctx_, id));
    int64_t n = 0;
    ZELNOR_RETURN_IF_ERROR(
        tx.ScanRow(ctx_, &n, "SELECT like_count FROM templates WHERE id = ?", id));
    EXPECT_EQ(n, 1);
    return Errorf("rolled back");
  });
  EXPECT_EQ(st.error().Text(), "rolled back");
  EXPECT_EQ(Column("like_count", id), 0);
}

// A counter that holds NULL counts from 0.
TEST_F(EngagementTest, CountersCountFromNull) {
  const int64_t id = AddTemplate("t");
  // In SQL, NULL + 1 is NULL, so a plain addition would leave these counters NULL for good.
  // copy_count is not set to NULL, so the remix update below handles a NULL and a plain number in
  // one statement.
  Run("UPDATE templates SET view_count = NULL, like_count = NULL, remix_count = NULL");
  ZELNOR_ASSERT_OK(IncrementTemplateViewCount(handle_, ctx_, id));
  ZELNOR_ASSERT_OK(IncrementTemplateLikeCount(handle_, ctx_, id, 2));
  ZELNOR_ASSERT_OK(IncrementTemplateRemixCounts(handle_, ctx_, id, true));
  // A comparison with NULL is not true, so a counter that stayed NULL would drop the row from this
  // count and give 0.
  EXPECT_EQ(Count("SELECT count(*) FROM templates WHERE view_count = 1 AND like_count = 2 AND "
                  "remix_count = 1 AND copy_count = 1"),
            1);
}

// A user id below 1 names no user: a like by it is refused before any statement.
TEST_F(EngagementTest, LikesOfNoUserAreRefused) {
  const int64_t id = AddTemplate("t");
  // Covers both sides of the bound: 0 is the highest refused id and -3 stands for the negative
  // ones. The plain like and the toggle must refuse them alike.
  for (int64_t user : {int64_t{0}, int64_t{-3}}) {
    SCOPED_TRACE(user);
    statements_.Clear();
    EXPECT_THAT(LikeTemplate(handle_, ctx_, user, id), ErrorIs(orm::ErrRecordNotFound));
    EXPECT_THAT(ToggleCreatorTemplateLike(handle_, ctx_, user, id),
                ErrorIs(orm::ErrRecordNotFound));
    // Zero statements for both calls together, so not even a transaction was opened for the
    // refused user.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM template_likes"), 0);
  EXPECT_EQ(Column("like_count", id), 0);
}

TEST_F(EngagementTest, LikeUnlikeHasLiked) {
  const int64_t id = AddTemplate("t");
  // A script for one template: the result of a step depends on the likes left by the steps before
  // it. The bool tells whether something changed for like and unlike, and whether the row exists
  // for has-liked. The row for user 2 shows that the answer is per user.
  const struct {
    const char* name;
    std::function<Result<bool>()> call;
    bool want;
  } steps[] = {
      {"has not liked", [&] { return HasUserLikedTemplate(handle_, ctx_, 1, id); }, false},
      {"unlike unliked", [&] { return UnlikeTemplate(handle_, ctx_, 1, id); }, false},
      {"like", [&] { return LikeTemplate(handle_, ctx_, 1, id); }, true},
      {"like again", [&] { return LikeTemplate(handle_, ctx_, 1, id); }, false},
      {"has liked", [&] { return HasUserLikedTemplate(handle_, ctx_, 1, id); }, true},
      {"other user", [&] { return HasUserLikedTemplate(handle_, ctx_, 2, id); }, false},
      {"unlike", [&] { return UnlikeTemplate(handle_, ctx_, 1, id); }, true},
      {"unlike again", [&] { return UnlikeTemplate(handle_, ctx_, 1, id); }, false},
      {"like after unlike", [&] { return LikeTemplate(handle_, ctx_, 1, id); }, true},
  };
  for (const auto& s : steps) {
    Result<bool> got = s.call();
    ZELNOR_ASSERT_OK(got) << s.name << ": " << got.error().Text();
    EXPECT_EQ(*got, s.want) << s.name;
  }
  // Of the three likes sent after the first unlike and its repeats, what remains is the single row
  // of the last step.
  EXPECT_EQ(Count("SELECT count(*) FROM template_likes"), 1);
  EXPECT_EQ(Column("like_count", id), 0);  // the counter is the caller's
}

// A repeated like inside a caller's transaction leaves the transaction usable.
TEST_F(EngagementTest, RepeatedLikeInsideATransaction) {
  const int64_t id = AddTemplate("t");
  ZELNOR_ASSERT_OK(LikeTemplate(handle_, ctx_, 1, id));
  // In PostgreSQL a failed statement aborts the whole transaction, and later statements are
  // refused until a rollback. The repeated like hits the unique index, so without a savepoint
  // around the insert the like of user 2 and the counter update below would fail.
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Database in_tx = handle_.WithTx(tx);
    Result<bool> again = LikeTemplate(in_tx, ctx_, 1, id);
    if (!again) return Fail(again.error());
    EXPECT_FALSE(*again);
    // Another user's like and then the increment are the proof that the transaction still works.
    // They must also survive the commit, which is checked outside.
    Result<bool> other = LikeTemplate(in_tx, ctx_, 2, id);
    if (!other) return Fail(other.error());
    EXPECT_TRUE(*other);
    return IncrementTemplateLikeCount(in_tx, ctx_, id, 1);
  });
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(Count("SELECT count(*) FROM template_likes"), 2);
  // There are two likes but the counter is 1: the like made before the transaction was never
  // counted, since LikeTemplate leaves the counter to its caller.
  EXPECT_EQ(Column("like_count", id), 1);
}

// A failed insert is an "already liked" only for a unique violation.
TEST_F(EngagementTest, LikeReturnsOtherFailures) {
  const int64_t id = AddTemplate("t");
  // Each fixture makes the insert break a different rule of the table. PostgreSQL reports them
  // under codes close to the unique violation (23505), so a test for the whole class 23 would
  // wrongly turn them into "already liked".
  const struct {
    const char* name;
    std::string fixture;
    std::string sqlstate;
  } cases[] = {
      {"foreign key",
       "ALTER TABLE template_likes ADD CONSTRAINT fk_template_likes_template FOREIGN KEY "
       "(template_id) REFERENCES templates(id)",
       "23503"},
      {"not null", "ALTER TABLE template_likes ADD COLUMN note text NOT NULL", "23502"},
      {"check",
       "ALTER TABLE template_likes ADD CONSTRAINT chk_template_likes_user CHECK (user_id > 100)",
       "23514"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the table for each case so that the constraint of the case before does not fail the
    // insert first and hide the code wanted here.
    Run("DROP TABLE template_likes");
    ZELNOR_ASSERT_OK(EnsureTemplateLikesTable(handle_));
    Run(c.fixture);
    // The foreign key fails only for a template that does not exist. The other two cases use the
    // real one: the required note column gets no value from the insert, and user 1 breaks the
    // check user_id > 100.
    const int64_t target = std::string(c.name) == "foreign key" ? id + 1000 : id;
    Result<bool> got = LikeTemplate(handle_, ctx_, 1, target);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(orm::SqlState(got.error()), c.sqlstate) << got.error().Text();
  }
  // A fresh table without the fixtures, to show the counterpart: the same insert sent twice now
  // breaks only the unique index, and that comes back as false without an error.
  Run("DROP TABLE template_likes");
  ZELNOR_ASSERT_OK(EnsureTemplateLikesTable(handle_));
  ZELNOR_ASSERT_OK(LikeTemplate(handle_, ctx_, 1, id));
  Result<bool> again = LikeTemplate(handle_, ctx_, 1, id);
  ZELNOR_ASSERT_OK(again);
  EXPECT_FALSE(*again);
}

TEST_F(EngagementTest, HasLikedLogsAndReturnsReadFailures) {
  testsupport::GalleryWarningLog log;
  // Dropping the table is a simple way to make the read fail; 42P01 is PostgreSQL's code for an
  // undefined table.
  Run("DROP TABLE template_likes");
  Result<bool> got = HasUserLikedTemplate(handle_, ctx_, 1, 2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(orm::SqlState(got.error()), "42P01");
  // Compares the whole list, so the failure must be logged exactly once, with the same error text
  // that the caller receives.
  EXPECT_EQ(log.Warnings(),
            Strings{"failed to check if user has liked template: " + got.error().Text()});
}

TEST_F(EngagementTest, LikedTemplatesMostRecentFirst) {
  const int64_t three = AddTemplate("three");
  const int64_t five = AddTemplate("five");
  // Added last but liked first, so the order of the ids and the order of the likes disagree. A
  // list sorted by template id alone would put this one in front.
  const int64_t first = AddTemplate("liked first, higher id");
  ZELNOR_ASSERT_OK(LikeTemplate(handle_, ctx_, 1, first));
  // The likes are stamped from this clock, so without the step they would share one instant and
  // the tie-break on the id would decide the order.
  clock_.Advance(std::chrono::seconds(1));
  ZELNOR_ASSERT_OK(LikeTemplate(handle_, ctx_, 1, three));
  clock_.Advance(std::chrono::seconds(1));
  ZELNOR_ASSERT_OK(LikeTemplate(handle_, ctx_, 1, five));
  // Another user's like of the same template. It must neither repeat the template in user 1's list
  // nor raise user 1's count.
  ZELNOR_ASSERT_OK(LikeTemplate(handle_, ctx_, 2, three));

  // A limit of 0 means no limit here. With limit 1 and offset 1, the page below skips five and
  // holds only three.
  Result<std::vector<TemplatesPO>> got = ListLikedTemplatesByUser(handle_, ctx_, 1, 0, 0);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(IDs(*got), (IDList{five, three, first}));
  Result<std::vector<TemplatesPO>> page = ListLikedTemplatesByUser(handle_, ctx_, 1, 1, 1);
  ZELNOR_ASSERT_OK(page);
  EXPECT_EQ(IDs(*page), IDList{three});
  EXPECT_EQ(*CountLikedTemplatesByUser(handle_, ctx_, 1), 3);

  // Hides two of the three liked templates by different columns. The list and the count must apply
  // the same filter, or paging would promise rows that never come.
  Run("UPDATE templates SET publicly_visible = false WHERE id = " + std::to_string(five));
  Run("UPDATE templates SET is_published = false WHERE id = " + std::to_string(first));
  got = ListLikedTemplatesByUser(handle_, ctx_, 1, 0, 0);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(IDs(*got), IDList{three});
  EXPECT_EQ(*CountLikedTemplatesByUser(handle_, ctx_, 1), 1);
  // Looks only at the likes, so five is found although it is hidden now. Asking for it twice gives
  // it once, 999 was never liked, and the liked template named first is missing because it was not
  // asked for.
  Result<std::set<int64_t>> ids =
      GetUserLikedTemplateIDs(handle_, ctx_, 1, {five, three, five, 999});
  ZELNOR_ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::set<int64_t>{three, five}));
}

TEST_F(EngagementTest, WhoLikedAndLikedIDSets) {
  const int64_t id = AddTemplate("t");
  for (int64_t user = 1; user <= 5; ++user) {
    ZELNOR_ASSERT_OK(LikeTemplate(handle_, ctx_, user, id));
    // Gives each like its own time, so that user 5 is the most recent and the expected order is
    // fixed.
    clock_.Advance(std::chrono::seconds(1));
  }
  Result<IDList> two = ListUsersWhoLikedTemplate(handle_, ctx_, id, 2);
  ZELNOR_ASSERT_OK(two);
  EXPECT_EQ(*two, (IDList{5, 4}));
  Result<IDList> all = ListUsersWhoLikedTemplate(handle_, ctx_, id, 0);
  ZELNOR_ASSERT_OK(all);
  EXPECT_EQ(*all, (IDList{5, 4, 3, 2, 1}));

  // The sent column tells an empty answer that needs no statement (no user, or no ids) from one
  // that had to be looked up. Repeated ids still cost a single statement.
  const struct {
    const char* name;
    int64_t user;
    IDList ids;
    std::set<int64_t> want;
    size_t sent;
  } cases[] = {
      {"user 0", 0, {id}, {}, 0},
      {"no ids", 1, {}, {}, 0},
      {"repeats", 1, {id, id, 77}, {id}, 1},
      {"not liked", 9, {id}, {}, 1},
  };
  for (const auto& c : cases) {
    statements_.Clear();
    Result<std::set<int64_t>> got = GetUserLikedTemplateIDs(handle_, ctx_, c.user, c.ids);
    ZELNOR_ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(statements_.Sent(), c.sent) << c.name;
  }
}

TEST_F(EngagementTest, LikesTableSetUp) {
  // Checks uniqueness and the order of the key columns, not just the name. It also holds for the
  // constraint case, because PostgreSQL backs a unique constraint with a unique index of the same
  // name.
  auto hasIndex = [&] {
    Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "template_likes");
    ZELNOR_EXPECT_OK(indexes);
    for (const orm::IndexInfo& i : *indexes) {
      if (i.name == "idx_template_likes_user" && i.unique && i.keys.size() == 2 &&
          i.keys[0].text == "user_id" && i.keys[1].text == "template_id") {
        return true;
      }
    }
    return false;
  };
  // Each fixture starts from the table the case before left behind. For a table already set up,
  // the CREATE UNIQUE INDEX IF NOT EXISTS is still sent and changes nothing; only a constraint
  // that holds the name keeps it from being sent.
  const struct {
    const char* name;
    std::vector<std::string> fixture;
    bool createsIndex;  // sends the CREATE UNIQUE INDEX
  } cases[] = {
      {"missing table", {"DROP TABLE template_likes"}, true},
      {"table without index", {"DROP INDEX idx_template_likes_user"}, true},
      {"set up already", {}, true},
      {"constraint of that name",
       {"DROP INDEX idx_template_likes_user",
        "ALTER TABLE template_likes ADD CONSTRAINT idx_template_likes_user UNIQUE (user_id, "
        "template_id)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.fixture) Run(sql);
    statements_.Clear();
    Status st = EnsureTemplateLikesTable(handle_);
    ZELNOR_ASSERT_OK(st);
    bool created = false;
    for (const std::string& sql : statements_.Sql()) {
      if (sql.starts_with("CREATE UNIQUE INDEX IF NOT EXISTS idx_template_likes_user"))
        created = true;
    }
    EXPECT_EQ(created, c.createsIndex);
    EXPECT_TRUE(hasIndex());
  }
}

TEST_F(EngagementTest, RemixesTableSetUp) {
  // Returns the key columns in index order, so the comparison below also fails for a key over the
  // right columns in the wrong order.
  auto primaryKey = [&] {
    Strings key;
    Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "template_remixes");
    ZELNOR_EXPECT_OK(indexes);
    for (const orm::IndexInfo& i : *indexes) {
      if (!i.primary) continue;
      for (const orm::IndexKey& k : i.keys) key.push_back(k.text);
    }
    return key;
  };
  // The second case builds a table keyed by project alone, without user_id and thread_id, and puts
  // a row in it, so the upgrade has to move existing data to the new key. The third runs the
  // set-up again on that upgraded table.
  const struct {
    const char* name;
    std::vector<std::string> fixture;
  } cases[] = {
      {"missing table", {"DROP TABLE template_remixes"}},
      {"keyed by project, no user or thread",
       {"DROP TABLE template_remixes",
        "CREATE TABLE template_remixes (project_id text PRIMARY KEY, template_id bigint, "
        "created_at "
        "timestamptz)",
        "INSERT INTO template_remixes VALUES ('p1', 1, now())"}},
      {"set up already", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.fixture) Run(sql);
    Status st = EnsureTemplateRemixesTable(handle_);
    ZELNOR_ASSERT_OK(st);
    EXPECT_EQ(primaryKey(), (Strings{"project_id", "thread_id"}));
    Result<bool> user = db_.HasColumn(ctx_, "template_remixes", "user_id");
    ZELNOR_ASSERT_OK(user);
    EXPECT_TRUE(*user);
  }
  // The old row must survive the upgrade with an empty thread id, and the repeated set-up must not
  // change that.
  EXPECT_EQ(
      Count("SELECT count(*) FROM template_remixes WHERE project_id = 'p1' AND thread_id = ''"), 1);
}

TEST_F(EngagementTest, RecordTemplateCopyCountsEachCopyOnce) {
  const int64_t id = AddTemplate("t");
  const int64_t other = AddTemplate("other");
  const std::string conflict = "template copy identity conflict: project=p1 thread=th1";
  // Running totals for the first template. th1 by another user gives remix 1, copy 1; th2 by the
  // author raises only remix, to 2; p2 without a thread gives 3 and 2. Replays and conflicts in
  // between leave the totals alone. A missing user and a given user conflict in both directions,
  // so neither is taken as a wildcard for the other.
  const struct {
    const char* name;
    TemplateRemixPO po;
    bool byOther;
    std::string err;  // empty: success
    int64_t remix, copy, rows;
  } steps[] = {
      {"first", RemixRow("p1", "th1", id, 7), true, "", 1, 1, 1},
      {"replay", RemixRow("p1", "th1", id, 7), true, "", 1, 1, 1},
      {"other template", RemixRow("p1", "th1", other, 7), true, conflict, 1, 1, 1},
      {"other user", RemixRow("p1", "th1", id, 8), true, conflict, 1, 1, 1},
      {"no user", RemixRow("p1", "th1", id, std::nullopt), true, conflict, 1, 1, 1},
      {"by the author", RemixRow("p1", "th2", id, std::nullopt), false, "", 2, 1, 2},
      {"author replay", RemixRow("p1", "th2", id, std::nullopt), false, "", 2, 1, 2},
      {"author with a user", RemixRow("p1", "th2", id, 1), false,
       "template copy identity conflict: project=p1 thread=th2", 2, 1, 2},
      {"no thread", RemixRow("p2", "", id, 7), true, "", 3, 2, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Status st = RecordTemplateCopy(handle_, ctx_, s.po, s.byOther);
    if (s.err.empty()) {
      ZELNOR_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), s.err);
    }
    EXPECT_EQ(Column("remix_count", id), s.remix);
    EXPECT_EQ(Column("copy_count", id), s.copy);
    // The row count is checked beside the counters, since a copy row without its increment, or the
    // reverse, would break the rule that both happen together.
    EXPECT_EQ(Count("SELECT count(*) FROM template_remixes"), s.rows);
  }
  // This template was only named in a refused copy, so neither a counter nor a copy row may exist
  // for it.
  EXPECT_EQ(Column("remix_count", other), 0);
  Result<std::vector<TemplateRemixPO>> rows = GetTemplateRemixRecords(handle_, ctx_, id);
  ZELNOR_ASSERT_OK(rows);
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(*CountTemplateRemixes(handle_, ctx_, id), 3);
  EXPECT_EQ(*CountTemplateRemixes(handle_, ctx_, other), 0);
}

TEST_F(EngagementTest, CreateTemplateRemixRecordHasNoConflictHandling) {
  const int64_t id = AddTemplate("t");
  ZELNOR_ASSERT_OK(CreateTemplateRemixRecord(handle_, ctx_, RemixRow("p", "t", id, 1)));
  // The same row again, which RecordTemplateCopy would accept as a replay. Here the unique
  // violation must reach the caller.
  Status again = CreateTemplateRemixRecord(handle_, ctx_, RemixRow("p", "t", id, 1));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(orm::IsUniqueViolation(again.error()));
  // The first insert succeeded, yet the counter is still 0: this function stores the row and
  // leaves the counting out.
  EXPECT_EQ(Column("remix_count", id), 0);
  Result<std::vector<TemplateRemixPO>> rows = GetTemplateRemixRecords(handle_, ctx_, id);
  ZELNOR_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ProjectID, "p");
  EXPECT_EQ((*rows)[0].ThreadID, "t");
  EXPECT_EQ((*rows)[0].UserID, std::optional<int64_t>(1));
}

TEST_F(EngagementTest, BlankCopyIDsSendNothing) {
  // Ids with surrounding white space are refused, not trimmed, since "p" and " p" would otherwise
  // be two keys for one project. An empty thread id is valid and therefore not in this list.
  const struct {
    const char* name;
    std::string project, thread;
  } cases[] = {
      {"empty project", "", "t"},  {"blank project", "  ", "t"},  {"padded project", " p", "t"},
      {"blank thread", "p", "  "}, {"padded thread", "p", "t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Status record = RecordTemplateCopy(handle_, ctx_, RemixRow(c.project, c.thread, 1, 1), true);
    Status create = CreateTemplateRemixRecord(handle_, ctx_, RemixRow(c.project, c.thread, 1, 1));
    // Both ways of storing a copy must apply the same check and report it with the same error.
    for (const Status& st : {record, create}) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << st.error().Text();
    }
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// The increment fails inside the copy's transaction: no copy row stays, and a rerun counts once.
TEST_F(EngagementTest, FailedIncrementLeavesNoCopy) {
  const int64_t id = AddTemplate("t");
  statements_.Clear();
  statements_.FailAt(3, Errorf("injected"));  // BEGIN, INSERT, then the UPDATE
  Status st = RecordTemplateCopy(handle_, ctx_, RemixRow("p", "t", id, 2), true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected");
  Strings sql = statements_.Sql();
  ASSERT_GE(sql.size(), 3u);
  // Makes sure that the injected failure hit the increment. If the order of statements changed,
  // the test would otherwise fail some other step and prove nothing about the rollback.
  EXPECT_TRUE(sql[2].starts_with("UPDATE")) << sql[2];
  EXPECT_EQ(Count("SELECT count(*) FROM template_remixes"), 0);
  EXPECT_EQ(Column("remix_count", id), 0);
  // The first rerun must insert and count, the second is a replay, so the counters end at 1. Had
  // the failed attempt left its row behind, both reruns would be replays and the counters would
  // stay at 0.
  ZELNOR_ASSERT_OK(RecordTemplateCopy(handle_, ctx_, RemixRow("p", "t", id, 2), true));
  ZELNOR_ASSERT_OK(RecordTemplateCopy(handle_, ctx_, RemixRow("p", "t", id, 2), true));
  EXPECT_EQ(Column("remix_count", id), 1);
  EXPECT_EQ(Column("copy_count", id), 1);
}

// Lock order of a copy: the copy's key (the insert), then the template row (the increment). A
// second copy of the same key waits on the key, whichever writer is held where.
TEST_F(EngagementTest, CopiesOfOneKeyInterleaved) {
  const int64_t id = AddTemplate("t");
  const struct {
    const char* name;
    std::string pauseAt;  // the held writer stops before its first statement with this prefix
  } cases[] = {
      {"held after its insert", "UPDATE"},
      {"held before its insert", "INSERT"},
  };
  int64_t copies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key of its own for each case; with a shared one, the second case would meet the row of the
    // first and both of its writers would be replays.
    const std::string project = std::string("p-") + c.pauseAt;
    testsupport::StatementPause pause(testsupport::NthStatement(c.pauseAt, 1));
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = pause.Observer();
    Result<orm::Session> held = OpenSession(std::move(options));
    ZELNOR_ASSERT_OK(held);
    Status heldStatus;
    std::thread writer([&] {
      heldStatus =
          RecordTemplateCopy(Database(*held, false), ctx_, RemixRow(project, "t", id, 3), true);
    });
    // Fixes the interleaving: the second writer starts only when the first is known to be stopped
    // at the chosen statement.
    ASSERT_TRUE(pause.WaitReached());
    Status other;
    std::thread second([&] {
      other = RecordTemplateCopy(OwnHandle(), ctx_, RemixRow(project, "t", id, 3), true);
    });
    if (c.pauseAt == "INSERT") second.join();  // the key is free: the second writer finishes first
    // In the UPDATE case this must come before the join of the second writer, which cannot finish
    // until the held one commits. In the INSERT case the held writer now finds the stored row and
    // ends as a replay.
    pause.Release();
    writer.join();
    if (c.pauseAt == "UPDATE") second.join();  // it waited on the held writer's key
    ZELNOR_EXPECT_OK(heldStatus);
    ZELNOR_EXPECT_OK(other);
    ++copies;
    // Two writers per case but one copy, so the counter is 1 after the first case and 2 after the
    // second.
    EXPECT_EQ(Column("remix_count", id), copies);
    EXPECT_EQ(Count("SELECT count(*) FROM template_remixes"), copies);
  }
}

TEST_F(EngagementTest, ConcurrentCopiesOfOneKey) {
  const int64_t id = AddTemplate("t");
  std::vector<Database> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(OwnHandle());
  std::vector<Error> errors(16);
  RunAtOnce(16, [&](int i) {
    // Each thread writes only its own element of a vector sized beforehand, so the results need no
    // lock.
    errors[i] = ErrorOf(RecordTemplateCopy(handles[i], ctx_, RemixRow("p", "t", id, 5), true));
  });
  // One writer inserts and the other 15 are replays of the same template and user, so all 16 must
  // succeed even though only one changes the counters.
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  EXPECT_EQ(Count("SELECT count(*) FROM template_remixes"), 1);
  EXPECT_EQ(Column("remix_count", id), 1);
  EXPECT_EQ(Column("copy_count", id), 1);
}

TEST_F(EngagementTest, ConcurrentViewIncrementsAddUp) {
  const int64_t id = AddTemplate("t");
  constexpr int kClients = 32;
  constexpr int kEach = 1000;
  std::vector<Database> handles;
  for (int i = 0; i < kClients; ++i) handles.push_back(OwnHandle());
  // Shared by all the threads, hence atomic.
  std::atomic<int> failures{0};
  RunAtOnce(kClients, [&](int i) {
    for (int n = 0; n < kEach; ++n) {
      if (!IncrementTemplateViewCount(handles[i], ctx_, id).ok()) ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
  // 32 clients with 1000 increments each make 32000. Two clients that read the same old value and
  // wrote it back plus one would leave the total lower.
  EXPECT_EQ(Column("view_count", id), kClients * kEach);
}

TEST_F(EngagementTest, ConcurrentLikesAndUnlikes) {
  const int64_t id = AddTemplate("t");
  constexpr int kUsers = 32;
  std::vector<Database> handles;
  for (int i = 0; i < kUsers; ++i) handles.push_back(OwnHandle());
  std::vector<Error> errors(kUsers);
  RunAtOnce(kUsers, [&](int i) {
    // Each thread has its own user (100 to 131), so the threads share the template but never a
    // like row, and the result of each is independent of timing.
    const int64_t user = 100 + i;
    // A round is like, like, unlike, like, so it ends with the like in place and the next round
    // begins with a repeated like. Repeats are no errors, and a real error ends the thread's
    // rounds.
    for (int round = 0; round < 10 && errors[i].IsNil(); ++round) {
      for (const auto& step : std::vector<std::function<Error()>>{
               [&] { return ErrorOf(LikeTemplate(handles[i], ctx_, user, id)); },
               [&] { return ErrorOf(LikeTemplate(handles[i], ctx_, user, id)); },
               [&] { return ErrorOf(UnlikeTemplate(handles[i], ctx_, user, id)); },
               [&] { return ErrorOf(LikeTemplate(handles[i], ctx_, user, id)); }}) {
        Error e = step();
        if (!e.IsNil()) errors[i] = e;
      }
    }
  });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  EXPECT_EQ(Count("SELECT count(*) FROM template_likes WHERE template_id = " + std::to_string(id)),
            kUsers);
  // Equal to the total above, so each user has exactly one row.
  EXPECT_EQ(Count("SELECT count(DISTINCT user_id) FROM template_likes"), kUsers);
}

// Concurrent likes of one user and template: the unique index lets one insert in, the others
// report false without an error.
TEST_F(EngagementTest, ConcurrentLikesOfOneUser) {
  const int64_t id = AddTemplate("t");
  constexpr int kClients = 16;
  std::vector<Database> handles;
  for (int i = 0; i < kClients; ++i) handles.push_back(OwnHandle());
  // Filled with failures, so a client that never stored a result is noticed.
  std::vector<Result<bool>> results(kClients, Fail(Errorf("not run")));
  RunAtOnce(kClients, [&](int i) { results[i] = LikeTemplate(handles[i], ctx_, 7, id); });
  int created = 0;
  for (const Result<bool>& r : results) {
    ZELNOR_ASSERT_OK(r);
    // Counts the clients that were told they inserted the like. Callers raise the like counter on
    // that answer, so a second true would count one like twice.
    created += *r ? 1 : 0;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM template_likes"), 1);
}

// Lists each engagement function that takes a context; the two that set up tables take none. The
// arguments are ones the functions accept (a user above 0, a list with an id, usable copy ids),
// because an invalid one could end the call before any statement and hide a context that was not
// checked.
TEST_F(EngagementTest, DoneContextsSendNothing) {
  const TemplateRemixPO po = RemixRow("p", "t", 1, 1);
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"IncrementTemplateViewCount",
           [&](const Context& c) { return ErrorOf(IncrementTemplateViewCount(handle_, c, 1)); }},
          {"IncrementTemplateLikeCount",
           [&](const Context& c) { return ErrorOf(IncrementTemplateLikeCount(handle_, c, 1, 1)); }},
          {"IncrementTemplateRemixCounts",
           [&](const Context& c) {
             return ErrorOf(IncrementTemplateRemixCounts(handle_, c, 1, true));
           }},
          {"IncrementTemplateProcessViewCount",
           [&](const Context& c) {
             return ErrorOf(IncrementTemplateProcessViewCount(handle_, c, 1));
           }},
          {"RecalculateTemplateLikeCount",
           [&](const Context& c) { return ErrorOf(RecalculateTemplateLikeCount(handle_, c, 1)); }},
          {"LikeTemplate",
           [&](const Context& c) { return ErrorOf(LikeTemplate(handle_, c, 1, 1)); }},
          {"UnlikeTemplate",
           [&](const Context& c) { return ErrorOf(UnlikeTemplate(handle_, c, 1, 1)); }},
          {"HasUserLikedTemplate",
           [&](const Context& c) { return ErrorOf(HasUserLikedTemplate(handle_, c, 1, 1)); }},
          {"ListLikedTemplatesByUser",
           [&](const Context& c) {
             return ErrorOf(ListLikedTemplatesByUser(handle_, c, 1, 0, 0));
           }},
          {"CountLikedTemplatesByUser",
           [&](const Context& c) { return ErrorOf(CountLikedTemplatesByUser(handle_, c, 1)); }},
          {"ListUsersWhoLikedTemplate",
           [&](const Context& c) { return ErrorOf(ListUsersWhoLikedTemplate(handle_, c, 1, 2)); }},
          {"GetUserLikedTemplateIDs",
           [&](const Context& c) { return ErrorOf(GetUserLikedTemplateIDs(handle_, c, 1, {1})); }},
          {"CreateTemplateRemixRecord",
           [&](const Context& c) { return ErrorOf(CreateTemplateRemixRecord(handle_, c, po)); }},
          {"RecordTemplateCopy",
           [&](const Context& c) { return ErrorOf(RecordTemplateCopy(handle_, c, po, true)); }},
          {"GetTemplateRemixRecords",
           [&](const Context& c) { return ErrorOf(GetTemplateRemixRecords(handle_, c, 1)); }},
          {"CountTemplateRemixes",
           [&](const Context& c) { return ErrorOf(CountTemplateRemixes(handle_, c, 1)); }},
      });
}

}  // namespace
}  // namespace zelnor::database
