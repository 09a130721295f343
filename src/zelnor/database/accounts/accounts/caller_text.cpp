/*
 * Runs caller text, whether flat lists or nested survey JSON, through StorableText and turns the
 * first refusal into one error. That error carries the caller's label for the text, not the text
 * itself.
 */
#include "zelnor/database/accounts/accounts/caller_text.h"

#include "zelnor/base/json/value.h"
#include "zelnor/base/strconv.h"

namespace zelnor::database {
namespace {

// Recurses through arrays and objects. Numbers, booleans, null and empty containers pass, so
// {"a":[1,"x"]} puts only "a" and "x" to the test.
bool usableJSON(const json::Value& v) {
  if (v.IsString()) return StorableText(v.AsString());
  if (v.IsArray()) {
    for (const json::Value& item : v.Items()) {
      if (!usableJSON(item)) return false;
    }
  }
  if (v.IsObject()) {
    for (const json::Member& m : v.Members()) {
      if (!StorableText(m.key) || !usableJSON(m.value)) return false;
    }
  }
  return true;
}

Status unusable(std::string_view name) {
  return Errorf("%s holds a NUL byte or is not valid UTF-8", name);
}

}  // namespace

namespace internal {

Status checkAccountTexts(std::initializer_list<AccountText> texts) {
  for (const AccountText& t : texts) {
    if (!StorableText(t.text)) return unusable(t.name);
  }
  return Ok();
}

Status checkSurveyJSONText(std::string_view name, const SurveyJSONObject& object) {
  for (const auto& [key, value] : object.fields) {
    if (!StorableText(key) || !usableJSON(value)) return unusable(name);
  }
  return Ok();
}

}  // namespace internal

}  // namespace zelnor::database
