/*
 * Numbers an actor's tickets per UTC day and keeps a ledger of history events per workflow run. To
 * number a ticket, a caller takes the advisory lock and then asks for the highest stored sequence
 * plus one; the number counts as used only once a ticket row carrying it is stored. For the
 * ledger, a reservation makes sure that the budget row exists, locks it and raises its reserved
 * count, while a release subtracts a ticket's remainder from a budget the caller has already
 * locked. Locks and writes belong to the caller's transaction.
 */
#include "zelnor/workflow/freequeue/daily.h"

#include <limits>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freegeneration/policy.h"
#include "zelnor/workflow/freequeue/daily_internal.h"

namespace zelnor::workflow {

const Error ErrFreeHistoryAccountingConflict = Error::New("free history accounting conflict");

// Converting to UTC first decides the day: 01:30 at +03:00 on the 2nd is 22:30 UTC on the 1st, so
// the result is midnight of the 1st.
Time canvasFreeUTCDay(const Time& t) {
  const Time u = t.UTC();
  return Time::Date(u.Year(), u.Month(), u.Day(), 0, 0, 0, 0, 0);
}

std::string canvasFreeDayText(const Time& day) {
  const Time u = day.UTC();
  return Sprintf("%04d-%02d-%02d", u.Year(), u.Month(), u.Day());
}

namespace {

// PostgreSQL sorts nulls first in descending order, so without the IS NOT NULL test a ticket that
// has no number could be the one row returned.
constexpr std::string_view kDailySequenceRead =
    "SELECT daily_usage_sequence FROM canvas_free_generation_admissions WHERE execution_scope = ? "
    "AND campaign_id = ? AND actor_user_id = ? AND utc_usage_day = ? AND daily_usage_sequence IS "
    "NOT NULL ORDER BY daily_usage_sequence DESC LIMIT 1";

}  // namespace

Result<int64_t> currentCanvasFreeDailySequenceTx(const orm::Session& tx, const Context& ctx,
                                                 const std::string& scope,
                                                 const std::string& campaign, int64_t actor,
                                                 const Time& day) {
  // The day is matched by equality, so a time later in the day than its UTC midnight may find
  // nothing.
  Result<orm::ResultSet> rs = tx.Query(ctx, kDailySequenceRead, scope, campaign, actor, day);
  if (!rs) return Fail(rs.error());
  if (rs->empty()) return int64_t{0};
  return rs->At(0, 0).int_value();
}

Result<int64_t> CurrentCanvasFreeDailySequence(const Store& store, const Context& ctx,
                                               const std::string& scope,
                                               const std::string& campaign, int64_t actor,
                                               const Time& day) {
  // Trimming serves the blank test only; the query gets scope and campaign with their surrounding
  // blanks.
  if (!store.HasDB() || TrimSpace(scope).empty() || TrimSpace(campaign).empty() || actor <= 0 ||
      day.IsZero()) {
    return int64_t{0};
  }
  return currentCanvasFreeDailySequenceTx(store.db(), ctx, scope, campaign, actor, day);
}

int64_t canvasFreeDailyLockKey(const std::string& scope, const std::string& campaign, int64_t actor,
                               const Time& day) {
  // JSON quoting keeps the parts apart: scope "a,b" with campaign "c" and scope "a" with campaign
  // "b,c" give different texts, hence different digests.
  std::string key = "[";
  json::AppendString(key, "canvas_free_daily_v1");
  key += ',';
  json::AppendString(key, scope);
  key += ',';
  json::AppendString(key, campaign);
  key += ',';
  json::AppendInt(key, actor);
  key += ',';
  json::AppendString(key, canvasFreeDayText(day));
  key += ']';
  const Sha256Digest digest = Sha256(key);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  // The cast keeps the bits, so a first byte of 0x80 or more gives a negative key, which
  // PostgreSQL's bigint lock argument accepts. Eight bytes of 0xFF would give -1.
  return static_cast<int64_t>(v);
}

Status lockCanvasFreeDailyUsage(const orm::Session& tx, const Context& ctx,
                                const std::string& scope, const std::string& campaign,
                                int64_t actor, const Time& day) {
  if (tx.Dialect() != orm::kPostgres) return Ok();
  const int64_t key = canvasFreeDailyLockKey(scope, campaign, actor, day);
  Result<orm::ResultSet> locked = tx.Query(ctx, "SELECT pg_advisory_xact_lock(?)", key);
  if (!locked) return Fail(locked.error());
  return Ok();
}

Result<int64_t> allocateCanvasFreeDailySequence(const orm::Session& tx, const Context& ctx,
                                                const std::string& scope,
                                                const std::string& campaign, int64_t actor,
                                                const Time& day) {
  // Without the daily lock two admissions could both read 4 and both return 5.
  Result<int64_t> current = currentCanvasFreeDailySequenceTx(tx, ctx, scope, campaign, actor, day);
  if (!current) return Fail(current.error());
  // Tested before the addition because signed overflow is undefined behaviour in C++.
  if (*current == std::numeric_limits<int64_t>::max()) {
    return Fail(freegeneration::ErrIdentityConflict);
  }
  return *current + 1;
}

Result<std::string> freezeCanvasFreeWaitSnapshot(std::string_view snapshot, int64_t wait_seconds,
                                                 const Time& day, int64_t sequence,
                                                 const std::string& source_resolution,
                                                 const std::string& upscale_resolution) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> doc = json::Parse(snapshot, options);
  if (!doc || !doc->IsObject()) return Fail(freegeneration::ErrIdentityConflict);
  doc->Set("min_wait_seconds", json::Value::Int(wait_seconds));
  doc->Set("utc_usage_day", json::Value::String(canvasFreeDayText(day)));
  doc->Set("daily_usage_sequence", json::Value::Int(sequence));
  // An empty resolution leaves a value that the snapshot already holds in place; it does not clear
  // it.
  if (!source_resolution.empty()) {
    doc->Set("source_resolution", json::Value::String(source_resolution));
  }
  if (!upscale_resolution.empty()) {
    doc->Set("upscale_resolution", json::Value::String(upscale_resolution));
  }
  return json::Write(*doc);
}

Result<CanvasFreeRunBudgetPO> lockCanvasFreeBudget(const orm::Session& tx, const Context& ctx,
                                                   const std::string& workflow_run_id) {
  CanvasFreeRunBudgetPO budget;
  Status st = tx.Model<CanvasFreeRunBudgetPO>()
                  .Where("workflow_run_id = ?", workflow_run_id)
                  .ForUpdate()
                  .Take(ctx, &budget);
  if (!st) return Fail(st.error());
  return budget;
}

Result<CanvasFreeRunBudgetPO> reserveCanvasFreeBudget(const orm::Session& tx, const Context& ctx,
                                                      const std::string& workflow_run_id,
                                                      int64_t events, int64_t limit) {
  CanvasFreeRunBudgetPO fresh;
  fresh.WorkflowRunID = workflow_run_id;
  fresh.Limit = limit;
  // The insert gives the lock below a row to hold. When two reservations create the budget at
  // once, one insert is ignored and both then pass through the row lock in turn.
  Result<int64_t> inserted = tx.Model<CanvasFreeRunBudgetPO>()
                                 .OnConflict(orm::OnConflict::DoNothing({"workflow_run_id"}))
                                 .Create(ctx, &fresh);
  if (!inserted) return Fail(inserted.error());
  Result<CanvasFreeRunBudgetPO> budget = lockCanvasFreeBudget(tx, ctx, workflow_run_id);
  if (!budget) return Fail(budget.error());
  // The limit only goes down: a stored 500 with a request of 300 becomes 300, and a later request
  // of 800 leaves it there.
  if (limit < budget->Limit) budget->Limit = limit;
  // With limit 100, 30 observed and 50 reserved, 20 events fit and 21 do not. If the limit drops
  // to 60 the room is -20, so even 0 events are refused.
  if (events < 0 || budget->Limit - budget->ObservedEvents - budget->ReservedEvents < events) {
    return Fail(freegeneration::ErrHistoryBudget);
  }
  budget->ReservedEvents += events;
  if (Status s = tx.Save(ctx, &*budget); !s) return Fail(s.error());
  return budget;
}

Status releaseCanvasFreeBudget(const orm::Session& tx, const Context& ctx,
                               CanvasFreeRunBudgetPO* budget, CanvasFreeAdmissionPO* row) {
  // Checked before either object changes, so a conflict leaves both as they were. Once the row is
  // zeroed, a second release subtracts 0.
  if (row->HistoryReserved < 0 || budget->ReservedEvents < row->HistoryReserved) {
    return ErrFreeHistoryAccountingConflict;
  }
  budget->ReservedEvents -= row->HistoryReserved;
  row->HistoryReserved = 0;
  return tx.Save(ctx, budget);
}

}  // namespace zelnor::workflow
