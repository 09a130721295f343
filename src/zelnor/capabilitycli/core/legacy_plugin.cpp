/*
 * Finds old Zelnor plugin copies in the Codex plugin cache and retires them through the Codex CLI.
 * DiscoverPluginInstalls walks the cache, classifyPluginInstall gives each version folder an
 * action, and folders other than the active one are forced to skip. RetireLegacyPluginCommand sets
 * that list against the server that Codex reports, signs out, removes the plugins and scans the
 * cache again. The order matters, since a failed signout has to stop the run while the plugins are
 * still installed. The code here only reads the cache; changes are made by the codex processes
 * that runCodex starts.
 */
#include "zelnor/capabilitycli/core/legacy_plugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "zelnor/base/files/paths.h"
#include "zelnor/base/flags.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/process.h"
#include "zelnor/base/regex.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitycli/core/envelope_internal.h"
#include "zelnor/capabilitycli/core/legacy_plugin_internal.h"

namespace zelnor::capabilitycli {

// Transport, version, url, action and reason of one version folder.
pluginInstall classifyPluginInstall(std::string_view dir);

CodexRun runCodex(const Context& ctx, std::string_view codex, std::string_view home,
                  const std::vector<std::string>& args);

}  // namespace zelnor::capabilitycli

extern char** environ;

namespace zelnor::capabilitycli {

namespace {

constexpr std::string_view kRetireReason =
    "pre-1.0.6 remote MCP install; host-stored OAuth must be signed out";
constexpr std::string_view kKeepReason =
    "1.0.6+ local bridge; its plugin profile is updated by auth plugin-login";
constexpr std::string_view kUnrecognizedReason =
    "unrecognized version or transport; left unchanged";
constexpr std::string_view kNotProductReason =
    "not a recognizable Zelnor plugin manifest; left unchanged";
constexpr std::string_view kInactiveReason = "inactive cached copy; Codex does not load it";

// WithCodexTimeout stores under this object and runCodex looks up under it, so both must get the
// key from here.
const ContextKey<std::chrono::milliseconds>& codexTimeoutKey() {
  static const ContextKey<std::chrono::milliseconds> key;
  return key;
}

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a directory itself, not a link to one
};

// The entries of a directory in name order; the opendir errno on failure.
Result<std::vector<DirEntry>> readDir(const std::string& path, int* error) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    *error = errno;
    return Fail(Error::New("cannot read directory"));
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type. lstat then gives the type without following a link,
    // which keeps the meaning of is_dir the same in both cases.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  const int read_error = errno;
  ::closedir(d);
  if (read_error != 0) {
    *error = read_error;
    return Fail(Error::New("cannot read directory"));
  }
  // readdir promises no order, so sorting here keeps the result the same from run to run.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The content of a regular file (not a link) of at most kPluginJSONMaxBytes.
std::optional<std::string> readSmallRegularFile(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open from hanging
  // on a FIFO that has no writer; the S_ISREG test below then turns such a file away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kPluginJSONMaxBytes) {
    std::string data;
    char buf[16384];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      // Checked again while reading, because the file can grow after fstat has reported its size.
      // Too much data gives no result rather than a cut-off text.
      if (static_cast<int64_t>(data.size()) > kPluginJSONMaxBytes) {
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(data);
  }
  ::close(fd);
  return out;
}

// Tries the candidates in order and takes the first that can be both read and decoded, so a broken
// first file does not hide a good second one. When none works it returns false and leaves record
// as it was.
template <class R>
bool readPluginJSONInto(R& record, const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    std::optional<std::string> text = readSmallRegularFile(path);
    if (!text) continue;
    // A fresh object for each candidate, so members set by a decode that failed halfway cannot
    // reach record.
    R decoded;
    json::ReadOptions read;
    read.duplicates = json::Duplicates::kLastWins;
    if (!json::Unmarshal(*text, &decoded, json::kLenient, read)) continue;
    record = std::move(decoded);
    return true;
  }
  return false;
}

struct VersionTriple {
  uint64_t n[3] = {0, 0, 0};
};

// A version cut at its first "+" and then its first "-", as exactly three decimal numbers.
std::optional<VersionTriple> parseCachedVersion(std::string_view v) {
  // For example, "1.0.6-rc.1+b5" becomes "1.0.6-rc.1" and then "1.0.6". Cutting before the split
  // keeps dots in a suffix from upsetting the count of three parts. Without a sign, find gives
  // npos and the whole text stays.
  v = v.substr(0, v.find('+'));
  v = v.substr(0, v.find('-'));
  std::vector<std::string_view> parts = Split(v, ".");
  if (parts.size() != 3) return std::nullopt;
  VersionTriple t;
  for (size_t i = 0; i < 3; ++i) {
    // Nineteen digits are the most that always fit: the largest such number is just below 10^19,
    // while uint64_t reaches about 1.8 * 10^19. No overflow check is needed in the loop because of
    // this.
    if (parts[i].empty() || parts[i].size() > 19) return std::nullopt;
    uint64_t x = 0;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return std::nullopt;
      x = x * 10 + static_cast<uint64_t>(c - '0');
    }
    t.n[i] = x;
  }
  return t;
}

// The leftmost number that differs decides, so 1.2.0 against 1.1.9 gives 1 without looking at the
// last part.
int compareTriples(const VersionTriple& a, const VersionTriple& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.n[i] != b.n[i]) return a.n[i] < b.n[i] ? -1 : 1;
  }
  return 0;
}

std::string homeDirectory(const Getenv& getenv) { return getenv ? getenv("HOME") : std::string(); }

}  // namespace

// ---- records ------------------------------------------------------------------------------------

const json::Record<pluginInstall>& pluginInstall::JsonRecord() {
  // Built on the first call and never destroyed, so the reference stays valid even while static
  // objects are torn down at exit. The other JsonRecord functions here do the same.
  static const auto& r = *new auto(json::Record<pluginInstall>("pluginInstall")
                                       .Field("marketplace", &pluginInstall::Marketplace)
                                       .Field("plugin_id", &pluginInstall::PluginID)
                                       .Field("version", &pluginInstall::Version)
                                       .Field("transport", &pluginInstall::Transport)
                                       .Field("url", &pluginInstall::URL, json::kOmitEmpty)
                                       .Field("path", &pluginInstall::Path)
                                       .Field("action", &pluginInstall::Action)
                                       .Field("reason", &pluginInstall::Reason));
  return r;
}

const json::Record<retireStep>& retireStep::JsonRecord() {
  static const auto& r = *new auto(json::Record<retireStep>("retireStep")
                                       .Field("step", &retireStep::Step)
                                       .Field("target", &retireStep::Target, json::kOmitEmpty)
                                       .Field("outcome", &retireStep::Outcome)
                                       .Field("detail", &retireStep::Detail, json::kOmitEmpty));
  return r;
}

const json::Record<pluginManifest>& pluginManifest::JsonRecord() {
  static const auto& r = *new auto(json::Record<pluginManifest>("pluginManifest")
                                       .Field("name", &pluginManifest::Name)
                                       .Field("version", &pluginManifest::Version));
  return r;
}

const json::Record<pluginMCPServer>& pluginMCPServer::JsonRecord() {
  static const auto& r = *new auto(json::Record<pluginMCPServer>("pluginMCPServer")
                                       .Field("url", &pluginMCPServer::URL)
                                       .Field("command", &pluginMCPServer::Command));
  return r;
}

const json::Record<pluginMCPConfig>& pluginMCPConfig::JsonRecord() {
  static const auto& r = *new auto(json::Record<pluginMCPConfig>("pluginMCPConfig")
                                       .Field("mcpServers", &pluginMCPConfig::MCPServers));
  return r;
}

// ---- resolution ---------------------------------------------------------------------------------

Result<std::string> ResolveCodexHome(std::string_view flag, const Getenv& getenv) {
  // The flag wins over CODEX_HOME, which wins over .codex under HOME. An empty value counts as not
  // given at each step, and it is an error only when HOME is empty too.
  std::string home(flag);
  if (home.empty() && getenv) home = getenv("CODEX_HOME");
  if (home.empty()) {
    const std::string user_home = homeDirectory(getenv);
    if (user_home.empty()) {
      return Fail(Error::New("Cannot locate the Codex home directory; pass --codex-home"));
    }
    home = user_home + "/.codex";
  }
  // The result locates the cache and is also handed to the codex process, so it is made absolute
  // here. Run in /work, a flag of "ch" becomes "/work/ch".
  if (home.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return Fail(Error::New("Invalid Codex home directory"));
    }
    home = std::string(cwd) + "/" + home;
  }
  return files::CleanPath(home);
}

Result<std::string> ResolveCodexBin(std::string_view flag, const Getenv&) {
  if (!flag.empty()) return process::LookPath(flag);
  Result<std::string> found = process::LookPath("codex");
  if (!found) return Fail(Error::New("codex CLI not found"));
  return found;
}

// ---- discovery ----------------------------------------------------------------------------------

bool ReadPluginJSON(pluginManifest& record, const std::vector<std::string>& candidates) {
  return readPluginJSONInto(record, candidates);
}
bool ReadPluginJSON(pluginMCPConfig& record, const std::vector<std::string>& candidates) {
  return readPluginJSONInto(record, candidates);
}

// The second member of the answer tells whether both versions could be parsed. Callers must look
// at it, because a false first member means either "not older" or "not known".
VersionBefore versionBefore(std::string_view version, std::string_view minimum) {
  std::optional<VersionTriple> v = parseCachedVersion(version);
  std::optional<VersionTriple> m = parseCachedVersion(minimum);
  if (!v || !m) return {false, false};
  return {compareTriples(*v, *m) < 0, true};
}

// Numbers are compared as numbers when both sides parse, so "1.0.10" comes after "1.0.9", which
// plain text order would reverse. Equal triples, or a name that does not parse, fall back to text
// order; the result is 0 only for identical names.
int compareCachedVersions(std::string_view a, std::string_view b) {
  std::optional<VersionTriple> va = parseCachedVersion(a);
  std::optional<VersionTriple> vb = parseCachedVersion(b);
  if (va && vb) {
    if (int c = compareTriples(*va, *vb); c != 0) return c;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

// Picks the folder name that is treated as loaded: "local" if present, otherwise the highest by
// compareCachedVersions. An empty list gives an empty name, which matches no folder.
std::string activeCachedVersion(const std::vector<std::string>& names) {
  if (std::find(names.begin(), names.end(), "local") != names.end()) return "local";
  std::string best;
  bool any = false;
  for (const std::string& n : names) {
    // The first name is taken without a comparison, because the empty best is not yet a candidate.
    if (!any || compareCachedVersions(n, best) > 0) best = n;
    any = true;
  }
  return best;
}

// Starts from "unknown" and "skip" and changes them only on evidence, so each early return or
// unmatched case leaves the folder alone. The version comes from the manifest, not from the folder
// name. Marketplace, PluginID and Path are left for the caller to fill.
pluginInstall classifyPluginInstall(std::string_view dir) {
  const std::string d(dir);
  pluginInstall p;
  p.Transport = "unknown";
  p.Action = "skip";
  p.Reason = std::string(kNotProductReason);
  pluginManifest manifest;
  if (!ReadPluginJSON(manifest, {d + "/.codex-plugin/plugin.json", d + "/plugin.json"}) ||
      manifest.Name != "zelnor") {
    return p;
  }
  p.Version = manifest.Version;
  pluginMCPConfig config;
  if (ReadPluginJSON(config, {d + "/.mcp.json", d + "/mcp.json"})) {
    if (auto it = config.MCPServers.find("zelnor"); it != config.MCPServers.end()) {
      const pluginMCPServer& s = it->second;
      // Exactly one of url and command must be set. A server entry with both or with neither stays
      // "unknown" instead of being guessed.
      if (!s.URL.empty() && s.Command.empty()) {
        p.Transport = "remote_mcp";
        p.URL = s.URL;
      } else if (!s.Command.empty() && s.URL.empty()) {
        p.Transport = "local_bridge";
      }
    }
  }
  VersionBefore before = versionBefore(p.Version, kNativeBridgeMinVersion);
  // A remote server is retired whatever its version, even one that does not parse. Otherwise the
  // version has to parse and be below the minimum: with a minimum of 1.0.6, a local bridge at
  // 1.0.5 is retired and one at 1.0.6 goes on to the keep branch.
  if (p.Transport == "remote_mcp" || (before.Parsed && before.Before)) {
    p.Action = "retire";
    p.Reason = std::string(kRetireReason);
  } else if (p.Transport == "local_bridge" && before.Parsed) {
    p.Action = "keep";
    p.Reason = std::string(kKeepReason);
  } else {
    // The action is still "skip" from the top; only the reason changes, since by now the manifest
    // has been recognised.
    p.Reason = std::string(kUnrecognizedReason);
  }
  return p;
}

// The layout is plugins/cache/<marketplace>/zelnor/<version>. An unreadable directory fails the
// whole scan, because a shortened list could pass for a cache with nothing to retire.
Result<std::vector<pluginInstall>> DiscoverPluginInstalls(std::string_view home) {
  const std::string cache = std::string(home) + "/plugins/cache";
  int error = 0;
  Result<std::vector<DirEntry>> marketplaces = readDir(cache, &error);
  if (!marketplaces) {
    // No cache directory means that no plugins are installed, which is an ordinary empty result
    // and not an error.
    if (error == ENOENT) return std::vector<pluginInstall>{};
    return Fail(Error::New("Cannot read the Codex plugin cache"));
  }
  std::vector<pluginInstall> out;
  for (const DirEntry& m : *marketplaces) {
    // The name later becomes part of the PluginID given to codex as an argument, so names that do
    // not match the pattern are passed over here.
    if (!m.is_dir || !validMarketplaceName().FullMatch(m.name)) continue;
    const std::string product = cache + "/" + m.name + "/zelnor";
    struct stat st;
    // lstat does not follow links, so a zelnor entry that links to a directory elsewhere is not
    // scanned.
    if (::lstat(product.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Result<std::vector<DirEntry>> versions = readDir(product, &error);
    if (!versions) return Fail(Error::New("Cannot read the Zelnor plugin cache"));
    std::vector<std::string> names;
    for (const DirEntry& v : *versions) {
      if (v.is_dir) names.push_back(v.name);
    }
    const std::string active = activeCachedVersion(names);
    for (const std::string& name : names) {
      pluginInstall p = classifyPluginInstall(product + "/" + name);
      // Only one folder for each marketplace can keep its own action, so a PluginID comes up for
      // removal at most once. Version, transport and url of the inactive copies stay in the
      // report.
      if (name != active) {
        p.Action = "skip";
        p.Reason = std::string(kInactiveReason);
      }
      p.Marketplace = m.name;
      p.PluginID = "zelnor@" + m.name;
      p.Path = product + "/" + name;
      out.push_back(std::move(p));
    }
  }
  // Path order can differ from the name order of the walk: "a" sorts before "a-b", but "a-b/"
  // sorts before "a/" because '-' is below '/'.
  std::stable_sort(out.begin(), out.end(),
                   [](const pluginInstall& a, const pluginInstall& b) { return a.Path < b.Path; });
  return out;
}

// ---- Codex --------------------------------------------------------------------------------------

Context WithCodexTimeout(const Context& ctx, std::chrono::milliseconds timeout) {
  return WithValue(ctx, codexTimeoutKey(), timeout);
}

// Every call to the Codex CLI goes through here and so gets the same home, time limit and output
// limits. The caller has to look at Err before it uses Stdout.
CodexRun runCodex(const Context& ctx, std::string_view codex, std::string_view home,
                  const std::vector<std::string>& args) {
  std::chrono::milliseconds timeout = kCodexTimeout;
  // A timeout stored in the context replaces the default, which lets a caller shorten or lengthen
  // the wait without another parameter.
  if (const auto* t = ctx.Value(codexTimeoutKey()); t != nullptr) timeout = *t;
  auto [run_ctx, cancel] = WithTimeout(ctx, timeout);

  process::RunRequest request;
  request.path = std::string(codex);
  request.args = args;
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // An inherited value is dropped before the chosen one is added, as two entries would leave the
    // choice to the child process. The '=' in the prefix keeps other variables whose names merely
    // begin with CODEX_HOME.
    if (!std::string_view(*e).starts_with("CODEX_HOME=")) env.emplace_back(*e);
  }
  env.push_back("CODEX_HOME=" + std::string(home));
  request.environment = std::move(env);
  request.stdout_limit = kCodexOutputLimit;
  request.stderr_limit = kCodexOutputLimit;
  request.overflow = process::OverflowAction::kDiscard;
  process::RunResult r = process::Run(run_ctx, request);
  cancel();
  return CodexRun{std::move(r.out), std::move(r.err_output), r.err};
}

namespace {
struct codexTransport {
  std::string Type;
  std::string URL;
  static const json::Record<codexTransport>& JsonRecord() {
    static const auto& r = *new auto(json::Record<codexTransport>("codexTransport")
                                         .Field("type", &codexTransport::Type)
                                         .Field("url", &codexTransport::URL));
    return r;
  }
};
struct codexMCPGet {
  codexTransport Transport;
  static const json::Record<codexMCPGet>& JsonRecord() {
    static const auto& r = *new auto(
        json::Record<codexMCPGet>("codexMCPGet").Field("transport", &codexMCPGet::Transport));
    return r;
  }
};
}  // namespace

// Has three outcomes that callers treat differently: a server with Found set, an empty codexServer
// when Codex knows none by that name, and an error when the answer could not be had or decoded.
Result<codexServer> ConfiguredZelnorServer(const Context& ctx, std::string_view codex,
                                           std::string_view home) {
  CodexRun run = runCodex(ctx, codex, home, {"mcp", "get", "zelnor", "--json"});
  if (!run.Err.IsNil()) {
    // The absent case is recognised by the wording that Codex prints on stderr. Should that
    // wording change, a missing server would be returned as a failure.
    if (run.Stderr.find("No MCP server named") != std::string::npos) return codexServer{};
    return Fail(run.Err);
  }
  codexMCPGet answer;
  json::ReadOptions read;
  read.duplicates = json::Duplicates::kLastWins;
  if (!json::Unmarshal(run.Stdout, &answer, json::kLenient, read)) {
    return Fail(Error::New("unexpected codex mcp get output"));
  }
  return codexServer{true, answer.Transport.Type, answer.Transport.URL};
}

// Used to put codex stderr into a report: "error: denied\nusage: x" gives "error: denied". The
// trim runs before the cut, so leading spaces do not use up the 300 bytes.
std::string firstLine(std::string_view bytes) {
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  line = TrimSpace(line);
  return std::string(line.substr(0, 300));
}

// ---- reports ------------------------------------------------------------------------------------

json::Value SortedObject(std::map<std::string, json::Value> members) {
  // The map yields its keys in sorted order and the members are set in that order, whatever order
  // the caller added them in.
  json::Value v = json::Value::Object();
  for (auto& [k, m] : members) v.Set(k, std::move(m));
  return v;
}

json::Value InstallsValue(const std::vector<pluginInstall>& installs) {
  json::Value list = json::Value::Array();
  for (const pluginInstall& p : installs) {
    Result<json::Value> v = json::ToValue(p);
    if (v) list.Push(std::move(*v));
  }
  return list;
}

json::Value DescribeZelnorServer(bool queried, const codexServer& server,
                                 const std::vector<pluginInstall>& installs, bool* shadows) {
  // Cleared first, so that the early returns below also leave a definite false. Passing null is
  // allowed when the caller has no use for it.
  if (shadows != nullptr) *shadows = false;
  // "unknown" means that Codex gave no answer, "absent" that it answered and has no such server.
  // The two are kept apart so that a failed query does not look like a clean state.
  if (!queried) return SortedObject({{"status", json::Value::String("unknown")}});
  if (!server.Found) return SortedObject({{"status", json::Value::String("absent")}});
  std::map<std::string, json::Value> m = {{"status", json::Value::String("configured")},
                                          {"transport", json::Value::String(server.Transport)}};
  if (server.Transport == "streamable_http") {
    m["url"] = json::Value::String(server.URL);
    const bool legacy = std::any_of(installs.begin(), installs.end(), [&](const pluginInstall& p) {
      return p.Action == "retire" && p.URL == server.URL;
    });
    if (legacy) {
      m["source"] = json::Value::String("legacy_plugin");
    } else {
      m["source"] = json::Value::String("user_config_or_other");
      // A remote server under the same name that no legacy install accounts for is reported as
      // taking the place of the local bridge.
      m["shadows_local_bridge"] = json::Value::Bool(true);
      if (shadows != nullptr) *shadows = true;
    }
  }
  return SortedObject(std::move(m));
}

namespace {

json::Value stepValue(const retireStep& s) {
  Result<json::Value> v = json::ToValue(s);
  return v ? *v : json::Value::Null();
}

bool anyRetire(const std::vector<pluginInstall>& installs) {
  return std::any_of(installs.begin(), installs.end(),
                     [](const pluginInstall& p) { return p.Action == "retire"; });
}

int writeReport(const Writer& out, const Writer& errOut,
                const std::map<std::string, json::Value>& report) {
  return WriteEncoded(out, errOut, EncodeResult(SortedObject(report), false));
}

}  // namespace

int RetireLegacyPluginCommand(const Context& ctx, std::span<const std::string> args,
                              const Writer& out, const Writer& errOut, const Getenv& getenv) {
  bool dry_run = false;
  std::string codex_home_flag, codex_bin_flag;
  FlagSet set("plugin.retire-legacy");
  set.Bool("dry-run", &dry_run, "report installs and planned actions without changing anything");
  set.String("codex-home", &codex_home_flag,
             "Codex home directory (default CODEX_HOME or ~/.codex)");
  set.String("codex-bin", &codex_bin_flag,
             "Codex CLI executable (default codex on PATH, then the macOS app bundle)");
  // The command takes flags only, so a stray word is a usage error and is not ignored.
  if (!set.Parse(args) || !set.Args().empty()) {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kRetireLegacyUsage);
  }

  Result<std::string> home = ResolveCodexHome(codex_home_flag, getenv);
  if (!home) return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", home.error().Text());
  Result<std::vector<pluginInstall>> installs = DiscoverPluginInstalls(*home);
  if (!installs) return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", installs.error().Text());
  const bool legacy = anyRetire(*installs);

  // The entries for changed and restart_required start as false, and every early exit that prints
  // the report relies on that. They are overwritten only after the removal loop.
  std::map<std::string, json::Value> report = {
      {"codex_home", json::Value::String(*home)},
      {"installs", InstallsValue(*installs)},
      {"legacy_found", json::Value::Bool(legacy)},
      {"dry_run", json::Value::Bool(dry_run)},
      {"native_bridge_min_version", json::Value::String(std::string(kNativeBridgeMinVersion))},
      {"changed", json::Value::Bool(false)},
      {"restart_required", json::Value::Bool(false)},
  };

  Result<std::string> codex = ResolveCodexBin(codex_bin_flag, getenv);
  codexServer server;
  bool queried = false;
  if (!codex) {
    report["codex_cli"] = json::Value::String("unavailable");
  } else {
    report["codex_cli"] = json::Value::String(*codex);
    Result<codexServer> found = ConfiguredZelnorServer(ctx, *codex, *home);
    if (!found) {
      // A real run needs the configured server to decide about the signout, so it stops before
      // changing anything. A dry run, or a cache without legacy installs, goes on and reports the
      // server as "unknown".
      if (legacy && !dry_run) {
        return WriteError(
            errOut, kExitCredential, "CODEX_CLI_FAILED",
            "Cannot read the configured Zelnor MCP server from Codex; nothing was changed");
      }
    } else {
      server = *found;
      queried = true;
    }
  }
  report["zelnor_server"] = DescribeZelnorServer(queried, server, *installs, nullptr);
  // With nothing to retire the command ends here, even when the codex program was not found.
  if (!legacy) return writeReport(out, errOut, report);

  retireStep signout{"codex_mcp_logout", "zelnor", "", ""};
  if (!server.Found) {
    signout.Outcome = "not_applicable";
    signout.Detail =
        "no Zelnor MCP server is configured; any leftover legacy token is no longer used";
  } else if (server.Transport == "streamable_http") {
    // Signing out is right only if the configured url belongs to an install that is being retired;
    // a server the user added is left alone. The empty test matters because an old local bridge is
    // also retired but has no url, and it must not match a server without one.
    const bool provided =
        std::any_of(installs->begin(), installs->end(), [&](const pluginInstall& p) {
          return p.Action == "retire" && !p.URL.empty() && p.URL == server.URL;
        });
    if (provided) {
      signout.Outcome = "planned";
    } else {
      signout.Outcome = "skipped";
      signout.Detail =
          "configured remote Zelnor server is not provided by a legacy plugin install; left "
          "unchanged";
    }
  } else {
    signout.Outcome = "not_applicable";
    signout.Detail = "configured Zelnor server is not a remote MCP server";
  }

  // Comes before the check for a missing codex, so a dry run can report the installs and the plan
  // without the program.
  if (dry_run) {
    report["planned_signout"] = stepValue(signout);
    return writeReport(out, errOut, report);
  }
  if (!codex) {
    return WriteError(
        errOut, kExitCredential, "CODEX_CLI_UNAVAILABLE",
        "Codex CLI not found; nothing was changed. Pass --codex-bin, or sign out of the "
        "Zelnor MCP server and uninstall the old Zelnor plugin in Codex settings");
  }

  if (signout.Outcome == "planned") {
    // Runs before the removal loop, so that a failure here leaves every plugin installed and the
    // same installs are found on a retry.
    CodexRun run = runCodex(ctx, *codex, *home, {"mcp", "logout", "zelnor"});
    if (!run.Err.IsNil()) {
      signout.Outcome = "failed";
      signout.Detail = firstLine(run.Stderr);
      json::Value steps = json::Value::Array();
      steps.Push(stepValue(signout));
      report["steps"] = std::move(steps);
      // The report goes out before the error, so the failed step and its detail can be read. If
      // writing the report fails, that code is returned instead.
      if (int code = writeReport(out, errOut, report); code != kExitOK) return code;
      return WriteError(errOut, kExitCredential, "LEGACY_SIGNOUT_FAILED",
                        "Codex could not remove the legacy Zelnor OAuth credential; no plugin was "
                        "removed. Retry, or sign out in Codex settings first");
    }
    signout.Outcome = "done";
  }

  // A finished signout is already a change. It counts even if each removal below fails, and so
  // asks for a restart.
  bool changed = signout.Outcome == "done";
  bool removal_failed = false;
  json::Value steps = json::Value::Array();
  steps.Push(stepValue(signout));
  // A failed removal does not end the loop. The remaining installs are still tried, and each
  // attempt gets its own step with "done" or "failed".
  for (const pluginInstall& p : *installs) {
    if (p.Action != "retire") continue;
    retireStep remove{"codex_plugin_remove", p.PluginID, "done", ""};
    CodexRun run = runCodex(ctx, *codex, *home, {"plugin", "remove", p.PluginID, "--json"});
    if (!run.Err.IsNil()) {
      remove.Outcome = "failed";
      remove.Detail = firstLine(run.Stderr);
      removal_failed = true;
    } else {
      changed = true;
    }
    steps.Push(stepValue(remove));
  }

  // Scans again instead of trusting the removal results. If only the active folder 1.0.4 went away
  // and 1.0.3 stayed, 1.0.3 is now the active one, and what was "skip" before can turn into
  // "retire".
  Result<std::vector<pluginInstall>> remaining = DiscoverPluginInstalls(*home);
  if (!remaining) return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", remaining.error().Text());
  const bool incomplete = removal_failed || anyRetire(*remaining);

  report["steps"] = std::move(steps);
  report["changed"] = json::Value::Bool(changed);
  report["remaining_installs"] = InstallsValue(*remaining);
  report["restart_required"] = json::Value::Bool(changed);
  const int code = writeReport(out, errOut, report);
  // The full report has been written by now, and the error follows on errOut. A failure to write
  // the report takes precedence, as its code is returned first.
  if (incomplete) {
    if (code != kExitOK) return code;
    return WriteError(
        errOut, kExitOutput, "LEGACY_RETIRE_INCOMPLETE",
        "Some legacy Zelnor installs remain; rerun this command, or uninstall them in Codex "
        "settings");
  }
  return code;
}

}  // namespace zelnor::capabilitycli
