// The family's store sweeps: caller text. A lock's name is hashed on the client, so any bytes of a
// path or identity name a lock; no text reaches a statement.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/workspace/uploads/locks.h"

namespace zelnor::database {
namespace {

class UploadLockSweepsTest : public testsupport::PostgresSessionTest {};

// Takes the lock and gives it back; nothing is stored, so there is nothing to read back.
Result<std::optional<std::string>> takeAndRelease(Result<LockRelease> release) {
  if (!release) return Fail(release.error());
  (*release)();
  return std::optional<std::string>();
}

TEST_F(UploadLockSweepsTest, TextSweep) {
  const Database db(db_, false);
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "AcquireUploadPathLock",
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            return takeAndRelease(AcquireUploadPathLock(db, ctx, "uploads/" + text));
          },
      },
      {
          .operation = "AcquireAssetLibraryIdentityLock",
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            return takeAndRelease(AcquireAssetLibraryIdentityLock(db, ctx, text));
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("workspace/uploads", texts);
}

}  // namespace
}  // namespace zelnor::database
