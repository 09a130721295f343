/*
 * Runs command lines through RunWith inside the process and checks the exit code, the printed
 * bytes and what reached the services. The fixture starts from DefaultServices and replaces the
 * token reader and the connect slot; Go supplies in-memory writers and an in-memory environment,
 * and the connect slot hands out a FakeSession that writes into the fixture's rec_. A test
 * replaces further slots or sets tool answers before it calls Go, then reads rec_ afterwards. rec_
 * keeps growing over the Go calls of one test, so its counts are totals unless the test resets it.
 * Slots that a test leaves alone run the real implementation of this build.
 */
#include "zelnor/capabilitycli/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitycli/commands.h"
#include "zelnor/capabilitycli/run_internal.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitycli {
namespace {

namespace client = capabilitymcp::client;

// Go searches both outputs for this text after a run, so a test can plant it in an error message
// or a log ID and the check for leaks comes for free.
const std::string kToken = "zk_test_SECRET_bearer_4242";
// The token reader installed by SetUp accepts this exact URL only; a test that connects elsewhere
// has to replace that reader.
const std::string kURL = "https://mcp.example.test/multimodal/mcp";

// Both the record of what the fake connect slot and sessions were given and the script of what
// they answer. Assigning a fresh Recorded{} clears the two together, so tool answers must be set
// again after a reset.
struct Recorded {
  int connects = 0;
  int closes = 0;
  // urls, tokens and options grow together, one entry per connect attempt, including attempts that
  // are then refused. Index 1 is therefore the second attempt in all three.
  std::vector<std::string> urls, tokens;
  std::vector<SessionOptions> options;
  std::vector<std::pair<std::string, std::string>> calls;  // tool, arguments
  std::map<std::string, Result<std::string>> answers;      // tool -> structured JSON or error
  // The tools are deliberately out of name order and the page has a cursor and an extra member, so
  // that a printer which reorders the tools or drops unknown members is noticed.
  Result<json::Value> tools = json::Parse(
      R"({"tools":[{"name":"b","inputSchema":{"type":"object"}},{"name":"a"}],"nextCursor":"c2","_meta":{"k":1}})");
  std::vector<Error> connect_errors;  // returned by the first connects, in order
  std::optional<Duration> remaining;  // time left on the call's context
};

// Plays the MCP session. It borrows the fixture's Recorded through a raw pointer, so it must not
// outlive the fixture; in return the record is still readable after the command has closed and
// destroyed its session.
class FakeSession : public Session {
 public:
  explicit FakeSession(Recorded* r) : r_(r) {}
  Status Call(const Context& ctx, std::string_view tool, std::string arguments,
              const client::DecodeStructured& decode) override {
    // Recorded before the answer is looked up, so a call that fails still shows up in calls.
    r_->calls.emplace_back(std::string(tool), std::move(arguments));
    if (auto rem = ctx.Remaining()) r_->remaining = *rem;
    auto it = r_->answers.find(std::string(tool));
    // A tool without a scripted answer fails the call. A test that forgets to set one therefore
    // sees an error and not an empty success.
    if (it == r_->answers.end()) return Error::New("MCP tool failed");
    if (!it->second) return Fail(it->second.error());
    // The scripted text is parsed here and the command's own decoder runs on the value. Valid JSON
    // of the wrong shape, such as [1,2], gets through this step and is left for the decoder to
    // refuse.
    Result<json::Value> structured = json::Parse(*it->second);
    if (!structured) return Fail(structured.error());
    return decode(*structured);
  }
  Result<json::Value> ListTools(const Context&) override {
    // Listing shares the calls vector with tool calls, under a method name and with empty
    // arguments, so a test can see the order of both kinds.
    r_->calls.emplace_back("tools/list", "");
    return r_->tools;
  }
  std::string ProtocolVersion() const override { return "2025-06-18"; }
  Status Close() override {
    // Counts explicit Close calls; destroying the session without closing it leaves the count at
    // 0, which is what the closes checks rely on.
    ++r_->closes;
    return Ok();
  }

 private:
  Recorded* r_;
};

// What one run produced: the exit code and the full text of each writer.
struct Outcome {
  int code;
  std::string out, err;
};

// The shared fixture. Tests change sv_ and rec_ first and then call Go, because RunWith reads the
// slots while the command runs.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sv_ = DefaultServices();
    sv_.credentials.readAccessToken = [](const Context&, std::string_view path,
                                         std::string_view url) -> Result<std::string> {
      // One pair of path and URL yields the token. Any other, such as the path "missing" in
      // DirectModeRules, takes the failure branch and stands for an unusable credential file.
      if (path == "tok" && url == kURL) return kToken;
      return Fail(Error::New("token file must be a private regular file, at most 64 KiB"));
    };
    sv_.connect = [this](const Context&, std::string_view url, std::string_view token,
                         const SessionOptions& o) -> Result<std::unique_ptr<Session>> {
      // n is the number of earlier attempts, so connect_errors[0] answers the first one. With a
      // single scripted error, attempt n=0 fails and attempt n=1 gets a session.
      int n = rec_.connects++;
      rec_.urls.emplace_back(url);
      rec_.tokens.emplace_back(token);
      rec_.options.push_back(o);
      if (n < static_cast<int>(rec_.connect_errors.size())) return Fail(rec_.connect_errors[n]);
      return std::unique_ptr<Session>(new FakeSession(&rec_));
    };
  }

  // Runs one command line against sv_ and applies the checks that hold for all commands. With
  // broken_out the result writer fails on its first write while the error writer keeps working,
  // which separates output failures from the rest.
  Outcome Go(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             bool broken_out = false) {
    Outcome o{};
    Writer out = [&o, broken_out](std::string_view b) -> Status {
      if (broken_out) return Error::New("write: Bad file descriptor");
      o.out.append(b);
      return Ok();
    };
    Writer err = [&o](std::string_view b) {
      o.err.append(b);
      return Ok();
    };
    Getenv getenv = [&env](std::string_view name) {
      auto it = env.find(std::string(name));
      // A missing variable reads as an empty string, so the command cannot tell unset from empty
      // here.
      return it == env.end() ? std::string() : it->second;
    };
    o.code = RunWith(sv_, Context::Background(), args, out, err, getenv);
    // No output ever carries a credential.
    EXPECT_EQ(o.out.find(kToken), std::string::npos) << o.out;
    // The error side matters most: several tests put the token into the errors they inject, and
    // this is the line that would catch it being echoed.
    EXPECT_EQ(o.err.find(kToken), std::string::npos) << o.err;
    // Exactly one document: the usage text, one result, or one error object.
    if (!o.err.empty()) {
      // Together these two checks demand a single line: the last byte is a newline and the first
      // newline found is that same byte. For "abc\n" the search gives 3, which is size 4 minus 1;
      // a second line would give a smaller index.
      EXPECT_EQ(o.err.back(), '\n');
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    }
    return o;
  }

  // A direct-mode command line.
  static std::vector<std::string> Direct(std::vector<std::string> words) {
    // The connection flags go in front of the command words, so a test can append the same flag
    // later in the line to see which one wins. The values match what the token reader of SetUp
    // accepts.
    std::vector<std::string> a = {"--url", kURL, "--token-file", "tok"};
    a.insert(a.end(), words.begin(), words.end());
    return a;
  }

  // Reads the code out of an error document. The last byte is the newline and is cut off before
  // parsing. Unexpected text gives a marker in angle brackets, so a failed comparison shows what
  // kind of surprise it was.
  static std::string ErrorCode(const std::string& err) {
    // For an empty err the length wraps round to the largest size, and substr then just returns
    // the empty string, so this does not throw.
    auto v = json::Parse(err.substr(0, err.size() - 1));
    if (!v) return "<unparsable>";
    const json::Value* e = v->Find("error");
    const json::Value* c = e ? e->Find("code") : nullptr;
    return c ? c->AsString() : "<none>";
  }

  // Declared as plain members, so googletest's new fixture object per test gives each test its own
  // services and record.
  Services sv_;
  Recorded rec_;
};

// ---- usage and routing --------------------------------------------------------------------------

TEST_F(RunTest, UsageText) {
  // Covers no words at all, the word forms, one dash or two, an extra word after help-all, and a
  // help flag behind a complete command. All of them succeed without any connection flags.
  for (auto args : std::vector<std::vector<std::string>>{{},
                                                         {"help"},
                                                         {"help-all", "x"},
                                                         {"--help"},
                                                         {"-h"},
                                                         {"-help"},
                                                         {"project", "list", "-h"}}) {
    Outcome o = Go(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, UsageText());
    EXPECT_EQ(o.err, "");
  }
  // A floor on the length guards against a text that was cut short while still ending in a
  // newline.
  EXPECT_GT(UsageText().size(), 4000u);
  EXPECT_EQ(UsageText().back(), '\n');
  EXPECT_NE(UsageText().find("6 output failure"), std::string::npos);
  // The asset commands work, as the tests below show, but the usage text does not mention them.
  EXPECT_EQ(UsageText().find("asset"), std::string::npos);
  // The root usage that cannot be written is exit 6 with nothing on stderr; a leaf help stays 0.
  Outcome o = Go({"--help"}, {}, true);
  EXPECT_EQ(o.code, 6);
  EXPECT_EQ(o.err, "");
  // The same broken writer gives a different code here because the help flag belongs to a leaf
  // command and not to the root.
  EXPECT_EQ(Go({"project", "list", "--help"}, {}, true).code, 0);
}

TEST_F(RunTest, GenericArgumentErrors) {
  // The one message shared by plain usage errors. It names neither the offending word nor its
  // value.
  const std::string generic =
      "{\"error\":{\"code\":\"INVALID_ARGUMENT\",\"message\":\"Invalid or missing arguments; use "
      "zelnor --help\"}}\n";
  // Unknown commands, missing subcommands, stray words, unknown flags and values that do not
  // parse. A bad --timeout is refused even in front of version, which opens no session.
  for (auto args : std::vector<std::vector<std::string>>{
           {"project"},
           {"version", "x"},
           {"--nope"},
           {"--timeout", "abc", "version"},
           {"frobnicate", "now"},
           {"project", "list", "extra"},
           {"project", "list", "--bogus"},
           {"project", "list", "--page", "x"},
       }) {
    // Direct supplies a complete and valid connection, so the failure can only come from the words
    // under test.
    Outcome o = Go(Direct(args));
    EXPECT_EQ(o.code, 2) << args.size();
    EXPECT_EQ(o.err, generic);
    EXPECT_EQ(o.out, "");
  }
  // Checked once after the loop, since the count is a total: a single connect by any of the lines
  // would show.
  EXPECT_EQ(rec_.connects, 0);
}

// A value that is not valid UTF-8 would be sent changed (the JSON of a request carries text): every
// such word is a usage error before any command runs, whatever kind of value it is and whichever
// command it belongs to.
TEST_F(RunTest, ArgumentsThatAreNotUTF8AreUsageErrors) {
  // Counts the times a replaced slot received control. The slots report success, so a bad word
  // that got through would show twice: as exit code 0 and as a count above 0.
  int handed_over = 0;
  sv_.host.updateCheckCommand = [&](const Context&, Args, const Writer&, const Writer&, connection,
                                    const Getenv&) { return ++handed_over, 0; };
  sv_.host.doctorCommand = sv_.host.updateCheckCommand;
  sv_.host.pluginMCPCommandWithEnv = [&](const Context&, Args, const Writer&, connection,
                                         const Getenv&) { return ++handed_over, 0; };
  sv_.host.retireLegacyPluginCommand = [&](const Context&, Args, const Writer&, const Writer&,
                                           const Getenv&) { return ++handed_over, 0; };
  sv_.signIn.managedAuthCommand = [&](const Environments&, const Connector&, const Context&,
                                      std::string_view, Args, const Writer&, const Writer&,
                                      connection, const Getenv&) { return ++handed_over, 0; };
  sv_.signIn.signInRun = [&](const Context&, Args, const Writer&, bool) -> Status {
    ++handed_over;
    return Ok();
  };
  sv_.transfers.saveDownload = [&](const Context&, const capabilitycatalog::Download&,
                                   std::string_view) -> Result<std::string> {
    ++handed_over;
    return std::string("{}");
  };
  // This slot is consulted ahead of the other commands, so it is also called for lines that have
  // nothing to do with skills. It counts and claims only lines with the word skill; for the rest
  // the false in SkillOutcome lets dispatch go on.
  sv_.offlineSkillCommand = [&](Args a, const Writer&, const Writer&, const Getenv&) {
    bool skill = std::find(a.begin(), a.end(), "skill") != a.end();
    if (skill) ++handed_over;
    return SkillOutcome{0, skill};
  };
  // Without answers a bad value that was sent would still fail at the tool and could hide the
  // mistake. The object carries a url and an expires_at so that the download command could go on
  // to its save slot too.
  for (const char* tool : {"zelnor_task_start", "zelnor_project_create", "zelnor_project_get",
                           "zelnor_resource_download", "zelnor_projects_list"}) {
    rec_.answers[tool] =
        std::string(R"({"url":"https://s/x","expires_at":"2100-01-01T00:00:00Z"})");
  }
  const std::string generic =
      "{\"error\":{\"code\":\"INVALID_ARGUMENT\",\"message\":\"Invalid or missing arguments; use "
      "zelnor --help\"}}\n";
  const std::string bad_pair = "make \xc3\x28 film";  // a lead byte without its continuation
  const std::string bad_bytes = "bad\xff\xfe";        // bytes that never occur in UTF-8
  const std::string overlong = "\xc0\xaf";            // "/" in two bytes
  const std::string surrogate = "\xed\xa0\x80";       // U+D800
  const std::string cut = "p\xe2\x82";                // a three-byte character cut short
  // Each line has its bad bytes in a different place: flag values in both spellings, paths,
  // connection flags on either side of the command, stray words, and words meant for the host,
  // sign-in and skill slots.
  const std::vector<std::vector<std::string>> cases = {
      // a prompt, a title, identifiers
      Direct({"task", "start", "--request-id", "r9", "--query", bad_pair}),
      Direct({"task", "start", "--request-id", "r" + cut, "--query", "q"}),
      Direct({"project", "create", "--title", bad_bytes}),
      Direct({"project", "create", "--title=" + overlong}),
      Direct({"project", "get", "--project-id", "p\xff"}),
      Direct({"project", "list", "--keyword", surrogate}),
      // paths
      Direct({"resource", "download", "--project-id", "p", "--resource-id", "r", "--version-id",
              "v", "--out", "/tmp/out" + bad_bytes}),
      Direct(
          {"resource", "upload", "--project-id", "p", "--file", "/tmp/f\xff", "--request-id", "r"}),
      Direct({"task", "respond", "--task-id", "t", "--input-file", "/tmp/in\xfe.json"}),
      // connection values, before and after the command words
      {"--url", kURL + "\xff", "--token-file", "tok", "project", "list"},
      {"--url", kURL, "--token-file", "tok\xff", "project", "list"},
      Direct({"--workspace-id", "w\xff", "project", "list"}),
      Direct({"project", "list", "--backend-id", "lane" + cut}),
      // a word that is no flag value, and the commands other parts serve
      Direct({"project", "list", "extra\xff"}),
      {"frobnicate\xff", "now"},
      {"doctor", "--codex-home", "/tmp/codex\xff"},
      {"plugin", "update-check", "--snooze", "--target-version", "1.2.3-\xff"},
      {"mcp", "serve", "--profile", "/tmp/p\xff"},
      {"plugin", "retire-legacy", "--marketplace", "m\xff"},
      {"auth", "login", "--workspace-id", "w\xff"},
      {"auth", "login-diagnostic", "--issuer", "https://issuer.test/\xff"},
      {"skill", "install", "--dir", "/tmp/skills\xff"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string shown;
    // The trace prints the whole line, because the failing word may be anywhere in it.
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    Outcome o = Go(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, generic);
    EXPECT_EQ(o.out, "");
  }
  // Three separate ways out are closed: no session was opened, no tool was called, and no service
  // slot was given the words.
  EXPECT_EQ(rec_.connects, 0);
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_EQ(handed_over, 0);

  // Valid text beyond ASCII is sent as it is.
  Outcome o = Go(Direct({"task", "start", "--request-id", "r9", "--query",
                         "make \xc3\xa9t\xc3\xa9 film \xf0\x9f\x8e\xac"}));
  EXPECT_EQ(o.code, 0) << o.err;
  // A size of 1 also confirms that the refused lines above left nothing in calls, so index 0 is
  // this request.
  ASSERT_EQ(rec_.calls.size(), 1u);
  EXPECT_NE(rec_.calls[0].second.find("make \xc3\xa9t\xc3\xa9 film \xf0\x9f\x8e\xac"),
            std::string::npos)
      << rec_.calls[0].second;
}

TEST_F(RunTest, VersionRecord) {
  // version needs no connection flags. The keys of its record come out sorted, and issuer and
  // resource are printed even when they are empty.
  Outcome o = Go({"--environment", "pre", "version"});
  EXPECT_EQ(o.code, 0);
  // The revision is the build's own (a source build carries its checkout's commit).
  EXPECT_EQ(o.out,
            "{\n  \"environment\": \"pre\",\n  \"issuer\": \"\",\n  \"name\": \"zelnor\",\n  "
            "\"resource\": \"\",\n  \"revision\": \"" +
                CompiledBuildSettings().BuildRevision +
                "\",\n  \"transport\": \"mcp\",\n  "
                "\"version\": \"0.1.0\"\n}\n");
  // With no --environment flag the variable selects the environment.
  o = Go({"version"}, {{"ZELNOR_ENVIRONMENT", "prod"}});
  EXPECT_NE(o.out.find("\"environment\": \"prod\""), std::string::npos);
  // Unlike the root usage text, a result that cannot be written is also reported on the error
  // writer.
  o = Go({"version"}, {}, true);
  EXPECT_EQ(o.code, 6);
  EXPECT_EQ(ErrorCode(o.err), "OUTPUT_FAILED");
}

TEST_F(RunTest, AuthRouting) {
  // The word is recognised and refused with an upgrade error of its own, exit 3, not with the
  // generic usage error and its exit 2.
  Outcome o = Go({"auth", "authorize"});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(ErrorCode(o.err), "AUTH_UPGRADE_REQUIRED");

  // Holds the command name with the first remaining word, and the connection the slot was given,
  // so routing and profile choice can be checked together.
  std::vector<std::pair<std::string, connection>> seen;
  sv_.signIn.managedAuthCommand = [&seen](const Environments&, const Connector&, const Context&,
                                          std::string_view name, Args rest, const Writer&,
                                          const Writer&, connection c, const Getenv&) {
    seen.emplace_back(std::string(name) + (rest.empty() ? "" : " " + rest[0]), c);
    return 0;
  };
  // An injected key means the host owns the credential. plugin-status is refused in that case,
  // while plain status still reaches the managed command.
  std::map<std::string, std::string> key = {{"ZELNOR_API_KEY", kToken}};
  o = Go({"auth", "plugin-status"}, key);
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(ErrorCode(o.err), "AUTH_HOST_MANAGED");
  EXPECT_EQ(Go({"auth", "status"}, key).code, 0);
  EXPECT_EQ(Go({"auth", "plugin-logout"}).code, 0);
  EXPECT_EQ(Go({"auth", "refresh", "--profile", "p"}).code, 0);
  EXPECT_EQ(Go({"auth", "plugin-login"}).code, 0);
  // Five lines were run but four arrived: plugin-status was stopped before the slot. The plugin-
  // prefix does not survive in the name; it turns into pluginProfile, so plugin-logout arrives as
  // auth.logout with the flag set.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, "auth.status");
  EXPECT_FALSE(seen[0].second.pluginProfile);
  EXPECT_EQ(seen[1].first, "auth.logout");
  EXPECT_TRUE(seen[1].second.pluginProfile);
  EXPECT_EQ(seen[2].first, "auth.refresh --profile");
  EXPECT_EQ(seen[3].first, "auth.login");
  EXPECT_TRUE(seen[3].second.pluginProfile);

  // The explicit-file form of refresh goes to the sign-in command with the issuer first.
  std::vector<std::string> signin_args;
  bool refresh = false;
  sv_.signIn.signInRun = [&](const Context&, Args a, const Writer&, bool require_refresh) {
    // Copied into strings because the words are compared after the command has returned.
    signin_args.assign(a.begin(), a.end());
    refresh = require_refresh;
    return Ok();
  };
  // --out is one of the words that advancedRefresh recognises, so this line leaves the managed
  // path that the --profile form took above. The issuer comes from the environment and is put in
  // front of the user's words.
  o = Go({"auth", "refresh", "--out", "f"}, {{"ZELNOR_OAUTH_ISSUER", "https://i/"}});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "{\n  \"credential_saved\": true\n}\n");
  EXPECT_EQ(signin_args, (std::vector<std::string>{"--issuer", "https://i/", "--out", "f"}));
  EXPECT_TRUE(refresh);
  // A help flag is answered with the usage text before the sign-in slot runs.
  o = Go({"auth", "login-diagnostic", "-h"});
  EXPECT_EQ(o.out, UsageText());
  // The injected error quotes the token. The command has to answer with its own AUTH_FAILED error,
  // and the check in Go confirms that the quoted text stays out.
  sv_.signIn.signInRun = [](const Context&, Args, const Writer&, bool) -> Status {
    return Error::New("token endpoint said " + kToken);
  };
  o = Go({"auth", "login-diagnostic", "--client-id", "c"});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(ErrorCode(o.err), "AUTH_FAILED");
  // The slot would have led to AUTH_FAILED, so this code shows that the injected key stops the
  // command before the slot is called.
  o = Go({"auth", "login-diagnostic"}, key);
  EXPECT_EQ(ErrorCode(o.err), "AUTH_HOST_MANAGED");
}

TEST_F(RunTest, AdvancedRefreshWords) {
  // Flags count with one dash or two, and with their value joined by = or left apart. The whole
  // name has to match: --outfile begins with --out and still does not count. No words at all means
  // the managed form.
  struct C {
    std::vector<std::string> rest;
    bool want;
  };
  for (const C& c : std::vector<C>{{{"--out", "f"}, true},
                                   {{"-refresh-from=x"}, true},
                                   {{"--client-id"}, true},
                                   {{"-issuer", "u"}, true},
                                   {{"--resource=r"}, true},
                                   {{"--profile", "p"}, false},
                                   {{"--outfile"}, false},
                                   {{}, false}}) {
    // The message looks at the first word only when there is one, since the last case is empty.
    EXPECT_EQ(advancedRefresh(c.rest), c.want) << (c.rest.empty() ? "" : c.rest[0]);
  }
}

TEST_F(RunTest, AssistantHostCommandsWithoutTheirSubsystem) {
  // An empty slot stands for a build without this subsystem. The command must test the slot before
  // calling it, because calling an empty std::function throws.
  sv_.host.pluginMCPCommandWithEnv = nullptr;
  for (auto args : std::vector<std::vector<std::string>>{{"mcp", "serve"}}) {
    Outcome o = Go(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(ErrorCode(o.err), "NOT_AVAILABLE") << o.err;
  }
}

TEST_F(RunTest, SkillIsServedOfflineBeforeEverythingElse) {
  // A broken environment selection and an injected key do not matter to the offline guidance.
  Outcome o = Go({"--environment", "staging", "--url", "x", "skill", "show"},
                 {{"ZELNOR_API_KEY", "zk_secret"}});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"path\": \"SKILL.md\""), std::string::npos);
  // The offline answer comes from the skill slot of DefaultServices, and no session is opened for
  // it.
  EXPECT_EQ(rec_.connects, 0);
}

TEST_F(RunTest, AssistantHostCommandsGetTheirArguments) {
  std::vector<std::string> got;
  sv_.host.updateCheckCommand = [&got](const Context&, Args a, const Writer&, const Writer&,
                                       connection, const Getenv&) {
    got.assign(a.begin(), a.end());
    // An arbitrary code that the dispatcher does not otherwise use in these tests, so seeing it
    // again proves that the slot's return value is passed on unchanged.
    return 7;
  };
  EXPECT_EQ(Go({"update", "--x"}).code, 7);
  // update is the update check with --upgrade put in front of the user's words; plugin
  // update-check passes the words as they are.
  EXPECT_EQ(got, (std::vector<std::string>{"--upgrade", "--x"}));
  EXPECT_EQ(Go({"plugin", "update-check", "--y"}).code, 7);
  EXPECT_EQ(got, (std::vector<std::string>{"--y"}));
  bool plugin = false;
  sv_.host.pluginMCPCommandWithEnv = [&plugin](const Context&, Args, const Writer&, connection c,
                                               const Getenv&) {
    plugin = c.pluginProfile;
    return 0;
  };
  EXPECT_EQ(Go({"mcp", "serve"}).code, 0);
  // mcp serve works on the plugin profile although no flag asked for it.
  EXPECT_TRUE(plugin);
  sv_.offlineSkillCommand = [](Args, const Writer&, const Writer&, const Getenv&) {
    return SkillOutcome{0, true};
  };
  // Both the timeout and the command are invalid, yet the code is 0: a true in SkillOutcome ends
  // the run before either is examined.
  EXPECT_EQ(Go({"--timeout", "bad", "anything"}).code, 0);
}

// ---- connection, deadline and credential --------------------------------------------------------

TEST_F(RunTest, TimeoutBounds) {
  rec_.answers["zelnor_project_get"] = std::string(R"({"project_id":"p"})");
  struct C {
    std::string timeout;
    int want;
  };
  // The range is 1 second to 5 minutes with both ends included: 999ms and 5m1s fall just outside,
  // 1s and 5m just pass. 1m30s shows that units can be combined.
  for (const C& c : std::vector<C>{{"999ms", 2}, {"5m1s", 2}, {"1s", 0}, {"5m", 0}, {"1m30s", 0}}) {
    Outcome o = Go(Direct({"project", "get", "--project-id", "p", "--timeout", c.timeout}));
    EXPECT_EQ(o.code, c.want) << c.timeout << o.err;
  }
  // Out of range before the command is checked only at the leaf.
  EXPECT_EQ(Go(Direct({"--timeout=0s", "project", "get"})).code, 2);
}

TEST_F(RunTest, UploadDeadline) {
  Duration seen{};
  sv_.transfers.uploadResource =
      [&seen](const Context& ctx, Session&, std::string_view, std::string_view, std::string_view,
              std::string_view) -> Result<capabilityresources::Resource> {
    // A context without a deadline is turned into zero, which then fails the 200-second check
    // below.
    seen = ctx.Remaining().value_or(Duration{});
    return capabilityresources::Resource{};
  };
  std::vector<std::string> up = {"resource", "upload", "--project-id", "p",
                                 "--file",   "f",      "--request-id", "r"};
  EXPECT_EQ(Go(Direct(up)).code, 0);
  // With no --timeout the upload gets a long deadline of its own. The time left is measured inside
  // the slot, after some has passed, so the test uses a bound and not an exact value.
  EXPECT_GT(seen, std::chrono::seconds(200));
  auto with = Direct(up);
  with.push_back("--timeout=30s");
  EXPECT_EQ(Go(with).code, 0);
  // An explicit timeout replaces the longer upload default; it is not added to it or raised to it.
  EXPECT_LE(seen, std::chrono::seconds(30));
  // The same flag in front of the command words must have the same effect as behind them.
  with = Direct({"--timeout", "30s"});
  with.insert(with.end(), up.begin(), up.end());
  EXPECT_EQ(Go(with).code, 0);
  EXPECT_LE(seen, std::chrono::seconds(30));
}

TEST_F(RunTest, ConnectionFlagsAfterTheCommandWin) {
  rec_.answers["zelnor_project_get"] = std::string(R"({"project_id":"p"})");
  std::string other = "https://other.example.test/multimodal/mcp";
  // The reader from SetUp refuses any URL but kURL, so this test needs one that accepts the second
  // endpoint.
  sv_.credentials.readAccessToken = [](const Context&, std::string_view, std::string_view) {
    return Result<std::string>(kToken);
  };
  // --url appears on both sides of the command, --workspace-id only before it and --backend-id
  // only after it.
  Outcome o = Go({"--url", kURL, "--token-file", "tok", "--workspace-id", "w1", "project", "get",
                  "--url", other, "--backend-id", "lane_1"});
  EXPECT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(rec_.urls.size(), 1u);
  EXPECT_EQ(rec_.urls[0], other);
  EXPECT_EQ(rec_.tokens[0], kToken);
  // A later flag replaces just the value it names: w1 from before the command survives beside
  // lane_1 from after it. The last two fields are the client name and version that the dispatcher
  // adds.
  EXPECT_EQ(rec_.options[0], (SessionOptions{"w1", "lane_1", "zelnor-cli", "0.1.0"}));
  EXPECT_EQ(rec_.closes, 1);
}

TEST_F(RunTest, DirectModeRules) {
  // The same message serves for a missing token file, a missing URL and a profile mixed with
  // direct flags, which are the three lines below.
  const std::string msg =
      "{\"error\":{\"code\":\"INVALID_ARGUMENT\",\"message\":\"Direct mode requires both --url and "
      "--token-file (or their environment variables); do not combine with --profile\"}}\n";
  EXPECT_EQ(Go({"--url", kURL, "project", "get"}).err, msg);
  EXPECT_EQ(Go({"project", "get"}, {{"ZELNOR_MCP_TOKEN_FILE", "tok"}}).err, msg);
  EXPECT_EQ(Go(Direct({"project", "get", "--profile", "p"})).err, msg);
  // The environment variables make a complete direct mode.
  rec_.answers["zelnor_project_get"] = std::string("{}");
  EXPECT_EQ(
      Go({"project", "get"}, {{"ZELNOR_MCP_URL", kURL}, {"ZELNOR_MCP_TOKEN_FILE", "tok"}}).code, 0);
  // The URL and the file are both given, so direct mode is complete. The token reader then refuses
  // the path, and that is a credential error with exit 3, not a usage error.
  Outcome o = Go({"--url", kURL, "--token-file", "missing", "project", "get"});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.err,
            "{\"error\":{\"code\":\"CREDENTIAL_UNAVAILABLE\",\"message\":\"Use a private valid "
            "credential file for this endpoint; refresh expired OAuth credentials\"}}\n");
  // Neither --url nor --token-file: the managed profile, which does not exist here.
  char dir[] = "/tmp/zelnor-run-test-XXXXXX";
  // mkdtemp writes the final name into dir, which is why dir is an array and not a literal. The
  // new directory is empty, so the profile path below it cannot exist.
  ASSERT_NE(mkdtemp(dir), nullptr);
  o = Go({"project", "get", "--profile", std::string(dir) + "/zelnor/credential.json"});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(ErrorCode(o.err), "AUTH_REQUIRED");
  // Only the run configured through the two environment variables got as far as connecting.
  EXPECT_EQ(rec_.connects, 1);
  std::filesystem::remove_all(dir);
}

TEST_F(RunTest, ConnectFailureIsExitFourWithoutTheToken) {
  client::Diagnostics d;
  d.HTTPStatus = 401;
  d.LogID = "log-" + kToken;  // an echo of the credential never reaches the output
  // The token is planted in two places, the error text and the log ID of its diagnostics.
  rec_.connect_errors = {client::WithDiagnostics(Error::New("unauthorized " + kToken), d)};
  Outcome o = Go(Direct({"project", "list"}));
  EXPECT_EQ(o.code, 4);
  // The log ID is dropped as a whole while the HTTP status is kept, and the message is a fixed
  // text in place of the one the server side gave.
  EXPECT_EQ(o.err,
            "{\"error\":{\"code\":\"MCP_CONNECT_FAILED\",\"diagnostics\":{\"http_status\":401},"
            "\"message\":\"Check MCP HTTPS endpoint, ingress, credentials and Zelnor grant; "
            "redirects are disabled\"}}\n");
  EXPECT_EQ(rec_.connects, 1);  // direct mode never reconnects
}

TEST_F(RunTest, ManagedModeRefreshesOnceAfter401) {
  int prepares = 0;
  std::vector<std::string> rejected;
  std::string next_token = "managed-token-2";
  // Sets a profile and no URL or token file, which puts the command in managed mode. The endpoint
  // and the token are filled in later by the prepare slot.
  sv_.environments.configureEnvironment = [](connection& c, const Getenv&) {
    c.profile = "/tmp/profile.json";
    return Ok();
  };
  // Called with force unset before the first connect, and with force set and the refused token
  // after a 401. It has to fill the connection itself, since the next connect takes its URL and
  // token from there.
  sv_.credentials.prepareProfileWithRejectedToken = [&](const Context&, connection& c, bool force,
                                                        std::string_view rej) -> Status {
    ++prepares;
    if (force) rejected.emplace_back(rej);
    c.url = kURL;
    c.file = c.profile;
    c.accessToken = force ? next_token : "managed-token-1";
    return Ok();
  };
  client::Diagnostics d;
  d.HTTPStatus = 401;
  rec_.answers["zelnor_project_get"] = std::string("{}");
  // One scripted error: attempt 0 is refused with 401, attempt 1 succeeds.
  rec_.connect_errors = {client::WithDiagnostics(Error::New("401"), d)};
  Outcome o = Go({"project", "get"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(prepares, 2);
  // Only the forced call is recorded, and it must name the token that was just refused, not the
  // new one.
  EXPECT_EQ(rejected, std::vector<std::string>{"managed-token-1"});
  // The second attempt uses the token that the forced prepare put into the connection.
  EXPECT_EQ(rec_.tokens, (std::vector<std::string>{"managed-token-1", "managed-token-2"}));

  // A refresh that leaves the same token does not reconnect.
  rec_ = Recorded{};
  prepares = 0;
  // The forced prepare now hands back the token that was already refused, so another attempt could
  // only repeat the 401.
  next_token = "managed-token-1";
  rec_.connect_errors = {client::WithDiagnostics(Error::New("401"), d)};
  o = Go({"project", "get"});
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(rec_.connects, 1);
  // The refresh was still tried, which makes two prepares, but the unchanged token stopped the
  // second connect.
  EXPECT_EQ(prepares, 2);

  // A profile that cannot be prepared is AUTH_REQUIRED with its own text.
  sv_.credentials.prepareProfileWithRejectedToken = [](const Context&, connection&, bool,
                                                       std::string_view) {
    return Status(Error::New("Profile unavailable; use auth login"));
  };
  o = Go({"project", "get"});
  EXPECT_EQ(o.code, 3);
  // Here the slot's own error text is printed as the message, unlike connect errors, whose text is
  // replaced.
  EXPECT_EQ(o.err,
            "{\"error\":{\"code\":\"AUTH_REQUIRED\",\"message\":\"Profile unavailable; use auth "
            "login\"}}\n");
}

TEST_F(RunTest, InjectedKeyModeNeverRefreshes) {
  // Plays the step that turns the injected key into the access token and sets the endpoint.
  sv_.environments.configureInjectedCredential = [](connection& c, const Getenv&) {
    c.url = kURL;
    c.accessToken = c.injectedKey;
    return Ok();
  };
  client::Diagnostics d;
  d.HTTPStatus = 401;
  rec_.connect_errors = {client::WithDiagnostics(Error::New("401"), d)};
  Outcome o = Go({"project", "get"}, {{"ZELNOR_API_KEY", kToken}});
  EXPECT_EQ(o.code, 4);
  // The same 401 that leads to a refresh in managed mode ends the run here after one attempt,
  // because the key belongs to the host and there is no profile to renew.
  EXPECT_EQ(rec_.connects, 1);
  sv_.environments.configureInjectedCredential = [](connection&, const Getenv&) {
    return Status(Error::New("Public builds pin issuer/resource/client together"));
  };
  o = Go({"project", "get"}, {{"ZELNOR_API_KEY", kToken}});
  // A failure to configure counts as a configuration error with exit 2, not as a credential error
  // with exit 3.
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(ErrorCode(o.err), "ENVIRONMENT_CONFIG_INVALID");
}

// ---- command checks -----------------------------------------------------------------------------

TEST_F(RunTest, CommandChecksFailBeforeAnyConnection) {
  // Pairs on both sides of a limit. Project IDs may have up to 255 bytes, while request and task
  // IDs stop at 128; BoundsThatPass runs the accepted sizes.
  const std::string long255(255, 'p'), long256(256, 'p');
  const std::string id128(128, 'r'), id129(129, 'r');
  struct C {
    std::vector<std::string> words;
    std::string code;
  };
  // The two delete commands differ when IDs are missing. project delete reports a missing ID or a
  // missing --allow-delete with the same confirmation code, while asset delete with the flag but
  // without IDs is an invalid argument.
  const std::vector<C> cases = {
      {{"project", "list", "--page", "0"}, "INVALID_ARGUMENT"},
      {{"project", "list", "--page-size", "0"}, "INVALID_ARGUMENT"},
      {{"project", "list", "--page-size", "101"}, "INVALID_ARGUMENT"},
      {{"project", "create", "--title", ""}, "INVALID_ARGUMENT"},
      {{"project", "create", "--title", "t", "--type", "other"}, "INVALID_ARGUMENT"},
      {{"project", "update", "--project-id", long256, "--title", "t"}, "INVALID_ARGUMENT"},
      {{"project", "update", "--project-id", " p", "--title", "t"}, "INVALID_ARGUMENT"},
      {{"project", "update", "--project-id", "p", "--title", "t\n"}, "INVALID_ARGUMENT"},
      {{"project", "delete", "--project-id", "p"}, "DELETE_CONFIRMATION_REQUIRED"},
      {{"project", "delete", "--allow-delete"}, "DELETE_CONFIRMATION_REQUIRED"},
      {{"resource", "list"}, "INVALID_ARGUMENT"},
      {{"resource", "list", "--project-id", "p", "--limit", "101"}, "INVALID_ARGUMENT"},
      {{"resource", "list", "--project-id", "p", "--cursor", std::string(2049, 'c')},
       "INVALID_ARGUMENT"},
      {{"resource", "get", "--project-id", "p", "--resource-id", "r"}, "INVALID_ARGUMENT"},
      {{"resource", "upload", "--project-id", "p", "--request-id", "r"}, "INVALID_ARGUMENT"},
      {{"resource", "upload", "--project-id", "p", "--file", "f", "--request-id", id129},
       "INVALID_ARGUMENT"},
      {{"resource", "upload-complete", "--project-id", "p"}, "INVALID_ARGUMENT"},
      {{"task", "start", "--request-id", "r", "--query", "   "}, "INVALID_ARGUMENT"},
      {{"task", "start", "--request-id", "r", "--query", std::string(32001, 'q')},
       "INVALID_ARGUMENT"},
      {{"task", "start", "--request-id", "r", "--query", "q", "--conversation-mode", "existing",
        "--project-id", "p"},
       "INVALID_ARGUMENT"},
      {{"task", "start", "--request-id", "r", "--query", "q", "--conversation-mode", "other"},
       "INVALID_ARGUMENT"},
      {{"task", "start", "--request-id", "r", "--query", "q", "--thinking-level", "HIGH"},
       "INVALID_ARGUMENT"},
      {{"task", "start", "--query", "q"}, "INVALID_ARGUMENT"},
      {{"task", "progress", "--task-id", id129}, "INVALID_ARGUMENT"},
      {{"task", "result"}, "INVALID_ARGUMENT"},
      {{"task", "respond", "--task-id", "t"}, "INVALID_ARGUMENT"},
      {{"asset", "list", "--limit", "51"}, "INVALID_ARGUMENT"},
      {{"asset", "list", "--cursor", std::string(2049, 'c')}, "INVALID_ARGUMENT"},
      {{"asset", "get", "--resource-id", "r"}, "INVALID_ARGUMENT"},
      {{"asset", "create", "--resource-id", "r", "--version-id", "v", "--name", long256},
       "INVALID_ARGUMENT"},
      {{"asset", "update", "--resource-id", "r", "--version-id", "v"}, "INVALID_ARGUMENT"},
      {{"asset", "delete", "--resource-id", "r", "--version-id", "v"},
       "DELETE_CONFIRMATION_REQUIRED"},
      {{"asset", "delete", "--allow-delete"}, "INVALID_ARGUMENT"},
      {{"asset", "upload", "--file", "f"}, "INVALID_ARGUMENT"},
      {{"asset", "upload-complete", "--upload-id", ""}, "INVALID_ARGUMENT"},
      {{"smoke", "--suite", "full"}, "INVALID_ARGUMENT"},
      {{"mcp", "tools", "extra"}, "INVALID_ARGUMENT"},
      // An optional ID, once given, is held to the rule of the required ones: a padded or
      // oversized value would ask for another ID.
      {{"project", "get", "--project-id", " p1 "}, "INVALID_ARGUMENT"},
      {{"project", "get", "--project-id", long256}, "INVALID_ARGUMENT"},
      {{"asset", "list", "--project-id", "p1\t"}, "INVALID_ARGUMENT"},
      {{"task", "start", "--request-id", "r", "--query", "q", "--project-id", " p"},
       "INVALID_ARGUMENT"},
      {{"task", "start", "--request-id", "r", "--query", "q", "--conversation-mode", "existing",
        "--project-id", "p", "--conversation-id", "c "},
       "INVALID_ARGUMENT"},
  };
  for (const C& c : cases) {
    // Reads two words without a length check, so a case added to the table needs at least two.
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    Outcome o = Go(Direct(c.words));
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(ErrorCode(o.err), c.code) << o.err;
  }
  // The connection flags were valid in all cases, so a count of 0 shows that the checks come
  // before the session and not after it.
  EXPECT_EQ(rec_.connects, 0);

  // The messages of their own.
  Outcome o = Go(Direct({"project", "create", "--title", "t", "--type", "x"}));
  EXPECT_EQ(o.err,
            "{\"error\":{\"code\":\"INVALID_ARGUMENT\",\"message\":\"MCP project creation supports "
            "only workflow_canvas; omit --type\"}}\n");
  o = Go(Direct({"project", "delete", "--project-id", "p"}));
  EXPECT_EQ(o.err,
            "{\"error\":{\"code\":\"DELETE_CONFIRMATION_REQUIRED\",\"message\":\"Provide "
            "--project-id and --allow-delete for an authorized project soft deletion\"}}\n");
  o = Go(Direct({"asset", "delete", "--resource-id", "r", "--version-id", "v"}));
  EXPECT_EQ(o.err,
            "{\"error\":{\"code\":\"DELETE_CONFIRMATION_REQUIRED\",\"message\":\"Use "
            "--allow-delete only for authorized removal from the asset library\"}}\n");
}

TEST_F(RunTest, BoundsThatPass) {
  // The empty object is enough as an answer: these results decode without any of their fields
  // present.
  rec_.answers["zelnor_project_update"] = std::string("{}");
  rec_.answers["zelnor_projects_list"] = std::string("{}");
  rec_.answers["zelnor_resources_list"] = std::string("{}");
  rec_.answers["zelnor_assets_list"] = std::string("{}");
  rec_.answers["zelnor_task_progress"] = std::string("{}");
  rec_.answers["zelnor_asset_create"] = std::string("{}");
  // The largest accepted values, one step below the refused ones above: 255 for a project ID, 100
  // for a page or a resource limit, 2048 for a cursor, 50 for an asset limit, 128 for a task ID.
  // The last line shows that an asset may be created without a name.
  for (auto words : std::vector<std::vector<std::string>>{
           {"project", "update", "--project-id", std::string(255, 'p'), "--title", "t"},
           {"project", "list", "--page-size", "100"},
           {"resource", "list", "--project-id", "p", "--limit", "100", "--cursor",
            std::string(2048, 'c')},
           {"asset", "list", "--limit", "50"},
           {"task", "progress", "--task-id", std::string(128, 't')},
           {"asset", "create", "--resource-id", "r", "--version-id", "v"}}) {
    Outcome o = Go(Direct(words));
    EXPECT_EQ(o.code, 0) << words[0] << " " << words[1] << o.err;
  }
}

// ---- commands against the session ---------------------------------------------------------------

TEST_F(RunTest, ProjectListSendsItsArgumentsAndPrintsThePage) {
  // The item has a member the client does not know and a title with a character that the printer
  // escapes.
  rec_.answers["zelnor_projects_list"] = std::string(
      R"({"items":[{"project_id":"p1","workspace_id":"w","title":"a<b","type":"workflow_canvas","extra":1}],"page":2,"page_size":5,"total":6,"total_pages":2})");
  Outcome o = Go(Direct({"project", "list", "--page", "2", "--page-size=5", "--keyword", "k"}));
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(rec_.calls.size(), 1u);
  EXPECT_EQ(rec_.calls[0].first, "zelnor_projects_list");
  // The values of --page and --page-size are sent as JSON numbers, whichever way the flag was
  // written.
  EXPECT_EQ(rec_.calls[0].second, R"({"page":2,"page_size":5,"keyword":"k"})");
  EXPECT_EQ(o.out,
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"project_id\": \"p1\",\n"
            "      \"workspace_id\": \"w\",\n"
            "      \"title\": \"a\\u003cb\",\n"
            "      \"type\": \"workflow_canvas\"\n"
            "    }\n"
            "  ],\n"
            "  \"page\": 2,\n"
            "  \"page_size\": 5,\n"
            "  \"total\": 6,\n"
            "  \"total_pages\": 2\n"
            "}\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(rec_.closes, 1);
}

TEST_F(RunTest, ToolArgumentsOfCommands) {
  rec_.answers["zelnor_project_get"] = std::string(R"({"project_id":"p","name":"n","type":"t"})");
  rec_.answers["zelnor_project_create"] = std::string("{}");
  rec_.answers["zelnor_project_delete"] = std::string(R"({"project_id":"p","soft_deleted":true})");
  rec_.answers["zelnor_task_start"] = std::string("{}");
  rec_.answers["zelnor_asset_delete"] = std::string("{}");
  rec_.answers["zelnor_resource_get"] = std::string("{}");
  // The project ID is optional here; left out, it is not sent at all, and the arguments are the
  // empty object.
  Outcome o = Go(Direct({"project", "get"}));
  EXPECT_EQ(o.out, "{\n  \"project_id\": \"p\",\n  \"name\": \"n\",\n  \"type\": \"t\"\n}\n");
  EXPECT_EQ(Go(Direct({"project", "create", "--title", "T"})).code, 0);
  o = Go(Direct({"project", "delete", "--project-id", "p", "--allow-delete"}));
  EXPECT_EQ(o.out, "{\n  \"project_id\": \"p\",\n  \"soft_deleted\": true\n}\n");
  EXPECT_EQ(Go(Direct({"task", "start", "--request-id", "r1", "--query", "make a video"})).code, 0);
  EXPECT_EQ(
      Go(Direct({"asset", "delete", "--resource-id", "r", "--version-id", "v", "--allow-delete"}))
          .code,
      0);
  EXPECT_EQ(Go(Direct({"resource", "get", "--project-id", "p", "--resource-id", "r", "--version-id",
                       "v"}))
                .code,
            0);
  // One call per command line, so index i below belongs to the line with that position in the
  // test.
  ASSERT_EQ(rec_.calls.size(), 6u);
  EXPECT_EQ(rec_.calls[0], (std::pair<std::string, std::string>{"zelnor_project_get", "{}"}));
  EXPECT_EQ(rec_.calls[1].second, R"({"title":"T"})");
  // --allow-delete does not travel under its own name; the tool receives it as confirm.
  EXPECT_EQ(rec_.calls[2].second, R"({"project_id":"p","confirm":true})");
  // Neither option was given on the command line, so both values are defaults that the command
  // sends explicitly.
  EXPECT_NE(rec_.calls[3].second.find(R"("require_approval":false)"), std::string::npos)
      << rec_.calls[3].second;
  EXPECT_NE(rec_.calls[3].second.find(R"("conversation_mode":"main")"), std::string::npos);
  EXPECT_EQ(rec_.calls[4].first, "zelnor_asset_delete");
  // No name was given and the arguments have no such key, not even an empty one.
  EXPECT_EQ(rec_.calls[4].second.find("name"), std::string::npos);
  EXPECT_EQ(rec_.calls[5].second, R"({"project_id":"p","resource_id":"r","version_id":"v"})");
}

// task result prints what the tool returned: a Plom caller's answer keeps its delivery
// assessment, after every key of the plain result.
TEST_F(RunTest, TaskResultPrintsTheDeliveryAssessmentItWasGiven) {
  const std::string plain =
      R"({"task_id":"t1","status":"succeeded","receipt":null,"downloads":null,"download_status":"none"})";
  const std::string assessment =
      R"({"status":"no_final_output","terminal_node_count":2,"completed_resource_count":0,"completed_inline_output_count":0})";
  struct Case {
    std::string name, answer;
    std::optional<std::string> assessment;
  };
  // The order matters: the plain case must run first, because the second compares its output with
  // plain_out. The second answer is the plain text without its closing brace, followed by the
  // extra member and a new brace.
  const Case cases[] = {
      {"plain caller", plain, std::nullopt},
      {"Plom caller",
       plain.substr(0, plain.size() - 1) + R"(,"delivery_assessment":)" + assessment + "}",
       assessment},
  };
  std::string plain_out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.answers["zelnor_task_result"] = c.answer;
    Outcome o = Go(Direct({"task", "result", "--task-id", "t1"}));
    ASSERT_EQ(o.code, 0) << o.err;
    Result<json::Value> printed = json::Parse(o.out);
    ASSERT_TRUE(printed) << o.out;
    const json::Value* got = printed->Find("delivery_assessment");
    if (!c.assessment) {
      EXPECT_EQ(got, nullptr) << o.out;
      // Kept for the next case, which drops the last three bytes, newline, brace and newline, and
      // expects a comma in their place.
      plain_out = o.out;
      continue;
    }
    ASSERT_NE(got, nullptr) << o.out;
    json::WriteOptions in_order;
    // Sorting would put completed_inline_output_count first; the comparison is with the received
    // text, which begins with status.
    in_order.sort_keys = false;
    EXPECT_EQ(json::Write(*got, in_order), *c.assessment);
    // The plain result's lines come first, unchanged.
    EXPECT_TRUE(o.out.starts_with(plain_out.substr(0, plain_out.size() - 3) + ",\n")) << o.out;
    // The inner object closes directly before the outer one, so nothing is printed after the
    // assessment.
    EXPECT_TRUE(o.out.ends_with("\n  }\n}\n")) << o.out;
  }
}

TEST_F(RunTest, ToolFailureIsExitFive) {
  // The second field holds the token, so a command that printed this text would fail the check in
  // Go.
  capabilityimage::Failure f{"TARGET_BUSY", kToken, "retry_same_request", "inv_1", 1000, "task_1"};
  client::Diagnostics d;
  d.HTTPStatus = 200;
  rec_.answers["zelnor_task_progress"] =
      Result<std::string>(Fail(client::WithDiagnostics(f.AsError(), d)));
  Outcome o = Go(Direct({"task", "progress", "--task-id", "task_1"}));
  EXPECT_EQ(o.code, 5);
  EXPECT_EQ(o.out, "");
  // The code of a structured failure is passed on as it is, together with the name of the
  // operation and the HTTP diagnostics.
  EXPECT_EQ(ErrorCode(o.err), "TARGET_BUSY");
  EXPECT_NE(o.err.find("\"operation\":\"task.progress\""), std::string::npos);
  EXPECT_NE(o.err.find("\"active_task_id\":\"task_1\""), std::string::npos);
  EXPECT_NE(o.err.find("\"diagnostics\":{\"http_status\":200}"), std::string::npos);
  // The session is closed on the failure path as well.
  EXPECT_EQ(rec_.closes, 1);
  // A result that does not decode is a tool error too.
  rec_.answers["zelnor_task_progress"] = std::string("[1,2]");
  o = Go(Direct({"task", "progress", "--task-id", "task_1"}));
  EXPECT_EQ(o.code, 5);
  EXPECT_EQ(ErrorCode(o.err), "MCP_TOOL_FAILED");
}

// The tool call itself has gone through, so exit 6 tells a caller that the result was lost on the
// way out and not that the operation failed. Closing the session does not depend on the write.
TEST_F(RunTest, ClosedOutputAfterASuccessfulCallIsExitSix) {
  rec_.answers["zelnor_project_get"] = std::string("{}");
  Outcome o = Go(Direct({"project", "get"}), {}, true);
  EXPECT_EQ(o.code, 6);
  EXPECT_EQ(
      o.err,
      "{\"error\":{\"code\":\"OUTPUT_FAILED\",\"message\":\"Cannot write command result\"}}\n");
  EXPECT_EQ(rec_.closes, 1);
}

TEST_F(RunTest, SmokeAndMcpTools) {
  Outcome o = Go(Direct({"smoke"}));
  ASSERT_EQ(o.code, 0) << o.err;
  // The default suite is catalog. The count of 2 is the number of tools on the page that was
  // returned, although that page names a further cursor.
  EXPECT_EQ(o.out,
            "{\n  \"checks\": [\n    \"initialize\",\n    \"tools/list\"\n  ],\n"
            "  \"media_delivery_tested\": false,\n  \"protocol_version\": \"2025-06-18\",\n"
            "  \"read_only\": true,\n  \"suite\": \"catalog\",\n  \"tool_count\": 2\n}\n");
  o = Go(Direct({"mcp", "tools"}));
  ASSERT_EQ(o.code, 0) << o.err;
  // The outer keys come out sorted, _meta before nextCursor before tools, while the tools keep
  // their order, b before a, and so do the keys within a tool: name stays before inputSchema.
  EXPECT_EQ(
      o.out,
      "{\n  \"_meta\": {\n    \"k\": 1\n  },\n  \"nextCursor\": \"c2\",\n  \"tools\": [\n"
      "    {\n      \"name\": \"b\",\n      \"inputSchema\": {\n        \"type\": \"object\"\n"
      "      }\n    },\n    {\n      \"name\": \"a\"\n    }\n  ]\n}\n");
  // A failed listing is treated like a failed tool call: exit 5, with smoke as the operation.
  rec_.tools = Result<json::Value>(Fail(Error::New("tools/list failed")));
  o = Go(Direct({"smoke"}));
  EXPECT_EQ(o.code, 5);
  EXPECT_EQ(o.err.find("\"operation\":\"smoke\""), o.err.find("\"operation\""));
}

TEST_F(RunTest, DownloadsAndUploadsNeedTheTransferPart) {
  // A build without the transfer services answers NOT_AVAILABLE before connecting.
  sv_.transfers.saveDownload = nullptr;
  sv_.transfers.uploadAsset = nullptr;
  rec_.answers["zelnor_resource_download"] = std::string(
      R"({"project_id":"p","resource_id":"r","version_id":"v","url":"https://s/x?sig=1","expires_at":"2026-01-01T00:00:00Z"})");
  // Without --out the command only prints the link it was given, so the missing save slot does not
  // matter.
  Outcome o = Go(Direct(
      {"resource", "download", "--project-id", "p", "--resource-id", "r", "--version-id", "v"}));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"url\": \"https://s/x?sig=1\""), std::string::npos) << o.out;
  std::vector<std::string> with_out = {"resource",      "download", "--project-id", "p",
                                       "--resource-id", "r",        "--version-id", "v",
                                       "--out",         "/tmp/x"};
  // The same command with --out does need the save slot.
  o = Go(Direct(with_out));
  EXPECT_EQ(ErrorCode(o.err), "NOT_AVAILABLE");
  capabilitycatalog::Download got;
  sv_.transfers.saveDownload = [&got](const Context&, const capabilitycatalog::Download& d,
                                      std::string_view) -> Result<std::string> {
    got = d;
    return std::string(R"({"path":"/tmp/x","bytes":3})");
  };
  o = Go(Direct(with_out));
  EXPECT_EQ(o.code, 0) << o.err;
  // The slot returns JSON text, which is laid out again with its key order kept: path stays before
  // bytes.
  EXPECT_EQ(o.out, "{\n  \"path\": \"/tmp/x\",\n  \"bytes\": 3\n}\n");
  EXPECT_EQ(got.Asset.ResourceID, "r");
  EXPECT_EQ(got.Asset.VersionID, "v");
  EXPECT_EQ(got.URL, "https://s/x?sig=1");
  // The tool's answer had no name, so the field reaches the slot empty; the IDs and the URL arrive
  // as they were answered.
  EXPECT_EQ(got.Asset.Name, "");
  o = Go(Direct({"asset", "upload", "--file", "f", "--request-id", "r"}));
  EXPECT_EQ(ErrorCode(o.err), "NOT_AVAILABLE");
}

// ---- task respond file --------------------------------------------------------------------------

class RespondFileTest : public RunTest {
 protected:
  void SetUp() override {
    // The base version must run as well: it installs the token reader and the connect slot that
    // these tests rely on.
    RunTest::SetUp();
    char tmpl[] = "/tmp/zelnor-cli-respond-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Set for the whole fixture, so a file that was wrongly accepted would lead to exit 0 and be
    // noticed.
    rec_.answers["zelnor_task_respond"] = std::string(R"({"task_id":"t","action_id":"a"})");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is used. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // The task ID is task_7, which differs from the ID inside the accepted file, so it is clear
  // which of the two was sent.
  Outcome Respond(const std::string& path) {
    return Go(Direct({"task", "respond", "--task-id", "task_7", "--input-file", path}));
  }
  std::string dir_;
};

TEST_F(RespondFileTest, RefusedFiles) {
  // An answer and a list of decisions exclude each other; a file with both is refused, and so is
  // one with neither.
  const std::string both =
      R"({"action_id":"a","answer":{"text":"x"},"decisions":[{"member_id":"m","approved":true}]})";
  std::string good = File("good.json", R"({"action_id":"a","answer":{"text":"x"}})");
  std::string link = dir_ + "/link.json";
  // The link points to a file with valid content, so a refusal can only be due to the link itself.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  std::string padded = R"({"action_id":"a","answer":{"text":"x"}})";
  // Trailing spaces leave the JSON valid and bring the file to 32769 bytes, one more than is
  // accepted, so size is the only reason to refuse it.
  padded += std::string(32769 - padded.size(), ' ');
  for (const std::string& path : {
           File("both.json", both),
           File("neither.json", R"({"action_id":"a","decisions":[]})"),
           File("noaction.json", R"({"answer":{"text":"x"}})"),
           File("badjson.json", "{"),
           // Which of two values would be sent is the reader's choice, not the user's.
           File("twice.json",
                R"({"action_id":"a","decisions":[{"member_id":"m","approved":false}],)"
                R"("decisions":[{"member_id":"m","approved":true}]})"),
           File("twice-nested.json",
                R"({"action_id":"a","decisions":[{"member_id":"m","approved":false,)"
                R"("approved":true}]})"),
           // Bytes that are not UTF-8 would arrive changed.
           File("notutf8.json", "{\"action_id\":\"a\",\"answer\":{\"text\":\"x\xff\"}}"),
           File("big.json", padded),
           link,
           dir_,
           dir_ + "/missing.json",
       }) {
    SCOPED_TRACE(path);
    Outcome o = Respond(path);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(ErrorCode(o.err), "INVALID_ARGUMENT");
  }
  // The file is read and judged before a session is opened.
  EXPECT_EQ(rec_.connects, 0);
}

TEST_F(RespondFileTest, AcceptedFileReplacesTheTaskID) {
  std::string padded =
      R"({"task_id":"other","action_id":"a","decisions":[{"member_id":"m","approved":false}],"x":1})";
  // Exactly 32768 bytes, the largest size that passes.
  padded += std::string(32768 - padded.size(), ' ');
  Outcome o = Respond(File("ok.json", padded));
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(rec_.calls.size(), 1u);
  EXPECT_EQ(rec_.calls[0].first, "zelnor_task_respond");
  // The file says "other"; the ID from the command line replaces it.
  EXPECT_NE(rec_.calls[0].second.find(R"("task_id":"task_7")"), std::string::npos)
      << rec_.calls[0].second;
  // A refusal has to be sent explicitly: false must not be left out as if it were a default.
  EXPECT_NE(rec_.calls[0].second.find(R"("approved":false)"), std::string::npos);
}

// The environment steps of this build read the environment only through the dispatcher's reader.
TEST(DefaultServicesTest, EnvironmentStepsReadTheGivenEnvironment) {
  Services sv = DefaultServices();
  // Answers one variable and leaves the rest empty, so the result does not depend on the machine
  // that runs the test.
  Getenv getenv = [](std::string_view name) {
    return name == "XDG_CONFIG_HOME" ? std::string("/injected/config") : std::string();
  };
  connection c = InitialConnection(getenv, "dev");
  ZELNOR_ASSERT_OK(sv.environments.configureEnvironment(c, getenv));
  // The path is the configured directory, then zelnor, then the environment name passed to
  // InitialConnection, then the file name.
  EXPECT_EQ(c.profile, "/injected/config/zelnor/dev/credential.json");
}

}  // namespace
}  // namespace zelnor::capabilitycli
