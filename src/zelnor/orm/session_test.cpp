// Session behaviours common to both dialects, run against PostgreSQL and SQLite.

#include "zelnor/orm/session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/lists.h"
#include "zelnor/orm/records_testing.h"

namespace zelnor::orm {
namespace {

using testsupport::Note;
using testsupport::Pin;
using testsupport::Probe;
using testsupport::ProbeSummary;
using testsupport::ProbeV2;

// Each TEST_P below runs once per dialect, with the dialect's name as the test parameter. The base
// class supplies the session db_, the test clock clock_ and the postgres() check. The expected
// ids, counts and "no such row" results hold because a test starts from an empty database, so a
// test that needs tables calls Migrate() itself. Where the dialects differ, the test branches on
// the parameter instead of being written twice.
class SessionTest : public testsupport::DialectSessionTest {
 protected:
  // Shared by the helpers and the tests. The cancellation test derives a context of its own from
  // it, so this one stays usable for the checks that follow.
  const Context ctx_ = Context::Background();

  // Creates the tables of the three records in one call. It has to stay repeatable, because the
  // migration test calls it a second time with a row already stored.
  void Migrate() {
    Status st = db_.AutoMigrate<Probe, Note, Pin>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }

  // The code has no default because its column is unique: two probes with the same code clash on
  // insert. Status stays empty, which lets the database's column default fill it.
  Probe MakeProbe(std::string code, std::string name = "n") {
    Probe p;
    p.Code = std::move(code);
    p.Name = std::move(name);
    return p;
  }

  // The condition "1 = 1" matches every row. A failed count is recorded as a test failure and then
  // returned as -1, a value no caller expects, so an error cannot pass for an empty table.
  int64_t CountProbes() {
    Result<int64_t> n = db_.Model<Probe>().Where("1 = 1").Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    return n.value_or(-1);
  }
};

// The lambda turns the parameter into the suffix of the test's name, giving for example
// Dialects/SessionTest.DialectName/sqlite. GoogleTest accepts only letters, digits and underscores
// there, and the suffixes must differ.
INSTANTIATE_TEST_SUITE_P(Dialects, SessionTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(SessionTest, DialectName) { EXPECT_EQ(db_.Dialect(), GetParam()); }

TEST_P(SessionTest, MigrationCreatesTableIndexesAndConstraintsOnce) {
  Migrate();
  for (std::string_view column : {"id", "name", "code", "big", "medium", "small", "ratio", "flag",
                                  "at", "doc", "blob", "maybe_text", "maybe_int", "maybe_at",
                                  "status", "global_uid", "created_at", "updated_at"}) {
    // Comparing with a whole Result<bool> separates three outcomes: true, false and a failed
    // lookup. A lookup that returns an error does not match either value.
    EXPECT_EQ(db_.HasColumn(ctx_, "probes", column), Result<bool>(true)) << column;
  }
  // The record's scratch field is not stored, so the migration must not create a column for it.
  EXPECT_EQ(db_.HasColumn(ctx_, "probes", "scratch"), Result<bool>(false));
  for (std::string_view index : {"idx_probes_name", "idx_probes_code", "idx_probes_uid_status",
                                 "idx_probes_status_partial"}) {
    EXPECT_EQ(db_.HasIndex(ctx_, "probes", index), Result<bool>(true)) << index;
  }
  // This name is the beginning of idx_probes_status_partial, which does exist. The lookup must
  // therefore compare whole names; a prefix match would answer true.
  EXPECT_EQ(db_.HasIndex(ctx_, "probes", "idx_probes_status"), Result<bool>(false));
  EXPECT_EQ(db_.HasConstraint(ctx_, "probes", "chk_probes_small"), Result<bool>(true));
  EXPECT_EQ(db_.HasConstraint(ctx_, "probes", "chk_nothing"), Result<bool>(false));
  EXPECT_EQ(db_.HasTable(ctx_, "probes"), Result<bool>(true));
  EXPECT_EQ(db_.HasTable(ctx_, "nothing"), Result<bool>(false));

  // Snapshot taken before the second migration. The row created next shows whether that migration
  // keeps data or rebuilds the table.
  Result<std::vector<ColumnInfo>> before = db_.Columns(ctx_, "probes");
  ZELNOR_ASSERT_OK(before);
  Probe p = MakeProbe("a");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));

  // A second run changes nothing and keeps the data.
  Migrate();
  Result<std::vector<ColumnInfo>> after = db_.Columns(ctx_, "probes");
  ZELNOR_ASSERT_OK(after);
  // The sizes are asserted first so that the loop can index both lists with one counter. Comparing
  // by position also fixes the order of the columns.
  ASSERT_EQ(before->size(), after->size());
  for (size_t i = 0; i < before->size(); ++i) {
    EXPECT_EQ((*before)[i].name, (*after)[i].name);
    EXPECT_EQ((*before)[i].data_type, (*after)[i].data_type);
    EXPECT_EQ((*before)[i].nullable, (*after)[i].nullable);
  }
  EXPECT_EQ(CountProbes(), 1);

  // A record with another field adds its column and index, never dropping the others.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<ProbeV2>(ctx_));
  EXPECT_EQ(db_.HasColumn(ctx_, "probes", "extra"), Result<bool>(true));
  EXPECT_EQ(db_.HasIndex(ctx_, "probes", "idx_probes_extra"), Result<bool>(true));
  EXPECT_EQ(db_.HasColumn(ctx_, "probes", "maybe_at"), Result<bool>(true));
  // The row was inserted before the extra column existed, yet it must read "x". Adding a column
  // therefore has to give existing rows a value as well, not just later inserts.
  std::vector<ProbeV2> rows;
  ZELNOR_ASSERT_OK(db_.Model<ProbeV2>().Find(ctx_, &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Code, "a");
  EXPECT_EQ(rows[0].Extra, "x");
}

TEST_P(SessionTest, InspectorListsIndexesWithKeysExpressionsAndPredicates) {
  Migrate();
  // The index combines an expression key, a descending key and a predicate whose string literal
  // contains parentheses and a comma. An inspector that splits the definition at each comma or
  // closing parenthesis would cut 'lower(name)' or '(x, y)' in the wrong place.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "CREATE UNIQUE INDEX idx_probes_lower_name ON probes (lower(name), code "
               "DESC) WHERE code <> '(x, y)' AND flag"));
  // PostgreSQL prints a predicate back from its parsed form, with casts such as ::text added, so
  // the expected predicates differ by dialect while the keys do not.
  const bool pg = GetParam() == "postgres";
  struct Want {
    std::string name;
    bool unique;
    // Each key is given as text, expression flag, descending flag: {"code", false, true} is the
    // plain column code in descending order.
    std::vector<IndexKey> keys;
    std::string predicate;
  };
  const std::vector<Want> wants = {
      {"idx_probes_lower_name",
       true,
       {{"lower(name)", true, false}, {"code", false, true}},
       pg ? "code::text <> '(x, y)'::text AND flag" : "code <> '(x, y)' AND flag"},
      {"idx_probes_name", false, {{"name", false, false}}, ""},
      {"idx_probes_status_partial",
       false,
       {{"status", false, false}},
       pg ? "status <> 'done'::text" : "status <> 'done'"},
  };
  Result<std::vector<IndexInfo>> got = db_.Indexes(ctx_, "probes");
  ZELNOR_ASSERT_OK(got);
  std::vector<std::string> names;
  for (const IndexInfo& info : *got) names.push_back(info.name);
  // Indexes() promises its list ordered by name, compared byte by byte as std::string does.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const Want& want : wants) {
    auto it = std::find_if(got->begin(), got->end(),
                           [&](const IndexInfo& i) { return i.name == want.name; });
    // Fatal, because the lines below dereference the iterator. The size check before the inner
    // loop protects the key indexing in the same way.
    ASSERT_NE(it, got->end()) << want.name;
    EXPECT_EQ(it->unique, want.unique) << want.name;
    EXPECT_FALSE(it->primary) << want.name;
    EXPECT_EQ(it->predicate, want.predicate) << want.name;
    ASSERT_EQ(it->keys.size(), want.keys.size()) << want.name;
    for (size_t k = 0; k < want.keys.size(); ++k) {
      EXPECT_EQ(it->keys[k].text, want.keys[k].text) << want.name << " key " << k;
      EXPECT_EQ(it->keys[k].expression, want.keys[k].expression) << want.name << " key " << k;
      EXPECT_EQ(it->keys[k].descending, want.keys[k].descending) << want.name << " key " << k;
    }
  }
  // The unique constraint of a column is an index too; PostgreSQL also lists the primary key's.
  auto code = std::find_if(got->begin(), got->end(), [](const IndexInfo& i) {
    return i.unique && !i.primary && i.keys.size() == 1 && i.keys[0].text == "code";
  });
  EXPECT_NE(code, got->end());
  EXPECT_EQ(std::count_if(got->begin(), got->end(), [](const IndexInfo& i) { return i.primary; }),
            pg ? 1 : 0);

  // An unknown table gives an empty list and no error, so a caller cannot use Indexes() to learn
  // whether a table exists. A session without a database does fail, with ErrNoDatabase.
  Result<std::vector<IndexInfo>> none = db_.Indexes(ctx_, "nothing");
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(UnconnectedSession("mysql").Indexes(ctx_, "probes").error().Is(ErrNoDatabase));
}

TEST_P(SessionTest, EveryColumnTypeRoundTrips) {
  Migrate();
  // The value holds a quote and a question mark. Both must arrive unchanged, so the text has to
  // travel as a bound value and its question mark must not count as a placeholder.
  Probe in = MakeProbe("all", "name with 'quote' and ?");
  // The three integers sit at or next to the limits of 64, 32 and 16 bits, so a narrower
  // conversion anywhere on the way would change them.
  in.Big = INT64_MIN + 1;
  in.Medium = -2147483647;
  in.Small = 32767;
  // The sum is 0.30000000000000004 as a double and needs 17 significant digits. Passing it through
  // text with fewer digits would break the exact comparison below.
  in.Ratio = 0.1 + 0.2;
  in.Flag = true;
  in.At = Time::Date(2024, 2, 29, 12, 34, 56, 123456789, 3600);  // nanoseconds are truncated
  in.Doc = Json(R"({"a": 1})");
  // The bytes include a zero, which would end a C string, a 0xff, which is not valid UTF-8, and a
  // backslash, which has a meaning in escaped text forms.
  in.Blob = Bytes{0, 1, 2, 0xff, '\\', 'x'};
  // These three optionals are present but hold empty, zero and zero-time values. They must come
  // back present; reading them as NULL would lose the difference between "set to nothing" and "not
  // set".
  in.MaybeText = "";
  in.MaybeInt = 0;
  in.MaybeAt = Time();
  in.Status = "custom";
  in.GlobalUID = "g-1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &in));
  EXPECT_GT(in.ID, 0);

  Probe out;
  Status st = db_.Model<Probe>().Where("id = ?", in.ID).First(ctx_, &out);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(out.Name, in.Name);
  EXPECT_EQ(out.Big, in.Big);
  EXPECT_EQ(out.Medium, in.Medium);
  EXPECT_EQ(out.Small, in.Small);
  EXPECT_EQ(out.Ratio, in.Ratio);
  EXPECT_TRUE(out.Flag);
  // Times are stored to the microsecond, so the comparison with the input uses UnixMicro(); the
  // input still carries its 789 extra nanoseconds.
  EXPECT_EQ(out.At.UnixMicro(), in.At.UnixMicro());
  // The input was 12:34:56 at an offset of 3600 seconds, which is 11:34:56 in UTC, and 123456789
  // nanoseconds are cut to 123456000.
  EXPECT_EQ(out.At, Time::Date(2024, 2, 29, 11, 34, 56, 123456000, 0));
  EXPECT_EQ(out.Doc.text, R"({"a": 1})");
  EXPECT_EQ(out.Blob, in.Blob);
  EXPECT_EQ(out.MaybeText, std::optional<std::string>(""));
  EXPECT_EQ(out.MaybeInt, std::optional<int64_t>(0));
  ASSERT_TRUE(out.MaybeAt.has_value());
  EXPECT_TRUE(out.MaybeAt->IsZero());
  EXPECT_EQ(out.Status, "custom");
  EXPECT_EQ(out.GlobalUID, "g-1");
}

TEST_P(SessionTest, ZeroValuesWriteAsValuesAndOptionalsAsNull) {
  Migrate();
  Probe in = MakeProbe("zero", "");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &in));
  // The default column was left to the database and read back; the others hold zero values.
  EXPECT_EQ(in.Status, "new");
  // The question is asked in SQL because the record cannot answer it: NULL read into a plain field
  // gives the zero value, so both cases would look alike. The tuple's members take the selected
  // columns by position.
  std::vector<std::tuple<bool, bool, bool, bool, bool, bool>> flags;
  Status st = db_.Scan(ctx_, &flags,
                       "SELECT name IS NULL, at IS NULL, maybe_text IS NULL, maybe_int IS NULL, "
                       "maybe_at IS NULL, doc IS NULL FROM probes WHERE id = ?",
                       in.ID);
  ZELNOR_ASSERT_OK(st);
  ASSERT_EQ(flags.size(), 1u);
  // Name and at hold real values, an empty string and the zero time. The three optionals are NULL,
  // and so is doc: an empty Json is written as NULL although Doc is not an optional.
  EXPECT_EQ(flags[0], std::make_tuple(false, false, true, true, true, true));
  Result<std::vector<Time>> at = db_.Model<Probe>().Where("id = ?", in.ID).Pluck<Time>(ctx_, "at");
  ZELNOR_ASSERT_OK(at);
  ASSERT_EQ(at->size(), 1u);
  EXPECT_TRUE((*at)[0].IsZero());

  // NULL in a column read into a plain field gives the zero value.
  ASSERT_TRUE(
      db_.Exec(ctx_, "UPDATE probes SET name = NULL, at = NULL, big = NULL WHERE id = ?", in.ID));
  Probe out;
  // Name and Big start with other values on purpose: they must be overwritten by NULL's zero
  // value, not skipped and left as they were.
  out.Name = "stale";
  out.Big = 9;
  ZELNOR_ASSERT_OK(db_.Model<Probe>().Where("id = ?", in.ID).First(ctx_, &out));
  EXPECT_EQ(out.Name, "");
  EXPECT_EQ(out.Big, 0);
  EXPECT_TRUE(out.At.IsZero());
  EXPECT_FALSE(out.MaybeText.has_value());
}

TEST_P(SessionTest, CreateStampsTimesFromTheSessionClock) {
  Migrate();
  Probe p = MakeProbe("t");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  // The stamps are written back into the record, not just into the row. Exact comparison works
  // because the clock is moved only by Advance(), which this test does not call.
  EXPECT_TRUE(p.CreatedAt.Equal(clock_.StoredNow()));
  EXPECT_TRUE(p.UpdatedAt.Equal(clock_.StoredNow()));

  const Time given = Time::Date(2020, 1, 1, 0, 0, 0, 0, 0);
  Probe q = MakeProbe("u");
  // A creation time set by the caller is kept, while UpdatedAt, left at zero, is still stamped.
  // Imports of older rows can rely on this.
  q.CreatedAt = given;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &q));
  Probe out;
  ZELNOR_ASSERT_OK(db_.Model<Probe>().Where("code = ?", "u").First(ctx_, &out));
  EXPECT_TRUE(out.CreatedAt.Equal(given));
  EXPECT_TRUE(out.UpdatedAt.Equal(clock_.StoredNow()));
}

TEST_P(SessionTest, NestedTransactionFailureRollsBackToItsSavepoint) {
  Migrate();
  const Error boom = Error::New("boom");
  // Four probes trace the outcome: a is created directly, b in a nested transaction that fails, c
  // in one that succeeds and d after both. Only b is undone, so the codes left are a, c and d.
  Status st = db_.Transaction(ctx_, [&](Session& tx) -> Status {
    EXPECT_TRUE(tx.InTransaction());
    Probe a = MakeProbe("a");
    // The callback returns a Status, so it hands a failure back instead of using a fatal
    // assertion: GoogleTest's ASSERT macros return without a value and do not compile here.
    if (Status s = tx.Create(ctx_, &a); !s) return Fail(s.error());
    Status inner = tx.Transaction(ctx_, [&](Session& nested) -> Status {
      Probe b = MakeProbe("b");
      if (Status s = nested.Create(ctx_, &b); !s) return Fail(s.error());
      return boom;
    });
    // The nested failure reaches the outer callback as an ordinary return value. The outer
    // transaction is lost only if the callback passes that error on, which it does not do here.
    EXPECT_TRUE(inner.error().Is(boom));
    // A nested transaction that succeeds commits with the outer one.
    if (Status s = tx.Transaction(ctx_,
                                  [&](Session& nested) -> Status {
                                    Probe c = MakeProbe("c");
                                    return nested.Create(ctx_, &c);
                                  });
        !s) {
      return Fail(s.error());
    }
    Probe d = MakeProbe("d");
    return tx.Create(ctx_, &d);
  });
  ZELNOR_ASSERT_OK(st);
  Result<std::vector<std::string>> codes =
      db_.Model<Probe>().Order("code").Pluck<std::string>(ctx_, "code");
  ZELNOR_ASSERT_OK(codes);
  EXPECT_EQ(*codes, (std::vector<std::string>{"a", "c", "d"}));
}

TEST_P(SessionTest, OuterFailureRollsBackEverythingAndReturnsTheError) {
  Migrate();
  const Error boom = Error::New("boom");
  Status st = db_.Transaction(ctx_, [&](Session& tx) -> Status {
    Probe a = MakeProbe("a");
    if (Status s = tx.Create(ctx_, &a); !s) return Fail(s.error());
    // The nested transaction succeeds, but its success lasts only as long as the outer one: b
    // disappears together with a when the callback returns boom.
    if (Status s = tx.Transaction(ctx_,
                                  [&](Session& nested) -> Status {
                                    Probe b = MakeProbe("b");
                                    return nested.Create(ctx_, &b);
                                  });
        !s) {
      return Fail(s.error());
    }
    return boom;
  });
  // The callback's error comes back equal to the one returned, so callers can compare it directly
  // after a rollback.
  EXPECT_EQ(st.error(), boom);
  EXPECT_EQ(CountProbes(), 0);
}

TEST_P(SessionTest, JoinedTransactionHasNoSavepoint) {
  Migrate();
  const Error boom = Error::New("boom");
  Status st = db_.Transaction(ctx_, [&](Session& tx) -> Status {
    // The joined session works in the same transaction as tx, but its Transaction() runs the
    // callback without a savepoint. An error from it undoes nothing, so a caller who wants the
    // work gone must return that error from the outer callback.
    Session joined = tx.WithoutNestedTransactions();
    Status inner = joined.Transaction(ctx_, [&](Session& same) -> Status {
      Probe b = MakeProbe("b");
      if (Status s = same.Create(ctx_, &b); !s) return Fail(s.error());
      return boom;
    });
    EXPECT_EQ(inner.error(), boom);
    // Returning Ok() despite the inner error commits the outer transaction, and b with it.
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(CountProbes(), 1);  // the joined work was not undone by itself
}

TEST_P(SessionTest, CommitOfAFailedTransactionIsAnError) {
  Migrate();
  Status st = db_.Transaction(ctx_, [&](Session& tx) -> Status {
    Probe a = MakeProbe("a");
    if (Status s = tx.Create(ctx_, &a); !s) return Fail(s.error());
    // A failure the callback ignores: PostgreSQL then refuses everything up to the end of the
    // transaction.
    [[maybe_unused]] Result<int64_t> r = tx.Exec(ctx_, "INSERT INTO no_such_table VALUES (1)");
    return Ok();
  });
  if (postgres()) {
    // PostgreSQL answers the COMMIT of an aborted transaction with a rollback and no error. The
    // session must turn that into ErrTxCommitRollback, or the caller would believe that row a was
    // stored.
    EXPECT_EQ(st.error(), ErrTxCommitRollback);
    EXPECT_EQ(CountProbes(), 0);
  } else {
    ZELNOR_EXPECT_OK(st);  // SQLite keeps the transaction going after a failed statement
    EXPECT_EQ(CountProbes(), 1);
  }
}

TEST_P(SessionTest, ExplicitBeginCommitRollback) {
  Migrate();
  Result<Session> tx = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  // Begin() on a session that is already in a transaction is refused. Nesting is available through
  // Transaction() alone, which pairs each savepoint with a callback.
  EXPECT_EQ(tx->Begin(ctx_).error(), ErrInvalidTransaction);
  Probe a = MakeProbe("a");
  ZELNOR_ASSERT_OK(tx->Create(ctx_, &a));
  ZELNOR_ASSERT_OK(tx->Rollback(ctx_));
  // Once the transaction has ended, its session is spent: a second Rollback() and any later
  // statement give ErrTxDone, and the statement does not fall back to running outside the
  // transaction.
  EXPECT_EQ(tx->Rollback(ctx_).error(), ErrTxDone);
  Probe late = MakeProbe("late");
  EXPECT_EQ(tx->Create(ctx_, &late).error(), ErrTxDone);
  EXPECT_EQ(CountProbes(), 0);

  Result<Session> tx2 = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(tx2);
  Probe b = MakeProbe("b");
  ZELNOR_ASSERT_OK(tx2->Create(ctx_, &b));
  // A callback transaction on the bound session nests; it cannot end the outer one.
  Status nested = tx2->Transaction(ctx_, [&](Session& inner) -> Status {
    // The callback's session does not own the transaction, so it may not commit. Otherwise the
    // savepoint and the outer Commit() below would find nothing left to end.
    EXPECT_EQ(inner.Commit(ctx_).error(), ErrInvalidTransaction);
    return Ok();
  });
  ZELNOR_EXPECT_OK(nested);
  ZELNOR_ASSERT_OK(tx2->Commit(ctx_));
  EXPECT_EQ(tx2->Commit(ctx_).error(), ErrTxDone);
  EXPECT_EQ(CountProbes(), 1);
  // A session that has not begun a transaction gives ErrInvalidTransaction, unlike the ErrTxDone
  // of one that has already ended its own.
  EXPECT_EQ(db_.Commit(ctx_).error(), ErrInvalidTransaction);
}

TEST_P(SessionTest, InsertOnConflictDoNothingReportsRowsInserted) {
  Migrate();
  Probe first = MakeProbe("dup", "first");
  Result<int64_t> n =
      db_.Model<Probe>().OnConflict(OnConflict::DoNothing({"code"})).Create(ctx_, &first);
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_GT(first.ID, 0);
  Probe second = MakeProbe("dup", "second");
  n = db_.Model<Probe>().OnConflict(OnConflict::DoNothing({"code"})).Create(ctx_, &second);
  ZELNOR_ASSERT_OK(n);
  // A skipped insert is a success with a count of 0, and the record's ID stays 0. Callers must
  // look at the count, since the Status part says nothing about the conflict.
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(second.ID, 0);
  // Without a target, any unique index counts.
  n = db_.Model<Probe>().OnConflict(OnConflict::DoNothing()).Create(ctx_, &second);
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 0);

  // DO UPDATE of named columns keeps the others.
  Probe third = MakeProbe("dup", "third");
  // Big differs from the stored 0 but is not among the columns to update, so 42 must not reach the
  // row.
  third.Big = 42;
  n = db_.Model<Probe>().OnConflict(OnConflict::DoUpdate({"code"}, {"name"})).Create(ctx_, &third);
  ZELNOR_ASSERT_OK(n);
  // An update through the conflict clause counts as one row, the same as an insert, so the count
  // does not tell the two apart.
  EXPECT_EQ(*n, 1);
  Probe out;
  ZELNOR_ASSERT_OK(db_.Model<Probe>().Where("code = ?", "dup").First(ctx_, &out));
  EXPECT_EQ(out.Name, "third");
  EXPECT_EQ(out.Big, 0);
  // The conflicting row was changed in place: it keeps the key it got from the first insert.
  EXPECT_EQ(out.ID, first.ID);

  // A plain insert reports the server's unique violation.
  Probe fourth = MakeProbe("dup");
  Status st = db_.Create(ctx_, &fourth);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsUniqueViolation(st.error())) << st.error().Text();
  // 23505 is PostgreSQL's code for a unique violation. SQLite has no such codes, so the session
  // has to supply it there, which lets callers test one code for both dialects.
  EXPECT_EQ(SqlState(st.error()), "23505");
}

TEST_P(SessionTest, FirstOrdersByOwnOrderThenPrimaryKey) {
  Migrate();
  // Rows are inserted in code order, so the ids rise from c1 to c4. Names b, a, b, a give two ties
  // for the ordering checks below.
  for (auto [code, name] : {std::pair{"c1", "b"}, {"c2", "a"}, {"c3", "b"}, {"c4", "a"}}) {
    Probe p = MakeProbe(code, name);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  }
  Probe p;
  // With no order given, the lowest id wins. The same p is reused for the next reads while still
  // holding the key of the row before, so that key must not become a condition.
  ZELNOR_ASSERT_OK(db_.Model<Probe>().First(ctx_, &p));
  EXPECT_EQ(p.Code, "c1");
  ZELNOR_ASSERT_OK(db_.Model<Probe>().Order("name").First(ctx_, &p));
  EXPECT_EQ(p.Code, "c2");  // ties on name break by id ascending
  // Both c1 and c3 are named b. The id added as a tie-breaker stays ascending even though the name
  // is descending, which picks c1.
  ZELNOR_ASSERT_OK(db_.Model<Probe>().Order("name DESC").First(ctx_, &p));
  EXPECT_EQ(p.Code, "c1");
  // Last() reverses the order: c2 and c4 match, and the higher id is c4.
  ZELNOR_ASSERT_OK(db_.Model<Probe>().Where("name = ?", "a").Last(ctx_, &p));
  EXPECT_EQ(p.Code, "c4");
  ZELNOR_ASSERT_OK(db_.Model<Probe>().Where("code = ?", "c3").Take(ctx_, &p));
  EXPECT_EQ(p.Code, "c3");

  Probe none;
  Status st = db_.Model<Probe>().Where("name = ?", "zzz").First(ctx_, &none);
  EXPECT_EQ(st.error(), ErrRecordNotFound);
  EXPECT_EQ(st.error().Text(), "record not found");
  EXPECT_EQ(db_.Model<Probe>().Where("name = ?", "zzz").Take(ctx_, &none).error(),
            ErrRecordNotFound);
  std::vector<Probe> found;
  // Find() treats no rows as a normal result with an empty vector, unlike First() and Take(),
  // which return ErrRecordNotFound.
  ZELNOR_EXPECT_OK(db_.Model<Probe>().Where("name = ?", "zzz").Find(ctx_, &found));
  EXPECT_TRUE(found.empty());
}

// The value-returning forms: All, FirstOrNone and TakeOrNone read as Find, First and Take do, the
// last two turn only "record not found" into none, and Transaction<T> hands out the callback's
// value after the commit or rolls back on the callback's error.
TEST_P(SessionTest, AllFirstOrNoneAndTransactionWithAValue) {
  using ::testing::ElementsAre;
  using ::testing::Field;
  using ::testing::Optional;
  using testsupport::ErrorIs;
  using testsupport::IsOkAndHolds;
  Migrate();
  for (auto [code, name] : {std::pair{"c1", "b"}, {"c2", "a"}, {"c3", "a"}}) {
    Probe p = MakeProbe(code, name);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  }
  EXPECT_THAT(db_.Model<Probe>().Where("name = ?", "a").Order("code").All(ctx_),
              IsOkAndHolds(ElementsAre(Field(&Probe::Code, "c2"), Field(&Probe::Code, "c3"))));
  EXPECT_THAT(db_.Model<Probe>().Where("name = ?", "zzz").All(ctx_), IsOkAndHolds(ElementsAre()));
  // Names sort a before b, and the tie between c2 and c3 goes to the lower id, c2.
  EXPECT_THAT(db_.Model<Probe>().Order("name").FirstOrNone(ctx_),
              IsOkAndHolds(Optional(Field(&Probe::Code, "c2"))));
  EXPECT_THAT(db_.Model<Probe>().Where("name = ?", "zzz").FirstOrNone(ctx_),
              IsOkAndHolds(::testing::Eq(std::nullopt)));
  // This looks at the outer Result, not at the optional inside it. An unknown column must surface
  // as an error; reading it as none would hide a broken query.
  EXPECT_FALSE(db_.Model<Probe>().Where("no_such_column = ?", 1).FirstOrNone(ctx_).has_value());
  EXPECT_THAT(db_.Model<Probe>().Where("code = ?", "c3").TakeOrNone(ctx_),
              IsOkAndHolds(Optional(Field(&Probe::Code, "c3"))));
  EXPECT_THAT(db_.Model<Probe>().Where("name = ?", "zzz").TakeOrNone(ctx_),
              IsOkAndHolds(::testing::Eq(std::nullopt)));
  EXPECT_FALSE(db_.Model<Probe>().Where("no_such_column = ?", 1).TakeOrNone(ctx_).has_value());

  // The probe is looked up and renamed inside one transaction, and the number of changed rows, 1,
  // becomes the value of the whole call. A missing probe would give 0 and fail the check below.
  Result<int64_t> renamed = db_.Transaction<int64_t>(ctx_, [&](Session& tx) -> Result<int64_t> {
    ZELNOR_ASSIGN_OR_RETURN(std::optional<Probe> p,
                            tx.Model<Probe>().Where("code = ?", "c1").FirstOrNone(ctx_));
    if (!p) return 0;
    return tx.Model<Probe>().WhereKey(*p).Updates(ctx_, {{"name", std::string("renamed")}});
  });
  EXPECT_THAT(renamed, IsOkAndHolds(1));
  const Error refused = Error::New("refused");
  // The update to "lost" succeeds before the callback returns its error, so finding no such row
  // afterwards proves the rollback and not just that nothing was written.
  Result<int64_t> failed = db_.Transaction<int64_t>(ctx_, [&](Session& tx) -> Result<int64_t> {
    ZELNOR_RETURN_IF_ERROR(
        tx.Model<Probe>().Where("code = ?", "c2").Updates(ctx_, {{"name", std::string("lost")}}));
    return Fail(refused);
  });
  EXPECT_THAT(failed, ErrorIs(refused));
  EXPECT_THAT(db_.Model<Probe>().Where("name = ?", "lost").All(ctx_), IsOkAndHolds(ElementsAre()));
  EXPECT_THAT(db_.Model<Probe>().Where("name = ?", "renamed").Count(ctx_), IsOkAndHolds(1));
}

TEST_P(SessionTest, FindCountPluckScanAndPaging) {
  Migrate();
  // Gives c1 to c5 with big from 1 to 5: 1, 3 and 5 are odd, 2 and 4 are even. The numbers
  // expected below all follow from these rows.
  for (int i = 1; i <= 5; ++i) {
    Probe p = MakeProbe("c" + std::to_string(i), i % 2 == 0 ? "even" : "odd");
    p.Big = i;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  }
  std::vector<Probe> rows;
  ZELNOR_ASSERT_OK(db_.Model<Probe>().Where("name = ?", "odd").Order("big DESC").Find(ctx_, &rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Big, 5);
  EXPECT_EQ(db_.Model<Probe>().Where("big > ?", 1).Count(ctx_), Result<int64_t>(4));
  EXPECT_EQ(db_.Model<Probe>().Count(ctx_), Result<int64_t>(5));
  EXPECT_EQ(db_.Model<Probe>().Where("big = ?", 3).Exists(ctx_), Result<bool>(true));
  EXPECT_EQ(db_.Model<Probe>().Where("big = ?", 30).Exists(ctx_), Result<bool>(false));

  // Paging: a negative limit is none, 0 returns nothing, an offset of 0 or less skips nothing.
  auto page = [&](int64_t limit, int64_t offset) {
    // A failed query is recorded here and then becomes an empty list. Without the recording, an
    // error would look the same as page(0, 0), which expects no rows.
    Result<std::vector<int64_t>> v =
        db_.Model<Probe>().Order("big").Limit(limit).Offset(offset).Pluck<int64_t>(ctx_, "big");
    ZELNOR_EXPECT_OK(v);
    return v.value_or(std::vector<int64_t>{});
  };
  EXPECT_EQ(page(-1, 0), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(page(0, 0), (std::vector<int64_t>{}));
  EXPECT_EQ(page(2, -3), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(page(2, 2), (std::vector<int64_t>{3, 4}));
  // SQLite accepts OFFSET only after a LIMIT, so an offset with no limit is a case of its own for
  // the generated SQL.
  EXPECT_EQ(page(-1, 3), (std::vector<int64_t>{4, 5}));

  // A list as one parameter, an empty list and a sub-query.
  EXPECT_EQ(
      db_.Model<Probe>().Where("?", IDIn(db_, "big", std::vector<int64_t>{1, 3, 9, 3})).Count(ctx_),
      Result<int64_t>(2));
  // An empty list must match nothing. Written out plainly it would be "IN ()", which PostgreSQL
  // rejects as a syntax error.
  EXPECT_EQ(db_.Model<Probe>().Where("?", IDIn(db_, "big", std::vector<int64_t>{})).Count(ctx_),
            Result<int64_t>(0));
  // The query is built but not run; it is embedded below together with its argument. It selects
  // the ids of c2 and c4, and the further condition big > 2 leaves c4, so the count is 1. The
  // embedded argument "even" has to come before 2 for the placeholders to match.
  auto evens = db_.Model<Probe>().Select("id").Where("name = ?", "even");
  EXPECT_EQ(db_.Model<Probe>().Where("id IN (?)", evens.AsExpr()).Where("big > ?", 2).Count(ctx_),
            Result<int64_t>(1));
  // A group of conditions built on a query of its own and joined with OR.
  auto group =
      db_.Model<Probe>().Where("name = ?", "odd").Where("big IN (?, ?)", int64_t{1}, int64_t{5});
  // Each Where() is put in its own parentheses, so a condition that contains OR keeps its meaning
  // when it is joined to others with AND.
  EXPECT_EQ(group.Conditions().sql(), "(name = ?) AND (big IN (?, ?))");
  // The group matches big 1 and 5, and the other side of the OR adds 2, giving 3 rows.
  EXPECT_EQ(db_.Model<Probe>().Where("? OR big = ?", group.Conditions(), 2).Count(ctx_),
            Result<int64_t>(3));
  EXPECT_EQ(db_.Model<Probe>().Conditions().sql(), "");

  // Projections by column name and tuples by position.
  std::vector<ProbeSummary> summaries;
  ZELNOR_ASSERT_OK(
      db_.Model<Probe>().Select("id, code, big * 2 AS twice").Order("id").Scan(ctx_, &summaries));
  ASSERT_EQ(summaries.size(), 5u);
  EXPECT_EQ(summaries[4].Code, "c5");
  // The computed column reaches its member through the alias twice: for c5 it is 5 * 2 = 10.
  EXPECT_EQ(summaries[4].Twice, 10);
  std::vector<std::tuple<std::string, int64_t>> grouped;
  ZELNOR_ASSERT_OK(
      db_.Model<Probe>().Select("name, count(*)").Group("name").Order("name").Scan(ctx_, &grouped));
  EXPECT_EQ(grouped, (std::vector<std::tuple<std::string, int64_t>>{{"even", 2}, {"odd", 3}}));
  // With Group() the count is the number of groups, here even and odd, not the number of rows in a
  // group. Distinct() on one selected column likewise counts its different values.
  EXPECT_EQ(db_.Model<Probe>().Group("name").Count(ctx_), Result<int64_t>(2));
  EXPECT_EQ(db_.Model<Probe>().Distinct().Select("name").Count(ctx_), Result<int64_t>(2));

  // A raw FROM clause with a sub-query argument.
  int64_t total = 0;
  Result<bool> found = db_.Table("(?) AS t", db_.Model<Probe>().Select("big").AsExpr())
                           .Select("sum(big)")
                           .ScanRow(ctx_, &total);
  ZELNOR_ASSERT_OK(found);
  // ScanRow() writes into the plain integer: 1 + 2 + 3 + 4 + 5 = 15.
  EXPECT_EQ(total, 15);
}

TEST_P(SessionTest, ProjectionEmbeddingARecord) {
  Migrate();
  Probe p = MakeProbe("e", "embedded");
  p.MaybeInt = 4;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  // The columns of probes.* fill the record held in member P, while the extra column rank goes to
  // the member beside it. Big was left at 0, so the rank is 0 + 7.
  std::vector<testsupport::RankedProbe> rows;
  Status st = db_.Model<Probe>().Select("probes.*, big + 7 AS rank").Scan(ctx_, &rows);
  ZELNOR_ASSERT_OK(st);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].P.ID, p.ID);
  EXPECT_EQ(rows[0].P.Name, "embedded");
  EXPECT_EQ(rows[0].P.MaybeInt, std::optional<int64_t>(4));
  EXPECT_EQ(rows[0].Rank, 7);
}

TEST_P(SessionTest, ColumnMapWithUndeclaredColumnIsRefusedBeforeAnySql) {
  // No table exists: a statement would fail with the database's error, so the invalid-column error
  // shows the map was refused before any SQL ran.
  const std::vector<ColumnMap> bad = {
      {{"nope", 1}},
      {{"name", "x"}, {"name\" = 'y' --", "z"}},
      {{"id", 5}},
      {{"scratch", "not stored"}},
  };
  // Each map has a name that may not be written: an unknown one, one containing a quote, the
  // primary key and a field that is not stored. The second map also names a valid column, so a
  // single bad name must refuse the whole map.
  for (const ColumnMap& m : bad) {
    Result<int64_t> n = db_.Model<Probe>().Where("id = ?", 1).Updates(ctx_, m);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Is(ErrInvalidColumn)) << n.error().Text();
  }
  // The single-column form and the update list of a conflict clause take column names too, and
  // must apply the same check.
  Result<int64_t> n = db_.Model<Probe>().Where("id = ?", 1).Update(ctx_, "nope", 1);
  EXPECT_TRUE(!n.has_value() && n.error().Is(ErrInvalidColumn));
  Probe p = MakeProbe("x");
  n = db_.Model<Probe>().OnConflict(OnConflict::DoUpdate({"code"}, {"nope"})).Create(ctx_, &p);
  EXPECT_TRUE(!n.has_value() && n.error().Is(ErrInvalidColumn));
}

TEST_P(SessionTest, UpdatesByMapExpressionNonZeroFieldsAndSave) {
  Migrate();
  Probe p = MakeProbe("u", "before");
  p.Big = 10;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  // Moves the clock past the creation time, so a new updated_at stamp can be told from the old
  // one.
  clock_.Advance(std::chrono::seconds(60));

  // A map writes its columns, zero values included, and stamps updated_at.
  Result<int64_t> n = db_.Model<Probe>().WhereKey(p).Updates(
      ctx_, {{"name", ""}, {"big", Expr("big + ?", 5)}, {"doc", Json(R"({"k": "v"})")}});
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  Probe out;
  ZELNOR_ASSERT_OK(db_.Model<Probe>().WhereKey(p).First(ctx_, &out));
  EXPECT_EQ(out.Name, "");
  // The expression is evaluated by the database on the stored value, 10 + 5, so the caller does
  // not need to read the row first.
  EXPECT_EQ(out.Big, 15);
  EXPECT_TRUE(out.UpdatedAt.Equal(clock_.StoredNow()));
  EXPECT_TRUE(out.CreatedAt.Before(clock_.Now()));

  // A map that names updated_at writes that value; a column-only update leaves it alone.
  const Time pinned = Time::Date(2001, 1, 1, 0, 0, 0, 0, 0);
  // Testing the Result as a boolean checks only that the statement ran; a count of 0 would pass
  // here as well.
  ASSERT_TRUE(db_.Model<Probe>().WhereKey(p).Updates(ctx_, {{"updated_at", pinned}}));
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(db_.Model<Probe>().WhereKey(p).UpdateColumn(ctx_, "name", "quiet"));
  ZELNOR_ASSERT_OK(db_.Model<Probe>().WhereKey(p).First(ctx_, &out));
  EXPECT_EQ(out.Name, "quiet");
  EXPECT_TRUE(out.UpdatedAt.Equal(pinned));

  // Compare-and-set: exactly one changed row is success, a stale condition changes none.
  EXPECT_EQ(db_.Model<Probe>().Where("id = ? AND big = ?", p.ID, 15).Update(ctx_, "big", 16),
            Result<int64_t>(1));
  // The first update has already moved big from 15 to 16, so the same condition no longer matches.
  // The count of 0 is how a caller learns that another writer was faster.
  EXPECT_EQ(db_.Model<Probe>().Where("id = ? AND big = ?", p.ID, 15).Update(ctx_, "big", 17),
            Result<int64_t>(0));

  // Non-zero fields only; the primary key and omitted columns are never written.
  Probe patch;
  // The query has no Where(), so the key in the patch is what selects the row.
  patch.ID = p.ID;
  patch.Name = "patched";
  patch.Code = "must-not-change";
  // Code is set but listed as omitted, so it is not written, and Big is skipped because it is
  // zero, which is why 16 survives. This form cannot set a column to zero. The patch is passed by
  // pointer because the new UpdatedAt is written back into it.
  Result<int64_t> m = db_.Model<Probe>().UpdatesNonZero(ctx_, &patch, {"code"});
  ZELNOR_ASSERT_OK(m);
  EXPECT_EQ(*m, 1);
  EXPECT_TRUE(patch.UpdatedAt.Equal(clock_.StoredNow()));
  ZELNOR_ASSERT_OK(db_.Model<Probe>().WhereKey(p).First(ctx_, &out));
  EXPECT_EQ(out.Name, "patched");
  EXPECT_EQ(out.Code, "u");
  EXPECT_EQ(out.Big, 16);

  // Save writes the whole row and stamps updated_at in the record; a missing row is inserted.
  clock_.Advance(std::chrono::seconds(60));
  // Unlike UpdatesNonZero(), Save() writes zero values, so big really becomes 0. The old UpdatedAt
  // given next is replaced by the current stamp rather than stored.
  out.Big = 0;
  out.UpdatedAt = pinned;
  ZELNOR_ASSERT_OK(db_.Save(ctx_, &out));
  EXPECT_TRUE(out.UpdatedAt.Equal(clock_.StoredNow()));
  Probe again;
  ZELNOR_ASSERT_OK(db_.Model<Probe>().WhereKey(p).First(ctx_, &again));
  EXPECT_EQ(again.Big, 0);
  EXPECT_TRUE(again.UpdatedAt.Equal(clock_.StoredNow()));
  Probe fresh = MakeProbe("saved");
  ZELNOR_ASSERT_OK(db_.Save(ctx_, &fresh));
  EXPECT_GT(fresh.ID, 0);

  // Updates and deletes without a condition are refused.
  EXPECT_EQ(db_.Model<Probe>().Update(ctx_, "name", "all").error(), ErrMissingWhereClause);
  EXPECT_EQ(db_.Model<Probe>().Delete(ctx_).error(), ErrMissingWhereClause);
  EXPECT_EQ(db_.Model<Probe>().Where("code = ?", "saved").Delete(ctx_), Result<int64_t>(1));
  // Deleting through a record takes the condition from its primary key, so it is not refused for
  // lacking a Where().
  EXPECT_EQ(db_.Delete(ctx_, again), Result<int64_t>(1));
  EXPECT_EQ(CountProbes(), 0);
}

TEST_P(SessionTest, BatchCreateWritesBackKeysAndDefaults) {
  Migrate();
  std::vector<Probe> rows;
  for (int i = 0; i < 250; ++i) {
    Probe p = MakeProbe("b" + std::to_string(i));
    // Rows with a given status alternate with rows left to the column default, so a single batch
    // has to carry both kinds and read the default back for the right ones.
    if (i % 2 == 0) p.Status = "given";
    rows.push_back(std::move(p));
  }
  // 250 rows in batches of 100 make three inserts of 100, 100 and 50.
  Status st = db_.CreateInBatches(ctx_, &rows, 100);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(CountProbes(), 250);
  std::vector<int64_t> ids;
  for (const Probe& p : rows) ids.push_back(p.ID);
  // Sorted order and no equal neighbours together mean strictly rising ids, so the keys were
  // written back in the order of the input and none was used twice.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(rows[0].Status, "given");
  EXPECT_EQ(rows[1].Status, "new");
  Probe check;
  // Row 101 is the second row of the second batch. Reading it by its written-back id shows that
  // keys are matched to the right records beyond the first batch; its odd index means the default
  // status.
  ZELNOR_ASSERT_OK(db_.Model<Probe>().Where("id = ?", rows[101].ID).First(ctx_, &check));
  EXPECT_EQ(check.Code, "b101");
  EXPECT_EQ(check.Status, "new");

  // A failing batch rolls back the batches before it.
  std::vector<Probe> clash;
  for (int i = 0; i < 150; ++i)
    clash.push_back(MakeProbe(i == 149 ? "b0" : "x" + std::to_string(i)));
  // The first batch, x0 to x99, is valid. The last row of the second repeats code b0 from above
  // and fails, and the count of 250 shows that the first batch was undone too.
  EXPECT_FALSE(db_.CreateInBatches(ctx_, &clash, 100).ok());
  EXPECT_EQ(CountProbes(), 250);
}

TEST_P(SessionTest, SoftDeleteAndHooks) {
  Migrate();
  Note a, b, bad;
  b.Title = "b";
  bad.Title = "forbidden";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
  EXPECT_EQ(a.Title, "untitled");  // set by the hook
  EXPECT_EQ(a.Version, 1);         // the column default, read back
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &b));
  // The hook's error comes back from Create() and stops the insert: the unscoped count further
  // down finds two notes, a and b.
  Status st = db_.Create(ctx_, &bad);
  EXPECT_EQ(st.error().Text(), "title \"forbidden\" is not allowed");

  // Deleting a Note stamps its DeletedAt and keeps the row. The second delete matches nothing
  // because rows already marked are outside the normal scope, which also keeps the first deletion
  // time intact.
  EXPECT_EQ(db_.Delete(ctx_, a), Result<int64_t>(1));
  EXPECT_EQ(db_.Delete(ctx_, a), Result<int64_t>(0));  // already deleted
  std::vector<Note> visible;
  ZELNOR_ASSERT_OK(db_.Model<Note>().Find(ctx_, &visible));
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0].Title, "b");
  EXPECT_EQ(db_.Model<Note>().Count(ctx_), Result<int64_t>(1));
  Note n;
  EXPECT_EQ(db_.Model<Note>().Where("id = ?", a.ID).First(ctx_, &n).error(), ErrRecordNotFound);
  // Updates have the same scope as reads, so a soft-deleted row cannot be changed by accident; the
  // count is 0 and there is no error.
  EXPECT_EQ(db_.Model<Note>().Where("id = ?", a.ID).Update(ctx_, "title", "x"), Result<int64_t>(0));
  // Soft-deleted rows stay out of sub-queries on the record too.
  EXPECT_EQ(db_.Model<Note>()
                .Where("id IN (?)", db_.Model<Note>().Select("id").AsExpr())
                .Unscoped()
                .Count(ctx_),
            Result<int64_t>(1));

  ASSERT_TRUE(db_.Model<Note>().Unscoped().Where("id = ?", a.ID).First(ctx_, &n).ok());
  ASSERT_TRUE(n.DeletedAt.has_value());
  EXPECT_TRUE(n.DeletedAt->Equal(clock_.StoredNow()));
  // Unscoped() can be set on the session, as here, or on a single query, as above. Either way the
  // deleted row counts again.
  EXPECT_EQ(db_.Unscoped().Model<Note>().Count(ctx_), Result<int64_t>(2));
  // An unscoped delete removes the row for good instead of stamping it, so the total falls from 2
  // to 1.
  EXPECT_EQ(db_.Model<Note>().Unscoped().Where("id = ?", a.ID).Delete(ctx_), Result<int64_t>(1));
  EXPECT_EQ(db_.Unscoped().Model<Note>().Count(ctx_), Result<int64_t>(1));
}

TEST_P(SessionTest, CompositeKeysAndRawStatements) {
  Migrate();
  Pin p{"u1", "p1", 3, Time()};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  Pin q{"u1", "p2", 1, Time()};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &q));
  Pin out;
  // With a key of two columns, First() orders by both: the user is the same, so project p1 comes
  // before p2, although p2 was given the lower position.
  ZELNOR_ASSERT_OK(db_.Model<Pin>().Where("user_id = ?", "u1").First(ctx_, &out));
  EXPECT_EQ(out.ProjectID, "p1");
  p.Position = 7;
  // Save() finds the existing row by both key columns and updates it; matching on the user alone
  // would also have changed q's row.
  ZELNOR_ASSERT_OK(db_.Save(ctx_, &p));
  ZELNOR_ASSERT_OK(db_.Model<Pin>().WhereKey(p).First(ctx_, &out));
  EXPECT_EQ(out.Position, 7);
  EXPECT_EQ(db_.Delete(ctx_, q), Result<int64_t>(1));

  // Raw statements use question marks on both dialects, although PostgreSQL itself numbers its
  // parameters as $1, $2, so the session has to translate them. The result is the number of rows
  // affected.
  Result<int64_t> n = db_.Exec(
      ctx_, "INSERT INTO pins (user_id, project_id, position, created_at) VALUES (?, ?, ?, ?)",
      "u2", "p9", 5, clock_.Now());
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  Result<ResultSet> rs =
      db_.Query(ctx_, "SELECT user_id, position FROM pins WHERE position > ? ORDER BY position", 4);
  ZELNOR_ASSERT_OK(rs);
  // The rows left are p1 at position 7 and p9 at position 5. Both exceed 4 and sort as 5, 7, so
  // At(row, column) gives u2 at (0, 0) and 7 at (1, 1).
  ASSERT_EQ(rs->size(), 2u);
  EXPECT_EQ(rs->columns(), (std::vector<std::string>{"user_id", "position"}));
  EXPECT_EQ(rs->At(0, 0).text(), "u2");
  EXPECT_EQ(rs->At(1, 1).int_value(), 7);

  Status st =
      db_.ExecScript(ctx_,
                     "CREATE TABLE script_a (id integer); INSERT INTO script_a VALUES (1);\n"
                     "INSERT INTO script_a VALUES (2);");
  ZELNOR_ASSERT_OK(st);
  int64_t sum = 0;
  // The sum 1 + 2 = 3 shows that both inserts of the script ran. The returned boolean says whether
  // there was a row to read.
  ASSERT_EQ(db_.ScanRow(ctx_, &sum, "SELECT sum(id) FROM script_a"), Result<bool>(true));
  EXPECT_EQ(sum, 3);
  EXPECT_FALSE(db_.ExecScript(ctx_, "SELECT * FROM no_such_table").ok());
  Result<int64_t> missing = db_.Exec(ctx_, "SELECT * FROM no_such_table");
  ASSERT_FALSE(missing.has_value());
  // The dialects report a missing table in different ways; IsMissingTable() must recognise both.
  EXPECT_TRUE(IsMissingTable(missing.error())) << missing.error().Text();
}

TEST_P(SessionTest, RowLocksAreAcceptedOnEveryDialect) {
  Migrate();
  Probe p = MakeProbe("l");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  // Row locks last until the transaction ends, so the three reads share one. A transaction does
  // not conflict with its own locks, which is why SkipLocked() still finds the row and NoWait()
  // does not fail. SQLite has no such clauses, yet the same calls must work there.
  Status st = db_.Transaction(ctx_, [&](Session& tx) -> Status {
    Probe out;
    if (Status s = tx.Model<Probe>().Where("id = ?", p.ID).ForUpdate().First(ctx_, &out); !s.ok())
      return s;
    if (Status s =
            tx.Model<Probe>().Where("id = ?", p.ID).ForShare().SkipLocked().First(ctx_, &out);
        !s) {
      return Fail(s.error());
    }
    return tx.Model<Probe>().Where("id = ?", p.ID).ForNoKeyUpdate().NoWait().First(ctx_, &out);
  });
  ZELNOR_EXPECT_OK(st);
}

TEST_P(SessionTest, CancelledContextRunsNothing) {
  Migrate();
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  Probe p = MakeProbe("c");
  EXPECT_EQ(db_.Create(ctx, &p).error(), context::Canceled);
  // The callback would return Ok(), so the Canceled error can only come from the session, which
  // checks the context before committing anything.
  EXPECT_EQ(db_.Transaction(ctx, [](Session&) { return Ok(); }).error(), context::Canceled);
  // Counts through ctx_, which was not cancelled; the derived context would make this query fail
  // as well.
  EXPECT_EQ(CountProbes(), 0);
}

// A plain TEST, since a default-constructed session needs neither a database nor a dialect.
// Statements and transactions must both return ErrNotOpen instead of using a connection that is
// not there.
TEST(SessionNotOpenTest, FailsWithNotOpen) {
  Session s;
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.Exec(Context::Background(), "SELECT 1").error(), ErrNotOpen);
  EXPECT_EQ(s.Transaction(Context::Background(), [](Session&) { return Ok(); }).error(),
            ErrNotOpen);
}

}  // namespace
}  // namespace zelnor::orm
