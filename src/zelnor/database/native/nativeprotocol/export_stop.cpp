/*
 * Ends a paused native task through a row of the resume outbox that carries a stop reason and is
 * never posted. The enqueue derives the command id from the task id, writes the row once and then
 * closes the unposted resumes of the same pause, all in the caller's transaction. Later readers
 * recognise the stop by id and payload together, because its command type is the one plain resumes
 * use. A claimed stop is checked under locks when its run is read, and again, on records passed
 * in, when the finalisation decides whether it consumes the command.
 */
#include "zelnor/database/native/nativeprotocol/export_stop.h"

#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/native/nativeprotocol/export_stop_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox_internal.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;

// Uses its arguments and constants alone, with no clock or random value, so a second enqueue for
// the same pause builds an equal payload and passes as a replay. Delivery keeps its default, which
// counts as never posted.
NativeProtocolResumePayload exportStopPayload(const nativeprotocol::NativeProtocolBinding& binding,
                                              const nativeprotocol::Session& paused,
                                              const std::string& commandID) {
  NativeProtocolResumePayload p;
  p.StopReason = std::string(kExportStopReason);
  p.Binding = binding;
  p.Request.Resume.ConversationID = binding.APConversationID;
  // The paused session is part of the payload but not of the command id. Stopping task-1 at
  // ap-session-1 and later at ap-session-7 therefore meets the same row with another payload,
  // which is a conflict.
  p.Request.Resume.ResumeFrom = paused.ParentSessionID;
  p.Request.TenantID = binding.APTenantID;
  p.Request.UserID = std::to_string(binding.UserID);
  p.Request.IdempotencyKey = commandID;
  p.Request.Mode = std::string(nativeprotocol::kAPResumeMode);
  p.Request.Transport = std::string(nativeprotocol::kAPResumeTransport);
  p.Request.ReuseLastConfigOverride = true;
  return p;
}

// Closes the plain resumes of the paused session that were never posted, as a claim closes one
// whose pause is gone: their post is refused while the stop exists, so they would otherwise keep
// the run from being finalised. Posted resumes are left to their worker.
Status closeUnpostedResumes(const Context& ctx, const orm::Session& tx, std::string_view taskID,
                            std::string_view stopID, const nativeprotocol::Session& paused,
                            Time now) {
  // The stop itself was written just before as "pending" with the same type, so it has to be
  // excluded by id. Locking in command_id order keeps two transactions that run this query from
  // waiting on each other in a circle.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<AgentPlatformTaskCommandPO> rows,
      tx.Model<AgentPlatformTaskCommandPO>()
          .Where("task_id = ? AND command_type = ? AND status <> ? AND command_id <> ?", taskID,
                 nativeprotocol::kResumeCommandType, "succeeded", stopID)
          .Order("command_id")
          .ForUpdate()
          .All(ctx));
  for (AgentPlatformTaskCommandPO& row : rows) {
    NativeProtocolResumePayload p;
    // An undecodable row fails the enqueue instead of being skipped, since nothing else here tells
    // which pause it answers.
    if (Status st = decodeNativeProtocolResumePayload(row.PayloadJSON.text, &p); !st) {
      return Fail(st.error());
    }
    // The query narrows by task and type only; the payload decides the rest. Stops, resumes of
    // another conversation or session, and deliveries with any trace of a post stay untouched.
    if (!p.StopReason.empty() || p.Request.Resume.ConversationID != paused.ConversationID ||
        p.Request.Resume.ResumeFrom != paused.ParentSessionID ||
        p.Delivery.Certainty() != kDeliveryNeverPosted) {
      continue;
    }
    // The error code is what tells this closed row from a resume that was really delivered, as
    // both end as "succeeded".
    row.Status = "succeeded";
    row.LastErrorCode = std::string(kCanceledBeforeDispatchCode);
    row.NextAttemptAt.reset();
    if (Status st = saveNativeProtocolDelivery(ctx, tx, row, p, now); !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

}  // namespace

// One fixed id per task: "task-1" gives "native-export-stop-task-1". Repeated enqueues meet on one
// row, and a single lookup by id answers whether the task is stopped.
std::string nativeExportStopCommandID(std::string_view taskID) {
  return std::string(kExportStopCommandPrefix) + std::string(taskID);
}

Result<std::string> EnqueueNativeExportStop(const Context& ctx, const orm::Session& tx,
                                            const nativeprotocol::NativeProtocolBinding& binding,
                                            const nativeprotocol::Session& paused) {
  // Checked on the bare task id, because once the prefix is added a blank id no longer looks
  // blank.
  if (Status st = CheckCallerID("task id", binding.TaskID); !st) return Fail(st.error());
  const std::string id = nativeExportStopCommandID(binding.TaskID);
  Result<std::string> payload =
      EncodeNativeProtocolResumePayload(exportStopPayload(binding, paused, id));
  if (!payload) return Fail(payload.error());
  const Time now = tx.Now().UTC();
  AgentPlatformTaskCommandPO row;
  row.CommandID = id;
  row.TaskID = binding.TaskID;
  row.CommandType = std::string(nativeprotocol::kResumeCommandType);
  row.IdempotencyKey = id;
  row.PayloadJSON = orm::Json(*payload);
  row.Status = "pending";
  row.Attempts = 0;
  row.CreatedAt = now;
  row.UpdatedAt = now;
  // Written before any resume is closed, so a conflicting stored stop returns while the other
  // commands are still unchanged. On a replay the closing below runs again and also catches
  // resumes added since the first call.
  if (Status st = writeNativeProtocolCommandOnce(ctx, tx, row); !st) return Fail(st.error());
  if (Status st = closeUnpostedResumes(ctx, tx, binding.TaskID, id, paused, now); !st) {
    return Fail(st.error());
  }
  return id;
}

Result<bool> NativeExportStopRequested(const Context& ctx, const orm::Session& tx,
                                       std::string_view taskID) {
  if (BlankID(taskID)) return false;
  const std::string id = nativeExportStopCommandID(taskID);
  AgentPlatformTaskCommandPO row;
  Status st = tx.Model<AgentPlatformTaskCommandPO>().Where("command_id = ?", id).First(ctx, &row);
  if (!st) {
    // Only a missing row means "no stop"; another read error must not be taken for permission to
    // resume.
    if (st.error().Is(orm::ErrRecordNotFound)) return false;
    return Fail(st.error());
  }
  NativeProtocolResumePayload p;
  // The status is not examined, so a stop that is already finished still answers true. The order
  // of the tests matters: p is filled by the decode, and the fields after it are read only when
  // that succeeded.
  if (row.TaskID != taskID || row.CommandType != nativeprotocol::kResumeCommandType ||
      row.IdempotencyKey != row.CommandID ||
      !decodeNativeProtocolResumePayload(row.PayloadJSON.text, &p) ||
      p.StopReason != kExportStopReason || p.Binding.TaskID != taskID) {
    return Fail(Errorf("%w: command %s is not an export stop", ErrConflict, id));
  }
  return true;
}

Result<AgentPlatformRunPO> ReadNativeExportStop(const Database& db, const Context& ctx,
                                                const NativeProtocolResumeClaim& claim) {
  if (Status st = CheckCallerID("export stop command id", claim.CommandID); !st) {
    return Fail(st.error());
  }
  AgentPlatformRunPO run;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<LockedNativeProtocolDelivery> locked =
        lockNativeProtocolDelivery(ctx, tx, claim.CommandID, claim.Payload.Binding.Route());
    if (!locked) return Fail(locked.error());
    const AgentPlatformTaskCommandPO& cmd = locked->Command;
    // The attempt number is the fence: a claim made at attempt 1 is refused once the row shows
    // attempt 2, even though the status is "processing" again.
    if (cmd.Status != "processing" || cmd.Attempts != claim.Attempt) {
      return Errorf("%w: export stop %s is no longer held by attempt %d", ErrConflict,
                    claim.CommandID, claim.Attempt);
    }
    // Tests the locked row and task rather than the payload the claim carries, which may be older
    // than the stored state.
    if (cmd.CommandID != nativeExportStopCommandID(locked->Task.TaskID) ||
        !nativeProtocolPauseCurrent(*locked) || locked->Payload.StopReason != kExportStopReason ||
        locked->Payload.Delivery.Certainty() != kDeliveryNeverPosted) {
      return Errorf("%w: %s is not a current export stop", ErrConflict, claim.CommandID);
    }
    run = locked->Run;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return run;
}

bool NativeExportStopClaim(const AgentPlatformTaskCommandPO* command,
                           const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run,
                           const FinalizeConversationTaskRunInput& input) {
  if (command == nullptr || command->CommandType != nativeprotocol::kResumeCommandType ||
      command->CommandID != nativeExportStopCommandID(task.TaskID)) {
    return false;
  }
  // Only the two statuses are trimmed; the error code and command status must match exactly. The
  // command has to end as "succeeded" although task and run fail, because stopping them was its
  // purpose.
  if (TrimSpace(input.DesiredTaskStatus) != "failed" || TrimSpace(input.RunStatus) != "failed" ||
      input.SafeErrorCode != kExportStopReason || input.CommandFinalStatus != "succeeded") {
    return false;
  }
  NativeProtocolResumePayload p;
  if (!decodeNativeProtocolResumePayload(command->PayloadJSON.text, &p)) return false;
  // Ties the stop to the session the run is on now: a stop written for ap-session-1 no longer
  // matches once the run has moved to ap-session-2. An undecodable payload has already answered
  // false above, not an error.
  return p.StopReason == kExportStopReason && p.Binding.TaskID == task.TaskID &&
         p.Binding.RunID == run.RunID && p.Binding.APConversationID == run.PlatformConversationID &&
         p.Request.Resume.ResumeFrom == run.PlatformSessionID &&
         p.Delivery.Certainty() == kDeliveryNeverPosted;
}

}  // namespace zelnor::database
