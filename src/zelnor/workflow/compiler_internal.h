// The helpers that the files of workflow and its tests share, kept out of its public header
// compiler.h.
#pragma once

#include "zelnor/workflow/compiler.h"

namespace zelnor::workflow {

// The built-in catalogue, built at its first use and only read afterwards (shared by every
// compilation).
const NodeSpecRegistry& defaultCompileNodeSpecRegistry();

// Checks and normalises every draft node in draft order (ids compared exactly); the first failure
// ends the call.
Result<NormalizedNodes> normalizeNodes(std::span<const GraphDraftNode> draftNodes,
                                       const NodeSpecRegistry* registry);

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
