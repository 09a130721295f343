#include <tuple>

#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/database/generation/records.h"
#include "zelnor/nativeprotocol/rows.h"

namespace zelnor::testsupport {

namespace {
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
  for (std::string_view statement : database::nativeGenerationIndexStatements()) {
    if (Result<int64_t> n = db.Exec(ctx, statement); !n) return Fail(n.error());
  }
  return Ok();
}

}  // namespace

Status CreateHostTables(const Context& ctx, const orm::Session& db) {
  if (Status st = migrateHostRows(ctx, db, static_cast<nativeprotocol::FactRowTypes*>(nullptr));
      !st) {
    return st;
  }
  return createNativeGenerationTables(ctx, db);
}

}  // namespace zelnor::testsupport
