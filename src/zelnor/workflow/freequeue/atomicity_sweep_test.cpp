// The free queue's multi-statement writes, each faulted at every statement (tests/support's
// sweep): a ticket and the counters of its two pools and its run's budget move together or not at
// all.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "zelnor/workflow/freequeue/cancel.h"
#include "zelnor/workflow/freequeue/flow_testing.h"

namespace zelnor::workflow::testsupport {
namespace {

using std::chrono::seconds;

class FreeQueueAtomicitySweepTest : public FreeFlowTest {
 protected:
  // A store of the queue on the sweep's session, with the fixture's owner admission.
  Store On(const orm::Session& s) {
    Store store(s);
    SetCanvasFreeOwnerAdmission(&store, owner_->Hook());
    return store;
  }
  // Keeps the seeded ticket and the time to act at; fails when the seed did.
  Status Seeded(fg::Ticket t, Time now) {
    if (HasFailure() || t.ID.empty()) return Errorf("the seed failed");
    ticket_ = std::move(t);
    now_ = now;
    return Ok();
  }

  fg::Ticket ticket_;
  Time now_;
};

TEST_F(FreeQueueAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> tables = {
      CanvasFreeAdmissionPO::TableName(), CanvasFreePoolPO::TableName(),
      CanvasFreeRunBudgetPO::TableName(), std::string(NodeExecutionJobPO::TableName())};
  // Admission times come from the server's clock, and the times the operations are given follow
  // them.
  const std::vector<std::string> times = {"enqueued_at",
                                          "eligible_at",
                                          "queue_deadline_at",
                                          "submit_intent_at",
                                          "generation_started_at",
                                          "generation_deadline_at",
                                          "provider_terminal_at",
                                          "released_at",
                                          "next_check_at",
                                          "reserved_until",
                                          "scan_eligible_at",
                                          "started_at",
                                          "completed_at",
                                          "last_poll_at",
                                          "created_at",
                                          "updated_at"};
  auto admitted = [&](int nodes) {
    return [&, nodes](const Context&) -> Status {
      fg::Ticket first;
      for (int i = 0; i < nodes; ++i) {
        fg::Ticket t = Admit(1, i);
        if (i == 0) first = t;
      }
      return Seeded(first, Eligible());
    };
  };
  auto reserved = [&](const Context&) -> Status {
    Time now;
    fg::Ticket t = Reserved(0, &now);
    return Seeded(t, now);
  };
  const std::vector<::zelnor::testsupport::SweepRow> rows = {
      {
          .operation = "EnqueueCanvasFree",
          .tables = tables,
          .setup = admitted(1),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return ::zelnor::testsupport::SweepStatus(
                EnqueueCanvasFree(On(s), ctx, NewRequest("run-1", 1, 1, "proj-1", "ws-1")));
          },
          .volatile_columns = times,
      },
      {
          .operation = "CancelCanvasFreeTicket",
          .tables = tables,
          .setup = admitted(2),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return CancelCanvasFreeTicket(On(s), ctx, ticket_.NodeRunID, now_);
          },
          .volatile_columns = times,
      },
      {
          .operation = "DispatchCanvasFree",
          .tables = tables,
          .setup = admitted(2),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::vector<fg::Ticket>> got =
                DispatchCanvasFree(On(s), ctx, "prod", "img", now_, 2);
            if (!got) return Fail(got.error());
            return got->size() == 2 ? Ok() : Status(Errorf("%d reserved", got->size()));
          },
          .volatile_columns = times,
      },
      {
          .operation = "ClaimCanvasFreeSubmit",
          .tables = tables,
          .setup = reserved,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return ::zelnor::testsupport::SweepStatus(ClaimCanvasFreeSubmit(
                On(s), ctx, ticket_.ID, ticket_.AllocationEpoch, "job-1", now_));
          },
          .volatile_columns = times,
      },
      {
          .operation = "ReturnCanvasFreeReservation",
          .tables = tables,
          .setup = reserved,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return ReturnCanvasFreeReservation(On(s), ctx, ticket_.ID, ticket_.AllocationEpoch,
                                               now_.Add(seconds(3600)));
          },
          .volatile_columns = times,
      },
      {
          .operation = "FinishCanvasFreeProvider",
          .tables = tables,
          .setup = [&](const Context&) -> Status {
            Time now;
            fg::Ticket t = Submitting(0, &now, "job-1");
            return Seeded(t, now);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return FinishCanvasFreeProvider(On(s), ctx, ticket_.ID, ticket_.AllocationEpoch, now_);
          },
          .volatile_columns = times,
      },
      {
          .operation = "CloseCanvasFreeUnsubmitted",
          .tables = tables,
          .setup = admitted(2),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return CloseCanvasFreeUnsubmitted(On(s), ctx, ticket_.ID, "canceled", now_);
          },
          .volatile_columns = times,
      },
      {
          .operation = "RecordCanvasFreeCheck",
          .tables = tables,
          .setup = admitted(1),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return RecordCanvasFreeCheck(On(s), ctx, ticket_.ID, 1, 5);
          },
          .volatile_columns = times,
      },
  };
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("freequeue", rows);
}

}  // namespace
}  // namespace zelnor::workflow::testsupport
