// The generation waits' multi-statement writes, each faulted at every statement: on PostgreSQL by
// tests/support's sweep (a statement refused unsent, and the backend ended before it; then a
// retry), on SQLite by refusing each statement in turn. A faulted operation fails and leaves the
// tables as they were.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/native/generationwait/delivery.h"
#include "zelnor/database/native/generationwait/generationwait_testing.h"
#include "zelnor/database/native/generationwait/pause.h"
#include "zelnor/database/native/generationwait/waits.h"

namespace zelnor::database {
namespace {

using testsupport::SweepRow;
using testsupport::SweepStatus;

// How far the scenario of an operation has gone before it runs.
enum class WaitStage {
  // The order of the stages carries meaning: Seed compares with >=, so a stage includes the steps
  // of each stage before it, and Rows tests <= kRegistered. A new stage belongs at the point where
  // its step runs.
  kRun,
  kRegistered,
  kClaimed,
  kReady,
  kFrozen,
  kPosted,
  kAccepted,
  kHandedOff
};

// The shared scenario and operation list for both dialects. Seed fills the members below and the
// closures of Rows read them through this when they run, so a row's setup has to come before its
// run.
class WaitFaultTest : public testsupport::GenerationWaitTest {
 protected:
  // run-1 paused on sess-1 (with its conversation), and the wait w1 (g1, g2) of delivery del-1
  // taken as far as stage; leased_ is the claim's copy.
  Status Seed(WaitStage stage) {
    SeedRun("run-1", "awaiting_tool_results", "sess-1");
    if (stage >= WaitStage::kRegistered) batch_ = Register("w1");
    if (stage >= WaitStage::kClaimed) leased_ = Claim();
    if (stage >= WaitStage::kReady) MakeReady(leased_, batch_);
    // The helpers above give back no Status to test here, so their failures are picked up from the
    // test's own state before later steps use leased_ or batch_.
    if (HasFailure()) return Errorf("the wait's seed failed");
    if (stage >= WaitStage::kFrozen) {
      if (Status st = FreezeAgentGenerationWaitDelivery(store_, ctx_, leased_, {"w1"}, payload_);
          !st) {
        return Fail(st.error());
      }
      // The freeze takes the delivery as const and leaves this copy as it was. The post compares
      // the copy's body and key with the stored row and answers with a conflict if they differ, so
      // both are filled in as the freeze stored them: the payload's text and the delivery ID.
      leased_.RequestBody = payload_.text;
      leased_.IdempotencyKey = leased_.DeliveryID;
    }
    if (stage >= WaitStage::kPosted) {
      // The post and the acceptance take a pointer and write into leased_ on success, so later
      // stages see the first post time, the child and the stream key.
      if (Status st = PrepareAgentGenerationWaitPost(store_, ctx_, &leased_); !st) {
        return Fail(st.error());
      }
    }
    if (stage >= WaitStage::kAccepted) {
      if (Status st =
              RecordAgentGenerationWaitAcceptance(store_, ctx_, &leased_, "child-1", "sk-1");
          !st) {
        return Fail(st.error());
      }
    }
    if (stage >= WaitStage::kHandedOff) {
      if (Status st =
              AcceptAgentGenerationWaitChild(store_, ctx_, leased_, "ap-conv", "child-1", "sk-1");
          !st) {
        return Fail(st.error());
      }
    }
    // Read last, after the steps that change the run, because the pause-conflict row passes it as
    // the run it expects to find.
    expectedRun_ = RunRow();
    return HasFailure() ? Errorf("the wait's seed failed") : Ok();
  }

  static std::vector<std::string> Tables() {
    // Restoring the SQLite tables deletes in this order too. A table that one of the operations
    // starts to write must be added here, or a partial write to it goes unseen.
    return {"agent_generation_wait_batches", "agent_generation_wait_members",
            "agent_generation_wait_deliveries", "agent_platform_runs",
            "agent_platform_conversations"};
  }

  // Every multi-statement write of the family, each on the scenario it needs.
  std::vector<SweepRow> Rows() {
    // Captures the stage by value, since the returned setup runs long after this call, and runs
    // again for each fault.
    auto at = [this](WaitStage stage) {
      return [this, stage](const Context&) { return Seed(stage); };
    };
    // Registration stamps the batch and a new delivery with the database's clock; a claim then
    // sets the delivery's updated_at from the fake clock.
    auto row = [&](std::string operation, WaitStage stage,
                   std::function<Status(const Database&, const Context&)> run) {
      SweepRow r;
      r.operation = std::move(operation);
      r.tables = Tables();
      r.setup = at(stage);
      // The closure owns the operation, as the parameter is gone once the row is returned. The
      // Database is built over whichever session is passed in, so the statements go through the
      // one being faulted.
      r.run = [run = std::move(run)](const Context& ctx, const orm::Session& s) {
        return run(Database(s, false), ctx);
      };
      r.volatile_columns = {"registered_at", "deadline", "created_at"};
      // Seeds for kRun and kRegistered stop before the claim, so their updated_at still comes from
      // the database's clock; from kClaimed on the column is compared.
      if (stage <= WaitStage::kRegistered) r.volatile_columns.emplace_back("updated_at");
      return r;
    };
    return {
        row("RegisterAgentGenerationWait", WaitStage::kRun,
            [](const Database& db, const Context& ctx) {
              return SweepStatus(RegisterAgentGenerationWait(db, ctx, Batch("w1"), {"g1", "g2"}));
            }),
        row("ObserveAgentGenerationWait", WaitStage::kClaimed,
            [this](const Database& db, const Context& ctx) {
              return ObserveAgentGenerationWait(
                  db, ctx, leased_, batch_,
                  {{"w1", "g1", 0, "succeeded", orm::Json(R"({"u":1})"), true},
                   {"w1", "g2", 1, "failed", orm::Json(""), true}},
                  orm::Json(R"({"w":1})"));
            }),
        row("EnsureAgentGenerationWaitDelivery", WaitStage::kRun,
            [](const Database& db, const Context& ctx) {
              // No delivery exists at kRun, so del-2 is a real insert. The non-empty context makes
              // the operation go through its context check as well.
              return EnsureAgentGenerationWaitDelivery(db, ctx, "run-1", "sess-1", "del-2",
                                                       {orm::Json(testsupport::kWaitRunContext)});
            }),
        row("ClaimAgentGenerationWaitDelivery", WaitStage::kRegistered,
            [this](const Database& db, const Context& ctx) {
              // Stops at kRegistered because a claim needs a lease that has run out; at kClaimed
              // the lease would still be held and even the clean run would conflict.
              return SweepStatus(ClaimAgentGenerationWaitDelivery(db, ctx, "del-1", clock_.Now()));
            }),
        row("FreezeAgentGenerationWaitDelivery", WaitStage::kReady,
            [this](const Database& db, const Context& ctx) {
              // Needs ready batches and a delivery without a request. At kFrozen the same payload
              // would return early and write nothing.
              return FreezeAgentGenerationWaitDelivery(db, ctx, leased_, {"w1"}, payload_);
            }),
        row("PrepareAgentGenerationWaitPost", WaitStage::kFrozen,
            [this](const Database& db, const Context& ctx) {
              // The operation writes into its argument on success; working on a copy keeps leased_
              // as the setup left it if the row runs again.
              AgentGenerationWaitDelivery copy = leased_;
              return PrepareAgentGenerationWaitPost(db, ctx, &copy);
            }),
        row("RecordAgentGenerationWaitAcceptance", WaitStage::kPosted,
            [this](const Database& db, const Context& ctx) {
              // At kPosted no child is recorded yet, so the acceptance does write; a stage later
              // it would only return the stored status.
              AgentGenerationWaitDelivery copy = leased_;
              return RecordAgentGenerationWaitAcceptance(db, ctx, &copy, "child-1", "sk-1");
            }),
        row("AcceptAgentGenerationWaitChild", WaitStage::kAccepted,
            [this](const Database& db, const Context& ctx) {
              return AcceptAgentGenerationWaitChild(db, ctx, leased_, "ap-conv", "child-1", "sk-1");
            }),
        row("ReleaseAgentGenerationWaitHandoff", WaitStage::kHandedOff,
            [this](const Database& db, const Context& ctx) {
              // After the handoff the run is running on child-1, which is the case where the
              // release updates the run as well as the delivery.
              return ReleaseAgentGenerationWaitHandoff(db, ctx, leased_, "child-1");
            }),
        row("SetAgentGenerationWaitBlenderOwner", WaitStage::kClaimed,
            [this](const Database& db, const Context& ctx) {
              return SetAgentGenerationWaitBlenderOwner(db, ctx, leased_, true);
            }),
        row("UpdateAgentGenerationWaitPauseConflict", WaitStage::kRegistered,
            [this](const Database& db, const Context& ctx) {
              return SweepStatus(
                  UpdateAgentGenerationWaitPauseConflict(db, ctx, expectedRun_, std::nullopt));
            }),
        row("ClaimAgentGenerationWaitCancellation", WaitStage::kRegistered,
            [](const Database& db, const Context& ctx) {
              return SweepStatus(ClaimAgentGenerationWaitCancellation(db, ctx, "run-1"));
            }),
    };
  }

  AgentGenerationWaitBatch batch_;
  AgentGenerationWaitDelivery leased_;
  AgentPlatformRunPO expectedRun_;
  // The keys are deliberately out of alphabetical order in the text: the freeze stores this text
  // in request_body, and the post compares it byte for byte.
  const orm::Json payload_{R"({"resume":{"b":1,"a":2}})"};
};

class WaitAtomicitySweepTest : public WaitFaultTest {};
INSTANTIATE_TEST_SUITE_P(Dialects, WaitAtomicitySweepTest, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(WaitAtomicitySweepTest, AtomicitySweep) {
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("generationwait", Rows());
}

// SQLite has one connection: each statement of a clean run is refused in turn.
class WaitStatementFaultTest : public WaitFaultTest {};
INSTANTIATE_TEST_SUITE_P(Dialects, WaitStatementFaultTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(WaitStatementFaultTest, EachStatementFailsAndNothingIsWritten) {
  const std::vector<std::string> tables = Tables();
  // Empties the tables before seeding, so that each fault starts from the same scenario and no row
  // of the previous round is left over.
  auto restore = [&](const SweepRow& row) -> Status {
    for (const std::string& t : tables) {
      if (Result<int64_t> n = db_.Exec(ctx_, "DELETE FROM " + t); !n) return Fail(n.error());
    }
    return row.setup(ctx_);
  };
  size_t faulted = 0;
  for (const SweepRow& row : Rows()) {
    SCOPED_TRACE(row.operation);
    ZELNOR_ASSERT_OK(restore(row));
    // Cleared after the restore, so that sent counts the operation's statements and not those of
    // the seed.
    statements_.Clear();
    Status clean = row.run(ctx_, db_);
    ZELNOR_ASSERT_OK(clean);
    const size_t sent = statements_.Statements().size();
    // With a single statement there would be no partial write to find.
    EXPECT_GE(sent, 2u);
    for (size_t k = 1; k <= sent; ++k) {
      SCOPED_TRACE("statement " + std::to_string(k));
      ZELNOR_ASSERT_OK(restore(row));
      const std::string before = Dump();
      // Armed only after the restore and the first dump, so that the fault falls on the operation.
      // Statements count from 1: with sent = 3, the loop refuses 1, 2 and 3 in separate rounds.
      statements_.FailAt(k, Errorf("injected fault"));
      Status st = row.run(ctx_, db_);
      // Zero matches no statement, which disarms the fault before Dump reads the tables again.
      statements_.FailAt(0, Error());
      EXPECT_FALSE(st.ok());
      // Both dumps surround the same seed, so the clock-stamped columns need no exception here.
      EXPECT_EQ(Dump(), before);
      ++faulted;
    }
  }
  EXPECT_GT(faulted, 0u);
}

}  // namespace
}  // namespace zelnor::database
