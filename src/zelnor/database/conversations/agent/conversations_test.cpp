/*
 * Checks the conversation store against real databases: lookups, inserts, updates and the two
 * guarded prepare steps. ConvStoreTest seeds the same two rows before each test and runs on both
 * PostgreSQL and SQLite, with a controllable clock for timestamps and a statement log that shows
 * whether a call reached the database. The log is cleared after seeding, so a test that counts
 * statements must clear it again after its own setup calls. Two further tests stand apart: one for
 * an unsupported dialect, and one that races several PostgreSQL connections for a single binding.
 */
#include "zelnor/database/conversations/agent/conversations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Conversations c1 (thread t1, platform id NULL) and c2 (thread t2, bound to rt-2 with metadata).
class ConvStoreTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformConversationPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
    Seed("c1", "t1", "", "");
    Seed("c2", "t2", "rt-2", R"({"keep":1,"platform_preset_id":"old"})");
    // Seeding goes through a string field, which yields an empty id rather than NULL, so the NULL
    // case needs raw SQL.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE agent_platform_conversations SET platform_conversation_id "
                              "= NULL WHERE id = 'c1'"));
    // Drops the migration and seeding statements, so that a test sees only what it sends itself.
    statements_.Clear();
  }

  void Seed(const std::string& id, const std::string& thread, const std::string& platform,
            const std::string& metadata) {
    AgentPlatformConversationPO c;
    c.ID = id;
    c.ProjectID = "p-" + id;
    c.ThreadID = thread;
    c.UserID = 7;
    c.PlatformConversationID = platform;
    c.Title = "title " + id;
    c.MetadataJSON = orm::Json(metadata);
    Status st = CreateAgentPlatformConversation(store_, ctx_, &c);
    ZELNOR_ASSERT_OK(st);
  }

  // Returns a blank row after a failed lookup, so the caller's comparisons fail normally instead
  // of dereferencing an empty optional. It sends a statement of its own, which matters to tests
  // that inspect the log.
  AgentPlatformConversationPO Load(const std::string& id) {
    Result<std::optional<AgentPlatformConversationPO>> got =
        GetAgentPlatformConversationByID(store_, ctx_, id);
    EXPECT_TRUE(got.has_value() && got->has_value()) << id;
    if (!got.has_value() || !got->has_value()) return {};
    return **got;
  }

  // Metadata is compared as parsed values because PostgreSQL's jsonb does not keep the original
  // spacing or member order.
  static json::Value Parsed(const std::string& text) {
    Result<json::Value> v = json::Parse(text);
    ZELNOR_EXPECT_OK(v) << text;
    return v ? *v : json::Value();
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

INSTANTIATE_TEST_SUITE_P(Dialects, ConvStoreTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(ConvStoreTest, LookupsTrimTheIdButNotTheThread) {
  struct Case {
    const char* name;
    std::function<Result<std::optional<AgentPlatformConversationPO>>()> get;
    std::optional<std::string> want;
  };
  // The padded inputs show the difference between the lookups: " c2\t" still finds c2 by id, while
  // " t2" finds no thread.
  const Case cases[] = {
      {"id", [&] { return GetAgentPlatformConversationByID(store_, ctx_, "c1"); }, "c1"},
      {"id with blanks", [&] { return GetAgentPlatformConversationByID(store_, ctx_, " c2\t"); },
       "c2"},
      {"missing id", [&] { return GetAgentPlatformConversationByID(store_, ctx_, "c9"); },
       std::nullopt},
      {"thread", [&] { return GetAgentPlatformConversationByThreadID(store_, ctx_, "t2"); }, "c2"},
      {"thread with blanks",
       [&] { return GetAgentPlatformConversationByThreadID(store_, ctx_, " t2"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    // A missing row has to be a successful result holding nullopt, so success is asserted first
    // and presence is compared separately.
    Result<std::optional<AgentPlatformConversationPO>> got = c.get();
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ((*got)->ID, *c.want) << c.name;
    }
  }
  AgentPlatformConversationPO c1 = Load("c1");
  EXPECT_EQ(c1.PlatformConversationID, "");  // NULL reads as empty
  EXPECT_EQ(c1.UserID, 7);
  // The clock has not moved since SetUp, so the seeded creation time still equals the current one.
  EXPECT_TRUE(c1.CreatedAt.Equal(clock_.StoredNow()));
}

TEST_P(ConvStoreTest, CreateIfAbsentKeepsTheThreadsConversation) {
  AgentPlatformConversationPO other;
  other.ID = "c3";
  other.ThreadID = "t1";  // t1 has c1
  other.Title = "other";
  // The new id c3 meets the occupied thread t1. The call must succeed with false, leave c1's title
  // alone and store no c3.
  Result<bool> created = CreateAgentPlatformConversationIfAbsent(store_, ctx_, &other);
  ZELNOR_ASSERT_OK(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(Load("c1").Title, "title c1");
  Result<std::optional<AgentPlatformConversationPO>> none =
      GetAgentPlatformConversationByID(store_, ctx_, "c3");
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  // The same object is tried again on a free thread, which shows that the thread, not the id,
  // caused the earlier false.
  other.ThreadID = "t3";
  created = CreateAgentPlatformConversationIfAbsent(store_, ctx_, &other);
  ZELNOR_ASSERT_OK(created);
  EXPECT_TRUE(*created);
  EXPECT_EQ(Load("c3").ThreadID, "t3");

  // The same id on another thread is still the database's error; so is a plain duplicate.
  AgentPlatformConversationPO twin;
  twin.ID = "c1";
  twin.ThreadID = "t4";
  // The id c1 exists, but on t1. The follow-up count for c1 on t4 finds nothing, so the violation
  // has to reach the caller instead of becoming false.
  created = CreateAgentPlatformConversationIfAbsent(store_, ctx_, &twin);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(IsUniqueConstraintViolation(created.error())) << created.error().Text();
  twin.ThreadID = "t1";
  twin.ID = "c5";
  // The plain create has no conflict clause, so a fresh id c5 on the occupied thread t1 is an
  // error here, where the if-absent variant would return false.
  Status dup = CreateAgentPlatformConversation(store_, ctx_, &twin);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsUniqueConstraintViolation(dup.error())) << dup.error().Text();
}

TEST_P(ConvStoreTest, UpdateWritesTheMapAndStampsTheTime) {
  // Moves time away from the seeding moment; without this step UpdatedAt and CreatedAt would be
  // equal and the checks below could not tell them apart.
  clock_.Advance(std::chrono::minutes(5));
  ZELNOR_ASSERT_OK(UpdateAgentPlatformConversation(store_, ctx_, "c1",
                                                   {{"last_run_id", "r9"}, {"status", "active"}}));
  AgentPlatformConversationPO c1 = Load("c1");
  EXPECT_EQ(c1.LastRunID, "r9");
  EXPECT_EQ(c1.Status, "active");
  EXPECT_TRUE(c1.UpdatedAt.Equal(clock_.StoredNow()));
  EXPECT_FALSE(c1.CreatedAt.Equal(clock_.StoredNow()));

  // A missing row is not an error; the id is not trimmed.
  ZELNOR_EXPECT_OK(UpdateAgentPlatformConversation(store_, ctx_, " c2", {{"title", "x"}}));
  // Had the id been trimmed, " c2" would have matched and the title would now be "x".
  EXPECT_EQ(Load("c2").Title, "title c2");

  // Empty map: no statement.
  statements_.Clear();
  ZELNOR_EXPECT_OK(UpdateAgentPlatformConversation(store_, ctx_, "c1", {}));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_P(ConvStoreTest, UpdateRefusesUnknownAndKeyColumnsBeforeAnyStatement) {
  // The first two maps pair a valid column with a bad one, so a refusal must cover the whole map
  // rather than drop one entry. The third passes an SQL fragment as a key, which must be rejected
  // as a column name and never reach the statement text.
  const orm::ColumnMap bad[] = {
      {{"title", "x"}, {"no_such_column", 1}},
      {{"title", "x"}, {"id", "c9"}},
      {{"title = 'x', status", "y"}},
  };
  for (const orm::ColumnMap& updates : bad) {
    statements_.Clear();
    Status st = UpdateAgentPlatformConversation(store_, ctx_, "c1", updates);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(orm::ErrInvalidColumn)) << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // The title is still the seeded one, so the valid entries of the refused maps were not written
  // either.
  AgentPlatformConversationPO c1 = Load("c1");
  EXPECT_EQ(c1.Title, "title c1");
  EXPECT_TRUE(c1.UpdatedAt.Equal(clock_.StoredNow()));
}

// Each row is prepared twice. The first call must bind and the second must return false without
// replacing the id or the metadata.
TEST_P(ConvStoreTest, PrepareIfEmptyBindsOnce) {
  // NULL (c1) and empty platform ids both count as unbound.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "INSERT INTO agent_platform_conversations (id, project_id, "
                            "thread_id, user_id, platform_conversation_id, title, status, "
                            "last_run_id, last_platform_session_id, last_platform_sse_id, "
                            "created_at, updated_at) VALUES ('c4', 'p', 't4', 1, '', '', '', '', "
                            "'', '', ?, ?)",
                            clock_.Now(), clock_.Now()));
  for (const std::string id : {"c1", "c4"}) {
    // Gives the binding a time later than the row's insertion, so the UpdatedAt check below shows
    // that preparing stamped the row.
    clock_.Advance(std::chrono::seconds(1));
    // Both ids are padded: " c1 " must find c1, and " rt-c1 " must be stored as "rt-c1".
    Result<bool> first = SetAgentPlatformConversationPreparedIfEmpty(
        store_, ctx_, " " + id + " ", " rt-" + id + " ", R"( {"platform_preset_id":"p1"} )");
    ZELNOR_ASSERT_OK(first);
    EXPECT_TRUE(*first) << id;
    Result<bool> second = SetAgentPlatformConversationPreparedIfEmpty(
        store_, ctx_, id, "rt-other", R"({"platform_preset_id":"p2"})");
    ZELNOR_ASSERT_OK(second);
    EXPECT_FALSE(*second) << id;
    AgentPlatformConversationPO c = Load(id);
    EXPECT_EQ(c.PlatformConversationID, "rt-" + id);
    // Finding p1 rather than p2 shows that the refused second call left the metadata alone.
    EXPECT_TRUE(
        json::JsonEqual(Parsed(c.MetadataJSON.text), Parsed(R"({"platform_preset_id":"p1"})")))
        << c.MetadataJSON.text;
    EXPECT_TRUE(c.UpdatedAt.Equal(clock_.StoredNow()));
  }
  // A missing row gives the same false as a bound one, since both change 0 rows.
  Result<bool> missing =
      SetAgentPlatformConversationPreparedIfEmpty(store_, ctx_, "c9", "rt", R"({})");
  ZELNOR_ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
}

TEST_P(ConvStoreTest, ArgumentErrorsComeBeforeAnyStatement) {
  constexpr std::string_view kIDs = "conversation id and platform conversation id are required";
  constexpr std::string_view kMetadata = "prepared conversation metadata is required";
  constexpr std::string_view kPreset =
      "conversation id, platform conversation id, and preset id are required";
  struct Case {
    const char* name;
    std::function<Result<bool>()> call;
    std::string_view want;
  };
  // Each case blanks one argument and keeps the others usable, so the expected message can come
  // only from that argument. Blank covers an empty string as well as spaces, tabs and newlines.
  const Case cases[] = {
      {"prepare: blank id",
       [&] { return SetAgentPlatformConversationPreparedIfEmpty(store_, ctx_, " ", "rt", "{}"); },
       kIDs},
      {"prepare: blank platform id",
       [&] { return SetAgentPlatformConversationPreparedIfEmpty(store_, ctx_, "c1", "\t", "{}"); },
       kIDs},
      {"prepare: blank metadata",
       [&] {
         return SetAgentPlatformConversationPreparedIfEmpty(store_, ctx_, "c1", "rt", " \n ");
       },
       kMetadata},
      {"prepare: no metadata",
       [&] { return SetAgentPlatformConversationPreparedIfEmpty(store_, ctx_, "c1", "rt", ""); },
       kMetadata},
      {"preset: blank id",
       [&] {
         return SetAgentPlatformConversationPreparedPresetIfCurrent(store_, ctx_, "", "rt-2", "p");
       },
       kPreset},
      {"preset: blank platform id",
       [&] {
         return SetAgentPlatformConversationPreparedPresetIfCurrent(store_, ctx_, "c2", " ", "p");
       },
       kPreset},
      {"preset: blank preset",
       [&] {
         return SetAgentPlatformConversationPreparedPresetIfCurrent(store_, ctx_, "c2", "rt-2",
                                                                    " ");
       },
       kPreset},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Result<bool> got = c.call();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    // The log was cleared just before the call, so zero shows that the arguments were rejected
    // without asking the database.
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  // The prepare cases name c1 with otherwise usable values, so an id that slipped through would
  // show up here.
  EXPECT_EQ(Load("c1").PlatformConversationID, "");
}

TEST_P(ConvStoreTest, PresetWritesTheMemberWhileTheConversationIsCurrent) {
  // c2: other members kept, the earlier preset replaced.
  clock_.Advance(std::chrono::seconds(3));
  // All three arguments carry stray blanks; the row is found only if both ids are trimmed, and the
  // stored preset must be "p-new".
  Result<bool> set =
      SetAgentPlatformConversationPreparedPresetIfCurrent(store_, ctx_, " c2", "rt-2 ", " p-new ");
  ZELNOR_ASSERT_OK(set);
  EXPECT_TRUE(*set);
  // Taken before Load, which would add its own SELECT to the log and break the count of one.
  const std::vector<std::string> sent = statements_.Sql();
  ASSERT_EQ(sent.size(), 1u);
  // PostgreSQL numbers its placeholders, and $1 shows that the preset is bound ahead of the values
  // in the WHERE clause. SQLite keeps the plain question mark.
  const std::string expr =
      postgres() ? "jsonb_set(COALESCE(metadata_json, '{}'::jsonb), '{platform_preset_id}', "
                   "to_jsonb(CAST($1 AS text)), true)"
                 : "json_set(COALESCE(metadata_json, '{}'), '$.platform_preset_id', ?)";
  EXPECT_NE(sent[0].find(expr), std::string::npos) << sent[0];
  AgentPlatformConversationPO c2 = Load("c2");
  EXPECT_TRUE(json::JsonEqual(Parsed(c2.MetadataJSON.text),
                              Parsed(R"({"keep":1,"platform_preset_id":"p-new"})")))
      << c2.MetadataJSON.text;
  EXPECT_TRUE(c2.UpdatedAt.Equal(clock_.StoredNow()));

  // Bound to another runtime conversation since: not applied.
  set = SetAgentPlatformConversationPreparedPresetIfCurrent(store_, ctx_, "c2", "rt-old", "p-x");
  ZELNOR_ASSERT_OK(set);
  EXPECT_FALSE(*set);
  EXPECT_NE(Load("c2").MetadataJSON.text.find("p-new"), std::string::npos);

  // A NULL column starts from an empty object.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_conversations SET platform_conversation_id = "
                            "'rt-1', metadata_json = NULL WHERE id = 'c1'"));
  // The quote in the preset checks that the database encodes the bound value as a JSON string;
  // pasted in as raw text it would break the document.
  set = SetAgentPlatformConversationPreparedPresetIfCurrent(store_, ctx_, "c1", "rt-1", "p\"1");
  ZELNOR_ASSERT_OK(set);
  EXPECT_TRUE(*set);
  EXPECT_TRUE(json::JsonEqual(Parsed(Load("c1").MetadataJSON.text),
                              Parsed(R"({"platform_preset_id":"p\"1"})")))
      << Load("c1").MetadataJSON.text;
}

TEST(ConvPresetDialectTest, OtherDatabasesAreRefusedBeforeAnyStatement) {
  // The session has no connection behind it, so the expected message can come only from the
  // dialect check that runs before the query.
  Database other(orm::UnconnectedSession("mysql"), false);
  Result<bool> got = SetAgentPlatformConversationPreparedPresetIfCurrent(
      other, Context::Background(), "c1", "rt-1", "p");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "prepared conversation preset update uses an unsupported database");
}

// 16 connections prepare one conversation at once: one binds it.
class ConvRaceTest : public testsupport::PostgresSessionTest {};

// Lets 16 workers bind the same unbound row, each with its own id and metadata. Exactly one may
// report true, and the stored row must be entirely that worker's.
TEST_F(ConvRaceTest, ConcurrentPreparesBindOnce) {
  const Context ctx = Context::Background();
  ZELNOR_ASSERT_OK(db_.AutoMigrate<AgentPlatformConversationPO>(ctx));
  const Database store(db_, false);
  AgentPlatformConversationPO conv;
  conv.ID = "c1";
  conv.ThreadID = "t1";
  ZELNOR_ASSERT_OK(CreateAgentPlatformConversation(store, ctx, &conv));

  constexpr int kWorkers = 16;
  std::vector<Database> handles;
  // Each worker gets its own session, so the updates compete inside the database instead of
  // queueing on a shared connection.
  for (int i = 0; i < kWorkers; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
  }
  // Sized before the threads start, so the vector never reallocates and each worker writes only
  // its own element without a lock.
  std::vector<Result<bool>> results(kWorkers, false);
  // Holds the workers until all 16 have arrived, which makes their updates overlap as much as
  // possible.
  std::latch start(kWorkers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = SetAgentPlatformConversationPreparedIfEmpty(
          handles[i], ctx, "c1", "rt-" + std::to_string(i),
          R"({"worker":)" + std::to_string(i) + "}");
    });
  }
  // Joining comes before the results are read, as nothing else synchronises the workers' writes
  // with this thread.
  for (std::thread& t : threads) t.join();
  int winner = -1;
  for (int i = 0; i < kWorkers; ++i) {
    ZELNOR_ASSERT_OK(results[i]);
    if (*results[i]) {
      EXPECT_EQ(winner, -1) << "two winners";
      winner = i;
    }
  }
  ASSERT_NE(winner, -1);
  Result<std::optional<AgentPlatformConversationPO>> got =
      GetAgentPlatformConversationByID(store, ctx, "c1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  // Id and metadata are both compared with the winner's: if worker 5 won, the row must hold "rt-5"
  // and {"worker":5}, not a mixture of two calls.
  EXPECT_EQ((*got)->PlatformConversationID, "rt-" + std::to_string(winner));
  Result<json::Value> stored = json::Parse((*got)->MetadataJSON.text);
  Result<json::Value> want = json::Parse(R"({"worker":)" + std::to_string(winner) + "}");
  ASSERT_TRUE(stored.has_value() && want.has_value());
  EXPECT_TRUE(json::JsonEqual(*stored, *want));
}

}  // namespace
}  // namespace zelnor::database
