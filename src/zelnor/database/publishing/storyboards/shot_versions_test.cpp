/*
 * Checks the numbering and activation of shot versions on PostgreSQL and SQLite, where a scope is
 * one project, shot and resource type. The parameterised fixture sets the table up for each test,
 * seeds rows through the plain creation and reads the active numbers back through the store.
 * Recorded statements show which SQL was sent and in what order, and one of them can be made to
 * fail; tests that judge positions or counts clear the record first. Two smaller suites cover a
 * dialect the store refuses and, on PostgreSQL, the creation and upgrade of the table.
 */
#include "zelnor/database/publishing/storyboards/shot_versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Drops the value and keeps the error, so that reads fit the same table of Status callbacks as
// writes.
template <class T>
Status ShotCallStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

ShotResourceVersionPO ShotVersion(std::string id, int64_t number, bool active,
                                  std::string type = "image") {
  ShotResourceVersionPO v;
  v.ID = std::move(id);
  v.ProjectID = "p";
  v.ShotName = "shot";
  // Reads v.ID because id has been moved from by now. Rows made with an empty id all get the
  // resource "res-", so a lookup by resource needs a row with an id.
  v.ResourceID = "res-" + v.ID;
  v.ResourceType = std::move(type);
  v.VersionNumber = number;
  v.IsActive = active;
  return v;
}

class ShotVersionsTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st = EnsureShotResourceVersionsTable(&store_);
    ZELNOR_ASSERT_OK(st);
  }

  // The plain creation keeps the number and mark it is given, so tests can build states the locked
  // operations would not leave, such as two active rows. The copy receives any generated ID, not
  // the caller's row. A failure here ends this helper but not the test that called it.
  void Add(ShotResourceVersionPO v) {
    ZELNOR_ASSERT_OK(CreateShotResourceVersion(store_, ctx_, &v));
  }

  // The active version numbers of the scope, ascending.
  std::vector<int64_t> Active(const std::string& type = "image") {
    Result<std::vector<ShotResourceVersionPO>> rows =
        GetShotResourceVersionsByType(store_, ctx_, "p", "shot", type);
    // Not fatal, but it fails the test, so a broken read cannot pass for a scope with no active
    // version.
    ZELNOR_EXPECT_OK(rows);
    std::vector<int64_t> out;
    for (const ShotResourceVersionPO& r : rows.value_or(std::vector<ShotResourceVersionPO>{})) {
      if (r.IsActive) out.push_back(r.VersionNumber);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_P(ShotVersionsTest, CreateNextNumbersFromOneAndMovesTheActiveMark) {
  // The 42 must be ignored: the number comes from the scope's highest, 0 when it is empty, plus
  // one.
  ShotResourceVersionPO first = ShotVersion("", 42, false);
  ZELNOR_ASSERT_OK(CreateNextShotResourceVersion(store_, ctx_, &first));
  EXPECT_EQ(first.VersionNumber, 1);
  // The empty ID has been filled in; 36 characters is the length of a UUID in text form.
  EXPECT_EQ(first.ID.size(), 36u);
  ShotResourceVersionPO second = ShotVersion("b", 0, true);
  ZELNOR_ASSERT_OK(CreateNextShotResourceVersion(store_, ctx_, &second));
  EXPECT_EQ(second.VersionNumber, 2);
  EXPECT_EQ(Active(), (std::vector<int64_t>{2}));
  // An unmarked creation leaves the mark where it was, on 2; the marked one after it takes the
  // mark from 2 to 4.
  ShotResourceVersionPO third = ShotVersion("c", 0, false);
  ZELNOR_ASSERT_OK(CreateNextShotResourceVersion(store_, ctx_, &third));
  EXPECT_EQ(Active(), (std::vector<int64_t>{2}));
  ShotResourceVersionPO fourth = ShotVersion("d", 0, true);
  ZELNOR_ASSERT_OK(CreateNextShotResourceVersion(store_, ctx_, &fourth));
  EXPECT_EQ(Active(), (std::vector<int64_t>{4}));
  Result<int64_t> max = GetShotMaxVersionNumber(store_, ctx_, "p", "shot", "image");
  ZELNOR_ASSERT_OK(max);
  EXPECT_EQ(*max, 4);
  // An empty scope answers 0 without an error; the fallback of -1 keeps a failed read from looking
  // like that 0.
  EXPECT_EQ(GetShotMaxVersionNumber(store_, ctx_, "p", "shot", "video").value_or(-1), 0);
  // New rows without a status get "generating".
  Result<ShotResourceVersionPO> row =
      GetShotResourceVersionByNumber(store_, ctx_, "p", "shot", "image", 4);
  ZELNOR_ASSERT_OK(row);
  EXPECT_EQ(row->Status, "generating");
  if (postgres()) {
    EXPECT_NE(std::find(statements_.Sql().begin(), statements_.Sql().end(),
                        "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))"),
              statements_.Sql().end());
  }
}

TEST_P(ShotVersionsTest, TheScopeLockIsTheFirstStatementOfEachLockedOperation) {
  Add(ShotVersion("a", 1, true));
  ShotResourceVersionPO next = ShotVersion("b", 0, false);
  // PostgreSQL takes an advisory lock that lasts until the transaction ends. SQLite has none, so
  // an UPDATE that matches no row takes the database's write lock instead and changes nothing.
  const std::string lock =
      postgres() ? "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))"
                 : "UPDATE shot_resource_versions SET version_number = version_number WHERE 1 = 0";
  struct Case {
    const char* name;
    std::function<Status()> call;
    // BEGIN is at 0, so the lock comes at 1. Completion is given an ID and not a scope, and has to
    // read the row before it knows what to lock, which puts its lock at 2.
    size_t lockAt;  // index of the lock statement
  };
  const Case cases[] = {
      {"set active",
       [&] { return SetActiveShotResourceVersion(store_, ctx_, "p", "shot", "image", 1); }, 1},
      {"create next", [&] { return CreateNextShotResourceVersion(store_, ctx_, &next); }, 1},
      {"complete",
       [&] {
         return CompleteShotResourceVersionGenerateAndActivate(store_, ctx_, "a", "r", "done",
                                                               "{}");
       },
       2},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    ZELNOR_ASSERT_OK(c.call()) << c.name;
    std::vector<std::string> sql = statements_.Sql();
    ASSERT_GT(sql.size(), c.lockAt) << c.name;
    EXPECT_EQ(sql[c.lockAt], lock) << c.name;
    if (postgres()) {
      std::vector<testsupport::StatementRecorder::Statement> st = statements_.Statements();
      ASSERT_EQ(st[c.lockAt].args.size(), 1u);
      // The parts are joined by the byte 0x1f, so that "ab", "c" and "a", "bc" give different
      // keys. The escapes end where they should because p, s and i are no hex digits; a part
      // starting with a digit or a to f would need a split literal.
      EXPECT_EQ(st[c.lockAt].args[0].text(),
                std::string("shot_resource_version\x1fp\x1fshot\x1fimage"))
          << c.name;
    }
  }
}

TEST_P(ShotVersionsTest, SetActiveDeactivatesOnlyTheFirstActiveVersion) {
  Add(ShotVersion("a", 1, true));
  Add(ShotVersion("b", 2, true));  // plain creations enforce nothing
  Add(ShotVersion("c", 3, false));
  // Clears the mark of the first active version, 1, and sets that of 3. The second stray mark, on
  // 2, stays, and the single-row read below then returns 2, the lower of the two.
  ZELNOR_ASSERT_OK(SetActiveShotResourceVersion(store_, ctx_, "p", "shot", "image", 3));
  EXPECT_EQ(Active(), (std::vector<int64_t>{2, 3}));
  Result<ShotResourceVersionPO> active =
      GetActiveShotResourceVersion(store_, ctx_, "p", "shot", "image");
  ZELNOR_ASSERT_OK(active);
  EXPECT_EQ(active->ID, "b");
  ZELNOR_ASSERT_OK(DeactivateAllVersionsByType(store_, ctx_, "p", "shot", "image"));
  EXPECT_TRUE(Active().empty());
  EXPECT_TRUE(GetActiveShotResourceVersion(store_, ctx_, "p", "shot", "image")
                  .error()
                  .Is(orm::ErrRecordNotFound));
  // Puts a mark back, so that the call for number 9 has one to clear.
  ZELNOR_ASSERT_OK(SetActiveShotResourceVersion(store_, ctx_, "p", "shot", "image", 1));
  // A number not stored leaves none active, without error.
  ZELNOR_ASSERT_OK(SetActiveShotResourceVersion(store_, ctx_, "p", "shot", "image", 9));
  EXPECT_TRUE(Active().empty());
}

TEST_P(ShotVersionsTest, AFailedLockedReadIsReturnedAndLeavesTheScope) {
  Add(ShotVersion("a", 1, true));
  Add(ShotVersion("b", 2, false));
  const Error injected = Error::New("injected");
  statements_.Clear();
  statements_.FailAt(3, injected);  // BEGIN, the scope lock, the locked read of the active row
  Status st = SetActiveShotResourceVersion(store_, ctx_, "p", "shot", "image", 2);
  ASSERT_FALSE(st.ok());
  // The caller can still recognise the cause by identity. The failed statement comes before any
  // write, so version 1 keeps its mark.
  EXPECT_TRUE(st.error().Is(injected)) << st.error().Text();
  EXPECT_EQ(Active(), (std::vector<int64_t>{1}));
}

TEST_P(ShotVersionsTest, CompleteActivatesTheTargetAlone) {
  Add(ShotVersion("a", 1, true));
  Add(ShotVersion("b", 2, true));
  Add(ShotVersion("c", 3, false));
  // Active in another scope of the same shot; the completion of an image must not touch it.
  Add(ShotVersion("v", 1, true, "video"));
  ZELNOR_ASSERT_OK(CompleteShotResourceVersionGenerateAndActivate(store_, ctx_, "c", "res-new",
                                                                  "done", "frame"));
  // Unlike SetActiveShotResourceVersion, completion clears all the marks in the scope: both 1 and
  // 2 are gone.
  EXPECT_EQ(Active(), (std::vector<int64_t>{3}));
  EXPECT_EQ(Active("video"), (std::vector<int64_t>{1}));
  Result<ShotResourceVersionPO> c =
      GetShotResourceVersionByResourceID(store_, ctx_, "p", "shot", "image", "res-new");
  ZELNOR_ASSERT_OK(c);
  EXPECT_EQ(c->ID, "c");
  EXPECT_EQ(c->Status, "done");
  EXPECT_EQ(c->AssociatedFrameInfo, "frame");
  Status missing =
      CompleteShotResourceVersionGenerateAndActivate(store_, ctx_, "nope", "r", "s", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound));
  EXPECT_EQ(missing.error().Text(),
            "get target shot resource version: " + orm::ErrRecordNotFound.Text());
}

TEST_P(ShotVersionsTest, ReadsStatusesAndBatches) {
  std::vector<ShotResourceVersionPO> batch;
  // Odd numbers are images and even ones videos, 125 of each: images run from 1 to 249, videos
  // from 2 to 250.
  for (int i = 1; i <= 250; ++i)
    batch.push_back(ShotVersion("", i, false, i % 2 ? "image" : "video"));
  statements_.Clear();
  ZELNOR_ASSERT_OK(BatchCreateShotResourceVersions(store_, ctx_, &batch));
  size_t inserts = 0;
  for (const std::string& s : statements_.Sql()) inserts += s.starts_with("INSERT");
  // 250 rows go out as 100, 100 and 50.
  EXPECT_EQ(inserts, 3u);
  statements_.Clear();
  std::vector<ShotResourceVersionPO> none;
  ZELNOR_ASSERT_OK(BatchCreateShotResourceVersions(store_, ctx_, &none));
  ZELNOR_ASSERT_OK(BatchUpdateShotResourceVersionStatus(store_, ctx_, {}, "x"));
  // Empty input returns before anything is sent, even a BEGIN.
  EXPECT_EQ(statements_.Sent(), 0u);
  Result<std::vector<ShotResourceVersionPO>> all =
      GetShotResourceVersions(store_, ctx_, "p", "shot");
  ZELNOR_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 250u);
  // Listed by type ascending, then by number descending: image 249 comes first and video 2 last.
  EXPECT_EQ(all->front().ResourceType, "image");
  EXPECT_EQ(all->front().VersionNumber, 249);
  EXPECT_EQ(all->back().ResourceType, "video");
  EXPECT_EQ(all->back().VersionNumber, 2);
  // The batch creation wrote the generated IDs back into batch, so batch[0] is image 1, batch[1]
  // video 2 and batch[2] image 3. An update of an ID not stored is no error.
  ZELNOR_ASSERT_OK(
      BatchUpdateShotResourceVersionStatus(store_, ctx_, {batch[0].ID, batch[1].ID}, "seen"));
  ZELNOR_ASSERT_OK(UpdateShotResourceVersionStatus(store_, ctx_, batch[2].ID, "late"));
  ZELNOR_ASSERT_OK(UpdateShotResourceVersionStatus(store_, ctx_, "missing", "late"));
  EXPECT_EQ(GetShotResourceVersionByNumber(store_, ctx_, "p", "shot", "image", 1)->Status, "seen");
  EXPECT_EQ(GetShotResourceVersionByNumber(store_, ctx_, "p", "shot", "video", 2)->Status, "seen");
  EXPECT_EQ(GetShotResourceVersionByNumber(store_, ctx_, "p", "shot", "image", 3)->Status, "late");
  ZELNOR_ASSERT_OK(SetActiveShotResourceVersion(store_, ctx_, "p", "shot", "video", 4));
  ZELNOR_ASSERT_OK(SetActiveShotResourceVersion(store_, ctx_, "p", "shot", "image", 5));
  Result<std::vector<ShotResourceVersionPO>> actives =
      GetActiveShotResourceVersions(store_, ctx_, "p", "shot");
  ZELNOR_ASSERT_OK(actives);
  // One active version for each type: the mark on image 5 leaves the one on video 4 alone.
  EXPECT_EQ(actives->size(), 2u);
}

TEST_P(ShotVersionsTest, NumbersFromTwoThreads) {
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Both threads share one store. The offset by t lets one thread ask for the mark on even
        // steps and the other on odd ones, 8 marked creations in all, of which a single mark may
        // remain.
        ShotResourceVersionPO v = ShotVersion("", 0, (i + t) % 2 == 0);
        if (!CreateNextShotResourceVersion(store_, ctx_, &v).ok()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Result<std::vector<ShotResourceVersionPO>> rows =
      GetShotResourceVersionsByType(store_, ctx_, "p", "shot", "image");
  ZELNOR_ASSERT_OK(rows);
  std::set<int64_t> numbers;
  for (const ShotResourceVersionPO& r : *rows) numbers.insert(r.VersionNumber);
  EXPECT_EQ(numbers.size(), 2u * kEach);
  EXPECT_EQ(*numbers.rbegin(), 2 * kEach);
  EXPECT_EQ(Active().size(), 1u);
}

TEST_P(ShotVersionsTest, ADoneContextStopsOnlyTheLockedOperations) {
  Add(ShotVersion("a", 1, true));
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  ShotResourceVersionPO next = ShotVersion("b", 0, true);
  ShotResourceVersionPO plain = ShotVersion("c", 7, false);
  struct Case {
    const char* name;
    std::function<Status()> call;
    // True for the operations that take the scope lock: with a cancelled context they must fail
    // before sending anything. The others ignore the cancellation, and must be seen to reach the
    // database.
    bool bound;
  };
  const Case cases[] = {
      {"set active",
       [&] { return SetActiveShotResourceVersion(store_, done, "p", "shot", "image", 1); }, true},
      {"create next", [&] { return CreateNextShotResourceVersion(store_, done, &next); }, true},
      {"complete",
       [&] {
         return CompleteShotResourceVersionGenerateAndActivate(store_, done, "a", "r", "s", "");
       },
       true},
      {"create", [&] { return CreateShotResourceVersion(store_, done, &plain); }, false},
      {"list", [&] { return ShotCallStatus(GetShotResourceVersions(store_, done, "p", "shot")); },
       false},
      {"max",
       [&] { return ShotCallStatus(GetShotMaxVersionNumber(store_, done, "p", "shot", "image")); },
       false},
      {"status", [&] { return UpdateShotResourceVersionStatus(store_, done, "a", "x"); }, false},
      {"deactivate",
       [&] { return DeactivateAllVersionsByType(store_, done, "p", "shot", "video"); }, false},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = c.call();
    if (c.bound) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(st.error().Is(context::Canceled)) << c.name << ": " << st.error().Text();
      EXPECT_TRUE(statements_.Statements().empty()) << c.name;
    } else {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
      EXPECT_GT(statements_.Sent(), 0u) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ShotVersionsTest, ::testing::Values("postgres", "sqlite"));

TEST(ShotVersionsDialectTest, AnotherDialectFailsBeforeAnyStatement) {
  // The exact text shows that the dialect check refused the call, and not a later failure for want
  // of a connection.
  Database other(orm::UnconnectedSession("mysql"), false);
  const Context ctx = Context::Background();
  ShotResourceVersionPO v = ShotVersion("", 0, true);
  const Status results[] = {
      SetActiveShotResourceVersion(other, ctx, "p", "shot", "image", 1),
      CreateNextShotResourceVersion(other, ctx, &v),
      CompleteShotResourceVersionGenerateAndActivate(other, ctx, "a", "r", "s", ""),
  };
  for (const Status& st : results) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "unsupported shot version database dialect: mysql");
  }
}

// Leaves the creation of the table to the test, which needs to start without one. PostgreSQL
// alone, because the older table and the expected ALTER statements are in its dialect.
class ShotVersionsTableTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_F(ShotVersionsTableTest, CreatesWithIndexesAndUpgradesAnOlderTable) {
  Database store(db_, false);
  ZELNOR_ASSERT_OK(EnsureShotResourceVersionsTable(&store));
  for (const char* index :
       {"idx_srv_project_shot", "idx_srv_unique_version", "idx_srv_project_shot_type"}) {
    EXPECT_TRUE(db_.HasIndex(ctx_, "shot_resource_versions", index).value_or(false)) << index;
  }
  // A second run over a finished table must succeed too.
  ZELNOR_ASSERT_OK(EnsureShotResourceVersionsTable(&store));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE shot_resource_versions"));
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_,
      "CREATE TABLE shot_resource_versions (id text PRIMARY KEY, project_id text NOT NULL, "
      "shot_name text NOT NULL, resource_id text NOT NULL, resource_type text NOT NULL, "
      "version_number bigint NOT NULL, is_active boolean DEFAULT false, "
      "generation_source text, generated_by_user_id bigint, created_at timestamptz)"));
  // Stored without a status. When the column is added, PostgreSQL gives rows already present its
  // default, which is how this one comes to read "generated_seen".
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_,
      "INSERT INTO shot_resource_versions (id, project_id, shot_name, resource_id, resource_type, "
      "version_number) VALUES ('old', 'p', 'shot', 'r', 'image', 1)"));
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureShotResourceVersionsTable(&store));
  std::vector<std::string> sql = statements_.Sql();
  EXPECT_NE(std::find(sql.begin(), sql.end(),
                      "ALTER TABLE shot_resource_versions ADD COLUMN IF NOT EXISTS status "
                      "VARCHAR(50) DEFAULT 'generated_seen'"),
            sql.end());
  EXPECT_NE(
      std::find(
          sql.begin(), sql.end(),
          "ALTER TABLE shot_resource_versions ADD COLUMN IF NOT EXISTS associated_frame_info TEXT"),
      sql.end());
  // The upgrade adds columns but not the unique index. The fallback is the value that fails the
  // check, true here and false in the loop above, so a failed lookup cannot pass.
  EXPECT_FALSE(
      db_.HasIndex(ctx_, "shot_resource_versions", "idx_srv_unique_version").value_or(true));
  ShotResourceVersionPO fresh = ShotVersion("", 0, false);
  ZELNOR_ASSERT_OK(CreateNextShotResourceVersion(store, ctx_, &fresh));
  // Numbering goes on from the old row: the highest is 1, so the next is 2.
  EXPECT_EQ(fresh.VersionNumber, 2);
  EXPECT_EQ(GetShotResourceVersionByNumber(store, ctx_, "p", "shot", "image", 1)->Status,
            "generated_seen");
  // A new row gets its status from the creation, not from the column's default.
  EXPECT_EQ(GetShotResourceVersionByNumber(store, ctx_, "p", "shot", "image", 2)->Status,
            "generating");
  // A failing step is wrapped with its text.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "ALTER TABLE shot_resource_versions DROP COLUMN associated_frame_info"));
  // With the column dropped, the set-up has an ALTER to send again, and that is the statement made
  // to fail.
  statements_.FailAt(4, Error::New("injected"));  // the table, two columns, then the ALTER
  Status st = EnsureShotResourceVersionsTable(&store);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "add associated_frame_info column: injected");
}

}  // namespace
}  // namespace zelnor::database
