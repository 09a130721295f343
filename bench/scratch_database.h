// What the benchmarks on PostgreSQL share: a database of their own on the server that
// ZELNOR_TEST_POSTGRES_DSN names, created before the run and dropped after it, and the two checks
// that print a failure.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "tests/support/database.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {

// True when `r` holds a value; otherwise prints "what: error" to standard error.
template <class T>
bool Check(const Result<T>& r, const char* what) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
  return r.has_value();
}
inline bool Check(const Status& st, const char* what) {
  if (!st.ok()) std::fprintf(stderr, "%s: %s\n", what, st.error().Text().c_str());
  return st.ok();
}

// Runs one statement on its own connection to `dsn`; prints the failure.
inline bool AdminExec(const char* dsn, const std::string& sql) {
  PGconn* admin = PQconnectdb(dsn);
  bool ok = PQstatus(admin) == CONNECTION_OK;
  if (ok) {
    PGresult* res = PQexec(admin, sql.c_str());
    ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(res));
    PQclear(res);
  } else {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(admin));
  }
  PQfinish(admin);
  return ok;
}

// Runs `run` with the address of a new database named after `program`, and drops that database
// afterwards (`run` closes its own connections first). Without ZELNOR_TEST_POSTGRES_DSN it answers
// `without_server()` when given, else prints that the program is skipped and answers 0. The answer
// is `run`'s, or 1 when the database could not be made or dropped.
inline int RunInScratchDatabase(const std::string& program,
                                const std::function<int(const std::string& dsn)>& run,
                                const std::function<int()>& without_server = nullptr) {
  const char* server_dsn = std::getenv("ZELNOR_TEST_POSTGRES_DSN");
  if (server_dsn == nullptr || *server_dsn == '\0') {
    if (without_server) return without_server();
    std::printf("%s skipped: ZELNOR_TEST_POSTGRES_DSN is not set\n", program.c_str());
    return 0;
  }
  const std::string name =
      program + "_" + std::to_string(getpid()) + "_" + std::to_string(std::time(nullptr));
  Result<std::string> dsn = testsupport::WithDatabaseName(server_dsn, name);
  if (!Check(dsn, "database name")) return 1;
  if (!AdminExec(server_dsn, "CREATE DATABASE " + orm::Session::QuoteIdentifier(name))) return 1;
  const int rc = run(*dsn);
  const bool dropped =
      AdminExec(server_dsn,
                "DROP DATABASE IF EXISTS " + orm::Session::QuoteIdentifier(name) + " WITH (FORCE)");
  return rc != 0 ? rc : (dropped ? 0 : 1);
}

}  // namespace zelnor::bench
