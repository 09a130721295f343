// The run queue's sweeps: its two claims on a thread whose queue has held 10^5 runs, all but a
// few of them started, steered or canceled long ago; its writers' caller text.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/mixed_load.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/runqueue/queue.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

constexpr int kPlanRows = 100000;

class RunQueueSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = EnsureAgentPlatformQueuedRunsTable(Database(db_, false));
    if (st) st = db_.AutoMigrate<AgentPlatformRunPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }

  // kPlanRows rows of thread t1 (q000000 ...), one in ten thousand still pending, the others
  // started; the rest of each row copied from one template.
  Status SeedQueue(const Context& ctx) {
    AgentPlatformQueuedRunPO t;
    t.QueueID = "template";
    t.ProjectID = "p1";
    t.ThreadID = "t1";
    t.UserID = 7;
    t.ClientQueueID = "client-template";
    t.Status = "pending";
    t.PayloadJSON = orm::Json(R"({"text":"hi"})");
    t.CreatedAt = clock_.Now();
    t.UpdatedAt = t.CreatedAt;
    if (Status st = db_.Create(ctx, &t); !st) return st;
    const std::map<std::string, std::string> differ = {
        {"queue_id", "'q' || lpad(i::text, 6, '0')"},
        {"client_queue_id", "'client-' || i"},
        {"sort_order", "i"},
        {"status", "CASE WHEN i % 10000 = 9999 THEN 'pending' ELSE 'started' END"},
    };
    return testsupport::CopyTemplateRows(ctx, db_, "agent_platform_queued_runs", "queue_id", differ,
                                         0, kPlanRows - 1);
  }

  const Context ctx_ = Context::Background();
};

TEST_F(RunQueueSweepsTest, PlanSweep) {
  const std::vector<std::string> tables = {"agent_platform_queued_runs"};
  auto seed = [&](const Context& ctx) { return SeedQueue(ctx); };
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "ClaimNextDrainableAgentPlatformQueuedRun",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::optional<AgentPlatformQueuedRunPO>> claimed =
                ClaimNextDrainableAgentPlatformQueuedRun(Database(s, false), ctx, "p1", "t1", "",
                                                         {});
            if (!claimed) return Fail(claimed.error());
            if (!claimed->has_value()) return Errorf("no row claimed");
            return Ok();
          },
          .limit = 1,
      },
      {
          .operation = "ClaimAgentPlatformQueuedRunByID",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                ClaimAgentPlatformQueuedRunByID(Database(s, false), ctx, "p1", "t1", "q059999", 7));
          },
          .limit = 1,
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("conversations/runqueue", rows);
}

// Every writer of a thread's queue (enqueue, reorder, the two claims, cancel, mark started, the
// preflight revert, the pause and the promote binding) against each other over two threads: no
// deadlock, and no two active rows of a thread share a sort order afterwards. The writers that
// take the queue lock are also forced against each other in pairs.
TEST_F(RunQueueSweepsTest, LockOrderSweep) {
  constexpr int kWorkers = 16;
  std::vector<Database> stores;
  for (int w = 0; w < kWorkers; ++w) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    stores.push_back(Database(*s, false));
  }
  std::atomic<int64_t> next{0};
  auto thread = [](std::mt19937_64& rng) { return "t" + std::to_string(rng() % 2); };
  // A row of the thread in the status, when there is one.
  auto rowIn = [&](const Database& db, const std::string& t, const char* status,
                   std::mt19937_64& rng) -> std::optional<std::string> {
    Result<std::vector<std::string>> ids = db.DB.Model<AgentPlatformQueuedRunPO>()
                                               .Where("thread_id = ? AND status = ?", t, status)
                                               .Order("queue_id")
                                               .Pluck<std::string>(ctx_, "queue_id");
    if (!ids || ids->empty()) return std::nullopt;
    return (*ids)[rng() % ids->size()];
  };
  auto op = [&](std::string name, auto body) {
    return testsupport::MixedLoadOp{.name = std::move(name),
                                    .run = [&, body](int w, std::mt19937_64& rng) -> Status {
                                      return body(stores[w], thread(rng), rng);
                                    }};
  };
  testsupport::LockOrderGroup group{
      .name = "conversations/runqueue",
      .ops =
          {
              op("EnqueueAgentPlatformRun",
                 [&](const Database& db, const std::string& t, std::mt19937_64&) -> Status {
                   EnqueueAgentPlatformRunInput in;
                   in.ProjectID = "p1";
                   in.ThreadID = t;
                   in.UserID = 7;
                   in.ClientQueueID = "client-" + std::to_string(next++);
                   in.PayloadJSON = R"({"text":"hi"})";
                   return testsupport::SweepStatus(EnqueueAgentPlatformRun(db, ctx_, in));
                 }),
              op("ReorderAgentPlatformQueuedRuns",
                 [&](const Database& db, const std::string& t, std::mt19937_64&) -> Status {
                   ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformQueuedRunPO> rows,
                                           ListPendingAgentPlatformQueuedRuns(db, ctx_, "p1", t));
                   std::vector<std::string> ids;
                   for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
                     if (it->Status == "pending") ids.push_back(it->QueueID);
                   }
                   if (ids.empty()) return Ok();  // nothing to order
                   return testsupport::SweepStatus(
                       ReorderAgentPlatformQueuedRuns(db, ctx_, "p1", t, 7, ids));
                 }),
              op("ClaimAgentPlatformQueuedRunByID",
                 [&](const Database& db, const std::string& t, std::mt19937_64& rng) -> Status {
                   std::optional<std::string> id = rowIn(db, t, "pending", rng);
                   if (!id) return Ok();
                   return testsupport::SweepStatus(
                       ClaimAgentPlatformQueuedRunByID(db, ctx_, "p1", t, *id, 7));
                 }),
              op("ClaimNextDrainableAgentPlatformQueuedRun",
                 [&](const Database& db, const std::string& t, std::mt19937_64&) -> Status {
                   return testsupport::SweepStatus(
                       ClaimNextDrainableAgentPlatformQueuedRun(db, ctx_, "p1", t, "", {}));
                 }),
              op("CancelAgentPlatformQueuedRun",
                 [&](const Database& db, const std::string& t, std::mt19937_64& rng) -> Status {
                   std::optional<std::string> id = rowIn(db, t, "pending", rng);
                   if (!id) return Ok();
                   return testsupport::SweepStatus(
                       CancelAgentPlatformQueuedRun(db, ctx_, "p1", t, *id, 7));
                 }),
              op("MarkAgentPlatformQueuedRunStarted",
                 [&](const Database& db, const std::string& t, std::mt19937_64& rng) -> Status {
                   std::optional<std::string> id = rowIn(db, t, "starting", rng);
                   if (!id) return Ok();
                   return MarkAgentPlatformQueuedRunStarted(db, ctx_, *id, "run-" + *id,
                                                            "task-" + *id);
                 }),
              op("RevertAgentPlatformQueuedRunOnPreflightError",
                 [&](const Database& db, const std::string& t, std::mt19937_64& rng) -> Status {
                   std::optional<std::string> id = rowIn(db, t, "starting", rng);
                   if (!id) return Ok();
                   return RevertAgentPlatformQueuedRunOnPreflightError(db, ctx_, t, *id, "E",
                                                                       "failed");
                 }),
              op("PauseAgentPlatformQueuedRunsForThread",
                 [&](const Database& db, const std::string& t, std::mt19937_64&) -> Status {
                   return testsupport::SweepStatus(
                       PauseAgentPlatformQueuedRunsForThread(db, ctx_, "p1", t));
                 }),
              op("BindAgentPlatformQueuedRunPromoteAfterCancel",
                 [&](const Database& db, const std::string& t, std::mt19937_64& rng) -> Status {
                   std::optional<std::string> id = rowIn(db, t, "pending", rng);
                   if (!id) return Ok();
                   return BindAgentPlatformQueuedRunPromoteAfterCancel(
                       db, ctx_, t, *id, "task-" + std::to_string(rng() % 3));
                 }),
          },
      // Lost races: a row claimed, cancelled or started by another writer first, a reorder that
      // no longer names the thread's pending rows.
      .tolerated =
          [](const Error& e) {
            return e.Is(ErrAgentPlatformQueuedRunNotPending) ||
                   e.Is(ErrAgentPlatformQueuedRunConflict) ||
                   e.Is(ErrAgentPlatformQueuedRunNotFound);
          },
      .invariants = [&](const Context& ctx) -> std::vector<std::string> {
        Result<orm::ResultSet> rs = db_.Query(
            ctx,
            "SELECT thread_id || ' sort order ' || sort_order FROM agent_platform_queued_runs "
            "WHERE status IN ('pending', 'starting') GROUP BY thread_id, sort_order "
            "HAVING count(*) > 1");
        if (!rs) return {rs.error().Text()};
        std::vector<std::string> problems;
        for (size_t i = 0; i < rs->size(); ++i) {
          problems.push_back("two active rows at " + rs->At(i, 0).text());
        }
        return problems;
      },
  };
  // The forced pairs. What each writer locks, in order:
  //   enqueue:          queue lock, the replay row, the thread's active rows, its paused rows
  //   reorder:          queue lock, the thread's active rows (queue order), then updates them
  //   claim by id:      queue lock, its row, the thread's paused pending rows
  //   claim next:       queue lock, the first drainable row (queue order)
  //   preflight revert: queue lock, its starting row, the thread's pending rows
  //   pause:            queue lock, the thread's pending rows (scan order)
  //   promote binding:  queue lock, the rows bound to the task, its own row
  //   cancel:           one row;  mark started: one row (one statement)
  //   steer marks:      one row;  their consumption: one statement over steered rows
  // Every two of the seven queue-lock writers share the queue lock and rows of the thread, and
  // two calls of one writer share the same rows, so each pair of the seven, a writer with itself
  // included, is forced (28 pairs), held at the queue lock. Cancel and mark started share one row
  // with each of them and nothing else; the consumption of steer marks changes only steered rows,
  // which no queue-lock writer locks (a steer mark clears the row's binding): left out.
  const std::string kForcedThread = "tf";
  std::atomic<int64_t> forced_next{0};
  auto reset = [&](const Context& ctx) -> Status {
    Result<int64_t> gone =
        db_.Exec(ctx, "DELETE FROM agent_platform_queued_runs WHERE thread_id = ?", kForcedThread);
    if (!gone) return Fail(gone.error());
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"tf-1", "pending"}, {"tf-2", "pending"}, {"tf-3", "pending"}, {"tf-s", "starting"}};
    int64_t sort = 0;
    for (const auto& [id, status] : rows) {
      AgentPlatformQueuedRunPO r;
      r.QueueID = id;
      r.ProjectID = "p1";
      r.ThreadID = kForcedThread;
      r.UserID = 7;
      r.ClientQueueID = "client-" + id;
      r.SortOrder = sort += 1000;
      r.Status = status;
      r.AutoDrainPaused = id == "tf-3";
      r.PayloadJSON = orm::Json(R"({"text":"hi"})");
      r.CreatedAt = clock_.Now();
      r.UpdatedAt = r.CreatedAt;
      ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &r));
    }
    return Ok();
  };
  auto queueLock = [](std::string_view sql) {
    return sql.find("pg_advisory_xact_lock(") != std::string_view::npos;
  };
  auto side = [&](std::string name, std::function<Status(const Database&, const Context&)> run) {
    return testsupport::ForcedSide{.name = std::move(name),
                                   .first_lock = queueLock,
                                   .run = [run](const Context& ctx, const orm::Session& s) {
                                     return run(Database(s, false), ctx);
                                   }};
  };
  const std::vector<testsupport::ForcedSide> sides = {
      side("EnqueueAgentPlatformRun",
           [&](const Database& db, const Context& ctx) -> Status {
             EnqueueAgentPlatformRunInput in;
             in.ProjectID = "p1";
             in.ThreadID = kForcedThread;
             in.UserID = 7;
             in.ClientQueueID = "client-forced-" + std::to_string(forced_next++);
             in.PayloadJSON = R"({"text":"hi"})";
             return testsupport::SweepStatus(EnqueueAgentPlatformRun(db, ctx, in));
           }),
      side("ReorderAgentPlatformQueuedRuns",
           [&](const Database& db, const Context& ctx) -> Status {
             return testsupport::SweepStatus(ReorderAgentPlatformQueuedRuns(
                 db, ctx, "p1", kForcedThread, 7, {"tf-3", "tf-2", "tf-1"}));
           }),
      side("ClaimAgentPlatformQueuedRunByID",
           [&](const Database& db, const Context& ctx) -> Status {
             return testsupport::SweepStatus(
                 ClaimAgentPlatformQueuedRunByID(db, ctx, "p1", kForcedThread, "tf-2", 7));
           }),
      side("ClaimNextDrainableAgentPlatformQueuedRun",
           [&](const Database& db, const Context& ctx) -> Status {
             return testsupport::SweepStatus(
                 ClaimNextDrainableAgentPlatformQueuedRun(db, ctx, "p1", kForcedThread, "", {}));
           }),
      side("RevertAgentPlatformQueuedRunOnPreflightError",
           [&](const Database& db, const Context& ctx) -> Status {
             return RevertAgentPlatformQueuedRunOnPreflightError(db, ctx, kForcedThread, "tf-s",
                                                                 "E", "failed");
           }),
      side("PauseAgentPlatformQueuedRunsForThread",
           [&](const Database& db, const Context& ctx) -> Status {
             return testsupport::SweepStatus(
                 PauseAgentPlatformQueuedRunsForThread(db, ctx, "p1", kForcedThread));
           }),
      side("BindAgentPlatformQueuedRunPromoteAfterCancel",
           [&](const Database& db, const Context& ctx) -> Status {
             return BindAgentPlatformQueuedRunPromoteAfterCancel(db, ctx, kForcedThread, "tf-1",
                                                                 "task-forced");
           }),
  };
  for (size_t i = 0; i < sides.size(); ++i) {
    for (size_t j = i; j < sides.size(); ++j) {
      group.forced.push_back({.a = sides[i], .b = sides[j], .reset = reset});
    }
  }
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// The queue's caller text (the enqueued routing and canvas, the binding's routing, the started run
// and the preflight error) with a NUL byte or invalid UTF-8 is refused before any statement, and
// valid text is stored whole. The queue trims the ids it is given by contract, so a padded id is
// the stored one and the queue has no blank-id rows: an empty id is refused as missing.
TEST_F(RunQueueSweepsTest, TextSweep) {
  const Database h(db_, false);
  const std::vector<std::string> tables = {"agent_platform_queued_runs"};
  auto invalid = [](const Error& e) { return e.Is(ErrAgentPlatformInvalidText); };
  auto enqueue = [&](const Context& ctx,
                     EnqueueAgentPlatformRunInput in) -> Result<AgentPlatformQueuedRunPO> {
    in.ProjectID = in.ProjectID.empty() ? "p1" : in.ProjectID;
    in.ThreadID = "t1";
    in.UserID = 7;
    in.ClientQueueID = in.ClientQueueID.empty() ? "client-1" : in.ClientQueueID;
    in.PayloadJSON = R"({"text":"hi"})";
    ZELNOR_ASSIGN_OR_RETURN(EnqueueAgentPlatformRunResult queued,
                            EnqueueAgentPlatformRun(h, ctx, in));
    return queued.Row;
  };
  // One row q of thread t1, claimed ("starting").
  std::string claimed;
  auto setupClaimed = [&](const Context& ctx) -> Status {
    ZELNOR_ASSIGN_OR_RETURN(AgentPlatformQueuedRunPO row, enqueue(ctx, {}));
    ZELNOR_ASSIGN_OR_RETURN(AgentPlatformQueuedRunPO started,
                            ClaimAgentPlatformQueuedRunByID(h, ctx, "p1", "t1", row.QueueID, 7));
    claimed = started.QueueID;
    return Ok();
  };
  auto stored = [&](const Context& ctx, const std::string& id) {
    return GetAgentPlatformQueuedRunByID(h, ctx, id);
  };
  using Got = Result<std::optional<std::string>>;
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "EnqueueAgentPlatformRun",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            EnqueueAgentPlatformRunInput in;
            in.RoutingBackendID = text;
            ZELNOR_ASSIGN_OR_RETURN(AgentPlatformQueuedRunPO row, enqueue(ctx, in));
            ZELNOR_ASSIGN_OR_RETURN(AgentPlatformQueuedRunPO back, stored(ctx, row.QueueID));
            return std::optional<std::string>(back.RoutingBackendID);
          },
          .invalid = invalid,
      },
      {
          // A client queue id is a key: refused unsent, or stored (its replay finds it).
          .operation = "EnqueueAgentPlatformRun",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            EnqueueAgentPlatformRunInput in;
            in.ClientQueueID = text;
            ZELNOR_ASSIGN_OR_RETURN(AgentPlatformQueuedRunPO row, enqueue(ctx, in));
            ZELNOR_ASSIGN_OR_RETURN(AgentPlatformQueuedRunPO back, stored(ctx, row.QueueID));
            return std::optional<std::string>(back.ClientQueueID);
          },
          .invalid = invalid,
      },
      {
          .operation = "BindAgentPlatformQueuedRunPromoteAfterCancelWithRouting",
          .tables = tables,
          .setup = setupClaimed,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            ZELNOR_RETURN_IF_ERROR(BindAgentPlatformQueuedRunPromoteAfterCancelWithRouting(
                h, ctx, "t1", claimed, "task-1", std::string_view("backend"),
                std::string_view(text), ""));
            ZELNOR_ASSIGN_OR_RETURN(AgentPlatformQueuedRunPO back, stored(ctx, claimed));
            return std::optional<std::string>(back.RoutingSwimLane);
          },
          .invalid = invalid,
      },
      {
          .operation = "MarkAgentPlatformQueuedRunStarted",
          .tables = tables,
          .setup = setupClaimed,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            ZELNOR_RETURN_IF_ERROR(
                MarkAgentPlatformQueuedRunStarted(h, ctx, claimed, text, "task-1"));
            ZELNOR_ASSIGN_OR_RETURN(AgentPlatformQueuedRunPO back, stored(ctx, claimed));
            return std::optional<std::string>(back.StartedRunID);
          },
          .invalid = invalid,
      },
      {
          .operation = "RevertAgentPlatformQueuedRunOnPreflightError",
          .tables = tables,
          .setup = setupClaimed,
          .call = [&](const Context& ctx, const std::string& text) -> Got {
            ZELNOR_RETURN_IF_ERROR(RevertAgentPlatformQueuedRunOnPreflightError(
                h, ctx, "t1", claimed, "preflight", text));
            ZELNOR_ASSIGN_OR_RETURN(AgentPlatformQueuedRunPO back, stored(ctx, claimed));
            return std::optional<std::string>(back.ErrorMessage);
          },
          .invalid = invalid,
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("conversations/runqueue", texts);
}

}  // namespace
}  // namespace zelnor::database
