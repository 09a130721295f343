// A change made by another session between a template guard's unlocked read and its transaction:
// an observer for the guarded handle's session that runs the change once, on the sending thread,
// just before the first BEGIN.
//
//   BeforeFirstBegin hook([&] { return Changed(other->Exec(ctx, "UPDATE templates SET ...")); });
//   orm::Options options;
//   options.observer = hook.Observer();
//   ... run the guarded write on a session opened with options ...
//   EXPECT_TRUE(hook.Fired());
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {}

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

class BeforeFirstBegin {
 public:
  explicit BeforeFirstBegin(std::function<Status()> change) : state_(std::make_shared<State>()) {
    state_->change = std::move(change);
  }

  orm::StatementObserver Observer() const {
    orm::StatementObserver o;
    o.before = [state = state_](const Context&, const orm::StatementInfo& s) -> Status {
      std::lock_guard lock(state->mu);
      if (s.sql != "BEGIN" || state->fired) return Ok();
      state->fired = true;
      return state->change();
    };
    return o;
  }

  bool Fired() const {
    std::lock_guard lock(state_->mu);
    return state_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    bool fired = false;
    std::function<Status()> change;
  };
  std::shared_ptr<State> state_;
};

// The outcome of a change statement as a Status.
inline Status Changed(const Result<int64_t>& n) {
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database::testsupport
