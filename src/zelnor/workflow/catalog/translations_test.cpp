/*
 * Checks how app translations are fingerprinted, saved and read back. The hash tests need no
 * database: they compare the escaped text and its SHA-256 with constants. The fixture tests seed
 * an app, take its admin revision, source version and source fingerprint, pass all three to a
 * save, then look at the translation rows, the revision and the audit log. Row version 0 holds an
 * app's metadata, and the row of a real version holds its field texts. Several tests also count or
 * break single SQL statements, so the moment at which the statement log is cleared matters to
 * them.
 */
#include "zelnor/workflow/catalog/translations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/admin_testing.h"
#include "zelnor/workflow/catalog/errors.h"
#include "zelnor/workflow/catalog/translations_internal.h"

namespace zelnor::workflow {
namespace {

using database::WorkflowAppPO;
using database::WorkflowAppTranslationPO;
using database::WorkflowAppVersionPO;
using testsupport::AdminCatalogTest;

// Fingerprint texts written by hand and their hashes by sha256sum: the title is the case's
// input, the description "d", the version 42 and the schema "{}".
TEST(WorkflowAppTranslationHashTest, FingerprintTextAndHash) {
  struct Case {
    const char* name;
    std::string title;
    std::string text;
    std::string sha256;
  };
  const std::vector<Case> cases = {
      {"quotes", "say \"hi\"", R"(["say \"hi\"","d",42,"{}"])",
       "3c1a6ee524b39b247e7deadc2a55c045ac2e1a728f65bb287b4ca0d25815c5a0"},
      {"backslash", "a\\b", R"(["a\\b","d",42,"{}"])",
       "b96c336197d3abde65e8b520c528bc70263ec81f7c07ffdd30eeb47b91d4c390"},
      {"short escapes", "\n\r\t\b\f", R"(["\n\r\t\b\f","d",42,"{}"])",
       "021716638e8de9a19fb9f64e58d9a31c51ade9c76f8ff0803fe132641f586271"},
      {"other control bytes", "\x01\x1f", R"(["\u0001\u001f","d",42,"{}"])",
       "c1993572d4b26fdf23b96581f1d20e4d302704ca4f201a9ec3652c7771fe458f"},
      {"angle brackets", "<b>", R"(["\u003cb\u003e","d",42,"{}"])",
       "8a7a7ef385211bd544292db82e49611fab40de4835701625a5abccb6a3cc8c21"},
      {"ampersand", "&", R"(["\u0026","d",42,"{}"])",
       "6895cfb62a0ca0241f81614163dcfe13c4d148899bbced16445dfc74ab8ae42e"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9",
       R"(["\u2028\u2029","d",42,"{}"])",
       "e3bdb2437e775aed9a71f536030cd9173c90b06eaf2a0003a9f46e03b87a7d76"},
      {"byte 0xFF", "x\xFFy", R"(["x\ufffdy","d",42,"{}"])",
       "8f3b97bf9b3508dcf82cfaa561ff2a517a760123cf395f86528376f773d4031f"},
      {"four-byte character", "\xF0\x9F\x98\x80\xC3\xA9",
       "[\"\xF0\x9F\x98\x80\xC3\xA9\",\"d\",42,\"{}\"]",
       "ae9cef8a34adcd11e2ce0228d14497941cacda8a752d22d4153a4394abbc4a49"},
  };
  for (const Case& c : cases) {
    database::WorkflowAppPO app;
    app.Title = c.title;
    app.Description = "d";
    database::WorkflowAppVersionPO version;
    version.ID = 42;
    version.InterfaceJSON = orm::Json("{}");
    // The helper appends to what is already in the string, so the array is built around it. The
    // tail is a literal that repeats the description, version id and schema set above; change one
    // of them and this literal and all the hashes must change too.
    std::string text = "[";
    appendWorkflowAppFingerprintString(text, c.title);
    text += R"(,"d",42,"{}"])";
    // The text check shows which escape is wrong, while the hash check proves that the public
    // function builds the same bytes from the app and version records.
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(WorkflowAppTranslationSourceHash(app, version), c.sha256) << c.name;
  }
  EXPECT_EQ(WorkflowAppTextHash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Invalid UTF-8: each byte of a broken sequence becomes one replacement.
TEST(WorkflowAppTranslationHashTest, EachInvalidByteIsOneReplacement) {
  // The count of replacements is the point: \xE2\x82 is a three-byte character cut after two bytes
  // and gives two replacements, not one for the whole sequence. \xF4\x90\x80\x80 would be
  // U+110000, one past the last code point, and gives four. 0x7F is valid UTF-8 and not below
  // 0x20, so it passes unescaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // truncated
      {"\x80z", R"("\ufffdz")"},                              // stray continuation
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x7F", "\"\x7F\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    appendWorkflowAppFingerprintString(out, in);
    EXPECT_EQ(out, want);
  }
}

// Adds to the catalogue fixture a save that is always up to date and a decoded view of the stored
// rows. Tests that need a stale or failing save call SaveWorkflowAppTranslations themselves.
class TranslationsTest : public AdminCatalogTest {
 protected:
  // The hash is stored as given: saves succeed with "h" although it is no digest of any source
  // text. Pass another value only where a test must tell two entries apart.
  static WorkflowAppTranslation T(const std::string& text, const std::string& hash = "h") {
    return WorkflowAppTranslation{text, hash};
  }
  // The fingerprint of the app's current source.
  std::string SourceHash(int64_t app_id) {
    // Failure is recorded with an EXPECT because an ASSERT cannot be used in a function that
    // returns a value; the caller then goes on with an empty fingerprint.
    Result<WorkflowAppTranslationSourceResult> s =
        WorkflowAppTranslationSource(*store_, ctx_, app_id);
    ZELNOR_EXPECT_OK(s) << (s ? "" : s.error().Text());
    // Drops the read just made from the statement log, so that a save sent next starts at index 0.
    // The fault test relies on this when it counts to the seventh statement.
    statements_.Clear();
    return s ? WorkflowAppTranslationSourceHash(s->App, s->Version) : "";
  }
  // Reads revision and fingerprint right before saving, so the guard matches unless something else
  // writes in between. It names the last version of the app, so it fits only apps whose last
  // version is also their translation source; with a published version followed by a pending one
  // the save would be a conflict.
  Status Save(int64_t app_id, const WorkflowAppTranslations& metadata,
              const WorkflowAppTranslations& fields) {
    const int64_t version = Versions(app_id).back().ID;
    const WorkflowAppAdminGuard guard{kOperator, ReadApp(app_id).AdminRevision};
    const std::string hash = SourceHash(app_id);
    return SaveWorkflowAppTranslations(*store_, ctx_, app_id, version, guard, hash, metadata,
                                       fields);
  }
  // The stored translations of (app, version), decoded; absent rows read as nothing.
  std::optional<WorkflowAppTranslations> Stored(int64_t app_id, int64_t version_id) {
    // An absent row gives nullopt and a row holding {} gives an empty map. Comparing the result
    // with an expected empty map therefore also proves that the row exists.
    std::vector<WorkflowAppTranslationPO> rows;
    ZELNOR_EXPECT_OK(db_.Model<WorkflowAppTranslationPO>()
                         .Where("app_id = ? AND version_id = ?", app_id, version_id)
                         .Find(ctx_, &rows));
    if (rows.empty()) return std::nullopt;
    WorkflowAppTranslations out;
    ZELNOR_EXPECT_OK(json::Unmarshal(rows[0].TranslationsJSON.text, &out));
    return out;
  }
};

TEST_F(TranslationsTest, TheSchemaEntersTheFingerprintAsPostgreSQLRendersIt) {
  const int64_t app = SeedPublished(7, "render");
  const int64_t version = Versions(app)[0].ID;
  // The version id is part of the fingerprint, so the constant below holds only for id 1. Stopping
  // here gives a clearer failure than a hash mismatch.
  ASSERT_EQ(version, 1);
  SetApp(app, {{"title", "T"}, {"description", "D"}});
  // The schema goes in with its keys out of order and uneven spaces. jsonb gives it back as {"a":
  // [1, 2], "b": "<"}, and that text, with its quotes and < escaped, is what gets hashed. Hashing
  // the schema as it was sent would give another value.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE workflow_app_versions SET interface_schema = CAST(? AS jsonb)",
                            R"({"b":"<",   "a":[1,2]})"));
  EXPECT_EQ(SourceHash(app), "02389e16ba004348f7a901562d987cb3e340109250d16236a97e2b49b225c704");
}

TEST_F(TranslationsTest, LocalesMergeAcrossSaves) {
  const int64_t app = SeedPublished(7, "merge");
  const int64_t version = Versions(app)[0].ID;
  // One save and the whole stored state expected after it. Steps build on each other, so they
  // can't be reordered or run alone.
  struct Step {
    const char* name;
    WorkflowAppTranslations metadata;
    WorkflowAppTranslations fields;
    WorkflowAppTranslations want_metadata;
    WorkflowAppTranslations want_fields;
  };
  // Merging is by locale, not by field. After step one en has title and description; step two
  // sends en with only a title, and the description is gone, while ja stays because the save did
  // not name it. The last step sends en and ja with empty maps: en leaves the metadata but fr
  // remains, and the field row stays as an empty map.
  const std::vector<Step> steps = {
      {"one locale with two fields",
       {{"en", {{"title", T("Hello")}, {"description", T("World")}}}},
       {{"ja", {{"input.prompt", T("プロンプト")}}}},
       {{"en", {{"title", T("Hello")}, {"description", T("World")}}}},
       {{"ja", {{"input.prompt", T("プロンプト")}}}}},
      {"a locale named with one field keeps only that field",
       {{"en", {{"title", T("Hi", "h2")}}}},
       {},
       {{"en", {{"title", T("Hi", "h2")}}}},
       {{"ja", {{"input.prompt", T("プロンプト")}}}}},
      {"a new locale joins the others",
       {{"fr", {{"title", T("Salut")}}}},
       {},
       {{"en", {{"title", T("Hi", "h2")}}}, {"fr", {{"title", T("Salut")}}}},
       {{"ja", {{"input.prompt", T("プロンプト")}}}}},
      {"an empty field map removes its locale only",
       {{"en", {}}},
       {{"ja", {}}},
       {{"fr", {{"title", T("Salut")}}}},
       {}},
  };
  int64_t revision = ReadApp(app).AdminRevision;
  for (const Step& s : steps) {
    Status st = Save(app, s.metadata, s.fields);
    ZELNOR_ASSERT_OK(st) << s.name << ": " << st.error().Text();
    EXPECT_EQ(Stored(app, 0), s.want_metadata) << s.name;
    EXPECT_EQ(Stored(app, version), s.want_fields) << s.name;
    // The expected revision is raised inside the comparison, so each save must add exactly one,
    // whichever of the two maps it fills.
    EXPECT_EQ(ReadApp(app).AdminRevision, ++revision) << s.name;
  }
  EXPECT_EQ(Audits(app).size(), steps.size());
}

TEST_F(TranslationsTest, ASaveWithBothMapsEmptyWritesTwoEmptyRowsAndAnAuditRow) {
  const int64_t app = SeedPublished(7, "empty");
  const int64_t version = Versions(app)[0].ID;
  const WorkflowAppPO before = ReadApp(app);
  // Moves the clock on, so that a save that touched UpdatedAt would store a different time and
  // fail the comparison below.
  clock_.Advance(std::chrono::seconds(5));
  ZELNOR_ASSERT_OK(Save(app, {}, {}));
  std::vector<WorkflowAppTranslationPO> rows;
  // Ordering by version id puts the metadata row, version 0, first.
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppTranslationPO>().Order("version_id").Find(ctx_, &rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].VersionID, 0);
  EXPECT_EQ(rows[1].VersionID, version);
  for (const WorkflowAppTranslationPO& r : rows) EXPECT_EQ(r.TranslationsJSON.text, "{}");
  const WorkflowAppPO after = ReadApp(app);
  EXPECT_EQ(after.AdminRevision, before.AdminRevision + 1);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt) << "the revision is a column-only write";
  const std::vector<database::WorkflowAppAuditPO> audits = Audits(app);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Action, "translate");
  EXPECT_EQ(audits[0].Reason, "更新展示译文");
  EXPECT_EQ(audits[0].OperatorID, kOperator);
  EXPECT_EQ(audits[0].VersionID, version);
  const json::Value b = Snapshot(audits[0].BeforeJSON);
  ASSERT_NE(b.Find("translations"), nullptr);
  // The snapshots list rows, not locales: none before the first save and two after it, even though
  // both rows hold empty maps.
  EXPECT_EQ(b.Find("translations")->size(), 0u);
  const json::Value a = Snapshot(audits[0].AfterJSON);
  ASSERT_NE(a.Find("translations"), nullptr);
  EXPECT_EQ(a.Find("translations")->size(), 2u);
}

TEST_F(TranslationsTest, StaleSavesAreConflictsAndWriteNothing) {
  const int64_t app = SeedPublished(7, "stale");
  const int64_t v1 = Versions(app)[0].ID;
  const int64_t pending = AddVersion(app, "pending_review");  // not the source: v1 is published
  const int64_t draft_app = SeedApp(7, "draft-app", "public", "pending_review");
  AddVersion(draft_app, "pending_review");  // the newest version is the source of a draft app
  // The first version of the draft app, not its newest, and so not its source.
  const WorkflowAppVersionPO draft_old = Versions(draft_app)[0];
  // A JSON array is valid jsonb but no map of locales, so it can be stored and not decoded. The
  // version conflict on this app must be found before the previous rows are decoded, or that case
  // would end in a decoding error.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO workflow_app_translations (app_id, version_id, translations, "
               "updated_at) VALUES (?, 0, '[1]', now())",
               draft_app));
  const std::string hash = SourceHash(app);
  const int64_t revision = ReadApp(app).AdminRevision;
  // The arguments of one refused save, with an optional step that changes the app just before it.
  struct Case {
    const char* name;
    int64_t app;
    int64_t version;
    int64_t revision;
    std::string hash;
    std::function<void()> before;
    bool conflict;  // else a decoding failure
  };
  // Each of the first three cases spoils one argument and keeps the rest current. The title edit
  // changes the app for good, so it comes after the other cases on that app, which need the
  // revision and hash taken above to be current.
  const std::vector<Case> cases = {
      {"stale revision", app, v1, revision + 1, hash, nullptr, true},
      {"another source version", app, pending, revision, hash, nullptr, true},
      {"another source hash", app, v1, revision, std::string(64, '0'), nullptr, true},
      {"title edited after the fingerprint", app, v1, revision, hash,
       [&] {
         ZELNOR_ASSERT_OK(Act(app, "edit", 0, "", {{"title", "New"}}));
       },
       true},
      {"an older version of an app without a published version", draft_app, draft_old.ID, 0, "",
       nullptr, true},
  };
  for (const Case& c : cases) {
    if (c.before) c.before();
    // Taken after the preparing step, so that what the title edit itself writes is not blamed on
    // the refused save.
    const int64_t revision_before = ReadApp(c.app).AdminRevision;
    const size_t audits_before = Audits(c.app).size();
    std::string h = c.hash;
    // The draft app gets its true fingerprint here, which leaves the older version id as the
    // reason for the conflict.
    if (c.app == draft_app) h = SourceHash(draft_app);
    Status st = SaveWorkflowAppTranslations(*store_, ctx_, c.app, c.version,
                                            WorkflowAppAdminGuard{kOperator, c.revision}, h,
                                            {{"en", {{"title", T("x")}}}}, {});
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(ErrWorkflowAppConflict)) << c.name << ": " << st.error().Text();
    EXPECT_EQ(ReadApp(c.app).AdminRevision, revision_before) << c.name;
    EXPECT_EQ(Audits(c.app).size(), audits_before) << c.name;
  }
  EXPECT_FALSE(Stored(app, 0).has_value());
  // A stored row that does not decode ends the save with the decoder's error.
  const int64_t source = Versions(draft_app).back().ID;
  // Version, revision and fingerprint are all current now, so the save gets as far as the stored
  // [1] and fails there.
  Status st = SaveWorkflowAppTranslations(*store_, ctx_, draft_app, source,
                                          WorkflowAppAdminGuard{kOperator, 0},
                                          SourceHash(draft_app), {}, {});
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Is(ErrWorkflowAppConflict)) << st.error().Text();
  EXPECT_EQ(ReadApp(draft_app).AdminRevision, 0);
  // The one row is the [1] inserted above: neither the conflicts nor the failed decode added
  // another.
  EXPECT_EQ(Count("workflow_app_translations"), 1);
}

TEST_F(TranslationsTest, TwoSavesOnOneRevisionFromTwoConnections) {
  const int64_t app = SeedPublished(7, "race");
  const int64_t version = Versions(app)[0].ID;
  const std::string hash = SourceHash(app);
  const WorkflowAppAdminGuard guard{kOperator, ReadApp(app).AdminRevision};
  // Each writer has its own session, so the two transactions really compete in the database.
  // Sharing one store would not test that.
  std::vector<Store> stores;
  for (int i = 0; i < 2; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    stores.emplace_back(*s);
  }
  std::vector<Error> errors(2);
  // Both writers hold the same guard and fingerprint. The app row is locked by the first to reach
  // it; the other goes on only when that transaction has ended, and finds the revision raised.
  // Each thread writes its own slot of errors, so no mutex is needed.
  testsupport::RunAtOnce(2, [&](int i) {
    errors[i] = testsupport::ErrorOf(
        SaveWorkflowAppTranslations(stores[i], ctx_, app, version, guard, hash,
                                    {{"en", {{"title", T("writer " + std::to_string(i))}}}}, {}));
  });
  // Either writer may win, so the test counts outcomes and does not look for a fixed winner.
  int ok = 0, conflicts = 0;
  for (const Error& e : errors) {
    if (e.IsNil()) {
      ++ok;
    } else {
      EXPECT_TRUE(e.Is(ErrWorkflowAppConflict)) << e.Text();
      ++conflicts;
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflicts, 1);
  EXPECT_EQ(Audits(app).size(), 1u);
  EXPECT_EQ(ReadApp(app).AdminRevision, guard.ExpectedRevision + 1);
}

TEST_F(TranslationsTest, AFaultAtTheAuditInsertLeavesRowsAndRevision) {
  const int64_t app = SeedPublished(7, "fault");
  // Leaves a row, a revision and one audit row behind, so that the checks at the end can tell a
  // rollback from a save that never wrote.
  ZELNOR_ASSERT_OK(Save(app, {{"en", {{"title", T("kept")}}}}, {}));
  const int64_t version = Versions(app)[0].ID;
  const WorkflowAppAdminGuard guard{kOperator, ReadApp(app).AdminRevision};
  // Must stay the last read before the fault is set, because it clears the log from which the
  // statements are counted.
  const std::string hash = SourceHash(app);
  const Error injected = Error::New("injected");
  // BEGIN, app, version, previous rows, upsert, revision, audit insert.
  statements_.FailAt(7, injected);
  Status st = SaveWorkflowAppTranslations(*store_, ctx_, app, version, guard, hash,
                                          {{"en", {{"title", T("lost")}}}}, {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(injected)) << st.error().Text();
  // Index 6 is the seventh statement. If the save gains or loses a statement, this check fails and
  // shows that the fault hit another place; the number given to FailAt must then follow.
  EXPECT_TRUE(statements_.Sql()[6].starts_with("INSERT INTO \"workflow_app_audit_logs\""))
      << statements_.Sql()[6];
  // The upsert and the revision had already been sent when the audit insert failed, so the old
  // values can only come from the rollback of the whole transaction.
  EXPECT_EQ(ReadApp(app).AdminRevision, guard.ExpectedRevision);
  EXPECT_EQ(Stored(app, 0), (WorkflowAppTranslations{{"en", {{"title", T("kept")}}}}));
  EXPECT_EQ(Audits(app).size(), 1u);
}

TEST_F(TranslationsTest, ReadsAlwaysCarryTheMetadataRows) {
  const int64_t a = SeedPublished(7, "read-a");
  const int64_t b = SeedPublished(7, "read-b");
  ZELNOR_ASSERT_OK(Save(a, {{"en", {{"title", T("A")}}}}, {{"en", {{"f", T("a")}}}}));
  ZELNOR_ASSERT_OK(Save(b, {{"en", {{"title", T("B")}}}}, {{"en", {{"f", T("b")}}}}));
  const int64_t va = Versions(a)[0].ID;
  // Expected number of rows, and of statements sent, for one choice of apps and versions.
  struct Case {
    const char* name;
    std::vector<int64_t> apps;
    std::vector<int64_t> versions;
    size_t rows;
    size_t sent;
  };
  // Four rows are stored, two for each app. Asking for both apps and version va gives three: both
  // metadata rows and the field row of a. The field row of b is left out because its version was
  // not named. Without a usable app id the result is empty and nothing is sent, even when a
  // version is named.
  const std::vector<Case> cases = {
      {"metadata only", {a, b}, {}, 2, 1},
      {"one version", {a, b}, {va}, 3, 1},
      {"no apps", {}, {va}, 0, 0},
      {"blank app ids", {0, -1}, {va}, 0, 0},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Result<std::vector<WorkflowAppTranslationPO>> rows =
        ReadWorkflowAppTranslations(*store_, ctx_, c.apps, c.versions);
    ZELNOR_ASSERT_OK(rows) << c.name;
    EXPECT_EQ(rows->size(), c.rows) << c.name;
    EXPECT_EQ(statements_.Sent(), c.sent) << c.name;
  }
}

TEST_F(TranslationsTest, MissingAppsAndBlankIds) {
  const int64_t priv = SeedApp(7, "private-app");
  const int64_t gone = SeedPublished(7, "gone");
  SetApp(gone, {{"deleted_at", clock_.Now()}});
  const int64_t newest_only = SeedApp(7, "newest", "public", "pending_review");
  const int64_t newest = AddVersion(newest_only, "pending_review");
  // With no published version the source falls back to the newest one, here the version added
  // last.
  Result<WorkflowAppTranslationSourceResult> s =
      WorkflowAppTranslationSource(*store_, ctx_, newest_only);
  ZELNOR_ASSERT_OK(s);
  EXPECT_EQ(s->Version.ID, newest);
  for (int64_t id : {priv, gone, int64_t{0}, int64_t{-3}}) {
    statements_.Clear();
    Result<WorkflowAppTranslationSourceResult> r = WorkflowAppTranslationSource(*store_, ctx_, id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << id << ": " << r.error().Text();
    // Version 1 and the empty fingerprint need not match anything: the app is looked up first, so
    // the answer is not found and not a conflict.
    Status st = SaveWorkflowAppTranslations(*store_, ctx_, id, 1, {kOperator, 0}, "", {}, {});
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << id << ": " << st.error().Text();
    // The log was cleared at the top of the loop, so zero covers both the read and the save. Ids
    // from 1 up have to be looked up, so they are not checked.
    if (id < 1) {
      EXPECT_EQ(statements_.Sent(), 0u) << id;
    }
  }
  // The app and version are real here, and the operator id is refused before either is read.
  for (int64_t op : {int64_t{0}, int64_t{-1}}) {
    statements_.Clear();
    Status st =
        SaveWorkflowAppTranslations(*store_, ctx_, newest_only, newest, {op, 0}, "", {}, {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "operator is required");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(TranslationsTest, ADoneContextSendsNoStatement) {
  const int64_t app = SeedPublished(7, "done");
  const int64_t version = Versions(app)[0].ID;
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A deadline already in the past has expired from the start, so the test need not sleep.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  const std::vector<int64_t> ids = {app};
  struct Op {
    const char* name;
    std::function<Error(const Context&)> call;
  };
  // Every public call that reaches the database, each reduced to its error so that one loop can
  // check them all.
  const std::vector<Op> ops = {
      {"read",
       [&](const Context& c) {
         return testsupport::ErrorOf(ReadWorkflowAppTranslations(*store_, c, ids, ids));
       }},
      {"source",
       [&](const Context& c) {
         return testsupport::ErrorOf(WorkflowAppTranslationSource(*store_, c, app));
       }},
      {"save",
       [&](const Context& c) {
         return testsupport::ErrorOf(
             SaveWorkflowAppTranslations(*store_, c, app, version, {kOperator, 0}, "", {}, {}));
       }},
  };
  for (const Context* c : {&cancelled, &expired}) {
    for (const Op& op : ops) {
      statements_.Clear();
      const Error e = op.call(*c);
      // Compares with the context's own error, so a cancelled context and an expired one must each
      // be reported as what they are.
      EXPECT_TRUE(e.Is(c->Err())) << op.name << ": " << e.Text();
      EXPECT_EQ(statements_.Sent(), 0u) << op.name;
    }
  }
}

}  // namespace
}  // namespace zelnor::workflow
