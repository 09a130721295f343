// Solutions, the launches of solutions that other services request (keyed by the calling service
// and its request id; a failed launch can be reopened once) and the project creations they request
// (a "creating" row is a claim with updated_at as its heartbeat: released by deleting it, taken
// over when stale).
//
// The claim is fenced by claim_version, which travels in the holder's record: a create stores 1, a
// takeover raises it by one. A save of a stored row writes it only while the row still carries the
// record's version (ErrInternalWorkflowProjectCreateStale otherwise, nothing written), and a
// release deletes only the holder's own claim, so a holder displaced while it was slow changes
// nothing. Rows from before the fence carry 0, and a holder that read its row back carries its
// version.
//
// sweep replay: exempt GetInternalSolutionLaunch, a read by the caller's request id; the create
// and save of a launch are the writes its replay goes through
// sweep replay: exempt GetInternalWorkflowProjectCreate, a read by the caller's request id; the
// claim's create and reclaim are the writes its replay goes through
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

// "internal workflow project create claim is stale": the save's record carries another claim
// version than the stored row (the claim was taken over).
extern const Error ErrInternalWorkflowProjectCreateStale;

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
// Inserts the claim with claim version 1 (also set in the record).
Status CreateInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                           InternalWorkflowProjectCreatePO* create);
// Writes every column of a stored row by id while its claim version is the record's (the version
// itself unchanged); ErrInternalWorkflowProjectCreateStale, nothing written, when the row carries
// another. A record without a stored row is inserted.
Status SaveInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                         InternalWorkflowProjectCreatePO* create);
// Deletes the row while it is "creating" under the given claim version; any other row, or none, is
// left alone without error.
Status ReleaseInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                            const std::string& create_id, int64_t claim_version);
// Takes over a "creating" row last beaten before stale_before: renews its heartbeat and raises its
// claim version; whether it did. The new version goes to *claim_version when given.
Result<bool> ReclaimInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                                  const std::string& create_id,
                                                  const Time& stale_before,
                                                  int64_t* claim_version = nullptr);

}  // namespace zelnor::workflow
