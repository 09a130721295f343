// The native protocol's store sweeps.
//
// Text: the tool call ids of the decisions and execute calls (see the TextSweep below).
//
// Replays: an execute call of a paused session is keyed by its tool call id. The host's start of
// the generation writes a row of the test's own inside the execution's transaction, so the count
// under a call id is the number of generations started for it: the identical call again replays
// without starting one, sixteen callers of a new call at once start exactly one, and the call with
// another prepared request is the conflict, starting none.
//
// Plans: the due polls of the route at 10^5 commands, nearly all of them settled (succeeded, of
// tasks long finished) and one in a thousand due: a poll of 32 reads about what it returns.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/mixed_load.h"
#include "tests/support/nativedelivery/native_session_doubles.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/conversations/agentschema/schema.h"
#include "zelnor/database/native/nativeprotocol/cursor_ack.h"
#include "zelnor/database/native/nativeprotocol/decisions.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/native/nativeprotocol/execution.h"
#include "zelnor/database/native/nativeprotocol/observation.h"
#include "zelnor/database/native/nativeprotocol/result_collection.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox.h"
#include "zelnor/database/native/nativeprotocol/session_testing.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

class NativeProtocolSweepTest : public testsupport::SessionOpsTest {
 protected:
  static std::string ExecuteCall(const std::string& id) {
    return R"({"tool_call_id":")" + id +
           R"(","tool_name":"workflow_execute_generation_batch","type":"call"})";
  }
};

TEST_F(NativeProtocolSweepTest, ReplaySweep) {
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "CREATE TABLE sweep_generation_starts (call_id text NOT NULL, request_id text)"));
  std::string request, other;
  // Two prepared requests of the task and a pause on the two execute calls the sweep sends.
  auto setup = [&](const Context&) -> Status {
    request = Prepare("op-1", 1).Request.ID;
    other = Prepare("op-2", 1).Request.ID;
    PauseOn({ExecuteCall("replay-sweep-key-1"), ExecuteCall("replay-sweep-key-2")});
    return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
  };
  const std::vector<testsupport::ReplayRow> rows = {
      {
          .operation = "WithNativeProtocolExecution",
          .tables = {"agent_native_core_requests", "agent_native_core_sessions",
                     "agent_native_core_pauses", "agent_native_core_calls",
                     "agent_native_core_feedback", "agent_native_core_decisions",
                     "agent_platform_task_commands", "agent_platform_activities",
                     "agent_platform_activity_events", "agent_platform_native_protocol_diagnostics",
                     "sweep_generation_starts"},
          .setup = setup,
          .call = [&](const Context& ctx, const orm::Session& s,
                      const testsupport::ReplayCall& call) -> Status {
            const std::string requestID =
                call.variant == testsupport::kReplayDifferent ? other : request;
            const std::string callID = call.key;
            return WithNativeProtocolExecution(
                Database(s, false), ctx, Route(), Invocation(), callID, requestID,
                [&, callID, requestID](orm::Session& tx,
                                       const nativeprotocol::NativeProtocolBinding&,
                                       const nativeprotocol::PreparedSnapshot&,
                                       const std::vector<nativeprotocol::MemberRef>&) -> Status {
                  Result<int64_t> n = tx.Exec(
                      ctx,
                      "INSERT INTO sweep_generation_starts (call_id, request_id) VALUES (?, ?)",
                      callID, requestID);
                  if (!n) return Fail(n.error());
                  return Ok();
                });
          },
          .conflict = [](const Error& e) { return e.Is(nativeprotocol::ErrConflict); },
          .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
            Result<orm::ResultSet> rs = db_.Query(
                ctx, "SELECT count(*) FROM sweep_generation_starts WHERE call_id = ?", key);
            if (!rs) return Fail(rs.error());
            return rs->At(0, 0).int_value();
          },
      },
  };
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("native/nativeprotocol", rows);
}

// Lock order: the session operations that take more than the task and its run, on one paused
// session from sixteen connections: the user's session-wide grant (task, run, the session's fact
// row, then the thread's approval mode row), the ingest of a result report (task, run, fact row,
// commands, activities) and cursor acknowledgements (task, run, then the conversation row). Once
// the pause has resumed the grant and the ingest answer from what is stored, under the same locks.
// No deadlock; afterwards the task's events run 1..n. The grant and the ingest, and two
// acknowledgements, are also forced against each other, each held at its task lock.
TEST_F(NativeProtocolSweepTest, LockOrderSweep) {
  const nativeprotocol::PreparedRequest request = Prepare("op-1", 2);
  const std::string snapshot = Snapshot({ApprovalCall("a1", request.Request.ID), PlainCall("c1")});
  PauseOn({ApprovalCall("a1", request.Request.ID), PlainCall("c1")});
  ASSERT_FALSE(HasFailure());
  std::vector<Database> handles;
  for (int i = 0; i < 16; ++i) {
    Result<orm::Session> s = OpenSession();
    ASSERT_TRUE(s) << s.error().Text();
    handles.push_back(Database(*s, false));
  }
  std::atomic<int64_t> cursor{10};
  auto grant = [&](const Database& db) -> Status {
    NativeProtocolDecisionSubmission sub = Submission(request, {true, true});
    sub.AllowScope = "session";
    Error e =
        testsupport::ErrorOf(SubmitNativeProtocolDecisions(db, ctx_, Route(), Invocation(), sub));
    return e ? Status(Fail(e)) : Ok();
  };
  auto ingest = [&](const Database& db) -> Status {
    NativeProtocolFacts f = Facts(snapshot);
    BindPlain(f, "c1", request.Request.ID);
    f.Feedback = {PlainResult("c1", request.Request.ID)};
    Error e = testsupport::ErrorOf(ApplyNativeProtocolFacts(db, ctx_, Binding(), f));
    return e ? Status(Fail(e)) : Ok();
  };
  auto ack = [&](const Database& db) -> Status {
    Error e = testsupport::ErrorOf(AcknowledgeNativeProtocolControl(
        db, ctx_, Route(), Invocation(), std::to_string(++cursor) + "-0"));
    return e ? Status(Fail(e)) : Ok();
  };
  auto op = [&](std::string name, int weight, std::function<Status(const Database&)> run) {
    return testsupport::MixedLoadOp{
        .name = std::move(name),
        .weight = weight,
        .run = [&, run](int worker,
                        std::mt19937_64&) { return run(handles[static_cast<size_t>(worker)]); },
    };
  };
  auto taskLock = [](std::string_view sql) {
    return sql.find("agent_platform_tasks") != std::string_view::npos &&
           sql.find("FOR UPDATE") != std::string_view::npos;
  };
  auto side = [&](std::string name, std::function<Status(const Database&)> run) {
    return testsupport::ForcedSide{
        .name = std::move(name),
        .first_lock = taskLock,
        .run = [run](const Context&, const orm::Session& s) { return run(Database(s, false)); },
    };
  };
  testsupport::LockOrderGroup group{
      .name = "native/nativeprotocol",
      .ops =
          {
              op("SubmitNativeProtocolDecisions", 1, grant),
              op("ApplyNativeProtocolFacts", 1, ingest),
              op("AcknowledgeNativeProtocolControl", 1, ack),
          },
      .tolerated =
          [](const Error& e) {
            return e.Is(nativeprotocol::ErrConflict) || e.Is(orm::ErrRecordNotFound);
          },
      .invariants =
          [&](const Context& ctx) { return testsupport::TimelineOutboxProblems(ctx, db_); },
      .options = {.workers = 16, .duration = std::chrono::milliseconds(2000), .seed = 11},
      .forced =
          {
              {.a = side("SubmitNativeProtocolDecisions", grant),
               .b = side("ApplyNativeProtocolFacts", ingest)},
              {.a = side("AcknowledgeNativeProtocolControl", ack),
               .b = side("AcknowledgeNativeProtocolControl again", ack)},
          },
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

class NativeProtocolPlanSweepTest : public testsupport::DeliveryTest {
 protected:
  // The host's index statement of the commands table whose name is given.
  Status CreateAgentIndex(const Context& ctx, std::string_view name) {
    for (const AgentPlatformSchemaStatement& st : AgentPlatformSchemaStatements()) {
      if (st.front().find(name) == std::string_view::npos || st.front().starts_with("DROP")) {
        continue;
      }
      return db_.ExecScript(ctx, AgentPlatformSchemaStatementText(st, "\n\t\t\t"));
    }
    return Errorf("no index %s", std::string(name));
  }
  // The fixture task (running, run-1 on ap-session-1) and 10^5 commands of the type copied from
  // one resume of its route: one in a thousand of task-1 with its status `open`, the others
  // settled, of tasks that finished long ago and are kept with their runs.
  Status Seed(const Context& ctx, std::string_view type, std::string_view open) {
    testsupport::SeedBoundNativeTask(db_, ctx, clock_.Now(), "running", clock_.Now(), "{}",
                                     Binding());
    if (HasFatalFailure()) return Errorf("the task seed failed");
    ZELNOR_RETURN_IF_ERROR(CreateAgentIndex(ctx, "idx_agent_platform_task_commands_non_succeeded"));
    Result<int64_t> stream =
        db_.Exec(ctx, "UPDATE agent_platform_runs SET platform_stream_key = 'stream-1'");
    if (!stream) return Fail(stream.error());
    AddResume("template");
    const std::string settled = "CASE WHEN i % 1000 = 0 THEN 'task-1' ELSE 'done-' || i END";
    ZELNOR_RETURN_IF_ERROR(::zelnor::testsupport::CopyTemplateRows(
        ctx, db_, "agent_platform_task_commands", "command_id",
        {{"command_id", "'cmd-' || i"},
         {"idempotency_key", "'cmd-' || i"},
         {"task_id", settled},
         {"command_type", "'" + std::string(type) + "'"},
         {"status", "CASE WHEN i % 1000 = 0 THEN '" + std::string(open) + "' ELSE 'succeeded' END"},
         {"payload_json",
          "jsonb_set(t.payload_json::jsonb, '{delivery}', "
          "'{\"receipt\":{\"session_id\":\"ap-session-1\",\"stream_key\":\"stream-1\"}}')"}},
        1, 100000));
    // The finished tasks of the settled commands, each with its ended run: copies of task-1 and
    // run-1 made templates.
    Result<int64_t> task = db_.Exec(
        ctx,
        "INSERT INTO agent_platform_tasks SELECT "
        "(jsonb_populate_record(NULL::agent_platform_tasks, "
        "to_jsonb(t) || jsonb_build_object('task_id', 'template'))).* FROM agent_platform_tasks t "
        "WHERE t.task_id = 'task-1'");
    if (!task) return Fail(task.error());
    Result<int64_t> run = db_.Exec(
        ctx,
        "INSERT INTO agent_platform_runs SELECT (jsonb_populate_record(NULL::agent_platform_runs, "
        "to_jsonb(r) || jsonb_build_object('run_id', 'template', 'client_run_id', 'template'))).* "
        "FROM agent_platform_runs r "
        "WHERE r.run_id = 'run-1'");
    if (!run) return Fail(run.error());
    const std::string done = "CASE WHEN i % 1000 = 0 THEN 'kept-' || i ELSE 'done-' || i END";
    ZELNOR_RETURN_IF_ERROR(
        ::zelnor::testsupport::CopyTemplateRows(ctx, db_, "agent_platform_tasks", "task_id",
                                                {{"task_id", done},
                                                 {"current_run_id", done},
                                                 {"root_run_id", done},
                                                 {"status", "'completed'"},
                                                 {"finished_at", "t.started_at"}},
                                                1, 100000));
    ZELNOR_RETURN_IF_ERROR(::zelnor::testsupport::CopyTemplateRows(
        ctx, db_, "agent_platform_runs", "run_id",
        {{"run_id", done}, {"task_id", done}, {"client_run_id", done}, {"status", "'completed'"}},
        1, 100000));
    return Ok();
  }
};

TEST_F(NativeProtocolPlanSweepTest, PlanSweep) {
  const std::vector<std::string> tables = {"agent_platform_task_commands", "agent_platform_tasks",
                                           "agent_platform_runs", "agent_platform_conversations",
                                           "agent_platform_native_protocol_bindings"};
  const std::vector<std::string> all;
  auto row = [&](::zelnor::testsupport::PlanRow named, std::string_view type, std::string_view open,
                 std::function<Status(const Database&, const Context&)> read) {
    named.tables = tables;
    named.limit = 32;
    named.seed = [this, type, open](const Context& ctx) { return Seed(ctx, type, open); };
    named.run = [read](const Context& ctx, const orm::Session& s) {
      return read(Database(s, false), ctx);
    };
    named.small_tables = {"agent_platform_conversations",
                          "agent_platform_native_protocol_bindings"};
    return named;
  };
  const std::vector<::zelnor::testsupport::PlanRow> rows = {
      row({.operation = "ListNativeProtocolResumeCommands"}, nativeprotocol::kResumeCommandType,
          "pending",
          [&](const Database& db, const Context& ctx) {
            return ::zelnor::testsupport::SweepStatus(
                ListNativeProtocolResumeCommands(db, ctx, Route(), clock_.Now(), 32, all));
          }),
      row({.operation = "ListNativeProtocolResultCollections"}, kResultCollectionCommandType,
          "pending",
          [&](const Database& db, const Context& ctx) {
            return ::zelnor::testsupport::SweepStatus(
                ListNativeProtocolResultCollections(db, ctx, Route(), clock_.Now(), 32, all));
          }),
      row({.operation = "ListNativeProtocolObservationCommands"},
          nativeprotocol::kResumeCommandType, "succeeded",
          [&](const Database& db, const Context& ctx) {
            return ::zelnor::testsupport::SweepStatus(
                ListNativeProtocolObservationCommands(db, ctx, Route(), clock_.Now(), 32, all));
          }),
  };
  ::zelnor::testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("native/nativeprotocol", rows);
}

// The three due listings read by 70,000 task ids: task-1 of the fixture and four copies of it
// (task-2 ... task-5), each with one command of the listing's kind (cmd-N of task-N).
TEST_F(NativeProtocolPlanSweepTest, IdListSweep) {
  // The command of each listed task, copied from one resume of the route.
  auto commands = [this](const Context& ctx, std::string_view type, std::string_view status,
                         const std::string& payload) -> Result<std::vector<std::string>> {
    AddResume("template");
    ZELNOR_RETURN_IF_ERROR(::zelnor::testsupport::CopyTemplateRows(
        ctx, db_, "agent_platform_task_commands", "command_id",
        {{"command_id", "'cmd-' || i"},
         {"idempotency_key", "'cmd-' || i"},
         {"task_id", "'task-' || i"},
         {"command_type", "'" + std::string(type) + "'"},
         {"status", "'" + std::string(status) + "'"},
         {"payload_json", payload}},
        1, 5));
    return std::vector<std::string>{"task-1", "task-2", "task-3", "task-4", "task-5"};
  };
  // The listed command ids as the ids of their tasks.
  auto tasks = [](Result<std::vector<std::string>> listed) -> Result<std::vector<std::string>> {
    if (!listed) return Fail(listed.error());
    std::vector<std::string> out;
    for (const std::string& id : *listed) out.push_back("task-" + id.substr(4));
    return out;
  };
  const std::vector<std::string> ids_of_commands = {"agent_platform_task_commands"};
  const std::vector<::zelnor::testsupport::IdListRow> rows = {
      {
          .operation = "ListNativeProtocolResumeCommands",
          .tables = ids_of_commands,
          .seed =
              [&](const Context& ctx) {
                return commands(ctx, nativeprotocol::kResumeCommandType, "pending",
                                "t.payload_json");
              },
          .call =
              [&](const Context& ctx, std::span<const std::string> ids) {
                return tasks(ListNativeProtocolResumeCommands(Database(db_, false), ctx, Route(),
                                                              clock_.Now(), 32,
                                                              {ids.begin(), ids.end()}));
              },
      },
      {
          .operation = "ListNativeProtocolResultCollections",
          .tables = ids_of_commands,
          .seed =
              [&](const Context& ctx) {
                return commands(ctx, kResultCollectionCommandType, "pending", "t.payload_json");
              },
          .call =
              [&](const Context& ctx, std::span<const std::string> ids) {
                return tasks(ListNativeProtocolResultCollections(Database(db_, false), ctx, Route(),
                                                                 clock_.Now(), 32,
                                                                 {ids.begin(), ids.end()}));
              },
      },
      {
          // Observed commands need their task live on the run the command names: task-2 ... task-5
          // are copies of task-1, each on a copy of run-1.
          .operation = "ListNativeProtocolObservationCommands",
          .tables = ids_of_commands,
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            Result<int64_t> stream =
                db_.Exec(ctx, "UPDATE agent_platform_runs SET platform_stream_key = 'stream-1'");
            if (!stream) return Fail(stream.error());
            Result<int64_t> task =
                db_.Exec(ctx,
                         "INSERT INTO agent_platform_tasks SELECT "
                         "(jsonb_populate_record(NULL::agent_platform_tasks, "
                         "to_jsonb(t) || jsonb_build_object('task_id', 'template'))).* "
                         "FROM agent_platform_tasks t WHERE t.task_id = 'task-1'");
            if (!task) return Fail(task.error());
            Result<int64_t> run = db_.Exec(
                ctx,
                "INSERT INTO agent_platform_runs SELECT "
                "(jsonb_populate_record(NULL::agent_platform_runs, to_jsonb(r) || "
                "jsonb_build_object('run_id', 'template', 'client_run_id', 'template'))).* "
                "FROM agent_platform_runs r WHERE r.run_id = 'run-1'");
            if (!run) return Fail(run.error());
            const std::string run_of = "'run-' || i";
            ZELNOR_RETURN_IF_ERROR(::zelnor::testsupport::CopyTemplateRows(
                ctx, db_, "agent_platform_tasks", "task_id",
                {{"task_id", "'task-' || i"}, {"current_run_id", run_of}, {"root_run_id", run_of}},
                2, 5));
            ZELNOR_RETURN_IF_ERROR(
                ::zelnor::testsupport::CopyTemplateRows(ctx, db_, "agent_platform_runs", "run_id",
                                                        {{"run_id", run_of},
                                                         {"task_id", "'task-' || i"},
                                                         {"client_run_id", "'client-' || i"}},
                                                        2, 5));
            return commands(
                ctx, nativeprotocol::kResumeCommandType, "succeeded",
                "jsonb_set(jsonb_set(t.payload_json::jsonb, '{delivery}', "
                "'{\"receipt\":{\"session_id\":\"ap-session-1\",\"stream_key\":\"stream-1\"}}'), "
                "'{binding,run_id}', to_jsonb('run-' || i))");
          },
          .call =
              [&](const Context& ctx, std::span<const std::string> ids) {
                return tasks(ListNativeProtocolObservationCommands(Database(db_, false), ctx,
                                                                   Route(), clock_.Now(), 32,
                                                                   {ids.begin(), ids.end()}));
              },
      }};
  ::zelnor::testsupport::IdListSweep(db_).Expect("native/nativeprotocol", rows);
}

// The tool call ids the host hands to a paused session's decisions, question answers and execute
// calls holding a NUL byte or invalid UTF-8 are refused (nativeprotocol::ErrInvalid) before any
// statement; a valid one reaches the call the pause holds under it.
TEST_F(NativeProtocolSweepTest, TextSweep) {
  const std::vector<std::string> tables = {
      "agent_native_core_requests",     "agent_native_core_sessions",
      "agent_native_core_pauses",       "agent_native_core_calls",
      "agent_native_core_feedback",     "agent_native_core_decisions",
      "agent_platform_task_commands",   "agent_platform_activities",
      "agent_platform_activity_events", "agent_platform_native_protocol_diagnostics"};
  // The one text of the sweep that is stored: the pause holds a call under it.
  const std::string valid = testsupport::SweepBadTexts().back();
  auto invalid = [](const Error& e) { return e.Is(nativeprotocol::ErrInvalid); };
  using Got = Result<std::optional<std::string>>;
  nativeprotocol::PreparedRequest prepared;
  std::string question;
  testsupport::QuestionAnswerDouble answers;
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "SubmitNativeProtocolDecisions",
          .tables = tables,
          .setup = [&](const Context&) -> Status {
            prepared = Prepare("op-1", 1);
            PauseOn({ApprovalCall(valid, prepared.Request.ID)});
            return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
          },
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(SubmitNativeProtocolDecisions(
                store_, ctx, Route(), Invocation(), Submission(prepared, {true}, text))));
            return std::optional<std::string>();
          },
          .invalid = invalid,
      },
      {
          .operation = "SubmitNativeProtocolQuestion",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            PauseOn({QuestionCall(valid, kStyleQuestion)});
            Result<nativeprotocol::CallBinding> b = nativeprotocol::NewStore(db_).ReadCallBinding(
                ctx, Binding().Scope(), Paused(), {valid, "approval"});
            if (!b || !b->Question) return Errorf("no question under the call");
            question = b->Question->ID;
            return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
          },
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(SubmitNativeProtocolQuestion(
                store_, ctx, Route(), Invocation(), text, question, answers.Function())));
            return std::optional<std::string>();
          },
          .invalid = invalid,
      },
      {
          .operation = "WithNativeProtocolExecution",
          .tables = tables,
          .setup = [&](const Context&) -> Status {
            prepared = Prepare("op-1", 1);
            PauseOn({ExecuteCall(valid)});
            return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
          },
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            ZELNOR_RETURN_IF_ERROR(WithNativeProtocolExecution(
                store_, ctx, Route(), Invocation(), text, prepared.Request.ID,
                [](orm::Session&, const nativeprotocol::NativeProtocolBinding&,
                   const nativeprotocol::PreparedSnapshot&,
                   const std::vector<nativeprotocol::MemberRef>&) -> Status { return Ok(); }));
            return std::optional<std::string>();
          },
          .invalid = invalid,
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("native/nativeprotocol", texts);
}

}  // namespace
}  // namespace zelnor::database
