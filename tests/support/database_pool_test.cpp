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
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/orm/session.h"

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
  ZELNOR_ASSERT_OK(first);
  Result<std::unique_ptr<TestDatabase>> second = TestDatabase::Create(server);
  ZELNOR_ASSERT_OK(second);
  EXPECT_NE((*first)->name(), (*second)->name());

  PoolScalar((*first)->dsn(),
             "CREATE SCHEMA extra; CREATE TABLE left_behind (id int); INSERT INTO left_behind "
             "VALUES (1); ALTER DATABASE " +
                 (*first)->name() + " SET work_mem = '7MB'");
  const std::string name = (*first)->name();
  first->reset();
  Result<std::unique_ptr<TestDatabase>> again = TestDatabase::Create(server);
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ((*again)->name(), name);  // the process's own, taken back first
  EXPECT_EQ(PoolScalar((*again)->dsn(),
                       "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                       "c.relnamespace WHERE n.nspname NOT IN ('pg_catalog', "
                       "'information_schema', 'pg_toast')"),
            "0");
  EXPECT_EQ(
      PoolScalar((*again)->dsn(), "SELECT count(*) FROM pg_namespace WHERE nspname = 'extra'"),
      "0");
  EXPECT_EQ(PoolScalar((*again)->dsn(), "SHOW work_mem"), "4MB");
}

// A test that resets its database on its own session hands it on as it is: the next taker opens no
// connection for a reset (what it finds is what the reset left, so a table made after it is still
// there), the session locks and the other connections of the test are gone, and a slot's lock file
// says clean only between the two.
TEST(DatabasePool, AResetOnTheTestsSessionIsTrustedByTheNextTaker) {
  ZELNOR_REQUIRE_POSTGRES(server);
  Result<std::unique_ptr<TestDatabase>> db = TestDatabase::Create(server);
  ZELNOR_ASSERT_OK(db);
  const std::string name = (*db)->name();
  const std::string dsn = (*db)->dsn();
  const Context ctx = Context::Background();
  Result<orm::Session> s = orm::Open(ctx, orm::kPostgres, dsn);
  ZELNOR_ASSERT_OK(s);
  Result<orm::Session> other = orm::Open(ctx, orm::kPostgres, dsn);
  ZELNOR_ASSERT_OK(other);
  ZELNOR_ASSERT_OK(
      s->ExecScript(ctx, "CREATE TABLE written (id int); SELECT pg_advisory_lock(77)"));
  ZELNOR_ASSERT_OK(other->ExecScript(ctx, "SELECT pg_advisory_lock(78)"));

  (*db)->ResetThrough(*s);
  db->reset();
  const char* dir = std::getenv("ZELNOR_TEST_POSTGRES_LOCK_DIR");
  const std::string lock_file = dir != nullptr && name.starts_with("zt_slot_")
                                    ? std::string(dir) + "/slot-" + name.substr(8) + ".lock"
                                    : std::string();
  auto lock_file_size = [&]() -> off_t {
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << lock_file;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return size;
  };
  if (!lock_file.empty()) EXPECT_EQ(lock_file_size(), 1);
  EXPECT_EQ(PoolScalar(dsn, "SELECT count(*) FROM pg_class WHERE relname = 'written'"), "0");
  EXPECT_EQ(
      PoolScalar(dsn, "SELECT pg_try_advisory_lock(77)::text || pg_try_advisory_lock(78)::text"),
      "truetrue");
  *s = orm::Session();
  *other = orm::Session();
  PoolScalar(dsn, "CREATE TABLE after_the_reset (id int)");

  // (Databases the process's earlier tests gave back are held meanwhile.)
  std::vector<std::unique_ptr<TestDatabase>> others;
  auto take_it_back = [&]() -> std::unique_ptr<TestDatabase> {
    for (int i = 0; i < 8; ++i) {
      Result<std::unique_ptr<TestDatabase>> t = TestDatabase::Create(server);
      ZELNOR_EXPECT_OK(t);
      if (!t.has_value()) return nullptr;
      if ((*t)->name() == name) return std::move(*t);
      others.push_back(std::move(*t));
    }
    ADD_FAILURE() << name << " was not handed out again";
    return nullptr;
  };
  std::unique_ptr<TestDatabase> again = take_it_back();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(PoolScalar(dsn, "SELECT count(*) FROM pg_class WHERE relname = 'after_the_reset'"),
            "1");
  if (!lock_file.empty()) EXPECT_EQ(lock_file_size(), 0);
  // Given back without a reset on a session, it is reset when taken again.
  again.reset();
  std::unique_ptr<TestDatabase> third = take_it_back();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(PoolScalar(dsn, "SELECT count(*) FROM pg_class WHERE relname = 'after_the_reset'"),
            "0");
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
  ZELNOR_ASSERT_OK(db);
  while (!(*db)->name().starts_with("zt_slot_") && taken_before.size() < 4) {
    taken_before.push_back(std::move(*db));
    db = TestDatabase::Create(server);
    ZELNOR_ASSERT_OK(db);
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
