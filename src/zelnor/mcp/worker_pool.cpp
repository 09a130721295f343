/*
 * Runs submitted work on threads that are started on demand up to a limit. Submit waits for room,
 * queues the work and then wakes an idle worker or starts a new one; Loop takes work in order and
 * runs it unlocked. One mutex guards the queue, the threads and the idle count.
 */
#include "zelnor/mcp/worker_pool.h"

#include <utility>

#include "zelnor/mcp/transport.h"

namespace zelnor::mcp {

WorkerPool::WorkerPool(Options options) : options_(options) {
  if (options_.max_workers == 0) options_.max_workers = 1;
}

WorkerPool::~WorkerPool() { Close(); }

Status WorkerPool::Submit(const Context& ctx, std::function<void()> work) {
  std::unique_lock<std::mutex> lock(mu_);
  // Queued work that an idle or a yet unstarted worker will take does not count against the bound.
  const bool room = ctx.WaitFor(lock, room_, [this] {
    // With 2 workers allowed, none started and max_queued 1, up to 3 items fit: 1 + 0 + 2.
    return closed_ ||
           queue_.size() < options_.max_queued + idle_ + (options_.max_workers - threads_.size());
  });
  if (closed_) return ErrClosed;
  if (!room) {
    lock.unlock();
    if (Error e = ctx.Err()) return e;
    return ErrClosed;
  }
  queue_.push_back(std::move(work));
  // A notified worker counts as idle until it gets the lock, so idle_ is compared with the queue
  // length. With one idle worker, a second quick Submit sees 1 < 2 and starts a thread.
  if (idle_ >= queue_.size()) {
    work_ready_.notify_one();
  } else if (threads_.size() < options_.max_workers) {
    threads_.emplace_back([this] { Loop(); });
  }
  return Ok();
}

void WorkerPool::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (queue_.empty() && !closed_) {
      ++idle_;
      work_ready_.wait(lock);
      --idle_;
    }
    if (queue_.empty()) return;  // closed and drained
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    lock.unlock();
    work();
    work = nullptr;  // what the work holds is released outside the lock
    lock.lock();
  }
}

void WorkerPool::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    threads.swap(threads_);
    work_ready_.notify_all();
    room_.notify_all();
  }
  // Joined without the lock, which the workers need to drain the queue. A worker must not call
  // this, as it would join itself.
  for (std::thread& t : threads) t.join();
}

size_t WorkerPool::workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

size_t WorkerPool::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

}  // namespace zelnor::mcp
