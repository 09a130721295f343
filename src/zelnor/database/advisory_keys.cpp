/*
 * Joins scope and id around a NUL byte, hashes the result and folds the first eight digest bytes
 * into one signed number.
 */
#include "zelnor/database/advisory_keys.h"

#include <cstring>
#include <string>

#include "zelnor/base/crypto.h"

namespace zelnor::database {

int64_t AdvisoryLockKey(std::string_view scope, std::string_view id) {
  std::string name(scope);
  // Without the separator, ("ab", "c") and ("a", "bc") would hash the same bytes and share a lock.
  name.push_back('\0');
  name.append(id);
  const Sha256Digest digest = Sha256(name);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  int64_t signed_key = 0;
  std::memcpy(&signed_key, &key, sizeof key);
  return signed_key;
}

}  // namespace zelnor::database
