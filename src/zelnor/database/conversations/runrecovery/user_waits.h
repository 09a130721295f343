// The recovery user-wait filter: leaves out of a query over agent_platform_runs the runs that are
// paused in a native user wait, waiting only for the user's decisions, so that a recovery does not
// disturb a run that waits as it should.
//
// A run waits so when it is "running" and unfinished with a runtime session, its task's running
// "native_pause" activity for that session shows a paused, writable native-members-v1 pause with no
// pending bindings or results and at least one pending decision, and the task still runs it
// (current run, same project and thread, "running" or "waiting_user", not finished, no cancel
// request).
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {}  // namespace zelnor::database
