/*
 * Checks the schema set-up of the user risk tables on PostgreSQL and on an in-memory SQLite,
 * together with the record types stored in those tables. The PostgreSQL tests start from a fixture
 * whose risk tables already exist. Several of them first bend that database into another shape
 * (emptied, or lacking an index, a constraint or the users columns), run EnsureUserRiskTables and
 * then read the system catalogue. The tests of refused rows go through plain SQL or the ORM, so
 * the refusal comes from the database itself. Where statements are inspected, the recorder is
 * emptied just before the call in question.
 */
#include "zelnor/database/operations/userrisk/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/process.h"
#include "zelnor/database/operations/userrisk/allowlist.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/userrisk_testing.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::RunAtOnce;
using testsupport::UserRiskTest;

class UserRiskSchemaTest : public UserRiskTest {
 protected:
  // Runs pg_dump on the fixture's database and returns the definitions as text, so that two equal
  // results mean an unchanged schema. If pg_dump is not found, the expectation fails and the bare
  // name is run all the same, which keeps the helper free of a null path.
  std::string SchemaDump() {
    Result<std::string> path = process::LookPath("pg_dump");
    ZELNOR_EXPECT_OK(path);
    process::RunRequest req;
    req.path = path.value_or("pg_dump");
    req.args = {"--schema-only", "--no-owner", "-d", database_->dsn()};
    process::RunResult r = process::Run(ctx_, req);
    EXPECT_TRUE(r.err.IsNil()) << r.err.Text() << r.err_output;
    // Without the random key of the \restrict lines, which differs in every dump.
    std::string out;
    // Walks the output line by line. A last line without a newline ends at the size of the output,
    // and at = end + 1 then steps past it and stops the loop: for "a\nb" the ends are 1 and 3, at
    // becomes 2 and then 4. The kept lines each get a newline back, so the result ends in one
    // either way.
    size_t at = 0;
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      const std::string_view line(r.out.data() + at, end - at);
      if (!line.starts_with("\\restrict") && !line.starts_with("\\unrestrict")) {
        out.append(line);
        out += '\n';
      }
      at = end + 1;
    }
    return out;
  }

  // Any error counts as a refusal, whatever raised it, so a new statement has to be well formed
  // and valid apart from the point it tests. The label is printed when the database takes the row.
  void ExpectRefused(const std::string& sql, const std::string& what) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    EXPECT_FALSE(r.has_value()) << what;
  }
};

TEST(UserRiskRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<
      UserRiskScanPO, UserRiskCasePO, UserRiskDecisionPO, UserRiskEntityAllowlistPO,
      UserRiskAppealPO, UserRiskScanTaskPO, UserRiskAccountActionPO, UserRiskAutomationPolicyPO,
      UserRiskAutomationPolicyAuditPO, UserRiskAutoEvaluationPO, userRiskScanConstraintPO,
      userRiskCaseConstraintPO, SignupRiskInterceptStatePO>();
}

TEST(UserRiskRecordsTest, NormalizeSubject) {
  struct Case {
    const char* name;
    UserRiskCasePO in;
    std::string type, id;
    UserRiskIDList ids;
  };
  // The three subjects: bare has a user and no subject, so the subject is derived from the id (42
  // gives USER-42 and the one member 42); none has user 0, from which no id or member can be
  // derived; farm brings its own subject and members, which must come through untouched.
  UserRiskCasePO bare;
  bare.UserID = 42;
  UserRiskCasePO none;
  UserRiskCasePO farm;
  farm.UserID = 42;
  farm.SubjectType = "farm";
  farm.SubjectID = "FARM-1";
  farm.UserIDs = UserRiskIDList{42, 43};
  const Case cases[] = {
      {"user 42 without subject", bare, "user", "USER-42", UserRiskIDList{42}},
      {"user 0: the type only", none, "user", "", UserRiskIDList{}},
      {"a farm keeps its subject", farm, "farm", "FARM-1", UserRiskIDList{42, 43}},
  };
  for (const Case& c : cases) {
    // NormalizeSubject changes its argument in place and the table is const, hence the copy.
    UserRiskCasePO got = c.in;
    NormalizeSubject(&got);
    EXPECT_EQ(got.SubjectType, c.type) << c.name;
    EXPECT_EQ(got.SubjectID, c.id) << c.name;
    EXPECT_EQ(got.UserIDs, c.ids) << c.name;
  }
  NormalizeSubject(nullptr);  // nothing for none
}

TEST(UserRiskRecordsTest, JSONMapAndEvidence) {
  UserRiskJSONMap m;
  // The keys go in as b, a and come out as a, b: the encoded text does not depend on the order of
  // the input, so equal maps give equal text.
  ZELNOR_ASSERT_OK(m.Scan(orm::Value::Text(R"({"b":1,"a":"x"})")));
  EXPECT_EQ(m.Encode(), R"({"a":"x","b":1})");
  // Scanning a NULL into a map that still holds two keys has to empty it; otherwise the values of
  // the row read before would show up in this one.
  ZELNOR_ASSERT_OK(m.Scan(orm::Value::Null()));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.Encode(), "{}");
  struct Bad {
    orm::Value v;
    std::string text;
  };
  for (const Bad& b : {Bad{orm::Value::Int(1), "scan user risk JSON from int64"},
                       Bad{orm::Value::Bool(true), "scan user risk JSON from bool"},
                       Bad{orm::Value::Float(1.5), "scan user risk JSON from float64"}}) {
    Status st = m.Scan(b.v);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), b.text);
  }
  EXPECT_FALSE(m.Scan(orm::Value::Text("{")).ok());

  UserRiskEvidence ev;
  EXPECT_EQ(json::Marshal(ev).value_or(""), "{}");
  UserRiskProjectEvidence p;
  // The project is added before the account, yet the expected text lists accounts first: the order
  // is that of the encoding, not of the filling. The Unix time 1704067200 is written as
  // 2024-01-01T00:00:00Z. A zero balance is written as 0 and not left out, while the empty
  // evidence above gives no lists at all.
  p.UserID = 7;
  p.ProjectID = "p1";
  p.ProjectType = "canvas";
  p.OccurredAt = Time::FromUnix(1704067200, 0);
  p.ProjectsPerMinute = 3;
  // The address is set on purpose, to show that it does not reach the encoded evidence. The last
  // expectation of the test states that rule by itself, so it still holds when the full expected
  // text is changed.
  p.UserEmail = "secret@example.com";
  ev.Projects.push_back(p);
  UserRiskAccountEvidence a;
  a.UserID = 7;
  a.CurrentCreditBalanceCent = 0;
  ev.Accounts.push_back(a);
  const std::string text = json::Marshal(ev).value_or("");
  EXPECT_EQ(text,
            R"({"accounts":[{"user_id":7,"email_verified":false,"signup_reward_granted_cent":0,)"
            R"("signup_reward_consumed_cent":0,"consumed_credit_cent":0,)"
            R"("consumption_transaction_count":0,"purchased_credit_cent":0,)"
            R"("current_credit_balance_cent":0,"had_active_subscription":false}],)"
            R"("projects":[{"user_id":7,"project_id":"p1","project_type":"canvas",)"
            R"("occurred_at":"2024-01-01T00:00:00Z","projects_per_minute":3}]})");
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(UserRiskSchemaTest, SetUpTwiceChangesNothing) {
  const std::string before = SchemaDump();
  ASSERT_FALSE(before.empty());
  // Drops the statements recorded so far, so that the first one seen below is the set-up's own
  // BEGIN. The size check that follows guards the reads of the first, second and last entries.
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureUserRiskTables(&risk_));
  const std::vector<std::string> sql = statements_.Sql();
  ASSERT_GE(sql.size(), 3u);
  EXPECT_EQ(sql[0], "BEGIN");
  EXPECT_EQ(sql[1], "SELECT pg_advisory_xact_lock(hashtext('zelnor_user_risk_schema'))");
  EXPECT_EQ(sql.back(), "COMMIT");
  // Compared inside EXPECT_TRUE, so a difference is reported as such without printing two whole
  // dumps.
  EXPECT_TRUE(SchemaDump() == before);
  EXPECT_EQ(EnsureUserRiskTables(nullptr).error().Text(), "user risk database is nil");
  Database closed;
  EXPECT_EQ(EnsureUserRiskTables(&closed).error().Text(), "user risk database is nil");
}

TEST_F(UserRiskSchemaTest, TwoConnectionsOnAnEmptyDatabase) {
  // Dropping the schema takes the fixture's tables with it, so both connections find nothing and
  // want to create everything at the same moment. Without the advisory lock, the two would race on
  // the same CREATE statements.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP SCHEMA public CASCADE"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "CREATE SCHEMA public"));
  std::vector<Database> handles = {OtherHandle(), OtherHandle()};
  // One slot for each of the two workers, sized beforehand: they write different elements, so no
  // lock is needed around the vector.
  std::vector<Error> errors(2);
  RunAtOnce(2, [&](int i) { errors[i] = ErrorOf(EnsureUserRiskTables(&handles[i])); });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_tables WHERE tablename LIKE 'user_risk_%'"), 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_constraint WHERE conname = 'fk_user_risk_cases_scan'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_indexes WHERE indexname = "
                  "'idx_user_risk_cases_dismissed_members' AND indexdef LIKE '%USING gin%' AND "
                  "indexdef LIKE '%WHERE%dismissed%'"),
            1);
}

TEST_F(UserRiskSchemaTest, OldIndexGoesAndUsersGetTheirColumns) {
  // Puts the database into an earlier shape: the old unique index is there, the users table has
  // nothing but its id, and the foreign key is gone. The user is inserted before the set-up runs,
  // so the count further down also proves which values existing rows receive for the two new
  // columns.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE UNIQUE INDEX idx_user_risk_scans_window_rule ON "
                            "user_risk_scans (window_start, window_end, rule_version)"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "CREATE TABLE users (id BIGINT PRIMARY KEY)"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "INSERT INTO users (id) VALUES (1)"));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "ALTER TABLE user_risk_cases DROP CONSTRAINT fk_user_risk_cases_scan"));
  ZELNOR_ASSERT_OK(EnsureUserRiskTables(&risk_));
  // The fallback is chosen so that a failed lookup fails the test: true where the index must be
  // absent, false where an index or constraint must be present.
  EXPECT_FALSE(
      db_.HasIndex(ctx_, "user_risk_scans", "idx_user_risk_scans_window_rule").value_or(true));
  EXPECT_TRUE(db_.HasIndex(ctx_, "user_risk_scans", "idx_user_risk_scans_window_rule_task")
                  .value_or(false));
  EXPECT_TRUE(
      db_.HasConstraint(ctx_, "user_risk_cases", "fk_user_risk_cases_scan").value_or(false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE zelnor_risk_action_id = '' AND "
                  "zelnor_risk_released_at IS NULL"),
            1);
  // Without a users table (the fixture's database has none until here) the set-up had no error.
}

TEST_F(UserRiskSchemaTest, TheClaimIndexIsAddedToAnOlderTable) {
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP INDEX IF EXISTS idx_risk_action_claim"));
  ZELNOR_ASSERT_OK(EnsureUserRiskTables(&risk_));
  // Reads the definition from pg_indexes, because the name alone would not show the order of the
  // columns or the condition of the partial index.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_indexes WHERE tablename = 'user_risk_account_actions' "
                  "AND indexname = 'idx_risk_action_claim' AND indexdef LIKE "
                  "'%(created_at, action_id)%' AND indexdef LIKE '%WHERE%automatic%'"),
            1);
  EXPECT_TRUE(
      db_.HasIndex(ctx_, "user_risk_account_actions", "idx_risk_action_queue").value_or(false));
}

TEST_F(UserRiskSchemaTest, ConstraintsRefuseBadRows) {
  const std::string scan =
      "INSERT INTO user_risk_scans (scan_id, window_start, window_end, rule_version, status, "
      "started_at) VALUES ";
  const std::string task =
      "INSERT INTO user_risk_scan_tasks (task_id, idempotency_key, request_hash, mode, "
      "registered_start, registered_end, window_start, window_end, rule_version, status, "
      "active_key, execution_token, lease_expires_at) VALUES ";
  const std::string w = "'2024-01-01', '2024-01-02'";
  const std::string c =
      "INSERT INTO user_risk_cases (case_id, scan_id, user_id, subject_type, rule_id, "
      "rule_version, severity, status, reason_codes, metrics) VALUES ";
  struct Bad {
    const char* name;
    std::string sql;
  };
  // The scan s0 has to exist before the case rows below, since they refer to it; without it they
  // would be refused for the missing scan and not for the value under test. The row also shows
  // that the column list and the window are accepted as written.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, scan + "('s0', " + w + ", 'v', 'running', now())"));
  // The task rows can share the id t1, the key k1 and the active key 'zelnor', because no task is
  // stored while they run: each one is refused and leaves nothing behind to collide with.
  const Bad bad[] = {
      {"scan window", scan + "('s1', '2024-01-02', '2024-01-01', 'v', 'running', now())"},
      {"scan status", scan + "('s1', " + w + ", 'v', 'paused', now())"},
      {"case subject type", c + "('c1', 's0', 1, 'team', 'r', 'v', 'high', 'pending', '[]', '{}')"},
      {"case severity", c + "('c1', 's0', 1, 'user', 'r', 'v', 'low', 'pending', '[]', '{}')"},
      {"case status", c + "('c1', 's0', 1, 'user', 'r', 'v', 'high', 'open', '[]', '{}')"},
      {"case of no scan", c + "('c1', 'nope', 1, 'user', 'r', 'v', 'high', 'pending', '[]', '{}')"},
      {"decision",
       "INSERT INTO user_risk_decisions (decision_id, request_id, user_id, action, "
       "decision, rule_version, reason_codes, counters) VALUES ('d', 'r', 1, 'a', "
       "'block', 'v', '[]', '{}')"},
      {"task mode", task + "('t1', 'k1', 'h', 'partial', NULL, NULL, " + w +
                        ", 'v', 'queued', 'zelnor', '', NULL)"},
      {"task registration", task + "('t1', 'k1', 'h', 'registration', NULL, NULL, " + w +
                                ", 'v', 'queued', 'zelnor', '', NULL)"},
      {"task full with period", task + "('t1', 'k1', 'h', 'full', '2024-01-01', '2024-01-02', " +
                                    w + ", 'v', 'queued', 'zelnor', '', NULL)"},
      {"task window", task + "('t1', 'k1', 'h', 'full', NULL, NULL, '2024-01-02', '2024-01-01', "
                             "'v', 'queued', 'zelnor', '', NULL)"},
      {"task status", task + "('t1', 'k1', 'h', 'full', NULL, NULL, " + w +
                          ", 'v', 'paused', 'zelnor', '', NULL)"},
      {"task active without key",
       task + "('t1', 'k1', 'h', 'full', NULL, NULL, " + w + ", 'v', 'queued', NULL, '', NULL)"},
      {"task ended with key", task + "('t1', 'k1', 'h', 'full', NULL, NULL, " + w +
                                  ", 'v', 'failed', 'zelnor', '', NULL)"},
      {"task running without lease", task + "('t1', 'k1', 'h', 'full', NULL, NULL, " + w +
                                         ", 'v', 'running', 'zelnor', 'tok', NULL)"},
  };
  for (const Bad& b : bad) ExpectRefused(b.sql, b.name);

  // One active task; ended tasks (NULL keys) never collide.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, task + "('t1', 'k1', 'h', 'full', NULL, NULL, " + w +
                                      ", 'v', 'queued', 'zelnor', '', NULL)"));
  // The task id and the idempotency key are new, so the active key 'zelnor' is what collides with
  // t1. The finished tasks after it carry NULL there, and a unique index treats NULLs as different
  // from each other.
  ExpectRefused(
      task + "('t2', 'k2', 'h', 'full', NULL, NULL, " + w + ", 'v', 'queued', 'zelnor', '', NULL)",
      "second active task");
  for (const char* id : {"t3", "t4"}) {
    ZELNOR_EXPECT_OK(db_.Exec(ctx_, task + "('" + id + "', 'k" + id +
                                        "', 'h', 'full', NULL, NULL, " + w +
                                        ", 'v', 'succeeded', NULL, '', NULL)"));
  }

  // Actions: one per active key and per target key; NULL keys never collide; '' scope is global.
  UserRiskAccountActionPO first;
  first.ActionID = "a1";
  first.UserID = 42;
  first.ActiveKey = "internal:user:42";
  first.TargetKey = "internal:g42";
  first.Source = "automatic";
  first.Status = "queued";
  first.Reason = "farm";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &first));
  // Takes the two keys one at a time: with only the active key shared the row is refused, with
  // only the target key shared it is refused again, and with neither it is stored. The third
  // action repeats the two NULLs and is stored as well, which makes three rows, all of them with
  // the scope 'global' though none was set.
  UserRiskAccountActionPO second = first;
  second.ActionID = "a2";
  second.TargetKey.reset();
  EXPECT_FALSE(db_.Create(ctx_, &second).ok());
  second.ActiveKey.reset();
  second.TargetKey = "internal:g42";
  EXPECT_FALSE(db_.Create(ctx_, &second).ok());
  second.TargetKey.reset();
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &second));
  UserRiskAccountActionPO third = second;
  third.ActionID = "a3";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &third));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions WHERE scope = 'global'"), 3);
}

TEST_F(UserRiskSchemaTest, DeletingAScanDeletesItsCases) {
  UserRiskScanPO s = testsupport::UserRiskScanProposal("s1");
  s.Status = "running";
  s.StartedAt = clock_.Now();
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &s));
  UserRiskCasePO c = testsupport::UserRiskFinding("c1", 7);
  c.ScanID = "s1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &c));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases WHERE status = 'pending' AND subject_type "
                  "= 'user' AND metrics = '{}'::jsonb AND evidence = '{}'::jsonb"),
            1);
  UserRiskCasePO noCodes = testsupport::UserRiskFinding("c2", 8);
  noCodes.ScanID = "s1";
  noCodes.ReasonCodes = UserRiskCodeList();
  EXPECT_FALSE(db_.Create(ctx_, &noCodes).ok());  // an absent list cannot be stored
  // Deletes with plain SQL, so the case can vanish only through the foreign key.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM user_risk_scans WHERE scan_id = 's1'"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases"), 0);
}

TEST_F(UserRiskSchemaTest, DecisionsAreRecordedOnceAndShadowAsGiven) {
  UserRiskDecisionPO d;
  d.DecisionID = "d1";
  d.RequestID = "r1";
  d.UserID = 7;
  d.Action = "signup";
  d.Decision = "throttle";
  d.Shadow = false;
  d.RuleVersion = "v";
  d.ReasonCodes = UserRiskCodeList{"burst"};
  ZELNOR_ASSERT_OK(CreateUserRiskDecision(risk_, ctx_, &d));
  // The same request under another decision id and with another outcome. The call succeeds, but
  // the first row stays as it was, so a repeated request cannot change a recorded decision. The
  // first row also shows that shadow = false is stored as given.
  UserRiskDecisionPO replay = d;
  replay.DecisionID = "d2";
  replay.Decision = "observe";
  ZELNOR_ASSERT_OK(CreateUserRiskDecision(risk_, ctx_, &replay));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_decisions WHERE decision_id = 'd1' AND NOT "
                  "shadow AND decision = 'throttle'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_decisions"), 1);

  UserRiskDecisionPO bare = d;
  statements_.Clear();
  // The plus sign turns each lambda into a plain function pointer; without it the three would have
  // three different types and could not stand in one list. Each edit blanks one required field,
  // and a lone space counts as blank.
  for (auto edit : {+[](UserRiskDecisionPO& x) { x.DecisionID = " "; },
                    +[](UserRiskDecisionPO& x) { x.RequestID = ""; },
                    +[](UserRiskDecisionPO& x) { x.Action = ""; }}) {
    UserRiskDecisionPO x = bare;
    edit(x);
    EXPECT_EQ(ErrorOf(CreateUserRiskDecision(risk_, ctx_, &x)).Text(),
              "valid user risk decision is required");
  }
  EXPECT_EQ(ErrorOf(CreateUserRiskDecision(risk_, ctx_, nullptr)).Text(),
            "valid user risk decision is required");
  // The refusals have to come before the database is touched, so the recorder must still be empty.
  EXPECT_TRUE(statements_.Statements().empty());
}

TEST(UserRiskSqliteSchemaTest, SetUpWithoutLock) {
  testsupport::StatementRecorder statements;
  orm::Options options;
  options.observer = statements.Observer();
  Result<orm::Session> s = orm::Open(Context::Background(), orm::kSqlite, ":memory:", options);
  ZELNOR_ASSERT_OK(s);
  Database db(*s, true);
  ZELNOR_ASSERT_OK(EnsureUserRiskTables(&db));
  // The second run meets the tables made by the first and must succeed too. The loop then goes
  // through the statements of both runs, because the advisory lock and GIN indexes are PostgreSQL
  // features that SQLite does not know.
  ZELNOR_ASSERT_OK(EnsureUserRiskTables(&db));
  for (const std::string& sql : statements.Sql()) {
    EXPECT_EQ(sql.find("advisory"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("USING GIN"), std::string::npos) << sql;
  }
  EXPECT_TRUE(s->HasTable(Context::Background(), "user_risk_appeals").value_or(false));
}

}  // namespace
}  // namespace zelnor::database
