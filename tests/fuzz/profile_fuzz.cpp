// The reader of a stored sign-in profile (credential.json) with the selection checks.
//
// Property: a profile that is accepted is encoded as a profile again and accepted again with the
// same bytes.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/capabilitycli/core/managed_profile.h"
#include "zelnor/capabilitycli/core/managed_profile_internal.h"
#include "zelnor/capabilitymcp/login/signin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelnor::capabilitycli::environmentConfig selected;
  selected.Issuer = "https://auth.example.test/";
  selected.MCPURL = "https://api.example.test/mcp";
  selected.CLIClientID = "cli";
  auto cred =
      zelnor::capabilitycli::decodeProfileCredential(zelnor::fuzz::Bytes(data, size), selected);
  if (!cred) return 0;
  zelnor::Result<std::string> first = zelnor::capabilitymcp::login::EncodeCredentialFile(*cred);
  if (!first) return 0;
  auto back = zelnor::capabilitycli::decodeProfileCredential(*first, selected);
  ZELNOR_FUZZ_CHECK(back.has_value());
  zelnor::Result<std::string> second = zelnor::capabilitymcp::login::EncodeCredentialFile(*back);
  ZELNOR_FUZZ_CHECK(second.has_value() && *second == *first);
  return 0;
}
