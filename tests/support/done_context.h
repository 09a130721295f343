#pragma once

// The table every store family keeps: each operation, called with a cancelled and with an expired
// context, returns that context's error and sends no statement.
//
//   ExpectDoneContextsSendNothing(ctx_, statements_, {
//       {"GetThing", [&](const Context& c) { return ErrorOf(GetThing(db, c, "id")); }},
//   });

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "zelnor/base/context.h"
#include "zelnor/base/error.h"

namespace zelnor::testsupport {

struct ContextOperation {
  const char* name;
  std::function<Error(const Context&)> call;
};

inline void ExpectDoneContextsSendNothing(const Context& parent, StatementRecorder& statements,
                                          const std::vector<ContextOperation>& operations) {
  auto [cancelled, cancel] = WithCancel(parent);
  cancel();
  auto [expired, unused] =
      WithDeadline(parent, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const ContextOperation& op : operations) {
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(op.name) + ": " + want.Text());
      statements.Clear();
      Error e = op.call(c);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_TRUE(statements.Statements().empty());
    }
  }
}

}  // namespace zelnor::testsupport
