/*
 * Lets an operation continue an earlier scope on a new graph revision with some static texts
 * replaced, once the user has confirmed it. The continuation in the operation's options is
 * normalised and hashed together with scope, canvas, revision and targets, and the resulting id
 * must be the one the options name. Saving a request's decisions stores the confirmation as a
 * command row under that id, and the later check before the operation looks for the same row. Both
 * go through nativeScopeContinuationRegistration, so they apply the same rules. Operations without
 * a continuation pass through unchanged.
 */
#include "zelnor/database/native/nativeprotocol/scope_continuation.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation_internal.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using nativeprotocol::ValidProtocolID;

// Picks just the continuation out of the operation's options; the optional stays empty when there
// is none. The scope's own fields are read separately, by nativeScopeOptions.
struct scopeContinuationOptions {
  std::optional<ScopeContinuation> Continuation;
  static const json::Record<scopeContinuationOptions>& JsonRecord() {
    // Built once and never freed, so the record stays usable while other static objects are
    // destroyed at exit. The other records here do the same.
    static const auto& r =
        *new auto(json::Record<scopeContinuationOptions>("scopeContinuationOptions")
                      .Field("scope_continuation", &scopeContinuationOptions::Continuation));
    return r;
  }
};

// The document the continued scope id is the digest of.
struct continuedScopeIdentity {
  // Holds scope.key(), so equal canvases and targets in two different scopes give different ids.
  std::string Scope;
  std::string Canvas;
  std::string Revision;
  // In sorted order, so the order in which a request lists its targets does not change the id.
  std::vector<std::string> Targets;
  ScopeContinuation Continuation;
  static const json::Record<continuedScopeIdentity>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<continuedScopeIdentity>("continuedScopeIdentity")
                      .Field("Scope", &continuedScopeIdentity::Scope)
                      .Field("Canvas", &continuedScopeIdentity::Canvas)
                      .Field("Revision", &continuedScopeIdentity::Revision)
                      .Field("Targets", &continuedScopeIdentity::Targets)
                      .Field("Continuation", &continuedScopeIdentity::Continuation));
    return r;
  }
};

// Wraps ErrInvalid, so callers can match the kind with Is while the text names the rule that was
// broken.
Error scopeInvalid(std::string_view what) {
  return Errorf("%w: scope continuation: %s", ErrInvalid, what);
}

}  // namespace

const json::Record<StaticTextReplacement>& StaticTextReplacement::JsonRecord() {
  static const auto& r = *new auto(json::Record<StaticTextReplacement>("StaticTextReplacement")
                                       .Field("node_id", &StaticTextReplacement::NodeID)
                                       .Field("text", &StaticTextReplacement::Text));
  return r;
}

const json::Record<ScopeContinuation>& ScopeContinuation::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<ScopeContinuation>("ScopeContinuation")
                    .Field("source_scope_id", &ScopeContinuation::SourceScopeID)
                    .Field("source_graph_revision", &ScopeContinuation::SourceGraphRevision)
                    .Field("replacements", &ScopeContinuation::Replacements));
  return r;
}

const json::Record<nativeScopeOptions>& nativeScopeOptions::JsonRecord() {
  static const auto& r = *new auto(json::Record<nativeScopeOptions>("nativeScopeOptions")
                                       .Field("canvas_id", &nativeScopeOptions::CanvasID)
                                       .Field("target_scope_id", &nativeScopeOptions::ScopeID)
                                       .Field("graph_revision", &nativeScopeOptions::Revision)
                                       .Field("target_node_ids", &nativeScopeOptions::Targets));
  return r;
}

// The payload kept in the confirmation's command row. Renaming a field here would leave rows
// already stored unreadable to nativeScopeContinuationRegistration.
const json::Record<nativeScopeConfirmation>& nativeScopeConfirmation::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<nativeScopeConfirmation>("nativeScopeConfirmation")
                    .Field("actor", &nativeScopeConfirmation::Actor)
                    .Field("scope_id", &nativeScopeConfirmation::ScopeID)
                    .Field("request_id", &nativeScopeConfirmation::RequestID)
                    .Field("scope_continuation", &nativeScopeConfirmation::Continuation));
  return r;
}

// Brings a continuation into the one form that is hashed and stored: replacements sorted by node
// id, texts unchanged. No continuation is a valid input and gives an empty result, so callers must
// test the optional as well as the error.
Result<std::optional<ScopeContinuation>> NormalizeScopeContinuation(
    const std::optional<ScopeContinuation>& continuation) {
  if (!continuation) return std::optional<ScopeContinuation>();
  const ScopeContinuation& in = *continuation;
  if (!ValidProtocolID(in.SourceScopeID) || !ValidProtocolID(in.SourceGraphRevision)) {
    return Fail(scopeInvalid("unclean source scope or revision"));
  }
  // Checked before the copy and the sort, which keeps both small whatever the options contain.
  if (in.Replacements.empty() || in.Replacements.size() > kMaxScopeReplacements) {
    return Fail(scopeInvalid("replacements must be 1 to 32"));
  }
  ScopeContinuation out = in;
  // Sorting makes the id independent of the request's order and puts equal node ids side by side.
  // The loop can then find repeats by looking at the previous entry only: n2, n1, n2 becomes n1,
  // n2, n2 and fails at the third.
  std::stable_sort(out.Replacements.begin(), out.Replacements.end(),
                   [](const StaticTextReplacement& a, const StaticTextReplacement& b) {
                     return a.NodeID < b.NodeID;
                   });
  size_t total = 0;
  for (size_t i = 0; i < out.Replacements.size(); ++i) {
    const StaticTextReplacement& r = out.Replacements[i];
    if (!ValidProtocolID(r.NodeID)) return Fail(scopeInvalid("unclean replacement node id"));
    if (IsBlank(r.Text)) return Fail(scopeInvalid("blank replacement text"));
    // Counts bytes, not characters, over all texts together. Two texts of 40000 bytes are each
    // within the limit, but the second brings the total to 80000 and is refused; exactly 65536
    // passes.
    total += r.Text.size();
    if (total > kMaxScopeReplacementBytes) {
      return Fail(scopeInvalid("replacement texts above 65536 bytes"));
    }
    if (i > 0 && out.Replacements[i - 1].NodeID == r.NodeID) {
      return Fail(scopeInvalid("replacement node id repeated"));
    }
  }
  return std::optional<ScopeContinuation>(std::move(out));
}

// An options text that cannot be decoded fails with the decoder's own error; one without a
// continuation gives an empty result.
Result<std::optional<ScopeContinuation>> ReadScopeContinuation(std::string_view options) {
  scopeContinuationOptions decoded;
  if (Status st = json::Unmarshal(options, &decoded); !st) return Fail(st.error());
  return NormalizeScopeContinuation(decoded.Continuation);
}

// Derives the id from its inputs alone, with no database access, so saving and checking arrive at
// the same value. It normalises the continuation itself, and here, unlike in
// NormalizeScopeContinuation, a missing one is an error.
Result<std::string> ScopeContinuationID(const nativeprotocol::Scope& scope,
                                        std::string_view canvasID, std::string_view revision,
                                        const std::vector<std::string>& targets,
                                        const std::optional<ScopeContinuation>& continuation) {
  Result<std::string> key = scope.key();
  if (!key) return Fail(key.error());
  Result<std::optional<ScopeContinuation>> normalized = NormalizeScopeContinuation(continuation);
  if (!normalized) return Fail(normalized.error());
  if (!*normalized) return Fail(scopeInvalid("no continuation"));
  if (!ValidProtocolID(canvasID) || !ValidProtocolID(revision)) {
    return Fail(scopeInvalid("unclean canvas or revision"));
  }
  // A continuation has to lead to another graph revision; naming the source's own is refused.
  if (revision == (*normalized)->SourceGraphRevision) {
    return Fail(scopeInvalid("the revision is the source's"));
  }
  // Targets share the replacements' limit of 32.
  if (targets.empty() || targets.size() > kMaxScopeReplacements) {
    return Fail(scopeInvalid("targets must be 1 to 32"));
  }
  // Works on a sorted copy, which leaves the caller's list alone and lets a repeated target show
  // up next to its twin.
  std::vector<std::string> sorted = targets;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (!ValidProtocolID(sorted[i])) return Fail(scopeInvalid("unclean target"));
    if (i > 0 && sorted[i - 1] == sorted[i]) return Fail(scopeInvalid("target repeated"));
  }
  continuedScopeIdentity identity{*key, std::string(canvasID), std::string(revision),
                                  std::move(sorted), **normalized};
  return std::string(kContinuedScopePrefix) + nativeprotocol::FactDigest(identity);
}

// The id depends on the scope alone, so a scope has one place for its confirmation however many
// requests ask for it.
std::string nativeScopeConfirmationCommandID(std::string_view scopeID) {
  return std::string(kScopeConfirmationPrefix) + std::string(scopeID);
}

// Has three good outcomes: no continuation gives the operation's own id; a continued scope without
// a row gives its id with Missing set; a matching row gives the id with Missing false. A row that
// does not match is a conflict, not a missing confirmation.
Result<NativeScopeRegistration> nativeScopeContinuationRegistration(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, std::string_view operationID,
    std::string_view options) {
  Result<std::optional<ScopeContinuation>> continuation = ReadScopeContinuation(options);
  if (!continuation) return Fail(continuation.error());
  if (!*continuation) return NativeScopeRegistration{std::string(operationID), false};
  // Decodes the same text a second time, now for the fields that name the scope.
  nativeScopeOptions scope;
  if (Status st = json::Unmarshal(options, &scope); !st) {
    return Fail(Errorf("%w: scope options: %v", ErrConflict, st.error()));
  }
  Result<std::string> id = ScopeContinuationID(binding.Scope(), scope.CanvasID, scope.Revision,
                                               scope.Targets, *continuation);
  if (!id) return Fail(Errorf("%w: continued scope: %v", ErrConflict, id.error()));
  // The id in the options is compared with the recomputed one, so changing a text, a target or the
  // revision after the id was made is refused.
  if (*id != scope.ScopeID) {
    return Fail(Errorf("%w: target_scope_id is not the continued scope %s", ErrConflict, *id));
  }
  const std::string commandID = nativeScopeConfirmationCommandID(*id);
  AgentPlatformTaskCommandPO row;
  Status st = tx.Model<AgentPlatformTaskCommandPO>()
                  .Where("command_id = ? AND task_id = ?", commandID, binding.TaskID)
                  .First(ctx, &row);
  if (!st) {
    // No row is an expected answer here; other database errors are returned as they are.
    if (st.error().Is(orm::ErrRecordNotFound)) return NativeScopeRegistration{*id, true};
    return Fail(st.error());
  }
  nativeScopeConfirmation stored;
  // Accepts only a row shaped as saveNativeScopeConfirmation writes it, made by the binding's
  // user. The payload is decoded before Actor and ScopeID are looked at, so the order of the
  // conditions matters. The stored request id is not compared: a confirmation given through an
  // earlier request counts.
  if (row.CommandType != kScopeConfirmationCommandType || row.Status != "succeeded" ||
      row.IdempotencyKey != row.CommandID || !json::Unmarshal(row.PayloadJSON.text, &stored) ||
      stored.Actor != binding.UserID || stored.ScopeID != *id) {
    return Fail(Errorf("%w: confirmation %s is not this user's confirmation of the scope",
                       ErrConflict, commandID));
  }
  // Both sides are encoded by the same record and compared as JSON, replacements included.
  Result<std::string> storedContinuation = json::Marshal(stored.Continuation);
  Result<std::string> wanted = json::Marshal(**continuation);
  if (!storedContinuation) return Fail(storedContinuation.error());
  if (!wanted) return Fail(wanted.error());
  if (Status same = nativeprotocol::CompareNativeProtocolJSON(*storedContinuation, *wanted);
      !same) {
    return Fail(same.error());
  }
  return NativeScopeRegistration{*id, false};
}

// Works inside the caller's transaction, so the confirmation is kept or dropped together with
// whatever else that transaction writes.
Status saveNativeScopeConfirmation(const Context& ctx, const orm::Session& tx,
                                   const nativeprotocol::NativeProtocolBinding& binding,
                                   std::string_view requestID, std::string_view confirmedScopeID,
                                   const std::vector<nativeprotocol::Decision>& decisions) {
  if (Status st = CheckCallerID("request id", requestID); !st) return Fail(st.error());
  nativeprotocol::Store store = nativeprotocol::NewStore(tx);
  Result<nativeprotocol::PreparedRead> prepared =
      nativeprotocol::ReadPreparedMembers(store, ctx, binding.Scope(), requestID);
  if (!prepared) return Fail(prepared.error());
  Result<std::optional<ScopeContinuation>> continuation =
      ReadScopeContinuation(prepared->Snapshot.Options.bytes);
  if (!continuation) return Fail(continuation.error());
  // A request without a continuation has nothing to confirm: an empty scope id is fine, while a
  // given one is a conflict.
  if (!*continuation) {
    if (confirmedScopeID.empty()) return Ok();
    return Errorf("%w: request %s continues no scope", ErrConflict, requestID);
  }
  // One approved decision is enough. If all are refused, or there are none, nothing is stored and
  // the confirmed scope id is not examined.
  const bool approves = std::any_of(decisions.begin(), decisions.end(),
                                    [](const nativeprotocol::Decision& d) { return d.Approved; });
  if (!approves) return Ok();
  const std::string& operationID = prepared->Snapshot.OperationID;
  Result<NativeScopeRegistration> reg = nativeScopeContinuationRegistration(
      ctx, tx, binding, operationID, prepared->Snapshot.Options.bytes);
  if (!reg) return Fail(reg.error());
  // Three ids must agree: the one the user confirmed, the prepared operation's and the recomputed
  // one.
  if (confirmedScopeID != reg->ID || operationID != reg->ID) {
    return Errorf("%w: request %s does not confirm scope %s", ErrConflict, requestID, reg->ID);
  }
  // The confirmation is already stored and has been checked against this continuation, so
  // repeating the request writes nothing.
  if (!reg->Missing) return Ok();
  nativeScopeConfirmation confirmation{binding.UserID, reg->ID, std::string(requestID),
                                       **continuation};
  Result<std::string> payload = json::Marshal(confirmation);
  if (!payload) return Fail(payload.error());
  const Time now = tx.Now().UTC();
  AgentPlatformTaskCommandPO row;
  row.CommandID = nativeScopeConfirmationCommandID(reg->ID);
  row.TaskID = binding.TaskID;
  row.CommandType = std::string(kScopeConfirmationCommandType);
  // Must equal the command id, since the registration refuses a row where the two differ.
  row.IdempotencyKey = row.CommandID;
  row.PayloadJSON = orm::Json(*payload);
  // Written as finished from the start: the row is a record, and the registration accepts no other
  // status.
  row.Status = "succeeded";
  row.CreatedAt = now;
  row.UpdatedAt = now;
  return tx.Create(ctx, &row);
}

// Only reads. An operation without a continuation gets its own id back and passes; a continued one
// needs its id to match and its confirmation to be stored.
Status RequireNativeProtocolScopeConfirmation(const Database& db, const Context& ctx,
                                              const nativeprotocol::NativeProtocolBinding& binding,
                                              std::string_view operationID,
                                              std::string_view options) {
  if (Status st = CheckCallerID("operation id", operationID); !st) return Fail(st.error());
  Result<NativeScopeRegistration> reg =
      nativeScopeContinuationRegistration(ctx, db.DB, binding, operationID, options);
  if (!reg) return Fail(reg.error());
  if (reg->ID != operationID) {
    return Errorf("%w: operation %s is not the continued scope %s", ErrConflict, operationID,
                  reg->ID);
  }
  // Returned unwrapped and distinct from the conflicts above: the ids agree and only the user's
  // confirmation is still to come.
  if (reg->Missing) return nativeprotocol::ErrDecisionsIncomplete;
  return Ok();
}

}  // namespace zelnor::database
