/*
 * Checks the six management row records and the tables that the store's set-ups create for them.
 * The first test runs the shared record check over the types alone; the second reads the live
 * catalogue through the fixture's session. The fixture must have built the tables already, because
 * indexes are read before the test body calls any set-up; the three set-ups it then calls are
 * therefore second runs. Columns, indexes and a schema dump are captured before and after those
 * runs and must come out equal.
 */
#include "zelnor/database/operations/management/records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/pg_dump.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/operations/management/management_testing.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(ManagementRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<ManagementAuditLogPO, ManagementParseBatchPO,
                                     ManagementParseItemPO, ManagementTrendSearchJobPO,
                                     ManagementTrendSearchArtifactPO,
                                     ManagementTrendSearchMediaHandlePO>();
}

class ManagementSchemaTest : public testsupport::ManagementTest {
 protected:
  // name -> "unique key1,key2" of the table's indexes.
  std::map<std::string, std::string> Indexes(const std::string& table) {
    // Keyed by index name: a missing index reads through operator[] as an empty string and fails
    // its comparison, with no lookup error.
    std::map<std::string, std::string> out;
    auto indexes = db_.Indexes(ctx_, table);
    ZELNOR_EXPECT_OK(indexes);
    // A failed catalogue read becomes an empty list here, so the loop touches no absent value.
    for (const orm::IndexInfo& index : indexes.value_or(std::vector<orm::IndexInfo>{})) {
      std::string keys = index.unique ? "unique " : "";
      for (size_t i = 0; i < index.keys.size(); ++i) {
        if (i > 0) keys += ",";
        keys += index.keys[i].text + (index.keys[i].descending ? " DESC" : "");
      }
      out[index.name] = keys;
    }
    return out;
  }
};

TEST_F(ManagementSchemaTest, NamedIndexesAndSecondRun) {
  auto jobs = Indexes("management_trend_search_jobs");
  EXPECT_EQ(jobs["idx_management_trend_search_created_job"], "created_at DESC,job_id DESC");
  EXPECT_EQ(jobs["idx_management_trend_search_jobs_lease_expires_at"], "lease_expires_at");
  EXPECT_EQ(Indexes("management_parse_items")["idx_management_parse_item_batch_idx"],
            "batch_id,item_index");
  auto handles = Indexes("management_trend_search_media_handles");
  EXPECT_EQ(handles["idx_trend_media_job_content"], "unique job_id,source_content_id");
  EXPECT_EQ(handles["idx_management_trend_search_media_handles_job_id"], "job_id");
  auto artifacts = Indexes("management_trend_search_artifacts");
  EXPECT_EQ(artifacts["idx_management_trend_search_artifacts_upload_id"], "unique upload_id");
  EXPECT_EQ(artifacts["idx_management_trend_search_artifacts_oss_key"], "unique oss_key");
  EXPECT_EQ(Indexes("management_audit_logs")["idx_management_audit_logs_batch_id"], "batch_id");
  // submission_fingerprint: NOT NULL DEFAULT ''.
  std::vector<std::string> fingerprint;
  // In SQL, || with a NULL operand yields NULL, so a column without a default could not produce
  // the expected text.
  ZELNOR_ASSERT_OK(
      db_.Scan(ctx_, &fingerprint,
               "SELECT is_nullable || ' ' || column_default FROM information_schema.columns "
               "WHERE table_name = 'management_trend_search_jobs' AND "
               "column_name = 'submission_fingerprint'"));
  EXPECT_EQ(fingerprint, (std::vector<std::string>{"NO ''::character varying"}));
  // A second run changes nothing.
  std::vector<std::string> before, after;
  // COALESCE keeps a column without a default from turning its whole line NULL, which would hide a
  // change of type or nullability. ORDER BY 1 sorts both halves of the union, so two runs compare
  // line by line.
  const std::string dump =
      "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
      "COALESCE(column_default, '') FROM information_schema.columns WHERE table_name LIKE "
      "'management_%' UNION ALL SELECT indexdef FROM pg_indexes WHERE tablename LIKE "
      "'management_%' ORDER BY 1";
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &before, dump));
  Result<std::string> dumped = testsupport::SchemaOnlyDump(database_->dsn());
  ZELNOR_ASSERT_OK(dumped);
  // All three set-ups run while the list is built, before the first status is checked.
  for (Status st : {EnsureManagementAuditLogTable(ops_), EnsureManagementParseAsyncTables(ops_),
                    EnsureManagementTrendSearchTable(ops_)}) {
    ZELNOR_ASSERT_OK(st);
  }
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &after, dump));
  EXPECT_EQ(after, before);
  Result<std::string> again = testsupport::SchemaOnlyDump(database_->dsn());
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(*again, *dumped);
}

}  // namespace
}  // namespace zelnor::database
