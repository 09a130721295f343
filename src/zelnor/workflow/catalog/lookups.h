// The small reads and counters around a workflow app: lookups by id, ids, slug and first source
// canvas; the app's public workspace; likes with a maintained counter; the use count. None runs
// under the account-deletion guard. Lookups never return deleted apps, and set WorkspaceID to the
// app's OstrandeWorkspaceID.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// The undeleted app with this id; none when there is none. Failures: "get workflow app: %w".
Result<std::optional<database::WorkflowAppPO>> GetWorkflowAppByID(const Store& store,
                                                                  const Context& ctx,
                                                                  int64_t app_id);

// The undeleted apps among the ids, by id (each once); no statement for no ids. Failures: "get
// workflow apps by ids: %w".
Result<std::map<int64_t, database::WorkflowAppPO>> GetWorkflowAppsByIDs(
    const Store& store, const Context& ctx, std::span<const int64_t> app_ids);

// The undeleted app with the slug (trimmed); none, without a statement, for a blank slug.
// Failures: "get workflow app by slug: %w".
Result<std::optional<database::WorkflowAppPO>> GetWorkflowAppBySlug(const Store& store,
                                                                    const Context& ctx,
                                                                    std::string_view slug);

// The undeleted app (lowest id first) whose version 1 was frozen from exactly this project and
// canvas (both trimmed); none, without a statement, when either is blank. Failures: "get workflow
// app by version source: %w".
Result<std::optional<database::WorkflowAppPO>> GetWorkflowAppByVersionSource(
    const Store& store, const Context& ctx, std::string_view source_project_id,
    std::string_view source_canvas_id);

// The app's public workspace: its public id when set (checked), else its legacy id's mapping, else
// "". Errors of the workspace lookups come back unchanged.
Result<std::string> ResolveWorkflowAppWorkspaceID(const Store& store, const Context& ctx,
                                                  const database::WorkflowAppPO& app);

// Whether the user likes the app; false without a statement for user ids of 0 or less. Failures:
// "check workflow app like: %w".
Result<bool> IsWorkflowAppLiked(const Store& store, const Context& ctx, int64_t app_id,
                                int64_t user_id);

// The ids among app_ids that the user likes, each mapped to true; empty without a statement for no
// ids or a user id of 0 or less. Failures: "list workflow app likes: %w".
Result<std::map<int64_t, bool>> GetWorkflowAppLikedSet(const Store& store, const Context& ctx,
                                                       std::span<const int64_t> app_ids,
                                                       int64_t user_id);

struct SetWorkflowAppLikedResult {
  int64_t LikeCount = 0;  // the app's like count after the change
  bool Liked = false;     // the flag as passed
};

// Likes or unlikes the app in one transaction under the app's row lock; the counter moves by one
// from its locked value when a like row was inserted or deleted, never below 0. A user id below 1
// (which the liked test, the liked set and the liked-only listing treat as liking nothing) and a
// missing or deleted app are orm::ErrRecordNotFound, the user id before any statement; every
// failure comes back as "set workflow app like: %w".
Result<SetWorkflowAppLikedResult> SetWorkflowAppLiked(const Store& store, const Context& ctx,
                                                      int64_t app_id, int64_t user_id, bool liked);

// use_count + 1 in one statement, updated_at left alone. A missing or deleted app is
// orm::ErrRecordNotFound (unwrapped); other failures "increment workflow app use count: %w".
Status IncrementWorkflowAppUseCount(const Store& store, const Context& ctx, int64_t app_id);

}  // namespace zelnor::workflow
