/*
 * Tracks project creation requests from other services through one row per (caller service, client
 * request id), and serves gallery templates with their view counts. A create request first
 * reserves its key, then completes the reservation once the project and thread exist; a read by
 * the same key shows where it stands. Nothing is held in memory between calls: an insert that
 * tolerates conflicts and an update conditional on status decide who wins when callers race.
 */
#include "zelnor/database/publishing/templates/internal_gallery.h"

#include <string>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

constexpr int kInternalGalleryRelatedDefaultLimit = 50;

// The filter on the whole key, shared by the reload, the completion and the read. It sends nothing
// itself; callers add a further condition or run it.
orm::Query<InternalGalleryProjectCreatePO> internalGalleryCreateByKey(
    const Database& db, std::string_view callerService, std::string_view clientRequestID) {
  return db.DB.Model<InternalGalleryProjectCreatePO>().Where(
      "caller_service = ? AND client_request_id = ?", callerService, clientRequestID);
}

// The service is checked first, so when both parts are bad the error is about the service.
Status checkInternalGalleryCreateKey(std::string_view callerService,
                                     std::string_view clientRequestID) {
  if (Status st = CheckCallerID("internal gallery caller service", callerService); !st) {
    return Fail(st.error());
  }
  if (Status st = CheckCallerID("internal gallery client request id", clientRequestID); !st) {
    return Fail(st.error());
  }
  return Ok();
}

}  // namespace

Result<ReserveInternalGalleryProjectCreateResult> ReserveInternalGalleryProjectCreate(
    const Database& db, const Context& ctx, InternalGalleryProjectCreatePO* row) {
  if (row == nullptr) return Fail(Errorf("internal gallery project create reservation is nil"));
  if (Status st = checkInternalGalleryCreateKey(row->CallerService, row->ClientRequestID); !st) {
    return Fail(st.error());
  }
  // Overwrites any status the caller set, in the caller's own row, so a reservation cannot start
  // out completed.
  row->Status = std::string(kInternalGalleryProjectCreatePending);
  // A conflict inserts no row and is not an error, so the count tells a new reservation (1) from
  // an existing one (0).
  Result<int64_t> inserted = db.DB.Model<InternalGalleryProjectCreatePO>()
                                 .OnConflict(orm::OnConflict::DoNothing())
                                 .Create(ctx, row);
  if (!inserted) return Fail(inserted.error());
  if (*inserted == 1) return ReserveInternalGalleryProjectCreateResult{*row, true};
  ReserveInternalGalleryProjectCreateResult out;
  // The key was taken, so the stored row is loaded into a fresh result whose Created is still
  // false; the caller's row is not the answer here, since it holds the new request's values.
  if (Status st = internalGalleryCreateByKey(db, row->CallerService, row->ClientRequestID)
                      .Take(ctx, &out.Reservation);
      !st) {
    return Fail(st.error());
  }
  return out;
}

Status CompleteInternalGalleryProjectCreate(const Database& db, const Context& ctx,
                                            std::string_view callerService,
                                            std::string_view clientRequestID,
                                            std::string_view projectID, std::string_view threadID) {
  if (Status st = checkInternalGalleryCreateKey(callerService, clientRequestID); !st) {
    return Fail(st.error());
  }
  // The status test is part of the UPDATE, not a read before it. Of two completions racing on one
  // key, the first changes 1 row and the second matches 0, so the second cannot replace the
  // project and thread.
  Result<int64_t> n = internalGalleryCreateByKey(db, callerService, clientRequestID)
                          .Where("status = ?", kInternalGalleryProjectCreatePending)
                          .Updates(ctx, {{"project_id", projectID},
                                         {"thread_id", threadID},
                                         {"status", kInternalGalleryProjectCreateCompleted}});
  if (!n) return Fail(n.error());
  if (*n != 1) return Error::New("internal gallery project create reservation is not pending");
  return Ok();
}

Result<std::optional<InternalGalleryProjectCreatePO>> GetInternalGalleryProjectCreate(
    const Database& db, const Context& ctx, std::string_view callerService,
    std::string_view clientRequestID) {
  if (BlankID(callerService) || BlankID(clientRequestID)) {
    return std::optional<InternalGalleryProjectCreatePO>{};
  }
  InternalGalleryProjectCreatePO row;
  Status st = internalGalleryCreateByKey(db, callerService, clientRequestID).Take(ctx, &row);
  if (!st) {
    // Only an absent row becomes an empty answer; other failures, such as a done context, are
    // still returned as errors.
    if (st.error().Is(orm::ErrRecordNotFound))
      return std::optional<InternalGalleryProjectCreatePO>{};
    return Fail(st.error());
  }
  return std::optional<InternalGalleryProjectCreatePO>(std::move(row));
}

Result<std::vector<TemplatesPO>> ListInternalGalleryRelatedCandidates(const Database& db,
                                                                      const Context& ctx,
                                                                      int64_t excludeID,
                                                                      int limit) {
  // The final id makes the order total, so equal templates come back in a stable order. Conditions
  // and order match kTemplateRelatedCandidatesIndexSQL; change them together or the index stops
  // serving this query.
  return db.DB.Model<TemplatesPO>()
      .Where("id <> ? AND status = ? AND is_published = ?", excludeID, "approved", true)
      .Order("remix_count DESC, reviewed_at DESC, id ASC")
      .Limit(limit > 0 ? limit : kInternalGalleryRelatedDefaultLimit)
      .All(ctx);
}

Status IncrementTemplateViewCounts(const Database& db, const Context& ctx,
                                   const std::vector<int64_t>& ids) {
  if (ids.empty()) return Ok();
  // The rows are locked in ascending id by the sub-select before they are updated: an UPDATE that
  // locked them as it met them would meet them in their physical order, which moves as rows are
  // rewritten, so two batches sharing ids could lock them in opposite orders and deadlock.
  const orm::Query<TemplatesPO> locked = db.DB.Model<TemplatesPO>()
                                             .Select("id")
                                             .Where("?", IDIn(db.DB, "id", ids))
                                             .Order("id")
                                             .ForNoKeyUpdate();
  // The IN set matches a row once however often its id is repeated: {4, 4, 9} adds 1 to rows 4 and
  // 9. COALESCE counts a null view_count as 0, and ids that match no row are not an error, so the
  // count is not checked.
  Result<int64_t> n =
      db.DB.Model<TemplatesPO>()
          .Where("id IN (?)", locked.AsExpr())
          .UpdateColumn(ctx, "view_count", orm::Expr("COALESCE(view_count, 0) + 1"));
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
