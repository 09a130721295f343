// The helpers that the files of schemamiddleware and its tests share, kept out of its public header
// schema_middleware.h.
#pragma once

#include "zelnor/capabilitymcp/schemamiddleware/schema_middleware.h"

namespace zelnor::capabilitymcp {

// The three conditions the start rules put into the full schema of zelnor_task_start, as the
// members of an allOf: "existing" needs project_id and conversation_id, "new" needs project_id, and
// an absent, empty, "main" or "new" mode admits only an empty conversation_id.
json::Value taskStartConditions();

// The effective inputs of the listed tools whose metadata carries a patch (tools without one and
// patches of unlisted tools are ignored). Generation and canvas tools take their base from the last
// map of trustedSchemas that holds them (none: ErrInvalidArgument of capabilityauth), with the
// listed property descriptions; zelnor_task_start gains taskStartConditions when it has no allOf.
Result<std::map<std::string, effectiveInput>> compileInputPatches(
    const std::vector<mcp::Tool>& tools, const ToolMetadataMap& metadata,
    const std::vector<InputSchemas>& trustedSchemas);

// Nil when the patch only narrows scalar properties of the base (neither require_approval nor
// approval_mode), with enum and const values the base property admits; else
// capabilityauth::ErrInvalidArgument (or the error of a base property that does not compile).
Status bindInputPatch(const json::Value& base, const json::Value& patch);

// Narrows the published schema in place: required united, enums intersected (or taken), const and
// non-empty pattern replaced, the larger minimum and minLength, the smaller maximum and maxLength,
// allOf members applied in turn. Nothing happens when either is null.
void applyWireInputPatch(json::Value* wire, const json::Value* patch);

}  // namespace zelnor::capabilitymcp
