// Agent activity projections of projects and threads, on PostgreSQL.

#include "zelnor/database/conversations/agentprojection/activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/agentprojection/activity_internal.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {
namespace {

// Gives 10:00 plus the given minutes on one fixed day, so projectionAt(5) is 10:05:00. Two calls
// with the same minute give equal times, which seed() uses to make two messages tie.
Time projectionAt(int minute) { return Time::Date(2026, 5, 1, 10, minute, 0, 0, 0); }

class AgentProjectionTest : public testsupport::PostgresSessionTest {
 protected:
  // Brings up the base session first, then creates the three tables that the projections read.
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st =
        db_.AutoMigrate<AgentPlatformTaskPO, AgentPlatformRunPO, AgentPlatformMessagePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }

  void task(const std::string& id, const std::string& project, const std::string& thread,
            const std::string& status) {
    exec(
        "INSERT INTO agent_platform_tasks (task_id, project_id, thread_id, status) VALUES "
        "(?, ?, ?, ?)",
        id, project, thread, status);
  }
  // The insert goes through even when taskID names no task row; seed() relies on this for
  // run-orphan.
  void run(const std::string& id, const std::string& taskID, const std::string& project,
           const std::string& thread, const std::string& clientRunID, const std::string& status) {
    exec(
        "INSERT INTO agent_platform_runs (run_id, task_id, project_id, thread_id, client_run_id, "
        "status) VALUES (?, ?, ?, ?, ?, ?)",
        id, taskID, project, thread, clientRunID, status);
  }
  // runID may be empty or name a run that has no row. Both cases are seeded, because a message
  // without a matching run must still be counted.
  void message(const std::string& id, const std::string& project, const std::string& thread,
               const std::string& runID, const std::string& role, const std::string& text,
               int minute, const std::string& visibility = "visible") {
    exec(
        "INSERT INTO agent_platform_messages (message_id, project_id, thread_id, run_id, role, "
        "content_text, visibility, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, project, thread, runID, role, text, visibility, projectionAt(minute));
  }
  // A failed statement is a fatal failure, but the assertion returns only from this helper: the
  // calling test goes on to its next line. The assertion also needs the void return type.
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto r = db_.Exec(ctx_, sql, args...);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  // Threads of two projects, each showing one rule.
  void seed() {
    // A completed task whose run still runs: not running; no messages.
    task("task-done", "p1", "t-done", "completed");
    // The task row exists, so the task-less branch leaves this run out, and the task's own status
    // is final, so the task branch leaves it out too. With no messages either, t-done must be
    // absent from every result.
    run("run-done", "task-done", "p1", "t-done", "c-done", "running");
    // A run without a task row: running.
    run("run-orphan", "task-gone", "p2", "t-orphan", "c-orphan", "created");
    // Visible and hidden messages.
    task("task-msgs", "p1", "t-msgs", "waiting_user");
    // The three runs differ in their client run id. Messages of the runs prefixed "wf:" and
    // "workflow-agent:" are not counted, those of run-user are, so t-msgs counts m-01 to m-06,
    // which is 6.
    run("run-user", "task-msgs", "p1", "t-msgs", "c-user", "completed");
    run("run-wf", "task-msgs", "p1", "t-msgs", "wf:node-1", "completed");
    run("run-wfa", "task-msgs", "p1", "t-msgs", "workflow-agent:node-2", "completed");
    // Blank user text counts as a message but is passed over as the first user text, although it
    // is the earliest.
    message("m-01", "p1", "t-msgs", "run-user", "user", "   ", 1);
    // Inserted before m-02 with the same minute, so insertion order would pick the wrong text. The
    // tie is settled by the smaller message id, which makes m-02 the first user text.
    message("m-03", "p1", "t-msgs", "run-user", "user", "  hello \n", 2);
    message("m-02", "p1", "t-msgs", "run-user", "user", "same time, smaller id", 2);
    message("m-04", "p1", "t-msgs", "run-user", "assistant", "answer", 3);
    message("m-05", "p1", "t-msgs", "", "user", "no run row", 4);
    message("m-06", "p1", "t-msgs", "run-ghost", "user", "run row missing", 5);
    // The workflow messages and the hidden one come later than m-06 at minute 5, so letting one of
    // them through would move both the count and the last activity.
    message("m-07", "p1", "t-msgs", "run-wf", "user", "workflow", 6);
    message("m-08", "p1", "t-msgs", "run-wfa", "user", "workflow agent", 7);
    message("m-09", "p1", "t-msgs", "run-user", "user", "hidden", 8, "hidden");
    // Only blank user text.
    message("m-10", "p1", "t-blank", "", "user", "", 1);
    // The last activity of t-blank is this message at minute 3: blank user text still sets it,
    // while the assistant reply at minute 4 adds to the count of 3 without moving the time.
    message("m-11", "p1", "t-blank", "", "user", "  ", 3);
    message("m-12", "p1", "t-blank", "", "assistant", "reply", 4);
    // One thread id under two projects: activity only in p2.
    task("task-shared", "p2", "t-shared", "running");
    // Without a project filter the thread counts 3 messages and starts with "in p1". Filtered by
    // p1 it has 1 message and is not running; filtered by p2 it has 2 and is running.
    message("m-20", "p1", "t-shared", "", "user", "in p1", 1);
    message("m-21", "p2", "t-shared", "", "user", "in p2", 2);
    message("m-22", "p2", "t-shared", "", "user", "later in p2", 3);
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Reads the same six threads without a project filter, then for p1 and for p2, and compares whole
// result maps.
TEST_F(AgentProjectionTest, ThreadProjections) {
  seed();
  // t-none has no rows at all and t-done has nothing to report. Neither is listed in any case
  // below, so an empty entry for them would fail the size check.
  const std::vector<std::string> ids = {"t-done",  "t-orphan", "t-msgs",
                                        "t-blank", "t-shared", "t-none"};
  struct Case {
    // An empty project id means that threads of all projects are read.
    const char* projectID;
    std::map<std::string, AgentThreadProjection> want;
  };
  const Case cases[] = {
      {"",
       {
           {"t-orphan", {true, 0, "", Time()}},
           {"t-msgs", {true, 6, "same time, smaller id", projectionAt(5)}},
           {"t-blank", {false, 3, "", projectionAt(3)}},
           {"t-shared", {true, 3, "in p1", projectionAt(3)}},
       }},
      {"p1",
       {
           {"t-msgs", {true, 6, "same time, smaller id", projectionAt(5)}},
           {"t-blank", {false, 3, "", projectionAt(3)}},
           {"t-shared", {false, 1, "in p1", projectionAt(1)}},
       }},
      {"p2",
       {
           {"t-orphan", {true, 0, "", Time()}},
           {"t-shared", {true, 2, "in p2", projectionAt(3)}},
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("project ") + c.projectID);
    auto got = GetAgentThreadProjections(store_, ctx_, c.projectID, ids);
    ZELNOR_ASSERT_OK(got);
    // Equal sizes, together with the lookup of each wanted thread, prove that the two key sets are
    // the same.
    ASSERT_EQ(got->size(), c.want.size());
    for (const auto& [thread, want] : c.want) {
      SCOPED_TRACE(thread);
      ASSERT_TRUE(got->contains(thread));
      const AgentThreadProjection& p = got->at(thread);
      EXPECT_EQ(p.Running, want.Running);
      EXPECT_EQ(p.MessageCount, want.MessageCount);
      EXPECT_EQ(p.FirstUserText, want.FirstUserText);
      // Compared as instants. A thread without messages, such as t-orphan, must carry the zero
      // Time.
      EXPECT_TRUE(p.LastActivityAt.Equal(want.LastActivityAt))
          << p.LastActivityAt.FormatRFC3339Nano();
    }
  }
}

TEST_F(AgentProjectionTest, ProjectRunningSet) {
  seed();
  // Gives p3 a task with a final status only; p4 has no rows. Both must be missing from the set,
  // not present with false.
  task("task-p3", "p3", "t-p3", "canceled");
  const std::vector<std::string> ids = {"p1", "p2", "p3", "p4"};
  auto got = GetAgentProjectRunningSet(store_, ctx_, ids);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(*got, (std::map<std::string, bool>{{"p1", true}, {"p2", true}}));

  // p2 runs only through its task-less run (and its shared task).
  exec("UPDATE agent_platform_tasks SET status = 'completed' WHERE task_id = 'task-shared'");
  // This leaves p1 with final tasks and with runs whose tasks exist, so it drops out. In p2
  // run-orphan is still unfinished and has no task row, so p2 stays.
  exec("UPDATE agent_platform_tasks SET status = 'failed' WHERE task_id = 'task-msgs'");
  got = GetAgentProjectRunningSet(store_, ctx_, ids);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(*got, (std::map<std::string, bool>{{"p2", true}}));
}

TEST_F(AgentProjectionTest, ActivityQueryUnionsTasksAndTasklessRuns) {
  seed();
  const std::vector<std::string> ids = {"t-done", "t-orphan", "t-shared"};
  std::vector<std::tuple<std::string, std::string>> rows;
  // Drops what seed() sent, so that the recorded list holds this one query.
  statements_.Clear();
  // UNION ALL promises no row order, so the test orders the rows before comparing them.
  ZELNOR_ASSERT_OK(agentProjectActivityQuery(db_, "thread_id", ids)
                       .Select("project_id, thread_id")
                       .Order("thread_id")
                       .Scan(ctx_, &rows));
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::string>>{{"p2", "t-orphan"},
                                                                     {"p2", "t-shared"}}));
  const std::vector<std::string> sql = statements_.Sql();
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_EQ(sql[0],
            "SELECT project_id, thread_id FROM (SELECT project_id, thread_id FROM "
            "\"agent_platform_tasks\" WHERE (thread_id = ANY($1) AND status <> ALL($2)) "
            "UNION ALL SELECT project_id, thread_id FROM \"agent_platform_runs\" "
            "WHERE (thread_id = ANY($3) AND status <> ALL($4)) AND (NOT EXISTS "
            "(SELECT 1 FROM agent_platform_tasks AS task WHERE task.task_id = "
            "agent_platform_runs.task_id))) AS activity ORDER BY thread_id");
}

// Past the server's limit of 65,535 parameters, repeats included: the ids are one parameter.
TEST_F(AgentProjectionTest, FourStatementsForAnyNumberOfIds) {
  seed();
  std::vector<std::string> ids;
  // 70,000 entries with 40,000 distinct values, none of them a seeded thread id; the two
  // assignments below put in the only id that matches.
  for (int i = 0; i < 70000; ++i) ids.push_back("t-" + std::to_string(i % 40000));
  ids[1100] = "t-msgs";
  ids[65000] = "t-msgs";  // a repeat: the thread still counts its messages once
  statements_.Clear();
  auto got = GetAgentThreadProjections(store_, ctx_, "", ids);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("t-msgs").MessageCount, 6);
  const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  ASSERT_EQ(sent.size(), 4u);
  // Running, counts, first text, last activity: the ids (one parameter, twice in the running
  // read) and the statement's own values (the final statuses one parameter per branch).
  const size_t own[] = {2, 3, 5, 4};
  for (size_t s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    const size_t idCopies = s == 0 ? 2 : 1;
    // The running read has 2 id copies and 2 values of its own, 4 in all; the first-text read has
    // 1 and 5, so 6. A parameter per id would break these sums at once.
    EXPECT_EQ(sent[s].args.size(), idCopies + own[s]) << sent[s].sql;
  }
  // Pins the order that picks the first user text: time first, then message id, separately for
  // each thread.
  EXPECT_NE(sent[2].sql.find("ROW_NUMBER() OVER (PARTITION BY m.thread_id ORDER BY m.created_at, "
                             "m.message_id) AS ordinal"),
            std::string::npos);

  std::vector<std::string> projects;
  for (int i = 0; i < 70000; ++i) projects.push_back("p-none-" + std::to_string(i % 40000));
  projects[700] = "p2";
  projects[69000] = "p2";
  statements_.Clear();
  auto running = GetAgentProjectRunningSet(store_, ctx_, projects);
  ZELNOR_ASSERT_OK(running);
  EXPECT_EQ(*running, (std::map<std::string, bool>{{"p2", true}}));
  EXPECT_EQ(statements_.Sent(), 1u);
}

// A task outside any project stores an empty project_id: blank ids must not report it running.
TEST_F(AgentProjectionTest, NoIdsOrBlankIdsSendNoStatement) {
  task("task-loose", "", "t-loose", "running");
  const std::vector<std::vector<std::string>> lists = {{}, {""}, {"  ", ""}};
  for (const std::vector<std::string>& ids : lists) {
    SCOPED_TRACE(ids.size());
    statements_.Clear();
    auto threads = GetAgentThreadProjections(store_, ctx_, "", ids);
    ZELNOR_ASSERT_OK(threads);
    EXPECT_TRUE(threads->empty());
    auto projects = GetAgentProjectRunningSet(store_, ctx_, ids);
    ZELNOR_ASSERT_OK(projects);
    EXPECT_TRUE(projects->empty());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// Checks that both reads return the caller's context error without sending anything, and pass a
// statement's error on in a form that Is() still recognises.
TEST_F(AgentProjectionTest, StatementErrorsAndDoneContexts) {
  seed();
  const std::vector<std::string> ids = {"t-msgs"};
  const std::vector<std::string> projects = {"p1"};
  struct Operation {
    const char* name;
    std::function<Error(const Context&)> call;
  };
  const std::vector<Operation> ops = {
      {"threads",
       [&](const Context& c) {
         // Turns the two different result types into a plain Error, where the default value means
         // success, so one loop can drive both reads.
         auto r = GetAgentThreadProjections(store_, c, "", ids);
         return r ? Error() : r.error();
       }},
      {"projects",
       [&](const Context& c) {
         auto r = GetAgentProjectRunningSet(store_, c, projects);
         return r ? Error() : r.error();
       }},
  };
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline lies one millisecond in the past, so the context is expired from the start and
  // the test need not wait.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  const Error injected = Errorf("injected");
  for (const Operation& op : ops) {
    SCOPED_TRACE(op.name);
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      statements_.Clear();
      Error e = op.call(c);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_EQ(statements_.Sent(), 0u);
    }
    statements_.FailAt(1, injected);
    Error e = op.call(ctx_);
    EXPECT_TRUE(e.Is(injected)) << (e.IsNil() ? "no error" : e.Text());
  }
  // A failure in the last statement still ends the call.
  statements_.FailAt(4, injected);
  // The thread read sends four statements, so this one fails after running state, counts and first
  // texts have been read; those partial results must not come back as a success.
  Error e = ops[0].call(ctx_);
  EXPECT_TRUE(e.Is(injected)) << (e.IsNil() ? "no error" : e.Text());
}

}  // namespace
}  // namespace zelnor::database
