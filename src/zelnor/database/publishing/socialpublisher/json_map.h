// SocialPublisherJSONMap: a JSON object with string keys kept in a jsonb column, the column type
// of the social publishing records and of the notification and support-ticket documents.
//
// Writing: the object as compact JSON with keys in ascending byte order ("<", ">", "&" escaped as
// \u003c, \u003e, \u0026); an empty map writes "{}", never NULL.
// Reading: NULL, blank text and the JSON null give the empty map; text, bytes or JSON holding an
// object give its members; a value of another kind fails with "unsupported JSON scan type %T"
// (the Go type name of the value's kind), and a document that is not an object with the JSON
// decoder's error. The destination is left untouched on failure.
#pragma once

#include <map>
#include <string>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

// The error of a JSON column read from a value of another kind: "unsupported JSON scan type %T",
// the placeholder naming the kind (int64, float64, bool, time.Time, <nil>); one table for every
// JSON column type of the family.
Error UnsupportedSocialPublisherScanType(orm::Value::Kind kind);

struct SocialPublisherJSONMap {
  std::map<std::string, json::Value> fields;

  SocialPublisherJSONMap() = default;
  explicit SocialPublisherJSONMap(std::map<std::string, json::Value> m) : fields(std::move(m)) {}
  bool empty() const { return fields.empty(); }

  // Reads a stored value into this map (left unchanged on error).
  Status Scan(const orm::Value& value);
  // The JSON text to store ("{}" when empty).
  std::string Encode() const;

  friend bool operator==(const SocialPublisherJSONMap&, const SocialPublisherJSONMap&) = default;
};

}  // namespace zelnor::database

namespace zelnor::orm {

template <>
struct ColumnType<database::SocialPublisherJSONMap> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const database::SocialPublisherJSONMap& v) { return Value::Json(v.Encode()); }
  static Status Scan(Value v, database::SocialPublisherJSONMap* out) { return out->Scan(v); }
  static bool IsZero(const database::SocialPublisherJSONMap& v) { return v.empty(); }
};

}  // namespace zelnor::orm

namespace zelnor::json {

// In a record's JSON form the map is its object.
template <>
struct Codec<database::SocialPublisherJSONMap> {
  static Status Encode(std::string& out, const database::SocialPublisherJSONMap& v,
                       const WriteOptions& o) {
    return Codec<std::map<std::string, Value>>::Encode(out, v.fields, o);
  }
  static Status Decode(const Value& v, database::SocialPublisherJSONMap& out, DecodeState& st) {
    return Codec<std::map<std::string, Value>>::Decode(v, out.fields, st);
  }
  static bool IsEmpty(const database::SocialPublisherJSONMap& v) { return v.empty(); }
  static std::string GoType() { return "database.SocialPublisherJSONMap"; }
};

}  // namespace zelnor::json
