/*
 * Checks the queue and the administration list against rows inserted through the ModerationTest
 * fixture, which also supplies the database handle and the context. Each test adds rows that
 * differ in the columns under study, keeps their ids, and compares these with the ids a query
 * returns. Where order matters the list is compared as returned, otherwise it is sorted first. The
 * tests cover the effective review state, each filter condition, the window bounds, the sort
 * orders, the TV tabs and calls made with a finished context.
 */
#include "zelnor/database/publishing/templates/admin_listing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/templates/admin_listing_internal.h"
#include "zelnor/database/publishing/templates/moderation_testing.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::ModerationTemplate;
using testsupport::ModerationTest;
using IDList = std::vector<int64_t>;

// Wraps the filtered list and count so that a test can compare plain values. A failed query is
// reported as a test failure and still yields a value, so the remaining checks of the test run.
class AdminListingTest : public ModerationTest {
 protected:
  // The default limit and offset of 0 set no paging, so all matches are returned.
  IDList List(const AdminTemplateFilter& f, int limit = 0, int offset = 0) {
    Result<std::vector<TemplatesPO>> rows =
        ListAllTemplatesForAdminWithFilter(handle_, ctx_, f, limit, offset);
    ZELNOR_EXPECT_OK(rows) << (rows ? "" : rows.error().Text());
    // An error gives an empty list, which could pass for a correct "no match"; the expectation
    // above is what makes the test fail in that case.
    return rows ? IDs(*rows) : IDList{};
  }
  int64_t CountOf(const AdminTemplateFilter& f) {
    Result<int64_t> n = CountAllTemplatesForAdminWithFilter(handle_, ctx_, f);
    ZELNOR_EXPECT_OK(n) << (n ? "" : n.error().Text());
    // No count can be -1, so a failed query also misses whatever number the test expects.
    return n.value_or(-1);
  }
  // The listed ids as a sorted list, for conditions whose order is not the point.
  IDList Sorted(const AdminTemplateFilter& f) {
    // Expected lists for this helper are written in the order of insertion, which relies on ids
    // growing with each Add.
    IDList ids = List(f);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(AdminListingTest, SourceProjectTypeRule) {
  // Surrounding blanks, the tab included, are trimmed before the comparison, but letter case
  // counts. Whatever is not an exact match becomes "canvas", even a blank text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"workflow_canvas", "workflow_canvas"},
      {"  workflow_canvas\t", "workflow_canvas"},
      {"WORKFLOW_CANVAS", "canvas"},
      {"image", "canvas"},
      {"   ", "canvas"},
      {"canvas", "canvas"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(adminSourceProjectType(in), want) << in;
}

TEST_F(AdminListingTest, PendingQueueUsesTheEffectiveReviewState) {
  // The creation times run against the order of insertion: this first row is the newest at 300,
  // the next is at 100 and the third at 200. A queue sorted by id alone would therefore fail the
  // test.
  ModerationTemplate pending;
  pending.createdAt = Time::FromUnix(1700000300, 0);
  const int64_t newer = Add(pending);
  // A live, approved template with a revision in review: its review_status hides the approved
  // status, so it belongs in the queue.
  ModerationTemplate stagedInReview;
  stagedInReview.status = "approved";
  stagedInReview.published = true;
  stagedInReview.revision = "rev-1";
  stagedInReview.reviewStatus = "pending";
  stagedInReview.createdAt = Time::FromUnix(1700000100, 0);
  const int64_t staged = Add(stagedInReview);
  ModerationTemplate workflow = pending;
  workflow.sourceProjectType = "workflow_canvas";
  workflow.createdAt = Time::FromUnix(1700000200, 0);
  const int64_t wf = Add(workflow);
  // Differs from the row in review only in its review status, so that alone must keep it out of
  // the queue.
  ModerationTemplate stagedRejected = stagedInReview;
  stagedRejected.reviewStatus = "rejected";
  const int64_t rejected = Add(stagedRejected);
  // Pending like the first row but deleted. If deleted rows were not left out, the count below
  // would be 4.
  ModerationTemplate gone = pending;
  gone.deleted = true;
  Add(gone);

  Result<std::vector<TemplatesPO>> all = ListPendingTemplates(handle_, ctx_, 0, 0);
  ZELNOR_ASSERT_OK(all);
  EXPECT_EQ(IDs(*all), (IDList{staged, wf, newer}));
  EXPECT_EQ(CountPendingTemplates(handle_, ctx_), 3);
  // The queue is staged, wf, newer, so skipping one row and taking one gives wf.
  Result<std::vector<TemplatesPO>> page = ListPendingTemplates(handle_, ctx_, 1, 1);
  ZELNOR_ASSERT_OK(page);
  EXPECT_EQ(IDs(*page), (IDList{wf}));

  Result<std::vector<TemplatesPO>> wfOnly =
      ListPendingTemplatesWithSourceProjectType(handle_, ctx_, " workflow_canvas ", 0, 0);
  ZELNOR_ASSERT_OK(wfOnly);
  EXPECT_EQ(IDs(*wfOnly), (IDList{wf}));
  // "image" is not a known type and is searched as "canvas", so it finds the two pending rows
  // other than the workflow one instead of none.
  Result<std::vector<TemplatesPO>> canvas =
      ListPendingTemplatesWithSourceProjectType(handle_, ctx_, "image", 0, 0);
  ZELNOR_ASSERT_OK(canvas);
  EXPECT_EQ(IDs(*canvas), (IDList{staged, newer}));
  EXPECT_EQ(CountPendingTemplatesWithSourceProjectType(handle_, ctx_, "Workflow_Canvas"), 2);

  EXPECT_EQ(Sorted([] {
              AdminTemplateFilter f;
              f.Status = "pending";
              return f;
            }()),
            (IDList{newer, staged, wf}));
  // Two live rows carry the status "approved", yet none is found, because their review_status
  // takes precedence.
  EXPECT_EQ(Sorted([] {
              AdminTemplateFilter f;
              f.Status = "approved";
              return f;
            }()),
            IDList{});
  EXPECT_EQ(Sorted([] {
              AdminTemplateFilter f;
              f.Status = "rejected";
              return f;
            }()),
            (IDList{rejected}));
  // The shorter variants must give the same result as a filter that holds only the status.
  EXPECT_EQ(CountAllTemplatesForAdmin(handle_, ctx_, "pending"), 3);
  Result<std::vector<TemplatesPO>> byStatus =
      ListAllTemplatesForAdmin(handle_, ctx_, "rejected", 0, 0);
  ZELNOR_ASSERT_OK(byStatus);
  EXPECT_EQ(IDs(*byStatus), (IDList{rejected}));
}

// One row per condition: each filter keeps exactly the row made for it among rows that differ
// from a base row in one column only.
TEST_F(AdminListingTest, OneRowPerCondition) {
  // This row stays in the table during all the cases. A filter that wrongly set no condition would
  // return it along with the case's own row and fail the comparison.
  ModerationTemplate base;
  base.name = "base";
  base.user = 1;
  base.status = "approved";
  base.published = true;
  base.sourceType = "resource";
  base.sourceID = "r-0";
  base.category = "c0";
  base.createdAt = Time::FromUnix(1700000000, 0);
  Add(base);

  // "row" changes a copy of the base row before it is inserted; "filter" runs afterwards and
  // receives the new id, which only the template id case needs.
  struct Case {
    const char* name;
    std::function<void(ModerationTemplate&)> row;
    std::function<void(AdminTemplateFilter&, int64_t id)> filter;
  };
  // The two creation bounds equal the creation time of their own rows, 1800000000 and 1600000000
  // seconds, so those cases also prove that both bounds are inclusive. The base row at 1700000000
  // lies outside each.
  const std::vector<Case> cases = {
      {"template id", [](ModerationTemplate&) {},
       [](AdminTemplateFilter& f, int64_t id) { f.TemplateID = id; }},
      {"status",
       [](ModerationTemplate& t) {
         t.status = "unlisted";
         t.published = false;
       },
       [](AdminTemplateFilter& f, int64_t) { f.Status = "unlisted"; }},
      {"user", [](ModerationTemplate& t) { t.user = 77; },
       [](AdminTemplateFilter& f, int64_t) { f.UserID = 77; }},
      {"users", [](ModerationTemplate& t) { t.user = 78; },
       [](AdminTemplateFilter& f, int64_t) {
         // No row has user 79; an id without templates must not disturb the match on 78.
         f.UserIDs = IDList{78, 79};
       }},
      {"project",
       [](ModerationTemplate& t) {
         // Both columns are needed, since a project id is compared only with rows whose source
         // type is "project".
         t.sourceType = "project";
         t.sourceID = "p-1";
       },
       [](AdminTemplateFilter& f, int64_t) { f.ProjectID = "  p-1 "; }},
      {"category", [](ModerationTemplate& t) { t.category = "c9"; },
       [](AdminTemplateFilter& f, int64_t) { f.Category = "c9"; }},
      {"source type", [](ModerationTemplate& t) { t.sourceType = "upload"; },
       [](AdminTemplateFilter& f, int64_t) { f.SourceType = "upload"; }},
      {"source project type",
       [](ModerationTemplate& t) { t.sourceProjectType = "workflow_canvas"; },
       [](AdminTemplateFilter& f, int64_t) { f.SourceProjectType = "workflow_canvas "; }},
      {"published", [](ModerationTemplate& t) { t.published = false; },
       [](AdminTemplateFilter& f, int64_t) { f.IsPublished = false; }},
      {"keyword on the live name", [](ModerationTemplate& t) { t.name = "Sunset Drive"; },
       [](AdminTemplateFilter& f, int64_t) { f.Keyword = "set dr"; }},
      {"keyword on the staged name",
       [](ModerationTemplate& t) {
         // The live name remains "base", so a match can come only from the staged name. The
         // keyword's capitals show that case is ignored.
         t.reviewName = "Moonrise";
         t.revision = "r";
       },
       [](AdminTemplateFilter& f, int64_t) { f.Keyword = "MOONRISE"; }},
      {"created from", [](ModerationTemplate& t) { t.createdAt = Time::FromUnix(1800000000, 0); },
       [](AdminTemplateFilter& f, int64_t) { f.CreatedAtStart = "2027-01-15 08:00:00+00"; }},
      {"created until", [](ModerationTemplate& t) { t.createdAt = Time::FromUnix(1600000000, 0); },
       [](AdminTemplateFilter& f, int64_t) { f.CreatedAtEnd = "2020-09-13 12:26:40+00"; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ModerationTemplate row = base;
    tc.row(row);
    const int64_t id = Add(row);
    AdminTemplateFilter f;
    tc.filter(f, id);
    EXPECT_EQ(List(f), IDList{id});
    EXPECT_EQ(CountOf(f), 1);
    // Deleting the row leaves only the base for the next case. Otherwise the unpublished row of
    // the status case would also match the later filter on IsPublished = false.
    Run("UPDATE templates SET deleted_at = now() WHERE id = " + std::to_string(id));
  }
}

TEST_F(AdminListingTest, EdgeCasesOfTheFilter) {
  // The two names differ in containing a percent sign, which tells a wildcard from a literal
  // character in the first check.
  const int64_t a = Add([] {
    ModerationTemplate t;
    t.name = "100% cotton";
    t.user = 1;
    return t;
  }());
  const int64_t b = Add([] {
    ModerationTemplate t;
    t.name = "plain";
    t.user = 2;
    return t;
  }());

  AdminTemplateFilter percent;
  // The pattern becomes "%%%", which matches any name; a literal percent sign would have found
  // only the first row.
  percent.Keyword = "%";
  EXPECT_EQ(Sorted(percent), (IDList{a, b}));
  AdminTemplateFilter underscore;
  // The underscore stands for the "l" of "plain". Taken literally it would match neither name.
  underscore.Keyword = "p_ain";
  EXPECT_EQ(Sorted(underscore), (IDList{b}));

  AdminTemplateFilter none;
  // Present but empty means "none of these users", whereas the absent value further down sets no
  // condition and lists both rows.
  none.UserIDs = IDList{};
  EXPECT_EQ(List(none), IDList{});
  EXPECT_EQ(CountOf(none), 0);
  AdminTemplateFilter absent;
  EXPECT_EQ(Sorted(absent), (IDList{a, b}));

  // A project filter with another source type matches nothing.
  Run("UPDATE templates SET source_type = 'project', source_id = 'p' WHERE id = " +
      std::to_string(a));
  // One condition asks for the source type "project" and the other for "resource", and no row can
  // satisfy both.
  AdminTemplateFilter clash;
  clash.ProjectID = "p";
  clash.SourceType = "resource";
  EXPECT_EQ(List(clash), IDList{});
  AdminTemplateFilter blank;
  // Trimming leaves nothing, so the project condition is not set at all.
  blank.ProjectID = "   ";
  EXPECT_EQ(Sorted(blank), (IDList{a, b}));

  AdminTemplateFilter unreadable;
  // The text is not checked beforehand, so the error comes from running the statement. The
  // function is called directly because the List helper would report that error as a failure.
  unreadable.CreatedAtStart = "not a time";
  Result<std::vector<TemplatesPO>> bad =
      ListAllTemplatesForAdminWithFilter(handle_, ctx_, unreadable, 0, 0);
  EXPECT_FALSE(bad.has_value());
}

TEST_F(AdminListingTest, PublicationWindowBounds) {
  // The window is 86400 seconds long, one day, with its start included and its end excluded.
  const Time start = Time::FromUnix(1700000000, 0);
  const Time end = Time::FromUnix(1700086400, 0);
  ModerationTemplate pub;
  pub.status = "approved";
  pub.published = true;
  pub.createdAt = start;
  const int64_t atStart = Add(pub);
  // One microsecond before the end, the finest step a PostgreSQL timestamp keeps, so this is the
  // last moment the window can hold.
  pub.createdAt = Time::FromUnix(1700086399, 999999000);
  const int64_t justBefore = Add(pub);
  // Exactly at the end, so this row must appear in neither list; its id is not kept.
  pub.createdAt = end;
  Add(pub);
  pub.createdAt = Time::FromUnix(1699999999, 0);
  const int64_t before = Add(pub);
  // This row and the unpublished one are created at the start, inside the window, so only their
  // flags can exclude them.
  ModerationTemplate hidden = pub;
  hidden.createdAt = start;
  hidden.visible = false;
  Add(hidden);
  ModerationTemplate unpublished = pub;
  unpublished.createdAt = start;
  unpublished.published = false;
  Add(unpublished);

  AdminTemplateFilter f;
  f.Publication = AdminTemplatePublicationFilter{start, end, std::nullopt};
  // Newest first by the default order's tie-break on id: sort_order ties, created_at DESC.
  EXPECT_EQ(List(f), (IDList{justBefore, atStart}));
  // Without a start the window reaches back without limit and gains the row created one second
  // before it. The row at the end and the two that are not public stay out, which leaves 3.
  f.Publication->StartAt.reset();
  EXPECT_EQ(List(f), (IDList{justBefore, atStart, before}));
  EXPECT_EQ(CountOf(f), 3);
}

TEST_F(AdminListingTest, OrderTable) {
  // The three rows rank differently by each key: sort_order gives b, a, c ascending, likes give c,
  // a, b, and creation time gives a, b, c. A wrong key or direction thus shows up as a different
  // list in most cases.
  ModerationTemplate t;
  t.sortOrder = 2;
  t.likes = 5;
  t.createdAt = Time::FromUnix(1700000100, 0);
  const int64_t a = Add(t);
  t.sortOrder = 1;
  t.likes = 9;
  t.createdAt = Time::FromUnix(1700000200, 0);
  const int64_t b = Add(t);
  t.sortOrder = 3;
  t.likes = 1;
  t.createdAt = Time::FromUnix(1700000300, 0);
  const int64_t c = Add(t);

  struct Case {
    std::string by, dir;
    IDList want;
  };
  // Directions in capitals or mixed case count as "desc", so "ASC" on sort_order gives c, a, b. An
  // order outside the fixed list, the one carrying SQL included, gives the default b, a, c
  // whatever the direction.
  const std::vector<Case> cases = {
      {"sort_order", "", {c, a, b}},
      {"sort_order", "asc", {b, a, c}},
      {"sort_order", "ASC", {c, a, b}},
      {"sort_order", "desc", {c, a, b}},
      {"", "", {b, a, c}},
      {"", "asc", {b, a, c}},
      {"unknown", "asc", {b, a, c}},
      {"like_count", "asc", {c, a, b}},
      {"like_count", "", {b, a, c}},
      {"created_at", "asc", {a, b, c}},
      {"created_at", "Asc", {c, b, a}},
      {"view_count; DROP TABLE templates", "asc", {b, a, c}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.by + " " + tc.dir);
    AdminTemplateFilter f;
    f.OrderBy = tc.by;
    f.OrderDir = tc.dir;
    EXPECT_EQ(List(f), tc.want);
  }
  AdminTemplateFilter paged;
  paged.OrderBy = "created_at";
  paged.OrderDir = "asc";
  // Ascending by creation the rows are a, b, c; skipping one and taking one leaves b.
  EXPECT_EQ(List(paged, 1, 1), (IDList{b}));
}

TEST_F(AdminListingTest, TVTabs) {
  ModerationTemplate tv;
  tv.status = "approved";
  tv.published = true;
  tv.tags = {"zelnor_tv"};
  tv.name = "tv film";
  const int64_t film = Add(tv);
  Member(film, "film");
  tv.name = "tv featured";
  // This row joins no tab through Member; its canvas quality alone must bring it into
  // "featured_canvas".
  tv.canvasQuality = "featured";
  const int64_t featured = Add(tv);
  // The same object is reused for the rows that follow, so the quality is cleared to keep them out
  // of the featured tab.
  tv.canvasQuality.reset();
  tv.name = "tv old";
  const int64_t old = Add(tv);
  Member(old, "old");
  // Tagged, approved and a member of the film tab, but not publicly visible, so neither that tab
  // nor the whole channel may list it.
  ModerationTemplate hidden = tv;
  hidden.visible = false;
  const int64_t privateTV = Add(hidden);
  Member(privateTV, "film");
  // Its effective state is "pending" while its live status is still approved. Tabs go by the live
  // status, so it stays in the channel.
  ModerationTemplate staged = tv;
  staged.name = "tv staged";
  staged.reviewStatus = "pending";
  staged.revision = "r";
  const int64_t inReview = Add(staged);

  AdminTemplateFilter all;
  all.TVPinTab = "all";
  // None of these rows is rejected, so applying the status would give an empty list instead of the
  // four ids.
  all.Status = "rejected";  // ignored with a tab
  EXPECT_EQ(Sorted(all), (IDList{film, featured, old, inReview}));
  AdminTemplateFilter filmTab;
  filmTab.TVPinTab = "film";
  EXPECT_EQ(List(filmTab), (IDList{film}));
  AdminTemplateFilter featuredTab;
  featuredTab.TVPinTab = "featured_canvas";
  EXPECT_EQ(List(featuredTab), (IDList{featured}));
  // The row named "tv old" is a member of this tab and appears under "all", but a tab without an
  // unarchived row of its own lists nothing.
  AdminTemplateFilter archived;
  archived.TVPinTab = "old";
  EXPECT_EQ(List(archived), IDList{});
  AdminTemplateFilter unknown;
  // An unknown key gives an empty list, not an error.
  unknown.TVPinTab = "nope";
  EXPECT_EQ(List(unknown), IDList{});
  AdminTemplateFilter keyword;
  keyword.TVPinTab = "all";
  // With a tab the live name is searched, again without regard to case, and only "tv film"
  // contains the word.
  keyword.Keyword = "FILM";
  EXPECT_EQ(List(keyword), (IDList{film}));
}

TEST_F(AdminListingTest, DoneContextsSendNothing) {
  AdminTemplateFilter f;
  // The table holds an entry for each of the eight public functions, the delegating variants
  // included; a new one is covered only once it is added here. ErrorOf lets calls that return rows
  // and calls that return counts share one table.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ListPendingTemplatesWithSourceProjectType",
           [&](const Context& c) {
             return ErrorOf(ListPendingTemplatesWithSourceProjectType(handle_, c, "x", 0, 0));
           }},
          {"ListPendingTemplates",
           [&](const Context& c) { return ErrorOf(ListPendingTemplates(handle_, c, 0, 0)); }},
          {"CountPendingTemplatesWithSourceProjectType",
           [&](const Context& c) {
             return ErrorOf(CountPendingTemplatesWithSourceProjectType(handle_, c, "x"));
           }},
          {"CountPendingTemplates",
           [&](const Context& c) { return ErrorOf(CountPendingTemplates(handle_, c)); }},
          {"ListAllTemplatesForAdminWithFilter",
           [&](const Context& c) {
             return ErrorOf(ListAllTemplatesForAdminWithFilter(handle_, c, f, 0, 0));
           }},
          {"ListAllTemplatesForAdmin",
           [&](const Context& c) {
             return ErrorOf(ListAllTemplatesForAdmin(handle_, c, "", 0, 0));
           }},
          {"CountAllTemplatesForAdminWithFilter",
           [&](const Context& c) {
             return ErrorOf(CountAllTemplatesForAdminWithFilter(handle_, c, f));
           }},
          {"CountAllTemplatesForAdmin",
           [&](const Context& c) { return ErrorOf(CountAllTemplatesForAdmin(handle_, c, "")); }},
      });
}

}  // namespace
}  // namespace zelnor::database
