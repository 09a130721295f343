/*
 * Calls idempotent operations repeatedly under one key and compares table dumps to show that a
 * replay stores nothing new. Expect takes each row through a first call, an identical retry, a
 * burst of simultaneous calls under a second key, and a call with a changed payload. ReplayJSON
 * and ReplayTime provide inputs that are equal in value but easy to mistake for different after a
 * trip through the database. The phases build on each other: the retry and the changed payload
 * both need the row that the first call stored.
 */
#include "tests/support/replay_sweep.h"

#include <atomic>
#include <latch>
#include <thread>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/orm/errors.h"

namespace zelnor::testsupport {

std::string ReplayJSON(ReplayVariant variant) {
  switch (variant) {
    case kReplayFirst:
      return R"({"n":1e2,"z":-0,"p":1.50,"k":{"b":1,"a":[2,3.0]},"s":"caf\u00e9"})";
    case kReplaySame:
      return R"({"s":"café","k":{"a":[2,3],"b":1},"p":1.5,"z":0,"n":100})";
    case kReplayDifferent:
      // Only n differs in value, 101 against 100, so the operation has to notice a single changed
      // number.
      return R"({"n":101,"z":0,"p":1.5,"k":{"b":1,"a":[2,3]},"s":"café"})";
  }
  // Reached only for a value outside the enumerators, which the switch does not handle.
  return "{}";
}

// PostgreSQL timestamps hold microseconds, so a time with extra nanoseconds comes back changed. An
// operation that compares the stored time with the one it was given must allow for that. A clock
// reading ending in 123000 ns becomes one ending in 123789 ns.
Time ReplayTime() {
  Time t = Time::Now();
  // A whole microsecond (a coarse clock): 789 ns more.
  if (t.UnixNano() % 1000 == 0) t = t.Add(Duration(789));
  return t;
}

void ReplaySweep::Expect(const std::string& family, std::span<const ReplayRow> rows) const {
  const Context ctx = Context::Background();
  std::vector<std::string> operations, failures;
  size_t calls = 0;
  const bool postgres = admin_.Dialect() == orm::kPostgres;
  for (const ReplayRow& row : rows) {
    operations.push_back(row.operation);
    // Notes the failure without leaving the row; the phases that later ones depend on use continue
    // themselves.
    auto failure = [&](const std::string& what) {
      failures.push_back(row.operation + ": " + what);
    };
    auto dump = [&]() -> Result<std::string> {
      // The volatile columns are left out only here; the other branch dumps the tables without
      // that list.
      if (postgres) return DumpTables(admin_, ctx, row.tables, row.volatile_columns);
      return DumpRows(admin_, ctx, row.tables);
    };
    auto countIs = [&](const std::string& key, const std::string& phase) {
      Result<int64_t> n = row.count(ctx, key);
      if (!n) {
        failure(phase + ": count: " + n.error().Text());
      } else if (*n != 1) {
        failure(phase + ": " + std::to_string(*n) + " rows hold the key");
      }
    };
    if (Status st = EmptyTables(admin_, ctx, row.tables); !st) {
      failure("empty: " + st.error().Text());
      continue;
    }
    if (row.setup) {
      if (Status st = row.setup(ctx); !st) {
        failure("set-up: " + st.error().Text());
        continue;
      }
    }
    const Time at = ReplayTime();
    const std::string key = "replay-sweep-key-1";
    ++calls;
    if (Status st = row.call(ctx, admin_, {key, kReplayFirst, at}); !st) {
      failure("first: " + st.error().Text());
      continue;
    }
    countIs(key, "first");
    // Baseline for the retry, taken after the first call so that its own writes are included.
    Result<std::string> before = dump();
    if (!before) {
      failure("dump: " + before.error().Text());
      continue;
    }
    ++calls;
    // The same time is passed again on purpose, since a new one would make this a different
    // request.
    if (Status st = row.call(ctx, admin_, {key, kReplaySame, at}); !st) {
      failure("the identical retry: " + st.error().Text());
    } else if (Result<std::string> after = dump(); !after || *after != *before) {
      failure("the identical retry wrote: " +
              (after ? FirstDifference(*before, *after) : after.error().Text()));
    }

    // Needs a connection string because each caller opens its own session; without one, this phase
    // is skipped.
    if (postgres && !dsn_.empty()) {
      const std::string shared = "replay-sweep-key-2";
      std::vector<orm::Session> sessions;
      bool opened = true;
      for (int i = 0; i < row.callers; ++i) {
        orm::Options options;
        options.clock = clock_;
        Result<orm::Session> s = orm::Open(ctx, orm::kPostgres, dsn_, std::move(options));
        if (!s) {
          failure("open: " + s.error().Text());
          opened = false;
          break;
        }
        sessions.push_back(std::move(*s));
      }
      if (opened) {
        // Each session's connection opened before the start, so the calls meet.
        for (const orm::Session& s : sessions) (void)s.Exec(ctx, "SELECT 1");
        const Time shared_at = ReplayTime();
        // The latch opens when the last thread arrives, so no call starts before every thread is
        // ready.
        std::latch start(row.callers);
        std::vector<Status> results(row.callers);
        std::vector<std::thread> threads;
        for (int i = 0; i < row.callers; ++i) {
          // The index is captured by value because the loop variable changes while threads start.
          // Each thread writes only its own slot in results, which is read after the joins, so no
          // lock is needed.
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = row.call(ctx, sessions[i], {shared, kReplayFirst, shared_at});
          });
        }
        for (std::thread& t : threads) t.join();
        calls += static_cast<size_t>(row.callers);
        int won = 0;
        for (const Status& st : results) {
          if (st) {
            ++won;
          } else if (!row.conflict || !row.conflict(st.error())) {
            const std::string_view state = orm::SqlState(st.error());
            failure(std::to_string(row.callers) + " at once: " +
                    (state.empty() ? std::string() : "SQLSTATE " + std::string(state) + ": ") +
                    st.error().Text());
          }
        }
        // If all callers got a conflict, each error alone would look acceptable although nobody
        // had stored the request.
        if (won == 0) failure(std::to_string(row.callers) + " at once: no call succeeded");
        countIs(shared, std::to_string(row.callers) + " at once");
      }
    }

    // A new baseline is needed because the simultaneous calls stored a row under the second key,
    // which the earlier dump lacks.
    Result<std::string> settled = dump();
    if (!settled) {
      failure("dump: " + settled.error().Text());
      continue;
    }
    ++calls;
    // Both the payload and the time are new here; only the key is reused.
    Status different = row.call(ctx, admin_, {key, kReplayDifferent, ReplayTime()});
    if (row.different_conflicts) {
      if (different) {
        failure("a different payload under the key succeeded");
      } else if (!row.conflict || !row.conflict(different.error())) {
        failure("a different payload: not the conflict sentinel: " + different.error().Text());
      }
    } else if (!different) {
      failure("a different payload: " + different.error().Text());
    }
    // Checked whatever the call returned, since a call that reports a conflict could still have
    // written something.
    if (Result<std::string> after = dump(); !after || *after != *settled) {
      failure("a different payload wrote: " +
              (after ? FirstDifference(*settled, *after) : after.error().Text()));
    }
    countIs(key, "different");
  }
  ReportSweep("replay", family, operations, calls, "calls", failures);
}

}  // namespace zelnor::testsupport
