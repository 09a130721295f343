// The generation approval session mode's internal helpers.
#pragma once

#include "zelnor/database/native/generation/session_mode.h"

namespace zelnor::database {

// The owner whose row keys a thread's mode: the project's user_id when the project has a row with a
// positive one, else fallbackUserID (also for a blank project id, and off PostgreSQL when there is
// no projects table). A read error is returned.
Result<int64_t> generationApprovalModeOwner(const Database& db, const Context& ctx,
                                            std::string_view projectID, int64_t fallbackUserID);

}  // namespace zelnor::database
