// The row records of generation waits: a wait batch per waiting tool call, its members (one per
// generation waited for) and the delivery that resumes the paused runtime session once every batch
// of that session is ready, with its worker lease (fence, lease_until).
//
// No code of ours creates these tables, their indexes or the deliveries' status CHECK
// (agent_generation_wait_deliveries_status_check): the host's schema provides them and the stores
// probe for them (HasAgentGenerationWaitSchema). Tests make them with
// testsupport::CreateHostTables. The declarations name the indexes the host's migration is to
// carry: the batches' delivery_id; the deliveries' run_id and status, and for the worker's scans
// (scans.h) two partial indexes over the open deliveries (kGenerationWaitOpenCondition, the text
// the scans also use): idx_agent_generation_wait_deliveries_due (next_attempt_at, lease_until),
// which finds the due ones, and idx_agent_generation_wait_deliveries_order (updated_at,
// delivery_id), the scans' order and keyset.
//
// Generation waits (waits.h, delivery.h). Batches, members and deliveries live in tables the host
// provides (probed with HasAgentGenerationWaitSchema). A delivery's lease is (fence, lease_until):
// the claim is one conditional UPDATE ("fence + 1") on the caller's now; every other operation
// passes generationWaitFence (context fence, then the lease on the process clock, the session's, so
// the host passes the claim a reading of that same clock), locks the run, then the delivery row,
// checks the lease again on the locked row and ends with a fenced delivery UPDATE that must change
// exactly one row, so a holder overtaken between its check and its write gets
// ErrGenerationWaitConflict and rolls back (lease_race_test.cpp forces both interleavings with a
// pausing observer). Observation also locks the delivery row and checks the lease on it before it
// writes, and writes only members and batches of the leased delivery; the child handoff checks the
// child against the caller's copy and against the acceptance recorded on the locked row. The
// generic update writes declared columns of the delivery, its names taken from the record's
// declaration and quoted, never from the caller's text, and refuses the delivery's identity
// (delivery_id, run_id, ap_session_id) and its fence before any statement. bench/wait_lease_bench
// runs claim, freeze, prepare and acceptance with 16 workers contending for every delivery, against
// raw libpq, on one fixed clock (so every second claim of a delivery would be a double holder; it
// counts them, and fails on any). The pause operations (pause.h: blender owner, pause conflict,
// cancellation claim, the thread's operational run, the accepted child) lock the run first (the
// blender owner then the delivery, with the lease checked on the locked row) and write the run with
// a compare-and-set on the status read under the lock; the pause conflict's terminal map is checked
// against the run's declaration (no undeclared column, no primary key, none of the columns that say
// whose run it is or which session it is on) before any statement. The scans (scans.h) are single
// ordered, limited reads; the ownership scan's JSON paths are constants per dialect (->/->> on
// PostgreSQL, json_valid/json_extract on SQLite), and scope, times and cursor are bound. The limit
// is passed unchanged (0: no rows); a negative one is refused before any statement. The ownership
// scan fetches each candidate's run by its key (on PostgreSQL a LATERAL subquery kept from being
// pulled up by "OFFSET 0", on SQLite an EXISTS), so the read walks the deliveries in (updated_at,
// delivery_id) order and stops at the limit, and its cursor is a row comparison on that order;
// scans_test.cpp checks the plans at 10^5 deliveries (no sequential scan, a tenth of the deliveries
// at most). The family's writes are in the atomicity sweep (atomicity_sweep_test.cpp; on SQLite
// each statement is refused in turn).
//
// Benchmarks: bench/wait_lease_bench and bench/wait_scan_bench (what they measure and their
// figures: bench/README.md).
//
// Lock order: no account-deletion fence keys and no advisory locks. A writer holding a delivery's
// lease locks the agent run, then the delivery row, then the delivery's batches and their members;
// the pause operations lock the run first, then the delivery. The claim is one conditional UPDATE
// of the delivery row; the scans lock nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// One waiting tool call of a paused runtime session. Its identity is (RequestHash, RunID,
// APSessionID, ToolCallID): a second registration under the same WaitID with the same identity
// is a replay, with another a conflict.
struct AgentGenerationWaitBatch {
  std::string WaitID;  // chosen by the caller
  std::string DeliveryID;
  std::string RunID;
  std::string ProjectID;  // stored only
  std::string ThreadID;   // stored only
  int64_t UserID = 0;     // stored only
  std::string APConversationID;
  std::string APSessionID;  // the paused (parent) runtime session
  std::string ToolCallID;
  std::string RequestHash;  // the caller's digest of the wait request
  std::string Status;       // "registered", then "ready", then "consumed"
  Time RegisteredAt;        // database clock at registration, UTC
  Time Deadline;            // RegisteredAt + 30 minutes; kept for the host
  orm::Json ResultJSON;     // the whole batch's result once ready
  // The run's continuation context as the caller last read it; not stored (the context fence).
  orm::Json ExpectedRunContext;

  static constexpr std::string_view TableName() { return "agent_generation_wait_batches"; }
  static const orm::Schema& OrmSchema();
};

// One generation a batch waits for.
struct AgentGenerationWaitMember {
  std::string WaitID;
  std::string GenerationID;
  int32_t Ordinal = 0;          // position in the registration list, from 0
  std::string LastKnownStatus;  // the host's vocabulary; empty at registration
  orm::Json ResultJSON;         // as last observed
  bool Frozen = false;          // once true, observation leaves the row alone

  static constexpr std::string_view TableName() { return "agent_generation_wait_members"; }
  static const orm::Schema& OrmSchema();
};

// The delivery statuses.
inline constexpr std::string_view kGenerationWaitObserving = "observing";
inline constexpr std::string_view kGenerationWaitReady = "ready";
inline constexpr std::string_view kGenerationWaitSending = "sending";
inline constexpr std::string_view kGenerationWaitAccepted = "accepted";
inline constexpr std::string_view kGenerationWaitHandoffReady = "handoff_ready";
inline constexpr std::string_view kGenerationWaitConsumed = "consumed";
inline constexpr std::string_view kGenerationWaitCanceled = "canceled";
inline constexpr std::string_view kGenerationWaitUnknown = "unknown";
// The condition of a delivery that is not final, as SQL over its status column: the predicate of
// the scans' partial indexes, written the same in the scans so that the planner matches them.
inline constexpr std::string_view kGenerationWaitOpenCondition =
    "status NOT IN ('consumed', 'canceled', 'unknown')";

// The resume of one paused runtime session of an agent run: collects the session's batches and
// carries the frozen resume request, the worker lease (Fence, LeaseUntil) and the child session
// that accepted the resume. Created "observing", unleased and at once due (zero NextAttemptAt and
// LeaseUntil).
struct AgentGenerationWaitDelivery {
  std::string DeliveryID;  // chosen by the caller; also the idempotency key of the post
  std::string RunID;
  std::string APSessionID;  // the paused parent runtime session
  std::string Status;
  orm::Json RequestJSON;    // the frozen resume request
  std::string RequestBody;  // the same bytes as text (jsonb does not keep bytes)
  std::string IdempotencyKey;
  std::string ChildSessionID;
  std::string StreamKey;
  int32_t Attempts = 0;  // prepared posts
  std::optional<Time> FirstPostAt;
  Time NextAttemptAt;  // not due before
  Time LeaseUntil;     // end of the current worker lease
  int64_t Fence = 0;   // lease generation: one more with every claim
  std::string Diagnostic;
  Time CreatedAt;
  Time UpdatedAt;
  // The run's continuation context as the caller last read it; not stored (the context fence).
  orm::Json ExpectedRunContext;

  static constexpr std::string_view TableName() { return "agent_generation_wait_deliveries"; }
  static const orm::Schema& OrmSchema();
};

// The keyset cursor of the delivery scans (not stored).
struct AgentGenerationWaitScanCursor {
  Time UpdatedAt;
  std::string DeliveryID;
  Time Cutoff;
};

}  // namespace zelnor::database
