// Native generation batch operations racing on one task, on both dialects: on PostgreSQL on
// connections of their own, where the task row lock lets one writer through and the others replay
// or meet its barrier; on SQLite on its one connection, where whole transactions queue. An
// automatic begin against a mode command that turns the thread to "ask" is serialised without
// deadlock in either order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_execution.h"
#include "zelnor/database/native/generationbatches/native_hitl.h"
#include "zelnor/database/native/generationbatches/native_prepare.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::RunAtOnce;
using Mutation = AgentPlatformNativeGenerationMutation;

constexpr int kRacers = 8;

class NativeRaceTest : public testsupport::NativeGenerationDialectTest {
 protected:
  // Runs call(i, store) on n racers at once; answers the results.
  std::vector<Result<Mutation>> Race(
      int n, const std::function<Result<Mutation>(int, const Database&)>& call) {
    std::vector<Database> stores = Racers(n);
    std::vector<Result<Mutation>> out(n, Fail(Errorf("not run")));
    RunAtOnce(n, [&](int i) { out[i] = call(i, stores[i]); });
    return out;
  }

  // Sessions of this database that wait on a lock (PostgreSQL).
  int64_t LockWaiters() {
    auto rs =
        db_.Query(ctx_,
                  "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
                  "AND wait_event_type = 'Lock'");
    ZELNOR_EXPECT_OK(rs);
    return rs ? std::stoll(rs->At(0, 0).text()) : -1;
  }

  // Until the second writer waits: on PostgreSQL for a row lock of the first, on SQLite for the
  // one connection, which the paused first writer holds (its wait is not observable; the pause
  // holds the connection until released, so the second writer runs after it whatever the timing).
  void WaitForSecondWriter() {
    if (!postgres()) return;
    for (int i = 0; i < 6000 && LockWaiters() < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(LockWaiters(), 1);
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, NativeRaceTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(NativeRaceTest, PreparationsWithDifferentBatchIdsGiveOneBatch) {
  AddNativeTask("t1");
  auto results = Race(kRacers, [](int i, const Database& store) {
    return PrepareAgentPlatformNativeGenerationBatch(
        store, Context::Background(),
        testsupport::NewPrepareRequest("t1", "b" + std::to_string(i), {"n1"}).Input());
  });
  std::string winner;
  int conflicts = 0;
  for (const auto& r : results) {
    if (r.has_value()) {
      EXPECT_TRUE(winner.empty());
      winner = r->Batch->BatchID;
    }
  }
  ASSERT_FALSE(winner.empty());
  for (const auto& r : results) {
    if (r.has_value()) continue;
    const NativeGenerationTaskConflict* c = r.error().As<NativeGenerationTaskConflict>();
    ASSERT_NE(c, nullptr) << r.error().Text();
    EXPECT_EQ(c->ActiveNativeHITLBatchID, winner);
    ++conflicts;
  }
  EXPECT_EQ(conflicts, kRacers - 1);
  EXPECT_EQ(Rows("agent_platform_native_generation_batches"), 1);
  EXPECT_EQ(ReadTask("t1").Revision, 2);
}

TEST_P(NativeRaceTest, PreparationsOfOneBatchInsertOnce) {
  AddNativeTask("t1");
  auto results = Race(kRacers, [](int, const Database& store) {
    return PrepareAgentPlatformNativeGenerationBatch(
        store, Context::Background(),
        testsupport::NewPrepareRequest("t1", "b1", {"n1", "n2"}).Input());
  });
  int written = 0;
  for (const auto& r : results) {
    ZELNOR_ASSERT_OK(r);
    written += r->Idempotent ? 0 : 1;
  }
  EXPECT_EQ(written, 1);
  EXPECT_EQ(Rows("agent_platform_native_generation_members"), 2);
}

TEST_P(NativeRaceTest, ActivationsOfOneToolCallWriteOnce) {
  AddNativeTask("t1");
  DriveTo("t1", "b1", "prepared");
  auto results = Race(2, [](int, const Database& store) {
    return ActivateAgentPlatformNativeGenerationHITL(store, Context::Background(),
                                                     testsupport::NewActivation("t1", "b1"),
                                                     testsupport::NewNativeBuilders());
  });
  int written = 0;
  for (const auto& r : results) {
    ZELNOR_ASSERT_OK(r);
    written += r->Idempotent ? 0 : 1;
  }
  EXPECT_EQ(written, 1);
  EXPECT_EQ(Events("t1").size(), 2u);
}

TEST_P(NativeRaceTest, BeginsOfOneExecuteCallWriteOnce) {
  AddNativeTask("t1");
  DriveTo("t1", "b1", "approved");
  auto results = Race(kRacers, [](int, const Database& store) {
    return BeginAgentPlatformNativeGenerationExecution(
        store, Context::Background(), testsupport::NewBegin("t1", "b1", "authz-b1"));
  });
  int written = 0;
  for (const auto& r : results) {
    ZELNOR_ASSERT_OK(r);
    written += r->Idempotent ? 0 : 1;
  }
  EXPECT_EQ(written, 1);
  auto read = GetAgentPlatformNativeGenerationBatch(store_, ctx_, "b1");
  ZELNOR_ASSERT_OK(read);
  EXPECT_EQ(read->Batch.Revision, 3);
}

// Both orders of an automatic begin and a mode command turning the thread to "ask": the begin
// holds the task while it reads the mode row, or the command holds the task while it writes it.
TEST_P(NativeRaceTest, AutoBeginAgainstAModeCommandIsSerialised) {
  for (const bool beginFirst : {true, false}) {
    SCOPED_TRACE(beginFirst ? "begin first" : "mode command first");
    ClearNativeTables();
    AddNativeTask("t1");
    DriveTo("t1", "b1", "prepared", "auto");
    testsupport::StatementPause& pause = NewPause([](std::string_view sql) {
      return sql.find("agent_platform_generation_approval_session_mode") != std::string_view::npos;
    });
    // On SQLite both writers share the one connection, which the paused first one holds.
    const std::vector<Database> stores = {PausedOn(pause), postgres() ? Racers(1)[0] : store_};
    SetAgentPlatformGenerationApprovalSessionModeInput mode;
    mode.ProjectID = "p1";
    mode.ThreadID = "th-t1";
    mode.ClientModeID = "mode-ask";
    mode.Mode = "ask";
    mode.OwnerUserID = 7;
    mode.ActorUserID = 7;
    Result<Mutation> begun = Fail(Errorf("not run"));
    Error modeErr;
    auto runBegin = [&](const Database& store) {
      begun = BeginAgentPlatformNativeGenerationExecution(store, Context::Background(),
                                                          testsupport::NewBegin("t1", "b1", ""));
    };
    auto runMode = [&](const Database& store) {
      modeErr = ErrorOf(
          SetAgentPlatformGenerationApprovalSessionMode(store, Context::Background(), mode));
    };
    std::thread first([&] { beginFirst ? runBegin(stores[0]) : runMode(stores[0]); });
    ASSERT_TRUE(pause.WaitReached());
    std::thread second([&] { beginFirst ? runMode(stores[1]) : runBegin(stores[1]); });
    WaitForSecondWriter();
    pause.Release();
    first.join();
    second.join();
    EXPECT_TRUE(modeErr.IsNil()) << modeErr.Text();
    if (beginFirst) {
      ZELNOR_ASSERT_OK(begun);
      EXPECT_EQ(begun->Batch->Status, "executing");
    } else {
      ASSERT_FALSE(begun.has_value());
      EXPECT_TRUE(begun.error().Is(ErrAgentPlatformNativeGenerationConflict))
          << begun.error().Text();
    }
  }
}

}  // namespace
}  // namespace zelnor::database
