// The approval batches' multi-statement writes, each faulted at every statement (tests/support's
// sweep).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelnor/database/native/generationbatches/approval_batches_testing.h"

namespace zelnor::database {
namespace {

class ApprovalAtomicitySweepTest : public testsupport::ApprovalBatchTest {};

// Opening a batch (the task locked, members, the batch, the session mode, activities, events and
// the task) and deciding all of it: a fault at any statement, or a backend ended before it,
// leaves the approval machinery as it was.
TEST_F(ApprovalAtomicitySweepTest, AtomicitySweep) {
  std::vector<std::string> tables = {"agent_platform_runs",
                                     "agent_platform_generation_approval_session_mode_commands"};
  for (const char* t : testsupport::kApprovalTables) tables.emplace_back(t);
  std::optional<AgentPlatformGenerationApprovalBatchMutationResult> opened;
  auto task = [&](const Context&) -> Status {
    AddTask("t1", 5, 3);
    return Ok();
  };
  auto open = [&](const Database& db, const Context& ctx) {
    OpenAgentPlatformGenerationApprovalBatchInput in =
        testsupport::NewGroupRequest("t1", {"n0", "n1"});
    in.OccurredAt = clock_.Now();
    return OpenAgentPlatformGenerationApprovalBatch(db, ctx, in, ActivityBuilder(), TaskBuilder());
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "OpenAgentPlatformGenerationApprovalBatch",
          .tables = tables,
          .setup = task,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(open(Database(s, false), ctx));
          },
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "DecideAgentPlatformGenerationApprovalBatch",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            AddTask("t1", 5, 3);
            Result<AgentPlatformGenerationApprovalBatchMutationResult> r = open(store_, ctx);
            if (!r) return Fail(r.error());
            opened = *r;
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            DecideAgentPlatformGenerationApprovalBatchInput in = testsupport::NewDecision(
                "t1", opened->Batch->BatchID, "d-all", "all", 1, opened->Members);
            in.OccurredAt = clock_.Now();
            return testsupport::SweepStatus(DecideAgentPlatformGenerationApprovalBatch(
                Database(s, false), ctx, in, ActivityBuilder(), TaskBuilder()));
          },
          .volatile_columns = {"event_id"},
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("generationbatches", rows);
}

}  // namespace
}  // namespace zelnor::database
