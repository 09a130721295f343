// The fixed prefixes of the system's own credentials. They tell credential kinds apart (a bearer
// token that begins with the personal-key prefix is a personal API key) and let log and diagnostics
// filters drop anything that looks like a credential. All five differ from each other.
#pragma once

#include <string_view>

namespace zelnor::common::credentialprefix {

// A personal API key: this prefix and 43 base64url characters (47 in all).
inline constexpr std::string_view kPersonalKey = "zpk_";
// A capability credential: this prefix and 43 base64url characters.
inline constexpr std::string_view kCapabilityCredential = "zcc_";
// What the service's OAuth server puts in front of its access tokens, refresh tokens and
// authorization codes.
inline constexpr std::string_view kOAuthAccessToken = "zoat_";
inline constexpr std::string_view kOAuthRefreshToken = "zort_";
inline constexpr std::string_view kOAuthAuthorizationCode = "zoac_";

}  // namespace zelnor::common::credentialprefix
