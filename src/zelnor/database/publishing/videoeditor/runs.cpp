/*
 * Ties a storyboard thread's current turn to the runtime scope that handles it, creates that
 * turn's run row, and pages through the runs a scope owns. The bind writes a tag of scope and turn
 * into the thread's metadata; the listing rebuilds the same tag in SQL and compares, so both must
 * keep one format. Tag and run row are written by separate functions that do not check for each
 * other, and a run is listed once both exist. The stop check reads messages alone.
 */
#include "zelnor/database/publishing/videoeditor/runs.h"

#include <string>

#include "zelnor/base/json/value.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/agent/runs.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/database/publishing/storyboards/chat_threads.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// PostgreSQL uses a partial index only when the query's conditions imply the index predicate. A
// change to the type literal or the turn comparison here therefore has to be made in
// kPendingVideoEditorRunsPostgres as well.
const std::string_view kVideoEditorRunIndexesSQL =
    "CREATE INDEX IF NOT EXISTS idx_threads_video_editor_pending ON threads (thread_id) "
    "WHERE type = 'storyboard' AND current_chat_turn > completed_chat_turn;"
    "CREATE INDEX IF NOT EXISTS idx_agent_runs_thread_turn ON agent_runs (thread_id, turn)";

namespace {

// Reads after a lost compare-and-set of the owner bind.
constexpr int kVideoEditorOwnerRetries = 3;

// The candidates on PostgreSQL: per pending storyboard thread, every run of its lowest pending turn
// that has one, when the owner tag names that turn; computed once per statement.
constexpr std::string_view kPendingVideoEditorRunsPostgres =
    "WITH candidates AS MATERIALIZED ("
    "SELECT r.agent_run_id, r.thread_id, r.turn, r.event_stream_id, r.created_at, r.updated_at "
    "FROM threads t CROSS JOIN LATERAL ("
    "SELECT ar.agent_run_id, ar.thread_id, ar.turn, ar.event_stream_id, ar.created_at, "
    "ar.updated_at FROM agent_runs ar "
    "WHERE ar.thread_id = t.thread_id AND ar.turn > t.completed_chat_turn "
    "AND ar.turn <= t.current_chat_turn "
    "ORDER BY ar.turn ASC FETCH FIRST 1 ROWS WITH TIES) r "
    "WHERE t.type = 'storyboard' AND t.current_chat_turn > t.completed_chat_turn "
    "AND t.extra_info ->> 'video_editor_run_owner' = ? || r.turn::text) "
    "SELECT agent_run_id, thread_id, turn, event_stream_id, created_at, updated_at "
    "FROM candidates WHERE agent_run_id > ? ORDER BY agent_run_id ASC LIMIT ?";

// The same set elsewhere: runs of a pending turn named by the owner tag with no run of the thread
// at an earlier pending turn.
constexpr std::string_view kPendingVideoEditorRunsOther =
    "WITH candidates AS ("
    "SELECT ar.agent_run_id, ar.thread_id, ar.turn, ar.event_stream_id, ar.created_at, "
    "ar.updated_at FROM agent_runs ar JOIN threads t ON t.thread_id = ar.thread_id "
    "WHERE t.type = ? AND t.current_chat_turn > t.completed_chat_turn "
    "AND ar.turn > t.completed_chat_turn AND ar.turn <= t.current_chat_turn "
    "AND json_extract(t.extra_info, '$.video_editor_run_owner') = ? || ar.turn "
    "AND NOT EXISTS (SELECT 1 FROM agent_runs e WHERE e.thread_id = ar.thread_id "
    "AND e.turn > t.completed_chat_turn AND e.turn < ar.turn)) "
    "SELECT agent_run_id, thread_id, turn, event_stream_id, created_at, updated_at "
    "FROM candidates WHERE agent_run_id > ? ORDER BY agent_run_id ASC LIMIT ?";

// With completed 2 and current 3, turn 3 alone passes: 2 and 4 both differ from the current turn.
// This judges a row already read, so BindVideoEditorRunOwner repeats the same three conditions
// inside its UPDATE; keep the two in step.
bool videoEditorTurnOwnable(const ThreadPO& thread, int32_t turn) {
  return thread.Type == kStoryboardThreadType && thread.CurrentChatTurn == turn &&
         thread.CompletedChatTurn < turn;
}

}  // namespace

// The id depends on nothing but its arguments. EnsureVideoEditorRunIntent relies on that: a second
// insert for the same turn collides with the first and adds no second row.
std::string VideoEditorRunID(std::string_view threadID, int32_t turn) {
  return "agent_run_" + std::string(threadID) + "_" + std::to_string(turn);
}

Status BindVideoEditorRunOwner(const Database& db, const Context& ctx, std::string_view threadID,
                               int32_t turn, std::string_view scope) {
  // An empty scope would store a tag such as ";turn=3", which no listing could return, because
  // ListPendingVideoEditorRuns answers an empty scope with an empty list.
  if (scope.empty()) return Errorf("%s", std::string(kVideoEditorRunScopeUnknown));
  if (Status st = CheckCallerID("thread id", threadID); !st) return Fail(st.error());
  const json::Value owner =
      json::Value::String(std::string(scope) + ";turn=" + std::to_string(turn));
  // The first try plus three retries, four passes in all. Only a lost race goes round again; a
  // failed read, a failed write or an unownable turn returns at once.
  for (int attempt = 0; attempt <= kVideoEditorOwnerRetries; ++attempt) {
    Result<ThreadPO> thread = GetThread(db, ctx, threadID);
    if (!thread) return Fail(thread.error());
    if (!videoEditorTurnOwnable(*thread, turn)) {
      return Errorf("%s", std::string(kVideoEditorTurnNotOwnable));
    }
    // Built afresh from the row this pass has read. Reusing text from an earlier pass would drop
    // the keys another writer has added since.
    std::string next = ThreadMetadataWith(*thread, kVideoEditorRunOwnerKey, owner);
    // A false result does not say whether the metadata or the turn counters moved. The next pass
    // finds out by reading again: changed metadata is merged, while a completed turn is refused
    // above.
    Result<bool> changed = CompareAndSetThreadMetadata(
        db, ctx, *thread, next,
        orm::Expr("type = ? AND current_chat_turn = ? AND completed_chat_turn < ?",
                  kStoryboardThreadType, turn, turn));
    if (!changed) return Fail(changed.error());
    if (*changed) return Ok();
  }
  return Errorf("storyboard thread metadata changed; retry");
}

Result<AgentRunPO> EnsureVideoEditorRunIntent(const Database& db, const Context& ctx,
                                              std::string_view threadID, int32_t turn) {
  if (Status st = CheckCallerID("thread id", threadID); !st) return Fail(st.error());
  AgentRunPO run;
  run.AgentRunID = VideoEditorRunID(threadID, turn);
  run.ThreadID = std::string(threadID);
  run.Turn = turn;
  // Zero inserted rows is a normal outcome, meaning that the row was already there, so n is
  // checked for an error and its value is ignored.
  Result<int64_t> n =
      db.DB.Model<AgentRunPO>().OnConflict(orm::OnConflict::DoNothing()).Create(ctx, &run);
  if (!n) return Fail(n.error());
  // Returns the stored row and not the local one, which after a conflict would carry values that
  // were never written.
  return GetAgentRunByThreadIDAndTurn(db, ctx, threadID, turn);
}

// The lowest pending turn that has a run is chosen first and the tag is compared afterwards. With
// completed 4, current 6 and runs at turns 5 and 6, a tag naming turn 6 lists nothing, because the
// chosen turn is 5.
Result<std::vector<AgentRunPO>> ListPendingVideoEditorRuns(const Database& db, const Context& ctx,
                                                           std::string_view afterRunID,
                                                           int64_t limit, std::string_view scope) {
  std::vector<AgentRunPO> runs;
  if (scope.empty()) return runs;
  std::string_view sql = db.DB.Dialect() == orm::kPostgres ? kPendingVideoEditorRunsPostgres
                                                           : kPendingVideoEditorRunsOther;
  // The SQL appends the turn to this prefix: "env;turn=" and turn 5 give "env;turn=5". The
  // PostgreSQL text has three placeholders and the other has four, the thread type coming first,
  // so the argument lists below differ and their order matters.
  std::string ownerPrefix = std::string(scope) + ";turn=";
  // On PostgreSQL the thread type is written into the statement, so that the planner matches it to
  // the predicate of idx_threads_video_editor_pending whatever plan it caches.
  Status st =
      db.DB.Dialect() == orm::kPostgres
          ? db.DB.Scan(ctx, &runs, sql, ownerPrefix, afterRunID, limit)
          : db.DB.Scan(ctx, &runs, sql, kStoryboardThreadType, ownerPrefix, afterRunID, limit);
  if (!st) return Fail(st.error());
  return runs;
}

Result<bool> HasVideoEditorStopRequest(const Database& db, const Context& ctx,
                                       std::string_view threadID, int32_t turn) {
  if (BlankID(threadID)) return false;
  // Several stop messages on one turn give the same answer as one.
  Result<int64_t> n =
      db.DB.Model<MessagePO>()
          .Where("thread_id = ? AND turn = ? AND message_type = ?", threadID, turn, "user_stop")
          .Count(ctx);
  if (!n) return Fail(n.error());
  return *n > 0;
}

}  // namespace zelnor::database
