/*
 * Runs the TV seed against real databases and checks the text it returns together with the tabs
 * and pins it leaves. Templates go into the main database and the pool into the operations one;
 * the Seed helper then calls Initialize in a transaction, and the tables are read back. A
 * successful result either counts the pool entries read and the pins inserted, or says why no pins
 * were copied. The lock tests add further sessions, and threads where needed, to make the seed
 * time out, wait or go first.
 */
#include "zelnor/database/publishing/tvrelease/seed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/tvrelease/tvrelease_testing.h"

namespace zelnor::database::testsupport {
namespace {

class TVSeedTest : public TVReleaseTest {
 protected:
  void SetUp() override {
    TVReleaseTest::SetUp();
    // An ASSERT in the base SetUp leaves just that function, so its outcome is tested here before
    // main_ is used. Clearing the record last keeps the table set-up out of statements_.
    if (IsSkipped() || HasFatalFailure()) return;
    CreateTVTables();
    statements_.Clear();
  }

  // Transaction hands back a Status, so the lambda keeps the seed's text in out. Turning a failed
  // result into an error Status makes the transaction roll back; Ok would commit whatever the seed
  // wrote before failing.
  Result<std::string> Seed(const OperationsDatabase* ops, bool verifyDevSource = false) {
    Result<std::string> out = Fail(Errorf("not run"));
    Status st = main_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      out = tvrelease::Initialize(tx, ctx_, ops, verifyDevSource);
      return out ? Ok() : Status(out.error());
    });
    return out;
  }

  int64_t Tabs() { return One(main_, "SELECT count(*) FROM gallery_zelnor_tv_tabs"); }
};

TEST_F(TVSeedTest, EmptyPoolInsertsThePresetsAndNoPins) {
  Result<std::string> r = Seed(&opsDB_);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(*r, "source=0 inserted=0");
  std::vector<std::tuple<std::string, std::string, std::string, int64_t, bool>> tabs;
  ZELNOR_ASSERT_OK(
      main_.Scan(ctx_, &tabs,
                 "SELECT key, name, name_zh_cn, CAST(sort_order AS bigint), is_visible FROM "
                 "gallery_zelnor_tv_tabs ORDER BY sort_order"));
  using Tab = std::tuple<std::string, std::string, std::string, int64_t, bool>;
  EXPECT_EQ(tabs, (std::vector<Tab>{
                      {"featured_canvas", "Featured Canvas", "精选画布", 2, true},
                      {"film", "Film", "专业影视", 3, true},
                      {"experimental_art", "Experimental Art", "艺术实验", 4, false},
                      {"animation", "Animation", "动画影片", 5, true},
                      {"short_form_dramas", "Short-form Dramas", "短剧漫剧", 6, true},
                      {"tvc", "TVC", "商业广告", 7, false},
                      {"mv", "MV", "音乐影像", 8, false},
                  }));
}

TEST_F(TVSeedTest, IneligiblePoolEntriesAreSkippedAndThePinsRenumbered) {
  int64_t a = AddTemplate();
  int64_t deleted = AddTemplate({.deleted = true});
  int64_t pending = AddTemplate({.status = "pending"});
  int64_t b = AddTemplate();
  int64_t unpublished = AddTemplate({.published = false});
  int64_t hidden = AddTemplate({.visible = false});
  int64_t untagged = AddTemplate({.tags = {"other"}});
  int64_t c = AddTemplate({.tags = {"x", "zelnor_tv"}});
  // The eligible templates b, a and c sit at pool positions 1, 4 and 7. The seed keeps that order
  // but closes the gaps, giving 0, 1 and 2. No template has the id 999999. The source count covers
  // the nine entries before filtering.
  PoolPins({deleted, b, pending, unpublished, a, hidden, untagged, c, 999999});
  Result<std::string> r = Seed(&opsDB_);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(*r, "source=9 inserted=3");
  EXPECT_EQ(AllPins(), (std::vector<std::tuple<int64_t, int64_t>>{{b, 0}, {a, 1}, {c, 2}}));
  EXPECT_EQ(One(main_,
                "SELECT count(*) FROM gallery_zelnor_tv_template_tabs WHERE is_member OR "
                "updated_by IS NOT NULL"),
            0);
}

TEST_F(TVSeedTest, ASecondRunPreservesWhatOperatorsChanged) {
  int64_t a = AddTemplate();
  PoolPins({a});
  ZELNOR_ASSERT_OK(Seed(&opsDB_));
  // Removes the pins but not the catalog: the remaining tabs are enough to count as initialized,
  // so the next run must not copy the pool again.
  Main("DELETE FROM gallery_zelnor_tv_template_tabs");
  Main("UPDATE gallery_zelnor_tv_tabs SET name = 'Cinema', is_visible = false WHERE key = 'film'");
  Main("DELETE FROM gallery_zelnor_tv_tabs WHERE key = 'mv'");

  Result<std::string> r = Seed(&opsDB_);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(*r, "preserved existing pins");
  EXPECT_TRUE(AllPins().empty());
  // Seven presets less mv, which stays deleted while featured_canvas exists.
  EXPECT_EQ(Tabs(), 6);
  EXPECT_EQ(One<std::string>(main_, "SELECT name FROM gallery_zelnor_tv_tabs WHERE key = 'film'"),
            "Cinema");

  // Without the featured tab the missing presets come back, the changed ones stay.
  Main("DELETE FROM gallery_zelnor_tv_tabs WHERE key = 'featured_canvas'");
  r = Seed(&opsDB_);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(*r, "preserved existing pins");
  EXPECT_EQ(Tabs(), 7);
  EXPECT_EQ(One<std::string>(main_, "SELECT name FROM gallery_zelnor_tv_tabs WHERE key = 'film'"),
            "Cinema");
}

TEST_F(TVSeedTest, RefusalsAndSkips) {
  int64_t a = AddTemplate();
  PoolPins({a});
  // Wraps the base fixture's database, whose name differs from the operations one. The pool table
  // created in it keeps a missing table from being the reason for the refusal.
  OperationsDatabase other(db_, false);
  Exec(db_,
       "CREATE TABLE gallery_pinned_templates (template_id bigint, sort_index bigint, id bigint)");
  const std::string otherName = One<std::string>(db_, "SELECT current_database()");
  struct Case {
    const char* name;
    const OperationsDatabase* ops;
    bool verify;
    bool allPinned;
    Result<std::string> want;
  };
  // A null operations database is refused when pins would have to be copied; with an All pin
  // present the seed stops before it needs the source.
  const std::vector<Case> cases = {
      {"another development source", &other, true, false,
       Fail(Errorf("unexpected DEV TV pin source database %q", otherName))},
      {"no operations database", nullptr, false, false,
       Fail(Errorf("Zelnor TV seed requires the operations database"))},
      {"no operations database, All pinned", nullptr, false, true,
       std::string("skipped: All already has pins")},
      {"All pinned", &opsDB_, false, true, std::string("skipped: All already has pins")},
      {"the development source checked", &opsDB_, true, false, std::string("source=1 inserted=1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tab left by the previous case would turn the next result into "preserved existing pins".
    Main("DELETE FROM gallery_zelnor_tv_template_tabs; DELETE FROM gallery_zelnor_tv_tabs");
    if (c.allPinned) {
      Main(
          Sprintf("INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, "
                  "pin_sort_index) VALUES (%d, 'all', 4)",
                  a));
    }
    Result<std::string> r = Seed(c.ops, c.verify);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? *r : r.error().Text());
    if (r) {
      EXPECT_EQ(*r, *c.want);
      // A skip concerns the pins alone; the presets are still inserted and committed.
      EXPECT_EQ(Tabs(), 7);
    } else {
      EXPECT_EQ(r.error().Text(), c.want.error().Text());
      EXPECT_EQ(Tabs(), 0);  // rolled back with the presets
    }
  }
}

TEST_F(TVSeedTest, AHeldMembershipTableLockTimesTheSeedOutAndRollsItBack) {
  int64_t a = AddTemplate();
  PoolPins({a});
  orm::Session other = Open(kTVMainDatabaseName, /*observed=*/false);
  Result<orm::Session> holder = other.Begin(ctx_);
  ZELNOR_ASSERT_OK(holder);
  // This mode conflicts with the ROW EXCLUSIVE lock of an INSERT but not with plain reads. The
  // holder is rolled back on this same thread after Seed returns, so the seed has to end by its
  // own lock timeout.
  ZELNOR_ASSERT_OK(
      holder->Exec(ctx_, "LOCK TABLE gallery_zelnor_tv_template_tabs IN SHARE ROW EXCLUSIVE MODE"));
  Result<std::string> r = Seed(&opsDB_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("lock timeout"), std::string::npos) << r.error().Text();
  ZELNOR_EXPECT_OK(holder->Rollback(ctx_));
  EXPECT_EQ(Tabs(), 0);
  EXPECT_TRUE(AllPins().empty());
}

// A catalog writer takes the exclusive catalog lock first, then writes a tab: each order against
// the seed, which decides "initialized before" under that lock.
TEST_F(TVSeedTest, ACatalogWriterAndTheSeedInBothOrders) {
  int64_t a = AddTemplate();
  PoolPins({a});
  // The advisory lock lasts until the transaction ends, so a seed that gets it next sees the
  // committed tab.
  auto catalogWriter = [&](const orm::Session& s) -> Status {
    return s.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Result<orm::ResultSet> lock = tx.Query(
          ctx_, "SELECT pg_advisory_xact_lock(hashtextextended('gallery/zelnor_tv/catalog',0))");
      if (!lock) return Fail(lock.error());
      Result<int64_t> r = tx.Exec(ctx_,
                                  "INSERT INTO gallery_zelnor_tv_tabs (key, name, sort_order) "
                                  "VALUES ('news', 'News', 20) ON CONFLICT (key) DO NOTHING");
      return r ? Ok() : Status(r.error());
    });
  };
  // Test processes queued for the fixture's own lock also appear as waiting advisory locks, but
  // under the maintenance database; the filter on video_gateway keeps them out of the count.
  auto waiters = [&] {
    return One(lock_,
               "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
               "database = (SELECT oid FROM pg_database WHERE datname = 'video_gateway')");
  };
  // Polls for about 60 seconds at most (1200 times 50 ms). Seeing the waiter before the pause ends
  // shows that the second party is blocked, not merely slow to start.
  auto waitForAWaiter = [&] {
    for (int i = 0; i < 1200 && waiters() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(waiters(), 1);
  };

  // The writer first: paused after it took the lock, the seed waits, then finds a tab.
  {
    // The INSERT follows the lock query in the same transaction, so the writer pauses with the
    // lock held. The observer belongs to this session; the seed runs on main_ without the pause.
    StatementPause afterLock([](std::string_view sql) { return sql.starts_with("INSERT"); });
    orm::Options options;
    options.observer = afterLock.Observer();
    orm::Session writerSession = *orm::Open(ctx_, orm::kPostgres, MainDSN(), options);
    Status writer;
    std::thread w([&] { writer = catalogWriter(writerSession); });
    ASSERT_TRUE(afterLock.WaitReached());
    Result<std::string> seeded = Fail(Errorf("not run"));
    std::thread seed([&] { seeded = Seed(&opsDB_); });
    waitForAWaiter();
    // Must precede the joins: the paused writer cannot finish, and the seed is waiting for its
    // lock.
    afterLock.Release();
    w.join();
    seed.join();
    ZELNOR_ASSERT_OK(writer);
    ZELNOR_ASSERT_OK(seeded);
    EXPECT_EQ(*seeded, "preserved existing pins");
    // The seed found news but no featured tab, so it added its seven presets and copied no pins: 1
    // + 7 = 8.
    EXPECT_EQ(Tabs(), 8);
    EXPECT_TRUE(AllPins().empty());
  }

  // The seed first: paused after its catalog lock, the writer waits, then adds to the seeded
  // catalog.
  Main("DELETE FROM gallery_zelnor_tv_template_tabs; DELETE FROM gallery_zelnor_tv_tabs");
  {
    StatementPause afterLock(NthStatement("SELECT EXISTS", 1));
    orm::Options options;
    options.observer = afterLock.Observer();
    // The pause needs a session of its own, so Initialize is wrapped here instead of going through
    // Seed, which uses main_.
    orm::Session seedSession = *orm::Open(ctx_, orm::kPostgres, MainDSN(), options);
    Result<std::string> seeded = Fail(Errorf("not run"));
    std::thread seed([&] {
      Status st = seedSession.Transaction(ctx_, [&](orm::Session& tx) -> Status {
        seeded = tvrelease::Initialize(tx, ctx_, &opsDB_, false);
        return seeded ? Ok() : Status(seeded.error());
      });
      (void)st;
    });
    ASSERT_TRUE(afterLock.WaitReached());
    Status writer;
    std::thread w([&] { writer = catalogWriter(main_); });
    waitForAWaiter();
    afterLock.Release();
    seed.join();
    w.join();
    ZELNOR_ASSERT_OK(seeded);
    EXPECT_EQ(*seeded, "source=1 inserted=1");
    ZELNOR_ASSERT_OK(writer);
    EXPECT_EQ(Tabs(), 8);
    EXPECT_EQ(AllPins(), (std::vector<std::tuple<int64_t, int64_t>>{{a, 0}}));
  }
}

TEST_F(TVSeedTest, DoneContextsSendNothing) {
  // Both entry points get main_ directly, whose observer feeds statements_, so a statement sent
  // under a done context would be recorded.
  ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"Initialize",
           [&](const Context& c) {
             return ErrorOf(tvrelease::Initialize(main_, c, &opsDB_, false));
           }},
          {"InTransaction",
           [&](const Context& c) { return ErrorOf(tvrelease::InTransaction(main_, c, &opsDB_)); }},
      });
}

}  // namespace
}  // namespace zelnor::database::testsupport
