// The tvrelease family's internal helpers.
#pragma once

#include "zelnor/database/publishing/tvrelease/clock.h"

namespace zelnor::database::tvrelease {

// The migration that creates template_audit_logs (table, five indexes, comments; IF NOT EXISTS):
// the audit log's own migration text.
std::string_view reviewAuditDDL();

}  // namespace zelnor::database::tvrelease
