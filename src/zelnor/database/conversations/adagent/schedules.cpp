/*
 * Stores schedules as rows of one table, each owned by a combination of runtime scope, user,
 * project and thread. The public calls check their arguments, run their statements and report
 * failures mainly as unavailable, conflict or not found. Creation runs under a lock per user and
 * project, so that looking for a repeated request, counting against the quota and inserting act as
 * one step. Changes to a stored row raise its revision, which the update and the enable switch
 * also use to detect a competing write. Deletion only marks the row, and the shared owner filter
 * then hides it.
 */
#include "zelnor/database/conversations/adagent/schedules.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/conversations/adagent/locks_internal.h"
#include "zelnor/database/conversations/adagent/schedules_internal.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {

namespace {

// Size is checked before parsing, so an oversized text is never parsed. Empty text fails, which is
// why callers normalise first. A repeated key is accepted: {"a":1,"a":2} passes, and the text
// itself is left as it was.
bool scheduleJSONValid(const orm::Json& config) {
  if (config.text.empty() || config.text.size() > kAdAgentScheduleContentMax) return false;
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  return json::Parse(config.text, options).has_value();
}

// A schedule's id at creation: empty (a new one is drawn) or usable, at most 36 bytes.
bool scheduleCreationIDValid(std::string_view id) {
  // An id of spaces alone is refused: it is not empty, yet nothing remains of it after trimming.
  return id.empty() || adAgentScheduleString(id, kAdAgentScheduleIDMax, true);
}

}  // namespace

// A failed table lookup counts the same as a missing table, so callers report both as unavailable.
bool AdAgentSchedulesEnabled(const Database& db, const Context& ctx) {
  if (!db.DB.IsOpen() || ctx.Done()) return false;
  Result<bool> has = db.DB.HasTable(ctx, AdAgentSchedulePO::TableName());
  return has && *has;
}

// The limit counts the bytes of the untrimmed value. Trimming serves only the blank test, so " a "
// passes as required text and keeps its spaces, while "  " passes only when the text is optional.
bool adAgentScheduleString(std::string_view value, size_t max, bool required) {
  if (value.size() > max) return false;
  if (!StorableText(value)) return false;
  return !required || !TrimSpace(value).empty();
}

// The database is tested before the texts, so a closed database or finished context gives
// unavailable even when a text is bad too. Conflict therefore means that the text itself was
// refused.
Status adAgentScheduleTextsStorable(const Database& db, const Context& ctx,
                                    std::initializer_list<std::string_view> texts) {
  if (!db.DB.IsOpen() || ctx.Done()) return ErrAdAgentScheduleUnavailable;
  for (std::string_view text : texts) {
    if (!StorableText(text)) return ErrAdAgentScheduleConflict;
  }
  return Ok();
}

// Run state such as the lease token and the pending run id is left out: creation clears those
// fields and the update does not write them.
Status adAgentScheduleTextsStorable(const Database& db, const Context& ctx,
                                    const AdAgentSchedulePO& s) {
  return adAgentScheduleTextsStorable(
      db, ctx,
      {s.ID, s.WorkspaceID, s.OstrandeWorkspaceID, s.ProjectID, s.ThreadID, s.RuntimeScope, s.Name,
       s.Prompt, s.TargetConfigJSON.text, s.ScheduleConfigJSON.text, s.RoutingJSON.text,
       s.TextModel, s.RequestID, s.RequestHash});
}

// Reads and switches turn a failure here into not found, while creation and update reach it
// through the configuration check and report a conflict.
bool adAgentScheduleIdentityValid(std::string_view scope, int64_t userID,
                                  std::string_view projectID, std::string_view threadID) {
  return userID > 0 && adAgentScheduleString(scope, kAdAgentScheduleTextMax, true) &&
         adAgentScheduleString(projectID, kAdAgentScheduleTextMax, true) &&
         adAgentScheduleString(threadID, kAdAgentScheduleTextMax, true);
}

// The identity, name (1-255 bytes), prompt (1-65,536 bytes), text model (at most 255 bytes) and
// each JSON configuration (1-65,536 bytes of well-formed JSON, any value).
bool adAgentScheduleConfigValid(const AdAgentSchedulePO& schedule) {
  // Only the text model may be blank. The three JSON fields must be normalised beforehand, because
  // an empty one fails here.
  return adAgentScheduleIdentityValid(schedule.RuntimeScope, schedule.UserID, schedule.ProjectID,
                                      schedule.ThreadID) &&
         adAgentScheduleString(schedule.Name, kAdAgentScheduleTextMax, true) &&
         adAgentScheduleString(schedule.Prompt, kAdAgentScheduleContentMax, true) &&
         adAgentScheduleString(schedule.TextModel, kAdAgentScheduleTextMax, false) &&
         scheduleJSONValid(schedule.TargetConfigJSON) &&
         scheduleJSONValid(schedule.ScheduleConfigJSON) && scheduleJSONValid(schedule.RoutingJSON);
}

// An empty configuration becomes "{}".
void adAgentScheduleNormalizeJSON(orm::Json* config) {
  // Only zero-length text is replaced. Text made of spaces stays as it is and later fails to
  // parse.
  if (config->text.empty()) config->text = "{}";
}

// q restricted to the live schedules of one owner.
orm::Query<AdAgentSchedulePO> adAgentScheduleOwner(orm::Query<AdAgentSchedulePO> q,
                                                   std::string_view scope, int64_t userID,
                                                   std::string_view projectID,
                                                   std::string_view threadID) {
  // Works on a query from the database or from a transaction's session, so reads and writes share
  // one definition of a live, owned row. Callers add their own conditions, such as the id, to the
  // result.
  q.Where(
      "runtime_scope = ? AND user_id = ? AND project_id = ? AND thread_id = ? AND deleted_at IS "
      "NULL",
      scope, userID, projectID, threadID);
  return q;
}

// For writes aimed at a single row: a count of 0 means that the row is gone or that one of the
// statement's guards no longer held, which is a conflict rather than a database failure.
Status adAgentScheduleAffected(const Result<int64_t>& written) {
  if (!written) return ErrAdAgentScheduleUnavailable;
  if (*written != 1) return ErrAdAgentScheduleConflict;
  return Ok();
}

// Not found and conflict keep their meaning, and any other error becomes unavailable, so driver
// errors don't reach the caller. A nil error passes through unchanged.
Error adAgentScheduleError(const Error& err) {
  if (err.IsNil()) return err;
  if (err.Is(orm::ErrRecordNotFound) || err.Is(ErrAdAgentScheduleNotFound)) {
    return ErrAdAgentScheduleNotFound;
  }
  if (err.Is(ErrAdAgentScheduleConflict)) return ErrAdAgentScheduleConflict;
  return ErrAdAgentScheduleUnavailable;
}

// A zero time means the database object's clock. Other times are cut to whole microseconds, the
// finest step a PostgreSQL timestamp holds: a fraction of .1234567 seconds becomes .123456.
Time adAgentScheduleTime(const Database& db, const Time& t) {
  if (t.IsZero()) return db.DB.Now();
  return t.UTC().Truncate(std::chrono::microseconds(1));
}

// The separator keeps the parts apart. Without it, user 1 with project "23" and user 12 with
// project "3" would both end in "123" and share a digest.
Sha256Digest adAgentScheduleQuotaDigest(int64_t userID, std::string_view projectID) {
  std::string key = "ad_agent_schedule_quota";
  key.push_back('\x1f');
  key += std::to_string(userID);
  key.push_back('\x1f');
  key.append(projectID);
  return Sha256(key);
}

// Packs the first eight digest bytes, highest first, into the signed 64-bit key that PostgreSQL
// advisory locks take. The bits are copied rather than converted, so eight bytes of 0xFF give -1.
// Two pairs that happen to share a key merely wait for each other.
int64_t adAgentScheduleQuotaLockKey(int64_t userID, std::string_view projectID) {
  const Sha256Digest digest = adAgentScheduleQuotaDigest(userID, projectID);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  int64_t signed_key = 0;
  std::memcpy(&signed_key, &key, sizeof key);
  return signed_key;
}

// Runs body in a transaction while holding the creation lock of the schedule's user and project.
// Without the lock, two creations could both count one free place and both insert.
Status adAgentScheduleCreateTx(const Database& db, const Context& ctx,
                               const AdAgentSchedulePO& schedule,
                               const std::function<Status(orm::Session& tx)>& body) {
  const std::string_view dialect = db.DB.Dialect();
  if (dialect == orm::kPostgres) {
    const int64_t key = adAgentScheduleQuotaLockKey(schedule.UserID, schedule.ProjectID);
    return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
      // The lock must come before anything body reads. PostgreSQL releases it when the transaction
      // ends, by commit or rollback, so there is no unlock call.
      if (Result<int64_t> locked = tx.Exec(ctx, "SELECT pg_advisory_xact_lock(?)", key); !locked) {
        return ErrAdAgentScheduleUnavailable;
      }
      return body(tx);
    });
  }
  if (dialect == orm::kSqlite) {
    // The low six bits of the first digest byte pick one of 64 slots: 197 & 63 is 5. Unrelated
    // pairs can share a slot, which costs waiting but not correctness.
    const size_t slot = adAgentScheduleQuotaDigest(schedule.UserID, schedule.ProjectID)[0] & 63;
    SlotTable& slots = adAgentScheduleCreateLocks();
    // The slot is taken before the transaction begins and given back after it has ended, so the
    // next holder sees the finished result of this one.
    if (Status taken = slots.Take(ctx, slot); !taken) return ErrAdAgentScheduleUnavailable;
    Status st = db.DB.Transaction(ctx, body);
    slots.Give(slot);
    return st;
  }
  // No lock is provided for other dialects, so creation is refused instead of running without one.
  return ErrAdAgentScheduleUnavailable;
}

// Creation can be repeated: a second call with the same owner, request id and request hash returns
// the stored schedule with Created false instead of inserting another.
Result<CreateAdAgentScheduleResult> CreateAdAgentSchedule(const Database& db, const Context& ctx,
                                                          const AdAgentSchedulePO* proposal) {
  // The texts are checked before the table lookup, so unstorable text is a conflict even where the
  // table does not exist.
  if (proposal != nullptr) {
    // The creation stores no legacy workspace id: that one is not the caller's text.
    AdAgentSchedulePO texts = *proposal;
    texts.WorkspaceID.clear();
    if (Status st = adAgentScheduleTextsStorable(db, ctx, texts); !st) return Fail(st.error());
  }
  if (!AdAgentSchedulesEnabled(db, ctx)) return Fail(ErrAdAgentScheduleUnavailable);
  if (proposal == nullptr) return Fail(ErrAdAgentScheduleConflict);
  AdAgentSchedulePO s = *proposal;
  s.WorkspaceID.clear();
  if (s.OstrandeWorkspaceID.empty()) return Fail(ErrAdAgentScheduleConflict);
  // With the legacy id cleared, this resolves from OstrandeWorkspaceID alone. The resolved value
  // is not kept: the call only has to succeed, and any failure is reported as a conflict.
  if (Result<std::string> ws = ResolveAdAgentScheduleWorkspaceID(db, ctx, s); !ws) {
    return Fail(ErrAdAgentScheduleConflict);
  }
  // Must precede the configuration check, which refuses empty JSON.
  adAgentScheduleNormalizeJSON(&s.TargetConfigJSON);
  adAgentScheduleNormalizeJSON(&s.ScheduleConfigJSON);
  adAgentScheduleNormalizeJSON(&s.RoutingJSON);
  // An enabled schedule needs a next run time, while a disabled one may be created without it.
  if (!adAgentScheduleConfigValid(s) ||
      !adAgentScheduleString(s.RequestID, kAdAgentScheduleKeyMax, true) ||
      !adAgentScheduleString(s.RequestHash, kAdAgentScheduleKeyMax, true) ||
      !scheduleCreationIDValid(s.ID) || (s.Enabled && !s.NextRunAt.has_value())) {
    return Fail(ErrAdAgentScheduleConflict);
  }
  if (s.ID.empty()) s.ID = NewUUIDv4();
  // Run state and the deletion mark in the proposal are dropped, so a new row cannot start out
  // pending, leased or deleted. Revision 1 is the first value an update can expect, as it refuses
  // 0 and below.
  s.Revision = 1;
  s.PendingAt.reset();
  s.LastFireAt.reset();
  s.LeaseUntil.reset();
  s.DeletedAt.reset();
  s.PendingRunID.clear();
  s.LastRunID.clear();
  s.LastTaskID.clear();
  s.LastStatus.clear();
  s.LastErrorCode.clear();
  s.LeaseToken.clear();
  s.CreatedAt = db.DB.Now();
  s.UpdatedAt = db.DB.Now();

  CreateAdAgentScheduleResult out;
  Status st = adAgentScheduleCreateTx(db, ctx, s, [&](orm::Session& tx) -> Status {
    AdAgentSchedulePO stored;
    // Deliberately broader than the owner filter: deleted rows are found too, so the request id of
    // a deleted schedule stays used and leads to a conflict below.
    Status read = tx.Model<AdAgentSchedulePO>()
                      .Where(
                          "runtime_scope = ? AND user_id = ? AND project_id = ? AND thread_id = ? "
                          "AND request_id = ?",
                          s.RuntimeScope, s.UserID, s.ProjectID, s.ThreadID, s.RequestID)
                      .Take(ctx, &stored);
    if (read) {
      // The hash tells a repeat from a reused id. With "r1" stored under hash "a", sending "r1"
      // and "a" again continues, while "r1" and "b" is a conflict.
      if (stored.RequestHash != s.RequestHash || stored.DeletedAt.has_value()) {
        return ErrAdAgentScheduleConflict;
      }
      // The stored row may carry a legacy workspace id, so both of its ids are resolved, on the
      // transaction's own session, before comparing with the requested workspace.
      Result<std::string> ws =
          workspaceownership::Resolve(ctx, &tx, stored.WorkspaceID, stored.OstrandeWorkspaceID);
      if (!ws) return Fail(ws.error());
      if (*ws != s.OstrandeWorkspaceID) return ErrAdAgentScheduleConflict;
      // Returning here, before the quota is counted, lets a repeat succeed even when the quota is
      // full.
      out.Schedule = std::move(stored);
      out.Created = false;
      return Ok();
    }
    if (!read.error().Is(orm::ErrRecordNotFound)) return ErrAdAgentScheduleUnavailable;
    // Counts across all scopes and threads of the user and project, the same pair the lock covers.
    // The two must stay in step, or creations under different locks could pass the quota together.
    // Deleted schedules free their place.
    Result<int64_t> count =
        tx.Model<AdAgentSchedulePO>()
            .Where("user_id = ? AND project_id = ? AND deleted_at IS NULL", s.UserID, s.ProjectID)
            .Count(ctx);
    if (!count) return ErrAdAgentScheduleUnavailable;
    // The count excludes the new row: one below the quota passes and fills it, and a count equal
    // to the quota is refused.
    if (*count >= kAdAgentScheduleQuota) return ErrAdAgentScheduleConflict;
    AdAgentSchedulePO row = s;
    // A clash with a unique key, such as an id already in use, inserts no row instead of failing
    // the statement, and the count of 0 then becomes a conflict.
    Result<int64_t> inserted =
        tx.Model<AdAgentSchedulePO>().OnConflict(orm::OnConflict::DoNothing()).Create(ctx, &row);
    if (!inserted) return ErrAdAgentScheduleUnavailable;
    if (*inserted != 1) return ErrAdAgentScheduleConflict;
    out.Schedule = std::move(s);
    out.Created = true;
    return Ok();
  });
  if (!st) return Fail(adAgentScheduleError(st.error()));
  return out;
}

// Rows created at the same instant are ordered by id, which keeps the order stable. The limit
// equals the quota, and one owner's rows are a subset of those the quota counts.
Result<std::vector<AdAgentSchedulePO>> ListAdAgentSchedules(const Database& db, const Context& ctx,
                                                            std::string_view scope, int64_t userID,
                                                            std::string_view projectID,
                                                            std::string_view threadID) {
  if (!AdAgentSchedulesEnabled(db, ctx)) return Fail(ErrAdAgentScheduleUnavailable);
  if (!adAgentScheduleIdentityValid(scope, userID, projectID, threadID)) {
    return Fail(ErrAdAgentScheduleNotFound);
  }
  Result<std::vector<AdAgentSchedulePO>> out =
      adAgentScheduleOwner(db.DB.Model<AdAgentSchedulePO>(), scope, userID, projectID, threadID)
          .Order("created_at ASC, id ASC")
          .Limit(kAdAgentScheduleQuota)
          .All(ctx);
  if (!out) return Fail(adAgentScheduleError(out.error()));
  return out;
}

// A malformed id, an absent one, a deleted schedule and one of another owner all give not found,
// so the caller cannot tell them apart.
Result<AdAgentSchedulePO> GetAdAgentSchedule(const Database& db, const Context& ctx,
                                             std::string_view id, std::string_view scope,
                                             int64_t userID, std::string_view projectID,
                                             std::string_view threadID) {
  if (!AdAgentSchedulesEnabled(db, ctx)) return Fail(ErrAdAgentScheduleUnavailable);
  if (!adAgentScheduleIdentityValid(scope, userID, projectID, threadID) ||
      !adAgentScheduleString(id, kAdAgentScheduleIDMax, true)) {
    return Fail(ErrAdAgentScheduleNotFound);
  }
  AdAgentSchedulePO out;
  Status st =
      adAgentScheduleOwner(db.DB.Model<AdAgentSchedulePO>(), scope, userID, projectID, threadID)
          .Where("id = ?", id)
          .Take(ctx, &out);
  if (!st) return Fail(adAgentScheduleError(st.error()));
  return out;
}

// Edits a schedule in one guarded statement, without reading it first. Every rule about the stored
// row sits in the WHERE clause, so a stale revision, a pending occurrence or a missing row all
// appear as a conflict.
Status UpdateAdAgentSchedule(const Database& db, const Context& ctx, AdAgentSchedulePO* proposal,
                             int64_t expectedRevision) {
  if (proposal != nullptr) {
    if (Status st = adAgentScheduleTextsStorable(db, ctx, *proposal); !st) return st;
  }
  if (!AdAgentSchedulesEnabled(db, ctx)) return ErrAdAgentScheduleUnavailable;
  if (proposal == nullptr) return ErrAdAgentScheduleConflict;
  AdAgentSchedulePO s = *proposal;
  adAgentScheduleNormalizeJSON(&s.TargetConfigJSON);
  adAgentScheduleNormalizeJSON(&s.ScheduleConfigJSON);
  adAgentScheduleNormalizeJSON(&s.RoutingJSON);
  if (!adAgentScheduleConfigValid(s) || !adAgentScheduleString(s.ID, kAdAgentScheduleIDMax, true) ||
      expectedRevision <= 0) {
    return ErrAdAgentScheduleConflict;
  }
  Result<std::string> ws = ResolveAdAgentScheduleWorkspaceID(db, ctx, s);
  if (!ws) return Fail(ws.error());
  if (ws->empty()) return ErrAdAgentScheduleConflict;
  const Time now = db.DB.Now();

  orm::Query<AdAgentSchedulePO> q = adAgentScheduleOwner(
      db.DB.Model<AdAgentSchedulePO>(), s.RuntimeScope, s.UserID, s.ProjectID, s.ThreadID);
  // If two editors both expect revision 4, the first write makes it 5 and the second matches no
  // row. A row with a pending occurrence cannot be edited.
  q.Where("id = ? AND revision = ? AND pending_at IS NULL", s.ID, expectedRevision);
  // The workspace ids are compared and never written, so an update cannot move a schedule to
  // another workspace. COALESCE lets a stored NULL match an empty id.
  q.Where("COALESCE(workspace_id, '') = ? AND COALESCE(ostrande_workspace_id, '') = ?",
          s.WorkspaceID, s.OstrandeWorkspaceID);
  // A new run time must be later than the last firing: after one at 10:00, 10:00 matches no row
  // and 10:05 does. Without a run time the stored row must be disabled, since the enabled flag is
  // not among the changes and would otherwise stay on with nothing to run.
  if (s.NextRunAt) {
    q.Where("last_fire_at IS NULL OR last_fire_at < ?", *s.NextRunAt);
  } else {
    q.Where("enabled = ?", false);
  }
  orm::ColumnMap changes;
  changes.Set("name", s.Name);
  changes.Set("prompt", s.Prompt);
  changes.Set("target_config_json", s.TargetConfigJSON);
  changes.Set("schedule_config_json", s.ScheduleConfigJSON);
  changes.Set("routing_json", s.RoutingJSON);
  changes.Set("text_model", s.TextModel);
  changes.Set("next_run_at", s.NextRunAt);
  changes.Set("revision", orm::Expr("revision + 1"));
  changes.Set("updated_at", now);
  if (Status st = adAgentScheduleAffected(q.UpdateColumns(ctx, changes)); !st)
    return Fail(st.error());
  // The caller's object changes only after a successful write, and gets just these two values. The
  // normalised JSON stays in the local copy.
  proposal->Revision = expectedRevision + 1;
  proposal->UpdatedAt = now;
  return Ok();
}

// Reads the row and then writes it in one transaction, because which columns change depends on its
// current state. The revision rises even when the flag already had the requested value.
Status SetAdAgentScheduleEnabled(const Database& db, const Context& ctx, std::string_view id,
                                 std::string_view scope, int64_t userID, std::string_view projectID,
                                 std::string_view threadID, bool enabled,
                                 std::optional<Time> nextRunAt, Time now) {
  if (!AdAgentSchedulesEnabled(db, ctx)) return ErrAdAgentScheduleUnavailable;
  if (!adAgentScheduleIdentityValid(scope, userID, projectID, threadID) ||
      !adAgentScheduleString(id, kAdAgentScheduleIDMax, true)) {
    return ErrAdAgentScheduleNotFound;
  }
  const Time at = adAgentScheduleTime(db, now);
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    AdAgentSchedulePO row;
    // ForUpdate asks for a row lock, so the state examined below should still hold at the write.
    Status read =
        adAgentScheduleOwner(tx.Model<AdAgentSchedulePO>(), scope, userID, projectID, threadID)
            .Where("id = ?", id)
            .ForUpdate()
            .Take(ctx, &row);
    if (!read) return Fail(read.error());
    orm::ColumnMap changes;
    changes.Set("enabled", enabled);
    changes.Set("updated_at", at);
    changes.Set("revision", orm::Expr("revision + 1"));
    // The run time matters only when a disabled row without a pending occurrence is switched on,
    // and must then be strictly later than the last firing. In other cases nextRunAt is ignored
    // and the stored time stays.
    if (enabled && !row.Enabled && !row.PendingAt) {
      if (!nextRunAt) return ErrAdAgentScheduleConflict;
      if (row.LastFireAt && !nextRunAt->After(*row.LastFireAt)) return ErrAdAgentScheduleConflict;
      changes.Set("next_run_at", *nextRunAt);
    }
    // Disabling drops the lease only when no run id is recorded. With one recorded, the token and
    // its expiry stay in place for that run.
    if (!enabled && row.PendingRunID.empty()) {
      changes.Set("lease_token", "");
      changes.Set("lease_until", nullptr);
    }
    // Repeats the values just read as conditions, so if the revision, lease or pending run changed
    // in between, nothing is written and the result is a conflict.
    return adAgentScheduleAffected(
        adAgentScheduleOwner(tx.Model<AdAgentSchedulePO>(), scope, userID, projectID, threadID)
            .Where("id = ? AND revision = ? AND lease_token = ? AND pending_run_id = ?", id,
                   row.Revision, row.LeaseToken, row.PendingRunID)
            .UpdateColumns(ctx, changes));
  });
  if (!st) return adAgentScheduleError(st.error());
  return Ok();
}

// Marks the row deleted whatever its revision or pending state, and leaves its lease and run
// fields alone. A second call gives not found, because the owner filter no longer matches the row.
Status DeleteAdAgentSchedule(const Database& db, const Context& ctx, std::string_view id,
                             std::string_view scope, int64_t userID, std::string_view projectID,
                             std::string_view threadID, Time now) {
  if (!AdAgentSchedulesEnabled(db, ctx)) return ErrAdAgentScheduleUnavailable;
  if (!adAgentScheduleIdentityValid(scope, userID, projectID, threadID) ||
      !adAgentScheduleString(id, kAdAgentScheduleIDMax, true)) {
    return ErrAdAgentScheduleNotFound;
  }
  const Time at = adAgentScheduleTime(db, now);
  orm::ColumnMap changes;
  changes.Set("deleted_at", at);
  changes.Set("updated_at", at);
  changes.Set("enabled", false);
  changes.Set("revision", orm::Expr("revision + 1"));
  Result<int64_t> written =
      adAgentScheduleOwner(db.DB.Model<AdAgentSchedulePO>(), scope, userID, projectID, threadID)
          .Where("id = ?", id)
          .UpdateColumns(ctx, changes);
  if (!written) return ErrAdAgentScheduleUnavailable;
  if (*written == 0) return ErrAdAgentScheduleNotFound;
  return Ok();
}

// Resolves on the database itself, outside any transaction. The creation's body calls the resolver
// directly so that it can pass its own session.
Result<std::string> ResolveAdAgentScheduleWorkspaceID(const Database& db, const Context& ctx,
                                                      const AdAgentSchedulePO& schedule) {
  return workspaceownership::Resolve(ctx, &db.DB, schedule.WorkspaceID,
                                     schedule.OstrandeWorkspaceID);
}

// Any failure, whether in the read or in resolving the workspace, answers false, so false does not
// prove that the schedule is absent.
bool OwnsAdAgentScheduledRun(const Database& db, const Context& ctx, std::string_view id,
                             std::string_view scope, int64_t userID, std::string_view workspaceID,
                             std::string_view projectID, std::string_view threadID) {
  if (workspaceID.empty()) return false;
  // Blank ids name no schedule: answered without a statement.
  if (TrimSpace(id).empty() || TrimSpace(scope).empty() || TrimSpace(projectID).empty() ||
      TrimSpace(threadID).empty()) {
    return false;
  }
  AdAgentSchedulePO row;
  // The owner filter is not used here, so a deleted schedule still owns its runs. Only the two
  // workspace columns are loaded, and the other fields of row must not be relied on.
  Status read = db.DB.Model<AdAgentSchedulePO>()
                    .Select("workspace_id, ostrande_workspace_id")
                    .Where(
                        "id = ? AND runtime_scope = ? AND user_id = ? AND project_id = ? AND "
                        "thread_id = ?",
                        id, scope, userID, projectID, threadID)
                    .Take(ctx, &row);
  if (!read) return false;
  Result<std::string> ws = ResolveAdAgentScheduleWorkspaceID(db, ctx, row);
  return ws && *ws == workspaceID;
}

}  // namespace zelnor::database
