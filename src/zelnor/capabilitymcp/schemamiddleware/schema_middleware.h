// The input-schema middleware of a tool server: argument rules that go beyond what the tool listing
// publishes, and narrower published schemas from per-tool patches.
//
//   server.AddMiddleware(InputSchemaMiddleware(metadata, /*tasksEnabled=*/true, {publicSchemas}));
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
// (SchemaFailure of tools/input_failure.h) or, for a broken start rule, the tool error envelope;
// the tool's handler does not run. With patches, the catalogue is listed through the next handler
// and every patch compiled afresh for each "tools/list" and "tools/call" request; nothing is kept
// between requests. A patch that cannot be compiled disables every patch for that request and
// writes a configuration record. The failure envelope and the search for the argument at fault
// (SchemaFailure, TrustedSchemaFailureField, InputPatchField) live in tools/input_failure.h, which
// other middlewares of the tool surface share.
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

// The receiving middleware. The settings are copied and only read.
mcp::Middleware InputSchemaMiddleware(ToolMetadataMap metadata, bool tasksEnabled,
                                      std::vector<InputSchemas> trustedSchemas);

}  // namespace zelnor::capabilitymcp
