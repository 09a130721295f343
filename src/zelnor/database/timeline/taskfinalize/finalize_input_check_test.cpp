/*
 * Calls the input check directly, without a database. Both tests start from one valid input: the
 * first looks at the returned copy, the second breaks one field after another and compares the
 * whole error text, which also pins the order of the checks.
 */
#include "zelnor/database/timeline/taskfinalize/finalize_input_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::database {
namespace {

// The spaces and the newline are deliberate: the input passes just because the check trims before
// it compares. OccurredAt stays zero, so that the check has to fill it.
FinalizeConversationTaskRunInput ValidFinalizeInput() {
  FinalizeConversationTaskRunInput in;
  in.TaskID = " task-1 ";
  in.RunID = "run-1\n";
  in.SourceEventID = "src-1";
  in.PlatformSSEID = " 5-1 ";
  in.RunStatus = " completed";
  in.DesiredTaskStatus = "completed ";
  return in;
}

TEST(FinalizeInputCheckTest, TrimsAndSetsTheTime) {
  const Time now = Time::FromUnix(1800000000, 0);
  Result<FinalizeConversationTaskRunInput> in =
      internal::checkFinalizeConversationTaskRunInput(ValidFinalizeInput(), true, now);
  ZELNOR_ASSERT_OK(in);
  EXPECT_EQ(in->TaskID, "task-1");
  EXPECT_EQ(in->RunID, "run-1");
  EXPECT_EQ(in->PlatformSSEID, "5-1");
  EXPECT_EQ(in->RunStatus, "completed");
  EXPECT_EQ(in->DesiredTaskStatus, "completed");
  EXPECT_TRUE(in->OccurredAt.Equal(now));
  // A time given by the caller wins over now: 1700000000 comes back although now is 1800000000.
  FinalizeConversationTaskRunInput at = ValidFinalizeInput();
  at.OccurredAt = Time::FromUnix(1700000000, 0);
  EXPECT_TRUE(internal::checkFinalizeConversationTaskRunInput(at, true, now)
                  ->OccurredAt.Equal(at.OccurredAt));
}

TEST(FinalizeInputCheckTest, RefusalsInOrder) {
  const std::string prefix = "finalize agent platform task run: ";
  struct Case {
    const char* name;
    std::function<void(FinalizeConversationTaskRunInput&)> change;
    bool builders;
    std::string want;
  };
  // The row "no run status, no builders" breaks two checks at once and expects the error of the
  // earlier one. The other rows break a single rule.
  const std::vector<Case> cases = {
      {"blank task", [](auto& in) { in.TaskID = "  "; }, true,
       "task, run, source event and status are required"},
      {"no source event", [](auto& in) { in.SourceEventID = ""; }, true,
       "task, run, source event and status are required"},
      {"no run status, no builders", [](auto& in) { in.RunStatus = ""; }, false,
       "task, run, source event and status are required"},
      {"desired running", [](auto& in) { in.DesiredTaskStatus = "running"; }, true,
       "desired task status must be terminal"},
      {"no builders", [](auto&) {}, false, "payload builders are required"},
      {"missing output when failed",
       [](auto& in) {
         in.DesiredTaskStatus = "failed";
         in.AllowMissingFinalOutput = true;
       },
       true, "missing final output is only allowed for completed tasks"},
      {"negative boundary", [](auto& in) { in.FinalAssistantAfterActivitySeq = -1; }, true,
       "invalid final assistant activity boundary"},
      {"boundary without permission", [](auto& in) { in.FinalAssistantAfterActivitySeq = 3; }, true,
       "invalid final assistant activity boundary"},
      {"run status running", [](auto& in) { in.RunStatus = "running"; }, true,
       "run status must be terminal"},
  };
  // Each row changes its own fresh input, so no change leaks into the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinalizeConversationTaskRunInput in = ValidFinalizeInput();
    c.change(in);
    Result<FinalizeConversationTaskRunInput> got = internal::checkFinalizeConversationTaskRunInput(
        in, c.builders, Time::FromUnix(1800000000, 0));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), prefix + c.want);
  }
  // The boundary of 3 that the table refuses passes here, because AllowMissingFinalOutput is set
  // and the desired status trims to "completed", which the permission requires.
  FinalizeConversationTaskRunInput boundary = ValidFinalizeInput();
  boundary.AllowMissingFinalOutput = true;
  boundary.FinalAssistantAfterActivitySeq = 3;
  ZELNOR_EXPECT_OK(
      internal::checkFinalizeConversationTaskRunInput(boundary, true, Time::FromUnix(1, 0)));
}

}  // namespace
}  // namespace zelnor::database
