// The tables that no code of the system creates (the host's schema management provisions them),
// made in a test database from their row records: the eight fact tables of the native protocol,
// the task table's column active_native_hitl_batch_id with its index (migrating the task record
// before or after completes the table), and the native generation batches and members (with their
// partial unique indexes), and the chat tables (threads, messages, message_feedbacks, shares) with
// their keys and indexes, and the generation waits' batches, members and deliveries (keys, indexes
// and on PostgreSQL the deliveries' status CHECK), and the ad agent schedules with their indexes,
// and the ad agent generation revisions with their unique index ad_generation_action_version.
// Later record families add theirs to CreateHostTables.
//
//   ASSERT_TRUE(testsupport::CreateHostTables(ctx_, db_).ok());
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

Status CreateHostTables(const Context& ctx, const orm::Session& db);

// The generation wait tables alone (both dialects; the status CHECK on PostgreSQL only).
Status CreateGenerationWaitTables(const Context& ctx, const orm::Session& db);
// Replaces the deliveries' status CHECK agent_generation_wait_deliveries_status_check
// (PostgreSQL): the eight statuses, or an older form without 'handoff_ready'.
Status SetGenerationWaitDeliveryStatusCheck(const Context& ctx, const orm::Session& db,
                                            bool handoffReady);

}  // namespace zelnor::testsupport
