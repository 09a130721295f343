/*
 * Checks both functions on values built in memory, with maps standing for the environment. The
 * first group runs InitialConnection and then ConfigureInjectedCredential, and looks at which
 * connection fields are replaced, kept or left unset after an error. The second group puts the key
 * into fields of a Failure, an upload error or diagnostics, redacts the error, and checks the
 * typed record as well as the JSON printed through the Into writer. The search of the printed text
 * covers fields that the record checks do not name.
 */
#include "zelnor/capabilitycli/core/injected_credentials.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/core/environments_internal.h"
#include "zelnor/capabilitycli/transfer.h"
#include "zelnor/capabilitycli/transfer_services.h"
#include "zelnor/capabilitycli/transfer_services_internal.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitycli {
namespace {

using capabilityimage::Failure;
namespace client = capabilitymcp::client;

// One distinctive value shared by the tests, so that a search of printed JSON cannot match a field
// name or a code by chance.
constexpr std::string_view kKey = "zk_live_SECRET0123456789";

// The map is copied into the closure, so the function may outlive the argument it was built from.
// An absent name gives an empty string, the same as a variable that is set to nothing.
Getenv Env(std::map<std::string, std::string> env) {
  return [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

// The writer holds a reference to s, so the string must outlive it. Each call appends, which joins
// output that arrives in several pieces.
Writer Into(std::string& s) {
  return [&s](std::string_view b) {
    s.append(b);
    return Ok();
  };
}

// ---- ConfigureInjectedCredential ----------------------------------------------------------------

TEST(InjectedCredentialsTest, KeyBecomesTheBearerAndNoFileIsKept) {
  connection c = InitialConnection(Env({{"ZELNOR_API_KEY", std::string(kKey)},
                                        {"ZELNOR_MCP_TOKEN_FILE", "/tmp/token.json"},
                                        {"ZELNOR_WORKSPACE_ID", "ws_1"}}),
                                   "dev");
  // Set by hand before the call, so the empty profile below shows that it was cleared and not
  // merely never filled.
  c.profile = "/tmp/profile.json";  // --profile
  // The lookup passed here is empty: InitialConnection has already taken the key and the workspace
  // into c, and the call must work from those.
  ZELNOR_ASSERT_OK(ConfigureInjectedCredential(c, BuildSettings{}, Env({})));
  const releaseEnvironment& dev = devEnvironment();
  EXPECT_EQ(c.url, dev.resource());
  EXPECT_EQ(c.accessToken, kKey);
  EXPECT_EQ(c.file, "");
  EXPECT_EQ(c.profile, "");
  EXPECT_EQ(c.workspace, "ws_1");
  EXPECT_EQ(c.backendID, dev.BackendID);  // the selected lane
  EXPECT_EQ(c.selected, dev.canonical());
}

TEST(InjectedCredentialsTest, URLMustRepeatTheSelectedEndpoint) {
  const std::string mcp = devEnvironment().resource();
  struct Case {
    std::string url;
    bool accepted;
  };
  // No url means that the selected one is taken. The refused rows show that nothing is normalised
  // before the comparison: a trailing slash, an upper-case host, the default https port written
  // out, and a different host all fail.
  std::vector<Case> cases = {
      {"", true},
      {mcp, true},
      {mcp + "/", false},
      {"https://DEV.zelnor-internal.example/multimodal/mcp", false},
      {"https://dev.zelnor-internal.example:443/multimodal/mcp", false},
      {"https://collector.example.net/multimodal/mcp", false},
  };
  for (const Case& tc : cases) {
    connection c = InitialConnection(
        Env({{"ZELNOR_API_KEY", std::string(kKey)}, {"ZELNOR_MCP_URL", tc.url}}), "dev");
    Status st = ConfigureInjectedCredential(c, BuildSettings{}, Env({}));
    if (tc.accepted) {
      ZELNOR_ASSERT_OK(st) << tc.url << ": " << st.error().Text();
      EXPECT_EQ(c.url, mcp);
    } else {
      ASSERT_FALSE(st.ok()) << tc.url;
      EXPECT_TRUE(st.error() == errEnvironmentMismatch) << tc.url;
      std::string err;
      // Follows the error as far as the user sees it: a return value of 2 and a JSON code on the
      // error output.
      EXPECT_EQ(ConfigurationFailure(Into(err), st.error()), 2);
      EXPECT_NE(err.find("\"code\":\"ENVIRONMENT_MISMATCH\""), std::string::npos) << err;
      // The token is assigned after the url comparison, so a refused url never gets a bearer to go
      // with it.
      EXPECT_EQ(c.accessToken, "") << tc.url;
    }
  }
}

TEST(InjectedCredentialsTest, LaneGivenOrSelected) {
  connection c = InitialConnection(Env({{"ZELNOR_API_KEY", std::string(kKey)}}), "dev");
  // Set before the call, because the lane is filled from c.selected only while it is empty.
  c.backendID = "my_lane";  // --backend-id
  ZELNOR_ASSERT_OK(ConfigureInjectedCredential(c, BuildSettings{}, Env({})));
  EXPECT_EQ(c.backendID, "my_lane");
}

TEST(InjectedCredentialsTest, EnvironmentErrorsComeFirst) {
  // prod of the embedded catalogue has no CLI client, which a host-injected key does not need.
  connection c = InitialConnection(
      Env({{"ZELNOR_API_KEY", std::string(kKey)}, {"ZELNOR_ENVIRONMENT", "prod"}}), "dev");
  // InitialConnection was given dev as well, so the prod url below shows that ZELNOR_ENVIRONMENT
  // wins over that argument.
  ZELNOR_ASSERT_OK(ConfigureInjectedCredential(c, BuildSettings{}, Env({})));
  EXPECT_EQ(c.url, "https://app.zelnor.example/multimodal/mcp");
  // Copied from the selected environment like any other lane; prod has none, so the field stays
  // empty.
  EXPECT_EQ(c.backendID, "");

  c = InitialConnection(Env({{"ZELNOR_API_KEY", std::string(kKey)}, {"ZELNOR_ENVIRONMENT", "pre"}}),
                        "dev");
  Status st = ConfigureInjectedCredential(c, BuildSettings{}, Env({}));
  ASSERT_FALSE(st.ok());
  // Compared as a whole because the text tells the user which settings are absent, issuer and
  // mcp_url, and where to supply them.
  EXPECT_EQ(st.error().Text(),
            "Environment pre is incomplete: configure issuer, mcp_url in --client-config / "
            "ZELNOR_CLIENT_CONFIG; obtain registered public values from your operator; no DEV "
            "fallback");
  // The environment check failed first, so the function returned before it reached the token.
  EXPECT_EQ(c.accessToken, "");

  // A client configuration chosen on the command line is refused in this mode.
  c = InitialConnection(Env({{"ZELNOR_API_KEY", std::string(kKey)}}), "dev");
  c.configPath = "/tmp/elsewhere.json";
  st = ConfigureInjectedCredential(c, BuildSettings{}, Env({}));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("--client-config cannot change it"), std::string::npos);
}

TEST(InjectedCredentialsTest, EmptyKeyIsNoKey) {
  // An empty injectedKey is what callers test for before they choose host-managed mode, so a blank
  // variable must not switch it on.
  connection c = InitialConnection(Env({{"ZELNOR_API_KEY", ""}}), "dev");
  EXPECT_EQ(c.injectedKey, "");
}

// ---- RedactInjectedError ------------------------------------------------------------------------

std::string ToolErrorJSON(const Error& err) {
  // Goes through the same writer as a failed tool call, so the searches run on final JSON and not
  // on the record alone.
  std::string out;
  WriteToolError(Into(out), "project.get", err);
  return out;
}

TEST(InjectedCredentialsTest, FailureFieldsHoldingTheKey) {
  const std::string key(kKey);
  struct Case {
    std::string name;
    Failure in;
    Failure want;
  };
  // Each row but the last puts the key in one field and expects the other fields unchanged. What
  // replaces a match depends on the field: a fixed code, the retry action "none", an empty
  // message, or no value for the two optional ids. The last row has no key in it and must come
  // back equal.
  std::vector<Case> cases = {
      {"code",
       {"X_" + key, "m", "none", "inv_1", 5, std::nullopt},
       {"MCP_TOOL_FAILED", "m", "none", "inv_1", 5, std::nullopt}},
      {"retry action",
       {"NOT_FOUND", "m", "retry_" + key, "inv_1", std::nullopt, std::nullopt},
       {"NOT_FOUND", "m", "none", "inv_1", std::nullopt, std::nullopt}},
      {"invocation id",
       {"NOT_FOUND", "m", "reconnect", "inv:" + key, 7, std::nullopt},
       {"NOT_FOUND", "m", "reconnect", std::nullopt, 7, std::nullopt}},
      {"message",
       {"NOT_FOUND", "bad key " + key, "none", std::nullopt, std::nullopt, "t1"},
       {"NOT_FOUND", "", "none", std::nullopt, std::nullopt, "t1"}},
      {"active task",
       {"TARGET_BUSY", "m", "none", "inv_1", 10, "task_" + key},
       {"TARGET_BUSY", "m", "none", "inv_1", 10, std::nullopt}},
      {"nothing",
       {"TARGET_BUSY", "m", "refresh_context", "inv_1", 10, "task_1"},
       {"TARGET_BUSY", "m", "refresh_context", "inv_1", 10, "task_1"}},
  };
  for (const Case& tc : cases) {
    // Wrapping layers above the record are dropped: the result is the rewritten record.
    Error in = Errorf("call project.get: %w", tc.in.AsError());
    Error out = RedactInjectedError(in, key);
    const Failure* f = out.As<Failure>();
    ASSERT_NE(f, nullptr) << tc.name;
    EXPECT_EQ(*f, tc.want) << tc.name;
    // The text of a Failure error is its code, so this also shows that the "call project.get"
    // prefix is gone.
    EXPECT_EQ(out.Text(), tc.want.Code) << tc.name;
    EXPECT_EQ(ToolErrorJSON(out).find(key), std::string::npos) << tc.name;
  }
  // These checks pick rows by position: 0 is the code, 2 the invocation id and 1 the retry action.
  // Inserting or moving a row changes what they test.
  EXPECT_NE(ToolErrorJSON(RedactInjectedError(cases[0].in.AsError(), key))
                .find("\"code\":\"MCP_TOOL_FAILED\""),
            std::string::npos);
  // An id that was reset is left out of the JSON altogether, name included.
  EXPECT_EQ(ToolErrorJSON(RedactInjectedError(cases[2].in.AsError(), key)).find("invocation_id"),
            std::string::npos);
  EXPECT_NE(ToolErrorJSON(RedactInjectedError(cases[1].in.AsError(), key))
                .find("\"retry_action\":\"none\""),
            std::string::npos);
}

TEST(InjectedCredentialsTest, EmptyKeyOrPlainError) {
  Error e = Failure{"X_" + std::string(kKey), "m", "none", std::nullopt, std::nullopt, std::nullopt}
                .AsError();
  EXPECT_TRUE(RedactInjectedError(e, "") == e);
  Error plain = Error::New("connection refused");
  // With no upload error, no Failure and no diagnostics in the chain there is nothing to rebuild,
  // so the same error comes back.
  EXPECT_TRUE(RedactInjectedError(plain, kKey) == plain);
  EXPECT_TRUE(RedactInjectedError(Error(), kKey).IsNil());
}

TEST(InjectedCredentialsTest, DiagnosticsAreFilteredAndComeFirst) {
  const std::string key(kKey);
  client::Diagnostics d;
  d.HTTPStatus = 401;
  d.LogID = "log-" + key;
  d.NetworkStage = "http";
  // There is no record to rewrite under these diagnostics, so it is only the filtered copy put on
  // top that hides the log id.
  Error err = client::WithDiagnostics(Errorf("connect: %w", Error::New("unauthorized")), d);
  Error out = RedactInjectedError(err, key);
  auto [diag, ok] = client::ErrorDiagnostics(out);
  ASSERT_TRUE(ok);
  EXPECT_EQ(diag.HTTPStatus, 401);
  EXPECT_EQ(diag.LogID, "");
  EXPECT_EQ(diag.NetworkStage, "http");
  std::string connect;
  WriteConnectError(Into(connect), out);
  EXPECT_EQ(connect.find(key), std::string::npos) << connect;
  EXPECT_NE(connect.find("\"http_status\":401"), std::string::npos) << connect;

  // Diagnostics that consist only of the key leave nothing to print.
  client::Diagnostics only;
  only.LogID = key;
  out = RedactInjectedError(client::WithDiagnostics(Error::New("x"), only), key);
  // The incoming error still carries the old set underneath, and the lookup must not reach through
  // to it.
  EXPECT_FALSE(client::ErrorDiagnostics(out).ok);

  // A Failure with diagnostics keeps both, redacted.
  Failure f{"NOT_FOUND", "m", "none", "inv_" + key, std::nullopt, std::nullopt};
  // The key sits in two places, the invocation id of the record and the log id of d. One call has
  // to remove both and still keep status 401.
  out = RedactInjectedError(client::WithDiagnostics(f.AsError(), d), key);
  ASSERT_NE(out.As<Failure>(), nullptr);
  EXPECT_FALSE(out.As<Failure>()->InvocationID.has_value());
  std::string tool = ToolErrorJSON(out);
  EXPECT_EQ(tool.find(key), std::string::npos) << tool;
  EXPECT_NE(tool.find("\"diagnostics\":{\"http_status\":401"), std::string::npos) << tool;
}

TEST(InjectedCredentialsTest, UploadErrors) {
  const std::string key(kKey);
  client::Diagnostics d;
  d.HTTPStatus = 403;
  d.LogID = key + "-log";
  d.TransferStage = "transfer";
  Failure f{"PERMISSION_DENIED", "m", "none", "inv_" + key, std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    std::string upload_id;
    Error cause;
    std::string want_upload_id;
  };
  // The rows differ in where the key sits: in the upload id, nowhere, in a Failure used as cause,
  // or in both the upload id and the diagnostics of the cause. An id with a match is emptied
  // whole, while upl_1 stays.
  std::vector<Case> cases = {
      {"upload id holding the key", "upl_" + key, Error::New("x"), ""},
      {"clean upload id", "upl_1", Error::New("x"), "upl_1"},
      {"cause is a Failure", "upl_1", f.AsError(), "upl_1"},
      {"cause carries diagnostics", "upl_" + key, client::WithDiagnostics(Error::New("put"), d),
       ""},
  };
  for (const Case& tc : cases) {
    Error in = Errorf("upload: %w", NewResourceUploadError("transfer", tc.upload_id, tc.cause));
    Error out = RedactInjectedError(in, key);
    const auto* upload = out.As<resourceUploadError>();
    ASSERT_NE(upload, nullptr) << tc.name;
    EXPECT_EQ(upload->stage, "transfer") << tc.name;
    EXPECT_EQ(upload->uploadID, tc.want_upload_id) << tc.name;
    // Entered only for the row whose cause is a Failure. Its invocation id is gone because the
    // cause is redacted by the same function.
    if (const Failure* cause = upload->cause.As<Failure>()) {
      EXPECT_FALSE(cause->InvocationID.has_value()) << tc.name;
    }
    std::string printed;
    // The rebuilt error must still be accepted by the upload writer; a missing code ends the test
    // before the printed text is searched.
    std::optional<int> code = writeUploadError(Into(printed), out);
    ASSERT_TRUE(code.has_value()) << tc.name;
    EXPECT_EQ(printed.find(key), std::string::npos) << tc.name << ": " << printed;
    if (tc.want_upload_id.empty()) {
      EXPECT_EQ(printed.find("upload_id"), std::string::npos) << tc.name << ": " << printed;
    }
  }
  // The diagnostics of the cause survive without the log id.
  Error out = RedactInjectedError(
      NewResourceUploadError("transfer", "upl_1", client::WithDiagnostics(Error::New("put"), d)),
      key);
  // d was attached to the cause, below the upload error, yet its status must be reachable from the
  // outermost error.
  auto [diag, ok] = client::ErrorDiagnostics(out);
  ASSERT_TRUE(ok);
  EXPECT_EQ(diag.HTTPStatus, 403);
  EXPECT_EQ(diag.LogID, "");
}

}  // namespace
}  // namespace zelnor::capabilitycli
