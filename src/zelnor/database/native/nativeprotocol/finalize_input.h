// What the host hands the finalisation of a task run: the terminal outcome of the run and of its
// task, and the task commands the finalisation settles with it. Fields marked trimmed are trimmed
// of white space before any use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelnor/base/time.h"

namespace zelnor::database {

struct FinalizeConversationTaskRunInput {
  std::string TaskID;  // trimmed; required
  std::string RunID;   // trimmed; required; the task's current run
  // The runtime session in which the terminal state was observed; absent when the caller has none.
  std::optional<std::string> ObservedPlatformSessionID;
  std::string SourceEventID;  // trimmed; required: the idempotency root of the events written
  std::string PlatformSSEID;  // trimmed; the runtime stream cursor of the terminal frame
  std::string RunStatus;      // trimmed; required: "completed", "failed" or "canceled"
  std::string RunTerminalPayloadJSON;  // may be empty
  std::string RunErrorCode;
  std::string RunErrorMessage;
  std::string DesiredTaskStatus;  // trimmed: "completed", "failed" or "canceled"
  std::string SafeErrorCode;      // the user-safe error of the task and its closed activities
  std::string SafeErrorMessage;
  bool AllowMissingFinalOutput = false;  // a completion without a final answer stays completed
  // Only assistant activities with a higher activity_seq may be the final answer; 0: no boundary.
  int64_t FinalAssistantAfterActivitySeq = 0;
  Time OccurredAt;  // the terminal observation; zero means now in UTC
  // On cancellation, running generation activities are republished as live copies.
  bool PreserveRunningGenerationActivities = false;
  std::string CommandID;             // the task command the caller claimed (may be empty)
  int64_t CommandAttempt = 0;        // its attempts when the caller claimed it
  std::string CommandFinalStatus;    // "succeeded" or "failed"
  std::string CommandErrorCode;      // last_error_code of the claimed and the related command
  std::string RelatedCommandID;      // a second task command to settle (may be empty)
  std::string RelatedCommandStatus;  // "succeeded" or "failed"
};

}  // namespace zelnor::database
