// Helpers of the canvas store tests: the log lines the stores write, captured.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/obs/log.h"

namespace zelnor::testsupport {}

namespace zelnor::database::testsupport {
using namespace ::zelnor::testsupport;

// The defaulted equality compares level and text, so whole captured lists can be checked against
// expected ones.
struct CanvasLogLine {
  obs::Level level;
  std::string message;
  friend bool operator==(const CanvasLogLine&, const CanvasLogLine&) = default;
};

// Installs itself as the process-wide logger while alive and keeps every line written.
class CapturedCanvasLog {
 public:
  CapturedCanvasLog() : sink_(std::make_shared<Sink>()) { obs::SetGlobalLogger(sink_); }
  // Leaves no logger installed instead of restoring an earlier one, so keep one instance alive at
  // a time: the first destroyed ends capture for the other.
  ~CapturedCanvasLog() { obs::SetGlobalLogger(nullptr); }
  CapturedCanvasLog(const CapturedCanvasLog&) = delete;
  CapturedCanvasLog& operator=(const CapturedCanvasLog&) = delete;

  // Returns a copy taken under the lock, so the result stays stable while other threads go on
  // logging.
  std::vector<CanvasLogLine> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // Level and full text must both match exactly; part of a message is not enough.
  bool Has(obs::Level level, std::string_view message) const {
    std::lock_guard lock(sink_->mu);
    for (const CanvasLogLine& l : sink_->lines) {
      if (l.level == level && l.message == message) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(sink_->mu);
    sink_->lines.clear();
  }

 private:
  // Accepts each level so that nothing is filtered out, and drops the fields, which tests
  // therefore cannot check.
  struct Sink : obs::Logger {
    bool Enabled(obs::Level) const override { return true; }
    void Write(obs::Level level, std::string_view message, const obs::Fields&) noexcept override {
      std::lock_guard lock(mu);
      lines.push_back({level, std::string(message)});
    }
    mutable std::mutex mu;
    std::vector<CanvasLogLine> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace zelnor::database::testsupport
