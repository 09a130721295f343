/*
 * Turns a reorder request into position numbers in one transaction: it reads and locks the
 * filtered catalogue, plans the new order in memory, then writes the apps whose number differs.
 * The plan works on light catalogPlace values and pointers into them; whole records are loaded
 * afterwards, for the apps to renumber. Revision checks, updates and audit rows share that
 * transaction, so an error returned at any step leaves the stored order as it was.
 */
#include "zelnor/workflow/catalog/order.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/audit.h"
#include "zelnor/workflow/catalog/audit_internal.h"
#include "zelnor/workflow/catalog/errors.h"
#include "zelnor/workflow/catalog/listing_internal.h"

namespace zelnor::workflow {

using database::WorkflowAppAuditPO;
using database::WorkflowAppPO;

namespace {

// Positions run from 0 to this value at most.
constexpr size_t kMaxSortOrderGroup = 1000001;

bool validReorder(const WorkflowAppReorderOption& o) {
  return o.OperatorID > 0 && o.AppID > 0 && o.TargetAppID > 0 && o.AppID != o.TargetAppID &&
         o.ExpectedRevision >= 0 && o.TargetExpectedRevision >= 0 &&
         (o.Placement == "before" || o.Placement == "after");
}

// What places an app in the catalogue order, and its revision.
struct catalogPlace {
  int64_t ID = 0;
  bool IsPinned = false;
  int64_t SortOrder = 0;
  Time UpdatedAt;
  int64_t AdminRevision = 0;
};

// The catalogue order within a group: sort_order, then the newest update, then the highest id.
bool sortsBefore(const catalogPlace* a, const catalogPlace* b) {
  // Stored values may have gaps or repeat, so ties need the later keys. Ids differ, which makes
  // the order total and the sort result unambiguous.
  if (a->SortOrder != b->SortOrder) return a->SortOrder < b->SortOrder;
  if (const int c = a->UpdatedAt.Compare(b->UpdatedAt); c != 0) return c > 0;
  return a->ID > b->ID;
}

}  // namespace

Status ReorderPublishedWorkflowApp(const Store& store, const Context& ctx,
                                   const WorkflowAppReorderOption& option) {
  if (!validReorder(option)) return Errorf("invalid app reorder request");
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    orm::Query<WorkflowAppPO> q =
        tx.Model<WorkflowAppPO>()
            .Table("workflow_apps a")
            .Joins("LEFT JOIN workflow_app_versions v ON v.id = a.published_version_id")
            .Where("a.deleted_at IS NULL AND a.visibility = ? AND a.status = ? AND v.status = ?",
                   "public", "published", "published");
    if (Status st = filterWorkflowAppListVersions(tx, ctx, q, "v", option.VersionFilter); !st) {
      return Fail(st.error());
    }
    // The lock covers the whole catalogue; only what places an app is read here, the whole
    // records of the apps that move come after the plan.
    std::vector<std::tuple<int64_t, bool, int64_t, Time, int64_t>> rows;
    // Rows are locked in ascending id order, so two reorders meet on the first shared row instead
    // of each holding one the other needs. The lock names "a" because PostgreSQL refuses FOR
    // UPDATE on the nullable side of a LEFT JOIN.
    if (Status st = q.Select("a.id, a.is_pinned, a.sort_order, a.updated_at, a.admin_revision")
                        .Order("a.id ASC")
                        .Lock(orm::LockStrength::kUpdate, orm::LockWait::kWait, "a")
                        .Scan(ctx, &rows);
        !st) {
      return Fail(st.error());
    }
    std::vector<catalogPlace> places;
    places.reserve(rows.size());
    const catalogPlace* moved = nullptr;
    const catalogPlace* target = nullptr;
    for (auto& [id, pinned, sort_order, updated_at, revision] : rows) {
      places.push_back({id, pinned, sort_order, updated_at, revision});
    }
    // Pointers are taken after the vector is filled, and it must not grow from here on: moved,
    // target and group all point into it.
    for (const catalogPlace& p : places) {
      if (p.ID == option.AppID) moved = &p;
      if (p.ID == option.TargetAppID) target = &p;
    }
    // Checked under the row locks, so the revisions stay true until commit.
    if (moved == nullptr || target == nullptr || moved->AdminRevision != option.ExpectedRevision ||
        target->AdminRevision != option.TargetExpectedRevision) {
      return ErrWorkflowAppConflict;
    }
    if (moved->IsPinned != target->IsPinned) {
      return Errorf("pinned and regular apps must be reordered separately");
    }

    std::vector<const catalogPlace*> group;
    for (const catalogPlace& p : places) {
      if (p.IsPinned == moved->IsPinned) group.push_back(&p);
    }
    std::sort(group.begin(), group.end(), sortsBefore);
    const auto position = [&](const catalogPlace* p) {
      return static_cast<size_t>(std::find(group.begin(), group.end(), p) - group.begin());
    };
    const size_t from = position(moved);
    size_t to = position(target);
    // Both indexes count the list with the moved app still in it; removing it shifts later apps
    // down by one. Moving B after D in A B C D E: from 1, to 3, then 2, then 3, and inserting at 3
    // into A C D E gives A C D B E.
    if (from < to) --to;
    if (option.Placement == "after") ++to;
    // C before D gives from 2 and to 3, then 2: nothing moves, and existing gaps stay too.
    if (from == to) return Ok();
    group.erase(group.begin() + static_cast<std::ptrdiff_t>(from));
    group.insert(group.begin() + static_cast<std::ptrdiff_t>(to), moved);
    // A group of 1,000,001 still passes, its last position being 1,000,000.
    if (group.size() > kMaxSortOrderGroup) {
      return Errorf("app catalog exceeds the supported sort order range");
    }

    std::vector<int64_t> changed;
    for (size_t i = 0; i < group.size(); ++i) {
      if (group[i]->SortOrder != static_cast<int64_t>(i)) changed.push_back(group[i]->ID);
    }
    std::vector<WorkflowAppPO> records;
    if (!changed.empty()) {
      if (Status st = tx.Model<WorkflowAppPO>()
                          .Where("id = ANY(?)", orm::Array(changed))
                          .Find(ctx, &records);
          !st) {
        return Fail(st.error());
      }
    }
    std::unordered_map<int64_t, WorkflowAppPO*> by_id;
    for (WorkflowAppPO& r : records) by_id.emplace(r.ID, &r);

    const Time now = tx.Now();
    std::vector<WorkflowAppAuditPO> audit;
    for (size_t i = 0; i < group.size(); ++i) {
      const auto sort_order = static_cast<int64_t>(i);
      // Apps already at their position keep their revision and update time.
      if (group[i]->SortOrder == sort_order) continue;
      auto found = by_id.find(group[i]->ID);
      if (found == by_id.end()) return ErrWorkflowAppConflict;  // not reachable under the lock
      WorkflowAppPO& app = *found->second;
      // Must be taken before the fields below change, or both snapshots would show the new values.
      Result<std::string> before = workflowAppAuditSnapshot(app);
      if (!before) return Fail(before.error());
      app.SortOrder = sort_order;
      app.AdminRevision = app.AdminRevision + 1;
      app.UpdatedAt = now;
      Result<int64_t> n = tx.Model<WorkflowAppPO>()
                              .Where("id = ?", app.ID)
                              .UpdateColumns(ctx, {{"sort_order", app.SortOrder},
                                                   {"admin_revision", app.AdminRevision},
                                                   {"updated_at", now}});
      if (!n) return Fail(n.error());
      Result<std::string> after = workflowAppAuditSnapshot(app);
      if (!after) return Fail(after.error());
      WorkflowAppAuditPO& row = audit.emplace_back();
      row.AppID = app.ID;
      row.VersionID = app.PublishedVersionID;
      row.OperatorID = option.OperatorID;
      row.Action = "reorder";
      row.Reason = "调整已发布应用排序";
      row.BeforeJSON = orm::Json(std::move(*before));
      row.AfterJSON = orm::Json(std::move(*after));
    }
    // The batch goes in last, inside the transaction, so a failed audit insert also undoes the
    // updates above.
    return insertWorkflowAppAuditRows(tx, ctx, &audit);
  });
}

}  // namespace zelnor::workflow
