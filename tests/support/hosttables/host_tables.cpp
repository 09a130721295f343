#include <tuple>

#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/nativeprotocol/rows.h"

namespace zelnor::testsupport {

namespace {
template <class... Rows>
Status migrateHostRows(const Context& ctx, const orm::Session& db, std::tuple<Rows...>*) {
  return db.AutoMigrate<Rows...>(ctx);
}
}  // namespace

Status CreateHostTables(const Context& ctx, const orm::Session& db) {
  return migrateHostRows(ctx, db, static_cast<nativeprotocol::FactRowTypes*>(nullptr));
}

}  // namespace zelnor::testsupport
