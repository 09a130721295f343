/*
 * Exercises the two pure steps behind finishing a run: the check that a request agrees with a
 * terminal already stored, and the building of the run row to write. Both work on rows in memory,
 * so no database is opened. Two fixtures describe one and the same terminal, one as stored and one
 * as requested. The tests change one side at a time and look at the verdict or at the resulting
 * row.
 */
#include "zelnor/database/timeline/taskfinalize/run_terminal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::database {
namespace {

AgentPlatformRunPO StoredTerminalRun() {
  AgentPlatformRunPO run;
  run.RunID = "run-1";
  run.Status = "failed";
  run.LastPlatformSSEID = "5-1";
  run.TerminalPayloadJSON = orm::Json(R"({"n": 100, "reason": "x", "z": 0})");  // as jsonb shows it
  run.ErrorCode = "provider_error";
  run.ErrorMessage = "It failed.";
  return run;
}

// Agrees with StoredTerminalRun by value but not by text: 1e2 equals 100, -0 equals 0 and the keys
// stand in another order. A plain string comparison of the payloads would report a conflict here.
FinalizeConversationTaskRunInput SameTerminal() {
  FinalizeConversationTaskRunInput in;
  in.RunStatus = "failed";
  in.PlatformSSEID = "5-1";
  in.RunTerminalPayloadJSON = R"({"reason":"x","z":-0,"n":1e2})";
  in.RunErrorCode = "provider_error";
  in.RunErrorMessage = "It failed.";
  return in;
}

TEST(FinalizeRunTerminalTest, AStoredTerminalIsComparedByValue) {
  const std::string prefix = "agent platform task finalization conflicts with stored outcome: ";
  struct Case {
    const char* name;
    std::function<void(FinalizeConversationTaskRunInput&)> change;
    std::string want;  // empty: the same terminal
  };
  // Each case changes the matching request. An empty field makes no claim, so it cannot conflict.
  // Cursors are compared as numbers: 5-0 lies behind the stored 5-1 and passes, 05-1 is equal to
  // it, and 5-2 lies ahead and is refused.
  const std::vector<Case> cases = {
      {"1e2, -0 and reordered keys", [](auto&) {}, ""},
      {"empty fields",
       [](auto& in) {
         in.PlatformSSEID = "";
         in.RunTerminalPayloadJSON = "";
         in.RunErrorCode = "";
         in.RunErrorMessage = "";
       },
       ""},
      {"another status", [](auto& in) { in.RunStatus = "completed"; },
       "run status is failed, requested completed"},
      {"an older cursor", [](auto& in) { in.PlatformSSEID = "5-0"; }, ""},
      {"the same cursor in other digits", [](auto& in) { in.PlatformSSEID = "05-1"; }, ""},
      {"another cursor", [](auto& in) { in.PlatformSSEID = "5-2"; }, "run terminal cursor differs"},
      {"another payload", [](auto& in) { in.RunTerminalPayloadJSON = R"({"n":101})"; },
       "run terminal payload differs"},
      {"another error code", [](auto& in) { in.RunErrorCode = "x"; }, "run error code differs"},
      {"another error message", [](auto& in) { in.RunErrorMessage = "x"; },
       "run error message differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinalizeConversationTaskRunInput in = SameTerminal();
    c.change(in);
    Status st = internal::checkFinalizeRunTerminal(StoredTerminalRun(), in);
    if (c.want.empty()) {
      ZELNOR_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(ErrAgentPlatformFinalizeConflict));
      EXPECT_EQ(st.error().Text(), prefix + c.want);
    }
  }
  // The comparison binds only once the stored run is terminal. This row says "running", so a
  // request for "completed" passes although the row's other fields are filled.
  AgentPlatformRunPO running = StoredTerminalRun();
  running.Status = "running";
  FinalizeConversationTaskRunInput other = SameTerminal();
  other.RunStatus = "completed";
  ZELNOR_EXPECT_OK(internal::checkFinalizeRunTerminal(running, other));
}

TEST(FinalizeRunTerminalTest, EmptyInputFieldsKeepTheStoredValues) {
  // Only the status is set. The stored run is already "failed", so the empty cursor, payload and
  // error fields must not erase what the row holds.
  FinalizeConversationTaskRunInput in;
  in.RunStatus = "failed";
  const Time at = Time::FromUnix(1800000000, 0);
  const AgentPlatformRunPO kept = *internal::finalizedRun(StoredTerminalRun(), in, at);
  EXPECT_EQ(kept.LastPlatformSSEID, "5-1");
  EXPECT_EQ(kept.TerminalPayloadJSON.text, StoredTerminalRun().TerminalPayloadJSON.text);
  EXPECT_EQ(kept.ErrorCode, "provider_error");
  EXPECT_EQ(kept.ErrorMessage, "It failed.");
  ASSERT_TRUE(kept.FinishedAt.has_value());
  EXPECT_TRUE(kept.FinishedAt->Equal(at));

  AgentPlatformRunPO running = StoredTerminalRun();
  running.Status = "running";
  const AgentPlatformRunPO written = *internal::finalizedRun(running, SameTerminal(), at);
  EXPECT_EQ(written.Status, "failed");
  // The payload is written as the request spells it, so 1e2 stays 1e2 in the row that is built.
  EXPECT_EQ(written.TerminalPayloadJSON.text, SameTerminal().RunTerminalPayloadJSON);
  EXPECT_TRUE(written.UpdatedAt.Equal(at));
  // A run that was not terminal takes the input as it is, empty values included.
  const AgentPlatformRunPO cleared = *internal::finalizedRun(running, in, at);
  EXPECT_EQ(cleared.ErrorCode, "");
  EXPECT_TRUE(cleared.TerminalPayloadJSON.empty());
}

TEST(FinalizeRunTerminalTest, TheCursorOnlyMovesForward) {
  const Time at = Time::FromUnix(1800000000, 0);
  AgentPlatformRunPO running = StoredTerminalRun();
  running.Status = "running";
  struct Case {
    const char* stored;
    const char* terminal;
    const char* want;
  };
  // The part before the dash decides first: 4-9 is behind 5-1 although 9 is above 1. For equal
  // cursors the stored spelling stays, so 5-01 does not replace 5-1. An empty side leaves the
  // other one standing.
  for (const Case& c : std::vector<Case>{{"5-1", "4-9", "5-1"},
                                         {"5-1", "5-01", "5-1"},
                                         {"5-1", "5-2", "5-2"},
                                         {"", "4-9", "4-9"},
                                         {"5-1", "", "5-1"}}) {
    SCOPED_TRACE(std::string(c.stored) + " then " + c.terminal);
    running.LastPlatformSSEID = c.stored;
    FinalizeConversationTaskRunInput in = SameTerminal();
    in.PlatformSSEID = c.terminal;
    Result<AgentPlatformRunPO> written = internal::finalizedRun(running, in, at);
    ZELNOR_ASSERT_OK(written);
    EXPECT_EQ(written->LastPlatformSSEID, c.want);
  }
  // A stored cursor that is not made of numbers cannot be ordered, so an error comes back instead
  // of a row.
  running.LastPlatformSSEID = "sse-1";
  Result<AgentPlatformRunPO> malformed = internal::finalizedRun(running, SameTerminal(), at);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().Is(nativeprotocol::ErrInvalid));
}

}  // namespace
}  // namespace zelnor::database
