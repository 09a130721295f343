// The host of the workflow run store, as tests need it: the store runs no loops and calls no
// provider or engine, so these stand in for the host's side.
//
//   ScriptedProvider provider;                 // answers queued per node id
//   provider.Script("image-1", {Polled::Running(), Polled::Succeeded(R"({"url":"u"})")});
//   FakeEngine engine;
//   HostDriver driver(store, &provider, &engine);
//   Result<DriveOutcome> out = driver.RunCanvas(ctx, spec);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/column.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::testsupport::workflowhost {

// One answer of a provider poll.
struct Polled {
  std::string status;  // "running", "succeeded" or "failed"
  std::string result;  // raw JSON of a success
  std::string error;   // raw JSON failure payload of a failure
  static Polled Running() { return {"running", "", ""}; }
  static Polled Succeeded(std::string result) { return {"succeeded", std::move(result), ""}; }
  static Polled Failed(std::string payload) { return {"failed", "", std::move(payload)}; }
};

// A generation provider scripted per node id: Submit hands out opaque task ids ("task-<n>"), Poll
// answers the node's queued answers in order (the last one repeats).
class ScriptedProvider {
 public:
  void Script(const std::string& node_id, std::vector<Polled> answers);
  std::string Submit(const std::string& node_id);
  Polled Poll(const std::string& task_id);
  std::vector<std::string> Submitted() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Polled>> scripts_;
  std::map<std::string, std::string> node_of_task_;
  std::vector<std::string> submitted_;
  int next_ = 0;
};

// The durable engine: a start is keyed by workflow id (a repeated start answers the first run id);
// a cancellation reaches the running activity as the engine's cancellation error.
class FakeEngine {
 public:
  std::string Start(const std::string& workflow_id);
  void Cancel(const std::string& workflow_id);
  // What an activity of the workflow learns at its next heartbeat: nil, or the cancellation.
  Error Heartbeat(const std::string& workflow_id) const;
  int Starts() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> runs_;
  std::map<std::string, bool> canceled_;
  int starts_ = 0;
};

struct DriveNode {
  std::string node_id;
  std::string node_interface;  // "media.generate.text", ...
  std::string input_refs;      // raw JSON
};

struct DriveSpec {
  std::string workflow_run_id;
  std::string project_id;
  std::string canvas_id;
  int64_t user_id = 0;
  std::vector<DriveNode> nodes;
};

struct DriveOutcome {
  std::string run_status;  // the status written last
  Error engine_error;      // the engine's cancellation, when the run was canceled
};

// Runs a canvas run as the host does: creates it with its node runs, starts the engine, and per
// node claims the node run, ensures its job, submits through the provider and polls it to its end,
// finishes job and node run, then writes the run's status. A cancellation seen at a heartbeat
// cancels the run (CancelWorkflowRunAndNodeRuns) and ends the drive.
class HostDriver {
 public:
  HostDriver(workflow::Store store, ScriptedProvider* provider, FakeEngine* engine)
      : store_(std::move(store)), provider_(provider), engine_(engine) {}
  // Called between polls with the node id and the poll number (1: the first); tests advance clocks
  // or cancel the engine here.
  void OnPoll(std::function<void(const std::string& node_id, int poll)> hook) {
    on_poll_ = std::move(hook);
  }
  Result<DriveOutcome> RunCanvas(const Context& ctx, const DriveSpec& spec);

 private:
  Result<bool> runNode(const Context& ctx, const DriveSpec& spec,
                       const workflow::WorkflowNodeRunPO& node, const std::string& engine_key);

  workflow::Store store_;
  ScriptedProvider* provider_;
  FakeEngine* engine_;
  std::function<void(const std::string&, int)> on_poll_;
};

}  // namespace zelnor::testsupport::workflowhost
