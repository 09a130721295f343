// The approval session mode of a thread: one row per (project, thread, owner) holding "ask" or
// "auto", with a revision and a log of idempotent mode commands. The owner is the project's owner
// (generationApprovalModeOwner), so all users of a project share, per thread, one mode row.
//
// Lock order: a task before its thread's mode row, the mode row before any approval batch. The
// lock, upsert and default functions (LockGenerationApprovalSessionMode and the two after it) run
// inside the caller's transaction (pass db.WithTx(tx)) and apply the owner rule themselves, so
// callers pass the task's user id:
//
//   Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
//     Result<AgentPlatformGenerationApprovalSessionModePO> mode =
//         EnsureGenerationApprovalSessionModeDefault(db.WithTx(tx), ctx, project, thread, user,
//                                                    "ask", runID, now);
//     ...
//   });
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"

namespace zelnor::database {

inline constexpr std::string_view kGenerationApprovalModeAsk = "ask";
inline constexpr std::string_view kGenerationApprovalModeAuto = "auto";

// The input of a mode command (by value). OccurredAt zero means now.
struct SetAgentPlatformGenerationApprovalSessionModeInput {
  std::string ProjectID;
  std::string ThreadID;
  std::string ClientModeID;  // the command's idempotency key
  std::string Mode;          // "ask" or "auto"
  int64_t OwnerUserID = 0;
  int64_t ActorUserID = 0;
  Time OccurredAt;
};

struct AgentPlatformGenerationApprovalSessionModeResult {
  AgentPlatformGenerationApprovalSessionModePO Mode;         // the mode as the command applied it
  AgentPlatformGenerationApprovalSessionModePO CurrentMode;  // the current row
  bool Idempotent = false;  // the command had been applied before; nothing was written
};

// The mode row of a thread and owner: "approval_mode_" + the OID-namespace UUIDv5 of
// "<trimmed project>:<trimmed thread>:<user>".
std::string GenerationApprovalSessionModeID(std::string_view projectID, std::string_view threadID,
                                            int64_t userID);

// The mode row of (project, thread, owner by the owner rule) read FOR UPDATE; none when there is
// none. Outside a transaction the lock lasts for the statement only. Ids are used as given.
Result<std::optional<AgentPlatformGenerationApprovalSessionModePO>>
LockGenerationApprovalSessionMode(const Database& db, const Context& ctx,
                                  std::string_view projectID, std::string_view threadID,
                                  int64_t ownerUserID);

// sweep replay: exempt UpsertGenerationApprovalSessionMode, the mode row's own key (project,
// thread) is its replay key; concurrent first writers end on one row
// (ConcurrentFirstWritersEndOnOneRow)
// sweep replay: exempt EnsureGenerationApprovalSessionModeDefault, the same key: an existing
// row is returned untouched, concurrent first writers end on one row
// Writes the mode row: creates it (revision 1; a concurrent first writer's row wins and is
// continued with) or, when mode, client mode id, source batch or actor differ, sets those and
// raises the revision. An unchanged row is left alone. Returns the row as written.
// ErrAgentPlatformGenerationApprovalConflict when the row cannot be read back after the insert.
Result<AgentPlatformGenerationApprovalSessionModePO> UpsertGenerationApprovalSessionMode(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    int64_t ownerUserID, int64_t actorUserID, std::string_view mode, std::string_view clientModeID,
    std::string_view sourceBatchID, Time now);

// The thread's mode row, created with mode and client mode id "bootstrap:<sourceRunID>" when the
// thread has none; an existing row is returned untouched whatever mode it holds (a default never
// overrides a mode that was set). The actor is the owner rule's fallback.
Result<AgentPlatformGenerationApprovalSessionModePO> EnsureGenerationApprovalSessionModeDefault(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    int64_t actorUserID, std::string_view mode, std::string_view sourceRunID, Time now);

// The thread's mode row (owner rule applied), read without a lock; none for blank ids, an owner id
// below 1 or no row.
Result<std::optional<AgentPlatformGenerationApprovalSessionModePO>>
GetAgentPlatformGenerationApprovalSessionMode(const Database& db, const Context& ctx,
                                              std::string_view projectID, std::string_view threadID,
                                              int64_t ownerUserID);

// The mode command, in one transaction behind the thread's newest live task (and, on PostgreSQL,
// behind any other submission of the same client mode id). A repeated command (same client mode
// id) writes nothing and answers Idempotent with the mode it applied. Errors:
// "set generation approval session mode: complete identity is required" for blank ids, user ids
// below 1 or a mode other than "ask"/"auto" (nothing read);
// ErrAgentPlatformGenerationApprovalConflict for a repeated id with another project, thread or
// mode, or a mode row missing or older than the command.
Result<AgentPlatformGenerationApprovalSessionModeResult>
SetAgentPlatformGenerationApprovalSessionMode(
    const Database& db, const Context& ctx,
    SetAgentPlatformGenerationApprovalSessionModeInput input);

}  // namespace zelnor::database
