#include "zelnor/common/logging/logger.h"

#include <gtest/gtest.h>

namespace zelnor::common::logger {
namespace {

TEST(Logger, InitMakesAnInfoLevelJSONLogger) {
  Init();
  auto log = Log();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->GetLevel(), obs::Level::kInfo);
  EXPECT_FALSE(log->Enabled(obs::Level::kDebug));
  EXPECT_TRUE(log->Enabled(obs::Level::kInfo));
  // The JSON logger is not the one the context functions write through.
  EXPECT_NE(obs::GlobalLogger(), std::static_pointer_cast<obs::Logger>(log));
}

TEST(Logger, ReplaceNewlines) {
  EXPECT_EQ(ReplaceNewlines("a\r\nb\nc\rd"), "a\\nb\\nc\\rd");
  EXPECT_EQ(ReplaceNewlines("\n\r\r\n"), "\\n\\r\\n");
  EXPECT_EQ(ReplaceNewlines("plain"), "plain");
}

}  // namespace
}  // namespace zelnor::common::logger
