// The referral store's writes of more than one statement, each faulted at every statement
// (tests/support's sweep): the reward window's get-or-create and restart, and the set-up. (The
// mark of notified rewards is one statement however many ids it is given: see referrals_test.cpp.)
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/referrals/referrals.h"

namespace zelnor::database {
namespace {

class ReferralsAtomicitySweepTest : public ::zelnor::testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ops_ = OperationsDatabase(db_, true);
    ZELNOR_ASSERT_OK(EnsureReferralTables(&ops_));
    // The shape of the referral tables as rows, so that the sweep's dumps compare it: a view of
    // the catalogue whose DELETE (the sweep's restore) does nothing.
    const std::string names = "'user_referrals','referral_reward_limits','invite_code_usage_logs'";
    const std::string view =
        "CREATE VIEW sweep_schema AS "
        "SELECT c.relname::text AS tbl, a.attname::text AS item, "
        "format_type(a.atttypid, a.atttypmod) AS def FROM pg_attribute a "
        "JOIN pg_class c ON c.oid = a.attrelid "
        "WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind = 'r' "
        "AND a.attnum > 0 AND NOT a.attisdropped AND c.relname IN (" +
        names +
        ") "
        "UNION ALL SELECT tablename::text, indexname::text, indexdef FROM pg_indexes "
        "WHERE schemaname = current_schema() AND tablename IN (" +
        names +
        ");"
        "CREATE RULE sweep_schema_kept AS ON DELETE TO sweep_schema DO INSTEAD NOTHING;";
    ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, view));
  }

  const Context ctx_ = Context::Background();
  OperationsDatabase ops_;
};

TEST_F(ReferralsAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> tables = {"user_referrals", "referral_reward_limits"};
  auto window = [&](const Context& ctx, const orm::Session& s) {
    return testsupport::SweepStatus(
        GetOrCreateRewardLimit(OperationsDatabase(s, false), ctx, 1, 30));
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "GetOrCreateRewardLimit",
          .tables = tables,
          .run = window,
          .volatile_columns = {"period_start", "updated_at"},
      },
      {
          .operation = "GetOrCreateRewardLimit (expired window)",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            if (Status st = testsupport::SweepStatus(GetOrCreateRewardLimit(ops_, ctx, 1, 30));
                !st) {
              return st;
            }
            Result<int64_t> n =
                db_.Exec(ctx,
                         "UPDATE referral_reward_limits SET reward_count = 3, total_credits = 90, "
                         "period_start = period_start - interval '31 days'");
            return testsupport::SweepStatus(n);
          },
          .run = window,
          .volatile_columns = {"period_start", "updated_at"},
      },
      {
          .operation = "EnsureReferralTables",
          .tables = {"sweep_schema"},
          .setup =
              [&](const Context& ctx) {
                return db_.ExecScript(ctx,
                                      "DROP TABLE IF EXISTS user_referrals, "
                                      "referral_reward_limits, invite_code_usage_logs");
              },
          .run =
              [&](const Context&, const orm::Session& s) {
                OperationsDatabase db(s, true);
                return EnsureReferralTables(&db);
              },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("accounts/referrals", rows);
}

}  // namespace
}  // namespace zelnor::database
