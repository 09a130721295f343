// The helpers that the files of workflow and its tests share, kept out of its public header
// input_selector.h.
#pragma once

#include "zelnor/workflow/input_selector.h"

namespace zelnor::workflow {

// Appends the rendering of an object given as its members, sorted by key bytes and without
// repeats, exactly as RenderInputSelectors renders a decoded top-level object (selectors
// replaced, "context" reduced to plain text). Fails like RenderInputSelectors; `out` then holds
// a partial text.
Status appendRenderedInputMembers(std::string& out, std::span<const InputSelectorMember> members,
                                  const InputSelectorScope& scope);

// The value form of one rendering step: `value` at `depth` with its selectors replaced (selected
// values copied). Every value deeper than kInputSelectorMaxDepth fails, scalars included.
Result<json::Value> renderInputSelectorValue(const json::Value& value,
                                             const InputSelectorScope& scope, int depth);

// The value a selector's segments select in the scope; it lives in the scope.
Result<const json::Value*> resolveInputSelector(std::span<const std::string> segments,
                                                const InputSelectorScope& scope);

// A list index: ASCII digits only (leading zeros allowed). An index beyond the 64-bit range
// saturates at its largest value, so it is out of range for every list. Fails with "empty" or
// "non-digit".
Result<int64_t> parseInputSelectorArrayIndex(std::string_view text);

// The segments of a selector object ({"$ref": [...]} and nothing else): the texts of its list, or
// none when the list holds anything else or "$ref" is not a list. nullopt for any other value.
std::optional<std::vector<std::string>> inputSelectorSegments(const json::Value& value);

}  // namespace zelnor::workflow
