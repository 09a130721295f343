// The export stop of a native task whose video export failed: a resume command with the fixed id
// "native-export-stop-" + task id and the stop reason "video_export_failed" that is never posted
// to the runtime. While a task holds it, its pause is not resumed and its invocations are
// refused; the worker that claims it reads the run to stop and finalises the run as failed.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/finalize_input.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

inline constexpr std::string_view kExportStopCommandPrefix = "native-export-stop-";

// Writes the task's export stop into the resume outbox in the open transaction tx ("pending",
// attempts 0, created and updated now), answering the paused session: inserted with ON CONFLICT
// DO NOTHING and read back; a stored row of another task, type or key, or with another payload,
// is nativeprotocol::ErrConflict. Writing it again is a replay. Every plain resume of the same
// paused session that is not "succeeded" and was never posted is then closed as a claim closes one
// whose pause is gone ("succeeded", "canceled_before_dispatch", no next attempt), its row locked
// after the task and run the caller holds; a worker that held it fails its fence. Posted resumes
// are left as they are (the run's finalisation waits for them). Returns the command id (the
// caller's advance takes it).
Result<std::string> EnqueueNativeExportStop(const Context& ctx, const orm::Session& tx,
                                            const nativeprotocol::NativeProtocolBinding& binding,
                                            const nativeprotocol::Session& paused);

// Whether the task holds its export stop, read without a lock in the open transaction tx. No row
// is false; a row under the export stop's id that is not one is false with
// nativeprotocol::ErrConflict; read errors are returned. A blank task id is false, unsent.
Result<bool> NativeExportStopRequested(const Context& ctx, const orm::Session& tx,
                                       std::string_view taskID);

// In one transaction: locks the claimed export stop (lockNativeProtocolDelivery under the route of
// the claim's binding) and returns the run to stop while the claim holds (processing, same
// attempt), the task and run are live on the stopped session and the delivery was never posted;
// else nativeprotocol::ErrConflict.
Result<AgentPlatformRunPO> ReadNativeExportStop(const Database& db, const Context& ctx,
                                                const NativeProtocolResumeClaim& claim);

// Whether the finalisation of this task and run consumes the claimed command as the task's
// export stop (both failed with "video_export_failed", the command succeeding, its payload an
// unposted export stop of this run's session). Reads and writes nothing; command may be null.
bool NativeExportStopClaim(const AgentPlatformTaskCommandPO* command,
                           const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run,
                           const FinalizeConversationTaskRunInput& input);

}  // namespace zelnor::database
