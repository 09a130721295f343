// Retry heads of the ad agent: durable task commands (type "ad_generation_retry") that carry one
// user retry of a generation member; the host creates them and its workers claim and process
// them. attempts is the head's version: every claim and every save add 1 and are conditional on
// the value read, so of two workers holding the same read only one moves the head on. A
// "processing" head whose updated_at lies 60 s or more before the claimer's now may be claimed
// again.
//
//   Result<AgentPlatformTaskCommandPO> head = ReadAdGenerationRetryHead(db, ctx, scope, id, false);
//   Result<bool> claimed = ClaimAdGenerationRetryHead(db, ctx, scope, &*head, now);
//
// The head's payload (the host's JSON object) names its runtime scope, user, cancel id, the
// retry's receipt and a view {user_operation_id, execution_task_id}; the JSON paths that select
// heads are constants here, the values they are compared with are bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/retry_request.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

inline constexpr std::string_view kAdGenerationRetryCommandType = "ad_generation_retry";
// How long a "processing" head stays with its worker before another may claim it.
inline constexpr Duration kAdGenerationRetryStaleAfter = std::chrono::seconds(60);

// The view of a retry head's payload.
struct AdGenerationRetryHeadView {
  std::string UserOperationID;
  std::string ExecutionTaskID;

  static const json::Record<AdGenerationRetryHeadView>& JsonRecord();
};

// The members of a retry head's payload the store reads.
struct AdGenerationRetryHeadPayload {
  std::string RuntimeScope;
  int64_t UserID = 0;
  std::string CancelID;
  NativeProtocolRetryReceipt Receipt;
  AdGenerationRetryHeadView View;

  static const json::Record<AdGenerationRetryHeadPayload>& JsonRecord();
};

// The heads of the runtime scope: task commands of type "ad_generation_retry" whose payload's
// runtime_scope is scope (jsonb on PostgreSQL, json_extract on SQLite).
orm::Query<AgentPlatformTaskCommandPO> AdGenerationRetryHeads(const orm::Session& db,
                                                              std::string_view scope);

// One head of the scope, FOR UPDATE with lock; the read error unchanged (the ORM's not-found
// error for a missing head, also for a blank scope or id, unsent).
Result<AgentPlatformTaskCommandPO> ReadAdGenerationRetryHead(const Database& db, const Context& ctx,
                                                             std::string_view scope,
                                                             std::string_view commandID, bool lock);

// Writes payload and status and moves attempts on by 1 (updated_at the process clock in UTC),
// only while the head still holds the attempts of head (as read). nativeprotocol::ErrConflict when
// it no longer does; head is not changed. A blank scope or command id is refused unsent.
Status SaveAdGenerationRetryHead(const Database& db, const Context& ctx, std::string_view scope,
                                 const AgentPlatformTaskCommandPO& head, std::string_view payload,
                                 std::string_view status);

// Moves a "pending" head, or a "processing" one not changed for 60 s before now, to "processing"
// with attempts + 1 and updated_at now, while it still holds the attempts as read. True (and head
// updated in place) when this call claimed it; false when another worker moved it on or it is
// held. A blank scope or command id is refused unsent.
Result<bool> ClaimAdGenerationRetryHead(const Database& db, const Context& ctx,
                                        std::string_view scope, AgentPlatformTaskCommandPO* head,
                                        Time now);

// Whether the workflow run workflowRunID of a user retry of the binding's task may be cancelled
// before its launch, in the caller's transaction: the retry named by credential must be the
// user's, of the binding's task and run, its receipt (with the live state laid over it) must name
// workflowRunID, and exactly one retry head of the binding's lane must name the credential with
// every member matching. Ok when authorised; nativeprotocol::ErrConflict for any unmet condition
// (a blank credential or workflow run id refused unsent); read errors unchanged (the ORM's
// not-found error for a receipt command that is not "succeeded"). The head stays locked FOR
// UPDATE until the caller's transaction ends, which serialises it with a claim or save of the
// head; an error is to roll that transaction back.
//
//   Status st = AdGenerationRetryCancellationAuthorized(ctx, tx, binding, "wr-1", user, cred);
Status AdGenerationRetryCancellationAuthorized(const Context& ctx, const orm::Session& tx,
                                               const nativeprotocol::NativeProtocolBinding& binding,
                                               std::string_view workflowRunID, int64_t userID,
                                               std::string_view credential);

// ---- parts of the retry cancellation test (in the caller's transaction)

}  // namespace zelnor::database
