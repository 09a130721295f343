/*
 * Turns a requested environment name into one checked set of issuer, endpoint and OAuth client IDs
 * and stores it in the connection. ConfigureEnvironment compares the request with the release
 * tuple compiled into the build, picks a catalogue text, decodes it strictly, takes the named
 * entry and passes it through validateConnectionEnvironment before it fills c.selected and
 * c.profile. releaseEnvironment::validate ends in that same connection check, so compiled tuples
 * and catalogue entries obey the same endpoint rules. The embedded development entry is the
 * reference that pre and prod must differ from; it is decoded on first use and kept in
 * function-local statics.
 */
#include "zelnor/capabilitycli/core/environments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <initializer_list>
#include <vector>

#include "zelnor/base/crypto.h"
#include "zelnor/base/files/paths.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/regex.h"
#include "zelnor/capabilitycli/core/environments_internal.h"
#include "zelnor/capabilitycli/core/public_address.h"
#include "zelnor/capabilitymcp/login/endpoints.h"

namespace zelnor::capabilitycli {

// The client configuration file at path, read without following a final link: a regular file of
// at most 64 KiB that stays the same file while it is read.
Result<std::string> readClientConfiguration(const std::string& path);

namespace login = capabilitymcp::login;

// ---- errors -------------------------------------------------------------------------------------

const Error errReleaseConfiguration =
    Error::New("Invalid compiled deployment configuration; obtain a verified release");
const Error errEnvironmentMismatch = Error::New(
    "Public builds pin issuer/resource/client together; use the matching environment and catalog "
    "or obtain the correct build");

namespace {

// These errors tell why a compiled tuple was refused. compiledEnvironment passes them on, but
// ValidateCompiledSelection and ConfigureEnvironment replace them with errReleaseConfiguration, so
// ConfigurationFailure can recognise a broken build by one identity.
const Error errInvalidReleaseManifest = Error::New("invalid release manifest");
const Error errInvalidCompiledRelease = Error::New("invalid compiled release environment");
const Error errInvalidReleaseName = Error::New("invalid release environment name");
const Error errDevReleaseMismatch =
    Error::New("DEV release origin and clients must match the official DEV configuration");
const Error errInheritedDevClient =
    Error::New("public release must not inherit DEV client registration");

const Error errChooseEnvironment = Error::New(
    "Choose --environment dev, pre or prod (or ZELNOR_ENVIRONMENT); no environment fallback is "
    "allowed");
const Error errClientConfigFile =
    Error::New("Client configuration must be a bounded regular non-symlink JSON file");
const Error errClientConfigOpen =
    Error::New("Cannot read --client-config / ZELNOR_CLIENT_CONFIG JSON file");
const Error errClientConfigChanged = Error::New("Client configuration changed while reading");
const Error errClientConfigSize = Error::New("Client configuration must be JSON at most 64 KiB");
// Every refusal in decodeEnvironments returns this one error, whether size, syntax, names or
// members are at fault, so its text has to describe the expected form as a whole.
const Error errCatalog = Error::New(
    "Client configuration must contain one or more dev/pre/prod entries, each with string issuer, "
    "mcp_url, cli_client_id, plugin_client_id, backend_id and plugin_callback_uri; no duplicate or "
    "unknown fields");
const Error errAbsentEnvironment = Error::New(
    "Selected environment is absent from client configuration; add it explicitly, never fall back "
    "to DEV");
const Error errHostManagedClientConfig = Error::New(
    "ZELNOR_API_KEY is managed by the host, which also chooses the environment catalogue; "
    "--client-config cannot change it. Ask the host to set ZELNOR_CLIENT_CONFIG, or start a "
    "process without ZELNOR_API_KEY");
const Error errEnvironmentShape = Error::New(
    "Selected environment requires canonical HTTPS URLs, a public CLI client ID and valid "
    "backend_id; correct the client configuration");
const Error errSameOrigin = Error::New(
    "Issuer root and /multimodal/mcp resource must use the same canonical HTTPS environment "
    "origin");
const Error errPublicLane =
    Error::New("Public PRE/PROD environments cannot contain a DEV backend_id routing header");
const Error errInternalEndpoint =
    Error::New("Public PRE/PROD environments cannot use internal DEV or private IP endpoints");
const Error errDevReuse = Error::New(
    "Public PRE/PROD environments need their own origin and CLI client ID; reusing DEV settings is "
    "not allowed");
const Error errBackendOverride = Error::New(
    "Public PRE/PROD profiles do not accept backend routing overrides; use explicit direct "
    "connection mode for advanced routing");
const Error errProfileDirectory =
    Error::New("Cannot locate private profile directory; use --profile");
const Error errPluginClient = Error::New("Plugin requires a separate registered OAuth client");

// The client ID that stands in for the OAuth client when a host-injected key is the credential.
constexpr std::string_view kHostManagedClientID = "host-managed";
// Largest decoded release tuple.
constexpr size_t kMaxReleaseManifestBytes = 4096;

// The embedded catalogue. The development origin lies in the internal development domain; pre has
// no registered values; prod names only its origin (its clients come with a release build).
constexpr std::string_view kEmbeddedEnvironments = R"json({
  "dev": {
    "issuer": "https://dev.zelnor-internal.example/",
    "mcp_url": "https://dev.zelnor-internal.example/multimodal/mcp",
    "cli_client_id": "zc1D9vQ2mX7pL4rT8wB6nF3hK5yJ0aE2",
    "plugin_client_id": "zp4G8kN2qS6uX0aC3eH7iM1oR5tV9wY2",
    "backend_id": "devlane7k2m9p4r8t1",
    "plugin_callback_uri": "http://127.0.0.1:8766/callback"
  },
  "pre": {
    "issuer": "",
    "mcp_url": "",
    "cli_client_id": "",
    "plugin_client_id": "",
    "backend_id": "",
    "plugin_callback_uri": ""
  },
  "prod": {
    "issuer": "https://app.zelnor.example/",
    "mcp_url": "https://app.zelnor.example/multimodal/mcp",
    "cli_client_id": "",
    "plugin_client_id": "",
    "backend_id": "",
    "plugin_callback_uri": ""
  }
}
)json";

// The match is exact and case-sensitive: "Prod" and the empty string are refused.
// ConfigureEnvironment puts the name into the profile path, so admitting just these three words
// also keeps separators out of that path.
bool validEnvironmentName(std::string_view name) {
  return name == "dev" || name == "pre" || name == "prod";
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The members of a JSON object read strictly: every key one of `keys`, each at most once (the
// reader refuses repeats), each value a string. nullopt on any breach.
std::optional<std::map<std::string, std::string>> stringMembers(
    const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.IsObject()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const json::Member& m : object.Members()) {
    // An unknown key is a breach and is not skipped, so a misspelt member fails the whole object.
    // A missing key is not noticed here; callers compare the size of the result with the number of
    // keys they expect.
    bool known = false;
    for (std::string_view k : keys) known = known || m.key == k;
    if (!known || !m.value.IsString() || out.contains(m.key)) return std::nullopt;
    out[m.key] = m.value.AsString();
  }
  return out;
}

Result<json::Value> parseStrict(std::string_view text, size_t max_bytes) {
  json::ReadOptions options;
  // A repeated key has to be refused by the reader, because a value that silently replaced an
  // earlier one would make the catalogue mean something other than what a person reads in it.
  options.duplicates = json::Duplicates::kRefuseAll;
  options.max_bytes = max_bytes;
  options.max_depth = 64;
  options.allow_trailing = false;
  return json::Parse(text, options);
}

bool validPublicClientID(std::string_view id) {
  // The pattern is compiled on the first call and deliberately not freed, so it stays usable while
  // other statics are destroyed at exit. An empty ID fails, since at least one character is
  // required.
  static const Regex& kPattern = *new Regex(Regex::MustCompile(R"(^[A-Za-z0-9._-]{1,255}$)"));
  return kPattern.FullMatch(id);
}

bool validLane(std::string_view lane) {
  // Zero characters are allowed: an empty lane is valid, and it is the value that pre and prod
  // must have.
  static const Regex& kPattern = *new Regex(Regex::MustCompile(R"(^[A-Za-z0-9_-]{0,128}$)"));
  return kPattern.FullMatch(lane);
}

// The catalogue the build carries: EnvironmentConfigJSON, else the embedded one.
std::string_view buildCatalogText(const BuildSettings& settings) {
  // The returned view points either into the constant or into settings, so settings must outlive
  // it. ConfigureEnvironment copies the text into its own string because it may replace it later.
  return settings.EnvironmentConfigJSON.empty() ? kEmbeddedEnvironments
                                                : std::string_view(settings.EnvironmentConfigJSON);
}

}  // namespace

// ---- build settings -----------------------------------------------------------------------------

std::string BuildVersion(const BuildSettings& settings) {
  return settings.BuildVersion.empty() ? settings.Version : settings.BuildVersion;
}

std::string DefaultEnvironment(const BuildSettings& settings) {
  if (!settings.ReleaseEnvironment.empty()) {
    // A tuple that does not decode or validate raises no error here; the name falls back to
    // settings.DefaultEnvironment, and the broken tuple is reported when ValidateCompiledSelection
    // runs.
    if (Result<releaseEnvironment> tuple = compiledEnvironment(settings)) return tuple->Name;
  }
  return settings.DefaultEnvironment;
}

// ---- tuples and catalogues ----------------------------------------------------------------------

const json::Record<environmentConfig>& environmentConfig::JsonRecord() {
  // These key names must stay equal to the list in decodeEnvironments, because the catalogue
  // pinned by a release build is encoded and then decoded again by that strict reader.
  static const auto& r =
      *new auto(json::Record<environmentConfig>("environmentConfig")
                    .Field("issuer", &environmentConfig::Issuer)
                    .Field("mcp_url", &environmentConfig::MCPURL)
                    .Field("cli_client_id", &environmentConfig::CLIClientID)
                    .Field("plugin_client_id", &environmentConfig::PluginClientID)
                    .Field("backend_id", &environmentConfig::BackendID)
                    .Field("plugin_callback_uri", &environmentConfig::PluginCallbackURI));
  return r;
}

std::string releaseEnvironment::issuer() const { return Origin + "/"; }

std::string releaseEnvironment::resource() const { return Origin + std::string(kMCPPath); }

// The initialiser is positional and has to follow the member order of environmentConfig. The
// members are all strings, so a swapped pair would still compile.
environmentConfig releaseEnvironment::canonical() const {
  return environmentConfig{issuer(),       resource(), ClientID,
                           PluginClientID, BackendID,  std::string(kPluginCallbackURI)};
}

Status releaseEnvironment::validate() const {
  static const Regex& kHostName =
      *new Regex(Regex::MustCompile(R"(^[a-z0-9]+(?:[.-][a-z0-9]+)+$)"));
  // This is narrower than validPublicClientID, which also admits dots: "a.b" can be a client ID in
  // a catalogue but not in a release tuple.
  static const Regex& kClientID = *new Regex(Regex::MustCompile(R"(^[A-Za-z0-9_-]{1,255}$)"));
  // "https://" and a host name that the pattern admits: no port, user, path, query or fragment,
  // and nothing a URL parser would rewrite.
  constexpr std::string_view kScheme = "https://";
  const bool origin_ok =
      Origin.starts_with(kScheme) && kHostName.FullMatch(std::string_view(Origin).substr(8));
  if (!origin_ok || !kClientID.FullMatch(ClientID) || !kClientID.FullMatch(PluginClientID) ||
      ClientID == PluginClientID) {
    return errInvalidCompiledRelease;
  }
  if (!validEnvironmentName(Name)) return errInvalidReleaseName;
  const releaseEnvironment& dev = devEnvironment();
  if (Name == "dev") {
    // The lane is not compared, so a dev release may carry its own BackendID while its origin and
    // both clients stay those of the embedded entry.
    if (Origin != dev.Origin || ClientID != dev.ClientID || PluginClientID != dev.PluginClientID) {
      return errDevReleaseMismatch;
    }
  } else if (PluginClientID == dev.PluginClientID) {
    // Just the plugin client is compared in this branch. A reused command-line client or origin is
    // caught by the call below, which returns errDevReuse.
    return errInheritedDevClient;
  }
  // No catalogue exists for a compiled tuple, hence nullptr: the comparison is then with the
  // embedded development entry. Passing true for oauth makes the command-line client part of that
  // comparison.
  return validateConnectionEnvironment(Name, canonical(), nullptr, true);
}

std::string_view embeddedEnvironments() { return kEmbeddedEnvironments; }

// Reads the embedded text directly and does not go through validate, which itself calls this
// function. Validating here would re-enter the initialisation of the static.
const releaseEnvironment& devEnvironment() {
  static const releaseEnvironment& dev = *new releaseEnvironment([] {
    releaseEnvironment r;
    r.Name = "dev";
    Result<environmentCatalog> catalog = decodeEnvironments(kEmbeddedEnvironments);
    if (!catalog || !catalog->contains("dev")) return r;  // the embedded text is fixed and valid
    const environmentConfig& entry = catalog->at("dev");
    r.Origin = entry.Issuer;
    // Origin is kept without the slash because issuer() and resource() append their own suffix.
    // With the slash left in, issuer() would end in "//" and no longer equal the embedded value.
    if (r.Origin.ends_with('/')) r.Origin.pop_back();
    r.ClientID = entry.CLIClientID;
    r.PluginClientID = entry.PluginClientID;
    r.BackendID = entry.BackendID;
    return r;
  }());
  return dev;
}

Result<releaseEnvironment> compiledEnvironment(const BuildSettings& settings) {
  // Without a compiled tuple the result is the development tuple and not an error. A caller that
  // must tell the two cases apart has to test settings.ReleaseEnvironment itself, as the callers
  // here do.
  if (settings.ReleaseEnvironment.empty()) return devEnvironment();
  // Line breaks inside the base64 text are ignored, as standard decoders do.
  std::string text;
  for (char ch : settings.ReleaseEnvironment) {
    if (ch != '\r' && ch != '\n') text.push_back(ch);
  }
  Result<std::string> raw = Base64Decode(text);
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (!raw || raw->size() > kMaxReleaseManifestBytes) return Fail(errInvalidReleaseManifest);
  Result<json::Value> value = parseStrict(*raw, kMaxReleaseManifestBytes);
  if (!value) return Fail(errInvalidReleaseManifest);
  auto members = stringMembers(
      *value, {"environment", "origin", "cli_client_id", "plugin_client_id", "backend_id"});
  // stringMembers has already refused unknown and repeated keys, so a count of five proves that
  // each expected key is present and that the at() calls below cannot throw.
  if (!members || members->size() != 5) return Fail(errInvalidReleaseManifest);
  releaseEnvironment tuple{members->at("environment"), members->at("origin"),
                           members->at("cli_client_id"), members->at("plugin_client_id"),
                           members->at("backend_id")};
  if (Status st = tuple.validate(); !st) return Fail(st.error());
  return tuple;
}

Result<environmentCatalog> decodeEnvironments(std::string_view text) {
  // The size is checked here as well as in readClientConfiguration, because the text may come from
  // the build settings instead of a file.
  if (text.size() > kMaxClientConfigBytes) return Fail(errCatalog);
  Result<json::Value> value = parseStrict(text, kMaxClientConfigBytes);
  if (!value || !value->IsObject() || value->Members().empty()) return Fail(errCatalog);
  environmentCatalog catalog;
  for (const json::Member& m : value->Members()) {
    if (!validEnvironmentName(m.key) || catalog.contains(m.key)) return Fail(errCatalog);
    auto fields = stringMembers(m.value, {"issuer", "mcp_url", "cli_client_id", "plugin_client_id",
                                          "backend_id", "plugin_callback_uri"});
    // Six members means the full set is present, but values may be empty. The embedded pre entry
    // decodes with blanks throughout, and ConfigureEnvironment later names the ones it needs.
    if (!fields || fields->size() != 6) return Fail(errCatalog);
    catalog[m.key] =
        environmentConfig{fields->at("issuer"),        fields->at("mcp_url"),
                          fields->at("cli_client_id"), fields->at("plugin_client_id"),
                          fields->at("backend_id"),    fields->at("plugin_callback_uri")};
  }
  return catalog;
}

// A failed encoding yields an empty string, which is not valid JSON; decodeEnvironments then
// refuses it, so the failure still stops ConfigureEnvironment.
std::string encodeEnvironments(const environmentCatalog& catalog) {
  Result<std::string> text = json::Marshal(
      catalog, json::WriteOptions{.escape_html = true, .sort_keys = true, .indent = 2});
  return text ? *text : std::string();
}

// ---- checks -------------------------------------------------------------------------------------

bool publicAddress(std::string_view host) {
  // A host name passes without being resolved; this check judges literal addresses only.
  if (!IsIPLiteral(host)) return true;
  return IsPublicServiceAddress(host);
}

Status validateConnectionEnvironment(std::string_view name, const environmentConfig& env,
                                     const environmentCatalog* catalog, bool oauth) {
  // With a host-injected key there is no OAuth client to check, so a fixed placeholder fills the
  // client argument and the entry's own CLIClientID may be empty.
  const std::string_view client = oauth ? std::string_view(env.CLIClientID) : kHostManagedClientID;
  if (!login::ValidateConfiguration(env.Issuer, env.MCPURL, client) ||
      (oauth && !validPublicClientID(env.CLIClientID)) || !validLane(env.BackendID)) {
    return errEnvironmentShape;
  }
  Result<login::CanonicalURL> issuer = login::CanonicalHTTPS(env.Issuer);
  Result<login::CanonicalURL> resource = login::CanonicalHTTPS(env.MCPURL);
  if (!issuer || !resource) return errEnvironmentShape;
  // Credentials obtained from the issuer are meant for the resource, so both must share a host.
  // The path must be exactly kMCPPath; another endpoint on the same host is refused.
  if (issuer->Host != resource->Host || resource->Path != kMCPPath) return errSameOrigin;
  // Development stops here: it may have a lane and an internal host, both of which the checks
  // below refuse for pre and prod. Checks meant for dev as well must go above this line.
  if (name == "dev") return Ok();
  if (!env.BackendID.empty()) return errPublicLane;

  std::string_view host = resource->Hostname;
  // An IPv6 literal in a URL is bracketed, so "[::1]" becomes "::1" before the address test. The
  // length test comes first because front() and back() need a non-empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The domain is sought anywhere in the host, so its subdomains are refused too, and so is any
  // longer name that merely contains it. Likewise the localhost test is a prefix match.
  if (contains(host, kInternalDevelopmentDomain) || host.starts_with("localhost") ||
      !publicAddress(host)) {
    return errInternalEndpoint;
  }

  static const environmentConfig& kEmbeddedDev = *new environmentConfig([] {
    Result<environmentCatalog> embedded = decodeEnvironments(kEmbeddedEnvironments);
    return embedded && embedded->contains("dev") ? embedded->at("dev") : environmentConfig{};
  }());
  // Stays empty when no catalogue is given or it has no dev entry. An empty client ID then cannot
  // match, because validPublicClientID has already required at least one character of
  // env.CLIClientID.
  environmentConfig catalog_dev;
  if (catalog != nullptr) {
    if (auto it = catalog->find("dev"); it != catalog->end()) catalog_dev = it->second;
  }
  // Both development entries count: a client configuration may define a dev of its own, and pre or
  // prod must differ from that one as well as from the embedded one. One shared value, be it
  // issuer, endpoint or OAuth client, is enough to refuse.
  for (const environmentConfig* dev :
       {&kEmbeddedDev, static_cast<const environmentConfig*>(&catalog_dev)}) {
    if (env.Issuer == dev->Issuer || env.MCPURL == dev->MCPURL ||
        (oauth && env.CLIClientID == dev->CLIClientID)) {
      return errDevReuse;
    }
  }
  return Ok();
}

Status ValidateCompiledSelection(const connection& c, const BuildSettings& settings) {
  if (settings.ReleaseEnvironment.empty()) return Ok();
  Result<releaseEnvironment> tuple = compiledEnvironment(settings);
  if (!tuple) return errReleaseConfiguration;
  // A dev release places no limit on the selection here; ConfigureEnvironment still requires the
  // name to be in the catalogue it ends up using.
  if (tuple->Name == "dev") return Ok();
  // A pre or prod build may still select dev, but an issuer override must then be the development
  // issuer exactly. With a prod tuple, selecting pre falls through to the next test and is a
  // mismatch.
  if (c.environment == "dev") {
    if (!c.issuer.empty() && c.issuer != devEnvironment().issuer()) return errEnvironmentMismatch;
    return Ok();
  }
  if (c.environment != tuple->Name || (!c.issuer.empty() && c.issuer != tuple->issuer()) ||
      !c.backendID.empty()) {
    return errEnvironmentMismatch;
  }
  return Ok();
}

Result<std::string> readClientConfiguration(const std::string& path) {
  struct stat before {};
  // lstat examines the name itself, so a link shows up as a link and fails S_ISREG. Device and
  // inode are kept in before for the comparison after opening.
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) ||
      before.st_size > static_cast<off_t>(kMaxClientConfigBytes)) {
    return Fail(errClientConfigFile);
  }
  // O_NOFOLLOW: a link put in place since the examination is not followed; O_NONBLOCK: nor does a
  // FIFO put there block the command (the identity check below refuses both).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(errClientConfigOpen);
  // Closes the descriptor on every return from here on, including the early ones in the read loop.
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } close_on_exit{fd};
  struct stat opened {};
  // The name could have been pointed at another file between lstat and open. An equal device and
  // inode show that the descriptor refers to the file that was examined.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return Fail(errClientConfigChanged);
  }
  std::string content;
  std::array<char, 8192> buf;
  // Reads up to one byte past the limit, because the file may have grown since its size was taken.
  // At 65536 bytes want is 65537 - 65536 = 1; if that byte arrives, the content is too large. As
  // want is never 0 inside the loop, a read of 0 means end of file.
  while (content.size() <= kMaxClientConfigBytes) {
    const size_t want = std::min(buf.size(), kMaxClientConfigBytes + 1 - content.size());
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again and
      // nothing is lost.
      if (errno == EINTR) continue;
      return Fail(errClientConfigSize);
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<size_t>(n));
  }
  if (content.size() > kMaxClientConfigBytes) return Fail(errClientConfigSize);
  return content;
}

// getenv is called without a test, so it must not be empty; ConfigureEnvironment substitutes
// ProcessGetenv() for an empty one.
Result<std::string> UserConfigDir(const Getenv& getenv) {
  std::string dir = getenv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = getenv("HOME");
    if (dir.empty()) return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    return dir + "/.config";
  }
  // A relative directory would make the credential path depend on the current directory, so it is
  // an error and does not fall back to HOME.
  if (dir.front() != '/') return Fail(Error::New("path in $XDG_CONFIG_HOME is relative"));
  return dir;
}

Status ConfigureEnvironment(connection& c, const BuildSettings& settings, const Getenv& getenv) {
  if (Status st = ValidateCompiledSelection(c, settings); !st) return Fail(st.error());
  if (!validEnvironmentName(c.environment)) return errChooseEnvironment;
  // An injected key changes three things below: which configuration file is accepted, whether a
  // CLI client is required, and whether a profile path is derived.
  const bool host_managed = !c.injectedKey.empty();

  std::string text(buildCatalogText(settings));
  const bool compiled = !settings.ReleaseEnvironment.empty();
  releaseEnvironment tuple;
  if (compiled) {
    Result<releaseEnvironment> decoded = compiledEnvironment(settings);
    if (!decoded) return errReleaseConfiguration;
    tuple = *decoded;
    // A release build with no other catalogue uses its own tuple plus dev. For a dev tuple the
    // second assignment replaces the first, leaving just dev, so selecting prod ends in
    // errAbsentEnvironment.
    if (settings.EnvironmentConfigJSON.empty() && c.configPath.empty()) {
      environmentCatalog pinned;
      pinned["dev"] = devEnvironment().canonical();
      pinned[tuple.Name] = tuple.canonical();
      text = encodeEnvironments(pinned);
    }
  }

  // The host that injects the key also decides where it may go: only its own client
  // configuration (ZELNOR_CLIENT_CONFIG), never one chosen on the command line.
  if (host_managed && c.configPath != c.hostConfigPath) return errHostManagedClientConfig;
  // The file replaces the whole catalogue text and is not merged with it: an environment the file
  // omits is absent even if the build knows it.
  if (!c.configPath.empty()) {
    Result<std::string> content = readClientConfiguration(c.configPath);
    if (!content) return Fail(content.error());
    text = std::move(*content);
  }

  Result<environmentCatalog> catalog = decodeEnvironments(text);
  if (!catalog) return Fail(catalog.error());
  auto found = catalog->find(c.environment);
  if (found == catalog->end()) return errAbsentEnvironment;
  environmentConfig entry = found->second;
  const bool dev = c.environment == "dev";

  // The catalogue may come from a file or the build settings, so the entry is compared again with
  // the compiled tuple. The lane is not compared for dev, and the plugin fields matter only to a
  // plugin profile.
  if (compiled && tuple.Name != "dev") {
    const environmentConfig expected = dev ? devEnvironment().canonical() : tuple.canonical();
    if (entry.Issuer != expected.Issuer || entry.MCPURL != expected.MCPURL ||
        entry.CLIClientID != expected.CLIClientID ||
        (!dev && entry.BackendID != expected.BackendID) ||
        (c.pluginProfile && (entry.PluginClientID != expected.PluginClientID ||
                             entry.PluginCallbackURI != expected.PluginCallbackURI))) {
      return errEnvironmentMismatch;
    }
  }

  // The override comes after the comparison with the tuple, since ValidateCompiledSelection has
  // already checked c.issuer. It comes before the connection check, so an override on another host
  // than the endpoint is refused there.
  if (!c.issuer.empty()) entry.Issuer = c.issuer;

  // Collects the blanks so that one message names them together. With the embedded catalogue, pre
  // gives "issuer, mcp_url, cli_client_id" and prod just "cli_client_id"; with an injected key
  // prod has nothing missing.
  std::vector<std::string_view> missing;
  if (entry.Issuer.empty()) missing.push_back("issuer");
  if (entry.MCPURL.empty()) missing.push_back("mcp_url");
  if (entry.CLIClientID.empty() && !host_managed) missing.push_back("cli_client_id");
  if (!missing.empty()) {
    std::string list;
    for (std::string_view m : missing) {
      if (!list.empty()) list += ", ";
      list += m;
    }
    return Errorf(
        "Environment %s is incomplete: configure %s in --client-config / ZELNOR_CLIENT_CONFIG; "
        "obtain registered public values from your operator; no DEV fallback",
        c.environment, list);
  }

  if (Status st = validateConnectionEnvironment(c.environment, entry, &*catalog, !host_managed);
      !st) {
    return Fail(st.error());
  }
  // entry.BackendID was checked above, but c.backendID is a separate override and needs its own
  // test. For dev it is accepted and left in c; it is not copied into c.selected here.
  if (!dev && !c.backendID.empty()) return errBackendOverride;

  // Written once the entry has passed its checks, but the profile and plugin steps below can still
  // fail, so callers should use c.selected only after success.
  c.selected = entry;
  // A profile chosen by the caller is kept. Otherwise, with HOME=/home/u, no XDG_CONFIG_HOME and
  // prod, the path is /home/u/.config/zelnor/prod/credential.json. Separate directories and file
  // names keep environments, and plugin and command-line credentials, from overwriting each other.
  if (!host_managed && c.profile.empty()) {
    Result<std::string> dir = UserConfigDir(getenv ? getenv : ProcessGetenv());
    if (!dir) return errProfileDirectory;
    c.profile = files::CleanPath(*dir + "/zelnor/" + c.environment + "/" +
                                 (c.pluginProfile ? "plugin-credential.json" : "credential.json"));
  }
  if (c.pluginProfile && !host_managed) {
    if (entry.PluginClientID.empty() || entry.PluginClientID == entry.CLIClientID) {
      return errPluginClient;
    }
    // Later steps read the client from CLIClientID, so a plugin profile puts its own client there.
    // entry keeps the original, which is why the test above compares within entry.
    c.selected.CLIClientID = entry.PluginClientID;
  }
  return Ok();
}

// ---- reporting ----------------------------------------------------------------------------------

int ConfigurationFailure(const Writer& w, const Error& err) {
  std::string_view code = "ENVIRONMENT_CONFIG_INVALID";
  // Is() compares identity, so these two errors must be passed on unwrapped to keep their codes;
  // any other error gets the general one.
  if (err.Is(errReleaseConfiguration)) {
    code = "INVALID_RELEASE_CONFIG";
  } else if (err.Is(errEnvironmentMismatch)) {
    code = "ENVIRONMENT_MISMATCH";
  }
  return WriteError(w, kExitUsage, code, err.Text());
}

std::map<std::string, std::string> VersionInformation(const connection& c,
                                                      const BuildSettings& settings) {
  std::map<std::string, std::string> info = {{"name", "zelnor"},
                                             {"transport", "mcp"},
                                             {"version", BuildVersion(settings)},
                                             {"revision", settings.BuildRevision},
                                             {"environment", c.environment}};
  // This path uses the build's catalogue and does not read c.configPath, so the values shown may
  // differ from those of a client configuration file. For a blank entry such as the embedded pre,
  // issuer and resource are present but empty.
  if (settings.ReleaseEnvironment.empty()) {
    Result<environmentCatalog> catalog = decodeEnvironments(buildCatalogText(settings));
    if (catalog) {
      if (auto it = catalog->find(c.environment); it != catalog->end()) {
        info["issuer"] = it->second.Issuer;
        info["resource"] = it->second.MCPURL;
      }
    }
    return info;
  }
  Result<releaseEnvironment> tuple = compiledEnvironment(settings);
  // A broken tuple still yields a record, just without issuer and resource, so the version can be
  // printed for a build that cannot connect.
  if (!tuple) return info;
  // Apart from dev, the tuple is shown whatever was requested: with a prod tuple and c.environment
  // "pre", the record says prod. The reference may point into tuple, which therefore has to stay
  // in scope.
  const releaseEnvironment& shown =
      c.environment == "dev" && tuple->Name != "dev" ? devEnvironment() : *tuple;
  info["environment"] = shown.Name;
  info["issuer"] = shown.issuer();
  info["resource"] = shown.resource();
  return info;
}

int Environments::failConfiguration(const Writer& errOut, const Error& err) const {
  // An empty std::function would throw when called, hence the test. The fallback gives the same
  // general code for every error, including the two that ConfigurationFailure tells apart.
  if (configurationFailure) return configurationFailure(errOut, err);
  return WriteError(errOut, kExitUsage, "ENVIRONMENT_CONFIG_INVALID", err.Text());
}

}  // namespace zelnor::capabilitycli
