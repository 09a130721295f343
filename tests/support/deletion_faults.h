#pragma once

// The fault harness of the account-deletion steps (tests only).
//
// Interrupting a step at every statement k: FailAt of the fixture's recorder fails statement k
// unsent; KillAtStatement pauses the step's session before statement k while another connection
// ends the paused backend (found by the session's own application_name), then lets the statement
// go to a dead connection. After either, a snapshot of every table the step may touch must equal
// the one taken before:
//
//   TableSnapshot before = SnapshotTables(db_, ctx, tables).value();
//   statements_.FailAt(k, Errorf("injected"));
//   EXPECT_FALSE(Step(...).ok());
//   EXPECT_EQ(SnapshotTables(db_, ctx, tables).value(), before);
//
// GuardedWriterLoop runs guarded writers of an identity on their own connections while a step
// runs: each attempt carries a unique marker and records when it started and how it ended, so a
// test can check that no write committed after the fences and that every later attempt was
// refused without leaving its marker anywhere. The server runs with track_commit_timestamp on
// (scripts/test), so commit times of rows can be compared with pg_xact_commit_timestamp(xmin).

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

// dsn with application_name set (URL or key=value form).
std::string WithApplicationName(const std::string& dsn, const std::string& name);

// Ends every other backend whose application_name is name, from the session other; the count.
Result<int64_t> TerminateApplication(const orm::Session& other, const Context& ctx,
                                     const std::string& name);

// Table -> its rows as canonical JSON (keys in byte order), sorted. Tables that do not exist are
// left out.
using TableSnapshot = std::map<std::string, std::vector<std::string>>;
Result<TableSnapshot> SnapshotTables(const orm::Session& s, const Context& ctx,
                                     std::span<const std::string> tables);

// An observer that pauses before the k-th statement (1: the first) and, while paused, ends the
// backend of application `name` through `killer`; the statement then goes to a dead connection.
// Statements are handed on to next.
class KillAtStatement {
 public:
  KillAtStatement(orm::Session killer, std::string name, int k)
      : killer_(std::move(killer)), name_(std::move(name)), pause_(NthStatement("", k)) {}
  orm::StatementObserver Observer(orm::StatementObserver next = {}) {
    return pause_.Observer(std::move(next));
  }
  // Runs step on a thread; when it reaches statement k, ends the backend and releases it. The
  // step's result; reached() tells whether statement k came (a step that sends fewer statements
  // makes the wait last a minute: pass k up to the step's count).
  Status Run(const std::function<Status()>& step);
  bool reached() const { return reached_; }

 private:
  orm::Session killer_;
  std::string name_;
  StatementPause pause_;
  bool reached_ = false;
};

// Writers calling write(ctx, writer, marker) in a loop on their own threads, a pause apart, until
// Stop. Markers are "w<writer>-<n>".
class GuardedWriterLoop {
 public:
  struct Attempt {
    int writer = 0;
    std::string marker;
    std::chrono::system_clock::time_point started, ended;
    Error err;  // nil when the write succeeded
  };
  using Write = std::function<Status(const Context& ctx, int writer, const std::string& marker)>;

  GuardedWriterLoop(int writers, Write write,
                    std::chrono::milliseconds pace = std::chrono::milliseconds(2));
  ~GuardedWriterLoop();
  void Start();
  void Stop();
  std::vector<Attempt> Attempts() const;
  // Blocks until every writer finished at least n attempts (or a minute passed: false).
  bool WaitForAttempts(int n);

 private:
  int writers_;
  Write write_;
  std::chrono::milliseconds pace_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::vector<Attempt> attempts_;
  std::vector<int> done_;
};

}  // namespace zelnor::testsupport
