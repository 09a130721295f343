#pragma once

// The atomicity sweep: a store operation that sends K statements is run K times more with a fault
// at statement k = 1..K, in two variants (the session's observer fails statement k unsent; another
// connection ends the operation's backend just before statement k), and each time it must return an
// error and leave the tables as they were before it ran (or, for an operation that commits in
// steps, exactly one of the states it declares). Then it runs once more on the faulted state and
// must reach the clean run's result: a retry after a fault converges.
//
// A family's multi-statement write operations are rows of one table, each with its scenario:
//
//   AtomicitySweep sweep(db_, database_->dsn(), clock_.AsClock());
//   std::vector<SweepRow> rows = {{
//       .operation = "CreateThing",
//       .tables = {"things", "thing_events"},
//       .setup = [&](const Context& ctx) { return SeedOwner(ctx); },
//       .run = [&](const Context& ctx, const orm::Session& s) {
//         return CreateThing(Database(s, false), ctx, input);
//       },
//   }};
//   sweep.Expect("things", rows);
//
// Between runs the scenario's tables are emptied (one DELETE script that also resets their owned
// sequences; TRUNCATE ... RESTART IDENTITY CASCADE when another table still refers to a row) and
// its set-up runs again on the fixture's session, so `tables` names every table the set-up fills or
// the operation may write. Expect prints one line per family table:
//
//   atomicity sweep things: 1 operations (CreateThing), 6 statements faulted, 0 failures
//
// (and ", N absorbed" when faults in reads a row declares optional changed a result),
// which scripts/test collects from the log of the sweep's ctest step.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

// Every row of each table as sorted JSON lines under the table's name (columns named in left_out
// dropped): equal dumps mean that nothing was written.
Result<std::string> DumpTables(const orm::Session& s, const Context& ctx,
                               std::span<const std::string> tables,
                               std::span<const std::string> left_out = {});

// Every row of each table on any dialect, as sorted lines of its values in column order
// (DebugString, separated by '|') under the table's name: equal dumps mean that nothing was
// written.
Result<std::string> DumpRows(const orm::Session& s, const Context& ctx,
                             std::span<const std::string> tables);

// The first line where two dumps differ, for a failure's text (of a long line, the part around the
// first difference).
std::string FirstDifference(const std::string& want, const std::string& got);

// The outcome of a Result without its value, for a row's run.
template <class T>
Status SweepStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// One operation of a family and its scenario.
struct SweepRow {
  std::string operation;
  // Every table the set-up fills or the operation may write: dumped, and emptied on restore.
  std::vector<std::string> tables;
  // Seeds the scenario on the fixture's session (the tables are empty when it runs).
  std::function<Status(const Context&)> setup;
  // The operation on session s (the sweep's, with the fault observer).
  std::function<Status(const Context&, const orm::Session& s)> run;
  // Checks what the clean run (and each retry) left, on the fixture's session; optional.
  std::function<Status(const Context&)> check;
  // For an operation that commits in steps: each builds, after the set-up, one state that a fault
  // may leave; empty: the only state a fault may leave is the one before.
  std::vector<std::function<Status(const Context&)>> intermediates;
  // Columns whose values differ from run to run (random tokens, the server's now()): left out
  // of every dump the sweep compares.
  std::vector<std::string> volatile_columns;
  // Whether the operation is meant to be retried after a fault (then the retry must converge).
  bool retried = true;
  // Whether the operation ignores, by design, the errors of reads that only enrich what it writes
  // (a display payload's optional parts): a fault it absorbs there and then reports success may
  // leave a result other than the clean run's, and is counted as absorbed, not as a failure.
  bool ignores_optional_reads = false;
};

// What a sweep found.
struct SweepReport {
  std::vector<std::string> operations;  // swept
  size_t statements = 0;                // faulted, both variants counted
  std::vector<std::string> failures;    // one text per fault that broke the promise
  size_t absorbed = 0;  // faults in optional reads that changed the result (ignores_optional_reads)
};

class AtomicitySweep {
 public:
  // admin: the fixture's session (set-up, dumps, restores, ending backends); dsn: the test
  // database's; clock: the one the operation's sessions read.
  AtomicitySweep(orm::Session admin, std::string dsn, Clock clock)
      : admin_(std::move(admin)), dsn_(std::move(dsn)), clock_(std::move(clock)) {}

  SweepReport Run(std::span<const SweepRow> rows) const;
  // Runs the rows, fails the test once per failure and prints the family's summary line.
  void Expect(const std::string& family, std::span<const SweepRow> rows) const;

 private:
  orm::Session admin_;
  std::string dsn_;
  Clock clock_;
};

}  // namespace zelnor::testsupport
