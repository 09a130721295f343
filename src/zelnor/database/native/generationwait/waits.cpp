/*
 * Registers waits for generations and records their results, guarding each write with fences and
 * row locks. A registration locks the run, then the delivery, and then writes the batch and its
 * members in the same transaction. An observation starts from a delivery that its caller holds
 * under a lease: the fence number and lease time are checked once without a lock and again with
 * the delivery row locked. State that has moved on is reported as ErrGenerationWaitConflict, while
 * database failures keep their own errors.
 */
#include "zelnor/database/native/generationwait/waits.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "zelnor/base/strconv.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/generationwait/waits_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The statuses that close a delivery for the lease fence ("unknown" still passes it).
const std::vector<std::string>& waitClosedStatuses() {
  // Allocated once and not freed, so the list stays usable by code that runs during static
  // destruction.
  static const std::vector<std::string>& closed = *new std::vector<std::string>{
      std::string(kGenerationWaitConsumed), std::string(kGenerationWaitCanceled)};
  return closed;
}

// The same two statuses as waitClosedStatuses, for a row already in memory. generationWaitFence
// tests them in SQL and lockGenerationWaitDelivery tests them here, so a status added to one must
// be added to the other or the two checks disagree.
bool waitClosed(std::string_view status) {
  return status == kGenerationWaitConsumed || status == kGenerationWaitCanceled;
}

// A paused run is accepted as well as a running one, so further batches can join after the run has
// begun to wait for tool results.
bool waitRunAcceptsWait(std::string_view status) {
  return status == "running" || status == "awaiting_tool_results";
}

// SQLite answers CURRENT_TIMESTAMP as text "YYYY-MM-DD HH:MM:SS" in UTC; anything else reads as
// the zero time.
Time waitParseSqliteTimestamp(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Catches trailing text: "2024-05-01 10:20:30" fills six fields and passes, the same text with
  // ".5" appended fills a seventh and is refused, and a date alone stops at three.
  char tail = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
      6) {
    return Time();
  }
  return Time::Date(y, mo, d, h, mi, s, 0, 0);
}

// The database clock of the registration's transaction.
Result<Time> waitDatabaseClock(const orm::Session& tx, const Context& ctx) {
  // Stays zero when the query gives no row, a NULL or unreadable text, so these cases all end in
  // the one error below instead of a batch with a meaningless deadline.
  Time now;
  if (tx.Dialect() == orm::kSqlite) {
    std::optional<std::string> text;
    Result<bool> found = tx.ScanRow(ctx, &text, "SELECT CURRENT_TIMESTAMP");
    if (!found) return Fail(found.error());
    if (*found && text) now = waitParseSqliteTimestamp(*text);
  } else {
    std::optional<Time> t;
    Result<bool> found = tx.ScanRow(ctx, &t, "SELECT CURRENT_TIMESTAMP");
    if (!found) return Fail(found.error());
    if (*found && t) now = *t;
  }
  if (now.IsZero()) return Fail(Error::New("database registration clock unavailable"));
  // PostgreSQL keeps timestamps to the microsecond; cutting here makes the value in memory equal
  // to the one read back.
  return now.UTC().Truncate(std::chrono::microseconds(1));
}

// Decides whether a repeated registration is the same one. Both rows already share the wait id; a
// repeat that differs only in a field not compared here, such as the project or thread, gets the
// stored batch back.
bool waitSameIdentity(const AgentGenerationWaitBatch& a, const AgentGenerationWaitBatch& b) {
  return a.RequestHash == b.RequestHash && a.RunID == b.RunID && a.APSessionID == b.APSessionID &&
         a.ToolCallID == b.ToolCallID;
}

// The stored batch with this wait id, or none.
Result<std::optional<AgentGenerationWaitBatch>> waitFindBatch(const orm::Session& s,
                                                              const Context& ctx,
                                                              std::string_view waitID) {
  AgentGenerationWaitBatch stored;
  Status st = s.Model<AgentGenerationWaitBatch>().Where("wait_id = ?", waitID).Take(ctx, &stored);
  if (!st) {
    // Only a missing row becomes an empty optional. Other errors pass through, so a failed read is
    // not mistaken for a wait that was never registered.
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<AgentGenerationWaitBatch>();
    return Fail(st.error());
  }
  return std::optional<AgentGenerationWaitBatch>(std::move(stored));
}

}  // namespace

// The time for lease checks, taken from the session without the query that waitDatabaseClock runs,
// and cut to the same precision as stored times.
Time generationWaitNow(const orm::Session& tx) {
  return tx.Now().UTC().Truncate(std::chrono::microseconds(1));
}

// True only when all three tables are found. A failed lookup also answers false, so false does not
// prove that a table is missing.
bool HasAgentGenerationWaitSchema(const Database& db, const Context& ctx) {
  if (!db.DB.IsOpen()) return false;
  for (std::string_view table :
       {AgentGenerationWaitBatch::TableName(), AgentGenerationWaitMember::TableName(),
        AgentGenerationWaitDelivery::TableName()}) {
    Result<bool> has = db.DB.HasTable(ctx, table);
    if (!has || !*has) return false;
  }
  return true;
}

// Asks for more than the tables: the request_body column and, outside SQLite, a status constraint
// that admits the handoff statuses. As above, a failed query reads as false.
bool HasAgentGenerationWaitOwnershipSchema(const Database& db, const Context& ctx) {
  if (!HasAgentGenerationWaitSchema(db, ctx)) return false;
  Result<bool> column =
      db.DB.HasColumn(ctx, AgentGenerationWaitDelivery::TableName(), "request_body");
  if (!column || !*column) return false;
  // pg_constraint is a PostgreSQL catalog, so for SQLite the column alone decides.
  if (db.DB.Dialect() == orm::kSqlite) return true;
  std::optional<std::string> definition;
  Result<bool> found =
      db.DB.ScanRow(ctx, &definition,
                    "SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = "
                    "'agent_generation_wait_deliveries'::regclass AND contype = 'c' AND conname = "
                    "'agent_generation_wait_deliveries_status_check'");
  if (!found || !*found || !definition) return false;
  // The quotes are part of the search, so a longer status that merely contains one of these words
  // does not match.
  return definition->find("'accepted'") != std::string::npos &&
         definition->find("'handoff_ready'") != std::string::npos;
}

// Selects the run only while its stored context equals the expected one. As jsonb, {"a":1,"b":2}
// equals {"b":2, "a":1}; SQLite compares the text byte for byte, so there the two differ.
orm::Query<AgentPlatformRunPO> generationWaitContextQuery(const orm::Session& tx,
                                                          std::string_view runID,
                                                          const orm::Json& expected) {
  orm::Query<AgentPlatformRunPO> q = tx.Model<AgentPlatformRunPO>().Where("run_id = ?", runID);
  if (tx.Dialect() == orm::kSqlite) {
    q.Where("CAST(continuation_context_json AS TEXT) = ?", expected.text);
  } else {
    q.Where("continuation_context_json = CAST(? AS jsonb)", expected.text);
  }
  return q;
}

// An empty expectation passes without a query. The check takes no lock, so a caller that needs the
// context to stay unchanged must already hold the run's row, as the registration does. A missing
// run and a changed context both count 0 and give the same conflict.
Status generationWaitContextFence(const orm::Session& tx, const Context& ctx,
                                  std::string_view runID, const orm::Json& expected) {
  if (expected.empty()) return Ok();
  Result<int64_t> n = generationWaitContextQuery(tx, runID, expected).Count(ctx);
  if (!n) return Fail(n.error());
  if (*n != 1) return ErrGenerationWaitConflict;
  return Ok();
}

// Checks the run's context and then the lease, without locking. A delivery held with fence 4 whose
// row now says 5 counts 0, and so does a lease that ends exactly now. The answer can be outdated
// by the next statement, so a writer follows it with lockGenerationWaitDelivery.
Status generationWaitFence(const orm::Session& tx, const Context& ctx,
                           const AgentGenerationWaitDelivery& delivery) {
  if (Status st = generationWaitContextFence(tx, ctx, delivery.RunID, delivery.ExpectedRunContext);
      !st) {
    return Fail(st.error());
  }
  Result<int64_t> n =
      tx.Model<AgentGenerationWaitDelivery>()
          .Where("delivery_id = ? AND fence = ? AND lease_until > ? AND ?", delivery.DeliveryID,
                 delivery.Fence, generationWaitNow(tx), IDNotIn(tx, "status", waitClosedStatuses()))
          .Count(ctx);
  if (!n) return Fail(n.error());
  if (*n != 1) return ErrGenerationWaitConflict;
  return Ok();
}

// Holds the run's row until the transaction ends. Call it before locking a delivery in the same
// transaction; the opposite order can deadlock with a registration. A missing run comes back as
// the query's own error, not as a conflict.
Result<AgentPlatformRunPO> lockGenerationWaitRun(const orm::Session& tx, const Context& ctx,
                                                 std::string_view runID) {
  AgentPlatformRunPO run;
  Status st = tx.Model<AgentPlatformRunPO>().Where("run_id = ?", runID).ForUpdate().Take(ctx, &run);
  if (!st) return Fail(st.error());
  return run;
}

// Locks the delivery and repeats the lease part of generationWaitFence on the locked row; the
// run's context is not compared here. The result is the row as stored now, which may differ from
// the caller's copy.
Result<AgentGenerationWaitDelivery> lockGenerationWaitDelivery(
    const orm::Session& tx, const Context& ctx, const AgentGenerationWaitDelivery& delivery,
    const Time& now) {
  AgentGenerationWaitDelivery stored;
  Status st = tx.Model<AgentGenerationWaitDelivery>()
                  .Where("delivery_id = ?", delivery.DeliveryID)
                  .ForUpdate()
                  .Take(ctx, &stored);
  if (!st) return Fail(st.error());
  if (stored.Fence != delivery.Fence || !stored.LeaseUntil.After(now) ||
      waitClosed(stored.Status)) {
    return Fail(ErrGenerationWaitConflict);
  }
  return stored;
}

// Safe to repeat: a wait id already stored with the same identity returns the stored batch, and
// with another identity is a conflict. The batch is taken by value because its registration time
// and deadline are filled in here, replacing what the caller set.
Result<AgentGenerationWaitBatch> RegisterAgentGenerationWait(
    const Database& db, const Context& ctx, AgentGenerationWaitBatch batch,
    const std::vector<std::string>& generationIDs) {
  // Texts the tables cannot hold are refused before the transaction, not inside it.
  auto storable = [](std::string_view s) { return StorableText(s); };
  for (std::string_view s :
       {std::string_view(batch.WaitID), std::string_view(batch.DeliveryID),
        std::string_view(batch.RunID), std::string_view(batch.ProjectID),
        std::string_view(batch.ThreadID), std::string_view(batch.APConversationID),
        std::string_view(batch.APSessionID), std::string_view(batch.ToolCallID),
        std::string_view(batch.RequestHash), std::string_view(batch.Status)}) {
    if (!storable(s)) return Fail(Error::New(std::string(kGenerationWaitTextRefused)));
  }
  for (const std::string& id : generationIDs) {
    if (!storable(id)) return Fail(Error::New(std::string(kGenerationWaitTextRefused)));
  }
  return db.DB.Transaction<AgentGenerationWaitBatch>(
      ctx, [&](orm::Session& tx) -> Result<AgentGenerationWaitBatch> {
        // Looked up before any lock, so a repeat still succeeds after the run has stopped
        // accepting waits. It returns at once and adds no members, even if its generation ids
        // differ.
        Result<std::optional<AgentGenerationWaitBatch>> existing =
            waitFindBatch(tx, ctx, batch.WaitID);
        if (!existing) return Fail(existing.error());
        if (existing->has_value()) {
          if (!waitSameIdentity(**existing, batch)) return Fail(ErrGenerationWaitConflict);
          return std::move(**existing);
        }
        // From here the run cannot change until commit, so the context, status and session checks
        // below still hold when the batch is written.
        Result<AgentPlatformRunPO> run = lockGenerationWaitRun(tx, ctx, batch.RunID);
        if (!run) return Fail(run.error());
        if (Status fence =
                generationWaitContextFence(tx, ctx, batch.RunID, batch.ExpectedRunContext);
            !fence) {
          return Fail(fence.error());
        }
        if (!waitRunAcceptsWait(run->Status) || run->PlatformSessionID != batch.APSessionID ||
            run->PlatformConversationID != batch.APConversationID) {
          return Fail(ErrGenerationWaitConflict);
        }
        // One reading serves the batch and a new delivery, so the deadline is exactly
        // kGenerationWaitDeadline after the registration. On PostgreSQL CURRENT_TIMESTAMP is the
        // transaction's start, so time spent waiting for the run lock does not move it.
        Result<Time> clock = waitDatabaseClock(tx, ctx);
        if (!clock) return Fail(clock.error());
        batch.RegisteredAt = *clock;
        batch.Deadline = clock->Add(kGenerationWaitDeadline);

        AgentGenerationWaitDelivery fresh;
        fresh.DeliveryID = batch.DeliveryID;
        fresh.RunID = batch.RunID;
        fresh.APSessionID = batch.APSessionID;
        fresh.Status = std::string(kGenerationWaitObserving);
        fresh.CreatedAt = *clock;
        fresh.UpdatedAt = *clock;
        // The first batch of a delivery creates its row and later ones find it there. Since the
        // insert may do nothing, the row is then read back under a lock and fresh is not used
        // again.
        Result<int64_t> inserted = tx.Model<AgentGenerationWaitDelivery>()
                                       .OnConflict(orm::OnConflict::DoNothing({"delivery_id"}))
                                       .Create(ctx, &fresh);
        if (!inserted) return Fail(inserted.error());
        AgentGenerationWaitDelivery delivery;
        Status locked = tx.Model<AgentGenerationWaitDelivery>()
                            .Where("delivery_id = ?", batch.DeliveryID)
                            .ForUpdate()
                            .Take(ctx, &delivery);
        if (!locked) return Fail(locked.error());
        // A batch joins only while the delivery is observing and has no request yet. The lock
        // keeps that true until the batch is committed.
        if (delivery.Status != kGenerationWaitObserving || !delivery.RequestJSON.empty() ||
            delivery.RunID != batch.RunID || delivery.APSessionID != batch.APSessionID) {
          return Fail(ErrGenerationWaitConflict);
        }

        // Inserted from a copy, so batch keeps the requested identity for the comparison below.
        AgentGenerationWaitBatch row = batch;
        Result<int64_t> added = tx.Model<AgentGenerationWaitBatch>()
                                    .OnConflict(orm::OnConflict::DoNothing({"wait_id"}))
                                    .Create(ctx, &row);
        if (!added) return Fail(added.error());
        // Registrations on different runs share no run lock and may race for one wait id. The
        // loser's insert does nothing, and reading the row back shows whose batch was stored.
        Result<std::optional<AgentGenerationWaitBatch>> stored =
            waitFindBatch(tx, ctx, batch.WaitID);
        if (!stored) return Fail(stored.error());
        if (!stored->has_value()) return Fail(orm::ErrRecordNotFound);
        if (!waitSameIdentity(**stored, batch)) return Fail(ErrGenerationWaitConflict);

        if (!generationIDs.empty()) {
          std::vector<AgentGenerationWaitMember> members;
          members.reserve(generationIDs.size());
          for (size_t i = 0; i < generationIDs.size(); ++i) {
            AgentGenerationWaitMember m;
            m.WaitID = batch.WaitID;
            m.GenerationID = generationIDs[i];
            // The position in the caller's list, so duplicates leave gaps: {"g1","g2","g1","g3"}
            // stores ordinals 0, 1 and 3.
            m.Ordinal = static_cast<int32_t>(i);
            members.push_back(std::move(m));
          }
          // One statement; of a generation id listed twice the first row (its first ordinal) stays.
          Result<int64_t> m =
              tx.Model<AgentGenerationWaitMember>()
                  .OnConflict(orm::OnConflict::DoNothing({"wait_id", "generation_id"}))
                  .CreateInBatches(ctx, &members, 100);
          if (!m) return Fail(m.error());
        }
        return std::move(**stored);
      });
}

// Stores the members' states and, when a result is given, makes the batch ready, all in one
// transaction. An update that matches no row is not an error, so repeating an observation is
// harmless and Ok does not mean that something changed.
Status ObserveAgentGenerationWait(const Database& db, const Context& ctx,
                                  const AgentGenerationWaitDelivery& delivery,
                                  const AgentGenerationWaitBatch& batch,
                                  const std::vector<AgentGenerationWaitMember>& members,
                                  const std::optional<orm::Json>& result) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Time now = generationWaitNow(tx);
    // Refuses a stale holder before it waits for a lock, and is the only place here that compares
    // the run's context.
    if (Status fence = generationWaitFence(tx, ctx, delivery); !fence) return Fail(fence.error());
    // The delivery row, with the lease checked again under the lock: a claim that committed since
    // the fence is seen here, and a later one waits until these writes are committed. The run is
    // not read, so its row is not locked (the run-before-delivery order holds).
    Result<AgentGenerationWaitDelivery> row = lockGenerationWaitDelivery(tx, ctx, delivery, now);
    if (!row) return Fail(row.error());
    // A member stored with frozen set no longer matches, so its last result stays. The subquery
    // limits the writes to batches of the leased delivery; a member of another delivery's batch is
    // left untouched.
    for (const AgentGenerationWaitMember& m : members) {
      Result<int64_t> n =
          tx.Model<AgentGenerationWaitMember>()
              .Where("wait_id = ? AND generation_id = ? AND frozen = ?", m.WaitID, m.GenerationID,
                     false)
              .Where("wait_id IN (?)", tx.Model<AgentGenerationWaitBatch>()
                                           .Select("wait_id")
                                           .Where("delivery_id = ?", delivery.DeliveryID)
                                           .AsExpr())
              .UpdateColumns(ctx, {{"last_known_status", m.LastKnownStatus},
                                   {"result_json", m.ResultJSON},
                                   {"frozen", m.Frozen}});
      if (!n) return Fail(n.error());
    }
    // Without a result the batch stays registered and only the members are updated. An optional
    // that holds empty JSON still counts as a result.
    if (!result.has_value()) return Ok();
    // Only a registered batch moves to ready, so a second result does not replace the first.
    Result<int64_t> n = tx.Model<AgentGenerationWaitBatch>()
                            .Where("wait_id = ? AND status = ?", batch.WaitID, "registered")
                            .Where("delivery_id = ?", delivery.DeliveryID)
                            .UpdateColumns(ctx, {{"status", "ready"}, {"result_json", *result}});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

Result<std::optional<AgentGenerationWaitBatch>> GetAgentGenerationWaitBatch(
    const Database& db, const Context& ctx, std::string_view waitID) {
  return waitFindBatch(db.DB, ctx, waitID);
}

// The wait id breaks ties between batches registered at the same time, which SQLite's whole-second
// clock makes likely, so the order is stable.
Result<std::vector<AgentGenerationWaitBatch>> GetAgentGenerationWaitBatches(
    const Database& db, const Context& ctx, std::string_view deliveryID) {
  return db.DB.Model<AgentGenerationWaitBatch>()
      .Where("delivery_id = ?", deliveryID)
      .Order("registered_at, wait_id")
      .All(ctx);
}

// Returns the members in the order in which their generation ids were registered.
Result<std::vector<AgentGenerationWaitMember>> GetAgentGenerationWaitMembers(
    const Database& db, const Context& ctx, std::string_view waitID) {
  return db.DB.Model<AgentGenerationWaitMember>()
      .Where("wait_id = ?", waitID)
      .Order("ordinal")
      .All(ctx);
}

}  // namespace zelnor::database
