// The templates family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templates/engagement.h"

namespace zelnor::database {

// Ok for a user id above 0; otherwise an error wrapping orm::ErrRecordNotFound (no user has it).
Status checkTemplateLikeUser(int64_t userID);

}  // namespace zelnor::database
