/*
 * Runs a group's writers against each other on PostgreSQL and turns what goes wrong into test
 * failures. Expect drives it: first the mixed load, then lone runs of writers that never
 * succeeded, then the invariants, then each forced pair in both orders through Forced. Forced
 * gives each writer its own session, whose statement observer reports, and for the first writer
 * also blocks, at the first lock. Problems travel as strings and are raised together at the end.
 */
#include "tests/support/lock_order_sweep.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "tests/support/statement_pause.h"
#include "zelnor/orm/errors.h"

namespace zelnor::testsupport {

namespace {

// Holds a session after the statement that takes its first lock, until released; tells whether
// it got there.
class lockHold {
 public:
  // With hold false the object only records that the statement was reached and never blocks the
  // session.
  lockHold(std::function<bool(std::string_view)> match, bool hold)
      : match_(std::move(match)), hold_(hold) {}

  // The observer keeps a pointer to this object, so the object must outlive each session opened
  // with it.
  orm::StatementObserver Observer() {
    orm::StatementObserver o;
    o.after = [this](const Context&, const orm::StatementInfo& s, const orm::StatementResult&) {
      std::unique_lock lock(mu_);
      if (reached_) return;
      // Without a matcher, the first statement that does not start with BEGIN counts as the one
      // taking the lock.
      const bool first = match_ ? match_(s.sql) : !s.sql.starts_with("BEGIN");
      if (!first) return;
      reached_ = true;
      cv_.notify_all();
      // Blocking inside the after hook keeps the session's transaction open with its lock held.
      // The wait gives up mu_, so other threads can still call Reached and Release.
      if (hold_) cv_.wait(lock, [&] { return released_; });
    };
    return o;
  }
  // True means reached or done, so a caller that needs the lock itself must also ask Reached. The
  // condition is tested on wake-ups and once more when the 30 seconds run out.
  bool WaitReached(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_ || done(); });
  }
  bool Reached() {
    std::lock_guard lock(mu_);
    return reached_;
  }
  // released_ stays set, so a statement that matches only after the release passes without
  // blocking.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::function<bool(std::string_view)> match_;
  bool hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

std::string lockJoined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

std::vector<std::string> LockOrderSweep::Forced(
    const ForcedSide& first, const ForcedSide& second,
    const std::function<bool(const Error&)>& tolerated) const {
  const Context ctx = Context::Background();
  const std::string order = first.name + " held, then " + second.name;
  std::vector<std::string> problems;
  // Declared before the sessions, so that these are destroyed first and no observer is left
  // pointing at a dead object.
  lockHold hold_first(first.first_lock, true), took_second(second.first_lock, false);
  auto open = [&](orm::StatementObserver observer) {
    orm::Options options;
    options.clock = clock_;
    options.observer = std::move(observer);
    return orm::Open(ctx, orm::kPostgres, dsn_, std::move(options));
  };
  Result<orm::Session> a = open(hold_first.Observer());
  Result<orm::Session> b = open(took_second.Observer());
  if (!a || !b) return {order + ": open: " + (a ? b.error() : a.error()).Text()};
  std::atomic<bool> a_done{false}, b_done{false};
  Status a_result, b_result;
  std::thread ta([&] {
    a_result = first.run(ctx, *a);
    a_done = true;
  });
  if (!hold_first.WaitReached([&] { return a_done.load(); }) || !hold_first.Reached()) {
    // Released before the join, since the thread may still reach the matching statement late and
    // would then block forever.
    hold_first.Release();
    ta.join();
    return {order + ": " + first.name + " finished without its first lock" +
            (a_result ? std::string() : ": " + a_result.error().Text())};
  }
  std::thread tb([&] {
    b_result = second.run(ctx, *b);
    b_done = true;
  });
  // The second has taken its first lock, waits for one, or is done.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A second writer blocked on the first one's lock has not finished its statement, so Reached
  // stays false; the admin session looks for the lock wait instead. Passing the deadline is not a
  // problem in itself: the first writer is released all the same.
  while (!took_second.Reached() && !b_done && std::chrono::steady_clock::now() < give_up) {
    if (WaitForLockWaiters(admin_, ctx, 1,
                           [&] { return took_second.Reached() || b_done.load(); })) {
      break;
    }
  }
  // Must precede both joins: the first writer sleeps until released, and the second may be waiting
  // for its lock.
  hold_first.Release();
  ta.join();
  tb.join();
  for (const auto& [name, st] :
       {std::pair{first.name, a_result}, std::pair{second.name, b_result}}) {
    if (st) continue;
    // Tested before tolerated, so a group's predicate cannot excuse a deadlock. PostgreSQL ends a
    // deadlock by aborting one of the transactions, so the name is that of the aborted side, not
    // of the one at fault.
    if (orm::SqlState(st.error()) == "40P01") {
      problems.push_back(order + ": " + name + " deadlocked: " + st.error().Text());
    } else if (!tolerated || !tolerated(st.error())) {
      problems.push_back(order + ": " + name + ": " + st.error().Text());
    }
  }
  return problems;
}

void LockOrderSweep::Expect(const LockOrderGroup& group) const {
  const Context ctx = Context::Background();
  std::vector<std::string> operations, failures;
  for (const MixedLoadOp& op : group.ops) operations.push_back(op.name);
  // Calling an empty std::function throws, so a group without a predicate tolerates nothing.
  auto tolerated = [&](const Error& e) { return group.tolerated && group.tolerated(e); };
  // A writer that needs a state another writer makes may find it only late on a slow machine: the
  // load runs again (up to twice more, its seed moved on) while a writer has not succeeded yet.
  MixedLoadReport report;
  MixedLoadOptions options = group.options;
  // Counts add up over the rounds, so a writer that succeeded in any round is settled. From seed 5
  // the rounds use 5, 6 and 7. An unexpected error ends the rounds early, as repeating the load
  // could not clear it.
  for (int round = 0; round < 3; ++round, ++options.seed) {
    MixedLoadReport more = RunMixedLoad(options, group.ops, tolerated);
    for (const auto& [name, n] : more.succeeded) report.succeeded[name] += n;
    for (const auto& [name, n] : more.tolerated) report.tolerated[name] += n;
    report.deadlocks += more.deadlocks;
    report.unexpected.insert(report.unexpected.end(), more.unexpected.begin(),
                             more.unexpected.end());
    bool all = true;
    for (const MixedLoadOp& op : group.ops) all = all && report.succeeded.count(op.name) > 0;
    if (all || !report.unexpected.empty()) break;
  }
  int64_t runs = 0;
  for (const auto& [name, n] : report.succeeded) runs += n;
  for (const auto& [name, n] : report.tolerated) runs += n;
  runs += static_cast<int64_t>(report.unexpected.size());
  for (const std::string& u : report.unexpected) failures.push_back(u);
  // A writer that the load kept from succeeding (every call a tolerated conflict: on a busy machine
  // its rivals may win every time) runs alone, a few times, after the load: it must succeed there,
  // so that no row of the group is a writer that cannot run at all.
  std::mt19937_64 alone(options.seed);
  for (const auto& op : group.ops) {
    if (report.succeeded.count(op.name)) continue;
    bool succeeded = false;
    std::string last;
    // One success in three attempts is enough; errors of the earlier attempts are dropped, and
    // only the last one is reported if all fail.
    for (int attempt = 0; attempt < 3 && !succeeded; ++attempt) {
      Status st = op.run(0, alone);
      succeeded = st.ok();
      if (!st) last = st.error().Text();
    }
    if (!succeeded) {
      failures.push_back(op.name + ": never succeeded, under the load or alone" +
                         (last.empty() ? std::string() : " (last: " + last + ")"));
    }
  }
  // Checked after the lone runs, so their effects are covered, and before the forced pairs, whose
  // reset may rewrite rows.
  if (group.invariants) {
    for (const std::string& p : group.invariants(ctx)) failures.push_back("after the load: " + p);
  }
  int64_t deadlocks = report.deadlocks;
  for (const ForcedPair& pair : group.forced) {
    // The reset runs before each order because the first order's writers may have changed the
    // rows. If it fails, only that order is skipped.
    for (bool reversed : {false, true}) {
      if (pair.reset) {
        if (Status st = pair.reset(ctx); !st) {
          failures.push_back("forced " + pair.a.name + "/" + pair.b.name +
                             ": reset: " + st.error().Text());
          continue;
        }
      }
      std::vector<std::string> problems = reversed ? Forced(pair.b, pair.a, group.tolerated)
                                                   : Forced(pair.a, pair.b, group.tolerated);
      for (const std::string& p : problems) {
        // Depends on the exact wording Forced gives a 40P01 problem; change both together or the
        // printed count goes wrong.
        if (p.find(" deadlocked: ") != std::string::npos) ++deadlocks;
        failures.push_back("forced " + p);
      }
    }
  }
  // ADD_FAILURE does not end the test, so all failures are listed and the summary line is still
  // printed.
  for (const std::string& f : failures)
    ADD_FAILURE() << "lock-order sweep " << group.name << ": " << f;
  std::printf(
      "lock-order sweep %s: %zu operations (%s), %lld runs, %zu forced pairs, %lld deadlocks, "
      "%zu failures\n",
      group.name.c_str(), operations.size(), lockJoined(operations).c_str(),
      static_cast<long long>(runs), group.forced.size(), static_cast<long long>(deadlocks),
      failures.size());
  std::fflush(stdout);
}

}  // namespace zelnor::testsupport
