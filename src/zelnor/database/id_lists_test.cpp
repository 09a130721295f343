// Lists of ids on their way into statements: repeats, blanks, and lists past the server's
// parameter limit.

#include "zelnor/database/id_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"

namespace zelnor::database {
namespace {

using Ids = std::vector<std::string>;

TEST(IDListsTest, RepeatsGoInFirstSeenOrder) {
  struct Case {
    std::string name;
    Ids ids;
    Ids distinct;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"no repeats", {"a", "b"}, {"a", "b"}},
      {"first seen order", {"c", "a", "c", "b", "a"}, {"c", "a", "b"}},
      {"blank kept once", {"", "a", ""}, {"", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DistinctIDs(c.ids), c.distinct);
  }
}

TEST(IDListsTest, BlankIdsLeaveCallersLists) {
  // Only blank ids go: " b " keeps its spaces and the second "a" stays, since this function
  // neither trims nor removes repeats.
  EXPECT_EQ(WithoutBlankIDs(Ids{"", "a", "  ", "\t", " b ", "a"}), (Ids{"a", " b ", "a"}));
  EXPECT_TRUE(WithoutBlankIDs(Ids{"", " "}).empty());
}

// Each test of this fixture runs once per dialect named at the end of the file.
class IDInTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_P(IDInTest, ListPastTheParameterLimitIsOneParameter) {
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, "CREATE TABLE items (id varchar(64) PRIMARY KEY)"));
  // The first two ids fall in the generated range id-0 to id-69999, the quoted one is appended by
  // hand and 'other' is in no list, so three of the four rows should match.
  ASSERT_EQ(db_.Exec(ctx_,
                     "INSERT INTO items (id) VALUES ('id-7'), ('id-69999'), ('x\"y'), "
                     "('other')"),
            Result<int64_t>(4));
  Ids ids;
  // PostgreSQL's protocol carries at most 65535 parameters in a statement, so one placeholder per
  // id could not work for 70000 ids.
  for (int i = 0; i < 70000; ++i) ids.push_back("id-" + std::to_string(i));
  // A double quote inside an id shows that packing the whole list into one parameter preserves
  // such characters.
  ids.push_back("x\"y");
  // Dropping the set-up statements makes the counts below cover the lookup alone.
  statements_.Clear();
  Result<std::vector<std::string>> found = db_.Table("items")
                                               .Where("?", IDIn(db_, "id", ids))
                                               .Order("id")
                                               .Pluck<std::string>(ctx_, "id");
  ASSERT_TRUE(found) << found.error().Text();
  // The order is that of text, not numbers: id-69999 comes before id-7 because 6 sorts before 7.
  EXPECT_EQ(*found, (Ids{"id-69999", "id-7", "x\"y"}));
  ASSERT_EQ(statements_.Statements().size(), 1u);
  EXPECT_EQ(statements_.Statements()[0].args.size(), 1u);
  // No ids match nothing.
  EXPECT_EQ(db_.Table("items").Where("?", IDIn(db_, "id", Ids{})).Count(ctx_), Result<int64_t>(0));
}

TEST_P(IDInTest, NumericIdsAndExclusionsAreOneParameterToo) {
  ZELNOR_ASSERT_OK(
      db_.ExecScript(ctx_, "CREATE TABLE jobs (id bigint PRIMARY KEY, status varchar(16))"));
  ASSERT_EQ(db_.Exec(ctx_,
                     "INSERT INTO jobs (id, status) VALUES (3, 'done'), (70001, 'failed'), "
                     "(9, 'running'), (10, NULL)"),
            Result<int64_t>(4));
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < 70002; ++i) ids.push_back(i);
  // The list already holds 0 to 70001, so 3 now appears twice, yet its row must come back once.
  ids.push_back(3);
  statements_.Clear();
  EXPECT_EQ(
      db_.Table("jobs").Where("?", IDIn(db_, "id", ids)).Order("id").Pluck<int64_t>(ctx_, "id"),
      Result<std::vector<int64_t>>(std::vector<int64_t>{3, 9, 10, 70001}));
  ASSERT_EQ(statements_.Statements().size(), 1u);
  EXPECT_EQ(statements_.Statements()[0].args.size(), 1u);
  EXPECT_EQ(db_.Table("jobs").Where("?", IDIn(db_, "id", std::vector<int64_t>{})).Count(ctx_),
            Result<int64_t>(0));

  // Exclusions: a NULL is neither in nor out of a list, as under NOT IN; no values exclude nothing.
  EXPECT_EQ(db_.Table("jobs")
                .Where("?", IDNotIn(db_, "status", Ids{"done", "failed"}))
                .Pluck<int64_t>(ctx_, "id"),
            Result<std::vector<int64_t>>(std::vector<int64_t>{9}));
  // With an empty list the row with the NULL status counts too, so all four remain.
  EXPECT_EQ(db_.Table("jobs").Where("?", IDNotIn(db_, "status", Ids{})).Count(ctx_),
            Result<int64_t>(4));
}

INSTANTIATE_TEST_SUITE_P(Dialects, IDInTest, ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::database
