// The helpers that the files of login and its tests share, kept out of its public header
// refresh_journal.h.
#pragma once

#include "zelnor/capabilitymcp/login/refresh_journal.h"

namespace zelnor::capabilitymcp::login {

// The journal file's bytes decoded (the journal's own checks come after).
Result<refreshJournal> decodeRefreshJournal(std::string_view bytes);

// The same without the managed steps; the source profile is never changed.
Result<CredentialFile> refreshCredential(const Context& ctx, std::string_view profile,
                                         std::string_view issuer, std::string_view resource,
                                         std::string_view client_id, const refreshOperations& ops);

// The state machine behind both.
Result<CredentialFile> refreshCredentialMode(const Context& ctx, std::string_view profile,
                                             std::string_view issuer, std::string_view resource,
                                             std::string_view client_id,
                                             const refreshOperations& ops, bool managed);

// Writes the journal: exclusive (the prepared state) creates the journal itself and fails when it
// exists; otherwise the companion is created, written, flushed and moved over the journal, which
// must still be a private file.
Status writeRefreshJournal(const Context& ctx, std::string_view journal_path,
                           const refreshJournal& journal, bool exclusive);

}  // namespace zelnor::capabilitymcp::login
