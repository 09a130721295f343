#include "zelnor/database/timeline/tasks/json.h"

#include "zelnor/base/json/canonical.h"
#include "zelnor/base/json/reader.h"

namespace zelnor::database {

Result<json::Value> agentPlatformDecodeJSON(std::string_view raw) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  options.allow_trailing = true;
  Result<json::Value> v = json::Parse(raw, options);
  if (!v) return Fail(v.error());
  return v;
}

bool agentPlatformJSONSemanticallyEqual(std::string_view left, std::string_view right) {
  return json::SemanticEqual(left, right);
}

}  // namespace zelnor::database
