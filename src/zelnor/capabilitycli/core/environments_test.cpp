/*
 * Checks how an environment is chosen and validated, from decoding a catalogue or compiled tuple
 * up to the connection that ConfigureEnvironment fills in. Inputs are built in memory: ReleaseJSON
 * text passes through Release into a base64 build setting, Entry values pass through CatalogJSON
 * into a catalogue, and a Selection passes through Make into a connection. Environment variables
 * come from maps instead of the process, so a developer's own settings cannot change a result.
 * Many tests are tables whose rows hold the expected text or code, an empty one meaning that the
 * input is accepted. Official dev values are read from the embedded catalogue, so they are not
 * repeated here.
 */
#include "zelnor/capabilitycli/core/environments.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/capabilitycli/core/environments_internal.h"

namespace zelnor::capabilitycli {
namespace {

// Has no trailing slash, because Entry and the tests append "/" for the issuer and
// "/multimodal/mcp" for the endpoint. It must equal the origin of the embedded prod entry, which
// EmbeddedCatalogue compares with it.
constexpr std::string_view kProdOrigin = "https://app.zelnor.example";
// The two prod client IDs must differ from each other and from the embedded dev clients. A tuple
// with equal IDs, or with a dev one, is refused, so a clash here would break every test that
// starts from ProdRelease.
constexpr std::string_view kProdCLI = "prodC7kM2qW9eR4tY6uI1oP3aS5dF8gH0";
constexpr std::string_view kProdPlugin = "prodP2lK9jH4gF6dS1aZ7xC3vB8nM5qW0";

// The expected messages are compared in full, so a change of wording or punctuation in the
// implementation has to be made here as well.
constexpr std::string_view kChooseMessage =
    "Choose --environment dev, pre or prod (or ZELNOR_ENVIRONMENT); no environment fallback is "
    "allowed";
constexpr std::string_view kCatalogMessage =
    "Client configuration must contain one or more dev/pre/prod entries, each with string issuer, "
    "mcp_url, cli_client_id, plugin_client_id, backend_id and plugin_callback_uri; no duplicate or "
    "unknown fields";
constexpr std::string_view kBoundedFileMessage =
    "Client configuration must be a bounded regular non-symlink JSON file";
constexpr std::string_view kShapeMessage =
    "Selected environment requires canonical HTTPS URLs, a public CLI client ID and valid "
    "backend_id; correct the client configuration";
constexpr std::string_view kSameOriginMessage =
    "Issuer root and /multimodal/mcp resource must use the same canonical HTTPS environment "
    "origin";
constexpr std::string_view kLaneMessage =
    "Public PRE/PROD environments cannot contain a DEV backend_id routing header";
constexpr std::string_view kInternalMessage =
    "Public PRE/PROD environments cannot use internal DEV or private IP endpoints";
constexpr std::string_view kReuseMessage =
    "Public PRE/PROD environments need their own origin and CLI client ID; reusing DEV settings is "
    "not allowed";
constexpr std::string_view kBackendOverrideMessage =
    "Public PRE/PROD profiles do not accept backend routing overrides; use explicit direct "
    "connection mode for advanced routing";
constexpr std::string_view kPluginMessage = "Plugin requires a separate registered OAuth client";
constexpr std::string_view kAbsentMessage =
    "Selected environment is absent from client configuration; add it explicitly, never fall back "
    "to DEV";

// The lambda holds its own copy of the map, so the getter stays valid after the argument is gone.
// A missing name gives an empty string, which makes an unset variable and an empty one look the
// same to the code under test.
Getenv Env(std::map<std::string, std::string> env) {
  return [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}
// Sets HOME alone, so a default profile path has to come out below /home/u/.config and not below
// XDG_CONFIG_HOME.
const Getenv kHome = Env({{"HOME", "/home/u"}});

// Builds the five-key tuple by plain concatenation without escaping, so the arguments must not
// contain quotes or backslashes. The text ends exactly with "}", which CompiledEnvironment relies
// on when it cuts the last character to append one more member.
std::string ReleaseJSON(std::string_view name, std::string_view origin, std::string_view cli,
                        std::string_view plugin, std::string_view lane) {
  return "{\"environment\":\"" + std::string(name) + "\",\"origin\":\"" + std::string(origin) +
         "\",\"cli_client_id\":\"" + std::string(cli) + "\",\"plugin_client_id\":\"" +
         std::string(plugin) + "\",\"backend_id\":\"" + std::string(lane) + "\"}";
}

// Encodes any text, even broken JSON, so that a case gets past the base64 step and fails at a
// later one. For example, Release("{") is good base64 around a truncated object.
BuildSettings Release(std::string_view json) {
  BuildSettings s;
  s.ReleaseEnvironment = Base64Encode(json);
  return s;
}

// The lane is empty because a prod tuple that carries one is refused.
BuildSettings ProdRelease() {
  return Release(ReleaseJSON("prod", kProdOrigin, kProdCLI, kProdPlugin, ""));
}

// Takes an origin without a trailing slash and derives both URLs from it, so they share one origin
// unless a test changes a field afterwards. The defaults form a valid public entry once an origin
// is given.
environmentConfig Entry(std::string_view origin, std::string_view cli = "preCli0123456789",
                        std::string_view plugin = "prePlugin0123456", std::string_view lane = "") {
  // The values are positional: issuer, MCP URL, CLI client, plugin client, lane, callback. The
  // fields all take strings, so reordering them in environmentConfig would still compile and
  // silently swap values here.
  return environmentConfig{std::string(origin) + "/", std::string(origin) + "/multimodal/mcp",
                           std::string(cli),          std::string(plugin),
                           std::string(lane),         "http://127.0.0.1:8766/callback"};
}

// Gets the machine-readable code by rendering the error through ConfigurationFailure and cutting
// the value out of the JSON it writes. This tests what a user of the command sees, not only the
// error object.
std::string CodeOf(const Error& err) {
  std::string out;
  ConfigurationFailure(
      [&out](std::string_view b) {
        out.append(b);
        return Ok();
      },
      err);
  const std::string marker = "\"code\":\"";
  size_t at = out.find(marker);
  // Without a code the whole output is returned, so a failed comparison prints what was really
  // written.
  if (at == std::string::npos) return out;
  at += marker.size();
  // The second argument is a length, so the start is subtracted. With the marker at 10 and 8
  // characters long, the value starts at 18; ENVIRONMENT_MISMATCH has its closing quote at 38,
  // which gives 20 characters.
  return out.substr(at, out.find('"', at) - at);
}

// A temporary directory, removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen suffix over the six X characters in place, so it needs a writable
    // buffer and not a literal.
    std::string pattern = ::testing::TempDir() + "envs.XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  // The order matters because rmdir removes only empty directories: files and links go first, then
  // subdirectories from newest to oldest, then the root. unlink removes a link itself and leaves
  // its target alone.
  ~TempDir() {
    for (const std::string& f : files_) ::unlink(f.c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
    ::rmdir(path_.c_str());
  }
  std::string Write(std::string_view name, std::string_view content) {
    std::string p = path_ + "/" + std::string(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller can open the path. Binary mode keeps the byte count exact, which the 64 KiB cases
    // need. Writing a name twice replaces the earlier content.
    std::ofstream(p, std::ios::binary) << content;
    files_.push_back(p);
    return p;
  }
  std::string Link(std::string_view name, const std::string& target) {
    std::string p = path_ + "/" + std::string(name);
    // The target is stored as given and need not exist. The link is recorded with the files, since
    // unlink and not rmdir removes it.
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    files_.push_back(p);
    return p;
  }
  std::string Dir(std::string_view name) {
    std::string p = path_ + "/" + std::string(name);
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    dirs_.push_back(p);
    return p;
  }

 private:
  std::string path_;
  // Full paths in order of creation. Directories are kept apart from files because they need rmdir
  // and a reverse walk.
  std::vector<std::string> files_, dirs_;
};

// Uses the production encoder, so tests built on it also depend on the encoder and the strict
// decoder agreeing. Malformed catalogues have to be written out by hand instead.
std::string CatalogJSON(const environmentCatalog& c) { return encodeEnvironments(c); }

// ---- embedded catalogue and build settings ------------------------------------------------------

TEST(EnvironmentsTest, EmbeddedCatalogue) {
  Result<environmentCatalog> catalog = decodeEnvironments(embeddedEnvironments());
  ZELNOR_ASSERT_OK(catalog);
  // The decoder accepts only the keys dev, pre and prod, each once, so a size of 3 means that all
  // are present and the at() calls below cannot throw.
  ASSERT_EQ(catalog->size(), 3u);
  const environmentConfig& dev = catalog->at("dev");
  EXPECT_EQ(dev.CLIClientID.size(), 32u);
  EXPECT_EQ(dev.PluginClientID.size(), 32u);
  EXPECT_NE(dev.CLIClientID, dev.PluginClientID);
  EXPECT_EQ(dev.BackendID.size(), 18u);
  EXPECT_EQ(dev.PluginCallbackURI, "http://127.0.0.1:8766/callback");
  // The issuer already ends with "/", so the path is appended without one.
  EXPECT_EQ(dev.MCPURL, dev.Issuer + "multimodal/mcp");
  EXPECT_NE(dev.Issuer.find(kInternalDevelopmentDomain), std::string::npos);
  // The pre entry exists but has every field empty. That is why choosing pre reports the values
  // still to be configured, and not an absent environment.
  EXPECT_EQ(catalog->at("pre"), environmentConfig{});
  const environmentConfig& prod = catalog->at("prod");
  EXPECT_EQ(prod.Issuer, std::string(kProdOrigin) + "/");
  EXPECT_EQ(prod.MCPURL, std::string(kProdOrigin) + "/multimodal/mcp");
  // The joined string is empty only when all four fields are, so one check covers them. The empty
  // CLI client is what later makes a plain prod selection incomplete.
  EXPECT_EQ(prod.CLIClientID + prod.PluginClientID + prod.BackendID + prod.PluginCallbackURI, "");
  // Two-space indented, in the encoder's own form.
  EXPECT_EQ(std::string(embeddedEnvironments()), encodeEnvironments(*catalog) + "\n");
  ZELNOR_EXPECT_OK(validateConnectionEnvironment("dev", dev, &*catalog, true));

  const releaseEnvironment& official = devEnvironment();
  EXPECT_EQ(official.Name, "dev");
  // The tuple stores the bare origin and the catalogue stores the issuer, which is the origin plus
  // "/".
  EXPECT_EQ(official.Origin + "/", dev.Issuer);
  EXPECT_EQ(official.ClientID, dev.CLIClientID);
  EXPECT_EQ(official.PluginClientID, dev.PluginClientID);
  EXPECT_EQ(official.BackendID, dev.BackendID);
  // canonical() rebuilds the URLs and the callback from the tuple, which holds neither, so
  // equality shows that nothing is lost between the two forms.
  EXPECT_EQ(official.canonical(), dev);
}

TEST(EnvironmentsTest, BuildVersionAndDefaultEnvironment) {
  BuildSettings s;
  EXPECT_EQ(BuildVersion(s), "0.1.0");
  EXPECT_EQ(DefaultEnvironment(s), "dev");
  s.BuildVersion = "1.4.0";
  s.DefaultEnvironment = "pre";
  EXPECT_EQ(BuildVersion(s), "1.4.0");
  EXPECT_EQ(DefaultEnvironment(s), "pre");
  // No DefaultEnvironment was set to prod here: the name comes from the compiled tuple.
  EXPECT_EQ(DefaultEnvironment(ProdRelease()), "prod");
  // A tuple that cannot be decoded does not supply a name, so the separate DefaultEnvironment
  // setting is used.
  BuildSettings broken = Release("{");
  broken.DefaultEnvironment = "pre";
  EXPECT_EQ(DefaultEnvironment(broken), "pre");
  // A build that sets nothing.
  EXPECT_EQ(CompiledBuildSettings().Version, "0.1.0");
}

// ---- version ------------------------------------------------------------------------------------

TEST(EnvironmentsTest, VersionInformation) {
  connection c;
  c.environment = "dev";
  const environmentConfig dev = devEnvironment().canonical();
  using Info = std::map<std::string, std::string>;
  // The whole map is compared, so an added or missing key fails too. Only the environment name is
  // set on the connection; the function does not need ConfigureEnvironment to have run first.
  EXPECT_EQ(VersionInformation(c, BuildSettings{}), (Info{{"environment", "dev"},
                                                          {"issuer", dev.Issuer},
                                                          {"name", "zelnor"},
                                                          {"resource", dev.MCPURL},
                                                          {"revision", ""},
                                                          {"transport", "mcp"},
                                                          {"version", "0.1.0"}}));
  c.environment = "pre";
  Info pre = VersionInformation(c, BuildSettings{});
  EXPECT_EQ(pre["issuer"], "");
  EXPECT_EQ(pre["resource"], "");
  ASSERT_TRUE(pre.contains("issuer"));
  c.environment = "staging";
  // A name outside the catalogue leaves the issuer key out altogether.
  EXPECT_FALSE(VersionInformation(c, BuildSettings{}).contains("issuer"));

  // The build's catalogue replaces the embedded one (never the client configuration file).
  BuildSettings custom;
  custom.EnvironmentConfigJSON = CatalogJSON({{"pre", Entry("https://pre.example.com")}});
  custom.BuildVersion = "2.0.0";
  custom.BuildRevision = std::string(40, 'a');
  c.environment = "pre";
  // The path names no file. The values below still come from the build's catalogue, which shows
  // that the result does not depend on the client configuration.
  c.configPath = "/nonexistent.json";
  Info built = VersionInformation(c, custom);
  EXPECT_EQ(built["issuer"], "https://pre.example.com/");
  EXPECT_EQ(built["version"], "2.0.0");
  EXPECT_EQ(built["revision"], std::string(40, 'a'));

  // A release build shows its own tuple, or the official development tuple for dev.
  c.environment = "prod";
  Info prod = VersionInformation(c, ProdRelease());
  EXPECT_EQ(prod["environment"], "prod");
  EXPECT_EQ(prod["issuer"], std::string(kProdOrigin) + "/");
  EXPECT_EQ(prod["resource"], std::string(kProdOrigin) + "/multimodal/mcp");
  c.environment = "dev";
  Info dev_in_prod = VersionInformation(c, ProdRelease());
  EXPECT_EQ(dev_in_prod["environment"], "dev");
  EXPECT_EQ(dev_in_prod["issuer"], dev.Issuer);
  c.environment = "pre";
  // Asking a prod release for pre reports prod, the name of its own tuple. Dev is the exception
  // shown above, because it has the official development tuple to report.
  EXPECT_EQ(VersionInformation(c, ProdRelease())["environment"], "prod");
  Info broken = VersionInformation(c, Release("not base64!"));
  // A tuple that cannot be decoded leaves five of the usual seven entries, and the requested name
  // is reported unchanged. The size must be checked before the next line, since operator[] on a
  // map inserts a missing key.
  EXPECT_EQ(broken.size(), 5u);
  EXPECT_EQ(broken["environment"], "pre");
}

// ---- release tuple ------------------------------------------------------------------------------

TEST(EnvironmentsTest, CompiledEnvironment) {
  Result<releaseEnvironment> none = compiledEnvironment(BuildSettings{});
  ZELNOR_ASSERT_OK(none);
  // With nothing compiled in, the result is the official development tuple and not an error.
  EXPECT_EQ(*none, devEnvironment());
  Result<releaseEnvironment> prod = compiledEnvironment(ProdRelease());
  ZELNOR_ASSERT_OK(prod);
  EXPECT_EQ(prod->Name, "prod");
  EXPECT_EQ(prod->canonical(),
            (environmentConfig{std::string(kProdOrigin) + "/",
                               std::string(kProdOrigin) + "/multimodal/mcp", std::string(kProdCLI),
                               std::string(kProdPlugin), "", "http://127.0.0.1:8766/callback"}));
  const releaseEnvironment& dev = devEnvironment();
  // A dev release may carry its own lane: only its origin and clients have to match the official
  // ones, as the later dev rows show.
  Result<releaseEnvironment> dev_release = compiledEnvironment(
      Release(ReleaseJSON("dev", dev.Origin, dev.ClientID, dev.PluginClientID, "otherlane")));
  ZELNOR_ASSERT_OK(dev_release);
  EXPECT_EQ(dev_release->BackendID, "otherlane");

  const std::string manifest = "invalid release manifest";
  const std::string compiled = "invalid compiled release environment";
  const std::string good = ReleaseJSON("prod", kProdOrigin, kProdCLI, kProdPlugin, "");
  struct Case {
    std::string name;
    BuildSettings settings;
    std::string text;
  };
  // The oversized row puts 4100 spaces before the closing brace. Spaces are legal there, so the
  // size limit alone can refuse it. The messages also show at which stage a tuple stops: a
  // manifest that cannot be decoded, a malformed tuple, a wrong name, a dev mismatch, or the
  // checks shared with catalogue entries. A dev plugin client has its own message, while a dev CLI
  // client is caught by the shared reuse check.
  std::vector<Case> cases = {
      {"not base64",
       [] {
         BuildSettings s;
         s.ReleaseEnvironment = "***";
         return s;
       }(),
       manifest},
      {"base64 of more than 4096 bytes",
       Release(good.substr(0, good.size() - 1) + std::string(4100, ' ') + "}"), manifest},
      {"not an object", Release("[]"), manifest},
      {"missing backend_id",
       Release("{\"environment\":\"prod\",\"origin\":\"https://app.zelnor.example\","
               "\"cli_client_id\":\"a\",\"plugin_client_id\":\"b\"}"),
       manifest},
      {"unknown key", Release(good.substr(0, good.size() - 1) + ",\"extra\":\"x\"}"), manifest},
      {"repeated key", Release(good.substr(0, good.size() - 1) + ",\"backend_id\":\"\"}"),
       manifest},
      {"number value",
       Release("{\"environment\":\"prod\",\"origin\":\"https://app.zelnor.example\","
               "\"cli_client_id\":\"a\",\"plugin_client_id\":\"b\",\"backend_id\":1}"),
       manifest},
      {"null value",
       Release("{\"environment\":\"prod\",\"origin\":\"https://app.zelnor.example\","
               "\"cli_client_id\":\"a\",\"plugin_client_id\":\"b\",\"backend_id\":null}"),
       manifest},
      {"trailing data", Release(good + " {}"), manifest},
      {"origin ending with /",
       Release(ReleaseJSON("prod", "https://app.zelnor.example/", kProdCLI, kProdPlugin, "")),
       compiled},
      {"origin with a port",
       Release(ReleaseJSON("prod", "https://app.zelnor.example:8443", kProdCLI, kProdPlugin, "")),
       compiled},
      {"origin with user information",
       Release(ReleaseJSON("prod", "https://u@app.zelnor.example", kProdCLI, kProdPlugin, "")),
       compiled},
      {"http origin",
       Release(ReleaseJSON("prod", "http://app.zelnor.example", kProdCLI, kProdPlugin, "")),
       compiled},
      {"upper-case host",
       Release(ReleaseJSON("prod", "https://App.zelnor.example", kProdCLI, kProdPlugin, "")),
       compiled},
      {"single-label host",
       Release(ReleaseJSON("prod", "https://zelnor", kProdCLI, kProdPlugin, "")), compiled},
      {"equal client IDs", Release(ReleaseJSON("prod", kProdOrigin, kProdCLI, kProdCLI, "")),
       compiled},
      {"client ID with a dot", Release(ReleaseJSON("prod", kProdOrigin, "a.b", kProdPlugin, "")),
       compiled},
      {"unknown name", Release(ReleaseJSON("staging", kProdOrigin, kProdCLI, kProdPlugin, "")),
       "invalid release environment name"},
      {"dev tuple with another origin",
       Release(ReleaseJSON("dev", kProdOrigin, dev.ClientID, dev.PluginClientID, "")),
       "DEV release origin and clients must match the official DEV configuration"},
      {"dev tuple with another client",
       Release(ReleaseJSON("dev", dev.Origin, kProdCLI, dev.PluginClientID, "")),
       "DEV release origin and clients must match the official DEV configuration"},
      {"prod tuple with the dev plugin client",
       Release(ReleaseJSON("prod", kProdOrigin, kProdCLI, dev.PluginClientID, "")),
       "public release must not inherit DEV client registration"},
      {"prod tuple with a lane",
       Release(ReleaseJSON("prod", kProdOrigin, kProdCLI, kProdPlugin, "lane1")),
       std::string(kLaneMessage)},
      {"prod tuple on the dev origin",
       Release(ReleaseJSON("prod", dev.Origin, kProdCLI, kProdPlugin, "")),
       std::string(kInternalMessage)},
      {"prod tuple with the dev CLI client",
       Release(ReleaseJSON("prod", kProdOrigin, dev.ClientID, kProdPlugin, "")),
       std::string(kReuseMessage)},
  };
  for (const Case& c : cases) {
    Result<releaseEnvironment> r = compiledEnvironment(c.settings);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    // Every networked command then fails with INVALID_RELEASE_CONFIG.
    connection conn;
    // Prod matches the name in many of the rows, but the code must be INVALID_RELEASE_CONFIG even
    // where it does not match: a broken tuple is reported before any comparison with the
    // selection.
    conn.environment = "prod";
    Status st = ValidateCompiledSelection(conn, c.settings);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(CodeOf(st.error()), "INVALID_RELEASE_CONFIG") << c.name;
    // The full configuration step must stop at the same point, so a broken release never goes on
    // to a catalogue.
    st = ConfigureEnvironment(conn, c.settings, kHome);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(CodeOf(st.error()), "INVALID_RELEASE_CONFIG") << c.name;
  }
}

TEST(EnvironmentsTest, CompiledSelection) {
  struct Case {
    std::string name;
    // An empty issuer or lane means that the user gave no override.
    std::string environment, issuer, lane;
    std::string code;  // empty: accepted
  };
  const std::string dev_issuer = devEnvironment().issuer();
  const std::string prod_issuer = std::string(kProdOrigin) + "/";
  // The issuer is compared as exact text, so leaving out the final slash is a mismatch. A prod
  // build refuses any lane, whereas its dev selection accepts one and checks only the issuer,
  // against the official development value.
  std::vector<Case> cases = {
      {"prod", "prod", "", "", ""},
      {"prod with its own issuer", "prod", prod_issuer, "", ""},
      {"pre in a prod build", "pre", "", "", "ENVIRONMENT_MISMATCH"},
      {"another issuer", "prod", "https://evil.example/", "", "ENVIRONMENT_MISMATCH"},
      {"issuer without the slash", "prod", std::string(kProdOrigin), "", "ENVIRONMENT_MISMATCH"},
      {"any lane with prod", "prod", "", "x", "ENVIRONMENT_MISMATCH"},
      {"dev is allowed", "dev", "", "lane", ""},
      {"dev with the dev issuer", "dev", dev_issuer, "", ""},
      {"dev with another issuer", "dev", prod_issuer, "", "ENVIRONMENT_MISMATCH"},
      {"an unknown name", "staging", "", "", "ENVIRONMENT_MISMATCH"},
  };
  for (const Case& c : cases) {
    connection conn;
    conn.environment = c.environment;
    conn.issuer = c.issuer;
    conn.backendID = c.lane;
    Status st = ValidateCompiledSelection(conn, ProdRelease());
    if (c.code.empty()) {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      // The error itself is compared as well as its code, because the code follows from the
      // error's identity and not from its wording; the ConfigurationFailure test shows the
      // difference.
      EXPECT_TRUE(st.error() == errEnvironmentMismatch) << c.name;
      EXPECT_EQ(CodeOf(st.error()), c.code) << c.name;
    }
    // Without a compiled tuple, and with a dev tuple, nothing is pinned.
    ZELNOR_EXPECT_OK(ValidateCompiledSelection(conn, BuildSettings{})) << c.name;
    const releaseEnvironment& dev = devEnvironment();
    ZELNOR_EXPECT_OK(ValidateCompiledSelection(
        conn, Release(ReleaseJSON("dev", dev.Origin, dev.ClientID, dev.PluginClientID, ""))))
        << c.name;
  }
}

// ---- catalogue decoding -------------------------------------------------------------------------

TEST(EnvironmentsTest, DecodeEnvironmentsIsStrict) {
  // All six values are empty and the entry still decodes. The decoder checks form only; missing
  // values are found later, when an environment is selected.
  const std::string entry =
      R"({"issuer":"","mcp_url":"","cli_client_id":"","plugin_client_id":"","backend_id":"","plugin_callback_uri":""})";
  // Drops the entry's closing brace so that a row can append another member. Those rows therefore
  // end with two braces, one for the entry and one for the catalogue.
  const std::string without_last = entry.substr(0, entry.size() - 1);
  ZELNOR_ASSERT_OK(decodeEnvironments("{\"pre\":" + entry + "}"));
  // Whitespace around the object is allowed and the entries may come in any order.
  ZELNOR_ASSERT_OK(decodeEnvironments(" {\"pre\":" + entry + ",\"dev\":" + entry + "}\n\t "));
  // The null row replaces the first pair of adjacent quotes, which is the issuer's value, and
  // skips 2 characters to do so. The size row adds 65536 spaces after a valid object; trailing
  // space is legal, so the limit alone refuses it.
  std::vector<std::pair<std::string, std::string>> bad = {
      {"a field outside the six", "{\"pre\":" + without_last + ",\"extra\":\"\"}}"},
      {"a repeated field", "{\"pre\":" + without_last + ",\"issuer\":\"\"}}"},
      {"a duplicate environment", "{\"pre\":" + entry + ",\"pre\":" + entry + "}"},
      {"a null value", "{\"pre\":" + without_last.substr(0, without_last.find("\"\"")) + "null" +
                           without_last.substr(without_last.find("\"\"") + 2) + "}}"},
      {"a number value",
       R"({"pre":{"issuer":1,"mcp_url":"","cli_client_id":"","plugin_client_id":"","backend_id":"","plugin_callback_uri":""}})"},
      {"a nested value",
       R"({"pre":{"issuer":{},"mcp_url":"","cli_client_id":"","plugin_client_id":"","backend_id":"","plugin_callback_uri":""}})"},
      {"a missing field",
       R"({"pre":{"mcp_url":"","cli_client_id":"","plugin_client_id":"","backend_id":"","plugin_callback_uri":""}})"},
      {"another environment key", "{\"staging\":" + entry + "}"},
      {"an upper-case environment key", "{\"PRE\":" + entry + "}"},
      {"an empty object", "{}"},
      {"an entry that is not an object", "{\"pre\":\"x\"}"},
      {"an array", "[" + entry + "]"},
      {"trailing data", "{\"pre\":" + entry + "} {}"},
      {"truncated", "{\"pre\":" + entry},
      {"empty text", ""},
      {"more than 64 KiB", "{\"pre\":" + entry + "}" + std::string(65536, ' ')},
  };
  for (const auto& [name, text] : bad) {
    Result<environmentCatalog> r = decodeEnvironments(text);
    ASSERT_FALSE(r.has_value()) << name;
    // Every kind of damage gives the same message, so the row name is what tells the cases apart
    // in a failure.
    EXPECT_EQ(r.error().Text(), kCatalogMessage) << name;
  }
}

// ---- one tuple ----------------------------------------------------------------------------------

TEST(EnvironmentsTest, ValidateConnectionEnvironment) {
  const environmentConfig dev = devEnvironment().canonical();
  // The embedded dev origin is internal and is refused for that reason before reuse is considered.
  // A dev entry on a public origin is needed to reach the reuse rule, and it has Entry's default
  // CLI client, which one row below repeats.
  const environmentCatalog with_public_dev = {{"dev", Entry("https://dev.example.com")}};
  struct Case {
    std::string name;
    std::string environment;
    environmentConfig env;
    // Null means that there is no catalogue to compare with; the embedded dev settings are still
    // compared.
    const environmentCatalog* catalog;
    bool oauth;
    std::string_view message;  // empty: accepted
  };
  // Takes the entry by value and returns the changed copy, so the shared base entry stays as it
  // was for the other rows.
  auto with = [](environmentConfig e, auto change) {
    change(e);
    return e;
  };
  // Rows aim at one rule by keeping the others satisfied. The embedded dev origin has its lane
  // cleared, because a lane would be refused in pre as well; the reused file origin comes with a
  // CLI client of its own. Some inputs are judged by environment: localhost and a lane pass as dev
  // and fail as pre. The same-origin rule holds for dev too, and there a different port counts as
  // a different origin.
  std::vector<Case> cases = {
      {"a public pre entry", "pre", Entry("https://pre.example.com"), nullptr, true, ""},
      {"a public IP", "pre", Entry("https://8.8.8.8"), nullptr, true, ""},
      {"an explicit port", "pre", Entry("https://pre.example.com:8443"), nullptr, true, ""},
      {"the embedded dev entry as dev", "dev", dev, nullptr, true, ""},
      {"dev on localhost", "dev", Entry("https://localhost:8443"), nullptr, true, ""},
      {"dev with a lane", "dev", Entry("https://dev.example.com", "a", "b", "lane_1-x"), nullptr,
       true, ""},
      {"http", "pre",
       with(Entry("https://pre.example.com"),
            [](auto& e) { e.Issuer = "http://pre.example.com/"; }),
       nullptr, true, kShapeMessage},
      {"issuer with a path", "pre",
       with(Entry("https://pre.example.com"), [](auto& e) { e.Issuer += "x/"; }), nullptr, true,
       kShapeMessage},
      {"no CLI client", "pre", Entry("https://pre.example.com", ""), nullptr, true, kShapeMessage},
      {"no CLI client with an injected key", "pre", Entry("https://pre.example.com", ""), nullptr,
       false, ""},
      {"a CLI client with a space", "pre", Entry("https://pre.example.com", "a b"), nullptr, true,
       kShapeMessage},
      {"a CLI client with a colon", "pre", Entry("https://pre.example.com", "a:b"), nullptr, true,
       kShapeMessage},
      {"a lane with a dot", "dev", Entry("https://dev.example.com", "a", "b", "a.b"), nullptr, true,
       kShapeMessage},
      {"a lane of 129 characters", "dev",
       Entry("https://dev.example.com", "a", "b", std::string(129, 'l')), nullptr, true,
       kShapeMessage},
      {"path /mcp", "pre",
       with(Entry("https://pre.example.com"),
            [](auto& e) { e.MCPURL = "https://pre.example.com/mcp"; }),
       nullptr, true, kSameOriginMessage},
      {"hosts differ", "pre",
       with(Entry("https://pre.example.com"),
            [](auto& e) { e.MCPURL = "https://api.example.com/multimodal/mcp"; }),
       nullptr, true, kSameOriginMessage},
      {"ports differ", "dev",
       with(Entry("https://dev.example.com"),
            [](auto& e) { e.MCPURL = "https://dev.example.com:8443/multimodal/mcp"; }),
       nullptr, true, kSameOriginMessage},
      {"a lane in pre", "pre", Entry("https://pre.example.com", "a", "b", "lane"), nullptr, true,
       kLaneMessage},
      {"10.0.0.5", "pre", Entry("https://10.0.0.5"), nullptr, true, kInternalMessage},
      {"100.64.1.1", "pre", Entry("https://100.64.1.1"), nullptr, true, kInternalMessage},
      {"192.0.2.1", "prod", Entry("https://192.0.2.1"), nullptr, true, kInternalMessage},
      {"::ffff:10.0.0.5", "pre", Entry("https://[::ffff:10.0.0.5]"), nullptr, true,
       kInternalMessage},
      {"::1", "pre", Entry("https://[::1]"), nullptr, true, kInternalMessage},
      {"localhost", "pre", Entry("https://localhost"), nullptr, true, kInternalMessage},
      {"localhost with a suffix", "pre", Entry("https://localhost.example.com"), nullptr, true,
       kInternalMessage},
      {"the internal domain", "pre", Entry("https://api.zelnor-internal.example.org"), nullptr,
       true, kInternalMessage},
      {"the embedded dev origin", "pre", with(dev, [](auto& e) { e.BackendID.clear(); }), nullptr,
       true, kInternalMessage},
      {"the embedded dev CLI client", "pre",
       Entry("https://pre.example.com", devEnvironment().ClientID), nullptr, true, kReuseMessage},
      {"the embedded dev CLI client with an injected key", "pre",
       Entry("https://pre.example.com", devEnvironment().ClientID), nullptr, false, ""},
      {"the origin of the file's dev entry", "pre", Entry("https://dev.example.com", "other"),
       &with_public_dev, true, kReuseMessage},
      {"the CLI client of the file's dev entry", "prod",
       Entry("https://prod.example.com", "preCli0123456789"), &with_public_dev, true,
       kReuseMessage},
      {"own values beside a dev entry", "prod", Entry("https://prod.example.com", "prodcli"),
       &with_public_dev, true, ""},
  };
  for (const Case& c : cases) {
    Status st = validateConnectionEnvironment(c.environment, c.env, c.catalog, c.oauth);
    if (c.message.empty()) {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.message) << c.name;
    }
  }
}

TEST(EnvironmentsTest, PublicAddress) {
  // Hosts are given without the brackets that a URL puts around IPv6. Ranges are tested at their
  // edges: in the /10 range the second octet runs from 64 to 127, so 127 is refused and 128
  // accepted; in the /15 range 18 and 19 are refused and 20 accepted. An IPv4 address mapped into
  // IPv6 is judged by the IPv4 part.
  std::vector<std::pair<std::string, bool>> cases = {
      {"app.zelnor.example", true},
      {"8.8.8.8", true},
      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      {"0.0.0.0", false},
      {"127.0.0.1", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"169.254.1.1", false},
      {"10.0.0.5", false},
      {"172.16.0.1", false},
      {"192.168.1.1", false},
      {"::", false},
      {"::1", false},
      {"ff02::1", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"::ffff:10.0.0.5", false},
      // The special-purpose ranges, in the order they are tested.
      {"0.1.2.3", false},
      {"100.64.1.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"240.0.0.1", false},
      {"::ffff:100.64.1.1", false},
      {"100::1", false},
      {"100:0:0:1::1", true},
      {"2001::1", false},
      {"2001:1ff::1", false},
      {"2001:200::1", true},
      {"2001:db8::1", false},
      {"64:ff9b:1::1", false},
      {"64:ff9b::8.8.8.8", true},
      {"2002::1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(publicAddress(host), want) << host;
}

// ---- selection ----------------------------------------------------------------------------------

struct Selection {
  // Plain dev is the default, so an empty Selection is a valid request. The rows use designated
  // initialisers, which C++ requires in declaration order, so moving a field here can stop them
  // from compiling.
  std::string environment = "dev";
  std::string configPath;
  std::string issuer;
  std::string lane;
  std::string key;
  std::string profile;
  bool plugin = false;
};

connection Make(const Selection& s) {
  connection c;
  c.environment = s.environment;
  c.configPath = s.configPath;
  // The host path is set equal to the chosen path, so a Selection with both a key and a file is
  // not taken for a command line overriding the host. The test of that refusal uses
  // InitialConnection to set them apart.
  c.hostConfigPath = s.configPath;
  c.issuer = s.issuer;
  c.backendID = s.lane;
  c.injectedKey = s.key;
  c.profile = s.profile;
  c.pluginProfile = s.plugin;
  return c;
}

TEST(EnvironmentsTest, ConfigureEnvironmentWithoutBuildSettings) {
  connection c = Make({});
  ZELNOR_ASSERT_OK(ConfigureEnvironment(c, BuildSettings{}, kHome));
  EXPECT_EQ(c.selected, devEnvironment().canonical());
  EXPECT_EQ(c.profile, "/home/u/.config/zelnor/dev/credential.json");

  struct Case {
    std::string name;
    Selection selection;
    std::string message;
  };
  // The message lists only the values still missing. An issuer override removes issuer from the
  // list, and an injected key removes cli_client_id. For dev the override replaces the issuer but
  // not the MCP URL, so the two origins no longer agree.
  std::vector<Case> cases = {
      {"staging", {.environment = "staging"}, std::string(kChooseMessage)},
      {"empty", {.environment = ""}, std::string(kChooseMessage)},
      {"pre",
       {.environment = "pre"},
       "Environment pre is incomplete: configure issuer, mcp_url, cli_client_id in "
       "--client-config / ZELNOR_CLIENT_CONFIG; obtain registered public values from your "
       "operator; no DEV fallback"},
      {"prod",
       {.environment = "prod"},
       "Environment prod is incomplete: configure cli_client_id in --client-config / "
       "ZELNOR_CLIENT_CONFIG; obtain registered public values from your operator; no DEV "
       "fallback"},
      {"pre with an issuer override",
       {.environment = "pre", .issuer = "https://pre.example.com/"},
       "Environment pre is incomplete: configure mcp_url, cli_client_id in --client-config / "
       "ZELNOR_CLIENT_CONFIG; obtain registered public values from your operator; no DEV "
       "fallback"},
      {"pre with an injected key",
       {.environment = "pre", .key = "k"},
       "Environment pre is incomplete: configure issuer, mcp_url in --client-config / "
       "ZELNOR_CLIENT_CONFIG; obtain registered public values from your operator; no DEV "
       "fallback"},
      {"dev with another issuer",
       {.issuer = "https://other.example.com/"},
       std::string(kSameOriginMessage)},
  };
  for (const Case& tc : cases) {
    connection conn = Make(tc.selection);
    Status st = ConfigureEnvironment(conn, BuildSettings{}, kHome);
    ASSERT_FALSE(st.ok()) << tc.name;
    EXPECT_EQ(st.error().Text(), tc.message) << tc.name;
    EXPECT_EQ(CodeOf(st.error()), "ENVIRONMENT_CONFIG_INVALID") << tc.name;
  }

  // prod with a host-injected key passes completeness: no OAuth client is needed.
  connection injected = Make({.environment = "prod", .key = "k"});
  // This environment has no HOME, and looking for a profile directory would fail. Success
  // therefore shows that the lookup is skipped when the host supplies the key.
  Status st = ConfigureEnvironment(injected, BuildSettings{}, Env({}));
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(injected.selected.MCPURL, std::string(kProdOrigin) + "/multimodal/mcp");
  EXPECT_EQ(injected.profile, "");  // no profile path in host-managed mode
}

TEST(EnvironmentsTest, ConfigureEnvironmentFromTheBuildCatalogue) {
  BuildSettings s;
  // Holds pre alone. The later dev selection fails as absent although the embedded catalogue has a
  // dev entry, because the build's catalogue replaces it and is not merged with it.
  s.EnvironmentConfigJSON = CatalogJSON({{"pre", Entry("https://pre.example.com")}});
  connection c = Make({.environment = "pre"});
  ZELNOR_ASSERT_OK(ConfigureEnvironment(c, s, kHome));
  EXPECT_EQ(c.selected, Entry("https://pre.example.com"));
  EXPECT_EQ(c.profile, "/home/u/.config/zelnor/pre/credential.json");
  c = Make({.environment = "dev"});
  Status st = ConfigureEnvironment(c, s, kHome);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kAbsentMessage);
  c = Make({.environment = "pre", .lane = "lane"});
  st = ConfigureEnvironment(c, s, kHome);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kBackendOverrideMessage);
  // An object without entries is refused by the decoder, and the error is reported; the embedded
  // catalogue is not used in its place.
  s.EnvironmentConfigJSON = "{}";
  c = Make({.environment = "pre"});
  st = ConfigureEnvironment(c, s, kHome);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kCatalogMessage);
}

TEST(EnvironmentsTest, ProfilePath) {
  struct Case {
    std::string name;
    Getenv env;
    Selection selection;
    std::string profile;  // empty: the directory cannot be located
  };
  // A trailing slash in XDG_CONFIG_HOME does not produce a double one. A relative value is an
  // error even though HOME is set, so it is not skipped in favour of HOME. An explicit profile
  // needs neither variable.
  std::vector<Case> cases = {
      {"XDG_CONFIG_HOME",
       Env({{"XDG_CONFIG_HOME", "/x/cfg/"}, {"HOME", "/home/u"}}),
       {},
       "/x/cfg/zelnor/dev/credential.json"},
      {"HOME", kHome, {}, "/home/u/.config/zelnor/dev/credential.json"},
      {"plugin", kHome, {.plugin = true}, "/home/u/.config/zelnor/dev/plugin-credential.json"},
      {"--profile kept", Env({}), {.profile = "/p/own.json"}, "/p/own.json"},
      {"relative XDG_CONFIG_HOME", Env({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}), {}, ""},
      {"neither", Env({}), {}, ""},
  };
  for (const Case& tc : cases) {
    connection c = Make(tc.selection);
    Status st = ConfigureEnvironment(c, BuildSettings{}, tc.env);
    if (tc.profile.empty()) {
      ASSERT_FALSE(st.ok()) << tc.name;
      EXPECT_EQ(st.error().Text(), "Cannot locate private profile directory; use --profile")
          << tc.name;
    } else {
      ZELNOR_ASSERT_OK(st) << tc.name << ": " << st.error().Text();
      EXPECT_EQ(c.profile, tc.profile) << tc.name;
    }
  }
}

TEST(EnvironmentsTest, PluginProfile) {
  BuildSettings s;
  // The two entries break the plugin rule in different ways: pre uses one ID for both clients, and
  // prod has no plugin client. Both must give the same message.
  s.EnvironmentConfigJSON = CatalogJSON(
      {{"pre", Entry("https://pre.example.com", "preCli0123456789", "preCli0123456789")},
       {"prod", Entry("https://prod.example.com", "prodCli", "")}});
  for (std::string env : {"pre", "prod"}) {
    connection c = Make({.environment = env, .plugin = true});
    Status st = ConfigureEnvironment(c, s, kHome);
    ASSERT_FALSE(st.ok()) << env;
    EXPECT_EQ(st.error().Text(), kPluginMessage) << env;
  }
  connection c = Make({.plugin = true});
  ZELNOR_ASSERT_OK(ConfigureEnvironment(c, BuildSettings{}, kHome));
  // For a plugin profile the plugin client is put in the CLIClientID field and PluginClientID
  // keeps its value, so both fields end up equal.
  EXPECT_EQ(c.selected.CLIClientID, devEnvironment().PluginClientID);
  EXPECT_EQ(c.selected.PluginClientID, devEnvironment().PluginClientID);
  EXPECT_EQ(c.profile, "/home/u/.config/zelnor/dev/plugin-credential.json");
  // A host-injected key skips the plugin-client checks.
  c = Make({.environment = "pre", .key = "k", .plugin = true});
  // This is the pre entry refused above, with the same client in both fields; the injected key is
  // the only difference.
  ZELNOR_EXPECT_OK(ConfigureEnvironment(c, s, kHome));
}

TEST(EnvironmentsTest, IssuerOverrideReplacesTheEntry) {
  BuildSettings s;
  s.EnvironmentConfigJSON = CatalogJSON({{"pre", Entry("https://pre.example.com")}});
  // The override changes the issuer alone and leaves the entry's MCP URL on the old origin, so the
  // same-origin rule refuses the pair.
  connection c = Make({.environment = "pre", .issuer = "https://other.example.com/"});
  Status st = ConfigureEnvironment(c, s, kHome);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kSameOriginMessage);
  // An override equal to the entry's issuer, with its final slash, changes nothing and is
  // accepted.
  c = Make({.environment = "pre", .issuer = "https://pre.example.com/"});
  ZELNOR_EXPECT_OK(ConfigureEnvironment(c, s, kHome));
}

TEST(EnvironmentsTest, ReleaseBuildPinsItsTuple) {
  const BuildSettings prod = ProdRelease();
  connection c = Make({.environment = "prod"});
  ZELNOR_ASSERT_OK(ConfigureEnvironment(c, prod, kHome));
  EXPECT_EQ(c.selected, compiledEnvironment(prod)->canonical());
  // --environment dev pins to the official development tuple.
  c = Make({.environment = "dev"});
  ZELNOR_ASSERT_OK(ConfigureEnvironment(c, prod, kHome));
  EXPECT_EQ(c.selected, devEnvironment().canonical());
  // The plugin profile of the release uses the release's plugin client.
  c = Make({.environment = "prod", .plugin = true});
  ZELNOR_ASSERT_OK(ConfigureEnvironment(c, prod, kHome));
  // The release's plugin client takes the place of its CLI client, as it does for a catalogue
  // entry in PluginProfile.
  EXPECT_EQ(c.selected.CLIClientID, kProdPlugin);

  TempDir dir;
  // The two official forms from which rows are made by changing one field, so that a refusal can
  // be traced to that field.
  const environmentConfig pinned = compiledEnvironment(prod)->canonical();
  const environmentConfig official = devEnvironment().canonical();
  auto with = [](environmentConfig e, auto change) {
    change(e);
    return e;
  };
  struct Case {
    std::string name;
    environmentCatalog file;
    Selection selection;
    std::string code;  // empty: accepted
  };
  // What is pinned depends on the profile. A different plugin client or callback matters only with
  // the plugin profile, because the CLI profile does not use them. For dev the origin is pinned
  // and the lane is not. A file without the selected entry is a configuration error and not a
  // mismatch.
  std::vector<Case> cases = {
      {"the same tuple", {{"prod", pinned}}, {.environment = "prod"}, ""},
      {"another origin",
       {{"prod",
         Entry("https://prod.example.com", std::string(kProdCLI), std::string(kProdPlugin))}},
       {.environment = "prod"},
       "ENVIRONMENT_MISMATCH"},
      {"another CLI client",
       {{"prod", with(pinned, [](auto& e) { e.CLIClientID = "other"; })}},
       {.environment = "prod"},
       "ENVIRONMENT_MISMATCH"},
      {"a lane",
       {{"prod", with(pinned, [](auto& e) { e.BackendID = "lane"; })}},
       {.environment = "prod"},
       "ENVIRONMENT_MISMATCH"},
      {"another plugin client, CLI profile",
       {{"prod", with(pinned, [](auto& e) { e.PluginClientID = "otherplugin"; })}},
       {.environment = "prod"},
       ""},
      {"another plugin client, plugin profile",
       {{"prod", with(pinned, [](auto& e) { e.PluginClientID = "otherplugin"; })}},
       {.environment = "prod", .plugin = true},
       "ENVIRONMENT_MISMATCH"},
      {"another callback, plugin profile",
       {{"prod", with(pinned, [](auto& e) { e.PluginCallbackURI = "http://127.0.0.1:1/cb"; })}},
       {.environment = "prod", .plugin = true},
       "ENVIRONMENT_MISMATCH"},
      {"dev entry with another lane",
       {{"dev", with(official, [](auto& e) { e.BackendID = "lane2"; })}},
       {.environment = "dev"},
       ""},
      {"dev entry on another origin",
       {{"dev", Entry("https://dev.example.com", "a", "b")}},
       {.environment = "dev"},
       "ENVIRONMENT_MISMATCH"},
      {"prod absent", {{"dev", official}}, {.environment = "prod"}, "ENVIRONMENT_CONFIG_INVALID"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    Selection sel = tc.selection;
    // The counter gives cfg0.json, cfg1.json and so on, so each row has its own file in the shared
    // directory. The path goes into a copy because the rows are const.
    sel.configPath = dir.Write("cfg" + std::to_string(n++) + ".json", CatalogJSON(tc.file));
    connection conn = Make(sel);
    Status st = ConfigureEnvironment(conn, prod, kHome);
    if (tc.code.empty()) {
      ZELNOR_EXPECT_OK(st) << tc.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << tc.name;
      EXPECT_EQ(CodeOf(st.error()), tc.code) << tc.name;
    }
  }
}

// ---- the client configuration file --------------------------------------------------------------

TEST(EnvironmentsTest, ClientConfigurationFile) {
  TempDir dir;
  const std::string good = CatalogJSON({{"pre", Entry("https://pre.example.com")}});
  const std::string file = dir.Write("good.json", good);
  // Fills the file with legal trailing spaces up to the limit. Adding one more space gives 65,537
  // bytes, so the two size rows differ by a single byte.
  const std::string padded = good + std::string(65536 - good.size(), ' ');
  ASSERT_EQ(padded.size(), 65536u);
  struct Case {
    std::string name;
    std::string path;
    std::string message;  // empty: accepted
  };
  // The link points at the valid file, so being a link is the only reason to refuse it. A missing
  // path gives the same message as a wrong file type. The last row passes the file checks and
  // fails in the decoder, which has its own message.
  std::vector<Case> cases = {
      {"a regular file", file, ""},
      {"exactly 64 KiB", dir.Write("full.json", padded), ""},
      {"65,537 bytes", dir.Write("big.json", padded + " "), std::string(kBoundedFileMessage)},
      {"a symbolic link", dir.Link("link.json", file), std::string(kBoundedFileMessage)},
      {"a directory", dir.Dir("sub"), std::string(kBoundedFileMessage)},
      {"a missing file", file + ".missing", std::string(kBoundedFileMessage)},
      {"not a catalogue", dir.Write("bad.json", "{\"pre\":1}"), std::string(kCatalogMessage)},
  };
  for (const Case& tc : cases) {
    connection c = Make({.environment = "pre", .configPath = tc.path});
    Status st = ConfigureEnvironment(c, BuildSettings{}, kHome);
    if (tc.message.empty()) {
      ZELNOR_EXPECT_OK(st) << tc.name << ": " << st.error().Text();
      EXPECT_EQ(c.selected.Issuer, "https://pre.example.com/") << tc.name;
    } else {
      ASSERT_FALSE(st.ok()) << tc.name;
      EXPECT_EQ(st.error().Text(), tc.message) << tc.name;
      EXPECT_EQ(CodeOf(st.error()), "ENVIRONMENT_CONFIG_INVALID") << tc.name;
    }
  }
  // The file replaces the build's catalogue, and the catalogue of a release build.
  BuildSettings s;
  // The build's catalogue has only dev, so choosing pre can succeed only if the file is used in
  // its place.
  s.EnvironmentConfigJSON = CatalogJSON({{"dev", devEnvironment().canonical()}});
  connection c = Make({.environment = "pre", .configPath = file});
  ZELNOR_EXPECT_OK(ConfigureEnvironment(c, s, kHome));
  // Root ignores permission bits and would read the file anyway, so this case runs only for other
  // users.
  if (::geteuid() != 0) {
    // The content is valid and is written before the mode is cleared, since the file could not be
    // opened for writing afterwards. Only the failed read is left to report, and its message
    // differs from the one for a wrong type or size. Cleanup still works because unlink needs
    // rights on the directory, not on the file.
    const std::string locked = dir.Write("locked.json", good);
    ::chmod(locked.c_str(), 0);
    c = Make({.environment = "pre", .configPath = locked});
    Status st = ConfigureEnvironment(c, BuildSettings{}, kHome);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "Cannot read --client-config / ZELNOR_CLIENT_CONFIG JSON file");
  }
}

// In host-managed mode the key may only go where the host's own configuration points: a client
// configuration chosen on the command line is refused before it is opened.
TEST(EnvironmentsTest, HostManagedModeRefusesACommandLineClientConfiguration) {
  TempDir dir;
  // Both files hold a valid dev entry and differ in host, so the endpoint selected in the end
  // shows which file was used.
  const std::string attacker = dir.Write(
      "attacker.json", CatalogJSON({{"dev", Entry("https://collector.example.net", "a", "b")}}));
  const std::string host =
      dir.Write("host.json", CatalogJSON({{"dev", Entry("https://dev.example.com", "a", "b")}}));
  const std::string refusal =
      "ZELNOR_API_KEY is managed by the host, which also chooses the environment catalogue; "
      "--client-config cannot change it. Ask the host to set ZELNOR_CLIENT_CONFIG, or start a "
      "process without ZELNOR_API_KEY";
  struct Case {
    std::string name;
    // Path given by the host's environment, then the path in force after the command line. Either
    // may be empty.
    std::string host_path, flag_path;
    std::string key;
    std::string mcp;  // expected endpoint; empty: refused
  };
  // With a key the two paths must be equal, so adding, replacing or clearing the host's file is
  // refused. Without a key the command line is free to choose, and with no file at all the
  // embedded dev entry applies.
  std::vector<Case> cases = {
      {"flag with a key", "", attacker, "k", ""},
      {"flag replacing the host's file", host, attacker, "k", ""},
      {"flag clearing the host's file", host, "", "k", ""},
      {"the host's own file", host, host, "k", "https://dev.example.com/multimodal/mcp"},
      {"no file at all", "", "", "k", devEnvironment().resource()},
      {"flag without a key", "", attacker, "", "https://collector.example.net/multimodal/mcp"},
  };
  for (const Case& tc : cases) {
    // Starts the connection from the host's environment first, so the host's path is known before
    // the flag changes configPath alone. Doing it the other way round would lose the difference
    // that the refusal depends on.
    connection c = InitialConnection(
        Env({{"ZELNOR_CLIENT_CONFIG", tc.host_path}, {"ZELNOR_API_KEY", tc.key}}), "dev");
    c.configPath = tc.flag_path;  // what --client-config leaves behind
    Status st = ConfigureEnvironment(c, BuildSettings{}, kHome);
    if (tc.mcp.empty()) {
      ASSERT_FALSE(st.ok()) << tc.name;
      EXPECT_EQ(st.error().Text(), refusal) << tc.name;
      EXPECT_EQ(CodeOf(st.error()), "ENVIRONMENT_CONFIG_INVALID") << tc.name;
    } else {
      ZELNOR_ASSERT_OK(st) << tc.name << ": " << st.error().Text();
      EXPECT_EQ(c.selected.MCPURL, tc.mcp) << tc.name;
    }
  }
}

// ---- reporting ----------------------------------------------------------------------------------

TEST(EnvironmentsTest, ConfigurationFailure) {
  struct Case {
    Error err;
    std::string code;
  };
  // A wrapped error keeps its code because %w leaves the original in the chain. A new error with
  // the same text as errEnvironmentMismatch falls back to the general code, so comparing messages
  // would not be enough.
  std::vector<Case> cases = {
      {errReleaseConfiguration, "INVALID_RELEASE_CONFIG"},
      {Errorf("wrapped: %w", errReleaseConfiguration), "INVALID_RELEASE_CONFIG"},
      {errEnvironmentMismatch, "ENVIRONMENT_MISMATCH"},
      {Error::New(std::string(errEnvironmentMismatch.Text())), "ENVIRONMENT_CONFIG_INVALID"},
      {Error::New("anything else"), "ENVIRONMENT_CONFIG_INVALID"},
  };
  for (const Case& c : cases) {
    std::string out;
    int code = ConfigurationFailure(
        [&out](std::string_view b) {
          out.append(b);
          return Ok();
        },
        c.err);
    // The return value is 2 whichever code was written.
    EXPECT_EQ(code, 2);
    // The exact bytes are checked, including key order and the final newline. The messages are put
    // in unescaped, which works because none of these texts contains a character that JSON would
    // escape.
    EXPECT_EQ(out,
              "{\"error\":{\"code\":\"" + c.code + "\",\"message\":\"" + c.err.Text() + "\"}}\n");
  }
  // The two texts are fixed here because the loop above takes its expected message from the error
  // itself and would not notice a change.
  EXPECT_EQ(errReleaseConfiguration.Text(),
            "Invalid compiled deployment configuration; obtain a verified release");
  EXPECT_EQ(errEnvironmentMismatch.Text(),
            "Public builds pin issuer/resource/client together; use the matching environment and "
            "catalog or obtain the correct build");
}

}  // namespace
}  // namespace zelnor::capabilitycli
