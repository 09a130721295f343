// Test helper of the deletion steps: a step whose backend ends before one of its statements.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/deletion_faults.h"
#include "tests/support/fake_clock.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database::testsupport {
using namespace ::zelnor::testsupport;

// Runs step on a Database of a session of its own (application name app, the fake clock, the
// deletion guards enabled by its first statement) while killer ends that session's backend just
// before the step's k-th statement (1: the first); expects the kill to have come and the step to
// have failed. The caller then compares its snapshot.
inline void ExpectStepFailsWhenKilledAt(const Context& ctx, const orm::Session& killer,
                                        const std::string& dsn, const FakeClock& clock,
                                        const std::string& app, int k,
                                        const std::function<Status(const Database&)>& step) {
  KillAtStatement kill(killer, app, k + 1);
  orm::Options options;
  options.clock = clock.AsClock();
  options.observer = kill.Observer();
  Result<orm::Session> s = orm::Open(ctx, orm::kPostgres, WithApplicationName(dsn, app), options);
  ZELNOR_ASSERT_OK(s);
  Database victim(*s, false);
  Status st = kill.Run([&]() -> Status {
    if (Status e = victim.EnableAccountDeletionGuards(ctx); !e) return e;
    return step(victim);
  });
  EXPECT_TRUE(kill.reached()) << app;
  EXPECT_FALSE(st.ok()) << app;
}

}  // namespace zelnor::database::testsupport
