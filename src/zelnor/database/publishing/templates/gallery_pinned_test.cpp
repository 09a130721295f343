/*
 * Exercises the pinned gallery pool against a real PostgreSQL database: its table set-up, listing,
 * replacement and reorder, alone and with several connections at once. The fixture opens a
 * database for the pool and a main handle whose statements are recorded, so a test can check both
 * the rows left behind and the statements sent to get there. Concurrent tests open extra handles,
 * hold one at a chosen statement, and wait until PostgreSQL reports the others blocked before
 * letting it go on. That wait matters: without it the calls might simply run one after the other
 * and prove nothing about the locks.
 */
#include "zelnor/database/publishing/templates/gallery_pinned.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"

namespace zelnor::database {
namespace {

using Moves = std::map<int64_t, GalleryPinnedMove>;
using IDs = std::vector<int64_t>;

// The pool on an operations database of its own: a second database on the test server, on the
// fixture's clock and recorder.
class GalleryPinnedTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before a database is created.
    if (IsSkipped() || HasFatalFailure()) return;
    Result<std::unique_ptr<testsupport::TestDatabase>> ops =
        testsupport::TestDatabase::Create(std::getenv("ZELNOR_TEST_POSTGRES_DSN"));
    ZELNOR_ASSERT_OK(ops);
    opsDatabase_ = std::move(*ops);
    ops_ = Handle(statements_.Observer());
    Status st = EnsureGalleryPinnedTemplatesTable(ops_);
    ZELNOR_ASSERT_OK(st);
    // Set-up sends its own statements through the same recorder; clearing them lets a test see
    // only what it caused.
    statements_.Clear();
  }
  void TearDown() override {
    // Sessions are closed before the database object they connect to is destroyed, and the base
    // fixture, whose clock and recorder the handles use, is torn down last.
    for (OperationsDatabase& h : others_) h.DB.Close();
    ops_.DB.Close();
    ops_ = OperationsDatabase();
    opsDatabase_.reset();
    PostgresSessionTest::TearDown();
  }

  // A handle on the operations database with its own pool; statements pass observer.
  OperationsDatabase Handle(orm::StatementObserver observer = {}) {
    orm::Options options;
    options.clock = clock_.AsClock();
    if (observer.before || observer.after) options.observer = std::move(observer);
    Result<orm::Session> s = orm::Open(ctx_, "postgres", opsDatabase_->dsn(), options);
    // A fatal assertion cannot be used in a function that returns a value, so a failed open is
    // recorded here and the next line falls back to a default session instead of reading an absent
    // result.
    ZELNOR_EXPECT_OK(s) << (s ? "" : s.error().Text());
    return OperationsDatabase(s.value_or(orm::Session()), false);
  }
  OperationsDatabase& Other(orm::StatementObserver observer = {}) {
    others_.push_back(Handle(std::move(observer)));
    return others_.back();
  }

  // A pool of the given template ids and stored indexes.
  void Pool(const IDs& templates, const IDs& indexes) {
    // Needs an index for each template, since indexes[i] is read for every i. It goes through
    // ReplaceGalleryPinned, so rows from an earlier case or round are removed, and two empty lists
    // leave an empty pool.
    std::vector<GalleryPinnedTemplatePO> rows;
    for (size_t i = 0; i < templates.size(); ++i) {
      GalleryPinnedTemplatePO r;
      r.TemplateID = templates[i];
      r.SortIndex = indexes[i];
      r.CreatedBy = 42;
      rows.push_back(r);
    }
    Status st = ReplaceGalleryPinned(ops_, ctx_, &rows);
    ZELNOR_ASSERT_OK(st);
    // Drops the DELETE and INSERT just sent, so that a later Writes() counts only the call under
    // test.
    statements_.Clear();
  }

  // (template id, sort index) of every row in pool order.
  std::vector<std::pair<int64_t, int64_t>> Rows() {
    Result<std::vector<GalleryPinnedTemplatePO>> rows = ListGalleryPinned(ops_, ctx_);
    ZELNOR_EXPECT_OK(rows);
    std::vector<std::pair<int64_t, int64_t>> out;
    if (rows) {
      for (const GalleryPinnedTemplatePO& r : *rows) out.emplace_back(r.TemplateID, r.SortIndex);
    }
    return out;
  }
  // The template ids in pool order.
  IDs Order() {
    IDs ids;
    for (const auto& [id, index] : Rows()) ids.push_back(id);
    return ids;
  }
  // Counts statements, not rows: a replacement by three rows gives 2, one DELETE and one INSERT.
  // LOCK and SELECT are not counted, so Rows() may be called before Writes() without changing the
  // result.
  size_t Writes() {
    size_t n = 0;
    for (const std::string& sql : statements_.Sql()) {
      if (sql.starts_with("UPDATE") || sql.starts_with("INSERT") || sql.starts_with("DELETE")) ++n;
    }
    return n;
  }

  const Context ctx_ = Context::Background();
  std::unique_ptr<testsupport::TestDatabase> opsDatabase_;
  OperationsDatabase ops_;
  // A deque because Other() hands out references: push_back on a deque leaves references to
  // earlier elements valid, where a vector could move them.
  std::deque<OperationsDatabase> others_;
};

TEST_F(GalleryPinnedTest, TableCreatedOnceAndNeverAltered) {
  Result<std::vector<orm::IndexInfo>> indexes = ops_.DB.Indexes(ctx_, "gallery_pinned_templates");
  ZELNOR_ASSERT_OK(indexes);
  std::string shape;
  for (const orm::IndexInfo& i : *indexes) {
    shape += i.name + (i.unique ? " unique" : "") + ";";
  }
  // Matches the end of an index name together with its flag. The next check has the semicolon
  // right after sort_index, so it also requires that index not to be unique: rows may share a sort
  // index, and id then decides their order.
  EXPECT_NE(shape.find("template_id unique;"), std::string::npos) << shape;
  EXPECT_NE(shape.find("sort_index;"), std::string::npos) << shape;
  // A table that exists is left as it is, even one of another shape.
  Result<int64_t> r = ops_.DB.Exec(ctx_, "DROP TABLE gallery_pinned_templates");
  ZELNOR_ASSERT_OK(r);
  r = ops_.DB.Exec(ctx_, "CREATE TABLE gallery_pinned_templates (id bigint)");
  ZELNOR_ASSERT_OK(r);
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureGalleryPinnedTemplatesTable(ops_));
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_FALSE(sql.starts_with("ALTER") || sql.starts_with("CREATE")) << sql;
  }
}

TEST_F(GalleryPinnedTest, ListCountAndReplace) {
  EXPECT_EQ(Rows().size(), 0u);
  std::vector<GalleryPinnedTemplatePO> rows(3);
  // Index 0 is given to the second row, and the other two share index 1, so the expected order
  // tests both the sort index and the tie broken by id.
  rows[0].TemplateID = 30, rows[0].SortIndex = 1, rows[0].CreatedBy = 7;
  rows[1].TemplateID = 10, rows[1].SortIndex = 0, rows[1].CreatedBy = 7;
  rows[2].TemplateID = 20, rows[2].SortIndex = 1, rows[2].CreatedBy = 8;
  statements_.Clear();
  ZELNOR_ASSERT_OK(ReplaceGalleryPinned(ops_, ctx_, &rows));
  // One DELETE and one insert of every row.
  EXPECT_EQ(Writes(), 2u);
  for (const GalleryPinnedTemplatePO& r : rows) {
    EXPECT_GT(r.ID, 0);
    EXPECT_FALSE(r.CreatedAt.IsZero());
    EXPECT_FALSE(r.UpdatedAt.IsZero());
  }
  // sort_index, then id: 30 was inserted before 20.
  EXPECT_EQ(Order(), (IDs{10, 30, 20}));
  Result<int64_t> n = CountGalleryPinned(ops_, ctx_);
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 3);

  // Two rows of one template fail and keep the old pool.
  std::vector<GalleryPinnedTemplatePO> twice(2);
  // The sort indexes differ (0 and 1), so it is the unique index on the template id that refuses
  // the second row. By then the DELETE has run in the same transaction, and the rollback brings
  // the old rows back.
  twice[0].TemplateID = 5, twice[1].TemplateID = 5, twice[1].SortIndex = 1;
  Status st = ReplaceGalleryPinned(ops_, ctx_, &twice);
  EXPECT_FALSE(st.ok());
  // The insert works on a copy that is moved into the caller's vector only after the commit, so a
  // failed call leaves the caller's ids at zero.
  EXPECT_EQ(twice[0].ID, 0);
  EXPECT_EQ(Order(), (IDs{10, 30, 20}));

  // An empty list empties the pool.
  std::vector<GalleryPinnedTemplatePO> none;
  // With no rows the transaction ends after the DELETE; no insert is attempted, and so no batch
  // size of zero is passed.
  ZELNOR_ASSERT_OK(ReplaceGalleryPinned(ops_, ctx_, &none));
  EXPECT_EQ(Rows().size(), 0u);
}

TEST_F(GalleryPinnedTest, Reorder) {
  struct Case {
    const char* name;
    IDs templates;
    IDs indexes;
    IDs order;
    Moves want;
    std::vector<std::pair<int64_t, int64_t>> after;  // pool order
    size_t updates;
  };
  // One UPDATE is expected for each template in want, and a template already at its position
  // appears in neither. In the reversed case 2 stays at index 1, so only 3 (2 to 0) and 1 (0 to 2)
  // are written. Closing gaps writes too, although the order stays the same: indexes 5 and 9
  // become 0 and 1.
  const Case cases[] = {
      {"an empty pool", {}, {}, {}, {}, {}, 0},
      {"already in place", {1, 2, 3}, {0, 1, 2}, {1, 2, 3}, {}, {{1, 0}, {2, 1}, {3, 2}}, 0},
      {"gaps closed", {1, 2}, {5, 9}, {1, 2}, {{1, {5, 0}}, {2, {9, 1}}}, {{1, 0}, {2, 1}}, 2},
      {"reversed",
       {1, 2, 3},
       {0, 1, 2},
       {3, 2, 1},
       {{3, {2, 0}}, {1, {0, 2}}},
       {{3, 0}, {2, 1}, {1, 2}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool(c.templates, c.indexes);
    Result<Moves> got = ReorderGalleryPinned(ops_, ctx_, c.order);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(Rows(), c.after);
    EXPECT_EQ(Writes(), c.updates);
  }
}

TEST_F(GalleryPinnedTest, ReorderRefusals) {
  struct Case {
    const char* name;
    IDs order;
    std::string want;
  };
  // The length is compared first, then the entries from left to right. {1, 9, 8} therefore names 9
  // and not 8, and {2, 2, 9} stops at the second 2 before it reaches the unknown 9. {3, 1, 3} has
  // the right length and only known ids, so only the check for repeats can refuse it.
  const Case cases[] = {
      {"two of three", {1, 2}, "gallery pinned reorder: set size mismatch (have 3, got 2)"},
      {"four of three", {1, 2, 3, 4}, "gallery pinned reorder: set size mismatch (have 3, got 4)"},
      {"outside the pool", {1, 9, 8}, "gallery pinned reorder: template_id 9 not in current pool"},
      // One repeated and another left out: refused, never two rows at one position.
      {"a repeat", {3, 1, 3}, "gallery pinned reorder: template_id 3 repeated"},
      {"a repeat before a stranger", {2, 2, 9}, "gallery pinned reorder: template_id 2 repeated"},
  };
  // One pool serves all the cases, because a refused reorder must leave it as it was; the row
  // check at the end of each pass confirms that.
  Pool({1, 2, 3}, {0, 1, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Result<Moves> got = ReorderGalleryPinned(ops_, ctx_, c.order);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(Writes(), 0u);
    EXPECT_EQ(Rows(), (std::vector<std::pair<int64_t, int64_t>>{{1, 0}, {2, 1}, {3, 2}}));
  }
  // A failed update rolls the moves before it back.
  Pool({1, 2, 3}, {0, 1, 2});
  // For {3, 2, 1} the first UPDATE puts 3 at index 0, 2 is skipped, and the failing one is the
  // move of 1 to index 2.
  statements_.FailAt(5, Errorf("injected"));  // BEGIN, the lock, the read, two UPDATEs
  Result<Moves> got = ReorderGalleryPinned(ops_, ctx_, {3, 2, 1});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "injected");
  // Had the first UPDATE survived, 1 and 3 would both be at index 0 and the order would read 1, 3,
  // 2.
  EXPECT_EQ(Order(), (IDs{1, 2, 3}));
}

// The reorder locks the pool before it compares: a reorder that starts while another holds the
// rows waits, then compares with what the first wrote. Both orders of the two.
TEST_F(GalleryPinnedTest, TwoReordersRunOneAfterTheOther) {
  const IDs orders[2] = {{3, 1, 2, 4}, {2, 4, 3, 1}};
  for (int first = 0; first < 2; ++first) {
    SCOPED_TRACE(first);
    Pool({1, 2, 3, 4}, {0, 1, 2, 3});
    // Stopping at the first UPDATE holds a at the point where it has the table lock and has read
    // and locked the rows, but has changed nothing yet.
    testsupport::StatementPause beforeWrite(testsupport::NthStatement("UPDATE", 1));
    OperationsDatabase& a = Other(beforeWrite.Observer());
    OperationsDatabase& b = Other();
    Result<Moves> ra = Moves{};
    std::thread t([&] { ra = ReorderGalleryPinned(a, ctx_, orders[first]); });
    ASSERT_TRUE(beforeWrite.WaitReached());  // a holds the rows
    Result<Moves> rb = Moves{};
    // The first statement b sends in its transaction is LOCK TABLE, so it stops there, before its
    // own read; the rows it later compares with are those a committed.
    std::thread u([&] { rb = ReorderGalleryPinned(b, ctx_, orders[1 - first]); });
    // b waits for a's row locks.
    bool waiting = false;
    // Polls for up to about 15 s (3000 tries, 5 ms apart) on the main handle, which takes no part
    // in the reorders. Releasing a before b is seen waiting could let b start after the commit,
    // and the overlap would go untested.
    for (int i = 0; i < 3000 && !waiting; ++i) {
      Result<orm::ResultSet> rs = ops_.DB.Query(
          ctx_,
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
          "wait_event_type = 'Lock'");
      waiting = rs.has_value() && rs->At(0, 0).int_value() > 0;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waiting);
    beforeWrite.Release();
    t.join();
    u.join();
    ZELNOR_ASSERT_OK(ra);
    ZELNOR_ASSERT_OK(rb);
    // The second compared with the first's order: its moves start from there.
    EXPECT_EQ(Order(), orders[1 - first]);
    // In the first round a leaves {3, 1, 2, 4}, and b then moves 2 from index 2 to 0. A reorder
    // that had read the starting pool would report 1 as the old index of 2, and this check would
    // fail.
    const IDs& from = orders[first];
    for (const auto& [id, move] : *rb) {
      const int64_t was = std::find(from.begin(), from.end(), id) - from.begin();
      EXPECT_EQ(move.Old, was) << id;
    }
    std::set<int64_t> positions;
    for (const auto& [id, index] : Rows()) positions.insert(index);
    EXPECT_EQ(positions, (std::set<int64_t>{0, 1, 2, 3}));
  }
}

// Waits until n sessions of the operations database wait on a lock; false after about 15 s.
bool LocksAwaited(const OperationsDatabase& db, const Context& ctx, int n) {
  for (int i = 0; i < 3000; ++i) {
    Result<orm::ResultSet> rs =
        db.DB.Query(ctx,
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "wait_event_type = 'Lock'");
    // Counts the waiting sessions of this one database, so n includes those already blocked: a
    // test that has one waiter and starts another asks for 2. A failed query counts as not yet and
    // is tried again.
    if (rs.has_value() && rs->At(0, 0).int_value() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A replacement and a reorder that meet: the first is held just before its commit, the second
// starts and waits, then the first commits. Whichever came first, the second works on what the
// first committed and both succeed.
TEST_F(GalleryPinnedTest, ReplacementAndReorderCrossed) {
  IDs replaced;
  for (int64_t id = 1001; id <= 1300; ++id) replaced.push_back(id);
  // With 300 rows, position i becomes 299 - i, which never equals i, so the reorder has to update
  // every row.
  const IDs reversed(replaced.rbegin(), replaced.rend());
  auto replacement = [&](const OperationsDatabase& h) {
    std::vector<GalleryPinnedTemplatePO> rows;
    for (size_t i = 0; i < replaced.size(); ++i) {
      GalleryPinnedTemplatePO r;
      r.TemplateID = replaced[i];
      r.SortIndex = static_cast<int64_t>(i);
      r.CreatedBy = 7;
      rows.push_back(r);
    }
    return testsupport::ErrorOf(ReplaceGalleryPinned(h, ctx_, &rows));
  };
  struct Case {
    const char* name;
    bool replacementFirst;
    IDs pool;   // before both
    IDs order;  // the reorder's list
    IDs after;  // the pool's order after both
  };
  // In the first case the pool starts with 3 rows while the reorder lists 300, so it succeeds only
  // if it reads after the replacement commits; an earlier read would end in a size mismatch. In
  // the second the replacement comes last, so its own order is what remains.
  const Case cases[] = {
      {"the replacement held, then a reorder of its rows", true, {1, 2, 3}, reversed, reversed},
      {"a reorder held, then a replacement", false, replaced, reversed, replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IDs indexes;
    for (size_t i = 0; i < c.pool.size(); ++i) indexes.push_back(static_cast<int64_t>(i));
    Pool(c.pool, indexes);
    // At COMMIT the held call has sent its writes and still has its locks, so the second call can
    // neither see its rows nor get past LOCK TABLE.
    testsupport::StatementPause beforeCommit(testsupport::NthStatement("COMMIT", 1));
    OperationsDatabase& held = Other(beforeCommit.Observer());
    OperationsDatabase& second = Other();
    Error heldErr, secondErr;
    auto reorder = [&](const OperationsDatabase& h) {
      return testsupport::ErrorOf(ReorderGalleryPinned(h, ctx_, c.order));
    };
    std::thread t([&] { heldErr = c.replacementFirst ? replacement(held) : reorder(held); });
    ASSERT_TRUE(beforeCommit.WaitReached());
    std::thread u([&] { secondErr = c.replacementFirst ? reorder(second) : replacement(second); });
    EXPECT_TRUE(LocksAwaited(ops_, ctx_, 1));
    beforeCommit.Release();
    t.join();
    u.join();
    EXPECT_TRUE(heldErr.IsNil()) << heldErr.Text();
    EXPECT_TRUE(secondErr.IsNil()) << secondErr.Text();
    EXPECT_EQ(Order(), c.after);
  }
}

// A pool whose physical order is the reverse of its id order, one row held by a third session: a
// reorder waits on that row, a replacement starts behind it, and the third session commits. Both
// succeed; no deadlock.
TEST_F(GalleryPinnedTest, ReplacementBehindAWaitingReorder) {
  // Rows go in from id 300 down to 1 with sort_index 300 - id, so id 300 is first in the pool and
  // id 1 last. The reorder to 1..300 therefore moves every row.
  Result<int64_t> r = ops_.DB.Exec(
      ctx_,
      "INSERT INTO gallery_pinned_templates (id, template_id, sort_index, created_at, updated_at, "
      "created_by) SELECT g, g, 300 - g, now(), now(), 7 FROM generate_series(300, 1, -1) g");
  ZELNOR_ASSERT_OK(r);
  IDs order;
  for (int64_t id = 1; id <= 300; ++id) order.push_back(id);
  IDs replaced;
  for (int64_t id = 1001; id <= 1300; ++id) replaced.push_back(id);

  testsupport::StatementPause holding(testsupport::NthStatement("COMMIT", 1));
  OperationsDatabase& third = Other(holding.Observer());
  std::thread h([&] {
    Status st = third.DB.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      // FOR UPDATE on one row takes only a ROW SHARE lock on the table, which does not conflict
      // with the pool's lock. The reorder thus gets the pool's lock and then waits at row 150 in
      // its locking read.
      Result<orm::ResultSet> rs =
          tx.Query(ctx_, "SELECT id FROM gallery_pinned_templates WHERE id = 150 FOR UPDATE");
      if (!rs) return Fail(rs.error());
      return Ok();
    });
    ZELNOR_EXPECT_OK(st);
  });
  ASSERT_TRUE(holding.WaitReached());

  OperationsDatabase& reorderer = Other();
  OperationsDatabase& replacer = Other();
  Error reorderErr, replaceErr;
  std::thread t(
      [&] { reorderErr = testsupport::ErrorOf(ReorderGalleryPinned(reorderer, ctx_, order)); });
  EXPECT_TRUE(LocksAwaited(ops_, ctx_, 1));
  // The replacement waits at LOCK TABLE, before it has locked any row. The waits form a chain,
  // replacement on reorder on third session, with no way back, so releasing the third lets both
  // finish.
  std::thread u([&] {
    std::vector<GalleryPinnedTemplatePO> rows;
    for (size_t i = 0; i < replaced.size(); ++i) {
      GalleryPinnedTemplatePO row;
      row.TemplateID = replaced[i];
      row.SortIndex = static_cast<int64_t>(i);
      row.CreatedBy = 8;
      rows.push_back(row);
    }
    replaceErr = testsupport::ErrorOf(ReplaceGalleryPinned(replacer, ctx_, &rows));
  });
  EXPECT_TRUE(LocksAwaited(ops_, ctx_, 2));
  holding.Release();
  h.join();
  t.join();
  u.join();
  EXPECT_TRUE(reorderErr.IsNil()) << reorderErr.Text();
  EXPECT_TRUE(replaceErr.IsNil()) << replaceErr.Text();
  Result<int64_t> n = CountGalleryPinned(ops_, ctx_);
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 300);
}

// Eight connections reordering at once with different permutations leave one of them whole.
TEST_F(GalleryPinnedTest, EightReordersAtOnceLeaveOneOrder) {
  const IDs pool = {11, 12, 13, 14, 15, 16, 17, 18};
  std::vector<IDs> orders;
  // A fixed seed keeps the eight permutations the same from run to run with the same standard
  // library, so a failure can be repeated.
  std::mt19937 rng(20261217);
  for (int i = 0; i < 8; ++i) {
    IDs o = pool;
    std::shuffle(o.begin(), o.end(), rng);
    orders.push_back(o);
  }
  std::vector<OperationsDatabase*> handles;
  // The handles are opened once and reused in each round; the pointers stay valid while others_
  // grows.
  for (int i = 0; i < 8; ++i) handles.push_back(&Other());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Pool(pool, {0, 1, 2, 3, 4, 5, 6, 7});
    std::vector<Error> errors(8);
    testsupport::RunAtOnce(8, [&](int i) {
      // Each task writes only its own element of a vector that is not resized meanwhile, so the
      // results need no mutex.
      errors[i] = testsupport::ErrorOf(ReorderGalleryPinned(*handles[i], ctx_, orders[i]));
    });
    for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
    const IDs now = Order();
    // Which reorder commits last is not fixed, so any of the eight orders is accepted; a mixture
    // of two is meant to match none. The position count then shows that no two rows share an
    // index.
    EXPECT_NE(std::find(orders.begin(), orders.end(), now), orders.end());
    std::set<int64_t> positions;
    for (const auto& [id, index] : Rows()) positions.insert(index);
    EXPECT_EQ(positions.size(), pool.size());
  }
}

TEST_F(GalleryPinnedTest, ADoneContextSendsNoStatement) {
  Pool({1}, {0});
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, stop] = WithTimeout(ctx_, std::chrono::nanoseconds(1));
  // Spins until the one-nanosecond timeout has taken effect, so the calls below start with a
  // context that is already done rather than one that expires on the way.
  while (expired.Err().IsNil()) {
  }
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"ListGalleryPinned",
       [&](const Context& c) { return testsupport::ErrorOf(ListGalleryPinned(ops_, c)); }},
      {"CountGalleryPinned",
       [&](const Context& c) { return testsupport::ErrorOf(CountGalleryPinned(ops_, c)); }},
      {"ReplaceGalleryPinned",
       [&](const Context& c) {
         std::vector<GalleryPinnedTemplatePO> rows(1);
         rows[0].TemplateID = 2;
         return testsupport::ErrorOf(ReplaceGalleryPinned(ops_, c, &rows));
       }},
      {"ReorderGalleryPinned",
       [&](const Context& c) { return testsupport::ErrorOf(ReorderGalleryPinned(ops_, c, {1})); }},
  };
  for (const auto& [name, op] : ops) {
    for (const Context* c : {&cancelled, &expired}) {
      SCOPED_TRACE(name);
      statements_.Clear();
      Error err = op(*c);
      ASSERT_FALSE(err.IsNil());
      // The error must be the context's own, so a cancelled call and an expired one can be told
      // apart by the caller.
      EXPECT_TRUE(err.Is(c->Err())) << err.Text();
      // Zero statements means that not even a BEGIN went out for the two calls that use a
      // transaction.
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  // Read with the live context: the replacement by template 2 left no trace.
  EXPECT_EQ(Order(), (IDs{1}));
}

}  // namespace
}  // namespace zelnor::database
