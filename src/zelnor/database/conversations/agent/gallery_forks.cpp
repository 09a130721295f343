/*
 * Moves a gallery thread's conversation through its states by conditional updates. The reservation
 * inserts thread and conversation together; claim, bind and finish then each name the state they
 * expect in the WHERE clause, and galleryForksOneRow turns the changed-row count into success or
 * conflict. The status column is therefore the only coordination between workers, and each step
 * relies on the one before it having been stored. Binding leaves the status at forking, so a
 * separate finish call is needed to end the fork.
 */
#include "zelnor/database/conversations/agent/gallery_forks.h"

#include <string>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kGalleryForksInitializing = "initializing_gallery";
constexpr std::string_view kGalleryForksForking = "forking_gallery";
// Shared by claim and bind, which supply the id and then the expected status. NULL needs its own
// test because comparing it with '' is never true in SQL.
constexpr std::string_view kGalleryForksUnbound =
    "id = ? AND status = ? AND (platform_conversation_id IS NULL OR platform_conversation_id = '')";

// Exactly one changed row is a step taken; anything else is a conflict.
Status galleryForksOneRow(const Result<int64_t>& changed) {
  if (!changed) return Fail(changed.error());
  if (*changed != 1) return ErrAgentPlatformGalleryConflict;
  return Ok();
}

// The null tests come first, as the later conditions dereference both pointers. Comparing thread,
// project and user ids keeps a conversation from being stored under another owner's thread.
bool galleryForksReservationValid(const ThreadPO* thread, const AgentPlatformConversationPO* conv) {
  return thread != nullptr && conv != nullptr && !thread->ThreadID.empty() && !conv->ID.empty() &&
         !conv->MetadataJSON.empty() && conv->ThreadID == thread->ThreadID &&
         conv->ProjectID == thread->ProjectID && conv->UserID == thread->UserID &&
         conv->Status == kGalleryForksInitializing;
}

}  // namespace

Status CreateThreadWithGalleryConversation(const Database& db, const Context& ctx,
                                           const ThreadPO* thread,
                                           const AgentPlatformConversationPO* conv) {
  if (!galleryForksReservationValid(thread, conv)) {
    return Error::New("invalid gallery thread conversation reservation");
  }
  // The inserts work on copies because Create takes a mutable row, while the caller's objects are
  // const.
  ThreadPO threadRow = *thread;
  AgentPlatformConversationPO convRow = *conv;
  return WithProjectAccountDeletionWrite(
      db, ctx, thread->UserID, thread->ProjectID, [&](const Database& guarded) -> Status {
        // Guard, lock and inserts nest in this order, and the lock and both inserts use the
        // transaction's handle. A failed conversation insert therefore also rolls back the thread.
        return guarded.DB.Transaction(ctx, [&](orm::Session& session) -> Status {
          const Database tx = guarded.WithTx(session);
          if (Status st = LockThreadDeletionWrite(tx, ctx, threadRow.ThreadID); !st) {
            return Fail(st.error());
          }
          if (Status st = tx.DB.Create(ctx, &threadRow); !st) return Fail(st.error());
          if (Status st = tx.DB.Create(ctx, &convRow); !st) return Fail(st.error());
          return Ok();
        });
      });
}

// When two workers claim the same id, the first changes the status, so the second matches 0 rows
// and gets the conflict error.
Status ClaimAgentPlatformGalleryFork(const Database& db, const Context& ctx, std::string_view id) {
  return galleryForksOneRow(
      db.DB.Model<AgentPlatformConversationPO>()
          .Where(std::string(kGalleryForksUnbound), id, kGalleryForksInitializing)
          .Update(ctx, "status", kGalleryForksForking));
}

Status BindAgentPlatformGalleryFork(const Database& db, const Context& ctx, std::string_view id,
                                    std::string_view platformID, std::string_view sessionID,
                                    std::string_view metadata) {
  if (TrimSpace(platformID).empty() || TrimSpace(sessionID).empty() || metadata.empty()) {
    return Error::New("gallery fork returned incomplete conversation identity");
  }
  orm::ColumnMap set;
  set.Set("platform_conversation_id", platformID);
  set.Set("last_platform_session_id", sessionID);
  set.Set("metadata_json", orm::Json(std::string(metadata)));
  // A repeated bind fails although the status is still forking, because the platform conversation
  // id is no longer empty.
  return galleryForksOneRow(db.DB.Model<AgentPlatformConversationPO>()
                                .Where(std::string(kGalleryForksUnbound), id, kGalleryForksForking)
                                .Updates(ctx, set));
}

Status FinishAgentPlatformGalleryInitialization(const Database& db, const Context& ctx,
                                                std::string_view id, bool success) {
  orm::Query<AgentPlatformConversationPO> q =
      db.DB.Model<AgentPlatformConversationPO>().Where("id = ?", id);
  if (success) {
    // A conversation that was never claimed may go straight to active, but a claimed one needs
    // both ids. A NULL id fails the <> '' test as well, so an unbound fork cannot be activated.
    q.Where(
        "(status = ? OR (status = ? AND platform_conversation_id <> '' AND "
        "last_platform_session_id <> ''))",
        kGalleryForksInitializing, kGalleryForksForking);
    return galleryForksOneRow(q.Update(ctx, "status", "active"));
  }
  // Failure asks for no ids, so a fork can be given up before or after binding. A conversation
  // already active or failed matches nothing and yields the conflict error.
  q.Where("?", IDIn(db.DB, "status",
                    std::vector<std::string>{std::string(kGalleryForksInitializing),
                                             std::string(kGalleryForksForking)}));
  return galleryForksOneRow(q.Update(ctx, "status", "gallery_failed"));
}

}  // namespace zelnor::database
