/*
 * Drives pollStateTracker through repeated reads of generations and tasks and checks the delay,
 * the fields returned and the number of entries held. The helpers build a fixed running view or
 * task, so that a test can change one field and see whether the count goes on or starts again.
 * Time is a FakeClock reading passed in with the read, and trackers are made inside the tests,
 * because a count left by an earlier read would alter the next delay. Two tests near the end fill
 * the table to kPollTrackerCapacity and watch what is evicted.
 */
#include "zelnor/capabilitymcp/polltracker/polltracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "zelnor/capability/capabilityauth/auth_testing.h"
#include "zelnor/capabilitymcp/polltracker/polltracker_internal.h"

namespace zelnor::capabilitymcp {
namespace {

using capabilitygeneration::View;
using capabilitytasks::Task;
using std::chrono::minutes;
using std::chrono::seconds;

// The three arguments are the parts of the caller that pollTrackerKey puts in a key, so equal
// arguments share a count and a change in one of them gives a count of its own.
capabilityauth::Principal Caller(int64_t user_id, std::string workspace, std::string application) {
  capabilityauth::Principal p;
  capabilityauth::Identity& identity = capabilityauth::testsupport::PrincipalTestPeer::identity(p);
  identity.UserID = user_id;
  identity.WorkspaceID = std::move(workspace);
  identity.ApplicationID = std::move(application);
  return p;
}

// Fills Prompt, OutputName and Resolved because a repeated read is expected to lose them; left
// empty, Stripped would hold even for a whole view. Equal arguments give equal views, which lets a
// test compare a result with a fresh call.
View RunningView(int64_t poll_after) {
  View v;
  v.GenerationID = "gen-1";
  v.ProjectID = "proj-1";
  v.Prompt = "a red fox";
  v.OutputName = "fox";
  v.Status = "running";
  v.ExecutionStatus = "running";
  v.DeliveryStatus = "pending";
  v.CanvasStatus = "synced";
  v.WorkflowRunID = "run-1";
  v.Resolved.bytes = R"({"model":"m1"})";
  v.PollAfterSeconds = poll_after;
  return v;
}

Task RunningTask(int64_t poll_after) {
  Task t;
  t.TaskID = "task-1";
  t.Status = "running";
  t.ActionURL = "https://example.test/a";
  t.PollAfterSeconds = poll_after;
  return t;
}

bool Stripped(const View& v) {
  return v.Prompt.empty() && v.OutputName.empty() && v.Resolved.empty();
}

TEST(PollTrackerTest, PollTrackerKeyNamesKindCallerAndTarget) {
  EXPECT_EQ(pollTrackerKey(Caller(42, "ws-9", "zelnor-plom"), kPollKindTask, "task-7"),
            "task:42:ws-9:zelnor-plom:task-7");
  // A default principal gives user 0 and empty workspace and application ids; the empty parts keep
  // their separators, hence the three colons in a row.
  EXPECT_EQ(pollTrackerKey(capabilityauth::Principal(), kPollKindGeneration, "g"),
            "generation:0:::g");
}

TEST(PollTrackerTest, ProgressivePollAfter) {
  struct Case {
    int64_t base, count, ceiling, want;
  };
  // Doubling happens count - 1 times: base 1 at count 3 gives 1, 2, 4, and base 2 at count 5
  // reaches 32 and is cut to 30. Count 0 is treated as the first read, and 45 stays 45 although
  // the ceiling is 30.
  for (const Case& c : std::vector<Case>{{0, 3, 6, 0},
                                         {-4, 3, 6, 0},
                                         {3, 0, 6, 3},
                                         {3, 1, 6, 3},
                                         {3, 2, 6, 6},
                                         {1, 3, 6, 4},
                                         {4, 2, 6, 6},
                                         {6, 5, 6, 6},
                                         {45, 9, 30, 45},
                                         {2, 5, 30, 30}}) {
    EXPECT_EQ(progressivePollAfter(c.base, c.count, c.ceiling), c.want)
        << c.base << " " << c.count << " " << c.ceiling;
  }
}

// Five reads of an unchanged state, a second apart.
TEST(PollTrackerTest, DelaysOfUnchangedReads) {
  struct Case {
    std::string_view kind;
    int64_t base;
    std::vector<int64_t> want;
  };
  // The rows show a ceiling of 6 for generations and 30 for tasks: a task of base 5 runs 5, 10, 20
  // and then 30 in place of 40. A base above its ceiling is left as it is.
  const std::vector<Case> cases = {
      {kPollKindGeneration, 1, {1, 2, 4, 6, 6}}, {kPollKindGeneration, 2, {2, 4, 6, 6, 6}},
      {kPollKindGeneration, 5, {5, 6, 6, 6, 6}}, {kPollKindGeneration, 10, {10, 10, 10, 10, 10}},
      {kPollKindTask, 2, {2, 4, 8, 16, 30}},     {kPollKindTask, 5, {5, 10, 20, 30, 30}},
      {kPollKindTask, 45, {45, 45, 45, 45, 45}},
  };
  const capabilityauth::Principal caller = Caller(7, "ws", "app");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " base " + std::to_string(c.base));
    // The rows reuse one caller and one target per kind, so a tracker kept across rows could mix
    // their counts.
    pollStateTracker tracker;
    testsupport::FakeClock clock;
    std::vector<int64_t> got;
    for (int read = 1; read <= 5; ++read) {
      if (c.kind == kPollKindGeneration) {
        View v = tracker.applyGenerationPollThrottling(caller, RunningView(c.base), clock.Now());
        got.push_back(v.PollAfterSeconds);
        // The first read is returned whole; every later one loses what the caller already has,
        // even when its delay is not raised.
        if (read == 1) {
          EXPECT_EQ(v, RunningView(c.base));
        } else {
          EXPECT_TRUE(Stripped(v)) << "read " << read;
        }
      } else {
        Task t = tracker.applyTaskPollThrottling(caller, RunningTask(c.base), clock.Now());
        got.push_back(t.PollAfterSeconds);
        // Takes over the returned delay, so this comparison covers the other fields; the delay
        // itself is checked against c.want after the loop.
        Task want = RunningTask(c.base);
        want.PollAfterSeconds = t.PollAfterSeconds;
        EXPECT_EQ(t, want) << "only the delay changes";
      }
      clock.Advance(seconds(1));
    }
    EXPECT_EQ(got, c.want);
  }
}

// The clock moves on by the delay just returned, 3 and then 6 seconds, as for a caller that waits
// as told. The third read would double to 12 and is capped at 6, so the second and third reads
// must equal the same view.
TEST(PollTrackerTest, GenerationReadsOfThreeSeconds) {
  pollStateTracker tracker;
  testsupport::FakeClock clock;
  const auto caller = Caller(1, "ws", "app");
  EXPECT_EQ(tracker.applyGenerationPollThrottling(caller, RunningView(3), clock.Now()),
            RunningView(3));
  clock.Advance(seconds(3));
  View second = tracker.applyGenerationPollThrottling(caller, RunningView(3), clock.Now());
  View want = RunningView(3);
  want.Prompt.clear();
  want.OutputName.clear();
  want.Resolved = {};
  want.PollAfterSeconds = 6;
  EXPECT_EQ(second, want);
  clock.Advance(seconds(6));
  EXPECT_EQ(tracker.applyGenerationPollThrottling(caller, RunningView(3), clock.Now()), want);
}

// After two unchanged reads, a third read with one field changed: a fingerprint field restarts the
// count (the read comes back whole), anything else is paced as before.
TEST(PollTrackerTest, WhichGenerationChangesRestartTheCount) {
  struct Case {
    std::string name;
    std::function<void(View&)> change;
    bool restarts;
  };
  capabilitygeneration::Output output;
  output.Name = "first";
  const std::vector<Case> cases = {
      {"status", [](View& v) { v.Status = "finalizing"; }, true},
      {"execution_status", [](View& v) { v.ExecutionStatus = "succeeded"; }, true},
      {"delivery_status", [](View& v) { v.DeliveryStatus = "delivered"; }, true},
      {"canvas_status", [](View& v) { v.CanvasStatus = "stale"; }, true},
      {"workflow_run_id", [](View& v) { v.WorkflowRunID = "run-2"; }, true},
      {"reason", [](View& v) { v.Reason = "provider_slow"; }, true},
      {"new output", [&](View& v) { v.Outputs.push_back(output); }, true},
      {"prompt", [](View& v) { v.Prompt = "a blue fox"; }, false},
      {"resolved", [](View& v) { v.Resolved.bytes = R"({"model":"m2"})"; }, false},
      {"download_status", [](View& v) { v.DownloadStatus = "ready"; }, false},
      {"canvas_url", [](View& v) { v.CanvasURL = "https://example.test/c"; }, false},
  };
  const auto caller = Caller(1, "ws", "app");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pollStateTracker tracker;
    testsupport::FakeClock clock;
    tracker.applyGenerationPollThrottling(caller, RunningView(2), clock.Now());
    clock.Advance(seconds(2));
    tracker.applyGenerationPollThrottling(caller, RunningView(2), clock.Now());
    clock.Advance(seconds(4));
    View changed = RunningView(2);
    c.change(changed);
    // With base 2 the third read of one count gives 8, capped at 6, while a restarted count gives
    // 2 again, so the two outcomes cannot be confused.
    View got = tracker.applyGenerationPollThrottling(caller, changed, clock.Now());
    if (c.restarts) {
      EXPECT_EQ(got, changed);
    } else {
      EXPECT_EQ(got.PollAfterSeconds, 6);
      EXPECT_TRUE(Stripped(got));
    }
  }
}

TEST(PollTrackerTest, ApprovalOrNoDelayForgetsTheGeneration) {
  const auto caller = Caller(1, "ws", "app");
  struct Case {
    std::string name;
    std::function<void(View&)> change;
  };
  const std::vector<Case> cases = {
      {"approval",
       [](View& v) { v.Approval = capabilitygeneration::Approval{.ApprovalRequestID = "ar"}; }},
      {"no delay", [](View& v) { v.PollAfterSeconds = 0; }},
      {"negative delay", [](View& v) { v.PollAfterSeconds = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pollStateTracker tracker;
    testsupport::FakeClock clock;
    tracker.applyGenerationPollThrottling(caller, RunningView(2), clock.Now());
    tracker.applyGenerationPollThrottling(caller, RunningView(2), clock.Now());
    ASSERT_EQ(tracker.size(), 1u);
    View special = RunningView(2);
    c.change(special);
    EXPECT_EQ(tracker.applyGenerationPollThrottling(caller, special, clock.Now()), special);
    EXPECT_EQ(tracker.size(), 0u);
    // The next ordinary read counts as a first read.
    EXPECT_EQ(tracker.applyGenerationPollThrottling(caller, RunningView(2), clock.Now()),
              RunningView(2));
  }
}

TEST(PollTrackerTest, PauseLongerThanFifteenMinutesStartsAgain) {
  const auto caller = Caller(1, "ws", "app");
  struct Case {
    Duration gap;
    int64_t want;  // the second read's delay
  };
  // The limit is inclusive: a gap of exactly 15 minutes still counts as the second read and
  // doubles 2 to 4, and one nanosecond more starts again at 2.
  for (const Case& c : std::vector<Case>{{minutes(16), 2},
                                         {minutes(15) + std::chrono::nanoseconds(1), 2},
                                         {minutes(15), 4},
                                         {seconds(1), 4}}) {
    // The trace is cut to whole seconds, so the rows of 15 minutes with and without the nanosecond
    // both show 900.
    SCOPED_TRACE(std::chrono::duration_cast<seconds>(c.gap).count());
    pollStateTracker tracker;
    testsupport::FakeClock clock;
    tracker.applyGenerationPollThrottling(caller, RunningView(2), clock.Now());
    clock.Advance(c.gap);
    View second = tracker.applyGenerationPollThrottling(caller, RunningView(2), clock.Now());
    EXPECT_EQ(second.PollAfterSeconds, c.want);
    EXPECT_EQ(second == RunningView(2), c.want == 2);
  }
}

TEST(PollTrackerTest, CallersAreCountedApart) {
  pollStateTracker tracker;
  testsupport::FakeClock clock;
  // Each later caller differs from the first in one field: application, user, then workspace.
  const std::vector<capabilityauth::Principal> callers = {
      Caller(1, "ws", "zelnor-cli"), Caller(1, "ws", "zelnor-plom"), Caller(2, "ws", "zelnor-cli"),
      Caller(1, "ws-2", "zelnor-cli")};
  // Every caller reads once before any reads twice; two callers on one count would show as a 10 in
  // this round.
  for (const auto& caller : callers) {
    EXPECT_EQ(tracker.applyTaskPollThrottling(caller, RunningTask(5), clock.Now()).PollAfterSeconds,
              5);
  }
  for (const auto& caller : callers) {
    EXPECT_EQ(tracker.applyTaskPollThrottling(caller, RunningTask(5), clock.Now()).PollAfterSeconds,
              10);
  }
  // One target of each kind keeps its own count too.
  View view = RunningView(5);
  // Same caller and same target id as a task already read twice, so only the kind in the key keeps
  // this a first read.
  view.GenerationID = RunningTask(5).TaskID;
  EXPECT_EQ(tracker.applyGenerationPollThrottling(callers[0], view, clock.Now()), view);
}

TEST(PollTrackerTest, TaskRetryFlipRestartsAndPendingActionsAreNeverPaced) {
  const auto caller = Caller(1, "ws", "app");
  pollStateTracker tracker;
  testsupport::FakeClock clock;
  tracker.applyTaskPollThrottling(caller, RunningTask(2), clock.Now());
  EXPECT_EQ(tracker.applyTaskPollThrottling(caller, RunningTask(2), clock.Now()).PollAfterSeconds,
            4);
  Task retry = RunningTask(2);
  retry.RetryStart = true;
  EXPECT_EQ(tracker.applyTaskPollThrottling(caller, retry, clock.Now()), retry);
  EXPECT_EQ(tracker.applyTaskPollThrottling(caller, retry, clock.Now()).PollAfterSeconds, 4);

  Task waiting = RunningTask(2);
  waiting.Status = "waiting_user";
  waiting.PendingActions.push_back({.Kind = "question", .ActionID = "act-1"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tracker.applyTaskPollThrottling(caller, waiting, clock.Now()), waiting);
  }
  // The waiting reads also removed the entry left by the retry reads of the same task.
  EXPECT_EQ(tracker.size(), 0u);

  Task action_url = RunningTask(2);
  tracker.applyTaskPollThrottling(caller, action_url, clock.Now());
  action_url.ActionURL = "https://example.test/b";
  // An unchanged second read would give a delay of 4, so equality shows that a new ActionURL
  // starts the count again.
  EXPECT_EQ(tracker.applyTaskPollThrottling(caller, action_url, clock.Now()), action_url);
}

std::string FillKey(int i) { return "task:0:ws:app:t" + std::to_string(i); }

TEST(PollTrackerTest, FullTableOfFreshEntriesEvictsExactlyOne) {
  pollStateTracker tracker;
  testsupport::FakeClock clock;
  for (size_t i = 0; i < kPollTrackerCapacity; ++i) tracker.observe(FillKey(i), "f", clock.Now());
  ASSERT_EQ(tracker.size(), kPollTrackerCapacity);
  clock.Advance(seconds(1));
  // The older entries are one second old, none of them stale, so room has to be made by evicting
  // one of them; which one is left open here.
  EXPECT_EQ(tracker.observe("task:0:ws:app:new", "f", clock.Now()), 1);
  EXPECT_EQ(tracker.size(), kPollTrackerCapacity);
  // Exactly one of the earlier keys went, and the new key is held.
  size_t survivors = 0;
  for (size_t i = 0; i < kPollTrackerCapacity; ++i) {
    // Forgetting a key shrinks the table by 1 when it was held and by 0 when it had been evicted,
    // so the differences add up to the number of survivors.
    size_t before = tracker.size();
    tracker.forget(FillKey(i));
    survivors += before - tracker.size();
  }
  EXPECT_EQ(survivors, kPollTrackerCapacity - 1);
  EXPECT_EQ(tracker.size(), 1u);
}

TEST(PollTrackerTest, FullTableDropsEveryStaleEntryAtOnce) {
  pollStateTracker tracker;
  testsupport::FakeClock clock;
  const size_t fresh = 24;
  for (size_t i = 0; i < kPollTrackerCapacity - fresh; ++i) {
    tracker.observe(FillKey(i), "f", clock.Now());
  }
  clock.Advance(minutes(10));
  for (size_t i = kPollTrackerCapacity - fresh; i < kPollTrackerCapacity; ++i) {
    tracker.observe(FillKey(i), "f", clock.Now());
  }
  // Now the first batch is 16 minutes old and the last 24 entries 6 minutes, on either side of the
  // 15 minute limit.
  clock.Advance(minutes(6));
  EXPECT_EQ(tracker.observe("task:0:ws:app:new", "f", clock.Now()), 1);
  EXPECT_EQ(tracker.size(), fresh + 1);
  // A count of 2 shows that a fresh entry kept its count through the clean-up.
  EXPECT_EQ(tracker.observe(FillKey(kPollTrackerCapacity - 1), "f", clock.Now()), 2);
}

TEST(PollTrackerTest, DefaultTrackerIsOnePerProcess) {
  EXPECT_EQ(&DefaultPollTracker(), &DefaultPollTracker());
}

}  // namespace
}  // namespace zelnor::capabilitymcp
