// Helpers of the thread store tests: a PostgreSQL database with the chat tables, the projects,
// workspaces and fences the guard reads, and seeds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/obs/log.h"

namespace zelnor::testsupport {}

namespace zelnor::database::testsupport {
using namespace ::zelnor::testsupport;

// Tests built on this reach one database by three handles: db_ for seeding and checking, plain_
// without the deletion guard and guarded_ with it.
class ChatStoreTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    // The base prepares db_. A fatal failure in there returns from the base method alone, so the
    // next check keeps the rest from running on an unusable handle.
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(CreateHostTables(ctx_, db_));
    ASSERT_TRUE((db_.AutoMigrate<ProjectPO, WorkspacePO, AccountDeletionFencePO>(ctx_).ok()));
    plain_ = Database(db_, false);
    guarded_ = Database(db_, false);
    ZELNOR_ASSERT_OK(guarded_.EnableAccountDeletionGuards(ctx_));
    // Project p1 with owner 7 matches the defaults of Thread(), so a default thread and its
    // project agree on the owner.
    SeedProject("p1", 7);
    // Drops the statements of the setup, so a test's recording starts empty.
    statements_.Clear();
  }

  void SeedProject(const std::string& id, int64_t owner) {
    ProjectPO p;
    p.ProjectID = id;
    p.UserID = owner;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  }
  static ThreadPO Thread(const std::string& id = "th1", int64_t user = 7,
                         const std::string& project = "p1") {
    ThreadPO t;
    t.ThreadID = id;
    t.UserID = user;
    t.ProjectID = project;
    t.Title = "chat";
    t.Type = "normal";
    return t;
  }
  // Writes through db_, past the guard. A current turn above the completed one, as in (1, 0),
  // seeds a thread whose turn is still running.
  ThreadPO SeedThread(const std::string& id = "th1", int32_t current = 0, int32_t completed = 0) {
    ThreadPO t = Thread(id);
    t.CurrentChatTurn = current;
    t.CompletedChatTurn = completed;
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &t));
    return t;
  }
  // A missing thread fails the test but still returns a blank record.
  ThreadPO Read(const std::string& id = "th1") {
    ThreadPO t;
    ZELNOR_EXPECT_OK(db_.Model<ThreadPO>().Where("thread_id = ?", id).First(ctx_, &t));
    return t;
  }
  // Fences the user id alone; the other three lists stay empty.
  void FenceUser(int64_t user) {
    Status st =
        InstallAccountDeletionFences(guarded_, ctx_, "op", std::vector<int64_t>{user}, {}, {}, {});
    ZELNOR_ASSERT_OK(st);
  }
  // Every row of the chat tables as text: equal dumps mean nothing was written.
  std::vector<std::string> Dump() {
    std::vector<std::string> rows;
    for (const char* table : {"threads", "messages", "message_feedbacks", "shares"}) {
      // Sorting by the row's text makes the dump independent of the physical row order, which an
      // update can change in PostgreSQL.
      Result<orm::ResultSet> rs = db_.Query(
          ctx_, std::string("SELECT row_to_json(t)::text FROM ") + table + " t ORDER BY 1");
      ZELNOR_EXPECT_OK(rs);
      if (!rs) continue;
      // The parentheses build a std::string first; table + ": " would add two pointers and not
      // compile.
      for (size_t i = 0; i < rs->size(); ++i) rows.push_back(table + (": " + rs->At(i, 0).text()));
    }
    return rows;
  }
  int64_t Count(const std::string& sql) {
    Result<orm::ResultSet> rs = db_.Query(ctx_, sql);
    ZELNOR_EXPECT_OK(rs);
    // -1 stands for a failed or empty query, a value COUNT(*) cannot give.
    return rs && !rs->empty() ? rs->At(0, 0).int_value() : -1;
  }

  const Context ctx_ = Context::Background();
  Database plain_;
  Database guarded_;
};

// Keeps every log line written while alive.
class CapturedChatLog {
 public:
  CapturedChatLog() : sink_(std::make_shared<Sink>()) { obs::SetGlobalLogger(sink_); }
  // Sets null, not the logger that was there before, so instances must not be nested: the end of
  // the inner one would also stop the outer one's capture.
  ~CapturedChatLog() { obs::SetGlobalLogger(nullptr); }
  CapturedChatLog(const CapturedChatLog&) = delete;
  CapturedChatLog& operator=(const CapturedChatLog&) = delete;

  // Returns a copy made under the lock, so other threads may go on logging meanwhile.
  std::vector<std::pair<obs::Level, std::string>> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : obs::Logger {
    bool Enabled(obs::Level) const override { return true; }
    // The text is copied because the view need not outlive the call; the fields are dropped.
    void Write(obs::Level level, std::string_view message, const obs::Fields&) noexcept override {
      std::lock_guard lock(mu);
      lines.emplace_back(level, std::string(message));
    }
    mutable std::mutex mu;
    std::vector<std::pair<obs::Level, std::string>> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace zelnor::database::testsupport
