// The lock order of the shot version writers, forced: the scope lock first, row locks after it.
// One writer is paused before a chosen statement (before its scope lock, before its first row lock,
// before its COMMIT) while a second writer of the same scope runs. Paused before the scope lock,
// the second writer runs through; paused later, the second writer waits on the scope lock (never on
// a row) and goes on once the first commits. Were a writer to lock rows before the scope, the
// second would wait on a row and the two would deadlock when the first went on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/storyboards/shot_versions.h"

namespace zelnor::database {
namespace {

using testsupport::NthStatement;
using testsupport::StatementPause;

// A locked writer of one scope, and what it leaves active when it commits last.
struct InterleavedShotWriter {
  const char* name;
  // Runs the writer on db in the scope of project; the second writer of a pair gets second true.
  std::function<Status(const Database& db, const std::string& project, bool second)> run;
  // The version number the writer leaves active (read after both committed).
  std::function<int64_t(bool second)> active;
  // Whether a statement of the writer locks rows (its first one is its first row lock).
  std::function<bool(std::string_view sql)> locksRows;
};

// Where the first writer stops.
struct InterleavedShotPause {
  const char* name;
  const char* prefix;
  bool secondWaits;  // whether the second writer must wait for the first
};

class ShotVersionInterleavingTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st = EnsureShotResourceVersionsTable(&store_);
    ZELNOR_ASSERT_OK(st);
  }

  // Versions 1 (active) to 3 of the scope, ids "<project>-1" to "<project>-3".
  void Seed(const std::string& project) {
    for (int64_t n = 1; n <= 3; ++n) {
      ShotResourceVersionPO v;
      v.ID = project + "-" + std::to_string(n);
      v.ProjectID = project;
      v.ShotName = "shot";
      v.ResourceID = "res";
      v.ResourceType = "image";
      v.VersionNumber = n;
      v.IsActive = n == 1;
      ZELNOR_ASSERT_OK(CreateShotResourceVersion(store_, ctx_, &v));
    }
  }

  Database Handle(orm::Options options = {}) {
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(std::move(options));
    ZELNOR_EXPECT_OK(s);
    return s ? Database(*s, false) : Database();
  }

  // What another backend of this database waits on ("advisory", "transactionid", "tuple"...),
  // once one waits for a lock; empty when none did within a minute or it finished without waiting.
  std::string LockWaitOf(const std::function<bool()>& finished) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up && !finished()) {
      Result<orm::ResultSet> rs =
          db_.Query(ctx_,
                    "SELECT COALESCE(max(wait_event), '') FROM pg_stat_activity WHERE datname = "
                    "current_database() AND pid <> pg_backend_pid() AND wait_event_type = 'Lock'");
      if (!rs) return "";
      if (std::string waits = rs->At(0, 0).text(); !waits.empty()) return waits;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return "";
  }

  std::vector<ShotResourceVersionPO> Scope(const std::string& project) {
    Result<std::vector<ShotResourceVersionPO>> rows =
        GetShotResourceVersionsByType(store_, ctx_, project, "shot", "image");
    ZELNOR_EXPECT_OK(rows);
    return rows.value_or(std::vector<ShotResourceVersionPO>{});
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(ShotVersionInterleavingTest, EveryWriterWaitsOnTheScopeLockNeverOnARow) {
  // Create next appends a version: 4 for the first writer to commit, 5 for the second; the others
  // name a stored version, each of the pair another one.
  const auto lockedRead = [](std::string_view sql) {
    return sql.starts_with("SELECT") && sql.find("FOR UPDATE") != std::string_view::npos;
  };
  const std::vector<InterleavedShotWriter> writers = {
      {"complete",
       [](const Database& db, const std::string& project, bool second) {
         return CompleteShotResourceVersionGenerateAndActivate(
             db, Context::Background(), project + (second ? "-3" : "-2"), "done", "done", "");
       },
       [](bool second) -> int64_t { return second ? 3 : 2; }, lockedRead},
      {"set active",
       [](const Database& db, const std::string& project, bool second) {
         return SetActiveShotResourceVersion(db, Context::Background(), project, "shot", "image",
                                             second ? 2 : 3);
       },
       [](bool second) -> int64_t { return second ? 2 : 3; }, lockedRead},
      {"create next",
       [](const Database& db, const std::string& project, bool) {
         ShotResourceVersionPO v;
         v.ProjectID = project;
         v.ShotName = "shot";
         v.ResourceID = "new";
         v.ResourceType = "image";
         v.IsActive = true;
         return CreateNextShotResourceVersion(db, Context::Background(), &v);
       },
       [](bool) -> int64_t { return 0; },
       [](std::string_view sql) { return sql.starts_with("UPDATE"); }},
  };
  const std::vector<InterleavedShotPause> pauses = {
      {"before its scope lock", "SELECT pg_advisory_xact_lock", false},
      {"before its first row lock", nullptr, true},
      {"before its commit", "COMMIT", true},
  };
  int scope = 0;
  for (const InterleavedShotWriter& first : writers) {
    for (const InterleavedShotWriter& second : writers) {
      for (const InterleavedShotPause& at : pauses) {
        SCOPED_TRACE(std::string(first.name) + " paused " + at.name + ", then " + second.name);
        const std::string project = "p" + std::to_string(++scope);
        Seed(project);
        // The first row lock of a writer: its locked read, or the deactivating UPDATE of create
        // next.
        StatementPause pause(at.prefix != nullptr ? NthStatement(at.prefix, 1) : first.locksRows);
        orm::Options paused;
        paused.observer = pause.Observer();
        Database firstDB = Handle(std::move(paused));
        Database secondDB = Handle();
        Status firstResult, secondResult;
        std::thread firstThread([&] { firstResult = first.run(firstDB, project, false); });
        if (!pause.WaitReached()) {
          pause.Release();
          firstThread.join();
          FAIL() << "the first writer never reached its pause";
        }
        std::atomic<bool> secondDone{false};
        std::thread secondThread([&] {
          secondResult = second.run(secondDB, project, true);
          secondDone = true;
        });
        // Once the first holds the scope lock, the second (holding nothing yet) waits on it
        // alone; before that it runs through without waiting.
        EXPECT_EQ(LockWaitOf([&] { return secondDone.load(); }), at.secondWaits ? "advisory" : "");
        EXPECT_EQ(secondDone.load(), !at.secondWaits);
        pause.Release();
        firstThread.join();
        secondThread.join();
        firstDB.DB.Close();
        secondDB.DB.Close();
        ZELNOR_ASSERT_OK(firstResult);
        ZELNOR_ASSERT_OK(secondResult);

        // Numbers stay unique, and only the version of the writer that committed last is active.
        const bool firstCommittedLast = !at.secondWaits;
        const InterleavedShotWriter& last = firstCommittedLast ? first : second;
        std::vector<int64_t> active;
        std::vector<int64_t> numbers;
        for (const ShotResourceVersionPO& r : Scope(project)) {
          numbers.push_back(r.VersionNumber);
          if (r.IsActive) active.push_back(r.VersionNumber);
        }
        const int64_t created = (std::string_view(first.name) == "create next") +
                                (std::string_view(second.name) == "create next");
        ASSERT_EQ(numbers.size(), static_cast<size_t>(3 + created));
        for (size_t i = 0; i < numbers.size(); ++i) {
          EXPECT_EQ(numbers[i], static_cast<int64_t>(numbers.size() - i));
        }
        ASSERT_EQ(active.size(), 1u);
        const int64_t want = std::string_view(last.name) == "create next"
                                 ? static_cast<int64_t>(numbers.size())
                                 : last.active(!firstCommittedLast);
        EXPECT_EQ(active[0], want);
      }
    }
  }
}

}  // namespace
}  // namespace zelnor::database
