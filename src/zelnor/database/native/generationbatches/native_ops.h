// What the native generation batch operations share: the operation's one time, the status tests of
// tasks and runs, the transaction that hands its handle on, and the outbox events they number.
//
// Native generation batches (native_prepare.h, native_hitl.h, native_execution.h, native_cancel.h,
// shared native_ops.h; the run-context reads RequireLegacyExecutionProtocol and the prepare
// fallback receipt live in run_context.h, below nativeprotocol and taskstate, which include it).
// Every operation takes one time: the caller's, or the session clock's now, through
// NormalizeNativeGenerationTime (the fallback's expiry is read on the session clock too). Lock
// order: preparation the task then the run; every other operation the task, the run, the batch, its
// members (LockAgentPlatformNativeGenerationScope), then activation the running narration and its
// messages, resolution the mode row and the approval activity, an automatic begin the mode row,
// cancellation the task command and then every activity of the task by activity_seq; bind locks the
// batch row alone. Events go through the tasks appender with the caller's builders, whose errors
// come back unchanged. Resolution takes no user (the caller authorises), and a prepare replay does
// not compare the repeated request's members. native_road_test.cpp runs both roads and the one open
// batch of a task, native_race_concurrency_test.cpp (its own binary, also under ThreadSanitizer)
// races preparations, activations and begins on one task and forces both orders of an automatic
// begin and a mode command, and native_faults_test.cpp fails every statement, every builder and the
// transaction midway (PostgreSQL: its backend ended; SQLite: its context) of every operation, each
// on both dialects (SQLite's writers queue on its one connection); the family's atomicity sweep
// runs all ten writing operations (both begins) on PostgreSQL.
//
// Benchmark: bench/native_generation_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationbatches/native_scope.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace internal {

// The one time an operation writes: at, or the session clock's now when at is zero, in UTC and
// truncated to whole microseconds.
Time nativeBatchTime(const Database& db, Time at);

// The text without white space at either end.
std::string nativeBatchTrim(std::string_view s);

// "completed", "canceled" or "failed" (a task's status as stored, a run's once trimmed).
bool nativeBatchFinished(std::string_view status);

// Whether all three builders are present.
bool nativeBatchBuildersPresent(const NativeGenerationPayloadBuilders& builders);

// Runs body(handle bound to the transaction, out) as one transaction and answers out (fresh for
// each attempt); errors pass unchanged.
template <class Out, class Body>
Result<Out> nativeBatchTransaction(const Database& db, const Context& ctx, Body&& body) {
  return db.DB.Transaction<Out>(ctx, [&](orm::Session& tx) -> Result<Out> {
    Out attempt = Out();
    ZELNOR_RETURN_IF_ERROR(body(db.WithTx(tx), attempt));
    return attempt;
  });
}

// The next "activity.snapshot" event of the locked task from engine "gateway" (its payload from
// the caller's BuildActivity), and the next "task.updated" event (BuildTask), on the given run.
Result<AgentPlatformActivityEventPO> nativeBatchActivityEvent(
    AgentPlatformTaskPO& task, const AgentPlatformActivityPO& activity, std::string sourceEventID,
    std::string runID, Time at, const NativeGenerationPayloadBuilders& builders);
Result<AgentPlatformActivityEventPO> nativeBatchTaskEvent(
    AgentPlatformTaskPO& task, std::string sourceEventID, std::string runID, Time at,
    const NativeGenerationPayloadBuilders& builders);

// Frees the locked task from its batch (revision + 1, updated_at = at), saves it whole and answers
// the scope as the mutation.
Status nativeBatchClearBarrier(const Database& db, const Context& ctx,
                               AgentPlatformNativeGenerationLockedScope& scope, Time at,
                               AgentPlatformNativeGenerationMutation& out);

// The mutation of a locked scope: task, run, batch and members.
AgentPlatformNativeGenerationMutation nativeBatchMutation(
    AgentPlatformNativeGenerationLockedScope scope, bool idempotent);

}  // namespace internal
}  // namespace zelnor::database
