// The graph compiler: an authored GraphDraft becomes a CompiledPlan. Nodes are checked and
// normalised against the node catalogue, the active edges kept, writes and reads derived, prompt
// dependencies added, cycles and invalid bindings refused, the nodes ordered topologically with the
// draft order as tie-break, each node's successors listed and the plan checksummed. Pure: the only
// shared data are the default catalogue and the mention pattern, both immutable once built, so any
// number of compilations may run at once. Every stage is linear in nodes, edges and input-ref
// bytes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/graph.h"
#include "zelnor/workflow/node_registry.h"
#include "zelnor/workflow/state.h"

namespace zelnor::workflow {

// Compiles a draft. Guards, in order: a null draft (InputValidationError on "graph_draft"), a null
// option, an empty workflow id, a version below 1, a draft without nodes (InputValidationError on
// "graph_draft.nodes"). The first failing stage ends the call with its error unchanged; there is no
// partial result.
Result<CompileResult> CompileGraphDraft(const GraphDraft* draft, const CompileOption* option);

// The compiled nodes in draft order and the set of their ids.
struct NormalizedNodes {
  std::vector<CompiledPlanNode> Nodes;
  std::unordered_set<std::string> Index;
  DecodedInputRefs Decoded;  // per node, its normalised input refs as decoded (for later stages)
};

// A node's input refs edited by one or more normalisation steps: the text, and its decoded object
// when it decodes as one (decoded at most once); `Changed` once a step edited the object, which is
// then encoded once at the end.
struct InputRefsEdit {
  explicit InputRefsEdit(const RawMessage& refs);

  const RawMessage* Original;
  json::Value Object;  // the decoded object; null when the refs are empty or no object
  bool IsObject = false;
  bool Changed = false;

  // The refs as they now stand: the original bytes when unchanged, else the sorted compact object.
  Result<RawMessage> Encoded() const;
};

struct StrippedInputRefs {
  RawMessage InputRefs;
  std::vector<std::string> Dropped;  // sorted
};

}  // namespace zelnor::workflow
