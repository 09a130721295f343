#include "zelnor/nativeprotocol/scope.h"

#include <gtest/gtest.h>

namespace zelnor::nativeprotocol {
namespace {

TEST(ScopeTest, KeysInOrderAndRoundTrip) {
  const Scope scope{"prod", "zelnor-plom", "42", "gen-1", "capability-generation.v1", "lane-a"};
  Result<std::string> text = json::Marshal(scope);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"environment":"prod","tenant_id":"zelnor-plom","user_id":"42","task_id":"gen-1",)"
            R"("protocol":"capability-generation.v1","backend_lane":"lane-a"})");
  Scope back;
  ASSERT_TRUE(json::Unmarshal(*text, &back, json::kStrictExact).ok());
  EXPECT_EQ(back, scope);
  EXPECT_EQ(*json::Marshal(Scope{}),
            R"({"environment":"","tenant_id":"","user_id":"","task_id":"","protocol":"",)"
            R"("backend_lane":""})");
}

}  // namespace
}  // namespace zelnor::nativeprotocol
