// The approval view: what the user sees of a paused runtime session (the approval calls with
// their prepared members and the decisions so far, the question calls with their answers, and
// counters of what is still pending). The host reads it for the session an invocation comes from
// (Read) or, also for an ended task or an unpaused session, with the history of the task's earlier
// pauses (Discover); the pause activity stores it as its display payload.
//
// The readers write nothing. Both run in the routing transaction of their invocation, which locks
// the bound task and run FOR UPDATE; population and history take no further lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/database/native/nativeprotocol/resume_views.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Produced only by a projector the host supplies.
struct NativeProtocolApprovalSpecView {
  int64_t SchemaVersion = 0;
  std::string SpecHash;
  std::string MediaType;
  std::string ModelID;
  int64_t ReferenceCount = 0;
  std::string AspectRatio;  // left out when empty, as every field below
  std::string Resolution;
  std::optional<double> DurationSeconds;
  int64_t OutputCount = 0;
  std::string GenerationMode;
  std::string VoiceID;
  std::string Language;

  static const json::Record<NativeProtocolApprovalSpecView>& JsonRecord();
};

using NativeProtocolApprovalSpecProjector =
    std::function<std::optional<NativeProtocolApprovalSpecView>(
        const nativeprotocol::PreparedMember& member, const nativeprotocol::MemberRef& ref)>;

struct NativeProtocolApprovalMemberView {
  nativeprotocol::MemberRef Member;  // embedded: member_id, attempt_id, config_hash
  std::string NodeID;
  std::string NodeLabel;
  std::optional<bool> Approved;  // null while undecided
  std::optional<NativeProtocolApprovalSpecView> Spec;

  static const json::Record<NativeProtocolApprovalMemberView>& JsonRecord();
};

struct NativeProtocolApprovalCallView {
  std::string ToolCallID;
  std::string RequestID;
  std::vector<NativeProtocolApprovalMemberView> Members;  // prepared order
  std::string ContinuationScopeID;  // the request's operation id when it continues a scope
  std::optional<ScopeContinuation> Continuation;

  static const json::Record<NativeProtocolApprovalCallView>& JsonRecord();
};

struct NativeProtocolQuestionView {
  std::string ToolCallID;
  std::string QuestionID;
  bool Answered = false;
  json::RawJSON Payload;  // the display payload; null until formatted
  json::RawJSON Answer;   // the display answer; left out when empty
  // Consumed by formatting, never written.
  std::optional<nativeprotocol::QuestionCall> Call;
  std::optional<nativeprotocol::Feedback> Answers;

  static const json::Record<NativeProtocolQuestionView>& JsonRecord();
};

struct NativeProtocolApprovalView {
  bool Paused = false;
  std::string Protocol;
  std::string APSessionID;
  std::vector<NativeProtocolApprovalCallView> Approvals;  // pause order, never null
  int64_t PendingBindings = 0;
  int64_t PendingResults = 0;
  int64_t PendingDecisions = 0;
  std::vector<NativeProtocolQuestionView> Questions;  // left out when empty
  bool ReadOnly = false;
  std::vector<NativeProtocolApprovalView> History;  // newest first (Discover); left out when empty
  bool HistoryTruncated = false;                    // left out when false
  std::optional<NativeProtocolResumeDeliveryView> ResumeDelivery;
  std::optional<NativeProtocolTimelineAnchor> TimelineAnchor;

  static const json::Record<NativeProtocolApprovalView>& JsonRecord();
};

// Discover reads at most this many resume commands and uses the newest 20.
inline constexpr int64_t kApprovalViewHistory = 20;

// The reason of an approval call's rejection when a user steer superseded it (229 bytes).
inline constexpr std::string_view kSteerSupersededReason =
    "superseded_by_user_steer: user sent a new steering message while this approval request was "
    "being generated; incorporate the <bus-message source=\"user\"> in the conversation history "
    "and re-prepare/re-authorize the generation batch.";

// The live view of the paused session the invocation comes from (a live bound task).
Result<NativeProtocolApprovalView> ReadNativeProtocolApprovalView(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation,
    const std::vector<NativeProtocolApprovalSpecProjector>& projectors = {});

// The same also for an unpaused session or an ended task, with read_only and the history of the
// task's earlier pauses (at most 21 resume commands read, the newest 20 used). Questions come back
// unformatted (FormatNativeProtocolApprovalViewQuestions).
Result<NativeProtocolApprovalView> DiscoverNativeProtocolApprovalView(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation,
    const std::vector<NativeProtocolApprovalSpecProjector>& projectors = {});

}  // namespace zelnor::database
