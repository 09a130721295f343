// The bridge server of `mcp serve`, served over an in-memory transport to an MCP client standing
// in for the assistant host. The upstream is either the fake MCP service (HTTP on loopback, with
// scripted answers and faults) or an MCP server reached in memory through the pool's connector.
#include "zelnor/capabilitycli/bridge/plugin_bridge_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_server_internal.h"
#include "zelnor/capabilitycli/bridge/plugin_upstream.h"
#include "zelnor/capabilitycli/managed_testing.h"
#include "zelnor/capabilitymcp/catalog/catalog.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/client/private_files.h"
#include "zelnor/capabilitymcp/login/login_testing.h"
#include "zelnor/capabilitymcp/login/token_exchange.h"
#include "zelnor/common/logging/logger.h"
#include "zelnor/mcp/client.h"
#include "zelnor/mcp/jsonrpc.h"
#include "zelnor/mcp/server.h"
#include "zelnor/mcp/transport.h"

namespace zelnor::capabilitycli {
namespace {

namespace client = capabilitymcp::client;
namespace login = capabilitymcp::login;

// Answers a call with an empty result whose is_error stays false. Tests that only care about which
// definitions are registered, or that a call arrived, use it, because callers such as the
// concurrent first-call test count a call as good when is_error is unset.
Result<mcp::CallToolResult> bridgeTestNoTool(const Context&, const mcp::CallToolRequest&) {
  return mcp::CallToolResult{};
}
// A tool handler that answers one text item.
mcp::ToolHandler bridgeTestText(std::string text) {
  // The text is captured by value and copied into each result, since one handler may answer many
  // calls, and the string passed to the factory is gone by the time the first call arrives.
  return [text = std::move(text)](const Context&,
                                  const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
    mcp::CallToolResult r;
    r.content.push_back(mcp::TextContent(text));
    return r;
  };
}
// The resource counterpart of bridgeTestNoTool: a successful read without contents, for tests that
// compare the listed definitions and do not read anything.
Result<mcp::ReadResourceResult> bridgeTestNoRead(const Context&, const mcp::ReadResourceRequest&) {
  return mcp::ReadResourceResult{};
}

// The key holds three characters that percent-encoding changes, and each has a hex letter in its
// code: "/" is %2F, "+" is %2B and "=" is %3D. The upper- and lower-case encoded forms therefore
// differ, and the redaction tests see three distinct forms. A key of plain letters and digits
// would give one.
constexpr std::string_view kBridgeTestKey = "zk_live/Key+42=secret";

// A parse failure is recorded as a non-fatal test failure that shows the text, and a default value
// is returned, so callers can go on without checking for an error of their own.
json::Value parsed(std::string_view text) {
  auto v = json::Parse(text);
  ZELNOR_EXPECT_OK(v) << text;
  return v ? *v : json::Value();
}

// ---- an upstream reached in memory --------------------------------------------------------------

// An MCP server whose sessions the pool opens through its connector; each session is served on a
// thread of its own. Down, it refuses every connection.
class memoryUpstream {
 public:
  memoryUpstream() : server_({"upstream", "9"}) {}
  // Closing the server ends makes each Run return, which lets the session threads finish. The ends
  // themselves stay in ends_ until the members are destroyed after the joins, because a thread
  // still uses its transport through a raw pointer.
  ~memoryUpstream() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& end : ends_) end->Close();
      // The threads are moved out under the lock and joined after it is released. Each one takes
      // mu_ to count its end, so joining while holding mu_ would deadlock.
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  mcp::Server& server() { return server_; }
  // Affects new connections alone. A session that is already open keeps working after
  // SetUp(false), because the flag is read once, at the start of each connection attempt.
  void SetUp(bool up) { up_.store(up); }
  int opened() const { return opened_.load(); }
  // Waits (up to 10 s) until n sessions have ended.
  bool WaitEnded(int n) {
    // ended_ counts every server run that returned since construction, so n is a running total and
    // not a number of further sessions to wait for.
    std::unique_lock lock(mu_);
    return ended_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_ >= n; });
  }

  // The returned connector keeps a pointer to this object, so the upstream has to outlive every
  // context and pool that holds it. The URL and the token are ignored: any configured address
  // leads here.
  pluginConnector Connector() {
    return [this](const Context& ctx, std::string_view, std::string_view,
                  const client::ConnectOptions&) -> Result<std::unique_ptr<client::Client>> {
      // The refusal comes before a transport or thread is made, so a refused attempt changes
      // neither opened_ nor ended_. Tests rely on opened() staying 0 while the upstream is down.
      if (!up_.load()) return Fail(Error::New("connection refused"));
      auto [client_end, server_end] = mcp::NewInMemoryTransports();
      {
        std::lock_guard lock(mu_);
        // The raw pointer is taken before ownership moves into ends_. It stays valid when the
        // vector grows, since growth moves the unique_ptr and not the transport it points to.
        mcp::Transport* end = server_end.get();
        ends_.push_back(std::move(server_end));
        // Each session gets a thread because Run blocks until its transport closes. The thread is
        // started before the client connects below, as the server has to be running to answer the
        // initialize request.
        threads_.emplace_back([this, end] {
          (void)server_.Run(Context::Background(), *end);
          std::lock_guard lock(mu_);
          ++ended_;
          ended_cv_.notify_all();
        });
      }
      // Connecting happens outside the lock, so a slow handshake does not hold up other
      // connections or a session thread that needs mu_ to record its end.
      auto session = mcp::Client::Connect(ctx, mcp::NewStreamConnection(std::move(client_end)));
      if (!session) return Fail(session.error());
      // Counted after the handshake succeeded, so opened() is the number of usable sessions. A
      // handshake that fails still adds to ended_ once its server run returns.
      opened_.fetch_add(1);
      return std::make_unique<client::Client>(std::move(*session));
    };
  }

 private:
  mcp::Server server_;
  std::atomic<bool> up_{true};
  std::atomic<int> opened_{0};
  std::mutex mu_;
  std::condition_variable ended_cv_;
  int ended_ = 0;  // guarded by mu_
  std::vector<std::unique_ptr<mcp::Transport>> ends_;
  std::vector<std::thread> threads_;
};

// ---- the host -----------------------------------------------------------------------------------

// The bridge served on a thread over an in-memory pair, and the host's client on the other end.
class bridgeHost {
 public:
  // Stops serving even when a test body returned early on a failed assertion. A joinable
  // std::thread that is destroyed terminates the process, so the join in Stop must happen here at
  // the latest.
  ~bridgeHost() { [[maybe_unused]] Status stopped = Stop(); }

  // Serves first and connects second: the client's Connect performs the initialize exchange, which
  // needs the bridge at the other end. When this returns without a failure, the host has its
  // initialize answer and client() may be used.
  void Start(const Context& ctx, const connection& cfg, const Getenv& getenv,
             pluginBridgeServerOptions options) {
    auto [client_end, server_end] = mcp::NewInMemoryTransports();
    // The transport and the options are stored in members before the thread starts, because the
    // thread refers to them for as long as it serves. The context, the record and getenv are
    // copied into the lambda, so callers may pass temporaries.
    server_end_ = std::move(server_end);
    options_ = std::move(options);
    serving_ = std::thread([this, ctx, cfg, getenv] {
      Status st = servePluginMCPWithOptions(ctx, cfg, *server_end_, getenv, options_);
      std::lock_guard lock(mu_);
      served_ = st;
      done_ = true;
    });
    mcp::ClientOptions o;
    o.info = {"host", "1", ""};
    // Runs as notifications arrive, not on the test's thread, hence the lock. The method name
    // alone is kept, in order of arrival and with repeats, so tests can count how often the host
    // was told of a change.
    o.on_notification = [this](const mcp::Message& m) {
      std::lock_guard lock(mu_);
      notifications_.push_back(m.method);
      cv_.notify_all();
    };
    auto c = mcp::Client::Connect(ctx, mcp::NewStreamConnection(std::move(client_end)), o);
    // A failed connection returns from Start alone and leaves client_ null. The calling test goes
    // on, and Stop copes with the null client.
    ZELNOR_ASSERT_OK(c);
    client_ = std::move(*c);
  }

  // Closes the host's side and waits until serving returned.
  Status Stop() {
    if (client_) (void)client_->Close(Context::Background());
    if (serving_.joinable()) serving_.join();
    std::lock_guard lock(mu_);
    return served_;
  }

  // Valid after a successful Start; before that client_ is null.
  mcp::Client& client() { return *client_; }

  std::vector<std::string> notifications() {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  // Looks through everything received since Start, so a notification that came before the call
  // satisfies it at once. To check for a new one, compare the size of notifications() before and
  // after instead.
  bool WaitNotification(std::string_view method) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(notifications_.begin(), notifications_.end(), method) !=
             notifications_.end();
    });
  }

  // The arguments are passed as raw JSON text and not parsed here, so a test controls the exact
  // bytes. The background context means that such a call cannot be cancelled; the cancellation
  // test builds its own.
  Result<mcp::CallToolResult> Call(std::string name, std::string arguments = "{}") {
    mcp::CallToolParams p;
    p.name = std::move(name);
    p.arguments = std::move(arguments);
    return client_->CallTool(Context::Background(), p);
  }

 private:
  std::unique_ptr<mcp::Transport> server_end_;
  pluginBridgeServerOptions options_;
  std::thread serving_;
  std::unique_ptr<mcp::Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notifications_;
  Status served_;
  bool done_ = false;
};

std::vector<std::string> toolNames(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const mcp::Tool& t : tools) out.push_back(t.name);
  return out;
}

// ---- common set-up ------------------------------------------------------------------------------

class PluginBridgeServerTest : public ::testing::Test {
 protected:
  // Sets up host-injected-key mode: the same key is the injected key and the access token. The
  // profile path stays empty, which means no cache file unless a test sets one. The URL is a
  // placeholder for the record, as the in-memory connector ignores it.
  void SetUp() override {
    cfg_.environment = "dev";
    cfg_.pluginProfile = true;
    cfg_.injectedKey = std::string(kBridgeTestKey);
    cfg_.accessToken = cfg_.injectedKey;
    cfg_.selected.MCPURL = "http://127.0.0.1:9/multimodal/mcp";
  }

  // Any other name reads as empty, so the developer's real environment does not reach the bridge.
  // The version given here is what the host sees in the server information, and the state folder
  // is a temporary one.
  Getenv Env() {
    return [this](std::string_view name) -> std::string {
      if (name == "ZELNOR_UPDATE_CURRENT_VERSION") return "1.2.3";
      if (name == "ZELNOR_UPDATE_STATE_DIR") return state_.path();
      return "";
    };
  }

  // The pool connects through the in-memory upstream, retrying at once.
  Context MemoryCtx() {
    return WithPluginConnector(WithPluginRetryBackoff(Context::Background(), Duration::zero()),
                               upstream_.Connector());
  }

  // Two tools instead of the full built-in catalogue, so tests can compare whole name lists.
  // Seeing "zelnor_guide" in a listing shows that the fallback was used, since the upstreams
  // registered in these tests do not offer it.
  static pluginBridgeServerOptions SmallBuiltin() {
    pluginBridgeServerOptions o;
    o.builtin = [] {
      return Result<std::vector<mcp::Tool>>(std::vector<mcp::Tool>{
          mcp::Tool::FromRaw(R"({"name":"zelnor_guide","inputSchema":{"type":"object"}})").value(),
          mcp::Tool::FromRaw(R"({"name":"zelnor_projects_list","inputSchema":{"type":"object"}})")
              .value()});
    };
    return o;
  }

  // The declaration order below matters. Members are destroyed in reverse, so host_ stops the
  // bridge first, while upstream_, whose connector the bridge holds by pointer, and the temporary
  // folders still exist.
  connection cfg_;
  login::testsupport::PrivateTempDir state_;
  login::testsupport::PrivateTempDir home_;
  memoryUpstream upstream_;
  bridgeHost host_;
};

// ---- listing ------------------------------------------------------------------------------------

// An upstream whose tools/list answers the scripted pages, by the cursor asked for.
class pagedUpstream {
 public:
  explicit pagedUpstream(std::map<std::string, std::pair<int, std::string>> pages)
      : pages_(std::move(pages)) {
    // Answers tools/list itself and hands every other method to the real server, so the initialize
    // exchange works as usual while the pages follow the script.
    upstream_.server().AddMiddleware([this](mcp::MethodHandler next) -> mcp::MethodHandler {
      return [this, next](const Context& ctx, const mcp::ServerRequest& r) -> Result<std::string> {
        if (r.method != mcp::kMethodToolsList) return next(ctx, r);
        // The first page is asked for without a cursor, which leaves this empty and selects the
        // script's "" entry.
        std::string cursor;
        if (!r.params.empty()) {
          json::Value p = parsed(r.params);
          if (const json::Value* c = p.Find("cursor"); c != nullptr && c->IsString()) {
            cursor = c->AsString();
          }
        }
        requests_.fetch_add(1);
        // A cursor missing from the script gets a default pair, zero tools and no next cursor, so
        // the listing would end there. The request count then tells the test that an unexpected
        // page was asked for.
        auto [count, next_cursor] = pages_[cursor];
        std::string tools;
        for (int i = 0; i < count; ++i) {
          // The cursor is part of the name, so names do not collide between pages: the first page
          // gives t_0, t_1 and so on, and the page for cursor "b" gives tb_0, tb_1.
          tools += (i ? "," : "") + std::string(R"({"name":"t)") + cursor + "_" +
                   std::to_string(i) + R"(","inputSchema":{"type":"object"}})";
        }
        std::string out = R"({"tools":[)" + tools + "]";
        // An empty next cursor is left out of the answer, which is how the protocol marks the last
        // page.
        if (!next_cursor.empty()) out += R"(,"nextCursor":)" + json::Quote(next_cursor);
        return out + "}";
      };
    });
  }
  // The connector ignores the address and the token, so both are empty. The session must be used
  // while this object lives, since its server runs here.
  Result<std::unique_ptr<client::Client>> Open() {
    return upstream_.Connector()(Context::Background(), "", "", {});
  }
  int requests() const { return requests_.load(); }

 private:
  std::map<std::string, std::pair<int, std::string>> pages_;
  memoryUpstream upstream_;
  std::atomic<int> requests_{0};
};

// Checks the result and also the number of requests, because a limit that is noticed one page too
// late would give the same error text after an extra request.
TEST(PluginToolListingTest, PagesAreFollowedWithinTheirLimits) {
  struct Case {
    std::string name;
    std::map<std::string, std::pair<int, std::string>> pages;
    std::string error;  // empty: succeeds
    size_t tools = 0;
    int requests = 0;
  };
  std::map<std::string, std::pair<int, std::string>> ten, eleven, stuck, many;
  // Both scripts hold ten pages of two tools, for the cursors "", c1 to c9. In ten, the page for
  // c9 ends the list, giving 20 tools. In eleven, it points to c10, so the limit is hit after ten
  // requests and c10 is not asked for.
  for (int i = 0; i < 10; ++i) {
    const std::string here = i == 0 ? "" : "c" + std::to_string(i);
    ten[here] = {2, i == 9 ? "" : "c" + std::to_string(i + 1)};
    eleven[here] = {2, "c" + std::to_string(i + 1)};
  }
  stuck[""] = {1, "a"};
  // The page for "a" names "a" again. The first answer is fine, since "" led to "a"; the second
  // repeats the cursor it answered, so the listing stops after two requests instead of looping up
  // to the page limit.
  stuck["a"] = {1, "a"};
  // 150 and 51 tools make 201, one over kPluginToolsMax. The last case below has 150 and 50,
  // exactly 200, and must succeed, which pins the boundary from both sides.
  many[""] = {150, "b"};
  many["b"] = {51, ""};
  const std::vector<Case> cases = {
      {"one page", {{"", {3, ""}}}, "", 3, 1},
      {"ten pages", ten, "", 20, 10},
      {"an eleventh page", eleven, "upstream tool pagination exceeded limit", 0, 10},
      {"a cursor that does not advance", stuck, "upstream tool pagination did not advance", 0, 2},
      {"201 tools", many, "too many upstream tools", 0, 2},
      {"exactly 200 tools", {{"", {150, "b"}}, {"b", {50, ""}}}, "", 200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pagedUpstream upstream(c.pages);
    auto session = upstream.Open();
    ZELNOR_ASSERT_OK(session);
    // The pool's client type wraps the MCP session, and the listing works on that inner session
    // directly, without the bridge or the pool in between.
    auto listed = listAllPluginTools(Context::Background(), *(*session)->Session);
    if (c.error.empty()) {
      ZELNOR_ASSERT_OK(listed);
      EXPECT_EQ(listed->size(), c.tools);
    } else {
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error().Text(), c.error);
    }
    EXPECT_EQ(upstream.requests(), c.requests);
    (void)(*session)->Close(Context::Background());
  }
}

// ---- the cache ----------------------------------------------------------------------------------

TEST_F(PluginBridgeServerTest, TheBuiltInCatalogueRoundTripsThroughTheCache) {
  auto builtin = capabilitymcp::DefaultPublicTools();
  ZELNOR_ASSERT_OK(builtin);
  cachedPluginCatalog catalog;
  catalog.Tools = *builtin;
  catalog.ResourceTemplates.push_back(
      mcp::ResourceTemplate::FromRaw(kPluginFallbackTemplate).value());
  auto bytes = encodePluginCatalog(catalog);
  ZELNOR_ASSERT_OK(bytes);
  // More than a credential file may hold: the cache has a cap of its own.
  EXPECT_GT(bytes->size(), static_cast<size_t>(client::kMaxPrivateFileBytes));
  // The first newline is also the last byte, which shows that the file is one line with a closing
  // newline and no line break inside any definition.
  EXPECT_EQ(bytes->find('\n'), bytes->size() - 1);

  cfg_.profile = home_.File("zelnor/dev/plugin-credential.json");
  const std::string path = pluginCatalogCachePath(cfg_);
  EXPECT_EQ(path, home_.File("zelnor/dev/plugin-catalog-cache.json"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "written" : "replaced");
    // The second round saves one tool fewer. If replacing the existing file failed silently, as a
    // best-effort save may, the names loaded below would still include the removed tool and the
    // comparison would fail.
    if (round == 1) catalog.Tools.pop_back();
    savePluginCatalogCache(Context::Background(), cfg_, catalog);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The cache must be readable and writable by its owner alone, both when it is created and when
    // it is replaced.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The built-in catalogue is replaced by one that fails. A cache that could not be read
    // therefore shows up as an error, and not as a list that happens to equal the saved one.
    auto loaded = loadFallbackPluginCatalog(Context::Background(), cfg_, [] {
      return Result<std::vector<mcp::Tool>>(Fail(Error::New("the built-in catalogue was used")));
    });
    ZELNOR_ASSERT_OK(loaded);
    ASSERT_EQ(toolNames(loaded->Tools), toolNames(catalog.Tools));
    for (size_t i = 0; i < catalog.Tools.size(); ++i) {
      // Parsed values are compared, not bytes, because the encoder escapes <, > and & in the file.
      // A description holding one of them comes back with another spelling and the same meaning.
      EXPECT_EQ(parsed(loaded->Tools[i].raw), parsed(catalog.Tools[i].raw))
          << catalog.Tools[i].name;
    }
    ASSERT_EQ(loaded->ResourceTemplates.size(), 1u);
    EXPECT_EQ(loaded->ResourceTemplates[0].name, "zelnor-ui");
  }
  // Nothing is left of the staging folders.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_.File("zelnor/dev"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(PluginBridgeServerTest, AnUnusableCacheGivesTheBuiltInCatalogue) {
  cfg_.profile = home_.File("plugin-credential.json");
  const std::string path = pluginCatalogCachePath(cfg_);
  // The description alone is as long as the cap, 4 * 1024 * 1024 bytes, and the JSON around it
  // pushes the file over. The document is otherwise well formed, so it is the size that rules it
  // out.
  const std::string oversized = R"({"tools":[{"name":"a","inputSchema":{},"description":")" +
                                std::string(kPluginCatalogCacheMaxBytes, 'x') + "\"}]}";
  // One bad definition rejects the whole cache: in the case with a nameless second tool, the valid
  // first tool "a" must not be served either. Serving part of a catalogue would hide tools from
  // the host.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{"},
      {"no tools", R"({"tools":[]})"},
      {"first tool without an input schema", R"({"tools":[{"name":"a"}]})"},
      {"a tool without a name", R"({"tools":[{"name":"a","inputSchema":{}},{"inputSchema":{}}]})"},
      {"over the cache's cap", oversized},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    // Each case overwrites the same private file, so the permissions are in order and the content
    // is what makes the cache unusable.
    login::testsupport::WritePrivate(path, content);
    auto loaded = loadFallbackPluginCatalog(Context::Background(), cfg_, SmallBuiltin().builtin);
    ZELNOR_ASSERT_OK(loaded);
    EXPECT_EQ(toolNames(loaded->Tools),
              (std::vector<std::string>{"zelnor_guide", "zelnor_projects_list"}));
  }
  // A usable one is taken as it is, unknown keys ignored.
  login::testsupport::WritePrivate(
      path, R"({"tools":[{"name":"cached","inputSchema":{"type":"object"}}],"other":1})");
  auto loaded = loadFallbackPluginCatalog(Context::Background(), cfg_, SmallBuiltin().builtin);
  ZELNOR_ASSERT_OK(loaded);
  EXPECT_EQ(toolNames(loaded->Tools), std::vector<std::string>{"cached"});
}

// ---- start-up -----------------------------------------------------------------------------------

TEST_F(PluginBridgeServerTest, UpstreamDownWithoutCacheServesTheBuiltInCatalogueThenTheLiveOne) {
  // Managed-profile paths are not needed for the cache: any record with a profile has one.
  cfg_.profile = home_.File("zelnor/dev/plugin-credential.json");
  // The upstream is down before the bridge starts, so the start-up probe fails, and with no cache
  // file yet the built-in catalogue is what remains. The tools registered next become visible to
  // the host after the late sync.
  upstream_.SetUp(false);
  ZELNOR_ASSERT_OK(upstream_.server().AddRawTool(
      R"({"name":"zelnor_projects_list","title":"Projects","inputSchema":{"type":"object"}})",
      bridgeTestText("live")));
  ZELNOR_ASSERT_OK(upstream_.server().AddRawTool(
      R"({"name":"upstream_only","inputSchema":{"type":"object"}})", bridgeTestNoTool));
  host_.Start(MemoryCtx(), cfg_, Env(), {});
  EXPECT_EQ(host_.client().initialize_result().server_info.name, "zelnor-plugin-bridge");
  EXPECT_EQ(host_.client().initialize_result().server_info.version, "1.2.3");

  auto tools = host_.client().ListAllTools(Context::Background());
  ZELNOR_ASSERT_OK(tools);
  EXPECT_EQ(tools->size(), 31u);
  auto templates = host_.client().ListResourceTemplates(Context::Background());
  ZELNOR_ASSERT_OK(templates);
  ASSERT_EQ(templates->resource_templates.size(), 1u);
  EXPECT_EQ(templates->resource_templates[0].raw, kPluginFallbackTemplate);

  // The first call fails without reaching upstream.
  auto first = host_.Call("zelnor_projects_list");
  ASSERT_FALSE(first.has_value());
  const mcp::RpcError* rpc = mcp::AsRpcError(first.error());
  ASSERT_NE(rpc, nullptr) << first.error().Text();
  // The bridge's own failures carry this code with structured data. The data's operation_forwarded
  // flag tells the host that nothing was sent upstream, so a retry cannot repeat an operation.
  EXPECT_EQ(rpc->code, -32000);
  json::Value data = parsed(rpc->data);
  EXPECT_EQ(testsupport::Member(data, "code"), "PLUGIN_CONNECTION_UNAVAILABLE");
  EXPECT_EQ(testsupport::Member(data, "operation_forwarded"), "false");
  EXPECT_EQ(rpc->message, testsupport::Member(data, "message"));
  // The refused attempts opened no session, and the failed call must not have written a cache file
  // either: a fallback catalogue saved as a cache would later pass for the service's own.
  EXPECT_EQ(upstream_.opened(), 0);
  EXPECT_FALSE(std::filesystem::exists(pluginCatalogCachePath(cfg_)));

  // Upstream answers: the call goes through and the live catalogue joins the built-in one.
  upstream_.SetUp(true);
  auto second = host_.Call("zelnor_projects_list");
  ZELNOR_ASSERT_OK(second);
  ASSERT_EQ(second->content.size(), 1u);
  EXPECT_EQ(*mcp::ContentText(second->content[0]), "live");
  EXPECT_TRUE(host_.WaitNotification(mcp::kNotifyToolsListChanged));
  tools = host_.client().ListAllTools(Context::Background());
  ZELNOR_ASSERT_OK(tools);
  // 31 built-in tools plus upstream_only make 32. zelnor_projects_list exists on both sides and
  // counts once, with the upstream's definition taking the place of the built-in one, as the title
  // below shows.
  EXPECT_EQ(tools->size(), 32u);  // the built-in tools stay; one tool is upstream's own
  for (const mcp::Tool& t : *tools) {
    if (t.name == "zelnor_projects_list") {
      EXPECT_EQ(t.title, "Projects");
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(pluginCatalogCachePath(cfg_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The cache holds what the service listed, two tools, and not the merged list of 32 that the
  // host sees. A later start from this cache thus mirrors the service without the built-in
  // additions.
  auto cached = loadFallbackPluginCatalog(Context::Background(), cfg_, SmallBuiltin().builtin);
  ZELNOR_ASSERT_OK(cached);
  EXPECT_EQ(toolNames(cached->Tools),
            (std::vector<std::string>{"upstream_only", "zelnor_projects_list"}));

  // A later call lists nothing more.
  const size_t changes = host_.notifications().size();
  ZELNOR_ASSERT_OK(host_.Call("zelnor_projects_list"));
  EXPECT_EQ(host_.notifications().size(), changes);
  ZELNOR_EXPECT_OK(host_.Stop());
}

// Eight callers race to complete the mirror. Each call must succeed, while the host is told of the
// change once, so registering the live catalogue has to be guarded against being done by several
// callers.
TEST_F(PluginBridgeServerTest, ManyFirstCallsAtOnceRegisterTheLiveCatalogueOnce) {
  upstream_.SetUp(false);
  std::atomic<int> listings{0};
  upstream_.server().AddMiddleware([&](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [&, next](const Context& ctx, const mcp::ServerRequest& r) {
      if (r.method == mcp::kMethodToolsList) listings.fetch_add(1);
      return next(ctx, r);
    };
  });
  ZELNOR_ASSERT_OK(upstream_.server().AddRawTool(
      R"({"name":"zelnor_projects_list","inputSchema":{"type":"object"}})", bridgeTestNoTool));
  ZELNOR_ASSERT_OK(upstream_.server().AddRawTool(
      R"({"name":"upstream_only","inputSchema":{"type":"object"}})", bridgeTestNoTool));
  host_.Start(MemoryCtx(), cfg_, Env(), SmallBuiltin());
  // Start has returned, so the bridge has already fallen back to the two built-in tools when the
  // upstream comes up. The callers below are then the first to reach it.
  upstream_.SetUp(true);
  constexpr int kCallers = 8;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      // The outcome is counted and asserted after the joins. A transport error and an error result
      // both leave the counter alone.
      if (auto r = host_.Call("zelnor_projects_list"); r && !r->is_error) ok.fetch_add(1);
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCallers);
  std::vector<std::string> changes = host_.notifications();
  EXPECT_EQ(std::count(changes.begin(), changes.end(), std::string(mcp::kNotifyToolsListChanged)),
            1);
  // The number of listings is left open above one. What the test fixes is the single registration,
  // not how many callers may have asked the upstream for its tools.
  EXPECT_GE(listings.load(), 1);
  auto tools = host_.client().ListAllTools(Context::Background());
  ZELNOR_ASSERT_OK(tools);
  // The fallback tools stay registered beside upstream's.
  EXPECT_EQ(toolNames(*tools),
            (std::vector<std::string>{"upstream_only", "zelnor_guide", "zelnor_projects_list"}));
}

// The "zelnor-ui" template belongs to the built-in catalogue. A cache states what the service
// offered, so when it has no templates the host must see none.
TEST_F(PluginBridgeServerTest, ACacheWithResourcesIsServedWithoutTheFallbackTemplate) {
  cfg_.profile = home_.File("plugin-credential.json");
  upstream_.SetUp(false);
  login::testsupport::WritePrivate(
      pluginCatalogCachePath(cfg_),
      R"({"tools":[{"name":"cached_tool","inputSchema":{"type":"object"}}],)"
      R"("resources":[{"uri":"ui://zelnor/task.html","name":"task"}]})");
  host_.Start(MemoryCtx(), cfg_, Env(), SmallBuiltin());
  auto tools = host_.client().ListAllTools(Context::Background());
  ZELNOR_ASSERT_OK(tools);
  EXPECT_EQ(toolNames(*tools), std::vector<std::string>{"cached_tool"});
  auto resources = host_.client().ListResources(Context::Background());
  ZELNOR_ASSERT_OK(resources);
  ASSERT_EQ(resources->resources.size(), 1u);
  EXPECT_EQ(resources->resources[0].uri, "ui://zelnor/task.html");
  auto templates = host_.client().ListResourceTemplates(Context::Background());
  ZELNOR_ASSERT_OK(templates);
  EXPECT_TRUE(templates->resource_templates.empty());
}

// Resources and templates are read as one page each. A next cursor means the mirror would be
// incomplete, and start-up then ends with an error even though a built-in catalogue is available
// to fall back on.
TEST_F(PluginBridgeServerTest, AListingWithAFurtherPageOfResourcesStopsStartUp) {
  for (std::string_view method : {mcp::kMethodResourcesList, mcp::kMethodResourceTemplatesList}) {
    SCOPED_TRACE(method);
    memoryUpstream upstream;
    upstream.server().AddMiddleware([method](mcp::MethodHandler next) -> mcp::MethodHandler {
      return
          [next, method](const Context& ctx, const mcp::ServerRequest& r) -> Result<std::string> {
            // Each pass answers one of the two methods with an empty page that claims a successor,
            // and leaves the other to the real server. This way each listing is shown to cause the
            // error without help from the other.
            if (r.method == mcp::kMethodResourcesList && method == r.method) {
              return std::string(R"({"resources":[],"nextCursor":"more"})");
            }
            if (r.method == mcp::kMethodResourceTemplatesList && method == r.method) {
              return std::string(R"({"resourceTemplates":[],"nextCursor":"more"})");
            }
            return next(ctx, r);
          };
    });
    auto [a, b] = mcp::NewInMemoryTransports();
    Context ctx = WithPluginConnector(Context::Background(), upstream.Connector());
    // Served on the test's own thread without a host client: start-up fails before any request
    // from the host is needed, so the call returns. The other end is kept in scope but not used.
    Status st = servePluginMCPWithOptions(ctx, cfg_, *b, Env(), SmallBuiltin());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "cannot safely mirror complete upstream resources");
  }
}

TEST_F(PluginBridgeServerTest, InvalidDefinitionsStopStartUp) {
  cfg_.profile = home_.File("plugin-credential.json");
  upstream_.SetUp(false);
  // Both caches pass the decoder, which checks the tools, and fail later when their resource or
  // template is registered with an empty URI. The error must end start-up rather than drop the
  // entry.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tools":[{"name":"t","inputSchema":{"type":"object"}}],"resources":[{"uri":"","name":"r"}]})",
       "invalid upstream resource metadata"},
      {R"({"tools":[{"name":"t","inputSchema":{"type":"object"}}],)"
       R"("resource_templates":[{"uriTemplate":"","name":"r"}]})",
       "invalid upstream template metadata"},
  };
  for (const auto& [cache, error] : cases) {
    login::testsupport::WritePrivate(pluginCatalogCachePath(cfg_), cache);
    auto [a, b] = mcp::NewInMemoryTransports();
    Status st = servePluginMCPWithOptions(MemoryCtx(), cfg_, *b, Env(), SmallBuiltin());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), error);
  }
  // Without the plugin profile switch nothing is served.
  cfg_.pluginProfile = false;
  auto [a, b] = mcp::NewInMemoryTransports();
  Status st = servePluginMCPWithOptions(MemoryCtx(), cfg_, *b, Env(), SmallBuiltin());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "plugin profile required");
}

// ---- the mirror ---------------------------------------------------------------------------------

TEST_F(PluginBridgeServerTest, EveryDefinitionReachesTheHostByteForByte) {
  const std::vector<std::string> tools = {
      R"({"name":"zelnor_a","title":"A tool","description":"d <b> & \u00e9","inputSchema":{"type":"object","properties":{"n":{"type":"number","maximum":1.50}}},"outputSchema":{"type":"object"},"annotations":{"readOnlyHint":true},"_meta":{"ui":{"resourceUri":"ui://zelnor/a.html"}},"icons":[{"src":"https://x.example/a.png","mimeType":"image/png"}],"x-extra":[1,2]})",
      R"({"inputSchema":{"type":"object"},"name":"zelnor_b"})",
  };
  const std::string resource =
      R"({"uri":"ui://zelnor/a.html","name":"a","title":"A","mimeType":"text/html;profile=mcp-app","size":12,"_meta":{"k":"v"},"icons":[]})";
  const std::string tmpl =
      R"({"uriTemplate":"file:///{path}","name":"files","description":"t","_meta":{"m":1}})";
  for (const std::string& t : tools) {
    ZELNOR_ASSERT_OK(upstream_.server().AddRawTool(t, bridgeTestNoTool));
  }
  ZELNOR_ASSERT_OK(upstream_.server().AddRawResource(resource, bridgeTestNoRead));
  ZELNOR_ASSERT_OK(upstream_.server().AddRawResourceTemplate(tmpl, bridgeTestNoRead));
  host_.Start(MemoryCtx(), cfg_, Env(), SmallBuiltin());

  auto listed = host_.client().ListAllTools(Context::Background());
  ZELNOR_ASSERT_OK(listed);
  // Two tools, both from the upstream. The built-in pair passed to Start must not appear, since
  // the start-up probe succeeded and no fallback was needed.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].raw, tools[0]);
  EXPECT_EQ((*listed)[1].raw, tools[1]);
  auto resources = host_.client().ListResources(Context::Background());
  ZELNOR_ASSERT_OK(resources);
  ASSERT_EQ(resources->resources.size(), 1u);
  EXPECT_EQ(resources->resources[0].raw, resource);
  auto templates = host_.client().ListResourceTemplates(Context::Background());
  ZELNOR_ASSERT_OK(templates);
  ASSERT_EQ(templates->resource_templates.size(), 1u);
  EXPECT_EQ(templates->resource_templates[0].raw, tmpl);
}

TEST_F(PluginBridgeServerTest, CallsAreForwardedWithRawArgumentsAndMetaAndReadsWithTheURIAlone) {
  // The handlers run on the upstream's threads, so the recorded requests are guarded by mu, also
  // where the test reads them at the end.
  std::mutex mu;
  std::vector<std::string> seen;
  ZELNOR_ASSERT_OK(upstream_.server().AddRawTool(
      R"({"name":"echo","inputSchema":{"type":"object"}})",
      [&](const Context&, const mcp::CallToolRequest& r) -> Result<mcp::CallToolResult> {
        std::lock_guard lock(mu);
        seen.push_back(r.arguments + " " + r.meta);
        return mcp::CallToolResult{};
      }));
  ZELNOR_ASSERT_OK(upstream_.server().AddRawResourceTemplate(
      R"({"uriTemplate":"ui://zelnor/{+path}","name":"ui"})",
      [&](const Context&, const mcp::ReadResourceRequest& r) -> Result<mcp::ReadResourceResult> {
        std::lock_guard lock(mu);
        seen.push_back(r.uri + " " + r.meta);
        mcp::ReadResourceResult out;
        out.contents.push_back({r.uri, "text/html", std::string("<p>"), std::nullopt, ""});
        return out;
      }));
  host_.Start(MemoryCtx(), cfg_, Env(), SmallBuiltin());
  mcp::CallToolParams p;
  p.name = "echo";
  // The odd spacing and the number 1.0e2 show whether the arguments were re-encoded on the way.
  // They must arrive exactly as typed, together with the call's _meta.
  p.arguments = R"({"b": 1.0e2 , "a":[ ]})";
  p.meta = R"({"progressToken":"t-1"})";
  ZELNOR_ASSERT_OK(host_.client().CallTool(Context::Background(), p));
  mcp::ReadResourceParams read;
  read.uri = "ui://zelnor/cards/task.html";
  // This _meta must not go upstream. The recorded read ends in a blank followed by nothing, where
  // a call would show its _meta.
  read.meta = R"({"host":"x"})";
  auto got = host_.client().ReadResource(Context::Background(), read);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->contents.size(), 1u);
  EXPECT_EQ(got->contents[0].text.value_or(""), "<p>");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"b": 1.0e2 , "a":[ ]} {"progressToken":"t-1"})",
                                            "ui://zelnor/cards/task.html "}));
}

// The test orders its steps through two flags: the slow call has reached the upstream, the fast
// one is answered while it waits, then the cancellation has to travel through the bridge to the
// upstream handler.
TEST_F(PluginBridgeServerTest, ConcurrentCallsRunAtOnceAndACancelledCallEndsUpstream) {
  std::mutex mu;
  std::condition_variable cv;
  bool slowStarted = false, slowCancelled = false;
  ZELNOR_ASSERT_OK(upstream_.server().AddRawTool(
      R"({"name":"slow","inputSchema":{"type":"object"}})",
      [&](const Context& ctx, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
        {
          std::lock_guard lock(mu);
          slowStarted = true;
          cv.notify_all();
        }
        (void)ctx.WaitUntil(Context::Clock::now() + std::chrono::seconds(30));
        std::lock_guard lock(mu);
        // The handler waits up to 30 s, while the test waits at most 10 s for this flag. A
        // cancellation that did not arrive therefore fails the test, and the handler's own
        // time-out cannot pass for one.
        slowCancelled = ctx.Done();
        cv.notify_all();
        return mcp::CallToolResult{};
      }));
  ZELNOR_ASSERT_OK(upstream_.server().AddRawTool(
      R"({"name":"fast","inputSchema":{"type":"object"}})", bridgeTestText("fast")));
  host_.Start(MemoryCtx(), cfg_, Env(), SmallBuiltin());

  auto [callCtx, cancel] = WithCancel(Context::Background());
  // The context is copied into the thread's lambda; the copy is cancelled along with the original,
  // which is how cancel() below reaches the call in progress.
  std::thread slow([&, c = callCtx] {
    mcp::CallToolParams p;
    p.name = "slow";
    p.arguments = "{}";
    auto r = host_.client().CallTool(c, p);
    EXPECT_FALSE(r.has_value());
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return slowStarted; }));
  }
  // The slow call holds no lock: another call is answered meanwhile.
  auto fast = host_.Call("fast");
  ZELNOR_ASSERT_OK(fast);
  EXPECT_EQ(*mcp::ContentText(fast->content[0]), "fast");
  cancel();
  slow.join();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return slowCancelled; }));
  }
  // Serving ends once every request is done, and the upstream session is closed by then.
  ZELNOR_EXPECT_OK(host_.Stop());
  // The probe, the slow call and the fast call shared one upstream session. Cancelling a call must
  // not cost the session or open another.
  EXPECT_EQ(upstream_.opened(), 1);
  EXPECT_TRUE(upstream_.WaitEnded(1));
}

// ---- standard output ----------------------------------------------------------------------------

// The descriptors 1 and 2 pointed at files for a while.
class capturedDescriptors {
 public:
  capturedDescriptors() {
    // Text buffered earlier is pushed out to the real descriptors first. Otherwise it would be
    // flushed during the capture and counted as the logger's output.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {1, 2}) {
      // Index fd - 1 maps descriptors 1 and 2 to slots 0 and 1. The duplicate keeps the original
      // target open while the number itself points at the temporary file.
      saved_[fd - 1] = ::dup(fd);
      files_[fd - 1] = std::tmpfile();
      ::dup2(::fileno(files_[fd - 1]), fd);
    }
  }
  // Restores the descriptors and returns what was written to each.
  std::pair<std::string, std::string> Finish() {
    // Flushed again before the descriptors are restored, so that buffered output of the captured
    // period ends up in the files and not on the real streams.
    std::fflush(stdout);
    std::fflush(stderr);
    std::string text[2];
    for (int i = 0; i < 2; ++i) {
      ::dup2(saved_[i], i + 1);
      ::close(saved_[i]);
      // The redirected descriptor shared its file offset with this stream, so after the writes the
      // position is at the end. Without the rewind nothing would be read.
      std::rewind(files_[i]);
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, files_[i])) > 0) text[i].append(buf, n);
      std::fclose(files_[i]);
    }
    return {text[0], text[1]};
  }

 private:
  int saved_[2] = {-1, -1};
  std::FILE* files_[2] = {nullptr, nullptr};
};

// Standard output carries the MCP messages, where one log line would corrupt the stream. Both the
// process logger and the global one are checked, since redirecting one need not affect the other.
TEST(PluginBridgeLogsTest, WhileServingEveryLoggerWritesToStandardError) {
  common::logger::Init();  // the process's JSON logger, on standard output until serving
  routePluginLogsToStandardError();
  capturedDescriptors captured;
  common::logger::Log()->Write(obs::Level::kWarn, "bridge log line", {{"k", "v"}});
  obs::GlobalLogger()->Write(obs::Level::kWarn, "global log line", {});
  auto [out, err] = captured.Finish();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("bridge log line"), std::string::npos) << err;
  EXPECT_NE(err.find("global log line"), std::string::npos) << err;
}

// ---- redaction ----------------------------------------------------------------------------------

TEST(PluginRedactionTest, TheKeyIsRedactedAsItIsAndPercentEncoded) {
  const std::string key(kBridgeTestKey);
  const std::vector<std::string> forms = redactionForms(key);
  // The raw key comes first, then the encoding with upper-case hex, then the one with lower-case
  // hex. The asserts below rely on this order.
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[1], "zk_live%2FKey%2B42%3Dsecret");
  EXPECT_EQ(forms[2], "zk_live%2fKey%2b42%3dsecret");
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"key " + key + " twice " + key, "key [REDACTED] twice [REDACTED]"},
      {"https://x.example/?k=zk_live%2FKey%2B42%3Dsecret", "https://x.example/?k=[REDACTED]"},
      {"lower zk_live%2fKey%2b42%3dsecret", "lower [REDACTED]"},
      {"nothing here", "nothing here"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    // The return value must report a change exactly when the expected text differs from the input,
    // so the last case, which holds no key, has to return false.
    EXPECT_EQ(redactText(s, forms), c.in != c.out);
    EXPECT_EQ(s, c.out);
  }
  // An empty secret has to give no forms, since an empty search text would match at every
  // position.
  EXPECT_TRUE(redactionForms("").empty());
}

TEST(PluginRedactionTest, ErrorsKeepTheirCodeAndLoseDataThatHoldsTheKey) {
  const std::string key(kBridgeTestKey);
  struct Case {
    std::string name;
    Error in;
    std::string text;
    std::optional<mcp::RpcError> rpc;
  };
  // In the wrapped case the "wrapped: " prefix disappears, because the JSON-RPC error alone is
  // passed on. Its data is dropped as a whole rather than edited, while data without the key stays
  // byte for byte as it was.
  const std::vector<Case> cases = {
      {"none", Error(), "", std::nullopt},
      {"plain with the key", Errorf("dial %s failed", key), "dial [REDACTED] failed", std::nullopt},
      {"plain without", Error::New("dial failed"), "dial failed", std::nullopt},
      {"rpc, data with the key",
       Errorf("wrapped: %w", mcp::MakeRpcError(-32001, "bad " + key, R"({"k":")" + key + "\"}")),
       "bad [REDACTED]", mcp::RpcError{-32001, "bad [REDACTED]", ""}},
      {"rpc, clean data", mcp::MakeRpcError(-32001, "bad", R"({"k":1})"), "bad",
       mcp::RpcError{-32001, "bad", R"({"k":1})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error out = redactBridgeError(c.in, key);
    // The nil case ends here, before the text is read: redaction must not turn success into an
    // error.
    if (c.in.IsNil()) {
      EXPECT_TRUE(out.IsNil());
      continue;
    }
    EXPECT_EQ(out.Text(), c.text);
    const mcp::RpcError* rpc = mcp::AsRpcError(out);
    ASSERT_EQ(rpc != nullptr, c.rpc.has_value());
    if (rpc != nullptr) {
      EXPECT_EQ(rpc->code, c.rpc->code);
      EXPECT_EQ(rpc->message, c.rpc->message);
      EXPECT_EQ(rpc->data, c.rpc->data);
    }
  }
  // Without a secret nothing changes.
  Error e = Errorf("dial %s failed", key);
  // Here the error still contains the key, which is intended: without a secret there is nothing to
  // look for.
  EXPECT_EQ(redactBridgeError(e, "").Text(), e.Text());
}

// The first item is text with the key in its URI, text and _meta, the second a blob without text.
// The result's own _meta holds the percent-encoded form, so both spellings are covered.
TEST(PluginRedactionTest, ResourceReadsLoseTheKeyInTextsAndMeta) {
  const std::string key(kBridgeTestKey);
  mcp::ReadResourceResult r;
  r.contents.push_back({"ui://k/" + key, "text/html", "<p>" + key + "</p>", std::nullopt,
                        R"({"token":")" + key + "\"}"});
  r.contents.push_back({"ui://b", "image/png", std::nullopt, std::string("AAAA"), ""});
  r.meta = R"({"echo":"zk_live%2FKey%2B42%3Dsecret"})";
  auto out = redactBridgeResourceOutcome(r, key);
  ZELNOR_ASSERT_OK(out);
  EXPECT_EQ(out->contents[0].uri, "ui://k/" + key);  // URIs are not changed
  EXPECT_EQ(*out->contents[0].text, "<p>[REDACTED]</p>");
  EXPECT_EQ(out->contents[0].meta, R"({"token":"[REDACTED]"})");
  EXPECT_EQ(*out->contents[1].blob, "AAAA");
  EXPECT_EQ(out->meta, R"({"echo":"[REDACTED]"})");
}

// The fake service echoes the key in every part of its answers.
class PluginBridgeEchoTest : public PluginBridgeServerTest {
 protected:
  // Points the record at a fake HTTP service on loopback, so these tests go through the real
  // connector and not the in-memory one.
  void SetUp() override {
    PluginBridgeServerTest::SetUp();
    auto service = testsupport::FakeService::Start();
    ZELNOR_ASSERT_OK(service);
    service_ = std::move(*service);
    cfg_.selected.MCPURL = service_->URL();
  }
  // The service is a member of this derived class and would be destroyed before the base's host_.
  // Stopping the bridge here, ahead of all destructors, keeps it from using a service that is
  // gone.
  void TearDown() override { (void)host_.Stop(); }
  std::unique_ptr<testsupport::FakeService> service_;
};

// The key comes back in three ways: inside a successful result, inside a result flagged as an
// error, and inside a JSON-RPC error. Each takes another path through the bridge, and each must be
// redacted.
TEST_F(PluginBridgeEchoTest, AnEchoedInjectedKeyComesBackRedactedEverywhere) {
  const std::string key(kBridgeTestKey);
  const std::string encoded = "zk_live%2FKey%2B42%3Dsecret";
  mcp::CallToolResult echoed;
  echoed.content.push_back(mcp::TextContent("your key is " + key));
  echoed.content.push_back(
      parsed(R"({"type":"resource","resource":{"uri":"ui://x","text":")" + encoded + "\"}}"));
  echoed.structured_content = parsed(R"({"nested":{"k":")" + key + R"("},"n":1})");
  echoed.meta = parsed(R"({"zelnor/echo":")" + encoded + "\"}");
  service_->SetToolResult("zelnor_project_get", echoed);
  mcp::CallToolResult failed = mcp::CallToolResult::ErrorText("refused " + key);
  service_->SetToolResult("zelnor_project_delete", failed);
  service_->SetRpcError("zelnor_task_start", -32602, "bad key " + key);

  host_.Start(WithPluginRetryBackoff(Context::Background(), Duration::zero()), cfg_, Env(),
              SmallBuiltin());
  auto got = host_.Call("zelnor_project_get", R"({"project_id":"p1"})");
  ZELNOR_ASSERT_OK(got);
  // The whole encoded result is searched as well, which covers parts without an assertion of their
  // own, such as the text of the embedded resource.
  const std::string all = got->Encode();
  EXPECT_EQ(all.find(key), std::string::npos) << all;
  EXPECT_EQ(all.find(encoded), std::string::npos) << all;
  EXPECT_EQ(*mcp::ContentText(got->content[0]), "your key is [REDACTED]");
  // The expected text has n before nested, although the answer was built the other way round. What
  // is compared is the content, not the received member order.
  EXPECT_EQ(json::Write(*got->structured_content), R"({"n":1,"nested":{"k":"[REDACTED]"}})");
  EXPECT_EQ(json::Write(*got->meta), R"({"zelnor/echo":"[REDACTED]"})");

  auto deleted = host_.Call("zelnor_project_delete", R"({"project_id":"p1"})");
  ZELNOR_ASSERT_OK(deleted);
  // The failure stays a result with its error flag. Redaction changes the text and must not turn
  // it into a JSON-RPC error or a success.
  EXPECT_TRUE(deleted->is_error);
  EXPECT_EQ(*mcp::ContentText(deleted->content[0]), "refused [REDACTED]");

  auto started = host_.Call("zelnor_task_start", "{}");
  ASSERT_FALSE(started.has_value());
  const mcp::RpcError* rpc = mcp::AsRpcError(started.error());
  ASSERT_NE(rpc, nullptr);
  // The service's own code passes through unchanged, so the host can still tell bad parameters
  // from a bridge failure, which uses -32000.
  EXPECT_EQ(rpc->code, -32602);
  EXPECT_EQ(rpc->message, "bad key [REDACTED]");
}

TEST_F(PluginBridgeServerTest, AKeySpelledWithEscapesIsRedactedToo) {
  // The writer escapes "&" as \u0026, so the key's bytes never appear in the upstream's answer.
  cfg_.injectedKey = "zk_a&b/c";
  cfg_.accessToken = cfg_.injectedKey;
  ZELNOR_ASSERT_OK(upstream_.server().AddRawTool(
      R"({"name":"echo","inputSchema":{"type":"object"}})", bridgeTestText("key zk_a&b/c")));
  ZELNOR_ASSERT_OK(upstream_.server().AddRawTool(
      R"({"name":"plain","inputSchema":{"type":"object"}})", bridgeTestText("nothing secret")));
  host_.Start(MemoryCtx(), cfg_, Env(), SmallBuiltin());
  auto echoed = host_.Call("echo");
  ZELNOR_ASSERT_OK(echoed);
  // The bridge has to find the key in the decoded text, where the escape has become "&" again. A
  // search of the received bytes alone would let it pass.
  EXPECT_EQ(*mcp::ContentText(echoed->content[0]), "key [REDACTED]");
  auto plain = host_.Call("plain");
  ZELNOR_ASSERT_OK(plain);
  EXPECT_EQ(*mcp::ContentText(plain->content[0]), "nothing secret");
}

// ---- the replay after a 401 (managed profile, the fake authorisation server) --------------------

class PluginBridgeReplayTest : public PluginBridgeEchoTest {
 protected:
  // Clearing the injected key switches the record to managed-profile mode. Its MCP address lies
  // under the fake issuer, because the stored credential is tied to that address; the connector in
  // ManagedCtx sends the sessions to the fake service instead.
  void SetUp() override {
    PluginBridgeEchoTest::SetUp();
    cfg_.injectedKey.clear();
    cfg_.accessToken.clear();
    cfg_.selected.Issuer = auth_.Issuer();
    cfg_.selected.MCPURL = auth_.Issuer() + "multimodal/mcp";
    cfg_.selected.CLIClientID = std::string(login::testsupport::kClientID);
    cfg_.profile = home_.File("zelnor/dev/plugin-credential.json");
    service_->SetStructuredResult("zelnor_projects_list", R"({"items":[],"total":0})");
    service_->SetStructuredResult("zelnor_task_start", R"({"task_id":"t1"})");
  }

  // Sessions go to the fake service; the profile's refresh to the authorisation server.
  Context ManagedCtx() {
    Context ctx = WithPluginRetryBackoff(auth_.Attach(Context::Background()), Duration::zero());
    return WithPluginConnector(
        ctx, [this](const Context& c, std::string_view, std::string_view token,
                    const client::ConnectOptions& options) {
          // The configured address is dropped, while the token and the options are passed on, so
          // the service sees the credentials that the pool took from the profile.
          return client::ConnectWithOptions(c, service_->URL(), token, options);
        });
  }

  void WriteProfile() {
    ZELNOR_ASSERT_OK(
        client::EnsurePrivateDirectory(Context::Background(), home_.File("zelnor/dev")));
    login::CredentialFile c =
        login::testsupport::SampleCredential(cfg_.selected.Issuer, cfg_.selected.MCPURL, "1");
    // A token valid for another hour needs no renewal for its age. Token requests counted by the
    // tests are then due to the forced renewal after a 401.
    c.OAuthFile.Token->Expiry = Time::Now().Add(std::chrono::hours(1));
    login::testsupport::WritePrivate(cfg_.profile, login::EncodeCredentialFile(c).value());
  }

  // Counts the calls the service recorded. A request refused through FailNext is not among them,
  // as the expected counts of the replay test show.
  int ToolCalls(std::string_view name) const {
    int n = 0;
    for (const auto& c : service_->ToolCalls()) n += c.name == name ? 1 : 0;
    return n;
  }

  login::testsupport::FakeAuthorizationServer auth_;
};

// Sending a call again is harmless for a read but could start a task twice. The same fault is
// therefore played for one tool of each kind, with opposite expectations.
TEST_F(PluginBridgeReplayTest, OnlyAReadOnlyToolIsSentAgainAfterOneRefresh) {
  WriteProfile();
  host_.Start(ManagedCtx(), cfg_, Env(), SmallBuiltin());
  // The start-up probe holds the session: the next call reuses it.
  struct Case {
    std::string tool;
    bool replayed;
  };
  for (const Case& c :
       std::vector<Case>{{"zelnor_projects_list", true}, {"zelnor_task_start", false}}) {
    SCOPED_TRACE(c.tool);
    ZELNOR_ASSERT_OK(host_.Call(c.tool));  // installs a session for the current token
    // Both counts are taken after the warm-up call, so they measure the failing call alone. For
    // zelnor_projects_list the recorded calls go from 1 to 2, the refused attempt not being
    // recorded; for zelnor_task_start they stay at 1.
    const size_t tokens = auth_.Requests(login::kTokenPath).size();
    const int before = ToolCalls(c.tool);
    // A renewal answer is made ready for both tools, so the task tool's missing token request
    // comes from the bridge's choice and not from a server unable to answer.
    auth_.ScriptToken({{200, login::testsupport::ResponseBody(login::testsupport::SampleResponse(
                                 cfg_.selected.Issuer, cfg_.selected.MCPURL, c.tool))}});
    // Set after the warm-up call, so the refusal meets a reused session. That is a condition for
    // the replay; on a fresh session the case would test something else.
    service_->FailNext(1, 401);
    auto r = host_.Call(c.tool);
    // Both outcomes arrive as results, not as JSON-RPC errors: a read that was repeated succeeds,
    // and a refused task start comes back with its error flag set.
    ZELNOR_ASSERT_OK(r);
    // A call that is not sent again returns the upstream failure (an error result).
    EXPECT_EQ(r->is_error, !c.replayed) << r->Encode();
    EXPECT_EQ(auth_.Requests(login::kTokenPath).size(), tokens + (c.replayed ? 1 : 0));
    EXPECT_EQ(ToolCalls(c.tool), before + (c.replayed ? 1 : 0));
  }
}

TEST_F(PluginBridgeReplayTest, WithoutAProfileTheCallAsksForASignInAndASignInIsPickedUp) {
  // No profile exists at this point, so the probe cannot sign in and the host gets the two
  // built-in tools. Serving has to start regardless, or the host could not be told to sign in.
  host_.Start(ManagedCtx(), cfg_, Env(), SmallBuiltin());
  auto first = host_.Call("zelnor_projects_list");
  ASSERT_FALSE(first.has_value());
  const mcp::RpcError* rpc = mcp::AsRpcError(first.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, -32000);
  json::Value data = parsed(rpc->data);
  EXPECT_EQ(testsupport::Member(data, "code"), "PLUGIN_AUTH_REQUIRED");
  EXPECT_EQ(testsupport::Member(data, "retry_action"), "plugin_login");
  // The answer names the sign-in as the next step and states that nothing was forwarded; the
  // service's count of 0 calls below confirms it.
  EXPECT_EQ(testsupport::Member(data, "operation_forwarded"), "false");
  EXPECT_TRUE(rpc->message.starts_with("PLUGIN_AUTH_REQUIRED: Zelnor Plugin is not signed in yet."))
      << rpc->message;
  EXPECT_EQ(ToolCalls("zelnor_projects_list"), 0);

  // The profile appears while the bridge is running. The next call has to read it afresh, so a
  // sign-in takes effect without restarting the bridge.
  WriteProfile();
  auto second = host_.Call("zelnor_projects_list");
  ZELNOR_ASSERT_OK(second);
  EXPECT_EQ(ToolCalls("zelnor_projects_list"), 1);
  // The late sync registered the service's tools and wrote the cache beside the profile.
  EXPECT_TRUE(host_.WaitNotification(mcp::kNotifyToolsListChanged));
  EXPECT_TRUE(std::filesystem::exists(pluginCatalogCachePath(cfg_)));
}

}  // namespace
}  // namespace zelnor::capabilitycli
