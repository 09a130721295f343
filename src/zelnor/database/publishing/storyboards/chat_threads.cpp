/*
 * Works out which storyboard a chat thread belongs to and writes the two links between them: the
 * storyboard id in the thread's metadata and the active thread id on the storyboard row.
 * GetStoryboardByChatThreadID tries the metadata, then the user messages, then the active-thread
 * pointer, and moves on only when a step yields an empty id; an error ends the search. The listing
 * falls back on it for threads whose metadata names nothing, and the bind uses it to prove
 * ownership before writing. The compare-and-set writes put the expected old value in the WHERE
 * clause and read the outcome from the number of changed rows.
 */
#include "zelnor/database/publishing/storyboards/chat_threads.h"

#include <map>
#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/storyboards/chat_threads_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Wraps the cause with %w, so callers can still match it through the added text.
Error invalidStoryboardThreadMetadata(const Error& cause) {
  return Errorf("invalid storyboard thread metadata: %w", cause);
}

// The scope from decoded members.
Result<std::string> storyboardScopeOfMembers(const std::map<std::string, json::Value>& members) {
  auto it = members.find(std::string(kStoryboardThreadMetadataKey));
  // A missing key means that the thread is not bound, which is no error. A key that is present
  // with any other type than string, null included, fails below.
  if (it == members.end()) return std::string();
  if (!it->second.IsString()) {
    return Fail(invalidStoryboardThreadMetadata(
        Errorf("json: cannot unmarshal %s into field storyboard_id of type string",
               std::string(json::KindName(it->second.kind())))));
  }
  // A string of blanks trims to empty and so counts as naming no storyboard.
  return std::string(TrimSpace(it->second.AsString()));
}

// The storyboard id a user message's content names at task_params.storyboard_params.storyboard_id,
// trimmed; nullopt when the content is not such an object (the message is skipped).
std::optional<std::string> storyboardNamedByMessage(std::string_view content) {
  // Content {"task_params":{"storyboard_params":{"storyboard_id":" sb "}}} gives "sb".
  // {"task_params":null} gives an empty string, and {"task_params":5} gives nullopt. The caller
  // skips the last two alike.
  Result<json::Value> doc = json::Parse(content);
  if (!doc || !doc->IsObject()) return std::nullopt;
  // Points into doc and moves down one object per key, so doc has to live until the id is copied
  // out at the end.
  const json::Value* level = &*doc;
  for (std::string_view key : {"task_params", "storyboard_params"}) {
    const json::Value* next = level->Find(key);
    if (next == nullptr || next->IsNull()) return std::string();
    if (!next->IsObject()) return std::nullopt;
    level = next;
  }
  const json::Value* id = level->Find(kStoryboardThreadMetadataKey);
  if (id == nullptr || id->IsNull()) return std::string();
  if (!id->IsString()) return std::nullopt;
  return std::string(TrimSpace(id->AsString()));
}

// The storyboard id that the thread's user messages agree on: empty when none names one; not found
// when two name different storyboards.
Result<std::string> storyboardNamedByUserMessages(const Database& db, const Context& ctx,
                                                  const ThreadPO& thread) {
  Result<std::vector<std::string>> contents =
      db.DB.Model<MessagePO>()
          .Where("thread_id = ? AND message_type = ?", thread.ThreadID, kMessageTypeUser)
          .template Pluck<std::string>(ctx, "content");
  if (!contents) return Fail(contents.error());
  std::string found;
  for (const std::string& content : *contents) {
    std::optional<std::string> id = storyboardNamedByMessage(content);
    if (!id || id->empty()) continue;
    // Messages naming "a", nothing and "a" give "a"; "a" and "b" give not found. The conflict is
    // an error and not an empty string, because an empty one would send the caller on to the
    // active-thread pointer. The order of the messages does not matter.
    if (!found.empty() && found != *id) return Fail(orm::ErrRecordNotFound);
    found = *id;
  }
  return found;
}

// The one storyboard of the thread's project whose active thread it is; empty when none or two.
Result<std::string> storyboardPointingAtThread(const Database& db, const Context& ctx,
                                               const ThreadPO& thread) {
  // Two rows are enough to tell a single match from an ambiguous one, so no more are fetched.
  Result<std::vector<std::string>> ids =
      db.DB.Model<StoryboardPO>()
          .Where("project_id = ? AND storyboard_chat_thread_id = ?", thread.ProjectID,
                 thread.ThreadID)
          .Limit(2)
          .template Pluck<std::string>(ctx, "id");
  if (!ids) return Fail(ids.error());
  if (ids->size() != 1) return std::string();
  return ids->front();
}

}  // namespace

// The storyboard id that a thread's metadata names, trimmed: empty when extra_info is NULL, blank
// or holds no "storyboard_id". Metadata that is not a JSON object, or whose "storyboard_id" is not
// a string, fails with "invalid storyboard thread metadata: %w".
Result<std::string> storyboardChatThreadScope(const ThreadPO& thread) {
  // ExtraInfo has two empty forms, no value at all and a value that is absent; fields is
  // dereferenced only once both are ruled out.
  if (!thread.ExtraInfo || thread.ExtraInfo->IsAbsent()) return std::string();
  return storyboardScopeOfMembers(*thread.ExtraInfo->fields);
}

// Applies the same rules as storyboardChatThreadScope to metadata still in text form. No value or
// blank text gives an empty scope, while text that does not parse or is not an object fails with
// the shared message.
Result<std::string> storyboardChatThreadScopeOf(std::optional<std::string_view> metadata) {
  if (!metadata || TrimSpace(*metadata).empty()) return std::string();
  Result<json::Value> doc = json::Parse(*metadata);
  if (!doc) return Fail(invalidStoryboardThreadMetadata(doc.error()));
  if (!doc->IsObject()) {
    return Fail(invalidStoryboardThreadMetadata(
        Errorf("json: cannot unmarshal %s into Go value of type map[string]json.RawMessage",
               std::string(json::KindName(doc->kind())))));
  }
  std::map<std::string, json::Value> members;
  // Assignment lets a later member replace an earlier one with the same key.
  for (const json::Member& m : doc->Members()) members[m.key] = m.value;
  return storyboardScopeOfMembers(members);
}

// Works on a copy, so thread keeps the old metadata that CompareAndSetThreadMetadata needs for its
// comparison. Setting storyboard_id to "sb" on {"b":1} gives {"b":1,"storyboard_id":"sb"}; a
// thread without metadata starts from an empty object.
std::string ThreadMetadataWith(const ThreadPO& thread, std::string_view key,
                               const json::Value& value) {
  std::map<std::string, json::Value> members;
  if (thread.ExtraInfo && !thread.ExtraInfo->IsAbsent()) members = *thread.ExtraInfo->fields;
  members[std::string(key)] = value;
  return JSONObject(std::move(members)).Encode();
}

// The row has to match the metadata in the form in which it was read: SQL NULL, JSON null or an
// encoded value. SQL NULL needs its own IS NULL test, because a comparison with = is not true for
// NULL.
Result<bool> CompareAndSetThreadMetadata(const Database& db, const Context& ctx,
                                         const ThreadPO& thread, const std::string& next,
                                         const orm::Expr& extra) {
  auto query = db.DB.Model<ThreadPO>().Where("thread_id = ?", thread.ThreadID);
  if (!thread.ExtraInfo) {
    query.Where("extra_info IS NULL");
  } else if (thread.ExtraInfo->IsAbsent()) {
    query.Where("extra_info = ?", orm::Json("null"));
  } else {
    query.Where("extra_info = ?", orm::Json(thread.ExtraInfo->Encode()));
  }
  // An empty expression has to be left out, as it would otherwise add a condition with no content.
  if (!extra.sql().empty()) query.Where("?", extra);
  Result<int64_t> n = query.Update(ctx, "extra_info", orm::Json(next));
  if (!n) return Fail(n.error());
  // False covers every reason for no match: the metadata changed, the thread row is gone, or extra
  // was not met.
  return *n == 1;
}

Result<StoryboardPO> GetStoryboardByChatThreadID(const Database& db, const Context& ctx,
                                                 std::string_view threadID) {
  std::string_view id = TrimSpace(threadID);
  if (id.empty()) return Fail(orm::ErrRecordNotFound);
  Result<ThreadPO> thread = GetThread(db, ctx, id);
  if (!thread) return Fail(thread.error());
  // Checked before the metadata is read, so a thread of another type is not found even when its
  // metadata is malformed.
  if (thread->Type != kStoryboardThreadType) return Fail(orm::ErrRecordNotFound);
  Result<std::string> storyboardID = storyboardChatThreadScope(*thread);
  if (!storyboardID) return Fail(storyboardID.error());
  // Metadata that names a storyboard settles the matter; the messages and the pointer are then not
  // looked at, even if the final lookup finds no row.
  if (storyboardID->empty()) {
    storyboardID = storyboardNamedByUserMessages(db, ctx, *thread);
    if (!storyboardID) return Fail(storyboardID.error());
  }
  // Still empty only when neither metadata nor messages named a storyboard. The pointer is the
  // last source, so an empty answer from it becomes not found.
  if (storyboardID->empty()) {
    storyboardID = storyboardPointingAtThread(db, ctx, *thread);
    if (!storyboardID) return Fail(storyboardID.error());
    if (storyboardID->empty()) return Fail(orm::ErrRecordNotFound);
  }
  StoryboardPO storyboard;
  // The project condition matters for ids taken from metadata or messages, which are free text and
  // may name a storyboard of another project.
  Status st = db.DB.Model<StoryboardPO>()
                  .Where("id = ? AND project_id = ?", *storyboardID, thread->ProjectID)
                  .First(ctx, &storyboard);
  if (!st) return Fail(st.error());
  return storyboard;
}

Result<std::vector<ThreadPO>> GetStoryboardChatThreads(const Database& db, const Context& ctx,
                                                       const StoryboardPO& storyboard) {
  // A blank id could match rows stored with empty ids, so the answer is an empty list before any
  // statement.
  if (BlankID(storyboard.ID) || BlankID(storyboard.ProjectID)) return std::vector<ThreadPO>{};
  Result<std::vector<ThreadPO>> threads =
      GetThreadsByProjectID(db, ctx, storyboard.ProjectID, {std::string(kStoryboardThreadType)});
  if (!threads) return Fail(threads.error());
  std::vector<ThreadPO> kept;
  for (ThreadPO& thread : *threads) {
    Result<std::string> scope = storyboardChatThreadScope(thread);
    if (!scope) return Fail(scope.error());
    // A thread that names its storyboard is decided here without further statements. The list was
    // read by project, so comparing the storyboard id is enough.
    if (!scope->empty()) {
      if (*scope == storyboard.ID) kept.push_back(std::move(thread));
      continue;
    }
    Result<StoryboardPO> resolved = GetStoryboardByChatThreadID(db, ctx, thread.ThreadID);
    if (!resolved) {
      // Not found means that this thread cannot be tied to one storyboard, so it is left out; any
      // other error fails the whole list, which would otherwise come back silently incomplete.
      if (resolved.error().Is(orm::ErrRecordNotFound)) continue;
      return Fail(resolved.error());
    }
    if (resolved->ID == storyboard.ID) kept.push_back(std::move(thread));
  }
  return kept;
}

Status BindStoryboardChatThread(const Database& db, const Context& ctx,
                                std::string_view storyboardID, std::string_view threadID) {
  if (Status st = CheckCallerID("storyboard id", storyboardID); !st) return Fail(st.error());
  if (Status st = CheckCallerID("thread id", threadID); !st) return Fail(st.error());
  // This copy is read before the thread is resolved, and the write compares against it. If another
  // writer changes the metadata in between, the comparison fails and the caller is told to retry.
  Result<ThreadPO> thread = GetThread(db, ctx, threadID);
  if (!thread) return Fail(thread.error());
  Result<StoryboardPO> resolved = GetStoryboardByChatThreadID(db, ctx, threadID);
  if (!resolved) return Fail(resolved.error());
  if (resolved->ID != storyboardID) return Errorf("thread does not belong to storyboard");
  Result<std::string> scope = storyboardChatThreadScope(*thread);
  if (!scope) return Fail(scope.error());
  // The thread resolved to this storyboard and already names one, so there is nothing to write and
  // repeating a bind succeeds.
  if (!scope->empty()) return Ok();
  std::string next = ThreadMetadataWith(*thread, kStoryboardThreadMetadataKey,
                                        json::Value::String(std::string(storyboardID)));
  Result<bool> changed = CompareAndSetThreadMetadata(db, ctx, *thread, next, orm::Expr());
  if (!changed) return Fail(changed.error());
  if (!*changed) return Errorf("storyboard thread metadata changed; retry");
  return Ok();
}

Status SetStoryboardActiveChatThread(const Database& db, const Context& ctx,
                                     std::string_view storyboardID,
                                     std::optional<std::string_view> threadID) {
  if (Status st = CheckCallerID("storyboard id", storyboardID); !st) return Fail(st.error());
  if (threadID) {
    if (Status st = CheckCallerID("thread id", *threadID); !st) return Fail(st.error());
  }
  // Left empty when no thread is given, which stores NULL and clears the pointer. The current
  // pointer is not compared, so the last writer wins; use the compare-and-set below when that
  // matters.
  std::optional<std::string> value;
  if (threadID) value = std::string(*threadID);
  Result<int64_t> n = db.DB.Model<StoryboardPO>()
                          .Where("id = ?", storyboardID)
                          .Update(ctx, "storyboard_chat_thread_id", value);
  if (!n) return Fail(n.error());
  return Ok();
}

Status CompareAndSetStoryboardActiveChatThread(const Database& db, const Context& ctx,
                                               std::string_view storyboardID,
                                               std::optional<std::string_view> expectedThreadID,
                                               std::optional<std::string_view> nextThreadID) {
  if (Status st = CheckCallerID("storyboard id", storyboardID); !st) return Fail(st.error());
  // Either id may be missing, which stands for a NULL pointer; only ids that are given are
  // checked.
  for (const std::optional<std::string_view>& id : {expectedThreadID, nextThreadID}) {
    if (!id) continue;
    if (Status st = CheckCallerID("thread id", *id); !st) return Fail(st.error());
  }
  auto query = db.DB.Model<StoryboardPO>().Where("id = ?", storyboardID);
  // Without an expected thread the pointer must be NULL, which only IS NULL can match.
  if (expectedThreadID) {
    query.Where("storyboard_chat_thread_id = ?", *expectedThreadID);
  } else {
    query.Where("storyboard_chat_thread_id IS NULL");
  }
  std::optional<std::string> next;
  if (nextThreadID) next = std::string(*nextThreadID);
  Result<int64_t> n = query.Update(ctx, "storyboard_chat_thread_id", next);
  if (!n) return Fail(n.error());
  // With "th-1" stored, a call from "th-1" to "th-2" changes one row. The same call again finds
  // "th-2", changes none and reports the conflict.
  if (*n != 1) return ErrStoryboardActiveChatThreadConflict;
  return Ok();
}

}  // namespace zelnor::database
