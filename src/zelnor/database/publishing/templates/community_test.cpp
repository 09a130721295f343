/*
 * Tests the community list, pinned templates, durations and like toggle against a real database
 * with rows made by the moderation fixture. Expected lists are written newest first, with creation
 * times set apart where the order is checked. The statement recorder shows which calls return
 * without reaching the database and makes a chosen statement fail. The concurrency tests run
 * toggles on separate handles, once paused at a known point and once all together, to show that
 * the row lock keeps the count equal to the likes.
 */
#include "zelnor/database/publishing/templates/community.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/templates/moderation_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::ModerationTemplate;
using testsupport::ModerationTest;
using testsupport::RunAtOnce;
using IDList = std::vector<int64_t>;

// The certification cases are placed around this instant: 1650000000 lies before it and 1800000000
// after it.
const Time kNow = Time::FromUnix(1750000000, 0);

class CommunityTest : public ModerationTest {
 protected:
  // Adds a template that visitors can see. Calls that leave out the time share one creation time,
  // so a test that checks order passes its own.
  int64_t Public(int64_t user, const std::string& name, Time at = Time::FromUnix(1700000000, 0)) {
    ModerationTemplate t;
    t.user = user;
    t.name = name;
    t.status = "approved";
    t.published = true;
    t.createdAt = at;
    return Add(t);
  }
  // Calls the list with the fixed time kNow. A failure is reported and an empty result returned,
  // so the caller's comparisons still run.
  ListCommunityTemplatesResult Community(int64_t owner, int64_t viewer, bool favorites = false,
                                         bool tvShow = false, std::string_view search = "",
                                         int limit = 20, int offset = 0) {
    Result<ListCommunityTemplatesResult> r = ListCommunityTemplates(
        handle_, ctx_, owner, viewer, favorites, tvShow, search, limit, offset, kNow);
    ZELNOR_EXPECT_OK(r) << (r ? "" : r.error().Text());
    return r.value_or(ListCommunityTemplatesResult{});
  }
  // For results whose order is not fixed or not the point of the test; the argument is a copy, so
  // the caller's list stays as it was.
  static IDList Sorted(IDList ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(CommunityTest, OwnersSeeEverythingOfTheirOwn) {
  const int64_t pub = Public(1, "a", Time::FromUnix(1700000100, 0));
  ModerationTemplate hidden;
  hidden.user = 1;
  hidden.status = "approved";
  hidden.published = true;
  hidden.visible = false;
  const int64_t priv = Add(hidden);
  ModerationTemplate pending;
  pending.user = 1;
  const int64_t pend = Add(pending);
  const int64_t other = Public(2, "b", Time::FromUnix(1700000200, 0));
  // A copy of the hidden template with the deleted mark added: the owner sees the hidden one but
  // not this one.
  ModerationTemplate gone = hidden;
  gone.deleted = true;
  Add(gone);

  ListCommunityTemplatesResult own = Community(1, 1);
  // Just the public template has a time chosen here, so the owner's list is compared as a set.
  EXPECT_EQ(Sorted(IDs(own.Templates)), Sorted({pub, priv, pend}));
  EXPECT_EQ(own.Total, 3);
  ListCommunityTemplatesResult visitor = Community(1, 2);
  EXPECT_EQ(IDs(visitor.Templates), (IDList{pub}));
  // Owner and viewer are both 0 and so equal, yet the public filter must still apply.
  ListCommunityTemplatesResult everyone = Community(0, 0);
  EXPECT_EQ(IDs(everyone.Templates), (IDList{other, pub}));
  EXPECT_EQ(everyone.Total, 2);
  // The full list is other, pub; a limit of 1 at offset 1 leaves pub, while the total still counts
  // both.
  ListCommunityTemplatesResult page = Community(0, 1, false, false, "", 1, 1);
  EXPECT_EQ(IDs(page.Templates), (IDList{pub}));
  EXPECT_EQ(page.Total, 2);
}

TEST_F(CommunityTest, FavouritesTVShowAndSearch) {
  AddUser(1, "Sunny Author", "s@example.com");
  AddUser(2, "Other", "o@example.com");
  const int64_t a = Public(1, "first", Time::FromUnix(1700000100, 0));
  const int64_t b = Public(2, "Sunset", Time::FromUnix(1700000200, 0));
  ModerationTemplate described;
  described.user = 3;
  described.status = "approved";
  described.published = true;
  described.name = "plain";
  described.description = "about 50% off";
  described.createdAt = Time::FromUnix(1700000300, 0);
  const int64_t c = Add(described);
  // User 9 likes template b directly in the table; the favourites filter reads these rows and not
  // the counter on the template.
  Run("INSERT INTO template_likes (user_id, template_id, created_at) VALUES (9, " +
      std::to_string(b) + ", now())");

  EXPECT_EQ(Community(0, 8, true).Total, 0);
  EXPECT_TRUE(Community(0, 8, true).Templates.empty());
  EXPECT_EQ(IDs(Community(0, 9, true).Templates), (IDList{b}));

  // Only user 1 holds a certification in force at now.
  AddCertification(1, "featured", Time::FromUnix(1600000000, 0));
  AddCertification(2, "super", Time::FromUnix(1800000000, 0));  // scheduled
  AddCertification(2, "featured", Time::FromUnix(1600000000, 0),
                   Time::FromUnix(1650000000, 0));  // expired
  AddCertification(3, "super", Time::FromUnix(1600000000, 0), std::nullopt,
                   Time::FromUnix(1650000000, 0));  // revoked
  // User 2 has one certification that has not begun and one that has ended, and user 3's was
  // revoked although its start has passed. That leaves template a of user 1.
  EXPECT_EQ(IDs(Community(0, 0, false, true).Templates), (IDList{a}));

  // The wanted ids are in list order, so for "SUN" the later template b comes before a.
  struct Case {
    const char* search;
    IDList want;
  };
  const std::vector<Case> cases = {
      {"SUN", {b, a}},  // the name of b, the author of a
      {"50%", {c}},     // the description
      {"%", {c}},       // the percent sign of the description, not a wildcard
      {"f_rst", {}},    // the underscore is a character, not a wildcard
      {"nothing", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.search);
    ListCommunityTemplatesResult r = Community(0, 0, false, false, tc.search);
    EXPECT_EQ(IDs(r.Templates), tc.want);
    EXPECT_EQ(r.Total, static_cast<int64_t>(tc.want.size()));
  }
}

// The visitor's text is matched as it stands: "%" and "_" are characters, not wildcards.
TEST_F(CommunityTest, SearchMatchesWildcardsLiterally) {
  const int64_t juice = Public(1, "100% juice", Time::FromUnix(1700000400, 0));
  const int64_t mix = Public(1, "a_c mix", Time::FromUnix(1700000500, 0));
  // These names are there to be matched wrongly: with live wildcards "100%" would also find "1000
  // ways", "a_c" would find "abc", and "%" or "_" alone would find them all.
  for (const std::string name : {"1000 ways", "abc", "plain"}) Public(1, name);
  struct Case {
    const char* search;
    IDList want;
  };
  const Case cases[] = {
      {"100%", {juice}},
      {"%", {juice}},
      {"a_c", {mix}},
      {"_", {mix}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.search);
    ListCommunityTemplatesResult r = Community(0, 0, false, false, tc.search);
    EXPECT_EQ(IDs(r.Templates), tc.want);
    EXPECT_EQ(r.Total, static_cast<int64_t>(tc.want.size()));
  }
}

TEST_F(CommunityTest, PinnedTemplatesByID) {
  const int64_t pub = Public(1, "a");
  ModerationTemplate hidden;
  hidden.user = 1;
  hidden.visible = false;
  const int64_t priv = Add(hidden);
  const int64_t foreign = Public(2, "b");
  // The foreign and the missing id are dropped without an error, and the owner gets the hidden
  // template as well as the public one.
  Result<std::vector<TemplatesPO>> own =
      CreatorTemplatesByIDs(handle_, ctx_, {pub, priv, foreign, 999999}, 1, 1);
  ZELNOR_ASSERT_OK(own);
  EXPECT_EQ(Sorted(IDs(*own)), Sorted({pub, priv}));
  // Viewer 5 is not the owner, so the hidden template drops out too.
  Result<std::vector<TemplatesPO>> seen =
      CreatorTemplatesByIDs(handle_, ctx_, {pub, priv, foreign}, 1, 5);
  ZELNOR_ASSERT_OK(seen);
  EXPECT_EQ(IDs(*seen), (IDList{pub}));
  statements_.Clear();
  Result<std::vector<TemplatesPO>> none = CreatorTemplatesByIDs(handle_, ctx_, {}, 1, 1);
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // An empty id list is answered without a statement.
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(CommunityTest, PinnedListValidation) {
  IDList own;
  // 101 templates give both sides of the limit: the first 100 form a valid list and the full set
  // is one too many.
  for (int i = 0; i < 101; ++i) {
    ModerationTemplate t;
    t.user = 1;
    t.status = i % 2 == 0 ? "pending" : "approved";  // any status of their own may be pinned
    own.push_back(Add(t));
  }
  const int64_t foreign = Public(2, "b");
  ModerationTemplate gone;
  gone.user = 1;
  gone.deleted = true;
  const int64_t deleted = Add(gone);
  const IDList hundred(own.begin(), own.begin() + 100);

  // An empty wantText stands for success unless notFound is set, in which case the error is
  // compared by identity and not by its text. The default for sendsNothing fits the cases that are
  // refused or accepted before the query; the others turn it off.
  struct Case {
    const char* name;
    int64_t user;
    IDList ids;
    std::string wantText;   // "" for success
    bool notFound = false;  // orm::ErrRecordNotFound
    bool sendsNothing = true;
  };
  // Cases refused for the form of the list need no stored rows, so {4, 4} may name a template that
  // does not exist. The one with -3 after a good id shows that the check goes on past the first
  // element.
  const std::vector<Case> cases = {
      {"100 own templates", 1, hundred, "", false, false},
      {"101 ids", 1, own, "at most 100 pinned templates"},
      {"a repeated id", 1, {4, 4}, "invalid or duplicate template_id"},
      {"a zero id", 1, {0}, "invalid or duplicate template_id"},
      {"a negative id after a good one", 1, {own[0], -3}, "invalid or duplicate template_id"},
      {"a foreign template", 1, {own[0], foreign}, "", true, false},
      {"a deleted template", 1, {deleted}, "", true, false},
      {"a missing template", 1, {999999}, "", true, false},
      {"no user", 0, {own[0]}, "", true},
      {"empty", 1, {}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    statements_.Clear();
    Status st = ValidateCreatorPinnedTemplates(handle_, ctx_, tc.user, tc.ids);
    if (tc.notFound) {
      EXPECT_TRUE(!st && st.error().Is(orm::ErrRecordNotFound)) << (st ? "ok" : st.error().Text());
    } else if (!tc.wantText.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), tc.wantText);
    } else {
      ZELNOR_EXPECT_OK(st);
    }
    if (tc.sendsNothing) {
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

TEST_F(CommunityTest, DurationsOfVideoEditorTemplates) {
  // p1 and p2 are live video-editor projects. p3 has another type and p4 is deleted, so both are
  // dropped by the project query although they have storyboards.
  Run("INSERT INTO projects (project_id, user_id, type, is_deleted) VALUES ('p1', 1, "
      "'video_editor', false), ('p2', 1, 'video_editor', false), ('p3', 1, 'canvas', false), "
      "('p4', 1, 'video_editor', true)");
  // s2 is newer than s1 and has an empty node id, which counts as unbound just as NULL does. s4 is
  // the newest of p2 but belongs to a node, so s3 has to be chosen instead.
  Run("INSERT INTO storyboards (id, project_id, thread_id, user_id, workflow_node_id, duration, "
      "created_at, updated_at) SELECT id, project_id, 'thread-' || id, 1, node, duration, "
      "created::timestamptz, now() FROM (VALUES "
      "('s1', 'p1', NULL, 5, '2024-01-01'), ('s2', 'p1', '', 0, '2024-02-01'), "
      "('s3', 'p2', NULL, 12.5, '2024-01-01'), ('s4', 'p2', 'node-1', 99, '2024-03-01'), "
      "('s5', 'p3', NULL, 7, '2024-01-01'), ('s6', 'p4', NULL, 8, '2024-01-01')) "
      "AS v (id, project_id, node, duration, created)");
  std::vector<TemplatesPO> templates;
  // Sets just the three fields that the duration lookup reads; the templates themselves are never
  // stored.
  auto add = [&](int64_t id, const std::string& type, const std::string& source) {
    TemplatesPO t;
    t.ID = id;
    t.SourceType = type;
    t.SourceID = source;
    templates.push_back(t);
  };
  add(1, "project", "p1");
  add(2, "project", "p2");
  add(3, "project", "p3");
  add(4, "project", "p4");
  add(5, "resource", "p2");
  add(6, "project", "");
  add(7, "project", "p2");
  statements_.Clear();
  Result<std::map<int64_t, double>> got = CreatorTemplateDurations(handle_, ctx_, templates);
  ZELNOR_ASSERT_OK(got);
  // The last lookup goes by source id alone, so template 5 finds p2's storyboard too.
  EXPECT_EQ(*got, (std::map<int64_t, double>{{2, 12.5}, {5, 12.5}, {7, 12.5}}));
  EXPECT_EQ(statements_.Sent(), 2u);

  statements_.Clear();
  // These are templates 5 and 6, one of type "resource" and one without a source id. Neither adds
  // a project, so nothing is sent, and template 5 now gets no duration: it had one above just
  // because templates 2 and 7 brought in p2.
  got = CreatorTemplateDurations(handle_, ctx_, {templates[4], templates[5]});
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
  got = CreatorTemplateDurations(handle_, ctx_, {templates[2]});
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
  // Template 3 points at p3, which the project query rejects, so the storyboard query is not sent.
  EXPECT_EQ(statements_.Sent(), 1u);
}

TEST_F(CommunityTest, ToggleLikeTwice) {
  ModerationTemplate t;
  // The counter starts at 4 with no like rows behind it, which shows that the toggle adds to the
  // stored value, 4 to 5 and back to 4, and does not recount the rows.
  t.likes = 4;
  t.visible = false;  // status and visibility are not tested
  const int64_t id = Add(t);
  Result<ToggleCreatorTemplateLikeResult> first = ToggleCreatorTemplateLike(handle_, ctx_, 7, id);
  ZELNOR_ASSERT_OK(first);
  EXPECT_TRUE(first->Liked);
  EXPECT_EQ(first->LikeCount, 5);
  Result<ToggleCreatorTemplateLikeResult> second = ToggleCreatorTemplateLike(handle_, ctx_, 7, id);
  ZELNOR_ASSERT_OK(second);
  EXPECT_FALSE(second->Liked);
  EXPECT_EQ(second->LikeCount, 4);
  EXPECT_EQ(Count("SELECT count(*) FROM template_likes"), 0);

  ModerationTemplate gone;
  gone.deleted = true;
  // A deleted template and an id that was never given out must end in the same error.
  for (int64_t missing : {Add(gone), int64_t{999999}}) {
    Result<ToggleCreatorTemplateLikeResult> r =
        ToggleCreatorTemplateLike(handle_, ctx_, 7, missing);
    EXPECT_TRUE(!r && r.error().Is(orm::ErrRecordNotFound));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM template_likes"), 0);
}

TEST_F(CommunityTest, ToggleFailingMidwayChangesNothing) {
  const int64_t id = Add({});
  // BEGIN, lock, has-liked, the like (in a savepoint: SAVEPOINT, INSERT, RELEASE), the counter.
  for (size_t k = 2; k <= 7; ++k) {
    SCOPED_TRACE(k);
    // Clearing the recorder starts the count again, so that k refers to the statements of this
    // toggle alone.
    statements_.Clear();
    statements_.FailAt(k, Errorf("injected"));
    Result<ToggleCreatorTemplateLikeResult> r = ToggleCreatorTemplateLike(handle_, ctx_, 7, id);
    EXPECT_FALSE(r.has_value());
    // The template is used again in each round, which works because a failed toggle must leave it
    // with no likes and a count of 0.
    EXPECT_EQ(Count("SELECT count(*) FROM template_likes"), 0);
    EXPECT_EQ(Column("like_count", id), 0);
  }
}

// The toggle takes the template row before the like: a second toggle of the same template waits on
// the row while the first is between its lock and its like.
TEST_F(CommunityTest, TogglesOfOneTemplateQueueOnTheTemplateRow) {
  const int64_t id = Add({});
  // The pause takes hold at the toggle's first statement that names template_likes. By then the
  // first toggle holds the row lock but has not yet added its like.
  testsupport::StatementPause afterLock(
      [](std::string_view sql) { return sql.find("template_likes") != std::string_view::npos; });
  orm::Options options;
  options.clock = clock_.AsClock();
  options.observer = afterLock.Observer();
  Result<orm::Session> paused = OpenSession(std::move(options));
  ZELNOR_ASSERT_OK(paused);
  // Starting from an error means that a thread which never stored its result fails the checks at
  // the end.
  Result<ToggleCreatorTemplateLikeResult> first = Fail(Errorf("not run"));
  std::thread a([&] { first = ToggleCreatorTemplateLike(Database(*paused, false), ctx_, 1, id); });
  ASSERT_TRUE(afterLock.WaitReached());
  Result<ToggleCreatorTemplateLikeResult> second = Fail(Errorf("not run"));
  // The second toggle needs a handle of its own, since it has to wait in the database while the
  // first one's session is paused.
  std::thread b([&] { second = ToggleCreatorTemplateLike(OwnHandle(), ctx_, 2, id); });
  // Waits until PostgreSQL lists a lock request in this database that is not granted, which is the
  // second toggle at the row. It gives up after 600 rounds of 50 ms, or 30 seconds.
  for (int i = 0; i < 600 && Count("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity s ON "
                                   "s.pid = l.pid WHERE s.datname = current_database() AND NOT "
                                   "l.granted") == 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // No like may exist yet: the first toggle is paused before its own, and the second has not got
  // past the lock.
  EXPECT_EQ(Count("SELECT count(*) FROM template_likes"), 0);
  afterLock.Release();
  a.join();
  b.join();
  ZELNOR_ASSERT_OK(first);
  ZELNOR_ASSERT_OK(second);
  // Each toggle must see a count of its own, 1 and 2. Had both worked from the same starting
  // state, the two results would be equal.
  EXPECT_EQ(std::min(first->LikeCount, second->LikeCount), 1);
  EXPECT_EQ(std::max(first->LikeCount, second->LikeCount), 2);
  EXPECT_EQ(Column("like_count", id), 2);
}

TEST_F(CommunityTest, ManyUsersTogglingOneTemplateKeepTheCount) {
  const int64_t id = Add({});
  constexpr int kUsers = 32;
  std::vector<Database> handles;
  // One handle per thread, made before the start, so that the threads meet at the row in the
  // database.
  for (int i = 0; i < kUsers; ++i) handles.push_back(OwnHandle());
  // Each thread writes just to its own slot, so no lock is needed, and the slots are read after
  // the run.
  std::vector<Error> errors(kUsers);
  RunAtOnce(kUsers, [&](int u) {
    // Users with an odd number toggle three times (liked), the others twice (not liked).
    const int times = u % 2 == 1 ? 3 : 2;
    for (int i = 0; i < times; ++i) {
      Result<ToggleCreatorTemplateLikeResult> r =
          ToggleCreatorTemplateLike(handles[u], ctx_, u + 1, id);
      if (!r) {
        errors[u] = r.error();
        return;
      }
    }
  });
  for (const Error& e : errors) EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(Count("SELECT count(*) FROM template_likes WHERE template_id = " + std::to_string(id)),
            kUsers / 2);
  EXPECT_EQ(Column("like_count", id), kUsers / 2);
}

TEST_F(CommunityTest, DoneContextsSendNothing) {
  // The arguments are chosen to get past the early returns. With an empty id list or no project
  // template a function would succeed without a statement, and the test would not reach the point
  // where the context matters.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ListCommunityTemplates",
           [&](const Context& c) {
             return ErrorOf(ListCommunityTemplates(handle_, c, 1, 2, true, true, "x", 10, 0, kNow));
           }},
          {"CreatorTemplatesByIDs",
           [&](const Context& c) { return ErrorOf(CreatorTemplatesByIDs(handle_, c, {1}, 1, 2)); }},
          {"ValidateCreatorPinnedTemplates",
           [&](const Context& c) {
             return ErrorOf(ValidateCreatorPinnedTemplates(handle_, c, 1, {1}));
           }},
          {"CreatorTemplateDurations",
           [&](const Context& c) {
             // A "project" template with a source id is the least that makes the function go on to
             // its first query.
             TemplatesPO t;
             t.ID = 1;
             t.SourceType = "project";
             t.SourceID = "p";
             return ErrorOf(CreatorTemplateDurations(handle_, c, {t}));
           }},
          {"ToggleCreatorTemplateLike",
           [&](const Context& c) { return ErrorOf(ToggleCreatorTemplateLike(handle_, c, 1, 1)); }},
      });
}

}  // namespace
}  // namespace zelnor::database
