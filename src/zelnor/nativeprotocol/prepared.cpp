/*
 * Derives member references and a request identity from prepared members and their options.
 * PrepareMember makes one member's JSON canonical and computes its reference; newPreparedRequest
 * sorts the members, prepares each, and uses the marshalled snapshot as the options of the
 * underlying request. newPreparedRequestOfCanonical reaches the same request from a snapshot whose
 * canonical text is already at hand, and falls back to the full derivation whenever its shortcut
 * cannot be shown to apply. The JSON field names here feed digests, so renaming one changes the
 * resulting ids.
 */
#include "zelnor/nativeprotocol/prepared.h"

#include <algorithm>
#include <array>

#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/identity_internal.h"
#include "zelnor/nativeprotocol/prepared_internal.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/runtime_json_internal.h"

namespace zelnor::nativeprotocol {
namespace {

// The node and settings of a member: the object whose canonical form the initial config hash is
// taken of.
struct preparedMemberConfig {
  std::string NodeID;
  std::string NodeInterface;
  json::RawJSON Execution;
  static const json::Record<preparedMemberConfig>& JsonRecord() {
    // Allocated once and not destroyed, so the reference stays usable even while other statics are
    // torn down.
    static const auto& r =
        *new auto(json::Record<preparedMemberConfig>("preparedMemberConfig")
                      .Field("node_id", &preparedMemberConfig::NodeID)
                      .Field("node_interface", &preparedMemberConfig::NodeInterface)
                      .Field("execution", &preparedMemberConfig::Execution));
    return r;
  }
};

// The identity hashed into the config hash of a retry with an execution of its own.
struct preparedRetryConfig {
  // The digest covers the member's original settings, the new execution and the source attempt, so
  // the same execution retried from another source gives another hash.
  preparedMemberConfig Original;
  json::RawJSON Execution;
  MemberRef Source;
  static const json::Record<preparedRetryConfig>& JsonRecord() {
    static const auto& r = *new auto(json::Record<preparedRetryConfig>("preparedRetryConfig")
                                         .Field("Original", &preparedRetryConfig::Original)
                                         .Field("Execution", &preparedRetryConfig::Execution)
                                         .Field("Source", &preparedRetryConfig::Source));
    return r;
  }
};

// Compares strings by bytes, so handle "a10" sorts before "a2"; the slot decides between equal
// handles.
bool byHandleAndSlot(const PreparedMember& a, const PreparedMember& b) {
  if (a.LogicalHandle != b.LogicalHandle) return a.LogicalHandle < b.LogicalHandle;
  return a.OutputSlot < b.OutputSlot;
}

}  // namespace

const json::Record<PreparedRetryAttempt>& PreparedRetryAttempt::JsonRecord() {
  // An empty execution is left out of the text, so a retry that reuses the original execution is
  // written without that field.
  static const auto& r =
      *new auto(json::Record<PreparedRetryAttempt>("PreparedRetryAttempt")
                    .Field("operation_id", &PreparedRetryAttempt::OperationID)
                    .Field("source", &PreparedRetryAttempt::Source)
                    .Field("execution", &PreparedRetryAttempt::Execution, json::kOmitEmpty));
  return r;
}

const json::Record<PreparedMember>& PreparedMember::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<PreparedMember>("PreparedMember")
                    .Field("logical_handle", &PreparedMember::LogicalHandle)
                    .Field("output_slot", &PreparedMember::OutputSlot)
                    .Field("node_id", &PreparedMember::NodeID)
                    .Field("node_interface", &PreparedMember::NodeInterface)
                    .Field("node_label", &PreparedMember::NodeLabel, json::kOmitEmpty)
                    .Field("execution", &PreparedMember::Execution)
                    .Field("retry_attempt", &PreparedMember::RetryAttempt, json::kOmitEmpty));
  return r;
}

const json::Record<PreparedSnapshot>& PreparedSnapshot::JsonRecord() {
  static const auto& r = *new auto(json::Record<PreparedSnapshot>("PreparedSnapshot")
                                       .Field("version", &PreparedSnapshot::Version)
                                       .Field("operation_id", &PreparedSnapshot::OperationID)
                                       .Field("members", &PreparedSnapshot::Members)
                                       .Field("options", &PreparedSnapshot::Options));
  return r;
}

// A retry's own execution takes precedence over the original. The result refers into this member
// and is valid only as long as the member is alive and unchanged.
const json::RawJSON& PreparedMember::ExecutionSnapshot() const {
  if (RetryAttempt && !RetryAttempt->Execution.empty()) return RetryAttempt->Execution;
  return Execution;
}

// Matches the whole name, so a longer name that begins with one of these does not count.
bool IsGenerationApprovalInterface(std::string_view nodeInterface) {
  static constexpr std::array<std::string_view, 3> kInterfaces = {
      "media.generate.audio", "media.generate.image", "media.generate.video"};
  return std::find(kInterfaces.begin(), kInterfaces.end(), nodeInterface) != kInterfaces.end();
}

Result<std::string> canonicalPreparedObject(std::string_view what, std::string_view raw) {
  if (raw.empty()) return Fail(Errorf("%w: %s: empty JSON object", ErrInvalid, what));
  auto canonical = canonicalRuntimeJSON(what, raw);
  if (!canonical) return Fail(canonical.error());
  // The first byte is enough to tell an object, because this looks at the canonical text and not
  // at raw.
  if (!canonical->starts_with('{')) {
    return Fail(Errorf("%w: %s: not a JSON object", ErrInvalid, what));
  }
  return canonical;
}

Result<PreparedMemberResult> PrepareMember(const Scope& scope, std::string_view operationID,
                                           const PreparedMember& member) {
  if (!ValidWireIDs({operationID, member.LogicalHandle, member.OutputSlot, member.NodeID,
                     member.NodeInterface})) {
    return Fail(Errorf("%w: prepared member identifiers", ErrInvalid));
  }
  // Works on a copy: the canonical executions are written to out.Member and the caller's member
  // stays as it was.
  PreparedMemberResult out{member, {}};
  auto execution = canonicalPreparedObject("prepared member execution", member.Execution.bytes);
  if (!execution) return Fail(execution.error());
  out.Member.Execution.bytes = std::move(*execution);

  // The node label is not part of this config, so changing it leaves the config hash alone. It is
  // still in the marshalled snapshot and so does affect the request id.
  const preparedMemberConfig config{member.NodeID, member.NodeInterface, out.Member.Execution};
  auto marshalled = json::Marshal(config);
  if (!marshalled) return Fail(marshalled.error());
  auto initial =
      InitialMember(scope, operationID, member.LogicalHandle, member.OutputSlot, *marshalled);
  if (!initial) return Fail(initial.error());
  // Without a retry the member stands for its first attempt, and the initial reference is the
  // answer.
  if (!member.RetryAttempt) {
    out.Ref = std::move(*initial);
    return out;
  }

  // A reference into out.Member, so the canonical retry execution written below is part of the
  // returned member.
  PreparedRetryAttempt& retry = *out.Member.RetryAttempt;
  if (!retry.Execution.empty()) {
    auto retryExecution =
        canonicalPreparedObject("prepared retry execution", retry.Execution.bytes);
    if (!retryExecution) return Fail(retryExecution.error());
    retry.Execution.bytes = std::move(*retryExecution);
  }
  // The source must be an attempt of this very member: its member id has to equal the one just
  // derived from operation, handle and slot.
  if (!ValidWireIDs({retry.OperationID, retry.Source.AttemptID, retry.Source.ConfigHash}) ||
      retry.OperationID.size() > kMaxRetryOperationIDBytes ||
      retry.Source.MemberID != initial->MemberID) {
    return Fail(Errorf("%w: retry attempt does not fit its member", ErrConflict));
  }
  std::string configHash = initial->ConfigHash;
  if (retry.Execution.empty()) {
    // A retry without its own execution keeps the initial config hash, so its source must carry
    // that hash too. Retrying an attempt that had a changed execution therefore requires an
    // execution here.
    if (retry.Source.ConfigHash != initial->ConfigHash) {
      return Fail(Errorf("%w: retry attempt names another config hash", ErrConflict));
    }
  } else {
    configHash = FactDigest(preparedRetryConfig{config, retry.Execution, retry.Source});
  }
  // The attempt id depends on the member, the retry operation and the source attempt, not on the
  // execution. Two retries that differ only in execution share an attempt id and differ in config
  // hash.
  const std::vector<std::string> attempt = {"user-retry-attempt", initial->MemberID,
                                            retry.OperationID, retry.Source.AttemptID};
  out.Ref = MemberRef{initial->MemberID, FactDigest(attempt), std::move(configHash)};
  return out;
}

Result<PreparedRequest> newPreparedRequest(const Scope& scope, std::string_view operationID,
                                           const std::vector<PreparedMember>& members,
                                           std::string_view options, PreparedSnapshot* built,
                                           std::string_view canonicalSnapshot) {
  if (!ValidWireID(operationID) || members.empty() || members.size() > kMaxPreparedMembers) {
    return Fail(Errorf("%w: prepared request needs an operation id and 1 to %d members", ErrInvalid,
                       kMaxPreparedMembers));
  }
  auto canonicalOptions = canonicalPreparedObject("prepared options", options);
  if (!canonicalOptions) {
    // An error that already matches ErrInvalid passes through as it is; another one is wrapped, so
    // that bad options reach the caller as ErrInvalid.
    if (canonicalOptions.error().Is(ErrInvalid)) return Fail(canonicalOptions.error());
    return Fail(Errorf("%w: prepared options: %v", ErrInvalid, canonicalOptions.error()));
  }
  PreparedSnapshot snapshot;
  snapshot.OperationID = std::string(operationID);
  snapshot.Members = members;
  snapshot.Options.bytes = std::move(*canonicalOptions);
  // Sorting makes the snapshot independent of the caller's order. Two members with equal handle
  // and slot may land either way round, but they share a member id and the request is refused.
  std::sort(snapshot.Members.begin(), snapshot.Members.end(), byHandleAndSlot);

  PreparedRequest out;
  out.Refs.reserve(snapshot.Members.size());
  for (PreparedMember& member : snapshot.Members) {
    auto prepared = PrepareMember(scope, operationID, member);
    if (!prepared) return Fail(prepared.error());
    // Puts the canonical member back in its sorted place, so Refs[i] belongs to
    // snapshot.Members[i]. The request keeps its own list, sorted by member id.
    member = std::move(prepared->Member);
    out.Refs.push_back(std::move(prepared->Ref));
  }
  auto marshalled = json::Marshal(snapshot);
  if (!marshalled || marshalled->size() > kMaxPreparedJSONBytes) {
    return Fail(
        Errorf("%w: prepared snapshot exceeds %d bytes", ErrInvalid, kMaxPreparedJSONBytes));
  }
  // The snapshot text serves as the request's options. If it equals the known canonical text byte
  // for byte, it need not be read again; otherwise NewRequest makes it canonical, with the same
  // resulting request.
  auto request = !canonicalSnapshot.empty() && *marshalled == canonicalSnapshot
                     ? newRequestOfCanonical(scope, out.Refs, std::move(*marshalled))
                     : NewRequest(scope, out.Refs, *marshalled);
  if (!request) return Fail(request.error());
  out.Request = std::move(*request);
  // Written only on success; after a failure the caller's snapshot is untouched.
  if (built) *built = std::move(snapshot);
  return out;
}

Result<PreparedRequest> newPreparedRequestOfCanonical(const Scope& scope,
                                                      const PreparedSnapshot& decoded,
                                                      std::string* canonicalText) {
  const std::string_view canonicalSnapshot = *canonicalText;
  const std::string_view options = decoded.Options.bytes;
  // Reads *canonicalText through a view, so it may be called only until that string is moved from
  // further down.
  const auto whole = [&] {
    return newPreparedRequest(scope, decoded.OperationID, decoded.Members, options, nullptr,
                              canonicalSnapshot);
  };
  // What the options' own checks decide (their refusals, the size cap of the marshalled snapshot
  // near the limit) is left to the whole derivation.
  if (!ValidWireID(decoded.OperationID) || decoded.Members.empty() ||
      decoded.Members.size() > kMaxPreparedMembers || !options.starts_with('{') ||
      options.size() > kMaxRuntimeJSONBytes || decoded.Version != 1) {
    return whole();
  }
  PreparedSnapshot shell;
  shell.OperationID = decoded.OperationID;
  shell.Members = decoded.Members;
  shell.Options.bytes = "{}";
  // The sort and the loop must match those of newPreparedRequest, because the member text built
  // here has to be what that path would produce.
  std::sort(shell.Members.begin(), shell.Members.end(), byHandleAndSlot);
  PreparedRequest out;
  out.Refs.reserve(shell.Members.size());
  for (PreparedMember& member : shell.Members) {
    auto prepared = PrepareMember(scope, decoded.OperationID, member);
    if (!prepared) return Fail(prepared.error());
    member = std::move(prepared->Member);
    out.Refs.push_back(std::move(prepared->Ref));
  }
  // The shell's canonical text is `{"members":M,"operation_id":O,"options":{},"version":1}`. When
  // canonicalSnapshot begins with it up to the options and ends with `,"version":1}`, its members
  // value is M and its operation id O (each ends where it ends in the shell), and what stands
  // between is its options value, canonical: the snapshot made canonical is canonicalSnapshot.
  auto marshalled = json::Marshal(shell);
  if (!marshalled) return whole();
  auto canonicalShell = CanonicalJSON(*marshalled);
  constexpr std::string_view kShellTail = R"({},"version":1})";
  if (!canonicalShell || !canonicalShell->ends_with(kShellTail)) return whole();
  // Everything up to and including `"options":`, with the "{}" and the version cut off.
  const std::string_view head =
      std::string_view(*canonicalShell).substr(0, canonicalShell->size() - kShellTail.size());
  // Dropping the "{}" leaves `,"version":1}`, which is 13 bytes.
  const std::string_view tail = kShellTail.substr(2);
  // The 2 is the length of the shortest object, "{}". The length test also keeps head and tail
  // from overlapping in a short text, which would make the subtraction below wrap around.
  if (canonicalSnapshot.size() < head.size() + 2 + tail.size() ||
      !canonicalSnapshot.starts_with(head) || !canonicalSnapshot.ends_with(tail)) {
    return whole();
  }
  // The marshalled snapshot is the shell's with the options' canonical bytes (written as they
  // stand, at most twice their length once escaped again) in place of its "{}".
  const size_t canonicalOptions = canonicalSnapshot.size() - head.size() - tail.size();
  // An upper bound, not the exact size: 1000 bytes of options count as 2000. A snapshot that might
  // exceed the limit goes to the full derivation, which measures the real text.
  if (marshalled->size() + 2 * canonicalOptions > kMaxPreparedJSONBytes) return whole();
  // Takes over the caller's text without copying it. From here canonicalSnapshot must not be read,
  // and the caller's string is left empty even if the request below fails.
  std::string canonical = std::move(*canonicalText);
  canonicalText->clear();
  auto request = newRequestOfCanonical(scope, out.Refs, std::move(canonical));
  if (!request) return Fail(request.error());
  out.Request = std::move(*request);
  return out;
}

Result<PreparedRequest> NewPreparedRequest(const Scope& scope, std::string_view operationID,
                                           const std::vector<PreparedMember>& members,
                                           std::string_view options) {
  // Passes null for the built snapshot, so the caller receives just the references and the
  // request.
  return newPreparedRequest(scope, operationID, members, options, nullptr);
}

}  // namespace zelnor::nativeprotocol
