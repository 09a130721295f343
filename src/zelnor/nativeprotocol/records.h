// The session-scoped records of the fact store: pending calls, their bindings and answers,
// decisions and admissions on member attempts, question calls and the resume handed to the runtime.
// Their record declarations are the fact encoding of the stored payloads (canonical.h): field
// order, keys and omissions are a stored format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/identity.h"

namespace zelnor::nativeprotocol {

// The kind of a pending call: the session waits for the tool's result ("call") or for a user's
// approval or answer ("approval"). Compared exactly.
using CallKind = std::string;
inline constexpr std::string_view kCallKindCall = "call";
inline constexpr std::string_view kCallKindApproval = "approval";

// One tool call a paused session waits on.
struct PendingCall {
  std::string ToolCallID;
  CallKind Kind;

  static const json::Record<PendingCall>& JsonRecord();
  friend bool operator==(const PendingCall&, const PendingCall&) = default;
  // A clean tool call id and one of the two kinds.
  bool valid() const;
};

// A question the runtime asks the user through an approval call.
struct QuestionCall {
  std::string ID;  // "question_" + digest of [conversation id, parent session id, tool call id]
  json::RawJSON Metadata;     // the call's metadata, canonical, as received
  bool Unrestricted = false;  // accepted without the limits of the restricted form

  static const json::Record<QuestionCall>& JsonRecord();
  friend bool operator==(const QuestionCall&, const QuestionCall&) = default;
};

// What a pending call was bound to. One of four shapes: a request call (request id), a question
// call (question, no request id), an invalid approval (request id, InvalidRequest) or a rejected
// execution (no request id, ExecutionRejected).
struct CallBinding {
  PendingCall Call;  // embedded
  std::string RequestID;
  std::optional<QuestionCall> Question;
  bool InvalidRequest = false;
  bool ExecutionRejected = false;

  static const json::Record<CallBinding>& JsonRecord();
  friend bool operator==(const CallBinding&, const CallBinding&) = default;
};

// A user's approval or answer.
struct Approval {
  bool Approved = false;
  std::string Reason;
  json::RawJSON OverrideArgs;  // canonical JSON object replacing the tool's arguments

  static const json::Record<Approval>& JsonRecord();
  friend bool operator==(const Approval&, const Approval&) = default;
};

// The answer to one pending call.
struct Feedback {
  PendingCall Call;  // embedded
  std::string RequestID;
  std::string QuestionID;
  std::optional<nativeprotocol::Approval> Approval;  // for approval calls
  json::RawJSON Content;                             // canonical tool result, for "call" calls

  static const json::Record<Feedback>& JsonRecord();
  friend bool operator==(const Feedback&, const Feedback&) = default;
};

// A decision on one member attempt of a request.
struct Decision {
  MemberRef Member;
  bool Approved = false;

  static const json::Record<Decision>& JsonRecord();
  friend bool operator==(const Decision&, const Decision&) = default;
};

// Whether a member attempt was admitted to execution ("admitted" is the one outcome read here).
using AdmissionOutcome = std::string;
inline constexpr std::string_view kAdmissionAdmitted = "admitted";

struct Admission {
  MemberRef Member;
  AdmissionOutcome Outcome;
  std::string ExecutionID;  // for "admitted": executionID of the member attempt

  static const json::Record<Admission>& JsonRecord();
  friend bool operator==(const Admission&, const Admission&) = default;
};

// The answers to one paused session, in the order of its pause.
struct ToolResult {
  std::string ToolCallID;
  json::RawJSON Content;

  static const json::Record<ToolResult>& JsonRecord();
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct UserInteraction {
  std::string ToolCallID;
  nativeprotocol::Approval Approval;  // embedded

  static const json::Record<UserInteraction>& JsonRecord();
  friend bool operator==(const UserInteraction&, const UserInteraction&) = default;
};

struct Resume {
  std::string ConversationID;
  std::string ResumeFrom;  // the paused session to continue from
  std::vector<ToolResult> ToolResults;
  std::vector<UserInteraction> UserInteractions;

  static const json::Record<Resume>& JsonRecord();
  friend bool operator==(const Resume&, const Resume&) = default;
};

// A validated pause of a runtime session (in memory only). The fact store's ReadPause fills the
// session and the calls; the reader of the runtime's snapshot fills the rest.
struct APPause {
  nativeprotocol::Session Session;                // embedded
  std::vector<PendingCall> Calls;                 // sorted by tool call id
  std::vector<CallBinding> ApprovalBindings;      // sorted by tool call id
  std::vector<CallBinding> QuestionBindings;      // snapshot order
  std::vector<PendingCall> ExecutionRejections;   // snapshot order
  std::vector<PendingCall> ExecutionUnavailable;  // snapshot order
  friend bool operator==(const APPause&, const APPause&) = default;
};

}  // namespace zelnor::nativeprotocol
