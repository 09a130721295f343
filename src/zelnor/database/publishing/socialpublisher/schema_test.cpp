/*
 * Runs the schema set-up against a PostgreSQL database and checks what it leaves behind: from an
 * empty schema, from one rebuilt in an older shape, and with single statements made to fail.
 * Results are judged from the outside, by comparing schema dumps, reading the catalog and writing
 * rows that the trigger or a CHECK must accept or refuse. The recorded statement list shows what a
 * run sent and gives the position at which a failure is injected, so it has to be cleared right
 * before the run being looked at.
 */
#include "zelnor/database/publishing/socialpublisher/schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/process.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/publishing/socialpublisher/records.h"
#include "zelnor/database/publishing/socialpublisher/socialpublisher_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

class SocialPublisherSchemaTest : public testsupport::SocialPublisherStoreTest {
 protected:
  // The tests call EnsureSocialPublisherTables themselves, because the state of the schema before
  // that call is what they vary.
  SocialPublisherSchemaTest() { ensure_in_set_up_ = false; }

  // Runs a client tool of the server against the test database.
  process::RunResult RunTool(std::string_view tool, std::vector<std::string> args) {
    Result<std::string> path = process::LookPath(tool);
    ZELNOR_EXPECT_OK(path) << tool;
    process::RunRequest req;
    // When the look-up fails the expectation is already recorded, and the bare tool name is run so
    // that the caller still gets a result to report.
    req.path = path.value_or(std::string(tool));
    // The connection string goes last, so a caller's own arguments must end where it fits: pg_dump
    // takes it as its positional argument, while the psql call ends in -d to receive it.
    args.push_back(database_->dsn());
    req.args = std::move(args);
    req.stdout_limit = 8 << 20;
    return process::Run(ctx_, req);
  }

  // The whole schema as text, without rows, so that two set-ups can be compared by string
  // equality, including the function, trigger, indexes and constraints.
  std::string SchemaDump() {
    process::RunResult r = RunTool("pg_dump", {"--schema-only", "--no-owner"});
    EXPECT_TRUE(r.err.IsNil()) << r.err.Text() << r.err_output;
    // Without the per-run \restrict token lines of newer dumps.
    std::string out;
    for (std::string_view line : Split(r.out, "\n")) {
      if (line.starts_with("\\restrict ") || line.starts_with("\\unrestrict ")) continue;
      out.append(line);
      out.push_back('\n');
    }
    return out;
  }

  // The tables as an older version left them: profiles without environment and with the unique
  // index on user_id alone, targets without the connector columns and publish_enabled.
  void OldSchema() {
    // CASCADE takes the tables, the trigger and its function along, so nothing of an earlier
    // set-up is left and the method can be called repeatedly within one test.
    Exec("DROP SCHEMA public CASCADE");
    Exec("CREATE SCHEMA public");
    // The tables are built from the current records and then cut back, so only the differences of
    // the older version are spelled out here. The tables not listed stay absent and are left for
    // the set-up to create.
    for (const orm::Schema* s : {&SocialPublisherZernioProfilePO::OrmSchema(),
                                 &SocialPublisherPublishTargetPO::OrmSchema()}) {
      Result<std::vector<std::string>> stmts = db_.CreateTableStatements(*s);
      ZELNOR_ASSERT_OK(stmts);
      for (const std::string& sql : *stmts) Exec(sql);
    }
    Exec("ALTER TABLE social_publisher_zernio_profiles DROP COLUMN environment");
    // This index has the name that the script's first statement drops. Being on user_id alone, it
    // would refuse a user a second profile in another environment.
    Exec(
        "CREATE UNIQUE INDEX ux_sp_zernio_profiles_user_id ON social_publisher_zernio_profiles "
        "(user_id)");
    Exec(
        "ALTER TABLE social_publisher_publish_targets DROP COLUMN connector_id, "
        "DROP COLUMN connector_version, DROP COLUMN target_ref, DROP COLUMN publish_enabled");
    // One row that exists before publish_enabled does; the backfill can only be checked on such a
    // row. The statement leaves out updated_at, which the backfill also sets.
    Exec(
        "INSERT INTO social_publisher_publish_targets (target_id, batch_id, profile_id, "
        "social_account_id, user_id, provider, platform, provider_account_id, provider_post_id, "
        "platform_post_id, platform_post_url, post_payload, platform_settings, status, "
        "provider_status, attempt_count, last_error_code, last_error_message, provider_response) "
        "VALUES ('old', 'b', 'p', 'a', 1, 'zernio', 'youtube', '', '', '', '', '{}', '{}', "
        "'draft', '', 0, '', '', '{}')");
  }

  std::set<std::string> Columns(std::string_view table) {
    Result<std::vector<orm::ColumnInfo>> cols = db_.Columns(ctx_, table);
    ZELNOR_EXPECT_OK(cols);
    std::set<std::string> out;
    for (const orm::ColumnInfo& c : cols.value_or(std::vector<orm::ColumnInfo>()))
      out.insert(c.name);
    return out;
  }

  // The names include the index behind the primary key, so a table without further indexes gives a
  // set of one.
  std::set<std::string> IndexNames(std::string_view table) {
    Result<std::vector<orm::IndexInfo>> idx = db_.Indexes(ctx_, table);
    ZELNOR_EXPECT_OK(idx);
    std::set<std::string> out;
    for (const orm::IndexInfo& i : idx.value_or(std::vector<orm::IndexInfo>())) out.insert(i.name);
    return out;
  }
};

TEST_F(SocialPublisherSchemaTest, WithoutADatabase) {
  const Database unopened;
  // The two ways to have no session: no handle at all, and a handle whose session was never
  // opened. The cast gives both list elements the same type, without which the loop's list could
  // not be deduced.
  for (const Database* db : {static_cast<const Database*>(nullptr), &unopened}) {
    Status st = EnsureSocialPublisherTables(db, ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "database is nil");
  }
}

TEST_F(SocialPublisherSchemaTest, FreshSetUpTwiceLeavesTheSchemaUnchanged) {
  ZELNOR_ASSERT_OK(EnsureSocialPublisherTables(&db_handle_, ctx_));
  const std::string first = SchemaDump();
  ASSERT_FALSE(first.empty());
  // From here the list holds the second run alone; the first one rightly creates tables.
  statements_.Clear();
  Status again = EnsureSocialPublisherTables(&db_handle_, ctx_);
  ZELNOR_ASSERT_OK(again);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two complete dumps.
  EXPECT_TRUE(SchemaDump() == first);
  // The second run still sends statements, since the script is repeated in full. What must not
  // recur is the creation of tables and columns, which is decided by look-ups beforehand.
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("CREATE TABLE"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("ADD COLUMN"), std::string::npos) << sql;
  }

  // The named indexes of the records and of the script.
  const std::map<std::string, std::vector<std::string>> want = {
      {"social_publisher_zernio_profiles",
       {"idx_social_publisher_zernio_profiles_user_id",
        "idx_social_publisher_zernio_profiles_environment",
        "idx_social_publisher_zernio_profiles_deleted_at",
        "ux_sp_zernio_profiles_user_id_environment"}},
      {"social_publisher_social_accounts",
       {"idx_social_publisher_social_accounts_provider_account_id",
        "idx_social_publisher_social_accounts_status",
        "ux_sp_social_accounts_provider_account_id"}},
      {"social_publisher_publish_targets",
       {"idx_social_publisher_publish_targets_provider_post_id",
        "ux_sp_publish_targets_batch_id_social_account_id"}},
      {"social_publisher_publish_jobs",
       {"idx_social_publisher_publish_jobs_batch_id", "idx_social_publisher_publish_jobs_task_id",
        "idx_sp_publish_jobs_status_next_attempt"}},
      {"social_publisher_publish_attempts",
       {"idx_social_publisher_publish_attempts_attempt_no", "idx_sp_publish_attempts_job_attempt"}},
  };
  for (const auto& [table, names] : want) {
    const std::set<std::string> got = IndexNames(table);
    for (const std::string& n : names) EXPECT_TRUE(got.contains(n)) << table << ": " << n;
  }
  // Only the primary key on the connector steps.
  EXPECT_EQ(IndexNames("social_publisher_connector_steps").size(), 1u);
  // ADD CONSTRAINT has no IF NOT EXISTS form, so the script looks in pg_constraint first. A count
  // of 2 after two runs shows that both were made, and made once.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM pg_constraint WHERE conname IN "
            "('chk_sp_publish_batches_payload_object', 'chk_sp_publish_targets_payload_object')"),
      2);
}

TEST_F(SocialPublisherSchemaTest, AnOldSchemaIsCompleted) {
  OldSchema();
  // A failed ASSERT inside OldSchema returns from that method only, so the test has to stop itself
  // here.
  ASSERT_FALSE(HasFatalFailure());
  // Moves the clock away from the time at which the old row was written, so that the updated_at
  // checked below can be told apart as the backfill's.
  clock_.Advance(std::chrono::hours(1));
  Status st = EnsureSocialPublisherTables(&db_handle_, ctx_);
  ZELNOR_ASSERT_OK(st);
  EXPECT_TRUE(Columns("social_publisher_zernio_profiles").contains("environment"));
  const std::set<std::string> targets = Columns("social_publisher_publish_targets");
  for (const char* c : {"connector_id", "connector_version", "target_ref", "publish_enabled"}) {
    EXPECT_TRUE(targets.contains(c)) << c;
  }
  // The batches table was absent from the old schema, so these columns come with its creation;
  // adding them to an existing table is exercised by the failing-step test.
  for (const char* c : {"notification_sent_at", "completion_notification_id"}) {
    EXPECT_TRUE(Columns("social_publisher_publish_batches").contains(c)) << c;
  }
  EXPECT_FALSE(
      IndexNames("social_publisher_zernio_profiles").contains("ux_sp_zernio_profiles_user_id"));
  EXPECT_TRUE(IndexNames("social_publisher_zernio_profiles")
                  .contains("ux_sp_zernio_profiles_user_id_environment"));

  SocialPublisherPublishTargetPO old;
  ZELNOR_ASSERT_OK(
      db_.Model<SocialPublisherPublishTargetPO>().Where("target_id = ?", "old").First(ctx_, &old));
  // The column is added as a nullable boolean without a default, so without the backfill this
  // would read as null. The connector columns below get their values from the defaults in their
  // definitions.
  EXPECT_EQ(old.PublishEnabled, std::optional<bool>(true));
  EXPECT_EQ(old.UpdatedAt, clock_.StoredNow());
  EXPECT_EQ(old.ConnectorID, "");
  EXPECT_EQ(old.ConnectorVersion, 0);
  // A second run changes nothing.
  const std::string dump = SchemaDump();
  ZELNOR_ASSERT_OK(EnsureSocialPublisherTables(&db_handle_, ctx_));
  EXPECT_TRUE(SchemaDump() == dump);
}

// A set-up over a database whose draft-limit function counts without the per-user lock replaces
// its body.
TEST_F(SocialPublisherSchemaTest, AnOldDraftLimitFunctionGetsTheLock) {
  ZELNOR_ASSERT_OK(EnsureSocialPublisherTables(&db_handle_, ctx_));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "CREATE OR REPLACE FUNCTION sp_check_social_publisher_post_draft_limit() "
               "RETURNS trigger AS $$ BEGIN RETURN NEW; END; $$ LANGUAGE plpgsql"));
  // Reads the definition from the catalog at every call, so the same lambda shows the body before
  // and after the set-up.
  auto body = [&] {
    std::vector<std::string> def;
    ZELNOR_EXPECT_OK(db_.Scan(
        ctx_, &def,
        "SELECT pg_get_functiondef('sp_check_social_publisher_post_draft_limit'::regproc)"));
    return def.empty() ? std::string() : def[0];
  };
  // Makes sure the lock is really gone first, otherwise the check after the set-up would prove
  // nothing. The lock matters when transactions overlap: with two live drafts, two inserts at once
  // would each count 2, both pass, and leave four.
  EXPECT_EQ(body().find("pg_advisory_xact_lock"), std::string::npos);
  ZELNOR_ASSERT_OK(EnsureSocialPublisherTables(&db_handle_, ctx_));
  EXPECT_NE(
      body().find("pg_advisory_xact_lock(hashtextextended('sp_post_draft:' || NEW.user_id, 0))"),
      std::string::npos);
}

// A failing step returns its wrapped text; a script statement's failure comes back unwrapped.
TEST_F(SocialPublisherSchemaTest, AFailingStepReturnsItsText) {
  const Error injected = Errorf("injected");
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> match;
    std::string want;
  };
  // Matches a statement that contains all the parts. They are captured by value because the
  // returned function outlives this call.
  auto has = [](std::vector<std::string> parts) {
    return [parts](const std::string& sql) {
      for (const std::string& p : parts) {
        if (sql.find(p) == std::string::npos) return false;
      }
      return true;
    };
  };
  // The wanted texts also pin the labels: a batch column is reported by its column name, a
  // connector column by the record's field, so connector_version appears as ConnectorVersion.
  const std::vector<Case> cases = {
      {"environment", has({"ADD COLUMN", "\"environment\""}),
       "add social_publisher_zernio_profiles.environment: injected"},
      {"accounts table", has({"CREATE TABLE", "social_publisher_social_accounts"}),
       "auto migrate social_publisher_social_accounts: injected"},
      {"batch column", has({"ADD COLUMN", "\"completion_notification_id\""}),
       "add social_publisher_publish_batches.completion_notification_id: injected"},
      {"connector column", has({"ADD COLUMN", "\"connector_version\""}),
       "add social_publisher_publish_targets.ConnectorVersion: injected"},
      {"publish_enabled", has({"ADD COLUMN", "\"publish_enabled\""}),
       "add social_publisher_publish_targets.publish_enabled: injected"},
      {"backfill", has({"UPDATE social_publisher_publish_targets SET publish_enabled"}),
       "backfill social_publisher_publish_targets.publish_enabled: injected"},
      {"steps table", has({"CREATE TABLE", "social_publisher_connector_steps"}),
       "auto migrate social_publisher_connector_steps: injected"},
      {"old index", has({"DROP INDEX IF EXISTS ux_sp_zernio_profiles_user_id"}), "injected"},
      {"trigger", has({"CREATE TRIGGER"}), "injected"},
  };
  // Each case runs the set-up twice from the same old schema: once undisturbed to find the
  // position of the matching statement, then again with a failure at that position.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Batches from an older version too: without the two notification columns.
    auto prepare = [&] {
      OldSchema();
      Result<std::vector<std::string>> stmts =
          db_.CreateTableStatements(SocialPublisherPublishBatchPO::OrmSchema());
      ZELNOR_ASSERT_OK(stmts);
      for (const std::string& sql : *stmts) Exec(sql);
      Exec(
          "ALTER TABLE social_publisher_publish_batches DROP COLUMN notification_sent_at, "
          "DROP COLUMN completion_notification_id");
    };
    prepare();
    ASSERT_FALSE(HasFatalFailure());
    statements_.Clear();
    ZELNOR_ASSERT_OK(EnsureSocialPublisherTables(&db_handle_, ctx_));
    const std::vector<std::string> sent = statements_.Sql();
    // Positions count from 1, so 0 means not found: a match at index 4 gives 5. The loop ends at
    // the first match.
    size_t at = 0;
    for (size_t i = 0; i < sent.size() && at == 0; ++i) {
      if (c.match(sent[i])) at = i + 1;
    }
    ASSERT_NE(at, 0u);
    prepare();
    ASSERT_FALSE(HasFatalFailure());
    statements_.Clear();
    statements_.FailAt(at, injected);
    Status st = EnsureSocialPublisherTables(&db_handle_, ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    // The wrapping must keep the original error in its chain, not just its text.
    EXPECT_TRUE(st.error().Is(injected));
  }
}

// The trigger refuses a fourth live post draft of one user however it is written.
TEST_F(SocialPublisherSchemaTest, TheTriggerHoldsTheDraftLimit) {
  ZELNOR_ASSERT_OK(EnsureSocialPublisherTables(&db_handle_, ctx_));
  auto insert = [&](const std::string& id, const std::string& status, bool deleted) {
    return "INSERT INTO social_publisher_publish_batches (batch_id, profile_id, user_id, "
           "post_payload, validation_result, source_snapshot, status, deleted_at) VALUES ('" +
           id + "', 'p', 42, '{}', '{}', '{}', '" + status + "', " + (deleted ? "now()" : "NULL") +
           ")";
  };
  Exec(insert("d1", "post_draft", false));
  Exec(insert("d2", "post_draft", false));
  Exec(insert("gone", "post_draft", true));
  Exec(insert("plain", "draft", false));
  // Accepted as the third live post draft: the trigger counts d1 and d2, which is 2 and below 3.
  // The deleted row and the plain draft do not count.
  Exec(insert("d3", "post_draft", false));

  // A separate client on its own connection, to show that the limit lies in the database. The
  // count is now 3, so the insert is refused.
  process::RunResult fourth = RunTool(
      "psql", {"-v", "ON_ERROR_STOP=1", "-X", "-q", "-c", insert("d4", "post_draft", false), "-d"});
  EXPECT_FALSE(fourth.err.IsNil());
  EXPECT_NE(fourth.err_output.find("social publisher post draft limit exceeded: user_id 42"),
            std::string::npos)
      << fourth.err_output;

  Result<int64_t> direct = db_.Exec(ctx_, insert("d5", "post_draft", false));
  ASSERT_FALSE(direct.has_value());
  // P0001 is the state PostgreSQL gives a RAISE EXCEPTION that names no code of its own.
  EXPECT_EQ(orm::SqlState(direct.error()), "P0001");
  EXPECT_NE(direct.error().Text().find("social publisher post draft limit exceeded: user_id 42"),
            std::string::npos);
  // Turning a draft into a post draft counts; a draft stays writable.
  Result<int64_t> turned = db_.Exec(
      ctx_,
      "UPDATE social_publisher_publish_batches SET status = 'post_draft' WHERE batch_id = 'plain'");
  ASSERT_FALSE(turned.has_value());
  EXPECT_EQ(orm::SqlState(turned.error()), "P0001");
  // The trigger fires on updates of user_id, profile_id, status or deleted_at, so changing the
  // title does not run the count even though the user is at the limit.
  Exec("UPDATE social_publisher_publish_batches SET title = 'x' WHERE batch_id = 'plain'");
  // Another user is not counted.
  Exec(
      "INSERT INTO social_publisher_publish_batches (batch_id, profile_id, user_id, post_payload, "
      "validation_result, source_snapshot, status) VALUES ('other', 'p', 43, '{}', '{}', '{}', "
      "'post_draft')");
  // A payload that is not an object is refused by the CHECK.
  Result<int64_t> array = db_.Exec(
      ctx_,
      "UPDATE social_publisher_publish_batches SET post_payload = '[]' WHERE batch_id = 'plain'");
  ASSERT_FALSE(array.has_value());
  // 23514 is a check violation. An empty array is valid jsonb, so it gets past the column's type
  // and is stopped by the constraint, where jsonb_typeof gives 'array'.
  EXPECT_EQ(orm::SqlState(array.error()), "23514");
}

}  // namespace
}  // namespace zelnor::database
