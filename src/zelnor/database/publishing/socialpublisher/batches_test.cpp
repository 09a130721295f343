/*
 * Tests the batch store against a real database, checking both what is stored and which statements
 * are sent. Most tests write rows through AddBatch, which uses the store's own creation call, then
 * read them back through the store or count them with raw SQL. The draft-limit tests open extra
 * database handles and stop one writer at a chosen statement, so that two creations overlap in a
 * known way. The later tests work through tables of cases, with the statement recorder showing
 * when a call should not have reached the database. The recorder and the clock belong to the
 * fixture and are shared within a test, so a count of statements holds only from the last Clear().
 */
#include "zelnor/database/publishing/socialpublisher/batches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/socialpublisher/accounts.h"
#include "zelnor/database/publishing/socialpublisher/socialpublisher_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// Fixture shared by the tests below. AddBatch gives a batch the profile id "profile-<user>-",
// which is also the id of the user's profile for the empty environment. The poll test depends on
// that form, and the lookup test queries by it.
class SocialBatchesTest : public testsupport::SocialPublisherStoreTest {
 protected:
  // A batch of the user with one target per account given; adjust the batch first.
  SocialPublisherPublishBatchPO AddBatch(
      int64_t user, const std::string& id, std::vector<std::string> accounts = {},
      const std::function<void(SocialPublisherPublishBatchPO&)>& adjust = {},
      const std::function<void(SocialPublisherPublishTargetPO&)>& adjustTarget = {}) {
    // The tick comes before the row is built, so batches added one after another get different
    // times. The listing and poll tests expect an order that rests on this.
    Tick();
    SocialPublisherPublishBatchPO b =
        testsupport::SocialBatchRow(user, "profile-" + std::to_string(user) + "-", id);
    // The batch is adjusted before its targets are built from it, so a changed user, profile or id
    // reaches the targets as well.
    if (adjust) adjust(b);
    std::vector<SocialPublisherPublishTargetPO> targets;
    for (const std::string& a : accounts) {
      // The target id joins the batch id and the account: batch "b1" with account "a1" gives
      // "b1-a1". Later expectations spell these ids out.
      targets.push_back(testsupport::SocialTargetRow(b, a, id + "-" + a));
      if (adjustTarget) adjustTarget(targets.back());
    }
    // A fatal assertion needs a function that returns void, and this one returns the batch. A
    // failed creation is therefore reported and the test goes on.
    Status st = CreateSocialPublisherBatchWithTargets(db_handle_, ctx_, &b, &targets);
    ZELNOR_EXPECT_OK(st);
    // The returned record holds the defaults and times that creation wrote back. The target
    // records are dropped here, so a test that needs them has to read them from the database.
    return b;
  }

  // Keeps the order of the rows, so comparing the result with a list of ids checks the sort order
  // as well as the content.
  std::vector<std::string> TargetIDs(const std::vector<SocialPublisherPublishTargetPO>& rows) {
    std::vector<std::string> out;
    for (const auto& t : rows) out.push_back(t.TargetID);
    return out;
  }
  std::vector<std::string> BatchIDs(const std::vector<SocialPublisherPublishBatchPO>& rows) {
    std::vector<std::string> out;
    for (const auto& b : rows) out.push_back(b.BatchID);
    return out;
  }
  // Static, so that &PostDraft can be passed directly as AddBatch's adjust argument.
  static void PostDraft(SocialPublisherPublishBatchPO& b) { b.Status = "post_draft"; }
};

// Checks the record after creation, then reads the same batch back, so that the written-back
// values and the stored ones are both covered.
TEST_F(SocialBatchesTest, CreationWritesDefaultsBack) {
  SocialPublisherPublishBatchPO b = AddBatch(1, "b1", {"a1", "a2"});
  EXPECT_EQ(b.Status, "draft");
  EXPECT_EQ(b.PublishMode, "draft");
  EXPECT_EQ(b.Provider, "zernio");
  EXPECT_EQ(b.CreatedAt, clock_.StoredNow());
  Result<SocialPublisherBatchWithTargets> got =
      GetSocialPublisherBatchWithTargets(db_handle_, ctx_, 1, "b1");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(TargetIDs(got->Targets), (std::vector<std::string>{"b1-a1", "b1-a2"}));
  EXPECT_EQ(got->Batch.PostPayload, b.PostPayload);
  EXPECT_EQ(got->Targets[0].Status, "draft");
  EXPECT_EQ(got->Targets[0].PublishEnabled, std::optional<bool>(true));

  // A batch may have no targets. Listing them then succeeds with an empty vector and is not a
  // not-found error.
  AddBatch(1, "alone");
  Result<std::vector<SocialPublisherPublishTargetPO>> none =
      ListSocialPublisherTargets(db_handle_, ctx_, 1, "alone");
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // Jobs are inserted through the ORM session, because the store only reads them. The row leaves
  // its limit of attempts and its status to the defaults, which must come back as 5 and "pending".
  SocialPublisherPublishJobPO job = testsupport::SocialJobRow(b, "job1");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &job));
  EXPECT_EQ(job.MaxAttempts, 5);
  EXPECT_EQ(job.Status, "pending");
  // The twin differs from the first job only in the job id passed in, so the unique violation
  // comes from a value that both rows take from the batch. One batch cannot get two jobs this way.
  SocialPublisherPublishJobPO twin = testsupport::SocialJobRow(b, "job2");
  EXPECT_TRUE(orm::IsUniqueViolation(ErrorOf(db_.Create(ctx_, &twin))));
}

// Follows the limit through refusal, counting and release: three live drafts block a fourth, and
// soft-deleting one of them makes room again.
TEST_F(SocialBatchesTest, TheDraftLimit) {
  for (const char* id : {"d1", "d2", "d3"}) AddBatch(2, id, {}, &PostDraft);
  SocialPublisherPublishBatchPO fourth = testsupport::SocialBatchRow(2, "p", "d4");
  fourth.Status = "post_draft";
  std::vector<SocialPublisherPublishTargetPO> targets = {
      testsupport::SocialTargetRow(fourth, "a", "d4-a")};
  statements_.Clear();
  Status st = CreateSocialPublisherBatchWithTargets(db_handle_, ctx_, &fourth, &targets);
  ASSERT_FALSE(st.ok());
  // This is the error of the store's early count. The trigger's refusal is a different error, with
  // an SQLSTATE, and is tested separately below.
  EXPECT_TRUE(st.error().Is(ErrSocialPublisherPostDraftLimitExceeded));
  EXPECT_EQ(st.error().Text(), "social publisher post draft limit exceeded");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM social_publisher_publish_batches WHERE batch_id = 'd4'"),
            0);
  // The three drafts were added without targets, so a count over the whole table must be 0. One
  // row would mean that the refused creation had left its target behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM social_publisher_publish_targets"), 0);

  Result<int64_t> n = CountActiveSocialPublisherPostDrafts(db_handle_, ctx_, 2, "");
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 3);
  // Leaving out "d1" lowers the count from 3 to 2. An update of an existing draft can use this to
  // avoid counting itself.
  n = CountActiveSocialPublisherPostDrafts(db_handle_, ctx_, 2, "d1");
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 2);

  AddBatch(2, "plain");  // a draft does not count
  // Only deleted_at changes and the status stays "post_draft", so this shows that the count looks
  // at live rows. "d2" and "d3" remain, and "d4" becomes the third. Had "plain" been counted,
  // there would still be three and the creation would be refused.
  Exec("UPDATE social_publisher_publish_batches SET deleted_at = now() WHERE batch_id = 'd1'");
  Status afterDelete = CreateSocialPublisherBatchWithTargets(db_handle_, ctx_, &fourth, &targets);
  ZELNOR_EXPECT_OK(afterDelete);
}

// The store's count takes no lock: a creation that passed it, paused before its insert, meets the
// third draft another creation committed meanwhile at the trigger, and rolls back whole.
TEST_F(SocialBatchesTest, TheTriggerCatchesACreationThatPassedTheCount) {
  // Two drafts exist, so the slow creation's early count finds 2, which is below the limit, and
  // goes on to its insert.
  AddBatch(3, "d1", {}, &PostDraft);
  AddBatch(3, "d2", {}, &PostDraft);
  // The pause is attached only to the separate handle opened below. The fixture's own handle is
  // not held up, so AddBatch can commit "fast" while the slow writer waits.
  testsupport::StatementPause beforeInsert(
      [](std::string_view sql) { return sql.starts_with("INSERT"); });
  orm::Options options;
  options.observer = beforeInsert.Observer();
  Database other = OtherHandle(options);
  SocialPublisherPublishBatchPO slow = testsupport::SocialBatchRow(3, "p", "slow");
  slow.Status = "post_draft";
  std::vector<SocialPublisherPublishTargetPO> slowTargets = {
      testsupport::SocialTargetRow(slow, "a", "slow-a")};
  // Written by the writer thread and read only after join(), so it needs no lock.
  Status slowResult;
  std::thread writer([&] {
    slowResult = CreateSocialPublisherBatchWithTargets(other, ctx_, &slow, &slowTargets);
  });
  // The order of these steps is the point of the test. The slow creation must have passed its
  // count before "fast" is added, and "fast" must be committed before the release. Otherwise the
  // early count would refuse the slow one and the trigger would not be tested.
  ASSERT_TRUE(beforeInsert.WaitReached());
  AddBatch(3, "fast", {}, &PostDraft);
  beforeInsert.Release();
  writer.join();
  ASSERT_FALSE(slowResult.ok());
  // P0001 is the SQLSTATE of an exception raised in PL/pgSQL, so it shows that the refusal came
  // from the trigger and not from the store's own count. The message also names the user, which
  // the store's error does not.
  EXPECT_EQ(orm::SqlState(slowResult.error()), "P0001");
  EXPECT_NE(slowResult.error().Text().find("social publisher post draft limit exceeded: user_id 3"),
            std::string::npos);
  // The trigger's exception aborts the transaction, so neither the batch nor its target is stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM social_publisher_publish_batches WHERE batch_id = 'slow'"),
            0);
}

// Two creations of one user's third draft that overlap up to the first one's commit: the second
// waits for the first at the trigger, then counts its draft, so only one of them is stored.
TEST_F(SocialBatchesTest, OverlappingCreationsKeepTheDraftLimit) {
  AddBatch(3, "d1", {}, &PostDraft);
  AddBatch(3, "d2", {}, &PostDraft);
  // Pausing at COMMIT leaves the slow creation with its insert done and its transaction open. It
  // therefore still holds the advisory lock that the trigger took, since such a lock is released
  // only when the transaction ends.
  testsupport::StatementPause beforeCommit([](std::string_view sql) { return sql == "COMMIT"; });
  orm::Options options;
  options.observer = beforeCommit.Observer();
  Database paused = OtherHandle(options);
  Database other = OtherHandle(orm::Options{});
  // A third handle, used only to look for lock waiters, because the other two are each busy with
  // an open creation.
  Database watcher = OtherHandle(orm::Options{});
  SocialPublisherPublishBatchPO slow = testsupport::SocialBatchRow(3, "p", "slow");
  slow.Status = "post_draft";
  Status slowResult;
  std::thread slowWriter(
      [&] { slowResult = CreateSocialPublisherBatchWithTargets(paused, ctx_, &slow, nullptr); });
  ASSERT_TRUE(beforeCommit.WaitReached());
  SocialPublisherPublishBatchPO fast = testsupport::SocialBatchRow(3, "p", "fast");
  fast.Status = "post_draft";
  Status fastResult;
  // Atomic because the main thread reads it while the writer may be setting it. The two results
  // are plain values, since they are read only after the joins.
  std::atomic<bool> fastDone{false};
  std::thread fastWriter([&] {
    fastResult = CreateSocialPublisherBatchWithTargets(other, ctx_, &fast, nullptr);
    fastDone = true;
  });
  // Proves the overlap: the fast creation must be waiting on a lock before the slow one may
  // commit. If it finished without waiting, it could not have seen the slow one's uncommitted
  // draft.
  EXPECT_TRUE(zelnor::testsupport::WaitForLockWaiters(watcher.DB, ctx_, 1,
                                                      [&] { return fastDone.load(); }));
  beforeCommit.Release();
  slowWriter.join();
  fastWriter.join();
  // The test asks only that exactly one creation succeeded. With the two drafts from the start
  // that makes 3, the limit; if both were stored the count would be 4.
  const int stored = (slowResult.ok() ? 1 : 0) + (fastResult.ok() ? 1 : 0);
  EXPECT_EQ(stored, 1) << "slow=" << (slowResult.ok() ? "ok" : slowResult.error().Text())
                       << " fast=" << (fastResult.ok() ? "ok" : fastResult.error().Text());
  EXPECT_LE(Count("SELECT COUNT(*) FROM social_publisher_publish_batches WHERE user_id = 3 AND "
                  "status = 'post_draft' AND deleted_at IS NULL"),
            3);
}

// The batch and its targets share one transaction, so an error on the second insert must take the
// first one back.
TEST_F(SocialBatchesTest, AFailedTargetInsertLeavesNoBatch) {
  SocialPublisherPublishBatchPO b = testsupport::SocialBatchRow(4, "p", "b4");
  std::vector<SocialPublisherPublishTargetPO> targets = {
      testsupport::SocialTargetRow(b, "a", "t1"), testsupport::SocialTargetRow(b, "c", "t2")};
  const Error injected = Errorf("injected");
  statements_.Clear();
  // Counting starts at BEGIN, so the third statement is the target insert. This holds because the
  // batch is a plain draft; a "post_draft" would add the limit count and shift the numbers.
  statements_.FailAt(3, injected);  // BEGIN, the batch, the targets
  Status st = CreateSocialPublisherBatchWithTargets(db_handle_, ctx_, &b, &targets);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(injected));
  const std::vector<std::string> sql = statements_.Sql();
  // Stops the test before sql[2] is read if fewer statements were recorded.
  ASSERT_GE(sql.size(), 3u);
  EXPECT_EQ(sql[2].find("INSERT INTO \"social_publisher_publish_targets\""), 0u) << sql[2];
  EXPECT_EQ(Count("SELECT COUNT(*) FROM social_publisher_publish_batches"), 0);
  // One statement for all targets.
  statements_.Clear();
  ZELNOR_ASSERT_OK(CreateSocialPublisherBatchWithTargets(db_handle_, ctx_, &b, &targets));
  // The batch has two targets, so inserting them one by one would send 5 statements instead of 4.
  EXPECT_EQ(statements_.Sent(), 4u);  // BEGIN, batch, targets, COMMIT
}

// Each round replaces what the round before it left, so the cases run as a chain: two targets,
// then one, then none.
TEST_F(SocialBatchesTest, ReplacingTargets) {
  AddBatch(5, "b5", {"a", "b"});
  // Another user's target on the same batch id stays live: the replacement retires only the
  // caller's targets of the caller's batch.
  SocialPublisherPublishBatchPO foreign = testsupport::SocialBatchRow(6, "p", "b5");
  // Inserted directly, without a batch of its own, because only the target row matters. It has
  // batch id "b5" but user 6, so a retirement that filtered by batch alone would catch it.
  SocialPublisherPublishTargetPO stray = testsupport::SocialTargetRow(foreign, "z", "stray");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &stray));
  struct Case {
    const char* name;
    std::vector<std::string> accounts;
  };
  int round = 0;
  // The first case uses accounts that already have targets, so the new rows must be accepted
  // beside the retired rows of the same accounts. The last one passes an empty vector, which
  // retires the old targets and inserts nothing.
  for (const Case& c :
       std::vector<Case>{{"same accounts again", {"a", "b"}}, {"other", {"c"}}, {"none", {}}}) {
    SCOPED_TRACE(c.name);
    ++round;
    Tick();
    SocialPublisherPublishBatchPO b = testsupport::SocialBatchRow(5, "profile-5-", "b5");
    std::vector<SocialPublisherPublishTargetPO> fresh;
    for (const std::string& a : c.accounts) {
      // The round number keeps target ids new, for example "r1-a" and "r2-c". The retired rows
      // stay in the table and still hold the earlier ids.
      fresh.push_back(testsupport::SocialTargetRow(b, a, "r" + std::to_string(round) + "-" + a));
    }
    // The replacement runs on the caller's transaction, so the test opens one and passes its
    // session through WithTx.
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      return ReplaceSocialPublisherTargets(db_handle_.WithTx(tx), ctx_, 5, "b5", &fresh);
    });
    ZELNOR_ASSERT_OK(st);
    Result<std::vector<SocialPublisherPublishTargetPO>> live =
        ListSocialPublisherTargets(db_handle_, ctx_, 5, "b5");
    ZELNOR_ASSERT_OK(live);
    std::vector<std::string> want;
    for (const auto& t : fresh) want.push_back(t.TargetID);
    EXPECT_EQ(TargetIDs(*live), want);
    // The extra 1 is the stray target of user 6. The live counts over the three rounds are
    // therefore 3, 2 and 1.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM social_publisher_publish_targets WHERE batch_id = 'b5' "
                    "AND deleted_at IS NULL"),
              static_cast<int64_t>(want.size()) + 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM social_publisher_publish_targets WHERE target_id = "
                    "'stray' AND deleted_at IS NULL"),
              1);
    // Retirement sets the status and deleted_at together, so no soft-deleted row may keep another
    // status.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM social_publisher_publish_targets WHERE deleted_at IS NOT "
                    "NULL AND status <> 'deleted'"),
              0);
  }
  // A failure inside the caller's transaction rolls the retirement back with it.
  const Error injected = Errorf("injected");
  std::vector<SocialPublisherPublishTargetPO> one = {
      testsupport::SocialTargetRow(testsupport::SocialBatchRow(5, "p", "keep"), "x", "rx")};
  AddBatch(5, "keep", {"k"});
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // Cleared inside the transaction body, when BEGIN has already been sent, so the count for
    // FailAt starts with the replacement's own statements.
    statements_.Clear();
    statements_.FailAt(2, injected);
    return ReplaceSocialPublisherTargets(db_handle_.WithTx(tx), ctx_, 5, "keep", &one);
  });
  EXPECT_TRUE(ErrorOf(st).Is(injected));
  // The one live target is the original "keep-k". The new target "rx" must not be there, and the
  // old one must not stay retired.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM social_publisher_publish_targets WHERE batch_id = 'keep' "
                  "AND deleted_at IS NULL"),
            1);
}

// Each case breaks one ownership rule while the rest of the input fits, so a refusal can be traced
// to that rule. After each case the targets of both users are counted again.
TEST_F(SocialBatchesTest, ReplacingAnotherUsersTargetsIsRefused) {
  AddBatch(6, "b6", {"x", "y"});
  AddBatch(5, "b5", {"a"});
  // Counts live targets of the batch id under whichever user, so a target wrongly added for the
  // caller would show up too.
  auto liveOf = [&](const std::string& batch) {
    return Count("SELECT COUNT(*) FROM social_publisher_publish_targets WHERE batch_id = '" +
                 batch + "' AND deleted_at IS NULL");
  };
  struct Case {
    const char* name;
    int64_t caller;
    std::string batch;
    SocialPublisherPublishTargetPO target;
    // True where the error must be the not-found one. For the other cases the test asks only that
    // the call fails.
    bool notFound;
  };
  // In the first case the new target agrees with the caller and the batch id, so only the lookup
  // of the caller's own batch can refuse it. In the other two the caller owns "b5", and it is the
  // target that names another user or another batch.
  const std::vector<Case> cases = {
      {"another user's batch", 5, "b6",
       testsupport::SocialTargetRow(testsupport::SocialBatchRow(5, "p", "b6"), "m", "mine-on-b6"),
       true},
      {"a target of another user", 5, "b5",
       testsupport::SocialTargetRow(testsupport::SocialBatchRow(6, "p", "b5"), "m", "theirs-on-b5"),
       false},
      {"a target of another batch", 5, "b5",
       testsupport::SocialTargetRow(testsupport::SocialBatchRow(5, "p", "b6"), "m", "mine-on-b6"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, because the call takes a pointer to records it may change and
    // the cases are const.
    std::vector<SocialPublisherPublishTargetPO> fresh = {c.target};
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      return ReplaceSocialPublisherTargets(db_handle_.WithTx(tx), ctx_, c.caller, c.batch, &fresh);
    });
    ASSERT_FALSE(st.ok());
    if (c.notFound) EXPECT_TRUE(ErrorOf(st).Is(orm::ErrRecordNotFound)) << ErrorOf(st).Text();
    EXPECT_EQ(liveOf("b6"), 2);
    EXPECT_EQ(liveOf("b5"), 1);
    // No row may have been retired in the whole table, for either user. Together with the live
    // counts this shows that the refusal changed nothing.
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM social_publisher_publish_targets WHERE deleted_at IS NOT NULL"),
        0);
  }
}

// Covers the paging limits: a page or size of 0 or less falls back to page 1 and 20 rows, and a
// size above 100 is cut to 100.
TEST_F(SocialBatchesTest, ListingClampsAndFilters) {
  // The ids run from "n100" to "n144". The last one added has the latest time, so it comes first
  // in the listing.
  for (int i = 0; i < 45; ++i) AddBatch(7, "n" + std::to_string(100 + i));
  struct Case {
    const char* name;
    int page;
    int size;
    size_t rows;
    std::string first;
  };
  // Page 3 of 20 skips 40 rows, which leaves 5 of the 45 and starts at n(144 - 40) = "n104". A
  // page past the end is no error: it has no rows but still reports the full total.
  for (const Case& c : std::vector<Case>{{"defaults", 0, 0, 20, "n144"},
                                         {"negative", -1, -5, 20, "n144"},
                                         {"capped", 1, 500, 45, "n144"},
                                         {"page 3", 3, 20, 5, "n104"},
                                         {"past the end", 9, 20, 0, ""}}) {
    SCOPED_TRACE(c.name);
    SocialPublisherBatchListFilter f;
    f.Page = c.page;
    f.PageSize = c.size;
    Result<SocialPublisherBatchPage> page = ListSocialPublisherBatches(db_handle_, ctx_, 7, f);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(page->Total, 45);
    ASSERT_EQ(page->Batches.size(), c.rows);
    // front() on an empty vector is undefined, so the case without rows must skip this check.
    if (c.rows > 0) {
      EXPECT_EQ(page->Batches.front().BatchID, c.first);
    }
  }
  // With 45 rows the "capped" case cannot show the cap, since they all fit in one page. Here 150
  // rows meet a page size of 500, and 100 must come back while the total stays 150. The separate
  // user keeps the two sets apart.
  for (int i = 0; i < 150; ++i) AddBatch(17, "m" + std::to_string(i));
  SocialPublisherBatchListFilter big;
  big.PageSize = 500;
  Result<SocialPublisherBatchPage> capped = ListSocialPublisherBatches(db_handle_, ctx_, 17, big);
  ZELNOR_ASSERT_OK(capped);
  EXPECT_EQ(capped->Batches.size(), 100u);
  EXPECT_EQ(capped->Total, 150);
}

// Each of the rows from "project" to "scheduled" differs from "free" in one property, so if the
// filter dropped one of its conditions, the row for that condition would turn up in the result.
TEST_F(SocialBatchesTest, TheProjectlessDraftFilter) {
  AddBatch(8, "free");
  AddBatch(8, "free-post", {}, &PostDraft);
  AddBatch(8, "project", {}, [](auto& b) { b.ProjectID = "proj"; });
  AddBatch(8, "submitted", {}, [&](auto& b) { b.SubmittedAt = clock_.Now(); });
  AddBatch(8, "connector", {}, [](auto& b) { b.Provider = "connector"; });
  AddBatch(8, "scheduled", {}, [](auto& b) { b.PublishMode = "scheduled"; });
  // This row has both a project and a thread, so it must also appear under the project filter.
  AddBatch(8, "thread", {}, [](auto& b) {
    b.ThreadID = "th";
    b.ProjectID = "proj";
  });
  struct Case {
    const char* name;
    SocialPublisherBatchListFilter filter;
    std::set<std::string> want;
  };
  SocialPublisherBatchListFilter projectless;
  projectless.ProjectlessDraftStatuses = {"draft", "post_draft"};
  SocialPublisherBatchListFilter onlyPost;
  onlyPost.ProjectlessDraftStatuses = {"post_draft"};
  SocialPublisherBatchListFilter byProject;
  // The blanks around the id must be trimmed, or the filter would match nothing.
  byProject.ProjectID = " proj ";
  SocialPublisherBatchListFilter byThread;
  byThread.ThreadID = "th";
  SocialPublisherBatchListFilter byStatus;
  byStatus.Status = "post_draft";
  for (const Case& c : std::vector<Case>{{"projectless", projectless, {"free", "free-post"}},
                                         {"projectless post drafts", onlyPost, {"free-post"}},
                                         {"project", byProject, {"project", "thread"}},
                                         {"thread", byThread, {"thread"}},
                                         {"status", byStatus, {"free-post"}}}) {
    SCOPED_TRACE(c.name);
    Result<SocialPublisherBatchPage> page =
        ListSocialPublisherBatches(db_handle_, ctx_, 8, c.filter);
    ZELNOR_ASSERT_OK(page);
    const std::vector<std::string> ids = BatchIDs(page->Batches);
    // Compared as sets, because the order is covered by the listing test. The total must count
    // only the rows that passed the filter, not the user's seven batches.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.want);
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(SocialBatchesTest, TheAdCardLookup) {
  const Time t0 = clock_.Now();
  // Builds an adjust function for a connector batch of project "proj". The inner lambda copies
  // card and submitted, because it outlives the call that made it. The card id goes into the
  // source snapshot, which is where the lookup finds it.
  auto fromCard = [&](const std::string& card, std::optional<Time> submitted) {
    return [card, submitted](SocialPublisherPublishBatchPO& b) {
      b.Provider = "connector";
      b.ProjectID = "proj";
      b.SubmittedAt = submitted;
      b.SourceSnapshot.fields["ads_card_origin"] = json::Value::String(card);
    };
  };
  // The rows are set against the lookup's likely wrong answers. "late" is added first but
  // submitted 5 seconds after the others; "tie-b" is added before "tie-a", so insertion order
  // would pick the wrong one; "other-card" is the earliest of all and would win if the card were
  // ignored.
  AddBatch(9, "late", {}, fromCard("card", t0.Add(std::chrono::seconds(5))));
  AddBatch(9, "tie-b", {}, fromCard("card", t0));
  AddBatch(9, "tie-a", {}, fromCard("card", t0));
  AddBatch(9, "unsubmitted", {}, fromCard("card", std::nullopt));
  AddBatch(9, "other-card", {}, fromCard("other", t0.Add(-std::chrono::seconds(5))));
  struct Case {
    const char* name;
    int64_t user;
    std::string project;
    std::string card;
    std::optional<std::string> want;
  };
  for (const Case& c :
       std::vector<Case>{{"earliest, lower id on a tie", 9, "proj", "card", "tie-a"},
                         {"other card", 9, "proj", "other", "other-card"},
                         {"no user", 0, "proj", "card", std::nullopt},
                         {"blank card", 9, "proj", "   ", std::nullopt},
                         {"blank project", 9, "", "card", std::nullopt},
                         {"none", 9, "proj", "missing", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Result<std::optional<SocialPublisherPublishBatchPO>> got =
        FindSubmittedSocialPublisherBatchByAdCard(db_handle_, ctx_, c.user, c.project, c.card);
    ZELNOR_ASSERT_OK(got);
    // No match is a successful result holding an empty optional, so the outer result and the inner
    // value are checked separately.
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*got)->BatchID, *c.want);
    }
    // The blank or zero inputs must be answered without the database. The "missing" card is a
    // valid id, so its lookup may send a statement.
    if (c.user <= 0 || c.card == "   " || c.project.empty()) {
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

// Sets up batches that qualify beside batches that each fail one condition of the poll, then
// varies the environment and the limit.
TEST_F(SocialBatchesTest, ThePublishingPoll) {
  // Profiles: user 10 has one for the empty environment, user 11 one for "pre" and one for "".
  for (auto [user, env] :
       std::vector<std::pair<int64_t, std::string>>{{10, ""}, {11, "pre"}, {11, ""}}) {
    SocialPublisherZernioProfilePO p = testsupport::SocialProfileRow(user, env);
    ZELNOR_ASSERT_OK(CreateSocialPublisherProfile(db_handle_, ctx_, &p));
  }
  auto publishing = [](const std::string& profile) {
    return [profile](SocialPublisherPublishBatchPO& b) {
      b.Status = "publishing";
      b.ProfileID = profile;
    };
  };
  auto posted = [](SocialPublisherPublishTargetPO& t) {
    t.Status = "publishing";
    t.ProviderPostID = "post-" + t.TargetID;
  };
  AddBatch(10, "many", {"a", "b", "c"}, publishing("profile-10-"), posted);
  // Three batches that must never be returned: "unposted" has a publishing target without a
  // provider post id, "disabled" has its target switched off, and "draft" has a fitting target
  // while the batch itself is not publishing.
  AddBatch(10, "unposted", {"a"}, publishing("profile-10-"),
           [](SocialPublisherPublishTargetPO& t) { t.Status = "publishing"; });
  AddBatch(10, "disabled", {"a"}, publishing("profile-10-"),
           [&](SocialPublisherPublishTargetPO& t) {
             posted(t);
             t.PublishEnabled = false;
           });
  AddBatch(
      10, "draft", {"a"}, [](auto& b) { b.ProfileID = "profile-10-"; }, posted);
  AddBatch(11, "pre", {"a"}, publishing("profile-11-pre"), posted);
  AddBatch(11, "shared", {"a"}, publishing("profile-11-"), posted);
  // Its profile does not exist, so no environment can claim it. It appears only when the poll is
  // not limited to an environment.
  AddBatch(12, "orphan", {"a"}, publishing("missing-profile"), posted);
  // "many" was synchronised; the others never were, so they come first.
  Exec(
      "UPDATE social_publisher_publish_targets SET last_synced_at = now() WHERE batch_id = 'many'");
  // A retired draft target of "many" is not polled.
  Exec(
      "UPDATE social_publisher_publish_targets SET status = 'deleted', deleted_at = now() WHERE "
      "target_id = 'many-c'");

  struct Case {
    const char* env;
    int limit;
    std::vector<std::string> want;
  };
  // For "pre", user 11's own "pre" profile counts and "shared" drops out, while user 10 has no
  // such profile and falls back to the empty environment, giving "many". For "prod" neither user
  // has a profile, so both fall back, giving "shared" and "many". The limits 0 and -3 stand for
  // 100; a limit of 2 keeps the first two in order.
  for (const Case& c : std::vector<Case>{{"", 0, {"pre", "shared", "orphan", "many"}},
                                         {"pre", 10, {"pre", "many"}},
                                         {"prod", -3, {"shared", "many"}},
                                         {"", 2, {"pre", "shared"}}}) {
    SCOPED_TRACE(c.env);
    Result<std::vector<SocialPublisherBatchWithTargets>> rows =
        ListSocialPublisherPublishingBatchesForPostPollByEnvironment(db_handle_, ctx_, c.env,
                                                                     c.limit);
    ZELNOR_ASSERT_OK(rows);
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.Batch.BatchID);
    // Compared as a list, so it checks the order and also that "many" appears once, although two
    // of its targets qualify.
    EXPECT_EQ(ids, c.want);
    for (const auto& r : *rows) {
      if (r.Batch.BatchID == "many") {
        EXPECT_EQ(TargetIDs(r.Targets), (std::vector<std::string>{"many-a", "many-b"}));
      }
    }
  }
}

TEST_F(SocialBatchesTest, TargetLookupsJobsAndAttempts) {
  SocialPublisherPublishBatchPO b =
      AddBatch(13, "b13", {"a", "b"}, {}, [](SocialPublisherPublishTargetPO& t) {
        // Only account "a" gets a post id, so "b13-b" serves as the target without one.
        if (t.SocialAccountID == "a") t.ProviderPostID = "pp";
      });
  struct Case {
    const char* name;
    std::function<Result<std::vector<SocialPublisherPublishTargetPO>>()> call;
    std::vector<std::string> want;
  };
  // An empty post id has two meanings here. Within a profile it selects the targets without a post
  // id, giving "b13-b"; across profiles it selects nothing. The calls are stored as functions so
  // that each runs under its own trace label.
  for (const Case& c : std::vector<Case>{
           {"by post id",
            [&] {
              return ListSocialPublisherTargetsByProviderPostID(db_handle_, ctx_, " profile-13- ",
                                                                " pp ");
            },
            {"b13-a"}},
           {"empty post id in a profile",
            [&] {
              return ListSocialPublisherTargetsByProviderPostID(db_handle_, ctx_, "profile-13-",
                                                                "");
            },
            {"b13-b"}},
           {"any profile",
            [&] {
              return ListSocialPublisherTargetsByProviderPostIDAnyProfile(db_handle_, ctx_, "pp");
            },
            {"b13-a"}},
           {"any profile, blank",
            [&] {
              return ListSocialPublisherTargetsByProviderPostIDAnyProfile(db_handle_, ctx_, "  ");
            },
            {}},
           {"profile and batch",
            [&] {
              return ListSocialPublisherTargetsByProfileBatchID(db_handle_, ctx_, "profile-13-",
                                                                " b13 ");
            },
            {"b13-a", "b13-b"}},
           {"another user's batch",
            [&] { return ListSocialPublisherTargets(db_handle_, ctx_, 99, "b13"); },
            {}},
       }) {
    SCOPED_TRACE(c.name);
    Result<std::vector<SocialPublisherPublishTargetPO>> rows = c.call();
    ZELNOR_ASSERT_OK(rows);
    EXPECT_EQ(TargetIDs(*rows), c.want);
  }
  EXPECT_TRUE(
      GetSocialPublisherBatch(db_handle_, ctx_, 99, "b13").error().Is(orm::ErrRecordNotFound));
  // Soft-deletes the batch to separate the two reads: the normal one must stop finding it, while
  // GetAnySocialPublisherBatch still does. The job lookups further down also run with the batch in
  // this state.
  Exec("UPDATE social_publisher_publish_batches SET deleted_at = now() WHERE batch_id = 'b13'");
  EXPECT_TRUE(
      GetSocialPublisherBatch(db_handle_, ctx_, 13, "b13").error().Is(orm::ErrRecordNotFound));
  ZELNOR_EXPECT_OK(GetAnySocialPublisherBatch(db_handle_, ctx_, 13, "b13"));

  SocialPublisherPublishJobPO job = testsupport::SocialJobRow(b, "job13");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &job));
  const Time t0 = clock_.Now();
  // Pairs of attempt number and start offset in seconds, inserted out of order. Attempt 2 starts
  // first of all but must come last, because the number is sorted before the start time; the two
  // rows numbered 1 are then ordered by their offsets, 1 before 5.
  for (auto [no, offset] : std::vector<std::pair<int, int>>{{2, 0}, {1, 5}, {1, 1}}) {
    SocialPublisherPublishAttemptPO a =
        testsupport::SocialAttemptRow(job, no, t0.Add(std::chrono::seconds(offset)));
    // Two attempts have the number 1, so the offset is added to keep their ids apart: "job13-1"
    // becomes "job13-1-5" and "job13-1-1".
    a.AttemptID += "-" + std::to_string(offset);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
    EXPECT_EQ(a.Status, "processing");
  }
  Result<std::vector<SocialPublisherPublishAttemptPO>> attempts =
      ListSocialPublisherPublishAttempts(db_handle_, ctx_, " job13 ");
  ZELNOR_ASSERT_OK(attempts);
  std::vector<std::string> ids;
  for (const auto& a : *attempts) ids.push_back(a.AttemptID);
  EXPECT_EQ(ids, (std::vector<std::string>{"job13-1-1", "job13-1-5", "job13-2-0"}));
  Result<SocialPublisherPublishJobPO> byBatch =
      GetSocialPublisherPublishJobByBatch(db_handle_, ctx_, 13, " b13 ");
  ZELNOR_ASSERT_OK(byBatch);
  EXPECT_EQ(byBatch->JobID, "job13");
  // The batch id is right but the user is not, so the job must stay hidden.
  EXPECT_TRUE(GetSocialPublisherPublishJobByBatch(db_handle_, ctx_, 14, "b13")
                  .error()
                  .Is(orm::ErrRecordNotFound));
  Result<SocialPublisherPublishJobPO> byTask =
      GetSocialPublisherPublishJobByTaskID(db_handle_, ctx_, "task-b13 ");
  ZELNOR_ASSERT_OK(byTask);
  EXPECT_EQ(byTask->JobID, "job13");
}

// Splits the calls by their answer to a blank id: reads of one row and writes report not-found,
// lists succeed with no rows. In both groups nothing is sent.
TEST_F(SocialBatchesTest, BlankIDsSendNoStatement) {
  SocialPublisherPublishBatchPO blank = testsupport::SocialBatchRow(1, "p", " ");
  SocialPublisherPublishBatchPO ok = testsupport::SocialBatchRow(1, "p", "ok");
  // The batch "ok" is valid and only the target id is blank, so this shows that the targets are
  // checked before the transaction begins.
  std::vector<SocialPublisherPublishTargetPO> blankTarget = {
      testsupport::SocialTargetRow(ok, "a", "")};
  const std::vector<std::pair<const char*, std::function<Error()>>> refused = {
      {"create",
       [&] {
         return ErrorOf(CreateSocialPublisherBatchWithTargets(db_handle_, ctx_, &blank, nullptr));
       }},
      {"create blank target",
       [&] {
         return ErrorOf(CreateSocialPublisherBatchWithTargets(db_handle_, ctx_, &ok, &blankTarget));
       }},
      {"replace",
       [&] { return ErrorOf(ReplaceSocialPublisherTargets(db_handle_, ctx_, 1, "", nullptr)); }},
      {"batch", [&] { return ErrorOf(GetSocialPublisherBatch(db_handle_, ctx_, 1, " ")); }},
      {"any batch", [&] { return ErrorOf(GetAnySocialPublisherBatch(db_handle_, ctx_, 1, "")); }},
      {"with targets",
       [&] { return ErrorOf(GetSocialPublisherBatchWithTargets(db_handle_, ctx_, 1, "")); }},
      {"job by batch",
       [&] { return ErrorOf(GetSocialPublisherPublishJobByBatch(db_handle_, ctx_, 1, "  ")); }},
      {"job by task",
       [&] { return ErrorOf(GetSocialPublisherPublishJobByTaskID(db_handle_, ctx_, "")); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    statements_.Clear();
    Error err = call();
    EXPECT_TRUE(err.Is(orm::ErrRecordNotFound)) << (err.IsNil() ? "no error" : err.Text());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // The lists return different row types, so each call reduces its result to a row count and
  // passes an error on. That lets one loop check them all.
  const std::vector<std::pair<const char*, std::function<Result<size_t>()>>> empty = {
      {"targets",
       [&]() -> Result<size_t> {
         auto r = ListSocialPublisherTargets(db_handle_, ctx_, 1, " ");
         if (!r) return Fail(r.error());
         return r->size();
       }},
      {"by post id",
       [&]() -> Result<size_t> {
         auto r = ListSocialPublisherTargetsByProviderPostID(db_handle_, ctx_, "", "x");
         if (!r) return Fail(r.error());
         return r->size();
       }},
      {"profile batch",
       [&]() -> Result<size_t> {
         auto r = ListSocialPublisherTargetsByProfileBatchID(db_handle_, ctx_, "p", " ");
         if (!r) return Fail(r.error());
         return r->size();
       }},
      {"attempts",
       [&]() -> Result<size_t> {
         auto r = ListSocialPublisherPublishAttempts(db_handle_, ctx_, "");
         if (!r) return Fail(r.error());
         return r->size();
       }},
  };
  for (const auto& [name, call] : empty) {
    SCOPED_TRACE(name);
    statements_.Clear();
    Result<size_t> n = call();
    ZELNOR_ASSERT_OK(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(SocialBatchesTest, ADoneContextSendsNoStatement) {
  // A "post_draft", so that creation would normally start with the limit count. That early read
  // must respect the context too.
  SocialPublisherPublishBatchPO b = testsupport::SocialBatchRow(1, "p", "b");
  b.Status = "post_draft";
  std::vector<SocialPublisherPublishTargetPO> targets = {testsupport::SocialTargetRow(b, "a", "t")};
  // Each entry takes the context as a parameter, so the same call can run once with a cancelled
  // context and once with an expired one.
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"create",
       [&](const Context& c) {
         return ErrorOf(CreateSocialPublisherBatchWithTargets(db_handle_, c, &b, &targets));
       }},
      {"replace",
       [&](const Context& c) {
         return ErrorOf(ReplaceSocialPublisherTargets(db_handle_, c, 1, "b", &targets));
       }},
      {"count",
       [&](const Context& c) {
         return ErrorOf(CountActiveSocialPublisherPostDrafts(db_handle_, c, 1, ""));
       }},
      {"batch",
       [&](const Context& c) { return ErrorOf(GetSocialPublisherBatch(db_handle_, c, 1, "b")); }},
      {"any batch",
       [&](const Context& c) {
         return ErrorOf(GetAnySocialPublisherBatch(db_handle_, c, 1, "b"));
       }},
      {"with targets",
       [&](const Context& c) {
         return ErrorOf(GetSocialPublisherBatchWithTargets(db_handle_, c, 1, "b"));
       }},
      {"targets",
       [&](const Context& c) {
         return ErrorOf(ListSocialPublisherTargets(db_handle_, c, 1, "b"));
       }},
      {"by post id",
       [&](const Context& c) {
         return ErrorOf(ListSocialPublisherTargetsByProviderPostID(db_handle_, c, "p", "x"));
       }},
      {"any profile",
       [&](const Context& c) {
         return ErrorOf(ListSocialPublisherTargetsByProviderPostIDAnyProfile(db_handle_, c, "x"));
       }},
      {"profile batch",
       [&](const Context& c) {
         return ErrorOf(ListSocialPublisherTargetsByProfileBatchID(db_handle_, c, "p", "b"));
       }},
      {"list",
       [&](const Context& c) { return ErrorOf(ListSocialPublisherBatches(db_handle_, c, 1, {})); }},
      {"ad card",
       [&](const Context& c) {
         return ErrorOf(FindSubmittedSocialPublisherBatchByAdCard(db_handle_, c, 1, "p", "c"));
       }},
      {"poll",
       [&](const Context& c) {
         return ErrorOf(
             ListSocialPublisherPublishingBatchesForPostPollByEnvironment(db_handle_, c, "pre", 0));
       }},
      {"job by batch",
       [&](const Context& c) {
         return ErrorOf(GetSocialPublisherPublishJobByBatch(db_handle_, c, 1, "b"));
       }},
      {"job by task",
       [&](const Context& c) {
         return ErrorOf(GetSocialPublisherPublishJobByTaskID(db_handle_, c, "t"));
       }},
      {"attempts",
       [&](const Context& c) {
         return ErrorOf(ListSocialPublisherPublishAttempts(db_handle_, c, "j"));
       }},
  };
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline lies 1 ms in the past, so the context has expired before the first call and the
  // test needs no waiting.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const auto& [name, call] : ops) {
    // The two causes must stay distinguishable: a cancelled context gives Canceled and an expired
    // one DeadlineExceeded, not one common error.
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      statements_.Clear();
      Error err = call(ctx);
      EXPECT_TRUE(err.Is(want)) << (err.IsNil() ? "no error" : err.Text());
      // The recorder must be empty, so not even the BEGIN of a creation may have been attempted.
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
}

}  // namespace
}  // namespace zelnor::database
