// The PostgreSQL server that scripts/test starts for the tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelnor::testsupport {

// The server's connection string from ZELNOR_TEST_POSTGRES_DSN, or nullopt.
std::optional<std::string> PostgresDSN();

// True when a test that needs PostgreSQL must fail rather than skip without one (CI=true).
bool PostgresRequired();

}  // namespace zelnor::testsupport

// Inside a test body: binds `var` to the DSN, or skips the test (fails it under CI=true) when the
// tests run without a server.
#define ZELNOR_REQUIRE_POSTGRES(var)                                                           \
  std::string var;                                                                             \
  if (auto zelnor_dsn_ = ::zelnor::testsupport::PostgresDSN()) {                               \
    var = *zelnor_dsn_;                                                                        \
  } else if (::zelnor::testsupport::PostgresRequired()) {                                      \
    FAIL() << "ZELNOR_TEST_POSTGRES_DSN is not set; scripts/test starts a server and sets it"; \
  } else {                                                                                     \
    GTEST_SKIP() << "no PostgreSQL: set ZELNOR_TEST_POSTGRES_DSN or run scripts/test";         \
  }
