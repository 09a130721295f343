// Settling the free usage of finished tickets (what a free generation would have cost) and the
// usage totals over a time window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/common/workflowjob/workflowjob.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

inline constexpr std::string_view kFreeUsageRecorded = "recorded";
inline constexpr std::string_view kFreeUsageUnavailable = "unavailable";
inline constexpr std::string_view kFreeUsageExcluded = "excluded";

struct CanvasFreeUsageFilter {
  std::string ExecutionScope;
  std::vector<std::string> AbilityKeys;  // at most 256, none blank
  int64_t ActorUserID = 0;               // 0: any
  std::string WorkspaceID;               // empty: any
  Time From;                             // inclusive
  Time To;                               // exclusive
};

struct CanvasFreeUsageTotal {
  int64_t CreditCentTotal = 0;
  int64_t RecordedCount = 0;
  int64_t UnavailableCount = 0;
  friend bool operator==(const CanvasFreeUsageTotal&, const CanvasFreeUsageTotal&) = default;
};

// Settles up to `batch` (1..1000) pending tickets of the scope in a final state, locked with SKIP
// LOCKED: recorded with the job's free-usage price once the node run completed with a priced job
// of this ticket, unavailable without a valid price, excluded when the node run did not complete;
// a ticket whose node run has not settled is looked at again later. Every write is guarded on the
// ticket still being "pending". Also copies the job's provider task ids onto the ticket.
Status SyncCanvasFreeUsage(const Store& store, const Context& ctx, const std::string& scope,
                           int64_t batch, const Time& now);

// sweep idlist: exempt CanvasFreeUsageTotals, at most 256 ability keys (more is refused with
// ErrIdentityConflict before any statement)
// Sums of the recorded prices and counts of recorded and unavailable tickets completed in
// [From, To); ErrIdentityConflict for a blank scope, an empty window, a negative actor or a bad
// ability key list, unsent.
Result<CanvasFreeUsageTotal> CanvasFreeUsageTotals(const Store& store, const Context& ctx,
                                                   const CanvasFreeUsageFilter& filter);

}  // namespace zelnor::workflow
