#pragma once

// The store sweeps of id lists, pages and caller text: each family registers its operations as rows
// of a table, and each harness runs every row through the cases that broke stores before, printing
// one line per family for scripts/test to collect:
//
//   id-list sweep publishing/templates: 2 operations (GetTemplatesByIDs, ...), 2 calls, 0 failures
//
// - IdListSweep: each operation is called with 70,000 ids (past the 65,535 parameters a statement
//   may bind), the stored ones among missing ones and the first repeated at 0, 499, 500 and 69,999
//   (a batch boundary of 500 on either side); every stored row must come back exactly once.
// - PagingSweep: 1,000 rows whose sort keys are all equal (their tables analysed after the seed),
//   read in pages of 20, 1 and 999: every row must come back exactly once (an order that does not end with a unique key loses and repeats
//   rows across pages).
// - TextSweep: caller text with a NUL byte or invalid UTF-8 is refused with the family's
//   invalid-argument error before any statement is sent, or stored whole and read back equal; a
//   blank or padded id matches nothing.
//
// Rows live in the family's sweeps_test.cpp, in tests named IdListSweep, PagingSweep and
// TextSweep; scripts/check-sweeps compares their `.operation` names with the family's headers.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

// Empties the tables (and, on PostgreSQL, sets the sequences they own back to their start); on
// PostgreSQL a TRUNCATE ... CASCADE when another table's rows still refer to them.
Status EmptyTables(const orm::Session& s, const Context& ctx, std::span<const std::string> tables);

// On PostgreSQL, gathers the planner's statistics of the tables (one ANALYZE); elsewhere nothing.
Status AnalyzeTables(const orm::Session& s, const Context& ctx,
                     std::span<const std::string> tables);

// Prints a sweep's line ("KIND sweep FAMILY: N operations (A, B), C CASES, K failures") and fails
// the test once per failure.
void ReportSweep(const std::string& kind, const std::string& family,
                 const std::vector<std::string>& operations, size_t cases,
                 const std::string& cases_name, const std::vector<std::string>& failures);

// ---- id lists
// -------------------------------------------------------------------------------------

struct IdListRow {
  std::string operation;
  // The ids are integers: the missing ids are numbers past every stored one.
  bool numeric = false;
  // Emptied before the seed.
  std::vector<std::string> tables;
  // Seeds the rows (one statement where it can) and returns the ids stored (a handful).
  std::function<Result<std::vector<std::string>>(const Context&)> seed;
  // The operation called with ids: the ids of the rows it returned (for a writer: of the rows it
  // changed, read back).
  std::function<Result<std::vector<std::string>>(const Context&, std::span<const std::string> ids)>
      call;
};

// The 70,000 ids the sweep passes for stored: the stored ones spread out, the first also at 0,
// 499, 500 and 69,999, missing ids elsewhere.
std::vector<std::string> SweepIdList(std::span<const std::string> stored, bool numeric,
                                     size_t size = 70000);

class IdListSweep {
 public:
  explicit IdListSweep(orm::Session admin) : admin_(std::move(admin)) {}
  void Expect(const std::string& family, std::span<const IdListRow> rows) const;

 private:
  orm::Session admin_;
};

// ---- pages
// ----------------------------------------------------------------------------------------

struct SweepPage {
  std::vector<std::string> ids;
  std::string next;  // "": no more pages
};
using SweepPageFn =
    std::function<Result<SweepPage>(const Context&, const std::string& cursor, int page_size)>;

// A page function for an offset listing: the cursor is the offset; a short page is the last.
SweepPageFn PageByOffset(
    std::function<Result<std::vector<std::string>>(const Context&, int offset, int limit)> read);

struct PageRow {
  std::string operation;
  std::vector<std::string> tables;  // emptied before the seed, analysed after it
  int rows = 1000;
  // Seeds n rows whose sort keys are all equal, in one statement (generate_series,
  // CopyTemplateRows).
  std::function<Status(const Context&, int n)> seed;
  // One page: cursor "" is the first.
  SweepPageFn page;
  // The page sizes read (each must return every row once).
  std::vector<int> page_sizes = {20, 1, 999};
};

class PagingSweep {
 public:
  explicit PagingSweep(orm::Session admin) : admin_(std::move(admin)) {}
  void Expect(const std::string& family, std::span<const PageRow> rows) const;

 private:
  orm::Session admin_;
};

// ---- caller text and ids
// --------------------------------------------------------------------------

struct TextRow {
  std::string operation;
  std::vector<std::string> tables;              // emptied before each case
  std::function<Status(const Context&)> setup;  // optional, after emptying
  // The operation called with text in its caller-text field (on the fixture's session, whose
  // statements the recorder counts): what a read of the stored field gives back (nullopt: the row
  // has no read-back).
  std::function<Result<std::optional<std::string>>(const Context&, const std::string& text)> call;
  // The family's invalid-argument error.
  std::function<bool(const Error&)> invalid;
};

struct BlankIdRow {
  std::string operation;
  std::vector<std::string> tables;  // emptied before the seed
  // Seeds one row and returns its id.
  std::function<Result<std::string>(const Context&)> seed;
  // The operation called with id: whether it matched (found or changed) the row; an error counts
  // as a refusal.
  std::function<Result<bool>(const Context&, const std::string& id)> call;
};

// The texts a TextRow is called with, and the padded forms of an id a BlankIdRow is.
std::vector<std::string> SweepBadTexts();
std::vector<std::string> SweepPaddedIds(const std::string& id);

class TextSweep {
 public:
  // statements: the recorder of admin's statements (the fixture's statements_).
  TextSweep(orm::Session admin, StatementRecorder& statements)
      : admin_(std::move(admin)), statements_(statements) {}
  void Expect(const std::string& family, std::span<const TextRow> texts,
              std::span<const BlankIdRow> blanks = {}) const;

 private:
  orm::Session admin_;
  StatementRecorder& statements_;
};

}  // namespace zelnor::testsupport
