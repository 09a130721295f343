// The host's hot path of the capability surface: one authentication per request of each kind and
// one workspace authorisation, on in-memory collaborators (tests/support/auth).
//
// Baseline: the work no authentication can avoid for one bearer token: a strict base64url decode
// of 43 characters, the SHA-256 of the token, one random UUID and one hash-map lookup. After the
// runs the program prints each benchmark's time as a multiple of the baseline; the goal is at most
// 4x for every authentication. The personal-key observation runs with a logger that takes every
// line and writes nothing, so the ratio measures the service, not a terminal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>

#include "tests/support/auth/auth_doubles.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/ids.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/personalkey/personalkey.h"
#include "zelnor/obs/log.h"

namespace {

namespace auth = zelnor::capabilityauth;
using zelnor::Context;
using zelnor::testsupport::AuthWorld;

class DiscardLogger : public zelnor::obs::Logger {
 public:
  bool Enabled(zelnor::obs::Level) const override { return true; }
  void Write(zelnor::obs::Level, std::string_view, const zelnor::obs::Fields&) noexcept override {}
};

struct Fixture {
  Fixture() {
    zelnor::obs::SetGlobalLogger(std::make_shared<DiscardLogger>());
    zelnor::personalkey::Init();
    service = world.Build();
    ctx = auth::WithWorkspaceSelection(Context::Background(), world.workspace);
  }
  AuthWorld world;
  std::shared_ptr<const auth::Service> service;
  Context ctx;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Baseline(benchmark::State& state) {
  const std::string token = F().world.credential_token;
  std::unordered_map<std::string, int> store;
  for (int i = 0; i < 1000; ++i) store[zelnor::Sha256Hex(std::to_string(i))] = i;
  store[zelnor::Sha256Hex(token)] = 1;
  for (auto _ : state) {
    auto raw = zelnor::Base64URLDecode(std::string_view(token).substr(4));
    std::string digest = zelnor::Sha256Hex(token);
    std::string trace = zelnor::NewUUIDv4();
    auto it = store.find(digest);
    benchmark::DoNotOptimize(raw);
    benchmark::DoNotOptimize(trace);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_Baseline);

void Authenticate(benchmark::State& state, const std::string& token) {
  Fixture& f = F();
  const std::vector<std::string> header = {"Bearer " + token};
  for (auto _ : state) {
    auto p = f.service->Authenticate(f.ctx, header);
    if (!p) state.SkipWithError("authentication failed");
    benchmark::DoNotOptimize(p);
  }
}

void BM_AuthenticateCapabilityCredential(benchmark::State& state) {
  Authenticate(state, F().world.credential_token);
}
BENCHMARK(BM_AuthenticateCapabilityCredential);

void BM_AuthenticateOAuth(benchmark::State& state) { Authenticate(state, F().world.oauth_token); }
BENCHMARK(BM_AuthenticateOAuth);

void BM_AuthenticatePersonalKey(benchmark::State& state) {
  Authenticate(state, F().world.plom_key);
}
BENCHMARK(BM_AuthenticatePersonalKey);

void BM_AuthenticateFirstParty(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto p = f.service->AuthenticateFirstParty(f.ctx, f.world.first_party_identity);
    if (!p) state.SkipWithError("authentication failed");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_AuthenticateFirstParty);

void BM_AuthorizeWorkspaceOperation(benchmark::State& state) {
  Fixture& f = F();
  auto p = f.service->Authenticate(f.ctx, {"Bearer " + f.world.credential_token});
  auto required = auth::ParseScopes({"project:read"});
  if (!p || !required) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    auto a = f.service->AuthorizeWorkspaceOperation(f.ctx, *p, *required, f.world.project);
    if (!a) state.SkipWithError("authorisation failed");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_AuthorizeWorkspaceOperation);

// Keeps the time per iteration of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    auto base = ns_.find("BM_Baseline");
    if (base == ns_.end() || base->second <= 0) return;
    std::printf("\nper call, as a multiple of the baseline (%.0f ns); goal: authentication <= 4x\n",
                base->second);
    for (const auto& [name, ns] : ns_) {
      if (name == "BM_Baseline") continue;
      std::printf("  %-40s %8.0f ns  %5.2fx\n", name.c_str(), ns, ns / base->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
