// The pool of test databases: a database held by this process is never handed out twice, one given
// back comes back empty, and on a run's own server a slot whose lock file another holder has is
// passed over.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/postgres.h"

namespace zelnor::testsupport {
namespace {

using PoolConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

std::string PoolScalar(const std::string& dsn, const std::string& sql) {
  PoolConn conn(PQconnectdb(dsn.c_str()), &PQfinish);
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  PGresult* res = PQexec(conn.get(), sql.c_str());
  std::string out;
  if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0) out = PQgetvalue(res, 0, 0);
  EXPECT_TRUE(PQresultStatus(res) == PGRES_TUPLES_OK || PQresultStatus(res) == PGRES_COMMAND_OK)
      << sql << ": " << PQresultErrorMessage(res);
  PQclear(res);
  return out;
}

TEST(DatabasePool, HeldDatabasesDifferAndAGivenBackOneReturnsEmpty) {
  ZELNOR_REQUIRE_POSTGRES(server);
  Result<std::unique_ptr<TestDatabase>> first = TestDatabase::Create(server);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  Result<std::unique_ptr<TestDatabase>> second = TestDatabase::Create(server);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_NE((*first)->name(), (*second)->name());

  PoolScalar((*first)->dsn(),
             "CREATE SCHEMA extra; CREATE TABLE left_behind (id int); INSERT INTO left_behind "
             "VALUES (1); ALTER DATABASE " + (*first)->name() + " SET work_mem = '7MB'");
  const std::string name = (*first)->name();
  first->reset();
  Result<std::unique_ptr<TestDatabase>> again = TestDatabase::Create(server);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ((*again)->name(), name);  // the process's own, taken back first
  EXPECT_EQ(PoolScalar((*again)->dsn(),
                       "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                       "c.relnamespace WHERE n.nspname NOT IN ('pg_catalog', "
                       "'information_schema', 'pg_toast')"),
            "0");
  EXPECT_EQ(PoolScalar((*again)->dsn(), "SELECT count(*) FROM pg_namespace WHERE nspname = 'extra'"),
            "0");
  EXPECT_EQ(PoolScalar((*again)->dsn(), "SHOW work_mem"), "4MB");
}

// The lock folder is the run's, or one made here.
TEST(DatabasePool, ASlotLockedElsewhereIsPassedOver) {
  ZELNOR_REQUIRE_POSTGRES(server);
  const char* set = std::getenv("ZELNOR_TEST_POSTGRES_LOCK_DIR");
  std::string dir = set != nullptr ? set : "";
  if (dir.empty()) {
    char tmpl[] = "/tmp/zelnor-pool-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(setenv("ZELNOR_TEST_POSTGRES_LOCK_DIR", dir.c_str(), 1), 0);
  }
  // Another holder of the first free slot (a lock on a descriptor of its own conflicts with the
  // pool's as another process's would).
  int held = -1, slot = 0;
  for (;; ++slot) {
    const std::string path = dir + "/slot-" + std::to_string(slot) + ".lock";
    held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0) << path;
    if (::flock(held, LOCK_EX | LOCK_NB) == 0) break;
    ::close(held);
  }
  // (Databases this process took before, when its tests run in one process, come back first.)
  std::vector<std::unique_ptr<TestDatabase>> taken_before;
  Result<std::unique_ptr<TestDatabase>> db = TestDatabase::Create(server);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  while (!(*db)->name().starts_with("zt_slot_") && taken_before.size() < 4) {
    taken_before.push_back(std::move(*db));
    db = TestDatabase::Create(server);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
  }
  ASSERT_TRUE((*db)->name().starts_with("zt_slot_")) << (*db)->name();
  EXPECT_NE((*db)->name(), "zt_slot_" + std::to_string(slot));
  // The pool's own slot stays locked while the process lives.
  const std::string taken = dir + "/slot-" + (*db)->name().substr(8) + ".lock";
  const int probe = ::open(taken.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0) << taken;
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  ::close(held);
  EXPECT_EQ(PoolScalar((*db)->dsn(), "SELECT current_database()"), (*db)->name());
}

}  // namespace
}  // namespace zelnor::testsupport
