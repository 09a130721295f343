/*
 * Drives the continuation merge against a Postgres database, mostly through UpdateAgentPlatformRun
 * and once by calling updateAgentPlatformContinuation directly. Each test starts from two freshly
 * seeded runs, one with a billing snapshot and one without. Two kinds of evidence are used: the
 * run read back with Load, and the log of statements sent, which has to be cleared before the
 * calls being counted. Tests advance the clock before updates so that a write, or its absence,
 * shows in UpdatedAt.
 */
#include "zelnor/database/conversations/agent/continuation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/database/conversations/agent/continuation_internal.h"
#include "zelnor/database/conversations/agent/platform_runs.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

namespace plom = common::plombilling;

// Only the owner and the key vary. The tests rely on the difference: owner-2 counts as another
// contract and is refused, while owner-1 under key-2 is still the same contract.
plom::Snapshot contSnapshot(std::string owner, std::string key = "key-1") {
  plom::Snapshot s;
  s.Version = 1;
  s.KeyID = std::move(key);
  s.UserID = 42;
  s.GlobalUID = "g-42";
  s.ProjectID = "proj-1";
  s.WorkspaceID = "ws-1";
  s.OwnerID = std::move(owner);
  s.ProductScope = "PLOM";
  s.UsageScope = "GENERAL";
  return s;
}

// Uses EXPECT because gtest's fatal assertions cannot be used in a function that returns a value.
// A failed encoding is recorded and yields an empty string.
std::string contSnapshotJSON(std::string owner, std::string key = "key-1") {
  Result<std::string> s = plom::Encode(contSnapshot(std::move(owner), std::move(key)));
  ZELNOR_EXPECT_OK(s);
  return s ? *s : std::string();
}

json::Value contParsed(const std::string& text) {
  Result<json::Value> v = json::Parse(text);
  ZELNOR_EXPECT_OK(v) << text;
  return v ? *v : json::Value();
}

// Run r-plom carries a billing snapshot (owner-1) beside a member "step"; r-plain a context
// without one.
class ContinuationTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(db_.AutoMigrate<AgentPlatformRunPO>(ctx_));
    store_ = Database(db_, false);
    // Has to be set before r-plom is seeded, since the snapshot is spliced into that run's context
    // as raw JSON.
    snapshot_ = contSnapshotJSON("owner-1");
    Seed("r-plom", R"({"step":1,"plom_billing_snapshot":)" + snapshot_ + "}");
    Seed("r-plain", R"({"step":1})");
    // Drops the migration and seed statements, so the tests count only their own.
    statements_.Clear();
  }

  void Seed(const std::string& id, const std::string& context) {
    AgentPlatformRunPO run;
    run.RunID = id;
    run.ThreadID = "t";
    // Both runs share thread "t", so each takes its own id as client run id to keep them distinct.
    run.ClientRunID = id;
    run.Status = "running";
    run.ContinuationContextJSON = orm::Json(context);
    ZELNOR_ASSERT_OK(CreateAgentPlatformRun(store_, ctx_, &run));
  }

  // A missing run is recorded as a failure and returned as an empty record, so the caller's
  // comparisons go on without reading an empty optional. The read itself adds to the statement
  // log.
  AgentPlatformRunPO Load(const std::string& id) {
    Result<std::optional<AgentPlatformRunPO>> got = GetAgentPlatformRunByID(store_, ctx_, id);
    EXPECT_TRUE(got.has_value() && got->has_value()) << id;
    if (!got.has_value() || !got->has_value()) return {};
    return **got;
  }

  const Context ctx_ = Context::Background();
  Database store_;
  std::string snapshot_;
};

TEST_F(ContinuationTest, MergesKeepTheStoredSnapshot) {
  // Left without its closing brace on purpose of reuse: each expected value appends the remaining
  // members and the brace, as in ,"step":2}.
  const std::string withSnapshot = R"({"plom_billing_snapshot":)" + snapshot_;
  struct Case {
    const char* name;
    std::string run;
    orm::Arg context;
    std::optional<std::string> want;  // nullopt: stored NULL
  };
  // The cases build on each other, so their order matters. On r-plom step 1 becomes 2, then 3,
  // then gives way to "b", and the NULL leaves only the snapshot. In the second case key-2 is
  // brought in, but the stored key-1 snapshot is what remains.
  const Case cases[] = {
      {"new context without a snapshot", "r-plom", orm::Value::Json(R"({"step":2})"),
       withSnapshot + R"(,"step":2})"},
      {"the same contract under another key", "r-plom",
       std::string(R"({"step":3,"plom_billing_snapshot":)") + contSnapshotJSON("owner-1", "key-2") +
           "}",
       withSnapshot + R"(,"step":3})"},
      {"bytes", "r-plom", orm::Value::Bytes(R"({"b":true})"), withSnapshot + R"(,"b":true})"},
      {"NULL over a snapshot", "r-plom", nullptr, withSnapshot + "}"},
      {"plain over plain", "r-plain", orm::Value::Text(R"({"z":1,"a":2})"), R"({"a":2,"z":1})"},
      {"NULL over plain", "r-plain", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // Gives each case its own time, so an UpdatedAt left by the previous case cannot satisfy the
    // check below.
    clock_.Advance(std::chrono::seconds(1));
    // The case name travels as a second column, which shows that the merge writes the rest of the
    // map too.
    Status st = UpdateAgentPlatformRun(
        store_, ctx_, c.run,
        {{"continuation_context_json", c.context}, {"platform_status", c.name}});
    ZELNOR_ASSERT_OK(st) << c.name << ": " << st.error().Text();
    AgentPlatformRunPO run = Load(c.run);
    EXPECT_EQ(run.PlatformStatus, c.name);
    EXPECT_TRUE(run.UpdatedAt.Equal(clock_.StoredNow())) << c.name;
    if (!c.want) {
      EXPECT_TRUE(run.ContinuationContextJSON.empty())
          << c.name << ": " << run.ContinuationContextJSON.text;
      continue;
    }
    EXPECT_TRUE(json::JsonEqual(contParsed(run.ContinuationContextJSON.text), contParsed(*c.want)))
        << c.name << ": " << run.ContinuationContextJSON.text;
  }
}

TEST_F(ContinuationTest, OneTransactionUnderTheRowLock) {
  ZELNOR_ASSERT_OK(
      UpdateAgentPlatformRun(store_, ctx_, "r-plom", {{"continuation_context_json", "{}"}}));
  std::vector<std::string> sent = statements_.Sql();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], "BEGIN");
  EXPECT_EQ(sent[1],
            "SELECT continuation_context_json FROM \"agent_platform_runs\" WHERE (run_id = $1) "
            "FOR UPDATE");
  EXPECT_TRUE(sent[2].starts_with("UPDATE \"agent_platform_runs\" SET")) << sent[2];
  EXPECT_EQ(sent[3], "COMMIT");

  // A missing run: no error, nothing written.
  statements_.Clear();
  ZELNOR_ASSERT_OK(
      UpdateAgentPlatformRun(store_, ctx_, "r-missing", {{"continuation_context_json", "{}"}}));
  sent = statements_.Sql();
  // BEGIN, the locked read and COMMIT: with no row found, the UPDATE is left out.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], "COMMIT");
}

TEST_F(ContinuationTest, RefusedMergesLeaveTheRunAsItWas) {
  const std::string other = contSnapshotJSON("owner-2");
  struct Case {
    const char* name;
    std::string run;
    orm::Arg context;
    std::string want;      // the error text
    bool invalidSnapshot;  // wraps the billing sentinel
    size_t sent;
  };
  // Unsupported values fail before the transaction opens and send 0 statements; refused merges
  // need the stored context first and send 3. An empty expected text, as in the last case, means
  // the wording is not compared.
  const Case cases[] = {
      {"a number", "r-plom", int64_t{5}, "unsupported continuation context value", false, 0},
      {"a boolean", "r-plain", true, "unsupported continuation context value", false, 0},
      {"an expression", "r-plain", orm::Expr("'{}'::jsonb"),
       "unsupported continuation context value", false, 0},
      {"another contract", "r-plom", R"({"plom_billing_snapshot":)" + other + "}",
       "invalid plom billing snapshot: conflicting persisted context", true, 3},
      {"a plain run adopting one", "r-plain",
       R"({"step":9,"plom_billing_snapshot":)" + snapshot_ + "}",
       "invalid plom billing snapshot: ordinary run cannot adopt Plom billing", true, 3},
      {"not an object over a snapshot", "r-plom", "[1]", "", true, 3},
  };
  const AgentPlatformRunPO plomBefore = Load("r-plom");
  const AgentPlatformRunPO plainBefore = Load("r-plain");
  // Both runs were read before this step, so any write by a refused update would move UpdatedAt by
  // a minute.
  clock_.Advance(std::chrono::minutes(1));
  for (const Case& c : cases) {
    statements_.Clear();
    // Ordinary columns stand on both sides of the context in the map, so a partial write would
    // show in the status or the error code.
    Status st = UpdateAgentPlatformRun(
        store_, ctx_, c.run,
        {{"status", "failed"}, {"continuation_context_json", c.context}, {"error_code", "x"}});
    ASSERT_FALSE(st.ok()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
    EXPECT_EQ(st.error().Is(plom::ErrInvalidSnapshot), c.invalidSnapshot)
        << c.name << ": " << st.error().Text();
    EXPECT_EQ(statements_.Sent(), c.sent) << c.name;  // BEGIN, the locked read, ROLLBACK
    if (c.sent > 0) {
      EXPECT_EQ(statements_.Sql().back(), "ROLLBACK") << c.name;
    }
  }
  for (const AgentPlatformRunPO& before : {plomBefore, plainBefore}) {
    AgentPlatformRunPO after = Load(before.RunID);
    EXPECT_EQ(after.Status, "running") << before.RunID;
    EXPECT_EQ(after.ErrorCode, "") << before.RunID;
    EXPECT_EQ(after.ContinuationContextJSON, before.ContinuationContextJSON) << before.RunID;
    EXPECT_TRUE(after.UpdatedAt.Equal(before.UpdatedAt)) << before.RunID;
  }
}

TEST_F(ContinuationTest, ArgumentErrorsComeBeforeAnyStatement) {
  statements_.Clear();
  // Calls the helper directly, so the zero count below speaks for its own checks. The log is not
  // cleared between the two calls and covers both.
  Status st =
      updateAgentPlatformContinuation(store_, ctx_, "r-plom", {{"continuation_context_json", 1.5}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "unsupported continuation context value");
  st = updateAgentPlatformContinuation(store_, ctx_, "r-plom",
                                       {{"continuation_context_json", "{}"}, {"bogus", 1}});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(orm::ErrInvalidColumn)) << st.error().Text();
  EXPECT_EQ(statements_.Sent(), 0u);
}

// 16 connections replace the context of one run at once; some bring another contract. Every
// merge starts from the last one stored: the snapshot is never lost.
TEST_F(ContinuationTest, ConcurrentMergesNeverLoseTheSnapshot) {
  constexpr int kWorkers = 16;
  std::vector<Database> handles;
  for (int i = 0; i < kWorkers; ++i) {
    // Each worker gets its own session, so the merges contend for the row lock across connections.
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
  }
  const std::string other = contSnapshotJSON("owner-2");
  // Each thread writes only its own slot, and the slots are read after the joins, so no mutex is
  // needed.
  std::vector<Status> results(kWorkers);
  std::latch start(kWorkers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&, i] {
      std::string context = R"({"worker":)" + std::to_string(i);
      // Workers 3, 7, 11 and 15 bring the other contract. The stored snapshot is there from the
      // start, so they are refused in their first round whatever the timing, while the other 12
      // make 5 updates each.
      if (i % 4 == 3) context += R"(,"plom_billing_snapshot":)" + other;
      context += "}";
      // Holds every worker until all have built their context. The latch count must equal the
      // number of threads, or they would wait forever.
      start.arrive_and_wait();
      for (int round = 0; round < 5; ++round) {
        results[i] = UpdateAgentPlatformRun(handles[i], ctx_, "r-plom",
                                            {{"continuation_context_json", context}});
        if (!results[i].ok()) return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(results[i].ok(), i % 4 != 3) << i;
  }
  const json::Value stored = contParsed(Load("r-plom").ContinuationContextJSON.text);
  ASSERT_TRUE(stored.IsObject());
  const json::Value* snapshot = stored.Find("plom_billing_snapshot");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_TRUE(json::JsonEqual(*snapshot, contParsed(snapshot_)));
  const json::Value* worker = stored.Find("worker");
  ASSERT_NE(worker, nullptr);
  // The snapshot and one "worker" member are all that is left; the seeded "step" is gone. Which
  // worker wrote last depends on timing, so its number is not checked.
  EXPECT_EQ(stored.size(), 2u);
}

}  // namespace
}  // namespace zelnor::database
