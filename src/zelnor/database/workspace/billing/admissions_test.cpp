/*
 * Tests saving and reading of billing admissions against a PostgreSQL table made from the record.
 * The tests call the store functions through store_ and check the outcome through db_, which
 * shares its session. The recorder statements_ shows which SQL a call sent and can make a chosen
 * statement fail; it has to be cleared before the call being judged, or earlier statements count
 * too. The cases run from input limits, replays and conflicts to blank keys, finished contexts,
 * injected faults and connections racing for one key.
 */
#include "zelnor/database/workspace/billing/admissions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Both texts are compared whole with what SavePlomBillingAdmission returns, so a reworded message
// there has to be changed here as well.
constexpr char kInvalid[] = "invalid plom billing admission";
constexpr char kConflict[] = "plom billing admission conflict";

// The parentheses ask for n copies of fill; braces would be read as a list of single bytes.
orm::Bytes BytesOf(size_t n, uint8_t fill = 'x') { return orm::Bytes(n, fill); }

// The default payload holds a zero byte and 0xff, which is never valid UTF-8: payloads are raw
// bytes, and only the two keys must be storable text. CreatedAt is left zero, so a save fills it
// in.
PlomBillingAdmissionPO Admission(std::string kind, std::string op, orm::Bytes snapshot = {'{', '}'},
                                 orm::Bytes payload = {0x00, 0x01, 0xff}) {
  return PlomBillingAdmissionPO{
      std::move(kind), std::move(op), std::move(snapshot), std::move(payload), {}};
}

class BillingAdmissionsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The host creates plom_billing_admissions; the test makes it from the record.
    Status st = db_.AutoMigrate<PlomBillingAdmissionPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
  }

  // A failed count gives -1, which no table can have, so the caller's comparison fails along with
  // the check here.
  int64_t Rows() {
    Result<int64_t> n = db_.Model<PlomBillingAdmissionPO>().Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    return n.value_or(-1);
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Tries each limit at its last accepted and first refused size. The row count is checked after
// each case, so a refused save that still wrote would be caught at its own case.
TEST_F(BillingAdmissionsTest, LimitsOnEveryField) {
  struct Case {
    const char* name;
    PlomBillingAdmissionPO row;
    bool accepted;
  };
  const std::string k64(64, 'k'), id128(128, 'i');
  // Operation ids differ between the cases, so an accepted row cannot turn a later case into a
  // replay or conflict. The no-break space is white space outside ASCII: trimming removes it, the
  // trimmed length no longer matches and the key is refused. Five of the cases are accepted, so
  // the table ends with five rows.
  const Case cases[] = {
      {"kind of 64 bytes", Admission(k64, "op-a"), true},
      {"kind of 65 bytes", Admission(k64 + "k", "op-b"), false},
      {"operation id of 128 bytes", Admission("gen", id128), true},
      {"operation id of 129 bytes", Admission("gen", id128 + "i"), false},
      {"kind with a trailing blank", Admission("gen ", "op-c"), false},
      {"kind with a leading tab", Admission("\tgen", "op-d"), false},
      {"operation id with a trailing newline", Admission("gen", "op-e\n"), false},
      {"operation id with a trailing no-break space", Admission("gen", "op-e\u00a0"), false},
      {"blank kind", Admission("   ", "op-f"), false},
      {"empty kind", Admission("", "op-g"), false},
      {"empty operation id", Admission("gen", ""), false},
      {"inner blank is kept", Admission("gen eration", "op h"), true},
      {"empty snapshot", Admission("gen", "op-i", {}), false},
      {"snapshot of 4,096 bytes", Admission("gen", "op-j", BytesOf(4096)), true},
      {"snapshot of 4,097 bytes", Admission("gen", "op-k", BytesOf(4097)), false},
      {"empty payload", Admission("gen", "op-l", {'s'}, {}), false},
      {"payload of 1,048,576 bytes", Admission("gen", "op-m", {'s'}, BytesOf(1048576)), true},
      {"payload of 1,048,577 bytes", Admission("gen", "op-n", {'s'}, BytesOf(1048577)), false},
  };
  int64_t stored = 0;
  for (const Case& c : cases) {
    // A copy, because a save writes CreatedAt into the row it is given.
    PlomBillingAdmissionPO row = c.row;
    Status st = SavePlomBillingAdmission(store_, ctx_, &row);
    if (c.accepted) {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
      ++stored;
      Result<std::optional<PlomBillingAdmissionPO>> got =
          GetPlomBillingAdmission(store_, ctx_, row.Kind, row.OperationID);
      // The outer check is for a read without error, the inner one for a row found. Both have to
      // hold before the payload is dereferenced.
      ASSERT_TRUE(got.has_value()) << c.name;
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ((*got)->Payload, row.Payload) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), kInvalid) << c.name;
      EXPECT_TRUE(row.CreatedAt.IsZero()) << c.name;  // refused before anything else
    }
    EXPECT_EQ(Rows(), stored) << c.name;
  }
  // The null test comes first in the validation, before any field is looked at.
  Status missing = SavePlomBillingAdmission(store_, ctx_, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), kInvalid);
  EXPECT_EQ(Rows(), stored);
}

// The table keeps the time of the first save, while the caller's own row gets the time of the
// call.
TEST_F(BillingAdmissionsTest, ReplaySucceedsAndKeepsTheFirstCreatedAt) {
  const Time first = clock_.StoredNow();
  PlomBillingAdmissionPO row = Admission("generation", "op-1");
  ZELNOR_ASSERT_OK(SavePlomBillingAdmission(store_, ctx_, &row));
  EXPECT_TRUE(row.CreatedAt.Equal(first));  // the caller's row is filled
  // An offset of zero means the time filled in is in UTC.
  EXPECT_EQ(row.CreatedAt.Offset(), 0);

  // Moves the clock so that the two saves have different times; with equal ones, the check that
  // the first is kept would prove nothing.
  clock_.Advance(std::chrono::hours(1));
  PlomBillingAdmissionPO again = Admission("generation", "op-1");
  Status st = SavePlomBillingAdmission(store_, ctx_, &again);
  ZELNOR_ASSERT_OK(st);
  // The store fills a zero CreatedAt before it tries the insert, so a replay's row carries the
  // later time even though nothing is written.
  EXPECT_TRUE(again.CreatedAt.Equal(clock_.StoredNow()));

  Result<std::optional<PlomBillingAdmissionPO>> got =
      GetPlomBillingAdmission(store_, ctx_, "generation", "op-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->CreatedAt.Equal(first));
  EXPECT_EQ(Rows(), 1);

  // A given CreatedAt is kept as given.
  PlomBillingAdmissionPO dated = Admission("generation", "op-2");
  dated.CreatedAt = Time::Date(2020, 1, 2, 3, 4, 5, 0, 0);
  ZELNOR_ASSERT_OK(SavePlomBillingAdmission(store_, ctx_, &dated));
  got = GetPlomBillingAdmission(store_, ctx_, "generation", "op-2");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->CreatedAt.Equal(dated.CreatedAt));
}

// A key that is already taken accepts only the same bytes again, and a refused attempt leaves the
// stored row alone.
TEST_F(BillingAdmissionsTest, DifferentBytesUnderAnExistingKeyConflict) {
  PlomBillingAdmissionPO row = Admission("generation", "op-1", {'a', 'b'}, {1, 2, 3});
  ZELNOR_ASSERT_OK(SavePlomBillingAdmission(store_, ctx_, &row));

  struct Case {
    const char* name;
    PlomBillingAdmissionPO row;
  };
  // The longer payload begins with the stored bytes and adds a zero, so a comparison that stopped
  // at the shorter length or at a zero byte would take it for a replay. The last case changes the
  // snapshot alone, which must be enough for a conflict.
  const Case cases[] = {
      {"one payload byte changed", Admission("generation", "op-1", {'a', 'b'}, {1, 2, 4})},
      {"payload one byte longer", Admission("generation", "op-1", {'a', 'b'}, {1, 2, 3, 0})},
      {"snapshot changed", Admission("generation", "op-1", {'a', 'c'}, {1, 2, 3})},
  };
  // Nil in the first round, when there is no earlier error to compare with.
  Error previous;
  for (const Case& c : cases) {
    PlomBillingAdmissionPO attempt = c.row;
    Status st = SavePlomBillingAdmission(store_, ctx_, &attempt);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), kConflict) << c.name;
    // A new error each time, not a shared sentinel.
    EXPECT_FALSE(!previous.IsNil() && st.error().Is(previous)) << c.name;
    previous = st.error();
  }
  Result<std::optional<PlomBillingAdmissionPO>> got =
      GetPlomBillingAdmission(store_, ctx_, "generation", "op-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Payload, row.Payload);
  EXPECT_EQ((*got)->Snapshot, row.Snapshot);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(BillingAdmissionsTest, ReadOfAMissingAdmissionIsNoneWithoutError) {
  PlomBillingAdmissionPO row = Admission("generation", "op-1");
  ZELNOR_ASSERT_OK(SavePlomBillingAdmission(store_, ctx_, &row));
  // Each pair differs from the stored key in one part. The kind with a trailing blank is not
  // blank, so it is looked up as given: the read does not trim, and no row matches.
  for (auto [kind, op] : {std::pair{"generation", "op-2"}, std::pair{"upscale", "op-1"},
                          std::pair{"generation ", "op-1"}}) {
    Result<std::optional<PlomBillingAdmissionPO>> got =
        GetPlomBillingAdmission(store_, ctx_, kind, op);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_FALSE(got->has_value()) << kind << "/" << op;
  }
}

// Blank kinds and operation ids from callers name no admission: a row that reached the host's
// table with an empty operation id is not read by them, and nothing is written or sent.
TEST_F(BillingAdmissionsTest, BlankKeysReadAndWriteNothing) {
  PlomBillingAdmissionPO stored = Admission("generation", "op-1");
  ZELNOR_ASSERT_OK(SavePlomBillingAdmission(store_, ctx_, &stored));
  // Goes in through db_ because the store refuses an empty operation id. CreatedAt is set by hand,
  // since this path skips the store's own filling of it.
  PlomBillingAdmissionPO loose = Admission("generation", "");
  loose.CreatedAt = clock_.Now();
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &loose));
  for (const std::string id : {"", "  "}) {
    SCOPED_TRACE("[" + id + "]");
    // Blanks one half of the key at a time. With an empty id, the first pair is exactly the key of
    // the loose row, which a read without the blank check would return.
    for (auto [kind, op] :
         {std::pair{std::string("generation"), id}, std::pair{id, std::string("op-1")}}) {
      statements_.Clear();
      Result<std::optional<PlomBillingAdmissionPO>> got =
          GetPlomBillingAdmission(store_, ctx_, kind, op);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_FALSE(got->has_value()) << kind << "/" << op;
      PlomBillingAdmissionPO row = Admission(kind, op);
      Status st = SavePlomBillingAdmission(store_, ctx_, &row);
      ASSERT_FALSE(st.ok()) << kind << "/" << op;
      EXPECT_EQ(st.error().Text(), kInvalid);
      // Covers the read and the save together: both turn the key down before they reach the
      // database.
      EXPECT_EQ(statements_.Sent(), 0u) << kind << "/" << op;
    }
  }
  // The first admission and the loose row, with nothing added by the refused saves.
  EXPECT_EQ(Rows(), 2);
}

// With the table gone, the save already fails at its insert and the read at its select; neither
// error is replaced by one of the store's own texts.
TEST_F(BillingAdmissionsTest, DatabaseErrorsComeAsTheyCame) {
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE plom_billing_admissions"));
  PlomBillingAdmissionPO row = Admission("generation", "op-1");
  Status st = SavePlomBillingAdmission(store_, ctx_, &row);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(orm::IsMissingTable(st.error())) << st.error().Text();
  // The SQLSTATE that PostgreSQL gives for an undefined table.
  EXPECT_EQ(orm::SqlState(st.error()), "42P01");
  Result<std::optional<PlomBillingAdmissionPO>> got =
      GetPlomBillingAdmission(store_, ctx_, "generation", "op-1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(orm::SqlState(got.error()), "42P01");
}

// A context that is already finished stops a save or a read before any SQL is sent, and the error
// tells a cancel from a passed deadline.
TEST_F(BillingAdmissionsTest, ADoneContextSendsNoStatement) {
  // Saved under the live context, so that the replay and read cases have a row to meet.
  PlomBillingAdmissionPO stored = Admission("generation", "op-1");
  ZELNOR_ASSERT_OK(SavePlomBillingAdmission(store_, ctx_, &stored));
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline lies a millisecond in the past, so the context has expired before its first use
  // and the test need not wait.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  struct Case {
    const char* name;
    // Gives a nil error when the call succeeds, which then fails the check for the wanted one.
    std::function<Error(const Context&)> call;
  };
  const Case cases[] = {
      {"save of a new key",
       [&](const Context& ctx) {
         PlomBillingAdmissionPO row = Admission("generation", "op-2");
         Status st = SavePlomBillingAdmission(store_, ctx, &row);
         return st.ok() ? Error() : st.error();
       }},
      {"save of a replay",
       [&](const Context& ctx) {
         PlomBillingAdmissionPO row = Admission("generation", "op-1");
         Status st = SavePlomBillingAdmission(store_, ctx, &row);
         return st.ok() ? Error() : st.error();
       }},
      {"read",
       [&](const Context& ctx) {
         Result<std::optional<PlomBillingAdmissionPO>> got =
             GetPlomBillingAdmission(store_, ctx, "generation", "op-1");
         return got ? Error() : got.error();
       }},
  };
  for (const Case& c : cases) {
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(c.name) + ": " + want.Text());
      statements_.Clear();
      Error err = c.call(ctx);
      EXPECT_TRUE(err.Is(want)) << (err.IsNil() ? "no error" : err.Text());
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
  EXPECT_EQ(Rows(), 1);
}

// Pins the exact SQL of each path: a new key costs one statement, and only an insert that met an
// existing row is followed by a read.
TEST_F(BillingAdmissionsTest, StatementsOfEachPath) {
  PlomBillingAdmissionPO first = Admission("generation", "op-1", {'a'}, {1});
  PlomBillingAdmissionPO replay = Admission("generation", "op-1", {'a'}, {1});
  PlomBillingAdmissionPO conflict = Admission("generation", "op-1", {'a'}, {2});
  PlomBillingAdmissionPO invalid = Admission("", "op-1");
  const std::string insert =
      "INSERT INTO \"plom_billing_admissions\" (\"kind\",\"operation_id\",\"snapshot\","
      "\"payload\",\"created_at\") VALUES ($1,$2,$3,$4,$5) "
      "ON CONFLICT (\"kind\", \"operation_id\") DO NOTHING";
  const std::string read =
      "SELECT \"plom_billing_admissions\".* FROM \"plom_billing_admissions\" WHERE (kind = $1 AND "
      "operation_id = $2) LIMIT 1";
  struct Case {
    const char* name;
    PlomBillingAdmissionPO* row;
    std::vector<std::string> sql;
  };
  // The order matters. The first case stores the row that the replay and the conflict then run
  // into; placed later, they would find a free key and send the insert alone.
  const Case cases[] = {
      {"new key: the insert alone", &first, {insert}},
      {"replay: the insert and the read-back", &replay, {insert, read}},
      {"conflict: the insert and the read-back", &conflict, {insert, read}},
      {"invalid: nothing", &invalid, {}},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    // The status is dropped on purpose: the conflict and the invalid row are meant to fail, and
    // only the statements count here.
    [[maybe_unused]] Status st = SavePlomBillingAdmission(store_, ctx_, c.row);
    EXPECT_EQ(statements_.Sql(), c.sql) << c.name;
  }
  statements_.Clear();
  ZELNOR_ASSERT_OK(GetPlomBillingAdmission(store_, ctx_, "generation", "op-1"));
  // The same text as the read-back above, because a save reads the stored row through
  // GetPlomBillingAdmission.
  EXPECT_EQ(statements_.Sql(), std::vector<std::string>{read});
}

// Saving runs no transaction: the insert and the read-back of a replay are single statements. A
// fault on either is returned as it came and leaves the stored admissions as they were.
TEST_F(BillingAdmissionsTest, AFaultOnEitherStatementIsReturnedAndWritesNothing) {
  PlomBillingAdmissionPO stored = Admission("generation", "op-1");
  ZELNOR_ASSERT_OK(SavePlomBillingAdmission(store_, ctx_, &stored));
  const Error injected = Error::New("injected fault");
  struct Case {
    const char* name;
    PlomBillingAdmissionPO row;
    size_t at;
  };
  // The number picks the statement that fails, counted from 1: the insert is 1 and the read-back
  // 2. In the last case the injected fault comes back and not the conflict text, because without
  // the stored row there is nothing to compare.
  const Case cases[] = {
      {"insert of a new key", Admission("generation", "op-2"), 1},
      {"insert of a replay", Admission("generation", "op-1"), 1},
      {"read-back of a replay", Admission("generation", "op-1"), 2},
      {"read-back of a conflict", Admission("generation", "op-1", {'x'}), 2},
  };
  for (const Case& c : cases) {
    PlomBillingAdmissionPO row = c.row;
    statements_.FailAt(c.at, injected);
    Status st = SavePlomBillingAdmission(store_, ctx_, &row);
    // Turns the fault off at once, as the row count below runs on the same session and must get
    // through.
    statements_.FailAt(0, Error());
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(injected)) << c.name << ": " << st.error().Text();
    EXPECT_EQ(st.error().Text(), "injected fault") << c.name;
    EXPECT_EQ(Rows(), 1) << c.name;
  }
  Result<std::optional<PlomBillingAdmissionPO>> got =
      GetPlomBillingAdmission(store_, ctx_, "generation", "op-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Payload, stored.Payload);
  EXPECT_TRUE((*got)->CreatedAt.Equal(stored.CreatedAt));
}

// 16 connections save under one key at once.
TEST_F(BillingAdmissionsTest, ConcurrentSavesOfOneKey) {
  constexpr int kWorkers = 16;
  std::vector<Database> handles;
  // Each worker gets a session of its own, so the inserts meet in the database and do not queue on
  // one connection.
  for (int i = 0; i < kWorkers; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
  }
  // same: every worker saves equal bytes; differing: each worker its own payload.
  for (bool same : {true, false}) {
    // A key for each round: the second must start without a stored row, or all its workers could
    // lose to the first round's admission.
    const std::string op = same ? "op-same" : "op-differing";
    // Sized in advance, with one slot per worker, so the threads write without a lock; the slots
    // are read only after the joins.
    std::vector<Status> results(kWorkers);
    std::latch start(kWorkers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
      threads.emplace_back([&, i] {
        // Equal rounds all send the byte 0. In the differing round worker i sends the byte i, so
        // the stored payload names the winner.
        PlomBillingAdmissionPO row =
            Admission("generation", op, {'s'}, {static_cast<uint8_t>(same ? 0 : i)});
        // Holds every worker until the last of the 16 has arrived, so that the saves start as
        // close together as possible.
        start.arrive_and_wait();
        results[i] = SavePlomBillingAdmission(handles[i], ctx_, &row);
      });
    }
    for (std::thread& t : threads) t.join();

    Result<std::optional<PlomBillingAdmissionPO>> got =
        GetPlomBillingAdmission(store_, ctx_, "generation", op);
    ASSERT_TRUE(got.has_value() && got->has_value());
    int succeeded = 0;
    for (int i = 0; i < kWorkers; ++i) {
      if (results[i].ok()) {
        ++succeeded;
        // A save that reported success must find its own bytes stored. In the differing round this
        // ties the single success to the worker whose insert won.
        EXPECT_EQ((*got)->Payload, orm::Bytes{static_cast<uint8_t>(same ? 0 : i)});
      } else {
        // No failure is allowed when all bytes are equal. Otherwise the 15 losers must get the
        // conflict text and not a database error.
        EXPECT_FALSE(same) << results[i].error().Text();
        EXPECT_EQ(results[i].error().Text(), kConflict);
      }
    }
    EXPECT_EQ(succeeded, same ? kWorkers : 1) << op;
    // Counts this round's key only, since the row of the earlier round is still in the table.
    Result<int64_t> rows =
        db_.Model<PlomBillingAdmissionPO>().Where("operation_id = ?", op).Count(ctx_);
    ZELNOR_ASSERT_OK(rows);
    EXPECT_EQ(*rows, 1) << op;
  }
}

// A replay sends the insert, which meets the recorded admission, and then reads it: a fault at
// either, or a backend ended before either, leaves the admission as recorded.
TEST_F(BillingAdmissionsTest, AtomicitySweep) {
  const std::vector<testsupport::SweepRow> rows = {{
      .operation = "SavePlomBillingAdmission",
      .tables = {"plom_billing_admissions"},
      .setup = [&](const Context& ctx) -> Status {
        PlomBillingAdmissionPO row = Admission("credit", "op-1");
        return SavePlomBillingAdmission(store_, ctx, &row);
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // Repeats the set-up's row exactly, which makes the run a replay; any other bytes would
        // end it in a conflict.
        PlomBillingAdmissionPO row = Admission("credit", "op-1");
        // Wraps the sweep's session and not store_, so that the faults and ended backends strike
        // this save.
        return SavePlomBillingAdmission(Database(s, false), ctx, &row);
      },
  }};
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/billing", rows);
}

}  // namespace
}  // namespace zelnor::database
