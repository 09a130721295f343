/*
 * Stores, lists and deletes chat threads, and keeps the two turn counters that tell whether a
 * thread is running: it is while the current turn lies above the completed one. With the account
 * deletion guards on, writes that create a thread or move its current turn run inside a
 * deletion-scope write and take the thread's own key before storing. Completions, activity times
 * and deletions take no guard; a completion relies on the conditions of its single UPDATE instead.
 * Titles and work dirs are checked before any statement goes out. Many calls detach from the
 * caller's cancellation, so a request that ends early does not stop them.
 */
#include "zelnor/database/conversations/threads/threads.h"

#include <chrono>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/strconv.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/threads/threads_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kThreadTypeNormal = "normal";
constexpr std::string_view kThreadTypeLab = "lab";
constexpr std::string_view kThreadTypeWorkflowAgentNode = "workflow_agent_node";
// How recent updated_at must be for an unfinished turn to count as running. Without such a limit,
// a thread whose completion never arrived would mark its project as running for good.
constexpr Duration kRunningProjectWindow = std::chrono::hours(2);

// The owner and project of a thread, read plainly or under its row lock; none when it is missing.
Result<std::optional<ThreadPO>> readThreadScope(const orm::Session& s, const Context& ctx,
                                                std::string_view threadID, bool forUpdate) {
  // Only these three columns are loaded, so the record serves for comparing scopes and must not be
  // stored back.
  auto q =
      s.Model<ThreadPO>().Select("thread_id, user_id, project_id").Where("thread_id = ?", threadID);
  if (forUpdate) q.ForUpdate();
  return q.FirstOrNone(ctx);
}

// The thread guard; incoming, when given, is the record a write is about to store, so a thread that
// does not exist yet is guarded by its new owner and project.
Status withThreadGuard(const Database& db, const Context& ctx, std::string_view threadID,
                       const ThreadPO* incoming, const AccountDeletionWriteFunc& write) {
  // With guards off the write runs on the caller's handle: no transaction is opened here, and a
  // missing thread is not refused.
  if (!db.AccountDeletionGuardsEnabled()) return write(db);
  Result<std::optional<ThreadPO>> before = readThreadScope(db.DB, ctx, threadID, false);
  if (!before) return Fail(before.error());
  // Without an incoming record there is no owner or project to fence, so the write never runs for
  // a missing thread.
  if (!before->has_value() && incoming == nullptr) return Fail(orm::ErrRecordNotFound);
  std::vector<AccountDeletionWriteScope> scopes;
  // Both the stored and the incoming scope are fenced. An upsert that moves a thread from project
  // p1 to p2 therefore holds off a deletion of either one.
  if (before->has_value()) scopes.push_back({(*before)->UserID, (*before)->ProjectID, ""});
  if (incoming != nullptr) scopes.push_back({incoming->UserID, incoming->ProjectID, ""});
  return WithAccountDeletionScopesWrite(db, ctx, scopes, [&](const Database& tx) -> Status {
    // The thread's key comes before its row lock. Guarded writers must keep this order, or two of
    // them could each hold what the other waits for.
    if (Status st = LockThreadDeletionWrite(tx, ctx, threadID); !st) return Fail(st.error());
    Result<std::optional<ThreadPO>> now = readThreadScope(tx.DB, ctx, threadID, true);
    if (!now) return Fail(now.error());
    // The scopes were chosen from a read made before any lock, so they are checked again now that
    // the row is locked. If the thread was in p1 then and is in p2 now, or has appeared or
    // vanished, the fences held are for the wrong scope and the write is refused.
    if (now->has_value() != before->has_value()) return ErrAccountDeletionScopeChanged;
    if (now->has_value() &&
        ((*now)->UserID != (*before)->UserID || (*now)->ProjectID != (*before)->ProjectID)) {
      return ErrAccountDeletionScopeChanged;
    }
    // The write must use tx, not db: only statements on tx share the transaction that holds the
    // locks.
    return write(tx);
  });
}

// The kind filter of the listings by user and by project.
void filterThreadTypes(const orm::Session& s, orm::Query<ThreadPO>& q,
                       const std::vector<std::string>& types) {
  // An empty list means no filter, not an empty result.
  if (types.empty()) return;
  for (const std::string& t : types) {
    if (t == kThreadTypeNormal) {
      // Rows with a NULL or empty type count as normal. Asking for normal and lab gives "type in
      // (normal, lab), or NULL, or empty"; the whole list goes into one condition, so the loop
      // stops at the first match.
      q.Where("(? OR type IS NULL OR type = '')", IDIn(s, "type", types));
      return;
    }
  }
  q.Where("?", IDIn(s, "type", types));
}

Result<std::vector<ThreadPO>> findThreads(const orm::Query<ThreadPO>& q, const Context& ctx) {
  return q.All(ctx);
}

// completed_chat_turn = turn (and extra_info from a non-empty map) where the thread's completed
// turn lies below turn and every extra condition holds.
Status completeThreadTurn(const Database& db, const Context& ctx, std::string_view threadID,
                          int32_t turn, const std::map<std::string, json::Value>& extraInfo,
                          const std::optional<orm::Expr>& extraCondition) {
  // The completed turn only moves up here. With 3 stored, turn 4 is written, while turn 3 or 2
  // matches no row; that leaves extra_info alone too and still returns Ok, so a repeated or late
  // completion does no harm. An empty map keeps the stored extra_info.
  orm::ColumnMap changes;
  changes.Set("completed_chat_turn", turn);
  if (!extraInfo.empty()) {
    Result<std::string> text = json::Marshal(extraInfo);
    if (!text) return Fail(Errorf("failed to marshal extra_info: %w", text.error()));
    changes.Set("extra_info", orm::Value::Json(*text));
  }
  auto q =
      db.DB.Model<ThreadPO>().Where("thread_id = ? AND completed_chat_turn < ?", threadID, turn);
  if (extraCondition) q.Where("?", *extraCondition);
  Result<int64_t> n = q.Updates(ctx, changes);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::optional<ThreadPO>> findLabThread(const Database& db, const Context& ctx,
                                              int64_t userID) {
  return db.DB.Model<ThreadPO>()
      .Where("user_id = ? AND type = ?", userID, kThreadTypeLab)
      .FirstOrNone(ctx);
}

// The caller's text of a thread record.
Status checkThreadText(const ThreadPO& thread) {
  ZELNOR_RETURN_IF_ERROR(checkChatText("thread title", thread.Title));
  return checkChatText("thread work dir", thread.WorkDir);
}

}  // namespace

const Error ErrChatTextInvalid = Error::New("chat text is not valid UTF-8 text");

// The error names the field but wraps ErrChatTextInvalid, so callers can test for it with Is
// whatever the field.
Status checkChatText(std::string_view what, std::string_view text) {
  if (StorableText(text)) return Ok();
  return Errorf("%s: %w", what, ErrChatTextInvalid);
}

// Must be called on a transaction's handle: the key is a transaction-level advisory lock, held
// until that transaction ends. Two guarded writers of one thread thus take turns, while writers of
// different threads have different keys.
Status LockThreadDeletionWrite(const Database& db, const Context& ctx, std::string_view threadID) {
  if (!db.AccountDeletionGuardsEnabled()) return Ok();
  const std::string key = DeletionFenceKey("thread-write", threadID);
  return LockDeletionKeys(ctx, db.DB, std::span<const std::string>(&key, 1), false);
}

Status WithThreadAccountDeletionWrite(const Database& db, const Context& ctx,
                                      std::string_view threadID,
                                      const AccountDeletionWriteFunc& write) {
  return withThreadGuard(db, ctx, threadID, nullptr, write);
}

// Skips withThreadGuard, since a new thread has no stored scope to compare; the record's own owner
// and project are fenced. This is a plain insert, so it does not overwrite an existing thread.
Status CreateThread(const Database& db, const Context& ctx, ThreadPO& thread) {
  ZELNOR_RETURN_IF_ERROR(checkThreadText(thread));
  return WithProjectAccountDeletionWrite(
      db, ctx, thread.UserID, thread.ProjectID, [&](const Database& tx) -> Status {
        if (Status st = LockThreadDeletionWrite(tx, ctx, thread.ThreadID); !st) {
          return Fail(st.error());
        }
        return tx.DB.Create(ctx, &thread);
      });
}

// A null record is a no-op that returns Ok. On conflict the listed columns are replaced, turn
// counters included, while created_at is left out and keeps its first value.
Status UpsertThread(const Database& db, const Context& ctx, const ThreadPO* thread) {
  if (thread == nullptr) return Ok();
  ZELNOR_RETURN_IF_ERROR(checkThreadText(*thread));
  return withThreadGuard(db, ctx, thread->ThreadID, thread, [&](const Database& tx) -> Status {
    // The insert takes a mutable record, so it works on a copy and the caller's stays untouched.
    ThreadPO row = *thread;
    Result<int64_t> n =
        tx.DB.Model<ThreadPO>()
            .OnConflict(orm::OnConflict::DoUpdate(
                {"thread_id"}, {"user_id", "work_dir", "product_id", "product_version",
                                "project_id", "current_chat_turn", "completed_chat_turn",
                                "updated_at", "last_activity_at", "title", "type", "extra_info"}))
            .Create(ctx, &row);
    if (!n) return Fail(n.error());
    return Ok();
  });
}

Result<ThreadPO> GetThread(const Database& db, const Context& ctx, std::string_view threadID) {
  ThreadPO thread;
  Status st =
      db.DB.Model<ThreadPO>().Where("thread_id = ?", threadID).First(WithoutCancel(ctx), &thread);
  if (!st) return Fail(st.error());
  return thread;
}

// Absent fields stay as stored, and an empty title counts as absent, so a title cannot be cleared
// here.
Status UpdateThread(const Database& db, const Context& ctx, std::string_view threadID,
                    const UpdateThreadOption& option) {
  ZELNOR_RETURN_IF_ERROR(checkChatText("thread title", option.Title));
  orm::ColumnMap changes;
  if (option.CurrentChatTurn) changes.Set("current_chat_turn", *option.CurrentChatTurn);
  if (option.CompletedChatTurn) changes.Set("completed_chat_turn", *option.CompletedChatTurn);
  if (!option.Title.empty()) changes.Set("title", option.Title);
  auto update = [&](const Database& h) -> Status {
    Result<int64_t> n =
        h.DB.Model<ThreadPO>().Where("thread_id = ?", threadID).Updates(ctx, changes);
    if (!n) return Fail(n.error());
    return Ok();
  };
  // Only a change of the current turn can set a thread running, so only that goes through the
  // guard. A new title or completed turn alone is one unguarded UPDATE.
  if (!option.CurrentChatTurn) return update(db);
  return WithThreadAccountDeletionWrite(db, ctx, threadID, update);
}

Status ThreadAddTurn(const Database& db, const Context& ctx, std::string_view threadID) {
  return WithThreadAccountDeletionWrite(db, ctx, threadID, [&](const Database& tx) -> Status {
    Result<int64_t> n =
        tx.DB.Model<ThreadPO>()
            .Where("thread_id = ?", threadID)
            .Update(ctx, "current_chat_turn", orm::Expr("current_chat_turn + ?", 1));
    if (!n) return Fail(n.error());
    return Ok();
  });
}

// With completed turn 5, turn 4 matches no row and is refused, turn 5 is accepted but leaves the
// thread idle, and turn 6 sets it running.
Status StartTurn(const Database& db, const Context& ctx, std::string_view threadID, int32_t turn) {
  return WithThreadAccountDeletionWrite(db, ctx, threadID, [&](const Database& tx) -> Status {
    // A turn below the completed one would leave the thread running for good: no completion
    // could reach it again.
    Result<int64_t> n = tx.DB.Model<ThreadPO>()
                            .Where("thread_id = ? AND completed_chat_turn <= ?", threadID, turn)
                            .Update(ctx, "current_chat_turn", turn);
    if (!n) return Fail(n.error());
    if (*n > 0) return Ok();
    // No row updated can mean a turn too low or no such thread; the count tells them apart. A
    // missing thread is Ok here, though with guards on the guard has already refused it.
    Result<int64_t> exists = tx.DB.Model<ThreadPO>().Where("thread_id = ?", threadID).Count(ctx);
    if (!exists) return Fail(exists.error());
    if (*exists > 0) return Fail(ErrThreadTurnBelowCompleted);
    return Ok();
  });
}

Status CompleteTurn(const Database& db, const Context& ctx, std::string_view threadID,
                    int32_t turn) {
  // Detached from cancellation, because a turn whose completion is dropped leaves the thread
  // looking as if it still runs.
  return completeThreadTurn(db, WithoutCancel(ctx), threadID, turn, {}, std::nullopt);
}

Status CompleteTurnWithExtraInfo(const Database& db, const Context& ctx, std::string_view threadID,
                                 int32_t turn,
                                 const std::map<std::string, json::Value>& extraInfo) {
  return completeThreadTurn(db, WithoutCancel(ctx), threadID, turn, extraInfo, std::nullopt);
}

// Completes the turn only while it is the current one and messageID is its sole user message. If
// turn 3 holds m1 alone, m1 completes it; once m2 joins the turn, nothing changes and the result
// is still Ok. The checks sit inside the UPDATE, so no separate read can go stale before the
// write. Unlike the other completions, this one can be cancelled.
Status CompleteTurnWithUserMessage(const Database& db, const Context& ctx,
                                   std::string_view threadID, int32_t turn,
                                   std::string_view messageID,
                                   const std::map<std::string, json::Value>& extraInfo) {
  // Builds a new query on each call, because Where adds to the query it is called on and the two
  // subqueries need opposite message conditions.
  auto userMessagesOfTurn = [&] {
    return db.DB.Model<MessagePO>().Select("1").Where(
        "thread_id = ? AND turn = ? AND message_type = ?", threadID, turn, kMessageTypeUser);
  };
  orm::Expr condition("current_chat_turn = ? AND EXISTS (?) AND NOT EXISTS (?)", turn,
                      userMessagesOfTurn().Where("message_id = ?", messageID).AsExpr(),
                      userMessagesOfTurn().Where("message_id <> ?", messageID).AsExpr());
  return completeThreadTurn(db, ctx, threadID, turn, extraInfo, condition);
}

Result<ThreadTurnStatus> GetTurnStatus(const Database& db, const Context& ctx,
                                       std::string_view threadID) {
  ThreadPO row;
  Status st = db.DB.Model<ThreadPO>()
                  .Select("current_chat_turn, completed_chat_turn")
                  .Where("thread_id = ?", threadID)
                  .First(WithoutCancel(ctx), &row);
  if (!st) return Fail(st.error());
  return ThreadTurnStatus{row.CurrentChatTurn, row.CompletedChatTurn};
}

Status UpdateLastActivity(const Database& db, const Context& ctx, std::string_view threadID) {
  // Takes the time from the session's clock, as the time cutoffs of the listings do.
  Result<int64_t> n = db.DB.Model<ThreadPO>()
                          .Where("thread_id = ?", threadID)
                          .Update(WithoutCancel(ctx), "last_activity_at", db.DB.Now());
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::vector<ThreadPO>> GetThreadsByUserID(const Database& db, const Context& ctx,
                                                 int64_t userID,
                                                 const std::vector<std::string>& types) {
  auto q = db.DB.Model<ThreadPO>().Where("user_id = ?", userID);
  filterThreadTypes(db.DB, q, types);
  return findThreads(q, WithoutCancel(ctx));
}

Result<std::vector<ThreadPO>> GetThreadsByProjectID(const Database& db, const Context& ctx,
                                                    std::string_view projectID,
                                                    const std::vector<std::string>& types) {
  // Threads outside a project store an empty project id, for every user.
  if (BlankID(projectID)) return std::vector<ThreadPO>();
  auto q = db.DB.Model<ThreadPO>().Where("project_id = ?", projectID);
  filterThreadTypes(db.DB, q, types);
  // The thread id breaks ties, so threads with equal activity times keep a fixed order.
  q.Order("last_activity_at DESC, thread_id DESC");
  return findThreads(q, WithoutCancel(ctx));
}

Result<std::vector<ThreadPO>> GetThreadsByIDs(const Database& db, const Context& ctx,
                                              const std::vector<std::string>& threadIDs) {
  // Repeated and blank ids are dropped first. The result follows no set order and simply lacks ids
  // that have no thread, so callers must match by ThreadID, not by position.
  const std::vector<std::string> ids = DistinctIDs(WithoutBlankIDs(threadIDs));
  if (ids.empty()) return std::vector<ThreadPO>();
  return findThreads(db.DB.Model<ThreadPO>().Where("?", IDIn(db.DB, "thread_id", ids)),
                     WithoutCancel(ctx));
}

Result<std::vector<ThreadPO>> GetIncompleteThreadsByProjectIDAndType(const Database& db,
                                                                     const Context& ctx,
                                                                     std::string_view projectID,
                                                                     std::string_view type) {
  // An empty type selects nothing here, whereas an empty list in filterThreadTypes selects
  // everything. The type must match exactly, so "normal" does not find rows with a NULL or empty
  // type.
  if (projectID.empty() || type.empty()) return std::vector<ThreadPO>();
  return findThreads(db.DB.Model<ThreadPO>().Where(
                         "project_id = ? AND current_chat_turn > completed_chat_turn AND type = ?",
                         projectID, type),
                     ctx);
}

// Only running projects appear in the map; a missing key means not running. At 12:00 the cutoff is
// 10:00, so an unfinished thread last updated at 09:59 does not count.
Result<std::map<std::string, bool>> GetRunningProjectIDs(
    const Database& db, const Context& ctx, const std::vector<std::string>& projectIDs) {
  std::map<std::string, bool> running;
  // A blank id would gather the running threads of every user outside a project.
  const std::vector<std::string> wanted = DistinctIDs(WithoutBlankIDs(projectIDs));
  if (wanted.empty()) return running;
  const Time cutoff = db.DB.Now().Add(-kRunningProjectWindow);
  Result<std::vector<std::string>> ids =
      db.DB.Model<ThreadPO>()
          .Distinct()
          .Where("?", IDIn(db.DB, "project_id", wanted))
          .Where("current_chat_turn > completed_chat_turn AND updated_at > ?", cutoff)
          .Pluck<std::string>(ctx, "project_id");
  if (!ids) return Fail(Errorf("query running project IDs: %w", ids.error()));
  for (std::string& id : *ids) running[std::move(id)] = true;
  return running;
}

// Counts threads with turns 3/3, but not 0/0, which never ran, nor 4/3, which is still running.
Result<int64_t> CountCompletedThreadsByUserID(const Database& db, const Context& ctx,
                                              int64_t userID) {
  return db.DB.Model<ThreadPO>()
      .Where("user_id = ? AND current_chat_turn = completed_chat_turn AND completed_chat_turn > 0",
             userID)
      .Where("type IS NULL OR type = '' OR type <> ?", kThreadTypeWorkflowAgentNode)
      .Count(WithoutCancel(ctx));
}

Result<std::vector<ThreadPO>> GetRecentActiveThreads(const Database& db, const Context& ctx,
                                                     Duration within) {
  return findThreads(db.DB.Model<ThreadPO>()
                         .Where("updated_at > ?", db.DB.Now().Add(-within))
                         .Order("updated_at DESC"),
                     WithoutCancel(ctx));
}

namespace {

// Deletes the threads the condition picks (over threads) with their shares, their messages and
// the messages' feedback, in one transaction.
Status deleteThreadsWithContent(const Database& db, const Context& ctx, const std::string& where,
                                const orm::Arg& value) {
  // The condition is spliced into the SQL as text, so it must be a fixed string with exactly one
  // placeholder; the caller's value goes in only as the bound argument.
  const std::string picked = "SELECT thread_id FROM threads WHERE " + where;
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The threads go last because the earlier statements find their rows through them; deleted
    // first, they would leave their shares, feedback and messages behind. The fixed order also
    // makes two deletions of one thread meet at the same locks in the same sequence.
    for (const std::string& sql :
         {"DELETE FROM shares WHERE thread_id <> '' AND thread_id IN (" + picked + ")",
          "DELETE FROM message_feedbacks WHERE thread_id IN (" + picked + ")",
          "DELETE FROM messages WHERE thread_id IN (" + picked + ")",
          "DELETE FROM threads WHERE " + where}) {
      Result<int64_t> n = tx.Exec(ctx, sql, value);
      if (!n) return Fail(n.error());
    }
    return Ok();
  });
}

}  // namespace

// Deleting a thread that does not exist is Ok, as the row counts are not looked at.
Status DeleteThread(const Database& db, const Context& ctx, std::string_view threadID) {
  return deleteThreadsWithContent(db, WithoutCancel(ctx), "thread_id = ?", std::string(threadID));
}

Status DeleteThreadsByUserID(const Database& db, const Context& ctx, int64_t userID) {
  return deleteThreadsWithContent(db, WithoutCancel(ctx), "user_id = ?", userID);
}

// An existing lab thread is returned as stored; workDir is used only when a new one is made.
Result<ThreadPO> GetOrCreateLabThread(const Database& db, const Context& ctx, int64_t userID,
                                      std::string_view workDir) {
  ZELNOR_RETURN_IF_ERROR(checkChatText("thread work dir", workDir));
  const Context detached = WithoutCancel(ctx);
  Result<std::optional<ThreadPO>> found = findLabThread(db, detached, userID);
  if (!found) return Fail(found.error());
  if (found->has_value()) return std::move(**found);
  const Time now = db.DB.Now();
  ThreadPO thread;
  thread.ThreadID = NewUUIDv4();
  thread.UserID = userID;
  thread.WorkDir = std::string(workDir);
  thread.ProductID = "lab";
  thread.ProductVersion = 1;
  thread.CreatedAt = now;
  thread.UpdatedAt = now;
  thread.LastActivityAt = now;
  thread.Title = "[Lab Workspace]";
  thread.Type = std::string(kThreadTypeLab);
  // Creation keeps the caller's cancellation, while the lookups before and after it are detached.
  Status created = CreateThread(db, ctx, thread);
  if (created) return thread;
  // A concurrent first use may have made it.
  Result<std::optional<ThreadPO>> again = findLabThread(db, detached, userID);
  // Any creation failure leads to this second lookup, and a thread found now is returned as
  // success. Otherwise the caller gets the creation error, even when the lookup itself failed,
  // since that is the first cause.
  if (again && again->has_value()) return std::move(**again);
  return Fail(created.error());
}

}  // namespace zelnor::database
