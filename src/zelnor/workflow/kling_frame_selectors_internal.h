// The helpers that the files of workflow and its tests share, kept out of its public header
// kling_frame_selectors.h.
#pragma once

#include "zelnor/workflow/kling_frame_selectors.h"

namespace zelnor::workflow {

// Checks every selector-valued kling_references.N.resource_id of the nodes, in list order; the
// first offending reference fails with an InputValidationError on
// "input_refs.kling_references.N.resource_id". `edges` are the plan's edges (disabled ones are not
// among them). Literal ids and entries that are no object are not examined.
Status validateKlingFrameSelectors(const std::vector<CompiledPlanNode>& nodes,
                                   std::span<const CompiledPlanEdge> edges,
                                   const NodeSpecRegistry* registry);

std::optional<klingFrameSelector> klingFrameSelectorOf(const json::Value& value);

// The model, a text, is Kling 4: without blanks, hyphens, full stops and underscores and in lower
// case it reads "kling4" or "kling40".
bool isKling4Model(const json::Value* model);

}  // namespace zelnor::workflow
