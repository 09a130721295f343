/*
 * Exercises the receipt store for Video Editor understanding artifacts and the schema guard in
 * front of it. The PostgreSQL fixture holds two handles over one session: store_ was opened with
 * false and gets a stale table refused, while migrating_ was opened with true and gets it evolved.
 * Tests create the table through migrating_ or raw SQL, then call the functions under test through
 * either handle. A shared statement log, cleared just before a call, shows what that call sent. A
 * smaller fixture at the end repeats the schema steps on SQLite.
 */
#include "zelnor/database/publishing/videoeditor/artifacts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/videoeditor/artifacts_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// Fills a row that differs between calls in its source key, artifact id and provider, so a test
// can tell which of two competing rows was kept. ObjectKey follows the artifact id ("art" gives
// "objects/art"), and Language stays unset so that its stored value can be checked as well.
VideoEditorUnderstandingArtifactPO Artifact(const std::string& key, const std::string& artifact,
                                            const std::string& provider = "asr") {
  VideoEditorUnderstandingArtifactPO a;
  a.SourceKey = key;
  a.ArtifactID = artifact;
  a.ResourceID = "res-1";
  a.Kind = "speech";
  a.Provider = provider;
  a.Fingerprint = "fp";
  a.ObjectKey = "objects/" + artifact;
  a.Timebase = 1000;
  a.SourceDurationTick = 90000;
  return a;
}

// The first shape of the table, with its retired columns and a unique constraint on artifact_id.
constexpr std::string_view kFirstShape =
    "CREATE TABLE video_editor_understanding_artifacts ("
    "source_key text PRIMARY KEY, artifact_id text NOT NULL UNIQUE, storyboard_id text NOT NULL, "
    "asset_id text NOT NULL, resource_id text NOT NULL, kind text NOT NULL, provider text NOT "
    "NULL, "
    "language text NOT NULL DEFAULT '', fingerprint text NOT NULL, object_key text NOT NULL, "
    "timebase integer NOT NULL, source_duration_tick bigint NOT NULL, created_at timestamptz, "
    "updated_at timestamptz)";

// Closes every "schema is stale" text. It starts with "; " because the problems before it are
// joined the same way, and the tests compare whole messages, so wording changed in the guard has
// to change here too.
constexpr std::string_view kStaleTail =
    "; apply internal/videoapigateway/database/migrations/"
    "035_create_video_editor_understanding_artifacts.sql (it is idempotent and evolves the v1 "
    "shape) and restart";

// Both handles wrap the same db_, so a table made through one is there for the other, and
// statements_ records the traffic of both.
class VideoEditorArtifactsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone. Without this
    // check the handles would be built over a session that may never have been opened.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    migrating_ = Database(db_, true);
  }

  void Exec(std::string_view sql) {
    Result<int64_t> n = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(n);
  }

  const Context ctx_ = Context::Background();
  Database store_;
  Database migrating_;
};

// Two sources may share one artifact id, which is why artifact_id must not be unique. The third
// insert reuses "src-1" with other values: it reports success, yet the stored row stays as the
// first insert left it.
TEST_F(VideoEditorArtifactsTest, ReceiptsAreKeyedBySourceAndTheFirstStays) {
  ZELNOR_ASSERT_OK(EnsureVideoEditorUnderstandingArtifactSchema(&migrating_));
  VideoEditorUnderstandingArtifactPO a = Artifact("src-1", "art");
  VideoEditorUnderstandingArtifactPO b = Artifact("src-2", "art");
  ZELNOR_ASSERT_OK(InsertVideoEditorUnderstandingArtifact(store_, ctx_, &a));
  ZELNOR_ASSERT_OK(InsertVideoEditorUnderstandingArtifact(store_, ctx_, &b));
  VideoEditorUnderstandingArtifactPO again = Artifact("src-1", "other", "late");
  ZELNOR_ASSERT_OK(InsertVideoEditorUnderstandingArtifact(store_, ctx_, &again));

  // The key is padded on both sides and still finds the row stored as "src-1", so the lookup trims
  // it.
  Result<VideoEditorUnderstandingArtifactPO> got =
      GetVideoEditorUnderstandingArtifact(store_, ctx_, "  src-1 ");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->ArtifactID, "art");
  EXPECT_EQ(got->Provider, "asr");
  EXPECT_EQ(got->Language, "");
  EXPECT_EQ(got->SourceDurationTick, 90000);
  // Three inserts succeeded but two rows exist: the repeated key added none.
  EXPECT_EQ(db_.Model<VideoEditorUnderstandingArtifactPO>().Count(ctx_), Result<int64_t>(2));
  // An unknown key is an error of its own kind, not an empty row.
  Result<VideoEditorUnderstandingArtifactPO> missing =
      GetVideoEditorUnderstandingArtifact(store_, ctx_, "src-9");
  EXPECT_TRUE(!missing && missing.error().Is(orm::ErrRecordNotFound));
}

// Creates no table, because each call has to be refused before it reaches the database. A null row
// and a blank key give the same text on insert, while a read with a blank key answers as if the
// record did not exist.
TEST_F(VideoEditorArtifactsTest, BadInputSendsNothing) {
  VideoEditorUnderstandingArtifactPO blank = Artifact("  ", "art");
  struct Case {
    const char* name;
    std::function<Error()> call;
    bool notFound;  // else the required-key text
  };
  const Case cases[] = {
      {"insert blank",
       [&] { return ErrorOf(InsertVideoEditorUnderstandingArtifact(store_, ctx_, &blank)); },
       false},
      {"insert absent",
       [&] { return ErrorOf(InsertVideoEditorUnderstandingArtifact(store_, ctx_, nullptr)); },
       false},
      {"get blank", [&] { return ErrorOf(GetVideoEditorUnderstandingArtifact(store_, ctx_, " ")); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the emptiness check at the end covers this one call and not
    // the fixture's own statements.
    statements_.Clear();
    Error e = c.call();
    ASSERT_FALSE(e.IsNil());
    if (c.notFound) {
      EXPECT_TRUE(e.Is(orm::ErrRecordNotFound)) << e.Text();
    } else {
      EXPECT_EQ(e.Text(), "Video Editor understanding artifact source_key is required");
    }
    EXPECT_TRUE(statements_.Statements().empty());
  }
}

// The table is not created here either: a call with a finished context has to return before it
// sends a statement.
TEST_F(VideoEditorArtifactsTest, DoneContextsSendNothing) {
  VideoEditorUnderstandingArtifactPO a = Artifact("src-1", "art");
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"GetVideoEditorUnderstandingArtifact",
           [&](const Context& c) {
             return ErrorOf(GetVideoEditorUnderstandingArtifact(store_, c, "k"));
           }},
          {"InsertVideoEditorUnderstandingArtifact",
           [&](const Context& c) {
             return ErrorOf(InsertVideoEditorUnderstandingArtifact(store_, c, &a));
           }},
      });
}

// The winner is stored before the threads start, so all eight inserts run into an existing key,
// and the test can name the surviving row whatever order the threads take.
TEST_F(VideoEditorArtifactsTest, EightInsertsOfOneKeyAllSucceedAndTheFirstRowStays) {
  ZELNOR_ASSERT_OK(EnsureVideoEditorUnderstandingArtifactSchema(&migrating_));
  VideoEditorUnderstandingArtifactPO first = Artifact("src", "art-first");
  ZELNOR_ASSERT_OK(InsertVideoEditorUnderstandingArtifact(store_, ctx_, &first));
  // Sized before the threads start and written at one index per thread, so the slots need no lock.
  // They are read after RunAtOnce returns.
  std::vector<Error> errors(8);
  testsupport::RunAtOnce(8, [&](int i) {
    // Each thread opens its own session, so the inserts compete as separate connections and do not
    // queue on db_.
    Result<orm::Session> s = OpenSession();
    if (!s) {
      errors[i] = s.error();
      return;
    }
    VideoEditorUnderstandingArtifactPO a = Artifact("src", "art-" + std::to_string(i));
    errors[i] = ErrorOf(InsertVideoEditorUnderstandingArtifact(Database(*s, false), ctx_, &a));
  });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  Result<VideoEditorUnderstandingArtifactPO> got =
      GetVideoEditorUnderstandingArtifact(store_, ctx_, "src");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->ArtifactID, "art-first");
}

TEST_F(VideoEditorArtifactsTest, AFirstShapeTableIsRefusedWithoutMigrationAndEvolvedWithIt) {
  Exec(kFirstShape);
  // The handle does not permit migration, so Ensure only reports. The expected text also fixes the
  // order of problems: retired columns first, then unique indexes. The index name is the one
  // PostgreSQL itself gives to an inline UNIQUE on artifact_id: table, column, then "key".
  Status refused = EnsureVideoEditorUnderstandingArtifactSchema(&store_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "video_editor_understanding_artifacts schema is stale: "
            "retired column \"storyboard_id\" still rejects the v2 INSERT (NOT NULL without "
            "default); retired column \"asset_id\" still rejects the v2 INSERT (NOT NULL without "
            "default); unique index \"video_editor_understanding_artifacts_artifact_id_key\" on "
            "artifact_id conflicts with content addressing; the receipt upsert only resolves "
            "conflicts on source_key" +
                std::string(kStaleTail));

  // The same table through the migrating handle. PostgreSQL refuses DROP INDEX on an index that
  // backs a constraint, so this passes only if the UNIQUE constraint itself is dropped.
  Status evolved = EnsureVideoEditorUnderstandingArtifactSchema(&migrating_);
  ZELNOR_ASSERT_OK(evolved);
  EXPECT_EQ(db_.HasColumn(ctx_, "video_editor_understanding_artifacts", "storyboard_id"),
            Result<bool>(false));
  EXPECT_EQ(db_.HasColumn(ctx_, "video_editor_understanding_artifacts", "asset_id"),
            Result<bool>(false));
  EXPECT_EQ(db_.HasIndex(ctx_, "video_editor_understanding_artifacts",
                         "idx_video_editor_understanding_resource"),
            Result<bool>(true));
  // Two rows with one artifact id would break the old UNIQUE constraint, and neither row supplies
  // storyboard_id or asset_id, which the old shape demanded. Both inserts passing shows that the
  // evolved table takes the current INSERT.
  VideoEditorUnderstandingArtifactPO a = Artifact("src-1", "art");
  VideoEditorUnderstandingArtifactPO b = Artifact("src-2", "art");
  ZELNOR_EXPECT_OK(InsertVideoEditorUnderstandingArtifact(store_, ctx_, &a));
  ZELNOR_EXPECT_OK(InsertVideoEditorUnderstandingArtifact(store_, ctx_, &b));
  ZELNOR_EXPECT_OK(ValidateVideoEditorUnderstandingArtifactSchema(&store_));
  // Evolving again changes nothing.
  ZELNOR_EXPECT_OK(EnsureVideoEditorUnderstandingArtifactSchema(&migrating_));
}

// Builds one table per case from raw SQL and validates it through the handle that may not migrate,
// so the shape under test is the shape that was written.
TEST_F(VideoEditorArtifactsTest, ValidationReportsEachProblem) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::string problems;  // empty: valid
  };
  // Left without its closing parenthesis so that a case can append columns. It lacks language and
  // timebase, which full adds. Neither text has created_at or updated_at, and cases built on full
  // still pass, so validation does not require those two.
  const std::string base =
      "CREATE TABLE video_editor_understanding_artifacts (source_key text PRIMARY KEY, "
      "artifact_id text NOT NULL, resource_id text NOT NULL, kind text NOT NULL, provider text "
      "NOT NULL, fingerprint text NOT NULL, object_key text NOT NULL, source_duration_tick bigint "
      "NOT NULL";
  const std::string full = base + ", language text NOT NULL DEFAULT '', timebase integer NOT NULL";
  // A retired column matters only when it would make an INSERT that does not name it fail:
  // nullable or with a default it passes, NOT NULL without a default it does not. Likewise a
  // unique index counts only if artifact_id is its single column; a plain index or one on
  // (artifact_id, kind) is accepted. The last case creates b_artifact before a_artifact and
  // expects them reported by name, not by creation.
  const Case cases[] = {
      {"missing columns",
       {base + ")"},
       "required column \"language\" is missing; required column \"timebase\" is missing"},
      {"nullable retired column", {full + ", storyboard_id text)"}, ""},
      {"retired column with a default", {full + ", asset_id text NOT NULL DEFAULT '')"}, ""},
      {"retired column refusing",
       {full + ", asset_id text NOT NULL)"},
       "retired column \"asset_id\" still rejects the v2 INSERT (NOT NULL without default)"},
      {"two-column unique index",
       {full + ")",
        "CREATE UNIQUE INDEX artifact_kind ON video_editor_understanding_artifacts (artifact_id, "
        "kind)",
        "CREATE INDEX artifact_plain ON video_editor_understanding_artifacts (artifact_id)"},
       ""},
      {"unique index on artifact_id",
       {full + ")",
        "CREATE UNIQUE INDEX b_artifact ON video_editor_understanding_artifacts (artifact_id)",
        "CREATE UNIQUE INDEX a_artifact ON video_editor_understanding_artifacts (artifact_id)"},
       "unique index \"a_artifact\" on artifact_id conflicts with content addressing; the receipt "
       "upsert only resolves conflicts on source_key; unique index \"b_artifact\" on artifact_id "
       "conflicts with content addressing; the receipt upsert only resolves conflicts on "
       "source_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the table takes its indexes with it, so no case inherits those of the one before.
    // IF EXISTS covers the first pass, when there is no table yet.
    Exec("DROP TABLE IF EXISTS video_editor_understanding_artifacts");
    for (const std::string& sql : c.setup) Exec(sql);
    Status st = ValidateVideoEditorUnderstandingArtifactSchema(&store_);
    if (c.problems.empty()) {
      ZELNOR_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      // Whole-text equality also catches an extra problem, a missing one or a changed order, which
      // a substring search would let through.
      EXPECT_EQ(st.error().Text(), "video_editor_understanding_artifacts schema is stale: " +
                                       c.problems + std::string(kStaleTail));
    }
  }
}

// A missing table has its own message, different from the stale one. Ensure without permission to
// migrate returns that same text and creates nothing.
TEST_F(VideoEditorArtifactsTest, AMissingTableOrHandle) {
  Status missing = ValidateVideoEditorUnderstandingArtifactSchema(&store_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "video_editor_understanding_artifacts is missing; apply "
            "internal/videoapigateway/database/migrations/"
            "035_create_video_editor_understanding_artifacts.sql before serving Video Editor "
            "speech understanding");
  Status stillMissing = EnsureVideoEditorUnderstandingArtifactSchema(&store_);
  EXPECT_EQ(stillMissing.error().Text(), missing.error().Text());
  // Default-constructed, so it holds no session. The loop expects the same answer for it as for a
  // null pointer, across all three schema functions.
  Database none;
  for (const Status& st : {EnsureVideoEditorUnderstandingArtifactSchema(nullptr),
                           ValidateVideoEditorUnderstandingArtifactSchema(&none),
                           evolveVideoEditorUnderstandingArtifactTable(nullptr)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "database is nil");
  }
}

// Follows one awkward index name through two kinds of quoting. In the SQL here, "" inside the
// quotes stands for one quote character and the backslash is literal, so the index is named
// we"ird\idx.
TEST_F(VideoEditorArtifactsTest, AnIndexNameWithAQuoteAndABackslashIsDroppedAsAnIdentifier) {
  Exec(kFirstShape);
  Exec(
      R"(CREATE UNIQUE INDEX "we""ird\idx" ON video_editor_understanding_artifacts (artifact_id))");
  Status refused = ValidateVideoEditorUnderstandingArtifactSchema(&store_);
  ASSERT_FALSE(refused.ok());
  // The message escapes both the quote and the backslash with a backslash. That form is for
  // readers; used as an SQL identifier it would name a different index.
  EXPECT_NE(refused.error().Text().find(R"(unique index "we\"ird\\idx" on artifact_id)"),
            std::string::npos)
      << refused.error().Text();
  // Forgets the setup and validation statements, so the search below sees just what the evolution
  // sent.
  statements_.Clear();
  Status evolved = EnsureVideoEditorUnderstandingArtifactSchema(&migrating_);
  ZELNOR_ASSERT_OK(evolved);
  bool dropped = false;
  for (const std::string& sql : statements_.Sql()) {
    // Compared as a whole statement: the quote is doubled, the backslash stays single and the name
    // stays inside identifier quotes.
    if (sql == R"(DROP INDEX IF EXISTS "we""ird\idx")") dropped = true;
  }
  EXPECT_TRUE(dropped);
  // An empty list covers the index behind the old UNIQUE constraint too, since kFirstShape created
  // one beside the odd name.
  Result<std::vector<std::string>> left = videoEditorUnderstandingArtifactIDUniqueIndexes(&store_);
  ZELNOR_ASSERT_OK(left);
  EXPECT_TRUE(left->empty());
}

// The schema steps on SQLite, where no constraint is dropped by name.
class VideoEditorArtifactsSqliteTest : public testsupport::SqliteSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_F(VideoEditorArtifactsSqliteTest, EvolvesAndValidates) {
  Result<int64_t> n = db_.Exec(
      ctx_,
      "CREATE TABLE video_editor_understanding_artifacts (source_key text PRIMARY KEY, "
      "artifact_id text NOT NULL, storyboard_id text NOT NULL, resource_id text NOT NULL)");
  ZELNOR_ASSERT_OK(n);
  // A separate named index, not an inline UNIQUE: SQLite does not let DROP INDEX remove the
  // automatic index behind a UNIQUE constraint.
  n = db_.Exec(ctx_,
               "CREATE UNIQUE INDEX artifact_once ON video_editor_understanding_artifacts "
               "(artifact_id)");
  ZELNOR_ASSERT_OK(n);
  Database store(db_, false);
  Status refused = ValidateVideoEditorUnderstandingArtifactSchema(&store);
  ASSERT_FALSE(refused.ok());
  // The table also lacks kind, provider and other columns, so the test looks for the two problems
  // it cares about and does not compare the full text.
  EXPECT_NE(refused.error().Text().find("retired column \"storyboard_id\""), std::string::npos);
  EXPECT_NE(refused.error().Text().find("unique index \"artifact_once\""), std::string::npos);
  Database migrating(db_, true);
  Status evolved = EnsureVideoEditorUnderstandingArtifactSchema(&migrating);
  ZELNOR_ASSERT_OK(evolved);
  // The log was not cleared in this test, so the search spans the setup, the refused validation
  // and the evolution.
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("DROP CONSTRAINT"), std::string::npos) << sql;
  }
}

}  // namespace
}  // namespace zelnor::database
