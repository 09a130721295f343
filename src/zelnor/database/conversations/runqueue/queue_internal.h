// What the queue's operations share inside the family.
#pragma once

#include <functional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Payload equality of replays: lanes removed, then equal bytes or equal JSON values (numbers by
// exact decimal value, so 1 and 1.0 are equal); undecodable payloads are equal to nothing.
bool queuedRunPayloadJSONEqual(std::string_view a, std::string_view b);

}  // namespace zelnor::database

namespace zelnor::database::runqueue_internal {

inline constexpr std::string_view kQueueOrder = "sort_order ASC, created_at ASC, queue_id ASC";

// Runs a read that tolerates a missing queue table. On a session bound to a transaction the read
// runs in a savepoint, so its failure leaves the caller's transaction usable. Returns true when
// the read failed because the table is missing (the caller answers its empty result), false when
// it succeeded; other errors are returned.
Result<bool> runTolerantQueueRead(const orm::Session& s, const Context& ctx,
                                  const std::function<Status(orm::Session&)>& read);

}  // namespace zelnor::database::runqueue_internal
