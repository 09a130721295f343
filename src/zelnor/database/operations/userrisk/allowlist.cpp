/*
 * Stores and lists the entities exempted from user risk, and records risk decisions. The writing
 * functions check their input before they touch the database and work on a copy, so the caller's
 * entry stays unchanged. Unique pairs make repeated writes harmless: an allowlist entry is found
 * by entity type and value and updated, while a decision is found by request and action and left
 * as first stored.
 */
#include "zelnor/database/operations/userrisk/allowlist.h"

#include <algorithm>
#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/operations/userrisk/records_internal.h"
#include "zelnor/database/operations/userrisk/scans_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The id settles the order of entries updated at the same time, so that pages cut by offset do not
// shuffle them.
constexpr const char* kUserRiskAllowlistOrder = "updated_at DESC, allowlist_id DESC";

}  // namespace

// An entry without an expiry stays active; one that expires exactly at now is already left out.
// The result is not paged.
Result<std::vector<UserRiskEntityAllowlistPO>> ListActiveUserRiskAllowlist(const Database& db,
                                                                           const Context& ctx,
                                                                           Time now) {
  Result<std::vector<UserRiskEntityAllowlistPO>> out =
      db.DB.Model<UserRiskEntityAllowlistPO>()
          .Where("expires_at IS NULL OR expires_at > ?", now)
          .Order(kUserRiskAllowlistOrder)
          .All(ctx);
  if (!out) return Fail(Errorf("list active user risk allowlist: %w", out.error()));
  return out;
}

// Unlike the active list, this one includes expired entries. Total counts all of them whatever the
// page, so an offset past the end gives no items but the full total.
Result<UserRiskPage<UserRiskEntityAllowlistPO>> ListUserRiskAllowlist(const Database& db,
                                                                      const Context& ctx,
                                                                      int offset, int limit) {
  UserRiskPage<UserRiskEntityAllowlistPO> page;
  Result<int64_t> total = db.DB.Model<UserRiskEntityAllowlistPO>().Count(ctx);
  if (!total) return Fail(Errorf("count user risk allowlist: %w", total.error()));
  page.Total = *total;
  Result<std::vector<UserRiskEntityAllowlistPO>> rows = db.DB.Model<UserRiskEntityAllowlistPO>()
                                                            .Order(kUserRiskAllowlistOrder)
                                                            .Offset(std::max(offset, 0))
                                                            .Limit(userRiskPageLimit(limit, 50))
                                                            .All(ctx);
  if (!rows) return Fail(Errorf("list user risk allowlist: %w", rows.error()));
  page.Items = std::move(*rows);
  return page;
}

Result<UserRiskEntityAllowlistPO> UpsertUserRiskAllowlist(const Database& db, const Context& ctx,
                                                          const UserRiskEntityAllowlistPO* entry) {
  // A value made only of blanks is refused, because trimming below would leave nothing to identify
  // the entity by.
  if (entry == nullptr || BlankID(entry->AllowlistID) || entry->EntityType.empty() ||
      TrimSpace(entry->EntityValue).empty()) {
    return Fail(Errorf("valid user risk allowlist entry is required"));
  }
  ZELNOR_RETURN_IF_ERROR(checkUserRiskTexts({entry->EntityValue, entry->Reason}));
  UserRiskEntityAllowlistPO row = *entry;
  // The value is trimmed before the insert because it is part of the conflict key: " a " and "a"
  // must meet on one row.
  row.EntityValue = std::string(TrimSpace(entry->EntityValue));
  row.Reason = std::string(TrimSpace(entry->Reason));
  // On a conflict just these four columns are overwritten. The row keeps the allowlist_id of its
  // first insert, and the id in the new entry is dropped.
  Result<int64_t> n = db.DB.Model<UserRiskEntityAllowlistPO>()
                          .OnConflict(orm::OnConflict::DoUpdate(
                              {"entity_type", "entity_value"},
                              {"reason", "expires_at", "created_by_user_id", "updated_at"}))
                          .Create(ctx, &row);
  if (!n) return Fail(Errorf("upsert user risk allowlist: %w", n.error()));
  // Read back by the pair, since the stored id may differ from the entry's. If "n1" holds the pair
  // and an entry "n2" arrives for it, the caller gets "n1", the id that a delete needs.
  UserRiskEntityAllowlistPO stored;
  Status st = db.DB.Model<UserRiskEntityAllowlistPO>()
                  .Where("entity_type = ? AND entity_value = ?", row.EntityType, row.EntityValue)
                  .Order("allowlist_id")
                  .First(ctx, &stored);
  if (!st) return Fail(Errorf("load user risk allowlist: %w", st.error()));
  return stored;
}

Status DeleteUserRiskAllowlist(const Database& db, const Context& ctx,
                               std::string_view allowlistID) {
  const std::string_view id = TrimSpace(allowlistID);
  if (Status ok = CheckCallerID("user risk allowlist id", id); !ok) return Fail(ok.error());
  Result<int64_t> n = db.DB.Model<UserRiskEntityAllowlistPO>()
                          .Where("allowlist_id = ?", std::string(id))
                          .Delete(ctx);
  if (!n) return Fail(Errorf("delete user risk allowlist: %w", n.error()));
  // Deleting an id that matches no row is reported, so a second delete of the same entry returns
  // ErrRecordNotFound and not success.
  if (*n == 0) return orm::ErrRecordNotFound;
  return Ok();
}

// A repeat with the same request id and action returns Ok without writing, so a caller can retry.
// The first decision stands even if the repeat carries a different one.
Status CreateUserRiskDecision(const Database& db, const Context& ctx,
                              const UserRiskDecisionPO* decision) {
  if (decision == nullptr || BlankID(decision->DecisionID) || decision->RequestID.empty() ||
      decision->Action.empty()) {
    return Errorf("valid user risk decision is required");
  }
  ZELNOR_RETURN_IF_ERROR(
      checkUserRiskTexts({decision->DecisionID, decision->RequestID, decision->Action,
                          decision->Decision, decision->RuleVersion}));
  UserRiskDecisionPO row = *decision;
  Result<int64_t> n = db.DB.Model<UserRiskDecisionPO>()
                          .OnConflict(orm::OnConflict::DoNothing({"request_id", "action"}))
                          .Create(ctx, &row);
  // The error is passed on without the added text the allowlist functions use.
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
