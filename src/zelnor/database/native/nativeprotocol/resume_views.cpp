/*
 * Answers read-only questions about stored commands: how the latest resume of a paused session
 * stands, how much work of one route is waiting for recovery, and where a resume belongs among a
 * task's activities. The delivery view comes first; the timeline anchor takes its command id and
 * creation time from that view, then has the pause start worked out from the preceding activity.
 * An empty optional means there is nothing to show, whereas a stored resume that disagrees with
 * its binding is an error.
 */
#include "zelnor/database/native/nativeprotocol/resume_views.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/database/native/nativeprotocol/resume_payload_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_views_internal.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

// The delivery view reports a command in any other status as a conflict.
bool viewKnownStatus(std::string_view s) {
  return s == "pending" || s == "processing" || s == "succeeded" || s == "failed";
}

// The same aggregate can arrive as a float, an integer or text depending on the database driver.
// NULL and other kinds become 0, as does text that does not start with a number. Counts pass
// through double too, which is exact up to 2^53.
double viewNumber(const orm::Value& v) {
  switch (v.kind()) {
    case orm::Value::Kind::kFloat:
      return v.float_value();
    case orm::Value::Kind::kInt:
      return double(v.int_value());
    case orm::Value::Kind::kText:
      return std::strtod(v.text().c_str(), nullptr);
    default:
      return 0;
  }
}

bool viewTimeSet(const std::optional<Time>& t) { return t.has_value() && !t->IsZero(); }

}  // namespace

const json::Record<NativeProtocolResumeDeliveryView>&
NativeProtocolResumeDeliveryView::JsonRecord() {
  using V = NativeProtocolResumeDeliveryView;
  // CreatedAt is left out of the JSON; it is carried in the view for nativeProtocolTimelineAnchor.
  static const auto& r =
      *new auto(json::Record<V>("NativeProtocolResumeDeliveryView")
                    .Field("command_id", &V::CommandID)
                    .Field("status", &V::Status)
                    .Field("accepted_ap_session_id", &V::AcceptedAPSessionID, json::kOmitEmpty));
  return r;
}

Result<std::optional<NativeProtocolResumeDeliveryView>> nativeProtocolResumeDeliveryView(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, std::string_view pausedSessionID) {
  if (BlankID(pausedSessionID) || BlankID(binding.TaskID)) {
    return std::optional<NativeProtocolResumeDeliveryView>();
  }
  AgentPlatformTaskCommandPO cmd;
  // The newest command wins, and command_id settles ties in created_at so that repeated reads pick
  // the same row.
  Status st = tx.Model<AgentPlatformTaskCommandPO>()
                  .Where(
                      "task_id = ? AND command_type = ? AND "
                      "payload_json -> 'request' ->> 'resume_from' = ?",
                      binding.TaskID, nativeprotocol::kResumeCommandType, pausedSessionID)
                  .Order("created_at DESC, command_id DESC")
                  .First(ctx, &cmd);
  if (!st) {
    if (st.error().Is(orm::ErrRecordNotFound)) {
      return std::optional<NativeProtocolResumeDeliveryView>();
    }
    return Fail(st.error());
  }
  NativeProtocolResumePayload p;
  if (Status dec = decodeNativeProtocolResumePayload(cmd.PayloadJSON.text, &p); !dec) {
    return Fail(dec.error());
  }
  if (p.Request.Resume.ResumeFrom != pausedSessionID) {
    return Fail(Errorf("%w: resume %s answers another session", ErrConflict, cmd.CommandID));
  }
  // Both bindings go through the same record before they are compared, so differences in how the
  // stored text was laid out do not matter.
  Result<std::string> stored = json::Marshal(p.Binding);
  if (!stored) return Fail(stored.error());
  Result<std::string> given = json::Marshal(binding);
  if (!given) return Fail(given.error());
  if (Status same = nativeprotocol::CompareNativeProtocolJSON(*stored, *given); !same) {
    return Fail(same.error());
  }
  const std::string certainty = p.Delivery.Certainty();
  // The command id must also be the idempotency key, both in the row and in the request inside the
  // payload. An empty certainty means the delivery fields contradict each other, such as a receipt
  // with a post count of 0, and is refused here instead of being shown.
  if (p.Request.Resume.ConversationID != binding.APConversationID ||
      p.Request.IdempotencyKey != cmd.CommandID || cmd.IdempotencyKey != cmd.CommandID ||
      !viewKnownStatus(cmd.Status) || certainty.empty()) {
    return Fail(Errorf("%w: resume %s does not belong to its binding", ErrConflict, cmd.CommandID));
  }
  NativeProtocolResumeDeliveryView view;
  view.CommandID = cmd.CommandID;
  view.Status = cmd.Status;
  view.CreatedAt = cmd.CreatedAt;
  // Certainty gives this value only when a receipt is present, so the dereference has something to
  // read.
  if (certainty == kDeliveryAccepted) view.AcceptedAPSessionID = p.Delivery.Receipt->SessionID;
  return std::optional<NativeProtocolResumeDeliveryView>(view);
}

// Subtracts in seconds and converts to nanoseconds: now 1000 and OldestUnix 990.25 give 9.75 s, or
// 9750000000. The negated comparisons also catch NaN, and an oldest time in the future gives zero,
// not a negative age.
Duration NativeCommandRecoveryBacklog::OldestAge(Time now) const {
  if (Count == 0 || !(OldestUnix > 0)) return Duration(0);
  const double age = double(now.Unix()) - OldestUnix;
  if (!(age > 0)) return Duration(0);
  return Duration(int64_t(std::trunc(age * 1e9)));
}

Result<std::vector<NativeCommandRecoveryBacklog>> ReadNativeCommandRecoveryBacklog(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    std::string_view commandType) {
  // An empty route part would be compared as an ordinary value and could pass for an empty
  // backlog, so it is refused before the query.
  if (!db.DB.IsOpen() || route.APBaseURL.empty() || route.APTenantID.empty() ||
      route.BackendLane.empty() || commandType.empty()) {
    return Fail(
        Errorf("%w: recovery backlog needs a database, a route and a command type", ErrInvalid));
  }
  // Both forms give seconds since the Unix epoch. The SQLite one has whole seconds only, while
  // EXTRACT can keep a fraction.
  const std::string oldest = db.DB.Dialect() == "sqlite"
                                 ? "CAST(strftime('%s', MIN(created_at)) AS REAL)"
                                 : "EXTRACT(EPOCH FROM MIN(created_at))";
  // Fixed fragments only; every value is bound.
  const std::string receipt =
      "(COALESCE(payload_json -> 'delivery' -> 'receipt' ->> 'session_id', '') <> '' OR "
      "COALESCE(payload_json ->> 'temporal_run_id', '') <> '')";
  // The first matching branch decides. A failed row without a receipt is "attention"; a failed row
  // with a receipt and the code native_delivery_attention is "receipt"; a processing row without a
  // receipt is "pending". The receipt fragment has no placeholders, so using it twice does not
  // shift the bound values.
  const std::string state = "CASE WHEN status = ? AND NOT (last_error_code = ? AND " + receipt +
                            ") THEN ? WHEN " + receipt + " THEN ? ELSE ? END";
  // The five values after the select text fill its placeholders from left to right, so reordering
  // the CASE means reordering them as well. Group("1") refers to the first selected column, which
  // avoids repeating the CASE and its values. A state with no rows is absent from the result, not
  // listed with a count of 0.
  Result<orm::ResultSet> rows =
      db.DB.Table(std::string(TableOf<AgentPlatformTaskCommandPO>::kTable))
          .Select(state + " AS state, COUNT(*) AS count, " + oldest + " AS oldest_unix", "failed",
                  "native_delivery_attention", "attention", "receipt", "pending")
          .Where("command_type = ? AND ?", commandType,
                 IDIn(db.DB, "status", std::vector<std::string>{"pending", "processing", "failed"}))
          .Where("payload_json -> 'binding' ->> 'ap_base_url' = ?", route.APBaseURL)
          .Where("payload_json -> 'binding' ->> 'ap_tenant_id' = ?", route.APTenantID)
          .Where("payload_json -> 'binding' ->> 'backend_lane' = ?", route.BackendLane)
          .Group("1")
          .Rows(ctx);
  if (!rows) return Fail(rows.error());
  std::vector<NativeCommandRecoveryBacklog> out;
  for (size_t i = 0; i < rows->size(); ++i) {
    NativeCommandRecoveryBacklog row;
    // Cells are read by position, so these indexes must follow the order of the select list.
    row.State = rows->At(i, 0).text();
    row.Count = int64_t(viewNumber(rows->At(i, 1)));
    row.OldestUnix = viewNumber(rows->At(i, 2));
    out.push_back(std::move(row));
  }
  return out;
}

const json::Record<NativeProtocolTimelineAnchor>& NativeProtocolTimelineAnchor::JsonRecord() {
  using A = NativeProtocolTimelineAnchor;
  static const auto& r =
      *new auto(json::Record<A>("NativeProtocolTimelineAnchor")
                    .Field("source_command_id", &A::SourceCommandID)
                    .Field("paused_at", &A::PausedAt, json::kOmitEmpty)
                    .Field("occurred_at", &A::OccurredAt)
                    .Field("after_activity_id", &A::AfterActivityID, json::kOmitEmpty));
  return r;
}

Result<std::optional<NativeProtocolTimelineAnchor>> nativeProtocolTimelineAnchor(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding,
    const std::optional<NativeProtocolResumeDeliveryView>& view) {
  // Without a stored command and its creation time there is no point to anchor to.
  if (!view || view->CommandID.empty() || view->CreatedAt.IsZero()) {
    return std::optional<NativeProtocolTimelineAnchor>();
  }
  AgentPlatformTaskPO task;
  if (Status st =
          tx.Model<AgentPlatformTaskPO>().Where("task_id = ?", binding.TaskID).First(ctx, &task);
      !st) {
    return Fail(st.error());
  }
  // Only tasks with activity schema version 1 get an anchor; for others the result is empty, not
  // an error.
  if (task.ActivitySchemaVersion != 1) return std::optional<NativeProtocolTimelineAnchor>();
  NativeProtocolTimelineAnchor anchor;
  anchor.SourceCommandID = view->CommandID;
  anchor.OccurredAt = view->CreatedAt;
  AgentPlatformActivityPO previous;
  // Takes the highest activity_seq in the run among activities started no later than the resume.
  // Rows of kind native_pause are skipped, so the anchor follows the activity before the pause and
  // not the pause entry itself.
  Status st = tx.Model<AgentPlatformActivityPO>()
                  .Where("task_id = ? AND run_id = ? AND kind <> ? AND started_at <= ?",
                         binding.TaskID, binding.RunID, "native_pause", anchor.OccurredAt)
                  .Order("activity_seq DESC")
                  .First(ctx, &previous);
  if (!st) {
    // With no earlier activity the anchor is still returned, holding just the command id and the
    // time it occurred.
    if (st.error().Is(orm::ErrRecordNotFound))
      return std::optional<NativeProtocolTimelineAnchor>(anchor);
    return Fail(st.error());
  }
  anchor.AfterActivityID = previous.ActivityID;
  anchor.PausedAt =
      nativeProtocolPauseStartedAt(ctx, tx, binding, previous, anchor.OccurredAt, view->CommandID);
  return std::optional<NativeProtocolTimelineAnchor>(anchor);
}

// Starts from the end of the previous activity, or from its content seal if the end is unset or
// later than the resume, and gives nothing if neither fits. An earlier resume after that moment
// moves the start forward: an activity ended at 10:00, an earlier resume at 10:05 and this one at
// 10:20 give 10:05.
std::optional<Time> nativeProtocolPauseStartedAt(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, const AgentPlatformActivityPO& previous,
    Time resumeTime, std::string_view commandID) {
  std::optional<Time> candidate;
  if (viewTimeSet(previous.EndedAt) && !previous.EndedAt->After(resumeTime)) {
    candidate = previous.EndedAt;
  } else if (viewTimeSet(previous.ContentSealedAt) &&
             !previous.ContentSealedAt->After(resumeTime)) {
    candidate = previous.ContentSealedAt;
  } else {
    return std::nullopt;
  }
  // An optional read: in a savepoint, so that its failure does not abort the caller's transaction.
  // The resume itself is left out: its own row, created at the resume time, would hide the earlier
  // one.
  AgentPlatformTaskCommandPO earlier;
  Status found = tx.Transaction(ctx, [&](orm::Session& sp) -> Status {
    return sp.Model<AgentPlatformTaskCommandPO>()
        .Where(
            "task_id = ? AND command_type = ? AND command_id <> ? AND created_at <= ? AND "
            "created_at > ?",
            binding.TaskID, nativeprotocol::kResumeCommandType, commandID, resumeTime, *candidate)
        .Order("created_at DESC, command_id DESC")
        .First(ctx, &earlier);
  });
  // A failed read and a missing row are treated alike: the time taken from the activity stands.
  if (found && !earlier.CreatedAt.IsZero() && earlier.CreatedAt.Before(resumeTime)) {
    candidate = earlier.CreatedAt;
  }
  return candidate->UTC();
}

}  // namespace zelnor::database
