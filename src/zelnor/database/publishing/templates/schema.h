// Set-up of the template tables: templates itself, the development upgrade of its counters, and
// the upgrade of template_remixes (the copies of templates) to one row per project and thread.
//
// Lock order of the upgrades: the process-stats key ("20261111_template_process_stats"), then, in
// the same transaction, the copy-instance key ("20261117_template_copy_instances"); both are
// transaction advisory locks taken with hashtext on PostgreSQL, so concurrent runs serialise. No
// lock is taken on other dialects. EnsureTemplatesTable takes no lock and is meant for start-up.
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Creates templates from its record when missing, then adds, each only when missing and in this
// order, source_project_type, aspect_ratio, skelt_template_id, deleted_at, process_view_count and
// copy_count, and finally idx_templates_gallery_source_project_type. Runs on the handle's session
// without a context, outside a transaction; the first error ends it (steps done stay done).
Status EnsureTemplatesTable(const Database& db);

// The development upgrade of the counter and copy columns: only for the environments "dev" and
// "beta" (trimmed, any case); elsewhere a success that sends nothing. One transaction under a
// 30-second deadline derived from ctx: on PostgreSQL "SET LOCAL lock_timeout = '5s'" and the
// process-stats advisory lock; then templates.process_view_count, templates.copy_count and
// template_remixes.user_id each added when missing ("add template process stats column <Field>:
// <cause>" on failure); then ensureTemplateCopyInstanceSchema in the same transaction. Any error
// rolls everything back. "template process stats database is nil" without a session.
Status EnsureTemplateProcessStatsSchema(const Database& db, const Context& ctx,
                                        std::string_view environment);

}  // namespace zelnor::database
