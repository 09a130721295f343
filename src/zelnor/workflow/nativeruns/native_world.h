// A coherent native world written through the real fact store, for tests and benchmarks: a bound
// running task with its agent run, a prepared request with an approving decision and an admission
// per member, and queued native runs (one member, or a graph submission) with their node runs.
//
//   NativeWorld world(db, ctx, NativeWorld::DefaultBinding());
//   if (Status st = world.SeedTask(now); !st) ...
//   if (Status st = world.RegisterRequest(snapshot); !st) ...
//   Result<NativeWorldRun> run = world.GraphRun({"img1", "img2"}, true);
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/rows.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/nativeprotocol/store_internal.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/native/execution_plan.h"
#include "zelnor/workflow/native/identifiers.h"
#include "zelnor/workflow/native/member_execution.h"
#include "zelnor/workflow/native/plan_checksum.h"
#include "zelnor/workflow/nativeruns/readback.h"
#include "zelnor/workflow/store/records.h"

namespace zelnor::workflow::nativetesting {

// BaseRun copies the binding's task id into each run's SourceID, and readback looks the binding up
// by that value. DefaultBinding also builds the thread id from it, "th-task-n1".
inline constexpr const char* kWorldTask = "task-n1";
inline constexpr const char* kWorldAgentRun = "run-task-n1";
// BaseRun stamps this canvas whatever the registered request says. A snapshot whose options hold
// another canvas_id, or none, makes readback report a canvas conflict.
inline constexpr const char* kWorldCanvas = "c1";
inline constexpr int64_t kWorldUser = 7;

// A queued native run as the world wrote it.
struct NativeWorldRun {
  WorkflowRunPO Run;
  std::vector<WorkflowNodeRunPO> NodeRuns;
  std::vector<std::string> MemberNodes;  // the selected members' node ids, in list order
  // The plan whose checksum is Run.PlanChecksum. In a graph run NodeRuns[i] belongs to
  // Plan.Nodes[i].
  CompiledPlan Plan;
};

// RegisterRequest fills requestID_, prepared_ and refs_, and the run builders work from those
// three, so it has to succeed first. Before that, MemberRun fails with "no member", while GraphRun
// given a node throws std::out_of_range from refs_.at. The builders compile through the same
// functions as readback, which is why their checksums and ids agree with what readback recomputes.
class NativeWorld {
 public:
  // Lets a fixture hold a world before its session exists; NativeRunsTest assigns a constructed
  // one over it in SetUp.
  NativeWorld() = default;
  // scope_ is computed from the member binding_, since the parameter has been moved from by then.
  // This relies on binding_ being declared before scope_.
  NativeWorld(orm::Session db, nativeprotocol::NativeProtocolBinding binding)
      : db_(std::move(db)), binding_(std::move(binding)), scope_(binding_.Scope()) {
    Result<std::string> key = scope_.key();
    if (key) scopeKey_ = *key;
  }

  static nativeprotocol::NativeProtocolBinding DefaultBinding() {
    nativeprotocol::NativeProtocolBinding b;
    b.TaskID = kWorldTask;
    b.RunID = kWorldAgentRun;
    b.ProjectID = "p1";
    b.ThreadID = std::string("th-") + kWorldTask;
    b.ConversationID = "conversation-n1";
    b.UserID = kWorldUser;
    // Readback compares this with kNativeMembersProtocol and refuses the run when they differ.
    b.Protocol = "native-members-v1";
    b.BackendLane = "environment=prod;runtime_queue=tob-native";
    b.APBaseURL = "https://ap.example.test";
    b.APTenantID = "tenant-1";
    b.APConversationID = "ap-conversation-n1";
    b.APPresetID = "preset-1";
    b.AllowedTools = {{"generate", "call"}};
    return b;
  }

  // The running task of the binding (experience version 2, its root and current run the binding's),
  // its running agent run and the binding row.
  Status SeedTask(const Context& ctx, Time now) const {
    database::AgentPlatformTaskPO task;
    task.TaskID = binding_.TaskID;
    task.ProjectID = binding_.ProjectID;
    task.ThreadID = binding_.ThreadID;
    task.ConversationID = binding_.ConversationID;
    task.UserID = binding_.UserID;
    task.ExperienceVersion = 2;
    task.ActivitySchemaVersion = 1;
    task.Status = "running";
    task.Revision = 1;
    // Both pointers name the agent run that the second insert creates under the same id.
    task.RootRunID = binding_.RunID;
    task.CurrentRunID = binding_.RunID;
    if (Status st = db_.Create(ctx, &task); !st) return Fail(st.error());
    database::AgentPlatformRunPO run;
    run.RunID = binding_.RunID;
    run.ConversationID = binding_.ConversationID;
    run.ProjectID = binding_.ProjectID;
    run.ThreadID = binding_.ThreadID;
    run.TaskID = binding_.TaskID;
    run.RunReason = "initial";
    run.RunScope = "task";
    run.ClientRunID = "client-" + binding_.TaskID;
    run.Status = "running";
    run.PlatformPresetID = binding_.APPresetID;
    run.PlatformConversationID = binding_.APConversationID;
    if (Status st = db_.Create(ctx, &run); !st) return Fail(st.error());
    // The whole binding is stored as JSON beside its task id. Readback later compares its task,
    // run, project, thread and user with the columns that BaseRun copies from the same binding_.
    Result<std::string> payload = json::Marshal(binding_);
    if (!payload) return Fail(payload.error());
    database::AgentPlatformNativeProtocolBindingPO bound{binding_.TaskID, orm::Json(*payload), now};
    return db_.Create(ctx, &bound);
  }

  // Registers the prepared request, an approving decision and an admission per member.
  Status RegisterRequest(const Context& ctx, const nativeprotocol::PreparedSnapshot& snapshot) {
    // Builds the request and one ref per member under this world's scope. The refs name the
    // members in the decisions below, so nothing is written when this step fails.
    Result<nativeprotocol::PreparedRequest> request = nativeprotocol::NewPreparedRequest(
        scope_, snapshot.OperationID, snapshot.Members, snapshot.Options.bytes);
    if (!request) return Fail(request.error());
    const nativeprotocol::Store facts = nativeprotocol::NewStore(db_);
    if (Status st = facts.RegisterRequest(ctx, scope_, request->Request); !st)
      return Fail(st.error());
    std::vector<nativeprotocol::Decision> decisions;
    for (const nativeprotocol::MemberRef& ref : request->Refs) decisions.push_back({ref, true});
    // The callback is handed a session for further writes; the world has none to add and just
    // reports success.
    Status saved = facts.SaveDecisions(ctx, scope_, request->Request.ID, decisions,
                                       [](orm::Session&) -> Status { return Ok(); });
    if (!saved) return Fail(saved.error());
    requestID_ = request->Request.ID;
    // The members are read back from the store rather than taken from the argument, so the
    // builders compile the same stored form that readback will compile.
    Result<nativeprotocol::PreparedRead> read =
        nativeprotocol::ReadPreparedMembers(facts, ctx, scope_, requestID_);
    if (!read) return Fail(read.error());
    prepared_ = std::move(*read);
    // A world holds one request at a time: registering a second one drops the node ids of the
    // first from refs_, though its stored facts stay.
    refs_.clear();
    for (size_t i = 0; i < prepared_.Refs.size(); ++i) {
      // Refs and Snapshot.Members run in parallel, so index i names the same member in both. If
      // two members shared a node id, the later ref would win here.
      refs_[prepared_.Snapshot.Members[i].NodeID] = prepared_.Refs[i];
      if (Status st = Admit(ctx, prepared_.Refs[i], "admitted"); !st) return Fail(st.error());
    }
    return Ok();
  }

  // Writes the member's admission fact (its execution id only when admitted).
  Status Admit(const Context& ctx, const nativeprotocol::MemberRef& ref,
               const std::string& outcome) const {
    // Readback of a single member needs the outcome "admitted" and an execution id equal to the
    // run's id. With another outcome the id stays empty.
    nativeprotocol::Admission a{ref, outcome,
                                outcome == "admitted" ? ExecutionOf(ref) : std::string()};
    // The key comes from the scope and the member, not from the outcome, so a second Admit for the
    // same member addresses the same fact.
    return nativeprotocol::putFact<nativeprotocol::NativeCoreAdmissionPO>(
        ctx, db_, scopeKey_, nativeprotocol::AdmissionFactKey(scopeKey_, ref), a);
  }

  // The id follows from the scope key and the ref alone. The admission, the member's run and its
  // node run can therefore each derive it separately and still agree.
  std::string ExecutionOf(const nativeprotocol::MemberRef& ref) const {
    return nativeprotocol::MemberExecutionID(scopeKey_, ref);
  }
  // Throws std::out_of_range for a node that is not in the registered request.
  std::string ExecutionOfNode(const std::string& node) const { return ExecutionOf(refs_.at(node)); }
  // The pointer leads into prepared_, so it must not be kept across another RegisterRequest. An
  // unknown node gives nullptr.
  const nativeprotocol::PreparedMember* PreparedOf(const std::string& node) const {
    for (const nativeprotocol::PreparedMember& m : prepared_.Snapshot.Members) {
      if (m.NodeID == node) return &m;
    }
    return nullptr;
  }

  // A run row for execution id `id` (queued, engine ids set) without context.
  WorkflowRunPO BaseRun(const std::string& id) const {
    WorkflowRunPO run;
    run.WorkflowRunID = id;
    // Prefix plus run id is exactly what IsNativeWorkflowRun tests; with any other value readback
    // treats the run as not native.
    run.ClientRunID = std::string(kNativeClientRunPrefix) + id;
    // Graph readback requires the workflow id to equal the run id and the version to be 1.
    run.WorkflowID = id;
    run.WorkflowVersion = 1;
    run.SourceType = "ad_hoc";
    run.SourceID = binding_.TaskID;
    run.ProjectID = binding_.ProjectID;
    run.ThreadID = binding_.ThreadID;
    run.CanvasID = kWorldCanvas;
    run.UserID = binding_.UserID;
    // Must equal the binding's RunID, or readback reports a binding conflict.
    run.InitiatorAgentRunID = binding_.RunID;
    run.Status = "queued";
    run.EventStreamID = "es-" + id;
    run.TemporalWorkflowID = "zelnor-workflow-" + id;
    run.TemporalTaskQueue = "native-queue";
    return run;
  }

  static WorkflowNodeRunPO NodeRunOf(const std::string& runID, const std::string& nodeRunID,
                                     const CompiledPlanNode& node) {
    WorkflowNodeRunPO n;
    n.NodeRunID = nodeRunID;
    n.WorkflowRunID = runID;
    n.NodeID = node.NodeID;
    n.NodeType = node.NodeType;
    n.NodeInterface = node.NodeInterface;
    // Graph readback accepts attempt 1 alone, so a test of retries has to change this itself.
    n.Attempt = 1;
    n.Status = "pending";
    n.IdempotencyKey = nodeRunID;
    // A node without inputs gets an empty object, so the column still holds valid JSON.
    n.InputRefs = orm::Json(node.InputRefs.bytes.empty() ? "{}" : node.InputRefs.bytes);
    return n;
  }

  // The queued run of one member (its single node run "nr_" + execution id), written when asked.
  Result<NativeWorldRun> MemberRun(const Context& ctx, const std::string& node, bool write) const {
    const nativeprotocol::PreparedMember* member = PreparedOf(node);
    // Checked before ExecutionOfNode, whose lookup would throw for an unknown node instead of
    // returning an error.
    if (member == nullptr) return Fail(Errorf("no member %s", node));
    const std::string id = ExecutionOfNode(node);
    Result<NativeCompiledExecution> compiled = CompileNativeMediaSnapshot(ctx, *member, id);
    if (!compiled) return Fail(compiled.error());
    NativeMemberExecutionRef ref{requestID_, refs_.at(node)};
    Result<std::string> refJSON = json::Marshal(ref);
    if (!refJSON) return Fail(refJSON.error());
    NativeWorldRun out;
    // The node id is pasted in without JSON escaping, so it must be plain text. For "img1" the
    // context begins {"execution_node_ids":["img1"],"native_member_execution": and goes on with
    // the encoded ref.
    if (Status st = fill(&out, id, *compiled,
                         "{\"execution_node_ids\":[\"" + node +
                             "\"],\"native_member_execution\":" + *refJSON + "}");
        !st) {
      return Fail(st.error());
    }
    // Takes the first plan node as the member's own, so the compiled plan must not be empty.
    out.NodeRuns.push_back(
        NodeRunOf(id, database::NativeMemberNodeRunID(id), compiled->Plan.Nodes.front()));
    out.MemberNodes = {node};
    // With write false a test can alter the returned rows first and then store them through Write.
    if (write) {
      if (Status st = Write(ctx, &out); !st) return Fail(st.error());
    }
    return out;
  }

  // The queued run of a graph submission of the members `nodes` (list order), written when asked.
  Result<NativeWorldRun> GraphRun(const Context& ctx, const std::vector<std::string>& nodes,
                                  bool write) const {
    std::vector<std::string> ids;
    std::vector<NativeMemberExecutionRef> executions;
    // ids and executions grow in step with nodes, so index i means the same member in all three;
    // the node run ids below depend on it.
    for (const std::string& node : nodes) {
      ids.push_back(ExecutionOfNode(node));
      executions.push_back({requestID_, refs_.at(node)});
    }
    // The run id is derived from the members' execution ids in list order. Readback repeats this
    // from the stored admissions, so the same list has to go into the context.
    const std::string id = NativeSubmissionID(ids);
    Result<NativeCompiledExecution> compiled =
        CompileNativeExecutionPlan(ctx, &prepared_.Snapshot, id, nodes);
    if (!compiled) return Fail(compiled.error());
    Result<std::string> nodeIDs = json::Marshal(nodes);
    Result<std::string> list = json::Marshal(executions);
    if (!nodeIDs || !list) return Fail(Error::New("encode graph context"));
    NativeWorldRun out;
    if (Status st = fill(
            &out, id, *compiled,
            "{\"execution_node_ids\":" + *nodeIDs + ",\"native_member_executions\":" + *list + "}");
        !st) {
      return Fail(st.error());
    }
    std::map<std::string, std::string> memberRunIDs;
    for (size_t i = 0; i < nodes.size(); ++i) {
      memberRunIDs[nodes[i]] = database::NativeMemberNodeRunID(ids[i]);
    }
    // Each plan node gets a row, as graph readback compares the counts. A selected member takes
    // the id built from its own execution id, the same as in its MemberRun; a node the plan adds
    // beyond the selection takes an id built from the graph run and the node.
    for (const CompiledPlanNode& node : compiled->Plan.Nodes) {
      auto member = memberRunIDs.find(node.NodeID);
      out.NodeRuns.push_back(NodeRunOf(
          id,
          member != memberRunIDs.end() ? member->second : NativeAuxiliaryNodeRunID(id, node.NodeID),
          node));
    }
    out.MemberNodes = nodes;
    if (write) {
      if (Status st = Write(ctx, &out); !st) return Fail(st.error());
    }
    return out;
  }

  // Inserts the run before its node runs and stops at the first error.
  Status Write(const Context& ctx, NativeWorldRun* run) const {
    if (Status st = db_.Create(ctx, &run->Run); !st) return Fail(st.error());
    for (WorkflowNodeRunPO& n : run->NodeRuns) {
      if (Status st = db_.Create(ctx, &n); !st) return Fail(st.error());
    }
    return Ok();
  }

  const nativeprotocol::NativeProtocolBinding& binding() const { return binding_; }
  const std::string& scopeKey() const { return scopeKey_; }
  const std::string& requestID() const { return requestID_; }
  const std::map<std::string, nativeprotocol::MemberRef>& refs() const { return refs_; }
  const nativeprotocol::PreparedRead& prepared() const { return prepared_; }

 private:
  Status fill(NativeWorldRun* out, const std::string& id, const NativeCompiledExecution& compiled,
              std::string context) const {
    Result<std::string> checksum = NativeMemberPlanChecksum(&compiled.Plan);
    if (!checksum) return Fail(checksum.error());
    // BaseRun replaces the whole row, so checksum, inputs and context have to be set after it.
    out->Run = BaseRun(id);
    out->Run.PlanChecksum = *checksum;
    const std::string& inputs = compiled.Snapshot.Execution.InputRefs.bytes;
    out->Run.InputRefs = orm::Json(inputs.empty() ? "{}" : inputs);
    out->Run.ContextRefs = orm::Json(std::move(context));
    out->Plan = compiled.Plan;
    return Ok();
  }

  orm::Session db_;
  nativeprotocol::NativeProtocolBinding binding_;
  nativeprotocol::Scope scope_;
  std::string scopeKey_;
  std::string requestID_;
  std::map<std::string, nativeprotocol::MemberRef> refs_;  // node id -> member
  nativeprotocol::PreparedRead prepared_;
};

}  // namespace zelnor::workflow::nativetesting
