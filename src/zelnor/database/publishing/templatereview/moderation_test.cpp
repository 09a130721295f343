/*
 * Runs the moderation operations against a database through the ModerationTest fixture and checks
 * three things: the Status returned, the row as stored afterwards, and often the statements sent.
 * A test usually inserts templates with Add, calls an operation on handle_ and reads the row back
 * with Row or Count. The statements_ recorder is cleared just before the call under test, because
 * its counts and its failure positions start from there. The two queueing tests open a second
 * session whose observer stops at a chosen statement, so that a lock is held for certain while
 * another thread runs.
 */
#include "zelnor/database/publishing/templatereview/moderation.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/moderation_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::ModerationTemplate;
using testsupport::ModerationTest;
using testsupport::RunAtOnce;
using Strings = std::vector<std::string>;

// The tests look only at whether a stored binding is still there or has been emptied, so its field
// values matter to no assertion.
constexpr std::string_view kBinding =
    R"({"resource_id":"r1","object_key":"k1","media_version":"v1","size":3})";

// ---- the state-transition table
// ------------------------------------------------------------------

struct Transition {
  // Shown by SCOPED_TRACE, so a failure inside the shared loop names its case.
  const char* name;
  // This and the next three fields are the row as inserted; a non-empty revision makes the
  // template a staged one.
  std::string status;
  bool published;
  bool visible;
  std::string revision;
  // Takes the id as a parameter because the row is inserted only when the loop reaches the case.
  std::function<Status(const Database&, const Context&, int64_t)> op;
  // The stored state is checked for refused operations too, so a case with an error repeats its
  // starting status here.
  std::string wantStatus;
  bool wantPublished;
  // Points at the expected error value. Left out of a case it stays null, which means the
  // operation must succeed, even where it changes nothing.
  const Error* wantErr = nullptr;
};

// Each case inserts one template, runs one operation and compares status, is_published and
// publicly_visible. Two kinds of refusal are kept apart: approval and batch rejection report
// ErrTemplateReviewChanged, while republish and restore on a row in the wrong state succeed and
// leave it as it was. A change that turned one kind into the other would fail here even if the row
// stayed right.
TEST_F(ModerationTest, StateTransitions) {
  const std::vector<Transition> cases = {
      {"approve pending public", "pending", false, true, "",
       [](const Database& d, const Context& c, int64_t id) { return ApproveTemplate(d, c, id, 9); },
       "approved", true},
      {"approve pending private", "pending", false, false, "",
       [](const Database& d, const Context& c, int64_t id) { return ApproveTemplate(d, c, id, 9); },
       "approved", false},
      {"approve rejected", "rejected", false, true, "",
       [](const Database& d, const Context& c, int64_t id) { return ApproveTemplate(d, c, id, 9); },
       "approved", true},
      {"approve approved", "approved", true, true, "",
       [](const Database& d, const Context& c, int64_t id) { return ApproveTemplate(d, c, id, 9); },
       "approved", true, &ErrTemplateReviewChanged},
      {"approve unlisted", "unlisted", false, true, "",
       [](const Database& d, const Context& c, int64_t id) { return ApproveTemplate(d, c, id, 9); },
       "unlisted", false, &ErrTemplateReviewChanged},
      {"approve staged", "pending", false, true, "rev-1",
       [](const Database& d, const Context& c, int64_t id) { return ApproveTemplate(d, c, id, 9); },
       "pending", false, &ErrTemplateReviewChanged},
      {"reject approved", "approved", true, true, "",
       [](const Database& d, const Context& c, int64_t id) {
         return BatchRejectTemplates(d, c, {id}, 9);
       },
       "rejected", false},
      {"reject unlisted", "unlisted", false, true, "",
       [](const Database& d, const Context& c, int64_t id) {
         return BatchRejectTemplates(d, c, {id}, 9);
       },
       "rejected", false},
      {"reject staged", "approved", true, true, "rev-1",
       [](const Database& d, const Context& c, int64_t id) {
         // The staged row does not match the conditional UPDATE, so 0 rows change for 1 id and the
         // whole call is refused; the template stays approved and listed.
         return BatchRejectTemplates(d, c, {id}, 9);
       },
       "approved", true, &ErrTemplateReviewChanged},
      {"unpublish approved", "approved", true, true, "",
       [](const Database& d, const Context& c, int64_t id) { return UnpublishTemplate(d, c, id); },
       "unlisted", false},
      {"republish own unlisted", "unlisted", false, true, "",
       [](const Database& d, const Context& c, int64_t id) {
         return RepublishTemplate(d, c, id, 1);
       },
       "approved", true},
      {"republish unlisted of another author", "unlisted", false, true, "",
       [](const Database& d, const Context& c, int64_t id) {
         // Templates added with the default author belong to user 1, as the case before this one
         // shows. User 2 therefore matches no row, and that counts as success.
         return RepublishTemplate(d, c, id, 2);
       },
       "unlisted", false},
      {"republish rejected", "rejected", false, true, "",
       [](const Database& d, const Context& c, int64_t id) {
         return RepublishTemplate(d, c, id, 1);
       },
       "rejected", false},
      {"remove approved", "approved", true, true, "",
       [](const Database& d, const Context& c, int64_t id) {
         return RemoveTemplateFromGallery(d, c, id);
       },
       "approved", false},
      {"restore approved", "approved", false, true, "",
       [](const Database& d, const Context& c, int64_t id) {
         return RestoreTemplateToGallery(d, c, id);
       },
       "approved", true},
      {"restore private approved", "approved", false, false, "",
       [](const Database& d, const Context& c, int64_t id) {
         // Restoring does not consult publicly_visible, so a private template ends with
         // is_published true, whereas approving a private one in the second case leaves it false.
         return RestoreTemplateToGallery(d, c, id);
       },
       "approved", true},
      {"restore pending", "pending", false, true, "",
       [](const Database& d, const Context& c, int64_t id) {
         return RestoreTemplateToGallery(d, c, id);
       },
       "pending", false},
  };
  for (const Transition& tc : cases) {
    SCOPED_TRACE(tc.name);
    ModerationTemplate spec;
    spec.status = tc.status;
    spec.published = tc.published;
    spec.visible = tc.visible;
    spec.revision = tc.revision;
    // A fresh row for each case keeps the cases independent of the order in which they are listed.
    const int64_t id = Add(spec);
    Status st = tc.op(handle_, ctx_, id);
    if (tc.wantErr != nullptr) {
      EXPECT_TRUE(!st && st.error().Is(*tc.wantErr)) << (st ? "ok" : st.error().Text());
    } else {
      ZELNOR_EXPECT_OK(st);
    }
    std::optional<TemplatesPO> row = Row(id);
    // Must stop the test on an absent row, since the checks below dereference it.
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Status, tc.wantStatus);
    EXPECT_EQ(row->IsPublished, tc.wantPublished);
    // Nothing here reads or changes the author's visibility choice.
    EXPECT_EQ(row->PubliclyVisible, tc.visible);
  }
}

// Approves four pending templates at one fixed time. They differ only in what decides
// first_published_at: never published, already stamped, private, and published before without a
// first stamp. Only the never published public one may receive the new time.
TEST_F(ModerationTest, ApprovalStampsAndFirstPublication) {
  clock_.Set(Time::FromUnix(1800000000, 123000));
  const Time now = Time::FromUnix(1800000000, 123000);
  const Time earlier = Time::FromUnix(1750000000, 0);

  ModerationTemplate fresh;
  const int64_t first = Add(fresh);
  ModerationTemplate already = fresh;
  already.firstPublishedAt = earlier;
  const int64_t kept = Add(already);
  ModerationTemplate hidden = fresh;
  hidden.visible = false;
  const int64_t privateID = Add(hidden);
  ModerationTemplate republished = fresh;
  // A row with a last publication time but no first one. Approval must not present today's
  // approval as its first publication, so first_published_at stays empty although the template is
  // listed again.
  republished.lastPublishedAt = earlier;
  const int64_t wasPublished = Add(republished);

  for (int64_t id : {first, kept, privateID, wasPublished}) {
    ZELNOR_ASSERT_OK(ApproveTemplate(handle_, ctx_, id, 42));
  }
  std::optional<TemplatesPO> a = Row(first);
  ASSERT_TRUE(a && a->FirstPublishedAt);
  EXPECT_EQ(*a->FirstPublishedAt, now);
  EXPECT_EQ(a->ReviewedAt, now);
  EXPECT_EQ(a->ReviewedBy, 42);
  EXPECT_EQ(a->UpdatedAt, now);
  // An existing stamp is kept: 1750000000 stays and is not replaced by the approval time
  // 1800000000.
  EXPECT_EQ(Row(kept)->FirstPublishedAt, earlier);
  // A private template is approved without being listed, so it has had no first publication yet
  // and the stamp stays free for a later one.
  EXPECT_FALSE(Row(privateID)->FirstPublishedAt.has_value());
  EXPECT_FALSE(Row(privateID)->IsPublished);
  EXPECT_FALSE(Row(wasPublished)->FirstPublishedAt.has_value());
  EXPECT_TRUE(Row(wasPublished)->IsPublished);
}

// The two optional arguments are independent, and leaving one out must keep the stored value. The
// first call gives 100 likes and no tags, so the tags stay empty; the second gives tags and no
// count, so the 7 likes stay while "a" is replaced by "x" and "y".
TEST_F(ModerationTest, ApprovalWithLikeCountAndTags) {
  const int64_t plain = Add({});
  ZELNOR_ASSERT_OK(ApproveTemplate(handle_, ctx_, plain, 1, 100));
  EXPECT_EQ(Row(plain)->LikeCount, 100);
  EXPECT_TRUE(Row(plain)->Tag.empty());

  ModerationTemplate tagged;
  tagged.likes = 7;
  tagged.tags = {"a"};
  const int64_t id = Add(tagged);
  ZELNOR_ASSERT_OK(ApproveTemplate(handle_, ctx_, id, 1, std::nullopt, Strings{"x", "y"}));
  EXPECT_EQ(Row(id)->LikeCount, 7);
  EXPECT_EQ(Strings(Row(id)->Tag), (Strings{"x", "y"}));
}

// The category check applies to the tags the template will have after the call, whether they were
// stored before or are given with the approval. A refusal must also leave the status alone, so the
// check and the update have to succeed or fail together.
TEST_F(ModerationTest, TVCandidatesNeedACategory) {
  ModerationTemplate tv;
  tv.tags = {"zelnor_tv"};
  const int64_t lonely = Add(tv);
  Status st = ApproveTemplate(handle_, ctx_, lonely, 1);
  EXPECT_TRUE(!st && st.error().Is(ErrTVCategoryRequired));
  EXPECT_EQ(Row(lonely)->Status, "pending");

  const int64_t member = Add(tv);
  // Membership in one category is the only difference from the refused template above.
  Member(member, "film");
  ZELNOR_EXPECT_OK(ApproveTemplate(handle_, ctx_, member, 1));
  EXPECT_EQ(Row(member)->Status, "approved");

  // A TV tag given to a template outside the channel's categories is refused the same way.
  const int64_t plain = Add({});
  st = ApproveTemplate(handle_, ctx_, plain, 1, std::nullopt, Strings{"zelnor_tv"});
  EXPECT_TRUE(!st && st.error().Is(ErrTVCategoryRequired));

  ModerationTemplate unlisted = tv;
  unlisted.status = "unlisted";
  const int64_t back = Add(unlisted);
  st = RepublishTemplate(handle_, ctx_, back, 1);
  EXPECT_TRUE(!st && st.error().Is(ErrTVCategoryRequired));
  EXPECT_EQ(Row(back)->Status, "unlisted");

  ModerationTemplate removed = tv;
  removed.status = "approved";
  // This template has the TV tag and no category either, yet its restore succeeds: with the canvas
  // quality "featured" it passes the check without a membership.
  removed.canvasQuality = "featured";
  const int64_t featured = Add(removed);
  ZELNOR_EXPECT_OK(RestoreTemplateToGallery(handle_, ctx_, featured));
  EXPECT_TRUE(Row(featured)->IsPublished);
}

// ---- batch rejection
// -----------------------------------------------------------------------------

std::vector<TemplateAuditLogPO> AuditRows(size_t n, int64_t templateID) {
  std::vector<TemplateAuditLogPO> out(n);
  // CreatedAt is left unset on purpose, because the batch rejection has to fill it with its own
  // review time.
  for (TemplateAuditLogPO& log : out) {
    log.TemplateID = templateID;
    log.Action = "reject";
    log.NewStatus = "rejected";
    log.OperatorID = 9;
  }
  return out;
}

// The 250 audit rows go out as 100 + 100 + 50, hence three INSERT statements. All of them must
// carry the time that is also stored as reviewed_at, which shows that the clock is read once for
// the whole batch and not once per statement.
TEST_F(ModerationTest, BatchRejectWritesAuditRowsInBatchesWithTheReviewTime) {
  clock_.Set(Time::FromUnix(1800000100, 5000));
  const int64_t a = Add({});
  ModerationTemplate approved;
  approved.status = "approved";
  approved.published = true;
  const int64_t b = Add(approved);
  statements_.Clear();
  ZELNOR_ASSERT_OK(BatchRejectTemplates(handle_, ctx_, {a, b}, 9, AuditRows(250, a)));

  size_t inserts = 0;
  for (const std::string& sql : statements_.Sql()) inserts += sql.starts_with("INSERT") ? 1 : 0;
  EXPECT_EQ(inserts, 3u);
  EXPECT_EQ(Count("SELECT count(*) FROM template_audit_logs"), 250);
  EXPECT_EQ(Count("SELECT count(DISTINCT created_at) FROM template_audit_logs"), 1);
  // The join fixes t to the single row of template a, so each audit row is compared with that one
  // reviewed_at and the count is 250 only if all of them agree.
  EXPECT_EQ(Count("SELECT count(*) FROM template_audit_logs l JOIN templates t ON t.id = " +
                  std::to_string(a) + " WHERE l.created_at = t.reviewed_at"),
            250);
  for (int64_t id : {a, b}) {
    std::optional<TemplatesPO> row = Row(id);
    EXPECT_EQ(row->Status, "rejected");
    EXPECT_FALSE(row->IsPublished);
    EXPECT_EQ(row->ReviewedBy, 9);
    EXPECT_EQ(row->ReviewedAt, Time::FromUnix(1800000100, 5000));
  }
}

// Each case names two ids of which the UPDATE can change only one row, so the row count 1 differs
// from 2 and the valid first template must stay pending as well. The audit table must stay empty
// across all the cases.
TEST_F(ModerationTest, BatchRejectIsAllOrNothing) {
  ModerationTemplate staged;
  staged.status = "approved";
  staged.published = true;
  staged.revision = "rev-2";
  ModerationTemplate gone;
  gone.deleted = true;
  struct Case {
    const char* name;
    // Builds the ids from the valid template's id, so that the second template, where a case needs
    // one, is inserted only when the case runs.
    std::function<std::vector<int64_t>(int64_t)> ids;
  };
  const std::vector<Case> cases = {
      {"a staged template",
       [&](int64_t first) {
         return std::vector<int64_t>{first, Add(staged)};
       }},
      {"a missing template",
       [](int64_t first) {
         return std::vector<int64_t>{first, 999999};
       }},
      {"a soft-deleted template",
       [&](int64_t first) {
         return std::vector<int64_t>{first, Add(gone)};
       }},
      {"a repeated id",
       [](int64_t first) {
         // Both ids exist and may be rejected, but a row is updated once however often it is
         // named: 1 row for 2 ids. Callers therefore have to remove duplicates beforehand.
         return std::vector<int64_t>{first, first};
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t first = Add({});
    Status st = BatchRejectTemplates(handle_, ctx_, tc.ids(first), 9, AuditRows(3, first));
    EXPECT_TRUE(!st && st.error().Is(ErrTemplateReviewChanged)) << (st ? "ok" : st.error().Text());
    EXPECT_EQ(Row(first)->Status, "pending");
    EXPECT_EQ(Count("SELECT count(*) FROM template_audit_logs"), 0);
  }
  // Without ids the call returns before opening a transaction, and the three audit rows passed
  // along are not written.
  statements_.Clear();
  ZELNOR_EXPECT_OK(BatchRejectTemplates(handle_, ctx_, {}, 9, AuditRows(3, 1)));
  EXPECT_EQ(statements_.Sent(), 0u);
}

// By the time the fifth statement fails, the rejection and 200 audit rows have already been sent.
// All of it has to disappear with the rollback, and the caller must see the original error text.
TEST_F(ModerationTest, BatchRejectFailingOnTheThirdAuditBatchLeavesNothing) {
  const int64_t a = Add({});
  statements_.Clear();
  // BEGIN, UPDATE, two INSERTs, then the third INSERT fails unsent.
  statements_.FailAt(5, Errorf("injected audit failure"));
  Status st = BatchRejectTemplates(handle_, ctx_, {a}, 9, AuditRows(250, a));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected audit failure");
  EXPECT_EQ(Row(a)->Status, "pending");
  EXPECT_FALSE(Row(a)->ReviewedAt.has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM template_audit_logs"), 0);
}

// A batch that holds its rows (between its UPDATE and its audit rows) makes an overlapping batch,
// whose ids come in the other order, wait on the lowest common row; both then finish.
TEST_F(ModerationTest, OverlappingBatchRejectionsQueueOnTheLowestRow) {
  const int64_t a = Add({});
  const int64_t b = Add({});
  const int64_t c = Add({});
  // The first INSERT comes after the batch's UPDATE, so pausing there leaves the transaction open
  // with rows a and b locked.
  testsupport::StatementPause atAudit(
      [](std::string_view sql) { return sql.starts_with("INSERT"); });
  // The pause belongs to a session of its own; the second batch and the polling queries use other
  // handles and are not stopped by it.
  orm::Options options;
  options.clock = clock_.AsClock();
  options.observer = atAudit.Observer();
  Result<orm::Session> paused = OpenSession(std::move(options));
  ZELNOR_ASSERT_OK(paused);
  Status first;
  std::thread writer([&] {
    first = BatchRejectTemplates(Database(*paused, false), ctx_, {a, b}, 1, AuditRows(1, a));
  });
  // The second batch may start only once the first holds its locks, otherwise either of them could
  // be first and the test would prove nothing.
  ASSERT_TRUE(atAudit.WaitReached());
  Status second;
  std::thread other([&] { second = BatchRejectTemplates(OwnHandle(), ctx_, {c, b, a}, 2); });
  // Polls for a lock request that has not been granted in this database, which is how the second
  // batch shows that it is waiting. The loop gives up after 600 rounds of 50 ms, about 30 seconds,
  // so a missing wait cannot hang the test here.
  for (int i = 0; i < 600 && Count("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity s ON "
                                   "s.pid = l.pid WHERE s.datname = current_database() AND NOT "
                                   "l.granted") == 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The waiting batch has not taken c, the row it names first.
  EXPECT_EQ(Count("SELECT count(*) FROM templates WHERE id = " + std::to_string(c) +
                  " AND status = 'pending'"),
            1);
  atAudit.Release();
  writer.join();
  other.join();
  ZELNOR_EXPECT_OK(first);
  ZELNOR_EXPECT_OK(second);
  // The second batch continues after the first commits and rejects a and b again, since rejection
  // accepts any status; its reviewer is thus the last one on all three rows. The single audit row
  // comes from the first batch, as the second was given none.
  for (int64_t id : {a, b, c}) EXPECT_EQ(Row(id)->ReviewedBy, 2);
  EXPECT_EQ(Count("SELECT count(*) FROM template_audit_logs"), 1);
}

// ---- deletion
// ------------------------------------------------------------------------------------

TEST_F(ModerationTest, DeleteIsTheAuthorsSoftDelete) {
  const int64_t id = Add({});
  ZELNOR_ASSERT_OK(DeleteTemplate(handle_, ctx_, id, 2));
  // Another user's attempt succeeds without effect. Row also returns soft-deleted templates, which
  // is why DeletedAt can be read both before and after the real deletion.
  EXPECT_FALSE(Row(id)->DeletedAt.has_value());
  ZELNOR_ASSERT_OK(DeleteTemplate(handle_, ctx_, id, 1));
  EXPECT_TRUE(Row(id)->DeletedAt.has_value());
  ZELNOR_EXPECT_OK(DeleteTemplate(handle_, ctx_, 999999, 1));
}

TEST_F(ModerationTest, HardDeleteRemovesLikesCopiesAndTVMemberships) {
  // Hard deletion is the one operation that also reaches soft-deleted rows, so both states go
  // through the same checks.
  for (bool softDeleted : {false, true}) {
    SCOPED_TRACE(softDeleted ? "soft-deleted" : "live");
    ModerationTemplate spec;
    spec.deleted = softDeleted;
    const int64_t id = Add(spec);
    // A control with a like from the same user 5: it would lose that like if the child delete were
    // keyed on anything but the template.
    const int64_t other = Add({});
    Run("INSERT INTO template_likes (user_id, template_id, created_at) VALUES (5, " +
        std::to_string(id) + ", now()), (5, " + std::to_string(other) + ", now())");
    Run("INSERT INTO template_remixes (project_id, thread_id, template_id, created_at) VALUES "
        "('p" +
        std::to_string(id) + "', 't', " + std::to_string(id) + ", now())");
    Member(id, "film");
    Member(other, "film");
    ZELNOR_ASSERT_OK(HardDeleteTemplate(handle_, ctx_, id));
    EXPECT_FALSE(Row(id).has_value());
    const std::string where = " WHERE template_id = " + std::to_string(id);
    EXPECT_EQ(Count("SELECT count(*) FROM template_likes" + where), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM template_remixes" + where), 0);
    // No separate delete is needed for the memberships; they go with the template row through
    // their cascading key.
    EXPECT_EQ(Count("SELECT count(*) FROM gallery_zelnor_tv_template_tabs" + where), 0);
    EXPECT_EQ(
        Count("SELECT count(*) FROM template_likes WHERE template_id = " + std::to_string(other)),
        1);
  }
}

// Fails one child delete at a time and expects the error back, one warning, and nothing removed.
// The positions follow the order of statements in the transaction, so adding or moving a statement
// in HardDeleteTemplate means changing failAt too.
TEST_F(ModerationTest, HardDeleteStopsAtAFailedChildDelete) {
  struct Case {
    const char* name;
    size_t failAt;  // BEGIN is 1, the template row's lock 2
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"likes", 3,
       "[HardDeleteTemplate] failed to delete template likes: template_id=%d, err=injected"},
      {"copies", 4,
       "[HardDeleteTemplate] failed to delete template remixes: template_id=%d, err=injected"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t id = Add({});
    Run("INSERT INTO template_likes (user_id, template_id, created_at) VALUES (5, " +
        std::to_string(id) + ", now())");
    Run("INSERT INTO template_remixes (project_id, thread_id, template_id, created_at) VALUES "
        "('p" +
        std::to_string(id) + "', 't', " + std::to_string(id) + ", now())");
    testsupport::GalleryWarningLog log;
    statements_.Clear();
    statements_.FailAt(tc.failAt, Errorf("injected"));
    Status st = HardDeleteTemplate(handle_, ctx_, id);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "injected");
    // Errorf is used here only to put the template id into the expected warning text.
    EXPECT_EQ(log.Warnings(), (Strings{Errorf(tc.warning, id).Text()}));
    EXPECT_TRUE(Row(id).has_value());
    const std::string where = " WHERE template_id = " + std::to_string(id);
    // In the "copies" case the likes were already deleted by statement 3, so finding the like
    // again proves the rollback and not just an early stop.
    EXPECT_EQ(Count("SELECT count(*) FROM template_likes" + where), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM template_remixes" + where), 1);
    // The template's own DELETE must not even be sent after a failed child delete; a rollback
    // alone would hide that it was.
    for (const std::string& sql : statements_.Sql()) {
      EXPECT_FALSE(sql.starts_with("DELETE FROM \"templates\"")) << sql;
    }
  }
}

// ---- edits and look-ups
// --------------------------------------------------------------------------

TEST_F(ModerationTest, PreviewEditDropsTheMediaBindingOfProjectTemplatesOnly) {
  ModerationTemplate project;
  project.sourceType = "project";
  project.sourceID = "p-1";
  project.previewPath = "old.mp4";
  project.binding = std::string(kBinding);
  const int64_t fromProject = Add(project);
  ModerationTemplate resource = project;
  resource.sourceType = "resource";
  resource.sourceID = "r-1";
  const int64_t fromResource = Add(resource);

  // Both templates get the same edit and start with the same binding, so the source type alone
  // decides whether the binding is dropped.
  for (int64_t id : {fromProject, fromResource}) {
    ZELNOR_ASSERT_OK(
        UpdateTemplate(handle_, ctx_, id, orm::ColumnMap{{"preview_path", "new.mp4"}}));
    EXPECT_EQ(Row(id)->PreviewPath, "new.mp4");
  }
  EXPECT_TRUE(Row(fromProject)->PublicationMediaBinding.empty());
  EXPECT_FALSE(Row(fromResource)->PublicationMediaBinding.empty());

  // The same path keeps the binding; an edit without a preview path reads nothing first.
  const int64_t same = Add(project);
  ZELNOR_ASSERT_OK(
      UpdateTemplate(handle_, ctx_, same, orm::ColumnMap{{"preview_path", "old.mp4"}}));
  EXPECT_FALSE(Row(same)->PublicationMediaBinding.empty());
  statements_.Clear();
  ZELNOR_ASSERT_OK(UpdateTemplateAspectRatio(handle_, ctx_, same, "9:16"));
  // One statement means the edit ran without a transaction or a locking read, which only a change
  // of preview_path needs.
  EXPECT_EQ(statements_.Sent(), 1u);
  EXPECT_EQ(Row(same)->AspectRatio, "9:16");
}

TEST_F(ModerationTest, UpdateRefusesUndeclaredColumnsUnsent) {
  const int64_t id = Add({});
  statements_.Clear();
  // The last name is a real column written with quotes. It is refused too, so the check compares
  // against the declared names exactly and does not interpret what it is given.
  for (const char* column : {"no_such_column", "name; DROP TABLE templates", "\"status\""}) {
    SCOPED_TRACE(column);
    Status st = UpdateTemplate(handle_, ctx_, id, orm::ColumnMap{{column, "x"}});
    EXPECT_FALSE(st.ok());
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(ModerationTest, LookupsBySource) {
  ModerationTemplate a;
  a.sourceType = "project";
  a.sourceID = "p-9";
  const int64_t oldest = Add(a);
  // A second template with the same source makes the lookup ambiguous; the lowest id has to win.
  Add(a);
  ModerationTemplate published = a;
  published.sourceID = "p-10";
  published.status = "approved";
  published.published = true;
  Add(published);

  Result<std::optional<TemplatesPO>> found = GetTemplateBySourceID(handle_, ctx_, "project", "p-9");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->ID, oldest);
  found = GetTemplateBySourceID(handle_, ctx_, "resource", "p-9");
  ZELNOR_ASSERT_OK(found);
  EXPECT_FALSE(found->has_value());

  EXPECT_EQ(IsPublicTemplateSourceProject(handle_, ctx_, "p-10"), true);
  // Two templates come from p-9, but both are still pending, so having a template is not enough
  // without a published one.
  EXPECT_EQ(IsPublicTemplateSourceProject(handle_, ctx_, "p-9"), false);
}

TEST_F(ModerationTest, BlankIDsSendNothing) {
  statements_.Clear();
  // A source id made only of spaces counts as blank, the same as an empty one.
  for (const char* blank : {"", "  "}) {
    SCOPED_TRACE(std::string("\"") + blank + "\"");
    Result<std::optional<TemplatesPO>> found =
        GetTemplateBySourceID(handle_, ctx_, "project", blank);
    ZELNOR_ASSERT_OK(found);
    EXPECT_FALSE(found->has_value());
    EXPECT_EQ(IsPublicTemplateSourceProject(handle_, ctx_, blank), false);
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Four statuses with two ratios give 8 rows, of which only approved and pending with an empty
// ratio qualify. They are collected in order of insertion, so want is also the expected ascending
// id order.
TEST_F(ModerationTest, MissingAspectRatios) {
  std::vector<int64_t> want;
  for (const char* status : {"approved", "pending", "rejected", "unlisted"}) {
    for (const char* ratio : {"", "16:9"}) {
      ModerationTemplate t;
      t.status = status;
      t.aspectRatio = ratio;
      const int64_t id = Add(t);
      if (std::string_view(ratio).empty() &&
          (std::string_view(status) == "approved" || std::string_view(status) == "pending")) {
        want.push_back(id);
      }
    }
  }
  // Turns one of the two wanted rows into NULL and leaves the other as '', so both forms of a
  // missing ratio are covered.
  Run("UPDATE templates SET aspect_ratio = NULL WHERE id = " + std::to_string(want[0]));
  Result<std::vector<TemplatesPO>> all = ListTemplatesMissingAspectRatio(handle_, ctx_, 0, 0);
  ZELNOR_ASSERT_OK(all);
  EXPECT_EQ(IDs(*all), want);
  // With limit 1 and offset 1 the page skips want[0] and holds only want[1]; the zeros in the call
  // before mean no limit and no offset.
  Result<std::vector<TemplatesPO>> page = ListTemplatesMissingAspectRatio(handle_, ctx_, 1, 1);
  ZELNOR_ASSERT_OK(page);
  EXPECT_EQ(IDs(*page), std::vector<int64_t>{want[1]});
}

TEST_F(ModerationTest, ReviewSnapshots) {
  ModerationTemplate staged;
  staged.revision = "rev-7";
  staged.status = "approved";
  staged.published = true;
  const int64_t a = Add(staged);
  const int64_t b = Add({});
  Run("UPDATE templates SET review_revision_id = NULL WHERE id = " + std::to_string(b));
  Result<std::vector<TemplateReviewSnapshot>> got =
      GetTemplateReviewSnapshots(handle_, ctx_, {a, b, 999999});
  ZELNOR_ASSERT_OK(got);
  // The snapshots come in no fixed order, so they are looked up by id. The unknown id yields no
  // entry, which leaves two for three ids asked.
  std::map<int64_t, TemplateReviewSnapshot> byID;
  for (const TemplateReviewSnapshot& s : *got) byID[s.ID] = s;
  ASSERT_EQ(byID.size(), 2u);
  EXPECT_EQ(byID[a].ReviewRevisionID, "rev-7");
  EXPECT_EQ(byID[a].Status, "approved");
  EXPECT_TRUE(byID[a].IsPublished);
  EXPECT_EQ(byID[b].ReviewRevisionID, "");
  EXPECT_EQ(byID[b].Status, "pending");
  statements_.Clear();
  got = GetTemplateReviewSnapshots(handle_, ctx_, {});
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

// ---- manual order
// --------------------------------------------------------------------------------

TEST_F(ModerationTest, SortOrderBatchesRunInAscendingIDAndRollBackTogether) {
  const int64_t a = Add({});
  const int64_t b = Add({});
  const int64_t c = Add({});
  statements_.Clear();
  // The map is keyed by id, so writing c before a has no influence on the order of the updates.
  // The unknown id still gets its own UPDATE, which matches nothing and does not fail the batch.
  ZELNOR_ASSERT_OK(BatchUpdateTemplateSortOrder(handle_, ctx_, {{c, 3}, {a, 1}, {999999, 5}}));
  std::vector<int64_t> order;
  for (const auto& s : statements_.Statements()) {
    // The id is the last argument bound to each UPDATE, so reading the last arguments in turn
    // gives the order in which the rows are locked.
    if (s.sql.starts_with("UPDATE")) order.push_back(s.args.back().int_value());
  }
  EXPECT_EQ(order, (std::vector<int64_t>{a, c, 999999}));
  EXPECT_EQ(Row(a)->SortOrder, 1);
  EXPECT_EQ(Row(c)->SortOrder, 3);

  statements_.Clear();
  statements_.FailAt(3, Errorf("injected"));  // BEGIN, the first UPDATE, then the second fails
  Status st = BatchUpdateTemplateSortOrder(handle_, ctx_, {{a, 10}, {b, 20}});
  EXPECT_FALSE(st.ok());
  // The update of a to 10 had already been sent; the earlier value 1 shows that it was rolled back
  // with the failed one.
  EXPECT_EQ(Row(a)->SortOrder, 1);
  EXPECT_EQ(Row(b)->SortOrder, 0);
}

// One batch holds the lower row and waits before the upper one while another batch over the same
// rows in the other written order starts: the second waits on the lower row, so both finish.
TEST_F(ModerationTest, OverlappingSortOrderBatchesQueueOnTheLowerRow) {
  const int64_t a = Add({});
  const int64_t b = Add({});
  testsupport::StatementPause atSecondUpdate(
      [n = 0](std::string_view sql) mutable { return sql.starts_with("UPDATE") && ++n == 2; });
  orm::Options options;
  options.clock = clock_.AsClock();
  options.observer = atSecondUpdate.Observer();
  Result<orm::Session> paused = OpenSession(std::move(options));
  ZELNOR_ASSERT_OK(paused);
  Status first;
  std::thread writer([&] {
    first = BatchUpdateTemplateSortOrder(Database(*paused, false), ctx_, {{a, 1}, {b, 2}});
  });
  ASSERT_TRUE(atSecondUpdate.WaitReached());
  Status second;
  std::thread other([&] {
    second = BatchUpdateTemplateSortOrder(OwnHandle(), ctx_, {{b, 20}, {a, 10}});
  });
  // The other batch waits on row a, before it has touched b.
  for (int i = 0; i < 600 && Count("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON "
                                   "a.pid = l.pid WHERE a.datname = current_database() AND NOT "
                                   "l.granted") == 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  atSecondUpdate.Release();
  writer.join();
  other.join();
  ZELNOR_EXPECT_OK(first);
  ZELNOR_EXPECT_OK(second);
  // The second batch can write only after the first has committed, so its values 10 and 20 are the
  // ones that remain.
  EXPECT_EQ(Row(a)->SortOrder, 10);
  EXPECT_EQ(Row(b)->SortOrder, 20);
}

// Eight workers update overlapping windows of 6 out of 12 ids, 20 times each. The windows wrap
// around: worker 0 takes positions 0 to 5, worker 7 takes 7 to 11 and 0. Without one common
// locking order two such batches could each hold a row the other needs, and the database would end
// one of them with an error.
TEST_F(ModerationTest, ConcurrentOverlappingSortOrderBatchesNeverDeadlock) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(Add({}));
  std::vector<Database> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(OwnHandle());
  std::vector<Status> results(8);
  RunAtOnce(8, [&](int w) {
    for (int round = 0; round < 20; ++round) {
      // Each worker names an overlapping window of ids, half of them written in reverse.
      std::map<int64_t, int64_t> batch;
      for (int k = 0; k < 6; ++k) {
        const size_t at = (w % 2 == 0) ? (w + k) % ids.size() : (w + 5 - k) % ids.size();
        batch[ids[at]] = w * 100 + round;
      }
      Status st = BatchUpdateTemplateSortOrder(handles[w], ctx_, batch);
      if (!st) {
        // Each worker writes only its own slot, so the vector needs no lock; a worker that never
        // fails leaves its default Status, which counts as success.
        results[w] = st;
        return;
      }
    }
  });
  for (const Status& st : results) ZELNOR_EXPECT_OK(st);
}

TEST_F(ModerationTest, DoneContextsSendNothing) {
  // Each call has arguments that would otherwise reach the database: a non-blank source id, a
  // non-empty list of ids, a declared column. With empty ones the functions send nothing anyway,
  // and the check on the context would prove nothing.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"UpdateTemplate",
           [&](const Context& c) {
             return ErrorOf(UpdateTemplate(handle_, c, 1, orm::ColumnMap{{"name", "x"}}));
           }},
          {"UpdateTemplate preview",
           [&](const Context& c) {
             // Listed apart from the plain edit because a change of preview_path takes the other
             // route, through a transaction and a locking read.
             return ErrorOf(UpdateTemplate(handle_, c, 1, orm::ColumnMap{{"preview_path", "x"}}));
           }},
          {"ListTemplatesMissingAspectRatio",
           [&](const Context& c) {
             return ErrorOf(ListTemplatesMissingAspectRatio(handle_, c, 1, 0));
           }},
          {"UpdateTemplateAspectRatio",
           [&](const Context& c) {
             return ErrorOf(UpdateTemplateAspectRatio(handle_, c, 1, "1:1"));
           }},
          {"UnpublishTemplate",
           [&](const Context& c) { return ErrorOf(UnpublishTemplate(handle_, c, 1)); }},
          {"RepublishTemplate",
           [&](const Context& c) { return ErrorOf(RepublishTemplate(handle_, c, 1, 1)); }},
          {"DeleteTemplate",
           [&](const Context& c) { return ErrorOf(DeleteTemplate(handle_, c, 1, 1)); }},
          {"HardDeleteTemplate",
           [&](const Context& c) { return ErrorOf(HardDeleteTemplate(handle_, c, 1)); }},
          {"GetTemplateBySourceID",
           [&](const Context& c) {
             return ErrorOf(GetTemplateBySourceID(handle_, c, "project", "p"));
           }},
          {"IsPublicTemplateSourceProject",
           [&](const Context& c) {
             return ErrorOf(IsPublicTemplateSourceProject(handle_, c, "p"));
           }},
          {"ApproveTemplate",
           [&](const Context& c) { return ErrorOf(ApproveTemplate(handle_, c, 1, 1)); }},
          {"GetTemplateReviewSnapshots",
           [&](const Context& c) { return ErrorOf(GetTemplateReviewSnapshots(handle_, c, {1})); }},
          {"BatchRejectTemplates",
           [&](const Context& c) { return ErrorOf(BatchRejectTemplates(handle_, c, {1}, 1)); }},
          {"RemoveTemplateFromGallery",
           [&](const Context& c) { return ErrorOf(RemoveTemplateFromGallery(handle_, c, 1)); }},
          {"RestoreTemplateToGallery",
           [&](const Context& c) { return ErrorOf(RestoreTemplateToGallery(handle_, c, 1)); }},
          {"BatchUpdateTemplateSortOrder",
           [&](const Context& c) {
             return ErrorOf(BatchUpdateTemplateSortOrder(handle_, c, {{1, 1}}));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
