// Named locks that serialise work across every process sharing the database: turning an upload
// into a stored file at a storage path, and creating the asset-library entry of one canonical asset
// identity. The caller takes the lock before the work and releases it when done:
//
//   Result<LockRelease> release = AcquireUploadPathLock(db, ctx, "uploads/u1/../u1/a.png");
//   if (!release) return Fail(release.error());
//   ... materialise the upload ...
//   (*release)();
//
// A lock's name is a prefix ("upload_materialization" or "asset_library_identity"), one zero byte
// and the path after lexical cleaning with "/" as the only separator (so "a/b/../c", "a//c" and
// "a/c/" share a lock) or the canonical identity exactly as given. Its digest is the SHA-256 of the
// name; every process must build names the same way.
//
// On PostgreSQL the lock is pg_advisory_xact_lock on the first eight bytes of the digest (read as
// a big-endian signed integer), held by a transaction opened only for it: each held lock occupies
// one connection of the session's pool, and the lock is freed when the transaction ends. On SQLite
// it is the slot of localUploadLocks() picked by the digest's first byte, so it excludes only
// within this process, and names whose digests start with the same byte wait for each other.
//
// Lock order: one lock per call, on its own connection: an upload path lock or an asset identity
// lock. A caller that needs both takes the upload path lock first, and takes no two locks of one
// kind at once; a caller holding one of them takes the row locks of the families it writes after
// it. No row is locked here.
//
// sweep atomicity: none, no operation writes a row: a lock is one statement in a transaction
// that writes nothing.
// sweep lockorder: none, each call takes one advisory lock and no row lock
#pragma once

#include <functional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/slot_table.h"

namespace zelnor::database {

// Releases a held lock. Calling it again, also from another thread, does nothing.
using LockRelease = std::function<void()>;

// Takes the lock of the storage path. Errors (nothing is held after any of them):
//   - the context's error when it is already done, or when it ends while waiting for a SQLite slot;
//   - the error of opening the transaction, as it came (also on a handle bound to a transaction,
//     which cannot open one of its own);
//   - "acquire upload materialization lock: <cause>" when the lock statement fails, a cancelled
//     wait included (the transaction is rolled back);
//   - "upload materialization lock is unsupported for database <quoted dialect>" on a dialect
//     other than "postgres" and "sqlite".
Result<LockRelease> AcquireUploadPathLock(const Database& db, const Context& ctx,
                                          std::string_view path);

// Takes the lock of the canonical asset identity; as AcquireUploadPathLock, with the same texts.
Result<LockRelease> AcquireAssetLibraryIdentityLock(const Database& db, const Context& ctx,
                                                    std::string_view canonical);

}  // namespace zelnor::database
