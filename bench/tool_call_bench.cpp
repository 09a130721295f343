// The cost of the tool surface's registration path on one call: zelnor_projects_list through an
// in-memory MCP client and server, over a gateway double, against a raw tool on the same server
// that calls the same double and returns the same JSON.
//
// The product tool pays what registration adds: the published-schema check of the arguments, the
// strict decoding, the principal copy, the output-schema check. The raw tool does the rest of the
// work itself (gateway call, encoding, the structured result) and nothing more. Both run with 1
// and 16 concurrent callers on one session; the program prints the product/raw ratio of the
// medians for each. The goal is at most 1.5x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "bench/paired.h"
#include "tests/support/auth/auth_doubles.h"
#include "tests/support/toolhost/tool_host.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/mcp/protocol.h"

namespace {

using zelnor::Context;
namespace auth = zelnor::capabilityauth;
namespace mcp = zelnor::mcp;
namespace projects = zelnor::capabilityprojects;
namespace testsupport = zelnor::testsupport;

constexpr std::string_view kRawTool = "raw_projects_list";
constexpr std::string_view kArguments = R"({"page":1,"page_size":20})";

projects::Page samplePage() {
  projects::Page page;
  page.Items = std::vector<projects::Project>{};
  for (int i = 0; i < 20; ++i) {
    page.Items->push_back(projects::Project{"proj-" + std::to_string(i), "ws-main",
                                            "Project number " + std::to_string(i),
                                            "workflow_canvas"});
  }
  page.PageNumber = 1;
  page.PageSize = 20;
  page.Total = 20;
  page.TotalPages = 1;
  return page;
}

struct Fixture {
  Fixture() {
    service = world.Build();
    Context ctx = auth::WithWorkspaceSelection(Context::Background(), world.workspace);
    auto p = service->Authenticate(ctx, {"Bearer " + world.credential_token});
    if (!p) std::fprintf(stderr, "authenticate: %s\n", p.error().Text().c_str());
    principal = p.value_or(auth::Principal());
    const projects::Page page = samplePage();
    gateways.projects->list_projects.Otherwise(
        [page](const Context&, const auth::Principal&, const projects::ListRequest&) {
          return page;
        });
    server = testsupport::BuildToolServer(gateways, principal, testsupport::DefaultToolGroups());
    // The baseline: the same double, the same JSON, no registration path.
    std::shared_ptr<testsupport::ScriptedProjectsGateway> gw = gateways.projects;
    auth::Principal caller = principal;
    (void)server->AddRawTool(
        R"({"name":"raw_projects_list","inputSchema":{"type":"object"}})",
        [gw, caller](const Context& c,
                     const mcp::CallToolRequest&) -> zelnor::Result<mcp::CallToolResult> {
          auto out = gw->ListProjects(c, caller, projects::ListRequest{});
          if (!out) return zelnor::Fail(out.error());
          auto text = zelnor::json::Marshal(*out);
          if (!text) return zelnor::Fail(text.error());
          auto value = zelnor::json::Parse(*text);
          if (!value) return zelnor::Fail(value.error());
          mcp::CallToolResult r;
          r.content.push_back(mcp::TextContent(std::move(*text)));
          r.structured_content = std::move(*value);
          return r;
        });
    auto s = testsupport::InMemorySession::Open(*server);
    if (!s) std::fprintf(stderr, "session: %s\n", s.error().Text().c_str());
    session = std::move(*s);
  }
  testsupport::AuthWorld world;
  std::shared_ptr<const auth::Service> service;
  auth::Principal principal;
  testsupport::ToolGateways gateways;
  std::unique_ptr<mcp::Server> server;
  std::unique_ptr<testsupport::InMemorySession> session;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void callTool(benchmark::State& state, std::string_view name) {
  mcp::Client& client = F().session->client();
  const Context ctx;
  const mcp::CallToolParams params{.name = std::string(name), .arguments = std::string(kArguments)};
  for (auto _ : state) {
    auto r = client.CallTool(ctx, params);
    if (!r || r->is_error) {
      state.SkipWithError(r ? "tool error" : r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->structured_content);
  }
}

void BM_ProductTool(benchmark::State& state) { callTool(state, zelnor::toolnames::kProjectsList); }
void BM_RawTool(benchmark::State& state) { callTool(state, kRawTool); }

BENCHMARK(BM_ProductTool)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTool)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps the console output and remembers the time per call of each benchmark and thread count
// (the median of the repetitions when there are several).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      const auto key = std::make_pair(r.run_name.function_name, r.threads);
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && !medians_.contains(key))) {
        real_[key] = r.GetAdjustedRealTime();
        if (median) medians_.insert(key);
      }
    }
  }
  void PrintRatios() const {
    for (int threads : {1, 16}) {
      auto a = real_.find({"BM_ProductTool", threads});
      auto b = real_.find({"BM_RawTool", threads});
      if (a == real_.end() || b == real_.end() || b->second <= 0) continue;
      std::printf("product/raw tool, zelnor_projects_list, %d caller%s: %.3f (goal <= 1.5)\n",
                  threads, threads == 1 ? "" : "s", a->second / b->second);
    }
  }

 private:
  std::map<std::pair<std::string, int>, double> real_;
  std::set<std::pair<std::string, int>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  zelnor::bench::InitializePaired(argc, argv, 5);
  F();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  return 0;
}
