/*
 * Runs one owner action on a workflow app inside a single write transaction and reports it in a
 * receipt. Deletion needs only the locked app row and its resolved workspace; the other two
 * actions go on to read the newest version, insert a copy of it and then update the app row that
 * owns the copy. The callback fills a receipt and a result held outside it, and both reach the
 * caller only after the transaction has succeeded. The row lock must come before the version read,
 * because the next version number is derived from that read.
 */
#include "zelnor/workflow/catalog/manage.h"

#include <optional>
#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/scope.h"
#include "zelnor/workflow/catalog/scope_internal.h"
#include "zelnor/workflow/catalog/versions.h"
#include "zelnor/workflow/catalog/versions_internal.h"

namespace zelnor::workflow {

using database::WorkflowAppPO;
using database::WorkflowAppVersionPO;

namespace {

constexpr std::string_view kManageDelete = "delete";
constexpr std::string_view kManageMakePublic = "make_public";
constexpr std::string_view kManageDuplicate = "duplicate";
// Leaves room for the 7 characters of " (copy)", so a duplicate's title has at most 93 + 7 = 100
// code points.
constexpr size_t kDuplicateTitleRunes = 93;

// The first n code points of s (a byte that starts no valid sequence counts as one).
std::string firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t runes = 0; i < s.size() && runes < n; ++runes) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    // The lead byte gives the length: 0xF0 to 0xF7 means four bytes, 0xE0 to 0xEF three, 0xC0 to
    // 0xDF two. ASCII, stray continuation bytes and 0xF8 upwards count as one.
    if (b >= 0xF0 && b < 0xF8) {
      len = 4;
    } else if (b >= 0xE0) {
      len = b < 0xF0 ? 3 : 1;
    } else if (b >= 0xC0) {
      len = 2;
    }
    // A sequence cut off by the end of s is taken byte by byte, which also keeps s[i + k] below in
    // range.
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

Result<WorkflowAppPO> ManageWorkflowApp(
    const Store& store, const Context& ctx, int64_t user_id, int64_t app_id,
    std::string_view action, std::string_view duplicate_slug,
    std::initializer_list<WorkflowAppManagementReceipt*> receipts) {
  // No app has such ids: refused before any statement (an app id below 1 would also read as a
  // creation to the deletion scope).
  if (user_id < 1 || app_id < 1) return Fail(orm::ErrRecordNotFound);
  WorkflowAppManagementReceipt receipt;
  WorkflowAppPO result;
  Status st = withWorkflowAppAccountDeletionWrite(
      store, ctx, user_id, app_id, nullptr, nullptr, [&](const orm::Session& tx) -> Status {
        WorkflowAppPO app;
        if (Status s =
                tx.Model<WorkflowAppPO>()
                    .Where("id = ? AND owner_user_id = ? AND deleted_at IS NULL", app_id, user_id)
                    .ForUpdate()
                    .First(ctx, &app);
            !s) {
          return Fail(s.error());
        }
        Result<std::string> workspace = workspaceownership::Resolve(
            ctx, &tx, app.LegacyWorkspaceID, app.OstrandeWorkspaceID.value_or(""));
        if (!workspace) return Fail(workspace.error());
        app.WorkspaceID = *workspace;

        // One timestamp serves the row updates, the new version and the receipt, so after a change
        // At equals the app's UpdatedAt.
        const Time now = tx.Now();
        receipt = WorkflowAppManagementReceipt{};
        receipt.AppID = app.ID;
        receipt.AppName = app.Title;
        receipt.AppSlug = app.Slug;
        receipt.ActorID = user_id;
        receipt.Action = std::string(action);
        receipt.BeforeStatus = app.Status;
        receipt.Visibility = app.Visibility;
        receipt.At = now;

        // Handled before the archived check and the version read, so an archived app or one
        // without versions can still be deleted.
        if (action == kManageDelete) {
          Result<int64_t> n = tx.Model<WorkflowAppPO>()
                                  .Where("id = ?", app.ID)
                                  .Updates(ctx, {{"deleted_at", now}, {"updated_at", now}});
          if (!n) return Fail(n.error());
          app.DeletedAt = now;
          app.UpdatedAt = now;
          receipt.Changed = true;
          receipt.AfterStatus = "deleted";
          receipt.VersionID = app.PublishedVersionID.value_or(0);
          result = std::move(app);
          return Ok();
        }

        if (app.Status == "archived") return Errorf("app was unpublished by an administrator");
        WorkflowAppVersionPO latest;
        if (Status s = readNewestWorkflowAppVersion(tx, ctx, app.ID, &latest); !s) {
          return Fail(s.error());
        }

        // Returns with Changed still false, AfterStatus empty and VersionID 0. A private app, or a
        // public one whose latest version is, say, rejected, goes on and gets a new copy.
        if (action == kManageMakePublic && app.Visibility == "public" &&
            (latest.Status == "pending_review" || latest.Status == "published")) {
          result = std::move(app);
          return Ok();
        }

        WorkflowAppVersionPO copy = latest;
        // Clears what belongs to the old row; AppID stays, so for make_public the copy joins the
        // same app.
        copy.ID = 0;
        copy.CreatedAt = now;
        copy.CreatedBy = user_id;
        copy.PublishedAt.reset();
        copy.ReviewReason.clear();

        WorkflowAppPO target;
        if (action == kManageDuplicate) {
          if (TrimSpace(duplicate_slug).empty()) return Errorf("duplicate slug is required");
          target = app;
          target.ID = 0;
          target.LegacyTemplateID.reset();
          target.LegacyWorkspaceID.clear();
          // The duplicate records the resolved workspace in this column alone, and an empty one is
          // stored as null.
          target.OstrandeWorkspaceID = app.WorkspaceID;
          if (app.WorkspaceID.empty()) target.OstrandeWorkspaceID.reset();
          target.Slug = std::string(duplicate_slug);
          target.Title = firstRunes(app.Title, kDuplicateTitleRunes) + " (copy)";
          target.Visibility = "private";
          target.Status = "published";
          // The source's pointer must not carry over, and the new one is unknown yet: the version
          // needs the app's id first, so the app is inserted, then the version, then the pointer
          // is set by the update below.
          target.PublishedVersionID.reset();
          target.LikeCount = 0;
          target.UseCount = 0;
          target.IsPinned = false;
          target.SortOrder = 0;
          target.AdminRevision = 0;
          target.HomepageVisible = true;
          target.CanvasVisible = true;
          target.MobileVisible = true;
          target.DeletedAt.reset();
          target.CreatedAt = now;
          target.UpdatedAt = now;
          if (Status s = tx.Create(ctx, &target); !s) return Fail(s.error());
          copy.AppID = target.ID;
          copy.Version = 1;
          copy.Status = "published";
          copy.PublishedAt = now;
        } else if (action == kManageMakePublic) {
          target = app;
          // With a latest version 1 the copy becomes 2; the row lock keeps two calls from deriving
          // the same number.
          copy.Version = latest.Version + 1;
          copy.Status = "pending_review";
          target.Visibility = "public";
          target.Status = "draft";
          target.PublishedVersionID.reset();
          target.AdminRevision = app.AdminRevision + 1;
        } else {
          return Errorf("invalid workflow app management action");
        }

        if (Status s = tx.Create(ctx, &copy); !s) return Fail(s.error());
        if (action == kManageDuplicate) target.PublishedVersionID = copy.ID;
        target.UpdatedAt = now;
        orm::ColumnMap columns;
        columns.Set("visibility", target.Visibility)
            .Set("status", target.Status)
            .Set("published_version_id", target.PublishedVersionID.has_value()
                                             ? orm::Arg(*target.PublishedVersionID)
                                             : orm::Arg(nullptr))
            .Set("updated_at", now)
            .Set("admin_revision", target.AdminRevision);
        Result<int64_t> n =
            tx.Model<WorkflowAppPO>().Where("id = ?", target.ID).Updates(ctx, columns);
        if (!n) return Fail(n.error());

        receipt.Changed = true;
        receipt.VersionID = copy.ID;
        receipt.AfterStatus = target.Status;
        receipt.Visibility = target.Visibility;
        // The app itself is now "draft", so the receipt reports the state of the new version
        // instead.
        if (action == kManageMakePublic) receipt.AfterStatus = copy.Status;
        if (action == kManageDuplicate) {
          receipt.NewAppID = target.ID;
          receipt.VersionID = latest.ID;
        }
        result = std::move(target);
        return Ok();
      });
  if (!st) return Fail(st.error());
  // Reached only on success, so a failed call leaves the caller's receipts as they were.
  for (WorkflowAppManagementReceipt* r : receipts) {
    if (r != nullptr) *r = receipt;
  }
  return result;
}

}  // namespace zelnor::workflow
