// Fixtures of the native run tests: a fresh database with the timeline, agent run, host (facts and
// bindings) and run-side tables, and a builder that writes a coherent native world through the real
// fact store: a bound running task with its agent run, a prepared request of the graph fixture with
// approving decisions and admissions, and queued native runs (one member, or a graph submission)
// with their node runs and start commands.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/capability/generationstore/operation.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/rows.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/nativeprotocol/store_internal.h"
#include "zelnor/workflow/native/execution_plan.h"
#include "zelnor/workflow/native/identifiers.h"
#include "zelnor/workflow/native/member_execution.h"
#include "zelnor/workflow/native/native_fixture_testing.h"
#include "zelnor/workflow/native/plan_checksum.h"
#include "zelnor/workflow/nativeruns/native_world.h"
#include "zelnor/workflow/nativeruns/readback.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/schema.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow::nativetesting {

using database::AgentPlatformNativeProtocolBindingPO;
using database::AgentPlatformRunPO;
using database::AgentPlatformTaskCommandPO;
using database::AgentPlatformTaskPO;

// SetUp takes its binding from here, so binding_ and the world's rows start from the same values.
inline nativeprotocol::NativeProtocolBinding WorldBinding() {
  return NativeWorld::DefaultBinding();
}

// The base class is given the agent run, workflow run and node run tables, and SetUp adds the
// rest. A test starts with a seeded task and an admitted graph request but no workflow run; those
// appear when it calls MemberRun, GraphRun or SeedGeneration.
class NativeRunsTest
    : public database::testsupport::TimelineTablesTest<AgentPlatformRunPO, WorkflowRunPO,
                                                       WorkflowNodeRunPO> {
  using Base = database::testsupport::TimelineTablesTest<AgentPlatformRunPO, WorkflowRunPO,
                                                         WorkflowNodeRunPO>;

  // Public, so that tables of cases can reach the world from their lambdas.
 public:
  using Base::clock_;
  using Base::ctx_;
  using Base::db_;
  using Base::statements_;

  void SetUp() override {
    database::testsupport::TimelineTablesTest<AgentPlatformRunPO, WorkflowRunPO,
                                              WorkflowNodeRunPO>::SetUp();
    // A fatal assertion inside the base SetUp returns from that function alone, so this stops the
    // seeding from going on with a half-built database. A skipped test stops here too.
    if (IsSkipped() || HasFatalFailure()) return;
    // Created here and not in a constructor because db_ is ready only once the base SetUp has run.
    wf_ = std::make_unique<Store>(db_);
    ZELNOR_ASSERT_OK(EnsureNodeExecutionJobSchema(*wf_, ctx_));
    ZELNOR_ASSERT_OK(db_.AutoMigrate<capabilitygeneration::Record>(ctx_));
    // Set before SeedTask, which stamps the binding row with clock_.Now(); a fixed time keeps that
    // value the same from run to run.
    clock_.Set(Time::FromUnix(1800000000, 0));
    binding_ = WorldBinding();
    scope_ = binding_.Scope();
    // Dereferenced without a check, so WorldBinding must yield a scope that has a key.
    scopeKey_ = *scope_.key();
    world_ = NativeWorld(db_, binding_);
    SeedTask();
    fixture_ = BuildGraphFixture(1);
    RegisterRequest(fixture_);
    // Drops what the seeding left in statements_, so a test that inspects it sees just its own
    // calls.
    statements_.Clear();
  }

  void SeedTask() { ZELNOR_ASSERT_OK(world_.SeedTask(ctx_, clock_.Now())); }

  // Registers the fixture's prepared request, an approving decision and an admission per member.
  void RegisterRequest(const GraphFixture& f) {
    Status st = world_.RegisterRequest(ctx_, f.Snapshot());
    ZELNOR_ASSERT_OK(st);
    // These are copies. A request registered directly on world_ does not show up in requestID_,
    // prepared_ or refs_; going through this method keeps them in step.
    requestID_ = world_.requestID();
    prepared_ = world_.prepared();
    refs_ = world_.refs();
  }

  void Admit(const nativeprotocol::MemberRef& ref, const std::string& outcome) {
    Status st = world_.Admit(ctx_, ref, outcome);
    ZELNOR_ASSERT_OK(st);
  }

  std::string ExecutionOf(const nativeprotocol::MemberRef& ref) const {
    return world_.ExecutionOf(ref);
  }
  std::string ExecutionOfNode(const std::string& node) const {
    return world_.ExecutionOfNode(node);
  }
  const nativeprotocol::PreparedMember& PreparedOf(const std::string& node) const {
    const nativeprotocol::PreparedMember* m = world_.PreparedOf(node);
    EXPECT_NE(m, nullptr) << node;
    // An unknown node is recorded as a test failure, and the first member is returned so that the
    // reference stays valid. That needs a registered request with at least one member.
    return m != nullptr ? *m : prepared_.Snapshot.Members.front();
  }
  WorkflowRunPO BaseRun(const std::string& id) const { return world_.BaseRun(id); }
  static WorkflowNodeRunPO NodeRunOf(const std::string& runID, const std::string& nodeRunID,
                                     const CompiledPlanNode& node) {
    return NativeWorld::NodeRunOf(runID, nodeRunID, node);
  }

  // The queued run of one member (its single node run "nr_" + execution id), written.
  NativeWorldRun MemberRun(const std::string& node, bool write = true) {
    Result<NativeWorldRun> run = world_.MemberRun(ctx_, node, write);
    // The error text is read only when the expectation fails, so a successful result is never
    // asked for its error.
    EXPECT_TRUE(run) << run.error().Text();
    // After a failure the test goes on with an empty run, so later expectations may fail as a
    // result of this one.
    return run.value_or(NativeWorldRun{});
  }

  // The queued run of a graph submission of the members `nodes` (list order), written.
  NativeWorldRun GraphRun(const std::vector<std::string>& nodes, bool write = true) {
    Result<NativeWorldRun> run = world_.GraphRun(ctx_, nodes, write);
    EXPECT_TRUE(run) << run.error().Text();
    return run.value_or(NativeWorldRun{});
  }

  WorkflowRunPO ReadRun(const std::string& id) {
    WorkflowRunPO run;
    // When no row matches, the failure is recorded and a default row is returned.
    Status st = db_.Model<WorkflowRunPO>().Where("workflow_run_id = ?", id).First(ctx_, &run);
    ZELNOR_EXPECT_OK(st);
    return run;
  }

  // ---- capability generations

  // A capability generation of `images` images (node ids gen-node, gen-node-2, ...) with its
  // prepared request, decisions and admissions under the generation's own scope, and one queued
  // run per image with its node run; the record's WorkflowRunID names the first image's run.
  struct CapabilityWorld {
    capabilitygeneration::Record Record;
    // In image order, as is Refs; Runs[i] is the run of Refs[i].
    std::vector<WorkflowRunPO> Runs;
    std::vector<nativeprotocol::MemberRef> Refs;
  };
  // Works in three stages: register and approve the request, then admit, compile and write a node
  // run for each image, and last write the run rows and the record. An early return after a failed
  // step hands back whatever was filled so far.
  CapabilityWorld SeedGeneration(const std::string& id, int images) {
    CapabilityWorld w;
    capabilitygeneration::Record& r = w.Record;
    r.ID = id;
    r.ApplicationID = "app-1";
    r.ClientRequestID = "request-" + id;
    r.UserID = kWorldUser;
    r.ProjectID = binding_.ProjectID;
    r.ThreadID = binding_.ThreadID;
    r.CanvasID = kWorldCanvas;
    r.NodeID = "gen-node";
    r.MediaType = "image";
    // Two images give {"count":2,"prompt":"a red dress"}.
    r.InputJSON = R"({"count":)" + std::to_string(images) + R"(,"prompt":"a red dress"})";
    r.Environment = "https://ap.example.test";
    r.BackendLane = binding_.BackendLane;
    const nativeprotocol::Scope scope = r.Scope();
    // The admission keys and execution ids below are built from this key. Using the fixture's
    // scopeKey_ instead would tie them to the task binding's scope.
    const std::string scopeKey = *scope.key();
    std::vector<nativeprotocol::PreparedMember> members;
    for (int i = 0; i < images; ++i) {
      nativeprotocol::PreparedMember m;
      m.NodeID = r.NodeIDAt(i);
      m.LogicalHandle = m.NodeID;
      m.OutputSlot = "image";
      m.NodeInterface = "media.generate.image";
      NativeMediaSnapshot record;
      // The image number ends the prompt, "a red dress 1" for the first and "a red dress 2" for
      // the second, so the members differ in content as well as in node id.
      record.Execution.Draft.Nodes = {DraftNode(
          m.NodeID, "media.generate.image",
          R"({"model":"seedream-4","prompt":"a red dress )" + std::to_string(i + 1) + "\"}")};
      m.Execution = json::RawJSON{*json::Marshal(record)};
      members.push_back(std::move(m));
    }
    const std::string options =
        R"({"canvas_id":")" + std::string(kWorldCanvas) + R"(","generation_id":")" + id + "\"}";
    Result<nativeprotocol::PreparedRequest> request =
        nativeprotocol::NewPreparedRequest(scope, "op-" + id, members, options);
    EXPECT_TRUE(request) << request.error().Text();
    // EXPECT_TRUE does not stop the function, so this return keeps the failed result from being
    // dereferenced.
    if (!request) return w;
    const nativeprotocol::Store facts = nativeprotocol::NewStore(db_);
    ZELNOR_EXPECT_OK(facts.RegisterRequest(ctx_, scope, request->Request));
    std::vector<nativeprotocol::Decision> decisions;
    for (const nativeprotocol::MemberRef& ref : request->Refs) decisions.push_back({ref, true});
    ZELNOR_EXPECT_OK(facts.SaveDecisions(ctx_, scope, request->Request.ID, decisions,
                                         [](orm::Session&) -> Status { return Ok(); }));
    Result<nativeprotocol::PreparedRead> read =
        nativeprotocol::ReadPreparedMembers(facts, ctx_, scope, request->Request.ID);
    EXPECT_TRUE(read) << read.error().Text();
    if (!read) return w;
    // Has to be set before the loop, which writes this id into each run's context.
    r.PreparedRequestID = request->Request.ID;
    w.Refs = read->Refs;
    for (size_t i = 0; i < read->Refs.size(); ++i) {
      const nativeprotocol::MemberRef& ref = read->Refs[i];
      // One id serves as the admission's execution id, the run id and the workflow id, and it ends
      // the node run id.
      const std::string exec = nativeprotocol::MemberExecutionID(scopeKey, ref);
      ZELNOR_EXPECT_OK((nativeprotocol::putFact<nativeprotocol::NativeCoreAdmissionPO>(
          ctx_, db_, scopeKey, nativeprotocol::AdmissionFactKey(scopeKey, ref),
          nativeprotocol::Admission{ref, "admitted", exec})));
      if (i == 0) r.WorkflowRunID = exec;
      Result<NativeCompiledExecution> compiled =
          CompileNativeMediaSnapshot(ctx_, read->Snapshot.Members[i], exec);
      EXPECT_TRUE(compiled) << compiled.error().Text();
      if (!compiled) return w;
      // SourceID and ClientRunID stay unset here; the closing loop fills them from the record
      // before the row is written.
      WorkflowRunPO run;
      run.WorkflowRunID = exec;
      run.WorkflowID = exec;
      run.WorkflowVersion = 1;
      run.SourceType = "ad_hoc";
      run.ProjectID = r.ProjectID;
      run.ThreadID = r.ThreadID;
      run.CanvasID = r.CanvasID;
      run.UserID = r.UserID;
      run.Status = "queued";
      run.EventStreamID = "es-" + exec;
      run.PlanChecksum = *NativeMemberPlanChecksum(&compiled->Plan);
      run.InputRefs = orm::Json("{}");
      const std::string ref_json = *json::Marshal(ref);
      // The context has neither native_member_execution nor native_member_executions, so
      // ProjectNativeExportTargets passes over these runs.
      run.ContextRefs =
          orm::Json(R"({"capability_generation_execution":{"generation_id":")" + id +
                    R"(","member":)" + ref_json + R"(,"request_id":")" + r.PreparedRequestID +
                    R"("},"execution_node_ids":[")" + read->Snapshot.Members[i].NodeID + "\"]}");
      w.Runs.push_back(run);
      // The node run is stored at once, ahead of its run row, which the closing loop writes.
      WorkflowNodeRunPO node = NodeRunOf(exec, "nr_" + exec, compiled->Plan.Nodes.front());
      ZELNOR_EXPECT_OK(db_.Create(ctx_, &node));
    }
    // Iterates by reference, so the runs returned in w carry the same SourceID and ClientRunID as
    // the stored rows.
    for (WorkflowRunPO& run : w.Runs) {
      run.SourceID = r.SourceID();
      run.ClientRunID = r.ClientRunIDFor(run.WorkflowRunID);
      ZELNOR_EXPECT_OK(db_.Create(ctx_, &run));
    }
    // Written last because PreparedRequestID and WorkflowRunID are known only after the steps
    // above. r refers to w.Record, so the caller gets the object that was stored.
    Status created = db_.Create(ctx_, &r);
    ZELNOR_EXPECT_OK(created);
    return w;
  }

  std::unique_ptr<Store> wf_;
  NativeWorld world_;
  nativeprotocol::NativeProtocolBinding binding_;
  nativeprotocol::Scope scope_;
  std::string scopeKey_;
  GraphFixture fixture_;
  // This and the next two fields mirror world_ as of the last RegisterRequest made through the
  // fixture.
  std::string requestID_;
  std::map<std::string, nativeprotocol::MemberRef> refs_;  // node id -> member
  nativeprotocol::PreparedRead prepared_;
};

}  // namespace zelnor::workflow::nativetesting
