/*
 * Reads the environment to find the tests' PostgreSQL server and to decide whether its absence is
 * an error.
 */
#include "tests/support/postgres.h"

#include <cstdlib>
#include <string_view>

namespace zelnor::testsupport {

std::optional<std::string> PostgresDSN() {
  const char* dsn = std::getenv("ZELNOR_TEST_POSTGRES_DSN");
  // A variable set to an empty string counts as unset.
  if (dsn == nullptr || *dsn == '\0') return std::nullopt;
  return std::string(dsn);
}

bool PostgresRequired() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; "1" or "TRUE" does not.
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace zelnor::testsupport
