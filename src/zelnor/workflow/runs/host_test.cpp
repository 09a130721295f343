// End to end through the host stand-ins: a canvas run driven as the host drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "tests/support/workflowhost/workflow_host.h"
#include "zelnor/workflow/engine/engine.h"
#include "zelnor/workflow/runs/runs_testing.h"

namespace zelnor::workflow {
namespace {

namespace host = ::zelnor::testsupport::workflowhost;

// Fixture for driving a canvas run through a HostDriver with a scripted provider and a fake
// engine. A test scripts the provider's answers by node, then compares the returned outcome with
// the stored rows and the reported samples.
class HostRunTest : public testsupport::RunsTest {
 protected:
  // The three nodes have different media interfaces and different models, so a reported sample can
  // be traced to its node by the model.
  host::DriveSpec Spec(const std::string& id) {
    host::DriveSpec spec;
    spec.workflow_run_id = id;
    spec.project_id = "proj";
    spec.canvas_id = "canvas-1";
    spec.user_id = 7;
    spec.nodes = {{"text-1", "media.generate.text", R"({"model":"txt-1"})"},
                  {"image-1", "media.generate.image", R"({"model":"img-1"})"},
                  {"edit-1", "workflow.video_editor", R"({"model":"cut-1"})"}};
    return spec;
  }
  host::ScriptedProvider provider_;
  host::FakeEngine engine_;
};

// Starting a workflow id again returns the first run and is not counted, so three calls to Start
// make two starts. Canceling wf-1 must leave the heartbeat of wf-2 unaffected.
TEST(FakeEngine, RepeatedStartAnswersTheFirstRun) {
  host::FakeEngine engine;
  const std::string first = engine.Start("wf-1");
  EXPECT_EQ(engine.Start("wf-1"), first);
  EXPECT_NE(engine.Start("wf-2"), first);
  EXPECT_EQ(engine.Starts(), 2);
  EXPECT_TRUE(engine.Heartbeat("wf-1").IsNil());
  engine.Cancel("wf-1");
  EXPECT_TRUE(engine::IsEngineCanceled(engine.Heartbeat("wf-1")));
  EXPECT_TRUE(engine.Heartbeat("wf-2").IsNil());
}

// The scripts take 2, 1 and 3 polls, and each poll moves the clock by 2 seconds. The nodes
// therefore last exactly 4, 2 and 6 seconds, and the run lasts 12.
TEST_F(HostRunTest, ThreeNodeCanvasRunCompletes) {
  provider_.Script("text-1",
                   {host::Polled::Running(), host::Polled::Succeeded(R"({"text":"hi"})")});
  provider_.Script("image-1", {host::Polled::Succeeded(R"({"url":"img"})")});
  provider_.Script("edit-1", {host::Polled::Running(), host::Polled::Running(),
                              host::Polled::Succeeded(R"({"url":"video"})")});
  host::HostDriver driver(*store_, &provider_, &engine_);
  driver.OnPoll([&](const std::string&, int) { clock_.Advance(std::chrono::seconds(2)); });
  // Taken before the drive; the clock is moved by the poll callback, so the run must start at
  // exactly this time.
  const Time start = clock_.StoredNow();
  Result<host::DriveOutcome> out = driver.RunCanvas(ctx_, Spec("run-1"));
  ZELNOR_ASSERT_OK(out);
  EXPECT_EQ(out->run_status, "completed");

  WorkflowRunPO run = ReadRun("run-1");
  EXPECT_EQ(run.Status, "completed");
  EXPECT_EQ(run.TemporalWorkflowID, "canvas-run:run-1");
  EXPECT_EQ(run.TemporalRunID, std::optional<std::string>("engine-run-1"));
  ASSERT_TRUE(run.StartedAt.has_value() && run.CompletedAt.has_value());
  EXPECT_EQ(*run.StartedAt, start);
  EXPECT_EQ(run.CompletedAt->Sub(*run.StartedAt), std::chrono::seconds(12));  // six polls
  EXPECT_TRUE(run.Error.empty());
  const struct {
    const char* node;
    int polls;
    const char* output;
  } want[] = {{"text-1", 2, R"({"text": "hi"})"},
              {"image-1", 1, R"({"url": "img"})"},
              {"edit-1", 3, R"({"url": "video"})"}};
  for (const auto& w : want) {
    WorkflowNodeRunPO node = ReadNodeRun(std::string("run-1:") + w.node);
    EXPECT_EQ(node.Status, "completed") << w.node;
    // The expected output has a space after the colon that the scripted answer lacks, because the
    // comparison is with the JSON text as the store gives it back.
    EXPECT_EQ(node.OutputRefs.text, w.output) << w.node;
    ASSERT_TRUE(node.StartedAt.has_value() && node.CompletedAt.has_value()) << w.node;
    EXPECT_EQ(node.CompletedAt->Sub(*node.StartedAt), std::chrono::seconds(2 * w.polls)) << w.node;
    std::optional<testsupport::NodeExecutionJobPO> job = ReadJob(std::string("run-1:") + w.node);
    ASSERT_TRUE(job.has_value()) << w.node;
    EXPECT_EQ(job->Status, "completed") << w.node;
    EXPECT_EQ(job->PollCount, w.polls) << w.node;
    EXPECT_TRUE(job->ProviderTaskID.starts_with("task-")) << w.node;
  }
  std::vector<testsupport::RecordedSample> samples = reporter_->Samples();
  // Each node gives one sample at its start and one at its end. Their order shows that a node
  // finishes before the next one starts.
  ASSERT_EQ(samples.size(), 6u);
  const char* outcomes[] = {"started", "completed", "started", "completed", "started", "completed"};
  const char* models[] = {"txt-1", "txt-1", "img-1", "img-1", "cut-1", "cut-1"};
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].outcome, outcomes[i]) << i;
    EXPECT_EQ(samples[i].model, models[i]) << i;
    EXPECT_EQ(samples[i].error_class, "none") << i;
  }
  // The last sample is the completion of edit-1, whose three polls of 2 seconds make 6.
  EXPECT_EQ(samples[5].duration, std::chrono::seconds(6));
  EXPECT_TRUE(reporter_->Observations().empty());
  EXPECT_EQ(engine_.Starts(), 1);
}

// A failed node does not make the drive itself fail: RunCanvas still succeeds, and the failure
// shows in the run status, the node, the job and the reports.
TEST_F(HostRunTest, ProviderFailureIsClassified) {
  provider_.Script("image-1",
                   {host::Polled::Failed(R"({"code":"provider_error","reason":"timeout"})")});
  host::HostDriver driver(*store_, &provider_, &engine_);
  Result<host::DriveOutcome> out = driver.RunCanvas(ctx_, Spec("run-1"));
  ZELNOR_ASSERT_OK(out);
  EXPECT_EQ(out->run_status, "completed_with_failures");
  EXPECT_EQ(ReadRun("run-1").Status, "completed_with_failures");
  EXPECT_FALSE(ReadRun("run-1").Error.empty());
  EXPECT_EQ(ReadNodeRun("run-1:image-1").Status, "failed");
  EXPECT_EQ(ReadJob("run-1:image-1")->Status, "failed");
  std::vector<WorkflowNodeObservation> observations = reporter_->Observations();
  // The failed node alone is observed; the run without failures above expects no observation at
  // all.
  ASSERT_EQ(observations.size(), 1u);
  EXPECT_EQ(observations[0].NodeID, "image-1");
  EXPECT_EQ(observations[0].ErrorClass, "dep.timeout");
  // Without this flag the loop would also pass if no failed sample had been reported.
  bool failed_sample = false;
  for (const testsupport::RecordedSample& s : reporter_->Samples()) {
    if (s.outcome == "failed") {
      failed_sample = true;
      EXPECT_EQ(s.error_class, "dep.timeout");
    }
  }
  EXPECT_TRUE(failed_sample);
}

TEST_F(HostRunTest, EngineCancellationMidRunCancelsInOneCommit) {
  // The script of edit-1 holds no final answer, so the node is still unfinished when the
  // cancellation arrives at poll 2.
  provider_.Script("edit-1", {host::Polled::Running()});
  host::HostDriver driver(*store_, &provider_, &engine_);
  driver.OnPoll([&](const std::string& node, int poll) {
    clock_.Advance(std::chrono::seconds(1));
    // Both records are cleared at the moment of the cancellation, so the checks below see only
    // what follows it. The id is the one under which the engine knows run-1.
    if (node == "edit-1" && poll == 2) {
      engine_.Cancel("canvas-run:run-1");
      statements_.Clear();
      reporter_->Clear();
    }
  });
  Result<host::DriveOutcome> out = driver.RunCanvas(ctx_, Spec("run-1"));
  ZELNOR_ASSERT_OK(out);
  EXPECT_EQ(out->run_status, "canceled");
  // The drive returns a value even here, and the cancellation is reported inside it as
  // engine_error.
  EXPECT_TRUE(engine::IsEngineCanceled(out->engine_error));
  EXPECT_EQ(WorkflowMetricErrorClass(out->engine_error), "business.canceled");

  std::vector<std::string> sql = statements_.Sql();
  // Asserted first because front and back on an empty vector are undefined.
  ASSERT_FALSE(sql.empty());
  EXPECT_EQ(sql.front(), "BEGIN");
  EXPECT_EQ(sql.back(), "COMMIT");
  // With BEGIN first and COMMIT last, a single COMMIT means that run, node and job change
  // together, so no reader can see a canceled run with a node still running.
  EXPECT_EQ(std::count(sql.begin(), sql.end(), "COMMIT"), 1);

  EXPECT_EQ(ReadRun("run-1").Status, "canceled");
  // Nodes that finished before the cancellation keep their results; only the unfinished edit-1 is
  // canceled.
  for (const char* kept : {"text-1", "image-1"}) {
    EXPECT_EQ(ReadNodeRun(std::string("run-1:") + kept).Status, "completed") << kept;
    EXPECT_EQ(ReadJob(std::string("run-1:") + kept)->Status, "completed") << kept;
  }
  EXPECT_EQ(ReadNodeRun("run-1:edit-1").Status, "canceled");
  std::optional<testsupport::NodeExecutionJobPO> job = ReadJob("run-1:edit-1");
  EXPECT_EQ(job->Status, "canceled");
  EXPECT_EQ(job->ErrorJSON.text.find("workflow_node_canceled") != std::string::npos, true);
  std::vector<testsupport::RecordedSample> samples = reporter_->Samples();
  // The samples of the earlier nodes and the start of edit-1 were cleared, which leaves its
  // cancellation. Two polls of 1 second give the duration of 2 seconds.
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].outcome, "canceled");
  EXPECT_EQ(samples[0].error_class, "business.canceled");
  EXPECT_EQ(samples[0].duration, std::chrono::seconds(2));
}

}  // namespace
}  // namespace zelnor::workflow
