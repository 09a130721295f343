// The question store's multi-statement writes, each faulted at every statement (tests/support's
// sweep).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/database/timeline/questions/questions.h"
#include "zelnor/database/timeline/questions/questions_testing.h"

namespace zelnor::database {
namespace {

class QuestionAtomicitySweepTest : public testsupport::QuestionFlowTest {};

// Opening a question, settling its asking run and answering it (the continuation run and its
// start command with it): a fault at any statement, or a backend ended before it, leaves the
// task, runs, question, activities, events, commands and messages as they were.
TEST_F(QuestionAtomicitySweepTest, AtomicitySweep) {
  const testsupport::QuestionFlow f{"1"};
  const std::vector<std::string> tables = {
      "agent_platform_tasks",           "agent_platform_runs",
      "agent_platform_questions",       "agent_platform_activities",
      "agent_platform_activity_events", "agent_platform_task_commands",
      "agent_platform_messages"};
  auto seeded = [&](const Context&) -> Status {
    Seed(f);
    return Ok();
  };
  auto opened = [&](const Context& ctx) -> Status {
    Seed(f);
    return testsupport::SweepStatus(OpenAgentPlatformQuestion(
        store_, ctx, OpenInput(f), ActivityBuilder(), TaskBuilder(), DisplayBuilder()));
  };
  auto settled = [&](const Context& ctx) -> Status {
    if (Status st = opened(ctx); !st) return Fail(st.error());
    return testsupport::SweepStatus(
        SettleAgentPlatformQuestionAskingRun(store_, ctx, SettleInput(f)));
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "OpenAgentPlatformQuestion",
          .tables = tables,
          .setup = seeded,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                OpenAgentPlatformQuestion(Database(s, false), ctx, OpenInput(f), ActivityBuilder(),
                                          TaskBuilder(), DisplayBuilder()));
          },
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "SettleAgentPlatformQuestionAskingRun",
          .tables = tables,
          .setup = opened,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                SettleAgentPlatformQuestionAskingRun(Database(s, false), ctx, SettleInput(f)));
          },
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "AnswerAgentPlatformQuestion",
          .tables = tables,
          .setup = settled,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                AnswerAgentPlatformQuestion(Database(s, false), ctx, AnswerInput(f, "answer-1"),
                                            ActivityBuilder(), TaskBuilder(), DisplayBuilder()));
          },
          .volatile_columns = {"event_id"},
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Expect("questions", rows);
}

}  // namespace
}  // namespace zelnor::database
