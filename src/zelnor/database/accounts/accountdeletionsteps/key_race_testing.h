// Test helper of the races between a personal-key writer (WithPersonalKeyOwnerLock) and a deletion
// step that takes the same fence keys.
#pragma once

#include <functional>
#include <string_view>

namespace zelnor::testsupport {

// Where a StatementPause holds one side of the race: with writer_first, the writer once it holds
// the users rows, at its next shared fence lock (before the insert's own fence locks); otherwise
// the other side at its users rows' FOR UPDATE.
inline std::function<bool(std::string_view)> PersonalKeyRacePause(bool writer_first) {
  auto usersLock = [](std::string_view sql) {
    return sql.find("FOR UPDATE") != std::string_view::npos &&
           sql.find("users") != std::string_view::npos;
  };
  if (!writer_first) return usersLock;
  return [usersLock, locked = false](std::string_view sql) mutable {
    if (usersLock(sql)) {
      locked = true;
      return false;
    }
    return locked && sql.starts_with("SELECT pg_advisory_xact_lock_shared");
  };
}

}  // namespace zelnor::testsupport
