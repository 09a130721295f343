#pragma once

// The replay sweep: every operation whose contract makes it idempotent (a request id, client id,
// decision id or idempotency key; a create-if-absent; an upsert that must not change a stored row)
// is called through four phases, on PostgreSQL (and on SQLite where the fixture runs both, the
// concurrent phase left out):
//
// 1. first: the call with a key, a payload and a time taken from the real clock (sub-microsecond
//    digits, which the stored microseconds drop);
// 2. same: the identical call again, its JSON payload re-rendered (`1e2` as `100`, keys reordered):
//    the replay the contract gives (success), and nothing written;
// 3. at once: a new key from 16 connections at once: every call succeeds (a replay) or gets the
//    family's conflict sentinel, never a raw unique-violation or deadlock error, and exactly one
//    row holds the key;
// 4. different: the first key with a different payload: the conflict sentinel (or, where the
//    contract answers with the stored result, success), and nothing written.
//
// It prints one line per family for scripts/test to collect:
//
//   replay sweep engagement/support: 1 operations (ReplyToTicket), 20 calls, 0 failures
//
// Rows live in the family's sweeps_test.cpp, in a test named ReplaySweep.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

enum ReplayVariant : int { kReplayFirst = 0, kReplaySame = 1, kReplayDifferent = 2 };

struct ReplayCall {
  std::string key;
  ReplayVariant variant = kReplayFirst;
  // From the real clock, with sub-microsecond digits; the same for first and same.
  Time at;
};

// A JSON payload for the variant: first and same hold equal values written differently (numbers
// as `1e2` and `100`, `1.50` and `1.5`, `-0` and `0`, keys in another order); different holds
// other values.
std::string ReplayJSON(ReplayVariant variant);

// A time from the real clock whose nanoseconds are not a whole microsecond.
Time ReplayTime();

struct ReplayRow {
  std::string operation;
  // Dumped to show that a replay writes nothing; emptied before the row.
  std::vector<std::string> tables;
  // Columns left out of the dumps (the server's now() of a touched row, say).
  std::vector<std::string> volatile_columns;
  std::function<Status(const Context&)> setup;  // optional, after emptying
  // The call on session s, its request built from the key, the variant and the time.
  std::function<Status(const Context&, const orm::Session& s, const ReplayCall&)> call;
  // The family's conflict sentinel.
  std::function<bool(const Error&)> conflict;
  // Rows stored under the key (exactly one after every phase).
  std::function<Result<int64_t>(const Context&, const std::string& key)> count;
  // False: the contract answers a different payload under a stored key with the stored result
  // (success) instead of a conflict; it must still write nothing.
  bool different_conflicts = true;
  // Callers at once on one key (PostgreSQL only).
  int callers = 16;
};

class ReplaySweep {
 public:
  // admin: the fixture's session; dsn: the test database's (the concurrent callers' sessions;
  // empty on SQLite); clock: the one the operation's sessions read.
  ReplaySweep(orm::Session admin, std::string dsn, Clock clock)
      : admin_(std::move(admin)), dsn_(std::move(dsn)), clock_(std::move(clock)) {}
  void Expect(const std::string& family, std::span<const ReplayRow> rows) const;

 private:
  orm::Session admin_;
  std::string dsn_;
  Clock clock_;
};

}  // namespace zelnor::testsupport
