// The fixture of the generation wait tests: the run and conversation tables, the host's wait
// tables, and seeds of a paused run with its conversation.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationwait/delivery.h"
#include "zelnor/database/native/generationwait/records.h"
#include "zelnor/database/native/generationwait/waits.h"
#include "zelnor/orm/session.h"

namespace zelnor::database::testsupport {
using namespace ::zelnor::testsupport;

// SeedRun stores this as the run's context and tests pass it as the expected one. It must stay
// different from {} and {"a":3}, which tests use as contexts that do not match.
inline constexpr const char* kWaitRunContext = R"({"a":1,"generation_wait":{"b":[1,2]}})";

// Tests call the operations through store_ and use db_ directly to seed, alter and read rows, so
// the checks do not depend on the code under test.
class GenerationWaitTest : public DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformRunPO, AgentPlatformConversationPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    st = CreateGenerationWaitTables(ctx_, db_);
    ZELNOR_ASSERT_OK(st);
    // Assigned here rather than at construction, because db_ is ready only after the base SetUp.
    store_ = Database(db_, false);
    SeedRun("run-1", "awaiting_tool_results", "sess-1");
    statements_.Clear();
  }

  // A run of conversation "conv-<id>" (runtime conversation "ap-conv") paused on session, with the
  // continuation context kWaitRunContext.
  void SeedRun(const std::string& id, const std::string& status, const std::string& session) {
    AgentPlatformConversationPO conv;
    conv.ID = "conv-" + id;
    conv.ProjectID = "p1";
    conv.ThreadID = "t-" + id;
    // The runtime conversation id is the same for all seeded runs, while the conversation's own id
    // differs: "conv-run-1" and "conv-run-2".
    conv.PlatformConversationID = "ap-conv";
    conv.LastPlatformSessionID = session;
    Status st = db_.Create(ctx_, &conv);
    ZELNOR_ASSERT_OK(st);
    AgentPlatformRunPO run;
    run.RunID = id;
    run.ConversationID = conv.ID;
    run.ProjectID = "p1";
    run.ThreadID = conv.ThreadID;
    run.ClientRunID = "client-" + id;
    run.PlatformConversationID = "ap-conv";
    run.PlatformSessionID = session;
    run.PlatformStreamKey = "stream-0";
    // Both status columns start with the same value, so a test can see whether an operation moves
    // the two together.
    run.PlatformStatus = status;
    run.Status = status;
    // A non-empty value, so that a handoff clearing it can be noticed.
    run.LastPlatformSSEID = "sse-9";
    run.ContinuationContextJSON = orm::Json(kWaitRunContext);
    st = db_.Create(ctx_, &run);
    ZELNOR_ASSERT_OK(st);
  }

  // Writes straight to the run row, past the lease and fence checks, to set up states that a test
  // needs.
  void SetRun(const std::string& id, const orm::ColumnMap& set) {
    Result<int64_t> n =
        db_.Model<AgentPlatformRunPO>().Where("run_id = ?", id).UpdateColumns(ctx_, set);
    ZELNOR_ASSERT_OK(n);
  }

  static AgentGenerationWaitBatch Batch(const std::string& waitID,
                                        const std::string& deliveryID = "del-1",
                                        const std::string& run = "run-1") {
    // Builds the batch in memory only; Register stores it. Call id and hash derive from the wait
    // id, so "w2" gets "call-w2" and "hash-w2" and does not collide with "w1". The session is
    // fixed to the one run-1 is seeded with.
    AgentGenerationWaitBatch b;
    b.WaitID = waitID;
    b.DeliveryID = deliveryID;
    b.RunID = run;
    b.ProjectID = "p1";
    b.ThreadID = "t1";
    b.UserID = 7;
    b.APConversationID = "ap-conv";
    b.APSessionID = "sess-1";
    b.ToolCallID = "call-" + waitID;
    b.RequestHash = "hash-" + waitID;
    b.Status = "registered";
    return b;
  }

  AgentGenerationWaitBatch Register(const std::string& waitID,
                                    const std::vector<std::string>& generations = {"g1", "g2"},
                                    const std::string& deliveryID = "del-1") {
    // Registration also creates the delivery when it is absent, which is why Claim can follow
    // directly.
    Result<AgentGenerationWaitBatch> b =
        RegisterAgentGenerationWait(store_, ctx_, Batch(waitID, deliveryID), generations);
    // EXPECT rather than ASSERT, because ASSERT works only in functions returning void. On failure
    // the caller gets an empty batch and the test is already marked failed.
    ZELNOR_EXPECT_OK(b);
    return b.value_or(AgentGenerationWaitBatch{});
  }

  // Marks the batch ready under a claim of its delivery (the lease stays with the returned copy).
  void MakeReady(const AgentGenerationWaitDelivery& leased, const AgentGenerationWaitBatch& b) {
    // The observation is fenced like the other writes, so `leased` must hold a running lease on
    // the batch's delivery.
    Status st =
        ObserveAgentGenerationWait(store_, ctx_, leased, b, {}, orm::Json(R"({"ok":true})"));
    ZELNOR_ASSERT_OK(st);
  }

  // Passes the fixture's clock, which also stamps the rows, so a lease is granted and checked by
  // one clock. A failed claim yields an empty delivery with fence 0.
  AgentGenerationWaitDelivery Claim(const std::string& deliveryID = "del-1") {
    Result<AgentGenerationWaitDelivery> d =
        ClaimAgentGenerationWaitDelivery(store_, ctx_, deliveryID, clock_.Now());
    ZELNOR_EXPECT_OK(d);
    return d.value_or(AgentGenerationWaitDelivery{});
  }

  // Reads the row afresh instead of trusting a caller's copy, which may be older than the last
  // write.
  AgentGenerationWaitDelivery Stored(const std::string& deliveryID = "del-1") {
    AgentGenerationWaitDelivery d;
    Status st = db_.Model<AgentGenerationWaitDelivery>()
                    .Where("delivery_id = ?", deliveryID)
                    .Take(ctx_, &d);
    ZELNOR_EXPECT_OK(st);
    return d;
  }

  AgentPlatformRunPO RunRow(const std::string& id = "run-1") {
    AgentPlatformRunPO r;
    Status st = db_.Model<AgentPlatformRunPO>().Where("run_id = ?", id).Take(ctx_, &r);
    ZELNOR_EXPECT_OK(st);
    return r;
  }

  // Every row of the wait, run and conversation tables: equal dumps mean nothing was written.
  std::string Dump() {
    std::string out;
    for (const char* table : {"agent_generation_wait_batches", "agent_generation_wait_members",
                              "agent_generation_wait_deliveries", "agent_platform_runs",
                              "agent_platform_conversations"}) {
      // Sorting by the first two columns keeps the row order stable; without it two dumps of
      // unchanged tables could differ.
      Result<orm::ResultSet> rs =
          db_.Query(ctx_, std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
      ZELNOR_EXPECT_OK(rs);
      // The failure is already recorded, and a failed result has no rows to read.
      if (!rs) continue;
      out += std::string(table) + ":\n";
      for (size_t r = 0; r < rs->size(); ++r) {
        for (const orm::Value& v : rs->Row(r)) out += v.DebugString() + "|";
        out += "\n";
      }
    }
    return out;
  }

  // Each operation, run on an ended context, fails with context::Canceled and sends nothing.
  void ExpectCanceledUnsent(
      const std::vector<std::pair<const char*, std::function<Error()>>>& ops) {
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(name);
      // Cleared for each operation, so that the count belongs to that one alone.
      statements_.Clear();
      Error err = op();
      EXPECT_TRUE(err.Is(context::Canceled)) << err.Text();
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }

  // A handle on another connection pool of the test database (PostgreSQL).
  Database Handle(orm::Options options = {}) {
    // A second session lets a test hold locks on one connection while another waits.
    Result<orm::Session> s = OpenSession(std::move(options));
    ZELNOR_EXPECT_OK(s);
    return Database(s.value_or(orm::Session()), false);
  }
  // Waits until some session of this database waits for a lock (the test fails instead of
  // hanging when none does within a minute).
  void WaitForLockWaiter() {
    // Uses real time, because the fake clock moves only when a test advances it and the limit
    // would never be reached.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      // pg_locks covers the whole server, so the inner query narrows it to sessions of this
      // database. NOT granted selects requests still waiting. Exec returns the number of rows,
      // which is all that is needed.
      Result<int64_t> waiting =
          db_.Exec(ctx_,
                   "SELECT 1 FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity WHERE "
                   "datname = current_database()) AND NOT granted");
      ZELNOR_ASSERT_OK(waiting);
      if (*waiting > 0) return;
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "no session waited for a lock";
        return;
      }
      std::this_thread::yield();
    }
  }

  // Never ends by itself; tests that need a canceled context derive one from it.
  const Context ctx_ = Context::Background();
  Database store_;
};

}  // namespace zelnor::database::testsupport
