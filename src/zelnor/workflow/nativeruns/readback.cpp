/*
 * Checks a stored native run against the task binding, prepared request and admissions it refers
 * to, and returns a media snapshot recompiled from the prepared members. ReadNativeMemberExecution
 * tests identity and binding first, then finishes a single member itself or hands a member list to
 * readNativeGraphExecution. Mismatches found here wrap ErrConflict, while errors from store reads
 * and compiling pass through unchanged. The export half derives a fixed target id for each video
 * editor node; ProjectNativeExportTargets merges those ids into the context of runs held in memory
 * and writes nothing back.
 */
#include "zelnor/workflow/nativeruns/readback.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow.h"
#include "zelnor/database/native/nativeprotocol/task_binding.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/workflow/execution/node_runs.h"
#include "zelnor/workflow/native/execution_plan.h"
#include "zelnor/workflow/native/identifiers.h"
#include "zelnor/workflow/native/plan_checksum.h"
#include "zelnor/workflow/nativeruns/readback_internal.h"

namespace zelnor::workflow {

namespace {

using nativeprotocol::ErrConflict;

// Wraps ErrConflict, so a caller can recognise a mismatch by its cause and still read which check
// failed.
Error readbackConflict(std::string_view what) { return Errorf("%w: %s", ErrConflict, what); }

// The object's canvas_id equals canvasID.
bool optionsNameCanvas(std::string_view options, std::string_view canvasID) {
  // Text that does not parse, a value that is no object, and a missing or non-string canvas_id all
  // count as naming another canvas.
  Result<json::Value> value = json::Parse(options);
  if (!value || !value->IsObject()) return false;
  const json::Value* canvas = value->Find("canvas_id");
  return canvas != nullptr && canvas->IsString() && canvas->AsString() == canvasID;
}

// The plan checksum of the compiled plan computes and equals the run's.
bool checksumMatches(const CompiledPlan& plan, const WorkflowRunPO& run) {
  // A checksum that cannot be computed counts as a mismatch; its own error is not passed on.
  Result<std::string> checksum = NativeMemberPlanChecksum(&plan);
  return checksum && *checksum == run.PlanChecksum;
}

}  // namespace

const json::Record<NativeRunContextRefs>& NativeRunContextRefs::JsonRecord() {
  // Built once on first use and never freed, so the record stays valid even while other static
  // objects are being destroyed.
  static const auto& r = *new auto(
      json::Record<NativeRunContextRefs>("NativeRunContextRefs")
          .Field("native_member_execution", &NativeRunContextRefs::NativeMemberExecution,
                 json::kOmitEmpty)
          .Field("native_member_executions", &NativeRunContextRefs::NativeMemberExecutions,
                 json::kOmitEmpty)
          .Field("execution_node_ids", &NativeRunContextRefs::ExecutionNodeIDs, json::kOmitEmpty));
  return r;
}

// The test for an empty id matters: without it, a row with no run id and the bare prefix as its
// client id would pass as native.
bool IsNativeWorkflowRun(const WorkflowRunPO* run) {
  return run != nullptr && !run->WorkflowRunID.empty() &&
         run->ClientRunID == std::string(kNativeClientRunPrefix) + run->WorkflowRunID;
}

// Has three outcomes: an empty optional for a run that is not native, an error for a native run
// that does not hold together, and the recompiled snapshot for one that does.
Result<std::optional<NativeMediaSnapshot>> ReadNativeMemberExecution(const Store& store,
                                                                     const Context& ctx,
                                                                     const WorkflowRunPO* run) {
  if (!IsNativeWorkflowRun(run)) return std::optional<NativeMediaSnapshot>();
  // Besides rejecting incomplete rows, this makes it valid to dereference the agent run, project,
  // thread and canvas further down.
  if (run->SourceType != "ad_hoc" || run->SourceID.empty() || !run->InitiatorAgentRunID ||
      run->InitiatorAgentRunID->empty() || !run->ProjectID || !run->ThreadID || !run->CanvasID) {
    return Fail(readbackConflict("native run identity"));
  }
  NativeRunContextRefs refs;
  if (Status st = json::Unmarshal(run->ContextRefs.text, &refs); !st) {
    return Fail(readbackConflict("native run context"));
  }
  if (!refs.NativeMemberExecution && refs.NativeMemberExecutions.empty()) {
    return Fail(readbackConflict("native run context names no member execution"));
  }
  Result<nativeprotocol::NativeProtocolBinding> binding =
      database::ReadNativeProtocolTaskBinding(ctx, store.db(), run->SourceID);
  if (!binding) return Fail(binding.error());
  // The binding was found by SourceID alone, so the other columns still need comparing: a run row
  // that names the right task but another thread fails here.
  if (binding->TaskID != run->SourceID || binding->RunID != *run->InitiatorAgentRunID ||
      binding->ProjectID != *run->ProjectID || binding->ThreadID != *run->ThreadID ||
      binding->UserID != run->UserID ||
      binding->Protocol != nativeprotocol::kNativeMembersProtocol) {
    return Fail(readbackConflict("native run binding"));
  }
  if (!refs.NativeMemberExecutions.empty()) {
    // A context may name one member or a list, not both, since the two lead to different checks
    // and neither has precedence.
    if (refs.NativeMemberExecution) {
      return Fail(readbackConflict("native run context names both member executions"));
    }
    Result<NativeMediaSnapshot> graph =
        readNativeGraphExecution(store, ctx, *run, *binding, refs.NativeMemberExecutions);
    if (!graph) return Fail(graph.error());
    return std::optional<NativeMediaSnapshot>(std::move(*graph));
  }

  // The list is empty by now and a context naming neither form was refused above, so the optional
  // holds a value.
  const NativeMemberExecutionRef& ref = *refs.NativeMemberExecution;
  const nativeprotocol::Scope scope = binding->Scope();
  const nativeprotocol::Store facts = nativeprotocol::NewStore(store.db());
  Result<nativeprotocol::Admission> admission = facts.ReadAdmission(ctx, scope, ref.Member);
  if (!admission) return Fail(admission.error());
  // Being admitted is not enough: the admission must name this very run, so a second run for the
  // same member under another id is a conflict.
  if (admission->Outcome != nativeprotocol::kAdmissionAdmitted ||
      admission->ExecutionID != run->WorkflowRunID) {
    return Fail(readbackConflict("native member admission"));
  }
  Result<nativeprotocol::PreparedRead> prepared =
      nativeprotocol::ReadPreparedMembers(facts, ctx, scope, ref.RequestID);
  if (!prepared) return Fail(prepared.error());
  if (!optionsNameCanvas(prepared->Snapshot.Options.bytes, *run->CanvasID)) {
    return Fail(readbackConflict("native request canvas"));
  }
  const nativeprotocol::PreparedMember* member = nullptr;
  // Refs and Members are parallel lists; bounding by both keeps the index valid if their lengths
  // differ. The member is found by its ref, not by node id.
  for (size_t i = 0; i < prepared->Refs.size() && i < prepared->Snapshot.Members.size(); ++i) {
    if (prepared->Refs[i] == ref.Member) {
      member = &prepared->Snapshot.Members[i];
      break;
    }
  }
  if (member == nullptr) return Fail(readbackConflict("native member not prepared"));
  // Compiled under the run's own id, as MemberRun does, so that inputs and checksum can be
  // compared with the stored row.
  Result<NativeCompiledExecution> compiled =
      CompileNativeMediaSnapshot(ctx, *member, run->WorkflowRunID);
  if (!compiled) return Fail(compiled.error());
  if (!NativeExecutionInputsMatch(run->InputRefs.text,
                                  compiled->Snapshot.Execution.InputRefs.bytes) ||
      !checksumMatches(compiled->Plan, *run)) {
    return Fail(readbackConflict("native run inputs or checksum"));
  }
  return std::optional<NativeMediaSnapshot>(std::move(compiled->Snapshot));
}

// Repeats a graph submission from stored facts: resolves each listed member and its admission,
// derives the run id again, recompiles the plan and compares inputs, checksum and node runs. The
// caller has already matched the run with the binding.
Result<NativeMediaSnapshot> readNativeGraphExecution(
    const Store& store, const Context& ctx, const WorkflowRunPO& run,
    const nativeprotocol::NativeProtocolBinding& binding,
    std::span<const NativeMemberExecutionRef> executions) {
  // Rejecting an empty list also makes the call to front() below valid.
  if (executions.empty() || executions.size() > kNativeMaxMemberExecutions) {
    return Fail(readbackConflict("native member execution count"));
  }
  // The first entry decides which request is read, and the loop holds each entry to the same id.
  const std::string& requestID = executions.front().RequestID;
  const nativeprotocol::Scope scope = binding.Scope();
  const nativeprotocol::Store facts = nativeprotocol::NewStore(store.db());
  Result<nativeprotocol::PreparedRead> prepared =
      nativeprotocol::ReadPreparedMembers(facts, ctx, scope, requestID);
  if (!prepared) return Fail(prepared.error());
  if (!run.CanvasID || !optionsNameCanvas(prepared->Snapshot.Options.bytes, *run.CanvasID)) {
    return Fail(readbackConflict("native request canvas"));
  }
  // Pairs each ref with a pointer into prepared, which therefore has to stay unchanged until the
  // loop below is done.
  std::vector<std::pair<nativeprotocol::MemberRef, const nativeprotocol::PreparedMember*>> index;
  for (size_t i = 0; i < prepared->Refs.size() && i < prepared->Snapshot.Members.size(); ++i) {
    index.emplace_back(prepared->Refs[i], &prepared->Snapshot.Members[i]);
  }
  std::vector<std::string> executionIDs;
  std::vector<std::string> selected;
  std::map<std::string, std::string> expectedNodeRunIDs;  // node id -> node run id of a member
  std::vector<nativeprotocol::MemberRef> seen;
  for (const NativeMemberExecutionRef& entry : executions) {
    auto it = std::find_if(index.begin(), index.end(),
                           [&](const auto& p) { return p.first == entry.Member; });
    // A member that the request does not contain and a member listed twice get the same conflict.
    if (it == index.end() || std::find(seen.begin(), seen.end(), entry.Member) != seen.end()) {
      return Fail(readbackConflict("native graph member"));
    }
    seen.push_back(entry.Member);
    if (entry.RequestID != requestID) return Fail(readbackConflict("native graph request"));
    Result<nativeprotocol::Admission> admission = facts.ReadAdmission(ctx, scope, entry.Member);
    if (!admission) return Fail(admission.error());
    if (admission->Outcome != nativeprotocol::kAdmissionAdmitted) {
      return Fail(readbackConflict("native graph member not admitted"));
    }
    // Execution ids and node ids are collected in list order, the order GraphRun uses when it
    // derives the run id and compiles the plan.
    executionIDs.push_back(admission->ExecutionID);
    selected.push_back(it->second->NodeID);
    expectedNodeRunIDs[it->second->NodeID] =
        database::NativeMemberNodeRunID(admission->ExecutionID);
  }
  NativeRunContextRefs refs;
  // The caller passes on the member list alone, so the context is decoded again for its
  // execution_node_ids.
  if (Status st = json::Unmarshal(run.ContextRefs.text, &refs); !st) {
    return Fail(readbackConflict("native run context"));
  }
  std::vector<std::string> stored = refs.ExecutionNodeIDs;
  std::vector<std::string> wanted = selected;
  // Sorting copies makes the comparison ignore order but not repeats: ["b","a"] matches ["a","b"],
  // while ["a","a","b"] does not. selected itself keeps list order for the compile below.
  std::sort(stored.begin(), stored.end());
  std::sort(wanted.begin(), wanted.end());
  if (stored != wanted) return Fail(readbackConflict("native graph node selection"));
  // The run id is derived again from the admitted execution ids and not accepted as stored.
  if (NativeSubmissionID(executionIDs) != run.WorkflowRunID ||
      run.WorkflowID != run.WorkflowRunID || run.WorkflowVersion != 1) {
    return Fail(readbackConflict("native graph run identity"));
  }
  Result<NativeCompiledExecution> compiled =
      CompileNativeExecutionPlan(ctx, &prepared->Snapshot, run.WorkflowRunID, selected);
  if (!compiled) return Fail(compiled.error());
  if (!NativeExecutionInputsMatch(run.InputRefs.text,
                                  compiled->Snapshot.Execution.InputRefs.bytes) ||
      !checksumMatches(compiled->Plan, run)) {
    return Fail(readbackConflict("native graph inputs or checksum"));
  }
  Result<std::vector<WorkflowNodeRunPO>> nodeRuns = ListNodeRuns(store, ctx, run.WorkflowRunID);
  if (!nodeRuns) return Fail(nodeRuns.error());
  // Equal counts, together with the search for each plan node below, leave no room for extra rows
  // as long as the plan's node ids are distinct.
  if (nodeRuns->size() != compiled->Plan.Nodes.size()) {
    return Fail(readbackConflict("native graph node run count"));
  }
  for (const CompiledPlanNode& node : compiled->Plan.Nodes) {
    auto nodeRun =
        std::find_if(nodeRuns->begin(), nodeRuns->end(),
                     [&](const WorkflowNodeRunPO& n) { return n.NodeID == node.NodeID; });
    if (nodeRun == nodeRuns->end()) return Fail(readbackConflict("native graph node run missing"));
    auto expected = expectedNodeRunIDs.find(node.NodeID);
    // A selected member's node run id comes from its own execution id; a node that the plan adds
    // has its id built from the graph run and the node.
    const std::string want = expected != expectedNodeRunIDs.end()
                                 ? expected->second
                                 : NativeAuxiliaryNodeRunID(run.WorkflowRunID, node.NodeID);
    // Status is not compared, so a run that has started or finished can still be read back.
    if (nodeRun->NodeRunID != want || nodeRun->Attempt != 1 || nodeRun->NodeType != node.NodeType ||
        nodeRun->NodeInterface != node.NodeInterface) {
      return Fail(readbackConflict("native graph node run identity"));
    }
  }
  return std::move(compiled->Snapshot);
}

std::string NativeExportTargetID(std::string_view runID, std::string_view nodeID) {
  // The two ids are hashed as a JSON array, which keeps the boundary between them. Run "a" with
  // node "bc" gives ["a","bc"] and run "ab" with node "c" gives ["ab","c"]; simply joined, both
  // would be "abc".
  json::Value pair = json::Value::Array(
      {json::Value::String(std::string(runID)), json::Value::String(std::string(nodeID))});
  return std::string(kNativeExportTargetPrefix) + Sha256Hex(json::Write(pair));
}

// Returns the context text with one target per video editor node. Targets already recorded are
// checked and never replaced, so feeding the result back in with the same run and nodes returns it
// unchanged.
Result<std::string> NativeExportTargetContext(std::string_view contextRefs, std::string_view runID,
                                              std::span<const CompiledPlanNode> planNodes) {
  Result<json::Value> decoded = json::Parse(contextRefs);
  if (!decoded || !decoded->IsObject()) return Fail(Error::New("invalid native export context"));
  std::map<std::string, std::string> targets;
  for (const CompiledPlanNode& node : planNodes) {
    if (node.NodeInterface != kNativeVideoEditorInterface) continue;
    targets[node.NodeID] = NativeExportTargetID(runID, node.NodeID);
  }
  // The last member of a repeated key counts, as for any JSON object read into a map.
  std::map<std::string, const json::Value*> members;
  // The map also puts the keys in sorted order for the rebuild below. Its pointers lead into
  // decoded, which must outlive it.
  for (const json::Member& m : decoded->Members()) members[m.key] = &m.value;
  if (auto recorded = members.find("video_editor_export_targets"); recorded != members.end()) {
    const json::Value& stored = *recorded->second;
    std::map<std::string, std::string> have;
    // A recorded null counts as no targets: it passes for a plan without editors, while a plan
    // with one editor fails the size check, 0 against 1.
    if (stored.IsObject()) {
      for (const json::Member& m : stored.Members()) {
        if (!m.value.IsString()) return Fail(Error::New("invalid native export targets"));
        have[m.key] = m.value.AsString();
      }
    } else if (!stored.IsNull()) {
      return Fail(Error::New("invalid native export targets"));
    }
    // With equal sizes, finding each expected target is enough to show that the two maps are the
    // same.
    if (have.size() != targets.size()) return Fail(Error::New("invalid native export targets"));
    for (const auto& [node, id] : targets) {
      auto it = have.find(node);
      if (it == have.end() || it->second != id) {
        return Fail(Error::New("conflicting native export target"));
      }
    }
    // The original text is returned, not a re-encoded one, so key order and spacing stay as
    // stored.
    return std::string(contextRefs);
  }
  // Without editors the key is not added at all, not even as an empty object.
  if (targets.empty()) return std::string(contextRefs);
  json::Value entry = json::Value::Object();
  for (const auto& [node, id] : targets) entry.Append(node, json::Value::String(id));
  std::string out = "{";
  bool first = true;
  json::WriteOptions compact;
  // Keys inside nested values keep their stored order; just the top level is sorted, by the map.
  compact.sort_keys = false;
  auto add = [&](const std::string& key, const json::Value& value) {
    if (!first) out += ',';
    first = false;
    out += json::Write(json::Value::String(key));
    out += ':';
    json::AppendValue(out, value, compact);
  };
  bool added = false;
  for (const auto& [key, value] : members) {
    // Puts the new key in its sorted place: with execution_node_ids and zeta present it lands
    // between them. If no key sorts after it, the line below the loop appends it. The keys cannot
    // be equal, as a recorded one was handled above.
    if (!added && key > "video_editor_export_targets") {
      add("video_editor_export_targets", entry);
      added = true;
    }
    add(key, *value);
  }
  if (!added) add("video_editor_export_targets", entry);
  return out + "}";
}

// Rewrites ContextRefs in the caller's vector. An error ends the whole call, and runs handled
// before the failing one keep their new context.
Status ProjectNativeExportTargets(const Store& store, const Context& ctx,
                                  std::vector<WorkflowRunPO>* runs) {
  if (runs == nullptr) return Ok();
  // Holds pointers into *runs, which stay valid because the vector is not resized here.
  std::vector<WorkflowRunPO*> selected;
  for (WorkflowRunPO& run : *runs) {
    // A context that is empty, unreadable, not an object or without a native member key means the
    // run is not concerned; it is skipped without an error.
    if (run.ContextRefs.empty()) continue;
    Result<json::Value> context = json::Parse(run.ContextRefs.text);
    if (!context || !context->IsObject()) continue;
    if (context->Find("native_member_execution") == nullptr &&
        context->Find("native_member_executions") == nullptr) {
      continue;
    }
    // A run whose context does name native members must have the native client id as well; one
    // that lacks it fails the call for the whole list.
    if (!IsNativeWorkflowRun(&run)) return Error::New("invalid native Workflow identity");
    selected.push_back(&run);
  }
  // Returns before the query, which would otherwise be built from an empty id list.
  if (selected.empty()) return Ok();
  std::vector<std::string> ids;
  for (const WorkflowRunPO* run : selected) ids.push_back(run->WorkflowRunID);
  // One query covers the selected runs. Just three columns are loaded, so the other fields of
  // these rows must not be relied on.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<WorkflowNodeRunPO> editors,
      store.db()
          .Model<WorkflowNodeRunPO>()
          .Select("workflow_run_id, node_id, node_interface")
          .Where("? AND node_interface = ?", database::IDIn(store.db(), "workflow_run_id", ids),
                 std::string(kNativeVideoEditorInterface))
          .All(ctx));
  std::map<std::string, std::vector<CompiledPlanNode>> byRun;
  for (const WorkflowNodeRunPO& nodeRun : editors) {
    // Only the two fields that NativeExportTargetContext reads are filled. Several rows for one
    // node do no harm, as targets are keyed by node id.
    CompiledPlanNode node;
    node.NodeID = nodeRun.NodeID;
    node.NodeInterface = nodeRun.NodeInterface;
    byRun[nodeRun.WorkflowRunID].push_back(std::move(node));
  }
  for (WorkflowRunPO* run : selected) {
    NativeRunContextRefs refs;
    // The node list is required even when the run has no editor node.
    if (Status st = json::Unmarshal(run->ContextRefs.text, &refs);
        !st || refs.ExecutionNodeIDs.empty()) {
      return Error::New("invalid native export scope");
    }
    const std::set<std::string> scope(refs.ExecutionNodeIDs.begin(), refs.ExecutionNodeIDs.end());
    // A run without editors gets an empty list here and still goes through the call below, which
    // refuses recorded targets that have no editor to match.
    const std::vector<CompiledPlanNode>& nodes = byRun[run->WorkflowRunID];
    for (const CompiledPlanNode& node : nodes) {
      // An editor node run must belong to the nodes the context says were executed; a target for
      // another node would widen the run's recorded scope.
      if (!scope.contains(node.NodeID)) {
        return Error::New("native export outside execution scope");
      }
    }
    Result<std::string> context =
        NativeExportTargetContext(run->ContextRefs.text, run->WorkflowRunID, nodes);
    if (!context) return Fail(context.error());
    run->ContextRefs = orm::Json(std::move(*context));
  }
  return Ok();
}

}  // namespace zelnor::workflow
