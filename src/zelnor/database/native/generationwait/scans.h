// The wait worker's scans of due deliveries: a plain scan, and the ownership scan that keeps the
// deliveries whose run's continuation context selects the deferred generation-wait protocol
// (generation_wait.version "2", generation_wait.selection.protocol "deferred_v2"), split by the
// worker's execution scope (generation_wait.execution_scope) into ordinary processing and
// handoffs. The scans lock and change nothing; the worker claims each candidate afterwards
// (ClaimAgentGenerationWaitDelivery), and only one of two workers that saw it wins.
//
//   std::vector<AgentGenerationWaitScanCursor> cursor{{.Cutoff = passStart}};
//   for (;;) {
//     Result<std::vector<AgentGenerationWaitDelivery>> page =
//         ListAgentGenerationWaitOwnershipDeliveries(db, ctx, scope, false, now, 100, cursor);
//     if (!page || page->empty()) break;
//     cursor = {{page->back().UpdatedAt, page->back().DeliveryID, passStart}};
//   }
//
// `now` is the caller's clock. The limit goes to the query unchanged, with no default and no cap
// (0 lists none); a negative limit, which the query would read as no limit, is refused with an
// error before any statement, so every page is bounded by its caller. The scope, times and cursor
// are always bound parameters. A failed scan returns its error and no list.
//
// sweep paging: exempt ListAgentGenerationWaitDeliveries, a due scan bounded by its limit with no
// cursor: the worker claims what it lists, so the next scan starts at the next due delivery.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationwait/records.h"

namespace zelnor::database {

// The open deliveries (not "consumed", "canceled" or "unknown") whose next attempt and lease are
// at or before now, by updated_at, then delivery id.
Result<std::vector<AgentGenerationWaitDelivery>> ListAgentGenerationWaitDeliveries(
    const Database& db, const Context& ctx, Time now, int64_t limit);

// The due, unleased deliveries of deferred-protocol runs, by updated_at, then delivery id.
// acceptedOnly (handoffs): deliveries of the scope that have a child session ("accepted",
// "handoff_ready", "sending"), or that were never posted, have no child and are parked by a pause
// conflict or the blender owner ("observing", "ready"). Otherwise (ordinary processing): every open
// delivery without a child or in "accepted", whatever its scope, unless it is parked; and every
// open delivery of the scope. Only the first cursor is used: a non-zero Cutoff keeps rows updated
// at or before it; a non-empty DeliveryID keeps rows after (UpdatedAt, DeliveryID).
Result<std::vector<AgentGenerationWaitDelivery>> ListAgentGenerationWaitOwnershipDeliveries(
    const Database& db, const Context& ctx, std::string_view scope, bool acceptedOnly, Time now,
    int64_t limit, const std::vector<AgentGenerationWaitScanCursor>& cursor = {});

// The ownership scan with acceptedOnly; an empty scope lists nothing without a query.
Result<std::vector<AgentGenerationWaitDelivery>> ListAgentGenerationWaitHandoffs(
    const Database& db, const Context& ctx, std::string_view scope, Time now, int64_t limit,
    const std::vector<AgentGenerationWaitScanCursor>& cursor = {});

}  // namespace zelnor::database
