// The run store's schema set-up, run once by the host at start-up; every step is safe to repeat.

#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// Migrates the eighteen records (the six of the run side, then the twelve of the workflow apps,
// templates and utility tools), seeds the utility tools, then runs the three steps below in order.
// The first failing step ends the set-up. On PostgreSQL the whole set-up is one transaction that
// first takes a transaction advisory lock, so that hosts starting at once against a new or
// migrating database run it one after the other (the run-lookup step's transaction becomes a
// savepoint of it) and a failure leaves nothing of it; other dialects run the steps as they come.
Status EnsureTables(const Store& store, const Context& ctx);

// node_execution_jobs: on PostgreSQL one script of create-if-missing statements (older tables gain
// the provider columns); elsewhere the record's migration.
Status EnsureNodeExecutionJobSchema(const Store& store, const Context& ctx);

// Makes client_run_id an idempotency key of thread-less runs: moves historical duplicates off their
// key and creates the partial unique index, all in one transaction; nothing when the index exists.
Status EnsureWorkflowRunLookupSchema(const Store& store, const Context& ctx);

// Upgrades older workflow_templates tables: missing columns, retired columns, owner indexes, in one
// transaction (a savepoint of the whole set-up's), so a failure leaves the table as it was.
Status EnsureWorkflowTemplateSchema(const Store& store, const Context& ctx);

// The unique index of EnsureWorkflowRunLookupSchema.
inline constexpr std::string_view kWorkflowRunLookupIndex =
    "uq_workflow_runs_project_source_client_no_thread";

}  // namespace zelnor::workflow
