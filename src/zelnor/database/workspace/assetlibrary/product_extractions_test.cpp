/*
 * Exercises the extraction side of product profiles against a Postgres session: heartbeats, stale
 * failures, the paged task list, locked changes and the answers to blank ids. The fixture creates
 * the table, and its helpers insert rows through the library, call the function under test and
 * turn the result into a plain bool or id list, reporting an unexpected error as a test failure.
 * Stored rows are read back through the ORM directly, so the checks don't depend on the filters
 * being tested. The tests share the fixture's clock, which stamps the rows, and its statement log,
 * which shows when a call sent nothing to the database.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/workspace/assetlibrary/product_profiles.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testsupport::ErrorOf;

class ProductExtractionTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base set-up ends just that function, so it has to be checked
    // again here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
    ZELNOR_ASSERT_OK(EnsureAssetLibraryProductProfileTable(db, ctx_));
    // Drops the set-up script from the log, so that later counts start from zero.
    statements_.Clear();
  }

  // A task of user 7 in ws1 (unless given) in the status, running under token.
  void AddTask(const std::string& task, const std::string& status, const std::string& token = "",
               int64_t user = 7, const std::string& workspace = "ws1") {
    // The directory id and the creation request id are both derived from the task id, for example
    // "dir-t1" and "req-t1". Tasks with different ids therefore never collide on the primary key
    // or on the unique creation key.
    AssetLibraryProductProfilePO p;
    p.OstrandeWorkspaceID = workspace;
    p.DirectoryID = "dir-" + task;
    p.EntityType = "product";
    p.Profile = "{}";
    p.CreationRequestID = "req-" + task;
    p.CreationHash = "h";
    p.CreatedBy = user;
    p.UpdatedBy = user;
    p.ExtractionID = task;
    p.ExtractionStatus = status;
    p.ExtractionRunToken = token;
    Result<bool> inserted = InsertAssetLibraryProductProfile(db, ctx_, p);
    // The insert answers false when a unique key is already taken, so a reused task id fails here.
    // The assertion leaves this helper but not the calling test.
    ASSERT_TRUE(inserted.has_value() && *inserted);
  }

  // A removal keeps the row with its extraction id and status and stamps deleted_at. What tests
  // see afterwards therefore comes from the deleted_at filters and not from a missing row.
  void Remove(const std::string& task) {
    ZELNOR_ASSERT_OK(ClearRemovedAssetLibraryProductProfile(db, ctx_, "ws1", "dir-" + task));
  }

  // Reads by extraction id alone, with no filter on user, workspace, status or removal, so that a
  // test can also inspect rows the library functions hide. After a failed lookup it returns a
  // default row, so the caller's next comparison fails without reading past the end.
  AssetLibraryProductProfilePO Task(const std::string& task) {
    std::vector<AssetLibraryProductProfilePO> rows;
    ZELNOR_EXPECT_OK(db_.Model<AssetLibraryProductProfilePO>()
                         .Where("extraction_id = ?", task)
                         .Find(ctx_, &rows));
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? AssetLibraryProductProfilePO{} : rows[0];
  }

  // True means that exactly one row took the heartbeat. An error is reported as a test failure and
  // then counts as false.
  bool Touch(const std::string& task, const std::string& token, Time at) {
    Result<bool> touched = TouchProductExtractionHeartbeat(db, ctx_, task, token, at);
    ZELNOR_EXPECT_OK(touched) << (touched ? "" : touched.error().Text());
    return touched.value_or(false);
  }

  // Runs the check as user 7 in ws1, the defaults of AddTask. Tests of another owner call the
  // library function directly.
  bool FailStale(const std::string& task, Time cut_off, const std::string& reason = "stale") {
    Result<bool> failed = FailStaleProductExtraction(db, ctx_, "ws1", 7, task, reason, cut_off);
    ZELNOR_EXPECT_OK(failed) << (failed ? "" : failed.error().Text());
    return failed.value_or(false);
  }

  // Keeps the order of the answer, since the tests compare order as well as content. A negative
  // limit means no limit.
  std::vector<std::string> List(const std::string& cursor, int limit, int64_t user = 7) {
    Result<std::vector<AssetLibraryProductProfilePO>> got =
        ListProductExtractions(db, ctx_, "ws1", user, cursor, limit);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
    std::vector<std::string> ids;
    if (got) {
      for (const AssetLibraryProductProfilePO& p : *got) ids.push_back(p.ExtractionID.value_or(""));
    }
    return ids;
  }

  const Context ctx_ = Context::Background();
  Database db;
};

TEST_F(ProductExtractionTest, HeartbeatAndStaleFailure) {
  // The test clock stands still until it is advanced, so the tasks inserted below have t as their
  // last change.
  const Time t = clock_.StoredNow();
  AddTask("t1", "extracting", "run-1");
  // No heartbeat yet: the task's last change stands for it, so a cut-off before that (a check
  // that runs before the first heartbeat was due) keeps the task, and one after it fails it.
  AddTask("t2", "extracting", "run-2");
  // The comparison is strict: t2 last changed at t, which is not below t minus 600 minutes, nor
  // below t itself on the next line. A cut-off of t plus one microsecond is the first that fails
  // it.
  EXPECT_FALSE(FailStale("t2", t.Add(-minutes(600))));
  EXPECT_FALSE(FailStale("t2", t));
  EXPECT_EQ(Task("t2").ExtractionStatus, "extracting");
  EXPECT_TRUE(FailStale("t2", Time::FromUnixMicro(t.UnixMicro() + 1)));
  AssetLibraryProductProfilePO failed = Task("t2");
  EXPECT_EQ(failed.ExtractionStatus, "failed");
  EXPECT_EQ(failed.ExtractionReason, "stale");
  // The failure clears the token and the heartbeat along with the status change, so nothing of the
  // old run stays on the row.
  EXPECT_EQ(failed.ExtractionRunToken, "");
  EXPECT_FALSE(failed.ExtractionHeartbeatAt.has_value());
  // Its old run can no longer touch it.
  EXPECT_FALSE(Touch("t2", "run-2", t));

  // Moves the last change away from the heartbeat: the touch below stores heartbeat t but stamps
  // updated_at with t plus 3 seconds. The later cut-off of t plus one microsecond can then fail t1
  // only if the heartbeat is what gets compared.
  clock_.Advance(seconds(3));
  EXPECT_TRUE(Touch("t1", "run-1", t));
  EXPECT_EQ(Task("t1").ExtractionHeartbeatAt, std::optional<Time>(t));
  EXPECT_EQ(Task("t1").UpdatedAt, clock_.StoredNow());  // the session clock's
  // A heartbeat at exactly the cut-off keeps the task.
  EXPECT_FALSE(FailStale("t1", t));
  EXPECT_EQ(Task("t1").ExtractionStatus, "extracting");
  // One microsecond later it is stale.
  EXPECT_TRUE(FailStale("t1", Time::FromUnixMicro(t.UnixMicro() + 1)));
  // A later heartbeat does not revive a failed task, because the update asks for status extracting
  // and for the token that the failure cleared.
  EXPECT_FALSE(Touch("t1", "run-1", t.Add(seconds(1))));
  EXPECT_FALSE(FailStale("t1", t.Add(minutes(1))));  // already failed

  struct Case {
    const char* name;
    const char* task;
    const char* token;
  };
  AddTask("t3", "extracting", "run-3");
  // t4 is touched below with its own token, so that its status is the one condition that can
  // refuse it.
  AddTask("t4", "done", "run-4");
  const Case untouched[] = {
      {"another token", "t3", "run-x"},
      {"an empty token", "t3", ""},
      {"not extracting", "t4", "run-4"},
      {"no such task", "t9", "run-3"},
  };
  for (const Case& c : untouched) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Touch(c.task, c.token, t));
  }
  // The stale check is the task owner's: another user or workspace matches nothing.
  Result<bool> other =
      FailStaleProductExtraction(db, ctx_, "ws1", 8, "t3", "stale", t.Add(minutes(1)));
  // t3 last changed at t plus 3 seconds, well before the cut-off of t plus one minute. It is stale
  // for user 7, and the user id alone keeps it from matching here. No match is a plain false and
  // not an error.
  ZELNOR_ASSERT_OK(other);
  EXPECT_FALSE(*other);
  Result<bool> too_long =
      FailStaleProductExtraction(db, ctx_, "ws1", 7, "t3", std::string(65, 'r'), t.Add(minutes(1)));
  // The reason column holds 64 characters, so 65 are refused with an error. The task would have
  // matched this cut-off, and the next line shows that the refused update left its status alone.
  EXPECT_FALSE(too_long.has_value());
  EXPECT_EQ(Task("t3").ExtractionStatus, "extracting");
}

TEST_F(ProductExtractionTest, RemovedTasksAreNeitherListedNorTouched) {
  const Time t = clock_.StoredNow();
  AddTask("t1", "extracting", "run-1");
  Remove("t1");
  EXPECT_TRUE(List("", -1).empty());
  EXPECT_FALSE(Touch("t1", "run-1", t));
  // The last change lies before this cut-off, so it is the removal that keeps the task from being
  // failed.
  EXPECT_FALSE(FailStale("t1", t.Add(minutes(1))));
  Result<std::optional<AssetLibraryProductProfilePO>> got =
      GetProductExtraction(db, ctx_, "ws1", 7, "t1");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  Result<std::optional<AssetLibraryProductProfilePO>> task =
      GetProductExtractionTask(db, ctx_, "t1");
  ASSERT_TRUE(task.has_value());
  EXPECT_FALSE(task->has_value());
  // The locked change still hands it over.
  int calls = 0;
  ZELNOR_ASSERT_OK(WithProductExtraction(db, ctx_, "ws1", 7, "t1",
                                         [&](AssetLibraryProductProfilePO* p) -> Result<bool> {
                                           ++calls;
                                           // The guard keeps a missing row from crashing the test.
                                           // The status check at the end would report it instead.
                                           if (p != nullptr) {
                                             EXPECT_TRUE(p->DeletedAt.has_value());
                                             p->ExtractionStatus = "failed";
                                           }
                                           // True asks for the write. With false the new status
                                           // would be dropped.
                                           return true;
                                         }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Task("t1").ExtractionStatus, "failed");
}

// Of the seven tasks, user 7 in ws1 should see t5, t2 and t1. The empty status of t3 and the
// succeeded t4 are not listed, t6 belongs to user 8 and t7 lies in ws2.
TEST_F(ProductExtractionTest, ReadsAndTheTaskList) {
  AddTask("t1", "extracting");
  AddTask("t2", "failed");
  AddTask("t3", "");
  AddTask("t4", "succeeded");
  AddTask("t5", "extracting");
  AddTask("t6", "failed", "", 8);
  AddTask("t7", "failed", "", 7, "ws2");
  Result<std::optional<AssetLibraryProductProfilePO>> mine =
      GetProductExtraction(db, ctx_, "ws1", 7, "t4");
  ASSERT_TRUE(mine.has_value() && mine->has_value());
  EXPECT_EQ((*mine)->DirectoryID, "dir-t4");
  Result<std::optional<AssetLibraryProductProfilePO>> not_mine =
      GetProductExtraction(db, ctx_, "ws1", 8, "t4");
  ASSERT_TRUE(not_mine.has_value());
  EXPECT_FALSE(not_mine->has_value());
  Result<std::optional<AssetLibraryProductProfilePO>> any =
      GetProductExtractionTask(db, ctx_, "t6");
  // The lookup by task id alone takes no user or workspace, so it finds user 8's task.
  ASSERT_TRUE(any.has_value() && any->has_value());

  struct Case {
    const char* name;
    std::string cursor;
    int limit;
    std::vector<std::string> want;
  };
  // The cursor is exclusive and need not be a listed task: "t3" has an unlisted status, yet the
  // page after it starts at t2.
  const Case cases[] = {
      {"all", "", -1, {"t5", "t2", "t1"}},   {"a page", "", 2, {"t5", "t2"}},
      {"after the cursor", "t2", 5, {"t1"}}, {"a cursor between ids", "t3", -1, {"t2", "t1"}},
      {"nothing below", "t1", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(List(c.cursor, c.limit), c.want);
  }
  statements_.Clear();
  EXPECT_TRUE(List("", 0).empty());
  // A limit of zero is answered before a query is built. The log was cleared just before, since
  // the reads above had filled it.
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(List("", -1, 8), std::vector<std::string>{"t6"});
}

// Profiles moved to "extracting" or "failed" without an extraction id are no tasks: they are not
// listed, so they neither fill the first page nor stop the paging.
TEST_F(ProductExtractionTest, ProfilesWithoutAnExtractionIdAreNotListed) {
  AddTask("t1", "extracting");
  AddTask("t2", "failed");
  // The helper always sets an extraction id, so these rows get one first and lose it through SQL.
  // The unique index accepts several NULL ids, because Postgres treats NULLs as distinct.
  for (const char* id : {"n1", "n2", "n3"}) {
    AddTask(id, "failed");
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "UPDATE asset_library_product_profiles SET extraction_id = NULL WHERE "
                 "extraction_id = ?",
                 std::string(id)));
  }
  // An empty string is a real value to Postgres and not NULL, so this row needs its own exclusion
  // in the list query.
  AddTask("", "extracting");
  std::vector<std::string> paged;
  std::string cursor;
  // Pages as a caller would, with the last id as the next cursor: the first page gives t2 and t1,
  // and the page below t1 is empty and ends the loop. The bound of five keeps a cursor that fails
  // to advance from looping forever.
  for (int page = 0; page < 5; ++page) {
    std::vector<std::string> ids = List(cursor, 2);
    if (ids.empty()) break;
    paged.insert(paged.end(), ids.begin(), ids.end());
    cursor = ids.back();
    // An empty cursor means the first page, so going on with one would start over.
    if (cursor.empty()) break;
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(List("", -1), (std::vector<std::string>{"t2", "t1"}));
}

TEST_F(ProductExtractionTest, ALockedChangeByTheTaskKey) {
  AddTask("t1", "extracting", "run-1");
  ZELNOR_ASSERT_OK(WithProductExtraction(db, ctx_, "ws1", 7, "t1",
                                         [](AssetLibraryProductProfilePO* p) -> Result<bool> {
                                           // An error from the callback becomes the result of the
                                           // whole call, so a missing row fails the assertion
                                           // around it.
                                           if (p == nullptr) return Fail(Errorf("missing"));
                                           p->ExtractionStatus = "succeeded";
                                           p->ExtractionRunToken = "";
                                           return true;
                                         }));
  EXPECT_EQ(Task("t1").ExtractionStatus, "succeeded");
  // Another user's key finds nothing.
  int calls = 0;
  ZELNOR_ASSERT_OK(WithProductExtraction(db, ctx_, "ws1", 8, "t1",
                                         [&](AssetLibraryProductProfilePO* p) -> Result<bool> {
                                           ++calls;
                                           EXPECT_EQ(p, nullptr);
                                           return false;
                                         }));
  // A missing row still reaches the callback, exactly once and as a null pointer, and the call
  // succeeds.
  EXPECT_EQ(calls, 1);
}

TEST_F(ProductExtractionTest, HeartbeatsAndStaleChecksAtOnce) {
  // Heartbeat and stale failure exclude each other: either the heartbeat lands first (and the
  // check at its time finds the task alive) or the failure does (and the heartbeat reports false).
  const Time t = clock_.StoredNow();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Rows of earlier rounds stay in the table, so each round needs an id of its own.
    const std::string task = "race-" + std::to_string(round);
    AddTask(task, "extracting", "run");
    // Each thread writes just one of these flags, and they are read after both threads are done.
    bool touched = false;
    bool failed = false;
    testsupport::RunAtOnce(2, [&](int i) {
      // Each thread opens its own session, so that the two updates meet in the database and not on
      // a shared session.
      Result<orm::Session> session = OpenSession();
      ZELNOR_ASSERT_OK(session);
      Database mine(*session, false);
      if (i == 0) {
        touched = TouchProductExtractionHeartbeat(mine, ctx_, task, "run", t).value_or(false);
      } else {
        failed = FailStaleProductExtraction(mine, ctx_, "ws1", 7, task, "stale", t).value_or(false);
      }
    });
    // An error counts as no change through value_or(false), so a round in which neither call took
    // effect fails here too.
    EXPECT_NE(touched, failed);
    EXPECT_EQ(Task(task).ExtractionStatus, failed ? "failed" : "extracting");
  }
}

// Blank ids are answered in two ways, both without a statement: reads give an empty result, while
// writes and locked changes give a record-not-found error. A string of spaces counts as blank,
// like an empty one.
TEST_F(ProductExtractionTest, BlankIDsSendNothing) {
  auto apply = [](AssetLibraryProductProfilePO*) -> Result<bool> { return true; };
  struct Case {
    const char* name;
    // ErrorOf reduces the different result types to one error type, which lets a single table hold
    // all the calls.
    std::function<Error()> call;
    bool refused;  // an error; otherwise an empty answer
  };
  const Case cases[] = {
      {"get, blank task", [&] { return ErrorOf(GetProductExtraction(db, ctx_, "ws1", 7, " ")); },
       false},
      {"get, blank workspace", [&] { return ErrorOf(GetProductExtraction(db, ctx_, "", 7, "t1")); },
       false},
      {"task, blank id", [&] { return ErrorOf(GetProductExtractionTask(db, ctx_, "")); }, false},
      {"list, blank workspace",
       [&] { return ErrorOf(ListProductExtractions(db, ctx_, " ", 7, "", -1)); }, false},
      {"locked change",
       [&] { return ErrorOf(WithProductExtraction(db, ctx_, "ws1", 7, "  ", apply)); }, true},
      {"heartbeat",
       [&] { return ErrorOf(TouchProductExtractionHeartbeat(db, ctx_, "", "tok", clock_.Now())); },
       true},
      {"stale check",
       [&] {
         return ErrorOf(FailStaleProductExtraction(db, ctx_, "ws1", 7, " ", "r", clock_.Now()));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that a statement sent by one call is not blamed on the next.
    statements_.Clear();
    Error e = c.call();
    if (c.refused) {
      EXPECT_TRUE(e.Is(orm::ErrRecordNotFound)) << (e.IsNil() ? "no error" : e.Text());
    } else {
      EXPECT_TRUE(e.IsNil()) << e.Text();
    }
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

}  // namespace
}  // namespace zelnor::database
