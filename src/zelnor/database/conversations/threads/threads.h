// The thread store: chat threads, their turn counters and the per-user lab thread.
//
//   Status st = CreateThread(db, ctx, thread);            // guarded by owner and project
//   Status up = StartTurn(db, ctx, "th1", 4);            // guarded by the thread's owner and project
//   Status done = CompleteTurnWithUserMessage(db, ctx, "th1", 4, "m-4", {});  // unguarded
//
// A turn N runs while current_chat_turn differs from completed_chat_turn: the user message of turn
// N is added while the thread is idle (messages.h), StartTurn(N) or ThreadAddTurn makes it running,
// the replies of turn N follow, and one of the completions with N makes it idle again. StartTurn
// refuses a turn below the completed one, which no completion could end.
//
// Guard on (Database::EnableAccountDeletionGuards), the writes that create, replace, open or move a
// turn run in one transaction that takes, in this order: the shared fence locks of the thread's
// owner and project (accountdeletion/guard.h), the exclusive per-thread lock
// (LockThreadDeletionWrite), then the thread's row lock. Completions, the activity stamp,
// title-only updates and deletions are single statements outside the guard, so running work
// finishes and a deletion proceeds while a fence stands. Guard off, every write is one plain
// statement.
//
// Reads of one row take the first match in primary-key order; database errors, the ORM's
// orm::ErrRecordNotFound included, are returned unchanged unless a text is given. GetThread,
// the listings by user, project and ids, GetTurnStatus, CountCompletedThreadsByUserID,
// GetRecentActiveThreads, the deletions, CompleteTurn, CompleteTurnWithExtraInfo,
// UpdateLastActivity and the reads of GetOrCreateLabThread run on a context that keeps ctx's values
// but is never cancelled (WithoutCancel); every other operation runs with ctx. Nothing here logs.
//
// The family also holds the messages with their feedback (messages.h) and share links (shares.h).
// The guard's re-read of the thread row refuses an owner or project that changed since the unlocked
// read (ErrAccountDeletionScopeChanged); the fence locks are those of the stored and the incoming
// owner and project. A user message runs its thread read (FOR UPDATE), the busy test, the
// latest-message read and the insert in one transaction, so concurrent user messages take distinct
// turns. WithoutCancel (base/context.h) keeps the values and is never done. Share ids are retried
// only on a unique violation (IsDuplicateKeyError, by SQLSTATE). conversation_bench compares
// message creates and thread reads with raw libpq.
//
// Caller text (thread titles and work dirs, message contents, feedback advice and ratings) with a
// NUL byte or invalid UTF-8 is refused with ErrChatTextInvalid before any statement; valid text is
// stored whole.
// sweep replay: exempt UpsertThread, it stores the caller's whole record, last writer wins: no key
// to replay
//
// Lock order: (1) the account-deletion fence keys, shared, of the stored and the incoming owner and
// project, taken together in the fence's key order (accountdeletion/guard.h), (2) the exclusive
// "thread-write" key of the thread, (3) the thread's row (FOR UPDATE), (4) the rows the write
// changes: the thread itself, or a share inserted under its owner's and project's keys. Writers of
// other families that write a thread's rows under the guard (the agent gallery forks) take the
// same keys in the same order. A user message takes the thread's row (FOR UPDATE) and then
// inserts its message, with no key; the deletions take no key and delete shares, feedback,
// messages and then the threads, in one transaction; every other write is one statement on one
// row.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Caller text (a title, a message's content, feedback advice) holding a NUL byte or invalid UTF-8:
// the family's writers refuse it before any statement ("chat text is not valid UTF-8 text").
extern const Error ErrChatTextInvalid;

// The changes of UpdateThread: each counter when given, the title when not empty.
struct UpdateThreadOption {
  std::optional<int32_t> CurrentChatTurn;
  std::optional<int32_t> CompletedChatTurn;
  std::string Title;
};

// The two turn counters of a thread.
struct ThreadTurnStatus {
  int32_t CurrentChatTurn = 0;
  int32_t CompletedChatTurn = 0;
};

// Takes the exclusive transaction advisory lock of the thread's "thread-write" fence key on the
// handle's session (which must be bound to the caller's transaction) and holds it until that
// transaction ends. Nothing with the guard off or on a dialect other than PostgreSQL. Callers that
// also take fence locks take them first.
Status LockThreadDeletionWrite(const Database& db, const Context& ctx, std::string_view threadID);

// Runs write under the thread guard. Guard off: write(db), nothing else. Guard on: the thread's
// owner and project are read without locks (a missing thread is orm::ErrRecordNotFound and write
// is not called), then WithAccountDeletionScopesWrite with those scopes runs, inside it, the
// per-thread lock, the FOR UPDATE re-read (a thread that vanished or changed owner or project:
// ErrAccountDeletionScopeChanged) and write on the transaction's handle.
Status WithThreadAccountDeletionWrite(const Database& db, const Context& ctx,
                                      std::string_view threadID,
                                      const AccountDeletionWriteFunc& write);

// Inserts the thread (zero CreatedAt/UpdatedAt become now, also in the record) under the guard of
// its owner and project (a lab thread, without project, under its owner alone). A taken id fails
// with the database's unique violation.
Status CreateThread(const Database& db, const Context& ctx, ThreadPO& thread);

// Inserts the thread or replaces every column of the stored one but created_at (updated_at from the
// record), under the guard of the stored and the new owner and project. nullptr: Ok, nothing sent.
Status UpsertThread(const Database& db, const Context& ctx, const ThreadPO* thread);

// The thread with this id; orm::ErrRecordNotFound, unwrapped, when there is none.
Result<ThreadPO> GetThread(const Database& db, const Context& ctx, std::string_view threadID);

// Writes the option's changes and updated_at (an empty option: updated_at alone). Guarded only when
// CurrentChatTurn is given; otherwise one statement, and an unknown id changes nothing.
Status UpdateThread(const Database& db, const Context& ctx, std::string_view threadID,
                    const UpdateThreadOption& option);

// Guarded: current_chat_turn + 1.
Status ThreadAddTurn(const Database& db, const Context& ctx, std::string_view threadID);
// Guarded: current_chat_turn = turn while completed_chat_turn <= turn (a start equal to the
// completed turn is allowed). A turn below the completed one is ErrThreadTurnBelowCompleted with
// nothing written; a missing thread changes nothing and is no error.
Status StartTurn(const Database& db, const Context& ctx, std::string_view threadID, int32_t turn);

// Raises completed_chat_turn to turn (no change when it is already there or above).
Status CompleteTurn(const Database& db, const Context& ctx, std::string_view threadID,
                    int32_t turn);
// As CompleteTurn, and with a non-empty map replaces extra_info by its JSON (keys in ascending
// byte order) in the same statement.
Status CompleteTurnWithExtraInfo(const Database& db, const Context& ctx, std::string_view threadID,
                                 int32_t turn, const std::map<std::string, json::Value>& extraInfo);
// As CompleteTurnWithExtraInfo, only while turn is the current turn, messageID is a user message of
// that turn and no other user message of it is stored; otherwise nothing changes (and no error).
Status CompleteTurnWithUserMessage(const Database& db, const Context& ctx,
                                   std::string_view threadID, int32_t turn,
                                   std::string_view messageID,
                                   const std::map<std::string, json::Value>& extraInfo);

Result<ThreadTurnStatus> GetTurnStatus(const Database& db, const Context& ctx,
                                       std::string_view threadID);
// last_activity_at = now.
Status UpdateLastActivity(const Database& db, const Context& ctx, std::string_view threadID);

// The kind filter of the two listings: no kinds match every thread; a list holding "normal" also
// matches an empty or NULL type.
Result<std::vector<ThreadPO>> GetThreadsByUserID(const Database& db, const Context& ctx,
                                                 int64_t userID,
                                                 const std::vector<std::string>& types);
// Ordered by last activity, newest first, then thread id descending; a blank project id: an empty
// list without a statement.
Result<std::vector<ThreadPO>> GetThreadsByProjectID(const Database& db, const Context& ctx,
                                                    std::string_view projectID,
                                                    const std::vector<std::string>& types);
// Repeats and blank ids dropped, the others as one bound list in one statement; no ids left: an
// empty list without a statement.
Result<std::vector<ThreadPO>> GetThreadsByIDs(const Database& db, const Context& ctx,
                                              const std::vector<std::string>& threadIDs);
// The running threads of the project and kind; an empty project id or kind: an empty list without a
// statement.
Result<std::vector<ThreadPO>> GetIncompleteThreadsByProjectIDAndType(const Database& db,
                                                                     const Context& ctx,
                                                                     std::string_view projectID,
                                                                     std::string_view type);
// The given projects that hold a running thread updated within the last 2 hours (each mapped to
// true), the ids as one bound list in one statement; blank ids name no project; no ids left: an
// empty set without a statement. A failure: "query running project IDs: <cause>".
Result<std::map<std::string, bool>> GetRunningProjectIDs(
    const Database& db, const Context& ctx, const std::vector<std::string>& projectIDs);
// Idle threads of the user with at least one completed turn, "workflow_agent_node" ones left out.
Result<int64_t> CountCompletedThreadsByUserID(const Database& db, const Context& ctx,
                                              int64_t userID);
// Threads updated within the duration, most recent first.
Result<std::vector<ThreadPO>> GetRecentActiveThreads(const Database& db, const Context& ctx,
                                                     Duration within);

// Hard deletes, each one transaction (detached from cancellation) that also deletes the threads'
// shares, their messages and the messages' feedback.
Status DeleteThread(const Database& db, const Context& ctx, std::string_view threadID);
Status DeleteThreadsByUserID(const Database& db, const Context& ctx, int64_t userID);

// The user's lab thread (the lowest thread id of type "lab"), created on first use ("[Lab
// Workspace]", product "lab" version 1, no project). When the creation fails the read is repeated,
// so a concurrent first use returns the other's thread; if that read fails too, the creation's
// error is returned.
Result<ThreadPO> GetOrCreateLabThread(const Database& db, const Context& ctx, int64_t userID,
                                      std::string_view workDir);

}  // namespace zelnor::database
