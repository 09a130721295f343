// The thread store's sweeps of caller text: titles, message contents and feedback advice with a
// NUL byte or invalid UTF-8 are refused before any statement; valid text is stored whole.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/mixed_load.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/conversations/threads/chat_testing.h"
#include "zelnor/database/conversations/threads/messages.h"
#include "zelnor/database/conversations/threads/shares.h"
#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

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

TEST_F(ThreadsSweepsTest, IdListSweep) {
  const std::vector<std::string> threads = {"threads", "messages"};
  // Threads th1..th5 of project p1, each running, updated now, with one message.
  auto seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    for (int i = 1; i <= 5; ++i) {
      ThreadPO t = Thread("th" + std::to_string(i));
      t.CurrentChatTurn = 1;
      t.CreatedAt = clock_.Now();
      t.UpdatedAt = t.CreatedAt;
      t.LastActivityAt = t.CreatedAt;
      if (Status st = db_.Create(ctx, &t); !st) return Fail(st.error());
      MessagePO m;
      m.MessageID = "m" + std::to_string(i);
      m.MessageType = "user";
      m.ThreadID = t.ThreadID;
      m.Turn = 1;
      m.Content = "hi";
      m.CreatedAt = clock_.Now();
      m.UpdatedAt = m.CreatedAt;
      if (Status st = db_.Create(ctx, &m); !st) return Fail(st.error());
      ids.push_back(t.ThreadID);
    }
    return ids;
  };
  auto vec = [](std::span<const std::string> ids) {
    return std::vector<std::string>(ids.begin(), ids.end());
  };
  const std::vector<testsupport::IdListRow> rows = {
      {.operation = "GetThreadsByIDs",
       .tables = threads,
       .seed = seed,
       .call = [&](const Context& ctx,
                   std::span<const std::string> ids) -> Result<std::vector<std::string>> {
         ZELNOR_ASSIGN_OR_RETURN(std::vector<ThreadPO> got, GetThreadsByIDs(plain_, ctx, vec(ids)));
         std::vector<std::string> out;
         for (const ThreadPO& t : got) out.push_back(t.ThreadID);
         return out;
       }},
      {.operation = "GetMessageCountsByThreadIDs",
       .tables = threads,
       .seed = seed,
       // Every id asked is in the map: the threads counted are those with a count.
       .call = [&](const Context& ctx,
                   std::span<const std::string> ids) -> Result<std::vector<std::string>> {
         ZELNOR_ASSIGN_OR_RETURN(auto counts, GetMessageCountsByThreadIDs(plain_, ctx, vec(ids)));
         std::vector<std::string> out;
         for (const auto& [id, n] : counts) {
           for (int64_t i = 0; i < n; ++i) out.push_back(id);
         }
         return out;
       }},
      {.operation = "GetRunningProjectIDs",
       .tables = threads,
       // Projects p1..p5, each with one running thread.
       .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
         std::vector<std::string> ids;
         for (int i = 1; i <= 5; ++i) {
           ThreadPO t = Thread("th" + std::to_string(i), 7, "p" + std::to_string(i));
           t.CurrentChatTurn = 1;
           t.CreatedAt = clock_.Now();
           t.UpdatedAt = t.CreatedAt;
           t.LastActivityAt = t.CreatedAt;
           if (Status st = db_.Create(ctx, &t); !st) return Fail(st.error());
           ids.push_back(t.ProjectID);
         }
         return ids;
       },
       .call = [&](const Context& ctx,
                   std::span<const std::string> ids) -> Result<std::vector<std::string>> {
         ZELNOR_ASSIGN_OR_RETURN(auto running, GetRunningProjectIDs(plain_, ctx, vec(ids)));
         std::vector<std::string> out;
         for (const auto& [id, yes] : running) out.push_back(id);
         return out;
       }},
  };
  testsupport::IdListSweep(db_).Expect("conversations/threads", rows);
}

// The family's writers that lock two things or more (the guarded thread writes: fence keys, the
// thread's key and row; a user message: the thread's row, then its insert; a deletion: shares,
// feedback, messages, then threads) against each other and the one-row writers, over four threads.
//
// The forced pairs, each held after its first lock that another writer can wait for:
// - UpsertThread, ThreadAddTurn and StartTurn, each against itself and the two others (six
//   pairs): shared fence keys, then the thread's exclusive "thread-write" key, then its row; held
//   after the thread-write key (the shared fence keys never wait on one another).
// - DeleteThread against itself: a share, a feedback, a message and the thread's row, held after
//   the share's deletion.
// Left out, with fewer than two locks in common: a user message (the thread's row, then a new
// message under a fresh id) against any of these (the row only) or itself; DeleteThread against
// the guarded writers (the thread's row only; it takes no key); CreateShare (shared fence keys,
// which never wait on each other, then a new share under a fresh id); and the one-row writers
// (CompleteTurn, CreateMessageWithCustomID, UpsertMessageFeedback: one statement each).
TEST_F(ThreadsSweepsTest, LockOrderSweep) {
  constexpr int kWorkers = 16;
  for (int i = 0; i < 4; ++i) {
    ThreadPO t = Thread("th" + std::to_string(i));
    t.CreatedAt = clock_.Now();
    t.UpdatedAt = t.CreatedAt;
    t.LastActivityAt = t.CreatedAt;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
  }
  std::vector<Database> stores;
  for (int w = 0; w < kWorkers; ++w) {
    orm::Options options;
    options.clock = clock_.AsClock();
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_ASSERT_OK(s);
    stores.push_back(guarded_.WithTx(*s));
  }
  auto pick = [](std::mt19937_64& rng) { return "th" + std::to_string(rng() % 4); };
  auto op = [&](std::string name, auto body) {
    return testsupport::MixedLoadOp{.name = std::move(name),
                                    .run = [&, body](int w, std::mt19937_64& rng) -> Status {
                                      return body(stores[w], pick(rng), rng);
                                    }};
  };
  testsupport::LockOrderGroup group{
      .name = "conversations/threads",
      .ops =
          {
              op("UpsertThread",
                 [&](const Database& db, const std::string& id, std::mt19937_64&) -> Status {
                   ThreadPO t = Thread(id);
                   t.UpdatedAt = clock_.Now();
                   t.LastActivityAt = t.UpdatedAt;
                   return UpsertThread(db, ctx_, &t);
                 }),
              op("ThreadAddTurn", [&](const Database& db, const std::string& id,
                                      std::mt19937_64&) { return ThreadAddTurn(db, ctx_, id); }),
              op("StartTurn",
                 [&](const Database& db, const std::string& id, std::mt19937_64& rng) {
                   return StartTurn(db, ctx_, id, static_cast<int32_t>(rng() % 4));
                 }),
              op("CompleteTurn",
                 [&](const Database& db, const std::string& id, std::mt19937_64& rng) {
                   return CompleteTurn(db, ctx_, id, static_cast<int32_t>(rng() % 4));
                 }),
              op("CreateMessage",
                 [&](const Database& db, const std::string& id, std::mt19937_64&) {
                   return testsupport::SweepStatus(CreateMessage(db, ctx_, "user", id, "hi", 7));
                 }),
              op("CreateMessageWithCustomID",
                 [&](const Database& db, const std::string& id, std::mt19937_64& rng) {
                   return testsupport::SweepStatus(CreateMessageWithCustomID(
                       db, ctx_, "m" + std::to_string(rng() % 8), "assistant", id, "ok", 1, 7));
                 }),
              op("UpsertMessageFeedback",
                 [&](const Database& db, const std::string& id, std::mt19937_64& rng) {
                   MessageFeedbackPO f;
                   f.ThreadID = id;
                   f.MessageID = "m" + std::to_string(rng() % 8);
                   f.UserID = 7;
                   f.Rating = "good";
                   return testsupport::SweepStatus(UpsertMessageFeedback(db, ctx_, &f));
                 }),
              op("CreateShare",
                 [&](const Database& db, const std::string& id, std::mt19937_64& rng) {
                   SharePO share{.ShareId = "s" + std::to_string(rng()),
                                 .UserID = 7,
                                 .Type = "thread",
                                 .ThreadID = id,
                                 .ProjectID = "p1"};
                   return CreateShare(db, ctx_, &share);
                 }),
              op("DeleteThread", [&](const Database& db, const std::string& id,
                                     std::mt19937_64&) { return DeleteThread(db, ctx_, id); }),
          },
      // Lost races: a busy thread, a turn already completed, a thread deleted or replaced while
      // the guard read it, a message or feedback whose thread went.
      .tolerated =
          [](const Error& e) {
            return e.Is(ErrThreadBusy) || e.Is(ErrThreadTurnBelowCompleted) ||
                   e.Is(ErrAccountDeletionScopeChanged) || e.Is(orm::ErrRecordNotFound);
          },
      // Concurrent user messages of one thread take distinct turns.
      .invariants = [&](const Context& ctx) -> std::vector<std::string> {
        std::vector<std::string> problems;
        Result<orm::ResultSet> rs = db_.Query(
            ctx,
            "SELECT thread_id || ' turn ' || turn FROM messages WHERE message_type = 'user' "
            "GROUP BY thread_id, turn HAVING count(*) > 1");
        if (!rs) return {rs.error().Text()};
        for (size_t i = 0; i < rs->size(); ++i) {
          problems.push_back("two user messages in " + rs->At(i, 0).text());
        }
        return problems;
      },
  };
  // The guarded writers on th1 (idle, turns 0): sessions of their own with the guard on.
  auto guarded = [&](const orm::Session& s) { return guarded_.WithTx(s); };
  auto threadKey = [](std::string_view sql) {
    return sql.find("pg_advisory_xact_lock(") != std::string_view::npos;
  };
  const std::vector<testsupport::ForcedSide> threadWriters = {
      {.name = "UpsertThread",
       .first_lock = threadKey,
       .run = [&](const Context& ctx, const orm::Session& s) -> Status {
         ThreadPO t = Thread("th1");
         t.UpdatedAt = clock_.Now();
         t.LastActivityAt = t.UpdatedAt;
         return UpsertThread(guarded(s), ctx, &t);
       }},
      {.name = "ThreadAddTurn",
       .first_lock = threadKey,
       .run = [&](const Context& ctx,
                  const orm::Session& s) { return ThreadAddTurn(guarded(s), ctx, "th1"); }},
      {.name = "StartTurn",
       .first_lock = threadKey,
       .run = [&](const Context& ctx,
                  const orm::Session& s) { return StartTurn(guarded(s), ctx, "th1", 1); }},
  };
  auto idle = [&](const Context& ctx) -> Status {
    ZELNOR_RETURN_IF_ERROR(DeleteThread(plain_, ctx, "th1"));
    ThreadPO t = Thread("th1");
    t.CreatedAt = clock_.Now();
    t.UpdatedAt = t.CreatedAt;
    t.LastActivityAt = t.CreatedAt;
    return db_.Create(ctx, &t);
  };
  for (size_t i = 0; i < threadWriters.size(); ++i) {
    for (size_t j = i; j < threadWriters.size(); ++j) {
      group.forced.push_back({.a = threadWriters[i], .b = threadWriters[j], .reset = idle});
    }
  }
  // th1 with a message, its feedback and a share, for each deletion to lock.
  const testsupport::ForcedSide deletion{
      .name = "DeleteThread",
      .first_lock = [](std::string_view sql) { return sql.starts_with("DELETE FROM shares"); },
      .run = [&](const Context& ctx,
                 const orm::Session& s) { return DeleteThread(Database(s, false), ctx, "th1"); }};
  group.forced.push_back({.a = deletion, .b = deletion, .reset = [&](const Context& ctx) -> Status {
                            ZELNOR_RETURN_IF_ERROR(DeleteThread(plain_, ctx, "th1"));
                            ZELNOR_RETURN_IF_ERROR(SeedThreadAndMessage(ctx));
                            MessageFeedbackPO f;
                            f.ThreadID = "th1";
                            f.MessageID = "m1";
                            f.UserID = 7;
                            f.Rating = "good";
                            ZELNOR_RETURN_IF_ERROR(
                                testsupport::SweepStatus(UpsertMessageFeedback(plain_, ctx, &f)));
                            SharePO share{.ShareId = "s-forced",
                                          .UserID = 7,
                                          .Type = "thread",
                                          .ThreadID = "th1",
                                          .ProjectID = "p1"};
                            return CreateShare(plain_, ctx, &share);
                          }});
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

}  // namespace
}  // namespace zelnor::database
