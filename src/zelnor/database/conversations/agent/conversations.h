// The agent conversation of a chat thread: one row of agent_platform_conversations per thread,
// tying the thread (its project and owner) to the conversation the external agent runtime keeps,
// with the metadata that conversation was prepared with and the thread's latest run, session and
// stream event.
//
//   Result<bool> created = CreateAgentPlatformConversationIfAbsent(db, ctx, &conv);
//   Result<bool> bound = SetAgentPlatformConversationPreparedIfEmpty(db, ctx, conv.ID, "rt-1",
//                                                                     R"({"platform_preset_id":"p"})");
//
// Every operation is one statement on the handle's session bound to ctx (inside the caller's
// transaction when the handle is bound to one). Look-ups give nullopt for a missing row. "Now" is
// the session clock's time. Database errors are returned as the session reports them.
#pragma once

#include <optional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// The conversation of a thread (thread id compared as given, untrimmed).
Result<std::optional<AgentPlatformConversationPO>> GetAgentPlatformConversationByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID);
// The conversation with the id, trimmed of white space.
Result<std::optional<AgentPlatformConversationPO>> GetAgentPlatformConversationByID(
    const Database& db, const Context& ctx, std::string_view id);

// Inserts the row (zero CreatedAt/UpdatedAt become now, also in *conv); a duplicate id or thread
// is the database's error.
Status CreateAgentPlatformConversation(const Database& db, const Context& ctx,
                                       AgentPlatformConversationPO* conv);
// Inserts the row unless the thread has a conversation already (ON CONFLICT (thread_id) DO
// NOTHING): true when the row was inserted. A duplicate id on another thread is still the
// database's error; the same id on the same thread, inserted by a concurrent identical call, is
// false like any other conversation the thread has (a second statement reads it after the
// refusal).
Result<bool> CreateAgentPlatformConversationIfAbsent(const Database& db, const Context& ctx,
                                                     AgentPlatformConversationPO* conv);

// Writes the columns of updates, and updated_at = now, on the row "id = ?" (id untrimmed); no row
// is not an error. An empty map sends nothing. Every key must be a declared column other than the
// primary key (orm::ErrInvalidColumn otherwise, before any statement).
Status UpdateAgentPlatformConversation(const Database& db, const Context& ctx, std::string_view id,
                                       const orm::ColumnMap& updates);

// Binds the runtime conversation once: sets platform_conversation_id (trimmed) and metadata_json
// (the bytes as given) on the row whose platform_conversation_id is NULL or empty. True when it
// did; false, with nothing written, when the row is missing or bound already. Fails with
// "conversation id and platform conversation id are required" or "prepared conversation metadata
// is required" (blank metadata) before any statement.
Result<bool> SetAgentPlatformConversationPreparedIfEmpty(const Database& db, const Context& ctx,
                                                         std::string_view id,
                                                         std::string_view platformConversationID,
                                                         std::string_view metadataJSON);

// Writes the member platform_preset_id of metadata_json (keeping the other members; a NULL column
// starts from an empty object) while the row is still bound to platformConversationID. True when
// it did. Fails with "conversation id, platform conversation id, and preset id are required" and,
// on a dialect other than PostgreSQL and SQLite, with "prepared conversation preset update uses an
// unsupported database", both before any statement.
Result<bool> SetAgentPlatformConversationPreparedPresetIfCurrent(
    const Database& db, const Context& ctx, std::string_view id,
    std::string_view platformConversationID, std::string_view presetID);

}  // namespace zelnor::database
