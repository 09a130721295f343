#include "zelnor/base/context.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace zelnor {

namespace {
// Set while signals are blocked for a signal context whose watcher thread has not started yet.
std::atomic<bool> signal_watcher_wanted{false};
void StartSignalWatcher();
// The first look at a cancellable context's state, or the first wait on one, starts the signal
// watcher that NotifyOnSignals asked for (one relaxed load otherwise).
inline void StartSignalWatcherIfWanted() {
  if (signal_watcher_wanted.load(std::memory_order_relaxed)) StartSignalWatcher();
}
}  // namespace

namespace context {
const Error Canceled = Error::New("context canceled");
const Error DeadlineExceeded = Error::New("context deadline exceeded");
}  // namespace context

// A node is either a value node (entry set) or a cancel node (cancelable). Value nodes delegate
// cancellation to the nearest cancel node above them.
struct Context::Node {
  std::shared_ptr<Node> parent;
  bool has_entry = false;
  Entry entry{};
  bool cancelable = false;
  std::optional<Clock::time_point> deadline;  // effective: the earliest of own and ancestors'

  std::mutex mu;
  std::atomic<bool> done{false};
  Error err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<Node>> children;
  // Held while callbacks run, so that releasing a registration waits for a callback in flight.
  std::recursive_mutex firing;

  // The nearest cancel node at or above this one.
  Node* CancelNode() {
    Node* n = this;
    while (n != nullptr && !n->cancelable) n = n->parent.get();
    return n;
  }

  void Cancel(const Error& cause) {
    std::map<uint64_t, std::function<void()>> to_run;
    std::vector<std::weak_ptr<Node>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done.load(std::memory_order_acquire)) return;
      err = cause;
      done.store(true, std::memory_order_release);
      to_run.swap(callbacks);
      kids.swap(children);
    }
    {
      std::lock_guard<std::recursive_mutex> fire(firing);
      for (auto& [id, f] : to_run) {
        if (f) f();
      }
    }
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->Cancel(cause);
    }
  }

  Error CurrentErr() {
    if (done.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mu);
      return err;
    }
    if (deadline && Clock::now() >= *deadline) {
      Cancel(context::DeadlineExceeded);
      std::lock_guard<std::mutex> lock(mu);
      return err;
    }
    return Error();
  }
};

Context Context::Background() {
  static const std::shared_ptr<Node>& root = *new std::shared_ptr<Node>(std::make_shared<Node>());
  return Context(root);
}

Error Context::Err() const {
  Node* n = node_ ? node_->CancelNode() : nullptr;
  if (n == nullptr) return Error();
  StartSignalWatcherIfWanted();
  return n->CurrentErr();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  Node* n = node_ ? node_->CancelNode() : nullptr;
  if (n == nullptr) return std::nullopt;
  return n->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  return left;
}

const Context::Entry* Context::FindValue(const void* key) const {
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_entry && n->entry.key == key) return &n->entry;
  }
  return nullptr;
}

Context::Registration::Registration(Registration&& other) noexcept
    : node_(std::move(other.node_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    node_ = std::move(other.node_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

void Context::Registration::Release() {
  if (id_ == 0) return;
  auto locked = std::static_pointer_cast<Node>(node_.lock());
  const uint64_t id = id_;
  id_ = 0;
  if (!locked) return;
  bool was_registered;
  {
    std::lock_guard<std::mutex> lock(locked->mu);
    was_registered = locked->callbacks.erase(id) > 0;
  }
  if (!was_registered) {
    // The callback was taken for running: wait until it has finished.
    std::lock_guard<std::recursive_mutex> fire(locked->firing);
  }
}

Context::Registration Context::OnDone(std::function<void()> f) const {
  Registration reg;
  Node* n = node_ ? node_->CancelNode() : nullptr;
  if (n == nullptr) return reg;
  StartSignalWatcherIfWanted();
  if (!n->CurrentErr().IsNil()) {
    f();
    return reg;
  }
  std::shared_ptr<Node> owner;
  // Find the shared_ptr that owns n.
  for (std::shared_ptr<Node> p = node_; p; p = p->parent) {
    if (p.get() == n) {
      owner = p;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(n->mu);
    if (!n->done.load(std::memory_order_acquire)) {
      reg.id_ = n->next_id++;
      n->callbacks.emplace(reg.id_, std::move(f));
      reg.node_ = owner;
      return reg;
    }
  }
  f();
  return reg;
}

Error Context::WaitUntil(Clock::time_point until) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  WaitFor(
      lock, cv, [] { return false; }, until);
  return Err();
}

void CancelFunc::operator()() const { Cancel(context::Canceled); }

void CancelFunc::Cancel(const Error& cause) const {
  if (auto n = node_.lock()) n->Cancel(cause.IsNil() ? context::Canceled : cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancelable = true;
  Context::Node* above = parent.node_ ? parent.node_->CancelNode() : nullptr;
  if (above != nullptr) node->deadline = above->deadline;
  if (above != nullptr) {
    std::unique_lock<std::mutex> lock(above->mu);
    if (above->done.load(std::memory_order_acquire)) {
      Error e = above->err;
      lock.unlock();
      node->Cancel(e);
    } else {
      above->children.push_back(node);
      // Drop children that are gone, so long-lived parents do not grow without bound.
      if (above->children.size() > 64 && above->children.size() % 64 == 0) {
        std::erase_if(above->children,
                      [](const std::weak_ptr<Context::Node>& w) { return w.expired(); });
      }
    }
  }
  CancelFunc cancel(node);
  return {Context(node), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& node = ctx.node_;
  if (!node->deadline || deadline < *node->deadline) node->deadline = deadline;
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  // A cancel node that no ancestor knows of: lookups of cancellation and deadline stop here, values
  // are still found through the parent.
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancelable = true;
  return Context(node);
}

Context WithValueErased(const Context& parent, const void* key, const std::type_info* type,
                        std::shared_ptr<const void> value) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->has_entry = true;
  node->entry = Context::Entry{key, type, std::move(value)};
  return Context(node);
}

// ---- signals ------------------------------------------------------------------------------------

namespace {
struct SignalState {
  std::mutex mu;
  std::vector<std::pair<CancelFunc, std::shared_ptr<std::atomic<bool>>>> watchers;
  bool thread_started = false;
};

SignalState& Signals() {
  static SignalState* state = new SignalState();
  return *state;
}

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void SignalLoop() {
  sigset_t set = WatchedSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    bool any_live = false;
    {
      std::lock_guard<std::mutex> lock(Signals().mu);
      for (auto& [cancel, stopped] : Signals().watchers) {
        if (!stopped->load()) {
          any_live = true;
          cancel();
        }
      }
    }
    if (!any_live) {
      // Nobody listens any more: behave as an unhandled signal would.
      signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
    }
  }
}
void StartSignalWatcher() {
  std::lock_guard<std::mutex> lock(Signals().mu);
  if (Signals().thread_started) return;
  std::thread(SignalLoop).detach();
  Signals().thread_started = true;
  signal_watcher_wanted.store(false, std::memory_order_relaxed);
}
}  // namespace

std::pair<Context, std::function<void()>> NotifyOnSignals(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(Signals().mu);
    Signals().watchers.emplace_back(cancel, stopped);
    if (!Signals().thread_started && !signal_watcher_wanted.load(std::memory_order_relaxed)) {
      // The signals are blocked now, before any other thread starts, so every thread inherits the
      // mask; the watcher thread starts at the first look at (or wait on) a cancellable context.
      // A command that never looks, such as printing its usage, starts no thread: a signal that
      // arrives meanwhile stays pending and is taken as soon as the watcher starts.
      sigset_t set = WatchedSignals();
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      signal_watcher_wanted.store(true, std::memory_order_relaxed);
    }
  }
  auto stop = [cancel, stopped] {
    stopped->store(true);
    cancel();
  };
  return {ctx, stop};
}

}  // namespace zelnor
