#include "zelnor/database/conversations/threads/threads.h"

#include <string>

#include "zelnor/database/accounts/accountdeletion/guard.h"

namespace zelnor::database {

Status lockThreadDeletionWrite(const Database& db, const Context& ctx, std::string_view threadID) {
  if (!db.AccountDeletionGuardsEnabled()) return Ok();
  const std::string key = deletionFenceKey("thread-write", threadID);
  return lockDeletionKeys(ctx, db.DB, std::span<const std::string>(&key, 1), false);
}

Result<ThreadPO> GetThread(const Database& db, const Context&, std::string_view threadID) {
  ThreadPO thread;
  Status st = db.DB.Model<ThreadPO>()
                  .Where("thread_id = ?", std::string(threadID))
                  .First(Context::Background(), &thread);
  if (!st) return Fail(st.error());
  return thread;
}

}  // namespace zelnor::database
