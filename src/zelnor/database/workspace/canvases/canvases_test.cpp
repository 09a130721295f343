/*
 * Exercises the canvas and element operations against a real database and checks three things
 * together: the result, the rows left behind, and the SQL statements and log lines produced on the
 * way. The set-up tests run on PostgreSQL and SQLite, the others on PostgreSQL with the tables
 * made in SetUp. The tests share the recorder statements_, which lists and counts what was sent
 * and can make the nth coming statement fail, so a test clears it just before the call it
 * measures. Injected faults show what is rolled back, and the closing sweep does the same for
 * whole operations at each statement. A change in the number or order of statements an operation
 * sends will therefore break tests here even when its results stay the same.
 */
#include "zelnor/database/workspace/canvases/canvases.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/workspace/canvases/canvases_testing.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using obs::Level;
using testsupport::CapturedCanvasLog;

// ---- set-up, on both dialects

class CanvasSetUpTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

// The generator turns the parameter into the suffix of the test name, so a failure shows which
// database it came from.
INSTANTIATE_TEST_SUITE_P(Dialects, CanvasSetUpTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// The index is checked twice: by its name in the catalogue, and by a second insert that has to
// fail.
TEST_P(CanvasSetUpTest, FirstCallCreatesTheTableWithItsUniqueIndex) {
  Database db(db_, false);
  ZELNOR_ASSERT_OK(EnsureCanvasUniqueConstraint(db));
  Result<bool> has = db_.HasIndex(ctx_, "canvases", "idx_canvas_thread_name");
  ZELNOR_ASSERT_OK(has);
  EXPECT_TRUE(*has);
  // A second name in one thread cannot slip in, and the next set-up still succeeds.
  CanvasPO a{.Name = "Default", .ThreadID = "t1", .UserID = 1, .ProjectID = "p1"};
  // User and project differ from the first canvas, so the pair (thread_id, name) is what the two
  // share among the named fields.
  CanvasPO b{.Name = "Default", .ThreadID = "t1", .UserID = 2, .ProjectID = "p2"};
  // Inserted through the session and not through CreateCanvas, which answers a taken name with the
  // stored row and success and would hide the refusal.
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
  EXPECT_FALSE(db_.Create(ctx_, &b).ok());
  // This call finds both the table and its index in place, so repeating the set-up has to be
  // harmless.
  ZELNOR_EXPECT_OK(EnsureCanvasUniqueConstraint(db));
}

TEST_P(CanvasSetUpTest, ExistingTableWithoutTheIndexGetsIt) {
  // The table is made by hand without the index, so the set-up cannot take its create-table path
  // and has to add the index on its own.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "CREATE TABLE canvases (id text PRIMARY KEY, name text, thread_id text, "
               "user_id bigint, properties text, project_id text, created_at timestamp, "
               "updated_at timestamp)"));
  Database db(db_, false);
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureCanvasUniqueConstraint(db));
  std::vector<std::string> sql = statements_.Sql();
  // Guards sql.back() below, which is undefined on an empty vector.
  ASSERT_FALSE(sql.empty());
  // Just the last statement is compared, so the lookups sent before it may vary between the
  // dialects.
  EXPECT_EQ(
      sql.back(),
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_canvas_thread_name ON canvases(thread_id, name)");
  Result<bool> has = db_.HasIndex(ctx_, "canvases", "idx_canvas_thread_name");
  ZELNOR_ASSERT_OK(has);
  EXPECT_TRUE(*has);
  ZELNOR_EXPECT_OK(EnsureCanvasUniqueConstraint(db));
}

// The first call creates the table; the second finds it there and so takes the other branch, which
// drops the old index.
TEST_P(CanvasSetUpTest, ElementTableIsCreatedThenItsOldIndexDroppedAndMarked) {
  Database db(db_, false);
  ZELNOR_ASSERT_OK(EnsureCanvasElementUniqueConstraint(db));
  Result<bool> exists = db_.HasTable(ctx_, "canvas_elements");
  ZELNOR_ASSERT_OK(exists);
  EXPECT_TRUE(*exists);
  // Plants the old index by hand, because a table freshly created by the set-up is not expected to
  // carry it and the drop would have nothing to prove.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "CREATE UNIQUE INDEX idx_canvas_resource_unique ON canvas_elements(resource_id)"));
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureCanvasElementUniqueConstraint(db));
  // Copied before HasIndex runs, since that lookup may send a statement of its own and would then
  // be the last one recorded.
  std::vector<std::string> sql = statements_.Sql();
  Result<bool> has = db_.HasIndex(ctx_, "canvas_elements", "idx_canvas_resource_unique");
  ZELNOR_ASSERT_OK(has);
  EXPECT_FALSE(*has);
  // The expected value is postgres() itself, so one comparison covers both cases: the comment is
  // sent last on PostgreSQL and not sent last on SQLite.
  const bool commented =
      !sql.empty() && sql.back().starts_with("COMMENT ON TABLE canvas_elements IS 'DEPRECATED");
  EXPECT_EQ(commented, postgres()) << ::testing::PrintToString(sql);
}

TEST_P(CanvasSetUpTest, FailedDeprecationMarkIsOnlyAWarning) {
  if (!postgres()) GTEST_SKIP() << "the mark is made on PostgreSQL only";
  Database db(db_, false);
  // Run once beforehand so that the table exists; the call under test then sends the three
  // statements counted below instead of creating the table.
  ZELNOR_ASSERT_OK(EnsureCanvasElementUniqueConstraint(db));
  CapturedCanvasLog log;
  statements_.Clear();
  statements_.FailAt(3, Errorf("injected comment fault"));  // HasTable, DROP INDEX, COMMENT
  ZELNOR_ASSERT_OK(EnsureCanvasElementUniqueConstraint(db));
  EXPECT_TRUE(
      log.Has(Level::kWarn, "Failed to mark canvas_elements deprecated: injected comment fault"))
      << statements_.Sql().size();
}

TEST_P(CanvasSetUpTest, BatchCreateReadsTheStoredFlagsBack) {
  Database db(db_, false);
  ZELNOR_ASSERT_OK(EnsureCanvasElementUniqueConstraint(db));
  std::vector<CanvasElementPO> elements(3);
  for (CanvasElementPO& e : elements) e.CanvasID = "c1";
  // One deleted element among three makes a read-back that reports one flag for all of them fail
  // on at least one row.
  elements[1].IsDeleted = true;
  CapturedCanvasLog log;
  ZELNOR_ASSERT_OK(BatchCreateCanvasElements(db, ctx_, &elements));
  // The ids were empty before the call and are filled in place, so the expected log lines can be
  // built from the same vector afterwards.
  for (const CanvasElementPO& e : elements) {
    const std::string flag = e.IsDeleted ? "true" : "false";
    EXPECT_TRUE(
        log.Has(Level::kInfo, "[BatchCreateCanvasElements] Element created in DB: ID=" + e.ID +
                                  ", IsDeleted=" + flag + " (expected=" + flag + ")"));
  }
  Result<std::vector<CanvasElementPO>> live = GetCanvasElementsByCanvasID(db, ctx_, "c1");
  ZELNOR_ASSERT_OK(live);
  // Three were stored and one of them is flagged deleted, which leaves two live.
  EXPECT_EQ(live->size(), 2u);
}

// Runs on both dialects because PostgreSQL and SQLite report a unique violation in different ways,
// and CreateCanvas has to recognise either one.
TEST_P(CanvasSetUpTest, NameConflictFillsInTheStoredRowOnEitherDatabase) {
  Database db(db_, false);
  ZELNOR_ASSERT_OK(EnsureCanvasUniqueConstraint(db));
  CanvasPO first{.Name = "Default", .ThreadID = "t1", .UserID = 1, .ProjectID = "p1"};
  ZELNOR_ASSERT_OK(CreateCanvas(db, ctx_, &first));
  // The different user and project show whose row comes back: afterwards the record holds p1 from
  // the stored row and not the p2 it was given.
  CanvasPO second{.Name = "Default", .ThreadID = "t1", .UserID = 2, .ProjectID = "p2"};
  Status st = CreateCanvas(db, ctx_, &second);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.ProjectID, "p1");
}

// ---- canvases

class CanvasStoreTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // An ASSERT or a skip inside the base SetUp returns from that function alone, so without this
    // check the lines below would go on with a session that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    db_handle_ = Database(db_, false);
    ZELNOR_ASSERT_OK(EnsureCanvasUniqueConstraint(db_handle_));
    ZELNOR_ASSERT_OK(EnsureCanvasElementUniqueConstraint(db_handle_));
    // GetDefaultCanvasByThread looks the thread up to find its project, so the thread table is
    // needed beside the two canvas tables.
    ASSERT_TRUE((db_.AutoMigrate<ThreadPO>(ctx_).ok()));
    // Drops the set-up's own statements, so a test starts with an empty record.
    statements_.Clear();
  }
  const Context ctx_ = Context::Background();
  // Assigned in SetUp and not at construction, because it wraps db_, which the base SetUp
  // prepares.
  Database db_handle_;
};

TEST_F(CanvasStoreTest, NameConflictFillsInTheStoredRow) {
  CanvasPO first{.Name = "Default",
                 .ThreadID = "t1",
                 .UserID = 7,
                 .Properties = orm::Json(R"({"a":1})"),
                 .ProjectID = "p1"};
  ZELNOR_ASSERT_OK(CreateCanvas(db_handle_, ctx_, &first));
  // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(first.ID.size(), 36u);
  CanvasPO second{.Name = "Default", .ThreadID = "t1", .UserID = 9, .ProjectID = "p9"};
  ZELNOR_ASSERT_OK(CreateCanvas(db_handle_, ctx_, &second));
  EXPECT_EQ(second.ID, first.ID);
  // The caller's 9 and p9 are overwritten, so after a conflict a caller holds the stored owner and
  // has to read the record again instead of relying on what it passed in.
  EXPECT_EQ(second.UserID, 7);
  EXPECT_EQ(second.ProjectID, "p1");
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  // The same name in another thread is no conflict, since uniqueness is over the thread and the
  // name together.
  CanvasPO other{.Name = "Default", .ThreadID = "t2", .UserID = 9, .ProjectID = "p9"};
  ZELNOR_ASSERT_OK(CreateCanvas(db_handle_, ctx_, &other));
  EXPECT_NE(other.ID, first.ID);
}

// PostgreSQL refuses further statements in a transaction once one has failed, until a rollback to
// a savepoint. Without the savepoint around the insert, both the read of the stored row and the
// second creation here would fail.
TEST_F(CanvasStoreTest, NameConflictInsideACallersTransactionKeepsItUsable) {
  CanvasPO first{.Name = "Default", .ThreadID = "t1", .UserID = 7, .ProjectID = "p1"};
  ZELNOR_ASSERT_OK(CreateCanvas(db_handle_, ctx_, &first));
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    CanvasPO again{.Name = "Default", .ThreadID = "t1", .UserID = 8, .ProjectID = "p8"};
    // Passing the handle on with WithTx is what puts the creation inside this transaction;
    // db_handle_ by itself would work outside it.
    if (Status s = CreateCanvas(db_handle_.WithTx(tx), ctx_, &again); !s) return s;
    EXPECT_EQ(again.ID, first.ID);
    CanvasPO more{.Name = "Second", .ThreadID = "t1", .UserID = 8, .ProjectID = "p8"};
    return CreateCanvas(db_handle_.WithTx(tx), ctx_, &more);
  });
  ZELNOR_ASSERT_OK(st);
  Result<std::vector<CanvasPO>> all = ListCanvasesByThread(db_handle_, ctx_, "t1");
  ZELNOR_ASSERT_OK(all);
  // Two rows: Default from before the transaction, and Second, which shows that the transaction
  // could still commit after the conflict.
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(CanvasStoreTest, ConcurrentCreatesOfOneNameEndWithOneRow) {
  constexpr int kCreators = 16;
  // Sized up front, so the threads write to separate slots that do not move and need no lock.
  std::vector<CanvasPO> got(kCreators);
  std::vector<Status> status(kCreators);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    // The index is captured by value; by reference, a thread could read it after the loop has
    // moved on.
    threads.emplace_back([&, i] {
      got[i] = CanvasPO{.Name = "Default", .ThreadID = "race", .UserID = i, .ProjectID = "p"};
      status[i] = CreateCanvas(db_handle_, ctx_, &got[i]);
    });
  }
  // Joined before the results are read, which also makes the threads' writes visible here.
  for (std::thread& t : threads) t.join();
  std::set<std::string> ids;
  for (int i = 0; i < kCreators; ++i) {
    ZELNOR_ASSERT_OK(status[i]);
    ids.insert(got[i].ID);
  }
  // The 16 calls have to agree on one id: one creator inserts, and the losers are given that
  // creator's row.
  EXPECT_EQ(ids.size(), 1u);
  Result<std::vector<CanvasPO>> rows = ListCanvasesByThread(db_handle_, ctx_, "race");
  ZELNOR_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().ID, *ids.begin());
}

TEST_F(CanvasStoreTest, OtherInsertErrorsComeBackUnchanged) {
  CanvasPO first{.ID = "same", .Name = "A", .ThreadID = "t1"};
  ZELNOR_ASSERT_OK(CreateCanvas(db_handle_, ctx_, &first));
  // The count starts at this call, so 1 hits the very next statement, which is the insert. The
  // fault is no name conflict, so it must not be turned into a success.
  statements_.FailAt(1, Errorf("injected insert fault"));
  CanvasPO second{.Name = "B", .ThreadID = "t1"};
  Status st = CreateCanvas(db_handle_, ctx_, &second);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected insert fault");
}

TEST_F(CanvasStoreTest, LookupsByProjectAndDefaultOfThread) {
  CanvasPO project{.Name = "Board", .ThreadID = "t-main", .UserID = 1, .ProjectID = "p1"};
  ZELNOR_ASSERT_OK(CreateCanvas(db_handle_, ctx_, &project));
  // This thread has no canvas of its own; it is tied to the canvas of t-main just by the shared
  // project p1.
  ThreadPO thread{.ThreadID = "t-side", .UserID = 1, .ProjectID = "p1"};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &thread));

  for (const char* blank : {"", "   "}) {
    statements_.Clear();
    Result<CanvasPO> none = GetCanvasByProjectID(db_handle_, ctx_, blank);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().Is(orm::ErrRecordNotFound));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // No canvas named Default exists in t-side, so the lookup goes from the thread row to project p1
  // and from there to Board.
  Result<CanvasPO> byThread = GetDefaultCanvasByThread(db_handle_, ctx_, "t-side");
  ZELNOR_ASSERT_OK(byThread);
  EXPECT_EQ(byThread->ID, project.ID);

  // Project p1 now has two canvases, and the one named Default in the thread has to win whichever
  // id sorts first.
  CanvasPO def{.Name = "Default", .ThreadID = "t-side", .UserID = 1, .ProjectID = "p1"};
  ZELNOR_ASSERT_OK(CreateCanvas(db_handle_, ctx_, &def));
  byThread = GetDefaultCanvasByThread(db_handle_, ctx_, "t-side");
  ZELNOR_ASSERT_OK(byThread);
  EXPECT_EQ(byThread->ID, def.ID);

  // With neither a canvas nor a thread row, the error comes from the thread lookup and is still
  // the not-found one.
  Result<CanvasPO> unknown = GetDefaultCanvasByThread(db_handle_, ctx_, "t-none");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(orm::ErrRecordNotFound));
}

TEST_F(CanvasStoreTest, BoundReadsStopOnACancelledContext) {
  auto [c, cancel] = WithCancel(Context::Background());
  cancel();
  statements_.Clear();
  EXPECT_FALSE(GetCanvas(db_handle_, c, "x").has_value());
  EXPECT_FALSE(GetCanvasByProjectID(db_handle_, c, "p").has_value());
  // The key is a real column and an unknown element is no error, so the failure here can come from
  // the cancelled context alone.
  EXPECT_FALSE(UpdateCanvasElement(db_handle_, c, "x", {{"width", json::Value::Int(1)}}).ok());
  EXPECT_EQ(statements_.Sent(), 0u);
  // The others run on the session as it is.
  ZELNOR_EXPECT_OK(ListCanvasesByThread(db_handle_, c, "t"));
}

// ---- elements

CanvasElementPO element(std::string id, std::string canvas, double x = 0, double y = 0,
                        std::string meta = "") {
  CanvasElementPO e;
  e.ID = std::move(id);
  e.CanvasID = std::move(canvas);
  e.ElementType = "image";
  e.PositionX = x;
  e.PositionY = y;
  // Width and height differ on purpose of comparison: later tests rely on 10 and 20 to see that a
  // column they did not name was left alone.
  e.Width = 10;
  e.Height = 20;
  e.MetaInfo = orm::Json(std::move(meta));
  return e;
}

// The text in canonical form (sorted keys), for comparing stored jsonb.
std::string canon(std::string_view text) { return json::Canonicalize(text).value_or("<bad>"); }

// Text that does not parse gives a default value instead of an error, so a mistyped literal shows
// up later as a failed comparison.
json::Value parsed(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  return v ? *v : json::Value();
}

TEST_F(CanvasStoreTest, BatchCreateIsAllOrNothingAndLogsTheReadBack) {
  std::vector<CanvasElementPO> elements;
  // The ids are left empty for the batch to fill in; 250 rows make inserts of 100, 100 and 50.
  for (int i = 0; i < 250; ++i) elements.push_back(element("", "c1"));
  elements[3].IsDeleted = true;
  {
    // BEGIN, three inserts of at most 100 rows, COMMIT: the second insert fails.
    std::vector<CanvasElementPO> failing = elements;
    // Statement 1 is BEGIN, 2 the first 100 rows, 3 the second 100, so the fault arrives when
    // there is already something to roll back.
    statements_.FailAt(3, Errorf("injected batch fault"));
    Status st = BatchCreateCanvasElements(db_handle_, ctx_, &failing);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "injected batch fault");
    Result<int64_t> n = db_.Model<CanvasElementPO>().Count(ctx_);
    ZELNOR_ASSERT_OK(n);
    // Zero, and not 100: the insert that went through before the fault is undone with the rest.
    EXPECT_EQ(*n, 0);
  }
  CapturedCanvasLog log;
  statements_.Clear();
  ZELNOR_ASSERT_OK(BatchCreateCanvasElements(db_handle_, ctx_, &elements));
  std::vector<std::string> sql = statements_.Sql();
  // BEGIN, 3 inserts, COMMIT, one read-back.
  ASSERT_EQ(sql.size(), 6u) << ::testing::PrintToString(sql);
  EXPECT_TRUE(sql[5].starts_with("SELECT")) << sql[5];
  const std::string& id3 = elements[3].ID;
  EXPECT_EQ(id3.size(), 36u);
  EXPECT_TRUE(log.Has(Level::kInfo, "[BatchCreateCanvasElements] Element 3 to create: ID=" + id3 +
                                        ", IsDeleted=true"));
  EXPECT_TRUE(log.Has(Level::kInfo, "[BatchCreateCanvasElements] Element created in DB: ID=" + id3 +
                                        ", IsDeleted=true (expected=true)"));
  Result<int64_t> n = db_.Model<CanvasElementPO>().Count(ctx_);
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 250);
  std::vector<CanvasElementPO> empty;
  statements_.Clear();
  ZELNOR_EXPECT_OK(BatchCreateCanvasElements(db_handle_, ctx_, &empty));
  // An empty batch sends nothing at all, not even BEGIN and COMMIT.
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(CanvasStoreTest, UpdateWritesNamedColumnsAndRefusesOthers) {
  CanvasElementPO e = element("e1", "c1");
  ZELNOR_ASSERT_OK(CreateCanvasElement(db_handle_, ctx_, &e));
  // Deleted first, so the update below also shows that a deleted element can be written to and
  // brought back.
  ASSERT_EQ(BatchSoftDeleteCanvasElements(db_handle_, ctx_, {"e1"}).value_or(-1), 1);

  CapturedCanvasLog log;
  // False and 0 are given as values on purpose: a named column is written even when its value is
  // the zero value. The keys are logged in sorted order because they come from a std::map.
  Status st = UpdateCanvasElement(db_handle_, ctx_, "e1",
                                  {{"is_deleted", json::Value::Bool(false)},
                                   {"width", json::Value::Int(0)},
                                   {"meta_info", parsed(R"({"k":"v"})")}});
  ZELNOR_ASSERT_OK(st);
  EXPECT_TRUE(log.Has(Level::kInfo,
                      "[UpdateCanvasElement] Updating element e1 with: map[is_deleted:false "
                      "meta_info:map[k:v] width:0]"));
  EXPECT_TRUE(log.Has(Level::kInfo, "[UpdateCanvasElement] Updated element e1, rows affected: 1"));
  Result<CanvasElementPO> got = GetCanvasElement(db_handle_, ctx_, "e1");
  ZELNOR_ASSERT_OK(got);
  EXPECT_FALSE(got->IsDeleted);
  EXPECT_EQ(got->Width, 0);
  // Height was not named and keeps the 20 it was created with.
  EXPECT_EQ(got->Height, 20);
  EXPECT_EQ(canon(got->MetaInfo.text), canon(R"({"k":"v"})"));

  // Keys that are not columns, or the id, are refused before any statement.
  struct Case {
    const char* key;
  };
  // Three kinds of key: one that is no column, one that is a column but may not change, and one
  // that begins with a column name and carries SQL after it. The last shows that a key has to
  // match a column name exactly.
  for (const Case& c : {Case{"bogus"}, Case{"id"}, Case{"width = 1, canvas_id"}}) {
    log.Clear();
    statements_.Clear();
    Status refused =
        UpdateCanvasElement(db_handle_, ctx_, "e1", {{c.key, json::Value::String("x")}});
    ASSERT_FALSE(refused.ok()) << c.key;
    EXPECT_EQ(statements_.Sent(), 0u) << c.key;
    EXPECT_TRUE(log.Has(Level::kError, "[UpdateCanvasElement] Failed to update element e1: " +
                                           refused.error().Text()))
        << c.key;
  }
  got = GetCanvasElement(db_handle_, ctx_, "e1");
  ZELNOR_ASSERT_OK(got);
  // The last key named canvas_id, so the canvas of the element is read again to see that nothing
  // reached the row.
  EXPECT_EQ(got->CanvasID, "c1");

  log.Clear();
  // An unknown element gives success, so a caller that needs to know whether the row exists has to
  // look it up; the Warn line is the sole sign.
  ZELNOR_ASSERT_OK(UpdateCanvasElement(db_handle_, ctx_, "nope", {{"width", json::Value::Int(1)}}));
  EXPECT_TRUE(log.Has(Level::kWarn,
                      "[UpdateCanvasElement] WARNING: No rows updated for element nope - element "
                      "may not exist or values unchanged"));
}

TEST_F(CanvasStoreTest, ReadsSeeLiveElementsOnly) {
  std::vector<CanvasElementPO> es = {element("a", "c1"), element("b", "c1"), element("c", "c2")};
  es[0].ResourceID = "r1";
  es[1].ResourceID = "r1";
  es[2].ResourceID = "r1";
  es[0].MessageID = "m1";
  es[1].MessageID = "m1";
  es[2].MessageID = "m2";
  es[0].ZIndex = 2;
  ZELNOR_ASSERT_OK(BatchCreateCanvasElements(db_handle_, ctx_, &es));
  // A repeated id counts once and the unknown zz not at all, so the answer is the number of rows
  // changed and not the number of ids given.
  ASSERT_EQ(BatchSoftDeleteCanvasElements(db_handle_, ctx_, {"b", "b", "zz"}).value_or(-1), 1);
  // Just a counts here: b was deleted a line earlier and no longer matches the live condition.
  ASSERT_EQ(BatchSoftDeleteCanvasElements(db_handle_, ctx_, {"a", "b"}).value_or(-1), 1);
  // Sets the flag to NULL and not to false, which makes a live again through the second half of
  // the live condition.
  ASSERT_EQ(UpdateCanvasElement(db_handle_, ctx_, "a", {{"is_deleted", json::Value::Null()}}).ok(),
            true);

  Result<std::vector<CanvasElementPO>> list = ListElementsByCanvas(db_handle_, ctx_, "c1");
  ZELNOR_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);  // a NULL flag counts as live
  EXPECT_EQ(list->front().ID, "a");
  Result<CanvasElementPO> one = GetCanvasElementByResourceID(db_handle_, ctx_, "c1", "r1");
  ZELNOR_ASSERT_OK(one);
  EXPECT_EQ(one->ID, "a");
  // Across canvases the resource is shown by a, b and c; b is deleted, which leaves two.
  EXPECT_EQ(GetCanvasElementsByResourceID(db_handle_, ctx_, "r1").value().size(), 2u);
  EXPECT_EQ(GetCanvasElementsByCanvasAndMessageID(db_handle_, ctx_, "c1", "m1").value().size(), 1u);
  ZELNOR_EXPECT_OK(GetCanvasElement(db_handle_, ctx_, "b"));  // deleted ones included

  statements_.Clear();
  Result<std::map<std::string, std::vector<CanvasElementPO>>> byMessage =
      GetCanvasElementsByMessageIDs(db_handle_, ctx_, {"m1", "m2", "m3"});
  ZELNOR_ASSERT_OK(byMessage);
  EXPECT_EQ(statements_.Sent(), 1u);
  // The third id, m3, has no elements and so no key in the map; callers should use find and not at
  // for an id that may be missing.
  ASSERT_EQ(byMessage->size(), 2u);
  EXPECT_EQ(byMessage->at("m1").size(), 1u);
  EXPECT_EQ(byMessage->at("m2").size(), 1u);
  statements_.Clear();
  EXPECT_TRUE(GetCanvasElementsByMessageIDs(db_handle_, ctx_, {}).value().empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Elements made outside a message or showing no resource store empty ids there, on every canvas;
// canvases made outside a thread or project likewise. A blank id must reach none of them.
TEST_F(CanvasStoreTest, BlankIdsReadAndChangeNothing) {
  // Thread and project are left empty, so an unguarded query for a blank id would find this
  // canvas.
  CanvasPO loose{.Name = "Loose", .UserID = 2};
  ZELNOR_ASSERT_OK(CreateCanvas(db_handle_, ctx_, &loose));
  // Message and resource ids are left empty in all three, and loose-1 has an empty canvas id too;
  // these are the rows a blank id could match by accident.
  std::vector<CanvasElementPO> es = {element("text-1", "c1"), element("text-2", "c2"),
                                     element("loose-1", "")};
  ZELNOR_ASSERT_OK(BatchCreateCanvasElements(db_handle_, ctx_, &es));
  for (const std::string id : {"", "  "}) {
    SCOPED_TRACE("[" + id + "]");
    statements_.Clear();
    // Drops the value and keeps the error, so reads with different result types fit one list of
    // calls.
    const auto status = [](const auto& r) -> Status {
      if (!r) return Fail(r.error());
      return Ok();
    };
    const std::vector<std::pair<std::string, std::function<Status()>>> singles = {
        {"GetCanvas", [&] { return status(GetCanvas(db_handle_, ctx_, id)); }},
        {"GetDefaultCanvasByThread",
         [&] { return status(GetDefaultCanvasByThread(db_handle_, ctx_, id)); }},
        {"GetCanvasElement", [&] { return status(GetCanvasElement(db_handle_, ctx_, id)); }},
        {"GetCanvasElementByResourceID",
         [&] { return status(GetCanvasElementByResourceID(db_handle_, ctx_, "c1", id)); }},
        {"UpdateCanvasElement",
         [&] {
           return UpdateCanvasElement(db_handle_, ctx_, id, {{"width", json::Value::Int(5)}});
         }},
    };
    for (const auto& [name, call] : singles) {
      SCOPED_TRACE(name);
      Status st = call();
      ASSERT_FALSE(st.ok());
      // UpdateCanvasElement is held to this as well: a blank id is an error there, while a
      // well-formed id that matches no row is a success.
      EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << st.error().Text();
    }
    EXPECT_TRUE(ListCanvasesByThread(db_handle_, ctx_, id).value().empty());
    EXPECT_TRUE(ListElementsByCanvas(db_handle_, ctx_, id).value().empty());
    EXPECT_TRUE(GetCanvasElementsByCanvasID(db_handle_, ctx_, id).value().empty());
    EXPECT_TRUE(GetCanvasElementsByResourceID(db_handle_, ctx_, id).value().empty());
    EXPECT_TRUE(GetCanvasElementsByCanvasAndMessageID(db_handle_, ctx_, "c1", id).value().empty());
    EXPECT_TRUE(GetCanvasElementsByMessageIDs(db_handle_, ctx_, {id, id}).value().empty());
    // The fallback of -1 keeps a failed call from passing as a count of 0.
    EXPECT_EQ(BatchSoftDeleteCanvasElements(db_handle_, ctx_, {id}).value_or(-1), 0);
    // The element outside any canvas is not the blank canvas's to copy.
    EXPECT_TRUE(BatchDuplicateCanvasElements(db_handle_, ctx_, id, {{.ElementID = "loose-1"}})
                    .value()
                    .empty());
    EXPECT_TRUE(
        BatchDuplicateCanvasElements(db_handle_, ctx_, "c1", {{.ElementID = id}}).value().empty());
    // Starts at -1, so the 0 expected below shows that the call wrote the count even with nothing
    // to do.
    int64_t moved = -1;
    // With metadata, an unknown element fails the whole batch; a blank id has to be dropped before
    // that read, or this call would return an error.
    const std::map<std::string, json::Value> meta = {{"keep", json::Value::Int(1)}};
    ZELNOR_ASSERT_OK(UpdateCanvasElementPositions(
        db_handle_, ctx_, {{.ElementID = id, .X = 9, .MetaInfo = meta}}, &moved));
    EXPECT_EQ(moved, 0);
    // One check for the whole round, since the recorder was cleared at its start: none of the
    // calls above may have sent a statement.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // Still the one element stored without a canvas, so no copy of loose-1 was made.
  EXPECT_EQ(db_.Model<CanvasElementPO>().Where("canvas_id = ?", std::string()).Count(ctx_).value(),
            1);
  EXPECT_EQ(ListElementsByCanvas(db_handle_, ctx_, "c1").value().size(), 1u);
  EXPECT_EQ(GetCanvasElement(db_handle_, ctx_, "text-2").value().Width, 10);
}

// 70,000 ids, past the server's parameter limit if each were one: one statement.
TEST_F(CanvasStoreTest, SoftDeleteOfMoreIdsThanTheParameterLimitIsOneStatement) {
  // The two ids to delete lie near both ends of e0 to e69999, so a list cut short at the parameter
  // limit of 65535 would miss e69999.
  std::vector<CanvasElementPO> es = {element("e7", "c1"), element("e69999", "c1"),
                                     element("kept", "c1")};
  ZELNOR_ASSERT_OK(BatchCreateCanvasElements(db_handle_, ctx_, &es));
  std::vector<std::string> ids;
  for (int i = 0; i < 70000; ++i) ids.push_back("e" + std::to_string(i));
  statements_.Clear();
  Result<int64_t> deleted = BatchSoftDeleteCanvasElements(db_handle_, ctx_, ids);
  ZELNOR_ASSERT_OK(deleted);
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(statements_.Sent(), 1u);
  Result<std::vector<CanvasElementPO>> live = ListElementsByCanvas(db_handle_, ctx_, "c1");
  ASSERT_EQ(live.value().size(), 1u);
  EXPECT_EQ(live->front().ID, "kept");
  // Reads by message ids go in one statement, repeats once.
  std::vector<std::string> messages;
  for (int i = 0; i < 1000; ++i) messages.push_back("m" + std::to_string(i));
  // A repeat of the first id, which makes 1001 entries of 1000 different ids.
  messages.push_back("m0");
  statements_.Clear();
  ZELNOR_ASSERT_OK(GetCanvasElementsByMessageIDs(db_handle_, ctx_, messages));
  EXPECT_EQ(statements_.Sent(), 1u);
}

TEST_F(CanvasStoreTest, PositionUpdatesMergeMetadataAndRollBackTogether) {
  std::vector<CanvasElementPO> es = {
      element("a", "c1", 1, 1, R"({"threadId":"t-a","isThreadFirstElement":true,"keep":1})"),
      element("b", "c1", 2, 2)};
  ZELNOR_ASSERT_OK(BatchCreateCanvasElements(db_handle_, ctx_, &es));
  // The metadata tries all three cases of the merge: two thread keys that must lose to the stored
  // ones, and a new key that is added. The stored keep is not mentioned and has to survive.
  CanvasElementPositionUpdate a{.ElementID = "a",
                                .X = 5,
                                .Y = 6,
                                .Width = 7,
                                .Height = 8,
                                .ZIndex = 3,
                                .MetaInfo = std::map<std::string, json::Value>{
                                    {"threadId", json::Value::String("t-other")},
                                    {"isThreadFirstElement", json::Value::Bool(false)},
                                    {"note", json::Value::String("n")}}};
  CanvasElementPositionUpdate b{.ElementID = "b", .X = 9, .Y = 9, .Width = 1, .Height = 1};
  CanvasElementPositionUpdate ghost{.ElementID = "ghost", .X = 1};
  int64_t updated = -1;
  ZELNOR_ASSERT_OK(UpdateCanvasElementPositions(db_handle_, ctx_, {a, b, ghost}, &updated));
  // One row for a, one for b and none for ghost, which has no metadata and therefore passes
  // without an error.
  EXPECT_EQ(updated, 2);
  CanvasElementPO got = GetCanvasElement(db_handle_, ctx_, "a").value();
  EXPECT_EQ(got.PositionX, 5);
  EXPECT_EQ(got.ZIndex, 3);
  EXPECT_EQ(canon(got.MetaInfo.text),
            canon(R"({"threadId":"t-a","isThreadFirstElement":true,"keep":1,"note":"n"})"))
      << got.MetaInfo.text;

  // An unknown element with metadata fails the batch: nothing before it persists.
  CanvasElementPositionUpdate moveB{.ElementID = "b", .X = 100, .Y = 100, .Width = 1, .Height = 1};
  ghost.MetaInfo = std::map<std::string, json::Value>{{"k", json::Value::Int(1)}};
  // The order is by ascending id, so b is moved and counted before the metadata read for ghost
  // fails.
  Status st = UpdateCanvasElementPositions(db_handle_, ctx_, {moveB, ghost}, &updated);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound));
  // The count is the one reached before the failure, although that update was rolled back; after
  // an error it says nothing about what is stored.
  EXPECT_EQ(updated, 1);
  // 9 comes from the first batch; the 100 of the failed batch did not persist.
  EXPECT_EQ(GetCanvasElement(db_handle_, ctx_, "b").value().PositionX, 9);
}

TEST_F(CanvasStoreTest, DuplicationPlacesCopiesAndKeepsThreadSemantics) {
  std::vector<CanvasElementPO> es = {
      element("src", "c1", 100, 200, R"({"threadId":"t1","isThreadFirstElement":true})"),
      element("plain", "c1", 1, 2, R"({"x":1})"), element("elsewhere", "c2")};
  ZELNOR_ASSERT_OK(BatchCreateCanvasElements(db_handle_, ctx_, &es));
  CapturedCanvasLog log;
  // The first copy has both a position and an offset: the offset wins, and one non-zero part is
  // enough, so (100,200) plus (10,0) gives (110,200). The second has neither and lands at
  // (120,220). The third takes its position (7,8) as it is. The last two have no source in this
  // canvas.
  Result<std::vector<CanvasElementDuplicationResult>> r = BatchDuplicateCanvasElements(
      db_handle_, ctx_, "c1",
      {{.ElementID = "src", .PositionX = 500, .PositionY = 500, .OffsetX = 10},
       {.ElementID = "src"},
       {.ElementID = "plain", .PositionX = 7, .PositionY = 8},
       {.ElementID = "missing"},
       {.ElementID = "elsewhere"}});
  ZELNOR_ASSERT_OK(r);
  ASSERT_EQ(r->size(), 3u);
  struct Want {
    double x, y;
    std::string meta;
  };
  const Want want[] = {{110, 200, R"({"threadId":"t1","isThreadFirstElement":false})"},
                       {120, 220, R"({"threadId":"t1","isThreadFirstElement":false})"},
                       {7, 8, R"({"x":1})"}};
  // Skipped sources leave no gap or placeholder in the result, so the three copies line up with
  // the wanted values by index. To pair results with requests, callers need OriginalID.
  for (size_t i = 0; i < r->size(); ++i) {
    CanvasElementPO copy = GetCanvasElement(db_handle_, ctx_, (*r)[i].NewID).value();
    EXPECT_EQ(copy.PositionX, want[i].x) << i;
    EXPECT_EQ(copy.PositionY, want[i].y) << i;
    // A copy keeps its thread but not the mark of being the thread's first element; metadata
    // without that key is copied unchanged.
    EXPECT_EQ(canon(copy.MetaInfo.text), canon(want[i].meta)) << i;
    EXPECT_EQ(copy.CanvasID, "c1");
  }
  EXPECT_TRUE(log.Has(Level::kInfo,
                      "[DB BatchDuplicateCanvasElements] Using offset: new_pos=(110.00,200.00) = "
                      "source_pos(100.00,200.00) + offset(10.00,0.00)"));
  EXPECT_TRUE(log.Has(Level::kWarn,
                      "[DB BatchDuplicateCanvasElements] Element missing does NOT exist in ANY "
                      "canvas (may have been deleted or never created)"));
  // Both misses are skipped alike; the log is where an element in another canvas can be told from
  // one that does not exist.
  EXPECT_TRUE(log.Has(Level::kWarn,
                      "[DB BatchDuplicateCanvasElements] Element elsewhere exists but in DIFFERENT "
                      "canvas: actual_canvas_id=c2 (expected=c1), is_deleted=false, resource_id="));
  EXPECT_TRUE(
      log.Has(Level::kInfo, "[DB BatchDuplicateCanvasElements] Success: duplicated 3 elements"));

  // A database error on any copy rolls every copy back.
  Result<int64_t> before = db_.Model<CanvasElementPO>().Count(ctx_);
  statements_.Clear();
  // Statement 4 is the read of the second source, so the first copy is already inserted when the
  // fault strikes and has to be rolled back.
  statements_.FailAt(4, Errorf("injected copy fault"));  // BEGIN, read, insert, read, ...
  Result<std::vector<CanvasElementDuplicationResult>> failed = BatchDuplicateCanvasElements(
      db_handle_, ctx_, "c1", {{.ElementID = "src"}, {.ElementID = "plain"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "injected copy fault");
  EXPECT_EQ(db_.Model<CanvasElementPO>().Count(ctx_).value(), before.value());
}

// A creation that meets its name, a batch of 150 elements (two inserts), position updates and
// duplications: a fault at any statement, or a backend ended before it, leaves the canvases and
// elements as they were (the read-back of a batch only logs, so a fault there is absorbed).
TEST_F(CanvasStoreTest, AtomicitySweep) {
  const std::vector<std::string> tables = {std::string(CanvasPO::TableName()),
                                           std::string(CanvasElementPO::TableName())};
  // Hides the helper of the same name above. Ids are passed in, so repeated runs store the same
  // ids and the batch row needs no volatile column.
  auto element = [](const std::string& id) {
    CanvasElementPO e;
    e.ID = id;
    e.CanvasID = "c1";
    e.ElementType = "image";
    e.Width = 10;
    e.Height = 10;
    e.Content = orm::Json("{}");
    e.MetaInfo = orm::Json("{}");
    return e;
  };
  auto twoElements = [&](const Context& ctx) -> Status {
    for (const char* id : {"e1", "e2"}) {
      CanvasElementPO e = element(id);
      if (Status st = CreateCanvasElement(db_handle_, ctx, &e); !st) return Fail(st.error());
    }
    return Ok();
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateCanvas",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // Takes the name beforehand, so the operation swept is the conflict path with its
            // savepoint and not a plain insert.
            CanvasPO first{.Name = "Default", .ThreadID = "t1", .UserID = 7, .ProjectID = "p1"};
            return CreateCanvas(db_handle_, ctx, &first);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            CanvasPO again{.Name = "Default", .ThreadID = "t1", .UserID = 9, .ProjectID = "p9"};
            // The handle is built on the session the sweep passes in and not on db_handle_, so
            // that the operation runs on the session the sweep supplies.
            return CreateCanvas(Database(s, false), ctx, &again);
          },
          .volatile_columns = {"id"},
      },
      {
          .operation = "BatchCreateCanvasElements",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            std::vector<CanvasElementPO> elements;
            for (int i = 0; i < 150; ++i) elements.push_back(element("e" + std::to_string(i)));
            return BatchCreateCanvasElements(Database(s, false), ctx, &elements);
          },
      },
      {
          .operation = "UpdateCanvasElementPositions",
          .tables = tables,
          .setup = twoElements,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const std::vector<CanvasElementPositionUpdate> updates = {
                {.ElementID = "e1", .X = 5, .Y = 6, .Width = 7, .Height = 8, .ZIndex = 2},
                {.ElementID = "e2", .X = 1, .Y = 2, .Width = 3, .Height = 4, .ZIndex = 1}};
            int64_t updated = 0;
            return UpdateCanvasElementPositions(Database(s, false), ctx, updates, &updated);
          },
      },
      {
          .operation = "BatchDuplicateCanvasElements",
          .tables = tables,
          .setup = twoElements,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const std::vector<CanvasElementDuplication> copies = {
                {.ElementID = "e1", .OffsetX = 20}, {.ElementID = "e2", .OffsetY = 20}};
            // Adapts a result that carries a value to the plain status a row returns.
            return testsupport::SweepStatus(
                BatchDuplicateCanvasElements(Database(s, false), ctx, "c1", copies));
          },
          .volatile_columns = {"id"},
      },
      {
          // The set-up of a table that lacks its name index: a fault leaves it without, and the
          // retry adds it.
          .operation = "EnsureCanvasUniqueConstraint",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // Removes the index that the fixture's SetUp made; otherwise the operation would find
            // nothing to add.
            return testsupport::SweepStatus(
                db_.Exec(ctx, "DROP INDEX IF EXISTS idx_canvas_thread_name"));
          },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            return EnsureCanvasUniqueConstraint(Database(s, false));
          },
          .check = [&](const Context& ctx) -> Status {
            std::vector<int64_t> n;
            ZELNOR_RETURN_IF_ERROR(db_.Scan(
                ctx, &n,
                "SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_canvas_thread_name'"));
            // A count query gives one row, so the expected answer is a vector holding a single 1.
            if (n != std::vector<int64_t>{1}) return Errorf("idx_canvas_thread_name is missing");
            return Ok();
          },
      },
      {
          .operation = "EnsureCanvasElementUniqueConstraint",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // Puts the old index back, so the operation has one to drop.
            return testsupport::SweepStatus(
                db_.Exec(ctx,
                         "CREATE UNIQUE INDEX IF NOT EXISTS idx_canvas_resource_unique ON "
                         "canvas_elements (canvas_id, resource_id)"));
          },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            return EnsureCanvasElementUniqueConstraint(Database(s, false));
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/canvases", rows);
}

}  // namespace
}  // namespace zelnor::database
