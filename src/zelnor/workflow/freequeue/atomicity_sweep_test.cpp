// The free queue's multi-statement writes, each faulted at every statement (tests/support's
// sweep): a ticket and the counters of its two pools and its run's budget move together or not at
// all.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/workflow/freequeue/cancel.h"
#include "zelnor/workflow/freequeue/dispatch.h"
#include "zelnor/workflow/freequeue/flow_testing.h"
#include "zelnor/workflow/freequeue/jobs.h"
#include "zelnor/workflow/freequeue/pools.h"

namespace zelnor::workflow::testsupport {
namespace {

using std::chrono::seconds;

// Each row's setup fills ticket_ and now_ through Seeded, and its run reads them later, so the two
// halves of a row meet only in these fields. Setups write through the fixture's own store, while
// runs write through a store made by On.
class FreeQueueAtomicitySweepTest : public FreeFlowTest {
 protected:
  // A store of the queue on the sweep's session, with the fixture's owner admission.
  Store On(const orm::Session& s) {
    // Built on the session passed in rather than taken from store_, so the operation's statements
    // go through the session that the sweep gives it. The owner admission is set on a store
    // object, so this new one needs it too.
    Store store(s);
    SetCanvasFreeOwnerAdmission(&store, owner_->Hook());
    return store;
  }
  // Keeps the seeded ticket and the time to act at; fails when the seed did.
  Status Seeded(fg::Ticket t, Time now) {
    // The seeding helpers return a ticket and no status, so a failure shows only as a recorded
    // gtest failure or an empty ID. HasFailure covers the whole running test, so once one
    // expectation has failed, later seeds report failure as well.
    if (HasFailure() || t.ID.empty()) return Errorf("the seed failed");
    ticket_ = std::move(t);
    now_ = now;
    return Ok();
  }

  // Node 0 of actor 1 reserved; then its job ensured and its submission claimed.
  Status SeedReserved() {
    // Reserved fills now through the pointer, so it has to finish before now is handed to Seeded.
    // Nesting the two calls would leave the order of the arguments open, and Seeded could receive
    // the unset time.
    Time now;
    fg::Ticket t = Reserved(0, &now);
    return Seeded(t, now);
  }
  Status SeedSubmitting() {
    Time now;
    // The job ID is the same one that the RejectCanvasFreeSubmit row passes, so that row names the
    // job this seed claimed.
    fg::Ticket t = Submitting(0, &now, "job-1");
    return Seeded(t, now);
  }
  void Sweep(const std::string& family, const std::vector<::zelnor::testsupport::SweepRow>& rows) {
    ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
        .Expect(family, rows);
  }

  // Both lists go unchanged into every row of the two tests, so an entry added to either one
  // reaches all the operations.
  const std::vector<std::string> tables_ = SweptTables();
  const std::vector<std::string> times_ = SweptTimes();
  // Overwritten by each seed. The run lambdas capture the fixture and read this when they are
  // called, not when the rows are built, so building the rows before anything is seeded does no
  // harm.
  fg::Ticket ticket_;
  Time now_;
};

// The job steps of a reserved ticket, as a test of their own so that ctest runs it beside the
// queue's.
class FreeJobsAtomicitySweepTest : public FreeQueueAtomicitySweepTest {};

TEST_F(FreeQueueAtomicitySweepTest, AtomicitySweep) {
  // Returns a setup that admits the given number of nodes for actor 1. The count is captured by
  // value because the parameter is gone by the time the setup runs. The rest, captured by
  // reference, is the fixture itself.
  auto admitted = [&](int nodes) {
    return [&, nodes](const Context&) -> Status {
      fg::Ticket first;
      for (int i = 0; i < nodes; ++i) {
        fg::Ticket t = Admit(1, i);
        // Only node 0's ticket is kept to act on. With nodes = 2, the cancel row targets node 0's
        // ticket while node 1's has been admitted too, so the operation works beside a second
        // ticket.
        if (i == 0) first = t;
      }
      // Eligible is called after the loop, so the time to act at is taken once all the tickets are
      // in.
      return Seeded(first, Eligible());
    };
  };
  auto reserved = [&](const Context&) { return SeedReserved(); };
  const std::vector<::zelnor::testsupport::SweepRow> rows = {
      {
          .operation = "EnqueueCanvasFree",
          .tables = tables_,
          .setup = admitted(1),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The setup has already admitted a ticket, so this request does not start from an
            // empty queue. The ticket kept by the seed is not used here.
            return ::zelnor::testsupport::SweepStatus(
                EnqueueCanvasFree(On(s), ctx, NewRequest("run-1", 1, 1, "proj-1", "ws-1")));
          },
          .volatile_columns = times_,
      },
      {
          .operation = "CancelCanvasFreeTicket",
          .tables = tables_,
          .setup = admitted(2),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return CancelCanvasFreeTicket(On(s), ctx, ticket_.NodeRunID, now_);
          },
          .volatile_columns = times_,
      },
      {
          .operation = "DispatchCanvasFree",
          .tables = tables_,
          .setup = admitted(2),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::vector<fg::Ticket>> got =
                DispatchCanvasFree(On(s), ctx, "prod", "img", now_, 2);
            if (!got) return Fail(got.error());
            // Both admitted tickets must come back. Without this check, a dispatch that succeeded
            // but reserved one ticket or none would count as a good run.
            return got->size() == 2 ? Ok() : Status(Errorf("%d reserved", got->size()));
          },
          .volatile_columns = times_,
      },
      {
          .operation = "ClaimCanvasFreeSubmit",
          .tables = tables_,
          .setup = reserved,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return ::zelnor::testsupport::SweepStatus(ClaimCanvasFreeSubmit(
                On(s), ctx, ticket_.ID, ticket_.AllocationEpoch, "job-1", now_));
          },
          .volatile_columns = times_,
      },
      {
          .operation = "ReturnCanvasFreeReservation",
          .tables = tables_,
          .setup = reserved,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return ReturnCanvasFreeReservation(On(s), ctx, ticket_.ID, ticket_.AllocationEpoch,
                                               now_.Add(seconds(3600)));
          },
          .volatile_columns = times_,
      },
      {
          .operation = "RefreshCanvasFreePoolLimits",
          .tables = tables_,
          .setup = admitted(1),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Gives limits for the workspace pool and for the "img" ability, so the refresh has
            // values for both kinds of pool a ticket counts against.
            fg::Config config;
            config.Revision = 5;
            config.WorkspacePool = {6, 60, std::nullopt};
            config.Abilities =
                std::map<std::string, fg::Ability>{{"img", {"image", true, 9, 90, 0, 10}}};
            return RefreshCanvasFreePoolLimits(On(s), ctx, ticket_, config);
          },
          .volatile_columns = times_,
      },
      {
          .operation = "CloseCanvasFreeUnsubmitted",
          .tables = tables_,
          .setup = admitted(2),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return CloseCanvasFreeUnsubmitted(On(s), ctx, ticket_.ID, "canceled", now_);
          },
          .volatile_columns = times_,
      },
      {
          .operation = "RecordCanvasFreeCheck",
          .tables = tables_,
          .setup = admitted(1),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return RecordCanvasFreeCheck(On(s), ctx, ticket_.ID, 1, 5);
          },
          .volatile_columns = times_,
      },
  };
  Sweep("freequeue", rows);
}

TEST_F(FreeJobsAtomicitySweepTest, AtomicitySweep) {
  auto reserved = [&](const Context&) { return SeedReserved(); };
  // The starting point of the last three rows, which act on a ticket whose submission is already
  // claimed.
  auto submitting = [&](const Context&) { return SeedSubmitting(); };
  Sweep("freequeue jobs",
        {
            {
                .operation = "EnsureCanvasFreeJob",
                .tables = tables_,
                .setup = reserved,
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  // The epoch goes in twice, once as the argument and once inside the job. Both
                  // come from the seeded ticket, so they agree.
                  return ::zelnor::testsupport::SweepStatus(
                      EnsureCanvasFreeJob(On(s), ctx, ticket_.ID, ticket_.AllocationEpoch,
                                          FreeJob(ticket_, "job-1", ticket_.AllocationEpoch)));
                },
                .volatile_columns = times_,
            },
            {
                .operation = "ClaimCanvasFreeProviderSubmit",
                .tables = tables_,
                .setup = [&](const Context& ctx) -> Status {
                  // The reservation comes first because it fills ticket_, which the job is built
                  // from. The job is then ensured through store_, as a setup is given no session.
                  // The lambda holds a reference to the local reserved, so these rows must not
                  // outlive the test body.
                  if (Status st = reserved(ctx); !st) return Fail(st.error());
                  return ::zelnor::testsupport::SweepStatus(
                      EnsureCanvasFreeJob(*store_, ctx, ticket_.ID, ticket_.AllocationEpoch,
                                          FreeJob(ticket_, "job-1", ticket_.AllocationEpoch)));
                },
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  return ClaimCanvasFreeProviderSubmit(On(s), ctx, ticket_.ID,
                                                       ticket_.AllocationEpoch, "job-1",
                                                       R"({"ability_key":"img"})", "", now_);
                },
                .volatile_columns = times_,
            },
            {
                .operation = "BindCanvasFreePrimaryProviderTask",
                .tables = tables_,
                .setup = submitting,
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  return BindCanvasFreePrimaryProviderTask(On(s), ctx, ticket_.ID,
                                                           ticket_.AllocationEpoch, "task-1");
                },
                .volatile_columns = times_,
            },
            {
                .operation = "RejectCanvasFreeSubmit",
                .tables = tables_,
                .setup = submitting,
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  return RejectCanvasFreeSubmit(On(s), ctx, ticket_.ID, ticket_.AllocationEpoch,
                                                "job-1", R"({"reason":"refused"})", now_);
                },
                .volatile_columns = times_,
            },
            {
                .operation = "FinishCanvasFreeProvider",
                .tables = tables_,
                .setup = submitting,
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  return FinishCanvasFreeProvider(On(s), ctx, ticket_.ID, ticket_.AllocationEpoch,
                                                  now_);
                },
                .volatile_columns = times_,
            },
        });
}

}  // namespace
}  // namespace zelnor::workflow::testsupport
