/*
 * Stores and reads the conversation row of a thread, and applies the two guarded changes that
 * prepare it. The create functions check a given row's texts before they insert. The two
 * SetAgentPlatformConversationPrepared functions put their precondition in the WHERE clause and
 * read the outcome from the count of changed rows, so test and write are one statement and need no
 * earlier read. A preset change matches only a row that already carries the given platform
 * conversation id, so binding has to come first.
 */
#include "zelnor/database/conversations/agent/conversations.h"

#include <string>

#include "zelnor/base/strings.h"
#include "zelnor/database/conversations/agent/messages.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// The cast gives the parameter a definite type, which to_jsonb needs because it accepts any type.
// COALESCE matters because jsonb_set on NULL yields NULL, which would lose the preset. The final
// true adds the member when it is missing.
constexpr std::string_view kConvPostgresPresetExpr =
    "jsonb_set(COALESCE(metadata_json, '{}'::jsonb), '{platform_preset_id}', "
    "to_jsonb(CAST(? AS text)), true)";
constexpr std::string_view kConvSqlitePresetExpr =
    "json_set(COALESCE(metadata_json, '{}'), '$.platform_preset_id', ?)";

Result<std::optional<AgentPlatformConversationPO>> convFirst(
    const Context& ctx, const orm::Query<AgentPlatformConversationPO>& q) {
  return q.FirstOrNone(ctx);
}

// Gathers the row's text columns for one check shared by both inserts. A new text column has to be
// added to this list to be covered.
Status conversationTextsStorable(const AgentPlatformConversationPO& c) {
  return AgentPlatformTextsStorable({c.ID, c.ProjectID, c.ThreadID, c.PlatformConversationID,
                                     c.Title, c.Status, c.LastRunID, c.LastPlatformSessionID,
                                     c.LastPlatformSSEID, c.MetadataJSON.text});
}

}  // namespace

Result<std::optional<AgentPlatformConversationPO>> GetAgentPlatformConversationByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID) {
  return convFirst(ctx,
                   db.DB.Model<AgentPlatformConversationPO>().Where("thread_id = ?", threadID));
}

Result<std::optional<AgentPlatformConversationPO>> GetAgentPlatformConversationByID(
    const Database& db, const Context& ctx, std::string_view id) {
  return convFirst(ctx, db.DB.Model<AgentPlatformConversationPO>().Where("id = ?", TrimSpace(id)));
}

Status CreateAgentPlatformConversation(const Database& db, const Context& ctx,
                                       AgentPlatformConversationPO* conv) {
  if (conv != nullptr) {
    if (Status st = conversationTextsStorable(*conv); !st) return st;
  }
  return db.DB.Create(ctx, conv);
}

Result<bool> CreateAgentPlatformConversationIfAbsent(const Database& db, const Context& ctx,
                                                     AgentPlatformConversationPO* conv) {
  if (conv != nullptr) {
    if (Status st = conversationTextsStorable(*conv); !st) return Fail(st.error());
  }
  // Zero changed rows means the thread already had a conversation. The conflict target is
  // thread_id alone, so a clash on the primary key still arrives as an error.
  Result<int64_t> n = db.DB.Model<AgentPlatformConversationPO>()
                          .OnConflict(orm::OnConflict::DoNothing({"thread_id"}))
                          .Create(ctx, conv);
  if (!n) {
    // The same call racing this one inserts the same id on the same thread, and the primary key
    // refuses the loser before the thread's conflict is seen: the winner's row makes it a replay.
    if (orm::IsUniqueViolation(n.error())) {
      // Both columns must match for the refusal to count as a replay. With c1 stored on t1,
      // inserting c1 on t4 counts 0 and falls through to the original error, as it does when the
      // count itself fails.
      Result<int64_t> same = db.DB.Model<AgentPlatformConversationPO>()
                                 .Where("id = ? AND thread_id = ?", conv->ID, conv->ThreadID)
                                 .Count(ctx);
      if (same && *same > 0) return false;
    }
    return Fail(n.error());
  }
  return *n == 1;
}

Status UpdateAgentPlatformConversation(const Database& db, const Context& ctx, std::string_view id,
                                       const orm::ColumnMap& updates) {
  // Tested before updated_at is added; afterwards the map would never be empty and a call without
  // changes would still stamp the row.
  if (updates.empty()) return Ok();
  orm::ColumnMap set = updates;
  set.Set("updated_at", db.DB.Now());
  Result<int64_t> n =
      db.DB.Model<AgentPlatformConversationPO>().Where("id = ?", id).Updates(ctx, set);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<bool> SetAgentPlatformConversationPreparedIfEmpty(const Database& db, const Context& ctx,
                                                         std::string_view id,
                                                         std::string_view platformConversationID,
                                                         std::string_view metadataJSON) {
  const std::string_view convID = TrimSpace(id);
  const std::string_view platformID = TrimSpace(platformConversationID);
  if (convID.empty() || platformID.empty()) {
    return Fail(Error::New("conversation id and platform conversation id are required"));
  }
  // Trimming serves only this blank check; the update below stores the metadata with its
  // surrounding white space.
  if (TrimSpace(metadataJSON).empty()) {
    return Fail(Error::New("prepared conversation metadata is required"));
  }
  // Of two concurrent calls, the later one finds the id filled in, changes 0 rows and returns
  // false, so the first binding stays.
  Result<int64_t> n =
      db.DB.Model<AgentPlatformConversationPO>()
          .Where("id = ? AND (platform_conversation_id IS NULL OR platform_conversation_id = ?)",
                 convID, "")
          .UpdateColumns(ctx, orm::ColumnMap{
                                  {"platform_conversation_id", platformID},
                                  {"metadata_json", orm::Json(std::string(metadataJSON))},
                                  {"updated_at", db.DB.Now()},
                              });
  if (!n) return Fail(n.error());
  return *n == 1;
}

Result<bool> SetAgentPlatformConversationPreparedPresetIfCurrent(
    const Database& db, const Context& ctx, std::string_view id,
    std::string_view platformConversationID, std::string_view presetID) {
  const std::string_view convID = TrimSpace(id);
  const std::string_view platformID = TrimSpace(platformConversationID);
  const std::string_view preset = TrimSpace(presetID);
  if (convID.empty() || platformID.empty() || preset.empty()) {
    return Fail(
        Error::New("conversation id, platform conversation id, and preset id are required"));
  }
  // The two databases spell the JSON update differently, so the dialect is settled before a query
  // is built. Both expressions take the preset as their single bound value.
  std::string_view expr;
  if (db.DB.Dialect() == orm::kPostgres) {
    expr = kConvPostgresPresetExpr;
  } else if (db.DB.Dialect() == orm::kSqlite) {
    expr = kConvSqlitePresetExpr;
  } else {
    return Fail(Error::New("prepared conversation preset update uses an unsupported database"));
  }
  Result<int64_t> n =
      db.DB.Model<AgentPlatformConversationPO>()
          .Where("id = ? AND platform_conversation_id = ?", convID, platformID)
          .UpdateColumns(ctx,
                         orm::ColumnMap{
                             {"metadata_json", orm::Expr(std::string(expr), std::string(preset))},
                             {"updated_at", db.DB.Now()},
                         });
  if (!n) return Fail(n.error());
  return *n == 1;
}

}  // namespace zelnor::database
