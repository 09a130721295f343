/*
 * Checks ListTVPage against a PostgreSQL fixture, and tvLabelMatches without a database. The page
 * tests insert templates, memberships and pins, read pages back through the fixture's helpers, and
 * compare ids, totals, versions and errors. A statement recorder shared by the fixture shows what
 * was sent, so a test clears it just before the call it measures. Pages after the first need the
 * version an earlier call returned, so paging tests carry it from one call to the next.
 */
#include "zelnor/database/publishing/templates/tv_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/creators/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/tv_page_internal.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/database/publishing/tvchannel/tv_testing.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {
namespace {

using IDs = std::vector<int64_t>;

// A template of the page tests; the defaults make a listed TV template without grades.
struct PageSpec {
  std::string name = "clip";
  // Profile gives creator titles to users 7 and 9 in these tests, so templates left at this user
  // are searched by their own names, tags and tabs.
  int64_t user = 1;
  std::vector<std::string> tags = {"zelnor_tv"};
  std::string status = "approved";
  bool published = true;
  // Left empty, a grade is inserted as NULL; the rank CASE then yields NULL and the template sorts
  // after the ranked ones.
  std::optional<std::string> content;
  std::optional<std::string> canvas;
  // Templates that share the default also share created_at, so their order falls through to likes
  // and then to the lower id.
  int64_t createdAt = 0;  // seconds after the fixture's base time
  int64_t likes = 0;
  bool deleted = false;
};

ApprovedPublishedTemplateFilter TVFilter(std::string search = "", std::string order = "") {
  ApprovedPublishedTemplateFilter f;
  // Without this tag checkTVPageRequest refuses the call with ErrTVInvalid before any statement is
  // sent.
  f.Tags = {"zelnor_tv"};
  f.Search = std::move(search);
  f.Order = std::move(order);
  return f;
}

// Keeps the order of the rows, so comparing the result with a list also checks the page order.
IDs PageIDs(const TVPage& page) {
  IDs ids;
  for (const TemplatesPO& t : page.Templates) ids.push_back(t.ID);
  return ids;
}

// For cases where only the set of ids matters; the argument is a copy, so the caller's list keeps
// its order.
IDs Sorted(IDs ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

class TVPageTest : public testsupport::TVChannelTest {
 protected:
  void SetUp() override {
    TVChannelTest::SetUp();
    // A skip or fatal failure in the base only ends the base's SetUp, so this one must stop by
    // itself before it uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    // The keyword search also looks at creator titles, so their table must exist even for tests
    // that add no profile.
    Status st = db_.AutoMigrate<CreatorProfilePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  // The seven preset tabs in place of the fixture's catalog.
  void Presets() {
    // The old tabs go first, so that their names cannot match a keyword beside the presets.
    Run("DELETE FROM gallery_zelnor_tv_tabs");
    // Three presets are hidden (experimental_art, tvc, mv); the search test relies on the first of
    // them staying unfound.
    Run("INSERT INTO gallery_zelnor_tv_tabs (key, name, name_zh_cn, sort_order, is_visible) VALUES "
        "('featured_canvas', 'Featured Canvas', '精选画布', 2, true), "
        "('film', 'Film', '专业影视', 3, true), "
        "('experimental_art', 'Experimental Art', '艺术实验', 4, false), "
        "('animation', 'Animation', '动画影片', 5, true), "
        "('short_form_dramas', 'Short-form Dramas', '短剧漫剧', 6, true), "
        "('tvc', 'TVC', '商业广告', 7, false), ('mv', 'MV', '音乐影像', 8, false)");
  }

  int64_t Add(const PageSpec& s) {
    int64_t id = 0;
    // A larger createdAt means a newer template: 100 sorts ahead of 50, and 50 ahead of 0, when
    // the ranks are equal.
    const Time created = Time::FromUnix(1700000000 + s.createdAt, 0);
    Result<bool> r = db_.ScanRow(
        ctx_, &id,
        "INSERT INTO templates (name, user_id, tag, status, is_published, publicly_visible, "
        "content_quality, canvas_quality, like_count, created_at, updated_at, deleted_at) VALUES "
        "(?, ?, ?, ?, ?, true, ?, ?, ?, ?, ?, CASE WHEN ? THEN now() END) RETURNING id",
        s.name, s.user, orm::Array(s.tags), s.status, s.published, s.content, s.canvas, s.likes,
        created, created, s.deleted);
    // Both a statement error and a missing row count as failures. EXPECT is used because gtest's
    // ASSERT macros cannot return from a function with a result; after a failed insert the id may
    // still be 0.
    EXPECT_TRUE(r.has_value() && *r) << (r ? "" : r.error().Text());
    return id;
  }
  // Adds a template without grades, likes or a time offset, so several of them tie on everything
  // but the id and list in insertion order.
  int64_t Named(const std::string& name, int64_t user = 1) {
    PageSpec s;
    s.name = name;
    s.user = user;
    return Add(s);
  }

  void Profile(int64_t user, const std::string& title) {
    Run("INSERT INTO creator_profiles (id, user_id, bio_title) VALUES (gen_random_uuid()::text, " +
        std::to_string(user) + ", '" + title + "')");
  }

  Status Page(std::string_view key, std::string_view version,
              const ApprovedPublishedTemplateFilter& filter, int page, int size, TVPage* out,
              const Database* handle = nullptr) {
    // The fixture's handle serves unless a test passes its own, as the snapshot test does to pause
    // one session while the fixture keeps writing.
    return ListTVPage(handle != nullptr ? *handle : handle_, ctx_, key, version, filter, page, size,
                      out);
  }

  // The ids of every page-1 row of key (size 100) for a filter.
  IDs All(std::string_view key, const ApprovedPublishedTemplateFilter& filter) {
    TVPage page;
    // The empty version skips the version comparison, so pins and tabs may change between calls.
    // The result is the complete match list only while there are at most 100 matches.
    Status st = Page(key, "", filter, 1, kTVPageMaxSize, &page);
    ZELNOR_EXPECT_OK(st);
    return PageIDs(page);
  }
};

TEST(TVLabelMatchesTest, Cases) {
  struct Case {
    const char* keyword;
    std::vector<std::string> names;
    bool want;
  };
  // The keywords are already lower-case, as tvLabelMatches lowers only the labels. A match is a
  // plain substring of one label with spaces kept, so "microdrama" is not found in "Micro Drama"
  // while "micro drama" is. An empty label contains no keyword.
  const Case cases[] = {
      {"drama", {"Micro Drama", "微短剧"}, true},
      {"microdrama", {"Micro Drama", "微短剧"}, false},
      {"micro drama", {"Micro Drama"}, true},
      {"剧", {"Cinematic Story", "横屏剧情"}, true},
      {"剧", {"Marketing Ads", "营销广告"}, false},
      {"featured", {"Featured Canvas", ""}, true},
      {"film", {"", ""}, false},
      {"tvc", {"TVC"}, true},
  };
  for (const Case& c : cases) {
    // The key is the same in each case, so the differences come from the keyword and the names
    // alone.
    EXPECT_EQ(tvLabelMatches(c.keyword, "any", c.names), c.want) << c.keyword;
  }
}

// Pins first in pin order, a pinned template that fails the filters absent, then the sixteen
// grade pairs in rank order, newer first within a rank, and templates without a rank last.
TEST_F(TVPageTest, PlainPageOrder) {
  // These tables repeat the grades and ranks of the page code, so a change to the ranking has to
  // be made here too, as well as in kTVPageIndexSQL.
  const char* contents[] = {"premium", "high", "normal", "low"};
  const char* canvases[] = {"featured", "high", "normal", "low"};
  const int ranks[4][4] = {{1, 2, 4, 6}, {3, 5, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
  // An ordered map, so walking it later yields the ids from rank 1 to rank 16 whatever order they
  // were added in.
  std::map<int, int64_t> byRank;
  // Added from the worst rank up, so that ids do not give the order away.
  for (int c = 3; c >= 0; --c) {
    for (int v = 3; v >= 0; --v) {
      PageSpec s;
      s.content = contents[c];
      s.canvas = canvases[v];
      // The first template added is low/low with rank 16 and the last is premium/featured with
      // rank 1, so sorting by id would give the exact reverse.
      byRank[ranks[c][v]] = Add(s);
    }
  }
  PageSpec newer;
  newer.content = "premium";
  newer.canvas = "featured";
  newer.createdAt = 100;
  // Shares rank 1 with byRank[1] but is 100 seconds newer, so recency must put it first despite
  // its higher id.
  const int64_t rank1Newer = Add(newer);
  PageSpec noContent;
  noContent.canvas = "featured";
  const int64_t nullOld = Add(noContent);
  PageSpec unknown;
  unknown.content = "premium";
  unknown.canvas = "weird";
  unknown.createdAt = 50;
  // A grade outside the four also gives a NULL rank. The three unranked templates then sort by
  // time alone: 50, 10, 0.
  const int64_t nullNewest = Add(unknown);
  PageSpec neither;
  neither.createdAt = 10;
  const int64_t nullMiddle = Add(neither);
  PageSpec pinLow;
  pinLow.content = "low";
  pinLow.canvas = "low";
  // Has the worst rank, 16, so only its pin can bring it to the top.
  const int64_t pinnedFirst = Add(pinLow);
  const int64_t pinnedSecond = Add(PageSpec{});
  PageSpec pending;
  pending.status = "pending";
  // Its pin comes first and is part of the version, but the pending status keeps it out of the
  // rows and the total.
  const int64_t pinnedHidden = Add(pending);
  PageSpec offChannel;
  offChannel.tags = {};
  Add(offChannel);
  PageSpec gone;
  gone.deleted = true;
  Add(gone);
  Pin(pinnedHidden, "all", 0);
  Pin(pinnedFirst, "all", 1);
  Pin(pinnedSecond, "all", 2);
  // A pin of another tab plays no part in "all".
  Pin(nullOld, "film", 0);

  IDs want = {pinnedFirst, pinnedSecond, rank1Newer};
  // With the sixteen grade pairs the list has 22 ids: 2 pins, 1 newer rank 1, 16 ranked and 3
  // unranked.
  for (const auto& [rank, id] : byRank) want.push_back(id);
  want.insert(want.end(), {nullNewest, nullMiddle, nullOld});

  TVPage page;
  statements_.Clear();
  ZELNOR_ASSERT_OK(Page("all", "", TVFilter(), 1, 100, &page));
  EXPECT_EQ(PageIDs(page), want);
  EXPECT_EQ(page.Total, static_cast<int64_t>(want.size()));
  EXPECT_EQ(page.Version.size(), 64u);
  // The statements: JIT off for the transaction, the catalog, the pins, the count, the pinned rows
  // (by id, in pin order) and the rest of the page (the two matching pins left out), in one
  // read-only transaction.
  const std::vector<std::string> sql = statements_.Sql();
  // The indexes below depend on the catalog and the pins taking one statement each, at 2 and 3;
  // the eighth statement ends the transaction.
  ASSERT_EQ(sql.size(), 8u);
  EXPECT_TRUE(sql[0].starts_with("BEGIN")) << sql[0];
  EXPECT_EQ(sql[1], "SET LOCAL jit = off");
  EXPECT_TRUE(sql[4].starts_with("SELECT count(*)")) << sql[4];
  EXPECT_NE(sql[5].find("LEFT JOIN gallery_zelnor_tv_template_tabs p"), std::string::npos);
  EXPECT_NE(sql[5].find("templates.id = ANY("), std::string::npos) << sql[5];
  // The pinned read is limited to offset + size, here 0 + 100.
  EXPECT_NE(sql[5].find("LIMIT 100"), std::string::npos) << sql[5];
  EXPECT_EQ(sql[6].find("LEFT JOIN"), std::string::npos) << sql[6];
  EXPECT_NE(sql[6].find("NOT (templates.id = ANY("), std::string::npos) << sql[6];
  // The two matching pins already fill two of the 100 places, which leaves 98 for the second read.
  EXPECT_NE(sql[6].find("LIMIT 98"), std::string::npos) << sql[6];

  // Pages of five cut the same order.
  TVPage second;
  // Offset 5 lies past both pins, so the second read skips 5 - 2 = 3 unpinned rows and takes five.
  ZELNOR_ASSERT_OK(Page("all", page.Version, TVFilter(), 2, 5, &second));
  EXPECT_EQ(PageIDs(second), IDs(want.begin() + 5, want.begin() + 10));
  EXPECT_EQ(second.Total, page.Total);
  // Pages of one: the second pin alone, then the first template after the pins.
  for (int n : {2, 3}) {
    TVPage one;
    // Page 2 has offset 1: the second pin fills it and the other read is not sent. Page 3 has
    // offset 2: no pin is left, and the other read starts at its own offset 0.
    ZELNOR_ASSERT_OK(Page("all", page.Version, TVFilter(), n, 1, &one));
    EXPECT_EQ(PageIDs(one), IDs{want[n - 1]}) << n;
  }
  TVPage last;
  // Offset 20 of 22 rows leaves a short page of two.
  ZELNOR_ASSERT_OK(Page("all", page.Version, TVFilter(), 5, 5, &last));
  EXPECT_EQ(PageIDs(last), IDs(want.begin() + 20, want.end()));
  TVPage beyond;
  // Offset 25 is past the end, which is an empty page and not an error; the total is still
  // counted.
  ZELNOR_ASSERT_OK(Page("all", page.Version, TVFilter(), 6, 5, &beyond));
  EXPECT_TRUE(beyond.Templates.empty());
  EXPECT_EQ(beyond.Total, page.Total);
}

// With a keyword: the search rank first, then the quality order, or the like order for "likes";
// pins play no part.
TEST_F(TVPageTest, SearchPageOrder) {
  // The padding and the capital letter must not stop this title from matching "cat", ahead of the
  // name that only starts with it.
  Profile(7, "  Cat  ");
  const int64_t exact = Named("Cat");
  const int64_t creatorExact = Named("zzz", 7);
  const int64_t prefix = Named("cat video");
  PageSpec hi;
  hi.name = "my cat hi";
  hi.content = "low";
  hi.canvas = "low";
  hi.likes = 9;
  // Rank 16 with 9 likes, against rank 1 with no likes for the next template, so the quality order
  // and the like order put the two in opposite order.
  const int64_t containsWorse = Add(hi);
  PageSpec lo;
  lo.name = "my cat lo";
  lo.content = "premium";
  lo.canvas = "featured";
  const int64_t containsBetter = Add(lo);
  Named("dog");
  // Were pins used in a search, this template would come first in both searches below.
  Pin(containsWorse, "all", 0);

  EXPECT_EQ(All("all", TVFilter(" CAT ")),
            (IDs{exact, creatorExact, prefix, containsBetter, containsWorse}));
  EXPECT_EQ(All("all", TVFilter("cat", "likes")),
            (IDs{exact, creatorExact, prefix, containsWorse, containsBetter}));
  // Without a keyword "likes" changes nothing: the pin, then the quality rank.
  IDs plain = All("all", TVFilter("", "likes"));
  ASSERT_GE(plain.size(), 2u);
  // An empty keyword selects the plain page before Order is looked at, so the pin wins here.
  EXPECT_EQ(plain[0], containsWorse);
  EXPECT_EQ(plain[1], containsBetter);
}

TEST_F(TVPageTest, SearchWithThePresetTabs) {
  Presets();
  Profile(9, "Film critic");
  const int64_t filmMember = Named("alpha");
  // Its name does not contain "film", so only its membership in the visible tab can make it match.
  Member(filmMember, "film");
  PageSpec featured;
  featured.name = "beta";
  featured.canvas = "featured";
  // Has no membership row: the featured tab is matched through the canvas grade itself.
  const int64_t featuredCanvas = Add(featured);
  PageSpec cinematic;
  cinematic.name = "gamma";
  cinematic.tags = {"zelnor_tv", "cinematic_story"};
  // Found through the label of its gallery tag; the Chinese label matches "剧", while "drama" must
  // not find it.
  const int64_t cinematicStory = Add(cinematic);
  PageSpec drama;
  drama.name = "delta";
  drama.tags = {"zelnor_tv", "drama_story"};
  const int64_t dramaStory = Add(drama);
  const int64_t shortMember = Named("epsilon");
  Member(shortMember, "short_form_dramas");
  const int64_t hiddenMember = Named("zeta");
  // This tab is hidden, so its name gives "experimental" no matches although the member itself is
  // listed.
  Member(hiddenMember, "experimental_art");
  const int64_t filmName = Named("Filmmaker diary");
  const int64_t creatorTitle = Named("eta", 9);
  // This name and the three after it come in pairs: "%" and "_" must be taken literally, so "100
  // real" and "axb" stay out of the results.
  const int64_t percent = Named("100% real");
  Named("100 real");
  const int64_t underscore = Named("a_b");
  Named("axb");
  Named("theta");

  struct Case {
    const char* keyword;
    IDs want;
  };
  // A label has to contain the whole keyword, not the other way round: "film critic" finds the
  // creator title but not the members of the Film tab.
  const Case cases[] = {
      {"film", {filmMember, filmName, creatorTitle}},
      {"FILM ", {filmMember, filmName, creatorTitle}},
      {"featured", {featuredCanvas}},
      {"剧", {cinematicStory, dramaStory, shortMember}},
      {"drama", {dramaStory, shortMember}},
      {"microdrama", {}},
      {"film critic", {creatorTitle}},
      {"%", {percent}},
      {"0% r", {percent}},
      {"_", {underscore}},
      {"a_b", {underscore}},
      {"experimental", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sorted(All("all", TVFilter(c.keyword))), Sorted(c.want)) << c.keyword;
  }
  // Within a tab the search narrows the tab's templates.
  EXPECT_EQ(All("film", TVFilter("film")), (IDs{filmMember}));
  // A tab found by its name stops matching once it is hidden.
  Run("UPDATE gallery_zelnor_tv_tabs SET is_visible = false WHERE key = 'film'");
  // The membership row is still there, but tvSearch skips hidden tabs, so only the name and the
  // creator title match.
  EXPECT_EQ(Sorted(All("all", TVFilter("film"))), Sorted({filmName, creatorTitle}));
}

TEST_F(TVPageTest, TabsShowTheirTemplates) {
  const int64_t member = Named("m");
  Member(member, "film");
  const int64_t pinOnly = Named("p");
  Pin(pinOnly, "film", 0);  // a pin of a template that is not a member is not shown
  PageSpec f;
  f.canvas = "featured";
  const int64_t featured = Add(f);
  const int64_t plain = Named("x");
  EXPECT_EQ(All("film", TVFilter()), (IDs{member}));
  EXPECT_EQ(All("featured_canvas", TVFilter()), (IDs{featured}));
  // "all" asks for neither membership nor a grade, so the template that is only pinned in "film"
  // appears here.
  EXPECT_EQ(Sorted(All("all", TVFilter())), Sorted({member, pinOnly, featured, plain}));
}

TEST_F(TVPageTest, VersionsBetweenPages) {
  const int64_t a = Named("a");
  const int64_t b = Named("b");
  const int64_t c = Named("c");
  for (int64_t id : {a, b, c}) Member(id, "film");

  TVPage first;
  ZELNOR_ASSERT_OK(Page("film", "", TVFilter(), 1, 1, &first));
  EXPECT_EQ(first.Total, 3);
  EXPECT_EQ(first.Templates.size(), 1u);
  // The version is the token of [catalog version, key, pinned ids].
  EXPECT_EQ(first.Version, TVVersion(CatalogVersion(), std::string("film"), IDs{}));

  // Another template edit leaves the version alone.
  Run("UPDATE templates SET name = 'renamed', like_count = 5 WHERE id = " + std::to_string(b));
  TVPage second;
  ZELNOR_ASSERT_OK(Page("film", first.Version, TVFilter(), 2, 1, &second));
  EXPECT_EQ(second.Version, first.Version);
  EXPECT_EQ(second.Total, 3);

  struct Case {
    const char* name;
    std::string sql;
  };
  // The steps build on each other. The unpin empties the pin list again, but the catalog edit
  // before it remains, so the version does not go back to the first one.
  const Case cases[] = {
      {"a pin of the tab",
       "UPDATE gallery_zelnor_tv_template_tabs SET pin_sort_index = 0 WHERE "
       "template_id = " +
           std::to_string(a) + " AND tab_key = 'film'"},
      {"a catalog edit of another tab",
       "UPDATE gallery_zelnor_tv_tabs SET name = 'Songs' WHERE key = 'music'"},
      {"an unpin",
       "UPDATE gallery_zelnor_tv_template_tabs SET pin_sort_index = NULL WHERE "
       "template_id = " +
           std::to_string(a) + " AND tab_key = 'film'"},
  };
  std::string version = first.Version;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Run(k.sql);
    TVPage stale;
    Status st = Page("film", version, TVFilter(), 2, 1, &stale);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrTVChanged)) << st.error().Text();
    EXPECT_TRUE(stale.Templates.empty());
    // The current version comes back with the refusal, also on page 1.
    EXPECT_EQ(stale.Version.size(), 64u);
    EXPECT_NE(stale.Version, version);
    TVPage again;
    st = Page("film", version, TVFilter(), 1, 1, &again);
    EXPECT_TRUE(!st.ok() && st.error().Is(ErrTVChanged));
    // The version depends on the catalog, the key and the pins, not on the page number, so both
    // refusals return the same one.
    EXPECT_EQ(again.Version, stale.Version);
    version = stale.Version;
    TVPage fresh;
    // The version returned with a refusal works at once for the next page.
    ZELNOR_EXPECT_OK(Page("film", version, TVFilter(), 2, 1, &fresh));
  }
}

// One call reads one snapshot: a template committed by another connection while the page is
// being read is in neither its count nor its rows.
TEST_F(TVPageTest, OneSnapshotPerCall) {
  Named("before");
  // When the count is reached, the catalog and pin reads have already fixed the repeatable-read
  // snapshot. Under a weaker isolation level the count could see the row added during the pause.
  testsupport::StatementPause atCount(testsupport::NthStatement("SELECT count(*)", 1));
  orm::Options options;
  options.observer = atCount.Observer();
  // The pause is attached to a session of its own, so the insert through the fixture's connection
  // is not held up.
  Result<orm::Session> session = OpenSession(options);
  ZELNOR_ASSERT_OK(session);
  const Database paused(*session, false);
  TVPage page;
  Status st;
  std::thread reader([&] { st = Page("all", "", TVFilter(), 1, 10, &page, &paused); });
  ASSERT_TRUE(atCount.WaitReached());
  const int64_t during = Named("during");
  atCount.Release();
  // The reader thread writes both st and page, so neither may be looked at before the join.
  reader.join();
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(page.Total, 1);
  ASSERT_EQ(page.Templates.size(), 1u);
  EXPECT_EQ(page.Templates[0].Name, "before");
  // The next call sees it.
  IDs now = All("all", TVFilter());
  EXPECT_NE(std::find(now.begin(), now.end(), during), now.end());
  session->Close();
}

TEST_F(TVPageTest, Refusals) {
  Named("x");
  // The tab is visible as well as archived, so the archive time alone must cause the refusal.
  Run("INSERT INTO gallery_zelnor_tv_tabs (key, name, sort_order, is_visible, archived_at) VALUES "
      "('old', 'Old', 9, true, now())");
  ApprovedPublishedTemplateFilter noTag = TVFilter();
  noTag.Tags = {"other"};
  // The byte 0xFF cannot occur in valid UTF-8.
  ApprovedPublishedTemplateFilter badKeyword = TVFilter("\xff");
  struct Case {
    const char* name;
    std::string key;
    std::string version;
    ApprovedPublishedTemplateFilter filter;
    int page;
    int size;
    Error want;
    bool sends;  // whether statements are sent before the refusal
  };
  // The unsent cases fail in checkTVPageRequest, before the transaction begins. The others need
  // the catalog, and the last one also needs the pins to compute the version that "v" is compared
  // with.
  const Case cases[] = {
      {"no TV tag", "all", "", noTag, 1, 10, ErrTVInvalid, false},
      {"page 0", "all", "", TVFilter(), 0, 10, ErrTVInvalid, false},
      {"size 0", "all", "", TVFilter(), 1, 0, ErrTVInvalid, false},
      {"size 101", "all", "", TVFilter(), 1, 101, ErrTVInvalid, false},
      {"page 2 without a version", "all", "", TVFilter(), 2, 10, ErrTVInvalid, false},
      {"a keyword that is not UTF-8", "all", "", badKeyword, 1, 10, ErrTVInvalid, false},
      {"a blank key", "", "", TVFilter(), 1, 10, ErrTVNotFound, false},
      {"a key of spaces", "  ", "", TVFilter(), 1, 10, ErrTVNotFound, false},
      {"a hidden tab", "music", "", TVFilter(), 1, 10, ErrTVNotFound, true},
      {"an archived tab", "old", "", TVFilter(), 1, 10, ErrTVNotFound, true},
      {"an unknown tab", "nope", "", TVFilter(), 1, 10, ErrTVNotFound, true},
      {"a stale version on page 1", "all", "v", TVFilter(), 1, 10, ErrTVChanged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    TVPage page;
    // A leftover value shows that the output is reset even when the request is refused before any
    // statement.
    page.Total = 99;
    Status st = Page(c.key, c.version, c.filter, c.page, c.size, &page);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
    EXPECT_EQ(statements_.Sent() > 0, c.sends);
    EXPECT_EQ(page.Total, 0);
    EXPECT_TRUE(page.Templates.empty());
  }
  // The limits themselves are fine.
  TVPage page;
  // Size 100 equals kTVPageMaxSize, so it is accepted where 101 was refused.
  ZELNOR_EXPECT_OK(Page("all", "", TVFilter(), 1, 100, &page));
  // The version may be the one of the page handed in to be replaced.
  ZELNOR_EXPECT_OK(Page("all", page.Version, TVFilter(), 2, 1, &page));

  // "all" needs no row, but an empty catalog still fails.
  Run("DELETE FROM gallery_zelnor_tv_tabs");
  // The catalog is read before the tab is checked, so its error reaches the caller even for a key
  // that needs no tab row.
  Status st = Page("all", "", TVFilter(), 1, 10, &page);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Zelnor TV categories have not been initialized");
}

TEST_F(TVPageTest, ADoneContextSendsNoStatement) {
  Named("x");
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, stop] = WithTimeout(ctx_, std::chrono::nanoseconds(1));
  // Waits until the one-nanosecond deadline is reported, so that the call below starts with a
  // context that is already done.
  while (expired.Err().IsNil()) {
  }
  for (const Context* c : {&cancelled, &expired}) {
    statements_.Clear();
    TVPage page;
    // Called directly because Page passes the fixture's own context. The request is otherwise
    // valid, so the error has to come from the context.
    Status st = ListTVPage(handle_, *c, "all", "", TVFilter("x"), 1, 10, &page);
    ASSERT_FALSE(st.ok());
    // The caller must be able to tell a cancellation from an expired deadline, so each context's
    // own error has to come through.
    EXPECT_TRUE(st.error().Is(c->Err())) << st.error().Text();
    // Not even the BEGIN of the transaction may be sent.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

}  // namespace
}  // namespace zelnor::database
