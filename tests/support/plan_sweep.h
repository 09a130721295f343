#pragma once

// The plan sweep: every claim, poll, scan and paged read of a family runs on a table seeded at
// 10^5 rows in the shape that hurts it (most rows finished and a few open, or many equal sort
// keys), after ANALYZE; each statement it sends that reads one of the row's tables is explained
// (EXPLAIN (ANALYZE, BUFFERS), in a transaction rolled back) and must read O(limit) rows:
//
// - no scan node reads more than 10 x limit + 100 rows (returned plus removed by filters);
// - no Seq Scan on a queue table (the row's tables unless it names them);
// - no Sort over more than 10 x limit + 100 rows.
//
// It prints one line per family for scripts/test to collect:
//
//   plan sweep operations/userrisk: 1 operations (ClaimAccountActions), 2 statements explained, 0 failures
//
// Rows live in the family's sweeps_test.cpp, in a test named PlanSweep; PostgreSQL only.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

struct PlanRow {
  std::string operation;
  // Emptied before the seed, analysed after it.
  std::vector<std::string> tables;
  // Seeds the tables (10^5 rows, in one statement or a few: generate_series, CopyTemplateRows).
  std::function<Status(const Context&)> seed;
  // Consecutive rows of one seed (the same name and tables) share it: the sweep empties, seeds and
  // analyses again only after a row whose operation sent anything but SELECTs and transaction
  // control. Empty: this row seeds its own.
  std::string seed_name;
  // The operation on session s, whose statements the sweep records.
  std::function<Status(const Context&, const orm::Session& s)> run;
  // The operation's limit (its page size, its claim batch).
  int64_t limit = 100;
  // Tables no Seq Scan may read (empty: every table of `tables`).
  std::vector<std::string> queue_tables;
  // Tables a Seq Scan may read whatever their size (a small lookup table joined in).
  std::vector<std::string> small_tables;
};

// What the sweep found of one statement: its plan's scans, the most one read, and why it failed.
struct PlanFinding {
  std::string sql;
  int64_t most_read = 0;
  std::vector<std::string> scans;
  std::vector<std::string> problems;
};

class PlanSweep {
 public:
  // admin: the fixture's session (seeds, ANALYZE, EXPLAIN); dsn: the test database's (the
  // operation's recorded session); clock: the one the operation's session reads.
  PlanSweep(orm::Session admin, std::string dsn, Clock clock)
      : admin_(std::move(admin)), dsn_(std::move(dsn)), clock_(std::move(clock)) {}
  // The findings of one row (for a test that prints a plan).
  Result<std::vector<PlanFinding>> Run(const PlanRow& row) const;
  void Expect(const std::string& family, std::span<const PlanRow> rows) const;

 private:
  orm::Session admin_;
  std::string dsn_;
  Clock clock_;
  // The seed name and tables of the rows in place, untouched since their seed ("": none).
  mutable std::string seeded_;
};

}  // namespace zelnor::testsupport
