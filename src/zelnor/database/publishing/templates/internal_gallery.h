// Projects created from a gallery template on behalf of other services of the platform: the
// idempotent reservation of each request under the caller's own request id and its completion,
// a list of popular templates to offer beside one, and a batch view counter.
//
// A reservation is created "pending" and moves once to "completed". The primary key
// (caller_service, client_request_id) serialises concurrent reservations of one key: one insert
// wins, the others wait for it and get the stored row back; the conditional update lets at most one
// completion succeed. Blank or padded caller keys send nothing (writes refuse with CheckCallerID,
// the read answers none).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"

namespace zelnor::database {

inline constexpr std::string_view kInternalGalleryProjectCreatePending = "pending";
inline constexpr std::string_view kInternalGalleryProjectCreateCompleted = "completed";

// The reservation in force and whether this call created it.
struct ReserveInternalGalleryProjectCreateResult {
  InternalGalleryProjectCreatePO Reservation;
  bool Created = false;
};

// Stores row with status "pending" (its times filled when zero) unless its key is reserved: then
// the stored row comes back unchanged with Created false, whatever the new request names (the
// caller judges a retry that differs).
Result<ReserveInternalGalleryProjectCreateResult> ReserveInternalGalleryProjectCreate(
    const Database& db, const Context& ctx, InternalGalleryProjectCreatePO* row);

// Moves the pending reservation to "completed" with the project and thread; any other count of
// updated rows (missing, already completed) fails with "internal gallery project create
// reservation is not pending".
Status CompleteInternalGalleryProjectCreate(const Database& db, const Context& ctx,
                                            std::string_view callerService,
                                            std::string_view clientRequestID,
                                            std::string_view projectID, std::string_view threadID);

// The reservation of the key, or none.
Result<std::optional<InternalGalleryProjectCreatePO>> GetInternalGalleryProjectCreate(
    const Database& db, const Context& ctx, std::string_view callerService,
    std::string_view clientRequestID);

// The index the related candidates are read from in their order, over the approved, published,
// live templates, for the host's migration (the tests build it too).
inline constexpr std::string_view kTemplateRelatedCandidatesIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_templates_related_candidates ON templates (remix_count DESC, "
    "reviewed_at DESC, id) WHERE status = 'approved' AND is_published = true AND deleted_at IS "
    "NULL";

// Approved, published templates other than excludeID ("remix_count DESC, reviewed_at DESC, id
// ASC"), at most limit, 50 when limit is 0 or less. Public visibility is not required.
Result<std::vector<TemplatesPO>> ListInternalGalleryRelatedCandidates(const Database& db,
                                                                      const Context& ctx,
                                                                      int64_t excludeID, int limit);

// view_count + 1 once for every live template among ids (repeats counted once), without touching
// updated_at; no ids, no statement. One UPDATE whose sub-select locks the rows in ascending id
// first, so concurrent batches that share ids never deadlock.
Status IncrementTemplateViewCounts(const Database& db, const Context& ctx,
                                   const std::vector<int64_t>& ids);

}  // namespace zelnor::database
