// Generation waits: the schema probes, registration of a wait batch into its session's delivery,
// observation of the generations under the delivery's lease, the reads, and the two fences that
// every fenced operation applies (the run's continuation context and the delivery's lease).
//
//   Result<AgentGenerationWaitBatch> b = RegisterAgentGenerationWait(db, ctx, batch, {"g1", "g2"});
//   // ... a worker holding the delivery's lease (ClaimAgentGenerationWaitDelivery):
//   Status st = ObserveAgentGenerationWait(db, ctx, leased, *b, members, orm::Json(R"({...})"));
//
// Every refusal is ErrGenerationWaitConflict; database errors (the ORM's record-not-found for a
// missing run included) pass through unchanged and roll the transaction back.
//
// Clocks: registration stamps the batch with the database clock (SELECT CURRENT_TIMESTAMP: the
// transaction's start on PostgreSQL); the lease fence compares lease_until with the process clock,
// which is the session's clock (orm::Session::WithClock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationwait/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// A batch waits at most this long after its registration (stored for the host).
inline constexpr Duration kGenerationWaitDeadline = std::chrono::minutes(30);

// True when the batch, member and delivery tables all exist (probed in that order). False without
// a session, and when a probe fails.
bool HasAgentGenerationWaitSchema(const Database& db, const Context& ctx);

// HasAgentGenerationWaitSchema, the deliveries' request_body column, and on PostgreSQL a status
// CHECK agent_generation_wait_deliveries_status_check that allows 'accepted' and 'handoff_ready'
// (a missing constraint is false). Tells the host whether the schema carries what the ownership and
// handoff scans and the post guard need.
bool HasAgentGenerationWaitOwnershipSchema(const Database& db, const Context& ctx);

// The refusal of a registration whose texts (the batch's ids, hash and the generation ids) hold a
// NUL byte or invalid UTF-8, before any statement.
inline constexpr std::string_view kGenerationWaitTextRefused =
    "register generation wait: texts must be UTF-8 without NUL bytes";

// sweep idlist: exempt RegisterAgentGenerationWait, the generation ids are not matched against
// stored rows: each becomes a member row of the new batch (a repeat keeps its first ordinal),
// inserted 100 rows a statement
// Registers the batch (its RegisteredAt and Deadline are replaced) and its generations, in order,
// into the batch's delivery, which is created "observing" when absent. A replay (same wait id and
// identity) returns the stored batch at once. Refused unless the run is "running" or
// "awaiting_tool_results" on the batch's session and conversation, the expected context (when
// given) matches, and the delivery is still observing without a frozen request, for this run and
// session. Locks the run, then the delivery. Fails with "database registration clock unavailable"
// when the database clock reads zero.
Result<AgentGenerationWaitBatch> RegisterAgentGenerationWait(
    const Database& db, const Context& ctx, AgentGenerationWaitBatch batch,
    const std::vector<std::string>& generationIDs);

// Under the caller's lease on delivery: writes each member that is not frozen yet (status, result,
// frozen) and, when a result is given, moves the batch from "registered" to "ready" with it. Only
// members and batches of the leased delivery are written. Locks the delivery row and checks the
// lease again on it before any write, so a holder whose lease was taken over after its fence check
// writes nothing (ErrGenerationWaitConflict), and a claim waits until the holder's writes commit.
Status ObserveAgentGenerationWait(const Database& db, const Context& ctx,
                                  const AgentGenerationWaitDelivery& delivery,
                                  const AgentGenerationWaitBatch& batch,
                                  const std::vector<AgentGenerationWaitMember>& members,
                                  const std::optional<orm::Json>& result);

// The batch with this wait id, or none.
Result<std::optional<AgentGenerationWaitBatch>> GetAgentGenerationWaitBatch(
    const Database& db, const Context& ctx, std::string_view waitID);
// The delivery's batches by registration time, then wait id.
Result<std::vector<AgentGenerationWaitBatch>> GetAgentGenerationWaitBatches(
    const Database& db, const Context& ctx, std::string_view deliveryID);
// The batch's members by ordinal.
Result<std::vector<AgentGenerationWaitMember>> GetAgentGenerationWaitMembers(
    const Database& db, const Context& ctx, std::string_view waitID);

}  // namespace zelnor::database
