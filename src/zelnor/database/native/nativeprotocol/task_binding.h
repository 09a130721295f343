// The one-time binding of an agent task to its runtime conversation, and the task lock that every
// protocol write of a bound task starts with.
//
// Lock order: the task row, then its run row (both FOR UPDATE); every protocol write of a bound
// task takes them in this order before any other row.
//
//   Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
//     Result<AgentPlatformRunPO> run = LockNativeProtocolTask(ctx, tx, binding);
//     if (!run) return Fail(run.error());
//     ...
//   });
//
// The binding record, its route, the start contract and CompareNativeProtocolJSON are pure code in
// the protocol library (zelnor_nativeprotocol: binding.h, route.h, start_contract.h), which links
// no database family; this store half is a family above tasks and agent. A mismatch under
// LockNativeProtocolTask is ErrConflict. BindNativeProtocolTask refuses an invalid binding before
// any statement and compares a stored binding canonically under the lock (jsonb re-renders it): the
// same binding is a replay, another is ErrConflict.
#pragma once

#include <optional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Locks the binding's task ("task_id = ?") and then its run ("run_id = ? AND task_id = ?") FOR
// UPDATE in the open transaction tx and returns the locked run. Read errors (the ORM's
// record-not-found error for a missing row) come back unchanged; rows that no longer agree with
// the binding are nativeprotocol::ErrConflict: the task of experience version 2 with the binding's
// owner, project, thread, conversation and current run, no cancel request, not finished, "running"
// or "waiting_user"; the run with the binding's project, thread, conversation, runtime
// conversation and preset, "running" and not finished.
Result<AgentPlatformRunPO> LockNativeProtocolTask(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding);

// The stored binding of the task, read without a lock in tx. The read's error (the ORM's
// not-found error for an unbound task) comes back unchanged; a payload that does not decode is
// nativeprotocol::ErrConflict.
Result<nativeprotocol::NativeProtocolBinding> ReadNativeProtocolTaskBinding(
    const Context& ctx, const orm::Session& tx, std::string_view taskID);

// Binds the task once, in one transaction on db (a savepoint on a handle bound to a caller's
// transaction). An invalid binding is nativeprotocol::ErrInvalid with no statement sent. Under the
// task lock: a stored binding is compared canonically with this one (the same: a replay, nothing
// written; another: ErrConflict); the first binding needs a "running" task without an active
// question, approval, approval batch or native approval batch and without native generation
// batches (else ErrConflict).
Status BindNativeProtocolTask(const Database& db, const Context& ctx,
                              const nativeprotocol::NativeProtocolBinding& binding);

// Binds the task of a run whose start the runtime accepted, inside the caller's transaction tx
// (the one that records the accepted start). Without a contract it does nothing. With one, the run
// must be the task's root run with a root message and run scope "task" (else ErrConflict); the
// binding is built from the task, the run, the contract and the runtime conversation the start
// was accepted on and bound through BindNativeProtocolTask on db bound to tx.
Status BindNativeProtocolAcceptedStart(
    const Database& db, const Context& ctx, const orm::Session& tx, const AgentPlatformTaskPO& task,
    const AgentPlatformRunPO& run,
    const std::optional<nativeprotocol::NativeProtocolStartContract>& contract,
    std::string_view apConversationID);

}  // namespace zelnor::database
