// The member record a preparer writes for node `id` of a frozen graph plan: the node with its
// frozen inputs, its incoming edges, its dependency inputs and the pins it names. Shared by the
// native test fixtures and the benchmarks that build prepared requests; no test framework.
#pragma once

#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/workflow/compiler.h"
#include "zelnor/workflow/native/execution_plan.h"
#include "zelnor/workflow/native/frozen_inputs.h"
#include "zelnor/workflow/native/member_execution.h"

namespace zelnor::workflow::nativetesting {

// Resources are given by identity key; the node's entity pin is carried when the plan has one.
inline Result<NativeMediaSnapshot> NativeMemberRecordOf(
    const NativeExecutionPlan& plan, const std::string& id,
    const std::vector<std::string>& resourceKeys) {
  const GraphDraftNode* draftNode = nullptr;
  for (const GraphDraftNode& node : plan.Draft.Nodes) {
    if (node.ID == id) draftNode = &node;
  }
  if (draftNode == nullptr) return Fail(Errorf("no draft node %s", id));
  CompileOption option{"exec", 1};
  Result<CompileResult> full = CompileGraphDraft(&plan.Draft, &option);
  if (!full) return Fail(full.error());
  Context ctx;
  Result<NativeStaticOutputs> statics =
      NativeStaticResourceOutputs(ctx, full->Plan, plan.InputRefs.bytes);
  if (!statics) return Fail(statics.error());
  Result<FrozenNativeGraph> frozen = FreezeNativeGraphInputs(full->Plan, plan.InputRefs.bytes);
  if (!frozen) return Fail(frozen.error());

  NativeMediaSnapshot record;
  record.Execution.Draft.Nodes = {*draftNode};
  record.Execution.InputRefs = RawMessage(frozen->NodeInputs.at(id));
  if (full->Plan.Edges) {
    for (const CompiledPlanEdge& edge : *full->Plan.Edges) {
      if (edge.ToNodeID != id) continue;
      if (!record.Dependencies) record.Dependencies.emplace();
      record.Dependencies->push_back(edge);
    }
  }
  record.DependencyInputs = NativeMemberDependencyInputs(full->Plan, id, *statics);
  if (!resourceKeys.empty()) {
    record.Resources.emplace();
    for (const std::string& key : resourceKeys) {
      for (const FrozenResourceRef& pin : plan.Resources) {
        if (pin.IdentityKey() == key) record.Resources->push_back(pin);
      }
    }
  }
  if (auto pin = plan.EntityPins.find(id); pin != plan.EntityPins.end()) {
    record.EntityPins[id] = pin->second;
  }
  return record;
}

}  // namespace zelnor::workflow::nativetesting
