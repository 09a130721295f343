/*
 * Drives ApplyAgentPlatformSemanticActivity against a test store and checks the result, the stored
 * rows and the appended events. The fixture builds a valid report for a phase, and the tests alter
 * a field or two before applying it. Reports for one task and kind share a source id by default,
 * so successive calls act on the same activity, while a fresh source event id keeps a call from
 * being taken for a replay. Several tests depend on the state left by their earlier steps, so the
 * order of calls and table rows matters.
 */
#include "zelnor/database/timeline/taskstream/semantic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/database/timeline/taskstream/semantic_internal.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// Makes reports that pass validation as they stand, so a test shows just the fields it cares
// about.
class SemanticActivityTest : public TaskStreamTest {
 protected:
  // The source argument becomes the source event id, not the source id, which is fixed at ":s1"
  // under the task's run. Two calls with the same task and kind therefore address one activity,
  // and a second activity of that kind needs its SourceID changed.
  ApplyAgentPlatformSemanticActivityInput Phase(const std::string& taskID, std::string phase,
                                                std::string source, std::string kind = "skill",
                                                std::string payload = R"({"name":"s"})") {
    ApplyAgentPlatformSemanticActivityInput in;
    in.TaskID = taskID;
    in.RunID = "run-" + taskID;
    in.SourceEngine = "agent_platform";
    in.SourceEventID = std::move(source);
    // Read before kind is moved into the input below; swapping the two would build the type from a
    // moved-from string.
    in.SourceType = kind + "_call";
    in.SourceID = "run-" + taskID + ":s1";
    in.Kind = std::move(kind);
    in.Phase = std::move(phase);
    // Reads in.Phase because the phase argument has already been moved from. Complete and end both
    // default to "succeeded".
    in.Status = in.Phase == "start" ? "running" : "succeeded";
    in.DisplayPayloadJSON = std::move(payload);
    in.OccurredAt = clock_.Now();
    return in;
  }
  Result<ApplyAgentPlatformSemanticActivityResult> Apply(
      ApplyAgentPlatformSemanticActivityInput in) {
    return ApplyAgentPlatformSemanticActivity(store_, ctx_, std::move(in), builders_.Snapshot());
  }
  // A managed generation started with the identity of card-1.
  ApplyAgentPlatformSemanticActivityInput Managed(std::string phase, std::string source,
                                                  std::string payload) {
    // Bound to task t1. A test that uses another task has to replace TaskID, RunID and SourceID
    // together, or the run prefix check refuses the report.
    ApplyAgentPlatformSemanticActivityInput in =
        Phase("t1", std::move(phase), std::move(source), "generation", std::move(payload));
    in.SourceEngine = "mcp";
    in.SourceType = "managed_generation";
    in.SourceID = "run-t1:card-1";
    return in;
  }
};

// Holds the five members that are compared at completion. Its card id fits the source id
// "run-t1:card-1" set by Managed.
constexpr const char* kManagedIdentity =
    R"({"card_id":"card-1","source":"mcp","task_id":"wt-1","node_id":"n1","node_interface":"image"})";

TEST_F(SemanticActivityTest, BadInputIsRefusedBeforeAnyStatement) {
  struct Case {
    const char* name;
    // Edits a report that is otherwise a valid start, so the expected error can come from the
    // named change alone.
    std::function<void(ApplyAgentPlatformSemanticActivityInput&)> change;
    const char* text;
  };
  const std::string prefix = "apply agent platform semantic activity: ";
  const std::vector<Case> cases = {
      {"blank task", [](auto& in) { in.TaskID = " \t"; },
       "task, run and source identity are required"},
      {"no engine", [](auto& in) { in.SourceEngine = ""; },
       "task, run and source identity are required"},
      {"no source id", [](auto& in) { in.SourceID = " "; },
       "task, run and source identity are required"},
      {"source id of another run", [](auto& in) { in.SourceID = "run-t2:s1"; },
       "source id must be namespaced by run"},
      {"source id without colon", [](auto& in) { in.SourceID = "run-t1s1"; },
       "source id must be namespaced by run"},
      {"unknown kind", [](auto& in) { in.Kind = "tool\"x"; }, R"(unsupported kind "tool\"x")"},
      {"start status", [](auto& in) { in.Status = "succeeded"; }, "start status must be running"},
      {"complete without terminal status",
       [](auto& in) {
         // The phase is valid here and the status is not final, so the status rule answers rather
         // than the phase rule.
         in.Phase = "complete";
         in.Status = "running";
       },
       "terminal status is required"},
      {"end without status",
       [](auto& in) {
         in.Phase = "end";
         in.Status = "";
       },
       "terminal status is required"},
      {"unknown phase", [](auto& in) { in.Phase = "START"; }, "invalid phase"},
      {"empty object", [](auto& in) { in.DisplayPayloadJSON = "{}"; },
       "non-empty safe detail object is required"},
      {"array", [](auto& in) { in.DisplayPayloadJSON = R"([{"a":1}])"; },
       "non-empty safe detail object is required"},
      {"null", [](auto& in) { in.DisplayPayloadJSON = "null"; },
       "non-empty safe detail object is required"},
      {"no payload on complete",
       [](auto& in) {
         // A final status is needed to get past the status check, which comes before the payload
         // check.
         in.Phase = "complete";
         in.Status = "failed";
         in.DisplayPayloadJSON = "";
       },
       "non-empty safe detail object is required"},
      {"trailing data", [](auto& in) { in.DisplayPayloadJSON = R"({"a":1} x)"; },
       "non-empty safe detail object is required"},
  };
  for (const Case& c : cases) {
    ApplyAgentPlatformSemanticActivityInput in = Phase("t1", "start", "e1");
    c.change(in);
    // Cleared for each case so that the count below covers this call alone.
    statements_.Clear();
    Result<ApplyAgentPlatformSemanticActivityResult> r = Apply(in);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Compares the whole message, so this also fixes which rule answers first when a change breaks
    // more than one. A blank source id, for example, is reported as missing and not as belonging
    // to another run.
    EXPECT_EQ(r.error().Text(), prefix + c.text) << c.name;
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  statements_.Clear();
  // The report itself is valid, so the missing builder is the one thing left to refuse.
  Result<ApplyAgentPlatformSemanticActivityResult> r =
      ApplyAgentPlatformSemanticActivity(store_, ctx_, Phase("t1", "start", "e1"), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), prefix + "payload builder is required");
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(SemanticActivityTest, StartThenCompleteAndReplays) {
  AddTask("t1");
  ApplyAgentPlatformSemanticActivityInput start = Phase("t1", "start", "e1");
  // Surrounding spaces must be gone before the id is made. The id expected below is the one for
  // plain "t1", with type "skill_call" and source "run-t1:s1".
  start.TaskID = " t1 ";
  Result<ApplyAgentPlatformSemanticActivityResult> r = Apply(start);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_FALSE(r->Ignored);
  ASSERT_TRUE(r->Activity.has_value());
  // A literal rather than a call to the helper, so a change in the hashed name or the namespace
  // fails here.
  EXPECT_EQ(r->Activity->ActivityID, "activity_60e11267-d78d-54ab-835c-2e36389e8255");
  EXPECT_EQ(r->Activity->Status, "running");
  EXPECT_EQ(r->Activity->ActivitySeq, 1);
  EXPECT_EQ(r->Activity->UpstreamSourceID, "e1");
  ASSERT_EQ(r->Events.size(), 1u);
  EXPECT_EQ(r->Events[0].SourceEventID, "e1");
  EXPECT_EQ(r->Events[0].SourceEngine, "agent_platform");

  // The same report again, and a repeated start of a skill: ignored.
  r = Apply(Phase("t1", "start", "e1"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Ignored);
  // The replay of e1 is stopped before the body reads anything for the caller, so even the task is
  // absent.
  EXPECT_FALSE(r->Task.has_value());
  // A new event id gets past the replay check and reaches the stored row. The body then ignores it
  // because a skill's payload isn't replaced by a second start, and both task and activity come
  // back.
  r = Apply(Phase("t1", "start", "e2", "skill", R"({"name":"other"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Ignored);
  ASSERT_TRUE(r->Task.has_value() && r->Activity.has_value());
  EXPECT_EQ(r->Activity->Revision, 1);

  // Sent without a payload, which an end may do; the stored {"name":"s"} has to survive, as
  // checked below.
  ApplyAgentPlatformSemanticActivityInput end = Phase("t1", "end", "e3", "skill", "");
  end.Status = "failed";
  end.SafeErrorCode = "tool_failed";
  r = Apply(end);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_FALSE(r->Ignored);
  EXPECT_EQ(r->Activity->Status, "failed");
  EXPECT_EQ(r->Activity->Revision, 2);
  EXPECT_EQ(r->Activity->SafeErrorCode, "tool_failed");
  // Ending a semantic activity sets EndedAt but not the seal time, which this code sets on
  // reasoning rows.
  EXPECT_FALSE(r->Activity->ContentSealedAt.has_value());
  EXPECT_TRUE(json::SemanticEqual(r->Activity->DisplayPayloadJSON.text, R"({"name":"s"})"));

  // A finished activity takes nothing more.
  r = Apply(Phase("t1", "complete", "e4"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Ignored);
  ASSERT_TRUE(r->Activity.has_value());
  EXPECT_EQ(r->Activity->Status, "failed");
  // Five reports were sent and two applied, e1 and e3, so the ignored ones left no events.
  EXPECT_EQ(Events("t1").size(), 2u);
  const AgentPlatformTaskPO task = ReadTask("t1");
  // Ending an activity, even as failed, doesn't end the task.
  EXPECT_EQ(task.Status, "running");
  EXPECT_EQ(task.Revision, 3);
}

TEST_F(SemanticActivityTest, FirstCompleteEmitsRunningThenTerminal) {
  AddTask("t1");
  // No start came before this, so one report has to create the row and finish it.
  Result<ApplyAgentPlatformSemanticActivityResult> r =
      Apply(Phase("t1", "complete", "e1", "canvas_operation"));
  ZELNOR_ASSERT_OK(r);
  ASSERT_EQ(r->Events.size(), 2u);
  EXPECT_EQ(r->Events[0].SourceEventID, "e1:start");
  EXPECT_EQ(r->Events[0].ActivityRevision, 1);
  // Shows that the first snapshot was built before the final status was set, not from the finished
  // row.
  EXPECT_EQ(r->Events[0].SafePayloadJSON.text.find("\"status\":\"running\"") != std::string::npos,
            true);
  EXPECT_EQ(r->Events[1].SourceEventID, "e1");
  EXPECT_EQ(r->Events[1].ActivityRevision, 2);
  EXPECT_EQ(r->Activity->Status, "succeeded");
  const std::vector<AgentPlatformActivityPO> rows = Activities("t1");
  ASSERT_EQ(rows.size(), 1u);
  // The row is stored once in its last state; revision 1 can be seen in the first event alone.
  EXPECT_EQ(rows[0].Revision, 2);
}

TEST_F(SemanticActivityTest, IgnoredReportsCarryWhatWasRead) {
  AddTask("t1");
  // A first end creates nothing.
  ApplyAgentPlatformSemanticActivityInput end = Phase("t1", "end", "e1", "skill", "");
  Result<ApplyAgentPlatformSemanticActivityResult> r = Apply(end);
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(r->Ignored);
  // The body ran and read the task but found no activity, hence one without the other.
  EXPECT_TRUE(r->Task.has_value());
  EXPECT_FALSE(r->Activity.has_value());
  EXPECT_TRUE(Activities("t1").empty());

  // A run that is no longer current.
  SetTask("t1", orm::ColumnMap{{"current_run_id", std::string("run-other")}});
  // The report names run-t1 while the task is now on run-other. The returned task lets a caller
  // see which run replaced it.
  r = Apply(Phase("t1", "start", "e2"));
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(r->Ignored);
  ASSERT_TRUE(r->Task.has_value());
  EXPECT_EQ(r->Task->CurrentRunID, "run-other");
  // Puts the run back so that the next report can be ignored only because of the approval batch.
  SetTask("t1", orm::ColumnMap{{"current_run_id", std::string("run-t1")}});

  // A task waiting on a generation approval batch: nothing at all.
  SetTask("t1", orm::ColumnMap{{"status", std::string("waiting_user")},
                               {"active_approval_batch_id", std::string("batch-1")}});
  r = Apply(Phase("t1", "start", "e3"));
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(r->Ignored);
  // Unlike the two cases above, this one is decided by the skip test, before the body can record
  // the task.
  EXPECT_FALSE(r->Task.has_value());
  EXPECT_TRUE(Events("t1").empty());

  // A missing task or run.
  r = Apply(Phase("t-missing", "start", "e4"));
  ASSERT_FALSE(r.has_value());
  // A missing task is an error the caller can identify, not an ignored report.
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound));
}

// Stored payloads come back from jsonb re-rendered: a repeated generation start with the same
// payload written another way changes nothing; a new payload is one revision and one snapshot.
TEST_F(SemanticActivityTest, RepeatedGenerationStartComparesPayloadsByMeaning) {
  // The first start stores revision 1; the table below then works on that same row.
  AddTask("t1");
  ZELNOR_ASSERT_OK(Apply(Phase("t1", "start", "e1", "generation", R"({"b":1,"a":"x"})")));
  struct Case {
    const char* payload;
    // Whether the report changes the row; the revision beside it is the one expected after the
    // call, changed or not.
    bool applied;
    int64_t revision;
  };
  // Rows run in order, and each is compared with the payload the earlier ones left. After 1e2 is
  // stored as 100, for example, both 1e2 and 100 are equal to it, while 100.0 is a change.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":"x"})", false, 1},
      {R"({ "a" : "x" , "b" : 1 })", false, 1},
      {R"({"a":"x","b":2})", true, 2},
      {R"({"b":2,"a":"x"})", false, 2},
      // jsonb gives number literals back in numeric's form: 1e2 is stored as 100.
      {R"({"a":"x","b":1e2})", true, 3},
      {R"({"a":"x","b":1e2})", false, 3},
      {R"({"a":"x","b":100})", false, 3},
      {R"({"a":"x","b":100.0})", true, 4},  // the scale is kept: 100.0 is not 100
      {R"({"a":"x","b":1.000e2})", false, 4},
  };
  // Starts at 2 because e1 is used above. A repeated id would be ignored as a replay and the
  // payload comparison would never run.
  int n = 2;
  for (const Case& c : cases) {
    const std::string source = "e" + std::to_string(n++);
    Result<ApplyAgentPlatformSemanticActivityResult> r =
        Apply(Phase("t1", "start", source, "generation", c.payload));
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->Ignored, !c.applied) << c.payload;
    ASSERT_TRUE(r->Activity.has_value()) << c.payload;
    EXPECT_EQ(r->Activity->Revision, c.revision) << c.payload;
    EXPECT_EQ(r->Events.size(), c.applied ? 1u : 0u) << c.payload;
  }
  // One event from the first start plus three from the applied rows.
  EXPECT_EQ(Events("t1").size(), 4u);
  // The counter agrees with the four stored events, so ignored reports used up no numbers.
  EXPECT_EQ(ReadTask("t1").NextEventSeq, 4);
}

TEST_F(SemanticActivityTest, PreservedGenerationOnCanceledTask) {
  AddTask("t1");
  ZELNOR_ASSERT_OK(Apply(Phase("t1", "start", "e1", "generation", R"({"p":1})")));
  ApplyAgentPlatformSemanticActivityInput canvas = Phase("t1", "start", "e2", "canvas_operation");
  // Gives the canvas operation a source of its own, separate from the generation's.
  canvas.SourceID = "run-t1:c1";
  ZELNOR_ASSERT_OK(Apply(canvas));
  // The cancellation preserved the generation (finished it, marked for its later phases).
  const std::string genID = agentPlatformSemanticActivityID("t1", "generation_call", "run-t1:s1");
  // Sets the generation alone to the preserved state, writing the columns directly. The canvas
  // operation keeps its running status, so its later refusal comes from the canceled task and not
  // from its own row.
  Result<int64_t> marked =
      db_.Model<AgentPlatformActivityPO>()
          .Where("activity_id = ?", genID)
          .Updates(ctx_, orm::ColumnMap{
                             {"status", std::string("canceled")},
                             {"safe_error_code", std::string("preserving_in_flight_generation")}});
  ZELNOR_ASSERT_OK(marked);
  SetTask("t1", orm::ColumnMap{{"status", std::string("canceled")}});
  const size_t eventsBefore = Events("t1").size();

  struct Case {
    const char* name;
    ApplyAgentPlatformSemanticActivityInput in;
    bool ignored;
    size_t events;
    const char* status;  // the activity's afterwards; null: the task refused it unread
    int64_t revision;
  };
  ApplyAgentPlatformSemanticActivityInput sameStart =
      Phase("t1", "start", "e3", "generation", R"({ "p" : 1 })");
  ApplyAgentPlatformSemanticActivityInput newStart =
      Phase("t1", "start", "e4", "generation", R"({"p":2})");
  ApplyAgentPlatformSemanticActivityInput canvasDone =
      Phase("t1", "complete", "e5", "canvas_operation");
  canvasDone.SourceID = "run-t1:c1";
  ApplyAgentPlatformSemanticActivityInput genDone =
      Phase("t1", "complete", "e6", "generation", R"({"p":3})");
  ApplyAgentPlatformSemanticActivityInput fresh =
      Phase("t1", "start", "e7", "generation", R"({"p":9})");
  // A source not seen before, so this start must create an activity on a task that is already
  // canceled.
  fresh.SourceID = "run-t1:g2";
  // The order matters: both starts come while the row is still preserved, and the completion then
  // replaces the marker. The second start stores {"p":2} but stays at revision 1, which is why the
  // completion gives revision 2 and not 3.
  const std::vector<Case> cases = {
      {"same payload start", sameStart, true, 0, "canceled", 1},
      {"new payload start", newStart, true, 0, "canceled", 1},
      {"complete of another kind", canvasDone, true, 0, nullptr, 0},
      {"complete of the generation", genDone, false, 1, "succeeded", 2},
      {"first start of a generation", fresh, false, 1, "running", 1},
  };
  for (const Case& c : cases) {
    Result<ApplyAgentPlatformSemanticActivityResult> r = Apply(c.in);
    ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Ignored, c.ignored) << c.name;
    EXPECT_EQ(r->Events.size(), c.events) << c.name;
    if (c.status == nullptr) {
      // The canceled task is final for a canvas operation, so the skip test ends the report before
      // the task or activity is recorded.
      EXPECT_FALSE(r->Task.has_value() || r->Activity.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->Activity.has_value()) << c.name;
    EXPECT_EQ(r->Activity->Status, c.status) << c.name;
    EXPECT_EQ(r->Activity->Revision, c.revision) << c.name;
  }
  const std::vector<AgentPlatformActivityPO> rows = Activities("t1");
  // The generation, the canvas operation and the fresh generation; the ignored reports added no
  // row.
  ASSERT_EQ(rows.size(), 3u);
  // The completion's payload replaced the {"p":2} that the second start had stored.
  EXPECT_TRUE(json::SemanticEqual(rows[0].DisplayPayloadJSON.text, R"({"p":3})"));
  // One event for the completion and one for the fresh start. The payload refresh wrote the row
  // without an event.
  EXPECT_EQ(Events("t1").size(), eventsBefore + 2);
  EXPECT_EQ(ReadTask("t1").Status, "canceled");
}

TEST_F(SemanticActivityTest, PreservedStartRefreshesOnlyAChangedPayload) {
  AddTask("t1");
  ZELNOR_ASSERT_OK(Apply(Phase("t1", "start", "e1", "generation", R"({"p":1})")));
  SetTask("t1", orm::ColumnMap{{"status", std::string("canceled")}});
  // Sets the code but leaves the activity running: a row counts as preserved by task status, kind
  // and code, not by its own status.
  Result<int64_t> marked =
      db_.Model<AgentPlatformActivityPO>()
          .Where("task_id = ?", std::string("t1"))
          .Updates(ctx_, orm::ColumnMap{
                             {"safe_error_code", std::string("preserving_in_flight_generation")}});
  ZELNOR_ASSERT_OK(marked);
  const Time before = Activities("t1")[0].UpdatedAt;
  // Moves the clock so that an unwanted write would show up as a later UpdatedAt.
  clock_.Advance(std::chrono::seconds(5));
  ZELNOR_ASSERT_OK(Apply(Phase("t1", "start", "e2", "generation", R"({ "p":1 })")));
  EXPECT_EQ(Activities("t1")[0].UpdatedAt, before);
  clock_.Advance(std::chrono::seconds(5));
  ZELNOR_ASSERT_OK(Apply(Phase("t1", "start", "e3", "generation", R"({"p":2})")));
  const AgentPlatformActivityPO row = Activities("t1")[0];
  EXPECT_EQ(row.UpdatedAt, clock_.StoredNow());
  // The payload and its time changed, but a refresh isn't a revision.
  EXPECT_EQ(row.Revision, 1);
  EXPECT_TRUE(json::SemanticEqual(row.DisplayPayloadJSON.text, R"({"p":2})"));
  // The same payload with its number in another literal form, as jsonb gives it back: unchanged.
  clock_.Advance(std::chrono::seconds(5));
  // The stored number is 2, and 2e0 takes the same form in jsonb, so the row isn't saved again.
  ZELNOR_ASSERT_OK(Apply(Phase("t1", "start", "e4", "generation", R"({"p":2e0})")));
  EXPECT_EQ(Activities("t1")[0].UpdatedAt, row.UpdatedAt);
  // Just the first start's event; neither the refresh nor the unchanged starts added one.
  EXPECT_EQ(Events("t1").size(), 1u);
}

TEST_F(SemanticActivityTest, ManagedGenerationCompletesOnlyWithItsIdentity) {
  const std::string mismatch =
      "apply agent platform semantic activity: managed generation identity mismatch";
  struct Case {
    const char* name;
    std::string started;    // stored payload
    std::string completed;  // the completion's
    // Written for run-t1; the loop swaps in the run of the case's own task.
    std::string sourceID;   // the activity's
    bool ok;
  };
  const std::string other =
      R"({"card_id":"card-2","source":"mcp","task_id":"wt-1","node_id":"n1","node_interface":"image"})";
  // A refused row breaks one rule even where the two payloads are identical. Equal but incomplete
  // identities, equal ones with source "web", and a right identity stored under card-9 all have to
  // fail. In the accepted row, member order and the extra url make no difference.
  const std::vector<Case> cases = {
      {"same identity, more members", kManagedIdentity,
       R"({"url":"u","node_interface":"image","node_id":"n1","task_id":"wt-1","source":"mcp","card_id":"card-1"})",
       "run-t1:card-1", true},
      {"another card", kManagedIdentity, other, "run-t1:card-1", false},
      {"stored identity incomplete", R"({"card_id":"card-1","source":"mcp"})",
       R"({"card_id":"card-1","source":"mcp"})", "run-t1:card-1", false},
      {"not from mcp",
       R"({"card_id":"card-1","source":"web","task_id":"wt-1","node_id":"n1","node_interface":"i"})",
       R"({"card_id":"card-1","source":"web","task_id":"wt-1","node_id":"n1","node_interface":"i"})",
       "run-t1:card-1", false},
      {"source id of another card", kManagedIdentity, kManagedIdentity, "run-t1:card-9", false},
      {"member of another type", kManagedIdentity,
       R"({"card_id":1,"source":"mcp","task_id":"wt-1","node_id":"n1","node_interface":"image"})",
       "run-t1:card-1", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A task for each case, so a generation left running by a refused completion can't affect the
    // next one.
    const std::string task = "t" + std::to_string(++n);
    AddTask(task);
    ApplyAgentPlatformSemanticActivityInput start = Managed("start", "s", c.started);
    start.TaskID = task;
    start.RunID = "run-" + task;
    // substr(6) drops "run-t1" and keeps the rest, so the third case turns "run-t1:card-1" into
    // "run-t3:card-1".
    start.SourceID = "run-" + task + c.sourceID.substr(6);
    // The start succeeds even with an identity that can't complete, because the identity is
    // checked at completion and not before.
    ZELNOR_ASSERT_OK(Apply(start)) << c.name;
    ApplyAgentPlatformSemanticActivityInput done = Managed("complete", "c", c.completed);
    done.TaskID = task;
    done.RunID = "run-" + task;
    done.SourceID = start.SourceID;
    Result<ApplyAgentPlatformSemanticActivityResult> r = Apply(done);
    if (c.ok) {
      ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->Activity->Status, "succeeded") << c.name;
      // The whole reported payload is stored, including members outside the identity such as url.
      EXPECT_TRUE(json::SemanticEqual(r->Activity->DisplayPayloadJSON.text, c.completed));
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), mismatch) << c.name;
      const std::vector<AgentPlatformActivityPO> rows = Activities(task);
      ASSERT_EQ(rows.size(), 1u);
      // The refusal must leave the row as the start made it, with the start's event as the only
      // one, so a later completion with the right identity is still possible.
      EXPECT_EQ(rows[0].Status, "running") << c.name;
      EXPECT_EQ(rows[0].Revision, 1) << c.name;
      EXPECT_EQ(Events(task).size(), 1u) << c.name;
    }
  }
}

TEST_F(SemanticActivityTest, NewActivitySealsRunningReasoningFirst) {
  AddTask("t1");
  const AgentPlatformActivityPO first = AddActivity("t1", "reason-a", "reasoning");
  const AgentPlatformActivityPO second = AddActivity("t1", "reason-b", "reasoning");
  Result<ApplyAgentPlatformSemanticActivityResult> r = Apply(Phase("t1", "start", "e1"));
  ZELNOR_ASSERT_OK(r);
  ASSERT_EQ(r->Events.size(), 3u);
  // The reasoning rows are closed ahead of the new activity's own event, and their ids carry the
  // activity id so that two closings in one report don't clash.
  EXPECT_EQ(r->Events[0].SourceEventID, "e1:close:reason-a");
  EXPECT_EQ(r->Events[0].ActivityID, "reason-a");
  EXPECT_EQ(r->Events[1].SourceEventID, "e1:close:reason-b");
  EXPECT_EQ(r->Events[2].SourceEventID, "e1");
  // The two reasoning rows were added first, so the new activity takes the third number.
  EXPECT_EQ(r->Activity->ActivitySeq, 3);
  const std::vector<AgentPlatformActivityPO> rows = Activities("t1");
  ASSERT_EQ(rows.size(), 3u);
  // The first two rows are the sealed reasoning; the third is the new skill, which is still
  // running.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i].Status, "succeeded");
    EXPECT_EQ(rows[i].Revision, 2);
    EXPECT_TRUE(rows[i].ContentSealedAt.has_value());
  }
  // A later phase of an existing activity seals nothing.
  AddActivity("t1", "reason-c", "reasoning");
  // The skill's row already exists, so the branch that looks for running reasoning isn't entered.
  r = Apply(Phase("t1", "complete", "e2"));
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Events.size(), 1u);
  // Index 3 is reason-c, added after the other three rows.
  EXPECT_EQ(Activities("t1")[3].Status, "running");
}

TEST_F(SemanticActivityTest, SourceBoundToAnotherKindIsRefused) {
  AddTask("t1");
  ZELNOR_ASSERT_OK(Apply(Phase("t1", "start", "e1", "skill")));
  ApplyAgentPlatformSemanticActivityInput in = Phase("t1", "complete", "e2", "generation");
  // Phase would have made this "generation_call", which finds no row and creates a new activity.
  // Using the skill's type makes the lookup hit the skill row, where the kinds then differ.
  in.SourceType = "skill_call";
  Result<ApplyAgentPlatformSemanticActivityResult> r = Apply(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "apply agent platform semantic activity: persisted source ownership mismatch");
}

// A builder that fails after the numbers were taken leaves no event and no change.
TEST_F(SemanticActivityTest, BuilderErrorLeavesNothing) {
  AddTask("t1");
  AddActivity("t1", "reason-a", "reasoning");
  const AgentPlatformTaskPO before = ReadTask("t1");
  // A first complete with one running reasoning row asks for three payloads: closing reason-a, the
  // running state and the final state.
  int calls = 0;
  AgentPlatformActivitySnapshotBuilder failing =
      [&](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
    // Fails on the last of the three, when the other two snapshots have already been built, so
    // undoing the write has the most to cover.
    if (++calls == 3) return Fail(Errorf("builder refused"));
    return std::string(R"({"ok":true})");
  };
  Result<ApplyAgentPlatformSemanticActivityResult> r =
      ApplyAgentPlatformSemanticActivity(store_, ctx_, Phase("t1", "complete", "e1"), failing);
  ASSERT_FALSE(r.has_value());
  // The builder's error reaches the caller as it is, without the prefix used for input errors.
  EXPECT_EQ(r.error().Text(), "builder refused");
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(Events("t1").empty());
  const std::vector<AgentPlatformActivityPO> rows = Activities("t1");
  ASSERT_EQ(rows.size(), 1u);
  // The body had already marked reason-a as succeeded in memory; the stored row must not show it.
  EXPECT_EQ(rows[0].Status, "running");
  const AgentPlatformTaskPO after = ReadTask("t1");
  // Numbers taken during the failed write are given back, so the next activity and event leave no
  // gap.
  EXPECT_EQ(after.NextActivitySeq, before.NextActivitySeq);
  EXPECT_EQ(after.NextEventSeq, before.NextEventSeq);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
}

}  // namespace
}  // namespace zelnor::database
