// The built-in utility tools of the catalogue: reads, likes and uses. Only "active" tools are
// offered, liked or used. A like or a use locks the tool row (FOR UPDATE) before it touches a
// like or use row and the count, and the baseline script of the tool tables locks every tool row
// before it counts them, so a tool's stored counts stay its baseline plus its like and use rows.
// Database errors, orm::ErrRecordNotFound among them, come back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// The active tool with this id; orm::ErrRecordNotFound when it is missing or inactive (and, unsent,
// for a blank or padded id).
Result<database::WorkflowUtilityToolPO> GetWorkflowUtilityTool(const Store& store,
                                                               const Context& ctx,
                                                               std::string_view tool_id);

// Every active tool, by tool id.
Result<std::vector<database::WorkflowUtilityToolPO>> ListWorkflowUtilityTools(const Store& store,
                                                                              const Context& ctx);

// Whether the user likes the tool, whatever its status; false without a statement for a user id of
// 0 or less or a blank tool id.
Result<bool> WorkflowUtilityToolLiked(const Store& store, const Context& ctx,
                                      std::string_view tool_id, int64_t user_id);

// The ids of the tools the user likes, whatever their status, in no set order; empty without a
// statement for a user id of 0 or less.
Result<std::vector<std::string>> ListLikedWorkflowUtilityToolIDs(const Store& store,
                                                                 const Context& ctx,
                                                                 int64_t user_id);

// The active tools the user likes, the latest like first (then by tool id).
Result<std::vector<database::WorkflowUtilityToolPO>> ListFavoriteWorkflowUtilityTools(
    const Store& store, const Context& ctx, int64_t user_id);

// Likes or unlikes the active tool in one transaction: the tool row FOR UPDATE, then the like row
// (an insert that skips an existing one, or a delete), then like_count written from the locked
// value, one up for an inserted like, one down for a deleted one but never below 0, written even
// when unchanged. Returns the new count. A user id below 1 is orm::ErrRecordNotFound before any
// statement; so is a blank or padded tool id; a missing or inactive tool is orm::ErrRecordNotFound.
Result<int64_t> SetWorkflowUtilityToolLiked(const Store& store, const Context& ctx,
                                            std::string_view tool_id, int64_t user_id, bool liked);

// Counts the use of the active tool in a project once: in one transaction the tool row FOR UPDATE,
// the use row inserted unless the (tool, project) row exists (the first user stays), and
// use_count + 1 only when it was inserted. A user id below 1 or an empty project id: "user and
// project are required"; a blank or padded tool or project id is refused unsent (wrapping
// orm::ErrRecordNotFound); a missing or inactive tool is orm::ErrRecordNotFound.
Status RecordWorkflowUtilityToolUse(const Store& store, const Context& ctx,
                                    std::string_view tool_id, std::string_view project_id,
                                    int64_t user_id);

}  // namespace zelnor::workflow
