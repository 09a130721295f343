// Context carries a deadline, cancellation and typed values across API boundaries. It is a cheap
// handle; copies share state. Every operation of the libraries takes `const Context&` first.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(30));
//   ctx.Err()           // nil, context::Canceled or context::DeadlineExceeded
//   static const ContextKey<Fields> kFieldsKey;       // a private key
//   Context c2 = WithValue(ctx, kFieldsKey, Fields{...});
//   const Fields* f = c2.Value(kFieldsKey);           // nullptr when absent
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <utility>

#include "zelnor/base/error.h"

namespace zelnor {

namespace context {
// The errors of a done context; their texts are "context canceled" and "context deadline exceeded".
extern const Error Canceled;
extern const Error DeadlineExceeded;
}  // namespace context

// A private key for a context value of type T. Keys compare by address: declare one static instance
// per value kind, in the file that owns it.
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class CancelFunc;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Background().
  Context() : Context(Background()) {}

  // The empty root: never cancelled, no deadline, no values.
  static Context Background();

  // nil while the context is live; context::Canceled or context::DeadlineExceeded once done (or the
  // cause given to the cancel function).
  Error Err() const;
  bool Done() const { return !Err().IsNil(); }
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when past), or nullopt without deadline.
  std::optional<Clock::duration> Remaining() const;

  // The value stored under key by this context or an ancestor, or nullptr. A value stored under the
  // same key with another type reads as absent.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const Entry* e = FindValue(&key);
    if (e == nullptr || *e->type != typeid(T)) return nullptr;
    return static_cast<const T*>(e->value.get());
  }

  // Registers f to run once when the context becomes done (at once, on this thread, if it already
  // is). The returned handle unregisters f when destroyed or released. f must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Release();

   private:
    friend class Context;
    std::weak_ptr<void> node_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> f) const;

  // Waits until the context is done or `until` passes. Returns the context's error, or nil on
  // time-out.
  Error WaitUntil(Clock::time_point until) const;
  Error Sleep(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

  // Waits on cv (with lock held) until pred() holds, the context is done, or `until` (or the
  // context's deadline) passes. Returns true when pred() holds, and it still holds under the lock
  // when WaitFor returns. Whoever makes pred() true must notify cv; the context notifies it when
  // cancelled. The context's state is never asked for while the lock is held, so a cancellation
  // that runs its callbacks on this thread cannot deadlock on the lock.
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred,
               std::optional<Clock::time_point> until = std::nullopt) const {
    if (pred()) return true;
    std::optional<Clock::time_point> limit = until;
    if (auto d = Deadline(); d && (!limit || *d < *limit)) limit = d;
    // The lock is let go while the registration is released; whoever takes it then may undo pred()
    // (a rival waiter taking the same slot), so a wait that saw it hold looks again and goes on.
    for (;;) {
      if (!WaitOnce(lock, cv, pred, limit)) return false;
      if (pred()) return true;
    }
  }

 private:
  // One registration's wait of WaitFor: true when pred() held before the lock was let go.
  template <class Pred>
  bool WaitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred& pred,
                std::optional<Clock::time_point> limit) const {
    bool fired = false;  // guarded by the caller's mutex
    std::mutex* m = lock.mutex();
    lock.unlock();
    // Registered without the lock: on a done context the callback runs at once, here.
    Registration reg = OnDone([&fired, &cv, m] {
      std::lock_guard<std::mutex> g(*m);
      fired = true;
      cv.notify_all();
    });
    lock.lock();
    bool satisfied = false;
    for (;;) {
      if (pred()) {
        satisfied = true;
        break;
      }
      if (fired) break;
      if (limit) {
        if (cv.wait_until(lock, *limit) == std::cv_status::timeout) {
          satisfied = pred();
          break;
        }
      } else {
        cv.wait(lock);
      }
    }
    // Release the registration without holding the caller's lock: a callback in flight takes it.
    lock.unlock();
    reg.Release();
    lock.lock();
    return satisfied;
  }

 public:
  struct Node;
  struct Entry {
    const void* key;
    const std::type_info* type;
    std::shared_ptr<const void> value;
  };

 private:
  friend Context WithValueErased(const Context&, const void*, const std::type_info*,
                                 std::shared_ptr<const void>);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
  friend class CancelFunc;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  const Entry* FindValue(const void* key) const;

  std::shared_ptr<Node> node_;
};

// Cancels its context (and every descendant) when called; later calls do nothing. Destroying it
// does not cancel. Cancel(cause) records cause as the context's error instead of context::Canceled.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void Cancel(const Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  explicit CancelFunc(std::weak_ptr<Context::Node> node) : node_(std::move(node)) {}
  std::weak_ptr<Context::Node> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// A child of parent that keeps its values but is never done: neither parent's cancellation nor its
// deadline reaches it. For work that must finish once started whatever happens to the request.
Context WithoutCancel(const Context& parent);

Context WithValueErased(const Context& parent, const void* key, const std::type_info* type,
                        std::shared_ptr<const void> value);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, &typeid(T), std::make_shared<const T>(std::move(value)));
}

// A child of parent that is cancelled when the process receives SIGINT, SIGTERM or SIGHUP. The
// first call blocks those signals in the calling thread (call it from main before starting other
// threads); one thread that waits for them starts at the first look at a cancellable context's
// state (`Err`, `Done`) or the first wait on one (`OnDone` and what uses it), so a command that
// never looks starts no thread. A signal that arrives before then stays pending and is taken when
// the thread starts. Calling stop() cancels the context and restores the default actions.
std::pair<Context, std::function<void()>> NotifyOnSignals(const Context& parent);

}  // namespace zelnor
