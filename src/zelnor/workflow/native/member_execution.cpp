/*
 * Turns the execution JSON carried by a prepared member into a compiled one-node plan, and
 * compares run inputs. CompileNativeMediaSnapshot chooses the JSON, canonicalises it, decodes it
 * strictly, checks it against the member, compiles it and renders its inputs once. Later steps
 * lean on earlier checks, so their order matters, and the first failure ends the call. The
 * JsonRecord tables drive both decoding and encoding and are the only state kept between calls.
 */
#include "zelnor/workflow/native/member_execution.h"

#include <set>
#include <utility>

#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/workflow/compiler.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_selector.h"
#include "zelnor/workflow/native/frozen_inputs_internal.h"
#include "zelnor/workflow/native/identifiers.h"
#include "zelnor/workflow/native/member_execution_internal.h"
#include "zelnor/workflow/state_render.h"

namespace zelnor::workflow {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

const json::Record<NativeMediaExecution>& NativeMediaExecution::JsonRecord() {
  // Built on the first call and never deleted, so references to the table stay valid even while
  // other statics are destroyed at exit.
  static const auto& r =
      *new auto(json::Record<NativeMediaExecution>("NativeMediaExecution")
                    .Field("graph_draft", &NativeMediaExecution::Draft)
                    .Field("input_refs", &NativeMediaExecution::InputRefs, json::kOmitEmpty));
  return r;
}

// Resources has no kOmitEmpty, so a record without pins still encodes "resources":null. Adding the
// flag would change the encoded bytes, which the Encoding test compares exactly.
const json::Record<NativeMediaSnapshot>& NativeMediaSnapshot::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<NativeMediaSnapshot>("NativeMediaSnapshot")
          .Field("execution", &NativeMediaSnapshot::Execution)
          .Field("resources", &NativeMediaSnapshot::Resources)
          .Field("dependencies", &NativeMediaSnapshot::Dependencies, json::kOmitEmpty)
          .Field("dependency_inputs", &NativeMediaSnapshot::DependencyInputs, json::kOmitEmpty)
          .Field("entity_pins", &NativeMediaSnapshot::EntityPins, json::kOmitEmpty));
  return r;
}

const json::Record<NativeMemberExecutionRef>& NativeMemberExecutionRef::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<NativeMemberExecutionRef>("NativeMemberExecutionRef")
                    .Field("request_id", &NativeMemberExecutionRef::RequestID)
                    .Field("member", &NativeMemberExecutionRef::Member));
  return r;
}

// The result refers into `member`, so it must not outlive the member or a change to it.
const json::RawJSON& nativeMemberExecutionJSON(const nativeprotocol::PreparedMember& member) {
  // A retry attempt can be present without an execution of its own, so presence alone does not
  // decide.
  if (member.RetryAttempt && !member.RetryAttempt->Execution.bytes.empty()) {
    return member.RetryAttempt->Execution;
  }
  return member.Execution;
}

Result<NativeMediaSnapshot> decodeNativeMediaSnapshot(std::string_view canonical) {
  NativeMediaSnapshot snapshot;
  if (Status st = json::Unmarshal(canonical, &snapshot, json::kStrict); !st) {
    return Fail(Errorf("%w: execution record: %v", ErrInvalid, st.error()));
  }
  return snapshot;
}

Result<NativeCompiledExecution> CompileNativeMediaSnapshot(
    const Context& ctx, const nativeprotocol::PreparedMember& member,
    std::string_view executionID) {
  // 1-2: the record, canonical and strictly decoded, of one node and nothing upstream.
  Result<std::string> canonical =
      nativeprotocol::CanonicalJSON(nativeMemberExecutionJSON(member).bytes);
  if (!canonical) return Fail(canonical.error());
  Result<NativeMediaSnapshot> snapshot = decodeNativeMediaSnapshot(*canonical);
  if (!snapshot) return Fail(snapshot.error());
  // `draft` and `node` refer into *snapshot, which therefore may be moved only in the final
  // return.
  const GraphDraft& draft = snapshot->Execution.Draft;
  // Even an edge from the node to itself is refused. The size check also makes front() below
  // valid.
  if (draft.Nodes.size() != 1 || !draft.Edges.empty()) {
    return Fail(Errorf("%w: member execution must hold one node and no edges", ErrInvalid));
  }
  // An empty list counts as absent. A record from NativeMemberRecordOf for a node with incoming
  // edges carries Dependencies and is refused here.
  if ((snapshot->Dependencies && !snapshot->Dependencies->empty()) ||
      (snapshot->DependencyInputs && !snapshot->DependencyInputs->empty())) {
    return Fail(Errorf("%w: member execution must not carry dependencies", ErrInvalid));
  }
  const GraphDraftNode& node = draft.Nodes.front();
  // 3: resource limit.
  const size_t limit = node.NodeInterface == kNativeVideoEditorInterface
                           ? kNativeMaxVideoEditorResources
                           : kNativeMaxResources;
  // The limit is inclusive: 50 pins pass and 51 fail, or 500 and 501 for the editor. It follows
  // the record's own interface, which is compared with the member only in the next check.
  const size_t resourceCount = snapshot->Resources ? snapshot->Resources->size() : 0;
  if (resourceCount > limit) {
    return Fail(Errorf("%w: member execution pins more than %d resources", ErrInvalid,
                       static_cast<int64_t>(limit)));
  }
  // 4-6: the node against the member.
  if (node.ID != member.NodeID || node.NodeInterface != member.NodeInterface ||
      (node.NodeType != "task" && node.NodeType != "agent")) {
    return Fail(Errorf("%w: member execution node does not match the member", ErrConflict));
  }
  // The interface equals the member's by now, so one lookup covers both.
  if (FindNativeMemberInterface(node.NodeInterface) == nullptr) {
    return Fail(Errorf("%w: interface %q cannot be a member", ErrInvalid, node.NodeInterface));
  }
  // Only task and agent get this far, so comparing the two booleans refuses both mixtures: a task
  // with the agent interface and an agent with another one.
  if ((node.NodeInterface == kNativeAgentInterface) != (node.NodeType == "agent")) {
    return Fail(Errorf("%w: agent node type and interface disagree", ErrConflict));
  }
  // 7: pins.
  if (snapshot->Resources) {
    std::set<std::string> keys;
    for (const FrozenResourceRef& pin : *snapshot->Resources) {
      // insert() reports false for a key already in the set, so the second of two pins with one
      // identity key fails.
      if (!validNativePin(pin) || !keys.insert(pin.IdentityKey()).second) {
        return Fail(Errorf("%w: invalid or repeated resource pin", ErrInvalid));
      }
    }
  }
  // 8: compile.
  CompileOption option{std::string(executionID), 1};
  Result<CompileResult> compiled = CompileGraphDraft(&draft, &option);
  if (!compiled) return Fail(compiled.error());
  // Checked again on the plan because front() is taken from its nodes below.
  if (compiled->Plan.Nodes.size() != 1 ||
      (compiled->Plan.Edges && !compiled->Plan.Edges->empty())) {
    return Fail(Errorf("%w: member plan must hold one node", ErrConflict));
  }
  // 9-10: everything the node reads must be in its own run input.
  InputSelectorScope scope;
  if (!snapshot->Execution.InputRefs.bytes.empty()) {
    Result<json::Value> runInput = DecodeGenericJSON(snapshot->Execution.InputRefs.bytes);
    if (!runInput) return Fail(Errorf("%w: member run input: %v", ErrInvalid, runInput.error()));
    scope.RunInput = std::move(*runInput);
  }
  const CompiledPlanNode& planNode = compiled->Plan.Nodes.front();
  // The rendered text is dropped; only success counts. The scope holds nothing but the run input,
  // so a $ref to ["run","input",key] resolves when that key is present, while one to
  // ["nodes","up",...] fails with the selector error.
  Result<std::string> rendered =
      RenderWorkflowStateInputsWithContext(ctx, planNode.InputRefs.bytes, planNode.Reads, &scope);
  if (!rendered) return Fail(rendered.error());
  return NativeCompiledExecution{std::move(compiled->Plan), std::move(*snapshot)};
}

bool NativeExecutionInputsMatch(std::string_view actual, std::string_view expected) {
  Result<std::string> a = nativeprotocol::CanonicalJSON(actual.empty() ? "{}" : actual);
  Result<std::string> b = nativeprotocol::CanonicalJSON(expected.empty() ? "{}" : expected);
  // Both sides must canonicalise, so "{" does not match "{". Key order and spacing do not matter,
  // but number spelling does: 1 and 1.0 differ.
  return a && b && *a == *b;
}

}  // namespace zelnor::workflow
