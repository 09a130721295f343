/*
 * Works out which members of a native generation request can go ahead without asking the user.
 * Each member is prepared into a reference and given a verdict from the mode and, in "ask", from
 * its interface and execution snapshot. Reusable references then override verdicts, and the
 * request is filtered against the result.
 */
#include "zelnor/database/native/generation/native_policy.h"

#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/native/generation/native_policy_internal.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kPolicyGenericInterface = "media.generate";

// Appends the gen_type texts found at the top of the execution object and under its input_refs.
void policyCollectGenTypes(const json::Value& execution, std::vector<std::string>* out) {
  if (!execution.IsObject()) return;
  if (const json::Value* genType = execution.Find("gen_type"); genType != nullptr) {
    // A gen_type that is not a string is recorded as empty instead of skipped, so it counts as
    // something other than "text". With 5 at the top and "text" under input_refs the list is {"",
    // "text"}, and the user is asked.
    out->push_back(genType->IsString() ? std::string(TrimSpace(genType->AsString()))
                                       : std::string());
  }
  if (const json::Value* refs = execution.Find("input_refs"); refs != nullptr && refs->IsObject()) {
    if (const json::Value* genType = refs->Find("gen_type"); genType != nullptr) {
      out->push_back(genType->IsString() ? std::string(TrimSpace(genType->AsString()))
                                         : std::string());
    }
  }
}

}  // namespace

// Anything unclear about a generic member leads to asking: an unreadable snapshot, no gen_type, or
// one that is not "text". Interfaces that are neither generic nor on the approval list need no
// user.
bool nativeGenerationMemberNeedsUser(const nativeprotocol::PreparedMember& member) {
  if (nativeprotocol::IsGenerationApprovalInterface(member.NodeInterface)) return true;
  if (member.NodeInterface != kPolicyGenericInterface) return false;
  json::ReadOptions options;
  // For a repeated key the last value decides: "image" followed by "text" reads as "text".
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> execution = json::Parse(member.ExecutionSnapshot().bytes, options);
  if (!execution) return true;
  std::vector<std::string> genTypes;
  policyCollectGenTypes(*execution, &genTypes);
  if (genTypes.empty()) return true;
  for (const std::string& genType : genTypes) {
    if (genType != "text") return true;
  }
  return false;
}

Result<std::vector<nativeprotocol::MemberRef>> NativeGenerationPolicyApprovals(
    const nativeprotocol::Scope& scope, std::string_view operation,
    const std::vector<nativeprotocol::PreparedMember>& members,
    const nativeprotocol::Request& request, std::string_view mode,
    const std::vector<nativeprotocol::MemberRef>& reusable) {
  if (mode != kGenerationApprovalModeAsk && mode != kGenerationApprovalModeAuto) {
    return Fail(nativeprotocol::ErrInvalid);
  }
  // Verdicts per reference, in the order the references were first seen (at most 32 members).
  std::vector<std::pair<nativeprotocol::MemberRef, bool>> eligible;
  auto find =
      [&eligible](
          const nativeprotocol::MemberRef& ref) -> std::pair<nativeprotocol::MemberRef, bool>* {
    for (auto& entry : eligible) {
      if (entry.first == ref) return &entry;
    }
    return nullptr;
  };
  for (const nativeprotocol::PreparedMember& member : members) {
    Result<nativeprotocol::PreparedMemberResult> prepared =
        nativeprotocol::PrepareMember(scope, operation, member);
    if (!prepared) return Fail(prepared.error());
    // Judged on the prepared member, not the one passed in. In "auto" the snapshot is not parsed
    // at all.
    const bool approved =
        mode == kGenerationApprovalModeAuto || !nativeGenerationMemberNeedsUser(prepared->Member);
    if (auto* entry = find(prepared->Ref); entry != nullptr) {
      entry->second = approved;
    } else {
      eligible.emplace_back(std::move(prepared->Ref), approved);
    }
  }
  // Runs after all verdicts are set, so a repeated member cannot undo a reusable approval.
  for (const nativeprotocol::MemberRef& ref : reusable) {
    auto* entry = find(ref);
    if (entry == nullptr) return Fail(nativeprotocol::ErrConflict);
    entry->second = true;
  }
  std::vector<nativeprotocol::MemberRef> approved;
  // If A is approved, B is not and C was never prepared, a request for C, B, A yields just A.
  for (const nativeprotocol::MemberRef& ref : request.Members) {
    if (auto* entry = find(ref); entry != nullptr && entry->second) approved.push_back(ref);
  }
  return approved;
}

}  // namespace zelnor::database
