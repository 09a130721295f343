// The check of the caller text the accounts stores write: a text column cannot hold a NUL byte
// and the database refuses invalid UTF-8 only once the statement is sent (a jsonb string not even
// then: it is stored with replacement characters), so every writer checks its text first.
#pragma once

#include <initializer_list>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accounts/survey_json.h"

namespace zelnor::database {

struct AccountText {
  std::string_view name;  // what the text is, for the error
  std::string_view text;
};
namespace internal {

// Ok when every text is valid UTF-8 without a NUL byte; otherwise "<name> holds a NUL byte or is
// not valid UTF-8" for the first that is not. Sends nothing.
Status checkAccountTexts(std::initializer_list<AccountText> texts);
// The same for every key and string of a survey object, nested ones included.
Status checkSurveyJSONText(std::string_view name, const SurveyJSONObject& object);

}  // namespace internal

}  // namespace zelnor::database
