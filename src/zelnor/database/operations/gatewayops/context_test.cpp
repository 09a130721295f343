// Every operation of the family under a cancelled or expired context: the context's error, no
// statement; and every operation that takes a key from a caller, given a blank one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/operations/gatewayops/candidates.h"
#include "zelnor/database/operations/gatewayops/gatewayops_testing.h"
#include "zelnor/database/operations/gatewayops/requests.h"
#include "zelnor/database/operations/gatewayops/rule_sets.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// An operation reduced to the error it ends with, so that functions with different result types
// can run through one loop. The name is used in the failure trace.
struct GatewayOperation {
  const char* name;
  std::function<Error(const OperationsDatabase&, const Context&)> call;
};

// Lists the operations with arguments good enough to get past their own early returns, so that the
// context is what stops them. The lambdas outlive this function, so those that need its locals
// capture them by copy.
std::vector<GatewayOperation> GatewayOperations(const Time& now) {
  GatewayRequestRecordPO request;
  request.RequestID = "req-ctx";
  GatewayRuleCandidatePO candidate;
  // A blank fingerprint would be refused before the context mattered.
  candidate.Fingerprint = "fp-ctx";
  return {
      {"upsert request",
       [=](const OperationsDatabase& db, const Context& ctx) {
         // The operation takes a mutable record and the captured one is const inside the lambda. A
         // fresh copy also gives both contexts the same input.
         GatewayRequestRecordPO r = request;
         return ErrorOf(UpsertGatewayRequestRecord(db, ctx, &r));
       }},
      {"request by id",
       [](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(GatewayRequestRecordByRequestID(db, ctx, "req-1"));
       }},
      {"historical insert",
       [=](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(InsertGatewayRequestRecordsIfMissing(
             db, ctx, std::vector<GatewayRequestRecordPO>(201, request)));
       }},
      {"environment repair",
       [](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(NormalizeHistoricalGatewayRecordEnvironment(db, ctx));
       }},
      {"unmatched samples",
       [=](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(ListUnmatchedGatewayErrorSamples(db, ctx, now, 10));
       }},
      {"upsert candidate",
       [=](const OperationsDatabase& db, const Context& ctx) {
         GatewayRuleCandidatePO c = candidate;
         return ErrorOf(UpsertGatewayRuleCandidate(db, ctx, &c));
       }},
      {"analysis list",
       [=](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(ListGatewayRuleCandidatesForAnalysis(db, ctx, now, 10));
       }},
      {"claim candidate",
       [=](const OperationsDatabase& db, const Context& ctx) {
         // The fingerprint must not be blank: a blank one returns false without an error, and the
         // test would see no context error.
         return ErrorOf(ClaimGatewayRuleCandidate(db, ctx, "fp-1", now, now));
       }},
      {"candidate by id",
       [](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(GatewayRuleCandidateByID(db, ctx, 1));
       }},
      {"candidate by fingerprint",
       [](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(GatewayRuleCandidateByFingerprint(db, ctx, "fp-1"));
       }},
      {"candidate page",
       [](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(ListGatewayRuleCandidates(db, ctx, "", 10, 0));
       }},
      {"update candidate",
       [](const OperationsDatabase& db, const Context& ctx) {
         // An empty map would succeed at once, whatever the context, so the map holds one
         // updatable column.
         orm::ColumnMap map{{"status", "pending"}};
         return ErrorOf(UpdateGatewayRuleCandidate(db, ctx, 1, &map));
       }},
      {"active rule set",
       [](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(ActiveGatewayRuleSet(db, ctx));
       }},
      {"rule set by revision",
       [](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(GatewayRuleSetByRevision(db, ctx, 1));
       }},
      {"rule set list",
       [](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(ListGatewayRuleSets(db, ctx, 0));
       }},
      {"publish",
       [](const OperationsDatabase& db, const Context& ctx) {
         GatewayRuleSetPO r;
         return ErrorOf(PublishGatewayRuleSet(db, ctx, &r));
       }},
      {"publish if active revision",
       [](const OperationsDatabase& db, const Context& ctx) {
         GatewayRuleSetPO r;
         return ErrorOf(PublishGatewayRuleSetIfActiveRevision(db, ctx, &r, 0));
       }},
      {"claim backfill",
       [=](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(ClaimGatewayBackfillRun(db, ctx, "job", now));
       }},
      {"finish backfill",
       [](const OperationsDatabase& db, const Context& ctx) {
         return ErrorOf(FinishGatewayBackfillRun(db, ctx, "job", "failed", 1, 1, 1, "m"));
       }},
  };
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class GatewayOpsContextTest : public testsupport::GatewayOpsTest {};

// Runs each listed operation under both finished contexts. The error must be the one belonging to
// that context, and the recorder must stay empty.
TEST_F(GatewayOpsContextTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline already lies one millisecond in the past, so the context is expired without
  // waiting. It is measured on the steady clock, not on the fixture's. The second name is there
  // because the binding needs one for each element.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const GatewayOperation& op : GatewayOperations(clock_.Now())) {
    // Each context is paired with its own error, so an operation that reported a cancellation as a
    // missed deadline would fail.
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(op.name) + ": " + want.Text());
      // Cleared for each pair, so a statement is traced to the operation that sent it.
      statements_.Clear();
      Error err = op.call(ops_, ctx);
      EXPECT_TRUE(err.Is(want)) << (err.IsNil() ? "no error" : err.Text());
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
  // Nothing was stored before the loop, so a count above 0 would mean that a write got through.
  for (const char* table : {"gateway_request_records", "gateway_rule_candidates",
                            "gateway_rule_sets", "gateway_backfill_runs"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
}

// A blank request id, fingerprint or job key names no row: writes refuse it and reads answer none,
// before any statement, and rows stored with an empty key stay as they are.
TEST_F(GatewayOpsContextTest, ABlankKeySendsNoStatement) {
  // Raw SQL, because the upsert refuses an empty request id. The row gives a blank key something
  // to match: without it, a lookup that did reach the database would also answer "not found" and
  // the difference would stay hidden.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "INSERT INTO gateway_request_records (request_id, status, created_at, "
                            "updated_at) VALUES ('', 'old', now(), now())"));
  // Stored as 'pending', a status that can be claimed, so a blank claim that reached the table
  // would succeed and turn it to 'analyzing'.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "INSERT INTO gateway_rule_candidates (fingerprint, status, "
                            "created_at, updated_at, first_seen_at, last_seen_at) VALUES "
                            "('', 'pending', now(), now(), now(), now())"));
  const Time now = clock_.Now();
  struct Case {
    const char* name;
    std::function<Error(std::string_view)> call;
    bool refused;  // false: the answer is "nothing" (false or no error)
  };
  // These lambdas capture by reference, which is fine because they are called within this test
  // body and do not leave it.
  const std::vector<Case> cases = {
      {"upsert request",
       [&](std::string_view key) {
         GatewayRequestRecordPO r;
         r.RequestID = std::string(key);
         r.Status = "new";
         return ErrorOf(UpsertGatewayRequestRecord(ops_, ctx_, &r));
       },
       true},
      {"request by id",
       [&](std::string_view key) {
         return ErrorOf(GatewayRequestRecordByRequestID(ops_, ctx_, key));
       },
       true},
      {"upsert candidate",
       [&](std::string_view key) {
         GatewayRuleCandidatePO c;
         c.Fingerprint = std::string(key);
         c.Status = "covered";
         return ErrorOf(UpsertGatewayRuleCandidate(ops_, ctx_, &c));
       },
       true},
      {"candidate by fingerprint",
       [&](std::string_view key) {
         return ErrorOf(GatewayRuleCandidateByFingerprint(ops_, ctx_, key));
       },
       true},
      {"claim candidate",
       [&](std::string_view key) {
         Result<bool> claimed = ClaimGatewayRuleCandidate(ops_, ctx_, key, now, now);
         // The boolean is checked here because ErrorOf passes on just the error, and a claim
         // wrongly granted would look the same as a refused one.
         EXPECT_TRUE(claimed.has_value() && !*claimed);
         return ErrorOf(claimed);
       },
       false},
      {"claim backfill",
       [&](std::string_view key) { return ErrorOf(ClaimGatewayBackfillRun(ops_, ctx_, key, now)); },
       true},
      {"finish backfill",
       [&](std::string_view key) {
         return ErrorOf(FinishGatewayBackfillRun(ops_, ctx_, key, "failed", 1, 1, 1, "m"));
       },
       false},
  };
  for (const Case& c : cases) {
    // Both forms of blank are tried: no characters at all, and spaces alone.
    for (std::string_view key : {"", "  "}) {
      SCOPED_TRACE(std::string(c.name) + " [" + std::string(key) + "]");
      statements_.Clear();
      Error err = c.call(key);
      if (c.refused) {
        // A refused blank key gives the same error as a missing row, for writes as well as reads,
        // so callers can handle both cases in one place.
        EXPECT_TRUE(err.Is(orm::ErrRecordNotFound)) << (err.IsNil() ? "no error" : err.Text());
      } else {
        EXPECT_TRUE(err.IsNil()) << err.Text();
      }
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
  std::vector<std::string> statuses;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &statuses,
                            "SELECT status FROM gateway_request_records UNION ALL "
                            "SELECT status FROM gateway_rule_candidates"));
  // Exactly the two seeded rows with their first statuses: a claim that got through would show
  // 'analyzing', and a record stored under the two spaces would add a third entry.
  EXPECT_EQ(statuses, (std::vector<std::string>{"old", "pending"}));
  // No run was seeded, so a row here could only come from claiming or finishing under a blank job
  // key.
  EXPECT_EQ(Count("gateway_backfill_runs"), 0);
}

}  // namespace
}  // namespace zelnor::database
