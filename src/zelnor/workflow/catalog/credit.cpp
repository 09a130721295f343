/*
 * Pages through the homepage apps with their published versions and fills in credit costs that are
 * still null. Listing and filling use the same scope, so an app that left the home page after it
 * was listed is no longer found by the fill. The fill takes the whole candidate back and, in one
 * transaction, compares it with the locked rows before its first update. The version's cost is
 * settled before the app's, because the app's is copied from it.
 */
#include "zelnor/workflow/catalog/credit.h"

#include <set>
#include <utility>

#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/credit_internal.h"
#include "zelnor/workflow/catalog/versions.h"
#include "zelnor/workflow/catalog/versions_internal.h"

namespace zelnor::workflow {

using database::WorkflowAppPO;
using database::WorkflowAppVersionPO;

namespace {

constexpr int64_t kCreditCandidatePageMax = 100;

// Whether the locked version row is still the version the job read.
bool creditVersionUnchanged(const WorkflowAppVersionPO& locked,
                            const WorkflowAppVersionPO& candidate) {
  // The JSON columns are compared as text, so a candidate must carry them as they were read. The
  // cost is compared too: null when listed and 5 now means another writer came first, and the
  // candidate is stale.
  return locked.Status == "published" && locked.SnapshotJSON.text == candidate.SnapshotJSON.text &&
         locked.InterfaceJSON.text == candidate.InterfaceJSON.text &&
         locked.ExampleInputsJSON.text == candidate.ExampleInputsJSON.text &&
         locked.CreditCostCent == candidate.CreditCostCent;
}

}  // namespace

// The column names carry no table prefix, so q must not join a table that has the same columns.
void homepageWorkflowAppCreditScope(orm::Query<WorkflowAppPO>& q) {
  q.Where("visibility = ? AND status = ? AND homepage_visible = ? AND deleted_at IS NULL", "public",
          "published", true);
  // Without a published version, or with one that belongs to another app, the subquery yields
  // NULL; NULL = 'published' is not true, so the app drops out.
  q.Where(
      "(SELECT v.status FROM workflow_app_versions v WHERE v.id = "
      "workflow_apps.published_version_id "
      "AND v.app_id = workflow_apps.id) = ?",
      "published");
}

Result<std::vector<WorkflowAppCreditCandidate>> ListPublicWorkflowAppCreditCandidates(
    const Store& store, const Context& ctx, int64_t after_id, int64_t limit) {
  if (after_id < 0 || limit < 1 || limit > kCreditCandidatePageMax) {
    return Fail(Errorf("回填分页参数无效"));
  }
  const orm::Session& db = store.db();
  orm::Query<WorkflowAppPO> q = db.Model<WorkflowAppPO>();
  homepageWorkflowAppCreditScope(q);
  // Paging by id instead of by offset keeps later pages in place when apps leave the scope. With
  // ids 3, 5 and 9 and a limit of 2, the first page is 3 and 5, and the call with after_id 5
  // returns 9.
  q.Where("id > ?", after_id).Order("id ASC").Limit(limit);
  ZELNOR_ASSIGN_OR_RETURN(std::vector<WorkflowAppPO> apps, q.All(ctx));
  std::vector<WorkflowAppCreditCandidate> out;
  if (apps.empty()) return out;

  std::vector<int64_t> version_ids;
  for (const WorkflowAppPO& app : apps) {
    if (app.PublishedVersionID.has_value()) version_ids.push_back(*app.PublishedVersionID);
  }
  std::vector<WorkflowAppVersionPO> versions;
  if (!version_ids.empty()) {
    if (Status st = db.Model<WorkflowAppVersionPO>()
                        .Where("id = ANY(?)", orm::Array(version_ids))
                        .Order("version DESC")
                        .Find(ctx, &versions);
        !st) {
      return Fail(st.error());
    }
  }
  out.reserve(apps.size());
  for (WorkflowAppPO& app : apps) {
    WorkflowAppCreditCandidate c;
    // Matches by app id, at most 100 by 100 comparisons. A version row that vanished between the
    // two reads leaves Versions empty, and the fill refuses such a candidate with an error.
    for (const WorkflowAppVersionPO& v : versions) {
      if (v.AppID == app.ID) c.Versions.push_back(v);
    }
    c.App = std::move(app);
    out.push_back(std::move(c));
  }
  return out;
}

Result<bool> BackfillWorkflowAppCreditCost(const Store& store, const Context& ctx,
                                           const WorkflowAppCreditCandidate& candidate,
                                           const std::map<int64_t, int64_t>& costs) {
  if (!candidate.App.has_value() || candidate.Versions.empty()) {
    return Fail(Errorf("回填缺少 App 或版本"));
  }
  const WorkflowAppPO& given = *candidate.App;
  // No app has such an id: stale by definition, answered unsent.
  if (given.ID < 1) return false;
  // Every stale exit returns false before the first update, so a skipped candidate leaves no
  // partial write.
  Result<bool> applied = store.db().Transaction<bool>(ctx, [&](orm::Session& tx) -> Result<bool> {
    orm::Query<WorkflowAppPO> q = tx.Model<WorkflowAppPO>();
    homepageWorkflowAppCreditScope(q);
    q.Where("id = ?", given.ID).ForUpdate();
    ZELNOR_ASSIGN_OR_RETURN(std::optional<WorkflowAppPO> locked_app, q.FirstOrNone(ctx));
    if (!locked_app) return false;
    WorkflowAppPO& app = *locked_app;
    // The revision catches administrative edits to columns that are not compared here, such as the
    // title.
    if (app.AdminRevision != given.AdminRevision || !app.PublishedVersionID.has_value() ||
        !given.PublishedVersionID.has_value() ||
        *app.PublishedVersionID != *given.PublishedVersionID) {
      return false;
    }
    const int64_t published_id = *app.PublishedVersionID;
    // Read under the app's lock instead of taken from the candidate, which knows nothing of
    // versions newer than the published one.
    WorkflowAppVersionPO newest;
    if (Status s = readNewestWorkflowAppVersion(tx, ctx, app.ID, &newest); !s) {
      return Fail(s.error());
    }
    if (candidate.Versions.size() != 1 || candidate.Versions[0].ID != published_id) return false;
    const WorkflowAppVersionPO& read = candidate.Versions[0];

    ZELNOR_ASSIGN_OR_RETURN(std::vector<WorkflowAppVersionPO> locked,
                            tx.Model<WorkflowAppVersionPO>()
                                .Where("app_id = ? AND id = ?", app.ID, published_id)
                                .Order("id ASC")
                                .ForUpdate()
                                .All(ctx));
    if (locked.size() != 1 || !creditVersionUnchanged(locked[0], read)) return false;

    const WorkflowAppVersionPO& version = locked[0];
    // A version with no entry in costs is not an error: its stored cost, if it has one, can still
    // reach the app. The range is checked only for a cost about to be written, so a bad number for
    // a version that already has a cost is ignored.
    if (auto cost = costs.find(version.ID);
        cost != costs.end() && !version.CreditCostCent.has_value()) {
      if (cost->second < 0 || cost->second > kWorkflowAppMaxCreditCostCent) {
        return Fail(Errorf("回填积分超出安全范围"));
      }
      Result<int64_t> n = tx.Model<WorkflowAppVersionPO>()
                              .Where("id = ? AND credit_cost_cent IS NULL", version.ID)
                              .UpdateColumns(ctx, {{"credit_cost_cent", cost->second}});
      if (!n) return Fail(n.error());
      // newest was read before the update and still holds null. Without this line a fresh cost of
      // 120 would reach the version but not the app.
      if (version.ID == newest.ID) newest.CreditCostCent = cost->second;
    }
    // With version 1 published and version 2 pending, newest is version 2 and the app's cost stays
    // null even though version 1 has just received one.
    if (!app.CreditCostCent.has_value() && newest.ID == published_id &&
        newest.CreditCostCent.has_value()) {
      Result<int64_t> n = tx.Model<WorkflowAppPO>()
                              .Where("id = ? AND credit_cost_cent IS NULL", app.ID)
                              .UpdateColumns(ctx, {{"credit_cost_cent", *newest.CreditCostCent}});
      if (!n) return Fail(n.error());
    }
    return true;
  });
  return applied;
}

}  // namespace zelnor::workflow
