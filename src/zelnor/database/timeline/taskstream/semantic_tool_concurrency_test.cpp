// 32 connections stream semantic phases and tool-call frames into one task at once; a done
// context sends nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/timeline/taskstream/semantic.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"
#include "zelnor/database/timeline/taskstream/tool_calls.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// Half the threads, 16 of 32, report semantic phases and half send tool frames, with 4 objects
// each, so 64 semantic objects and 64 tool calls share task t1. Every worker also repeats events,
// and the checks after the join show that repeats take no number and leave no extra row.
TEST_F(TaskStreamTest, ConcurrentSemanticPhasesAndToolFramesNumberWithoutGaps) {
  constexpr int kThreads = 32;
  constexpr int kObjects = 4;  // semantic objects or tool calls per thread
  // The fixture's own table list holds runs, messages and conversations, so the two tool-call
  // tables are added here before a worker writes to them.
  ZELNOR_ASSERT_OK(
      (db_.AutoMigrate<AgentPlatformToolCallStatePO, AgentPlatformToolCallFramePO>(ctx_)));
  AddTask("t1");
  AddActivity("t1", "reason-0", "reasoning");  // sealed by the first new activity
  const AgentPlatformTaskPO before = ReadTask("t1");
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(120));

  std::mutex mu;
  std::vector<std::string> unexpected;
  std::atomic<int> duplicates{0};
  // Workers only collect texts under the lock; the test thread turns them into failures once all
  // have joined.
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    unexpected.push_back(what);
  };
  const std::vector<std::string> kinds = {"skill", "generation", "canvas_operation"};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. Everything else is
    // captured by reference and must outlive the join below.
    threads.emplace_back([&, t] {
      for (int o = 0; o < kObjects; ++o) {
        const std::string object = std::to_string(t) + "-" + std::to_string(o);
        if (t % 2 == 0) {
          ApplyAgentPlatformSemanticActivityInput in;
          in.TaskID = "t1";
          in.RunID = "run-t1";
          in.SourceEngine = "agent_platform";
          // Thread 2 has t / 2 = 1, so its objects 0 to 3 get generation, canvas_operation, skill,
          // generation.
          in.Kind = kinds[(t / 2 + o) % kinds.size()];
          in.SourceType = in.Kind + "_call";
          in.SourceID = "run-t1:" + object;
          in.DisplayPayloadJSON = R"({"object":")" + object + R"("})";
          // start, the same report again, a repeated start with the same payload, complete.
          struct Step {
            const char* phase;
            const char* suffix;
            bool ignored;
          };
          // Object 0-1 sends the event ids 0-1:s, 0-1:s, 0-1:s2 and 0-1:c. The second repeats an
          // event id, while the third has a new id but the same phase and payload; both must come
          // back as Ignored.
          for (const Step& step : {Step{"start", "s", false}, Step{"start", "s", true},
                                   Step{"start", "s2", true}, Step{"complete", "c", false}}) {
            in.Phase = step.phase;
            in.Status = in.Phase == "start" ? "running" : "succeeded";
            in.SourceEventID = object + ":" + step.suffix;
            Result<ApplyAgentPlatformSemanticActivityResult> r =
                ApplyAgentPlatformSemanticActivity(store_, ctx, in, builders_.Snapshot());
            if (!r) {
              fail(in.SourceEventID + ": " + r.error().Text());
            } else if (r->Ignored != step.ignored) {
              fail(in.SourceEventID + ": unexpected outcome");
            }
          }
          continue;
        }
        const std::vector<std::string> types = {"TOOL_CALL_START", "TOOL_CALL_ARGS",
                                                "TOOL_CALL_ARGS", "TOOL_CALL_END",
                                                "TOOL_CALL_RESULT"};
        // Runs six times for five types. At f = 5 the index goes back to 1, so call 1-0 sends
        // tool-1-0:1 a second time, after its result frame, and that must be a Duplicate rather
        // than Ignored.
        for (size_t f = 0; f <= types.size(); ++f) {
          const size_t i = f == types.size() ? 1 : f;  // the last one replays the first fragment
          ApplyAgentPlatformToolCallFrameInput in;
          in.TaskID = "t1";
          in.RunID = "run-t1";
          in.ToolCallID = "call-" + object;
          in.SourceEventID = "tool-" + object + ":" + std::to_string(i);
          in.EventType = types[i];
          // Even objects are view calls, whose arguments are accumulated; odd ones are search
          // calls, whose arguments are not.
          in.ToolName = o % 2 == 0 ? "view" : "search";
          in.Delta = "x";
          Result<ApplyAgentPlatformToolCallFrameResult> r =
              ApplyAgentPlatformToolCallFrame(store_, ctx, in);
          if (!r) {
            fail(in.SourceEventID + ": " + r.error().Text());
          } else if (r->Ignored || r->Duplicate != (f == types.size())) {
            fail(in.SourceEventID + ": unexpected outcome");
          } else if (r->Duplicate) {
            ++duplicates;
          }
        }
      }
    });
  }
  // After the join no worker can touch the shared vector, so it is read without the lock.
  for (std::thread& th : threads) th.join();
  for (const std::string& u : unexpected) ADD_FAILURE() << u;
  // One replay per tool call: 16 * 4 = 64.
  EXPECT_EQ(duplicates.load(), kThreads / 2 * kObjects);

  const AgentPlatformTaskPO after = ReadTask("t1");
  // Neither kind of write may move the task's own status or revision, however many activities and
  // events it gains.
  EXPECT_EQ(after.Status, before.Status);
  EXPECT_EQ(after.Revision, before.Revision);
  const std::vector<AgentPlatformActivityPO> activities = Activities("t1");
  const size_t objects = kThreads / 2 * kObjects;
  // 64 semantic activities plus the seeded reason-0 make 65.
  ASSERT_EQ(activities.size(), objects + 1);
  for (size_t i = 0; i < activities.size(); ++i) {
    // The rows come ordered by activity_seq, so a gap or a number given twice shows as a mismatch
    // at its position.
    ASSERT_EQ(activities[i].ActivitySeq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(activities[i].Status, "succeeded") << activities[i].ActivityID;
  }
  // The counter holds the last number given out, not the next free one, so it equals the row
  // count.
  EXPECT_EQ(after.NextActivitySeq, static_cast<int64_t>(activities.size()));
  // Per object a start and a complete; the generations' repeated starts with the same payload
  // add nothing; one close snapshot of the reasoning.
  const std::vector<AgentPlatformActivityEventPO> events = Events("t1");
  // 2 * 64 + 1 = 129. An ignored step that still wrote an event would raise this.
  ASSERT_EQ(events.size(), 2 * objects + 1);
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].TaskEventSeq, static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(after.NextEventSeq, static_cast<int64_t>(events.size()));
  EXPECT_EQ(after.LastEventSeq, after.NextEventSeq);

  std::vector<AgentPlatformToolCallStatePO> states;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformToolCallStatePO>().Find(ctx_, &states));
  // One state row per tool call, although each call was written by five separate frames.
  ASSERT_EQ(states.size(), static_cast<size_t>(kThreads / 2 * kObjects));
  for (const AgentPlatformToolCallStatePO& s : states) {
    // A replayed argument fragment of a view call would set the status back to running if it were
    // applied after the result.
    EXPECT_EQ(s.Status, "completed") << s.ToolCallID;
    // Every frame carries the delta x, but only the start and the two argument frames append it,
    // hence three. A fourth x would mean that the replay was applied.
    EXPECT_EQ(s.ArgsAccumulator, s.ToolName == "view" ? "xxx" : "") << s.ToolCallID;
  }
  Result<int64_t> receipts = db_.Model<AgentPlatformToolCallFramePO>().Count(ctx_);
  ZELNOR_ASSERT_OK(receipts);
  // Five receipts per call, 64 * 5 = 320; the sixth send finds its receipt and adds none.
  EXPECT_EQ(*receipts, kThreads / 2 * kObjects * 5);
}

// Runs three operations, two writes and one read, each with a cancelled and an expired context,
// six rounds in all.
TEST_F(TaskStreamTest, SemanticAndToolWritesOnADoneContextSendNothing) {
  AddTask("t1");
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline already lies in the past, so this context is done without waiting.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  ApplyAgentPlatformSemanticActivityInput semantic;
  semantic.TaskID = "t1";
  semantic.RunID = "run-t1";
  semantic.SourceEngine = "agent_platform";
  semantic.SourceEventID = "e1";
  semantic.SourceType = "skill_call";
  semantic.SourceID = "run-t1:s1";
  semantic.Kind = "skill";
  semantic.Phase = "start";
  semantic.DisplayPayloadJSON = R"({"a":1})";
  // The identity fields and the event type are enough to pass validation, which does not require a
  // tool name, so the error can only come from the context.
  ApplyAgentPlatformToolCallFrameInput frame;
  frame.TaskID = "t1";
  frame.RunID = "run-t1";
  frame.ToolCallID = "call-1";
  frame.SourceEventID = "e1";
  frame.EventType = "TOOL_CALL_START";
  // The operations return different result types; each lambda drops the value and keeps the
  // status, so one loop can drive them all.
  const std::vector<std::pair<const char*, std::function<Status(const Context&)>>> ops = {
      {"semantic",
       [&](const Context& c) -> Status {
         Result<ApplyAgentPlatformSemanticActivityResult> r =
             ApplyAgentPlatformSemanticActivity(store_, c, semantic, builders_.Snapshot());
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"tool frame",
       [&](const Context& c) -> Status {
         Result<ApplyAgentPlatformToolCallFrameResult> r =
             ApplyAgentPlatformToolCallFrame(store_, c, frame);
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"tool state",
       [&](const Context& c) -> Status {
         Result<std::optional<AgentPlatformToolCallStatePO>> r =
             GetAgentPlatformToolCallState(store_, c, "run-t1", "call-1");
         if (!r) return Fail(r.error());
         return Ok();
       }},
  };
  for (const auto& [name, call] : ops) {
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      // Clears what the seeding and the earlier rounds sent, so the count below belongs to this
      // call alone.
      statements_.Clear();
      Status st = call(c);
      // Must stop here on success, since the next line reads the error.
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(want)) << st.error().Text();
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

}  // namespace
}  // namespace zelnor::database
