/*
 * Defines how the two credential structs map to JSON keys, an OAuthFile carrying its OAuthToken
 * under "token".
 */
#include "zelnor/capabilitymcp/client/oauth_file.h"

namespace zelnor::capabilitymcp::client {

const json::Record<OAuthToken>& OAuthToken::JsonRecord() {
  // Built once, on the first call, even when threads race for it, and not deleted afterwards, so
  // the reference stays valid for code that runs at exit.
  static const auto& record =
      *new auto(json::Record<OAuthToken>("Token")
                    .Field("access_token", &OAuthToken::AccessToken)
                    .Field("token_type", &OAuthToken::TokenType, json::kOmitEmpty)
                    .Field("refresh_token", &OAuthToken::RefreshToken, json::kOmitEmpty)
                    .Field("expiry", &OAuthToken::Expiry)
                    .Field("expires_in", &OAuthToken::ExpiresIn, json::kOmitEmpty));
  return record;
}

const json::Record<OAuthFile>& OAuthFile::JsonRecord() {
  // These keys are the stored format: after a rename, the value under the old key in an existing
  // credential file no longer reaches its field.
  static const auto& record =
      *new auto(json::Record<OAuthFile>("OAuthFile")
                    .Field("workspace_id", &OAuthFile::WorkspaceID, json::kOmitEmpty)
                    .Field("backend_id", &OAuthFile::BackendID, json::kOmitEmpty)
                    .Field("issuer", &OAuthFile::Issuer)
                    .Field("resource", &OAuthFile::Resource)
                    .Field("client_id", &OAuthFile::ClientID)
                    .Field("subject", &OAuthFile::Subject)
                    .Field("token", &OAuthFile::Token));
  return record;
}

}  // namespace zelnor::capabilitymcp::client
