// The generation batches' store sweeps.
//
// Replays: a decision on an approval batch carries the client's decision id. The same decision
// again replays and writes nothing; one new decision id sent by sixteen callers at once, half of
// them naming the batch of another task, gives one decision and, to every other caller, the replay
// or the approval conflict (never the decision row's key violation); the first id with another
// member is the conflict.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/replay_sweep.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationbatches/approval_batches_testing.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"

namespace zelnor::database {
namespace {

using testsupport::NewDecision;
using testsupport::NewGroupRequest;

class GenerationBatchesSweepTest : public testsupport::ApprovalBatchTest {};

TEST_F(GenerationBatchesSweepTest, ReplaySweep) {
  // Two waiting tasks, each with a three-member approval batch.
  std::map<std::string, AgentPlatformGenerationApprovalBatchMutationResult> opened;
  auto setup = [&](const Context&) -> Status {
    opened.clear();
    for (const char* task : {"t1", "t2"}) {
      AddTask(task);
      Result<AgentPlatformGenerationApprovalBatchMutationResult> r =
          Open(NewGroupRequest(task, {"n0", "n1", "n2"}));
      if (!r) return Fail(r.error());
      opened[task] = *r;
    }
    return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
  };
  // The keys in the order the sweep first uses them: the first decides member 0 of t1; the next
  // (the one sent at once) member 1, of t1 or, for every other caller, of t2.
  std::mutex mu;
  std::vector<std::string> keys;
  std::atomic<int> calls{0};
  auto keyIndex = [&](const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return i;
    }
    keys.push_back(key);
    return keys.size() - 1;
  };
  const std::vector<testsupport::ReplayRow> rows = {
      {
          .operation = "DecideAgentPlatformGenerationApprovalBatch",
          .tables = {"agent_platform_tasks", "agent_platform_runs", "agent_platform_activities",
                     "agent_platform_activity_events", "agent_platform_messages",
                     "agent_platform_generation_approvals",
                     "agent_platform_generation_approval_batches",
                     "agent_platform_generation_approval_batch_decisions",
                     "agent_platform_generation_approval_session_modes",
                     "agent_platform_generation_approval_session_mode_commands"},
          .setup = setup,
          .call = [&](const Context& ctx, const orm::Session& s,
                      const testsupport::ReplayCall& call) -> Status {
            const size_t n = keyIndex(call.key);
            std::string task = "t1";
            size_t member = 0;
            int64_t revision = 1;
            if (call.variant == testsupport::kReplayDifferent) {
              member = 2;
              revision = 2;
            } else if (n > 0) {
              task = (calls++ % 2 == 0) ? "t1" : "t2";
              member = 1;
              revision = task == "t1" ? 2 : 1;
            }
            const AgentPlatformGenerationApprovalBatchMutationResult& batch = opened.at(task);
            DecideAgentPlatformGenerationApprovalBatchInput in =
                NewDecision(task, batch.Batch->BatchID, call.key, "member", revision,
                            {batch.Members[member]});
            in.OccurredAt = call.at;
            Result<AgentPlatformGenerationApprovalBatchMutationResult> r =
                DecideAgentPlatformGenerationApprovalBatch(Database(s, false), ctx, std::move(in),
                                                           ActivityBuilder(), TaskBuilder());
            return r ? Ok() : Status(Fail(r.error()));
          },
          .conflict = [](const Error& e) { return e.Is(ErrAgentPlatformGenerationApprovalConflict); },
          .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
            return db_.Model<AgentPlatformGenerationApprovalBatchDecisionPO>()
                .Where("client_decision_id = ?", key)
                .Count(ctx);
          },
      },
  };
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("native/generationbatches", rows);
}

}  // namespace
}  // namespace zelnor::database
