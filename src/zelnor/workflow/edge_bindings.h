// Edge-derived reads and binding validation. Authored nodes read only the run input; every binding
// between nodes comes from an edge of the plan: its output handle names a write of the source, its
// input handle (or a default chosen from the target's interface and the output's kind) an input of
// the target. Legacy resource handles fold into "resources", text routes into prompts, several
// resource producers collect into one "resources" read, native output nodes bind their single
// producer, and connected media types are checked. Afterwards every read of the plan is validated
// against the graph: it may name only an ancestor of its node and an output that node declares.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/workflow/graph.h"
#include "zelnor/workflow/node_registry.h"
#include "zelnor/workflow/plan_index.h"
#include "zelnor/workflow/prompt_inputs.h"
#include "zelnor/workflow/state.h"

namespace zelnor::workflow {

// Adds to the target nodes the reads that the edges (the plan's, in order) imply, and routes text
// producers into prompt inputs (re-encoding those targets' input refs). Each node's input refs are
// read once; the first failure is returned (an InputValidationError, or the errors of the output
// key and native output lookups unchanged) and the node list is then to be discarded. With
// `decoded`, a node's known decoding is taken from its slot (which is left empty) instead of read
// again.
Status DeriveReadsFromEdges(std::vector<CompiledPlanNode>& nodes,
                            std::span<const CompiledPlanEdge> edges,
                            const NodeSpecRegistry* registry, DecodedInputRefs* decoded = nullptr);

// Per node position, where the sources that the edges added to its "resources" collection start
// (after those the node authored), or kNoPlanPosition when the edges added none. A source an edge
// adds passes ValidateStateBindings by construction: its node is the edge's source, a direct
// parent of the reading node, and its output key one that node writes.
using DerivedResourceSources = std::vector<uint32_t>;

// The same with the edges' (from, to) positions in `ends` (kNoPlanPosition for an id that is no
// node); with `mentioned`, the decoded slots lack the prompt inputs mention routing added, whose
// ids `mentioned` holds; with `derived`, it receives where each node's edge-derived resources
// sources start; `reencoded` (one per node) marks the nodes whose input refs routing wrote again
// (with the generic codec).
Status DeriveReadsFromEdges(std::vector<CompiledPlanNode>& nodes,
                            std::span<const CompiledPlanEdge> edges, const PlanEdgeEnds& ends,
                            const NodeSpecRegistry* registry, DecodedInputRefs* decoded = nullptr,
                            const MentionedPromptInputs* mentioned = nullptr,
                            DerivedResourceSources* derived = nullptr,
                            std::vector<bool>* reencoded = nullptr);

// Answers whether a node is an ancestor of another through the edges, without an ancestor set per
// node: a direct parent pair answers at once; otherwise a reverse walk from the reading node,
// kept while questions concern that node and resumed where it stopped. It holds views into the
// edges, which must outlive it.
class UpstreamIndex {
 public:
  explicit UpstreamIndex(std::span<const CompiledPlanEdge> edges);

  // Over node positions: the edges' (from, to) positions among `nodeCount` nodes, every edge
  // joining two of them.
  UpstreamIndex(size_t nodeCount, const PlanEdgeEnds& ends);

  // True when a chain of edges leads from `source` to `node`.
  bool IsAncestor(std::string_view source, std::string_view node);
  // The same by positions (of the index built over positions).
  bool IsAncestorAt(uint32_t source, uint32_t node);

 private:
  // The index of an id an edge names, or -1.
  int64_t indexOf(std::string_view id) const;

  std::span<const uint32_t> parentsOf(uint32_t i) const;
  // Sorts the parent lists that are searched (those of at most kSearchedParents).
  void sortShortParentLists();

  // Parent lists up to this length are searched by halves for a direct parent; longer ones are
  // marked once per reading node, so a wide fan-in costs a constant per read.
  static constexpr size_t kSearchedParents = 16;

  std::unordered_map<std::string_view, uint32_t> ids_;
  // Node i's parents, sorted when searched: parents_[parentStart_[i], parentStart_[i + 1]).
  std::vector<uint32_t> parentStart_;
  std::vector<uint32_t> parents_;
  // The walk of the current reading node: reached_[i] == epoch_ marks node i as reached.
  int64_t walkNode_ = -1;
  uint32_t epoch_ = 0;
  std::vector<uint32_t> reached_;
  std::vector<uint32_t> pending_;
};

// Validates every read of every node (nodes in list order, reads in key order); the first failure
// is returned.
Status ValidateStateBindings(const std::vector<CompiledPlanNode>& nodes,
                             std::span<const CompiledPlanEdge> edges);

// The same with the edges' positions in `ends` (every edge joining two of the nodes) and the
// nodes' distinct ids at their positions in `index`; with `derived` (from DeriveReadsFromEdges over
// the same nodes and ends), the edge-derived resources sources, which pass by construction, are
// not checked again. The first failure is the same either way.
Status ValidateStateBindings(const std::vector<CompiledPlanNode>& nodes, const PlanEdgeEnds& ends,
                             const PlanNodeIndex& index,
                             const DerivedResourceSources* derived = nullptr);

}  // namespace zelnor::workflow
