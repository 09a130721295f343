// Thread handoffs of an account deletion. A thread of the identity may sit in a project of a
// workspace that the inventory does not hold (the project is carried as a locator_only parent
// row). Its recipient is the owner of that project's workspace: a handoff records the workspace
// and its owner at inventory time, and later steps check that neither changed nor was fenced.
//
// Every function reads only, takes no lock, and runs on the handle it is given (callers pass one
// bound to their transaction). Each read sends its ids or keys as one parameter, one statement.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {}  // namespace zelnor::database
