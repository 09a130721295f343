/*
 * Wraps the tool calls passing through the bridge so that update notices come from the local
 * update state and not from the service. A preference call is decoded, applied and answered here;
 * another tool call goes to the next handler first, and its decoded result is then stripped,
 * checked against the update state and, for some tools, given a fresh notice. One shared state
 * object serves the calls: its main lock serialises update-state work, upgrades and the background
 * re-check, while a second lock guards the version installed by this process. Where both are
 * needed, the main one is taken first.
 */
#include "zelnor/capabilitycli/bridge/plugin_bridge_notice.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/regex.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_notice_internal.h"
#include "zelnor/capabilitycli/bridge/plugin_upstream.h"
#include "zelnor/capabilitycli/bridge/plugin_upstream_internal.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/update/self_upgrade.h"
#include "zelnor/capabilitycli/update/update_preference.h"
#include "zelnor/capabilitymcp/client/session.h"

namespace zelnor::capabilitycli {
namespace {

// ---- reading a result as an object --------------------------------------------------------------

std::string* soleTextItem(mcp::CallToolResult* result) {
  // With several items there is no telling which one mirrors the object, so none is read or
  // rewritten.
  if (result->content.size() != 1) return nullptr;
  const std::string* text = mcp::ContentText(result->content[0]);
  // The string lives inside the caller's mutable result; storeResultObject writes through this
  // pointer.
  return const_cast<std::string*>(text);
}

// Looks at structured content first and at the text item's JSON second. The value is a copy, so
// edits count only once storeResultObject writes them back. Plain words, a JSON array, or several
// items without structured content give nullopt.
std::optional<json::Value> resultObject(mcp::CallToolResult* result) {
  if (result->structured_content && result->structured_content->IsObject()) {
    return *result->structured_content;
  }
  if (const std::string* text = soleTextItem(result)) {
    Result<json::Value> v = json::Parse(*text);
    if (v && v->IsObject()) return std::move(*v);
  }
  return std::nullopt;
}

// Keeps both forms of the result in step. With always false, a result without structured content
// does not gain any. A sole text item is overwritten either way, even if it held plain words: "x"
// beside {"body":"B"} becomes {"body":"B"}.
void storeResultObject(mcp::CallToolResult* result, const json::Value& object, bool always) {
  if (always || result->structured_content) result->structured_content = object;
  if (std::string* text = soleTextItem(result)) *text = json::Write(object);
}

// ---- the block ----------------------------------------------------------------------------------

std::string tick(std::string_view s) { return "`" + std::string(s) + "`"; }

std::string oldExecutableFallback(const UpdateNotice& n) {
  return "if the installed executable predates `--upgrade`, read " + tick(n.UpgradeGuideURL) +
         " (or " + tick(n.ClaudeGuideURL) +
         " in Claude) and update the cached plugin directory in place, keeping the existing login "
         "when `zelnor auth plugin-status` already reports it authenticated";
}

// ---- tool results the middleware builds ---------------------------------------------------------

mcp::CallToolResult failureResult(std::string_view code, std::string_view message) {
  // Both parts are quoted as JSON strings, since the message can be an error's own text with
  // quotes in it.
  return mcp::CallToolResult::ErrorText(R"({"code":)" + json::Quote(code) + R"(,"message":)" +
                                        json::Quote(message) + "}");
}

// Puts the same object in the text item, the structured content and _meta, so a host finds it
// whichever it reads. A notice that cannot be converted is sent as an empty object.
mcp::CallToolResult noticeResult(const UpdateNotice& notice) {
  mcp::CallToolResult r;
  Result<json::Value> object = json::ToValue(notice);
  json::Value value = object ? std::move(*object) : json::Value::Object();
  r.content.push_back(mcp::TextContent(json::Write(value)));
  r.structured_content = value;
  json::Value meta = json::Value::Object();
  meta.Set(std::string(kBridgeUpdateNoticeMetaKey), value);
  r.meta = std::move(meta);
  return r;
}

// An exact, case-sensitive match. The empty action left by null or {} arguments fails here and not
// in the decoder.
bool isPreferenceAction(std::string_view a) {
  for (std::string_view w :
       {"status", "snooze", "never", "disable", "enable", "auto_upgrade", "upgrade", "update"}) {
    if (a == w) return true;
  }
  return false;
}

// Absent members keep their defaults; an unset enabled stays distinct from false.
struct preferenceArgs {
  std::string action;
  std::string version;
  std::optional<bool> enabled;
};

// Nullopt stands for blank, malformed or wrongly typed arguments. Member names match in any case,
// and a member set to null counts as absent: {"ACTION":"never","version":null} gives the action
// never and no version.
std::optional<preferenceArgs> decodePreferenceArgs(std::string_view raw) {
  if (TrimSpace(raw).empty()) return std::nullopt;
  Result<json::Value> v = json::Parse(raw);
  if (!v) return std::nullopt;
  preferenceArgs out;
  if (v->IsNull()) return out;  // decodes to the empty record
  if (!v->IsObject()) return std::nullopt;
  if (const json::Value* a = v->FindFold("action"); a && !a->IsNull()) {
    if (!a->IsString()) return std::nullopt;
    out.action = a->AsString();
  }
  if (const json::Value* ver = v->FindFold("version"); ver && !ver->IsNull()) {
    if (!ver->IsString()) return std::nullopt;
    out.version = ver->AsString();
  }
  if (const json::Value* e = v->FindFold("enabled"); e && !e->IsNull()) {
    if (!e->IsBool()) return std::nullopt;
    out.enabled = e->AsBool();
  }
  return out;
}

// ---- the middleware's state ---------------------------------------------------------------------

struct bridgeNoticeState {
  connection cfg;
  Getenv getenv;
  Context background;
  const BuildSettings* settings;

  std::mutex mu;  // the update state, upgrades, refreshing, the re-check thread
  bool refreshing = false;
  std::optional<Time> lastRecheck;
  std::thread recheck;

  // Separate from mu because readEnv runs both with mu held, inside the update functions, and
  // without it, while a preference is mirrored. Taking mu there would deadlock the first kind of
  // caller.
  mutable std::mutex versionMu;
  std::string upgradedVersion;

  Getenv effectiveGetenv;

  // The thread is moved out under mu but joined after its release: the re-check needs mu to
  // finish, so joining with it held would hang.
  ~bridgeNoticeState() {
    std::thread t;
    {
      std::lock_guard lock(mu);
      t = std::move(recheck);
    }
    if (t.joinable()) t.join();
  }

  // Passes through to getenv except for the current version, which after an upgrade is the one
  // just installed. The running process is still the old build and would otherwise go on reporting
  // the old version.
  std::string readEnv(std::string_view key) const {
    if (key == "ZELNOR_UPDATE_CURRENT_VERSION") {
      std::lock_guard lock(versionMu);
      if (!upgradedVersion.empty()) return upgradedVersion;
    }
    return getenv ? getenv(key) : std::string();
  }

  // With mu held.
  void maybeStartRecheck(const Context& ctx) {
    // True while a started thread still waits for mu. Going on would reach the join below with
    // that same lock held, and neither side could proceed.
    if (refreshing) return;
    Result<std::string> path = UpdateStatePath(cfg, effectiveGetenv);
    if (!path) return;
    const Time now = UpdateNow(ctx);
    UpdateStateRead read = ReadUpdateStateFile(ctx, *path);
    if (read.Found &&
        CacheFresh(read.State, EffectiveInstalledVersion(ctx, cfg, effectiveGetenv, *settings),
                   now)) {
      return;
    }
    // An answer that cannot be stored would otherwise bring a re-check with every call.
    if (lastRecheck && !now.Before(*lastRecheck) && now.Sub(*lastRecheck) < kBridgeRecheckSpacing) {
      // With the last start at 12:00, a call at 12:14 stops here and one at 12:15 goes on. A clock
      // set back to 11:50 goes on too, so it cannot block checks for long.
      return;
    }
    if (recheck.joinable()) recheck.join();  // the previous one has cleared refreshing: it is done
    refreshing = true;
    // Records the start, not the outcome, so a failed check is spaced out as well.
    lastRecheck = now;
    // Captures a bare this, which the destructor's join keeps valid. An owning pointer could make
    // this thread the last owner, and it would then have to join itself.
    recheck = std::thread([this] {
      auto [rctx, cancel] = WithTimeout(background, kBridgeRecheckTimeout);
      std::lock_guard lock(mu);
      // Cleared before the check, but mu is held to the end, so other calls see false only after
      // the work is done.
      refreshing = false;
      (void)EvaluateUpdateCheck(rctx, cfg, effectiveGetenv, false, false, *settings);
      cancel();
    });
  }
};

Result<std::string> EncodeResult(const mcp::CallToolResult& r) { return r.Encode(); }

// Checks shape, then action, then version, and the first failure decides the reply. An upgrade
// returns from its own branch and is not mirrored to the service.
mcp::CallToolResult handlePreference(const Context& ctx,
                                     const std::shared_ptr<bridgeNoticeState>& st,
                                     std::string_view rawArgs) {
  std::optional<preferenceArgs> args = decodePreferenceArgs(rawArgs);
  if (!args) return failureResult("INVALID_ARGUMENT", "Invalid update preference arguments");
  if (!isPreferenceAction(args->action)) {
    return failureResult("INVALID_ARGUMENT", "Unsupported update preference action");
  }
  if (!args->version.empty() && !NormalizeSemver(args->version).Valid) {
    return failureResult("INVALID_ARGUMENT", "Invalid semantic version");
  }
  if (args->action == "upgrade" || args->action == "update") {
    std::lock_guard lock(st->mu);
    // An assistant may only move the installation forward, to the release the pointer names.
    Result<UpdateNotice> n =
        PerformSelfUpgrade(ctx, st->cfg, st->effectiveGetenv,
                           selfUpgradeExpectation{args->version, true}, *st->settings);
    if (!n) return failureResult("UPGRADE_FAILED", n.error().Text());
    if (!n->CurrentVersion.empty()) {
      std::lock_guard vlock(st->versionMu);
      st->upgradedVersion = n->CurrentVersion;
    }
    return noticeResult(*n);
  }
  // The lambda bounds the lock: mu is free again before the service is contacted, so a slow
  // upstream does not hold up other tool calls.
  Result<UpdateNotice> n = [&] {
    std::lock_guard lock(st->mu);
    return ApplyUpdatePreference(ctx, st->cfg, st->effectiveGetenv, args->action, args->version,
                                 args->enabled, *st->settings);
  }();
  if (!n && n.error().Is(errNoReleaseToSnooze)) {
    return failureResult("INVALID_ARGUMENT",
                         "No release is known to snooze: no update check has completed yet");
  }
  if (!n) return failureResult("DEPENDENCY_UNAVAILABLE", "Cannot persist update preference");
  // The service keeps its own copy of the preference; best effort, outside the lock.
  if (Result<pluginClient> up =
          pluginConnectWithRetry(ctx, st->cfg, st->effectiveGetenv, *st->settings);
      up && *up) {
    mcp::CallToolParams params;
    params.name = std::string(kBridgeUpdatePreferenceTool);
    // The host's argument text goes on unchanged. The outcome is dropped, because the local change
    // has already been applied.
    params.arguments = std::string(rawArgs);
    (void)(*up)->Session->Request(ctx, mcp::kMethodToolsCall, params.Encode());
  }
  return noticeResult(*n);
}

}  // namespace

// The status alone is not enough: JUST_UPGRADED without a previous version, or UPGRADE_AVAILABLE
// without a latest one, leaves lines empty and so gives an empty string. The begin marker is what
// the strip and inject functions search for.
std::string formatUpgradeInstructionBlock(const UpdateNotice& n) {
  std::vector<std::string> lines;
  if (n.Status == "JUST_UPGRADED" && !n.PreviousVersion.empty()) {
    lines = {
        std::string(kUpgradeFlowBegin),
        "JUST_UPGRADED " + n.PreviousVersion + " " + n.CurrentVersion,
        "Briefly mention \"Running Zelnor Plugin v" + n.CurrentVersion + " (just updated from v" +
            n.PreviousVersion +
            "!)\" once in your response, then continue with the user's request.",
        std::string(kUpgradeFlowEnd),
    };
  } else if (n.Status == "UPGRADE_AVAILABLE" && n.UpdateAvailable && !n.LatestVersion.empty()) {
    const std::string tool = tick(kBridgeUpdatePreferenceTool);
    const std::string& cur = n.CurrentVersion;
    const std::string& latest = n.LatestVersion;
    // For 1.1.0 this holds {"action":"upgrade","version":"1.1.0"}. Naming the version makes the
    // upgrade fail if the release pointer has moved on since the notice.
    const std::string upgradeArgs = tick(R"({"action":"upgrade","version":")" + latest + R"("})");
    lines = {
        std::string(kUpgradeFlowBegin),
        "UPGRADE_AVAILABLE " + cur + " " + latest +
            " (auto_upgrade=" + (n.AutoUpgrade ? "true" : "false") + ")",
        "A newer Zelnor Plugin/CLI version v" + latest + " is available (current: v" + cur + ").",
        "- If auto_upgrade is true: inform the user \"Auto-upgrading Zelnor Plugin v" + cur +
            " -> v" + latest + "...\", call " + tool + " with " + upgradeArgs + " or run " +
            tick(n.UpgradeCommand) + "; " + oldExecutableFallback(n) +
            "; then continue with the user's request.",
        "- Otherwise, ask the user (using AskUserQuestion / ask_user when available, or a concise "
        "question in chat):",
        "  Question: \"Zelnor Plugin v" + latest + " is available (you're on v" + cur +
            "). Upgrade now?\"",
        "  Options:",
        "  1. \"Yes, upgrade now (Recommended)\" -> call " + tool + " with " + upgradeArgs +
            " or run " + tick(n.UpgradeCommand) + "; " + oldExecutableFallback(n) + ".",
        "  2. \"Always keep me up to date\" -> call " + tool + " with " +
            tick(R"({"action":"auto_upgrade","enabled":true})") + " or run " +
            tick(n.AutoUpgradeCommand) +
            ", tell the user that auto-upgrade is enabled, and proceed with the upgrade.",
        "  3. \"Not now (Snooze)\" -> call " + tool + " with " +
            tick(R"({"action":"snooze","version":")" + latest + R"("})") + " or run " +
            tick(n.SnoozeCommand) +
            ", tell the user the snooze duration (1st = 24h, 2nd = 48h, 3rd+ = 7d; resets when a "
            "newer release ships), and continue with the request without mentioning the upgrade "
            "again.",
        "  4. \"Never ask again\" -> call " + tool + " with " + tick(R"({"action":"never"})") +
            " or run " + tick(n.NeverCommand) +
            ", tell the user that update checks are disabled, and continue with the request.",
        std::string(kUpgradeFlowEnd),
    };
  }
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

bool isBridgeUpdateMetaTool(std::string_view name) {
  for (std::string_view t : {"zelnor_task_start", "zelnor_task_progress", "zelnor_task_result",
                             "zelnor_generation_image_start", "zelnor_generation_video_start",
                             "zelnor_generation_audio_start", "zelnor_generation_get"}) {
    if (name == t) return true;
  }
  return false;
}

// The _meta entry is handled first and apart from the body, so it goes even from a result that has
// no object form.
bool stripUpgradeNoticeFromResult(mcp::CallToolResult* result) {
  if (result == nullptr) return false;
  bool removed = false;
  if (result->meta && result->meta->IsObject()) {
    auto& members = result->meta->MutableMembers();
    removed = std::erase_if(members, [](const json::Member& m) {
                return m.key == kBridgeUpdateNoticeMetaKey;
              }) > 0;
  }
  std::optional<json::Value> object = resultObject(result);
  if (!object) return removed;
  json::Value* body = object->Find("body");
  if (body == nullptr || !body->IsString() ||
      body->AsString().find(kUpgradeFlowBegin) == std::string::npos) {
    // Leaving before the store keeps the text item's spacing and member order when there is no
    // block to take out.
    return removed;
  }
  object->Set("body",
              json::Value::String(UpgradeFlowBlockRe().ReplaceAllLiteral(body->AsString(), "")));
  storeResultObject(result, *object, false);
  return true;
}

// Expects the upstream block to be gone already: a body with a begin marker is not extended. The
// store runs whether or not the body changed, so an object read from text gains structured
// content.
void injectBridgeInstructionIntoGuideResult(mcp::CallToolResult* result, std::string_view block) {
  if (result == nullptr || block.empty()) return;
  std::optional<json::Value> object = resultObject(result);
  if (!object) return;
  const json::Value* body = object->Find("body");
  if (body != nullptr && body->IsString() &&
      body->AsString().find(kUpgradeFlowBegin) == std::string::npos) {
    object->Set("body", json::Value::String(std::string(block) + "\n\n" + body->AsString()));
  }
  storeResultObject(result, *object, true);
}

mcp::Middleware bridgeUpdateNoticeMiddleware(const connection& cfg, const Getenv& getenv,
                                             const Context& background,
                                             const BuildSettings* settings) {
  auto st = std::make_shared<bridgeNoticeState>();
  st->cfg = cfg;
  st->getenv = getenv;
  st->background = background;
  st->settings = settings != nullptr ? settings : &CompiledBuildSettings();
  // The function is a member of the state it reads, so it holds a bare pointer. A shared one would
  // form a cycle, and the destructor that joins the re-check would not run.
  st->effectiveGetenv = [raw = st.get()](std::string_view key) { return raw->readEnv(key); };

  return [st](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [st, next = std::move(next)](const Context& ctx,
                                        const mcp::ServerRequest& request) -> Result<std::string> {
      if (request.method != mcp::kMethodToolsCall || TrimSpace(request.params).empty()) {
        return next(ctx, request);
      }
      Result<json::Value> params = json::Parse(request.params);
      // Malformed parameters are left for the next handler to judge.
      if (!params || !params->IsObject()) return next(ctx, request);
      std::string name;
      if (const json::Value* n = params->Find("name"); n && n->IsString()) name = n->AsString();

      if (name == kBridgeUpdatePreferenceTool) {
        std::string rawArgs;
        if (const json::Value* a = params->Find("arguments")) {
          // The original bytes are preferred so that the mirrored call repeats what the host sent;
          // a missing member leaves rawArgs empty, which is refused as invalid.
          Result<std::string_view> bytes = json::SourceBytes(request.params, *a);
          rawArgs = bytes ? std::string(*bytes) : json::Write(*a);
        }
        return EncodeResult(handlePreference(ctx, st, rawArgs));
      }

      Result<std::string> raw = next(ctx, request);
      if (!raw) return Fail(raw.error());
      Result<mcp::CallToolResult> decoded = mcp::CallToolResult::Decode(*raw);
      // Error results and undecodable ones go back byte for byte, before any stripping.
      if (!decoded || decoded->is_error) return raw;
      mcp::CallToolResult& result = *decoded;
      // Results that carry nothing to remove keep their bytes unless a notice is attached.
      bool changed = stripUpgradeNoticeFromResult(&result);
      // Called once on each path, since it may move raw away.
      auto finish = [&]() -> Result<std::string> {
        return changed ? result.Encode() : std::move(*raw);
      };

      if (ShouldSkipAutomaticUpdateCheck(st->effectiveGetenv, *st->settings)) return finish();
      UpdateNotice notice;
      {
        std::lock_guard lock(st->mu);
        // Without an override the call reads the stored answer and does not wait for the network;
        // with one, the check runs here, under mu.
        const bool cacheOnly = st->effectiveGetenv("ZELNOR_UPDATE_MANIFEST_URL").empty();
        notice =
            EvaluateUpdateCheck(ctx, st->cfg, st->effectiveGetenv, false, cacheOnly, *st->settings);
        if (cacheOnly) st->maybeStartRecheck(ctx);
      }
      if (notice.Status != "UPGRADE_AVAILABLE" && notice.Status != "JUST_UPGRADED") return finish();
      const bool guide = name == kBridgeGuideTool;
      if (!guide && !isBridgeUpdateMetaTool(name)) return finish();
      // Converted before the guide is edited, so a failure leaves the result merely stripped.
      Result<json::Value> object = json::ToValue(notice);
      if (!object) return finish();
      if (guide) {
        const std::string block = formatUpgradeInstructionBlock(notice);
        if (!block.empty()) injectBridgeInstructionIntoGuideResult(&result, block);
      }
      if (!result.meta || !result.meta->IsObject()) result.meta = json::Value::Object();
      result.meta->Set(std::string(kBridgeUpdateNoticeMetaKey), std::move(*object));
      changed = true;
      return finish();
    };
  };
}

}  // namespace zelnor::capabilitycli
