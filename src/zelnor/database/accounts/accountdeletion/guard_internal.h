// The helpers that the files of accountdeletion and its tests share, kept out of its public header
// guard.h.
#pragma once

#include "zelnor/database/accounts/accountdeletion/guard.h"

namespace zelnor::database {

// ErrAccountDeleting when a fence row exists for any key (one read of at most one row); admitted
// for no keys; "account deletion check unavailable: <cause>" when the read fails.
Status checkDeletionKeys(const Context& ctx, const orm::Session& tx,
                         std::span<const std::string> keys);

}  // namespace zelnor::database
