#include "zelnor/database/column_types.h"

#include <string_view>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kNotBytes = "type assertion to []byte failed";

// The reader as the standard decoder behaves: a repeated key keeps its last value.
json::ReadOptions DecoderOptions() {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  return options;
}

Error UnmarshalTypeError(json::Kind got, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into Go value of type %s",
                got == json::Kind::kBool ? std::string_view("bool") : json::KindName(got), type);
}

json::WriteOptions EncoderOptions() {
  json::WriteOptions options;
  options.escape_html = true;
  options.sort_keys = true;
  options.indent = 0;
  return options;
}

}  // namespace

Status JSONObject::Scan(const orm::Value& value) {
  if (value.IsNull()) {
    fields.emplace();
    return Ok();
  }
  if (value.kind() != orm::Value::Kind::kBytes) return Error::New(std::string(kNotBytes));
  Result<json::Value> doc = json::Parse(value.text(), DecoderOptions());
  if (!doc) return Fail(doc.error());
  if (doc->IsNull()) {
    fields.reset();
    return Ok();
  }
  if (!doc->IsObject()) return UnmarshalTypeError(doc->kind(), "database.JSONObject");
  std::map<std::string, json::Value> m;
  for (json::Member& member : doc->MutableMembers()) {
    m[std::move(member.key)] = std::move(member.value);
  }
  fields = std::move(m);
  return Ok();
}

std::string JSONObject::Encode() const {
  if (!fields) return "{}";
  std::vector<json::Member> members;
  members.reserve(fields->size());
  for (const auto& [key, v] : *fields) members.push_back(json::Member{key, v});
  return json::Write(json::Value::Object(std::move(members)), EncoderOptions());
}

orm::Value JSONObject::Value() const { return orm::Value::Json(Encode()); }

Status StringSlice::Scan(const orm::Value& value) {
  if (value.IsNull()) {
    items.emplace();
    return Ok();
  }
  if (value.kind() != orm::Value::Kind::kBytes) return Error::New(std::string(kNotBytes));
  Result<json::Value> doc = json::Parse(value.text(), DecoderOptions());
  if (!doc) return Fail(doc.error());
  if (doc->IsNull()) {
    items.reset();
    return Ok();
  }
  if (!doc->IsArray()) return UnmarshalTypeError(doc->kind(), "database.StringSlice");
  std::vector<std::string> out;
  out.reserve(doc->Items().size());
  for (const json::Value& item : doc->Items()) {
    if (item.IsNull()) {  // null leaves the element empty
      out.emplace_back();
      continue;
    }
    if (!item.IsString()) return UnmarshalTypeError(item.kind(), "string");
    out.push_back(item.AsString());
  }
  items = std::move(out);
  return Ok();
}

std::string StringSlice::Encode() const {
  std::string out = "[";
  if (items) {
    for (size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendString(out, (*items)[i], /*escape_html=*/true);
    }
  }
  out.push_back(']');
  return out;
}

orm::Value StringSlice::Value() const { return orm::Value::Json(Encode()); }

}  // namespace zelnor::database
