// The credential record that a token file or a profile holds: which issuer, resource, client and
// user a token belongs to, and the token itself. The signed-in profile embeds it as its first keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"

namespace zelnor::capabilitymcp::client {

// An OAuth token as stored in a credential file.
struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;     // omitted when empty
  std::string RefreshToken;  // omitted when empty
  Time Expiry;               // always written, RFC 3339
  int64_t ExpiresIn = 0;     // omitted when zero; never used when read

  static const json::Record<OAuthToken>& JsonRecord();
};

struct OAuthFile {
  std::string WorkspaceID;  // omitted when empty
  std::string BackendID;    // omitted when empty
  std::string Issuer;
  std::string Resource;  // the MCP endpoint URL the token is for
  std::string ClientID;
  std::string Subject;
  std::optional<OAuthToken> Token;  // null when absent

  static const json::Record<OAuthFile>& JsonRecord();
};

}  // namespace zelnor::capabilitymcp::client
