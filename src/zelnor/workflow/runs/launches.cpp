/*
 * Stores and reads solutions, solution launches and workflow project creations through the store's
 * ORM session. Lookups by key end in one helper that turns a missing row into an empty optional,
 * so callers can tell absence from a database error. State changes that may race are single
 * conditional statements whose row count or returned rows decide who won, so no method holds a
 * lock or opens a transaction. For project creations the claim version runs through create, save,
 * reclaim and release: the holder must pass on the version it got, or its writes match no row.
 * Database errors are wrapped with %w, so the cause can still be tested for.
 */
#include "zelnor/workflow/runs/launches.h"

#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/errors.h"

namespace zelnor::workflow {

// The save wraps this value with %w, so callers should test for it with Is and not compare the
// message text.
const Error ErrInternalWorkflowProjectCreateStale =
    Error::New("internal workflow project create claim is stale");

namespace {

// These words are compared with stored status values in SQL. The creating status serves both
// launches and project creations, so changing it would leave rows already stored unmatched by
// reclaim and release.
constexpr std::string_view kLaunchCreating = "creating";
constexpr std::string_view kLaunchFailed = "failed";

// Takes the query by value and uses it up. Ordering by id makes the choice repeatable should the
// filter match several rows: the lowest id wins. The what text becomes the prefix of a wrapped
// error.
template <class T>
Result<std::optional<T>> firstLaunchRow(orm::Query<T> q, const Context& ctx, const char* what) {
  Result<std::optional<T>> row = std::move(q).Order("id ASC").Limit(1).TakeOrNone(ctx);
  if (!row) return Fail(Errorf("%s: %w", what, row.error()));
  return row;
}

}  // namespace

// Inserts only. A duplicate key therefore comes back as a wrapped unique violation and does not
// overwrite the stored solution.
Status CreateSolution(const Store& store, const Context& ctx, SolutionPO* solution) {
  if (solution == nullptr) return Error::New("create solution: solution is required");
  if (Status st = store.db().Create(ctx, solution); !st) {
    return Fail(Errorf("create solution: %w", st.error()));
  }
  return Ok();
}

Result<std::optional<SolutionPO>> GetSolutionByID(const Store& store, const Context& ctx,
                                                  const std::string& solution_id) {
  // A blank id answers "no row" without sending a statement.
  if (database::BlankID(solution_id)) return std::optional<SolutionPO>();
  return firstLaunchRow(store.db().Model<SolutionPO>().Where("solution_id = ?", solution_id), ctx,
                        "get solution by id");
}

// Counts and fetches with one query object: filters are added first, then the count, then order
// and paging. A null opt behaves like a default option, with no filter and no paging.
Result<Page<SolutionPO>> ListSolutions(const Store& store, const Context& ctx,
                                       const ListSolutionsOption* opt) {
  const ListSolutionsOption none;
  const ListSolutionsOption& o = opt != nullptr ? *opt : none;
  orm::Query<SolutionPO> q = store.db().Model<SolutionPO>();
  if (!o.OwnerType.empty()) q.Where("owner_type = ?", o.OwnerType);
  // The optional ids are tested for presence and not for value, so an id of 0 still filters. Empty
  // strings in the other filters mean "don't filter".
  if (o.WorkspaceID) q.Where("workspace_id = ?", *o.WorkspaceID);
  if (o.OwnerUserID) q.Where("owner_user_id = ?", *o.OwnerUserID);
  if (!o.Status.empty()) q.Where("status = ?", o.Status);
  if (!o.Visibility.empty()) q.Where("visibility = ?", o.Visibility);
  Page<SolutionPO> page;
  // Counting has to come before Limit and Offset are set, so that Total covers all matching rows.
  // With three solutions, Limit 1 and Offset 1, Total is 3 while Items holds one.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(Errorf("count solutions: %w", total.error()));
  page.Total = *total;
  // The id breaks ties between rows with equal created_at, which keeps page borders stable from
  // call to call.
  q.Order("created_at DESC, id DESC");
  // Zero or a negative number leaves the query without a limit, so a default option loads all
  // matches.
  if (o.Limit > 0) q.Limit(o.Limit);
  if (o.Offset > 0) q.Offset(o.Offset);
  if (Status st = q.Find(ctx, &page.Items); !st) {
    return Fail(Errorf("list solutions: %w", st.error()));
  }
  return page;
}

// Both parts of the key are compared as given. Unlike the launch id below, they are not trimmed,
// so " svc" does not find a row stored under "svc".
Result<std::optional<InternalSolutionLaunchPO>> GetInternalSolutionLaunch(
    const Store& store, const Context& ctx, const std::string& caller_service,
    const std::string& client_request_id) {
  if (database::BlankID(caller_service) || database::BlankID(client_request_id)) {
    return std::optional<InternalSolutionLaunchPO>();
  }
  return firstLaunchRow(
      store.db().Model<InternalSolutionLaunchPO>().Where(
          "caller_service = ? AND client_request_id = ?", caller_service, client_request_id),
      ctx, "get internal solution launch");
}

Result<std::optional<InternalSolutionLaunchPO>> GetInternalSolutionLaunchByLaunchID(
    const Store& store, const Context& ctx, const std::string& launch_id) {
  const std::string id(TrimSpace(launch_id));
  if (id.empty()) return std::optional<InternalSolutionLaunchPO>();
  return firstLaunchRow(store.db().Model<InternalSolutionLaunchPO>().Where("launch_id = ?", id),
                        ctx, "get internal solution launch by launch id");
}

// The insert is also the duplicate check: a second launch for the same caller and request id fails
// with a unique violation, which callers can recognise through the wrapped error.
Status CreateInternalSolutionLaunch(const Store& store, const Context& ctx,
                                    InternalSolutionLaunchPO* launch) {
  if (launch == nullptr) return Error::New("internal solution launch is required");
  if (Status st = store.db().Create(ctx, launch); !st) {
    return Fail(Errorf("create internal solution launch: %w", st.error()));
  }
  return Ok();
}

// This save carries no version or status condition, unlike the save of a project creation further
// down.
Status SaveInternalSolutionLaunch(const Store& store, const Context& ctx,
                                  InternalSolutionLaunchPO* launch) {
  if (launch == nullptr) return Error::New("internal solution launch is required");
  if (Status st = store.db().Save(ctx, launch); !st) {
    return Fail(Errorf("save internal solution launch: %w", st.error()));
  }
  return Ok();
}

Result<bool> ReopenFailedInternalSolutionLaunch(const Store& store, const Context& ctx,
                                                const std::string& launch_id) {
  const std::string id(TrimSpace(launch_id));
  // A blank id is an error here, while the lookups answer it with an empty optional.
  if (Status st = database::CheckCallerID("launch id", id); !st) return Fail(st.error());
  // The status in the condition makes this a compare-and-set. Of several callers racing on one
  // failed launch, the first update turns it to creating and the others then match nothing.
  Result<int64_t> changed =
      store.db()
          .Model<InternalSolutionLaunchPO>()
          .Where("launch_id = ? AND status = ?", id, std::string(kLaunchFailed))
          .UpdateColumns(ctx, orm::ColumnMap{{"status", std::string(kLaunchCreating)},
                                             {"completed_at", nullptr},
                                             {"last_error", std::string()},
                                             {"updated_at", store.db().Now()}});
  if (!changed) {
    return Fail(Errorf("reopen failed internal solution launch: %w", changed.error()));
  }
  // False covers both an unknown launch and one that is not failed; the caller has to read the row
  // to tell them apart.
  return *changed == 1;
}

Result<std::optional<InternalWorkflowProjectCreatePO>> GetInternalWorkflowProjectCreate(
    const Store& store, const Context& ctx, const std::string& caller_service,
    const std::string& client_request_id) {
  if (database::BlankID(caller_service) || database::BlankID(client_request_id)) {
    return std::optional<InternalWorkflowProjectCreatePO>();
  }
  return firstLaunchRow(
      store.db().Model<InternalWorkflowProjectCreatePO>().Where(
          "caller_service = ? AND client_request_id = ?", caller_service, client_request_id),
      ctx, "get internal workflow project create");
}

// The fence starts here. Whatever version the record carried is replaced by 1 before the insert,
// and the holder keeps using this record for its later save or release.
Status CreateInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                           InternalWorkflowProjectCreatePO* create) {
  if (create == nullptr) return Error::New("internal workflow project create is required");
  const int64_t before = create->ClaimVersion;
  create->ClaimVersion = 1;
  if (Status st = store.db().Create(ctx, create); !st) {
    // Puts the caller's version back, so a failed insert does not leave the record looking like a
    // holder of claim 1. A record that came with 2 still has 2 after a unique violation.
    create->ClaimVersion = before;
    return Fail(Errorf("create internal workflow project create: %w", st.error()));
  }
  return Ok();
}

namespace {

// The stored row's write under the record's claim version: every column but the key and the
// version; whether the row was written.
Result<bool> saveFencedProjectCreate(const orm::Session& db, const Context& ctx,
                                     InternalWorkflowProjectCreatePO* create) {
  // One reading of the clock serves both the row and the record, so their timestamps agree after
  // the save.
  const Time now = db.Now();
  const Time created = create->CreatedAt.IsZero() ? now : create->CreatedAt;
  // Checking the version inside the UPDATE leaves no gap between check and write. If A holds
  // version 1 and a takeover has raised the row to 2, A's update matches zero rows. Writing
  // updated_at also renews the heartbeat that the reclaim compares.
  ZELNOR_ASSIGN_OR_RETURN(
      int64_t written,
      db.Model<InternalWorkflowProjectCreatePO>()
          .Where("id = ? AND claim_version = ?", create->ID, create->ClaimVersion)
          .UpdateColumns(ctx, orm::ColumnMap{{"create_id", create->CreateID},
                                             {"caller_service", create->CallerService},
                                             {"client_request_id", create->ClientRequestID},
                                             {"request_fingerprint", create->RequestFingerprint},
                                             {"user_id", create->UserID},
                                             {"workspace_id", create->WorkspaceID},
                                             {"project_id", create->ProjectID},
                                             {"thread_id", create->ThreadID},
                                             {"canvas_id", create->CanvasID},
                                             {"response_payload", create->ResponsePayload},
                                             {"status", create->Status},
                                             {"last_error", create->LastError},
                                             {"created_at", created},
                                             {"updated_at", now},
                                             {"completed_at", create->CompletedAt}}));
  if (written == 0) return false;
  // The record's timestamps change only after a successful write, so a refused save leaves it as
  // the caller passed it.
  create->CreatedAt = created;
  create->UpdatedAt = now;
  return true;
}

}  // namespace

Status SaveInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                         InternalWorkflowProjectCreatePO* create) {
  if (create == nullptr) return Error::New("internal workflow project create is required");
  const orm::Session& db = store.db();
  // An ID of 0 means the record was never given a row id, so there is nothing to fence and it goes
  // straight to the insert.
  if (create->ID != 0) {
    Result<bool> written = saveFencedProjectCreate(db, ctx, create);
    if (!written) return Fail(Errorf("save internal workflow project create: %w", written.error()));
    if (*written) return Ok();
    // Zero rows written has two causes, and this query separates them: the row exists under
    // another version, which is stale, or there is no row with this id.
    Result<bool> stored =
        db.Model<InternalWorkflowProjectCreatePO>().Where("id = ?", create->ID).Exists(ctx);
    if (!stored) return Fail(Errorf("save internal workflow project create: %w", stored.error()));
    if (*stored) {
      return Fail(Errorf("save internal workflow project create: %w",
                         ErrInternalWorkflowProjectCreateStale));
    }
  }
  // No stored row: the record is inserted as it stands.
  if (Status st = db.Save(ctx, create); !st) {
    return Fail(Errorf("save internal workflow project create: %w", st.error()));
  }
  return Ok();
}

// Status and version must both match. A finished creation survives a late release, and so does a
// claim that someone else has taken over. The deleted count is not reported, so Ok does not prove
// that a row went away.
Status ReleaseInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                            const std::string& create_id, int64_t claim_version) {
  if (Status st = database::CheckCallerID("create id", create_id); !st) return Fail(st.error());
  Result<int64_t> deleted =
      store.db().Exec(ctx,
                      "DELETE FROM internal_workflow_project_creates WHERE create_id = ? AND "
                      "status = ? AND claim_version = ?",
                      create_id, std::string(kLaunchCreating), claim_version);
  if (!deleted) {
    return Fail(Errorf("release internal workflow project create: %w", deleted.error()));
  }
  return Ok();
}

Result<bool> ReclaimInternalWorkflowProjectCreate(const Store& store, const Context& ctx,
                                                  const std::string& create_id,
                                                  const Time& stale_before,
                                                  int64_t* claim_version) {
  if (Status st = database::CheckCallerID("create id", create_id); !st) return Fail(st.error());
  // Renewing updated_at and raising the version in the same statement lets one caller win. The
  // comparison is strict: a row last beaten exactly at stale_before is not taken. RETURNING hands
  // back the raised version, for instance 2 after a first takeover of a row created with 1.
  Result<orm::ResultSet> taken = store.db().Query(
      ctx,
      "UPDATE internal_workflow_project_creates SET updated_at = ?, claim_version = "
      "claim_version + 1 WHERE create_id = ? AND status = ? AND updated_at < ? RETURNING "
      "claim_version",
      store.db().Now(), create_id, std::string(kLaunchCreating), stale_before);
  if (!taken) {
    return Fail(Errorf("reclaim internal workflow project create: %w", taken.error()));
  }
  // When nothing was taken, *claim_version is left untouched, so callers must look at the result
  // before using it.
  if (taken->size() != 1) return false;
  if (claim_version != nullptr) *claim_version = taken->At(0, 0).int_value();
  return true;
}

}  // namespace zelnor::workflow
