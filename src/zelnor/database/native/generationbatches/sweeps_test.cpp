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
#include <optional>
#include <string>
#include <vector>

#include "tests/support/replay_sweep.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationbatches/approval_batches_testing.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/nativeprotocol/errors.h"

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
            DecideAgentPlatformGenerationApprovalBatchInput in = NewDecision(
                task, batch.Batch->BatchID, call.key, "member", revision, {batch.Members[member]});
            in.OccurredAt = call.at;
            Result<AgentPlatformGenerationApprovalBatchMutationResult> r =
                DecideAgentPlatformGenerationApprovalBatch(Database(s, false), ctx, std::move(in),
                                                           ActivityBuilder(), TaskBuilder());
            return r ? Ok() : Status(Fail(r.error()));
          },
          .conflict =
              [](const Error& e) { return e.Is(ErrAgentPlatformGenerationApprovalConflict); },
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

// Caller text of an approval batch's opening (the group label, a member's label and spec) and of
// a decision (its client decision id) holding a NUL byte or invalid UTF-8 is refused
// (nativeprotocol::ErrInvalid) before any statement, and valid text is stored whole. (The batch
// reads trim their ids by contract, which the approval story relies on, so they are not blank-id
// rows here; a blank id finds none without a statement.)
TEST_F(GenerationBatchesSweepTest, TextSweep) {
  const std::vector<std::string> tables = {
      "agent_platform_tasks",
      "agent_platform_runs",
      "agent_platform_activities",
      "agent_platform_activity_events",
      "agent_platform_messages",
      "agent_platform_generation_approvals",
      "agent_platform_generation_approval_batches",
      "agent_platform_generation_approval_batch_decisions",
      "agent_platform_generation_approval_session_modes",
      "agent_platform_generation_approval_session_mode_commands"};
  auto invalid = [](const Error& e) { return e.Is(nativeprotocol::ErrInvalid); };
  using Got = Result<std::optional<std::string>>;
  auto task = [&](const Context&) -> Status {
    AddTask("t1");
    return HasFailure() ? Status(Errorf("the task's seed failed")) : Ok();
  };
  AgentPlatformGenerationApprovalBatchMutationResult opened;
  auto openedBatch = [&](const Context& ctx) -> Status {
    ZELNOR_RETURN_IF_ERROR(task(ctx));
    ZELNOR_ASSIGN_OR_RETURN(opened, Open(NewGroupRequest("t1", {"n0"})));
    return Ok();
  };
  auto column = [&](const Context& ctx, const char* table, const char* name) -> Got {
    ZELNOR_ASSIGN_OR_RETURN(std::vector<std::string> values,
                            db_.Table(table).Pluck<std::string>(ctx, name));
    if (values.size() != 1) return Fail(Errorf("%d rows in %s", values.size(), table));
    return std::optional<std::string>(values.front());
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "OpenAgentPlatformGenerationApprovalBatch",
          .tables = tables,
          .setup = task,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            OpenAgentPlatformGenerationApprovalBatchInput in = NewGroupRequest("t1", {"n0"});
            in.GroupLabel = text;
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(Open(std::move(in))));
            return column(ctx, "agent_platform_generation_approval_batches", "group_label");
          },
          .invalid = invalid,
      },
      {
          .operation = "OpenAgentPlatformGenerationApprovalBatch",
          .tables = tables,
          .setup = task,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            OpenAgentPlatformGenerationApprovalBatchInput in = NewGroupRequest("t1", {"n0"});
            in.Members[0].NodeLabel = text;
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(Open(std::move(in))));
            return column(ctx, "agent_platform_generation_approvals", "node_label");
          },
          .invalid = invalid,
      },
      {
          .operation = "DecideAgentPlatformGenerationApprovalBatch",
          .tables = tables,
          .setup = openedBatch,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(Decide(
                NewDecision("t1", opened.Batch->BatchID, text, "member", 1, {opened.Members[0]}))));
            return column(ctx, "agent_platform_generation_approval_batch_decisions",
                          "client_decision_id");
          },
          .invalid = invalid,
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("native/generationbatches", texts);
}

}  // namespace
}  // namespace zelnor::database
