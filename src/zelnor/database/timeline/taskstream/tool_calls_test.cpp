/*
 * Applies tool-call frames to a test database and checks the state row and the receipts each one
 * leaves. Frame builds a valid input, Apply sends it, and States and Receipts read both tables
 * back, so a test can compare rows before and after. The base fixture supplies the database, a
 * clock moved by hand and a statement log that can also fail a chosen statement. A frame meant to
 * be applied needs its task from AddTask first, and the run of a task is named "run-" plus the
 * task id.
 */
#include "zelnor/database/timeline/taskstream/tool_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// Adds the two tool-call tables to the task stream fixture, along with short helpers for sending
// frames and reading rows.
class ToolCallFrameTest : public TaskStreamTest {
 protected:
  void SetUp() override {
    TaskStreamTest::SetUp();
    // A skip or fatal failure inside the base SetUp ends that function alone, so without this
    // check the migration would run on a fixture that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformToolCallStatePO, AgentPlatformToolCallFramePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // Drops the migration's own statements, so a test's counts begin with its own work.
    statements_.Clear();
  }
  // The defaults describe a frame of "call-1" for the tool "view" on task t1 and its run run-t1. A
  // test then changes the one field it is about.
  ApplyAgentPlatformToolCallFrameInput Frame(std::string source, std::string type,
                                             std::string tool = "view", std::string delta = "",
                                             std::string call = "call-1") {
    ApplyAgentPlatformToolCallFrameInput in;
    in.TaskID = "t1";
    in.RunID = "run-t1";
    in.ToolCallID = std::move(call);
    in.SourceEventID = std::move(source);
    in.EventType = std::move(type);
    in.ToolName = std::move(tool);
    in.Delta = std::move(delta);
    // Taken from the test clock, so advancing the clock before building a frame is what makes a
    // new write visible in UpdatedAt.
    in.OccurredAt = clock_.Now();
    return in;
  }
  Result<ApplyAgentPlatformToolCallFrameResult> Apply(ApplyAgentPlatformToolCallFrameInput in) {
    return ApplyAgentPlatformToolCallFrame(store_, ctx_, std::move(in));
  }
  // Source event ids sort as text, so "e10" comes right after "e1" and before "e2". Index 0 is
  // still "e1".
  std::vector<AgentPlatformToolCallFramePO> Receipts() {
    std::vector<AgentPlatformToolCallFramePO> rows;
    Status st =
        db_.Model<AgentPlatformToolCallFramePO>().Order("source_event_id").Find(ctx_, &rows);
    ZELNOR_EXPECT_OK(st);
    return rows;
  }
  // Reads the whole table without a filter, so a row written under an unexpected call or run also
  // shows up in the size checks.
  std::vector<AgentPlatformToolCallStatePO> States() {
    std::vector<AgentPlatformToolCallStatePO> rows;
    Status st = db_.Model<AgentPlatformToolCallStatePO>().Order("tool_call_id").Find(ctx_, &rows);
    ZELNOR_EXPECT_OK(st);
    return rows;
  }
};

// Each case starts from a valid frame and breaks one field, so the error can be put down to that
// field. No task exists here, and a frame that got past the input checks would fail with a
// different error.
TEST_F(ToolCallFrameTest, BadInputIsRefusedBeforeAnyStatement) {
  const std::string required =
      "apply agent platform tool frame: task, run, tool call and source event identity are "
      "required";
  const std::string unsupported = "apply agent platform tool frame: unsupported event type";
  struct Case {
    const char* name;
    std::function<void(ApplyAgentPlatformToolCallFrameInput&)> change;
    // A reference to one of the two strings above, which therefore have to outlive the case list.
    const std::string& text;
  };
  // Ids of nothing but spaces or a newline count as missing. "TOOL_CALL_CHUNK" shares its prefix
  // with the accepted types, so the whole name has to match.
  const std::vector<Case> cases = {
      {"blank task", [](auto& in) { in.TaskID = "  "; }, required},
      {"no run", [](auto& in) { in.RunID = ""; }, required},
      {"no tool call", [](auto& in) { in.ToolCallID = "\n"; }, required},
      {"no source event", [](auto& in) { in.SourceEventID = ""; }, required},
      {"unknown type", [](auto& in) { in.EventType = "TOOL_CALL_CHUNK"; }, unsupported},
      {"empty type", [](auto& in) { in.EventType = " "; }, unsupported},
      {"text frame", [](auto& in) { in.EventType = "TEXT_MESSAGE_CONTENT"; }, unsupported},
  };
  for (const Case& c : cases) {
    ApplyAgentPlatformToolCallFrameInput in = Frame("e1", "TOOL_CALL_START");
    c.change(in);
    statements_.Clear();
    Result<ApplyAgentPlatformToolCallFrameResult> r = Apply(in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
}

// The rows build on each other: a case expects the state left by the earlier cases of the same
// call, so reordering or removing one changes what the later ones should see.
TEST_F(ToolCallFrameTest, StatusFollowsTheLastFrame) {
  AddTask("t1");
  const AgentPlatformTaskPO before = ReadTask("t1");
  struct Case {
    const char* type;
    const char* tool;
    const char* delta;
    const char* call;
    const char* status;
    const char* args;
    const char* toolName;
  };
  // Call "v" is a "view" call: its fragments join up, "{\"pa" and "th\":1}" giving {"path":1}, a
  // late fragment sets it back to running, and the delta of a result is not added. Call "s" keeps
  // no arguments and is completed from its first frame, though an end frame still sets
  // arguments_complete. Call "V" starts from an empty accumulator, which shows that call ids
  // differ by case while the tool name does not.
  const std::vector<Case> cases = {
      {" tool_call_start ", "view", "{\"pa", "v", "running", "{\"pa", "view"},
      {"TOOL_CALL_ARGS", "", "th\":1}", "v", "running", "{\"path\":1}", "view"},
      {"TOOL_CALL_END", "", "", "v", "arguments_complete", "{\"path\":1}", "view"},
      {"TOOL_CALL_ARGS", "", "!", "v", "running", "{\"path\":1}!", "view"},  // a late fragment
      {"TOOL_CALL_RESULT", "", "ignored", "v", "completed", "{\"path\":1}!", "view"},
      {"TOOL_CALL_START", "", "x", "s", "completed", "", ""},  // no name yet
      {"TOOL_CALL_ARGS", "search", "y", "s", "completed", "", "search"},
      {"TOOL_CALL_ARGS", "other", "z", "s", "completed", "", "search"},  // the first name stays
      {"TOOL_CALL_END", "", "", "s", "arguments_complete", "", "search"},
      {"TOOL_CALL_START", "View", "a", "V", "running", "a", "View"},  // case does not matter
  };
  // Gives each frame its own source event id; a repeated id would be taken as a duplicate and
  // leave the state alone.
  int n = 0;
  for (const Case& c : cases) {
    const std::string source = "e" + std::to_string(++n);
    // Without a step in time, the UpdatedAt check below could pass on the value of the frame
    // before.
    clock_.Advance(std::chrono::seconds(1));
    Result<ApplyAgentPlatformToolCallFrameResult> r =
        Apply(Frame(source, c.type, c.tool, c.delta, c.call));
    ASSERT_TRUE(r.has_value()) << source << ": " << r.error().Text();
    EXPECT_FALSE(r->Duplicate || r->Ignored) << source;
    ASSERT_TRUE(r->State.has_value()) << source;
    EXPECT_EQ(r->State->Status, c.status) << source;
    EXPECT_EQ(r->State->ArgsAccumulator, c.args) << source;
    EXPECT_EQ(r->State->ToolName, c.toolName) << source;
    EXPECT_EQ(r->State->LastSourceEventID, source) << source;
    // The run id is padded on purpose, to show that the read trims it.
    Result<std::optional<AgentPlatformToolCallStatePO>> stored =
        GetAgentPlatformToolCallState(store_, ctx_, " run-t1 ", c.call);
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << source;
    EXPECT_EQ((*stored)->Status, c.status) << source;
    EXPECT_EQ((*stored)->ArgsAccumulator, c.args) << source;
    EXPECT_EQ((*stored)->UpdatedAt, clock_.StoredNow()) << source;
  }
  const std::vector<AgentPlatformToolCallFramePO> receipts = Receipts();
  // Frames that left the arguments unchanged have a receipt too, so the count equals the number of
  // cases.
  ASSERT_EQ(receipts.size(), cases.size());
  EXPECT_EQ(receipts[0].EventType, "TOOL_CALL_START");  // e1, stored upper-cased
  EXPECT_EQ(receipts[0].ToolCallID, "v");
  // Frames write no timeline row and leave the task as it was.
  EXPECT_TRUE(Events("t1").empty());
  EXPECT_TRUE(Activities("t1").empty());
  const AgentPlatformTaskPO after = ReadTask("t1");
  EXPECT_EQ(after.Status, before.Status);
  EXPECT_EQ(after.Revision, before.Revision);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);

  Result<std::optional<AgentPlatformToolCallStatePO>> none =
      GetAgentPlatformToolCallState(store_, ctx_, "run-t1", "no-such-call");
  // A missing row is a success that holds an empty optional, so the outer result and the inner
  // value are checked apart.
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

// A replay has the same run, source event id, call and event type. It must return the stored state
// and not append again, which would turn "ab" into "abab".
TEST_F(ToolCallFrameTest, ReplaysChangeNothing) {
  AddTask("t1");
  ZELNOR_ASSERT_OK(Apply(Frame("e1", "TOOL_CALL_START", "view", "ab")));
  const std::vector<AgentPlatformToolCallStatePO> states = States();
  // The second spelling has a leading space and lower case, so it matches the receipt only if the
  // type is normalised before the comparison.
  for (const char* type : {"TOOL_CALL_START", " tool_call_start"}) {
    // Moves the time on so that a needless rewrite of the state would show in UpdatedAt.
    clock_.Advance(std::chrono::seconds(1));
    Result<ApplyAgentPlatformToolCallFrameResult> again = Apply(Frame("e1", type, "view", "ab"));
    ZELNOR_ASSERT_OK(again);
    EXPECT_TRUE(again->Duplicate);
    EXPECT_FALSE(again->Ignored);
    ASSERT_TRUE(again->State.has_value());
    EXPECT_EQ(again->State->ArgsAccumulator, "ab");
  }
  const std::vector<AgentPlatformToolCallStatePO> after = States();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ArgsAccumulator, states[0].ArgsAccumulator);
  EXPECT_EQ(after[0].UpdatedAt, states[0].UpdatedAt);
  EXPECT_EQ(Receipts().size(), 1u);

  // The source event id names another call or another event type of the run.
  for (ApplyAgentPlatformToolCallFrameInput in :
       {Frame("e1", "TOOL_CALL_START", "view", "ab", "call-2"),
        Frame("e1", "TOOL_CALL_END", "view", "")}) {
    // A reused id with other contents is an error and not a duplicate; reporting it as a duplicate
    // would silently lose a frame that was never applied.
    Result<ApplyAgentPlatformToolCallFrameResult> r = Apply(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "apply agent platform tool frame: source event ownership mismatch");
  }
  // The refused frame for "call-2" must not leave a state row behind, so the one row of "call-1"
  // is still alone.
  EXPECT_EQ(States().size(), 1u);
  EXPECT_EQ(Receipts().size(), 1u);
}

TEST_F(ToolCallFrameTest, IgnoredAndRefusedWrites) {
  AddTask("t1");
  AddTask("t2");
  struct Case {
    const char* name;
    orm::ColumnMap task;
  };
  const std::vector<Case> cases = {
      {"run no longer current", orm::ColumnMap{{"current_run_id", std::string("run-x")}}},
      {"completed task", orm::ColumnMap{{"status", std::string("completed")}}},
      {"failed task", orm::ColumnMap{{"status", std::string("failed")}}},
      {"canceled task", orm::ColumnMap{{"status", std::string("canceled")}}},
  };
  for (const Case& c : cases) {
    // Puts the task back to a writable state before each case. Otherwise "run-x" would carry over
    // from the first case, and the later ones would be ignored for that reason and not for their
    // status.
    SetTask("t1", orm::ColumnMap{{"current_run_id", std::string("run-t1")},
                                 {"status", std::string("running")}});
    SetTask("t1", c.task);
    // The same id "e1" serves each case. This works because an ignored frame leaves no receipt; if
    // it did, the next case could come back as a duplicate.
    Result<ApplyAgentPlatformToolCallFrameResult> r = Apply(Frame("e1", "TOOL_CALL_START"));
    ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(r->Ignored) << c.name;
    EXPECT_FALSE(r->State.has_value()) << c.name;
  }
  EXPECT_TRUE(States().empty());
  EXPECT_TRUE(Receipts().empty());
  // Makes the task writable again, so the frames below reach the checks after the ignore decision.
  SetTask("t1", orm::ColumnMap{{"current_run_id", std::string("run-t1")},
                               {"status", std::string("running")}});

  // A missing task or run.
  ApplyAgentPlatformToolCallFrameInput missing = Frame("e1", "TOOL_CALL_START");
  // Task t1 exists, so the record-not-found error comes from looking up the run.
  missing.RunID = "run-missing";
  Result<ApplyAgentPlatformToolCallFrameResult> r = Apply(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound));

  // The run's state row of this call belongs to another task.
  AgentPlatformToolCallStatePO foreign;
  // State rows are keyed by run and tool call, without the task. This row therefore takes the very
  // key that the next frame, sent for t1, will look up.
  foreign.RunID = "run-t1";
  foreign.ToolCallID = "call-1";
  foreign.TaskID = "t2";
  foreign.Status = "running";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &foreign));
  r = Apply(Frame("e2", "TOOL_CALL_ARGS"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "apply agent platform tool frame: persisted state ownership mismatch");
  // The refused frame must leave no receipt, or sending it again would look like a duplicate.
  EXPECT_TRUE(Receipts().empty());
}

// The "view" arguments are kept up to 2,048 bytes and always end on a whole character.
TEST_F(ToolCallFrameTest, ViewArgumentsStopAtAWholeCharacterWithinTheLimit) {
  // Leaves exactly one byte free below the limit of 2,048.
  const std::string a2047(2047, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> fragments;
    std::string stored;
  };
  // A character that does not fit is dropped whole: 2,046 bytes plus a three-byte character would
  // be 2,049, so 2,046 remain. With 2,044 bytes a four-byte character ends exactly at 2,048 and
  // stays, while the "z" after it is cut.
  const std::vector<Case> cases = {
      {"ascii past the limit",
       {std::string(2000, 'a'), std::string(100, 'b')},
       std::string(2000, 'a') + std::string(48, 'b')},
      {"exactly the limit", {std::string(2048, 'a')}, std::string(2048, 'a')},
      {"two-byte character straddling", {a2047, "\xC3\xA9"}, a2047},
      {"three-byte character straddling",
       {std::string(2046, 'a'), "\xE2\x82\xAC"},
       std::string(2046, 'a')},
      {"four-byte character straddling",
       {std::string(2045, 'a'), "\xF0\x9F\x98\x80"},
       std::string(2045, 'a')},
      {"four-byte character ending at the limit",
       {std::string(2044, 'a'), "\xF0\x9F\x98\x80z"},
       std::string(2044, 'a') + "\xF0\x9F\x98\x80"},
      {"full accumulator takes no more",
       {std::string(2048, 'a'), "\xC3\xA9", "b"},
       std::string(2048, 'a')},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A task and run for each case keep the accumulators apart. The event ids can then start again
    // at "e1", since receipts are keyed by run.
    const std::string task = "t" + std::to_string(++n);
    AddTask(task);
    int f = 0;
    for (const std::string& fragment : c.fragments) {
      // The first fragment travels in the start frame and the rest in argument frames, so the
      // limit is tested across both types.
      ++f;
      ApplyAgentPlatformToolCallFrameInput in = Frame(
          "e" + std::to_string(f), f == 1 ? "TOOL_CALL_START" : "TOOL_CALL_ARGS", "view", fragment);
      in.TaskID = task;
      in.RunID = "run-" + task;
      Result<ApplyAgentPlatformToolCallFrameResult> r = Apply(in);
      ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
    }
    Result<std::optional<AgentPlatformToolCallStatePO>> stored =
        GetAgentPlatformToolCallState(store_, ctx_, "run-" + task, "call-1");
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << c.name;
    EXPECT_EQ((*stored)->ArgsAccumulator, c.stored) << c.name;
    // When two strings of about 2,000 bytes differ, the sizes give a message that is easy to read.
    EXPECT_EQ((*stored)->ArgsAccumulator.size(), c.stored.size()) << c.name;
  }
}

// Each table has its composite primary key and one plain index per listed column, nothing more.
TEST_F(ToolCallFrameTest, TablesCarryTheirKeysAndIndexes) {
  struct Case {
    const char* table;
    std::vector<std::string> primary;
    std::vector<std::string> indexed;
  };
  // The primary columns are listed in key order, and the indexed ones alphabetically, because the
  // found ones are sorted before the comparison.
  const std::vector<Case> cases = {
      {"agent_platform_tool_call_states", {"run_id", "tool_call_id"}, {"task_id"}},
      {"agent_platform_tool_call_frames",
       {"run_id", "source_event_id"},
       {"task_id", "tool_call_id"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, c.table);
    ZELNOR_ASSERT_OK(indexes);
    std::vector<std::string> primary;
    std::vector<std::string> indexed;
    for (const orm::IndexInfo& index : *indexes) {
      if (index.primary) {
        // Left unsorted, since the order of columns in a composite key is part of what is checked.
        for (const orm::IndexKey& key : index.keys) primary.push_back(key.text);
        continue;
      }
      // Frames of one call share their task and tool call ids, so a unique index on either column
      // would refuse the second receipt.
      EXPECT_FALSE(index.unique) << c.table << " " << index.name;
      // Asserted, not just expected, because the next line reads the first key.
      ASSERT_EQ(index.keys.size(), 1u) << c.table << " " << index.name;
      indexed.push_back(index.keys[0].text);
    }
    std::sort(indexed.begin(), indexed.end());
    EXPECT_EQ(primary, c.primary) << c.table;
    EXPECT_EQ(indexed, c.indexed) << c.table;
  }
}

// A failed receipt insert rolls the state change back with it.
TEST_F(ToolCallFrameTest, FailedReceiptLeavesTheStateAsItWas) {
  AddTask("t1");
  // Positions in the log now count from the first statement of this Apply.
  statements_.Clear();
  ZELNOR_ASSERT_OK(Apply(Frame("e1", "TOOL_CALL_START", "view", "ab")));
  const std::vector<std::string> sql = statements_.Sql();
  // Holds the position counted from 1, as FailAt is given it; 0 means that no receipt insert was
  // found.
  size_t receipt = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i].starts_with("INSERT INTO \"agent_platform_tool_call_frames\"")) receipt = i + 1;
  }
  ASSERT_GT(receipt, 0u) << testing::PrintToString(sql);
  // Read before the log is cleared again, so that this query does not shift the position at which
  // the failure is due.
  const std::vector<AgentPlatformToolCallStatePO> before = States();

  statements_.Clear();
  // The position was learnt from a start frame that created the state and is used on an argument
  // frame that updates it. Both paths need the same number of statements before the receipt
  // insert; if one gains a statement, the failure lands elsewhere.
  statements_.FailAt(receipt, Errorf("injected"));
  clock_.Advance(std::chrono::seconds(1));
  Result<ApplyAgentPlatformToolCallFrameResult> r =
      Apply(Frame("e2", "TOOL_CALL_ARGS", "view", "cd"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "injected");
  // The state must still read "ab" from "e1", not "abcd" from "e2", and the one receipt is that of
  // the first frame.
  const std::vector<AgentPlatformToolCallStatePO> after = States();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ArgsAccumulator, before[0].ArgsAccumulator);
  EXPECT_EQ(after[0].LastSourceEventID, "e1");
  EXPECT_EQ(Receipts().size(), 1u);
}

}  // namespace
}  // namespace zelnor::database
