/*
 * Keeps a per-thread queue of agent runs in one SQL table and moves each row through its states.
 * Enqueueing appends a pending row, a claim turns it into starting, and the caller then either
 * marks it started or reverts it to pending with an error. Two columns steer automatic draining: a
 * pause flag that holds rows back, and a task id that ties a row to the cancellation of a running
 * task. Writers trim their input, refuse unstorable text, and change state through updates whose
 * WHERE clause names the expected status, so the affected-row count tells who won. The lane
 * helpers read a routing hint inside the JSON payload, which the drain claim uses as a filter and
 * the replay check ignores.
 */
#include "zelnor/database/conversations/runqueue/queue.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/advisory_keys.h"
#include "zelnor/database/conversations/runqueue/queue_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Run on PostgreSQL only, by EnsureAgentPlatformQueuedRunsTable. The IF NOT EXISTS clauses make it
// repeatable, but they also mean that an edit here does not alter a table that already exists. The
// unique index on thread and client id covers rows in every status, so a canceled or started row
// keeps its client id taken. A new status has to be added to the CHECK list before any writer can
// store it.
const std::string_view agentPlatformQueuedRunsSchemaSQL =
    R"sql(CREATE TABLE IF NOT EXISTS agent_platform_queued_runs (
    queue_id VARCHAR(64) PRIMARY KEY,
    project_id VARCHAR(64) NOT NULL,
    thread_id VARCHAR(64) NOT NULL,
    canvas_id VARCHAR(64) NOT NULL DEFAULT '',
    user_id BIGINT NOT NULL,
    client_queue_id VARCHAR(64) NOT NULL,
    sort_order BIGINT NOT NULL DEFAULT 1000,
    status VARCHAR(32) NOT NULL DEFAULT 'pending',
    auto_drain_paused BOOLEAN NOT NULL DEFAULT FALSE,
    promote_after_cancel_task_id VARCHAR(64) NOT NULL DEFAULT '',
    routing_backend_id VARCHAR(128) NOT NULL DEFAULT '',
    routing_swim_lane VARCHAR(128) NOT NULL DEFAULT '',
    payload_json JSONB NOT NULL,
    started_run_id VARCHAR(64) NOT NULL DEFAULT '',
    started_task_id VARCHAR(64) NOT NULL DEFAULT '',
    error_code VARCHAR(64) NOT NULL DEFAULT '',
    error_message TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT chk_agent_platform_queued_runs_status CHECK (status IN ('pending', 'starting', 'started', 'steered', 'canceled', 'failed'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_queued_runs_thread_client
    ON agent_platform_queued_runs (thread_id, client_queue_id);
CREATE INDEX IF NOT EXISTS idx_agent_platform_queued_runs_thread_pending
    ON agent_platform_queued_runs (thread_id, sort_order ASC, created_at ASC)
    WHERE status IN ('pending', 'starting');
CREATE INDEX IF NOT EXISTS idx_agent_platform_queued_runs_promote_task
    ON agent_platform_queued_runs (thread_id, promote_after_cancel_task_id)
    WHERE status = 'pending' AND promote_after_cancel_task_id <> '';
)sql";

namespace runqueue_internal {

// The returned bool is true when the table is missing and false when the read succeeded; any other
// error is passed on. Callers must test it before they use what the callback captured, because on
// true the callback failed part way.
Result<bool> runTolerantQueueRead(const orm::Session& s, const Context& ctx,
                                  const std::function<Status(orm::Session&)>& read) {
  Status st;
  // PostgreSQL refuses further statements in a transaction after one fails. The nested transaction
  // confines a missing-table error to the read, so the caller's outer transaction can go on.
  // Outside a transaction there is nothing to protect and the read runs directly.
  if (s.InTransaction()) {
    st = s.Transaction(ctx, read);
  } else {
    // The callback wants a mutable session while the parameter is const, hence the copy.
    orm::Session direct = s;
    st = read(direct);
  }
  if (st) return false;
  if (IsMissingQueuedRunsTableError(st.error())) return true;
  return Fail(st.error());
}

}  // namespace runqueue_internal

namespace {

using runqueue_internal::kQueueOrder;
using QueuedRunQuery = orm::Query<AgentPlatformQueuedRunPO>;

// Gap between neighbouring sort_order values. Enqueue adds it to the highest active value, and
// reorder renumbers from it as 1000, 2000, 3000.
constexpr int64_t kQueueSortStep = 1000;

// Identifiers pass through here before they are compared or stored, so " t1 " and "t1" name the
// same thread. The result owns its text and may outlive the argument.
std::string qrTrim(std::string_view s) { return std::string(TrimSpace(s)); }

// The caller's text a writer sends: refused before any statement when one holds a NUL byte or
// invalid UTF-8.
Status qrStorable(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!StorableText(t)) return ErrAgentPlatformInvalidText;
  }
  return {};
}

// Rows that still hold a place in the queue. A starting row counts because a failed preflight or a
// new promote binding can put it back to pending.
std::vector<std::string> qrActiveStatuses() {
  return {std::string(kQueuedRunPending), std::string(kQueuedRunStarting)};
}

// Takes the thread's queue lock in the transaction (PostgreSQL; SQLite serialises writers).
//
// Lock order of the queue: the thread's queue lock, then rows of that thread. Every writer that
// touches more than one row of a thread (enqueue, reorder, claim by id, promote binding, preflight
// revert, pause) takes the queue lock first, before its first row lock, so such writers of one
// thread run one at a time and cannot deadlock whatever order they lock rows in. The other writers
// (cancel, claim next drainable, mark started, the steer marks and their consumption) take no
// queue lock: each is one statement or locks one row and never waits for the queue lock, so a
// writer holding the queue lock may wait for them but no cycle can form. A caller's transaction
// that already holds rows of a thread must not call a queue-lock writer of that thread.
Status qrLockThread(const orm::Session& tx, const Context& ctx, std::string_view thread_id) {
  // The lock belongs to the transaction and ends with its commit or rollback, so there is no
  // unlock call. It must therefore be taken on the session of the transaction that does the
  // writes.
  if (tx.Dialect() != orm::kPostgres) return {};
  return tx.AdvisoryXactLock(ctx, AdvisoryLockKey("agent_platform_queued_runs", thread_id));
}

// Separates failure from absence: an error is a failed query, an empty optional is a query that
// matched nothing. Row locks and ordering come from the query the caller built.
Result<std::optional<AgentPlatformQueuedRunPO>> qrFirst(const Context& ctx,
                                                        const QueuedRunQuery& q) {
  return q.FirstOrNone(ctx);
}

// With a repeated key the last one counts, so {"a":1,"a":2} reads as a = 2. JSONB keeps the last
// duplicate too, which lets a stored payload be compared with the text it was made from.
json::ReadOptions qrPayloadReadOptions() {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  return options;
}

// Moves a claimed row to "starting" if it is still pending; true when it did.
Result<bool> qrClaimCompareAndSet(const orm::Session& tx, const Context& ctx,
                                  AgentPlatformQueuedRunPO* row, const Time& now) {
  // The status test sits in the UPDATE itself, so of two claimers of one row only one can get a
  // count of 1. Clearing the pause, the binding and the error in the same statement leaves no
  // trace of an earlier failed attempt on a claimed row.
  Result<int64_t> n = tx.Model<AgentPlatformQueuedRunPO>()
                          .Where("queue_id = ? AND status = ?", row->QueueID, kQueuedRunPending)
                          .UpdateColumns(ctx, orm::ColumnMap{{"status", kQueuedRunStarting},
                                                             {"auto_drain_paused", false},
                                                             {"promote_after_cancel_task_id", ""},
                                                             {"error_code", ""},
                                                             {"error_message", ""},
                                                             {"updated_at", now}});
  if (!n) return Fail(n.error());
  // queue_id is the primary key, so the count is 0 or 1. On 0 the row left pending in the
  // meantime, and the caller's copy stays as it was.
  if (*n != 1) return false;
  // Repeats the written columns in the caller's copy, so it can be returned without a second read.
  // A column added to the update above needs its line here as well.
  row->Status = std::string(kQueuedRunStarting);
  row->AutoDrainPaused = false;
  row->PromoteAfterCancelTaskID.clear();
  row->ErrorCode.clear();
  row->ErrorMessage.clear();
  row->UpdatedAt = now;
  return true;
}

// Whether the candidate may be drained under the scope (a backend lane).
bool queuedRunCandidateMatchesScope(const orm::Session& tx, const Context& ctx,
                                    const AgentPlatformQueuedRunPO& candidate,
                                    std::string_view scope) {
  std::string want = qrTrim(scope);
  // A blank scope puts no limit on the lane. With a scope, a lane in the payload decides first,
  // then the lane of the thread's latest run; when neither gives a lane the candidate is accepted.
  if (want.empty()) return true;
  std::string lane = ExtractQueuedRunBackendLane(candidate.PayloadJSON.text);
  // The payload's own lane is final. With scope "a" and payload lane "b" the answer is false, even
  // if the thread's latest run was on "a".
  if (!lane.empty()) return lane == want;
  if (candidate.ThreadID.empty()) return true;
  // The lane of the thread's latest run. The read runs in a savepoint so that its failure (no
  // runs table, say) leaves the claim's transaction usable; a failure counts as no lane.
  Result<orm::Json> context =
      tx.Transaction<orm::Json>(ctx, [&](orm::Session& s) -> Result<orm::Json> {
        orm::Json found_context;
        Result<bool> found =
            s.ScanRow(ctx, &found_context,
                      "SELECT continuation_context_json FROM agent_platform_runs "
                      "WHERE thread_id = ? ORDER BY created_at DESC, run_id ASC LIMIT 1",
                      candidate.ThreadID);
        if (!found) return Fail(found.error());
        return found_context;
      });
  // From here on, whatever keeps the lane from being determined (failed read, no context, no
  // envelope, unparsable contract, blank lane) counts as a match. Only a known lane that differs
  // holds the row back, so a row without lane data cannot get stuck in the queue.
  if (!context || context->empty()) return true;
  Result<std::optional<std::string>> envelope =
      nativeprotocol::NativeProtocolStartEnvelope(context->text);
  if (!envelope || !*envelope) return true;
  nativeprotocol::NativeProtocolStartContract contract;
  if (Status st = json::Unmarshal(**envelope, &contract); !st) return true;
  std::string runLane = qrTrim(contract.BackendLane);
  if (runLane.empty()) return true;
  return runLane == want;
}

}  // namespace

// Decides by the lowercased error text, since each database words it differently: SQLite reports
// "no such table", PostgreSQL says that a relation "does not exist". An empty error gives false.
bool IsMissingQueuedRunsTableError(const Error& err) {
  if (!err) return false;
  std::string text = ToLower(err.Text());
  return text.find("no such table") != std::string::npos ||
         text.find("does not exist") != std::string::npos;
}

// Any payload of another shape yields an empty string instead of an error: blank text, invalid
// JSON, a top level that is not an object, or a lane that is not a string. For example
// {"metadata":{"queue_backend_lane":" a "}} gives "a".
std::string ExtractQueuedRunBackendLane(std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty()) return "";
  Result<json::Value> v = json::Parse(trimmed, qrPayloadReadOptions());
  if (!v || !v->IsObject()) return "";
  const json::Value* metadata = v->Find("metadata");
  if (metadata == nullptr || !metadata->IsObject()) return "";
  const json::Value* lane = metadata->Find("queue_backend_lane");
  if (lane == nullptr || !lane->IsString()) return "";
  return qrTrim(lane->AsString());
}

// Returns the input byte for byte unless the lane key is present; only then is the JSON rewritten,
// with sorted keys. For example {"b":1,"metadata":{"queue_backend_lane":"x"}} becomes {"b":1}.
// Callers must not expect normalised text when there was no lane to remove.
std::string StripQueuedRunBackendLane(std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty()) return std::string(raw);
  Result<json::Value> v = json::Parse(trimmed, qrPayloadReadOptions());
  if (!v || !v->IsObject()) return std::string(raw);
  json::Value* metadata = v->Find("metadata");
  if (metadata == nullptr || !metadata->IsObject() ||
      metadata->Find("queue_backend_lane") == nullptr) {
    return std::string(raw);
  }
  // Erases every member with the key, not just the first, so no duplicate is left behind.
  auto drop = [](std::vector<json::Member>& members, std::string_view key) {
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](const json::Member& m) { return m.key == key; }),
                  members.end());
  };
  drop(metadata->MutableMembers(), "queue_backend_lane");
  // A metadata object that held nothing but the lane goes too, so that the result equals a payload
  // sent without metadata. The metadata pointer must not be used after this line, since its member
  // may have been erased.
  if (metadata->size() == 0) drop(v->MutableMembers(), "metadata");
  json::WriteOptions options;
  options.sort_keys = true;
  return json::Write(*v, options);
}

// Decides whether a repeated enqueue carries the same request, leaving the backend lane out of the
// comparison. Identical text is accepted before any parsing, so two equal payloads match even if
// they are not valid JSON. Texts that differ must both parse and then compare equal as JSON
// values, which covers a stored payload that the database has reformatted.
bool queuedRunPayloadJSONEqual(std::string_view a, std::string_view b) {
  std::string left = qrTrim(StripQueuedRunBackendLane(a));
  std::string right = qrTrim(StripQueuedRunBackendLane(b));
  if (left == right) return true;
  Result<json::Value> l = json::Parse(left, qrPayloadReadOptions());
  if (!l) return false;
  Result<json::Value> r = json::Parse(right, qrPayloadReadOptions());
  if (!r) return false;
  return json::JsonEqual(*l, *r);
}

// PostgreSQL gets the SQL script, other dialects get a table derived from the row type. The two
// definitions have to be kept in step: a column added to only one of them exists on only some
// databases.
Status EnsureAgentPlatformQueuedRunsTable(const Database& db) {
  if (!db.DB.IsOpen()) return Error::New("agent platform queued runs database is nil");
  Context ctx = Context::Background();
  if (db.DB.Dialect() == orm::kPostgres) {
    return db.DB.ExecScript(ctx, agentPlatformQueuedRunsSchemaSQL);
  }
  return db.DB.AutoMigrate<AgentPlatformQueuedRunPO>(ctx);
}

// The client queue id is the idempotency key within a thread. The first call inserts a row at the
// end of the queue; a repeat with the same project, user and payload returns the stored row with
// Replayed set, and a repeat that differs is a conflict. The lookup, the limit check and the
// insert share one transaction under the queue lock, so two concurrent calls on PostgreSQL cannot
// both find the id free or both take the last place.
Result<EnqueueAgentPlatformRunResult> EnqueueAgentPlatformRun(
    const Database& db, const Context& ctx, const EnqueueAgentPlatformRunInput& input) {
  std::string projectID = qrTrim(input.ProjectID);
  std::string threadID = qrTrim(input.ThreadID);
  std::string canvasID = qrTrim(input.CanvasID);
  std::string clientQueueID = qrTrim(input.ClientQueueID);
  std::string backendID = qrTrim(input.RoutingBackendID);
  std::string swimLane = qrTrim(input.RoutingSwimLane);
  std::string payload = qrTrim(input.PayloadJSON);
  if (Status text =
          qrStorable({projectID, threadID, canvasID, clientQueueID, backendID, swimLane, payload});
      !text) {
    return Fail(text.error());
  }
  // Canvas id, backend id and swim lane are not in this check and may be blank; they are then
  // stored as empty strings.
  if (projectID.empty() || threadID.empty() || clientQueueID.empty() || payload.empty() ||
      input.UserID <= 0) {
    return Fail(Error::New("enqueue agent platform run: required fields are missing"));
  }
  // One timestamp serves the new row and the rows whose pause is lifted below. A zero OccurredAt
  // falls back to the database session's clock.
  Time now = input.OccurredAt.IsZero() ? db.DB.Now().UTC() : input.OccurredAt.UTC();

  return db.DB.Transaction<EnqueueAgentPlatformRunResult>(
      ctx, [&](orm::Session& tx) -> Result<EnqueueAgentPlatformRunResult> {
        EnqueueAgentPlatformRunResult out;
        // Queue lock first (see qrLockThread), then the replay row and the active rows in queue
        // order.
        if (Status lock = qrLockThread(tx, ctx, threadID); !lock) return Fail(lock.error());
        Result<std::optional<AgentPlatformQueuedRunPO>> existing = qrFirst(
            ctx, tx.Model<AgentPlatformQueuedRunPO>()
                     .Where("thread_id = ? AND client_queue_id = ?", threadID, clientQueueID)
                     .ForUpdate());
        if (!existing) return Fail(existing.error());
        // Replay is settled before the limit check, so a client that retries an accepted request
        // gets its row back even when the queue is full. The lookup has no status filter: a row
        // that has since been canceled or started is replayed as it stands, not queued again.
        if (*existing) {
          const AgentPlatformQueuedRunPO& row = **existing;
          // Canvas and routing values are not compared. When they differ in a retry, the stored
          // ones stay and are what the caller gets back.
          if (row.ProjectID != projectID || row.UserID != input.UserID ||
              !queuedRunPayloadJSONEqual(row.PayloadJSON.text, payload)) {
            return Fail(ErrAgentPlatformQueuedRunConflict);
          }
          out.Row = row;
          out.Replayed = true;
          return out;
        }
        ZELNOR_ASSIGN_OR_RETURN(
            std::vector<AgentPlatformQueuedRunPO> active,
            tx.Model<AgentPlatformQueuedRunPO>()
                .Where("thread_id = ? AND ?", threadID, IDIn(tx, "status", qrActiveStatuses()))
                .Order(std::string(kQueueOrder))
                .ForUpdate()
                .All(ctx));
        // A limit of zero or less means no limit. Starting rows count as well: with a limit of 3,
        // two pending rows and one starting row are enough to refuse the next.
        if (input.MaxPerThread > 0 && std::ssize(active) >= input.MaxPerThread) {
          return Fail(ErrAgentPlatformQueuedRunLimitExceeded);
        }
        // The new position follows the highest active one. An empty queue gives 0 + 1000 = 1000,
        // and rows at 1000 and 3000 give 4000. Finished rows are not considered, so numbering
        // starts again at 1000 once the queue has emptied.
        int64_t maxSort = 0;
        bool paused = false;
        for (const AgentPlatformQueuedRunPO& row : active) {
          maxSort = std::max(maxSort, row.SortOrder);
          paused = paused || row.AutoDrainPaused;
        }
        // A new request resumes a paused thread: the flag comes off the older pending rows, so
        // they drain ahead of the new one instead of being passed by it.
        if (paused) {
          Result<int64_t> n = tx.Model<AgentPlatformQueuedRunPO>()
                                  .Where("thread_id = ? AND status = ? AND auto_drain_paused = ?",
                                         threadID, kQueuedRunPending, true)
                                  .UpdateColumns(ctx, orm::ColumnMap{{"auto_drain_paused", false},
                                                                     {"updated_at", now}});
          if (!n) return Fail(n.error());
        }
        AgentPlatformQueuedRunPO row;
        row.QueueID = "qrun_" + NewUUIDv4();
        row.ProjectID = projectID;
        row.ThreadID = threadID;
        row.CanvasID = canvasID;
        row.UserID = input.UserID;
        row.ClientQueueID = clientQueueID;
        row.SortOrder = maxSort + kQueueSortStep;
        row.Status = std::string(kQueuedRunPending);
        row.RoutingBackendID = backendID;
        row.RoutingSwimLane = swimLane;
        // The payload is stored with its backend lane still inside, because
        // queuedRunCandidateMatchesScope reads the lane from there when the row is drained.
        row.PayloadJSON = orm::Json(payload);
        row.CreatedAt = now;
        row.UpdatedAt = now;
        Result<int64_t> inserted = tx.Model<AgentPlatformQueuedRunPO>().Create(ctx, &row);
        if (!inserted) return Fail(inserted.error());
        out.Row = std::move(row);
        out.Replayed = false;
        return out;
      });
}

// Despite the name, starting rows are listed along with pending ones. A blank project or thread
// yields an empty list, not an error. No locks are taken, so a listed row may already have changed
// state when the caller acts on it.
Result<std::vector<AgentPlatformQueuedRunPO>> ListPendingAgentPlatformQueuedRuns(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID) {
  std::string project = qrTrim(projectID);
  std::string thread = qrTrim(threadID);
  if (project.empty() || thread.empty()) return std::vector<AgentPlatformQueuedRunPO>();
  return db.DB.Model<AgentPlatformQueuedRunPO>()
      .Where("project_id = ? AND thread_id = ? AND ?", project, thread,
             IDIn(db.DB, "status", qrActiveStatuses()))
      .Order(std::string(kQueueOrder))
      .All(ctx);
}

// Looks up by queue id alone, in any status, with no filter on project, thread or user. A blank id
// gives the same not-found error as an unknown one.
Result<AgentPlatformQueuedRunPO> GetAgentPlatformQueuedRunByID(const Database& db,
                                                               const Context& ctx,
                                                               std::string_view queueID) {
  std::string id = qrTrim(queueID);
  if (id.empty()) return Fail(ErrAgentPlatformQueuedRunNotFound);
  Result<std::optional<AgentPlatformQueuedRunPO>> row =
      qrFirst(ctx, db.DB.Model<AgentPlatformQueuedRunPO>().Where("queue_id = ?", id));
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrAgentPlatformQueuedRunNotFound);
  return std::move(**row);
}

// Only a pending row can be canceled. The row is read with a lock, checked and saved in one
// transaction, so on PostgreSQL a claim cannot slip in between the status check and the save. A
// row of another user gives the same error as a row that does not exist.
Result<CancelAgentPlatformQueuedRunResult> CancelAgentPlatformQueuedRun(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    std::string_view queueID, int64_t userID) {
  std::string project = qrTrim(projectID);
  std::string thread = qrTrim(threadID);
  std::string id = qrTrim(queueID);
  // An id no row can hold names no row.
  if (project.empty() || thread.empty() || id.empty() || userID <= 0 ||
      !qrStorable({project, thread, id})) {
    return Fail(ErrAgentPlatformQueuedRunNotFound);
  }
  Time now = db.DB.Now().UTC();
  return db.DB.Transaction<CancelAgentPlatformQueuedRunResult>(
      ctx, [&](orm::Session& tx) -> Result<CancelAgentPlatformQueuedRunResult> {
        CancelAgentPlatformQueuedRunResult out;
        Result<std::optional<AgentPlatformQueuedRunPO>> found = qrFirst(
            ctx,
            tx.Model<AgentPlatformQueuedRunPO>()
                .Where("queue_id = ? AND project_id = ? AND thread_id = ?", id, project, thread)
                .ForUpdate());
        if (!found) return Fail(found.error());
        if (!*found || (*found)->UserID != userID) return Fail(ErrAgentPlatformQueuedRunNotFound);
        AgentPlatformQueuedRunPO row = std::move(**found);
        // Canceling twice succeeds. The stored row is returned untouched, so updated_at keeps the
        // time of the first cancel.
        if (row.Status == kQueuedRunCanceled) {
          out.Row = std::move(row);
          out.AlreadyCanceled = true;
          return out;
        }
        // A starting row is refused as well, since its claimer may already be launching it.
        if (row.Status != kQueuedRunPending) return Fail(ErrAgentPlatformQueuedRunNotPending);
        row.Status = std::string(kQueuedRunCanceled);
        row.PromoteAfterCancelTaskID.clear();
        row.UpdatedAt = now;
        // The session clock is pinned to the same instant, so a timestamp taken from it during the
        // save agrees with the row handed back to the caller.
        if (Status save = tx.WithClock([now] { return now; }).Save(ctx, &row); !save) {
          return Fail(save.error());
        }
        out.Row = std::move(row);
        out.AlreadyCanceled = false;
        return out;
      });
}

// Puts the named rows first, in the given order, and lets the remaining active rows follow in
// their present order. With A, B, C queued and only C named, the result is C, A, B at 1000, 2000,
// 3000. A partial list is therefore valid, but each named id must be an active row of this project
// and thread; otherwise the whole reorder fails and nothing changes.
Result<std::vector<AgentPlatformQueuedRunPO>> ReorderAgentPlatformQueuedRuns(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    int64_t userID, const std::vector<std::string>& queueIDs) {
  std::string project = qrTrim(projectID);
  std::string thread = qrTrim(threadID);
  if (project.empty() || thread.empty() || userID <= 0 || queueIDs.empty()) {
    return Fail(Error::New("reorder agent platform queued runs: invalid arguments"));
  }
  if (Status text = qrStorable({project, thread}); !text) return Fail(text.error());
  for (const std::string& raw : queueIDs) {
    if (Status text = qrStorable({raw}); !text) return Fail(text.error());
  }
  Time now = db.DB.Now().UTC();
  return db.DB.Transaction<std::vector<AgentPlatformQueuedRunPO>>(
      ctx, [&](orm::Session& tx) -> Result<std::vector<AgentPlatformQueuedRunPO>> {
        // Queue lock first (see qrLockThread), then the active rows in queue order.
        if (Status lock = qrLockThread(tx, ctx, thread); !lock) return Fail(lock.error());
        ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformQueuedRunPO> active,
                                tx.Model<AgentPlatformQueuedRunPO>()
                                    .Where("project_id = ? AND thread_id = ? AND ?", project,
                                           thread, IDIn(tx, "status", qrActiveStatuses()))
                                    .Order(std::string(kQueueOrder))
                                    .ForUpdate()
                                    .All(ctx));
        // Rows that were not named are renumbered too, so a single active row of another user is
        // enough to refuse the request.
        for (const AgentPlatformQueuedRunPO& row : active) {
          if (row.UserID != userID) return Fail(ErrAgentPlatformQueuedRunNotFound);
        }
        // Maps each queue id to its index in active. The placed flags use the same index, so the
        // rows left over can later be appended without searching.
        std::map<std::string, size_t, std::less<>> byID;
        for (size_t i = 0; i < active.size(); ++i) byID.emplace(active[i].QueueID, i);
        std::vector<bool> placed(active.size(), false);
        std::set<std::string, std::less<>> named;
        std::vector<AgentPlatformQueuedRunPO> ordered;
        for (const std::string& raw : queueIDs) {
          std::string id = qrTrim(raw);
          if (id.empty())
            return Fail(Error::New("reorder agent platform queued runs: empty queue_id"));
          // Duplicates are detected after trimming, so "q1" and " q1 " in one request are a
          // conflict. Without this check the row would be added to the result twice.
          if (!named.insert(id).second) return Fail(ErrAgentPlatformQueuedRunConflict);
          auto it = byID.find(id);
          if (it == byID.end()) return Fail(ErrAgentPlatformQueuedRunNotFound);
          placed[it->second] = true;
          ordered.push_back(active[it->second]);
        }
        // Walking active in its original sequence is what keeps the unnamed rows in their old
        // relative order.
        for (size_t i = 0; i < active.size(); ++i) {
          if (!placed[i]) ordered.push_back(active[i]);
        }
        for (size_t p = 0; p < ordered.size(); ++p) {
          int64_t target = static_cast<int64_t>(p + 1) * kQueueSortStep;
          AgentPlatformQueuedRunPO& row = ordered[p];
          // A row already at its target keeps its updated_at and costs no statement. With A, B, C
          // at 1000, 2000, 3000 and B named, B moves to 1000 and A to 2000, while C is left alone.
          if (row.SortOrder == target) continue;
          Result<int64_t> n =
              tx.Model<AgentPlatformQueuedRunPO>()
                  .Where("queue_id = ?", row.QueueID)
                  .UpdateColumns(ctx, orm::ColumnMap{{"sort_order", target}, {"updated_at", now}});
          if (!n) return Fail(n.error());
          row.SortOrder = target;
          row.UpdatedAt = now;
        }
        return ordered;
      });
}

// Claims one chosen row whatever its place in the queue, its pause flag or its lane; it only has
// to be pending and belong to the user. On success the row is starting, and the caller owes it a
// MarkAgentPlatformQueuedRunStarted or a RevertAgentPlatformQueuedRunOnPreflightError.
Result<AgentPlatformQueuedRunPO> ClaimAgentPlatformQueuedRunByID(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    std::string_view queueID, int64_t userID) {
  std::string project = qrTrim(projectID);
  std::string thread = qrTrim(threadID);
  std::string id = qrTrim(queueID);
  // An id no row can hold names no row.
  if (project.empty() || thread.empty() || id.empty() || userID <= 0 ||
      !qrStorable({project, thread, id})) {
    return Fail(ErrAgentPlatformQueuedRunNotFound);
  }
  Time now = db.DB.Now().UTC();
  return db.DB.Transaction<AgentPlatformQueuedRunPO>(
      ctx, [&](orm::Session& tx) -> Result<AgentPlatformQueuedRunPO> {
        // Queue lock first: the claim locks its row, then lifts the pause of the thread's other
        // rows.
        if (Status lock = qrLockThread(tx, ctx, thread); !lock) return Fail(lock.error());
        Result<std::optional<AgentPlatformQueuedRunPO>> found = qrFirst(
            ctx,
            tx.Model<AgentPlatformQueuedRunPO>()
                .Where("queue_id = ? AND project_id = ? AND thread_id = ?", id, project, thread)
                .ForUpdate());
        if (!found) return Fail(found.error());
        if (!*found || (*found)->UserID != userID) return Fail(ErrAgentPlatformQueuedRunNotFound);
        AgentPlatformQueuedRunPO claimed = std::move(**found);
        if (claimed.Status != kQueuedRunPending) return Fail(ErrAgentPlatformQueuedRunNotPending);
        Result<bool> won = qrClaimCompareAndSet(tx, ctx, &claimed, now);
        if (!won) return Fail(won.error());
        if (!*won) return Fail(ErrAgentPlatformQueuedRunNotPending);
        // Starting a row by hand also resumes the rest of the thread. The claimed row is no longer
        // pending, so this update does not touch it; its own flag was cleared by the claim.
        Result<int64_t> n = tx.Model<AgentPlatformQueuedRunPO>()
                                .Where("thread_id = ? AND status = ? AND auto_drain_paused = ?",
                                       thread, kQueuedRunPending, true)
                                .UpdateColumns(ctx, orm::ColumnMap{{"auto_drain_paused", false},
                                                                   {"updated_at", now}});
        if (!n) return Fail(n.error());
        return claimed;
      });
}

// Picks the row to start without a user naming it: the one bound to promotedTaskID if that is
// given, otherwise the first pending row that is not paused. An empty optional covers every case
// of nothing to start, including blank or unstorable arguments, so only real query failures come
// back as errors.
Result<std::optional<AgentPlatformQueuedRunPO>> ClaimNextDrainableAgentPlatformQueuedRun(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    std::string_view promotedTaskID, const std::vector<std::string>& allowedScopes) {
  std::string project = qrTrim(projectID);
  std::string thread = qrTrim(threadID);
  std::optional<AgentPlatformQueuedRunPO> none;
  if (project.empty() || thread.empty()) return none;
  // The first entry of the list is the scope; an empty list leaves the lane unrestricted.
  std::string scope = allowedScopes.empty() ? std::string() : qrTrim(allowedScopes.front());
  std::string promoted = qrTrim(promotedTaskID);
  if (!qrStorable({project, thread, scope, promoted})) return none;
  Time now = db.DB.Now().UTC();
  return db.DB.Transaction<std::optional<AgentPlatformQueuedRunPO>>(
      ctx, [&](orm::Session& tx) -> Result<std::optional<AgentPlatformQueuedRunPO>> {
        // Queue lock first: the read locks rows in queue order and may keep the lock of a row it
        // passes over, while the pause and the reorder lock the thread's rows in their scan order.
        if (Status lock = qrLockThread(tx, ctx, thread); !lock) return Fail(lock.error());
        QueuedRunQuery q = tx.Model<AgentPlatformQueuedRunPO>();
        // The bound lookup does not test the pause flag. A row tied to the canceled task can thus
        // be claimed even after a failed preflight of another row has paused the thread.
        if (!promoted.empty()) {
          q.Where(
              "project_id = ? AND thread_id = ? AND status = ? AND promote_after_cancel_task_id = "
              "?",
              project, thread, kQueuedRunPending, promoted);
        } else {
          q.Where("project_id = ? AND thread_id = ? AND status = ? AND auto_drain_paused = ?",
                  project, thread, kQueuedRunPending, false);
        }
        q.Order(std::string(kQueueOrder)).ForUpdate();
        Result<std::optional<AgentPlatformQueuedRunPO>> candidate = qrFirst(ctx, q);
        if (!candidate) return Fail(candidate.error());
        if (!*candidate) return none;
        // Only the head of the queue is tried. If it belongs to another lane, the claim gives up
        // instead of looking further: with lane b at 1000 and lane a at 2000, scope a gets nothing
        // until the first row is gone. That keeps a thread's runs in order.
        if (!queuedRunCandidateMatchesScope(tx, ctx, **candidate, scope)) return none;
        AgentPlatformQueuedRunPO row = std::move(**candidate);
        Result<bool> won = qrClaimCompareAndSet(tx, ctx, &row, now);
        if (!won) return Fail(won.error());
        if (!*won) return none;
        return std::optional<AgentPlatformQueuedRunPO>(std::move(row));
      });
}

// Uses the same filter as the bound lookup in ClaimNextDrainableAgentPlatformQueuedRun, apart from
// the lane check, so true does not promise that a scoped claim will succeed. A missing table
// counts as no bound row.
Result<bool> HasPromotedAgentPlatformQueuedRun(const Database& db, const Context& ctx,
                                               std::string_view projectID,
                                               std::string_view threadID,
                                               std::string_view promotedTaskID) {
  std::string project = qrTrim(projectID);
  std::string thread = qrTrim(threadID);
  std::string task = qrTrim(promotedTaskID);
  if (project.empty() || thread.empty() || task.empty()) return false;
  int64_t count = 0;
  Result<bool> missing =
      runqueue_internal::runTolerantQueueRead(db.DB, ctx, [&](orm::Session& s) -> Status {
        Result<int64_t> n = s.Model<AgentPlatformQueuedRunPO>()
                                .Where(
                                    "project_id = ? AND thread_id = ? AND status = ? AND "
                                    "promote_after_cancel_task_id = ?",
                                    project, thread, kQueuedRunPending, task)
                                .Count(ctx);
        if (!n) return Fail(n.error());
        count = *n;
        return {};
      });
  if (!missing) return Fail(missing.error());
  if (*missing) return false;
  return count > 0;
}

// Returns the bound row without claiming or locking it, so it may be claimed or canceled before
// the caller uses it. If several rows carry the task id, the first in queue order is returned.
Result<std::optional<AgentPlatformQueuedRunPO>> GetPromotedAgentPlatformQueuedRun(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    std::string_view promotedTaskID) {
  std::string project = qrTrim(projectID);
  std::string thread = qrTrim(threadID);
  std::string task = qrTrim(promotedTaskID);
  std::optional<AgentPlatformQueuedRunPO> out;
  if (project.empty() || thread.empty() || task.empty()) return out;
  Result<bool> missing =
      runqueue_internal::runTolerantQueueRead(db.DB, ctx, [&](orm::Session& s) -> Status {
        Result<std::optional<AgentPlatformQueuedRunPO>> row =
            qrFirst(ctx, s.Model<AgentPlatformQueuedRunPO>()
                             .Where("project_id = ? AND thread_id = ? AND status = ? AND "
                                    "promote_after_cancel_task_id = ?",
                                    project, thread, kQueuedRunPending, task)
                             .Order(std::string(kQueueOrder)));
        if (!row) return Fail(row.error());
        out = std::move(*row);
        return {};
      });
  if (!missing) return Fail(missing.error());
  if (*missing) return std::optional<AgentPlatformQueuedRunPO>();
  return out;
}

// Binds without touching the stored routing or payload: nullopt and the empty payload mean "leave
// as is" in the function below.
Status BindAgentPlatformQueuedRunPromoteAfterCancel(const Database& db, const Context& ctx,
                                                    std::string_view threadID,
                                                    std::string_view queueID,
                                                    std::string_view taskID) {
  return BindAgentPlatformQueuedRunPromoteAfterCancelWithRouting(db, ctx, threadID, queueID, taskID,
                                                                 std::nullopt, std::nullopt, "");
}

// Ties a row to a task so that the row is the one claimed when that task id is passed to the
// drain. For the two routing arguments nullopt keeps the stored value, while an empty string
// overwrites it with blank. A blank payload keeps the stored one, since a payload can never be
// empty.
Status BindAgentPlatformQueuedRunPromoteAfterCancelWithRouting(
    const Database& db, const Context& ctx, std::string_view threadID, std::string_view queueID,
    std::string_view taskID, std::optional<std::string_view> routingBackendID,
    std::optional<std::string_view> routingSwimLane, std::string_view payloadJSON) {
  std::string thread = qrTrim(threadID);
  std::string id = qrTrim(queueID);
  std::string task = qrTrim(taskID);
  if (thread.empty() || id.empty() || task.empty()) {
    return Error::New("bind promote after cancel: missing identity");
  }
  std::string payload = qrTrim(payloadJSON);
  if (Status text = qrStorable(
          {thread, id, task, payload, routingBackendID.value_or(""), routingSwimLane.value_or("")});
      !text) {
    return text;
  }
  Time now = db.DB.Now().UTC();
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Queue lock first: the binding unbinds other rows of the thread, then binds its own.
    if (Status lock = qrLockThread(tx, ctx, thread); !lock) return Fail(lock.error());
    // Takes the task id away from the thread's other rows first, so that after a successful bind
    // at most one row of the thread carries it.
    Result<int64_t> unbound =
        tx.Model<AgentPlatformQueuedRunPO>()
            .Where("thread_id = ? AND queue_id <> ? AND promote_after_cancel_task_id = ?", thread,
                   id, task)
            .UpdateColumns(
                ctx, orm::ColumnMap{{"promote_after_cancel_task_id", ""}, {"updated_at", now}});
    if (!unbound) return Fail(unbound.error());
    // A starting row is accepted too and goes back to pending. A later
    // MarkAgentPlatformQueuedRunStarted for the earlier claim then finds no starting row and is
    // refused. The row's own pause is lifted here; the other rows keep theirs.
    orm::ColumnMap set{{"status", kQueuedRunPending},
                       {"auto_drain_paused", false},
                       {"promote_after_cancel_task_id", task},
                       {"updated_at", now}};
    if (routingBackendID) set.Set("routing_backend_id", qrTrim(*routingBackendID));
    if (routingSwimLane) set.Set("routing_swim_lane", qrTrim(*routingSwimLane));
    if (!payload.empty()) set.Set("payload_json", orm::Json(payload));
    Result<int64_t> bound = tx.Model<AgentPlatformQueuedRunPO>()
                                .Where("queue_id = ? AND thread_id = ? AND ?", id, thread,
                                       IDIn(tx, "status", qrActiveStatuses()))
                                .UpdateColumns(ctx, set);
    if (!bound) return Fail(bound.error());
    if (*bound == 1) return {};
    // Nothing bound: a row of the thread in another state is refused (its earlier changes roll
    // back); an id the thread does not have changes nothing.
    Result<bool> exists = tx.Model<AgentPlatformQueuedRunPO>()
                              .Where("queue_id = ? AND thread_id = ?", id, thread)
                              .Exists(ctx);
    if (!exists) return Fail(exists.error());
    if (*exists) return ErrAgentPlatformQueuedRunNotPending;
    return {};
  });
}

// Finishes a claim by recording which run and task the row became. The update applies only to a
// starting row; when it matches nothing, the row is read again to tell a harmless repeat from a
// real conflict.
Status MarkAgentPlatformQueuedRunStarted(const Database& db, const Context& ctx,
                                         std::string_view queueID, std::string_view runID,
                                         std::string_view taskID) {
  std::string id = qrTrim(queueID);
  std::string run = qrTrim(runID);
  std::string task = qrTrim(taskID);
  if (Status text = qrStorable({id, run, task}); !text) return text;
  Result<int64_t> n = db.DB.Model<AgentPlatformQueuedRunPO>()
                          .Where("queue_id = ? AND status = ?", id, kQueuedRunStarting)
                          .UpdateColumns(ctx, orm::ColumnMap{{"status", kQueuedRunStarted},
                                                             {"started_run_id", run},
                                                             {"started_task_id", task},
                                                             {"promote_after_cancel_task_id", ""},
                                                             {"error_code", ""},
                                                             {"error_message", ""},
                                                             {"updated_at", db.DB.Now().UTC()}});
  if (!n) return Fail(n.error());
  if (*n == 1) return {};
  Result<std::optional<AgentPlatformQueuedRunPO>> row =
      qrFirst(ctx, db.DB.Model<AgentPlatformQueuedRunPO>().Where("queue_id = ?", id));
  if (!row) return Fail(row.error());
  // A row that no longer exists is reported as success.
  if (!*row) return {};
  const AgentPlatformQueuedRunPO& r = **row;
  // Makes the call repeatable: marking with run r1 and task t1 twice succeeds, while a second call
  // with run r2 gets the not-pending error.
  if (r.Status == kQueuedRunStarted && r.StartedRunID == run && r.StartedTaskID == task) return {};
  return ErrAgentPlatformQueuedRunNotPending;
}

// Undoes a claim whose run could not be launched: the row returns to pending with the error
// recorded, and the whole thread is paused so that later rows do not overtake it. threadID must be
// the row's own thread, because the row is found by queue id alone while the lock and the pause go
// by threadID.
Status RevertAgentPlatformQueuedRunOnPreflightError(const Database& db, const Context& ctx,
                                                    std::string_view threadID,
                                                    std::string_view queueID,
                                                    std::string_view errorCode,
                                                    std::string_view errorMessage) {
  std::string thread = qrTrim(threadID);
  std::string id = qrTrim(queueID);
  std::string code = qrTrim(errorCode);
  std::string message = qrTrim(errorMessage);
  if (Status text = qrStorable({thread, id, code, message}); !text) return text;
  Time now = db.DB.Now().UTC();
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Queue lock first: the revert updates its row, then pauses the thread's pending rows.
    if (Status lock = qrLockThread(tx, ctx, thread); !lock) return Fail(lock.error());
    Result<int64_t> n = tx.Model<AgentPlatformQueuedRunPO>()
                            .Where("queue_id = ? AND status = ?", id, kQueuedRunStarting)
                            .UpdateColumns(ctx, orm::ColumnMap{{"status", kQueuedRunPending},
                                                               {"auto_drain_paused", true},
                                                               {"promote_after_cancel_task_id", ""},
                                                               {"error_code", code},
                                                               {"error_message", message},
                                                               {"updated_at", now}});
    if (!n) return Fail(n.error());
    // The row was not starting. A missing row is accepted, and so is one that already shows the
    // outcome of this same revert, which makes a retry succeed; any other state is refused.
    if (*n != 1) {
      Result<std::optional<AgentPlatformQueuedRunPO>> row =
          qrFirst(ctx, tx.Model<AgentPlatformQueuedRunPO>().Where("queue_id = ?", id));
      if (!row) return Fail(row.error());
      if (!*row) return {};
      const AgentPlatformQueuedRunPO& r = **row;
      // The stored code and message were trimmed when written, so they are compared with the
      // trimmed arguments.
      if (r.Status == kQueuedRunPending && r.AutoDrainPaused && r.ErrorCode == code &&
          r.ErrorMessage == message) {
        return {};
      }
      return ErrAgentPlatformQueuedRunNotPending;
    }
    // The reverted row is pending again and matches here as well, but only the flag and the time
    // are written, so its error stays. Promote bindings of the other rows are kept too, unlike in
    // PauseAgentPlatformQueuedRunsForThread.
    Result<int64_t> paused =
        tx.Model<AgentPlatformQueuedRunPO>()
            .Where("thread_id = ? AND status = ?", thread, kQueuedRunPending)
            .UpdateColumns(ctx, orm::ColumnMap{{"auto_drain_paused", true}, {"updated_at", now}});
    if (!paused) return Fail(paused.error());
    return {};
  });
}

// Stops automatic draining of the thread until an enqueue or a claim by id lifts the pause, or a
// promote binding lifts it for its own row. Rows already starting are not affected. Blank or
// unstorable ids return false without opening a transaction.
Result<bool> PauseAgentPlatformQueuedRunsForThread(const Database& db, const Context& ctx,
                                                   std::string_view projectID,
                                                   std::string_view threadID) {
  std::string project = qrTrim(projectID);
  std::string thread = qrTrim(threadID);
  if (project.empty() || thread.empty() || !qrStorable({project, thread})) return false;
  Time now = db.DB.Now().UTC();
  return db.DB.Transaction<bool>(ctx, [&](orm::Session& tx) -> Result<bool> {
    // Queue lock first: one statement locks the thread's pending rows in the order it scans them,
    // which is not queue order once the queue has been reordered.
    if (Status lock = qrLockThread(tx, ctx, thread); !lock) return Fail(lock.error());
    // Dropping the bindings along with setting the flag is needed for a full stop, since a claim
    // by promoted task id ignores the pause flag.
    Result<int64_t> n = tx.Model<AgentPlatformQueuedRunPO>()
                            .Where("project_id = ? AND thread_id = ? AND status = ?", project,
                                   thread, kQueuedRunPending)
                            .UpdateColumns(ctx, orm::ColumnMap{{"auto_drain_paused", true},
                                                               {"promote_after_cancel_task_id", ""},
                                                               {"updated_at", now}});
    if (!n) return Fail(n.error());
    // True when the thread had at least one pending row, even if those rows were paused before.
    return *n > 0;
  });
}

}  // namespace zelnor::database
