/*
 * Declares how the session records are written as JSON and checks the shape of a pending call. A
 * field without json::kOmitEmpty is written even when empty or false, and one with it disappears,
 * so adding or removing that option changes the bytes of stored payloads. Embed places the fields
 * of an inner record among those of the outer one.
 */
#include "zelnor/nativeprotocol/records.h"

namespace zelnor::nativeprotocol {

// The kind is compared exactly, so "Approval" is not valid. Whether the id is well formed is left
// to ValidProtocolID.
bool PendingCall::valid() const {
  return ValidProtocolID(ToolCallID) && (Kind == kCallKindCall || Kind == kCallKindApproval);
}

const json::Record<PendingCall>& PendingCall::JsonRecord() {
  static const auto& r = *new auto(json::Record<PendingCall>("PendingCall")
                                       .Field("tool_call_id", &PendingCall::ToolCallID)
                                       .Field("kind", &PendingCall::Kind));
  return r;
}

// unrestricted appears only when true, so its absence means the restricted form, and
// ReadCallBinding checks the metadata again under that form.
const json::Record<QuestionCall>& QuestionCall::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<QuestionCall>("QuestionCall")
                    .Field("id", &QuestionCall::ID)
                    .Field("metadata", &QuestionCall::Metadata)
                    .Field("unrestricted", &QuestionCall::Unrestricted, json::kOmitEmpty));
  return r;
}

// The shape is not stored as a tag; it follows from which fields are set. A question call is
// written with an empty request_id next to its question, and the two flags appear only when true.
const json::Record<CallBinding>& CallBinding::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<CallBinding>("CallBinding")
          .Embed(&CallBinding::Call)
          .Field("request_id", &CallBinding::RequestID)
          .Field("question", &CallBinding::Question, json::kOmitEmpty)
          .Field("invalid_request", &CallBinding::InvalidRequest, json::kOmitEmpty)
          .Field("execution_rejected", &CallBinding::ExecutionRejected, json::kOmitEmpty));
  return r;
}

// approved is written even when false, so a refusal is explicit.
const json::Record<Approval>& Approval::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Approval>("Approval")
                    .Field("approved", &Approval::Approved)
                    .Field("reason", &Approval::Reason, json::kOmitEmpty)
                    .Field("override_args", &Approval::OverrideArgs, json::kOmitEmpty));
  return r;
}

// request_id stays in place when empty, as in an answer to a question, which carries question_id
// instead. RegisterQuestionCall relies on this split.
const json::Record<Feedback>& Feedback::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Feedback>("Feedback")
                    .Embed(&Feedback::Call)
                    .Field("request_id", &Feedback::RequestID)
                    .Field("question_id", &Feedback::QuestionID, json::kOmitEmpty)
                    .Field("approval", &Feedback::Approval, json::kOmitEmpty)
                    .Field("content", &Feedback::Content, json::kOmitEmpty));
  return r;
}

const json::Record<Decision>& Decision::JsonRecord() {
  static const auto& r = *new auto(json::Record<Decision>("Decision")
                                       .Field("member", &Decision::Member)
                                       .Field("approved", &Decision::Approved));
  return r;
}

// execution_id is left out when empty, while the outcome is written in any case.
const json::Record<Admission>& Admission::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Admission>("Admission")
                    .Field("member", &Admission::Member)
                    .Field("outcome", &Admission::Outcome)
                    .Field("execution_id", &Admission::ExecutionID, json::kOmitEmpty));
  return r;
}

// content is written even when empty, unlike the content of Feedback.
const json::Record<ToolResult>& ToolResult::JsonRecord() {
  static const auto& r = *new auto(json::Record<ToolResult>("ToolResult")
                                       .Field("tool_call_id", &ToolResult::ToolCallID)
                                       .Field("content", &ToolResult::Content));
  return r;
}

// tool_call_id comes first, followed by the approval's own fields at the same level.
const json::Record<UserInteraction>& UserInteraction::JsonRecord() {
  static const auto& r = *new auto(json::Record<UserInteraction>("UserInteraction")
                                       .Field("tool_call_id", &UserInteraction::ToolCallID)
                                       .Embed(&UserInteraction::Approval));
  return r;
}

// Either list is left out when it has no entries, but the conversation and the session to resume
// from are written regardless.
const json::Record<Resume>& Resume::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Resume>("Resume")
                    .Field("conversation_id", &Resume::ConversationID)
                    .Field("resume_from", &Resume::ResumeFrom)
                    .Field("tool_results", &Resume::ToolResults, json::kOmitEmpty)
                    .Field("user_interactions", &Resume::UserInteractions, json::kOmitEmpty));
  return r;
}

}  // namespace zelnor::nativeprotocol
