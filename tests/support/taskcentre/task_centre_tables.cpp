/*
 * Brings a test database to the point where the listed tables and columns exist, by running fixed
 * PostgreSQL statements one by one over the given session.
 */
#include <string>

#include "tests/support/taskcentre/task_centre_tables_testing.h"

namespace zelnor::testsupport {

// The order matters: brandkits has to exist before the ALTER statements name it. An existing table
// is left alone by CREATE TABLE IF NOT EXISTS, which is why the JSON columns are added separately;
// they reach a table that was migrated earlier too. Running the list twice changes nothing.
Status CreateTaskCentreHostTables(const Context& ctx, const orm::Session& db) {
  for (const char* sql : {
           "CREATE TABLE IF NOT EXISTS capability_grants (id text PRIMARY KEY, user_id bigint NOT "
           "NULL, workspace_id text NOT NULL DEFAULT '', application_id text NOT NULL DEFAULT '', "
           "revoked_at timestamptz, expires_at timestamptz NOT NULL)",
           "CREATE TABLE IF NOT EXISTS capability_oauth_bindings (id text PRIMARY KEY, user_id "
           "bigint NOT NULL, workspace_id text NOT NULL DEFAULT '', application_id text NOT NULL "
           "DEFAULT '', grant_id text NOT NULL, client_id text NOT NULL DEFAULT '', revoked_at "
           "timestamptz, expires_at timestamptz NOT NULL)",
           "CREATE TABLE IF NOT EXISTS brandkits (brandkit_id text PRIMARY KEY, "
           "created_by_user_id bigint NOT NULL, deleted_at timestamptz)",
           "ALTER TABLE brandkits ADD COLUMN IF NOT EXISTS logo_assets jsonb",
           "ALTER TABLE brandkits ADD COLUMN IF NOT EXISTS color_palettes jsonb",
           "ALTER TABLE brandkits ADD COLUMN IF NOT EXISTS color_palette jsonb",
           "ALTER TABLE brandkits ADD COLUMN IF NOT EXISTS typography jsonb",
       }) {
    // The first failing statement ends the run and its error is returned.
    if (Result<int64_t> r = db.Exec(ctx, sql); !r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace zelnor::testsupport
