/*
 * Lists a task's user retries with keyset paging. The context, actor and cursor are checked first,
 * then the task row and its binding must agree with the caller; one query picks the receipt ids in
 * order, and each id is read again for its live state. The query asks for one row more than a page
 * holds, and that extra row decides whether a cursor is returned. The sort order, the condition
 * after a cursor and the cursor's fields rest on the same three keys, so they have to change
 * together.
 */
#include "zelnor/database/native/nativeprotocol/retry_list.h"

#include <string>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/strings.h"
#include "zelnor/base/time.h"
#include "zelnor/database/native/nativeprotocol/active_retry.h"
#include "zelnor/database/native/nativeprotocol/task_binding.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/active_retries.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

// Applies to the encoded cursor as well: 512 base64 characters carry 384 bytes of JSON, and a
// longer cursor would be refused when it is sent back.
constexpr size_t kMaxListFieldBytes = 512;

// Comparing with the trimmed text also refuses an id made only of spaces, since "  " trims to "".
bool listIDValid(std::string_view v) {
  return !v.empty() && v.size() <= kMaxListFieldBytes && TrimSpace(v) == v;
}

// The position after a page: its last receipt's rank, creation time and command id.
struct pagePosition {
  // 0 or 1, the two values that kWaitingRank can yield.
  int64_t Rank = 0;
  Time At;
  std::string ID;

  // The record is allocated once and not freed, so the reference stays valid even during program
  // exit. The field names are part of cursors that callers hold, so renaming one makes those
  // cursors unreadable.
  static const json::Record<pagePosition>& JsonRecord() {
    static const auto& r = *new auto(json::Record<pagePosition>("pagePosition")
                                         .Field("rank", &pagePosition::Rank)
                                         .Field("at", &pagePosition::At)
                                         .Field("id", &pagePosition::ID));
    return r;
  }
};

Result<pagePosition> decodeCursor(std::string_view cursor) {
  Result<std::string> raw = Base64URLDecode(cursor);
  if (!raw) return Fail(Errorf("%w: retry list cursor", ErrInvalid));
  pagePosition p;
  if (Status st = json::Unmarshal(*raw, &p); !st) {
    return Fail(Errorf("%w: retry list cursor", ErrInvalid));
  }
  // JSON that parses can still lack a key: {"rank":0} leaves the time zero and the id empty. Such
  // a position would not mark a place in the order.
  if (p.At.IsZero() || p.ID.empty() || (p.Rank != 0 && p.Rank != 1)) {
    return Fail(Errorf("%w: retry list cursor", ErrInvalid));
  }
  return p;
}

Result<std::string> encodeCursor(const pagePosition& p) {
  Result<std::string> raw = json::Marshal(p);
  if (!raw) return Fail(raw.error());
  return Base64URLEncode(*raw);
}

// The waiting rank: 0 for a retry whose pending row is still undecided.
constexpr const char* kWaitingRank = "CASE WHEN pending.status = 'pending' THEN 0 ELSE 1 END";

}  // namespace

bool NativeProtocolRetryListContext::Valid() const {
  return listIDValid(ProjectID) && listIDValid(ThreadID) && listIDValid(TaskID) &&
         Cursor.size() <= kMaxListFieldBytes && TrimSpace(Cursor) == Cursor;
}

const json::Record<NativeProtocolRetryListContext>& NativeProtocolRetryListContext::JsonRecord() {
  using R = NativeProtocolRetryListContext;
  static const auto& r = *new auto(json::Record<R>("NativeProtocolRetryListContext")
                                       .Field("project_id", &R::ProjectID)
                                       .Field("thread_id", &R::ThreadID)
                                       .Field("task_id", &R::TaskID)
                                       .Field("cursor", &R::Cursor, json::kOmitEmpty));
  return r;
}

const json::Record<NativeProtocolRetryList>& NativeProtocolRetryList::JsonRecord() {
  using R = NativeProtocolRetryList;
  static const auto& r = *new auto(json::Record<R>("NativeProtocolRetryList")
                                       .Field("operations", &R::Operations)
                                       .Field("next_cursor", &R::NextCursor));
  return r;
}

Result<NativeProtocolRetryList> ListNativeProtocolRetryOperations(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryListContext& list) {
  if (!list.Valid()) return Fail(Errorf("%w: retry list context", ErrInvalid));
  if (actor < 1) return Fail(Errorf("%w: retry list actor", ErrInvalid));
  // Stays empty for the first page, which then runs without a position condition.
  std::optional<pagePosition> after;
  if (!list.Cursor.empty()) {
    Result<pagePosition> p = decodeCursor(list.Cursor);
    if (!p) return Fail(p.error());
    after = std::move(*p);
  }
  const orm::Session& s = db.DB;
  AgentPlatformTaskPO task;
  // The owner is part of the condition, so another user's task gives the same not-found error as a
  // task that does not exist.
  if (Status st = s.Model<AgentPlatformTaskPO>()
                      .Where("task_id = ? AND project_id = ? AND thread_id = ? AND user_id = ?",
                             list.TaskID, list.ProjectID, list.ThreadID, actor)
                      .First(ctx, &task);
      !st) {
    return Fail(st.error());
  }
  Result<nativeprotocol::NativeProtocolBinding> read =
      ReadNativeProtocolTaskBinding(ctx, s, task.TaskID);
  if (!read) return Fail(read.error());
  const nativeprotocol::NativeProtocolBinding& binding = *read;
  // The task row and the binding are read separately, so the ids they share are compared again,
  // including the root run. The serving route must also be one that the binding's route accepts.
  if (!binding.valid() || !binding.Route().AllowsInvocationFrom(route) || binding.UserID != actor ||
      binding.ProjectID != list.ProjectID || binding.ThreadID != list.ThreadID ||
      binding.TaskID != task.TaskID || binding.RunID != task.RootRunID) {
    return Fail(Errorf("%w: retry list binding does not belong to the task", ErrConflict));
  }

  // A receipt "r1" is paired with the command "r1:pending" of the same task. The left join keeps
  // receipts without such a row; their status is then NULL, which falls to the ELSE branch and
  // rank 1.
  std::string sql = std::string("SELECT receipt.command_id, receipt.created_at, ") + kWaitingRank +
                    " AS waiting_rank FROM agent_platform_task_commands AS receipt "
                    "LEFT JOIN agent_platform_task_commands AS pending ON pending.command_id = "
                    "receipt.command_id || ':pending' AND pending.task_id = receipt.task_id AND "
                    "pending.command_type = ? "
                    "WHERE receipt.task_id = ? AND receipt.command_type = ?";
  // In the order of the placeholders: the join's command type comes before the two values of the
  // WHERE clause.
  std::vector<orm::Arg> args = {std::string(nativeprotocol::kUserRetryPendingCommandType),
                                task.TaskID, std::string(kNativeRetryCommandType)};
  if (after) {
    // Rank ascends while time and id descend, so a single tuple comparison would not do. After (0,
    // 10:00, "b") come the rank 0 rows older than 10:00, those at 10:00 with an id below "b", and
    // then the rows of rank 1.
    sql += std::string(" AND (") + kWaitingRank + " > ? OR (" + kWaitingRank +
           " = ? AND (receipt.created_at < ? OR (receipt.created_at = ? AND receipt.command_id "
           "< ?))))";
    args.insert(args.end(), {after->Rank, after->Rank, after->At, after->At, after->ID});
  }
  sql += std::string(" ORDER BY ") + kWaitingRank +
         " ASC, receipt.created_at DESC, receipt.command_id DESC LIMIT " +
         std::to_string(kNativeRetryListPage + 1);
  Result<orm::ResultSet> rows = s.QueryArgs(ctx, sql, std::move(args));
  if (!rows) return Fail(rows.error());

  NativeProtocolRetryList out;
  size_t kept = rows->size();
  // With 51 rows, 50 are kept and the cursor is taken from the 50th, not the extra one, because
  // the next page starts strictly after it. Exactly 50 rows give no cursor.
  if (kept > static_cast<size_t>(kNativeRetryListPage)) {
    kept = kNativeRetryListPage;
    pagePosition last;
    last.ID = rows->At(kept - 1, 0).text();
    // Microseconds are kept because the next page compares created_at for equality; a rounded time
    // could skip or repeat receipts that share an instant.
    last.At = Time::FromUnixMicro(rows->At(kept - 1, 1).time_micros()).UTC();
    last.Rank = rows->At(kept - 1, 2).int_value();
    Result<std::string> cursor = encodeCursor(last);
    if (!cursor) return Fail(cursor.error());
    out.NextCursor = std::move(*cursor);
  }
  for (size_t i = 0; i < kept; ++i) {
    // Reads the receipts one by one in the query's order. An error in one fails the whole page, so
    // no shortened list is returned.
    Result<NativeProtocolRetryReceipt> receipt = WithNativeProtocolRetryOperation(
        db, ctx, route, actor, {list.ProjectID, list.ThreadID, list.TaskID, rows->At(i, 0).text()},
        nullptr);
    if (!receipt) return Fail(receipt.error());
    out.Operations.push_back(std::move(*receipt));
  }
  return out;
}

}  // namespace zelnor::database
