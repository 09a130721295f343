// The chat threads of a storyboard: threads of type "storyboard" in the storyboard's project, each
// attributed to one storyboard, and the storyboard's active-thread pointer.
//
//   Result<StoryboardPO> sb = GetStoryboardByChatThreadID(db, ctx, "th-1");
//   Status bound = BindStoryboardChatThread(db, ctx, sb->ID, "th-1");   // "storyboard_id" in extra_info
//   Status moved = CompareAndSetStoryboardActiveChatThread(db, ctx, sb->ID, "th-1", "th-2");
//
// A thread's storyboard is found from its metadata (extra_info "storyboard_id"), else from the
// storyboard that its user messages name (all that name one must name the same), else from the
// one storyboard of its project whose active thread it is. Ambiguous or unattributable threads are
// not found (orm::ErrRecordNotFound).
//
// Thread reads (GetThread, GetThreadsByProjectID) run without the caller's context; every other
// statement runs with it. Neither write takes a lock: the bind compares the whole metadata it read,
// the active-thread compare-and-set compares the pointer; a lost race writes nothing. Blank ids
// answer not found (reads) or are refused with CheckCallerID (writes) before any statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/storyboards/records.h"

namespace zelnor::database {

// The metadata key that binds a thread to its storyboard.
inline constexpr std::string_view kStoryboardThreadMetadataKey = "storyboard_id";
// The type of a storyboard chat thread.
inline constexpr std::string_view kStoryboardThreadType = "storyboard";

// The stored metadata with one key set to value: the other members as they were, keys ascending,
// compact. Used by every writer of a thread's metadata keys.
std::string ThreadMetadataWith(const ThreadPO& thread, std::string_view key,
                               const json::Value& value);

// One compare-and-set of a thread's metadata: sets extra_info to next (and updated_at) on the row
// thread_id = thread.ThreadID whose extra_info still equals what thread holds (IS NULL when it held
// none) and that also meets extra (SQL with its arguments; empty: nothing more). Answers whether a
// row changed.
Result<bool> CompareAndSetThreadMetadata(const Database& db, const Context& ctx,
                                         const ThreadPO& thread, const std::string& next,
                                         const orm::Expr& extra);

// The storyboard of a chat thread (the id trimmed). Not found: a thread of another type, an
// ambiguous or unattributable one, or metadata naming a storyboard of another project.
Result<StoryboardPO> GetStoryboardByChatThreadID(const Database& db, const Context& ctx,
                                                 std::string_view threadID);

// The storyboard's chat threads, newest activity first (ties by thread id descending). A thread
// with metadata that cannot be read fails the whole call.
Result<std::vector<ThreadPO>> GetStoryboardChatThreads(const Database& db, const Context& ctx,
                                                       const StoryboardPO& storyboard);

// Writes "storyboard_id" into the thread's metadata when the thread resolves to this storyboard;
// a thread already bound is left as it is. Failures: "thread does not belong to storyboard",
// "storyboard thread metadata changed; retry" (another writer changed the metadata meanwhile;
// nothing written).
Status BindStoryboardChatThread(const Database& db, const Context& ctx,
                                std::string_view storyboardID, std::string_view threadID);

// Sets the active chat thread (NULL when none) and updated_at; the document revision stays. An
// unknown storyboard changes nothing and succeeds. The thread is not read: neither that it exists
// nor that it is a thread of the storyboard's project is checked here; that is the host's check,
// made before it calls (BindStoryboardChatThread, by contrast, resolves the thread).
Status SetStoryboardActiveChatThread(const Database& db, const Context& ctx,
                                     std::string_view storyboardID,
                                     std::optional<std::string_view> threadID);

// Sets the active chat thread to next only while it is expected (NULL when none expected);
// otherwise ErrStoryboardActiveChatThreadConflict, also for an unknown storyboard.
Status CompareAndSetStoryboardActiveChatThread(const Database& db, const Context& ctx,
                                               std::string_view storyboardID,
                                               std::optional<std::string_view> expectedThreadID,
                                               std::optional<std::string_view> nextThreadID);

}  // namespace zelnor::database
