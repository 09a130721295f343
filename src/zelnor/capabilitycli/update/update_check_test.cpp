// The update check against a release site on loopback HTTPS (a certificate of the test authority,
// trusted for the process while a test runs) with a pinned clock.
#include "zelnor/capabilitycli/update/update_check.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_authorization_server.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/json/record.h"
#include "zelnor/capabilitycli/update/update_check_internal.h"

namespace zelnor::capabilitycli {
namespace {

namespace oauth = testsupport::oauth;
using namespace std::chrono_literals;

// 2024-05-01T12:00:00Z
const Time kNow = Time::Date(2024, 5, 1, 12, 0, 0, 0, 0);

// Gives a time relative to the pinned clock as state-file text in UTC: At(-1h) is
// "2024-05-01T11:00:00Z", and At(0s) is the checked_at that a check made under this clock must
// record.
std::string At(Duration offset) { return kNow.Add(offset).FormatRFC3339(); }

// What the release site answers at /downloads/stable.json.
struct SiteAnswer {
  int status = 200;
  std::string body;
  std::string location;  // a Location header when set
};

// Joins the text without JSON escaping, so version must hold no quotes or backslashes. The
// manifest members are extra ones that the version parser has to ignore.
std::string Pointer(std::string_view version, int schema = 1) {
  return R"({"schema_version":)" + std::to_string(schema) + R"(,"version":")" +
         std::string(version) +
         R"(","manifest_url":"https://x.example/m.json","manifest_sha256":")" +
         std::string(64, 'a') + R"("})";
}

// A missing file reads as an empty string, the same as an empty file, so tests that care whether
// the file exists look at Stored().Found instead.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs the whole check against a local release site with its own state directory, environment map
// and clock. A test sets the site's reply with Answer, optionally seeds the state with Store,
// calls Evaluate, and then looks at the notice, the stored file and the number of fetches. The
// defaults are an installed version of 1.0.0 and no state file.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first fetch, because the site's certificate is signed by the test
    // authority and a fetch without this trust would end as a failed check.
    http::SetProcessTrustedAuthorities(oauth::TestAuthority::Get().ca_file());
    // The handler reads answer_ afresh on each request, so a test can change the reply by calling
    // Answer without registering the route again.
    site_.Route("/downloads/stable.json",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard<std::mutex> lock(mu_);
                  accepts_.push_back(req.get_header_value("Accept"));
                  res.status = answer_.status;
                  if (!answer_.location.empty()) res.set_header("Location", answer_.location);
                  res.set_content(answer_.body, "application/json");
                });
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zelnor-update-check-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the name is set here. The directory does not exist until the state writer makes it,
    // which lets the tests check the mode it is created with.
    state_dir_ = dir_ + "/state";
    settings_.BuildVersion = "1.0.0";
    // The lookup sees only these two entries, so a CI variable in the environment of the test run
    // cannot change the result. Issuer() already ends in a slash, hence the path without a leading
    // one.
    env_ = {{"ZELNOR_UPDATE_MANIFEST_URL", site_.Issuer() + "downloads/stable.json"},
            {"ZELNOR_UPDATE_STATE_DIR", state_dir_}};
    // Only the clock is replaced. The context carries no downloader, so evaluations go through
    // defaultUpdateHTTPGet and make real requests.
    ctx_ = WithUpdateClock(Context::Background(), [] { return kNow; });
  }
  void TearDown() override {
    // The server waits for kept-alive connections when it stops.
    http::DefaultClient().CloseIdleConnections();
    // The trust setting belongs to the whole process, so it is taken back for the tests that run
    // afterwards.
    http::SetProcessTrustedAuthorities("");
    std::filesystem::remove_all(dir_);
  }

  Getenv Env() const {
    // Captures a copy of env_, so the returned function keeps the values it was made with. An
    // unset name and a name set to nothing both give an empty string.
    return [env = env_](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
  }
  // The reply stays in force for all later requests until the next call.
  void Answer(SiteAnswer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(a);
  }
  // Counts requests to the pointer route only, over the whole test, so callers compare the count
  // before and after a step. Requests for other paths do not show up here.
  size_t Fetches() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepts_.size();
  }
  std::string LastAccept() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepts_.empty() ? "" : accepts_.back();
  }
  std::string StatePath() const { return state_dir_ + "/update-state.json"; }
  // Goes through the real writer, which gives the file the private mode that the reader insists
  // on. A file made by hand with a wider mode would be read as no state.
  void Store(const updateStateFile& s) {
    ZELNOR_ASSERT_OK(writeUpdateStateFile(ctx_, StatePath(), s));
  }
  UpdateStateRead Stored() { return ReadUpdateStateFile(ctx_, StatePath()); }
  // Neither the environment nor the profile decides anything about location here, since both the
  // state directory and the pointer URL are overridden in env_.
  UpdateNotice Evaluate(bool force = false, bool cache_only = false) {
    connection cfg;
    cfg.environment = "prod";
    return EvaluateUpdateCheck(ctx_, cfg, Env(), force, cache_only, settings_);
  }

  oauth::FakeAuthorizationServer site_;
  // Held by the route handler, which runs on a server thread, and by Answer, Fetches and
  // LastAccept while they touch answer_ or accepts_.
  std::mutex mu_;
  SiteAnswer answer_;
  std::vector<std::string> accepts_;  // the Accept header of every pointer request
  std::string dir_, state_dir_;
  BuildSettings settings_;
  std::map<std::string, std::string> env_;
  Context ctx_;
};

TEST(SemverTest, ParseNormaliseCompare) {
  struct Norm {
    std::string in;
    // No value means that the text must be rejected.
    std::optional<std::string> want;
  };
  // 9223372036854775807 is the largest int64_t, so one more must be rejected and not wrap round.
  // Also rejected are a leading zero ("01"), a missing or fourth number, an empty pre-release
  // after the dash, and a capital V, although a small v is accepted.
  for (const Norm& c : std::vector<Norm>{{"v1.2.3+b7", "1.2.3"},
                                         {"1.2.3+b7", "1.2.3"},
                                         {"1.2.3-rc.1", "1.2.3-rc.1"},
                                         {"  1.2.3 ", "1.2.3"},
                                         {"0.0.0", "0.0.0"},
                                         {"9223372036854775807.0.0", "9223372036854775807.0.0"},
                                         {"9223372036854775808.0.0", std::nullopt},
                                         {"01.2.3", std::nullopt},
                                         {"1.2", std::nullopt},
                                         {"1.2.3-", std::nullopt},
                                         {"V1.2.3", std::nullopt},
                                         {"1.2.3.4", std::nullopt},
                                         {"", std::nullopt}}) {
    NormalizedSemver n = NormalizeSemver(c.in);
    EXPECT_EQ(n.Valid, c.want.has_value()) << c.in;
    // For a rejected text this also checks that Version is left empty, so no half-parsed value can
    // reach a caller that skips Valid.
    EXPECT_EQ(n.Version, c.want.value_or("")) << c.in;
  }
  SemverTuple t = parseSemverTuple("v10.20.30-beta.2+meta");
  EXPECT_TRUE(t.Valid);
  EXPECT_EQ(t.Major, 10);
  EXPECT_EQ(t.Minor, 20);
  EXPECT_EQ(t.Patch, 30);
  // The build metadata after the plus sign is dropped and must not end up in the pre-release.
  EXPECT_EQ(t.Prerelease, "beta.2");

  struct Newer {
    std::string candidate, current;
    bool want;
  };
  // Numbers compare as integers: 1.10.0 beats 1.9.9 because 10 is greater than 9, though byte
  // order would say otherwise. Pre-releases compare as bytes: "rc.9" beats "rc.10" because '9'
  // sorts after '1'. Texts that differ only in build metadata are equal, so neither is newer.
  for (const Newer& c : std::vector<Newer>{{"1.2.3", "1.2.3-rc.1", true},
                                           {"1.2.3-rc.1", "1.2.3", false},
                                           {"1.2.3-rc.9", "1.2.3-rc.10", true},
                                           {"1.2.3-rc.10", "1.2.3-rc.9", false},
                                           {"1.2.3+b2", "1.2.3+b1", false},
                                           {"1.2.3", "1.2.3", false},
                                           {"1.10.0", "1.9.9", true},
                                           {"2.0.0", "10.0.0", false},
                                           {"v1.0.1", "1.0.0", true},
                                           {"1.0.1", "x", false},
                                           {"x", "1.0.0", false}}) {
    EXPECT_EQ(isSemverNewer(c.candidate, c.current), c.want) << c.candidate << " > " << c.current;
  }
}

TEST(UpdateSettingsTest, EnvironmentVariables) {
  auto env = [](std::map<std::string, std::string> m) -> Getenv {
    // The map is captured by value because the function outlives the temporary map that each call
    // passes in.
    return [m](std::string_view n) {
      auto it = m.find(std::string(n));
      return it == m.end() ? std::string() : it->second;
    };
  };
  BuildSettings source;  // no BuildVersion
  BuildSettings release;
  release.BuildVersion = "1.4.0";
  struct Skip {
    std::map<std::string, std::string> vars;
    const BuildSettings* settings;
    bool want;
  };
  // A single space counts as set for ZELNOR_NO_UPDATE_CHECK but as unset for
  // ZELNOR_UPDATE_MANIFEST_URL, which is trimmed first. The last row fixes the order: CI still
  // turns the check off for a source build whose pointer URL would otherwise turn it on.
  for (const Skip& c : std::vector<Skip>{
           {{}, &source, true},
           {{}, &release, false},
           {{{"ZELNOR_NO_UPDATE_CHECK", " "}}, &release, true},
           {{{"CI", "1"}}, &release, true},
           {{{"ZELNOR_UPDATE_MANIFEST_URL", " "}}, &source, true},
           {{{"ZELNOR_UPDATE_MANIFEST_URL", "https://x/s.json"}}, &source, false},
           {{{"ZELNOR_UPDATE_MANIFEST_URL", "https://x/s.json"}, {"CI", "true"}}, &source, true}}) {
    EXPECT_EQ(ShouldSkipAutomaticUpdateCheck(env(c.vars), *c.settings), c.want)
        << (c.vars.empty() ? "" : c.vars.begin()->first);
  }
  // An empty Getenv must be accepted, with the same answers as the first two rows of the table.
  EXPECT_TRUE(ShouldSkipAutomaticUpdateCheck(nullptr, source));
  EXPECT_FALSE(ShouldSkipAutomaticUpdateCheck(nullptr, release));

  BuildSettings s;
  EXPECT_EQ(updateManifestURL("dev", nullptr, s),
            s.ReleaseDownloadDevOrigin + "/downloads/stable.json");
  // Only the exact word "dev" selects the development site, so an unknown environment such as
  // "pre" falls to production.
  EXPECT_EQ(updateManifestURL("pre", nullptr, s),
            s.ReleaseDownloadProdOrigin + "/downloads/stable.json");
  // A blank override is ignored after trimming, and an empty environment name also means
  // production.
  EXPECT_EQ(updateManifestURL("", env({{"ZELNOR_UPDATE_MANIFEST_URL", " "}}), s),
            s.ReleaseDownloadProdOrigin + "/downloads/stable.json");
  EXPECT_EQ(
      updateManifestURL("dev", env({{"ZELNOR_UPDATE_MANIFEST_URL", " https://o/p.json "}}), s),
      "https://o/p.json");

  // The override is trimmed and normalised, so the leading v and the build metadata are gone from
  // the result.
  EXPECT_EQ(currentBinaryVersion(env({{"ZELNOR_UPDATE_CURRENT_VERSION", " v2.0.0+b1 "}}), release),
            "2.0.0");
  // "2.0" lacks a patch number, so the override is ignored without an error and the build's own
  // version is used.
  EXPECT_EQ(currentBinaryVersion(env({{"ZELNOR_UPDATE_CURRENT_VERSION", "2.0"}}), release),
            "1.4.0");
  // With no BuildVersion the answer comes from the default Version of the build settings, so this
  // expectation has to change together with that default.
  EXPECT_EQ(currentBinaryVersion(nullptr, source), "0.1.0");
  BuildSettings odd;
  odd.BuildVersion = "nightly";
  // A build version that is no valid version is passed on unchanged. It then compares as not older
  // and not newer than any release, because isSemverNewer gives false for an invalid side.
  EXPECT_EQ(currentBinaryVersion(nullptr, odd), "nightly");

  // Where the state lives: the override for every environment, else beside the profile, else the
  // user configuration directory.
  connection cfg;
  cfg.environment = "dev";
  cfg.profile = "/p/zelnor/dev/credential.json";
  // The override beats the profile that is also set, and no environment directory is added below
  // it.
  EXPECT_EQ(*UpdateStatePath(cfg, env({{"ZELNOR_UPDATE_STATE_DIR", " /s "}})),
            "/s/update-state.json");
  // The file name of the profile is replaced, so credential.json and update-state.json share a
  // directory.
  EXPECT_EQ(*UpdateStatePath(cfg, env({})), "/p/zelnor/dev/update-state.json");
  cfg.profile.clear();
  EXPECT_EQ(*UpdateStatePath(cfg, env({{"XDG_CONFIG_HOME", "/c"}})),
            "/c/zelnor/dev/update-state.json");
  cfg.environment.clear();
  // HOME counts only when XDG_CONFIG_HOME is absent, and it gets .config added. The empty
  // environment becomes the directory "prod".
  EXPECT_EQ(*UpdateStatePath(cfg, env({{"HOME", "/h"}})),
            "/h/.config/zelnor/prod/update-state.json");
  // With no override, profile or home directory the call returns an error instead of falling back
  // to a relative path.
  EXPECT_FALSE(UpdateStatePath(cfg, env({})));
}

TEST(UpdateNoticeTest, EnvironmentAndLinks) {
  BuildSettings s;
  connection cfg;  // no environment: prod
  updateStateFile state;
  state.LatestVersion = "1.1.0";
  UpdateNotice n =
      buildUpdateNotice(cfg, "1.0.0", state, kUpdateStatusUpgradeAvailable, "", kNow, s);
  Result<std::string> text = json::Marshal(n);
  ASSERT_TRUE(text);
  const std::string o = s.ReleaseDownloadProdOrigin;
  // Comparing the whole text pins the order of the members as well as their values, and shows that
  // the previous version and the three snooze members are left out when empty or 0. The origin is
  // taken from the settings, so the test holds for whatever site a build is configured with.
  EXPECT_EQ(
      *text,
      R"({"status":"UPGRADE_AVAILABLE","update_available":true,"current_version":"1.0.0",)"
      R"("latest_version":"1.1.0","environment":"prod","auto_upgrade":false,"disabled":false,)"
      R"("download_url":")" +
          o + R"(/downloads/","upgrade_guide_url":")" + o +
          R"(/install/plugin.md","claude_guide_url":")" + o +
          R"(/install/claude.md","cli_guide_url":")" + o +
          R"(/install/cli.md","upgrade_command":"zelnor --environment prod plugin update-check --upgrade",)"
          R"("snooze_command":"zelnor --environment prod plugin update-check --snooze",)"
          R"("never_command":"zelnor --environment prod plugin update-check --never",)"
          R"("auto_upgrade_command":"zelnor --environment prod plugin update-check --auto-upgrade=true"})");
  cfg.environment = "dev";
  // The links are filled in for every environment and also when there is nothing to upgrade to.
  EXPECT_EQ(buildUpdateNotice(cfg, "1.0.0", state, kUpdateStatusUpToDate, "", kNow, s).DownloadURL,
            s.ReleaseDownloadDevOrigin + "/downloads/");

  // Snooze levels and their labels; an expired or other-version snooze is not active.
  struct Snooze {
    int64_t level;
    std::string version, expires;
    // The release being asked about, as opposed to version, which is the release that was snoozed.
    std::string target;
    std::string want;  // duration, empty: inactive
  };
  // Levels 1, 2 and 3 give 24h, 48h and 7d. An empty target matches any snoozed version, but a
  // snooze without a version is never active. The offsets matter: 14:00:00+02:00 is 12:00:00Z,
  // which is kNow itself, while 14:00:01+02:00 is one second later and still in force. Comparing
  // the times as text would get both wrong.
  for (const Snooze& c :
       std::vector<Snooze>{{1, "1.1.0", At(1h), "1.1.0", "24h"},
                           {0, "1.1.0", At(1h), "1.1.0", ""},
                           {2, "1.1.0", At(1h), "", "48h"},
                           {3, "1.1.0", At(1h), "1.1.0", "7d"},
                           {9, "1.1.0", "2024-05-01T14:00:00+02:00", "1.1.0", ""},
                           {3, "1.1.0", "2024-05-01T14:00:01+02:00", "1.1.0", "7d"},
                           {1, "1.1.0", At(1h), "1.2.0", ""},
                           {1, "", At(1h), "", ""},
                           {1, "1.1.0", "tomorrow", "1.1.0", ""}}) {
    ActiveSnooze a =
        activeSnooze(updateSnoozeState{c.version, c.level, At(-1h), c.expires}, c.target, kNow);
    EXPECT_EQ(a.Active, !c.want.empty()) << c.level << " " << c.expires;
    EXPECT_EQ(a.Duration, c.want) << c.level;
  }
  // An empty snoozed_at does not matter, as only the expiry decides. The expiry comes back
  // converted to UTC: 14:00:01 at +02:00 becomes 12:00:01Z.
  EXPECT_EQ(activeSnooze(updateSnoozeState{"1.1.0", 3, "", "2024-05-01T14:00:01+02:00"}, "", kNow)
                .ExpiresAt,
            "2024-05-01T12:00:01Z");
}

// One evaluation from a stored state against one answer of the release site. The installed
// version is 1.0.0 and the clock reads kNow.
TEST_F(UpdateCheckTest, EvaluationTable) {
  const updateStateFile none;
  auto stored = [](std::string checked, std::string status, std::string latest,
                   std::string current = "1.0.0") {
    updateStateFile s;
    s.CheckedAt = std::move(checked);
    s.Status = std::move(status);
    s.CurrentVersion = std::move(current);
    s.LatestVersion = std::move(latest);
    // Equal to the running version in each row, because an older last seen version would produce
    // the just-upgraded notice before the stored answer is even looked at.
    s.LastSeenVersion = "1.0.0";
    return s;
  };
  const std::string UP(kUpdateStatusUpToDate), AV(kUpdateStatusUpgradeAvailable),
      FAILED(kUpdateStatusCheckFailed);
  const SiteAnswer newer{200, Pointer("1.1.0")};
  std::string padded = Pointer("1.1.0");
  // Fills the body with spaces to exactly the 65,536 byte limit. The spaces follow the JSON value,
  // so the pointer stays valid and only its size is under test; the row that adds one more space
  // must fail.
  padded.append(65536 - padded.size(), ' ');
  struct Case {
    std::string name;
    // No value means that there is no state file at all, which differs from a file with empty
    // members.
    std::optional<updateStateFile> state;
    SiteAnswer answer;
    std::string want_status;
    // Also selects what is checked afterwards: a fetch must rewrite the state file, and a reused
    // answer must leave its bytes alone.
    bool want_fetch;
    std::string want_latest;  // of the notice
  };
  // Each lifetime is tested just inside and exactly at its end: at 11h59m the stored upgrade is
  // reused, at 12h it is fetched again. Rows that reuse an answer have the site reply with
  // something different, so an unwanted fetch would show in the status too. The 404 row carries a
  // valid pointer, which proves that the status code is judged. After a failed check the earlier
  // latest version, 0.9.9, is kept.
  const std::vector<Case> cases = {
      {"first check, newer release", std::nullopt, newer, AV, true, "1.1.0"},
      {"first check, same release", std::nullopt, {200, Pointer("v1.0.0+b3")}, UP, true, "1.0.0"},
      {"first check, older release", std::nullopt, {200, Pointer("0.9.0")}, UP, true, "0.9.0"},
      {"upgrade known 11h59m ago",
       stored(At(-11h - 59min), AV, "1.1.0"),
       {404},
       AV,
       false,
       "1.1.0"},
      {"upgrade known 12h ago",
       stored(At(-12h), AV, "1.1.0"),
       {200, Pointer("1.2.0")},
       AV,
       true,
       "1.2.0"},
      {"up to date 59m ago", stored(At(-59min), UP, "1.0.0"), newer, UP, false, "1.0.0"},
      {"up to date 1h ago", stored(At(-1h), UP, "1.0.0"), newer, AV, true, "1.1.0"},
      {"failed 14m ago", stored(At(-14min), FAILED, ""), newer, FAILED, false, ""},
      {"failed 15m ago", stored(At(-15min), FAILED, ""), newer, AV, true, "1.1.0"},
      {"other installed version", stored(At(-1min), UP, "0.9.0", "0.9.0"), newer, AV, true,
       "1.1.0"},
      {"stored upgrade no longer newer", stored(At(-1h), AV, "1.0.0"), newer, UP, false, "1.0.0"},
      {"unknown stored status", stored(At(-1min), "SNOOZED", "1.1.0"), newer, AV, true, "1.1.0"},
      {"check time 4m ahead", stored(At(4min), UP, "1.0.0"), newer, UP, false, "1.0.0"},
      {"check time 6m ahead", stored(At(6min), UP, "1.0.0"), newer, AV, true, "1.1.0"},
      {"check time a year ahead", stored(At(24h * 365), FAILED, ""), newer, AV, true, "1.1.0"},
      {"unparseable check time", stored("yesterday", UP, "1.0.0"), newer, AV, true, "1.1.0"},
      {"404", stored(At(-2h), UP, "0.9.9"), {404, Pointer("1.1.0")}, FAILED, true, "0.9.9"},
      {"redirect",
       stored(At(-2h), UP, "0.9.9"),
       {302, "", site_.Issuer() + "downloads/other.json"},
       FAILED,
       true,
       "0.9.9"},
      {"65,537 bytes", stored(At(-2h), UP, "0.9.9"), {200, padded + " "}, FAILED, true, "0.9.9"},
      {"65,536 bytes", stored(At(-2h), UP, "0.9.9"), {200, padded}, AV, true, "1.1.0"},
      {"schema 2", stored(At(-2h), UP, "0.9.9"), {200, Pointer("1.1.0", 2)}, FAILED, true, "0.9.9"},
      {"invalid version",
       stored(At(-2h), UP, "0.9.9"),
       {200, Pointer("1.1")},
       FAILED,
       true,
       "0.9.9"},
      {"not JSON", stored(At(-2h), UP, "0.9.9"), {200, "<html>"}, FAILED, true, "0.9.9"},
      {"trailing data after the pointer",
       std::nullopt,
       {200, Pointer("1.1.0") + "garbage"},
       AV,
       true,
       "1.1.0"},
      {"names in other case",
       std::nullopt,
       {200, R"({"Schema_Version":1,"VERSION":"1.1.0"})"},
       AV,
       true,
       "1.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the rows independent, since the file written by one row would otherwise be the stored
    // answer of the next.
    std::filesystem::remove_all(state_dir_);
    std::optional<std::string> before;
    if (c.state) {
      Store(*c.state);
      before = ReadFile(StatePath());
    }
    Answer(c.answer);
    // The request list grows through all rows, so each row counts from here.
    const size_t fetches = Fetches();
    UpdateNotice n = Evaluate();
    EXPECT_EQ(n.Status, c.want_status);
    EXPECT_EQ(n.UpdateAvailable, c.want_status == AV);
    EXPECT_EQ(n.CurrentVersion, "1.0.0");
    EXPECT_EQ(n.LatestVersion, c.want_latest);
    // Exactly one request, also for the failing rows: a failed fetch is not retried within an
    // evaluation.
    EXPECT_EQ(Fetches() - fetches, c.want_fetch ? 1u : 0u);
    UpdateStateRead after = Stored();
    if (!c.want_fetch) {
      // Reused answers write nothing.
      EXPECT_EQ(before.has_value() ? ReadFile(StatePath()) : std::string(), before.value_or(""));
      continue;
    }
    ASSERT_TRUE(after.Found);
    // Failed checks are stamped with the current time too. Without that the 15 minute pause after
    // a failure would have no starting point and each evaluation would fetch again.
    EXPECT_EQ(after.State.CheckedAt, "2024-05-01T12:00:00Z");
    EXPECT_EQ(after.State.Status, c.want_status);
    EXPECT_EQ(after.State.CurrentVersion, "1.0.0");
    EXPECT_EQ(after.State.LatestVersion, c.want_latest);
    EXPECT_EQ(after.State.LastSeenVersion, "1.0.0");
  }
  for (const std::string& accept : accepts_) EXPECT_EQ(accept, "application/json");
}

TEST_F(UpdateCheckTest, SnoozeDisabledAndCacheOnly) {
  updateStateFile s;
  // Thirteen hours is past the 12 hour lifetime of a stored upgrade, so the first evaluation has
  // to fetch.
  s.CheckedAt = At(-13h);
  s.Status = std::string(kUpdateStatusUpgradeAvailable);
  s.CurrentVersion = "1.0.0";
  s.LatestVersion = "1.1.0";
  s.LastSeenVersion = "1.0.0";
  // Level 2 lasts 48 hours; it began one hour ago and so has 47 hours left.
  s.Snooze = updateSnoozeState{"1.1.0", 2, At(-1h), At(47h)};
  Store(s);

  // The pointer still names the snoozed release.
  Answer({200, Pointer("1.1.0")});
  UpdateNotice n = Evaluate();
  EXPECT_EQ(n.Status, kUpdateStatusSnoozed);
  EXPECT_FALSE(n.UpdateAvailable);
  EXPECT_EQ(n.SnoozeLevel, 2);
  EXPECT_EQ(n.SnoozeDuration, "48h");
  EXPECT_EQ(n.SnoozedUntil, At(47h));
  // The check rewrote the file, and the snooze must survive that because the fetched release is
  // the snoozed one.
  ASSERT_TRUE(Stored().State.Snooze.has_value());

  // Cache-only with the stale answer: the stored upgrade, snoozed, without a fetch or a write.
  Store(s);
  const std::string bytes = ReadFile(StatePath());
  size_t fetches = Fetches();
  // Store put the 13 hour old check time back, as the evaluation before it had refreshed it. In
  // cache-only mode age is ignored.
  EXPECT_EQ(Evaluate(false, true).Status, kUpdateStatusSnoozed);
  EXPECT_EQ(Fetches(), fetches);
  EXPECT_EQ(ReadFile(StatePath()), bytes);

  // Another release ends the snooze.
  Answer({200, Pointer("1.2.0")});
  n = Evaluate();
  EXPECT_EQ(n.Status, kUpdateStatusUpgradeAvailable);
  EXPECT_TRUE(n.UpdateAvailable);
  EXPECT_EQ(n.SnoozeLevel, 0);
  // The snooze is removed from the file as well as from the notice, so it cannot come back if
  // 1.1.0 is named again.
  EXPECT_FALSE(Stored().State.Snooze.has_value());

  // A forced check drops the snooze even for the same release.
  Store(s);
  Answer({200, Pointer("1.1.0")});
  EXPECT_EQ(Evaluate(true).Status, kUpdateStatusUpgradeAvailable);
  EXPECT_FALSE(Stored().State.Snooze.has_value());

  // Disabled: no network and no write; forced: fetched and written, still reported disabled.
  s.Snooze.reset();
  s.Disabled = true;
  Store(s);
  fetches = Fetches();
  n = Evaluate();
  EXPECT_EQ(n.Status, kUpdateStatusDisabled);
  EXPECT_FALSE(n.UpdateAvailable);
  EXPECT_TRUE(n.Disabled);
  EXPECT_EQ(Fetches(), fetches);
  // The check time stays 13 hours old, which shows that being disabled is decided before the
  // stored answer's age is considered.
  EXPECT_EQ(Stored().State.CheckedAt, At(-13h));
  n = Evaluate(true);
  EXPECT_EQ(n.Status, kUpdateStatusDisabled);
  EXPECT_EQ(Fetches(), fetches + 1);
  EXPECT_EQ(Stored().State.CheckedAt, At(0s));
  // The user's choice outlives the forced check; only the result of the check is replaced.
  EXPECT_TRUE(Stored().State.Disabled);

  // Cache-only without any state: up to date, nothing written.
  std::filesystem::remove_all(state_dir_);
  EXPECT_EQ(Evaluate(false, true).Status, kUpdateStatusUpToDate);
  EXPECT_FALSE(Stored().Found);
}

TEST_F(UpdateCheckTest, JustUpgradedIsShownOnce) {
  // A disabled user whose last recorded version is older than the running one.
  updateStateFile s;
  s.CheckedAt = At(-10min);
  s.Status = std::string(kUpdateStatusUpgradeAvailable);
  s.CurrentVersion = "0.9.0";
  s.LatestVersion = "1.0.0";
  // This is what triggers the notice: 0.9.0 was seen last and 1.0.0 is running now.
  s.LastSeenVersion = "0.9.0";
  s.Disabled = true;
  // The snooze is for the very release that is now installed, so it has no further use and must be
  // dropped.
  s.Snooze = updateSnoozeState{"1.0.0", 1, At(-1h), At(23h)};
  Store(s);
  UpdateNotice n = Evaluate();
  EXPECT_EQ(n.Status, kUpdateStatusJustUpgraded);
  EXPECT_EQ(n.PreviousVersion, "0.9.0");
  EXPECT_EQ(n.CurrentVersion, "1.0.0");
  UpdateStateRead after = Stored();
  EXPECT_EQ(after.State.LastSeenVersion, "1.0.0");
  EXPECT_EQ(after.State.CurrentVersion, "1.0.0");
  // The stored upgrade to 1.0.0 is no longer one, so the state is turned into an up-to-date answer
  // for the running version.
  EXPECT_EQ(after.State.Status, kUpdateStatusUpToDate);
  EXPECT_EQ(after.State.LatestVersion, "1.0.0");
  // No remote check took place, so the old check time is kept and the answer does not look fresher
  // than it is.
  EXPECT_EQ(after.State.CheckedAt, At(-10min));
  EXPECT_FALSE(after.State.Snooze.has_value());
  EXPECT_EQ(Fetches(), 0u);
  // The first call recorded 1.0.0 as last seen, so the second no longer finds an upgrade and the
  // disabled setting takes effect.
  EXPECT_EQ(Evaluate().Status, kUpdateStatusDisabled);

  // just_upgraded_from found in the file is honoured and consumed.
  s = updateStateFile{};
  s.JustUpgradedFrom = " 0.8.0 ";
  // Already the running version, so just_upgraded_from alone can cause the notice here. Its
  // surrounding spaces are trimmed in the result.
  s.LastSeenVersion = "1.0.0";
  Store(s);
  n = Evaluate();
  EXPECT_EQ(n.Status, kUpdateStatusJustUpgraded);
  EXPECT_EQ(n.PreviousVersion, "0.8.0");
  EXPECT_EQ(Stored().State.JustUpgradedFrom, "");

  // A sibling installation recorded a newer version: it is the installed version.
  s = updateStateFile{};
  s.CurrentVersion = "v1.3.0";
  s.LastSeenVersion = "1.3.0";
  Store(s);
  connection cfg;
  // 1.3.0 is newer than the build's 1.0.0 and is returned without the leading v. An empty
  // connection is enough because the state directory is overridden.
  EXPECT_EQ(EffectiveInstalledVersion(ctx_, cfg, Env(), settings_), "1.3.0");
}

TEST_F(UpdateCheckTest, StateFileBytesAndPrivacy) {
  updateStateFile s;
  s.CheckedAt = "2024-05-01T12:00:00Z";
  s.Status = "UP_TO_DATE";
  s.LatestVersion = "1.0.0";
  s.JustUpgradedFrom = "<a&b>";
  s.AutoUpgrade = true;
  // Unlike the members of the outer object, those of the snooze are written even when empty or 0,
  // as the expected text below shows.
  s.Snooze = updateSnoozeState{"1.1.0", 0, "", ""};
  ZELNOR_ASSERT_OK(writeUpdateStateFile(ctx_, StatePath(), s));
  EXPECT_EQ(
      ReadFile(StatePath()),
      R"({"checked_at":"2024-05-01T12:00:00Z","status":"UP_TO_DATE","latest_version":"1.0.0",)"
      R"("just_upgraded_from":"\u003ca\u0026b\u003e","auto_upgrade":true,)"
      R"("snooze":{"version":"1.1.0","level":0,"snoozed_at":"","expires_at":""}})"
      "\n");
  struct stat st;
  ASSERT_EQ(::stat(StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the state file is left in its directory.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(state_dir_)) {
    names.push_back(e.path().filename().string());
  }
  // Proves that the private staging directory the writer creates beside the file is removed again.
  EXPECT_EQ(names, std::vector<std::string>{"update-state.json"});
  EXPECT_EQ(Stored().State, s);

  // Reading is lenient: names in any case, unknown members ignored.
  std::ofstream(StatePath()) << R"({"STATUS":"UP_TO_DATE","Disabled":true,"extra":[1]})";
  UpdateStateRead read = Stored();
  EXPECT_TRUE(read.Found);
  EXPECT_EQ(read.State.Status, "UP_TO_DATE");
  EXPECT_TRUE(read.State.Disabled);
  // Opening the file this way truncates it but keeps its mode 0600, so the content and not the
  // permissions is what makes the read fail.
  std::ofstream(StatePath()) << "not json";
  EXPECT_FALSE(Stored().Found);

  // A state file others may read is never read nor replaced; evaluations go on silently.
  std::ofstream(StatePath()) << R"({"status":"UP_TO_DATE"})";
  // Read permission for group and others is enough for the file to count as not private.
  ASSERT_EQ(::chmod(StatePath().c_str(), 0644), 0);
  EXPECT_FALSE(Stored().Found);
  EXPECT_FALSE(writeUpdateStateFile(ctx_, StatePath(), s).ok());
  Answer({200, Pointer("1.1.0")});
  // The unreadable state counts as none, so the site is asked and the answer is reported although
  // it cannot be saved.
  EXPECT_EQ(Evaluate().Status, kUpdateStatusUpgradeAvailable);
  EXPECT_EQ(ReadFile(StatePath()), R"({"status":"UP_TO_DATE"})");
}

TEST_F(UpdateCheckTest, DownloaderProfiles) {
  std::string seen_accept;
  site_.Route("/downloads/bundle.zip", [&](const httplib::Request& req, httplib::Response& res) {
    seen_accept = req.get_header_value("Accept");
    res.set_content(std::string(100000, 'z'), "application/octet-stream");
  });
  // Over 64 KiB is fine for an artefact.
  UpdateHTTPResult zip = defaultUpdateHTTPGet(ctx_, site_.Issuer() + "downloads/bundle.zip");
  EXPECT_TRUE(zip.Err.IsNil()) << zip.Err.Text();
  EXPECT_EQ(zip.StatusCode, 200);
  EXPECT_EQ(zip.Body.size(), 100000u);
  EXPECT_EQ(seen_accept, "application/octet-stream");

  // The ".json" test looks at the end of the whole URL, query included.
  Answer({200, Pointer("1.1.0")});
  // The URL ends in "?x=1" and not in ".json", so it gets the artefact profile even though the
  // path names a JSON file.
  UpdateHTTPResult q = defaultUpdateHTTPGet(ctx_, site_.Issuer() + "downloads/stable.json?x=1");
  EXPECT_TRUE(q.Err.IsNil());
  EXPECT_EQ(LastAccept(), "application/octet-stream");
  UpdateHTTPResult j = defaultUpdateHTTPGet(ctx_, site_.Issuer() + "downloads/stable.JSON");
  EXPECT_EQ(j.StatusCode, 404);  // the site serves the lower-case name only

  Answer({302, "", site_.Issuer() + "downloads/other.json"});
  UpdateHTTPResult r = defaultUpdateHTTPGet(ctx_, site_.Issuer() + "downloads/stable.json");
  EXPECT_EQ(r.Err.Text(), "update manifest redirects are disabled");
  Answer({200, std::string(65537, ' ')});
  r = defaultUpdateHTTPGet(ctx_, site_.Issuer() + "downloads/stable.json");
  // Only the first 39 characters, the length of the fixed message, are compared, because further
  // detail may follow.
  EXPECT_EQ(r.Err.Text().substr(0, 39), "update manifest unreadable or too large");
  EXPECT_EQ(r.StatusCode, 200);
  Answer({404, "gone"});
  r = defaultUpdateHTTPGet(ctx_, site_.Issuer() + "downloads/stable.json");
  // A 404 is no error at this level; the caller has to look at the status code, as the evaluation
  // does when it reports a failed check.
  EXPECT_TRUE(r.Err.IsNil());
  EXPECT_EQ(r.StatusCode, 404);
  EXPECT_EQ(r.Body, "gone");

  // The replaceable downloader.
  Context replaced = WithUpdateDownloader(ctx_, [](const Context&, const std::string& url) {
    return UpdateHTTPResult{url, 299, Error()};
  });
  // "u" is not a usable address, so getting it back as the body shows that the replacement was
  // called with the URL and no request was made.
  EXPECT_EQ(updateHTTPGet(replaced, "u").Body, "u");

  EXPECT_EQ(*parseStableManifestVersion(Pointer("v1.2.3+b1")), "1.2.3");
  EXPECT_EQ(parseStableManifestVersion(Pointer("1.2.3", 2)).error().Text(),
            "invalid stable.json manifest");
  // The schema number must be a JSON number; the string "1" is not converted.
  EXPECT_EQ(
      parseStableManifestVersion(R"({"schema_version":"1","version":"1.2.3"})").error().Text(),
      "invalid stable.json manifest");
  EXPECT_EQ(parseStableManifestVersion(Pointer("1.2")).error().Text(),
            "invalid stable.json version");
}

}  // namespace
}  // namespace zelnor::capabilitycli
