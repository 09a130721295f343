// The video editor's stores in the store sweeps: every write that sends more than one statement
// faulted at each statement (tests/support's atomicity sweep), the artifact table's evolution seen
// through a view of its columns and indexes; the run intent replayed (the replay sweep) and the
// pending runs paged (the paging sweep).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/publishing/videoeditor/artifacts.h"
#include "zelnor/database/publishing/videoeditor/runs.h"

namespace zelnor::database::videoeditor_sweeps {
namespace {

// The first shape of the artifact table, with its retired columns and a unique constraint on
// artifact_id.
constexpr std::string_view kArtifactFirstShapeSQL =
    "DROP TABLE IF EXISTS video_editor_understanding_artifacts;"
    "CREATE TABLE video_editor_understanding_artifacts ("
    "source_key text PRIMARY KEY, artifact_id text NOT NULL UNIQUE, storyboard_id text NOT NULL, "
    "asset_id text NOT NULL, resource_id text NOT NULL, kind text NOT NULL, provider text NOT "
    "NULL, "
    "language text NOT NULL DEFAULT '', fingerprint text NOT NULL, object_key text NOT NULL, "
    "timebase integer NOT NULL, source_duration_tick bigint NOT NULL, created_at timestamptz, "
    "updated_at timestamptz)";

// The evolution's steps in the order it takes them, each one statement of its own.
constexpr std::string_view kArtifactEvolutionSteps[] = {
    "ALTER TABLE video_editor_understanding_artifacts "
    "DROP CONSTRAINT video_editor_understanding_artifacts_artifact_id_key",
    "ALTER TABLE video_editor_understanding_artifacts DROP COLUMN storyboard_id",
    "ALTER TABLE video_editor_understanding_artifacts DROP COLUMN asset_id",
};

// Builds a storyboard thread without storing it. The callers in this file pass completed 4 and
// current 5, which leaves turn 5 started but not completed, the state that the seeding below calls
// pending.
ThreadPO SweepThread(const std::string& id, int32_t completed, int32_t current) {
  ThreadPO t;
  t.ThreadID = id;
  t.UserID = 7;
  t.ProjectID = "p1";
  t.Type = "storyboard";
  t.CompletedChatTurn = completed;
  t.CurrentChatTurn = current;
  return t;
}

// Fixture for all the sweeps: a PostgreSQL session with the thread, message, run and storyboard
// tables in place. The artifact table is not built here, because the atomicity sweep starts from
// its first shape and the text sweep from its record type, so each creates the one it needs.
class VideoEditorSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<ThreadPO, MessagePO, AgentRunPO, StoryboardPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // The index script runs after AutoMigrate because an index can only be built on a table that
    // exists.
    st = db_.ExecScript(ctx_, kVideoEditorRunIndexesSQL);
    ZELNOR_ASSERT_OK(st);
  }
  // Stores the one thread th-1 with turn 4 completed and turn 5 current. The rows that use it
  // therefore always ask for turn 5; another turn number would no longer match what is seeded.
  Status SeedThread(const Context& ctx) {
    ThreadPO t = SweepThread("th-1", 4, 5);
    return db_.Create(ctx, &t);
  }
  Status Script(const Context& ctx, std::string_view sql) { return db_.ExecScript(ctx, sql); }
  // n storyboard threads, the first `pending` of them at a pending turn 5 owned by env-a with its
  // run, the others completed (a template row of each table and its copies).
  Status SeedPendingRuns(const Context& ctx, int64_t n, int64_t pending) {
    ThreadPO t = SweepThread("template", 4, 5);
    // The owner mark carries both the environment and the turn. It has to agree with the "env-a"
    // that the listing calls pass and with the current turn 5, and the copies are meant to inherit
    // it from this template.
    t.ExtraInfo = JSONObject({{"video_editor_run_owner", json::Value::String("env-a;turn=5")}});
    ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &t));
    AgentRunPO r;
    r.AgentRunID = "template";
    r.ThreadID = "template";
    r.Turn = 5;
    ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &r));
    // Only the id and the completed turn differ from the template. With n = 100000 and pending =
    // 100, th-000001 to th-000100 get completed turn 4 against current turn 5, and th-000101
    // onwards get 5 and so have nothing pending. Padding to six digits makes text order equal
    // number order up to 999999, which matters for ids used as cursors.
    ZELNOR_RETURN_IF_ERROR(testsupport::CopyTemplateRows(
        ctx, db_, "threads", "thread_id",
        {{"thread_id", "'th-' || lpad(i::text, 6, '0')"},
         {"completed_chat_turn",
          "CASE WHEN i <= " + std::to_string(pending) + " THEN 4 ELSE 5 END"}},
        1, n));
    // All n threads get a run for turn 5, the completed ones too, so the presence of a run does
    // not by itself make a thread pending. The i in both ids is the same, which ties run
    // agent_run_th-000001_5 to thread th-000001.
    return testsupport::CopyTemplateRows(
        ctx, db_, "agent_runs", "agent_run_id",
        {{"agent_run_id", "'agent_run_th-' || lpad(i::text, 6, '0') || '_5'"},
         {"thread_id", "'th-' || lpad(i::text, 6, '0')"}},
        1, n);
  }

  const Context ctx_ = Context::Background();
};

// Lists, for each write, how to prepare the data, how to run it and which half-done states are
// acceptable after a fault. A write without intermediates has none to declare; the other two name
// theirs explicitly.
TEST_F(VideoEditorSweepsTest, AtomicitySweep) {
  // The table must exist before the view over its columns and indexes is created. The view is then
  // what the schema row names as its table, so that a change of shape can be compared like a
  // change of rows.
  ZELNOR_ASSERT_OK(Script(ctx_, kArtifactFirstShapeSQL));
  ZELNOR_ASSERT_OK(testsupport::CreateSchemaView(db_, ctx_, "videoeditor_sweep_schema",
                                                 {"video_editor_understanding_artifacts"}));
  // Each step of the evolution is one statement outside a transaction (a failure keeps what was
  // done; the next run continues): every prefix of the steps is a state a fault may leave, and so
  // is the evolved table when only the validation's reads failed.
  std::vector<std::function<Status(const Context&)>> evolution;
  // Adds one state for each prefix length: n = 1 drops only the constraint, n = 2 also
  // storyboard_id, n = 3 also asset_id. The empty prefix is the untouched first shape and needs no
  // entry.
  for (size_t n = 1; n <= std::size(kArtifactEvolutionSteps); ++n) {
    // n is captured by value because the function is called after the loop has ended, when a
    // reference to the loop variable would dangle.
    evolution.push_back([&, n](const Context& ctx) -> Status {
      for (size_t i = 0; i < n; ++i)
        ZELNOR_RETURN_IF_ERROR(Script(ctx, kArtifactEvolutionSteps[i]));
      return Ok();
    });
  }
  // The last state comes from the real function run without a fault, so it also holds whatever the
  // evolution leaves beyond the three listed steps.
  evolution.push_back([&](const Context&) -> Status {
    Database migrating(db_, true);
    return EnsureVideoEditorUnderstandingArtifactSchema(&migrating);
  });
  const std::vector<std::string> runs = {"threads", "messages", "agent_runs"};
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "BindVideoEditorRunOwner",
          .tables = runs,
          .setup = [&](const Context& ctx) { return SeedThread(ctx); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The write goes through the session s that the sweep hands in, while the setup uses
            // db_. Using db_ here would take the statements away from the session under test.
            return BindVideoEditorRunOwner(Database(s, false), ctx, "th-1", 5, "env-a");
          },
      },
      {
          .operation = "EnsureVideoEditorRunIntent",
          .tables = runs,
          .setup = [&](const Context& ctx) { return SeedThread(ctx); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The call returns a result with a value; SweepStatus turns it into the plain status
            // that the row expects.
            return testsupport::SweepStatus(
                EnsureVideoEditorRunIntent(Database(s, false), ctx, "th-1", 5));
          },
          // The insert stands alone: a fault in the read that follows it leaves the run.
          .intermediates = {[&](const Context& ctx) -> Status {
            // Writes by hand the run that the intent would have inserted. The id comes from
            // VideoEditorRunID, so it matches the real one, but the timestamps are set at another
            // moment, which is why created_at and updated_at are listed as volatile.
            AgentRunPO run;
            run.AgentRunID = VideoEditorRunID("th-1", 5);
            run.ThreadID = "th-1";
            run.Turn = 5;
            return db_.Create(ctx, &run);
          }},
          .volatile_columns = {"created_at", "updated_at"},
      },
      {
          .operation = "EnsureVideoEditorUnderstandingArtifactSchema",
          .tables = {"videoeditor_sweep_schema"},
          .setup = [&](const Context& ctx) { return Script(ctx, kArtifactFirstShapeSQL); },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            Database migrating(s, true);
            return EnsureVideoEditorUnderstandingArtifactSchema(&migrating);
          },
          .intermediates = evolution,
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/videoeditor", rows);
}

TEST_F(VideoEditorSweepsTest, ReplaySweep) {
  // The key names the thread of turn 5; the intent has no payload beyond it, so a "different"
  // call is the same insert-if-absent and answers the stored run.
  const std::vector<testsupport::ReplayRow> rows = {{
      .operation = "EnsureVideoEditorRunIntent",
      .tables = {"agent_runs"},
      .call = [&](const Context& ctx, const orm::Session& s,
                  const testsupport::ReplayCall& c) -> Status {
        // The key serves as the thread id and the turn stays 5, so one key always means one run.
        // No thread is seeded for this row.
        return testsupport::SweepStatus(
            EnsureVideoEditorRunIntent(Database(s, false), ctx, c.key, 5));
      },
      .conflict = [](const Error&) { return false; },
      .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
        // Counts by the id derived from key and turn, so a replay that stored a second run under
        // the same id, or none at all, shows as a number other than 1.
        int64_t n = 0;
        ZELNOR_RETURN_IF_ERROR(db_.ScanRow(ctx, &n,
                                           "SELECT count(*) FROM agent_runs WHERE agent_run_id = ?",
                                           VideoEditorRunID(key, 5)));
        return n;
      },
      .different_conflicts = false,
  }};
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/videoeditor", rows);
}

// Seeds n threads with all n pending, so every seeded run belongs in the listing and a skipped or
// repeated id between pages can be noticed.
TEST_F(VideoEditorSweepsTest, PagingSweep) {
  const std::vector<testsupport::PageRow> rows = {{
      .operation = "ListPendingVideoEditorRuns",
      .tables = {"threads", "agent_runs"},
      .seed = [&](const Context& ctx, int n) { return SeedPendingRuns(ctx, n, n); },
      .page = [&](const Context& ctx, const std::string& cursor,
                  int size) -> Result<testsupport::SweepPage> {
        ZELNOR_ASSIGN_OR_RETURN(
            std::vector<AgentRunPO> runs,
            ListPendingVideoEditorRuns(Database(db_, false), ctx, cursor, size, "env-a"));
        testsupport::SweepPage page;
        for (const AgentRunPO& r : runs) page.ids.push_back(r.AgentRunID);
        // Only a full page names a next cursor, the last id it returned. With 7 runs and size 3
        // the pages hold 3, 3 and 1, and the short one ends the walk; with 6 runs a third, empty
        // page ends it. The size must be at least 1, since back() needs an element.
        if (static_cast<int>(runs.size()) == size) page.next = page.ids.back();
        return page;
      },
  }};
  testsupport::PagingSweep(db_).Expect("publishing/videoeditor", rows);
}

TEST_F(VideoEditorSweepsTest, PlanSweep) {
  const std::vector<testsupport::PlanRow> rows = {{
      // 10^5 storyboard threads, 100 of them pending with a run owned by env-a.
      .operation = "ListPendingVideoEditorRuns",
      .tables = {"threads", "agent_runs"},
      .seed = [&](const Context& ctx) { return SeedPendingRuns(ctx, 100000, 100); },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // Asks for the first page, with an empty cursor, and a size of 100, exactly the number of
        // pending threads among the 100000. A plan that reads all threads would do far more work
        // than the result needs.
        return testsupport::SweepStatus(
            ListPendingVideoEditorRuns(Database(s, false), ctx, "", 100, "env-a"));
      },
  }};
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/videoeditor", rows);
}

TEST_F(VideoEditorSweepsTest, TextSweep) {
  // Dropping the table first lets the record type alone decide the columns, whatever shape was
  // there before.
  ZELNOR_ASSERT_OK(Script(ctx_, "DROP TABLE IF EXISTS video_editor_understanding_artifacts"));
  ZELNOR_ASSERT_OK(db_.AutoMigrate<VideoEditorUnderstandingArtifactPO>(ctx_));
  const std::vector<testsupport::TextRow> texts = {{
      .operation = "InsertVideoEditorUnderstandingArtifact",
      .tables = {"video_editor_understanding_artifacts"},
      .call = [&](const Context& ctx,
                  const std::string& text) -> Result<std::optional<std::string>> {
        // All fields but ObjectKey are fixed valid values, so a refusal or a changed value can be
        // put down to the swept text.
        VideoEditorUnderstandingArtifactPO a;
        a.SourceKey = "src-1";
        a.ArtifactID = "art";
        a.ResourceID = "res-1";
        a.Kind = "speech";
        a.Provider = "asr";
        a.Fingerprint = "fp";
        a.ObjectKey = text;
        a.Timebase = 1000;
        a.SourceDurationTick = 90000;
        ZELNOR_RETURN_IF_ERROR(
            InsertVideoEditorUnderstandingArtifact(Database(db_, false), ctx, &a));
        // Reads the row back by its source key and returns the stored text, so the sweep compares
        // what the database kept and not what was sent.
        ZELNOR_ASSIGN_OR_RETURN(
            VideoEditorUnderstandingArtifactPO got,
            GetVideoEditorUnderstandingArtifact(Database(db_, false), ctx, "src-1"));
        return std::optional<std::string>(got.ObjectKey);
      },
      .invalid = [](const Error& e) { return e.Is(ErrVideoEditorArtifactInvalidText()); },
  }};
  // Returns the id of the thread it stored, which gives the sweep a real id next to the blank ones
  // it tries.
  auto seedThread = [&](const Context& ctx) -> Result<std::string> {
    ZELNOR_RETURN_IF_ERROR(SeedThread(ctx));
    return std::string("th-1");
  };
  const std::vector<std::string> runs = {"threads", "messages", "agent_runs"};
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "BindVideoEditorRunOwner",
          .tables = runs,
          .seed = seedThread,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_RETURN_IF_ERROR(
                BindVideoEditorRunOwner(Database(db_, false), ctx, id, 5, "env-a"));
            // Reached only when the bind reported no error; a refusal leaves through the macro
            // above as the error of the result.
            return true;
          },
      },
      {
          .operation = "EnsureVideoEditorRunIntent",
          .tables = runs,
          .seed = seedThread,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(
                EnsureVideoEditorRunIntent(Database(db_, false), ctx, id, 5)));
            return true;
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("publishing/videoeditor", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database::videoeditor_sweeps
