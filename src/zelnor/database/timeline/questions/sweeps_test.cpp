// The question store's sweeps.
//
// Texts: the question a run asks carries the runtime's text in its payload; a NUL byte or invalid
// UTF-8 in it is refused before any statement, and valid text is stored whole. (The question's
// read by id trims its id by contract, so it is not a blank-id row here.)
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/store_sweeps.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/timeline/questions/questions.h"
#include "zelnor/database/timeline/questions/questions_testing.h"

namespace zelnor::database {
namespace {

class QuestionSweepTest : public testsupport::QuestionFlowTest {};

TEST_F(QuestionSweepTest, TextSweep) {
  const testsupport::QuestionFlow f{"1"};
  const std::vector<std::string> tables = {
      "agent_platform_tasks",           "agent_platform_runs",
      "agent_platform_questions",       "agent_platform_activities",
      "agent_platform_activity_events", "agent_platform_task_commands",
      "agent_platform_messages"};
  auto seeded = [&](const Context&) -> Status {
    Seed(f);
    return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "OpenAgentPlatformQuestion",
          .tables = tables,
          .setup = seeded,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            OpenAgentPlatformQuestionInput in = OpenInput(f);
            in.QuestionPayloadJSON = R"({"question":")" + text + R"("})";
            Result<OpenAgentPlatformQuestionResult> r = OpenAgentPlatformQuestion(
                store_, ctx, in, ActivityBuilder(), TaskBuilder(), DisplayBuilder());
            if (!r) return Fail(r.error());
            Result<std::optional<AgentPlatformQuestionPO>> q =
                GetAgentPlatformQuestionByID(store_, ctx, f.question());
            if (!q) return Fail(q.error());
            if (!q->has_value()) return Fail(Errorf("the question was not stored"));
            Result<json::Value> payload = json::Parse((*q)->QuestionPayloadJSON.text);
            if (!payload) return Fail(payload.error());
            const json::Value* question = payload->Find("question");
            if (question == nullptr) return Fail(Errorf("the stored payload has no question"));
            return std::optional<std::string>(question->AsString());
          },
          .invalid = [](const Error& e) { return e.Text() == kOpenQuestionIdentityRequired; },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("timeline/questions", texts);
}

}  // namespace
}  // namespace zelnor::database
