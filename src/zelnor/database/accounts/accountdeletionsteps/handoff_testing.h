// Test helpers of the handoff records: the table and its indexes as the host's migration creates
// them (no code of ours creates them).
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::database::testsupport {

inline constexpr std::string_view kAccountDeletionHandoffTableSQL =
    "CREATE TABLE account_deletion_handoffs (\n"
    "  id bigserial PRIMARY KEY,\n"
    "  operation_id varchar(255) NOT NULL,\n"
    "  source_command_id varchar(512) NOT NULL,\n"
    "  action varchar(32) NOT NULL,\n"
    "  resource_type varchar(32) NOT NULL,\n"
    "  resource_id varchar(255) NOT NULL,\n"
    "  resource_created_at timestamptz NOT NULL,\n"
    "  workspace_id varchar(255) NOT NULL DEFAULT '',\n"
    "  project_id varchar(255),\n"
    "  from_user_id bigint NOT NULL,\n"
    "  to_user_id bigint,\n"
    "  before_state jsonb NOT NULL,\n"
    "  after_state jsonb NOT NULL,\n"
    "  created_at timestamptz NOT NULL)";

// The index statements in the order the schema check asks for them.
inline constexpr std::string_view kAccountDeletionHandoffIndexSQL[] = {
    "CREATE INDEX idx_deletion_handoffs_operation ON account_deletion_handoffs (operation_id)",
    "CREATE INDEX idx_deletion_handoffs_from ON account_deletion_handoffs "
    "(from_user_id, created_at, id)",
    "CREATE INDEX idx_deletion_handoffs_to ON account_deletion_handoffs (to_user_id, created_at, "
    "id) "
    "WHERE to_user_id IS NOT NULL",
    "CREATE INDEX idx_deletion_handoffs_resource ON account_deletion_handoffs "
    "(resource_type, workspace_id, resource_id, created_at, id)"};

// The table and every index but the one named skip (none when empty).
inline Status CreateAccountDeletionHandoffTable(const orm::Session& s, const Context& ctx,
                                                std::string_view skip = {}) {
  if (Result<int64_t> r = s.Exec(ctx, kAccountDeletionHandoffTableSQL); !r) return Fail(r.error());
  for (std::string_view sql : kAccountDeletionHandoffIndexSQL) {
    if (!skip.empty() && sql.find(std::string(skip) + " ") != std::string_view::npos) continue;
    if (Result<int64_t> r = s.Exec(ctx, sql); !r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace zelnor::database::testsupport
