/*
 * Runs the message store's functions against a PostgreSQL session and checks the rows, the order
 * of pages and the statements sent. Tests seed rows straight through db_, call the function under
 * test on store_, which wraps the same session, and read back through the store's own look-ups or
 * a count. The statement recorder is shared by seeding and calls, so a test that checks statements
 * clears it right before the call. Tables that run many cases in one test delete the rows at the
 * start of the case. One test opens a second session whose hook injects a competing write between
 * a read and its update.
 */
#include "zelnor/database/conversations/agent/messages.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"

namespace zelnor::database {
namespace {

// Messages, feedbacks and runs, and the thread table (thread id and type) that the history join
// reads, created here: its record belongs to another family.
class AgentMessagesTest : public zelnor::testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base class returns from the base SetUp alone, so without this
    // check the migration would go on with a session that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<AgentPlatformMessagePO, AgentPlatformMessageFeedbackPO, AgentPlatformRunPO>(
            ctx_);
    ZELNOR_ASSERT_OK(st);
    // Two columns are enough here: the history listing needs the thread's type, and the thread id
    // to join on.
    st = db_.ExecScript(ctx_, "CREATE TABLE threads (thread_id text PRIMARY KEY, type text)");
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
    // Drops the migration's statements, so that counts in the tests start from zero.
    statements_.Clear();
  }

  // Stores a run row. The client run id decides whether history hides the run's messages, and the
  // platform conversation id ties them to a conversation's transcript. Messages may name a run
  // that has no row here, which several cases rely on.
  void Run(const std::string& run_id, const std::string& client_run_id,
           const std::string& platform_conversation_id = "") {
    AgentPlatformRunPO run;
    run.RunID = run_id;
    run.ClientRunID = client_run_id;
    run.PlatformConversationID = platform_conversation_id;
    Status st = db_.Create(ctx_, &run);
    ZELNOR_ASSERT_OK(st);
  }
  // Stores a thread row. Messages do not need one to be stored or listed; it matters where a test
  // depends on the thread's type.
  void Thread(const std::string& thread_id, const std::string& type) {
    Result<int64_t> n =
        db_.Exec(ctx_, "INSERT INTO threads (thread_id, type) VALUES (?, ?)", thread_id, type);
    ZELNOR_ASSERT_OK(n);
  }
  // A stored message; created_at is base + seconds.
  AgentPlatformMessagePO Message(const std::string& id, const std::string& thread,
                                 const std::string& role, const std::string& content,
                                 int64_t seconds = 0) {
    // Run, stream event, runtime id, idempotency key, status and server sequence stay at their
    // defaults, so a test sets just what it is about. Messages built with the same seconds share
    // created_at, and their order then rests on the message id.
    AgentPlatformMessagePO m;
    m.MessageID = id;
    m.ThreadID = thread;
    m.ProjectID = "p1";
    m.Role = role;
    m.ContentText = content;
    m.Visibility = "visible";
    m.CreatedAt = Time::FromUnix(1'700'000'000 + seconds, 0);
    m.UpdatedAt = m.CreatedAt;
    return m;
  }
  // Inserts directly and not through CreateAgentPlatformMessage, so seeding is not subject to its
  // duplicate look-ups. The record is taken by value, which keeps the insert from changing the
  // caller's copy.
  void Store(AgentPlatformMessagePO m) {
    Status st = db_.Create(ctx_, &m);
    ZELNOR_ASSERT_OK(st);
  }
  // The condition is raw SQL, and the default TRUE counts the whole table. A failed query is
  // reported without aborting and gives -1, a value no expected count equals.
  int64_t Count(const std::string& where = "TRUE") {
    Result<int64_t> n = db_.Model<AgentPlatformMessagePO>().Where(where).Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    return n.value_or(-1);
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Keeps the order of the rows, so comparing the result with a list checks the sorting as well as
// the selection.
std::vector<std::string> msgIDsOf(const std::vector<AgentPlatformMessagePO>& rows) {
  std::vector<std::string> ids;
  for (const AgentPlatformMessagePO& m : rows) ids.push_back(m.MessageID);
  return ids;
}

// Checks the columns on the record's schema but the indexes on the migrated table, so the second
// half also covers what the migration created.
TEST_F(AgentMessagesTest, RecordColumnsAndIndexes) {
  const orm::Schema& schema = AgentPlatformMessagePO::OrmSchema();
  for (const char* column :
       {"platform_sse_id", "platform_message_id", "agui_message_json", "artifact_json",
        "resource_json", "encrypted_content", "server_seq", "raw_user_query", "idempotency_key"}) {
    EXPECT_NE(schema.FindColumn(column), nullptr) << column;
  }
  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "agent_platform_messages");
  ZELNOR_ASSERT_OK(indexes);
  std::set<std::string> indexed;
  for (const orm::IndexInfo& index : *indexes) {
    // The key pairs the message id with the thread, so one id may occur in several threads. With
    // message_id first, a look-up by message id alone can still use this index.
    if (index.primary) {
      ASSERT_EQ(index.keys.size(), 2u);
      EXPECT_EQ(index.keys[0].text, "message_id");
      EXPECT_EQ(index.keys[1].text, "thread_id");
    } else if (index.keys.size() == 1) {
      // Indexes over several columns are passed over; the comparison below concerns single-column
      // indexes.
      indexed.insert(index.keys[0].text);
    }
  }
  // This is an exact match: an extra single-column index fails the test just as a missing one
  // does.
  EXPECT_EQ(indexed,
            (std::set<std::string>{"conversation_id", "run_id", "project_id", "thread_id",
                                   "server_seq", "platform_sse_id", "platform_message_id",
                                   "visibility", "status", "idempotency_key", "created_at"}));
}

// Each case stores `existing` and then creates `incoming`: inserted or not.
TEST_F(AgentMessagesTest, CreateInsertsOnce) {
  struct Case {
    std::string name;
    // Both start from a plain user message in thread t1, stored as m1 and incoming as m2.
    // Different message ids mean that a refusal comes from the logical key under test, except in
    // the last case, which sets the id to m1 and so reaches the primary key conflict.
    std::function<void(AgentPlatformMessagePO&)> existing, incoming;
    bool inserted;
  };
  const std::vector<Case> cases = {
      {"same idempotency key, all else differs", [](auto& m) { m.IdempotencyKey = "k"; },
       [](auto& m) {
         m.IdempotencyKey = "k";
         m.Role = "assistant";
         // Role and run differ from the stored row, which shows that the idempotency key decides
         // by itself within a thread.
         m.RunID = "r9";
       },
       false},
      {"same idempotency key in another thread", [](auto& m) { m.IdempotencyKey = "k"; },
       [](auto& m) {
         m.IdempotencyKey = "k";
         // An idempotency key counts within its thread: (t1, k) and (t2, k) are two messages and
         // both rows stay.
         m.ThreadID = "t2";
       },
       true},
      {"idempotency key differs only in white space", [](auto& m) { m.IdempotencyKey = "k"; },
       [](auto& m) { m.IdempotencyKey = "k "; }, true},
      {"same run and stream event",
       [](auto& m) {
         m.RunID = "r1";
         m.PlatformSSEID = "e1";
       },
       [](auto& m) {
         m.RunID = "r1";
         m.PlatformSSEID = "e1";
       },
       false},
      {"same stream event without a run", [](auto& m) { m.PlatformSSEID = "e1"; },
       [](auto& m) { m.PlatformSSEID = "e1"; }, true},
      {"same run and runtime message id",
       [](auto& m) {
         m.RunID = "r1";
         m.PlatformMessageID = "pm";
       },
       [](auto& m) {
         m.RunID = "r1";
         m.PlatformMessageID = "pm";
       },
       false},
      {"same runtime message id in another run",
       [](auto& m) {
         m.RunID = "r1";
         m.PlatformMessageID = "pm";
       },
       [](auto& m) {
         // Runtime message ids are matched within a run, so (r1, pm) does not block (r2, pm).
         m.RunID = "r2";
         m.PlatformMessageID = "pm";
       },
       true},
      {"same key", [](auto&) {}, [](auto& m) { m.MessageID = "m1"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_messages"));
    AgentPlatformMessagePO old = Message("m1", "t1", "user", "hello");
    c.existing(old);
    Store(old);
    AgentPlatformMessagePO in = Message("m2", "t1", "user", "other");
    c.incoming(in);
    // Kept to show that a create stopped by a duplicate leaves the caller's text as it was and
    // does not load the stored row into it.
    const AgentPlatformMessagePO before = in;
    ZELNOR_ASSERT_OK(CreateAgentPlatformMessage(store_, ctx_, &in));
    // One row was seeded, so an insert makes two and a duplicate leaves one. A duplicate is still
    // reported as success, which is why the row count has to tell them apart.
    EXPECT_EQ(Count(), c.inserted ? 2 : 1);
    if (!c.inserted) {
      EXPECT_EQ(in.ContentText, before.ContentText);
    }
  }
  ZELNOR_EXPECT_OK(CreateAgentPlatformMessage(store_, ctx_, nullptr));
}

// Pins the exact statement sequence of a create: begin, lock, three look-ups, insert, commit. The
// message carries a value for all three logical keys, since a look-up without its values would not
// be sent and the count of seven would not hold.
TEST_F(AgentMessagesTest, CreateLocksTheThreadAroundLookupsAndInsert) {
  AgentPlatformMessagePO m = Message("m1", "t1", "assistant", "hi");
  m.IdempotencyKey = "k";
  m.RunID = "r1";
  m.PlatformSSEID = "e1";
  m.PlatformMessageID = "pm";
  // Cleared so that the last check can see the insert fill it in.
  m.CreatedAt = Time();
  statements_.Clear();
  ZELNOR_ASSERT_OK(CreateAgentPlatformMessage(store_, ctx_, &m));
  std::vector<std::string> sql = statements_.Sql();
  ASSERT_EQ(sql.size(), 7u);
  EXPECT_EQ(sql[0], "BEGIN");
  // The lock has to precede the look-ups. Otherwise two writers with different message ids could
  // both find nothing and both insert, and the primary key would not stop the second. PostgreSQL
  // releases this lock at the end of the transaction, so the next writer looks only after the
  // first one's row is committed.
  EXPECT_EQ(sql[1], "SELECT pg_advisory_xact_lock($1)");
  EXPECT_NE(sql[2].find("thread_id = $1 AND idempotency_key = $2"), std::string::npos) << sql[2];
  EXPECT_NE(sql[3].find("thread_id = $1 AND run_id = $2 AND platform_sse_id = $3"),
            std::string::npos);
  EXPECT_NE(sql[4].find("thread_id = $1 AND run_id = $2 AND platform_message_id = $3"),
            std::string::npos);
  // The conflict clause is still needed after three empty look-ups, because a row with the same
  // message id and thread may exist without sharing a logical key.
  EXPECT_TRUE(sql[5].starts_with("INSERT INTO")) << sql[5];
  EXPECT_NE(sql[5].find("ON CONFLICT"), std::string::npos);
  EXPECT_EQ(sql[6], "COMMIT");
  EXPECT_FALSE(m.CreatedAt.IsZero());  // filled on insert
}

TEST_F(AgentMessagesTest, ConcurrentCreatesOfOneLogicalMessageStoreOneRow) {
  struct Case {
    std::string name;
    // Gives all writers the same logical key. Their message ids differ, so the primary key cannot
    // be what keeps the count at one.
    std::function<void(AgentPlatformMessagePO&)> same;
  };
  const std::vector<Case> cases = {
      {"idempotency key", [](auto& m) { m.IdempotencyKey = "k"; }},
      {"stream event",
       [](auto& m) {
         m.RunID = "r1";
         m.PlatformSSEID = "e1";
       }},
      {"runtime message id",
       [](auto& m) {
         m.RunID = "r1";
         m.PlatformMessageID = "pm";
       }},
  };
  constexpr int kWriters = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_messages"));
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // The index is captured by value because the loop changes it while the threads run; the
      // other captures are references to locals that outlive the join below.
      writers.emplace_back([&, i] {
        AgentPlatformMessagePO m = Message("m" + std::to_string(i), "t1", "assistant", "x");
        c.same(m);
        // Together with the spin below this is a starting gate: no writer calls the store until
        // all 16 have counted themselves in, which makes the calls overlap.
        ++ready;
        while (ready.load() < kWriters) std::this_thread::yield();
        // Failures are counted here and checked on the main thread, because a fatal assertion
        // would leave just this lambda. The writers that lose must also return ok: a duplicate is
        // no error.
        if (!CreateAgentPlatformMessage(store_, ctx_, &m).ok()) ++failed;
      });
    }
    // Joining comes before reading the counter and the table, so that no writer is still at work.
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(Count(), 1);
  }
}

// Shows both ways the message object is built. NULL, an array or a string cannot take a content
// member, so a new object is made from the row's id, role and runtime id. A stored object has its
// content replaced and gains nothing else: the last case ends without an id or role.
TEST_F(AgentMessagesTest, ContentUpdateRebuildsTheMessageObject) {
  struct Case {
    std::string name;
    std::string stored;  // agui_message_json as stored ("" for NULL)
    std::string want;    // the object afterwards, canonical
  };
  const std::vector<Case> cases = {
      {"empty", "", R"({"content":"new","id":"m1","platformMessageId":"pm","role":"assistant"})"},
      {"array", "[1,2]",
       R"({"content":"new","id":"m1","platformMessageId":"pm","role":"assistant"})"},
      {"string", R"("text")",
       R"({"content":"new","id":"m1","platformMessageId":"pm","role":"assistant"})"},
      {"object keeps its members", R"({"z":1,"content":"old","a":{"b":[true]}})",
       R"({"a":{"b":[true]},"content":"new","z":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_messages"));
    AgentPlatformMessagePO m = Message("m1", "t1", "assistant", "old");
    m.RunID = "r1";
    m.PlatformMessageID = "pm";
    // Set so the test can show that a content update leaves the status alone; completing the reply
    // belongs to the compare-and-set.
    m.Status = "streaming";
    m.AGUIMessageJSON = orm::Json(c.stored);
    Store(m);
    // The thread id and runtime id carry spaces on purpose: the row is found only if they are
    // trimmed.
    ZELNOR_ASSERT_OK(
        UpdateAgentPlatformAssistantMessageContent(store_, ctx_, " t1 ", "r1", "pm ", "new"));
    Result<std::optional<AgentPlatformMessagePO>> got =
        GetAgentPlatformMessageByID(store_, ctx_, "t1", "m1");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->ContentText, "new");
    EXPECT_EQ((*got)->Status, "streaming");
    // Comparing the canonical form keeps the test independent of the member order and spacing in
    // which the database returns the JSON.
    Result<std::string> canonical = json::Canonicalize((*got)->AGUIMessageJSON.text);
    ZELNOR_ASSERT_OK(canonical);
    EXPECT_EQ(*canonical, c.want);
  }
}

TEST_F(AgentMessagesTest, ContentUpdateWritesCompactSortedJSON) {
  AgentPlatformMessagePO m = Message("m1", "t1", "assistant", "old");
  m.RunID = "r1";
  m.PlatformMessageID = "pm";
  Store(m);
  statements_.Clear();
  ZELNOR_ASSERT_OK(
      UpdateAgentPlatformAssistantMessageContent(store_, ctx_, "t1", "r1", "pm", "a<b"));
  std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  ASSERT_EQ(sent.size(), 4u);  // BEGIN, read, update, COMMIT
  std::vector<std::string> json_args;
  // Picks the argument by kind, not by position, so the check survives a reordering of the columns
  // in the update.
  for (const orm::Value& v : sent[2].args) {
    if (v.kind() == orm::Value::Kind::kJson) json_args.push_back(v.text());
  }
  // Members are sorted by name, there are no spaces, and the less-than sign goes out as an escape.
  // The wanted text is a raw string, so the backslash is part of the bytes expected.
  EXPECT_EQ(
      json_args,
      (std::vector<std::string>{
          R"({"content":"a\u003cb","id":"m1","platformMessageId":"pm","role":"assistant"})"}));
}

// Separates two ways of doing nothing. Blank ids or empty content stop before the database, with 0
// statements. Valid arguments that match no assistant message cost 3, as the transaction is
// opened, the read finds no row, and it is committed without an update.
TEST_F(AgentMessagesTest, ContentUpdateOfNothingSendsNothing) {
  Store(Message("m1", "t1", "user", "old"));  // not an assistant message
  struct Case {
    std::string thread, run, platform, content;
    size_t statements;
  };
  const std::vector<Case> cases = {
      {" ", "r1", "pm", "x", 0}, {"t1", "", "pm", "x", 0},   {"t1", "r1", " ", "x", 0},
      {"t1", "r1", "pm", "", 0}, {"t1", "r1", "pm", "x", 3},  // BEGIN, read, COMMIT
  };
  for (const Case& c : cases) {
    statements_.Clear();
    ZELNOR_ASSERT_OK(UpdateAgentPlatformAssistantMessageContent(store_, ctx_, c.thread, c.run,
                                                                c.platform, c.content));
    EXPECT_EQ(statements_.Sent(), c.statements) << c.thread << "/" << c.run << "/" << c.platform;
  }
  // The user message still has its old text after all five calls.
  EXPECT_EQ(Count("content_text = 'old'"), 1);
}

TEST_F(AgentMessagesTest, CompareAndSetContent) {
  struct Case {
    std::string name;
    // Told apart from an empty string in storage, though the compare-and-set treats both as empty
    // when it compares.
    std::optional<std::string> status;  // stored (nullopt: NULL)
    std::string expected_content, expected_status;
    std::string message_id = "m1";
    bool updated;
  };
  const std::vector<Case> cases = {
      {"NULL status, expected empty", std::nullopt, "old", "", "m1", true},
      {"empty status, expected empty", "", "old", "", "m1", true},
      {"status matches", "streaming", "old", "streaming", " m1 ", true},
      {"status differs", "streaming", "old", "", "m1", false},
      {"content differs", "streaming", "older", "streaming", "m1", false},
      {"no such message", "streaming", "old", "streaming", "m2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_messages"));
    AgentPlatformMessagePO m = Message("m1", "t1", "assistant", "old");
    m.RunID = "r1";
    m.PlatformMessageID = "pm";
    Store(m);
    // The status is set in SQL after the insert because nullopt then binds as NULL, which gives
    // the first case its stored NULL.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE agent_platform_messages SET status = ?", c.status));
    Result<bool> done = CompareAndSetAgentPlatformAssistantMessageContent(
        store_, ctx_, "t1", "r1", c.message_id, c.expected_content, c.expected_status, "final");
    ZELNOR_ASSERT_OK(done);
    EXPECT_EQ(*done, c.updated);
    Result<std::optional<AgentPlatformMessagePO>> got =
        GetAgentPlatformMessageByID(store_, ctx_, "t1", "m1");
    ASSERT_TRUE(got.has_value() && got->has_value());
    // A refused call must leave the text untouched; returning false alone would not prove that.
    EXPECT_EQ((*got)->ContentText, c.updated ? "final" : "old");
    if (c.updated) {
      EXPECT_EQ((*got)->Status, "completed");
      Result<json::Value> object = json::Parse((*got)->AGUIMessageJSON.text);
      ZELNOR_ASSERT_OK(object);
      Result<json::Value> want = json::Parse(
          R"({"id":"m1","role":"assistant","platformMessageId":"pm","content":"final"})");
      // The wanted members are listed in another order than the sorted one that is written, so the
      // two are compared as parsed values and not as text.
      EXPECT_TRUE(json::JsonEqual(*object, *want)) << (*got)->AGUIMessageJSON.text;
    }
  }
  // Cleared once for the whole loop: the zero at the end covers all four calls. Each of them
  // leaves one argument blank or empty and must return false before any statement.
  statements_.Clear();
  for (auto [thread, run, id, content] :
       std::vector<std::array<std::string, 4>>{{"", "r1", "m1", "x"},
                                               {"t1", " ", "m1", "x"},
                                               {"t1", "r1", "", "x"},
                                               {"t1", "r1", "m1", ""}}) {
    Result<bool> done = CompareAndSetAgentPlatformAssistantMessageContent(store_, ctx_, thread, run,
                                                                          id, "old", "", content);
    ZELNOR_ASSERT_OK(done);
    EXPECT_FALSE(*done);
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Another writer finishes the reply between the compare-and-set's read and its update: the update's
// own condition refuses it.
TEST_F(AgentMessagesTest, CompareAndSetLosesToAWriterBetweenReadAndWrite) {
  AgentPlatformMessagePO m = Message("m1", "t1", "assistant", "old");
  m.RunID = "r1";
  m.Status = "streaming";
  Store(m);
  // Limits the hook to the first update. The competing write goes through db_, which has its own
  // options, so it does not come back into this hook.
  std::atomic<bool> raced{false};
  orm::Options options;
  // The hook runs before a statement of the second session is sent. By the time an UPDATE comes
  // up, the call has already read the row and found the expected text and status, so the change
  // made here falls exactly into that gap.
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    if (!raced && s.sql.starts_with("UPDATE")) {
      raced = true;
      // Runs on the other session, so it takes effect on its own before the held-back update goes
      // out. A read that locked the row would block this write, while the call cannot go on until
      // the hook returns; the test relies on a read without a row lock.
      Result<int64_t> n = db_.Exec(ctx_,
                                   "UPDATE agent_platform_messages SET content_text = 'other', "
                                   "status = 'completed' WHERE message_id = 'm1'");
      if (!n) return Fail(n.error());
    }
    return Ok();
  };
  // Opened after the flag and the options were declared, so the session is destroyed before the
  // variables its hook refers to.
  Result<orm::Session> racing = OpenSession(options);
  ZELNOR_ASSERT_OK(racing);
  Result<bool> done = CompareAndSetAgentPlatformAssistantMessageContent(
      Database(*racing, false), ctx_, "t1", "r1", "m1", "old", "streaming", "final");
  ZELNOR_ASSERT_OK(done);
  // Makes sure that the hook really fired, so that the false result below comes from the race and
  // not from an earlier mismatch.
  EXPECT_TRUE(raced.load());
  EXPECT_FALSE(*done);
  // The first writer's text must survive: the update's condition matched no row, so nothing was
  // overwritten.
  EXPECT_EQ(Count("content_text = 'other'"), 1);
}

TEST_F(AgentMessagesTest, ServerSeqIsGivenOnce) {
  Store(Message("m1", "t1", "assistant", "x"));
  struct Step {
    int64_t seq;
    int64_t want;
  };
  // The steps work on one row and build on each other: 0 and -3 are ignored, 7 is taken, and 9
  // then leaves the 7 in place. Another order would give other wanted values.
  for (Step s : std::vector<Step>{{0, 0}, {-3, 0}, {7, 7}, {9, 7}}) {
    ZELNOR_ASSERT_OK(UpdateAgentPlatformMessageServerSeq(store_, ctx_, "t1", "m1", s.seq));
    Result<std::optional<AgentPlatformMessagePO>> got =
        GetAgentPlatformMessageByID(store_, ctx_, "t1", "m1");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->ServerSeq, s.want) << s.seq;
  }
  // A NULL sequence counts as not given, like 0, so the row can take 4 afterwards.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE agent_platform_messages SET server_seq = NULL"));
  ZELNOR_ASSERT_OK(UpdateAgentPlatformMessageServerSeq(store_, ctx_, "t1", "m1", 4));
  EXPECT_EQ(Count("server_seq = 4"), 1);
}

TEST_F(AgentMessagesTest, LookUps) {
  AgentPlatformMessagePO a1 = Message("a1", "t1", "assistant", "first", 1);
  a1.RunID = "r1";
  a1.PlatformMessageID = "pm1";
  AgentPlatformMessagePO a2 = Message("a2", "t1", "assistant", "second", 2);
  a2.RunID = "r1";
  // The newest message of the run but blank, so the latest-reply look-up must pass over it and
  // return a2.
  AgentPlatformMessagePO blank = Message("a3", "t1", "assistant", "  ", 3);
  blank.RunID = "r1";
  AgentPlatformMessagePO hidden = Message("u0", "t1", "user", "hidden", 0);
  // The oldest user message but not visible. With u1 next and blank, the first visible user
  // message is u2, although it is third in time.
  hidden.Visibility = "internal";
  AgentPlatformMessagePO empty_user = Message("u1", "t1", "user", " ", 1);
  AgentPlatformMessagePO user = Message("u2", "t1", "user", "question", 2);
  for (const auto& m : {a1, a2, blank, hidden, empty_user, user}) Store(m);
  // Together with the one in t1 this makes three rows with the id a1, one more than the largest
  // limit of the search by message id.
  for (const char* thread : {"t2", "t3"}) Store(Message("a1", thread, "user", "same id"));

  // Folds error, no row and row into one string, so a failing comparison shows the error text. The
  // thread is part of it because a1 exists in three threads.
  auto id = [](const Result<std::optional<AgentPlatformMessagePO>>& r) -> std::string {
    if (!r.has_value()) return "error: " + r.error().Text();
    return r->has_value() ? (*r)->MessageID + "@" + (*r)->ThreadID : "none";
  };
  EXPECT_EQ(id(GetAgentPlatformMessageByID(store_, ctx_, " t1 ", " a1 ")), "a1@t1");
  EXPECT_EQ(id(GetAgentPlatformMessageByID(store_, ctx_, "t1", "zz")), "none");
  EXPECT_EQ(id(GetAgentPlatformAssistantMessageByPlatformID(store_, ctx_, "t1", " r1", "pm1 ")),
            "a1@t1");
  EXPECT_EQ(id(GetAgentPlatformAssistantMessageByPlatformID(store_, ctx_, "t1", "r1", "")), "none");
  EXPECT_EQ(id(LatestAgentPlatformAssistantMessageByRun(store_, ctx_, "r1")), "a2@t1");
  EXPECT_EQ(id(LatestAgentPlatformAssistantMessageByRun(store_, ctx_, "r2")), "none");
  EXPECT_EQ(id(GetFirstVisibleAgentPlatformUserMessage(store_, ctx_, "p1", "t1")), "u2@t1");
  EXPECT_EQ(id(GetFirstVisibleAgentPlatformUserMessage(store_, ctx_, "p2", "t1")), "none");

  struct Find {
    std::string id;
    int limit;
    size_t want;
  };
  // Limits 5 and 0 both become 2, and with three rows stored the result proves the cap. The id is
  // trimmed, and a blank id gives an empty list without an error.
  for (Find f : std::vector<Find>{
           {"a1", 5, 2}, {"a1", 1, 1}, {"a1", 0, 2}, {" a1", 2, 2}, {"u2", 2, 1}, {" ", 2, 0}}) {
    Result<std::vector<AgentPlatformMessagePO>> rows =
        FindAgentPlatformMessagesByMessageID(store_, ctx_, f.id, f.limit);
    ZELNOR_ASSERT_OK(rows);
    EXPECT_EQ(rows->size(), f.want) << f.id << " " << f.limit;
  }
}

TEST_F(AgentMessagesTest, RunPages) {
  // 250 visible messages of r1 in stream order, two hidden ones, one of another run.
  std::vector<AgentPlatformMessagePO> rows;
  // Multiples of 3 are assistant messages and multiples of 6 are blank, so a blank text here
  // belongs to an assistant message and is what the compact list drops. Starting the ids at 1001
  // keeps them at one length.
  for (int i = 1; i <= 250; ++i) {
    AgentPlatformMessagePO m = Message("m" + std::to_string(1000 + i), "t1",
                                       i % 3 == 0 ? "assistant" : "user", i % 6 == 0 ? " " : "x");
    m.RunID = "r1";
    m.ServerSeq = i;
    rows.push_back(m);
  }
  for (const char* vis : {"internal", "debug"}) {
    AgentPlatformMessagePO m = Message(std::string("h-") + vis, "t1", "tool", "x");
    m.RunID = "r1";
    // Both hidden messages share this sequence, above the 250 visible ones, so they come last when
    // visibility is "all".
    m.ServerSeq = 300;
    m.Visibility = vis;
    rows.push_back(m);
  }
  // Must not turn up in any page, as each case asks for r1.
  AgentPlatformMessagePO other = Message("o1", "t1", "user", "x");
  other.RunID = "r2";
  rows.push_back(other);
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &rows));

  struct Case {
    int64_t after;
    int limit;
    std::string visibility;
    bool compact;
    size_t want;
    std::string first;
  };
  // Two sums to trace. After 240, the compact visible page has 241 to 250 without the blank 246,
  // which is 9. After 100 with "all", there are 150 messages, less the 25 multiples of 6 from 102
  // to 246, plus the 2 hidden tool messages, which is 127.
  const std::vector<Case> cases = {
      {0, 0, "", false, 50, "m1001"},         {0, 1000, "user", false, 200, "m1001"},
      {0, 10, "visible", false, 10, "m1001"}, {240, 50, "", false, 10, "m1241"},
      {240, 50, "all", false, 12, "m1241"},   {0, 50, "internal", false, 1, "h-internal"},
      {240, 50, "", true, 9, "m1241"},        {100, 200, "all", true, 127, "m1101"},
  };
  for (const Case& c : cases) {
    Result<std::vector<AgentPlatformMessagePO>> page =
        c.compact ? ListCompactAgentPlatformMessagesByRun(store_, ctx_, "t1", "r1", c.after,
                                                          c.limit, c.visibility)
                  : ListAgentPlatformMessagesByRun(store_, ctx_, "t1", "r1", c.after, c.limit,
                                                   c.visibility);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(page->size(), c.want) << c.after << " " << c.limit << " " << c.visibility;
    // The size check does not abort the test, so an empty page must be kept away from front().
    if (!page->empty()) {
      EXPECT_EQ(page->front().MessageID, c.first);
    }
    for (size_t i = 1; i < page->size(); ++i) {
      // Equal neighbours are allowed, since the two hidden messages have the same sequence.
      EXPECT_LE((*page)[i - 1].ServerSeq, (*page)[i].ServerSeq);
    }
  }
}

TEST_F(AgentMessagesTest, ArgumentErrorsComeBeforeAnyStatement) {
  struct Case {
    // Wrapped in a function so that the store call runs after the recorder is cleared, not while
    // the table of cases is built.
    std::function<Error()> call;
    std::string text;
  };
  const std::string by_run =
      "list agent platform messages by run: thread_id and run_id are required";
  const std::string by_conv =
      "list agent platform messages by conversation: project and conversation are required";
  // Turns results of different types into one error type. A call that succeeds by mistake gives a
  // default error, which then goes into the text comparison.
  auto err = [](const auto& r) { return r.has_value() ? Error() : r.error(); };
  const std::vector<Case> cases = {
      {[&] { return err(ListAgentPlatformMessagesByRun(store_, ctx_, "", "r1", 0, 0, "")); },
       by_run},
      {[&] { return err(ListAgentPlatformMessagesByRun(store_, ctx_, "t1", "", 0, 0, "")); },
       by_run},
      {[&] { return err(ListCompactAgentPlatformMessagesByRun(store_, ctx_, "", "", 0, 0, "")); },
       by_run},
      {[&] {
         return err(ListCompactAgentPlatformMessagesByPlatformConversation(store_, ctx_, " ", "c1",
                                                                           Time(), "", 0));
       },
       by_conv},
      {[&] {
         // A tab counts as blank, so these arguments are trimmed of more than spaces before the
         // test for emptiness.
         return err(ListCompactAgentPlatformMessagesByPlatformConversation(store_, ctx_, "p1", "\t",
                                                                           Time(), "", 0));
       },
       by_conv},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Error e = c.call();
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(AgentMessagesTest, CancelledContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancelled before the first call, so the calls must fail without even sending BEGIN. The single
  // clear below covers all five of them.
  cancel();
  AgentPlatformMessagePO m = Message("m1", "t1", "user", "x");
  statements_.Clear();
  EXPECT_FALSE(CreateAgentPlatformMessage(store_, ctx, &m).ok());
  EXPECT_FALSE(ListAgentPlatformMessages(store_, ctx, "p1", "t1", "", Time(), "", 10).has_value());
  EXPECT_FALSE(ListAgentPlatformMessagesByRun(store_, ctx, "t1", "r1", 0, 0, "").has_value());
  EXPECT_FALSE(GetAgentPlatformMessageByID(store_, ctx, "t1", "m1").has_value());
  EXPECT_FALSE(
      CompareAndSetAgentPlatformAssistantMessageContent(store_, ctx, "t1", "r1", "m1", "", "", "y")
          .has_value());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(AgentMessagesTest, CompactTranscriptOfAConversation) {
  // Two runs belong to the same conversation, so its transcript has to gather messages across
  // runs.
  Run("r1", "c-1", "conv");
  Run("r2", "c-2", "conv");
  Run("r3", "c-3", "other");
  std::vector<AgentPlatformMessagePO> rows;
  auto add = [&](const std::string& id, const std::string& run, const std::string& role,
                 const std::string& text, int64_t at, const std::string& vis = "visible") {
    AgentPlatformMessagePO m = Message(id, "t1", role, text, at);
    m.RunID = run;
    m.Visibility = vis;
    rows.push_back(m);
  };
  add("a", "r1", "user", "q", 1);
  add("b", "r1", "assistant", " ", 2);  // blank reply: not compact
  add("c", "r1", "assistant", "answer", 3);
  add("d", "r2", "tool", "", 3);  // same time as c: ordered by id
  add("e", "r2", "user", "hidden", 4, "internal");
  add("f", "r3", "user", "other conversation", 5);
  add("g", "", "user", "no run", 6);
  add("h", "r9", "user", "run row missing", 7);
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &rows));

  Result<std::vector<AgentPlatformMessagePO>> all =
      ListCompactAgentPlatformMessagesByPlatformConversation(store_, ctx_, "p1", "conv", Time(), "",
                                                             0);
  ZELNOR_ASSERT_OK(all);
  // Newest first, with ties broken by id in descending order: d and c share second 3, so d leads.
  // The tool message d stays although its text is empty. The others are blank, hidden, in another
  // conversation, or have no run row to link them to this one.
  EXPECT_EQ(msgIDsOf(*all), (std::vector<std::string>{"d", "c", "a"}));
  // The cursor is the pair (second 3, d). Row c has the same time but a smaller id, so it is the
  // next row; a cursor on time alone would skip it and return a.
  Result<std::vector<AgentPlatformMessagePO>> before =
      ListCompactAgentPlatformMessagesByPlatformConversation(
          store_, ctx_, "p1", "conv", Time::FromUnix(1'700'000'003, 0), "d", 1);
  ZELNOR_ASSERT_OK(before);
  EXPECT_EQ(msgIDsOf(*before), (std::vector<std::string>{"c"}));
  Result<std::vector<AgentPlatformMessagePO>> no_id =
      ListCompactAgentPlatformMessagesByPlatformConversation(
          store_, ctx_, "p1", "conv", Time::FromUnix(1'700'000'003, 0), " ", 0);
  ZELNOR_ASSERT_OK(no_id);
  EXPECT_EQ(no_id->size(), 3u);  // a cursor without an id is no cursor
}

TEST_F(AgentMessagesTest, HistoryHidesWorkflowNodeRuns) {
  Run("r-user", "client-1");
  Run("r-wf", "wf:run:node:a1");
  Run("r-wa", "workflow-agent:x");
  // Begins with the same two letters but lacks the colon of the "wf:" prefix, so its messages have
  // to stay visible.
  Run("r-under", "wfX:not-a-prefix");
  struct Case {
    std::string thread_type;
    std::string run_id;
    std::vector<std::string> want;
  };
  // Without a run id, a chat thread hides m-wf and m-wa, while messages with no run or a missing
  // run row are kept. The thread type of the second case shows everything, and naming the run, as
  // in the third, shows its messages even in a chat thread.
  const std::vector<Case> cases = {
      {"chat", "", {"m-none", "m-user", "m-missing", "m-under"}},
      {"workflow_agent_node", "", {"m-none", "m-user", "m-wf", "m-wa", "m-missing", "m-under"}},
      {"chat", "r-wf", {"m-wf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread_type + " " + c.run_id);
    // The thread row goes too, because each case stores t1 again under the same primary key. The
    // run rows are shared by the cases.
    ZELNOR_ASSERT_OK(
        db_.ExecScript(ctx_, "DELETE FROM agent_platform_messages; DELETE FROM threads"));
    Thread("t1", c.thread_type);
    int at = 0;
    for (auto [id, run] :
         std::vector<std::pair<std::string, std::string>>{{"m-none", ""},
                                                          {"m-user", "r-user"},
                                                          {"m-wf", "r-wf"},
                                                          {"m-wa", "r-wa"},
                                                          {"m-missing", "r-gone"},
                                                          {"m-under", "r-under"}}) {
      // The rising second fixes the listing order to the order of this list, as the ids are not in
      // alphabetical order.
      AgentPlatformMessagePO m = Message(id, "t1", "user", "x", ++at);
      m.RunID = run;
      Store(m);
    }
    Result<std::vector<AgentPlatformMessagePO>> page =
        ListAgentPlatformMessages(store_, ctx_, "p1", "t1", c.run_id, Time(), "", -1);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(msgIDsOf(*page), c.want);
  }
}

TEST_F(AgentMessagesTest, HistoryLimitIsAppliedAsGiven) {
  // Sixty is above the default page of 50 used by the run and conversation lists, so a default
  // slipping in for -1 or 1000 would show. No thread row is stored, and the messages must be
  // listed all the same.
  for (int i = 0; i < 60; ++i) Store(Message("m" + std::to_string(100 + i), "t1", "user", "x", i));
  struct Case {
    int limit;
    size_t want;
  };
  for (Case c : std::vector<Case>{{-1, 60}, {0, 0}, {7, 7}, {1000, 60}}) {
    Result<std::vector<AgentPlatformMessagePO>> fwd =
        ListAgentPlatformMessages(store_, ctx_, "p1", "t1", "", Time(), "", c.limit);
    Result<std::vector<AgentPlatformMessagePO>> back =
        ListAgentPlatformMessagesBefore(store_, ctx_, "p1", "t1", "", Time(), "", c.limit);
    ASSERT_TRUE(fwd.has_value() && back.has_value());
    EXPECT_EQ(fwd->size(), c.want) << c.limit;
    EXPECT_EQ(back->size(), c.want) << c.limit;
    if (!back->empty()) {
      // The backward list starts at the newest message whatever the limit, and the last of the 60
      // ids counted from m100 is m159.
      EXPECT_EQ(back->front().MessageID, "m159");
    }
  }
}

// A thread of 10^5 messages, seven to a second (ties on created_at are ordered by id), with a few
// hidden ones and a workflow node run's messages in between: forward pages from the start and
// backward pages from the end meet without gap or repeat.
TEST_F(AgentMessagesTest, PagingOverALargeThreadMeets) {
  Run("r-wf", "wf:1:n:a");
  Thread("t1", "chat");
  // 7919 shares no factor with 100000, so the products modulo 100000 give each number once: ids
  // are unique but not in time order, for example m007919 for i = 1 and m002947 for i = 13.
  // Padding to six digits makes text order equal number order. Dividing by 7 is integer division,
  // so i from 0 to 6 share a second.
  Result<int64_t> n = db_.Exec(
      ctx_,
      "INSERT INTO agent_platform_messages (message_id, thread_id, project_id, run_id, role, "
      "content_text, visibility, created_at, updated_at) "
      "SELECT 'm' || lpad(((i * 7919) % 100000)::text, 6, '0'), 't1', 'p1', "
      "CASE WHEN i % 97 = 0 THEN 'r-wf' ELSE '' END, 'user', 'x', "
      "CASE WHEN i % 89 = 0 THEN 'internal' ELSE 'visible' END, "
      "timestamptz '2026-01-01 00:00:00+00' + (i / 7) * interval '1 second', now() "
      "FROM generate_series(0, 99999) AS i");
  ZELNOR_ASSERT_OK(n);
  ASSERT_EQ(*n, 100000);
  // Refreshes the planner's statistics after the bulk insert, so that the page queries are planned
  // for the table's real size.
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, "ANALYZE agent_platform_messages"));
  // The reference order comes from one plain query over the whole table. The other run id in this
  // data is the workflow one, so an empty run id selects just what the chat history should show.
  Result<std::vector<std::string>> want_ids = db_.Model<AgentPlatformMessagePO>()
                                                  .Where("visibility = 'visible' AND run_id = ''")
                                                  .Order("created_at ASC, message_id ASC")
                                                  .Pluck<std::string>(ctx_, "message_id");
  ZELNOR_ASSERT_OK(want_ids);
  const std::vector<std::string>& want = *want_ids;
  // Of the rows, 1031 belong to the workflow run and 1124 are hidden, with 12 in both groups,
  // which leaves 97857. The bound guards against a reference list too short to test much.
  ASSERT_GT(want.size(), 97000u);

  // Not a multiple of seven, so page ends fall inside a second as well as between two, and the id
  // part of the cursor is put to use.
  constexpr int kPage = 997;
  std::vector<std::string> forward;
  // A zero time with an empty id is no cursor, so both directions begin at their end of the
  // thread.
  Time after;
  std::string after_id;
  std::vector<std::string> backward;
  Time before;
  std::string before_id;
  std::set<std::string> seen;
  // Alternate one page forward and one backward until they meet.
  while (forward.size() + backward.size() < want.size()) {
    Result<std::vector<AgentPlatformMessagePO>> f =
        ListAgentPlatformMessages(store_, ctx_, "p1", "t1", "", after, after_id, kPage);
    ZELNOR_ASSERT_OK(f);
    for (const AgentPlatformMessagePO& m : *f) {
      // The backward side is empty in the first round, and the cursor id tells this before back()
      // is called. With 97857 rows, 49 pages from each side leave 151, so the last forward page
      // stops here after taking those.
      if (!before_id.empty() && m.MessageID == backward.back()) break;  // reached the other side
      forward.push_back(m.MessageID);
      // The cursor follows the last row accepted, with time and id taken from the same row; mixing
      // rows would skip or repeat messages within a second.
      after = m.CreatedAt;
      after_id = m.MessageID;
    }
    // Once the two sides have met, another backward page would run into rows already taken from
    // the front.
    if (forward.size() + backward.size() >= want.size()) break;
    Result<std::vector<AgentPlatformMessagePO>> b =
        ListAgentPlatformMessagesBefore(store_, ctx_, "p1", "t1", "", before, before_id, kPage);
    ZELNOR_ASSERT_OK(b);
    for (const AgentPlatformMessagePO& m : *b) {
      // The mirror of the stop above: a backward page ends at the newest row taken by the forward
      // side.
      if (m.MessageID == forward.back()) break;
      backward.push_back(m.MessageID);
      before = m.CreatedAt;
      before_id = m.MessageID;
    }
    // Two empty pages would mean no progress while rows are still missing, and the loop would not
    // end. The assertion ends the test instead.
    ASSERT_FALSE(f->empty() && b->empty());
  }
  std::vector<std::string> joined = forward;
  // Backward pages were collected newest first, so they are reversed to continue the forward part
  // in time order.
  joined.insert(joined.end(), backward.rbegin(), backward.rend());
  ASSERT_EQ(joined.size(), want.size());
  // Compared as a plain boolean so that a failure does not print two lists of almost 98000 ids.
  EXPECT_TRUE(joined == want);
  // A set drops repeats, so equal sizes show that no message came up in two pages.
  EXPECT_EQ(std::set<std::string>(joined.begin(), joined.end()).size(), joined.size());
}

}  // namespace
}  // namespace zelnor::database
