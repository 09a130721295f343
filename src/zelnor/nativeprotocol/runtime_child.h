// The runtime's acceptance of a resume (it starts a child session) and the lineage of a child
// session snapshot back to the paused parent. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/runtime_session.h"

namespace zelnor::nativeprotocol {

// The runtime's receipt of an accepted resume: the child session it started.
struct APAcceptance {
  std::string ConversationID;
  std::string SessionID;  // the new child session
  std::string StreamKey;  // the key of the child's output stream

  static const json::Record<APAcceptance>& JsonRecord();
  friend bool operator==(const APAcceptance&, const APAcceptance&) = default;
};

// Reads the runtime's answer to a resume post. Only 202 with outcome "started", no queue item, the
// parent's conversation and a new clean session id and stream key is an acceptance. ErrInvalid for
// another status, an invalid parent, a body above 32 MiB or nested too deep, or one that does not
// decode; ErrConflict for a queued or foreign acceptance; canonical JSON's errors unchanged.
Result<APAcceptance> ReadAPAcceptance(int httpStatus, std::string_view body, const Session& parent);

// Verifies a child snapshot against the parent identity and the acceptance received, and returns
// the child's status.
Result<std::string> VerifyAPChild(std::string_view snapshot, const APIdentity& parent,
                                  const APAcceptance& acceptance);

// Verifies that the snapshot is of session childID, a child of the parent identity's paused session
// with its conversation, tenant, user and preset, and returns its status (one of the eleven known
// session statuses; the caller decides what it means). ErrInvalid for an incomplete identity, a
// padded child id, a snapshot above 32 MiB, nested too deep or undecodable, or an unknown status;
// ErrConflict for another lineage.
Result<std::string> VerifyAPChildLineage(std::string_view snapshot, const APIdentity& parent,
                                         std::string_view childID);

}  // namespace zelnor::nativeprotocol
