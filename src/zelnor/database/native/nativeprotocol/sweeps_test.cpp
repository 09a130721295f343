// The native protocol's store sweeps.
//
// Text: the tool call ids of the decisions and execute calls (see the TextSweep below).
//
// Replays: an execute call of a paused session is keyed by its tool call id. The host's start of
// the generation writes a row of the test's own inside the execution's transaction, so the count
// under a call id is the number of generations started for it: the identical call again replays
// without starting one, sixteen callers of a new call at once start exactly one, and the call with
// another prepared request is the conflict, starting none.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/nativedelivery/native_session_doubles.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/native/nativeprotocol/decisions.h"
#include "zelnor/database/native/nativeprotocol/execution.h"
#include "zelnor/database/native/nativeprotocol/session_testing.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store.h"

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
  ASSERT_TRUE(
      db_.Exec(ctx_, "CREATE TABLE sweep_generation_starts (call_id text NOT NULL, request_id text)")
          .has_value());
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
                [&, callID, requestID](orm::Session& tx, const nativeprotocol::NativeProtocolBinding&,
                                       const nativeprotocol::PreparedSnapshot&,
                                       const std::vector<nativeprotocol::MemberRef>&) -> Status {
                  Result<int64_t> n = tx.Exec(
                      ctx, "INSERT INTO sweep_generation_starts (call_id, request_id) VALUES (?, ?)",
                      callID, requestID);
                  if (!n) return Fail(n.error());
                  return Ok();
                });
          },
          .conflict = [](const Error& e) { return e.Is(nativeprotocol::ErrConflict); },
          .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
            Result<orm::ResultSet> rs =
                db_.Query(ctx, "SELECT count(*) FROM sweep_generation_starts WHERE call_id = ?", key);
            if (!rs) return Fail(rs.error());
            return rs->At(0, 0).int_value();
          },
      },
  };
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("native/nativeprotocol", rows);
}

// The tool call ids the host hands to a paused session's decisions, question answers and execute
// calls holding a NUL byte or invalid UTF-8 are refused (nativeprotocol::ErrInvalid) before any
// statement; a valid one reaches the call the pause holds under it.
TEST_F(NativeProtocolSweepTest, TextSweep) {
  const std::vector<std::string> tables = {
      "agent_native_core_requests",   "agent_native_core_sessions",
      "agent_native_core_pauses",     "agent_native_core_calls",
      "agent_native_core_feedback",   "agent_native_core_decisions",
      "agent_platform_task_commands", "agent_platform_activities",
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
