// Prompt mentions and prompt input dependencies of media generation nodes. A prompt may mention an
// upstream node as @[label](node id); a mention of a producer already connected by an active edge
// becomes an explicit entry of the node's "prompt_inputs". An entry whose content selects a node
// output ({"$ref": ["nodes", id, "output", key, ...]}) that no edge connects yet becomes a
// dependency edge, so the producer runs first. Both steps look only at media generation nodes with
// input refs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/regex.h"
#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/data_bindings_internal.h"
#include "zelnor/workflow/graph.h"
#include "zelnor/workflow/node_registry.h"
#include "zelnor/workflow/plan_index.h"

namespace zelnor::workflow {

// A (source node id, target node id) pair: the pairs of the active edges, of the dependency edges
// and the disabled pairs of the draft.
struct promptInputDependencyPairKey {
  std::string SourceNodeID;
  std::string TargetNodeID;
  friend bool operator==(const promptInputDependencyPairKey&,
                         const promptInputDependencyPairKey&) = default;
};

// Hashes and compares pairs held as strings or looked up as a pair of views.
struct promptInputDependencyPairHash {
  using is_transparent = void;
  size_t operator()(std::pair<std::string_view, std::string_view> pair) const;
  size_t operator()(const promptInputDependencyPairKey& key) const {
    return (*this)(
        std::pair<std::string_view, std::string_view>(key.SourceNodeID, key.TargetNodeID));
  }
};
struct promptInputDependencyPairEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return pairOf(a) == pairOf(b);
  }

 private:
  static std::pair<std::string_view, std::string_view> pairOf(
      std::pair<std::string_view, std::string_view> p) {
    return p;
  }
  static std::pair<std::string_view, std::string_view> pairOf(
      const promptInputDependencyPairKey& k) {
    return {k.SourceNodeID, k.TargetNodeID};
  }
};
using promptInputDependencyPairSet =
    std::unordered_set<promptInputDependencyPairKey, promptInputDependencyPairHash,
                       promptInputDependencyPairEqual>;

// A node output that a prompt input selects.
struct promptInputNodeOutputDependency {
  std::string SourceNodeID;
  std::string OutputKey;
  friend bool operator==(const promptInputNodeOutputDependency&,
                         const promptInputNodeOutputDependency&) = default;
};

// Nodes by id, and one target's incoming active edges by source id (the last edge of a pair).
using planNodesByID = std::unordered_map<std::string_view, const CompiledPlanNode*>;
using promptEdgesBySource = std::unordered_map<std::string_view, const CompiledPlanEdge*>;

// Adds a prompt input entry for every mentioned producer connected to the node by an active edge,
// on each media generation node (draft order) with an incoming active edge and input refs; a node
// that gains entries has its input refs re-encoded. The first error is returned and leaves every
// node's input refs as they were.
// With `decoded`, the known decodings are used and a re-encoded node's slot gets its new object.
Status DerivePromptInputsFromMentions(std::vector<CompiledPlanNode>& nodes,
                                      std::span<const CompiledPlanEdge> activeEdges,
                                      const NodeSpecRegistry* registry,
                                      DecodedInputRefs* decoded = nullptr);

// The node ids whose prompt input entries mention routing added, per node position (node i's are
// IDs[Start[i], Start[i + 1])), for nodes whose decoded input refs it left without those entries.
struct MentionedPromptInputs {
  std::vector<uint32_t> Start;
  std::vector<std::string> IDs;

  std::span<const std::string> Of(size_t i) const {
    if (i + 1 >= Start.size()) return {};
    return std::span<const std::string>(IDs).subspan(Start[i], Start[i + 1] - Start[i]);
  }
};

// The same within one compilation: `activeEnds` holds the active edges' positions, each edge
// joining two of the nodes, and `index` the nodes' (distinct) ids at their positions. With
// `mentioned`, a routed node whose refs are known decoded has its new input refs written straight
// from that object, which is left as it was (the added ids go to `mentioned`): the entries select
// producers that an active edge connects already, so the dependency edges need not see them, and
// the edge-derived reads take the ids from `mentioned`.
Status DerivePromptInputsFromMentions(std::vector<CompiledPlanNode>& nodes,
                                      std::span<const CompiledPlanEdge> activeEdges,
                                      const PlanEdgeEnds& activeEnds, const PlanNodeIndex& index,
                                      const NodeSpecRegistry* registry,
                                      DecodedInputRefs* decoded = nullptr,
                                      MentionedPromptInputs* mentioned = nullptr);

// The input refs of one target after its mentions: unchanged (Changed false, the same bytes) when
// the prompt holds no "@[" or no mention adds an entry; otherwise the object with the extended
// "prompt_inputs", members sorted by key. Input refs or prompt inputs that do not decode fail with
// an InputValidationError on "input_refs.prompt_inputs"; an undeclared output handle fails with
// resolveOutputKey's error.
struct MentionPromptInputs {
  RawMessage InputRefs;
  bool Changed = false;
};

// The active edges followed by one dependency edge (source handle = output key, no target handle
// or condition) per prompt input selector whose (source, node) pair is neither an edge yet nor
// disabled, in node order and, within a node, in selector order. A selector of a node that is not
// in the list fails with an InputValidationError, as do input refs that do not decode. `decoded`
// (optional) supplies the nodes' input refs already decoded (without the entries that mention
// routing added, which select producers an active edge connects and so add no edge).
Result<std::vector<CompiledPlanEdge>> DerivePromptInputDependencyEdges(
    const std::vector<CompiledPlanNode>& nodes, std::span<const CompiledPlanEdge> activeEdges,
    const promptInputDependencyPairSet& disabledPairs, const DecodedInputRefs* decoded = nullptr);
// The same on active edges the caller no longer needs: they become the start of the result.
Result<std::vector<CompiledPlanEdge>> DerivePromptInputDependencyEdges(
    const std::vector<CompiledPlanNode>& nodes, std::vector<CompiledPlanEdge>&& activeEdges,
    const promptInputDependencyPairSet& disabledPairs, const DecodedInputRefs* decoded = nullptr);

// The same with the nodes' ids at their positions in `index` and the active edges' positions in
// `ends` (kNoPlanPosition for an id that is no node), which receives the dependency edges' too.
Result<std::vector<CompiledPlanEdge>> DerivePromptInputDependencyEdges(
    const std::vector<CompiledPlanNode>& nodes, std::vector<CompiledPlanEdge>&& activeEdges,
    PlanEdgeEnds& ends, const PlanNodeIndex& index,
    const promptInputDependencyPairSet& disabledPairs, const DecodedInputRefs* decoded = nullptr);

}  // namespace zelnor::workflow
