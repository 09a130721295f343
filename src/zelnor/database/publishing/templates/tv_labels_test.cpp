/*
 * Checks how a template's TV labels (the zelnor_tv tag, the featured canvas grade and the tab
 * memberships) are read and edited, against a PostgreSQL database. A typical test adds a template,
 * gives it tab rows, reads its labeling version, passes that version back with an edit, and
 * compares the stored rows or a full snapshot. statements_ records the SQL sent through both
 * handle_ and guarded_, so a test clears it just before the call it measures. The race tests keep
 * one transaction open on a second connection, wait until another session is blocked on a lock,
 * then release the first and check what the second finds.
 */
#include "zelnor/database/publishing/templates/tv_labels.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/guard.h"
#include "zelnor/database/publishing/templates/guard_testing.h"
#include "zelnor/database/publishing/templates/media_recognition_internal.h"
#include "zelnor/database/publishing/tvchannel/tv_testing.h"
#include "zelnor/database/resource_store.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorIs;
using testsupport::TVChannelTest;
using testsupport::TVTemplateSpec;

// Templates of owner 1 made from project p1 (workspace ws-1), with the TV catalog of TVChannelTest:
// featured_canvas, film, music, and the archived tab old.
class TVLabelsTest : public TVChannelTest {
 protected:
  void SetUp() override {
    TVChannelTest::SetUp();
    // A skip or fatal failure inside the parent SetUp returns from that function alone, so it has
    // to be tested here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<ProjectPO, WorkspacePO, ThreadPO, ResourcePO, AccountDeletionFencePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    WorkspacePO w;
    w.WorkspaceID = "ws-1";
    w.OstrandeWorkspaceID = "pub-ws-1";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
    ProjectPO p;
    p.ProjectID = "p1";
    p.UserID = 1;
    p.LegacyWorkspaceID = "ws-1";
    p.OstrandeWorkspaceID = "pub-ws-1";
    p.Type = "canvas";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
    Run("INSERT INTO gallery_zelnor_tv_tabs (key, name, sort_order, archived_at) VALUES "
        "('old', 'Old', 5, now())");
    // guarded_ sits on the same db_ session, so its statements reach the same recorder; the
    // difference is that the account deletion guards are switched on.
    guarded_ = Database(db_, false);
    ZELNOR_ASSERT_OK(guarded_.EnableAccountDeletionGuards(ctx_));
    // Drops the setup's own statements, so that a test's counts and positions start from its own
    // calls.
    statements_.Clear();
  }

  // A live TV template of owner 1 from project p1.
  int64_t Add(const TVTemplateSpec& spec = {}) {
    const int64_t id = AddTemplate(spec);
    // Runs after AddTemplate, so owner, source and preview are the same for each template whatever
    // the spec holds.
    Run("UPDATE templates SET user_id = 1, source_type = 'project', source_id = 'p1', "
        "preview_path = 'preview/a.mp4' WHERE id = " +
        std::to_string(id));
    return id;
  }

  // Reads the version through the public read, which sends statements of its own; call it before
  // clearing statements_ when the next count matters. A failed read is recorded as a test failure
  // and gives the empty string.
  std::string Version(int64_t id) {
    Result<LiveTVTemplateResult> live = LiveTVTemplate(handle_, ctx_, id);
    ZELNOR_EXPECT_OK(live);
    return live ? live->Version : "";
  }

  // Returns a default record when the row can't be read; the failure is recorded but doesn't stop
  // the test.
  TemplatesPO Read(int64_t id) {
    TemplatesPO t;
    Status st = db_.Model<TemplatesPO>().Unscoped().Where("id = ?", id).First(ctx_, &t);
    ZELNOR_EXPECT_OK(st);
    return t;
  }

  // Every TV row of the template as "key:member:pin:updated_by", by key.
  std::vector<std::string> Rows(int64_t id) {
    std::vector<std::string> rows;
    // COALESCE is needed because joining text with NULL gives NULL, which would lose the whole
    // line. For example, film:false:1:7 is a film row that is no member, is pinned at 1 and was
    // last written by user 7; a dash stands for NULL.
    Status st = db_.Scan(ctx_, &rows,
                         "SELECT tab_key || ':' || is_member || ':' || "
                         "COALESCE(pin_sort_index::text, '-') || ':' || "
                         "COALESCE(updated_by::text, '-') FROM gallery_zelnor_tv_template_tabs "
                         "WHERE template_id = ? ORDER BY tab_key",
                         id);
    ZELNOR_EXPECT_OK(st);
    return rows;
  }

  // The template row and its TV rows as text: equal snapshots mean nothing was written.
  std::string Snapshot(int64_t id) {
    // row_to_json takes in the columns no test names, so a stray write to one of them shows up
    // too. A missing template contributes an empty first part, still followed by its TV rows.
    std::vector<std::string> row;
    Status st =
        db_.Scan(ctx_, &row, "SELECT row_to_json(t)::text FROM templates t WHERE id = ?", id);
    ZELNOR_EXPECT_OK(st);
    std::string out = row.empty() ? "" : row[0];
    for (const std::string& r : Rows(id)) out += "\n" + r;
    return out;
  }

  // How many sessions wait for a row or advisory lock.
  int64_t LockWaiters() {
    // PostgreSQL shows a session blocked on a row as an ungranted lock on the holder's transaction
    // id, and such entries carry no database. That is why the sessions are picked through
    // pg_stat_activity instead of the database column of pg_locks. A failed query leaves n at 0.
    int64_t n = 0;
    Result<bool> r =
        db_.ScanRow(ctx_, &n,
                    "SELECT count(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity "
                    "WHERE datname = current_database()) AND NOT granted");
    ZELNOR_EXPECT_OK(r);
    return n;
  }

  // Polls for up to 6000 times 10 ms, about a minute, and stops at the first blocked session. The
  // caller must keep its lock until this returns, because the final assertion counts again. A
  // failed assertion leaves this helper alone, so the calling test goes on to release and join its
  // threads.
  void WaitForLockWaiter() {
    for (int i = 0; i < 6000 && LockWaiters() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(LockWaiters(), 0);
  }

  Status Edit(const Database& db, int64_t id, orm::ColumnMap updates,
              std::optional<TVLabelEdit> labels, std::string_view version,
              std::optional<MediaEdit> media = std::nullopt) {
    // The operator is fixed at 42, which is why rows written through Edit end in :42 and a manual
    // media source names operator 42.
    return UpdateTVTemplate(db, ctx_, id, std::move(updates), labels, media, version, 42);
  }

  // An edit on a connection of its own, stopped before its COMMIT: it holds the template row and
  // the shared catalog lock until Finish.
  struct HeldEdit {
    // Members are destroyed in reverse order, so the pause outlives the session whose observer
    // comes from it.
    testsupport::StatementPause pause{testsupport::NthStatement("COMMIT", 1)};
    orm::Session session;
    Status result;
    std::thread thread;

    // Call it once: the thread can be joined a single time. The release must come first or the
    // join would wait forever, and the join must precede both the close, since the edit still uses
    // the session, and the read of result, which the thread writes.
    Status Finish() {
      pause.Release();
      thread.join();
      session.Close();
      return result;
    }
  };

  // Starts the edit on its own thread and returns once it stands before COMMIT. The state lives on
  // the heap because the thread keeps a raw pointer to it, which stays valid when the unique_ptr
  // is moved to the caller. Returns null after recording a failure, so callers must test for that.
  std::unique_ptr<HeldEdit> HoldEdit(int64_t id, TVLabelEdit labels, std::string version) {
    auto held = std::make_unique<HeldEdit>();
    orm::Options options;
    options.observer = held->pause.Observer();
    Result<orm::Session> opened = OpenSession(options);
    if (!opened) {
      ADD_FAILURE() << opened.error().Text();
      return nullptr;
    }
    held->session = *opened;
    HeldEdit* h = held.get();
    // id, labels and version are captured by copy, because the thread runs on after HoldEdit has
    // returned and its parameters are gone.
    h->thread = std::thread([this, h, id, labels, version] {
      h->result = Edit(Database(h->session, false), id, {}, labels, version);
    });
    // The thread must be joined before held is dropped: destroying a std::thread that is still
    // joinable ends the program.
    if (!h->pause.WaitReached()) {
      ADD_FAILURE() << "the edit never reached its COMMIT";
      (void)h->Finish();  // the edit is being abandoned; its result is moot
      return nullptr;
    }
    return held;
  }

  // The key list is present even when empty. Tabs({}) asks for the tabs to be replaced by none,
  // whereas a TVLabelEdit with nullopt leaves the tab rows as they are. An empty membership asks
  // for neither include nor exclude.
  static TVLabelEdit Tabs(std::vector<std::string> keys, std::string membership = "") {
    return TVLabelEdit{std::move(membership), std::move(keys)};
  }

  Database guarded_;
};

// Pins down what the labeling version covers: the tags, the managed flag, both grades and the
// member tab keys. A pin or a name can change without making an operator's version stale.
TEST_F(TVLabelsTest, LiveTemplateLabelsAndVersion) {
  const int64_t id = Add({.tags = {"a", "zelnor_tv"}, .canvasQuality = "featured"});
  // Added out of alphabetical order so that the sorted tab_keys below come from the query and not
  // from insertion. The archived tab old is still listed, since the read returns memberships
  // whatever the state of their tab.
  Member(id, "music");
  Member(id, "film");
  Member(id, "old");
  statements_.Clear();
  Result<LiveTVTemplateResult> live = LiveTVTemplate(handle_, ctx_, id);
  ZELNOR_ASSERT_OK(live);
  EXPECT_EQ(live->Template.ID, id);
  EXPECT_EQ(*json::Marshal(live->Labels),
            R"({"included":true,"featured_selected":true,"tab_keys":["film","music","old"]})");
  EXPECT_EQ(live->Version,
            TVVersion(std::vector<std::string>{"a", "zelnor_tv"}, false,
                      std::optional<std::string>(), std::optional<std::string>("featured"),
                      std::vector<std::string>{"film", "music", "old"}));
  // The second entry is compared with itself, so the template query may have any text; what is
  // fixed is its place and the total of four statements. The repeatable read transaction gives
  // both selects one view of the data.
  EXPECT_EQ(statements_.Sql(),
            (std::vector<std::string>{
                "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", statements_.Sql()[1],
                "SELECT tab_key FROM gallery_zelnor_tv_template_tabs WHERE template_id = $1 AND "
                "is_member ORDER BY tab_key",
                "COMMIT"}));

  const int64_t plain = Add({.tags = {"b"}});
  live = LiveTVTemplate(handle_, ctx_, plain);
  ZELNOR_ASSERT_OK(live);
  EXPECT_EQ(*json::Marshal(live->Labels),
            R"({"included":false,"featured_selected":false,"tab_keys":[]})");
  const int64_t gone = Add({.deleted = true});
  EXPECT_TRUE(LiveTVTemplate(handle_, ctx_, gone).error().Is(orm::ErrRecordNotFound));

  struct Case {
    const char* change;
    bool changes;
  } cases[] = {
      {"UPDATE templates SET tag = '{a}'", true},
      {"UPDATE templates SET zelnor_tv_membership_managed = true", true},
      {"UPDATE templates SET content_quality = 'high'", true},
      {"UPDATE templates SET canvas_quality = 'high'", true},
      {"DELETE FROM gallery_zelnor_tv_template_tabs WHERE tab_key = 'old'", true},
      {"UPDATE gallery_zelnor_tv_template_tabs SET pin_sort_index = 1 WHERE tab_key = 'film'",
       false},
      {"UPDATE templates SET name = 'renamed'", false},
  };
  // The changes pile up on one template, so the version is read afresh before each of them rather
  // than compared with the first one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string before = Version(id);
    const std::string change = c.change;
    // The statements on the tab table already have a WHERE clause and are narrowed with AND; those
    // on templates have none and get their WHERE here.
    const bool tabs = change.find("tv_template_tabs") != std::string::npos;
    Run(change + (tabs ? " AND template_id = " : " WHERE id = ") + std::to_string(id));
    EXPECT_EQ(Version(id) != before, c.changes);
  }
}

// The edit writes the template's content, never its key, its owner, its review state or its soft
// delete: such a column is refused before any statement, and nothing changes.
TEST_F(TVLabelsTest, KeyOwnerStateAndDeleteColumnsAreRefused) {
  const int64_t id = Add({.tags = {"a", "zelnor_tv"}, .canvasQuality = "featured"});
  const std::string before = Snapshot(id);
  const std::vector<std::pair<std::string, orm::Arg>> cases = {
      {"id", int64_t{999}},
      {"user_id", int64_t{77}},
      {"status", std::string("approved")},
      {"is_published", false},
      {"publicly_visible", false},
      {"review_status", std::string("")},
      {"deleted_at", Time::FromUnix(1700000000, 0)},
  };
  for (const auto& [column, value] : cases) {
    SCOPED_TRACE(column);
    statements_.Clear();
    // The forbidden column travels with a valid name change, so an edit that merely skipped the
    // column and wrote the rest would show in the snapshot.
    orm::ColumnMap updates{{"name", std::string("renamed")}};
    updates.Set(column, value);
    EXPECT_THAT(Edit(handle_, id, std::move(updates), std::nullopt, ""), ErrorIs(ErrTVInvalid));
    // Counted before Snapshot is taken, because Snapshot queries the same recorded session.
    EXPECT_EQ(statements_.Sent(), 0u);
    EXPECT_EQ(Snapshot(id), before);
  }
}

// PreserveTVMembership rewrites the tag entry of the update in place. On a managed template the
// stored tags decide: with zelnor_tv and a stored, an update to b and c becomes b, c, zelnor_tv,
// while a stored list without the tag has it removed from the update. On an unmanaged template the
// update passes unchanged.
TEST_F(TVLabelsTest, PreserveTVMembership) {
  struct Case {
    const char* name;
    bool managed;
    std::vector<std::string> stored;
    orm::ColumnMap updates;
    std::string tag;  // the "tag" entry afterwards; "" when absent
  } cases[] = {
      {"managed member keeps the tag",
       true,
       {"zelnor_tv", "a"},
       {{"tag", StringArray{"b", "c"}}},
       R"({"b","c","zelnor_tv"})"},
      {"managed member: the tag moves to the end",
       true,
       {"zelnor_tv"},
       {{"tag", StringArray{"zelnor_tv", "b"}}},
       R"({"b","zelnor_tv"})"},
      {"managed non-member cannot be added",
       true,
       {"a"},
       {{"tag", StringArray{"a", "zelnor_tv"}}},
       R"({"a"})"},
      {"unmanaged: left alone",
       false,
       {"a"},
       {{"tag", StringArray{"a", "zelnor_tv"}}},
       R"({"a","zelnor_tv"})"},
      {"no tag update", true, {"zelnor_tv"}, {{"name", "n"}}, ""},
      {"a tag that is not a list", true, {"zelnor_tv"}, {{"tag", int64_t{3}}}, ""},
  };
  // Not const, because the call modifies the case's own updates.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemplatesPO t;
    t.ZelnorTVMembershipManaged = c.managed;
    t.Tag = StringArray(c.stored);
    PreserveTVMembership(t, c.updates);
    std::string tag;
    for (const auto& [column, value] : c.updates.items()) {
      // A tag list is carried as array text. The case with the number 3 therefore leaves the local
      // string empty, just like an update with no tag entry.
      if (column == "tag" && value.value().kind() == orm::Value::Kind::kText) {
        tag = value.value().text();
      }
    }
    EXPECT_EQ(tag, c.tag);
  }
}

// The category rule is judged on the template as it would be after the update. The stored template
// carries the TV tag and has no tab, so it passes when the update makes it featured or takes the
// tag away.
TEST_F(TVLabelsTest, RequireUpdatedTVCategory) {
  const int64_t id = Add();
  struct Case {
    const char* name;
    orm::ColumnMap updates;
    bool required;
  } cases[] = {
      {"TV template without a category", {}, true},
      {"the update makes it featured", {{"canvas_quality", "featured"}}, false},
      {"the update drops the TV tag", {{"tag", StringArray{"a"}}}, false},
      {"a NULL canvas quality keeps the stored one", {{"canvas_quality", nullptr}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemplatesPO t = Read(id);
    // The updates are handed over for the check and not written to the row, so the cases don't
    // affect one another.
    Status st = db_.Transaction(
        ctx_, [&](orm::Session& tx) { return RequireUpdatedTVCategory(tx, ctx_, t, c.updates); });
    EXPECT_EQ(!st.ok() && st.error().Is(ErrTVCategoryRequired), c.required)
        << (st.ok() ? "" : st.error().Text());
  }
}

TEST_F(TVLabelsTest, ReplaceTabsRefusesBadKeysBeforeAnyWrite) {
  const int64_t id = Add();
  Member(id, "film");
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    size_t statements;  // BEGIN, lock, catalog read, ROLLBACK; none for a blank key
  } cases[] = {
      {"all", {"all"}, 4},
      {"featured_canvas", {"featured_canvas"}, 4},
      {"archived tab", {"old"}, 4},
      {"unknown key", {"drama"}, 4},
      {"duplicate", {"film", "music", "film"}, 4},
      {"other case", {"Film"}, 4},
      {"empty key", {""}, 2},
      {"blank key", {"film", "  "}, 2},
  };
  // Blank keys are caught before the catalog lock is taken, which leaves just the BEGIN and
  // ROLLBACK of the surrounding transaction, 2 statements. The other keys can be judged only
  // against the catalog, which adds the lock and the read, making 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Snapshot(id);
    // Cleared after Snapshot, whose own queries would otherwise be counted.
    statements_.Clear();
    Status st = db_.Transaction(
        ctx_, [&](orm::Session& tx) { return ReplaceTVReviewTabs(tx, ctx_, id, c.keys, 7); });
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrTVInvalid)) << st.error().Text();
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(statements_.Sql().size(), c.statements);
    EXPECT_EQ(Snapshot(id), before);
  }
}

// Starts from the four kinds of row that matter here: a pinned member (film), an unpinned member
// (music), a member of an archived tab (old) and a pin on all without membership.
TEST_F(TVLabelsTest, ReplaceTabs) {
  const int64_t id = Add();
  Member(id, "film");
  Pin(id, "film", 1);
  Member(id, "music");
  Member(id, "old");
  Pin(id, "all", 3);
  // Marks the rows with user 1 so that any row the replacement writes, as user 7, can be told from
  // one it left alone.
  Run("UPDATE gallery_zelnor_tv_template_tabs SET updated_by = 1");
  auto replace = [&](std::optional<std::vector<std::string>> keys) {
    Status st = db_.Transaction(
        ctx_, [&](orm::Session& tx) { return ReplaceTVReviewTabs(tx, ctx_, id, keys, 7); });
    ZELNOR_ASSERT_OK(st);
  };
  // No keys: the unpinned member goes, the pinned one keeps its pin, archived and All rows stay.
  replace(std::vector<std::string>{});
  // music had no pin and is deleted. film loses its membership but keeps pin 1, and its last
  // writer goes from 1 to 7; the other two still show 1.
  EXPECT_EQ(Rows(id),
            (std::vector<std::string>{"all:false:3:1", "film:false:1:7", "old:true:-:1"}));
  // An absent list counts as empty.
  replace(std::nullopt);
  EXPECT_EQ(Rows(id),
            (std::vector<std::string>{"all:false:3:1", "film:false:1:7", "old:true:-:1"}));
  // Keys in any order: rows become members; a row that already is one is not touched.
  Run("UPDATE gallery_zelnor_tv_template_tabs SET is_member = true, updated_by = 1 "
      "WHERE tab_key = 'film'");
  statements_.Clear();
  replace(std::vector<std::string>{"music", "film"});
  // film was already a member and keeps writer 1 despite being in the list, while music is a new
  // row written by 7.
  EXPECT_EQ(Rows(id), (std::vector<std::string>{"all:false:3:1", "film:true:1:1", "music:true:-:7",
                                                "old:true:-:1"}));
  const std::vector<std::string> writes = Writes();
  // The three statements go out in this order even though here the INSERT alone leaves a visible
  // change: there is no unlisted open tab to remove, and film is already a member.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_TRUE(writes[0].starts_with("DELETE"));
  EXPECT_TRUE(writes[1].starts_with("UPDATE"));
  EXPECT_TRUE(writes[2].starts_with("INSERT"));
}

// Each grade has its own list: featured is a canvas grade refused for content, and premium is a
// content grade refused for canvas. The version passed is not the template's real one, yet the
// error is about the value, because these checks run before the row is read.
TEST_F(TVLabelsTest, GradesAndBlankKeysAreRefusedBeforeAnyStatement) {
  const int64_t id = Add();
  struct Case {
    const char* name;
    orm::ColumnMap updates;
    std::optional<TVLabelEdit> labels;
    std::string text;
  } cases[] = {
      {"content grade outside its list",
       {{"content_quality", "featured"}},
       std::nullopt,
       "invalid Zelnor TV request: invalid content_quality"},
      {"content grade NULL",
       {{"content_quality", nullptr}},
       std::nullopt,
       "invalid Zelnor TV request: invalid content_quality"},
      {"content grade in upper case",
       {{"content_quality", "HIGH"}},
       std::nullopt,
       "invalid Zelnor TV request: invalid content_quality"},
      {"canvas grade outside its list",
       {{"canvas_quality", "premium"}},
       std::nullopt,
       "invalid Zelnor TV request: invalid canvas_quality"},
      {"canvas grade not a text",
       {{"canvas_quality", int64_t{1}}},
       std::nullopt,
       "invalid Zelnor TV request: invalid canvas_quality"},
      {"empty tab key", {}, Tabs({""}), ""},
      {"blank tab key", {}, Tabs({"film", " \t"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    // Both paths are tried, since the guarded one must also refuse before it looks up the owner.
    for (const Database* db : {&handle_, &guarded_}) {
      statements_.Clear();
      Status st = Edit(*db, id, c.updates, c.labels, "v");
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(ErrTVInvalid));
      // The blank key cases leave the text empty and are checked by error kind alone.
      if (!c.text.empty()) {
        EXPECT_EQ(st.error().Text(), c.text);
      }
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

// Runs whole edits and sets out which need a version and which combinations are refused. A name or
// tag change passes with an empty version, while a grade or label change needs the current one.
// Refused edits must leave the snapshot as it was.
TEST_F(TVLabelsTest, Edits) {
  struct Case {
    const char* name;
    // An empty spec gives an approved template whose single tag is zelnor_tv.
    TVTemplateSpec spec;
    std::vector<std::string> members;
    orm::ColumnMap updates;
    std::optional<TVLabelEdit> labels;
    const char* version;  // "current", "" or a stale text
    // A nil error marks a case that must succeed; the tags, rows and managed flag are compared for
    // those alone.
    Error want;
    std::string wantText;
    std::string tags;  // the stored tag list afterwards (on success)
    std::vector<std::string> rows;
    // Set by a successful include or exclude. Tab keys alone, or a tag update, leave it false.
    bool managed = false;
  } cases[] = {
      {"a name needs no version",
       {},
       {"film"},
       {{"name", "renamed"}},
       std::nullopt,
       "",
       {},
       "",
       R"({"zelnor_tv"})",
       {"film:true:-:-"}},
      {"content grade on an approved template",
       {},
       {"film"},
       {{"content_quality", "premium"}},
       std::nullopt,
       "current",
       {},
       "",
       R"({"zelnor_tv"})",
       {"film:true:-:-"}},
      {"content grade on an unlisted template",
       {.status = "unlisted"},
       {"film"},
       {{"content_quality", "low"}},
       std::nullopt,
       "current",
       {},
       "",
       R"({"zelnor_tv"})",
       {"film:true:-:-"}},
      {"content grade on a pending template",
       {.status = "pending"},
       {"film"},
       {{"content_quality", "premium"}},
       std::nullopt,
       "current",
       ErrTVInvalid,
       "invalid Zelnor TV request: content quality edits require an approved or unlisted "
       "template"},
      {"canvas grade without a version",
       {},
       {"film"},
       {{"canvas_quality", "high"}},
       std::nullopt,
       "",
       ErrTVInvalid,
       "invalid Zelnor TV request"},
      {"label edit with a stale version", {}, {"film"}, {}, Tabs({"music"}), "stale", ErrTVChanged},
      {"include adds the tag last and needs a category",
       {.tags = {"a"}},
       {},
       {},
       TVLabelEdit{"include", std::nullopt},
       "current",
       ErrTVCategoryRequired},
      {"include with a category tab",
       {.tags = {"zelnor_tv", "a"}},
       {},
       {},
       Tabs({"music"}, "include"),
       "current",
       {},
       "",
       R"({"a","zelnor_tv"})",
       {"music:true:-:42"},
       true},
      {"include of a featured template needs no tab",
       {.tags = {"a"}, .canvasQuality = "featured"},
       {},
       {},
       TVLabelEdit{"include", std::nullopt},
       "current",
       {},
       "",
       R"({"a","zelnor_tv"})",
       {},
       true},
      {"exclude",
       {.tags = {"zelnor_tv", "a"}},
       {"film"},
       {},
       TVLabelEdit{"exclude", std::nullopt},
       "current",
       {},
       "",
       R"({"a"})",
       {"film:true:-:-"},
       true},
      {"an unknown membership",
       {},
       {"film"},
       {},
       TVLabelEdit{"keep", std::nullopt},
       "current",
       ErrTVInvalid},
      {"tab keys without the TV tag",
       {.tags = {"a"}},
       {},
       {},
       Tabs({"film"}),
       "current",
       ErrTVInvalid},
      {"tab keys of an excluded template",
       {},
       {"film"},
       {},
       Tabs({"film"}, "exclude"),
       "current",
       ErrTVInvalid},
      {"removing the last category", {}, {"film"}, {}, Tabs({}), "current", ErrTVCategoryRequired},
      {"an archived tab", {}, {"film"}, {}, Tabs({"old"}), "current", ErrTVInvalid},
      {"a tag update that drops the TV tag, with tab keys",
       {},
       {"film"},
       {{"tag", StringArray{"b"}}},
       Tabs({}),
       "current",
       ErrTVInvalid},
      {"a tag update and new tabs",
       {},
       {"film"},
       {{"tag", StringArray{"b", "zelnor_tv"}}},
       Tabs({"music"}),
       "current",
       {},
       "",
       R"({"b","zelnor_tv"})",
       {"music:true:-:42"}},
      {"an unknown column",
       {},
       {"film"},
       {{"owner_note", "x"}},
       std::nullopt,
       "",
       orm::ErrInvalidColumn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = Add(c.spec);
    for (const std::string& tab : c.members) Member(id, tab);
    const std::string before = Snapshot(id);
    // Read after the memberships are added, because the member keys are part of the version. The
    // text is turned into a std::string first, since comparing two char pointers would compare
    // addresses.
    const std::string version = std::string(c.version) == "current" ? Version(id) : c.version;
    Status st = Edit(handle_, id, c.updates, c.labels, version);
    if (!c.want.IsNil()) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
      if (!c.wantText.empty()) {
        EXPECT_EQ(st.error().Text(), c.wantText);
      }
      // Covers late refusals too: removing the last category is an error about the resulting
      // state, and nothing of the attempt may remain.
      EXPECT_EQ(Snapshot(id), before);
      continue;
    }
    ZELNOR_ASSERT_OK(st);
    const TemplatesPO t = Read(id);
    // The order counts. Including a template tagged zelnor_tv, a moves the tag to the end and
    // stores a, zelnor_tv.
    EXPECT_EQ(t.Tag.ArrayText(), c.tags);
    EXPECT_EQ(t.ZelnorTVMembershipManaged, c.managed);
    // Exclusion is carried by the tag and the managed flag, so the film row of an excluded
    // template stays, with no new writer. Replacing film by music deletes the unpinned film row
    // and inserts music with writer 42.
    EXPECT_EQ(Rows(id), c.rows);
  }
}

// The exclusion sets the managed flag, and from then on a tag list can't bring the template back:
// a, zelnor_tv, b is stored as a, b. The second edit carries no version, as a plain tag update
// needs none.
TEST_F(TVLabelsTest, AManagedExclusionSurvivesAPlainTagUpdate) {
  const int64_t id = Add({.tags = {"zelnor_tv", "a"}});
  ZELNOR_ASSERT_OK(Edit(handle_, id, {}, TVLabelEdit{"exclude", std::nullopt}, Version(id)));
  ZELNOR_ASSERT_OK(
      Edit(handle_, id, {{"tag", StringArray{"a", "zelnor_tv", "b"}}}, std::nullopt, ""));
  EXPECT_EQ(Read(id).Tag.ArrayText(), R"({"a","b"})");
  Result<LiveTVTemplateResult> live = LiveTVTemplate(handle_, ctx_, id);
  ZELNOR_ASSERT_OK(live);
  EXPECT_FALSE(live->Labels.Included);
}

// A manual media edit has to match the media version of the binding, the attribute version of the
// stored recognition and the labeling version of the template. A mismatch in the attribute version
// has an error of its own.
TEST_F(TVLabelsTest, ManualMediaEdits) {
  PublicationMediaBinding binding{"r1", "", "obj", "", "", "", 7};
  // Fills in MediaVersion, so it must run before the binding is written by seed and before the
  // version is copied into the edit.
  SetMediaVersion(binding);
  VideoRecognition r;
  r.Values = MediaValues{12, "en", "16:9"};
  r.Meta.Generation = 2;
  r.Meta.TaskQueue = "q";
  r.Status = "succeeded";
  // Computed from the same recognition that seed stores, so it matches the row until an edit
  // changes the attributes.
  const std::string attributes = attributeVersion(r);
  auto seed = [&](const TVTemplateSpec& spec) {
    const int64_t id = Add(spec);
    TemplatesPO t;
    ZELNOR_EXPECT_OK(StoreRecognition(t, r));
    Result<orm::ColumnMap> cols = RecognitionColumns(r);
    cols->Set("publication_media_binding", orm::Value::Json(*json::Marshal(binding)));
    // Writes the recognition and binding straight to the row, past the checks of UpdateTVTemplate,
    // so that templates in any state can be prepared.
    ZELNOR_EXPECT_OK(db_.Model<TemplatesPO>().Where("id = ?", id).UpdateColumns(ctx_, *cols));
    Member(id, "film");
    return id;
  };
  MediaEdit edit;
  edit.MediaVersion = binding.MediaVersion;
  edit.ExpectedVersion = attributes;
  // Language is the one attribute set, so the aspect ratio must come through the edit unchanged.
  edit.Language = "ja";
  struct Case {
    const char* name;
    TVTemplateSpec spec;
    orm::ColumnMap updates;
    std::optional<TVLabelEdit> labels;
    Error want;
    std::string text;
  } cases[] = {
      {"an unpublished template",
       {.published = false},
       {},
       std::nullopt,
       ErrTVInvalid,
       "invalid Zelnor TV request: manual media edits require a published template"},
      {"a pending template, with a label edit before it",
       {.status = "pending"},
       {{"name", "renamed"}},
       Tabs({"music"}),
       ErrTVInvalid,
       "invalid Zelnor TV request: manual media edits require a published template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = seed(c.spec);
    const std::string before = Snapshot(id);
    Status st = Edit(handle_, id, c.updates, c.labels, Version(id), edit);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(c.want));
    EXPECT_EQ(st.error().Text(), c.text);
    // In the second case the name and the tabs are valid by themselves; the equal snapshot shows
    // that they were not kept when the media part was refused.
    EXPECT_EQ(Snapshot(id), before);
  }
  const int64_t id = seed({});
  // The refusals come before the successful edit because that one changes the attributes, after
  // which the prepared attribute version would no longer match.
  MediaEdit stale = edit;
  stale.ExpectedVersion = "old";
  EXPECT_TRUE(Edit(handle_, id, {}, std::nullopt, Version(id), stale)
                  .error()
                  .Is(ErrMediaAttributesChanged));
  // The media versions are right here, but the empty labeling version is refused.
  EXPECT_TRUE(Edit(handle_, id, {}, std::nullopt, "", edit).error().Is(ErrTVInvalid));
  ZELNOR_ASSERT_OK(Edit(handle_, id, {}, std::nullopt, Version(id), edit));
  const TemplatesPO t = Read(id);
  EXPECT_EQ(t.VideoLanguage, "ja");
  EXPECT_EQ(t.VideoAspectRatio, "16:9");
  EXPECT_EQ(t.VideoRecognitionStatus, "succeeded");
  Result<VideoRecognition> stored = Recognition(t);
  ZELNOR_ASSERT_OK(stored);
  // A manual edit keeps the recognition's generation at 2; it is noted in the source entry of the
  // edited attribute instead, with its kind, operator and time.
  EXPECT_EQ(stored->Meta.Generation, 2);
  const MediaSource& source = stored->Meta.Sources->at("language");
  EXPECT_EQ(source.Kind, "manual");
  EXPECT_EQ(source.Operator, 42);
  // The time comes from the test clock rather than the system clock, and the zero offset shows
  // that it is kept in UTC.
  EXPECT_TRUE(source.At.Equal(clock_.StoredNow()));
  EXPECT_EQ(source.At.Offset(), 0);
}

// The stored binding and recognition describe the old preview, so changing the path clears
// binding, status, language and task queue together. The generation is raised rather than reset,
// from 3 to 4.
TEST_F(TVLabelsTest, ANewPreviewOfAProjectTemplateDropsItsBinding) {
  const int64_t id = Add();
  Member(id, "film");
  Run("UPDATE templates SET publication_media_binding = '{\"resource_id\":\"r\",\"object_key\":"
      "\"o\",\"media_version\":\"mv\",\"size\":1}', video_recognition_status = 'running', "
      "video_recognition_meta = '{\"task_queue\":\"q\",\"generation\":3,\"sources\":null}', "
      "video_language = 'en' WHERE id = " +
      std::to_string(id));
  ZELNOR_ASSERT_OK(Edit(handle_, id, {{"preview_path", "preview/b.mp4"}}, std::nullopt, ""));
  const TemplatesPO t = Read(id);
  EXPECT_TRUE(t.PublicationMediaBinding.empty());
  EXPECT_EQ(t.PreviewPath, "preview/b.mp4");
  EXPECT_FALSE(t.VideoRecognitionStatus.has_value());
  EXPECT_FALSE(t.VideoLanguage.has_value());
  Result<VideoRecognition> r = Recognition(t);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Meta.Generation, 4);
  EXPECT_EQ(r->Meta.TaskQueue, "");
}

// Two operators edit with the labeling version they both read: the second, on another connection,
// waits on the template row and then finds the version changed.
TEST_F(TVLabelsTest, TwoEditsWithOneVersion) {
  const int64_t id = Add();
  Member(id, "film");
  const std::string version = Version(id);
  std::unique_ptr<HeldEdit> first = HoldEdit(id, Tabs({"music"}), version);
  ASSERT_NE(first, nullptr);
  Status secondResult;
  std::thread two([&] { secondResult = Edit(handle_, id, {}, Tabs({"film", "music"}), version); });
  // Must come before Finish: it shows that the second edit is really blocked behind the first and
  // didn't simply start late.
  WaitForLockWaiter();
  Status firstResult = first->Finish();
  // The join makes secondResult readable here, since the other thread writes it.
  two.join();
  ZELNOR_EXPECT_OK(firstResult);
  ASSERT_FALSE(secondResult.ok());
  EXPECT_TRUE(secondResult.error().Is(ErrTVChanged)) << secondResult.error().Text();
  // The row of the first edit stands alone, so nothing of the second one's film and music was
  // written.
  EXPECT_EQ(Rows(id), (std::vector<std::string>{"music:true:-:42"}));

  // The same race at once, without forcing the order: exactly one wins.
  const int64_t other = Add();
  Member(other, "film");
  const std::string v = Version(other);
  Status results[2];
  testsupport::RunAtOnce(2, [&](int i) {
    // Both change the member set, so whichever commits first changes the version.
    results[i] = Edit(handle_, other, {}, i == 0 ? Tabs({"music"}) : Tabs({"film", "music"}), v);
  });
  // The two outcomes must differ, which rules out both edits succeeding as well as both failing.
  EXPECT_NE(results[0].ok(), results[1].ok());
  for (const Status& st : results) {
    if (!st.ok()) {
      EXPECT_TRUE(st.error().Is(ErrTVChanged)) << st.error().Text();
    }
  }
}

// An archive of a tab holds the exclusive catalog lock; a membership edit naming that tab waits
// for it, then finds the tab archived.
TEST_F(TVLabelsTest, AMembershipEditWaitsForACatalogArchive) {
  const int64_t id = Add();
  Member(id, "film");
  const std::string version = Version(id);
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  Result<orm::Session> archive = other->Begin(ctx_);
  ZELNOR_ASSERT_OK(archive);
  // The lock belongs to the open transaction and is held until the commit below, which makes the
  // edit wait in between.
  ZELNOR_ASSERT_OK(TVLock(*archive, ctx_, "catalog"));
  ZELNOR_ASSERT_OK(archive->Exec(ctx_,
                                 "UPDATE gallery_zelnor_tv_tabs SET archived_at = now() "
                                 "WHERE key = 'music'"));
  Status result;
  std::thread edit([&] { result = Edit(handle_, id, {}, Tabs({"film", "music"}), version); });
  WaitForLockWaiter();
  ZELNOR_ASSERT_OK(archive->Commit(ctx_));
  edit.join();
  ASSERT_FALSE(result.ok());
  // Archiving a tab doesn't touch the template's own labels, so its version is still current. The
  // refusal is about the tab, which shows that the edit reads the catalog after it gets the lock.
  EXPECT_TRUE(result.error().Is(ErrTVInvalid)) << result.error().Text();
  EXPECT_EQ(Rows(id), (std::vector<std::string>{"film:true:-:-"}));
  other->Close();
}

// The other order: a membership edit holds the shared catalog lock until it commits; an archive of
// the template's only category waits, then refuses.
TEST_F(TVLabelsTest, ACatalogArchiveWaitsForAMembershipEdit) {
  const int64_t id = Add();
  Member(id, "music");
  const std::string catalog = CatalogVersion();
  // The held edit swaps music for film but hasn't committed, so other sessions can't see film in
  // use yet. An archive that didn't wait would find no template depending on film.
  std::unique_ptr<HeldEdit> edit = HoldEdit(id, Tabs({"film"}), Version(id));
  ASSERT_NE(edit, nullptr);
  // The struct keyword names the type even where a function of the same name would hide it.
  Result<struct TVCatalog> archived;
  std::thread archive(
      [&] { archived = EditTVCatalog(handle_, ctx_, "archive", "film", TVTabEdit{catalog}, 1); });
  WaitForLockWaiter();
  Status editResult = edit->Finish();
  archive.join();
  ZELNOR_EXPECT_OK(editResult);
  ASSERT_FALSE(archived.has_value());
  // Once the edit has committed, film is the template's single category, and the archive is
  // refused for that reason.
  EXPECT_TRUE(archived.error().Is(ErrTVCategoryInUse)) << archived.error().Text();
}

// Covers two refusals by the guard: an owner already fenced for deletion, and an owner who changes
// while the edit is starting. The last edit shows that the same template is written normally when
// neither applies.
TEST_F(TVLabelsTest, TheGuardRefusesAndWritesNothing) {
  // A fenced owner.
  const int64_t fenced = Add();
  Member(fenced, "film");
  const std::vector<int64_t> owner = {1};
  ZELNOR_ASSERT_OK(InstallAccountDeletionFences(guarded_, ctx_, "op-1", owner, {}, {}, {}));
  std::string before = Snapshot(fenced);
  Status st = Edit(guarded_, fenced, {}, Tabs({"music"}), Version(fenced));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeleting)) << st.error().Text();
  EXPECT_EQ(Snapshot(fenced), before);
  // Both templates belong to owner 1, so the fence must go or the next part would be refused for
  // the wrong reason.
  Run("DELETE FROM account_deletion_fences");

  // The owner changes between the guard's read and its lock.
  const int64_t id = Add();
  Member(id, "film");
  before = Snapshot(id);
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  // The owner is changed from another connection just before the session's first BEGIN, after the
  // guard has read the old owner and before it locks the row.
  testsupport::BeforeFirstBegin hook([&] {
    return testsupport::Changed(
        other->Exec(ctx_, "UPDATE templates SET user_id = 9 WHERE id = " + std::to_string(id)));
  });
  orm::Options options;
  options.clock = clock_.AsClock();
  options.observer = hook.Observer();
  Result<orm::Session> session = OpenSession(options);
  ZELNOR_ASSERT_OK(session);
  Database db(*session, false);
  ZELNOR_ASSERT_OK(db.EnableAccountDeletionGuards(ctx_));
  // Read through handle_ and not db, because this read opens a transaction of its own and would
  // set off the hook too early.
  const std::string version = Version(id);
  st = Edit(db, id, {{"name", "x"}}, Tabs({"music"}), version);
  // Without this check, a hook that didn't run would leave the scope change untested.
  EXPECT_TRUE(hook.Fired());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged)) << st.error().Text();
  // Takes back the hook's own change, so the snapshot compares just what the refused edit might
  // have written.
  Run("UPDATE templates SET user_id = 1 WHERE id = " + std::to_string(id));
  EXPECT_EQ(Snapshot(id), before);
  session->Close();
  other->Close();

  // Guard on, nothing refused: the edit is written.
  ZELNOR_ASSERT_OK(Edit(guarded_, id, {{"name", "x"}}, Tabs({"music"}), Version(id)));
  EXPECT_EQ(Rows(id), (std::vector<std::string>{"music:true:-:42"}));
}

TEST_F(TVLabelsTest, AFailedTemplateUpdateRollsTheMembershipsBack) {
  // The position is measured separately for each handle, since the guard may add statements ahead
  // of the update.
  for (const Database* db : {&handle_, &guarded_}) {
    const int64_t id = Add();
    Member(id, "film");
    const std::string version = Version(id);
    // A dry run finds the final update's position; it is undone by hand.
    statements_.Clear();
    ZELNOR_ASSERT_OK(Edit(*db, id, {{"name", "x"}}, Tabs({"music"}), version));
    std::vector<std::string> sent = statements_.Sql();
    // k is the position, counted from 1, of the last UPDATE on templates: a match at index 5 gives
    // 6, and a later match replaces it. Zero means that none was found.
    size_t k = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].starts_with("UPDATE \"templates\"") || sent[i].starts_with("UPDATE templates")) {
        k = i + 1;
      }
    }
    ASSERT_GT(k, 0u) << ::testing::PrintToString(sent);
    // Undo the dry run.
    Run("UPDATE templates SET name = 'clip' WHERE id = " + std::to_string(id));
    // Deleting the rows and adding film again also clears the writer that the dry run left, so the
    // row reads film:true:-:- once more.
    Run("DELETE FROM gallery_zelnor_tv_template_tabs WHERE template_id = " + std::to_string(id));
    Member(id, "film");
    // An equal version shows that the labels are back where they were, so the second run gets past
    // the version check and reaches the failing statement.
    ASSERT_EQ(Version(id), version);
    const std::string before = Snapshot(id);
    const Error injected = Errorf("injected fault");
    // Cleared after Version and Snapshot, whose statements would otherwise shift the position at
    // which the fault is injected.
    statements_.Clear();
    statements_.FailAt(k, injected);
    Status st = Edit(*db, id, {{"name", "x"}}, Tabs({"music"}), version);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(injected)) << st.error().Text();
    // In the dry run this edit replaced film with music; finding film with no writer shows that
    // the failure took those tab writes back too.
    EXPECT_EQ(Rows(id), (std::vector<std::string>{"film:true:-:-"}));
    EXPECT_EQ(Read(id).Name, "clip");
    EXPECT_EQ(Snapshot(id), before);
  }
}

TEST_F(TVLabelsTest, ADoneContextSendsNoStatement) {
  const int64_t id = Add();
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, stop] = WithTimeout(ctx_, std::chrono::nanoseconds(1));
  // Waits until the one nanosecond deadline has been noticed, so the calls below start with a
  // context that has already ended.
  while (expired.Err().IsNil()) {
  }
  const std::vector<std::pair<const char*, std::function<Status(const Context&)>>> ops = {
      {"LiveTVTemplate",
       [&](const Context& c) -> Status {
         Result<LiveTVTemplateResult> r = LiveTVTemplate(handle_, c, id);
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"UpdateTVTemplate",
       [&](const Context& c) {
         return UpdateTVTemplate(handle_, c, id, {{"name", "x"}}, std::nullopt, std::nullopt, "",
                                 1);
       }},
      {"UpdateTVTemplate guarded",
       [&](const Context& c) {
         // The version v is not the template's real one, so the context's error must come ahead of
         // any complaint about the version.
         return UpdateTVTemplate(guarded_, c, id, {}, Tabs({"film"}), std::nullopt, "v", 1);
       }},
  };
  for (const auto& [name, op] : ops) {
    for (const Context* c : {&cancelled, &expired}) {
      SCOPED_TRACE(name);
      statements_.Clear();
      Status st = op(*c);
      ASSERT_FALSE(st.ok());
      // Each context must get its own error back, so cancellation and an expired deadline stay
      // distinct.
      EXPECT_TRUE(st.error().Is(c->Err())) << st.error().Text();
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

// The five columns written to a row and the same recognition stored on a record give one row.
TEST_F(TVLabelsTest, ColumnsAndTheStoredRecordGiveTheSameRow) {
  const int64_t written = Add();
  const int64_t stored = Add();
  // The fixed seed makes each run produce the same values, so a failing round can be repeated.
  std::mt19937_64 rng(20261217);
  // Gives a number from 0 to n - 1, so n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto maybeText = [&](std::span<const std::string_view> list) -> std::optional<std::string> {
    if (pick(3) == 0) return std::nullopt;
    return std::string(list[pick(static_cast<int>(list.size()))]);
  };
  const std::string_view statuses[] = {"", "pending", "running", "succeeded", "failed"};
  const std::string_view queues[] = {"", "", "gallery-recognition"};
  const std::string_view keys[] = {"language", "aspect_ratio", "duration_seconds"};
  // The same two rows are reused in each round, so an absent value must also overwrite what the
  // previous round stored.
  for (int i = 0; i < 1000; ++i) {
    VideoRecognition r;
    if (pick(3) != 0) r.Values.DurationSeconds = pick(4000);
    r.Values.Language = maybeText(kMediaLanguages);
    r.Values.AspectRatio = maybeText(kMediaAspectRatios);
    r.Status = std::string(statuses[pick(5)]);
    r.Meta.TaskQueue = std::string(queues[pick(3)]);
    r.Meta.Generation = pick(3) == 0 ? 0 : pick(50);
    if (pick(2) == 0) {
      // An empty map is different from no map at all, and both can occur: half of the rounds have
      // a map, and a quarter of those add nothing to it.
      r.Meta.Sources.emplace();
      // Adds up to three entries; a key drawn twice replaces the earlier entry. The times are
      // whole microseconds, for example 123456 * 1000 = 123456000 nanoseconds.
      for (int s = pick(4); s > 0; --s) {
        (*r.Meta.Sources)[std::string(keys[pick(3)])] =
            MediaSource{pick(2) ? "manual" : "machine", pick(2) ? 0 : pick(1000), pick(5),
                        Time::FromUnix(1700000000 + pick(100000000), pick(1000000) * 1000)};
      }
    }
    Result<orm::ColumnMap> cols = RecognitionColumns(r);
    ZELNOR_ASSERT_OK(cols);
    ZELNOR_ASSERT_OK(db_.Model<TemplatesPO>().Where("id = ?", written).UpdateColumns(ctx_, *cols));
    // The second path goes through the record: read the row, store the recognition on it, then
    // write its five fields back.
    TemplatesPO t = Read(stored);
    ZELNOR_ASSERT_OK(StoreRecognition(t, r));
    ZELNOR_ASSERT_OK(
        db_.Model<TemplatesPO>()
            .Where("id = ?", stored)
            .UpdateColumns(ctx_, {{"video_duration_seconds", t.VideoDurationSeconds},
                                  {"video_language", t.VideoLanguage},
                                  {"video_aspect_ratio", t.VideoAspectRatio},
                                  {"video_recognition_status", t.VideoRecognitionStatus},
                                  {"video_recognition_meta", t.VideoRecognitionMeta}}));
    int64_t same = 0;
    // IS NOT DISTINCT FROM treats two NULLs as equal. A plain equals sign would give NULL for them
    // and drop the pair from the count, although absent values are common here.
    Result<bool> row = db_.ScanRow(
        ctx_, &same,
        "SELECT count(*) FROM templates a, templates b WHERE a.id = ? AND b.id = ? "
        "AND a.video_duration_seconds IS NOT DISTINCT FROM b.video_duration_seconds "
        "AND a.video_language IS NOT DISTINCT FROM b.video_language "
        "AND a.video_aspect_ratio IS NOT DISTINCT FROM b.video_aspect_ratio "
        "AND a.video_recognition_status IS NOT DISTINCT FROM b.video_recognition_status "
        "AND a.video_recognition_meta IS NOT DISTINCT FROM b.video_recognition_meta",
        written, stored);
    ZELNOR_ASSERT_OK(row);
    ASSERT_EQ(same, 1) << *json::Marshal(r);
    // And the row reads back as the recognition it was written from.
    Result<VideoRecognition> back = Recognition(Read(written));
    ZELNOR_ASSERT_OK(back);
    // Comparing versions checks the attributes in one step, even where the stored text and the
    // source differ in form; the status is compared separately below.
    EXPECT_EQ(attributeVersion(*back), attributeVersion(r));
    EXPECT_EQ(back->Status, r.Status);
  }
}

}  // namespace
}  // namespace zelnor::database
