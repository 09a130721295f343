// The end of a task run: the run and its task end together with one terminal outcome, in one
// transaction that locks, in this order, the task, the run, the claimed command, the related
// command, the task's open question, the user-retry rows an export stop cancels, all activities
// of the task (activity_seq ascending) and the final message. The open question and every running
// activity are closed, the final assistant answer is picked and written as the conversation's
// final message, and the outcome becomes a failure when a completion has no final answer or an
// activity still running. A call that finds its outcome stored already is AlreadyApplied: it
// writes nothing but the two commands it names.
//
//   Result<FinalizeConversationTaskRunResult> r = FinalizeAgentPlatformConversationTaskRun(
//       db, ctx, input, activitySnapshot, taskPayload, {questionDisplay});
//   if (r && !r->AlreadyApplied) publish(r->Events);
//
// The family sits above tasklifecycle, taskstream, questions, nativeprotocol and generationbatches.
// The follow-up of a cancellation (cancel_followup.h): re-arming a failed cancel command reads the
// command unlocked only to learn its task, then locks the task, its current run and the command,
// and re-arms by a compare-and-set on status and attempts; recording the runtime's terminal after a
// cancel locks task, then run, writes the run only, and compares a stored terminal payload by JSON
// value (jsonb re-renders numbers, spacing and key order), never byte for byte.
//
// Lock order: no account-deletion fence keys and no advisory locks; row locks only, the task
// first: the task, its run, the commands (the claimed one, then the related one), the task's open
// question, the user-retry rows an export stop cancels, the task's activities by activity_seq, the
// final message. Every writer of the family (the finalisation, the re-arm of a failed cancel
// command, the terminal after a cancel) takes the task before any other row, so two of them on one
// task run one after the other (cancel_followup_test.cpp forces a re-arm and a finalisation in
// both orders).
//
// The finalisation's input checks (finalize_input_check.h), its gate on native deliveries
// (delivery_gate.h: no unsettled resume or user retry; on the task's export stop the undecided
// retries are canceled first) and its comparison and write of the run terminal (run_terminal.h: by
// JSON value; an already terminal run keeps what the input leaves empty) serve the finalisation.
// Its activities are locked by id alone; it then reads whole only the running ones, the assistant
// texts and the question's. It closes the question's activity and every running activity in memory,
// picks the final answer after the sweep, decides the effective outcome, and numbers its events on
// the final task state through the appender (snapshots in activity order, task.updated, then the
// "_live" copies of preserved generations, which get no row). A replay settles only the two
// commands (no "cancel_task_preserved" rename); a second finalisation racing the first waits on the
// task lock and replays or conflicts (finalize_test.cpp, stories over queued retries and the export
// stop in delivery_gate_test.cpp).
//
// Benchmark: bench/finalize_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/finalize_input.h"
#include "zelnor/database/timeline/questions/questions.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"

namespace zelnor::database {

// The command type a claimed cancel command takes when it succeeded with running generations kept
// alive.
inline constexpr std::string_view kAgentPlatformCancelTaskPreservedCommandType =
    "cancel_task_preserved";

struct FinalizeConversationTaskRunResult {
  AgentPlatformTaskPO Task;                          // as written, or as stored on a replay
  AgentPlatformRunPO Run;                            // as written, or as stored on a replay
  std::vector<AgentPlatformActivityEventPO> Events;  // in creation order; empty on a replay
  bool AlreadyApplied = false;
};

// Ends the run input.RunID and its task input.TaskID. The input checks (plain errors, before any
// statement) are those of checkFinalizeConversationTaskRunInput; exactly one non-empty question
// display builder is needed when the task has an open question ("finalize agent platform task
// run: question display builder is required"). Refusals inside the transaction wrap
// ErrAgentPlatformFinalizeConflict (with ErrAgentPlatformTaskCancelWins for a cancel request
// that wins, ErrAgentPlatformNativeGenerationActive for an open native batch or an unsettled
// native delivery or user retry); a missing task, run, command or question is the ORM's
// not-found error; the errors of the builders and of the reads and writes come back unchanged.
// Any error leaves every row as it was, the claimed command "processing".
Result<FinalizeConversationTaskRunResult> FinalizeAgentPlatformConversationTaskRun(
    const Database& db, const Context& ctx, const FinalizeConversationTaskRunInput& input,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload,
    const std::vector<AgentPlatformQuestionDisplayBuilder>& questionDisplayBuilders = {});

}  // namespace zelnor::database
