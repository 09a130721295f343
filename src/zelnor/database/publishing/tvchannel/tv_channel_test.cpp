/*
 * Runs the tab catalog, its category rules and its locks against a database and checks both the
 * outcome and the SQL that was sent. Most tests start from the fixture's active tabs
 * featured_canvas, film and music, use raw SQL to set up states the edits would refuse or not
 * reach, and then call the operation through handle_. A successful change gives the catalog a new
 * version, so consecutive edits either read CatalogVersion() again or pass on the Version of the
 * last result. The statement recorder is cleared just before a call whose SQL is checked, since it
 * also holds what the setup sent. The concurrent tests open further sessions, and the last suite
 * repeats the removal check on PostgreSQL and SQLite.
 */
#include "zelnor/database/publishing/tvchannel/tv_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/tvchannel/tv_channel_internal.h"
#include "zelnor/database/publishing/tvchannel/tv_pins.h"
#include "zelnor/database/publishing/tvchannel/tv_testing.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::TVChannelTest;
using testsupport::TVTemplateSpec;

// Builds names at the length limit, which counts code points and not bytes: 64 copies of a
// four-byte character are 256 bytes and still a valid name. A count of zero or less gives an empty
// string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Starts an edit that changes nothing by itself: the optionals stay absent and OrderedKeys empty,
// so a test sets just the fields its action is about.
TVTabEdit EditAt(const std::string& version) {
  TVTabEdit e;
  e.ExpectedVersion = version;
  return e;
}

// The pointer leads into c.Tabs, so it is good only while that catalog lives; callers pass a
// dereferenced Result they keep in a local. Null means the key is not stored at all, whereas an
// archived tab is still found.
const TVTab* FindTab(const struct TVCatalog& c, const std::string& key) {
  for (const TVTab& t : c.Tabs) {
    if (t.Key == key) return &t;
  }
  return nullptr;
}

TEST(TVVersionTest, OneEncoderForEveryToken) {
  TVTab tab{"film", "Film", "", 3, true, std::nullopt};
  Result<std::string> json = json::Marshal(tab);
  ZELNOR_ASSERT_OK(json);
  // Pins the exact bytes that are hashed: the empty Chinese name is left out, while the absent
  // archive time is written as null. A change of field order or of either rule would change the
  // tokens clients hold.
  EXPECT_EQ(*json,
            R"({"key":"film","name":"Film","sort_order":3,"is_visible":true,"archived_at":null})");
  EXPECT_EQ(TVVersion(tab), TVVersionOfJSON(*json));
  EXPECT_EQ(TVVersion(tab).size(), 64u);
  // Two values become one array, with the vector nested inside it, so the boundary between the
  // values is part of what is hashed.
  EXPECT_EQ(TVVersion(std::string("all"), std::vector<int64_t>{3, 1}),
            TVVersionOfJSON(R"(["all",[3,1]])"));
  // Microsecond fractions are kept, so a change below the second changes the token.
  TVTab archived = tab;
  // The two archive times differ by one microsecond, the smallest step that is stored.
  archived.ArchivedAt = Time::FromUnixMicro(1'700'000'000'000'001);
  TVTab later = tab;
  later.ArchivedAt = Time::FromUnixMicro(1'700'000'000'000'002);
  EXPECT_NE(TVVersion(archived), TVVersion(later));
  EXPECT_NE(TVVersion(archived), TVVersion(tab));
}

TEST(TVNameConflictTest, Messages) {
  // The parentheses around the braced value are needed: the preprocessor would otherwise split the
  // macro's arguments at the comma inside the braces.
  EXPECT_EQ((TVTabNameConflict{true, true}).Message(),
            "English and Chinese category names are already in use");
  EXPECT_EQ((TVTabNameConflict{true, false}).Message(), "English category name is already in use");
  EXPECT_EQ((TVTabNameConflict{false, true}).Message(), "Chinese category name is already in use");
  Error e = TVTabNameConflict{true, false}.AsError();
  // As gives null when the error carries no such value, so this has to stop the test before the
  // next line dereferences it.
  ASSERT_NE(e.As<TVTabNameConflict>(), nullptr);
  EXPECT_TRUE(e.As<TVTabNameConflict>()->English);
}

TEST_F(TVChannelTest, CatalogReadsEveryTabInOrder) {
  // Archives music by SQL with a known fraction. It must keep its place in the list, and .123456
  // must come back as 123456 microseconds, since a rounded time would give another version token.
  Run("UPDATE gallery_zelnor_tv_tabs SET archived_at = '2024-01-02 03:04:05.123456+00' WHERE key "
      "= 'music'");
  Result<struct TVCatalog> c = TVCatalog(handle_, ctx_);
  ZELNOR_ASSERT_OK(c);
  ASSERT_EQ(c->Tabs.size(), 3u);
  EXPECT_EQ(c->Tabs[0].Key, "featured_canvas");
  EXPECT_EQ(c->Tabs[2].Key, "music");
  ASSERT_TRUE(c->Tabs[2].ArchivedAt.has_value());
  EXPECT_EQ(c->Tabs[2].ArchivedAt->UnixMicro() % 1'000'000, 123456);
  EXPECT_EQ(c->Version, TVVersion(c->Tabs));
  EXPECT_EQ(c->Version, CatalogVersion());  // the same content, the same token

  Run("DELETE FROM gallery_zelnor_tv_tabs");
  Result<struct TVCatalog> none = TVCatalog(handle_, ctx_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Zelnor TV categories have not been initialized");
  // The version "x" is stale as well, yet the edit reports the missing catalog: the tabs are read,
  // and that read fails, before there is a version to compare with.
  TVTabEdit edit = EditAt("x");
  Result<struct TVCatalog> edited = EditTVCatalog(handle_, ctx_, "order", "", edit, 1);
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().Text(), "Zelnor TV categories have not been initialized");
}

TEST_F(TVChannelTest, EmptyOrStaleVersionIsRefusedBeforeAnyWrite) {
  const std::string version = CatalogVersion();
  struct Case {
    const char* name;
    std::string expected;
    Error want;
  };
  const Case cases[] = {{"empty", "", ErrTVInvalid},
                        {"stale", "0" + version.substr(1), ErrTVChanged}};
  for (const Case& c : cases) {
    for (const char* action : {"create", "archive", "order", "purge", "rename"}) {
      // The fields suit several actions at once: a free name for create and rename, and a complete
      // order for order. The refusal therefore comes from the version and not from a missing
      // field.
      TVTabEdit edit = EditAt(c.expected);
      edit.Name = "Sport";
      edit.OrderedKeys = {"featured_canvas", "music", "film"};
      statements_.Clear();
      Result<struct TVCatalog> r = EditTVCatalog(handle_, ctx_, action, "film", edit, 7);
      ASSERT_FALSE(r.has_value()) << c.name << " " << action;
      EXPECT_TRUE(r.error().Is(c.want)) << c.name << " " << action << ": " << r.error().Text();
      // The exact list shows the order that matters: the lock comes before the read, so no other
      // catalog edit can slip in between reading the version and acting on it. An empty version
      // takes the same path, and the rollback releases the lock.
      EXPECT_EQ(statements_.Sql(),
                (std::vector<std::string>{
                    "BEGIN", "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                    "SELECT key, name, name_zh_cn, sort_order, is_visible, archived_at FROM "
                    "gallery_zelnor_tv_tabs ORDER BY sort_order, key",
                    "ROLLBACK"}))
          << c.name << " " << action;
    }
  }
  EXPECT_EQ(CatalogVersion(), version);
}

TEST_F(TVChannelTest, NameRules) {
  // The archived tab holds the names "Old" and "旧", which two later steps depend on: a create may
  // take them while the tab is archived, and restoring it afterwards must then fail.
  Run("INSERT INTO gallery_zelnor_tv_tabs (key, name, name_zh_cn, sort_order, archived_at) VALUES "
      "('old', 'Old', '旧', 5, now())");
  const std::string four = "\xF0\x9F\x8E\xAC";  // a four-byte character
  struct Case {
    const char* name;
    const char* action;
    const char* key;
    std::optional<std::string> english;
    std::optional<std::string> chinese;
    Error want;        // nil: succeeds
    int conflict = 0;  // 1 English, 2 Chinese, 3 both
  };
  // The rows run in order on one catalog and successes stay, so a new row must fit what the
  // earlier ones left behind: music keeps its 64-character name, and "Old" stays in use. "News" is
  // free throughout because each row that tries it is refused. Outer spaces are trimmed before
  // comparing, so " All " counts as All, but a trailing newline is refused as a control character
  // and not trimmed away.
  const Case cases[] = {
      {"all", "create", "", "all", std::nullopt, ErrTVInvalid},
      {"ALL", "rename", "film", "ALL", std::nullopt, ErrTVInvalid},
      {"padded All", "create", "", " All ", std::nullopt, ErrTVInvalid},
      {"blank", "create", "", "   ", std::nullopt, ErrTVInvalid},
      {"Chinese All", "create", "", "News", "全部", ErrTVInvalid},
      {"64 four-byte characters", "rename", "music", Repeat(four, 64), std::nullopt, Error()},
      {"65 four-byte characters", "rename", "music", Repeat(four, 65), std::nullopt, ErrTVInvalid},
      {"65 Chinese characters", "rename", "film", std::nullopt, Repeat("电", 65), ErrTVInvalid},
      {"trailing newline", "rename", "film", "News\n", std::nullopt, ErrTVInvalid},
      {"U+0085", "rename", "film", "News\xC2\x85", std::nullopt, ErrTVInvalid},
      {"control in Chinese", "rename", "film", std::nullopt, "新闻\t", ErrTVInvalid},
      {"English conflict ignores case", "create", "", "film", std::nullopt, Error(), 1},
      {"Chinese conflict", "create", "", "News", "电影", Error(), 2},
      {"both conflict", "rename", "music", "FILM", "电影", Error(), 3},
      {"Chinese differs by case only", "create", "", "News", "精选 ", Error(), 2},
      {"archived names are free", "create", "", "Old", "旧", Error()},
      {"own name again", "rename", "film", "Film", "电影", Error()},
      {"empty Chinese never conflicts", "rename", "music", std::nullopt, "", Error()},
      {"create needs a name", "create", "", std::nullopt, "新闻", ErrTVInvalid},
  };
  for (const Case& c : cases) {
    // Read afresh for each row, because an earlier success may have changed the version and this
    // edit would then fail with ErrTVChanged.
    TVTabEdit edit = EditAt(CatalogVersion());
    edit.Name = c.english;
    edit.NameZhCN = c.chinese;
    Result<struct TVCatalog> r = EditTVCatalog(handle_, ctx_, c.action, c.key, edit, 9);
    // Conflict rows leave want nil, which otherwise stands for success, so the conflict number has
    // to be looked at first.
    if (c.conflict != 0) {
      ASSERT_FALSE(r.has_value()) << c.name;
      const TVTabNameConflict* conflict = r.error().As<TVTabNameConflict>();
      ASSERT_NE(conflict, nullptr) << c.name << ": " << r.error().Text();
      // The number is read as two bits: 1 sets English, 2 sets Chinese, and 3 sets both, so a
      // conflict reported for the wrong language fails too.
      EXPECT_EQ(conflict->English, (c.conflict & 1) != 0) << c.name;
      EXPECT_EQ(conflict->Chinese, (c.conflict & 2) != 0) << c.name;
    } else if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Text();
    } else {
      ZELNOR_EXPECT_OK(r) << c.name << ": " << r.error().Text();
    }
  }
  // Restoring a tab whose names an active tab took meanwhile ("Old", created above) is a conflict.
  Result<struct TVCatalog> restored =
      EditTVCatalog(handle_, ctx_, "restore", "old", EditAt(CatalogVersion()), 9);
  ASSERT_FALSE(restored.has_value());
  ASSERT_NE(restored.error().As<TVTabNameConflict>(), nullptr) << restored.error().Text();
  EXPECT_TRUE(restored.error().As<TVTabNameConflict>()->English);
  EXPECT_TRUE(restored.error().As<TVTabNameConflict>()->Chinese);
}

TEST_F(TVChannelTest, Actions) {
  Run("INSERT INTO gallery_zelnor_tv_tabs (key, name, sort_order, archived_at) VALUES "
      "('old', 'Old', 9, now())");
  struct Case {
    const char* name;
    const char* action;
    const char* key;
    std::vector<std::string> order;
    Error want;
  };
  // Three of the bad orders hold three keys, as many as there are active tabs, so comparing the
  // counts would let them through; the keys themselves must be matched, and a repeated one
  // noticed. The actions "rename" and "show" have no rule of their own and are handled as a plain
  // edit of the tab.
  const Case refused[] = {
      {"order leaves a tab out", "order", "", {"film", "featured_canvas"}, ErrTVInvalid},
      {"order names an archived tab",
       "order",
       "",
       {"film", "featured_canvas", "old"},
       ErrTVInvalid},
      {"order names an unknown tab", "order", "", {"film", "featured_canvas", "x"}, ErrTVInvalid},
      {"order repeats a tab", "order", "", {"film", "film", "music"}, ErrTVInvalid},
      {"purge an unknown tab", "purge", "x", {}, ErrTVNotFound},
      {"purge an active tab", "purge", "film", {}, ErrTVInvalid},
      {"archive featured_canvas", "archive", "featured_canvas", {}, ErrTVInvalid},
      {"archive an unknown tab", "archive", "x", {}, ErrTVNotFound},
      {"restore an unknown tab", "restore", "x", {}, ErrTVNotFound},
      {"edit an archived tab", "rename", "old", {}, ErrTVNotFound},
      {"show an archived tab", "show", "old", {}, ErrTVNotFound},
  };
  // One version serves all the refused edits, since none of them may change the catalog. If one
  // did, the next would fail with ErrTVChanged instead of the error it expects.
  const std::string before = CatalogVersion();
  for (const Case& c : refused) {
    TVTabEdit edit = EditAt(before);
    edit.OrderedKeys = c.order;
    edit.IsVisible = true;
    statements_.Clear();
    Result<struct TVCatalog> r = EditTVCatalog(handle_, ctx_, c.action, c.key, edit, 3);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(Writes().empty()) << c.name;
  }
  EXPECT_EQ(CatalogVersion(), before);

  // A reorder gives the active tabs 2..k+1 in list order and writes only the rows that move.
  TVTabEdit order = EditAt(before);
  order.OrderedKeys = {"featured_canvas", "music", "film"};
  statements_.Clear();
  Result<struct TVCatalog> reordered = EditTVCatalog(handle_, ctx_, "order", "", order, 3);
  ZELNOR_ASSERT_OK(reordered);
  // featured_canvas already stands at 2 and is left alone; music moves to 3 and film to 4, which
  // makes two writes. The archived tab old keeps 9, as an order covers active tabs only.
  EXPECT_EQ(Writes().size(), 2u);
  EXPECT_EQ(FindTab(*reordered, "music")->SortOrder, 3);
  EXPECT_EQ(FindTab(*reordered, "film")->SortOrder, 4);
  EXPECT_EQ(FindTab(*reordered, "old")->SortOrder, 9);
  EXPECT_NE(reordered->Version, before);

  // Setting the values a tab has writes nothing and leaves updated_at alone.
  TVTabEdit same = EditAt(reordered->Version);
  // The name is trimmed before it is compared with the stored one, so " Film " equals "Film" and
  // is no change.
  same.Name = " Film ";
  same.NameZhCN = "电影";
  same.IsVisible = true;
  statements_.Clear();
  Result<struct TVCatalog> unchanged = EditTVCatalog(handle_, ctx_, "edit", "film", same, 4);
  ZELNOR_ASSERT_OK(unchanged);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(unchanged->Version, reordered->Version);

  // A visibility change is written with the actor and the session's time.
  clock_.Advance(std::chrono::seconds(60));
  TVTabEdit hide = EditAt(unchanged->Version);
  hide.IsVisible = false;
  Result<struct TVCatalog> hidden = EditTVCatalog(handle_, ctx_, "edit", "film", hide, 4);
  ZELNOR_ASSERT_OK(hidden);
  EXPECT_FALSE(FindTab(*hidden, "film")->IsVisible);
  std::tuple<int64_t, Time> stamp;
  ASSERT_TRUE(db_.ScanRow(ctx_, &stamp,
                          "SELECT updated_by, updated_at FROM gallery_zelnor_tv_tabs WHERE key = "
                          "'film'")
                  .value_or(false));
  EXPECT_EQ(std::get<0>(stamp), 4);
  EXPECT_EQ(std::get<1>(stamp), clock_.StoredNow());

  // Create: hidden, after every tab (archived ones too), a "custom_" key of 43 characters.
  TVTabEdit create = EditAt(hidden->Version);
  create.Name = "News";
  // Asks for a visible tab on purpose: create ignores the flag, and the new tab must come back
  // hidden.
  create.IsVisible = true;
  Result<struct TVCatalog> created = EditTVCatalog(handle_, ctx_, "create", "", create, 5);
  ZELNOR_ASSERT_OK(created);
  const TVTab& news = created->Tabs.back();
  EXPECT_EQ(news.Name, "News");
  // The archived tab old still holds 9, so the new tab gets 10. Counting active tabs only would
  // have given 5.
  EXPECT_EQ(news.SortOrder, 10);
  EXPECT_FALSE(news.IsVisible);
  // The prefix "custom_" has 7 characters and a UUID in text form has 36, which makes 43.
  EXPECT_EQ(news.Key.size(), 43u);
  EXPECT_TRUE(news.Key.starts_with("custom_"));

  // Archive twice (the second writes nothing), restore last among the active tabs, archive, purge.
  std::string v = created->Version;
  // The recorder is cleared at the start of each round, so the check after the loop sees the
  // second archive alone. The version is carried over because the first archive changes it.
  for (const char* action : {"archive", "archive"}) {
    statements_.Clear();
    Result<struct TVCatalog> r = EditTVCatalog(handle_, ctx_, action, "film", EditAt(v), 6);
    ZELNOR_ASSERT_OK(r);
    EXPECT_TRUE(FindTab(*r, "film")->ArchivedAt.has_value());
    v = r->Version;
  }
  EXPECT_TRUE(Writes().empty());
  Result<struct TVCatalog> restored = EditTVCatalog(handle_, ctx_, "restore", "film", EditAt(v), 6);
  ZELNOR_ASSERT_OK(restored);
  EXPECT_FALSE(FindTab(*restored, "film")->ArchivedAt.has_value());
  // The tab does not get back the place it had before it was archived: it goes behind the highest
  // sort order, 10, and so gets 11.
  EXPECT_EQ(FindTab(*restored, "film")->SortOrder, 11);  // after News (10)

  int64_t pinned = AddTemplate();
  Pin(pinned, "old", 0);
  Member(pinned, "old");
  Member(pinned, "music");  // so old is not its last category
  Result<struct TVCatalog> purged =
      EditTVCatalog(handle_, ctx_, "purge", "old", EditAt(restored->Version), 6);
  ZELNOR_ASSERT_OK(purged);
  EXPECT_EQ(FindTab(*purged, "old"), nullptr);
  // Starts at -1 so that a count that was never filled in cannot pass for zero rows.
  int64_t rows = -1;
  ASSERT_TRUE(db_.ScanRow(ctx_, &rows,
                          "SELECT count(*) FROM gallery_zelnor_tv_template_tabs WHERE tab_key = "
                          "'old'")
                  .value_or(false));
  EXPECT_EQ(rows, 0);
}

// With a blank key the same name is an English conflict (see NameRules). Here the key names film
// itself, which takes film out of the comparison, and the edit fails later, at the insert.
TEST_F(TVChannelTest, ACreateNamingAnActiveTabComparesWithThatTab) {
  // The edited tab is left out of the conflict check, and an equal English name is not part of the
  // change: the insert then misses its name and fails.
  TVTabEdit edit = EditAt(CatalogVersion());
  edit.Name = "Film";
  Result<struct TVCatalog> r = EditTVCatalog(handle_, ctx_, "create", "film", edit, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().As<TVTabNameConflict>(), nullptr) << r.error().Text();
  EXPECT_NE(r.error().Text().find("name"), std::string::npos) << r.error().Text();
}

TEST_F(TVChannelTest, LastCategoryOfATemplate) {
  struct Case {
    const char* name;
    TVTemplateSpec spec;
    std::vector<std::string> otherTabs;  // memberships beside film
    bool inUse;
  };
  // Archiving film is refused only if a live, non-featured TV template would be left without a
  // category. Memberships in "all" and "featured_canvas" do not count as one, so a template
  // holding film and either of them still blocks the archive.
  const Case cases[] = {
      {"only category", {}, {}, true},
      {"another category", {}, {"music"}, false},
      {"featured template", {.canvasQuality = "featured"}, {}, false},
      {"without the TV tag", {.tags = {"other"}}, {}, false},
      {"deleted", {.deleted = true}, {}, false},
      {"featured_canvas is no category", {}, {"featured_canvas"}, true},
      {"all is no category", {}, {"all"}, true},
  };
  for (const Case& c : cases) {
    // Memberships of earlier rows must go: a template left with film as its only category would
    // block the archive in each later row.
    Run("DELETE FROM gallery_zelnor_tv_template_tabs");
    int64_t id = AddTemplate(c.spec);
    Member(id, "film");
    for (const std::string& tab : c.otherTabs) Member(id, tab);
    // The check is called directly before the archive is tried, since a successful archive commits
    // and would change the state it looks at. Both must agree.
    Status removal = db_.Transaction(
        ctx_, [&](orm::Session& tx) -> Status { return checkTVCategoryRemoval(tx, ctx_, "film"); });
    Result<struct TVCatalog> archived =
        EditTVCatalog(handle_, ctx_, "archive", "film", EditAt(CatalogVersion()), 1);
    if (c.inUse) {
      EXPECT_TRUE(ErrorOf(removal).Is(ErrTVCategoryInUse)) << c.name;
      ASSERT_FALSE(archived.has_value()) << c.name;
      EXPECT_TRUE(archived.error().Is(ErrTVCategoryInUse)) << c.name;
    } else {
      ZELNOR_EXPECT_OK(removal) << c.name;
      ZELNOR_ASSERT_OK(archived) << c.name << ": " << archived.error().Text();
      // Makes film active again for the next row. A refused archive was rolled back, so the other
      // branch has nothing to undo.
      Run("UPDATE gallery_zelnor_tv_tabs SET archived_at = NULL WHERE key = 'film'");
    }
  }
  // A membership in an archived tab does not count as another category.
  Run("DELETE FROM gallery_zelnor_tv_template_tabs");
  int64_t id = AddTemplate();
  Member(id, "film");
  Member(id, "music");
  // Archived by SQL, leaving the membership row in place: the template still has two memberships,
  // but only film is a live tab.
  Run("UPDATE gallery_zelnor_tv_tabs SET archived_at = now() WHERE key = 'music'");
  Result<struct TVCatalog> archived =
      EditTVCatalog(handle_, ctx_, "archive", "film", EditAt(CatalogVersion()), 1);
  ASSERT_FALSE(archived.has_value());
  EXPECT_TRUE(archived.error().Is(ErrTVCategoryInUse)) << archived.error().Text();
}

TEST_F(TVChannelTest, RequireTVCategory) {
  int64_t member = AddTemplate();
  Member(member, "film");
  int64_t archivedOnly = AddTemplate();
  Member(archivedOnly, "music");
  Run("UPDATE gallery_zelnor_tv_tabs SET archived_at = now() WHERE key = 'music'");
  // A pin alone is no membership: this template has a row for film, but without is_member set it
  // must not satisfy the rule.
  int64_t pinOnly = AddTemplate();
  Pin(pinOnly, "film", 0);
  const std::vector<std::string> tv = {"a", "zelnor_tv"};
  // Begins with the channel's tag but is a different one; tags are compared whole.
  const std::vector<std::string> other = {"zelnor_tv_x"};
  struct Case {
    const char* name;
    int64_t id;
    std::vector<std::string> tags;
    std::optional<std::string> quality;
    Error want;
    bool reads;
  };
  // The tags and quality are passed in and not taken from the stored template, so one template can
  // serve several rows. The two rows that must not read use pinOnly, which would fail if its
  // memberships were looked at, so their success shows that the rule was skipped.
  const Case cases[] = {
      {"not on the channel", pinOnly, other, std::nullopt, Error(), false},
      {"featured", pinOnly, tv, "featured", Error(), false},
      {"live membership", member, tv, "high", Error(), true},
      {"only an archived tab", archivedOnly, tv, std::nullopt, ErrTVCategoryRequired, true},
      {"pinned but no member", pinOnly, tv, std::nullopt, ErrTVCategoryRequired, true},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      return RequireTVCategory(tx, ctx_, c.id, c.tags, c.quality);
    });
    if (c.want) {
      EXPECT_TRUE(ErrorOf(st).Is(c.want)) << c.name;
    } else {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
    }
    std::vector<std::string> sql;
    // Drops the frame of the transaction the test itself opened and leaves what the rule sent.
    for (const std::string& s : statements_.Sql()) {
      if (s != "BEGIN" && s != "COMMIT" && s != "ROLLBACK") sql.push_back(s);
    }
    if (c.reads) {
      // The shared lock has to come first and the membership query second: once it is held, no
      // catalog edit can archive the tab between the query and the caller's commit.
      ASSERT_EQ(sql.size(), 2u) << c.name;
      EXPECT_EQ(sql[0], "SELECT pg_advisory_xact_lock_shared(hashtextextended($1, 0))") << c.name;
    } else {
      EXPECT_TRUE(sql.empty()) << c.name;
    }
  }
}

// A key of spaces counts as blank too. The actions "order" and "create" are left out because they
// name no tab, so a blank key is normal for them.
TEST_F(TVChannelTest, BlankKeysSendNothing) {
  for (const char* key : {"", "  "}) {
    for (const char* action : {"archive", "restore", "purge", "rename"}) {
      statements_.Clear();
      // The version "v" is stale, so ErrTVNotFound together with no statement sent shows that the
      // key is checked before the transaction begins.
      Result<struct TVCatalog> r = EditTVCatalog(handle_, ctx_, action, key, EditAt("v"), 1);
      ASSERT_FALSE(r.has_value()) << action;
      EXPECT_TRUE(r.error().Is(ErrTVNotFound)) << action << ": " << r.error().Text();
      // The error also matches the session layer's not-found error, so callers that test for that
      // one handle a missing tab as well.
      EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << action;
      EXPECT_EQ(statements_.Sent(), 0u) << action;
    }
    statements_.Clear();
    Result<struct TVPins> read = TVPins(handle_, ctx_, key);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().Is(ErrTVNotFound));
    TVPinEdit edit;
    edit.ExpectedVersion = "v";
    Result<struct TVPins> edited = EditTVPins(handle_, ctx_, key, edit, 1);
    ASSERT_FALSE(edited.has_value());
    EXPECT_TRUE(edited.error().Is(ErrTVNotFound));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(TVChannelTest, ADoneContextSendsNothing) {
  // Cancelled before the first call, so each operation has to look at the context before it sends
  // anything, BEGIN included.
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  TVPinEdit pins;
  // A version is given so that an empty one cannot be the reason for the refusal.
  pins.ExpectedVersion = "v";
  struct Case {
    const char* name;
    std::function<Error()> call;
  };
  const Case cases[] = {
      {"catalog", [&] { return ErrorOf(TVCatalog(handle_, done)); }},
      {"edit catalog",
       [&] { return ErrorOf(EditTVCatalog(handle_, done, "archive", "film", EditAt("v"), 1)); }},
      {"pins", [&] { return ErrorOf(TVPins(handle_, done, "all")); }},
      {"edit pins", [&] { return ErrorOf(EditTVPins(handle_, done, "all", pins, 1)); }},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Error err = c.call();
    EXPECT_TRUE(err.Is(context::Canceled)) << c.name << ": " << err.Text();
    EXPECT_TRUE(statements_.Statements().empty()) << c.name;
  }
}

TEST_F(TVChannelTest, OneOfEightCatalogEditsWins) {
  const std::string version = CatalogVersion();
  constexpr int kEditors = 8;
  // Each editor gets a session of its own, so the eight transactions can be open together and meet
  // at the advisory lock. They are opened beforehand so that a failed open ends the test before
  // any editor starts.
  std::vector<orm::Session> sessions;
  for (int i = 0; i < kEditors; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    sessions.push_back(*s);
  }
  std::vector<Error> errors(kEditors);
  testsupport::RunAtOnce(kEditors, [&](int i) {
    TVTabEdit edit = EditAt(version);
    // Each name differs from "Film" and from the others, so the winner is sure to change the
    // version. An edit that changed nothing would keep the token, and a second editor could then
    // succeed with it.
    edit.Name = "Film " + std::to_string(i);
    // Each editor writes its own slot of a vector that is already at full size, so the slots need
    // no mutex.
    errors[i] = ErrorOf(EditTVCatalog(Database(sessions[i], false), ctx_, "edit", "film", edit, i));
  });
  int won = 0;
  for (const Error& e : errors) {
    if (!e) {
      ++won;
    } else {
      EXPECT_TRUE(e.Is(ErrTVChanged)) << e.Text();
    }
  }
  // The editors take the lock one after another: the first finds its version current and commits,
  // and the seven others read the changed catalog and get ErrTVChanged.
  EXPECT_EQ(won, 1);
}

TEST_F(TVChannelTest, AnArchiveWaitsForAMembershipWriterThenFails) {
  // A second connection holds the shared catalog key and makes film the only category of a TV
  // template; the archive of film waits for it, then sees the membership.
  int64_t id = AddTemplate();
  // Stays current throughout, since the token covers the tabs and not the memberships the writer
  // adds. The archive must therefore fail on the category rule and not with ErrTVChanged.
  const std::string version = CatalogVersion();
  Result<orm::Session> writer = OpenSession();
  ZELNOR_ASSERT_OK(writer);
  // The shared key is held until this transaction commits, which is what keeps the archive
  // waiting.
  Result<orm::Session> tx = writer->Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  ZELNOR_ASSERT_OK(LockTVCategorySelection(*tx, ctx_));
  ZELNOR_ASSERT_OK(tx->Exec(ctx_,
                            "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, "
                            "is_member) VALUES (?, 'film', true)",
                            id));
  Result<orm::Session> archiver = OpenSession();
  ZELNOR_ASSERT_OK(archiver);
  // A plain value is enough here because it is read only after the join; the flag is atomic
  // because it is read while the thread may still be running.
  Error archiveErr;
  std::atomic<bool> finished{false};
  std::thread archive([&] {
    archiveErr = ErrorOf(
        EditTVCatalog(Database(*archiver, false), ctx_, "archive", "film", EditAt(version), 1));
    finished = true;
  });
  bool waiting = false;
  // Waits up to 6 seconds (600 times 10 ms) until the server reports one waiter on an advisory
  // lock. Committing without that proof could let the archive run wholly after the writer, and the
  // test would show nothing about the lock.
  for (int i = 0; i < 600 && !waiting; ++i) {
    waiting = AdvisoryWaiters() == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // These two are EXPECTs so that the test goes on after a failure: the commit is what lets the
  // archive proceed, and its thread has to be joined.
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(finished);
  ZELNOR_ASSERT_OK(tx->Commit(ctx_));
  archive.join();
  EXPECT_TRUE(archiveErr.Is(ErrTVCategoryInUse)) << archiveErr.Text();
}

TEST_F(TVChannelTest, BaseScriptStatements) {
  std::span<const std::string_view> all = TVBaseDDL();
  // One lock timeout, ten template columns and the four statements of the table part make 15.
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all.front(), "SET LOCAL lock_timeout = '5s'");
  EXPECT_EQ(TVTableDDL().size(), 4u);
  Result<std::vector<orm::IndexInfo>> indexes =
      db_.Indexes(ctx_, "gallery_zelnor_tv_template_tabs");
  ZELNOR_ASSERT_OK(indexes);
  std::map<std::string, std::string> predicates;
  // A missing index reads as an empty predicate below, so a dropped index fails the comparison
  // just as a changed one does.
  for (const orm::IndexInfo& i : *indexes) predicates[i.name] = i.predicate;
  EXPECT_EQ(predicates["idx_gallery_zelnor_tv_template_tabs_member"], "is_member");
  EXPECT_EQ(predicates["idx_gallery_zelnor_tv_template_tabs_pin_order"],
            "pin_sort_index IS NOT NULL");
  // The whole script on a templates table of the base columns alone.
  Run("DROP TABLE gallery_zelnor_tv_template_tabs, gallery_zelnor_tv_tabs, templates");
  Run("CREATE TABLE templates (id bigserial PRIMARY KEY, tag text[], deleted_at timestamptz)");
  // The script needs one transaction, because SET LOCAL lasts only until the transaction ends. The
  // first failing statement returns its error, which rolls back those before it.
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    for (std::string_view sql : TVBaseDDL()) {
      if (Result<int64_t> r = tx.Exec(ctx_, sql); !r) return Fail(r.error());
    }
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  Result<std::vector<orm::ColumnInfo>> cols = db_.Columns(ctx_, "templates");
  ZELNOR_ASSERT_OK(cols);
  // The three base columns and the ten the script adds.
  EXPECT_EQ(cols->size(), 13u);
}

// The removal check on both dialects: PostgreSQL keeps tags as a text array, SQLite as JSON text.
class TVCategoryRemovalDialectTest : public testsupport::DialectSessionTest {
 protected:
  // ASSERT returns from this helper only, so a failed statement marks the test as failed while the
  // calling test carries on.
  void Exec(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }
  const Context ctx_ = Context::Background();
};

TEST_P(TVCategoryRemovalDialectTest, LastCategory) {
  // PostgreSQL gets the real schema: templates from its record, then the table part of the base
  // script. The full script would try to add the template columns again.
  if (postgres()) {
    ZELNOR_ASSERT_OK(db_.AutoMigrate<TemplatesPO>(ctx_));
    for (std::string_view sql : TVTableDDL()) Exec(std::string(sql));
  } else {
    // The SQLite tables are written out by hand with fewer columns, and hold tags and times as
    // text. A column that the removal query starts to use must be added here as well.
    Exec(
        "CREATE TABLE templates (id INTEGER PRIMARY KEY, tag TEXT, canvas_quality TEXT, "
        "deleted_at TEXT)");
    Exec(
        "CREATE TABLE gallery_zelnor_tv_tabs (key TEXT PRIMARY KEY, name TEXT NOT NULL, "
        "sort_order INTEGER NOT NULL, archived_at TEXT)");
    Exec(
        "CREATE TABLE gallery_zelnor_tv_template_tabs (template_id INTEGER NOT NULL, tab_key "
        "TEXT NOT NULL, is_member BOOLEAN NOT NULL DEFAULT false, pin_sort_index INTEGER, "
        "PRIMARY KEY (template_id, tab_key))");
  }
  Exec(
      "INSERT INTO gallery_zelnor_tv_tabs (key, name, sort_order) VALUES ('film', 'Film', 3), "
      "('music', 'Music', 4)");
  // The same tag list in each dialect's form: an array literal on PostgreSQL and a JSON array in a
  // text on SQLite. The other tag contains the channel's tag as a prefix, so a plain text search
  // for it would wrongly count template 3.
  const std::string tv = postgres() ? "ARRAY['zelnor_tv']" : "'[\"zelnor_tv\"]'";
  const std::string other = postgres() ? "ARRAY['zelnor_tv_x']" : "'[\"zelnor_tv_x\"]'";
  // 1: TV, film only; 2: TV, film and music; 3: not on the channel; 4: featured.
  Exec("INSERT INTO templates (id, tag, canvas_quality) VALUES (1, " + tv + ", NULL), (2, " + tv +
       ", 'high'), (3, " + other + ", NULL), (4, " + tv + ", 'featured')");
  Exec(
      "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, is_member) VALUES "
      "(1, 'film', true), (2, 'film', true), (2, 'music', true), (3, 'music', true), "
      "(4, 'music', true)");
  // Each call runs in a new transaction and only reads, so it can be repeated, as the failure
  // message for music does.
  auto removal = [&](const char* key) {
    return ErrorOf(db_.Transaction(
        ctx_, [&](orm::Session& tx) -> Status { return checkTVCategoryRemoval(tx, ctx_, key); }));
  };
  // Template 1 has film alone and blocks its removal. Nothing blocks music: template 2 also has
  // film, template 3 is not on the channel and template 4 is featured.
  EXPECT_TRUE(removal("film").Is(ErrTVCategoryInUse));
  EXPECT_FALSE(removal("music")) << removal("music").Text();
  // Once template 1 is marked deleted it no longer counts, and template 2 still has music, so film
  // becomes removable.
  Exec("UPDATE templates SET deleted_at = '2024-01-02 03:04:05' WHERE id = 1");
  EXPECT_FALSE(removal("film"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, TVCategoryRemovalDialectTest,
                         ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::database
