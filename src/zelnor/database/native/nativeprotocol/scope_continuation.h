// Scope continuations: a prepared request that continues an earlier target scope of a canvas at a
// newer graph revision, with static text replacements for some of its nodes. The continued scope
// has a derived id ("native_scope_" + digest) and must be confirmed once, in the name of the
// task's user, by approving a member of a request that carries it; the confirmation is a succeeded
// task command "scope_confirm:" + scope id that is written once and never changed.
//
//   Result<std::optional<ScopeContinuation>> c = ReadScopeContinuation(snapshot.Options.bytes);
//   Status st = RequireNativeProtocolScopeConfirmation(db, ctx, binding, operationID, options);
//   if (st.error().Is(nativeprotocol::ErrDecisionsIncomplete)) ... not confirmed yet
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/scope.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

inline constexpr std::string_view kScopeConfirmationCommandType =
    "native_protocol_scope_confirmation";
inline constexpr std::string_view kScopeConfirmationPrefix = "scope_confirm:";
inline constexpr std::string_view kContinuedScopePrefix = "native_scope_";
inline constexpr size_t kMaxScopeReplacements = 32;
inline constexpr size_t kMaxScopeReplacementBytes = 65536;

struct StaticTextReplacement {
  std::string NodeID;
  std::string Text;  // stored as given

  static const json::Record<StaticTextReplacement>& JsonRecord();
  friend bool operator==(const StaticTextReplacement&, const StaticTextReplacement&) = default;
};

// Options key "scope_continuation" of a prepared request (absent or null: none).
struct ScopeContinuation {
  std::string SourceScopeID;
  std::string SourceGraphRevision;
  std::vector<StaticTextReplacement> Replacements;  // 1 to 32, normalised by ascending node id

  static const json::Record<ScopeContinuation>& JsonRecord();
  friend bool operator==(const ScopeContinuation&, const ScopeContinuation&) = default;
};

// The scope fields of the same options.
struct nativeScopeOptions {
  std::string CanvasID;
  std::string ScopeID;
  std::string Revision;
  std::vector<std::string> Targets;

  static const json::Record<nativeScopeOptions>& JsonRecord();
};

// The payload of a confirmation command.
struct nativeScopeConfirmation {
  int64_t Actor = 0;  // the user who confirmed
  std::string ScopeID;
  std::string RequestID;
  ScopeContinuation Continuation;

  static const json::Record<nativeScopeConfirmation>& JsonRecord();
};

// The normalised copy (replacements sorted by node id; the input is not changed); none for none.
// nativeprotocol::ErrInvalid for unclean source ids, 0 or more than 32 replacements, an unclean or
// repeated node id, a blank text, or texts above 65,536 bytes in all.
Result<std::optional<ScopeContinuation>> NormalizeScopeContinuation(
    const std::optional<ScopeContinuation>& continuation);

// The normalised continuation of a request's options; none when they carry none. A decode error
// is returned unchanged.
Result<std::optional<ScopeContinuation>> ReadScopeContinuation(std::string_view options);

// "native_scope_" + digest of {Scope, Canvas, Revision, Targets (sorted), Continuation}. The
// scope key's error unchanged; nativeprotocol::ErrInvalid for no or a malformed continuation, an
// unclean canvas or revision, the source's revision again, or targets that are not 1 to 32
// distinct clean ids.
Result<std::string> ScopeContinuationID(const nativeprotocol::Scope& scope,
                                        std::string_view canvasID, std::string_view revision,
                                        const std::vector<std::string>& targets,
                                        const std::optional<ScopeContinuation>& continuation);

struct NativeScopeRegistration {
  std::string ID;        // the continued scope id, or the operation id without a continuation
  bool Missing = false;  // the confirmation command does not exist yet
};

// The guard before an operation with these options goes on: the operation id must be the
// registered id (nativeprotocol::ErrConflict) and its continuation confirmed
// (nativeprotocol::ErrDecisionsIncomplete). A blank operation id is refused unsent.
Status RequireNativeProtocolScopeConfirmation(const Database& db, const Context& ctx,
                                              const nativeprotocol::NativeProtocolBinding& binding,
                                              std::string_view operationID,
                                              std::string_view options);

}  // namespace zelnor::database
