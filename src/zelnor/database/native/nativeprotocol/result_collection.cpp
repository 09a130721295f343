/*
 * Keeps one stored task command per paused session while plain tool calls of that pause still lack
 * feedback. The command's id is a hash of its own payload, so a repeated creation meets the same
 * row instead of adding a second one. The listing hands out due ids without locks; the claim then
 * checks one id again under row locks and either moves next_attempt_at forward as a lease or
 * closes the command. Waking clears next_attempt_at, which ends such a lease early. The status
 * stays "pending" through every claim and becomes "succeeded" only on closing.
 */
#include "zelnor/database/native/nativeprotocol/result_collection.h"

#include <string>

#include "zelnor/base/crypto.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/result_collection_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/database/native/nativeprotocol/resume_payload_internal.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

// The listing and the wake-up put all three parts into equality filters, so a route with an empty
// part is refused before a query is built.
bool collectionRouteComplete(const nativeprotocol::NativeProtocolRoute& r) {
  return !r.APBaseURL.empty() && !r.APTenantID.empty() && !r.BackendLane.empty();
}

// Closing is a success even for "task_closed": last_error_code merely holds the reason. The filter
// is the id alone, so the caller must hold the row's lock and have seen it pending. The row stays
// in the table, which is why a later creation with the same id finds it finished and does not
// start it again.
Status collectionClose(const Context& ctx, const orm::Session& tx, const std::string& id,
                       std::string_view code, Time now) {
  Result<int64_t> n = tx.Model<AgentPlatformTaskCommandPO>()
                          .Where("command_id = ?", id)
                          .UpdateColumns(ctx, orm::ColumnMap{{"status", std::string("succeeded")},
                                                             {"last_error_code", std::string(code)},
                                                             {"next_attempt_at", nullptr},
                                                             {"updated_at", now}});
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace

// CreatedAt is left out on purpose: the id is a hash of this JSON, and a time in it would give the
// same pause a new id on each creation.
const json::Record<NativeProtocolResultCollection>& NativeProtocolResultCollection::JsonRecord() {
  using C = NativeProtocolResultCollection;
  // Allocated once and never freed, so the returned reference stays valid even while other statics
  // are destroyed at exit.
  static const auto& r = *new auto(json::Record<C>("NativeProtocolResultCollection")
                                       .Field("binding", &C::Binding)
                                       .Field("session", &C::Session));
  return r;
}

// The claim computes this id again from the decoded payload and compares it with command_id. A
// change to the field names, their order or the marshalled form therefore makes collections that
// are already stored fail their claim with ErrConflict.
Result<std::string> nativeProtocolResultCollectionID(const NativeProtocolResultCollection& c) {
  Result<std::string> text = json::Marshal(c);
  if (!text) return Fail(text.error());
  return "native-results-" + Sha256Hex(*text);
}

Result<bool> nativeProtocolResultsPending(const Context& ctx, const nativeprotocol::Store& store,
                                          const nativeprotocol::NativeProtocolBinding& binding,
                                          const nativeprotocol::Session& session,
                                          const std::vector<nativeprotocol::PendingCall>& calls) {
  // Stops at the first call without feedback; an empty list, or one with approval calls only,
  // gives false.
  for (const nativeprotocol::PendingCall& call : calls) {
    if (call.Kind != nativeprotocol::kCallKindCall) continue;
    Result<nativeprotocol::Feedback> fb =
        store.ReadBoundFeedback(ctx, binding.Scope(), session, call);
    if (fb) continue;
    // Only not-found means a missing result. Any other error has to surface, because the claim
    // closes the collection on false and would otherwise settle it on a failed read.
    if (fb.error().Is(orm::ErrRecordNotFound)) return true;
    return Fail(fb.error());
  }
  return false;
}

Status ensureNativeProtocolResultCollection(const Context& ctx, const orm::Session& tx,
                                            const nativeprotocol::NativeProtocolBinding& binding,
                                            const nativeprotocol::Session& session,
                                            const std::vector<nativeprotocol::PendingCall>& calls) {
  Result<bool> pending =
      nativeProtocolResultsPending(ctx, nativeprotocol::NewStore(tx), binding, session, calls);
  if (!pending) return Fail(pending.error());
  // Nothing is written when no result is missing. A collection that exists from an earlier attempt
  // is left as it is; its next claim closes it.
  if (!*pending) return Ok();
  // The zero CreatedAt does not reach the payload or the id, as the JSON record has no such field.
  NativeProtocolResultCollection c{binding, session, Time()};
  Result<std::string> payload = json::Marshal(c);
  if (!payload) return Fail(payload.error());
  Result<std::string> id = nativeProtocolResultCollectionID(c);
  if (!id) return Fail(id.error());
  const Time now = tx.Now().UTC();
  AgentPlatformTaskCommandPO row;
  row.CommandID = *id;
  row.TaskID = binding.TaskID;
  row.CommandType = std::string(kResultCollectionCommandType);
  // The same value as command_id; the claim rejects a row in which the two differ.
  row.IdempotencyKey = *id;
  row.PayloadJSON = orm::Json(*payload);
  // next_attempt_at stays unset, which the listing reads as due at once.
  row.Status = "pending";
  row.CreatedAt = now;
  row.UpdatedAt = now;
  return writeNativeProtocolCommandOnce(ctx, tx, row);
}

Result<std::vector<std::string>> ListNativeProtocolResultCollections(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    Time now, int64_t limit, const std::vector<std::string>& taskIDs) {
  if (!collectionRouteComplete(route) || now.IsZero()) {
    return Fail(Errorf("%w: collection listing needs a route and a time", ErrConflict));
  }
  const std::vector<std::string> tasks = WithoutBlankIDs(taskIDs);
  // A list of blank ids only must not become an empty filter: {""} returns nothing, while {} lists
  // the collections of all tasks on the route.
  if (!taskIDs.empty() && tasks.empty()) return std::vector<std::string>{};
  if (Status st = ctx.Err(); !st) return Fail(st.error());
  orm::Query<void> q = db.DB.Table(std::string(TableOf<AgentPlatformTaskCommandPO>::kTable));
  if (!tasks.empty()) q.Where("?", IDIn(db.DB, "task_id", tasks));
  // A row without next_attempt_at sorts by updated_at. One created at 10:00:00 thus comes before
  // one whose next attempt is 10:00:10, and command_id settles ties.
  q.Where("command_type = ? AND status = ?", kResultCollectionCommandType, "pending")
      .Where("payload_json -> 'binding' ->> 'ap_base_url' = ?", route.APBaseURL)
      .Where("payload_json -> 'binding' ->> 'ap_tenant_id' = ?", route.APTenantID)
      .Where("payload_json -> 'binding' ->> 'backend_lane' = ?", route.BackendLane)
      .Where("next_attempt_at IS NULL OR next_attempt_at <= ?", now)
      .Order("COALESCE(next_attempt_at, updated_at) ASC, command_id ASC")
      .Limit(nativeProtocolListLimit(limit));
  // The ids are only candidates: another collector may claim or close one before the caller gets
  // to it, so the claim tests status and due time again.
  return q.Pluck<std::string>(ctx, "command_id");
}

Status WakeNativeProtocolResultCollections(const Database& db, const Context& ctx,
                                           std::string_view taskID,
                                           const nativeprotocol::NativeProtocolRoute& route) {
  if (BlankID(taskID) || !collectionRouteComplete(route)) {
    return Errorf("%w: waking collections needs a task and a route", ErrInvalid);
  }
  // Also ends a running lease: a collection claimed at 10:00:00 is next due at 10:00:30, but after
  // a wake-up at 10:00:05 it can be claimed right away. Finished commands are not touched, and
  // matching no row is not an error.
  Result<int64_t> n =
      db.DB.Model<AgentPlatformTaskCommandPO>()
          .Where("task_id = ? AND command_type = ? AND status = ?", taskID,
                 kResultCollectionCommandType, "pending")
          .Where("payload_json -> 'binding' ->> 'ap_base_url' = ?", route.APBaseURL)
          .Where("payload_json -> 'binding' ->> 'ap_tenant_id' = ?", route.APTenantID)
          .Where("payload_json -> 'binding' ->> 'backend_lane' = ?", route.BackendLane)
          .Update(ctx, "next_attempt_at", nullptr);
  if (!n) return Fail(n.error());
  return Ok();
}

// Success without a collection means that the command is finished, not yet due, or was closed by
// this very call. Facts that no longer fit together are errors, and the transaction then changes
// nothing.
Result<std::optional<NativeProtocolResultCollection>> ClaimNativeProtocolResultCollection(
    const Database& db, const Context& ctx, std::string_view commandID,
    const nativeprotocol::NativeProtocolRoute& route, Time now) {
  if (now.IsZero()) return Fail(Errorf("%w: collection claim without a time", ErrInvalid));
  if (Status st = CheckCallerID("collection command id", commandID); !st) return Fail(st.error());
  std::optional<NativeProtocolResultCollection> out;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Read without a lock because only the payload names the task and run. They are locked first
    // and the command last, which keeps the lock order at task, run, command.
    AgentPlatformTaskCommandPO unlocked;
    if (Status r = tx.Model<AgentPlatformTaskCommandPO>()
                       .Where("command_id = ? AND command_type = ?", commandID,
                              kResultCollectionCommandType)
                       .First(ctx, &unlocked);
        !r) {
      return Fail(r.error());
    }
    NativeProtocolResultCollection c;
    if (Status d = json::Unmarshal(unlocked.PayloadJSON.text, &c); !d) return Fail(d.error());
    const nativeprotocol::NativeProtocolBinding& b = c.Binding;
    Result<std::string> id = nativeProtocolResultCollectionID(c);
    if (!id) return Fail(id.error());
    // The recomputed id ties the payload to the command, and the other tests tie it to the
    // caller's route, the conversation and the task, before any row is locked on its word.
    if (!b.valid() || !(b.Route() == route) || c.Session.ConversationID != b.APConversationID ||
        c.Session.ParentSessionID.empty() || *id != unlocked.CommandID ||
        unlocked.TaskID != b.TaskID || unlocked.IdempotencyKey != unlocked.CommandID) {
      return Errorf("%w: collection %s does not match its binding or route", ErrConflict,
                    unlocked.CommandID);
    }
    // The lock holds until the transaction ends, so the task cannot be cancelled or finished
    // between the test for a live task below and the lease or closing that rests on it.
    AgentPlatformTaskPO task;
    if (Status r = tx.Model<AgentPlatformTaskPO>()
                       .Where("task_id = ?", b.TaskID)
                       .ForUpdate()
                       .First(ctx, &task);
        !r) {
      return Fail(r.error());
    }
    AgentPlatformRunPO run;
    if (Status r = tx.Model<AgentPlatformRunPO>()
                       .Where("task_id = ? AND run_id = ?", b.TaskID, b.RunID)
                       .ForUpdate()
                       .First(ctx, &run);
        !r) {
      return Fail(r.error());
    }
    AgentPlatformTaskCommandPO cmd;
    if (Status r = tx.Model<AgentPlatformTaskCommandPO>()
                       .Where("command_id = ?", commandID)
                       .ForUpdate()
                       .First(ctx, &cmd);
        !r) {
      return Fail(r.error());
    }
    // The row may have changed between the first read and its lock. Status and next_attempt_at are
    // allowed to differ, so from here on they are taken from cmd alone.
    if (cmd.TaskID != unlocked.TaskID || cmd.CommandType != unlocked.CommandType ||
        cmd.IdempotencyKey != unlocked.IdempotencyKey) {
      return Errorf("%w: collection %s changed under its lock", ErrConflict, cmd.CommandID);
    }
    if (Status same = nativeprotocol::CompareNativeProtocolJSON(unlocked.PayloadJSON.text,
                                                                cmd.PayloadJSON.text);
        !same) {
      return Fail(same.error());
    }
    // No lock is needed, since a binding is never updated or deleted. The copy in the payload has
    // to equal it as JSON.
    AgentPlatformNativeProtocolBindingPO stored;
    if (Status r = tx.Model<AgentPlatformNativeProtocolBindingPO>()
                       .Where("task_id = ?", b.TaskID)
                       .First(ctx, &stored);
        !r) {
      return Fail(r.error());
    }
    Result<std::string> bindingText = json::Marshal(b);
    if (!bindingText) return Fail(bindingText.error());
    if (Status same =
            nativeprotocol::CompareNativeProtocolJSON(stored.PayloadJSON.text, *bindingText);
        !same) {
      return Fail(same.error());
    }
    // Tested before the status and due time, so a mismatch is reported even for a command that is
    // finished or still leased.
    if (task.ExperienceVersion != 2 || task.UserID != b.UserID || task.ProjectID != b.ProjectID ||
        task.ThreadID != b.ThreadID || task.ConversationID != b.ConversationID ||
        run.ProjectID != b.ProjectID || run.ThreadID != b.ThreadID ||
        run.ConversationID != b.ConversationID ||
        run.PlatformConversationID != b.APConversationID || run.PlatformPresetID != b.APPresetID) {
      return Errorf("%w: task %s or run %s no longer matches collection %s", ErrConflict, b.TaskID,
                    b.RunID, cmd.CommandID);
    }
    // Decides between two collectors that listed the same id. The first claims at 10:00:00 and
    // sets 10:00:30; the second waits for the lock, then sees a future time and gets nothing. A
    // time equal to now is due, as in the listing.
    if (cmd.Status != "pending" ||
        (cmd.NextAttemptAt.has_value() && cmd.NextAttemptAt->After(now))) {
      return Ok();
    }
    const bool live = task.CurrentRunID == run.RunID && !task.CancelRequestedAt.has_value() &&
                      task.CancelRequestID.empty() && !task.FinishedAt.has_value() &&
                      (task.Status == "running" || task.Status == "waiting_user") &&
                      run.Status == "running" && !run.FinishedAt.has_value();
    // Returning Ok commits the closing, and out stays empty.
    if (!live) return collectionClose(ctx, tx, cmd.CommandID, "task_closed", now);
    nativeprotocol::Store store = nativeprotocol::NewStore(tx);
    Result<std::optional<nativeprotocol::APPause>> pause =
        store.ReadPause(ctx, b.Scope(), c.Session);
    if (!pause) return Fail(pause.error());
    if (!pause->has_value()) {
      return Errorf("%w: collection %s has no recorded pause", ErrConflict, cmd.CommandID);
    }
    Result<bool> pending = nativeProtocolResultsPending(ctx, store, b, c.Session, (*pause)->Calls);
    if (!pending) return Fail(pending.error());
    if (!*pending) return collectionClose(ctx, tx, cmd.CommandID, "results_recorded", now);
    // Tested only while results are missing. Once all are recorded, the run may well be in a later
    // session, and the collection has simply been closed above.
    if (run.PlatformSessionID != c.Session.ParentSessionID) {
      return Errorf("%w: run %s moved on from session %s", ErrConflict, run.RunID,
                    c.Session.ParentSessionID);
    }
    // The lease: the status remains "pending", so if the collector dies the collection comes up
    // again after the interval without any cleanup.
    Result<int64_t> n =
        tx.Model<AgentPlatformTaskCommandPO>()
            .Where("command_id = ?", cmd.CommandID)
            .UpdateColumns(ctx,
                           orm::ColumnMap{{"next_attempt_at", now.Add(kResultCollectionInterval)},
                                          {"updated_at", now}});
    if (!n) return Fail(n.error());
    // Taken from the row, because the payload does not carry it.
    c.CreatedAt = cmd.CreatedAt;
    out = c;
    return Ok();
  });
  // A failed commit ends here too, so a collection is never returned without its lease being
  // stored.
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace zelnor::database
