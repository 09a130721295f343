// The input-schema middleware of a tool server: argument rules that go beyond what the tool listing
// publishes, and narrower published schemas from per-tool patches.
//
//   server.AddMiddleware(inputSchemaMiddleware(metadata, /*tasksEnabled=*/true, {publicSchemas}));
//
// The middleware sees every request before the server's own handling and, for "tools/call":
//   1. trusted schemas: a tool whose full input schema is in one of the maps is strictly decoded
//      against it (every map holding the tool, in order);
//   2. task start: with tasksEnabled, zelnor_task_start arguments are decoded strictly and checked
//      with the start request rules (capabilitytasks::ValidateStartRequest);
//   3. patches: when a tool's metadata carries an InputSchemaPatch, calls are validated against
//      the tool's schema with the patch appended to its allOf, and "tools/list" publishes the
//      narrowed wire schema.
// A refusal is a tool result marked as an error whose only text is the failure envelope
// (SchemaFailure of tools/input_failure.h) or, for a broken start rule, the tool error envelope; the tool's handler does not
// run. With patches, the catalogue is listed through the next handler and every patch compiled
// afresh for each "tools/list" and "tools/call" request; nothing is kept between requests. A patch
// that cannot be compiled disables every patch for that request and writes a configuration record.
// The failure envelope and the search for the argument at fault (SchemaFailure,
// TrustedSchemaFailureField, InputPatchField) live in tools/input_failure.h, which other
// middlewares of the tool surface share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/json/value.h"
#include "zelnor/capabilitymcp/inputschemas/builders.h"
#include "zelnor/capabilitymcp/tools/input_failure.h"
#include "zelnor/common/startup/tool_metadata.h"
#include "zelnor/mcp/protocol.h"
#include "zelnor/mcp/server.h"

namespace zelnor::capabilitymcp {

using ToolMetadata = common::startup::guidanceconfig::ToolMetadata;
// Tool name to its metadata.
using ToolMetadataMap = std::map<std::string, ToolMetadata>;

// The input of one patched tool, compiled for one request.
struct effectiveInput {
  json::Value schema;     // the base schema with the patch appended to its allOf
  json::Value wire;       // the published schema: the base without composition keywords, narrowed
  json::Schema resolved;  // `schema` compiled for validation
  json::Value patch;      // the patch, used to name the failing field
};

// The three conditions the start rules put into the full schema of zelnor_task_start, as the
// members of an allOf: "existing" needs project_id and conversation_id, "new" needs project_id, and
// an absent, empty, "main" or "new" mode admits only an empty conversation_id.
json::Value taskStartConditions();

// The receiving middleware. The settings are copied and only read.
mcp::Middleware inputSchemaMiddleware(ToolMetadataMap metadata, bool tasksEnabled,
                                      std::vector<InputSchemas> trustedSchemas);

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
