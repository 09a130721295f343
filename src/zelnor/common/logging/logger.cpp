/*
 * Keeps one process-wide logger pointer in a slot that start-up fills, that later calls can
 * replace and that callers receive as a shared copy.
 */
#include "zelnor/common/logging/logger.h"

#include <cstdio>
#include <utility>

namespace zelnor::common::logger {

namespace {
std::shared_ptr<obs::StreamLogger>& Slot() {
  // Allocated once and never freed, so code that logs during static destruction still finds it.
  static auto* logger = new std::shared_ptr<obs::StreamLogger>();
  return *logger;
}
}  // namespace

std::shared_ptr<obs::StreamLogger> Log() { return Slot(); }

std::string ReplaceNewlines(std::string_view s) { return obs::ReplaceNewlines(s); }

void Init() { Slot() = obs::NewJSONLogger(obs::FileSink(stdout), obs::Level::kInfo); }

void UseStandardError() {
  obs::Level level = Slot() != nullptr ? Slot()->GetLevel() : obs::Level::kInfo;
  Slot() = obs::NewJSONLogger(obs::FileSink(stderr), level);
}

}  // namespace zelnor::common::logger
