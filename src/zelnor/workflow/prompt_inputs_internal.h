// The helpers that the files of workflow and its tests share, kept out of its public header
// prompt_inputs.h.
#pragma once

#include "zelnor/workflow/prompt_inputs.h"

namespace zelnor::workflow {

// The mention pattern: group 1 the label, group 2 the node id. Its negated classes match line
// breaks. Compiled at its first use and shared read-only afterwards.
const Regex& promptMentionPattern();

// The (label, node id) groups of every match of the mention pattern in `text`, in order. Text of
// ASCII bytes only is scanned directly (the pattern's one way to match at an "@["); other text
// goes through the pattern.
std::vector<std::pair<std::string_view, std::string_view>> promptMentions(std::string_view text);

Result<MentionPromptInputs> inputRefsWithMentionPromptInputs(const CompiledPlanNode& target,
                                                             const promptEdgesBySource& incoming,
                                                             const planNodesByID& nodes,
                                                             const NodeSpecRegistry* registry);

// The "prompt_inputs" member as a list of objects (null elements stay null): absent (nullptr) or
// null is an empty list; anything else fails with the reader's type error.
Result<std::vector<json::Value>> promptInputsArray(const json::Value* value);

// promptInputsArray's check alone, without copying the list.
Status promptInputsCheck(const json::Value* value);

// The distinct (source, output key) pairs the prompt inputs select, first occurrence first. Fails
// with the reader's error for input refs that are not an object or whose "prompt_inputs" is not a
// list of objects.
Result<std::vector<promptInputNodeOutputDependency>> promptInputNodeOutputDependencies(
    const RawMessage& inputRefs);

// The same on input refs already decoded as an object.
Result<std::vector<promptInputNodeOutputDependency>> promptInputNodeOutputDependencies(
    const json::Value& refs);

// The (trimmed source id, trimmed output key) a content object selects: its "$ref" list has at
// least four elements, "nodes" and "output" exactly at 0 and 2, and non-blank texts at 1 and 3.
std::optional<promptInputNodeOutputDependency> promptInputNodeOutputSelector(
    const json::Value& value);

// A prompt input entry: {"content": {"$ref": ["nodes", nodeID, "output", outputKey]}, "label",
// "node_id"}.
json::Value promptInputEntry(std::string label, const std::string& nodeID,
                             const std::string& outputKey);

// The failures of reading or re-encoding a node's prompt inputs.
Error promptInputsDecodeError(std::string_view nodeID, const Error& cause);

Error promptInputsEncodeError(std::string_view nodeID, const Error& cause);

}  // namespace zelnor::workflow
