/*
 * Runs the inventory reader and its helpers against tables the tests create in PostgreSQL and in
 * in-memory SQLite databases. A test builds a schema, reads it into a fresh inventory, and
 * compares the stored rows and unchecked codes with literal values or with a second read. The
 * statement recorder shows what was sent, so several tests also pin the number, text and order of
 * statements. It has to be cleared right before the read under test, because page counts and the
 * positions given to FailAt are counted from there. The session decides the path: the plain
 * fixture session reads page by page with LIMIT 500, while a transaction session moves to a cursor
 * once the first page is full.
 */
#include "zelnor/database/accounts/accountdeletionsteps/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader_internal.h"
#include "zelnor/database/conversations/conversations/records.h"

namespace zelnor::database {
namespace {

// Adds shorthands to the PostgreSQL session fixture, whose session and statement recorder the
// tests share. A test that reads more than once must therefore clear the recorder itself.
class DeletionReaderTest : public testsupport::PostgresSessionTest {
 protected:
  // Checks the result here so that a broken setup statement is reported with its SQL text, rather
  // than showing up later as a wrong row count.
  void Exec(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }
  // The page statements sent since the last Clear.
  size_t Pages() const {
    const std::vector<std::string> sql = statements_.Sql();
    return std::count_if(sql.begin(), sql.end(), [](const std::string& s) {
      // Page statements are recognised by their text, so this depends on
      // kDeletionInventoryPageSize being 500. Cursor reads send FETCH 500, which does not match;
      // they are counted separately in the cursor test.
      return s.find("LIMIT 500") != std::string::npos;
    });
  }
  // With no conditions the whole table is selected, and with no meanwhile there is no caller's
  // work to run. The session is the fixture's own, not a transaction, so reads through it are
  // paged.
  DeletionSelection All() const { return {db_, {}}; }
  const Context ctx_ = Context::Background();
};

// Gives deletionInventoryKey one schema at a time. An empty want means that no index qualifies,
// which the reader later turns into an emptiness probe instead of paging.
TEST_F(DeletionReaderTest, KeyDiscovery) {
  // Needed by the "other collation" case: its index sorts by this collation while the column keeps
  // its own, so the index order is not the order that ORDER BY on the column gives.
  Exec("CREATE COLLATION IF NOT EXISTS reader_posix (provider = libc, locale = 'POSIX')");
  struct Case {
    const char* name;
    std::vector<std::string> ddl;  // the table is "t"
    std::vector<std::string> want;
  };
  // Several cases set two rules against each other. The key (b, a) must come back in key order
  // although the table declares a first. Index aa sorts before constraint zz, yet the primary key
  // wins. Index b_v is created before a_u, so getting u shows that the name decides and not the
  // creation order. In the skip case a_u comes first by name, but its column is nullable, so the
  // search must go on to b_v.
  const std::vector<Case> cases = {
      {"primary key", {"CREATE TABLE t (id text PRIMARY KEY, created_at timestamptz)"}, {"id"}},
      {"composite primary key",
       {"CREATE TABLE t (a text NOT NULL, b bigint NOT NULL, PRIMARY KEY (b, a))"},
       {"b", "a"}},
      {"primary key wins over an earlier named index",
       {"CREATE TABLE t (id text CONSTRAINT zz PRIMARY KEY, u text NOT NULL)",
        "CREATE UNIQUE INDEX aa ON t (u)"},
       {"id"}},
      {"first qualifying index by name",
       {"CREATE TABLE t (u text NOT NULL, v text NOT NULL)", "CREATE UNIQUE INDEX b_v ON t (v)",
        "CREATE UNIQUE INDEX a_u ON t (u)"},
       {"u"}},
      {"partial index",
       {"CREATE TABLE t (u text NOT NULL)", "CREATE UNIQUE INDEX p ON t (u) WHERE u <> ''"},
       {}},
      {"expression index",
       {"CREATE TABLE t (u text NOT NULL)", "CREATE UNIQUE INDEX e ON t (lower(u))"},
       {}},
      {"nullable column", {"CREATE TABLE t (u text)", "CREATE UNIQUE INDEX n ON t (u)"}, {}},
      {"text_pattern_ops",
       {"CREATE TABLE t (u text NOT NULL)", "CREATE UNIQUE INDEX o ON t (u text_pattern_ops)"},
       {}},
      {"other collation",
       {"CREATE TABLE t (u text NOT NULL)", "CREATE UNIQUE INDEX c ON t (u COLLATE reader_posix)"},
       {}},
      {"skips a disqualified index for a later one",
       {"CREATE TABLE t (u text, v text NOT NULL)", "CREATE UNIQUE INDEX a_u ON t (u)",
        "CREATE UNIQUE INDEX b_v ON t (v)"},
       {"v"}},
      {"no index", {"CREATE TABLE t (u text NOT NULL)"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the name t, and dropping the table also drops its indexes, so an index from
    // an earlier case cannot qualify in a later one.
    Exec("DROP TABLE IF EXISTS t");
    for (const std::string& ddl : c.ddl) Exec(ddl);
    // The key search takes the column metadata as input, so it is read again after each case's
    // DDL; metadata from the previous t would carry the wrong nullability.
    Result<std::vector<orm::ColumnInfo>> columns = db_.Columns(ctx_, "t");
    ZELNOR_ASSERT_OK(columns);
    Result<std::vector<std::string>> key = deletionInventoryKey(ctx_, All(), "t", *columns);
    ZELNOR_ASSERT_OK(key);
    EXPECT_EQ(*key, c.want);
  }
  // Other dialects have no key, and send nothing.
  Result<std::vector<std::string>> other =
      deletionInventoryKey(ctx_, {orm::UnconnectedSession("mysql"), {}}, "t", {});
  ZELNOR_ASSERT_OK(other);
  EXPECT_TRUE(other->empty());
}

// Checks the SQL text and arguments without running them: getting the comparison wrong would
// repeat or skip rows at a page boundary.
TEST_F(DeletionReaderTest, KeysetConditions) {
  const std::vector<std::string> one = {"id"};
  const std::vector<orm::Value> at = {orm::Value::Text("x")};
  orm::Expr single = deletionInventoryAfter(one, at);
  EXPECT_EQ(single.sql(), "\"id\" > ?");
  const std::vector<std::string> two = {"a", "b"};
  const std::vector<orm::Value> cursor = {orm::Value::Int(1), orm::Value::Text("q")};
  orm::Expr pair = deletionInventoryAfter(two, cursor);
  // The column names are arguments too, so the text has four placeholders. For the cursor (1, "q")
  // the condition holds for rows with a = 1 and b after "q", and for rows with a above 1.
  EXPECT_EQ(pair.sql(), "(?, ?) > (?, ?)");
  ASSERT_EQ(pair.args().size(), 4u);
  // Arguments 0 and 1 are expressions holding the quoted column names, not bound values; bound as
  // text, they would compare two constants and ignore the row. Arguments 2 and 3 are the cursor
  // values in key order.
  EXPECT_EQ(pair.args()[0].expr().sql(), "\"a\"");
  EXPECT_EQ(pair.args()[1].expr().sql(), "\"b\"");
  EXPECT_EQ(pair.args()[3].value(), orm::Value::Text("q"));
}

TEST_F(DeletionReaderTest, PagesOf500AndTheirStatements) {
  Exec(
      "CREATE TABLE t (a bigint NOT NULL, b text NOT NULL, created_at timestamptz, extra text, "
      "PRIMARY KEY (a, b))");
  const std::vector<std::string> wanted = {"b", "created_at"};
  // A page shorter than 500 ends the read, so 499 rows take one statement. Exactly 500 rows fill
  // the first page, which cannot show that the table ends there, so a second, empty page is
  // needed. With 501 rows the second page brings the last one.
  for (const auto& [n, pages] : {std::pair{499, 1u}, std::pair{500, 2u}, std::pair{501, 2u}}) {
    SCOPED_TRACE(n);
    Exec("TRUNCATE t");
    // Two rows per a so that the second key column decides within a page.
    Exec("INSERT INTO t SELECT g / 2, 'b' || (g % 2), now(), 'x' FROM generate_series(1, " +
         std::to_string(n) + ") g");
    AccountDeletionInventory inv;
    // Cleared after the setup, so that the recorder holds just this read's statements.
    statements_.Clear();
    Status st = DeletionInventoryRows(ctx_, inv, "t", All(), wanted);
    ZELNOR_ASSERT_OK(st);
    EXPECT_EQ(Pages(), pages);
    ASSERT_EQ((*inv.Rows)["t"].size(), static_cast<size_t>(n));
    EXPECT_TRUE(inv.Unchecked->empty());
    // The unwanted key column "a" was read for the cursor only.
    EXPECT_FALSE((*inv.Rows)["t"][0].contains("a"));
    // The two fields are b and created_at, the wanted columns; a was selected as well but must not
    // reach the inventory.
    EXPECT_EQ((*inv.Rows)["t"][0].size(), 2u);
  }
  // The recorder still holds the last round, n = 501, whose second page carries the key condition.
  const std::vector<std::string> sql = statements_.Sql();
  // The wanted columns come first and a key column is appended if it is not among them: a is
  // added, b is not repeated. The key names are written into the text, so the cursor's two values
  // are the ones that become $1 and $2. ORDER BY must name the same columns in the same order as
  // the condition, or the cursor would not mark a place in the result.
  EXPECT_NE(
      std::find(sql.begin(), sql.end(),
                "SELECT \"b\", \"created_at\", \"a\" FROM \"t\" WHERE ((\"a\", \"b\") > ($1, $2)) "
                "ORDER BY \"a\", \"b\" LIMIT 500"),
      sql.end())
      << ::testing::PrintToString(sql);
}

TEST_F(DeletionReaderTest, SchemaGapsBecomeCodes) {
  Exec("CREATE TABLE keyed (id text PRIMARY KEY, created_at timestamptz, owner bigint)");
  Exec("CREATE TABLE unkeyed (id text, created_at timestamptz, owner bigint)");
  Exec("CREATE TABLE nullkey (id text, created_at timestamptz, owner bigint)");
  Exec("CREATE UNIQUE INDEX nullkey_id ON nullkey (id)");
  Exec("ALTER TABLE nullkey ALTER COLUMN id SET NOT NULL");
  const std::vector<std::string> wanted = {"id", "created_at"};
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::string> codes;
    std::optional<size_t> stored;  // rows stored, nullopt: nothing stored
  };
  // The order of the cases matters, since the tables are shared and not emptied: the case without
  // a selected row must run before the one that inserts into unkeyed. In the last case k1 has no
  // created_at and k2 has the zero time, so the same code appears twice, once per row, while all
  // three rows are stored.
  const std::vector<Case> cases = {
      {"missing table", {}, "absent", wanted, {"database.absent.table_unavailable"}, std::nullopt},
      {"first missing column",
       {},
       "keyed",
       {"id", "nope", "nope2"},
       {"database.keyed.nope.column_unavailable"},
       std::nullopt},
      {"no key and no selected row", {}, "unkeyed", wanted, {}, 0},
      {"no key and a selected row",
       {"INSERT INTO unkeyed VALUES ('u', now(), 1)"},
       "unkeyed",
       wanted,
       {"database.unkeyed.pagination_key_unavailable"},
       std::nullopt},
      {"null and zero created_at kept",
       {"INSERT INTO keyed VALUES ('k1', NULL, 1), ('k2', '0001-01-01T00:00:00Z', 1), "
        "('k3', now(), 1)"},
       "keyed",
       wanted,
       {"database.keyed.generation_unavailable", "database.keyed.generation_unavailable"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.setup) Exec(sql);
    AccountDeletionInventory inv;
    Status st = DeletionInventoryRows(ctx_, inv, c.table, All(), c.columns);
    ZELNOR_ASSERT_OK(st);
    EXPECT_EQ(inv.Unchecked, c.codes);
    // An empty list and a missing entry mean different things: 0 says the table was read and
    // nothing was selected, nullopt says it could not be read. So presence is checked before the
    // size.
    if (c.stored) {
      ASSERT_TRUE(inv.Rows->contains(c.table));
      EXPECT_EQ((*inv.Rows)[c.table].size(), *c.stored);
    } else {
      EXPECT_FALSE(inv.Rows->contains(c.table));
    }
  }
}

TEST_F(DeletionReaderTest, NullKeyValueStoresNothing) {
  // A primary key column never holds NULL; a unique index over NOT NULL columns neither. The
  // reader still refuses a page with a NULL key: SQLite reports a primary key column as the key
  // without a nullability test, and SQLite admits NULL in a non-integer primary key.
  Result<orm::Session> lite = orm::Open(ctx_, "sqlite", ":memory:");
  ZELNOR_ASSERT_OK(lite);
  ZELNOR_ASSERT_OK(lite->Exec(ctx_, "CREATE TABLE t (id text PRIMARY KEY, created_at datetime)"));
  ZELNOR_ASSERT_OK(lite->Exec(ctx_,
                              "INSERT INTO t VALUES ('a', '2024-01-01 00:00:00+00:00'), (NULL, "
                              "'2024-01-01 00:00:00+00:00')"));
  AccountDeletionInventory inv;
  const std::vector<std::string> wanted = {"id", "created_at"};
  Status st = DeletionInventoryRows(ctx_, inv, "t", {*lite, {}}, wanted);
  ZELNOR_ASSERT_OK(st);
  // One NULL key refuses the whole table, so the readable row 'a' is not stored either. A
  // comparison with NULL is not true for any row, so a cursor holding NULL could not find the rows
  // after it.
  EXPECT_EQ(inv.Unchecked, (std::vector<std::string>{"database.t.pagination_key_unavailable"}));
  EXPECT_FALSE(inv.Rows->contains("t"));
}

TEST_F(DeletionReaderTest, SqliteKeyDiscovery) {
  Result<orm::Session> lite = orm::Open(ctx_, "sqlite", ":memory:");
  ZELNOR_ASSERT_OK(lite);
  struct Case {
    const char* name;
    std::vector<std::string> ddl;  // the table is "t"
    std::vector<std::string> want;
  };
  // The table declares b before a, but the primary key is (a, b), and that order must come back.
  // In the second case v may be NULL, so its index is passed over and u is found.
  const std::vector<Case> cases = {
      {"primary key", {"CREATE TABLE t (b text, a text, PRIMARY KEY (a, b))"}, {"a", "b"}},
      {"unique index over not null columns",
       {"CREATE TABLE t (u text NOT NULL, v text)", "CREATE UNIQUE INDEX b_v ON t (v)",
        "CREATE UNIQUE INDEX c_u ON t (u)"},
       {"u"}},
      {"partial index",
       {"CREATE TABLE t (u text NOT NULL)", "CREATE UNIQUE INDEX p ON t (u) WHERE u <> ''"},
       {}},
      {"none", {"CREATE TABLE t (u text NOT NULL)"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(lite->Exec(ctx_, "DROP TABLE IF EXISTS t"));
    for (const std::string& ddl : c.ddl) ZELNOR_ASSERT_OK(lite->Exec(ctx_, ddl)) << ddl;
    Result<std::vector<orm::ColumnInfo>> columns = lite->Columns(ctx_, "t");
    ZELNOR_ASSERT_OK(columns);
    Result<std::vector<std::string>> key = deletionInventoryKey(ctx_, {*lite, {}}, "t", *columns);
    ZELNOR_ASSERT_OK(key);
    EXPECT_EQ(*key, c.want);
  }
}

// Reads the same rows under two session zones. The server writes timestamptz text in the session's
// zone, so the reader has to bring both back to the same UTC text.
TEST_F(DeletionReaderTest, TimesAreStoredInUTCWhateverTheSessionZone) {
  Exec(
      "CREATE TABLE t (id text PRIMARY KEY, created_at timestamptz, payload bytea, doc jsonb, "
      "big bigint, flag boolean)");
  // The bytes 68 and 69 in hex are "hi", which the row must hold as text. The number
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; passing through one would give
  // ...992.
  Exec(
      "INSERT INTO t VALUES ('a', '2024-03-01T12:00:00.5Z', '\\x6869', '{\"k\": 1}', "
      "9007199254740993, true), ('b', '2024-03-01T12:00:00Z', NULL, NULL, NULL, NULL)");
  const std::vector<std::string> wanted = {"id", "created_at", "payload", "doc", "big", "flag"};
  std::vector<std::string> texts;
  for (const char* zone : {"+05:30", "UTC"}) {
    AccountDeletionInventory inv;
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      // SET LOCAL lasts until the transaction ends, so the zone has to be set and the table read
      // on the same tx, and the next round starts from the default again.
      Result<int64_t> set = tx.Exec(ctx_, std::string("SET LOCAL TIME ZONE '") + zone + "'");
      if (!set) return Fail(set.error());
      return DeletionInventoryRows(ctx_, inv, "t", {tx, {}}, wanted);
    });
    ZELNOR_ASSERT_OK(st);
    Result<std::string> text = json::Marshal(inv.Rows);
    ZELNOR_ASSERT_OK(text);
    texts.push_back(*text);
  }
  EXPECT_EQ(texts[0], texts[1]);
  // Equal texts alone could both be wrong, so the exact form is pinned too: half a second stays as
  // .5 with no padding, whole seconds have no fraction, and the jsonb value is a JSON string, not
  // a nested object.
  EXPECT_EQ(
      texts[0],
      R"({"t":[{"big":9007199254740993,"created_at":"2024-03-01T12:00:00.5Z","doc":"{\"k\": 1}",)"
      R"("flag":true,"id":"a","payload":"hi"},{"big":null,"created_at":"2024-03-01T12:00:00Z",)"
      R"("doc":null,"flag":null,"id":"b","payload":null}]})");
}

TEST_F(DeletionReaderTest, EveryValueReadsAsItsTypedValueWould) {
  // The rows take each cell's text as the server wrote it; they must hold what the typed values
  // of the same cells give, edge cases included, in either session zone.
  Exec(
      "CREATE TABLE t (id bigint PRIMARY KEY, at timestamptz, local_at timestamp, day date, "
      "n bigint, small smallint, flag boolean, payload bytea, doc jsonb, label text, "
      "ratio double precision, amount numeric)");
  // The rows gather the edges of each type. Rows 3 and 4 hold the smallest and largest bigint. Row
  // 2's .120 must lose its last zero, and row 5's .000001 must keep its leading ones. Infinite
  // times, years BC and times before 1970 test the rewriting of dates from their digits. The JSON
  // text 'null' and the empty label must stay distinct from the SQL NULLs further down.
  Exec(
      "INSERT INTO t VALUES "
      "(1, '2024-03-01T12:00:00.5Z', '2024-03-01 12:00:00.123456', '2024-02-29', 0, 0, true, "
      "'\\x00ff', '[1, \"a\"]', '', 0.5, 1.50),"
      "(2, '2024-03-01T12:00:00.120Z', '1969-12-31 23:59:59.999999', '0001-01-01', -1, -32768, "
      "false, '\\x', '{}', 'x', -0.0, -3),"
      "(3, '0001-01-01T00:00:00Z', '0001-01-01 00:00:00', 'infinity', -9223372036854775808, "
      "32767, NULL, NULL, 'null', 'äß', 'NaN', 12345678901234567890),"
      "(4, 'infinity', '-infinity', '9999-12-31', 9223372036854775807, NULL, NULL, NULL, NULL, "
      "NULL, 'Infinity', NULL),"
      "(5, '-infinity', '2000-02-29 00:00:00.000001', '1999-12-31', 123456789012345678, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL),"
      "(6, '1000-01-01 00:00:00.1 BC', '9999-12-31 23:59:59.99', '1000-06-15 BC', "
      "1234567890123456789, NULL, NULL, NULL, NULL, NULL, 1e300, NULL),"
      "(7, '1969-07-20T20:17:40Z', '1900-01-01 00:00:00.01', NULL, -100, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL),"
      "(8, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  const std::vector<std::string> wanted = {"id",  "at",    "local_at", "day",
                                           "n",   "small", "flag",     "payload",
                                           "doc", "label", "ratio",    "amount"};
  // The zones cover no offset, one with minutes and one written with hours alone, since the offset
  // is part of the text the server sends for timestamptz.
  for (const char* zone : {"UTC", "+05:30", "-03"}) {
    SCOPED_TRACE(zone);
    AccountDeletionInventory inv;
    std::vector<AccountDeletionRow> want;
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Result<int64_t> set = tx.Exec(ctx_, std::string("SET LOCAL TIME ZONE '") + zone + "'");
      if (!set) return Fail(set.error());
      // The expected rows come from typed values passed through deletionInventoryValue, on the
      // same tx and so in the same zone as the read below. Ordering by id, the primary key, makes
      // row r the same row on both sides.
      Result<orm::ResultSet> rs = tx.Query(
          ctx_,
          "SELECT id, at, local_at, day, n, small, flag, payload, doc, label, ratio, amount "
          "FROM t ORDER BY id");
      if (!rs) return Fail(rs.error());
      for (size_t r = 0; r < rs->size(); ++r) {
        AccountDeletionRow row;
        for (size_t c = 0; c < wanted.size(); ++c) {
          row[wanted[c]] = deletionInventoryValue(rs->At(r, c));
        }
        want.push_back(std::move(row));
      }
      return DeletionInventoryRows(ctx_, inv, "t", {tx, {}}, wanted);
    });
    ZELNOR_ASSERT_OK(st);
    const std::vector<AccountDeletionRow>& got = (*inv.Rows)["t"];
    // Has to stop the test on a mismatch, because the loop below indexes want by got's size.
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < got.size(); ++r) {
      EXPECT_EQ(json::Marshal(got[r]).value(), json::Marshal(want[r]).value()) << "row " << r + 1;
    }
  }
}

TEST_F(DeletionReaderTest, ASelectionOf70000ThreadIdsReadsCompletely) {
  // More ids than PostgreSQL's 65,535 parameters; every 50th names a stored thread, and threads
  // outside the list stay out.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<ThreadPO>(ctx_));
  // Stores t50, t100 and so on up to t70000: 1,400 threads, all with ids in the list built below.
  Exec(
      "INSERT INTO threads (thread_id, user_id, project_id, created_at, updated_at, "
      "last_activity_at) SELECT 't' || (g * 50), 1, 'p', now(), now(), now() "
      "FROM generate_series(1, 1400) g");
  // These 100 threads have ids outside the list, so they would raise the count if the condition
  // were lost.
  Exec(
      "INSERT INTO threads (thread_id, user_id, project_id, created_at, updated_at, "
      "last_activity_at) SELECT 'u' || g, 2, 'p', now(), now(), now() "
      "FROM generate_series(1, 100) g");
  std::vector<std::string> ids;
  for (int i = 1; i <= 70000; ++i) ids.push_back("t" + std::to_string(i));
  const std::vector<std::string> wanted = {"thread_id", "user_id", "created_at"};
  AccountDeletionInventory inv;
  statements_.Clear();
  Status st = DeletionInventoryRows(ctx_, inv, "threads",
                                    {db_, {DeletionIn(db_, "thread_id", ids)}}, wanted);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ((*inv.Rows)["threads"].size(), 1400u);
  EXPECT_EQ(Pages(), 3u);  // 500, 500, 400
  for (const testsupport::StatementRecorder::Statement& s : statements_.Statements()) {
    // The list takes one parameter whatever its length, and a later page adds one for the key
    // value it continues after.
    EXPECT_LE(s.args.size(), 2u) << s.sql;
  }
  // Numeric ids go as one parameter too.
  const std::vector<int64_t> users = {2, 3};
  AccountDeletionInventory byUser;
  ZELNOR_ASSERT_OK(DeletionInventoryRows(ctx_, byUser, "threads",
                                         {db_, {DeletionIn(db_, "user_id", users)}}, wanted));
  EXPECT_EQ((*byUser.Rows)["threads"].size(), 100u);
  // No ids select nothing.
  AccountDeletionInventory none;
  // An empty list must still give a condition, one that no row meets. Dropping it would select all
  // 1,500 threads.
  ZELNOR_ASSERT_OK(DeletionInventoryRows(
      ctx_, none, "threads", {db_, {DeletionIn(db_, "user_id", std::vector<int64_t>{})}}, wanted));
  EXPECT_TRUE((*none.Rows)["threads"].empty());
}

TEST_F(DeletionReaderTest, TheSameDatabaseReadTwiceGivesTheSameBytes) {
  Exec("CREATE TABLE t (id text PRIMARY KEY, created_at timestamptz, n bigint)");
  // The times are fixed once at the insert, so both reads see the same values. The 1,200 rows take
  // three pages, so the order across page boundaries is compared as well.
  Exec("INSERT INTO t SELECT 'r' || g, now(), g FROM generate_series(1, 1200) g");
  const std::vector<std::string> wanted = {"id", "created_at", "n"};
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    AccountDeletionInventory inv;
    inv.Identity.GlobalUID = "g";
    ZELNOR_ASSERT_OK(DeletionInventoryRows(ctx_, inv, "t", All(), wanted));
    // Marshals the whole inventory, not just its rows, so the identity and the unchecked codes
    // have to match too.
    texts.push_back(json::Marshal(inv).value());
  }
  EXPECT_EQ(texts[0], texts[1]);
}

// In a transaction a table of several pages is read through a cursor, each page's rows made
// while the next statement runs, and the selection's own work done during the first two page
// statements: the rows are those of a read page by page outside one. A failed fetch keeps
// nothing, and a table read in one page runs the selection's work once.
TEST_F(DeletionReaderTest, ACursorReadMakesRowsWhileTheNextPageIsRead) {
  Exec("CREATE TABLE t (id text PRIMARY KEY, created_at timestamptz, n bigint, note text)");
  // The values follow from g alone: row 1 is at 12:00:00.001, and every seventh note is NULL, so
  // rows that are swapped or mixed up between pages would show in the comparison.
  Exec(
      "INSERT INTO t SELECT 'r' || g, timestamptz '2024-03-01 12:00:00Z' + g * interval '1 ms', "
      "g, CASE WHEN g % 7 = 0 THEN NULL ELSE 'note ' || g END FROM generate_series(1, 1200) g");
  Exec("CREATE TABLE small (id text PRIMARY KEY, created_at timestamptz)");
  Exec("INSERT INTO small VALUES ('s1', now())");
  const std::vector<std::string> wanted = {"id", "created_at", "n", "note"};
  const std::vector<std::string> smallWanted = {"id", "created_at"};
  AccountDeletionInventory paged;
  // The reference for the comparison below, read outside a transaction and so without a cursor.
  ZELNOR_ASSERT_OK(DeletionInventoryRows(ctx_, paged, "t", All(), wanted));

  int turns = 0;
  size_t sentBefore = 0;
  std::vector<size_t> sentAtTurns;
  AccountDeletionInventory viaCursor;
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // Cleared inside the transaction, so the counts taken by the callback start at the read's
    // first statement.
    statements_.Clear();
    DeletionSelection selection{tx, {}, [&] {
                                  ++turns;
                                  // Records how many statements the recorder holds at the moment
                                  // the callback runs, which tells which statement was then still
                                  // running.
                                  sentAtTurns.push_back(statements_.Statements().size());
                                }};
    ZELNOR_RETURN_IF_ERROR(DeletionInventoryRows(ctx_, viaCursor, "t", selection, wanted));
    // Marks where the read of t ends in the recorder, so that the FETCH count below leaves out the
    // statements for small.
    sentBefore = statements_.Statements().size();
    AccountDeletionInventory one;
    int oneTurns = 0;
    // One row does not fill the first page, so no cursor is opened and the work gets a single
    // turn.
    ZELNOR_RETURN_IF_ERROR(
        DeletionInventoryRows(ctx_, one, "small", {tx, {}, [&] { ++oneTurns; }}, smallWanted));
    EXPECT_EQ(oneTurns, 1);
    EXPECT_EQ((*one.Rows)["small"].size(), 1u);
    return Ok();
  }));
  EXPECT_EQ(json::Marshal(viaCursor).value(), json::Marshal(paged).value());
  EXPECT_EQ((*viaCursor.Rows)["t"].size(), 1200u);
  // The work ran while the first page and the cursor were on the server: three statements
  // (table, columns, key) had ended before the first, four before the second.
  EXPECT_EQ(turns, 2);
  EXPECT_EQ(sentAtTurns, (std::vector<size_t>{3, 4}));
  const std::vector<std::string> sql = statements_.Sql();
  ASSERT_GE(sql.size(), sentBefore);
  // The first page brings 500 of the 1,200 rows, the first fetch 500 and the second 200. That
  // fetch is short and ends the read, so there is no third.
  EXPECT_EQ(std::count_if(sql.begin(), sql.begin() + static_cast<std::ptrdiff_t>(sentBefore),
                          [](const std::string& q) { return q.starts_with("FETCH 500"); }),
            2);

  // The second fetch fails: nothing of the table is kept.
  const Error injected = Error::New("injected");
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    AccountDeletionInventory inv;
    statements_.Clear();
    statements_.FailAt(7, injected);  // table, columns, key, page, cursor, fetch, fetch
    Status read = DeletionInventoryRows(ctx_, inv, "t", {tx, {}}, wanted);
    statements_.FailAt(0, Error());
    // By then the first page and one fetch, 1,000 rows, had been read; rows go into the inventory
    // only when the whole table succeeds.
    EXPECT_FALSE(inv.Rows->contains("t"));
    return read;
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "inventory t: injected");
}

TEST_F(DeletionReaderTest, FailedStatementsNameTheTableAndKeepNothing) {
  Exec("CREATE TABLE keyed (id text PRIMARY KEY, created_at timestamptz)");
  Exec("CREATE TABLE unkeyed (id text, created_at timestamptz)");
  // 600 rows fill the first page, so the "second page" case has a statement to fail.
  Exec("INSERT INTO keyed SELECT 'r' || g, now() FROM generate_series(1, 600) g");
  const std::vector<std::string> wanted = {"id", "created_at"};
  // Statements of a read: table check, columns, catalogue, then the probe or the pages.
  struct Case {
    const char* name;
    std::string table;
    size_t failAt;
    std::string want;
  };
  // Statement 4 depends on the key: for keyed it is the first page, for unkeyed the emptiness
  // probe, and the error prefix tells them apart. Outside a transaction no cursor comes between
  // the pages, so the second page is statement 5.
  const std::vector<Case> cases = {
      {"catalogue", "keyed", 3, "inventory keyed key: injected"},
      {"probe", "unkeyed", 4, "inventory unkeyed emptiness: injected"},
      {"first page", "keyed", 4, "inventory keyed: injected"},
      {"second page", "keyed", 5, "inventory keyed: injected"},
  };
  const Error injected = Error::New("injected");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDeletionInventory inv;
    statements_.Clear();
    statements_.FailAt(c.failAt, injected);
    Status st = DeletionInventoryRows(ctx_, inv, c.table, All(), wanted);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    // The prefix must wrap the cause, not replace it, so that callers can still test for the
    // original error.
    EXPECT_TRUE(st.error().Is(injected));
    EXPECT_FALSE(inv.Rows->contains(c.table));
    // A failed statement is an error and not a schema gap, so it must not leave an unchecked code
    // as well.
    EXPECT_TRUE(inv.Unchecked->empty());
    // Disarms the fault, so that the next case's statements start without it.
    statements_.FailAt(0, Error());
  }
}

TEST_F(DeletionReaderTest, ADoneContextSendsNothing) {
  Exec("CREATE TABLE t (id text PRIMARY KEY, created_at timestamptz)");
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline is already a millisecond past when the context is made, so the test does not have
  // to wait for it.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  const std::vector<std::string> wanted = {"id", "created_at"};
  for (const auto& [c, want] :
       {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
    AccountDeletionInventory inv;
    statements_.Clear();
    Status st = DeletionInventoryRows(c, inv, "t", All(), wanted);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(want)) << st.error().Text();
    // The context has to be looked at before the first statement: not even the table check may go
    // out.
    EXPECT_TRUE(statements_.Statements().empty());
    EXPECT_TRUE(inv.Rows->empty());
  }
}

}  // namespace
}  // namespace zelnor::database
