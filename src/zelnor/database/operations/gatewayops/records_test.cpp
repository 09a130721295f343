/*
 * Checks the record declarations without a database first, then against real ones. The JSON tests
 * marshal empty and partly filled records and compare the text, which pins the keys that may be
 * missing. The set-up test creates the tables on PostgreSQL and SQLite and reads indexes and
 * columns back from the database, so a changed declaration shows up as a difference from the lists
 * written here.
 */
#include "zelnor/database/operations/gatewayops/records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/operations/gatewayops/requests.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

TEST(GatewayOpsRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<GatewayRequestRecordPO, GatewayRuleCandidatePO,
                                     GatewayRuleSetPO, GatewayBackfillRunPO>();
  // Checked apart from the four records because this row has no table name and no JSON form; the
  // test asks only that its schema was built without an error.
  EXPECT_TRUE(unmatchedGatewayErrorSampleRow::OrmSchema().error().IsNil());
}

// Empty records keep only the fields that are always written; full ones write every field.
TEST(GatewayOpsRecordsTest, JsonLeavesOutEmptyFields) {
  struct Case {
    const char* name;
    Result<std::string> json;
    std::string want;
  };
  // An unset Time is written as the first instant of year 1 and not left out, so the required
  // times show up in each of the empty records.
  const std::string zero = "\"0001-01-01T00:00:00Z\"";
  // Fills exactly the two fields that a backfill run may omit, so this case and the empty run
  // together show both sides of the rule.
  GatewayBackfillRunPO run;
  run.ErrorMessage = "boom";
  run.CompletedAt = Time::Date(2024, 1, 2, 3, 4, 5, 0, 0);
  // Whole strings are compared, so the order of the keys counts as well as their presence.
  // Reordering the fields in a JsonRecord() fails here even if no key changes.
  const Case cases[] = {
      {"request", json::Marshal(GatewayRequestRecordPO{}),
       "{\"id\":0,\"request_id\":\"\",\"status\":\"\",\"retry_count\":0,\"poll_count\":0,"
       "\"submit_duration_ms\":0,\"total_duration_ms\":0,\"created_at\":" +
           zero + ",\"updated_at\":" + zero + "}"},
      {"candidate", json::Marshal(GatewayRuleCandidatePO{}),
       "{\"id\":0,\"fingerprint\":\"\",\"ability_key\":\"\",\"error_code\":0,"
       "\"sample_message\":\"\",\"occurrence_count\":0,\"status\":\"\",\"first_seen_at\":" +
           zero + ",\"last_seen_at\":" + zero + ",\"created_at\":" + zero +
           ",\"updated_at\":" + zero + "}"},
      {"rule set", json::Marshal(GatewayRuleSetPO{}),
       "{\"id\":0,\"revision\":0,\"status\":\"\",\"rules_json\":\"\",\"checksum\":\"\","
       "\"operator_id\":0,\"operator_name\":\"\",\"created_at\":" +
           zero + "}"},
      {"empty run", json::Marshal(GatewayBackfillRunPO{}),
       "{\"job_key\":\"\",\"status\":\"\",\"cutoff\":" + zero +
           ",\"scanned\":0,\"inserted\":0,\"existing\":0,\"started_at\":" + zero + "}"},
      {"finished run", json::Marshal(run),
       "{\"job_key\":\"\",\"status\":\"\",\"cutoff\":" + zero +
           ",\"scanned\":0,\"inserted\":0,\"existing\":0,\"error_message\":\"boom\","
           "\"started_at\":" +
           zero + ",\"completed_at\":\"2024-01-02T03:04:05Z\"}"},
  };
  for (const Case& c : cases) {
    // The assertion comes before the dereference below, since a failed Result has no text to
    // compare.
    ZELNOR_ASSERT_OK(c.json) << c.name;
    EXPECT_EQ(*c.json, c.want) << c.name;
  }
  // Sets one omittable field of each sort, a text, a number and an optional time, and searches for
  // just those keys; the rest of the record stays empty.
  GatewayRequestRecordPO full;
  full.ProjectID = "p";
  full.ErrorCode = 7;
  full.CompletedAt = Time::Date(2024, 1, 2, 3, 4, 5, 0, 0);
  Result<std::string> text = json::Marshal(full);
  ZELNOR_ASSERT_OK(text);
  EXPECT_NE(text->find("\"project_id\":\"p\""), std::string::npos);
  EXPECT_NE(text->find("\"error_code\":7"), std::string::npos);
  EXPECT_NE(text->find("\"completed_at\":\"2024-01-02T03:04:05Z\""), std::string::npos);
}

// The base fixture supplies db_ for the dialect named by the test parameter, so each test in this
// suite runs once per dialect.
class GatewayOpsSetUpTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

// The dialect becomes the suffix of the test name, so it may contain only characters that
// GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Dialects, GatewayOpsSetUpTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// The four tables with their indexes (names and key columns), on every dialect and again.
TEST_P(GatewayOpsSetUpTest, CreatesTheFourTablesAndTheirIndexes) {
  const OperationsDatabase ops(db_, false);
  // The second pass finds the tables and indexes already present and must succeed all the same, as
  // at a repeated start.
  for (int run = 0; run < 2; ++run) {
    Status st = EnsureGatewayOperationsTables(ops);
    ZELNOR_ASSERT_OK(st);
  }
  struct Case {
    const char* table;
    // Holds unique indexes other than the primary key. The backfill table has none, because its
    // job key is the primary key.
    std::map<std::string, std::vector<std::string>> unique;  // index name -> key columns
    std::vector<std::string> single;  // columns with a one-column index named idx_<table>_<column>
  };
  const Case cases[] = {
      {"gateway_request_records",
       {{"idx_gateway_request_records_request_id", {"request_id"}}},
       {"project_id",
        "thread_id",
        "user_id",
        "environment",
        "surface",
        "mode",
        "phase",
        "capability",
        "model",
        "ability_key",
        "provider",
        "status",
        "provider_task_id",
        "error_code",
        "error_class",
        "error_fingerprint",
        "message_source",
        "message_rule_id",
        "created_at",
        "completed_at"}},
      {"gateway_rule_candidates",
       {{"idx_gateway_rule_candidates_fingerprint", {"fingerprint"}}},
       {"ability_key", "model", "provider", "error_code", "error_class", "status", "first_seen_at",
        "last_seen_at"}},
      {"gateway_rule_sets",
       {{"idx_gateway_rule_sets_revision", {"revision"}}},
       {"status", "created_at"}},
      {"gateway_backfill_runs", {}, {"status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, c.table);
    ZELNOR_ASSERT_OK(indexes);
    std::map<std::string, std::vector<std::string>> unique, plain;
    for (const orm::IndexInfo& index : *indexes) {
      // The primary key's index is not part of the expected lists, so it is dropped before the
      // comparison.
      if (index.primary) continue;
      std::vector<std::string> keys;
      // Keeps the key columns in index order, so a composite index with the right columns in the
      // wrong order fails.
      for (const orm::IndexKey& k : index.keys) keys.push_back(k.text);
      (index.unique ? unique : plain)[index.name] = keys;
    }
    // Comparing whole maps catches an unexpected index as well as a missing one.
    EXPECT_EQ(unique, c.unique);
    std::map<std::string, std::vector<std::string>> want;
    for (const std::string& column : c.single) {
      // For gateway_rule_sets and status this expects idx_gateway_rule_sets_status over the single
      // column status.
      want["idx_" + std::string(c.table) + "_" + column] = {column};
    }
    // Converted to std::string so that the texts are compared and not two pointers. Only the
    // request table has the composite index.
    if (std::string(c.table) == "gateway_request_records") {
      want[std::string(kGatewayRuleOrganizerScanIndex)] = {"surface", "status", "matched_rule_id",
                                                           "created_at", "error_fingerprint"};
    }
    EXPECT_EQ(plain, want);
    // No column but the key is NOT NULL, none has a default.
    Result<std::vector<orm::ColumnInfo>> columns = db_.Columns(ctx_, c.table);
    ZELNOR_ASSERT_OK(columns);
    for (const orm::ColumnInfo& column : *columns) {
      // Skips the primary key, which is id in three tables and job_key in the backfill table.
      if (column.name == "id" || column.name == "job_key") continue;
      EXPECT_TRUE(column.nullable) << column.name;
      EXPECT_FALSE(column.default_sql.has_value()) << column.name;
    }
  }
}

}  // namespace
}  // namespace zelnor::database
