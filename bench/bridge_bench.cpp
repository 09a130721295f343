// What `zelnor mcp serve` adds to a tool call: zelnor_projects_list through the bridge (the built
// test executable, spoken to over its standard input and output as an assistant host does) against
// the same call made directly to the upstream the bridge forwards to, in the same run.
//
// The upstream is the stand-in tool host (tests/support/toolhost) behind an HTTPS origin on
// 127.0.0.1 with a certificate of the test authority, serving the MCP endpoint at
// /multimodal/mcp as a deployment environment requires. The bridge runs with a host-injected key
// and a client configuration whose `dev` environment is that origin; the direct client sends the
// same key to the same endpoint. The project gateway answers one ~1,000-byte project per requested
// page entry, so page sizes 1 and 60 give 1 KB and 60 KB results. Each side runs with 1 and 16
// concurrent callers on one session (the bridge holds one upstream session). Every call's latency
// is kept; the program prints p50 and p99 of each side and the difference. The goal is under 1 ms
// added at p50 for 1 KB results and under 3 ms for 60 KB ones.
//
//   bridge_bench [benchmark flags]
//   ZELNOR_BRIDGE_BENCH_EXECUTABLE=<zelnor-testing>   another executable than the one built
//
// When the executable cannot serve (not built with the bridge, or it fails to start), the bridge
// side is skipped with a message and only the direct calls run.
//
// The figures depend on the machine's load: run it on a quiet machine for numbers to compare. The
// bridge's own cost grows with the result (a result that needs no redaction is passed on as its
// bytes after a check of them; the others are decoded, redacted and encoded again) and with
// concurrency (requests run on the served stream's worker pool; one upstream session).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/paired.h"
#include "tests/support/auth/auth_doubles.h"
#include "tests/support/fake_authorization_server.h"
#include "tests/support/toolhost/tool_host.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/process.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/mcp/client.h"
#include "zelnor/mcp/http_client.h"
#include "zelnor/mcp/transport.h"

extern char** environ;

namespace {

using zelnor::Context;
using zelnor::Status;
namespace mcp = zelnor::mcp;
namespace oauth = zelnor::testsupport::oauth;
namespace projects = zelnor::capabilityprojects;
namespace testsupport = zelnor::testsupport;
using Clock = std::chrono::steady_clock;

#ifdef ZELNOR_BRIDGE_BENCH_BUILT_EXECUTABLE
constexpr const char* kBuiltExecutable = ZELNOR_BRIDGE_BENCH_BUILT_EXECUTABLE;
#else
constexpr const char* kBuiltExecutable = "";
#endif

constexpr std::string_view kMCPPath = "/multimodal/mcp";
constexpr size_t kItemBytes = 1000;

// ---- the upstream: the stand-in host behind an HTTPS origin -------------------------------------

bool bridgeBenchHopHeader(const std::string& name) {
  static constexpr std::string_view kNames[] = {"Host",       "Content-Length", "Transfer-Encoding",
                                                "Connection", "Keep-Alive",     "Content-Type",
                                                "Expect",     "REMOTE_ADDR",    "REMOTE_PORT",
                                                "LOCAL_ADDR", "LOCAL_PORT",     "Accept-Encoding"};
  for (std::string_view n : kNames) {
    if (zelnor::http::EqualHeaderName(n, name)) return true;
  }
  return false;
}

// One project whose JSON form is about kItemBytes long.
projects::Project bridgeBenchProject(int i) {
  std::string id = "proj-" + std::to_string(i);
  std::string title = "Project " + std::to_string(i) + " ";
  title.append(kItemBytes - 90 - id.size(), 'x');
  return projects::Project{id, "ws-main", title, "workflow_canvas"};
}

// The HTTP library listens with a backlog of five: sixteen callers that connect at once (the HTTP
// client keeps four idle connection caches, so concurrent callers reconnect) would see dropped SYNs
// and one-second retransmissions. Listening again on the same socket widens the queue.
void bridgeBenchWidenBacklog(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) {
      continue;
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) {
      ::listen(fd, 1024);
    }
  }
}

class Upstream {
 public:
  Status Start() {
    host_ = std::make_unique<testsupport::ToolHost>(
        testsupport::ToolHost::Options{.auth = world_.Build()});
    host_->gateways().projects->list_projects.Otherwise([](const Context&,
                                                           const zelnor::capabilityauth::Principal&,
                                                           const projects::ListRequest& in) {
      projects::Page page;
      page.Items = std::vector<projects::Project>{};
      for (int i = 0; i < std::max<int64_t>(in.PageSize, 1); ++i) {
        page.Items->push_back(bridgeBenchProject(i));
      }
      page.PageNumber = 1;
      page.PageSize = in.PageSize;
      page.Total = in.PageSize;
      page.TotalPages = 1;
      return page;
    });
    if (Status st = host_->Start(); !st) return zelnor::Fail(st.error());
    const std::string inner = host_->url();  // http://127.0.0.1:<port>/mcp
    inner_port_ = std::atoi(inner.substr(inner.rfind(':') + 1).c_str());

    const oauth::TestAuthority& ca = oauth::TestAuthority::Get();
    front_ = std::make_unique<httplib::SSLServer>(ca.cert_file().c_str(), ca.key_file().c_str());
    if (!front_->is_valid())
      return zelnor::Errorf("the HTTPS front could not load its certificate");
    front_->set_tcp_nodelay(true);
    // Both sides keep their connections for the whole run (the library's default closes one after
    // five requests, and a new TLS session per five calls would be most of what is measured). An
    // idle connection holds its thread for the keep-alive time (5 s): Stop closes this process's
    // idle connections first.
    front_->set_keep_alive_max_count(1 << 20);
    front_->new_task_queue = [] { return new httplib::ThreadPool(96); };
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      Forward(req, res);
    };
    front_->Post(std::string(kMCPPath), forward);
    front_->Get(std::string(kMCPPath), forward);
    front_->Delete(std::string(kMCPPath), forward);
    port_ = front_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return zelnor::Errorf("the HTTPS front could not listen");
    bridgeBenchWidenBacklog(port_);
    serving_ = std::thread([this] { front_->listen_after_bind(); });
    while (!front_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return zelnor::Ok();
  }

  void Stop() {
    zelnor::http::DefaultClient().CloseIdleConnections();
    if (front_ != nullptr) front_->stop();
    if (serving_.joinable()) serving_.join();
    if (host_ != nullptr) host_->Stop();
  }

  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string MCPURL() const { return Origin() + std::string(kMCPPath); }
  const std::string& key() const { return world_.credential_token; }

 private:
  // The host serves each connection on one of its 16 threads for as long as the connection is
  // kept alive, so the front passes requests on over at most 12 kept-alive connections.
  static constexpr int kInnerConnections = 12;

  std::unique_ptr<httplib::Client> TakeInner() {
    std::unique_lock lock(inner_mu_);
    inner_cv_.wait(lock, [&] { return !inner_idle_.empty() || inner_made_ < kInnerConnections; });
    if (!inner_idle_.empty()) {
      auto c = std::move(inner_idle_.back());
      inner_idle_.pop_back();
      return c;
    }
    ++inner_made_;
    auto c = std::make_unique<httplib::Client>("127.0.0.1", inner_port_);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(120, 0);
    return c;
  }

  void GiveInner(std::unique_ptr<httplib::Client> c) {
    std::lock_guard lock(inner_mu_);
    inner_idle_.push_back(std::move(c));
    inner_cv_.notify_one();
  }

  // The endpoint: the request passed on to the host.
  void Forward(const httplib::Request& req, httplib::Response& res) {
    std::unique_ptr<httplib::Client> client = TakeInner();
    struct Back {
      Upstream* self;
      std::unique_ptr<httplib::Client>& c;
      ~Back() { self->GiveInner(std::move(c)); }
    } back{this, client};
    httplib::Headers out;
    for (const auto& [name, value] : req.headers) {
      if (!bridgeBenchHopHeader(name)) out.emplace(name, value);
    }
    httplib::Result r =
        req.method == "POST"
            ? client->Post("/mcp", out, req.body, req.get_header_value("Content-Type").c_str())
        : req.method == "DELETE" ? client->Delete("/mcp", out)
                                 : client->Get("/mcp", out);
    if (!r) {
      res.status = 502;
      res.set_content("the host behind did not answer", "text/plain");
      return;
    }
    for (const auto& [name, value] : r->headers) {
      if (!bridgeBenchHopHeader(name)) res.set_header(name, value);
    }
    res.status = r->status;
    std::string content_type = r->get_header_value("Content-Type");
    if (content_type.empty()) content_type = "application/json";
    res.set_content(r->body, content_type);
  }

  testsupport::AuthWorld world_;
  std::unique_ptr<testsupport::ToolHost> host_;
  int inner_port_ = 0;
  std::mutex inner_mu_;
  std::condition_variable inner_cv_;
  std::vector<std::unique_ptr<httplib::Client>> inner_idle_;  // guarded by inner_mu_
  int inner_made_ = 0;                                        // guarded by inner_mu_
  std::unique_ptr<httplib::SSLServer> front_;
  int port_ = 0;
  std::thread serving_;
};

// ---- the bridge: the built executable as the host's child ---------------------------------------

class BridgeProcess {
 public:
  ~BridgeProcess() { Stop(); }

  // Spawns `<executable> mcp serve` with env; its standard error goes to a file in dir.
  Status Start(const std::string& executable, const std::vector<std::string>& env,
               const std::string& dir) {
    stderr_path_ = dir + "/bridge-stderr.log";
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      return zelnor::Errorf("pipes for the bridge could not be made");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    zelnor::process::ChildSpawnAttributes attributes;
    std::vector<std::string> args = {executable, "mcp", "serve"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, executable.c_str(), &actions, attributes.get(), argv.data(),
                           envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      pid_ = -1;
      return zelnor::Errorf("%s could not be started: %s", executable, std::strerror(rc));
    }
    auto transport =
        mcp::NewStdioTransport(from_child[0], to_child[1], mcp::StdioOptions{.close_fds = true});
    auto [ctx, cancel] = zelnor::WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto client = mcp::Client::Connect(ctx, mcp::NewStreamConnection(std::move(transport)),
                                       {.info = {"zelnor-bridge-bench", "1", ""}});
    cancel();
    if (!client) return zelnor::Fail(client.error());
    client_ = std::move(*client);
    return zelnor::Ok();
  }

  mcp::Client& client() { return *client_; }

  // What the bridge wrote on its standard error (the last lines, for a failure message).
  std::string StderrTail() const {
    std::ifstream f(stderr_path_);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  // Closes the bridge's input (it ends serving) and waits for it; ends it by its pid when it
  // does not finish within ten seconds.
  void Stop() {
    if (client_ != nullptr) {
      (void)client_->Close(Context::Background());
      client_.reset();
    }
    if (pid_ <= 0) return;
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string stderr_path_;
  std::unique_ptr<mcp::Client> client_;
};

// ---- the fixture
// ----------------------------------------------------------------------------------

std::string bridgeBenchArguments(int page_size) {
  return R"({"page":1,"page_size":)" + std::to_string(page_size) + "}";
}

struct Fixture {
  Upstream upstream;
  std::unique_ptr<mcp::Client> direct;
  BridgeProcess bridge;
  bool bridge_ready = false;
  std::string skip_reason;
  std::filesystem::path dir;

  Status Start() {
    if (Status st = upstream.Start(); !st) return zelnor::Fail(st.error());
    // This process trusts the test authority too (the direct client).
    zelnor::http::SetProcessTrustedAuthorities(oauth::TestAuthority::Get().ca_file());
    mcp::HttpClientOptions options;
    options.url = upstream.MCPURL();
    options.headers.Set("Authorization", "Bearer " + upstream.key());
    auto client = mcp::Client::Connect(Context::Background(), mcp::NewHttpConnection(options),
                                       {.info = {"zelnor-bridge-bench", "1", ""}});
    if (!client) return zelnor::Fail(client.error());
    direct = std::move(*client);
    StartBridge();
    return zelnor::Ok();
  }

  void StartBridge() {
    const char* override_path = std::getenv("ZELNOR_BRIDGE_BENCH_EXECUTABLE");
    std::string executable =
        override_path != nullptr && *override_path != '\0' ? override_path : kBuiltExecutable;
    if (executable.empty() || ::access(executable.c_str(), X_OK) != 0) {
      skip_reason = "no test executable to run (" +
                    (executable.empty() ? std::string("none built") : executable) +
                    "); set ZELNOR_BRIDGE_BENCH_EXECUTABLE";
      return;
    }
    char tmpl[] = "/tmp/zelnor-bridge-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      skip_reason = "no temporary directory";
      return;
    }
    dir = tmpl;
    const std::string config = (dir / "client-config.json").string();
    {
      std::ofstream f(config);
      f << R"({"dev":{"issuer":")" << upstream.Origin() << R"(/","mcp_url":")" << upstream.MCPURL()
        << R"(","cli_client_id":"zelnor-cli-test","plugin_client_id":"zelnor-plugin-test",)"
        << R"("backend_id":"lane-a","plugin_callback_uri":"http://127.0.0.1:8766/callback"}})";
    }
    const std::string home = dir.string();
    std::vector<std::string> env = {
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/config",
        "PATH=/usr/bin:/bin",
        "ZELNOR_ENVIRONMENT=dev",
        "ZELNOR_CLIENT_CONFIG=" + config,
        "ZELNOR_API_KEY=" + upstream.key(),
        "ZELNOR_TEST_CA_FILE=" + oauth::TestAuthority::Get().ca_file(),
        "ZELNOR_NO_UPDATE_CHECK=1",
        "ZELNOR_UPDATE_STATE_DIR=" + home + "/state",
    };
    if (Status st = bridge.Start(executable, env, home); !st) {
      skip_reason = "`" + executable + " mcp serve` did not start serving: " + st.error().Text() +
                    "; its standard error: " + bridge.StderrTail();
      bridge.Stop();
      return;
    }
    // One call must come back whole before the bridge is measured.
    auto r = bridge.client().CallTool(Context::Background(),
                                      {.name = std::string(zelnor::toolnames::kProjectsList),
                                       .arguments = bridgeBenchArguments(1)});
    if (!r || r->is_error) {
      skip_reason = "`mcp serve` did not forward a call: " +
                    (r ? std::string("the result is an error") : r.error().Text()) +
                    "; its standard error: " + bridge.StderrTail();
      bridge.Stop();
      return;
    }
    bridge_ready = true;
  }

  void Stop() {
    bridge.Stop();
    if (direct != nullptr) (void)direct->Close(Context::Background());
    direct.reset();
    upstream.Stop();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

Fixture* g_fixture = nullptr;

// ---- latency samples ----------------------------------------------------------------------------

// (side, page size, callers) -> every call's latency in microseconds, across runs and repetitions.
using SampleKey = std::tuple<std::string, int, int>;
std::mutex g_samples_mu;
std::map<SampleKey, std::vector<double>> g_samples;

void callTool(benchmark::State& state, mcp::Client& client, const char* side) {
  const int page_size = static_cast<int>(state.range(0));
  const mcp::CallToolParams params{.name = std::string(zelnor::toolnames::kProjectsList),
                                   .arguments = bridgeBenchArguments(page_size)};
  const Context ctx;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = client.CallTool(ctx, params);
    const auto end = Clock::now();
    if (!r || r->is_error) {
      state.SkipWithError(r ? "tool error" : r.error().Text().c_str());
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  std::lock_guard lock(g_samples_mu);
  auto& all = g_samples[{side, page_size, state.threads()}];
  all.insert(all.end(), samples.begin(), samples.end());
}

void BM_Direct(benchmark::State& state) { callTool(state, *g_fixture->direct, "direct"); }
void BM_Bridge(benchmark::State& state) { callTool(state, g_fixture->bridge.client(), "bridge"); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void printFigures(bool bridge_ran) {
  std::printf(
      "\nzelnor_projects_list, p50 / p99 per call in microseconds (goal: added at p50 under "
      "1000 us at 1 KB, under 3000 us at 60 KB)\n");
  std::printf("%-8s %-8s %-20s %-20s %-20s\n", "result", "callers", "direct", "bridge",
              "added by the bridge");
  for (int size : {1, 60}) {
    for (int callers : {1, 16}) {
      std::lock_guard lock(g_samples_mu);
      const auto& d = g_samples[{"direct", size, callers}];
      const auto& b = g_samples[{"bridge", size, callers}];
      if (d.empty()) continue;
      const double goal = size == 1 ? 1000 : 3000;
      const double d50 = percentile(d, 0.50), d99 = percentile(d, 0.99);
      char direct[64], bridge[64] = "skipped", added[64] = "-";
      std::snprintf(direct, sizeof direct, "%.0f / %.0f", d50, d99);
      if (bridge_ran && !b.empty()) {
        const double b50 = percentile(b, 0.50), b99 = percentile(b, 0.99);
        std::snprintf(bridge, sizeof bridge, "%.0f / %.0f", b50, b99);
        std::snprintf(added, sizeof added, "%.0f / %.0f%s", b50 - d50, b99 - d99,
                      b50 - d50 < goal ? "" : "  (over the goal)");
      }
      std::printf("%-8s %-8d %-20s %-20s %-20s\n", size == 1 ? "1 KB" : "60 KB", callers, direct,
                  bridge, added);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)oauth::kProxyEnvironmentCleared;
  ::signal(SIGPIPE, SIG_IGN);
  zelnor::bench::InitializePaired(argc, argv, 3);
  Fixture fixture;
  if (Status st = fixture.Start(); !st) {
    std::fprintf(stderr, "bridge_bench: the upstream could not start: %s\n",
                 st.error().Text().c_str());
    fixture.Stop();
    return 1;
  }
  g_fixture = &fixture;
  auto shape = [](benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(60)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
  };
  shape(benchmark::RegisterBenchmark("BM_Direct", BM_Direct));
  if (fixture.bridge_ready) {
    shape(benchmark::RegisterBenchmark("BM_Bridge", BM_Bridge));
  } else {
    std::fprintf(stderr, "bridge_bench: bridge side skipped: %s\n", fixture.skip_reason.c_str());
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printFigures(fixture.bridge_ready);
  if (!fixture.bridge_ready) {
    std::printf("bridge side skipped: %s\n", fixture.skip_reason.c_str());
  }
  fixture.Stop();
  benchmark::Shutdown();
  return 0;
}
