// Two column types that keep JSON in a jsonb column: JSONObject (an object) and StringSlice (a list
// of strings).
//
// Reading: NULL gives an empty, present value; the stored text "null" gives an absent value; any
// other JSON of the wrong shape fails with the decoder's error. The value must arrive as bytes (as
// jsonb columns do); text fails with "type assertion to []byte failed".
// Writing: an absent value writes "{}" / "[]"; otherwise compact JSON with object keys in ascending
// byte order and "<", ">", "&" written as \u003c, \u003e, \u0026.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

// A JSON object: a map from keys to JSON values. nullopt is the absent map.
struct JSONObject {
  std::optional<std::map<std::string, json::Value>> fields;

  JSONObject() = default;
  explicit JSONObject(std::map<std::string, json::Value> m) : fields(std::move(m)) {}
  bool IsAbsent() const { return !fields.has_value(); }

  // Reads a stored value into this object (left unchanged on error).
  Status Scan(const orm::Value& value);
  // The value to store (JSON text; never fails, as every held value is representable).
  orm::Value Value() const;
  // The JSON text that Value stores.
  std::string Encode() const;

  friend bool operator==(const JSONObject&, const JSONObject&) = default;
};

// A list of strings. nullopt is the absent list.
struct StringSlice {
  std::optional<std::vector<std::string>> items;

  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> v) : items(std::move(v)) {}
  bool IsAbsent() const { return !items.has_value(); }

  Status Scan(const orm::Value& value);
  orm::Value Value() const;
  std::string Encode() const;

  friend bool operator==(const StringSlice&, const StringSlice&) = default;
};

}  // namespace zelnor::database

namespace zelnor::orm {

template <>
struct ColumnType<database::JSONObject> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const database::JSONObject& v) { return v.Value(); }
  static Status Scan(Value v, database::JSONObject* out) { return out->Scan(v); }
  static bool IsZero(const database::JSONObject& v) { return v.IsAbsent(); }
};

template <>
struct ColumnType<database::StringSlice> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const database::StringSlice& v) { return v.Value(); }
  static Status Scan(Value v, database::StringSlice* out) { return out->Scan(v); }
  static bool IsZero(const database::StringSlice& v) { return v.IsAbsent(); }
};

}  // namespace zelnor::orm

namespace zelnor::json {

// A StringSlice in a JSON record is Go's []string: absent is null, present a list of strings.
template <>
struct Codec<database::StringSlice> {
  using Items = std::optional<std::vector<std::string>>;
  static Status Encode(std::string& out, const database::StringSlice& v, const WriteOptions& o) {
    return Codec<Items>::Encode(out, v.items, o);
  }
  static Status Decode(const Value& v, database::StringSlice& out, DecodeState& st) {
    return Codec<Items>::Decode(v, out.items, st);
  }
  static bool IsEmpty(const database::StringSlice& v) { return Codec<Items>::IsEmpty(v.items); }
  static std::string GoType() { return "database.StringSlice"; }
};

}  // namespace zelnor::json
