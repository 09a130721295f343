/*
 * Sets up the free-generation tables and keeps the pool rows that count waiting and in-use
 * tickets. A change to a pool starts with lockFreePool or ensureFreePool, whose returned row copy
 * is then handed to updateFreePool in the same transaction, so the copy and the stored counters
 * stay equal. Limits travel with a configuration revision and hash, and move only when a higher
 * revision arrives. The two Get functions read through the store's own session without a lock, so
 * their answer may be out of date as soon as it returns.
 */
#include "zelnor/workflow/freequeue/pools.h"

#include <array>
#include <string_view>

#include "zelnor/base/strings.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freequeue/pools_internal.h"

namespace zelnor::workflow {

const Error ErrFreePoolAccountingConflict = Error::New("free generation pool accounting conflict");

namespace {

// Because of IF NOT EXISTS a repeated set-up passes over indexes already there. It also means that
// editing a definition under an existing name changes nothing in a database that has that name; a
// changed index needs a new name or an explicit drop.
constexpr std::array<std::string_view, 12> kFreeTicketIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_dispatch ON "
    "canvas_free_generation_admissions(execution_scope, ability_key, status, eligible_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_round_end ON "
    "canvas_free_generation_admissions(execution_scope, ability_key, id)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_usage_time ON "
    "canvas_free_generation_admissions(execution_scope, free_usage_completed_at)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_usage_ability ON "
    "canvas_free_generation_admissions(execution_scope, ability_key, free_usage_completed_at)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_usage_actor ON "
    "canvas_free_generation_admissions(execution_scope, actor_user_id, free_usage_completed_at)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_usage_workspace ON "
    "canvas_free_generation_admissions(execution_scope, ostrande_workspace_id, "
    "free_usage_completed_at)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_usage_pending ON "
    "canvas_free_generation_admissions(execution_scope, next_check_at, id) WHERE "
    "free_usage_status = 'pending' AND status IN "
    "('released','canceled','queue_expired','failed_unsubmitted')",
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_workspace_state ON "
    "canvas_free_generation_admissions(execution_scope, ostrande_workspace_id, status)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_reconcile ON "
    "canvas_free_generation_admissions(execution_scope, status, next_check_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_job ON "
    "canvas_free_generation_admissions(provider_job_id)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_run_state ON "
    "canvas_free_generation_admissions(workflow_run_id,status,id)",
    // The reconcile claim's order across all open states (the claim lists them literally, so the
    // planner matches this predicate).
    "CREATE INDEX IF NOT EXISTS idx_canvas_free_reconcile_open ON "
    "canvas_free_generation_admissions(execution_scope, next_check_at, id) WHERE status IN "
    "('waiting','reserved','submitting','running','outcome_unknown')",
};

// The placeholders bind by position: scope, kind, key. The same three columns are the conflict
// target of the insert in ensureFreePool, so one combination names one pool.
constexpr std::string_view kFreePoolKey = "execution_scope = ? AND pool_type = ? AND pool_key = ?";

// The set-up's transaction lock on PostgreSQL: hosts that start together run it one after the
// other instead of racing in the catalogue.
constexpr int64_t kFreeSchemaLockKey = 0x7a656c6e6f720102;

Status ensureFreeSchemaSteps(const orm::Session& db, const Context& ctx) {
  Status migrated = db.AutoMigrate<CanvasFreeGrantPO, CanvasFreeEvidencePO, CanvasFreeAdmissionPO,
                                   CanvasFreePoolPO, CanvasFreeRunBudgetPO>(ctx);
  if (!migrated) return Fail(migrated.error());
  // The tables must exist first, since these statements index the admissions table.
  for (std::string_view sql : kFreeTicketIndexes) {
    Result<int64_t> done = db.Exec(ctx, sql);
    if (!done) return Fail(done.error());
  }
  return Ok();
}

}  // namespace

Status EnsureCanvasFreeGenerationSchema(const Store& store, const Context& ctx) {
  // Other dialects run the steps directly on the store's session, with no transaction opened here,
  // so steps done before a failure may remain; a later run skips the indexes that already exist.
  if (store.db().Dialect() != orm::kPostgres) return ensureFreeSchemaSteps(store.db(), ctx);
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Taken before the first catalogue change and held until the transaction ends, so a second
    // host starts its migration only after the first has committed or rolled back.
    ZELNOR_RETURN_IF_ERROR(tx.AdvisoryXactLock(ctx, kFreeSchemaLockKey));
    return ensureFreeSchemaSteps(tx, ctx);
  });
}

Result<Time> freeDBNow(const orm::Session& tx, const Context& ctx) {
  if (tx.Dialect() != orm::kPostgres) return Time::Now().UTC();
  // clock_timestamp() moves on during a transaction, whereas now() stays at the transaction's
  // start. A caller that has waited for a lock therefore gets the time after the wait.
  Result<orm::ResultSet> rs = tx.Query(ctx, "SELECT clock_timestamp()");
  if (!rs) return Fail(rs.error());
  if (rs->empty()) return Fail(orm::ErrRecordNotFound);
  Time now;
  if (Status s = orm::column_internal::ScanTime(rs->At(0, 0), &now); !s) return Fail(s.error());
  return now.UTC();
}

Result<CanvasFreePoolPO> lockFreePool(const orm::Session& tx, const Context& ctx,
                                      const std::string& scope, std::string_view kind,
                                      const std::string& key) {
  CanvasFreePoolPO pool;
  Status st = tx.Model<CanvasFreePoolPO>()
                  .Where(std::string(kFreePoolKey), scope, kind, key)
                  .ForUpdate()
                  .Take(ctx, &pool);
  if (!st) return Fail(st.error());
  return pool;
}

Result<CanvasFreePoolPO> ensureFreePool(const orm::Session& tx, const Context& ctx,
                                        const std::string& scope, std::string_view kind,
                                        const std::string& key, int64_t concurrent, int64_t waiting,
                                        int64_t revision, const std::string& hash) {
  CanvasFreePoolPO fresh;
  fresh.ExecutionScope = scope;
  fresh.PoolType = std::string(kind);
  fresh.PoolKey = key;
  fresh.WaitingLimit = waiting;
  fresh.InUseLimit = concurrent;
  fresh.ConfigRevision = revision;
  fresh.ConfigHash = hash;
  fresh.UpdatedAt = tx.Now();
  // An existing row is no error here: the insert does nothing and its row count is ignored. The
  // locking read below fetches the row in both cases, whether this call or another one created it.
  Result<int64_t> inserted =
      tx.Model<CanvasFreePoolPO>()
          .OnConflict(orm::OnConflict::DoNothing({"execution_scope", "pool_type", "pool_key"}))
          .Create(ctx, &fresh);
  if (!inserted) return Fail(inserted.error());
  Result<CanvasFreePoolPO> pool = lockFreePool(tx, ctx, scope, kind, key);
  if (!pool) return Fail(pool.error());
  // With revision 3 stored, a caller at 2 is refused, a caller at 3 must match the hash and both
  // limits, and a caller at 4 goes on to the update. A pool just inserted carries the caller's own
  // revision, so it returns through the equal branch.
  if (revision < pool->ConfigRevision) return Fail(freegeneration::ErrIdentityConflict);
  if (revision == pool->ConfigRevision) {
    if (pool->ConfigHash != hash || pool->InUseLimit != concurrent ||
        pool->WaitingLimit != waiting) {
      return Fail(freegeneration::ErrIdentityConflict);
    }
    return pool;
  }
  // Only limits, revision and hash are named, so the counters of tickets already in the pool
  // survive a configuration change.
  Result<int64_t> raised =
      tx.Exec(ctx,
              "UPDATE canvas_free_generation_pools SET in_use_limit = ?, waiting_limit = ?, "
              "config_revision = ?, config_hash = ? WHERE execution_scope = ? AND pool_type = ? "
              "AND pool_key = ?",
              concurrent, waiting, revision, hash, scope, kind, key);
  if (!raised) return Fail(raised.error());
  // Brings the returned copy in line with the row just written, sparing a second read.
  pool->InUseLimit = concurrent;
  pool->WaitingLimit = waiting;
  pool->ConfigRevision = revision;
  pool->ConfigHash = hash;
  return pool;
}

Status updateFreePool(const orm::Session& tx, const Context& ctx, CanvasFreePoolPO* pool,
                      int64_t waiting_delta, int64_t in_use_delta) {
  // The sums are written as absolute values, which is why the caller must hold the row lock: two
  // callers that both read 3 and add 1 would each write 4, losing one ticket. Moving a ticket from
  // waiting to in use is -1 and +1, turning 2 and 1 into 1 and 2. The limits are not compared
  // here.
  const int64_t waiting = pool->WaitingCount + waiting_delta;
  const int64_t in_use = pool->InUseCount + in_use_delta;
  if (waiting < 0 || in_use < 0) return ErrFreePoolAccountingConflict;
  Result<int64_t> written =
      tx.Exec(ctx,
              "UPDATE canvas_free_generation_pools SET waiting_count = ?, in_use_count = ? WHERE "
              "execution_scope = ? AND pool_type = ? AND pool_key = ?",
              waiting, in_use, pool->ExecutionScope, pool->PoolType, pool->PoolKey);
  if (!written) return Fail(written.error());
  // Copied back only after the write succeeded, so a further call with the same pool builds on the
  // new counts.
  pool->WaitingCount = waiting;
  pool->InUseCount = in_use;
  return Ok();
}

Result<freegeneration::PoolSnapshot> GetCanvasFreePool(const Store& store, const Context& ctx,
                                                       const std::string& scope,
                                                       std::string_view kind,
                                                       const std::string& key) {
  CanvasFreePoolPO pool;
  Status st = store.db()
                  .Model<CanvasFreePoolPO>()
                  .Where(std::string(kFreePoolKey), scope, kind, key)
                  .Take(ctx, &pool);
  if (!st) return Fail(st.error());
  return freegeneration::PoolSnapshot{pool.WaitingCount, pool.InUseCount, pool.WaitingLimit,
                                      pool.InUseLimit};
}

Result<std::optional<freegeneration::Ticket>> GetCanvasFreeTicket(const Store& store,
                                                                  const Context& ctx,
                                                                  const std::string& node_run_id) {
  // Trimming only decides whether the id is blank; the lookup uses the id as given.
  if (TrimSpace(node_run_id).empty()) return std::optional<freegeneration::Ticket>();
  CanvasFreeAdmissionPO row;
  Status st = store.db()
                  .Model<CanvasFreeAdmissionPO>()
                  .Where("node_run_id = ?", node_run_id)
                  .Take(ctx, &row);
  if (!st) {
    // A missing ticket is an ordinary answer, while other database errors reach the caller as
    // failures.
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<freegeneration::Ticket>();
    return Fail(st.error());
  }
  return std::optional<freegeneration::Ticket>(std::move(row.Ticket));
}

Status RefreshCanvasFreePoolLimits(const Store& store, const Context& ctx,
                                   const freegeneration::Ticket& ticket,
                                   const freegeneration::Config& config) {
  // A configuration without a positive revision cannot be ordered against the stored ones, so it
  // leaves the pools alone and reports success.
  if (config.Revision <= 0) return Ok();
  Result<std::string> hash = freegeneration::Hash(config);
  if (!hash) return Fail(hash.error());
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Ability before workspace, as the lock order demands; taking them the other way round could
    // deadlock with an admission. Both rows must exist, even if only one ends up changed.
    Result<CanvasFreePoolPO> ability =
        lockFreePool(tx, ctx, ticket.ExecutionScope, kFreePoolAbility, ticket.AbilityKey);
    if (!ability) return Fail(ability.error());
    Result<CanvasFreePoolPO> workspace =
        lockFreePool(tx, ctx, ticket.ExecutionScope, kFreePoolWorkspace, ticket.WorkspaceID);
    if (!workspace) return Fail(workspace.error());
    // It is the revision that rises; a limit may go down, for example from 10 to 5. Save writes
    // the record back, and the row lock keeps the counters in it current.
    auto raise = [&](CanvasFreePoolPO& pool, int64_t concurrent, int64_t waiting) -> Status {
      pool.InUseLimit = concurrent;
      pool.WaitingLimit = waiting;
      pool.ConfigRevision = config.Revision;
      pool.ConfigHash = *hash;
      return tx.Save(ctx, &pool);
    };
    if (config.Abilities) {
      auto entry = config.Abilities->find(ticket.AbilityKey);
      // An ability that is absent, or has a limit of zero or less, keeps its old limits and
      // revision. The workspace pool is judged separately: with both at revision 3 and a
      // configuration at 4 that lacks this ability, only the workspace pool can move to 4.
      if (entry != config.Abilities->end() && ability->ConfigRevision < config.Revision &&
          entry->second.MaxConcurrent > 0 && entry->second.MaxWaiting > 0) {
        if (Status s = raise(*ability, entry->second.MaxConcurrent, entry->second.MaxWaiting); !s) {
          return Fail(s.error());
        }
      }
    }
    const freegeneration::PoolLimits& ws = config.WorkspacePool;
    if (workspace->ConfigRevision < config.Revision && ws.MaxConcurrent > 0 && ws.MaxWaiting > 0) {
      if (Status s = raise(*workspace, ws.MaxConcurrent, ws.MaxWaiting); !s) return Fail(s.error());
    }
    return Ok();
  });
}

}  // namespace zelnor::workflow
