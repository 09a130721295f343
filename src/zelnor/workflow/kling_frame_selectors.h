// Kling frame selectors: a "kling_references" entry of a video generation node whose resource_id is
// a selector object picks the first frame image of an upstream output. Only one exact shape is
// accepted, on Kling 4 video nodes, for the first, middle and last frame roles, and only when an
// enabled "kling_references" edge brings a matching image collection from the selected node.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/workflow/graph.h"
#include "zelnor/workflow/node_registry.h"

namespace zelnor::workflow {

// Checks every selector-valued kling_references.N.resource_id of the nodes, in list order; the first
// offending reference fails with an InputValidationError on
// "input_refs.kling_references.N.resource_id". `edges` are the plan's edges (disabled ones are not
// among them). Literal ids and entries that are no object are not examined.
Status validateKlingFrameSelectors(const std::vector<CompiledPlanNode>& nodes,
                                   std::span<const CompiledPlanEdge> edges,
                                   const NodeSpecRegistry* registry);

// The source node id and output key of a frame selector: an object whose only member "$ref" is the
// seven texts "nodes", id, "output", key, "resources", "0", "resource_id".
struct klingFrameSelector {
  std::string SourceNodeID;
  std::string OutputKey;
};
std::optional<klingFrameSelector> klingFrameSelectorOf(const json::Value& value);

// The model, a text, is Kling 4: without blanks, hyphens, full stops and underscores and in lower
// case it reads "kling4" or "kling40".
bool isKling4Model(const json::Value* model);

}  // namespace zelnor::workflow
