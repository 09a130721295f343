// Prepared generation requests: the snapshot the runtime's prepare tool asks for (a batch of
// members, each one output slot of one workflow node with the settings that would run it), the
// identities derived from it (prepared_store.h reads a stored one back).
//
// A prepared request is an ordinary Request fact: its members are the member refs of the snapshot,
// its options the canonical JSON of the whole snapshot, so its id covers every byte of every member
// (labels included). Identities of a member:
//   member id      digest ["member", scope key, operation id, logical handle, output slot]
//   attempt id     digest ["initial-attempt", member id], or for a retry attempt
//                  digest ["user-retry-attempt", member id, retry operation id, source attempt id]
//   config hash    digest of the canonical member config {"execution","node_id","node_interface"},
//                  or for a retry with an execution of its own the digest of
//                  {"Original":config,"Execution":retry execution,"Source":source ref}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/scope.h"

namespace zelnor::nativeprotocol {

inline constexpr size_t kMaxPreparedMembers = 32;
inline constexpr size_t kMaxPreparedJSONBytes = size_t{32} << 20;  // 33,554,432
inline constexpr size_t kMaxRetryOperationIDBytes = 256;

// A member that re-runs an earlier attempt.
struct PreparedRetryAttempt {
  std::string OperationID;  // the retry operation, at most 256 bytes
  MemberRef Source;         // the attempt that is retried
  json::RawJSON Execution;  // the changed execution settings; omitted when empty

  static const json::Record<PreparedRetryAttempt>& JsonRecord();
  friend bool operator==(const PreparedRetryAttempt&, const PreparedRetryAttempt&) = default;
};

// One output slot of one node of the workflow graph.
struct PreparedMember {
  std::string LogicalHandle;
  std::string OutputSlot;
  std::string NodeID;
  std::string NodeInterface;
  std::string NodeLabel;    // free text, omitted when empty; not part of the member's identity
  json::RawJSON Execution;  // canonical object: the node's execution settings
  std::optional<PreparedRetryAttempt> RetryAttempt;  // omitted when absent

  // The execution to run: the retry's own when it has one, else the member's.
  const json::RawJSON& ExecutionSnapshot() const;

  static const json::Record<PreparedMember>& JsonRecord();
  friend bool operator==(const PreparedMember&, const PreparedMember&) = default;
};

// The content of a prepared request.
struct PreparedSnapshot {
  int64_t Version = 1;
  std::string OperationID;
  std::vector<PreparedMember> Members;  // 1 to 32, sorted by (logical handle, output slot)
  json::RawJSON Options;                // canonical object of request-wide options

  static const json::Record<PreparedSnapshot>& JsonRecord();
  friend bool operator==(const PreparedSnapshot&, const PreparedSnapshot&) = default;
};

struct PreparedRequest {
  nativeprotocol::Request Request;
  std::vector<MemberRef> Refs;  // Refs[i] belongs to the snapshot's Members[i]
};

struct PreparedMemberResult {
  PreparedMember Member;  // with canonical execution (and retry execution)
  MemberRef Ref;
};

// The prepared request of a batch. ErrInvalid for a padded operation id, no members or more than
// 32, options that are not a non-empty JSON object of at most 32 MiB, two members with one handle
// and slot, or a snapshot above 32 MiB; the errors of PrepareMember unchanged.
Result<PreparedRequest> NewPreparedRequest(const Scope& scope, std::string_view operationID,
                                           const std::vector<PreparedMember>& members,
                                           std::string_view options);

// The normalised member and its ref. ErrInvalid for padded identifiers or an execution that is not
// a non-empty JSON object of at most 32 MiB; ErrConflict for a retry attempt that does not fit the
// member.
Result<PreparedMemberResult> PrepareMember(const Scope& scope, std::string_view operationID,
                                           const PreparedMember& member);

// True for "media.generate.audio", "media.generate.image" and "media.generate.video".
bool IsGenerationApprovalInterface(std::string_view nodeInterface);

}  // namespace zelnor::nativeprotocol
