// The helpers that the files of workflow and its tests share, kept out of its public header
// data_bindings.h.
#pragma once

#include "zelnor/workflow/data_bindings.h"

namespace zelnor::workflow {

// True for the media generation interfaces: "media.generate" and its text, audio, image and video
// forms (not avatar or garment).
bool isMediaGenerationInterface(std::string_view nodeInterface);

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

// The write a handle (trimmed; "result" when empty) names on `node`, directly or through the
// canonical output port id. Fails with an InputValidationError on "edges.sourceHandle" naming the
// node and the key.
Result<ResolvedOutput> resolveOutputKey(const CompiledPlanNode& node, std::string_view handle,
                                        const NodeSpecRegistry* registry);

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

std::optional<LegacyResourceShape> legacyResourceStateReadShape(std::string_view key);

}  // namespace zelnor::workflow
