// A jsonb column (orm::Json) inside a record's JSON form: its bytes as they are, null when empty.
#pragma once

#include <string>
#include <utility>

#include "zelnor/base/json/record.h"
#include "zelnor/orm/column.h"

namespace zelnor::json {

template <>
struct Codec<orm::Json> {
  static Status Encode(std::string& out, const orm::Json& v, const WriteOptions& o) {
    return Codec<RawJSON>::Encode(out, RawJSON{v.text}, o);
  }
  static Status Decode(const Value& v, orm::Json& out, DecodeState& st) {
    RawJSON raw;
    if (Status s = Codec<RawJSON>::Decode(v, raw, st); !s) return Fail(s.error());
    out.text = std::move(raw.bytes);
    return Ok();
  }
  static bool IsEmpty(const orm::Json& v) { return v.text.empty(); }
  static std::string GoType() { return "json.RawMessage"; }
};

}  // namespace zelnor::json
