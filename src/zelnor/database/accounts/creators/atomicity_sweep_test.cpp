// The creator stores' writes of more than one statement, each faulted at every statement
// (tests/support's sweep): the certification writes under the user lock, the profile upsert, the
// avatar fill, the unpin, the notification delivery (operations database) and the set-up steps.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/creators/certification_admin.h"
#include "zelnor/database/accounts/creators/creators_testing.h"

namespace zelnor::database {
namespace {

// Adds to the store fixture what the sweep needs: a view that turns table definitions into rows,
// and seeds that bring the database to a known starting point. Setup callbacks leave the user id
// and the grant in user_ and cert_, and the run callbacks read them from there, so a scenario's
// setup has to come before its run.
class CreatorsAtomicitySweepTest : public testsupport::CreatorStoreTest {
 protected:
  void SetUp() override {
    CreatorStoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before the script uses db_.
    if (IsSkipped() || HasFatalFailure()) return;
    // The shape of the creator tables as rows, so that the sweep's dumps compare it: a view of the
    // catalogue whose DELETE (the sweep's restore) does nothing.
    const std::string names =
        "'creator_profiles','creator_certifications','creator_certification_outbox'";
    // Each column and each index becomes one row of table, item and definition, so a table that is
    // only half set up shows as missing rows. Dropped columns are left out because PostgreSQL
    // keeps their catalogue entries. The rule is needed because a view over a UNION ALL accepts no
    // plain DELETE.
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

  // The one user of every scenario (the same row at each restore).
  int64_t SeedUser() {
    // Returns a value, so a failed insert can only be recorded with EXPECT and not with ASSERT.
    // The callers look at HasFailure afterwards and turn it into an error status.
    UserPO u;
    u.ExternalID = "ext-ada";
    u.Name = "Ada";
    Status st = db_.Create(ctx_, &u);
    ZELNOR_EXPECT_OK(st);
    return u.ID;
  }
  // The user and one grant of request id "grant-1", delivered when asked.
  Status SeedGrant(bool delivered) {
    user_ = SeedUser();
    // The fixed request id lets the run callbacks name the grant as "grant-1" without carrying it
    // over from the setup.
    CreatorCertificationPO c = Request(user_, [](CreatorCertificationPO& r) { r.ID = "grant-1"; });
    if (Status st = CreateCreatorCertification(main_, ctx_, &c, clock_.Now()); !st) return st;
    // Kept after the create call, so the change of terms can start from the terms of the granted
    // row.
    cert_ = c;
    if (delivered) {
      // Delivery is marked as a second step on the finished grant. Only the acknowledgement
      // scenario asks for it.
      if (Status st = MarkCreatorCertificationDelivered(main_, ctx_, "grant-1", 5, clock_.Now());
          !st) {
        return st;
      }
    }
    // SeedUser reports its trouble as a test failure and not as a status, so it is converted here.
    // Otherwise the sweep would go on from a broken seed.
    return HasFailure() ? Errorf("the seed failed") : Ok();
  }
  // Seeds a user with a profile of the fixed id "profile-1". The pinned templates are given as
  // list text, such as "[]" or "[3,4,5]".
  Status SeedProfile(const std::string& pinned) {
    user_ = SeedUser();
    CreatorProfilePO p;
    p.ID = "profile-1";
    p.UserID = user_;
    p.PinnedTemplateIDs = pinned;
    if (Status st = CreateCreatorProfile(main_, ctx_, &p); !st) return st;
    return HasFailure() ? Errorf("the seed failed") : Ok();
  }

  // Written by the setups and read by the run callbacks at the time they are called, which is why
  // those callbacks capture by reference and not by value.
  int64_t user_ = 0;
  CreatorCertificationPO cert_;
};

TEST_F(CreatorsAtomicitySweepTest, AtomicitySweep) {
  // All four tables are named for every certification and profile scenario, even where an
  // operation is meant to change one of them, so that a write to another table is compared as
  // well.
  const std::vector<std::string> tables = {"users", "creator_profiles", "creator_certifications",
                                           "creator_certification_outbox"};
  // Row times come from the clock and the bare profile's id is random.
  const std::vector<std::string> moving = {"id", "created_at", "updated_at"};
  auto seedUser = [&](const Context&) -> Status {
    user_ = SeedUser();
    return HasFailure() ? Errorf("the seed failed") : Ok();
  };
  // Builds the scenario of a set-up step: the setup drops the tables and the run has to make them
  // again. Both lambdas copy their arguments because they outlive this call. The view reads the
  // catalogue by table name and does not depend on the tables, so it does not stand in the way of
  // DROP TABLE.
  auto schemaRow = [&](std::string operation, std::string drop,
                       std::function<Status(const Database&, const Context&)> ensure) {
    return testsupport::SweepRow{
        .operation = std::move(operation),
        .tables = {"sweep_schema"},
        .setup = [this, drop](const Context&) { return db_.ExecScript(ctx_, drop); },
        .run = [ensure](const Context& ctx,
                        const orm::Session& s) { return ensure(Database(s, true), ctx); },
    };
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateCreatorCertification",
          .tables = tables,
          .setup = seedUser,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // The request is built inside the run, so each attempt starts from a fresh record
                // and not from one an earlier attempt was handed.
                CreatorCertificationPO c =
                    Request(user_, [](CreatorCertificationPO& r) { r.ID = "grant-1"; });
                // The store call works on a Database wrapped around the session passed in, not on
                // main_, so that its statements go through the session of the sweep.
                return CreateCreatorCertification(Database(s, false), ctx, &c, clock_.Now());
              },
          .volatile_columns = {"id", "created_at", "updated_at"},
      },
      {
          .operation = "RevokeCreatorCertification",
          .tables = tables,
          .setup = [&](const Context&) { return SeedGrant(false); },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                return RevokeCreatorCertification(Database(s, false), ctx, "grant-1", 9,
                                                  clock_.Now());
              },
          .volatile_columns = moving,
      },
      {
          .operation = "UpdateCreatorCertification",
          .tables = tables,
          .setup = [&](const Context&) { return SeedGrant(false); },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // The level has to differ from the seeded one: with equal terms the update returns
                // before its UPDATE and there would be no write to fault.
                CreatorCertificationTerms terms = TermsOf(cert_);
                terms.Level = "super";
                // The operation returns a Result with the row while a run returns a Status, so the
                // outcome is converted.
                return testsupport::SweepStatus(
                    UpdateCreatorCertification(Database(s, false), ctx, "grant-1", terms));
              },
          .volatile_columns = moving,
      },
      {
          .operation = "RevokeUserCreatorCertifications",
          .tables = tables,
          .setup = [&](const Context&) { return SeedGrant(false); },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                return RevokeUserCreatorCertifications(Database(s, false), ctx, user_, 9,
                                                       clock_.Now());
              },
          .volatile_columns = moving,
      },
      {
          .operation = "AcknowledgeCreatorCertification",
          .tables = tables,
          .setup = [&](const Context&) { return SeedGrant(true); },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                return AcknowledgeCreatorCertification(Database(s, false), ctx, "grant-1", user_,
                                                       clock_.Now());
              },
          .volatile_columns = moving,
      },
      {
          .operation = "UpsertCreatorProfile",
          .tables = tables,
          .setup = [&](const Context&) { return SeedProfile("[]"); },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // The user already has "profile-1", so this upsert meets an existing row, and p
                // carries no id of its own. The id is not listed as volatile here, which leaves it
                // to be compared.
                CreatorProfilePO p;
                p.UserID = user_;
                p.AvatarPath = "a.png";
                return UpsertCreatorProfile(Database(s, false), ctx, &p);
              },
          .volatile_columns = {"created_at", "updated_at"},
      },
      {
          .operation = "SetCreatorProfileAvatarIfEmpty",
          .tables = tables,
          .setup = seedUser,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // Only the user is seeded, so there is no profile to fill and one has to be
                // created. Its id is random and therefore listed as volatile.
                return testsupport::SweepStatus(
                    SetCreatorProfileAvatarIfEmpty(Database(s, false), ctx, user_, "a.png"));
              },
          .volatile_columns = {"id", "created_at", "updated_at"},
      },
      {
          .operation = "RemoveTemplateFromPinned",
          .tables = tables,
          .setup = [&](const Context&) { return SeedProfile("[3,4,5]"); },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // Template 4 is in the middle of the seeded [3,4,5], so there is a pin to remove
                // and neighbours on both sides to keep.
                return RemoveTemplateFromPinned(Database(s, false), ctx, user_, 4);
              },
          .volatile_columns = moving,
      },
      schemaRow("EnsureCreatorCertificationTables",
                "DROP TABLE IF EXISTS creator_certification_outbox, creator_certifications, "
                "creator_profiles",
                [](const Database& db, const Context& ctx) {
                  // The setup drops the three tables in one statement, so references between them
                  // do not matter for the order.
                  return EnsureCreatorCertificationTables(&db, ctx);
                }),
      schemaRow("EnsureCreatorProfileTable", "DROP TABLE IF EXISTS creator_profiles",
                [](const Database& db, const Context& ctx) {
                  // Only the profile table is dropped. The view still lists the other two, so
                  // their definitions are compared too.
                  return EnsureCreatorProfileTable(db, ctx);
                }),
  };
  // The notification is written to the operations database: its sweep runs there.
  const std::vector<testsupport::SweepRow> ops_rows = {{
      .operation = "DeliverCreatorCertificationNotification",
      .tables = {"zelnor_notifications"},
      .run =
          [&](const Context& ctx, const orm::Session& s) {
            // This scenario has no setup and seeds no user: the request simply carries user id 7.
            CreatorCertificationPO c =
                Request(7, [](CreatorCertificationPO& r) { r.ID = "grant-1"; });
            return testsupport::SweepStatus(
                DeliverCreatorCertificationNotification(OperationsDatabase(s, false), ctx, c));
          },
      .volatile_columns = {"created_at", "updated_at"},
  }};
  // One line for the family over both databases.
  testsupport::SweepReport report =
      testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Run(rows);
  // Handle and DSN both have to be those of the operations database. The clock is the same as in
  // the first sweep.
  testsupport::SweepReport ops =
      testsupport::AtomicitySweep(ops_.DB, opsDatabase_->dsn(), clock_.AsClock()).Run(ops_rows);
  report.operations.insert(report.operations.end(), ops.operations.begin(), ops.operations.end());
  report.statements += ops.statements;
  report.failures.insert(report.failures.end(), ops.failures.begin(), ops.failures.end());
  std::string names;
  // ADD_FAILURE does not end the test, so every failure of both sweeps is reported and the summary
  // line is still printed.
  for (const std::string& f : report.failures) ADD_FAILURE() << "accounts/creators: " << f;
  for (const std::string& op : report.operations) names += (names.empty() ? "" : ", ") + op;
  std::printf(
      "atomicity sweep accounts/creators: %zu operations (%s), %zu statements faulted, "
      "%zu failures\n",
      report.operations.size(), names.c_str(), report.statements, report.failures.size());
  // Standard output may be buffered when it is not a terminal, so the line is pushed out at once.
  std::fflush(stdout);
}

}  // namespace
}  // namespace zelnor::database
