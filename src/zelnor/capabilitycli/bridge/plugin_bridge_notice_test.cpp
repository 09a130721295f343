// Update notices on the bridge: the pure helpers as tables, and the middleware around a stand-in
// next handler with the update state in a temporary folder and the release pointer on a loopback
// HTTPS site of the test authority, under a pinned clock.
#include "zelnor/capabilitycli/bridge/plugin_bridge_notice.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_authorization_server.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/regex.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_notice_internal.h"
#include "zelnor/capabilitycli/bridge/plugin_upstream.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/update/update_check_internal.h"

namespace zelnor::capabilitycli {
namespace {

namespace oauth = testsupport::oauth;
using namespace std::chrono_literals;

// The instant given by the clock in ctx_; stored check times are set relative to it.
const Time kNoticeNow = Time::Date(2024, 5, 1, 12, 0, 0, 0, 0);

// A notice that meets every condition of the upgrade-available block. The negative cases below
// spoil one field of it at a time.
UpdateNotice Available(bool autoUpgrade = false) {
  UpdateNotice n;
  n.Status = "UPGRADE_AVAILABLE";
  n.UpdateAvailable = true;
  n.CurrentVersion = "1.0.0";
  n.LatestVersion = "1.1.0";
  n.AutoUpgrade = autoUpgrade;
  n.UpgradeCommand = "zelnor update";
  n.SnoozeCommand = "zelnor plugin update-check --snooze";
  n.NeverCommand = "zelnor plugin update-check --never";
  n.AutoUpgradeCommand = "zelnor plugin update-check --auto-upgrade=true";
  n.UpgradeGuideURL = "https://g.example/upgrade";
  n.ClaudeGuideURL = "https://g.example/claude";
  return n;
}

// Splits at line feeds and keeps the last piece even when it is empty, so a stray final line feed
// would show up in the line count.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i; (i = s.find('\n', start)) != std::string::npos; start = i + 1) {
    out.push_back(s.substr(start, i - start));
  }
  out.push_back(s.substr(start));
  return out;
}

// Pins the wording of the block, since an assistant acts on this text. The short just-upgraded
// form is compared whole, the longer one line by line through its fixed openings and the tool
// arguments inside it.
TEST(BridgeNoticeBlockTest, JustUpgradedAndAvailable) {
  UpdateNotice just;
  just.Status = "JUST_UPGRADED";
  just.CurrentVersion = "1.1.0";
  just.PreviousVersion = "1.0.0";
  EXPECT_EQ(formatUpgradeInstructionBlock(just),
            "ZELNOR_INSTRUCTION_BEGIN: upgrade-flow\n"
            "JUST_UPGRADED 1.0.0 1.1.0\n"
            "Briefly mention \"Running Zelnor Plugin v1.1.0 (just updated from v1.0.0!)\" once in "
            "your response, then continue with the user's request.\n"
            "ZELNOR_INSTRUCTION_END");

  // The setting changes only the flag in the second line. The automatic and the asking
  // instructions are both written out either way, so the count is twelve in both rounds.
  for (bool autoUpgrade : {false, true}) {
    const std::vector<std::string> l = Lines(formatUpgradeInstructionBlock(Available(autoUpgrade)));
    ASSERT_EQ(l.size(), 12u);
    EXPECT_EQ(l[0], "ZELNOR_INSTRUCTION_BEGIN: upgrade-flow");
    EXPECT_EQ(l[1], std::string("UPGRADE_AVAILABLE 1.0.0 1.1.0 (auto_upgrade=") +
                        (autoUpgrade ? "true" : "false") + ")");
    EXPECT_EQ(l[2], "A newer Zelnor Plugin/CLI version v1.1.0 is available (current: v1.0.0).");
    EXPECT_NE(l[3].find("\"Auto-upgrading Zelnor Plugin v1.0.0 -> v1.1.0...\""), std::string::npos);
    // The arguments must appear as ready JSON with the latest version filled in, because the
    // assistant copies them into its tool call.
    EXPECT_NE(l[3].find("`{\"action\":\"upgrade\",\"version\":\"1.1.0\"}`"), std::string::npos);
    EXPECT_NE(l[3].find("`zelnor update`"), std::string::npos);
    EXPECT_NE(l[3].find("`https://g.example/claude`"), std::string::npos);
    EXPECT_EQ(l[4],
              "- Otherwise, ask the user (using AskUserQuestion / ask_user when available, or a "
              "concise question in chat):");
    EXPECT_EQ(l[5],
              "  Question: \"Zelnor Plugin v1.1.0 is available (you're on v1.0.0). Upgrade now?\"");
    EXPECT_EQ(l[6], "  Options:");
    EXPECT_TRUE(l[7].starts_with("  1. \"Yes, upgrade now (Recommended)\" -> "));
    EXPECT_TRUE(l[8].starts_with("  2. \"Always keep me up to date\" -> "));
    EXPECT_NE(l[8].find("`{\"action\":\"auto_upgrade\",\"enabled\":true}`"), std::string::npos);
    EXPECT_TRUE(l[9].starts_with("  3. \"Not now (Snooze)\" -> "));
    EXPECT_NE(l[9].find("`{\"action\":\"snooze\",\"version\":\"1.1.0\"}`"), std::string::npos);
    EXPECT_NE(l[9].find("(1st = 24h, 2nd = 48h, 3rd+ = 7d; resets when a newer release ships)"),
              std::string::npos);
    EXPECT_TRUE(l[10].starts_with("  4. \"Never ask again\" -> "));
    EXPECT_NE(l[10].find("`{\"action\":\"never\"}`"), std::string::npos);
    EXPECT_EQ(l[11], "ZELNOR_INSTRUCTION_END");
  }

  // Any other notice has no block.
  UpdateNotice noPrevious = just;
  // The status is still JUST_UPGRADED here, but without the old version the sentence could not be
  // completed, so no block is made.
  noPrevious.PreviousVersion.clear();
  UpdateNotice notAvailable = Available();
  notAvailable.UpdateAvailable = false;
  UpdateNotice noLatest = Available();
  noLatest.LatestVersion.clear();
  UpdateNotice snoozed = Available();
  snoozed.Status = "SNOOZED";
  for (const UpdateNotice& n : {noPrevious, notAvailable, noLatest, snoozed, UpdateNotice{}}) {
    EXPECT_EQ(formatUpgradeInstructionBlock(n), "") << n.Status;
  }
}

// Shows how far one match reaches. Line ends after a block go with it, LF or CRLF and up to four
// of them in the "A B" case, but a space stays, as in " tail ". Two blocks are two matches, not
// one from the first begin to the last end, and a block without its end marker is left alone.
TEST(BridgeNoticeBlockTest, BlockPattern) {
  const std::string b = "ZELNOR_INSTRUCTION_BEGIN: upgrade-flow\nx\nZELNOR_INSTRUCTION_END";
  struct Case {
    std::string in, out;
  } cases[] = {
      {b + "\n\nGuide", "Guide"},
      {b + "\r\n\r\nGuide", "Guide"},
      {"A " + b + "\n\n\n\nB", "A B"},
      {b + "\n" + b + "\nC", "C"},
      {b + " tail " + b, " tail "},
      {"ZELNOR_INSTRUCTION_BEGIN: upgrade-flow unterminated",
       "ZELNOR_INSTRUCTION_BEGIN: upgrade-flow unterminated"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpgradeFlowBlockRe().ReplaceAllLiteral(c.in, ""), c.out) << c.in;
  }
}

// Matching is exact: a capital letter or a trailing space is enough to fall outside. The guide and
// the preference tool are not in the set because the middleware compares their names separately.
TEST(BridgeNoticeBlockTest, MetaTools) {
  for (std::string_view t : {"zelnor_task_start", "zelnor_task_progress", "zelnor_task_result",
                             "zelnor_generation_image_start", "zelnor_generation_video_start",
                             "zelnor_generation_audio_start", "zelnor_generation_get"}) {
    EXPECT_TRUE(isBridgeUpdateMetaTool(t)) << t;
  }
  for (std::string_view t : {"zelnor_guide", "zelnor_projects_list", "Zelnor_task_start",
                             "zelnor_task_start ", "", "zelnor_plugin_update_preference"}) {
    EXPECT_FALSE(isBridgeUpdateMetaTool(t)) << t;
  }
}

// A failed decoding is recorded as a test failure and an empty result comes back, so the case goes
// on without reading a value that is not there.
mcp::CallToolResult Decode(std::string_view raw) {
  Result<mcp::CallToolResult> r = mcp::CallToolResult::Decode(raw);
  ZELNOR_EXPECT_OK(r) << raw;
  return r ? *r : mcp::CallToolResult{};
}

// Encoding, parsing and writing again evens out spacing, escapes and member order in the outer
// JSON, so results compare by value. JSON held inside a text item is a string there and must still
// match character by character.
std::string Norm(const mcp::CallToolResult& r) {
  Result<json::Value> v = json::Parse(r.Encode());
  return v ? json::Write(*v) : "";
}

// Runs both edits on one result in the order the middleware uses them, and checks the state after
// each.
TEST(BridgeNoticeResultTest, StripAndInject) {
  // The doubled backslash leaves the two characters \n in the raw JSON; they become a line feed
  // only when the result is decoded.
  const std::string block = "ZELNOR_INSTRUCTION_BEGIN: upgrade-flow\\nold\\nZELNOR_INSTRUCTION_END";
  struct Case {
    std::string name, in, stripped, injected;  // injected: after strip, with block NEW
  } cases[] = {
      {"text item only",
       R"({"content":[{"type":"text","text":"{\"topic\":\"t\",\"body\":\")" +
           std::string("ZELNOR_INSTRUCTION_BEGIN: "
                       "upgrade-flow\\\\nold\\\\nZELNOR_INSTRUCTION_END\\\\n\\\\nGuide") +
           R"(\"}"}]})",
       R"({"content":[{"type":"text","text":"{\"body\":\"Guide\",\"topic\":\"t\"}"}]})",
       R"({"content":[{"type":"text","text":"{\"body\":\"NEW\\n\\nGuide\",\"topic\":\"t\"}"}],"structuredContent":{"body":"NEW\n\nGuide","topic":"t"}})"},
      {"structured and text, meta removed",
       R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"body":")" + block +
           R"(\nB","safety":"s"},"_meta":{"zelnor/updateNotice":{"status":"UPGRADE_AVAILABLE"},"keep":1}})",
       R"({"content":[{"type":"text","text":"{\"body\":\"B\",\"safety\":\"s\"}"}],"structuredContent":{"body":"B","safety":"s"},"_meta":{"keep":1}})",
       R"({"content":[{"type":"text","text":"{\"body\":\"NEW\\n\\nB\",\"safety\":\"s\"}"}],"structuredContent":{"body":"NEW\n\nB","safety":"s"},"_meta":{"keep":1}})"},
      {"body not a string",
       R"({"content":[{"type":"text","text":"{\"body\":3}"}],"_meta":{"zelnor/updateNotice":{}}})",
       R"({"content":[{"type":"text","text":"{\"body\":3}"}],"_meta":{}})",
       R"({"content":[{"type":"text","text":"{\"body\":3}"}],"structuredContent":{"body":3},"_meta":{}})"},
      {"not an object", R"({"content":[{"type":"text","text":"plain words"}]})",
       R"({"content":[{"type":"text","text":"plain words"}]})",
       R"({"content":[{"type":"text","text":"plain words"}]})"},
      {"two items",
       R"({"content":[{"type":"text","text":"{\"body\":\"a\"}"},{"type":"text","text":"b"}]})",
       R"({"content":[{"type":"text","text":"{\"body\":\"a\"}"},{"type":"text","text":"b"}]})",
       R"({"content":[{"type":"text","text":"{\"body\":\"a\"}"},{"type":"text","text":"b"}]})"},
  };
  // A text-only object still lacks structured content after the strip and gains it with the
  // injection, even where the body is the number 3. Plain words and two items yield no object, so
  // both steps leave them as they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::CallToolResult r = Decode(c.in);
    stripUpgradeNoticeFromResult(&r);
    EXPECT_EQ(Norm(r), Norm(Decode(c.stripped)));
    // Works on the stripped result, not on a fresh decoding: an old block still in the body would
    // keep NEW out.
    injectBridgeInstructionIntoGuideResult(&r, "NEW");
    EXPECT_EQ(Norm(r), Norm(Decode(c.injected)));
  }

  // A body that already holds a block is not given another; an empty block or no result does
  // nothing.
  mcp::CallToolResult held = Decode(R"({"structuredContent":{"body":")" + block + R"("}})");
  // Taken through Norm, because the first injection stores the object again although it adds
  // nothing to the body.
  const std::string before = Norm(held);
  injectBridgeInstructionIntoGuideResult(&held, "NEW");
  EXPECT_EQ(Norm(held), before);
  injectBridgeInstructionIntoGuideResult(&held, "");
  EXPECT_EQ(Norm(held), before);
  stripUpgradeNoticeFromResult(nullptr);
  injectBridgeInstructionIntoGuideResult(nullptr, "NEW");
}

// ---- the middleware -----------------------------------------------------------------------------

class BridgeNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setting is process-wide, so it is made before any request to the site and cleared again
    // in TearDown.
    http::SetProcessTrustedAuthorities(oauth::TestAuthority::Get().ca_file());
    site_.Route("/downloads/stable.json", [this](const httplib::Request&, httplib::Response& res) {
      // This count is how the tests tell a check that went to the network from one answered by the
      // state file.
      pointerRequests_++;
      res.set_content(pointer_, "application/json");
    });
    site_.Route("/m.json", [this](const httplib::Request&, httplib::Response& res) {
      manifestRequests_++;
      // The site has no manifest until PublishExecutable supplies one, so an upgrade needs that
      // call to succeed.
      if (manifest_.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(manifest_, "application/json");
    });
    site_.Route("/r/zelnor", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(executable_, "application/octet-stream");
    });
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/zelnor-bridge-notice-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    settings_.BuildVersion = "1.0.0";
    std::string origin = site_.Issuer();
    if (origin.ends_with('/')) origin.pop_back();
    settings_.ReleaseDownloadProdOrigin = origin;
    // State, executable and home all lie in the temporary folder, so a test neither reads nor
    // replaces a real installation on the machine.
    env_ = {{"ZELNOR_UPDATE_STATE_DIR", dir_ + "/state"},
            {"ZELNOR_UPDATE_EXECUTABLE_PATH", dir_ + "/zelnor"},
            {"HOME", dir_}};
    cfg_.environment = "prod";
    ctx_ = WithUpdateClock(Context::Background(), [] { return kNoticeNow; });
    SetPointer("1.1.0");
  }
  void TearDown() override {
    // These connections were opened under the test authority; closing them keeps them from
    // outliving the trust that is reset next.
    http::DefaultClient().CloseIdleConnections();
    http::SetProcessTrustedAuthorities("");
    std::filesystem::remove_all(dir_);
  }
  // The digest is not computed from manifest_; tests that use this pointer need only the version
  // in it.
  void SetPointer(const std::string& version) {
    pointer_ = R"({"schema_version":1,"version":")" + version + R"(","manifest_url":")" +
               site_.Issuer() + R"(m.json","manifest_sha256":")" + std::string(64, 'a') + R"("})";
  }
  // A release whose only artefact is the executable for linux/amd64.
  void PublishExecutable(const std::string& version, const std::string& bytes) {
    // Built from the inside out: the manifest carries the digest and size of the bytes (7 for "new
    // exe"), and the pointer carries the digest of the finished manifest_. Editing manifest_ after
    // that would break the match.
    executable_ = bytes;
    manifest_ = R"({"schema_version":1,"product":"zelnor","version":")" + version +
                R"(","artifacts":[{"kind":"cli","target":"linux/amd64","url":")" + site_.Issuer() +
                R"(r/zelnor","sha256":")" + Sha256Hex(bytes) + R"(","size":)" +
                std::to_string(bytes.size()) + "}]}";
    pointer_ = R"({"schema_version":1,"version":")" + version + R"(","manifest_url":")" +
               site_.Issuer() + R"(m.json","manifest_sha256":")" + Sha256Hex(manifest_) + R"("})";
    // Selects the one target the manifest lists, whatever machine the test runs on.
    env_["ZELNOR_UPDATE_TARGET_OS"] = "linux";
    env_["ZELNOR_UPDATE_TARGET_ARCH"] = "amd64";
  }
  // Captures a copy of env_, so a variable has to be set before the handler is built; later
  // changes do not reach it.
  Getenv Env() const {
    return [env = env_](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
  }
  std::string StatePath() const { return dir_ + "/state/update-state.json"; }
  // Stores what a check ten minutes before kNoticeNow would have left: 1.0.0 installed and 1.1.0
  // on offer. A test can then expect a notice without fetching the pointer.
  void StoreAvailable() {
    updateStateFile s;
    s.CheckedAt = kNoticeNow.Add(-10min).FormatRFC3339();
    s.Status = "UPGRADE_AVAILABLE";
    s.CurrentVersion = "1.0.0";
    s.LatestVersion = "1.1.0";
    s.LastSeenVersion = "1.0.0";
    ZELNOR_ASSERT_OK(writeUpdateStateFile(ctx_, StatePath(), s));
  }
  // The Middleware object is local and gone on return, so the handler it made is what keeps the
  // shared state alive. Dropping that handler therefore waits for a re-check still running. Calls
  // that get through to the next handler are counted and receive the same answer.
  mcp::MethodHandler Handler(std::string answer) {
    mcp::Middleware mw = bridgeUpdateNoticeMiddleware(cfg_, Env(), ctx_, &settings_);
    return mw([this, answer = std::move(answer)](const Context&,
                                                 const mcp::ServerRequest&) -> Result<std::string> {
      nextCalls_++;
      return answer;
    });
  }
  // args goes in as raw JSON, so a test can send null, an array or a wrongly typed member. ctx is
  // the request's own context, distinct from ctx_, which the handler was given as its background.
  static Result<std::string> Call(const mcp::MethodHandler& h, const std::string& tool,
                                  const std::string& args = "{}",
                                  const Context& ctx = Context::Background()) {
    mcp::ServerRequest req;
    req.method = "tools/call";
    req.params = R"({"name":")" + tool + R"(","arguments":)" + args + "}";
    return h(ctx, req);
  }

  oauth::FakeAuthorizationServer site_;
  std::string pointer_, manifest_, executable_;
  // Atomic because the site answers on its own threads while the test reads the counts.
  std::atomic<int> pointerRequests_{0}, manifestRequests_{0}, nextCalls_{0};
  std::string dir_;
  BuildSettings settings_;
  std::map<std::string, std::string> env_;
  connection cfg_;
  Context ctx_;
};

// Carries both things the bridge removes, a block in the body and a notice in _meta. Both contain
// the word upstream, so a leftover is easy to tell from the local notice.
const std::string kGuideAnswer =
    R"({"content":[{"type":"text","text":"{\"topic\":\"t\",\"body\":\"ZELNOR_INSTRUCTION_BEGIN: upgrade-flow\\nupstream\\nZELNOR_INSTRUCTION_END\\n\\nGuide\"}"}],"_meta":{"zelnor/updateNotice":{"status":"upstream"}}})";

// Sends one upstream answer through three kinds of tool: the guide gets a block and a notice, a
// task tool the notice alone, and an unrelated tool merely loses what upstream put in.
TEST_F(BridgeNoticeTest, GuideAndMetaToolsGetTheLocalNotice) {
  StoreAvailable();
  mcp::MethodHandler h = Handler(kGuideAnswer);
  mcp::CallToolResult guide = Decode(*Call(h, "zelnor_guide"));
  ASSERT_TRUE(guide.structured_content.has_value());
  const std::string body = guide.structured_content->Find("body")->AsString();
  // The expected block is made from the notice that the same state yields, so this checks where
  // the block is placed and how it is joined to Guide; its wording is pinned by the block tests.
  EXPECT_TRUE(body.starts_with(formatUpgradeInstructionBlock(*[&] {
                                 static UpdateNotice n;
                                 n = EvaluateUpdateCheck(ctx_, cfg_, Env(), false, true, settings_);
                                 return &n;
                               }()) +
                               "\n\nGuide"))
      << body;
  EXPECT_EQ(body.find("upstream"), std::string::npos);
  ASSERT_TRUE(guide.meta.has_value());
  EXPECT_EQ(guide.meta->Find("zelnor/updateNotice")->Find("status")->AsString(),
            "UPGRADE_AVAILABLE");

  mcp::CallToolResult task = Decode(*Call(h, "zelnor_task_start"));
  EXPECT_EQ(task.meta->Find("zelnor/updateNotice")->Find("latest_version")->AsString(), "1.1.0");
  EXPECT_EQ(task.structured_content, std::nullopt);  // the body is not touched outside the guide

  // Another tool only loses the upstream notice.
  mcp::CallToolResult other = Decode(*Call(h, "zelnor_projects_list"));
  EXPECT_EQ(other.meta->Find("zelnor/updateNotice"), nullptr);

  // An error result passes as it is.
  mcp::MethodHandler failing =
      Handler(R"({"content":[],"isError":true,"_meta":{"zelnor/updateNotice":1}})");
  // Compared as bytes: an error result leaves the middleware before the strip, so even the
  // upstream notice in it remains.
  EXPECT_EQ(*Call(failing, "zelnor_guide"),
            R"({"content":[],"isError":true,"_meta":{"zelnor/updateNotice":1}})");
  EXPECT_EQ(pointerRequests_, 0);  // the stored answer is fresh
}

// The opt-out stops the local evaluation but not the removal, which comes earlier in the
// middleware. The guide ends up with neither the upstream notice nor a local one.
TEST_F(BridgeNoticeTest, NoUpdateCheckOnlyStrips) {
  StoreAvailable();
  env_["ZELNOR_NO_UPDATE_CHECK"] = "1";
  mcp::MethodHandler h = Handler(kGuideAnswer);
  mcp::CallToolResult guide = Decode(*Call(h, "zelnor_guide"));
  EXPECT_EQ(guide.meta->Find("zelnor/updateNotice"), nullptr);
  EXPECT_EQ(json::Parse(*mcp::ContentText(guide.content[0]))->Find("body")->AsString(), "Guide");
}

// With no state file the first call has nothing to report and leaves the check to the background
// thread. Only that call has a certain outcome: a later one may run before or after the thread has
// stored its answer, so its notice is not tested.
TEST_F(BridgeNoticeTest, FirstCallWithoutStateStartsOneRecheck) {
  {
    mcp::MethodHandler h = Handler(kGuideAnswer);
    for (int i = 0; i < 3; ++i) {
      mcp::CallToolResult guide = Decode(*Call(h, "zelnor_guide"));
      if (i == 0) {
        EXPECT_EQ(guide.meta->Find("zelnor/updateNotice"), nullptr);
      }
    }
  }  // the last copy of the middleware joins its re-check
  // The count is settled only here, because leaving the scope destroyed the handler and so waited
  // for the thread.
  EXPECT_EQ(pointerRequests_, 1);
  EXPECT_EQ(ReadUpdateStateFile(ctx_, StatePath()).State.LatestVersion, "1.1.0");
  // The stored answer now brings the notice without another request.
  mcp::MethodHandler h = Handler(kGuideAnswer);
  // The new handler shares nothing with the first one but the state file, so the notice it
  // attaches must have been read from there.
  EXPECT_NE(Decode(*Call(h, "zelnor_task_result")).meta->Find("zelnor/updateNotice"), nullptr);
  EXPECT_EQ(pointerRequests_, 1);
}

// An override makes cacheOnly false: the evaluation may use the network within the call, and
// maybeStartRecheck is not reached. Even the first call therefore carries a notice, where the
// background variant has none.
TEST_F(BridgeNoticeTest, ManifestOverrideChecksInLine) {
  env_["ZELNOR_UPDATE_MANIFEST_URL"] = site_.Issuer() + "downloads/stable.json";
  {
    mcp::MethodHandler h = Handler(kGuideAnswer);
    // The first call already waits for the pointer; the second reuses the stored answer.
    for (int i = 0; i < 2; ++i) {
      mcp::CallToolResult r = Decode(*Call(h, "zelnor_generation_get"));
      ASSERT_TRUE(r.meta.has_value());
      EXPECT_NE(r.meta->Find("zelnor/updateNotice"), nullptr);
      EXPECT_EQ(pointerRequests_, 1);
    }
  }
  EXPECT_EQ(pointerRequests_, 1);  // and no re-check ran in the background
}

// The folder can be read and entered but not written, so no answer is kept and the state looks
// missing to each call. What holds back a second thread is then lastRecheck alone, and a count of
// one shows that the spacing works.
TEST_F(BridgeNoticeTest, UnwritableStateStartsNoRecheckPerCall) {
  std::filesystem::create_directories(dir_ + "/state");
  std::filesystem::permissions(
      dir_ + "/state", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  {
    mcp::MethodHandler h = Handler(kGuideAnswer);
    for (int i = 0; i < 3; ++i) {
      (void)Call(h, "zelnor_guide");
      // Let a started re-check finish before the next call.
      for (int w = 0; w < 100 && pointerRequests_ < 1; ++w) std::this_thread::sleep_for(20ms);
    }
  }
  // Write permission is given back so that TearDown can remove the folder.
  std::filesystem::permissions(dir_ + "/state", std::filesystem::perms::owner_all);
  EXPECT_EQ(pointerRequests_, 1);
}

// Whether a result carries an upstream notice is read from its decoded value, so a notice written
// with escapes is removed like any other; a result with nothing to remove keeps its bytes.
TEST_F(BridgeNoticeTest, EscapedUpstreamNoticesAreStripped) {
  // With checks off no local notice can take the place of the removed one, so the output shows the
  // effect of the strip alone.
  env_["ZELNOR_NO_UPDATE_CHECK"] = "1";
  struct Case {
    std::string name, answer;
  } cases[] = {
      {"escaped notice key",
       R"({"content":[{"type":"text","text":"x"}],"_meta":{"zelnor\/updateNotice":{"status":"upstream"},"keep":1}})"},
      {"escaped block marker",
       R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"body":"ZELNOR_INSTRUCTION\u005fBEGIN: upgrade-flow\nupstream\nZELNOR_INSTRUCTION_END\n\nGuide"},"_meta":{"keep":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> raw = Call(Handler(c.answer), "zelnor_guide");
    ASSERT_TRUE(raw);
    mcp::CallToolResult r = Decode(*raw);
    ASSERT_TRUE(r.meta.has_value()) << *raw;
    EXPECT_EQ(r.meta->Find("zelnor/updateNotice"), nullptr) << *raw;
    EXPECT_NE(r.meta->Find("keep"), nullptr) << *raw;
    // The strip adds no structured content, so the body is tested for the second case and skipped
    // for the first, whose text is a plain x.
    if (r.structured_content) {
      EXPECT_EQ(r.structured_content->Find("body")->AsString(), "Guide") << *raw;
    }
  }
  const std::string untouched =
      R"({"content":[{"type":"text","text":"a\/b \u0041"}],"_meta":{"zelnor\/other":1}})";
  EXPECT_EQ(*Call(Handler(untouched), "zelnor_guide"), untouched);
}

// Goes through the refusals first and then two changes that succeed, all on one handler, and
// finally checks that the next handler saw none of them.
TEST_F(BridgeNoticeTest, PreferenceToolAnswersLocally) {
  mcp::MethodHandler h = Handler(kGuideAnswer);
  struct Case {
    std::string args, text;
  } refusals[] = {
      {"{}", R"({"code":"INVALID_ARGUMENT","message":"Unsupported update preference action"})"},
      {"null", R"({"code":"INVALID_ARGUMENT","message":"Unsupported update preference action"})"},
      {"[1]", R"({"code":"INVALID_ARGUMENT","message":"Invalid update preference arguments"})"},
      {R"({"action":3})",
       R"({"code":"INVALID_ARGUMENT","message":"Invalid update preference arguments"})"},
      {R"({"action":"later"})",
       R"({"code":"INVALID_ARGUMENT","message":"Unsupported update preference action"})"},
      {R"({"action":"status","version":"next"})",
       R"({"code":"INVALID_ARGUMENT","message":"Invalid semantic version"})"},
      {R"({"ACTION":"upgrade","version":"x.y"})",
       R"({"code":"INVALID_ARGUMENT","message":"Invalid semantic version"})"},
  };
  // An empty object and null both decode to an empty action and fail as unsupported, while [1] and
  // a numeric action already fail in decoding. The upper-case ACTION gets as far as the version
  // check, which shows that member names match in any case.
  for (const Case& c : refusals) {
    mcp::CallToolResult r = Decode(*Call(h, "zelnor_plugin_update_preference", c.args));
    EXPECT_TRUE(r.is_error) << c.args;
    ASSERT_EQ(r.content.size(), 1u);
    EXPECT_EQ(*mcp::ContentText(r.content[0]), c.text) << c.args;
    EXPECT_FALSE(r.structured_content.has_value());
  }

  // No arguments at all.
  mcp::ServerRequest bare;
  // Without an arguments member the raw text is empty and is refused as invalid, unlike the
  // explicit null above, which counts as an empty record.
  bare.method = "tools/call";
  bare.params = R"({"name":"zelnor_plugin_update_preference"})";
  EXPECT_EQ(*mcp::ContentText(Decode(*h(Context::Background(), bare)).content[0]),
            R"({"code":"INVALID_ARGUMENT","message":"Invalid update preference arguments"})");

  mcp::CallToolResult never =
      Decode(*Call(h, "zelnor_plugin_update_preference", R"({"Action":"never"})"));
  EXPECT_FALSE(never.is_error);
  // The same notice has to appear in structured content, _meta and text. The state file read
  // afterwards shows that the change was stored and not merely answered.
  EXPECT_EQ(never.structured_content->Find("status")->AsString(), "DISABLED");
  EXPECT_EQ(never.meta->Find("zelnor/updateNotice")->Find("status")->AsString(), "DISABLED");
  EXPECT_EQ(*mcp::ContentText(never.content[0]), json::Write(*never.structured_content));
  EXPECT_TRUE(ReadUpdateStateFile(ctx_, StatePath()).State.Disabled);
  mcp::CallToolResult enable =
      Decode(*Call(h, "zelnor_plugin_update_preference", R"({"action":"enable"})"));
  // Read from the same file as before, so enable is shown to undo the stored effect of never.
  EXPECT_FALSE(ReadUpdateStateFile(ctx_, StatePath()).State.Disabled);
  EXPECT_FALSE(enable.is_error);
  EXPECT_EQ(nextCalls_, 0);  // never forwarded
}

// The first case asks for a version the pointer does not name. In the other two the pointer names
// a release equal to or older than the installed 1.0.0, once without a version in the request and
// once with a matching one; agreeing with the pointer does not make a downgrade acceptable.
TEST_F(BridgeNoticeTest, AssistantUpgradeNeverGoesBackOrSideways) {
  mcp::MethodHandler h = Handler(kGuideAnswer);
  struct Case {
    std::string pointer, args, message;
  } cases[] = {
      {"1.1.0", R"({"action":"upgrade","version":"1.2.0"})",
       "release pointer names version 1.1.0, not the requested 1.2.0"},
      {"1.0.0", R"({"action":"update"})",
       "release 1.0.0 is not newer than the installed version 1.0.0"},
      {"0.9.0", R"({"action":"upgrade","version":"0.9.0"})",
       "release 0.9.0 is not newer than the installed version 1.0.0"},
  };
  for (const Case& c : cases) {
    // The site reads pointer_ on each request, so one handler can serve all three cases.
    SetPointer(c.pointer);
    mcp::CallToolResult r = Decode(*Call(h, "zelnor_plugin_update_preference", c.args));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(*mcp::ContentText(r.content[0]),
              R"({"code":"UPGRADE_FAILED","message":)" + json::Quote(c.message) + "}");
  }
  // The refusal is decided from the pointer alone: the manifest is not requested, and neither a
  // state file nor an executable is left behind.
  EXPECT_EQ(manifestRequests_, 0);
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/zelnor"));
}

// After an upgrade through the preference tool, the service's copy of a later preference change is
// sent on a session that announces the version now installed.
TEST_F(BridgeNoticeTest, PreferenceMirrorAnnouncesTheUpgradedVersion) {
  // Gives the mirror connection a credential, so that it gets as far as the connector below.
  cfg_.injectedKey = "zk_mirror_key";
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ + "/zelnor") << "old exe";
  PublishExecutable("1.1.0", "new exe");
  mcp::MethodHandler h = Handler(kGuideAnswer);

  mcp::CallToolResult upgraded = Decode(
      *Call(h, "zelnor_plugin_update_preference", R"({"action":"upgrade","version":"1.1.0"})"));
  ASSERT_FALSE(upgraded.is_error) << *mcp::ContentText(upgraded.content[0]);
  EXPECT_EQ(upgraded.structured_content->Find("status")->AsString(), "JUST_UPGRADED");
  // The state file no longer records the upgrade (it could not be stored, or was replaced): only
  // the bridge itself knows what it installed.
  std::filesystem::remove(StatePath());

  // Filled by the connector, which notes the version a connection attempt would announce and then
  // fails it. Retries may add further entries, and the zero backoff keeps them from slowing the
  // test.
  std::vector<std::string> announced;
  Context mirror =
      WithPluginConnector(WithPluginRetryBackoff(Context::Background(), Duration::zero()),
                          [&](const Context&, std::string_view, std::string_view,
                              const capabilitymcp::client::ConnectOptions& o)
                              -> Result<std::unique_ptr<capabilitymcp::client::Client>> {
                            announced.push_back(o.ClientVersion);
                            return Fail(Error::New("upstream down"));
                          });
  // The connector travels in the request's context, which handlePreference passes on to
  // pluginConnectWithRetry; the handler's background context has no part in it.
  mcp::CallToolResult status =
      Decode(*Call(h, "zelnor_plugin_update_preference", R"({"action":"status"})", mirror));
  // The connector has failed by now, yet the call succeeds, because the local answer does not
  // depend on the mirror.
  EXPECT_FALSE(status.is_error);
  // An empty list would let the loop below pass without having compared anything.
  ASSERT_FALSE(announced.empty());
  // BuildVersion is still 1.0.0 and the state file was removed before the call, so 1.1.0 has to
  // come from upgradedVersion by way of readEnv.
  for (const std::string& v : announced) EXPECT_EQ(v, "1.1.0");
}

}  // namespace
}  // namespace zelnor::capabilitycli
