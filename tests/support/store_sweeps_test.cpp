// The sweep harnesses checked on a small table of their own: a sound operation passes each, and
// the fault each sweep is there to find is found.
#include "tests/support/store_sweeps.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/status_matchers.h"

namespace zelnor::testsupport {
namespace {

// Gives the tests one small table, sweep_items, with helpers to fill it and read ids back. The
// defaults matter: Seed sets nothing but the id, so its rows all tie on rank.
class SweepHarnessTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that call alone, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(db_.ExecScript(
        ctx_,
        "CREATE TABLE sweep_items (id text PRIMARY KEY, rank int NOT NULL DEFAULT 0, "
        "status text NOT NULL DEFAULT 'done', note text NOT NULL DEFAULT '', payload jsonb, "
        "at timestamptz);"));
  }

  // The ids of the rows a query returns.
  Result<std::vector<std::string>> Ids(std::string_view sql, std::vector<orm::Arg> args) const {
    // Takes the first column as text, so a query can return any text column; the text test reads
    // note through it. Repeated rows are kept, which the id-list and paging checks depend on.
    ZELNOR_ASSIGN_OR_RETURN(orm::ResultSet rs, db_.QueryArgs(ctx_, sql, std::move(args)));
    std::vector<std::string> ids;
    for (size_t i = 0; i < rs.size(); ++i) ids.push_back(rs.At(i, 0).text());
    return ids;
  }
  Status Seed(int n) const {
    // The zero padding makes text order equal to number order: item-00002 sorts before item-00010.
    // lpad also cuts longer numbers to five characters, so n has to stay below 100,000 or the ids
    // collide on the primary key.
    return SweepStatus(db_.Exec(ctx_,
                                "INSERT INTO sweep_items (id) SELECT 'item-' || lpad(i::text, 5, "
                                "'0') FROM generate_series(1, ?) i",
                                n));
  }

  const Context ctx_ = Context::Background();
};

// The texts of the failures fn reports, which fail nothing themselves.
std::vector<std::string> FailuresOf(const std::function<void()>& fn) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // Interception covers the current thread, so a harness must report its failures from the
    // thread that calls Expect. Leaving the inner block ends it, and later failures count against
    // the test again.
    fn();
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) out.emplace_back(results.GetTestPartResult(i).message());
  return out;
}

// Whether one of the failures contains text.
::testing::AssertionResult Found(const std::vector<std::string>& failures, std::string_view text) {
  for (const std::string& f : failures) {
    if (f.find(text) != std::string::npos) return ::testing::AssertionSuccess();
  }
  // Lists the failures that did occur, which tells a sweep that found nothing from one that found
  // a different fault.
  auto out = ::testing::AssertionFailure()
             << "no failure contains \"" << text << "\" among " << failures.size() << ":";
  for (const std::string& f : failures) out << "\n  " << f;
  return out;
}

// Packs the ids into one comma-separated string that the queries split again with string_to_array,
// so an id must not contain a comma.
std::string Joined(std::span<const std::string> ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

TEST_F(SweepHarnessTest, IdListFindsOneParameterPerIdAndRepeats) {
  // Shared by the three variants below, which copy it and differ in their call alone.
  IdListRow row{
      .operation = "ReadItems",
      .tables = {"sweep_items"},
      .seed = [&](const Context&) -> Result<std::vector<std::string>> {
        ZELNOR_RETURN_IF_ERROR(Seed(3));
        return std::vector<std::string>{"item-00001", "item-00002", "item-00003"};
      },
  };
  IdListRow sound = row;
  // The whole list travels as one parameter, so its length does not meet the limit on bound
  // parameters. = ANY tests each table row once, so an id repeated in the list still returns its
  // row a single time.
  sound.call = [&](const Context&, std::span<const std::string> ids) {
    return Ids("SELECT id FROM sweep_items WHERE id = ANY(string_to_array(?, ','))",
               {std::string(Joined(ids))});
  };
  // Run without FailuresOf, so a failure reported for the sound operation fails this test
  // directly.
  IdListSweep(db_).Expect("support/sound", std::vector<IdListRow>{sound});

  IdListRow expanded = row;
  expanded.call = [&](const Context&, std::span<const std::string> ids) {
    std::string sql = "SELECT id FROM sweep_items WHERE id IN (";
    std::vector<orm::Arg> args;
    // Binds one parameter per id, and 70,000 are more than the 65,535 that one PostgreSQL
    // statement can take, so the call returns an error.
    for (const std::string& id : ids) {
      sql += args.empty() ? "?" : ", ?";
      args.emplace_back(id);
    }
    return Ids(sql + ")", std::move(args));
  };
  EXPECT_TRUE(
      Found(FailuresOf([&] { IdListSweep(db_).Expect("support/expanded", std::vector{expanded}); }),
            "70,000 ids"));

  IdListRow batched = row;  // batches of 500 with the repeats kept: a row per batch that names it
  batched.call = [&](const Context&,
                     std::span<const std::string> ids) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    // The first id sits at 0, 499, 500 and 69,999. Positions 0 and 499 share a batch and give its
    // row once, while 500 and 69,999 fall into two other batches and give it again. With the other
    // two stored ids the call returns five ids where three are wanted.
    for (size_t from = 0; from < ids.size(); from += 500) {
      const auto part = ids.subspan(from, std::min<size_t>(500, ids.size() - from));
      ZELNOR_ASSIGN_OR_RETURN(
          std::vector<std::string> got,
          Ids("SELECT id FROM sweep_items WHERE id = ANY(string_to_array(?, ','))",
              {std::string(Joined(part))}));
      out.insert(out.end(), got.begin(), got.end());
    }
    return out;
  };
  EXPECT_TRUE(
      Found(FailuresOf([&] { IdListSweep(db_).Expect("support/batched", std::vector{batched}); }),
            "not once"));
}

TEST_F(SweepHarnessTest, PagingFindsAnOrderWithoutAUniqueLastKey) {
  // The order is copied into the page function because that function outlives this lambda's
  // parameter. The last page size, 199, is one less than the 200 rows, so the second page holds a
  // single row.
  auto row = [&](std::string order) {
    return PageRow{
        .operation = "ListItems",
        .tables = {"sweep_items"},
        .rows = 200,
        .seed = [&](const Context&, int n) { return Seed(n); },
        .page = PageByOffset([this, order](const Context&, int offset, int limit) {
          return Ids("SELECT id FROM sweep_items ORDER BY " + order + " LIMIT ? OFFSET ?",
                     {limit, offset});
        }),
        .page_sizes = {20, 1, 199},
    };
  };
  // The seed leaves every rank at 0, so id alone decides the order and has to end the ORDER BY for
  // the pages to fit together.
  PagingSweep(db_).Expect("support/sound", std::vector{row("rank, id")});
  // Pages that overlap by a row: the first row of each page is the last of the one before.
  PageRow overlapping = row("rank, id");
  // The query starts one row early while the cursor still counts from the offset it was given.
  // Pages of 20 read rows 1 to 20, 20 to 39, 40 to 59 and so on, up to a last page with row 200
  // alone: 201 reads of 200 distinct rows, with row 20 read twice.
  overlapping.page = PageByOffset([this](const Context&, int offset, int limit) {
    return Ids("SELECT id FROM sweep_items ORDER BY rank, id LIMIT ? OFFSET ?",
               {limit, std::max(0, offset - 1)});
  });
  overlapping.page_sizes = {20};
  EXPECT_TRUE(Found(
      FailuresOf([&] { PagingSweep(db_).Expect("support/overlap", std::vector{overlapping}); }),
      "more than once"));
}

TEST_F(SweepHarnessTest, TextFindsARefusalAfterTheStatementAndACutText) {
  // Builds a row around a given call, so the variants differ in how they treat the text and share
  // one idea of the family's error, a message that starts with "invalid note".
  auto row =
      [&](std::function<Result<std::optional<std::string>>(const Context&, const std::string&)>
              call) {
        return TextRow{
            .operation = "SaveNote",
            .tables = {"sweep_items"},
            .call = std::move(call),
            .invalid = [](const Error& e) { return e.Text().starts_with("invalid note"); }};
      };
  // Inserts under the fixed id 'a', which works because the sweep empties the table before each
  // text. Reading the note back from the table, not echoing the argument, is what lets the sweep
  // notice a changed text.
  auto store = [&](const std::string& text) -> Result<std::optional<std::string>> {
    ZELNOR_RETURN_IF_ERROR(
        db_.Exec(ctx_, "INSERT INTO sweep_items (id, note) VALUES ('a', ?)", text));
    ZELNOR_ASSIGN_OR_RETURN(std::vector<std::string> got,
                            Ids("SELECT note FROM sweep_items WHERE id = 'a'", {}));
    return std::optional<std::string>(got.at(0));
  };
  auto valid = [](const std::string& text) {
    // NUL is legal in UTF-8, but a PostgreSQL text value cannot hold it, so it needs a test of its
    // own.
    if (text.find('\0') != std::string::npos) return false;
    // The sweep's bad texts: a lone continuation or lead byte, a surrogate.
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // The byte 0xc3 is refused only before a byte below 0x80: "ab\xc3\x28" fails on it, while
      // the 0xc3 0xa9 in the sweep's last text passes and is stored.
      if (c == 0xff || c == 0xfe || c == 0xed ||
          (c == 0xc3 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80)) {
        return false;
      }
    }
    return true;
  };
  TextRow sound =
      row([&](const Context&, const std::string& text) -> Result<std::optional<std::string>> {
        // Refusing before store is called keeps the recorder's count at 0, which the sweep demands
        // of a refusal.
        if (!valid(text)) return Fail(Error::New("invalid note"));
        return store(text);
      });
  TextSweep(db_, statements_).Expect("support/sound", std::vector{sound});
  // The server refuses the NUL: the statement was sent first.
  TextRow late = row([&](const Context&, const std::string& text) { return store(text); });
  // The refusal carries the server's message, which does not start with "invalid note", so the
  // sweep reports the wrong kind of error before it looks at the number of statements.
  EXPECT_TRUE(Found(
      FailuresOf([&] { TextSweep(db_, statements_).Expect("support/late", std::vector{late}); }),
      "not the invalid-argument one"));
  // The NUL cut off before the store.
  TextRow cut = row([&](const Context&, const std::string& text) {
    // Without a NUL, find gives npos and substr keeps the whole text. The first bad text shrinks
    // from three bytes to "a", which the server accepts, so the read-back comparison is what
    // catches it.
    return store(text.substr(0, text.find('\0')));
  });
  EXPECT_TRUE(Found(
      FailuresOf([&] { TextSweep(db_, statements_).Expect("support/cut", std::vector{cut}); }),
      "read back as"));

  // Left without a call at first, so that exact can copy the seed and then both rows get a call of
  // their own.
  BlankIdRow trimmed{.operation = "GetItem",
                     .tables = {"sweep_items"},
                     .seed = [&](const Context&) -> Result<std::string> {
                       ZELNOR_RETURN_IF_ERROR(Seed(1));
                       return std::string("item-00001");
                     }};
  BlankIdRow exact = trimmed;
  // Compares the id as given. A padded form finds no row or, with a NUL in it, is an error, and
  // the sweep takes either as no match.
  exact.call = [&](const Context&, const std::string& id) -> Result<bool> {
    ZELNOR_ASSIGN_OR_RETURN(std::vector<std::string> got,
                            Ids("SELECT id FROM sweep_items WHERE id = ?", {id}));
    return !got.empty();
  };
  TextSweep(db_, statements_).Expect("support/exact", {}, std::vector{exact});
  // Matches in two wrong ways: btrim strips spaces, tabs and newlines, so " item-00001" finds the
  // row, and the second condition is true for every row when the id is empty. A single space
  // passes neither, since it trims to an empty id and is not itself empty.
  trimmed.call = [&](const Context&, const std::string& id) -> Result<bool> {
    ZELNOR_ASSIGN_OR_RETURN(
        std::vector<std::string> got,
        Ids("SELECT id FROM sweep_items WHERE id = btrim(?, E' \\t\\n') OR ? = ''", {id, id}));
    return !got.empty();
  };
  EXPECT_TRUE(
      Found(FailuresOf([&] {
              TextSweep(db_, statements_).Expect("support/trimmed", {}, std::vector{trimmed});
            }),
            "matched the row"));
}

TEST_F(SweepHarnessTest, ReplayFindsRawUniqueViolationsAndByteComparedReplays) {
  // Create-if-absent by key: a replay compares the stored payload and time with the request's.
  auto row = [&](bool on_conflict, bool by_value) {
    ReplayRow r;
    r.operation = "PutItem";
    r.tables = {"sweep_items"};
    // The flags are captured by value because the row is used after this lambda has returned.
    r.call = [on_conflict, by_value](const Context& ctx, const orm::Session& s,
                                     const ReplayCall& c) -> Status {
      const std::string payload = ReplayJSON(c.variant);
      // Cut to the stored microseconds where the request is built (or not).
      const Time at = by_value ? Time::FromUnixMicro(c.at.UnixMicro()) : c.at;
      // With ON CONFLICT DO NOTHING a key that exists gives a count of 0 and the code goes on to
      // compare. Without it the unique violation is an error and leaves through the macro, before
      // any comparison.
      ZELNOR_ASSIGN_OR_RETURN(
          int64_t inserted,
          s.Exec(ctx,
                 std::string("INSERT INTO sweep_items (id, payload, at) VALUES (?, ?::jsonb, ?)") +
                     (on_conflict ? " ON CONFLICT (id) DO NOTHING" : ""),
                 c.key, payload, at));
      if (inserted == 1) return Ok();
      // jsonb equality ignores spacing and key order, whereas payload::text is PostgreSQL's own
      // rendering and need not match the bytes that were sent. Likewise timestamptz keeps
      // microseconds, so a finer time that was not cut first differs from its stored value.
      ZELNOR_ASSIGN_OR_RETURN(
          orm::ResultSet rs,
          s.Query(ctx,
                  by_value
                      ? "SELECT (payload = ?::jsonb AND at = ?)::text FROM sweep_items WHERE id = ?"
                      : "SELECT (payload::text = ? AND at = ?)::text FROM sweep_items WHERE id = ?",
                  payload, at, c.key));
      // A stored row that equals the request makes the replay a success; a different one, or none,
      // becomes the conflict that r.conflict recognises by its text.
      if (rs.size() == 1 && rs.At(0, 0).text() == "true") return Ok();
      return Fail(Error::New("item conflict"));
    };
    r.conflict = [](const Error& e) { return e.Text().starts_with("item conflict"); };
    r.count = [this](const Context& ctx, const std::string& key) -> Result<int64_t> {
      int64_t n = 0;
      ZELNOR_RETURN_IF_ERROR(
          db_.ScanRow(ctx, &n, "SELECT count(*) FROM sweep_items WHERE id = ?", key));
      return n;
    };
    return r;
  };
  ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("support/sound", std::vector{row(true, true)});
  // SQLSTATE 23505 is PostgreSQL's unique violation, which reaches the caller raw when the insert
  // has no ON CONFLICT clause.
  EXPECT_TRUE(Found(FailuresOf([&] {
                      ReplaySweep(db_, database_->dsn(), clock_.AsClock())
                          .Expect("support/raw", std::vector{row(false, true)});
                    }),
                    "at once: SQLSTATE 23505"));
  // Here the insert handles the conflict, but the comparison by text and uncut time treats a
  // repeat of the same request as a different one.
  EXPECT_TRUE(Found(FailuresOf([&] {
                      ReplaySweep(db_, database_->dsn(), clock_.AsClock())
                          .Expect("support/bytes", std::vector{row(true, false)});
                    }),
                    "the identical retry"));
}

TEST_F(SweepHarnessTest, PlanFindsAQueueReadThroughTheWholeTable) {
  PlanRow row{
      .operation = "ClaimItems",
      .tables = {"sweep_items"},
      .seed =
          [&](const Context& ctx) {
            // Every 10,000th of 100,000 rows is queued, so ten rows match. A plan that scans the
            // table reads far more rows than the five the query may return.
            return SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO sweep_items (id, rank, status) SELECT 'item-' || i, i, CASE WHEN i % "
                "10000 = 0 THEN 'queued' ELSE 'done' END FROM generate_series(1, 100000) i"));
          },
      .run =
          [](const Context& ctx, const orm::Session& s) {
            return SweepStatus(s.Query(ctx,
                                       "SELECT id FROM sweep_items WHERE status = 'queued' ORDER "
                                       "BY rank, id LIMIT 5 FOR UPDATE SKIP LOCKED"));
          },
      .limit = 5,
  };
  PlanSweep sweep(db_, database_->dsn(), clock_.AsClock());
  EXPECT_TRUE(Found(FailuresOf([&] { sweep.Expect("support/unindexed", std::vector{row}); }),
                    "Seq Scan on sweep_items"));
  // The partial index holds just the queued rows, already in the query's order of rank and id, so
  // five can be taken from its start without a sort. It belongs to the table and outlasts the
  // emptying and seeding of the next run.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "CREATE INDEX sweep_items_queue ON sweep_items (rank, id) WHERE status = "
               "'queued'"));
  sweep.Expect("support/indexed", std::vector{row});
}

// Rows of one seed share it while their operations only read; a row that writes has the next
// row seeded again, and so has a row of another seed.
TEST_F(SweepHarnessTest, PlanRowsOfOneSeedShareItUntilOneWrites) {
  // Counted by reference from the seed function that all the rows share, so the total shows how
  // often the harness seeded.
  int seeds = 0;
  auto seed = [&](const Context& ctx) {
    ++seeds;
    return SweepStatus(db_.Exec(ctx,
                                "INSERT INTO sweep_items (id, rank) SELECT 'item-' || i, i FROM "
                                "generate_series(1, 1000) i"));
  };
  auto read = [](const Context& ctx, const orm::Session& s) {
    return SweepStatus(s.Query(ctx, "SELECT id FROM sweep_items WHERE id = 'item-7'"));
  };
  auto write = [](const Context& ctx, const orm::Session& s) {
    return SweepStatus(s.Exec(ctx, "UPDATE sweep_items SET rank = 0 WHERE id = 'item-7'"));
  };
  auto row = [&](std::string name, auto run) {
    return PlanRow{.operation = "ReadItem",
                   .tables = {"sweep_items"},
                   .seed = seed,
                   .seed_name = std::move(name),
                   .run = run,
                   .limit = 1};
  };
  // The second and third rows reuse the first row's data. The write then forces a new seed for the
  // fourth, the name "other" forces one for the fifth, and the two unnamed rows do not share even
  // with each other.
  const std::vector<PlanRow> rows = {row("items", read), row("items", read), row("items", write),
                                     row("items", read), row("other", read), row("", read),
                                     row("", read)};
  PlanSweep(db_, database_->dsn(), clock_.AsClock()).Expect("support/shared", rows);
  // The first, after the write, the other seed, and each row without a name.
  EXPECT_EQ(seeds, 5);
  ZELNOR_ASSERT_OK_AND_ASSIGN(orm::ResultSet left,
                              db_.Query(ctx_, "SELECT rank FROM sweep_items WHERE id = 'item-7'"));
  // The seed gives item-7 the rank 7 and the write sets it to 0, so a 7 here shows that the
  // written rows were replaced.
  EXPECT_EQ(left.At(0, 0).int_value(), 7);
}

TEST_F(SweepHarnessTest, LockOrderFindsTwoWritersLockingInOppositeOrders) {
  ZELNOR_ASSERT_OK(Seed(2));
  // Each writer locks both rows, one after the other, in its own order.
  auto writer = [](std::string first, std::string second) {
    // Both ids are copied into the returned function, which runs after writer has returned. The
    // transaction holds the first row's lock until it ends, so two writers with opposite orders
    // can each wait for the row the other has.
    return [first, second](const Context& ctx, const orm::Session& s) -> Status {
      return s.Transaction(ctx, [&](orm::Session& tx) -> Status {
        ZELNOR_RETURN_IF_ERROR(
            tx.Exec(ctx, "UPDATE sweep_items SET rank = rank + 1 WHERE id = ?", first));
        ZELNOR_RETURN_IF_ERROR(
            tx.Exec(ctx, "UPDATE sweep_items SET rank = rank + 1 WHERE id = ?", second));
        return Ok();
      });
    };
  };
  // Matches a statement by its first word, so for these writers it is true from the first row lock
  // on.
  auto first_update = [](std::string_view sql) { return sql.starts_with("UPDATE"); };
  auto group = [&](std::string name, bool opposite) {
    LockOrderGroup g;
    g.name = std::move(name);
    g.options.duration = std::chrono::milliseconds(300);
    g.options.workers = 4;
    ForcedSide a{"Forward", first_update, writer("item-00001", "item-00002")};
    ForcedSide b{
        "Backward", first_update,
        opposite ? writer("item-00002", "item-00001") : writer("item-00001", "item-00002")};
    // The load runs the Forward writer alone, whose calls all lock in one order, so the opposite
    // order enters through the forced pair below. The side is captured by copy because the group
    // outlives this lambda's locals.
    g.ops = {
        {.name = "Forward", .run = [this, a](int, std::mt19937_64&) { return a.run(ctx_, db_); }}};
    g.forced = {{.a = a, .b = b}};
    return g;
  };
  LockOrderSweep sweep(db_, database_->dsn(), clock_.AsClock());
  // The same pair of writers with matching orders must pass, which shows that the deadlock
  // expected next comes from the order and not from two writers sharing rows.
  sweep.Expect(group("support/same", false));
  EXPECT_TRUE(
      Found(FailuresOf([&] { sweep.Expect(group("support/opposite", true)); }), "deadlocked"));
}

// A writer that loses to its rivals on every call of the load runs alone after it; only one that
// cannot succeed even alone fails the group.
TEST_F(SweepHarnessTest, LockOrderRunsALosingWriterAloneAfterTheLoad) {
  ZELNOR_ASSERT_OK(Seed(1));
  // Taken on the test's own thread, so the operation can tell a call made by the harness from one
  // made by a worker.
  const std::thread::id harness = std::this_thread::get_id();
  // Atomic because the operation is handed to several threads, though the increment is reached on
  // the test's thread alone.
  std::atomic<int> alone{0};
  auto group = [&](std::string name, bool can_succeed) {
    LockOrderGroup g;
    g.name = std::move(name);
    g.options.duration = std::chrono::milliseconds(100);
    g.options.workers = 2;
    // Marks the losing error as one the load may meet; the row's fate then depends on whether a
    // call ever succeeds.
    g.tolerated = [](const Error& e) { return e.Is(orm::ErrRecordNotFound); };
    // The load's calls run on its workers' threads and always lose; the harness's own call runs on
    // the test's thread.
    g.ops = {{.name = "Loser", .run = [&, can_succeed](int, std::mt19937_64&) -> Status {
                if (std::this_thread::get_id() != harness) return Fail(orm::ErrRecordNotFound);
                ++alone;
                if (!can_succeed) return Fail(orm::ErrRecordNotFound);
                ZELNOR_RETURN_IF_ERROR(db_.Exec(
                    ctx_, "UPDATE sweep_items SET rank = rank + 1 WHERE id = 'item-00001'"));
                return Ok();
              }}};
    return g;
  };
  LockOrderSweep sweep(db_, database_->dsn(), clock_.AsClock());
  sweep.Expect(group("support/loser", true));
  // Under the load every call lost, so the single count is the one lone call, which succeeded and
  // needed no repeat.
  EXPECT_EQ(alone.load(), 1);
  // Reset so that the next group's lone calls are counted from zero.
  alone = 0;
  EXPECT_TRUE(Found(FailuresOf([&] { sweep.Expect(group("support/never", false)); }),
                    "never succeeded, under the load or alone"));
  // An operation that also loses alone is called three times before the harness gives up on it.
  EXPECT_EQ(alone.load(), 3);
}

}  // namespace
}  // namespace zelnor::testsupport
