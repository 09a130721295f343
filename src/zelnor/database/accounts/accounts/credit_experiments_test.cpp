/*
 * Runs the credit experiment store against the fixture's database and checks both what it returns
 * and which statements it sends. The fixture creates the tables before each test and then clears
 * the statement record. Experiments are created through the store, while assignments are inserted
 * straight through the ORM because the store has no writer for them. The tests cover defaults and
 * the JSON form, repeated set-up, the unique indexes, the reads by user and by variant, and the
 * argument checks.
 */
#include "zelnor/database/accounts/accounts/credit_experiments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/accounts/growth_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::GrowthStoreTest;

class CreditExperimentsTest : public GrowthStoreTest {
 protected:
  void SetUp() override {
    GrowthStoreTest::SetUp();
    // A skip or fatal failure returns only from the function it occurs in, so the outcome of the
    // base set-up has to be tested here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Database db(db_, true);
    Status st = EnsureCreditExperimentTables(&db);
    ZELNOR_ASSERT_OK(st);
    // Drops the set-up's own statements, so that a test sees only what it causes itself.
    statements_.Clear();
  }
  // Sets no grant field, which leaves those to the column defaults. The credits agree with each
  // other: 100 baseline plus 50 increment is the total of 150.
  static CreditExperimentPO Experiment(std::string name) {
    CreditExperimentPO e;
    e.Name = std::move(name);
    e.Status = "draft";
    e.Version = 1;
    e.ExactSourcesJSON = "[\"google\"]";
    e.ExactMediumsJSON = "[]";
    e.MediumContainsJSON = "[]";
    e.BaselineCredits = 100;
    e.IncrementCredits = 50;
    e.TreatmentTotalCredits = 150;
    e.PackageType = "signup";
    e.PackageSubtype = "trial";
    e.CreatedBy = 9;
    e.UpdatedBy = 9;
    return e;
  }
  // An empty grantSource stays outside the partial unique index, so many rows may share it. A
  // failed insert is reported without ending the test, since a fatal assertion needs a function
  // that returns void.
  CreditExperimentAssignmentPO Assign(int64_t experiment, int64_t user, int64_t sequence,
                                      std::string variant, std::string grantSource = "") {
    CreditExperimentAssignmentPO a;
    a.ExperimentID = experiment;
    a.ExperimentVersion = 1;
    a.UserID = user;
    a.AssignmentSequence = sequence;
    a.Variant = std::move(variant);
    a.GrantSourceID = std::move(grantSource);
    a.GrantStatus = "pending";
    Status st = db_.Create(ctx_, &a);
    ZELNOR_EXPECT_OK(st);
    return a;
  }
};

TEST_F(CreditExperimentsTest, CreateFillsDefaultsAndReadsBack) {
  CreditExperimentPO e = Experiment("first");
  ZELNOR_ASSERT_OK(CreateCreditExperiment(plain_, ctx_, &e));
  // Create writes the id and the defaults back into e, so they can be checked without reading the
  // row.
  EXPECT_GT(e.ID, 0);
  EXPECT_EQ(e.GrantValidityDays, 7);
  EXPECT_EQ(e.GrantBatchType, "SIGNUP_REWARD");
  EXPECT_EQ(e.GrantProductScope, "ZELNOR");
  EXPECT_EQ(e.GrantUsageScope, "GENERAL");
  CreditExperimentPO second = Experiment("second");
  // A value set by the caller must win over the default of 7.
  second.GrantValidityDays = 30;
  ZELNOR_ASSERT_OK(CreateCreditExperiment(plain_, ctx_, &second));

  Result<std::optional<CreditExperimentPO>> got = GetCreditExperiment(plain_, ctx_, e.ID);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // Compares the whole record, so a column filled in differently from what was stored shows up
  // here.
  EXPECT_EQ(**got, e);
  Result<std::optional<CreditExperimentPO>> none = GetCreditExperiment(plain_, ctx_, 9999);
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  Result<std::vector<CreditExperimentPO>> all = ListCreditExperiments(plain_, ctx_);
  ZELNOR_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  // The second experiment has the higher id and so comes first.
  EXPECT_EQ((*all)[0].ID, second.ID);
  EXPECT_EQ((*all)[0].GrantValidityDays, 30);

  Status nil = CreateCreditExperiment(plain_, ctx_, nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Text(), "credit experiment is nil");

  // The JSON form leaves out the lists, the running slot and absent times.
  Result<std::string> text = json::Marshal(e);
  ZELNOR_ASSERT_OK(text);
  // This list is set to ["google"] on e, so its absence shows that the field is left out even when
  // it has a value.
  EXPECT_EQ(text->find("exact_sources_json"), std::string::npos);
  EXPECT_EQ(text->find("running_slot"), std::string::npos);
  EXPECT_EQ(text->find("started_at"), std::string::npos);
  EXPECT_NE(text->find("\"grant_product_scope\":\"ZELNOR\""), std::string::npos);
}

TEST_F(CreditExperimentsTest, SetUpTwiceRewritesAllAndKeepsItsIndexes) {
  CreditExperimentPO e = Experiment("scoped");
  ZELNOR_ASSERT_OK(CreateCreditExperiment(plain_, ctx_, &e));
  // The blanks and lower case need both TRIM and UPPER to match; the assignment below uses 'All',
  // which needs UPPER alone.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE credit_experiments SET grant_product_scope = '  all '"));
  Assign(e.ID, 1, 1, "treatment");
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE credit_experiment_assignments SET grant_product_scope = 'All'"));
  Database db(db_, true);
  // Forgets the inserts above, so that the first recorded statement is the BEGIN of the set-up.
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureCreditExperimentTables(&db));
  const std::vector<std::string> sql = statements_.Sql();
  // Guards the iterator arithmetic below: eight fixed statements and the COMMIT make nine.
  ASSERT_GE(sql.size(), 9u);
  // One transaction: the last eight statements before its COMMIT.
  EXPECT_EQ(sql.front(), "BEGIN");
  EXPECT_EQ(sql.back(), "COMMIT");
  // Leaves out the COMMIT and holds the eight fixed statements at 0 to 7, so tail[1] is the DROP
  // and tail[7] the last backfill. What the migration sends before them is not pinned.
  const std::vector<std::string> tail(sql.end() - 9, sql.end() - 1);
  EXPECT_EQ(tail[1], "DROP INDEX IF EXISTS idx_credit_exp_assignments_user");
  EXPECT_EQ(tail[7],
            "UPDATE credit_experiment_assignments SET grant_product_scope = 'ZELNOR' WHERE "
            "UPPER(TRIM(grant_product_scope)) = 'ALL'");
  std::vector<std::string> scopes;
  // UNION ALL keeps both rows; a plain UNION would merge the two equal scopes into one.
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &scopes,
                            "SELECT grant_product_scope FROM credit_experiments UNION ALL SELECT "
                            "grant_product_scope FROM credit_experiment_assignments"));
  EXPECT_EQ(scopes, (std::vector<std::string>{"ZELNOR", "ZELNOR"}));

  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "credit_experiment_assignments");
  ZELNOR_ASSERT_OK(indexes);
  bool partial = false;
  for (const orm::IndexInfo& i : *indexes) {
    if (i.name == "idx_credit_exp_assignments_grant_source") {
      // A predicate is what makes the index partial. The flag also stays false when the index is
      // missing, so the check after the loop covers that too.
      partial = i.unique && !i.predicate.empty();
    }
  }
  EXPECT_TRUE(partial);
  // A default Database is not null but has no open handle, which reaches the second half of the
  // check.
  Database none;
  EXPECT_EQ(EnsureCreditExperimentTables(&none).error().Text(),
            "credit experiment database is nil");
}

TEST_F(CreditExperimentsTest, GrantSourcesAreUniqueOnlyWhenSet) {
  CreditExperimentPO e = Experiment("grants");
  ZELNOR_ASSERT_OK(CreateCreditExperiment(plain_, ctx_, &e));
  // Three rows with an empty grant source must all go in; user and sequence differ so that no
  // other unique index interferes.
  for (int64_t user = 1; user <= 3; ++user) Assign(e.ID, user, user, "control");
  Assign(e.ID, 4, 4, "control", "grant-1");
  CreditExperimentAssignmentPO dup;
  dup.ExperimentID = e.ID;
  // User 5 and sequence 5 are both new, which leaves the repeated grant source as the only clash.
  dup.UserID = 5;
  dup.AssignmentSequence = 5;
  dup.Variant = "control";
  dup.GrantSourceID = "grant-1";
  Status st = db_.Create(ctx_, &dup);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(orm::IsUniqueViolation(st.error())) << st.error().Text();
  // One assignment per experiment and user.
  dup.GrantSourceID = "";
  // Sequence 5 is still free because the insert above failed, so the pair of experiment and user 1
  // is now the only clash.
  dup.UserID = 1;
  st = db_.Create(ctx_, &dup);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(orm::IsUniqueViolation(st.error())) << st.error().Text();
}

TEST_F(CreditExperimentsTest, AssignmentsByUserAndByVariant) {
  CreditExperimentPO a = Experiment("a");
  CreditExperimentPO b = Experiment("b");
  ZELNOR_ASSERT_OK(CreateCreditExperiment(plain_, ctx_, &a));
  ZELNOR_ASSERT_OK(CreateCreditExperiment(plain_, ctx_, &b));
  const UserPO known = SeedUser("ext-1", "one@x.io");
  // This row has the lower id but the higher sequence, 3 against 1, so a lookup that went by
  // sequence would return the wrong one.
  const CreditExperimentAssignmentPO older = Assign(a.ID, known.ID, 3, "treatment");
  Assign(b.ID, known.ID, 1, "treatment");
  Assign(a.ID, 777, 1, "treatment");  // no users row
  Assign(a.ID, 778, 2, "control");

  Result<std::optional<CreditExperimentAssignmentPO>> byUser =
      GetCreditExperimentAssignmentByUser(plain_, ctx_, known.ID);
  ASSERT_TRUE(byUser.has_value() && byUser->has_value());
  EXPECT_EQ((*byUser)->ID, older.ID);

  Result<ListCreditExperimentAssignmentDetailsResult> page =
      ListCreditExperimentAssignmentDetails(plain_, ctx_, a.ID, "treatment", 0, 1);
  ZELNOR_ASSERT_OK(page);
  // Users 777 and known.ID count; the row in experiment b and the control row do not. The limit of
  // 1 then leaves only sequence 1, user 777.
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Rows.size(), 1u);
  EXPECT_EQ(page->Rows[0], (CreditExperimentAssignmentDetailRow{777, std::nullopt, "pending"}));
  // Offset 1 passes over user 777 and leaves the row with sequence 3.
  page = ListCreditExperimentAssignmentDetails(plain_, ctx_, a.ID, "treatment", 1, 10);
  ZELNOR_ASSERT_OK(page);
  ASSERT_EQ(page->Rows.size(), 1u);
  EXPECT_EQ(page->Rows[0],
            (CreditExperimentAssignmentDetailRow{known.ID, std::string("one@x.io"), "pending"}));
}

TEST_F(CreditExperimentsTest, ListingValidatesBeforeAnyStatement) {
  struct Case {
    int64_t experiment;
    std::string variant;
    int offset, limit;
    std::string want;
  };
  // Rows with several bad arguments pin the order of the checks: the first is wrong in all four
  // and must report the id.
  const Case cases[] = {
      {0, "", -1, 0, "experiment id must be positive"},
      {-1, "t", 0, 1, "experiment id must be positive"},
      {1, "", -1, 0, "variant is required"},
      {1, "t", -1, 10, "invalid assignment detail pagination"},
      {1, "t", 0, 0, "invalid assignment detail pagination"},
      {1, "t", 0, -1, "invalid assignment detail pagination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    statements_.Clear();
    Result<ListCreditExperimentAssignmentDetailsResult> r = ListCreditExperimentAssignmentDetails(
        plain_, ctx_, c.experiment, c.variant, c.offset, c.limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    // An empty record shows that the refusal came before the count query.
    EXPECT_TRUE(statements_.Statements().empty());
  }
}

}  // namespace
}  // namespace zelnor::database
