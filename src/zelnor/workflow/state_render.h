// Run-time rendering of a node's inputs from its compiled state reads: the constants of its input
// refs, the values its reads select from the run input and from completed upstream nodes (legacy
// resource-id reads made typed collections, text resources in text inputs replaced by their text,
// every value in the shape its key expects, resource sources merged), then the selectors left in
// the inputs resolved.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/workflow/executor_inputs.h"
#include "zelnor/workflow/input_selector.h"
#include "zelnor/workflow/state.h"

namespace zelnor::workflow {

// The inputs handed to a node's executor, as compact JSON with members sorted by key. Reads are
// taken in key order, so the first failure is always the same one; read failures are
// ErrInputSelectorNotFound, the rest plain errors beginning "inputselector: ". A null scope is an
// empty one (no run input, no outputs, no resolver). Values selected from the scope are written
// where they lie, never copied.
Result<std::string> RenderWorkflowStateInputsWithContext(const Context& ctx,
                                                         std::string_view inputRefs,
                                                         const WorkflowStateReads& reads,
                                                         const InputSelectorScope* scope);

// The value one read selects (borrowed from the scope where it can be): a collecting read merges
// the collections of its sources; a run-input read walks the run input from `Key`; a node read
// walks the node's output from `OutputKey` (inside the "value" of an "any_map" output when there
// is a path). Legacy reads are then made typed collections.
Result<SelectedValue> ResolveWorkflowStateRead(const WorkflowStateRead& read,
                                               const InputSelectorScope& scope);

// `value` with every text resource ({"kind": "text_resource", "resource_id": id}), wherever it
// sits, replaced by {"kind": "text", "text": T}, T the resolver's answer for `request` with its
// ResourceID set to the trimmed id. Resources are resolved in document order; the first failure
// ends the walk.
Result<json::Value> MaterializeWorkflowTextResources(
    const Context& ctx, json::Value value, WorkflowTextResourceResolver* resolver,
    const WorkflowTextResourceResolveRequest& request);

}  // namespace zelnor::workflow
