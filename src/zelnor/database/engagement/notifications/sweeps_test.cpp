// The notification store in the store sweeps: its multi-statement writes faulted at each
// statement (tests/support's atomicity sweep), the set-up's steps seen through a view of the
// tables' columns and indexes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "zelnor/database/engagement/notifications/notifications_testing.h"

namespace zelnor::database::notification_sweeps {
namespace {

// A view listing the columns and indexes of the two tables, which the sweep can dump; deleting
// from it does nothing, so the sweep's restore leaves the schema to the row's set-up.
constexpr std::string_view kNotificationSchemaViewSQL =
    "CREATE OR REPLACE VIEW notification_sweep_schema AS "
    "SELECT 'column' AS kind, table_name::text AS tbl, column_name::text AS name, "
    "concat_ws(' ', data_type, is_nullable, column_default) AS def "
    "FROM information_schema.columns WHERE table_schema = current_schema() "
    "AND table_name IN ('zelnor_notifications', 'zelnor_notification_reads') "
    "UNION ALL SELECT 'index', tablename::text, indexname::text, indexdef FROM pg_indexes "
    "WHERE schemaname = current_schema() "
    "AND tablename IN ('zelnor_notifications', 'zelnor_notification_reads');"
    "CREATE OR REPLACE RULE notification_sweep_schema_delete AS "
    "ON DELETE TO notification_sweep_schema DO INSTEAD NOTHING";

// The set-up's starting point: a table from before extra_info, and no receipts table.
constexpr std::string_view kOlderNotificationSchemaSQL =
    "ALTER TABLE zelnor_notifications DROP COLUMN IF EXISTS extra_info;"
    "DROP TABLE IF EXISTS zelnor_notification_reads";

constexpr std::string_view kNoNotificationSchemaSQL =
    "DROP TABLE IF EXISTS zelnor_notifications; DROP TABLE IF EXISTS zelnor_notification_reads";

class NotificationSweepsTest : public testsupport::NotificationStoreTest {
 protected:
  // n published global notifications in one statement.
  Status SeedNotifications(const Context& ctx, int n) {
    Result<int64_t> r = db_.Exec(
        ctx,
        "INSERT INTO zelnor_notifications (title, content, cover_image, extra_info, category, "
        "origin, target_type, is_published, is_deleted, created_at, updated_at) "
        "SELECT 'title ' || i, 'content', '', '{}', 'news', '', 'global', true, false, "
        "TIMESTAMPTZ '2024-01-02 03:04:05+00', TIMESTAMPTZ '2024-01-02 03:04:05+00' "
        "FROM generate_series(1, ?) AS i",
        n);
    if (!r) return Fail(r.error());
    return Ok();
  }
  // The user's receipts of the notifications first..last, read at a fixed time.
  Status SeedReceipts(const Context& ctx, int64_t user, int64_t first, int64_t last) {
    Result<int64_t> r = db_.Exec(ctx,
                                 "INSERT INTO zelnor_notification_reads (user_id, notification_id, "
                                 "read_at) SELECT ?, i, TIMESTAMPTZ '2024-01-02 03:04:05+00' "
                                 "FROM generate_series(?::bigint, ?::bigint) AS i",
                                 user, first, last);
    if (!r) return Fail(r.error());
    return Ok();
  }
};

TEST_F(NotificationSweepsTest, AtomicitySweep) {
  ASSERT_TRUE(db_.ExecScript(ctx_, kNotificationSchemaViewSQL).ok());
  const std::vector<std::string> data = {"zelnor_notifications", "zelnor_notification_reads"};
  const std::vector<testsupport::SweepRow> rows = {
      {
          // Each step is one statement of its own, outside a transaction: a fault may leave
          // extra_info added without the receipts table, which the retry completes.
          .operation = "EnsureNotificationTables",
          .tables = {"notification_sweep_schema"},
          .setup =
              [&](const Context& ctx) { return db_.ExecScript(ctx, kOlderNotificationSchemaSQL); },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            OperationsDatabase ops(s, false);
            return EnsureNotificationTables(&ops);
          },
          .intermediates = {[&](const Context& ctx) -> Status {
            Result<int64_t> r = db_.Exec(ctx,
                                         "ALTER TABLE zelnor_notifications ADD COLUMN extra_info "
                                         "jsonb NOT NULL DEFAULT '{}'");
            if (!r) return Fail(r.error());
            return Ok();
          }},
      },
      {
          // On a database without either table: each table is created with its indexes in one
          // transaction, so a fault leaves none of them or the notifications table whole.
          .operation = "EnsureNotificationTables (new database)",
          .tables = {"notification_sweep_schema"},
          .setup = [&](const Context& ctx) { return db_.ExecScript(ctx, kNoNotificationSchemaSQL); },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            OperationsDatabase ops(s, false);
            return EnsureNotificationTables(&ops);
          },
          .intermediates = {[&](const Context& ctx) -> Status {
            return db_.AutoMigrate<NotificationPO>(ctx);
          }},
      },
      {
          // Receipts go in by batches of 100, each its own statement: a fault after the first
          // batch leaves its receipts, which the retry keeps and completes.
          .operation = "MarkAllNotificationsAsRead",
          .tables = data,
          .setup = [&](const Context& ctx) -> Status {
            ZELNOR_RETURN_IF_ERROR(SeedNotifications(ctx, 230));
            return SeedReceipts(ctx, 9, 1, 5);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return MarkAllNotificationsAsRead(OperationsDatabase(s, false), ctx, 9);
          },
          .intermediates = {[&](const Context& ctx) { return SeedReceipts(ctx, 9, 6, 105); },
                            [&](const Context& ctx) { return SeedReceipts(ctx, 9, 6, 205); }},
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("engagement/notifications", rows);
  // The set-up's row leaves the tables as the fixture made them.
  ASSERT_TRUE(EnsureNotificationTables(&ops_).ok());
}

}  // namespace
}  // namespace zelnor::database::notification_sweeps
