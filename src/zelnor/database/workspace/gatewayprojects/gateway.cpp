/*
 * Checks that a project, its main thread and an optional canvas agree with each other, then
 * inserts them as one unit. The check works on the records in memory alone, so a refused call
 * costs no statement. A passing call settles on one workspace id, enters the account-deletion
 * write wrapper with it and the owner, and opens a transaction in which the thread's lock comes
 * before the inserts. The caller's own records are passed to the inserts, so what those fill in is
 * visible to the caller.
 */
#include "zelnor/database/workspace/gatewayprojects/gateway.h"

#include <string>

#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kAdAgentProjectType = "ad_agent";

// Whether PostgreSQL can store every caller text of the records (no NUL, valid UTF-8).
bool gatewayTextsStorable(const ProjectPO& project, const ThreadPO& thread,
                          const CanvasPO* canvas) {
  for (const std::string* s :
       {&project.ProjectID, &project.LegacyWorkspaceID, &project.OstrandeWorkspaceID,
        &project.WorkspaceID, &project.MainThreadID, &project.Title, &project.Thumbnail,
        &project.ShareImageKey, &project.Type, &project.Version, &thread.ThreadID, &thread.WorkDir,
        &thread.ProductID, &thread.ProjectID, &thread.Title, &thread.Type}) {
    if (!StorableText(*s)) return false;
  }
  if (canvas == nullptr) return true;
  for (const std::string* s : {&canvas->ID, &canvas->Name, &canvas->ThreadID, &canvas->ProjectID}) {
    if (!StorableText(*s)) return false;
  }
  return true;
}

bool gatewayIdentityHolds(const ProjectPO* project, const ThreadPO* thread,
                          const CanvasPO* canvas) {
  if (project == nullptr || thread == nullptr) return false;
  // Ids that are blank or padded would store a project and thread that no read by id finds.
  if (!UsableID(project->ProjectID)) return false;
  if (project->OstrandeWorkspaceID.empty() && project->WorkspaceID.empty()) return false;
  if (!project->LegacyWorkspaceID.empty()) return false;
  if (!UsableID(thread->ThreadID)) return false;
  // MainThreadID needs no UsableID call of its own, because it must equal the ThreadID that just
  // passed one.
  if (project->MainThreadID != thread->ThreadID) return false;
  if (project->UserID != thread->UserID) return false;
  if (thread->ProjectID != project->ProjectID) return false;
  // One comparison refuses both mistakes: "ad_agent" makes wantsCanvas false, so a non-null canvas
  // fails, while any other type, even an empty one, makes it true, so a null canvas fails.
  const bool wantsCanvas = project->Type != kAdAgentProjectType;
  if (wantsCanvas != (canvas != nullptr)) return false;
  if (canvas != nullptr) {
    if (canvas->ProjectID != project->ProjectID) return false;
    if (canvas->ThreadID != thread->ThreadID) return false;
    if (canvas->UserID != project->UserID) return false;
  }
  return gatewayTextsStorable(*project, *thread, canvas);
}

}  // namespace

Status CreateGatewayProjectRecords(const Database& db, const Context& ctx, ProjectPO* project,
                                   ThreadPO* thread, CanvasPO* canvas) {
  if (!gatewayIdentityHolds(project, thread, canvas)) {
    return Errorf("invalid gateway project identity");
  }
  if (canvas != nullptr && canvas->ID.empty()) canvas->ID = NewUUIDv4();
  // OstrandeWorkspaceID wins when both are set. With "ws-a" and "ws-b" the guard is entered for
  // "ws-a", and the disagreement itself is left for the project's insert to report.
  const std::string workspace =
      project->OstrandeWorkspaceID.empty() ? project->WorkspaceID : project->OstrandeWorkspaceID;
  return WithAccountDeletionWrite(
      db, ctx, project->UserID, "", "", workspace, [&](const Database& guarded) -> Status {
        // The transaction starts from guarded, not db: with the guard on it nests as a savepoint,
        // so the fence locks are still held while the rows go in.
        return guarded.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
          const Database inTx = guarded.WithTx(tx);
          if (Status st = LockThreadDeletionWrite(inTx, ctx, thread->ThreadID); !st) {
            return Fail(st.error());
          }
          if (Status st = tx.Create(ctx, project); !st) return Fail(st.error());
          if (Status st = tx.Create(ctx, thread); !st) return Fail(st.error());
          if (canvas != nullptr) {
            if (Status st = tx.Create(ctx, canvas); !st) return Fail(st.error());
          }
          return Ok();
        });
      });
}

}  // namespace zelnor::database
