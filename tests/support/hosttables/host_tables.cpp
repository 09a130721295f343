#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/database/conversations/adagent/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/native/generationwait/records.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/rows.h"
#include "zelnor/orm/schema.h"

namespace zelnor::testsupport {

namespace {

// The column of the task table that the host's schema adds: the native generation batch holding
// the task, with its index. Migrated on its own it adds the column and the index to an existing
// task table, or starts the table that the task record's migration completes.
struct HostTaskNativeHITLColumn {
  std::string TaskID;
  std::string ActiveNativeHITLBatchID;

  static const orm::Schema& OrmSchema() {
    static const orm::Schema schema =
        orm::Declare<HostTaskNativeHITLColumn>("agent_platform_tasks")
            .Field("TaskID", &HostTaskNativeHITLColumn::TaskID, orm::PrimaryKey)
            .Field("ActiveNativeHITLBatchID", &HostTaskNativeHITLColumn::ActiveNativeHITLBatchID,
                   orm::ColumnName("active_native_hitl_batch_id"), orm::Index())
            .Build();
    return schema;
  }
};

template <class... Rows>
Status migrateHostRows(const Context& ctx, const orm::Session& db, std::tuple<Rows...>*) {
  return db.AutoMigrate<Rows...>(ctx);
}

// The native generation batches and members with the partial unique indexes of the batch table.
Status createNativeGenerationTables(const Context& ctx, const orm::Session& db) {
  if (Status st = db.AutoMigrate<database::AgentPlatformNativeGenerationBatchPO,
                                 database::AgentPlatformNativeGenerationMemberPO>(ctx);
      !st) {
    return st;
  }
  for (std::string_view statement : database::NativeGenerationIndexStatements()) {
    if (Result<int64_t> n = db.Exec(ctx, statement); !n) return Fail(n.error());
  }
  return Ok();
}

// The delivery statuses the host's CHECK allows.
constexpr std::string_view kWaitDeliveryStatuses =
    "'observing','ready','sending','accepted','handoff_ready','consumed','canceled','unknown'";
constexpr std::string_view kWaitDeliveryStatusesBeforeHandoff =
    "'observing','ready','sending','accepted','consumed','canceled','unknown'";

}  // namespace

Status CreateGenerationWaitTables(const Context& ctx, const orm::Session& db) {
  Status st =
      db.AutoMigrate<database::AgentGenerationWaitBatch, database::AgentGenerationWaitMember,
                     database::AgentGenerationWaitDelivery>(ctx);
  if (!st) return Fail(st.error());
  if (db.Dialect() != orm::kPostgres) return Ok();
  return SetGenerationWaitDeliveryStatusCheck(ctx, db, true);
}

Status SetGenerationWaitDeliveryStatusCheck(const Context& ctx, const orm::Session& db,
                                            bool handoffReady) {
  std::string statement =
      "ALTER TABLE agent_generation_wait_deliveries DROP CONSTRAINT IF EXISTS "
      "agent_generation_wait_deliveries_status_check, ADD CONSTRAINT "
      "agent_generation_wait_deliveries_status_check CHECK (status IN (";
  statement += handoffReady ? kWaitDeliveryStatuses : kWaitDeliveryStatusesBeforeHandoff;
  statement += "))";
  if (Result<int64_t> n = db.Exec(ctx, statement); !n) return Fail(n.error());
  return Ok();
}

Status CreateHostTables(const Context& ctx, const orm::Session& db) {
  Status facts = migrateHostRows(ctx, db, static_cast<nativeprotocol::FactRowTypes*>(nullptr));
  if (!facts) return Fail(facts.error());
  // The native protocol's task bindings and its diagnostics of rejected snapshots.
  Status bindings = db.AutoMigrate<database::AgentPlatformNativeProtocolBindingPO,
                                   database::AgentPlatformNativeProtocolDiagnosticPO>(ctx);
  if (!bindings) return Fail(bindings.error());
  if (Status st = db.AutoMigrate<HostTaskNativeHITLColumn>(ctx); !st) return st;
  // Chat threads, their messages and feedback, and share links, with their keys and indexes.
  Status chat = db.AutoMigrate<database::ThreadPO, database::MessagePO, database::MessageFeedbackPO,
                               database::SharePO>(ctx);
  if (!chat) return Fail(chat.error());
  if (Status waits = CreateGenerationWaitTables(ctx, db); !waits) return Fail(waits.error());
  // The ad agent schedules with their request, owner, due and lease indexes.
  if (Status schedules = db.AutoMigrate<database::AdAgentSchedulePO>(ctx); !schedules) {
    return Fail(schedules.error());
  }
  // The ad agent generation revisions with their unique (task, request, version) index.
  if (Status revisions = db.AutoMigrate<database::AdAgentGenerationRevisionPO>(ctx); !revisions) {
    return Fail(revisions.error());
  }
  return createNativeGenerationTables(ctx, db);
}

}  // namespace zelnor::testsupport
