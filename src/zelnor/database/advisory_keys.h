// Keys of the transaction advisory locks that serialise one kind of write on one entity.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelnor::database {

// The first eight bytes of SHA-256(scope NUL id), big-endian, as a signed number: one key per
// (scope, id), stable across processes and releases, so every writer of one kind on one entity
// queues on the same lock.
int64_t AdvisoryLockKey(std::string_view scope, std::string_view id);

}  // namespace zelnor::database
