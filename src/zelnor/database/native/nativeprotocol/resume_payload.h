// The payload of a resume command (command type "resume_native_protocol_pause" in
// agent_platform_task_commands): the task's binding, the request to post to the runtime and the
// delivery state that the delivering worker's steps add to it. The export stop of a task is the
// same record with a stop reason and a delivery that is never posted.
//
//   NativeProtocolResumePayload p;
//   if (Status st = decodeNativeProtocolResumePayload(row.PayloadJSON.text, &p); !st) ...
//   if (p.Delivery.Certainty() == kDeliveryAccepted) ... p.Delivery.Receipt->SessionID ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/runtime_child.h"
#include "zelnor/nativeprotocol/runtime_resume.h"
#include "zelnor/nativeprotocol/runtime_session.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// What the delivery state says about the runtime's knowledge of the resume.
using NativeProtocolDeliveryCertainty = std::string;
inline constexpr std::string_view kDeliveryNeverPosted = "never_posted";
inline constexpr std::string_view kDeliveryAcceptanceUnknown = "acceptance_unknown";
inline constexpr std::string_view kDeliveryAccepted = "accepted";

// At most this many guarded posts of one resume, all within kMaxResumePostWindow of the first.
inline constexpr int64_t kMaxResumePosts = 6;
inline constexpr Duration kMaxResumePostWindow = std::chrono::seconds(900);

// The delivery state of a resume; every key is left out when empty.
struct NativeProtocolDelivery {
  std::optional<Time> FirstPostAt;  // RFC 3339 with up to nine fractional digits
  int64_t PostCount = 0;            // 0 to 6
  std::optional<nativeprotocol::APAcceptance> Receipt;
  std::string WireDigest;  // the digest the poster presented with the first post

  static const json::Record<NativeProtocolDelivery>& JsonRecord();
  friend bool operator==(const NativeProtocolDelivery&, const NativeProtocolDelivery&) = default;

  // "never_posted", "acceptance_unknown", "accepted", or empty for a state that cannot be.
  NativeProtocolDeliveryCertainty Certainty() const;
};

// The stop reason of a task's export stop.
inline constexpr std::string_view kExportStopReason = "video_export_failed";

struct NativeProtocolResumePayload {
  std::string StopReason;  // empty for a resume
  nativeprotocol::NativeProtocolBinding Binding;
  nativeprotocol::APResumeRequest Request;
  NativeProtocolDelivery Delivery;  // always written ({} when empty)

  static const json::Record<NativeProtocolResumePayload>& JsonRecord();
  friend bool operator==(const NativeProtocolResumePayload&,
                         const NativeProtocolResumePayload&) = default;

  // The identity of the paused session the request resumes: its conversation and resume point,
  // the binding's tenant, user (decimal) and preset; questions restricted.
  nativeprotocol::APIdentity Identity() const;
};

// The payload's JSON (the stored form).
Result<std::string> EncodeNativeProtocolResumePayload(const NativeProtocolResumePayload& payload);

// Handed to the worker by the claim and given back to every later step of the delivery.
struct NativeProtocolResumeClaim {
  Time CreatedAt;         // the command's created_at
  std::string CommandID;  // the command id
  int64_t Attempt = 0;    // the command's attempts after this claim: the fence of every later step
  NativeProtocolResumePayload Payload;  // as read under the claim
};

// The result of completing a delivery.
struct NativeProtocolHandoff {
  // Set only when the completion adopted the child session: the bound run as written.
  std::optional<AgentPlatformRunPO> Run;
  // The pause is no longer current but the child session is still active; nothing was written.
  bool InterruptChild = false;
  // Set by no operation of the delivery (always false).
  bool TaskEnded = false;
};

}  // namespace zelnor::database
