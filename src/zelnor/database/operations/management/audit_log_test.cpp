/*
 * Exercises the audit log through its public calls and its two string helpers, on rows that the
 * fixture stores through the real create call. The clock moves only when a test advances it, so
 * equal times and exact stamps can be set up on purpose. Clearing the statement record before a
 * call and counting afterwards shows which inputs are answered without the database. The last test
 * runs two merges on separate handles and threads, and holds the first at its UPDATE until the
 * second waits for the lock.
 */
#include "zelnor/database/operations/management/audit_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/operations/management/audit_log_internal.h"
#include "zelnor/database/operations/management/management_testing.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testsupport::ErrorOf;

// Rows logged without advancing the clock in between share one created_at, so their order in a
// listing rests on the id alone.
class ManagementAuditLogTest : public testsupport::ManagementTest {
 protected:
  // Stores a row (created at the clock's time) and returns its id.
  int64_t Log(int64_t operator_id, const std::string& action, const std::string& batch,
              const std::string& thread = "t-1", const std::string& urls = "") {
    ManagementAuditLogPO row;
    row.OperatorID = operator_id;
    row.Action = action;
    row.BatchID = batch;
    row.ThreadID = thread;
    row.ArtifactURLs = urls;
    Status st = CreateManagementAuditLog(ops_, ctx_, &row);
    // The check is not a fatal one because googletest's fatal assertions need a function that
    // returns void, and this one returns the id.
    ZELNOR_EXPECT_OK(st);
    return row.ID;
  }

  // Reads the row through the plain database handle, so the checks do not depend on the listings
  // under test.
  ManagementAuditLogPO Row(int64_t id) {
    ManagementAuditLogPO row;
    Status st = db_.Model<ManagementAuditLogPO>().Where("id = ?", id).First(ctx_, &row);
    ZELNOR_EXPECT_OK(st);
    return row;
  }

  // Keeps the order of the rows, so comparing ids also checks the sorting.
  static std::vector<int64_t> IDs(const std::vector<ManagementAuditLogPO>& rows) {
    std::vector<int64_t> ids;
    for (const ManagementAuditLogPO& r : rows) ids.push_back(r.ID);
    return ids;
  }
};

TEST_F(ManagementAuditLogTest, CreateStampsTheCurrentTimeAlways) {
  ManagementAuditLogPO row;
  row.OperatorID = 7;
  // A time two days back makes the overwrite visible: a create that kept the given value would
  // miss the expected time by 48 hours.
  row.CreatedAt = clock_.StoredNow().Add(-hours(48));
  ZELNOR_ASSERT_OK(CreateManagementAuditLog(ops_, ctx_, &row));
  EXPECT_GT(row.ID, 0);
  ManagementAuditLogPO stored = Row(row.ID);
  EXPECT_TRUE(stored.CreatedAt.Equal(clock_.StoredNow()));
  EXPECT_FALSE(stored.ArtifactUpdatedAt.has_value());
}

TEST_F(ManagementAuditLogTest, Listings) {
  // Rows a and b share the first time, c and d the second, and e has the third. For operator 1
  // that gives e, c, b, a, with b ahead of a by its higher id; d shares batch b-1 but belongs to
  // operator 2.
  const int64_t a = Log(1, "parse", "b-1");
  const int64_t b = Log(1, "import", "b-1");  // same created_at as a
  clock_.Advance(minutes(1));
  const int64_t c = Log(1, "parse", "b-2");
  const int64_t d = Log(2, "parse", "b-1");
  clock_.Advance(minutes(1));
  const int64_t e = Log(1, "parse", "b-1");
  struct Case {
    const char* name;
    int64_t operator_id;
    std::string action, batch;
    int limit, offset;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"all of the operator, ties by id descending", 1, "", "", 0, 0, {e, c, b, a}},
      {"by action", 1, "parse", "", 0, 0, {e, c, a}},
      {"by batch", 1, "", "b-1", 0, 0, {e, b, a}},
      {"by action and batch", 1, "import", "b-1", 0, 0, {b}},
      {"limit", 1, "", "", 2, 0, {e, c}},
      {"limit and offset", 1, "", "", 2, 1, {c, b}},
      {"negative limit and offset are none", 1, "", "", -1, -3, {e, c, b, a}},
      {"another operator", 2, "", "", 0, 0, {d}},
      {"padded batch answers none", 1, "", "  ", 0, 0, {}},
  };
  // The loop's c hides the row id c above; the expected lists have already been built from the ids
  // by then.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = ListManagementAuditLogsForOperator(ops_, ctx_, c.operator_id, c.action, c.batch,
                                                   c.limit, c.offset);
    ZELNOR_ASSERT_OK(rows);
    EXPECT_EQ(IDs(*rows), c.want);
  }
  // The batch listing: newest first, at most limit after offset; a blank batch sends nothing.
  auto batch = ListManagementAuditLogsByBatchID(ops_, ctx_, "b-1", 0, 0);
  ZELNOR_ASSERT_OK(batch);
  // The batch listing does not look at the operator, so d counts along with a, b and e. The fatal
  // check also protects the front() that follows.
  ASSERT_EQ(batch->size(), 4u);
  EXPECT_EQ(batch->front().ID, e);
  batch = ListManagementAuditLogsByBatchID(ops_, ctx_, "b-1", 1, 1);
  ZELNOR_ASSERT_OK(batch);
  EXPECT_EQ(batch->size(), 1u);
  EXPECT_EQ(*CountManagementAuditLogsByBatchID(ops_, ctx_, "b-1"), 4);
  EXPECT_EQ(*CountManagementAuditLogsByBatchID(ops_, ctx_, "b-9"), 0);
  statements_.Clear();
  for (const char* blank : {"", " "}) {
    EXPECT_TRUE(ListManagementAuditLogsByBatchID(ops_, ctx_, blank, 0, 0)->empty());
    EXPECT_EQ(*CountManagementAuditLogsByBatchID(ops_, ctx_, blank), 0);
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(ManagementAuditLogTest, DeleteOnlyTheOperatorsRows) {
  const int64_t mine1 = Log(1, "parse", "b");
  const int64_t mine2 = Log(1, "parse", "b");
  const int64_t theirs = Log(2, "parse", "b");
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    int64_t deleted;
    std::vector<int64_t> not_found;
    size_t statements;
  };
  // The cases run in order on the same three rows: "mixed" removes mine1 and mine2, and the last
  // case depends on mine1 being gone. One statement means the selection alone, two mean that a
  // DELETE followed.
  const Case cases[] = {
      {"no ids, no statement", {}, 0, {}, 0},
      {"none of mine: all in order, repeats kept, no delete",
       {theirs, 999, theirs},
       0,
       {theirs, 999, theirs},
       1},
      {"mixed", {999, mine1, theirs, mine2, 999}, 2, {999, theirs, 999}, 2},
      {"already deleted", {mine1}, 0, {mine1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    auto r = DeleteManagementAuditLogsForOperator(ops_, ctx_, 1, c.ids);
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->Deleted, c.deleted);
    EXPECT_EQ(r->NotFound, c.not_found);
    EXPECT_EQ(statements_.Sent(), c.statements);
  }
  // Three rows were logged and two deleted; the one left is the other operator's, although its id
  // was passed in two of the cases.
  EXPECT_EQ(Count("management_audit_logs"), 1);
}

TEST_F(ManagementAuditLogTest, UrlListHelpers) {
  struct Case {
    std::string stored;
    std::vector<std::string> want;
  };
  // A single wrong element discards the whole list, so ["a",1] gives nothing and not {"a"}; an
  // object and null are treated alike.
  const Case parses[] = {
      {"", {}},         {"   ", {}},       {" [\"a\",\"b\"] ", {"a", "b"}},
      {"not json", {}}, {"{\"a\":1}", {}}, {"[\"a\",1]", {}},
      {"null", {}},
  };
  for (const Case& c : parses) {
    EXPECT_EQ(parseArtifactURLsJSON(c.stored), c.want) << c.stored;
  }
  // From the first list " a " becomes a, the empty string is dropped, b is kept and the second a
  // is a repeat; from the second, c and d are new, " b" repeats b once trimmed, and the blank is
  // dropped.
  EXPECT_EQ(mergeUniqueStringsPreserveOrder({" a ", "", "b", "a"}, {"c", " b", "  ", "d"}),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(mergeUniqueStringsPreserveOrder({}, {" ", ""}).empty());
}

TEST_F(ManagementAuditLogTest, MergeImportArtifactURLs) {
  struct Case {
    const char* name;
    std::string stored;  // artifact_urls of the import row
    std::vector<std::string> add;
    std::string want;
    bool stamped;
  };
  const Case cases[] = {
      {"trimmed, unique, blanks dropped",
       "",
       {"  https://x/1 ", "https://x/1", ""},
       "[\"https://x/1\"]",
       true},
      {"all present in a clean list",
       "[\"https://x/1\"]",
       {"https://x/1"},
       "[\"https://x/1\"]",
       false},
      {"appended in order",
       "[\"https://x/1\"]",
       {"https://x/2", "https://x/1"},
       "[\"https://x/1\",\"https://x/2\"]",
       true},
      {"unreadable stored value replaced", "{oops", {"https://x/3"}, "[\"https://x/3\"]", true},
      {"unclean stored list rewritten",
       "[\" https://x/1\",\"https://x/1\",\"\"]",
       {"https://x/1"},
       "[\"https://x/1\"]",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a thread of its own, because the merge picks the newest import row of a thread
    // and would otherwise meet rows of earlier cases.
    const std::string thread = "thread-" + std::to_string(++n);
    const int64_t id = Log(5, "import", "b", thread, c.stored);
    // This row is logged after the import and so has the higher id; a merge that ignored the
    // action would pick it instead.
    const int64_t parse = Log(5, "parse", "b", thread, c.stored);
    // Moving the clock separates the merge from the creation, so a stamp equal to the current time
    // can only come from the merge.
    clock_.Advance(minutes(1));
    ZELNOR_ASSERT_OK(MergeManagementImportArtifactURLs(ops_, ctx_, 5, thread, c.add));
    ManagementAuditLogPO row = Row(id);
    EXPECT_EQ(row.ArtifactURLs, c.want);
    EXPECT_EQ(row.ArtifactUpdatedAt.has_value(), c.stamped);
    if (c.stamped) {
      EXPECT_TRUE(row.ArtifactUpdatedAt->Equal(clock_.StoredNow()));
    }
    EXPECT_EQ(Row(parse).ArtifactURLs, c.stored);  // other actions are never changed
  }
}

TEST_F(ManagementAuditLogTest, MergeTargetsTheNewestImportOnly) {
  // Both rows have the same created_at, so only the higher id makes the second the newest. The
  // other operator's row has the highest id of the thread and would be chosen if the operator were
  // not part of the condition.
  const int64_t older = Log(5, "import", "b", "t");
  const int64_t newer = Log(5, "import", "b", "t");
  const int64_t other_operator = Log(6, "import", "b", "t");
  ZELNOR_ASSERT_OK(MergeManagementImportArtifactURLs(ops_, ctx_, 5, "t", {"u"}));
  EXPECT_EQ(Row(newer).ArtifactURLs, "[\"u\"]");
  EXPECT_EQ(Row(older).ArtifactURLs, "");
  EXPECT_EQ(Row(other_operator).ArtifactURLs, "");
  // No import row of the operator: success, nothing written.
  const auto before = Dump("management_audit_logs", "id");
  ZELNOR_ASSERT_OK(MergeManagementImportArtifactURLs(ops_, ctx_, 7, "t", {"u"}));
  EXPECT_EQ(Dump("management_audit_logs", "id"), before);
  // Nothing to do: no statement.
  statements_.Clear();
  // Each tuple spoils one argument and keeps the others usable, so each rests on a single guard:
  // operator 0, an empty thread, a blank thread, or URLs that trim away to nothing.
  for (auto [op, thread, urls] : {std::tuple{int64_t{0}, "t", std::vector<std::string>{"u"}},
                                  std::tuple{int64_t{5}, "", std::vector<std::string>{"u"}},
                                  std::tuple{int64_t{5}, "  ", std::vector<std::string>{"u"}},
                                  std::tuple{int64_t{5}, "t", std::vector<std::string>{" ", ""}}}) {
    ZELNOR_EXPECT_OK(MergeManagementImportArtifactURLs(ops_, ctx_, op, thread, urls));
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Two merges of different URLs into one import row: the second waits for the first's row lock and
// merges into its list, so the row ends with both sets.
TEST_F(ManagementAuditLogTest, ConcurrentMergesKeepBothSets) {
  const int64_t id = Log(5, "import", "b", "t", "[\"base\"]");
  // By its first UPDATE a merge has already read the row FOR UPDATE, so pausing there leaves the
  // lock held and the new list not yet written. Only the first handle gets the observer, so the
  // second merge is not paused.
  testsupport::StatementPause before_update(testsupport::NthStatement("UPDATE", 1));
  OperationsDatabase first = OtherHandle(before_update.Observer());
  OperationsDatabase second = OtherHandle();
  Status first_st, second_st;
  std::thread a([&] {
    first_st = MergeManagementImportArtifactURLs(first, ctx_, 5, "t", {"a1", "a2"});
  });
  ASSERT_TRUE(before_update.WaitReached());  // the first holds the row lock
  std::thread b(
      [&] { second_st = MergeManagementImportArtifactURLs(second, ctx_, 5, "t", {"b1"}); });
  // Without this wait the second merge might start only after the first had committed, and the
  // test would pass with no contention at all.
  EXPECT_TRUE(WaitForLockWaiters(1));
  before_update.Release();
  a.join();
  b.join();
  ZELNOR_EXPECT_OK(first_st);
  ZELNOR_EXPECT_OK(second_st);
  // The list shows that the second merge read what the first had committed; had it worked from the
  // earlier list, a1 and a2 would be missing.
  EXPECT_EQ(Row(id).ArtifactURLs, "[\"base\",\"a1\",\"a2\",\"b1\"]");
}

}  // namespace
}  // namespace zelnor::database
