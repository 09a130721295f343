// The accounts store's writes of more than one statement, each faulted at every statement
// (tests/support's sweep): the guarded identity writes and key inserts, the owner locks, the
// survey state upsert, the UTM report, the move of an account by e-mail and the set-up steps.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accounts/credit_experiments.h"
#include "zelnor/database/accounts/accounts/growth_testing.h"
#include "zelnor/database/accounts/accounts/personal_keys.h"
#include "zelnor/database/accounts/accounts/surveys.h"
#include "zelnor/database/accounts/accounts/users.h"
#include "zelnor/database/accounts/accounts/utms.h"
#include "zelnor/database/accounts/accounts/voices.h"

namespace zelnor::database {
namespace {

// The tables whose shape the set-up steps write; the view below lists their columns and indexes.
constexpr std::string_view kSchemaTables[] = {"users",
                                              "user_utms",
                                              "user_voices",
                                              "user_edit_video_created",
                                              "credit_experiments",
                                              "credit_experiment_assignments"};

// Adds two things to the growth fixture: the sweep_schema view, which lets the schema steps be
// compared like data, and user_, which carries the seeded person's id from a row's setup to its
// run.
class AccountsAtomicitySweepTest : public testsupport::GrowthStoreTest {
 protected:
  void SetUp() override {
    GrowthStoreTest::SetUp();
    // An assertion in the base SetUp ends just that function, so this check keeps the rest from
    // running on a half-prepared database.
    if (IsSkipped() || HasFatalFailure()) return;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    ASSERT_TRUE((db_.AutoMigrate<CreditExperimentPO, CreditExperimentAssignmentPO>(ctx_).ok()));
    // The shape of the set-up steps' tables as rows, so that the sweep's dumps compare it: a
    // view of the catalogue whose DELETE (the sweep's restore) does nothing.
    std::string names;
    // Builds a quoted SQL list, 'users','user_utms' and so on, used in both halves of the view.
    // The names are compared as text in the catalogue, so a table may be absent when the view is
    // created and while it is read.
    for (std::string_view t : kSchemaTables) {
      names += (names.empty() ? "'" : ",'") + std::string(t) + "'";
    }
    // Gives one row per column (table, column, type) and one per index (table, index, definition),
    // within the current schema. attnum > 0 leaves out system columns, and attisdropped leaves out
    // dropped ones, which stay in pg_attribute. Defaults and NOT NULL are not listed, so a change
    // in those alone does not show. A view with UNION ALL is not updatable by itself, so without
    // the rule a DELETE on it would be an error.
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

  // Copies guarded_ to keep its guards on, then swaps in the sweep's session so that the
  // operation's statements run where the sweep can fault them. Calling an operation on guarded_
  // itself would bypass the sweep.
  Database Guarded(const orm::Session& s) const {
    Database db = guarded_;
    db.DB = s;
    return db;
  }
  // Runs on db_, outside the swept session, so set-up scripts are not faulted. It returns the
  // status instead of asserting, so a setup can pass the error on.
  Status Exec(const std::string& script) { return db_.ExecScript(ctx_, script); }

  // Zero until seedPerson stores the generated id. The lambdas read it when they run, so they use
  // the id of the latest seed.
  int64_t user_ = 0;
};

// Each row names an operation, the tables to compare, an optional setup and the run to be faulted.
// Volatile columns are those whose values may differ between two good runs, such as timestamps.
// Many lambdas capture locals by reference, so the rows must be swept before this function
// returns.
TEST_F(AccountsAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> identity = {"users", "personal_api_keys",
                                             "account_deletion_fences"};
  auto seedPerson = [&](const Context&) -> Status {
    UserPO u = SeedUser("ext-1", "a@example.com", "g-1");
    user_ = u.ID;
    // Has no WHERE clause and so marks every users row; it relies on the seeded person being the
    // only one.
    if (Status st = Exec("UPDATE users SET email_verified = TRUE"); !st) return st;
    // SeedUser reports trouble as a test failure, not as a status, so HasFailure() turns it into
    // an error for the sweep. It also sees earlier failures of the same test: after one, each
    // later seed returns an error as well.
    return HasFailure() ? Errorf("the seed failed") : Ok();
  };
  // MakeKey reads only the id and the global uid of the owner, so no users row is loaded. For n =
  // "1" it gives key-1, req-1 and a hash of 63 letters a followed by 1.
  auto key = [&](const std::string& n) {
    UserPO owner;
    owner.ID = user_;
    owner.GlobalUID = "g-1";
    return MakeKey(owner, n, "pub-w");
  };
  // Counts the person's active keys and adds one under the lock, as the key service does.
  auto addKey = [&](const Database& tx, const Context& ctx) -> Status {
    // Both calls use tx, the handle passed to the lock's callback, so that the insert belongs to
    // the locked work. The count is not compared with a limit; only an error from it stops the
    // insert.
    Result<int64_t> n = CountActivePersonalKeys(tx, ctx, user_, clock_.Now());
    if (!n) return Fail(n.error());
    return testsupport::SweepStatus(InsertPersonalKey(tx, ctx, key("2")));
  };
  // ResponseID stays empty here; the callers that create the first response set it themselves.
  auto report = [&](const std::string& status) {
    UserSurveyResponsePO r;
    r.UserID = user_;
    r.SurveyType = std::string(kSurveyTypeOnboarding);
    r.Status = status;
    return r;
  };
  // All three attribution fields are set, so the stored-row case below offers values that differ
  // from the row already there.
  auto utm = [&] {
    UserUTMPO u;
    u.UserID = user_;
    u.UTMSource = "news";
    u.GCLID = "gc-1";
    u.OSZLID = 7;
    return u;
  };
  const std::vector<std::string> schema = {"sweep_schema"};
  // Makes a row for a set-up step: drop removes part of the schema, and ensure has to bring it
  // back. Comparing sweep_schema then shows a step that stopped halfway, for example with a table
  // but not its index.
  auto schemaRow = [&](std::string operation, std::string drop,
                       std::function<Status(const Database&)> ensure) {
    // The inner lambdas capture drop and ensure by value because they run after schemaRow has
    // returned; references to its parameters would dangle. There are no volatile columns, as the
    // view holds names and definitions only.
    return testsupport::SweepRow{
        .operation = std::move(operation),
        .tables = schema,
        .setup = [this, drop](const Context&) { return Exec(drop); },
        .run = [ensure](const Context&,
                        const orm::Session& s) { return ensure(Database(s, true)); },
    };
  };
  // The order of the rows carries no data from one to the next: each that needs the person seeds
  // it in its own setup.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateUser",
          .tables = identity,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // Has no setup, so the user is created without a seeded person. SweepStatus
                // reduces the returned result to the plain status that a run must give.
                return testsupport::SweepStatus(
                    CreateUser(Guarded(s), ctx, "ext-9", "n@example.com", "New", ""));
              },
          .volatile_columns = {"created_at", "updated_at"},
      },
      {
          .operation = "UpdateUser",
          .tables = identity,
          .setup = seedPerson,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // ReadUser goes through db_, so this read is not one of the faulted statements.
                // Loading the row inside the run means that each attempt starts from the stored
                // values, not from a copy altered by an earlier attempt.
                UserPO u = ReadUser(user_);
                u.Name = "Renamed";
                return UpdateUser(Guarded(s), ctx, &u);
              },
          .volatile_columns = {"updated_at"},
      },
      {
          .operation = "UpdateUserAccountCenterIdentity",
          .tables = identity,
          .setup = seedPerson,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // The new uid g-2 differs from the seeded g-1, so a successful run has a visible
                // change to compare.
                return UpdateUserAccountCenterIdentity(Guarded(s), ctx, user_, "g-2", true);
              },
          .volatile_columns = {"updated_at"},
      },
      {
          .operation = "UpdateUserGlobalUID",
          .tables = identity,
          .setup = seedPerson,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // Changes the same column as the case above through a different function, from g-1
                // to g-3.
                return UpdateUserGlobalUID(Guarded(s), ctx, user_, "g-3");
              },
          .volatile_columns = {"updated_at"},
      },
      {
          .operation = "MigrateUserExternalIDByEmail",
          .tables = identity,
          .setup = seedPerson,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The e-mail matches the seeded person while the external id is new, so an existing
            // account is moved from ext-1 to ext-new.
            MigrateUserExternalIDByEmailResult out =
                MigrateUserExternalIDByEmail(Guarded(s), ctx, "ext-new", "a@example.com", "Moved");
            // This function reports its error in a field of its result, so the error is turned
            // into a status by hand. Without that, a faulted run would look like a success.
            if (!out.Err.IsNil()) return Fail(out.Err);
            return Ok();
          },
          .volatile_columns = {"updated_at"},
      },
      {
          .operation = "InsertPersonalKey",
          .tables = identity,
          .setup = seedPerson,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                return testsupport::SweepStatus(InsertPersonalKey(Guarded(s), ctx, key("1")));
              },
          .volatile_columns = {"created_at", "updated_at"},
      },
      {
          .operation = "WithPersonalKeyOwnerLock",
          .tables = identity,
          .setup = seedPerson,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // Finds the owner by global uid g-1, which must match the seed. The callback
                // ignores the list of users and adds key 2 through tx, so the lock and the insert
                // are faulted as one operation.
                return WithPersonalKeyOwnerLock(
                    Guarded(s), ctx, "g-1", "pub-w",
                    [&](const Database& tx, const std::vector<UserPO>&) {
                      return addKey(tx, ctx);
                    });
              },
          .volatile_columns = {"created_at", "updated_at"},
      },
      {
          .operation = "WithPersonalKeyUserLock",
          .tables = identity,
          .setup = seedPerson,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // The same work as the case above, with the owner found by user id instead of
                // global uid.
                return WithPersonalKeyUserLock(Guarded(s), ctx, user_, "pub-w",
                                               [&](const Database& tx, const std::vector<UserPO>&) {
                                                 return addKey(tx, ctx);
                                               });
              },
          .volatile_columns = {"created_at", "updated_at"},
      },
      {
          .operation = "UpsertUserSurveyResponse",
          .tables = {"users", "user_survey_responses"},
          .setup = seedPerson,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // No response is stored yet, so this covers the insert side of the upsert. A new
                // record is built for each attempt because the function takes a pointer and could
                // change it.
                UserSurveyResponsePO r = report("seen");
                r.ResponseID = "resp-1";
                return testsupport::SweepStatus(
                    UpsertUserSurveyResponse(Database(s, false), ctx, &r));
              },
          .volatile_columns = {"created_at", "updated_at"},
      },
      {
          .operation = "UpsertUserSurveyResponse (stored state)",
          .tables = {"users", "user_survey_responses"},
          .setup = [&](const Context& ctx) -> Status {
            // The first response is stored through plain_, outside the swept session, so that only
            // the second write is faulted. The run then moves the state from seen to completed.
            if (Status st = seedPerson(ctx); !st) return st;
            UserSurveyResponsePO r = report("seen");
            r.ResponseID = "resp-1";
            return testsupport::SweepStatus(UpsertUserSurveyResponse(plain_, ctx, &r));
          },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                UserSurveyResponsePO r = report("completed");
                return testsupport::SweepStatus(
                    UpsertUserSurveyResponse(Database(s, false), ctx, &r));
              },
          .volatile_columns = {"created_at", "updated_at"},
      },
      {
          .operation = "InsertUserUTMIfAbsent",
          .tables = {"users", "user_utms"},
          .setup = seedPerson,
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // The person has no UTM row yet, so this run covers the insert.
                return testsupport::SweepStatus(
                    InsertUserUTMIfAbsent(Database(s, false), ctx, utm()));
              },
          .volatile_columns = {"created_at", "updated_at"},
      },
      {
          .operation = "InsertUserUTMIfAbsent (stored row)",
          .tables = {"users", "user_utms"},
          .setup = [&](const Context& ctx) -> Status {
            // A row with source ads and no click ids is stored first, so the run with source news
            // meets an existing row and takes the other path.
            if (Status st = seedPerson(ctx); !st) return st;
            UserUTMPO first;
            first.UserID = user_;
            first.UTMSource = "ads";
            return testsupport::SweepStatus(InsertUserUTMIfAbsent(plain_, ctx, first));
          },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                return testsupport::SweepStatus(
                    InsertUserUTMIfAbsent(Database(s, false), ctx, utm()));
              },
          .volatile_columns = {"created_at", "updated_at"},
      },
      schemaRow("EnsureUserReferralColumns",
                "ALTER TABLE users DROP COLUMN IF EXISTS invite_code, "
                "DROP COLUMN IF EXISTS invited_by_user_id, "
                "DROP COLUMN IF EXISTS first_publish_rewarded, "
                "DROP COLUMN IF EXISTS invitee_bonus_granted",
                [](const Database& db) { return EnsureUserReferralColumns(db); }),
      schemaRow("EnsureUserAccountCenterColumns",
                "DROP INDEX IF EXISTS idx_users_global_uid; "
                "ALTER TABLE users DROP COLUMN IF EXISTS email_verified, "
                "DROP COLUMN IF EXISTS email_verified_at",
                [](const Database& db) { return EnsureUserAccountCenterColumns(db); }),
      schemaRow("EnsureUserUTMAttributionColumns", "DROP TABLE IF EXISTS user_utms",
                [](const Database& db) { return EnsureUserUTMAttributionColumns(&db); }),
      schemaRow("EnsureUserUTMAttributionColumns (columns missing)",
                "ALTER TABLE user_utms DROP COLUMN IF EXISTS gclid, DROP COLUMN IF EXISTS oszlid",
                [](const Database& db) { return EnsureUserUTMAttributionColumns(&db); }),
      schemaRow("EnsureUserVoiceTable", "DROP TABLE IF EXISTS user_voices",
                [](const Database& db) { return EnsureUserVoiceTable(&db); }),
      schemaRow("EnsureUserEditVideoCreatedTable", "DROP TABLE IF EXISTS user_edit_video_created",
                [](const Database& db) { return EnsureUserEditVideoCreatedTable(&db); }),
      schemaRow("EnsureCreditExperimentTables",
                "DROP TABLE IF EXISTS credit_experiment_assignments, credit_experiments",
                [](const Database& db) { return EnsureCreditExperimentTables(&db); }),
  };
  // The setups and runs above execute only inside this statement, while the locals they refer to
  // are still alive. The sweep gets the same clock that addKey reads for its count of active keys.
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("accounts/accounts", rows);
}

}  // namespace
}  // namespace zelnor::database
