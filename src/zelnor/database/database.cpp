#include "zelnor/database/database.h"

#include <utility>

namespace zelnor::database {
namespace {

// The store to hold for one role inside a transaction: the rebound store when the original can
// rebind and the result still fills Role, else the original.
template <class Role>
std::shared_ptr<Role> Rebind(const std::shared_ptr<Role>& store, const orm::Session& tx) {
  if (store == nullptr) return store;
  auto rebinder = std::dynamic_pointer_cast<ResourceStoreRebinder>(store);
  if (rebinder == nullptr) return store;
  std::shared_ptr<ResourceCollaborator> bound = rebinder->WithDB(tx);
  if (bound == nullptr) return store;
  auto as_role = std::dynamic_pointer_cast<Role>(bound);
  if (as_role == nullptr) return store;
  return as_role;
}

}  // namespace

Database Database::WithTx(const orm::Session& tx) const {
  Database copy;
  copy.DB = tx;
  copy.versionWriter_ = Rebind(versionWriter_, tx);
  copy.versionUpdater_ = Rebind(versionUpdater_, tx);
  copy.readProxy_ = Rebind(readProxy_, tx);
  copy.autoMigrate_ = autoMigrate_;
  copy.accountDeletionGuards_ = accountDeletionGuards_;
  copy.GalleryRecognitionQueue = GalleryRecognitionQueue;
  // Neither the fence cache nor the TV receipt is carried into a transaction copy.
  return copy;
}

Status Database::EnableAccountDeletionGuards(const Context& ctx) {
  if (!DB.IsOpen()) return Error::New("account deletion database unavailable");
  Result<orm::ResultSet> probe = DB.Query(ctx, "SELECT * FROM account_deletion_fences LIMIT 1");
  if (!probe) return Errorf("account deletion fence schema: %w", probe.error());
  accountDeletionGuards_ = true;
  return Ok();
}

}  // namespace zelnor::database
