/*
 * Checks that log fields put into a context can be read back by key and kind, that injecting
 * fields gives a child context without altering its parent, and that log entries pick those fields
 * up.
 */
#include "zelnor/common/logging/logging.h"

#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"

namespace zelnor::common::logging {
namespace {

TEST(Logging, ExtractLoggerFieldString) {
  Context empty;
  EXPECT_FALSE(ExtractLoggerFieldString(empty, "log_id").has_value());
  EXPECT_TRUE(ExtractLoggerFields(empty).empty());

  Context ctx = InjectLoggerFields(empty, {{"log_id", "abc"}, {"count", int64_t{3}}});
  EXPECT_EQ(ExtractLoggerFieldString(ctx, "log_id"), "abc");
  EXPECT_FALSE(ExtractLoggerFieldString(ctx, "count").has_value());  // a number, not text
  EXPECT_TRUE(ExtractLoggerField(ctx, "count").has_value());
  EXPECT_FALSE(ExtractLoggerField(ctx, "missing").has_value());
}

TEST(Logging, InjectLoggerFieldsMergesIntoAChild) {
  Context parent = InjectLoggerFields(Context(), {{"a", int64_t{0}}, {"b", int64_t{2}}});
  Context same = InjectLoggerFields(parent, {});
  EXPECT_EQ(ExtractLoggerFields(same), ExtractLoggerFields(parent));

  // Key "a" is in both sets, so the merge yields two fields rather than three, and the child's 1
  // replaces the parent's 0.
  Context child = InjectLoggerFields(parent, {{"a", int64_t{1}}});
  Fields got = ExtractLoggerFields(child);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*ExtractLoggerField(child, "a"), FieldValue(int64_t{1}));
  EXPECT_EQ(*ExtractLoggerField(child, "b"), FieldValue(int64_t{2}));
  // The parent still reads 0 after the merge, which would fail if the child wrote into a set
  // shared with it.
  EXPECT_EQ(*ExtractLoggerField(parent, "a"), FieldValue(int64_t{0}));
}

TEST(Logging, WithContextCarriesTheContextFields) {
  EXPECT_TRUE(WithContext(Context()).fields().empty());
  Context ctx = InjectLoggerFields(Context(), {{"log_id", "L1"}});
  Entry e = WithContext(ctx);
  ASSERT_EQ(e.fields().size(), 1u);
  EXPECT_EQ(e.fields()[0].key, "log_id");
  EXPECT_EQ(WithFields({{"k", "v"}}).fields().size(), 1u);
}

}  // namespace
}  // namespace zelnor::common::logging
