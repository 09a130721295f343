// Read-only views of the resume outbox: what became of the resume of one paused session (for the
// pause views), where that pause sits in the task's timeline, and the operators' backlog of open
// outbox commands of one route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The newest resume of a paused session.
struct NativeProtocolResumeDeliveryView {
  std::string CommandID;
  std::string Status;               // "pending", "processing", "succeeded" or "failed"
  std::string AcceptedAPSessionID;  // the receipt's session once accepted; left out when empty
  Time CreatedAt;                   // not written: for ordering by the callers

  static const json::Record<NativeProtocolResumeDeliveryView>& JsonRecord();
};

// One state of the backlog: "attention" (failed, except a flagged row with a receipt), "receipt"
// (any other row holding the runtime's or the workflow engine's receipt) or "pending" (the rest).
struct NativeCommandRecoveryBacklog {
  std::string State;
  int64_t Count = 0;
  double OldestUnix = 0;  // creation time of the oldest, seconds since 1970 (with its fraction)

  // How long the oldest has waited at now (whole seconds of now; 0 when there is none).
  Duration OldestAge(Time now) const;
};

// The open commands of the type on the route, counted by state (at most three rows, in the
// database's order; states without rows absent), read without a transaction; "sqlite" takes its
// own expression for the oldest time. A handle without a session, an empty route string or
// command type is nativeprotocol::ErrInvalid.
Result<std::vector<NativeCommandRecoveryBacklog>> ReadNativeCommandRecoveryBacklog(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    std::string_view commandType);

// Where a resumed pause sits in the task's timeline.
struct NativeProtocolTimelineAnchor {
  std::string SourceCommandID;   // the resume command of the delivery
  std::optional<Time> PausedAt;  // when the pause began; left out when absent
  Time OccurredAt;               // the resume command's created_at
  std::string AfterActivityID;   // the run's last other activity started by then; left out empty

  static const json::Record<NativeProtocolTimelineAnchor>& JsonRecord();
};

}  // namespace zelnor::database
