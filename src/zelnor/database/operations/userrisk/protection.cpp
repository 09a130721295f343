/*
 * Reads what shields users from automatic action and keeps the sign-up intercept state of each
 * user. The protection lookup gathers unexpired allowlist entries and dismissed users in one
 * read-only transaction, with a separate query for each dialect where JSON and arrays differ. The
 * intercept states live in a table that must be created before they are written or read, and the
 * conflict clause of the upsert, not the calling code, decides which changes a stored row accepts.
 */
#include "zelnor/database/operations/userrisk/protection.h"

#include <algorithm>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/operations/userrisk/owner.h"
#include "zelnor/database/operations/userrisk/owner_internal.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// The dismissed users among ids, in one statement whose ids are one parameter (any number of them):
// on PostgreSQL an array, and the membership test is the containment that the partial GIN index of
// dismissed members serves; elsewhere a JSON array read by json_each.
Status readDismissedRiskUsers(const orm::Session& tx, const Context& ctx,
                              std::span<const int64_t> ids, std::map<int64_t, bool>* out) {
  std::vector<int64_t> found;
  if (tx.Dialect() == orm::kPostgres) {
    // The principal test and the membership test are two semi-joins, so that the membership test
    // is served by the partial GIN index of dismissed members (under an OR in one sub-query the
    // planner reads every dismissed case for each id).
    const std::string sql =
        "WITH requested AS (SELECT unnest(CAST(? AS BIGINT[])) AS user_id) SELECT "
        "requested.user_id FROM requested WHERE EXISTS (SELECT 1 FROM user_risk_cases c WHERE "
        "c.status = 'dismissed' AND c.user_id = requested.user_id) UNION SELECT requested.user_id "
        "FROM requested WHERE EXISTS (SELECT 1 FROM user_risk_cases c WHERE c.status = "
        "'dismissed' AND c.user_ids @> jsonb_build_array(requested.user_id))";
    std::vector<int64_t> all(ids.begin(), ids.end());
    if (Status st = tx.Scan(ctx, &found, sql, orm::Array(all)); !st) return Fail(st.error());
  } else {
    // Builds the JSON text by hand, which needs no escaping because it holds only integers: ids 3
    // and 7 give [3,7], and no ids give [].
    std::string list = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) list += ',';
      list += std::to_string(ids[i]);
    }
    list += ']';
    // DISTINCT drops repeated ids here, as UNION does in the PostgreSQL query.
    const std::string sql =
        "SELECT requested.user_id FROM (SELECT DISTINCT CAST(value AS INTEGER) AS user_id FROM "
        "json_each(?)) requested WHERE EXISTS (SELECT 1 FROM user_risk_cases c WHERE c.status = "
        "'dismissed' AND (c.user_id = requested.user_id OR EXISTS (SELECT 1 FROM "
        "json_each(c.user_ids) WHERE CAST(value AS INTEGER) = requested.user_id)))";
    if (Status st = tx.Scan(ctx, &found, sql, list); !st) return Fail(st.error());
  }
  // Only dismissed users get an entry, so a missing key means not dismissed and no value is ever
  // set to false.
  for (int64_t id : found) (*out)[id] = true;
  return Ok();
}

}  // namespace

// Fills only the case id, scan id and update time, enough to tell whether a case has changed. The
// other fields keep their defaults, so the result must not be saved back as a full case. A blank
// id and an unknown case both give an empty optional.
Result<std::optional<UserRiskCasePO>> GetUserRiskCaseVersion(const Database& db, const Context& ctx,
                                                             std::string_view caseID) {
  if (BlankID(caseID)) return std::optional<UserRiskCasePO>();
  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserRiskCasePO> rows,
                          db.DB.Model<UserRiskCasePO>()
                              .Select("case_id, scan_id, updated_at")
                              .Where("case_id = ?", std::string(caseID))
                              .Limit(1)
                              .All(ctx));
  if (rows.empty()) return std::optional<UserRiskCasePO>();
  return std::optional<UserRiskCasePO>(std::move(rows.front()));
}

Result<RiskProtection> GetRiskProtectionForUsers(
    const Database& db, const Context& ctx, std::span<const int64_t> userIDs,
    const std::map<UserRiskAllowlistEntityType, std::vector<std::string>>& entities, Time now) {
  RiskProtection out;
  // Without users the answer is empty even when entities were passed; their allowlist entries are
  // not looked up.
  if (userIDs.empty()) return out;
  orm::TxOptions options;
  // Several statements follow, one for each kind of entity and one for the dismissed users. A
  // single snapshot keeps a change committed between them from showing up in only part of the
  // answer.
  options.isolation = orm::Isolation::kRepeatableRead;
  options.read_only = true;
  Status st = db.DB.Transaction(
      ctx,
      [&](orm::Session& tx) -> Status {
        // Walks the known kinds and not the map, so other keys in entities are ignored and the
        // entries come out grouped in the order of the kinds.
        for (std::string_view kind : kRiskProtectionKinds) {
          auto values = entities.find(std::string(kind));
          if (values == entities.end()) continue;
          const std::vector<std::string>& all = values->second;
          // An empty list can match nothing, so the query is saved.
          if (all.empty()) continue;
          // An entry without expiry stays active, and one that expires exactly at now is already
          // left out.
          ZELNOR_ASSIGN_OR_RETURN(
              std::vector<UserRiskEntityAllowlistPO> rows,
              tx.Model<UserRiskEntityAllowlistPO>()
                  .Where("expires_at IS NULL OR expires_at > ?", now)
                  .Where("entity_type = ? AND ?", std::string(kind), IDIn(tx, "entity_value", all))
                  .All(ctx));
          std::move(rows.begin(), rows.end(), std::back_inserter(out.Entries));
        }
        if (Status dismissed = readDismissedRiskUsers(tx, ctx, userIDs, &out.Dismissed);
            !dismissed) {
          return Errorf("query targeted risk protection: %w", dismissed.error());
        }
        return Ok();
      },
      options);
  if (!st) return Fail(st.error());
  return out;
}

// ---- sign-up intercept states

Status EnsureSignupRiskInterceptStateTable(const Database* db) {
  if (db == nullptr || !db->DB.IsOpen()) {
    return Errorf("signup risk intercept state database is nil");
  }
  // No caller's deadline or cancellation applies to the table setup.
  const Context ctx = Context::Background();
  // Table and index are created in one transaction, so a failure on the index does not leave the
  // table behind alone. Both steps can be repeated on a database that already has them.
  return db->DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = tx.AutoMigrate<SignupRiskInterceptStatePO>(ctx); !st) return Fail(st.error());
    Result<int64_t> r =
        tx.Exec(ctx,
                "CREATE INDEX IF NOT EXISTS idx_signup_risk_intercept_state_expiry ON "
                "signup_risk_intercept_states(state, marker_expires_at)");
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Status UpsertSignupRiskInterceptState(const Database& db, const Context& ctx,
                                      SignupRiskInterceptStatePO* state) {
  if (!db.DB.IsOpen() || state == nullptr || state->UserID <= 0) {
    return Errorf("invalid signup risk intercept state");
  }
  const Time now = userRiskNow(db.DB);
  // A creation time set by the caller is kept. It matters only for a new row, because the conflict
  // update below leaves created_at as stored.
  if (state->CreatedAt.IsZero()) state->CreatedAt = now;
  state->UpdatedAt = now;
  // An existing row changes only if three conditions hold. Its state is not 'safe', which is
  // final. An incoming 'risk_marked' must expire later than the stored marker: with 10:00 stored,
  // 09:00 is ignored and 11:00 is taken. And at least one field must differ, so repeating the same
  // state does not move updated_at.
  Result<int64_t> r = db.DB.Exec(
      ctx,
      "INSERT INTO signup_risk_intercept_states (user_id, state, restricted, subscription_status, "
      "plan_type, plan_level, reason, marker_expires_at, created_at, updated_at) VALUES (?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?) ON CONFLICT (user_id) DO UPDATE SET state = excluded.state, restricted "
      "= excluded.restricted, subscription_status = excluded.subscription_status, plan_type = "
      "excluded.plan_type, plan_level = excluded.plan_level, reason = excluded.reason, "
      "marker_expires_at = excluded.marker_expires_at, updated_at = excluded.updated_at WHERE "
      "signup_risk_intercept_states.state <> 'safe' AND (excluded.state <> 'risk_marked' OR "
      "signup_risk_intercept_states.marker_expires_at < excluded.marker_expires_at) AND "
      "(signup_risk_intercept_states.state <> excluded.state OR "
      "signup_risk_intercept_states.restricted <> excluded.restricted OR "
      "signup_risk_intercept_states.subscription_status <> excluded.subscription_status OR "
      "signup_risk_intercept_states.plan_type <> excluded.plan_type OR "
      "signup_risk_intercept_states.plan_level <> excluded.plan_level OR "
      "signup_risk_intercept_states.reason <> excluded.reason OR "
      "signup_risk_intercept_states.marker_expires_at <> excluded.marker_expires_at)",
      state->UserID, state->State, state->Restricted, state->SubscriptionStatus, state->PlanType,
      state->PlanLevel, state->Reason, state->MarkerExpiresAt, state->CreatedAt, state->UpdatedAt);
  if (!r) return Fail(r.error());
  // The row count is dropped, so success also covers an update that the conflict clause skipped. A
  // caller that needs the state now in force has to read it back.
  return Ok();
}

Result<SignupRiskInterceptStatePO> GetSignupRiskInterceptState(const Database& db,
                                                               const Context& ctx, int64_t userID) {
  if (!db.DB.IsOpen() || userID <= 0) {
    return Fail(Errorf("invalid signup risk intercept state lookup"));
  }
  SignupRiskInterceptStatePO row;
  // Unlike the case version lookup there is no empty answer; an error from Take is passed on
  // unchanged.
  Status st =
      db.DB.Model<SignupRiskInterceptStatePO>().Where("user_id = ?", userID).Take(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

}  // namespace zelnor::database
