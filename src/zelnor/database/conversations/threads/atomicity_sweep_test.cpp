// The thread store's multi-statement writes, each faulted at every statement (tests/support's
// sweep): the guarded thread writes (fence locks, the thread lock, the re-read, the write), the
// deletions with their shares, messages and feedback, the messages that read before they insert,
// the feedback upsert with its read back and the guarded share insert.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/database/conversations/threads/chat_testing.h"
#include "zelnor/database/conversations/threads/messages.h"
#include "zelnor/database/conversations/threads/shares.h"
#include "zelnor/database/conversations/threads/threads.h"

namespace zelnor::database {
namespace {

// Seeds are written through the fixture's own session and context, while the operation under test
// runs on the session the sweep hands in. Keep the two apart, so that a fault meant for the
// operation does not land in its seed.
class ThreadsAtomicitySweepTest : public testsupport::ChatStoreTest {
 protected:
  // The guarded handle on the sweep's session.
  Database Guarded(const orm::Session& s) const { return guarded_.WithTx(s); }

  // Takes the row by value, so that Create gets a pointer to a copy it may change, and so that a
  // temporary such as the share below can be passed.
  Status Insert(auto row) { return db_.Create(ctx_, &row); }

  // Thread th1 of user 7 in project p1 at the turns given.
  Status SeedThreadRow(int32_t current = 0, int32_t completed = 0) {
    // The defaults leave the thread at turn 0 with nothing open, which is the state the guarded
    // writes below start from.
    ThreadPO t = Thread("th1");
    t.CurrentChatTurn = current;
    t.CompletedChatTurn = completed;
    // The clock is read once and the value copied, so the three times are equal.
    t.CreatedAt = clock_.Now();
    t.UpdatedAt = t.CreatedAt;
    t.LastActivityAt = t.CreatedAt;
    return Insert(t);
  }

  // Thread th1 (idle at turn 1) with a user message, its reply, feedback on the reply and a share.
  Status SeedThreadWithContent() {
    // Rows go in after the ones they name: the thread, its messages, then the feedback and the
    // share. The first failed insert ends the seed and its status goes back as the setup's result.
    if (Status st = SeedThreadRow(1, 1); !st) return st;
    for (const char* id : {"m1", "m2"}) {
      MessagePO m;
      m.MessageID = id;
      // The std::string is needed for a comparison by text; comparing the two char pointers would
      // compare addresses.
      m.MessageType = std::string(id) == "m1" ? "user" : "assistant";
      m.ThreadID = "th1";
      m.Turn = 1;
      // The user message gets -1 and the reply 1, so within turn 1 the question sorts before its
      // answer.
      m.SortOrder = std::string(id) == "m1" ? -1 : 1;
      m.Content = "text";
      m.CreatedAt = clock_.Now();
      m.UpdatedAt = m.CreatedAt;
      if (Status st = Insert(m); !st) return st;
    }
    // Feedback() below writes for the same user and message under the id f2, so this row is what
    // the replacing case meets. Change the user or message in one place only and that case becomes
    // a plain insert.
    MessageFeedbackPO f;
    f.FeedbackID = "f1";
    f.ThreadID = "th1";
    f.MessageID = "m2";
    f.UserID = 7;
    f.Rating = "good";
    f.CreatedAt = clock_.Now();
    f.UpdatedAt = f.CreatedAt;
    if (Status st = Insert(f); !st) return st;
    // Gives the deletions a share to remove along with the messages and feedback.
    return Insert(SharePO{.ShareId = "s1",
                          .UserID = 7,
                          .Type = "thread",
                          .ThreadID = "th1",
                          .ProjectID = "p1",
                          .CreatedAt = clock_.Now(),
                          .UpdatedAt = clock_.Now()});
  }

  // Feedback of user 7 on message m2, new or replacing the seeded one.
  Status Feedback(const orm::Session& s, const Context& ctx) {
    // The rating and advice differ from the seeded row's, so a replacement can be told from a row
    // left as it was.
    MessageFeedbackPO f;
    f.FeedbackID = "f2";
    f.ThreadID = "th1";
    f.MessageID = "m2";
    f.UserID = 7;
    f.Rating = "bad";
    f.Advice = "shorter";
    return testsupport::SweepStatus(UpsertMessageFeedback(Database(s, false), ctx, &f));
  }
};

TEST_F(ThreadsAtomicitySweepTest, AtomicitySweep) {
  // Every case names all four tables, even when its operation writes to one, so that a stray
  // change in another table is within the sweep's view.
  const std::vector<std::string> tables = {"threads", "messages", "message_feedbacks", "shares"};
  // Both setups ignore the context they are given, since Insert uses the fixture's own.
  auto idle = [&](const Context&) { return SeedThreadRow(); };
  auto content = [&](const Context&) { return SeedThreadWithContent(); };
  // The functions in these rows refer to the fixture and to locals by reference, so the rows must
  // not outlive the test body.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateThread",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // This case has no setup: th1 must not exist yet for the create to be a first insert.
            ThreadPO t = Thread("th1");
            t.CreatedAt = clock_.Now();
            t.UpdatedAt = t.CreatedAt;
            t.LastActivityAt = t.CreatedAt;
            return CreateThread(Guarded(s), ctx, t);
          },
      },
      {
          .operation = "UpsertThread",
          .tables = tables,
          .setup = idle,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The idle seed already holds th1, so this takes the path over an existing row and
            // moves it from turns 0 and 0 to 2 and 1 with a new title.
            ThreadPO t = Thread("th1");
            t.Title = "renamed";
            t.CurrentChatTurn = 2;
            t.CompletedChatTurn = 1;
            t.UpdatedAt = clock_.Now();
            t.LastActivityAt = t.UpdatedAt;
            return UpsertThread(Guarded(s), ctx, &t);
          },
      },
      {
          .operation = "UpdateThread",
          .tables = tables,
          .setup = idle,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Starts from the same idle row and changes only the named fields: the turns go from 0
            // and 0 to 3 and 2.
            return UpdateThread(Guarded(s), ctx, "th1",
                                {.CurrentChatTurn = 3, .CompletedChatTurn = 2, .Title = "t"});
          },
      },
      {
          .operation = "ThreadAddTurn",
          .tables = tables,
          .setup = idle,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return ThreadAddTurn(Guarded(s), ctx, "th1");
          },
          // Each successful call adds a turn: a retry after a fault that wrote nothing converges
          // on the clean run's single turn.
      },
      {
          .operation = "StartTurn",
          .tables = tables,
          .setup = idle,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Turn 1 is the one that follows the idle seed's turn 0.
            return StartTurn(Guarded(s), ctx, "th1", 1);
          },
      },
      {
          .operation = "DeleteThread",
          .tables = tables,
          .setup = content,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The deletions, messages and feedback take a plain handle on the sweep's session; the
            // thread writes, the lab thread and the share go through Guarded.
            return DeleteThread(Database(s, false), ctx, "th1");
          },
      },
      {
          .operation = "DeleteThreadsByUserID",
          .tables = tables,
          .setup = content,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The seeded thread belongs to user 7, so this call reaches the same content as
            // DeleteThread, but by way of its owner.
            return DeleteThreadsByUserID(Database(s, false), ctx, 7);
          },
      },
      {
          .operation = "GetOrCreateLabThread",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // No thread is seeded, so there is nothing to get and the call has to create one.
            return testsupport::SweepStatus(GetOrCreateLabThread(Guarded(s), ctx, 7, "/lab"));
          },
          .volatile_columns = {"thread_id"},  // a random UUID
      },
      {
          .operation = "CreateMessage",
          .tables = tables,
          .setup = content,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                CreateMessage(Database(s, false), ctx, "user", "th1", "next", 7));
          },
          .volatile_columns = {"message_id"},  // the time and random digits
      },
      {
          .operation = "CreateMessageWithCustomID",
          .tables = tables,
          .setup = content,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The seed uses m1 and m2, so m3 is free and the call gets as far as its insert.
            return testsupport::SweepStatus(CreateMessageWithCustomID(
                Database(s, false), ctx, "m3", "assistant", "th1", "more", 2, 7));
          },
      },
      {
          .operation = "CreateMessageWithCustomIDForTurn",
          .tables = tables,
          .setup = content,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The id e1 is free too, and the thread it names is in the seed.
            return testsupport::SweepStatus(CreateMessageWithCustomIDForTurn(
                Database(s, false), ctx, "e1", "event", "th1", 1, "done", 3));
          },
      },
      {
          .operation = "UpsertMessageFeedback (new)",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // Seeds everything and then removes the feedback, so this case differs from the
            // replacing one only in that row. The thread, messages and share are the same in both.
            if (Status st = SeedThreadWithContent(); !st) return st;
            return db_.Exec(ctx, "DELETE FROM message_feedbacks").has_value()
                       ? Ok()
                       : Errorf("the seed failed");
          },
          .run = [&](const Context& ctx, const orm::Session& s) { return Feedback(s, ctx); },
      },
      {
          .operation = "UpsertMessageFeedback (replacing)",
          .tables = tables,
          .setup = content,
          .run = [&](const Context& ctx, const orm::Session& s) { return Feedback(s, ctx); },
      },
      {
          .operation = "CreateShare",
          .tables = tables,
          .setup = idle,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Built anew in each call, because CreateShare takes a pointer and a retry should not
            // start from a struct an earlier attempt may have changed. Its user, project and
            // thread match the idle seed, and that seed has no share of its own.
            SharePO share{.ShareId = "s2",
                          .UserID = 7,
                          .Type = "thread",
                          .ThreadID = "th1",
                          .ProjectID = "p1",
                          .CreatedAt = clock_.Now(),
                          .UpdatedAt = clock_.Now()};
            return CreateShare(Guarded(s), ctx, &share);
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("conversations/threads", rows);
}

}  // namespace
}  // namespace zelnor::database
