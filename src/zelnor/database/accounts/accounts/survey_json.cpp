#include "zelnor/database/accounts/accounts/survey_json.h"

#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"

namespace zelnor::database {

Result<SurveyJSONObject> SurveyJSONObject::Parse(std::string_view text) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> doc = json::Parse(text, options);
  if (!doc) return Fail(doc.error());
  SurveyJSONObject out;
  if (doc->IsNull()) return out;
  if (!doc->IsObject()) {
    return Fail(Errorf("json: cannot unmarshal %s into Go value of type database.SurveyJSONObject",
                       json::KindName(doc->kind())));
  }
  for (json::Member& member : doc->MutableMembers()) {
    out.fields[std::move(member.key)] = std::move(member.value);
  }
  return out;
}

Status SurveyJSONObject::Scan(const orm::Value& value) {
  switch (value.kind()) {
    case orm::Value::Kind::kNull:
      fields.clear();
      return Ok();
    case orm::Value::Kind::kText:
    case orm::Value::Kind::kBytes:
    case orm::Value::Kind::kJson:
      break;
    default:
      return Errorf("invalid survey JSON storage type");
  }
  Result<SurveyJSONObject> parsed = Parse(value.text());
  if (!parsed) return Fail(parsed.error());
  fields = std::move(parsed->fields);
  return Ok();
}

std::string SurveyJSONObject::Encode() const {
  std::vector<json::Member> members;
  members.reserve(fields.size());
  for (const auto& [key, v] : fields) members.push_back(json::Member{key, v});
  json::WriteOptions options;
  options.sort_keys = true;
  options.indent = 0;
  return json::Write(json::Value::Object(std::move(members)), options);
}

}  // namespace zelnor::database
