#pragma once

// The lock-order sweep: the writers of a group that lock each other's rows or keys (one family's
// writers, or several families' around one fence) run against each other, so that a pair which
// takes two locks in opposite orders deadlocks here and not in production.
//
// - The load: 16 connections run every multi-lock writer of the group for a bounded time over a
//   small set of shared rows (collisions are frequent); a deadlock (SQLSTATE 40P01) is never
//   tolerated, every writer must succeed at least once (the load runs up to twice more while one
//   has not: on a slow machine a writer may meet the state it needs late, or lose to its rivals
//   every time; one that never did then runs alone and must succeed there), and afterwards the
//   group's invariants hold.
// - The forced pairs: for two writers that lock two or more things in common, one runs until its
//   first lock and is held there until the other has taken its own first lock (or waits for one),
//   in both orders; both must finish without a deadlock error.
//
// It prints one line per group for scripts/test to collect:
//
//   lock-order sweep timeline/taskfinalize: 4 operations (FinalizeTaskRun, ...), 5210 runs, 2 forced pairs, 0 deadlocks, 0 failures
//
// Groups live in a family's sweeps_test.cpp, in a test named LockOrderSweep; PostgreSQL only.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/mixed_load.h"
#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

// One writer of a forced pair: run on session s; first_lock matches the statement that takes its
// first lock (the first statement after BEGIN when empty).
struct ForcedSide {
  std::string name;
  std::function<bool(std::string_view sql)> first_lock;
  std::function<Status(const Context&, const orm::Session& s)> run;
};

struct ForcedPair {
  ForcedSide a, b;
  // Sets up the rows both lock, before each order.
  std::function<Status(const Context&)> reset;
};

struct LockOrderGroup {
  std::string name;  // "DOMAIN/FAMILY" or "DOMAIN/FAMILY+DOMAIN/FAMILY..."
  // Every multi-lock writer of the group, each over a small shared set of rows.
  std::vector<MixedLoadOp> ops;
  // The lost races the writers may answer with (a conflict, a row gone); never a deadlock.
  std::function<bool(const Error&)> tolerated;
  // What is wrong after the load (one line each); none when the invariants hold.
  std::function<std::vector<std::string>(const Context&)> invariants;
  MixedLoadOptions options = {.workers = 16, .duration = std::chrono::milliseconds(2000)};
  std::vector<ForcedPair> forced;
};

class LockOrderSweep {
 public:
  // admin: the fixture's session (lock waits are read on it); dsn: the test database's (the
  // forced pairs' sessions); clock: the one their sessions read.
  LockOrderSweep(orm::Session admin, std::string dsn, Clock clock)
      : admin_(std::move(admin)), dsn_(std::move(dsn)), clock_(std::move(clock)) {}
  void Expect(const LockOrderGroup& group) const;

 private:
  // The problems of one order of a forced pair: first runs to its first lock and is held there.
  std::vector<std::string> Forced(const ForcedSide& first, const ForcedSide& second,
                                  const std::function<bool(const Error&)>& tolerated) const;
  orm::Session admin_;
  std::string dsn_;
  Clock clock_;
};

}  // namespace zelnor::testsupport
