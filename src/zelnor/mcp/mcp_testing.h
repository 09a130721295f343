// Helpers for the tests of this library (not used by production code).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zelnor::testsupport {}

namespace zelnor::mcp::testsupport {
// This namespace hides zelnor::testsupport; what is not declared here is found there, so
// `testsupport::X` names the shared support whether or not this header is in the unit.
using namespace ::zelnor::testsupport;  // NOLINT(build/namespaces)

// A one-shot event. Wait returns false when the guard time passes first, so that a broken test
// fails instead of hanging; the tests never depend on how long anything takes.
class Event {
 public:
  void Signal() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds guard = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, guard, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Collects strings from several threads and waits for a count.
class Collector {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::seconds guard = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

}  // namespace zelnor::mcp::testsupport
