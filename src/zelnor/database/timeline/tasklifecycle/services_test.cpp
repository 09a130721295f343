// The reads of the task's native-protocol commands that the lifecycle consults: unsettled resumes,
// undecided user retries and the trust in a terminal observation.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle_testing.h"
#include "zelnor/database/timeline/tasklifecycle/terminal_session.h"
#include "zelnor/nativeprotocol/active_retries.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"

namespace zelnor::database {
namespace {

// Checks the two command counts and the terminal-session check against a database holding seeded
// command rows. AddCommand sets up the rows, the calls under test read them through the fixture's
// handle, and the statement recorder then shows what was sent or makes a statement fail. Recording
// spans a whole test, so it has to be cleared right before a call whose statements are counted.
class NativeCommandReadsTest : public testsupport::TaskLifecycleTest {};

TEST_F(NativeCommandReadsTest, UnsettledResumesAndUndecidedRetries) {
  // Commands of task-1 (and one of task-2) by type and status.
  AddCommand("resume-ok", "task-1", "resume_native_protocol_pause", "succeeded");
  AddCommand("retry-ok", "task-1", "native_protocol_user_retry_pending", "succeeded");
  AddCommand("other-type", "task-1", "cancel_task", "pending");
  AddCommand("task2-resume", "task-2", "resume_native_protocol_pause", "pending");
  AddCommand("task2-retry", "task-2", "native_protocol_user_retry_pending", "processing");

  // The second argument is a command id to leave out of the count. A failed read is recorded as a
  // test failure first and then becomes false, so an EXPECT_FALSE cannot hide it.
  auto resume = [&](const std::string& task, const std::string& except) {
    Result<bool> r = nativeprotocol::NativeProtocolAPResumeUnsettledExcept(ctx_, db_, task, except);
    ZELNOR_EXPECT_OK(r);
    return r.value_or(false);
  };
  auto retry = [&](const std::string& task) {
    Result<bool> r = nativeprotocol::NativeProtocolRetryDecisionPending(ctx_, db_, task);
    ZELNOR_EXPECT_OK(r);
    return r.value_or(false);
  };
  // Only succeeded commands, of other types, or of other tasks: settled.
  EXPECT_FALSE(resume("task-1", ""));
  EXPECT_FALSE(retry("task-1"));
  EXPECT_TRUE(resume("task-2", ""));
  EXPECT_TRUE(retry("task-2"));

  // Every status but "succeeded" is unsettled, "failed" included.
  for (const std::string status : {"pending", "processing", "failed"}) {
    SCOPED_TRACE(status);
    // The status is part of the id, so the new row can be named as the exception below, for
    // example "resume-pending".
    AddCommand("resume-" + status, "task-1", "resume_native_protocol_pause", status);
    AddCommand("retry-" + status, "task-1", "native_protocol_user_retry_pending", status);
    EXPECT_TRUE(resume("task-1", ""));
    // Leaving out a command that is already settled changes nothing: the new row still counts.
    EXPECT_TRUE(resume("task-1", "resume-ok"));
    // The command left out does not count; another one would.
    EXPECT_FALSE(resume("task-1", "resume-" + status));
    EXPECT_TRUE(retry("task-1"));
    // Each round must start with only the succeeded rows. A leftover "resume-pending" would turn
    // resume("task-1", "resume-processing") true in the next round.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "DELETE FROM agent_platform_task_commands WHERE command_id IN (?, ?)",
                              "resume-" + status, "retry-" + status));
  }

  // One statement each; a failed statement is returned.
  statements_.Clear();
  // No command has the id "x", so the answer stays false and the call serves to capture its
  // statement.
  EXPECT_FALSE(resume("task-1", "x"));
  ASSERT_EQ(statements_.Sql().size(), 1u);
  EXPECT_NE(statements_.Sql()[0].find("command_id <> $4"), std::string::npos)
      << statements_.Sql()[0];
  const Error fault = Errorf("injected count fault");
  statements_.FailAt(1, fault);
  // Called directly, because the lambda would report the injected error as a test failure and
  // reduce it to false.
  Result<bool> failed =
      nativeprotocol::NativeProtocolAPResumeUnsettledExcept(ctx_, db_, "task-1", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(fault));
  // Armed again so that the second read proves by itself that it passes the error on.
  statements_.FailAt(1, fault);
  failed = nativeprotocol::NativeProtocolRetryDecisionPending(ctx_, db_, "task-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(fault));
}

TEST_F(NativeCommandReadsTest, TrustingATerminalObservation) {
  const std::string kConflict = "agent platform task finalization conflicts with stored outcome: ";
  const std::string kSuperseded =
      kConflict + "terminal observation belongs to a superseded AP session";
  const std::string kIdentity =
      kConflict + "native terminal observation requires AP session identity";
  // This resume has succeeded, so the unsettled count would ignore it, yet its presence alone
  // makes an observation without a session refused. The pending retry on task-plain has no such
  // effect.
  AddCommand("resume-1", "task-native", "resume_native_protocol_pause", "succeeded");
  AddCommand("retry-1", "task-plain", "native_protocol_user_retry_pending", "pending");

  struct Case {
    const char* name;
    std::string task;
    std::string session;  // the run's platform session
    std::string context;  // the run's continuation context
    // None and empty differ: an empty id is compared with the run's session and matches an empty
    // one, while none is judged by signs of a native run.
    std::optional<std::string> observed;
    std::string want;  // empty: trusted
    bool invalid = false;
  };
  // Ids are compared exactly, so " sess-1" does not match "sess-1". For the start key its presence
  // decides, even when its value is null.
  const std::vector<Case> cases = {
      {"observed in the run's session", "task-native", "sess-1", "", "sess-1", ""},
      {"observed in another session", "task-plain", "sess-1", "", "sess-0", kSuperseded},
      {"observed with blanks", "task-plain", "sess-1", "", " sess-1", kSuperseded},
      {"observed, run without session", "task-plain", "", "", "sess-1", kSuperseded},
      {"observed empty, run without session", "task-plain", "", "", "", ""},
      {"no observation, plain run", "task-plain", "sess-1", R"({"other":1})", std::nullopt, ""},
      {"no observation, empty context", "task-plain", "sess-1", "", std::nullopt, ""},
      {"no observation, native start", "task-plain", "sess-1",
       R"({"native_protocol_start":{"protocol":"x"}})", std::nullopt, kIdentity},
      {"no observation, null native start", "task-plain", "sess-1",
       R"({"native_protocol_start":null})", std::nullopt, kIdentity},
      {"no observation, resume command", "task-native", "sess-1", "", std::nullopt, kIdentity},
      {"no observation, context not an object", "task-plain", "sess-1", "[1]", std::nullopt, "",
       true},
      {"no observation, repeated key beside the start", "task-plain", "sess-1",
       R"({"native_protocol_start":{},"a":1,"a":2})", std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPlatformRunPO run;
    run.RunID = "run-1";
    // The run exists only in memory; the commands are found through its task id.
    run.TaskID = c.task;
    run.PlatformSessionID = c.session;
    run.ContinuationContextJSON = orm::Json(c.context);
    statements_.Clear();
    Status st = CheckAgentPlatformTerminalSession(store_, ctx_, run, c.observed);
    // Tested before want, because the malformed-context rows also leave want empty and would
    // otherwise be expected to pass.
    if (c.invalid) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(nativeprotocol::ErrInvalid)) << st.error().Text();
    } else if (c.want.empty()) {
      ZELNOR_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      // Both refusals wrap the same conflict error, so only the full text tells them apart.
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_TRUE(st.error().Is(ErrAgentPlatformFinalizeConflict));
    }
    // It reads, never writes: at most the count of resume commands.
    for (const std::string& sql : statements_.Sql()) {
      EXPECT_TRUE(sql.starts_with("SELECT")) << sql;
    }
    // An upper bound, so a case decided without any query passes too.
    EXPECT_LE(statements_.Sent(), 1u);
  }
}

}  // namespace
}  // namespace zelnor::database
