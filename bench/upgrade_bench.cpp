// Verifying, extracting and staging a plugin archive of about 100 MiB, against `sha256sum` plus
// `unzip -q` of the same file in the same run. After the Google Benchmark pairs it times both sides
// interleaved and prints the time ratio and the process's peak resident set beside the archive
// size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "zelnor/base/crypto.h"
#include "zelnor/capabilitycli/update/self_upgrade.h"
#include "zelnor/capabilitycli/update/self_upgrade_internal.h"

namespace {

namespace fs = std::filesystem;
namespace cli = zelnor::capabilitycli;

constexpr size_t kChunk = 2 << 20;  // one file of the bundle
// 50 files, about 100 MiB in all; 5 under the smoke run (SmokeRun).
int Files() { return zelnor::bench::SmokeRun() ? 5 : 50; }

struct Fixture {
  fs::path dir;
  fs::path archive_path;
  std::string digest;
  size_t archive_size = 0;
};

// The file's bytes, read into a string of its size.
std::string ReadWhole(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The archive is written straight to disk (one reused chunk of random bytes per file), so that
// building it does not count in the peak resident set of the code under test.
const Fixture& GetFixture() {
  static const Fixture f = [] {
    Fixture out;
    char tmpl[] = "/tmp/zelnor-upgrade-bench-XXXXXX";
    out.dir = mkdtemp(tmpl);
    out.archive_path = out.dir / "plugin.zip";
    std::string chunk(kChunk, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < chunk.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    int err = 0;
    zip_t* za = zip_open(out.archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    auto add = [&](const std::string& name, std::string_view data) {
      zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
      zip_int64_t i = zip_file_add(za, name.c_str(), s, 0);
      zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 1);
    };
    static const std::string manifest = R"({"name":"zelnor","version":"2.0.0"})";
    add("zelnor/.codex-plugin/plugin.json", manifest);
    for (int i = 0; i < Files(); ++i) add("zelnor/lib/part" + std::to_string(i), chunk);
    add("zelnor/bin/zelnor", chunk);
    zip_close(za);
    std::string bytes = ReadWhole(out.archive_path);
    out.digest = zelnor::Sha256Hex(bytes);
    out.archive_size = bytes.size();
    return out;
  }();
  return f;
}

// Ours: read, check the digest, extract in memory, write every file into a fresh bundle folder.
void RunOurs(const Fixture& f, const fs::path& dest) {
  std::string bytes = ReadWhole(f.archive_path);
  if (zelnor::Sha256Hex(bytes) != f.digest) std::abort();
  auto files = cli::extractVerifiedPluginArchive(bytes);
  if (!files) std::abort();
  bytes.clear();
  bytes.shrink_to_fit();
  if (!cli::applyPluginBundleFiles(dest.string(), *files).ok()) std::abort();
}

void RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    execvp(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// Baseline: the same file checked by sha256sum and unpacked by unzip.
void RunBaseline(const Fixture& f, const fs::path& dest) {
  RunCommand({"sha256sum", f.archive_path.string()});
  RunCommand({"unzip", "-q", "-o", f.archive_path.string(), "-d", dest.string()});
}

void BM_VerifyExtractStage(benchmark::State& state) {
  const Fixture& f = GetFixture();
  for (auto _ : state) {
    const fs::path dest = f.dir / "ours";
    RunOurs(f, dest);
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.archive_size));
}
BENCHMARK(BM_VerifyExtractStage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumUnzip(benchmark::State& state) {
  const Fixture& f = GetFixture();
  for (auto _ : state) {
    const fs::path dest = f.dir / "baseline";
    RunBaseline(f, dest);
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.archive_size));
}
BENCHMARK(BM_Sha256sumUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  zelnor::bench::InitializePaired(argc, argv, 3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const Fixture& f = GetFixture();
  double ours = 0, baseline = 0;
  for (int i = 0; i < 3; ++i) {
    ours += Seconds([&] { RunOurs(f, f.dir / "ours"); });
    fs::remove_all(f.dir / "ours");
    baseline += Seconds([&] { RunBaseline(f, f.dir / "baseline"); });
    fs::remove_all(f.dir / "baseline");
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const double archive_mib = static_cast<double>(f.archive_size) / (1 << 20);
  const double peak_mib = static_cast<double>(self.ru_maxrss) / 1024;
  std::printf("archive: %.1f MiB\n", archive_mib);
  std::printf("time ratio (verify+extract+stage / sha256sum+unzip -q): %.2f\n", ours / baseline);
  std::printf("peak RSS: %.1f MiB (%.2f x the archive)\n", peak_mib, peak_mib / archive_mib);
  fs::remove_all(f.dir);
  return 0;
}
