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

// True for the media generation interfaces: "media.generate" and its text, audio, image and video
// forms (not avatar or garment).
bool isMediaGenerationInterface(std::string_view nodeInterface);

// Replaces the writes of every node in list order with deriveNodeWrites; stops at the first error,
// which is returned unchanged (earlier nodes keep their derived writes).
Status deriveWritesFromNodeContracts(std::vector<CompiledPlanNode>& nodes,
                                     const NodeSpecRegistry* registry);

// The writes of one node, by its interface: an agent run's declared outputs; an attach node's
// authored writes when it has some; a media generation's result by gen_type; otherwise the
// output ports of its catalogue contract (none without one). Authored writes count only for attach.
Result<WorkflowStateWrites> deriveNodeWrites(const CompiledPlanNode& node,
                                             const NodeSpecRegistry* registry);

// The one output "result" of a media generation, its kind and media type chosen by gen_type.
WorkflowStateWrites mediaGenerateWrites(const RawMessage& inputRefs);

// A write per port whose id, trimmed, is not empty, under the id as declared; a later port of the
// same id replaces an earlier one.
WorkflowStateWrites writesFromPorts(std::span<const NodePortSpec> ports);

// The writes an agent node declares under input_refs.outputs (id or key, type, media_type,
// schema); exactly "result" of kind "any_map" when none are declared. Fails with an
// InputValidationError on "input_refs.outputs" when the input refs do not read as such a
// declaration or when no declared output has an id or key.
Result<WorkflowStateWrites> agentWritesFromInputRefs(std::string_view nodeID,
                                                     const RawMessage& inputRefs);

// An output handle resolved against a node's writes.
struct ResolvedOutput {
  std::string Key;
  WorkflowStateWrite Write;
};

// The write a handle (trimmed; "result" when empty) names on `node`, directly or through the
// canonical output port id. Fails with an InputValidationError on "edges.sourceHandle" naming the
// node and the key.
Result<ResolvedOutput> resolveOutputKey(const CompiledPlanNode& node, std::string_view handle,
                                        const NodeSpecRegistry* registry);

// resolveOutputKey without copies: the node's own write entry, valid while its writes stay as
// they are.
struct ResolvedOutputRef {
  const std::string& Key;
  const WorkflowStateWrite& Write;
};
Result<ResolvedOutputRef> resolveOutputRef(const CompiledPlanNode& node, std::string_view handle,
                                           const NodeSpecRegistry* registry);

// The id of the first output port whose id or one of whose aliases equals the trimmed value
// ("result" for media.generate's "generated_media"); empty when none matches or without a contract.
std::string canonicalOutputPortID(std::string_view nodeInterface, std::string_view value,
                                  const NodeSpecRegistry* registry);

// The canonical input port id of a handle; the value unchanged (blanks included) when the
// interface has no contract or no input ports; nullopt when the ports match nothing.
std::optional<std::string> canonicalInputPortID(std::string_view nodeInterface,
                                                std::string_view value,
                                                const NodeSpecRegistry* registry);

// The text member `name` of the input refs, trimmed; empty when the input refs are empty, are not
// an object or hold no text under that name.
std::string stringInputRef(const RawMessage& inputRefs, std::string_view name);

// How many levels a read's sources may nest (the read itself is the first). Collecting flattens
// what it collects, so a deeper read means nothing more; the compiler refuses it before any of
// its stages, which walk sources recursively, sees it.
inline constexpr size_t kMaxStateReadSourceLevels = 64;

// True when some source of `read` lies more than `levels` levels down (the read being level 1).
// Walks without recursion, and no deeper than levels + 1.
bool stateReadNestsDeeperThan(const WorkflowStateRead& read, size_t levels);

// The reads of a media generation node with its legacy media keys folded into "resources", in
// ascending key order after an existing "resources" read; other nodes' reads unchanged.
WorkflowStateReads normalizeLegacyMediaStateReads(std::string_view nodeInterface,
                                                  WorkflowStateReads reads);

// The read with its legacy shape (from the key hint, else its Key, else the last Path segment)
// filled into the media type and cardinality it leaves empty; with Sources, every source instead.
WorkflowStateRead annotateLegacyResourceStateRead(WorkflowStateRead read, std::string_view keyHint);

// The media type (possibly empty) and cardinality of a legacy read key, matched trimmed.
struct LegacyResourceShape {
  std::string_view MediaType;
  std::string_view Cardinality;
  friend bool operator==(const LegacyResourceShape&, const LegacyResourceShape&) = default;
};
std::optional<LegacyResourceShape> legacyResourceStateReadShape(std::string_view key);

}  // namespace zelnor::workflow
