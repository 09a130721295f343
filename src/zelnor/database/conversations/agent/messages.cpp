/*
 * Stores agent messages, rewrites the content of assistant messages and reads messages by id, run,
 * platform conversation or thread history. Creation first looks for an earlier copy of the same
 * logical message; on PostgreSQL a lock per thread keeps those look-ups and the insert together.
 * Both content updates go through msgObjectWithContent, so content_text and agui_message_json
 * change in the same statement and agree. The run lists share msgRunPage and the two history
 * directions share msgHistory, which hold the filter, cursor and order rules.
 */
#include "zelnor/database/conversations/agent/messages.h"

#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/advisory_keys.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using MessageQuery = orm::Query<AgentPlatformMessagePO>;
using OptionalMessage = std::optional<AgentPlatformMessagePO>;

constexpr std::string_view kMsgAssistant = "assistant";
constexpr std::string_view kMsgVisible = "visible";
constexpr int kMsgDefaultPage = 50;
constexpr int kMsgMaxPage = 200;

// Keeps user and tool messages whatever their content, and assistant messages only when they have
// text. The placeholders are bound in the order user, tool, assistant, empty string. COALESCE
// makes a NULL content count as blank, just like one made of spaces.
constexpr const char* kMsgCompactRule =
    "role = ? OR role = ? OR (role = ? AND TRIM(COALESCE(content_text, '')) <> ?)";
// The same rule with the table named, because column names could be ambiguous in a joined query. A
// change to one rule must be made in the other too, or the compact lists would differ.
constexpr const char* kMsgCompactRuleJoined =
    "agent_platform_messages.role = ? OR agent_platform_messages.role = ? OR "
    "(agent_platform_messages.role = ? AND "
    "TRIM(COALESCE(agent_platform_messages.content_text, '')) <> ?)";

// Limits of 0 or less become the default and large ones are cut: 0 gives 50, 120 stays 120 and 500
// gives 200.
int msgClampPage(int limit) {
  if (limit <= 0) return kMsgDefaultPage;
  return limit > kMsgMaxPage ? kMsgMaxPage : limit;
}

// The first row of q, or none when there is no row.
Result<OptionalMessage> msgFirst(const Context& ctx, const MessageQuery& q) {
  return q.FirstOrNone(ctx);
}

// The stored message object with "content" set to the new text: the stored object when it decodes
// as one, else {"id", "role": "assistant", "platformMessageId"}; written compact with sorted keys.
std::string msgObjectWithContent(const orm::Json& stored, std::string_view message_id,
                                 std::string_view platform_message_id, std::string_view content) {
  json::Value object;
  bool decoded = false;
  if (!stored.empty()) {
    Result<json::Value> v = json::Parse(stored.text);
    // Stored text that does not parse, or parses to something other than an object such as an
    // array, is handled like a missing object: it is replaced and no error is reported.
    if (v && v->IsObject()) {
      object = std::move(*v);
      decoded = true;
    }
  }
  if (!decoded) {
    object = json::Value::Object();
    object.Set("id", json::Value::String(std::string(message_id)));
    object.Set("role", json::Value::String(std::string(kMsgAssistant)));
    object.Set("platformMessageId", json::Value::String(std::string(platform_message_id)));
  }
  // Set after both branches, so a decoded object keeps its other keys: {"id":"m1","content":"a"}
  // with the new text b becomes {"content":"b","id":"m1"}.
  object.Set("content", json::Value::String(std::string(content)));
  return json::Write(object);
}

// The look-ups that keep a logical message from being stored twice, then the insert.
Status msgCreateOnce(const orm::Session& s, const Context& ctx, AgentPlatformMessagePO* msg) {
  auto exists = [&](MessageQuery q) -> Result<bool> { return q.Exists(ctx); };
  // Empty keys are skipped here and in the checks below. Otherwise the second message of a thread
  // without an idempotency key would look like a copy of the first and would not be stored.
  if (!msg->IdempotencyKey.empty()) {
    Result<bool> found = exists(s.Model<AgentPlatformMessagePO>().Where(
        "thread_id = ? AND idempotency_key = ?", msg->ThreadID, msg->IdempotencyKey));
    if (!found) return Fail(found.error());
    // An existing copy counts as success. *msg stays as the caller sent it; the stored row is not
    // loaded into it.
    if (*found) return Ok();
  }
  // The run is part of this key and the next, so the same platform id in another run does not
  // count as a copy.
  if (!msg->RunID.empty() && !msg->PlatformSSEID.empty()) {
    Result<bool> found = exists(s.Model<AgentPlatformMessagePO>().Where(
        "thread_id = ? AND run_id = ? AND platform_sse_id = ?", msg->ThreadID, msg->RunID,
        msg->PlatformSSEID));
    if (!found) return Fail(found.error());
    if (*found) return Ok();
  }
  if (!msg->RunID.empty() && !msg->PlatformMessageID.empty()) {
    Result<bool> found = exists(s.Model<AgentPlatformMessagePO>().Where(
        "thread_id = ? AND run_id = ? AND platform_message_id = ?", msg->ThreadID, msg->RunID,
        msg->PlatformMessageID));
    if (!found) return Fail(found.error());
    if (*found) return Ok();
  }
  AgentPlatformMessagePO row = *msg;
  // A row with the same message_id and thread_id that the look-ups did not find is left as it is,
  // and the count comes back as 0 with no unique violation.
  Result<int64_t> inserted =
      s.Model<AgentPlatformMessagePO>()
          .OnConflict(orm::OnConflict::DoNothing({"message_id", "thread_id"}))
          .Create(ctx, &row);
  if (!inserted) return Fail(inserted.error());
  // Only a row that was really written goes back to the caller, along with anything Create filled
  // in.
  if (*inserted > 0) *msg = std::move(row);
  return Ok();
}

// Builds one page of a run's messages. The caller continues by passing the last server_seq it
// received as after_seq; 0 or less starts at the beginning.
MessageQuery msgRunPage(const Database& db, std::string_view thread_id, std::string_view run_id,
                        int64_t after_seq, int limit, std::string_view visibility, bool compact) {
  MessageQuery q = db.DB.Model<AgentPlatformMessagePO>().Where("thread_id = ? AND run_id = ?",
                                                               thread_id, run_id);
  // "all" adds no filter, while an empty value, "user" and "visible" all select visible messages.
  // Another word is compared as it stands, so "hidden" selects rows stored with that visibility.
  if (visibility != "all") {
    if (visibility.empty() || visibility == "user" || visibility == kMsgVisible) {
      q.Where("visibility = ?", kMsgVisible);
    } else {
      q.Where("visibility = ?", visibility);
    }
  }
  if (compact) q.Where(kMsgCompactRule, "user", "tool", kMsgAssistant, "");
  // Messages without a sequence number, NULL or 0, can appear only while after_seq is 0 or less,
  // because this condition drops them.
  if (after_seq > 0) q.Where("server_seq > ?", after_seq);
  // created_at and message_id settle the order of rows with equal server_seq, so that repeated
  // calls return them in the same order.
  q.Order("server_seq ASC, created_at ASC, message_id ASC").Limit(msgClampPage(limit));
  return q;
}

Result<std::vector<AgentPlatformMessagePO>> msgListByRun(const Database& db, const Context& ctx,
                                                         std::string_view thread_id,
                                                         std::string_view run_id, int64_t after_seq,
                                                         int limit, std::string_view visibility,
                                                         bool compact) {
  // A missing id is an error here, unlike in the single-message look-ups below, which answer with
  // none.
  if (thread_id.empty() || run_id.empty()) {
    return Fail(
        Error::New("list agent platform messages by run: thread_id and run_id are required"));
  }
  return msgRunPage(db, thread_id, run_id, after_seq, limit, visibility, compact).All(ctx);
}

// Reads a thread's visible messages after the cursor, oldest first, or before it, newest first.
// The limit is used as given, without msgClampPage.
Result<std::vector<AgentPlatformMessagePO>> msgHistory(
    const Database& db, const Context& ctx, std::string_view project_id, std::string_view thread_id,
    std::string_view run_id, Time cursor, std::string_view cursor_id, int limit, bool forward) {
  MessageQuery q = db.DB.Model<AgentPlatformMessagePO>().Where(
      "agent_platform_messages.project_id = ? AND agent_platform_messages.thread_id = ? AND "
      "agent_platform_messages.visibility = ?",
      project_id, thread_id, kMsgVisible);
  if (!run_id.empty()) {
    q.Where("agent_platform_messages.run_id = ?", run_id);
  } else {
    // Without a run id, messages of workflow runs are left out unless the thread itself has the
    // type workflow_agent_node. In another thread, a message whose run has the client_run_id
    // "wf:12" is dropped. The joins are LEFT JOINs so that a message without a run row stays: its
    // joined run_id is NULL, which the second condition accepts. An inner join would lose it.
    q.Joins(
         "LEFT JOIN agent_platform_runs ON agent_platform_runs.run_id = "
         "agent_platform_messages.run_id")
        .Joins("LEFT JOIN threads ON threads.thread_id = agent_platform_messages.thread_id")
        .Where(
            "(threads.type = ? OR agent_platform_runs.run_id IS NULL OR "
            "(agent_platform_runs.client_run_id NOT LIKE ? AND agent_platform_runs.client_run_id "
            "NOT LIKE ?))",
            "workflow_agent_node", "wf:%", "workflow-agent:%");
  }
  // The cursor needs both parts; with only a time or only an id it is ignored and the first page
  // is returned.
  if (!cursor.IsZero() && !cursor_id.empty()) {
    // The pair is compared as a row: the time decides first, then the id. Reading forward from
    // (10:00, m2), the message (10:00, m3) is returned and (10:00, m1) is not. With the time
    // alone, messages of the same instant would be skipped or repeated.
    q.Where(forward ? "(agent_platform_messages.created_at, agent_platform_messages.message_id) > "
                      "(?, ?)"
                    : "(agent_platform_messages.created_at, agent_platform_messages.message_id) < "
                      "(?, ?)",
            cursor, cursor_id);
  }
  // The order must use the same two columns as the cursor, or pages would overlap or leave gaps. A
  // backward page stays newest first; it is not reversed here.
  if (forward) {
    q.Order("agent_platform_messages.created_at ASC, agent_platform_messages.message_id ASC");
  } else {
    q.Order("agent_platform_messages.created_at DESC, agent_platform_messages.message_id DESC");
  }
  q.Limit(limit);
  return q.All(ctx);
}

}  // namespace

// Stops at the first text that StorableText refuses. The error does not tell which one it was, so
// a caller that needs to know must check its texts singly.
Status AgentPlatformTextsStorable(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!StorableText(text)) return ErrAgentPlatformInvalidText;
  }
  return Ok();
}

Status CreateAgentPlatformMessage(const Database& db, const Context& ctx,
                                  AgentPlatformMessagePO* msg) {
  // A null message means that there is nothing to store and counts as success.
  if (msg == nullptr) return Ok();
  const AgentPlatformMessagePO& m = *msg;
  // Checked ahead of the transaction, so a message with unstorable text takes no lock.
  if (Status st = AgentPlatformTextsStorable(
          {m.MessageID, m.ConversationID, m.RunID, m.ProjectID, m.ThreadID, m.PlatformSSEID,
           m.PlatformMessageID, m.Role, m.Name, m.ContentText, m.RawUserQuery,
           m.AGUIMessageJSON.text, m.ArtifactJSON.text, m.ResourceJSON.text, m.Visibility, m.Status,
           m.IdempotencyKey});
      !st) {
    return st;
  }
  // The advisory lock below belongs to PostgreSQL; other dialects run the same look-ups and insert
  // directly on the session.
  if (db.DB.Dialect() != orm::kPostgres) return msgCreateOnce(db.DB, ctx, msg);
  Result<AgentPlatformMessagePO> done = db.DB.Transaction<AgentPlatformMessagePO>(
      ctx, [&](orm::Session& tx) -> Result<AgentPlatformMessagePO> {
        // Works on a copy, so *msg stays unchanged if the transaction fails, even at commit.
        AgentPlatformMessagePO row = *msg;
        // Held until the transaction ends. Without it, two calls with the same idempotency key but
        // different message ids could both find no copy and both insert. The thread id is part of
        // the key, so that creations in different threads need not wait for each other.
        if (Status lock = tx.AdvisoryXactLock(
                ctx, AdvisoryLockKey("agent_platform_message_create", row.ThreadID));
            !lock) {
          return Fail(lock.error());
        }
        ZELNOR_RETURN_IF_ERROR(msgCreateOnce(tx, ctx, &row));
        return row;
      });
  if (!done) return Fail(done.error());
  *msg = std::move(*done);
  return Ok();
}

Status UpdateAgentPlatformAssistantMessageContent(const Database& db, const Context& ctx,
                                                  std::string_view thread_id,
                                                  std::string_view run_id,
                                                  std::string_view platform_message_id,
                                                  std::string_view content) {
  thread_id = TrimSpace(thread_id);
  run_id = TrimSpace(run_id);
  platform_message_id = TrimSpace(platform_message_id);
  // Missing ids and empty content count as success without a statement, so this call cannot be
  // used to clear a message.
  if (thread_id.empty() || run_id.empty() || platform_message_id.empty() || content.empty()) {
    return Ok();
  }
  if (Status st = AgentPlatformTextsStorable({thread_id, run_id, platform_message_id, content});
      !st) {
    return st;
  }
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<OptionalMessage> row =
        msgFirst(ctx, tx.Model<AgentPlatformMessagePO>().Where(
                          "thread_id = ? AND run_id = ? AND platform_message_id = ? AND role = ?",
                          thread_id, run_id, platform_message_id, kMsgAssistant));
    if (!row) return Fail(row.error());
    // An unknown message is no error: the caller gets Ok and nothing is written.
    if (!row->has_value()) return Ok();
    const AgentPlatformMessagePO& m = **row;
    // The new JSON is built here from the row just read, so keys that the stored object already
    // has survive the update.
    orm::Json object(
        msgObjectWithContent(m.AGUIMessageJSON, m.MessageID, platform_message_id, content));
    // thread_id and message_id are the pair that the insert uses as its conflict target, so the
    // update meets the very row that was read.
    Result<int64_t> n = tx.Model<AgentPlatformMessagePO>()
                            .Where("thread_id = ? AND message_id = ?", thread_id, m.MessageID)
                            .UpdateColumns(ctx, orm::ColumnMap{{"content_text", content},
                                                               {"agui_message_json", object},
                                                               {"updated_at", tx.Now()}});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

Result<bool> CompareAndSetAgentPlatformAssistantMessageContent(
    const Database& db, const Context& ctx, std::string_view thread_id, std::string_view run_id,
    std::string_view message_id, std::string_view expected_content,
    std::string_view expected_status, std::string_view content) {
  thread_id = TrimSpace(thread_id);
  run_id = TrimSpace(run_id);
  message_id = TrimSpace(message_id);
  // False means that nothing was changed, and missing ids or empty content count as that. Errors
  // are kept for unstorable text and database failures.
  if (thread_id.empty() || run_id.empty() || message_id.empty() || content.empty()) return false;
  if (Status st = AgentPlatformTextsStorable(
          {thread_id, run_id, message_id, expected_content, expected_status, content});
      !st) {
    return Fail(st.error());
  }
  return db.DB.Transaction<bool>(ctx, [&](orm::Session& tx) -> Result<bool> {
    Result<OptionalMessage> row =
        msgFirst(ctx, tx.Model<AgentPlatformMessagePO>().Where(
                          "thread_id = ? AND run_id = ? AND message_id = ? AND role = ?", thread_id,
                          run_id, message_id, kMsgAssistant));
    if (!row) return Fail(row.error());
    if (!row->has_value()) return false;
    const AgentPlatformMessagePO& m = **row;
    // Saves building the JSON and sending an update that cannot match. It does not settle the
    // matter, because the row can still change before the update below.
    if (m.ContentText != expected_content || m.Status != expected_status) return false;
    orm::Json object(
        msgObjectWithContent(m.AGUIMessageJSON, m.MessageID, m.PlatformMessageID, content));
    // Content and status are compared again inside the UPDATE. When two callers both read the
    // status "streaming" and expect it, the first sets "completed" and the second then matches 0
    // rows. COALESCE lets an empty expected value match NULL.
    Result<int64_t> n =
        tx.Model<AgentPlatformMessagePO>()
            .Where(
                "thread_id = ? AND run_id = ? AND message_id = ? AND role = ? AND "
                "COALESCE(content_text, '') = ? AND COALESCE(status, '') = ?",
                thread_id, run_id, message_id, kMsgAssistant, expected_content, expected_status)
            .UpdateColumns(ctx, orm::ColumnMap{{"content_text", content},
                                               {"agui_message_json", object},
                                               {"status", "completed"},
                                               {"updated_at", tx.Now()}});
    if (!n) return Fail(n.error());
    // One updated row means that this caller made the change; 0 means that the row no longer had
    // the expected values.
    return *n == 1;
  });
}

Status UpdateAgentPlatformMessageServerSeq(const Database& db, const Context& ctx,
                                           std::string_view thread_id, std::string_view message_id,
                                           int64_t server_seq) {
  if (thread_id.empty() || message_id.empty() || server_seq <= 0) return Ok();
  // A sequence number is given once: the condition matches only a row whose number is NULL or 0.
  // With 7 stored, a call with 9 changes nothing and still returns Ok. Check and write are one
  // statement, so no transaction is needed.
  Result<int64_t> n = db.DB.Model<AgentPlatformMessagePO>()
                          .Where("thread_id = ? AND message_id = ? AND COALESCE(server_seq, 0) = 0",
                                 thread_id, message_id)
                          .UpdateColumns(ctx, orm::ColumnMap{{"server_seq", server_seq},
                                                             {"updated_at", db.DB.Now()}});
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::optional<AgentPlatformMessagePO>> GetAgentPlatformMessageByID(
    const Database& db, const Context& ctx, std::string_view thread_id,
    std::string_view message_id) {
  // The ids are trimmed here, so " m1" finds m1, whereas GetAgentPlatformMessage compares them
  // exactly as given.
  thread_id = TrimSpace(thread_id);
  message_id = TrimSpace(message_id);
  if (thread_id.empty() || message_id.empty()) return OptionalMessage();
  return msgFirst(ctx, db.DB.Model<AgentPlatformMessagePO>().Where(
                           "thread_id = ? AND message_id = ?", thread_id, message_id));
}

Result<std::optional<AgentPlatformMessagePO>> GetAgentPlatformAssistantMessageByPlatformID(
    const Database& db, const Context& ctx, std::string_view thread_id, std::string_view run_id,
    std::string_view platform_message_id) {
  thread_id = TrimSpace(thread_id);
  run_id = TrimSpace(run_id);
  platform_message_id = TrimSpace(platform_message_id);
  if (thread_id.empty() || run_id.empty() || platform_message_id.empty()) {
    return OptionalMessage();
  }
  // The role is part of the condition, so a user or tool message with the same platform id is not
  // returned.
  return msgFirst(ctx, db.DB.Model<AgentPlatformMessagePO>().Where(
                           "thread_id = ? AND run_id = ? AND platform_message_id = ? AND role = ?",
                           thread_id, run_id, platform_message_id, kMsgAssistant));
}

Result<std::optional<AgentPlatformMessagePO>> LatestAgentPlatformAssistantMessageByRun(
    const Database& db, const Context& ctx, std::string_view run_id) {
  // Messages that no run produced store an empty run_id, in every thread.
  if (BlankID(run_id)) return OptionalMessage();
  // Newest first, so the first row is the latest message with text. When a run's last assistant
  // message is blank, the one before it is returned.
  return msgFirst(ctx,
                  db.DB.Model<AgentPlatformMessagePO>()
                      .Where("run_id = ? AND role = ? AND TRIM(COALESCE(content_text, '')) <> ?",
                             TrimSpace(run_id), kMsgAssistant, "")
                      .Order("created_at DESC, message_id DESC"));
}

Result<std::optional<AgentPlatformMessagePO>> GetFirstVisibleAgentPlatformUserMessage(
    const Database& db, const Context& ctx, std::string_view project_id,
    std::string_view thread_id) {
  // The thread id is tested for being blank but goes into the query untrimmed, as does the project
  // id.
  if (BlankID(thread_id)) return OptionalMessage();
  // Oldest first; message_id settles equal times, so repeated calls give the same message.
  return msgFirst(ctx,
                  db.DB.Model<AgentPlatformMessagePO>()
                      .Where("project_id = ? AND thread_id = ? AND role = ? AND visibility = ? "
                             "AND TRIM(COALESCE(content_text, '')) <> ?",
                             project_id, thread_id, "user", kMsgVisible, "")
                      .Order("created_at ASC, message_id ASC"));
}

Result<std::vector<AgentPlatformMessagePO>> FindAgentPlatformMessagesByMessageID(
    const Database& db, const Context& ctx, std::string_view message_id, int limit) {
  message_id = TrimSpace(message_id);
  if (message_id.empty()) return std::vector<AgentPlatformMessagePO>();
  // Any limit other than 1 or 2 becomes 2. The search spans all threads, and a second row is
  // enough to show that the id alone does not name one message.
  if (limit != 1 && limit != 2) limit = 2;
  return db.DB.Model<AgentPlatformMessagePO>()
      .Where("message_id = ?", message_id)
      .Limit(limit)
      .All(ctx);
}

Result<std::vector<AgentPlatformMessagePO>> ListAgentPlatformMessagesByRun(
    const Database& db, const Context& ctx, std::string_view thread_id, std::string_view run_id,
    int64_t after_seq, int limit, std::string_view visibility) {
  return msgListByRun(db, ctx, thread_id, run_id, after_seq, limit, visibility, false);
}

// Differs from ListAgentPlatformMessagesByRun in the compact rule alone. The rule is applied by
// the database before the limit, so blank assistant messages do not use up places on the page.
Result<std::vector<AgentPlatformMessagePO>> ListCompactAgentPlatformMessagesByRun(
    const Database& db, const Context& ctx, std::string_view thread_id, std::string_view run_id,
    int64_t after_seq, int limit, std::string_view visibility) {
  return msgListByRun(db, ctx, thread_id, run_id, after_seq, limit, visibility, true);
}

Result<std::vector<AgentPlatformMessagePO>> ListCompactAgentPlatformMessagesByPlatformConversation(
    const Database& db, const Context& ctx, std::string_view project_id,
    std::string_view platform_conversation_id, Time before, std::string_view before_message_id,
    int limit) {
  // Trimming serves only the test for blank ids; the query compares both ids as the caller gave
  // them.
  if (TrimSpace(project_id).empty() || TrimSpace(platform_conversation_id).empty()) {
    return Fail(Error::New(
        "list agent platform messages by conversation: project and conversation are required"));
  }
  // The platform conversation is found through the run, and the inner join leaves out messages
  // that have no run row.
  MessageQuery q = db.DB.Model<AgentPlatformMessagePO>()
                       .Joins(
                           "JOIN agent_platform_runs ON agent_platform_runs.run_id = "
                           "agent_platform_messages.run_id")
                       .Where(
                           "agent_platform_messages.project_id = ? AND "
                           "agent_platform_runs.platform_conversation_id = ? AND "
                           "agent_platform_messages.visibility = ?",
                           project_id, platform_conversation_id, kMsgVisible)
                       .Where(kMsgCompactRuleJoined, "user", "tool", kMsgAssistant, "");
  // To read further back, the caller passes the time and id of the last row it received. If either
  // part is missing, the newest page is returned.
  if (!before.IsZero() && !TrimSpace(before_message_id).empty()) {
    q.Where("(agent_platform_messages.created_at, agent_platform_messages.message_id) < (?, ?)",
            before, before_message_id);
  }
  q.Order("agent_platform_messages.created_at DESC, agent_platform_messages.message_id DESC")
      .Limit(msgClampPage(limit));
  return q.All(ctx);
}

Result<std::vector<AgentPlatformMessagePO>> ListAgentPlatformMessages(
    const Database& db, const Context& ctx, std::string_view project_id, std::string_view thread_id,
    std::string_view run_id, Time after, std::string_view after_id, int limit) {
  // The cursor itself is excluded, so passing the last row received continues right after it.
  return msgHistory(db, ctx, project_id, thread_id, run_id, after, after_id, limit, true);
}

Result<std::vector<AgentPlatformMessagePO>> ListAgentPlatformMessagesBefore(
    const Database& db, const Context& ctx, std::string_view project_id, std::string_view thread_id,
    std::string_view run_id, Time before, std::string_view before_id, int limit) {
  // Rows come newest first, so the last row of this page is the oldest and serves as the cursor
  // for the next call.
  return msgHistory(db, ctx, project_id, thread_id, run_id, before, before_id, limit, false);
}

}  // namespace zelnor::database
