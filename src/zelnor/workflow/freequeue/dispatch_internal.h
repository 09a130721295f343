// The helpers that the files of freequeue and its tests share, kept out of its public header
// dispatch.h.
#pragma once

#include "zelnor/workflow/freequeue/dispatch.h"

namespace zelnor::workflow {

// Reads the ticket unlocked to learn its run, scope, ability and workspace, then in one transaction
// locks the run, the ability pool, the workspace pool, the run budget and the ticket (FOR UPDATE,
// in that order) and runs the change; its error rolls everything back. A missing row is
// orm::ErrRecordNotFound; a blank ticket id is refused unsent.
Status mutateCanvasFreeTicket(const Store& store, const Context& ctx, const std::string& ticket_id,
                              const CanvasFreeTicketChange& change);

// Whether the locked ticket's run and its node run (locked here FOR UPDATE) are both unfinished.
Result<bool> canvasFreeRunStillLive(const orm::Session& tx, const Context& ctx,
                                    const CanvasFreeLockedTicket& locked);

// Closes a locked ticket that never reached a submission (waiting or reserved) as `status`: it
// leaves both pools' waiting counts, gives back its slot if it held one and its history to the
// run budget, and is stamped released.
Status closeCanvasFreeUnsubmittedRow(orm::Session& tx, const Context& ctx,
                                     CanvasFreeLockedTicket& locked, std::string_view status,
                                     const Time& now);

// Takes the ticket out of both pools' waiting counts and gives its history back to the run budget
// (a ticket leaving the waiting phase: submit claim, closure or cancellation).
Status leaveCanvasFreeWaiting(orm::Session& tx, const Context& ctx, CanvasFreeLockedTicket& locked,
                              int64_t in_use_delta);

}  // namespace zelnor::workflow
