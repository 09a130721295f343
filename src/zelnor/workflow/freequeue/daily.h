// The daily usage sequence of an actor's free tickets and the history-event budget of a run.
//
// The daily sequence numbers an actor's tickets per execution scope, campaign and UTC day (1, 2,
// ...); admission allocates it under a transaction advisory lock on the four of them and freezes
// the wait it implied into the ticket's rule snapshot. The run budget bounds the history events
// that waiting tickets may add to one workflow run: admission reserves, checks move reserved events
// to observed, and a ticket that stops waiting gives back what is left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/freequeue/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// The highest daily sequence taken so far (0 if none). Answers 0 unsent when the store has no
// session, the scope or campaign is blank, actor < 1 or day is the zero time.
Result<int64_t> CurrentCanvasFreeDailySequence(const Store& store, const Context& ctx,
                                               const std::string& scope,
                                               const std::string& campaign, int64_t actor,
                                               const Time& day);

extern const Error ErrFreeHistoryAccountingConflict;

}  // namespace zelnor::workflow
