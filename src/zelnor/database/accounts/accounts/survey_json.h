// SurveyJSONObject: the answers or metadata of a survey response, one JSON object kept in a jsonb
// column.
//
// Writing: an empty object is stored as "{}", any other as its compact JSON text with keys in
// ascending byte order. Reading: NULL gives the empty object; text or bytes are decoded as one JSON
// value with numbers held as their literal text (never turned into floating point, so they are
// written back unchanged); any other stored kind fails with "invalid survey JSON storage type".
// The destination is left untouched on failure.
#pragma once

#include <map>
#include <string>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

struct SurveyJSONObject {
  std::map<std::string, json::Value> fields;

  SurveyJSONObject() = default;
  explicit SurveyJSONObject(std::map<std::string, json::Value> m) : fields(std::move(m)) {}
  bool empty() const { return fields.empty(); }

  // Reads a stored value into this object (left unchanged on error).
  Status Scan(const orm::Value& value);
  // The JSON text to store ("{}" when empty).
  std::string Encode() const;
  // Decodes the JSON text of an object (the form Encode writes).
  static Result<SurveyJSONObject> Parse(std::string_view text);

  friend bool operator==(const SurveyJSONObject&, const SurveyJSONObject&) = default;
};

}  // namespace zelnor::database

namespace zelnor::orm {

template <>
struct ColumnType<database::SurveyJSONObject> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const database::SurveyJSONObject& v) { return Value::Json(v.Encode()); }
  static Status Scan(Value v, database::SurveyJSONObject* out) { return out->Scan(v); }
  static bool IsZero(const database::SurveyJSONObject& v) { return v.empty(); }
};

}  // namespace zelnor::orm

namespace zelnor::json {

// In a record's JSON form the object is written as it is.
template <>
struct Codec<database::SurveyJSONObject> {
  static Status Encode(std::string& out, const database::SurveyJSONObject& v,
                       const WriteOptions& o) {
    return Codec<std::map<std::string, Value>>::Encode(out, v.fields, o);
  }
  static Status Decode(const Value& v, database::SurveyJSONObject& out, DecodeState& st) {
    return Codec<std::map<std::string, Value>>::Decode(v, out.fields, st);
  }
  static bool IsEmpty(const database::SurveyJSONObject& v) { return v.empty(); }
  static std::string GoType() { return "database.SurveyJSONObject"; }
};

}  // namespace zelnor::json
