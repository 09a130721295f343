/*
 * Keeps one approval mode row per project, thread and resolved owner, plus a log row for each mode
 * command applied. Writers resolve the owner first, because both the lookup and the derived row id
 * depend on it; the upsert then locks the row and inserts only if none is there, while the default
 * inserts first and locks after. The mode command runs the upsert in a transaction that locks the
 * newest live task, then on PostgreSQL the command id, then reads the log, and touches the mode
 * row last. A command already in the log writes nothing: its answer is rebuilt from the log row
 * and the current mode row.
 */
#include "zelnor/database/native/generation/session_mode.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/advisory_keys.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/approvals.h"
#include "zelnor/database/native/generation/session_mode_internal.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using SessionModePO = AgentPlatformGenerationApprovalSessionModePO;
using SessionModeCommandPO = AgentPlatformGenerationApprovalSessionModeCommandPO;

// The tests hold their own copy of this text and compare it exactly, so the two change together.
constexpr std::string_view kModeCommandIdentityRequired =
    "set generation approval session mode: complete identity is required";

// The caller's text a mode write sends: refused (nativeprotocol::ErrInvalid) before any statement
// when one holds a NUL byte or invalid UTF-8.
Status modeTextsStorable(std::string_view what, std::initializer_list<std::string_view> texts) {
  // The first text that fails ends the check; the message names the operation but not which text
  // it was.
  for (std::string_view text : texts) {
    if (!StorableText(text)) {
      return Errorf("%s: %w: text with a NUL byte or invalid UTF-8", what,
                    nativeprotocol::ErrInvalid);
    }
  }
  return Ok();
}

// The match is exact, so "Auto" and " auto" both fail, and the mode command trims before asking.
// The upsert and default functions do not ask: they store the mode they are given.
bool modeValid(std::string_view mode) {
  return mode == kGenerationApprovalModeAsk || mode == kGenerationApprovalModeAuto;
}

// The mode row of (project, thread, user) as the query q reads it; none when there is none.
Result<std::optional<SessionModePO>> modeFirst(const Context& ctx,
                                               const orm::Query<SessionModePO>& q) {
  return q.FirstOrNone(ctx);
}

// The mode row of an owner already resolved, FOR UPDATE.
Result<std::optional<SessionModePO>> modeLockOwned(const Database& db, const Context& ctx,
                                                   std::string_view projectID,
                                                   std::string_view threadID, int64_t owner) {
  // Takes the resolved owner so that a caller that also needs it to build a new row reads projects
  // once. With no matching row there is nothing to lock, which is why a first write relies on the
  // insert below to settle races.
  return modeFirst(ctx, db.DB.Model<SessionModePO>()
                            .Where("project_id = ? AND thread_id = ? AND user_id = ?",
                                   std::string(projectID), std::string(threadID), owner)
                            .ForUpdate());
}

// Inserts row unless (project_id, thread_id, user_id) already has one.
// The conflict target is every unique constraint, not only (project_id, thread_id, user_id): the
// row's id is derived from that triple, so two first writers racing on it also meet on the primary
// key, which a target naming only the triple would leave to fail with a unique violation instead of
// letting the loser continue with the winner's row.
Status modeInsertIfAbsent(const Database& db, const Context& ctx, SessionModePO row) {
  // The count is not looked at, as a skipped insert is no error here. Callers learn whose row
  // stands by locking and reading it afterwards.
  Result<int64_t> n =
      db.DB.Model<SessionModePO>().OnConflict(orm::OnConflict::DoNothing()).Create(ctx, &row);
  if (!n) return Fail(n.error());
  return Ok();
}

// Locks the thread's newest live task, so that the command runs behind the task's own
// transactions (which lock the task before the mode row). No live task is fine.
Status modeLockNewestLiveTask(const Database& db, const Context& ctx, std::string_view projectID,
                              std::string_view threadID) {
  // Only the lock is wanted, so the rows go unread. Ordering by created_at with task_id as
  // tie-breaker makes commands on one thread pick the same task, and so queue on it.
  Result<orm::ResultSet> rows =
      db.DB.Table("agent_platform_tasks")
          .Select("task_id")
          .Where("project_id = ? AND thread_id = ? AND status IN (?, ?)", std::string(projectID),
                 std::string(threadID), std::string("running"), std::string("waiting_user"))
          .Order("created_at DESC, task_id DESC")
          .Limit(1)
          .ForUpdate()
          .Rows(ctx);
  if (!rows) return Fail(rows.error());
  return Ok();
}

}  // namespace

// The id depends on nothing but the triple, so writers racing to create a thread's first row
// compute the same primary key. For " project-1 ", "thread-1" and 7 the hashed name is
// "project-1:thread-1:7".
std::string GenerationApprovalSessionModeID(std::string_view projectID, std::string_view threadID,
                                            int64_t userID) {
  std::string name;
  name.append(TrimSpace(projectID));
  name.push_back(':');
  name.append(TrimSpace(threadID));
  name.push_back(':');
  name.append(std::to_string(userID));
  return "approval_mode_" + UUIDv5(kNamespaceOID, name);
}

Result<int64_t> generationApprovalModeOwner(const Database& db, const Context& ctx,
                                            std::string_view projectID, int64_t fallbackUserID) {
  if (TrimSpace(projectID).empty()) return fallbackUserID;
  // PostgreSQL skips this probe, so a missing projects table there comes back as a read error
  // instead of the fallback.
  if (db.DB.Dialect() != orm::kPostgres) {
    Result<bool> has = db.DB.HasTable(ctx, "projects");
    if (!has) return Fail(has.error());
    if (!*has) return fallbackUserID;
  }
  int64_t owner = 0;
  // The id is bound as given; trimming above serves the blank test alone. With fallback 3, a
  // project stored with user 7 gives 7, while a stored 0 or no row gives 3.
  Result<bool> found =
      db.DB.ScanRow(ctx, &owner, "SELECT user_id FROM projects WHERE project_id = ? LIMIT 1",
                    std::string(projectID));
  if (!found) return Fail(found.error());
  if (*found && owner > 0) return owner;
  return fallbackUserID;
}

// The mode command uses this on a replay, where the current row has to be held and compared but
// not changed.
Result<std::optional<SessionModePO>> LockGenerationApprovalSessionMode(const Database& db,
                                                                       const Context& ctx,
                                                                       std::string_view projectID,
                                                                       std::string_view threadID,
                                                                       int64_t ownerUserID) {
  // Ids no row can hold name no row.
  if (!StorableText(projectID) || !StorableText(threadID)) return std::optional<SessionModePO>();
  Result<int64_t> owner = generationApprovalModeOwner(db, ctx, projectID, ownerUserID);
  if (!owner) return Fail(owner.error());
  return modeLockOwned(db, ctx, projectID, threadID, *owner);
}

Result<SessionModePO> UpsertGenerationApprovalSessionMode(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    int64_t ownerUserID, int64_t actorUserID, std::string_view mode, std::string_view clientModeID,
    std::string_view sourceBatchID, Time now) {
  if (Status st = modeTextsStorable("upsert generation approval session mode",
                                    {projectID, threadID, mode, clientModeID, sourceBatchID});
      !st) {
    return Fail(st.error());
  }
  Result<int64_t> owner = generationApprovalModeOwner(db, ctx, projectID, ownerUserID);
  if (!owner) return Fail(owner.error());
  // The row stays locked from here to the end of the caller's transaction, so the comparison and
  // the revision step below cannot interleave with another writer's.
  Result<std::optional<SessionModePO>> locked = modeLockOwned(db, ctx, projectID, threadID, *owner);
  if (!locked) return Fail(locked.error());
  if (!locked->has_value()) {
    SessionModePO row;
    row.SessionModeID = GenerationApprovalSessionModeID(projectID, threadID, *owner);
    row.ProjectID = std::string(projectID);
    row.ThreadID = std::string(threadID);
    row.UserID = *owner;
    row.Mode = std::string(mode);
    row.Revision = 1;
    row.ClientModeID = std::string(clientModeID);
    row.GrantedBy = actorUserID;
    row.SourceBatchID = std::string(sourceBatchID);
    row.CreatedAt = now;
    row.UpdatedAt = now;
    if (Status st = modeInsertIfAbsent(db, ctx, std::move(row)); !st) return Fail(st.error());
    // The row that now exists may be another writer's, so it is read back under lock and goes
    // through the same comparison as an old one. If our insert won, nothing differs and revision 1
    // is returned; if it lost to a row with other values, that row is changed and goes from 1 to
    // 2.
    locked = modeLockOwned(db, ctx, projectID, threadID, *owner);
    if (!locked) return Fail(locked.error());
    if (!locked->has_value()) return Fail(ErrAgentPlatformGenerationApprovalConflict);
  }
  SessionModePO row = std::move(**locked);
  // The time is not compared, so repeating a write later leaves UpdatedAt where it was.
  if (row.Mode == mode && row.ClientModeID == clientModeID && row.SourceBatchID == sourceBatchID &&
      row.GrantedBy == actorUserID) {
    return row;
  }
  // The id, the key columns and CreatedAt keep their values; only the compared fields, the
  // revision and UpdatedAt move.
  row.Mode = std::string(mode);
  row.ClientModeID = std::string(clientModeID);
  row.SourceBatchID = std::string(sourceBatchID);
  row.GrantedBy = actorUserID;
  row.Revision += 1;
  row.UpdatedAt = now;
  if (Status st = db.DB.Save(ctx, &row); !st) return Fail(st.error());
  return row;
}

Result<SessionModePO> EnsureGenerationApprovalSessionModeDefault(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    int64_t actorUserID, std::string_view mode, std::string_view sourceRunID, Time now) {
  if (Status st = modeTextsStorable("ensure generation approval session mode",
                                    {projectID, threadID, mode, sourceRunID});
      !st) {
    return Fail(st.error());
  }
  Result<int64_t> owner = generationApprovalModeOwner(db, ctx, projectID, actorUserID);
  if (!owner) return Fail(owner.error());
  SessionModePO row;
  row.SessionModeID = GenerationApprovalSessionModeID(projectID, threadID, *owner);
  row.ProjectID = std::string(projectID);
  row.ThreadID = std::string(threadID);
  row.UserID = *owner;
  row.Mode = std::string(mode);
  row.Revision = 1;
  // A default writes no command log row, so this id marks where the row came from and is not
  // something the mode command can replay.
  row.ClientModeID = "bootstrap:" + std::string(sourceRunID);
  row.GrantedBy = actorUserID;
  row.CreatedAt = now;
  row.UpdatedAt = now;
  // Inserts without looking first, since a row already there makes the insert do nothing. The
  // values built above are therefore only an offer, and the result is whatever row is read back
  // under lock.
  if (Status st = modeInsertIfAbsent(db, ctx, std::move(row)); !st) return Fail(st.error());
  Result<std::optional<SessionModePO>> locked = modeLockOwned(db, ctx, projectID, threadID, *owner);
  if (!locked) return Fail(locked.error());
  if (!locked->has_value()) return Fail(ErrAgentPlatformGenerationApprovalConflict);
  return std::move(**locked);
}

Result<std::optional<SessionModePO>> GetAgentPlatformGenerationApprovalSessionMode(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    int64_t ownerUserID) {
  // Trims here, unlike the lock function, so " project-1 " finds the row stored under "project-1".
  projectID = TrimSpace(projectID);
  threadID = TrimSpace(threadID);
  if (projectID.empty() || threadID.empty() || ownerUserID <= 0 || !StorableText(projectID) ||
      !StorableText(threadID)) {
    return std::optional<SessionModePO>();
  }
  Result<int64_t> owner = generationApprovalModeOwner(db, ctx, projectID, ownerUserID);
  if (!owner) return Fail(owner.error());
  // The mode can change as soon as it has been read; code that must hold it goes through
  // LockGenerationApprovalSessionMode.
  return modeFirst(ctx, db.DB.Model<SessionModePO>().Where(
                            "project_id = ? AND thread_id = ? AND user_id = ?",
                            std::string(projectID), std::string(threadID), *owner));
}

Result<AgentPlatformGenerationApprovalSessionModeResult>
SetAgentPlatformGenerationApprovalSessionMode(
    const Database& db, const Context& ctx,
    SetAgentPlatformGenerationApprovalSessionModeInput input) {
  // Trimming comes before the checks and the log lookup, so a padded repeat of a client mode id
  // still meets its logged command.
  input.ProjectID = std::string(TrimSpace(input.ProjectID));
  input.ThreadID = std::string(TrimSpace(input.ThreadID));
  input.ClientModeID = std::string(TrimSpace(input.ClientModeID));
  input.Mode = std::string(TrimSpace(input.Mode));
  if (input.ProjectID.empty() || input.ThreadID.empty() || input.ClientModeID.empty() ||
      input.OwnerUserID <= 0 || input.ActorUserID <= 0 || !modeValid(input.Mode)) {
    return Fail(Error::New(std::string(kModeCommandIdentityRequired)));
  }
  // Mode is left out of this list because modeValid has already narrowed it to "ask" or "auto".
  if (Status st = modeTextsStorable("set generation approval session mode",
                                    {input.ProjectID, input.ThreadID, input.ClientModeID});
      !st) {
    return Fail(st.error());
  }
  // Taken once, before the transaction, so the mode row and the log row of one command carry the
  // same time.
  const Time now = NormalizeAgentPlatformGenerationApprovalTime(input.OccurredAt);
  using ModeResult = AgentPlatformGenerationApprovalSessionModeResult;
  return db.DB.Transaction<ModeResult>(ctx, [&](orm::Session& tx) -> Result<ModeResult> {
    // The helpers must run on txdb: through db their statements would fall outside this
    // transaction, and their locks would not last until its end.
    const Database txdb = db.WithTx(tx);
    // The task comes first because task transactions take the two in that order; locking the mode
    // row first could leave each side waiting for the other.
    if (Status locked = modeLockNewestLiveTask(txdb, ctx, input.ProjectID, input.ThreadID);
        !locked) {
      return Fail(locked.error());
    }
    // Without this lock two submissions of one command that both find no command row would both
    // apply it, and the second would fail on the command log's key.
    if (tx.Dialect() == orm::kPostgres) {
      // The lock lasts until the transaction ends, so a waiting repeat reads the log only after
      // the first submission has committed or rolled back.
      if (Status lock = tx.AdvisoryXactLock(
              ctx, AdvisoryLockKey("agent_platform_generation_approval_mode_command",
                                   input.ClientModeID));
          !lock) {
        return Fail(lock.error());
      }
    }
    // Searched by client mode id alone, so an id reused for another thread or project is found and
    // refused below instead of being applied a second time.
    ZELNOR_ASSIGN_OR_RETURN(std::optional<SessionModeCommandPO> command,
                            tx.Model<SessionModeCommandPO>()
                                .Where("client_mode_id = ?", input.ClientModeID)
                                .FirstOrNone(ctx));
    if (!command) {
      Result<SessionModePO> row = UpsertGenerationApprovalSessionMode(
          txdb, ctx, input.ProjectID, input.ThreadID, input.OwnerUserID, input.ActorUserID,
          input.Mode, input.ClientModeID, "", now);
      if (!row) return Fail(row.error());
      SessionModeCommandPO applied;
      applied.ClientModeID = input.ClientModeID;
      applied.SessionModeID = row->SessionModeID;
      applied.ProjectID = input.ProjectID;
      applied.ThreadID = input.ThreadID;
      // The log's UserID is the acting user, whereas the mode row's UserID is the resolved owner;
      // SessionModeID ties the two rows together.
      applied.UserID = input.ActorUserID;
      applied.Mode = input.Mode;
      applied.AppliedRevision = row->Revision;
      applied.CreatedAt = now;
      // A failure here also undoes the mode change, so a retry finds no trace of the command and
      // starts afresh.
      if (Status created = tx.Create(ctx, &applied); !created) return Fail(created.error());
      ModeResult result;
      // Copy first, then move: the other order would copy from a row already moved from.
      result.Mode = *row;
      result.CurrentMode = std::move(*row);
      result.Idempotent = false;
      return result;
    }
    // Neither the actor nor the owner id is compared, so a repeat sent by another user counts as a
    // replay.
    if (command->ProjectID != input.ProjectID || command->ThreadID != input.ThreadID ||
        command->Mode != input.Mode) {
      return Fail(ErrAgentPlatformGenerationApprovalConflict);
    }
    Result<std::optional<SessionModePO>> current = LockGenerationApprovalSessionMode(
        txdb, ctx, input.ProjectID, input.ThreadID, input.OwnerUserID);
    if (!current) return Fail(current.error());
    // Revisions only rise, so a row below the logged one cannot descend from what the command
    // wrote. Logged 5 against row 1 is a conflict; logged 1 against row 2 is an ordinary replay.
    if (!current->has_value() || (*current)->Revision < command->AppliedRevision) {
      return Fail(ErrAgentPlatformGenerationApprovalConflict);
    }
    ModeResult result;
    // Mode is the current row with just its mode and revision put back. After cmd-1 "auto" and
    // cmd-2 "ask", replaying cmd-1 gives Mode "auto" at 1 and CurrentMode "ask" at 2, while the
    // client mode id, granter and times in both are the current row's.
    result.CurrentMode = **current;
    result.Mode = std::move(**current);
    result.Mode.Mode = command->Mode;
    result.Mode.Revision = command->AppliedRevision;
    result.Idempotent = true;
    return result;
  });
}

}  // namespace zelnor::database
