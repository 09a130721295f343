// Property builders and the object-schema wrapping shared by the generation and canvas input
// schemas.
//
// Property schemas are editable schema documents (json::Value); an object schema is assembled from
// a map of them and compiled once it is complete:
//
//   std::map<std::string, json::Value> properties = {{"project_id", identitySchema()}};
//   Result<json::Schema> s = compileInputSchema(objectSchemaDocument(properties, {"project_id"}));
//
// Patterns are RE2 patterns, the dialect of json::Schema. \s and \S there mean the ASCII white
// space [\t\n\f\r ] and its complement.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/json/value.h"

namespace zelnor::capabilitymcp {

// Tool name to full input schema.
using InputSchemas = std::map<std::string, json::Schema>;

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

// {"type":"object","properties":...,"additionalProperties":false,"required":[...]}; required is
// left out when empty.
json::Value objectSchemaDocument(const std::map<std::string, json::Value>& properties,
                                 const std::vector<std::string>& required);

// Parses the rule text (a JSON object), checks that it compiles as a schema, and returns its member
// `keyword` (an error when it has none).
Result<json::Value> parseRuleMember(std::string_view text, std::string_view keyword);

// Compiles the document with the members of every object in key order (a repeated key refused),
// so every schema's members are in one order whatever the order of assembly.
Result<json::Schema> compileInputSchema(json::Value document);

}  // namespace zelnor::capabilitymcp
