// The free-generation queue's side of a run cancellation: ends the open free-generation tickets of
// a workflow run inside the transaction that cancels the run.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"

namespace zelnor::workflow {

// The only origin of runs that can hold free-generation tickets.
inline constexpr std::string_view kCanvasFreeOriginInteractive = "interactive_canvas";
// The ticket table; the run cancellation does nothing with tickets until it exists.
inline constexpr std::string_view kCanvasFreeAdmissionsTable = "canvas_free_generation_admissions";

// In the caller's transaction tx, after the caller's update has locked and canceled the run: reads
// the run (a missing one is orm::ErrRecordNotFound), and does nothing for a run that free
// generation never admitted (origin other than "interactive_canvas") or while the ticket table is
// missing. An error aborts the caller's cancellation.
Status cancelCanvasFreeRunTx(const orm::Session& tx, const Context& ctx,
                             const std::string& workflow_run_id, const Time& now);

}  // namespace zelnor::workflow
