/*
 * Declares how the three generation-wait records map to their tables, tying each member to a
 * column along with its keys and indexes. Each schema is built on the first call of its OrmSchema
 * and shared by later calls. The tables come from the host's schema, so a column or index changed
 * here must be changed there as well.
 */
#include "zelnor/database/native/generationwait/records.h"

#include <string>

namespace zelnor::database {

// Indexed by delivery_id because one delivery gathers several batches.
const orm::Schema& AgentGenerationWaitBatch::OrmSchema() {
  using R = AgentGenerationWaitBatch;
  // Initialisation of a local static is thread-safe and happens once. The object is deliberately
  // never deleted, so references to it stay valid even while other statics are destroyed at exit.
  // ExpectedRunContext is declared but has no column: it only travels with the record.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("WaitID", &R::WaitID, orm::PrimaryKey)
          .Field("DeliveryID", &R::DeliveryID, orm::Index())
          .Field("RunID", &R::RunID)
          .Field("ProjectID", &R::ProjectID)
          .Field("ThreadID", &R::ThreadID)
          .Field("UserID", &R::UserID)
          .Field("APConversationID", &R::APConversationID, orm::ColumnName("ap_conversation_id"))
          .Field("APSessionID", &R::APSessionID, orm::ColumnName("ap_session_id"))
          .Field("ToolCallID", &R::ToolCallID)
          .Field("RequestHash", &R::RequestHash)
          .Field("Status", &R::Status)
          .Field("RegisteredAt", &R::RegisteredAt)
          .Field("Deadline", &R::Deadline)
          .Field("ResultJSON", &R::ResultJSON, orm::ColumnName("result_json"))
          .Field("ExpectedRunContext", &R::ExpectedRunContext, orm::NotStored)
          .Build());
  return schema;
}

// Two primary key fields form one composite key: a generation may appear in several waits, but
// only once in each.
const orm::Schema& AgentGenerationWaitMember::OrmSchema() {
  using R = AgentGenerationWaitMember;
  // Frozen and Ordinal are plain columns; neither is part of the key, so uniqueness of positions
  // is not enforced here.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("WaitID", &R::WaitID, orm::PrimaryKey)
                           .Field("GenerationID", &R::GenerationID, orm::PrimaryKey)
                           .Field("Ordinal", &R::Ordinal)
                           .Field("LastKnownStatus", &R::LastKnownStatus)
                           .Field("ResultJSON", &R::ResultJSON, orm::ColumnName("result_json"))
                           .Field("Frozen", &R::Frozen)
                           .Build());
  return schema;
}

const orm::Schema& AgentGenerationWaitDelivery::OrmSchema() {
  using R = AgentGenerationWaitDelivery;
  // RequestBody is text, not JSON, so the request's exact bytes survive; its empty default
  // satisfies NOT NULL before a request is frozen. Both partial indexes take their predicate from
  // the constant the scans use, since PostgreSQL picks a partial index only when the query's
  // condition implies the index's. In the order index, delivery_id separates rows with equal
  // updated_at, which gives the keyset a strict order.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("DeliveryID", &R::DeliveryID, orm::PrimaryKey)
          .Field("RunID", &R::RunID, orm::Index())
          .Field("APSessionID", &R::APSessionID, orm::ColumnName("ap_session_id"))
          .Field("Status", &R::Status, orm::Index())
          .Field("RequestJSON", &R::RequestJSON, orm::ColumnName("request_json"))
          .Field("RequestBody", &R::RequestBody, orm::SqlType("text"), orm::NotNull,
                 orm::Default("''"))
          .Field("IdempotencyKey", &R::IdempotencyKey)
          .Field("ChildSessionID", &R::ChildSessionID)
          .Field("StreamKey", &R::StreamKey)
          .Field("Attempts", &R::Attempts)
          .Field("FirstPostAt", &R::FirstPostAt)
          .Field("NextAttemptAt", &R::NextAttemptAt)
          .Field("LeaseUntil", &R::LeaseUntil)
          .Field("Fence", &R::Fence)
          .Field("Diagnostic", &R::Diagnostic)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("ExpectedRunContext", &R::ExpectedRunContext, orm::NotStored)
          // The worker's scans (scans.h) list open deliveries only, so their indexes leave the
          // final ones out: the deliveries that are due, and the scans' order and keyset.
          .AddIndex({.name = "idx_agent_generation_wait_deliveries_due",
                     .columns = {"next_attempt_at", "lease_until"},
                     .where = std::string(kGenerationWaitOpenCondition)})
          .AddIndex({.name = "idx_agent_generation_wait_deliveries_order",
                     .columns = {"updated_at", "delivery_id"},
                     .where = std::string(kGenerationWaitOpenCondition)})
          .Build());
  return schema;
}

}  // namespace zelnor::database
