#pragma once

// A randomised mixed load on the task timeline, to catch lock-order faults that only show between
// kinds of writers: n workers, each on a connection of its own, pick weighted operations at random
// for a fixed time (bounded by a count as well) and report each outcome. An operation answers Ok,
// an error the caller tolerates (a lost race: a conflict, a row gone), or anything else, which the
// report keeps. A deadlock (SQLSTATE 40P01) is never tolerated. Afterwards
// `TimelineOutboxProblems` checks that every task's events run 1..n without holes and that its
// counters stand at n.
//
//   MixedLoadReport report = RunMixedLoad({.workers = 16, .duration = 3s}, ops, tolerated);
//   EXPECT_EQ(report.deadlocks, 0);
//   EXPECT_TRUE(report.unexpected.empty()) << report.unexpected.front();
//   EXPECT_TRUE(TimelineOutboxProblems(ctx, db).empty());

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

struct MixedLoadOptions {
  int workers = 16;
  std::chrono::milliseconds duration{3000};  // how long the workers keep picking
  int64_t max_operations = 100000;           // per worker, so a fast machine still stops
  uint64_t seed = 1;
};

// One kind of operation: run(worker, rng) on the worker's own connection.
struct MixedLoadOp {
  std::string name;
  int weight = 1;
  std::function<Status(int worker, std::mt19937_64& rng)> run;
};

struct MixedLoadReport {
  std::map<std::string, int64_t> succeeded;  // by operation name
  std::map<std::string, int64_t> tolerated;
  int64_t deadlocks = 0;
  std::vector<std::string> unexpected;  // "<operation>: <error text>"
};

inline MixedLoadReport RunMixedLoad(const MixedLoadOptions& options,
                                    const std::vector<MixedLoadOp>& ops,
                                    const std::function<bool(const Error&)>& tolerated) {
  MixedLoadReport report;
  std::mutex mu;
  int total = 0;
  for (const MixedLoadOp& op : ops) total += op.weight;
  if (total <= 0) return report;
  const auto end = std::chrono::steady_clock::now() + options.duration;
  std::latch start(options.workers);
  std::vector<std::thread> threads;
  for (int w = 0; w < options.workers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(options.seed * 1000003u + static_cast<uint64_t>(w));
      start.arrive_and_wait();
      for (int64_t n = 0; n < options.max_operations && std::chrono::steady_clock::now() < end;
           ++n) {
        int pick = static_cast<int>(rng() % static_cast<uint64_t>(total));
        const MixedLoadOp* op = &ops.front();
        for (const MixedLoadOp& candidate : ops) {
          if (pick < candidate.weight) {
            op = &candidate;
            break;
          }
          pick -= candidate.weight;
        }
        Status st = op->run(w, rng);
        std::lock_guard lock(mu);
        if (st) {
          ++report.succeeded[op->name];
        } else if (orm::SqlState(st.error()) == "40P01") {
          ++report.deadlocks;
          report.unexpected.push_back(op->name + ": " + st.error().Text());
        } else if (tolerated(st.error())) {
          ++report.tolerated[op->name];
        } else {
          report.unexpected.push_back(op->name + ": " + st.error().Text());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return report;
}

// The tasks whose outbox is not numbered 1..n without holes, or whose next_event_seq or
// last_event_seq is not n: one line each, none when all hold.
inline std::vector<std::string> TimelineOutboxProblems(const Context& ctx, const orm::Session& db) {
  Result<orm::ResultSet> rs =
      db.Query(ctx,
               "SELECT t.task_id, t.next_event_seq::text, t.last_event_seq::text, "
               "count(e.task_event_seq)::text, count(DISTINCT e.task_event_seq)::text, "
               "coalesce(min(e.task_event_seq), 0)::text, coalesce(max(e.task_event_seq), 0)::text "
               "FROM agent_platform_tasks t LEFT JOIN "
               "agent_platform_activity_events e ON e.task_id = t.task_id GROUP BY t.task_id, "
               "t.next_event_seq, t.last_event_seq ORDER BY t.task_id");
  if (!rs) return {"outbox read: " + rs.error().Text()};
  std::vector<std::string> problems;
  for (size_t i = 0; i < rs->size(); ++i) {
    const std::string task = rs->At(i, 0).text();
    const std::string next = rs->At(i, 1).text(), last = rs->At(i, 2).text();
    const std::string count = rs->At(i, 3).text(), distinct = rs->At(i, 4).text();
    const std::string low = rs->At(i, 5).text(), high = rs->At(i, 6).text();
    const bool holes = count != distinct || count != high || (count != "0" && low != "1");
    if (holes || next != high || last != high) {
      problems.push_back(task + ": " + count + " events numbered " + low + ".." + high +
                         ", next_event_seq " + next + ", last_event_seq " + last);
    }
  }
  return problems;
}

}  // namespace zelnor::testsupport
