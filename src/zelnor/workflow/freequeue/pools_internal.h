// The helpers that the files of freequeue and its tests share, kept out of its public header
// pools.h.
#pragma once

#include "zelnor/workflow/freequeue/pools.h"

namespace zelnor::workflow {

// The database clock in UTC (the process clock on dialects other than PostgreSQL).
Result<Time> freeDBNow(const orm::Session& tx, const Context& ctx);

// The pool row of (scope, kind, key), locked FOR UPDATE; orm::ErrRecordNotFound when missing.
Result<CanvasFreePoolPO> lockFreePool(const orm::Session& tx, const Context& ctx,
                                      const std::string& scope, std::string_view kind,
                                      const std::string& key);

// Creates the pool when missing, locks it and brings its limits to the caller's revision: an older
// revision, or the same one with other limits or hash, is ErrIdentityConflict. Counters untouched.
Result<CanvasFreePoolPO> ensureFreePool(const orm::Session& tx, const Context& ctx,
                                        const std::string& scope, std::string_view kind,
                                        const std::string& key, int64_t concurrent, int64_t waiting,
                                        int64_t revision, const std::string& hash);

// Applies signed deltas to the counters of a pool the caller holds locked; a counter that would
// fall below zero fails with "free generation pool accounting conflict" and changes nothing.
Status updateFreePool(const orm::Session& tx, const Context& ctx, CanvasFreePoolPO* pool,
                      int64_t waiting_delta, int64_t in_use_delta);

}  // namespace zelnor::workflow
