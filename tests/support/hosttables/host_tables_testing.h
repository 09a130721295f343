// The tables that no code of the system creates (the host's schema management provisions them),
// made in a test database from their row records: the eight fact tables of the native protocol,
// the task table's column active_native_hitl_batch_id with its index (migrating the task record
// before or after completes the table), and the native generation batches and members (with their
// partial unique indexes), and the chat tables (threads, messages, message_feedbacks, shares) with
// their keys and indexes. Later record families add theirs to CreateHostTables.
//
//   ASSERT_TRUE(testsupport::CreateHostTables(ctx_, db_).ok());
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

Status CreateHostTables(const Context& ctx, const orm::Session& db);

}  // namespace zelnor::testsupport
