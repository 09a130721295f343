/*
 * Checks the set-up of the canvas tables on PostgreSQL and SQLite, then the creation of canvases
 * on PostgreSQL. The store tests run both set-up calls first, because the unique index on thread
 * and name is what turns a repeated create into a conflict. The fixture's statements_ records the
 * SQL that was run and can make a chosen statement fail; tests clear it just before the call they
 * examine.
 */
#include "zelnor/database/canvases/canvases.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/database/canvases/canvases_testing.h"
#include "zelnor/database/conversations/records.h"
#include "zelnor/database/projects/records.h"

namespace zelnor::database {
namespace {

using obs::Level;
using testsupport::CapturedCanvasLog;

// ---- set-up, on both dialects

class CanvasSetUpTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, CanvasSetUpTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(CanvasSetUpTest, FirstCallCreatesTheTableWithItsUniqueIndex) {
  Database db(db_, false);
  ASSERT_TRUE(EnsureCanvasUniqueConstraint(db).ok());
  Result<bool> has = db_.HasIndex(ctx_, "canvases", "idx_canvas_thread_name");
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
  // A second name in one thread cannot slip in, and the next set-up still succeeds.
  CanvasPO a{.Name = "Default", .ThreadID = "t1", .UserID = 1, .ProjectID = "p1"};
  // Differs from the first in user and project but repeats its thread and name, the pair the index
  // covers.
  CanvasPO b{.Name = "Default", .ThreadID = "t1", .UserID = 2, .ProjectID = "p2"};
  ASSERT_TRUE(db_.Create(ctx_, &a).ok());
  EXPECT_FALSE(db_.Create(ctx_, &b).ok());
  EXPECT_TRUE(EnsureCanvasUniqueConstraint(db).ok());
}

TEST_P(CanvasSetUpTest, ExistingTableWithoutTheIndexGetsIt) {
  // The table is made by hand without the index, so set-up meets an existing table and has to add
  // what is missing.
  ASSERT_TRUE(db_.Exec(ctx_,
                       "CREATE TABLE canvases (id text PRIMARY KEY, name text, thread_id text, "
                       "user_id bigint, properties text, project_id text, created_at timestamp, "
                       "updated_at timestamp)")
                  .has_value());
  Database db(db_, false);
  // Drops the hand-written CREATE TABLE from the record, leaving only what set-up itself runs.
  statements_.Clear();
  ASSERT_TRUE(EnsureCanvasUniqueConstraint(db).ok());
  std::vector<std::string> sql = statements_.Sql();
  ASSERT_FALSE(sql.empty());
  EXPECT_EQ(
      sql.back(),
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_canvas_thread_name ON canvases(thread_id, name)");
  Result<bool> has = db_.HasIndex(ctx_, "canvases", "idx_canvas_thread_name");
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
  // A repeat must also succeed now that the index exists, which IF NOT EXISTS in the statement
  // allows.
  EXPECT_TRUE(EnsureCanvasUniqueConstraint(db).ok());
}

TEST_P(CanvasSetUpTest, ElementTableIsCreatedThenItsOldIndexDroppedAndMarked) {
  Database db(db_, false);
  ASSERT_TRUE(EnsureCanvasElementUniqueConstraint(db).ok());
  Result<bool> exists = db_.HasTable(ctx_, "canvas_elements");
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  // The old index is put back by hand, so that the second set-up has something to drop.
  ASSERT_TRUE(
      db_.Exec(ctx_,
               "CREATE UNIQUE INDEX idx_canvas_resource_unique ON canvas_elements(resource_id)")
          .has_value());
  statements_.Clear();
  ASSERT_TRUE(EnsureCanvasElementUniqueConstraint(db).ok());
  std::vector<std::string> sql = statements_.Sql();
  Result<bool> has = db_.HasIndex(ctx_, "canvas_elements", "idx_canvas_resource_unique");
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);
  // The deprecation mark has to be the last statement on PostgreSQL and absent on SQLite, which
  // has no COMMENT ON; the comparison with postgres() below covers both.
  const bool commented =
      !sql.empty() && sql.back().starts_with("COMMENT ON TABLE canvas_elements IS 'DEPRECATED");
  EXPECT_EQ(commented, postgres()) << ::testing::PrintToString(sql);
}

TEST_P(CanvasSetUpTest, FailedDeprecationMarkIsOnlyAWarning) {
  if (!postgres()) GTEST_SKIP() << "the mark is made on PostgreSQL only";
  Database db(db_, false);
  ASSERT_TRUE(EnsureCanvasElementUniqueConstraint(db).ok());
  CapturedCanvasLog log;
  statements_.Clear();
  // The number is the place of the COMMENT among the set-up's statements. If a statement is added
  // or removed before it, the fault lands elsewhere and the number must change too.
  statements_.FailAt(3, Errorf("injected comment fault"));  // HasTable, DROP INDEX, COMMENT
  ASSERT_TRUE(EnsureCanvasElementUniqueConstraint(db).ok());
  EXPECT_TRUE(
      log.Has(Level::kWarn, "Failed to mark canvas_elements deprecated: injected comment fault"))
      << statements_.Sql().size();
}

// ---- canvases

class CanvasStoreTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // Goes on only if the base delivered a working session; a return there does not end this
    // method.
    if (IsSkipped() || HasFatalFailure()) return;
    db_handle_ = Database(db_, false);
    ASSERT_TRUE(EnsureCanvasUniqueConstraint(db_handle_).ok());
    ASSERT_TRUE(EnsureCanvasElementUniqueConstraint(db_handle_).ok());
    ASSERT_TRUE((db_.AutoMigrate<ThreadPO>(ctx_).ok()));
    // Forgets the set-up statements, so a test's record starts with its own.
    statements_.Clear();
  }
  const Context ctx_ = Context::Background();
  Database db_handle_;
};

TEST_F(CanvasStoreTest, NameConflictFillsInTheStoredRow) {
  CanvasPO first{.Name = "Default",
                 .ThreadID = "t1",
                 .UserID = 7,
                 .Properties = orm::Json(R"({"a":1})"),
                 .ProjectID = "p1"};
  ASSERT_TRUE(CreateCanvas(db_handle_, ctx_, &first).ok());
  // No ID was given above, so one of 36 characters is filled in on create.
  EXPECT_EQ(first.ID.size(), 36u);
  CanvasPO second{.Name = "Default", .ThreadID = "t1", .UserID = 9, .ProjectID = "p9"};
  // The conflict is reported as success, and the caller's record is overwritten with the stored
  // row: user 9 and project p9 give way to 7 and p1. Callers must therefore read the record after
  // the call and not rely on what they passed in.
  ASSERT_TRUE(CreateCanvas(db_handle_, ctx_, &second).ok());
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.UserID, 7);
  EXPECT_EQ(second.ProjectID, "p1");
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  // The same name in another thread is no conflict and gets a row of its own.
  CanvasPO other{.Name = "Default", .ThreadID = "t2", .UserID = 9, .ProjectID = "p9"};
  ASSERT_TRUE(CreateCanvas(db_handle_, ctx_, &other).ok());
  EXPECT_NE(other.ID, first.ID);
}

TEST_F(CanvasStoreTest, NameConflictInsideACallersTransactionKeepsItUsable) {
  CanvasPO first{.Name = "Default", .ThreadID = "t1", .UserID = 7, .ProjectID = "p1"};
  ASSERT_TRUE(CreateCanvas(db_handle_, ctx_, &first).ok());
  // PostgreSQL refuses further statements in a transaction once one has failed, until a rollback.
  // A conflict on "Default" must therefore be resolved without leaving the transaction in that
  // state, and the create of "Second" after it shows that it still works.
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    CanvasPO again{.Name = "Default", .ThreadID = "t1", .UserID = 8, .ProjectID = "p8"};
    if (Status s = CreateCanvas(db_handle_.WithTx(tx), ctx_, &again); !s) return s;
    EXPECT_EQ(again.ID, first.ID);
    CanvasPO more{.Name = "Second", .ThreadID = "t1", .UserID = 8, .ProjectID = "p8"};
    return CreateCanvas(db_handle_.WithTx(tx), ctx_, &more);
  });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  Result<std::vector<CanvasPO>> all = ListCanvasesByThread(db_handle_, ctx_, "t1");
  ASSERT_TRUE(all.has_value());
  // "Default" from before the transaction and "Second" from inside it; the repeated create added
  // none.
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(CanvasStoreTest, ConcurrentCreatesOfOneNameEndWithOneRow) {
  constexpr int kCreators = 16;
  // Both vectors are sized before the threads start and never grow, so each thread can write its
  // own slot without a lock; the results are read only after the joins.
  std::vector<CanvasPO> got(kCreators);
  std::vector<Status> status(kCreators);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    // The index is captured by value because the loop changes i while the threads run.
    threads.emplace_back([&, i] {
      got[i] = CanvasPO{.Name = "Default", .ThreadID = "race", .UserID = i, .ProjectID = "p"};
      status[i] = CreateCanvas(db_handle_, ctx_, &got[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> ids;
  for (int i = 0; i < kCreators; ++i) {
    ASSERT_TRUE(status[i].ok()) << status[i].error().Text();
    ids.insert(got[i].ID);
  }
  // All sixteen creators must end up holding the same id, whichever of them inserted the row.
  EXPECT_EQ(ids.size(), 1u);
  Result<std::vector<CanvasPO>> rows = ListCanvasesByThread(db_handle_, ctx_, "race");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().ID, *ids.begin());
}

TEST_F(CanvasStoreTest, OtherInsertErrorsComeBackUnchanged) {
  CanvasPO first{.ID = "same", .Name = "A", .ThreadID = "t1"};
  ASSERT_TRUE(CreateCanvas(db_handle_, ctx_, &first).ok());
  // Fails the insert itself with an error that is no name conflict. It must come back with its
  // text unchanged, neither wrapped nor taken for an existing row.
  statements_.FailAt(1, Errorf("injected insert fault"));
  CanvasPO second{.Name = "B", .ThreadID = "t1"};
  Status st = CreateCanvas(db_handle_, ctx_, &second);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected insert fault");
}

}  // namespace
}  // namespace zelnor::database
