#pragma once

// Small helpers of concurrency and error tests.

#include <functional>
#include <latch>
#include <thread>
#include <type_traits>
#include <vector>

#include "zelnor/base/error.h"

namespace zelnor::testsupport {

// The error of a Status or Result (nil on success).
template <class R>
Error ErrorOf(const R& r) {
  if constexpr (std::is_same_v<R, Status>) {
    return r.ok() ? Error() : r.error();
  } else {
    return r.has_value() ? Error() : r.error();
  }
}

// Runs fn(i) for i in 0..n-1 on n threads released together; joins them.
inline void RunAtOnce(int n, const std::function<void(int)>& fn) {
  std::latch start(n);
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace zelnor::testsupport
