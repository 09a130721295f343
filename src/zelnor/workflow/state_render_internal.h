// The helpers that the files of workflow and its tests share, kept out of its public header
// state_render.h.
#pragma once

#include "zelnor/workflow/state_render.h"

namespace zelnor::workflow {

// A legacy read's value (ResourceCardinality "one" or "many") as the canonical collection of its
// ids or of the typed output it selected; a typed read's value unchanged.
Result<SelectedValue> canonicalLegacyResourceStateReadValue(const WorkflowStateRead& read,
                                                            SelectedValue value);

// A rendered "resources" value merged after the input refs' own "resources" member (null or
// absent: the rendered value alone); entries de-duplicated, the first kept.
Result<SelectedValue> mergeRenderedResourceInputs(const json::Value* existing,
                                                  SelectedValue rendered);

// Whether `value` holds a text resource anywhere.
bool containsWorkflowTextResource(const json::Value& value);

}  // namespace zelnor::workflow
