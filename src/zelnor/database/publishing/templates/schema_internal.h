// The templates family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templates/schema.h"

namespace zelnor::database {

// Makes (project_id, thread_id) the primary key of template_remixes, on the open transaction tx.
// PostgreSQL: one anonymous block (lock timeout 5 s, the copy-instance advisory lock, thread_id
// added as text NOT NULL DEFAULT '', the primary key replaced unless it is already exactly that).
// SQLite: when the key differs, the table is rebuilt through template_remixes_by_thread, every row
// kept (thread_id '' where it had none). Other dialects: "unsupported template copy migration
// dialect: <name>". Run again it changes nothing.
Status ensureTemplateCopyInstanceSchema(const Context& ctx, const orm::Session& tx);

}  // namespace zelnor::database
