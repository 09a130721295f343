/*
 * Checks that a refusal wrapped in a further error still answers for exactly one capability
 * sentinel and can be recovered whole as a RejectedError.
 */
#include "zelnor/capability/capabilitycanvas/gateway.h"

#include <gtest/gtest.h>

#include <vector>

#include "zelnor/capability/scopes/errors.h"

namespace zelnor::capabilitycanvas {
namespace {

TEST(RejectedErrorTest, UnwrapsByStatus) {
  namespace auth = capabilityauth;
  struct Case {
    int status;
    zelnor::Error want;
  };
  const std::vector<Case> cases = {
      {403, auth::ErrPermissionDenied}, {404, auth::ErrNotFound},
      {409, auth::ErrInvalidArgument},  {400, auth::ErrInvalidArgument},
      {500, auth::ErrInvalidArgument},  {0, auth::ErrInvalidArgument},
  };
  const std::vector<zelnor::Error> all = {auth::ErrPermissionDenied, auth::ErrNotFound,
                                          auth::ErrInvalidArgument};
  for (const Case& c : cases) {
    const RejectedError rejected{c.status, "STALE_REVISION", "reload the canvas"};
    // The extra %w layer makes Is and As look through a wrapping error instead of meeting the
    // refusal directly.
    const zelnor::Error err = Errorf("commit canvas: %w", rejected.AsError());
    EXPECT_EQ(rejected.AsError().Text(), "CANVAS_REJECTED");
    for (const zelnor::Error& sentinel : all) {
      // For status 409 only ErrInvalidArgument may match, so a refusal that matched a second
      // sentinel would also fail here.
      EXPECT_EQ(err.Is(sentinel), sentinel == c.want) << c.status << " " << sentinel.Text();
    }
    const RejectedError* found = err.As<RejectedError>();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, rejected);
  }
}

}  // namespace
}  // namespace zelnor::capabilitycanvas
