/*
 * Builds the store and the copies bound to a transaction, and fills its optional parts through
 * friend setters that replace whatever was set before.
 */
#include "zelnor/workflow/store/store.h"

#include <utility>

namespace zelnor::workflow {

Store::Store(orm::Session db)
    : canvasFreeSchemaReady_(std::make_shared<std::atomic<bool>>(false)),
      videoRouteSchemaReady_(std::make_shared<std::atomic<bool>>(false)),
      db_(std::move(db)) {}

Store Store::OnTx(const orm::Session& tx) const {
  // The copy shares the schema latches through their pointers, so a latch set through it shows in
  // the original, while the new session and the cleared reporter stay its own.
  Store bound = *this;
  bound.db_ = tx;
  bound.metricsReporter_.reset();
  return bound;
}

void SetMetricsReporter(Store* store, std::shared_ptr<MetricsReporter> reporter) {
  if (store == nullptr) return;
  store->metricsReporter_ = std::move(reporter);
}

void SetCanvasFreeOwnerAdmission(Store* store, CanvasFreeOwnerAdmission hook) {
  if (store == nullptr) return;
  store->canvasFreeOwnerAdmission_ = std::move(hook);
}

void SetAccountDeletionDatabase(Store* store, database::Database db) {
  if (store == nullptr) return;
  store->accountDeletionDB_ = std::move(db);
}

std::string LockingReadSQL(const orm::Session& tx, std::string_view sql) {
  std::string text(sql);
  if (tx.Dialect() == orm::kPostgres) text += " FOR UPDATE";
  return text;
}

}  // namespace zelnor::workflow
