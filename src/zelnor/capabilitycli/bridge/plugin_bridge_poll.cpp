// The bridge's hold-back of repeated progress polls: target keys, reading the answers, the table.
#include "zelnor/capabilitycli/bridge/plugin_bridge_poll.h"

#include <algorithm>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_poll_internal.h"

namespace zelnor::capabilitycli {
namespace {

// Reads a document the way the bridge reads its peers' JSON: a repeated key keeps the last value.
Result<json::Value> bridgePollParse(std::string_view text) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  return json::Parse(text, options);
}

// The member as a string; empty when absent or not a string.
std::string_view bridgePollString(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (v == nullptr || !v->IsString()) return {};
  return v->AsString();
}

bool bridgePollIsStale(BridgePollInstant lastAt, BridgePollInstant now) {
  return now - lastAt > kBridgePollStaleAfter;
}

// A suggested interval, cut to whole seconds toward zero; none when not a number or not positive.
// Values beyond a day are kept at a day (every hold is far shorter).
std::optional<BridgePollDuration> bridgePollSeconds(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  Result<double> d = v->ToDouble();
  if (!d) return std::nullopt;
  constexpr double kLimit = 86400;
  double seconds = std::min(*d, kLimit);
  if (!(seconds >= 1)) return std::nullopt;
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

}  // namespace

Status defaultBridgePollSleep(const Context& ctx, BridgePollDuration d) {
  if (d <= BridgePollDuration::zero()) return Ok();
  // The wait registers with the context and unregisters on return, whichever ends it.
  Error err = ctx.Sleep(d);
  if (!err.IsNil()) return err;
  return Ok();
}

bridgePollSettings internal::defaultBridgePollSettings() {
  bridgePollSettings s;
  s.bridgePollNow = [] { return Context::Clock::now(); };
  s.bridgePollSleep = defaultBridgePollSleep;
  s.bridgePollStepHold = std::chrono::seconds(1);
  return s;
}

std::optional<std::string> bridgePollTargetKey(std::string_view tool, std::string_view arguments) {
  if (tool != toolnames::kTaskProgress && tool != toolnames::kGenerationGet &&
      tool != toolnames::kCanvasRead) {
    return std::nullopt;
  }
  if (arguments.empty()) return std::nullopt;
  Result<json::Value> args = bridgePollParse(arguments);
  if (!args || !args->IsObject()) return std::nullopt;
  if (tool == toolnames::kTaskProgress) {
    std::string_view id = bridgePollString(*args, "task_id");
    if (id.empty()) return std::nullopt;
    return "task:" + std::string(id);
  }
  if (tool == toolnames::kGenerationGet) {
    std::string_view id = bridgePollString(*args, "generation_id");
    if (id.empty()) return std::nullopt;
    return "gen:" + std::string(id);
  }
  std::string_view project = bridgePollString(*args, "project_id");
  std::string_view run = bridgePollString(*args, "workflow_run_id");
  if (project.empty() || run.empty()) return std::nullopt;
  std::string key = "canvas:";
  key.append(project).append(":").append(run);
  return key;
}

std::optional<json::Value> extractToolResultMap(const mcp::CallToolResult& result) {
  if (result.structured_content && !result.structured_content->IsNull()) {
    // Structured content decides when it is an object; anything else cannot be a payload and
    // leaves the choice to the text items.
    if (result.structured_content->IsObject()) return *result.structured_content;
  }
  for (const json::Value& item : result.content) {
    const std::string* text = mcp::ContentText(item);
    if (text == nullptr || text->empty()) continue;
    Result<json::Value> v = bridgePollParse(*text);
    if (!v) continue;
    if (v->IsObject()) return std::move(*v);
    if (v->IsNull()) return std::nullopt;  // read without error: it decides, with no payload
  }
  return std::nullopt;
}

BridgePollClass classifyBridgePollPayload(std::string_view tool, const json::Value& payload) {
  BridgePollClass out;
  if (!payload.IsObject()) return out;
  if (tool == toolnames::kCanvasRead) {
    const json::Value* execution = payload.Find("execution");
    if (execution == nullptr || !execution->IsObject()) return out;
    std::string_view status = bridgePollString(*execution, "status");
    if (status != "queued" && status != "running" && status != "cancel_requested") return out;
    out.inFlight = true;
    out.fingerprint =
        std::string(status) + "|" + std::string(bridgePollString(*execution, "canvas_status"));
    out.interval = kBridgePollCanvasInterval;
    return out;
  }
  if (const json::Value* approval = payload.Find("approval");
      approval != nullptr && !approval->IsNull()) {
    return out;
  }
  if (const json::Value* pending = payload.Find("pending_actions");
      pending != nullptr && pending->IsArray() && pending->size() > 0) {
    return out;
  }
  std::optional<BridgePollDuration> interval =
      bridgePollSeconds(payload.Find("poll_after_seconds"));
  if (!interval) return out;
  out.inFlight = true;
  out.interval = *interval;
  out.fingerprint.append(bridgePollString(payload, "status"))
      .append("|")
      .append(bridgePollString(payload, "execution_status"))
      .append("|")
      .append(bridgePollString(payload, "delivery_status"))
      .append("|")
      .append(bridgePollString(payload, "canvas_status"));
  return out;
}

bridgePollThrottler::bridgePollThrottler(bridgePollSettings settings)
    : settings_(std::move(settings)) {
  bridgePollSettings defaults = internal::defaultBridgePollSettings();
  if (!settings_.bridgePollNow) settings_.bridgePollNow = std::move(defaults.bridgePollNow);
  if (!settings_.bridgePollSleep) settings_.bridgePollSleep = std::move(defaults.bridgePollSleep);
}

Status bridgePollThrottler::waitBeforeCall(const Context& ctx, std::string_view tool,
                                           std::string_view arguments) {
  std::optional<std::string> key = bridgePollTargetKey(tool, arguments);
  if (!key) return Ok();
  BridgePollInstant now = settings_.bridgePollNow();
  BridgePollDuration hold{0};
  BridgePollDuration elapsed{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(*key);
    if (it == entries_.end()) return Ok();
    const bridgePollEntry& e = it->second;
    if (bridgePollIsStale(e.lastAt, now) || e.unchanged < 2) return Ok();
    // The step count is bounded so that the product stays far from overflow; every hold is cut
    // to 10 s below anyway.
    int64_t steps = std::min<int64_t>(e.unchanged - 1, 1'000'000);
    BridgePollDuration step = settings_.bridgePollStepHold * steps;
    hold = (e.pollAfter > BridgePollDuration::zero() && e.pollAfter < step) ? e.pollAfter : step;
    elapsed = now - e.lastAt;
  }
  BridgePollDuration wait = std::min<BridgePollDuration>(hold, kBridgePollMaxHold) - elapsed;
  if (wait <= BridgePollDuration::zero()) return Ok();
  if (std::optional<Context::Clock::time_point> deadline = ctx.Deadline()) {
    BridgePollDuration remaining = *deadline - now - kBridgePollDeadlineReserve;
    if (remaining <= BridgePollDuration::zero()) return Ok();
    wait = std::min(wait, remaining);
  }
  return settings_.bridgePollSleep(ctx, wait);
}

void bridgePollThrottler::recordResult(std::string_view tool, std::string_view arguments,
                                       const mcp::CallToolResult* result) {
  if (result == nullptr || result->is_error) return;
  std::optional<std::string> key = bridgePollTargetKey(tool, arguments);
  if (!key) return;
  std::optional<json::Value> payload = extractToolResultMap(*result);
  if (!payload) return;
  BridgePollClass c = classifyBridgePollPayload(tool, *payload);
  BridgePollInstant now = settings_.bridgePollNow();

  std::lock_guard<std::mutex> lock(mu_);
  if (!c.inFlight) {
    entries_.erase(*key);
    return;
  }
  if (entries_.size() >= kBridgePollMaxEntries) {
    std::erase_if(entries_,
                  [now](const auto& kv) { return bridgePollIsStale(kv.second.lastAt, now); });
  }
  if (entries_.size() >= kBridgePollMaxEntries && !entries_.contains(*key)) {
    // A full table of live entries gives up one of them (no particular one) to a new target. A
    // target already in the table keeps its place and its count.
    entries_.erase(entries_.begin());
  }
  auto it = entries_.find(*key);
  if (it != entries_.end() && it->second.fingerprint == c.fingerprint &&
      !bridgePollIsStale(it->second.lastAt, now)) {
    bridgePollEntry& e = it->second;
    e.unchanged += 1;
    if (c.interval > BridgePollDuration::zero()) e.pollAfter = c.interval;
    e.lastAt = now;
    return;
  }
  entries_.insert_or_assign(*key, bridgePollEntry{.fingerprint = std::move(c.fingerprint),
                                                  .unchanged = 1,
                                                  .pollAfter = c.interval,
                                                  .lastAt = now});
}

size_t bridgePollThrottler::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

std::optional<bridgePollEntry> bridgePollThrottler::entry(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<bridgePollThrottler> newBridgePollThrottler(bridgePollSettings settings) {
  return std::make_shared<bridgePollThrottler>(std::move(settings));
}

}  // namespace zelnor::capabilitycli
