// Node writes derived from node contracts, port aliases mapped to canonical port ids, output
// handles resolved to output keys, and legacy per-media read keys folded into one typed
// "resources" read. Pure functions over values; a null registry has no contract for any interface.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/graph.h"
#include "zelnor/workflow/node_registry.h"
#include "zelnor/workflow/state.h"

namespace zelnor::workflow {

// Per node position, the node's input refs as DecodeGenericObject reads them, kept while the refs
// stay as a stage left them; an empty slot means nothing is known and a stage decodes for itself.
// One compilation hands it from stage to stage, so a node's refs are decoded once until a stage
// encodes them again.
using DecodedInputRefs = std::vector<std::optional<json::Value>>;

// Replaces the writes of every node in list order with deriveNodeWrites; stops at the first error,
// which is returned unchanged (earlier nodes keep their derived writes).
Status DeriveWritesFromNodeContracts(std::vector<CompiledPlanNode>& nodes,
                                     const NodeSpecRegistry* registry);

// An output handle resolved against a node's writes.
struct ResolvedOutput {
  std::string Key;
  WorkflowStateWrite Write;
};

// resolveOutputKey without copies: the node's own write entry, valid while its writes stay as
// they are.
struct ResolvedOutputRef {
  const std::string& Key;
  const WorkflowStateWrite& Write;
};

// How many levels a read's sources may nest (the read itself is the first). Collecting flattens
// what it collects, so a deeper read means nothing more; the compiler refuses it before any of
// its stages, which walk sources recursively, sees it.
inline constexpr size_t kMaxStateReadSourceLevels = 64;

// The media type (possibly empty) and cardinality of a legacy read key, matched trimmed.
struct LegacyResourceShape {
  std::string_view MediaType;
  std::string_view Cardinality;
  friend bool operator==(const LegacyResourceShape&, const LegacyResourceShape&) = default;
};

}  // namespace zelnor::workflow
