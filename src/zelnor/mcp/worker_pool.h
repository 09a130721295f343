// The threads that run the requests of one served stream.
//
// Work is started in the order it was submitted. A thread is started only when no idle one can take
// the work, up to max_workers, and is kept for the next piece of work, so a busy session does not
// pay a thread start per request. When every worker is busy, work waits in a queue of at most
// max_queued entries; Submit then blocks until there is room (back-pressure on the reader).
// Close runs what is queued, then joins every thread; the destructor closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"

namespace zelnor::mcp {

class WorkerPool {
 public:
  struct Options {
    size_t max_workers = 256;
    size_t max_queued = 256;
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues work, waiting while the queue is full. Fails with the context's error when it ends
  // first, or with ErrClosed once the pool is closed (the work is then not run).
  Status Submit(const Context& ctx, std::function<void()> work);
  // Runs the queued work, joins every thread and refuses later submissions. Idempotent.
  void Close();

  // The threads started (every one runs until Close).
  size_t workers() const;
  // The workers waiting for work.
  size_t idle() const;

 private:
  void Loop();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;  // workers wait here for work (or the close)
  std::condition_variable room_;        // submitters wait here for room in the queue
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;  // workers waiting for work
  bool closed_ = false;
};

}  // namespace zelnor::mcp
