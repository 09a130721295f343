// The chat messages of agent conversations (agent_platform_messages): the user's inputs, the
// assistant's replies as they stream in from the agent runtime, and tool messages.
//
//   Status st = CreateAgentPlatformMessage(db, ctx, &msg);  // once per logical message
//   Status up = UpdateAgentPlatformAssistantMessageContent(db, ctx, thread, run, platform_id, text);
//   Result<bool> done = CompareAndSetAgentPlatformAssistantMessageContent(
//       db, ctx, thread, run, message_id, text, "streaming", final_text);
//   Result<std::vector<AgentPlatformMessagePO>> page =
//       ListAgentPlatformMessagesBefore(db, ctx, project, thread, "", cursor_time, cursor_id, 50);
//
// A look-up that finds nothing returns std::nullopt and no error. Database errors are returned
// unchanged. Caller text (ids, content, JSON) holding a NUL byte or invalid UTF-8 is refused with
// ErrAgentPlatformInvalidText before any statement.
// sweep paging: exempt ListAgentPlatformMessagesByRun, its cursor is after_seq alone by contract (a
// server_seq above it): messages of one sequence number cannot be paged past
// sweep paging: exempt ListCompactAgentPlatformMessagesByRun, its cursor is after_seq alone by
// contract, as in ListAgentPlatformMessagesByRun
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Ok when every text is what a text column holds (valid UTF-8 without a NUL byte), else
// ErrAgentPlatformInvalidText: the agent store's writers test their caller text with it before
// their first statement.
Status AgentPlatformTextsStorable(std::initializer_list<std::string_view> texts);

// Stores the message once. Nothing is inserted (and no error returned) when the thread already
// holds a row with the message's idempotency key, or, for a message of a run, with its run and
// stream event id or its run and runtime message id (values compared as given), or with its key
// (ON CONFLICT DO NOTHING). On PostgreSQL the look-ups and the insert run in one transaction that
// holds a transaction advisory lock on the thread, so concurrent creates of one logical message
// under different message ids store one row. A null msg does nothing. The caller's record is left
// as it was when a duplicate stops the create.
Status CreateAgentPlatformMessage(const Database& db, const Context& ctx,
                                  AgentPlatformMessagePO* msg);

// Replaces the streamed text of the assistant message of a run with this runtime message id
// (content_text, the "content" member of agui_message_json, updated_at) in one transaction. Empty
// ids (after trimming), empty content or no such message: nothing happens.
Status UpdateAgentPlatformAssistantMessageContent(const Database& db, const Context& ctx,
                                                  std::string_view thread_id,
                                                  std::string_view run_id,
                                                  std::string_view platform_message_id,
                                                  std::string_view content);

// Finishes an assistant reply: when the message's text and status (NULL read as empty) are the
// expected ones, writes the content and status "completed". True when exactly one row changed;
// false (no error) for empty ids or content, no such message, or a mismatch, also one that a
// concurrent writer caused between the read and the write.
Result<bool> CompareAndSetAgentPlatformAssistantMessageContent(
    const Database& db, const Context& ctx, std::string_view thread_id, std::string_view run_id,
    std::string_view message_id, std::string_view expected_content,
    std::string_view expected_status, std::string_view content);

// Gives the message its server sequence once: a row that has one keeps it. Empty ids or a
// sequence of 0 or less do nothing.
Status UpdateAgentPlatformMessageServerSeq(const Database& db, const Context& ctx,
                                           std::string_view thread_id, std::string_view message_id,
                                           int64_t server_seq);

// The message with this key (ids trimmed).
Result<std::optional<AgentPlatformMessagePO>> GetAgentPlatformMessageByID(
    const Database& db, const Context& ctx, std::string_view thread_id,
    std::string_view message_id);

// The assistant message of a run with this runtime message id (ids trimmed).
Result<std::optional<AgentPlatformMessagePO>> GetAgentPlatformAssistantMessageByPlatformID(
    const Database& db, const Context& ctx, std::string_view thread_id, std::string_view run_id,
    std::string_view platform_message_id);

// The newest assistant message of the run with text that is not blank; none for a blank run id
// (messages outside a run store it empty), without a statement.
Result<std::optional<AgentPlatformMessagePO>> LatestAgentPlatformAssistantMessageByRun(
    const Database& db, const Context& ctx, std::string_view run_id);

// The oldest visible user message of the thread with text that is not blank; none for a blank
// thread id, without a statement.
Result<std::optional<AgentPlatformMessagePO>> GetFirstVisibleAgentPlatformUserMessage(
    const Database& db, const Context& ctx, std::string_view project_id,
    std::string_view thread_id);

// The messages with this id in any thread, at most limit of them (1 or 2; any other limit is 2):
// a second row tells the caller the id is not unique across threads.
Result<std::vector<AgentPlatformMessagePO>> FindAgentPlatformMessagesByMessageID(
    const Database& db, const Context& ctx, std::string_view message_id, int limit);

// A page of a run's messages in stream order (server_seq, created_at, message_id), after
// after_seq when it is above 0. limit 0 or less is 50, above 200 is 200. visibility "all" lists
// every message; "", "user" and "visible" the visible ones; any other value that visibility.
// Empty thread or run id: "list agent platform messages by run: thread_id and run_id are
// required", before any statement.
Result<std::vector<AgentPlatformMessagePO>> ListAgentPlatformMessagesByRun(
    const Database& db, const Context& ctx, std::string_view thread_id, std::string_view run_id,
    int64_t after_seq, int limit, std::string_view visibility);

// Like ListAgentPlatformMessagesByRun, keeping only the compact transcript: user and tool
// messages, and assistant messages whose text is not blank.
Result<std::vector<AgentPlatformMessagePO>> ListCompactAgentPlatformMessagesByRun(
    const Database& db, const Context& ctx, std::string_view thread_id, std::string_view run_id,
    int64_t after_seq, int limit, std::string_view visibility);

// The compact transcript of a runtime conversation in a project, newest first: visible messages
// of the runs with this platform conversation id (messages without a run row are left out),
// before (before, before_message_id) when both are given. limit 0 or less is 50, above 200 is
// 200. Blank project or conversation id: "list agent platform messages by conversation: project
// and conversation are required", before any statement.
Result<std::vector<AgentPlatformMessagePO>> ListCompactAgentPlatformMessagesByPlatformConversation(
    const Database& db, const Context& ctx, std::string_view project_id,
    std::string_view platform_conversation_id, Time before, std::string_view before_message_id,
    int limit);

// The visible history of a thread, oldest first, after the cursor (after, after_id) when both
// are given. With a run id only that run's messages; without one, the messages of runs started by
// workflow agent nodes (client run ids "wf:..." and "workflow-agent:...") are hidden unless the
// thread's type is "workflow_agent_node". The limit is applied as given: negative is no limit, 0
// no rows.
Result<std::vector<AgentPlatformMessagePO>> ListAgentPlatformMessages(
    const Database& db, const Context& ctx, std::string_view project_id, std::string_view thread_id,
    std::string_view run_id, Time after, std::string_view after_id, int limit);

// Like ListAgentPlatformMessages, newest first, before the cursor (before, before_id).
Result<std::vector<AgentPlatformMessagePO>> ListAgentPlatformMessagesBefore(
    const Database& db, const Context& ctx, std::string_view project_id, std::string_view thread_id,
    std::string_view run_id, Time before, std::string_view before_id, int limit);

}  // namespace zelnor::database
