// The node interfaces that can be members of a native run, and the identifiers of native runs that
// are derived from content, so that every step acting on a native run can recompute and compare
// them. Pure functions: no shared state, any number may run at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelnor::workflow {

// One node interface that can be a member, with the one output slot its member must name.
struct NativeMemberInterface {
  std::string_view NodeInterface;
  std::string_view OutputSlot;
  // Media/editor interfaces need concretely available inputs when a submission is compiled.
  bool MediaEditor = false;
};

// Every member interface, in one table.
std::span<const NativeMemberInterface> NativeMemberInterfaces();

// The table's entry of an interface, or nullptr when the interface cannot be a member.
const NativeMemberInterface* FindNativeMemberInterface(std::string_view nodeInterface);

// True for media.generate.audio, media.generate.image, media.generate.video and
// workflow.video_editor.
bool IsNativeMediaEditorInterface(std::string_view nodeInterface);

inline constexpr std::string_view kNativeVideoEditorInterface = "workflow.video_editor";
inline constexpr std::string_view kNativeResourceAttachInterface = "workflow.resource.attach";
inline constexpr std::string_view kNativeGarmentInterface = "media.generate.garment";
inline constexpr std::string_view kNativePreviewInterface = "media.resource.preview";
inline constexpr std::string_view kNativeAgentInterface = "workflow.agent.run";

// The submission id of a graph submission: lower-case hex SHA-256 of the record
// {"Kind":"native-dag-submission","Executions":[ids in ascending byte order]} (null without ids).
// Sorts a copy; the caller's list is left as it is.
std::string NativeSubmissionID(std::span<const std::string> executionIDs);

// The node run id of an auxiliary (non-member) node of a submission: "nr_" and the hex SHA-256 of
// the submission id, one 0x00 byte and the node id (67 characters).
std::string NativeAuxiliaryNodeRunID(std::string_view submissionID, std::string_view nodeID);

}  // namespace zelnor::workflow
