// The agent store's sweeps: a user's feedbacks read by 70,000 message ids, the conversation's
// create-if-absent replayed and raced, and the gallery fork's claim at 10^5 conversations.
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/conversations/agent/conversations.h"
#include "zelnor/database/conversations/agent/gallery_forks.h"
#include "zelnor/database/conversations/agent/message_feedback.h"
#include "zelnor/database/conversations/agent/records.h"

namespace zelnor::database {
namespace {

class AgentSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformConversationPO, AgentPlatformRunPO,
                                AgentPlatformMessagePO, AgentPlatformMessageFeedbackPO>(ctx_);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }

  const Context ctx_ = Context::Background();
};

TEST_F(AgentSweepsTest, IdListSweep) {
  const std::vector<testsupport::IdListRow> rows = {{
      .operation = "ListAgentPlatformMessageFeedbacks",
      .tables = {"agent_platform_message_feedbacks"},
      .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
        std::vector<std::string> ids;
        for (int i = 1; i <= 5; ++i) {
          AgentPlatformMessageFeedbackPO f;
          f.FeedbackID = "f" + std::to_string(i);
          f.MessageID = "m" + std::to_string(i);
          f.UserID = 7;
          f.ThreadID = "th1";
          f.ProjectID = "p1";
          f.ConversationID = "c1";
          f.Rating = "up";
          f.CreatedAt = clock_.Now();
          f.UpdatedAt = f.CreatedAt;
          if (Status st = db_.Create(ctx, &f); !st) return Fail(st.error());
          ids.push_back(f.MessageID);
        }
        return ids;
      },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        Result<std::vector<AgentPlatformMessageFeedbackPO>> got = ListAgentPlatformMessageFeedbacks(
            Database(db_, false), ctx, "th1", std::vector<std::string>(ids.begin(), ids.end()), 7);
        if (!got) return Fail(got.error());
        std::vector<std::string> out;
        for (const AgentPlatformMessageFeedbackPO& f : *got) out.push_back(f.MessageID);
        return out;
      },
  }};
  testsupport::IdListSweep(db_).Expect("conversations/agent", rows);
}

TEST_F(AgentSweepsTest, ReplaySweep) {
  const std::string convs(AgentPlatformConversationPO::TableName());
  const std::vector<testsupport::ReplayRow> rows = {{
      .operation = "CreateAgentPlatformConversationIfAbsent",
      .tables = {convs},
      // The key is the thread: one conversation per thread, the first one kept.
      .call = [&](const Context& ctx, const orm::Session& s,
                  const testsupport::ReplayCall& call) -> Status {
        AgentPlatformConversationPO conv;
        conv.ID = "conv-" + call.key;
        conv.ProjectID = "p1";
        conv.ThreadID = call.key;
        conv.UserID = 7;
        conv.Status = "active";
        conv.MetadataJSON = orm::Json(testsupport::ReplayJSON(call.variant));
        conv.CreatedAt = call.at;
        conv.UpdatedAt = call.at;
        return testsupport::SweepStatus(
            CreateAgentPlatformConversationIfAbsent(Database(s, false), ctx, &conv));
      },
      .conflict = [](const Error&) { return false; },
      .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
        return db_.Model<AgentPlatformConversationPO>().Where("thread_id = ?", key).Count(ctx);
      },
      // A later call under a thread that has its conversation inserts nothing, whatever it holds.
      .different_conflicts = false,
  }};
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("conversations/agent", rows);
}

TEST_F(AgentSweepsTest, PlanSweep) {
  const std::string convs(AgentPlatformConversationPO::TableName());
  const std::vector<testsupport::PlanRow> rows = {{
      .operation = "ClaimAgentPlatformGalleryFork",
      .tables = {convs},
      // 10^5 conversations, one in a thousand still reserved for a gallery fork.
      .seed = [&](const Context& ctx) -> Status {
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
        return testsupport::CopyTemplateRows(
            ctx, db_, convs, "id",
            {{"id", "'c' || lpad(i::text, 6, '0')"},
             {"thread_id", "'th' || i"},
             {"status", "CASE WHEN i % 1000 = 0 THEN 'initializing_gallery' ELSE t.status END"}},
            0, 99999);
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        return ClaimAgentPlatformGalleryFork(Database(s, false), ctx, "c050000");
      },
      .limit = 1,
  }};
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("conversations/agent", rows);
}

}  // namespace
}  // namespace zelnor::database
