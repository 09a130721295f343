// The storyboards family's internal helpers.
#pragma once

#include "zelnor/database/publishing/storyboards/chat_threads.h"

namespace zelnor::database {

// The same, from the stored text of extra_info (nullopt for NULL).
Result<std::string> storyboardChatThreadScopeOf(std::optional<std::string_view> metadata);

}  // namespace zelnor::database
