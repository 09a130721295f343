/*
 * Checks the protection lookup, the case version read and the sign-up intercept writes against
 * real databases. Rows are seeded through db_ and the functions under test mostly run through
 * risk_, so the recorded statements show how often the database was asked as well as what came
 * back. The lookup tests run per dialect; the snapshot, query plan and intercept tests use the
 * PostgreSQL fixture. Times come from the fixture's clock, which stands still until a test
 * advances it, so exact comparisons hold.
 */
#include "zelnor/database/operations/userrisk/protection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/operations/userrisk/userrisk_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testsupport::NthStatement;
using testsupport::StatementPause;
using testsupport::UserRiskFinding;

using Entities = std::map<UserRiskAllowlistEntityType, std::vector<std::string>>;

// The lookup on both dialects, over allowlist entries and cases as stored.
class RiskProtectionTest : public testsupport::UserRiskDialectTest {
 protected:
  void SetUp() override {
    UserRiskDialectTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is tested
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // AddCase gives its cases the scan id "scan", which has to exist for their foreign key.
    UserRiskScanPO s = testsupport::UserRiskScanProposal("scan");
    s.Status = "succeeded";
    s.StartedAt = clock_.StoredNow();
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &s));
    statements_.Clear();
  }

  void Allow(const std::string& id, const std::string& type, const std::string& value,
             std::optional<Time> expires) {
    UserRiskEntityAllowlistPO e;
    e.AllowlistID = id;
    e.EntityType = type;
    e.EntityValue = value;
    e.Reason = "known";
    e.ExpiresAt = expires;
    e.CreatedByUserID = 1;
    Status st = db_.Create(ctx_, &e);
    ZELNOR_ASSERT_OK(st);
  }

  // The rule id is derived from the case id ("farm" gives "rule-farm"), so two cases of one
  // principal do not collide on the unique (scan_id, user_id, rule_id).
  void AddCase(const std::string& id, int64_t principal, std::vector<int64_t> members,
               const std::string& status) {
    UserRiskCasePO c = UserRiskFinding(id, principal, "rule-" + id);
    c.ScanID = "scan";
    c.UserIDs = UserRiskIDList(std::move(members));
    c.Status = status;
    Status st = db_.Create(ctx_, &c);
    ZELNOR_ASSERT_OK(st);
  }

  // A failed lookup is reported without ending the test, and the empty protection returned lets
  // the caller's own checks run.
  RiskProtection Lookup(std::vector<int64_t> users, const Entities& entities) {
    Result<RiskProtection> got =
        GetRiskProtectionForUsers(risk_, ctx_, users, entities, clock_.StoredNow());
    ZELNOR_EXPECT_OK(got);
    return got.value_or(RiskProtection{});
  }

  // Counts statements, not occurrences: a statement that contains the part twice adds one.
  size_t StatementsWith(const std::string& part) {
    size_t n = 0;
    for (const std::string& sql : statements_.Sql()) n += sql.find(part) != std::string::npos;
    return n;
  }
};

// Of the users asked for, 7 is a dismissed principal and 9 a dismissed farm member. 5 has only an
// allowlist entry, 11 and 12 belong to a confirmed case and 13 to a pending one. 8 and 10 are
// covered too but not asked for, so they must not appear.
TEST_P(RiskProtectionTest, EntriesAndDismissedUsers) {
  const Time now = clock_.StoredNow();
  Allow("a1", "user", "5", std::nullopt);
  Allow("a2", "device", "dev-1", now);  // expires exactly now: not protected
  Allow("a3", "device", "dev-2", now.Add(seconds(1)));
  Allow("a4", "ip", "10.0.0.1", now.Add(hours(1)));
  Allow("a5", "cidr", "10.0.0.0/8", std::nullopt);
  Allow("a6", "phone", "123", std::nullopt);
  AddCase("principal", 7, {7}, "dismissed");
  AddCase("farm", 8, {8, 9, 10}, "dismissed");
  AddCase("confirmed", 11, {11, 12}, "confirmed");
  AddCase("pending", 13, {13}, "pending");

  // User 5 has an entry, yet without user ids not even a transaction start may be sent.
  statements_.Clear();
  RiskProtection none = Lookup({}, Entities{{"user", {"5"}}});
  EXPECT_TRUE(none.Entries.empty());
  EXPECT_TRUE(none.Dismissed.empty());
  EXPECT_EQ(statements_.Sent(), 0u);

  // User 9 is asked for twice, and " dev-2" keeps its leading space, so it matches nothing. The
  // entities start with cidr here, while the expected ids follow kRiskProtectionKinds: user,
  // device, ip, cidr. The phone entry is of a kind that is not looked up.
  RiskProtection p =
      Lookup({5, 7, 9, 11, 12, 13, 9}, Entities{{"cidr", {"10.0.0.0/8"}},
                                                {"device", {"dev-1", "dev-2", " dev-2"}},
                                                {"ip", {"10.0.0.1"}},
                                                {"phone", {"123"}},
                                                {"user", {"5"}}});
  std::vector<std::string> ids;
  for (const UserRiskEntityAllowlistPO& e : p.Entries) ids.push_back(e.AllowlistID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a3", "a4", "a5"}));
  EXPECT_EQ(p.Dismissed, (std::map<int64_t, bool>{{7, true}, {9, true}}));
}

// Past the server's 65,535 parameters, repeats included: values and users are one parameter each,
// and an entry comes back once however often its value is asked for.
TEST_P(RiskProtectionTest, ValuesAndUsersInOneStatementEach) {
  std::vector<std::string> devices;
  // The last 10,000 values repeat the first: i = 60000 gives "dev-0" again.
  for (int i = 0; i < 70000; ++i) devices.push_back("dev-" + std::to_string(i % 60000));
  // With these two, "dev-1100" is asked for four times: at 499, 500, 1100 and 61100. Reads split
  // into chunks of 500 would return its entry more than once.
  devices[499] = "dev-1100";
  devices[500] = "dev-1100";
  Allow("late", "device", "dev-1100", std::nullopt);
  AddCase("farm", 1, {1, 99999}, "dismissed");
  std::vector<int64_t> users;
  for (int64_t u = 1; u <= 100000; ++u) users.push_back(u);
  statements_.Clear();
  RiskProtection p = Lookup(users, Entities{{"device", devices}});
  ASSERT_EQ(p.Entries.size(), 1u);
  EXPECT_EQ(p.Dismissed, (std::map<int64_t, bool>{{1, true}, {99999, true}}));
  // One element per entry statement, so comparing with {3} checks both that a single statement was
  // sent and that it had three arguments.
  std::vector<size_t> args;
  for (const auto& s : statements_.Statements()) {
    if (s.sql.find(postgres() ? "entity_value = ANY" : "entity_value IN") != std::string::npos) {
      args.push_back(s.args.size());
    }
  }
  // The expiry bound, the kind and the values.
  EXPECT_EQ(args, (std::vector<size_t>{3}));
  // The word "requested" identifies the dismissed-user statement.
  EXPECT_EQ(StatementsWith("requested"), 1u);
}

TEST_P(RiskProtectionTest, CaseVersion) {
  AddCase("c1", 5, {5}, "pending");
  Result<std::optional<UserRiskCasePO>> v = GetUserRiskCaseVersion(risk_, ctx_, "c1");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ((*v)->CaseID, "c1");
  EXPECT_EQ((*v)->ScanID, "scan");
  EXPECT_TRUE((*v)->UpdatedAt.Equal(clock_.StoredNow()));
  // The stored case has principal 5; zero and the empty type show that the other columns were not
  // read and that the subject was not filled in afterwards.
  EXPECT_EQ((*v)->UserID, 0);
  EXPECT_EQ((*v)->SubjectType, "");
  // A missing case is a successful result holding an empty optional, so both levels are checked.
  Result<std::optional<UserRiskCasePO>> missing = GetUserRiskCaseVersion(risk_, ctx_, "nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

INSTANTIATE_TEST_SUITE_P(Dialects, RiskProtectionTest, ::testing::Values("postgres", "sqlite"));

class RiskProtectionPostgresTest : public testsupport::UserRiskTest {};

// The lookup reads one snapshot: an entry committed between the statements of two kinds is not
// seen.
TEST_F(RiskProtectionPostgresTest, OneSnapshotAcrossKinds) {
  std::vector<std::string> devices;
  for (int i = 0; i < 600; ++i) devices.push_back("dev-" + std::to_string(i));
  const std::vector<std::string> ips = {"10.0.0.5"};
  // Devices are read before addresses, so the second matching statement is the address read. The
  // counter lives in the lambda, which is why it is mutable.
  StatementPause secondKind([seen = 0](std::string_view sql) mutable {
    return sql.find("entity_value = ANY") != std::string::npos && ++seen == 2;
  });
  Database reader = OtherHandle(secondKind.Observer());
  // Starts as an error, so a lookup that never assigned its result cannot pass.
  Result<RiskProtection> got = Fail(Errorf("not run"));
  std::thread lookup([&] {
    const std::vector<int64_t> users{1};
    got = GetRiskProtectionForUsers(reader, ctx_, users, Entities{{"device", devices}, {"ip", ips}},
                                    clock_.StoredNow());
  });
  ASSERT_TRUE(secondKind.WaitReached());
  // The device read has already fixed the REPEATABLE READ snapshot. This entry is committed before
  // the address read is released, so under READ COMMITTED it would be returned.
  UserRiskEntityAllowlistPO e;
  e.AllowlistID = "between";
  e.EntityType = "ip";
  e.EntityValue = "10.0.0.5";
  e.CreatedByUserID = 1;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &e));
  secondKind.Release();
  // The thread writes got, so it may be read only after the join.
  lookup.join();
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(got->Entries.empty());
}

TEST_F(RiskProtectionPostgresTest, DismissedMembersUseTheirIndex) {
  UserRiskScanPO scan = testsupport::UserRiskScanProposal("scan");
  scan.Status = "succeeded";
  scan.StartedAt = clock_.StoredNow();
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &scan));
  // Enough dismissed farms that reading them all per id would cost more than the index.
  std::vector<UserRiskCasePO> farms;
  // Case i covers 10 + i and 100000 + i: f0 covers 10 and 100000, f4999 covers 5009 and 104999.
  // Users 1 to 3 are in none of them.
  for (int64_t i = 0; i < 5000; ++i) {
    UserRiskCasePO c = UserRiskFinding("f" + std::to_string(i), 10 + i);
    c.ScanID = "scan";
    c.Status = "dismissed";
    c.UserIDs = UserRiskIDList{10 + i, 100000 + i};
    farms.push_back(std::move(c));
  }
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &farms, 500));
  // Gives the planner statistics for the rows just loaded.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ANALYZE user_risk_cases"));
  statements_.Clear();
  const std::vector<int64_t> users{1, 2, 3};
  ZELNOR_ASSERT_OK(GetRiskProtectionForUsers(risk_, ctx_, users, {}, clock_.StoredNow()));
  std::string sql;
  for (const std::string& q : statements_.Sql()) {
    if (q.find("requested") != std::string::npos) sql = q;
  }
  ASSERT_FALSE(sql.empty());
  // EXPLAIN is sent without arguments, so the id parameter is replaced by an array literal.
  const size_t at = sql.find("$1");
  ASSERT_NE(at, std::string::npos);
  sql.replace(at, 2, "'{1,2,3}'");
  std::vector<std::string> plan;
  // SET LOCAL ends with its transaction, so the setting and the EXPLAIN must share one. With
  // sequential scans discouraged, the plan shows whether the index can serve the query.
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    if (Result<int64_t> r = tx.Exec(ctx_, "SET LOCAL enable_seqscan = off"); !r)
      return Fail(r.error());
    return tx.Scan(ctx_, &plan, "EXPLAIN " + sql);
  });
  ZELNOR_ASSERT_OK(st);
  std::string text;
  for (const std::string& line : plan) text += line + "\n";
  EXPECT_NE(text.find("idx_user_risk_cases_dismissed_members"), std::string::npos) << text;
}

class SignupRiskInterceptTest : public testsupport::UserRiskTest {
 protected:
  void SetUp() override {
    UserRiskTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = EnsureSignupRiskInterceptStateTable(&risk_);
    ZELNOR_ASSERT_OK(st);
  }

  SignupRiskInterceptStatePO Read(int64_t user) {
    Result<SignupRiskInterceptStatePO> got = GetSignupRiskInterceptState(risk_, ctx_, user);
    ZELNOR_EXPECT_OK(got);
    return got.value_or(SignupRiskInterceptStatePO{});
  }
};

SignupRiskInterceptStatePO State(int64_t user, const std::string& state, Time expires,
                                 const std::string& reason = "signup") {
  SignupRiskInterceptStatePO s;
  s.UserID = user;
  s.State = state;
  s.MarkerExpiresAt = expires;
  s.Reason = reason;
  s.SubscriptionStatus = "none";
  return s;
}

// The steps run in order on one user, each against the row the previous ones left.
TEST_F(SignupRiskInterceptTest, UpsertRules) {
  const Time t0 = clock_.StoredNow();
  struct Step {
    const char* name;
    SignupRiskInterceptStatePO write;
    bool applies;
  };
  SignupRiskInterceptStatePO restricted = State(1, "risk_marked", t0.Add(hours(3)), "later");
  restricted.Restricted = true;
  // From a marker at 1h, equal or earlier ends are refused even with a new reason, and 3h is
  // accepted. "reviewing" ignores the marker rule but is refused when nothing differs. After
  // "safe", even 9h is refused.
  const std::vector<Step> steps = {
      {"first write", State(1, "risk_marked", t0.Add(hours(1))), true},
      {"same write again", State(1, "risk_marked", t0.Add(hours(1))), false},
      {"marker shortened", State(1, "risk_marked", t0.Add(hours(0)), "short"), false},
      {"marker kept, reason changed", State(1, "risk_marked", t0.Add(hours(1)), "other"), false},
      {"marker extended", restricted, true},
      {"another state replaces it", State(1, "reviewing", t0, "review"), true},
      {"another state again", State(1, "reviewing", t0, "review"), false},
      {"safe", State(1, "safe", t0), true},
      {"nothing replaces safe", State(1, "risk_marked", t0.Add(hours(9))), false},
  };
  SignupRiskInterceptStatePO stored;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Moves the clock so that the updated_at of an applied write differs from the stored one.
    clock_.Advance(seconds(1));
    SignupRiskInterceptStatePO w = s.write;
    ZELNOR_ASSERT_OK(UpsertSignupRiskInterceptState(risk_, ctx_, &w));
    // The caller's struct gets the new time even when the write is refused.
    EXPECT_TRUE(w.UpdatedAt.Equal(clock_.StoredNow()));
    SignupRiskInterceptStatePO got = Read(1);
    // The first step has no earlier row, so it supplies the created_at that later steps must keep.
    if (stored.UserID == 0) stored = got;
    EXPECT_TRUE(got.CreatedAt.Equal(stored.CreatedAt)) << "created_at is never replaced";
    if (s.applies) {
      EXPECT_EQ(got.State, w.State);
      EXPECT_EQ(got.Restricted, w.Restricted);
      EXPECT_EQ(got.Reason, w.Reason);
      EXPECT_TRUE(got.MarkerExpiresAt.Equal(w.MarkerExpiresAt));
      EXPECT_TRUE(got.UpdatedAt.Equal(clock_.StoredNow()));
    } else {
      EXPECT_EQ(got.State, stored.State);
      EXPECT_EQ(got.Reason, stored.Reason);
      EXPECT_TRUE(got.MarkerExpiresAt.Equal(stored.MarkerExpiresAt));
      EXPECT_TRUE(got.UpdatedAt.Equal(stored.UpdatedAt));
    }
    stored = got;
  }
}

TEST_F(SignupRiskInterceptTest, RefusalsAndMissingRows) {
  SignupRiskInterceptStatePO zero = State(0, "safe", clock_.StoredNow());
  statements_.Clear();
  EXPECT_EQ(UpsertSignupRiskInterceptState(risk_, ctx_, &zero).error().Text(),
            "invalid signup risk intercept state");
  EXPECT_EQ(UpsertSignupRiskInterceptState(risk_, ctx_, nullptr).error().Text(),
            "invalid signup risk intercept state");
  EXPECT_EQ(UpsertSignupRiskInterceptState(Database(), ctx_, &zero).error().Text(),
            "invalid signup risk intercept state");
  EXPECT_EQ(GetSignupRiskInterceptState(risk_, ctx_, 0).error().Text(),
            "invalid signup risk intercept state lookup");
  EXPECT_EQ(EnsureSignupRiskInterceptStateTable(nullptr).error().Text(),
            "signup risk intercept state database is nil");
  // None of the five refused calls reached the database.
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_TRUE(GetSignupRiskInterceptState(risk_, ctx_, 77).error().Is(orm::ErrRecordNotFound));
  // The set-up again changes nothing; its index exists.
  ZELNOR_ASSERT_OK(EnsureSignupRiskInterceptStateTable(&risk_));
  Result<bool> index =
      db_.HasIndex(ctx_, "signup_risk_intercept_states", "idx_signup_risk_intercept_state_expiry");
  ZELNOR_ASSERT_OK(index);
  EXPECT_TRUE(*index);
}

}  // namespace
}  // namespace zelnor::database
