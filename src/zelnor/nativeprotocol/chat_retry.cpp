/*
 * Reads the retry options out of a prepared request and derives the operation id of a retried
 * source. ReadChatRetry decodes the two known keys through chatRetryOptionsRecord, then checks
 * identifiers, the source count and repeated nodes before it hands the options out.
 * ChatRetryOperation hashes a source, its canonical execution and the new revision through
 * chatRetryOperationIdentity. The JSON records below therefore serve both the decoding of options
 * and the stored ids.
 */
#include "zelnor/nativeprotocol/chat_retry.h"

#include <set>

#include "zelnor/base/json/reader.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/runtime_json.h"

namespace zelnor::nativeprotocol {
namespace {

struct chatRetryOptionsRecord {
  std::optional<ChatRetry> Retry;
  std::string ScopeRetryRequestID;
  static const json::Record<chatRetryOptionsRecord>& JsonRecord() {
    // The record is built on first use and never destroyed, so the returned reference stays valid
    // until the process ends.
    static const auto& r =
        *new auto(json::Record<chatRetryOptionsRecord>("chatRetryOptions")
                      .Field("chat_retry", &chatRetryOptionsRecord::Retry, json::kOmitEmpty)
                      .Field("scope_retry_request_id", &chatRetryOptionsRecord::ScopeRetryRequestID,
                             json::kOmitEmpty));
    return r;
  }
};

// The identity hashed into a chat-retry operation id.
struct chatRetryOperationIdentity {
  // The names and order of these members in the record are part of the hashed bytes. Renaming,
  // reordering or adding one changes the operation ids computed from then on, and they no longer
  // match the stored ones.
  ChatRetrySource Source;
  json::RawJSON Execution;
  std::string Revision;
  static const json::Record<chatRetryOperationIdentity>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<chatRetryOperationIdentity>("chatRetryOperationIdentity")
                      .Field("Source", &chatRetryOperationIdentity::Source)
                      .Field("Execution", &chatRetryOperationIdentity::Execution)
                      .Field("Revision", &chatRetryOperationIdentity::Revision));
    return r;
  }
};

}  // namespace

const json::Record<ChatRetrySource>& ChatRetrySource::JsonRecord() {
  // This layout is hashed as well, as the Source of an operation identity, so a change here alters
  // operation ids and not just the options format.
  static const auto& r = *new auto(json::Record<ChatRetrySource>("ChatRetrySource")
                                       .Embed(&ChatRetrySource::Ref)
                                       .Field("request_id", &ChatRetrySource::RequestID)
                                       .Field("node_id", &ChatRetrySource::NodeID));
  return r;
}

const json::Record<ChatRetry>& ChatRetry::JsonRecord() {
  static const auto& r = *new auto(json::Record<ChatRetry>("ChatRetry")
                                       .Field("source_revision", &ChatRetry::SourceRevision)
                                       .Field("sources", &ChatRetry::Sources));
  return r;
}

Result<ChatRetryOptions> ReadChatRetry(std::string_view options) {
  // Repeated keys are refused: options are canonical wherever they were stored.
  Result<json::Value> parsed = json::Parse(options, json::ReadOptions{});
  if (!parsed) return Fail(parsed.error());
  return ReadChatRetry(*parsed);
}

Result<ChatRetryOptions> ReadChatRetry(const json::Value& options) {
  chatRetryOptionsRecord decoded;
  // Lenient decoding lets the options carry keys that belong to other features.
  if (Status s = json::FromValue(options, &decoded, json::kLenient); !s) return Fail(s.error());
  // An empty id stands for an absent one and passes; only an id that is present has to be well
  // formed.
  if (!decoded.ScopeRetryRequestID.empty() && !ValidWireID(decoded.ScopeRetryRequestID)) {
    return Fail(Errorf("%w: scope retry request id %q", ErrInvalid, decoded.ScopeRetryRequestID));
  }
  ChatRetryOptions out{std::move(decoded.Retry), std::move(decoded.ScopeRetryRequestID)};
  // Without a retry the scope retry request id is still returned, already checked.
  if (!out.Retry) return out;
  const ChatRetry& retry = *out.Retry;
  if (!ValidWireID(retry.SourceRevision) || retry.Sources.empty() ||
      retry.Sources.size() > kMaxChatRetrySources) {
    return Fail(Errorf("%w: chat retry needs a source revision and 1 to %d sources", ErrInvalid,
                       kMaxChatRetrySources));
  }
  // The views point into the node ids held by out, so the sources must not be changed or moved
  // while this set is in use.
  std::set<std::string_view> nodes;
  for (const ChatRetrySource& source : retry.Sources) {
    if (!ValidWireIDs({source.Ref.MemberID, source.Ref.AttemptID, source.Ref.ConfigHash,
                       source.RequestID, source.NodeID})) {
      return Fail(Errorf("%w: chat retry source fields", ErrInvalid));
    }
    if (!nodes.insert(source.NodeID).second) {
      return Fail(Errorf("%w: chat retry names node %q twice", ErrInvalid, source.NodeID));
    }
  }
  return out;
}

Result<std::string> ChatRetryOperation(const ChatRetrySource& source, std::string_view execution,
                                       std::string_view revision) {
  // Canonical bytes make the id independent of spelling: {"b":1,"a":2} and {"a":2, "b":1} hash
  // alike.
  auto canonical = CanonicalJSON(execution);
  if (!canonical) return Fail(canonical.error());
  if (!ValidWireIDs({revision, source.RequestID, source.Ref.MemberID, source.Ref.AttemptID,
                     source.Ref.ConfigHash})) {
    return Fail(Errorf("%w: chat retry operation identifiers", ErrInvalid));
  }
  const chatRetryOperationIdentity identity{source, json::RawJSON{std::move(*canonical)},
                                            std::string(revision)};
  return std::string(kChatRetryOperationPrefix) + FactDigest(identity);
}

}  // namespace zelnor::nativeprotocol
