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

// The source node id and output key of a frame selector: an object whose only member "$ref" is the
// seven texts "nodes", id, "output", key, "resources", "0", "resource_id".
struct klingFrameSelector {
  std::string SourceNodeID;
  std::string OutputKey;
};

}  // namespace zelnor::workflow
