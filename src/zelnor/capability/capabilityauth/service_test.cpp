#include "zelnor/capability/capabilityauth/service.h"

#include <gtest/gtest.h>

#include "tests/support/auth/auth_doubles.h"

namespace zelnor::capabilityauth {
namespace {

TEST(ServiceTest, Placeholder) { testsupport::AuthWorld w; }

}  // namespace
}  // namespace zelnor::capabilityauth
