// The helpers that the files of freequeue and its tests share, kept out of its public header
// cancel.h.
#pragma once

#include "zelnor/workflow/freequeue/cancel.h"

namespace zelnor::workflow {

// Cancels one locked ticket: a final ticket is left as it is; a submitted one becomes
// "outcome_unknown", due now, keeping its slot; a waiting or reserved one becomes "canceled",
// leaving both pools and returning its history to the run budget.
Status cancelCanvasFreeRow(const orm::Session& tx, const Context& ctx, CanvasFreeAdmissionPO* row,
                           CanvasFreePoolPO* ability, CanvasFreePoolPO* workspace,
                           CanvasFreeRunBudgetPO* budget, const Time& now);

}  // namespace zelnor::workflow
