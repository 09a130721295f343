// The thread store's sweeps of caller text: titles, message contents and feedback advice with a
// NUL byte or invalid UTF-8 are refused before any statement; valid text is stored whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/store_sweeps.h"
#include "zelnor/database/conversations/threads/chat_testing.h"
#include "zelnor/database/conversations/threads/messages.h"
#include "zelnor/database/conversations/threads/threads.h"

namespace zelnor::database {
namespace {

class ThreadsSweepsTest : public testsupport::ChatStoreTest {
 protected:
  // Thread th1 (idle) with message m1.
  Status SeedThreadAndMessage(const Context& ctx) {
    ThreadPO t = Thread("th1");
    t.CreatedAt = clock_.Now();
    t.UpdatedAt = t.CreatedAt;
    t.LastActivityAt = t.CreatedAt;
    if (Status st = db_.Create(ctx, &t); !st) return st;
    MessagePO m;
    m.MessageID = "m1";
    m.MessageType = "assistant";
    m.ThreadID = "th1";
    m.Turn = 1;
    m.Content = "hello";
    m.CreatedAt = clock_.Now();
    m.UpdatedAt = m.CreatedAt;
    return db_.Create(ctx, &m);
  }
  Result<std::optional<std::string>> StoredTitle(const Context& ctx) {
    ThreadPO t;
    if (Status st = db_.Model<ThreadPO>().Where("thread_id = ?", "th1").First(ctx, &t); !st) {
      return Fail(st.error());
    }
    return std::optional<std::string>(t.Title);
  }
  Result<std::optional<std::string>> StoredContent(const Context& ctx, const std::string& id) {
    Result<MessagePO> m = GetMessageByID(plain_, ctx, "th1", id);
    if (!m) return Fail(m.error());
    return std::optional<std::string>(m->Content);
  }
};

TEST_F(ThreadsSweepsTest, TextSweep) {
  const std::vector<std::string> tables = {"threads", "messages", "message_feedbacks", "shares"};
  auto seeded = [&](const Context& ctx) { return SeedThreadAndMessage(ctx); };
  auto invalid = [](const Error& e) { return e.Is(ErrChatTextInvalid); };
  const std::vector<testsupport::TextRow> rows = {
      {.operation = "CreateThread",
       .tables = tables,
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         ThreadPO t = Thread("th1");
         t.Title = text;
         t.CreatedAt = clock_.Now();
         t.UpdatedAt = t.CreatedAt;
         t.LastActivityAt = t.CreatedAt;
         ZELNOR_RETURN_IF_ERROR(CreateThread(guarded_, ctx, t));
         return StoredTitle(ctx);
       },
       .invalid = invalid},
      {.operation = "UpsertThread",
       .tables = tables,
       .setup = seeded,
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         ThreadPO t = Thread("th1");
         t.Title = text;
         t.UpdatedAt = clock_.Now();
         t.LastActivityAt = t.UpdatedAt;
         ZELNOR_RETURN_IF_ERROR(UpsertThread(guarded_, ctx, &t));
         return StoredTitle(ctx);
       },
       .invalid = invalid},
      {.operation = "UpdateThread",
       .tables = tables,
       .setup = seeded,
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         ZELNOR_RETURN_IF_ERROR(UpdateThread(plain_, ctx, "th1", {.Title = text}));
         return StoredTitle(ctx);
       },
       .invalid = invalid},
      {.operation = "CreateMessage",
       .tables = tables,
       .setup = seeded,
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         ZELNOR_ASSIGN_OR_RETURN(MessagePO m, CreateMessage(plain_, ctx, "user", "th1", text, 7));
         return StoredContent(ctx, m.MessageID);
       },
       .invalid = invalid},
      {.operation = "CreateMessageWithCustomID",
       .tables = tables,
       .setup = seeded,
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         ZELNOR_RETURN_IF_ERROR(
             CreateMessageWithCustomID(plain_, ctx, "m2", "assistant", "th1", text, 1, 7));
         return StoredContent(ctx, "m2");
       },
       .invalid = invalid},
      {.operation = "CreateMessageWithCustomIDForTurn",
       .tables = tables,
       .setup = seeded,
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         ZELNOR_RETURN_IF_ERROR(
             CreateMessageWithCustomIDForTurn(plain_, ctx, "e1", "event", "th1", 1, text, 2));
         return StoredContent(ctx, "e1");
       },
       .invalid = invalid},
      {.operation = "UpdateMessage",
       .tables = tables,
       .setup = seeded,
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         ZELNOR_RETURN_IF_ERROR(UpdateMessage(plain_, ctx, "th1", "m1", text));
         return StoredContent(ctx, "m1");
       },
       .invalid = invalid},
      {.operation = "UpsertMessageFeedback",
       .tables = tables,
       .setup = seeded,
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         MessageFeedbackPO f;
         f.ThreadID = "th1";
         f.MessageID = "m1";
         f.UserID = 7;
         f.Rating = "good";
         f.Advice = text;
         ZELNOR_ASSIGN_OR_RETURN(MessageFeedbackPO stored, UpsertMessageFeedback(plain_, ctx, &f));
         return std::optional<std::string>(stored.Advice);
       },
       .invalid = invalid},
  };
  testsupport::TextSweep(db_, statements_).Expect("conversations/threads", rows);
}

}  // namespace
}  // namespace zelnor::database
