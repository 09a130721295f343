/*
 * Gives one fixed error for a stored value of the wrong kind.
 */
#include "zelnor/database/accounts/accounts/survey_json.h"

namespace zelnor::database {

Error SurveyJSONReads::WrongKind(orm::Value::Kind) {
  return Errorf("invalid survey JSON storage type");
}

}  // namespace zelnor::database
