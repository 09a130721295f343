// SurveyJSONObject: the answers or metadata of a survey response, one JSON object kept in a jsonb
// column (a JSONColumn of database/column_types.h).
//
// Writing: an empty object is stored as "{}", any other as its compact JSON text with keys in
// ascending byte order. Reading: NULL gives the empty object; text or bytes are decoded as one JSON
// value with numbers held as their literal text (never turned into floating point, so they are
// written back unchanged); the JSON null gives the empty object, another JSON kind fails with
// "json: cannot unmarshal <kind> into Go value of type database.SurveyJSONObject" (the reader's
// kind names: "boolean"); blank text fails with the decoder's error; any other stored kind fails
// with "invalid survey JSON storage type". The destination is left untouched on failure.
// SurveyJSONObject::Parse decodes the JSON text of an object (the form Encode writes).
#pragma once

#include <map>
#include <string>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/column_types.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

struct SurveyJSONReads : JSONReadPolicy {
  using Holder = JSONFields<std::map<std::string, json::Value>>;
  static constexpr std::string_view kTypeName = "database.SurveyJSONObject";
  static constexpr bool kReaderKindNames = true;
  static Error WrongKind(orm::Value::Kind kind);
  static std::string GoType() { return "database.SurveyJSONObject"; }
};
using SurveyJSONObject = JSONColumn<SurveyJSONReads>;

}  // namespace zelnor::database
