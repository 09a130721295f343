// What the project list's management changes (pins, relations) share: the row lock of a project
// with the caller's authorisation, and the category and title filters of their lists.
//
// Lock order: no account-deletion fence key. A pin locks its live project (FOR UPDATE) and then
// writes its pin row; a relation locks both projects in ascending id (byte order) and then writes
// the relation row; the promotion of a legacy project (workspace.h) is one UPDATE of one row.
// Across the writers of project rows (the project store, the bindings, the canvas snapshots, the
// resource history): the fence keys first where a writer takes them, its advisory locks next, the
// project rows after; a canvas snapshot touches its project last. Those writers run against each
// other in the lock-order sweep of sweeps_test.cpp.
#pragma once

#include <functional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The caller's authorisation of a management change, called once per locked project with a
// handle bound to the running transaction; an error aborts the change (rolled back) and is
// returned to the caller unchanged. An empty function authorises everything.
using ManagementAuthorizer = std::function<Status(const Database& tx, const ProjectPO& project)>;

}  // namespace zelnor::database
