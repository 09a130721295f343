// `mcp serve`: the refused forms, the two credential modes as the serving step receives them, and
// the exit codes and error objects of a serving that ends.
#include "zelnor/capabilitycli/bridge/plugin_bridge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zelnor/capabilitycli/bridge/plugin_upstream.h"
#include "zelnor/capabilitycli/managed_testing.h"
#include "zelnor/capabilitycli/run.h"
#include "zelnor/capabilitycli/services.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/login/login_testing.h"

namespace zelnor::capabilitycli {
namespace {

namespace client = capabilitymcp::client;
namespace login = capabilitymcp::login;
using testsupport::Captured;
using testsupport::Member;

// The dev endpoint: the managed test expects it to be selected without any flag, and the
// injected-key test passes it as the one --url that dev accepts.
const std::string kDevMCPURL = "https://dev.zelnor-internal.example/multimodal/mcp";

// Runs the bridge command with its transport and serving step replaced by hooks. Each connection
// that reaches serving is recorded in served_, so an empty served_ proves that the command was
// refused earlier.
class PluginBridgeCommandTest : public ::testing::Test {
 protected:
  // The record as the dispatcher hands it over: from the environment, with the plugin profile set.
  connection Dispatched() {
    // The environment is read when this is called, so a test must fill env_ before Go; a later
    // change does not reach the record.
    connection c = InitialConnection(Env(), "dev");
    c.pluginProfile = true;
    return c;
  }

  // The returned function looks into env_ at each lookup and holds a pointer to the fixture, so it
  // must not outlive it. An unset name yields an empty string, which makes unset and empty
  // indistinguishable to the command.
  Getenv Env() {
    return [this](std::string_view name) -> std::string {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
  }

  // Runs the command once with the given words and returns its exit code and error output. With
  // the default serve_result_ an accepted command ends at once with code 0.
  Captured Go(std::vector<std::string> words) {
    Captured c;
    pluginBridgeHooks hooks;
    hooks.settings = &settings_;
    hooks.transport = [] {
      // The other end of the pair is dropped here, which does no harm because the serve hook
      // ignores its transport.
      auto [a, b] = mcp::NewInMemoryTransports();
      return std::move(a);
    };
    hooks.serve = [this](const Context&, const connection& cfg, mcp::Transport&,
                         const Getenv&) -> Status {
      served_.push_back(cfg);
      return serve_result_;
    };
    c.code =
        PluginMCPCommandWithEnv(Context::Background(), words, c.Err(), Dispatched(), Env(), hooks);
    return c;
  }

  BuildSettings settings_;
  login::testsupport::PrivateTempDir home_;
  // Built from home_, so home_ has to stay declared above it: members are initialised in
  // declaration order.
  std::map<std::string, std::string> env_{{"HOME", home_.path()}};
  std::vector<connection> served_;
  Status serve_result_ = Ok();
};

// Each case must fail with the same exit code and the same text. The last one shows that an
// injected key does not make a stray word acceptable.
TEST_F(PluginBridgeCommandTest, RefusedFormsExitTwoBeforeServing) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"extra word", {"now"}, {}},
      {"help", {"--help"}, {}},
      {"short help", {"-h"}, {}},
      {"unknown flag", {"--verbose"}, {}},
      {"url flag", {"--url", kDevMCPURL}, {}},
      {"token file flag", {"--token-file", "/tmp/token"}, {}},
      {"workspace flag", {"--workspace-id", "ws-1"}, {}},
      {"url variable", {}, {{"ZELNOR_MCP_URL", kDevMCPURL}}},
      {"token file variable", {}, {{"ZELNOR_MCP_TOKEN_FILE", "/tmp/token"}}},
      {"workspace variable", {}, {{"ZELNOR_WORKSPACE_ID", "ws-1"}}},
      {"extra word with a key", {"now"}, {{"ZELNOR_API_KEY", "zk_key_1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so the variables of one case are taken out again before the
    // next one runs.
    auto saved = env_;
    for (const auto& [k, v] : c.env) env_[k] = v;
    Captured got = Go(c.words);
    env_ = saved;
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.err,
              R"({"error":{"code":"INVALID_ARGUMENT","message":"Plugin bridge requires a managed )"
              R"(plugin profile or host-injected ZELNOR_API_KEY; direct token and workspace )"
              R"(overrides are not accepted"}})"
              "\n");
    // Nothing clears served_ inside the loop, so a case that wrongly served would also fail this
    // check in the cases after it.
    EXPECT_TRUE(served_.empty());
  }
}

// Goes through RunWith instead of Go, so the refusal is checked with the dispatcher's own parsing
// and without the serve hook. Both ways to the network, the session service and the plugin
// connector, fail the test if they are used.
TEST_F(PluginBridgeCommandTest, AWorkspaceWithoutAKeyExitsTwoThroughTheDispatcher) {
  env_["ZELNOR_WORKSPACE_ID"] = "ws-1";
  Services services = DefaultServices();
  // Any connection at all would be a failure of this test.
  services.connect = [](const Context&, std::string_view, std::string_view,
                        const SessionOptions&) -> Result<std::unique_ptr<Session>> {
    ADD_FAILURE() << "connected";
    return Fail(Error::New("no network"));
  };
  Captured c;
  std::vector<std::string> args = {"mcp", "serve"};
  // The context carries this connector down to connectPluginKey, which would otherwise open a real
  // client.
  Context ctx = WithPluginConnector(
      Context::Background(),
      [](const Context&, std::string_view, std::string_view,
         const client::ConnectOptions&) -> Result<std::unique_ptr<client::Client>> {
        ADD_FAILURE() << "connected upstream";
        return Fail(Error::New("no network"));
      });
  c.code = RunWith(services, ctx, args, c.Out(), c.Err(), Env());
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(Member(c.ErrorBody(), "code"), "INVALID_ARGUMENT");
}

TEST_F(PluginBridgeCommandTest, TheManagedModeServesWithThePluginProfileAndClient) {
  Captured c = Go({"--environment", "dev", "--backend-id", "lane-b"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.err, "");
  ASSERT_EQ(served_.size(), 1u);
  const connection& cfg = served_[0];
  EXPECT_TRUE(cfg.pluginProfile);
  EXPECT_EQ(cfg.environment, "dev");
  // The profile path is derived from HOME and the environment name, so a temporary home keeps the
  // test away from a real login.
  EXPECT_EQ(cfg.profile, home_.path() + "/.config/zelnor/dev/plugin-credential.json");
  EXPECT_EQ(cfg.selected.CLIClientID, "zp4G8kN2qS6uX0aC3eH7iM1oR5tV9wY2");
  EXPECT_EQ(cfg.selected.MCPURL, kDevMCPURL);
  EXPECT_EQ(cfg.backendID, "lane-b");
  // Still empty at the serving step: in managed mode the token is read from the profile later,
  // when a session key is prepared.
  EXPECT_EQ(cfg.accessToken, "");
}

// With a key in the environment, the workspace and url flags refused in managed mode are accepted,
// but the url must still be the selected environment's endpoint.
TEST_F(PluginBridgeCommandTest, TheInjectedKeyModeAcceptsAWorkspaceAndPinsTheEndpoint) {
  env_["ZELNOR_API_KEY"] = "zk_key_1";
  Captured c = Go({"--workspace-id", "ws-7", "--url", kDevMCPURL});
  ASSERT_EQ(c.code, 0) << c.err;
  ASSERT_EQ(served_.size(), 1u);
  const connection& cfg = served_[0];
  EXPECT_EQ(cfg.accessToken, "zk_key_1");
  EXPECT_EQ(cfg.workspace, "ws-7");
  EXPECT_EQ(cfg.url, kDevMCPURL);
  EXPECT_EQ(cfg.profile, "");
  EXPECT_EQ(cfg.file, "");
  // No --backend-id is given, so this lane does not come from the command line.
  EXPECT_EQ(cfg.backendID, "devlane7k2m9p4r8t1");

  // Cleared so that the last check speaks for the second run alone; the first run has left one
  // entry.
  served_.clear();
  // The path equals the dev endpoint's and just the host differs, which is enough for a refusal.
  Captured elsewhere = Go({"--url", "https://other.example/multimodal/mcp"});
  EXPECT_EQ(elsewhere.code, 2);
  EXPECT_EQ(Member(elsewhere.ErrorBody(), "code"), "ENVIRONMENT_MISMATCH");
  EXPECT_TRUE(served_.empty());
}

// A bad environment has its own error code but shares exit code 2 with the refused forms, as it
// too is found before serving.
TEST_F(PluginBridgeCommandTest, AnEnvironmentConfigurationFailureExitsTwo) {
  Captured c = Go({"--environment", "staging"});
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(Member(c.ErrorBody(), "code"), "ENVIRONMENT_CONFIG_INVALID");
  EXPECT_TRUE(served_.empty());
}

// Exit code 3 marks a failure of the serving itself, against 2 for a refused command. Errors
// outside the two plugin categories, such as a cancelled context, fall back to the general
// PLUGIN_CONNECTION_FAILED text.
TEST_F(PluginBridgeCommandTest, AServingThatEndsInAFailureExitsThreeWithItsCode) {
  client::Diagnostics diag;
  diag.HTTPStatus = 502;
  struct Case {
    std::string name;
    Error err;
    std::string code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"connection",
       Errorf("%w: %w", errPluginUpstreamConnection,
              client::WithDiagnostics(Error::New("bad gateway"), diag)),
       "PLUGIN_CONNECTION_UNAVAILABLE",
       "PLUGIN_CONNECTION_UNAVAILABLE: Zelnor MCP upstream connection unavailable"},
      {"missing profile", Errorf("%w: %w", errPluginCredentialLifecycle, errPluginProfileMissing),
       "PLUGIN_AUTH_REQUIRED",
       "PLUGIN_AUTH_REQUIRED: Zelnor Plugin is not signed in yet. Run `zelnor --environment dev "
       "auth plugin-login`"},
      {"incomplete resources", Error::New("cannot safely mirror complete upstream resources"),
       "PLUGIN_CONNECTION_FAILED",
       "Plugin MCP bridge unavailable; check the plugin-only login and connection"},
      {"interrupted", Error::New("context canceled"), "PLUGIN_CONNECTION_FAILED",
       "Plugin MCP bridge unavailable; check the plugin-only login and connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_result_ = c.err;
    Captured got = Go({});
    EXPECT_EQ(got.code, 3);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(Member(got.ErrorBody(), "code"), c.code);
    // Compared by prefix because the full message goes on with advice and a guide address.
    EXPECT_TRUE(Member(got.ErrorBody(), "message").starts_with(c.message_start)) << got.err;
    // The printed object holds just these two fields, even in the first case, whose error carries
    // diagnostics with status 502.
    EXPECT_EQ(testsupport::Keys(got.ErrorBody()), "code,message");
  }
}

}  // namespace
}  // namespace zelnor::capabilitycli
