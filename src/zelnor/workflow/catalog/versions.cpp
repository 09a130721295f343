/*
 * Writes workflow apps together with their versions and reads single versions back. Both writes
 * first check texts and the public workspace without touching the catalogue, then do all their
 * changes in one transaction run by withWorkflowAppAccountDeletionWrite. An app row and its
 * version row refer to each other by id, so the version is inserted first in need of the app's id
 * and the app is updated afterwards with the version's. The caller's records are changed as the
 * transaction proceeds and put back from copies if it fails.
 */
#include "zelnor/workflow/catalog/versions.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/strconv.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/errors.h"
#include "zelnor/workflow/catalog/scope.h"
#include "zelnor/workflow/catalog/scope_internal.h"
#include "zelnor/workflow/catalog/versions_internal.h"

namespace zelnor::workflow {

using database::WorkflowAppPO;
using database::WorkflowAppTranslationPO;
using database::WorkflowAppVersionPO;

namespace {

// ErrWorkflowAppInvalidText when a text of the app or of its version is not storable whole.
Status checkWorkflowAppTexts(const WorkflowAppPO& app, const WorkflowAppVersionPO& version) {
  // The views borrow from the two records and last only for this loop. The first text that fails
  // ends the check, and the error does not say which one it was.
  for (std::string_view text :
       {std::string_view(app.Slug), std::string_view(app.Title), std::string_view(app.Description),
        std::string_view(app.CoverResourceID), std::string_view(app.WorkspaceID),
        std::string_view(app.LegacyWorkspaceID), std::string_view(app.OutputType),
        std::string_view(app.AccessTier), std::string_view(version.SourceProjectID),
        std::string_view(version.SourceCanvasID), std::string_view(version.PlanChecksum),
        std::string_view(version.ReviewReason)}) {
    if (!StorableText(text)) return ErrWorkflowAppInvalidText;
  }
  return Ok();
}

// Status values as they are stored. Versions and apps have separate sets even though both contain
// "published", so a change to one does not silently change the other.
constexpr std::string_view kVersionPendingReview = "pending_review";
constexpr std::string_view kVersionPublished = "published";
constexpr std::string_view kVersionSuperseded = "superseded";
constexpr std::string_view kAppDraft = "draft";
constexpr std::string_view kAppPublished = "published";
constexpr std::string_view kAppArchived = "archived";
constexpr std::string_view kVisibilityPublic = "public";

// A public workspace id given by a caller is checked before anything is written.
Status validatePublicWorkspace(const Context& ctx, const std::optional<std::string>& id) {
  // No id and an empty id both mean that no public workspace was named, which is allowed.
  // Otherwise Resolve is called without a session or a legacy id, as this runs before the
  // transaction exists.
  if (!id.has_value() || id->empty()) return Ok();
  Result<std::string> ws = workspaceownership::Resolve(ctx, nullptr, "", *id);
  if (!ws) return Fail(ws.error());
  return Ok();
}

// The three listing flags default to true in the table: a false one is written as that default.
void applyInsertDefaults(WorkflowAppPO* app) {
  // The record is set along with the row, so the caller sees what was stored. It also means a new
  // app cannot be created hidden through this path.
  if (!app->HomepageVisible) app->HomepageVisible = true;
  if (!app->CanvasVisible) app->CanvasVisible = true;
  if (!app->MobileVisible) app->MobileVisible = true;
  app->LegacyWorkspaceID.clear();  // left to the column's default: new apps carry no legacy id
}

// The latest version of the app, or none.
Result<std::optional<WorkflowAppVersionPO>> latestVersion(const orm::Session& s, const Context& ctx,
                                                          int64_t app_id) {
  WorkflowAppVersionPO v;
  Status st = readNewestWorkflowAppVersion(s, ctx, app_id, &v);
  if (!st) {
    // Having no version yet is a normal answer and becomes an empty optional; other errors are
    // passed on, so a failed read is not taken for an app without versions.
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<WorkflowAppVersionPO>();
    return Fail(st.error());
  }
  return std::optional<WorkflowAppVersionPO>(std::move(v));
}

// Copies the translations of source_version_id (when that row and its table exist) to the new
// version; a row already there takes the copied translations.
Status carryTranslations(const orm::Session& tx, const Context& ctx, int64_t app_id,
                         int64_t source_version_id, int64_t new_version_id, Time now) {
  if (source_version_id < 1) return Ok();
  // Asked first because in PostgreSQL a query on a missing table would abort the whole
  // transaction, and with it the version being published.
  Result<bool> has = tx.HasTable(ctx, WorkflowAppTranslationPO::TableName());
  if (!has) return Fail(has.error());
  if (!*has) return Ok();
  ZELNOR_ASSIGN_OR_RETURN(std::optional<WorkflowAppTranslationPO> source,
                          tx.Model<WorkflowAppTranslationPO>()
                              .Where("app_id = ? AND version_id = ?", app_id, source_version_id)
                              .FirstOrNone(ctx));
  if (!source) return Ok();
  WorkflowAppTranslationPO copy;
  copy.AppID = app_id;
  copy.VersionID = new_version_id;
  copy.TranslationsJSON = source->TranslationsJSON;
  copy.UpdatedAt = now;
  // If the new version already has a translation row, its texts and time are replaced instead of
  // the insert failing on the duplicate key.
  Result<int64_t> n = tx.Model<WorkflowAppTranslationPO>()
                          .OnConflict(orm::OnConflict::DoUpdate({"app_id", "version_id"},
                                                                {"translations", "updated_at"}))
                          .Create(ctx, &copy);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace

Status CreateWorkflowAppWithVersion(const Store& store, const Context& ctx, WorkflowAppPO* app,
                                    WorkflowAppVersionPO* version) {
  if (app == nullptr || version == nullptr) return Errorf("workflow app and version are required");
  ZELNOR_RETURN_IF_ERROR(checkWorkflowAppTexts(*app, *version));
  if (Status st = validatePublicWorkspace(ctx, app->OstrandeWorkspaceID); !st) {
    return Fail(st.error());
  }
  // Copies for the failure path: the transaction body writes ids, defaults and status into the
  // caller's records, and a rollback undoes the rows but not these objects.
  const WorkflowAppPO app_given = *app;
  const WorkflowAppVersionPO version_given = *version;
  // The write is made in the name of the version's creator. The app id is 0 because the app gets
  // its id only from the insert inside.
  Status st = withWorkflowAppAccountDeletionWrite(
      store, ctx, version->CreatedBy, 0, app, version, [&](const orm::Session& tx) -> Status {
        applyInsertDefaults(app);
        if (Status s = tx.Create(ctx, app); !s) return Fail(s.error());
        // The app has to be inserted first, since its generated id is what ties the version to it.
        version->AppID = app->ID;
        if (Status s = tx.Create(ctx, version); !s) return Fail(s.error());
        // A version in another status leaves the app row as inserted, with the status the caller
        // gave and no live version set here.
        if (version->Status != kVersionPublished) return Ok();
        const Time now = tx.Now();
        // A second write to the app is needed because the version's id did not exist when the app
        // was inserted.
        Result<int64_t> n = tx.Model<WorkflowAppPO>()
                                .Where("id = ?", app->ID)
                                .Updates(ctx, {{"published_version_id", version->ID},
                                               {"status", std::string(kAppPublished)},
                                               {"updated_at", now}});
        if (!n) return Fail(n.error());
        // The row is not read again, so the record is brought in line by hand with the same
        // values, including the same time.
        app->PublishedVersionID = version->ID;
        app->Status = std::string(kAppPublished);
        app->UpdatedAt = now;
        return Ok();
      });
  if (!st) {
    *app = app_given;
    *version = version_given;
    // Only failures from the transaction get this prefix; the checks above return their errors as
    // they are.
    return Fail(Errorf("create workflow app with version: %w", st.error()));
  }
  // The insert left the legacy workspace column alone, so this field is filled from the public id
  // for the caller, with an empty string when there is none.
  app->WorkspaceID = app->OstrandeWorkspaceID.value_or("");
  return Ok();
}

Result<WorkflowAppPO> UpdateWorkflowAppWithVersion(const Store& store, const Context& ctx,
                                                   int64_t user_id, int64_t app_id,
                                                   const WorkflowAppPO* patch,
                                                   WorkflowAppVersionPO* version) {
  if (patch == nullptr || version == nullptr) {
    return Fail(Errorf("workflow app and version are required"));
  }
  // Ids below 1 cannot match a row and give the same answer as an app that is not found, without a
  // query.
  if (user_id < 1 || app_id < 1) return Fail(orm::ErrRecordNotFound);
  ZELNOR_RETURN_IF_ERROR(checkWorkflowAppTexts(*patch, *version));
  if (Status st = validatePublicWorkspace(ctx, patch->OstrandeWorkspaceID); !st) {
    return Fail(st.error());
  }
  // Only version needs a copy, because patch is const and the app is read into a local record.
  const WorkflowAppVersionPO version_given = *version;
  WorkflowAppPO stored;
  Status st = withWorkflowAppAccountDeletionWrite(
      store, ctx, user_id, app_id, patch, version, [&](const orm::Session& tx) -> Status {
        WorkflowAppPO app;
        // The lock makes publishers of one app take turns. Without it two of them could both read
        // 3 as the highest version and both insert 4. Having the owner in the condition makes
        // another user's app look the same as a missing one.
        if (Status s =
                tx.Model<WorkflowAppPO>()
                    .Where("id = ? AND owner_user_id = ? AND deleted_at IS NULL", app_id, user_id)
                    .ForUpdate()
                    .First(ctx, &app);
            !s) {
          return Fail(s.error());
        }
        // Tested after the lock is held, so an app archived a moment earlier is not brought back
        // by this publish.
        if (app.Status == kAppArchived) return Errorf("app was unpublished by an administrator");
        Result<std::string> current = workspaceownership::Resolve(
            ctx, &tx, app.LegacyWorkspaceID, app.OstrandeWorkspaceID.value_or(""));
        if (!current) return Fail(current.error());
        // A patch without a public workspace keeps the current one, as resolved from the app's
        // stored ids.
        const std::string workspace = patch->OstrandeWorkspaceID.value_or("").empty()
                                          ? *current
                                          : *patch->OstrandeWorkspaceID;

        Result<std::optional<WorkflowAppVersionPO>> latest = latestVersion(tx, ctx, app_id);
        if (!latest) return Fail(latest.error());
        const Time now = tx.Now();
        version->AppID = app_id;
        // Numbers go up from the highest one of any status, so a superseded version's number is
        // not used again: after 3 comes 4, and an app without versions starts at 1.
        version->Version = latest->has_value() ? (*latest)->Version + 1 : 1;
        version->CreatedAt = now;
        if (version->Status == kVersionPublished) version->PublishedAt = now;

        // Must come before the insert below: the condition would also match the new version and
        // supersede it at once.
        Result<int64_t> superseded =
            tx.Model<WorkflowAppVersionPO>()
                .Where("app_id = ? AND status IN (?, ?)", app_id,
                       std::string(kVersionPendingReview), std::string(kVersionPublished))
                .Update(ctx, "status", std::string(kVersionSuperseded));
        if (!superseded) return Fail(superseded.error());
        if (Status s = tx.Create(ctx, version); !s) return Fail(s.error());

        // Translations come from the version that was live, or from the latest one when none was.
        // A public app awaiting review has no live version, so publishing again takes the
        // translations of the pending one. These are row ids, not version numbers, and app and
        // latest still hold the state from before this publish.
        int64_t source = 0;
        if (app.PublishedVersionID.has_value() && *app.PublishedVersionID >= 1) {
          source = *app.PublishedVersionID;
        } else if (latest->has_value()) {
          source = (*latest)->ID;
        }
        if (Status s = carryTranslations(tx, ctx, app_id, source, version->ID, now); !s) {
          return Fail(s.error());
        }

        // The app's status and live version follow from the patch's visibility alone;
        // version->Status is not consulted, so the caller has to choose one that fits.
        const bool awaits_review = patch->Visibility == kVisibilityPublic;
        // Columns are named one by one so that empty, zero and null values are written too. An
        // empty title or a cost of 0 in the patch replaces the stored value, so the patch has to
        // carry the full set, with the workspace and the tags as the exceptions.
        orm::ColumnMap columns;
        columns.Set("credit_cost_cent", patch->CreditCostCent)
            .Set("title", patch->Title)
            .Set("description", patch->Description)
            .Set("cover_resource_id", patch->CoverResourceID)
            .Set("ostrande_workspace_id", workspace)
            .Set("visibility", patch->Visibility)
            .Set("output_type", patch->OutputType)
            .Set("access_tier", patch->AccessTier)
            .Set("status", std::string(awaits_review ? kAppDraft : kAppPublished))
            .Set("published_version_id", awaits_review ? orm::Arg(nullptr) : orm::Arg(version->ID))
            .Set("admin_revision", app.AdminRevision + 1)
            .Set("updated_at", now);
        // Empty tags mean that the stored tags are kept, so tags cannot be removed by leaving them
        // out.
        if (!patch->TagsJSON.empty()) columns.Set("tags", patch->TagsJSON);
        columns.Set("is_pinned", false);
        Result<int64_t> n = tx.Model<WorkflowAppPO>().Where("id = ?", app_id).Updates(ctx, columns);
        if (!n) return Fail(n.error());

        // Read back inside the transaction, while the row is still locked, so the result shows
        // this write and not a later one.
        if (Status s = tx.Model<WorkflowAppPO>().Where("id = ?", app_id).First(ctx, &stored); !s) {
          return Fail(s.error());
        }
        return Ok();
      });
  if (!st) {
    *version = version_given;
    return Fail(st.error());
  }
  stored.WorkspaceID = stored.OstrandeWorkspaceID.value_or("");
  return stored;
}

Result<std::optional<WorkflowAppVersionPO>> GetWorkflowAppVersion(const Store& store,
                                                                  const Context& ctx,
                                                                  int64_t version_id) {
  // An unknown id comes back from FirstOrNone as a successful empty result, so an error here means
  // the read itself failed.
  Result<std::optional<WorkflowAppVersionPO>> v =
      store.db().Model<WorkflowAppVersionPO>().Where("id = ?", version_id).FirstOrNone(ctx);
  if (!v) return Fail(Errorf("get workflow app version: %w", v.error()));
  return v;
}

// Runs on the session it is given, so inside a transaction it sees that transaction's own writes.
// An app without versions gives the record-not-found error, which latestVersion turns into an
// empty result.
Status readNewestWorkflowAppVersion(const orm::Session& s, const Context& ctx, int64_t app_id,
                                    WorkflowAppVersionPO* out) {
  return s.Model<WorkflowAppVersionPO>()
      .Where("app_id = ?", app_id)
      .Order("version DESC")
      .First(ctx, out);
}

Result<std::optional<WorkflowAppVersionPO>> GetLatestWorkflowAppVersion(const Store& store,
                                                                        const Context& ctx,
                                                                        int64_t app_id) {
  // Uses the store's plain session and takes no lock, so a version published right afterwards is
  // not noticed. Code that derives the next number has to read under the app's lock, as the update
  // above does.
  Result<std::optional<WorkflowAppVersionPO>> v = latestVersion(store.db(), ctx, app_id);
  if (!v) return Fail(Errorf("get latest workflow app version: %w", v.error()));
  return std::move(*v);
}

}  // namespace zelnor::workflow
