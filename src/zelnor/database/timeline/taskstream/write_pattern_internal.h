// The timeline write routine's internal helpers.
#pragma once

#include "zelnor/database/timeline/taskstream/write_pattern.h"

namespace zelnor::database {

// Whether a frame's text can be stored as the runtime sent it: valid UTF-8 without a NUL byte
// (PostgreSQL's text and jsonb hold neither). The frame writers refuse other text with their
// input error before any statement.
bool agentPlatformStreamTextStorable(std::string_view text);

}  // namespace zelnor::database
