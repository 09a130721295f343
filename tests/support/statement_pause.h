#pragma once

// Forcing one interleaving of two writers: a session whose observer is a StatementPause stops, on
// its sending thread, before the first statement that matches, until the test releases it.
//
//   StatementPause at_second_update(NthStatement("UPDATE", 2));
//   orm::Options options;
//   options.observer = at_second_update.Observer();
//   ... start the writer on a session opened with options, in a thread ...
//   ASSERT_TRUE(at_second_update.WaitReached());  // the writer holds what it took so far
//   ... run the other writer ...
//   at_second_update.Release();

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

class StatementPause {
 public:
  explicit StatementPause(std::function<bool(std::string_view sql)> match)
      : match_(std::move(match)) {}

  // The observer that pauses; every statement is handed on to next as well (a recorder, say).
  orm::StatementObserver Observer(orm::StatementObserver next = {}) {
    orm::StatementObserver o;
    o.before = [this, before = std::move(next.before)](const Context& ctx,
                                                       const orm::StatementInfo& s) -> Status {
      {
        std::unique_lock lock(mu_);
        if (armed_ && match_(s.sql)) {
          armed_ = false;
          reached_ = true;
          cv_.notify_all();
          cv_.wait(lock, [&] { return released_; });
        }
      }
      return before ? before(ctx, s) : Ok();
    };
    o.after = std::move(next.after);
    return o;
  }

  // False when no statement matched within a minute (the test fails instead of hanging).
  bool WaitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return reached_; });
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::function<bool(std::string_view)> match_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = true;
  bool reached_ = false;
  bool released_ = false;
};

// Matches the n-th statement (1: the first) whose text begins with prefix.
inline std::function<bool(std::string_view)> NthStatement(std::string prefix, int n) {
  return [prefix = std::move(prefix), n, seen = 0](std::string_view sql) mutable {
    return sql.starts_with(prefix) && ++seen == n;
  };
}

// Waits until at least n other sessions of db's database wait for a lock, or until done (when
// given) says the writer finished without waiting; false when neither happened within a minute. A
// forced interleaving uses it to know that the second writer is blocked on what the paused first
// one holds.
inline bool WaitForLockWaiters(const orm::Session& db, const Context& ctx, int64_t n = 1,
                               const std::function<bool()>& done = {}) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done && done()) return true;
    int64_t waiting = 0;
    Result<bool> got = db.ScanRow(ctx, &waiting,
                                  "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                  "current_database() AND pid <> pg_backend_pid() AND "
                                  "wait_event_type = 'Lock'");
    if (got && waiting >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace zelnor::testsupport
