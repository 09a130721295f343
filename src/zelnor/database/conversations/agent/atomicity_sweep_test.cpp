// The family's multi-statement writes, each faulted at every statement (tests/support's sweep).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/agent/message_feedback.h"
#include "zelnor/database/conversations/agent/messages.h"
#include "zelnor/database/conversations/agent/node_outputs.h"
#include "zelnor/database/conversations/agent/platform_runs.h"
#include "zelnor/database/conversations/agent/records.h"

namespace zelnor::database {
namespace {

// Takes the table name from the record type, so the tables a sweep row lists follow the record if
// its table name changes.
template <class Record>
std::string sweepTableOf() {
  return std::string(Record::TableName());
}

// The builders below share fixed ids (th1, r1, m1, p1, n1, c1, user 7), and the calls in the sweep
// rows repeat them as literals. A seed and the call under test meet only through these values, so
// a change to one has to be made in both places.
class AgentAtomicitySweepTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<AgentPlatformConversationPO, AgentPlatformRunPO, AgentPlatformMessagePO,
                        AgentPlatformMessageFeedbackPO, WorkflowAgentNodeOutputVersionPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }

  // Takes the row by value because the session wants a pointer and callers pass temporaries such
  // as Assistant(). Anything written back into the row stays in this copy.
  Status Create(auto row) { return db_.Create(ctx_, &row); }

  // An assistant message m1 of run r1 in thread th1, answering "draft".
  AgentPlatformMessagePO Assistant() const {
    AgentPlatformMessagePO m;
    m.MessageID = "m1";
    m.ThreadID = "th1";
    m.RunID = "r1";
    m.ProjectID = "p1";
    // The content update below passes pm1 and the compare-and-set passes m1, so the seed needs
    // both ids.
    m.PlatformMessageID = "pm1";
    m.Role = "assistant";
    m.ContentText = "draft";
    // Together with the content "draft", this is the state the compare-and-set row names as
    // expected. If either value changes here without the other side, that row ends in "not set".
    m.Status = "streaming";
    m.Visibility = "visible";
    m.AGUIMessageJSON = orm::Json(R"({"id":"m1","content":"draft"})");
    m.CreatedAt = clock_.Now();
    m.UpdatedAt = m.CreatedAt;
    return m;
  }

  // Version `id` of slot "result" of node n1, delivered by message `message`.
  WorkflowAgentNodeOutputVersionPO Version(const std::string& id, const std::string& message,
                                           bool current) const {
    // Two versions built here share the project, node run, node and slot and differ in id, message
    // and current flag, so they belong to the same slot.
    WorkflowAgentNodeOutputVersionPO v;
    v.ID = id;
    v.ProjectID = "p1";
    v.WorkflowRunID = "wr1";
    v.NodeRunID = "nr1";
    v.NodeID = "n1";
    v.PlatformConversationID = "pc1";
    v.AgentPlatformRunID = "r1";
    v.MessageID = message;
    v.OutputSlot = "result";
    v.OutputRefsJSON = orm::Json("[]");
    v.ResourceIDsJSON = orm::Json("[]");
    v.SourceType = "agent";
    v.IsCurrent = current;
    v.CreatedAt = clock_.Now();
    v.UpdatedAt = v.CreatedAt;
    return v;
  }

  // Conversation c1 of thread th1 and its run r1 in status, waiting for a "tool_result".
  Status ConversationAndRun(const std::string& status) {
    AgentPlatformConversationPO conv;
    conv.ID = "c1";
    conv.ProjectID = "p1";
    conv.ThreadID = "th1";
    conv.UserID = 7;
    conv.Status = "active";
    conv.MetadataJSON = orm::Json("{}");
    // The conversation goes in first, and its error ends the seed before a run that refers to c1
    // is stored.
    if (Status st = Create(conv); !st) return Fail(st.error());
    AgentPlatformRunPO run;
    run.RunID = "r1";
    run.ConversationID = "c1";
    run.ProjectID = "p1";
    run.ThreadID = "th1";
    run.ClientRunID = "client-r1";
    // The caller picks the state its operation starts from: "created" for the run start, "running"
    // for the result submission.
    run.Status = status;
    run.WorkflowResultDeliveryMode = "tool_result";
    return Create(run);
  }

  const Context ctx_ = Context::Background();
};

TEST_F(AgentAtomicitySweepTest, AtomicitySweep) {
  const std::string messages = sweepTableOf<AgentPlatformMessagePO>();
  const std::string feedbacks = sweepTableOf<AgentPlatformMessageFeedbackPO>();
  const std::string versions = sweepTableOf<WorkflowAgentNodeOutputVersionPO>();
  const std::string convs = sweepTableOf<AgentPlatformConversationPO>();
  const std::string runs = sweepTableOf<AgentPlatformRunPO>();
  // The seeds ignore the context they are handed and write through the fixture's own db_ and ctx_.
  // The operations use the session s given to them instead, which keeps seeding apart from the
  // statements under test.
  auto message = [&](const Context&) { return Create(Assistant()); };
  // Stores message m1 and then the rating "down" by user 7 on it. Both feedback rows start here:
  // the upsert changes that rating to "up", and the delete names "down" as the rating to withdraw.
  auto feedbackSeed = [&](const Context&) -> Status {
    if (Status st = Create(Assistant()); !st) return Fail(st.error());
    AgentPlatformMessageFeedbackPO f;
    f.FeedbackID = "f1";
    f.MessageID = "m1";
    f.UserID = 7;
    f.ThreadID = "th1";
    f.ProjectID = "p1";
    f.ConversationID = "c1";
    f.Rating = "down";
    f.CreatedAt = clock_.Now();
    f.UpdatedAt = f.CreatedAt;
    return Create(f);
  };
  // Designated initializers must follow the declaration order of SweepRow's fields, so a new row
  // keeps operation, tables, setup, run. The lambdas hold the locals and the fixture by reference
  // and are valid only within this test.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateAgentPlatformMessage",
          .tables = {messages},
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // There is no setup here: the row starts from the usual assistant message and gives it
            // ids of its own plus an idempotency key, which Assistant() leaves unset.
            AgentPlatformMessagePO m = Assistant();
            m.MessageID = "m2";
            m.PlatformMessageID = "pm2";
            m.IdempotencyKey = "key-2";
            return CreateAgentPlatformMessage(Database(s, false), ctx, &m);
          },
      },
      {
          .operation = "UpdateAgentPlatformAssistantMessageContent",
          .tables = {messages},
          .setup = message,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return UpdateAgentPlatformAssistantMessageContent(Database(s, false), ctx, "th1", "r1",
                                                              "pm1", "final");
          },
      },
      {
          .operation = "CompareAndSetAgentPlatformAssistantMessageContent",
          .tables = {messages},
          .setup = message,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<bool> set = CompareAndSetAgentPlatformAssistantMessageContent(
                Database(s, false), ctx, "th1", "r1", "m1", "draft", "streaming", "final");
            // A false result is a call that succeeded without setting the content. It becomes an
            // error so that a run that changed nothing does not pass as a success.
            if (!set) return Fail(set.error());
            return *set ? Ok() : Status(Error::New("not set"));
          },
      },
      {
          .operation = "UpsertAgentPlatformMessageFeedback",
          .tables = {messages, feedbacks},
          .setup = feedbackSeed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            AgentPlatformMessageFeedbackPO f;
            // Message m1 and user 7 already have feedback f1, so the upsert meets an existing row
            // while bringing a new id, f2, and the opposite rating.
            f.FeedbackID = "f2";
            f.MessageID = "m1";
            f.UserID = 7;
            f.ThreadID = "th1";
            f.ProjectID = "p1";
            f.ConversationID = "c1";
            f.Rating = "up";
            Result<AgentPlatformMessageFeedbackPO> stored =
                UpsertAgentPlatformMessageFeedback(Database(s, false), ctx, &f);
            if (!stored) return Fail(stored.error());
            return Ok();
          },
      },
      {
          .operation = "DeleteAgentPlatformMessageFeedback",
          .tables = {messages, feedbacks},
          .setup = feedbackSeed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::optional<AgentPlatformMessageFeedbackPO>> left =
                DeleteAgentPlatformMessageFeedback(Database(s, false), ctx, "th1", "m1", 7, "down");
            if (!left) return Fail(left.error());
            // The call returns the feedback that is left. With the seeded rating "down" withdrawn
            // nothing should remain, so a value here is reported as an error.
            return left->has_value() ? Status(Error::New("not withdrawn")) : Ok();
          },
      },
      {
          .operation = "CreateWorkflowAgentNodeOutputVersions",
          .tables = {versions},
          .setup = [&](const Context&) { return Create(Version("v1", "msg1", true)); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // v1 is already stored as current in the same slot, and v2 arrives marked current too,
            // so the write runs against a slot that is not empty.
            const std::vector<WorkflowAgentNodeOutputVersionPO> delivered = {
                Version("v2", "msg2", true)};
            return CreateWorkflowAgentNodeOutputVersions(Database(s, false), ctx, delivered);
          },
      },
      {
          .operation = "SelectWorkflowAgentNodeOutputVersion",
          .tables = {versions},
          .setup = [&](const Context&) -> Status {
            // The version to be selected, v1, starts as not current and v2 as current, so the
            // selection cannot be met by the state already stored.
            if (Status st = Create(Version("v1", "msg1", false)); !st) return Fail(st.error());
            return Create(Version("v2", "msg2", true));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<WorkflowAgentNodeOutputSelection> selected =
                SelectWorkflowAgentNodeOutputVersion(Database(s, false), ctx, "p1", "wr1", "nr1",
                                                     "n1", "pc1", "v1");
            if (!selected) return Fail(selected.error());
            return Ok();
          },
      },
      {
          .operation = "FinalizeAgentPlatformRunStart",
          .tables = {convs, runs},
          .setup = [&](const Context&) { return ConversationAndRun("created"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // This matches the status the setup stored. A start that reports false becomes "not
            // started" below rather than a success.
            const std::vector<std::string> expected = {"created"};
            Result<bool> started = FinalizeAgentPlatformRunStart(
                Database(s, false), ctx, "c1", "r1", expected, "",
                orm::ColumnMap{{"status", "running"}, {"platform_session_id", "s-1"}},
                orm::ColumnMap{{"last_run_id", "r1"}});
            if (!started) return Fail(started.error());
            return *started ? Ok() : Status(Error::New("not started"));
          },
      },
      {
          .operation = "AcceptWorkflowAgentResultSubmission",
          .tables = {convs, runs},
          .setup = [&](const Context&) { return ConversationAndRun("running"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The mode passed here has to equal the delivery mode ConversationAndRun stores on r1.
            Result<WorkflowAgentResultAcceptance> r = AcceptWorkflowAgentResultSubmission(
                Database(s, false), ctx, "r1", "tool_result", R"({"ok":true})");
            if (!r) return Fail(r.error());
            // A call without an error can still carry another outcome, so the outcome is checked
            // as well. The error names it, which shows in a failing row what the submission ended
            // with.
            return r->Outcome == "accepted" || r->Outcome == "idempotent"
                       ? Ok()
                       : Status(Errorf("outcome %s", r->Outcome));
          },
      },
  };
  // The lambdas have only been stored until now, so everything they capture has to live up to this
  // call.
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Expect("agent", rows);
}

}  // namespace
}  // namespace zelnor::database
