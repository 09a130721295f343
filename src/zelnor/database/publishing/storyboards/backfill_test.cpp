/*
 * Runs EnsureResourceVersionStoryboardScope against a PostgreSQL database and checks its two
 * halves: the schema steps, which give resource_versions its storyboard column and index, and the
 * backfill, which gives a version the storyboard that alone holds its clip. Rows are seeded
 * through db_, the call goes through store_ on the same session, and statements_ records what is
 * sent. Tests that count or fault statements clear the recorder after seeding, because positions
 * are counted from there. Scopes then reads the stored outcome, and UpdateSizes the shape of the
 * updates that led to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/storyboards/records.h"
#include "zelnor/database/publishing/storyboards/schema.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// SetUp creates no tables. A test either calls Migrate for the current schema or makes an older
// resource_versions by hand, and some depend on storyboard_tracks being absent.
class ScopeBackfillTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, true);
  }

  void Migrate() {
    Status st = db_.AutoMigrate<ResourceVersionPO, StoryboardTrackPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }

  // Passing no storyboard stores NULL and passing "" stores an empty string. The backfill has to
  // treat both as unscoped, so the two can be seeded separately.
  void Version(const std::string& id, std::optional<std::string> storyboard,
               const std::string& clip) {
    ResourceVersionPO v;
    v.ID = id;
    v.StoryboardID = std::move(storyboard);
    v.ClipID = clip;
    v.ResourceID = "r";
    v.ResourceType = "video";
    v.VersionNumber = 1;
    Status st = db_.Create(ctx_, &v);
    ZELNOR_ASSERT_OK(st);
  }

  // Takes the clip list as raw JSON text, so tests can store shapes that Clips would never build.
  void Track(const std::string& id, const std::string& storyboard, const std::string& clipInfo) {
    StoryboardTrackPO t;
    t.ID = id;
    t.StoryboardID = storyboard;
    t.Type = "video";
    t.ClipInfo = orm::Json(clipInfo);
    Status st = db_.Create(ctx_, &t);
    ZELNOR_ASSERT_OK(st);
  }

  // The id inside props is a decoy: a reader that collected nested ids would pick up "ignored".
  // Ids are inserted without escaping, so they must not contain quotes or backslashes.
  static std::string Clips(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (const std::string& id : ids) {
      if (out.size() > 1) out += ",";
      out += R"({"id":")" + id + R"(","resource_id":"r","props":{"id":"ignored"}})";
    }
    return out + "]";
  }

  // Row id -> storyboard_id ("<null>" for NULL).
  std::map<std::string, std::string> Scopes() {
    std::vector<ResourceVersionPO> rows;
    ZELNOR_EXPECT_OK(db_.Model<ResourceVersionPO>().Find(ctx_, &rows));
    std::map<std::string, std::string> out;
    // NULL is spelled out so that it differs from an empty string, which shows as "".
    for (const ResourceVersionPO& r : rows) out[r.ID] = r.StoryboardID.value_or("<null>");
    return out;
  }

  // The number of clip ids of each backfill update (its array parameter, after the storyboard).
  std::vector<size_t> UpdateSizes() {
    std::vector<size_t> sizes;
    for (const testsupport::StatementRecorder::Statement& s : statements_.Statements()) {
      if (!s.sql.starts_with("UPDATE resource_versions")) continue;
      EXPECT_EQ(s.args.size(), 2u) << s.sql;
      Result<std::vector<std::string>> ids = orm::ParseTextArray(s.args.back().text());
      ZELNOR_EXPECT_OK(ids) << s.sql;
      // An array that cannot be parsed has already failed the test and counts as 0, which keeps
      // the sizes lined up with the updates.
      sizes.push_back(ids ? ids->size() : 0);
    }
    return sizes;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(ScopeBackfillTest, OwnersAreResolvedFromTheTracks) {
  Migrate();
  Version("v-a", std::nullopt, "only-a");
  Version("v-a2", "", "only-a");
  Version("v-shared", std::nullopt, "shared");
  Version("v-twice", std::nullopt, "twice-in-a");
  Version("v-orphan", std::nullopt, "held-by-none");
  // The padded clip trims to "only-a", which has an owner, but the update compares the stored
  // value, so this row is never matched and stays NULL.
  Version("v-padded", std::nullopt, " only-a");
  Version("v-scoped", "elsewhere", "only-a");
  Version("v-blank-track", std::nullopt, "blank-owner");
  // "shared" is also held by sb-b through t2 and so has no single owner. "twice-in-a" appears
  // again in t3, but there too under sb-a, so it still has one.
  Track("t1", "sb-a", Clips({"only-a", "shared", "twice-in-a"}));
  Track("t2", "sb-b", Clips({"shared"}));
  Track("t3", "sb-a", Clips({" twice-in-a "}));
  Track("t4", "sb-c", "{\"id\":\"only-a\"}");  // not an array: no ids, no error
  // One element that is not an object discards the whole array. If the id beside it counted,
  // "only-a" would belong to both sb-a and sb-c, and v-a would stay NULL.
  Track("t5", "sb-c", "[1,{\"id\":\"only-a\"}]");
  // The storyboard id is blank once trimmed, so this track owns nothing and v-blank-track keeps
  // its NULL.
  Track("t6", "  ", Clips({"blank-owner"}));
  Track("t7", "sb-d", R"([null,{"id":7},{"id":"  "},{"clip":"x"}])");
  statements_.Clear();
  Status st = EnsureResourceVersionStoryboardScope(&store_, ctx_);
  ZELNOR_ASSERT_OK(st);
  const std::map<std::string, std::string> want{
      {"v-a", "sb-a"},           {"v-a2", "sb-a"},           {"v-shared", "<null>"},
      {"v-twice", "sb-a"},       {"v-orphan", "<null>"},     {"v-padded", "<null>"},
      {"v-scoped", "elsewhere"}, {"v-blank-track", "<null>"}};
  EXPECT_EQ(Scopes(), want);
  // One update, for sb-a, with two clip ids: "only-a" and "twice-in-a". Several versions share
  // "only-a", but it is sent once.
  EXPECT_EQ(UpdateSizes(), std::vector<size_t>{2});

  // A second run finds the rows that stay unscoped again and changes nothing (the padded id of
  // v-padded still trims to a clip that sb-a holds, and its update matches no row).
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureResourceVersionStoryboardScope(&store_, ctx_));
  EXPECT_EQ(Scopes(), want);
  for (const testsupport::StatementRecorder::Statement& s : statements_.Statements()) {
    if (s.sql.starts_with("UPDATE")) {
      EXPECT_EQ(s.rows, 0) << s.sql;
    }
  }
}

TEST_F(ScopeBackfillTest, OneUpdateAStoryboardAndTracksTwoHundredAtATime) {
  Migrate();
  std::vector<std::string> clips;
  std::vector<ResourceVersionPO> rows;
  // 1201 clips at five to a track make 240 full tracks and one with a single clip. The 241 tracks
  // are more than one page of 200 can hold.
  for (int i = 0; i < 1201; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "clip-%04d", i);
    clips.push_back(id);
    ResourceVersionPO v;
    v.ID = std::string("v-") + id;
    v.ClipID = id;
    v.ResourceID = "r";
    v.ResourceType = "video";
    v.VersionNumber = 1;
    rows.push_back(v);
  }
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &rows, 500));
  // 241 tracks of the storyboard, five clips each (the last holds one).
  for (size_t t = 0; t * 5 < clips.size(); ++t) {
    std::vector<std::string> held(clips.begin() + t * 5,
                                  clips.begin() + std::min(clips.size(), t * 5 + 5));
    char id[16];
    std::snprintf(id, sizeof id, "t-%04zu", t);
    Track(id, "sb-big", Clips(held));
  }
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureResourceVersionStoryboardScope(&store_, ctx_));
  EXPECT_EQ(UpdateSizes(), (std::vector<size_t>{1201}));
  size_t scans = 0;
  for (const std::string& s : statements_.Sql()) {
    if (s.starts_with("SELECT id, storyboard_id, clip_info FROM storyboard_tracks")) ++scans;
  }
  // The first page brings 200 tracks and the second the remaining 41; a page that is not full ends
  // the reading without a third query.
  EXPECT_EQ(scans, 2u);
  for (const auto& [id, scope] : Scopes()) EXPECT_EQ(scope, "sb-big") << id;
}

TEST_F(ScopeBackfillTest, SchemaSteps) {
  // Without resource_versions the table is made from its record and nothing else happens.
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureResourceVersionStoryboardScope(&store_, ctx_));
  for (const std::string& s : statements_.Sql()) {
    // SELECT DISTINCT begins the read of unscoped versions, the backfill's first statement, so its
    // absence shows that the backfill never started.
    EXPECT_FALSE(s.starts_with("SELECT DISTINCT")) << s;
  }
  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "resource_versions");
  ZELNOR_ASSERT_OK(indexes);
  std::vector<std::string> names;
  for (const orm::IndexInfo& i : *indexes) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"idx_resource_versions_clip_id",
                                             "idx_resource_versions_storyboard_clip",
                                             "resource_versions_pkey"}));

  // An older table without storyboard_tracks: column and index added, rows stay.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE resource_versions"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE TABLE resource_versions (id text PRIMARY KEY, clip_id text "
                            "NOT NULL)"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "INSERT INTO resource_versions VALUES ('v', 'c')"));
  // storyboard_tracks does not exist in this test, so the call also has to succeed with an
  // unscoped row and no table to look for owners in.
  ZELNOR_ASSERT_OK(EnsureResourceVersionStoryboardScope(&store_, ctx_));
  Result<bool> column = db_.HasColumn(ctx_, "resource_versions", "storyboard_id");
  ZELNOR_ASSERT_OK(column);
  EXPECT_TRUE(*column);
  Result<bool> index =
      db_.HasIndex(ctx_, "resource_versions", "idx_resource_versions_storyboard_clip");
  ZELNOR_ASSERT_OK(index);
  EXPECT_TRUE(*index);
}

TEST_F(ScopeBackfillTest, AConcurrentSetUpIsForgivenOtherFailuresAreNamed) {
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE TABLE resource_versions (id text PRIMARY KEY, clip_id text "
                            "NOT NULL)"));
  // Another process adds the column and the index just before ours, which then fail.
  orm::Options options;
  // Plays the other process: it runs the same statement through db_, which does not carry this
  // observer, and then fails ours. The column or index therefore exists although our own statement
  // reported an error.
  options.observer.before = [this](const Context&, const orm::StatementInfo& s) -> Status {
    const std::string sql(s.sql);
    if (sql.starts_with("ALTER TABLE resource_versions") ||
        sql.starts_with("CREATE INDEX IF NOT EXISTS idx_resource_versions_storyboard_clip")) {
      if (Result<int64_t> r = db_.Exec(Context::Background(), sql); !r) return Fail(r.error());
      return Error::New("lost the race");
    }
    return Ok();
  };
  Result<orm::Session> racing = OpenSession(options);
  ZELNOR_ASSERT_OK(racing);
  Database raced(*racing, true);
  Status st = EnsureResourceVersionStoryboardScope(&raced, ctx_);
  ZELNOR_ASSERT_OK(st);

  // A failure that leaves the index missing is returned with its step.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP INDEX idx_resource_versions_storyboard_clip"));
  statements_.Clear();
  statements_.FailAt(4, Error::New("injected"));  // table, column and index checks, CREATE INDEX
  Status failed = EnsureResourceVersionStoryboardScope(&store_, ctx_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "create resource_versions storyboard scope index: injected");
}

TEST_F(ScopeBackfillTest, BackfillFailuresKeepEarlierUpdates) {
  Migrate();
  Version("v1", std::nullopt, "c1");
  Version("v2", std::nullopt, "c2");
  Track("t1", "sb-1", Clips({"c1"}));
  Track("t2", "sb-2", Clips({"c2"}));
  // Everything before the updates: table, column and index checks, the pending read, the track
  // table check and one scan.
  statements_.Clear();
  // Measures how many statements the three checks send instead of fixing a number. The index name
  // does not matter, as the lookup is made only to be counted.
  ZELNOR_ASSERT_OK(db_.HasTable(ctx_, "resource_versions"));
  ZELNOR_ASSERT_OK(db_.HasColumn(ctx_, "resource_versions", "storyboard_id"));
  ZELNOR_ASSERT_OK(db_.HasIndex(ctx_, "resource_versions", "x"));
  const size_t schema = statements_.Sent();
  statements_.Clear();
  // After the checks come the pending read (+1), the track table check (+2), the scan (+3), the
  // update for sb-1 (+4) and the one for sb-2 (+5).
  statements_.FailAt(schema + 5, Error::New("injected"));  // the second update
  Status st = EnsureResourceVersionStoryboardScope(&store_, ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "backfill resource_versions.storyboard_id for storyboard sb-2: injected");
  // v1 keeps its storyboard although the run failed, so the updates do not share one transaction.
  // The next run then has only v2 left to resolve.
  EXPECT_EQ(Scopes(), (std::map<std::string, std::string>{{"v1", "sb-1"}, {"v2", "<null>"}}));
  ZELNOR_ASSERT_OK(EnsureResourceVersionStoryboardScope(&store_, ctx_));
  EXPECT_EQ(Scopes(), (std::map<std::string, std::string>{{"v1", "sb-1"}, {"v2", "sb-2"}}));

  // The pending read and the scan name their failures.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE resource_versions SET storyboard_id = NULL"));
  struct Case {
    size_t at;
    const char* text;
  };
  for (const Case& c :
       {Case{schema + 1, "list resource_versions rows without a storyboard anchor: injected"},
        Case{schema + 3, "scan storyboard_tracks.clip_info for clip owners: injected"}}) {
    statements_.Clear();
    statements_.FailAt(c.at, Error::New("injected"));
    Status failed = EnsureResourceVersionStoryboardScope(&store_, ctx_);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Text(), c.text);
  }
}

TEST_F(ScopeBackfillTest, TheBackfillRunsWithTheContextTheSchemaStepsWithout) {
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE TABLE resource_versions (id text PRIMARY KEY, clip_id text "
                            "NOT NULL)"));
  auto [done, cancel] = WithCancel(ctx_);
  // Cancelled before the call, so a step that used this context would fail at once. The column
  // found below shows that the schema steps do not use it.
  cancel();
  statements_.Clear();
  Status st = EnsureResourceVersionStoryboardScope(&store_, done);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(context::Canceled)) << st.error().Text();
  Result<bool> column = db_.HasColumn(ctx_, "resource_versions", "storyboard_id");
  ZELNOR_ASSERT_OK(column);
  EXPECT_TRUE(*column);  // the schema steps ran
  for (const std::string& s : statements_.Sql()) {
    EXPECT_FALSE(s.starts_with("SELECT DISTINCT")) << s;  // the backfill sent nothing
  }
}

}  // namespace
}  // namespace zelnor::database
