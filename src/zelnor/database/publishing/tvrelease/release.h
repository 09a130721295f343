// The verified schema release of the TV channel: it brings the main database ("video_gateway") to
// the channel's shape (twelve template columns, the tab and membership tables, five verified
// indexes, the publication clock, an initialized catalog) and proves it.
//
//   Result<tvrelease::Receipt> r = tvrelease::Run(db, ctx, &ops, tvrelease::Mode::kApply);
//   if (r) log(r->String());  // "database=video_gateway migration=existing template_columns=12 ..."
//
// A run takes one dedicated connection of the main handle for every statement and closes it at the
// end, which ends its session lock and session settings. It checks the database first (name and
// base template columns, before any lock), takes the session advisory lock of its kind (none in
// "verify"), verifies in a read-only repeatable-read transaction, and only when the verification
// finds the database incomplete (errIncomplete) and the mode writes: creates or upgrades the
// tables, runs the clock upgrade, builds missing indexes concurrently, seeds the catalog and
// verifies again. Anything it does not recognise (an index of the right name with another
// definition, tables of an unknown shape, an invalid catalog) stops it with a message instead of
// being dropped or rewritten. The two database names are fixed deployment names.
//
// With seed.h and clock.h, the release works on plain SQL (Session::WithDedicatedConnection on the
// main handle), so its session advisory lock and its SETs never reach the pool; the operations
// handle's queries run on its own session. The database check names "video_gateway" and the nine
// base template columns. The release kind's session lock is taken by polling pg_try_advisory_lock:
// a session blocked inside pg_advisory_lock holds a snapshot that the holder's CREATE INDEX
// CONCURRENTLY waits for, and the two deadlocked. What a repair runs: base or legacy script
// (TVBaseDDL of the template store, TVDevLegacyDDL; on a new install, whose templates the host
// made from the whole record with the ten template columns already matching and no TV table, only
// the table part TVTableDDL, under the same 5 s lock timeout, reported "created"), the
// publication clock (UpgradeTVPublicationClock, one transaction under its own transaction lock;
// the main database's audit table is the audit log's kTemplateAuditLogMigrationSQL), the missing
// indexes one by one outside transactions, the catalog seed (Initialize), and verification again.
// In "apply" the statement timeout is 5 s for the table scripts only: the clock upgrade, whose
// backfill is one statement over the whole history, runs under the 25 min of the index builds
// (lock waits still end after 5 s), so a long history cannot make every release time out. The
// clock's column additions hold the exclusive lock on templates until its commit. Lock order of the
// seed: the catalog lock, the All pin lock, then the membership table IN SHARE ROW EXCLUSIVE MODE,
// all under lock_timeout 5 s. The database names "video_gateway" and "zelnor_operations" are fixed
// deployment names; the tests make databases of those names and take turns on a server-wide
// advisory lock (tvrelease_testing.h). EnsureZelnorTVSchema(Database*, ...) is the development
// start-up hook, called before the handle is shared.
//
// Lock order: the release kind's session advisory lock first (polled), then, for the seed, the
// catalog key, the All pin key and the membership table (seed.h), and for the clock its own
// transaction key before the exclusive lock of its column additions on templates (clock.h).
// sweep lockorder: group publishing/templates
// sweep replay: exempt EnsureZelnorTVSchema, the development start-up hook, no request key (run
// again it verifies and changes nothing)
// sweep text: none, no caller text: the mode and the environment are matched against fixed names
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database::tvrelease {

// "verify": check only (no writes, no session lock); "apply": the production release job;
// "dev-startup": like apply with shorter timeouts, the legacy development upgrade, and no
// production checks of the operations database.
struct Mode {
  std::string value;

  static Mode Apply() { return Mode{"apply"}; }
  static Mode Verify() { return Mode{"verify"}; }
  static Mode DevStartup() { return Mode{"dev-startup"}; }
  bool operator==(const Mode&) const = default;
};

// What a run found and did.
struct Receipt {
  std::string Database;        // "video_gateway" on success
  std::string Migration;       // "existing", "created" or "upgraded-20261124"
  std::string Initialization;  // "preserved existing pins" or the seed's message
  int64_t Presets = 0;         // preset keys present as tabs
  int64_t AllPins = 0;         // pins of the All tab
  int64_t OrphanKeys = 0;      // membership rows of a tab other than "all" that does not exist
  int64_t EmptyRows = 0;       // rows neither member nor pinned
  bool Applied = false;        // the repair path ran

  // "database=%s migration=%s template_columns=12 tv_tables=2 verified_indexes=5 presets=%d
  // all_pins=%d orphan_keys=%d empty_rows=%d initialization=%s" (Applied is not printed).
  std::string String() const;
  bool operator==(const Receipt&) const = default;
};

// The verification found something missing; the repair path may add it.
extern const Error errIncomplete;

// One expected column (type as format_type prints it).
struct TVExpectedColumn {
  std::string_view Table;
  std::string_view Column;
  std::string_view Type;
  bool NotNull = false;
};
// The 26 expected columns.
std::span<const TVExpectedColumn> TVExpectedColumns();

// One verified index: its name, table, access method, normalised keys and predicate, the operator
// class of its first key, and the statement that creates it (outside a transaction).
struct TVVerifiedIndex {
  std::string_view Name;
  std::string_view Table;
  std::string_view Method;
  std::string_view Keys;
  std::string_view Predicate;
  std::string_view FirstOpClass;
  std::string_view Create;
};
// The five verified indexes, in creation order.
std::span<const TVVerifiedIndex> TVVerifiedIndexes();

// The creation scripts of the three template indexes.
extern const std::string_view TVTagIndex;
extern const std::string_view TVSweepIndex;
extern const std::string_view TVCandidateIndex;

// The upgrade of the older split development schema (membership-only tab rows, a pin table, a
// seed marker), one transaction; it raises "DEV TV legacy classification contains oversized names
// or unknown pin scopes" before changing anything, and "DEV TV pin verification failed" unless
// every old pin has its row. The old tables stay.
extern const std::string_view TVDevLegacyDDL;

// The release. ops may be null (the seed and the clock upgrade then fail where they need it).
Result<Receipt> Run(const Database& db, const Context& ctx, const OperationsDatabase* ops,
                    const Mode& mode);

}  // namespace zelnor::database::tvrelease

namespace zelnor::database {

// The development start-up hook: for the environment "dev" (trimmed, any letter case) runs the
// release in "dev-startup" mode within five minutes and stores "[ZelnorTVDevSchema] " + the receipt
// line in db->ZelnorTVDevSchemaReceipt; any other environment does nothing. Call it before the
// handle is shared. ops may be null or without a session.
Status EnsureZelnorTVSchema(Database* db, const Context& ctx, std::string_view environment,
                            const OperationsDatabase* ops);

}  // namespace zelnor::database
