// The helpers that the files of inputschemas and its tests share, kept out of its public header
// builders.h.
#pragma once

#include "zelnor/capabilitymcp/inputschemas/builders.h"

namespace zelnor::capabilitymcp {

// string, 1 to 128 characters of [A-Za-z0-9_.:-].
json::Value identitySchema();

// string, minimum to maximum characters, no NUL.
json::Value textSchema(int minimum, int maximum);

// string, one of the values in the given order.
json::Value enumSchema(std::initializer_list<std::string_view> values);

// {resource_id, version_id}: two strings of 1 to 128 characters without / : \ ? & # % white space
// or NUL, nothing else.
json::Value resourceRefSchema();

// An array of at most 32 resource references.
json::Value resourceRefsSchema();

// textSchema(1, 32000) that also needs one character that is not white space (and still admits
// no NUL).
json::Value nonblankPromptSchema();

// Parses the rule text (a JSON object), checks that it compiles as a schema, and returns its member
// `keyword` (an error when it has none).
Result<json::Value> parseRuleMember(std::string_view text, std::string_view keyword);

// Compiles the document with the members of every object in key order (a repeated key refused),
// so every schema's members are in one order whatever the order of assembly.
Result<json::Schema> compileInputSchema(json::Value document);

}  // namespace zelnor::capabilitymcp
