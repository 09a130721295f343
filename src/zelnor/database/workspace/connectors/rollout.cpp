/*
 * Mirrors a user's default personal workspace under its public id and removes a user's memberships
 * from given workspaces. The mirror does its work in one transaction: it takes a lock, looks for
 * an existing workspace twice, then inserts the workspace and the owner's membership. Finding a
 * workspace ends it with success and nothing written, so a call can be repeated. The removal is
 * one delete, made only if the members table exists.
 */
#include "zelnor/database/workspace/connectors/rollout.h"

#include <string>

#include "zelnor/base/strings.h"
#include "zelnor/database/advisory_keys.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kRolloutMirrorInvalid =
    "rollout workspace mirror requires a public ID and an owner";
constexpr std::string_view kRolloutMirrorDefaultName = "My Workspace";
// The advisory-lock scope of one public id's mirror.
constexpr std::string_view kRolloutMirrorLockScope = "rollout-workspace-mirror";

}  // namespace

Status MirrorRolloutDefaultWorkspace(const Database& db, const Context& ctx,
                                     std::string_view publicWorkspaceID, int64_t ownerUserID,
                                     std::string_view name) {
  const std::string publicID(TrimSpace(publicWorkspaceID));
  if (publicID.empty() || ownerUserID <= 0) return Error::New(std::string(kRolloutMirrorInvalid));
  // Trimming only decides whether the name is blank: "  " becomes "My Workspace", but " Team "
  // keeps its spaces.
  const std::string stored =
      TrimSpace(name).empty() ? std::string(kRolloutMirrorDefaultName) : std::string(name);

  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The lock lasts until the transaction ends, so on PostgreSQL a second mirror of the same
    // public id waits and then sees the first one's row in the count below.
    if (tx.Dialect() == orm::kPostgres) {
      if (Status st = tx.AdvisoryXactLock(ctx, AdvisoryLockKey(kRolloutMirrorLockScope, publicID));
          !st) {
        return Fail(st.error());
      }
    }
    // Matches the public id column, so a workspace stored under a separate legacy id counts as
    // present.
    Result<int64_t> mapped =
        tx.Model<WorkspacePO>().Where("ostrande_workspace_id = ?", publicID).Count(ctx);
    if (!mapped) return Fail(mapped.error());
    if (*mapped > 0) return Ok();
    // An owner who already has a default personal workspace under another id gets no second one.
    Result<int64_t> owned =
        tx.Model<WorkspacePO>()
            .Where("owner_id = ? AND is_default_personal = ?", ownerUserID, true)
            .Count(ctx);
    if (!owned) return Fail(owned.error());
    if (*owned > 0) return Ok();

    const Time now = tx.Now();
    WorkspacePO workspace;
    workspace.WorkspaceID = publicID;
    workspace.OstrandeWorkspaceID = publicID;
    workspace.Name = stored;
    workspace.OwnerID = ownerUserID;
    workspace.IsDefaultPersonal = true;
    workspace.PlanType = "free";
    workspace.CreatedAt = now;
    workspace.UpdatedAt = now;
    // A key conflict gives a count of 0 instead of an error, which on PostgreSQL would abort the
    // transaction.
    Result<int64_t> inserted =
        tx.Model<WorkspacePO>().OnConflict(orm::OnConflict::DoNothing()).Create(ctx, &workspace);
    if (!inserted) return Fail(inserted.error());
    // No row was inserted, so the owner is not joined to a workspace that this call did not
    // create.
    if (*inserted != 1) return Ok();

    WorkspaceMemberPO member;
    member.WorkspaceID = publicID;
    member.UserID = ownerUserID;
    member.Role = "owner";
    member.CreatedAt = now;
    member.UpdatedAt = now;
    // An existing membership keeps its role; any other failure rolls the workspace row back as
    // well.
    Result<int64_t> joined =
        tx.Model<WorkspaceMemberPO>().OnConflict(orm::OnConflict::DoNothing()).Create(ctx, &member);
    if (!joined) return Fail(joined.error());
    return Ok();
  });
}

Status DropRolloutWorkspaceMembers(const Database& db, const Context& ctx, int64_t userID,
                                   const std::vector<std::string>& workspaceIDs) {
  if (userID <= 0) return Ok();
  // Blank ids are dropped first, so a list of blanks alone succeeds without a statement.
  const std::vector<std::string> ids = WithoutBlankIDs(workspaceIDs);
  if (ids.empty()) return Ok();
  // A missing table means there is nothing to remove and counts as success.
  Result<bool> present = db.DB.HasTable(ctx, WorkspaceMemberPO::TableName());
  if (!present) return Fail(present.error());
  if (!*present) return Ok();
  Result<int64_t> n = db.DB.Model<WorkspaceMemberPO>()
                          .Where("user_id = ?", userID)
                          .Where("?", IDIn(db.DB, "workspace_id", ids))
                          .Delete(ctx);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
