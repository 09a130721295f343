/*
 * Turns a prefix and a subject into a hashed name and takes the lock that the session's dialect
 * offers for it. Both public calls differ only in the name they build and share one path through
 * the context check, the hash and the dialect. What comes back is a closure holding what the
 * release needs, a slot number or an open transaction. On SQLite nothing but calling it gives the
 * slot back, so a caller that drops it unused keeps the slot taken.
 */
#include "zelnor/database/workspace/uploads/locks.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/files/paths.h"
#include "zelnor/database/workspace/uploads/locks_internal.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kUploadPathPrefix = "upload_materialization";
constexpr std::string_view kAssetIdentityPrefix = "asset_library_identity";

// The zero byte marks where the prefix ends. It is pushed as a character because appending the
// literal "\0" would add nothing.
std::string lockName(std::string_view prefix, std::string_view subject) {
  std::string name(prefix);
  name.push_back('\0');
  name.append(subject);
  return name;
}

int64_t advisoryLockID(const Sha256Digest& digest) {
  uint64_t id = 0;
  // The first byte ends up highest: 01 followed by seven zero bytes gives 2^56, and a first byte
  // of 0x80 or more makes the id negative.
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return static_cast<int64_t>(id);
}

// Runs release once, whoever calls first; later and concurrent calls return at once.
LockRelease releaseOnce(std::function<void()> release) {
  // Copies of the returned function share this flag, and exchange returns false to one caller
  // only.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [released, release = std::move(release)] {
    if (!released->exchange(true)) release();
  };
}

Result<LockRelease> acquireNamedLock(const Database& db, const Context& ctx,
                                     const std::string& name) {
  // Comes first, so a context that is already done gets its own error on any dialect.
  if (Error err = ctx.Err(); !err.IsNil()) return Fail(err);
  const Sha256Digest digest = Sha256(name);
  const std::string_view dialect = db.DB.Dialect();

  if (dialect == orm::kSqlite) {
    // One byte is 0 to 255, which fits the table's 256 slots.
    const size_t slot = digest[0];
    if (Status st = localUploadLocks().Take(ctx, slot); !st) return Fail(st.error());
    return releaseOnce([slot] { localUploadLocks().Give(slot); });
  }

  if (dialect == orm::kPostgres) {
    Result<orm::Session> tx = db.DB.Begin(ctx);
    if (!tx) return Fail(tx.error());
    if (Result<int64_t> locked =
            tx->Exec(ctx, "SELECT pg_advisory_xact_lock(?)", advisoryLockID(digest));
        !locked) {
      // Uses a fresh context, as ctx may be the very thing that ended the wait.
      [[maybe_unused]] Status rolled_back = tx->Rollback(Context::Background());
      return Fail(Errorf("acquire upload materialization lock: %w", locked.error()));
    }
    // Nothing is written in the transaction: rolling it back ends it and frees the lock. A
    // rollback that fails (the connection is gone) has nothing left to free.
    return releaseOnce([tx = *std::move(tx)] {
      [[maybe_unused]] Status rolled_back = tx.Rollback(Context::Background());
    });
  }

  return Fail(Errorf("upload materialization lock is unsupported for database %q", dialect));
}

}  // namespace

SlotTable& localUploadLocks() {
  // Not deleted, so a release that runs during process exit still finds the table.
  static SlotTable* table = new SlotTable(256);
  return *table;
}

Result<LockRelease> AcquireUploadPathLock(const Database& db, const Context& ctx,
                                          std::string_view path) {
  return acquireNamedLock(db, ctx, lockName(kUploadPathPrefix, files::CleanPath(path)));
}

Result<LockRelease> AcquireAssetLibraryIdentityLock(const Database& db, const Context& ctx,
                                                    std::string_view canonical) {
  return acquireNamedLock(db, ctx, lockName(kAssetIdentityPrefix, canonical));
}

}  // namespace zelnor::database
