/*
 * Checks the record declarations and JSON forms without a database, then runs the schema set-ups
 * against PostgreSQL. The fixture wraps its session in db_handle_, which the set-ups take, while
 * the tests use db_ directly to prepare rows and inspect the catalogue. The statements seen by the
 * fixture's observer show which path a set-up took when its result alone would not. Two tests use
 * a second session to bring about a race and a lock wait.
 */
#include "zelnor/database/operations/marketing/schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/pg_dump.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/operations/marketing/records.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The list is kept by hand: a new record type is checked only once it is added here.
TEST(MarketingRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<MarketingTopicPO, MarketingTopicVideoPO, MarketingTopicAssetPO,
                                     ModelPricingVersionPO, ModelPriceRulePO, ModelPriceCampaignPO,
                                     ModelPricingPublicationPO, ModelPricingAuditLogPO>();
}

// The JSON forms: the version's JSON-only fields, the columns left out, the omitted ones.
TEST(MarketingRecordsTest, PricingJson) {
  ModelPricingVersionPO v;
  v.ID = "v-1";
  // A non-empty snapshot makes the comparison below meaningful, since it would show up in the text
  // if the member were mapped.
  v.SnapshotJSON = "{\"secret\":1}";
  Result<std::string> text = json::Marshal(v);
  ZELNOR_ASSERT_OK(text);
  // The whole text is compared, which fixes the key order and the form of empty values: a zero
  // time is year 1, unset optionals are null, and routing_bundle is absent.
  EXPECT_EQ(*text,
            "{\"id\":\"v-1\",\"version_no\":0,\"revision\":0,\"state\":\"\",\"name\":\"\","
            "\"schema_version\":0,\"engine_min_version\":0,\"checksum\":\"\",\"created_by\":\"\","
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"updated_at\":\"0001-01-01T00:00:00Z\","
            "\"rules\":null,\"campaigns\":null,\"release_stage\":\"\","
            "\"campaign_release_stages\":null,\"requires_campaign_pre_release\":false}");
  // A bundle that is set but holds only defaults must still be written; omission depends on the
  // optional being unset, not on what it contains.
  v.RoutingBundle = common::modelpricing::RoutingBundle{};
  v.CampaignReleaseStages = std::map<std::string, std::string>{{"c-1", "pre"}};
  text = json::Marshal(v);
  ZELNOR_ASSERT_OK(text);
  EXPECT_NE(text->find("\"routing_bundle\":{"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"campaign_release_stages\":{\"c-1\":\"pre\"}"), std::string::npos);
  ModelPricingPublicationPO p;
  text = json::Marshal(p);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(text->find("previous_version_id"), std::string::npos);
  p.PreviousVersionID = "v-0";
  EXPECT_NE(json::Marshal(p)->find("\"previous_version_id\":\"v-0\""), std::string::npos);
  ModelPricingAuditLogPO a;
  a.DiffJSON = "{}";
  // Searching for the bare word covers any key that contains it, diff_json included.
  EXPECT_EQ(json::Marshal(a)->find("diff"), std::string::npos);
}

class MarketingSchemaTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns to this point instead of ending the
    // method, so the handle is built only when the base has succeeded.
    if (IsSkipped() || HasFatalFailure()) return;
    db_handle_ = Database(db_, false);
  }

  // Lists the columns and indexes as sorted text, so that two calls can be compared with ==.
  // COALESCE is needed because in SQL joining a NULL makes the whole string NULL, and a column
  // without a length or default would lose its description.
  std::vector<std::string> SchemaDump() {
    std::vector<std::string> rows;
    Status st = db_.Scan(
        ctx_, &rows,
        "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || "
        "COALESCE(character_maximum_length::text, '') || ' ' || is_nullable || ' ' || "
        "COALESCE(column_default, '') FROM information_schema.columns WHERE table_schema = "
        "'public' UNION ALL SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY "
        "1");
    ZELNOR_EXPECT_OK(st);
    return rows;
  }

  // Inserts a topic row; the error of the statement.
  Error Topic(const std::string& id, const std::string& kind, const std::string& job,
              std::optional<int64_t> section, const std::string& client_request = "",
              bool deleted = false) {
    // client_request goes into both request id columns, so a repeated value meets two unique
    // indexes. Its default is the empty string, not null, which puts the predicates with <> '' to
    // the test.
    Result<int64_t> n = db_.Exec(
        ctx_,
        "INSERT INTO marketing_topics (topic_id, kind, source_job_id, source_section, "
        "client_request_id, create_client_request_id, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, kind, job, section, client_request, client_request,
        deleted ? std::optional<Time>(clock_.Now()) : std::nullopt);
    return n ? Error() : n.error();
  }

  // A failed lookup is recorded as a test failure and then counts as false.
  bool HasColumn(const std::string& table, const std::string& column) {
    Result<bool> has = db_.HasColumn(ctx_, table, column);
    ZELNOR_EXPECT_OK(has);
    return has.value_or(false);
  }

  const Context ctx_ = Context::Background();
  Database db_handle_;
};

TEST_F(MarketingSchemaTest, SetUpTwiceChangesNothing) {
  ZELNOR_ASSERT_OK(EnsureMarketingTopicTables(&db_handle_));
  ZELNOR_ASSERT_OK(EnsureModelPricingTables(&db_handle_));
  const std::vector<std::string> first = SchemaDump();
  // SchemaDump covers columns and indexes; the schema-only dump is compared as well, to catch a
  // change in other parts such as constraints.
  Result<std::string> dumped = testsupport::SchemaOnlyDump(database_->dsn());
  ZELNOR_ASSERT_OK(dumped);
  ZELNOR_ASSERT_OK(EnsureMarketingTopicTables(&db_handle_));
  ZELNOR_ASSERT_OK(EnsureModelPricingTables(&db_handle_));
  EXPECT_EQ(SchemaDump(), first);
  Result<std::string> again = testsupport::SchemaOnlyDump(database_->dsn());
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(*again, *dumped);
  EXPECT_NE(dumped->find("uq_marketing_topics_special_active"), std::string::npos);
  // The unique indexes with their predicates, and the named pricing index.
  auto topics = db_.Indexes(ctx_, "marketing_topics");
  ZELNOR_ASSERT_OK(topics);
  int partial = 0;
  for (const orm::IndexInfo& index : *topics) {
    if (index.name.starts_with("uq_")) {
      EXPECT_TRUE(index.unique) << index.name;
      EXPECT_FALSE(index.predicate.empty()) << index.name;
      ++partial;
    }
  }
  // Of the eight unique indexes, four belong to marketing_topics and all of those have a
  // predicate. The other four are on the video and asset tables, which this loop does not read.
  EXPECT_EQ(partial, 4);
  auto rules = db_.Indexes(ctx_, "model_price_rules");
  ZELNOR_ASSERT_OK(rules);
  // Without this flag the test would pass if the index were missing, because the loop would skip
  // every entry.
  bool found = false;
  for (const orm::IndexInfo& index : *rules) {
    if (index.name != kModelPriceAbilityIndex) continue;
    found = true;
    // This must be an ASSERT: the lines below read keys[2], which would be out of range for a
    // shorter index.
    ASSERT_EQ(index.keys.size(), 3u);
    EXPECT_EQ(index.keys[0].text, "version_id");
    EXPECT_EQ(index.keys[1].text, "ability_key");
    EXPECT_EQ(index.keys[2].text, "operation");
  }
  EXPECT_TRUE(found);
  // Defaults: request_receipts '{}' and release_stage 'published'.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "INSERT INTO marketing_topics (topic_id) VALUES ('t')"));
  std::vector<std::string> receipts;
  ZELNOR_ASSERT_OK(
      db_.Scan(ctx_, &receipts, "SELECT request_receipts::text FROM marketing_topics"));
  // The insert above names topic_id alone, so this value can only come from the column default.
  EXPECT_EQ(receipts, std::vector<std::string>{"{}"});
  // ReleaseStage stays empty here. Create must let the database default apply and also bring the
  // stored value back into the object.
  ModelPricingPublicationPO pub;
  pub.Generation = 1;
  pub.VersionID = "v";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &pub));
  EXPECT_EQ(pub.ReleaseStage, "published");
}

TEST_F(MarketingSchemaTest, PartialUniqueIndexes) {
  ZELNOR_ASSERT_OK(EnsureMarketingTopicTables(&db_handle_));
  struct Step {
    const char* name;
    std::function<Error()> insert;
    bool accepted;
  };
  // The steps share one table, so their order matters: each verdict depends on the rows accepted
  // before it. s2 is refused although its section differs, because the special index covers kind
  // alone, which its predicate holds to one value. n5 and n6 both pass since PostgreSQL treats
  // nulls in a unique index as distinct. The rows of kind "other" fall outside both kind indexes,
  // so just their request ids decide.
  const Step steps[] = {
      {"first live special", [&] { return Topic("s1", "special", "j", 1); }, true},
      {"second live special", [&] { return Topic("s2", "special", "j", 2); }, false},
      {"deleted special beside it", [&] { return Topic("s3", "special", "j", 3, "", true); }, true},
      {"normal for section 1", [&] { return Topic("n1", "normal", "job", 1); }, true},
      {"same section again", [&] { return Topic("n2", "normal", "job", 1); }, false},
      {"another section", [&] { return Topic("n3", "normal", "job", 2); }, true},
      {"same section, deleted", [&] { return Topic("n4", "normal", "job", 1, "", true); }, true},
      {"null section", [&] { return Topic("n5", "normal", "job", std::nullopt); }, true},
      {"null section twice", [&] { return Topic("n6", "normal", "job", std::nullopt); }, true},
      {"client request id", [&] { return Topic("c1", "other", "x", 1, "req-1"); }, true},
      {"same client request id", [&] { return Topic("c2", "other", "x", 2, "req-1"); }, false},
      {"empty request ids never collide", [&] { return Topic("c3", "other", "x", 3, ""); }, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Error err = s.insert();
    if (s.accepted) {
      EXPECT_TRUE(err.IsNil()) << err.Text();
    } else {
      // Only a unique violation counts as a refusal; an insert that fails for another reason, such
      // as a wrong column name, fails the test.
      EXPECT_TRUE(orm::IsUniqueViolation(err)) << (err.IsNil() ? "accepted" : err.Text());
    }
  }
  // Once the live special is deleted another may be made.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE marketing_topics SET deleted_at = now() WHERE topic_id = 's1'"));
  // s1 has just left the partial index and s3 was never in it, so s4 is the one live special.
  EXPECT_TRUE(Topic("s4", "special", "j", 4).IsNil());
}

TEST_F(MarketingSchemaTest, RemotionSourceColumn) {
  // No table: success, nothing created.
  ZELNOR_ASSERT_OK(EnsureMarketingTopicRemotionSourceColumn(&db_handle_, ctx_));
  EXPECT_FALSE(*db_.HasTable(ctx_, "marketing_topic_videos"));
  // An older table without the column gets it; a second call does nothing.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "CREATE TABLE marketing_topic_videos (topic_video_id varchar(80) PRIMARY KEY)"));
  ZELNOR_ASSERT_OK(EnsureMarketingTopicRemotionSourceColumn(&db_handle_, ctx_));
  EXPECT_TRUE(HasColumn("marketing_topic_videos", "remotion_source"));
  // Clearing the record leaves only the statements of the next call for the loop to examine.
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureMarketingTopicRemotionSourceColumn(&db_handle_, ctx_));
  for (const std::string& sql : statements_.Sql()) EXPECT_FALSE(sql.starts_with("ALTER")) << sql;
  // A cancelled caller's context is the answer.
  auto [cancelled, cancel] = WithCancel(ctx_);
  // The column exists by now, so without the cancellation this call would succeed. The bounded
  // context derives from the cancelled one, and the error comes through whether a query or the
  // final Err() reports it.
  cancel();
  EXPECT_TRUE(EnsureMarketingTopicRemotionSourceColumn(&db_handle_, cancelled)
                  .error()
                  .Is(context::Canceled));
}

// Two instances add the column at once: the one whose ALTER fails finds the column and succeeds.
TEST_F(MarketingSchemaTest, TwoInstancesAddTheColumnAtOnce) {
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "CREATE TABLE marketing_topic_videos (topic_video_id varchar(80) PRIMARY KEY)"));
  // Holds the first ALTER of the late session, which opens the gap between its column check and
  // its add.
  testsupport::StatementPause before_alter(testsupport::NthStatement("ALTER", 1));
  orm::Options options;
  options.max_open = 1;
  // Passing events on to statements_ records the late session's statements too; the search for the
  // failed ALTER below relies on it.
  options.observer = before_alter.Observer(statements_.Observer());
  Result<orm::Session> s = OpenSession(options);
  ZELNOR_ASSERT_OK(s);
  Database late(*s, false);
  // Written by the thread and read only after join(), so it needs no lock.
  Status late_st;
  std::thread t([&] { late_st = EnsureMarketingTopicRemotionSourceColumn(&late, ctx_); });
  ASSERT_TRUE(before_alter.WaitReached());  // checked: no column yet
  // Runs inside the gap. The pause is attached to the other session alone, so this ALTER goes
  // through and the held one then fails on an existing column.
  ZELNOR_ASSERT_OK(EnsureMarketingTopicRemotionSourceColumn(&db_handle_, ctx_));
  before_alter.Release();
  t.join();
  ZELNOR_EXPECT_OK(late_st);
  // Success of both calls would not prove a race, as a late call that saw the column early would
  // succeed too. A failed ALTER shows that the second column check was needed.
  bool failed_alter = false;
  for (const auto& st : statements_.Statements()) {
    if (st.sql.starts_with("ALTER") && !st.err.IsNil()) failed_alter = true;
  }
  EXPECT_TRUE(failed_alter);  // the reconciliation path ran
}

// A caller deadline of one second ends an add blocked by another session's lock.
TEST_F(MarketingSchemaTest, CallerDeadlineEndsABlockedAdd) {
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "CREATE TABLE marketing_topic_videos (topic_video_id varchar(80) PRIMARY KEY)"));
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  Result<orm::Session> tx = other->Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  // ACCESS SHARE is the weakest table lock and conflicts only with ACCESS EXCLUSIVE, which ADD
  // COLUMN takes. The checks before it can therefore finish, and the ALTER is what waits.
  ZELNOR_ASSERT_OK(tx->Exec(ctx_, "LOCK TABLE marketing_topic_videos IN ACCESS SHARE MODE"));
  // One second is shorter than the set-up's own 30, so the caller's deadline is the one that ends
  // the wait.
  auto [deadline, cancel] = WithTimeout(ctx_, std::chrono::seconds(1));
  Status st = EnsureMarketingTopicRemotionSourceColumn(&db_handle_, deadline);
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(context::DeadlineExceeded)) << st.error().Text();
  // The prefix shows that the ALTER timed out rather than an earlier check, while the wrapped
  // error still answers to Is().
  EXPECT_TRUE(st.error().Text().starts_with("添加 marketing_topic_videos.remotion_source: "))
      << st.error().Text();
  ZELNOR_ASSERT_OK(tx->Rollback(ctx_));
  // The lock is gone after the rollback, so this also shows that the abandoned ALTER did not take
  // effect later.
  EXPECT_FALSE(HasColumn("marketing_topic_videos", "remotion_source"));
}

TEST_F(MarketingSchemaTest, MissingHandles) {
  // The two handles cover both halves of the absence test: no handle at all, and a handle whose
  // session was never opened.
  Database no_session;
  for (const Database* db : std::vector<const Database*>{nullptr, &no_session}) {
    ZELNOR_EXPECT_OK(EnsureMarketingTopicTables(db));
    EXPECT_EQ(EnsureMarketingTopicRemotionSourceColumn(db, ctx_).error().Text(),
              "专题视频数据库未初始化");
    EXPECT_EQ(EnsureModelPricingTables(db).error().Text(), "pricing database unavailable");
  }
}

// The index statements stop at the first failure.
TEST_F(MarketingSchemaTest, FirstIndexFailureStops) {
  ZELNOR_ASSERT_OK(EnsureMarketingTopicTables(&db_handle_));
  // Removes the third and the seventh index of the list, so the next run has to build both while
  // the others already exist.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP INDEX uq_marketing_topics_client_request_id"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP INDEX uq_marketing_topic_assets_video_type"));
  // Two rows that the third index refuses.
  ASSERT_TRUE(Topic("a", "other", "x", 1, "dup").IsNil());
  // Topic() wrote "dup" to both request id columns and the create index is still in place, so the
  // first row must give up its value before the second can be inserted.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE marketing_topics SET create_client_request_id = ''"));
  ASSERT_TRUE(Topic("b", "other", "x", 2, "dup").IsNil());
  // Distinct values keep the fourth index valid, which leaves the third as the sole cause of the
  // failure.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE marketing_topics SET create_client_request_id = topic_id"));
  Status st = EnsureMarketingTopicTables(&db_handle_);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(*db_.HasIndex(ctx_, "marketing_topics", "uq_marketing_topics_client_request_id"));
  // The asset table is empty, so this index could have been built without trouble; its absence
  // shows that nothing after the failed statement was kept.
  EXPECT_FALSE(
      *db_.HasIndex(ctx_, "marketing_topic_assets", "uq_marketing_topic_assets_video_type"));
}

}  // namespace
}  // namespace zelnor::database
