// The first run of an ad agent thread and the initial titles of its project and main thread: the
// host replaces both titles with one chosen from the first run, each only while it still holds the
// value the caller expects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

inline constexpr std::string_view kAdAgentProjectType = "ad_agent";

// Whether runID is the first agent platform run of the project's thread ("created_at ASC, run_id
// ASC"); false without a run, and for blank ids (nothing sent).
Result<bool> IsFirstAgentPlatformRun(const Database& db, const Context& ctx,
                                     std::string_view projectID, std::string_view threadID,
                                     std::string_view runID);

// In one transaction: the project's title becomes title where it is the undeleted ad agent project
// whose main thread is threadID (a thread of the project) and its title is expectedProjectTitle;
// then the thread's title where it is expectedThreadTitle and the project is an undeleted ad agent
// project. A title not given is left alone, and one that no longer holds its expected value too
// (no error). Blank ids are refused unsent (CheckCallerID), and a title or id holding a NUL byte or
// invalid UTF-8 is invalid content (ErrAdAgentScheduleConflict), refused unsent too.
Status UpdateAdAgentInitialTitles(const Database& db, const Context& ctx,
                                  std::string_view projectID, std::string_view threadID,
                                  std::string_view title,
                                  const std::optional<std::string>& expectedProjectTitle,
                                  const std::optional<std::string>& expectedThreadTitle);

}  // namespace zelnor::database
