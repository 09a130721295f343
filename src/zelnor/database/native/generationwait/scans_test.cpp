/*
 * Runs the three delivery scans against seeded runs and deliveries, on PostgreSQL and on SQLite,
 * and compares the listed delivery ids with expected ones, order included. The fixture fixes one
 * time, and lease, next attempt and update times are set relative to it, so what is due does not
 * depend on when a test runs. The smaller tests share a coverage seed whose rows differ in the
 * conditions the scans check; the plan and paging tests build larger tables of their own. A
 * statement recorder shows how many statements a scan sent, with which text and arguments. It has
 * to be cleared after seeding, or the seed's own statements would count.
 */
#include "zelnor/database/native/generationwait/scans.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/native/generationwait/generationwait_testing.h"
#include "zelnor/database/native/generationwait/pause.h"

namespace zelnor::database {
namespace {

using testsupport::GenerationWaitTest;
using testsupport::StatementRecorder;

// Version and scope are pasted in as raw JSON, so the caller brings the quotes and can choose a
// string or a number: "2" with quotes and a bare 2 give different contexts. The protocol is quoted
// here and must not need escaping.
std::string ScanContext(const std::string& versionJSON, const std::string& protocol,
                        const std::string& scopeJSON) {
  return R"({"generation_wait":{"version":)" + versionJSON + R"(,"selection":{"protocol":")" +
         protocol + R"("},"execution_scope":)" + scopeJSON + "}}";
}

// Keeps the order of the rows, so comparing the result with a list checks the sort order as well
// as the selection.
std::vector<std::string> IDs(const std::vector<AgentGenerationWaitDelivery>& rows) {
  std::vector<std::string> out;
  for (const AgentGenerationWaitDelivery& d : rows) out.push_back(d.DeliveryID);
  return out;
}

// Fixture with helpers that write a run with a chosen context and a delivery described by offsets
// from now_. The test parameter is the dialect.
class WaitScanTest : public GenerationWaitTest {
 protected:
  void SetUp() override {
    GenerationWaitTest::SetUp();
    // The base setup can skip or fail the test; the rest of the setup must not go on after that.
    if (IsSkipped() || HasFatalFailure()) return;
    // The scans truncate their times to microseconds in the same way. With a finer now_, a stored
    // time and the bound it is compared with could differ by a fraction, and the cases of exact
    // equality would fail.
    now_ = clock_.Now().UTC().Truncate(std::chrono::microseconds(1));
  }

  // Seeds a plain run first, then overwrites its context and error code. The context is taken as
  // given, so a text that is not JSON can be passed on SQLite.
  void ScanRun(const std::string& id, const std::string& context,
               const std::string& errorCode = "") {
    SeedRun(id, "awaiting_tool_results", "sess-1");
    SetRun(id, {{"continuation_context_json", orm::Json(context)}, {"error_code", errorCode}});
  }

  // A row with just an id and a run is open, childless, never posted, unparked and due. Each case
  // then names only the member that makes it differ.
  struct Row {
    std::string id;
    std::string run;
    std::string status = "observing";
    std::string child;
    std::string diagnostic;
    bool posted = false;
    Duration lease{};  // lease_until - now
    Duration next{};   // next_attempt_at - now
    int64_t age = 0;   // updated_at = now - age seconds
  };

  void Seed(const Row& r) {
    AgentGenerationWaitDelivery d;
    d.DeliveryID = r.id;
    d.RunID = r.run;
    d.APSessionID = "sess-1";
    d.Status = r.status;
    d.ChildSessionID = r.child;
    d.Diagnostic = r.diagnostic;
    // Left unset otherwise: the handoff condition asks for a first_post_at that is NULL.
    if (r.posted) d.FirstPostAt = now_.Add(-std::chrono::hours(1));
    // A zero offset means an unset time, not now_ itself. A lease that ends exactly at now_
    // therefore cannot be written through Row and needs an update afterwards.
    d.LeaseUntil = r.lease == Duration{} ? Time() : now_.Add(r.lease);
    d.NextAttemptAt = r.next == Duration{} ? Time() : now_.Add(r.next);
    d.CreatedAt = now_.Add(-std::chrono::hours(2));
    d.UpdatedAt = now_.Add(-std::chrono::seconds(r.age));
    Status st = db_.Create(ctx_, &d);
    ZELNOR_ASSERT_OK(st);
  }

  // Runs and deliveries that cover the scans' conditions.
  void SeedCoverage() {
    // The JSON string with its quotes, as ScanContext expects it.
    const std::string v2 = R"("2")";
    ScanRun("ra", ScanContext(v2, "deferred_v2", R"("A")"));
    ScanRun("rb", ScanContext(v2, "deferred_v2", R"("B")"));
    ScanRun("rv1", ScanContext(R"("1")", "deferred_v2", R"("A")"));
    // The version is a JSON number here. Both dialects compare it as text, so 2 equals "2" and
    // deliveries of this run do qualify.
    ScanRun("rnum", ScanContext("2", "deferred_v2", R"("A")"));
    ScanRun("rproto", ScanContext(v2, "deferred_v1", R"("A")"));
    // The conflict is marked on the run by its error code, while its delivery d13 keeps an empty
    // diagnostic. That separates the two ways a delivery can count as parked for handoffs.
    ScanRun("rmark", ScanContext(v2, "deferred_v2", R"("A")"),
            std::string(kGenerationWaitPauseConflict));
    const Duration s1 = std::chrono::seconds(1);
    // Neighbouring rows differ in one respect: d02 is not due for another second and d16 is leased
    // for one, d08 and d09 differ in having been posted, and d15 names a run that does not exist.
    std::vector<Row> rows = {
        {.id = "d01", .run = "ra"},
        {.id = "d02", .run = "ra", .next = s1},
        {.id = "d03", .run = "ra", .status = "consumed"},
        {.id = "d04", .run = "ra", .status = "canceled"},
        {.id = "d05", .run = "ra", .status = "unknown", .child = "c5"},
        {.id = "d06", .run = "ra", .status = "accepted", .child = "c6"},
        {.id = "d07", .run = "ra", .status = "sending", .child = "c7"},
        {.id = "d08", .run = "ra", .diagnostic = "blender_pause_owner"},
        {.id = "d09", .run = "ra", .diagnostic = "blender_pause_owner", .posted = true},
        {.id = "d10", .run = "rv1"},
        {.id = "d11", .run = "rnum"},
        {.id = "d12", .run = "rproto"},
        {.id = "d13", .run = "rmark", .status = "ready"},
        {.id = "d14", .run = "rb", .status = "sending", .child = "c14"},
        {.id = "d15", .run = "r-missing"},
        {.id = "d16", .run = "ra", .lease = s1},
        {.id = "d17", .run = "ra", .status = "ready", .diagnostic = "deferred_pause_conflict"},
    };
    // Ages fall by 10 seconds a row, so update order follows list order: d01 is 1000 seconds old,
    // d06 and d07 are both 950, d08 is 940 and d17 is 850.
    int64_t age = 1000;
    for (Row& r : rows) {
      r.age = age;
      // d06 and d07 share their updated_at: the delivery id orders them.
      if (r.id != "d06") age -= 10;
      Seed(r);
    }
    // A lease that ends exactly now is over.
    ZELNOR_ASSERT_OK(db_.Model<AgentGenerationWaitDelivery>()
                         .Where("delivery_id = ?", "d01")
                         .UpdateColumns(ctx_, {{"lease_until", now_}}));
    if (!postgres()) {
      // SQLite stores the context as text: one that is not JSON reads as null.
      ScanRun("rbad", "{not json");
      // At 10 seconds old it sorts after d17, so a test can append it to the end of its expected
      // list.
      Seed({.id = "d18", .run = "rbad", .age = 10});
    }
  }

  Time now_;
};
INSTANTIATE_TEST_SUITE_P(Dialects, WaitScanTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// The plain scan never looks at the run, so d10, d12 and d15 are listed here although the
// ownership scan drops them for their version, protocol or missing run.
TEST_P(WaitScanTest, PlainScan) {
  SeedCoverage();
  // Absent are d02 (not yet due), d03 to d05 (final statuses) and d16 (still leased).
  std::vector<std::string> want = {"d01", "d06", "d07", "d08", "d09", "d10",
                                   "d11", "d12", "d13", "d14", "d15", "d17"};
  if (!postgres()) want.push_back("d18");
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"every due open delivery", 100, want},
      {"limit 3", 3, {"d01", "d06", "d07"}},
      {"limit 0 lists nothing", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<AgentGenerationWaitDelivery>> got =
        ListAgentGenerationWaitDeliveries(store_, ctx_, now_, c.limit);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(IDs(*got), c.want);
  }
  // One second earlier, the lease of d01 has not ended yet.
  Result<std::vector<AgentGenerationWaitDelivery>> earlier =
      ListAgentGenerationWaitDeliveries(store_, ctx_, now_.Add(-std::chrono::seconds(1)), 1);
  ZELNOR_ASSERT_OK(earlier);
  // With d01 leased and d02 to d05 out for their own reasons, the first row left is d06.
  EXPECT_EQ(IDs(*earlier), std::vector<std::string>{"d06"});
}

// A page is bounded: a negative limit is refused before any statement by every scan.
TEST_P(WaitScanTest, NegativeLimitsAreRefused) {
  SeedCoverage();
  // Each entry reduces its scan to an error, nil on success, so that one loop can check scans with
  // different parameters.
  const std::vector<std::pair<const char*, std::function<Error(int64_t)>>> scans = {
      {"plain",
       [&](int64_t limit) {
         Result<std::vector<AgentGenerationWaitDelivery>> r =
             ListAgentGenerationWaitDeliveries(store_, ctx_, now_, limit);
         return r ? Error() : r.error();
       }},
      {"ownership",
       [&](int64_t limit) {
         Result<std::vector<AgentGenerationWaitDelivery>> r =
             ListAgentGenerationWaitOwnershipDeliveries(store_, ctx_, "A", false, now_, limit);
         return r ? Error() : r.error();
       }},
      {"handoffs",
       [&](int64_t limit) {
         Result<std::vector<AgentGenerationWaitDelivery>> r =
             ListAgentGenerationWaitHandoffs(store_, ctx_, "A", now_, limit);
         return r ? Error() : r.error();
       }},
  };
  for (const auto& [name, scan] : scans) {
    for (int64_t limit : {int64_t{-1}, int64_t{-100}, std::numeric_limits<int64_t>::min()}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(limit));
      // Seeding has sent statements of its own; clearing for each call makes the count below that
      // of the refused scan alone.
      statements_.Clear();
      Error err = scan(limit);
      EXPECT_FALSE(err.IsNil());
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

TEST_P(WaitScanTest, OwnershipScan) {
  SeedCoverage();
  struct Case {
    const char* scope;
    bool acceptedOnly;
    std::vector<std::string> want;
  };
  // Parking in the ordinary scan is read from the delivery's diagnostic only. So d13 stays listed
  // in every scope, while d08 and d17 appear for their own scope A alone. As handoffs, d13
  // qualifies through its run's error code, and d09 drops out because it was posted.
  const std::vector<Case> cases = {
      // Open deliveries without a child or in "accepted", in every scope, unless parked; every
      // open delivery of the own scope. Another version or protocol, a missing run and a context
      // that is not JSON are never listed.
      {"A", false, {"d01", "d06", "d07", "d08", "d09", "d11", "d13", "d17"}},
      {"B", false, {"d01", "d06", "d11", "d13", "d14"}},
      {"C", false, {"d01", "d06", "d11", "d13"}},
      // Handoffs: a child in the own scope, or never posted, childless and parked.
      {"A", true, {"d06", "d07", "d08", "d13", "d17"}},
      {"B", true, {"d14"}},
      {"C", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scope) + (c.acceptedOnly ? " handoffs" : " ordinary"));
    Result<std::vector<AgentGenerationWaitDelivery>> got =
        ListAgentGenerationWaitOwnershipDeliveries(store_, ctx_, c.scope, c.acceptedOnly, now_,
                                                   100);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(IDs(*got), c.want);
    // The handoff scan must give the same list as the ownership scan with acceptedOnly set.
    if (c.acceptedOnly) {
      Result<std::vector<AgentGenerationWaitDelivery>> handoffs =
          ListAgentGenerationWaitHandoffs(store_, ctx_, c.scope, now_, 100);
      ZELNOR_ASSERT_OK(handoffs);
      EXPECT_EQ(IDs(*handoffs), c.want);
    }
  }
  // An empty scope must be answered without touching the database, which an empty list alone would
  // not show.
  statements_.Clear();
  Result<std::vector<AgentGenerationWaitDelivery>> none =
      ListAgentGenerationWaitHandoffs(store_, ctx_, "", now_, 100);
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_P(WaitScanTest, CursorAndCutoff) {
  SeedCoverage();
  // Read back from the table, so that the cursors carry the times as the database holds them.
  const AgentGenerationWaitDelivery d06 = Stored("d06");
  const AgentGenerationWaitDelivery d08 = Stored("d08");
  // The first case below proves something only if these two rows really tie.
  EXPECT_EQ(d06.UpdatedAt, Stored("d07").UpdatedAt);
  struct Case {
    const char* name;
    std::vector<AgentGenerationWaitScanCursor> cursor;
    int64_t limit;
    std::vector<std::string> want;
  };
  // A zero cutoff and an empty delivery id each switch their bound off. In the first case a
  // comparison by time alone would lose d07, which shares its time with d06. In the last, the
  // second cursor's cutoff at d06's time would leave nothing after d07 if it were applied.
  const std::vector<Case> cases = {
      {"after the first of two equal times", {{d06.UpdatedAt, "d06", Time()}}, 1, {"d07"}},
      {"after both", {{d06.UpdatedAt, "d07", Time()}}, 100, {"d08", "d09", "d11", "d13", "d17"}},
      {"cutoff", {{Time(), "", d08.UpdatedAt}}, 100, {"d01", "d06", "d07", "d08"}},
      {"cursor and cutoff", {{d06.UpdatedAt, "d06", d08.UpdatedAt}}, 100, {"d07", "d08"}},
      {"only the first cursor",
       {{d06.UpdatedAt, "d07", Time()}, {Time(), "", d06.UpdatedAt}},
       2,
       {"d08", "d09"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<AgentGenerationWaitDelivery>> got =
        ListAgentGenerationWaitOwnershipDeliveries(store_, ctx_, "A", false, now_, c.limit,
                                                   c.cursor);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(IDs(*got), c.want);
  }
}

TEST_P(WaitScanTest, HostileScopesAreBound) {
  // 10240 characters, to check that a long scope is also carried as one argument.
  const std::string big(10 * 1024, 'x');
  const std::vector<std::string> scopes = {"A' OR '1'='1", "A\"; DROP TABLE agent_platform_runs;",
                                           "A ->> 'version'", "x') AS TEXT) END OR 1=1 --", big};
  int i = 0;
  for (const std::string& scope : scopes) {
    // A run whose scope is the hostile text itself: only exact equality finds it.
    const std::string id = "rh" + std::to_string(++i);
    std::string scopeJSON = "\"";
    for (char ch : scope) {
      // Quotes and backslashes must be escaped or the context would not be valid JSON. The scopes
      // above hold no control characters, which would need escaping too.
      if (ch == '"' || ch == '\\') scopeJSON += '\\';
      scopeJSON += ch;
    }
    scopeJSON += "\"";
    ScanRun(id, ScanContext(R"("2")", "deferred_v2", scopeJSON));
    // Sending with a child fits the handoffs, and in the ordinary scan it qualifies by its scope
    // alone. Both scans must then find exactly this row.
    Seed({.id = "dh" + std::to_string(i),
          .run = id,
          .status = "sending",
          .child = "c",
          .age = 100 - i});
  }
  i = 0;
  for (const std::string& scope : scopes) {
    SCOPED_TRACE(scope.substr(0, 40));
    const std::string want = "dh" + std::to_string(++i);
    statements_.Clear();
    Result<std::vector<AgentGenerationWaitDelivery>> handoffs =
        ListAgentGenerationWaitHandoffs(store_, ctx_, scope, now_, 100);
    ZELNOR_ASSERT_OK(handoffs);
    EXPECT_EQ(IDs(*handoffs), std::vector<std::string>{want});
    Result<std::vector<AgentGenerationWaitDelivery>> ordinary =
        ListAgentGenerationWaitOwnershipDeliveries(store_, ctx_, scope, false, now_, 100);
    ZELNOR_ASSERT_OK(ordinary);
    EXPECT_EQ(IDs(*ordinary), std::vector<std::string>{want});
    // Covers the statements of both scans, since the recorder was cleared before the first: the
    // scope must be missing from the SQL text and present among the arguments.
    for (const auto& s : statements_.Statements()) {
      EXPECT_EQ(s.sql.find(scope), std::string::npos);
      bool bound = false;
      for (const orm::Value& v : s.args) bound |= v.text() == scope;
      EXPECT_TRUE(bound);
    }
  }
  Result<int64_t> runs = db_.Model<AgentPlatformRunPO>().Count(ctx_);
  ZELNOR_ASSERT_OK(runs);
  // The runs added above and one more that this test does not add. The count also shows that the
  // table still exists after a scope containing DROP TABLE.
  EXPECT_EQ(*runs, 1 + static_cast<int64_t>(scopes.size()));
}

// The rows a plan's scan nodes of `table` read: for each, (rows returned + rows removed by its
// filter or recheck) times its loops (EXPLAIN ANALYZE prints both per loop).
int64_t PlanRowsRead(const std::vector<std::string>& plan, const std::string& table) {
  // Returns 0 when the key is absent, so a node without a "Rows Removed" line adds nothing.
  auto number = [](const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    return at == std::string::npos ? 0.0 : std::strtod(line.c_str() + at + key.size(), nullptr);
  };
  double total = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const std::string& line = plan[i];
    const size_t actual = line.find("(actual");
    // A Bitmap Index Scan names an index, and the heap scan above it already counts the table's
    // rows. A node that was never executed has no "(actual" part and read nothing.
    if (line.find("Scan") == std::string::npos || line.find(" on " + table) == std::string::npos ||
        line.find("Bitmap Index Scan") != std::string::npos || actual == std::string::npos) {
      continue;
    }
    // Searched from "(actual" on, because the planner's estimate earlier on the line also prints
    // "rows=".
    double rows = number(line.substr(actual), "rows=");
    // The detail lines of a node run until the next "->", which starts another node.
    for (size_t j = i + 1; j < plan.size() && plan[j].find("->") == std::string::npos; ++j) {
      rows += number(plan[j], "Rows Removed by Filter: ");
      rows += number(plan[j], "Rows Removed by Index Recheck: ");
    }
    // For example, 2 rows returned and 3 removed per loop over 10 loops make 50 rows read.
    total += rows * number(line.substr(actual), "loops=");
  }
  return static_cast<int64_t>(total + 0.5);
}

// The scans' plans at 10^5 deliveries, nine in ten of them final and one in a hundred due, under
// the declared indexes: no scan walks either table, a page reads at most a tenth of the
// deliveries, and the scans answer what the plain join of their conditions answers.
TEST_P(WaitScanTest, PlansReadAPageThroughTheIndexes) {
  if (!postgres()) GTEST_SKIP() << "plans: PostgreSQL";
  constexpr int64_t kDeliveries = 100000;
  constexpr int kRuns = 1000;
  for (int i = 0; i < kRuns; ++i) {
    // Even runs are in scope A. A due open delivery has a number divisible by 100, and 100 divides
    // the 1000 runs evenly, so these deliveries all fall to runs of scope A.
    ScanRun("pr-" + std::to_string(i),
            ScanContext(R"("2")", "deferred_v2", i % 2 == 0 ? R"("A")" : R"("B")"));
  }
  // Final deliveries are the oldest; of the open ones every tenth is due, and of those every
  // fifth has a child (sending) and every seventh is parked.
  const std::string seed =
      "INSERT INTO agent_generation_wait_deliveries (delivery_id, run_id, ap_session_id, status, "
      "request_body, idempotency_key, child_session_id, stream_key, attempts, next_attempt_at, "
      "lease_until, fence, diagnostic, created_at, updated_at) "
      "SELECT 'pd-' || lpad(g::text, 6, '0'), 'pr-' || (g % " +
      std::to_string(kRuns) +
      "), "
      "'sess-1', CASE WHEN g % 10 <> 0 THEN 'consumed' WHEN g % 500 = 0 THEN 'sending' "
      "ELSE 'observing' END, '', '', CASE WHEN g % 500 = 0 THEN 'c' ELSE '' END, '', 0, "
      "CASE WHEN g % 10 <> 0 OR g % 100 = 0 THEN CAST(? AS timestamptz) - interval '1 minute' "
      "ELSE CAST(? AS timestamptz) + interval '1 hour' END, "
      "CAST(? AS timestamptz) - interval '1 hour', 0, "
      "CASE WHEN g % 700 = 0 THEN 'blender_pause_owner' ELSE '' END, "
      "CAST(? AS timestamptz) - interval '2 days', "
      "CASE WHEN g % 10 <> 0 THEN CAST(? AS timestamptz) - interval '1 day' - g * interval "
      "'1 second' ELSE CAST(? AS timestamptz) - g * interval '1 millisecond' END "
      "FROM generate_series(1, ?) AS g";
  // Six times, then the row count, in the order of the placeholders. Of the 100000 rows 10000 are
  // open and 1000 of those are due; 200 of the due ones have a child.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, seed, now_, now_, now_, now_, now_, now_, kDeliveries));
  // Gives the planner statistics for the rows just loaded; without them its choice of plan would
  // rest on outdated estimates.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ANALYZE"));

  // The conditions of the ownership scan as one join.
  const std::string join =
      "SELECT d.delivery_id FROM agent_generation_wait_deliveries AS d JOIN agent_platform_runs "
      "AS r ON r.run_id = d.run_id WHERE d.next_attempt_at <= ? AND d.lease_until <= ? AND "
      "r.continuation_context_json -> 'generation_wait' ->> 'version' = '2' AND "
      "r.continuation_context_json -> 'generation_wait' -> 'selection' ->> 'protocol' = "
      "'deferred_v2' AND ";
  const std::string scope =
      "r.continuation_context_json -> 'generation_wait' ->> 'execution_scope'";
  const std::string order = " ORDER BY d.updated_at, d.delivery_id LIMIT 100";
  // Statuses and diagnostics are spelled out here, so a change to the ordinary scan's conditions
  // has to be repeated in this text, or the lists below will disagree.
  const std::string ordinary =
      join +
      "d.status NOT IN ('consumed', 'canceled', 'unknown') AND (d.child_session_id = '' "
      "OR d.status = 'accepted' OR " +
      scope +
      " = 'A') AND (d.diagnostic NOT IN "
      "('deferred_pause_conflict', 'blender_pause_owner') OR " +
      scope + " = 'A')";
  const std::string handoffs =
      join +
      "((d.status IN ('accepted', 'handoff_ready', 'sending') AND d.child_session_id <> "
      "'') OR (d.status IN ('observing', 'ready') AND d.first_post_at IS NULL AND "
      "d.child_session_id = '' AND (d.diagnostic IN ('deferred_pause_conflict', "
      "'blender_pause_owner') OR r.error_code = 'deferred_pause_conflict'))) AND " +
      scope + " = 'A'";
  const std::string plain =
      "SELECT delivery_id FROM agent_generation_wait_deliveries WHERE status NOT IN ('consumed', "
      "'canceled', 'unknown') AND next_attempt_at <= ? AND lease_until <= ?";
  // The two times go in front because the reference queries start with the next-attempt and lease
  // conditions. A failed query is reported and gives an empty list.
  auto joined = [&](const std::string& sql, std::vector<orm::Arg> args) {
    args.insert(args.begin(), {now_, now_});
    Result<orm::ResultSet> rs = db_.QueryArgs(ctx_, sql, std::move(args));
    ZELNOR_EXPECT_OK(rs);
    std::vector<std::string> ids;
    for (size_t r = 0; rs && r < rs->size(); ++r) ids.push_back(rs->At(r, 0).text());
    return ids;
  };
  // The second page of the ordinary scan starts after the first.
  Result<std::vector<AgentGenerationWaitDelivery>> first =
      ListAgentGenerationWaitOwnershipDeliveries(store_, ctx_, "A", false, now_, 100);
  // A full first page is needed, as its last row becomes the cursor of the second.
  ASSERT_TRUE(first.has_value() && first->size() == 100u);
  // Open rows were updated before now_, so this cutoff removes none of them, and the reference for
  // the second page needs only the row comparison.
  const AgentGenerationWaitScanCursor next{first->back().UpdatedAt, first->back().DeliveryID, now_};
  const std::string after = " AND (d.updated_at, d.delivery_id) > (?, ?)";

  struct Case {
    const char* name;
    std::function<Result<std::vector<AgentGenerationWaitDelivery>>()> scan;
    std::string reference;
    std::vector<orm::Arg> referenceArgs;  // after now, now
  };
  const std::vector<Case> cases = {
      {"plain",
       [&] { return ListAgentGenerationWaitDeliveries(store_, ctx_, now_, 100); },
       plain + " ORDER BY updated_at, delivery_id LIMIT 100",
       {}},
      {"ordinary",
       [&] {
         return ListAgentGenerationWaitOwnershipDeliveries(store_, ctx_, "A", false, now_, 100);
       },
       ordinary + order,
       {}},
      {"ordinary, second page",
       [&] {
         return ListAgentGenerationWaitOwnershipDeliveries(store_, ctx_, "A", false, now_, 100,
                                                           {next});
       },
       ordinary + after + order,
       {next.UpdatedAt, next.DeliveryID}},
      {"handoffs",
       [&] { return ListAgentGenerationWaitHandoffs(store_, ctx_, "A", now_, 100); },
       handoffs + order,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> want = joined(c.reference, c.referenceArgs);
    // The reference query has already run; clearing here leaves the scan's statement as the one
    // recorded.
    statements_.Clear();
    Result<std::vector<AgentGenerationWaitDelivery>> got = c.scan();
    ZELNOR_ASSERT_OK(got);
    // Two empty lists would be equal too and prove nothing.
    EXPECT_FALSE(got->empty());
    EXPECT_EQ(IDs(*got), want);
    const std::vector<StatementRecorder::Statement> sent = statements_.Statements();
    ASSERT_EQ(sent.size(), 1u);
    // The statement as sent, its placeholders back in the session's form.
    std::string sql;
    for (size_t i = 0; i < sent[0].sql.size(); ++i) {
      // All digits after the dollar sign are skipped, so $12 becomes a single question mark. The
      // arguments then match by position, which relies on the placeholders being numbered in order
      // of appearance.
      if (sent[0].sql[i] == '$' && i + 1 < sent[0].sql.size() && std::isdigit(sent[0].sql[i + 1])) {
        sql += '?';
        while (i + 1 < sent[0].sql.size() && std::isdigit(sent[0].sql[i + 1])) ++i;
      } else {
        sql += sent[0].sql[i];
      }
    }
    std::vector<orm::Arg> args(sent[0].args.begin(), sent[0].args.end());
    // ANALYZE executes the statement and prints the real row and loop counts that PlanRowsRead
    // parses. TIMING OFF leaves out the times per node but keeps those counts.
    Result<orm::ResultSet> rs = db_.QueryArgs(ctx_, "EXPLAIN (ANALYZE, TIMING OFF) " + sql, args);
    ZELNOR_ASSERT_OK(rs);
    std::vector<std::string> plan;
    std::string text;
    for (size_t r = 0; r < rs->size(); ++r) {
      plan.push_back(rs->At(r, 0).text());
      text += plan.back() + "\n";
    }
    EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
    // A tenth is 10000 rows, as many as there are open deliveries, so reading the final ones as
    // well would exceed it.
    EXPECT_LE(PlanRowsRead(plan, "agent_generation_wait_deliveries"), kDeliveries / 10) << text;
    // There are only 1000 runs, but a run counts again for each probe, so this bounds the probes
    // rather than the distinct runs.
    EXPECT_LE(PlanRowsRead(plan, "agent_platform_runs"), kDeliveries / 10) << text;
  }
}

// A pass over 10^4 qualifying deliveries, paged by 100 with the cutoff at its start, while
// another connection changes rows between pages: no row twice, every unchanged row once.
TEST_P(WaitScanTest, PagingPass) {
  ScanRun("ra", ScanContext(R"("2")", "deferred_v2", R"("A")"));
  constexpr int kRows = 10000;
  std::vector<AgentGenerationWaitDelivery> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    AgentGenerationWaitDelivery& d = rows[i];
    char id[16];
    // 7919 and 10000 have no common factor, so the ids are distinct but do not follow the times:
    // row 1 is p07919 and row 2 is p05838. Paging by id alone would go wrong.
    std::snprintf(id, sizeof id, "p%05d", (i * 7919) % kRows);
    d.DeliveryID = id;
    d.RunID = "ra";
    d.APSessionID = "sess-1";
    d.Status = "observing";
    d.CreatedAt = now_.Add(-std::chrono::hours(5));
    // Ten rows share each time, so ties are paged by id.
    d.UpdatedAt = now_.Add(-std::chrono::seconds(kRows - i / 10));
  }
  ZELNOR_ASSERT_OK(db_.Model<AgentGenerationWaitDelivery>().CreateInBatches(ctx_, &rows, 500));
  // On PostgreSQL the changes go through a handle of their own; on SQLite they use the same store
  // as the scan.
  Database writer = store_;
  if (postgres()) writer = Handle();
  const Time passStart = now_;
  std::map<std::string, int> seen;
  std::set<std::string> changed;
  // An empty id starts at the beginning. The cutoff stays at the start of the pass on every page.
  std::vector<AgentGenerationWaitScanCursor> cursor{{Time(), "", passStart}};
  int page = 0;
  for (;;) {
    Result<std::vector<AgentGenerationWaitDelivery>> got =
        ListAgentGenerationWaitOwnershipDeliveries(store_, ctx_, "A", false, now_, 100, cursor);
    ZELNOR_ASSERT_OK(got);
    if (got->empty()) break;
    EXPECT_LE(got->size(), 100u);
    for (const AgentGenerationWaitDelivery& d : *got) ++seen[d.DeliveryID];
    cursor = {{got->back().UpdatedAt, got->back().DeliveryID, passStart}};
    // Between pages: touch rows ahead of the cursor, behind it and at its tie.
    ++page;
    // After page 1 these are row 37, already listed, row 5097, still ahead, and row 99, in the
    // group of equal times where the page ended.
    for (int k : {page * 37 % kRows, (page * 97 + 5000) % kRows, page * 100 - 1}) {
      // The last pick passes the end of the table once page exceeds 100.
      if (k < 0 || k >= kRows) continue;
      const std::string id = rows[k].DeliveryID;
      // The new time lies after the cutoff, so a row already listed cannot come back further on.
      // The diagnostic is not one of the parked ones, so it does not affect the selection.
      Result<int64_t> n =
          writer.DB.Model<AgentGenerationWaitDelivery>()
              .Where("delivery_id = ?", id)
              .UpdateColumns(ctx_, {{"diagnostic", "touched"},
                                    {"updated_at", now_.Add(std::chrono::microseconds(page))}});
      ZELNOR_ASSERT_OK(n);
      changed.insert(id);
    }
    // 10000 rows make 100 full pages; a cursor that failed to advance would stop here instead of
    // looping forever.
    ASSERT_LT(page, 200);
  }
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
  // Changed rows are left out, since one touched before its page was read has moved past the
  // cutoff and may rightly be missing.
  for (const AgentGenerationWaitDelivery& d : rows) {
    if (!changed.contains(d.DeliveryID)) {
      EXPECT_EQ(seen.count(d.DeliveryID), 1u) << d.DeliveryID;
    }
  }
  // Makes sure the writer changed enough rows for the checks above to mean something.
  EXPECT_GT(changed.size(), 100u);
}

}  // namespace
}  // namespace zelnor::database
