// The capacity snapshot of one execution scope: per media type, the waiting, slot-holding and
// unknown-outcome tickets, the oldest wait, the reconciliation lag and how far the ability pools'
// counters have drifted from the tickets. Reads only; no lock, no write.
#pragma once

#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/value.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

struct CanvasFreeCapacityObservation {
  std::string MediaType;  // "image" or "video"
  int64_t Waiting = 0;
  int64_t InUse = 0;
  int64_t UnknownOutcomes = 0;
  double OldestWaitSeconds = 0;
  double ReconcileLagSeconds = 0;
  double CountDrift = 0;
};

// An aggregate time column in whatever form the driver delivers it: null is the zero instant, a
// time is taken as it is, a text or bytes value is parsed (RFC 3339 with "T"; or date and time
// separated by a blank with an optional fraction and a "Z" or signed hours:minutes zone, or no
// zone for UTC). Another text is "invalid aggregate time", another kind "unsupported aggregate
// time".
struct freeObservationTime {
  Time Value;
  Status Scan(const orm::Value& v);
  orm::Value Bind() const;  // null for the zero instant
};
extern const Error ErrFreeInvalidAggregateTime;
extern const Error ErrFreeUnsupportedAggregateTime;

// The observations of "image" and then "video", each only when it has waiting, slot-holding or
// unknown tickets or a drift. The drift compares the ability pools of the keys that have live
// tickets, read by key (pools live for ever, so the scope may hold any number of them).
Result<std::vector<CanvasFreeCapacityObservation>> CanvasFreeCapacitySnapshot(
    const Store& store, const Context& ctx, const std::string& scope, const Time& now);

}  // namespace zelnor::workflow
