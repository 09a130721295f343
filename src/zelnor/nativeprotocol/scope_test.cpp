/*
 * Pins the JSON text of a Scope, its six keys and their order, and checks that strict reading
 * gives back an equal value.
 */
#include "zelnor/nativeprotocol/scope.h"

#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"

namespace zelnor::nativeprotocol {
namespace {

TEST(ScopeTest, KeysInOrderAndRoundTrip) {
  const Scope scope{"prod", "zelnor-plom", "42", "gen-1", "capability-generation.v1", "lane-a"};
  Result<std::string> text = json::Marshal(scope);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(*text,
            R"({"environment":"prod","tenant_id":"zelnor-plom","user_id":"42","task_id":"gen-1",)"
            R"("protocol":"capability-generation.v1","backend_lane":"lane-a"})");
  Scope back;
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &back, json::kStrictExact));
  EXPECT_EQ(back, scope);
  // Empty fields are still written, and encoding does not call valid(), so this scope marshals
  // although it is all empty.
  EXPECT_EQ(*json::Marshal(Scope{}),
            R"({"environment":"","tenant_id":"","user_id":"","task_id":"","protocol":"",)"
            R"("backend_lane":""})");
}

}  // namespace
}  // namespace zelnor::nativeprotocol
