// The agent store's sweeps: a user's feedbacks read by 70,000 message ids, the conversation's
// create-if-absent replayed and raced, and the gallery fork's claim at 10^5 conversations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/mixed_load.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/conversations/agent/conversations.h"
#include "zelnor/database/conversations/agent/gallery_forks.h"
#include "zelnor/database/conversations/agent/message_feedback.h"
#include "zelnor/database/conversations/agent/messages.h"
#include "zelnor/database/conversations/agent/node_outputs.h"
#include "zelnor/database/conversations/agent/platform_runs.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Fixture of the sweeps: it migrates the tables that several tests share and can seed a long
// message history. A test that needs a further table, such as the node output versions, migrates
// it itself.
class AgentSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // The base SetUp can skip or fail without leaving this function, and the migration needs its
    // session.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformConversationPO, AgentPlatformRunPO,
                                AgentPlatformMessagePO, AgentPlatformMessageFeedbackPO,
                                WorkflowAgentNodeFollowupRequestPO, ThreadPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }

  // Run r1 of conversation pc1 in thread th1 of project p1, and n visible user messages of it
  // (m000000 ...) created at one instant, the overridden columns as SQL over i.
  Status SeedMessages(const Context& ctx, int n, std::map<std::string, std::string> differ = {}) {
    // The messages below name run r1 but not pc1. Only the run row holds PlatformConversationID,
    // so a listing by pc1 has to go through this run to reach them.
    AgentPlatformRunPO run;
    run.RunID = "r1";
    run.ConversationID = "c1";
    run.ProjectID = "p1";
    run.ThreadID = "th1";
    run.ClientRunID = "client-r1";
    run.PlatformConversationID = "pc1";
    run.Status = "completed";
    if (Status st = db_.Create(ctx, &run); !st) return st;
    // One row is written through the ORM and then copied in SQL, which spares a test of 100,000
    // messages as many single inserts. Columns that differ does not name keep the values set here.
    AgentPlatformMessagePO m;
    m.MessageID = "template";
    m.ConversationID = "c1";
    m.RunID = "r1";
    m.ProjectID = "p1";
    m.ThreadID = "th1";
    m.Role = "user";
    m.ContentText = "hello";
    m.Status = "completed";
    m.Visibility = "visible";
    m.AGUIMessageJSON = orm::Json("{}");
    m.CreatedAt = clock_.Now();
    m.UpdatedAt = m.CreatedAt;
    if (Status st = db_.Create(ctx, &m); !st) return st;
    // emplace leaves an existing key alone, so a caller's own expression wins over this default.
    // The padding makes text order equal number order: i = 42 gives m000042. lpad cuts longer
    // numbers to six digits, so ids stay distinct only for n up to 1,000,000.
    differ.emplace("message_id", "'m' || lpad(i::text, 6, '0')");
    differ.emplace("platform_message_id", "'pm' || i");
    // The range includes both ends: n = 100000 copies i from 0 to 99999, which gives m000000 to
    // m099999.
    return testsupport::CopyTemplateRows(ctx, db_, "agent_platform_messages", "message_id", differ,
                                         0, n - 1);
  }

  // A page of messages with its cursor: the last one's id (all share one creation time).
  static testsupport::SweepPage MessagePage(const std::vector<AgentPlatformMessagePO>& rows,
                                            int size) {
    testsupport::SweepPage out;
    for (const AgentPlatformMessagePO& m : rows) out.ids.push_back(m.MessageID);
    // A full page may have more behind it, so it carries a cursor; a short one leaves next unset
    // and ends the walk. When the rows divide evenly, as 40 rows at size 20, the second page still
    // has a cursor and a third, empty page ends it. A size of 0 would call back() on an empty
    // vector, so size must be positive.
    if (static_cast<int>(rows.size()) == size) out.next = rows.back().MessageID;
    return out;
  }

  const Context ctx_ = Context::Background();
};

// The agent store's caller text (a message's text, a streamed or finished reply, a feedback's
// advice, a conversation's title) holding a NUL byte or invalid UTF-8 is refused before any
// statement, and valid text is stored whole; a blank or padded run, thread or client run id finds
// nothing. (The message look-ups and the conversation by id trim their ids by contract, so they
// are not blank-id rows here.)
TEST_F(AgentSweepsTest, TextSweep) {
  const Database h(db_, false);
  const std::vector<std::string> messages = {"agent_platform_messages"};
  const std::vector<std::string> conversations = {"agent_platform_conversations"};
  // Each text row expects this one error, so a refusal for another reason does not count as a
  // refusal of the text.
  auto invalid = [](const Error& e) { return e.Is(ErrAgentPlatformInvalidText); };
  using Got = Result<std::optional<std::string>>;
  // The fixed values here are also the arguments of the update rows below: th1, r1 and pm1 find
  // the message, and "hello" with "streaming" is the state that the compare-and-set expects.
  // Change them together.
  auto message = [](std::string id, std::string role) {
    AgentPlatformMessagePO m;
    m.MessageID = std::move(id);
    m.ConversationID = "c1";
    m.RunID = "r1";
    m.ProjectID = "p1";
    m.ThreadID = "th1";
    m.PlatformMessageID = "pm1";
    m.Role = std::move(role);
    m.ContentText = "hello";
    m.Status = "streaming";
    m.Visibility = "visible";
    m.AGUIMessageJSON = orm::Json("{}");
    return m;
  };
  // Reads the text back through the store after a write. A missing message becomes an error, so it
  // cannot be mistaken for a message with no text.
  auto stored = [&](const Context& ctx, const std::string& id) -> Got {
    ZELNOR_ASSIGN_OR_RETURN(std::optional<AgentPlatformMessagePO> m,
                            GetAgentPlatformMessageByID(h, ctx, "th1", id));
    if (!m) return Fail(Errorf("message %s not stored", id));
    return std::optional<std::string>(m->ContentText);
  };
  // Setup for the two update rows: they change an existing assistant reply, here a1, instead of
  // creating one.
  auto reply = [&](const Context& ctx) -> Status {
    AgentPlatformMessagePO m = message("a1", "assistant");
    return CreateAgentPlatformMessage(h, ctx, &m);
  };
  // Id and thread are fixed, so title below can find the conversation as pc1 and the thread
  // look-up as th1; only the title varies.
  auto conversation = [](const std::string& title) {
    AgentPlatformConversationPO c;
    c.ID = "pc1";
    c.ProjectID = "p1";
    c.ThreadID = "th1";
    c.Title = title;
    c.Status = "active";
    c.MetadataJSON = orm::Json("{}");
    return c;
  };
  auto title = [&](const Context& ctx) -> Got {
    ZELNOR_ASSIGN_OR_RETURN(std::optional<AgentPlatformConversationPO> c,
                            GetAgentPlatformConversationByID(h, ctx, "pc1"));
    if (!c) return Fail(Errorf("conversation not stored"));
    return std::optional<std::string>(c->Title);
  };
  // Each call writes the sweep's text through one store function and returns the text as stored,
  // so valid text can be compared with what was sent. A refusal leaves the call early as an error,
  // which the row's invalid function then judges.
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateAgentPlatformMessage",
          .tables = messages,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            // The text replaces ContentText alone and the other fields stay valid, so a refusal
            // can be put down to the text.
            AgentPlatformMessagePO m = message("m1", "user");
            m.ContentText = text;
            ZELNOR_RETURN_IF_ERROR(CreateAgentPlatformMessage(h, ctx, &m));
            return stored(ctx, "m1");
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateAgentPlatformAssistantMessageContent",
          .tables = messages,
          .setup = reply,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            // The update finds the row by its platform message id pm1 while the read-back uses the
            // message id a1; both name the reply that the setup made.
            ZELNOR_RETURN_IF_ERROR(
                UpdateAgentPlatformAssistantMessageContent(h, ctx, "th1", "r1", "pm1", text));
            return stored(ctx, "a1");
          },
          .invalid = invalid,
      },
      {
          .operation = "CompareAndSetAgentPlatformAssistantMessageContent",
          .tables = messages,
          .setup = reply,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            // The expected text and status are those that setup stored, so the swap has to
            // succeed. A false result is turned into an error here; otherwise the old "hello"
            // would be read back as if it were the new text.
            ZELNOR_ASSIGN_OR_RETURN(bool set,
                                    CompareAndSetAgentPlatformAssistantMessageContent(
                                        h, ctx, "th1", "r1", "a1", "hello", "streaming", text));
            if (!set) return Fail(Errorf("not set"));
            return stored(ctx, "a1");
          },
          .invalid = invalid,
      },
      {
          .operation = "UpsertAgentPlatformMessageFeedback",
          .tables = {"agent_platform_message_feedbacks"},
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            AgentPlatformMessageFeedbackPO f;
            f.MessageID = "m1";
            f.UserID = 7;
            f.ThreadID = "th1";
            f.ProjectID = "p1";
            f.ConversationID = "c1";
            f.Rating = "down";
            f.Advice = text;
            // The advice is taken from the row that the upsert returns, so this case has no second
            // read.
            ZELNOR_ASSIGN_OR_RETURN(AgentPlatformMessageFeedbackPO back,
                                    UpsertAgentPlatformMessageFeedback(h, ctx, &f));
            return std::optional<std::string>(back.Advice);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateAgentPlatformConversation",
          .tables = conversations,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            // The text under test becomes the title, and title(ctx) reads it back by the id pc1.
            AgentPlatformConversationPO c = conversation(text);
            ZELNOR_RETURN_IF_ERROR(CreateAgentPlatformConversation(h, ctx, &c));
            return title(ctx);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateAgentPlatformConversationIfAbsent",
          .tables = conversations,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            AgentPlatformConversationPO c = conversation(text);
            // false means that the thread already had a conversation. Here that is a failure,
            // because the title read next would be that of the earlier conversation.
            ZELNOR_ASSIGN_OR_RETURN(bool created,
                                    CreateAgentPlatformConversationIfAbsent(h, ctx, &c));
            if (!created) return Fail(Errorf("not created"));
            return title(ctx);
          },
          .invalid = invalid,
      },
  };
  const std::vector<std::string> runs = {"agent_platform_runs"};
  // Returns the id that a look-up must find, from which the blank and padded forms are judged. It
  // writes with db_ directly, so the seed does not depend on the store's own run creation.
  auto seedRun = [&](const Context& ctx) -> Result<std::string> {
    AgentPlatformRunPO run;
    run.RunID = "r1";
    run.ConversationID = "c1";
    run.ProjectID = "p1";
    run.ThreadID = "th1";
    run.ClientRunID = "client-r1";
    run.Status = "running";
    ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &run));
    return std::string("r1");
  };
  // Each row stores one record and returns its exact id, then reports whether a given id finds
  // something. Not found is a plain false, so a real database error stays distinct from a miss.
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetAgentPlatformRunByID",
          .tables = runs,
          .seed = seedRun,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(std::optional<AgentPlatformRunPO> r,
                                    GetAgentPlatformRunByID(h, ctx, id));
            return r.has_value();
          },
      },
      {
          .operation = "GetAgentPlatformRunByClientRunID",
          .tables = runs,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // Reuses the run seed but drops its "r1": this look-up goes by the client run id, so
            // that is the id to return.
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(seedRun(ctx)));
            return std::string("client-r1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // The thread stays the right one, so only the client run id decides whether the run is
            // found.
            ZELNOR_ASSIGN_OR_RETURN(std::optional<AgentPlatformRunPO> r,
                                    GetAgentPlatformRunByClientRunID(h, ctx, "th1", id));
            return r.has_value();
          },
      },
      {
          .operation = "GetAgentPlatformConversationByThreadID",
          .tables = conversations,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // The conversation's thread is th1, so th1 and not the conversation's id pc1 is what
            // the look-up must be given.
            AgentPlatformConversationPO c = conversation("title");
            ZELNOR_RETURN_IF_ERROR(CreateAgentPlatformConversation(h, ctx, &c));
            return std::string("th1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(std::optional<AgentPlatformConversationPO> c,
                                    GetAgentPlatformConversationByThreadID(h, ctx, id));
            return c.has_value();
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("conversations/agent", texts, blanks);
}

// Checks the two reads that take a list of message ids. Each seed stores five rows and returns
// their message ids; each call returns the message id of the rows it got, so the sweep can compare
// the answer with what it asked for.
TEST_F(AgentSweepsTest, IdListSweep) {
  // SetUp does not create this table; the second row needs it.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkflowAgentNodeOutputVersionPO>(ctx_));
  const std::vector<testsupport::IdListRow> rows = {
      {
          .operation = "ListAgentPlatformMessageFeedbacks",
          .tables = {"agent_platform_message_feedbacks"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            std::vector<std::string> ids;
            for (int i = 1; i <= 5; ++i) {
              AgentPlatformMessageFeedbackPO f;
              f.FeedbackID = "f" + std::to_string(i);
              // The ids run from m1 to m5, one feedback each, all by user 7 in th1. The call below
              // passes the same thread and user, so the id list is the only filter that can leave
              // rows out.
              f.MessageID = "m" + std::to_string(i);
              f.UserID = 7;
              f.ThreadID = "th1";
              f.ProjectID = "p1";
              f.ConversationID = "c1";
              f.Rating = "up";
              f.CreatedAt = clock_.Now();
              f.UpdatedAt = f.CreatedAt;
              if (Status st = db_.Create(ctx, &f); !st) return Fail(st.error());
              // Collects the message id and not the feedback id, because the listing is asked by
              // message.
              ids.push_back(f.MessageID);
            }
            return ids;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // This listing is given a vector, so the span is copied first; the output version
            // listing below takes the span as it is.
            Result<std::vector<AgentPlatformMessageFeedbackPO>> got =
                ListAgentPlatformMessageFeedbacks(Database(db_, false), ctx, "th1",
                                                  std::vector<std::string>(ids.begin(), ids.end()),
                                                  7);
            if (!got) return Fail(got.error());
            std::vector<std::string> out;
            for (const AgentPlatformMessageFeedbackPO& f : *got) out.push_back(f.MessageID);
            return out;
          },
      },
      {
          .operation = "ListWorkflowAgentNodeOutputVersionsByMessages",
          .tables = {"workflow_agent_node_output_versions"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            std::vector<std::string> ids;
            for (int i = 1; i <= 5; ++i) {
              // Each version has its own node and message, n1 with m1 up to n5 with m5, so all
              // five can use the slot "result" without sharing a node. Project p1 and conversation
              // c1 must match the arguments of the call.
              WorkflowAgentNodeOutputVersionPO v;
              v.ID = "v" + std::to_string(i);
              v.ProjectID = "p1";
              v.WorkflowRunID = "wr1";
              v.NodeRunID = "nr" + std::to_string(i);
              v.NodeID = "n" + std::to_string(i);
              v.PlatformConversationID = "c1";
              v.AgentPlatformRunID = "r1";
              v.MessageID = "m" + std::to_string(i);
              v.OutputSlot = "result";
              v.OutputRefsJSON = orm::Json("[]");
              v.ResourceIDsJSON = orm::Json("[]");
              v.SourceType = "agent";
              v.CreatedAt = clock_.Now();
              v.UpdatedAt = v.CreatedAt;
              if (Status st = db_.Create(ctx, &v); !st) return Fail(st.error());
              ids.push_back(v.MessageID);
            }
            return ids;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // auto stands for the result type because the macro's argument is long already; the
            // loop below relies on it holding output version records.
            ZELNOR_ASSIGN_OR_RETURN(auto got, ListWorkflowAgentNodeOutputVersionsByMessages(
                                                  Database(db_, false), ctx, "p1", "c1", ids));
            std::vector<std::string> out;
            for (const WorkflowAgentNodeOutputVersionPO& v : got) out.push_back(v.MessageID);
            return out;
          },
      }};
  testsupport::IdListSweep(db_).Expect("conversations/agent", rows);
}

// Walks the message listings page by page. The seeded messages share one creation time, so the
// time half of the cursor cannot tell two of them apart and the id half has to: a page that
// compared times alone would repeat or lose rows.
TEST_F(AgentSweepsTest, PagingSweep) {
  const std::vector<std::string> tables = {"agent_platform_messages", "agent_platform_runs"};
  // Passes no column overrides, which is what leaves all messages at the template's creation time.
  auto seed = [&](const Context& ctx, int n) { return SeedMessages(ctx, n); };
  const Database store(db_, false);
  // This is the time half of the cursors and has to equal the messages' created_at, so the
  // fixture's clock must read the same here and in SeedMessages.
  const Time at = clock_.Now();
  const std::vector<testsupport::PageRow> rows = {
      {.operation = "ListAgentPlatformMessages",
       .tables = tables,
       .seed = seed,
       .page = [&](const Context& ctx, const std::string& cursor,
                   int size) -> Result<testsupport::SweepPage> {
         // An empty cursor means the first page and goes with a zero time. Later pages pass the
         // shared time and the last id seen: after a page ending in m000019, the next call gets
         // that id together with at.
         ZELNOR_ASSIGN_OR_RETURN(
             std::vector<AgentPlatformMessagePO> got,
             ListAgentPlatformMessages(store, ctx, "p1", "th1", "", cursor.empty() ? Time{} : at,
                                       cursor, size));
         return MessagePage(got, size);
       }},
      {.operation = "ListAgentPlatformMessagesBefore",
       .tables = tables,
       .seed = seed,
       .page = [&](const Context& ctx, const std::string& cursor,
                   int size) -> Result<testsupport::SweepPage> {
         // Going backwards, the first page needs a start beyond all rows: one second after their
         // shared time, with "~", which sorts after letters and digits in ASCII. Later pages use
         // the shared time and the last row's id, as in the forward case.
         ZELNOR_ASSIGN_OR_RETURN(
             std::vector<AgentPlatformMessagePO> got,
             ListAgentPlatformMessagesBefore(store, ctx, "p1", "th1", "r1",
                                             cursor.empty() ? at.Add(std::chrono::seconds(1)) : at,
                                             cursor.empty() ? "~" : cursor, size));
         return MessagePage(got, size);
       }},
      {.operation = "ListCompactAgentPlatformMessagesByPlatformConversation",
       .tables = tables,
       .seed = seed,
       .page = [&](const Context& ctx, const std::string& cursor,
                   int size) -> Result<testsupport::SweepPage> {
         // Finds the messages by platform conversation pc1 instead of by thread, so the seeded run
         // row matters here. The cursor works as in the first row.
         ZELNOR_ASSIGN_OR_RETURN(
             std::vector<AgentPlatformMessagePO> got,
             ListCompactAgentPlatformMessagesByPlatformConversation(
                 store, ctx, "p1", "pc1", cursor.empty() ? Time{} : at, cursor, size));
         return MessagePage(got, size);
       },
       // At most 200 a page.
       .page_sizes = {20, 1, 200}},
  };
  testsupport::PagingSweep(db_).Expect("conversations/agent", rows);
}

// Checks that repeating the create-if-absent leaves one conversation. The sweep's key chooses the
// thread and its variant the content, so it can send the same request again or a different one for
// the same thread.
TEST_F(AgentSweepsTest, ReplaySweep) {
  const std::string convs(AgentPlatformConversationPO::TableName());
  const std::vector<testsupport::ReplayRow> rows = {{
      .operation = "CreateAgentPlatformConversationIfAbsent",
      .tables = {convs},
      // The key is the thread: one conversation per thread, the first one kept.
      .call = [&](const Context& ctx, const orm::Session& s,
                  const testsupport::ReplayCall& call) -> Status {
        AgentPlatformConversationPO conv;
        // Id and thread both come from the key: key "k" gives conversation conv-k in thread k. The
        // variant changes only the metadata below.
        conv.ID = "conv-" + call.key;
        conv.ProjectID = "p1";
        conv.ThreadID = call.key;
        conv.UserID = 7;
        conv.Status = "active";
        conv.MetadataJSON = orm::Json(testsupport::ReplayJSON(call.variant));
        conv.CreatedAt = call.at;
        conv.UpdatedAt = call.at;
        // Finding the conversation already there is a success with the value false. Turning the
        // result into a status drops that flag, so a replay passes and only a real error is left.
        return testsupport::SweepStatus(
            CreateAgentPlatformConversationIfAbsent(Database(s, false), ctx, &conv));
      },
      .conflict = [](const Error&) { return false; },
      .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
        // Counts by thread and not by conversation id, since the thread is what may have only one
        // conversation.
        return db_.Model<AgentPlatformConversationPO>().Where("thread_id = ?", key).Count(ctx);
      },
      // A later call under a thread that has its conversation inserts nothing, whatever it holds.
      .different_conflicts = false,
  }};
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("conversations/agent", rows);
}

// Runs the listings and the gallery claim over large tables so that their query plans can be
// judged at that size. Each row has a seed and one store call, made on the session that the sweep
// hands in; the first three share a seed function and its name.
TEST_F(AgentSweepsTest, PlanSweep) {
  const std::string convs(AgentPlatformConversationPO::TableName());
  const std::vector<std::string> messages = {"agent_platform_messages", "agent_platform_runs"};
  // A thread of 10^5 messages, one second apart; a page from its middle.
  auto history = [&](const Context& ctx) {
    // In the override, t is the template row and i the copy's number, so message m050000 is
    // created 50,000 seconds after the template.
    return SeedMessages(ctx, 100000, {{"created_at", "t.created_at + i * interval '1 second'"}});
  };
  const Database store(db_, false);
  // The creation time of m050000, worked out in the same way as the seed does it. Both halves of
  // the cursor then name one message in the middle of the history, with about half the rows on
  // either side. If the seed's step changes, this has to change too.
  const Time middle = clock_.Now().Add(std::chrono::seconds(50000));
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "ListAgentPlatformMessages",
          .tables = messages,
          .seed = history,
          .seed_name = "history",
          // The messages are the queue; the run table holds their one run.
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Asks for 100 messages from the middle, so reading much more than a page would show
            // in the plan.
            return testsupport::SweepStatus(ListAgentPlatformMessages(
                Database(s, false), ctx, "p1", "th1", "", middle, "m050000", 100));
          },
          .queue_tables = {"agent_platform_messages"},
      },
      {
          .operation = "ListAgentPlatformMessagesBefore",
          .tables = messages,
          .seed = history,
          .seed_name = "history",
          // The messages are the queue; the run table holds their one run.
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The same cursor as the forward listing, read in the other direction.
            return testsupport::SweepStatus(ListAgentPlatformMessagesBefore(
                Database(s, false), ctx, "p1", "th1", "", middle, "m050000", 100));
          },
          .queue_tables = {"agent_platform_messages"},
      },
      {
          .operation = "ListCompactAgentPlatformMessagesByPlatformConversation",
          .tables = messages,
          .seed = history,
          .seed_name = "history",
          // The messages are the queue; the run table holds their one run.
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The same position again, but reached from pc1 through the run instead of by the
            // thread.
            return testsupport::SweepStatus(ListCompactAgentPlatformMessagesByPlatformConversation(
                Database(s, false), ctx, "p1", "pc1", middle, "m050000", 100));
          },
          .queue_tables = {"agent_platform_messages"},
      },
      {
          .operation = "ListAgentPlatformMessagesByRun",
          .tables = messages,
          .seed =
              [&](const Context& ctx) {
                // Here server_seq gives the order, running from 1 to 100,000, while the creation
                // times stay equal.
                return SeedMessages(ctx, 100000, {{"server_seq", "i + 1"}});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Sequence 50000 belongs to m049999, since server_seq is i + 1, so this page too
            // starts in the middle of the run.
            return testsupport::SweepStatus(ListAgentPlatformMessagesByRun(
                Database(s, false), ctx, "th1", "r1", 50000, 100, "visible"));
          },
      },
      {
          .operation = "ListCompactAgentPlatformMessagesByRun",
          .tables = messages,
          .seed =
              [&](const Context& ctx) {
                // The same numbering as for the full listing above, so the two calls differ only
                // in the function they use.
                return SeedMessages(ctx, 100000, {{"server_seq", "i + 1"}});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(ListCompactAgentPlatformMessagesByRun(
                Database(s, false), ctx, "th1", "r1", 50000, 100, "visible"));
          },
      },
      {
          .operation = "ListRecoverableWorkflowAgentNodeFollowupRequests",
          .tables = {"workflow_agent_node_followup_requests"},
          // 10^5 requests, one in a hundred unfinished.
          .seed = [&](const Context& ctx) -> Status {
            // The template is a finished request, and copies keep that status unless the CASE
            // below changes it.
            WorkflowAgentNodeFollowupRequestPO r;
            r.ID = "template";
            r.ProjectID = "p1";
            r.WorkflowRunID = "wr1";
            r.NodeRunID = "nr1";
            r.IdempotencyKey = "key-template";
            r.ClientRunID = "client-template";
            r.CreditReservationJSON = orm::Json("{}");
            r.Status = "completed";
            r.CreatedAt = clock_.Now();
            r.UpdatedAt = r.CreatedAt;
            if (Status st = db_.Create(ctx, &r); !st) return st;
            // The CASE leaves i = 0, 100, 200 and so on running: 1,000 requests out of 100,000,
            // ten times what the call below asks for. The idempotency key and the client run id
            // are made different in each copy, so the copies do not share them.
            return testsupport::CopyTemplateRows(
                ctx, db_, "workflow_agent_node_followup_requests", "id",
                {{"id", "'f' || lpad(i::text, 6, '0')"},
                 {"idempotency_key", "'key-' || i"},
                 {"client_run_id", "'client-' || i"},
                 {"created_at", "t.created_at + i * interval '1 second'"},
                 {"status", "CASE WHEN i % 100 = 0 THEN 'running' ELSE t.status END"}},
                0, 99999);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The limit of 100 is below the 1,000 unfinished requests, so there are more
            // candidates than one call may return.
            return testsupport::SweepStatus(
                ListRecoverableWorkflowAgentNodeFollowupRequests(Database(s, false), ctx, 100));
          },
      },
      {
          .operation = "ClaimAgentPlatformGalleryFork",
          .tables = {convs},
          // 10^5 conversations, one in a thousand still reserved for a gallery fork.
          .seed = [&](const Context& ctx) -> Status {
            // The template is an ordinary active conversation; the reserved ones exist only
            // through the CASE in the copy.
            AgentPlatformConversationPO conv;
            conv.ID = "template";
            conv.ProjectID = "p1";
            conv.ThreadID = "th-template";
            conv.UserID = 7;
            conv.Status = "active";
            conv.MetadataJSON = orm::Json("{}");
            conv.CreatedAt = clock_.Now();
            conv.UpdatedAt = conv.CreatedAt;
            if (Status st = db_.Create(ctx, &conv); !st) return st;
            // Every thousandth copy is reserved, from c000000 to c099000, which makes 100 of them.
            // Each copy gets its own thread because a thread may hold only one conversation.
            return testsupport::CopyTemplateRows(
                ctx, db_, convs, "id",
                {{"id", "'c' || lpad(i::text, 6, '0')"},
                 {"thread_id", "'th' || i"},
                 {"status",
                  "CASE WHEN i % 1000 = 0 THEN 'initializing_gallery' ELSE t.status END"}},
                0, 99999);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // c050000 is one of the reserved rows, as 50000 % 1000 = 0. An id off that step, such
            // as c050001, would be an active conversation and not one waiting for the fork.
            return ClaimAgentPlatformGalleryFork(Database(s, false), ctx, "c050000");
          },
          .limit = 1,
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("conversations/agent", rows);
}

// The output version writers (deliveries of two slots, each order, and selections), the message
// creation, the guarded run creation and the gallery fork's reservation against each other over one
// node and one project: no deadlock, and at most one current version per slot afterwards.
//
// What the fenced writers lock: a run creation the owner's and the project's fence keys (shared),
// then its run row; a gallery fork's reservation the same fence keys, then the thread's
// "thread-write" key, then its thread and conversation rows. The continuation update locks its one
// run row alone (FOR UPDATE, then the UPDATE of that row): not a multi-lock writer.
//
// The forced pairs, each side held after its first advisory key:
// - a delivery of two slots against another delivery of the same two slots given in the other
//   order: both slots' keys, ascending, then their current versions and the inserts;
// - a delivery against a selection of one of its slots, and a selection against a selection of
//   the same slot: the slot's key, then its current version (demoted) and the selected one;
// - a message creation against the same message created again: the thread's message key, then
//   the message's row;
// - a run creation against another run creation, against a reservation, and a reservation against
//   a reservation of another thread: the owner's and the project's fence keys, both shared
//   (neither waits: the pair shows that no writer takes a key after the other's rows).
// Left out: a message creation against a delivery or a selection (nothing in common), and the run
// creation and the reservation against the node's and the message's writers (no fence key, key or
// row in common).
TEST_F(AgentSweepsTest, LockOrderSweep) {
  // The operations index stores and guarded by worker number, so a worker number must stay below
  // this.
  constexpr int kWorkers = 16;
  ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkflowAgentNodeOutputVersionPO>(ctx_));
  // The second pair of parentheses keeps the commas between the template arguments from splitting
  // the macro's argument.
  ASSERT_TRUE((db_.AutoMigrate<AccountDeletionFencePO, ProjectPO, WorkspacePO>(ctx_).ok()));
  // The fenced writers' project p1 of user 5 and the conversation c-run of thread th-run in it.
  ProjectPO project;
  // Runs and reservations below all use this project and owner, so they meet on the same fence
  // keys.
  project.ProjectID = "p1";
  project.UserID = 5;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &project));
  // platformRun names this conversation, thread and project, so the three ids here and there have
  // to stay the same.
  AgentPlatformConversationPO runConv;
  runConv.ID = "c-run";
  runConv.ProjectID = "p1";
  runConv.ThreadID = "th-run";
  runConv.UserID = 5;
  runConv.Status = "active";
  runConv.MetadataJSON = orm::Json("{}");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &runConv));
  std::vector<Database> stores;
  std::vector<Database> guarded;
  for (int w = 0; w < kWorkers; ++w) {
    // One session for each worker, because their transactions have to be open at the same time to
    // wait for each other.
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    stores.push_back(Database(*s, false));
    // A second handle over the same session, with the account deletion guards turned on. Run
    // creation and the reservation use it; the other writers use the plain handle, so the guards
    // take no part in their locking.
    guarded.push_back(Database(*s, false));
    ZELNOR_ASSERT_OK(guarded.back().EnableAccountDeletionGuards(ctx_));
  }
  // One counter serves versions, messages, runs and reservations, which keeps ids distinct between
  // threads. It also means that a number below its value need not belong to a version.
  std::atomic<int64_t> next{0};
  auto platformRun = [](const std::string& id) {
    AgentPlatformRunPO run;
    run.RunID = id;
    run.ConversationID = "c-run";
    run.ProjectID = "p1";
    run.ThreadID = "th-run";
    run.ClientRunID = "client-" + id;
    run.PlatformConversationID = "pc-run";
    run.Status = "created";
    return run;
  };
  // Builds the thread and its conversation from one id: "g7" gives th-g7 and c-g7. The
  // conversation repeats the thread's id, project and user, so the two rows belong together.
  auto reserve = [](const Database& db, const Context& ctx, const std::string& id) {
    ThreadPO t;
    t.ThreadID = "th-" + id;
    t.UserID = 5;
    t.ProjectID = "p1";
    AgentPlatformConversationPO c;
    c.ID = "c-" + id;
    c.ThreadID = t.ThreadID;
    c.ProjectID = "p1";
    c.UserID = 5;
    c.Status = "initializing_gallery";
    c.MetadataJSON = orm::Json(R"({"gallery_template_id":"g1"})");
    return CreateThreadWithGalleryConversation(db, ctx, &t, &c);
  };
  // Versions made here all belong to node n1 of project p1, so two with the same slot compete to
  // be its current one. That is what makes the writers contend and what the invariant below can
  // catch.
  auto version = [&](const std::string& id, const std::string& slot) {
    WorkflowAgentNodeOutputVersionPO v;
    v.ID = id;
    v.ProjectID = "p1";
    v.WorkflowRunID = "wr1";
    v.NodeRunID = "nr1";
    v.NodeID = "n1";
    v.PlatformConversationID = "pc1";
    v.AgentPlatformRunID = "r1";
    v.MessageID = "msg-" + id;
    v.OutputSlot = slot;
    v.OutputRefsJSON = orm::Json("[]");
    v.ResourceIDsJSON = orm::Json("[]");
    v.SourceType = "agent";
    v.IsCurrent = true;
    v.CreatedAt = clock_.Now();
    v.UpdatedAt = v.CreatedAt;
    return v;
  };
  // Wraps an operation so that it gets its worker's plain store. The body is copied into the
  // closure, because the parameter is gone by the time the sweep calls it, while stores is used by
  // reference and must outlive the group.
  auto op = [&](std::string name, auto body) {
    return testsupport::MixedLoadOp{
        .name = std::move(name),
        .run = [&, body](int w, std::mt19937_64& rng) -> Status { return body(stores[w], rng); }};
  };
  testsupport::LockOrderGroup group{
      .name = "conversations/agent",
      .ops =
          {
              op("CreateWorkflowAgentNodeOutputVersions",
                 [&](const Database& db, std::mt19937_64& rng) -> Status {
                   const std::string id = "v" + std::to_string(next++);
                   // One delivery fills both slots: number 7 makes v7a for "result" and v7b for
                   // "summary". Selections below build ids in the same pattern.
                   std::vector<WorkflowAgentNodeOutputVersionPO> delivered = {
                       version(id + "a", "result"), version(id + "b", "summary")};
                   // version gives each row its own message id; the two are one message's
                   // delivery, so they are made to share it.
                   delivered[1].MessageID = delivered[0].MessageID;
                   // Gives the slots in either order at random, so that writers which locked in
                   // the order given could deadlock here.
                   if (rng() % 2 == 0) std::swap(delivered[0], delivered[1]);
                   return CreateWorkflowAgentNodeOutputVersions(db, ctx_, delivered);
                 }),
              op("SelectWorkflowAgentNodeOutputVersion",
                 [&](const Database& db, std::mt19937_64& rng) -> Status {
                   const int64_t made = next.load();
                   // Before the first number is drawn there is nothing to select, and the modulo
                   // below would divide by zero.
                   if (made == 0) return Ok();
                   // The number may belong to a message, a run or a delivery still under way, so
                   // the id may not exist. The group tolerates that not-found error.
                   const std::string id =
                       "v" + std::to_string(rng() % made) + (rng() % 2 == 0 ? "a" : "b");
                   return testsupport::SweepStatus(SelectWorkflowAgentNodeOutputVersion(
                       db, ctx_, "p1", "wr1", "nr1", "n1", "pc1", id));
                 }),
              op("CreateAgentPlatformMessage",
                 [&](const Database& db, std::mt19937_64&) -> Status {
                   // Each message is new but all belong to th1, so concurrent creations contend
                   // for that thread's message key.
                   AgentPlatformMessagePO m;
                   m.MessageID = "m" + std::to_string(next++);
                   m.ConversationID = "c1";
                   m.RunID = "r1";
                   m.ProjectID = "p1";
                   m.ThreadID = "th1";
                   m.PlatformMessageID = "pm-" + m.MessageID;
                   m.Role = "assistant";
                   m.Status = "completed";
                   m.Visibility = "visible";
                   m.AGUIMessageJSON = orm::Json("{}");
                   return CreateAgentPlatformMessage(db, ctx_, &m);
                 }),
              testsupport::MixedLoadOp{.name = "CreateAgentPlatformRun",
                                       .run = [&](int w, std::mt19937_64&) -> Status {
                                         // Uses the guarded handle, since the fence keys are what
                                         // this writer shares with the reservations.
                                         AgentPlatformRunPO run =
                                             platformRun("run-" + std::to_string(next++));
                                         return CreateAgentPlatformRun(guarded[w], ctx_, &run);
                                       }},
              testsupport::MixedLoadOp{.name = "CreateThreadWithGalleryConversation",
                                       .run = [&](int w, std::mt19937_64&) -> Status {
                                         // Each reservation is for a new thread, so two of them
                                         // have only the owner's and the project's fence keys in
                                         // common.
                                         return reserve(guarded[w], ctx_,
                                                        "g" + std::to_string(next++));
                                       }},
          },
      // A selection of a version not stored yet.
      .tolerated = [](const Error& e) { return e.Is(orm::ErrRecordNotFound); },
      .invariants = [&](const Context& ctx) -> std::vector<std::string> {
        // A group of project, node and slot with a count above 1 has two current versions, which a
        // delivery or selection racing another must not leave behind.
        Result<orm::ResultSet> rs = db_.Query(
            ctx,
            "SELECT output_slot FROM workflow_agent_node_output_versions WHERE is_current "
            "GROUP BY project_id, node_id, output_slot HAVING count(*) > 1");
        // A failed query is reported as a problem; an empty answer would pass for a kept
        // invariant.
        if (!rs) return {rs.error().Text()};
        std::vector<std::string> problems;
        for (size_t i = 0; i < rs->size(); ++i) {
          problems.push_back("two current versions of " + rs->At(i, 0).text());
        }
        return problems;
      },
  };
  // Tells the sweep which statement is a side's first lock. It matches on part of the SQL, so it
  // accepts the shared form of the function too.
  auto advisory = [](std::string_view sql) {
    return sql.find("pg_advisory_xact_lock") != std::string_view::npos;
  };
  // One current version of each slot (f-result, f-summary) and an older one of the result slot
  // (f-old) for the selections.
  auto versions = [&](const Context& ctx) -> Status {
    // Clears the whole table, so each forced pair starts from the same three versions and can use
    // its fixed ids again.
    Result<int64_t> n = db_.Exec(ctx, "DELETE FROM workflow_agent_node_output_versions");
    if (!n) return Fail(n.error());
    // Written directly with IsCurrent off, so it is a selectable version that does not count as
    // the current one.
    WorkflowAgentNodeOutputVersionPO old = version("f-old", "result");
    old.IsCurrent = false;
    ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &old));
    std::vector<WorkflowAgentNodeOutputVersionPO> current = {version("f-result", "result"),
                                                             version("f-summary", "summary")};
    // The two current versions go in as one delivery, so they carry the same message id.
    current[1].MessageID = current[0].MessageID;
    return CreateWorkflowAgentNodeOutputVersions(Database(db_, false), ctx, current);
  };
  // Makes one side of a forced pair. id and summaryFirst are captured by value, as the sweep runs
  // the closure after this function has returned; "fa" gives the versions faa and fab.
  auto delivery = [&](std::string name, std::string id, bool summaryFirst) {
    return testsupport::ForcedSide{
        .name = std::move(name),
        .first_lock = advisory,
        .run = [&, id, summaryFirst](const Context& ctx, const orm::Session& s) -> Status {
          std::vector<WorkflowAgentNodeOutputVersionPO> delivered = {version(id + "a", "result"),
                                                                     version(id + "b", "summary")};
          delivered[1].MessageID = delivered[0].MessageID;
          // Swaps the order in which the slots are handed over, so that two sides can ask for the
          // same slots the opposite way round.
          if (summaryFirst) std::swap(delivered[0], delivered[1]);
          return CreateWorkflowAgentNodeOutputVersions(Database(s, false), ctx, delivered);
        }};
  };
  const testsupport::ForcedSide selection{
      .name = "SelectWorkflowAgentNodeOutputVersion",
      .first_lock = advisory,
      .run = [&](const Context& ctx, const orm::Session& s) {
        // f-old is not current after the reset, so selecting it has to demote the current version
        // of the result slot, the row that the other side also wants.
        return testsupport::SweepStatus(SelectWorkflowAgentNodeOutputVersion(
            Database(s, false), ctx, "p1", "wr1", "nr1", "n1", "pc1", "f-old"));
      }};
  const testsupport::ForcedSide message{.name = "CreateAgentPlatformMessage",
                                        .first_lock = advisory,
                                        .run = [&](const Context& ctx, const orm::Session& s) {
                                          AgentPlatformMessagePO m;
                                          // A fixed id, so that both sides of the pair create the
                                          // same message; the pair's reset deletes it by this id.
                                          m.MessageID = "m-forced";
                                          m.ConversationID = "c1";
                                          m.RunID = "r1";
                                          m.ProjectID = "p1";
                                          m.ThreadID = "th1";
                                          m.PlatformMessageID = "pm-forced";
                                          m.Role = "assistant";
                                          m.Status = "completed";
                                          m.Visibility = "visible";
                                          m.AGUIMessageJSON = orm::Json("{}");
                                          return CreateAgentPlatformMessage(Database(s, false), ctx,
                                                                            &m);
                                        }};
  // Matches only the shared lock function, so a side is held at its first fence key and not at an
  // exclusive advisory lock.
  auto fence = [](std::string_view sql) {
    return sql.find("pg_advisory_xact_lock_shared") != std::string_view::npos;
  };
  auto runCreation = [&](std::string id) {
    return testsupport::ForcedSide{
        .name = "CreateAgentPlatformRun",
        .first_lock = fence,
        .run = [&, id](const Context& ctx, const orm::Session& s) -> Status {
          // The handle is built anew on the session handed in, so the guards have to be enabled on
          // it before the run is created.
          Database db(s, false);
          ZELNOR_RETURN_IF_ERROR(db.EnableAccountDeletionGuards(ctx));
          AgentPlatformRunPO run = platformRun(id);
          return CreateAgentPlatformRun(db, ctx, &run);
        }};
  };
  auto reservation = [&](std::string id) {
    return testsupport::ForcedSide{
        .name = "CreateThreadWithGalleryConversation",
        .first_lock = fence,
        .run = [&, id](const Context& ctx, const orm::Session& s) -> Status {
          Database db(s, false);
          // As for the run creation, the guards come first; reserve itself works with whatever
          // handle it gets.
          ZELNOR_RETURN_IF_ERROR(db.EnableAccountDeletionGuards(ctx));
          return reserve(db, ctx, id);
        }};
  };
  // The forced runs and reservations not made yet.
  auto fenced = [&](const Context& ctx) -> Status {
    // The patterns have to fit the ids of the pairs below: run-forced-a as given, and c-forced-a
    // and th-forced-a, which reserve builds from "forced-a". The seeded c-run and the workload's
    // own rows do not match and stay.
    for (const char* sql : {"DELETE FROM agent_platform_runs WHERE run_id LIKE 'run-forced-%'",
                            "DELETE FROM agent_platform_conversations WHERE id LIKE 'c-forced-%'",
                            "DELETE FROM threads WHERE thread_id LIKE 'th-forced-%'"}) {
      Result<int64_t> n = db_.Exec(ctx, sql);
      if (!n) return Fail(n.error());
    }
    return Ok();
  };
  // Each pair names its two sides and the reset that restores their starting rows. The deliveries
  // use different version ids, fa and fb, so they contend for the slots and not for a primary key.
  // Set after the group is built, because the sides and resets are defined below it.
  group.forced = {
      {.a = delivery("CreateWorkflowAgentNodeOutputVersions (result, summary)", "fa", false),
       .b = delivery("CreateWorkflowAgentNodeOutputVersions (summary, result)", "fb", true),
       .reset = versions},
      {.a = delivery("CreateWorkflowAgentNodeOutputVersions", "fa", false),
       .b = selection,
       .reset = versions},
      {.a = selection, .b = selection, .reset = versions},
      {.a = message,
       .b = message,
       .reset = [&](const Context& ctx) -> Status {
         Result<int64_t> n =
             db_.Exec(ctx, "DELETE FROM agent_platform_messages WHERE message_id = 'm-forced'");
         // The explicit Status gives both arms of the conditional the same type.
         return n ? Ok() : Status(Fail(n.error()));
       }},
      {.a = runCreation("run-forced-a"), .b = runCreation("run-forced-b"), .reset = fenced},
      {.a = runCreation("run-forced-a"), .b = reservation("forced-a"), .reset = fenced},
      {.a = reservation("forced-a"), .b = reservation("forced-b"), .reset = fenced},
  };
  // The closures above hold references to this test's local variables, so the sweep has to finish
  // within this statement, before they go out of scope.
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

}  // namespace
}  // namespace zelnor::database
