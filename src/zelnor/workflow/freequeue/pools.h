// The free-generation schema set-up, the database clock, the pool primitives that every ticket
// change uses, and the two unlocked reads of tickets and pools.
//
// Lock order: no account-deletion fence keys; every free-generation change takes, inside one
// transaction (steps it does not need are skipped): the workflow run row; the actor's users row,
// then the projects row (admission); the daily usage advisory lock (admission); the ability pool,
// then the workspace pool; the run budget; the ticket row, then node runs and node execution jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/freegeneration/policy.h"
#include "zelnor/workflow/freequeue/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// Creates or migrates the five tables (grants, evidence checks, tickets, pools, run budgets) in one
// migration, then creates the twelve further ticket indexes in order; the first failure stops it.
// Does not latch the store's schema-ready flag. On PostgreSQL it is one transaction that first
// takes a transaction advisory lock, so that hosts starting at once run it one after the other and
// a failure leaves nothing of it.
Status EnsureCanvasFreeGenerationSchema(const Store& store, const Context& ctx);

extern const Error ErrFreePoolAccountingConflict;

// The counters of one pool, unlocked; a zero snapshot and orm::ErrRecordNotFound when missing.
Result<freegeneration::PoolSnapshot> GetCanvasFreePool(const Store& store, const Context& ctx,
                                                       const std::string& scope,
                                                       std::string_view kind,
                                                       const std::string& key);
// The ticket of a node run, unlocked; nullopt when there is none (also for a blank id, unsent).
Result<std::optional<freegeneration::Ticket>> GetCanvasFreeTicket(const Store& store,
                                                                  const Context& ctx,
                                                                  const std::string& node_run_id);
// Raises the limits of the ticket's two pools to the configuration's newer revision.
Status RefreshCanvasFreePoolLimits(const Store& store, const Context& ctx,
                                   const freegeneration::Ticket& ticket,
                                   const freegeneration::Config& config);

}  // namespace zelnor::workflow
