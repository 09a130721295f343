#include "zelnor/workflow/plan_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelnor::workflow {
namespace {

// Ids of every length around the inline limit, ids that differ only in trailing zero bytes or in
// their last byte, and the empty id: each found at its own position, each refused a second time,
// and ids never added not found, with the table grown beyond its announced room.
TEST(PlanNodeIndexTest, FindsEveryIdExactly) {
  std::vector<std::string> ids = {"",  std::string(1, '\0'),  std::string(2, '\0'),
                                  "a", std::string("a\0", 2), std::string("a\0\0", 3)};
  for (size_t n = 1; n <= 40; ++n) {
    ids.push_back(std::string(n, 'x'));
    ids.push_back(std::string(n - 1, 'x') + "y");
    ids.push_back(std::string(n, 'x') + std::string(1, '\0'));
  }
  for (int i = 0; i < 3000; ++i) ids.push_back("node_" + std::to_string(i));
  for (const size_t capacity : {size_t{0}, size_t{7}, ids.size()}) {
    SCOPED_TRACE(capacity);
    PlanNodeIndex index(capacity);
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(index.Insert(ids[i], static_cast<uint32_t>(i))) << i;
    }
    EXPECT_EQ(index.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(index.Find(ids[i]), static_cast<int64_t>(i)) << i;
      EXPECT_FALSE(index.Insert(std::string(ids[i]), 0)) << i;  // another copy of the same text
    }
    for (const std::string& absent :
         {std::string("b"), std::string(3, '\0'), std::string(17, 'z'), std::string("node_3000"),
          std::string("node_1") + std::string(1, '\0'), std::string(41, 'x')}) {
      EXPECT_EQ(index.Find(absent), -1);
    }
  }
  EXPECT_EQ(PlanNodeIndex().Find("a"), -1);
}

}  // namespace
}  // namespace zelnor::workflow
