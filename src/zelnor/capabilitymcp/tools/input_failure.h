// The input-constraint failure of a tool call: the five-member envelope that middlewares answer
// when arguments break a trusted full schema, the task start rules or an input schema patch, and
// the search for the argument at fault.
//
//   fieldReason fr = TrustedSchemaFailureField(raw, &schema);
//   return SchemaFailure(ctx, tool, fr.field, fr.reason).Encode();
//
// The envelope is the only text of a tool result marked as an error:
//   {"code":"INVALID_ARGUMENT","field":...,"message":"The arguments do not satisfy this tool's
//    input constraints.","reason":...,"retry_action":"none"}
// where field is a property name or "arguments" and reason "required", "schema_constraint" or
// "invalid_format". Building it writes one validation record (tool, field, reason and a valid
// log_id of the context; never an argument's value).
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/json/value.h"
#include "zelnor/mcp/protocol.h"

namespace zelnor::capabilitymcp {

// The argument at fault and what is wrong with it.
struct fieldReason {
  std::string field;
  std::string reason;

  bool empty() const { return field.empty(); }
  friend bool operator==(const fieldReason&, const fieldReason&) = default;
};

// The first field of the arguments that the schema refuses, with "required" or
// "schema_constraint"; empty when no single field can be named.
fieldReason InputPatchField(const json::Value& schema, const json::Value& arguments);

// The field and reason of arguments that failed a trusted schema's strict decode; never empty
// ("arguments", "invalid_format" when no field can be named).
fieldReason TrustedSchemaFailureField(std::string_view raw, const json::Schema* schema);

// The failure envelope as an error result, after the validation log record.
mcp::CallToolResult SchemaFailure(const Context& ctx, std::string_view tool, std::string_view field,
                                  std::string_view reason);

}  // namespace zelnor::capabilitymcp
