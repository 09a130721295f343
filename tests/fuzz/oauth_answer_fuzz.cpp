// The strict OAuth answer reader and the discovery document check. The first byte picks the
// answer's frame (bit 0 a body read error, bits 1-2 the Content-Type, bit 3 a declared length,
// bit 4 a declared length over the cap); the rest is the body.
//
// Properties:
//   - an answer that is refused leaves the record it was decoded into untouched;
//   - a record is read only from an answer whose value the reader accepts, and a discovery
//     document passes only when it is also a good token-answer frame.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/capabilitymcp/login/endpoints.h"
#include "zelnor/capabilitymcp/login/endpoints_internal.h"
#include "zelnor/capabilitymcp/login/token_exchange.h"

namespace {

using zelnor::capabilitymcp::login::authorizationMetadata;
using zelnor::capabilitymcp::login::oauthAnswer;
using zelnor::capabilitymcp::login::TokenResponse;

// The error body of a token-endpoint rejection, as the exchange reads it.
struct FuzzErrorBody {
  std::string Code;
  static const zelnor::json::Record<FuzzErrorBody>& JsonRecord() {
    static const auto r =
        zelnor::json::Record<FuzzErrorBody>("FuzzErrorBody").Field("error", &FuzzErrorBody::Code);
    return r;
  }
};

constexpr std::string_view kIssuer = "https://auth.example.test/";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [selector, body] = zelnor::fuzz::SplitSelector(data, size);
  oauthAnswer answer;
  answer.status = 200;
  if (selector & 1) answer.body_error = zelnor::Error::New("read failed");
  static constexpr const char* kTypes[] = {"application/json", "application/json; charset=utf-8",
                                           "Application/JSON", "text/plain"};
  answer.headers.Add("Content-Type", kTypes[(selector >> 1) & 3]);
  if (selector & 8) answer.content_length = static_cast<int64_t>(body.size());
  if (selector & 16) answer.content_length = 65537;
  answer.body = std::string(body);

  const bool value_ok = zelnor::capabilitymcp::login::readOAuthJSONValue(answer).has_value();

  TokenResponse token;
  token.AccessToken = "untouched";
  token.ExpiresIn = 7;
  const TokenResponse before = token;
  zelnor::Status st = zelnor::capabilitymcp::login::readOAuthJSON(answer, &token);
  if (!st) ZELNOR_FUZZ_CHECK(token == before);
  ZELNOR_FUZZ_CHECK(!st || value_ok);

  FuzzErrorBody error_body;
  error_body.Code = "untouched";
  st = zelnor::capabilitymcp::login::readOAuthJSON(answer, &error_body);
  if (!st) ZELNOR_FUZZ_CHECK(error_body.Code == "untouched");
  ZELNOR_FUZZ_CHECK(!st || value_ok);

  zelnor::Result<authorizationMetadata> md =
      zelnor::capabilitymcp::login::readDiscoveryDocument(answer, kIssuer);
  if (md) {
    ZELNOR_FUZZ_CHECK(value_ok);
    ZELNOR_FUZZ_CHECK(md->Issuer == kIssuer);
  }
  return 0;
}
