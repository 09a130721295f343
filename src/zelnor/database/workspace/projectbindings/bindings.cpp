/*
 * Keeps the rows that tie a project here to a Skelt project and moves them between pending,
 * active, unavailable and soft-deleted. Reserving and activating write first and read back when
 * the write touched no row, so a repeated call can be told from a real conflict; soft delete reads
 * first, then updates on condition that the row is still as it was read. This relies on the unique
 * indexes, so the schema set-up has to run before any reservation. Ownership is decided in
 * CheckProjectSkeltBindingWorkspace, which the write paths and the lookup by ids share, while
 * listing and counting share one query builder instead.
 */
#include "zelnor/database/workspace/projectbindings/bindings.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// Whether PostgreSQL can store every text (no NUL, valid UTF-8).
bool bindingTextsStorable(std::initializer_list<std::string_view> texts) {
  for (std::string_view s : texts) {
    // Stops at the first text that cannot be stored; an empty list passes.
    if (!StorableText(s)) return false;
  }
  return true;
}

// Covers every text passed in by the caller, including fields a write clears later. A reservation
// with a bad byte in WorkspaceID therefore fails even though that value would never be stored.
bool bindingStorable(const ProjectSkeltProjectBindingPO& b) {
  return bindingTextsStorable({b.WorkspaceID, b.OstrandeWorkspaceID, b.ZelnorProjectID,
                               b.RelationType, b.ClientRequestID, b.SkeltProjectID, b.State});
}

using Binding = ProjectSkeltProjectBindingPO;
using OptionalBinding = std::optional<ProjectSkeltProjectBindingPO>;

// The six indexes of the bindings, in the order they are created.
constexpr std::string_view kSkeltBindingIndexStatements[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS uk_skelt_binding_project_id ON "
    "project_skelt_project_bindings (skelt_project_id) WHERE skelt_project_id <> ''",
    "CREATE UNIQUE INDEX IF NOT EXISTS uk_skelt_binding_share_slot ON "
    "project_skelt_project_bindings (zelnor_project_id) WHERE relation_type = 'share_project' AND "
    "state IN ('pending', 'active') AND deleted_at IS NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS uk_skelt_binding_request ON project_skelt_project_bindings "
    "(zelnor_project_id, relation_type, client_request_id)",
    "CREATE INDEX IF NOT EXISTS idx_skelt_binding_workspace_list ON project_skelt_project_bindings "
    "(workspace_id, created_at DESC, id DESC) WHERE state = 'active' AND deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_skelt_binding_public_workspace_list ON "
    "project_skelt_project_bindings (ostrande_workspace_id, created_at DESC, id DESC) WHERE state "
    "= 'active' AND deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_skelt_binding_project_lookup ON project_skelt_project_bindings "
    "(zelnor_project_id, relation_type, state)",
};

// These are the states that occupy a project's share slot. They must stay the same as the state
// list in uk_skelt_binding_share_slot: a state counted by the index but absent here would block an
// insert while the lookup found no holder to return.
const std::vector<std::string>& liveSkeltBindingStates() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static const std::vector<std::string>& states = *new std::vector<std::string>{
      std::string(kSkeltBindingPending), std::string(kSkeltBindingActive)};
  return states;
}

// The first row of the query (its own order, then id), or none.
Result<OptionalBinding> firstSkeltBinding(const Context& ctx, const orm::Query<Binding>& query) {
  return query.FirstOrNone(ctx);
}

// The active bindings of a workspace, before order and paging.
Result<orm::Query<Binding>> activeSkeltBindingsOfWorkspace(const Database& db, const Context& ctx,
                                                           std::string_view publicID) {
  Result<std::vector<std::string>> legacy = workspaceownership::LegacyIDs(ctx, &db.DB, publicID);
  if (!legacy) return Fail(legacy.error());
  // Without Unscoped the query leaves out soft-deleted rows. The second Where is called for its
  // effect on q, so the builder is changed in place.
  orm::Query<Binding> q =
      db.DB.Model<Binding>().Where("state = ?", std::string(kSkeltBindingActive));
  // The public id, or no public id and one of the legacy ids.
  q.Where("?", workspaceownership::Predicate("", publicID, *legacy));
  return q;
}

}  // namespace

Status EnsureSkeltGalleryIntegrationSchema(const Database* db) {
  if (db == nullptr || !db->DB.IsOpen()) return Error::New("database is required");
  const Context& ctx = Context::Background();
  // Tables come first because the index statements name them. The background context is used, so
  // no caller's deadline or cancellation applies.
  if (Status st = db->DB.AutoMigrate<InternalGalleryProjectCreatePO, Binding>(ctx); !st) {
    return Fail(st.error());
  }
  // No transaction is opened around the loop, so a failure can leave the earlier indexes in place;
  // IF NOT EXISTS lets the next run pass over them. PostgreSQL compares the name alone, so editing
  // a definition under its old name does not change an index that already exists.
  for (std::string_view statement : kSkeltBindingIndexStatements) {
    if (Result<int64_t> done = db->DB.Exec(ctx, statement); !done) return Fail(done.error());
  }
  return Ok();
}

// Inserts first and asks questions later: of two callers racing with the same request id, one
// inserts the row and the other sees a count of 0 and reads the winner's row. Checking for a row
// before inserting would leave a gap between the two steps.
Result<ReserveProjectSkeltBindingResult> ReserveProjectSkeltBinding(const Database& db,
                                                                    const Context& ctx,
                                                                    Binding* row) {
  // The trimming serves the blank test alone; the row keeps its fields as they were passed.
  if (row == nullptr || TrimSpace(row->OstrandeWorkspaceID).empty() ||
      TrimSpace(row->ZelnorProjectID).empty() || TrimSpace(row->RelationType).empty() ||
      TrimSpace(row->ClientRequestID).empty()) {
    return Fail(Error::New("Skelt project binding reservation fields are required"));
  }
  if (!bindingStorable(*row)) return Fail(ErrProjectSkeltBindingTextNotStorable);
  // Called for its failure alone: the resolved id is not used, but a workspace that does not
  // resolve stops the reservation before anything is written.
  Result<std::string> valid =
      workspaceownership::Resolve(ctx, &db.DB, "", row->OstrandeWorkspaceID);
  if (!valid) return Fail(valid.error());
  // The row is overwritten before the insert, so the caller's copy stays changed even when the
  // insert finds a conflict. With the legacy id cleared, ownership rests on the public id just
  // resolved.
  row->WorkspaceID.clear();
  row->State = std::string(kSkeltBindingPending);
  row->SkeltProjectID.clear();

  // A conflict yields a count of 0 instead of an error. Of the three unique indexes, the one on
  // skelt_project_id cannot be hit here, as it skips empty ids and the id was just cleared; the
  // request and share slot indexes can.
  Result<int64_t> inserted =
      db.DB.Model<Binding>().OnConflict(orm::OnConflict::DoNothing()).Create(ctx, row);
  if (!inserted) return Fail(inserted.error());
  if (*inserted == 1) return ReserveProjectSkeltBindingResult{*row, true};

  // Someone holds the request id or the share slot: hand back theirs when it is this workspace's.
  auto existing = [&](const Binding& found) -> Result<ReserveProjectSkeltBindingResult> {
    // A holder from another workspace gives an error, so the caller never receives that
    // workspace's row.
    if (Status st = CheckProjectSkeltBindingWorkspace(db, ctx, found, row->OstrandeWorkspaceID);
        !st) {
      return Fail(st.error());
    }
    return ReserveProjectSkeltBindingResult{found, false};
  };
  // The request is looked up before the share slot so that a retry gets its own row. Say request
  // r1's binding became unavailable and r2 then took the slot: retrying r1 returns r1's
  // unavailable row, not r2's active one. Callers must therefore look at State when Created is
  // false.
  Result<OptionalBinding> same = GetProjectSkeltBindingByRequestIncludingDeleted(
      db, ctx, row->ZelnorProjectID, row->RelationType, row->ClientRequestID);
  if (!same) return Fail(same.error());
  if (same->has_value()) {
    // The request index has no deleted_at condition, so a deleted binding still holds its request
    // id and a new attempt needs a new one.
    if ((*same)->DeletedAt.has_value()) return Fail(ErrProjectSkeltBindingRequestDeleted);
    return existing(**same);
  }
  // Shares alone have a second uniqueness rule. If r1 holds project p's slot and r2 asks for a
  // share of p, the insert gives 0, the request lookup finds nothing, and r1's row is returned
  // here.
  if (row->RelationType == kSkeltRelationShareProject) {
    Result<OptionalBinding> share = GetCurrentShareProjectBinding(db, ctx, row->ZelnorProjectID);
    if (!share) return Fail(share.error());
    if (share->has_value()) return existing(**share);
  }
  // Reached when no holder can be found any more, for example because the share binding that
  // blocked the insert was marked unavailable before the lookup ran.
  return Fail(Error::New("Skelt project binding reservation conflicted"));
}

Status ActivateProjectSkeltBinding(const Database& db, const Context& ctx, int64_t id,
                                   std::string_view skeltProjectID) {
  const std::string skelt(TrimSpace(skeltProjectID));
  if (id <= 0 || skelt.empty()) {
    return Error::New("binding id and Skelt project id are required");
  }
  if (!StorableText(skelt)) return ErrProjectSkeltBindingTextNotStorable;
  // The state test in the WHERE clause makes this a compare-and-set: when two activations race, at
  // most one changes the row, and the other goes on to the reload below.
  Result<int64_t> changed =
      db.DB.Model<Binding>()
          .Where("id = ? AND state = ?", id, std::string(kSkeltBindingPending))
          .UpdateColumns(ctx, {{"skelt_project_id", skelt},
                               {"state", std::string(kSkeltBindingActive)},
                               {"updated_at", db.DB.Now()}});
  // A Skelt project id already held by another binding, even a deleted one, breaks
  // uk_skelt_binding_project_id and comes back here as an error.
  if (!changed) return Fail(changed.error());
  if (*changed == 1) return Ok();
  Binding current;
  // Nothing was pending under this id, so the row is reloaded to find out why. A missing or
  // soft-deleted row fails at this read.
  if (Status st = db.DB.Model<Binding>().Where("id = ?", id).First(ctx, &current); !st) {
    return Fail(st.error());
  }
  // Recognises a repeat. If binding 7 is already active with "s1", activating it with "s1" again
  // succeeds, while "s2" fails; an unavailable binding fails even with the same id.
  if (current.State == kSkeltBindingActive && current.SkeltProjectID == skelt) return Ok();
  return Error::New("Skelt project binding is not pending");
}

Result<SoftDeleteProjectSkeltBindingResult> SoftDeleteProjectSkeltBinding(
    const Database& db, const Context& ctx, std::string_view workspaceID,
    std::string_view zelnorProjectID, std::string_view skeltProjectID) {
  // Trimmed to match the Skelt project id as activation and project creation store it.
  const std::string workspace(TrimSpace(workspaceID));
  const std::string project(TrimSpace(zelnorProjectID));
  const std::string skelt(TrimSpace(skeltProjectID));
  if (workspace.empty() || project.empty() || skelt.empty()) {
    return Fail(Error::New("workspace, Zelnor project and Skelt project ids are required"));
  }
  if (!bindingTextsStorable({workspace, project, skelt})) {
    return Fail(ErrProjectSkeltBindingTextNotStorable);
  }
  // Unscoped, so that a row deleted earlier is found and can be reported as such. The unique index
  // on non-empty Skelt project ids leaves at most one match.
  Result<OptionalBinding> found =
      firstSkeltBinding(ctx, db.DB.Model<Binding>().Unscoped().Where(
                                 "zelnor_project_id = ? AND skelt_project_id = ?", project, skelt));
  if (!found) return Fail(found.error());
  if (!found->has_value()) return SoftDeleteProjectSkeltBindingResult{};
  Binding binding = std::move(**found);
  if (Status st = CheckProjectSkeltBindingWorkspace(db, ctx, binding, workspace); !st) {
    // Answers exactly as for a missing row, while a failure to resolve the workspace is still
    // passed on as an error.
    if (st.error().Is(ErrProjectSkeltBindingWorkspaceMismatch)) {
      return SoftDeleteProjectSkeltBindingResult{};
    }
    return Fail(st.error());
  }
  // Tested after the workspace check, so a deleted binding of another workspace is reported as
  // none and not as already deleted.
  if (binding.DeletedAt.has_value()) return SoftDeleteProjectSkeltBindingResult{binding, true};

  const Time now = db.DB.Now();
  // Repeats the workspace columns as they were read, so the delete takes effect only if the
  // ownership just checked still stands. COALESCE lets a NULL column match the empty string it is
  // compared with.
  Result<int64_t> changed =
      db.DB.Model<Binding>()
          .Unscoped()
          .Where("id = ? AND deleted_at IS NULL", binding.ID)
          .Where("COALESCE(workspace_id, '') = ? AND COALESCE(ostrande_workspace_id, '') = ?",
                 binding.WorkspaceID, binding.OstrandeWorkspaceID)
          .UpdateColumns(ctx, {{"deleted_at", now}, {"updated_at", now}});
  if (!changed) return Fail(changed.error());
  if (*changed == 1) {
    // The copy in hand gets the same time that was written, which spares a second read.
    binding.DeletedAt = now;
    binding.UpdatedAt = now;
    return SoftDeleteProjectSkeltBindingResult{binding, false};
  }

  // Another caller deleted it first, or its workspace changed under us.
  Binding again;
  if (Status st = db.DB.Model<Binding>().Unscoped().Where("id = ?", binding.ID).First(ctx, &again);
      !st) {
    return Fail(st.error());
  }
  // Unlike the first check, a mismatch here is returned as an error: the binding belonged to the
  // workspace when the call began and was moved during it.
  if (Status st = CheckProjectSkeltBindingWorkspace(db, ctx, again, workspace); !st) {
    return Fail(st.error());
  }
  // Still undeleted and still in this workspace, yet the update matched nothing. This can happen
  // when the workspace columns changed but resolve to the same workspace, for instance when a
  // public id was filled in beside a legacy one.
  if (!again.DeletedAt.has_value()) {
    return Fail(Error::New("Skelt project binding soft delete did not update the target row"));
  }
  return SoftDeleteProjectSkeltBindingResult{again, true};
}

// Marking a share binding unavailable also frees the project's share slot, because the slot index
// covers pending and active rows only. A reservation with a new request id can then succeed.
Status MarkProjectSkeltBindingsUnavailable(const Database& db, const Context& ctx,
                                           const std::vector<int64_t>& ids) {
  if (ids.empty()) return Ok();
  // The ids are one parameter, however many there are (a placeholder per id stops at the server's
  // parameter limit).
  Result<int64_t> changed =
      db.DB.Model<Binding>()
          .Where("? AND ?", IDIn(db.DB, "id", ids), IDIn(db.DB, "state", liveSkeltBindingStates()))
          .UpdateColumns(
              ctx, {{"state", std::string(kSkeltBindingUnavailable)}, {"updated_at", db.DB.Now()}});
  // The count is not examined: ids that are missing, deleted or already unavailable are passed
  // over, so repeating the call does no harm.
  if (!changed) return Fail(changed.error());
  return Ok();
}

Status CreateProjectWithSkeltBinding(const Database& db, const Context& ctx, ProjectPO* project,
                                     Binding* binding) {
  if (project == nullptr || binding == nullptr) {
    return Error::New("project and Skelt project binding are required");
  }
  // The Skelt project id is stored trimmed, as every other path reads and writes it.
  binding->SkeltProjectID = std::string(TrimSpace(binding->SkeltProjectID));
  // The binding must already agree with the project, and the ids are compared exactly: project
  // "p1" with a binding for "p1 " is refused. It must also arrive active, since this path has no
  // pending step.
  if (TrimSpace(project->ProjectID).empty() || TrimSpace(project->OstrandeWorkspaceID).empty() ||
      binding->ZelnorProjectID != project->ProjectID ||
      binding->OstrandeWorkspaceID != project->OstrandeWorkspaceID ||
      binding->RelationType != kSkeltRelationShareProject ||
      binding->State != kSkeltBindingActive || TrimSpace(binding->ClientRequestID).empty() ||
      binding->SkeltProjectID.empty()) {
    return Error::New("invalid source Skelt project binding");
  }
  // Lists the project's texts one by one, so a text field added to ProjectPO is not checked until
  // it is added here.
  if (!bindingStorable(*binding) ||
      !bindingTextsStorable({project->ProjectID, project->LegacyWorkspaceID,
                             project->OstrandeWorkspaceID, project->WorkspaceID,
                             project->MainThreadID, project->Title, project->Thumbnail,
                             project->ShareImageKey, project->Type, project->Version})) {
    return ErrProjectSkeltBindingTextNotStorable;
  }
  // Cleared after the checks, so the binding is owned through its public workspace id, as in a
  // reservation.
  binding->WorkspaceID.clear();
  // Like every project write, the insert runs inside the account-deletion guard of the project's
  // owner and workspace (guard off: the handle as it is), so a fenced user or workspace gains no
  // project the deletion would not see.
  return WithAccountDeletionWrite(
      db, ctx, project->UserID, "", "", project->OstrandeWorkspaceID,
      [&](const Database& guarded) -> Status {
        // Uses the guarded handle, not the outer db, so the transaction runs under the guard.
        // Inside it, the workspace check and both inserts go through tx; a statement sent through
        // db would fall outside the transaction.
        return guarded.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
          Result<std::string> valid =
              workspaceownership::Resolve(ctx, &tx, "", project->OstrandeWorkspaceID);
          if (!valid) return Fail(valid.error());
          // The project goes in first, then its binding. Unlike a reservation, a conflict is an
          // error here: if the Skelt project id is already bound, the binding fails and the
          // project is not kept either.
          if (Status st = tx.Create(ctx, project); !st) return Fail(st.error());
          if (Status st = tx.Create(ctx, binding); !st) return Fail(st.error());
          return Ok();
        });
      });
}

// ---- reads

Result<OptionalBinding> GetProjectSkeltBindingBySkeltProjectID(const Database& db,
                                                               const Context& ctx,
                                                               std::string_view skeltProjectID) {
  // skelt_project_id is empty on every pending binding: a blank id names none of them.
  if (BlankID(skeltProjectID)) return OptionalBinding();
  // No state condition either, so an unavailable binding is returned as well; callers must look at
  // State and DeletedAt.
  return firstSkeltBinding(
      ctx, db.DB.Model<Binding>().Unscoped().Where("skelt_project_id = ?",
                                                   std::string(TrimSpace(skeltProjectID))));
}

// Soft-deleted bindings are hidden here, so an empty answer does not prove that the request id is
// free; the variant below shows that.
Result<OptionalBinding> GetProjectSkeltBindingByRequest(const Database& db, const Context& ctx,
                                                        std::string_view zelnorProjectID,
                                                        std::string_view relationType,
                                                        std::string_view clientRequestID) {
  if (BlankID(zelnorProjectID) || BlankID(relationType) || BlankID(clientRequestID)) {
    return OptionalBinding();
  }
  return firstSkeltBinding(
      ctx,
      db.DB.Model<Binding>().Where(
          "zelnor_project_id = ? AND relation_type = ? AND client_request_id = ?",
          std::string(zelnorProjectID), std::string(relationType), std::string(clientRequestID)));
}

// Matches the same rows as the unique request index, deleted ones included, which is why a
// reservation uses it to find what blocked its insert.
Result<OptionalBinding> GetProjectSkeltBindingByRequestIncludingDeleted(
    const Database& db, const Context& ctx, std::string_view zelnorProjectID,
    std::string_view relationType, std::string_view clientRequestID) {
  if (BlankID(zelnorProjectID) || BlankID(relationType) || BlankID(clientRequestID)) {
    return OptionalBinding();
  }
  return firstSkeltBinding(
      ctx,
      db.DB.Model<Binding>().Unscoped().Where(
          "zelnor_project_id = ? AND relation_type = ? AND client_request_id = ?",
          std::string(zelnorProjectID), std::string(relationType), std::string(clientRequestID)));
}

Result<OptionalBinding> GetCurrentShareProjectBinding(const Database& db, const Context& ctx,
                                                      std::string_view zelnorProjectID) {
  if (BlankID(zelnorProjectID)) return OptionalBinding();
  // The share slot index allows one such row at most; the order keeps the choice fixed should the
  // table ever hold more.
  return firstSkeltBinding(
      ctx, db.DB.Model<Binding>()
               .Where("zelnor_project_id = ? AND relation_type = ? AND ?",
                      std::string(zelnorProjectID), std::string(kSkeltRelationShareProject),
                      IDIn(db.DB, "state", liveSkeltBindingStates()))
               .Order("id ASC"));
}

Result<OptionalBinding> GetLatestProjectSkeltBinding(const Database& db, const Context& ctx,
                                                     std::string_view zelnorProjectID,
                                                     std::string_view relationType) {
  if (BlankID(zelnorProjectID) || BlankID(relationType)) return OptionalBinding();
  // Newest means highest id, not latest created_at. With binding 4 active and 9 unavailable this
  // returns 9, while GetActiveProjectSkeltBinding returns 4.
  return firstSkeltBinding(ctx, db.DB.Model<Binding>()
                                    .Where("zelnor_project_id = ? AND relation_type = ?",
                                           std::string(zelnorProjectID), std::string(relationType))
                                    .Order("id DESC"));
}

Result<OptionalBinding> GetActiveProjectSkeltBinding(const Database& db, const Context& ctx,
                                                     std::string_view zelnorProjectID,
                                                     std::string_view relationType,
                                                     std::string_view skeltProjectID) {
  // A blank Skelt project id means any; a blank project or relation names nothing.
  if (BlankID(zelnorProjectID) || BlankID(relationType)) return OptionalBinding();
  orm::Query<Binding> q = db.DB.Model<Binding>().Where(
      "zelnor_project_id = ? AND relation_type = ? AND state = ?", std::string(zelnorProjectID),
      std::string(relationType), std::string(kSkeltBindingActive));
  const std::string skelt(TrimSpace(skeltProjectID));
  // Skipped for a blank id, which widens the search to every active binding of the relation
  // instead of matching an empty column.
  if (!skelt.empty()) q.Where("skelt_project_id = ?", skelt);
  return firstSkeltBinding(ctx, q.Order("id ASC"));
}

Result<OptionalBinding> GetActiveProjectSkeltBindingByIDs(const Database& db, const Context& ctx,
                                                          std::string_view workspaceID,
                                                          std::string_view zelnorProjectID,
                                                          std::string_view skeltProjectID) {
  if (BlankID(zelnorProjectID) || BlankID(skeltProjectID)) return OptionalBinding();
  Result<OptionalBinding> found = firstSkeltBinding(
      ctx,
      db.DB.Model<Binding>().Where("zelnor_project_id = ? AND skelt_project_id = ? AND state = ?",
                                   std::string(zelnorProjectID), std::string(skeltProjectID),
                                   std::string(kSkeltBindingActive)));
  if (!found) return Fail(found.error());
  if (!found->has_value()) return OptionalBinding();
  // Ownership is checked after the read and not in the query, because a binding with a legacy id
  // must first be mapped to its public workspace.
  if (Status st = CheckProjectSkeltBindingWorkspace(db, ctx, **found, workspaceID); !st) {
    // A binding of another workspace looks the same to the caller as no binding; other failures
    // are passed on.
    if (st.error().Is(ErrProjectSkeltBindingWorkspaceMismatch)) return OptionalBinding();
    return Fail(st.error());
  }
  return std::move(*found);
}

// ---- workspaces

Status CheckProjectSkeltBindingWorkspace(const Database& db, const Context& ctx,
                                         const Binding& binding, std::string_view publicID) {
  Result<std::string> effective =
      workspaceownership::Resolve(ctx, &db.DB, binding.WorkspaceID, binding.OstrandeWorkspaceID);
  if (!effective) return Fail(effective.error());
  // The emptiness test comes first so that a blank publicID can never match, even if the binding's
  // workspace resolved to an empty id.
  if (!publicID.empty() && *effective == publicID) return Ok();
  return ErrProjectSkeltBindingWorkspaceMismatch;
}

Result<std::vector<Binding>> ListActiveProjectSkeltBindingsByWorkspace(const Database& db,
                                                                       const Context& ctx,
                                                                       std::string_view publicID,
                                                                       int offset, int size) {
  Result<orm::Query<Binding>> q = activeSkeltBindingsOfWorkspace(db, ctx, publicID);
  if (!q) return Fail(q.error());
  // The id breaks ties: rows with the same created_at would otherwise have no fixed order and
  // could be repeated or missed between pages. The order matches the two workspace list indexes.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<Binding> out,
                          q->Order("created_at DESC, id DESC").Offset(offset).Limit(size).All(ctx));
  return out;
}

Result<int64_t> CountActiveProjectSkeltBindingsByWorkspace(const Database& db, const Context& ctx,
                                                           std::string_view publicID) {
  // Uses the same conditions as the list but no offset or limit, so it gives the total over all
  // pages. The two are separate statements, so a write in between can make them differ.
  Result<orm::Query<Binding>> q = activeSkeltBindingsOfWorkspace(db, ctx, publicID);
  if (!q) return Fail(q.error());
  return q->Count(ctx);
}

}  // namespace zelnor::database
