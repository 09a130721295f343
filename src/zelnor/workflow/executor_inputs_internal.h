// The helpers that the files of workflow and its tests share, kept out of its public header
// executor_inputs.h.
#pragma once

#include "zelnor/workflow/executor_inputs.h"

namespace zelnor::workflow {

// Input key families (exact comparisons). Text inputs: text, brief, prompt, caption, content,
// voiceover_text.
bool isWorkflowTextInputKey(std::string_view key);

ResourceInputKey resourceInputKey(std::string_view key);

// The value a node's executor takes under `key` for a selected value: a typed output is unwrapped
// by its kind ("text", "json", "any", "any_map", "resource", "resource_collection"); anything
// else passes unchanged. Failures are ErrInputSelectorNotFound.
Result<SelectedValue> workflowStateValueForExecutor(std::string_view key, SelectedValue value);

// The trimmed resource_id of a "resource" output (empty when not a text), after its media type
// is checked against the key's.
Result<std::string> resourceIDFromStateOutput(std::string_view key, const json::Value& output);

// The distinct trimmed ids of a "resource_collection" output in order of first appearance
// (elements that are not objects or have no text id skipped), each element's media type checked
// against the key's.
Result<std::vector<std::string>> resourceIDsFromStateOutput(std::string_view key,
                                                            const json::Value& output);

// The canonical collection of a typed resource output (NormalizeResourceCollection); fails with
// "expected resource output" when it is none.
Result<json::Value> resourceCollectionFromStateOutput(const json::Value& output);

}  // namespace zelnor::workflow
