// The bridge's hold-back of repeated polls, on a hand-driven clock and a sleeper that records what
// it was asked to wait (and lets that time pass on the clock).
#include "zelnor/capabilitycli/bridge/plugin_bridge_poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_poll_internal.h"

namespace zelnor::capabilitycli {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A steady clock moved by hand. It starts an hour after the real one, so contexts whose
// deadlines are set from it stay live while a test runs.
struct PollClock {
  BridgePollInstant now = Context::Clock::now() + 1h;
  std::vector<BridgePollDuration> waits;  // what the sleeper was asked for, in order

  // Both lambdas keep a pointer to this object, so a clock must outlive the throttler built from
  // its settings and must not be moved. The tests declare the clock first, which destroys it last.
  // The hold step keeps its default of 1 s, and the expected waits below rest on that.
  bridgePollSettings Settings() {
    bridgePollSettings s;
    s.bridgePollNow = [this] { return now; };
    s.bridgePollSleep = [this](const Context& ctx, BridgePollDuration d) -> Status {
      waits.push_back(d);
      if (Error err = ctx.Err(); !err.IsNil()) return err;
      now += d;
      return Ok();
    };
    return s;
  }
};

json::Value PollJSON(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A result as the service gives it: the payload as structured content and as the one text item.
mcp::CallToolResult Answer(std::string_view payload) {
  mcp::CallToolResult r;
  r.structured_content = PollJSON(payload);
  r.content.push_back(mcp::TextContent(std::string(payload)));
  return r;
}

constexpr std::string_view kTask = "zelnor_task_progress";
constexpr std::string_view kTaskArgs = R"({"task_id":"t1"})";
constexpr std::string_view kRunning5 = R"({"status":"running","poll_after_seconds":5})";

// One poll as the bridge makes it: wait, then (when allowed) record the answer. Returns what the
// throttle asked the sleeper to wait (zero when it did not call it).
BridgePollDuration Poll(bridgePollThrottler& t, PollClock& clock, std::string_view tool,
                        std::string_view args, std::string_view answer,
                        const Context& ctx = Context::Background()) {
  // waits also holds the requests of earlier polls, so only a grown size shows that this call
  // reached the sleeper. Reading back() alone would return an old wait for a call that was not
  // held.
  size_t before = clock.waits.size();
  Status s = t.waitBeforeCall(ctx, tool, args);
  ZELNOR_EXPECT_OK(s);
  mcp::CallToolResult r = Answer(answer);
  t.recordResult(tool, args, &r);
  return clock.waits.size() == before ? BridgePollDuration::zero() : clock.waits.back();
}

// The rows set three rules: a repeated member takes its last value ("a" then "b" gives task:b), a
// value that is not a non-empty string gives no key, and arguments that are not a complete JSON
// object give none either. The cancel tools take the same identifiers but stay unkeyed.
TEST(BridgePollTargetKey, FromToolAndArguments) {
  struct Case {
    std::string_view tool;
    std::string_view args;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {kTask, R"({"task_id":"t1"})", "task:t1"},
      {kTask, R"({"task_id":"a","task_id":"b"})", "task:b"},
      {kTask, R"({"task_id":7})", std::nullopt},
      {kTask, R"({"task_id":""})", std::nullopt},
      {kTask, R"({"generation_id":"g"})", std::nullopt},
      {kTask, "", std::nullopt},
      {kTask, "null", std::nullopt},
      {kTask, R"(["t1"])", std::nullopt},
      {kTask, R"({"task_id":"t1")", std::nullopt},
      {"zelnor_generation_get", R"({"generation_id":"g1","extra":1})", "gen:g1"},
      {"zelnor_generation_get", R"({"generation_id":null})", std::nullopt},
      {"zelnor_canvas_read", R"({"project_id":"p","workflow_run_id":"r"})", "canvas:p:r"},
      {"zelnor_canvas_read", R"({"project_id":"p"})", std::nullopt},
      {"zelnor_canvas_read", R"({"workflow_run_id":"r"})", std::nullopt},
      {"zelnor_task_cancel", R"({"task_id":"t1"})", std::nullopt},
      {"zelnor_generation_cancel", R"({"generation_id":"g1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bridgePollTargetKey(c.tool, c.args), c.key) << c.tool << " " << c.args;
  }
}

TEST(BridgePollPayload, ExtractsTheFirstSourceThatReads) {
  auto text = [](std::string s) { return mcp::TextContent(std::move(s)); };
  auto image = PollJSON(R"({"type":"image","data":"AA==","mimeType":"image/png"})");
  struct Case {
    std::string name;
    mcp::CallToolResult result;
    std::optional<std::string> payload;  // compact JSON, or none
  };
  std::vector<Case> cases;
  {
    mcp::CallToolResult r;
    r.structured_content = PollJSON(R"({"s":1})");
    r.content = {text(R"({"t":1})")};
    cases.push_back({"structured object first", r, R"({"s":1})"});
  }
  {
    mcp::CallToolResult r;
    r.structured_content = PollJSON(R"([1])");
    r.content = {text(R"({"t":1})")};
    cases.push_back({"structured array: the text", r, R"({"t":1})"});
  }
  {
    mcp::CallToolResult r;
    r.structured_content = json::Value::Null();
    r.content = {text(R"({"t":1})")};
    cases.push_back({"structured null: the text", r, R"({"t":1})"});
  }
  {
    mcp::CallToolResult r;
    r.content = {image,       text(""),           text("not json"),
                 text("[1]"), text(R"({"t":3})"), text(R"({"t":4})")};
    cases.push_back({"first text object in order", r, R"({"t":3})"});
  }
  {
    mcp::CallToolResult r;
    // A null text parses without error, so the search ends at it and the object {"t":2} behind it
    // is not reached. An array text is different: the case above skips [1] and goes on.
    r.content = {text("null"), text(R"({"t":2})")};
    cases.push_back({"a text null decides: none", r, std::nullopt});
  }
  {
    mcp::CallToolResult r;
    r.content = {image, text("plain words")};
    cases.push_back({"nothing readable", r, std::nullopt});
  }
  cases.push_back({"no content", mcp::CallToolResult{}, std::nullopt});
  for (const Case& c : cases) {
    std::optional<json::Value> got = extractToolResultMap(c.result);
    if (!c.payload) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, PollJSON(*c.payload)) << c.name;
  }
}

// The fingerprint of a task or generation joins four status words with |, and a missing or
// non-string word leaves its place empty: status 7 gives "|||". A canvas run has two words, read
// from its execution object. The separators keep a word in one place from passing for the same
// word in another.
TEST(BridgePollPayload, Classification) {
  struct Case {
    std::string_view tool;
    std::string_view payload;
    BridgePollClass want;
  };
  const BridgePollClass idle;
  // Seconds are cut, not rounded: 2.9 gives 2 s, and 0.5 gives 0, which is no positive interval
  // and so not in flight. 1e9 is limited to 86400 s, one day. An approval of false still counts as
  // one and null reads as absent, while pending_actions matters only as a non-empty array.
  const Case cases[] = {
      {kTask, R"({"status":"running","poll_after_seconds":5})", {true, "running|||", 5s}},
      {kTask,
       R"({"status":"a","execution_status":"b","delivery_status":"c","canvas_status":"d","poll_after_seconds":3})",
       {true, "a|b|c|d", 3s}},
      {kTask, R"({"status":7,"execution_status":null,"poll_after_seconds":1})", {true, "|||", 1s}},
      {kTask, R"({"status":"running","poll_after_seconds":2.9})", {true, "running|||", 2s}},
      {kTask, R"({"status":"running","poll_after_seconds":0.5})", idle},
      {kTask, R"({"status":"running","poll_after_seconds":0})", idle},
      {kTask, R"({"status":"running","poll_after_seconds":-4})", idle},
      {kTask, R"({"status":"running","poll_after_seconds":"5"})", idle},
      {kTask, R"({"status":"succeeded"})", idle},
      {kTask, R"({"status":"running","poll_after_seconds":5,"approval":{}})", idle},
      {kTask, R"({"status":"running","poll_after_seconds":5,"approval":false})", idle},
      {kTask,
       R"({"status":"running","poll_after_seconds":5,"approval":null})",
       {true, "running|||", 5s}},
      {kTask, R"({"status":"running","poll_after_seconds":5,"pending_actions":[{}]})", idle},
      {kTask,
       R"({"status":"running","poll_after_seconds":5,"pending_actions":[]})",
       {true, "running|||", 5s}},
      {kTask,
       R"({"status":"running","poll_after_seconds":5,"pending_actions":"x"})",
       {true, "running|||", 5s}},
      {"zelnor_generation_get",
       R"({"status":"queued","poll_after_seconds":1e9})",
       {true, "queued|||", 86400s}},
      {"zelnor_canvas_read",
       R"({"execution":{"status":"running","canvas_status":"x"}})",
       {true, "running|x", 2s}},
      {"zelnor_canvas_read", R"({"execution":{"status":"queued"}})", {true, "queued|", 2s}},
      {"zelnor_canvas_read",
       R"({"execution":{"status":"cancel_requested"}})",
       {true, "cancel_requested|", 2s}},
      {"zelnor_canvas_read", R"({"execution":{"status":"succeeded"}})", idle},
      {"zelnor_canvas_read", R"({"execution":"running"})", idle},
      {"zelnor_canvas_read", R"({"status":"running","poll_after_seconds":5})", idle},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyBridgePollPayload(c.tool, PollJSON(c.payload)), c.want)
        << c.tool << " " << c.payload;
  }
}

// With n equal answers on record the hold is n - 1 steps. The first poll finds no entry and the
// second finds n = 1, so both pass at once; the third waits 1 s. An interval of 5 s stops the
// growth at 5, one of 30 s lets it run on to the 10 s limit, and a canvas run stops at 2.
TEST(BridgePollThrottler, HoldsGrowUpToTheSuggestedIntervalAndTenSeconds) {
  struct Case {
    std::string_view tool;
    std::string_view args;
    std::string_view answer;
    std::vector<int> holds;  // seconds before each poll is forwarded
  };
  const Case cases[] = {
      {kTask, kTaskArgs, kRunning5, {0, 0, 1, 2, 3, 4, 5, 5, 5}},
      {kTask,
       kTaskArgs,
       R"({"status":"running","poll_after_seconds":30})",
       {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10}},
      {"zelnor_canvas_read",
       R"({"project_id":"p","workflow_run_id":"r"})",
       R"({"execution":{"status":"running","canvas_status":"busy"}})",
       {0, 0, 1, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    PollClock clock;
    bridgePollThrottler t(clock.Settings());
    std::vector<int> got;
    for (size_t i = 0; i < c.holds.size(); ++i) {
      got.push_back(static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(Poll(t, clock, c.tool, c.args, c.answer))
              .count()));
    }
    EXPECT_EQ(got, c.holds) << c.answer;
  }
}

// The third poll has a hold of 1 s and comes 300 ms after the last answer, so 700 ms remain. The
// sleeper moves the clock by that much before the answer is recorded, so the next 2500 ms count
// from the new answer.
TEST(BridgePollThrottler, TimeSinceTheLastAnswerCountsAgainstTheHold) {
  PollClock clock;
  bridgePollThrottler t(clock.Settings());
  Poll(t, clock, kTask, kTaskArgs, kRunning5);
  Poll(t, clock, kTask, kTaskArgs, kRunning5);
  clock.now += 300ms;
  EXPECT_EQ(Poll(t, clock, kTask, kTaskArgs, kRunning5), milliseconds(700));
  clock.now += 2500ms;  // the next hold is 2 s: already spent
  EXPECT_EQ(Poll(t, clock, kTask, kTaskArgs, kRunning5), BridgePollDuration::zero());
}

// The wait is the smaller of the 4 s hold and the time left less 5 s: 7 s ahead leaves 2 s, 20 s
// ahead leaves 15 s so the hold decides, and 4 s ahead would give -1 s, which becomes no wait.
TEST(BridgePollThrottler, LeavesFiveSecondsOfTheDeadline) {
  struct Case {
    std::chrono::seconds ahead;
    BridgePollDuration wait;
  };
  // After five identical answers the hold is 4 s.
  const Case cases[] = {{4s, 0s}, {5s, 0s}, {7s, 2s}, {20s, 4s}};
  for (const Case& c : cases) {
    PollClock clock;
    bridgePollThrottler t(clock.Settings());
    for (int i = 0; i < 5; ++i) Poll(t, clock, kTask, kTaskArgs, kRunning5);
    auto [ctx, cancel] = WithDeadline(Context::Background(), clock.now + c.ahead);
    EXPECT_EQ(Poll(t, clock, kTask, kTaskArgs, kRunning5, ctx), c.wait) << c.ahead.count();
    cancel();
  }
}

// This ties the throttler to the default sleeper: the context's error must come out of
// waitBeforeCall, and the entry must stay as it was, since no answer arrived.
TEST(BridgePollThrottler, ACancelledHoldReturnsTheCancellation) {
  PollClock clock;
  bridgePollSettings settings = clock.Settings();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The host cancels while the call waits: the real sleeper ends at once with the context's error.
  settings.bridgePollSleep = [&, cancel = cancel](const Context& c, BridgePollDuration d) {
    // A hold of zero must not reach the sleeper. If it did, the two polls that build up the entry
    // would already cancel the context and add to waits, which is expected to hold just the one
    // wait of 1 s.
    clock.waits.push_back(d);
    cancel();
    // The hour replaces the requested 1 s: only the cancellation can end it soon, so a sleeper
    // that ignored the context would hang here instead of passing after a second.
    return defaultBridgePollSleep(c, 1h);
  };
  bridgePollThrottler t(settings);
  for (int i = 0; i < 2; ++i) Poll(t, clock, kTask, kTaskArgs, kRunning5);
  bridgePollEntry before = *t.entry("task:t1");

  Status s = t.waitBeforeCall(ctx, kTask, kTaskArgs);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(context::Canceled)) << s.error().Text();
  EXPECT_EQ(clock.waits, std::vector<BridgePollDuration>{1s});
  EXPECT_EQ(t.entry("task:t1"), before);
}

// A duration of zero or less is answered before the context is looked at, so even a cancelled
// context gives Ok. A positive one reports the cancellation without waiting out the hour.
TEST(BridgePollThrottler, DefaultSleeper) {
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(defaultBridgePollSleep(done, 0s));
  EXPECT_TRUE(defaultBridgePollSleep(done, -1s));
  Status s = defaultBridgePollSleep(done, 1h);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(context::Canceled));
  EXPECT_TRUE(defaultBridgePollSleep(Context::Background(), 1ms));
}

// Three equal answers come first, so an entry that survived would hold the following poll for 2 s.
// The last expectation therefore shows that the count starts again from nothing.
TEST(BridgePollThrottler, AnswersThatEndTheWaitRemoveTheEntry) {
  const std::string_view answers[] = {
      R"({"status":"running","poll_after_seconds":5,"approval":{"id":"a"}})",
      R"({"status":"running","poll_after_seconds":5,"pending_actions":["approve"]})",
      R"({"status":"running","poll_after_seconds":0})",
      R"({"status":"succeeded"})",
  };
  for (std::string_view answer : answers) {
    PollClock clock;
    bridgePollThrottler t(clock.Settings());
    for (int i = 0; i < 3; ++i) Poll(t, clock, kTask, kTaskArgs, kRunning5);
    Poll(t, clock, kTask, kTaskArgs, answer);
    EXPECT_FALSE(t.entry("task:t1")) << answer;
    EXPECT_EQ(Poll(t, clock, kTask, kTaskArgs, kRunning5), BridgePollDuration::zero()) << answer;
  }
}

// Each answer differs from the first in just one of the four status words, so the test fails if
// one of them is left out of the fingerprint. The entry stays, but with a count of 1, and the next
// poll is free.
TEST(BridgePollThrottler, AChangedStatusRestartsTheCount) {
  const std::string_view changed[] = {
      R"({"status":"succeeding","poll_after_seconds":5})",
      R"({"status":"running","execution_status":"x","poll_after_seconds":5})",
      R"({"status":"running","delivery_status":"x","poll_after_seconds":5})",
      R"({"status":"running","canvas_status":"x","poll_after_seconds":5})",
  };
  for (std::string_view answer : changed) {
    PollClock clock;
    bridgePollThrottler t(clock.Settings());
    for (int i = 0; i < 3; ++i) Poll(t, clock, kTask, kTaskArgs, kRunning5);
    ASSERT_EQ(t.entry("task:t1")->unchanged, 3);
    Poll(t, clock, kTask, kTaskArgs, answer);
    EXPECT_EQ(t.entry("task:t1")->unchanged, 1) << answer;
    EXPECT_EQ(Poll(t, clock, kTask, kTaskArgs, answer), BridgePollDuration::zero()) << answer;
  }
}

// The clock moves on by 1 s first, so an entry written again with the same words would differ in
// lastAt. Equality before and after then shows that an error result, a null result and a plain
// text change neither the count nor the time.
TEST(BridgePollThrottler, ErrorsAndUnreadableAnswersLeaveTheEntry) {
  PollClock clock;
  bridgePollThrottler t(clock.Settings());
  for (int i = 0; i < 3; ++i) Poll(t, clock, kTask, kTaskArgs, kRunning5);
  bridgePollEntry before = *t.entry("task:t1");
  clock.now += 1s;

  mcp::CallToolResult error = Answer(R"({"status":"succeeded"})");
  error.is_error = true;
  t.recordResult(kTask, kTaskArgs, &error);
  t.recordResult(kTask, kTaskArgs, nullptr);
  mcp::CallToolResult unreadable;
  unreadable.content.push_back(mcp::TextContent("done"));
  t.recordResult(kTask, kTaskArgs, &unreadable);
  EXPECT_EQ(t.entry("task:t1"), before);
}

// The missing wait proves little, because 15 minutes would have used up the 3 s hold anyway. The
// count of 1 in the entry is what shows that the old one was dropped instead of raised to 5.
TEST(BridgePollThrottler, StaleEntriesCauseNoWaitAndStartAfresh) {
  PollClock clock;
  bridgePollThrottler t(clock.Settings());
  for (int i = 0; i < 4; ++i) Poll(t, clock, kTask, kTaskArgs, kRunning5);
  clock.now += kBridgePollStaleAfter + 1ms;
  EXPECT_EQ(Poll(t, clock, kTask, kTaskArgs, kRunning5), BridgePollDuration::zero());
  EXPECT_EQ(
      t.entry("task:t1"),
      (bridgePollEntry{
          .fingerprint = "running|||", .unchanged = 1, .pollAfter = 5s, .lastAt = clock.now}));
}

TEST(BridgePollThrottler, UnkeyedCallsAreNeverHeld) {
  PollClock clock;
  bridgePollThrottler t(clock.Settings());
  const std::string_view calls[][2] = {
      {"zelnor_canvas_read", R"({"project_id":"p"})"},
      {kTask, R"({"task_id":42})"},
      {"zelnor_projects_list", "{}"},
  };
  for (const auto& call : calls) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Poll(t, clock, call[0], call[1], kRunning5), BridgePollDuration::zero());
    }
  }
  EXPECT_EQ(t.size(), 0u);
}

std::string TaskArgs(int i) { return R"({"task_id":"t)" + std::to_string(i) + R"("})"; }

// First-time polls are not held, so the clock stands still within each loop. The first 200 entries
// age by 15 min 1 s and go stale, 56 live ones fill the table to 256, and the next new target
// drops all 200: 56 + 1 = 57.
TEST(BridgePollThrottler, AFullTableDropsStaleEntriesFirst) {
  PollClock clock;
  bridgePollThrottler t(clock.Settings());
  for (int i = 0; i < 200; ++i) Poll(t, clock, kTask, TaskArgs(i), kRunning5);
  clock.now += kBridgePollStaleAfter + 1s;
  for (int i = 200; i < 256; ++i) Poll(t, clock, kTask, TaskArgs(i), kRunning5);
  ASSERT_EQ(t.size(), 256u);

  Poll(t, clock, kTask, TaskArgs(256), kRunning5);
  EXPECT_EQ(t.size(), 57u);
  for (int i = 200; i <= 256; ++i) {
    EXPECT_TRUE(t.entry("task:t" + std::to_string(i))) << i;
  }
}

TEST(BridgePollThrottler, AFullTableOfLiveEntriesGivesUpOne) {
  PollClock clock;
  bridgePollThrottler t(clock.Settings());
  for (int i = 0; i < 256; ++i) Poll(t, clock, kTask, TaskArgs(i), kRunning5);

  Poll(t, clock, kTask, TaskArgs(256), kRunning5);
  EXPECT_EQ(t.size(), 256u);
  EXPECT_TRUE(t.entry("task:t256"));

  // An answer for a target already in the table keeps its count.
  for (int i = 0; i <= 256; ++i) {
    // One of the 257 targets is gone, so the loop looks for the first that is still there. Polling
    // a missing one would insert it with a count of 1 and push out another.
    if (!t.entry("task:t" + std::to_string(i))) continue;
    Poll(t, clock, kTask, TaskArgs(i), kRunning5);
    EXPECT_EQ(t.size(), 256u);
    EXPECT_EQ(t.entry("task:t" + std::to_string(i))->unchanged, 2) << i;
    break;
  }
}

// Sixteen callers on one throttler with the real clock and sleeper (a 100 us step): shared and
// separate targets, answers in and out of flight, more targets than the table holds. Every wait
// ends, the table never holds more than 256 entries, and a caller cancelled in a long hold gets
// its cancellation.
TEST(BridgePollThrottler, ConcurrentCallers) {
  bridgePollSettings settings = internal::defaultBridgePollSettings();
  // With the default step of 1 s the shared targets would hold the callers for seconds per poll.
  // At 100 us even 400 equal answers in a row give 399 steps, about 40 ms.
  settings.bridgePollStepHold = std::chrono::microseconds(100);
  bridgePollThrottler t(settings);
  std::atomic<size_t> largest{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 16; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < 400; ++i) {
        // Even callers share eight targets; odd ones walk through many more than 256.
        const std::string args = c % 2 == 0 ? TaskArgs(i % 8) : TaskArgs(1000 + c * 400 + i);
        if (!t.waitBeforeCall(Context::Background(), kTask, args)) failures.fetch_add(1);
        mcp::CallToolResult r = Answer(i % 50 == 49 ? R"({"status":"succeeded"})" : kRunning5);
        t.recordResult(kTask, args, &r);
        size_t n = t.size();
        size_t seen = largest.load();
        // Keeps the maximum across threads: a failed exchange loads the current value into seen,
        // so the loop ends once the stored size is at least n.
        while (n > seen && !largest.compare_exchange_weak(seen, n)) {
        }
      }
    });
  }
  for (std::thread& th : callers) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(largest.load(), kBridgePollMaxEntries);

  // A long hold ended from another thread.
  settings.bridgePollStepHold = std::chrono::hours(1);
  bridgePollThrottler slow(settings);
  // Two answers recorded directly, without waiting, give one step of 1 h, which the 10 s limit
  // cuts. A cancellation without effect would therefore end in Ok after 10 s and fail the
  // assertion below, not hang the test.
  for (int i = 0; i < 2; ++i) {
    mcp::CallToolResult r = Answer(R"({"status":"running","poll_after_seconds":3600})");
    slow.recordResult(kTask, kTaskArgs, &r);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  Status s = slow.waitBeforeCall(ctx, kTask, kTaskArgs);
  // Joined before the assertions, because ASSERT_FALSE can leave the test early and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(context::Canceled));
}

}  // namespace
}  // namespace zelnor::capabilitycli
