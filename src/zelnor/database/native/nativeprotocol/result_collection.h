// Result collections: one task command ("collect_native_pause_results") per paused session that
// still waits on results of plain tool calls; a host collector claims it every 30 seconds to look
// for the missing results, until every plain call has its feedback or the task closes.
//
// sweep plan: exempt ClaimNativeProtocolResultCollection, claims the one command its id names (a
// key read and update); the listing is the poll
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

inline constexpr std::string_view kResultCollectionCommandType = "collect_native_pause_results";
inline constexpr Duration kResultCollectionInterval = std::chrono::seconds(30);

// The payload of a collection.
struct NativeProtocolResultCollection {
  nativeprotocol::NativeProtocolBinding Binding;
  nativeprotocol::Session Session;  // the paused runtime session
  Time CreatedAt;                   // not written: the command's created_at, set by the claim

  static const json::Record<NativeProtocolResultCollection>& JsonRecord();
};

// sweep paging: exempt ListNativeProtocolResultCollections, a poll of at most 32 due ids without an
// offset or cursor: the next poll reads what is still due
// Pending collections of the route that are due (limit 1 to 32, else 32), without a transaction.
// An empty route string or the zero time is nativeprotocol::ErrConflict, unsent.
Result<std::vector<std::string>> ListNativeProtocolResultCollections(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    Time now, int64_t limit, const std::vector<std::string>& taskIDs);

// Makes the task's pending collections on the route due at once (one update).
// nativeprotocol::ErrInvalid for a blank task id or an empty route string, unsent.
Status WakeNativeProtocolResultCollections(const Database& db, const Context& ctx,
                                           std::string_view taskID,
                                           const nativeprotocol::NativeProtocolRoute& route);

// Claims a due collection for 30 seconds while results are pending; closes it as
// "results_recorded" or "task_closed" (no collection) once they are not.
Result<std::optional<NativeProtocolResultCollection>> ClaimNativeProtocolResultCollection(
    const Database& db, const Context& ctx, std::string_view commandID,
    const nativeprotocol::NativeProtocolRoute& route, Time now);

}  // namespace zelnor::database
