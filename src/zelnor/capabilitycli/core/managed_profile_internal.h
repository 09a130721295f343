// The helpers that the files of core and its tests share, kept out of its public header
// managed_profile.h.
#pragma once

#include "zelnor/capabilitycli/core/managed_profile.h"

namespace zelnor::capabilitycli {

// The checks of ReadProfileCredential on the profile's bytes.
Result<capabilitymcp::login::CredentialFile> decodeProfileCredential(
    std::string_view bytes, const environmentConfig& selected);

}  // namespace zelnor::capabilitycli
