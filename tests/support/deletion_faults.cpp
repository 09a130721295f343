/*
 * Shows whether an interrupted database step left a trace, and keeps competing writes running
 * beside it. KillAtStatement::Run runs the step on a second thread while the calling thread ends
 * its backend through TerminateApplication. SnapshotTables reduces tables to sorted text, so two
 * states compare with plain equality. GuardedWriterLoop collects its threads' attempts in one list
 * under mu_, and Stop joins those threads.
 */
#include "tests/support/deletion_faults.h"

#include <algorithm>
#include <thread>

#include "zelnor/base/json/canonical.h"

namespace zelnor::testsupport {

std::string WithApplicationName(const std::string& dsn, const std::string& name) {
  if (dsn.find("://") != std::string::npos) {
    return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "application_name=" + name;
  }
  return dsn + " application_name=" + name;
}

Result<int64_t> TerminateApplication(const orm::Session& other, const Context& ctx,
                                     const std::string& name) {
  std::vector<bool> ended;
  Status st = other.Scan(ctx, &ended,
                         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE datname = current_database() AND application_name = ? AND "
                         "pid <> pg_backend_pid()",
                         name);
  if (!st) return Fail(st.error());
  // pg_terminate_backend gives true for a backend it could signal, so this counts signals sent,
  // not backends already gone.
  return static_cast<int64_t>(std::count(ended.begin(), ended.end(), true));
}

Result<TableSnapshot> SnapshotTables(const orm::Session& s, const Context& ctx,
                                     std::span<const std::string> tables) {
  TableSnapshot out;
  if (tables.empty()) return out;
  // Two statements whatever the number of tables (the fault tests take a snapshot after every
  // interrupted statement): the tables that exist, then the rows of all of them.
  std::string which =
      "SELECT c.relname::text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
      "c.relnamespace WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') AND c.relname "
      "IN (";
  std::vector<orm::Arg> names;
  for (const std::string& table : tables) {
    which += names.empty() ? "?" : ", ?";
    names.emplace_back(table);
  }
  which += ")";
  Result<orm::ResultSet> found = s.QueryArgs(ctx, which, std::move(names));
  if (!found) return Fail(found.error());
  std::vector<std::string> present;
  for (size_t r = 0; r < found->size(); ++r) present.push_back(found->At(r, 0).text());
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  if (present.empty()) return out;

  std::string rows_sql;
  for (size_t i = 0; i < present.size(); ++i) {
    if (i > 0) rows_sql += " UNION ALL ";
    // Each branch tags its rows with the table's index in present, so the single result can be
    // split up again: with present {a, b}, rows of b carry 1 in the first column.
    rows_sql += "SELECT " + std::to_string(i) + ", to_jsonb(t)::text FROM " +
                orm::Session::QuoteIdentifier(present[i]) + " AS t";
  }
  Result<orm::ResultSet> rows = s.Query(ctx, rows_sql);
  if (!rows) return Fail(rows.error());
  // Gives an existing table without rows an empty entry, which keeps it distinct from a table that
  // does not exist.
  for (const std::string& table : present) out[table];
  for (size_t r = 0; r < rows->size(); ++r) {
    Result<std::string> canonical = json::Canonicalize(rows->At(r, 1).text());
    if (!canonical) return Fail(canonical.error());
    out[present[static_cast<size_t>(rows->At(r, 0).int_value())]].push_back(std::move(*canonical));
  }
  // UNION ALL promises no row order; unsorted, two snapshots of the same data could differ. Equal
  // rows stay separate lines.
  for (auto& [table, lines] : out) std::sort(lines.begin(), lines.end());
  return out;
}

Status KillAtStatement::Run(const std::function<Status()>& step) {
  Status result;
  std::thread runner([&] { result = step(); });
  reached_ = pause_.WaitReached();
  if (reached_) {
    Result<int64_t> ended = TerminateApplication(killer_, Context::Background(), name_);
    (void)ended;
  }
  // Released even when the statement never came, since a step still paused would keep join from
  // returning.
  pause_.Release();
  runner.join();
  return result;
}

GuardedWriterLoop::GuardedWriterLoop(int writers, Write write, std::chrono::milliseconds pace)
    : writers_(writers), write_(std::move(write)), pace_(pace), done_(writers, 0) {}

GuardedWriterLoop::~GuardedWriterLoop() { Stop(); }

void GuardedWriterLoop::Start() {
  for (int w = 0; w < writers_; ++w) {
    threads_.emplace_back([this, w] {
      for (int n = 0; !stop_; ++n) {
        Attempt a;
        a.writer = w;
        a.marker = "w" + std::to_string(w) + "-" + std::to_string(n);
        a.started = std::chrono::system_clock::now();
        Status st = write_(Context::Background(), w, a.marker);
        a.ended = std::chrono::system_clock::now();
        if (!st) a.err = st.error();
        {
          // The attempt and its count change under one lock, so once WaitForAttempts returns true,
          // Attempts includes the attempts it counted.
          std::lock_guard lock(mu_);
          attempts_.push_back(std::move(a));
          ++done_[static_cast<size_t>(w)];
        }
        std::this_thread::sleep_for(pace_);
      }
    });
  }
}

void GuardedWriterLoop::Stop() {
  stop_ = true;
  // Writers look at stop_ between attempts, so a write under way finishes and is recorded first.
  // Clearing the list lets the destructor call Stop again without joining twice.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

std::vector<GuardedWriterLoop::Attempt> GuardedWriterLoop::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

bool GuardedWriterLoop::WaitForAttempts(int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (std::all_of(done_.begin(), done_.end(), [&](int d) { return d >= n; })) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace zelnor::testsupport
