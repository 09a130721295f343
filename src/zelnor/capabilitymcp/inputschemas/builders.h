// Property builders and the object-schema wrapping shared by the generation and canvas input
// schemas.
//
// Property schemas are editable schema documents (json::Value); an object schema is assembled from
// a map of them and compiled once it is complete:
//
//   std::map<std::string, json::Value> properties = {{"project_id", identitySchema()}};
//   Result<json::Schema> s = compileInputSchema(ObjectSchemaDocument(properties, {"project_id"}));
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

// {"type":"object","properties":...,"additionalProperties":false,"required":[...]}; required is
// left out when empty.
json::Value ObjectSchemaDocument(const std::map<std::string, json::Value>& properties,
                                 const std::vector<std::string>& required);

}  // namespace zelnor::capabilitymcp
