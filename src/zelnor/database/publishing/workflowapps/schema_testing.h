// What the schema step tests of the family share.
#pragma once

#include <functional>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// Runs step on n handles, each on a connection of its own from open, all at once; one error per
// handle (nil for success), or none when a connection could not be opened.
inline std::vector<Error> RunStepOnConnectionsAtOnce(
    int n, const std::function<Result<orm::Session>()>& open,
    const std::function<Status(const Database*)>& step) {
  std::vector<Database> handles;
  for (int i = 0; i < n; ++i) {
    Result<orm::Session> s = open();
    if (!s) return {};
    handles.emplace_back(*s, false);
  }
  std::vector<Error> errors(static_cast<size_t>(n));
  RunAtOnce(n, [&](int i) { errors[i] = ErrorOf(step(&handles[i])); });
  return errors;
}

}  // namespace zelnor::database::testsupport
