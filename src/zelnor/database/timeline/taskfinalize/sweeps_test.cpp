// The task finalisation's store sweeps.
//
// Lock order: the task, its run, its commands and its activities, across the timeline families.
// Sixteen connections run the finalisation, the re-arm of a failed cancel command, the terminal
// after a cancel, a stream write of an activity, a question and the task's termination into one
// native task, with a writer of the test's own that puts the task back to running (task, run,
// command, in the family's order) so that every kind keeps finding work. No deadlock is tolerated;
// afterwards the task's events run 1..n and its counters stand at n. The re-arm and the
// finalisation are also forced against each other, each held at its first task lock while the other
// starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/lock_order_sweep.h"
#include "tests/support/mixed_load.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/pause_testing.h"
#include "zelnor/database/timeline/questions/questions.h"
#include "zelnor/database/timeline/taskfinalize/cancel_followup.h"
#include "zelnor/database/timeline/taskfinalize/finalize.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"
#include "zelnor/database/timeline/taskstream/semantic.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

class TaskFinalizeSweepTest : public testsupport::PauseTest {
 protected:
  void SetUp() override {
    PauseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status questions = db_.AutoMigrate<AgentPlatformQuestionPO>(ctx_);
    ZELNOR_ASSERT_OK(questions);
    for (std::string_view statement : kAgentPlatformQuestionIndexStatements) {
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, std::string(statement))) << statement;
    }
    AgentPlatformTaskCommandPO cmd = testsupport::NewTaskCommand("cancel-1", "task-1", "failed", 1);
    cmd.CreatedAt = clock_.Now();
    cmd.UpdatedAt = clock_.Now();
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &cmd));
    Status restarted = Restart(db_, ctx_);
    ZELNOR_ASSERT_OK(restarted);
    statements_.Clear();
  }

  // task-1 running again with the user's cancel intent, its run running and the cancel command
  // failed: a terminal or a finalisation find work there, and a re-arm once the terminal is in. One
  // transaction, locking task, run and command in that order.
  static Status Restart(const orm::Session& db, const Context& ctx) {
    return db.Transaction(ctx, [&](orm::Session& tx) -> Status {
      for (const char* sql :
           {"UPDATE agent_platform_tasks SET status = 'running', cancel_request_id = "
            "'cancel-req-1', cancel_requested_at = '2027-01-15T08:00:00Z', finished_at = NULL, "
            "final_message_id = '', error_code = '', safe_error_message = '', active_question_id = "
            "'' "
            "WHERE task_id = 'task-1'",
            "UPDATE agent_platform_runs SET status = 'running', terminal_payload_json = NULL, "
            "error_code = '', error_message = '', finished_at = NULL, last_platform_sse_id = '' "
            "WHERE run_id = 'run-1'",
            "UPDATE agent_platform_task_commands SET status = 'failed' WHERE command_id = "
            "'cancel-1'"}) {
        Result<int64_t> n = tx.Exec(ctx, sql);
        if (!n) return Fail(n.error());
      }
      return Ok();
    });
  }

  // A finalisation of the cancel; each call its own runtime event.
  static FinalizeConversationTaskRunInput End() {
    static std::atomic<int64_t> events{0};
    FinalizeConversationTaskRunInput end;
    end.TaskID = "task-1";
    end.RunID = "run-1";
    end.ObservedPlatformSessionID = "ap-session-1";
    end.SourceEventID = "ap-end-" + std::to_string(++events);
    end.RunStatus = "canceled";
    end.DesiredTaskStatus = "canceled";
    end.RelatedCommandID = "cancel-1";
    end.RelatedCommandStatus = "succeeded";
    return end;
  }
  static Status Finalize(const Database& db, const Context& ctx) {
    Result<FinalizeConversationTaskRunResult> r = FinalizeAgentPlatformConversationTaskRun(
        db, ctx, End(),
        [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO& a) -> Result<std::string> {
          return R"({"activity":")" + a.ActivityID + R"("})";
        },
        [](const AgentPlatformTaskPO& t) -> Result<std::string> {
          return R"({"status":")" + t.Status + R"("})";
        },
        {[](const AgentPlatformQuestionPO& q) -> Result<std::string> {
          return R"({"question":")" + q.QuestionID + R"("})";
        }});
    return r ? Ok() : Status(Fail(r.error()));
  }
  static Status ReArm(const Database& db, const Context& ctx) {
    // The attempts as the caller saw them, read without a lock.
    AgentPlatformTaskCommandPO seen;
    Status read = db.DB.Model<AgentPlatformTaskCommandPO>()
                      .Where("command_id = ?", "cancel-1")
                      .First(ctx, &seen);
    if (!read) return Fail(read.error());
    Result<AgentPlatformCancelReopen> r =
        ReopenFailedAgentPlatformTaskCancelCommand(db, ctx, "cancel-1", seen.Attempts);
    return r ? Ok() : Status(Fail(r.error()));
  }
  static Status Terminal(const Database& db, const Context& ctx) {
    RecordAgentPlatformRunTerminalAfterTaskCancelInput in;
    in.TaskID = "task-1";
    in.RunID = "run-1";
    in.ObservedPlatformSessionID = "ap-session-1";
    in.PlatformSSEID = "9-0";
    in.RunStatus = "canceled";
    in.RunTerminalPayloadJSON = R"({"reason":"user"})";
    in.RunErrorCode = "canceled_by_user";
    in.RunErrorMessage = "Canceled.";
    Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult> r =
        RecordAgentPlatformRunTerminalAfterTaskCancel(db, ctx, in);
    return r ? Ok() : Status(Fail(r.error()));
  }
  static Status Activity(const Database& db, const Context& ctx, const std::string& source) {
    ApplyAgentPlatformSemanticActivityInput in;
    in.TaskID = "task-1";
    in.RunID = "run-1";
    in.SourceEngine = "agent_platform";
    in.SourceEventID = source;
    in.SourceType = "skill_call";
    in.SourceID = "run-1:" + source;
    in.Kind = "skill";
    in.Phase = "start";
    in.Status = "running";
    in.DisplayPayloadJSON = R"({"name":"s"})";
    in.OccurredAt = Time::FromUnix(1800000000, 0);
    Result<ApplyAgentPlatformSemanticActivityResult> r = ApplyAgentPlatformSemanticActivity(
        db, ctx, in,
        [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO& a) -> Result<std::string> {
          return R"({"activity":")" + a.ActivityID + R"("})";
        });
    return r ? Ok() : Status(Fail(r.error()));
  }

  static Status Terminate(const Database& db, const Context& ctx, const std::string& source) {
    Result<std::vector<AgentPlatformActivityEventPO>> r = TerminateAgentPlatformTask(
        db, ctx, "task-1", "canceled", "canceled", "user_canceled", "Canceled.", source,
        Time::FromUnix(1800000000, 0),
        [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO& a) -> Result<std::string> {
          return R"({"activity":")" + a.ActivityID + R"("})";
        },
        [](const AgentPlatformTaskPO& t) -> Result<std::string> {
          return R"({"status":")" + t.Status + R"("})";
        });
    return r ? Ok() : Status(Fail(r.error()));
  }

  // A question of the run, each call its own tool call.
  static Status Ask(const Database& db, const Context& ctx, const std::string& n) {
    OpenAgentPlatformQuestionInput in;
    in.TaskID = "task-1";
    in.RunID = "run-1";
    in.SourceEventID = "ask-" + n;
    in.QuestionID = "q-" + n;
    in.ActivityID = "qa-" + n;
    in.ToolCallID = "call-" + n;
    in.QuestionMessageID = "qm-" + n;
    in.QuestionPayloadJSON = R"({"question":"Which?"})";
    in.QuestionPayloadHash = "qh-" + n;
    in.OccurredAt = Time::FromUnix(1800000000, 0);
    Result<OpenAgentPlatformQuestionResult> r = OpenAgentPlatformQuestion(
        db, ctx, in,
        [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO& a) -> Result<std::string> {
          return R"({"activity":")" + a.ActivityID + R"("})";
        },
        [](const AgentPlatformTaskPO& t) -> Result<std::string> {
          return R"({"status":")" + t.Status + R"("})";
        },
        [](const AgentPlatformQuestionPO& q) -> Result<std::string> {
          return R"({"question":")" + q.QuestionID + R"("})";
        });
    return r ? Ok() : Status(Fail(r.error()));
  }

  // The lost races of the group: a refusal of the stored outcome, a changed claimant, a task that
  // ended or was restarted in between.
  static bool Tolerated(const Error& e) {
    return e.Is(ErrAgentPlatformFinalizeConflict) || e.Is(orm::ErrRecordNotFound) ||
           e.Is(nativeprotocol::ErrConflict) || e.Is(ErrAgentPlatformQuestionAlreadyPending) ||
           e.Is(ErrAgentPlatformQuestionStateConflict) ||
           e.Is(ErrAgentPlatformQuestionSourceConflict);
  }

  // A matcher of the first FOR UPDATE of a table.
  static std::function<bool(std::string_view)> LockOf(std::string table) {
    return [table = std::move(table)](std::string_view sql) {
      return sql.find("FROM \"" + table + "\"") != std::string_view::npos &&
             sql.find("FOR UPDATE") != std::string_view::npos;
    };
  }
};

TEST_F(TaskFinalizeSweepTest, LockOrderSweep) {
  // One session per worker, opened on first use.
  std::vector<orm::Session> sessions;
  for (int i = 0; i < 16; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    sessions.push_back(*s);
  }
  std::atomic<int64_t> sources{0};
  auto op = [&](std::string name, int weight,
                std::function<Status(const Database&, const Context&)> run) {
    return testsupport::MixedLoadOp{
        .name = std::move(name),
        .weight = weight,
        .run = [&, run](int worker, std::mt19937_64&) -> Status {
          return run(Database(sessions[static_cast<size_t>(worker)], false), ctx_);
        },
    };
  };
  testsupport::LockOrderGroup group{
      .name = "timeline/taskfinalize+timeline/taskstream+timeline/tasklifecycle+timeline/questions",
      .ops =
          {
              op("FinalizeAgentPlatformConversationTaskRun", 2, Finalize),
              op("ReopenFailedAgentPlatformTaskCancelCommand", 2, ReArm),
              op("RecordAgentPlatformRunTerminalAfterTaskCancel", 1, Terminal),
              op("ApplyAgentPlatformSemanticActivity", 1,
                 [&](const Database& db, const Context& ctx) {
                   return Activity(db, ctx, "s" + std::to_string(++sources));
                 }),
              op("TerminateAgentPlatformTask", 1,
                 [&](const Database& db, const Context& ctx) {
                   return Terminate(db, ctx, "end-" + std::to_string(++sources));
                 }),
              op("OpenAgentPlatformQuestion", 1,
                 [&](const Database& db, const Context& ctx) {
                   return Ask(db, ctx, std::to_string(++sources));
                 }),
              op("restart (task, run, command)", 1,
                 [](const Database& db, const Context& ctx) { return Restart(db.DB, ctx); }),
          },
      .tolerated = Tolerated,
      .invariants =
          [&](const Context& ctx) { return testsupport::TimelineOutboxProblems(ctx, db_); },
      .forced =
          {
              {
                  .a = {.name = "ReopenFailedAgentPlatformTaskCancelCommand",
                        .first_lock = LockOf("agent_platform_tasks"),
                        .run =
                            [&](const Context& ctx, const orm::Session& s) {
                              return ReArm(Database(s, false), ctx);
                            }},
                  .b = {.name = "FinalizeAgentPlatformConversationTaskRun",
                        .first_lock = LockOf("agent_platform_tasks"),
                        .run =
                            [&](const Context& ctx, const orm::Session& s) {
                              return Finalize(Database(s, false), ctx);
                            }},
                  .reset = [&](const Context& ctx) { return Restart(db_, ctx); },
              },
              {
                  .a = {.name = "RecordAgentPlatformRunTerminalAfterTaskCancel",
                        .first_lock = LockOf("agent_platform_tasks"),
                        .run =
                            [&](const Context& ctx, const orm::Session& s) {
                              return Terminal(Database(s, false), ctx);
                            }},
                  .b = {.name = "FinalizeAgentPlatformConversationTaskRun",
                        .first_lock = LockOf("agent_platform_tasks"),
                        .run =
                            [&](const Context& ctx, const orm::Session& s) {
                              return Finalize(Database(s, false), ctx);
                            }},
                  .reset = [&](const Context& ctx) { return Restart(db_, ctx); },
              },
          },
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// Texts: a finalisation whose texts hold a NUL byte or invalid UTF-8 is refused by its input check
// before any statement; valid text is stored whole as the task's safe error message.
TEST_F(TaskFinalizeSweepTest, TextSweep) {
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "FinalizeAgentPlatformConversationTaskRun",
          // The task running again before each case (nothing is emptied).
          .setup = [&](const Context& ctx) { return Restart(db_, ctx); },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            FinalizeConversationTaskRunInput in = End();
            in.SafeErrorCode = "run_canceled";
            in.SafeErrorMessage = "Canceled: " + text;
            Result<FinalizeConversationTaskRunResult> r = FinalizeAgentPlatformConversationTaskRun(
                store_, ctx, in,
                [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO& a)
                    -> Result<std::string> { return R"({"activity":")" + a.ActivityID + R"("})"; },
                [](const AgentPlatformTaskPO& t) -> Result<std::string> {
                  return R"({"status":")" + t.Status + R"("})";
                });
            if (!r) return Fail(r.error());
            return std::optional<std::string>(ReadTask("task-1").SafeErrorMessage.substr(10));
          },
          .invalid =
              [](const Error& e) {
                return e.Text() ==
                       "finalize agent platform task run: texts must be UTF-8 without NUL bytes";
              },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("timeline/taskfinalize", texts);
}

}  // namespace
}  // namespace zelnor::database
