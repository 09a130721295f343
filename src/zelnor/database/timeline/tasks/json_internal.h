// The stored-JSON comparison's internal helpers.
#pragma once

#include "zelnor/database/timeline/tasks/json.h"

namespace zelnor::database {

// A JSON number literal as a PostgreSQL jsonb column gives it back (numeric's text form): the
// exponent applied, the scale kept ("1e2" -> "100", "1.50" -> "1.50", "1.5e1" -> "15", "1E-2" ->
// "0.01", "-0.0" -> "0.0"). A literal that is not a JSON number, or whose value numeric cannot
// hold, is returned as it is.
std::string agentPlatformJSONNumberAsStored(std::string_view literal);

}  // namespace zelnor::database
