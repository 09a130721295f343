// The host's tables that the task-centre facts read and no record of ours declares, made in a test
// database with exactly the columns read: the capability layer's grants and OAuth bindings, and
// the JSON content columns of brandkits (the brand kit record holds three columns; call this
// after migrating it, or it creates the table with all seven).
//
//   ASSERT_TRUE(testsupport::CreateTaskCentreHostTables(ctx_, db_).ok());
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

Status CreateTaskCentreHostTables(const Context& ctx, const orm::Session& db);

}  // namespace zelnor::testsupport
