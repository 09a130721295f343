// The upstream side of `mcp serve`: the description of a failed connection, the retry, the
// session pool against the fake MCP service (host-injected key), and the forced renewal after an
// HTTP 401 with a managed profile and the fake authorisation server.
#include "zelnor/capabilitycli/bridge/plugin_upstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/capabilitycli/bridge/plugin_upstream_internal.h"
#include "zelnor/capabilitycli/core/managed_profile.h"
#include "zelnor/capabilitycli/managed_testing.h"
#include "zelnor/capabilitymcp/login/login_testing.h"
#include "zelnor/capabilitymcp/login/token_exchange.h"
#include "zelnor/mcp/client.h"
#include "zelnor/mcp/jsonrpc.h"
#include "zelnor/mcp/server.h"
#include "zelnor/mcp/transport.h"

namespace zelnor::capabilitycli {
namespace {

namespace client = capabilitymcp::client;
namespace login = capabilitymcp::login;
using testsupport::Member;

// ---- failure description ------------------------------------------------------------------------

Error upstreamTestWrap(const Error& category, const Error& cause) {
  // Both %w verbs keep their operand matchable, so Is succeeds for the category and for the cause
  // alike, and the text reads category, colon, cause.
  return Errorf("%w: %w", category, cause);
}

// Wraps a cause the way a failed profile preparation does. Since each such error also matches the
// general lifecycle category, the description has to recognise the specific cause before it falls
// back to that category.
Error lifecycleTestError(const Error& cause) {
  return upstreamTestWrap(errPluginCredentialLifecycle, cause);
}

// Spelled out here instead of being taken from pluginInstallGuideURL, so that a wrong URL built by
// that function cannot agree with itself.
const std::string kDevGuide = "https://downloads.dev.zelnor-internal.example/install/plugin.md";
const std::string kProdGuide = "https://downloads.zelnor.example/install/plugin.md";

// Drives the classification through one table row per kind. Two rows pin the fallbacks: an error
// without any known category is described as a connection failure, and a lifecycle error with an
// unknown cause asks for a review of the connection.
TEST(PluginConnectionFailureTest, EachKindOfFailureHasItsCodeTextAndNextStep) {
  // text leaves out the code, because the loop below rebuilds the full message as code, colon,
  // space, text. An empty recovery_url means that no setup guide is offered for that kind.
  struct Case {
    std::string name;
    Error err;
    std::string environment;
    std::string code;
    std::string text;
    std::string retry_action;
    std::string recovery_url;
  };
  // The environment enters this text twice, as the --environment argument of the command and
  // through the guide's URL, so both change together when the environment does.
  const std::string authRequiredDev =
      "Zelnor Plugin is not signed in yet. Run `zelnor --environment dev auth plugin-login` to "
      "sign in and choose your workspace (setup guide: " +
      kDevGuide +
      "); this running session will pick up the login automatically without reinstalling the "
      "plugin or restarting the host. The original operation was not forwarded.";
  // Expected for the row whose environment is "staging": the unknown name must not reach the
  // command line shown to the user, which says prod instead.
  const std::string rejectedProd =
      "Zelnor Plugin authorization is no longer valid. Automatic refresh has stopped. Run "
      "`zelnor --environment prod auth plugin-login` to sign in again (guide: " +
      kProdGuide +
      "); this running session will pick up the new login automatically without reinstalling "
      "the plugin or restarting the host. The original operation was not forwarded.";
  const std::vector<Case> cases = {
      {"connection", upstreamTestWrap(errPluginUpstreamConnection, Error::New("dial refused")),
       "dev", "PLUGIN_CONNECTION_UNAVAILABLE",
       "Zelnor MCP upstream connection unavailable; operation was not forwarded", "retry_read", ""},
      {"plain error", Error::New("anything"), "pre", "PLUGIN_CONNECTION_UNAVAILABLE",
       "Zelnor MCP upstream connection unavailable; operation was not forwarded", "retry_read", ""},
      {"missing profile", lifecycleTestError(errPluginProfileMissing), "dev",
       "PLUGIN_AUTH_REQUIRED", authRequiredDev, "plugin_login", kDevGuide},
      {"refresh not sent", lifecycleTestError(login::ErrRefreshNotSent), "prod",
       "PLUGIN_REFRESH_NOT_SENT",
       "Zelnor token endpoint connection failed before refresh was sent; operation was not "
       "forwarded",
       "retry_read", ""},
      {"refresh blocked", lifecycleTestError(login::ErrRefreshBlocked), "prod",
       "PLUGIN_REFRESH_BLOCKED",
       "Zelnor token endpoint access blocked; profile retained without replay; connection review "
       "required",
       "review_connection", ""},
      // An environment that is not dev, pre or prod is shown as prod, with the production guide.
      {"refresh rejected", lifecycleTestError(login::ErrRefreshRejected), "staging",
       "PLUGIN_REFRESH_REJECTED", rejectedProd, "plugin_login", kProdGuide},
      {"configuration rejected", lifecycleTestError(login::ErrRefreshConfigurationRejected), "dev",
       "PLUGIN_REFRESH_CONFIGURATION_REJECTED",
       "Zelnor refresh client or grant configuration rejected; configuration review required; "
       "profile retained without replay",
       "review_connection", ""},
      {"refresh uncertain", lifecycleTestError(login::ErrRefreshUncertain), "pre",
       "PLUGIN_REFRESH_UNCERTAIN",
       "Zelnor refresh outcome uncertain during a network interruption; if retrying once "
       "connectivity returns does not recover, run `zelnor --environment pre auth plugin-login` "
       "to sign in again; the original operation was not forwarded",
       "recover_connection", ""},
      {"other lifecycle failure", lifecycleTestError(Error::New("profile directory not private")),
       "dev", "PLUGIN_CONNECTION_REVIEW_REQUIRED",
       "Zelnor plugin credential lifecycle unavailable; connection review required",
       "review_connection", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty build settings replace the default argument, so the expected URLs do not depend on
    // what was compiled into the test binary.
    pluginConnectionErrorData d = pluginConnectionFailureData(c.err, c.environment, {});
    EXPECT_EQ(d.Code, c.code);
    EXPECT_EQ(d.Message, c.code + ": " + c.text);
    EXPECT_EQ(d.RetryAction, c.retry_action);
    EXPECT_EQ(d.RecoveryURL, c.recovery_url);
    // None of the table's causes was made with NewRefreshOAuthError and none carries diagnostics,
    // so the reason must stay empty and the optional must stay unset, whatever the kind.
    EXPECT_EQ(d.OAuthReason, "");
    EXPECT_FALSE(d.OperationForwarded);
    EXPECT_FALSE(d.Diagnostics.has_value());
  }
}

TEST(PluginConnectionFailureTest, ARefusedRefreshNamesItsOAuthReason) {
  // NewRefreshOAuthError attaches the OAuth code to the refresh outcome while the result still
  // matches ErrRefreshRejected. That is why the code field is chosen as for a plain rejection and
  // only the reason and the end of the message differ.
  Error refused =
      lifecycleTestError(login::NewRefreshOAuthError(login::ErrRefreshRejected, "invalid_grant"));
  pluginConnectionErrorData d = pluginConnectionFailureData(refused, "dev", {});
  EXPECT_EQ(d.Code, "PLUGIN_REFRESH_REJECTED");
  EXPECT_EQ(d.OAuthReason, "invalid_grant");
  EXPECT_TRUE(d.Message.ends_with("; OAuth error: invalid_grant")) << d.Message;

  // A code the refresh does not report stays out of the record.
  Error other =
      lifecycleTestError(login::NewRefreshOAuthError(login::ErrRefreshUncertain, "server_error"));
  EXPECT_EQ(pluginConnectionFailureData(other, "dev", {}).OAuthReason, "");
}

// Checks the serialised form twice: first byte for byte for a failure with diagnostics, then by
// key for one with a recovery URL. Together they cover the optional members both present and
// absent.
TEST(PluginConnectionFailureTest, TheHostReceivesAJsonRpcErrorCarryingTheRecord) {
  client::Diagnostics diag;
  diag.HTTPStatus = 503;
  diag.NetworkStage = "http";
  // The diagnostics sit on the inner cause, beneath the category, so this also shows that they are
  // found through the wrapping.
  Error err = upstreamTestWrap(errPluginUpstreamConnection,
                               client::WithDiagnostics(Error::New("upstream said no"), diag));
  Error rpc = pluginConnectionFailure(err, "dev", {});
  const mcp::RpcError* e = mcp::AsRpcError(rpc);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, -32000);
  EXPECT_EQ(e->message,
            "PLUGIN_CONNECTION_UNAVAILABLE: Zelnor MCP upstream connection unavailable; "
            "operation was not forwarded");
  // Keys in record order, empty ones left out, operation_forwarded always written.
  EXPECT_EQ(e->data, R"({"code":"PLUGIN_CONNECTION_UNAVAILABLE","message":")" + e->message +
                         R"(","retry_action":"retry_read","operation_forwarded":false,)"
                         R"("diagnostics":{"http_status":503,"network_stage":"http"}})");

  Error missing = pluginConnectionFailure(lifecycleTestError(errPluginProfileMissing), "dev", {});
  auto data = json::Parse(mcp::AsRpcError(missing)->data);
  ZELNOR_ASSERT_OK(data);
  // Keys gives the names in alphabetical order here, unlike the record's own order, in which
  // retry_action comes before recovery_url. The missing oauth_reason and diagnostics show that
  // unset members are left out rather than written as empty values.
  EXPECT_EQ(testsupport::Keys(*data), "code,message,operation_forwarded,recovery_url,retry_action");
  EXPECT_EQ(Member(*data, "recovery_url"), kDevGuide);
  EXPECT_EQ(Member(*data, "operation_forwarded"), "false");
}

// Sends the failure through a real server and client joined in memory. The handler's error must
// come out as the JSON-RPC error of the call, with code, message and data intact, and not as a
// tool result that merely reports an error.
TEST(PluginConnectionFailureTest, AToolHandlerFailingWithItReachesTheClientUnchanged) {
  mcp::Server server({"zelnor-plugin-bridge", "1.2.3", ""});
  const Error failure =
      pluginConnectionFailure(lifecycleTestError(errPluginProfileMissing), "dev", {});
  ZELNOR_ASSERT_OK(server.AddRawTool(
      R"({"name":"zelnor_projects_list","inputSchema":{"type":"object"}})",
      [&](const Context&, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
        return Fail(failure);
      }));
  auto [client_end, server_end] = mcp::NewInMemoryTransports();
  // The thread gets a plain pointer to the server's end, while server_end keeps the ownership.
  // Both server_end and server must therefore outlive the thread, which the join at the end of the
  // test ensures.
  std::thread serving(
      [&, end = server_end.get()] { (void)server.Run(Context::Background(), *end); });
  auto session =
      mcp::Client::Connect(Context::Background(), mcp::NewStreamConnection(std::move(client_end)));
  ZELNOR_ASSERT_OK(session);
  mcp::CallToolParams p;
  p.name = "zelnor_projects_list";
  p.arguments = "{}";
  auto r = (*session)->CallTool(Context::Background(), p);
  // A missing value means the call itself failed at the protocol level. A tool result flagged as
  // an error would have arrived as a value.
  ASSERT_FALSE(r.has_value());
  const mcp::RpcError* got = mcp::AsRpcError(r.error());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code, -32000);
  EXPECT_EQ(got->message, mcp::AsRpcError(failure)->message);
  EXPECT_EQ(got->data, mcp::AsRpcError(failure)->data);
  EXPECT_TRUE(got->message.starts_with("PLUGIN_AUTH_REQUIRED: ")) << got->message;
  (void)(*session)->Close(Context::Background());
  // The client's side is closed first and the server's end after it, so that Run has nothing left
  // to serve and returns. Joining before that would wait on a server that is still reading.
  server_end->Close();
  serving.join();
}

// The text puts the category before the cause, and both identities survive the wrapping. The
// classification and the retry decision rely on the identities, not on the text.
TEST(PluginConnectionFailureTest, TheThreeCategoriesWrapTheirCauseAfterThemselves) {
  Error err = lifecycleTestError(errPluginProfileMissing);
  EXPECT_TRUE(err.Is(errPluginCredentialLifecycle));
  EXPECT_TRUE(err.Is(errPluginProfileMissing));
  EXPECT_EQ(err.Text(),
            "plugin credential lifecycle unavailable: plugin credential profile missing");
  EXPECT_EQ(upstreamTestWrap(errPluginUpstreamConnection, Error::New("x")).Text(),
            "plugin upstream MCP connection unavailable: x");
}

// Covers the status that permits a forced renewal, a neighbouring one that does not, and an error
// that only mentions the number.
TEST(PluginConnectionFailureTest, OnlyAnHttp401CountsAsAnUnauthorizedHandshake) {
  auto with = [](int status) {
    client::Diagnostics d;
    d.HTTPStatus = status;
    d.NetworkStage = "http";
    return upstreamTestWrap(errPluginUpstreamConnection,
                            client::WithDiagnostics(Error::New("refused"), d));
  };
  EXPECT_TRUE(IsHandshakeUnauthorized(with(401)));
  EXPECT_FALSE(IsHandshakeUnauthorized(with(403)));
  // The digits are in the text only. Without attached diagnostics there is no status to compare,
  // so the answer is false.
  EXPECT_FALSE(IsHandshakeUnauthorized(Error::New("401")));
  EXPECT_EQ(pluginInstallGuideURL("dev", {}), kDevGuide);
  // Only dev has its own download site; pre shares the production guide.
  EXPECT_EQ(pluginInstallGuideURL("pre", {}), kProdGuide);
}

// ---- the retry ----------------------------------------------------------------------------------

// What happened during one retry, in order: "connect" and "sleep <ms>".
struct retryTestLog {
  std::vector<std::string> events;
  // The sleeper captures this, so the log must outlive every context made from it. It records the
  // requested pause and returns at once, which keeps the tests from spending real time.
  Context Attach(const Context& ctx, Duration backoff = kPluginRetryBackoff,
                 bool cancel_in_pause = false) {
    return WithPluginRetryBackoff(
        ctx, backoff, [this, cancel_in_pause](const Context& c, Duration d) -> Error {
          events.push_back(
              "sleep " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
          // Reports an interrupted pause while the context itself stays live, so the test can tell
          // the reaction to the sleeper's error from the check of the context.
          if (cancel_in_pause) return Error::New("context canceled");
          // Nil for a live context, which the retry takes as a pause waited out in full.
          return c.Err();
        });
  }
};

// The order of events proves more than a count would: the pause lies between the two attempts, and
// a failure that may not be repeated ends without any pause.
TEST(PluginRetryTest, OnlyConnectionAndUnsentRefreshFailuresGetOneMoreAttemptAfterThePause) {
  struct Case {
    std::string name;
    Error first;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"connection",
       upstreamTestWrap(errPluginUpstreamConnection, Error::New("reset")),
       {"connect", "sleep 200", "connect"}},
      {"refresh not sent",
       lifecycleTestError(login::ErrRefreshNotSent),
       {"connect", "sleep 200", "connect"}},
      {"refresh rejected", lifecycleTestError(login::ErrRefreshRejected), {"connect"}},
      {"missing profile", lifecycleTestError(errPluginProfileMissing), {"connect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    retryTestLog log;
    int attempts = 0;
    // Each attempt fails in the same way, so the number of "connect" entries shows whether the
    // kind of error alone earned a second try.
    Result<pluginClient> r = retryPluginConnection(log.Attach(Context::Background()),
                                                   [&](const Context&) -> Result<pluginClient> {
                                                     log.events.push_back("connect");
                                                     ++attempts;
                                                     return Fail(c.first);
                                                   });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(log.events, c.events);
  }
}

// Each attempt numbers its error. Both attempts fail with a kind that could be retried, so it is
// the limit of two that stops the loop, and the text "attempt 2" shows which error was returned.
TEST(PluginRetryTest, ThereIsNeverAThirdAttemptAndTheSecondOutcomeStands) {
  retryTestLog log;
  int attempts = 0;
  Result<pluginClient> r = retryPluginConnection(
      log.Attach(Context::Background()), [&](const Context&) -> Result<pluginClient> {
        log.events.push_back("connect");
        ++attempts;
        return Fail(upstreamTestWrap(errPluginUpstreamConnection,
                                     Error::New("attempt " + std::to_string(attempts))));
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "plugin upstream MCP connection unavailable: attempt 2");
  EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "sleep 200", "connect"}));
}

TEST(PluginRetryTest, APauseCutShortOrAnEndedContextReturnsTheFirstFailure) {
  // Takes the log's event list by reference and returns the connect function that appends to it.
  // The log declared in each block must outlive the call, which it does because both are local to
  // the block.
  auto failing = [](std::vector<std::string>& events) {
    return [&events](const Context&) -> Result<pluginClient> {
      events.push_back("connect");
      return Fail(upstreamTestWrap(errPluginUpstreamConnection, Error::New("first")));
    };
  };
  {
    retryTestLog log;
    // The pause fails, so no second attempt follows. The caller receives the connection failure
    // and not the sleeper's "context canceled".
    auto r = retryPluginConnection(log.Attach(Context::Background(), kPluginRetryBackoff, true),
                                   failing(log.events));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "plugin upstream MCP connection unavailable: first");
    EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "sleep 200"}));
  }
  {
    retryTestLog log;
    // The context has ended before the retry begins. The first attempt is still made, since the
    // context is examined only when a second one is considered, and then neither a pause nor
    // another attempt follows.
    auto [ctx, cancel] = WithCancel(log.Attach(Context::Background()));
    cancel();
    auto r = retryPluginConnection(ctx, failing(log.events));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(log.events, std::vector<std::string>{"connect"});
  }
  {
    // No pause at all: the second attempt follows at once.
    retryTestLog log;
    // With a zero pause the sleeper is not called at all; otherwise a "sleep 0" entry would stand
    // between the two attempts.
    auto r = retryPluginConnection(log.Attach(Context::Background(), Duration::zero()),
                                   failing(log.events));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "connect"}));
  }
}

// ---- the pool (host-injected key, the fake MCP service) ----------------------------------------

constexpr std::string_view kProjectsPage =
    R"({"items":[],"page":1,"page_size":20,"total":0,"total_pages":0})";

// Runs the pool against an HTTP service inside the process and observes it from two sides:
// connection attempts are counted in the replaced connector, closed sessions in the requests the
// service received. Tests compare the two counts to see which sessions are still open.
class PluginPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = testsupport::FakeService::Start();
    ZELNOR_ASSERT_OK(service);
    service_ = std::move(*service);
    service_->SetStructuredResult("zelnor_projects_list", std::string(kProjectsPage));
    cfg_.environment = "dev";
    cfg_.pluginProfile = true;
    // A non-empty injected key selects the mode without renewal. The access token is set to the
    // same text because it is the bearer that goes into the session key.
    cfg_.injectedKey = "key-injected-1";
    cfg_.accessToken = cfg_.injectedKey;
    cfg_.workspace = "ws-1";
    cfg_.selected.MCPURL = service_->URL();
    cfg_.selected.BackendID = "lane-a";
  }

  // The pool asks for the environment during acquisitions, which may run on several threads, so
  // version_ is read under the lock. Names other than the two handled here come back empty, and
  // the real environment of the test process is not consulted.
  Getenv Env() {
    return [this](std::string_view name) -> std::string {
      if (name == "ZELNOR_UPDATE_CURRENT_VERSION") {
        std::lock_guard lock(mu_);
        return version_;
      }
      if (name == "ZELNOR_UPDATE_STATE_DIR") return state_dir_.path();
      return "";
    };
  }

  // Affects connection attempts that start afterwards. An attempt already under way runs its own
  // copy of the earlier hook.
  void SetOnConnect(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_connect_ = std::move(hook);
  }

  // Changes what the next acquisition reads as the client version, and with it the session key.
  void SetVersion(std::string v) {
    std::lock_guard lock(mu_);
    version_ = std::move(v);
  }

  // Every session is opened through the counting connector, which may hold an attempt.
  Context Ctx() {
    // Retries follow at once by default. A test that wants to see the pause wraps this context
    // again with its own backoff and sleeper, and the outer setting wins.
    Context ctx = WithPluginRetryBackoff(Context::Background(), Duration::zero());
    return WithPluginConnector(
        ctx, [this](const Context& c, std::string_view endpoint, std::string_view token,
                    const client::ConnectOptions& options) {
          // The hook is copied under the lock and called after the lock is released. A hook may
          // block until another thread has made progress, and that thread needs mu_ for
          // SetOnConnect, for Env and for its own connection; calling the hook with the lock held
          // would deadlock them.
          std::function<void()> hook;
          {
            std::lock_guard lock(mu_);
            // Counts attempts, including those that the service then refuses.
            ++connects_;
            hook = on_connect_;
          }
          if (hook) hook();
          // A managed profile's resource lies on the authorisation server's origin (HTTPS); its
          // sessions go to the fake service instead.
          std::string target(endpoint);
          if (!endpoint_alias_.empty() && endpoint == endpoint_alias_) target = service_->URL();
          return client::ConnectWithOptions(c, target, token, options);
        });
  }

  int Connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }

  // Sessions the service saw closed.
  int Deletes() const {
    // An open session is ended with an HTTP DELETE. Tests read this count directly after dropping
    // a reference, so they also rely on the close being finished when the last reset returns.
    int n = 0;
    for (const auto& r : service_->Requests()) n += r.method == "DELETE" ? 1 : 0;
    return n;
  }

  // Makes a full tool call, which shows that the session is still usable and not merely that the
  // pointer is set.
  static Status CallProjects(const pluginClient& c) {
    mcp::CallToolParams p;
    p.name = "zelnor_projects_list";
    p.arguments = "{}";
    auto r = c->Session->CallTool(Context::Background(), p);
    if (!r) return Fail(r.error());
    return Ok();
  }

  std::unique_ptr<testsupport::FakeService> service_;
  login::testsupport::PrivateTempDir state_dir_;
  connection cfg_;
  // Guards version_, connects_ and on_connect_, which the connector and Env reach from several
  // threads. The other members are set up before a test starts its threads.
  std::mutex mu_;
  std::string version_ = "1.2.3";
  int connects_ = 0;
  std::function<void()> on_connect_;
  // The endpoint whose connections are redirected to the fake service; while it is empty,
  // endpoints are used as given.
  std::string endpoint_alias_;
};

// Several threads may find the pool empty and connect in parallel. Whichever installs first wins,
// and the others must return that session and drop their own.
TEST_F(PluginPoolTest, EightConcurrentFirstCallsAllSucceedOnOneKeptSession) {
  pluginUpstreamPool pool(cfg_, Env(), {});
  constexpr int kCallers = 8;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<pluginClient> got(kCallers);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      {
        // A barrier: no thread goes on before all eight have arrived, which makes it likely that
        // several acquisitions overlap.
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        cv.wait(lock, [&] { return arrived == kCallers; });
      }
      auto a = pool.acquire(Ctx());
      if (!a) {
        errors[i] = a.error().Text();
        return;
      }
      // Each thread writes only to the elements at its own index, so the vectors need no lock.
      // They are read after the joins.
      got[i] = a->client;
      if (Status st = CallProjects(a->client); !st) errors[i] = st.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(errors[i], "") << "caller " << i;
    EXPECT_EQ(got[i], got[0]) << "caller " << i;
  }
  // Every session opened beside the kept one was closed once its acquisition ended.
  got.clear();
  // How many sessions are opened depends on scheduling, so a relation is checked instead of a
  // fixed number. If all eight threads connected, seven sessions must be closed; if one connected
  // and the rest found its session, none. The one left open is held by the pool.
  EXPECT_EQ(Deletes(), Connects() - 1);
  auto again = pool.acquire(Ctx());
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->reused);
  ZELNOR_EXPECT_OK(CallProjects(again->client));
}

// Forces the race that the previous test leaves to chance: the first acquisition is stopped inside
// its connector until a second one has installed a session with the same key.
TEST_F(PluginPoolTest, AnAcquisitionThatFindsItsKeyInstalledMeanwhileKeepsThatSession) {
  pluginUpstreamPool pool(cfg_, Env(), {});
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  SetOnConnect([&] {
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  // A placeholder that the thread overwrites. It is read only after the join, so no lock is
  // needed.
  Result<pluginAcquisition> slow = Fail(Error::New("not run"));
  std::thread first([&] { slow = pool.acquire(Ctx()); });
  {
    // Once held is true, the first acquisition has found the pool empty and has taken its copy of
    // the hook. Replacing the hook afterwards therefore does not let it go.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held; });
  }
  // A second acquisition connects and installs while the first one is still connecting.
  SetOnConnect(nullptr);
  auto fast = pool.acquire(Ctx());
  ZELNOR_ASSERT_OK(fast);
  EXPECT_FALSE(fast->reused);
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  first.join();
  ZELNOR_ASSERT_OK(slow);
  EXPECT_EQ(slow->client, fast->client);
  // Although this acquisition opened a session of its own, it reports reuse, because the session
  // it returns was already in the pool when it came to install.
  EXPECT_TRUE(slow->reused);
  EXPECT_EQ(Connects(), 2);
  EXPECT_EQ(Deletes(), 1);  // the session the first acquisition opened, unused
  ZELNOR_EXPECT_OK(CallProjects(fast->client));
}

// Follows the reference counts of two sessions. The first is held by the pool, a and b, so after
// the replacement two resets are needed before it closes; the second is held by the pool and c.
TEST_F(PluginPoolTest, AReplacedSessionClosesOnlyAfterTheCallsUsingItEnd) {
  pluginUpstreamPool pool(cfg_, Env(), {});
  auto a = pool.acquire(Ctx());
  ZELNOR_ASSERT_OK(a);
  EXPECT_FALSE(a->reused);
  EXPECT_EQ(a->key.accessToken, "key-injected-1");
  EXPECT_EQ(a->key.workspace, "ws-1");
  EXPECT_EQ(a->key.backendID, "lane-a");
  EXPECT_EQ(a->key.clientVersion, "1.2.3");
  // The key is prepared again and equals the installed one in all four texts, so no connection is
  // made and the pool hands out the same object.
  auto b = pool.acquire(Ctx());
  ZELNOR_ASSERT_OK(b);
  EXPECT_TRUE(b->reused);
  EXPECT_EQ(b->client, a->client);

  // An in-place upgrade changes the effective version: the next acquisition opens a new session.
  SetVersion("1.2.4");
  auto c = pool.acquire(Ctx());
  ZELNOR_ASSERT_OK(c);
  EXPECT_FALSE(c->reused);
  // The version is part of the key, so "1.2.4" against "1.2.3" is enough to replace a session
  // whose token, workspace and lane are unchanged.
  EXPECT_NE(c->client, a->client);
  EXPECT_EQ(c->key.clientVersion, "1.2.4");
  // The replaced session still serves the calls that hold it.
  EXPECT_EQ(Deletes(), 0);
  ZELNOR_EXPECT_OK(CallProjects(a->client));
  // b still refers to the same session, so the count of closed sessions stays at 0 until its
  // reference goes as well.
  a->client.reset();
  EXPECT_EQ(Deletes(), 0);
  b->client.reset();
  EXPECT_EQ(Deletes(), 1);
  // Closing the pool gives up only the pool's own reference.
  pool.close();
  EXPECT_EQ(Deletes(), 1);  // c still holds the last session
  c->client.reset();
  EXPECT_EQ(Deletes(), 2);
}

TEST_F(PluginPoolTest, InvalidatingTheHeldSessionMakesTheNextAcquisitionConnectAnew) {
  pluginUpstreamPool pool(cfg_, Env(), {});
  auto a = pool.acquire(Ctx());
  ZELNOR_ASSERT_OK(a);
  // An empty target must leave the held session alone; the reuse checked further down would fail
  // otherwise.
  pool.invalidate(nullptr);
  // Opened beside the pool with an identical key. Invalidation compares the session object and not
  // the key, so this one must not displace the pool's session.
  auto other = connectPluginKey(Ctx(), cfg_, a->key);
  ZELNOR_ASSERT_OK(other);
  pool.invalidate(*other);  // not the held one: nothing happens
  auto same = pool.acquire(Ctx());
  ZELNOR_ASSERT_OK(same);
  EXPECT_TRUE(same->reused);
  EXPECT_EQ(same->client, a->client);
  pool.invalidate(a->client);
  auto next = pool.acquire(Ctx());
  ZELNOR_ASSERT_OK(next);
  EXPECT_FALSE(next->reused);
  EXPECT_NE(next->client, a->client);
  // The three are a, other and next; same was served from the pool.
  EXPECT_EQ(Connects(), 3);
  // The invalidated session is still held by a and same, the separate one by other, and next
  // shares its session with the pool. Nothing can close before these references are dropped.
  EXPECT_EQ(Deletes(), 0);
  a->client.reset();
  same->client.reset();
  EXPECT_EQ(Deletes(), 1);
  other->reset();
  EXPECT_EQ(Deletes(), 2);
}

TEST_F(PluginPoolTest, AFailedConnectionIsTriedTwiceAndLeavesThePoolEmpty) {
  // A refused attempt uses up one of these failures, so two of them make both the first attempt
  // and its retry fail and leave the service working for the later acquisition.
  service_->FailNext(2, 503);
  pluginUpstreamPool pool(cfg_, Env(), {});
  std::vector<std::string> pauses;
  Context ctx = WithPluginRetryBackoff(Ctx(), kPluginRetryBackoff, [&](const Context&, Duration d) {
    pauses.push_back(
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    // The nil error stands for a pause that was waited out, so the retry goes ahead without real
    // waiting.
    return Error();
  });
  auto a = pool.acquire(ctx);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Is(errPluginUpstreamConnection));
  EXPECT_EQ(client::ErrorDiagnostics(a.error()).diagnostics.HTTPStatus, 503);
  EXPECT_EQ(Connects(), 2);
  EXPECT_EQ(pauses, std::vector<std::string>{"200"});
  pluginConnectionErrorData d = pluginConnectionFailureData(a.error(), "dev", {});
  EXPECT_EQ(d.Code, "PLUGIN_CONNECTION_UNAVAILABLE");
  ASSERT_TRUE(d.Diagnostics.has_value());
  EXPECT_EQ(d.Diagnostics->HTTPStatus, 503);

  // Neither attempt left a session behind. This acquisition starts from an empty pool and gets a
  // new connection, hence reused is false.
  auto b = pool.acquire(ctx);
  ZELNOR_ASSERT_OK(b);
  EXPECT_FALSE(b->reused);
}

// Calls the connection helper directly, without the retry around it. A second attempt could then
// come only from a renewal, and the count of 1 rules that out.
TEST_F(PluginPoolTest, AnInjectedKeyRefusedWith401IsNeverRefreshed) {
  service_->FailNext(1, 401);
  pluginSessionKey key{"key-injected-1", "ws-1", "lane-a", "1.2.3"};
  auto r = connectPluginKeyWithRefresh(Ctx(), cfg_, key);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsHandshakeUnauthorized(r.error()));
  EXPECT_EQ(Connects(), 1);
  EXPECT_EQ(key.accessToken, "key-injected-1");
}

TEST_F(PluginPoolTest, TheSessionAnnouncesTheBridgeAndCarriesTheKeysRouting) {
  // Must precede the construction of the pool, which keeps its own constant record of the
  // configuration.
  cfg_.workspace = "ws-chosen";
  pluginUpstreamPool pool(cfg_, Env(), {});
  auto a = pool.acquire(Ctx());
  ZELNOR_ASSERT_OK(a);
  bool initialize_seen = false;
  for (const auto& r : service_->Requests()) {
    if (r.method != "POST") continue;
    // Checked on each POST and not just on the first: the bearer, the routing and the client's
    // name and version must accompany the tool traffic as well as the handshake.
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer key-injected-1");
    EXPECT_EQ(r.headers.Get("X-Zelnor-Workspace-Id"), "ws-chosen");
    EXPECT_EQ(r.headers.Get("X-Backend-Id"), "lane-a");
    EXPECT_EQ(r.headers.Get("X-Zelnor-Client-Name"), "zelnor-plugin-bridge");
    EXPECT_EQ(r.headers.Get("X-Zelnor-Client-Version"), "1.2.3");
    if (r.body.find("\"initialize\"") != std::string::npos) {
      initialize_seen = true;
      EXPECT_NE(r.body.find(R"("name":"zelnor-plugin-bridge")"), std::string::npos) << r.body;
    }
  }
  // Without this check the loop would also pass if no initialize request had been recorded.
  EXPECT_TRUE(initialize_seen);
}

// ---- managed profile (the fake authorisation server) --------------------------------------------

class PluginManagedTest : public PluginPoolTest {
 protected:
  // The base version has to run first, since it fills in an injected key and the service's URL.
  // Clearing the key switches to managed mode, and the token and workspace then have to come from
  // the profile.
  void SetUp() override {
    PluginPoolTest::SetUp();
    cfg_.injectedKey.clear();
    cfg_.accessToken.clear();
    cfg_.workspace.clear();
    cfg_.selected.Issuer = auth_.Issuer();
    // The issuer's text already ends in a slash, so the path is appended without one. This address
    // serves as the profile's resource and as the alias that the connector redirects.
    cfg_.selected.MCPURL = auth_.Issuer() + "multimodal/mcp";
    endpoint_alias_ = cfg_.selected.MCPURL;
    cfg_.selected.CLIClientID = std::string(login::testsupport::kClientID);
    // Only the path is set here. The file does not exist until WriteProfile is called, which gives
    // the tests a missing profile to begin with.
    cfg_.profile = dir_.File("zelnor/dev/plugin-credential.json");
  }

  Context ManagedCtx() { return auth_.Attach(Ctx()); }

  // Stores a credential whose token is "at-old-1" and whose workspace is "ws-1". The expiry
  // decides the path taken: a past time makes a renewal due before connecting, while an hour ahead
  // lets the stored token be used as it is.
  void WriteProfile(Time expiry) {
    // The private directory must exist before the credential file can be written into it.
    ZELNOR_ASSERT_OK(
        client::EnsurePrivateDirectory(Context::Background(), dir_.File("zelnor/dev")));
    login::CredentialFile c =
        login::testsupport::SampleCredential(cfg_.selected.Issuer, cfg_.selected.MCPURL, "1");
    c.OAuthFile.Token->Expiry = expiry;
    login::testsupport::WritePrivate(cfg_.profile, login::EncodeCredentialFile(c).value());
  }

  // Queues one successful answer of the token endpoint; the suffix "2" yields the access token
  // "at-new-2".
  void ScriptRefresh(std::string suffix) {
    login::TokenResponse r =
        login::testsupport::SampleResponse(cfg_.selected.Issuer, cfg_.selected.MCPURL, suffix);
    auth_.ScriptToken({{200, login::testsupport::ResponseBody(r)}});
  }

  size_t TokenRequests() const { return auth_.Requests(login::kTokenPath).size(); }

  // Lists the bearers in the order in which the service saw them, with neighbouring repeats
  // merged, because one session sends several requests with the same token. A return to an earlier
  // token would appear as a new entry.
  std::vector<std::string> Bearers() const {
    std::vector<std::string> out;
    for (const auto& r : service_->Requests()) {
      std::string b = r.headers.Get("Authorization");
      if (!b.empty() && (out.empty() || out.back() != b)) out.push_back(b);
    }
    return out;
  }

  login::testsupport::FakeAuthorizationServer auth_;
  login::testsupport::PrivateTempDir dir_;
};

TEST_F(PluginManagedTest, AMissingProfileFailsBeforeAnyNetworkUse) {
  pluginUpstreamPool pool(cfg_, Env(), {});
  auto a = pool.acquire(ManagedCtx());
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Is(errPluginCredentialLifecycle));
  EXPECT_TRUE(a.error().Is(errPluginProfileMissing));
  EXPECT_EQ(Connects(), 0);
  EXPECT_EQ(TokenRequests(), 0u);
  EXPECT_EQ(pluginConnectionFailureData(a.error(), "dev", {}).Code, "PLUGIN_AUTH_REQUIRED");

  // A sign-in made while the bridge runs is used by the next acquisition.
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  // The same pool object is used as for the failed acquisition, which shows that the profile is
  // read anew each time and that the earlier failure was not remembered.
  auto b = pool.acquire(ManagedCtx());
  ZELNOR_ASSERT_OK(b);
  EXPECT_EQ(b->key.accessToken, "at-old-1");
  EXPECT_EQ(b->key.workspace, "ws-1");
  EXPECT_EQ(TokenRequests(), 0u);
}

// The retry tested here is the pool's own repetition of the key preparation, which happens before
// any connection is attempted.
TEST_F(PluginManagedTest, ARenewalThatWasNotSentIsPreparedOnceMoreAfterThePause) {
  WriteProfile(Time::Now().Add(std::chrono::minutes(-1)));  // due
  login::TokenResponse r =
      login::testsupport::SampleResponse(cfg_.selected.Issuer, cfg_.selected.MCPURL, "2");
  // The first answer, a 503 with temporarily_unavailable, is handled as a renewal that may be
  // repeated; the second one succeeds.
  auth_.ScriptToken({{503, R"({"error":"temporarily_unavailable"})"},
                     {200, login::testsupport::ResponseBody(r)}});
  std::vector<std::string> pauses;
  Context ctx =
      WithPluginRetryBackoff(ManagedCtx(), kPluginRetryBackoff, [&](const Context&, Duration d) {
        pauses.push_back(
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        return Error();
      });
  pluginUpstreamPool pool(cfg_, Env(), {});
  auto a = pool.acquire(ctx);
  ZELNOR_ASSERT_OK(a);
  EXPECT_EQ(a->key.accessToken, "at-new-2");
  EXPECT_EQ(TokenRequests(), 2u);
  EXPECT_EQ(pauses, std::vector<std::string>{"200"});
  // One connection against two token requests: the repetition was confined to preparing the key.
  EXPECT_EQ(Connects(), 1);
}

TEST_F(PluginManagedTest, ARefusedRenewalIsNotTriedAgainAndAsksForANewSignIn) {
  WriteProfile(Time::Now().Add(std::chrono::minutes(-1)));  // due
  // A standing answer instead of a single scripted one, so that an unwanted second renewal would
  // get the same reply and show up in the request count.
  auth_.SetTokenFallback({400, R"({"error":"invalid_grant"})"});
  std::vector<std::string> pauses;
  Context ctx =
      WithPluginRetryBackoff(ManagedCtx(), kPluginRetryBackoff, [&](const Context&, Duration) {
        pauses.push_back("pause");
        return Error();
      });
  pluginUpstreamPool pool(cfg_, Env(), {});
  auto a = pool.acquire(ctx);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(Connects(), 0);
  pluginConnectionErrorData d = pluginConnectionFailureData(a.error(), "dev", {});
  EXPECT_EQ(d.Code, "PLUGIN_REFRESH_REJECTED") << a.error().Text();
  EXPECT_EQ(d.OAuthReason, "invalid_grant");
  EXPECT_EQ(d.RecoveryURL, kDevGuide);
  EXPECT_TRUE(d.Message.ends_with("; OAuth error: invalid_grant")) << d.Message;
}

TEST_F(PluginManagedTest, A401AtConnectionLeadsToOneForcedRefreshAndOneReconnect) {
  // The token has an hour left, so no renewal is due beforehand. The one token request counted
  // below must come from the 401.
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  ScriptRefresh("2");
  service_->FailNext(1, 401);
  pluginUpstreamPool pool(cfg_, Env(), {});
  auto a = pool.acquire(ManagedCtx());
  ZELNOR_ASSERT_OK(a);
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(Connects(), 2);
  EXPECT_EQ(a->key.accessToken, "at-new-2");
  // The refused attempt carried the old token and the second one the renewed token, with no third
  // bearer in between.
  EXPECT_EQ(Bearers(), (std::vector<std::string>{"Bearer at-old-1", "Bearer at-new-2"}));
  // The renewed profile now matches the installed key.
  auto b = pool.acquire(ManagedCtx());
  ZELNOR_ASSERT_OK(b);
  EXPECT_TRUE(b->reused);
  // The pool stored the key that finally connected, not the one it had first prepared. Had it kept
  // "at-old-1", this acquisition would have found a difference from the renewed profile and
  // connected again.
  EXPECT_EQ(TokenRequests(), 1u);
}

// When the forced renewal is refused, the caller must still see the connection's 401 and not the
// renewal's invalid_grant, and the key must keep the token that was used.
TEST_F(PluginManagedTest, ARefusedRenewalLeavesTheFirstConnectionFailure) {
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  auth_.SetTokenFallback({400, R"({"error":"invalid_grant"})"});
  service_->FailNext(1, 401);
  pluginSessionKey key{"at-old-1", "ws-1", "lane-a", "1.2.3"};
  auto r = connectPluginKeyWithRefresh(ManagedCtx(), cfg_, key);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errPluginUpstreamConnection));
  EXPECT_TRUE(IsHandshakeUnauthorized(r.error()));
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(Connects(), 1);
  EXPECT_EQ(key.accessToken, "at-old-1");
}

// The rejected token is "at-stale", while the profile holds "at-old-1". Because the two differ,
// the stored token can be tried at once, and no renewal is spent on it.
TEST_F(PluginManagedTest, ATokenRenewedElsewhereIsUsedWithoutAnotherRefresh) {
  // The profile already holds a newer token than the refused one.
  WriteProfile(Time::Now().Add(std::chrono::hours(1)));
  service_->FailNext(1, 401);
  pluginSessionKey key{"at-stale", "ws-1", "lane-a", "1.2.3"};
  auto r = connectPluginKeyWithRefresh(ManagedCtx(), cfg_, key);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(TokenRequests(), 0u);
  // The key is passed by reference and now names the token that connected, which is what a pool
  // would install.
  EXPECT_EQ(key.accessToken, "at-old-1");
  EXPECT_EQ(Bearers(), (std::vector<std::string>{"Bearer at-stale", "Bearer at-old-1"}));
}

}  // namespace
}  // namespace zelnor::capabilitycli
