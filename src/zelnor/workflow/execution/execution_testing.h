// Shared fixture of the execution tests: the run-side tables, node-run seeds and a recording
// metrics reporter.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/schema.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow::testsupport {

using namespace ::zelnor::testsupport;

// The member order matters: RecordWorkflowNodeExecution fills this by position, and five of the
// members are strings, so a swap would compile unnoticed.
struct RecordedSample {
  std::string node_type, node_interface, model, outcome, error_class;
  Duration duration{0};
};

// Keeps node executions and node observations for a test to read back and drops the other kinds of
// sample. One mutex guards both lists, so the code under test may report from several threads.
class RecordingReporter : public MetricsReporter {
 public:
  void RecordTemporalActivity(const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&, const std::string&,
                              Duration) override {}
  void RecordWorkflowAgentNodeOutputDeliveryCompleted(const std::string&, const std::string&,
                                                      const std::string&) override {}
  void RecordWorkflowEventPublish(const std::string&, const std::string&, const std::string&,
                                  Duration) override {}
  void RecordWorkflowNodeExecution(const std::string& node_type, const std::string& node_interface,
                                   const std::string& model, const std::string& outcome,
                                   const std::string& error_class, Duration duration) override {
    std::lock_guard<std::mutex> lock(mu_);
    samples_.push_back({node_type, node_interface, model, outcome, error_class, duration});
  }
  void RecordWorkflowNodeObservation(const Context&,
                                     const WorkflowNodeObservation& observation) override {
    std::lock_guard<std::mutex> lock(mu_);
    observations_.push_back(observation);
  }
  void RecordWorkflowRun(const std::string&, const std::string&, const std::string&,
                         const std::string&, const std::string&, Duration) override {}

  // Returns a copy made under the lock, so a test can walk it while samples are still arriving.
  std::vector<RecordedSample> Samples() const {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }
  std::vector<WorkflowNodeObservation> Observations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return observations_;
  }
  // Lets a test drop what its preparation reported and then check only what follows.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    samples_.clear();
    observations_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<RecordedSample> samples_;
  std::vector<WorkflowNodeObservation> observations_;
};

class ExecutionTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal assertion in the base SetUp only returns from that function, so it has to
    // be checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<Store>(db_);
    ZELNOR_ASSERT_OK(EnsureNodeExecutionJobSchema(*store_, ctx_));
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    ASSERT_TRUE((db_.AutoMigrate<WorkflowRunPO, WorkflowNodeRunPO>(ctx_).ok()));
    reporter_ = std::make_shared<RecordingReporter>();
    // The store and the fixture share the reporter, so tests read through reporter_ what the
    // store's code reported.
    SetMetricsReporter(store_.get(), reporter_);
    // Drops what the schema set-up left there, so a test starts from an empty record.
    statements_.Clear();
  }

  // Inserts the row directly, so any status can be set up without passing through the library's
  // transitions.
  WorkflowRunPO SeedRun(const std::string& id, const std::string& status = "running") {
    WorkflowRunPO run;
    run.WorkflowRunID = id;
    run.WorkflowID = "wf";
    run.SourceType = "canvas";
    run.SourceID = "src";
    run.ProjectID = "proj";
    run.CanvasID = "canvas-1";
    run.UserID = 7;
    run.Status = status;
    run.EventStreamID = "es";
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &run));
    return run;
  }

  // Does not create the run: run_id is only stored, so call SeedRun as well where the code under
  // test reads the run. Calls that share a run and node can be told apart by attempt.
  WorkflowNodeRunPO SeedNodeRun(const std::string& id, const std::string& status,
                                const std::string& run_id = "run-1",
                                const std::string& node_id = "node-1", int64_t attempt = 1) {
    WorkflowNodeRunPO n;
    n.NodeRunID = id;
    n.WorkflowRunID = run_id;
    n.NodeID = node_id;
    n.NodeType = "task";
    n.NodeInterface = "media.generate.image";
    n.Attempt = attempt;
    n.Status = status;
    // Derived from the id, so distinct node runs get distinct keys: "nr-1" gives "idem-nr-1".
    n.IdempotencyKey = "idem-" + id;
    n.InputRefs = orm::Json(R"({"model":"img-1"})");
    // Non-fatal: after a failed insert the record is still returned and the test goes on, marked
    // as failed.
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &n));
    return n;
  }

  // Reads the row afresh from the database; a missing row fails the test without stopping it.
  WorkflowNodeRunPO ReadNodeRun(const std::string& id) {
    WorkflowNodeRunPO n;
    ZELNOR_EXPECT_OK(db_.Model<WorkflowNodeRunPO>().Where("node_run_id = ?", id).First(ctx_, &n));
    return n;
  }

  Context ctx_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<RecordingReporter> reporter_;
};

}  // namespace zelnor::workflow::testsupport
