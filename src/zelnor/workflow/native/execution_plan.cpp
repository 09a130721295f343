/*
 * Turns a prepared request and a selection of its members into the workflow plan to run and the
 * record that goes with it. The plan is read from the request's options, compiled as a whole
 * graph, and held against the stored record of each member. After that the selection is widened by
 * the resource attachments it needs, cut out of the graph and compiled again. The checks fail as
 * ErrInvalid for malformed input or ErrConflict for parts that disagree, and the first failing one
 * decides what the caller sees, so their order is part of the behaviour.
 */
#include "zelnor/workflow/native/execution_plan.h"

#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/workflow/compiler.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_selector.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/native/frozen_inputs_internal.h"
#include "zelnor/workflow/native/identifiers.h"
#include "zelnor/workflow/native/member_execution_internal.h"
#include "zelnor/workflow/state_render.h"

namespace zelnor::workflow {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

// The options read leniently, for their `execution_plan` member alone.
struct NativePlanOptions {
  RawMessage ExecutionPlan;
  static const json::Record<NativePlanOptions>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<NativePlanOptions>("NativePlanOptions")
                      .Field("execution_plan", &NativePlanOptions::ExecutionPlan));
    return r;
  }
};

Error invalid(std::string_view what) { return Errorf("%w: execution plan: %s", ErrInvalid, what); }
Error conflict(std::string_view what) {
  return Errorf("%w: execution plan: %s", ErrConflict, what);
}

// Standard encodings compared; an encoding failure never matches.
template <class A, class B>
bool sameEncoding(const A& a, const B& b) {
  // An absent optional and a present but empty one encode differently, and list order counts, so a
  // record must spell both as the plan does.
  Result<std::string> ea = json::Marshal(a);
  Result<std::string> eb = json::Marshal(b);
  return ea && eb && *ea == *eb;
}

Result<std::string> canonicalRecord(const GraphDraftNode& node) {
  Result<std::string> encoded = json::Marshal(node);
  if (!encoded) return Fail(encoded.error());
  return nativeprotocol::CanonicalJSON(*encoded);
}

// A missing pin reads as an empty one, so two sides without a pin agree. The view points into the
// map and must not outlive it.
std::string_view pinOf(const std::map<std::string, std::string>& pins, const std::string& id) {
  auto it = pins.find(id);
  return it == pins.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

// The strict reading refuses a key that is not listed here, so a new field must be added to this
// list before options may carry it.
const json::Record<NativeExecutionPlan>& NativeExecutionPlan::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<NativeExecutionPlan>("NativeExecutionPlan")
                    .Field("mode", &NativeExecutionPlan::Mode)
                    .Field("execution_node_ids", &NativeExecutionPlan::ExecutionNodeIDs)
                    .Field("graph_draft", &NativeExecutionPlan::Draft)
                    .Field("input_refs", &NativeExecutionPlan::InputRefs)
                    .Field("resources", &NativeExecutionPlan::Resources, json::kOmitEmpty)
                    .Field("entity_pins", &NativeExecutionPlan::EntityPins, json::kOmitEmpty));
  return r;
}

Result<std::optional<NativeExecutionPlan>> ReadNativeExecutionPlan(std::string_view options) {
  NativePlanOptions lenient;
  json::ReadOptions read;
  // A key repeated in the options is tolerated and the last one counts. A repeat inside the plan's
  // own object is still refused, as the plan is kept as raw text here and read again below.
  read.duplicates = json::Duplicates::kLastWins;
  if (Status st = json::Unmarshal(options, &lenient, json::kLenient, read); !st) {
    return Fail(st.error());
  }
  // A missing plan gives none. An explicit null is kept as the text null and decodes to a plan
  // with default fields, which the mode check refuses on compiling.
  if (lenient.ExecutionPlan.bytes.empty()) return std::optional<NativeExecutionPlan>();
  Result<std::string> canonical = nativeprotocol::CanonicalJSON(lenient.ExecutionPlan.bytes);
  if (!canonical) return Fail(canonical.error());
  NativeExecutionPlan plan;
  if (Status st = json::Unmarshal(*canonical, &plan, json::kStrict); !st) {
    return Fail(Errorf("%w: execution plan: %v", ErrInvalid, st.error()));
  }
  return std::optional<NativeExecutionPlan>(std::move(plan));
}

// The maps below hold string views and pointers into the snapshot, the plan and the full plan, so
// none of these may be changed or moved before the last lookup. The result is filled in at the
// very end, so a failure leaves nothing half built.
Result<NativeCompiledExecution> CompileNativeExecutionPlan(
    const Context& ctx, const nativeprotocol::PreparedSnapshot* snapshot,
    std::string_view executionID, std::span<const std::string> selected) {
  // 1: a full-graph plan that fits the members.
  if (snapshot == nullptr) return Fail(invalid("prepared request is required"));
  Result<std::optional<NativeExecutionPlan>> read =
      ReadNativeExecutionPlan(snapshot->Options.bytes);
  if (!read) {
    if (read.error().Is(ErrInvalid)) return Fail(read.error());
    return Fail(Errorf("%w: execution plan: %v", ErrInvalid, read.error()));
  }
  if (!*read) return Fail(invalid("options hold no execution plan"));
  const NativeExecutionPlan& plan = **read;
  if (plan.Mode != kNativeFullDAGMode) return Fail(invalid("mode is not full_dag"));
  if (plan.Draft.Nodes.empty() || plan.Draft.Nodes.size() > kNativeMaxPlanNodes) {
    return Fail(invalid("graph must hold 1 to 64 nodes"));
  }
  // Equal counts here and distinct known ids in step 3 together make the list name every member:
  // five distinct ids out of five members leave none out.
  if (plan.ExecutionNodeIDs.size() != snapshot->Members.size()) {
    return Fail(invalid("execution node ids do not fit the members"));
  }

  // 2: members known by node id.
  std::unordered_map<std::string_view, const nativeprotocol::PreparedMember*> members;
  size_t editorMembers = 0;
  for (const nativeprotocol::PreparedMember& member : snapshot->Members) {
    const NativeMemberInterface* entry = FindNativeMemberInterface(member.NodeInterface);
    if (!members.emplace(member.NodeID, &member).second || entry == nullptr ||
        member.OutputSlot != entry->OutputSlot || member.LogicalHandle != member.NodeID) {
      return Fail(invalid("member does not fit its node"));
    }
    if (member.NodeInterface == kNativeVideoEditorInterface) ++editorMembers;
  }
  // 3: execution node ids name the members, once each.
  {
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : plan.ExecutionNodeIDs) {
      if (!members.contains(id) || !seen.insert(id).second) {
        return Fail(conflict("execution node ids do not name the members"));
      }
    }
  }
  // 4: the full plan.
  CompileOption option{std::string(executionID), 1};
  // The whole graph is compiled even for a small selection, because the members' recorded
  // dependencies and inputs are compared with it. The same option, version 1, serves the
  // submission below.
  Result<CompileResult> full = CompileGraphDraft(&plan.Draft, &option);
  if (!full) return Fail(full.error());
  const CompiledPlan& fullPlan = full->Plan;
  // 5-7: static outputs, and the plan is its own frozen form.
  Result<NativeStaticOutputs> statics =
      NativeStaticResourceOutputs(ctx, fullPlan, plan.InputRefs.bytes);
  if (!statics) return Fail(statics.error());
  Result<FrozenNativeGraph> frozen = FreezeNativeGraphInputs(fullPlan, plan.InputRefs.bytes);
  if (!frozen) return Fail(frozen.error());
  {
    Result<std::string> canonical = nativeprotocol::CanonicalJSON(plan.InputRefs.bytes);
    // The comparison is of text, so the plan must already be in frozen form: a value written 1.0
    // where freezing gives 1 is refused, and so is a value that freezing would leave out.
    if (!canonical || *canonical != frozen->Values) {
      return Fail(conflict("input refs are not the frozen value map"));
    }
  }
  // 8-9: plan resources.
  if (plan.Resources.size() >
      kNativeMaxResources + kNativeMaxVideoEditorResources * editorMembers) {
    // This bound is wide, since each video editor member raises it; pins that no editor uses are
    // held to the plain limit in step 11, once the members' pins are known.
    return Fail(invalid("too many resources"));
  }
  std::unordered_map<std::string, const FrozenResourceRef*> resources;
  for (const FrozenResourceRef& pin : plan.Resources) {
    if (!validNativePin(pin) || !resources.emplace(pin.IdentityKey(), &pin).second) {
      return Fail(invalid("invalid or repeated resource pin"));
    }
  }
  std::unordered_map<std::string_view, const GraphDraftNode*> draftNodes;
  for (const GraphDraftNode& node : plan.Draft.Nodes) draftNodes.emplace(node.ID, &node);

  // 10: every node of the full plan against its member, or as a resource attachment.
  std::unordered_set<std::string> editorUsed;
  std::set<std::string> counted;
  std::optional<InputSelectorScope> availability;  // built for the first media/editor member
  for (const CompiledPlanNode& node : fullPlan.Nodes) {
    auto found = members.find(node.NodeID);
    if (found == members.end()) {
      if (node.NodeInterface != kNativeResourceAttachInterface) {
        return Fail(conflict("a node that is no member must be a resource attachment"));
      }
      // An attachment's resource counts toward the limit even when the plan pins nothing for it.
      // Without a static output or a string id it adds nothing.
      if (auto output = statics->find(node.NodeID); output != statics->end()) {
        const json::Value* id = output->second.Find("resource_id");
        if (id != nullptr && id->IsString()) counted.insert(id->AsString());
      }
      continue;
    }
    const nativeprotocol::PreparedMember& member = *found->second;
    // 10.1-10.2
    Result<std::string> canonical =
        nativeprotocol::CanonicalJSON(nativeMemberExecutionJSON(member).bytes);
    if (!canonical) return Fail(canonical.error());
    Result<NativeMediaSnapshot> record = decodeNativeMediaSnapshot(*canonical);
    if (!record) return Fail(record.error());
    const GraphDraft& memberDraft = record->Execution.Draft;
    if (memberDraft.Nodes.size() != 1 || !memberDraft.Edges.empty()) {
      return Fail(invalid("member execution must hold one node and no edges"));
    }
    // 10.3
    if (record->EntityPins.size() > 1 ||
        pinOf(record->EntityPins, node.NodeID) != pinOf(plan.EntityPins, node.NodeID)) {
      return Fail(conflict("member entity pin differs from the plan"));
    }
    // 10.4
    std::optional<NativeDependencyInputs> dependencyInputs =
        NativeMemberDependencyInputs(fullPlan, node.NodeID, *statics);
    if (!sameEncoding(record->DependencyInputs, dependencyInputs)) {
      return Fail(conflict("member dependency inputs differ from the plan"));
    }
    // 10.5
    std::optional<std::vector<CompiledPlanEdge>> incoming;
    // incoming stays absent for a node without incoming edges, as an empty list would encode
    // differently. Edges keep the full plan's order, so the record must list them in that order
    // too.
    if (fullPlan.Edges) {
      for (const CompiledPlanEdge& edge : *fullPlan.Edges) {
        if (edge.ToNodeID != node.NodeID) continue;
        if (!incoming) incoming.emplace();
        incoming->push_back(edge);
      }
    }
    if (!sameEncoding(record->Dependencies, incoming)) {
      return Fail(conflict("member dependencies differ from the plan"));
    }
    // 10.6-10.7
    const bool editor = node.NodeInterface == kNativeVideoEditorInterface;
    const size_t memberResources = record->Resources ? record->Resources->size() : 0;
    if (memberResources > (editor ? kNativeMaxVideoEditorResources : kNativeMaxResources)) {
      return Fail(invalid("member pins too many resources"));
    }
    if (record->Resources) {
      for (const FrozenResourceRef& pin : *record->Resources) {
        std::string key = pin.IdentityKey();
        auto planPin = resources.find(key);
        // The key finds the plan's pin, but the two must also be equal as whole records, so
        // matching identity alone is not enough.
        if (planPin == resources.end() || !(*planPin->second == pin)) {
          return Fail(conflict("member resource differs from the plan"));
        }
        // A pin used by an editor and by another member lands in both sets, and it counts: step 11
        // adds to counted and takes nothing away.
        if (editor) {
          editorUsed.insert(std::move(key));
        } else {
          counted.insert(std::move(key));
        }
      }
    }
    // 10.8
    {
      auto nodeInputs = frozen->NodeInputs.find(node.NodeID);
      Result<std::string> inputs = nativeprotocol::CanonicalJSON(record->Execution.InputRefs.bytes);
      if (!inputs || nodeInputs == frozen->NodeInputs.end() || *inputs != nodeInputs->second) {
        return Fail(conflict("member inputs differ from the plan"));
      }
    }
    // 10.9
    {
      if (member.NodeInterface != node.NodeInterface) {
        return Fail(conflict("member interface differs from the plan"));
      }
      auto planNode = draftNodes.find(node.NodeID);
      Result<std::string> memberNode = canonicalRecord(memberDraft.Nodes.front());
      if (planNode == draftNodes.end() || !memberNode) {
        return Fail(conflict("member draft node differs from the plan"));
      }
      Result<std::string> expected = canonicalRecord(*planNode->second);
      if (!expected || *expected != *memberNode) {
        return Fail(conflict("member draft node differs from the plan"));
      }
    }
    // 10.10
    if (IsNativeMediaEditorInterface(node.NodeInterface)) {
      // The scope is the same for each member, so it is built once. It holds the run input and the
      // static outputs alone, so an input that waits for another member's result does not render.
      if (!availability) {
        Result<json::Value> parsed = DecodeGenericJSON(plan.InputRefs.bytes);
        if (!parsed) {
          return Fail(Errorf("%w: execution plan input refs: %v", ErrInvalid, parsed.error()));
        }
        availability.emplace();
        availability->RunInput = std::move(*parsed);
        availability->NodeOutputs = *statics;
      }
      Result<std::string> rendered = RenderWorkflowStateInputsWithContext(
          ctx, node.InputRefs.bytes, node.Reads, &*availability);
      // The rendered result is dropped; what matters is whether it could be made, and the
      // renderer's own error gives way to one fixed expectation naming the node.
      if (!rendered) {
        return Fail(InputValidationError(node.NodeID, "", "input_refs",
                                         std::string(kNativeAvailabilityExpected), ErrInvalid)
                        .AsError());
      }
    }
  }
  // 11: resources outside video editor members count.
  for (const auto& [key, pin] : resources) {
    if (!editorUsed.contains(key)) counted.insert(key);
  }
  if (counted.size() > kNativeMaxResources) return Fail(invalid("too many counted resources"));
  // 12
  for (const auto& [id, member] : members) {
    // Step 10 walks the graph's nodes and would not meet a member whose node is missing, so the
    // members are walked here.
    if (!draftNodes.contains(id)) return Fail(conflict("member node is not in the graph"));
  }
  // 13: the selection.
  std::unordered_set<std::string> inSet;
  for (const std::string& id : selected) {
    if (!members.contains(id) || !inSet.insert(id).second) {
      return Fail(invalid("selection must name distinct members"));
    }
  }
  if (inSet.empty()) return Fail(invalid("selection is empty"));
  // 14: closure over the edges.
  if (fullPlan.Edges) {
    // Repeats until a pass adds nothing, since an added node may have producers of its own.
    // Selecting pre, fed by the attachment att: the first pass adds att, the second adds nothing
    // and ends the loop.
    for (bool added = true; added;) {
      added = false;
      for (const CompiledPlanEdge& edge : *fullPlan.Edges) {
        if (!inSet.contains(edge.ToNodeID) || inSet.contains(edge.FromNodeID)) continue;
        // Non-members are attachments by step 10, so they may be pulled in; a member has to be
        // selected by the caller.
        if (members.contains(edge.FromNodeID)) {
          return Fail(conflict("a selected member depends on an unselected member"));
        }
        inSet.insert(edge.FromNodeID);
        added = true;
      }
    }
  }
  // 15: the submission's draft, compiled.
  GraphDraft submission;
  // Copied in the graph's order, so the order of the selection does not affect the result.
  for (const GraphDraftNode& node : plan.Draft.Nodes) {
    if (inSet.contains(node.ID)) submission.Nodes.push_back(node);
  }
  for (const GraphDraftEdge& edge : plan.Draft.Edges) {
    if (inSet.contains(edge.Source) && inSet.contains(edge.Target))
      submission.Edges.push_back(edge);
  }
  Result<CompileResult> compiled = CompileGraphDraft(&submission, &option);
  if (!compiled) return Fail(compiled.error());
  // 16
  NativeCompiledExecution out;
  out.Plan = std::move(compiled->Plan);
  out.Snapshot.Execution.Draft = std::move(submission);
  // The run input, resources and entity pins are the whole plan's, not narrowed to the selection.
  out.Snapshot.Execution.InputRefs = plan.InputRefs;
  if (!plan.Resources.empty()) out.Snapshot.Resources = plan.Resources;
  out.Snapshot.EntityPins = plan.EntityPins;
  return out;
}

}  // namespace zelnor::workflow
