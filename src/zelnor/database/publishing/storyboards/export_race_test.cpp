/*
 * Races workers on separate connections for one export row and checks that exactly one outcome
 * takes effect. One suite lets many workers claim the same export or delivery at once. The other
 * sets a cancellation against the completion reported by the worker that holds the lease, first in
 * each forced order and then with the order left open. The verdict comes from the returned values
 * together with the row stored afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/storyboards/exports.h"
#include "zelnor/database/publishing/storyboards/exports_testing.h"

namespace zelnor::database {
namespace {

using std::chrono::seconds;

constexpr int kExportRaceWorkers = 16;

// Races between workers on their own connections (PostgreSQL only).
class ExportRaceTest : public testsupport::ExportQueueTest {
 protected:
  // One handle per worker, each on a pool of its own.
  std::vector<Database> Workers(int n) {
    std::vector<Database> out;
    for (int i = 0; i < n; ++i) {
      Result<orm::Session> s = OpenSession();
      ZELNOR_EXPECT_OK(s);
      // A failed open leaves the result shorter than n, so Winners and AtOnce check the size
      // before they index into it.
      if (!s) break;
      out.emplace_back(std::move(*s), false);
    }
    return out;
  }

  // Claims of one row by every worker at once: the count of winners; any error fails the test.
  int Winners(const std::function<Result<bool>(const Database&, int)>& claim) {
    // The sessions are opened before the start, so the time it takes to open them does not stagger
    // the claims.
    std::vector<Database> workers = Workers(kExportRaceWorkers);
    // A count of -1 can never equal the one winner the tests expect.
    if (workers.size() != static_cast<size_t>(kExportRaceWorkers)) return -1;
    std::atomic<int> won{0};
    testsupport::RunAtOnce(kExportRaceWorkers, [&](int i) {
      Result<bool> r = claim(workers[i], i);
      // Losing the race must come back as false; an error from a losing worker fails the test even
      // if there is a single winner.
      ZELNOR_EXPECT_OK(r) << i << ": " << r.error().Text();
      if (r.value_or(false)) ++won;
    });
    return won.load();
  }

  const Time t_ = clock_.Now();
};

TEST_P(ExportRaceTest, OneWorkerClaimsAnExport) {
  Insert(NewExport("e1"));
  // The workers claim under different names, w0 to w15, but with the same time and a lease end 60
  // seconds later. The winner's lease is therefore still running for the others.
  const int won = Winners([&](const Database& db, int i) {
    return ClaimStoryboardExport(db, ctx_, "e1", "w" + std::to_string(i), "env", t_,
                                 t_.Add(seconds(60)));
  });
  EXPECT_EQ(won, 1);
  EXPECT_EQ(LeaseState("e1"), "live");
}

TEST_P(ExportRaceTest, OneWorkerClaimsADelivery) {
  StoryboardExportPO e = NewExport("e1");
  e.Status = "completed";
  e.CanvasDeliveryStatus = "pending";
  // A due time in 2001 is long past, so the delivery can be claimed right away.
  e.CanvasDeliveryNextAt = Time::FromUnix(1'000'000'000, 0);
  Insert(e);
  const int won = Winners([&](const Database& db, int i) {
    return ClaimStoryboardExportDelivery(db, ctx_, "e1", "env", "d" + std::to_string(i),
                                         seconds(60));
  });
  EXPECT_EQ(won, 1);
}

class ExportCancelRaceTest : public ExportRaceTest {
 protected:
  // A queued export held by "w" and the outcome its worker reports.
  StoryboardExportPO Held() {
    StoryboardExportPO e = NewExport("e1");
    e.RendererTaskID = "task-1";
    e.Status = "renderer_processing";
    e.RendererSubmitState = "accepted";
    Insert(e);
    SetLease("e1", "w", 3600);
    // The copy still says "renderer_processing". It is the completion that turns the stored row to
    // "completed".
    StoryboardExportPO done = e;
    done.OutputPath = "out.mp4";
    done.CompletedAt = t_;
    done.CanvasDeliveryStatus = "pending";
    done.CanvasDeliveryNextAt = t_;
    return done;
  }
};

// The cancellation holds the row lock before the completion's UPDATE: the completion waits and
// then finds the export failed.
TEST_P(ExportCancelRaceTest, CancellationFirst) {
  const StoryboardExportPO done = Held();
  // Only a statement that starts with UPDATE is held, so the cancellation's earlier statements go
  // through. The observer belongs to the canceller's session alone, and the completion is not
  // paused by it.
  testsupport::StatementPause atUpdate(
      [](std::string_view sql) { return sql.rfind("UPDATE", 0) == 0; });
  orm::Options options;
  options.observer = atUpdate.Observer();
  Result<orm::Session> canceller = OpenSession(options);
  ZELNOR_ASSERT_OK(canceller);
  Result<StoryboardExportCancelOutcome> canceled;
  std::thread cancel(
      [&] { canceled = CancelStoryboardExport(Database(*canceller, false), ctx_, "e1", "", {}); });
  // The completion must not start before this point, or it could reach the row first.
  ASSERT_TRUE(atUpdate.WaitReached());  // the row is locked
  Result<bool> completed = false;
  std::thread complete([&] {
    completed = CompleteStoryboardExportIfOwned(Workers(1).front(), ctx_, &done, "w", t_);
  });
  // The release has to come before the joins: the cancellation waits for it, and the completion
  // waits for the cancellation's row lock.
  atUpdate.Release();
  cancel.join();
  complete.join();
  ZELNOR_ASSERT_OK(canceled);
  ZELNOR_ASSERT_OK(completed);
  EXPECT_TRUE(canceled->StatusTransitioned);
  EXPECT_FALSE(canceled->DeliveryCanceled);
  EXPECT_FALSE(*completed);
  EXPECT_EQ(Row("e1").Status, "failed");
}

// The completion commits first: the cancellation finds it completed and cancels its delivery.
TEST_P(ExportCancelRaceTest, CompletionFirst) {
  // Running the two calls one after the other is enough to fix this order, so no threads are
  // needed.
  const StoryboardExportPO done = Held();
  Result<bool> completed = CompleteStoryboardExportIfOwned(store_, ctx_, &done, "w", t_);
  ZELNOR_ASSERT_OK(completed);
  EXPECT_TRUE(*completed);
  Result<StoryboardExportCancelOutcome> canceled =
      CancelStoryboardExport(store_, ctx_, "e1", "", {});
  ZELNOR_ASSERT_OK(canceled);
  EXPECT_FALSE(canceled->StatusTransitioned);
  EXPECT_TRUE(canceled->DeliveryCanceled);
  EXPECT_EQ(canceled->Record.Status, "completed");
  EXPECT_EQ(canceled->Record.CanvasDeliveryStatus, "canceled");
}

// At once on two connections: exactly one of the two outcomes, never both.
TEST_P(ExportCancelRaceTest, AtOnce) {
  // Either side may win a round. Each round inserts "e1" again, which is why the row is deleted at
  // the end of the loop.
  for (int round = 0; round < 10; ++round) {
    const StoryboardExportPO done = Held();
    std::vector<Database> both = Workers(2);
    ASSERT_EQ(both.size(), 2u);
    Result<StoryboardExportCancelOutcome> canceled;
    Result<bool> completed = false;
    testsupport::RunAtOnce(2, [&](int i) {
      if (i == 0) {
        canceled = CancelStoryboardExport(both[0], ctx_, "e1", "", {});
      } else {
        completed = CompleteStoryboardExportIfOwned(both[1], ctx_, &done, "w", t_);
      }
    });
    ZELNOR_ASSERT_OK(canceled);
    ZELNOR_ASSERT_OK(completed);
    const bool cancelWon =
        canceled->StatusTransitioned && !canceled->DeliveryCanceled && !*completed;
    const bool completionWon =
        *completed && canceled->DeliveryCanceled && !canceled->StatusTransitioned;
    // Comparing the two flags for inequality fails when both are true and also when neither is, so
    // a mixed outcome is caught too.
    EXPECT_NE(cancelWon, completionWon) << round;
    const StoryboardExportPO row = Row("e1");
    EXPECT_EQ(row.Status, cancelWon ? "failed" : "completed") << round;
    // The delivery ends up canceled whichever side wins, even though a winning cancellation
    // reports DeliveryCanceled as false.
    EXPECT_EQ(row.CanvasDeliveryStatus, "canceled") << round;
    Exec("DELETE FROM storyboard_exports");
  }
}

INSTANTIATE_TEST_SUITE_P(Postgres, ExportRaceTest, ::testing::Values("postgres"));
// The derived fixture needs its own instantiation, because the parameters given to ExportRaceTest
// do not carry over to its tests.
INSTANTIATE_TEST_SUITE_P(Postgres, ExportCancelRaceTest, ::testing::Values("postgres"));

}  // namespace
}  // namespace zelnor::database
