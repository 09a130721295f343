// Conversations of threads created from the gallery. The thread and its conversation are reserved
// together in status "initializing_gallery"; one worker claims the fork on the agent runtime
// ("forking_gallery"), binds the runtime's answer once, and the conversation ends "active" or
// "gallery_failed". Every step after the reservation is one conditional update of the
// conversation: a step that changes anything but exactly one row (a missing conversation, another
// state, a second worker) fails with ErrAgentPlatformGalleryConflict and changes nothing.
//
//   Status st = CreateThreadWithGalleryConversation(db, ctx, &thread, &conv);
//   st = ClaimAgentPlatformGalleryFork(db, ctx, conv.ID);
//   st = BindAgentPlatformGalleryFork(db, ctx, conv.ID, platformID, sessionID, metadata);
//   st = FinishAgentPlatformGalleryInitialization(db, ctx, conv.ID, true);
//
// Identifiers are used untrimmed; every step sets updated_at to now.
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Inserts the thread and its conversation in one transaction, under the account-deletion guard of
// the thread's user and project and the thread's deletion write lock. Both must be given, with ids,
// the conversation's metadata, the thread's thread, project and user ids, and status
// "initializing_gallery"; otherwise "invalid gallery thread conversation reservation" before any
// statement. Any failure (guard, lock, a duplicate row) leaves neither row.
Status CreateThreadWithGalleryConversation(const Database& db, const Context& ctx,
                                           const ThreadPO* thread,
                                           const AgentPlatformConversationPO* conv);

// "initializing_gallery" without a runtime conversation id -> "forking_gallery".
Status ClaimAgentPlatformGalleryFork(const Database& db, const Context& ctx, std::string_view id);

// Binds the runtime's conversation id, session id and metadata (replacing the reservation's) to a
// claimed conversation without a runtime conversation id. A blank platformID or sessionID, or
// empty metadata: "gallery fork returned incomplete conversation identity" before any statement.
Status BindAgentPlatformGalleryFork(const Database& db, const Context& ctx, std::string_view id,
                                    std::string_view platformID, std::string_view sessionID,
                                    std::string_view metadata);

// success: "initializing_gallery", or a bound "forking_gallery", -> "active". Failure:
// "initializing_gallery" or "forking_gallery" -> "gallery_failed".
Status FinishAgentPlatformGalleryInitialization(const Database& db, const Context& ctx,
                                                std::string_view id, bool success);

}  // namespace zelnor::database
