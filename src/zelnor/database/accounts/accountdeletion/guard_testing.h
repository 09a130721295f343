// Test helpers of the account-deletion guard: a fence cache in memory.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zelnor/database/database.h"

namespace zelnor::testsupport {}

namespace zelnor::database::testsupport {
using namespace ::zelnor::testsupport;

// Keeps added keys; every Add's size is recorded. A set error fails the next calls.
class MemoryFenceCache : public AccountDeletionFenceCache {
 public:
  Status Add(const Context&, const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    if (!addError.IsNil()) return Fail(addError);
    adds.push_back(keys.size());
    fenced.insert(keys.begin(), keys.end());
    return Ok();
  }
  Result<bool> AnyFenced(const Context&, const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    ++lookups;
    if (!lookupError.IsNil()) return Fail(lookupError);
    for (const std::string& k : keys) {
      if (fenced.contains(k)) return true;
    }
    return false;
  }

  std::set<std::string> fenced;
  std::vector<size_t> adds;
  int lookups = 0;
  Error addError;
  Error lookupError;

 private:
  std::mutex mu_;
};

}  // namespace zelnor::database::testsupport
