/*
 * Refuses a plan in which a node's kling_references entry has an object as its resource_id that is
 * no valid frame selector. The tests run from cheap to costly: a search in the raw input refs, the
 * JSON decoding, the selector's shape with the node's interface, model and role, and last the
 * lookup of the source node and its edges. The node map and the edge index are built on first use
 * and live for one validation. Both hold views and pointers into the caller's nodes and edges,
 * which must stay in place until it returns. The error's wording is the same whichever test fails.
 */
#include "zelnor/workflow/kling_frame_selectors.h"

#include <unordered_map>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/data_bindings_internal.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/kling_frame_selectors_internal.h"
#include "zelnor/workflow/prompt_inputs.h"

namespace zelnor::workflow {
namespace {

constexpr std::string_view kKlingReferencesHandle = "kling_references";

// A missing "type" arrives as null and is no frame role, so a selector without a role is refused.
bool klingFrameRole(const json::Value* type) {
  if (type == nullptr || !type->IsString()) return false;
  const std::string& role = type->AsString();
  return role == "first_frame" || role == "middle_frame" || role == "last_frame";
}

// The plan's "kling_references" edges by (source, target), built once per validation and only
// when a selector needs it.
class klingEdgeIndex {
 public:
  explicit klingEdgeIndex(std::span<const CompiledPlanEdge> edges) : edges_(edges) {}

  // A pair without an edge gives an empty span. Other results point into the map's vectors, which
  // do not change once the index is built.
  std::span<const CompiledPlanEdge* const> Between(std::string_view source,
                                                   std::string_view target) {
    // A flag and not byPair_.empty(): a plan without such edges leaves the map empty and would
    // otherwise be scanned again on each call.
    if (!built_) {
      for (const CompiledPlanEdge& edge : edges_) {
        if (edge.TargetHandle == kKlingReferencesHandle) {
          // The key views the edge's own strings and the value points at the edge, so nothing is
          // copied. Parallel edges between the same two nodes are all kept, since they may leave
          // from different output handles.
          byPair_[{edge.FromNodeID, edge.ToNodeID}].push_back(&edge);
        }
      }
      built_ = true;
    }
    auto it = byPair_.find({source, target});
    if (it == byPair_.end()) return {};
    return it->second;
  }

 private:
  struct pairHash {
    size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
      return promptInputDependencyPairHash{}(p);
    }
  };
  std::span<const CompiledPlanEdge> edges_;
  bool built_ = false;
  std::unordered_map<std::pair<std::string_view, std::string_view>,
                     std::vector<const CompiledPlanEdge*>, pairHash>
      byPair_;
};

// Test e: an edge from `source` into this node's kling_references whose output handle resolves to
// `outputKey`, an image (or any) resource collection.
bool klingEdgeMatches(klingEdgeIndex& edges, const CompiledPlanNode& source,
                      const CompiledPlanNode& target, std::string_view outputKey,
                      const NodeSpecRegistry* registry) {
  for (const CompiledPlanEdge* edge : edges.Between(source.NodeID, target.NodeID)) {
    auto output = resolveOutputRef(source, edge->SourceHandle, registry);
    // An edge that does not resolve, or resolves to another key, is skipped rather than reported,
    // because a parallel edge may still match.
    if (!output || output->Key != outputKey) continue;
    // The selector's path indexes into "resources", so a single resource does not do.
    if (output->Write.Kind != "resource_collection") continue;
    if (output->Write.MediaType == "image" || output->Write.MediaType == "any") return true;
  }
  return false;
}

// `index` is the entry's place in the list, counted from 0 with the skipped entries included: a
// bad second entry gives "input_refs.kling_references.1.resource_id".
Error klingFrameSelectorError(const std::string& nodeID, size_t index) {
  return InputValidationError(
             nodeID, "", Sprintf("input_refs.kling_references.%d.resource_id", index),
             "bind a first/middle/last frame to the first resource of an enabled upstream "
             "kling_references edge",
             Errorf("compile graph draft: node %q kling_references frame selector requires a "
                    "matching resource dependency",
                    nodeID))
      .AsError();
}

}  // namespace

// {"$ref":["nodes","A","output","result","resources","0","resource_id"]} gives source "A" and key
// "result". The sizes are tested before front() and the indexing below, which rely on them.
std::optional<klingFrameSelector> klingFrameSelectorOf(const json::Value& value) {
  if (!value.IsObject() || value.size() != 1) return std::nullopt;
  const json::Member& ref = value.Members().front();
  if (ref.key != "$ref" || !ref.value.IsArray() || ref.value.size() != 7) return std::nullopt;
  const std::vector<json::Value>& items = ref.value.Items();
  // The seven items must be texts before AsString reads them, so a numeric 0 in place of "0" is
  // refused.
  for (const json::Value& item : items) {
    if (!item.IsString()) return std::nullopt;
  }
  if (items[0].AsString() != "nodes" || items[2].AsString() != "output" ||
      items[4].AsString() != "resources" || items[5].AsString() != "0" ||
      items[6].AsString() != "resource_id") {
    return std::nullopt;
  }
  return klingFrameSelector{items[1].AsString(), items[3].AsString()};
}

// "Kling-4.0" becomes "kling-4.0" and then "kling40", which matches. "kling v4" becomes "klingv4"
// and does not.
bool isKling4Model(const json::Value* model) {
  if (model == nullptr || !model->IsString()) return false;
  const std::string lower = ToLower(model->AsString());
  std::string kept;
  kept.reserve(lower.size());
  // Steps by character and not by byte, so that IsSpace sees whole code points and the bytes of a
  // kept multi-byte character stay together.
  for (std::string_view rest = lower; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    const std::string_view bytes = rest.substr(0, r.size);
    rest.remove_prefix(r.size);
    if (IsSpace(r.rune) || r.rune == '-' || r.rune == '.' || r.rune == '_') continue;
    kept.append(bytes);
  }
  return kept == "kling4" || kept == "kling40";
}

Status validateKlingFrameSelectors(const std::vector<CompiledPlanNode>& nodes,
                                   std::span<const CompiledPlanEdge> edges,
                                   const NodeSpecRegistry* registry) {
  // The nodes by id, built for the first selector found (most plans hold none).
  std::unordered_map<std::string_view, const CompiledPlanNode*> byID;
  auto nodeOf = [&](std::string_view id) -> const CompiledPlanNode* {
    // An empty map can stand for "not built yet" because the lookup runs only from inside the loop
    // over `nodes`, where there is at least one node to enter. If two nodes share an id, the later
    // one wins.
    if (byID.empty()) {
      byID.reserve(nodes.size());
      for (const CompiledPlanNode& node : nodes) byID[node.NodeID] = &node;
    }
    auto it = byID.find(id);
    return it == byID.end() ? nullptr : it->second;
  };
  klingEdgeIndex klingEdges(edges);

  // The texts are read a few nodes ahead of the scan: each is an allocation of its own.
  constexpr size_t kAhead = 4;
  for (size_t n = 0; n < nodes.size(); ++n) {
    const CompiledPlanNode& node = nodes[n];
    // Only a hint to the processor: the result is the same without it. The bound keeps the index
    // inside the list.
    if (n + kAhead < nodes.size()) __builtin_prefetch(nodes[n + kAhead].InputRefs.bytes.data());
    if (node.InputRefs.empty()) continue;
    // Only refs whose text holds the key, as written or behind an escape, can carry a selector.
    const std::string& text = node.InputRefs.bytes;
    if (text.find(kKlingReferencesHandle) == std::string::npos &&
        text.find('\\') == std::string::npos) {
      continue;
    }
    auto refs = DecodeGenericJSON(text);
    // Input refs that do not decode or are no object are passed over here without an error.
    if (!refs || !refs->IsObject()) continue;
    const json::Value* references = refs->Find(kKlingReferencesHandle);
    if (references == nullptr || !references->IsArray()) continue;
    const std::vector<json::Value>& items = references->Items();
    for (size_t i = 0; i < items.size(); ++i) {
      const json::Value& reference = items[i];
      if (!reference.IsObject()) continue;
      const json::Value* resourceID = reference.Find("resource_id");
      if (resourceID == nullptr || !resourceID->IsObject()) continue;
      const auto selector = klingFrameSelectorOf(*resourceID);
      // The order matters: `ok` implies that the selector has a value, which the lookup below
      // dereferences, and an entry that fails here never causes the map or the index to be built.
      bool ok = selector.has_value() && node.NodeInterface == "media.generate.video" &&
                isKling4Model(refs->Find("model")) && klingFrameRole(reference.Find("type"));
      if (ok) {
        const CompiledPlanNode* source = nodeOf(selector->SourceNodeID);
        ok = source != nullptr &&
             klingEdgeMatches(klingEdges, *source, node, selector->OutputKey, registry);
      }
      if (!ok) return klingFrameSelectorError(node.NodeID, i);
    }
  }
  return Ok();
}

}  // namespace zelnor::workflow
