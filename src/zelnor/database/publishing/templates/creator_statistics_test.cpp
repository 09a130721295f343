/*
 * Checks the creator statistics against a small seeded gallery whose users and templates sit on or
 * near the limits of the period. The fixture seeds the users, certifications and templates, fixes
 * the judging instant and then clears the statement record, so a test sees only its own
 * statements. The tests cover the summary's numbers, the listing's rows, sorting, filters, search
 * and paging, and the calls that have to fail without reaching the database.
 */
#include "zelnor/database/publishing/templates/creator_statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/time.h"
#include "zelnor/database/publishing/templates/moderation_testing.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::ModerationTemplate;
using testsupport::ModerationTest;
using IDList = std::vector<int64_t>;

constexpr int64_t kDay = 86400;
// The period is exactly one day, closed at kStart and open at kEnd; templates are seeded on both
// instants to test each side.
const Time kStart = Time::FromUnix(1700000000, 0);
const Time kEnd = Time::FromUnix(1700000000 + kDay, 0);

// Certified at now: users 1, 2 and 6. User 3 joined after the end, user 4's certification expired
// before now, user 5 has none.
class CreatorStatisticsTest : public ModerationTest {
 protected:
  void SetUp() override {
    ModerationTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before seeding goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    // Now is nine days after the end of the period. User 4's certification runs out on day 5,
    // between the two, so judging it at the end instead of at now would change the counts.
    clock_.Set(Time::FromUnix(1700000000 + 10 * kDay, 0));
    now_ = clock_.Now();
    const Time early = Time::FromUnix(1600000000, 0);
    AddUser(1, "Alice", "alice@example.com", early);
    AddUser(2, "Bob", "bob@example.com", early);
    // Carol is created exactly at kEnd. The cohort wants users created before the end, so she
    // stays out although she is certified.
    AddUser(3, "Carol", "carol@example.com", Time::FromUnix(1700000000 + kDay, 0));
    AddUser(4, "Dave", "dave@example.com", early);
    AddUser(5, "Eve", "eve@example.com", early);
    AddUser(6, "Frank", "frank@example.com", early);
    AddCertification(1, "featured", early);
    AddCertification(2, "super", early);
    AddCertification(3, "featured", early);
    AddCertification(4, "featured", early, Time::FromUnix(1700000000 + 5 * kDay, 0));
    AddCertification(6, "featured", early);
    AddProfile(1, "bio");

    Publish(1, kStart);                                // in the period
    Publish(1, kEnd);                                  // at the end: nowhere
    Publish(1, Time::FromUnix(1700000000 - 60, 0));    // before the period
    Publish(2, Time::FromUnix(1700000000 - 3600, 0));  // before the period only
    // The templates of users 3, 4 and 5 count for the site but not for the certified cohort at
    // now_.
    Publish(3, kStart);
    Publish(4, kStart);
    Publish(5, Time::FromUnix(1700000000 + 600, 0));
    // Counted nowhere: private, unpublished, soft-deleted, not approved.
    ModerationTemplate t = Published(1, kStart);
    // Each of these four templates breaks a single condition and is otherwise countable at kStart,
    // so dropping any one condition from the query would raise the counts.
    t.visible = false;
    Add(t);
    t = Published(1, kStart);
    t.published = false;
    Add(t);
    t = Published(1, kStart);
    t.deleted = true;
    Add(t);
    t = Published(1, kStart);
    t.status = "pending";
    Add(t);
    // Forgets the seeding statements, so that later checks on the number sent start from zero.
    statements_.Clear();
  }

  // Builds a template that meets the publication conditions; SetUp spoils one property at a time
  // to get the uncounted ones.
  static ModerationTemplate Published(int64_t user, Time at) {
    ModerationTemplate t;
    t.user = user;
    t.status = "approved";
    t.published = true;
    t.createdAt = at;
    return t;
  }
  void Publish(int64_t user, Time at) { Add(Published(user, at)); }

  // The defaults form a valid query for the whole cohort, so each case changes only what it tests.
  CreatorPublicationAuthorsQuery Query(std::string sortBy = "cumulative_count",
                                       std::string order = "desc", std::string filter = "all") {
    CreatorPublicationAuthorsQuery q;
    q.StartAt = kStart;
    q.EndAt = kEnd;
    q.Now = now_;
    q.SortBy = std::move(sortBy);
    q.SortOrder = std::move(order);
    q.PublicationFilter = std::move(filter);
    q.Limit = 50;
    return q;
  }
  // Returns the user ids in listing order. On failure the list is empty and *total is left as the
  // caller set it.
  IDList Authors(const CreatorPublicationAuthorsQuery& q, int64_t* total = nullptr) {
    Result<ListCreatorPublicationAuthorsResult> r = ListCreatorPublicationAuthors(handle_, ctx_, q);
    ZELNOR_EXPECT_OK(r) << (r ? "" : r.error().Text());
    IDList out;
    if (!r) return out;
    for (const CreatorPublicationAuthor& a : r->Authors) out.push_back(a.UserID);
    if (total != nullptr) *total = r->Total;
    return out;
  }

  Time now_;
};

TEST_F(CreatorStatisticsTest, Summary) {
  Result<CreatorPublicationSummary> s =
      GetCreatorPublicationSummary(handle_, ctx_, kStart, kEnd, now_);
  ZELNOR_ASSERT_OK(s);
  // The cohort is users 1, 2 and 6. User 1 has templates at kStart and 60 seconds earlier, user 2
  // one an hour earlier: 3 in all, of which only the one at kStart lies in the period.
  EXPECT_EQ(s->CertifiedCreatorCount, 3);
  EXPECT_EQ(s->Certified.CumulativeCount, 3);
  EXPECT_EQ(s->Certified.PeriodCount, 1);
  // Users 3, 4 and 5 add one template each, all in the period: 3 + 3 = 6 and 1 + 3 = 4.
  EXPECT_EQ(s->Site.CumulativeCount, 6);
  EXPECT_EQ(s->Site.PeriodCount, 4);

  // Judged while user 4 was still certified, the cohort has four users.
  s = GetCreatorPublicationSummary(handle_, ctx_, kStart, kEnd,
                                   Time::FromUnix(1700000000 + 2 * kDay, 0));
  ZELNOR_ASSERT_OK(s);
  EXPECT_EQ(s->CertifiedCreatorCount, 4);
  // User 4's template at kStart now joins user 1's. User 3 is still out, having been created at
  // kEnd.
  EXPECT_EQ(s->Certified.PeriodCount, 2);

  // An empty window counts nothing in the period.
  s = GetCreatorPublicationSummary(handle_, ctx_, kEnd, kEnd, now_);
  ZELNOR_ASSERT_OK(s);
  // With start equal to end no template can be at or after the one and before the other. The
  // cumulative count does not depend on start and stays at 6.
  EXPECT_EQ(s->Site.PeriodCount, 0);
  EXPECT_EQ(s->Site.CumulativeCount, 6);
}

TEST_F(CreatorStatisticsTest, AuthorRowsAndCounts) {
  Result<ListCreatorPublicationAuthorsResult> r =
      ListCreatorPublicationAuthors(handle_, ctx_, Query());
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Total, 3);
  ASSERT_EQ(r->Authors.size(), 3u);
  // The default order is by cumulative count, descending: Alice 2, Bob 1, Frank 0.
  const CreatorPublicationAuthor& alice = r->Authors[0];
  EXPECT_EQ(alice.UserID, 1);
  EXPECT_EQ(alice.UserName, "Alice");
  EXPECT_EQ(alice.Email, "alice@example.com");
  EXPECT_FALSE(alice.CreatorID.empty());
  EXPECT_EQ(alice.CumulativeCount, 2);
  EXPECT_EQ(alice.PeriodCount, 1);
  ASSERT_TRUE(alice.LastPublishedAt.has_value());
  // Alice's template at kEnd is outside the window, so the one at kStart is her latest.
  EXPECT_EQ(*alice.LastPublishedAt, kStart);
  EXPECT_EQ(alice.LastPublishedAt->Offset(), 0);
  const CreatorPublicationAuthor& bob = r->Authors[1];
  // Bob has no profile, so the left join leaves his creator id to be coalesced to an empty string.
  EXPECT_EQ(bob.CreatorID, "");
  EXPECT_EQ(bob.CumulativeCount, 1);
  EXPECT_EQ(bob.PeriodCount, 0);
  // Frank is certified but has published nothing; he is listed with zero counts and no date.
  const CreatorPublicationAuthor& frank = r->Authors[2];
  EXPECT_EQ(frank.UserID, 6);
  EXPECT_EQ(frank.CumulativeCount, 0);
  EXPECT_FALSE(frank.LastPublishedAt.has_value());
}

TEST_F(CreatorStatisticsTest, SortsFiltersSearchAndPages) {
  struct Case {
    const char* name;
    CreatorPublicationAuthorsQuery q;
    IDList want;
    int64_t total;
  };
  auto searched = [&](std::string text) {
    CreatorPublicationAuthorsQuery q = Query();
    q.Search = std::move(text);
    return q;
  };
  // Ascending by cumulative count the ids are 6, 2, 1, so one row after skipping one is user 2,
  // while the total still reports 3.
  auto paged = [&] {
    CreatorPublicationAuthorsQuery q = Query("cumulative_count", "asc");
    q.Limit = 1;
    q.Offset = 1;
    return q;
  };
  // User 1 last published at kStart, user 2 an hour before and user 6 never, so 6 is last in both
  // date orders. By period count 1 leads, and 2 and 6 tie at 0. As wildcards, "%" and "_" would
  // match all three users.
  const std::vector<Case> cases = {
      {"last published desc", Query("last_published_at", "desc"), {1, 2, 6}, 3},
      {"last published asc", Query("last_published_at", "asc"), {2, 1, 6}, 3},
      {"cumulative asc", Query("cumulative_count", "asc"), {6, 2, 1}, 3},
      {"period desc, ties by id", Query("period_count", "desc"), {1, 2, 6}, 3},
      {"with publications", Query("period_count", "desc", "with_publications"), {1}, 1},
      {"without publications", Query("period_count", "desc", "without_publications"), {2, 6}, 2},
      {"search by name", searched("ALI"), {1}, 1},
      {"search by e-mail", searched("bob@"), {2}, 1},
      {"search by id", searched("6"), {6}, 1},
      {"search percent is literal", searched("%"), {}, 0},
      {"search underscore is literal", searched("_"), {}, 0},
      {"page", paged(), {2}, 3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // No count can be -1, so a total that was never written fails the comparison.
    int64_t total = -1;
    EXPECT_EQ(Authors(tc.q, &total), tc.want);
    EXPECT_EQ(total, tc.total);
  }
}

TEST_F(CreatorStatisticsTest, InvalidSortAndFilterFailBeforeAnyStatement) {
  const std::string sortText = "创作者发布统计排序参数无效";
  const std::string filterText = "创作者发布统计过滤参数无效";
  struct Case {
    const char* name;
    CreatorPublicationAuthorsQuery q;
    // A reference to one of the two strings above, which outlive the cases.
    const std::string& want;
  };
  // The case with both parameters wrong expects the sort error, which pins the order of the
  // checks.
  const std::vector<Case> cases = {
      {"unknown key", Query("likes"), sortText},
      {"upper-case order", Query("cumulative_count", "DESC"), sortText},
      {"empty order", Query("cumulative_count", ""), sortText},
      {"both wrong", Query("nope", "desc", "nope"), sortText},
      {"empty filter", Query("cumulative_count", "desc", ""), filterText},
      {"unknown filter", Query("cumulative_count", "desc", "All"), filterText},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    statements_.Clear();
    Result<ListCreatorPublicationAuthorsResult> r =
        ListCreatorPublicationAuthors(handle_, ctx_, tc.q);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), tc.want);
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(CreatorStatisticsTest, DoneContextsSendNothing) {
  // The arguments other than the context are valid, so the parameter checks cannot be the source
  // of an error.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"GetCreatorPublicationSummary",
           [&](const Context& c) {
             return ErrorOf(GetCreatorPublicationSummary(handle_, c, kStart, kEnd, now_));
           }},
          {"ListCreatorPublicationAuthors",
           [&](const Context& c) {
             return ErrorOf(ListCreatorPublicationAuthors(handle_, c, Query()));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
