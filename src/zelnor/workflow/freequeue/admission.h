// Free-generation admission: a media node run of a canvas run becomes a waiting ticket.
//
// Lock order of the admission transaction: the workflow run, the actor's users row, the project,
// the daily usage advisory lock, the ability pool, the workspace pool, the run budget, the node
// run. The owner admission hook is asked once, before the transaction; its expiry and the user's
// global id are checked again under the user lock.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/workflow/freegeneration/policy.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// Stores the request's ticket as waiting and counts it in its two pools, or answers the ticket
// already stored for the node run when it has the same identity (a replay: nothing written, no
// owner check). Refusals are the policy package's sentinels; database errors pass unchanged.
// Admission times come from the database clock; the admission's expiry is compared with the
// session clock.
//
// Admission decides no entitlement: the ticket's GrantID is only carried (no grant is read), a
// ticket within the first tier passes whatever resolution it names (the campaign's ability
// resolutions are not consulted), and the campaign's excluded users are never seen. Nor is there a
// daily cap per user or workspace besides the pools' waiting limits. The host checks the grant,
// the resolution, the exclusion and any cap before it asks for a ticket.
Result<freegeneration::Ticket> EnqueueCanvasFree(const Store& store, const Context& ctx,
                                                 const freegeneration::EnqueueRequest& request);

}  // namespace zelnor::workflow
