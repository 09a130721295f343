/*
 * Runs the storyboard schema set-up on PostgreSQL and SQLite and checks the resulting columns,
 * indexes and errors. The fixture builds older table shapes, either by stripping a freshly
 * migrated table or with a minimal CREATE TABLE, and each test then calls the set-up, often twice,
 * to show that repeating it changes nothing. The recorder statements_ shows which SQL was sent and
 * can make a chosen statement fail. It has to be cleared after the fixture's own statements
 * wherever positions matter.
 */
#include "zelnor/database/publishing/storyboards/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/storyboards/documents.h"
#include "zelnor/database/publishing/storyboards/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The tests are parameterised by dialect, and postgres() selects the expectations that differ
// between the two.
class StoryboardSchemaTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // The base set-up may have skipped or failed the test, and the session is not to be used then.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, true);
  }

  void Exec(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  // storyboards as an older release left it: no workflow_node_id or document_revision, and
  // project_id unique (a constraint on PostgreSQL, and a unique index of the lookup index's name).
  void MakeLegacyStoryboards() {
    ZELNOR_ASSERT_OK(db_.AutoMigrate<StoryboardPO>(ctx_));
    // The indexes go before their columns, because SQLite refuses to drop a column that an index
    // still uses.
    Exec("DROP INDEX idx_storyboards_workflow_node_id");
    Exec("DROP INDEX idx_storyboards_project_id");
    Exec("ALTER TABLE storyboards DROP COLUMN workflow_node_id");
    Exec("ALTER TABLE storyboards DROP COLUMN document_revision");
    if (postgres()) {
      // Gives PostgreSQL both forms of the old uniqueness, so the test covers the dropped
      // constraint as well as the dropped index.
      Exec("ALTER TABLE storyboards ADD CONSTRAINT storyboards_project_id_key UNIQUE (project_id)");
    }
    Exec("CREATE UNIQUE INDEX idx_storyboards_project_id ON storyboards (project_id)");
  }

  // Gives nullopt both for a missing index and for a failed inspection; the failure is also
  // recorded, so a test that expects no index cannot pass by accident.
  std::optional<orm::IndexInfo> Index(const std::string& table, const std::string& name) {
    Result<std::vector<orm::IndexInfo>> all = db_.Indexes(ctx_, table);
    ZELNOR_EXPECT_OK(all);
    if (!all) return std::nullopt;
    for (const orm::IndexInfo& i : *all) {
      if (i.name == name) return i;
    }
    return std::nullopt;
  }

  // Keeps the order of the keys, which the comparisons depend on: (project_id, workflow_node_id)
  // is a different index from the reverse.
  static std::vector<std::string> Keys(const orm::IndexInfo& index) {
    std::vector<std::string> keys;
    for (const orm::IndexKey& k : index.keys) keys.push_back(k.text);
    return keys;
  }

  // Returns the status instead of asserting on it, since some callers expect a unique violation. A
  // node of nullopt and one of "" are separate cases on purpose.
  Status Create(const std::string& id, const std::string& project,
                std::optional<std::string> node) {
    StoryboardPO sb;
    sb.ID = id;
    sb.ProjectID = project;
    sb.WorkflowNodeID = std::move(node);
    sb.ThreadID = "t";
    return CreateStoryboard(store_, ctx_, &sb);
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_P(StoryboardSchemaTest, LegacyUniquenessGivesWayToThePartialIndexes) {
  MakeLegacyStoryboards();
  statements_.Clear();
  // The first run frees the name idx_storyboards_project_id, so the migration that follows can
  // create its plain index under it. The second run must then recognise that index as not unique
  // and leave it.
  Status first = EnsureStoryboardTables(&store_);
  ZELNOR_ASSERT_OK(first);
  // The host's migration completes the record's columns and its plain lookup index.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<StoryboardPO>(ctx_));
  Status second = EnsureStoryboardTables(&store_);
  ZELNOR_ASSERT_OK(second);

  // Copied before the inspections below, which send statements of their own.
  const std::vector<std::string> sent = statements_.Sql();
  const auto dropsConstraint = [](const std::string& s) {
    return s.find("DROP CONSTRAINT") != std::string::npos;
  };
  if (postgres()) {
    // Three DROP CONSTRAINT statements in each of two runs make 6. They are sent in the second run
    // too, where IF EXISTS finds nothing to drop.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), dropsConstraint), 6);
    Result<bool> legacy = db_.HasConstraint(ctx_, "storyboards", "storyboards_project_id_key");
    ZELNOR_ASSERT_OK(legacy);
    EXPECT_FALSE(*legacy);
  } else {
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), dropsConstraint), 0);
  }
  for (const char* column : {"workflow_node_id", "document_revision"}) {
    Result<bool> has = db_.HasColumn(ctx_, "storyboards", column);
    ZELNOR_ASSERT_OK(has);
    EXPECT_TRUE(*has) << column;
  }

  std::optional<orm::IndexInfo> regular = Index("storyboards", "idx_storyboards_project_regular");
  ASSERT_TRUE(regular.has_value());
  EXPECT_TRUE(regular->unique);
  EXPECT_EQ(Keys(*regular), std::vector<std::string>{"project_id"});
  std::optional<orm::IndexInfo> node =
      Index("storyboards", "idx_storyboards_project_workflow_node_id");
  ASSERT_TRUE(node.has_value());
  EXPECT_TRUE(node->unique);
  EXPECT_EQ(Keys(*node), (std::vector<std::string>{"project_id", "workflow_node_id"}));
  // The databases report the predicate differently: PostgreSQL adds the ::text cast to the
  // literal, SQLite gives the text as it was written.
  if (postgres()) {
    EXPECT_EQ(regular->predicate, "workflow_node_id IS NULL OR workflow_node_id = ''::text");
    EXPECT_EQ(node->predicate, "workflow_node_id IS NOT NULL AND workflow_node_id <> ''::text");
  } else {
    EXPECT_EQ(regular->predicate, "workflow_node_id IS NULL OR workflow_node_id = ''");
    EXPECT_EQ(node->predicate, "workflow_node_id IS NOT NULL AND workflow_node_id <> ''");
  }
  // The lookup index the migration made is the plain one, and it stays.
  std::optional<orm::IndexInfo> lookup = Index("storyboards", "idx_storyboards_project_id");
  ASSERT_TRUE(lookup.has_value());
  EXPECT_FALSE(lookup->unique);

  // A regular storyboard ('' or NULL) and two node storyboards share the project.
  ZELNOR_ASSERT_OK(Create("sb-regular", "p1", ""));
  ZELNOR_ASSERT_OK(Create("sb-node-a", "p1", "node-a"));
  ZELNOR_ASSERT_OK(Create("sb-node-b", "p1", "node-b"));
  ZELNOR_ASSERT_OK(Create("sb-other", "p2", std::nullopt));
  struct Case {
    const char* name;
    std::optional<std::string> node;
  };
  // Project p1 already has a regular storyboard stored with '', so both the NULL and the empty
  // node collide in the regular index. The repeated node-a collides in the workflow node index
  // instead.
  for (const Case& c :
       {Case{"NULL node", std::nullopt}, Case{"empty node", ""}, Case{"same node", "node-a"}}) {
    Status dup = Create(std::string("dup-") + c.name, "p1", c.node);
    ASSERT_FALSE(dup.ok()) << c.name;
    EXPECT_TRUE(orm::IsUniqueViolation(dup.error())) << c.name << ": " << dup.error().Text();
  }
}

// Starts from the current shape, where the plain index already exists, and proves from the
// recorded SQL that it was never dropped, not merely that one is there at the end.
TEST_P(StoryboardSchemaTest, APlainLookupIndexSurvivesRepeatedSetUp) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<StoryboardPO>(ctx_));
  for (int run = 0; run < 2; ++run) {
    Status st = EnsureStoryboardTables(&store_);
    ZELNOR_ASSERT_OK(st);
  }
  std::optional<orm::IndexInfo> lookup = Index("storyboards", "idx_storyboards_project_id");
  ASSERT_TRUE(lookup.has_value());
  EXPECT_FALSE(lookup->unique);
  for (const std::string& s : statements_.Sql()) {
    EXPECT_EQ(s.find("DROP INDEX"), std::string::npos) << s;
  }
}

TEST_P(StoryboardSchemaTest, MissingTablesAreSkippedAndLaterStepsRun) {
  // Only the older shapes of the tracks and versions exist; storyboards does not.
  Exec("CREATE TABLE storyboard_tracks (id text PRIMARY KEY, storyboard_id text NOT NULL)");
  // Neither table has the newer columns (hidden, storyboard_id), so finding them afterwards shows
  // that the steps after the two missing tables ran.
  Exec("CREATE TABLE resource_versions (id text PRIMARY KEY, clip_id text NOT NULL)");
  Status st = EnsureStoryboardTables(&store_);
  ZELNOR_ASSERT_OK(st);
  for (const char* table : {"storyboards", "storyboard_exports"}) {
    Result<bool> has = db_.HasTable(ctx_, table);
    ZELNOR_ASSERT_OK(has);
    EXPECT_FALSE(*has) << table;
  }
  Result<bool> hidden = db_.HasColumn(ctx_, "storyboard_tracks", "hidden");
  ZELNOR_ASSERT_OK(hidden);
  EXPECT_TRUE(*hidden);
  Result<bool> scoped = db_.HasColumn(ctx_, "resource_versions", "storyboard_id");
  ZELNOR_ASSERT_OK(scoped);
  EXPECT_TRUE(*scoped);
  std::optional<orm::IndexInfo> scope =
      Index("resource_versions", "idx_resource_versions_storyboard_clip");
  ASSERT_TRUE(scope.has_value());
  // storyboard_id has to be the leading key for lookups within one storyboard.
  EXPECT_EQ(Keys(*scope), (std::vector<std::string>{"storyboard_id", "clip_id"}));

  // The track lookup index: made once, then found.
  ASSERT_FALSE(Index("storyboard_tracks", "idx_storyboard_tracks_storyboard_id").has_value());
  // The first pass creates the index; the second finds it through HasIndex and returns without a
  // statement to create it.
  for (int run = 0; run < 2; ++run) {
    Status made = EnsureStoryboardTrackStoryboardIndex(&store_);
    ZELNOR_ASSERT_OK(made);
  }
  std::optional<orm::IndexInfo> lookup =
      Index("storyboard_tracks", "idx_storyboard_tracks_storyboard_id");
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(Keys(*lookup), std::vector<std::string>{"storyboard_id"});
}

TEST_P(StoryboardSchemaTest, ExportsAreMigratedByTheirRecord) {
  // Only the key column exists, so export_params can come from nowhere but the migration of
  // StoryboardExportPO.
  Exec("CREATE TABLE storyboard_exports (export_id text PRIMARY KEY)");
  Status st = EnsureStoryboardTables(&store_);
  ZELNOR_ASSERT_OK(st);
  Result<bool> params = db_.HasColumn(ctx_, "storyboard_exports", "export_params");
  ZELNOR_ASSERT_OK(params);
  EXPECT_TRUE(*params);
}

TEST_P(StoryboardSchemaTest, AFailedStepIsNamedAndKeepsEarlierSteps) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<StoryboardPO>(ctx_));
  // workflow_node_id stays, so its step sends no ALTER and the first ALTER of the run is the one
  // for document_revision.
  Exec("ALTER TABLE storyboards DROP COLUMN document_revision");
  // The inspections that come before the column addition, sent the same way.
  statements_.Clear();
  ZELNOR_ASSERT_OK(db_.HasTable(ctx_, "storyboards"));
  ZELNOR_ASSERT_OK(db_.HasColumn(ctx_, "storyboards", "workflow_node_id"));
  ZELNOR_ASSERT_OK(db_.HasColumn(ctx_, "storyboards", "document_revision"));
  // Measured instead of written as a constant, because one inspection may take a different number
  // of statements in each dialect. If the three inspections send 3 statements, the fourth is the
  // ALTER that has to fail.
  const size_t inspections = statements_.Sent();
  const Error injected = Error::New("injected");
  statements_.Clear();
  // Set after the Clear, so that the position counts from the first statement of the set-up.
  statements_.FailAt(inspections + 1, injected);
  Status failed = EnsureStoryboardTables(&store_);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(injected));
  EXPECT_EQ(failed.error().Text(), "add storyboards.document_revision: injected");
  // The failed ALTER being the last statement recorded shows that no index or later table was
  // touched after it.
  EXPECT_EQ(statements_.Statements().back().sql,
            "ALTER TABLE storyboards ADD COLUMN document_revision bigint NOT NULL DEFAULT 0");
  // The next run continues from what exists.
  Status again = EnsureStoryboardTables(&store_);
  ZELNOR_ASSERT_OK(again);
  Result<bool> has = db_.HasColumn(ctx_, "storyboards", "document_revision");
  ZELNOR_ASSERT_OK(has);
  EXPECT_TRUE(*has);
}

TEST_P(StoryboardSchemaTest, AbsentHandleIsRefused) {
  // A default-constructed Database has no open session, which reaches the second half of the
  // handle check; nullptr reaches the first.
  Database closed;
  for (Status st : {EnsureStoryboardTables(nullptr), EnsureStoryboardTables(&closed),
                    EnsureStoryboardTrackStoryboardIndex(nullptr),
                    EnsureResourceVersionStoryboardScope(&closed, ctx_)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "database is nil");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoryboardSchemaTest, ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::database
