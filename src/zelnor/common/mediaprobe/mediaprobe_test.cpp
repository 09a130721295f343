/*
 * Exercises the probe runner with real child processes: small shell scripts written to a temporary
 * directory for each test. The first tests call runCommand directly and cover arguments, output
 * limits, failures, cancellation and leftover grandchildren; the last goes through Prober for
 * slots and time-outs. Tests that cancel a running child first wait for a marker file, so that the
 * cancellation hits a process that has really started.
 */
#include "zelnor/common/mediaprobe/mediaprobe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zelnor/common/mediaprobe/mediaprobe_internal.h"

namespace zelnor::common::mediaprobe {
namespace {

using namespace std::chrono_literals;

class MediaProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelnor-mediaprobe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // A shell script child; returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Waits until the child has created `marker` (it is running), or the test's own limit passes.
  bool WaitForFile(const std::string& marker) {
    // 3000 rounds of 10 ms give the child at least 30 seconds to start on a slow machine.
    for (int i = 0; i < 3000; ++i) {
      if (::access(marker.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_;
};

TEST_F(MediaProbeTest, ReturnsStandardOutput) {
  // The script prints a bar after each argument, so the empty last argument shows up as the second
  // of the two closing bars.
  std::string probe = Script("probe", R"(printf '%s|' "$@"; echo "ignored" >&2)");
  std::vector<std::string> args = {"-v", "two words", "$HOME", "'quoted'", ""};
  auto out = runCommand(Context(), probe, args);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "-v|two words|$HOME|'quoted'||");  // no shell between us and the child
}

TEST_F(MediaProbeTest, StandardInputIsEmpty) {
  // cat copies its input until end of file, so it finishes at once with no output when standard
  // input is the null device.
  auto out = runCommand(Context(), Script("cat", "exec cat"), {});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "");
}

TEST_F(MediaProbeTest, OutputLimits) {
  struct Case {
    std::string body;
    bool ok;
    size_t size;
  };
  // Each limit is tried at its exact size and one byte above: 4 * 1024 * 1024 = 4194304 for
  // standard output and 64 * 1024 = 65536 for standard error. The size 5 is "done" plus its
  // newline, since standard error is not returned.
  const std::vector<Case> cases = {
      {"head -c 4194304 /dev/zero", true, 4194304},
      {"head -c 4194305 /dev/zero", false, 0},
      {"head -c 65536 /dev/zero >&2; echo done", true, 5},
      {"head -c 65537 /dev/zero >&2; echo done", false, 0},
      // Over the limit and then failing: the limit is what is reported.
      {"head -c 5000000 /dev/zero; exit 3", false, 0},
  };
  for (const Case& c : cases) {
    auto out = runCommand(Context(), Script("big", c.body), {});
    if (c.ok) {
      ASSERT_TRUE(out) << c.body << ": " << out.error().Text();
      EXPECT_EQ(out->size(), c.size) << c.body;
    } else {
      ASSERT_FALSE(out) << c.body;
      EXPECT_EQ(out.error(), ErrOutputLimit) << c.body;
    }
  }
}

TEST_F(MediaProbeTest, OutputOverTheLimitStopsAChildThatKeepsWriting) {
  // This child never ends by itself, so the call can return only because the overflow stops it.
  auto out = runCommand(Context(), Script("flood", "exec cat /dev/zero"), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ErrOutputLimit);
}

TEST_F(MediaProbeTest, MissingExecutable) {
  // The bare name fails in the PATH lookup, while the path below is passed on and fails at the
  // spawn; both must give the same error.
  auto by_name = runCommand(Context(), "zelnor-no-such-probe-executable", {});
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), ErrExecutableUnavailable);
  EXPECT_EQ(by_name.error().Text(), "mediaprobe: media executable unavailable");

  auto by_path = runCommand(Context(), dir_ + "/missing", {});
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error(), ErrExecutableUnavailable);
}

TEST_F(MediaProbeTest, FailuresCarryNoDetail) {
  const std::vector<std::string> bodies = {
      "echo 'secret detail' >&2; exit 1",
      "kill -TERM $$",
  };
  for (const std::string& body : bodies) {
    auto out = runCommand(Context(), Script("fail", body), {});
    ASSERT_FALSE(out) << body;
    EXPECT_EQ(out.error(), ErrSubprocessFailed) << body;
    EXPECT_EQ(out.error().Text(), "mediaprobe: media subprocess failed");
  }
  // A file that cannot be executed.
  std::string plain = dir_ + "/plain";
  // The file is created without execute permission, so the spawn fails with something other than
  // "not found" and counts as a general failure.
  std::ofstream(plain) << "data";
  auto out = runCommand(Context(), plain, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ErrSubprocessFailed);
}

TEST_F(MediaProbeTest, CancelledContext) {
  auto [done, cancel_now] = WithCancel(Context());
  cancel_now();
  // The executable does not exist either, so getting the cancellation error shows that the context
  // is checked before the lookup.
  auto before = runCommand(done, "zelnor-no-such-probe-executable", {});
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(context::Canceled));

  const std::string marker = dir_ + "/started";
  std::string probe = Script("slow", "echo partial; : > " + marker + "; exec sleep 60");
  auto [ctx, cancel] = WithCancel(Context());
  // If the marker never appears, nothing is cancelled, the child's sleep ends after 60 seconds and
  // the test fails rather than hangs.
  std::thread canceller([&, cancel = cancel] {
    if (WaitForFile(marker)) cancel();
  });
  auto out = runCommand(ctx, probe, {});
  // The join must come before the assertions: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(context::Canceled)) << out.error().Text();
}

TEST_F(MediaProbeTest, CancelledContextKillsGrandchildrenToo) {
  const std::string marker = dir_ + "/started";
  // The grandchild keeps the output pipe open; cancelling must not wait for it to finish.
  std::string probe = Script("tree", "sleep 60 & : > " + marker + "; wait");
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    if (WaitForFile(marker)) cancel();
  });
  auto out = runCommand(ctx, probe, {});
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(context::Canceled));
}

TEST_F(MediaProbeTest, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  auto out = runCommand(ctx, Script("sleepy", "exec sleep 60"), {});
  ASSERT_FALSE(out);
  // The killed child is also a failed run, but the context is consulted first, so the deadline is
  // what gets reported.
  EXPECT_TRUE(out.error().Is(context::DeadlineExceeded));
}

TEST_F(MediaProbeTest, GrandchildHoldingThePipes) {
  // The child exits at once, but a background grandchild still holds standard output: the pipes are
  // given up after the wait delay and the run counts as failed.
  auto held = runCommand(Context(), Script("daemon", "sleep 60 & echo ok"), {});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), ErrSubprocessFailed);

  // A grandchild that lets go of the pipes does not matter.
  auto released = runCommand(Context(), Script("polite", "sleep 2 >/dev/null 2>&1 & echo ok"), {});
  // The two-second sleep also outlives the wait delay, so success here depends on the grandchild
  // having redirected its output and not on it having ended.
  ASSERT_TRUE(released) << released.error().Text();
  EXPECT_EQ(*released, "ok\n");
}

TEST_F(MediaProbeTest, ProberSlotsAndTimeout) {
  Prober short_lived(1, 100ms);
  auto timed_out = short_lived.Run(Context(), Script("sleepy", "exec sleep 60"), {});
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(context::DeadlineExceeded));
  // The slot must come back after a time-out too, or a prober with one slot would be blocked for
  // good.
  EXPECT_EQ(short_lived.Slots().InUse(), 0u);

  // A run that must succeed gets a time-out a loaded machine cannot reach.
  Prober prober(1, 30s);
  ASSERT_TRUE(prober.Slots().TryAcquire());  // every slot taken
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  // The wait for a slot is bound by the caller's 50 ms and not by the prober's 30 seconds, and the
  // script is never started.
  auto waited = prober.Run(ctx, Script("quick", "echo hi"), {});
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(context::DeadlineExceeded));
  // Gives back the slot taken by hand above; without this the next run, whose context has no
  // deadline, would wait forever.
  prober.Slots().Release();

  auto ok = prober.Run(Context(), Script("quick2", "echo hi"), {});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "hi\n");

  Init();
  EXPECT_EQ(SharedProber().Slots().Capacity(), 4u);
  EXPECT_EQ(SharedProber().Timeout(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace zelnor::common::mediaprobe
