// Blank ids across the agent store: rows stored with an empty client run id, run id or follow-up
// run id belong to other threads and projects, and a blank id must reach none of them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/agent/messages.h"
#include "zelnor/database/conversations/agent/node_outputs.h"
#include "zelnor/database/conversations/agent/platform_runs.h"

namespace zelnor::database {
namespace {

class AgentBlankIDTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<AgentPlatformRunPO, AgentPlatformMessagePO,
                        WorkflowAgentNodeFollowupRequestPO, WorkflowAgentNodeOutputVersionPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
    // Another owner's thread: a run without a client run id, an assistant message outside any
    // run, a follow-up request not yet bound to a run.
    AgentPlatformRunPO run;
    run.RunID = "run-other";
    run.ConversationID = "conv-other";
    run.ProjectID = "p-other";
    run.ThreadID = "t-other";
    run.Status = "created";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &run));
    AgentPlatformMessagePO msg;
    msg.MessageID = "m-other";
    msg.ConversationID = "conv-other";
    msg.ThreadID = "t-other";
    msg.Role = "assistant";
    msg.ContentText = "secret";
    msg.Visibility = "visible";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &msg));
    msg.MessageID = "m-user";
    msg.Role = "user";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &msg));
    WorkflowAgentNodeFollowupRequestPO request;
    request.ID = "req-other";
    request.ProjectID = "p-other";
    request.NodeRunID = "nr-other";
    request.Status = "created";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &request));
    statements_.Clear();
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(AgentBlankIDTest, BlankIdsFindNothingAndSendNothing) {
  for (const std::string id : {"", "  "}) {
    SCOPED_TRACE("[" + id + "]");
    statements_.Clear();
    const auto none = [](const auto& r) { return r.has_value() && !r->has_value(); };
    const std::vector<std::pair<std::string, std::function<bool()>>> cases = {
        {"GetAgentPlatformRunByID",
         [&] { return none(GetAgentPlatformRunByID(store_, ctx_, id)); }},
        {"GetAgentPlatformRunByClientRunID",
         [&] { return none(GetAgentPlatformRunByClientRunID(store_, ctx_, "t-other", id)); }},
        {"GetAgentPlatformRunByClientRunIDAnyThread",
         [&] { return none(GetAgentPlatformRunByClientRunIDAnyThread(store_, ctx_, id)); }},
        {"LatestAgentPlatformAssistantMessageByRun",
         [&] { return none(LatestAgentPlatformAssistantMessageByRun(store_, ctx_, id)); }},
        {"GetFirstVisibleAgentPlatformUserMessage",
         [&] { return none(GetFirstVisibleAgentPlatformUserMessage(store_, ctx_, id, id)); }},
        {"GetWorkflowAgentNodeFollowupRequest",
         [&] { return none(GetWorkflowAgentNodeFollowupRequest(store_, ctx_, "nr-other", id)); }},
        {"GetWorkflowAgentNodeFollowupRequestByAgentPlatformRunID",
         [&] {
           return none(GetWorkflowAgentNodeFollowupRequestByAgentPlatformRunID(store_, ctx_, id));
         }},
        {"GetWorkflowAgentNodeFollowupRequestByClientRunID",
         [&] { return none(GetWorkflowAgentNodeFollowupRequestByClientRunID(store_, ctx_, id)); }},
        {"ListWorkflowAgentNodeOutputVersionsByMessages",
         [&] {
           auto rows = ListWorkflowAgentNodeOutputVersionsByMessages(store_, ctx_, "p-other",
                                                                     "conv-other", {{id, id}});
           return rows.has_value() && rows->empty();
         }},
    };
    for (const auto& [name, call] : cases) EXPECT_TRUE(call()) << name;
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // The rows are there for their own ids.
  ZELNOR_EXPECT_OK(GetAgentPlatformRunByClientRunID(store_, ctx_, "t-other", "x"));
  EXPECT_TRUE(GetAgentPlatformRunByID(store_, ctx_, "run-other").value().has_value());
}

// Output versions of a conversation read by more message ids than the server takes parameters:
// one statement, the ids bound as one array.
TEST_F(AgentBlankIDTest, OutputVersionsByManyMessagesAreOneStatement) {
  std::vector<std::string> ids;
  for (int i = 0; i < 70000; ++i) ids.push_back("m" + std::to_string(i));
  auto rows = ListWorkflowAgentNodeOutputVersionsByMessages(store_, ctx_, "p1", "conv-1", ids);
  ZELNOR_ASSERT_OK(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(statements_.Sent(), 1u);
}

}  // namespace
}  // namespace zelnor::database
