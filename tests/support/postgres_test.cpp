/*
 * Connects to the test server through libpq and checks one parameterised query from end to end.
 */
#include "tests/support/postgres.h"

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace zelnor::testsupport {
namespace {

// Proves that the server scripts/test starts answers a bound-parameter query.
TEST(PostgresServer, RoundTrip) {
  ZELNOR_REQUIRE_POSTGRES(dsn);
  // PQconnectdb hands back a connection object even when connecting fails, so the status is
  // checked next and PQfinish is needed either way.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(dsn.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());

  // Parameters travel as text; the casts in the SQL give them their types.
  const char* params[] = {"41", "zelnor"};
  std::unique_ptr<PGresult, decltype(&PQclear)> res(
      PQexecParams(
          conn.get(),
          "SELECT $1::int + 1, upper($2::text), current_setting('server_version_num')::int", 2,
          nullptr, params, nullptr, nullptr, 0),
      &PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  EXPECT_EQ(std::string(PQgetvalue(res.get(), 0, 0)), "42");
  EXPECT_EQ(std::string(PQgetvalue(res.get(), 0, 1)), "ZELNOR");
  // server_version_num is the major release times 10000 plus the minor, so this requires
  // PostgreSQL 15 or later.
  EXPECT_GE(std::stoi(PQgetvalue(res.get(), 0, 2)), 150000);
}

}  // namespace
}  // namespace zelnor::testsupport
