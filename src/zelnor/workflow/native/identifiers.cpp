/*
 * Answers which node interfaces can be members of a native run and derives run identifiers by
 * hashing. The lookups scan one constant table, and the media/editor test goes through the same
 * search, so an unknown interface counts as false. The submission id hashes a JSON record of
 * sorted ids, while the auxiliary node run id hashes its two parts as raw bytes.
 */
#include "zelnor/workflow/native/identifiers.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/record.h"

namespace zelnor::workflow {
namespace {

// The columns are interface, output slot and the media/editor flag. The size must follow the
// number of rows: with a larger size the spare entries would have empty names, and a lookup of an
// empty interface would find one.
constexpr std::array<NativeMemberInterface, 10> kMemberInterfaces = {{
    {"workflow.agent.run", "result", false},
    {"media.generate.text", "text", false},
    {"media.generate.audio", "audio", true},
    {"media.generate.image", "image", true},
    {"media.generate.video", "video", true},
    {"media.generate.avatar", "image", false},
    {"media.generate.garment", "image", false},
    {"media.resource.preview", "image", false},
    {"media.resource.transform", "result", false},
    {"workflow.video_editor", "video", true},
}};

// The hashed record of a submission id; field names as Go writes an exported struct.
struct SubmissionIdentity {
  std::string Kind;
  std::optional<std::vector<std::string>> Executions;

  // The key names are part of the hashed text, so renaming one changes every submission id. The
  // description is built once, on first use, and never freed, so the reference stays valid until
  // the program ends.
  static const json::Record<SubmissionIdentity>& JsonRecord() {
    static const auto& r = *new auto(json::Record<SubmissionIdentity>("SubmissionIdentity")
                                         .Field("Kind", &SubmissionIdentity::Kind)
                                         .Field("Executions", &SubmissionIdentity::Executions));
    return r;
  }
};

}  // namespace

std::span<const NativeMemberInterface> NativeMemberInterfaces() { return kMemberInterfaces; }

// Compares exactly, including case. The pointer refers into the static table, so callers may keep
// it and must not free it.
const NativeMemberInterface* FindNativeMemberInterface(std::string_view nodeInterface) {
  for (const NativeMemberInterface& entry : kMemberInterfaces) {
    if (entry.NodeInterface == nodeInterface) return &entry;
  }
  return nullptr;
}

bool IsNativeMediaEditorInterface(std::string_view nodeInterface) {
  const NativeMemberInterface* entry = FindNativeMemberInterface(nodeInterface);
  return entry != nullptr && entry->MediaEditor;
}

std::string NativeSubmissionID(std::span<const std::string> executionIDs) {
  SubmissionIdentity identity;
  identity.Kind = "native-dag-submission";
  // With no ids Executions stays unset and encodes as null, not as an empty list; the two would
  // hash differently.
  if (!executionIDs.empty()) {
    std::vector<std::string> sorted(executionIDs.begin(), executionIDs.end());
    // Sorting makes the id independent of the caller's order. Duplicates are kept, so a, a gives
    // another id than a single a.
    std::sort(sorted.begin(), sorted.end());
    identity.Executions = std::move(sorted);
  }
  // A record of two strings always encodes.
  Result<std::string> encoded = json::Marshal(identity);
  return Sha256Hex(encoded ? *encoded : std::string());
}

std::string NativeAuxiliaryNodeRunID(std::string_view submissionID, std::string_view nodeID) {
  std::string material;
  material.reserve(submissionID.size() + 1 + nodeID.size());
  material.append(submissionID);
  // The separator marks where the submission id ends, which holds as long as the submission id has
  // no zero byte itself.
  material.push_back('\0');
  material.append(nodeID);
  return "nr_" + Sha256Hex(material);
}

}  // namespace zelnor::workflow
