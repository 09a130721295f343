#include "zelnor/nativeprotocol/prepared_store.h"

#include <algorithm>
#include <array>
#include <optional>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/nativeprotocol/chat_retry.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_internal.h"
#include "zelnor/nativeprotocol/rows.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/store_internal.h"
#include "zelnor/nativeprotocol/target_scope.h"
#include "zelnor/nativeprotocol/target_scope_internal.h"

namespace zelnor::nativeprotocol {
namespace {

// The graph revision of a request's options.
struct preparedGraphRevision {
  std::string Revision;
  static const json::Record<preparedGraphRevision>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<preparedGraphRevision>("preparedGraphRevision")
                      .Field("graph_revision", &preparedGraphRevision::Revision));
    return r;
  }
};

bool sharesTargetNode(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Both sorted.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

}  // namespace

namespace {

// Whether a parsed snapshot object has exactly the members "members", "operation_id", "options"
// and "version" in this order (every key as declared, so the strict decoder took each field from
// its own member).
bool exactSnapshotMembers(const json::Value& document) {
  static constexpr std::array<std::string_view, 4> kKeys = {"members", "operation_id", "options",
                                                            "version"};
  if (!document.IsObject() || document.Members().size() != kKeys.size()) return false;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (document.Members()[i].key != kKeys[i]) return false;
  }
  return true;
}

// A verified request with the parsed options of its snapshot, for readers of the options that
// would parse them again.
struct verifiedRequest {
  PreparedRead read;
  json::Value parsed;                  // the snapshot text, when it was parsed for the read
  const json::Value* given = nullptr;  // else the caller's parse of the same text
  bool exact = false;                  // exactSnapshotMembers
  const json::Value& document() const { return given ? *given : parsed; }
  // The options the decoder read, parsed; none when the snapshot's members are not exact.
  const json::Value* options() const { return exact ? &document().Members()[2].value : nullptr; }
};

// Steps 3 to 5 of the read on a stored request: its options decode strictly as a prepared snapshot
// of version 1, and the request derives to requestID again both from the snapshot and from the
// stored members and options. storedOptions, when given, is the parse the stored options were
// decoded from (their bytes are its compact text); when those bytes are canonical it is the parse
// of the canonical text as well.
Result<verifiedRequest> verifyPreparedRequest(const Scope& scope, std::string_view requestID,
                                              const Request& stored,
                                              const json::Value* storedOptions = nullptr) {
  auto options = canonicalPreparedObject("prepared request options", stored.Options.bytes);
  if (!options) return Fail(options.error());
  verifiedRequest out;
  if (storedOptions != nullptr && *options == stored.Options.bytes) {
    out.given = storedOptions;
  } else {
    // Unmarshal's parse and decode, the parsed text kept.
    Result<json::Value> parsed =
        json::Parse(*options, json::ReadOptions{json::Duplicates::kLastWins});
    if (!parsed) return Fail(Errorf("%w: prepared snapshot: %v", ErrInvalid, parsed.error()));
    out.parsed = std::move(*parsed);
  }
  if (Status decoded = json::FromValue(out.document(), &out.read.Snapshot, json::kStrict);
      !decoded) {
    return Fail(Errorf("%w: prepared snapshot: %v", ErrInvalid, decoded.error()));
  }
  const PreparedSnapshot& snapshot = out.read.Snapshot;
  if (snapshot.Version != 1) {
    return Fail(Errorf("%w: prepared snapshot version %d", ErrInvalid, snapshot.Version));
  }
  out.exact = exactSnapshotMembers(out.document());
  auto derived = out.exact ? newPreparedRequestOfCanonical(scope, snapshot, &*options)
                           : newPreparedRequest(scope, snapshot.OperationID, snapshot.Members,
                                                snapshot.Options.bytes, nullptr, *options);
  if (!derived) return Fail(derived.error());
  // (Canonical options are never empty: empty, they went to the derived request.)
  const bool derivedOptions = options->empty();
  // The id of the stored members and options: when they are, sorted and canonical, the ones the
  // snapshot derived, it is the derived id (the same digest of the same identity), else derived
  // again.
  std::string againID;
  std::vector<MemberRef> storedMembers = stored.Members;
  std::sort(storedMembers.begin(), storedMembers.end(),
            [](const MemberRef& a, const MemberRef& b) { return a.MemberID < b.MemberID; });
  if (storedMembers == derived->Request.Members &&
      (derivedOptions || *options == derived->Request.Options.bytes)) {
    againID = derived->Request.ID;
  } else {
    auto again = NewRequest(scope, stored.Members, stored.Options.bytes);
    if (!again) return Fail(again.error());
    againID = std::move(again->ID);
  }
  if (stored.ID != requestID || derived->Request.ID != requestID || againID != requestID) {
    return Fail(
        Errorf("%w: stored prepared request %q does not derive to its id", ErrConflict, requestID));
  }
  out.read.Refs = std::move(derived->Refs);
  return out;
}

// Whether a parsed request payload has exactly the members "id", "members" and "options" in this
// order, so that its decoded options are the compact text of its third member.
bool exactRequestMembers(const json::Value& document) {
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "members", "options"};
  if (!document.IsObject() || document.Members().size() != kKeys.size()) return false;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (document.Members()[i].key != kKeys[i]) return false;
  }
  return true;
}

using verifiedVisitor = std::function<Status(const Request&, const verifiedRequest&)>;

// The walk of VisitPreparedMembers, each request given with its verified read.
Status walkPreparedRequests(const Store& store, const Context& ctx, const Scope& scope,
                            const verifiedVisitor& visit) {
  auto scopeKey = scope.key();
  if (!scopeKey || !visit) {
    return Errorf("%w: prepared request walk needs a scope and a visitor", ErrInvalid);
  }
  std::string after;
  for (;;) {
    ZELNOR_ASSIGN_OR_RETURN(std::vector<NativeCoreRequestPO> page,
                            store.db()
                                .Model<NativeCoreRequestPO>()
                                .Where("scope_key = ? AND key > ?", *scopeKey, after)
                                .Order("key ASC")
                                .Limit(kPreparedRequestPage)
                                .All(ctx));
    for (const NativeCoreRequestPO& row : page) {
      Request request;
      const std::string_view payload(reinterpret_cast<const char*>(row.Payload.data()),
                                     row.Payload.size());
      // Unmarshal's parse and decode, the parse kept for the stored options.
      Result<json::Value> parsed =
          json::Parse(payload, json::ReadOptions{json::Duplicates::kLastWins});
      if (!parsed) return Fail(parsed.error());
      if (Status decoded = json::FromValue(*parsed, &request); !decoded) {
        return Fail(decoded.error());
      }
      if (request.ID != row.Key) {
        return Errorf("%w: request row %q holds request %q", ErrConflict, row.Key, request.ID);
      }
      // The page's row is the stored request: it is verified as the read by key verifies it.
      auto prepared = verifyPreparedRequest(
          scope, request.ID, request,
          exactRequestMembers(*parsed) && parsed->Members()[2].value.IsObject()
              ? &parsed->Members()[2].value
              : nullptr);
      if (!prepared) return Fail(prepared.error());
      if (Status visited = visit(request, *prepared); !visited) return Fail(visited.error());
    }
    if (page.size() < static_cast<size_t>(kPreparedRequestPage)) return Ok();
    after = page.back().Key;
  }
}

}  // namespace

Result<PreparedRead> ReadPreparedMembers(const Store& store, const Context& ctx, const Scope& scope,
                                         std::string_view requestID) {
  auto scopeKey = scope.key();
  if (!scopeKey || !ValidWireID(requestID)) {
    return Fail(Errorf("%w: prepared request read needs a scope and a request id", ErrInvalid));
  }
  Request stored;
  if (Status read = readFact<NativeCoreRequestPO>(ctx, store.db(), *scopeKey, requestID, &stored);
      !read) {
    return Fail(read.error());
  }
  auto verified = verifyPreparedRequest(scope, requestID, stored);
  if (!verified) return Fail(verified.error());
  return std::move(verified->read);
}

Status VisitPreparedMembers(const Store& store, const Context& ctx, const Scope& scope,
                            const PreparedMemberVisitor& visit) {
  if (!visit) return walkPreparedRequests(store, ctx, scope, nullptr);
  return walkPreparedRequests(store, ctx, scope,
                              [&visit](const Request& request, const verifiedRequest& verified) {
                                return visit(request, verified.read.Snapshot, verified.read.Refs);
                              });
}

Status VisitPreparedRequests(const Store& store, const Context& ctx, const Scope& scope,
                             const PreparedRequestVisitor& visit) {
  if (!visit) return VisitPreparedMembers(store, ctx, scope, nullptr);
  return VisitPreparedMembers(
      store, ctx, scope,
      [&visit](const Request& request, const PreparedSnapshot& snapshot,
               const std::vector<MemberRef>&) { return visit(request, snapshot); });
}

Status ValidatePreparedTargetScope(const Store& store, const Context& ctx, const Scope& scope,
                                   std::string_view operationID, std::string_view options) {
  auto wanted = readPreparedTargetScope(options);
  if (!wanted) return Fail(wanted.error());
  if (!*wanted) return Ok();
  const preparedTargetScope& next = **wanted;
  return walkPreparedRequests(
      store, ctx, scope, [&](const Request&, const verifiedRequest& verified) -> Status {
        const PreparedSnapshot& snapshot = verified.read.Snapshot;
        // The options as the snapshot's text holds them are the options parsed again.
        const json::Value* parsed = verified.options();
        auto stored = parsed ? readPreparedTargetScope(*parsed)
                             : readPreparedTargetScope(snapshot.Options.bytes);
        if (!stored) return Fail(stored.error());
        auto retry = parsed ? ReadChatRetry(*parsed) : ReadChatRetry(snapshot.Options.bytes);
        if (!retry) return Fail(retry.error());
        const std::optional<preparedTargetScope>& earlier = *stored;
        if (earlier && earlier->ID == next.ID) {
          if (retry->Retry || !retry->ScopeRetryRequestID.empty()) {
            return Errorf("%w: target scope %q belongs to a retry", ErrConflict, next.ID);
          }
          if (snapshot.OperationID != operationID || *earlier != next) {
            return Errorf("%w: target scope %q prepared differently before", ErrConflict, next.ID);
          }
          return Ok();
        }
        if (earlier && snapshot.OperationID == operationID && earlier->CanvasID == next.CanvasID &&
            earlier->Revision != next.Revision &&
            sharesTargetNode(earlier->Targets, next.Targets)) {
          return Errorf("%w: target scope %q takes nodes of scope %q", ErrConflict, next.ID,
                        earlier->ID);
        }
        return Ok();
      });
}

Status ValidateChatRetryMember(const Store& store, const Context& ctx, const Scope& scope,
                               const PreparedSnapshot& snapshot, const PreparedMember& member) {
  auto options = ReadChatRetry(snapshot.Options.bytes);
  if (!options) return Fail(options.error());
  if (!options->Retry || !member.RetryAttempt) {
    return Errorf("%w: not a chat-retry member", ErrConflict);
  }
  preparedGraphRevision revision;
  if (Status decoded = json::Unmarshal(snapshot.Options.bytes, &revision); !decoded) {
    return Errorf("%w: chat retry graph revision: %v", ErrConflict, decoded.error());
  }
  const PreparedRetryAttempt& attempt = *member.RetryAttempt;
  const auto& sources = options->Retry->Sources;
  auto source = std::find_if(sources.begin(), sources.end(),
                             [&](const ChatRetrySource& s) { return s.NodeID == member.NodeID; });
  if (source == sources.end() || source->Ref != attempt.Source) {
    return Errorf("%w: chat-retry member of node %q names no listed source", ErrConflict,
                  member.NodeID);
  }
  auto operation = ChatRetryOperation(*source, member.ExecutionSnapshot().bytes, revision.Revision);
  if (!operation || *operation != attempt.OperationID) {
    return Errorf("%w: chat-retry operation does not derive from its source", ErrConflict);
  }
  auto original = ReadPreparedMembers(store, ctx, scope, source->RequestID);
  if (!original) return Fail(original.error());
  if (original->Snapshot.OperationID != snapshot.OperationID) {
    return Errorf("%w: chat-retry source request of another operation", ErrConflict);
  }
  for (size_t i = 0; i < original->Snapshot.Members.size(); ++i) {
    const PreparedMember& candidate = original->Snapshot.Members[i];
    if (original->Refs[i] == source->Ref && candidate.NodeID == member.NodeID &&
        candidate.NodeInterface == member.NodeInterface &&
        candidate.Execution.bytes == member.Execution.bytes) {
      return Ok();
    }
  }
  return Errorf("%w: chat-retry member does not match its source member", ErrConflict);
}

}  // namespace zelnor::nativeprotocol
