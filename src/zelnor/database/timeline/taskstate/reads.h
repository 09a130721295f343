// Reads of a task's timeline for display: single rows, lists, the terminal-run scan and the whole
// state of one task from one snapshot. Nothing here writes or locks.
//
//   Result<std::optional<AgentPlatformTaskSnapshotRows>> snap =
//       GetAgentPlatformTaskSnapshotRows(db, ctx, "t1");   // absent: no such task
//
// Single-row reads answer no row and no error for a blank id or no match; lists answer an empty
// list for a blank id, without a statement.
//
// Task state (reads.h, reasoning_checkpoint.h, prepare_fallback.h, projection.h). Reads answer no
// row (or an empty list) for a blank id without a statement and never lock. The snapshot and the
// workflow projection each run in one read-only REPEATABLE READ transaction (a savepoint on a bound
// handle), so their lists describe one moment; the snapshot reads members only when the task has
// native batches and ends with SynthesizeHistoricalNativePauseActivities. The reasoning checkpoint
// rides on WithAgentPlatformContentCheckpoint (task, then run, then the conversation) and calls the
// reasoning writers on its transaction with the frames' receipts as source event ids. A prepare
// fallback locks the task, then the run, and rewrites the run's context under the run lock: the
// other members keep their stored bytes (json::RawJSON), keys sorted.
//
// Lock order: the reads lock nothing. The one writer, the prepare fallback (prepare_fallback.h),
// takes no fence key and no advisory lock: the task, then its run (both FOR UPDATE), and rewrites
// the run's context under the run lock; the reasoning checkpoint (reasoning_checkpoint.h) reads
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

struct AgentPlatformTaskSnapshotReadOptions {
  // Also read the generation approvals and approval batches of the workflow path.
  bool IncludeLegacyGenerationApprovals = false;
};

// Everything that makes up one task, read in one repeatable-read transaction.
struct AgentPlatformTaskSnapshotRows {
  AgentPlatformTaskPO Task;
  // Stored activities by activity_seq, then the unsaved pause activities of earlier pauses.
  std::vector<AgentPlatformActivityPO> Activities;
  std::vector<AgentPlatformRunPO> Runs;            // by created_at, run_id
  std::vector<AgentPlatformQuestionPO> Questions;  // by created_at, question_id
  std::vector<AgentPlatformGenerationApprovalBatchPO> ApprovalBatches;  // by created_at, batch_id
  std::vector<AgentPlatformGenerationApprovalPO> Approvals;  // by created_at, approval_id
  std::vector<AgentPlatformNativeGenerationBatchPO>
      NativeGenerationBatches;  // created_at, batch_id
  // Members of those batches by batch_id, order_index, member_id.
  std::vector<AgentPlatformNativeGenerationMemberPO> NativeGenerationMembers;
};

// Terminal runs per page when the caller's limit lies outside 1 to
// kAgentPlatformTerminalRunsMaxLimit.
inline constexpr int kAgentPlatformTerminalRunsDefaultLimit = 100;
inline constexpr int kAgentPlatformTerminalRunsMaxLimit = 500;

// ---- single rows

Result<std::optional<AgentPlatformTaskPO>> GetAgentPlatformTaskByID(const Database& db,
                                                                    const Context& ctx,
                                                                    std::string_view taskID);
// The task that the run belongs to.
Result<std::optional<AgentPlatformTaskPO>> GetAgentPlatformTaskByRunID(const Database& db,
                                                                       const Context& ctx,
                                                                       std::string_view runID);
// The newest running or waiting task of the thread (ties: lowest task_id).
Result<std::optional<AgentPlatformTaskPO>> GetActiveAgentPlatformTaskByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID);
// The newest task of experience version 2 of the thread (ties: highest task_id).
Result<std::optional<AgentPlatformTaskPO>> GetLatestAgentPlatformV2TaskByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID);
Result<std::optional<AgentPlatformActivityPO>> GetAgentPlatformActivityByID(
    const Database& db, const Context& ctx, std::string_view activityID);
// The task's "reasoning" activity with the lowest activity_seq.
Result<std::optional<AgentPlatformActivityPO>> GetFirstAgentPlatformReasoningActivity(
    const Database& db, const Context& ctx, std::string_view taskID);

// ---- lists

// The thread's tasks of experience version 2 by created_at, task_id.
Result<std::vector<AgentPlatformTaskPO>> ListAgentPlatformV2TasksByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID);
// The tasks of experience version 2 of the project's thread that are active, that own one of the
// runs (of that project and thread), or whose root message is not a visible message of the thread;
// by created_at, task_id. The run ids travel as one parameter (IDIn); blank ones are dropped.
Result<std::vector<AgentPlatformTaskPO>> ListAgentPlatformV2TasksForMessageRuns(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    const std::vector<std::string>& runIDs);
Result<std::vector<AgentPlatformActivityPO>> ListAgentPlatformActivitiesByTask(
    const Database& db, const Context& ctx, std::string_view taskID);
Result<std::vector<AgentPlatformRunPO>> ListAgentPlatformRunsByTask(const Database& db,
                                                                    const Context& ctx,
                                                                    std::string_view taskID);

// Ended runs ("completed", "failed", "canceled") that are still the current run of an active task
// without a native HITL batch, leaving out a completed run whose task waits on a question; by
// run_id after the cursor (trimmed; empty: from the start). A limit outside 1 to 500 reads 100.
Result<std::vector<AgentPlatformRunPO>> ListTerminalAgentPlatformRunsWithActiveTasks(
    const Database& db, const Context& ctx, int limit);
Result<std::vector<AgentPlatformRunPO>> ListTerminalAgentPlatformRunsWithActiveTasksAfter(
    const Database& db, const Context& ctx, std::string_view afterRunID, int limit);

// ---- the snapshot

// The snapshot with the approvals of the workflow path.
Result<std::optional<AgentPlatformTaskSnapshotRows>> GetAgentPlatformTaskSnapshotRows(
    const Database& db, const Context& ctx, std::string_view taskID);
// One read-only repeatable-read transaction (a savepoint of the caller's when the handle is bound
// to one): the task, its activities, runs and questions, the approvals when asked, its native
// generation batches and (only when there are batches) their members; the activities then pass
// through SynthesizeHistoricalNativePauseActivities. Absent for a blank id or a missing task.
Result<std::optional<AgentPlatformTaskSnapshotRows>> GetAgentPlatformTaskSnapshotRowsWithOptions(
    const Database& db, const Context& ctx, std::string_view taskID,
    AgentPlatformTaskSnapshotReadOptions options);

}  // namespace zelnor::database
