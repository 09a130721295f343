// The user retries of one task, for its user, in pages of 50: undecided active retries first,
// then the rest, newest first, each receipt read with its live state. Pages are keyed by (rank,
// creation time, command id); the cursor is the compact JSON {"rank","at","id"} of the page's last
// receipt in URL-safe base64 without padding ("at" in RFC 3339 with up to nine fractional digits).
//
//   Result<NativeProtocolRetryList> page = ListNativeProtocolRetryOperations(db, ctx, route, actor,
//       {"p1", "th-1", "task-1", ""});
//   ... page->NextCursor  // empty on the last page
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/retry_request.h"
#include "zelnor/nativeprotocol/route.h"

namespace zelnor::database {

inline constexpr int kNativeRetryListPage = 50;

struct NativeProtocolRetryListContext {
  std::string ProjectID;
  std::string ThreadID;
  std::string TaskID;
  std::string Cursor;  // omitted when empty

  // The three ids non-empty, at most 512 bytes and without white space at either end; the cursor
  // at most 512 bytes and without white space at either end (it may be empty).
  bool Valid() const;

  static const json::Record<NativeProtocolRetryListContext>& JsonRecord();
};

struct NativeProtocolRetryList {
  std::vector<NativeProtocolRetryReceipt> Operations;  // [] when there is none
  std::string NextCursor;                              // empty on the last page

  static const json::Record<NativeProtocolRetryList>& JsonRecord();
};

// One page of the task's retries. nativeprotocol::ErrInvalid for an invalid context, an actor
// below 1 or a malformed cursor, before any statement; the task read's error (not-found for a task
// of another user, project or thread); nativeprotocol::ErrConflict for a binding that does not
// belong to the task, the actor and the serving route, or a receipt that no longer reads.
Result<NativeProtocolRetryList> ListNativeProtocolRetryOperations(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryListContext& list);

}  // namespace zelnor::database
