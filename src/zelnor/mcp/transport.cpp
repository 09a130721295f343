/*
 * Carries JSON messages either as newline-delimited text over two descriptors or through a pair of
 * in-process queues. On descriptors, Write turns a message into one line and sends it under a
 * lock, while Read collects chunks in a buffer and cuts lines from it. Read sleeps in poll on the
 * input and on a private pipe, which Close and the end of a context write to. In memory, each end
 * waits on its own incoming queue and appends to its peer's. Both kinds hand out complete messages
 * already received before they report closure.
 */
#include "zelnor/mcp/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "zelnor/base/json/writer.h"

namespace zelnor::mcp {

const Error ErrClosed = Error::New("mcp: connection closed");

namespace {

// ---- file descriptors ---------------------------------------------------------------------------

// Writes all of data to fd with SIGPIPE blocked for this thread, so that a closed pipe is an error
// (EPIPE) rather than the end of the process.
Status WriteAll(int fd, std::string_view data) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  // Notes whether a SIGPIPE was already waiting before the write, since that one belongs to
  // someone else and must stay pending.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  int err = 0;
  size_t done = 0;
  // A write may accept only part of the data, so the loop resumes at done until the whole line is
  // out.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor that is full is waited for here; giving up would leave half a
        // line in the stream.
        struct pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Must come before the old mask is restored: a SIGPIPE still pending would be delivered at that
  // moment.
  if (err == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);  // consume the SIGPIPE this write raised
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (err == EPIPE) return ErrClosed;
  if (err != 0) return Errorf("mcp: write: %s", std::strerror(err));
  return Ok();
}

class FdTransport final : public Transport {
 public:
  FdTransport(int in_fd, int out_fd, StdioOptions options)
      : in_fd_(in_fd), out_fd_(out_fd), options_(options) {
    // Non-blocking at both ends, so Wake cannot stall on a full pipe and DrainWake stops at an
    // empty one. With -1 in place of the ends, Read polls the input alone.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }

  ~FdTransport() override {
    Close();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  Status Write(const Context& ctx, std::string_view message) override {
    if (Error e = ctx.Err()) return e;
    std::string line;
    // Two scans for one byte each (find_first_of with a set calls memchr once per character).
    if (message.find('\n') != std::string_view::npos ||
        message.find('\r') != std::string_view::npos) {
      // Valid JSON has no raw line breaks inside strings, so compacting removes just those between
      // tokens. This runs before the lock is taken, and a message that fails to parse sends
      // nothing.
      auto compact = json::Compact(message);
      if (!compact) return Errorf("mcp: message is not valid JSON: %w", compact.error());
      line = std::move(*compact);
    } else {
      line.assign(message);
    }
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(write_mu_);
    // Tested under write_mu_, which Close also takes before closing descriptors, so a write in
    // progress finishes on a descriptor that is still open.
    if (closed_.load()) return ErrClosed;
    return WriteAll(out_fd_, line);
  }

  Result<std::string> Read(const Context& ctx) override {
    std::lock_guard<std::mutex> lock(read_mu_);
    // poll cannot wait on a context, so its end is turned into a byte on the wake pipe.
    auto reg = ctx.OnDone([this] { Wake(); });
    while (true) {
      // A complete line in the buffer?
      size_t nl = buffer_.find('\n', scanned_);
      // Loops past blank lines; "  \r" loses its \r, holds only spaces and is dropped. Lines
      // already buffered are returned even after Close.
      while (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
        nl = buffer_.find('\n');
      }
      // No newline lies before this point, so the next search covers just the new bytes: after
      // 65536 bytes without one, it starts at 65536.
      scanned_ = buffer_.size();
      if (closed_.load()) return Fail(ErrClosed);
      if (eof_) {
        if (buffer_.find_first_not_of(" \t\r") != std::string::npos) {
          std::string last = std::move(buffer_);
          buffer_.clear();
          scanned_ = 0;
          return last;
        }
        return Fail(ErrClosed);
      }
      // Reached when the buffer holds only an unfinished line. After the failure eof_ makes later
      // reads return ErrClosed rather than the tail of the lost line.
      if (buffer_.size() > options_.max_message_bytes) {
        buffer_.clear();
        scanned_ = 0;
        eof_ = true;  // framing is lost; nothing more can be read reliably
        return Fail(Errorf("mcp: message exceeds %d bytes", options_.max_message_bytes));
      }
      if (Error e = ctx.Err()) return Fail(e);

      // A wake-up arriving between the checks above and this call is not lost: its byte stays in
      // the pipe and poll returns at once.
      struct pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int rc = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("mcp: poll: %s", std::strerror(errno)));
      }
      if (wake_[0] >= 0 && (fds[1].revents & POLLIN) != 0) {
        DrainWake();
        continue;  // closed or context done: checked at the top
      }
      // Any event goes on to read, not just POLLIN, because a hang-up is reported by read as zero
      // bytes or an error.
      if (fds[0].revents == 0) continue;
      char chunk[65536];
      ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Fail(Errorf("mcp: read: %s", std::strerror(errno)));
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  void Close() override {
    // The flag is set before Wake so that the woken reader finds it; the exchange lets only the
    // first caller go on to close descriptors.
    bool was = closed_.exchange(true);
    if (was) return;
    Wake();
    if (options_.close_fds) {
      std::lock_guard<std::mutex> lock(write_mu_);
      ::close(out_fd_);
      // One descriptor may serve both directions, as a socket does, and must then be closed once.
      if (in_fd_ != out_fd_) ::close(in_fd_);
    }
  }

 private:
  void Wake() {
    if (wake_[1] < 0) return;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
  void DrainWake() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  int in_fd_;
  int out_fd_;
  StdioOptions options_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::mutex write_mu_;
  std::mutex read_mu_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// ---- in memory ----------------------------------------------------------------------------------

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool closed = false;
};

struct PairState {
  Queue to_a;
  Queue to_b;
  void CloseAll() {
    for (Queue* q : {&to_a, &to_b}) {
      std::lock_guard<std::mutex> lock(q->mu);
      q->closed = true;
      q->cv.notify_all();
    }
  }
};

// in_ and out_ point into the shared state, which state_ keeps alive even when the other end is
// destroyed first.
class MemoryTransport final : public Transport {
 public:
  MemoryTransport(std::shared_ptr<PairState> state, Queue* in, Queue* out)
      : state_(std::move(state)), in_(in), out_(out) {}
  ~MemoryTransport() override { Close(); }

  Status Write(const Context& ctx, std::string_view message) override {
    if (Error e = ctx.Err()) return e;
    std::lock_guard<std::mutex> lock(out_->mu);
    if (out_->closed) return ErrClosed;
    out_->messages.emplace_back(message);
    out_->cv.notify_all();
    return Ok();
  }

  Result<std::string> Read(const Context& ctx) override {
    std::unique_lock<std::mutex> lock(in_->mu);
    bool ready =
        ctx.WaitFor(lock, in_->cv, [this] { return !in_->messages.empty() || in_->closed; });
    // Messages are looked at before closed and before the context, so a queued message is
    // delivered even if either has ended.
    if (!in_->messages.empty()) {
      std::string m = std::move(in_->messages.front());
      in_->messages.pop_front();
      return m;
    }
    if (in_->closed) return Fail(ErrClosed);
    if (!ready) return Fail(ctx.Err() ? ctx.Err() : ErrClosed);
    return Fail(ErrClosed);
  }

  void Close() override { state_->CloseAll(); }

 private:
  std::shared_ptr<PairState> state_;
  Queue* in_;
  Queue* out_;
};

}  // namespace

std::unique_ptr<Transport> NewStdioTransport(int in_fd, int out_fd, StdioOptions options) {
  return std::make_unique<FdTransport>(in_fd, out_fd, options);
}

std::unique_ptr<Transport> NewFileTransport(FILE* in, FILE* out, StdioOptions options) {
  return std::make_unique<FdTransport>(fileno(in), fileno(out), options);
}

std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> NewInMemoryTransports() {
  auto state = std::make_shared<PairState>();
  // The queues are crossed: a reads to_a and writes to_b, and b does the reverse.
  auto a = std::make_unique<MemoryTransport>(state, &state->to_a, &state->to_b);
  auto b = std::make_unique<MemoryTransport>(state, &state->to_b, &state->to_a);
  return {std::move(a), std::move(b)};
}

}  // namespace zelnor::mcp
