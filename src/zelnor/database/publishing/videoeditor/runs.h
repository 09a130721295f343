// The video editor's runs: one legacy agent run row per pending turn of a storyboard chat thread,
// owned by the runtime environment (the run scope) that bound itself to that turn.
//
//   Status owned = BindVideoEditorRunOwner(db, ctx, "th-1", 7, "env-a");  // "env-a;turn=7"
//   Result<AgentRunPO> run = EnsureVideoEditorRunIntent(db, ctx, "th-1", 7); // agent_run_th-1_7
//   Result<std::vector<AgentRunPO>> page = ListPendingVideoEditorRuns(db, ctx, "", 100, "env-a");
//
// A turn t of a thread is pending while completed_chat_turn < t <= current_chat_turn. The owner
// tag is extra_info "video_editor_run_owner" = scope + ";turn=" + t; the other metadata keys (the
// storyboard binding among them) stay as they are.
//
// The owner bind is a compare-and-set on the metadata it read, with the turn conditions in the same
// UPDATE, so a concurrent storyboard bind or owner change is never overwritten and the turn checks
// hold at the write: on a lost race it reads again, at most three more times, then fails with
// "storyboard thread metadata changed; retry". The thread read (GetThread) runs without the
// caller's context; every other statement runs with it. Blank thread ids answer nothing (reads) or
// are refused with CheckCallerID (writes) before any statement.
//
// A storyboard chat thread's storyboard (publishing/storyboards/chat_threads.h) comes from its
// metadata (extra_info "storyboard_id"), else from its user messages (all must agree), else from
// the one storyboard whose active-thread pointer names it. Every writer of a metadata key (the
// storyboard bind, the run owner bind) goes through ThreadMetadataWith (the stored members kept,
// the key set, sorted compact JSON) and CompareAndSetThreadMetadata (one UPDATE conditioned on the
// metadata it read, or IS NULL); neither takes a lock. The storyboard bind reports a lost race
// ("storyboard thread metadata changed; retry"). runs_test.cpp forces both interleavings of the two
// binds. The active pointer's compare-and-set is one guarded UPDATE. Pending runs are one
// statement: on PostgreSQL a MATERIALIZED CTE (LATERAL, FETCH FIRST 1 ROWS WITH TIES per pending
// thread), elsewhere the NOT EXISTS form; the test checks both against an in-memory computation
// over 300 random threads. The understanding artifacts' guard (artifacts.h) drops unique indexes on
// artifact_id (the constraint first on PostgreSQL) by Session::QuoteIdentifier, and validates with
// ColumnInfo::nullable_known.
//
// Lock order: none. No writer takes a lock of its own or an account-deletion fence key: the owner
// bind is one conditioned UPDATE of one thread row (after an unlocked read), the run intent one
// INSERT ... ON CONFLICT DO NOTHING of one run row, the artifact receipt one insert of one row, and
// the artifact schema steps are one statement each outside a transaction. No statement of this
// family locks rows of two tables.
//
// Benchmark: bench/videoeditor_bench (what it measures and its figures: bench/README.md).
//
// sweep lockorder: none, every write is one statement on one row of one table (the schema steps
// one statement each) and no writer takes a second lock
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The metadata key of the owner tag.
inline constexpr std::string_view kVideoEditorRunOwnerKey = "video_editor_run_owner";
// The failures of BindVideoEditorRunOwner: an empty scope, and a thread or turn that cannot take an
// owner (not a storyboard thread, not the current turn, or already completed).
inline constexpr std::string_view kVideoEditorRunScopeUnknown = "无法识别视频编辑器运行环境";
inline constexpr std::string_view kVideoEditorTurnNotOwnable = "视频编辑器轮次不可登记归属";

// The indexes the pending runs read through on PostgreSQL, which the host that provisions threads
// and agent_runs builds: the pending storyboard threads (a partial index whose predicate the
// statement writes as literals) and the runs of a thread by turn. Without them a page reads every
// thread and, per pending thread, every run. The sweep tests run this script.
extern const std::string_view kVideoEditorRunIndexesSQL;

// The run id of a thread's turn: "agent_run_<thread>_<turn>".
std::string VideoEditorRunID(std::string_view threadID, int32_t turn);

// Registers scope as the owner of the thread's current, pending turn.
Status BindVideoEditorRunOwner(const Database& db, const Context& ctx, std::string_view threadID,
                               int32_t turn, std::string_view scope);

// Inserts the run row of the turn unless one with its id exists (any conflict is ignored), then
// returns the turn's run (GetAgentRunByThreadIDAndTurn).
Result<AgentRunPO> EnsureVideoEditorRunIntent(const Database& db, const Context& ctx,
                                              std::string_view threadID, int32_t turn);

// The runs that scope owns at their thread's lowest pending turn that has a run, with agent_run_id
// after afterRunID, ascending, at most limit (passed to the query as it is). An empty scope: an
// empty list without a statement.
Result<std::vector<AgentRunPO>> ListPendingVideoEditorRuns(const Database& db, const Context& ctx,
                                                           std::string_view afterRunID,
                                                           int64_t limit, std::string_view scope);

// Whether a "user_stop" message exists on the thread's turn.
Result<bool> HasVideoEditorStopRequest(const Database& db, const Context& ctx,
                                       std::string_view threadID, int32_t turn);

}  // namespace zelnor::database
