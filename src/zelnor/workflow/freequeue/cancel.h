// Cancelling free-generation tickets (one node run's, or every open ticket of a canceled run) and
// the reconciler's side: a claim of due tickets fenced by reconcile_version, the next check, the
// recording of a provider task found by reconciliation, and the schema probe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/freegeneration/policy.h"
#include "zelnor/workflow/freequeue/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// The only origin of runs that can hold free-generation tickets.
inline constexpr std::string_view kCanvasFreeOriginInteractive = "interactive_canvas";
// The ticket table; the run cancellation does nothing with tickets until it exists.
inline constexpr std::string_view kCanvasFreeAdmissionsTable = "canvas_free_generation_admissions";
// The most open tickets one run cancellation ends (also the largest run history limit).
inline constexpr int64_t kCanvasFreeRunCancelLimit = 20000;
extern const Error ErrCanvasFreeRunCancelTooLarge;

// Cancels the ticket of a node run, in the ticket mutation frame; none is no error.
Status CancelCanvasFreeTicket(const Store& store, const Context& ctx,
                              const std::string& node_run_id, const Time& now);

// In the caller's transaction tx, after the caller's update has locked and canceled the run: for a
// run of origin "interactive_canvas" and once the ticket table exists, cancels every open ticket of
// the run. Locks the ticket's pools sorted by type, scope and key (as bytes), then the run budget,
// then the tickets by ascending id. More than 20,000 open tickets fail the whole cancellation. An
// error aborts the caller's cancellation.
Status CancelCanvasFreeRunTx(const orm::Session& tx, const Context& ctx,
                             const std::string& workflow_run_id, const Time& now);

// Claims up to `limit` (1..1000) open tickets of the scope that are due, each by a compare-and-set
// on reconcile_version that makes it due again in 60 s; answers the claimed tickets with their new
// version.
Result<std::vector<freegeneration::Ticket>> ListCanvasFreeReconcileCandidates(
    const Store& store, const Context& ctx, const std::string& scope, const Time& now,
    int64_t limit);
// Sets the next check of a ticket still under the given claim; ErrStaleAllocation when the claim is
// no longer current.
Status ScheduleCanvasFreeReconcile(const Store& store, const Context& ctx,
                                   const freegeneration::Ticket& claimed, const Time& next_check);
// Records the provider task that reconciliation found, under the claim's version and epoch.
Status RecordCanvasFreeProviderTask(const Store& store, const Context& ctx,
                                    const freegeneration::Ticket& claimed,
                                    const std::string& provider_task_id);

// Whether the ticket table, its daily-sequence columns and index exist; latched on success only.
bool CanvasFreeGenerationSchemaReady(const Store& store, const Context& ctx);

}  // namespace zelnor::workflow
