// The helpers that the files of workflow and its tests share, kept out of its public header
// edge_bindings.h.
#pragma once

#include "zelnor/workflow/edge_bindings.h"

namespace zelnor::workflow {

// The input key an edge binds on the target: the requested handle (trimmed) or the default one,
// legacy resource handles redirected to "resources", mapped to the canonical input port (the
// media type of a "resources" binding checked). Empty when the edge binds nothing; an unknown
// handle fails on "edges.targetHandle".
Result<std::string> resolveTargetInputKey(const CompiledPlanNode& source,
                                          const CompiledPlanNode& target,
                                          const WorkflowStateWrite& write, std::string_view handle,
                                          const NodeSpecRegistry* registry);

// The input an edge without target handle binds: "prompt" for text-like outputs into media
// generation, "resource_id" on resource attach, "resources" for resource outputs into an interface
// with such an input port; empty otherwise.
std::string defaultTargetInputKey(const CompiledPlanNode& target, const WorkflowStateWrite& write,
                                  const NodeSpecRegistry* registry);

// True when a legacy resource handle (resourceId, resourceIds, resource_id, resource_ids, trimmed)
// carries a resource output into a target whose contract has a "resources" input.
bool shouldRouteLegacyResourceHandleToResources(const CompiledPlanNode& target,
                                                const WorkflowStateWrite& write,
                                                std::string_view handle,
                                                const NodeSpecRegistry* registry);

// Checks that a connected resource output's media type is one the target accepts (nothing to check
// for "any", an empty type or a target without known restriction).
Status validateMediaResourceBinding(const CompiledPlanNode& source, const CompiledPlanNode& target,
                                    const WorkflowStateWrite& write);

// Checks the media types of the resources a node's input refs hold in their "resources" object.
Status validateStaticMediaResourceInputs(const CompiledPlanNode& node);

// The same on input refs the caller has already decoded: `refs` is the decoded node.InputRefs.
Status validateStaticMediaResourceInputs(const CompiledPlanNode& node, const json::Value& refs);

// True when the target's prompt inputs name the source (trimmed node_id); false when its input refs
// are empty or do not read as an object with a list of prompt inputs with text node ids.
bool nodeMentionsSourceAsPromptInput(const CompiledPlanNode& target, std::string_view sourceNodeID);

// Appends {label and node_id: the source id, content: its output selector} to the target's prompt
// inputs unless an entry names the source, re-encoding the input refs.
Status addNodePromptInputRef(CompiledPlanNode& target, const CompiledPlanNode& source,
                             std::string_view outputKey);

UpstreamIndex buildUpstreamIndex(const std::vector<CompiledPlanNode>& nodes,
                                 std::span<const CompiledPlanEdge> edges);

// Validates one read of `node` under input key `key` (nested reads of a collection with the same
// key).
Status validateStateReadBinding(const CompiledPlanNode& node, std::string_view key,
                                const WorkflowStateRead& read, const planNodesByID& nodes,
                                UpstreamIndex& upstream);

}  // namespace zelnor::workflow
