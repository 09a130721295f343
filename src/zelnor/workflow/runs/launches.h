// Solutions, the launches of solutions that other services request (keyed by the calling service
// and its request id; a failed launch can be reopened once) and the project creations they request
// (a "creating" row is a claim with updated_at as its heartbeat: released by deleting it, taken
// over when stale).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/workflow/runs/runs.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

struct ListSolutionsOption {
  std::string OwnerType;
  std::optional<int64_t> WorkspaceID;
  std::optional<int64_t> OwnerUserID;
  std::string Status;
  std::string Visibility;
  int Offset = 0;
  int Limit = 0;
};

Status CreateSolution(const Store& store, const Context& ctx, SolutionPO* solution);
Result<std::optional<SolutionPO>> GetSolutionByID(const Store& store, const Context& ctx,
                                                  const std::string& solution_id);
Result<Page<SolutionPO>> ListSolutions(const Store& store, const Context& ctx,
                                       const ListSolutionsOption* opt);

Result<std::optional<InternalSolutionLaunchPO>> GetInternalSolutionLaunch(
    const Store& store, const Context& ctx, const std::string& caller_service,
    const std::string& client_request_id);
// The launch id is trimmed of white space.
Result<std::optional<InternalSolutionLaunchPO>> GetInternalSolutionLaunchByLaunchID(
    const Store& store, const Context& ctx, const std::string& launch_id);
Status CreateInternalSolutionLaunch(const Store& store, const Context& ctx,
                                    InternalSolutionLaunchPO* launch);
Status SaveInternalSolutionLaunch(const Store& store, const Context& ctx,
                                  InternalSolutionLaunchPO* launch);
// "failed" to "creating" in one conditional update (error and completion cleared); whether it did.
Result<bool> ReopenFailedInternalSolutionLaunch(const Store& store, const Context& ctx,
                                                const std::string& launch_id);

Result<std::optional<InternalWorkflowProjectCreatePO>> GetInternalWorkflowProjectCreate(
    const Store& store, const Context& ctx, const std::string& caller_service,
    const std::string& client_request_id);
Status CreateInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                           InternalWorkflowProjectCreatePO* create);
Status SaveInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                         InternalWorkflowProjectCreatePO* create);
// Deletes the row while it is "creating"; any other row, or none, is left alone without error.
Status ReleaseInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                            const std::string& create_id);
// Renews the heartbeat of a "creating" row last beaten before stale_before; whether it did.
Result<bool> ReclaimInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                                  const std::string& create_id,
                                                  const Time& stale_before);

}  // namespace zelnor::workflow
