/*
 * Pins how cancellation is recognised: bare, with details or under two layers of %w it matches,
 * while a nil error and a plain error with the same text do not. Both text forms are checked as
 * well.
 */
#include "zelnor/workflow/engine/engine.h"

#include <gtest/gtest.h>

namespace zelnor::workflow::engine {
namespace {

TEST(EngineCanceled, RecognisedThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"none", Error(), false},
      {"bare", NewEngineCanceled(), true},
      {"with details", NewEngineCanceled("workflow stopped"), true},
      {"wrapped twice", Errorf("activity: %w", Errorf("run: %w", NewEngineCanceled())), true},
      {"same text, other error", Error::New("canceled"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsEngineCanceled(c.err), c.want) << c.name;
  EXPECT_EQ(NewEngineCanceled().Text(), "canceled");
  EXPECT_EQ(NewEngineCanceled("x").Text(), "canceled: x");
}

}  // namespace
}  // namespace zelnor::workflow::engine
