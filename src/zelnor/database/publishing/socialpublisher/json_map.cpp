/*
 * Reads a database value into a map of JSON fields and writes the map back as one JSON object.
 * Scan sorts out the value's kind, then blank text, then the parsed document, and replaces the
 * fields as its last step, so a failed read leaves the old ones in place. Encode copies the fields
 * and does not change the map.
 */
#include "zelnor/database/publishing/socialpublisher/json_map.h"

#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"

namespace zelnor::database {
Error UnsupportedSocialPublisherScanType(orm::Value::Kind kind) {
  return Errorf("unsupported JSON scan type %s", orm::GoTypeName(kind));
}

Status SocialPublisherJSONMap::Scan(const orm::Value& value) {
  switch (value.kind()) {
    case orm::Value::Kind::kNull:
      fields.clear();
      return Ok();
    case orm::Value::Kind::kText:
    case orm::Value::Kind::kBytes:
    case orm::Value::Kind::kJson:
      break;
    default:
      return UnsupportedSocialPublisherScanType(value.kind());
  }
  if (TrimSpace(std::string_view(value.text())).empty()) {
    fields.clear();
    return Ok();
  }
  json::ReadOptions options;
  // With {"a":1,"a":2} the field a ends up as 2 instead of failing the read.
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> doc = json::Parse(value.text(), options);
  if (!doc) return Fail(doc.error());
  // The JSON text null parses without error, so it needs its own check to count as empty like an
  // SQL NULL.
  if (doc->IsNull()) {
    fields.clear();
    return Ok();
  }
  if (!doc->IsObject()) {
    return Errorf("json: cannot unmarshal %s into Go value of type database.SocialPublisherJSONMap",
                  doc->kind() == json::Kind::kBool ? std::string_view("bool")
                                                   : json::KindName(doc->kind()));
  }
  std::map<std::string, json::Value> m;
  for (json::Member& member : doc->MutableMembers()) {
    m[std::move(member.key)] = std::move(member.value);
  }
  fields = std::move(m);
  return Ok();
}

std::string SocialPublisherJSONMap::Encode() const {
  std::vector<json::Member> members;
  members.reserve(fields.size());
  for (const auto& [key, v] : fields) members.push_back(json::Member{key, v});
  json::WriteOptions options;
  options.escape_html = true;
  options.sort_keys = true;
  options.indent = 0;
  return json::Write(json::Value::Object(std::move(members)), options);
}

}  // namespace zelnor::database
