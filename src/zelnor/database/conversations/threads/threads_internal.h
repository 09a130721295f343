// The threads family's internal helpers.
#pragma once

#include "zelnor/database/conversations/threads/threads.h"

namespace zelnor::database {

// Ok for text without NUL bytes that is valid UTF-8; otherwise ErrChatTextInvalid, naming what.
Status checkChatText(std::string_view what, std::string_view text);

}  // namespace zelnor::database
