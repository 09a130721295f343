/*
 * Exercises the publication clock upgrade against a main and an operations database. The fixture
 * puts an audit table into the operations database. A test then writes templates and audit rows,
 * runs the upgrade through one helper, and reads the new columns back as UTC text. Apart from the
 * resulting values, the tests watch the recorded SQL for the number of statements sent, compare
 * dumps taken before and after to show that nothing changed, and inspect a query plan. Schema
 * changes made within a test are on the main database, so the order of statements inside a test
 * matters.
 */
#include "zelnor/database/publishing/tvrelease/clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/tvrelease/clock_internal.h"
#include "zelnor/database/publishing/tvrelease/tvrelease_testing.h"

namespace zelnor::database::testsupport {
namespace {

// The audit table is created in the operations database only. A test that needs audit rows in the
// main database creates the table there itself, and the other tests let the upgrade meet a main
// database without one.
class TVClockTest : public TVReleaseTest {
 protected:
  void SetUp() override {
    TVReleaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so without
    // this check the lines below would run on databases that were not prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    CreateTVTables();
    Ops(std::string(tvrelease::reviewAuditDDL()));
    // The setup's own statements are dropped from the record, so that what a test counts starts
    // with its own work.
    statements_.Clear();
  }

  // An audit row; oldPublished "" stands for NULL.
  void Audit(const orm::Session& s, int64_t id, const std::string& action,
             const std::string& oldStatus, const std::string& oldPublished, bool newPublished,
             const std::string& at, const std::string& remark = "") {
    // NULLIF turns an empty oldPublished into NULL before the cast to boolean, which would reject
    // an empty string. oldStatus gets no such treatment: "" is stored as an empty string, and the
    // direct import cases rely on that.
    Result<int64_t> r = s.Exec(
        ctx_,
        "INSERT INTO template_audit_logs (template_id, action, old_status, old_published, "
        "new_published, operator_id, remark, created_at) VALUES (?, ?, ?, CAST(NULLIF(?, '') AS "
        "boolean), ?, 1, ?, CAST(? AS timestamptz))",
        id, action, oldStatus, oldPublished, newPublished, remark, at);
    ZELNOR_ASSERT_OK(r);
  }

  // Runs on the main connection. A null ops is passed on as it is, which lets a test play the part
  // of a missing operations database.
  Status Upgrade(const OperationsDatabase* ops) {
    return tvrelease::UpgradeTVPublicationClock(main_, ctx_, ops);
  }

  // The column name is joined into the SQL text, so it must be a literal from the test, while the
  // id is bound. Converting to UTC and printing six fractional digits makes the result independent
  // of the session's time zone and keeps microseconds, as in 2026-01-02T10:00:00.123456.
  std::optional<std::string> Clock(int64_t id, const std::string& column) {
    std::optional<std::string> out;
    Result<bool> r = main_.ScanRow(
        ctx_, &out,
        "SELECT to_char(" + column +
            " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') FROM templates WHERE id = ?",
        id);
    // A template that does not exist would also leave the result empty, so the row itself is
    // required; nullopt then means a NULL clock and nothing else.
    EXPECT_TRUE(r.has_value() && *r);
    return out;
  }
};

// Each case writes evidence for its own template, and one upgrade handles them together. The
// expected rule: take the earliest row that touches publication across both databases, then accept
// its time only if that row is a proper first approval, or a direct import at the creation time,
// and does not lie before the creation of the template.
TEST_F(TVClockTest, FirstPublicationComesFromTheEarliestEvidenceOfBothDatabases) {
  Main(std::string(tvrelease::reviewAuditDDL()));
  const std::string created = "2026-01-01T00:00:00Z";
  struct Case {
    const char* name;
    std::function<void(int64_t)> evidence;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"approved from pending",
       [&](int64_t id) {
         Audit(ops_, id, "approve", "pending", "false", true, "2026-01-02T10:00:00.123456Z");
       },
       "2026-01-02T10:00:00.123456"},
      {"approved from rejected",
       [&](int64_t id) {
         Audit(ops_, id, "approve", "rejected", "false", true, "2026-01-03T00:00:00Z");
       },
       "2026-01-03T00:00:00.000000"},
      {"earliest publication row is no approval",
       [&](int64_t id) {
         // The update of 2 January turned publication on, so it is the earliest evidence. It is
         // not an approval, and the later approval of 3 January must not be used in its place: the
         // true first time is unknown and stays NULL.
         Audit(ops_, id, "update", "approved", "false", true, "2026-01-02T00:00:00Z");
         Audit(ops_, id, "approve", "pending", "false", true, "2026-01-03T00:00:00Z");
       },
       std::nullopt},
      {"rows that do not touch publication are passed over",
       [&](int64_t id) {
         // The flag is false before and after, so this row says nothing about publication and the
         // approval two days later supplies the time.
         Audit(ops_, id, "submit", "", "false", false, "2026-01-02T00:00:00Z");
         Audit(ops_, id, "approve", "pending", "false", true, "2026-01-04T00:00:00Z");
       },
       "2026-01-04T00:00:00.000000"},
      {"approval with unknown previous flag",
       [&](int64_t id) { Audit(ops_, id, "approve", "pending", "", true, "2026-01-02T00:00:00Z"); },
       std::nullopt},
      {"direct import at creation",
       [&](int64_t id) {
         // An import has no previous status and no previous flag. It counts here because its time
         // equals the template's creation time; the next case is one second later and gives NULL.
         Audit(ops_, id, "approve", "", "", true, created,
               "admin created template (auto-approved)");
       },
       "2026-01-01T00:00:00.000000"},
      {"direct import after creation",
       [&](int64_t id) {
         Audit(ops_, id, "approve", "", "", true, "2026-01-01T00:00:01Z",
               "admin created template (auto-approved)");
       },
       std::nullopt},
      {"evidence before creation",
       [&](int64_t id) {
         Audit(ops_, id, "approve", "pending", "false", true, "2025-12-31T00:00:00Z");
       },
       std::nullopt},
      {"the main database's earlier row",
       [&](int64_t id) {
         Audit(ops_, id, "approve", "pending", "false", true, "2026-01-05T00:00:00Z");
         Audit(main_, id, "approve", "pending", "false", true, "2026-01-02T00:00:00Z");
       },
       "2026-01-02T00:00:00.000000"},
      {"the operations database's earlier row",
       [&](int64_t id) {
         // The main database's later row is not an approval, but it must not spoil the result,
         // because the two histories are merged before the earliest row is judged.
         Audit(ops_, id, "approve", "pending", "false", true, "2026-01-02T00:00:00Z");
         Audit(main_, id, "update", "approved", "false", true, "2026-01-05T00:00:00Z");
       },
       "2026-01-02T00:00:00.000000"},
      {"no evidence", [](int64_t) {}, std::nullopt},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    ids.push_back(AddTemplate({.createdAt = created}));
    c.evidence(ids.back());
  }
  Status st = Upgrade(&opsDB_);
  ZELNOR_ASSERT_OK(st);
  // ids was filled in the order of cases, so the same index pairs a template with its expectation.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Clock(ids[i], "first_published_at"), cases[i].want);
  }
}

// An upload time is the created_at of the version that a binding names. It is taken only if the
// version was last updated no later than the template: templates here carry 1 February, so "live"
// (updated 11 January) yields 10 January, and "late" (updated 1 March) yields NULL.
TEST_F(TVClockTest, UploadTimesComeFromTheVersionsBehindTheBindings) {
  Main(
      "CREATE TABLE resource_versions_v2 (resource_id text, version_id text, oss_key text, "
      "object_hash text, created_at timestamptz, updated_at timestamptz)");
  const std::string sha(64, 'a');
  auto version = [&](const std::string& resource, const std::string& hash, const std::string& at,
                     const std::string& updated) {
    Result<int64_t> r = main_.Exec(
        ctx_,
        "INSERT INTO resource_versions_v2 VALUES (?, 'v1', ?, ?, CAST(? AS timestamptz), "
        "CAST(? AS timestamptz))",
        resource, "key/" + resource, hash, at, updated);
    ZELNOR_ASSERT_OK(r);
  };
  auto binding = [&](const std::string& resource, const std::string& hash) {
    return "{\"resource_id\":\"" + resource +
           "\",\"resource_version_id\":\"v1\",\"object_key\":\"key/" + resource +
           "\",\"media_version\":\"m\",\"sha256\":\"" + hash + "\",\"size\":1}";
  };
  auto templateWith = [&](const std::optional<std::string>& live,
                          const std::optional<std::string>& review) {
    int64_t id = AddTemplate({.updatedAt = "2026-02-01T00:00:00Z"});
    Result<int64_t> r = main_.Exec(ctx_,
                                   "UPDATE templates SET publication_media_binding = CAST(? AS "
                                   "jsonb), review_content = CAST(? AS jsonb) WHERE id = ?",
                                   live, review, id);
    ZELNOR_EXPECT_OK(r);
    return id;
  };
  version("live", sha, "2026-01-10T00:00:00Z", "2026-01-11T00:00:00Z");
  version("late", sha, "2026-01-10T00:00:00Z", "2026-03-01T00:00:00Z");
  // The version and the binding hold the same hash, so the rows do match as text; the expected
  // NULL comes from the hash being in upper case.
  version("upper", std::string(64, 'A'), "2026-01-10T00:00:00Z", "2026-01-10T00:00:00Z");
  version("staged", sha, "2026-01-20T00:00:00Z", "2026-01-20T00:00:00Z");

  int64_t live = templateWith(binding("live", sha), std::nullopt);
  int64_t late = templateWith(binding("late", sha), std::nullopt);
  int64_t upper = templateWith(binding("upper", std::string(64, 'A')), std::nullopt);
  // This template has a binding only in its staged revision. The time therefore goes into
  // review_content and the column stays NULL, while other keys of the revision, such as name, must
  // survive.
  int64_t staged = templateWith(
      std::nullopt, "{\"name\":\"n\",\"media_binding\":" + binding("staged", sha) + "}");
  // A revision that already carries an upload time keeps it, although the version behind its
  // binding would give 20 January 2026.
  int64_t stagedSet = templateWith(std::nullopt,
                                   "{\"media_uploaded_at\":\"2020-01-01T00:00:00Z\","
                                   "\"media_binding\":" +
                                       binding("staged", sha) + "}");

  Status st = Upgrade(&opsDB_);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(Clock(live, "media_uploaded_at"), "2026-01-10T00:00:00.000000");
  EXPECT_EQ(Clock(late, "media_uploaded_at"), std::nullopt);
  EXPECT_EQ(Clock(upper, "media_uploaded_at"), std::nullopt);
  EXPECT_EQ(Clock(staged, "media_uploaded_at"), std::nullopt);
  EXPECT_EQ(One<std::string>(main_, Sprintf("SELECT review_content ->> 'media_uploaded_at' FROM "
                                            "templates WHERE id = %d",
                                            staged)),
            "2026-01-20T00:00:00+00:00");
  EXPECT_EQ(One<std::string>(main_, Sprintf("SELECT review_content ->> 'name' FROM templates "
                                            "WHERE id = %d",
                                            staged)),
            "n");
  EXPECT_EQ(One<std::string>(main_, Sprintf("SELECT review_content ->> 'media_uploaded_at' FROM "
                                            "templates WHERE id = %d",
                                            stagedSet)),
            "2020-01-01T00:00:00Z");
}

// 2,500 rows at 1,000 per statement give inserts of 1,000, 1,000 and 500 rows, hence three. The
// second upgrade gets no operations database, which is allowed because first_published_at exists
// by then.
TEST_F(TVClockTest, EvidenceIsStagedAThousandRowsAStatementAndASecondUpgradeDoesNothing) {
  const int rows = 2500;
  Ops(
      Sprintf("INSERT INTO template_audit_logs (template_id, action, old_status, old_published, "
              "new_published, operator_id, created_at) SELECT g, 'approve', 'pending', false, "
              "true, 1, TIMESTAMPTZ '2026-01-02 00:00:00+00' + g * INTERVAL '1 microsecond' FROM "
              "generate_series(1, %d) AS g",
              rows));
  Status st = Upgrade(&opsDB_);
  ZELNOR_ASSERT_OK(st);
  int batches = 0;
  for (const std::string& sql : statements_.Sql()) {
    if (sql.starts_with("INSERT INTO tv_publication_evidence")) ++batches;
  }
  EXPECT_EQ(batches, 3);
  // pg_class also lists temporary tables of sessions that are still open, so zero shows that the
  // staging table did not outlive the upgrade.
  EXPECT_EQ(One(main_, "SELECT count(*) FROM pg_class WHERE relname = 'tv_publication_evidence'"),
            0);

  const std::string before = Dump();
  statements_.Clear();
  st = Upgrade(nullptr);  // nothing left to do: no operations database needed
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(statements_.Sent(), 4u);  // BEGIN, the lock, the state, COMMIT
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Dump(), before);
}

// Every refusal must leave the dump as it was. With both columns wrong, the error names
// media_uploaded_at, so that case fixes which of the two is reported.
TEST_F(TVClockTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    const char* arrange;
    bool withOps;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no operations database", "", false,
       "operations database unavailable for publication history"},
      {"first publication without time zone",
       "ALTER TABLE templates ADD COLUMN first_published_at timestamp", true,
       "unexpected first_published_at definition"},
      {"upload time not null",
       "ALTER TABLE templates ADD COLUMN media_uploaded_at timestamptz NOT NULL DEFAULT now()",
       true, "unexpected media_uploaded_at definition"},
      {"both wrong",
       "ALTER TABLE templates ADD COLUMN first_published_at date, ADD COLUMN media_uploaded_at "
       "text",
       true, "unexpected media_uploaded_at definition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the columns left by the case before are removed first. An
    // empty arrange then means that both columns are absent.
    Main(
        "ALTER TABLE templates DROP COLUMN IF EXISTS first_published_at, DROP COLUMN IF EXISTS "
        "media_uploaded_at");
    if (*c.arrange) Main(c.arrange);
    const std::string before = Dump();
    Status st = Upgrade(c.withOps ? &opsDB_ : nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(Dump(), before);
  }
  // The upload script run by hand refuses the same column.
  Status st = main_.ExecScript(ctx_, tvrelease::tvFileUploadDDL);
  // The last case left media_uploaded_at as text, and that is what the script meets here. The
  // message is searched for, not compared, since the database's error may carry more text around
  // it.
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("unexpected media_uploaded_at definition"), std::string::npos);
}

// The backfill over a history of 10^6 templates with evidence is planned as one pass over the
// evidence, not as a loop that reads the evidence again for every template.
TEST_F(TVClockTest, TheBackfillOfAMillionTemplatesJoinsTheEvidenceOnce) {
  // ANALYZE gives the planner the real row count; without statistics the plan would say little
  // about a large history.
  Main(
      "INSERT INTO templates (created_at, updated_at) SELECT '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z' FROM generate_series(1, 1000000); ANALYZE templates");
  const std::string script(tvrelease::TVPublicationDDL);
  // The script is cut at this text: the part before it is run, and the UPDATE is only explained.
  // If its wording changes, the assertion below stops the test before substr is called with npos.
  const size_t backfill = script.find("UPDATE templates t SET first_published_at");
  ASSERT_NE(backfill, std::string::npos);
  std::vector<std::string> plan;
  Status st = main_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    ZELNOR_RETURN_IF_ERROR(tx.ExecScript(
        ctx_,
        "CREATE TEMPORARY TABLE tv_publication_evidence (template_id bigint NOT NULL, seen_at "
        "timestamp with time zone NOT NULL, first_approval boolean NOT NULL, direct_import "
        "boolean NOT NULL) ON COMMIT DROP; INSERT INTO tv_publication_evidence SELECT id, "
        "'2026-01-02T00:00:00Z', true, false FROM templates"));
    ZELNOR_RETURN_IF_ERROR(tx.ExecScript(ctx_, script.substr(0, backfill)));
    ZELNOR_RETURN_IF_ERROR(tx.Scan(ctx_, &plan, "EXPLAIN " + script.substr(backfill)));
    // Returning an error makes the transaction roll back. The exact text is checked afterwards, so
    // that a real failure of an earlier statement is not taken for this planned one.
    return Errorf("rolled back");
  });
  ASSERT_FALSE(st.ok());
  ASSERT_EQ(st.error().Text(), "rolled back");
  std::string text;
  for (const std::string& line : plan) text += line + "\n";
  EXPECT_EQ(text.find("Nested Loop"), std::string::npos) << text;
}

// The audit flag is false at first and true after the upgrade, so the upgrade also creates
// template_audit_logs in a main database that lacks it.
TEST_F(TVClockTest, StateReadsTheColumnsAndTheAuditTable) {
  Result<tvrelease::TVPublicationStateResult> s = tvrelease::TVPublicationState(main_, ctx_);
  ZELNOR_ASSERT_OK(s);
  EXPECT_EQ(*s, (tvrelease::TVPublicationStateResult{false, false, false}));
  ZELNOR_ASSERT_OK(Upgrade(&opsDB_));
  s = tvrelease::TVPublicationState(main_, ctx_);
  ZELNOR_ASSERT_OK(s);
  EXPECT_EQ(*s, (tvrelease::TVPublicationStateResult{true, true, true}));
  // The main database's audit table is the operations database's definition.
  EXPECT_EQ(One(main_, "SELECT count(*) FROM pg_indexes WHERE tablename = 'template_audit_logs'"),
            6);
}

}  // namespace
}  // namespace zelnor::database::testsupport
