// Grants and purchase evidence of free generation.
//
// A grant is written once per campaign and workspace (the unique index decides the first) and
// afterwards replaced only by a refresh that names the stored rule hash (compare-and-set). An
// evidence check is one row per campaign, workspace and rule hash, held by one worker at a time
// under a lease: a claim raises lease_version, and page saves and finishes are compare-and-sets on
// that version and the "checking" status. No row locks and no transactions: nothing waits.
// The lease's end only lets another worker claim: a worker whose lease lapsed while nobody took the
// check over still holds it, and its saves and finish apply (nobody else can have written since);
// after a takeover every write of the old version fails with ErrStaleAllocation.
//
// sweep idlist: exempt ListCanvasFreeGrants, at most 128 campaign ids (more is refused with
// ErrIdentityConflict before any statement), bound as one array
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/workflow/freegeneration/policy.h"
#include "zelnor/workflow/freequeue/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

extern const Error ErrInvalidFreeGrant;         // "invalid free generation grant"
extern const Error ErrInvalidFreeGrantRefresh;  // "invalid free generation grant refresh"
extern const Error ErrInvalidEvidenceLease;     // "invalid evidence lease"
extern const Error ErrInvalidEvidenceProgress;  // "invalid evidence progress"
extern const Error ErrInvalidEvidenceResult;    // "invalid evidence result"

// Each writer refuses a text (an id, a source, a hash, a progress or diagnostic) that is not valid
// UTF-8 or holds a NUL byte with its invalid error above, before any statement.
//
// Stores g unless the workspace already has a grant under the campaign; answers the stored grant.
// Many workers saving one grant at once all answer it; an id that a grant of another campaign or
// workspace holds fails with the database's unique violation.
Result<std::optional<freegeneration::Grant>> SaveCanvasFreeGrantOnce(
    const Store& store, const Context& ctx, const freegeneration::Grant& g);
// Replaces the stored `previous` by `next` while its rule hash is unchanged; ErrEvidenceUnavailable
// when the grant is gone or another refresh changed it first.
Result<std::optional<freegeneration::Grant>> RefreshCanvasFreeGrant(
    const Store& store, const Context& ctx, const freegeneration::Grant& previous,
    const freegeneration::Grant& next);
// The grant of a campaign and workspace; nullopt when none (also for blank ids, unsent).
Result<std::optional<freegeneration::Grant>> GetCanvasFreeGrant(const Store& store,
                                                                const Context& ctx,
                                                                const std::string& campaign_id,
                                                                const std::string& workspace_id);
// The workspace's grants under the given campaigns (at most 128 ids), keyed by campaign.
Result<std::map<std::string, freegeneration::Grant>> ListCanvasFreeGrants(
    const Store& store, const Context& ctx, const std::string& workspace_id,
    const std::vector<std::string>& campaign_ids);

struct EvidenceClaim {
  std::optional<CanvasFreeEvidencePO> Row;  // the claimed row, or the row as read when not claimed
  bool Claimed = false;
};
// Creates the check when missing and claims it when its lease has lapsed and its retry time has
// come (status "checking", lease_version + 1, lease until now + lease).
Result<EvidenceClaim> ClaimCanvasFreeEvidence(const Store& store, const Context& ctx,
                                              const std::string& campaign_id,
                                              const std::string& workspace_id,
                                              const std::string& hash, const Time& now,
                                              Duration lease);
// Saves the scan's progress under the claimed lease; ErrStaleAllocation when the lease was lost.
Status SaveCanvasFreeEvidencePage(const Store& store, const Context& ctx,
                                  const CanvasFreeEvidencePO* row, int64_t next_page, int64_t total,
                                  const std::string& progress);
// Ends the claimed check as "complete" (the purchases stored, paging reset) or "unavailable" (the
// progress kept); ErrStaleAllocation when the lease was lost.
Status FinishCanvasFreeEvidence(
    const Store& store, const Context& ctx, const CanvasFreeEvidencePO* row,
    const std::string& status,
    const std::optional<std::vector<freegeneration::Purchase>>& purchases, const Time& retry_at,
    const std::string& diagnostic);

}  // namespace zelnor::workflow
