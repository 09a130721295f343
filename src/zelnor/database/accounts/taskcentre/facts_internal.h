// The task facts' internal helpers (shared with their tests).
#pragma once

#include <cstdint>
#include <string_view>

namespace zelnor::database {

// Whether the saved avatar path is the user's own upload (not the default, not provisioned, not
// another user's folder, and in clean relative form).
bool taskProfileHasCustomAvatar(int64_t uid, std::string_view path);

}  // namespace zelnor::database
