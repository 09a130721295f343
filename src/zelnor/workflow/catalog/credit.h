// The credit cost backfill of the public homepage apps: a host job pages through the candidates,
// computes the costs of each published version outside this system and asks the store to fill the
// costs still missing (credit_cost_cent, hundredths of a credit). The fill re-checks under row
// locks that the app and its published version are exactly what the job read; a stale candidate
// is skipped without writing, and a stored cost is never overwritten.
//
// Lock order of a fill: the app row (FOR UPDATE), then its published version row (FOR UPDATE), as
// the administrative actions lock the app row first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// An app as the job read it, with its published version.
struct WorkflowAppCreditCandidate {
  std::optional<database::WorkflowAppPO> App;
  std::vector<database::WorkflowAppVersionPO> Versions;
};

// The largest cost a fill writes: 2^53 - 1.
inline constexpr int64_t kWorkflowAppMaxCreditCostCent = 9007199254740991;

// The homepage apps with id above after_id, in id order, at most limit, each with its published
// version (the versions read in one statement). A negative after_id or a limit outside 1..100:
// "回填分页参数无效", unsent. The next page starts after the last app id returned.
Result<std::vector<WorkflowAppCreditCandidate>> ListPublicWorkflowAppCreditCandidates(
    const Store& store, const Context& ctx, int64_t after_id, int64_t limit);

// Fills the missing costs (version id -> cost) of the candidate's published version and then of
// the app, when the app's newest version is that published version. True when the candidate was
// still current (whether or not a column changed), false when it was skipped as stale (nothing
// written). A candidate without app or versions: "回填缺少 App 或版本"; a cost to write outside
// 0..2^53-1: "回填积分超出安全范围", nothing written. Database errors come back unchanged.
Result<bool> BackfillWorkflowAppCreditCost(const Store& store, const Context& ctx,
                                           const WorkflowAppCreditCandidate& candidate,
                                           const std::map<int64_t, int64_t>& costs);

}  // namespace zelnor::workflow
