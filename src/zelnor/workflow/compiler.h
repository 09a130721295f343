// The graph compiler: an authored GraphDraft becomes a CompiledPlan. Nodes are checked and
// normalised against the node catalogue, the active edges kept, writes and reads derived, prompt
// dependencies added, cycles and invalid bindings refused, the nodes ordered topologically with the
// draft order as tie-break, each node's successors listed and the plan checksummed. Pure: the only
// shared data are the default catalogue and the mention pattern, both immutable once built, so any
// number of compilations may run at once. Every stage is linear in nodes, edges and input-ref bytes.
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

// The built-in catalogue, built at its first use and only read afterwards (shared by every
// compilation).
const NodeSpecRegistry& defaultCompileNodeSpecRegistry();

// The compiled nodes in draft order and the set of their ids.
struct NormalizedNodes {
  std::vector<CompiledPlanNode> Nodes;
  std::unordered_set<std::string> Index;
  DecodedInputRefs Decoded;  // per node, its normalised input refs as decoded (for later stages)
};

// Checks and normalises every draft node in draft order (ids compared exactly); the first failure
// ends the call.
Result<NormalizedNodes> normalizeNodes(std::span<const GraphDraftNode> draftNodes,
                                       const NodeSpecRegistry* registry);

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

// The object's runtime context keys (canvas_id, canvasId, project_id, projectId, thread_id,
// threadId) removed; the removed keys, sorted.
std::vector<std::string> stripRuntimeContextKeys(InputRefsEdit& refs);
// A fractional `duration` of a media generation node moved to `duration_float` (an existing one
// wins); true when the object changed.
bool moveFractionalDuration(std::string_view nodeInterface, InputRefsEdit& refs);
// The deprecated media resource keys of a media generation node's refs, sorted (not removed).
std::vector<std::string> deprecatedMediaResourceKeys(std::string_view nodeInterface,
                                                     const InputRefsEdit& refs);
// The properties of a closed input schema (additionalProperties false, non-empty properties), or
// nullptr when the interface has none (blank, unknown, open or empty schema, no catalogue).
const json::Value* closedInputProperties(std::string_view nodeInterface,
                                         const NodeSpecRegistry* registry);

struct StrippedInputRefs {
  RawMessage InputRefs;
  std::vector<std::string> Dropped;  // sorted
};
// The input refs without runtime context keys, unchanged (same bytes) when none was present or the
// refs are empty, not JSON or not an object.
Result<StrippedInputRefs> stripRuntimeContextInputRefsWithReport(const RawMessage& inputRefs);
// A fractional `duration` of a media generation node moved to `duration_float`; else unchanged.
Result<RawMessage> normalizeMediaGenerateDurationInputRefs(std::string_view nodeInterface,
                                                           const RawMessage& inputRefs);
// The input refs of a media generation node without deprecated media resource keys.
Result<StrippedInputRefs> stripDeprecatedMediaResourceInputRefsWithReport(
    std::string_view nodeInterface, const RawMessage& inputRefs);
// Fails with an InputValidationError on "input_refs.<first key>" when a media generation node's
// refs carry deprecated media resource keys.
Status rejectDeprecatedMediaResourceInputRefs(std::string_view nodeID,
                                              std::string_view nodeInterface,
                                              const RawMessage& inputRefs);
// Fails with an InputValidationError on "input_refs.<first key>" for keys a closed input schema
// does not declare.
Status rejectUnsupportedInputRefs(std::string_view nodeID, std::string_view nodeInterface,
                                  const RawMessage& inputRefs, const NodeSpecRegistry* registry);

// Fails with an InputValidationError on "reads.<key>.sources" for the first read (in key order)
// whose sources nest deeper than kMaxStateReadSourceLevels; walks no deeper than that.
Status validateStateReadNesting(std::string_view nodeID, const WorkflowStateReads& reads);
// True for a read of the run input: `source` "run_input" without nested sources, or nested sources
// that all are.
bool isRunInputStateRead(const WorkflowStateRead& read);
// The authored reads, which must all read the run input (node-to-node reads come from edges).
Result<WorkflowStateReads> filterRunInputReads(std::string_view nodeID,
                                               const WorkflowStateReads& reads);
// Fails with an InputValidationError on "reads.<first key>" for read keys a closed input schema
// does not declare.
Status validateStateReadInputKeys(std::string_view nodeID, std::string_view nodeInterface,
                                  const WorkflowStateReads& reads,
                                  const NodeSpecRegistry* registry);

// The edges of the draft that are not disabled, in draft order, their endpoints checked against the
// node index.
Result<std::vector<CompiledPlanEdge>> normalizeEdges(std::span<const GraphDraftEdge> edges,
                                                     const std::unordered_set<std::string>& index);

// Fails with "compile graph draft: graph must be acyclic" when the edges close a cycle (a self loop
// included).
Status ensureAcyclic(const std::vector<CompiledPlanNode>& nodes,
                     std::span<const CompiledPlanEdge> edges);

// The nodes in topological order, taking at each step the ready node that comes first in the given
// order; the given order when there are no edges or the edges do not order every node.
std::vector<CompiledPlanNode> topologicalSortNodes(std::vector<CompiledPlanNode> nodes,
                                                   std::span<const CompiledPlanEdge> edges);

// Sets each node's AllowedNextNodes to its distinct direct successors in edge order (nodes
// without successors keep theirs).
void annotateAllowedNextNodes(std::vector<CompiledPlanNode>& nodes,
                              std::span<const CompiledPlanEdge> edges);

}  // namespace zelnor::workflow
