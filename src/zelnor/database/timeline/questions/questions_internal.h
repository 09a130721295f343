// The question store's internal helpers.
#pragma once

#include "zelnor/database/timeline/questions/questions.h"

namespace zelnor::database {

// The time a question operation stamps on every row and event it writes: a zero time becomes the
// session clock's now; the result is in UTC, truncated to whole microseconds.
Time agentPlatformQuestionStorageTime(const Database& db, Time t);

}  // namespace zelnor::database
