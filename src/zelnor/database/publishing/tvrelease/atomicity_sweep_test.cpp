// The TV release's multi-statement writes, each faulted at every statement (tests/support's
// sweep): the publication clock's upgrade (one transaction) and the catalog seed (run in the
// caller's transaction, here one of its own).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/tvrelease/clock.h"
#include "zelnor/database/publishing/tvrelease/clock_internal.h"
#include "zelnor/database/publishing/tvrelease/seed.h"
#include "zelnor/database/publishing/tvrelease/tvrelease_testing.h"

namespace zelnor::database::testsupport {
namespace {

class TVReleaseSweepTest : public TVReleaseTest {
 protected:
  void SetUp() override {
    TVReleaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateTVTables();
    Ops(std::string(tvrelease::reviewAuditDDL()));
    // The columns of templates and of the main database's audit log as the view of the sweep:
    // the clock adds two to the first and makes the second when it is missing.
    Main(
        "CREATE VIEW sweep_tv_template_columns AS SELECT table_name::text AS tab, "
        "column_name::text AS name, data_type AS type FROM information_schema.columns WHERE "
        "table_schema = current_schema() AND table_name IN ('templates', "
        "'template_audit_logs');"
        "CREATE RULE sweep_tv_template_columns_keep AS ON DELETE TO sweep_tv_template_columns "
        "DO INSTEAD NOTHING");
  }
  std::string MainDSN() {
    Result<std::string> dsn = WithDatabaseName(server_, std::string(kTVMainDatabaseName));
    ZELNOR_EXPECT_OK(dsn);
    return dsn ? *dsn : "";
  }
};

TEST_F(TVReleaseSweepTest, AtomicitySweep) {
  // Three live TV templates, the first two with evidence of publication in the operations
  // database's audit log, the pool pinning the last two.
  for (int i = 0; i < 3; ++i) AddTemplate();
  Ops("INSERT INTO template_audit_logs (template_id, action, old_status, old_published, "
      "new_published, operator_id, remark, created_at) VALUES (1, 'approve', 'pending', false, "
      "true, 1, '', '2026-02-01T00:00:00Z'), (2, 'approve', 'pending', false, true, 1, '', "
      "'2026-02-02T00:00:00Z')");
  Ops("INSERT INTO gallery_pinned_templates (template_id, sort_index, created_at, updated_at, "
      "created_by) VALUES (3, 0, now(), now(), 1), (2, 1, now(), now(), 1)");
  const std::vector<SweepRow> rows = {
      {
          .operation = "UpgradeTVPublicationClock",
          .tables = {"sweep_tv_template_columns", "templates"},
          .setup = [&](const Context& ctx) -> Status {
            return main_.ExecScript(ctx,
                                    "DROP TABLE IF EXISTS template_audit_logs; ALTER TABLE "
                                    "templates DROP COLUMN IF EXISTS first_published_at, DROP "
                                    "COLUMN IF EXISTS media_uploaded_at");
          },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                return tvrelease::UpgradeTVPublicationClock(s, ctx, &opsDB_);
              },
      },
      {
          .operation = "Initialize",
          .tables = {"gallery_zelnor_tv_template_tabs", "gallery_zelnor_tv_tabs"},
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return s.Transaction(ctx, [&](orm::Session& tx) -> Status {
              return SweepStatus(tvrelease::Initialize(tx, ctx, &opsDB_, false));
            });
          },
          .volatile_columns = {"created_at", "updated_at"},
      },
  };
  AtomicitySweep(main_, MainDSN(), clock_.AsClock()).Expect("publishing/tvrelease", rows);
}

}  // namespace
}  // namespace zelnor::database::testsupport
