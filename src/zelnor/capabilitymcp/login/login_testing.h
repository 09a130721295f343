// Test support for the sign-in and refresh tests (included by tests only): the shared fake
// authorisation server of tests/support under the names these tests use, sample credentials and
// token responses, a private temporary directory, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/fake_authorization_server.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/base/json/record.h"
#include "zelnor/capabilitymcp/client/private_files.h"
#include "zelnor/capabilitymcp/login/signin.h"
#include "zelnor/capabilitymcp/login/token_exchange.h"

namespace zelnor::testsupport {}

namespace zelnor::capabilitymcp::login::testsupport {
// This namespace hides zelnor::testsupport; what is not declared here is found there, so
// `testsupport::X` names the shared support whether or not this header is in the unit.
using namespace ::zelnor::testsupport;  // NOLINT(build/namespaces)

using testsupport::oauth::Answer;
using testsupport::oauth::ClosedPort;
using testsupport::oauth::FakeAuthorizationServer;
using testsupport::oauth::HangUpPeer;
using testsupport::oauth::kProxyEnvironmentCleared;
using testsupport::oauth::SeenRequest;
using testsupport::oauth::TestAuthority;

inline constexpr std::string_view kClientID = "zelnor-cli-test";
inline constexpr std::string_view kGrantedScope =
    "project:read resource:download resource:read offline_access";

// Text that must never appear in an error or in output: every token, code and verifier the tests
// use starts with one of these.
inline constexpr std::string_view kSecretMarkers[] = {"at-old-", "rt-old-", "at-new-", "rt-new-",
                                                      "code-"};

inline void ExpectNoSecret(std::string_view text,
                           std::initializer_list<std::string_view> more = {}) {
  for (std::string_view m : kSecretMarkers) {
    EXPECT_EQ(text.find(m), std::string_view::npos) << "secret marker " << m << " in: " << text;
  }
  for (std::string_view m : more) {
    if (m.empty()) continue;
    EXPECT_EQ(text.find(m), std::string_view::npos) << "secret in: " << text;
  }
}

inline CredentialFile SampleCredential(std::string_view issuer, std::string_view resource,
                                       std::string_view suffix = "0") {
  CredentialFile c;
  c.OAuthFile.WorkspaceID = "ws-1";
  c.OAuthFile.Issuer = std::string(issuer);
  c.OAuthFile.Resource = std::string(resource);
  c.OAuthFile.ClientID = std::string(kClientID);
  c.OAuthFile.Subject = "user-1";
  client::OAuthToken t;
  t.AccessToken = "at-old-" + std::string(suffix);
  t.TokenType = "Bearer";
  t.RefreshToken = "rt-old-" + std::string(suffix);
  t.Expiry = Time::Now().Add(std::chrono::minutes(-1));
  c.OAuthFile.Token = t;
  c.GrantID = "grant-1";
  c.Scope = std::string(kGrantedScope);
  return c;
}

inline TokenResponse SampleResponse(std::string_view issuer, std::string_view resource,
                                    std::string_view suffix) {
  TokenResponse r;
  r.AccessToken = "at-new-" + std::string(suffix);
  r.RefreshToken = "rt-new-" + std::string(suffix);
  r.TokenType = "Bearer";
  r.ExpiresIn = 3600;
  r.Scope = std::string(kGrantedScope);
  r.Issuer = std::string(issuer);
  r.Resource = std::string(resource);
  r.ClientID = std::string(kClientID);
  r.Subject = "user-1";
  r.WorkspaceID = "ws-1";
  r.GrantID = "grant-1";
  r.ReceivedAt = Time::Now();
  return r;
}

// The JSON body a token endpoint sends for r (without "received_at").
inline std::string ResponseBody(const TokenResponse& r) {
  std::string s =
      "{\"access_token\":\"" + r.AccessToken + "\",\"refresh_token\":\"" + r.RefreshToken +
      "\",\"token_type\":\"" + r.TokenType + "\",\"expires_in\":" + std::to_string(r.ExpiresIn) +
      ",\"scope\":\"" + r.Scope + "\",\"issuer\":\"" + r.Issuer + "\",\"resource\":\"" +
      r.Resource + "\",\"client_id\":\"" + r.ClientID + "\",\"subject\":\"" + r.Subject +
      "\",\"workspace_id\":\"" + r.WorkspaceID + "\",\"grant_id\":\"" + r.GrantID + "\"}";
  return s;
}

// A private temporary directory, removed with its content at the end of the test.
class PrivateTempDir {
 public:
  PrivateTempDir() {
    Result<std::string> d =
        client::CreatePrivateTempDirectory(Context::Background(), "", "zelnor-login-test-*");
    if (!d) ADD_FAILURE() << d.error().Text();
    path_ = d ? *d : "/nonexistent";
  }
  ~PrivateTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void WritePrivate(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  Result<client::PrivateFile> f = client::CreatePrivateFile(Context::Background(), path);
  ZELNOR_ASSERT_OK(f);
  ZELNOR_ASSERT_OK(f->Write(Context::Background(), bytes));
  ZELNOR_ASSERT_OK(f->Close());
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace zelnor::capabilitymcp::login::testsupport
