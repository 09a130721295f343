// Closed workspaces of an account deletion. A workspace whose owner was deleted earlier carries
// that deletion's workspace fence (under its legacy or its public id); one whose owner closed
// their account (a closure fences no workspace) carries none, but its owner's user key is fenced.
// Either way it is closed by that fence's operation, nothing is handed over in it, the member's
// own projects there close with the member, and the member's own memberships stay. While the
// inventory is built, the identity's non-owned workspaces get the closing operation in
// closed_by_operation, and closed workspaces in which the identity still holds projects join the
// inventory; later steps verify that the closing operations are still the same.
//
// Every function reads only, takes no lock, and runs on the handle it is given (callers pass one
// bound to their transaction). Each read sends its ids or keys as one parameter, one statement.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {}  // namespace zelnor::database
