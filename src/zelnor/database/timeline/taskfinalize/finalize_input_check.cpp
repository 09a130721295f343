/*
 * Copies a finalisation's input, trims the identifiers and statuses, and passes the copy through a
 * chain of checks in which the first failure decides the error. The checks read the trimmed copy,
 * so a field of spaces counts as missing and " completed" counts as terminal. No database is
 * touched; the finalisation goes on with the returned copy.
 */
#include "zelnor/database/timeline/taskfinalize/finalize_input_check.h"

#include <string>
#include <string_view>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/nativeprotocol/cursors.h"

namespace zelnor::database {

namespace {

// Exact and case-sensitive, so trimming has to come first. It serves both the desired task status
// and the run status.
bool terminalTaskStatus(std::string_view s) {
  return s == "completed" || s == "failed" || s == "canceled";
}

void trim(std::string& s) { s = std::string(TrimSpace(s)); }

}  // namespace

namespace internal {

Result<FinalizeConversationTaskRunInput> checkFinalizeConversationTaskRunInput(
    const FinalizeConversationTaskRunInput& input, bool buildersGiven, const Time& now) {
  FinalizeConversationTaskRunInput in = input;
  // CommandID, the error texts and the payload are not in this list and keep their spaces in the
  // returned copy.
  for (std::string* s : {&in.TaskID, &in.RunID, &in.SourceEventID, &in.PlatformSSEID, &in.RunStatus,
                         &in.DesiredTaskStatus}) {
    trim(*s);
  }
  if (in.TaskID.empty() || in.RunID.empty() || in.SourceEventID.empty() || in.RunStatus.empty()) {
    return Fail(Errorf(
        "finalize agent platform task run: task, run, source event and status are required"));
  }
  if (!terminalTaskStatus(in.DesiredTaskStatus)) {
    return Fail(Errorf("finalize agent platform task run: desired task status must be terminal"));
  }
  if (!buildersGiven) {
    return Fail(Errorf("finalize agent platform task run: payload builders are required"));
  }
  if (in.AllowMissingFinalOutput && in.DesiredTaskStatus != "completed") {
    return Fail(Errorf(
        "finalize agent platform task run: missing final output is only allowed for completed "
        "tasks"));
  }
  // A boundary of 0 passes either way, 3 passes with AllowMissingFinalOutput and fails without it.
  // The check above ties that permission to "completed", so a positive boundary implies a
  // completed task.
  if (in.FinalAssistantAfterActivitySeq < 0 ||
      (in.FinalAssistantAfterActivitySeq > 0 && !in.AllowMissingFinalOutput)) {
    return Fail(
        Errorf("finalize agent platform task run: invalid final assistant activity boundary"));
  }
  if (!terminalTaskStatus(in.RunStatus)) {
    return Fail(Errorf("finalize agent platform task run: run status must be terminal"));
  }
  // An empty cursor is allowed and skips the parse. The parsed value is dropped and the text stays
  // as given.
  if (!in.PlatformSSEID.empty()) {
    if (Result<nativeprotocol::NativeStreamID> cursor =
            nativeprotocol::ParseNativeStreamID(in.PlatformSSEID);
        !cursor) {
      return Fail(Errorf("finalize agent platform task run: %w", cursor.error()));
    }
  }
  // Texts the tables cannot hold are refused here, before the transaction, not by the database.
  for (const std::string* s :
       {&in.TaskID, &in.RunID, &in.SourceEventID, &in.PlatformSSEID, &in.RunStatus,
        &in.RunTerminalPayloadJSON, &in.RunErrorCode, &in.RunErrorMessage, &in.DesiredTaskStatus,
        &in.SafeErrorCode, &in.SafeErrorMessage, &in.CommandID, &in.CommandFinalStatus,
        &in.CommandErrorCode, &in.RelatedCommandID, &in.RelatedCommandStatus}) {
    if (!StorableText(*s)) {
      return Fail(
          Errorf("finalize agent platform task run: texts must be UTF-8 without NUL bytes"));
    }
  }
  if (in.ObservedPlatformSessionID && !StorableText(*in.ObservedPlatformSessionID)) {
    return Fail(Errorf("finalize agent platform task run: texts must be UTF-8 without NUL bytes"));
  }
  if (in.OccurredAt.IsZero()) in.OccurredAt = now.UTC();
  return in;
}

}  // namespace internal
}  // namespace zelnor::database
